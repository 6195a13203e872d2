// The data-server thread end to end over loopback: a test producer stands in
// for the I/O thread, the host side receives and acknowledges.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/DataServer.h"
#include "tests/host/DataHost.h"
#include "tests/net/TestListener.h"

namespace {

using namespace std::chrono_literals;

constexpr double Rate = 48000;
constexpr double TicksPerSample = 83333250.0 / Rate;
constexpr uint32_t FirstStamp = 5000;

float Sample(int packet, int column, int s) {
    return float(packet * 1000 + column * 100) + float(s) * 0.5f;
}

// Waits (polling) until cond holds or the limit passes.
template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct DataServerFixture : ::testing::Test {
    DataServerRecord* rec = new DataServerRecord;
    int listener = -1;
    uint16_t port = 0;
    std::thread producer;
    std::atomic<int> produced{0};
    std::atomic<bool> stopProducer{false};
    std::atomic<int32_t> tpp{0};

    void Start(int32_t slots) {
        DataServerRecordClear(rec);
        DataServerDefaults(rec, Rate);
        rec->RecordBufferLength = slots * 384;
        rec->recordCapacity = slots;
        rec->RecordCount.store(slots);
        listener = TestListener(&port);
        ASSERT_GE(listener, 0);
        rec->listener.store(listener);
        ASSERT_EQ(StartDataServerThread(rec), 1);
        // The I/O thread's start: geometry and rates.
        RecordGeometry(rec, 64, "RecordPacketLength=%d, Min=%d\n");
        RecordSetRates(rec, Rate, TicksPerSample, TicksPerSample);
    }
    void TearDown() override {
        stopProducer.store(true);
        if (producer.joinable()) producer.join();
        StopDataServerThread(rec);
        if (listener >= 0) close(listener);
        delete rec;
    }
    uint32_t SetUpColumns(std::initializer_list<int> on) {
        CommandHeader h{};
        h.code = 0x55AAF01D;
        for (int i : on) h.words[3 + i] = 1;
        uint32_t status = RecordStreamSetUp(rec, &h);
        tpp = rec->ticksPerPacket.load();
        return status;
    }
    // Produces `count` packets, one every `period`.
    void Produce(int count, std::chrono::microseconds period) {
        producer = std::thread([this, count, period] {
            std::vector<float> col[RecordColumns];
            const float* cols[RecordColumns];
            auto next = std::chrono::steady_clock::now();
            // A single unit: master time is the stream's own time.
            ClockSyncStream stream;
            ClockSyncStreamStart(&stream, &ClockSync, 0);
            for (int k = 0; k < count && !stopProducer.load(); ++k) {
                for (int i = 0; i < RecordColumns; ++i) {
                    col[i].resize(64);
                    for (int s = 0; s < 64; ++s) col[i][size_t(s)] = Sample(k, i, s);
                    cols[i] = col[i].data();
                }
                RecordPut(rec, cols, RecordStampToMaster(&stream, FirstStamp + uint32_t(k) * uint32_t(tpp.load())));
                produced.fetch_add(1);
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }
    // The packet index of a record, from its stamp.
    int PacketOf(const host::ReceivedRecord& r) const { return int((r.stamp - FirstStamp) / uint32_t(tpp.load())); }
    int LastPacket(host::RecordReceiver& host) {
        auto records = host.Records();
        return records.empty() ? -1 : PacketOf(records.back());
    }
};

void ExpectRecord(const host::ReceivedRecord& r, int packet, const std::vector<int>& columns) {
    ASSERT_EQ(r.floats.size(), columns.size() * 64);
    for (size_t c = 0; c < columns.size(); ++c)
        for (int s = 0; s < 64; s += 21)
            ASSERT_EQ(r.floats[c * 64 + size_t(s)], Sample(packet, columns[c], s)) << "packet " << packet;
}

TEST_F(DataServerFixture, RecordsArriveCompleteInOrderWithStampsAndCrc) {
    Start(24000);
    host::RecordReceiver host;
    ASSERT_TRUE(host.Start(port, {}));
    host::DataFrame g = host.Greeting();
    EXPECT_EQ(g.Type(), 0x30Fu);
    EXPECT_EQ(g.word[1], 40u << 12);
    EXPECT_EQ(g.word[3], 0xFFFFFFFFu);

    ASSERT_EQ(SetUpColumns({0, 4}), 1u);
    EXPECT_EQ(tpp, 111111);
    const int count = 800;
    Produce(count, 500us);
    ASSERT_TRUE(WaitFor([&] { return LastPacket(host) == count - 1; }))
        << host.RecordCount() << " of " << produced.load() << ", state " << RecordStreamState(rec)
        << ", backlog " << RecordBacklog(rec) << ", errors " << host.Errors() << ", retransmissions "
        << host.Retransmissions() << ", acks " << host.AcksSent() << ", resets " << host.Resets();
    host.Stop();
    auto records = host.Records();
    EXPECT_EQ(host.Errors(), 0);
    // The stream starts with a reset at the newest packet the ring held
    // then; from there on every packet, with consecutive sequences.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].type, 0x302u);
    EXPECT_EQ(host.Resets(), 1);
    int first = PacketOf(records[0]);
    // How many packets the ring holds by then depends on the server's poll
    // period (up to 100 ms while the connection was idle) and on scheduling.
    EXPECT_LT(first, count / 2);
    ASSERT_EQ(records.size(), size_t(count - first));
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        int k = first + int(i);
        ASSERT_EQ(r.stamp, FirstStamp + uint32_t(k) * uint32_t(tpp.load()));
        ASSERT_EQ(r.slotMask, i == 0 ? 0x111u : 0x11u);
        if (i > 0) {
            ASSERT_EQ(r.type, 0x301u);
            ASSERT_EQ(r.sequence, records[i - 1].sequence + 1);
        }
        ExpectRecord(r, k, {0, 4});
    }
    EXPECT_EQ(host.Retransmissions(), 0);
}

// The data server sleeps until the producer wakes it. Packets that come in
// bursts of every size, one at a time, and after pauses of every length must
// all go out, in order, exactly once: a wake-up lost between the server's
// last look at the ring and its sleep would hold a packet back until the next
// time-out, and a burst would show whether ready slots are sent in order.
TEST_F(DataServerFixture, BurstsAndPausesAllArriveInOrderExactlyOnce) {
    Start(24000);
    host::RecordReceiver host;
    ASSERT_TRUE(host.Start(port, {}));
    ASSERT_EQ(SetUpColumns({0, 1, 2, 3}), 1u);
    const int count = 3000;
    producer = std::thread([this] {
        std::vector<float> col[RecordColumns];
        const float* cols[RecordColumns] = {};
        ClockSyncStream stream;
        ClockSyncStreamStart(&stream, &ClockSync, 0);
        uint32_t state = 99;
        for (int k = 0; k < count && !stopProducer.load();) {
            state = state * 1103515245u + 12345u;
            int burst = 1 + int((state >> 16) % 40);
            for (int b = 0; b < burst && k < count; ++b, ++k) {
                for (int i = 0; i < RecordColumns; ++i) {
                    col[i].resize(64);
                    for (int s = 0; s < 64; ++s) col[i][size_t(s)] = Sample(k, i, s);
                    cols[i] = col[i].data();
                }
                RecordPut(rec, cols, RecordStampToMaster(&stream, FirstStamp + uint32_t(k) * uint32_t(tpp.load())));
                produced.fetch_add(1);
            }
            state = state * 1103515245u + 12345u;
            std::this_thread::sleep_for(std::chrono::microseconds((state >> 16) % 3000));
        }
    });
    ASSERT_TRUE(WaitFor([&] { return LastPacket(host) == count - 1; }))
        << host.RecordCount() << " of " << produced.load() << ", backlog " << RecordBacklog(rec);
    host.Stop();
    auto records = host.Records();
    EXPECT_EQ(host.Errors(), 0);
    EXPECT_EQ(host.Resets(), 1);
    EXPECT_EQ(host.Duplicates(), 0);
    int first = PacketOf(records[0]);
    ASSERT_EQ(records.size(), size_t(count - first));
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(PacketOf(records[i]), first + int(i));
        if (i > 0) {
            ASSERT_EQ(records[i].sequence, records[i - 1].sequence + 1);
        }
        ExpectRecord(records[i], first + int(i), {0, 1, 2, 3});
    }
}

// A host that stops reading for a while: the socket buffers on both sides are
// small beside a window of 40 packets, so the server's sends soon find no
// room (whole packets refused, or a packet taken in part) and it has to wait
// for the host. When the host reads again, every record reaches it, in order,
// and none is cut: the stream needs no restart.
TEST_F(DataServerFixture, HostThatStopsReadingStillGetsEveryRecordInOrder) {
    Start(24000);
    // The accepted connection takes the listener's buffer size.
    int small = 4096;
    ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    host::RecordReceiver::Policy policy;
    policy.receiveBuffer = small;
    host::RecordReceiver host;
    ASSERT_TRUE(host.Start(port, policy));
    ASSERT_EQ(SetUpColumns({0, 1, 2, 3, 4, 5}), 1u);
    const int count = 1500;
    Produce(count, 500us);
    ASSERT_TRUE(WaitFor([&] { return host.RecordCount() >= 100; }));
    host.Pause(true);
    // 400 ms of packets (about 1.2 MB) against buffers of a few kilobytes.
    std::this_thread::sleep_for(400ms);
    host.Pause(false);
    ASSERT_TRUE(WaitFor([&] { return LastPacket(host) == count - 1; }))
        << host.RecordCount() << " of " << produced.load() << ", backlog " << RecordBacklog(rec) << ", resets "
        << host.Resets() << ", errors " << host.Errors();
    host.Stop();
    auto records = host.Records();
    EXPECT_EQ(host.Errors(), 0);
    EXPECT_EQ(host.Resets(), 1);
    int first = PacketOf(records[0]);
    ASSERT_EQ(records.size(), size_t(count - first));
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(PacketOf(records[i]), first + int(i));
        ExpectRecord(records[i], first + int(i), {0, 1, 2, 3, 4, 5});
    }
}

TEST_F(DataServerFixture, LostPacketsAndDroppedAcknowledgementsAreRecoveredByRetransmission) {
    Start(24000);
    host::RecordReceiver::Policy policy;
    policy.ackEvery = 4;
    policy.dropAckEvery = 5;
    // Lost once the round-trip estimate has settled, so that the recovery
    // takes the shortest time-outs.
    policy.loseArrivals = {250, 320, 321};
    host::RecordReceiver host;
    ASSERT_TRUE(host.Start(port, policy));
    ASSERT_EQ(SetUpColumns({1, 2, 5}), 1u);
    const int count = 400;
    Produce(count, 500us);
    ASSERT_TRUE(WaitFor([&] { return LastPacket(host) == count - 1; }));
    host.Stop();
    auto records = host.Records();
    int first = PacketOf(records[0]);
    ASSERT_EQ(records.size(), size_t(count - first));
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(PacketOf(records[i]), first + int(i));
        ExpectRecord(records[i], first + int(i), {1, 2, 5});
    }
    EXPECT_GE(host.Retransmissions(), 3);
    EXPECT_GT(host.AcksDropped(), 0);
    EXPECT_EQ(host.Errors(), 0);
    EXPECT_EQ(host.Resets(), 1);
}

TEST_F(DataServerFixture, SlowHostMakesTheRingDropAndTheStreamResynchronise) {
    Start(64);
    host::RecordReceiver host;
    ASSERT_TRUE(host.Start(port, {}));
    ASSERT_EQ(SetUpColumns({0}), 1u);
    Produce(100000, 500us);
    ASSERT_TRUE(WaitFor([&] { return host.RecordCount() >= 20; }));
    host.Pause(true);
    // The ring overflows while the host reads nothing.
    ASSERT_TRUE(WaitFor([&] { return RecordStreamState(rec) == RecordResynchronise || host.Resets() > 1; }));
    std::this_thread::sleep_for(100ms);
    host.Pause(false);
    ASSERT_TRUE(WaitFor([&] { return host.Resets() >= 2; }));
    size_t mark = host.RecordCount();
    ASSERT_TRUE(WaitFor([&] { return host.RecordCount() >= mark + 200; }));
    stopProducer.store(true);
    producer.join();
    host.Stop();
    auto records = host.Records();
    auto resets = host.ResetSequences();
    ASSERT_GE(resets.size(), 2u);
    EXPECT_GE(resets[1] - resets[0], 400u);
    EXPECT_EQ(host.Errors(), 0);
    // Packets were lost to the full ring, and every record is intact and in
    // order: between resets the packet index only rises.
    EXPECT_LT(records.size(), size_t(produced.load()));
    for (size_t i = 1; i < records.size(); ++i) {
        int a = PacketOf(records[i - 1]), b = PacketOf(records[i]);
        auto dump = [&] {
            std::string out;
            for (size_t j = (i > 5 ? i - 5 : 0); j < std::min(records.size(), i + 5); ++j)
                out += std::to_string(records[j].type) + ":" + std::to_string(records[j].sequence) + ":" +
                       std::to_string(PacketOf(records[j])) + " ";
            return out;
        };
        if (records[i].type == 0x302)
            ASSERT_GT(b, a) << dump();
        else
            ASSERT_EQ(b, a + 1) << dump();
        ExpectRecord(records[i], b, {0});
    }
}

TEST_F(DataServerFixture, DiscardAndReconnectRestartTheStreamWithAReset) {
    Start(24000);
    {
        host::RecordReceiver host;
        ASSERT_TRUE(host.Start(port, {}));
        ASSERT_EQ(SetUpColumns({3}), 1u);
        Produce(100000, 1000us);
        ASSERT_TRUE(WaitFor([&] { return host.RecordCount() >= 20; }));
        EXPECT_EQ(RecordStreamDiscard(rec), 0u);
        ASSERT_TRUE(WaitFor([&] { return RecordStreamState(rec) == RecordStreaming; }));
        ASSERT_EQ(SetUpColumns({3}), 1u);
        ASSERT_TRUE(WaitFor([&] { return host.Resets() >= 2; }));
        auto resets = host.ResetSequences();
        auto records = host.Records();
        uint32_t lastBefore = 0;
        for (auto& r : records)
            if (r.sequence < resets[1]) lastBefore = std::max(lastBefore, r.sequence);
        EXPECT_GE(resets[1], lastBefore + 400);
        host.Stop();
    }
    // A new host gets a fresh greeting and a reset first.
    host::RecordReceiver again;
    ASSERT_TRUE(again.Start(port, {}));
    EXPECT_EQ(again.Greeting().Type(), 0x30Fu);
    ASSERT_TRUE(WaitFor([&] { return again.RecordCount() >= 10; }));
    EXPECT_EQ(again.Records()[0].type, 0x302u);
    EXPECT_EQ(again.Errors(), 0);
}

TEST_F(DataServerFixture, ReplayBlocksOverTheConnection) {
    Start(16);
    host::DataLink link;
    ASSERT_TRUE(link.Connect(port));
    host::DataFrame f;
    ASSERT_TRUE(link.Read(&f, 5000));
    // Reset with the five channel lengths: acknowledged at once.
    const uint32_t S = 500;
    ASSERT_TRUE(link.Send(host::DataEncode(0x302, 40 << 12, S, 9, 0, host::IntBytes({0, 0, 4096 + 100, 0, 0}))));
    ASSERT_TRUE(link.Read(&f, 5000));
    EXPECT_EQ(f.Type(), 0x30Fu);
    EXPECT_EQ(f.Ack(), S);
    auto block = [](int tag, int n) {
        std::vector<float> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) v[size_t(i)] = float(tag) + float(i) * 0.25f;
        return host::FloatBytes(v);
    };
    uint32_t w1 = 2 | 40 << 12;
    ASSERT_TRUE(link.Send(host::DataEncode(0x308, w1, S + 1, 0, 0, block(0, 1024))));
    // Out of order, one of them first with a corrupted CRC.
    ASSERT_TRUE(link.Send(host::DataEncode(0x301, w1, S + 4, 3072, 0, block(3072, 1024))));
    ASSERT_TRUE(link.Send(host::DataEncode(0x301, w1, S + 2, 1024, 0, block(1024, 1024), true)));
    ASSERT_TRUE(link.Send(host::DataEncode(0x301, w1, S + 5, 4096, 0, block(4096, 100))));
    ASSERT_TRUE(link.Send(host::DataEncode(0x301, w1, S + 3, 2048, 0, block(2048, 1024))));
    auto tagAt = [&](int b) {
        MutexLock(&rec->inboundMutex);
        int32_t t = rec->blockTag[b];
        MutexUnlock(&rec->inboundMutex);
        return t;
    };
    ASSERT_TRUE(WaitFor([&] { return tagAt(4) == 4096 && tagAt(2) == 2048; }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tagAt(1), InboundTagReserved);  // the corrupted block was dropped
    // Sent again as a retransmission: stored and acknowledged at once.
    ASSERT_TRUE(link.Send(host::DataEncode(0x301 | 0x80, w1, S + 2, 1024, 0, block(1024, 1024))));
    uint32_t ack = 0;
    while (ack < S + 5 && link.Read(&f, 3000))
        if (f.Type() == 0x30F) ack = f.Ack();
    EXPECT_EQ(ack, S + 5);
    EXPECT_EQ(f.Fill(), 256u + 5u);
    MutexLock(&rec->inboundMutex);
    for (int b = 0; b < 5; ++b) {
        EXPECT_EQ(rec->blockTag[b], b * 1024);
        EXPECT_EQ(rec->inboundRing[b * 1024 + 8], float(b * 1024) + 2.0f);
    }
    MutexUnlock(&rec->inboundMutex);
}

TEST_F(DataServerFixture, HostThatStopsAcknowledgingGetsTheOldestAgainAndNothingNew) {
    Start(24000);
    host::DataLink link;
    ASSERT_TRUE(link.Connect(port));
    host::DataFrame f;
    ASSERT_TRUE(link.Read(&f, 5000));
    ASSERT_EQ(SetUpColumns({0}), 1u);
    Produce(100000, 1000us);
    // The reset is acknowledged, nothing after it.
    do {
        ASSERT_TRUE(link.Read(&f, 5000));
    } while (f.Type() != 0x302);
    ASSERT_TRUE(link.SendAck(f.Sequence()));
    std::vector<host::DataFrame> sent;
    while (link.Read(&f, 5000) && !f.Retransmitted()) {
        if (f.Type() == 0x301) sent.push_back(f);
    }
    // A full window of new packets, then the oldest again, marked, with the
    // same sequence and payload.
    ASSERT_EQ(sent.size(), 40u);
    ASSERT_TRUE(f.Retransmitted());
    EXPECT_EQ(f.Type(), 0x301u);
    EXPECT_EQ(f.Sequence(), sent.front().Sequence());
    EXPECT_EQ(f.payload, sent.front().payload);
    EXPECT_EQ(f.word[3], sent.front().word[3]);
    // Acknowledging everything restarts the flow.
    ASSERT_TRUE(link.SendAck(sent.back().Sequence()));
    uint32_t highest = 0;
    while (highest < sent.back().Sequence() + 5 && link.Read(&f, 5000))
        if (f.Type() == 0x301 && !f.Retransmitted()) highest = std::max(highest, f.Sequence());
    EXPECT_GE(highest, sent.back().Sequence() + 5);
}

// A reset that is never acknowledged goes out twice more, marked and
// unchanged; at its third time-out the stream restarts from the newest record
// with a new reset further along the sequence. Nothing else is sent meanwhile.
TEST_F(DataServerFixture, UnacknowledgedResetIsRepeatedTwiceThenRestartsFromTheNewest) {
    Start(24000);
    host::DataLink link;
    ASSERT_TRUE(link.Connect(port));
    host::DataFrame f;
    ASSERT_TRUE(link.Read(&f, 5000));
    ASSERT_EQ(SetUpColumns({0}), 1u);
    Produce(100000, 1000us);
    std::vector<host::DataFrame> frames;
    while (frames.size() < 4 && link.Read(&f, 5000)) {
        if (f.Type() == 0x30F) continue;  // keep-alives
        ASSERT_TRUE(f.checkOk && f.crcOk);
        frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 4u);
    for (const auto& g : frames) EXPECT_EQ(g.Type(), 0x302u);
    EXPECT_FALSE(frames[0].Retransmitted());
    for (int i = 1; i <= 2; ++i) {
        EXPECT_TRUE(frames[size_t(i)].Retransmitted()) << i;
        EXPECT_EQ(frames[size_t(i)].Sequence(), frames[0].Sequence()) << i;
        EXPECT_EQ(frames[size_t(i)].word[3], frames[0].word[3]) << i;
        EXPECT_EQ(frames[size_t(i)].payload, frames[0].payload) << i;
    }
    EXPECT_FALSE(frames[3].Retransmitted());
    EXPECT_GE(frames[3].Sequence() - frames[0].Sequence(), 400u);
    EXPECT_GT(int32_t(frames[3].word[3] - frames[0].word[3]), 0);  // a newer record
    EXPECT_EQ(frames[3].SlotMask() & 0x1FFu, 0x101u);
}

TEST_F(DataServerFixture, StopEndsTheThreadWhileAHostIsConnected) {
    Start(16);
    host::DataLink link;
    ASSERT_TRUE(link.Connect(port));
    host::DataFrame f;
    ASSERT_TRUE(link.Read(&f, 5000));
    StopDataServerThread(rec);
    EXPECT_FALSE(DataServerExists(rec));
    EXPECT_EQ(rec->ring.samples, nullptr);
    // The connection is closed by the thread.
    EXPECT_FALSE(link.Read(&f, 2000));
}

// The teardown stops the data server right after the modes' ramp-downs: what
// the ring still holds reaches a host that reads it, and only then does the
// connection close.
TEST_F(DataServerFixture, StopSendsWhatTheRingStillHoldsFirst) {
    Start(24000);
    host::RecordReceiver host;
    ASSERT_TRUE(host.Start(port, {}));
    ASSERT_EQ(SetUpColumns({0, 4}), 1u);
    // The stream starts; then the host falls behind: at most a window of
    // packets leaves the ring, the rest waits there.
    const int count = 300;
    Produce(count, 200us);
    ASSERT_TRUE(WaitFor([&] { return host.RecordCount() > 0; }));
    host.Pause(true);
    ASSERT_TRUE(WaitFor([&] { return produced.load() == count; }));
    EXPECT_GT(RecordBacklog(rec), 100);
    host.Pause(false);
    StopDataServerThread(rec);
    EXPECT_FALSE(DataServerExists(rec));
    ASSERT_TRUE(WaitFor([&] { return LastPacket(host) == count - 1; }, 5s))
        << host.RecordCount() << " records, the last packet " << LastPacket(host);
    auto records = host.Records();
    for (size_t i = 1; i < records.size(); ++i) ASSERT_EQ(PacketOf(records[i]), PacketOf(records[i - 1]) + 1) << i;
    EXPECT_EQ(host.Errors(), 0);
}

// A mode thread whose stop timed out: it runs on, detached, until released.
struct DeafThread {
    ThreadControl thread;
    std::atomic<int> deaf{1};
};

void* DeafThreadProc(void* arg) {
    DeafThread* t = static_cast<DeafThread*>(arg);
    ThreadStartBegin(&t->thread);
    ThreadStartReport(&t->thread, 1);
    while (ThreadShouldRun(&t->thread) || t->deaf.load()) SleepMillis(1);
    ThreadEnd(&t->thread);
    return nullptr;
}

// An abandoned I/O thread may still be putting records into the ring: the
// teardown must leave the ring (and the rest of the store) in place.
TEST_F(DataServerFixture, TeardownKeepsTheRingWhileAnAbandonedThreadMayWriteIt) {
    Start(16);
    // Never destroyed: the detached thread may still be making its end
    // report when the test program exits.
    static DeafThread& io = *new DeafThread;
    ThreadControlInit(&io.thread);
    io.deaf.store(1);
    ThreadStartOptions how{DeafThreadProc, PriorityNormal, 122, 123};
    ASSERT_EQ(ThreadStart(&io.thread, &io, &how), 1);
    const int32_t abandonedBefore = AbandonedThreadsRunning();
    ThreadStopOptions stop;
    stop.limitSeconds = 1;
    ASSERT_EQ(ThreadStop(&io.thread, &stop), 0);
    ASSERT_EQ(AbandonedThreadsRunning(), abandonedBefore + 1);

    StopDataServerThread(rec);
    EXPECT_FALSE(DataServerExists(rec));
    EXPECT_NE(rec->ring.samples, nullptr);
    EXPECT_NE(rec->ring.masks, nullptr);
    EXPECT_NE(rec->ring.stamps, nullptr);
    EXPECT_NE(rec->inboundRing, nullptr);

    // Once no abandoned thread runs, a stop frees the store.
    io.deaf.store(0);
    ASSERT_TRUE(WaitFor([&] { return AbandonedThreadsRunning() == abandonedBefore; }));
    StopDataServerThread(rec);
    EXPECT_EQ(rec->ring.samples, nullptr);
}

}  // namespace

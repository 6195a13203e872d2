#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "board/IOSettings.h"
#include "net/DataServer.h"
#include "net/RecordRing.h"

namespace {

// A record with a ring of `slots` slots of the smallest packet, allocated as
// the data server allocates it, without the thread. The data server's
// presence is faked by a valid handle so that the commands act.
struct RingFixture : ::testing::Test {
    DataServerRecord* rec = new DataServerRecord;
    std::vector<float> column[RecordColumns];
    const float* columns[RecordColumns];

    void Make(int32_t slots) {
        RecordRingFree(rec);
        DataServerRecordClear(rec);
        DataServerDefaults(rec, 48000);
        rec->RecordBufferLength = slots * 384;
        rec->recordCapacity = slots;
        rec->RecordCount.store(slots);
        RecordRingAllocate(rec);
        rec->thread.handle.valid = true;
        for (int i = 0; i < RecordColumns; ++i) {
            column[i].assign(RecordPacketLengthMax, 0.0f);
            columns[i] = column[i].data();
        }
    }
    void SetUp() override { Make(16); }
    void TearDown() override {
        rec->thread.handle.valid = false;
        RecordRingFree(rec);
        delete rec;
    }
    // Fills the columns of packet k with recognisable samples.
    void Fill(int k) {
        for (int i = 0; i < RecordColumns; ++i)
            for (size_t s = 0; s < column[i].size(); ++s) column[i][s] = float(k * 10000 + i * 1000 + int(s));
    }
    // Set-up with the given columns on; the consumer's part (discard to
    // streaming) is done inline.
    uint32_t SetUp(std::initializer_list<int> on, uint32_t periodMask = 0, int32_t captureLength = 0) {
        CommandHeader h{};
        h.code = 0x55AAF01D;
        h.words[0] = periodMask;
        h.words[1] = uint32_t(captureLength);
        for (int i : on) h.words[3 + i] = 1;
        if (RecordStreamState(rec) == RecordDiscard) RecordDiscardSlots(rec);
        if (RecordStreamState(rec) == RecordResynchronise) RecordStateChange(rec, 1, 0);
        return RecordStreamSetUp(rec, &h);
    }
    // Consumes one slot; answers its mask (-1 when the ring is empty).
    int32_t Take(std::vector<float>* floats = nullptr, int32_t* stamp = nullptr) {
        std::vector<float> buf(RecordColumns * RecordPacketLengthMax);
        int32_t mask = -1, st = 0;
        int32_t n = RecordReadSlot(rec, buf.data(), &mask, &st);
        if (n < 0) return -1;
        RecordReadSlotRelease(rec);
        if (floats) floats->assign(buf.begin(), buf.begin() + n);
        if (stamp) *stamp = st;
        return mask;
    }
};

TEST_F(RingFixture, GeometryFollowsTheSourceLength) {
    Make(24000);
    rec->RecordBufferLength = RecordBufferLengthDefault;
    struct Case {
        int32_t source, length, blockSize, count;
    } cases[] = {{4096, 1024, 6144, 1500}, {48, 64, 384, 24000}, {1024, 1024, 6144, 1500},
                 {3000, 750, 4500, 2048}, {64, 64, 384, 24000}};
    for (const Case& k : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(RecordGeometry(rec, k.source, "RecordPacketLength=%d, Min=%d\n"), k.length);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rec->RecordBufferBlockSize.load(), k.blockSize) << k.source;
        EXPECT_EQ(rec->RecordCount.load(), k.count) << k.source;
        EXPECT_EQ(RecordStreamState(rec), RecordDiscard);
        EXPECT_EQ(err, k.source < 64 ? "RecordPacketLength=48, Min=64\n" : "") << k.source;
    }
    testing::internal::CaptureStderr();
    RecordGeometry(rec, 100, "ERROR: RecordPacketLength = %d < %d\n");
    RecordGeometryCheck(rec, 100);
    RecordGeometryCheck(rec, 250);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: 2 * RecordPacketLength (100) != LengthSubBlock (250)\n");
}

TEST_F(RingFixture, ColumnsArePackedInColumnOrder) {
    RecordGeometry(rec, 64, "%d %d\n");
    ASSERT_EQ(SetUp({0, 4}), 1u);
    EXPECT_EQ(rec->channelMask.load(), 0x11);
    EXPECT_EQ(rec->columnOffset[0].load(), 0);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(rec->columnOffset[i].load(), 64) << i;
    EXPECT_EQ(rec->columnOffset[5].load(), 128);
    Fill(3);
    RecordPut(rec, columns, 777);
    std::vector<float> got;
    int32_t stamp;
    EXPECT_EQ(Take(&got, &stamp), 0x11);
    EXPECT_EQ(stamp, 777);
    ASSERT_EQ(got.size(), 128u);
    EXPECT_EQ(got[0], 30000.0f);
    EXPECT_EQ(got[63], 30063.0f);
    EXPECT_EQ(got[64], 34000.0f);  // the drive column follows directly
    // A stamp of 0 is sent as 1; a missing column is recorded as zeros.
    columns[4] = nullptr;
    RecordPut(rec, columns, 0);
    EXPECT_EQ(Take(&got, &stamp), 0x11);
    EXPECT_EQ(stamp, 1);
    EXPECT_EQ(got[64], 0.0f);
}

TEST_F(RingFixture, SetUpWithNoColumnEndsTheStreamAndNothingActsWithoutTheServer) {
    RecordGeometry(rec, 64, "%d %d\n");
    ASSERT_EQ(SetUp({1}), 1u);
    EXPECT_EQ(SetUp({}), 1u);
    EXPECT_EQ(rec->endRequest.load(), 3);
    EXPECT_EQ(rec->channelMask.load(), 0x2);
    rec->thread.handle.valid = false;
    CommandHeader h{};
    h.words[3] = 1;
    EXPECT_EQ(RecordStreamSetUp(rec, &h), 0u);
    EXPECT_EQ(RecordStreamDiscard(rec), 0u);
    EXPECT_EQ(rec->channelMask.load(), 0x2);
    rec->thread.handle.valid = true;
}

TEST_F(RingFixture, EndRequestFlagsTwoPacketsThenStops) {
    RecordGeometry(rec, 64, "%d %d\n");
    SetUp({0});
    RecordPut(rec, columns, 10);
    EXPECT_EQ(RecordStreamEnd(rec), 0u);
    for (int k = 0; k < 4; ++k) RecordPut(rec, columns, 20 + k);
    EXPECT_EQ(Take(), 0x1);
    EXPECT_EQ(Take(), 0x201);
    EXPECT_EQ(Take(), 0x201);
    EXPECT_EQ(Take(), -1);
    EXPECT_EQ(rec->channelMask.load(), 0);
    EXPECT_EQ(rec->endRequest.load(), 0);
}

TEST_F(RingFixture, CapturesStartOnTheMasterClockPeriod) {
    Make(64);
    RecordGeometry(rec, 64, "%d %d\n");
    // 1000 ticks per packet: 64 samples at 15.625 ticks per sample.
    RecordSetRates(rec, 48000, 15.625, 15.625);
    SetUp({0}, (1u << 24) - 1, 64 * 3);
    ASSERT_EQ(rec->ticksPerPacket.load(), 1000);
    // Stamps walk up to the period boundary: recording starts with the packet
    // after the one whose stamp + 1000 falls within the first 2000 ticks.
    uint32_t stamp = (1u << 24) - 5500;
    std::vector<int32_t> masks;
    for (int k = 0; k < 10; ++k, stamp += 1000) RecordPut(rec, columns, stamp);
    for (int32_t m; (m = Take()) != -1;) masks.push_back(m);
    EXPECT_EQ(masks, (std::vector<int32_t>{0x501, 0x401, 0x401}));
}

TEST_F(RingFixture, FullRingDropsWithoutOverwritingAndResynchronises) {
    RecordGeometry(rec, 64, "%d %d\n");
    SetUp({0, 1});
    RecordStateChange(rec, RecordResynchronise, RecordStreaming);
    for (int k = 0; k < 40; ++k) {
        Fill(k);
        RecordPut(rec, columns, uint32_t(100 + k));
    }
    // 16 slots: the write index stops one short of the read index.
    EXPECT_EQ(rec->ring.writeIndex.load(), 15);
    EXPECT_EQ(RecordBacklog(rec), 15);
    EXPECT_EQ(RecordStreamState(rec), RecordResynchronise);
    std::vector<float> got;
    int32_t stamp;
    Take(&got, &stamp);
    EXPECT_EQ(stamp, 100);  // the oldest is intact
    EXPECT_EQ(got[0], 0.0f);
    // The consumer skips to the newest full slot.
    EXPECT_TRUE(RecordSkipToNewest(rec));
    Take(&got, &stamp);
    EXPECT_EQ(stamp, 114);
    EXPECT_EQ(Take(), -1);
}

// A set-up while the stream is not settled asks the running I/O thread for
// one stream restart per settings round, not one per slice of its wait: in the
// board build a restart clears the request without the settings event, and
// every further request would interrupt the drive again.
TEST_F(RingFixture, SetUpWhileTheStreamSettlesAsksForOneRestart) {
    IOStateCreate();
    RecordGeometry(rec, 64, "%d %d\n");  // an I/O thread's start: discard pending
    std::atomic<bool> done{false};
    std::atomic<int> restarts{0};
    std::thread io([&] {
        while (!done.load()) {
            if (ChannelSettings.channelsPending[1].load() != 0) {
                restarts.fetch_add(1);
                ChannelSettings.channelsPending[1].store(0);
            }
            SleepMillis(1);
        }
    });
    std::thread consumer([&] {
        SleepMillis(200);
        RecordDiscardSlots(rec);
    });
    CommandHeader h{};
    h.code = 0x55AAF01D;
    h.words[3] = 1;
    EXPECT_EQ(RecordStreamSetUp(rec, &h), 1u);
    consumer.join();
    done.store(true);
    io.join();
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_EQ(RecordStreamState(rec), RecordResynchronise);
    EXPECT_EQ(rec->channelMask.load(), 1);
    IOStateDestroy();
}

TEST_F(RingFixture, StateTransitionsAreGuarded) {
    RecordGeometry(rec, 64, "%d %d\n");
    // A start while a discard is pending does not skip the discard.
    EXPECT_EQ(RecordStreamStart(rec), 0u);
    EXPECT_EQ(RecordStreamState(rec), RecordDiscard);
    RecordDiscardSlots(rec);
    EXPECT_EQ(RecordStreamState(rec), RecordStreaming);  // no mask: streaming
    RecordStreamStart(rec);
    EXPECT_EQ(RecordStreamState(rec), RecordResynchronise);
    RecordStreamDiscard(rec);
    EXPECT_EQ(RecordStreamState(rec), RecordDiscard);
    EXPECT_FALSE(RecordStateChange(rec, RecordResynchronise, RecordStreaming));
}

TEST_F(RingFixture, ProducerNeverWritesOutsideTheRingWhateverTheConsumerDoes) {
    // A large geometry first, then a smaller ring count while the consumer
    // never runs: the producer publishes nothing until the consumer has taken
    // the new geometry over, and never writes past the ring.
    Make(48);
    RecordGeometry(rec, 64, "%d %d\n");
    SetUp({0, 1, 2, 3, 4, 5});
    RecordStateChange(rec, RecordResynchronise, RecordStreaming);
    for (int k = 0; k < 30; ++k) RecordPut(rec, columns, 5);
    EXPECT_EQ(RecordBacklog(rec), 30);
    RecordGeometry(rec, 1024, "%d %d\n");  // 48 * 384 / 6144 = 3 slots
    EXPECT_EQ(rec->RecordCount.load(), 3);
    rec->channelMask.store(0x3F);
    for (int k = 0; k < 30; ++k) RecordPut(rec, columns, 6);
    EXPECT_EQ(rec->ring.writeIndex.load(), 0);
    // The consumer clears the ring and takes the geometry over.
    RecordDiscardSlots(rec);
    EXPECT_EQ(RecordStreamState(rec), RecordResynchronise);
    EXPECT_EQ(rec->ring.readIndex.load(), 0);
    EXPECT_EQ(Take(), -1);
    for (int k = 0; k < 30; ++k) RecordPut(rec, columns, 7);
    EXPECT_EQ(RecordBacklog(rec), 2);
    std::vector<float> got;
    EXPECT_EQ(Take(&got), 0x3F);
    EXPECT_EQ(got.size(), 6u * 1024u);
}

TEST_F(RingFixture, DiscardDropsOnlyWhatWasPublished) {
    RecordGeometry(rec, 64, "%d %d\n");
    SetUp({0});
    RecordStateChange(rec, RecordResynchronise, RecordStreaming);
    for (int k = 0; k < 5; ++k) RecordPut(rec, columns, 9);
    Take();
    RecordStreamDiscard(rec);
    // Nothing is published while the discard is pending.
    rec->channelMask.store(1);
    RecordPut(rec, columns, 9);
    RecordDiscardSlots(rec);
    EXPECT_EQ(Take(), -1);
    EXPECT_EQ(rec->ring.readIndex.load(), rec->ring.writeIndex.load());
    EXPECT_EQ(RecordStreamState(rec), RecordResynchronise);
}

// The producer moves the write index on before it marks the slot full. A
// discard that meets that slot stops there: stepping over it would leave the
// slot full behind the read index, and the host would get it a whole ring
// later, older than the records before it.
TEST_F(RingFixture, DiscardStopsAtASlotThatIsNotFullYet) {
    RecordGeometry(rec, 64, "%d %d\n");
    SetUp({0});
    RecordStateChange(rec, RecordResynchronise, RecordStreaming);
    for (uint32_t k = 1; k <= 3; ++k) RecordPut(rec, columns, k);
    // Slot 3 half published: the index has moved, the mask is still empty.
    rec->ring.stamps[3] = 4;
    rec->ring.writeIndex.store(4);
    RecordStreamDiscard(rec);
    RecordDiscardSlots(rec);
    EXPECT_EQ(rec->ring.readIndex.load(), 3);
    rec->ring.masks[3] = 1;  // the producer completes it
    EXPECT_EQ(RecordStreamState(rec), RecordStreaming);

    // Streaming on through more than a whole ring: every record comes once,
    // in the order of its stamp.
    rec->channelMask.store(1);
    std::vector<int32_t> stamps;
    for (uint32_t k = 5; k < 45; ++k) {
        RecordPut(rec, columns, k);
        for (int32_t stamp; Take(nullptr, &stamp) != -1;) stamps.push_back(stamp);
    }
    ASSERT_FALSE(stamps.empty());
    EXPECT_EQ(stamps.front(), 4);
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], stamps[i - 1] + 1) << i;
    EXPECT_EQ(stamps.back(), 44);
}

TEST_F(RingFixture, NoRoundSpinsWhileNothingCanBeSent) {
    RecordGeometry(rec, 64, "%d %d\n");
    SetUp({0});
    RecordStateChange(rec, RecordResynchronise, RecordStreaming);
    RecordPut(rec, columns, 9);
    DataConnection c;
    DataConnectionAllocate(&c);
    DataConnectionReset(&c, -1, 0);
    // A full slot and room to send: no wait.
    EXPECT_EQ(DataWaitTime(rec, &c, 0), 0);
    // The window is full of packets sent at 0 with 800 ms time-outs: the
    // round waits for the host, at most until the first time-out.
    for (int32_t s = 0; s < DataSendSlots; ++s) {
        c.slot[s].inUse = true;
        c.slot[s].sequence = uint32_t(1 + s);
        DataSlotTransmitted(&c, s, 0);
    }
    c.nextSequence = 41;
    EXPECT_EQ(DataWaitTime(rec, &c, 1000), DataPollStart);
    c.pollPeriod = DataPollMax;
    EXPECT_EQ(DataWaitTime(rec, &c, 750000), 50000);
    EXPECT_EQ(DataWaitTime(rec, &c, 900000), 0);  // a retransmission is due
    // A reset waiting for its acknowledgement: the same.
    for (auto& s : c.slot) s.inUse = false;
    c.slot[0].inUse = true;
    DataSlotTransmitted(&c, 0, 0);
    c.resync = true;
    c.resyncSlot = 0;
    EXPECT_EQ(DataWaitTime(rec, &c, 1000), DataPollMax);
    DataConnectionFree(&c);
}

}  // namespace

// The clock-synchronisation rounds on a real UDP socket, with a fake second
// unit on 127.0.0.2.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "core/Alloc.h"
#include "core/Status.h"
#include "net/ClockSync.h"
#include "tests/host/FakeClockUnit.h"

namespace {

struct ServedUnit {
    std::unique_ptr<ClockSyncRecord> c = std::make_unique<ClockSyncRecord>();
    ClockSyncLink link{};
    std::atomic<int32_t> state{0};
    std::thread thread;
    int sock = -1;

    explicit ServedUnit(uint16_t port) {
        unsetenv(ClockSyncBindVariable);
        ClockSyncRecordClear(c.get());
        MutexInit(&c->unitStateLock);
        c->udpPort = port;
        sock = ClockSyncSocketOpen(0x7F000001u, port);
    }
    void Start() {
        ClockSyncLinkStart(c.get(), &link, TimeMicros());
        thread = std::thread([this] { ClockSyncServe(c.get(), &link, sock, &state); });
    }
    ~ServedUnit() {
        state.store(1);
        if (thread.joinable()) thread.join();
        if (sock >= 0) close(sock);
        MutexDestroy(&c->unitStateLock);
    }
};

TEST(ClockSyncSocket, SecondBindOfTheSamePortFails) {
    uint16_t port = host::FreeUdpPortOnBoth();
    int a = ClockSyncSocketOpen(0x7F000001u, port);
    ASSERT_GE(a, 0);
    EXPECT_EQ(ClockSyncSocketOpen(0x7F000001u, port), -1);
    int b = ClockSyncSocketOpen(0x7F000002u, port);  // another loopback address is another unit
    EXPECT_GE(b, 0);
    close(a);
    close(b);
}

// The unit as master: foreign and malformed datagrams get no answer; a report
// gets exactly one reply to its sender with the echoed words.
TEST(ClockSyncSocket, MasterIgnoresBadDatagramsAndAnswersReports) {
    uint16_t port = host::FreeUdpPortOnBoth();
    ServedUnit unit(port);
    ASSERT_GE(unit.sock, 0);
    int32_t state[UnitStateWords] = {0x1234, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 77};
    ClockSyncPublishUnitState(unit.c.get(), UnitFlagRandom, state, false);
    unit.Start();
    host::FakeClockUnit fake;
    ASSERT_TRUE(fake.Open("127.0.0.2", 0));

    host::ClockPacket report;
    report.w[0] = 0x55000002u;
    report.w[1] = 41;
    report.w[2] = 123456;
    std::vector<uint8_t> good = host::EncodeClockPacket(report);
    std::vector<uint8_t> longer(good);
    longer.resize(100, 0);
    std::vector<uint8_t> foreign(good);
    foreign[3] = 0x54;
    const std::vector<uint8_t>* bad[] = {&longer, &foreign};
    for (const auto* b : bad) ASSERT_TRUE(fake.SendRaw(b->data(), b->size(), "127.0.0.1", port));
    ASSERT_TRUE(fake.SendRaw(good.data(), 40, "127.0.0.1", port));
    std::vector<uint8_t> got;
    EXPECT_EQ(fake.Receive(&got, nullptr, nullptr, 300), -1);

    uint32_t sent = host::MonotonicMicros();
    ASSERT_TRUE(fake.Send(report, "127.0.0.1", port));
    uint32_t from = 0;
    uint16_t fromPort = 0;
    ASSERT_EQ(fake.Receive(&got, &from, &fromPort, 5000), 76);
    uint32_t arrived = host::MonotonicMicros();
    EXPECT_EQ(from, 0x7F000001u);
    EXPECT_EQ(fromPort, port);
    host::ClockPacket reply = host::DecodeClockPacket(got.data());
    EXPECT_EQ(reply.w[0], 0xAA000000u + 0x400u + 0u);
    EXPECT_EQ(reply.w[1], 41u);
    EXPECT_EQ(reply.w[2], 123456u);
    EXPECT_LE(reply.w[3] - sent, arrived - sent);  // received between our send and the reply
    EXPECT_EQ(reply.w[4], 0u);                     // nothing sent to unit 2 before
    EXPECT_EQ(reply.w[5], 0x1234u);
    EXPECT_EQ(reply.w[18], 77u);
    EXPECT_EQ(fake.Receive(&got, nullptr, nullptr, 200), -1);  // exactly one reply

    uint8_t slot[ClockSyncPacketBytes];
    ClockSyncReadUnitSlot(unit.c.get(), 2, slot, false);
    EXPECT_EQ(std::vector<uint8_t>(slot, slot + 76), good);
}

// The starter and stopper, with the port free and with it taken: neither
// stop waits in vain or counts a time-out, and the logs live only while the
// thread may write them.
TEST(ClockSyncThreadTest, StartAndStopWithThePortFreeOrTaken) {
    for (bool taken : {false, true}) {
        auto c = std::make_unique<ClockSyncRecord>();
        unsetenv(ClockSyncBindVariable);
        ClockSyncInit(c.get());
        c->udpPort = host::FreeUdpPortOnBoth();
        int holder = taken ? ClockSyncSocketOpen(0x7F000001u, c->udpPort) : -1;
        EXPECT_EQ(StartClockSyncThread(c.get()), 1) << taken;
        for (auto& l : c->logs) EXPECT_NE(l.load(), nullptr);
        EXPECT_EQ(ClockSyncSocketOpen(0x7F000001u, c->udpPort), -1) << taken;  // held by the thread or the holder
        uint32_t timeouts = StatRead(StatClockSyncStopTimeout);
        StopClockSyncThread(c.get());
        EXPECT_EQ(StatRead(StatClockSyncStopTimeout), timeouts) << taken;
        for (auto& l : c->logs) EXPECT_EQ(l.load(), nullptr);
        if (holder >= 0) close(holder);
        int again = ClockSyncSocketOpen(0x7F000001u, c->udpPort);  // the thread closed its socket
        EXPECT_GE(again, 0);
        if (again >= 0) close(again);
    }
}

}  // namespace

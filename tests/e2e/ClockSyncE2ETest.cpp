// Clock synchronisation of a running server against a fake second unit on
// 127.0.0.2, on a free UDP port given through the bind override.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/FakeClockUnit.h"
#include "tests/host/HostClient.h"

namespace {

struct Served {
    uint16_t port = host::FreePortPair();
    uint16_t udpPort = host::FreeUdpPortOnBoth();
    host::ServerProcess server;
    host::Connection c;
    uint32_t id = 1;

    bool Start() {
        if (!server.Start(VEXUM_SIM_PATH, {std::to_string(port), "-q"},
                          {{"VEXUM_CLOCKSYNC_BIND", "127.0.0.1:" + std::to_string(udpPort)}}))
            return false;
        int32_t status = -1;
        return c.Connect(port) && c.Handshake(&status) && status == 0;
    }
    host::Reply Do(host::Command cmd) {
        cmd.requestId = id++;
        host::Reply r;
        EXPECT_TRUE(c.Transact(cmd, &r));
        return r;
    }
};

host::Command ClockSetUp(uint32_t master, int32_t index) {
    host::Command cmd;
    cmd.code = 0x55AAF01E;
    cmd.Word(3, master).Word(4, uint32_t(index));
    return cmd;
}

// Waits for the fake's next report after `seen` reports.
bool WaitReports(host::FakeClockUnit& fake, size_t count, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (fake.Reports().size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The server as a follower of a fake master whose clock is ahead by nearly
// 2^31 microseconds and runs 1e-4 fast, so that the offset crosses 2^31 while
// the test runs: the estimate read back through the statistics block settles
// on the fake's offset and drift. The mapping moves toward the fit over 83 s
// by design, so within the test the offset is held to 2 ms (a wrap mistake
// would be off by 2^31 or 2^32) and the rate to 2e-5, for four reads in a row.
TEST(ClockSyncE2E, FollowerEstimatesTheMastersOffsetAndDrift) {
    Served s;
    host::FakeClockUnit fake;
    ASSERT_NE(s.udpPort, 0);
    ASSERT_TRUE(fake.Open("127.0.0.2", s.udpPort));
    const double offset0 = 2147483648.0 - 250.0;
    const double drift = 1e-4;
    fake.StartMaster(offset0, drift);
    ASSERT_TRUE(s.Start());

    host::Command params;
    params.code = 0x55AAF02B;
    params.Word(3, 0).Word(4, 0).Word(5, 20000).Word(6, 2000).Word(7, 5000);
    params.Float(8, 0.5f).Float(9, 0.1f).Float(10, 0.5f).Float(11, 0.99f).Float(12, 0.99f);
    params.Float(13, 0.5f).Float(14, 0.9f).Float(15, 0.999f).Word(16, 32).Float(17, 9.0f).Float(18, 1.0f);
    EXPECT_EQ(s.Do(params).status, 1u);

    // An index below 0 is refused: the reports then carry index 0.
    host::Reply r = s.Do(ClockSetUp(0x7F000002u, -1));
    EXPECT_EQ(r.status, 0u);
    ASSERT_TRUE(WaitReports(fake, 1, 60000));
    EXPECT_EQ(fake.Reports()[0].w[0], 0x55000000u);
    r = s.Do(ClockSetUp(0x7F000002u, 1));
    EXPECT_EQ(r.status, 1u);
    size_t before = fake.Reports().size();

    host::Command read;
    read.code = 0x55AAF023;
    int32_t error = 0;
    float rate = 0;
    int inTolerance = 0;
    // Each read follows a new exchange, so that four reads in a row are four
    // estimates; a busy machine delays the exchanges, so the bound is wall
    // time that only an estimate that never settles uses up.
    size_t exchanged = fake.Reports().size();
    const auto begin = std::chrono::steady_clock::now();
    while (inTolerance < 4 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(200)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!WaitReports(fake, exchanged + 1, 60000)) break;
        exchanged = fake.Reports().size();
        r = s.Do(read);
        ASSERT_EQ(r.payload.size(), 280u);
        uint32_t reference = GetU32(r.payload.data() + 268);
        int32_t offset = GetI32(r.payload.data() + 272);
        rate = GetF32(r.payload.data() + 276);
        error = int32_t(uint32_t(offset) - uint32_t(int64_t(std::floor(fake.OffsetAt(reference) + 0.5))));
        if (std::abs(error) < 2000 && std::fabs(rate - drift) < 2e-5)
            ++inTolerance;
        else
            inTolerance = 0;
    }
    bool settled = inTolerance >= 4;
    EXPECT_TRUE(settled) << "offset error " << error << " us, rate " << rate << " after " << exchanged
                          << " exchanges";

    // The reports after the set-up: index 1, consecutive counters, the
    // previous report's send time in words 2 and 4, word 3 zero.
    std::vector<host::ClockPacket> reports = fake.Reports();
    ASSERT_GT(reports.size(), before + 3);
    for (size_t i = before + 1; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].w[0], 0x55000001u);
        EXPECT_EQ(reports[i].w[1], reports[i - 1].w[1] + 1);
        EXPECT_TRUE(reports[i].w[4] == reports[i].w[2] || reports[i].w[4] == 0u);
        EXPECT_NE(reports[i].w[2], 0u);
        EXPECT_EQ(reports[i].w[3], 0u);
    }

    // The round-trip log holds loopback delays.
    host::Command log;
    log.code = 0x55AAF02C;
    log.Word(3, 3).Word(4, 4);
    r = s.Do(log);
    EXPECT_EQ(r.status, 1u);
    ASSERT_EQ(r.payload.size(), 16u);
    // Every entry logged is a real round trip (a wrap mistake would be near
    // 2^31 or 2^32); one stalled exchange on a busy machine may take longer
    // than the rest, so the loopback bound applies to the quickest.
    EXPECT_GT(GetF32(r.payload.data()), 0.0f);
    float quickest = 1e30f;
    for (int i = 0; i < 4; ++i) {
        float delay = GetF32(r.payload.data() + 4 * i);
        if (delay == 0.0f) break;  // not logged yet
        EXPECT_GT(delay, 0.0f) << i;
        EXPECT_LT(delay, 1e6f) << i;
        quickest = std::min(quickest, delay);
    }
    EXPECT_LT(quickest, 20000.0f);
    log.Word(3, 4);
    r = s.Do(log);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.payload.size(), 0u);

    s.c.Close();
    EXPECT_EQ(s.server.Wait(), 1);
}

// The server as the master of a fake follower: each report gets one reply to
// its sender with the echoed words and the server's own stamps; a datagram of
// the wrong length gets none.
TEST(ClockSyncE2E, MasterAnswersAFollowersReports) {
    Served s;
    ASSERT_NE(s.udpPort, 0);
    ASSERT_TRUE(s.Start());
    host::FakeClockUnit fake;
    ASSERT_TRUE(fake.Open("127.0.0.2", 0));
    // The service is up once the connection is: its start is reported before
    // the command loop runs.
    std::vector<uint8_t> got;
    host::ClockPacket report;
    report.w[0] = 0x55000003u;
    std::vector<uint8_t> shortOne = host::EncodeClockPacket(report);
    ASSERT_TRUE(fake.SendRaw(shortOne.data(), 72, "127.0.0.1", s.udpPort));
    EXPECT_EQ(fake.Receive(&got, nullptr, nullptr, 300), -1);

    uint32_t previousReceive = 0, previousArrival = 0;
    for (uint32_t k = 1; k <= 3; ++k) {
        report.w[1] = k;
        report.w[2] = 1000u * k;
        uint32_t sent = host::MonotonicMicros();
        ASSERT_TRUE(fake.Send(report, "127.0.0.1", s.udpPort));
        uint32_t from = 0;
        uint16_t fromPort = 0;
        // A minute, which only a missing service uses up (it runs without its
        // socket when another program holds the port).
        ASSERT_EQ(fake.Receive(&got, &from, &fromPort, 60000), 76)
            << "no reply to report " << k << " from port " << s.udpPort << "; server stderr: " << s.server.Stderr();
        uint32_t arrival = host::MonotonicMicros();
        EXPECT_EQ(from, 0x7F000001u);
        EXPECT_EQ(fromPort, s.udpPort);
        host::ClockPacket reply = host::DecodeClockPacket(got.data());
        EXPECT_EQ(reply.w[0], 0xAA000000u);
        EXPECT_EQ(reply.w[1], k);
        EXPECT_EQ(reply.w[2], 1000u * k);
        EXPECT_LE(reply.w[3] - sent, arrival - sent);
        if (k == 1) {
            EXPECT_EQ(reply.w[4], 0u);
        } else {
            // The previous reply left between its receive stamp and its arrival here.
            EXPECT_LE(reply.w[4] - previousReceive, previousArrival - previousReceive);
        }
        for (int i = 5; i < 19; ++i) EXPECT_EQ(reply.w[i], 0u);  // no mode publishes
        previousReceive = reply.w[3];
        previousArrival = arrival;
    }
    EXPECT_EQ(fake.Receive(&got, nullptr, nullptr, 200), -1);

    s.c.Close();
    EXPECT_EQ(s.server.Wait(), 1);
}

}  // namespace

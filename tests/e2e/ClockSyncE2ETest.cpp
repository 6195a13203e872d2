// Clock synchronisation of a running server against a fake second unit on
// 127.0.0.2, on a free UDP port given through the bind override.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/FakeClockUnit.h"
#include "tests/host/HostClient.h"
#include "tests/host/ProcessCpu.h"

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

    // An index below 0 is refused and changes nothing: no master, so no reports.
    host::Reply r = s.Do(ClockSetUp(0x7F000002u, -1));
    EXPECT_EQ(r.status, 0u);
    EXPECT_FALSE(WaitReports(fake, 1, 1500));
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

// A set-up the server refuses (an index outside 0..7) changes nothing: before
// any set-up no master is taken from it, so no report goes out; after a valid
// one the reports go on to the same master under the same index.
TEST(ClockSyncE2E, ARefusedSetUpChangesNothing) {
    Served s;
    host::FakeClockUnit fake;
    ASSERT_NE(s.udpPort, 0);
    ASSERT_TRUE(fake.Open("127.0.0.2", s.udpPort));
    fake.StartMaster(0.0, 0.0);
    ASSERT_TRUE(s.Start());
    struct Step {
        const char* what;
        uint32_t master;
        int32_t index;
        uint32_t status;
        bool reports;     // reports reach the fake afterwards
        uint32_t word0;   // ... carrying this word 0
    } steps[] = {
        {"index 9 as the first set-up", 0x7F000002u, 9, 0, false, 0},
        {"index 8", 0x7F000002u, 8, 0, false, 0},
        {"index 3", 0x7F000002u, 3, 1, true, 0x55000003u},
        {"another master with index 9", 0x7F000003u, 9, 0, true, 0x55000003u},
        {"another master with index -1", 0x7F000003u, -1, 0, true, 0x55000003u},
    };
    for (const Step& k : steps) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(s.Do(ClockSetUp(k.master, k.index)).status, k.status);
        const size_t seen = fake.Reports().size();
        if (!k.reports) {
            EXPECT_FALSE(WaitReports(fake, seen + 1, 1500));
            continue;
        }
        ASSERT_TRUE(WaitReports(fake, seen + 2, 60000));
        std::vector<host::ClockPacket> reports = fake.Reports();
        EXPECT_EQ(reports.back().w[0], k.word0);
    }
    s.c.Close();
    EXPECT_EQ(s.server.Wait(), 1);
}

// A report that carries the server's own index is neither stored nor
// answered (two units of one index would answer each other's reports with
// reports, without end); a report from another index gets its reply.
TEST(ClockSyncE2E, AReportCarryingTheOwnIndexIsNotAnswered) {
    Served s;
    ASSERT_NE(s.udpPort, 0);
    ASSERT_TRUE(s.Start());
    host::FakeClockUnit fake;
    ASSERT_TRUE(fake.Open("127.0.0.2", s.udpPort));
    struct Case {
        const char* what;
        int32_t setUp;  // -1: none (own index 0, no master); else the index, with the fake as master
        uint32_t reportIndex;
        bool answered;
    } cases[] = {
        {"master at 0, report from 0", -1, 0, false},
        {"master at 0, report from 2", -1, 2, true},
        {"follower at 5, report from 5", 5, 5, false},
        {"follower at 5, report from 0", 5, 0, true},
        {"follower at 0, report from 0", 0, 0, false},
    };
    uint32_t marker = 0x00ABC000u;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.setUp >= 0) {
            ASSERT_EQ(s.Do(ClockSetUp(0x7F000002u, k.setUp)).status, 1u);
        }
        host::ClockPacket report;
        report.w[0] = 0x55000000u + k.reportIndex;
        report.w[1] = ++marker;
        report.w[2] = 1000;
        ASSERT_TRUE(fake.Send(report, "127.0.0.1", s.udpPort));
        // The server's own reports (to the fake as its master) carry its own
        // counter; an answer to ours echoes the marker.
        int answers = 0;
        host::ClockPacket answer;
        std::vector<uint8_t> got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(k.answered ? 60000 : 1000);
        while (std::chrono::steady_clock::now() < until && (answers == 0 || !k.answered)) {
            if (fake.Receive(&got, nullptr, nullptr, 100) != 76) continue;
            host::ClockPacket p = host::DecodeClockPacket(got.data());
            if (p.w[1] != marker) continue;
            ++answers;
            answer = p;
        }
        EXPECT_EQ(answers, k.answered ? 1 : 0);
        if (k.answered && answers == 1) {
            EXPECT_EQ(answer.w[0] >> 24, 0xAAu);
            EXPECT_EQ(answer.w[0] & 7u, uint32_t(std::max(k.setUp, 0)));
        }
    }
    s.c.Close();
    EXPECT_EQ(s.server.Wait(), 1);
}

// Two real servers, a master on 127.0.0.1 and a unit on 127.0.0.2, the unit
// set up with the master's address and an index that either matches the
// master's own (0), is refused (9) or differs (1). No set-up may leave the two
// answering each other's packets: each server stays near idle, where such a
// loop keeps a core about half busy in each.
struct PairCase {
    const char* master;
    const char* unit;
    int32_t index;
    uint32_t status;
};

class ClockSyncPairE2E : public ::testing::TestWithParam<PairCase> {};

struct PairServer {
    host::ServerProcess server;
    host::Connection c;
    uint32_t id = 1;

    bool Start(const char* program, const std::string& bind) {
        uint16_t port = host::FreePortPair();
        if (!server.Start(program, {std::to_string(port), "-q"}, {{"VEXUM_CLOCKSYNC_BIND", bind}})) return false;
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

TEST_P(ClockSyncPairE2E, NoPacketsBouncingBetweenTheServers) {
    const PairCase& k = GetParam();
    const uint16_t udpPort = host::FreeUdpPortOnBoth();
    ASSERT_NE(udpPort, 0);
    PairServer master, unit;
    ASSERT_TRUE(master.Start(k.master, "127.0.0.1:" + std::to_string(udpPort)));
    ASSERT_TRUE(unit.Start(k.unit, "127.0.0.2:" + std::to_string(udpPort)));
    host::Command params;
    params.code = 0x55AAF02B;
    EXPECT_EQ(unit.Do(params).status, 1u);
    EXPECT_EQ(unit.Do(ClockSetUp(0x7F000001u, k.index)).status, k.status);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double master0 = host::ProcessCpuSeconds(master.server.pid());
    const double unit0 = host::ProcessCpuSeconds(unit.server.pid());
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double masterBusy = (host::ProcessCpuSeconds(master.server.pid()) - master0) / wall;
    const double unitBusy = (host::ProcessCpuSeconds(unit.server.pid()) - unit0) / wall;
    EXPECT_LT(masterBusy, 0.1) << "the master's share of a core";
    EXPECT_LT(unitBusy, 0.1) << "the unit's share of a core";
    unit.c.Close();
    master.c.Close();
    EXPECT_EQ(unit.server.Wait(), 1);
    EXPECT_EQ(master.server.Wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, ClockSyncPairE2E,
                         ::testing::Values(PairCase{VEXUM_SIM_PATH, VEXUM_DT_PATH, 0, 1},
                                           PairCase{VEXUM_DT_PATH, VEXUM_SIM_PATH, 0, 1},
                                           PairCase{VEXUM_SIM_PATH, VEXUM_DT_PATH, 9, 0},
                                           PairCase{VEXUM_DT_PATH, VEXUM_SIM_PATH, 1, 1}),
                         [](const ::testing::TestParamInfo<PairCase>& i) {
                             const bool simMaster = std::string(i.param.master) == VEXUM_SIM_PATH;
                             return std::string(simMaster ? "SimMasterDtUnit" : "DtMasterSimUnit") + "Index" +
                                    std::to_string(i.param.index);
                         });

}  // namespace

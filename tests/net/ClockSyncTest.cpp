// Clock synchronisation without sockets: the mapping, the commands' side, the
// handling of received datagrams, and the estimator driven by a made-up master
// clock in virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/Alloc.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "net/ClockSync.h"

namespace {

uint32_t FloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Parameters under which the estimator works on a loopback-like link.
void WorkingParams(uint32_t w[ClockSyncParamWords], uint32_t options = 0) {
    w[0] = options;
    w[1] = 0;       // minimum delay
    w[2] = 20000;   // maximum delay
    w[3] = 2000;    // delay window
    w[4] = 5000;    // offset window
    w[5] = FloatBits(0.5f);    // asymmetry gain
    w[6] = FloatBits(0.1f);    // adaptation gain
    w[7] = FloatBits(0.5f);    // ratio coefficient
    w[8] = FloatBits(0.99f);   // delay decay
    w[9] = FloatBits(0.99f);   // bias decay
    w[10] = FloatBits(0.5f);   // correction gain
    w[11] = FloatBits(0.9f);   // minimum forgetting factor
    w[12] = FloatBits(0.999f); // maximum forgetting factor
    w[13] = 32;                // variance window
    w[14] = FloatBits(9.0f);   // outlier factor
    w[15] = FloatBits(1.0f);   // noise weight
}

struct Unit {
    std::unique_ptr<ClockSyncRecord> c = std::make_unique<ClockSyncRecord>();
    ClockSyncLink link{};

    Unit() {
        unsetenv(ClockSyncBindVariable);
        ClockSyncRecordClear(c.get());
        MutexInit(&c->unitStateLock);
        for (auto& l : c->logs) l.store(AllocFloat(ClockSyncLogLength));
        ClockSyncLinkClear(&link);
    }
    ~Unit() {
        for (auto& l : c->logs) std::free(l.load());
        MutexDestroy(&c->unitStateLock);
    }
    std::vector<uint8_t> Slot(int i) {
        std::vector<uint8_t> b(ClockSyncPacketBytes);
        ClockSyncReadUnitSlot(c.get(), i, b.data(), false);
        return b;
    }
};

std::vector<uint8_t> Packet(std::initializer_list<uint32_t> words) {
    ClockSyncPacket p{};
    int i = 0;
    for (uint32_t w : words) p.words[i++] = w;
    std::vector<uint8_t> b(ClockSyncPacketBytes);
    ClockSyncPacketEncode(&p, b.data());
    return b;
}

ClockSyncPacket Decode(const uint8_t* b) {
    ClockSyncPacket p;
    ClockSyncPacketDecode(&p, b);
    return p;
}

TEST(ClockSyncMapping, IdentityWithoutMasterAndHalfMicroRounding) {
    ClockMapping identity{12345, 0.0, 0.0};
    for (uint32_t t : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu})
        EXPECT_EQ(ClockMappingApply(identity, t), t);

    struct Case {
        double offset;
        double rate;
        uint32_t ref;
        uint32_t t;
        uint32_t expected;
    } cases[] = {
        {0.5, 0.0, 0, 100, 101},                   // half rounds up
        {-0.5, 0.0, 0, 100, 100},                  // ... and -0.5 adds nothing
        {-1.0, 0.0, 0, 0, 0xFFFFFFFFu},            // wraps below zero
        {10.0, 0.0, 0, 0xFFFFFFFAu, 4u},           // and above 2^32
        {0.0, 1e-4, 1000, 1000 + 100000, 1000 + 100000 + 10},  // rate over the elapsed time
        {0.0, 1e-4, 1000, uint32_t(1000 - 100000), uint32_t(1000 - 100000 - 10)},  // and before the reference
        {3e9, 0.0, 0, 0, uint32_t(3000000000u)},   // offsets beyond 2^31 wrap
        {-3e9, 0.0, 0, 0, uint32_t(-3000000000LL)},
        {1e12, 0.0, 0, 0, uint32_t(uint64_t(1e12) & 0xFFFFFFFFu)},  // far out of range: reduced, not undefined
    };
    for (const Case& k : cases) {
        ClockMapping m{k.ref, k.offset, k.rate};
        EXPECT_EQ(ClockMappingApply(m, k.t), k.expected) << k.offset << " " << k.rate;
    }
    ClockMapping bad{0, std::numeric_limits<double>::quiet_NaN(), 0.0};
    EXPECT_EQ(ClockMappingApply(bad, 77u), 77u);
}

TEST(ClockSyncMapping, SnapshotNeverStoresNonFinite) {
    Unit u;
    ClockSyncMappingWrite(u.c.get(), ClockMapping{5, std::numeric_limits<double>::infinity(),
                                                  std::numeric_limits<double>::quiet_NaN()});
    ClockMapping m = ClockSyncMappingRead(u.c.get());
    EXPECT_EQ(m.referenceTime, 5u);
    EXPECT_EQ(m.offset, 0.0);
    EXPECT_EQ(m.rate, 0.0);
}

// The status blocks' clock figures: only a follower with clock reporting on
// shows them, and the option bits choose the first two (the forgetting
// factor's bit over the bias's).
TEST(ClockSyncFiguresTest, FollowerWithReportingOnPicksItsFiguresByTheOptions) {
    auto c = std::make_unique<ClockSyncRecord>();
    c->rate.store(2.5e-6);
    const float stats[ClockSyncStatisticCount] = {10.0f, 20.0f, 30.0f, 40.0f, 50.0f, 60.0f};
    for (int i = 0; i < ClockSyncStatisticCount; ++i) c->statistics[i].store(stats[i]);
    struct Case {
        int32_t unit;
        uint32_t options;
        bool shown;
        float figures[4];
    };
    const float untouched = -7.0f;
    const Case cases[] = {
        {0, 0x02, false, {untouched, untouched, untouched, untouched}},  // the master keeps its channels
        {1, 0x00, false, {untouched, untouched, untouched, untouched}},
        {1, 0x30, false, {untouched, untouched, untouched, untouched}},  // figure bits without reporting
        {1, 0x02, true, {2.5f, 10.0f, 50.0f, 60.0f}},                   // rate, mean delay
        {2, 0x12, true, {20.0f, 10.0f, 50.0f, 60.0f}},                  // bias, mean delay
        {3, 0x22, true, {2.5f, 40.0f, 50.0f, 60.0f}},                   // rate, forgetting factor
        {7, 0x32, true, {2.5f, 40.0f, 50.0f, 60.0f}},
        {1, 0xFF, true, {2.5f, 40.0f, 50.0f, 60.0f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << k.unit << " options 0x" << std::hex << k.options);
        c->params[0].store(k.options);
        float out[4] = {untouched, untouched, untouched, untouched};
        EXPECT_EQ(ClockSyncFigures(c.get(), k.unit, out), k.shown);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], k.figures[i]) << "figure " << i;
    }
}

TEST(ClockSyncRecord, BindOverride) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        uint16_t port;
    } cases[] = {
        {"127.0.0.2:3004", true, 0x7F000002u, 3004},
        {"127.0.0.3", true, 0x7F000003u, 2004},
        {":41000", true, 0x7F000001u, 41000},
        {"", false, 0x7F000001u, 2004},
        {"127.0.0.1:", false, 0x7F000001u, 2004},
        {"127.0.0.1:0", false, 0x7F000001u, 2004},
        {"127.0.0.1:65536", false, 0x7F000001u, 2004},
        {"127.0.0.1:20x4", false, 0x7F000001u, 2004},
        {"localhost:2004", false, 0x7F000001u, 2004},
    };
    for (const Case& k : cases) {
        uint32_t a = ClockSyncDefaultBindAddress;
        uint16_t p = ClockSyncDefaultPort;
        EXPECT_EQ(ClockSyncParseBind(k.text, &a, &p), k.ok) << k.text;
        EXPECT_EQ(a, k.address) << k.text;
        EXPECT_EQ(p, k.port) << k.text;
    }

    auto c = std::make_unique<ClockSyncRecord>();
    setenv(ClockSyncBindVariable, "127.0.0.1:41234", 1);
    ClockSyncRecordClear(c.get());
    EXPECT_EQ(c->udpPort, 41234);
    unsetenv(ClockSyncBindVariable);
    ClockSyncRecordClear(c.get());
    EXPECT_EQ(c->udpPort, 2004);
    EXPECT_EQ(c->bindAddress, 0x7F000001u);
    EXPECT_EQ(c->resetRequest.load(), 1);
    EXPECT_EQ(c->masterAddress.load(), 0u);
}

// A refused set-up changes nothing: neither the index nor the master address
// (a unit left with the new master and index 0 would report under the
// master's own index), nor the estimator's reset or lock.
TEST(ClockSyncCommands, SetUpRefusesIndexOutsideEightUnits) {
    Unit u;
    struct Case {
        int32_t index;
        int status;
    } cases[] = {{0, 1}, {7, 1}, {8, 0}, {9, 0}, {-1, 0}, {INT32_MIN, 0}};
    for (const Case& k : cases) {
        u.c->ownIndex.store(5);
        u.c->masterAddress.store(0x7F000009u);
        u.c->resetRequest.store(0);
        u.c->locked.store(1);
        EXPECT_EQ(ClockSyncSetMaster(u.c.get(), 0x7F000002u, k.index), k.status) << k.index;
        const bool taken = k.status == 1;
        EXPECT_EQ(u.c->ownIndex.load(), taken ? k.index : 5) << k.index;
        EXPECT_EQ(u.c->masterAddress.load(), taken ? 0x7F000002u : 0x7F000009u) << k.index;
        EXPECT_EQ(u.c->resetRequest.load(), taken ? 1 : 0) << k.index;
        EXPECT_EQ(u.c->locked.load(), taken ? 0 : 1) << k.index;
    }
}

TEST(ClockSyncCommands, LogsReadBoundedAndZeroedByParams) {
    Unit u;
    float* log2 = u.c->logs[2].load();
    for (int i = 0; i < ClockSyncLogLength; ++i) log2[i] = float(i) + 0.5f;
    std::vector<char> out(5 * ClockSyncLogLength * 4);
    uint32_t status = 9;

    EXPECT_EQ(ClockSyncReadLog(u.c.get(), 2, 3, out.data(), int32_t(out.size()), &status), 12);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(GetF32(out.data() + 8), 2.5f);
    EXPECT_EQ(ClockSyncReadLog(u.c.get(), 2, 10000, out.data(), int32_t(out.size()), &status), 4096 * 4);
    EXPECT_EQ(ClockSyncReadLog(u.c.get(), 2, -5, out.data(), int32_t(out.size()), &status), 0);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(ClockSyncReadLog(u.c.get(), 2, 100, out.data(), 40, &status), 40);  // never past the buffer
    for (int32_t bad : {4, -1}) {
        EXPECT_EQ(ClockSyncReadLog(u.c.get(), bad, 10, out.data(), int32_t(out.size()), &status), 0);
        EXPECT_EQ(status, 0u);
    }

    uint32_t w[ClockSyncParamWords] = {};
    WorkingParams(w);
    u.c->resetRequest.store(0);
    ClockSyncSetParams(u.c.get(), w);
    EXPECT_EQ(ClockSyncReadLog(u.c.get(), 2, 10000, out.data(), int32_t(out.size()), &status), 4096 * 4);
    for (int i = 0; i < ClockSyncLogLength; ++i) ASSERT_EQ(GetF32(out.data() + 4 * i), 0.0f);
    EXPECT_EQ(u.c->params[13].load(), 32u);
    EXPECT_EQ(u.c->resetRequest.load(), 1);
}

TEST(ClockSyncCommands, ResultsReduceTheOffsetIntoTheStatisticsWord) {
    Unit u;
    struct Case {
        double offset;
        int32_t word;
    } cases[] = {
        {2147483648.0 + 10.4, int32_t(0x8000000Au)},  // beyond 2^31: the same time, wrapped
        {-2147483648.0 - 10.0, 2147483638},
        {4294967296.0 * 3 + 5.0, 5},
        {-0.5, 0},
        {-1234.6, -1235},
    };
    for (const Case& k : cases) {
        ClockSyncMappingWrite(u.c.get(), ClockMapping{777, k.offset, 2.5e-5});
        ClockSyncReadout r = ClockSyncResults(u.c.get());
        StatisticsCopyClock(r);
        EXPECT_EQ(StatRead(StatClockReferenceTime), 777u);
        EXPECT_EQ(int32_t(StatRead(StatClockOffset)), k.word) << k.offset;
        EXPECT_EQ(StatRead(StatClockRate), FloatBits(2.5e-5f));
    }
}

// A master unit (no master address) answers each report once, to its sender,
// echoing the report's sequence and send time.
TEST(ClockSyncLinkTest, MasterAnswersEachReportWithEchoedWords) {
    Unit u;
    int32_t state[UnitStateWords] = {};
    state[0] = 0x11223344;
    state[13] = -5;
    ClockSyncPublishUnitState(u.c.get(), UnitFlagSine, state, false);

    uint32_t sendTimes[3] = {0, 900100, 1400200};
    uint32_t now = 1000000;
    uint32_t previousSend = 0;
    for (int k = 0; k < 3; ++k) {
        auto report = Packet({0x55000003u, uint32_t(k + 1), sendTimes[k], 0, sendTimes[k]});
        ASSERT_TRUE(ClockSyncReceive(u.c.get(), &u.link, report.data(), 76, 0x7F000002u, 40000, now));
        EXPECT_EQ(u.Slot(3), report);
        ClockSyncScheduleReport(u.c.get(), &u.link, now);  // no master: nothing of its own
        int scheduled = 0;
        for (int i = 0; i < ClockSyncUnitCount; ++i) scheduled += u.link.peers[i].scheduled;
        ASSERT_EQ(scheduled, 1);
        ASSERT_TRUE(u.link.peers[3].scheduled);
        EXPECT_EQ(u.link.peers[3].address, 0x7F000002u);
        EXPECT_EQ(u.link.peers[3].port, 40000);

        uint8_t out[ClockSyncPacketBytes];
        ClockSyncBuildPacket(u.c.get(), &u.link, 3, UnitFlagSine, state, now + 150, out);
        ClockSyncPacket r = Decode(out);
        EXPECT_EQ(r.words[0], 0xAA000000u + 0x200u + 0u);
        EXPECT_EQ(r.words[1], uint32_t(k + 1));
        EXPECT_EQ(r.words[2], sendTimes[k]);
        EXPECT_EQ(r.words[3], now);
        EXPECT_EQ(r.words[4], previousSend);
        EXPECT_EQ(r.words[5], 0x11223344u);
        EXPECT_EQ(r.words[18], uint32_t(-5));
        EXPECT_FALSE(u.link.peers[3].scheduled);
        previousSend = now + 150;
        now += 500000;
    }
    EXPECT_EQ(u.c->followersSeen.load(), 1);
}

TEST(ClockSyncLinkTest, BadDatagramsChangeNothing) {
    Unit u;
    ClockSyncSetMaster(u.c.get(), 0x7F000002u, 1);
    auto good = Packet({0xAA000000u, 1, 2, 3, 4});
    std::vector<uint8_t> longer(good);
    longer.push_back(0);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        long length;
        uint32_t from;
    } cases[] = {
        {"short", good, 40, 0x7F000002u},
        {"empty", good, 0, 0x7F000002u},
        {"one byte long", longer, 77, 0x7F000002u},
        {"foreign top byte", Packet({0x56000001u, 1, 2, 3, 4}), 76, 0x7F000002u},
        {"zero top byte", Packet({0x00000002u, 1, 2, 3, 4}), 76, 0x7F000002u},
        {"reply not from the master", good, 76, 0x7F000003u},
        {"failed receive", good, -1, 0x7F000002u},
    };
    for (const Case& k : cases) {
        EXPECT_FALSE(ClockSyncReceive(u.c.get(), &u.link, k.bytes.data(), k.length, k.from, 2004, 5000)) << k.what;
        for (int i = 0; i < ClockSyncUnitCount; ++i) {
            EXPECT_EQ(u.Slot(i), std::vector<uint8_t>(76, 0)) << k.what;
            EXPECT_FALSE(u.link.peers[i].scheduled) << k.what;
        }
        EXPECT_EQ(u.link.lastReplyReceive, 0u) << k.what;
        EXPECT_EQ(u.c->resetRequest.load(), 1) << k.what;
    }
    EXPECT_EQ(u.c->followersSeen.load(), 0);
}

// A report that carries the receiver's own index is neither stored nor
// answered: two units of one index (a master at 0 and a follower left at 0)
// would otherwise answer each other's reports with reports, without end. A
// report from another index is still answered with a reply.
TEST(ClockSyncLinkTest, AReportCarryingTheOwnIndexIsNotAnswered) {
    struct Case {
        const char* what;
        uint32_t master;  // 0: none
        int32_t own;
    } cases[] = {
        {"a master at index 0", 0, 0},
        {"a follower at index 0", 0x7F000001u, 0},
        {"a follower at index 6", 0x7F000001u, 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Unit u;
        if (k.master != 0) {
            ASSERT_EQ(ClockSyncSetMaster(u.c.get(), k.master, k.own), 1);
        }
        const uint32_t now = 1000000;
        auto same = Packet({0x55000000u + uint32_t(k.own), 0x1234, 777, 0, 777});
        EXPECT_FALSE(ClockSyncReceive(u.c.get(), &u.link, same.data(), 76, 0x7F000002u, 40000, now));
        EXPECT_EQ(u.Slot(k.own), std::vector<uint8_t>(76, 0));
        for (int i = 0; i < ClockSyncUnitCount; ++i) EXPECT_FALSE(u.link.peers[i].scheduled) << i;
        EXPECT_EQ(u.c->followersSeen.load(), 0);

        // The unit's own report (when it has a master) still goes to the master.
        ClockSyncScheduleReport(u.c.get(), &u.link, now);
        const int own = k.own;
        EXPECT_EQ(u.link.peers[own].scheduled, k.master != 0);
        if (k.master != 0) {
            EXPECT_EQ(u.link.peers[own].address, k.master);
            EXPECT_NE(u.link.peers[own].echoSequence, 0x1234u);
        }

        // Another index gets its reply.
        const int other = (k.own + 3) & 7;
        auto report = Packet({0x55000000u + uint32_t(other), 0x1234, 777, 0, 777});
        EXPECT_TRUE(ClockSyncReceive(u.c.get(), &u.link, report.data(), 76, 0x7F000002u, 40000, now));
        ASSERT_TRUE(u.link.peers[other].scheduled);
        uint8_t out[ClockSyncPacketBytes];
        ClockSyncBuildPacket(u.c.get(), &u.link, other, 0, u.c->unitState, now + 10, out);
        ClockSyncPacket r = Decode(out);
        EXPECT_EQ(r.words[0], 0xAA000000u + uint32_t(k.own));
        EXPECT_EQ(r.words[1], 0x1234u);
    }
}

// A follower reports every 500 ms, every 50 ms on request, with a counter and
// the previous report's send time.
TEST(ClockSyncLinkTest, FollowerReportSchedule) {
    Unit u;
    ClockSyncSetMaster(u.c.get(), 0x7F000002u, 2);
    int32_t state[UnitStateWords] = {};
    std::vector<uint32_t> sent;
    uint32_t now = 0xFFFF0000u;  // crosses the 32-bit wrap on the way
    uint32_t previous = 0;
    for (int round = 0; round < 60; ++round, now += 50001) {
        if (round == 30) u.c->fastSend.store(1);
        ClockSyncScheduleReport(u.c.get(), &u.link, now);
        if (!u.link.peers[2].scheduled) continue;
        EXPECT_EQ(u.link.peers[2].address, 0x7F000002u);
        EXPECT_EQ(u.link.peers[2].port, 2004);
        uint8_t out[ClockSyncPacketBytes];
        ClockSyncBuildPacket(u.c.get(), &u.link, 2, 0, state, now, out);
        ClockSyncPacket r = Decode(out);
        EXPECT_EQ(r.words[0], 0x55000002u);
        EXPECT_EQ(r.words[1], uint32_t(sent.size() + 1));
        EXPECT_EQ(r.words[2], previous);
        EXPECT_EQ(r.words[3], 0u);
        previous = now;
        sent.push_back(round);
    }
    // Rounds 0, 10, 20, then the fast request at 30 sends at once, then 40, 50.
    EXPECT_EQ(sent, (std::vector<uint32_t>{0, 10, 20, 30, 40, 50}));
    EXPECT_EQ(u.c->fastSend.load(), 0);
}

// A made-up master: its clock runs at (1 + drift) of ours with an offset, and
// it answers each report after a forward delay; the reply comes back after a
// backward delay.
struct FakeMaster {
    double offset0;   // master - local at true time 0, microseconds
    double drift;     // master runs this much faster
    uint32_t local0;  // local clock at true time 0
    uint32_t lastSendToFollower = 0;

    uint32_t Local(double t) const { return uint32_t(uint64_t(std::fmod(double(local0) + t, 4294967296.0))); }
    double TrueOffset(double t) const { return offset0 + drift * t; }
    uint32_t Master(double t) const {
        double v = std::fmod(double(local0) + t + TrueOffset(t), 4294967296.0);
        if (v < 0) v += 4294967296.0;
        return uint32_t(uint64_t(v));
    }
};

struct SimRun {
    int replies = 0;
    int32_t finalError = 0;  // mapping - true master time at the end
    double finalRate = 0;
};

// Runs the follower's rounds (50 ms apart) in virtual time against the fake.
SimRun Simulate(Unit& u, FakeMaster& f, double seconds, uint32_t seed = 1) {
    int32_t state[UnitStateWords] = {};
    SimRun run;
    uint32_t rng = seed;
    auto jitter = [&rng](double span) {
        rng = rng * 1664525u + 1013904223u;
        return span * double(rng >> 8) / double(1u << 24);
    };
    for (double t = 0; t < seconds * 1e6; t += 50000) {
        ClockSyncScheduleReport(u.c.get(), &u.link, f.Local(t));
        const int own = u.c->ownIndex.load();
        if (!u.link.peers[own].scheduled) continue;
        uint8_t out[ClockSyncPacketBytes];
        ClockSyncBuildPacket(u.c.get(), &u.link, own, 0, state, f.Local(t), out);
        ClockSyncPacket report = Decode(out);
        double arrive = t + 300 + jitter(200);
        if (jitter(1) < 0.02) arrive += 15000;  // now and then a late packet
        double leave = arrive + 40;
        auto reply = Packet({0xAA000000u, report.words[1], report.words[2], f.Master(arrive), f.lastSendToFollower});
        f.lastSendToFollower = f.Master(leave);
        double back = leave + 250 + jitter(200);
        ClockSyncReceive(u.c.get(), &u.link, reply.data(), 76, 0x7F000002u, 2004, f.Local(back));
        ++run.replies;
    }
    double tEnd = seconds * 1e6;
    ClockMapping m = ClockSyncMappingRead(u.c.get());
    run.finalError = int32_t(ClockMappingApply(m, f.Local(tEnd)) - f.Master(tEnd));
    run.finalRate = m.rate;
    return run;
}

TEST(ClockSyncEstimatorTest, ConvergesToOffsetAndDriftAcrossBothWraps) {
    struct Case {
        double offset0;
        double drift;
        uint32_t local0;
        uint32_t options;
    } cases[] = {
        // The master's clock passes 2^31 ahead of ours while ours wraps.
        {2147483648.0 - 150000.0, 2e-4, 0xFFFFFFFFu - 600000000u, 0},
        {-2147483648.0 + 100000.0, -1.5e-4, 0x7FFF0000u, 0},
        {12345.0, 5e-5, 1000, 0},
        // The second asymmetry weighting, the squared ratio and the delay bias.
        {-7e8, 1e-4, 0x80000000u, ClockOptionAsymmetry2 | ClockOptionSquareRatio | ClockOptionDelayBias},
    };
    for (const Case& k : cases) {
        Unit u;
        uint32_t w[ClockSyncParamWords] = {};
        WorkingParams(w, k.options);
        ClockSyncSetParams(u.c.get(), w);
        ClockSyncSetMaster(u.c.get(), 0x7F000002u, 1);
        FakeMaster f{k.offset0, k.drift, k.local0};
        SimRun run = Simulate(u, f, 1500);
        EXPECT_GT(run.replies, 2500);
        // Path asymmetry is 10 µs on average, so half of that shows in the offset.
        EXPECT_LE(std::abs(run.finalError), 60) << k.offset0;
        EXPECT_NEAR(run.finalRate, k.drift, 2e-6) << k.offset0;
        EXPECT_NEAR(u.c->fitSlope.load(), k.drift, 2e-6) << k.offset0;
        EXPECT_EQ(u.c->locked.load(), 1) << k.offset0;
        // The round trip in the delay log is what the fake made it.
        float d = u.c->logs[3].load()[(u.c->logPosition.load() + ClockSyncLogLength - 1) % ClockSyncLogLength];
        EXPECT_GT(d, 500.0f);
        EXPECT_LT(d, 16000.0f);
    }
}

TEST(ClockSyncEstimatorTest, AllZeroParamsKeepTheIdentity) {
    Unit u;
    ClockSyncSetMaster(u.c.get(), 0x7F000002u, 1);
    FakeMaster f{5e6, 1e-4, 100};
    SimRun run = Simulate(u, f, 60);
    EXPECT_GT(run.replies, 100);
    ClockMapping m = ClockSyncMappingRead(u.c.get());
    EXPECT_EQ(m.offset, 0.0);
    EXPECT_EQ(m.rate, 0.0);
    EXPECT_EQ(u.c->locked.load(), 0);
}

// Parameters that divide by zero or are not numbers restart the estimator; the
// mapping stays finite, and once sound parameters come it converges.
TEST(ClockSyncEstimatorTest, NonFiniteNeverPublishedAndRecovers) {
    struct Case {
        const char* what;
        int word;
        uint32_t value;
    } cases[] = {
        {"NaN forgetting factor", 11, FloatBits(std::numeric_limits<float>::quiet_NaN())},
        {"NaN noise weight", 15, FloatBits(std::numeric_limits<float>::quiet_NaN())},
        {"infinite correction gain", 10, FloatBits(std::numeric_limits<float>::infinity())},
        {"zero delay decay", 8, FloatBits(0.0f)},
        {"negative maximum delay", 2, uint32_t(-5)},
    };
    for (const Case& k : cases) {
        Unit u;
        uint32_t w[ClockSyncParamWords] = {};
        WorkingParams(w);
        w[k.word] = k.value;
        w[1] = uint32_t(-100000);  // let every delay through the gate
        ClockSyncSetParams(u.c.get(), w);
        ClockSyncSetMaster(u.c.get(), 0x7F000002u, 1);
        FakeMaster f{5e6, 1e-4, 100};
        Simulate(u, f, 30);
        ClockMapping m = ClockSyncMappingRead(u.c.get());
        EXPECT_TRUE(std::isfinite(m.offset) && std::isfinite(m.rate)) << k.what;
        for (int i = 0; i < ClockSyncStatisticCount; ++i)
            EXPECT_FALSE(std::isnan(u.c->statistics[i].load()) && i != 3) << k.what << " statistic " << i;

        WorkingParams(w);
        ClockSyncSetParams(u.c.get(), w);
        SimRun run = Simulate(u, f, 400, 7);
        EXPECT_LE(std::abs(run.finalError), 60) << k.what;
    }
}

// A reply whose sequence is not the latest report's is kept in its slot but
// not fed to the estimator.
TEST(ClockSyncEstimatorTest, OutOfSequenceReplyIsStoredButNotUsed) {
    Unit u;
    uint32_t w[ClockSyncParamWords] = {};
    WorkingParams(w);
    ClockSyncSetParams(u.c.get(), w);
    ClockSyncSetMaster(u.c.get(), 0x7F000002u, 1);
    FakeMaster f{5e6, 0.0, 100};
    Simulate(u, f, 10);
    const int32_t position = u.c->logPosition.load();
    ASSERT_GT(position, 5);
    const uint32_t counter = u.link.reportCounter;
    auto stale = Packet({0xAA000000u, counter - 1, 111, 222, 333, 0xABCDu});
    ASSERT_TRUE(ClockSyncReceive(u.c.get(), &u.link, stale.data(), 76, 0x7F000002u, 2004, f.Local(11e6)));
    EXPECT_EQ(u.c->logPosition.load(), position);
    EXPECT_EQ(u.Slot(0), stale);
    // Nor is one that answers no report sent yet.
    auto ahead = Packet({0xAA000000u, counter, 111, 222, 333});
    ahead[4] = uint8_t(counter + 1);
    ASSERT_TRUE(ClockSyncReceive(u.c.get(), &u.link, ahead.data(), 76, 0x7F000002u, 2004, f.Local(11.1e6)));
    EXPECT_EQ(u.c->logPosition.load(), position);
}

TEST(ClockSyncStreamTest, SingleUnitKeepsTicksAndMultiUnitMapsThroughMicros) {
    Unit u;
    ClockSyncStream s;
    ClockSyncStreamStart(&s, u.c.get(), 5000);
    for (uint32_t t : {0u, 83333250u, 0xFFFFFFF0u, 5u}) EXPECT_EQ(ClockSyncStreamToMaster(&s, u.c.get(), t), t);

    ClockSyncSetMaster(u.c.get(), 0x7F000002u, 1);
    ClockSyncMappingWrite(u.c.get(), ClockMapping{0, 1000.0, 0.0});  // master is 1 ms ahead
    ClockSyncStreamStart(&s, u.c.get(), 2000000);
    // Tick 0 is local 2,000,000 µs, so master 2,001,000 µs.
    EXPECT_EQ(ClockSyncStreamToMaster(&s, u.c.get(), 0), uint32_t(uint64_t(2001000.0 * 83.33325 + 0.5)));
    // One second of ticks later.
    EXPECT_EQ(ClockSyncStreamToMaster(&s, u.c.get(), 83333250u),
              uint32_t(uint64_t(3001000.0 * 83.33325 + 0.5) & 0xFFFFFFFFu));
    // After the tick counter wrapped (51.5 s in), the time goes on.
    const uint32_t t = 0xFFFFFF00u;
    ClockSyncStreamToMaster(&s, u.c.get(), t);
    uint32_t after = ClockSyncStreamToMaster(&s, u.c.get(), 1000u);
    double micros = (4294967296.0 + 1000.0) / 83.33325;
    uint64_t expected = uint64_t(std::floor((2001000.0 + std::floor(micros) + (micros - std::floor(micros))) *
                                                83.33325 + 0.5));
    EXPECT_EQ(after, uint32_t(expected & 0xFFFFFFFFu));
}

}  // namespace

namespace {

// Readers on other threads never see fields of two different mappings.
TEST(ClockSyncMapping, ConcurrentReadersSeeWholeSnapshots) {
    auto c = std::make_unique<ClockSyncRecord>();
    ClockSyncRecordClear(c.get());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                ClockMapping m = ClockSyncMappingRead(c.get());
                if (m.offset != double(m.referenceTime) || m.rate != 2.0 * double(m.referenceTime)) torn.fetch_add(1);
            }
        });
    for (uint32_t k = 1; k <= 200000; ++k) ClockSyncMappingWrite(c.get(), ClockMapping{k, double(k), 2.0 * k});
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace

// The sine master with another unit: a fake unit on 127.0.0.2 reports sine
// unit states through the clock-sync service (its port moved by the test
// seam); with its channel weighted into the control level the own drive
// settles at (demand - its level) / |H(f)|, and once its reports are marked
// stopped, or stop coming, it no longer counts. The fake's channel moves with
// the master's shaker, as a second shaker on the same test would: a level it
// reported without any drive would read to the master as noise at the start.
// Its channel also meets the abort line of its global channel on the master.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/SineHost.h"
#include "tests/e2e/StopRampJudge.h"
#include "tests/host/FakeClockUnit.h"
#include "tests/host/PlayedDrive.h"

namespace {

using namespace sinehost;

uint32_t Bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

double FlatMagnitude(int channel, int frequency) {
    std::ifstream in(DataFolder() + "/sine_plant_40000.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        int c;
        double fr, magnitude, phase;
        if (line[0] != '#' && (f >> c >> fr >> magnitude >> phase) && c == channel && int(fr) == frequency)
            return magnitude;
    }
    return 0.0;
}

// A unit 1 whose channel 0 moves with the master's shaker: every 50 ms it
// reports a sine state with `ratio` times the level the master last
// published for its own channel 2 (read from the master's replies), flagged
// "reports stopped" while `flag`; nothing while `send` is clear.
struct RemoteUnit {
    host::FakeClockUnit fake;
    uint16_t port = 0;
    std::atomic<bool> send{true}, flag{false}, stop{false};
    float ratio = 0.0f;
    // Set: the unit reports this level instead, whatever the master plays.
    std::atomic<bool> fixed{false};
    std::atomic<float> fixedLevel{0.0f};
    std::thread thread;

    bool Start(uint16_t udpPort, float r) {
        port = udpPort;
        ratio = r;
        if (!fake.Open("127.0.0.2", udpPort)) return false;
        thread = std::thread([this] {
            uint32_t counter = 0;
            float masterLevel = 0.0f;
            while (!stop.load()) {
                if (send.load()) {
                    host::ClockPacket p;
                    p.w[0] = 0x55000000u | 0x200u | 1u | (flag.load() ? 0x800000u : 0u);
                    p.w[1] = ++counter;
                    p.w[5 + 2] = Bits(250.0f);                    // frequency
                    p.w[5 + 6] = Bits(fixed.load() ? fixedLevel.load() : ratio * masterLevel);  // its channel 0
                    for (int c = 1; c < 4; ++c) p.w[5 + 6 + c] = Bits(100.0f);  // unweighted
                    fake.Send(p, "127.0.0.1", port);
                }
                std::vector<uint8_t> bytes;
                uint32_t from = 0;
                uint16_t fromPort = 0;
                if (fake.Receive(&bytes, &from, &fromPort, 50) == 76) {
                    host::ClockPacket reply = host::DecodeClockPacket(bytes.data());
                    float level;
                    std::memcpy(&level, &reply.w[5 + 6 + 2], 4);
                    if ((reply.w[0] >> 24) == 0xAA && std::isfinite(level)) masterLevel = level;
                }
            }
        });
        return true;
    }
    ~RemoteUnit() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

TEST(SineMultiUnitE2E, MasterCountsAnotherUnitsChannelUntilItsReportsStop) {
    const int f = 250;
    const double H = FlatMagnitude(2, f);
    ASSERT_GT(H, 0.0);
    const uint16_t udpPort = host::FreeUdpPortOnBoth();
    RemoteUnit remote;
    ASSERT_TRUE(remote.Start(udpPort, 0.4f));

    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup({{"VEXUM_WAVE_SPEED", "8"},
                                                  {"VEXUM_CLOCKSYNC_BIND", "127.0.0.1:" + std::to_string(udpPort)}})));
    s.Send(RateAndLengths(40000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(Control(5.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sweep()).status, 1u);

    // Eight global channels: the own flat channel 2 and unit 1's channel 0
    // weighted, no channel enabled for the limit checks.
    host::Command set;
    set.code = Channels;
    const int32_t n = 8;
    set.Word(3, n).Word(4, 0).Word(5, 0);
    for (int i = 0; i < 4; ++i) set.Word(6 + i, 1).Word(10 + i, 0).Float(14 + i, 1.0f);
    set.payload.resize(size_t(12 * n));
    PutF32(set.payload.data() + 4 * (n + 2), 1.0f);
    PutF32(set.payload.data() + 4 * (n + 4), 1.0f);
    EXPECT_EQ(s.Send(set).status, 1u);

    const float demand = 0.5f;
    EXPECT_EQ(s.Send(Point(float(f), demand)).status, 1u);
    auto settlesAt = [&](double drive) {
        float previous = -1.0f;
        History h = WaitHistory(&s, [&](const History& h) {
            bool settled = h.frequency == float(f) && std::fabs(h.control - demand) < 0.005f * demand &&
                           std::fabs(h.drive - previous) < 1e-3f * h.drive && std::fabs(h.drive - drive) < 0.02 * drive;
            previous = h.drive;
            return settled;
        });
        EXPECT_NEAR(h.drive, drive, 0.01 * drive);
        EXPECT_NEAR(h.control, demand, 0.01 * demand);
    };
    // Counted: the control level is L2 + 0.4 L2 at the demand.
    const double shared = demand / 1.4 / H;
    SCOPED_TRACE("counted");
    settlesAt(shared);
    {
        SCOPED_TRACE("flagged stopped");
        remote.flag.store(true);
        settlesAt(demand / H);
    }
    {
        SCOPED_TRACE("reporting again");
        remote.flag.store(false);
        settlesAt(shared);
    }
    {
        SCOPED_TRACE("silent");
        remote.send.store(false);
        settlesAt(demand / H);
    }
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

// The master checks another unit's channel against the limit line of its
// global channel: unit 1's channel 0 (global 4) above an abort line aborts
// the test with 0x4 and FaultChannel 5, and the drive goes to 0.
TEST(SineMultiUnitE2E, AnotherUnitsChannelAboveItsAbortLineAbortsTheMaster) {
    const uint16_t udpPort = host::FreeUdpPortOnBoth();
    RemoteUnit remote;
    ASSERT_TRUE(remote.Start(udpPort, 0.4f));
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup({{"VEXUM_WAVE_SPEED", "8"},
                                                  {"VEXUM_CLOCKSYNC_BIND", "127.0.0.1:" + std::to_string(udpPort)}})));
    s.Send(RateAndLengths(40000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(Control(5.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sweep()).status, 1u);
    // Closed on the own channel 0 (the defaults); the drive at 100 Hz puts
    // about 0.2 on the own flat channel 2, so unit 1 reports about 0.08.
    EXPECT_EQ(s.Send(Point(100.0f, 0.5f)).status, 1u);
    WaitHistory(&s, [](const History& h) { return std::fabs(h.control - 0.5f) < 0.005f; });
    EXPECT_EQ(Status(&s).faultFlags, 0u);

    // A flat abort line at 0.05 on global channel 4, 10 Hz to 1 kHz.
    host::Command line;
    line.code = 0x55AA101A;
    line.Word(3, 4).Word(4, 2).Word(5, 2);
    line.payload.assign(24, 0);
    PutI32(line.payload.data(), 4);
    PutI32(line.payload.data() + 4, 4);
    PutF32(line.payload.data() + 8, 10.0f);
    PutF32(line.payload.data() + 12, 1000.0f);
    PutF32(line.payload.data() + 16, 0.05f);
    PutF32(line.payload.data() + 20, 0.05f);
    EXPECT_EQ(s.Send(line).status, 1u);
    SineStatus st;
    for (int i = 0; i < 200; ++i) {
        st = Status(&s);
        if (st.faultFlags != 0) break;
        usleep(50000);
    }
    EXPECT_EQ(st.faultFlags, 0x4u);
    EXPECT_EQ(st.faultChannel, 4 * 1 + 0 + 1);
    WaitHistory(&s, [](const History& h) { return h.drive == 0.0f; });
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

// A unit whose level turns into something that is not a number has not
// gone quiet: on a channel the master weighs into its control level (with or
// without the drive-limit check) the broken level counts as over the limit.
// The master trips (0x100, FaultChannel 5 for unit 1's channel 0) and its
// drive ramps down at fall rate B (20 dB/s, against rise A 10), instead of
// climbing to make up for the level that left: on vexum_sim judged on the
// played output, on vexum_dt on the drive level of the history records in
// stream time. The control level: the own flat channel 2 (half the drive)
// plus unit 1's channel 0, which moves with it until it breaks (on vexum_dt
// the loop is open, see below).
struct BrokenLevelRow {
    const char* name;
    bool sim;      // vexum_sim, else vexum_dt
    bool checked;  // unit 1's channel 0 also enabled for the drive-limit check
    float level;   // what unit 1 reports once it breaks
};

[[maybe_unused]] void PrintTo(const BrokenLevelRow& row, std::ostream* os) {
    *os << row.name;
}

class BrokenRemoteLevel : public testing::TestWithParam<BrokenLevelRow> {};

TEST_P(BrokenRemoteLevel, TripsAndRampsAtFallRateB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the ramps are judged in the optimised build";
#endif
    const BrokenLevelRow row = GetParam();
    const float rate = 40000.0f, fallB = 20.0f;
    const uint16_t udpPort = host::FreeUdpPortOnBoth();
    RemoteUnit remote;
    ASSERT_TRUE(remote.Start(udpPort, 1.0f));
    Session s;
    const std::string bind = "127.0.0.1:" + std::to_string(udpPort);
    host::SessionSetup setup = row.sim ? SineSetup({{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_CLOCKSYNC_BIND", bind}})
                                       : SineSetup({{"VEXUM_DAQ", "gain=0.5,0.25,0.5,0.5;speed=8"},
                                                    {"VEXUM_CLOCKSYNC_BIND", bind}});
    setup.capturePlayed = row.sim;
    ASSERT_TRUE(s.Open(row.sim ? VEXUM_SIM_PATH : VEXUM_DT_PATH, setup));
    s.Send(RateAndLengths(rate, 4096, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    host::Command control = Control(5.0f);
    control.Float(8, 10.0f).Float(10, fallB);  // rise A 10 dB/s; fall B the larger of the two
    EXPECT_EQ(s.Send(control).status, 1u);
    EXPECT_EQ(s.Send(Sweep(0, 3.0f)).status, 1u);

    host::Command set;
    set.code = Channels;
    const int32_t n = 8;
    // On the board build the software board's buffers answer the drive too
    // late for a closed loop at this speed: the loop runs open there (the
    // drive is the demand), and the other unit's channel is still weighed
    // and checked.
    set.Word(3, n).Word(4, 0).Word(5, row.sim ? 0 : 4);
    for (int i = 0; i < 4; ++i) set.Word(6 + i, 1).Word(10 + i, 0).Float(14 + i, 1.0f);
    set.payload.resize(size_t(12 * n));
    if (row.checked) PutI32(set.payload.data() + 4 * 4, 1);
    PutF32(set.payload.data() + 4 * (n + 2), 1.0f);
    PutF32(set.payload.data() + 4 * (n + 4), 1.0f);
    EXPECT_EQ(s.Send(set).status, 1u);
    EXPECT_EQ(s.Send(Point(100.0f, 1.0f)).status, 1u);

    // Settled: each of the two channels carries half, about 1 V of drive.
    StreamClock clock;
    int steady = 0;  // records in a row at the level (the board build's loop answers late)
    History settled = WaitHistoryInStreamTime(&s, &clock, [&](const History& h, double) {
        const bool there = std::fabs(h.control - 1.0f) < 0.005f && std::fabs(h.drive - 1.0f) < 0.05f;
        steady = there ? steady + 1 : 0;
        return steady >= 10;
    });
    EXPECT_NEAR(settled.drive, 1.0f, 0.05f);
    if (HasFailure()) return;
    const size_t window = size_t(rate * 0.01f);
    if (row.sim) {
        // The played output trails the status by the sound device's queue.
        const double playing = 0.9 * settled.drive * 3276.8;
        EXPECT_TRUE(host::WaitFor([&] {
            Status(&s);
            const std::vector<double> peaks = host::WindowPeaks(host::PlayedDrive(s.PlayedPath()), window);
            return peaks.size() > 30 &&
                   std::all_of(peaks.end() - 30, peaks.end(), [&](double p) { return p > playing; });
        }, 1200));
    }

    const size_t trigger = row.sim ? host::PlayedDrive(s.PlayedPath()).size() : 0;
    const double broke = clock.seconds;
    remote.fixedLevel.store(row.level);
    remote.fixed.store(true);
    // The history from here on, in stream time, until the drive is off
    // (about 20 s of stream at most); the first fault seen on the way.
    SineStatus faulted{};
    std::vector<std::pair<double, float>> drive;
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(3)) {
        SineStatus st = Status(&s);
        if (faulted.faultFlags == 0) faulted = st;
        for (const History& h : st.history) {
            clock.Take(h.stamp);
            drive.emplace_back(clock.seconds, h.drive);
        }
        if (!drive.empty() && drive.back().second == 0.0f) break;
        usleep(50000);
    }
    EXPECT_EQ(faulted.faultFlags, 0x100u);
    EXPECT_EQ(faulted.faultChannel, 4 * 1 + 0 + 1);
    if (!row.sim) {
        // The drive never climbs, and falls from 1 dB to 40 dB under its
        // level in about 39 dB / B: no cut, no slower fade.
        double minus1 = -1.0, minus40 = -1.0;
        for (auto [t, d] : drive) {
            EXPECT_LE(d, 1.02f * settled.drive) << "the drive climbs " << t - broke << " s after the unit broke";
            if (minus1 < 0 && d < 0.891f * settled.drive) minus1 = t;
            if (minus40 < 0 && d < 0.01f * settled.drive) minus40 = t;
        }
        ASSERT_GE(minus1, 0.0) << "the drive never fell";
        ASSERT_GE(minus40, 0.0) << "the drive never fell 40 dB";
        const double expected = 39.0 / fallB;
        EXPECT_GE(minus40 - minus1, 0.8 * expected) << "the drive falls faster than B";
        EXPECT_LE(minus40 - minus1, 1.3 * expected + 0.3) << "the drive falls slower than B";
    }
    if (row.sim) {
        // Silent for a while on the played output, then the host stops.
        host::WaitFor([&] {
            Status(&s);
            const std::vector<double> x = host::PlayedDrive(s.PlayedPath());
            const size_t quiet = size_t(0.5 * rate);
            return x.size() > trigger + size_t(20.0 * rate) ||
                   (x.size() > trigger + quiet &&
                    std::all_of(x.end() - long(quiet), x.end(), [](double v) { return std::fabs(v) <= 4.0; }));
        }, 1200);
    }
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);

    if (row.sim) {
        e2e::StopRamp judge;
        judge.rate = rate;
        judge.fallDbPerS = fallB;
        // The sound device's queue, the fake unit's next report and the host's polling.
        judge.latencyS = 64.0 * 256.0 / double(rate) + 0.2 + 8 * 0.1;
        judge.maxSeconds = judge.latencyS + 1.0 + 72.0 / fallB;
        e2e::ExpectStopRamp(host::PlayedDrive(s.PlayedPath()), trigger, judge, row.name);
    }
}

INSTANTIATE_TEST_SUITE_P(SineMultiUnitE2E, BrokenRemoteLevel,
                         testing::Values(BrokenLevelRow{"SimWeightedAndCheckedNaN", true, true, std::nanf("")},
                                         BrokenLevelRow{"SimWeightedNaN", true, false, std::nanf("")},
                                         BrokenLevelRow{"SimWeightedInfinity", true, false, INFINITY},
                                         BrokenLevelRow{"BoardWeightedAndCheckedNaN", false, true, std::nanf("")},
                                         BrokenLevelRow{"BoardWeightedNaN", false, false, std::nanf("")}),
                         [](const testing::TestParamInfo<BrokenLevelRow>& info) {
                             return std::string(info.param.name);
                         });

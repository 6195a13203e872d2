// The drive monitor on its own: configuration against independent references,
// the level schedule, the input limits, the requests and the host commands.
#include "dsp/DriveMonitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandWire.h"
#include "core/GeneralHandleCommand.h"
#include "core/ThreadControl.h"
#include "core/Wire.h"
#include "tests/handlers/OutputHolder.h"

namespace {

constexpr double K = 1.12201845430196;

std::map<std::string, std::vector<double>> LoadFixture() {
    std::map<std::string, std::vector<double>> m;
    std::ifstream f(std::string(VEXUM_TEST_DATA) + "/drive_monitor_fixture.txt");
    std::string name;
    while (f >> name) {
        if (name[0] == '#') {
            std::getline(f, name);
            continue;
        }
        size_t n = 0;
        f >> n;
        std::vector<double> v(n);
        for (double& x : v) f >> x;
        m[name] = v;
    }
    return m;
}

DriveMonitorSchedule Schedule(float up, float hold, float down, float upRate, float level, float downRate,
                              float shutRate, float f1 = 20, float f2 = 200, float f3 = 1000,
                              float f4 = 2000, int32_t m = 2, int32_t k = 4) {
    return DriveMonitorSchedule{up, hold, down, upRate, level, downRate, shutRate, f1, f2, f3, f4, m, k};
}

class Monitor : public ::testing::Test {
protected:
    std::atomic<uint32_t>& faults = FaultFlags;
    std::atomic<int32_t>& faultChannel = FaultChannel;
    DriveMonitorRecord* m = &DriveMonitor;

    void SetUp() override {
        faults = 0;
        faultChannel = 0;
        DriveMonitorCreate(m);
        DriveMonitorSeed(m, 12345);
    }
    void TearDown() override { DriveMonitorDestroy(m); }

    // What the arming command leaves for a worker: the schedule, state 2.
    void Arm(const DriveMonitorSchedule& s) {
        m->schedule = s;
        m->state.store(MonitorArmed);
    }
    void ArmAndConfigure(const DriveMonitorSchedule& s, double fs) {
        Arm(s);
        DriveMonitorConfigure(m, 0.4 * fs, fs);
        ASSERT_EQ(m->active.load(), 1);
    }
    // One block of the I/O thread: the drive, then the inputs.
    std::vector<float> Block(int32_t n, int32_t driveOn = 1, float input = 0.0f) {
        std::vector<float> out(n);
        DriveMonitorApply(m, out.data(), 1, n);
        std::vector<float> in(n, input);
        const float* ch[4] = {in.data(), in.data(), in.data(), in.data()};
        DriveMonitorCheckInputs(m, driveOn, ch, 0, n);
        return out;
    }
    int32_t Status() const { return m->status.load(); }
};

TEST_F(Monitor, ConfigurationFactorsPhasesAndClamps) {
    const double fs = 1000.0;
    struct Case {
        float upRate, downRate, shutRate;
        double up, down, shut;
    } cases[] = {
        {10, -20, -40, std::pow(K, 10 / fs), std::pow(K, -20 / fs), std::pow(K, -40 / fs)},
        // A shut-down rate that does not fall (the fall under a fault or a
        // stop) falls at the stop's 40 dB/s; a falling one that is too slow
        // is held to the clamp, and so are the other rates.
        {0, 0, 0, 1.0000001, 0.9999999, std::pow(K, -40 / fs)},
        {-5, 5, 5, 1.0000001, 0.9999999, std::pow(K, -40 / fs)},
        {NAN, NAN, NAN, 1.0000001, 0.9999999, std::pow(K, -40 / fs)},
        {10, -20, -0.001f, std::pow(K, 10 / fs), std::pow(K, -20 / fs), 0.999999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.upRate);
        ArmAndConfigure(Schedule(2, 1, 0.5, c.upRate, 0.5f, c.downRate, c.shutRate), fs);
        EXPECT_DOUBLE_EQ(m->upFactor, c.up);
        EXPECT_DOUBLE_EQ(m->currentUpFactor.load(), c.up);
        EXPECT_DOUBLE_EQ(m->rampDownFactor, c.down);
        EXPECT_DOUBLE_EQ(m->shutDownFactor, c.shut);
        EXPECT_EQ(m->rampUpSamples, 2000);
        EXPECT_EQ(m->holdSamples, 1000);
        EXPECT_EQ(m->rampDownSamples, 500);
        EXPECT_EQ(Status(), MonitorActive | MonitorScheduleRunning);
        EXPECT_EQ(m->state.load(), MonitorRunning);
        DriveMonitorReset(m);
    }
    // A ramp-up of 2 s at 10 dB/s starts 20 dB below the target.
    ArmAndConfigure(Schedule(2, 1, 0.5, 10, 0.5f, -20, -40), fs);
    EXPECT_NEAR(20 * std::log10(m->targetLevel / m->startLevel), 20.0, 1e-9);
    DriveMonitorReset(m);

    // Phase lengths that do not fit 32 bits, and times that are no length.
    ArmAndConfigure(Schedule(NAN, 1e9f, -3, 10, 0.5f, -20, -40), 108000.0);
    EXPECT_EQ(m->rampUpSamples, 0);
    EXPECT_EQ(m->holdSamples, int64_t(1e9) * 108000);
    EXPECT_EQ(m->rampDownSamples, 0);
    DriveMonitorReset(m);

    // Frequencies: raised to 0.1 Hz and to their predecessor, limited to the
    // maximum, stored back.
    struct Band {
        float f1, f2, f3, f4;
        float w1, w2, w3, w4;
    } bands[] = {
        {0.01f, 50, 100, 300, 0.1f, 50, 100, 300},
        {100, 50, 20, 300, 100, 100, 100, 300},
        {20, 200, 1000, 5000, 20, 200, 400, 400},
        {500, 600, 700, 800, 400, 400, 400, 400},
        {NAN, NAN, NAN, NAN, 0.1f, 0.1f, 0.1f, 0.1f},
    };
    for (const Band& b : bands) {
        SCOPED_TRACE(b.f1);
        ArmAndConfigure(Schedule(1, 1, 1, 10, 0.5f, -20, -40, b.f1, b.f2, b.f3, b.f4), fs);
        EXPECT_FLOAT_EQ(m->schedule.f1, b.w1);
        EXPECT_FLOAT_EQ(m->schedule.f2, b.w2);
        EXPECT_FLOAT_EQ(m->schedule.f3, b.w3);
        EXPECT_FLOAT_EQ(m->schedule.f4, b.w4);
        DriveMonitorReset(m);
    }
}

TEST_F(Monitor, ConfigurationDoesNothingWhileActiveOrLocked) {
    ArmAndConfigure(Schedule(1, 1, 1, 10, 0.5f, -20, -40), 1000.0);
    m->schedule.level = 0.9f;
    m->state.store(MonitorArmed);
    DriveMonitorConfigure(m, 400, 1000);
    EXPECT_DOUBLE_EQ(m->targetLevel, 0.5);
    DriveMonitorReset(m);
    // The host holds the lock: the worker tries again at its next frame.
    Arm(Schedule(1, 1, 1, 10, 0.5f, -20, -40));
    std::atomic<int> result{-1};
    ASSERT_EQ(MutexLock(&m->mutex), 0);
    std::thread worker([&] {
        DriveMonitorConfigure(m, 400, 1000);
        result = m->active.load();
    });
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(m->state.load(), MonitorArmed);
    MutexUnlock(&m->mutex);
    DriveMonitorConfigure(m, 400, 1000);
    EXPECT_EQ(m->active.load(), 1);
}

TEST_F(Monitor, SectionsMatchTheReferenceDesigns) {
    auto ref = LoadFixture();
    ASSERT_FALSE(ref.empty());
    struct Case {
        const char* name;
        DriveMonitorSchedule s;
        int32_t orders[4];
    } cases[] = {
        {"band", Schedule(1, 1, 1, 10, 1, -20, -40, 20, 200, 1000, 2000, 2, 4), {2, 2, 4, 6}},
        // High-pass 2 of order 1; low-pass 1 order 7 and f3 = f4: 6th order at 1.2 f4.
        {"fallback", Schedule(1, 1, 1, 10, 1, -20, -40, 5, 50, 3000, 3000, 1, 7), {2, 1, 6, 6}},
    };
    // Product of the stages' numerators: the filter's whole numerator.
    auto product = [](std::vector<std::vector<double>> stages) {
        std::vector<double> p{1.0};
        for (const auto& b : stages) {
            std::vector<double> q(p.size() + 2, 0.0);
            for (size_t i = 0; i < p.size(); ++i)
                for (size_t j = 0; j < 3; ++j) q[i + j] += p[i] * b[j];
            p = q;
        }
        return p;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArmAndConfigure(c.s, 10000.0);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const DriveMonitorSection& s = m->section[i];
            ASSERT_EQ(s.order, c.orders[i]);
            // scipy's stages: b0 b1 b2 a0 a1 a2 each, poles in the same order
            // (a real pole first, then rising quality factor).
            const auto& sos = ref[std::string(c.name) + "_sos" + std::to_string(i)];
            ASSERT_EQ(sos.size(), size_t(6 * s.stages));
            std::vector<std::vector<double>> ours, theirs;
            for (int t = 0; t < s.stages; ++t) {
                const DriveMonitorStage& g = s.stage[t];
                EXPECT_EQ(g.feedback[0], 1.0);
                EXPECT_NEAR(g.feedback[1], -sos[6 * t + 4], 1e-12) << t;
                EXPECT_NEAR(g.feedback[2], -sos[6 * t + 5], 1e-12) << t;
                ours.push_back({g.numerator[0], g.numerator[1], g.numerator[2]});
                theirs.push_back({sos[6 * t], sos[6 * t + 1], sos[6 * t + 2]});
            }
            std::vector<double> a = product(ours), b = product(theirs);
            double scale = 0;
            for (double v : b) scale = std::max(scale, std::fabs(v));
            for (size_t k = 0; k < b.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-9 * scale) << k;
        }
        DriveMonitorReset(m);
    }
    // Low-pass 1 order 0, f4 at the maximum: 1.2 f4 is beyond 0.45 of the
    // rate, so the section passes everything.
    ArmAndConfigure(Schedule(1, 1, 1, 10, 1, -20, -40, 20, 200, 1000, 4000, 0, 0), 10000.0);
    EXPECT_EQ(m->section[MonitorHighPass2].order, 0);
    EXPECT_EQ(m->section[MonitorLowPass1].order, 0);
    EXPECT_EQ(m->section[MonitorLowPass2].order, 6);
}

// Corners far below the rate, where one sixth-order recursion grows without
// bound: the held noise equals scipy's sosfilt of the same signs sample for
// sample, and its RMS stays within 0.5 dB of the level.
TEST_F(Monitor, LowCornersStayAtTheLevel) {
    auto ref = LoadFixture();
    struct Case {
        const char* name;
        double fs;
        float f1, f2, f3, f4;
        int32_t m, k;
        uint32_t seed;
        int32_t block;
        int32_t total;
    } cases[] = {
        {"low108", 108000.0, 1, 1, 5, 5, 0, 0, 12345, 1080, 1 << 22},
        {"low10k", 10000.0, 1, 1, 5, 5, 0, 0, 777, 250, 1 << 20},
        {"low40k", 40000.0, 2, 2, 20, 20, 0, 0, 99, 400, 1 << 21},
        {"band108", 108000.0, 1, 2, 50, 100, 2, 4, 4242, 1080, 1 << 21},
    };
    const float level = 0.5f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArmAndConfigure(Schedule(0, 1000, 0, 10, level, -20, -40, c.f1, c.f2, c.f3, c.f4, c.m, c.k), c.fs);
        DriveMonitorSeed(m, c.seed);
        std::vector<float> out(size_t(c.total));
        for (int32_t i = 0; i < c.total; i += c.block)
            DriveMonitorApply(m, out.data() + i, 1, std::min(c.block, c.total - i));
        const auto& index = ref[std::string(c.name) + "_index"];
        const auto& want = ref[std::string(c.name) + "_out"];
        const double rmsWant = ref[std::string(c.name) + "_rms"].at(0);
        ASSERT_EQ(index.size(), want.size());
        ASSERT_FALSE(index.empty());
        for (size_t j = 0; j < index.size(); ++j)
            ASSERT_NEAR(out[size_t(index[j])], want[j], 1e-5 * rmsWant) << "sample " << index[j];
        double sum = 0;
        for (size_t i = out.size() / 2; i < out.size(); ++i) sum += double(out[i]) * out[i];
        const double rms = std::sqrt(sum / double(out.size() - out.size() / 2));
        EXPECT_NEAR(rms, rmsWant, 1e-5 * rmsWant);
        EXPECT_LT(std::fabs(20 * std::log10(rms / level)), 0.5) << rms;
        DriveMonitorReset(m);
    }
}

// Runs blocks of n until the monitor is idle (or maxBlocks), recording the
// level after each block and the status bits seen.
struct Trace {
    std::vector<double> level;
    std::vector<int32_t> status;
};

TEST_F(Monitor, LevelFollowsTheScheduleAndEndsAtZero) {
    const double fs = 1000.0;
    const int32_t n = 100;
    ArmAndConfigure(Schedule(2, 1, 1, 10, 0.5f, -20, -100), fs);
    const double start = m->startLevel;
    Trace r;
    for (int b = 0; b < 200 && m->active.load(); ++b) {
        Block(n);
        r.level.push_back(m->level.load());
        r.status.push_back(Status());
    }
    // Block 0 rises linearly to the start level; 20 blocks of ramp-up at
    // 1 dB per 100 samples; 10 blocks of hold; 10 of ramp-down at -2 dB each;
    // then the shut-down ramp at -10 dB per block down to the fade.
    EXPECT_NEAR(r.level[0], start, 1e-12);
    for (int b = 1; b <= 20; ++b) EXPECT_NEAR(20 * std::log10(r.level[b] / r.level[b - 1]), 1.0, 1e-6) << b;
    EXPECT_NEAR(r.level[20], 0.5, 1e-9);
    EXPECT_EQ(r.status[20] & (MonitorRampedUp | MonitorAtLevel), MonitorRampedUp);
    for (int b = 21; b <= 30; ++b) EXPECT_DOUBLE_EQ(r.level[b], 0.5) << b;
    EXPECT_TRUE(r.status[30] & MonitorAtLevel);
    for (int b = 31; b <= 40; ++b) EXPECT_NEAR(20 * std::log10(r.level[b] / r.level[b - 1]), -2.0, 1e-6);
    EXPECT_TRUE(r.status[40] & MonitorRampDown);
    EXPECT_FALSE(r.status[40] & MonitorShutDown);
    EXPECT_TRUE(r.status[39] & MonitorScheduleRunning);
    EXPECT_FALSE(r.status[40] & MonitorScheduleRunning);  // all three phases ran out
    // 0.05 (-20 dB) to 1e-5 takes 74 dB: 8 blocks at -10 dB, the 8th fades.
    ASSERT_EQ(r.level.size(), 49u);
    for (int b = 41; b <= 47; ++b) EXPECT_NEAR(20 * std::log10(r.level[b] / r.level[b - 1]), -10.0, 1e-6);
    EXPECT_EQ(r.level[48], 0.0);
    EXPECT_EQ(m->active.load(), 0);
    EXPECT_EQ(m->state.load(), MonitorOff);
    EXPECT_EQ(Status(), MonitorRampedUp | MonitorAtLevel | MonitorRampDown | MonitorShutDown);
    // Idle: silence.
    std::vector<float> out = Block(n, 0);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    // The elapsed time stops at the shut-down ramp: 1 + 20 + 10 + 10 blocks.
    EXPECT_FLOAT_EQ(m->snapshot.elapsed, 4.1f);
}

TEST_F(Monitor, MendedScheduleFaults) {
    const double fs = 1000.0;
    const int32_t n = 100;
    // A negative target plays nothing and ends with its schedule.
    ArmAndConfigure(Schedule(0.5, 0.5, 0, 10, -0.5f, -20, -40), fs);
    int blocks = 0;
    while (m->active.load() && blocks < 1000) {
        std::vector<float> out = Block(n);
        for (float v : out) ASSERT_EQ(v, 0.0f);
        ++blocks;
    }
    EXPECT_EQ(blocks, 10);
    DriveMonitorReset(m);

    // No ramp-down and a start level below the fade level: the ramp-up and
    // the hold still play, and the output ends right after them.
    ArmAndConfigure(Schedule(1, 0.5, 0, 40, 1e-4f, -20, -400), fs);
    EXPECT_LT(m->startLevel, 1e-5);
    std::vector<double> level;
    while (m->active.load() && level.size() < 1000) {
        Block(n);
        level.push_back(m->level.load());
    }
    ASSERT_GE(level.size(), 16u);
    EXPECT_DOUBLE_EQ(level[10], double(1e-4f));
    EXPECT_DOUBLE_EQ(level[15], double(1e-4f));
    EXPECT_EQ(level.size(), 17u);  // one block at -40 dB to below 1e-5, faded
    DriveMonitorReset(m);

    // A new schedule armed while the last one still fades is taken up once
    // the output is off.
    ArmAndConfigure(Schedule(0.5, 10, 0, 10, 0.5f, -20, -20), fs);
    for (int b = 0; b < 10; ++b) Block(n);
    m->stopRequest.store(1);
    Block(n);
    EXPECT_EQ(m->state.load(), MonitorOff);
    m->schedule.level = 0.25f;
    m->state.store(MonitorArmed);  // what 0x55AAF03C leaves when its wait for idle ran out
    DriveMonitorConfigure(m, 400, fs);
    EXPECT_DOUBLE_EQ(m->targetLevel, 0.5);  // still fading: not configured
    while (m->active.load() && blocks < 10000) {
        Block(n);
        ++blocks;
    }
    EXPECT_EQ(m->active.load(), 0);
    EXPECT_EQ(m->state.load(), MonitorArmed);
    DriveMonitorConfigure(m, 400, fs);
    EXPECT_EQ(m->active.load(), 1);
    EXPECT_DOUBLE_EQ(m->targetLevel, 0.25);
    EXPECT_EQ(m->stopRequest.load(), 0);
    DriveMonitorReset(m);

    // An elapsed count beyond 32 bits.
    ArmAndConfigure(Schedule(1, 1, 1, 10, 0.5f, -20, -40), fs);
    m->elapsedSamples.store(int64_t(3) << 31);
    Block(n);
    EXPECT_FLOAT_EQ(m->snapshot.elapsed, float(((int64_t(3) << 31) + n) / fs));
}

TEST_F(Monitor, InputLimits) {
    const double fs = 1000.0;
    const int32_t n = 100;
    struct Case {
        int32_t flags;
        float input;
        int32_t preChannel;  // FaultChannel before
        int32_t status, channelBits;
        uint32_t faults;
        int32_t faultChannel;
        float abortLevel = 2.0f;
    } cases[] = {
        {3, 1.0f, 0, MonitorInputAlarm | MonitorAtLevel, 0x400, 0, 0},
        {1, 1.0f, 0, 0, 0, 0, 0},  // the alarm check needs bit value 2
        {3, 0.5f, 0, 0, 0, 0, 0},  // strictly above the alarm level
        {3, 3.0f, 0, MonitorInputAbort, 0x4000, FaultMonitorAbort, 3},
        {1, 3.0f, 7, MonitorInputAbort, 0x4000, FaultMonitorAbort, 7},
        {1, 2.0f, 0, 0, 0, 0, 0},  // strictly above the abort level
        {1, NAN, 0, MonitorInputAbort, 0x4000, FaultMonitorAbort, 3},
        // An infinite reading is over even an infinite limit.
        {1, INFINITY, 0, MonitorInputAbort, 0x4000, FaultMonitorAbort, 3, INFINITY},
        {1, 3.0f, 0, 0, 0, 0, 0, INFINITY},
        {0, 3.0f, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flags << " " << c.input);
        faults = 0;
        faultChannel = c.preChannel;
        ArmAndConfigure(Schedule(1, 1, 1, 10, 0.5f, -20, -40), fs);
        m->channelFlags[2] = c.flags;
        m->alarmLevel[2] = 0.5f;
        m->abortLevel[2] = c.abortLevel;
        std::vector<float> quiet(n, 0.0f), loud(n, c.input);
        const float* ch[4] = {quiet.data(), quiet.data(), loud.data(), quiet.data()};
        DriveMonitorCheckInputs(m, 1, ch, 0, n);
        EXPECT_EQ(Status() & ~(MonitorActive | MonitorScheduleRunning), c.status);
        EXPECT_EQ(m->channelBits.load(), c.channelBits);
        EXPECT_EQ(faults.load(), c.faults);
        EXPECT_EQ(faultChannel.load(), c.faultChannel);
        if (c.status & MonitorInputAlarm) {
            EXPECT_EQ(m->currentUpFactor.load(), 1.0);
        }
        if (std::isfinite(c.input)) {
            EXPECT_FLOAT_EQ(m->snapshot.rms[2], std::fabs(c.input));
        }
        DriveMonitorReset(m);
    }
}

// Channel faults are numbered across units: 4 x unit + channel + 1, the rule
// of every mode's channel faults (unit 0 gives the local channel + 1).
TEST_F(Monitor, InputAbortReportsTheGlobalChannel) {
    const double fs = 1000.0;
    const int32_t n = 100;
    for (auto [unit, expected] : {std::pair{0, 3}, std::pair{3, 15}, std::pair{7, 31}}) {
        SCOPED_TRACE(unit);
        faults = 0;
        faultChannel = 0;
        ArmAndConfigure(Schedule(1, 1, 1, 10, 0.5f, -20, -40), fs);
        m->unit = unit;
        m->channelFlags[2] = 1;
        m->abortLevel[2] = 2.0f;
        std::vector<float> quiet(n, 0.0f), loud(n, 3.0f);
        const float* ch[4] = {quiet.data(), quiet.data(), loud.data(), quiet.data()};
        DriveMonitorCheckInputs(m, 1, ch, 0, n);
        EXPECT_EQ(faults.load(), FaultMonitorAbort);
        EXPECT_EQ(faultChannel.load(), expected);
        m->unit = 0;
        DriveMonitorReset(m);
    }
}

TEST_F(Monitor, ShutDownRulesAndHold) {
    const double fs = 1000.0;
    const int32_t n = 100;
    // An input abort, a host abort, a stop, a mode abort, and a fault raised
    // by something else: each falls at the shut-down rate; only the last
    // is marked 0x1000.
    enum Cause { InputAbort, HostAbort, Stop, ModeAbort, OtherFault };
    for (Cause cause : {InputAbort, HostAbort, Stop, ModeAbort, OtherFault}) {
        SCOPED_TRACE(cause);
        faults = 0;
        ArmAndConfigure(Schedule(0.5, 10, 5, 10, 0.5f, -20, -30), fs);
        for (int b = 0; b < 8; ++b) Block(n);
        switch (cause) {
            case InputAbort:
                m->channelFlags[0] = 1;
                m->abortLevel[0] = 0.1f;
                Block(n, 1, 0.2f);
                break;
            case HostAbort: m->abortRequest = 1; break;
            case Stop: m->stopRequest = 1; break;
            case ModeAbort: m->status.fetch_or(MonitorModeAbort); break;
            case OtherFault: faults = 0x2000; break;
        }
        double before = m->level.load();
        Block(n);
        EXPECT_NEAR(m->level.load(), before * std::pow(m->shutDownFactor, n), 1e-12);
        EXPECT_EQ(m->state.load(), MonitorOff);
        EXPECT_EQ(m->rampDownSamples, 0);
        EXPECT_TRUE(Status() & MonitorShutDown);
        EXPECT_EQ(bool(Status() & MonitorFaultShutDown), cause == OtherFault);
        DriveMonitorReset(m);
    }

    // Hold freezes the rise, resume continues it; 0x55AAF03F ends the
    // ramp-up and hold at once.
    faults = 0;
    ArmAndConfigure(Schedule(2, 1, 1, 10, 0.5f, -20, -30), fs);
    Block(n);
    Block(n);
    m->holdRequest = 1;
    double held = m->level.load();
    Block(n);
    Block(n);
    EXPECT_DOUBLE_EQ(m->level.load(), held);
    EXPECT_TRUE(Status() & MonitorAtLevel);
    m->resumeRequest = 1;
    Block(n);
    EXPECT_NEAR(20 * std::log10(m->level.load() / held), 1.0, 1e-6);
    EXPECT_FALSE(Status() & MonitorAtLevel);
    m->status.fetch_or(MonitorModeAlarm);  // a mode's alarm holds as well
    held = m->level.load();
    Block(n);
    EXPECT_DOUBLE_EQ(m->level.load(), held);
    m->state = MonitorOff;  // 0x55AAF03F
    Block(n);
    EXPECT_NEAR(20 * std::log10(m->level.load() / held), -2.0, 1e-6);  // ramp-down, -20 dB/s
    EXPECT_FALSE(Status() & MonitorScheduleRunning);
}

TEST_F(Monitor, ClearAndAbortAcknowledgementWaitForTheOutputToStop) {
    const double fs = 1000.0;
    const int32_t n = 100;
    ArmAndConfigure(Schedule(0.5, 10, 0, 10, 0.5f, -20, -200), fs);
    m->channelFlags[1] = 3;
    m->alarmLevel[1] = 0.1f;
    m->abortLevel[1] = 10.0f;
    Block(n, 1, 0.2f);  // an alarm
    m->clearRequest = 1;
    m->abortRequest = 1;
    Block(n);
    int32_t playing = Status();
    EXPECT_TRUE(playing & MonitorInputAlarm);
    while (m->active.load()) Block(n);
    Block(n, 1);  // still fed by the mode: nothing taken
    EXPECT_EQ(m->clearRequest.load(), 1);
    EXPECT_TRUE(Status() & MonitorInputAlarm);
    // The mode stopped feeding: the abort is acknowledged, then the clear empties the status.
    m->clearRequest = 0;
    Block(n, 0);
    EXPECT_EQ(Status() & 0xFFF, (playing | MonitorShutDown | MonitorAbortAcknowledged) & ~0xF01 & 0xFFF);
    EXPECT_EQ(m->abortRequest.load(), 0);
    m->clearRequest = 1;
    m->faultCode = 9;
    Block(n, 0);
    EXPECT_EQ(Status(), 0);
    EXPECT_EQ(m->channelBits.load(), 0);
    EXPECT_EQ(m->faultCode.load(), 0);
    EXPECT_EQ(m->snapshot.status, 0);
}

TEST_F(Monitor, OtherUnitsReports) {
    struct Case {
        int32_t unit;
        uint32_t flags;
        uint32_t faultsBefore;
        int32_t status, code;
        uint32_t faultsAfter;
    } cases[] = {
        {1, 0x100, 0, MonitorModeAlarm, 5, 0},
        {2, 0x600, 0, MonitorModeAlarm, 10, 0},
        {3, 0x800, 0, MonitorModeAlarm, 16, 0},
        {1, 0x2000, 0, MonitorModeAbort, 6, FaultMonitorLimit},
        {7, 0x8000, 0x4, MonitorModeAbort, 32, 0x4},
        {4, 0x4100, 0, MonitorModeAlarm | MonitorModeAbort, 19, FaultMonitorLimit},
        {5, 0x2000F, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.unit << " " << std::hex << c.flags);
        DriveMonitorReset(m);
        faults = c.faultsBefore;
        DriveMonitorUnitReport(m, c.unit, c.flags);
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(m->faultCode.load(), c.code);
        EXPECT_EQ(faults.load(), c.faultsAfter);
    }
}

// The host commands through the general handler, replies read off a socket pair.
class HostCommands : public Monitor {
protected:
    int fds[2] = {-1, -1};
    std::vector<char> buffer = std::vector<char>(ReplyHeaderBytes + 4096);

    void SetUp() override {
        Monitor::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
        Monitor::TearDown();
    }
    struct Answer {
        uint32_t code, status;
        std::vector<uint8_t> payload;
    };
    Answer Send(uint32_t code, const std::vector<uint32_t>& words = {}) {
        CommandHeader h{};
        h.code = code;
        h.requestId = 77;
        for (size_t i = 0; i < words.size(); ++i) h.words[i] = words[i];
        GeneralHandleCommand(fds[0], &h, buffer.data(), 4096);
        uint8_t head[16];
        Answer a{};
        if (read(fds[1], head, 16) != 16) return a;
        a.code = GetU32(head);
        EXPECT_EQ(GetU32(head + 4), 77u);
        a.status = GetU32(head + 12);
        a.payload.resize(GetU32(head + 8));
        if (!a.payload.empty()) {
            EXPECT_EQ(read(fds[1], a.payload.data(), a.payload.size()), ssize_t(a.payload.size()));
        }
        return a;
    }
    static uint32_t F(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    }
    std::vector<uint32_t> ScheduleWords(float up, float hold, float down) {
        return {F(up), F(hold), F(down), F(10), F(0.5f), F(-20), F(-100),
                F(20), F(200),  F(1000), F(2000), 2,     4};
    }
};

TEST_F(HostCommands, LimitsSnapshotAndRequests) {
    Answer a = Send(DriveMonitorSetLimitsCode, {1, 3, 0, 2, F(0.1f), F(0.2f), F(0.3f), F(0.4f), F(1), F(2), F(3),
                                                F(4)});
    EXPECT_EQ(a.code, DriveMonitorSetLimitsCode);
    EXPECT_EQ(a.status, 1u);
    EXPECT_TRUE(a.payload.empty());
    const int32_t flags[4] = {1, 3, 0, 2};
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(m->channelFlags[ch].load(), flags[ch]);
        EXPECT_FLOAT_EQ(m->alarmLevel[ch].load(), 0.1f * (ch + 1));
        EXPECT_FLOAT_EQ(m->abortLevel[ch].load(), float(ch + 1));
    }

    m->snapshot = DriveMonitorSnapshot{0x10B, 0x4200, 6, 1.5f, 0.25f, {0.5f, 1.5f, 2.5f, 3.5f}};
    a = Send(DriveMonitorReadCode);
    EXPECT_EQ(a.status, 1u);
    ASSERT_EQ(a.payload.size(), 36u);
    EXPECT_EQ(GetI32(&a.payload[0]), 0x10B);
    EXPECT_EQ(GetI32(&a.payload[4]), 0x4200);
    EXPECT_EQ(GetI32(&a.payload[8]), 6);
    EXPECT_EQ(GetF32(&a.payload[12]), 1.5f);
    EXPECT_EQ(GetF32(&a.payload[16]), 0.25f);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(GetF32(&a.payload[20 + 4 * ch]), 0.5f + ch);

    struct Request {
        uint32_t code;
        std::atomic<int32_t>* word;
    } requests[] = {
        {DriveMonitorHoldCode, &m->holdRequest},   {DriveMonitorClearCode, &m->clearRequest},
        {DriveMonitorAbortCode, &m->abortRequest}, {DriveMonitorResumeCode, &m->resumeRequest},
        {DriveMonitorStopCode, &m->stopRequest},
    };
    for (const Request& r : requests) {
        a = Send(r.code);
        EXPECT_EQ(a.code, r.code);
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(r.word->load(), 1) << std::hex << r.code;
    }
    m->state = MonitorRunning;
    a = Send(DriveMonitorSkipCode);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(m->state.load(), MonitorOff);
}

TEST_F(HostCommands, ArmingIsTakenUpByARunningModeAndStopWaitsForTheFade) {
    // A worker and I/O thread stand-in: configures while armed, then plays.
    std::atomic<bool> quit{false};
    std::thread mode([&] {
        std::vector<float> out(50), in(50, 0.0f);
        const float* ch[4] = {in.data(), in.data(), in.data(), in.data()};
        while (!quit.load()) {
            int32_t flag = m->active.load();
            if (!flag && m->state.load() == MonitorArmed) DriveMonitorConfigure(m, 400, 1000);
            if (flag) DriveMonitorApply(m, out.data(), 1, 50);
            DriveMonitorCheckInputs(m, flag, ch, 0, 50);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    Answer a = Send(DriveMonitorArmCode, ScheduleWords(1, 100, 0));
    EXPECT_EQ(a.status, 1u);
    EXPECT_EQ(m->active.load(), 1);
    EXPECT_EQ(m->state.load(), MonitorRunning);
    a = Send(DriveMonitorStopCode);  // returns once the output has faded
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(m->active.load(), 0);
    EXPECT_EQ(m->level.load(), 0.0);
    quit = true;
    mode.join();
}

// An arming answered 0 keeps its meaning in every case: armed, not yet taken
// up. With no mode running, or the system check (which plays no monitor
// drive), the schedule stays armed and a mode started later takes it up;
// while a mode that takes schedules up runs, it does so at a later frame.
TEST_F(HostCommands, ArmingAnsweredZeroStaysArmedForALaterMode) {
    struct Case {
        const char* what;
        int32_t owner;  // the mode that holds the output (OutputFree: none)
    } cases[] = {
        {"no mode runs", OutputFree},
        {"the system check runs", OutputSyscheck},
        {"a mode that takes schedules up runs", OutputShock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<OutputHolder> mode;
        if (c.owner != OutputFree) {
            mode = std::make_unique<OutputHolder>(c.owner);
            ASSERT_TRUE(mode->started);
        }
        ASSERT_EQ(OutputOwnerNow(), c.owner);
        Answer a = Send(DriveMonitorArmCode, ScheduleWords(1, 1, 1));
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(m->state.load(), MonitorArmed);
        EXPECT_FLOAT_EQ(m->schedule.level, 0.5f);
        EXPECT_EQ(m->schedule.lowPass1Order, 4);
        mode.reset();
        DriveMonitorConfigure(m, 400, 1000);  // the next mode's frame
        EXPECT_EQ(m->active.load(), 1);
        DriveMonitorReset(m);
    }
}

}  // namespace

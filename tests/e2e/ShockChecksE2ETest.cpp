// What ends a shock test besides its own limits: a reading that is not a
// number on a checked channel (the software board), and another unit's
// input abort reported to the master while its drive monitor runs (the
// simulated board, with a fake unit 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/ReadingOverflow.h"
#include "tests/e2e/ShockHost.h"
#include "tests/host/FakeClockUnit.h"
#include "tests/host/Session.h"

namespace {

using namespace shockhost;

constexpr uint32_t Weights = 0x55AA300E, ResetFaults = 0x55AA3021, InputCalibration = 0x55AAF019,
                   MonitorArm = 0x55AAF03C, MonitorRead = 0x55AAF03D;

// One server and its command connection, run without a shaker.ini.
bool OpenWithoutShakerIni(host::Session* s, const std::string& program, const host::Environment& env) {
    host::SessionSetup setup;
    setup.env = env;
    setup.shakerIni.clear();
    return s->Open(program, setup);
}

// A reading that is not finite (channel 2 on a fixed offset past the float
// range: every sample -infinity) counts as over the limits of a checked
// channel, through its limit filter too: 0x4 on channel 2, the upper limit,
// though the reading lies below the lower one, and the tone (looped back to
// channel 1) ramps down. On a channel nobody checks it changes nothing.
struct NonFiniteCase {
    const char* name;
    bool checked, filtered;
    uint32_t fault;
    int32_t channel;
};

class ShockNonFiniteBoard : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(ShockNonFiniteBoard, AReadingThatIsNotANumber) {
    const NonFiniteCase& k = GetParam();
    host::Session s;
    ASSERT_TRUE(
        OpenWithoutShakerIni(&s, VEXUM_DT_PATH, {{"VEXUM_DAQ", "gain=1,1,0,0;delay=0,0,0,0;dc=0,0,0,0;speed=4"}}));
    const int32_t n = 81920;  // 8 s of a 100 Hz tone at 0.5 V
    StartMode(&s, n);
    host::Command levels;
    levels.code = 0x55AA3009;
    levels.Float(8, 40.0f);
    ASSERT_EQ(s.Send(levels).status, 1u);
    if (k.checked) {
        host::Command limits;
        limits.code = ChannelLimits;
        limits.Word(4, 1).Float(8, -5.0f).Float(12, 5.0f);
        ASSERT_EQ(s.Send(limits).status, 1u);
    }
    if (k.filtered) {
        // Second-order Butterworth at 1 kHz on channel 2.
        host::Command f;
        f.code = ChannelFilter;
        f.Word(3, (1u << 16) | 2u).Float(4, 1000.0f).Float(5, 1.0f).Float(6, float(M_SQRT2)).Float(7, 1.0f);
        f.Float(12, 1.0f);
        ASSERT_EQ(s.Send(f).status, 1u);
    }
    std::vector<float> tone(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) tone[size_t(i)] = 0.5f * float(std::sin(2.0 * M_PI * 100.0 * i / Fs));
    ASSERT_NO_FATAL_FAILURE(UploadWaveform(&s, tone, 16384));
    host::Command play;
    play.code = Play;
    play.Word(3, 1).Word(4, 0).Word(5, 0).Float(6, 0.0f);
    ASSERT_EQ(s.Send(play).status, 1u);
    ASSERT_GE(WaitStatus(&s, [](const ShockStatus& st) { return st.captured >= 5000; }).captured, 5000);
    EXPECT_EQ(ReadStatus(&s).faultFlags, 0u);

    ASSERT_NO_FATAL_FAILURE(overflow::Arm(&s, 1, 1));
    host::Command corners;
    corners.code = 0x55AAF013;
    corners.Float(3, 1.0f).Float(4, 0.0f).Float(5, 1.0f).Float(6, 1.0f);
    ASSERT_EQ(s.Send(corners).status, 1u);
    ASSERT_EQ(overflow::Overflow(&s, 1, true), 1u);
    host::Command weights;
    weights.code = Weights;
    weights.Float(3, 1.0f);
    ASSERT_EQ(s.Send(weights).status, 1u);

    // Three seconds of stream later (120 dB at 40 dB/s).
    ShockStatus st = WaitStatus(&s, [](const ShockStatus& st) { return st.captured >= 45000; });
    ASSERT_GE(st.captured, 45000);
    EXPECT_EQ(st.faultFlags, k.fault);
    EXPECT_EQ(st.faultChannel, k.channel);
    const std::vector<float> late = ReadCaptured(&s, 0, 40000, 5000);
    ASSERT_EQ(late.size(), 5000u);
    float peak = 0.0f;
    for (float v : late) peak = std::max(peak, std::fabs(v));
    if (k.fault != 0)
        EXPECT_LT(peak, 0.005f) << "the tone is still there";
    else
        EXPECT_NEAR(peak, 0.5f, 0.01f);
    Finish(&s);
}

INSTANTIATE_TEST_SUITE_P(Readings, ShockNonFiniteBoard,
                         ::testing::Values(NonFiniteCase{"Checked", true, false, 0x4u, 2},
                                           NonFiniteCase{"CheckedThroughALimitFilter", true, true, 0x4u, 2},
                                           NonFiniteCase{"Unchecked", false, false, 0u, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A limit or level word that is not a number is refused whole: status 0,
// the words read back as they were, and a check in force stays on. Channel
// 2's upper limit, 5 V over a 0.5 V tone, is first kept by two refused
// commands (one of them carrying the 0.1 V that would trip it); then 0.1 V
// taken alone trips 0x4 on channel 2 and the tone ramps down.
TEST(ShockBoard, LimitAndLevelWordsThatAreNotNumbersAreRefusedWhole) {
    host::Session s;
    ASSERT_TRUE(
        OpenWithoutShakerIni(&s, VEXUM_DT_PATH, {{"VEXUM_DAQ", "gain=1,1,0,0;delay=0,0,0,0;dc=0,0,0,0;speed=4"}}));
    const int32_t n = 81920;
    StartMode(&s, n);
    host::Command levels;
    levels.code = 0x55AA3009;
    levels.Float(3, 8.0f).Float(8, 40.0f);
    ASSERT_EQ(s.Send(levels).status, 1u);
    auto limits = [](float lower, float upper) {
        host::Command c;
        c.code = ChannelLimits;
        c.Word(4, 1).Float(8, lower).Float(12, upper);
        return c;
    };
    ASSERT_EQ(s.Send(limits(-5.0f, 5.0f)).status, 1u);
    std::vector<float> tone(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) tone[size_t(i)] = 0.5f * float(std::sin(2.0 * M_PI * 100.0 * i / Fs));
    ASSERT_NO_FATAL_FAILURE(UploadWaveform(&s, tone, 16384));
    host::Command play;
    play.code = Play;
    play.Word(3, 1).Word(4, 0).Word(5, 0).Float(6, 0.0f);
    ASSERT_EQ(s.Send(play).status, 1u);
    ASSERT_GE(WaitStatus(&s, [](const ShockStatus& st) { return st.captured >= 5000; }).captured, 5000);

    const host::Reply before = s.Send(GetLevels);
    ASSERT_EQ(before.payload.size(), 36u);
    for (int word : {3, 8}) {
        host::Command bad = levels;
        bad.Float(word, std::nanf(""));
        EXPECT_EQ(s.Send(bad).status, 0u) << word;
        EXPECT_EQ(s.Send(GetLevels).payload, before.payload) << word;
    }
    EXPECT_EQ(s.Send(limits(-5.0f, std::nanf(""))).status, 0u);
    EXPECT_EQ(s.Send(limits(-INFINITY, 0.1f)).status, 0u);
    const int32_t quiet = ReadStatus(&s).captured;
    ShockStatus st = WaitStatus(&s, [quiet](const ShockStatus& st) { return st.captured >= quiet + 20000; });
    EXPECT_EQ(st.faultFlags, 0u) << "a refused limit was taken";

    ASSERT_EQ(s.Send(limits(-5.0f, 0.1f)).status, 1u);
    st = WaitStatus(&s, [](const ShockStatus& st) { return st.faultFlags != 0; });
    EXPECT_EQ(st.faultFlags, 0x4u);
    EXPECT_EQ(st.faultChannel, 2);
    const int32_t at = st.captured;
    st = WaitStatus(&s, [at](const ShockStatus& st) { return st.captured >= at + 50000; });
    ASSERT_GE(st.captured, at + 50000);
    const std::vector<float> late = ReadCaptured(&s, 0, at + 45000, 5000);
    ASSERT_EQ(late.size(), 5000u);
    float peak = 0.0f;
    for (float v : late) peak = std::max(peak, std::fabs(v));
    EXPECT_LT(peak, 0.005f) << "the tone is still there";
    Finish(&s);
}

// The master in the shock mode with its drive monitor running (armed while
// nothing plays, so it drives the shaker) and a fake unit 1: unit 1's report
// of an input abort on its channel 1 shuts the monitor down (mode abort)
// with the fault code of that channel, 4 x 1 + 1. A stored report is
// examined once: once the host has cleared the monitor and the mode's
// faults and armed the monitor again the same report, still stored, does
// not shut it down again; a new report (its channel 2) does. A report of a unit in another mode is not the shock
// mode's to examine.
TEST(ShockUnitsSim, AnotherUnitsInputAbortIsTakenOnceFromEachReport) {
    const uint16_t udpPort = host::FreeUdpPortOnBoth();
    host::FakeClockUnit fake;
    ASSERT_TRUE(fake.Open("127.0.0.2", udpPort));
    host::Session s;
    ASSERT_TRUE(OpenWithoutShakerIni(
        &s, VEXUM_SIM_PATH,
        {{"VEXUM_WAVE_SPEED", "4"}, {"VEXUM_CLOCKSYNC_BIND", "127.0.0.1:" + std::to_string(udpPort)}}));
    StartMode(&s, 2048);
    auto arm = [&] {
        host::Command c;
        c.code = MonitorArm;
        const float schedule[11] = {0.5f, 60.0f, 0.5f, 20.0f, 0.1f, -20.0f, -40.0f, 20.0f, 40.0f, 1000.0f, 2000.0f};
        for (int i = 0; i < 11; ++i) c.Float(3 + i, schedule[i]);
        c.Word(14, 2).Word(15, 4);
        return s.Send(c).status;
    };
    auto report = [&](uint32_t modeFlag, uint32_t state) {
        host::ClockPacket p;
        p.w[0] = 0x55000000u | modeFlag | 1u;
        p.w[6] = state;
        ASSERT_TRUE(fake.Send(p, "127.0.0.1", udpPort));
    };
    struct Monitor {
        int32_t status = 0, code = 0;
    };
    auto monitor = [&] {
        host::Reply r = s.Send(MonitorRead);
        Monitor m;
        if (r.payload.size() == 36u) {
            m.status = GetI32(r.payload.data());
            m.code = GetI32(r.payload.data() + 8);
        }
        return m;
    };
    auto waitMonitor = [&](const std::function<bool(const Monitor&)>& done) {
        Monitor m;
        for (int i = 0; i < 200; ++i) {
            m = monitor();
            if (done(m)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return m;
    };
    // Half a second (two seconds of stream) without a mode abort.
    auto runsOn = [&] {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Monitor m = monitor();
            EXPECT_EQ(m.status & 0x800, 0) << "poll " << i << ", status 0x" << std::hex << m.status;
            EXPECT_NE(m.status & 0x1, 0) << "poll " << i << ", status 0x" << std::hex << m.status;
        }
    };
    ASSERT_EQ(arm(), 1u) << "the shock mode did not take the schedule up";

    report(0x200u, 0x1000u);  // a sine unit's
    runsOn();

    report(0x800u, 0x1000u);
    Monitor m = waitMonitor([](const Monitor& m) { return (m.status & 0x800) != 0; });
    EXPECT_NE(m.status & 0x800, 0) << std::hex << m.status;
    EXPECT_EQ(m.code, 5);

    host::Command clear;
    clear.code = 0x55AAF041;
    s.Send(clear);
    m = waitMonitor([](const Monitor& m) { return m.status == 0; });
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.code, 0);
    // The mode's fault latch keeps the abort for the host until it clears
    // the faults itself; the monitor would not run again before that.
    EXPECT_EQ(ReadStatus(&s).faultFlags, 0x10000u);
    EXPECT_EQ(s.Send(ResetFaults).status, 0u);
    EXPECT_EQ(WaitStatus(&s, [](const ShockStatus& st) { return st.faultFlags == 0; }).faultFlags, 0u);
    ASSERT_EQ(arm(), 1u);
    runsOn();
    EXPECT_EQ(monitor().code, 0);

    report(0x800u, 0x2000u);
    m = waitMonitor([](const Monitor& m) { return (m.status & 0x800) != 0; });
    EXPECT_NE(m.status & 0x800, 0) << std::hex << m.status;
    EXPECT_EQ(m.code, 6);
    Finish(&s);
}

// On the software board the inputs are the played drive times each
// channel's loopback gain, converted with its calibration factor (over the
// output's factor, which scaled the drive): channel 1 (gain 0.5) with the
// factor the board's calibration gave, channel 2 (gain 0.25) with a factor
// of 1.6 that the host sets while the test runs (taken up with the next
// control weights). The capture holds the pulse at those gains, at its
// waveform's index: the play latency includes the board's queues.
TEST(ShockBoard, TheCaptureIsThePulseTimesLoopbackGainAndCalibrationFactor) {
    host::Session s;
    ASSERT_TRUE(OpenWithoutShakerIni(&s, VEXUM_DT_PATH,
                                     {{"VEXUM_DAQ", "gain=0.5,0.25,0,0;delay=0,0,0,0;dc=0,0,0,0;speed=4"}}));
    StartMode(&s, 2048);
    host::Reply factors = s.Send(0x55AAF006);
    ASSERT_EQ(factors.payload.size(), 48u);
    const float output = GetF32(factors.payload.data() + 8);
    const float board = GetF32(factors.payload.data() + 32);
    ASSERT_GT(output, 0.0f);
    host::Command cal;
    cal.code = InputCalibration;
    cal.Float(7, board).Float(8, 1.6f).Float(9, 1.0f).Float(10, 1.0f).Word(11, 1);
    s.Send(cal);
    host::Command weights;
    weights.code = Weights;
    weights.Float(3, 1.0f);
    ASSERT_EQ(s.Send(weights).status, 1u);
    const int32_t length = 200;
    std::vector<float> pulse(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) pulse[size_t(i)] = 0.5f * float(std::sin(M_PI * (i + 0.5) / length));
    ASSERT_NO_FATAL_FAILURE(UploadWaveform(&s, pulse, pulse.size()));
    host::Command play;
    play.code = Play;
    play.Word(3, 1).Word(4, 0).Word(5, 1).Float(6, 0.0f);
    ASSERT_EQ(s.Send(play).status, 1u);
    const int32_t n = 2048;
    ASSERT_GE(WaitStatus(&s, [&](const ShockStatus& st) { return st.captured >= n; }).captured, n);
    const double expected[2] = {0.5 * board / output, 0.25 * 1.6 / output};
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c + 1));
        const std::vector<float> x = ReadCaptured(&s, c, 0, n);
        ASSERT_EQ(x.size(), size_t(n));
        size_t top = size_t(std::max_element(x.begin(), x.end()) - x.begin());
        EXPECT_NEAR(double(top), double(length / 2), 2.0) << "the pulse's peak in the capture";
        // The least-squares gain of the pulse at the best lag around the peak.
        double bestGain = 0.0, bestError = 1e30;
        for (long lag = std::max(long(top) - length / 2 - 5, 0L); lag <= long(top) - length / 2 + 5; ++lag) {
            double xy = 0.0, yy = 0.0;
            for (int32_t i = 0; i < length; ++i) {
                xy += double(x[size_t(lag + i)]) * pulse[size_t(i)];
                yy += double(pulse[size_t(i)]) * pulse[size_t(i)];
            }
            const double g = xy / yy;
            double e = 0.0;
            for (int32_t i = 0; i < length; ++i) {
                const double d = double(x[size_t(lag + i)]) - g * pulse[size_t(i)];
                e += d * d;
            }
            if (e < bestError) {
                bestError = e;
                bestGain = g;
            }
        }
        EXPECT_NEAR(bestGain, expected[c], 0.005 * expected[c]);
        EXPECT_LT(std::sqrt(bestError / length), 0.01 * expected[c] * 0.5);
    }
    Finish(&s);
}

}  // namespace

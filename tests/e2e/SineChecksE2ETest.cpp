// The sine mode's protections and second output from the host's side, on
// the simulated plant (and the board build for a restart): a tolerance abort
// ramps the played drive down at fall rate B and holds the sweep; a reading
// that is not a number trips its channel; a latched limit survives a board
// restart; abort and scaling limit lines; the auxiliary output types on the
// played second channel; the second loop copying the drive.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/SineHost.h"
#include "tests/host/PlayedDrive.h"

namespace {

using namespace sinehost;

constexpr uint32_t Profile = 0x55AA1002, RunSweep = 0x55AA1004, SweepRate = 0x55AA1006, UpperLine = 0x55AA101A;

const std::vector<std::pair<std::string, std::string>> SimEnv = {{"VEXUM_WAVE_SPEED", "8"}};

// ---------------------------------------------------------------------------
// Fault checks

// A profile of points {law, ms, Hz, level, lower and upper tolerance factor}.
struct ProfilePoint {
    int32_t law, ms;
    float frequency, level, lower, upper;
};
host::Command ProfileOf(const std::vector<ProfilePoint>& points) {
    host::Command c;
    c.code = Profile;
    const size_t n = points.size();
    c.payload.assign(24 * n, 0);
    uint8_t* b = c.payload.data();
    for (size_t i = 0; i < n; ++i) {
        PutI32(b + 4 * i, points[i].law);
        PutI32(b + 4 * (n + i), points[i].ms);
        PutF32(b + 4 * (2 * n + i), points[i].frequency);
        PutF32(b + 4 * (3 * n + i), points[i].level);
        PutF32(b + 4 * (4 * n + i), points[i].lower);
        PutF32(b + 4 * (5 * n + i), points[i].upper);
    }
    return c;
}

// Channel set-up: strategy 0, the option bits, measurement type 1 on all
// four channels, conversion type and factor per channel (none: 0 and 1),
// then per channel its limit enable, control weight (channel 0) and second
// weight (channel 1).
host::Command ChannelSetUp(uint32_t options, const int32_t enable[4], const int32_t conversion[4] = nullptr,
                           const float factor[4] = nullptr) {
    host::Command c;
    c.code = Channels;
    c.Word(3, 4).Word(4, 0).Word(5, options);
    for (int i = 0; i < 4; ++i) {
        c.Word(6 + i, 1).Word(10 + i, uint32_t(conversion != nullptr ? conversion[i] : 0));
        c.Float(14 + i, factor != nullptr ? factor[i] : 1.0f);
    }
    c.payload.assign(48, 0);
    for (int i = 0; i < 4; ++i) {
        PutI32(c.payload.data() + 4 * i, enable[i]);
        PutF32(c.payload.data() + 16 + 4 * i, i == 0 ? 1.0f : 0.0f);
        PutF32(c.payload.data() + 32 + 4 * i, i == 1 ? 1.0f : 0.0f);
    }
    return c;
}

SineStatus WaitStatus(Session* s, const std::function<bool(const SineStatus&)>& done) {
    SineStatus st{};
    for (int i = 0; i < 400; ++i) {
        st = Status(s);
        if (done(st)) return st;
        usleep(50000);
    }
    ADD_FAILURE() << "status did not reach the expected state: faults " << std::hex << st.faultFlags;
    return st;
}

// Waits until the drive has run `cycles` more cycles of stream time (the
// status record's cycle count), however fast the stream runs.
void WaitCycles(Session* s, float cycles) {
    const float from = Status(s).cycles;
    WaitStatus(s, [&](const SineStatus& st) { return st.cycles >= from + cycles; });
}

// Peaks of one channel of a played capture (0 the drive, 1 the second output) per window.
std::vector<double> CapturePeaks(const std::string& path, int channel, size_t window) {
    return host::WindowPeaks(host::PlayedChannel(path, channel), window);
}

std::string CapturePath(const char* name) {
    std::string path = testing::TempDir() + name + std::to_string(getpid()) + ".raw";
    std::remove(path.c_str());
    return path;
}

// The played drive of a capture, in 25-ms windows at 40 kHz: a plateau at
// its largest level, then a fall at `rate` dB/s that never rises, down to
// nothing.
void ExpectPlateauThenFall(const std::string& capture, double rate) {
    const size_t window = 1000;
    std::vector<double> peak = CapturePeaks(capture, 0, window);
    ASSERT_GT(peak.size(), 100u);
    double plateau = 0.0;
    for (double p : peak) plateau = std::max(plateau, p);
    ASSERT_GT(plateau, 1000.0);
    size_t i = 0;
    while (i < peak.size() && peak[i] < 0.95 * plateau) ++i;
    while (i < peak.size() && peak[i] >= 0.95 * plateau) ++i;
    ASSERT_LT(i + 10, peak.size());
    size_t top = i - 1;  // the last window on the plateau
    size_t end = top + 1;
    while (end + 1 < peak.size() && peak[end + 1] > 0.0316 * plateau) ++end;
    ASSERT_GT(end, top + 5);
    double slope = 20.0 * std::log10(peak[end] / peak[top + 1]) / (double(end - top - 1) * window / 40000.0);
    EXPECT_NEAR(slope, -rate, 0.1 * rate);
    for (size_t k = top + 1; k <= end; ++k) EXPECT_LE(peak[k], peak[k - 1] + 1.0) << "window " << k;
    // It reaches the floor (before anything lets it rise again).
    size_t floor = end;
    while (floor < peak.size() && peak[floor] > 2.0) ++floor;
    EXPECT_LT(floor, peak.size());
}

// A sweep under a drive ceiling below its lower tolerance: while the
// tolerances are off the drive stands at the ceiling; switched on, the
// control level stays under the lower tolerance for three sub-blocks and the
// test aborts with 0x2. The played drive falls at fall rate B (60 dB/s) to
// 0, the sweep holds, and after the host's clear (tolerances off again) the
// sweep goes on and the drive comes back.
TEST(SineE2E, ToleranceAbortRampsThePlayedDriveDownAndHoldsTheSweep) {
    const std::string capture = CapturePath("sine_tolerance_");
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup({{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}})));
    s.Send(RateAndLengths(40000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(Control(1.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sweep(0)).status, 1u);
    // 80 to 110 Hz over 30 s at level 2 (the ceiling allows about 1.1),
    // tolerances 0.9 .. 1.1 of the level.
    EXPECT_EQ(s.Send(ProfileOf({{4, 30000, 80.0f, 2.0f, 0.9f, 1.1f}, {0, 0, 110.0f, 2.0f, 0.9f, 1.1f}})).status, 1u);
    host::Command rate;
    rate.code = SweepRate;
    rate.Float(3, 1.0f).Float(4, 0.0f).Float(5, 0.0f).Word(6, 0);
    EXPECT_EQ(s.Send(rate).status, 1u);
    EXPECT_EQ(s.Send(RunSweep).status, 1u);
    float previous = -1.0f;
    WaitHistory(&s, [&](const History& h) {
        bool settled = h.drive == 1.0f && std::fabs(h.control - previous) < 2e-3f;
        previous = h.control;
        return settled;
    });
    EXPECT_EQ(Status(&s).faultFlags, 0u);

    EXPECT_EQ(s.Send(Sweep(1)).status, 1u);
    SineStatus st = WaitStatus(&s, [](const SineStatus& st) { return st.faultFlags != 0; });
    EXPECT_EQ(st.faultFlags, 0x2u);
    EXPECT_EQ(st.faultChannel, 0);
    History down = WaitHistory(&s, [](const History& h) { return h.drive == 0.0f; });
    // Held: the frequency stands while the fault is latched (a quarter of a
    // second of stream).
    WaitCycles(&s, 20.0f);
    History still = WaitHistory(&s, [](const History&) { return true; });
    EXPECT_EQ(still.frequency, down.frequency);
    EXPECT_EQ(still.drive, 0.0f);
    EXPECT_EQ(Status(&s).faultFlags, 0x2u);

    // The host switches the tolerances off and, once the frames handed over
    // carry none (two frames), clears: the sweep goes on and the drive comes
    // back.
    EXPECT_EQ(s.Send(Sweep(0)).status, 1u);
    WaitCycles(&s, 20.0f);
    s.Send(ClearFaults);
    History back = WaitHistory(&s, [&](const History& h) { return h.drive > 0.5f && h.frequency > still.frequency; });
    EXPECT_GT(back.frequency, still.frequency);
    EXPECT_EQ(Status(&s).faultFlags, 0u);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);

    // The played drive: the plateau at the ceiling, then the fall at 60 dB/s
    // to nothing, then the way back up.
    ExpectPlateauThenFall(capture, 60.0);
    std::remove(capture.c_str());
}

// A profile upload with a tolerance that is not a number is refused whole:
// the profile in force keeps its tolerances. Here the earlier profile's lower
// tolerance still trips once the tolerances are switched on, and the played
// drive falls at fall rate B to nothing; had the NaN been taken, the lower
// tolerance would read as none and the drive would play on.
TEST(SineE2E, AProfileWithANonFiniteToleranceIsRefusedAndTheOneInForceStillTrips) {
    const std::string capture = CapturePath("sine_tolerance_nan_");
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup({{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}})));
    s.Send(RateAndLengths(40000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(Control(1.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sweep(0)).status, 1u);
    // Level 2 under a ceiling that allows about 1.1: below the lower
    // tolerance 0.9 as soon as the tolerances are on.
    const std::vector<ProfilePoint> inForce = {{4, 30000, 80.0f, 2.0f, 0.9f, 1.1f}, {0, 0, 110.0f, 2.0f, 0.9f, 1.1f}};
    EXPECT_EQ(s.Send(ProfileOf(inForce)).status, 1u);
    host::Command rate;
    rate.code = SweepRate;
    rate.Float(3, 1.0f).Float(4, 0.0f).Float(5, 0.0f).Word(6, 0);
    EXPECT_EQ(s.Send(rate).status, 1u);
    EXPECT_EQ(s.Send(RunSweep).status, 1u);
    WaitHistory(&s, [](const History& h) { return h.drive == 1.0f; });

    // Each tolerance of each point NaN or infinite: refused.
    const float bad[] = {NAN, INFINITY, -INFINITY};
    for (float v : bad) {
        for (size_t point = 0; point < inForce.size(); ++point) {
            for (int upper = 0; upper < 2; ++upper) {
                std::vector<ProfilePoint> p = inForce;
                (upper ? p[point].upper : p[point].lower) = v;
                EXPECT_EQ(s.Send(ProfileOf(p)).status, 0u) << "point " << point << (upper ? " upper " : " lower ") << v;
            }
        }
    }
    // Last, the one that would switch the lower check off.
    std::vector<ProfilePoint> off = inForce;
    for (ProfilePoint& p : off) p.lower = NAN;
    EXPECT_EQ(s.Send(ProfileOf(off)).status, 0u);
    EXPECT_EQ(Status(&s).faultFlags, 0u);

    EXPECT_EQ(s.Send(Sweep(1)).status, 1u);
    SineStatus st = WaitStatus(&s, [](const SineStatus& st) { return st.faultFlags != 0; });
    EXPECT_EQ(st.faultFlags, 0x2u);
    WaitHistory(&s, [](const History& h) { return h.drive == 0.0f; });
    WaitCycles(&s, 20.0f);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
    ExpectPlateauThenFall(capture, 60.0);
    std::remove(capture.c_str());
}

// A reading that is not finite on a checked channel (its conversion factor
// overflows it; a factor that is not a number is refused) counts as over
// the acceleration limit: 0x100 with that channel, and the drive goes to 0.
TEST(SineE2E, ANonFiniteReadingOnACheckedChannelTrips) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup(SimEnv)));
    s.Send(RateAndLengths(40000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(Control(5.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sweep(0, 100.0f)).status, 1u);
    EXPECT_EQ(s.Send(Point(100.0f, 0.5f)).status, 1u);
    WaitHistory(&s, [](const History& h) { return std::fabs(h.control - 0.5f) < 0.01f; });
    EXPECT_EQ(Status(&s).faultFlags, 0u);
    const int32_t enable[4] = {1, 1, 1, 1};
    // A control weight that is not a number is refused whole: channel 1
    // stays in the control, which goes on holding the demand (taken, it
    // would drop the channel and the drive would climb to its ceiling).
    host::Command weight = ChannelSetUp(1, enable);
    PutF32(weight.payload.data() + 16, std::nanf(""));
    EXPECT_EQ(s.Send(weight).status, 0u);
    usleep(500000);
    for (int i = 0; i < 3; ++i) {
        const History h = WaitHistory(&s, [](const History&) { return true; });
        EXPECT_NEAR(h.control, 0.5f, 0.01f) << i;
    }
    EXPECT_EQ(Status(&s).faultFlags, 0u);
    const int32_t conversion[4] = {0, 0, 2, 0};
    const float nan[4] = {1.0f, 1.0f, std::nanf(""), 1.0f};
    EXPECT_EQ(s.Send(ChannelSetUp(1, enable, conversion, nan)).status, 0u);  // refused whole
    const float factor[4] = {1.0f, 1.0f, 3.0e38f, 1.0f};  // finite, but the reading overflows
    EXPECT_EQ(s.Send(ChannelSetUp(1, enable, conversion, factor)).status, 1u);
    SineStatus st = WaitStatus(&s, [](const SineStatus& st) { return st.faultFlags != 0; });
    EXPECT_EQ(st.faultFlags, 0x100u);
    EXPECT_EQ(st.faultChannel, 3);
    WaitHistory(&s, [](const History& h) { return h.drive == 0.0f; });
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

// The board build restarts its stream for a channel range request: a
// latched channel limit survives it, and the drive stays at 0.
TEST(SineE2E, ALatchedLimitSurvivesABoardRestart) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_DT_PATH, SineSetup({{"VEXUM_DAQ", "gain=0.5,0.25,0,0;speed=8"}})));
    s.Send(RateAndLengths(20000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    // Open loop; channel 1 (a quarter of the drive) checked against 0.05.
    const int32_t enable[4] = {0, 1, 0, 0};
    EXPECT_EQ(s.Send(ChannelSetUp(4, enable)).status, 1u);
    EXPECT_EQ(s.Send(Control(5.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sweep(0, 0.05f)).status, 1u);
    EXPECT_EQ(s.Send(Point(100.0f, 0.4f)).status, 1u);
    SineStatus st = WaitStatus(&s, [](const SineStatus& st) { return st.faultFlags != 0; });
    EXPECT_EQ(st.faultFlags, 0x100u);
    EXPECT_EQ(st.faultChannel, 2);
    WaitHistory(&s, [](const History& h) { return h.drive == 0.0f; });

    EXPECT_TRUE(host::RestartStreamByRangeRequest(&s));
    // Well after the restart: still latched, still no drive.
    for (int i = 0; i < 10; ++i) {
        usleep(50000);
        SineStatus now = Status(&s);
        EXPECT_EQ(now.faultFlags, 0x100u);
        EXPECT_EQ(now.faultChannel, 2);
        if (!now.history.empty()) {
            EXPECT_EQ(now.history.back().drive, 0.0f);
        }
    }
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}


// ---------------------------------------------------------------------------
// Limit lines and the second output

// A flat limit line of the given kind and level over 10 Hz to 1 kHz.
host::Command FlatLine(uint32_t code, int32_t channel, int32_t kind, float level) {
    host::Command c;
    c.code = code;
    c.Word(3, uint32_t(channel)).Word(4, uint32_t(kind)).Word(5, 2);
    c.payload.assign(24, 0);
    PutI32(c.payload.data(), 4);
    PutI32(c.payload.data() + 4, 4);
    PutF32(c.payload.data() + 8, 10.0f);
    PutF32(c.payload.data() + 12, 1000.0f);
    PutF32(c.payload.data() + 16, level);
    PutF32(c.payload.data() + 20, level);
    return c;
}

host::Command Aux(int32_t type, float p5, float p6, float p7 = 0.0f) {
    host::Command c;
    c.code = 0x55AAF027;
    c.Word(3, uint32_t(type)).Word(4, 0).Float(5, p5).Float(6, p6).Float(7, p7).Float(8, 0.0f).Float(9, 1.0f);
    return c;
}

// Settles the loop at 100 Hz, demand 0.5 (the drive about 0.42 V, the flat
// channels about 0.21).
void Settle(Session* s, float demand = 0.5f) {
    EXPECT_EQ(s->Send(Control(5.0f)).status, 1u);
    EXPECT_EQ(s->Send(Sweep(0)).status, 1u);
    EXPECT_EQ(s->Send(Point(100.0f, demand)).status, 1u);
    WaitHistory(s, [&](const History& h) { return std::fabs(h.control - demand) < 0.01f * demand; });
}

// An abort line over a flat channel: the channel crosses it and the test
// aborts with 0x4 and that channel; the drive goes to 0.
TEST(SineE2E, AnUpperAbortLineAbortsWithItsChannel) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup(SimEnv)));
    s.Send(RateAndLengths(40000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    Settle(&s);
    EXPECT_EQ(Status(&s).faultFlags, 0u);
    EXPECT_EQ(s.Send(FlatLine(UpperLine, 2, 2, 0.1f)).status, 1u);
    SineStatus st = WaitStatus(&s, [](const SineStatus& st) { return st.faultFlags != 0; });
    EXPECT_EQ(st.faultFlags, 0x4u);
    EXPECT_EQ(st.faultChannel, 3);
    WaitHistory(&s, [](const History& h) { return h.drive == 0.0f; });
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

// A scaling line on the control channel below the demand: the control level
// stays on the line (the demand itself is unchanged), without a fault; taken
// away, the level goes up to the demand. The line is there before the drive
// starts: a line the silent channel is far below leaves the start alone.
TEST(SineE2E, AnUpperScalingLineHoldsTheControlLevelOnTheLine) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup(SimEnv)));
    s.Send(RateAndLengths(40000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(FlatLine(UpperLine, 0, 1, 0.3f)).status, 1u);
    EXPECT_EQ(s.Send(Control(5.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sweep(0)).status, 1u);
    EXPECT_EQ(s.Send(Point(100.0f, 0.5f)).status, 1u);
    float previous = -1.0f;
    History h = WaitHistory(&s, [&](const History& h) {
        bool settled = std::fabs(h.control - 0.3f) < 0.006f && std::fabs(h.control - previous) < 1e-3f;
        previous = h.control;
        return settled;
    });
    EXPECT_NEAR(h.control, 0.3f, 0.006f);
    EXPECT_EQ(h.demand, 0.5f);
    EXPECT_EQ(Status(&s).faultFlags, 0u);
    // Kind 0 takes the line away.
    EXPECT_EQ(s.Send(FlatLine(UpperLine, 0, 0, 0.3f)).status, 0u);
    WaitHistory(&s, [](const History& h) { return std::fabs(h.control - 0.5f) < 0.005f; });
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

// The second output as played (the right channel of the capture): type 4 is
// p5 + p6 f at each set point; type 2 with p6 = 2 is a tone of twice the
// frequency that rises at 20 dB/s to p7.
TEST(SineE2E, AuxiliaryOutputTypesOnThePlayedSecondChannel) {
    const std::string capture = CapturePath("sine_aux_");
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup({{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}})));
    s.Send(RateAndLengths(40000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(Aux(4, 0.5f, 0.002f)).status, 1u);
    Settle(&s);
    WaitCycles(&s, 50.0f);
    EXPECT_EQ(s.Send(Point(200.0f, 0.5f)).status, 1u);
    WaitHistory(&s, [](const History& h) { return h.frequency == 200.0f && std::fabs(h.control - 0.5f) < 0.005f; });
    WaitCycles(&s, 100.0f);
    EXPECT_EQ(s.Send(Aux(2, 0.0f, 2.0f, 0.5f)).status, 1u);
    WaitCycles(&s, 1600.0f);  // 8 s of stream: the tone's rise of 112 dB takes about 5.6 s
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);

    const std::vector<double> second = host::PlayedChannel(capture, 1);
    const size_t frames = second.size();
    auto sample = [&](size_t i, int) { return second[i]; };
    const size_t window = 1000;
    ASSERT_GT(frames, 50 * window);
    // The type 4 levels: the right channel stands at (p5 + p6 f) x counts per
    // volt; the two plateaus' ratio is independent of the scale.
    std::vector<double> plateaus;
    double last = -1.0;
    size_t run = 0;
    for (size_t w = 0; w < frames / window; ++w) {
        double lo = 1e9, hi = -1e9;
        for (size_t i = w * window; i < (w + 1) * window; ++i) {
            lo = std::min(lo, sample(i, 1));
            hi = std::max(hi, sample(i, 1));
        }
        if (hi - lo <= 1.0 && hi > 100.0) {
            if (std::fabs(hi - last) <= 1.0) {
                if (++run == 8) plateaus.push_back(hi);
            } else {
                run = 0;
            }
            last = hi;
        }
    }
    // The last two are the set points' (on a loaded machine the stream may
    // stand long enough at the start frequency for one more before them).
    ASSERT_GE(plateaus.size(), 2u);
    const double at100 = plateaus[plateaus.size() - 2], at200 = plateaus.back();
    EXPECT_NEAR(at200 / at100, (0.5 + 0.002 * 200.0) / (0.5 + 0.002 * 100.0), 0.005);
    // Counts per volt of the second output: the first plateau is 0.7 V.
    const double perVolt = at100 / 0.7;

    // The tone: its peaks per window rise at 20 dB/s from the floor up to
    // 0.5 V, at 400 Hz.
    std::vector<double> right = host::WindowPeaks(second, window);
    // The stop fades the tone at the end; the plateau lies before that.
    size_t plateauEnd = right.size();
    while (plateauEnd > 0 && right[plateauEnd - 1] < 0.98 * 0.5 * perVolt) --plateauEnd;
    size_t top = right.size();
    for (size_t w = plateauEnd; w-- > 0;) {
        if (right[w] < 0.98 * 0.5 * perVolt) break;
        top = w;
    }
    ASSERT_LT(top, right.size());
    size_t lowEnd = top;
    while (lowEnd > 0 && right[lowEnd - 1] > 0.02 * 0.5 * perVolt && right[lowEnd - 1] < right[lowEnd] + 1.0) --lowEnd;
    size_t hiEnd = top;
    while (hiEnd > lowEnd && right[hiEnd] > 0.5 * 0.5 * perVolt) --hiEnd;
    ASSERT_GT(hiEnd, lowEnd + 10);
    double slope = 20.0 * std::log10(right[hiEnd] / right[lowEnd]) / (double(hiEnd - lowEnd) * window / 40000.0);
    EXPECT_NEAR(slope, 20.0, 1.5);
    // Its frequency from the rising zero crossings on the plateau.
    size_t from = top * window, to = std::min(frames, from + 40000);
    int crossings = 0;
    size_t first = 0, lastCrossing = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (sample(i - 1, 1) < 0.0 && sample(i, 1) >= 0.0) {
            if (crossings == 0) first = i;
            lastCrossing = i;
            ++crossings;
        }
    }
    ASSERT_GT(crossings, 10);
    EXPECT_NEAR(double(crossings - 1) * 40000.0 / double(lastCrossing - first), 400.0, 2.0);
    std::remove(capture.c_str());
}

// The second loop copying the drive (type 11, mode 3): flat channel 2, which
// the simulated plant feeds from the second output, measures what flat
// channel 3 measures from the drive, in phase.
TEST(SineE2E, SecondLoopCopyingTheDriveFeedsItsChannelInPhase) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup(SimEnv)));
    s.Send(RateAndLengths(40000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(Aux(11, 0.0f, 0.0f)).status, 1u);
    host::Command second;
    second.code = 0x55AA1020;
    second.Float(3, 0.0f).Float(4, 0.0f).Float(5, 360.0f).Float(6, 10.0f).Float(7, 100.0f).Float(8, 10.0f).Word(9, 3);
    EXPECT_EQ(s.Send(second).status, 1u);
    Settle(&s);
    float previous = -1.0f;
    History h = WaitHistory(&s, [&](const History& h) {
        bool settled = std::fabs(h.level[1] - previous) < 1e-4f && h.level[1] > 0.1f;
        previous = h.level[1];
        return settled;
    });
    EXPECT_NEAR(h.level[1], h.level[2], 0.005f * h.level[2]);
    EXPECT_NEAR(h.level[1], 0.5f * h.drive, 0.01f * h.drive);
    EXPECT_NEAR(std::remainder(double(h.phase[1] - h.phase[2]), 2.0 * M_PI), 0.0, 0.01);
    EXPECT_EQ(Status(&s).faultFlags, 0u);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}


// The second loop in its phase mode (type 11, mode 0) with a second demand:
// flat channel 2, fed by the second output, settles at the second demand and
// at phi0 against the control channel's phase.
TEST(SineE2E, SecondLoopPhaseModeSettlesItsLevelAndPhase) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup(SimEnv)));
    s.Send(RateAndLengths(40000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(Aux(11, 0.0f, 0.0f)).status, 1u);
    // phi0 60 degrees, gain 2e-4 per sample, at most 720 degrees per second
    // and 10 per cycle, second loop averaging 100 ms or 10 cycles, mode 0.
    host::Command second;
    second.code = 0x55AA1020;
    second.Float(3, 60.0f).Float(4, 2e-4f).Float(5, 720.0f).Float(6, 10.0f).Float(7, 100.0f).Float(8, 10.0f).Word(9, 0);
    EXPECT_EQ(s.Send(second).status, 1u);
    EXPECT_EQ(s.Send(Control(5.0f)).status, 1u);
    host::Command sweep = Sweep(0);
    sweep.Float(5, 0.4f);  // the second demand: 0.4 of the level
    EXPECT_EQ(s.Send(sweep).status, 1u);
    EXPECT_EQ(s.Send(Point(100.0f, 0.5f)).status, 1u);
    const double phi0 = 60.0 * M_PI / 180.0;
    History h = WaitHistory(&s, [&](const History& h) {
        return std::fabs(h.control - 0.5f) < 0.005f && std::fabs(h.level[1] - 0.2f) < 0.002f &&
               std::fabs(std::remainder(double(h.phase[1] - h.phase[0]) - phi0, 2.0 * M_PI)) < 0.01;
    });
    EXPECT_NEAR(h.level[1], 0.2f, 0.002f);
    EXPECT_NEAR(std::remainder(double(h.phase[1] - h.phase[0]) - phi0, 2.0 * M_PI), 0.0, 0.01);
    EXPECT_EQ(Status(&s).faultFlags, 0u);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

}  // namespace

// The multi-unit sweep with reports put into the clock-sync unit slots: a
// follower catches a master's logarithmic sweep and keeps its phase (closed
// forms of the master's frequency and phase), reverses or stops at the
// master's end without a new report, across a stamp wrap; the master's
// control level over the other units' channels by strategy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/Process.h"
#include "modes/sine/Sine.h"
#include "modes/sine/SineMultiUnit.h"
#include "net/ClockSync.h"

namespace {

constexpr double Fs = 40000.0;
constexpr int32_t F = 4096;
constexpr double FrameSeconds = F / Fs;
constexpr double TicksPerFrame = FrameSeconds * SineTicksPerSecond;

uint32_t Bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

void Put(uint8_t* b, int word, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[4 * word + i] = uint8_t(v >> (8 * i));
}

// A master sweeping logarithmically from f0 at `octaves` per minute up to W,
// reversing there (or stopping) as its report says.
struct Master {
    double f0 = 100.0, phase0 = 0.37, octaves = 1.0, W = 1000.0;
    bool reverses = false;
    double k() const { return std::log(2.0) * octaves / 60.0; }  // per second
    double t1() const { return std::log(W / f0) / k(); }
    double Frequency(double t) const {
        if (t <= t1()) return f0 * std::exp(k() * t);
        return reverses ? W * std::exp(-k() * (t - t1())) : W;
    }
    double Phase(double t) const {  // cycles
        if (t <= t1()) return phase0 + f0 * (std::exp(k() * t) - 1.0) / k();
        double p = phase0 + (W - f0) / k();
        return reverses ? p + (W - Frequency(t)) / k() : p + W * (t - t1());
    }
    // Its report of the frame starting at t, stamped as a sine unit stamps it.
    SineUnitReport Report(double t, uint32_t base) const {
        uint8_t slot[ClockSyncPacketBytes] = {};
        Put(slot, 0, 0xAA000000u | uint32_t(UnitFlagSine));
        Put(slot, 5 + SineUnitStamp, base + uint32_t(int64_t(std::llround(t * SineTicksPerSecond))));
        Put(slot, 5 + SineUnitFlags, SineUnitLogarithmic | (reverses ? SineUnitReverses : 0));
        Put(slot, 5 + SineUnitFrequency, Bits(float(Frequency(t))));
        Put(slot, 5 + SineUnitTarget, Bits(float(W)));
        double p = Phase(t);
        Put(slot, 5 + SineUnitPhase, Bits(float(256.0 * (p - std::floor(p)))));
        Put(slot, 5 + SineUnitStep, Bits(float((t <= t1() ? k() : 0.0) / Fs)));
        SineUnitReport r;
        SineUnitReportDecode(slot, &r);
        return r;
    }
};

// A follower: its sweep state played frame by frame as the sweep thread does.
struct Follower {
    SineSweepState st;
    SineFollower f;
    std::vector<float> drive = std::vector<float>(size_t(SineDriveWords) * F);
    uint32_t base;
    explicit Follower(double start, uint32_t stampBase) : base(stampBase) {
        ScalingInit();
        st.frequency = start;
        st.phase.index = 200;
    }
    // The frame starting at t; answers whether the master was followed.
    bool Frame(double t, const SineUnitReport& master) {
        SineFollowFrame in;
        // The slot's stamp is one frame before the frame's start (see the
        // stamp the sweep thread publishes).
        in.slotStamp = base + uint32_t(int64_t(std::llround(t * SineTicksPerSecond - TicksPerFrame)));
        in.ticksPerFrame = TicksPerFrame;
        in.ratio = 1.0;
        in.rate = Fs;
        in.frame = F;
        double end = 0.0, offset = 0.0;
        st.endBits = 0;
        st.reflect = st.stop = false;
        bool followed = SineFollowStep(&f, &master, &st, &in, &end, &offset);
        if (!followed) {
            end = st.frequency;
            offset = 0.0;
        }
        SineOffsetPathBegin(&st, end, offset, st.multiplicative, F);
        SineSynthesise(&st, drive.data(), nullptr, Fs, F);
        SineOffsetPathEnd(&st);
        return followed;
    }
    double PhaseCycles() const { return SinePhaseWord(&st) / 256.0; }
};

double CycleDifference(double a, double b) {
    double d = a - b;
    return d - std::round(d);
}

}  // namespace

// Within a few frames on the master's frequency, then within 0.01 cycle of
// its phase, with reports that arrive a frame and a half late; once with
// stamps that wrap during the run.
TEST(SineFollower, CatchesALogarithmicMasterAndKeepsItsPhase) {
    for (uint32_t base : {0u, 0xFFFFFFFFu - uint32_t(3.0 * SineTicksPerSecond)}) {
        SCOPED_TRACE(base);
        Master m;
        Follower u(106.0, base);
        int32_t frequencyFrame = -1;
        double worstPhase = 0.0;
        for (int n = 0; n < 200; ++n) {
            const double t = n * FrameSeconds;
            ASSERT_TRUE(u.Frame(t, m.Report(t - 1.5 * FrameSeconds, base)));
            const double next = t + FrameSeconds;  // where this frame ended
            const double ratio = u.st.frequency / m.Frequency(next);
            if (frequencyFrame < 0 && std::fabs(ratio - 1.0) < 1e-3) frequencyFrame = n;
            if (n >= 60) {
                EXPECT_NEAR(ratio, 1.0, 1e-4) << n;
                worstPhase = std::max(worstPhase, std::fabs(CycleDifference(u.PhaseCycles(), m.Phase(next))));
            }
        }
        EXPECT_GE(frequencyFrame, 0);
        EXPECT_LE(frequencyFrame, 15);
        EXPECT_LT(worstPhase, 0.01);
    }
}

// The master's last report comes from before its end; the follower reverses
// (or stops) there on its own and keeps following the master's closed form.
TEST(SineFollower, ReversesOrStopsAtTheMastersEndWithoutANewReport) {
    for (bool reverses : {true, false}) {
        SCOPED_TRACE(reverses);
        Master m;
        m.f0 = 850.0;
        m.octaves = 6.0;  // 850 Hz to 1 kHz in about 2.3 s
        m.reverses = reverses;
        Follower u(850.0, 0xFFFFFF00u);
        const double lastReport = m.t1() - 0.5;
        double highest = 0.0;
        uint32_t endBits = 0;
        for (int n = 0; n < 80; ++n) {
            const double t = n * FrameSeconds;
            const double reportTime = std::min(t - FrameSeconds, lastReport);
            ASSERT_TRUE(u.Frame(t, m.Report(reportTime, u.base)));
            endBits |= u.st.endBits;
            highest = std::max(highest, u.st.frequency);
            const double next = t + FrameSeconds;
            if (n >= 20 && std::fabs(next - m.t1()) > 3 * FrameSeconds) {
                EXPECT_NEAR(u.st.frequency / m.Frequency(next), 1.0, 2e-3) << n;
                EXPECT_LT(std::fabs(CycleDifference(u.PhaseCycles(), m.Phase(next))), 0.02) << n;
            }
        }
        EXPECT_LE(highest, m.W * 1.0001);
        EXPECT_EQ(endBits, SineUpperEnd);
        const double tEnd = 80 * FrameSeconds;
        EXPECT_NEAR(u.st.frequency, m.Frequency(tEnd), 2e-3 * m.W);
        if (!reverses) {
            EXPECT_NEAR(u.st.frequency, m.W, 1e-6);
        } else {
            EXPECT_LT(u.st.frequency, 0.9 * m.W);
        }
    }
}

// A master report that is not usable leaves the follower on its own profile:
// a frequency out of range, or any of the frequency, target, phase and step
// not a number, or a report that does not come from a running sine unit.
TEST(SineFollower, UnusableMasterReportsLeaveTheOwnProfile) {
    Master m;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        int word;
        uint32_t value;
    };
    const Case cases[] = {
        {"frequency below 0.01", 5 + SineUnitFrequency, Bits(0.005f)},
        {"frequency 108 kHz", 5 + SineUnitFrequency, Bits(108000.0f)},
        {"frequency NaN", 5 + SineUnitFrequency, Bits(nan)},
        {"target NaN", 5 + SineUnitTarget, Bits(nan)},
        {"phase NaN", 5 + SineUnitPhase, Bits(nan)},
        {"step infinite", 5 + SineUnitStep, Bits(std::numeric_limits<float>::infinity())},
        {"reports stopped", 0, 0xAA000000u | uint32_t(UnitFlagSine) | uint32_t(UnitReportsStopped)},
        {"random unit", 0, 0xAA000000u | uint32_t(UnitFlagRandom)},
        {"empty slot", 0, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t slot[ClockSyncPacketBytes] = {};
        Put(slot, 0, 0xAA000000u | uint32_t(UnitFlagSine));
        Put(slot, 5 + SineUnitFlags, SineUnitLogarithmic);
        Put(slot, 5 + SineUnitFrequency, Bits(200.0f));
        Put(slot, 5 + SineUnitTarget, Bits(1000.0f));
        Put(slot, 5 + SineUnitStep, Bits(1e-7f));
        Put(slot, c.word, c.value);
        SineUnitReport r;
        SineUnitReportDecode(slot, &r);
        Follower u(150.0, 0);
        EXPECT_FALSE(u.Frame(0.0, r));
        EXPECT_EQ(u.st.frequency, 150.0);
    }
}

namespace {

void StoreSlot(int unit, uint32_t word0, const float levels[SineChannels]) {
    uint8_t slot[ClockSyncPacketBytes] = {};
    Put(slot, 0, word0 | uint32_t(unit));
    for (int c = 0; c < SineChannels; ++c) Put(slot, 5 + SineUnitLevels + c, Bits(levels[c]));
    MutexLock(&ClockSync.unitStateLock);
    std::memcpy(ClockSync.unitSlots[unit], slot, sizeof slot);
    MutexUnlock(&ClockSync.unitStateLock);
}

}  // namespace

// Levels of units 1 to 3 weighted into the master's control level; unit 4
// has stopped reporting, unit 5 reports a level that is not a number, unit 6
// runs another mode, unit 7 has no weighted channel.
TEST(SineMasterLevel, OtherUnitsJoinByStrategy) {
    ClockSyncInit(&ClockSync);
    const uint32_t sine = 0x55000000u | uint32_t(UnitFlagSine);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float one[4] = {3.0f, 9.0f, 9.0f, 9.0f}, two[4] = {9.0f, 0.5f, 9.0f, 9.0f}, three[4] = {0, 0, 0, 4.0f};
    const float big[4] = {100.0f, 100.0f, 100.0f, 100.0f}, broken[4] = {nan, 1.0f, 1.0f, 1.0f};
    StoreSlot(1, sine, one);
    StoreSlot(2, sine, two);
    StoreSlot(3, 0xAA000000u | uint32_t(UnitFlagSine), three);
    StoreSlot(4, sine | uint32_t(UnitReportsStopped), big);
    StoreSlot(5, sine, broken);
    StoreSlot(6, 0x55000000u | uint32_t(UnitFlagRandom), big);
    StoreSlot(7, sine, big);

    float weight[SineLineChannels] = {};
    weight[0] = 1.0f;             // the master's own channel 0
    weight[4 * 1 + 0] = 1.0f;     // unit 1: 3
    weight[4 * 2 + 1] = 2.0f;     // unit 2: 2 x 0.5 = 1
    weight[4 * 3 + 3] = 0.25f;    // unit 3: 1
    for (int u : {4, 5, 6}) weight[4 * u] = 1.0f;  // absent units

    SineRemoteLevels levels;
    ASSERT_TRUE(SineUnitLevelsRead(&levels, 0));
    for (int u = 0; u < ClockSyncUnitCount; ++u) EXPECT_EQ(levels.present[u], u == 1 || u == 2 || u == 3 || u == 7) << u;

    struct Case {
        double own;
        bool ownAny;
        int32_t strategy;
        double expected;
        bool holdOff;
    };
    const Case cases[] = {
        {2.0, true, 0, 2.0 + 3.0 + 1.0 + 1.0, false},
        {2.0, true, 2, 1.0, false},
        {2.0, true, 1, 3.0, true},
        {5.0, true, 1, 5.0, false},
        // The master's own level 0 at the start: no division by it.
        {0.0, true, 0, 5.0, false},
        {0.0, true, 2, 0.0, false},
        {0.0, true, 3, 3.0, true},
        // Every weighted channel on other units.
        {0.0, false, 0, 5.0, false},
        {0.0, false, 2, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.own << " " << c.ownAny << " " << c.strategy);
        bool holdOff = false;
        const double L = SineUnitsControlLevel(c.own, c.ownAny, c.strategy, weight, &levels, &holdOff);
        EXPECT_DOUBLE_EQ(L, c.expected);
        EXPECT_EQ(holdOff, c.holdOff);
    }

    // Flagged as stopped, unit 1 no longer counts.
    StoreSlot(1, sine | uint32_t(UnitReportsStopped), one);
    ASSERT_TRUE(SineUnitLevelsRead(&levels, 0));
    EXPECT_DOUBLE_EQ(SineUnitsControlLevel(2.0, true, 0, weight, &levels, nullptr), 4.0);
    std::memset(ClockSync.unitSlots, 0, sizeof ClockSync.unitSlots);
}

// The master checks the other units' enabled channels against the frame's
// drive limits, numbering them across units; the first fault stays.
TEST(SineMasterLevel, OtherUnitsChannelsTripTheDriveLimits) {
    SineRemoteLevels u;
    u.present[2] = true;
    u.level[2][1] = 5.0;  // global channel 9
    u.present[5] = true;
    u.level[5][3] = 50.0;  // global channel 23
    int32_t enable[SineLineChannels] = {};
    const float none[SineLineChannels] = {};
    SineSlot slot{};
    struct Case {
        double a, v, d;
        bool enable9, enable23;
        uint32_t bits;
        int32_t channel;
    };
    const Case cases[] = {
        {4.0, 1e20, 1e20, true, true, 0x100, 4 * 2 + 1 + 1},
        {10.0, 4.0, 1e20, true, false, 0x200, 10},
        {100.0, 100.0, 40.0, true, true, 0x400, 4 * 5 + 3 + 1},
        {4.0, 4.0, 4.0, false, false, 0, 0},  // not enabled
        {100.0, 100.0, 100.0, true, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        FaultClearAtTestStart();
        slot.accelerationLimit = c.a;
        slot.velocityLimit = c.v;
        slot.displacementLimit = c.d;
        enable[9] = c.enable9;
        enable[23] = c.enable23;
        EXPECT_EQ(SineRemoteLimitCheck(&u, enable, none, none,
            slot.accelerationLimit, slot.velocityLimit, slot.displacementLimit), c.bits);
        EXPECT_EQ(FaultFlags.load(), c.bits);
        EXPECT_EQ(FaultChannel.load(), c.channel);
    }
    // A latched fault keeps its channel.
    FaultClearAtTestStart();
    FaultRaise(FaultHostAbort, 0);
    slot.accelerationLimit = 1.0;
    enable[9] = 1;
    EXPECT_EQ(SineRemoteLimitCheck(&u, enable, none, none,
        slot.accelerationLimit, slot.velocityLimit, slot.displacementLimit), 0u);
    EXPECT_EQ(FaultChannel.load(), 0);
    FaultClearAtTestStart();
}

// A level that is not a number cannot be controlled on: on a channel the
// master weighs (in either loop) or checks, it counts as over the limit, with
// the channel numbered across units, so that the master's drive ramps down
// instead of climbing to make up for the missing level; the unit's finite
// channels still count in the control level. Unit 2 reports NaN on its
// channel 0 (global 8), infinity on channel 2 (global 10) and 0.5 on 1 and 3;
// the master's own weighted level is 0.25.
TEST(SineMasterLevel, ANonFiniteLevelOnAWeightedOrCheckedChannelTrips) {
    ClockSyncInit(&ClockSync);
    const uint32_t sine = 0x55000000u | uint32_t(UnitFlagSine);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float broken[4] = {nan, 0.5f, inf, 0.5f}, fine[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    SineSlot slot{};
    slot.accelerationLimit = 3.0;
    slot.velocityLimit = 1e20;
    slot.displacementLimit = 1e20;
    enum Use { Nothing, Enabled, Weighted, SecondWeighted };
    struct Case {
        const char* name;
        const float* levels;
        int32_t channel;  // global channel the case sets up
        Use use;
        uint32_t bits;
        int32_t faultChannel;
        double control;  // the first loop's control level (sum)
    };
    const Case cases[] = {
        {"NaN on an enabled channel", broken, 8, Enabled, 0x100, 9, 0.25},
        {"NaN on a weighted channel", broken, 8, Weighted, 0x100, 9, 0.25},
        {"NaN on a second-loop weighted channel", broken, 8, SecondWeighted, 0x100, 9, 0.25},
        {"infinity on a weighted channel", broken, 10, Weighted, 0x100, 11, 0.25},
        {"NaN on a channel neither weighted nor checked", broken, 8, Nothing, 0, 0, 0.25},
        {"a finite channel of a broken unit, weighted", broken, 9, Weighted, 0, 0, 0.75},
        {"a finite channel of a broken unit, enabled and under the limit", broken, 11, Enabled, 0, 0, 0.25},
        {"the same unit reporting numbers", fine, 8, Weighted, 0, 0, 0.75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreSlot(2, sine, c.levels);
        SineRemoteLevels u;
        ASSERT_TRUE(SineUnitLevelsRead(&u, 0));
        int32_t enable[SineLineChannels] = {};
        float weight[SineLineChannels] = {}, second[SineLineChannels] = {};
        weight[0] = 1.0f;  // the master's own channel 0, always
        if (c.use == Enabled) enable[c.channel] = 1;
        if (c.use == Weighted) weight[c.channel] = 1.0f;
        if (c.use == SecondWeighted) second[c.channel] = 1.0f;
        FaultClearAtTestStart();
        EXPECT_EQ(SineRemoteLimitCheck(&u, enable, weight, second,
            slot.accelerationLimit, slot.velocityLimit, slot.displacementLimit), c.bits);
        EXPECT_EQ(FaultFlags.load(), c.bits);
        EXPECT_EQ(FaultChannel.load(), c.faultChannel);
        EXPECT_DOUBLE_EQ(SineUnitsControlLevel(0.25, true, 0, weight, &u, nullptr), c.control);
    }
    // A latched fault keeps its channel.
    StoreSlot(2, sine, broken);
    SineRemoteLevels u;
    ASSERT_TRUE(SineUnitLevelsRead(&u, 0));
    int32_t enable[SineLineChannels] = {};
    float weight[SineLineChannels] = {};
    const float none[SineLineChannels] = {};
    weight[8] = 1.0f;
    FaultClearAtTestStart();
    FaultRaise(FaultHostAbort, 0);
    EXPECT_EQ(SineRemoteLimitCheck(&u, enable, weight, none,
        slot.accelerationLimit, slot.velocityLimit, slot.displacementLimit), 0u);
    EXPECT_EQ(FaultChannel.load(), 0);
    // An abort line on the NaN channel trips as over it.
    FaultClearAtTestStart();
    int32_t upperKind[SineLineChannels] = {}, lowerKind[SineLineChannels] = {};
    float upper[SineLineChannels] = {}, lower[SineLineChannels] = {};
    upperKind[8] = LineAbort;
    upper[8] = 1.0f;
    SineLineScales scales;
    EXPECT_EQ(SineRemoteLineChecks(&u, upperKind, lowerKind, upper, lower, false, &scales), 0x4u);
    EXPECT_EQ(FaultChannel.load(), 9);
    FaultClearAtTestStart();
    std::memset(ClockSync.unitSlots, 0, sizeof ClockSync.unitSlots);
}

// The master's limit lines on other units' channels: kind 1 lines fold their
// scales into the master's (the demand follows the tightest line of all
// units), kind 2 lines abort with the global channel; the lower abort waits
// while the hold-off stands. Unit 1 channel 1 is global channel 5, unit 3
// channel 2 global channel 14.
TEST(SineMasterLevel, OtherUnitsChannelsMeetTheirLimitLines) {
    SineRemoteLevels u;
    u.present[1] = true;
    u.level[1][1] = 2.1;
    u.present[3] = true;
    u.level[3][2] = 0.5;
    u.present[6] = false;  // absent: its lines never apply
    u.level[6][0] = 1e6;
    struct Case {
        const char* name;
        int32_t upperKind5, lowerKind14, upperKind24;
        float upper5, lower14;
        bool holdOff;
        uint32_t bits;
        int32_t channel;
        double upperScale, lowerScale;
        bool upperActive, lowerActive;
    };
    const Case cases[] = {
        {"upper abort", LineAbort, LineNone, LineAbort, 2.0f, 0.0f, false, 0x4, 6, 1e5, 1e-5, false, false},
        {"under the upper line", LineAbort, LineNone, LineNone, 2.2f, 0.0f, false, 0, 0, 1e5, 1e-5, false, false},
        {"lower abort", LineNone, LineAbort, LineNone, 0.0f, 0.8f, false, 0x8, 15, 1e5, 1e-5, false, false},
        {"lower abort held off", LineNone, LineAbort, LineNone, 0.0f, 0.8f, true, 0, 0, 1e5, 1e-5, false, false},
        {"scales", LineScale, LineScale, LineNone, 1.05f, 1.0f, false, 0, 0, 0.5, 2.0, true, true},
        {"no line value here", LineScale, LineScale, LineNone, 0.0f, 0.0f, false, 0, 0, 1e5, 1e-5, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultClearAtTestStart();
        int32_t upperKind[SineLineChannels] = {}, lowerKind[SineLineChannels] = {};
        float upper[SineLineChannels] = {}, lower[SineLineChannels] = {};
        upperKind[5] = c.upperKind5;
        upper[5] = c.upper5;
        lowerKind[14] = c.lowerKind14;
        lower[14] = c.lower14;
        upperKind[24] = c.upperKind24;
        upper[24] = 1.0f;
        SineLineScales scales;
        EXPECT_EQ(SineRemoteLineChecks(&u, upperKind, lowerKind, upper, lower, c.holdOff, &scales), c.bits);
        EXPECT_EQ(FaultFlags.load(), c.bits);
        EXPECT_EQ(FaultChannel.load(), c.channel);
        EXPECT_NEAR(scales.upper, c.upperScale, 1e-6 * c.upperScale);
        EXPECT_NEAR(scales.lower, c.lowerScale, 1e-6 * c.lowerScale);
        EXPECT_EQ(scales.upperActive, c.upperActive);
        EXPECT_EQ(scales.lowerActive, c.lowerActive);
    }
    // The master's own line asked for less: the remote one only tightens.
    FaultClearAtTestStart();
    int32_t upperKind[SineLineChannels] = {}, lowerKind[SineLineChannels] = {};
    float upper[SineLineChannels] = {}, lower[SineLineChannels] = {};
    upperKind[5] = LineScale;
    upper[5] = 1.05f;
    SineLineScales scales;
    scales.upper = 0.25;
    scales.upperActive = true;
    EXPECT_EQ(SineRemoteLineChecks(&u, upperKind, lowerKind, upper, lower, false, &scales), 0u);
    EXPECT_DOUBLE_EQ(scales.upper, 0.25);
    FaultClearAtTestStart();
}

// Both loops' control levels on the master: the first with the control
// weights, the second with the second weights, each over the own and the
// other units' channels; a follower counts only its own channels. The
// hold-off comes from either combination choosing a larger remote level.
TEST(SineMasterLevel, BothLoopsCombineTheirOwnWeights) {
    SineRemoteLevels u;
    u.present[1] = true;
    u.level[1][0] = 3.0;  // global 4
    u.level[1][1] = 0.5;  // global 5
    const double own[SineChannels] = {2.0, 1.0, 0.0, 0.0};
    float weight[SineLineChannels] = {}, second[SineLineChannels] = {};
    weight[0] = 1.0f;
    weight[4] = 1.0f;
    second[1] = 1.0f;
    second[5] = 4.0f;
    struct Case {
        int32_t unit, strategy;
        double first, second;
        bool holdOff;
    };
    const Case cases[] = {
        {0, 0, 2.0 + 3.0, 1.0 + 2.0, false},
        {0, 2, 2.0, 1.0, false},
        {0, 1, 3.0, 2.0, true},
        // A follower (unit 1): its own channels are global 4 to 7, and the
        // others' reports do not count.
        {1, 0, 2.0, 4.0 * 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.unit << " " << c.strategy);
        SineControlLevels out;
        SineControlLevelsCombine(own, weight, second, c.unit, c.strategy, &u, &out);
        EXPECT_DOUBLE_EQ(out.first, c.first);
        EXPECT_DOUBLE_EQ(out.second, c.second);
        EXPECT_EQ(out.holdOff, c.holdOff);
    }
    // Only the second combination chooses the remote level: hold-off all the same.
    second[5] = 1.0f;
    weight[4] = 0.0f;
    SineControlLevels out;
    SineControlLevelsCombine(own, weight, second, 0, 1, &u, &out);
    EXPECT_DOUBLE_EQ(out.first, 2.0);
    EXPECT_DOUBLE_EQ(out.second, 1.0);
    EXPECT_FALSE(out.holdOff);
    u.level[1][1] = 1.5;
    SineControlLevelsCombine(own, weight, second, 0, 1, &u, &out);
    EXPECT_DOUBLE_EQ(out.second, 1.5);
    EXPECT_TRUE(out.holdOff);
}

// The sine I/O thread's per-sub-block checks: the order of the tolerance
// aborts, the channel and control-level limits, the first fault only, and the
// limit lines' aborts and scales.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/FaultLatch.h"
#include "modes/sine/SineFaultChecks.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

class SineChecks : public ::testing::Test {
protected:
    void SetUp() override { FaultClearAtTestStart(); }
    void TearDown() override { FaultClearAtTestStart(); }

    // A sub-block with demand 1, tolerances 0.5 .. 1.2, no limits.
    static SineCheckInputs Base(double L) {
        SineCheckInputs in;
        in.control = L;
        in.demand = 1.0;
        in.lowerTolerance = 0.5;
        in.upperTolerance = 1.2;
        return in;
    }
    uint32_t Run(const SineCheckInputs& in, uint32_t* bits = nullptr) {
        uint32_t b = 0;
        uint32_t raised = SineFaultChecks(&state, &in, &b, &scales);
        if (bits != nullptr) *bits = b;
        return raised;
    }
    SineCheckState state;
    SineLineScales scales;
};

// The control level outside a tolerance: how many sub-blocks until the abort,
// and the alarm bit before it.
TEST_F(SineChecks, ToleranceAbortsAtOnceOrOnTheThirdSubBlockAndAlarmsBefore) {
    struct Case {
        const char* name;
        double level;            // x the tolerance
        bool upper;
        bool holdOff;
        int32_t subBlocks;       // sub-blocks outside in a row
        uint32_t fault;          // FaultFlags after them
        uint32_t lastAlarm;      // the slot bits of the last sub-block
    };
    const Case cases[] = {
        {"twice the upper, once", 2.01, true, false, 1, SineUpperToleranceAbort, 0},
        {"1.5 x upper, once", 1.5, true, false, 1, 0, SineUpperAlarm},
        {"1.5 x upper, twice", 1.5, true, false, 2, 0, SineUpperAlarm},
        {"1.5 x upper, three times", 1.5, true, false, 3, SineUpperToleranceAbort, 0},
        {"a tenth of the lower less a bit, once", 0.099, false, false, 1, SineLowerToleranceAbort, 0},
        {"half the lower, twice", 0.5, false, false, 2, 0, SineLowerAlarm},
        {"half the lower, three times", 0.5, false, false, 3, SineLowerToleranceAbort, 0},
        {"below the lower under the hold-off", 0.05, false, true, 5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultClearAtTestStart();
        state = SineCheckState{};
        uint32_t bits = 0;
        for (int32_t i = 0; i < c.subBlocks; ++i) {
            SineCheckInputs in = Base(c.upper ? 1.2 * c.level : 0.5 * c.level);
            in.holdOff = c.holdOff;
            Run(in, &bits);
        }
        EXPECT_EQ(FaultFlags.load(), c.fault);
        EXPECT_EQ(bits, c.lastAlarm);
        if (c.fault != 0) {
            EXPECT_EQ(FaultChannel.load(), 0);
        }
        EXPECT_EQ(state.holdOffUsed, c.holdOff);
    }
}

// One counter for both tolerances, restarted whenever L is back inside: two
// sub-blocks over, one inside, two under never abort; two over then one under
// (without coming back) does.
TEST_F(SineChecks, TheSharedCounterRestartsInsideBothTolerances) {
    for (double L : {1.5 * 1.2, 1.5 * 1.2, 1.0, 0.4, 0.4, 1.0, 1.5 * 1.2, 1.5 * 1.2, 1.0}) Run(Base(L));
    EXPECT_EQ(FaultFlags.load(), 0u);
    for (double L : {1.5 * 1.2, 1.5 * 1.2, 0.4}) Run(Base(L));
    EXPECT_EQ(FaultFlags.load(), SineLowerToleranceAbort);
}

// No tolerance check without a demand, under the drive monitor, or without a
// lower tolerance; a control level that is not a number aborts at once.
TEST_F(SineChecks, ToleranceChecksRunOnlyWithADemandAndCatchABrokenLevel) {
    SineCheckInputs in = Base(10.0);
    in.demand = 0.0;
    EXPECT_EQ(Run(in), 0u);
    in = Base(10.0);
    in.monitorRunning = true;
    EXPECT_EQ(Run(in), 0u);
    in = Base(0.0);
    in.lowerTolerance = 0.0;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Run(in), 0u);
    EXPECT_EQ(FaultFlags.load(), 0u);
    EXPECT_EQ(Run(Base(NaN)), SineUpperToleranceAbort);
}

// Channel levels against the three drive limits in order, with the channel
// of this unit; the control level itself with the limit-check flag.
TEST_F(SineChecks, ChannelAndControlLevelLimits) {
    struct Case {
        const char* name;
        int32_t unit;
        int32_t channel;  // -1: the control level
        double level;
        bool enabled;
        bool limitCheck;
        uint32_t fault;
        int32_t faultChannel;
    };
    const Case cases[] = {
        {"acceleration on channel 2 of unit 0", 0, 2, 11.0, true, false, SineAccelerationFault, 3},
        {"velocity on channel 0 of unit 1", 1, 0, 6.0, true, false, SineVelocityFault, 5},
        {"displacement on channel 3 of unit 7", 7, 3, 2.5, true, false, SineDisplacementFault, 32},
        {"a reading that is not a number", 0, 1, NaN, true, false, SineAccelerationFault, 2},
        {"a channel not enabled", 0, 1, 50.0, false, false, 0, 0},
        {"the control level with the flag", 0, -1, 6.0, true, true, SineVelocityFault, -1},
        {"the control level without it", 0, -1, 60.0, true, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultClearAtTestStart();
        SineCheckInputs in = Base(1.0);
        in.upperTolerance = 1e20;
        in.unit = c.unit;
        in.accelerationLimit = 10.0;
        in.velocityLimit = 5.0;
        in.displacementLimit = 2.0;
        in.limitCheck = c.limitCheck;
        if (c.channel >= 0) {
            in.level[c.channel] = c.level;
            in.enabled[c.channel] = c.enabled;
        } else {
            in.control = c.level;
        }
        Run(in);
        EXPECT_EQ(FaultFlags.load(), c.fault);
        EXPECT_EQ(FaultChannel.load(), c.faultChannel);
    }
}

// With a fault latched no check records anything more: not the bit, not the
// channel.
TEST_F(SineChecks, ALatchedFaultBlocksEveryLaterOne) {
    SineCheckInputs in = Base(1.0);
    in.level[1] = 20.0;
    in.enabled[1] = true;
    in.accelerationLimit = 10.0;
    Run(in);
    ASSERT_EQ(FaultFlags.load(), SineAccelerationFault);
    ASSERT_EQ(FaultChannel.load(), 2);

    SineCheckInputs later = Base(5.0);  // far over the upper tolerance
    later.level[3] = 20.0;
    later.enabled[3] = true;
    later.accelerationLimit = 10.0;
    later.limitCheck = true;
    later.velocityLimit = 1.0;
    later.upperKind[2] = LineAbort;
    later.upperLine[2] = 1.0;
    later.level[2] = 3.0;
    uint32_t bits = 0;
    EXPECT_EQ(Run(later, &bits), 0u);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(FaultFlags.load(), SineAccelerationFault);
    EXPECT_EQ(FaultChannel.load(), 2);
}

// Abort lines: over the upper or under the lower line, with the channel; the
// hold-off spares the lower one; a value of 0 is no limit there.
TEST_F(SineChecks, AbortLinesRaiseTheirBitsWithTheChannel) {
    struct Case {
        const char* name;
        bool upper;
        double line;
        double level;
        bool holdOff;
        uint32_t fault;
    };
    const Case cases[] = {
        {"upper line at 2, level 2.1", true, 2.0, 2.1, false, SineUpperLineAbort},
        {"upper line at 2, level 1.9", true, 2.0, 1.9, false, 0},
        {"upper line, a level that is not a number", true, 2.0, NaN, false, SineUpperLineAbort},
        {"upper line with no limit here", true, 0.0, 50.0, false, 0},
        {"lower line at 1, level 0.9", false, 1.0, 0.9, false, SineLowerLineAbort},
        {"lower line at 1, level 1.1", false, 1.0, 1.1, false, 0},
        {"lower line under the hold-off", false, 1.0, 0.2, true, 0},
        {"lower line with no limit here", false, 0.0, 0.0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultClearAtTestStart();
        SineCheckInputs in = Base(1.0);
        in.unit = 1;
        in.holdOff = c.holdOff;
        in.level[2] = c.level;
        if (c.upper) {
            in.upperKind[2] = LineAbort;
            in.upperLine[2] = c.line;
        } else {
            in.lowerKind[2] = LineAbort;
            in.lowerLine[2] = c.line;
        }
        Run(in);
        EXPECT_EQ(FaultFlags.load(), c.fault);
        EXPECT_EQ(FaultChannel.load(), c.fault != 0 ? 4 + 2 + 1 : 0);
    }
}

// Scaling lines: the tightest upper and the largest lower scale of the
// channels near their lines; a silent channel asks for nothing (its lower
// scale would be infinite and the demand NaN), nor does a channel far below
// its upper line.
TEST_F(SineChecks, ScalingLinesGiveTheirScalesOnlyWhereTheyPull) {
    SineCheckInputs in = Base(1.0);
    in.upperKind[0] = in.upperKind[1] = LineScale;
    in.upperLine[0] = 4.0;
    in.level[0] = 2.0;    // scale 2
    in.upperLine[1] = 3.0;
    in.level[1] = 2.0;    // scale 1.5: the tighter one
    in.lowerKind[2] = in.lowerKind[3] = LineScale;
    in.lowerLine[2] = 1.0;
    in.level[2] = 0.0;    // silent: skipped
    in.lowerLine[3] = 0.5;
    in.level[3] = 0.25;   // scale 2
    Run(in);
    EXPECT_EQ(FaultFlags.load(), 0u);
    EXPECT_TRUE(scales.upperActive);
    EXPECT_DOUBLE_EQ(scales.upper, 1.5);
    EXPECT_TRUE(scales.lowerActive);
    EXPECT_DOUBLE_EQ(scales.lower, 2.0);

    // Far below the upper line (at most 1 % of it), silent under the lower
    // line, or a reading that is not a number: no line pulls.
    SineCheckInputs quiet = Base(1.0);
    quiet.upperKind[0] = LineScale;
    quiet.upperLine[0] = 100.0;
    quiet.level[0] = 0.5;
    quiet.upperKind[1] = LineScale;
    quiet.upperLine[1] = 1.0;
    quiet.level[1] = NaN;
    quiet.lowerKind[2] = LineScale;
    quiet.lowerLine[2] = 1.0;
    quiet.level[2] = 0.0;
    Run(quiet);
    EXPECT_FALSE(scales.upperActive);
    EXPECT_FALSE(scales.lowerActive);
    EXPECT_TRUE(std::isfinite(scales.upper));
    EXPECT_TRUE(std::isfinite(scales.lower));
}

}  // namespace

// The arithmetic of the system check's I/O thread: ramp factors and the level
// ramp, the tracking-filter measurement, the limit check and the drive counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/Process.h"
#include "dsp/TableOscillator.h"
#include "modes/syscheck/Syscheck.h"

namespace {

class SyscheckArithmetic : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ScalingInit(); }
};

TEST_F(SyscheckArithmetic, RampFactors) {
    const float nan = std::nanf("");
    const double stop = std::pow(10.0, -40.0 * 0.0064 / 20.0);  // 40 dB/s over 6.4 ms
    struct Case {
        float up, down;
        int32_t block;
        double rate;
        double u, d, f;
    } cases[] = {
        // 6 dB/s, one packet of 256 at 40000 Hz: 6.4 ms, 0.0384 dB.
        {6.0f, 6.0f, 256, 40000.0, 1.0044308, 1.0 / 1.0044308, 1.0 / 1.0044308},
        {20.0f, 40.0f, 1024, 10000.0, std::pow(10.0, 20.0 * 0.1024 / 20.0), std::pow(10.0, -40.0 * 0.1024 / 20.0),
         std::pow(10.0, -20.0 * 0.1024 / 20.0)},
        // A slow down-rate stands as it is: 1 dB/s.
        {6.0f, 1.0f, 256, 40000.0, 1.0044308, std::pow(10.0, -0.0064 / 20.0), 1.0 / 1.0044308},
        // Rates of 0, negative or not a number: no rise, and the falls (the
        // down-rate's and a lowered amplitude's) at the stop's 40 dB/s, so
        // that no ramp-down holds, grows or cuts.
        {0.0f, 0.0f, 256, 40000.0, 1.0, stop, stop},
        {-6.0f, -6.0f, 256, 40000.0, 1.0, stop, stop},
        {nan, nan, 256, 40000.0, 1.0, stop, stop},
        {6.0f, -std::numeric_limits<float>::infinity(), 256, 40000.0, 1.0044308, stop, 1.0 / 1.0044308},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.up);
        SyscheckRamp r = SyscheckRampFactors(c.up, c.down, c.block, c.rate);
        EXPECT_NEAR(r.up, c.u, 1e-6);
        EXPECT_NEAR(r.down, c.d, 1e-6);
        EXPECT_NEAR(r.fall, c.f, 1e-6);
        EXPECT_LE(r.down, 1.0f);
    }
}

// Runs the level for a number of packets towards a target.
float Ramp(float level, float target, bool faulted, const SyscheckRamp& r, int packets, int* limited = nullptr) {
    for (int i = 0; i < packets; ++i) {
        bool l = false;
        level = SyscheckNextLevel(level, target, faulted, r, &l);
        if (limited && l) ++*limited;
    }
    return level;
}

TEST_F(SyscheckArithmetic, LevelRisesAndFallsAtTheSetRates) {
    const double tp = 256.0 / 40000.0;
    SyscheckRamp r = SyscheckRampFactors(20.0f, 40.0f, 256, 40000.0);
    // From rest: the floor times u, then 20 dB/s until the target.
    bool limited = false;
    float l = SyscheckNextLevel(0.0f, 1.0f, false, r, &limited);
    EXPECT_FLOAT_EQ(l, LevelFloor * r.up);
    int packets = int(1.0 / tp);  // one second
    float a = Ramp(0.01f, 1.0f, false, r, 1);
    float b = Ramp(a, 1.0f, false, r, packets);
    EXPECT_NEAR(20.0 * std::log10(b / a), 20.0, 0.05);
    int count = 0;
    float top = Ramp(0.01f, 1.0f, false, r, 5 * packets, &count);
    EXPECT_EQ(top, 1.0f);
    EXPECT_GT(count, 0);
    // A lower target is reached at the up-rate, not at the down-rate.
    float c = Ramp(1.0f, 0.5f, false, r, packets / 4);
    EXPECT_NEAR(20.0 * std::log10(1.0 / c), 20.0 * 0.25, 0.05);
    EXPECT_EQ(Ramp(1.0f, 0.5f, false, r, 2 * packets), 0.5f);
    // Fault or zero target: the down-rate, then 0 below the floor.
    float d = Ramp(1.0f, 1.0f, true, r, packets);
    EXPECT_NEAR(20.0 * std::log10(1.0 / d), 40.0, 0.1);
    EXPECT_NEAR(Ramp(1.0f, 0.0f, false, r, packets), d, 1e-7);
    EXPECT_EQ(Ramp(1.0f, 0.0f, false, r, 10 * packets), 0.0f);
    EXPECT_EQ(SyscheckNextLevel(LevelFloor * 0.5f, 0.0f, false, r, &limited), 0.0f);
}

// Without rates the level cannot rise past the floor, but nothing holds or
// cuts it on the way down: a fault, an amplitude of 0 and a lowered amplitude
// all fall at the stop's 40 dB/s (a second of packets: 40 dB), to silence.
TEST_F(SyscheckArithmetic, WithoutRatesTheLevelStopsAtTheFloorAndFallsAtTheStopRate) {
    SyscheckRamp r = SyscheckRampFactors(0.0f, 0.0f, 256, 40000.0);
    EXPECT_EQ(Ramp(0.0f, 1.0f, false, r, 100), LevelFloor);
    const int second = 40000 / 256;
    auto db = [](float from, float to) { return 20.0 * std::log10(double(from) / double(to)); };
    struct Case {
        const char* name;
        float target;
        bool faulted;
        float end;
    } cases[] = {{"fault", 1.0f, true, 0.0f}, {"amplitude 0", 0.0f, false, 0.0f}, {"amplitude a thousandth", 0.001f, false, 0.001f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int limited = 0;
        const float a = Ramp(1.0f, c.target, c.faulted, r, 1);
        EXPECT_NEAR(db(1.0f, a), 40.0 * 256.0 / 40000.0, 1e-3) << "no step";
        EXPECT_NEAR(db(1.0f, Ramp(1.0f, c.target, c.faulted, r, second, &limited)), 40.0 * second * 256.0 / 40000.0, 0.01);
        EXPECT_EQ(Ramp(1.0f, c.target, c.faulted, r, 4 * second), c.end);
    }
    // The same with a negative down-rate, and with one that is not a number.
    for (float down : {-60.0f, std::nanf("")}) {
        SyscheckRamp bad = SyscheckRampFactors(6.0f, down, 256, 40000.0);
        EXPECT_NEAR(db(1.0f, Ramp(1.0f, 1.0f, true, bad, second)), 40.0 * second * 256.0 / 40000.0, 0.01);
    }
}

// A slow positive down-rate stands as the host set it: a fault at 1 dB/s
// falls 1 dB in a second, no faster.
TEST_F(SyscheckArithmetic, ASlowDownRateStands) {
    SyscheckRamp r = SyscheckRampFactors(6.0f, 1.0f, 256, 40000.0);
    const float l = Ramp(1.0f, 1.0f, true, r, 40000 / 256);
    EXPECT_NEAR(20.0 * std::log10(1.0 / double(l)), 256.0 * (40000 / 256) / 40000.0, 0.01);
}

// The tracking filters against a known sine: the reference is the table
// oscillator, the input a sine of amplitude A and phase phi at the same
// frequency; after settling the pair reads A and phi.
TEST_F(SyscheckArithmetic, TrackingFiltersMeasureAmplitudeAndPhase) {
    struct Case {
        double frequency, rate, amplitude, phase;
        float relative, maximum;
    } cases[] = {
        {100.0, 40000.0, 1.0, 0.0, 0.1f, 100.0f},
        {250.0, 40000.0, 0.37, 0.8, 0.1f, 100.0f},
        {1000.0, 20000.0, 2.5, -2.0, 0.1f, 20.0f},
        {10000.0, 40000.0, 0.5, 1.2, 0.1f, 100.0f},  // a quarter of the rate
        {30.0, 10000.0, 4.0, 3.0, 1.0f, 100.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        TrackingCoefficients k = SyscheckTrackingCoefficients(c.frequency, c.relative, c.maximum, c.rate);
        double bandwidth = std::min(double(c.relative) * c.frequency, double(c.maximum));
        EXPECT_NEAR(k.g, bandwidth * 2.0 * M_PI / c.rate, 1e-15);
        TableOscillator o;
        float d = OscillatorIncrement(c.frequency, c.rate);
        TrackingState s{0, 0, 0}, q{0, 0, 0};
        double phase = 0.0;
        // Settling: about 20 time constants of the bandwidth.
        int n = int(20.0 * c.rate / bandwidth);
        for (int i = 0; i < n; ++i) {
            float ref[3];
            OscillatorFill(&o, d, ref, 1);
            phase = (o.index + o.fraction) * 2.0 * M_PI / 256.0;
            double x = c.amplitude * std::sin(phase + c.phase);
            TrackingStep(&s, k, x * ref[0]);
            TrackingStep(&q, k, x * ref[1]);
        }
        EXPECT_NEAR(2.0 * std::sqrt(s.y * s.y + q.y * q.y), c.amplitude, 1e-3 * c.amplitude);
        EXPECT_NEAR(std::atan2(q.y, s.y), c.phase, 2e-3);
    }
    // The second-integrator feed at a quarter of the rate and above.
    TrackingCoefficients k = SyscheckTrackingCoefficients(10000.0, 0.1f, 100.0f, 40000.0);
    EXPECT_DOUBLE_EQ(k.c, 0.25 * k.g * k.g);
    k = SyscheckTrackingCoefficients(1000.0, 0.1f, 100.0f, 40000.0);
    EXPECT_DOUBLE_EQ(k.c, 0.5 * k.g * k.g / (1.0 - std::cos(4.0 * M_PI * 1000.0 / 40000.0)));
    // Bandwidth settings are held to their ranges.
    EXPECT_NEAR(SyscheckTrackingCoefficients(100.0, 5.0f, 1000.0f, 40000.0).g, 100.0 * 2 * M_PI / 40000.0, 1e-15);
    EXPECT_NEAR(SyscheckTrackingCoefficients(100.0, 0.0f, 1000.0f, 40000.0).g, 0.01 * 2 * M_PI / 40000.0, 1e-15);
    EXPECT_NEAR(SyscheckTrackingCoefficients(100.0, 0.5f, 0.0f, 40000.0).g, 1.0 * 2 * M_PI / 40000.0, 1e-15);
    EXPECT_NEAR(SyscheckTrackingCoefficients(100.0, std::nanf(""), std::nanf(""), 40000.0).g,
                0.01 * 2 * M_PI / 40000.0, 1e-15);
}

TEST_F(SyscheckArithmetic, LimitCheckFindsTheFirstChannelOverALimit) {
    const float nan = std::nanf("");
    struct Case {
        float values[4];
        bool checked[4];
        uint32_t bit;
        int32_t channel;
    } cases[] = {
        {{1, 1, 1, 1}, {true, true, true, true}, 0, 0},
        {{11, 1, 1, 1}, {true, true, true, true}, FaultAcceleration, 0},
        {{1, 6, 1, 1}, {true, true, true, true}, FaultVelocity, 1},
        {{1, 1, 1, 3}, {true, true, true, true}, FaultDisplacement, 3},
        {{1, 6, 11, 1}, {true, true, true, true}, FaultVelocity, 1},  // channel order, not severity
        {{11, 1, 3, 1}, {false, true, true, false}, FaultDisplacement, 2},
        {{11, 11, 11, 11}, {false, false, false, false}, 0, 0},
        // A reading that is not finite trips a checked channel (a broken
        // input must not blind the limits), even against a limit of infinity.
        {{1, nan, 1, 1}, {true, true, true, true}, FaultAcceleration, 1},
        {{1, 1, INFINITY, 1}, {true, true, true, true}, FaultAcceleration, 2},
        {{1, 1, 1, -INFINITY}, {true, true, true, true}, FaultAcceleration, 3},
        {{nan, 1, 1, 1}, {false, true, true, true}, 0, 0},
    };
    for (const Case& c : cases) {
        int32_t channel = -1;
        uint32_t bit = SyscheckLimitCheck(c.values, c.checked, 10.0, 5.0, 2.0, &channel);
        EXPECT_EQ(bit, c.bit);
        if (bit != 0) {
            EXPECT_EQ(channel, c.channel);
        }
    }
    for (const Case& c : cases) {
        int32_t channel = -1;
        const bool finite = std::isfinite(c.values[0]) && std::isfinite(c.values[1]) &&
                            std::isfinite(c.values[2]) && std::isfinite(c.values[3]);
        uint32_t bit = SyscheckLimitCheck(c.values, c.checked, INFINITY, INFINITY, INFINITY, &channel);
        EXPECT_EQ(bit, finite ? 0u : c.bit);
        if (bit != 0) {
            EXPECT_EQ(channel, c.channel);
        }
    }
}

}  // namespace

namespace {

// The second output word by AuxOutput type: the drive inverted (1), the drive
// again (11), a level (4, 10), else the offset alone, for any type the host
// may have sent.
TEST_F(SyscheckArithmetic, SecondOutputByType) {
    const float drive = 0.75f, parameter = 2.5f, offset = -0.125f, scale = 100.0f;
    struct Case {
        int32_t type;
        float expected;
    } cases[] = {
        {1, (offset - drive) * scale},
        {11, (drive + offset) * scale},
        {4, (offset + parameter) * scale},
        {10, (offset + parameter) * scale},
        {0, offset * scale},
        {2, offset * scale},
        {3, offset * scale},
        {5, offset * scale},
        {12, offset * scale},
        {-1, offset * scale},
        {std::numeric_limits<int32_t>::min(), offset * scale},
        {std::numeric_limits<int32_t>::max(), offset * scale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_FLOAT_EQ(SyscheckSecondOutput(c.type, drive, parameter, offset, scale), c.expected);
    }
}

}  // namespace

namespace {

// An infinite target would drive the level to infinity, where the drive is
// no longer a number (sent as 0: a cut from full scale) and no down factor
// brings it back. It counts as no target: the level ramps down.
TEST_F(SyscheckArithmetic, InfiniteTargetRampsDown) {
    SyscheckRamp r = SyscheckRampFactors(6000.0f, 40.0f, 256, 40000.0);
    const float inf = std::numeric_limits<float>::infinity();
    bool limited = false;
    EXPECT_LT(SyscheckNextLevel(1.0f, inf, false, r, &limited), 1.0f);
    EXPECT_EQ(SyscheckNextLevel(0.0f, inf, false, r, &limited), 0.0f);
    // The largest finite target is reached and held, never overshot.
    float level = Ramp(1.0f, std::numeric_limits<float>::max(), false, r, 100000);
    EXPECT_EQ(level, std::numeric_limits<float>::max());
}

}  // namespace

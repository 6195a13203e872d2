// The table oscillator of the test sines.
#include "dsp/TableOscillator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/Process.h"

namespace {

class Oscillator : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ScalingInit(); }
};

TEST_F(Oscillator, FirstSamplesOfTheTableCases) {
    struct Case {
        double frequency, rate;
        float increment;
        int32_t index[2];
        float fraction[2];
    } cases[] = {
        {250.0, 40000.0, 1.6f, {1, 3}, {0.6f, 0.2f}},
        {20000.0, 40000.0, 128.0f, {128, 0}, {0.0f, 0.0f}},  // rate / 2
        {10000.0, 40000.0, 64.0f, {64, 128}, {0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        float d = OscillatorIncrement(c.frequency, c.rate);
        EXPECT_EQ(d, c.increment);
        TableOscillator o;
        for (int i = 0; i < 2; ++i) {
            float out[3];
            OscillatorFill(&o, d, out, 1);
            EXPECT_EQ(o.index, c.index[i]);
            EXPECT_NEAR(o.fraction, c.fraction[i], 1e-6);
            double phase = (o.index + o.fraction) * 2.0 * M_PI / 256.0;
            EXPECT_NEAR(out[0], std::sin(phase), 1e-6);
            EXPECT_NEAR(out[1], std::cos(phase), 1e-6);
            EXPECT_EQ(out[2], 0.0f);
        }
    }
    // At rate / 2 the samples are exactly the table's (sin pi, cos pi) and (sin 0, cos 0).
    TableOscillator o;
    float out[6];
    OscillatorFill(&o, 128.0f, out, 2);
    EXPECT_EQ(out[0], SineTable[128]);
    EXPECT_EQ(out[1], CosineTable[128]);
    EXPECT_EQ(out[3], SineTable[0]);
    EXPECT_EQ(out[4], CosineTable[0]);
}

// The interpolated, corrected table stays within 1e-6 of the exact circle,
// and the phase runs on across calls and frequency changes without a jump.
TEST_F(Oscillator, FollowsTheExactSineAcrossBlocksAndFrequencyChanges) {
    const double rate = 40000.0;
    TableOscillator o;
    double phase = 0.0;  // in table entries
    float worst = 0.0f;
    for (double f : {100.0, 250.0, 1234.5, 9999.0, 17.25}) {
        float d = OscillatorIncrement(f, rate);
        for (int block = 0; block < 20; ++block) {
            std::vector<float> out(3 * 64);
            OscillatorFill(&o, d, out.data(), 64);
            for (int i = 0; i < 64; ++i) {
                phase = std::fmod(phase + double(d), 256.0);
                double a = phase * 2.0 * M_PI / 256.0;
                worst = std::max(worst, float(std::fabs(out[3 * i] - std::sin(a))));
                worst = std::max(worst, float(std::fabs(out[3 * i + 1] - std::cos(a))));
            }
        }
    }
    EXPECT_LT(worst, 2e-5f);  // the phase sum in float drifts slowly from the double reference
    // Against its own phase the error is that of the table alone.
    float own = 0.0f;
    TableOscillator p;
    float d = OscillatorIncrement(1234.5, rate);
    std::vector<float> out(3 * 4000);
    OscillatorFill(&p, d, out.data(), 4000);
    TableOscillator q;
    for (int i = 0; i < 4000; ++i) {
        float one[3];
        OscillatorFill(&q, d, one, 1);
        double a = (q.index + q.fraction) * 2.0 * M_PI / 256.0;
        own = std::max(own, float(std::fabs(one[0] - std::sin(a))));
        own = std::max(own, float(std::fabs(out[3 * i] - one[0])));
    }
    EXPECT_LT(own, 1e-6f);
}

// Frequencies at or above the rate, negative ones, and increments that are
// not numbers keep the index inside the 257-entry tables (AddressSanitizer
// would see a read past them).
TEST_F(Oscillator, AnyIncrementStaysInsideTheTable) {
    const float inf = std::numeric_limits<float>::infinity();
    for (float d : {256.0f, 300.5f, 1e9f, -1.6f, -300.25f, -1e9f, 255.9999f, 3e38f}) {
        SCOPED_TRACE(d);
        TableOscillator o;
        std::vector<float> out(3 * 300);
        OscillatorFill(&o, d, out.data(), 300);
        EXPECT_GE(o.index, 0);
        EXPECT_LT(o.index, 256);
        EXPECT_GE(o.fraction, 0.0f);
        EXPECT_LT(o.fraction, 1.0f);
        for (float v : out) EXPECT_TRUE(std::isfinite(v));
    }
    for (float d : {std::nanf(""), inf, -inf}) {
        TableOscillator o;
        float out[6];
        OscillatorFill(&o, d, out, 2);
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[1], 0.0f);
        EXPECT_EQ(o.index, 0);
    }
}

TEST_F(Oscillator, OnlyFiniteFrequenciesAboveTheMinimumRun) {
    EXPECT_FALSE(OscillatorRuns(0.0));
    EXPECT_FALSE(OscillatorRuns(0.0001));
    EXPECT_FALSE(OscillatorRuns(-5.0));
    EXPECT_FALSE(OscillatorRuns(std::nan("")));
    EXPECT_FALSE(OscillatorRuns(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(OscillatorRuns(0.00011));
    EXPECT_TRUE(OscillatorRuns(50000.0));
    float out[9];
    OscillatorFillConstant(out, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[3 * i], 1.0f);
        EXPECT_EQ(out[3 * i + 1], 0.0f);
        EXPECT_EQ(out[3 * i + 2], 0.0f);
    }
}

}  // namespace

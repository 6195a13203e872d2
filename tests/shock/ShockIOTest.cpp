#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/Process.h"
#include "modes/shock/Shock.h"

namespace {

// The second output word by type: the drive negated, the frame's level
// count as it is, the parameter, the auxiliary stream, or 0 V, each through
// the second output's offset and scale and rounded half away from zero.
TEST(ShockIOWords, SecondOutputWordByAuxiliaryType) {
    ScalingInit();
    const float drive = 0.25f, aux = -0.125f, parameter = 2.0f, offset = 0.5f, scale = 10.0f;
    const int32_t level = 123456789;  // beyond the D/A range: the level types pass it unclipped
    struct Row {
        int32_t type;
        int32_t word;
    } rows[] = {
        {1, 3},   // (0.5 - 0.25) x 10 = 2.5, away from zero
        {2, level}, {3, level}, {6, level}, {10, level},
        {4, 25},  // (2 + 0.5) x 10
        {11, 4},  // (-0.125 + 0.5) x 10 = 3.75
        {0, 5}, {5, 5}, {12, 5},
    };
    for (const Row& r : rows) {
        bool finite = false;
        EXPECT_EQ(ShockSecondWord(r.type, drive, aux, level, parameter, offset, scale, &finite), r.word)
            << "type " << r.type;
        EXPECT_TRUE(finite);
    }
    bool finite = true;
    EXPECT_EQ(ShockSecondWord(11, drive, NAN, level, parameter, offset, scale, &finite), 0);
    EXPECT_FALSE(finite);
    EXPECT_EQ(ShockSecondWord(11, drive, 1e30f, level, parameter, offset, scale, &finite), int32_t(CountMaxF));
}

// While faulted the drive falls by the factor per sample and is exactly 0
// once the gain is below 1e-8; a fault cleared mid-ramp leaves the ramp
// running at its rate down to that floor (a fade within the packet would cut
// the output by tens of dB in a few milliseconds); without either the packet
// passes unchanged.
TEST(ShockIOWords, AbortRampFadesAndEndsAtExactlyZero) {
    const int32_t n = 64;
    std::vector<float> drive(n, 1.0f), aux(n, -2.0f);
    float g = ShockAbortRamp(1.0f, 0.5f, true, drive.data(), aux.data(), n);
    EXPECT_FLOAT_EQ(drive[0], 1.0f);
    EXPECT_FLOAT_EQ(drive[1], 0.5f);
    EXPECT_FLOAT_EQ(aux[3], -0.25f);
    EXPECT_EQ(g, 0.0f);  // 0.5^64 is below 1e-8

    // Cleared mid-ramp, with the fault or without it: the same fall.
    for (bool faulted : {true, false}) {
        std::vector<float> d2(n, 1.0f), a2(n, -1.0f);
        g = ShockAbortRamp(0.5f, 0.9f, faulted, d2.data(), a2.data(), n);
        EXPECT_NEAR(g, 0.5 * std::pow(0.9, n), 1e-5 * g) << faulted;
        for (int32_t i = 0; i < n; ++i) {
            const double want = 0.5 * std::pow(0.9, i);
            ASSERT_NEAR(d2[size_t(i)], want, 1e-5 * want) << faulted << " " << i;
            ASSERT_FLOAT_EQ(a2[size_t(i)], -d2[size_t(i)]) << faulted << " " << i;
        }
        std::vector<float> d5(n, 1.0f), a5(n, 1.0f);
        EXPECT_EQ(ShockAbortRamp(2e-8f, 0.5f, faulted, d5.data(), a5.data(), n), 0.0f) << "the floor";
    }

    std::vector<float> d3(n, 1.0f), a3(n, 1.0f);
    EXPECT_EQ(ShockAbortRamp(1.0f, 0.9f, false, d3.data(), a3.data(), n), 1.0f);
    EXPECT_EQ(d3, std::vector<float>(n, 1.0f));
    // A gain of 0 stays 0: nothing passes until an idle frame restores it.
    std::vector<float> d4(n, 1.0f), a4(n, 1.0f);
    EXPECT_EQ(ShockAbortRamp(0.0f, 0.9f, true, d4.data(), a4.data(), n), 0.0f);
    EXPECT_EQ(d4, std::vector<float>(n, 0.0f));
}

// After a board restart the output climbs back by the factor per sample up to
// exactly 1 and no further; while held (a fault, an abort ramp) it stops
// climbing, so that the abort ramp applied on top of it falls at its own
// rate instead of being cancelled by the climb; at 1 nothing changes.
TEST(ShockIOWords, ResumeRampClimbsToOneAndHoldsUnderAnAbort) {
    const int32_t n = 64;
    std::vector<float> drive(n, 1.0f), aux(n, -1.0f);
    float r = ShockResumeRamp(0.5f, 1.25f, false, drive.data(), aux.data(), n);
    EXPECT_EQ(r, 1.0f);
    EXPECT_FLOAT_EQ(drive[0], 0.5f);
    EXPECT_FLOAT_EQ(drive[1], 0.625f);
    EXPECT_FLOAT_EQ(aux[2], -0.78125f);
    EXPECT_FLOAT_EQ(drive[n - 1], 1.0f);

    // Held under the abort ramp: the two together fall at the ramp's rate.
    std::vector<float> d2(n, 1.0f), a2(n, 1.0f);
    r = ShockResumeRamp(0.01f, 1.25f, true, d2.data(), a2.data(), n);
    EXPECT_EQ(r, 0.01f);
    const float g = ShockAbortRamp(1.0f, 0.8f, true, d2.data(), a2.data(), n);
    for (int32_t i = 1; i < n; ++i) ASSERT_NEAR(d2[size_t(i)] / d2[size_t(i - 1)], 0.8, 1e-5) << i;
    EXPECT_GT(g, 0.0f);

    std::vector<float> d3(n, 0.75f), a3(n, 0.75f);
    EXPECT_EQ(ShockResumeRamp(1.0f, 1.25f, false, d3.data(), a3.data(), n), 1.0f);
    EXPECT_EQ(d3, std::vector<float>(n, 0.75f));
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "modes/random/RandomSynthesis.h"
#include "tests/random/Fixtures.h"

namespace {

using randomfixtures::Get;

const randomfixtures::Records& Records() {
    static const randomfixtures::Records r = randomfixtures::Read("kurtosis.txt");
    return r;
}

double Rel(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(KurtosisSolve, ThresholdsWithoutEnvelopeAtRateZero) {
    struct Case {
        double k;
        uint32_t P;
    };
    const Case cases[] = {{6.0, 314491699u}, {3.01, 1011852374u}, {10.0, 175384961u}, {3.0, 0u}};
    for (const Case& c : cases) {
        KurtosisEnvelope e;
        KurtosisStatistics(e, 0.0f, 0.0f, 0.0f, 0.0f, 1000.0);
        KurtosisSolve(e, c.k);
        EXPECT_EQ(e.threshold, c.P) << c.k;
    }
}

// Statistics and solve for every branch (impulses alone, with a host rate and
// a refractory fraction, with an envelope by Newton or by rate, and the
// guarded extremes) against the independent rendering.
TEST(KurtosisSolve, StatisticsAndSolveMatchTheReference) {
    const auto& r = Records();
    int checked = 0;
    for (int n = 0;; ++n) {
        const auto& args = Get(r, "case_" + std::to_string(n));
        if (args.empty()) break;
        SCOPED_TRACE("case " + std::to_string(n));
        const auto& stats = Get(r, "stats_" + std::to_string(n));
        const auto& solve = Get(r, "solve_" + std::to_string(n));
        ASSERT_EQ(args.size(), 6u);
        ASSERT_EQ(stats.size(), 10u);
        ASSERT_EQ(solve.size(), 5u);
        KurtosisEnvelope e;
        KurtosisStatistics(e, float(args[0]), float(args[1]), float(args[2]), float(args[3]), args[4]);
        const double got[10] = {e.envelopeGain, e.envelopeCoefficient, e.impulseUnit, e.moments[0], e.moments[1],
                                e.moments[2], e.moments[3], e.rate, e.refractoryFraction, e.mix};
        for (int i = 0; i < 10; ++i) EXPECT_LE(std::fabs(got[i] - stats[size_t(i)]), 1e-11 * std::fabs(stats[size_t(i)]) + 1e-300) << "stat " << i;
        KurtosisSolve(e, args[5]);
        EXPECT_NEAR(double(e.threshold), solve[0], std::max(1.0, 1e-9 * solve[0]));
        EXPECT_EQ(e.refractoryCount, int32_t(solve[1]));
        EXPECT_LE(Rel(e.baseGain, solve[2]), 1e-9);
        EXPECT_LE(std::fabs(e.impulseScale - solve[3]), 1e-9 * std::fabs(solve[3]));
        EXPECT_LE(std::fabs(e.impulseOffset - solve[4]), 1e-9 * std::fabs(solve[4]));
        EXPECT_TRUE(std::isfinite(e.baseGain));
        ++checked;
    }
    EXPECT_EQ(checked, 20);
}

// The guarded extremes, by name: each used to overflow an integer or divide
// by zero.
TEST(KurtosisSolve, ExtremeWordsStayFinite) {
    // A tiny host rate: floor(c / r) beyond int32.
    KurtosisEnvelope e;
    KurtosisStatistics(e, 0.0f, 1e-20f, 0.5f, 0.0f, 1000.0);
    KurtosisSolve(e, 6.0);
    EXPECT_EQ(e.refractoryCount, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(e.threshold, 0u);
    // A period so long that the pole rounds to 1, and one that is infinite or
    // not a number: impulses without an envelope.
    for (float tau : {1e30f, std::numeric_limits<float>::infinity(), float(NaN)}) {
        KurtosisEnvelope f;
        KurtosisStatistics(f, tau, 0.0f, 0.0f, 0.0f, 1000.0);
        EXPECT_EQ(f.envelopeGain, 0.0) << tau;
        EXPECT_EQ(f.impulseUnit, KurtosisImpulseUnit);
        KurtosisSolve(f, 6.0);
        EXPECT_EQ(f.threshold, 314491699u);
    }
    // A Newton root near 0 (mix 1 with an envelope) with a refractory fraction.
    KurtosisEnvelope g;
    KurtosisStatistics(g, 0.1f, 0.0f, 0.5f, 1.0f, 1000.0);
    KurtosisSolve(g, 6.0);
    EXPECT_EQ(g.refractoryCount, std::numeric_limits<int32_t>::max());
    // Kept as the model gives it: mix 1 with an envelope has no event
    // probability to solve for, so the modulation stays off.
    EXPECT_EQ(g.threshold, 0u);
    // A setting that is not a number, or infinite, turns the modulation off.
    for (double k : {NaN, std::numeric_limits<double>::infinity()}) {
        KurtosisEnvelope h;
        KurtosisSolve(h, 6.0);
        KurtosisSolve(h, k);
        EXPECT_EQ(h.threshold, 0u);
        EXPECT_EQ(h.baseGain, 1.0);
    }
}

TEST(KurtosisModulate, GapCounterSaturates) {
    KurtosisEnvelope e;
    KurtosisStatistics(e, 0.0f, 0.0f, 0.0f, 1.0f, 1000.0);
    KurtosisSolve(e, 6.0);
    // No draw is below a threshold of 1 but a draw of 0, which this generator
    // state does not give within the few samples below.
    e.threshold = 1;
    e.gapCounter = std::numeric_limits<int32_t>::max() - 2;
    RandomGenerator g;
    RandomSeedFrom(g, 7);
    for (int n = 0; n < 5; ++n) {
        const float x = KurtosisModulate(e, g, 1.0f);
        EXPECT_FLOAT_EQ(x, float(e.baseGain));
    }
    EXPECT_EQ(e.gapCounter, std::numeric_limits<int32_t>::max());
    // A refractory count at the limit: the saturated counter still reaches it.
    e.refractoryCount = std::numeric_limits<int32_t>::max();
    KurtosisModulate(e, g, 1.0f);
    EXPECT_EQ(e.gapCounter, std::numeric_limits<int32_t>::max());
}

struct Moments {
    double variance, kurtosis;
};

Moments ModulatedMoments(const std::vector<double>& args, int64_t count) {
    auto noise = std::make_unique<RandomNoise>();
    RandomSeedFrom(noise->generator, 0xC0FFEE);
    BuildGaussianTable(noise->tables);
    KurtosisStatistics(noise->envelope, float(args[0]), float(args[1]), float(args[2]), float(args[3]), args[4]);
    KurtosisSolve(noise->envelope, args[5]);
    double s2 = 0, s4 = 0;
    for (int64_t n = 0; n < count; ++n) {
        const double x = RandomNoiseSample(*noise);
        s2 += x * x;
        s4 += x * x * x * x;
    }
    const double var = s2 / double(count);
    return {var, s4 / double(count) / (var * var)};
}

// Variance and kurtosis of the modulated noise against the expected moments
// of the model (closed form without an envelope, a long simulation of the
// impulse process with one). Open loop the kurtosis meets the target only for
// mix 1 without an envelope; the others show why the feedback exists.
TEST(KurtosisModulate, MomentsOfTheModulatedNoise) {
    struct Case {
        const char* key;
        double varTol, kurtTol;
    };
    const Case cases[] = {
        {"moments_mix1", 0.01, 0.25}, {"moments_mix0", 0.01, 0.4}, {"moments_refractory", 0.01, 0.2}, {"moments_envelope", 0.02, 0.6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto& row = Get(Records(), c.key);
        ASSERT_EQ(row.size(), 8u);
        const std::vector<double> args(row.begin(), row.begin() + 6);
        const Moments m = ModulatedMoments(args, 4'000'000);
        EXPECT_NEAR(m.variance, row[6], c.varTol);
        EXPECT_NEAR(m.kurtosis, row[7], c.kurtTol);
    }
}

// ---- Feedback ----------------------------------------------------------------

KurtosisFrame Frame(const std::vector<float>& x, double rho, bool driving = true, int32_t clip = 3) {
    return KurtosisFrame{driving, clip, x.data(), int32_t(x.size()), rho};
}

TEST(KurtosisFeedback, RunsOnlyWhileDrivenAboveThreeInClipModeThree) {
    const std::vector<float> spiky = {4, 0.1f, -0.1f, 0.1f, -0.1f, 0.1f, -0.1f, 0.1f};
    struct Case {
        const char* name;
        bool driving;
        float target;
        int32_t clip;
        bool runs;
    };
    const Case cases[] = {{"on", true, 6.0f, 3, true},
                          {"not driving", false, 6.0f, 3, false},
                          {"target 3", true, 3.0f, 3, false},
                          {"clip mode 2", true, 6.0f, 2, false},
                          {"clip mode 0", true, 6.0f, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = std::make_unique<KurtosisFeedback>();
        KurtosisEnvelope e;
        KurtosisWords w = KurtosisDefaultWords;
        w.loopGain = 0.5f;
        w.target = c.target;
        KurtosisFeedbackTakeWords(*f, e, w, 1000.0);
        f->setting = 4.0;  // t about 82: the tables are used
        KurtosisSolve(e, f->setting);
        KurtosisFeedbackFrame(*f, e, Frame(spiky, 1.0, c.driving, c.clip));
        if (c.runs) {
            EXPECT_NE(f->setting, 4.0);
            EXPECT_GT(e.threshold, 0u);
        } else {
            EXPECT_EQ(f->setting, 3.0);
            EXPECT_EQ(e.threshold, 0u);
            EXPECT_EQ(e.gapCounter, 0);
        }
    }
}

TEST(KurtosisFeedback, FrameKurtosisNearTheBottomOfTheTables) {
    auto f = std::make_unique<KurtosisFeedback>();
    KurtosisEnvelope e;
    KurtosisFeedbackRunStart(*f, e);
    KurtosisWords w = KurtosisDefaultWords;
    w.loopGain = 0.5f;
    w.target = 6.0f;
    KurtosisFeedbackTakeWords(*f, e, w, 1000.0);
    // Alternating +-1: S2 = S4 = 4, kurtosis M S4 / S2^2 = 1.
    KurtosisFeedbackFrame(*f, e, Frame({1, -1, 1, -1}, 1.0));
    EXPECT_DOUBLE_EQ(f->setting, 3.0 + 0.5 * (6.0 - 1.0));
    KurtosisEnvelope want;
    KurtosisSolve(want, 5.5);
    EXPECT_EQ(e.threshold, want.threshold);
    // A silent frame, or no control RMS, changes nothing.
    KurtosisFeedbackFrame(*f, e, Frame({0, 0, 0, 0}, 1.0));
    KurtosisFeedbackFrame(*f, e, Frame({1, -1, 1, -1}, 0.0));
    KurtosisFeedbackFrame(*f, e, Frame({1, -1, 1, -1}, NaN));
    EXPECT_DOUBLE_EQ(f->setting, 5.5);
    // The clamp: a huge gain pulls the setting to 1000 and back to 3.
    f->loopGain = 1e6;
    KurtosisFeedbackFrame(*f, e, Frame({1, -1, 1, -1}, 1.0));
    EXPECT_GE(f->setting, 3.0);
    EXPECT_LE(f->setting, 1000.0);
    f->setting = 3.0;
    KurtosisFeedbackFrame(*f, e, Frame({1, -1, 1, -1}, 1.0));
    EXPECT_EQ(f->setting, 1000.0);
    f->target = 3.5;
    f->setting = 3.0;
    KurtosisFeedbackFrame(*f, e, Frame({100, 0, 0, 0}, 1.0));  // kurtosis 4 > target
    EXPECT_EQ(f->setting, 3.0);
}

// Fourth powers in double: samples of 1e10 (1e40 overflows a float).
TEST(KurtosisFeedback, LargeSamplesKeepAFiniteEstimate) {
    auto f = std::make_unique<KurtosisFeedback>();
    KurtosisEnvelope e;
    KurtosisWords w = KurtosisDefaultWords;
    w.loopGain = 0.5f;
    w.target = 6.0f;
    KurtosisFeedbackTakeWords(*f, e, w, 1000.0);
    KurtosisFeedbackFrame(*f, e, Frame({1e10f, -1e10f, 1e10f, -1e10f}, 1e10));
    EXPECT_DOUBLE_EQ(f->setting, 5.5);
    // In the tables as well.
    KurtosisFeedbackFrame(*f, e, Frame({1e10f, -1e10f, 1e10f, -1e10f}, 1e10));
    EXPECT_TRUE(std::isfinite(f->setting));
    EXPECT_LT(f->setting, 1000.0);
    EXPECT_NE(f->setting, 5.5);
}

// The estimate at an exact table position: the bin above has no frames yet,
// and must not make the estimate 0/0.
TEST(KurtosisFeedback, EmptyNeighbourBinGivesNoNaN) {
    auto f = std::make_unique<KurtosisFeedback>();
    const double kk = KurtosisTableEstimate(*f, 40.0, 1.0, 3.0 / 40.0);
    EXPECT_DOUBLE_EQ(kk, 3.0);  // W B i / A^2 = 1 x (3/40) x 40 / 1
    EXPECT_EQ(f->weight[41], 0.0);
    // Between two filled bins: the interpolated or averaged estimate.
    const double between = KurtosisTableEstimate(*f, 40.5, 1.0, 3.0 / 40.5);
    EXPECT_TRUE(std::isfinite(between));
    // Outside the table's range there is no estimate.
    EXPECT_TRUE(std::isnan(KurtosisTableEstimate(*f, 2.0, 1.0, 1.0)));
    EXPECT_TRUE(std::isnan(KurtosisTableEstimate(*f, 999.0, 1.0, 1.0)));
    EXPECT_TRUE(std::isnan(KurtosisTableEstimate(*f, NaN, 1.0, 1.0)));
}

TEST(KurtosisFeedback, WordsThatAreNotNumbersTakeTheirDefaults) {
    auto f = std::make_unique<KurtosisFeedback>();
    KurtosisEnvelope e;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    f->weight[10] = 5;
    KurtosisFeedbackTakeWords(*f, e, KurtosisWords{nan, nan, inf, nan, nan, -inf}, 1000.0);
    EXPECT_EQ(f->loopGain, double(KurtosisDefaultWords.loopGain));
    EXPECT_EQ(f->target, double(KurtosisDefaultWords.target));
    EXPECT_EQ(e.envelopeGain, 0.0);
    EXPECT_EQ(e.rate, 0.0);
    EXPECT_EQ(e.refractoryFraction, 0.0);
    EXPECT_EQ(e.mix, 0.0);
    EXPECT_EQ(f->weight[10], 0.0);  // taking words clears the tables
    // A word within range but out of [0, 1] is clamped.
    KurtosisFeedbackTakeWords(*f, e, KurtosisWords{0.0f, 0.1f, 6.0f, 0.0f, 3.0f, -2.0f}, 1000.0);
    EXPECT_EQ(e.refractoryFraction, 1.0);
    EXPECT_EQ(e.mix, 0.0);
}

TEST(KurtosisFeedback, RunStartTurnsTheModulationOffAndClearsTheTables) {
    auto f = std::make_unique<KurtosisFeedback>();
    KurtosisEnvelope e;
    f->setting = 8.0;
    KurtosisSolve(e, 8.0);
    e.gapCounter = 17;
    f->fourth[500] = 1.0;
    KurtosisFeedbackRunStart(*f, e);
    EXPECT_EQ(f->setting, 3.0);
    EXPECT_EQ(e.threshold, 0u);
    EXPECT_EQ(e.gapCounter, 0);
    EXPECT_EQ(f->fourth[500], 0.0);
}

// Long runs over fixed frames against the independent rendering: the first
// from setting 3 through the frame kurtosis into the tables, the second near
// one table position long enough for the weight cap.
TEST(KurtosisFeedback, SettingsFollowTheReference) {
    const auto& r = Records();
    const auto& params = Get(r, "feedback_params");
    ASSERT_EQ(params.size(), 4u);
    const int32_t M = int32_t(params[0]);
    auto f = std::make_unique<KurtosisFeedback>();
    KurtosisEnvelope e;
    KurtosisWords w = KurtosisDefaultWords;
    w.loopGain = 0.3f;
    w.target = float(params[2]);
    KurtosisFeedbackTakeWords(*f, e, w, 1000.0);
    ASSERT_EQ(f->loopGain, params[1]);
    std::vector<std::vector<float>> frames;
    for (int n = 0; n < 120; ++n) {
        const auto& x = Get(r, "feedback_frame_" + std::to_string(n));
        ASSERT_EQ(x.size(), size_t(M));
        frames.emplace_back(x.begin(), x.end());
        KurtosisFeedbackFrame(*f, e, Frame(frames.back(), params[3]));
        ASSERT_LE(Rel(f->setting, Get(r, "feedback_setting_" + std::to_string(n)).at(0)), 1e-9) << "frame " << n;
    }
    const auto slow = randomfixtures::Read("kurtosis_slow.txt");
    const auto& sp = Get(slow, "slow_params");
    const auto& settings = Get(slow, "slow_settings");
    ASSERT_EQ(sp.size(), 5u);
    ASSERT_EQ(settings.size(), size_t(sp[4]));
    KurtosisFeedbackRunStart(*f, e);
    w.loopGain = 1e-4f;
    KurtosisFeedbackTakeWords(*f, e, w, 1000.0);
    ASSERT_EQ(f->loopGain, sp[1]);
    f->setting = sp[0];
    for (size_t n = 0; n < settings.size(); ++n) {
        KurtosisFeedbackFrame(*f, e, Frame(frames[n % 120], sp[3]));
        ASSERT_LE(Rel(f->setting, settings[n]), 1e-9) << "frame " << n;
    }
    std::vector<double> weights;
    for (double v : f->weight)
        if (v > 0) weights.push_back(v);
    const auto& want = Get(slow, "slow_weights");
    ASSERT_EQ(weights.size(), want.size());
    for (size_t n = 0; n < want.size(); ++n) EXPECT_LE(Rel(weights[n], want[n]), 1e-9);
}

TEST(KurtosisFeedback, ControlChannelIsTheFirstPositiveWeight) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float w[4];
        int32_t ch;
    };
    const Case cases[] = {{{0, -1, 2, 3}, 2}, {{1, 1, 1, 1}, 0}, {{0, 0, 0, 0}, 0}, {{nan, 0, 0, 0.5f}, 3}, {{-1, nan, -1, -1}, 0}};
    for (const Case& c : cases) EXPECT_EQ(KurtosisControlChannel(c.w), c.ch);
}

}  // namespace

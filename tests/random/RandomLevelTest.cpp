// The random I/O thread's level work in process: the gain steps with their
// bits and caps, the ramp, the measurement, the averaging length and peak
// window, the limits with their latch and persistence, and the drive
// monitor's hand-over. Closed-form numbers throughout.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/FaultLatch.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/ThreadControl.h"
#include "dsp/DriveMonitor.h"
#include "modes/ModeHandlers.h"
#include "modes/random/RandomIO.h"
#include "modes/random/RandomLevel.h"

namespace {

constexpr double Fs = 6400.0;  // with 64-sample sub-blocks: 0.01 s each
constexpr int32_t Ls = 64;
constexpr int32_t Block = 1024;
constexpr int32_t SubBlocks = Block / Ls;

class RandomLevelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ScalingInit();
        static bool monitor = false;
        if (!monitor) DriveMonitorCreate(&DriveMonitor);
        monitor = true;
    }
    void SetUp() override {
        RandomInit();
        io = &RandomIORecord;
        lv = std::make_unique<RandomLevel>();
        RandomLevelInit(lv.get());
        RandomLevelGeometry(lv.get(), Fs, Ls, Block, SubBlocks, 1, 0, 4);
        FaultClearAtTestStart();
        for (int s = 0; s < 2; ++s) {
            SlotDriveWord[s].store(0);
            SlotEventWord[s].store(0);
        }
        AuxOutput.type.store(0);
        for (int c = 0; c < 4; ++c) {
            ChannelScaling.corner[c].store(1.0);
            input[c].assign(Block, 0.0f);
            io->slot[0].input[c] = input[c].data();
        }
    }
    void TearDown() override {
        for (int c = 0; c < 4; ++c) io->slot[0].input[c] = nullptr;
        FaultClearAtTestStart();
    }

    // Level words of a take-over: rates in dB/s; every other word 0 unless set.
    void TakeOver(int32_t mode, float w10, float w11, float w8 = 1e6f, float w13 = 0.0f, float w14 = 0.0f,
                  float w1 = 200.0f, float w2 = 100.0f, float w0 = 40.0f) {
        RandomLevelParams& p = io->LevelParams;
        p.decayRate.store(w0);
        p.upRate.store(w1);
        p.rateLimit.store(w2);
        p.averagingFactor.store(1.0f);
        p.driveResponseLimit.store(w8);
        p.lowestDriveLevel.store(w10);
        p.highestDriveLevel.store(w11);
        p.testLevel.store(1.0f);
        p.firstLimitFactor.store(w13);
        p.secondLimitFactor.store(w14);
        p.driveMode.store(mode);
        RandomLevelTakeOver(lv.get(), &p);
    }
    void Targets(float T, float C, float Lr = 0.0f, int s = 0) {
        io->slotWords[s].gainTarget.store(T);
        io->slotWords[s].controlTarget.store(C);
        io->slotWords[s].levelFactor.store(Lr);
    }
    // One sub-block at the end of the frame, so that the chosen target is
    // reached in this sub-block unless a limit holds it; answers g1 and
    // leaves the gain there.
    float Step(int s = 0) {
        SlotDriveWord[s].store(0);
        RandomLevelGain(lv.get(), io, s, Block - Ls);
        float g1 = lv->main.g1;
        lv->main.g = g1;
        return g1;
    }

    RandomIO* io = nullptr;
    std::unique_ptr<RandomLevel> lv;
    std::vector<float> input[4];
};

const double u2 = std::pow(10.0, 1.0 / 20.0);  // 100 dB/s over 0.01 s

TEST_F(RandomLevelTest, FollowModeClimbsAtTheRateLimitAndStopsAtTheHighestLevel) {
    TakeOver(1, 0.01f, 0.5f);
    Targets(1.0f, 1.0f);
    lv->level = lv->smoothed = 1.0;  // plenty of response: no drive-to-response limit
    lv->main.g = 0.1f;
    double expected = 0.1;
    for (int k = 1; k <= 13; ++k) {
        float g1 = Step();
        expected = double(lv->upSecond) * expected;
        ASSERT_NEAR(g1, expected, 1e-6 * expected) << "sub-block " << k;
        EXPECT_EQ(SlotDriveWord[0].load(), RandomDriveRateLimit) << "sub-block " << k;
        expected = g1;
    }
    EXPECT_NEAR(lv->upSecond, u2, 1e-6);
    // 0.1 x 1.122^14 passes 0.5: the highest level holds it.
    EXPECT_EQ(Step(), 0.5f);
    EXPECT_EQ(SlotDriveWord[0].load() & RandomDriveHighest, RandomDriveHighest);
    // At the highest level the target still pushes at the rate limit.
    EXPECT_EQ(Step(), 0.5f);
    EXPECT_EQ(SlotDriveWord[0].load(), RandomDriveHighest | RandomDriveRateLimit);
}

TEST_F(RandomLevelTest, StartFromNothingJumpsToTenFloorsOrTheLowestLevel) {
    struct Case {
        float w10;
        float expected;
    } cases[] = {
        {0.1f, 10.0f * LevelFloor},
        {5e-6f, 5e-6f},  // below ten floors: the lowest level itself
        {0.0f, 0.0f},    // with no lowest level the drive never leaves 0
    };
    for (const Case& c : cases) {
        TakeOver(1, c.w10, 1.0f);
        Targets(1.0f, 1.0f);
        lv->main = RandomDriveGain{};
        lv->level = lv->smoothed = 0.0;
        EXPECT_FLOAT_EQ(Step(), c.expected) << "w10 " << c.w10;
        if (c.w10 > 0.0f) {
            EXPECT_EQ(SlotDriveWord[0].load() & RandomDriveRateLimit, RandomDriveRateLimit);
        }
    }
}

TEST_F(RandomLevelTest, StartUpClimbsAtTheFirstRateUpToTheLowestLevel) {
    TakeOver(1, 0.1f, 1.0f);
    Targets(1.0f, 1.0f);
    lv->level = lv->smoothed = 0.05;  // below a tenth of the control target
    lv->main.g = 0.01f;  // below w10
    const double u1 = std::pow(10.0, 2.0 / 20.0);
    EXPECT_NEAR(Step(), 0.01 * u1, 1e-7);
    EXPECT_EQ(SlotDriveWord[0].load(), RandomDriveRateLimit);
    // Near w10 the start-up climb stops at u2 x w10.
    lv->main.g = 0.099f;
    EXPECT_NEAR(Step(), 0.1 * u2, 1e-6);
}

TEST_F(RandomLevelTest, FirstLimitFactorHoldsHalfTheHighestLevelWhileTheResponseLags) {
    TakeOver(1, 0.01f, 1.0f, 1e6f, 0.5f);
    Targets(1.0f, 1.0f);
    lv->level = lv->smoothed = 0.3;  // below half the control target
    lv->main.g = 0.45f;
    EXPECT_FLOAT_EQ(Step(), 0.5f);
    EXPECT_EQ(SlotDriveWord[0].load() & RandomDriveFirstLimit, RandomDriveFirstLimit);
    EXPECT_EQ(lv->latch, int32_t(RandomDriveFirstLimit));
    // Latched: a response above half no longer frees it ...
    lv->level = lv->smoothed = 0.9;
    EXPECT_FLOAT_EQ(Step(), 0.5f);
    EXPECT_EQ(SlotDriveWord[0].load() & RandomDriveFirstLimit, RandomDriveFirstLimit);
    // ... until the next level take-over.
    TakeOver(1, 0.01f, 1.0f, 1e6f, 0.5f);
    EXPECT_NEAR(Step(), 0.5 * u2, 1e-6);
    EXPECT_EQ(SlotDriveWord[0].load(), RandomDriveRateLimit);
}

TEST_F(RandomLevelTest, LimitsBitsAndCapsOfOneSubBlock) {
    struct Case {
        const char* name;
        float g0, T, I, w8, w10, w11;
        float expected;
        uint32_t bits;
        float fullScale = 1e30f;
    } cases[] = {
        // g1 - w10 > w8 x I: held at w10 + w8 x I.
        {"drive to response", 0.2f, 0.21f, 0.1f, 2.0f, 0.01f, 1.0f, 0.21f, 0},
        {"drive to response holds", 0.2f, 0.22f, 0.1f, 2.0f, 0.01f, 1.0f, 0.21f, RandomDriveResponseLimit},
        // Falling faster than the down factor allows.
        {"down limit", 1.0f, 0.1f, 1.0f, 1e6f, 0.01f, 2.0f, float(1.0 / u2), RandomDriveRateLimit},
        // Ten is the cap whatever the highest level says.
        {"ten", 9.5f, 20.0f, 100.0f, 1e6f, 0.01f, 100.0f, 10.0f, RandomDriveRateLimit},
        {"within the rate", 0.5f, 0.55f, 1.0f, 1e6f, 0.01f, 1.0f, 0.55f, 0},
        // Where the clip level reaches full scale (3 here): held there as at
        // the highest level, below it and below ten.
        {"full scale", 2.9f, 3.2f, 1.0f, 1e6f, 0.01f, 8.0f, 3.0f, RandomDriveHighest, 3.0f},
        {"full scale below the highest level", 2.9f, 9.0f, 1.0f, 1e6f, 0.01f, 8.0f, 3.0f,
         RandomDriveHighest | RandomDriveRateLimit, 3.0f},
    };
    for (const Case& c : cases) {
        TakeOver(1, c.w10, c.w11, c.w8);
        lv->main.fullScale = c.fullScale;
        Targets(c.T, 1.0f);
        lv->level = lv->smoothed = c.I;
        lv->main.g = c.g0;
        EXPECT_NEAR(Step(), c.expected, 1e-6 * c.expected) << c.name;
        EXPECT_EQ(SlotDriveWord[0].load(), c.bits) << c.name;
    }
}

// The highest gain of an output: full scale (10 V at an output factor of 1,
// less the output offset) at three standard deviations without clipping, at
// the clip level k times the clip scale with it, and at three deviations
// times the clip scale for a clip level above three: a large clip level
// clips little and must not hold the drive low.
TEST_F(RandomLevelTest, FullScaleGainIsWhereTheClipOrThreeDeviationsMeetFullScale) {
    const float scale = CountMaxF / 10.0f;  // counts per volt
    struct Case {
        const char* name;
        RandomClipState clip;
        float offset;
        double expected;
    } cases[] = {
        {"no clipping", {0, 6.0f, 1.0f}, 0.0f, 10.0 / 3.0},
        {"an unknown clip mode", {7, 2.0f, 1.5f}, 0.0f, 10.0 / 3.0},
        {"an offset takes its room", {0, 6.0f, 1.0f}, -1.0f, 9.0 / 3.0},
        {"soft clipping", {1, 2.5f, 1.2f}, 0.0f, 10.0 / (2.5 * 1.2)},
        {"peak reduction", {4, 3.0f, 1.01f}, 0.5f, 9.5 / (3.0 * 1.01)},
        {"a clip level that is not a number", {2, NAN, 1.0f}, 0.0f, 10.0 / 3.0},
        {"an offset beyond full scale", {0, 6.0f, 1.0f}, 12.0f, 0.0},
        {"clipping at 100 deviations", {3, 100.0f, 1.0f}, 0.0f, 10.0 / 3.0},
        {"clipping at 6 deviations with an offset", {3, 6.0f, 1.0f}, 1.0f, 9.0 / 3.0},
        {"soft clipping at 4 deviations", {1, 4.0f, 1.0001f}, 0.0f, 10.0 / (3.0 * 1.0001)},
        {"peak reduction at 3.5 deviations", {4, 3.5f, 1.0053f}, 0.0f, 10.0 / (3.0 * 1.0053)},
        {"clipping just under three", {2, 2.9f, 1.0033f}, 0.0f, 10.0 / (2.9 * 1.0033)},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(RandomFullScaleGain(c.clip, scale, c.offset), c.expected, 1e-5 * (1.0 + c.expected)) << c.name;
}

// One sub-block of samples that are not numbers reads as such (the limits
// trip on it), and the running averages start again after it instead of
// keeping it for good.
TEST_F(RandomLevelTest, ANonFiniteSubBlockShowsOnceAndTheAveragesRecover) {
    lv->weight[0] = 1.0f;
    io->WeightNormaliser.store(1.0f);
    ChannelScaling.corner[1].store(0.0);  // a channel without DC tracking: its mean
    auto fill = [&](float v) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < Ls; ++i) input[c][i] = c == 0 ? float(0.5 * std::sin(2.0 * M_PI * i / 16.0)) : v;
    };
    fill(0.25f);
    for (int n = 0; n < 50; ++n) RandomLevelMeasure(lv.get(), io, 0, 0, 0.5);
    input[0][3] = NAN;
    input[1][5] = NAN;
    RandomLevelMeasure(lv.get(), io, 0, 0, 0.5);
    EXPECT_TRUE(std::isnan(lv->shortTerm[0]));
    EXPECT_TRUE(std::isnan(lv->shortTerm[1]));
    EXPECT_FALSE(std::isfinite(lv->smoothed));
    fill(0.25f);
    for (int n = 0; n < 300; ++n) RandomLevelMeasure(lv.get(), io, 0, 0, 0.5);
    const double rms = 0.5 / std::sqrt(2.0);
    EXPECT_NEAR(lv->shortTerm[0], rms, 1e-6);
    EXPECT_NEAR(lv->kurtosis[0], 1.5, 1e-6);
    EXPECT_NEAR(lv->shortTerm[1], 0.25, 1e-6);
    EXPECT_NEAR(lv->level, rms, 1e-6);
    EXPECT_NEAR(lv->smoothed, rms, 1e-6);
}

// A reading that is not a finite number latches the non-finite fault with
// its own sub-block when its channel takes part in the control (a positive
// weight), naming the channel; a channel without weight, the open-loop
// drive mode and sound readings latch nothing.
TEST_F(RandomLevelTest, ABrokenReadingOnAControlChannelLatchesWithItsSubBlock) {
    struct Case {
        const char* name;
        int channel;
        float weight;
        double corner;  // 0: a fixed offset (the channel's mean is measured)
        int32_t driveMode;
        float value;
        uint32_t faults;
        int32_t faultChannel;
    } cases[] = {
        {"a weighted channel", 1, 1.0f, 1.0, 1, NAN, FaultNonFinite, 2},
        {"a small weight on a fixed offset", 2, 0.01f, 0.0, 2, INFINITY, FaultNonFinite, 3},
        {"a weighted channel held off", 0, 1.0f, 1.0, 0, -INFINITY, FaultNonFinite, 1},
        {"a channel without weight", 3, 0.0f, 1.0, 1, NAN, 0u, 0},
        {"the open-loop drive mode", 1, 1.0f, 1.0, 3, NAN, 0u, 0},
        {"a sound reading", 1, 1.0f, 1.0, 1, 0.25f, 0u, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultClearAtTestStart();
        RandomLevelInit(lv.get());
        RandomLevelGeometry(lv.get(), Fs, Ls, Block, SubBlocks, 1, 0, 4);
        lv->driveMode = c.driveMode;
        for (int ch = 0; ch < 4; ++ch) {
            lv->weight[ch] = ch == c.channel ? c.weight : 0.0f;
            ChannelScaling.corner[ch].store(ch == c.channel ? c.corner : 1.0);
            for (int i = 0; i < Ls; ++i) input[ch][i] = float(0.5 * std::sin(2.0 * M_PI * i / 16.0));
        }
        for (int n = 0; n < 5; ++n) RandomLevelMeasure(lv.get(), io, 0, 0, 0.5);
        ASSERT_EQ(FaultFlags.load(), 0u);
        input[c.channel][7] = c.value;
        RandomLevelMeasure(lv.get(), io, 0, 0, 0.5);
        EXPECT_EQ(FaultFlags.load(), c.faults);
        EXPECT_EQ(FaultChannel.load(), c.faultChannel);
    }
    for (int ch = 0; ch < 4; ++ch) ChannelScaling.corner[ch].store(1.0);
}

TEST_F(RandomLevelTest, PartOfTheFrameLeftSetsTheStepTowardsTheTarget) {
    TakeOver(1, 0.01f, 1.0f);
    Targets(0.6f, 1.0f);
    lv->level = lv->smoothed = 1.0;
    lv->main.g = 0.5f;
    // At pos 0 of a 1024-sample frame: a sixteenth of the way.
    RandomLevelGain(lv.get(), io, 0, 0);
    EXPECT_NEAR(lv->main.g1, 0.5 + 0.1 / 16.0, 1e-7);
    RandomLevelGain(lv.get(), io, 0, 512);
    EXPECT_NEAR(lv->main.g1, 0.5 + 0.1 / 8.0, 1e-7);
}

TEST_F(RandomLevelTest, TestLevelChangeRescalesBothTargets) {
    TakeOver(1, 0.01f, 1.0f);
    io->LevelParams.testLevel.store(0.5f);
    RandomLevelTakeOver(lv.get(), &io->LevelParams);
    Targets(0.4f, 2.0f, 1.0f);  // made for level 1, played at 0.5
    lv->level = lv->smoothed = 1.0;
    lv->main.g = 0.2f;
    EXPECT_FLOAT_EQ(Step(), 0.2f);
    EXPECT_FLOAT_EQ(lv->controlTarget, 1.0f);
    EXPECT_FLOAT_EQ(lv->main.target, 0.2f);
}

TEST_F(RandomLevelTest, GainThatIsNotANumberIsCountedAndZeroed) {
    TakeOver(1, 0.01f, 1.0f);
    Targets(NAN, 1.0f);
    lv->level = lv->smoothed = 1.0;
    lv->main.g = 0.5f;
    const uint32_t before = StatRead(StatNonFinite);
    EXPECT_EQ(Step(), 0.0f);
    EXPECT_EQ(StatRead(StatNonFinite), before + 1);
    EXPECT_EQ(FaultFlags.load() & FaultNonFinite, FaultNonFinite);
}

TEST_F(RandomLevelTest, ClosedLoopHoldsTheClimbAtWhatTheResponseAsks) {
    TakeOver(2, 0.01f, 1.0f);
    Targets(1.0f, 1.0f);
    lv->main.g = 0.2f;
    lv->level = lv->smoothed = 0.5;  // half the control target at 0.2: 0.4 asked
    // 0.4 is above u2 x g0: climbing at the rate limit towards the hold value.
    EXPECT_NEAR(Step(), 0.2 * u2, 1e-6);
    EXPECT_NEAR(lv->main.hold, 0.4, 1e-6);
}

TEST_F(RandomLevelTest, DriveOffAndLatchedFaultsRampDownAtTheDecay) {
    TakeOver(1, 0.01f, 1.0f);
    Targets(1.0f, 1.0f);
    lv->level = lv->smoothed = 1.0;
    for (int which = 0; which < 2; ++which) {
        lv->main.g = 1.0f;
        if (which == 0) {
            TakeOver(0, 0.01f, 1.0f);
        } else {
            TakeOver(1, 0.01f, 1.0f);
            FaultRaise(0x2000, 0);
        }
        RandomLevelGain(lv.get(), io, 0, 0);
        EXPECT_EQ(lv->main.g1, 0.0f);
        std::vector<float> in(Ls, 1.0f), out(Ls);
        RandomLevelRamp(lv.get(), &lv->main, in.data(), out.data(), Ls, 1.0f);
        // 40 dB/s at 6400 Hz per sample.
        const double d = std::pow(10.0, -40.0 / 20.0 / Fs);
        for (int i = 0; i < Ls; i += 16) EXPECT_NEAR(out[i], std::pow(d, i), 1e-6) << which << " " << i;
        EXPECT_NEAR(lv->main.g, std::pow(d, Ls), 1e-6);
        FaultClearAtTestStart();
    }
}

TEST_F(RandomLevelTest, RampReachesTheSubBlockTargetLinearly) {
    TakeOver(1, 0.01f, 1.0f);
    lv->main.g = 0.5f;
    lv->main.g1 = 0.6f;
    std::vector<float> in(Ls, 2.0f), out(Ls);
    RandomLevelRamp(lv.get(), &lv->main, in.data(), out.data(), Ls, 0.5f);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_NEAR(out[32], 0.55, 1e-6);
    EXPECT_EQ(lv->main.g, 0.6f);
}

TEST_F(RandomLevelTest, NonPositiveDecayRateStillRampsDown) {
    for (float w0 : {0.0f, -5.0f, NAN}) {
        TakeOver(0, 0.01f, 1.0f, 1e6f, 0.0f, 0.0f, 200.0f, 100.0f, w0);
        EXPECT_NEAR(lv->decay, std::pow(10.0, -20.0 / 20.0 / Fs), 1e-9) << w0;
        EXPECT_LT(lv->decay, 1.0f);
    }
}

TEST_F(RandomLevelTest, SecondDriveRepeatsTheStepsWithItsOwnResponseBit) {
    AuxOutput.type.store(11);
    TakeOver(1, 0.01f, 1.0f, 2.0f);
    Targets(0.2f, 1.0f);
    io->slotWords[0].secondGainTarget.store(0.3f);
    lv->level = lv->smoothed = 0.1;  // w10 + w8 x I = 0.21
    lv->main.g = 0.2f;
    lv->second.g = 0.2f;
    SlotDriveWord[0].store(0);
    RandomLevelGain(lv.get(), io, 0, Block - Ls);
    EXPECT_FLOAT_EQ(lv->main.g1, 0.2f);
    EXPECT_FLOAT_EQ(lv->second.g1, 0.21f);
    EXPECT_EQ(SlotDriveWord[0].load(), RandomDriveSecondResponseLimit);

    // Its own full-scale limit holds it with the highest-level bit, also
    // after a sub-block out of use.
    lv->second.fullScale = 0.25f;
    AuxOutput.type.store(0);
    RandomLevelGain(lv.get(), io, 0, Block - Ls);
    EXPECT_EQ(lv->second.g1, 0.0f);
    AuxOutput.type.store(11);
    TakeOver(1, 0.01f, 1.0f, 1e6f, 0.0f, 0.0f, 1e6f);
    lv->second.g = 0.24f;
    SlotDriveWord[0].store(0);
    RandomLevelGain(lv.get(), io, 0, Block - Ls);
    EXPECT_FLOAT_EQ(lv->second.g1, 0.25f);
    EXPECT_EQ(SlotDriveWord[0].load() & RandomDriveHighest, RandomDriveHighest);
}

// ---------------------------------------------------------------------------
// Measurement

TEST_F(RandomLevelTest, SineNoiseAndConstantReadTheirRmsKurtosisAndMean) {
    const double a = 2.0, k = 0.75;
    std::mt19937 gen(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    ChannelScaling.corner[2].store(0.0);  // no DC tracking: the mean
    for (int n = 0; n < 4000; ++n) {
        for (int i = 0; i < Ls; ++i) {
            input[0][i] = float(a * std::sin(2.0 * M_PI * i / 16.0));
            input[1][i] = float(normal(gen));
            input[2][i] = float(k);
        }
        RandomLevelMeasure(lv.get(), io, 0, 0, n < 100 ? 0.5 : 0.999);
    }
    EXPECT_NEAR(lv->shortTerm[0], a / std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(lv->longTerm[0], a / std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(lv->kurtosis[0], 1.5, 1e-6);
    EXPECT_NEAR(lv->kurtosis[1], 3.0, 0.15);
    EXPECT_NEAR(lv->shortTerm[1], 1.0, 0.05);
    EXPECT_NEAR(lv->shortTerm[2], k, 1e-6);
    EXPECT_NEAR(lv->longTerm[2], k, 1e-12);
    EXPECT_NEAR(lv->kurtosis[2], k, 1e-12);
    // A silent tracked channel: kurtosis 3 and nothing measured.
    EXPECT_EQ(lv->kurtosis[3], 3.0);
    EXPECT_EQ(lv->shortTerm[3], 0.0);
}

TEST_F(RandomLevelTest, ControlLevelCombinesTheWeightedChannelsByStrategy) {
    // Channel 0 rms 1, channel 1 rms 2 (constants of a tracked channel are
    // their rms); channel 2 untracked takes no part.
    ChannelScaling.corner[2].store(0.0);
    for (int i = 0; i < Block; ++i) {
        input[0][i] = 1.0f;
        input[1][i] = 2.0f;
        input[2][i] = 5.0f;
    }
    struct Case {
        int32_t strategy;
        float w0, w1, w2;
        double expected;
    } cases[] = {
        {0, 1.0f, 1.0f, 1.0f, std::sqrt(5.0)}, {1, 1.0f, 1.0f, 1.0f, 2.0},
        {2, 1.0f, 1.0f, 1.0f, 1.0},           {0, 1.0f, 0.0f, 1.0f, 1.0},
        {2, 0.0f, 0.0f, 1.0f, 0.0},  // nothing qualifies: no control signal, not 1e20
        {1, 0.0f, 0.0f, 0.0f, 0.0},
    };
    for (const Case& c : cases) {
        RandomLevelInit(lv.get());
        RandomLevelGeometry(lv.get(), Fs, Ls, Block, SubBlocks, 1, 0, 4);
        TakeOver(1, 0.01f, 1.0f);
        io->ChannelParams.strategy.store(c.strategy);
        io->ChannelParams.weight[0].store(c.w0);
        io->ChannelParams.weight[1].store(c.w1);
        io->ChannelParams.weight[2].store(c.w2);
        RandomLevelTakeChannels(lv.get(), &io->ChannelParams);
        RandomLevelMeasure(lv.get(), io, 0, 0, 0.2);
        EXPECT_NEAR(lv->level, c.expected, 1e-12) << c.strategy << " " << c.w0 << c.w1 << c.w2;
        EXPECT_NEAR(lv->smoothed, std::sqrt(0.8) * c.expected, 1e-12);
        // The upper abort stays quiet with no control signal.
        Targets(1.0f, 1.0f);
        io->LevelParams.upperAbortRatio.store(10.0f);
        RandomLevelTakeOver(lv.get(), &io->LevelParams);
        RandomLevelGain(lv.get(), io, 0, 0);
        RandomLevelLimits(lv.get(), io, 0);
        EXPECT_EQ(FaultFlags.load() & RandomFaultUpperAbort, 0u);
        FaultClearAtTestStart();
    }
}

TEST_F(RandomLevelTest, OpenLoopTakesTheGainAsItsControlLevel) {
    TakeOver(3, 0.01f, 1.0f);
    lv->main.g1 = 0.3f;
    RandomLevelMeasure(lv.get(), io, 0, 0, 0.5);
    EXPECT_FLOAT_EQ(float(lv->level), 0.3f);
    EXPECT_FLOAT_EQ(float(lv->smoothed), 0.3f);
}

TEST_F(RandomLevelTest, AveragingLengthAndPeakWindow) {
    struct Case {
        double spread, top, w3;
        int32_t factorFIR;
        int32_t length, window;
    } cases[] = {
        // ceil(100 x 6400 / (64 x 100) x 1.96) = 196; ceil(16 x 0.5 x 1.4) = 12.
        {100.0, 0.0, 1.4, 1, 196, 1},
        {0.0, 1000.0, 1.4, 2, 12, 51},  // 2 ceil(2 x 2 x 6400 / 1000) - 1
        {1e4, 1e9, 1.0, 1, 8, 1},       // ceil(1) vs ceil(8); a tiny window
        // Tiny spread and top frequency: capped, never converted out of range.
        {1e-30, 1e-30, 1.4, 8, 256, 63},
        {5.0, -1.0, INFINITY, 1, 256, 1},
    };
    for (const Case& c : cases) {
        RandomLevelGeometry(lv.get(), Fs, Ls, Block, SubBlocks, c.factorFIR, 0, 4);
        lv->w3 = float(c.w3);
        RandomMeasurementLengths(lv.get(), c.spread, c.top);
        EXPECT_EQ(lv->length, c.length) << c.spread << " " << c.w3;
        EXPECT_EQ(lv->peakWindowLength, c.window) << c.top;
    }
    lv->w3 = 1.0f;
    RandomMeasurementLengths(lv.get(), 0.0, 2.0 * 2.0 * Fs / 2.0);  // w = 2 x 2 - 1 = 3
    RandomLevelGeometry(lv.get(), Fs, Ls, Block, SubBlocks, 2, 0, 4);
    RandomMeasurementLengths(lv.get(), 0.0, 2.0 * 2.0 * Fs / 2.0);
    ASSERT_EQ(lv->peakWindowLength, 3);
    EXPECT_NEAR(lv->peakWindow[0], -0.5, 1e-7);
    EXPECT_NEAR(lv->peakWindow[1], -1.0, 1e-7);
    EXPECT_NEAR(lv->peakWindow[2], -0.5, 1e-7);
}

TEST_F(RandomLevelTest, ShorterAveragingKeepsTheMeanAndTheIndexInside) {
    ChannelScaling.corner[0].store(0.0);
    lv->w3 = 1.4f;
    RandomMeasurementLengths(lv.get(), 100.0, 0.0);
    ASSERT_EQ(lv->length, 196);
    for (int n = 0; n < 150; ++n) {
        for (int i = 0; i < Ls; ++i) input[0][i] = n < 146 ? 2.0f : 6.0f;
        RandomLevelMeasure(lv.get(), io, 0, 0, 0.5);
    }
    // 146 entries of 2 and 4 of 6 over 196: the old mean replaces the history.
    const double mean = (146.0 * 2.0 + 4.0 * 6.0) / 196.0;
    RandomMeasurementLengths(lv.get(), 1e6, 0.0);  // shrinks to 12
    ASSERT_EQ(lv->length, 12);
    EXPECT_LT(lv->index, 12);
    for (int n = 0; n < 30; ++n) {
        for (int i = 0; i < Ls; ++i) input[0][i] = float(mean);
        RandomLevelMeasure(lv.get(), io, 0, 0, 0.5);
        EXPECT_NEAR(lv->longTerm[0], mean, 1e-6);
        EXPECT_LT(lv->index, 12);
    }
}

// ---------------------------------------------------------------------------
// Limits

class RandomLimitTest : public RandomLevelTest {
protected:
    void SetUp() override {
        RandomLevelTest::SetUp();
        TakeOver(1, 0.01f, 1.0f);
        Targets(1.0f, 1.0f);
        RandomLevelGain(lv.get(), io, 0, 0);  // C = 1
        SlotDriveWord[0].store(0);
        lv->level = lv->smoothed = 1.0;
        for (int c = 0; c < 4; ++c) lv->shortTerm[c] = lv->longTerm[c] = 1.0;
    }
    void Ratios(float w4, float w5) {
        io->LevelParams.lowerAbortRatio.store(w4);
        io->LevelParams.upperAbortRatio.store(w5);
        RandomLevelTakeOver(lv.get(), &io->LevelParams);
    }
};

TEST_F(RandomLimitTest, AbortsLatchTheirBitAndStopTheDriveInTheSameSubBlock) {
    struct Case {
        const char* name;
        double level, smoothed;
        uint32_t slotBits;
        uint32_t fault;
    } cases[] = {
        {"upper by the smoothed level", 1.0, 2.5, 0, RandomFaultUpperAbort},
        {"upper by the sub-block level", 2.9, 1.0, 0, RandomFaultUpperAbort},  // w3 x w5 = 2.8
        {"upper on a broken reading", NAN, 1.0, 0, RandomFaultUpperAbort},
        {"lower", 1.0, 0.4, 0, RandomFaultLowerAbort},
        {"lower at the response limit: no response", 0.3, 1.0, RandomDriveResponseLimit, RandomFaultNoResponse},
        {"within both", 1.0, 1.0, 0, 0},
    };
    for (const Case& c : cases) {
        TakeOver(1, 0.01f, 1.0f);
        io->LevelParams.averagingFactor.store(1.4f);
        Ratios(0.5f, 2.0f);
        RandomLevelGain(lv.get(), io, 0, 0);
        ASSERT_EQ(lv->controlTarget, 1.0f);
        lv->level = c.level;
        lv->smoothed = c.smoothed;
        lv->main.g1 = 0.5f;
        SlotDriveWord[0].store(c.slotBits);
        RandomLevelLimits(lv.get(), io, 0);
        EXPECT_EQ(FaultFlags.load(), c.fault) << c.name;
        EXPECT_EQ(lv->driveMode, c.fault ? 0 : 1) << c.name;
        if (c.fault) {
            EXPECT_EQ(lv->main.g1, 0.0f) << c.name;
            // The next sub-block ramps down at the decay.
            RandomLevelGain(lv.get(), io, 0, 0);
            EXPECT_TRUE(RandomLevelRampsDown(lv.get()));
        }
        FaultClearAtTestStart();
    }
}

TEST_F(RandomLimitTest, ChannelAboveItsUpperRatioPersistsIntoAFaultNamingIt) {
    io->ChannelParams.upperRatio[2].store(1.5f);
    RandomLevelTakeChannels(lv.get(), &io->ChannelParams);
    lv->shortTerm[2] = 2.0;
    const int32_t limit = 2 * SubBlocks + 1;
    for (int k = 1; k <= limit; ++k) {
        RandomLevelLimits(lv.get(), io, 0);
        ASSERT_EQ(FaultFlags.load(), 0u) << k;
        EXPECT_EQ(SlotEventWord[0].load(), 3u);
        EXPECT_EQ(SlotDriveWord[0].load() & RandomDriveChannelUpper, RandomDriveChannelUpper);
        if (k == limit - 1) {
            // One quiet sub-block restarts the count.
            lv->shortTerm[2] = 1.0;
            RandomLevelLimits(lv.get(), io, 0);
            EXPECT_EQ(SlotEventWord[0].load(), 0u);
            EXPECT_EQ(SlotDriveWord[0].load() & RandomDriveChannelUpper, 0u);
            EXPECT_EQ(lv->eventCount, 0);
            lv->shortTerm[2] = 2.0;
            k = 0;
            break;
        }
    }
    for (int k = 1; k <= limit; ++k) RandomLevelLimits(lv.get(), io, 0);
    EXPECT_EQ(FaultFlags.load(), 0u);
    RandomLevelLimits(lv.get(), io, 0);  // 2 x SubBlocks + 2
    EXPECT_EQ(FaultFlags.load(), RandomFaultChannelUpper);
    EXPECT_EQ(FaultChannel.load(), 3);
    EXPECT_EQ(lv->driveMode, 0);
    EXPECT_NE(lv->accumulated & RandomDriveChannelUpper, 0u);
}

TEST_F(RandomLimitTest, ChannelBelowItsLowerRatioOnAFollowerUnitNamesItsGlobalChannel) {
    RandomLevelGeometry(lv.get(), Fs, Ls, Block, SubBlocks, 1, 1, 4);
    io->ChannelParams.lowerRatio[0].store(0.5f);
    RandomLevelTakeChannels(lv.get(), &io->ChannelParams);
    lv->shortTerm[0] = 0.3;
    for (int k = 0; k < 2 * SubBlocks + 2; ++k) RandomLevelLimits(lv.get(), io, 0);
    EXPECT_EQ(FaultFlags.load(), RandomFaultChannelLower);
    EXPECT_EQ(FaultChannel.load(), 5);  // unit 1 x 4 + channel 0 + 1
}

TEST_F(RandomLimitTest, AbsoluteLimitLatchesAtOnceAndLaterChecksWait) {
    io->ChannelParams.absoluteLimit[1].store(1);
    io->ChannelParams.absoluteLimitValue.store(1.2f);
    io->ChannelParams.upperRatio[3].store(1.5f);
    RandomLevelTakeChannels(lv.get(), &io->ChannelParams);
    lv->shortTerm[1] = 1.3;
    RandomLevelLimits(lv.get(), io, 0);
    EXPECT_EQ(FaultFlags.load(), RandomFaultAbsoluteLimit);
    EXPECT_EQ(FaultChannel.load(), 2);
    // While a fault is latched no check runs: the first fault keeps its channel.
    lv->shortTerm[3] = 5.0;
    RandomLevelLimits(lv.get(), io, 0);
    EXPECT_EQ(SlotEventWord[0].load(), 0u);
    EXPECT_EQ(FaultChannel.load(), 2);
}

TEST_F(RandomLimitTest, SecondDriveChecksItsOwnChannel) {
    AuxOutput.type.store(11);
    io->ChannelParams.secondDriveChannel.store(3);
    io->ChannelParams.absoluteLimitValue.store(1.2f);
    RandomLevelTakeChannels(lv.get(), &io->ChannelParams);
    RandomLevelGain(lv.get(), io, 0, 0);
    lv->longTerm[3] = 2.5;  // above 2 x L
    RandomLevelLimits(lv.get(), io, 0);
    EXPECT_EQ(FaultFlags.load(), RandomFaultAbsoluteLimit);
    EXPECT_EQ(FaultChannel.load(), 0);
    FaultClearAtTestStart();

    lv->longTerm[3] = 1.0;
    lv->shortTerm[3] = 0.2;
    Ratios(0.5f, 0.0f);
    RandomLevelGain(lv.get(), io, 0, 0);
    SlotDriveWord[0].store(RandomDriveSecondResponseLimit);
    RandomLevelLimits(lv.get(), io, 0);
    EXPECT_EQ(FaultFlags.load(), RandomFaultSecondNoResponse);
    EXPECT_EQ(lv->second.g1, 0.0f);
    EXPECT_EQ(lv->driveMode, 0);
}

TEST_F(RandomLimitTest, AlarmResetClearsTheLatchAndTheAccumulatedWord) {
    lv->accumulated = 0x1234;
    FaultRaise(RandomFaultUpperAbort | 0x1000, 0);
    io->alarmReset.store(1);
    RandomLevelAlarmReset(lv.get(), io);
    EXPECT_EQ(io->alarmReset.load(), 0);
    EXPECT_EQ(lv->accumulated, 0u);
    EXPECT_EQ(FaultFlags.load(), 0x1000u);
}

// ---------------------------------------------------------------------------
// Drive monitor hand-over

TEST_F(RandomLevelTest, DriveMonitorTakesOverOnceTheDriveIsOffAndGivesBackAtAFrameStart) {
    TakeOver(1, 0.01f, 1.0f);
    io->slotWords[0].monitor.store(1);
    lv->main.g = 0.5f;
    RandomLevelMonitorEnd(lv.get(), io, 0);
    EXPECT_EQ(lv->engaged, 0);  // still driving
    TakeOver(0, 0.01f, 1.0f);
    lv->main.g = 0.0f;
    RandomLevelMonitorEnd(lv.get(), io, 0);
    EXPECT_EQ(lv->engaged, 1);

    std::vector<float> drive(8, 7.0f), zeros(8, 0.0f);
    const float* channels[4] = {zeros.data(), zeros.data(), zeros.data(), zeros.data()};
    SlotDriveWord[0].store(0);
    RandomLevelMonitorPacket(lv.get(), 0, drive.data(), 1, 8, channels, 0, 8);
    EXPECT_EQ(SlotDriveWord[0].load(), RandomDriveMonitorDrives);
    for (float v : drive) EXPECT_EQ(v, 0.0f);  // the monitor's drive replaces it (idle: zeros)

    lv->main.g = lv->main.g1 = 0.25f;
    RandomLevelMonitorFrameStart(lv.get(), io, 0);
    EXPECT_EQ(lv->engaged, 1);  // monitor still active in this slot
    io->slotWords[0].monitor.store(0);
    RandomLevelMonitorFrameStart(lv.get(), io, 0);
    EXPECT_EQ(lv->engaged, 0);
    EXPECT_EQ(lv->main.g, 0.0f);
    EXPECT_EQ(lv->main.g1, 0.0f);
    std::fill(drive.begin(), drive.end(), 7.0f);
    SlotDriveWord[0].store(0);
    RandomLevelMonitorPacket(lv.get(), 0, drive.data(), 1, 8, channels, 0, 8);
    EXPECT_EQ(SlotDriveWord[0].load(), 0u);
    EXPECT_EQ(drive[0], 7.0f);
}

}  // namespace

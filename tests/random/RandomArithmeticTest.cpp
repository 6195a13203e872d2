// The arithmetic of the random command set, without threads: frame words,
// schedule loads against an independent evaluation (data/make_schedules.py),
// the tone control words, the tone burst and the move.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modes/random/Random.h"
#include "tests/random/RandomClient.h"

namespace {

TEST(RandomFrameWord, TakesTheLowestSetBitWithinSixteenToSixtyFiveThousand) {
    struct Case {
        int32_t word, want;
    } cases[] = {
        {1024, 1024},  {1536, 512},   {0x3000, 0x1000}, {16, 16},   {65536, 65536}, {0x30000, 65536},
        {0, 0},        {1, 0},        {8, 0},           {24, 8 * 0}, {0x20000, 0},  {INT32_MIN, 0},
        {-1024, 1024}, {-1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(RandomFrameWord(c.word), c.want) << c.word;
}

TEST(RandomGeometry, BlockIsNeverLongerThanTheFrame) {
    RandomIO* io = new RandomIO;
    io->frameLength.store(1024);
    io->OutputBlockLength.store(4096);
    RandomGeometry g = RandomFrameGeometry(io);
    EXPECT_EQ(g.frameLength, 1024);
    EXPECT_EQ(g.blockLength, 1024);
    EXPECT_EQ(g.lines, 512);
    // Words that no configure would store still give a usable geometry.
    io->frameLength.store(1);
    io->OutputBlockLength.store(0);
    g = RandomFrameGeometry(io);
    EXPECT_EQ(g.frameLength, 1024);
    EXPECT_EQ(g.blockLength, 1024);
    delete io;
}

TEST(RandomSchedule, StartPointsMatchTheSegmentLaws) {
    std::vector<ScheduleCase> cases = LoadScheduleCases();
    ASSERT_EQ(cases.size(), 10u);
    for (const ScheduleCase& c : cases) {
        SCOPED_TRACE(c.name);
        RandomSchedule s{};
        double p = double(float(c.period));
        if (p < 0.0001) p = 0.0001;
        int32_t count = int32_t(c.segments.size());
        ScheduleBuild(&s, c.segments.data(), count, p);
        int32_t segment, step;
        ScheduleStartPoint(&s, count, c.startSegment, c.startTime, p, &segment, &step);
        EXPECT_EQ(segment, c.segment);
        EXPECT_EQ(step, c.step);
        ScheduleValue v = ScheduleValueAt(&s, segment, step);
        EXPECT_NEAR(v.frequency, c.frequency, 1e-5 * c.frequency);
        EXPECT_NEAR(v.level, c.level, 1e-5 * c.level);
    }
}

TEST(RandomSchedule, StepsOfADurationAreHeldToTheWordRange) {
    EXPECT_EQ(ScheduleSteps(1.0, 0.0256), 39);
    EXPECT_EQ(ScheduleSteps(0.0, 0.0256), 1);
    EXPECT_EQ(ScheduleSteps(-5.0, 0.0256), 1);
    EXPECT_EQ(ScheduleSteps(3e38, 0.0001), INT32_MAX);
    EXPECT_EQ(ScheduleSteps(std::nan(""), 0.0256), 1);
}

TEST(RandomToneControl, WordsGiveTheGainsAndAFadeBelowOne) {
    const double p = 0.0256;
    // w4 gain, w5, w6, w7 relative bandwidth, w8 limit, w9 down dB/s, w10 up dB/s
    float w[7] = {2.0f, 4.0f, 10.0f, 0.1f, 2.0f, 20.0f, 10.0f};
    ToneControlWords t = ToneControlFromWords(w, p);
    EXPECT_DOUBLE_EQ(t.gain, 2.0);
    EXPECT_DOUBLE_EQ(t.estimateGain, 0.25);
    EXPECT_NEAR(t.trackingGain, double(0.1f) * p, 1e-12);        // w5 < 1 / w7
    EXPECT_NEAR(t.trackingLimit, 1.0 - std::exp(-p * 2.0), 1e-12);  // w6 < 1000 / w8
    EXPECT_NEAR(t.downFactor, std::pow(0.89125093813375, 20.0 * p), 1e-12);
    EXPECT_NEAR(t.upFactor, std::pow(1.12201845430196, 10.0 * p), 1e-12);
    EXPECT_NEAR(t.stepDownFactor, 1.0 / t.upFactor, 1e-12);

    float other[7] = {1.0f, 20.0f, 500.0f, 0.0f, 0.0f, 20.0f, 0.0f};
    t = ToneControlFromWords(other, p);
    EXPECT_DOUBLE_EQ(t.estimateGain, 1.0 / 20.0);
    EXPECT_NEAR(t.trackingGain, p / 20.0, 1e-12);
    EXPECT_NEAR(t.trackingLimit, 1.0 - std::exp(-1000.0 * p / 500.0), 1e-12);
    EXPECT_NEAR(t.stepDownFactor, t.downFactor, 1e-15);  // up factor 1: no rise
    // The limit of the tracking gain is at most 0.1.
    float fast[7] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 20.0f, 0.0f};
    EXPECT_DOUBLE_EQ(ToneControlFromWords(fast, p).trackingLimit, 0.1);

    // A fade of 0 dB/s or less never lets a disabled (or faulted) tone hold
    // or grow, nor a lowered ceiling hold it without an up rate: it fades at
    // the stop's 40 dB/s. A slow positive fade stands.
    for (float down : {0.0f, -20.0f, std::nanf("")}) {
        float words[7] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, down, 0.0f};
        ToneControlWords k = ToneControlFromWords(words, p);
        EXPECT_NEAR(k.downFactor, std::pow(0.89125093813375, 40.0 * p), 1e-12) << down;
        EXPECT_NEAR(k.stepDownFactor, k.downFactor, 1e-15) << down;
    }
    float slow[7] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    EXPECT_NEAR(ToneControlFromWords(slow, p).downFactor, std::pow(0.89125093813375, 1.0 * p), 1e-12);
}

TEST(RandomToneBurst, WordsOfTheWorkedExampleAndTheOffValues) {
    ToneBurstWords b;
    ASSERT_TRUE(ToneBurstFromWords(2.0f, 3.0f, 20.0f, 10.0f, 20000.0, &b));
    EXPECT_EQ(b.period, 100000);
    EXPECT_NEAR(b.floorLevel, 0.1, 1e-12);
    EXPECT_EQ(b.rampLength, 20000);
    EXPECT_EQ(b.holdEnd, 60000);
    EXPECT_EQ(b.restart, 100000);
    EXPECT_NEAR(b.upFactor, std::pow(1.12201845430196, 20.0 / 20000.0), 1e-15);
    EXPECT_NEAR(b.downFactor, std::pow(0.89125093813375, 10.0 / 20000.0), 1e-15);

    // A hold longer than 10 s restarts 5 s into the hold.
    ASSERT_TRUE(ToneBurstFromWords(12.0f, 3.0f, 20.0f, 10.0f, 20000.0, &b));
    EXPECT_EQ(b.holdEnd, 240000 + 20000);
    EXPECT_EQ(b.restart, 260000 - 140000);

    struct Off {
        float on, off, up, down;
        double rate;
    } offs[] = {{2, 3, 0, 10, 20000}, {2, 3, 20, 0, 20000}, {2, 3, -1, 10, 20000},
                {0, 0, 20, 10, 20000}, {-2, -3, 20, 10, 20000}, {2, 3, 20, 10, 0}};
    for (const Off& o : offs) {
        SCOPED_TRACE(o.up);
        ASSERT_TRUE(ToneBurstFromWords(o.on, o.off, o.up, o.down, o.rate, &b));
        EXPECT_EQ(b.period, 0);
        EXPECT_EQ(b.rampLength, 0);
        EXPECT_EQ(b.holdEnd, 0);
        EXPECT_EQ(b.restart, 0);
        EXPECT_EQ(b.upFactor, 0.99);
        EXPECT_EQ(b.downFactor, 0.99);
        EXPECT_EQ(b.floorLevel, 0.0);
    }

    // Words that are not numbers, or lengths past a 32-bit word, are refused.
    const float nan = std::nanf(""), inf = INFINITY;
    EXPECT_FALSE(ToneBurstFromWords(nan, 3, 20, 10, 20000, &b));
    EXPECT_FALSE(ToneBurstFromWords(2, inf, 20, 10, 20000, &b));
    EXPECT_FALSE(ToneBurstFromWords(2, 3, nan, 10, 20000, &b));
    EXPECT_FALSE(ToneBurstFromWords(20000, 3, 20, 10, 108000, &b));  // 2.16e9 samples
    EXPECT_FALSE(ToneBurstFromWords(-1e9f, 1e9f + 30000.0f, 20, 10, 108000, &b));
}

TEST(RandomToneMove, ThreeLogarithmicSegmentsOfAtLeastOneStep) {
    RandomSchedule s{};
    // 100 Hz to 200 Hz at 1 octave per minute, P = 0.0256 s: 60 s.
    ToneMoveSchedule(&s, 100.0, 1.0, 200.0f, 1.0f, 1.0f, 0.0256);
    EXPECT_EQ(s.steps[0], 2344);
    EXPECT_EQ(s.steps[1], INT32_MAX);
    EXPECT_EQ(s.steps[2], 2344);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.law[i], SegmentLogarithmic);
    ScheduleValue end = ScheduleValueAt(&s, 0, s.steps[0]);
    EXPECT_NEAR(end.frequency, 200.0, 1e-3);
    EXPECT_NEAR(ScheduleValueAt(&s, 1, 1000000).frequency, 200.0, 1e-3);
    EXPECT_NEAR(ScheduleValueAt(&s, 2, s.steps[2]).frequency, 100.0, 1e-3);

    // A target at the present point: one step, finite slopes.
    ToneMoveSchedule(&s, 100.0, 1.0, 100.0f, 1.0f, 1.0f, 0.0256);
    EXPECT_EQ(s.steps[0], 1);
    EXPECT_TRUE(std::isfinite(s.frequencyStep[0]));
    EXPECT_TRUE(std::isfinite(s.levelStep[0]));
    EXPECT_NEAR(ScheduleValueAt(&s, 0, 0).frequency, 100.0, 1e-3);
    // A very long move is held to the word range.
    ToneMoveSchedule(&s, 0.01, 1e-20, 3e38f, 3e38f, 1.0f, 0.0001);
    EXPECT_GE(s.steps[0], 1);
}

TEST(RandomWeightNormaliser, CountOverSumHeldToAThousandfold) {
    EXPECT_FLOAT_EQ(RandomWeightNormaliser(4, 2.0f), 2.0f);
    EXPECT_FLOAT_EQ(RandomWeightNormaliser(10, 10.0f * 0.0001f), 1000.0f);
    EXPECT_FLOAT_EQ(RandomWeightNormaliser(1, 1e6f), 0.001f);
    EXPECT_FLOAT_EQ(RandomWeightNormaliser(4, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(RandomWeightNormaliser(4, -1.0f), 1.0f);
    EXPECT_FLOAT_EQ(RandomWeightNormaliser(0, 3.0f), 1.0f);
    EXPECT_FLOAT_EQ(RandomWeightNormaliser(4, std::nanf("")), 1.0f);
}

}  // namespace

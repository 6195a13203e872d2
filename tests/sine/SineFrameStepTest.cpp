// The sweep thread's frame step at a fixed rate and frame length: each law
// against its closed form, the ends, the one reversal, the set-point glide,
// the synthesis and the values handed with the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "core/Process.h"
#include "modes/sine/Sine.h"

namespace {

constexpr double Fs = 40000.0;
constexpr int32_t F = 4096;
// 4096 / 40000 = 0.1024 s. The frame counts expected below follow from it: a 1 s segment ends
// within the tenth frame, a 6 s one within the 59th.
constexpr double FrameSeconds = F / Fs;

// The law and duration belong to the segment that starts at this point and runs to the next one.
// The tolerance fields come last and have defaults so that most profiles can leave them out.
struct Point {
    int32_t law;
    int32_t ms;
    float f;
    float a;
    float lo = 0.0f;
    float hi = 1e20f;
};

// A profile whose arrays hold exactly the given points (plus `extra` stale
// points behind them), so that a read past the count shows.
struct TestProfile {
    // These vectors own the storage and p only points into them, so a profile has to outlive every
    // call that uses p, and a plain copy would still point at the arrays of the original.
    std::vector<int32_t> law, duration;
    std::vector<float> frequency, level, lower, upper;
    SineProfile p;
    TestProfile(std::initializer_list<Point> points, std::initializer_list<Point> stale = {}) {
        for (const auto* list : {&points, &stale})
            for (const Point& q : *list) {
                law.push_back(q.law);
                duration.push_back(q.ms);
                frequency.push_back(q.f);
                level.push_back(q.a);
                lower.push_back(q.lo);
                upper.push_back(q.hi);
            }
        // The count covers the real points only, while the capacity includes the stale ones behind
        // them.
        p.count = int32_t(points.size());
        p.capacity = int32_t(law.size());
        // The pointers are taken after the last push_back, because a growing vector may move its
        // data.
        p.law = law.data();
        p.duration = duration.data();
        p.frequency = frequency.data();
        p.level = level.data();
        p.lower = lower.data();
        p.upper = upper.data();
    }
};

// A test calls Begin once and then Run or Hold once per frame. The state carries over from call to
// call, and drive holds the latest frame only. Begin leaves prm alone, so a test that needs other
// parameters sets them itself.
class FrameStep : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ScalingInit(); }
    void Begin(const TestProfile& t, float rate, int32_t endAction = 0) {
        SineSweepBegin(&st, &t.p);
        SineSweepTakeRate(&st, rate, endAction);
    }
    uint32_t Run(const TestProfile& t) {
        // The step comes first and the synthesis then plays the frequency it left in the state.
        // The step's status word is returned for the test to check.
        uint32_t word = SineSweepRun(&st, &t.p, &prm, Fs, F);
        SineSynthesise(&st, drive.data(), nullptr, Fs, F);
        return word;
    }
    uint32_t Hold() {
        uint32_t word = SineSweepHold(&st);
        SineSynthesise(&st, drive.data(), nullptr, Fs, F);
        return word;
    }
    // The phase step between two samples of the drive frame, in radians.
    double PhaseStep(int32_t k) const {
        // Word 0 of a sample is the sine and word 1 the cosine, so atan2 gives the phase directly.
        // It jumps from pi to -pi once a cycle, which makes the difference negative there; the
        // wrap brings it back into 0 .. 2 pi. The next sample is read too, so k may be at most F -
        // 2.
        double a = std::atan2(drive[4 * k], drive[4 * k + 1]);
        double b = std::atan2(drive[4 * (k + 1)], drive[4 * (k + 1) + 1]);
        double d = b - a;
        while (d < 0) d += 2 * M_PI;
        while (d >= 2 * M_PI) d -= 2 * M_PI;
        return d;
    }
    SineSweepState st;
    SineSweepParams prm;
    std::vector<float> drive = std::vector<float>(size_t(SineDriveWords) * F);
};

TEST_F(FrameStep, LogarithmicSweepRisesGeometricallyAndReachesItsEndWithinAFrameOfItsDuration) {
    TestProfile t({{2, 60000, 10.0f, 1.0f}, {0, 0, 1000.0f, 1.0f}});
    Begin(t, 1.0f);
    int32_t reached = -1;
    // 600 frames are 61.4 s, a little more than the 60 s sweep.
    for (int32_t n = 1; n <= 600; ++n) {
        uint32_t word = Run(t);
        double seconds = n * FrameSeconds;
        if (seconds < 60.0 - FrameSeconds) {
            // The closed form is 10 * 100^(t/60): 100 Hz after 30 s, 1000 Hz after 60 s. The frame
            // in which the end falls is left out, since the sweep stops partway through it.
            ASSERT_NEAR(st.frequency / (10.0 * std::pow(100.0, seconds / 60.0)), 1.0, 1e-6) << n;
            ASSERT_EQ(word, SineSweeping) << n;
            ASSERT_NEAR(st.level, 1.0, 1e-9);
        }
        if (reached < 0 && (word & SineUpperEnd)) reached = n;
    }
    // 60 s at 4096 samples per frame and 40 kHz are 585.9 frames.
    EXPECT_GE(reached, 586);
    // Frame 585 ends at 59.904 s and frame 586 at 60.006 s, so the end cannot be reported before
    // 586. One more frame is allowed for rounding.
    EXPECT_LE(reached, 587);
    // At the profile's end the frequency stays at the last point.
    EXPECT_EQ(st.frequency, 1000.0);
    // The end bit is a state and not a single event: a further frame at the end reports it again.
    EXPECT_EQ(Run(t), SineSweeping | SineUpperEnd);
    EXPECT_EQ(st.frequency, 1000.0);
}

TEST_F(FrameStep, LogarithmicSweepRunsBackToItsStartAtRateMinusOne) {
    TestProfile t({{2, 60000, 10.0f, 1.0f}, {0, 0, 1000.0f, 1.0f}});
    Begin(t, -1.0f);
    // Set after Begin, so that the backward sweep starts from the top. Index 1 is the last point,
    // which has no segment of its own, and the sweep has to step down into segment 0 from there.
    st.segment = 1;  // standing on the last point
    st.frequency = 1000.0;
    int32_t reached = -1;
    for (int32_t n = 1; n <= 600; ++n) {
        uint32_t word = Run(t);
        double seconds = n * FrameSeconds;
        if (seconds < 60.0 - FrameSeconds) {
            ASSERT_NEAR(st.frequency / (1000.0 * std::pow(100.0, -seconds / 60.0)), 1.0, 1e-6) << n;
        }
        if (reached < 0 && (word & SineLowerEnd)) reached = n;
    }
    EXPECT_GE(reached, 586);
    EXPECT_LE(reached, 587);
    EXPECT_EQ(st.frequency, 10.0);
    EXPECT_EQ(st.segment, 0);
}

TEST_F(FrameStep, EndActionReversesOnceAtTheTopAndStopsAtTheBottom) {
    TestProfile t({{2, 6000, 10.0f, 1.0f}, {0, 0, 1000.0f, 1.0f}});
    Begin(t, 1.0f, 1);
    int32_t reversedAt = -1, stoppedAt = -1;
    double highest = 0.0;
    // 200 frames are 20.5 s, enough for 6 s up, 6 s down and a long stand at the bottom, where a
    // second reversal would show.
    for (int32_t n = 1; n <= 200; ++n) {
        uint32_t word = Run(t);
        highest = std::max(highest, st.frequency);
        if (reversedAt < 0 && (word & SineReversing)) {
            reversedAt = n;
            // Compared with the whole mask, so that every bit of it has to be set and not just
            // one.
            EXPECT_EQ(word & SineReversingFromUpper, SineReversingFromUpper);
            EXPECT_LT(st.frequency, 1000.0);  // reflected at the end within the frame
        }
        if (reversedAt > 0) {
            ASSERT_EQ(st.reversal, SineReversingFromUpper) << "a second reversal at " << n;
            ASSERT_LT(st.rate, 0.0);
            ASSERT_EQ(word & SineReversingFromUpper, SineReversingFromUpper);  // reported until cleared
        }
        if (stoppedAt < 0 && (word & SineLowerEnd)) stoppedAt = n;
    }
    EXPECT_NEAR(reversedAt, 59, 1);  // 6 s = 58.6 frames
    // Up and down take 12 s, or 117.2 frames.
    EXPECT_NEAR(stoppedAt, 2 * 59, 2);
    EXPECT_LE(highest, 1000.0);
    EXPECT_EQ(st.frequency, 10.0);
    EXPECT_LT(st.rate, 0.0);
    // The host asking for standstill ends the reversal.
    SineSweepTakeRate(&st, 0.0f, 1);
    EXPECT_EQ(Run(t) & SineReversing, 0u);
}

TEST_F(FrameStep, ALevelChangeAfterAReversalKeepsTheSweepRunningBack) {
    TestProfile t({{2, 6000, 10.0f, 1.0f}, {0, 0, 1000.0f, 1.0f}});
    Begin(t, 1.0f, 1);
    while (!(Run(t) & SineReversing)) {
    }
    // The host re-posts its parameters (same rate, same end action).
    SineSweepTakeRate(&st, 1.0f, 1);
    double before = st.frequency;
    Run(t);
    // The host still asks for +1 although the sweep now runs at a negative rate. Taking the posted
    // sign literally would turn the sweep upwards again, so the reversal already made has to win.
    EXPECT_LT(st.frequency, before);
    EXPECT_NE(Run(t) & SineReversing, 0u);
}

TEST_F(FrameStep, LinearSweepFollowsItsStraightLine) {
    TestProfile t({{4, 10000, 100.0f, 1.0f}, {0, 0, 600.0f, 1.0f}});
    Begin(t, 1.0f);
    for (int32_t n = 1; n * FrameSeconds < 10.0 - FrameSeconds; ++n) {
        Run(t);
        // 500 Hz in 10 s are 5.12 Hz per frame, so the first frame ends at 105.12 Hz.
        ASSERT_NEAR(st.frequency, 100.0 + 500.0 * n * FrameSeconds / 10.0, 1e-6) << n;
    }
}

TEST_F(FrameStep, LawsFiveAndSixAreLinearInFrequencyAsLevelOverFrequencyAndItsSquare) {
    for (int law : {5, 6}) {
        SCOPED_TRACE(law);
        TestProfile t({{law, 10000, 100.0f, 2.0f}, {0, 0, 1000.0f, 50.0f}});
        Begin(t, 1.0f);
        // The quantity that is a straight line over frequency: level / f for law 5, level / f^2
        // for law 6. For law 5 it runs from 0.02 to 0.05, so at 550 Hz it is 0.035 and the level
        // 19.25.
        auto shape = [law](double v, double u) { return law == 5 ? v / u : v / (u * u); };
        double s0 = shape(2.0, 100.0), s1 = shape(50.0, 1000.0);
        for (int32_t n = 1; n < 90; ++n) {
            Run(t);
            double u = st.frequency;
            // The tolerance scales with s0 because the two laws differ a hundredfold in size, 0.02
            // against 0.0002.
            ASSERT_NEAR(shape(st.level, u), s0 + (s1 - s0) * (u - 100.0) / 900.0, 1e-9 * s0) << n;
        }
    }
}

TEST_F(FrameStep, LevelRampRisesInEqualDecibelStepsAtAFixedFrequency) {
    TestProfile t({{1, 1000, 50.0f, 1.0f}, {0, 0, 50.0f, 10.0f}});
    Begin(t, 1.0f);
    const double frames = 1000 * 0.001 * Fs / F;  // 9.77
    double previous = st.level;
    int32_t n = 0;
    uint32_t word = 0;
    while (!(word & SineUpperEnd) && n < 20) {
        word = Run(t);
        ++n;
        EXPECT_EQ(st.frequency, 50.0);
        if (!(word & SineUpperEnd)) {
            // From 1 to 10 is 20 dB, spread over 9.77 frames: 2.048 dB per frame. The last frame
            // is only partly filled by the ramp and is not compared.
            EXPECT_NEAR(20 * std::log10(st.level / previous), 20.0 / frames, 1e-9) << n;
        }
        previous = st.level;
    }
    EXPECT_EQ(n, 10);
    EXPECT_EQ(st.level, 10.0);
}

// A level ramp whose end level equals its start is a dwell: it runs its
// duration and then the next segment begins.
TEST_F(FrameStep, LevelRampWithEqualEndsDwellsForItsDuration) {
    // With equal ends the level shows no progress, so only the elapsed time can end the segment.
    for (int law : {1, 3}) {
        SCOPED_TRACE(law);
        TestProfile t({{law, 1000, 50.0f, 2.0f}, {4, 1000, 50.0f, 2.0f}, {0, 0, 150.0f, 2.0f}});
        Begin(t, 1.0f);
        for (int32_t n = 1; n <= 9; ++n) {
            Run(t);
            ASSERT_EQ(st.segment, 0) << n;
            ASSERT_EQ(st.frequency, 50.0);
            ASSERT_EQ(st.level, 2.0);
        }
        Run(t);
        // Nine frames are 0.92 s and ten are 1.02 s, so the change falls within the tenth. The
        // rise in frequency is checked a frame later, when the linear segment has had a full
        // frame.
        EXPECT_EQ(st.segment, 1);
        Run(t);
        EXPECT_GT(st.frequency, 50.0);
    }
}

TEST_F(FrameStep, SegmentChangesKeepThePhaseContinuous) {
    TestProfile t({{2, 1000, 100.0f, 1.0f}, {4, 1000, 200.0f, 1.0f}, {0, 0, 300.0f, 1.0f}});
    Begin(t, 1.0f);
    // A phase step is never negative, so -1 marks that there is no earlier one. The value is kept
    // across frames, so the first step of a frame is compared with the last step of the frame
    // before.
    double last = -1.0;
    bool changed = false;
    for (int32_t n = 0; n < 25; ++n) {
        int32_t before = st.segment;
        Run(t);
        changed = changed || st.segment != before;
        for (int32_t k = 0; k + 1 < F; ++k) {
            double d = PhaseStep(k);
            if (last >= 0) {
                // 2e-4 rad per sample is about 1.3 Hz at 40 kHz, so a jump in frequency larger
                // than that fails here.
                ASSERT_NEAR(d, last, 2e-4) << n << " " << k;
            }
            last = d;
        }
    }
    EXPECT_TRUE(changed);
}

TEST_F(FrameStep, SynthesisPlaysSineAndCosineFromPhaseZero) {
    // A single point has no segment to run, which keeps the frequency at 250 Hz, or 160 samples
    // per cycle.
    TestProfile t({{0, 0, 250.0f, 1.0f}});
    Begin(t, 1.0f);
    Run(t);
    for (int32_t k = 0; k < F; ++k) {
        double phase = 2 * M_PI * 250.0 * k / Fs;
        ASSERT_NEAR(drive[4 * k], std::sin(phase), 2e-5) << k;
        ASSERT_NEAR(drive[4 * k + 1], std::cos(phase), 2e-5) << k;
        ASSERT_EQ(drive[4 * k + 2], drive[4 * k]);
        ASSERT_EQ(drive[4 * k + 3], 0.0f);
    }
}

TEST_F(FrameStep, HeldSweepStandsAndASetPointGlidesWithinOneFrame) {
    TestProfile t({{4, 1000, 100.0f, 1.0f}, {0, 0, 300.0f, 3.0f}});
    Begin(t, 1.0f);
    st.frequency = 100.0;
    EXPECT_EQ(Hold(), 0u);
    EXPECT_EQ(st.frequency, 100.0);
    SineSweepHold(&st);
    // Given between the hold and the synthesis, so that this very frame glides from the held 100
    // Hz to 200 Hz. The glide is linear over the frame: 150 Hz at its middle.
    SineSweepSetPoint(&st, 0, 200.0f, 2.5f, 1.0f, F);
    SineSynthesise(&st, drive.data(), nullptr, Fs, F);
    EXPECT_EQ(st.frequency, 200.0);
    EXPECT_EQ(st.level, 2.5);
    EXPECT_NEAR(PhaseStep(0), 2 * M_PI * 100.0 / Fs, 2e-4);
    EXPECT_NEAR(PhaseStep(F / 2), 2 * M_PI * 150.0 / Fs, 2e-4);
    EXPECT_NEAR(PhaseStep(F - 2), 2 * M_PI * 200.0 / Fs, 2e-4);
    Hold();
    // The glide is over after its frame; the next held frame stays at the new frequency.
    EXPECT_EQ(st.frequency, 200.0);
    // Without a level multiplier the set point's level is 0; a negative or
    // non-number level keeps the present one.
    SineSweepSetPoint(&st, 0, 200.0f, 2.0f, 0.0f, F);
    EXPECT_EQ(st.level, 0.0);
    st.level = 1.5;
    SineSweepSetPoint(&st, 0, 200.0f, -1.0f, 1.0f, F);
    SineSweepSetPoint(&st, 0, 200.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f, F);
    EXPECT_EQ(st.level, 1.5);
}

// Segment indexes beyond the profile: the arrays hold exactly the profile's
// points (and, in the second case, stale points of an older, longer profile
// behind them), so a read past the count would show.
TEST_F(FrameStep, TheSweepNeverReadsPastTheProfilesLastPoint) {
    // The last point carries a law and a duration like the others, so a step that trusted them
    // would run on into a segment that does not exist.
    TestProfile exact({{2, 1000, 10.0f, 1.0f}, {2, 1000, 20.0f, 1.0f}, {2, 1000, 40.0f, 1.0f}});
    TestProfile stale({{2, 1000, 10.0f, 1.0f}, {2, 1000, 20.0f, 1.0f}, {2, 1000, 40.0f, 1.0f}},
                      {{2, 1000, 30.0f, 5.0f}, {2, 1000, 5000.0f, 9.0f}});
    for (const TestProfile* t : {&exact, &stale}) {
        Begin(*t, 1.0f);
        for (int32_t n = 0; n < 40; ++n) Run(*t);
        EXPECT_EQ(st.frequency, 40.0);
        EXPECT_EQ(st.level, 1.0);
        EXPECT_LE(st.segment, 1);
        // A set point far beyond the profile.
        SineSweepHold(&st);
        // Index 2049 is far outside the three points. The following frames have to come back to
        // the real last segment and run from 35 Hz to its end at 40 Hz.
        SineSweepSetPoint(&st, 2049, 35.0f, 1.0f, 1.0f, F);
        SineSynthesise(&st, drive.data(), nullptr, Fs, F);
        for (int32_t n = 0; n < 5; ++n) {
            EXPECT_EQ(Run(*t) & SineUpperEnd, SineUpperEnd);
        }
        EXPECT_EQ(st.frequency, 40.0);
        // ... and back from there.
        SineSweepTakeRate(&st, -1.0f, 0);
        for (int32_t n = 0; n < 40; ++n) Run(*t);
        EXPECT_EQ(st.frequency, 10.0);
    }
}

TEST_F(FrameStep, AnyFiniteFrequencyKeepsTheTableIndexInsideAndNoneIsEverPlayedThatIsNotFinite) {
    TestProfile t({{0, 0, 250.0f, 1.0f}});
    for (double f : {1e30, 3.0e9, -5.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(f);
        Begin(t, 0.0f);
        SineSweepHold(&st);
        // Written after the hold, so that the synthesis gets a glide from a sound 250 Hz to the
        // broken value.
        st.frequency = f;
        st.startFrequency = 250.0;
        SineSynthesise(&st, drive.data(), nullptr, Fs, F);
        for (float v : drive) ASSERT_TRUE(std::isfinite(v));
        EXPECT_GE(st.phase.index, 0);
        EXPECT_LT(st.phase.index, 256);
        // The state itself has to be repaired as well, or the next frame would start from the bad
        // frequency.
        EXPECT_TRUE(std::isfinite(st.frequency));
    }
}

TEST_F(FrameStep, SlotValuesCarryDemandsTolerancesOverTwoFramesAndLimits) {
    TestProfile t({{3, 2000, 100.0f, 1.0f, 0.5f, 2.0f}, {0, 0, 100.0f, 2.0f}});
    Begin(t, 1.0f);
    prm.levelMultiplier = 2.0f;
    prm.demandFactor = 3.0f;
    prm.secondDemandFactor = 0.5f;
    prm.toleranceEnable = 1;
    prm.upperToleranceScale = 1.5f;
    prm.accelerationLimit = 10.0;
    prm.velocityFactor = 2.0;
    prm.displacementFactor = 3.0;
    SineSlot slot{};
    // Two frames are needed because the tolerances span the present and the previous one. With a
    // rising level the lower tolerance comes from the earlier frame and the upper from the later.
    Run(t);
    SineSlotValues(&st, &t.p, &prm, &slot);
    double v1 = st.level;
    Run(t);
    SineSlotValues(&st, &t.p, &prm, &slot);
    double v2 = st.level;
    ASSERT_GT(v2, v1);
    EXPECT_FLOAT_EQ(slot.demand, float(2.0 * v2 * 3.0));
    EXPECT_FLOAT_EQ(slot.secondDemand, float(2.0 * v2 * 0.5));
    // The tolerances carry the demand factor but not the level multiplier; with it they would be
    // twice as large.
    EXPECT_FLOAT_EQ(slot.lowerTolerance, float(3.0 * v1 * 0.5));  // the smaller: last frame's
    EXPECT_FLOAT_EQ(slot.upperTolerance, float(3.0 * v2 * 2.0 * 1.5));
    EXPECT_FLOAT_EQ(slot.secondLowerTolerance, float(0.5 * v1 * 0.5));
    EXPECT_FLOAT_EQ(slot.secondUpperTolerance, float(0.5 * v2 * 2.0 * 1.5));
    EXPECT_FLOAT_EQ(slot.driveFrequency, 100.0f);
    EXPECT_DOUBLE_EQ(slot.accelerationLimit, 10.0);
    // Velocity factor times frequency, 2 * 100; the displacement limit goes with the square, 3 *
    // 100^2.
    EXPECT_DOUBLE_EQ(slot.velocityLimit, 200.0);
    EXPECT_DOUBLE_EQ(slot.displacementLimit, 30000.0);
    // Without the tolerance enable there is no lower tolerance; at 0 Hz all
    // limits are the acceleration limit.
    prm.toleranceEnable = 0;
    // Called twice so that the remembered previous values also date from after the switch.
    SineSlotValues(&st, &t.p, &prm, &slot);
    SineSlotValues(&st, &t.p, &prm, &slot);
    EXPECT_EQ(slot.lowerTolerance, 0.0f);
    st.frequency = 0.0;
    SineSlotValues(&st, &t.p, &prm, &slot);
    // Factor times frequency would give a limit of 0 here, which is why the acceleration limit
    // takes its place.
    EXPECT_DOUBLE_EQ(slot.velocityLimit, 10.0);
    EXPECT_DOUBLE_EQ(slot.displacementLimit, 10.0);
}

}  // namespace

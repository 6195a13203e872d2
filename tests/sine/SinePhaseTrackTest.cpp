// Phase tracking: the hand-over's checks and resets, the dead band and the
// clamps of the rate, and the frame step dwelling on a resonance whose phase
// curve comes from scipy (data/make_phase_track_fixture.py).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <vector>

#include "core/Process.h"
#include "modes/sine/Sine.h"
#include "modes/sine/SinePhaseTrack.h"

namespace {

SinePhaseTrackWords Words(int32_t mode, int32_t a = 1, int32_t b = 0, float target = 1.5707963f) {
    SinePhaseTrackWords w;
    w.mode = mode;
    w.channelA = a;
    w.channelB = b;
    w.target = target;
    return w;
}

}  // namespace

TEST(SinePhaseTrack, HandOverChecksChannelsAndTargetAndSetsTheModesStart) {
    struct Case {
        const char* name;
        SinePhaseTrackWords w;
        bool on;
        double target;
        int32_t direction, steps;
        double sumFrequency;
    };
    const double U = 200.0;
    const float nan = std::nanf("");
    const Case cases[] = {
        {"A equals B", Words(2, 3, 3), false, M_PI / 2, 1, 0, 0.0},
        {"A beyond 31", Words(2, 32, 0), false, M_PI / 2, 1, 0, 0.0},
        {"B negative", Words(2, 1, -1), false, M_PI / 2, 1, 0, 0.0},
        {"remote channels", Words(2, 31, 4, -1.0f), true, -1.0, 1, 0, 0.0},
        {"target above 2 pi", Words(2, 1, 0, 6.3f), false, M_PI / 2, 1, 0, 0.0},
        {"target below -2 pi", Words(2, 1, 0, -6.3f), false, -M_PI / 2, 1, 0, 0.0},
        {"target not a number", Words(2, 1, 0, nan), false, M_PI / 2, 1, 0, 0.0},
        {"mode 0", Words(0), false, 1.5707963f, 1, 0, 0.0},
        {"mode 2 clears", Words(2), true, 1.5707963f, 1, 0, 0.0},
        {"mode 3 from above", Words(3), true, 1.5707963f, -1, 50, 50.25 * U},
        {"mode 4 from below", Words(4), true, 1.5707963f, 1, 50, 49.75 * U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SinePhaseTrack t;
        // Learned state that a reset must clear and mode 0 must leave.
        t.steps = 17;
        t.sumFrequency = 1.0;
        t.sumError = 2.0;
        t.sumProduct = 3.0;
        t.changes = 2;
        SinePhaseTrackTake(&t, &c.w, U);
        EXPECT_EQ(t.on, c.on);
        EXPECT_NEAR(t.target, c.target, 1e-6);
        if (!c.on) {
            EXPECT_EQ(t.mode, 0);
            EXPECT_EQ(t.steps, 17);
            continue;
        }
        EXPECT_EQ(t.direction, c.direction);
        EXPECT_EQ(t.steps, c.steps);
        EXPECT_DOUBLE_EQ(t.sumFrequency, c.sumFrequency);
        EXPECT_EQ(t.sumError, 0.0);
        EXPECT_EQ(t.sumProduct, 0.0);
        EXPECT_EQ(t.changes, 0);
    }
    // Mode 1 turns tracking on and keeps what was learned.
    SinePhaseTrack t;
    SinePhaseTrackWords two = Words(2), one = Words(1);
    SinePhaseTrackTake(&t, &two, U);
    t.steps = 9;
    t.direction = -1;
    t.sumProduct = 4.0;
    SinePhaseTrackTake(&t, &one, U);
    EXPECT_TRUE(t.on);
    EXPECT_EQ(t.steps, 9);
    EXPECT_EQ(t.direction, -1);
    EXPECT_EQ(t.sumProduct, 4.0);
}

TEST(SinePhaseTrack, DeadBandWindowAndLargestStepHoldTheRate) {
    SinePhaseTrackWords w = Words(3, 1, 0, 0.0f);  // direction -1 to start with
    w.gain = 0.5f;
    w.deadBand = 0.1f;
    w.largestStep = 0.2f;
    w.lowest = 50.0f;
    w.highest = 500.0f;
    SinePhaseTrack t;
    SinePhaseTrackTake(&t, &w, 200.0);
    ASSERT_EQ(t.direction, -1);

    // Within the dead band the sweep stands and the direction stays.
    EXPECT_EQ(SinePhaseTrackStep(&t, 0.05, 0.0, 200.0), 0.0);
    EXPECT_EQ(SinePhaseTrackStep(&t, -0.1, 0.0, 200.0), 0.0);
    EXPECT_EQ(t.direction, -1);
    // Outside it the learned direction moves the sweep.
    EXPECT_DOUBLE_EQ(SinePhaseTrackStep(&t, 0.3, 0.0, 200.0), -0.5 * 0.3);
    // The rate is clamped to the largest step, either way.
    EXPECT_DOUBLE_EQ(SinePhaseTrackStep(&t, -1.2, 0.0, 200.0), double(0.2f));
    EXPECT_DOUBLE_EQ(SinePhaseTrackStep(&t, 1.2, 0.0, 200.0), -double(0.2f));
    // Outside the frequency window the rate is 0.
    EXPECT_EQ(SinePhaseTrackStep(&t, 1.0, 0.0, 40.0), 0.0);
    EXPECT_EQ(SinePhaseTrackStep(&t, 1.0, 0.0, 600.0), 0.0);
    // A phase difference pi away is the same error (the sign of a response).
    EXPECT_NEAR(SinePhaseTrackStep(&t, 0.3 + M_PI, 0.0, 200.0), -0.5 * 0.3, 1e-12);
    EXPECT_EQ(t.direction, -1);
}

TEST(SinePhaseTrack, LearnsTheDirectionFromTheErrorsItSaw) {
    // The error rises with the frequency: the sweep must step down while the
    // error is positive. Mode 2 starts upwards and learns within 4 steps.
    SinePhaseTrackWords w = Words(2, 1, 0, 0.0f);
    w.gain = 0.1f;
    SinePhaseTrack t;
    SinePhaseTrackTake(&t, &w, 100.0);
    double r = 0.0;
    for (int i = 0; i < 4; ++i) {
        const double U = 100.0 + 10.0 * i;
        r = SinePhaseTrackStep(&t, 0.001 * U, 0.0, U);
    }
    EXPECT_EQ(t.direction, -1);
    EXPECT_LT(r, 0.0);

    // Beyond 31 steps the test runs every 32 steps and changes the direction
    // at most five times: blocks of 32 steps whose covariance changes sign
    // and outweighs everything before them.
    t.steps = 32;
    t.changes = 0;
    t.sumFrequency = t.sumError = t.sumProduct = 0.0;
    int flips = 0, tests = 0;
    int32_t last = t.direction;
    double spread = 1.0;
    for (int block = 0; block < 9; ++block, spread *= 4.0) {
        const double sign = block % 2 == 0 ? 1.0 : -1.0;
        for (int i = 0; i < 32; ++i) {
            const double side = i % 2 == 0 ? 1.0 : -1.0;
            SinePhaseTrackStep(&t, sign * side * 0.5, 0.0, 100.0 + side * spread);
            if (t.steps % 32 == 0) ++tests;
            if (t.direction != last) ++flips;
            last = t.direction;
        }
        if (t.steps > 95) t.steps = 32;  // stay below the quarter-weight restart
    }
    EXPECT_EQ(tests, 9);
    EXPECT_EQ(flips, SinePhaseTrackChanges);
    EXPECT_EQ(t.changes, SinePhaseTrackChanges);
}

namespace {

struct Biquad {
    double fs, b0, b1, b2, a1, a2;
    double Phase(double f) const {
        const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
        const std::complex<double> z2 = z1 * z1;
        return std::arg((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
    }
};

}  // namespace

// The sweep thread's frame step with tracking on, against a resonance on
// channel A and a flat channel B: it dwells where the phase difference is the
// target, also when it starts the wrong way.
TEST(SinePhaseTrack, DwellsAtTheResonancesTargetPhase) {
    ScalingInit();
    std::ifstream in(VEXUM_TEST_DATA "/phase_track.txt");
    ASSERT_TRUE(in.good());
    Biquad h;
    in >> h.fs >> h.b0 >> h.b1 >> h.b2 >> h.a1 >> h.a2;
    std::vector<std::pair<double, double>> fixture;
    double target, frequency;
    while (in >> target >> frequency) fixture.push_back({target, frequency});
    ASSERT_EQ(fixture.size(), 3u);

    const int32_t F = 4096;
    // One logarithmic segment, 100 Hz to 1 kHz in 6 s at rate 1.
    int32_t law[2] = {2, 0}, duration[2] = {6000, 0};
    float freq[2] = {100.0f, 1000.0f}, level[2] = {1.0f, 1.0f}, lower[2] = {0, 0}, upper[2] = {1e20f, 1e20f};
    SineProfile p;
    p.count = p.capacity = 2;
    p.law = law;
    p.duration = duration;
    p.frequency = freq;
    p.level = level;
    p.lower = lower;
    p.upper = upper;
    SineSweepParams prm;
    std::vector<float> drive(size_t(SineDriveWords) * F);

    struct Case {
        int32_t mode;
        double start;
        int fixtureRow;
    };
    for (const Case& c : {Case{2, 100.0, 0}, Case{3, 150.0, 1}, Case{4, 400.0, 2}}) {
        const double expected = fixture[size_t(c.fixtureRow)].second;
        SCOPED_TRACE(c.mode);
        SineSweepState st;
        SineSweepBegin(&st, &p);
        st.frequency = c.start;
        SinePhaseTrackWords w = Words(c.mode, 1, 0, float(fixture[size_t(c.fixtureRow)].first));
        w.gain = 0.5f;
        w.deadBand = 0.002f;
        SinePhaseTrack t;
        SinePhaseTrackTake(&t, &w, st.frequency);
        ASSERT_TRUE(t.on);
        int32_t within = 0;
        for (int frame = 0; frame < 2000; ++frame) {
            st.rate = SinePhaseTrackStep(&t, h.Phase(st.frequency), 0.0, st.frequency);
            SineSweepRun(&st, &p, &prm, h.fs, F);
            SineSynthesise(&st, drive.data(), nullptr, h.fs, F);
            ASSERT_TRUE(std::isfinite(st.frequency));
            within = std::fabs(st.frequency / expected - 1.0) < 0.002 ? within + 1 : 0;
        }
        // Settled, and dwelling there for the last hundreds of frames.
        EXPECT_NEAR(st.frequency, expected, 0.002 * expected);
        EXPECT_GT(within, 300);
    }
}

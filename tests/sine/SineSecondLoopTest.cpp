// The second output loop's phase rules on synthetic plants: the phase mode
// settles the reference channels' phase difference at phi0 no faster than
// its limit; the balancing modes bring the difference of the two reference
// channels to 0 with the ratio inside its limits; the copy and an open loop
// take phi back to 0 within one sub-block.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "modes/sine/SineSecondLoop.h"

namespace {

using C = std::complex<double>;
constexpr double Fs = 40000.0;
constexpr int32_t N = 256;

SineSecondInputs Inputs(double f) {
    SineSecondInputs in;
    in.frequency = f;
    in.fs = Fs;
    in.n = N;
    in.closed = true;
    in.firstClosed = true;
    in.demand = 1.0;
    in.alpha2 = 0.05;
    in.upFactor = 1.01;
    in.fallFactor = 0.99;
    in.firstGain = 0.5;
    in.gainLow = 1e-9;
    in.driveFloor = 1e-3;
    return in;
}

// The second output reaches the second channel through a plant of phase
// -0.9 rad, the drive the first channel through one of +0.4 rad: the
// measured difference settles at phi0, and phi never moves faster than the
// smaller of the two limits (here 90 degrees per second).
TEST(SineSecondLoop, PhaseModeSettlesAtTheTargetWithinItsRateLimit) {
    SineSecondParams prm;
    prm.mode = SineSecondPhaseMode;
    prm.phi0 = 1.0;
    prm.phaseGain = 1e-4;
    prm.maximumRate = 90.0;   // degrees per second
    prm.maximumStep = 1.0;    // degrees per cycle: 100 degrees per second at 100 Hz
    const double limit = SineSecondPhaseLimit(&prm, 100.0, Fs);
    EXPECT_NEAR(limit, 90.0 * M_PI / 180.0 / Fs, 1e-15);

    SineSecond s;
    double difference = 0.0;
    for (int b = 0; b < 4000; ++b) {
        SineSecondInputs in = Inputs(100.0);
        in.firstPhase = 0.4;
        in.secondPhase = s.phi - 0.9;
        SineSecondPhaseStep(&s, &prm, &in);
        ASSERT_LE(std::fabs(s.increment), limit * (1.0 + 1e-12)) << b;
        s.phi += s.increment * N;
        difference = (s.phi - 0.9) - 0.4;
    }
    EXPECT_NEAR(std::remainder(difference - prm.phi0, 2.0 * M_PI), 0.0, 1e-3);

    // Open (or without a demand), phi returns to phi0 within the sub-block.
    SineSecondInputs open = Inputs(100.0);
    open.closed = false;
    s.phi = 2.5;
    SineSecondPhaseStep(&s, &prm, &open);
    EXPECT_NEAR(s.phi + s.increment * N, prm.phi0, 1e-12);
}

// A two-path plant: the drive (amplitude v / r2, phase 0) reaches the first
// reference channel through H1, the second output (v r2, phase phi) the
// second through H2. The balancing modes drive the difference of the two
// channels to 0 (mode 2: their levels), r2 moving at most by the rise and
// fall factors per sub-block and staying within 0.1 .. 10.
TEST(SineSecondLoop, BalancingModesBringTheDifferenceToZeroWithinTheRatioLimits) {
    struct Case {
        const char* name;
        int32_t mode;
        C h1, h2;
    };
    const Case cases[] = {
        {"mode 1", SineSecondBalanceMode, std::polar(2.0, 0.3), std::polar(0.5, -0.7)},
        {"mode 1, second path stronger", SineSecondBalanceMode, std::polar(0.4, -0.2), std::polar(1.5, 1.1)},
        {"mode 2", SineSecondBalanceLevelsMode, std::polar(2.0, 0.3), std::polar(0.5, -0.7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SineSecondParams prm;
        prm.mode = c.mode;
        prm.maximumRate = 1e4;
        prm.maximumStep = 100.0;
        SineSecond s;
        const double v = 1.0;
        double difference = 1.0, level1 = 0.0;
        for (int b = 0; b < 6000; ++b) {
            const C x1(v / s.ratio, 0.0);
            const C x2 = std::polar(v * s.ratio, s.phi);
            const C y1 = c.h1 * x1, y2 = c.h2 * x2;
            SineSecondInputs in = Inputs(200.0);
            in.firstLevel = std::abs(y1);
            in.firstPhase = std::arg(y1);
            in.secondLevel = std::abs(y2);
            in.secondPhase = std::arg(y2);
            in.firstDrive = std::abs(x1);
            in.secondDrive = std::abs(x2);
            in.secondOutputPhase = s.phi;
            const double before = s.ratio;
            SineSecondPhaseStep(&s, &prm, &in);
            ASSERT_GE(s.ratio, before * 0.99 * (1.0 - 1e-12)) << b;
            ASSERT_LE(s.ratio, before * 1.01 * (1.0 + 1e-12)) << b;
            ASSERT_GE(s.ratio, 0.1);
            ASSERT_LE(s.ratio, 10.0);
            s.phi += s.increment * N;
            difference = c.mode == SineSecondBalanceLevelsMode ? std::fabs(std::abs(y1) - std::abs(y2))
                                                                : std::abs(y1 - y2);
            level1 = std::abs(y1);
        }
        EXPECT_LT(difference, 1e-3 * level1);
        // The balance needs |H1| / (|H2| r2^2) = 1.
        EXPECT_NEAR(s.ratio, std::sqrt(std::abs(c.h1) / std::abs(c.h2)), 1e-3 * s.ratio);
    }
}

// The copy, and a balancing loop that is open, take phi back to 0 within the
// sub-block; the open balancing loop also starts its transfers afresh from
// the first loop's gain. Its ratio goes back to 1 at once only when nothing
// plays; while the drive ramps down it holds (both outputs then fall at the
// ramp's rate); otherwise it moves at its rate limits, never in one step.
TEST(SineSecondLoop, CopyAndOpenBalancingReturnPhiToZero) {
    SineSecondParams copy;
    copy.mode = SineSecondCopyMode;
    SineSecond c;
    c.phi = -1.3;
    SineSecondInputs in = Inputs(100.0);
    in.firstClosed = false;
    SineSecondPhaseStep(&c, &copy, &in);
    EXPECT_NEAR(c.phi + c.increment * N, 0.0, 1e-12);

    struct Case {
        const char* name;
        bool firstClosed, rampDown, silent;
        double ratio;  // after one sub-block from 3
    } cases[] = {
        {"open, drive playing", false, false, false, 3.0 * 0.99},
        {"open, nothing playing", false, false, true, 1.0},
        {"open, ramping down", false, true, false, 3.0},
        {"closed, ramping down", true, true, false, 3.0},
    };
    SineSecondParams prm;
    prm.mode = SineSecondBalanceMode;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SineSecond s;
        s.phi = -1.3;
        s.ratio = 3.0;
        SineSecondInputs open = Inputs(100.0);
        open.firstClosed = k.firstClosed;
        open.rampDown = k.rampDown;
        open.silent = k.silent;
        open.firstLevel = 1.0, open.secondLevel = 0.2, open.firstDrive = 0.5, open.secondDrive = 0.5;
        SineSecondPhaseStep(&s, &prm, &open);
        EXPECT_NEAR(s.phi + s.increment * N, 0.0, 1e-12);
        EXPECT_NEAR(s.ratio, k.ratio, 1e-12);
        EXPECT_NEAR(s.h1.real(), 2.0, 1e-12);
        EXPECT_NEAR(s.h2.real(), 2.0, 1e-12);
    }
    // Open with the drive on, the ratio reaches 1 in steps of the factors.
    SineSecond s;
    s.ratio = 0.5;
    SineSecondInputs open = Inputs(100.0);
    open.firstClosed = false;
    int steps = 0;
    while (s.ratio != 1.0 && steps < 1000) {
        const double before = s.ratio;
        SineSecondPhaseStep(&s, &prm, &open);
        ASSERT_LE(s.ratio, before * 1.01 * (1.0 + 1e-12));
        ++steps;
    }
    EXPECT_EQ(s.ratio, 1.0);
    EXPECT_GT(steps, 60);  // 0.5 to 1 at 1 % per sub-block
}

}  // namespace

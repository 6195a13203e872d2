// The stop-ramp judge on made-up noise at a low rate: random drive at a
// control rate of 1 kHz (20 to 400 Hz) played at 16 kHz, so that a 10-ms
// window holds only a few cycles and its peak scatters by several dB. A ramp
// at exactly the allowed rate passes wherever the noise and the trigger
// fall; a cut, a ramp too steep and a jump down the ramp fail.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/StopRampJudge.h"

namespace {

constexpr double Rate = 16000.0;

// Band noise of about `rms` counts (a sum of tones at random frequencies
// and phases), times the amplitude at each instant, in whole counts.
std::vector<double> Noise(unsigned seed, double seconds, const std::function<double(double)>& amplitude) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> frequency(20.0, 400.0), phase(0.0, 2.0 * M_PI);
    constexpr int Tones = 120;
    // Each tone as a phasor turned by its step every sample.
    std::vector<double> re(Tones), im(Tones), c(Tones), s(Tones);
    for (int k = 0; k < Tones; ++k) {
        const double w = 2 * M_PI * frequency(g) / Rate, p = phase(g);
        c[k] = std::cos(w);
        s[k] = std::sin(w);
        re[k] = std::cos(p);
        im[k] = std::sin(p);
    }
    std::vector<double> x(size_t(seconds * Rate));
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0;
        for (int k = 0; k < Tones; ++k) {
            v += im[k];
            const double r = re[k] * c[k] - im[k] * s[k];
            im[k] = re[k] * s[k] + im[k] * c[k];
            re[k] = r;
        }
        x[i] = std::round(amplitude(double(i) / Rate) * v * std::sqrt(2.0 / Tones));
    }
    return x;
}

// 1,000 counts rms from the start; the ramp begins at `start` s at
// `dbPerS`; `jumpAt` s into it the output jumps `jumpDb` further down the
// ramp, or is cut (`jumpDb` infinite). Under 1 count the output is silent.
std::function<double(double)> Ramp(double start, double dbPerS, double jumpAt = 1e9, double jumpDb = 0) {
    return [=](double t) {
        if (t < start) return 1000.0;
        if (t - start >= jumpAt && std::isinf(jumpDb)) return 0.0;
        const double down = dbPerS * (t - start) + (t - start >= jumpAt ? jumpDb : 0.0);
        const double a = 1000.0 * std::pow(10.0, -down / 20.0);
        return a < 1.0 ? 0.0 : a;
    };
}

// The judge of the random rows: 40 dB/s, the peak of twenty windows, 8 dB
// of scatter, down to 40 counts.
e2e::StopRamp NoiseJudge() {
    e2e::StopRamp j;
    j.rate = Rate;
    j.fallDbPerS = 40.0;
    j.smooth = 20;
    j.slackDb = 8.0;
    j.floor = 40.0;
    return j;
}

TEST(StopRampJudgeAtALowRate, NoiseRampingAtTheAllowedRatePassesWhereverItFalls) {
    const e2e::StopRamp judge = NoiseJudge();
    for (unsigned seed = 1; seed <= 60; ++seed) {
        // The ramp begins between 0.1 and 0.5 s after the trigger (1 s).
        const double start = 1.1 + 0.4 * double(seed % 7) / 6.0;
        const std::vector<std::string> faults =
            e2e::StopRampFaults(Noise(seed, 3.5, Ramp(start, 40.0)), size_t(Rate), judge);
        EXPECT_TRUE(faults.empty()) << "seed " << seed << ": " << faults.front();
    }
}

TEST(StopRampJudgeAtALowRate, CutsStepsDownTheRampAndSteepRampsFail) {
    const e2e::StopRamp judge = NoiseJudge();
    struct Case {
        const char* name;
        std::function<double(double)> amplitude;
    } cases[] = {
        {"cut at the ramp's start", Ramp(1.2, 40.0, 0.0, INFINITY)},
        {"cut mid-ramp", Ramp(1.2, 40.0, 0.4, INFINITY)},
        {"a jump 12 dB down the ramp", Ramp(1.2, 40.0, 0.3, 12.0)},
        {"ramp at 80 dB/s", Ramp(1.2, 80.0)},
    };
    for (const Case& c : cases)
        for (unsigned seed = 1; seed <= 10; ++seed)
            EXPECT_FALSE(e2e::StopRampFaults(Noise(seed, 3.5, c.amplitude), size_t(Rate), judge).empty())
                << c.name << ", seed " << seed;
}

}  // namespace

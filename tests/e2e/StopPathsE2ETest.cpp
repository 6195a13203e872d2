// Every way a test ends or is limited, judged on the played output of the
// simulated board: one row per mode, configuration and trigger. Each row runs
// its scenario and hands back the played channels and the sample of its
// trigger; the judge (StopRampJudge.h) then holds each channel to the ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/StopRampJudge.h"

namespace {

// What a row played: each judged channel (counts) with its judge, and the
// sample at which the row triggered the stop.
struct Played {
    struct Channel {
        std::string name;
        std::vector<double> samples;
        e2e::StopRamp judge;
    };
    std::vector<Channel> channels;
    size_t trigger = 0;
};

struct StopPath {
    std::string name;
    std::function<Played()> run;
};

[[maybe_unused]] std::string RowName(const testing::TestParamInfo<StopPath>& info) {
    return info.param.name;
}

class StopPaths : public testing::TestWithParam<StopPath> {};

TEST_P(StopPaths, PlayedEnvelopeRampsToSilence) {
    Played p = GetParam().run();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(p.channels.empty());
    for (const Played::Channel& c : p.channels) e2e::ExpectStopRamp(c.samples, p.trigger, c.judge, c.name);
}

// The judge itself, on made-up envelopes: a ramp at the allowed rate passes;
// a cut, a ramp too steep, a rise and a drive that never stops fail.
std::vector<double> Tone(double seconds, double rate, const std::function<double(double)>& amplitude) {
    std::vector<double> x(size_t(seconds * rate));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / rate;
        x[i] = std::round(amplitude(t) * std::sin(2 * M_PI * 400.0 * t));
    }
    return x;
}

TEST(StopRampJudge, PassesTheRampAndCatchesCutsRisesAndSteepFalls) {
    const double rate = 20000;
    e2e::StopRamp judge;
    judge.rate = rate;
    judge.fallDbPerS = 40;
    auto ramp = [](double dbPerS, double cutAt) {
        return [=](double t) {
            if (t < 1.0) return 10000.0;
            const double a = 10000.0 * std::pow(10.0, -dbPerS * (t - 1.0) / 20.0);
            return (t - 1.0 >= cutAt || a < 3) ? 0.0 : a;
        };
    };
    struct Case {
        const char* name;
        std::function<double(double)> amplitude;
        bool holds;
    } cases[] = {
        {"ramp at the rate", ramp(40, 1e9), true},
        {"slower ramp", ramp(20, 1e9), true},
        {"cut at once", ramp(40, 0), false},
        {"cut mid-ramp", ramp(40, 0.5), false},
        {"ramp too steep", ramp(80, 1e9), false},
        {"rise after the trigger",
         [](double t) {
             // down 20 dB/s for 0.5 s, back up for 0.5 s, then down to silence
             const double d = t < 1.0 ? 0.0 : t < 1.5 ? 20 * (t - 1.0) : t < 2.0 ? 20 * (2.0 - t) : 20 * (t - 2.0);
             const double a = 10000.0 * std::pow(10.0, -d / 20.0);
             return a < 3 ? 0.0 : a;
         },
         false},
        {"never silent", [](double) { return 10000.0; }, false},
    };
    for (const Case& c : cases) {
        const double seconds = 6.0;
        std::vector<std::string> faults = e2e::StopRampFaults(Tone(seconds, rate, c.amplitude), size_t(rate), judge);
        EXPECT_EQ(faults.empty(), c.holds) << c.name << (faults.empty() ? "" : ": " + faults.front());
    }
}

// ---------------------------------------------------------------- sine rows

// ---------------------------------------------------------------- random rows

}  // namespace

#include "tests/e2e/RandomStopHost.h"

namespace {

// A random scenario's played drive as a row's one channel: 40 dB/s is the
// fastest fall any of them may take (the stop's decay, the tones' fade).
// The random drive's peaks move by a couple of dB from one 10-ms window to
// the next, and the judge's line follows the highest of them: where the
// random drive leads, the envelope is the peak of twenty windows, with 6 dB
// of scatter (a cut, or a drive held at full scale and let go, falls tens of
// dB faster), judged down to 40 counts: under that the capture's whole
// counts make a noise peak too coarse to hold to a line.
Played RandomPlayed(const randomstop::Run& r, bool noise) {
    Played p;
    e2e::StopRamp judge;
    judge.rate = randomstop::BoardRate;
    judge.fallDbPerS = 40.0;
    judge.smooth = noise ? 20 : 3;
    judge.slackDb = noise ? 6.0 : 3.0;
    judge.floor = noise ? 40.0 : 0.0;
    p.channels.push_back({"drive", r.drive, judge});
    p.trigger = r.trigger;
    return p;
}

std::vector<StopPath> RandomRows() {
    return {
        {"RandomHostStopAtFullScale", [] { return RandomPlayed(randomstop::AtFullScale(), true); }},
        {"RandomHostStopWithAToneFadingAt3DbPerS", [] { return RandomPlayed(randomstop::ToneFadingSlowly(), false); }},
        {"RandomLatchedAbortWithATonePlaying", [] { return RandomPlayed(randomstop::LatchedFaultWithATone(), false); }},
    };
}

INSTANTIATE_TEST_SUITE_P(Random, StopPaths, testing::ValuesIn(RandomRows()), RowName);

// ---------------------------------------------------------------- shock rows

// ---------------------------------------------------------------- replay rows

// ---------------------------------------------------------------- end of rows

}  // namespace

// A suite with no rows yet is not a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StopPaths);

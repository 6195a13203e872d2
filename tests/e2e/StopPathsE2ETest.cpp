// Every way a test ends or is limited, judged on the played output of the
// simulated board: one row per mode, configuration and trigger. Each row runs
// its scenario and hands back the played channels and the sample of its
// trigger; the judge (StopRampJudge.h) then holds each channel to the ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/ReplayHost.h"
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

// ---------------------------------------------------------------- shock rows

// ---------------------------------------------------------------- replay rows

// The data connection refuses field data that is not finite; what still
// reaches the drive is a finite sample that overflows under its entry's gain
// (3e38 x 2). Open-loop replay checks no reference limit and passes it on:
// played at speed 1 it arrives as an infinity, resampled (speed 1.05) the
// interpolator makes not-a-numbers of it. The I/O thread latches 0x10 and
// the drive falls at the fault's rate (the up-rate, 20 dB/s) from the frame
// before, instead of being cut. The trigger is where the sample plays: from
// the first sound of the playback, its source index at the board's rate (twice
// the control rate) over the speed, less 0.25 s (the fault latches as soon
// as the sample enters the reference frame, half a frame before it plays),
// so that the host's polling on a loaded machine never moves it.
Played ReplaySourceOverflow(float speed) {
    using namespace replayhost;
    Played out;
    host::Session s;
    host::RecordReceiver data;
    host::SessionSetup setup;
    setup.env = {{"VEXUM_WAVE_SPEED", "4"}};
    setup.shakerIniText = host::FlatPlantShakerIni;
    setup.capturePlayed = true;
    EXPECT_TRUE(s.Open(VEXUM_SIM_PATH, setup));
    if (testing::Test::HasFailure()) return out;
    host::Command cfg;
    cfg.code = Configure;
    cfg.Float(3, Fs).Word(4, 2000).Word(5, N).Word(6, F).Word(7, 512).Word(8, 0);
    EXPECT_EQ(s.Send(cfg).status, 1u);
    EXPECT_EQ(s.Send(Start).status, 1u);
    EXPECT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    // 2 s of the field recording with one overflowing sample at 1.5 s.
    const int32_t length = SourceLength, bad = 15000;
    uint32_t sequence = 100;
    data.Send(host::DataEncode(0x302, 40 << 12, sequence, 7, 0, host::IntBytes({length, 0, 0, 0, 0})));
    for (int32_t at = 0; at < length; at += 1024) {
        std::vector<float> v(size_t(std::min(1024, length - at)));
        for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(at + i) == bad ? 3e38f : Field(at + int32_t(i));
        data.Send(host::DataEncode(0x304, 40 << 12, ++sequence, uint32_t(at), 0, host::FloatBytes(v)));
    }
    // The source once, at gain 2, then the end.
    std::vector<uint8_t> list(20);
    PutI32(list.data(), 1);
    PutI32(list.data() + 4, 0);
    PutF32(list.data() + 8, 2.0f);
    PutU32(list.data() + 12, uint32_t(length));
    PutU32(list.data() + 16, 0);
    host::Command pl;
    pl.code = Playlist;
    pl.Word(3, 1);
    pl.payload = list;
    s.Send(pl);
    if (speed != 1.0f) {
        host::Command sync;
        sync.code = 0x55AA401A;
        sync.Word(3, uint32_t(-1)).Float(8, speed).Word(9, 10).Word(10, 10);
        s.Send(sync);
    }
    // Up- and down-rate 20 dB/s, drive limit 5; open loop from entry 0.
    host::Command level;
    level.code = Level;
    level.Float(3, 20.0f).Float(4, 20.0f).Float(5, 1.4f).Float(8, 2.0f).Float(11, 5.0f).Word(14, 1);
    EXPECT_EQ(s.Send(level).status, 1u);
    host::Command run;
    run.code = RunCode;
    run.Word(3, 1).Word(17, 0xFFFFFFFFu);
    EXPECT_EQ(s.Send(run).status, 1u);
    // Until the fault shows (the sample plays 1.5 s into the source).
    uint32_t faults = 0;
    for (int i = 0; i < 600 && (faults & 0x10u) == 0; ++i) {
        host::Reply st = s.Send(Status);
        faults = StatusWord(st, 3);
        if ((faults & 0x10u) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(faults, 0x10u) << "the overflow did not latch the non-finite fault alone";
    // The ramp from about 6,000 counts to silence takes 3 s of stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    s.Send(Stop);
    s.Close();
    data.Stop();
    Played::Channel drive;
    drive.name = "drive";
    drive.samples = host::PlayedDrive(s.PlayedPath());
    size_t first = 0;
    while (first < drive.samples.size() && std::fabs(drive.samples[first]) < 20.0) ++first;
    out.trigger = first + size_t(2.0 * bad / speed) - 5000;
    drive.judge.rate = 20000.0;  // the board's rate for a control rate of 10 kHz
    drive.judge.fallDbPerS = 20.0;
    drive.judge.smooth = 3;       // the field recording's tones beat from window to window
    drive.judge.loudest = 2000.0;  // the drive near its level (about 6,000 counts) at the ramp's start
    out.channels.push_back(drive);
    return out;
}

std::vector<StopPath> ReplayDataRows() {
    return {
        {"ReplaySourceOverflowsUnderItsGain", [] { return ReplaySourceOverflow(1.0f); }},
        {"ReplaySourceOverflowsResampled", [] { return ReplaySourceOverflow(1.05f); }},
    };
}
INSTANTIATE_TEST_SUITE_P(ReplayData, StopPaths, testing::ValuesIn(ReplayDataRows()), RowName);

// ---------------------------------------------------------------- end of rows

}  // namespace

// A suite with no rows yet is not a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StopPaths);

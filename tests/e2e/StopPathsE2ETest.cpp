// Every way a test ends or is limited, judged on the played output of the
// simulated board: one row per mode, configuration and trigger. Each row runs
// its scenario and hands back the played channels and the sample of its
// trigger; the judge (StopRampJudge.h) then holds each channel to the ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/ReplayHost.h"
#include "tests/e2e/StopRampJudge.h"
#include "tests/host/PlayedDrive.h"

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

// Replay playlists and levels on the simulated board: a drive limit of 0, a
// limit lowered to a tenth while the drive runs (then the drive switched
// off), and a playlist whose segment ends exactly at its source's end (a
// recording that fades out by itself): after each the drive falls no faster
// than the ramp and, once silent, stays silent.
class ReplayPlaylistSession : public replayhost::ReplayHost {
public:
    replayhost::Program Which() const override { return replayhost::Programs[0]; }
    void TestBody() override {}
    void Open() { SetUp(); }
    void Close() { TearDown(); }

    // The played drive so far (counts).
    std::vector<double> PlayedNow() { return host::PlayedDrive(s_.PlayedPath()); }
    // Waits (polling the status, as a host does) until the last 0.1 s of the
    // played drive peaks over `counts`.
    bool WaitLoud(double counts) {
        return host::WaitFor([&] {
            s_.Send(replayhost::Status);
            std::vector<double> x = PlayedNow();
            const size_t n = size_t(rate_ * 0.1);
            if (x.size() < n) return false;
            double peak = 0;
            for (size_t i = x.size() - n; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
            return peak > counts;
        }, 600);
    }
    // Waits until the played drive has been silent for its last second, or 30 s.
    void WaitSilent() {
        host::WaitFor([&] {
            s_.Send(replayhost::Status);
            std::vector<double> x = PlayedNow();
            const size_t n = size_t(rate_);
            if (x.size() < n) return false;
            for (size_t i = x.size() - n; i < x.size(); ++i)
                if (std::fabs(x[i]) > 4.0) return false;
            return true;
        }, 600);
    }
    // The capture's rate: the reached control rate times the FIR factor (2 at 10 kHz).
    void ReadRate() {
        host::Reply cfg = s_.Send(0x55AA4017);
        rate_ = cfg.payload.size() >= 4 ? 2.0 * GetF32(cfg.payload.data()) : 20000.0;
    }
    Played Result(size_t trigger, double fallDbPerS) {
        Played p;
        e2e::StopRamp judge;
        judge.rate = rate_;
        judge.fallDbPerS = fallDbPerS;
        judge.smooth = 5;  // the recording's three tones beat within 10 ms
        p.channels.push_back({"drive", PlayedNow(), judge});
        p.trigger = trigger;
        return p;
    }
    host::Command Level(float limit) {
        host::Command c = LevelWords(1);
        c.Float(11, limit);
        return c;
    }
    // Status word 18: the RMS of the drive last sent.
    float DriveRms() {
        host::Reply st = s_.Send(replayhost::Status);
        return st.payload.size() >= 4 * 19 ? GetF32(st.payload.data() + 4 * 18) : 0.0f;
    }
    // Configured, started and playing open loop with the drive limit; false
    // after a fatal failure on the way.
    bool Playing(float limit) {
        StartMode();
        if (testing::Test::HasFatalFailure()) return false;
        RunPlayback(Level(limit));
        if (testing::Test::HasFatalFailure()) return false;
        ReadRate();
        return true;
    }

    double rate_ = 20000.0;
    using ReplayHost::RunPlayback;
    using ReplayHost::StartMode;
    using ReplayHost::s_;
};

// Runs a scenario on an open session and closes it.
Played WithReplaySession(const std::function<Played(ReplayPlaylistSession&)>& scenario) {
    ReplayPlaylistSession s;
    s.Open();
    Played p;
    if (!testing::Test::HasFatalFailure()) p = scenario(s);
    s.Close();
    return p;
}

std::vector<StopPath> ReplayPlaylistRows() {
    return {
        // Word 11 of 0 with the run bits set: the gain falls by the sub-block
        // down factor, whose rate is the up-rate (20 dB/s).
        {"ReplayDriveLimitZero",
         [] {
             return WithReplaySession([](ReplayPlaylistSession& s) {
                 if (!s.Playing(5.0f)) return Played{};
                 EXPECT_TRUE(s.WaitLoud(500.0)) << "the drive comes on";
                 const size_t trigger = s.PlayedNow().size();
                 EXPECT_EQ(s.s_.Send(s.Level(0.0f)).status, 1u);
                 s.WaitSilent();
                 return s.Result(trigger, 20.0);
             });
         }},
        // The limit lowered to a tenth of the running drive RMS: the drive
        // comes down at the ramp and holds there; switched off, it ramps to
        // silence at the down-rate.
        {"ReplayDriveLimitLoweredToATenth",
         [] {
             return WithReplaySession([](ReplayPlaylistSession& s) {
                 if (!s.Playing(5.0f)) return Played{};
                 EXPECT_TRUE(s.WaitLoud(500.0)) << "the drive comes on";
                 const float rms = s.DriveRms();
                 EXPECT_GT(rms, 0.01f);
                 const size_t trigger = s.PlayedNow().size();
                 EXPECT_EQ(s.s_.Send(s.Level(0.1f * rms)).status, 1u);
                 // 20 dB at 20 dB/s, then a while at the new level.
                 const size_t held = trigger + size_t(2.0 * s.rate_);
                 host::WaitFor([&] {
                     s.s_.Send(replayhost::Status);
                     return s.PlayedNow().size() > held;
                 }, 600);
                 s.s_.Send(0x55AA4003);
                 s.WaitSilent();
                 return s.Result(trigger, 20.0);
             });
         }},
        // One segment over the whole recording, then the end entry: the
        // recording fades out at 15 dB/s over its last 6 s and ends there, so
        // the read position stops at 0 and nothing more may be read.
        {"ReplayPlaylistEndsAtItsSourcesEnd",
         [] {
             return WithReplaySession([](ReplayPlaylistSession& s) {
                 const int32_t length = 70000, fadeFrom = 10000;
                 std::vector<float> field(size_t(length), 0.0f);
                 for (int32_t i = 0; i < length; ++i) {
                     const double t = double(i - fadeFrom) / replayhost::Fs;
                     const double fade = i < fadeFrom ? 1.0 : std::pow(10.0, -15.0 * t / 20.0);
                     field[size_t(i)] = float(fade * replayhost::Field(i));
                 }
                 s.StartMode(field, replayhost::EntryGain);
                 if (testing::Test::HasFatalFailure()) return Played{};
                 std::vector<uint8_t> list(2 * 20, 0);
                 PutI32(list.data(), 1);
                 PutF32(list.data() + 8, replayhost::EntryGain);
                 PutU32(list.data() + 12, uint32_t(length));
                 PutI32(list.data() + 20, 2);
                 host::Command pl;
                 pl.code = replayhost::Playlist;
                 pl.Word(3, 2);
                 pl.payload = list;
                 s.s_.Send(pl);
                 // A transfer function uploaded (unity), so that the run is
                 // not held and its segment runs out.
                 std::vector<float> unity(size_t(replayhost::N), 0.0f);
                 std::fill(unity.begin(), unity.begin() + replayhost::N / 2, 1.0f);
                 host::Command tf;
                 tf.code = 0x55AA401B;
                 tf.payload = host::FloatBytes(unity);
                 EXPECT_EQ(s.s_.Send(tf).status, 1u);
                 s.RunPlayback(s.Level(5.0f));
                 if (testing::Test::HasFatalFailure()) return Played{};
                 s.ReadRate();
                 // The trigger: the fade has begun (status words 7-8, the entry position).
                 size_t trigger = 0;
                 EXPECT_TRUE(host::WaitFor([&] {
                     host::Reply st = s.s_.Send(replayhost::Status);
                     if (st.payload.size() < 280) return false;
                     trigger = s.PlayedNow().size();
                     return GetI32(st.payload.data() + 4 * 7) >= fadeFrom + 2000;
                 }, 600)) << "the playback reaches the fade";
                 s.WaitSilent();
                 // Three seconds more: the test has ended, the source must not come back.
                 const size_t more = s.PlayedNow().size() + size_t(3.0 * s.rate_);
                 host::WaitFor([&] {
                     s.s_.Send(replayhost::Status);
                     return s.PlayedNow().size() > more;
                 }, 600);
                 return s.Result(trigger, 15.0);
             });
         }},
    };
}
INSTANTIATE_TEST_SUITE_P(ReplayPlaylist, StopPaths, testing::ValuesIn(ReplayPlaylistRows()), RowName);


// ---------------------------------------------------------------- end of rows

}  // namespace

// A suite with no rows yet is not a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StopPaths);

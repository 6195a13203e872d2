// Every way a test ends or is limited, judged on the played output of the
// simulated board: one row per mode, configuration and trigger. Each row runs
// its scenario and hands back the played channels and the sample of its
// trigger; the judge (StopRampJudge.h) then holds each channel to the ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/ReplayHost.h"
#include "tests/e2e/ShockHost.h"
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
    // A row at real time, whose subject is the stream against the clock:
    // under a sanitizer's slowness neither is what it is in use, and all
    // such a row could show there is its timing, which is not judged there.
    bool realTime = false;
};

// The rows of a list at real time.
[[maybe_unused]] std::vector<StopPath> AtRealTime(std::vector<StopPath> rows) {
    for (StopPath& row : rows) row.realTime = true;
    return rows;
}

// A row prints as its name in the test's report, not as its bytes.
[[maybe_unused]] void PrintTo(const StopPath& row, std::ostream* os) {
    *os << row.name;
}

[[maybe_unused]] std::string RowName(const testing::TestParamInfo<StopPath>& info) {
    return info.param.name;
}

class StopPaths : public testing::TestWithParam<StopPath> {};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SanitizedBuild = true;
#else
constexpr bool SanitizedBuild = false;
#endif
// The sanitizer builds run server and host several times slower: a row's
// speed-up, there only to shorten it, is lowered by this factor, so that the
// host's polling keeps up with the stream (and the network watchdog, which
// counts stream time, with the host).
constexpr double SanitizerSlowdown = SanitizedBuild ? 2.0 : 1.0;

TEST_P(StopPaths, PlayedEnvelopeRampsToSilence) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the scenarios run in the optimised and the address-sanitizer builds";
#endif
    if (SanitizedBuild && GetParam().realTime) GTEST_SKIP() << "a row at real time is judged in the optimised build";
    Played p = GetParam().run();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(p.channels.empty());
    for (const Played::Channel& c : p.channels) {
        e2e::StopRamp judge = c.judge;
        // A sanitizer's slowness moves the played output against the host's
        // polling: every scenario runs with its replies and faults checked,
        // and its output must come to silence, but the ramp's timing is
        // judged in the optimised build.
        judge.timing = !SanitizedBuild;
        e2e::ExpectStopRamp(c.samples, p.trigger, judge, c.name);
    }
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

// Without the timing (the sanitizer builds) the judge still fails an output
// that never falls silent, comes back after silence, or never played.
TEST(StopRampJudge, WithoutTimingStillCatchesAnOutputThatStaysOnComesBackOrNeverPlayed) {
    const double rate = 20000;
    e2e::StopRamp judge;
    judge.rate = rate;
    judge.fallDbPerS = 40;
    judge.timing = false;
    struct Case {
        const char* name;
        std::function<double(double)> amplitude;
        bool holds;
    } cases[] = {
        {"cut half a second after the trigger", [](double t) { return t < 1.5 ? 10000.0 : 0.0; }, true},
        {"a ramp that starts late", [](double t) { return t < 4.0 ? 10000.0 : 0.0; }, true},
        {"never silent", [](double) { return 10000.0; }, false},
        {"back after silence", [](double t) { return t < 1.0 || t > 3.0 ? 10000.0 : 0.0; }, false},
        {"never played", [](double) { return 0.0; }, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> faults = e2e::StopRampFaults(Tone(6.0, rate, c.amplitude), size_t(rate), judge);
        EXPECT_EQ(faults.empty(), c.holds) << c.name << (faults.empty() ? "" : ": " + faults.front());
    }
}

// ---------------------------------------------------------------- system check rows

// A system check on vexum_sim with the flat plant (every input is the
// drive), its played output captured; the test sine at 200 Hz, so that
// every 10-ms window holds a peak of it.
namespace syscheckrows {

constexpr uint32_t Start = 0x55AA5000, Stop = 0x55AA5001, DriveOff = 0x55AA5002, SetIO = 0x55AA5003,
                   SetSine = 0x55AA5004, GetStatus = 0x55AA5007, SetRate = 0x55AA5009, GetRate = 0x55AA500A,
                   SetChannels = 0x55AA500B, Hold = 0x55AA500D, Broadcast = 0x55AAF000, SetAux = 0x55AAF027;

// The simulated board's drive queue (wave buffers of one packet each) and
// the packets around it: how far the played output trails the level.
constexpr int32_t QueuedPackets = 66;

struct Config {
    float rate = 10000.0f;
    int32_t frame = 2048;
    int32_t block = 256;
    float up = 200.0f;   // dB/s
    float down = 0.0f;   // dB/s; the stop raises it to 40
    float frequency = 200.0f;
    float amplitude = 1.0f;  // volts; 10 V is full scale
    int32_t aux = 0;         // the auxiliary-output type; 1 and 11 play the drive on the second output
    double speed = 8.0;
    const char* program = VEXUM_SIM_PATH;  // or vexum_dt, its software board playing back the drive
    double rampSeconds = 20.0;  // stream time after the trigger within which every ramp of the row is over
    // Silence must come within the time the ramp needs from the amplitude
    // played (else from full scale).
    bool fromTheAmplitude = false;
};

class Run {
public:
    // Started, the rates set and the sine on; false after a failure on the way.
    bool Open(const Config& c) {
        c_ = c;
        c_.speed = std::max(1.0, c.speed / SanitizerSlowdown);
        host::SessionSetup setup;
        if (Board())
            setup.env = {{"VEXUM_DAQ", "speed=" + std::to_string(c_.speed)}};
        else if (c_.speed != 1.0)
            setup.env = {{"VEXUM_WAVE_SPEED", std::to_string(c_.speed)}};
        setup.shakerIniText = host::FlatPlantShakerIni;
        setup.capturePlayed = true;
        EXPECT_TRUE(s_.Open(c.program, setup));
        if (testing::Test::HasFailure()) return false;
        host::Command lengths;
        lengths.code = SetRate;
        lengths.Float(3, c.rate).Word(4, 4000).Word(6, uint32_t(c.frame)).Word(7, uint32_t(c.block));
        s_.Send(lengths);
        if (c.aux != 0) {
            host::Command aux;
            aux.code = SetAux;
            aux.Word(3, uint32_t(c.aux));
            EXPECT_EQ(s_.Send(aux).status, 1u);
        }
        EXPECT_EQ(s_.Send(Start).status, 1u);
        host::Reply r = s_.Send(GetRate);
        EXPECT_EQ(r.payload.size(), 44u);
        if (testing::Test::HasFailure() || r.payload.size() < 44) return false;
        rate_ = GetF32(r.payload.data());
        EXPECT_EQ(s_.Send(Rates(c.up, c.down)).status, 1u);
        EXPECT_EQ(s_.Send(Sine(c.amplitude)).status, 1u);
        return !testing::Test::HasFailure();
    }

    host::Command Rates(float up, float down) {
        host::Command c;
        c.code = SetIO;
        c.Float(3, up).Float(4, down).Float(5, 0.1f).Float(6, 100.0f);
        return c;
    }
    host::Command Sine(float amplitude, float acceleration = 1e20f) {
        host::Command c;
        c.code = SetSine;
        c.Float(3, c_.frequency).Float(4, amplitude).Float(5, acceleration).Float(6, 1e20f).Float(7, 1e20f);
        return c;
    }
    // Limits checked on channel 0 (its amplitude).
    void CheckChannel0() {
        host::Command c;
        c.code = SetChannels;
        c.Word(3, 1).Float(7, 1.0f).Float(8, 1.0f).Float(9, 1.0f).Float(10, 1.0f);
        EXPECT_EQ(s_.Send(c).status, 1u);
    }

    // The status record's level (byte 28) and fault flags (byte 12).
    struct Reading {
        float level = 0;
        uint32_t faults = 0;
    };
    Reading Read() {
        host::Reply r = s_.Send(GetStatus);
        Reading x;
        if (r.payload.size() == 188) {
            x.faults = GetU32(r.payload.data() + 12);
            x.level = std::fabs(GetF32(r.payload.data() + 28));
        }
        return x;
    }
    // Polls the status (as a host does) until done() holds, at most a minute.
    bool WaitStatus(const std::function<bool(const Reading&)>& done) {
        return host::WaitFor([&] { return done(Read()); }, 1200);
    }

    std::vector<double> Channel(int channel) { return host::PlayedChannel(s_.PlayedPath(), channel); }
    size_t Now() { return host::PlayedFrames(s_.PlayedPath()); }
    // Waits until the played drive has been silent for its last half second,
    // well after the trigger's queue has played.
    // Gives up the row's ramp time after the trigger: every ramp is over by then.
    void WaitSilent(size_t trigger) {
        const size_t after = trigger + size_t(Latency() * rate_), quiet = size_t(0.5 * rate_);
        host::WaitFor([&] {
            Read();
            const size_t played = Now();
            if (played > trigger + size_t((c_.rampSeconds + Latency()) * rate_)) return true;
            if (played < after + quiet) return false;
            std::vector<double> x = host::PlayedTail(s_.PlayedPath(), 0, quiet);
            return x.size() == quiet && std::all_of(x.begin(), x.end(), [](double v) { return std::fabs(v) <= 4.0; });
        }, 1200);
    }
    bool Board() const { return std::string(c_.program) == VEXUM_DT_PATH; }
    // How long the played output may trail the trigger: the queue (on the
    // software board its four queued buffers and the one being filled, about
    // half a second each), and the host's polling and command at the run's
    // speed.
    double Latency() const {
        return QueuedPackets * c_.block / rate_ + (Board() ? 2.5 : 0.0) + 0.1 * c_.speed + 0.3 + teardown_;
    }

    // The judged channels: the drive, and the second output where it plays
    // the drive; the trigger at the capture's length `trigger`.
    Played Result(size_t trigger, double fallDbPerS) {
        Played p;
        p.trigger = trigger;
        e2e::StopRamp j;
        j.rate = rate_;
        j.fallDbPerS = fallDbPerS;
        j.latencyS = Latency();
        // A ramp slower than it should be shows too: from full scale (72 dB
        // over silence), or from the amplitude played, the ramp is over
        // within this long.
        const double span = c_.fromTheAmplitude
                                ? 20.0 * std::log10(std::fabs(c_.amplitude) * 3276.8 / j.silence)
                                : 72.0;
        j.maxSeconds = Latency() + 1.0 + span / fallDbPerS;
        std::vector<double> drive = Channel(0);
        p.channels.push_back({"drive", drive, j});
        if (c_.aux == 1 || c_.aux == 11) {
            std::vector<double> second = Channel(1);
            second.resize(std::min(second.size(), drive.size()));
            p.channels.push_back({"second output", second, j});
        }
        return p;
    }
    // Stops the test (if it still runs) and ends the session: the host leaves.
    void Finish() {
        if (!closed_) {
            s_.Send(Stop);
            EXPECT_EQ(s_.Close(60000), 1);
            closed_ = true;
        }
    }
    // The host vanishes: the server's teardown stops the test, after the
    // second it waits first (of the clock, so that many seconds of stream).
    void Vanish() {
        EXPECT_EQ(s_.Close(60000), 1);
        closed_ = true;
        teardown_ = 1.5 * c_.speed;
    }

    host::Session s_;
    Config c_;
    double rate_ = 10000.0;
    bool closed_ = false;
    double teardown_ = 0.0;
};

// A row: the run opened with `c`, the drive loud at `loud` of its target
// (the status level), then the scenario, which answers the trigger and the
// rate of the ramp it is judged by.
using Scenario = std::function<std::pair<size_t, double>(Run&)>;

std::function<Played()> Row(const Config& c, float loud, const Scenario& scenario) {
    return [c, loud, scenario] {
        Run r;
        Played p;
        if (!r.Open(c)) return p;
        EXPECT_TRUE(r.WaitStatus([&](const Run::Reading& x) { return x.level >= loud * std::fabs(c.amplitude); }))
            << "the drive comes on";
        if (testing::Test::HasFailure()) return p;
        auto [trigger, rate] = scenario(r);
        if (!r.closed_) r.WaitSilent(trigger);
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "the server said: " << r.s_.server().Stderr();
            return p;
        }
        r.Finish();
        return r.Result(trigger, rate);
    };
}

// The host's stop (the ramp at 40 dB/s, the least the stop raises the down-rate to).
std::pair<size_t, double> HostStop(Run& r) {
    const size_t trigger = r.Now();
    EXPECT_EQ(r.s_.Send(Stop).status, 1u) << "the ramp reaches the floor; the server said: " << r.s_.server().Stderr();
    r.closed_ = true;
    EXPECT_EQ(r.s_.Close(60000), 1);
    return {trigger, 40.0};
}

// A test amplitude or frequency that is not finite is refused whole: the
// drive goes on at its level, and the host's stop then ramps it down.
std::pair<size_t, double> RefusedThenStopped(Run& r, const host::Command& c) {
    const float before = r.Read().level;
    EXPECT_EQ(r.s_.Send(c).status, 0u) << "refused";
    const size_t at = r.Now();
    host::WaitFor([&] {
        r.Read();
        return r.Now() > at + size_t(0.3 * r.rate_);
    }, 1200);
    EXPECT_NEAR(r.Read().level, before, 0.05f * before) << "not taken";
    return HostStop(r);
}

}  // namespace syscheckrows

std::vector<StopPath> SyscheckRows() {
    using namespace syscheckrows;
    Config both;  // the drive on both outputs, inverted on the second
    both.aux = 1;
    Config again;  // the drive again on the second output
    again.aux = 11;
    // The longest frame at the lowest rate (105 s) with the longest packet:
    // the sine takes two frames to reach the drive, so the run is fast.
    Config longest;
    longest.frame = 1048448;
    longest.block = 1024;
    longest.up = 100.0f;
    // Ten times real time at most: the network watchdog counts stream time,
    // and a stop handler that waits for the ramp (slow under the sanitizers)
    // holds the host's next command back for a while of wall time.
    longest.speed = 10.0;
    Config negative = again;  // the drive's polarity inverted by the amplitude's sign
    negative.amplitude = -1.0f;
    Config rising = again;  // a slow rise, stopped half way
    rising.up = 10.0f;
    Config constant = both;
    constant.frequency = 0.0f;
    Config fullScale = both;
    fullScale.amplitude = 10.0f;
    Config falling;  // a down-rate of its own for limits and the drive off
    falling.down = 20.0f;
    Config longestFalling = longest;
    longestFalling.down = 20.0f;
    Config restart = both;  // frames of 1.6 s, so that the stop comes inside the first
    restart.frame = 16384;
    return {
        {"SyscheckHostStop", Row(both, 1.0f, HostStop)},
        {"SyscheckStopBroadcast", Row(negative, 1.0f,
                                      [](Run& r) {
                                          const size_t trigger = r.Now();
                                          host::Command b;
                                          b.code = Broadcast;
                                          r.s_.Send(b);
                                          return std::pair<size_t, double>{trigger, 40.0};
                                      })},
        {"SyscheckHostVanishes", Row(both, 1.0f,
                                     [](Run& r) {
                                         const size_t trigger = r.Now();
                                         r.Vanish();
                                         return std::pair<size_t, double>{trigger, 40.0};
                                     })},
        // Inside the first frame after the drive comes on (a frame of 105 s).
        {"SyscheckHostStopInTheFirstOfTheLongestFrames", Row(longest, 0.5f, HostStop)},
        {"SyscheckHostVanishesInTheFirstOfTheLongestFrames", Row(longest, 0.5f,
                                                                 [](Run& r) {
                                                                     const size_t trigger = r.Now();
                                                                     r.Vanish();
                                                                     return std::pair<size_t, double>{trigger, 40.0};
                                                                 })},
        // Mid-ramp: the level 20 dB under its target, rising at 10 dB/s.
        {"SyscheckHostStopMidRise", Row(rising, 0.1f, HostStop)},
        // A constant drive (test frequency 0), on both outputs.
        {"SyscheckHostStopAConstantDrive", Row(constant, 1.0f, HostStop)},
        // The drive at full scale (10 V), on both outputs.
        {"SyscheckHostStopAtFullScale", Row(fullScale, 0.99f, HostStop)},
        // The drive switched off: the level falls at the down-rate.
        {"SyscheckDriveOff", Row(falling, 1.0f,
                                 [](Run& r) {
                                     const size_t trigger = r.Now();
                                     EXPECT_EQ(r.s_.Send(DriveOff).status, 1u);
                                     return std::pair<size_t, double>{trigger, 20.0};
                                 })},
        // Mid-ramp of a slow drive off (5 dB/s): the stop takes it on at 40 dB/s.
        {"SyscheckHostStopMidDriveOff", Row(Config{}, 1.0f,
                                            [](Run& r) {
                                                EXPECT_EQ(r.s_.Send(r.Rates(200.0f, 5.0f)).status, 1u);
                                                EXPECT_EQ(r.s_.Send(DriveOff).status, 1u);
                                                EXPECT_TRUE(r.WaitStatus(
                                                    [](const Run::Reading& x) { return x.level < 0.7f; }));
                                                return HostStop(r);
                                            })},
        // A drive off at 100 dB/s whose level is at zero while the queue
        // still plays its ramp: the stop lets the ramp play out.
        {"SyscheckHostStopWhileTheOutputStillPlaysADriveOff",
         Row(Config{}, 1.0f,
             [](Run& r) {
                 EXPECT_EQ(r.s_.Send(r.Rates(200.0f, 100.0f)).status, 1u);
                 EXPECT_EQ(r.s_.Send(DriveOff).status, 1u);
                 EXPECT_TRUE(r.WaitStatus([](const Run::Reading& x) { return x.level == 0.0f; }));
                 auto [trigger, rate] = HostStop(r);
                 (void)rate;
                 return std::pair<size_t, double>{trigger, 100.0};
             })},
        // Held mid-rise (the hold keeps the level where it is), then stopped.
        {"SyscheckHostStopWhileHeld", Row(rising, 0.1f,
                                          [](Run& r) {
                                              EXPECT_EQ(r.s_.Send(Hold).payload.size(), 4u);
                                              const float held = r.Read().level;
                                              const size_t at = r.Now();
                                              host::WaitFor([&] {
                                                  r.Read();
                                                  return r.Now() > at + size_t(0.5 * r.rate_);
                                              }, 1200);
                                              EXPECT_NEAR(r.Read().level, held, 0.05f * held) << "held";
                                              return HostStop(r);
                                          })},
        // An acceleration limit lowered under the running amplitude: the
        // fault ramps at the down-rate.
        {"SyscheckLimitLoweredMidRun", Row(falling, 1.0f,
                                           [](Run& r) {
                                               r.CheckChannel0();
                                               const size_t trigger = r.Now();
                                               EXPECT_EQ(r.s_.Send(r.Sine(1.0f, 0.5f)).status, 1u);
                                               EXPECT_TRUE(r.WaitStatus(
                                                   [](const Run::Reading& x) { return x.faults == 0x100u; }));
                                               return std::pair<size_t, double>{trigger, 20.0};
                                           })},
        // The same in the longest frames and packets: the limit comes with
        // the frame after next, and the fault ramps packet by packet.
        {"SyscheckLimitLoweredInTheLongestFrames", Row(longestFalling, 1.0f,
                                                       [](Run& r) {
                                                           r.CheckChannel0();
                                                           EXPECT_EQ(r.s_.Send(r.Sine(1.0f, 0.5f)).status, 1u);
                                                           size_t trigger = 0;
                                                           EXPECT_TRUE(r.WaitStatus([&](const Run::Reading& x) {
                                                               trigger = r.Now();
                                                               return x.faults == 0x100u;
                                                           }));
                                                           return std::pair<size_t, double>{trigger, 20.0};
                                                       })},
        // Right after a restart from zero drive: off (at 200 dB/s) to the
        // floor, on again (the down-rate back at 0, so that the stop ramps at
        // its own 40 dB/s), and stopped as soon as it is loud.
        {"SyscheckHostStopRightAfterARestartFromZero", Row(restart, 1.0f,
                                                           [](Run& r) {
                                                               EXPECT_EQ(r.s_.Send(r.Rates(1000.0f, 200.0f)).status, 1u);
                                                               EXPECT_EQ(r.s_.Send(DriveOff).status, 1u);
                                                               EXPECT_TRUE(r.WaitStatus([](const Run::Reading& x) {
                                                                   return x.level == 0.0f;
                                                               }));
                                                               EXPECT_EQ(r.s_.Send(r.Rates(1000.0f, 0.0f)).status, 1u);
                                                               EXPECT_EQ(r.s_.Send(r.Sine(1.0f)).status, 1u);
                                                               EXPECT_TRUE(r.WaitStatus([](const Run::Reading& x) {
                                                                   return x.level >= 0.5f;
                                                               }));
                                                               return HostStop(r);
                                                           })},
        // Amplitudes and frequencies that are not finite are refused whole:
        // the drive plays on untouched until the host stops it.
        {"SyscheckAmplitudeNotANumber",
         Row(falling, 1.0f, [](Run& r) { return RefusedThenStopped(r, r.Sine(std::nanf(""))); })},
        {"SyscheckAmplitudeInfinite",
         Row(falling, 1.0f, [](Run& r) { return RefusedThenStopped(r, r.Sine(INFINITY)); })},
        {"SyscheckFrequencyNotANumber", Row(falling, 1.0f,
                                            [](Run& r) {
                                                host::Command c = r.Sine(1.0f);
                                                c.Float(3, std::nanf(""));
                                                return RefusedThenStopped(r, c);
                                            })},
        {"SyscheckFrequencyInfinite", Row(falling, 1.0f,
                                          [](Run& r) {
                                              host::Command c = r.Sine(1.0f);
                                              c.Float(3, INFINITY);
                                              return RefusedThenStopped(r, c);
                                          })},
    };
}

INSTANTIATE_TEST_SUITE_P(Syscheck, StopPaths, testing::ValuesIn(SyscheckRows()), RowName);

// The test amplitude, the system check's one host-set bound on its drive,
// lowered mid-run to a tenth: the level follows at the up-rate (10 dB/s
// here), the rate a lower target is reached at, never in a step; once it
// plays there, an amplitude of 0 takes it to silence at the down-rate (10
// dB/s as well).
std::vector<StopPath> SyscheckAmplitudeRows() {
    using namespace syscheckrows;
    Config slow;
    slow.up = 10.0f;
    slow.down = 10.0f;
    return {
        {"SyscheckAmplitudeLoweredToATenthThenToZero",
         Row(slow, 1.0f,
             [](Run& r) {
                 const size_t trigger = r.Now();
                 EXPECT_EQ(r.s_.Send(r.Sine(0.1f)).status, 1u);
                 EXPECT_TRUE(r.WaitStatus([](const Run::Reading& x) { return x.level <= 0.1001f; }));
                 EXPECT_EQ(r.s_.Send(r.Sine(0.0f)).status, 1u);
                 return std::pair<size_t, double>{trigger, 10.0};
             })},
    };
}

INSTANTIATE_TEST_SUITE_P(SyscheckAmplitude, StopPaths, testing::ValuesIn(SyscheckAmplitudeRows()), RowName);

// A second command sent into a running fault ramp: an acceleration limit
// lowered under the running amplitude trips, the drive falls at the
// down-rate (20 dB/s), and once it is under the limit again the host's
// clear-faults or its drive off comes. Either clears the latch (the drive
// off through its zero target, two frames before that target plays), never
// the ramp: the drive goes on falling to silence. After the clear the
// amplitude comes back from silence at the up-rate, 10 dB/s in that row: the
// test is stopped long before it is heard. (A clear while the amplitude is
// still over the limit trips again at once: nothing to see.)
namespace syscheckrows {

constexpr uint32_t ClearFaults = 0x55AA500E;

Scenario CommandIntoTheFaultRamp(uint32_t code) {
    return [code](Run& r) {
        r.CheckChannel0();
        const size_t trigger = r.Now();
        EXPECT_EQ(r.s_.Send(r.Sine(1.0f, 0.5f)).status, 1u);
        EXPECT_TRUE(r.WaitStatus([](const Run::Reading& x) { return x.faults == 0x100u; }));
        EXPECT_TRUE(r.WaitStatus([](const Run::Reading& x) { return x.level < 0.4f; }));
        r.s_.Send(code);
        return std::pair<size_t, double>{trigger, 20.0};
    };
}

}  // namespace syscheckrows


namespace syscheckrows {

// Until the played drive has stood at `volts` for the last `seconds` (the
// host polling the status meanwhile); false after a minute.
bool PlayedAtLevel(Run& r, double volts, double seconds) {
    const size_t span = size_t(seconds * r.rate_), window = size_t(0.01 * r.rate_);
    return host::WaitFor([&] {
        r.Read();
        const std::vector<double> x = host::PlayedTail(r.s_.PlayedPath(), 0, span);
        if (x.size() < span) return false;
        const std::vector<double> peaks = host::WindowPeaks(x, window);
        return std::all_of(peaks.begin(), peaks.end(), [&](double v) { return v > 0.9 * volts * 3276.8; });
    }, 1200);
}

}  // namespace syscheckrows

std::vector<StopPath> SyscheckFaultRampRows() {
    using namespace syscheckrows;
    Config falling;
    falling.down = 20.0f;
    Config fallingRisingSlowly = falling;
    fallingRisingSlowly.up = 10.0f;
    return {
        {"SyscheckClearFaultsMidFaultRamp", Row(fallingRisingSlowly, 1.0f, CommandIntoTheFaultRamp(ClearFaults))},
        {"SyscheckDriveOffMidFaultRamp", Row(falling, 1.0f, CommandIntoTheFaultRamp(DriveOff))},
    };
}
INSTANTIATE_TEST_SUITE_P(SyscheckFaultRamp, StopPaths, testing::ValuesIn(SyscheckFaultRampRows()), RowName);

// At real time, the lowest rate with the longest packet: the sound output's
// ring of 64 packets holds 6.6 s, longer than any wait of the stop that
// counts the clock would be. Stopped by the host and by a host that leaves,
// after two seconds played at the level.
std::vector<StopPath> SyscheckRealTimeRows() {
    using namespace syscheckrows;
    Config c;
    c.frame = 4096;
    c.block = 1024;
    c.speed = 1.0;
    return {
        {"SyscheckHostStopAtRealTimeWithTheLongestPacket", Row(c, 1.0f,
                                                               [](Run& r) {
                                                                   EXPECT_TRUE(PlayedAtLevel(r, 1.0, 2.0));
                                                                   return HostStop(r);
                                                               })},
        {"SyscheckHostVanishesAtRealTimeWithTheLongestPacket", Row(c, 1.0f,
                                                                   [](Run& r) {
                                                                       EXPECT_TRUE(PlayedAtLevel(r, 1.0, 2.0));
                                                                       const size_t trigger = r.Now();
                                                                       r.Vanish();
                                                                       return std::pair<size_t, double>{trigger, 40.0};
                                                                   })},
    };
}

INSTANTIATE_TEST_SUITE_P(SyscheckRealTime, StopPaths, testing::ValuesIn(AtRealTime(SyscheckRealTimeRows())), RowName);

// The down-rate as the host left it, on both programs: a limit fault (the
// acceleration limit lowered to half the amplitude, or to 0) and an
// amplitude of 0 take the drive to silence at the stop's 40 dB/s when the
// down-rate is 0, within the time that rate needs from the amplitude played;
// a slow down-rate of 1 dB/s stands, from 0.05 V (26 dB over silence), at
// sixteen times real time. The read-back keeps the host's down-rate.
std::vector<StopPath> SyscheckFallRateRows() {
    using namespace syscheckrows;
    struct Trigger {
        const char* name;
        float limit;  // the acceleration limit, a fraction of the amplitude; < 0: the amplitude set to 0 instead
    };
    struct Rate {
        const char* name;
        float down;
    };
    std::vector<StopPath> rows;
    for (const char* program : {VEXUM_SIM_PATH, VEXUM_DT_PATH})
        for (Trigger t : {Trigger{"LimitFault", 0.5f}, Trigger{"LimitZeroFault", 0.0f}, Trigger{"AmplitudeZero", -1.0f}})
            for (Rate rate : {Rate{"DownRateZero", 0.0f}, Rate{"DownRateOneDbPerSecond", 1.0f}}) {
                if (t.limit == 0.0f && rate.down > 0.0f) continue;  // the slow fall is the same as under half
                Config c;
                c.program = program;
                c.down = rate.down;
                c.fromTheAmplitude = true;
                if (rate.down > 0.0f) {
                    c.amplitude = 0.05f;
                    c.speed = 16.0;
                    c.rampSeconds = 40.0;
                }
                const double fall = rate.down > 0.0f ? rate.down : 40.0;
                const bool board = std::string(program) == VEXUM_DT_PATH;
                rows.push_back({std::string("Syscheck") + t.name + rate.name + (board ? "OnTheBoardBuild" : ""),
                                Row(c, 1.0f, [t, fall](Run& r) {
                                    const bool limit = t.limit >= 0.0f;
                                    if (limit) r.CheckChannel0();
                                    const size_t trigger = r.Now();
                                    const float a = r.c_.amplitude;
                                    EXPECT_EQ(r.s_.Send(limit ? r.Sine(a, t.limit * a) : r.Sine(0.0f)).status, 1u);
                                    if (limit) {
                                        EXPECT_TRUE(r.WaitStatus([](const Run::Reading& x) { return x.faults == 0x100u; }));
                                    }
                                    host::Reply io = r.s_.Send(0x55AA5005u);
                                    EXPECT_GE(io.payload.size(), 8u);
                                    if (io.payload.size() >= 8) {
                                        EXPECT_EQ(GetF32(io.payload.data() + 4), r.c_.down);
                                    }
                                    return std::pair<size_t, double>{trigger, fall};
                                })});
            }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(SyscheckFallRate, StopPaths, testing::ValuesIn(SyscheckFallRateRows()), RowName);

// ---------------------------------------------------------------- sine rows

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/SineHost.h"

namespace {

// The sine mode on the simulated plant (tests/e2e/data/sine_shaker.ini:
// input 1 a resonance at 250 Hz fed by the drive, input 2 half the second
// output, inputs 3 and 4 half the drive), the stream at eight times real
// time. Each row sets a test up, waits until what it judges plays, pulls its
// trigger and ends the session; the capture then holds the whole run.
namespace sinerows {

using sinehost::History;
using sinehost::Session;

// Counts of the capture per volt of drive: the simulated board's full scale
// of 10 V in 16 bits.
constexpr double CountsPerVolt = 3276.8;

// The host's stop, the stop broadcast, a host that leaves (the server
// waits a second before its teardown stops the test), the host's abort, and
// a limit lowered under the level (the acceleration limit against the
// control level).
enum class SineTrigger { HostStop, Broadcast, Vanish, Abort, LimitAbort };

struct SineRow {
    std::string name;
    float rate = 40000.0f;
    int32_t frame = 2048;
    int speed = 8;  // VEXUM_WAVE_SPEED (1: unset, real time)
    int32_t block = 256;
    SineTrigger trigger = SineTrigger::HostStop;
    float riseA = 60.0f, fallB = 60.0f;  // control words w5 and w7 (w6, the fast start, 120)
    // The trigger falls inside the first frame after the drive comes on (a
    // long frame) instead of with the drive settled.
    bool firstFrame = false;
    // Before that, the drive was on and went back to nothing (level
    // multiplier 0, then 1): the restart from zero drive.
    bool restart = false;
    bool monitor = false;     // the drive monitor's noise plays instead of the sine
    float monitorShutDown = -60.0f;  // its shut-down rate, dB/s (0: none set, the stop's 40 dB/s)
    bool auxTone = false;     // an auxiliary tone (type 2) of 1 V plays beside the drive
    bool balancing = false;   // the second loop balances inputs 1 and 2 (mode 1), w2 below the demand
    bool secondLevel = false; // the second loop's own level loop (mode 0) plays a second demand
    double maxSeconds = 0.0;  // > 0: silence within this long after the trigger
    // Nonzero: this command (its word 3 0) is sent into the fault's ramp once
    // the played drive is 20 dB down, after the limit is lifted again.
    uint32_t intoTheRamp = 0;
    // > 0: the played output stands at its level this long before the
    // trigger (the level the history reports plays a whole ring later).
    double playedSeconds = 0.0;
};

std::string CapturePath(const std::string& name) {
    std::string path = testing::TempDir() + "stop_sine_" + name + "_" + std::to_string(getpid()) + ".raw";
    std::remove(path.c_str());
    return path;
}

// Frames played so far.
size_t CaptureMark(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) / 4 : 0;
}

// The largest magnitude of one channel (0 the drive, 1 the second output)
// over the last `frames` played: only the capture's tail is read, so that
// polling stays cheap however long the run.
double RecentPeak(const std::string& path, int channel, size_t frames) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0.0;
    const size_t played = CaptureMark(path);
    const size_t from = played > frames ? played - frames : 0;
    std::vector<int16_t> x(2 * (played - from));
    size_t got = 0;
    if (std::fseek(f, long(4 * from), SEEK_SET) == 0) got = std::fread(x.data(), 4, played - from, f);
    std::fclose(f);
    double peak = 0.0;
    for (size_t i = 0; i < got; ++i) peak = std::max(peak, std::fabs(double(x[2 * i + size_t(channel)])));
    return peak;
}

// Polls (every 10 ms, about a minute at most) until done() holds.
template <typename F>
bool Poll(F done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        usleep(10000);
    }
    return done();
}

host::Command ControlWords(const SineRow& row, float maximumDrive) {
    host::Command c = sinehost::Control(maximumDrive);
    c.Float(8, row.riseA).Float(9, 120.0f).Float(10, row.fallB);
    return c;
}

host::Command Aux(int32_t type, float p5, float p6, float p7) {
    host::Command c;
    c.code = 0x55AAF027;
    c.Word(3, uint32_t(type)).Word(4, 0).Float(5, p5).Float(6, p6).Float(7, p7).Float(8, 0.0f).Float(9, 1.0f);
    return c;
}

// The drive monitor: no input limits; 0.5 s up at 60 dB/s to 0.3 (RMS),
// held, shut down at 60 dB/s (or `shutDown`); 20 to 2000 Hz.
void ArmMonitor(Session* s, float shutDown = -60.0f) {
    host::Command limits;
    limits.code = 0x55AAF03B;
    EXPECT_EQ(s->Send(limits).status, 1u);
    host::Command arm;
    arm.code = 0x55AAF03C;
    const float schedule[11] = {0.5f, 1000.0f, 0.0f, 60.0f, 0.3f, -60.0f, shutDown, 20.0f, 20.0f, 2000.0f, 2000.0f};
    for (int k = 0; k < 11; ++k) arm.Float(3 + k, schedule[k]);
    arm.Word(14, 0).Word(15, 0);
    EXPECT_EQ(s->Send(arm).status, 1u);  // the running sine mode takes it up
}

uint32_t MonitorStatus(Session* s) {
    host::Command read;
    read.code = 0x55AAF03D;
    host::Reply r = s->Send(read);
    return r.payload.size() == 36u ? GetU32(r.payload.data()) : 0u;
}

Played RunSineRow(const SineRow& given) {
    SineRow row = given;
    row.speed = std::max(1, int(row.speed / SanitizerSlowdown));
    Played p;
    const std::string capture = CapturePath(row.name);
    Session s;
    std::vector<std::pair<std::string, std::string>> env = {{"VEXUM_WAVE_CAPTURE", capture}};
    if (row.speed != 1) env.push_back({"VEXUM_WAVE_SPEED", std::to_string(row.speed)});
    const bool opened = s.Open(VEXUM_SIM_PATH, sinehost::SineSetup(env));
    EXPECT_TRUE(opened);
    if (!opened) return p;
    s.Send(sinehost::RateAndLengths(row.rate, row.frame, row.block));
    EXPECT_EQ(s.Send(sinehost::Start).status, 1u);
    const float maximumDrive = row.balancing ? 0.5f : 5.0f;
    EXPECT_EQ(s.Send(ControlWords(row, maximumDrive)).status, 1u);
    const size_t window = size_t(row.rate * 0.01f);
    const double fullVolt = CountsPerVolt;
    double driveSeen = 0.0;  // the played drive before the trigger, counts
    History reported{};

    if (row.monitor) {
        // The sine stands at zero demand; the monitor's noise replaces it.
        ArmMonitor(&s, row.monitorShutDown);
        EXPECT_TRUE(Poll([&] { return (MonitorStatus(&s) & 0x8u) != 0; })) << "the monitor never held its level";
        EXPECT_TRUE(Poll([&] { return RecentPeak(capture, 0, 5 * window) > 0.5 * fullVolt; }));
    } else {
        if (!row.balancing && !row.secondLevel) {
            host::Command open = sinehost::OpenLoop();
            if (row.trigger == SineTrigger::LimitAbort) open.Word(5, 5);  // and the control level checked
            EXPECT_EQ(s.Send(open).status, 1u);
        }
        if (row.auxTone) {
            EXPECT_EQ(s.Send(Aux(2, 0.0f, 2.0f, 1.0f)).status, 1u);
        }
        if (row.balancing) {
            EXPECT_EQ(s.Send(Aux(11, 0.0f, 0.0f, 0.0f)).status, 1u);
            // Mode 1: input 1 (the drive through the resonance, weak at
            // 1 kHz) against input 2 (half the second output): the second
            // output plays well below the first.
            host::Command second;
            second.code = 0x55AA1020;
            second.Float(3, 0.0f).Float(4, 0.0f).Float(5, 720.0f).Float(6, 10.0f).Float(7, 100.0f).Float(8, 10.0f);
            second.Word(9, 1);
            EXPECT_EQ(s.Send(second).status, 1u);
        }
        if (row.secondLevel) {
            // Mode 0 at 60 degrees; the second demand 0.4 of the level, which
            // input 2 (half the second output) answers.
            EXPECT_EQ(s.Send(Aux(11, 0.0f, 0.0f, 0.0f)).status, 1u);
            host::Command second;
            second.code = 0x55AA1020;
            second.Float(3, 60.0f).Float(4, 2e-4f).Float(5, 720.0f).Float(6, 10.0f).Float(7, 100.0f).Float(8, 10.0f);
            second.Word(9, 0);
            EXPECT_EQ(s.Send(second).status, 1u);
        }
        host::Command sweep = sinehost::Sweep(0);
        if (row.secondLevel) sweep.Float(5, 0.4f);
        EXPECT_EQ(s.Send(sweep).status, 1u);
        const float frequency = row.balancing ? 1000.0f : 100.0f;
        const float level = row.balancing ? 0.1f : row.secondLevel ? 0.5f : 1.0f;
        EXPECT_EQ(s.Send(sinehost::Point(frequency, level)).status, 1u);
        if (row.firstFrame) {
            // The drive comes on, and the trigger falls while it still rises
            // within that first frame.
            EXPECT_TRUE(Poll([&] { return (sinehost::Status(&s).driveWord & 0x2000u) != 0; }));
            size_t on = CaptureMark(capture);
            EXPECT_TRUE(Poll([&] { return RecentPeak(capture, 0, 2 * window) > 0.1 * fullVolt; }));
            if (row.restart) {
                auto levelMultiplier = [&](float m) {
                    host::Command c;
                    c.code = 0x55AA1007;
                    c.Float(3, m);
                    EXPECT_EQ(s.Send(c).status, 1u);
                };
                levelMultiplier(0.0f);
                // Down to nothing, and a whole frame of it.
                EXPECT_TRUE(Poll([&] { return RecentPeak(capture, 0, 20 * window) < 2.0; }));
                const size_t quiet = CaptureMark(capture);
                EXPECT_TRUE(Poll([&] {
                    sinehost::Status(&s);  // the host stays in touch meanwhile
                    return CaptureMark(capture) > quiet + size_t(row.frame);
                }));
                EXPECT_EQ(sinehost::Status(&s).driveWord & 0x2000u, 0u);
                levelMultiplier(1.0f);
                EXPECT_TRUE(Poll([&] { return (sinehost::Status(&s).driveWord & 0x2000u) != 0; }));
                on = CaptureMark(capture);
                EXPECT_TRUE(Poll([&] { return RecentPeak(capture, 0, 2 * window) > 0.1 * fullVolt; }));
            }
            // A host that leaves is stopped a second later.
            const size_t late = row.trigger == SineTrigger::Vanish ? size_t(1.2 * row.speed * row.rate) : 0;
            EXPECT_LT(CaptureMark(capture) + late + 64 * size_t(row.block), on + size_t(row.frame))
                << "the trigger missed the first frame";
        } else if (row.secondLevel) {
            sinehost::WaitHistory(&s, [](const History& h) {
                return std::fabs(h.control - 0.5f) < 0.005f && std::fabs(h.level[1] - 0.2f) < 0.002f;
            });
        } else if (row.balancing) {
            float previous = -1.0f;
            reported = sinehost::WaitHistory(&s, [&](const History& h) {
                const bool settled = h.drive > 0.0f && std::fabs(h.drive - previous) < 1e-4f * h.drive;
                previous = h.drive;
                return settled;
            });
            // A few more frames played at the settled level.
            const size_t mark = CaptureMark(capture);
            Poll([&] { return CaptureMark(capture) > mark + 20 * window; });
        } else {
            sinehost::WaitHistory(&s, [](const History& h) { return h.drive >= 0.999f; });
            if (row.auxTone) {
                EXPECT_TRUE(Poll([&] { return RecentPeak(capture, 1, 5 * window) > 0.95 * fullVolt; }))
                    << "the auxiliary tone never reached its level";
            }
        }
    }

    if (row.playedSeconds > 0.0) {
        // What the status reports plays a whole ring later: until the played
        // output is loud, then that long more of it, the host in touch.
        EXPECT_TRUE(Poll([&] {
            sinehost::Status(&s);
            return RecentPeak(capture, 0, 5 * window) > (row.monitor ? 0.5 : 0.95) * fullVolt;
        })) << "the level never plays";
        const size_t loud = CaptureMark(capture);
        EXPECT_TRUE(Poll([&] {
            sinehost::Status(&s);
            return CaptureMark(capture) > loud + size_t(row.playedSeconds * row.rate);
        }));
    }

    std::vector<double> before = host::PlayedChannel(capture, 0);
    p.trigger = CaptureMark(capture);
    for (size_t i = 0; i < std::min(before.size(), p.trigger); ++i) driveSeen = std::max(driveSeen, std::fabs(before[i]));
    switch (row.trigger) {
    case SineTrigger::HostStop:
        EXPECT_EQ(s.Send(sinehost::Stop).status, 1u);
        EXPECT_EQ(s.Close(60000), 1);
        break;
    case SineTrigger::Broadcast:
        s.Send(0x55AAF000u);  // the stop broadcast
        EXPECT_EQ(s.Close(60000), 1);
        break;
    case SineTrigger::Vanish:
        EXPECT_EQ(s.Close(60000), 1);
        break;
    case SineTrigger::Abort:
    case SineTrigger::LimitAbort: {
        if (row.trigger == SineTrigger::Abort) {
            host::Command off;
            off.code = 0x55AA1003;
            off.Word(3, 1);
            EXPECT_EQ(s.Send(off).status, 1u);
        } else {
            EXPECT_EQ(s.Send(sinehost::Sweep(0, 0.5f)).status, 1u);
        }
        if (row.intoTheRamp != 0) {
            EXPECT_TRUE(Poll([&] {
                return CaptureMark(capture) > p.trigger + 20 * window &&
                       RecentPeak(capture, 0, 2 * window) < driveSeen / 10.0;
            })) << "the drive never fell";
            // The limit lifted again first: nothing trips anew.
            EXPECT_EQ(s.Send(sinehost::Sweep(0)).status, 1u);
            host::Command c;
            c.code = row.intoTheRamp;
            c.Word(3, 0);
            s.Send(c);
        }
        // Silent on the played output before the host stops the test.
        const size_t mark = p.trigger;
        EXPECT_TRUE(Poll([&] {
            return CaptureMark(capture) > mark + 50 * window && RecentPeak(capture, 0, 20 * window) < 2.0;
        }));
        EXPECT_EQ(s.Send(sinehost::Stop).status, 1u);
        EXPECT_EQ(s.Close(60000), 1);
        break;
    }
    }

    e2e::StopRamp judge;
    judge.rate = row.rate;
    const bool stop = row.trigger != SineTrigger::Abort && row.trigger != SineTrigger::LimitAbort;
    judge.fallDbPerS = row.monitor ? (row.monitorShutDown < 0.0f ? -double(row.monitorShutDown) : 40.0)
                                   : std::max(double(row.fallB), stop ? 40.0 : 0.0);
    judge.maxSeconds = row.maxSeconds;
    // The sound device's ring (64 sub-blocks) is queued ahead of what the
    // capture holds: the stop shows that much later; a host that leaves is
    // stopped a second (of the clock) after it has gone.
    judge.latencyS = 64.0 * double(row.block) / double(row.rate) + 0.2 +
                     (row.trigger == SineTrigger::Vanish ? row.speed : 0.0);
    if (row.monitor) {
        // Noise: the peaks of a window scatter by a few dB. At its last
        // few counts the quantised noise scatters more (17 counts read where
        // the line allowed 17.4 at 4 dB, in the optimised build): the ramp
        // is judged down to 16 counts.
        judge.smooth = 20;
        judge.slackDb = 4.0;
        judge.floor = 16.0;
    }
    p.channels.push_back({"drive", host::PlayedChannel(capture, 0), judge});
    if (row.auxTone || row.balancing || row.secondLevel) p.channels.push_back({"second output", host::PlayedChannel(capture, 1), judge});
    if (row.balancing) {
        // No output passes the largest drive level, and the history reports
        // the level that plays.
        EXPECT_LE(driveSeen, 0.5 * fullVolt * 1.03) << "the main drive plays past w2";
        EXPECT_NEAR(driveSeen, double(reported.drive) * fullVolt, 0.03 * driveSeen + 3.0)
            << "the history reports a drive level that is not played";
    }
    std::remove(capture.c_str());
    return p;
}

std::vector<StopPath> SineRows() {
    std::vector<SineRow> rows;
    const std::pair<SineTrigger, const char*> triggers[] = {{SineTrigger::HostStop, "HostStop"},
                                                            {SineTrigger::Broadcast, "Broadcast"},
                                                            {SineTrigger::Vanish, "VanishedHost"},
                                                            {SineTrigger::Abort, "Abort"}};
    for (auto [trigger, name] : triggers) {
        SineRow short_;
        short_.name = std::string(name) + "ShortFrame";
        short_.trigger = trigger;
        rows.push_back(short_);
        // 13 s frames at 10 kHz, the trigger in the first of them (for a
        // host that leaves, at half the speed, so that the server's second
        // before its teardown ends in that frame too).
        SineRow long_;
        long_.name = std::string(name) + "InTheFirstLongFrame";
        long_.trigger = trigger;
        long_.rate = 10000.0f;
        long_.frame = 131072;
        long_.firstFrame = true;
        if (trigger == SineTrigger::Vanish) long_.speed = 4;
        rows.push_back(long_);
    }
    SineRow restart;
    restart.name = "HostStopInTheFirstLongFrameAfterARestartFromZero";
    restart.rate = 10000.0f;
    restart.frame = 131072;
    restart.firstFrame = true;
    restart.restart = true;
    rows.push_back(restart);
    SineRow monitor;
    monitor.name = "HostStopWhileTheDriveMonitorPlays";
    monitor.monitor = true;
    rows.push_back(monitor);
    SineRow vanishMonitor = monitor;
    vanishMonitor.name = "VanishedHostWhileTheDriveMonitorPlays";
    vanishMonitor.trigger = SineTrigger::Vanish;
    rows.push_back(vanishMonitor);
    // The monitor's shut-down rate left at 0: its noise still falls on the
    // stop, at the stop's 40 dB/s (from 0.3 V rms, about 1 V of peaks: 52 dB),
    // not at the clamp's fraction of a dB a second.
    SineRow monitorShutDownZero = monitor;
    monitorShutDownZero.name = "HostStopWhileTheDriveMonitorPlaysWithItsShutDownRateAtZero";
    monitorShutDownZero.monitorShutDown = 0.0f;
    monitorShutDownZero.maxSeconds = 64.0 * 256.0 / 40000.0 + 0.2 + 1.0 + 60.0 / 40.0;
    rows.push_back(monitorShutDownZero);
    SineRow aux;
    aux.name = "HostStopWithAnAuxiliaryTone";
    aux.auxTone = true;
    rows.push_back(aux);
    SineRow auxAbort = aux;
    auxAbort.name = "AbortWithAnAuxiliaryTone";
    auxAbort.trigger = SineTrigger::Abort;
    rows.push_back(auxAbort);
    SineRow secondLevel;
    secondLevel.name = "HostStopWithTheSecondLoopsOwnLevel";
    secondLevel.secondLevel = true;
    rows.push_back(secondLevel);
    SineRow balancing;
    balancing.name = "HostStopWhileBalancingUnderTheLargestDrive";
    balancing.balancing = true;
    rows.push_back(balancing);
    // Rise A 10 dB/s, fall B 60 dB/s: 1 V falls to silence (about 52 dB
    // down) in under a second at B; at A it would take five.
    SineRow rates;
    rates.name = "LimitAbortFallsAtFallRateBNotRiseRateA";
    rates.trigger = SineTrigger::LimitAbort;
    rates.riseA = 10.0f;
    rates.fallB = 60.0f;
    rates.maxSeconds = 2.0;
    rows.push_back(rates);

    std::vector<StopPath> paths;
    for (const SineRow& row : rows) paths.push_back({row.name, [row] { return RunSineRow(row); }});
    return paths;
}

// At real time, the lowest rate with the longest sub-block: the sound
// output's ring of 64 sub-blocks holds 6.6 s, longer than any wait of the
// stop that counts the clock would be. The sine (rise A and fall B
// 40 dB/s) and the drive monitor's noise played under it, stopped by the
// host and by a host that leaves, after two seconds at their level.
std::vector<StopPath> SineRealTimeRows() {
    SineRow base;
    base.rate = 10000.0f;
    base.frame = 4096;
    base.block = 1024;
    base.speed = 1;
    base.riseA = 40.0f;
    base.fallB = 40.0f;
    base.playedSeconds = 2.0;
    std::vector<SineRow> rows;
    for (bool monitor : {false, true})
        for (auto [trigger, name] : {std::pair{SineTrigger::HostStop, "HostStop"},
                                     std::pair{SineTrigger::Vanish, "VanishedHost"}}) {
            SineRow row = base;
            row.trigger = trigger;
            row.monitor = monitor;
            row.name = std::string(name) + (monitor ? "WhileTheDriveMonitorPlays" : "") + "AtRealTimeWithTheLongestSubBlock";
            rows.push_back(row);
        }
    std::vector<StopPath> paths;
    for (const SineRow& row : rows) paths.push_back({row.name, [row] { return RunSineRow(row); }});
    return paths;
}

}  // namespace sinerows

INSTANTIATE_TEST_SUITE_P(Sine, StopPaths, testing::ValuesIn(sinerows::SineRows()), RowName);
INSTANTIATE_TEST_SUITE_P(SineRealTime, StopPaths, testing::ValuesIn(AtRealTime(sinerows::SineRealTimeRows())), RowName);

// ---------------------------------------------------------------- sine rows: broken readings

}  // namespace

#include "tests/e2e/SineReadingStop.h"

namespace {

// A control reading that is not a number: the drive ramps down at fall rate
// B from the level it had, never climbing on a control level taken for 0.
std::vector<StopPath> SineReadingRows() {
    return {
        {"SineControlReadingNotANumber",
         [] {
             const sinereading::Run r = sinereading::ControlReadingNotANumber();
             Played p;
             p.trigger = r.trigger;
             e2e::StopRamp judge;
             judge.rate = sinereading::Rate;
             judge.fallDbPerS = 60.0;
             // The sound device's ring of 64 sub-blocks, and the host's command.
             judge.latencyS = 64.0 * 256.0 / sinereading::Rate + 0.3;
             judge.maxSeconds = judge.latencyS + 1.0 + 72.0 / judge.fallDbPerS;
             p.channels.push_back({"drive", r.drive, judge});
             return p;
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(SineReading, StopPaths, testing::ValuesIn(SineReadingRows()), RowName);

// A held test (set point only, the sweep never run) with rise A 10 dB/s and
// fall B 60 dB/s (fall A 20), the drive at 1 V in open loop; then either the
// host's abort, or a ceiling of the control words lowered under the playing
// drive.
namespace sinerows {

struct SineLateRow {
    std::string name;
    bool abort = false;  // the host's abort (0x55AA1003 word 1) beside an auxiliary tone
    int ceilingWord = 0; // else the control word lowered: 5 largest drive (w2), 6 and 7 its fractions (w3, w4)
    float ceiling = 0.0f;
    float heard = 0.0f;  // the drive that the ceiling leaves playing, volts
};

Played RunSineLateRow(const SineLateRow& row) {
    Played p;
    const float rate = 40000.0f;
    const std::string capture = CapturePath(row.name);
    Session s;
    const bool opened =
        s.Open(VEXUM_SIM_PATH, sinehost::SineSetup({{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}}));
    EXPECT_TRUE(opened);
    if (!opened) return p;
    s.Send(sinehost::RateAndLengths(rate, 2048, 256));
    EXPECT_EQ(s.Send(sinehost::Start).status, 1u);
    SineRow words;
    words.riseA = 10.0f;
    words.fallB = 60.0f;
    // Under a ceiling the demand stands far over the drive (100 against a
    // largest drive of 1 V), so that the fractions w3 and w4 hold too; the
    // abort plays its 1 V under a largest drive of 5 V.
    const float largest = row.abort ? 5.0f : 1.0f;
    EXPECT_EQ(s.Send(ControlWords(words, largest)).status, 1u);
    EXPECT_EQ(s.Send(sinehost::OpenLoop()).status, 1u);
    if (row.abort) {
        EXPECT_EQ(s.Send(Aux(2, 0.0f, 2.0f, 1.0f)).status, 1u);
    }
    EXPECT_EQ(s.Send(sinehost::Sweep(0)).status, 1u);
    EXPECT_EQ(s.Send(sinehost::Point(100.0f, row.abort ? 1.0f : 100.0f)).status, 1u);
    const size_t window = size_t(rate * 0.01f);
    sinehost::WaitHistory(&s, [](const History& h) { return h.drive >= 0.999f; });
    if (row.abort) {
        EXPECT_TRUE(Poll([&] { return RecentPeak(capture, 1, 5 * window) > 0.95 * CountsPerVolt; }))
            << "the auxiliary tone never reached its level";
    }
    if (testing::Test::HasFailure()) return p;

    p.trigger = CaptureMark(capture);
    if (row.abort) {
        host::Command off;
        off.code = 0x55AA1003;
        off.Word(3, 1);
        EXPECT_EQ(s.Send(off).status, 1u);
        const size_t mark = p.trigger;
        EXPECT_TRUE(Poll([&] {
            return CaptureMark(capture) > mark + 50 * window && RecentPeak(capture, 0, 20 * window) < 2.0 &&
                   RecentPeak(capture, 1, 20 * window) < 2.0;
        })) << "the drive and the tone fall silent";
        // Seconds of stream later the abort is still latched: the held,
        // idle test does not clear it.
        const size_t silent = CaptureMark(capture);
        Poll([&] {
            sinehost::Status(&s);
            return CaptureMark(capture) > silent + size_t(3.0 * rate);
        });
        EXPECT_NE(sinehost::Status(&s).faultFlags & 0x8000u, 0u) << "the status lost the host's abort";
    } else {
        host::Command lowered = ControlWords(words, largest);
        lowered.Float(row.ceilingWord, row.ceiling);
        EXPECT_EQ(s.Send(lowered).status, 1u);
        // The ramp to the ceiling is over in well under a second of stream;
        // the drive then plays there until the host stops the test.
        const size_t mark = p.trigger;
        Poll([&] {
            sinehost::Status(&s);
            return CaptureMark(capture) > mark + size_t(2.0 * rate);
        });
        EXPECT_NEAR(RecentPeak(capture, 0, 20 * window), row.heard * CountsPerVolt, 0.05 * row.heard * CountsPerVolt + 2.0)
            << "the drive under the lowered ceiling";
    }
    EXPECT_EQ(s.Send(sinehost::Stop).status, 1u);
    EXPECT_EQ(s.Close(60000), 1);

    e2e::StopRamp judge;
    judge.rate = rate;
    judge.fallDbPerS = 60.0;
    judge.latencyS = 64.0 * 256.0 / double(rate) + 0.2;
    // At fall B, 1 V (about 52 dB over silence) is silent within a second of
    // the queue; at fall A it would take 2.6 s.
    if (row.abort) judge.maxSeconds = 2.0;
    p.channels.push_back({"drive", host::PlayedChannel(capture, 0), judge});
    if (row.abort) p.channels.push_back({"auxiliary tone", host::PlayedChannel(capture, 1), judge});
    std::remove(capture.c_str());
    return p;
}

std::vector<StopPath> SineLateRows() {
    // The drive held at the largest drive level of 1 V; a fraction of 0.1
    // is a tenth of it (a fraction of 0 switches that ceiling off).
    const SineLateRow rows[] = {
        {"HeldAbortFallsAtFallRateBBesideItsToneAndStays", true, 0, 0.0f, 0.0f},
        {"LargestDriveLoweredToATenth", false, 5, 0.1f, 0.1f},
        {"LargestDriveLoweredToZero", false, 5, 0.0f, 0.0f},
        {"FirstCeilingLoweredToATenth", false, 6, 0.1f, 0.1f},
        {"SecondCeilingLoweredToATenth", false, 7, 0.1f, 0.1f},
    };
    std::vector<StopPath> paths;
    for (const SineLateRow& row : rows) paths.push_back({row.name, [row] { return RunSineLateRow(row); }});
    return paths;
}

}  // namespace sinerows

INSTANTIATE_TEST_SUITE_P(SineHeldAndCeilings, StopPaths, testing::ValuesIn(sinerows::SineLateRows()), RowName);

// A second command sent into a running fault ramp: the acceleration limit
// lowered under the drive trips, the drive falls at fall rate B (20 dB/s),
// and 20 dB down the host lifts the limit again and sends its clear-faults
// or its drive off. Either
// clears the latch (the drive off through the worker's zero demand), never
// the ramp: the drive goes on falling at B to silence. After a clear the
// drive comes back from silence at rise rate A, 10 dB/s here: the test is
// stopped long before it is heard.
namespace sinerows {

std::vector<StopPath> SineFaultRampRows() {
    std::vector<SineRow> rows;
    const std::pair<uint32_t, const char*> commands[] = {{0x55AA101Bu, "LimitAbortThenClearFaultsMidRamp"},
                                                         {0x55AA1003u, "LimitAbortThenDriveOffMidRamp"}};
    for (auto [code, name] : commands) {
        SineRow row;
        row.name = name;
        row.trigger = SineTrigger::LimitAbort;
        row.riseA = 10.0f;
        row.fallB = 20.0f;
        row.intoTheRamp = code;
        rows.push_back(row);
    }
    std::vector<StopPath> paths;
    for (const SineRow& row : rows) paths.push_back({row.name, [row] { return RunSineRow(row); }});
    return paths;
}

}  // namespace sinerows

INSTANTIATE_TEST_SUITE_P(SineFaultRamp, StopPaths, testing::ValuesIn(sinerows::SineFaultRampRows()), RowName);

// Fall rate B as the host left it, on both programs: the drive brought up in
// open loop (rise A and fall B 60 dB/s, 100 Hz), then control words with
// w5 = w7 = the row's rate, then the host's abort, an acceleration limit at
// 0.3 of the level, or the largest drive level lowered to 0 (in the
// same control words). At a fall rate B of 0 the drive falls at the stop's
// 40 dB/s from 1 V, silent within the time that rate needs; a slow fall rate
// B of 1 dB/s stands, from 0.05 V (26 dB over silence, at sixteen times real
// time). The read-back keeps the host's w5 and w7.
namespace sinerows {

enum class FallTrigger { Abort, LimitAbort, CeilingToZero };

struct FallRateRow {
    std::string name;
    const char* program;
    FallTrigger trigger;
    float rate;  // w5 = w7 after the drive is up: fall rate B
};

Played RunFallRateRow(const FallRateRow& row) {
    Played p;
    const float fs = 20000.0f;
    const bool board = std::string(row.program) == VEXUM_DT_PATH;
    const float level = row.rate > 0.0f ? 0.05f : 1.0f;
    const int speed = std::max(1, int((row.rate > 0.0f ? 16 : 8) / SanitizerSlowdown));
    const std::string capture = CapturePath(row.name);
    std::vector<std::pair<std::string, std::string>> env;
    if (board) {
        env = {{"VEXUM_DAQ", "gain=0.5,0.25,0,0;speed=" + std::to_string(speed) + ";played=" + capture}};
    } else {
        env = {{"VEXUM_WAVE_CAPTURE", capture}, {"VEXUM_WAVE_SPEED", std::to_string(speed)}};
    }
    Session s;
    const bool opened = s.Open(row.program, sinehost::SineSetup(env));
    EXPECT_TRUE(opened);
    if (!opened) return p;
    s.Send(sinehost::RateAndLengths(fs, 2048, 256));
    EXPECT_EQ(s.Send(sinehost::Start).status, 1u);
    SineRow words;
    EXPECT_EQ(s.Send(ControlWords(words, 5.0f)).status, 1u);
    host::Command open = sinehost::OpenLoop();
    open.Word(5, 5);  // and the control level checked
    EXPECT_EQ(s.Send(open).status, 1u);
    EXPECT_EQ(s.Send(sinehost::Sweep(0)).status, 1u);
    EXPECT_EQ(s.Send(sinehost::Point(100.0f, level)).status, 1u);
    sinehost::WaitHistory(&s, [&](const History& h) { return h.drive >= 0.999f * level; });
    const size_t window = size_t(fs * 0.01f);
    EXPECT_TRUE(Poll([&] {
        sinehost::Status(&s);
        return RecentPeak(capture, 0, 5 * window) > 0.95 * level * CountsPerVolt;
    })) << "the level never plays";
    if (testing::Test::HasFailure()) return p;

    words.riseA = row.rate;
    words.fallB = row.rate;
    const bool ceiling = row.trigger == FallTrigger::CeilingToZero;
    if (!ceiling) {
        EXPECT_EQ(s.Send(ControlWords(words, 5.0f)).status, 1u);
    }
    p.trigger = CaptureMark(capture);
    switch (row.trigger) {
    case FallTrigger::Abort: {
        host::Command off;
        off.code = 0x55AA1003;
        off.Word(3, 1);
        EXPECT_EQ(s.Send(off).status, 1u);
        break;
    }
    case FallTrigger::LimitAbort:
        EXPECT_EQ(s.Send(sinehost::Sweep(0, 0.3f * level)).status, 1u);
        break;
    case FallTrigger::CeilingToZero:
        EXPECT_EQ(s.Send(ControlWords(words, 0.0f)).status, 1u);
        break;
    }
    // The read-back: fall rate B (byte 28 of the control words) is the host's.
    host::Command read;
    read.code = 0x55AA100A;
    const host::Reply r = s.Send(read);
    EXPECT_GE(r.payload.size(), 32u);
    if (r.payload.size() >= 32) {
        EXPECT_EQ(GetF32(r.payload.data() + 28), row.rate);
    }
    // Silent on the played output (the host in touch) before the host stops
    // the test; a fault stays latched meanwhile.
    const double seconds = 20.0 * std::log10(level * CountsPerVolt / 8.0) / (row.rate > 0.0f ? row.rate : 40.0);
    EXPECT_TRUE(Poll([&] {
        sinehost::Status(&s);
        return CaptureMark(capture) > p.trigger + 50 * window && RecentPeak(capture, 0, 20 * window) < 2.0;
    })) << "the drive never fell silent";
    if (!ceiling) {
        EXPECT_NE(sinehost::Status(&s).faultFlags & (row.trigger == FallTrigger::Abort ? 0x8000u : 0x100u), 0u);
    }
    EXPECT_EQ(s.Send(sinehost::Stop).status, 1u);
    EXPECT_EQ(s.Close(60000), 1);

    e2e::StopRamp judge;
    judge.rate = fs;
    judge.fallDbPerS = row.rate > 0.0f ? row.rate : 40.0;
    // The sound device's ring of 64 sub-blocks (on the software board its
    // buffers, about 2.5 s) and the host's command.
    judge.latencyS = 64.0 * 256.0 / double(fs) + 0.3 + (board ? 2.5 : 0.0);
    judge.maxSeconds = judge.latencyS + 1.0 + seconds;
    p.channels.push_back({"drive", host::PlayedChannel(capture, 0), judge});
    std::remove(capture.c_str());
    return p;
}

std::vector<StopPath> SineFallRateRows() {
    const std::pair<FallTrigger, const char*> triggers[] = {{FallTrigger::Abort, "Abort"},
                                                            {FallTrigger::LimitAbort, "LimitAbort"},
                                                            {FallTrigger::CeilingToZero, "LargestDriveLoweredToZero"}};
    std::vector<StopPath> paths;
    for (const char* program : {VEXUM_SIM_PATH, VEXUM_DT_PATH})
        for (auto [trigger, name] : triggers)
            for (float rate : {0.0f, 1.0f}) {
                FallRateRow row{std::string(name) + (rate > 0.0f ? "AtFallRateBOneDbPerSecond" : "AtFallRateBZero") +
                                    (std::string(program) == VEXUM_DT_PATH ? "OnTheBoardBuild" : ""),
                                program, trigger, rate};
                paths.push_back({row.name, [row] { return RunFallRateRow(row); }});
            }
    return paths;
}

}  // namespace sinerows

INSTANTIATE_TEST_SUITE_P(SineFallRate, StopPaths, testing::ValuesIn(sinerows::SineFallRateRows()), RowName);

// ---------------------------------------------------------------- rows at real time, the drive monitor

// Rows that run without a speed-up, where every wall-clock wait of a stop
// path is as long as the stream it covers, and rows where the drive
// monitor's noise plays while the mode stands idle: the random, shock and
// replay sections below use them.
namespace realtimerows {

enum class Trigger { HostStop, Vanish };

// A host that leaves is stopped a second later.
double VanishLatency(Trigger t) {
    return t == Trigger::Vanish ? 1.2 : 0.0;
}

// How long the board of vexum_dt plays what it already holds when the stop
// comes: its four queued buffers and the one being filled, about half a
// second each.
double BoardQueue(const char* program) {
    return std::string(program) == VEXUM_DT_PATH ? 2.5 : 0.0;
}

// The capture's rate: the control rate reached (word 0 of the mode's
// configuration read, `code`) times the chain's factor F (word 10).
double CaptureRate(host::Session* s, uint32_t code) {
    host::Reply r = s->Send(code);
    return r.payload.size() >= 44 ? double(GetF32(r.payload.data())) * GetI32(r.payload.data() + 40) : 0.0;
}

// Ends the session by its trigger: the mode's stop and the close, or the
// close alone.
void Pull(host::Session* s, Trigger t, uint32_t stopCode) {
    if (t == Trigger::HostStop) {
        EXPECT_EQ(s->Send(stopCode).status, 1u);
    }
    EXPECT_EQ(s->Close(60000), 1);
}

// Frames the sound device has played so far.
size_t Mark(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) / 4 : 0;
}

// The largest magnitude of the drive over the last `frames` played.
double Recent(const std::string& path, size_t frames) {
    const std::vector<double> x = host::PlayedDrive(path);
    double peak = 0;
    for (size_t i = x.size() > frames ? x.size() - frames : 0; i < x.size(); ++i)
        peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

// The drive monitor armed with no input limits: 0.5 s up at 60 dB/s to 0.3
// (RMS), held, shut down at 60 dB/s, 20 to 2000 Hz; waited for until it
// holds its level and plays over half a volt of peaks (`rate` the capture's).
void MonitorPlaying(host::Session* s, double rate) {
    host::Command limits;
    limits.code = 0x55AAF03B;
    EXPECT_EQ(s->Send(limits).status, 1u);
    host::Command arm;
    arm.code = 0x55AAF03C;
    const float schedule[11] = {0.5f, 1000.0f, 0.0f, 60.0f, 0.3f, -60.0f, -60.0f, 20.0f, 20.0f, 2000.0f, 2000.0f};
    for (int k = 0; k < 11; ++k) arm.Float(3 + k, schedule[k]);
    arm.Word(14, 0).Word(15, 0);
    EXPECT_EQ(s->Send(arm).status, 1u);
    EXPECT_TRUE(host::WaitFor([&] {
        host::Command read;
        read.code = 0x55AAF03D;
        host::Reply r = s->Send(read);
        return r.payload.size() == 36u && (GetU32(r.payload.data()) & 0x8u) != 0;
    }, 600)) << "the monitor never held its level";
    EXPECT_TRUE(host::WaitFor([&] { return Recent(s->PlayedPath(), size_t(0.05 * rate)) > 0.5 * 3276.8; }, 600))
        << "the monitor's noise never played";
}

// The monitor's noise judged: its own shut-down ramp (60 dB/s); the peaks
// of noise scatter by a few dB from window to window, and below 40 counts
// the capture's whole counts make them too coarse to hold to a line.
Played MonitorPlayed(const std::string& path, size_t trigger, double rate, Trigger t, double queue) {
    Played p;
    e2e::StopRamp judge;
    judge.rate = rate;
    judge.fallDbPerS = 60.0;
    judge.smooth = 20;
    judge.slackDb = 4.0;
    judge.floor = 40.0;
    judge.latencyS = 0.6 + queue + VanishLatency(t);
    p.channels.push_back({"drive", host::PlayedDrive(path), judge});
    p.trigger = trigger;
    return p;
}

// A session at real time with the played output captured: vexum_sim on the
// flat plant, or vexum_dt, whose software board plays back its own drive.
bool OpenRealTime(host::Session* s, const char* program = VEXUM_SIM_PATH) {
    host::SessionSetup setup;
    setup.shakerIniText = host::FlatPlantShakerIni;
    setup.capturePlayed = true;
    EXPECT_TRUE(s->Open(program, setup));
    return !testing::Test::HasFailure();
}

// The mode configured and started by `start` (answers false after a
// failure), then left idle while the monitor plays at the capture's `rate`;
// the trigger meets the noise.
Played MonitorUnderIdleMode(const std::function<bool(host::Session*)>& start, double rate, uint32_t stopCode,
                            Trigger t, const char* program = VEXUM_SIM_PATH) {
    host::Session s;
    if (!OpenRealTime(&s, program) || !start(&s)) return {};
    MonitorPlaying(&s, rate);
    if (testing::Test::HasFailure()) return {};
    const size_t trigger = Mark(s.PlayedPath());
    const std::string path = s.PlayedPath();
    Pull(&s, t, stopCode);
    return MonitorPlayed(path, trigger, rate, t, BoardQueue(program));
}

}  // namespace realtimerows

// ---------------------------------------------------------------- random rows

}  // namespace

#include "tests/e2e/RandomStopHost.h"

namespace {

// A random scenario's played drive as a row's one channel: 40 dB/s is the
// fastest fall any of them may take (the stop's decay, the tones' fade).
// The random drive's peaks move by a couple of dB from one 10-ms window to
// the next, and the judge's line follows the highest of them: where the
// random drive leads, the envelope is the peak of twenty windows, with 8 dB
// of scatter (a cut, or a drive held at full scale and let go, falls tens of
// dB faster), judged down to 40 counts: under that the capture's whole
// counts make a noise peak too coarse to hold to a line.
Played RandomPlayed(const randomstop::Run& r, bool noise) {
    Played p;
    e2e::StopRamp judge;
    judge.rate = randomstop::BoardRate;
    judge.fallDbPerS = 40.0;
    judge.smooth = noise ? 20 : 3;
    judge.slackDb = noise ? 8.0 : 3.0;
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
        // The tone's fade rate at 0: the latch still fades it, at the stop's
        // 40 dB/s, silent within the time that needs from its 0.5 V of drive
        // (46 dB) after the abort trips.
        {"RandomLatchedAbortWithAToneFadingAtZero",
         [] {
             Played p = RandomPlayed(randomstop::LatchedFaultWithATone(0.0f), false);
             for (Played::Channel& c : p.channels) c.judge.maxSeconds = c.judge.latencyS + 1.0 + 46.0 / 40.0;
             return p;
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(Random, StopPaths, testing::ValuesIn(RandomRows()), RowName);

// ---------------------------------------------------------------- random rows: broken readings

}  // namespace

#include "tests/e2e/RandomReadingStop.h"

namespace {

// A reading that is not a number on the tones' tracking channel latches at
// once: the tone fades from its level (never above it) with the random
// drive, in the longest frame.
std::vector<StopPath> RandomReadingRows() {
    return {
        {"RandomToneTrackingReadingNotANumberInTheLongestFrame",
         [] { return RandomPlayed(randomreading::ToneTrackingReadingNotANumber(), false); }},
    };
}

INSTANTIATE_TEST_SUITE_P(RandomReading, StopPaths, testing::ValuesIn(RandomReadingRows()), RowName);

// The highest drive level (level word 11) lowered mid-run under what plays:
// to a tenth of the drive level the status reads, or to 0. The random gain
// and every tone come down to it no faster than their own down limits (the
// level rate and the tones' rise rate, both 60 dB/s here), never in a step;
// the host stops the test two seconds of stream later.
namespace randomceiling {

using namespace randomstop;

host::Command LevelWords(const Test& t, float highest) {
    host::Command lev;
    lev.code = Level;
    lev.Float(3, t.decay).Float(4, t.up).Float(5, t.rate).Float(6, 1.0f).Float(7, 0.0f).Float(8, 0.0f);
    lev.Float(9, 0.0f).Float(10, t.clipLevel).Float(11, 1e6f).Float(12, 0.0f).Float(13, 0.001f).Float(14, highest);
    lev.Float(15, 1.0f).Float(16, 0.0f).Float(17, 0.0f).Word(18, uint32_t(t.clipMode) << 16 | 1u);
    return lev;
}

// `tone`: a 1-V response tone (0.5 V of drive) over a random drive of a few
// millivolts; else a random drive of about 0.6 V rms on the flat plant.
Played HighestLevelLowered(bool tone, float fraction) {
    host::Session s;
    Test t;
    if (tone) {
        // The random drive some 40 dB under the tone, so that the tone held
        // at a tenth still stands well over its noise.
        t.plant = TonePlantIni;
        t.psd = 4e-9f;
    } else {
        t.plant = host::FlatPlantShakerIni;
        t.psd = 1e-4f;
    }
    if (!StartRandom(&s, t) || (tone && !ToneOn(&s, 0, 300.0f, 1.0f, 40.0f))) {
        ADD_FAILURE() << "the test never stood";
        return {};
    }
    const float level = F32(Status(&s), DriveLevelAt);
    const size_t trigger = CaptureMark(s.PlayedPath());
    EXPECT_EQ(s.Send(LevelWords(t, fraction * level)).status, 1u);
    host::WaitFor([&] {
        Status(&s);
        return CaptureMark(s.PlayedPath()) > trigger + size_t(2.0 * BoardRate);
    });
    const float under = F32(Status(&s), DriveLevelAt);
    EXPECT_LE(under, 1.05f * fraction * level + 1e-4f) << "the drive level stays over the lowered ceiling";
    Played p = RandomPlayed(StopAndRead(&s, trigger), !tone);
    for (Played::Channel& c : p.channels) {
        c.judge.fallDbPerS = 60.0;
        // The tone stands far over the quiet random drive: each window's
        // peak is the tone's.
        if (tone) c.judge.smooth = 1;
    }
    return p;
}

}  // namespace randomceiling

std::vector<StopPath> RandomCeilingRows() {
    using randomceiling::HighestLevelLowered;
    return {
        {"RandomHighestLevelLoweredToATenthUnderATone", [] { return HighestLevelLowered(true, 0.1f); }},
        {"RandomHighestLevelLoweredToZeroUnderATone", [] { return HighestLevelLowered(true, 0.0f); }},
        {"RandomHighestLevelLoweredToATenth", [] { return HighestLevelLowered(false, 0.1f); }},
        {"RandomHighestLevelLoweredToZero", [] { return HighestLevelLowered(false, 0.0f); }},
    };
}

INSTANTIATE_TEST_SUITE_P(RandomCeilings, StopPaths, testing::ValuesIn(RandomCeilingRows()), RowName);

std::vector<StopPath> RandomFaultRampRows() {
    return {
        {"RandomAlarmResetMidFaultRamp", [] { return RandomPlayed(randomstop::CommandIntoTheFaultRamp(true), true); }},
        {"RandomDriveOffMidFaultRamp", [] { return RandomPlayed(randomstop::CommandIntoTheFaultRamp(false), true); }},
    };
}
INSTANTIATE_TEST_SUITE_P(RandomFaultRamp, StopPaths, testing::ValuesIn(RandomFaultRampRows()), RowName);

// Random at real time at a low control rate with frames of a whole second:
// a flat reference of 1 V rms over 20 Hz to 0.4 of the rate, on the flat
// plant; the host's stop or a host that leaves meets the standing drive.
Played RandomRealTime(float rate, int32_t frame, realtimerows::Trigger t, const char* program = VEXUM_SIM_PATH) {
    using namespace realtimerows;
    host::Session s;
    if (!OpenRealTime(&s, program)) return {};
    host::Command cfg;
    cfg.code = randomstop::Configure;
    cfg.Float(3, rate).Word(4, uint32_t(0.4f * rate)).Word(5, uint32_t(frame)).Word(6, uint32_t(frame)).Word(7, 512);
    cfg.Word(8, 0x00010002);
    EXPECT_EQ(s.Send(cfg).status, 1u);
    EXPECT_EQ(s.Send(randomstop::Start).status, 1u);
    const double boardRate = CaptureRate(&s, 0x55AA2017);
    EXPECT_GT(boardRate, 10000.0);
    const float low = 20.0f, high = 0.4f * rate, psd = 1.0f / (high - low);
    host::Command ref;
    ref.code = randomstop::Reference;
    ref.Float(3, 1e20f).Float(4, 1e20f);
    ref.payload.assign(32, 0);
    PutF32(ref.payload.data(), low);
    PutF32(ref.payload.data() + 4, high);
    PutF32(ref.payload.data() + 8, psd);
    PutF32(ref.payload.data() + 12, psd);
    EXPECT_EQ(s.Send(ref).status, 1u);
    host::Command ch;
    ch.code = randomstop::Channels;
    ch.Word(3, 0).Word(4, 1).Float(7, 1.0f);
    EXPECT_EQ(s.Send(ch).status, 1u);
    EXPECT_EQ(s.Send(randomstop::ControlWords(1e20f)).status, 1u);
    host::Command lev;
    lev.code = randomstop::Level;
    lev.Float(3, 10.0f).Float(4, 60.0f).Float(5, 60.0f).Float(6, 1.0f).Float(7, 0.0f).Float(8, 0.0f);
    lev.Float(9, 0.0f).Float(10, 6.0f).Float(11, 1e6f).Float(12, 0.0f).Float(13, 0.001f).Float(14, 4.0f);
    lev.Float(15, 1.0f).Float(16, 0.0f).Float(17, 0.0f).Word(18, 1u);
    EXPECT_EQ(s.Send(lev).status, 1u);
    host::Command run;
    run.code = randomstop::RunTest;
    EXPECT_EQ(s.Send(run).status, 1u);
    // The level climbs a few dB per frame of a second: the trigger meets
    // it on its way (at 0.05 V rms, 20 dB under the reference), after a
    // couple of seconds of drive.
    EXPECT_TRUE(host::WaitFor([&] {
        return randomstop::F32(randomstop::Status(&s), randomstop::DriveLevelAt) > 0.05f &&
               Recent(s.PlayedPath(), size_t(0.2 * boardRate)) > 0.1 * 3276.8;
    }, 600)) << "the drive never came up";
    if (testing::Test::HasFailure() || boardRate <= 0.0) return {};
    usleep(2000000);
    const size_t trigger = Mark(s.PlayedPath());
    const std::string path = s.PlayedPath();
    Pull(&s, t, randomstop::Stop);
    Played p;
    e2e::StopRamp judge;
    judge.rate = boardRate;
    judge.fallDbPerS = 40.0;
    judge.smooth = 20;
    judge.slackDb = 8.0;
    judge.floor = 40.0;
    // A sub-block at the control rate is under way when the stop comes.
    judge.latencyS = 0.6 + 128.0 / rate + BoardQueue(program) + VanishLatency(t);
    p.channels.push_back({"drive", host::PlayedDrive(path), judge});
    p.trigger = trigger;
    return p;
}

// The random mode started (10 kHz, frames of 1024) and left idle.
bool RandomIdle(host::Session* s) {
    host::Command cfg;
    cfg.code = randomstop::Configure;
    cfg.Float(3, 10000.0f).Word(4, 4000).Word(5, 1024).Word(6, 1024).Word(7, 512).Word(8, 0x00010002);
    EXPECT_EQ(s->Send(cfg).status, 1u);
    EXPECT_EQ(s->Send(randomstop::Start).status, 1u);
    return !testing::Test::HasFailure();
}

std::vector<StopPath> RandomRealTimeRows() {
    using realtimerows::Trigger;
    // The mode idle, the drive monitor's noise playing.
    auto monitor = [](Trigger t, const char* program) {
        return [=] {
            return realtimerows::MonitorUnderIdleMode(RandomIdle, 20000.0, randomstop::Stop, t, program);
        };
    };
    return {
        {"RandomRealTimeHostStopAtALowRate", [] { return RandomRealTime(1000.0f, 1024, Trigger::HostStop); }},
        {"RandomRealTimeVanishedHostAtALowRate", [] { return RandomRealTime(1000.0f, 1024, Trigger::Vanish); }},
        // The board queues 2.5 s ahead of what it plays.
        {"RandomRealTimeHostStopAtALowRateOnTheBoard",
         [] { return RandomRealTime(1000.0f, 1024, Trigger::HostStop, VEXUM_DT_PATH); }},
        {"RandomRealTimeVanishedHostAtALowRateOnTheBoard",
         [] { return RandomRealTime(1000.0f, 1024, Trigger::Vanish, VEXUM_DT_PATH); }},
        {"RandomHostStopWhileTheDriveMonitorPlays",
         monitor(Trigger::HostStop, VEXUM_SIM_PATH)},
        {"RandomVanishedHostWhileTheDriveMonitorPlays",
         monitor(Trigger::Vanish, VEXUM_SIM_PATH)},
        {"RandomHostStopWhileTheDriveMonitorPlaysOnTheBoard",
         monitor(Trigger::HostStop, VEXUM_DT_PATH)},
    };
}

INSTANTIATE_TEST_SUITE_P(RandomRealTime, StopPaths, testing::ValuesIn(AtRealTime(RandomRealTimeRows())), RowName);

// ---------------------------------------------------------------- shock rows

// A shock row: vexum_sim on the flat plant (every input is the drive), four
// times real time, the played drive captured, Fs 10 kHz with frames of
// 1024, the abort ramp at `rate` dB/s; a 0.5-V 100-Hz tone of `seconds`
// after `lead` seconds of silence is played at once, and one second into
// the tone the row's request meets it.
struct ShockTone {
    double rate = 20.0;
    double lead = 0.0;
    double seconds = 8.0;
    bool auxiliary = false;  // the auxiliary output (type 11) plays -0.3 times the tone
};

// The session's tone; answers the played drive's length at the trigger.
void ShockPlayTone(host::Session* s, const ShockTone& t, size_t* trigger) {
    host::SessionSetup setup;
    setup.env = {{"VEXUM_WAVE_SPEED", "4"}};
    setup.shakerIniText = host::FlatPlantShakerIni;
    setup.capturePlayed = true;
    ASSERT_TRUE(s->Open(VEXUM_SIM_PATH, setup));
    const int32_t lead = int32_t(t.lead * shockhost::Fs), n = int32_t((t.lead + t.seconds) * shockhost::Fs);
    ASSERT_NO_FATAL_FAILURE(shockhost::StartMode(s, n));
    host::Command levels;
    levels.code = 0x55AA3009;
    levels.Float(8, float(t.rate));
    ASSERT_EQ(s->Send(levels).status, 1u);
    std::vector<float> tone(static_cast<size_t>(n), 0.0f);
    for (int32_t i = lead; i < n; ++i)
        tone[size_t(i)] = 0.5f * float(std::sin(2.0 * M_PI * 100.0 * (i - lead) / shockhost::Fs));
    ASSERT_NO_FATAL_FAILURE(shockhost::UploadWaveform(s, tone, 65536));
    if (t.auxiliary) {
        host::Command aux;
        aux.code = 0x55AAF027;
        aux.Word(3, 11);
        ASSERT_EQ(s->Send(aux).status, 1u);
        for (size_t at = 0; at < tone.size(); at += 65536) {
            const size_t m = std::min<size_t>(65536, tone.size() - at);
            host::Command up;
            up.code = shockhost::Upload;
            up.Word(3, uint32_t(at)).Word(4, 1);
            up.payload.resize(4 * m);
            for (size_t i = 0; i < m; ++i) PutF32(up.payload.data() + 4 * i, -0.3f * tone[at + i]);
            ASSERT_EQ(s->Send(up).status, 1u);
        }
    }
    host::Command play;
    play.code = shockhost::Play;
    play.Word(3, 1).Word(4, 0).Word(5, 0).Float(6, 0.0f);
    ASSERT_EQ(s->Send(play).status, 1u);
    const int32_t into = lead + int32_t(shockhost::Fs);
    ASSERT_GE(shockhost::WaitStatus(s, [&](const shockhost::ShockStatus& st) { return st.captured >= into; }).captured,
              into);
    *trigger = host::PlayedDrive(s->PlayedPath()).size();
}

// The row's request meets the tone; the played output until silence is
// judged against the abort ramp.
void ShockRequestMidTone(const ShockTone& t, const std::function<void(host::Session*)>& request, Played* p) {
    host::Session s;
    ASSERT_NO_FATAL_FAILURE(ShockPlayTone(&s, t, &p->trigger));
    ASSERT_NO_FATAL_FAILURE(request(&s));
    const std::vector<double> drive = shockhost::WaitPlayedSilence(s.PlayedPath(), p->trigger);
    p->channels.push_back({"drive", drive, shockhost::AbortRampJudge(t.rate)});
    if (t.auxiliary) {
        std::vector<double> second = host::PlayedChannel(s.PlayedPath(), 1);
        second.resize(std::min(second.size(), drive.size()));
        p->channels.push_back({"second output", second, shockhost::AbortRampJudge(t.rate)});
    }
    shockhost::Finish(&s);
}

// A play that meets the tone: it is answered 0 at once, not taken, and the
// tone fades out under the ramp; the host sends it again until it is taken
// (once the fade is over), and the play then starts the waveform again from
// its silent lead, the tone at full level after it. The output is judged up
// to half a second into that lead.
void ShockPlayMidTone(Played* p) {
    ShockTone t;
    t.rate = 40.0;
    t.lead = 1.0;
    host::Session s;
    ASSERT_NO_FATAL_FAILURE(ShockPlayTone(&s, t, &p->trigger));
    host::Command play;
    play.code = shockhost::Play;
    play.Word(3, 2).Word(4, 0).Word(5, 0).Float(6, 0.0f);
    EXPECT_EQ(s.Send(play).status, 0u) << "taken while the tone plays";
    ASSERT_TRUE(host::WaitFor([&] { return s.Send(play).status == 1u; }, 1200)) << "not taken once the tone had faded";
    const size_t cut = host::PlayedDrive(s.PlayedPath()).size() + size_t(shockhost::Fs);
    std::vector<double> drive;
    for (int i = 0; i < 1200 && drive.size() < cut + size_t(6 * shockhost::Fs); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        drive = host::PlayedDrive(s.PlayedPath());
    }
    ASSERT_GE(drive.size(), cut + size_t(6 * shockhost::Fs));
    const double before = *std::max_element(drive.begin() + long(p->trigger) - 4000, drive.begin() + long(p->trigger));
    const double after = *std::max_element(drive.begin() + long(cut), drive.end());
    EXPECT_GT(after, 0.95 * before) << "the second play does not come back at full level";
    drive.resize(cut);
    p->channels.push_back({"drive", drive, shockhost::AbortRampJudge(t.rate)});
    shockhost::Finish(&s);
}

std::vector<StopPath> ShockRows() {
    auto row = [](const ShockTone& t, std::function<void(host::Session*)> request) {
        return [t, request] {
            Played p;
            ShockRequestMidTone(t, request, &p);
            return p;
        };
    };
    ShockTone withAuxiliary;
    withAuxiliary.auxiliary = true;
    ShockTone fast;
    fast.rate = 40.0;
    return {
        // The stop output takes the rest of the tone down at 20 dB/s, on
        // the drive and on the auxiliary output.
        {"StopOutputMidWaveform", row(withAuxiliary,
                                      [](host::Session* s) {
                                          EXPECT_EQ(s->Send(shockhost::StopOutput).status, 1u);
                                      })},
        {"PlayMidWaveform",
         [] {
             Played p;
             ShockPlayMidTone(&p);
             return p;
         }},
        // A capture around a time a second past plays nothing: it is
        // answered 0 at once and the tone plays on, no fault latched, until
        // the host's stop output fades it.
        {"CaptureAtMidWaveform", row(fast,
                                     [](host::Session* s) {
                                         const uint32_t now = s->Send(0x55AA301F).status;
                                         host::Command at;
                                         at.code = 0x55AA301C;
                                         at.Word(3, 3).Word(4, now - 83333250u).Word(5, 0).Float(6, 0.0f);
                                         EXPECT_EQ(s->Send(at).status, 0u) << "taken while the tone plays";
                                         const size_t later = host::PlayedDrive(s->PlayedPath()).size() +
                                                              size_t(2 * shockhost::Fs);
                                         host::WaitFor([&] {
                                             return host::PlayedDrive(s->PlayedPath()).size() >= later;
                                         }, 1200);
                                         const shockhost::ShockStatus st = shockhost::ReadStatus(s);
                                         EXPECT_EQ(st.faultFlags, 0u);
                                         EXPECT_NE(st.driveWord & 0x2000u, 0u) << "the tone no longer plays";
                                         EXPECT_EQ(s->Send(shockhost::StopOutput).status, 1u);
                                     })},
        // Arming the trigger (channel 2, a level the tone never reaches):
        // answered 0 at once, the tone fades, and the arming sent again is
        // taken once the fade is over.
        {"ArmMidWaveform", row(fast,
                               [](host::Session* s) {
                                   host::Command arm;
                                   arm.code = 0x55AA301D;
                                   arm.Word(3, 1).Word(4, 0).Word(5, 1).Float(6, 100.0f).Word(7, 0).Word(8, 4);
                                   EXPECT_EQ(s->Send(arm).status, 0u) << "taken while the tone plays";
                                   EXPECT_TRUE(host::WaitFor([&] { return s->Send(arm).status == 1u; }, 1200))
                                       << "not taken once the tone had faded";
                               })},
    };
}

INSTANTIATE_TEST_SUITE_P(Shock, StopPaths, testing::ValuesIn(ShockRows()), RowName);

// The host's limits lowered under a playing tone (0.5 V on the flat plant):
// the overall upper limit (level word 3) to a tenth of its peak, a channel's
// upper abort limit to 0. Each latches its fault and the tone fades at the
// abort ramp, never in a step. (An overall limit of 0 is no limit.)
std::vector<StopPath> ShockLimitRows() {
    auto row = [](std::function<void(host::Session*)> request) {
        return [request] {
            Played p;
            ShockRequestMidTone(ShockTone{}, request, &p);
            return p;
        };
    };
    return {
        {"ShockUpperLimitLoweredToATenthMidWaveform", row([](host::Session* s) {
             host::Command levels;
             levels.code = 0x55AA3009;
             levels.Float(3, 0.05f).Float(8, 20.0f);
             EXPECT_EQ(s->Send(levels).status, 1u);
             EXPECT_EQ(shockhost::WaitStatus(s, [](const shockhost::ShockStatus& st) { return st.faultFlags != 0; })
                           .faultFlags,
                       0x1u);
         })},
        {"ShockChannelUpperLimitSetToZeroMidWaveform", row([](host::Session* s) {
             host::Command limits;
             limits.code = shockhost::ChannelLimits;
             limits.Word(3, 1).Float(7, -1.0f).Float(11, 0.0f);
             EXPECT_EQ(s->Send(limits).status, 1u);
             EXPECT_EQ(shockhost::WaitStatus(s, [](const shockhost::ShockStatus& st) { return st.faultFlags != 0; })
                           .faultFlags,
                       0x4u);
         })},
    };
}

INSTANTIATE_TEST_SUITE_P(ShockLimits, StopPaths, testing::ValuesIn(ShockLimitRows()), RowName);

// A second command sent into a running abort ramp: the tone is ended (a
// stop output, or the drive switched off, which only latches the fault),
// and a clear-faults follows `after` seconds of stream later. The clear
// clears the latch, never the ramp: the tone goes on fading at the ramp's
// rate to silence.
void ShockClearMidRamp(uint32_t end, double after, Played* p) {
    ShockTone t;
    host::Session s;
    ASSERT_NO_FATAL_FAILURE(ShockPlayTone(&s, t, &p->trigger));
    s.Send(end);
    // Stream time on the played output, polled closely: the clear must come
    // early in the ramp for the shortest wait.
    const size_t at = host::PlayedDrive(s.PlayedPath()).size() + size_t(after * 2 * shockhost::Fs);
    for (int i = 0; i < 30000 && host::PlayedDrive(s.PlayedPath()).size() < at; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(host::PlayedDrive(s.PlayedPath()).size(), at);
    EXPECT_EQ(s.Send(0x55AA3021).status, 0u);
    const std::vector<double> drive = shockhost::WaitPlayedSilence(s.PlayedPath(), p->trigger);
    p->channels.push_back({"drive", drive, shockhost::AbortRampJudge(t.rate)});
    shockhost::Finish(&s);
}

std::vector<StopPath> ShockFaultClearRows() {
    auto row = [](uint32_t end, double after) {
        return [end, after] {
            Played p;
            ShockClearMidRamp(end, after, &p);
            return p;
        };
    };
    return {
        {"ClearFaultsHalfASecondIntoAStopOutputsRamp", row(shockhost::StopOutput, 0.5)},
        {"ClearFaultsHalfASecondIntoADriveOffsRamp", row(0x55AA301E, 0.5)},
        {"ClearFaultsRightAfterAStopOutput", row(shockhost::StopOutput, 0.05)},
    };
}
INSTANTIATE_TEST_SUITE_P(ShockFaultClear, StopPaths, testing::ValuesIn(ShockFaultClearRows()), RowName);

// A shock test at real time: Fs `fs` with frames of `frame`, the abort ramp
// at `abortRate` dB/s, a 0.5-V tone of `seconds` played at once; two
// seconds into it the host stops the test or leaves. The stop takes the
// tone down at 40 dB/s or faster, whatever the host's rate.
Played ShockRealTime(double fs, int32_t frame, float abortRate, double seconds, realtimerows::Trigger t,
                     const char* program = VEXUM_SIM_PATH) {
    using namespace realtimerows;
    host::Session s;
    if (!OpenRealTime(&s, program)) return {};
    const int32_t n = int32_t(seconds * fs) / frame * frame;
    host::Command cfg;
    cfg.code = shockhost::Configure;
    cfg.Float(3, float(fs)).Word(4, uint32_t(0.2 * fs)).Word(5, uint32_t(n)).Word(6, uint32_t(frame)).Word(7, 1024);
    s.Send(cfg);
    EXPECT_EQ(s.Send(shockhost::Start).status, 1u);
    const double boardRate = CaptureRate(&s, 0x55AA3018);
    EXPECT_GT(boardRate, 10000.0);
    host::Command levels;
    levels.code = 0x55AA3009;
    levels.Float(8, abortRate);
    EXPECT_EQ(s.Send(levels).status, 1u);
    std::vector<float> tone(size_t(n), 0.0f);
    // 100 Hz, or a tenth of a low rate.
    const double f = std::min(100.0, fs / 10.0);
    for (int32_t i = 0; i < n; ++i) tone[size_t(i)] = 0.5f * float(std::sin(2.0 * M_PI * f * i / fs));
    shockhost::UploadWaveform(&s, tone, 65536);
    host::Command play;
    play.code = shockhost::Play;
    play.Word(3, 1).Word(4, 0).Word(5, 0).Float(6, 0.0f);
    EXPECT_EQ(s.Send(play).status, 1u);
    if (testing::Test::HasFailure() || boardRate <= 0.0) return {};
    const std::string path = s.PlayedPath();
    EXPECT_TRUE(host::WaitFor([&] { return Recent(path, size_t(0.05 * boardRate)) > 0.4 * 3276.8; }, 600))
        << "the tone never played";
    usleep(2000000);
    const size_t trigger = Mark(path);
    Pull(&s, t, shockhost::Stop);
    Played p;
    e2e::StopRamp judge;
    judge.rate = boardRate;
    judge.fallDbPerS = std::max(40.0, double(abortRate));
    judge.latencyS = 0.6 + BoardQueue(program) + VanishLatency(t);
    judge.smooth = size_t(std::ceil(0.5 / f / 0.01)) + 1;  // a slow tone's peaks are half a period apart
    p.channels.push_back({"drive", host::PlayedDrive(path), judge});
    p.trigger = trigger;
    return p;
}

// The shock mode started (10 kHz, frames of 1024) and left idle.
bool ShockIdle(host::Session* s) {
    shockhost::StartMode(s, 10240);
    return !testing::Test::HasFailure();
}

std::vector<StopPath> ShockRealTimeRows() {
    using realtimerows::Trigger;
    // The mode idle, the drive monitor's noise playing.
    auto monitor = [](Trigger t, const char* program) {
        return [=] {
            return realtimerows::MonitorUnderIdleMode(ShockIdle, 20000.0, shockhost::Stop, t, program);
        };
    };
    return {
        // The lowest rate, frames of 1.28 s (a longer frame meets the 5 s a
        // play may wait for its take).
        {"ShockRealTimeHostStopAtTheLowestRate",
         [] { return ShockRealTime(100.0, 128, 20.0f, 20.0, Trigger::HostStop); }},
        {"ShockRealTimeVanishedHostAtTheLowestRate",
         [] { return ShockRealTime(100.0, 128, 20.0f, 20.0, Trigger::Vanish); }},
        {"ShockRealTimeHostStopAtTheLowestRateOnTheBoard",
         [] { return ShockRealTime(100.0, 128, 20.0f, 20.0, Trigger::HostStop, VEXUM_DT_PATH); }},
        {"ShockRealTimeVanishedHostAtTheLowestRateOnTheBoard",
         [] { return ShockRealTime(100.0, 128, 20.0f, 20.0, Trigger::Vanish, VEXUM_DT_PATH); }},
        // The host's abort rate of 5 dB/s and a 20-s pulse.
        {"ShockHostStopWithASlowAbortRate",
         [] { return ShockRealTime(10000.0, 1024, 5.0f, 20.0, Trigger::HostStop); }},
        {"ShockVanishedHostWithASlowAbortRate",
         [] { return ShockRealTime(10000.0, 1024, 5.0f, 20.0, Trigger::Vanish); }},
        {"ShockHostStopWhileTheDriveMonitorPlays",
         monitor(Trigger::HostStop, VEXUM_SIM_PATH)},
        {"ShockVanishedHostWhileTheDriveMonitorPlays",
         monitor(Trigger::Vanish, VEXUM_SIM_PATH)},
        {"ShockHostStopWhileTheDriveMonitorPlaysOnTheBoard",
         monitor(Trigger::HostStop, VEXUM_DT_PATH)},
    };
}

INSTANTIATE_TEST_SUITE_P(ShockRealTime, StopPaths, testing::ValuesIn(AtRealTime(ShockRealTimeRows())), RowName);

// The judge's allowance for a pulse that ends on its own (the shock host's
// end of every test judges whatever plays at its stop output): a pulse that
// ends smoothly after the trigger passes, one cut at its peak does not, and
// without the allowance neither does.
TEST(StopRampJudge, APulseThatEndsOnItsOwnIsNoCut) {
    const double rate = 20000;
    e2e::StopRamp judge;
    judge.rate = rate;
    judge.fallDbPerS = 20;
    judge.smoothEnd = 0.25;
    // 0.2 s of silence, then 50 ms of a half-sine of 2,000 counts (a tenth
    // of a second after the trigger), then silence.
    auto pulse = [&](double cutAt) {
        std::vector<double> x(size_t(2.0 * rate), 0.0);
        for (size_t i = 0; i < size_t(0.05 * rate); ++i) {
            const double t = double(i) / rate;
            if (t >= cutAt) break;
            x[size_t(0.2 * rate) + i] = std::round(2000.0 * std::sin(M_PI * t / 0.05));
        }
        return x;
    };
    const size_t trigger = size_t(0.1 * rate);
    EXPECT_TRUE(e2e::StopRampFaults(pulse(1.0), trigger, judge).empty());
    EXPECT_FALSE(e2e::StopRampFaults(pulse(0.025), trigger, judge).empty()) << "cut at the peak";
    judge.smoothEnd = 0;
    EXPECT_FALSE(e2e::StopRampFaults(pulse(1.0), trigger, judge).empty());
}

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
    using ReplayHost::WaitStatus;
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

// A second command sent into a running fault ramp: the RMS alarm level
// (0x55AA400F word 3) lowered under the control channel's level latches
// 0x100 and the drive falls at the down-rate (20 dB/s); 10 dB down the host
// lifts the alarm level again and sends the alarm reset (0x55AA401F) or
// switches the drive off (0x55AA4003). Neither may stop the fall: the drive
// goes on falling to silence.
Played ReplayCommandIntoTheFaultRamp(uint32_t code) {
    return WithReplaySession([code](ReplayPlaylistSession& s) {
        if (!s.Playing(5.0f)) return Played{};
        EXPECT_TRUE(s.WaitLoud(500.0)) << "the drive comes on";
        const float rms = s.DriveRms();
        EXPECT_GT(rms, 0.01f);
        const size_t trigger = s.PlayedNow().size();
        auto alarm = [&](float level) {
            host::Command c;
            c.code = 0x55AA400F;
            c.Float(3, level).Float(4, 1e20f).Float(5, 0.0f).Float(6, 0.0f);
            s.s_.Send(c);
        };
        alarm(0.3f * rms);
        EXPECT_NE(replayhost::StatusWord(s.WaitStatus([](const host::Reply& st) {
                      return (replayhost::StatusWord(st, 3) & 0x100u) != 0;
                  }), 3) & 0x100u,
                  0u)
            << "the alarm never latched";
        s.WaitStatus([&](const host::Reply& st) { return GetF32(st.payload.data() + 4 * 18) < 0.3f * rms; });
        alarm(1e20f);
        s.s_.Send(code);
        s.WaitSilent();
        return s.Result(trigger, 20.0);
    });
}

std::vector<StopPath> ReplayFaultRampRows() {
    return {
        {"ReplayAlarmResetMidFaultRamp", [] { return ReplayCommandIntoTheFaultRamp(0x55AA401F); }},
        {"ReplayDriveOffMidFaultRamp", [] { return ReplayCommandIntoTheFaultRamp(0x55AA4003); }},
    };
}
INSTANTIATE_TEST_SUITE_P(ReplayFaultRamp, StopPaths, testing::ValuesIn(ReplayFaultRampRows()), RowName);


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

// The second output (auxiliary type 5, the recording's second column) on
// every stop and fault path: it falls with the main drive from the moment
// the drive's ramp starts and is silent when the drive is. Judged on both
// played channels (channel 1 of the capture is the second output).
float OutputRowsSecond(int32_t i) {
    return -0.6f * replayhost::Field(i);
}

// The sample of the source's second column that overflows under the entry's
// gain (3e38 x 2), 1.5 s into the source.
constexpr int32_t OutputRowsBadSample = 15000;
float OutputRowsOverflowingSecond(int32_t i) {
    return i == OutputRowsBadSample ? 3e38f : OutputRowsSecond(i);
}

// The played drive and second output of the session, at the same length,
// each judged against a ramp of `fallDbPerS`.
Played OutputRowsResult(ReplayPlaylistSession& s, size_t trigger, double fallDbPerS) {
    Played p = s.Result(trigger, fallDbPerS);
    std::vector<double> second = host::PlayedChannel(s.s_.PlayedPath(), 1);
    std::vector<double>& drive = p.channels.front().samples;
    const size_t n = std::min(drive.size(), second.size());
    drive.resize(n);
    second.resize(n);
    e2e::StopRamp judge = p.channels.front().judge;
    p.channels.push_back({"second output", second, judge});
    return p;
}

// Playing with the second output of type 5 and both outputs loud; false
// after a fatal failure on the way.
bool OutputRowsPlaying(ReplayPlaylistSession& s, float gain, float (*second)(int32_t)) {
    host::Command aux;
    aux.code = 0x55AAF027;
    aux.Word(3, 5);
    EXPECT_EQ(s.s_.Send(aux).status, 1u);
    std::vector<float> field(size_t(replayhost::SourceLength));
    for (int32_t i = 0; i < replayhost::SourceLength; ++i) field[size_t(i)] = replayhost::Field(i);
    s.StartMode(field, gain, second);
    if (testing::Test::HasFatalFailure()) return false;
    s.RunPlayback(s.Level(5.0f));
    if (testing::Test::HasFatalFailure()) return false;
    s.ReadRate();
    return true;
}

// Waits until the last 0.1 s of both played outputs peak over `counts`.
bool OutputRowsLoud(ReplayPlaylistSession& s, double counts) {
    return host::WaitFor([&] {
        s.s_.Send(replayhost::Status);
        for (int channel = 0; channel < 2; ++channel) {
            const std::vector<double> x = host::PlayedChannel(s.s_.PlayedPath(), channel);
            const size_t n = size_t(s.rate_ * 0.1);
            if (x.size() < n) return false;
            double peak = 0;
            for (size_t i = x.size() - n; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
            if (peak <= counts) return false;
        }
        return true;
    }, 600);
}

// A host request meets both outputs playing: the stop (the drive ramps at
// 40 dB/s or more), a halt of the playback or the drive switched off (the
// down-rate, 20 dB/s).
Played OutputRowsRequest(uint32_t code, double fallDbPerS) {
    return WithReplaySession([=](ReplayPlaylistSession& s) {
        if (!OutputRowsPlaying(s, replayhost::EntryGain, OutputRowsSecond)) return Played{};
        EXPECT_TRUE(OutputRowsLoud(s, 500.0)) << "both outputs come on";
        const size_t trigger = s.PlayedNow().size();
        EXPECT_EQ(s.s_.Send(code).status, 1u);
        if (code != replayhost::Stop) s.WaitSilent();
        return OutputRowsResult(s, trigger, fallDbPerS);
    });
}

// The second column overflows under the entry's gain: the I/O thread latches
// 0x10 and both outputs fall at the fault's rate (the up-rate, 20 dB/s). The
// trigger, as for the drive's own overflow: from the first sound, the bad
// sample's index at the board's rate, less 0.25 s.
Played OutputRowsOverflow() {
    return WithReplaySession([](ReplayPlaylistSession& s) {
        if (!OutputRowsPlaying(s, 2.0f, OutputRowsOverflowingSecond)) return Played{};
        uint32_t faults = 0;
        host::WaitFor([&] {
            faults = replayhost::StatusWord(s.s_.Send(replayhost::Status), 3);
            return (faults & 0x10u) != 0;
        }, 600);
        EXPECT_EQ(faults, 0x10u) << "the overflow did not latch the non-finite fault alone";
        s.WaitSilent();
        const std::vector<double> drive = s.PlayedNow();
        size_t first = 0;
        while (first < drive.size() && std::fabs(drive[first]) < 20.0) ++first;
        const size_t trigger = first + size_t(2 * OutputRowsBadSample) - 5000;
        Played p = OutputRowsResult(s, trigger, 20.0);
        for (Played::Channel& c : p.channels) c.judge.loudest = 1000.0;
        return p;
    });
}

std::vector<StopPath> ReplayOutputRows() {
    return {
        {"ReplaySecondOutputHostStop", [] { return OutputRowsRequest(replayhost::Stop, 40.0); }},
        {"ReplaySecondOutputHalt", [] { return OutputRowsRequest(replayhost::Halt, 20.0); }},
        {"ReplaySecondOutputDriveOff", [] { return OutputRowsRequest(0x55AA4003, 20.0); }},
        {"ReplaySecondOutputOverflows", [] { return OutputRowsOverflow(); }},
    };
}
INSTANTIATE_TEST_SUITE_P(ReplayOutputs, StopPaths, testing::ValuesIn(ReplayOutputRows()), RowName);

// Replay at real time on the flat plant (the sessions above run at four
// times real time).
class ReplayRealTimeSession : public ReplayPlaylistSession {
public:
    explicit ReplayRealTimeSession(const char* program) : program_(program) {}
    void SetUp() override { ASSERT_TRUE(realtimerows::OpenRealTime(&s_, program_)); }
    // A control rate (the highest frequency at 0.4 of it), frame and hop, for the start.
    void Lengths(float fs, int32_t frame, int32_t hop) {
        fs_ = fs;
        highest_ = int32_t(0.4f * fs);
        frame_ = frame;
        hop_ = hop;
    }
    double BoardRate() { return realtimerows::CaptureRate(&s_, 0x55AA4017); }
    const char* program_;
};

// A 0.8-V tone at a tenth of the control rate `fs` (frames of 4096, hops of
// 1024) played open loop; a couple of seconds into it the host stops
// the test or leaves.
Played ReplayRealTime(float fs, realtimerows::Trigger t, const char* program = VEXUM_SIM_PATH) {
    using namespace realtimerows;
    ReplayRealTimeSession s(program);
    const int32_t hop = 1024;
    s.Lengths(fs, 4096, hop);
    s.Open();
    Played p;
    double rate = 0.0;
    if (!testing::Test::HasFatalFailure()) {
        std::vector<float> tone(size_t(20 * fs));
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.8f * float(std::sin(2.0 * M_PI * 0.1 * double(i)));
        s.StartMode(tone, 1.0f);
    }
    if (!testing::Test::HasFatalFailure()) s.RunPlayback(s.Level(5.0f));
    if (!testing::Test::HasFatalFailure()) {
        rate = s.BoardRate();
        EXPECT_GT(rate, 10000.0);
        EXPECT_TRUE(s.WaitLoud(0.5 * 0.8 * 3276.8)) << "the drive comes on";
        usleep(2000000);
        p.trigger = s.PlayedNow().size();
        if (t == Trigger::HostStop) {
            EXPECT_EQ(s.s_.Send(replayhost::Stop).status, 1u);
        }
    }
    const std::string path = s.s_.PlayedPath();
    s.Close();
    e2e::StopRamp judge;
    judge.rate = rate;
    judge.fallDbPerS = 40.0;
    judge.smooth = 3;
    // A hop at the control rate is under way when the stop comes.
    judge.latencyS = 0.6 + double(hop) / double(fs) + BoardQueue(program) + VanishLatency(t);
    p.channels.push_back({"drive", host::PlayedDrive(path), judge});
    return p;
}

// The replay mode started (10 kHz, frames of 1024) and left idle.
bool ReplayIdle(host::Session* s) {
    host::Command cfg;
    cfg.code = replayhost::Configure;
    cfg.Float(3, replayhost::Fs).Word(4, 2000).Word(5, replayhost::N).Word(6, replayhost::F).Word(7, 512).Word(8, 0);
    EXPECT_EQ(s->Send(cfg).status, 1u);
    EXPECT_EQ(s->Send(replayhost::Start).status, 1u);
    return !testing::Test::HasFailure();
}

std::vector<StopPath> ReplayRealTimeRows() {
    using realtimerows::Trigger;
    // The mode idle, the drive monitor's noise playing.
    auto monitor = [](Trigger t, const char* program) {
        return [=] {
            return realtimerows::MonitorUnderIdleMode(ReplayIdle, 20000.0, replayhost::Stop, t, program);
        };
    };
    return {
        {"ReplayRealTimeHostStopAtALowRate", [] { return ReplayRealTime(1000.0f, Trigger::HostStop); }},
        {"ReplayRealTimeVanishedHostAtALowRate", [] { return ReplayRealTime(1000.0f, Trigger::Vanish); }},
        {"ReplayRealTimeHostStopAtALowRateOnTheBoard",
         [] { return ReplayRealTime(1000.0f, Trigger::HostStop, VEXUM_DT_PATH); }},
        {"ReplayRealTimeVanishedHostAtALowRateOnTheBoard",
         [] { return ReplayRealTime(1000.0f, Trigger::Vanish, VEXUM_DT_PATH); }},
        {"ReplayHostStopWhileTheDriveMonitorPlays",
         monitor(Trigger::HostStop, VEXUM_SIM_PATH)},
        {"ReplayVanishedHostWhileTheDriveMonitorPlays",
         monitor(Trigger::Vanish, VEXUM_SIM_PATH)},
        {"ReplayHostStopWhileTheDriveMonitorPlaysOnTheBoard",
         monitor(Trigger::HostStop, VEXUM_DT_PATH)},
    };
}
INSTANTIATE_TEST_SUITE_P(ReplayRealTime, StopPaths, testing::ValuesIn(AtRealTime(ReplayRealTimeRows())), RowName);

// ---------------------------------------------------------------- end of rows

}  // namespace

// A suite with no rows yet is not a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StopPaths);

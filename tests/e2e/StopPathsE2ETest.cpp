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
    int speed = 8;  // VEXUM_WAVE_SPEED
    SineTrigger trigger = SineTrigger::HostStop;
    float riseA = 60.0f, fallB = 60.0f;  // control words w5 and w7 (w6, the fast start, 120)
    // The trigger falls inside the first frame after the drive comes on (a
    // long frame) instead of with the drive settled.
    bool firstFrame = false;
    // Before that, the drive was on and went back to nothing (level
    // multiplier 0, then 1): the restart from zero drive.
    bool restart = false;
    bool monitor = false;     // the drive monitor's noise plays instead of the sine
    bool auxTone = false;     // an auxiliary tone (type 2) of 1 V plays beside the drive
    bool balancing = false;   // the second loop balances inputs 1 and 2 (mode 1), w2 below the demand
    bool secondLevel = false; // the second loop's own level loop (mode 0) plays a second demand
    double maxSeconds = 0.0;  // > 0: silence within this long after the trigger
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
// held, shut down at 60 dB/s; 20 to 2000 Hz.
void ArmMonitor(Session* s) {
    host::Command limits;
    limits.code = 0x55AAF03B;
    EXPECT_EQ(s->Send(limits).status, 1u);
    host::Command arm;
    arm.code = 0x55AAF03C;
    const float schedule[11] = {0.5f, 1000.0f, 0.0f, 60.0f, 0.3f, -60.0f, -60.0f, 20.0f, 20.0f, 2000.0f, 2000.0f};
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

Played RunSineRow(const SineRow& row) {
    Played p;
    const std::string capture = CapturePath(row.name);
    Session s;
    const bool opened = s.Open(VEXUM_SIM_PATH, sinehost::SineSetup({{"VEXUM_WAVE_SPEED", std::to_string(row.speed)},
                                                                    {"VEXUM_WAVE_CAPTURE", capture}}));
    EXPECT_TRUE(opened);
    if (!opened) return p;
    s.Send(sinehost::RateAndLengths(row.rate, row.frame, 256));
    EXPECT_EQ(s.Send(sinehost::Start).status, 1u);
    const float maximumDrive = row.balancing ? 0.5f : 5.0f;
    EXPECT_EQ(s.Send(ControlWords(row, maximumDrive)).status, 1u);
    const size_t window = size_t(row.rate * 0.01f);
    const double fullVolt = CountsPerVolt;
    double driveSeen = 0.0;  // the played drive before the trigger, counts
    History reported{};

    if (row.monitor) {
        // The sine stands at zero demand; the monitor's noise replaces it.
        ArmMonitor(&s);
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
            EXPECT_LT(CaptureMark(capture) + late + 64 * 256, on + size_t(row.frame))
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
    judge.fallDbPerS = row.monitor ? 60.0 : std::max(double(row.fallB), stop ? 40.0 : 0.0);
    judge.maxSeconds = row.maxSeconds;
    // The sound device's ring (64 sub-blocks) is queued ahead of what the
    // capture holds: the stop shows that much later; a host that leaves is
    // stopped a second (of the clock) after it has gone.
    judge.latencyS = 64.0 * 256.0 / double(row.rate) + 0.2 + (row.trigger == SineTrigger::Vanish ? row.speed : 0.0);
    if (row.monitor) {
        // Noise: the peaks of a window scatter by a few dB.
        judge.smooth = 20;
        judge.slackDb = 4.0;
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

}  // namespace sinerows

INSTANTIATE_TEST_SUITE_P(Sine, StopPaths, testing::ValuesIn(sinerows::SineRows()), RowName);

// ---------------------------------------------------------------- random rows

// ---------------------------------------------------------------- shock rows

// ---------------------------------------------------------------- replay rows

// ---------------------------------------------------------------- end of rows

}  // namespace

// A suite with no rows yet is not a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StopPaths);

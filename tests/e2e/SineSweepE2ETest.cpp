// The swept sine judged on what the simulated board plays: the played
// frequency follows linear and logarithmic profiles, a hold freezes it and a
// run resumes it, and a stop or a host that vanishes ramps the drive down at
// the raised fall rate to nothing; the accumulated drive bits and the cycle
// count as the host sees them. Open loop, so the played level is the demand
// and only the sweep and the ramps shape it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/SineHost.h"
#include "tests/host/PlayedDrive.h"

namespace {

using namespace sinehost;

constexpr uint32_t Profile = 0x55AA1002, RunSweep = 0x55AA1004, HoldSweep = 0x55AA1005, SweepRate = 0x55AA1006;
constexpr double Rate = 40000.0;
constexpr size_t Window = 2000;  // 50 ms

struct Breakpoint {
    int32_t law, durationMs;
    float frequency, level;
};

host::Command ProfileOf(const std::vector<Breakpoint>& points) {
    host::Command c;
    c.code = Profile;
    const size_t n = points.size();
    c.payload.assign(24 * n, 0);
    uint8_t* b = c.payload.data();
    for (size_t i = 0; i < n; ++i) {
        PutU32(b + 4 * i, uint32_t(points[i].law));
        PutU32(b + 4 * (n + i), uint32_t(points[i].durationMs));
        PutF32(b + 4 * (2 * n + i), points[i].frequency);
        PutF32(b + 4 * (3 * n + i), points[i].level);
        PutF32(b + 4 * (4 * n + i), 0.0f);
        PutF32(b + 4 * (5 * n + i), 1e20f);
    }
    return c;
}

host::Command Rated(float rate) {
    host::Command c;
    c.code = SweepRate;
    c.Float(3, rate).Float(4, 0.0f).Float(5, 0.0f).Word(6, 0);
    return c;
}

// Control words with all three drive rates at `dbPerSecond`.
host::Command ControlAt(float dbPerSecond) {
    host::Command c = Control(5.0f);
    c.Float(8, dbPerSecond).Float(9, dbPerSecond).Float(10, dbPerSecond);
    return c;
}

std::string Folder(const char* name) {
    return testing::TempDir() + name + std::to_string(getpid());
}

// A session on the simulated board, open loop, started with the profile
// loaded and the sweep rate 1, not yet running.
void StartSweep(Session* s, const std::string& folder, const std::vector<Breakpoint>& points, float dbPerSecond) {
    ASSERT_TRUE(s->Open(VEXUM_SIM_PATH,
                        SineSetup({{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", folder + "/played.raw"}}, folder)));
    s->Send(RateAndLengths(float(Rate), 2048, 256));
    ASSERT_EQ(s->Send(Start).status, 1u);
    host::Reply rate = s->Send(GetRate);
    ASSERT_GE(rate.payload.size(), 4u);
    ASSERT_EQ(GetF32(rate.payload.data()), float(Rate));
    EXPECT_EQ(s->Send(OpenLoop()).status, 1u);
    EXPECT_EQ(s->Send(ControlAt(dbPerSecond)).status, 1u);
    EXPECT_EQ(s->Send(Sweep()).status, 1u);
    EXPECT_EQ(s->Send(ProfileOf(points)).status, 1u);
    EXPECT_EQ(s->Send(Rated(1.0f)).status, 1u);
}

void StopAndEnd(Session* s) {
    EXPECT_EQ(s->Send(Stop).status, 1u);
    EXPECT_EQ(s->Close(60000), 1);
}

// Least-squares line through (t, y).
struct Line {
    double slope = 0.0, intercept = 0.0;
};
Line Fit(const std::vector<double>& t, const std::vector<double>& y) {
    const double n = double(t.size());
    double st = 0, sy = 0, stt = 0, sty = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        st += t[i];
        sy += y[i];
        stt += t[i] * t[i];
        sty += t[i] * y[i];
    }
    Line l;
    l.slope = (n * sty - st * sy) / (n * stt - st * st);
    l.intercept = (sy - l.slope * st) / n;
    return l;
}

// A dwell at 100 Hz while the drive rises, then a two-second sweep: linear to 200 Hz (50 Hz/s) and logarithmic
// to 400 Hz (one octave per second). The windows inside the sweep lie on the
// profile's line (in Hz, or in log Hz) within 2 %, and the line's slope is
// the profile's within 2 %; before it the drive plays the start frequency,
// after it the end frequency.
TEST(SineSweepE2E, PlayedFrequencyFollowsTheProfile) {
    struct Case {
        const char* name;
        int32_t law;
        float end;
        bool logarithmic;
    };
    for (const Case& k : {Case{"linear", 4, 200.0f, false}, Case{"logarithmic", 2, 400.0f, true}}) {
        SCOPED_TRACE(k.name);
        Session s;
        const std::string folder = Folder(k.name);
        StartSweep(&s, folder, {{3, 3000, 100.0f, 1.0f}, {k.law, 2000, 100.0f, 1.0f}, {0, 0, k.end, 1.0f}}, 60.0f);
        if (HasFatalFailure()) return;
        EXPECT_EQ(s.Send(RunSweep).status, 1u);
        WaitHistory(&s, [&](const History& h) { return h.frequency == k.end; });
        // Some time at the end frequency.
        for (int i = 0; i < 6; ++i) Status(&s), usleep(50000);
        StopAndEnd(&s);

        std::vector<double> played = host::PlayedDrive(folder + "/played.raw");
        std::vector<double> f = host::WindowFrequencies(played, Window, Rate, 100.0);
        std::vector<double> t, y;
        size_t before = 0, after = 0;
        const double f0 = 100.0, f1 = k.end;
        for (size_t w = 0; w < f.size(); ++w) {
            if (f[w] == 0.0) continue;
            if (std::fabs(f[w] - f0) < 0.002 * f0) ++before;
            if (std::fabs(f[w] - f1) < 0.002 * f1) ++after;
            // Windows clear of both ends: whole windows inside the sweep.
            if (f[w] > f0 * 1.05 && f[w] < f1 * 0.95) {
                t.push_back((double(w) + 0.5) * double(Window) / Rate);
                y.push_back(k.logarithmic ? std::log(f[w]) : f[w]);
            }
        }
        EXPECT_GE(before, 5u);
        EXPECT_GE(after, 5u);
        ASSERT_GE(t.size(), 20u);
        Line line = Fit(t, y);
        const double slope = k.logarithmic ? std::log(f1 / f0) / 2.0 : (f1 - f0) / 2.0;
        EXPECT_NEAR(line.slope, slope, 0.02 * slope);
        for (size_t i = 0; i < t.size(); ++i) {
            double fitted = line.intercept + line.slope * t[i];
            if (k.logarithmic) {
                EXPECT_NEAR(y[i], fitted, 0.02) << "at " << t[i] << " s";
            } else {
                EXPECT_NEAR(y[i], fitted, 0.02 * fitted) << "at " << t[i] << " s";
            }
        }
    }
}

// A hold mid-sweep freezes the played frequency where the history says the
// sweep stood, and a run resumes the sweep from there at its own rate.
TEST(SineSweepE2E, HoldFreezesThePlayedFrequencyAndRunResumesIt) {
    Session s;
    const std::string folder = Folder("hold");
    StartSweep(&s, folder, {{3, 3000, 100.0f, 1.0f}, {4, 4000, 100.0f, 1.0f}, {0, 0, 200.0f, 1.0f}}, 60.0f);
    if (HasFatalFailure()) return;
    EXPECT_EQ(s.Send(RunSweep).status, 1u);
    WaitHistory(&s, [](const History& h) { return h.frequency > 130.0f; });
    EXPECT_EQ(s.Send(HoldSweep).status, 1u);
    // Held: the history's frequency stands still over many records.
    float held = 0.0f;
    int same = 0;
    WaitHistory(&s, [&](const History& h) {
        same = h.frequency == held ? same + 1 : 0;
        held = h.frequency;
        return same >= 15;
    });
    EXPECT_GT(held, 130.0f);
    EXPECT_LT(held, 195.0f);
    EXPECT_EQ(s.Send(RunSweep).status, 1u);
    WaitHistory(&s, [](const History& h) { return h.frequency == 200.0f; });
    StopAndEnd(&s);

    std::vector<double> f = host::WindowFrequencies(host::PlayedDrive(folder + "/played.raw"), Window, Rate, 100.0);
    // The longest run of windows at one frequency inside the sweep is the
    // hold; the windows before and after it still sweep at 25 Hz/s.
    size_t best = 0, bestEnd = 0, run = 0;
    for (size_t w = 1; w < f.size(); ++w) {
        const bool flat = f[w] > 110.0 && f[w] < 190.0 && std::fabs(f[w] - f[w - 1]) < 0.002 * f[w];
        run = flat ? run + 1 : 0;
        if (run > best) best = run, bestEnd = w;
    }
    ASSERT_GE(best, 10u);
    EXPECT_NEAR(f[bestEnd], double(held), 0.02 * double(held));
    auto slopeOver = [&](size_t from, size_t to) {
        std::vector<double> t, y;
        for (size_t w = from; w < to; ++w)
            if (f[w] > 105.0 && f[w] < 195.0) t.push_back(double(w) * double(Window) / Rate), y.push_back(f[w]);
        return t.size() >= 8 ? Fit(t, y).slope : 0.0;
    };
    const size_t holdStart = bestEnd - best;
    EXPECT_NEAR(slopeOver(0, holdStart - 1), 25.0, 0.5);
    EXPECT_NEAR(slopeOver(bestEnd + 2, f.size()), 25.0, 0.5);
}

// The ramps on the played output, to and from a steady 1 V at 100 Hz with
// the host's rates at 20 dB/s: the drive rises at rise rate A; a stop and a
// host that leaves both make it fall at the raised 40 dB/s down to nothing,
// and the server ends with 1.
TEST(SineSweepE2E, TheDriveRisesAtRiseRateAAndStopsAt40DecibelsPerSecond) {
    for (bool vanish : {false, true}) {
        SCOPED_TRACE(vanish ? "vanished host" : "stop");
        Session s;
        const std::string folder = Folder(vanish ? "vanish" : "stop");
        StartSweep(&s, folder, {{0, 0, 100.0f, 1.0f}}, 20.0f);
        if (HasFatalFailure()) return;
        EXPECT_EQ(s.Send(RunSweep).status, 1u);
        WaitHistory(&s, [](const History& h) { return h.drive >= 1.0f; });
        for (int i = 0; i < 4; ++i) Status(&s), usleep(50000);
        if (vanish) {
            EXPECT_EQ(s.Close(60000), 1);
        } else {
            StopAndEnd(&s);
        }

        std::vector<double> peaks = host::WindowPeaks(host::PlayedDrive(folder + "/played.raw"), Window);
        ASSERT_GT(peaks.size(), 10u);
        // The last window at the full level is where the ramp begins.
        double top = 0.0;
        for (double p : peaks) top = std::max(top, p);
        ASSERT_GT(top, 3000.0);
        // The rise at rise rate A, from 40 dB to 10 dB below the level.
        size_t low = 0, high = 0;
        while (low < peaks.size() && peaks[low] < 0.01 * top) ++low;
        while (high < peaks.size() && peaks[high] < 0.316 * top) ++high;
        ASSERT_LT(high, peaks.size());
        ASSERT_GT(high, low + 5);
        EXPECT_NEAR(20.0 * std::log10(peaks[high] / peaks[low]) / (double(high - low) * double(Window) / Rate), 20.0,
                    2.0);
        size_t from = 0;
        for (size_t i = 0; i < peaks.size(); ++i)
            if (peaks[i] > 0.99 * top) from = i;
        EXPECT_NEAR(host::FallSlope(peaks, from, 40.0, Window, Rate), -40.0, 4.0);
        // Down to nothing, and never back up on the way.
        EXPECT_LE(peaks.back(), 2.0);
        for (size_t i = from + 2; i < peaks.size(); ++i) EXPECT_LE(peaks[i], peaks[i - 1] + 1.0) << "window " << i;
    }
}

// An external reference that asks for more than the sweep's range: a tone
// of 25 Hz on the second output reaches input 2 (half of it); with the
// multiple 40 the reference is 1000 Hz, over the highest frequency of
// 300 Hz. The played drive climbs from 200 Hz to 300 Hz and stays there.
TEST(SineSweepE2E, TheExternalReferenceMovesThePlayedFrequencyOnlyInsideTheSweepsRange) {
    Session s;
    const std::string folder = Folder("reference");
    StartSweep(&s, folder, {{0, 0, 200.0f, 0.5f}}, 60.0f);
    if (HasFatalFailure()) return;
    host::Command window;
    window.code = SweepRate;
    window.Float(3, 1.0f).Float(4, 0.0f).Float(5, 300.0f).Word(6, uint32_t(-1));
    EXPECT_EQ(s.Send(window).status, 1u);
    host::Command tone;
    tone.code = 0x55AAF027;
    tone.Word(3, 2).Word(4, 0).Float(5, 25.0f).Float(6, 0.0f).Float(7, 1.0f).Float(8, 0.0f).Float(9, 1.0f);
    EXPECT_EQ(s.Send(tone).status, 1u);
    // Channel 1 (reset: averaging taken), armed under -0.1, triggered at 0,
    // multiple 40, 10 groups of 10 pulses, the default gains and windows.
    host::Command reference;
    reference.code = 0x55AA101D;
    reference.Word(3, 0x10001).Float(4, -0.1f).Float(5, 0.0f).Word(6, 40).Float(7, 0.0f).Word(9, 10).Word(10, 10);
    reference.Float(11, 0.001f).Float(12, 0.001f).Float(13, 0.0001f).Float(14, 0.01f);
    EXPECT_EQ(s.Send(reference).status, 1u);
    EXPECT_EQ(s.Send(RunSweep).status, 1u);
    WaitHistory(&s, [](const History& h) { return h.frequency >= 299.0f; });
    // Some time at the end of the range.
    for (int i = 0; i < 10; ++i) Status(&s), usleep(50000);
    StopAndEnd(&s);

    const std::vector<double> f = host::WindowFrequencies(host::PlayedDrive(folder + "/played.raw"), Window, Rate, 100.0);
    ASSERT_GT(f.size(), 20u);
    double highest = 0.0;
    size_t at300 = 0;
    for (double x : f) {
        highest = std::max(highest, x);
        if (std::fabs(x - 300.0) < 3.0) ++at300;
    }
    EXPECT_LT(highest, 303.0);
    EXPECT_GE(at300, 5u);
}

// A ceiling bit stays in the accumulated drive word after the drive has come
// back under the ceiling, until the host clears it; the cycle count runs at
// the played frequency and takes the host's preset.
TEST(SineSweepE2E, AccumulatedBitsStayUntilClearedAndTheCycleCountTakesItsPreset) {
    Session s;
    const std::string folder = Folder("clear");
    StartSweep(&s, folder, {{0, 0, 100.0f, 1.0f}}, 60.0f);
    if (HasFatalFailure()) return;
    host::Command ceiling = ControlAt(60.0f);
    ceiling.Float(5, 0.5f);
    EXPECT_EQ(s.Send(ceiling).status, 1u);
    EXPECT_EQ(s.Send(RunSweep).status, 1u);
    WaitHistory(&s, [](const History& h) { return h.drive == 0.5f; });
    EXPECT_NE(Status(&s).accumulated & 0x80u, 0u);
    // Under the ceiling again: the bit stays until the clear.
    host::Command lower;
    lower.code = 0x55AA1007;
    lower.Float(3, 0.3f);
    EXPECT_EQ(s.Send(lower).status, 1u);
    WaitHistory(&s, [](const History& h) { return std::fabs(h.drive - 0.3f) < 1e-4f; });
    EXPECT_NE(Status(&s).accumulated & 0x80u, 0u);
    s.Send(ClearFaults);
    for (int i = 0; i < 5; ++i) {
        usleep(50000);
        EXPECT_EQ(Status(&s).accumulated & 0x80u, 0u);
    }
    // The count runs at 100 cycles per second of stream, and from the preset
    // on it counts on from there.
    const float before = Status(&s).cycles;
    EXPECT_GT(before, 100.0f);
    host::Command preset;
    preset.code = 0x55AA101C;
    preset.Float(3, 1e6f);
    s.Send(preset);
    float after = 0.0f;
    for (int i = 0; i < 200 && after < 1e6f; ++i) {
        usleep(20000);
        after = Status(&s).cycles;
    }
    EXPECT_GE(after, 1e6f);
    EXPECT_LT(after, 1e6f + 2000.0f);
    usleep(200000);
    EXPECT_GT(Status(&s).cycles, after);
    StopAndEnd(&s);
}

}  // namespace

// The sweep thread's auxiliary output generator (through the synthesis, as
// the sweep thread runs it) and the limit-line evaluation against values
// computed with numpy (data/make_limit_lines.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/Process.h"
#include "modes/sine/Sine.h"
#include "modes/sine/SineAuxOutput.h"

namespace {

constexpr double Fs = 40000.0;
constexpr int32_t F = 4096;
const double NaN = std::numeric_limits<double>::quiet_NaN();

class SineAuxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ScalingInit(); }
    // A sweep standing at frequency f.
    void Stand(double f) {
        st = SineSweepState{};
        st.frequency = f;
        st.startFrequency = f;
        st.target = f;
    }
    void Take(int32_t type, int32_t flag, double p5, double p6, double p7, double p8 = 0.0, double p9 = 1.0) {
        const double p[5] = {p5, p6, p7, p8, p9};
        SineAuxTake(&aux, type, flag, p, Fs);
    }
    // One frame through the synthesis; answers the auxiliary words.
    std::vector<float> Frame() {
        drive.assign(size_t(SineDriveWords) * F, 0.0f);
        SineAuxFrame(&aux, Fs, F);
        SineSynthesise(&st, drive.data(), &aux, Fs, F);
        std::vector<float> out(F);
        for (int32_t k = 0; k < F; ++k) out[k] = drive[SineDriveWords * k + 3];
        return out;
    }
    SineSweepState st;
    SineAux aux;
    std::vector<float> drive;
};

// Type 2 with p6 = 2: the second harmonic of the sweep frequency, from phase
// 0; the amplitude jumps to the level floor in the first frame and then rises
// by 20 dB/s, linearly within each frame, up to p7.
TEST_F(SineAuxTest, TypeTwoPlaysTheSecondHarmonicRisingTwentyDecibelsPerSecond) {
    const double f = 125.0;
    Stand(f);
    const double target = 1e-4;  // about 39 dB above the floor: reached in about 2 s
    Take(AuxSine, 0, 0.0, 2.0, target);
    double a = LevelFloor;
    int64_t sample = 0;
    for (int frame = 0; frame < 24; ++frame) {
        SCOPED_TRACE(frame);
        double start = a;
        double end = frame == 0 ? a : std::min(a * std::pow(10.0, F / Fs), target);
        std::vector<float> out = Frame();
        for (int32_t k = 0; k < F; k += 7) {
            double ak = start + (end - start) * double(k) / F;
            double expected = ak * std::sin(2.0 * M_PI * 2.0 * f * double(sample + k) / Fs);
            ASSERT_NEAR(out[k], expected, 1e-4 * ak + 1e-12) << k;
        }
        sample += F;
        a = end;
    }
    EXPECT_DOUBLE_EQ(a, target);  // p7 reached and held
    EXPECT_NEAR(aux.amplitude, target, 1e-12);
}

// Levels from the frequency, the locked sine for any sign of p5 and p6 (the
// table index stays inside), and a negative increment that stands still.
TEST_F(SineAuxTest, LevelTypesLockedSinesAndNegativeIncrements) {
    struct Case {
        const char* name;
        int32_t type;
        double p5, p6;
        // The expected sample from the drive's sine and cosine, and the
        // amplitude a.
        double (*expected)(double s, double c, double a);
    };
    const Case cases[] = {
        {"type 4: 0.5 + 0.01 f", AuxLevel, 0.5, 0.01, [](double, double, double) { return 0.5 + 0.01 * 250.0; }},
        {"type 10: -2 + 0.1 f", AuxLevelToo, -2.0, 0.1, [](double, double, double) { return -2.0 + 0.1 * 250.0; }},
        {"type 3 at +90 degrees", AuxLockedSine, 90.0, 1.0, [](double, double c, double a) { return a * c; }},
        {"type 3 at -90 degrees, p6 -1", AuxLockedSine, -90.0, -1.0, [](double, double c, double a) { return a * c; }},
        {"type 3, p6 -1", AuxLockedSine, 0.0, -1.0, [](double s, double, double a) { return -a * s; }},
        {"type 3, second harmonic", AuxLockedSine, 0.0, 2.0, [](double s, double c, double a) { return 2.0 * a * s * c; }},
        {"type 3, -450 degrees, p6 3", AuxLockedSine, -450.0, 3.0,
         [](double s, double c, double a) { return a * std::cos(3.0 * std::atan2(s, c)); }},
        {"type 2 with a negative increment", AuxSine, -1000.0, 1.0, [](double, double, double) { return 0.0; }},
        {"type 6 with a negative increment", AuxSquare, -1000.0, 1.0, [](double, double, double a) { return a; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stand(250.0);
        aux = SineAux{};
        Take(c.type, 0, c.p5, c.p6, 1.0);
        Frame();                     // the amplitude leaves 0 (the level floor)
        aux.amplitude = 1.0;         // and now stands at p7
        std::vector<float> out = Frame();
        for (int32_t k = 0; k < F; ++k) {
            double s = drive[SineDriveWords * k], co = drive[SineDriveWords * k + 1];
            ASSERT_NEAR(out[k], c.expected(s, co, 1.0), 2e-4) << k;
        }
    }
}

// The square wave: +a in the first half period, -a in the second, and in the
// sample that crosses an edge the level in proportion to the step after it.
TEST_F(SineAuxTest, SquareEdgesAreInterpolatedAcrossTheStep) {
    const double f = 330.0, h = f * 256.0 / Fs;  // 2.112 table steps per sample
    Stand(1.0);
    Take(AuxSquare, 0, 0.0, f, 1.0);  // p6 x 1 Hz: its own frequency is f
    Frame();
    aux.amplitude = 1.0;
    aux.phase = TableOscillator{};
    std::vector<float> out = Frame();
    double phase = 0.0;  // the generator's phase, in double
    int edges = 0;
    for (int32_t k = 0; k < F; ++k) {
        double prev = phase;
        phase = std::fmod(phase + h, 256.0);
        double expected = phase < 128.0 ? 1.0 : -1.0;
        if (phase < prev) {
            expected = 2.0 * phase / h - 1.0;
            ++edges;
        } else if (prev < 128.0 && phase >= 128.0) {
            expected = 1.0 - 2.0 * (phase - 128.0) / h;
            ++edges;
        }
        ASSERT_NEAR(out[k], expected, 2e-3) << k;
    }
    EXPECT_GT(edges, 60);
}

// Type 8 with p9 = 1 ms, p8 = 0 at 40 kHz: pulses 40 samples long, starting
// at least 80 samples apart (at a wrap of its own phase); flag 1 inverts them.
TEST_F(SineAuxTest, PulseTrainsHaveTheirWidthAndPeriod) {
    for (int32_t flag : {0, 1}) {
        SCOPED_TRACE(flag);
        Stand(1.0);
        aux = SineAux{};
        Take(AuxPulses, flag, 0.0, 850.0, 1.0, 0.0, 1.0);  // wraps about every 47 samples
        EXPECT_EQ(aux.width, 40);
        EXPECT_EQ(aux.period, 80);
        Frame();
        aux.amplitude = 1.0;
        std::vector<float> out = Frame();
        std::vector<int32_t> starts;
        std::vector<int32_t> lengths;
        int32_t run = 0;
        int32_t first = 0;  // past a pulse the frame began in
        while (first < F && (flag == 0 ? out[first] : 1.0 - out[first]) > 0.0) ++first;
        for (int32_t k = first; k < F; ++k) {
            double pulse = flag == 0 ? out[k] : 1.0 - out[k];
            if (pulse > 0.0) {
                if (run == 0) starts.push_back(k);
                ++run;
            } else if (run > 0) {
                lengths.push_back(run);
                run = 0;
            }
        }
        ASSERT_GT(starts.size(), 30u);
        for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 80) << i;
        for (int32_t l : lengths) EXPECT_EQ(l, 40);
    }
}

// The locked square and pulses follow the drive's own phase: the square is
// +a while the drive's sine is positive and -a while it is negative (edges
// aside); pulses start where the drive's phase wraps, at least P samples
// apart, W samples long.
TEST_F(SineAuxTest, LockedSquareAndPulsesFollowTheDrivesPhase) {
    Stand(330.0);  // the drive wraps about every 121 samples
    Take(AuxLockedSquare, 0, 0.0, 1.0, 1.0);
    Frame();
    aux.amplitude = 1.0;
    std::vector<float> out = Frame();
    for (int32_t k = 0; k < F; ++k) {
        const double s = drive[SineDriveWords * k];
        if (std::fabs(s) > 0.1) {
            ASSERT_EQ(out[k], s > 0.0 ? 1.0f : -1.0f) << k;
        }
    }

    Stand(330.0);
    aux = SineAux{};
    Take(AuxLockedPulses, 0, 0.0, 1.0, 1.0, 0.0, 1.0);  // W 40, P 80
    Frame();
    aux.amplitude = 1.0;
    out = Frame();
    int32_t first = 0;
    while (first < F && out[first] > 0.0f) ++first;
    int32_t previousStart = -1, run = 0, pulses = 0;
    for (int32_t k = first; k < F; ++k) {
        if (out[k] > 0.0f) {
            if (run == 0) {
                // A pulse starts where the drive's phase has just wrapped:
                // its sine turned from negative to positive.
                EXPECT_LT(drive[SineDriveWords * (k - 1)], 0.0f) << k;
                EXPECT_GE(drive[SineDriveWords * k], 0.0f) << k;
                if (previousStart >= 0) {
                    EXPECT_GE(k - previousStart, 80) << k;
                }
                previousStart = k;
                ++pulses;
            }
            ++run;
        } else if (run > 0) {
            EXPECT_EQ(run, 40) << k;
            run = 0;
        }
    }
    EXPECT_GT(pulses, 25);
}

// Host times that do not fit: bounded before they become sample counts; a
// value that is not a number silences the generator.
TEST_F(SineAuxTest, PulseTimesAreBoundedAndBrokenSettingsSilent) {
    struct Case {
        const char* name;
        double p8, p9;
        int32_t width, period;
    };
    const Case cases[] = {
        {"huge width", 0.0, 1e30, AuxPulseWidthMax, AuxPulsePeriodMax},
        {"tiny repetition rate", 1e-30, 1.0, 40, AuxPulsePeriodMax},
        {"negative width", 100.0, -5.0, 1, 400},
        {"width beyond the period", 1000.0, 30.0, 1200, 1334},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Take(AuxPulses, 0, 0.0, 1.0, 1.0, c.p8, c.p9);
        EXPECT_EQ(aux.type, AuxPulses);
        EXPECT_EQ(aux.width, c.width);
        EXPECT_EQ(aux.period, c.period);
    }
    for (int i = 0; i < 5; ++i) {
        double p[5] = {0.0, 1.0, 1.0, 0.0, 1.0};
        p[i] = i % 2 == 0 ? NaN : std::numeric_limits<double>::infinity();
        SineAuxTake(&aux, AuxLockedSine, 0, p, Fs);
        EXPECT_EQ(aux.type, 0) << i;
        Stand(100.0);
        for (float v : Frame()) ASSERT_EQ(v, 0.0f);
    }
}

// ---------------------------------------------------------------------------
// Limit lines

struct LineCase {
    int32_t law;
    std::vector<float> frequency, level;
    std::vector<double> at, value;
};

std::vector<LineCase> LoadLines() {
    std::ifstream in(std::string(VEXUM_TEST_DATA) + "/limit_lines.txt");
    std::vector<LineCase> lines;
    std::string word;
    while (in >> word) {
        LineCase c;
        int32_t n;
        in >> c.law >> n;
        for (int32_t i = 0; i < n; ++i) {
            double f, a;
            in >> f >> a;
            c.frequency.push_back(float(f));
            c.level.push_back(float(a));
        }
        in >> word >> n;
        for (int32_t i = 0; i < n; ++i) {
            double l, v;
            in >> l >> v;
            c.at.push_back(l);
            c.value.push_back(v);
        }
        lines.push_back(c);
    }
    return lines;
}

// A line over the fixture's points, as the handler stores it.
struct TestLine {
    std::vector<int32_t> law;
    std::vector<float> frequency, level;
    SineLimitLine line;
    TestLine(int32_t l, const std::vector<float>& f, const std::vector<float>& a) : frequency(f), level(a) {
        law.assign(f.size(), l);
        line.law = law.data();
        line.frequency = frequency.data();
        line.level = level.data();
        line.count.store(int32_t(f.size()));
    }
};

// Laws 2, 4, 5 and 6 against numpy, 0 outside the points, the frequencies
// visited upwards, downwards and jumping, so that the segment search moves
// both ways from where it last stopped.
TEST(SineLimitLines, ValuesFollowTheirLawsAndVanishOutsideThePoints) {
    std::vector<LineCase> lines = LoadLines();
    ASSERT_EQ(lines.size(), 6u);
    for (const LineCase& c : lines) {
        SCOPED_TRACE(c.law);
        TestLine t(c.law, c.frequency, c.level);
        const size_t n = c.at.size();
        std::vector<size_t> order;
        for (size_t i = 0; i < n; ++i) order.push_back(i);
        for (size_t i = n; i-- > 0;) order.push_back(i);
        for (size_t i = 0; i < n; ++i) order.push_back((i * 7) % n);
        for (size_t i : order) {
            double v = SineLineValue(&t.line, c.at[i]);
            EXPECT_NEAR(v, c.value[i], 1e-5 * std::fabs(c.value[i])) << c.at[i] << " Hz";
        }
    }
    // The example: (10 Hz, 1) to (100 Hz, 10) by law 4.
    TestLine t(4, {10.0f, 100.0f}, {1.0f, 10.0f});
    EXPECT_NEAR(SineLineValue(&t.line, 55.0), 5.5, 1e-6);
    EXPECT_EQ(SineLineValue(&t.line, 9.9), 0.0);
    EXPECT_EQ(SineLineValue(&t.line, 0.0), 0.0);
    EXPECT_EQ(SineLineValue(&t.line, NaN), 0.0);
}

// Frequencies that do not ascend: the search ends and answers a finite value;
// equal end frequencies give slope 0; a line of one point has no value.
TEST(SineLimitLines, SearchEndsOnAnyTableAndEqualFrequenciesAreFlat) {
    TestLine t(4, {100.0f, 10.0f, 50.0f, 5.0f, 200.0f}, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
    for (double l : {60.0, 7.0, 150.0, 30.0, 1.0, 300.0, 100.0, 6.0}) {
        double v = SineLineValue(&t.line, l);
        EXPECT_TRUE(std::isfinite(v)) << l;
        EXPECT_GE(t.line.lastSegment, 0);
        EXPECT_LE(t.line.lastSegment, 3);
    }
    TestLine flat(4, {10.0f, 10.0f, 100.0f}, {3.0f, 7.0f, 7.0f});
    EXPECT_NEAR(SineLineValue(&flat.line, 10.0), 3.0, 1e-6);
    TestLine one(4, {10.0f}, {3.0f});
    EXPECT_EQ(SineLineValue(&one.line, 10.0), 0.0);
}

}  // namespace

// The shock mode's rules as tables: configuration, ring sizes, the delay of a
// timed play, the level trigger, the capture geometry, the capture-at-a-time
// search, drive cutting and the trigger filter against scipy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/IIR.h"
#include "modes/shock/Shock.h"

namespace {

uint32_t F(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

CommandHeader Configure(float rate, int32_t highest, int32_t N, int32_t B, int32_t packet) {
    CommandHeader h{};
    h.code = 0x55AA3017;
    h.words[0] = F(rate);
    h.words[1] = uint32_t(highest);
    h.words[2] = uint32_t(N);
    h.words[3] = uint32_t(B);
    h.words[4] = uint32_t(packet);
    return h;
}

const ShockConfiguration Defaults{10000.0, 10240, 1024, 1024, 0.0f};

TEST(ShockConfigure, RatesAndLengthsFollowTheRules) {
    struct Case {
        float rate;
        int32_t N, B;
        double wantRate;
        int32_t wantN, wantB;
    } cases[] = {
        {50.0f, 10240, 1024, 100.0, 10240, 1024},
        {200000.0f, 10240, 1024, 108000.0, 10240, 1024},
        {10000.0f, 0, 10, 10000.0, 64, 64},
        {10000.0f, 1000, 1024, 10000.0, 1024, 1024},
        {10000.0f, 10240, 1000, 10000.0, 11000, 1000},
        {10000.0f, -5, -7, 10000.0, 64, 64},
    };
    for (const Case& k : cases) {
        ShockConfiguration c = Defaults;
        CommandHeader h = Configure(k.rate, 2000, k.N, k.B, 77);
        ASSERT_TRUE(ShockConfigure(&c, &h)) << k.rate << " " << k.N << " " << k.B;
        EXPECT_EQ(c.rate, k.wantRate);
        EXPECT_EQ(c.N, k.wantN);
        EXPECT_EQ(c.B, k.wantB);
        EXPECT_EQ(c.packet, 77);
        EXPECT_EQ(c.highest, 2000.0f);
    }
}

// A non-finite rate, or lengths whose start would allocate more than a signed
// 32-bit byte count, change nothing. The count is the whole start's, not the
// rings' alone: the two waveforms of N floats take half as much again.
TEST(ShockConfigure, RefusesWhatWouldOverflowOrPoisonTheRates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float rate;
        int32_t N, B;
        bool accepted;
    } cases[] = {
        {nan, 1024, 1024, false},
        {inf, 1024, 1024, false},
        {-inf, 1024, 1024, false},
        // Fs 100, B 64: P = 512. The start takes 16 (512 + N) bytes of rings,
        // 8 N of waveforms, 4 (512 + N) / 64 of stamps, 2 x 6 x 64 x 4 of
        // slot frames and 2 (64 + 28) x 4 + 2^20 for the chain: 24.0625 N +
        // 1,060,608 bytes, within 2^31 - 1 up to N = 89,201,984.
        {100.0f, 89201984, 64, true},
        {100.0f, 89201985, 64, false},   // raised to the next 64: one frame too many
        {100.0f, 134217152, 64, false},  // the rings alone fit: about 3 GB with the waveforms
        {100.0f, INT32_MAX, 64, false},  // N + B - N mod B would wrap in 32 bits
        {100.0f, 64, INT32_MAX, false},  // P = 3B alone is too large
        {100.0f, 64, 1 << 30, false},
    };
    for (const Case& k : cases) {
        ShockConfiguration c = Defaults;
        CommandHeader h = Configure(k.rate, 5, k.N, k.B, 9);
        EXPECT_EQ(ShockConfigure(&c, &h), k.accepted) << k.rate << " " << k.N << " " << k.B;
        if (k.accepted) continue;
        EXPECT_EQ(c.rate, Defaults.rate);
        EXPECT_EQ(c.N, Defaults.N);
        EXPECT_EQ(c.B, Defaults.B);
        EXPECT_EQ(c.packet, Defaults.packet);
    }
}

TEST(ShockRing, HistoryIsTheSmallestWholeFrameCountOfAtLeastFiveSeconds) {
    struct Case {
        double rate;
        int64_t B, N, P, RL;
    } cases[] = {
        {10000.0, 1024, 10240, 50176, 60416},  // 59 ring frames
        {108000.0, 64, 64, 540032, 540096},
        {100.0, 64, 128, 512, 640},
        {100.0, 1024, 1024, 3072, 4096},  // 3B already holds 5 s
        {100.0, 100, 100, 500, 600},      // exactly 5 s
    };
    for (const Case& k : cases) {
        ShockRingSize r = ShockRingSizes(k.rate, k.B, k.N);
        EXPECT_EQ(r.history, k.P) << k.rate << " " << k.B;
        EXPECT_EQ(r.length, k.RL);
        EXPECT_EQ(r.length % k.B, 0);
    }
}

// Ticks for a delay of t samples at Fs.
uint32_t Ticks(double t, double rate) {
    return uint32_t(std::llround(t * ShockTicksPerSecond / rate));
}

TEST(ShockStartDelay, WholeSamplesAtKOneAndFractionsAboveIt) {
    const double rate = 10000.0;
    const uint32_t stamp = 0x12345678;
    struct Case {
        uint32_t T;
        int32_t K;
        int64_t d;
        double f;
        int32_t steps;
    } cases[] = {
        {0, 1, 0, 0.0, 0},                          // at once
        {0, 2, 0, 0.0, 0},
        {stamp - 1, 2, 0, 0.0, 0},                  // already past
        {stamp + Ticks(100.4, rate), 1, 100, 0.0, 0},
        {stamp + Ticks(100.6, rate), 1, 101, 0.0, 0},
        {stamp + Ticks(100.4, rate), 2, 101, 0.6, 1},  // round(1.2)
        {stamp + Ticks(100.8, rate), 2, 101, 0.2, 0},  // round(0.4)
        {stamp + 833332, 2, 100, 0.0, 0},      // 99.99994 samples
        {stamp + 833333, 2, 101, 1.0, 2},      // 100.00006: the steps reach K
        {stamp + Ticks(100.3, rate), 4, 101, 0.7, 3},  // round(2.8)
        {stamp + Ticks(100.9, rate), 4, 101, 0.1, 0},  // round(0.4)
    };
    for (const Case& k : cases) {
        ShockDelay d = ShockStartDelay(k.T, stamp, rate, k.K);
        EXPECT_EQ(d.d, k.d) << k.T - stamp << " K " << k.K;
        EXPECT_NEAR(d.f, k.f, 1e-3);
        EXPECT_EQ(ShockStartSteps(k.K, d.f), k.steps);
    }
    // Host times wrap: a start just past the wrap is ahead of a stamp just before it.
    ShockDelay w = ShockStartDelay(Ticks(10.0, rate) - 100, 0xFFFFFF9Cu, rate, 1);
    EXPECT_EQ(w.d, 10);
}

// Feeds samples to an armed trigger; answers the index of the sample that
// fired it (-1 none).
int FireIndex(ShockTrigger* t, const std::vector<float>& v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (ShockTriggerStep(t, v[i])) return int(i);
    return -1;
}

std::vector<float> Repeat(float v, int n) {
    return std::vector<float>(size_t(n), v);
}

std::vector<float> Join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ShockTriggerStep, FiresAfterTenSamplesBeyondTheLevelOrOneBeyondTheBand) {
    struct Case {
        const char* name;
        int32_t mode;
        float level;
        int32_t pre;
        std::vector<float> samples;
        int fired;
    } cases[] = {
        // Mode 1, level 1: inside the 10 % band the count climbs one per sample.
        {"rising counter 11", 1, 1.0f, 0, Join({Repeat(0.95f, 10), {1.0f}}), 10},
        {"rising counter 10 is too early", 1, 1.0f, 0, Join({Repeat(0.95f, 9), {1.0f}}), -1},
        {"rising band sets 20", 1, 1.0f, 0, {0.5f, 1.0f}, 1},
        {"rising restart at 1", 1, 1.0f, 0, Join({Repeat(0.95f, 9), {1.2f}, Repeat(0.95f, 9), {1.0f}}), -1},
        {"falling mirror", -1, 1.0f, 0, Join({Repeat(1.05f, 10), {1.0f}}), 10},
        {"falling band above 1.1", -1, 1.0f, 0, {1.2f, 0.9f}, 1},
        {"falling negative level", -1, -1.0f, 0, {-0.8f, -1.5f}, 1},  // above 0.9 x -1
        {"rising negative level", 1, -1.0f, 0, {-1.2f, -0.9f}, 1},    // below 1.1 x -1
        // Mode 0 tests |v| against |level|, rising from 1.
        {"mode 0 abs", 0, -0.5f, 0, Join({{-0.44f}, {-0.6f}}), 1},
        {"mode 0 band 0.45", 0, -0.5f, 0, Join({Repeat(0.46f, 10), {0.5f}}), 10},
        {"mode 0 band miss", 0, -0.5f, 0, Join({Repeat(0.46f, 9), {0.5f}}), -1},
        {"mode 15 at once", 15, 1.0f, 0, {2.0f}, 0},
        {"mode -15 at once", -15, 1.0f, 0, {0.0f}, 0},
        // Pre-trigger: the first n samples are never tested.
        {"pre-trigger 5", 15, 1.0f, 5, Join({Repeat(2.0f, 5), {2.0f}}), 5},
        {"negative pre-trigger is 0", 15, 1.0f, -7, {2.0f}, 0},
        // Modes near the 32-bit limits start from the clamped counter: still rising or falling.
        {"mode INT32_MAX rising", INT32_MAX, 1.0f, 0, {0.0f, 2.0f}, 1},
        {"mode INT32_MAX stays rising", INT32_MAX, 1.0f, 0, {0.0f, 0.5f, 0.0f}, -1},
        {"mode INT32_MIN falling", INT32_MIN, 1.0f, 0, {2.0f, 0.0f}, 1},
        {"mode 11 fires first", 11, 1.0f, 0, {1.0f}, 0},
        {"mode 10 restarts", 10, 1.0f, 0, {1.0f, 1.0f}, -1},
    };
    for (const Case& k : cases) {
        ShockTrigger t;
        ShockTriggerArm(&t, k.mode, k.level, k.pre);
        EXPECT_EQ(FireIndex(&t, k.samples), k.fired) << k.name;
        if (k.fired >= 0) {
            EXPECT_EQ(t.counter, 0) << k.name;
        }
    }
}

TEST(ShockTriggerArm, CounterIsTheModeHeldToPlusMinusTwenty) {
    struct Case {
        int32_t mode, counter;
    } cases[] = {{0, 1}, {1, 1}, {-1, -1}, {15, 15}, {20, 20}, {21, 20}, {INT32_MAX, 20}, {-21, -20},
                 {INT32_MIN, -20}};
    for (const Case& k : cases) {
        ShockTrigger t;
        ShockTriggerArm(&t, k.mode, -0.5f, 3);
        EXPECT_EQ(t.counter, k.counter) << k.mode;
        EXPECT_EQ(t.level, k.mode == 0 ? 0.5f : -0.5f);
    }
    ShockTrigger big;
    ShockTriggerArm(&big, 15, 1.0f, INT32_MAX);
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(ShockTriggerStep(&big, 5.0f));
    EXPECT_EQ(big.preCount, 1000);
}

TEST(ShockTriggerCapture, StartsPreTriggerSamplesBeforeTheFiringSample) {
    const int32_t RL = 640, B = 64;
    struct Case {
        int64_t p;
        int32_t pre;
        int32_t start, end;
    } cases[] = {
        {300, 0, 300, 172},
        {300, 100, 200, 72},
        {300, 200, 100, 612},       // end wraps
        {100, 300, 440, 312},       // start wraps
        {100, 740, 0, 512},         // exactly at the origin
        {100, 741, 0, -128},        // before the ring's origin: complete at once
        {100, INT32_MAX, 0, -128},  // no 32-bit overflow
        {100, -50, 100, 612},       // a negative length counts as 0
    };
    for (const Case& k : cases) {
        ShockCapture c = ShockTriggerCapture(k.p, k.pre, RL, B);
        EXPECT_EQ(c.start, k.start) << k.p << " " << k.pre;
        EXPECT_EQ(c.end, k.end);
    }
}

// The ring stops when the trigger did not fire in the frame and the position
// has reached the gap of 2B before the capture start.
TEST(ShockCaptureComplete, NotFiredAndEitherGapCondition) {
    const int32_t RL = 640, B = 64;
    struct Case {
        bool fired;
        int32_t w, cs, ce;
        bool complete;
    } cases[] = {
        {false, 0, -1, RL, false},            // idle: never
        {false, 576, 0, RL, false},           // timed play before the wrap
        {false, 512, 0, RL - 2 * B, false},   // timed play after the wrap, not yet in the gap
        {false, 513, 0, RL - 2 * B, true},    // ... past the capture end: complete
        {false, 576, 0, RL - 2 * B, true},
        {true, 576, 0, RL - 2 * B, false},    // a frame in which the trigger fired never completes
        {false, 192, 300, 172, true},         // start >= 2B: the gap (172, 300)
        {false, 128, 300, 172, false},
        {false, 320, 300, 172, false},        // after the start: not the gap
        {false, 576, 100, 612, false},        // start < 2B: before the end
        {false, 613, 100, 612, true},         // ... past the end (w < cs not needed)
        {false, 0, 100, 612, true},           // ... or below the start while the end is high
        {false, 0, 0, -128, true},            // a start before the origin completes at once
        {false, 0, 140, 12, false},           // start just above 2B: w must lie in (ce, cs)
        {false, 64, 140, 12, true},
        {false, 128, 140, 12, true},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(ShockCaptureComplete(k.fired, k.w, k.cs, k.ce, RL, B), k.complete)
            << k.fired << " w " << k.w << " cs " << k.cs << " ce " << k.ce;
        // Read as "fired, or neither": a fired frame never completes.
        EXPECT_FALSE(ShockCaptureComplete(true, k.w, k.cs, k.ce, RL, B));
    }
}

// A ring of 10 frames of 64 samples at 100 Hz (833,332.5 ticks a sample).
class CaptureSearch : public ::testing::Test {
protected:
    static constexpr int32_t B = 64, RL = 640, F = 10;
    static constexpr double Rate = 100.0;
    uint32_t stamps[F] = {};
    // Frame k holds host time base + k x B samples.
    void Stamp(int32_t from, int32_t to, uint32_t base) {
        for (int32_t k = from; k <= to; ++k) stamps[k] = base + uint32_t(std::llround(k * B * 833332.5));
    }
};

TEST_F(CaptureSearch, ATimeWithinTheStampedFramesTakesTheNearestSample) {
    Stamp(0, 5, 1000000);  // frames 0..5 stamped, ring frame 6 next
    uint32_t T = stamps[3] + Ticks(10.4, Rate);
    ShockCaptureAtTime c = ShockCaptureSearch(stamps, 6, RL, B, T, Rate);
    EXPECT_EQ(c.start, 3 * B + 10);
    EXPECT_EQ(c.end, 3 * B + 10 - 2 * B);
    EXPECT_EQ(c.time, stamps[3] + 10u * 833333u);  // round(ticks per sample) x m
}

TEST_F(CaptureSearch, OlderThanEveryStampTakesTheOldestStampedFrame) {
    Stamp(0, 5, 1000000);
    ShockCaptureAtTime c = ShockCaptureSearch(stamps, 6, RL, B, stamps[0] - 5000000, Rate);
    EXPECT_EQ(c.start, 0);  // frame 9 is unstamped: one past it
    EXPECT_EQ(c.time, stamps[0]);
    EXPECT_EQ(c.end, RL - 2 * B);
}

TEST_F(CaptureSearch, OlderThanAWholeStampedRingTakesTwoFramesPastTheRingFrame) {
    Stamp(0, 9, 1000000);
    // The ring has wrapped: frames 0..3 are the newest, ring frame 4 next.
    for (int32_t k = 0; k < 4; ++k) stamps[k] += uint32_t(std::llround(RL * 833332.5));
    ShockCaptureAtTime c = ShockCaptureSearch(stamps, 4, RL, B, stamps[4] - 10000000, Rate);
    EXPECT_EQ(c.start, 6 * B);
    EXPECT_EQ(c.time, stamps[6]);
}

TEST_F(CaptureSearch, LaterThanTheNewestFrameLiesAheadAndWrapsTheRing) {
    Stamp(0, 9, 1000000);
    // Ring frame 0 next, newest frame 9; T 100 samples past frame 9's start.
    uint32_t T = stamps[9] + Ticks(100.0, Rate);
    ShockCaptureAtTime c = ShockCaptureSearch(stamps, 0, RL, B, T, Rate);
    EXPECT_EQ(c.start, (9 * B + 100) % RL);
    EXPECT_EQ(c.time, stamps[9] + 100u * 833333u);
}

TEST_F(CaptureSearch, FarTimesDoNotOverflow) {
    Stamp(0, 5, 0x80000000u);
    // e = stamps[5] - T is the most negative 32-bit difference.
    uint32_t T = stamps[5] + 0x80000000u;
    ShockCaptureAtTime c = ShockCaptureSearch(stamps, 6, RL, B, T, Rate);
    int64_t m = std::llround(2147483648.0 * Rate / ShockTicksPerSecond);
    EXPECT_EQ(c.start, int32_t((5 * B + m) % RL));
    EXPECT_GE(c.start, 0);
    EXPECT_LT(c.start, RL);
    EXPECT_EQ(c.time, uint32_t(int64_t(833333) * m) + stamps[5]);
}

TEST(ShockPositionTime, RoundedTicksPerSampleFromTheFramesStamp) {
    uint32_t stamps[4] = {100, 0xFFFFFF00u, 300, 400};
    EXPECT_EQ(ShockPositionTime(stamps, 64 + 3, 64, 100.0), 0xFFFFFF00u + 3u * 833333u);  // wraps
    EXPECT_EQ(ShockPositionTime(stamps, 128, 64, 10000.0), 300u);
    EXPECT_EQ(ShockPositionTime(stamps, 5, 64, 10000.0), 100u + 5u * 8333u);
}

TEST(ShockCutFrame, ZerosBeforeTheStartAndAfterTheEnd) {
    const int32_t B = 4, N = 8;
    const float wave[N] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        int64_t q;
        bool active;
        std::vector<float> frame;
    } cases[] = {
        {-9, false, {0, 0, 0, 0}},
        {-4, false, {0, 0, 0, 0}},  // q <= -B: the pulse starts after this frame
        {-3, true, {0, 0, 0, 1}},
        {-1, true, {0, 1, 2, 3}},
        {0, true, {1, 2, 3, 4}},
        {4, true, {5, 6, 7, 8}},
        {6, true, {7, 8, 0, 0}},    // partial last frame
        {7, true, {8, 0, 0, 0}},
        {8, false, {0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        float out[B] = {9, 9, 9, 9};
        EXPECT_EQ(ShockCutFrame(wave, N, k.q, out, B), k.active) << k.q;
        EXPECT_EQ(std::vector<float>(out, out + B), k.frame) << k.q;
    }
}

std::vector<std::vector<double>> ReadRows(const std::string& name) {
    std::vector<std::vector<double>> rows;
    std::ifstream in(std::string(VEXUM_TEST_DATA) + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<double> row;
        double v;
        while (fields >> v) row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

void SetFilter(ShockFilterSetting* s, int32_t order, double cutoff) {
    s->order.store(order);
    s->cutoff.store(cutoff);
    for (int i = 0; i < ShockFilterCoefficients; ++i) {
        s->numerator[i].store(i == 0 ? 1.0 : 0.0);
        s->denominator[i].store(0.0);
    }
}

void Butterworth(ShockFilterSetting* s, int32_t n) {
    for (int i = 0; i < ShockFilterCoefficients; ++i) {
        s->numerator[i].store(ButterworthNumerator[n][i]);
        s->denominator[i].store(ButterworthDenominator[n][i]);
    }
}

TEST(ShockTriggerFilter, MatchesScipysButterworthLowpass) {
    auto rows = ReadRows("trigger_filter_fixture.txt");
    ASSERT_GE(rows.size(), 2u);
    std::vector<double> input(rows[0].begin() + 2, rows[0].end());
    for (size_t r = 1; r < rows.size(); ++r) {
        int32_t order = int32_t(rows[r][0]);
        double cutoff = rows[r][1];
        ShockFilterSetting setting;
        SetFilter(&setting, order, cutoff * 1000.0);
        Butterworth(&setting, order);
        ShockTriggerFilter f;
        ShockTriggerFilterDesign(&f, &setting, 1000.0);
        ASSERT_EQ(f.order, order);
        for (size_t i = 0; i < input.size(); ++i)
            EXPECT_NEAR(ShockTriggerFilterStep(&f, float(input[i])), rows[r][2 + i], 2e-5) << order << " @" << i;
    }
}

TEST(ShockTriggerFilter, OffForOrdersOutsideOneToSixOrACutoffOutOfRange) {
    struct Case {
        int32_t order;
        double cutoffHz;
    } cases[] = {{0, 100.0}, {7, 100.0}, {-1, 100.0}, {4, 0.0}, {4, 460.0}, {4, std::nan("")}};
    for (const Case& k : cases) {
        ShockFilterSetting setting;
        SetFilter(&setting, k.order, k.cutoffHz);
        Butterworth(&setting, 4);
        ShockTriggerFilter f;
        ShockTriggerFilterDesign(&f, &setting, 1000.0);
        EXPECT_EQ(f.order, 0) << k.order << " " << k.cutoffHz;
        EXPECT_EQ(ShockTriggerFilterStep(&f, 0.25f), 0.25f);
    }
}

TEST(ShockTriggerFilter, ANonFiniteStateBecomesZero) {
    ShockFilterSetting setting;
    SetFilter(&setting, 2, 100.0);
    Butterworth(&setting, 2);
    ShockTriggerFilter f;
    ShockTriggerFilterDesign(&f, &setting, 1000.0);
    ShockTriggerFilterStep(&f, std::numeric_limits<float>::infinity());
    EXPECT_EQ(f.state[0], 0.0);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(std::isfinite(ShockTriggerFilterStep(&f, 1.0f)));
}

}  // namespace

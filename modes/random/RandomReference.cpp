// The reference spectrum (0x55AA2002) and the limit profiles (0x55AA2022).
//
// Both turn a few host breakpoints (frequency, level), joined by straight
// lines on log-log axes, into one value per spectral line of the control
// thread's spectrum. They run on the main thread and write the control
// record's per-line arrays without a lock; the control thread picks the
// reference up through ReferencePending (stored last, release), the I/O
// thread its figures through ReferenceChanged.
//
// Line geometry: the arrays hold `lines` = N/2 entries. The spacing is taken
// from Nd = max(N, 16) lines, so df = Fs / Nd; every loop stops at the
// array's end as well as at Nd/2, and nothing is written beyond `lines`.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/CommandWire.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "modes/random/Random.h"

namespace {

constexpr double TwoPi = 6.283185307179586;
// 6 / (2 pi)^2: from the rms displacement sum to the peak-to-peak
// displacement at three standard deviations.
constexpr double DisplacementFactor = 0.15198177546350697;
// Breakpoints below these are raised to them, as the schedules do, so that
// their logarithms stay finite.
constexpr float BreakpointFrequencyFloor = 0.01f;  // Hz
constexpr float BreakpointLevelFloor = 1e-20f;
constexpr int32_t LimitBreakpointsMax = 1025;

struct LineGeometry {
    double fs;      // Hz
    double df;      // Hz per line
    int32_t half;   // Nd / 2
    int32_t lines;  // entries of the arrays (N / 2)
};

LineGeometry Geometry(const RandomControl* c) {
    LineGeometry g;
    g.lines = std::max(c->lines, 0);
    int32_t nd = std::max(2 * g.lines, RandomFrameMin);
    g.half = nd / 2;
    g.fs = c->io != nullptr ? c->io->sampleRate.load() : 0.0;
    g.df = g.fs / double(nd);
    return g;
}

// The cap on breakpoint frequencies. MaximumFrequency is 0 until the host
// configures it; a cap that is not a positive number would drive every
// frequency to 0 (and its logarithm to minus infinity), so it means no cap.
float FrequencyCap(const RandomControl* c) {
    float fmax = c->MaximumFrequency.load();
    if (!(fmax > 0.0f) || !std::isfinite(fmax)) return std::numeric_limits<float>::infinity();
    return fmax;
}

// One log-log segment: level = exp(s ln f + b).
struct Segment {
    double s, b;
};
Segment SegmentThrough(float f0, float l0, float f1, float l1, bool slopeWhenDifferent) {
    bool sloped = slopeWhenDifferent ? f0 != f1 : f0 < f1;
    double s = sloped ? (std::log(double(l1)) - std::log(double(l0))) / (std::log(double(f1)) - std::log(double(f0)))
                      : 0.0;
    return {s, std::log(double(l0)) - s * std::log(double(f0))};
}
double SegmentAt(Segment g, double x) {
    return std::exp(g.s * std::log(x) + g.b);
}

// A line value as stored: float32, and 0 (counted) when it is not a finite
// non-negative number, so that nothing downstream sums infinities.
float LineValue(double v) {
    float f = float(v);
    if (!(f >= 0.0f) || !std::isfinite(f)) {
        StatBump(StatNonFinite);
        return 0.0f;
    }
    return f;
}

void ZeroLines(float* a, int32_t from, int32_t to) {
    for (int32_t m = std::max(from, 0); m < to; ++m) LineStore(a, m, 0.0f);
}

void LowerLine(float* a, const LineGeometry& g, int32_t m, float level) {
    if (m < 0 || m >= g.lines) return;
    LineStore(a, m, std::min(LineLoad(a, m), level));
}

}  // namespace

uint32_t RandomReferenceRebuild(RandomControl* c, const CommandHeader* h, const char* payload) {
    float* profile = c->ReferenceProfile;
    if (profile == nullptr) return 0;
    const LineGeometry g = Geometry(c);
    const int32_t n = h->length > 0 ? h->length / 16 : 0;

    if (n < 2) {
        ZeroLines(profile, 0, g.lines);
        c->ReferencePending.store(1, std::memory_order_release);
        return 1;
    }

    std::vector<float> f(static_cast<size_t>(n)), level(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        f[i] = GetF32(payload + 4 * i);
        level[i] = GetF32(payload + 4 * (n + i));
        // A breakpoint that is not a number would make the whole profile and
        // its sum NaN: refuse the reference and keep the one in force.
        if (!std::isfinite(f[i]) || !std::isfinite(level[i])) return 0;
        f[i] = std::max(f[i], BreakpointFrequencyFloor);
        level[i] = std::max(level[i], BreakpointLevelFloor);
    }
    const float velocityLimit = h->FloatWord(3);
    const float displacementLimit = h->FloatWord(4);
    const float fmax = FrequencyCap(c);
    const double df = g.df;
    const int32_t top = std::min(g.half, g.lines);  // lines that may be written

    f[0] = std::min(f[0], fmax);
    // The band's last line comes from the capped top frequency, so that a
    // reference reaching above the cap ends at the cap.
    const float fTop = std::min(f[n - 1], fmax);
    int32_t j = 2;
    while (j < g.half - 2 && f[0] > (j + 1.5) * df) ++j;
    int32_t k = j + 1;
    while (k < g.half - 1 && fTop > (k - 0.5) * df) ++k;

    ZeroLines(profile, 0, std::min(j, top));
    double s0 = 0.0, sv = 0.0, sd = 0.0, sf = 0.0, sf2 = 0.0;
    int32_t m = j;
    auto fill = [&](Segment seg) {
        double x = m * df;
        float v = LineValue(SegmentAt(seg, x));
        LineStore(profile, m, v);
        double x2 = x * x;
        s0 += v;
        sv += v / x2;
        sd += v / (x2 * x2);
        sf += x * v;
        sf2 += x2 * v;
        ++m;
    };
    for (int32_t i = 0; i + 2 < n; ++i) {
        Segment seg = SegmentThrough(f[i], level[i], f[i + 1], level[i + 1], false);
        f[i + 1] = std::min(f[i + 1], fmax);
        while (m < top && f[i + 1] > m * df) fill(seg);
    }
    {
        int32_t i = n - 2;
        Segment seg = SegmentThrough(f[i], level[i], f[i + 1], level[i + 1], true);
        f[n - 1] = std::min(f[n - 1], fmax);
        while (m <= k && m < top) fill(seg);
    }
    ZeroLines(profile, m, g.lines);

    // The lowest line goes when the reference would exceed the velocity or
    // displacement limit; one line only, the sums stay as they are.
    if (f[0] > j * df && (0.8 * velocityLimit < std::sqrt(df * sv) / TwoPi ||
                          0.8 * displacementLimit < std::sqrt(df * sd) * DisplacementFactor)) {
        if (j < g.lines) LineStore(profile, j, 0.0f);
        ++j;
    }
    if (f[0] > j * df) LowerLine(profile, g, j, level[0]);
    if (f[0] > (j + 1) * df) LowerLine(profile, g, j + 1, level[0]);
    if (f[n - 1] < (k - 1) * df) LowerLine(profile, g, k - 1, level[n - 1]);
    if (f[n - 1] < k * df) LowerLine(profile, g, k, level[n - 1]);

    double mean, spread;
    if (s0 > 0.0) {
        mean = sf / s0;
        double variance = sf2 / s0 - mean * mean;
        spread = variance > 0.0 ? 4.0 * std::sqrt(variance) : g.fs / 4.0;
    } else {
        mean = spread = g.fs / 4.0;
    }
    double span = double(f[n - 1]) - double(f[0]);
    RandomIO* io = c->io;
    if (io != nullptr) {
        io->ReferenceCentroid.store(std::min(mean, span));
        io->ReferenceSpread.store(std::min(spread, span));
        io->ReferenceTopFrequency.store(double(f[n - 1]));
    }
    c->FirstControlLine.store(j);
    c->LastControlLine.store(k);
    c->ReferenceSum.store(float(s0));
    c->ReferencePending.store(1, std::memory_order_release);
    if (io != nullptr) io->ReferenceChanged.store(1, std::memory_order_release);
    return 1;
}

uint32_t RandomLimitSlotLoad(RandomControl* c, const CommandHeader* h, const char* payload) {
    int32_t index = h->IntWord(3);
    if (index < 0 || index >= RandomLimitSlots || c->ReferenceProfile == nullptr) return 0;
    LimitSlot* slot = h->IntWord(5) != 0 ? &c->lowerSide[index] : &c->upperSide[index];
    const int32_t count = h->IntWord(4);
    const int32_t enable = h->IntWord(6);
    const LineGeometry g = Geometry(c);

    if (count == 0) {
        if (slot->profile != nullptr && g.lines > 0) LineStore(slot->profile, 0, h->FloatWord(7));
        int32_t word = enable != 0 ? -1 : 0;
        slot->first.store(word, std::memory_order_release);
        slot->last.store(word, std::memory_order_release);
        return 0;
    }
    if (count < 2 || count > LimitBreakpointsMax) return 0;
    // A payload shorter than the breakpoints it announces would build the
    // profile from whatever the buffer held before.
    if (int64_t(h->length) < int64_t(8) * count) return 0;

    slot->first.store(0, std::memory_order_release);
    slot->last.store(0, std::memory_order_release);
    float* out = slot->profile;
    if (out == nullptr || enable == 0) return 1;

    std::vector<float> f(static_cast<size_t>(count)), level(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        f[i] = GetF32(payload + 4 * i);
        level[i] = GetF32(payload + 4 * (count + i));
    }
    const double df = g.df;
    const int32_t top = std::min(g.half, g.lines);
    int32_t j = 2;
    while (j < g.half - 2 && f[0] > (j + 0.5) * df) ++j;
    int32_t k = j + 1;
    while (k < g.half - 1 && f[count - 1] > (k + 0.5) * df) ++k;

    ZeroLines(out, 0, std::min(j, top));
    int32_t m = j;
    // The reference over the interpolated limit; a limit that is 0 or not a
    // number leaves the line unchecked (0) rather than infinite.
    auto fill = [&](Segment seg) {
        double limit = SegmentAt(seg, m * df);
        double ratio = double(LineLoad(c->ReferenceProfile, m)) / limit;
        float v = float(ratio);
        LineStore(out, m, limit > 0.0 && std::isfinite(limit) && std::isfinite(v) ? v : 0.0f);
        ++m;
    };
    for (int32_t i = 0; i + 2 < count; ++i) {
        Segment seg = SegmentThrough(f[i], level[i], f[i + 1], level[i + 1], false);
        while (m < top && f[i + 1] > m * df) fill(seg);
    }
    {
        int32_t i = count - 2;
        Segment seg = SegmentThrough(f[i], level[i], f[i + 1], level[i + 1], true);
        while (m < top && f[count - 1] > (m - 0.5) * df) fill(seg);
    }
    ZeroLines(out, m, g.lines);
    slot->first.store(j, std::memory_order_release);
    slot->last.store(k, std::memory_order_release);
    return 1;
}

// The replay drive correction (see ReplayCorrection.h for the call order).
//
// Conventions shared by the measurement and the synthesis: the forward FFT
// gives line j as (re, im) at the setup's bit-reversal entry j; the
// measurement takes the phase as atan2(re, im) (the real part first), so the
// phase error, reference minus control, is the control's FFT argument minus
// the reference's; the synthesis builds line j as (m cos phase, m sin phase),
// so lowering the phase by that error moves the control toward the reference.
#include "modes/replay/ReplayCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "board/ChannelScaling.h"
#include "core/Alloc.h"
#include "core/FaultLatch.h"
#include "core/Process.h"
#include "core/Status.h"
#include "dsp/Float4.h"
#include "dsp/Window.h"
#include "modes/replay/Replay.h"

namespace {

constexpr double Pi = std::numbers::pi;
constexpr double TwoPi = 2.0 * std::numbers::pi;
constexpr double LogFloor = -23.02585;  // ln(1e-10)
constexpr double RateAlternating = 65536.0;

// An int from a double held in range first (NaN gives lo).
int32_t HeldInt(double x, int32_t lo, int32_t hi) {
    if (!(x >= double(lo))) return lo;
    if (x > double(hi)) return hi;
    return int32_t(x);
}

double LogMagnitude(float m) {
    return m > 1e-10f ? std::log(double(m)) : LogFloor;
}

// x moved by whole turns to within pi of ref (see ReplayWrapNear).
inline double WrapNear(double x, double ref) {
    if (!std::isfinite(ref)) ref = 0.0;
    if (!std::isfinite(x)) return 0.0;
    const double d = x - ref;
    // Phases a few turns apart (every call while streaming): the nearest
    // whole number of turns, rounded half to even as remainder does, by the
    // add-and-subtract of 1.5 x 2^52. Within a few units in the last place
    // of remainder's exact result, far below a float phase's rounding, and
    // without remainder's cost.
    if (std::fabs(d) < 1048576.0) {
        constexpr double Round = 6755399441055744.0;
        const double turns = (d / TwoPi + Round) - Round;
        return ref + (d - TwoPi * turns);
    }
    // remainder is exact, so even a huge phase lands within pi of ref.
    return ref + std::remainder(d, TwoPi);
}

// Wraps into -pi..pi.
double Wrap(double x) {
    return WrapNear(x, 0.0);
}

// Calls f(j) for every corrected line.
template <typename Fn>
void ForBand(const ReplayBandLines& band, Fn f) {
    for (int32_t j = band.a; j < band.c && j <= band.b; ++j) f(j);
    for (int32_t j = std::max(band.d + 1, band.a); j <= band.b; ++j) f(j);
}

bool Excluded(const ReplayBandLines& band, int32_t j) {
    return j >= band.c && j <= band.d;
}

// exp(mean ln magnitude) over the band's corrected lines; fallback when none.
double BandGeometricMean(const float* m, const ReplayBandLines& band, double fallback) {
    double sum = 0.0;
    int32_t n = 0;
    ForBand(band, [&](int32_t j) {
        sum += LogMagnitude(m[j]);
        ++n;
    });
    return n > 0 ? std::exp(sum / n) : fallback;
}

// Mean of magnitude^2 over the band.
double BandMeanSquare(const float* m, const ReplayBandLines& band) {
    if (band.empty) return 0.5 * (double(m[band.a]) * m[band.a] + double(m[band.b]) * m[band.b]);
    double sum = 0.0;
    int32_t n = 0;
    ForBand(band, [&](int32_t j) {
        sum += double(m[j]) * m[j];
        ++n;
    });
    return n > 0 ? sum / n : 0.0;
}

// Sum of a power spectrum over lines lo..hi.
double SumLines(const float* p, int32_t lo, int32_t hi) {
    double s = 0.0;
    for (int32_t j = lo; j <= hi; ++j) s += p[j];
    return s;
}

double BandSum(const float* p, const ReplayBandLines& band) {
    double s = 0.0;
    ForBand(band, [&](int32_t j) { s += p[j]; });
    return s;
}

// Sum and sum of squares of n samples in double, each in four running sums
// so that the adds need not wait on one another; the order moves only the
// last bits of a double.
struct SampleSums {
    double sum = 0.0, squares = 0.0;
};

SampleSums SumsOf(const float* x, int32_t n) {
    double s[4] = {}, q[4] = {};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int32_t k = 0; k < 4; ++k) {
            const double v = x[i + k];
            s[k] += v;
            q[k] += v * v;
        }
    for (; i < n; ++i) {
        const double v = x[i];
        s[0] += v;
        q[0] += v * v;
    }
    return SampleSums{(s[0] + s[1]) + (s[2] + s[3]), (q[0] + q[1]) + (q[2] + q[3])};
}

// RMS deviation from the mean of a frame of n samples.
double DeviationOf(const float* x, int32_t n) {
    const SampleSums t = SumsOf(x, n);
    return std::sqrt(std::max(0.0, (t.squares - t.sum * t.sum / n) / n));
}

void SanitiseMagnitudes(float* m, int32_t K) {
    for (int32_t j = 0; j < K; ++j)
        if (!std::isfinite(m[j]) || m[j] < 0.0f) m[j] = 1e-10f;
}

void Smooth(float* m, const float* before, int32_t lo, int32_t hi, double centre, double side, bool clamp,
            double low, double high, double bad) {
    if (lo > hi) return;
    if (clamp) m[lo] = float(std::clamp(double(m[lo]), low, high));
    if (!std::isfinite(m[lo])) m[lo] = float(bad);
    for (int32_t j = lo + 1; j <= hi - 1; ++j) {
        double v = centre * before[j] + side * (double(before[j - 1]) + before[j + 1]);
        if (clamp) v = std::clamp(v, low, high);
        m[j] = std::isfinite(v) ? float(v) : float(bad);
    }
}

// The two parts of the band: a..c-1 and max(d+1, a)..b.
void SmoothBand(ReplayCorrection* c, double centre, double side, bool clamp, double low, double high, double bad) {
    const ReplayBandLines& band = c->band;
    float* m = c->magnitude;
    float* before = c->scratch;
    std::memcpy(before, m, sizeof(float) * size_t(c->K));
    Smooth(m, before, band.a, std::min(band.c - 1, band.b), centre, side, clamp, low, high, bad);
    Smooth(m, before, std::max(band.d + 1, band.a), band.b, centre, side, clamp, low, high, bad);
}

// The sliding frames are rings: the oldest of the N samples at c->framePos,
// so a frame takes its F new samples without moving the other N - F.
void RingPush(const ReplayCorrection* c, float* ring, const float* fresh) {
    const int32_t N = c->N, F = c->F, at = c->framePos;
    const int32_t first = std::min(F, N - at);
    std::memcpy(ring + at, fresh, sizeof(float) * size_t(first));
    std::memcpy(ring, fresh + first, sizeof(float) * size_t(F - first));
}

// out[i] = x[i] * w[i] for n samples.
void Multiply(float* out, const float* x, const float* w, int32_t n) {
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) Store4(out + i, Load4(x + i) * Load4(w + i));
    for (; i < n; ++i) out[i] = x[i] * w[i];
}

// The new samples into the frame's ring, then the windowed frame (oldest
// first) and its spectrum in line order (line j as re, im at 2j; line 0 with
// the Nyquist value, set to 0). The caller advances framePos once all frames
// have their samples.
void Measure(const ReplayCorrection* c, float* ring, const float* fresh, float* work) {
    const int32_t N = c->N, at = (c->framePos + c->F) % N;  // the oldest once the new are in
    RingPush(c, ring, fresh);
    Multiply(work, ring + at, c->rmsWindow, N - at);
    Multiply(work + (N - at), ring, c->rmsWindow + (N - at), at);
    RealFFT(work, c->fftN);
    work[1] = 0.0f;  // Nyquist
    FFTPairsToNatural(work, c->fftN);
}

typedef double Double2 __attribute__((vector_size(16)));

// One line's power (re, im at z) into instant[j], and its average.
inline void PowerLine(const float* z, int32_t j, float* instant, float* averaged, double w) {
    double P = double(z[0]) * z[0] + double(z[1]) * z[1];
    // A broken input trips its limits in the I/O thread; here it must not
    // poison the averages for the rest of the test.
    if (!std::isfinite(P)) P = 0.0;
    instant[j] = float(P);
    averaged[j] = float((1.0 - w) * averaged[j] + w * P);
}

void PowersWide(const float* spectrum, int32_t first, int32_t n, float* instant, float* averaged, double w);

}  // namespace

// Two lines at a time in double, each with the arithmetic of the one-line
// form, so the results are the same to the bit.
void ReplayPowers(const float* spectrum, int32_t first, int32_t n, float* instant, float* averaged, double w,
                  bool wide) {
    if (wide) {
        PowersWide(spectrum, first, n, instant, averaged, w);
        return;
    }
    const Double2 keep = Double2{} + (1.0 - w), take = Double2{} + w;
    int32_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const int32_t j = first + k;
        const Float4 v = Load4(spectrum + 2 * k);
        const Double2 re = Double2{double(v[0]), double(v[2])}, im = Double2{double(v[1]), double(v[3])};
        Double2 P = re * re + im * im;
        // A broken input trips its limits in the I/O thread; here it must not
        // poison the averages for the rest of the test (NaN and infinity
        // fail the comparison).
        P = (P <= Double2{} + 1.7976931348623157e308) ? P : Double2{};
        const Double2 avg = Double2{double(averaged[j]), double(averaged[j + 1])};
        const Double2 next = keep * avg + take * P;
        instant[j] = float(P[0]);
        instant[j + 1] = float(P[1]);
        averaged[j] = float(next[0]);
        averaged[j + 1] = float(next[1]);
    }
    for (; k < n; ++k) PowerLine(spectrum + 2 * k, first + k, instant, averaged, w);
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// Powers four lines at a time in double, for processors with AVX (chosen at
// run time; the build keeps the baseline instruction set). Each lane does the
// one-line form's products and sums in the same order, and AVX has no fused
// multiply-add to contract them into, so the results are the same bit for bit.
typedef double Double4 __attribute__((vector_size(32)));

__attribute__((target("avx"))) void PowersWide(const float* spectrum, int32_t first, int32_t n, float* instant,
                                               float* averaged, double w) {
    const Double4 keep = Double4{} + (1.0 - w), take = Double4{} + w;
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const int32_t j = first + k;
        const Float4 v0 = Load4(spectrum + 2 * k), v1 = Load4(spectrum + 2 * k + 4);
        const Double4 re = __builtin_convertvector(__builtin_shufflevector(v0, v1, 0, 2, 4, 6), Double4);
        const Double4 im = __builtin_convertvector(__builtin_shufflevector(v0, v1, 1, 3, 5, 7), Double4);
        Double4 P = re * re + im * im;
        P = (P <= Double4{} + 1.7976931348623157e308) ? P : Double4{};
        const Double4 next = keep * __builtin_convertvector(Load4(averaged + j), Double4) + take * P;
        Store4(instant + j, __builtin_convertvector(P, Float4));
        Store4(averaged + j, __builtin_convertvector(next, Float4));
    }
    for (; k < n; ++k) PowerLine(spectrum + 2 * k, first + k, instant, averaged, w);
}

}  // namespace

bool ReplayWideDoublesAvailable() { return __builtin_cpu_supports("avx"); }
#else
void PowersWide(const float*, int32_t, int32_t, float*, float*, double) {}

}  // namespace

bool ReplayWideDoublesAvailable() { return false; }
#endif

namespace {

// WrapNear of each of K lines against its reference, two lines at a time
// where both are finite and within 2^20 of their references (each lane with
// WrapNear's arithmetic in its order), one at a time otherwise.
void WrapLinesNear(float* x, const float* ref, int32_t K) {
    constexpr double Round = 6755399441055744.0;
    const Double2 twoPi = Double2{} + TwoPi, round = Double2{} + Round;
    int32_t j = 0;
    for (; j + 2 <= K; j += 2) {
        const Double2 r = Double2{double(ref[j]), double(ref[j + 1])};
        const Double2 d = Double2{double(x[j]), double(x[j + 1])} - r;
        // False for a NaN or an infinity in either lane.
        if (std::fabs(d[0]) < 1048576.0 && std::fabs(d[1]) < 1048576.0) {
            const Double2 turns = (d / twoPi + round) - round;
            const Double2 y = r + (d - twoPi * turns);
            x[j] = float(y[0]);
            x[j + 1] = float(y[1]);
        } else {
            x[j] = float(WrapNear(x[j], ref[j]));
            x[j + 1] = float(WrapNear(x[j + 1], ref[j + 1]));
        }
    }
    for (; j < K; ++j) x[j] = float(WrapNear(x[j], ref[j]));
}

// atan2(y, x) of four lines at once, branch-free: the octant reduction to
// |z| <= tan(pi/8) and a polynomial for atan z there, then the octant put
// back. Within 3.2e-7 of the exact angle, closer than the two library calls
// it replaces came (their difference is up to 5.9e-7 off). (0, 0) gives 0; a
// value that is not finite gives NaN.
inline Float4 Atan2Of4(Float4 y, Float4 x) {
    const Int4 sign = Int4{} + int32_t(0x80000000u);
    const Float4 ax = Float4(Int4(x) & ~sign), ay = Float4(Int4(y) & ~sign);
    const Int4 swap = ay > ax;
    const Float4 hi = swap ? ay : ax, lo = swap ? ax : ay;
    const Float4 t = lo / (hi > 0.0f ? hi : Splat4(1.0f));
    const Int4 upper = t > 0.41421356237309503f;
    const Float4 z = upper ? (t - 1.0f) / (t + 1.0f) : t;
    const Float4 z2 = z * z;
    Float4 r = (((8.05374449538e-2f * z2 - 1.38776856032e-1f) * z2 + 1.99777106478e-1f) * z2 - 3.33329491539e-1f) *
                   z2 * z +
               z;
    r = upper ? r + float(Pi / 4) : r;
    r = swap ? float(Pi / 2) - r : r;
    r = x < 0.0f ? float(Pi) - r : r;
    return Float4((Int4(r) & ~sign) | (Int4(y) & sign));
}

// Phase error per line, reference minus control in the measurement's
// convention, as the angle of control x conj(reference): one angle per line
// instead of one per spectrum. Both spectra in natural line order; K is a
// multiple of 4.
void PhaseErrors(const float* control, const float* reference, float* out, int32_t K) {
    for (int32_t j = 0; j < K; j += 4) {
        const Float4 c0 = Load4(control + 2 * j), c1 = Load4(control + 2 * j + 4);
        const Float4 r0 = Load4(reference + 2 * j), r1 = Load4(reference + 2 * j + 4);
        const Float4 cr = __builtin_shufflevector(c0, c1, 0, 2, 4, 6), ci = __builtin_shufflevector(c0, c1, 1, 3, 5, 7);
        const Float4 rr = __builtin_shufflevector(r0, r1, 0, 2, 4, 6), ri = __builtin_shufflevector(r0, r1, 1, 3, 5, 7);
        const Float4 e = Atan2Of4(ci * rr - cr * ri, cr * rr + ci * ri);
        std::memcpy(out + j, &e, sizeof e);
    }
}

void ZeroLines(float* x, int32_t K) {
    std::memset(x, 0, sizeof(float) * size_t(K));
}

}  // namespace

double ReplayWrapNear(double x, double ref) {
    return WrapNear(x, ref);
}

int32_t ReplayControlledLines(double highestFrequency, int32_t N, double Fs) {
    const int32_t K = N / 2;
    return HeldInt(std::ceil(highestFrequency * N / Fs), 2, K);
}

void ReplayPassLimits(double upRate, int32_t F, double Fs, double* gMax, double* gMin) {
    double g = std::pow(1.12201845430196, upRate * F / Fs);
    if (!(g > 1.0) || !std::isfinite(g)) {
        *gMax = 1.0;
        *gMin = 0.9;
        return;
    }
    *gMax = g;
    *gMin = 1.0 / g;
}

ReplayBandLines ReplayBandLinesFor(const float edges[4], double T, int32_t L, int32_t N) {
    const int32_t K = N / 2;
    constexpr int32_t Far = 1 << 30;
    ReplayBandLines r{};
    int32_t a = HeldInt(std::floor(double(edges[0]) * T + 0.5), -Far, Far);
    int32_t b = HeldInt(std::ceil(double(edges[1]) * T + 0.01), -Far, Far);
    a = std::min(a, L - 2);
    b = std::min(b, L - 1);
    a = std::max(a, 2);
    if (11 * int64_t(a) > 4 * int64_t(N)) a = 4 * N / 11;
    if (10 * int64_t(b) > 4 * int64_t(N)) b = 4 * N / 10;
    b = std::max(b, a + 1);
    b = std::min(b, K - 1);  // never reached for N >= 8; keeps every index inside the K lines
    a = std::min(a, b - 1);
    int32_t d = HeldInt(std::ceil(double(edges[3]) * T - 0.01), -Far, Far);
    d = std::max(std::min(d, K - 1), 2);
    int32_t c = HeldInt(std::floor(double(edges[2]) * T + 0.01), -Far, Far);
    c = std::max(std::min(c, d), 2);
    if (c > b) c = b + 1;
    if (d > b) d = K - 1;
    // Lines below a are never corrected, also when the excluded band lies
    // below the lower edge; n counts the lines that are.
    const int32_t upperFrom = std::max(d + 1, a);
    int32_t n = (a < c ? c - a : 0) + (upperFrom <= b ? b - upperFrom + 1 : 0);
    r.empty = n < 1;
    if (n < 1) n = 1;
    r.a = a;
    r.b = b;
    r.c = c;
    r.d = d;
    r.n = n;
    return r;
}

void ReplayTaperSpectrum(float* m, int32_t a, int32_t c, int32_t d, int32_t b, int32_t K, float f) {
    auto at = [&](int32_t i) -> double { return i >= 0 && i < K ? double(m[i]) : 0.0; };
    auto put = [&](int32_t i, double v) {
        if (i < 0 || i >= K) return;
        m[i] = std::isfinite(v) && v >= 0.0 ? float(v) : 0.0f;
    };
    // 1. Upper edge.
    const double top = at(b);
    for (int32_t k = 1; k <= 4; ++k) {
        int32_t i = b + k;
        if (i < 1 || i > K - 1) continue;
        static constexpr double Roll[5] = {1.0, 1.0, 0.85, 0.38894736842105, 0.03894736842105};
        put(i, Roll[k] * top);
    }
    for (int32_t i = std::max(b + 5, 1); i < K; ++i) put(i, double(m[i]) * f);
    // 2. Lower edge.
    if (a == 3) {
        put(2, 0.1 * at(3));
        put(1, 0.001 * at(3));
    } else if (a == 2) {
        put(1, 0.01 * at(2));
    } else if (a > 3) {
        const double ma = at(a), ma1 = at(a + 1);
        if (ma < ma1 && ma > 0.0) {
            const double la = std::log(double(a));
            const double s = (std::log(ma1) - std::log(ma)) / (std::log(double(a + 1)) - la);
            const double lm = std::log(ma);
            put(a - 1, 0.5099804697 * std::exp(lm + s * (std::log(double(a - 1)) - la)));
            put(a - 2, 0.01 * std::exp(lm + s * (std::log(double(a - 2)) - la)));
            if (a - 3 > 0) put(a - 3, 0.00001 * std::exp(lm + s * (std::log(double(a - 3)) - la)));
        } else {
            put(a - 1, 0.5099804697 * ma);
            put(a - 2, 0.01 * at(a - 1));
            if (a - 3 > 0) put(a - 3, 0.00001 * at(a - 2));
        }
        for (int32_t i = 1; i <= a - 4 && i < K; ++i) put(i, double(m[i]) * f);
    }
    // 3. Line 0.
    if (K > 0) m[0] = 0.0f;
    // 4. Excluded band. Past the top line (d = K - 1) the neighbour is 0.
    if (c < b && c < d) {
        const double left = at(c - 1);
        const double right = d + 1 < K ? at(d + 1) : 0.0;
        put(c, 0.85 * left);
        put(d, 0.85 * right);
        if (c + 1 <= d - 1) {
            put(c + 1, 0.38894736842105 * left);
            put(d - 1, 0.38894736842105 * right);
        }
        if (c + 2 <= d - 2) {
            put(c + 2, 0.03894736842105 * left);
            put(d - 2, 0.03894736842105 * right);
            int32_t lo = c + 2, hi = d - 2;
            while (lo <= hi) {
                put(lo, at(lo) * f);
                put(hi, at(hi) * f);
                ++lo;
                --hi;
            }
        }
    }
}

void ReplayOpenLoopDelay(float* out, const float* frame, float* tail, int32_t F, int32_t N) {
    // The stream as tail (N/2 samples before the frame) followed by the frame:
    // the drive is its first F samples, the next tail its samples F..F+N/2-1.
    const int32_t H = N / 2;
    for (int32_t i = 0; i < F; ++i) out[i] = i < H ? tail[i] : frame[i - H];
    if (F < H) {
        std::memmove(tail, tail + F, sizeof(float) * size_t(H - F));
        std::memcpy(tail + (H - F), frame, sizeof(float) * size_t(F));
    } else {
        std::memcpy(tail, frame + (F - H), sizeof(float) * size_t(H));
    }
}

void ReplayFftConvolve(float* out, const float* spectrum, const float* frame, float* work, float* tail, int32_t F,
                       int32_t N, const FFTSetup* fft) {
    const int32_t M = 2 * N;
    std::memcpy(work, frame, sizeof(float) * size_t(N));
    std::memset(work + N, 0, sizeof(float) * size_t(N));
    RealFFT(work, fft);
    // The product bin by bin where the forward left the bins (the spectrum
    // is kept in that layout): DC and Nyquist (pair 0) as reals, the other
    // bins as complex products; then the inverse that takes that layout and
    // gives the samples in time order.
    work[0] *= spectrum[0];
    work[1] *= spectrum[1];
    for (int32_t i = 2; i < M; i += 2) {
        const float xr = work[i], xi = work[i + 1];
        const float sr = spectrum[i], si = spectrum[i + 1];
        work[i] = xr * sr - xi * si;
        work[i + 1] = xr * si + xi * sr;
    }
    InverseRealFFTFromForward(work, fft);
    // The frame onto the tail: the first F sums are the drive, the others
    // the next tail, moved F down in the same pass (each chunk is read before
    // the store below it, so the overlap is safe for any F).
    for (int32_t i = 0; i < F; ++i) out[i] = tail[i] + work[i];
    int32_t i = 0;
    for (; i + 4 <= M - F; i += 4) Store4(tail + i, Load4(tail + i + F) + Load4(work + i + F));
    for (; i < M - F; ++i) tail[i] = tail[i + F] + work[i + F];
    std::memset(tail + (M - F), 0, sizeof(float) * size_t(F));
}

void ReplayCorrectionUnity(ReplayCorrection* c) {
    for (int32_t j = 0; j < c->K; ++j) {
        c->magnitude[j] = 1.0f;
        c->phase[j] = (j & 1) ? float(Pi) : 0.0f;
    }
}

bool ReplayCorrectionCreate(ReplayCorrection* c, int32_t N, int32_t F, double Fs, int32_t windowType,
                            double highestFrequency) {
    *c = ReplayCorrection{};
    if (!FFTLengthValid(N) || N < WindowMinLength || N > (1 << 20) || F < 1 || F > N || !(Fs > 0.0) ||
        !std::isfinite(Fs))
        return false;
    const int32_t K = N / 2;
    c->N = N;
    c->F = F;
    c->K = K;
    c->Fs = Fs;
    c->fftN = FFTCreate(N);
    c->fft2N = FFTCreate(2 * N);
    auto zeros = [](int32_t n) {
        float* p = AllocFloat(n);
        std::memset(p, 0, sizeof(float) * size_t(n));
        return p;
    };
    c->rmsWindow = zeros(N);
    c->peakWindow = zeros(N);
    c->scratch = zeros(2 * N);
    if (MakeWindow(c->rmsWindow, windowType, N, WindowNormaliseRms, c->scratch, c->fftN) == WindowRefused)
        MakeWindow(c->rmsWindow, 0, N, WindowNormaliseRms, c->scratch, c->fftN);
    if (MakeWindow(c->peakWindow, windowType, N, WindowNormalisePeak, c->scratch, c->fftN) == WindowRefused)
        MakeWindow(c->peakWindow, 0, N, WindowNormalisePeak, c->scratch, c->fftN);
    const float scale = float(std::sqrt(1.0 / Fs));
    for (int32_t i = 0; i < N; ++i) c->rmsWindow[i] *= scale;
    for (int ch = 0; ch < 4; ++ch) {
        c->inputFrame[ch] = zeros(N);
        c->inputAveraged[ch] = zeros(K);
        c->inputInstant[ch] = zeros(K);
    }
    c->driveFrame = zeros(N);
    c->driveAveraged = zeros(K);
    c->driveInstant = zeros(K);
    c->referenceFrame = zeros(N);
    c->referenceAveraged = zeros(K);
    for (int k = 0; k < 3; ++k) {
        c->referenceInstant[k] = zeros(K);
        c->controlInstant[k] = zeros(K);
    }
    c->phaseError = zeros(K);
    c->previousPhaseError = zeros(K);
    c->previousPhaseError[0] = ReplayPhaseSentinel;
    c->magnitude = zeros(K);
    c->phase = zeros(K);
    c->lineFlags = AllocInt(K);
    std::memset(c->lineFlags, 0, sizeof(int32_t) * size_t(K));
    c->impulse = zeros(N);
    c->convolution = zeros(2 * N);
    c->tail = zeros(2 * N);
    c->work = zeros(2 * N);
    ReplayCorrectionUnity(c);

    c->wide = ReplayWideDoublesAvailable();
    c->averaging = 1.0;
    c->averagingTarget = 1.0;
    c->controlChannel = 0;
    c->L = ReplayControlledLines(highestFrequency, N, Fs);
    c->band.a = 2;
    c->band.b = std::min(40, K - 1);
    c->band.c = c->band.b + 1;
    c->band.d = K - 1;
    c->band.n = c->band.b - c->band.a + 1;
    c->band.empty = false;
    c->gMax = 1.0;
    c->gMin = 0.8;
    c->magnitudeGain = 0.01;
    c->phaseGain = 0.01;
    c->magnitudeThreshold = 2.0;
    c->phaseThreshold = 10.0;
    c->bandShare = 1.0;
    c->slewedBandShare = 1.0;
    c->spectrumCurrent = true;
    c->requestedLevel = 0.0;
    c->levelRatio = 0.001f;
    return true;
}

void ReplayCorrectionFree(ReplayCorrection* c) {
    FFTDestroy(c->fftN);
    FFTDestroy(c->fft2N);
    float* arrays[] = {c->rmsWindow, c->peakWindow, c->driveFrame, c->driveAveraged, c->driveInstant,
                       c->referenceFrame, c->referenceAveraged, c->phaseError, c->previousPhaseError,
                       c->magnitude, c->phase, c->impulse, c->convolution, c->tail, c->work, c->scratch};
    for (float* p : arrays) std::free(p);
    for (int ch = 0; ch < 4; ++ch) {
        std::free(c->inputFrame[ch]);
        std::free(c->inputAveraged[ch]);
        std::free(c->inputInstant[ch]);
    }
    for (int k = 0; k < 3; ++k) {
        std::free(c->referenceInstant[k]);
        std::free(c->controlInstant[k]);
    }
    std::free(c->lineFlags);
    std::free(c->historyMagnitude);
    std::free(c->historyPhase);
    std::free(c->unwrappedPhase);
    *c = ReplayCorrection{};
}

namespace {

// Ring entry of the snapshot taken about `age` frames ago (the nearest held).
int32_t HistoryIndex(const ReplayCorrection* c, int32_t age) {
    const int32_t back = age - c->historyAge;
    int32_t k = c->historyEvery > 1 ? int32_t(std::lround(double(back) / c->historyEvery)) : back;
    k = std::clamp(k, 0, c->historyCount - 1);
    return (c->historyNewest - k + c->historyCount) % c->historyCount;
}

// Every snapshot the present correction: what the drive is made with from now.
void HistoryFill(ReplayCorrection* c) {
    if (c->lag == 0) return;
    const int32_t K = c->K;
    for (int32_t j = 0; j < K; ++j) c->unwrappedPhase[j] = c->phase[j];
    for (int32_t e = 0; e < c->historyCount; ++e) {
        std::memcpy(c->historyMagnitude + size_t(e) * K, c->magnitude, sizeof(float) * size_t(K));
        double* p = c->historyPhase + size_t(e) * K;
        for (int32_t j = 0; j < K; ++j) p[j] = c->phase[j];
    }
    c->historyNewest = 0;
    c->historyAge = 0;
}

// The band's RMS magnitude of the correction that made the frame measured
// over the present one's: how far the level has moved since. 1 without a lag
// or when either is empty.
double LevelSinceMeasured(const ReplayCorrection* c) {
    if (c->lag == 0) return 1.0;
    const float* h = c->historyMagnitude + size_t(HistoryIndex(c, c->lag)) * c->K;
    const float* m = c->magnitude;
    double hh = 0.0, mm = 0.0;
    ForBand(c->band, [&](int32_t j) {
        hh += double(h[j]) * h[j];
        mm += double(m[j]) * m[j];
    });
    const double r = std::sqrt(hh / mm);
    return hh > 0.0 && mm > 0.0 && std::isfinite(r) ? r : 1.0;
}

}  // namespace

int32_t ReplayCorrectionLagFor(int32_t queueSamples, int32_t F) {
    if (queueSamples <= 0 || F < 1) return 0;
    const int32_t frames = int32_t((int64_t(queueSamples) + F / 2) / F);
    return frames > 0 ? frames + 1 : 0;
}

void ReplayCorrectionSetLag(ReplayCorrection* c, int32_t lag) {
    std::free(c->historyMagnitude);
    std::free(c->historyPhase);
    std::free(c->unwrappedPhase);
    c->historyMagnitude = nullptr;
    c->historyPhase = nullptr;
    c->unwrappedPhase = nullptr;
    c->lag = std::max(lag, 0);
    c->historyEvery = 1;
    c->historyCount = 0;
    c->historyNewest = 0;
    c->historyAge = 0;
    c->convolutionStale = false;
    if (c->lag == 0) return;
    // At most 32 MiB of snapshots: a long queue in short hops with a long
    // frame keeps one every few frames (the lag is then met within half that).
    constexpr int64_t Budget = int64_t(32) << 20;
    const int64_t perEntry = int64_t(c->K) * int64_t(sizeof(float) + sizeof(double));
    int64_t every = 1;
    while ((c->lag / every + 2) * perEntry > Budget && every < c->lag) every *= 2;
    c->historyEvery = int32_t(every);
    c->historyCount = int32_t(c->lag / every + 2);
    c->historyMagnitude = AllocFloat(c->historyCount * c->K);
    c->historyPhase = AllocDouble(c->historyCount * c->K);
    c->unwrappedPhase = AllocDouble(c->K);
    HistoryFill(c);
}

void ReplayCorrectionRemember(ReplayCorrection* c) {
    if (c->lag == 0) return;
    if (++c->historyAge < c->historyEvery) return;
    c->historyAge = 0;
    const int32_t K = c->K, from = c->historyNewest, to = (from + 1) % c->historyCount;
    float* m = c->historyMagnitude + size_t(to) * K;
    double* p = c->historyPhase + size_t(to) * K;
    // The law's own steps went into the unwrapped phase as they were made;
    // the rest (smoothing, the lines outside the band) moves it by less.
    double* u = c->unwrappedPhase;
    for (int32_t j = 0; j < K; ++j) u[j] = WrapNear(c->phase[j], u[j]);
    if (c->convolutionStale) {
        // The update of this frame reaches the drive with the next rebuild.
        std::memcpy(m, c->historyMagnitude + size_t(from) * K, sizeof(float) * size_t(K));
        std::memcpy(p, c->historyPhase + size_t(from) * K, sizeof(double) * size_t(K));
    } else {
        std::memcpy(m, c->magnitude, sizeof(float) * size_t(K));
        std::memcpy(p, u, sizeof(double) * size_t(K));
    }
    c->historyNewest = to;
}

void ReplayCorrectionTakeControl(ReplayCorrection* c, const ReplayCorrectionControl& p) {
    const int32_t N = c->N, K = c->K;
    c->L = ReplayControlledLines(p.highestFrequency, N, c->Fs);
    const ReplayBandLines old = c->band;
    ReplayBandLines band = ReplayBandLinesFor(p.band, N / c->Fs, c->L, N);
    if (band.empty) FaultRaise(FaultNonFinite, 0);
    c->bandShare = double(K) / band.n;
    if (!c->closedLoop) c->slewedBandShare = c->bandShare;
    const bool moved = band.a != old.a || band.b != old.b || band.c != old.c || band.d != old.d;
    if (c->closedLoop && old.n > 0 && moved) {
        float* m = c->magnitude;
        const double G = BandGeometricMean(m, old, 1.0);
        const float seed = float(0.01 * G);
        for (int32_t j = band.a; j < old.a; ++j) m[j] = seed;
        for (int32_t j = old.c; j <= std::min(old.d, old.b); ++j) m[j] = seed;
        for (int32_t j = old.b + 1; j <= band.b; ++j) m[j] = seed;
        for (int32_t j = band.c; j <= std::min(band.d, band.b); ++j) m[j] = 0.0f;
    }
    c->band = band;
    ReplayPassLimits(p.upRate, c->F, c->Fs, &c->gMax, &c->gMin);
    c->magnitudeGain = p.magnitudeGain;
    c->phaseGain = p.phaseGain;
    c->magnitudeThreshold = p.magnitudeThreshold;
    c->phaseThreshold = p.phaseThreshold;
    c->freeze = p.freeze;
    double target = p.averagingTarget;
    if (!(target >= 1.0)) target = 1.0;
    c->averagingTarget = std::min(target, 1000.0);
    if (p.averagingRestart > 0.0f) c->averaging = std::clamp(double(p.averagingRestart), 0.2, c->averagingTarget);
}

void ReplayCorrectionTakeControlFrom(ReplayCorrection* c, const ReplayBuffer* b) {
    ReplayCorrectionControl p{};
    for (int i = 0; i < 4; ++i) p.band[i] = b->band[i].load(std::memory_order_relaxed);
    p.highestFrequency = b->highestFrequency.load(std::memory_order_relaxed);
    p.upRate = b->upRate.load(std::memory_order_relaxed);
    p.freeze = b->freeze.load(std::memory_order_relaxed);
    p.magnitudeGain = b->magnitudeGain.load(std::memory_order_relaxed);
    p.phaseGain = b->phaseGain.load(std::memory_order_relaxed);
    p.magnitudeThreshold = b->magnitudeThreshold.load(std::memory_order_relaxed);
    p.phaseThreshold = b->phaseThreshold.load(std::memory_order_relaxed);
    p.averagingTarget = b->averagingTarget.load(std::memory_order_relaxed);
    p.averagingRestart = b->averagingRestart.load(std::memory_order_relaxed);
    ReplayCorrectionTakeControl(c, p);
}

void ReplayCorrectionMeasure(ReplayCorrection* c, const ReplayMeasureInputs& in) {
    const int32_t K = c->K, N = c->N;
    // 1. Averaging.
    if (c->averaging < c->averagingTarget)
        c->averaging += 0.8;
    else
        c->averaging = c->averagingTarget;
    const double w = std::min(1.0, 1.0 / c->averaging);

    // The control channel: the last with a weight above 0; kept when none.
    for (int ch = 3; ch >= 0; --ch)
        if (in.weights[ch] > 0.0f) {
            c->controlChannel = ch;
            break;
        }
    // Rotate the recent instantaneous spectra (current, previous, before).
    std::rotate(c->referenceInstant, c->referenceInstant + 2, c->referenceInstant + 3);
    std::rotate(c->controlInstant, c->controlInstant + 2, c->controlInstant + 3);

    // 2. Inputs. The control channel's spectrum waits in scratch for the
    // reference's.
    float* control = c->scratch;
    for (int ch = 0; ch < 4; ++ch) {
        float* spectrum = ch == c->controlChannel ? control : c->work;
        Measure(c, c->inputFrame[ch], in.input[ch], spectrum);
        ReplayPowers(spectrum, 0, K, c->inputInstant[ch], c->inputAveraged[ch], w, c->wide);
    }
    std::memcpy(c->controlInstant[0], c->inputInstant[c->controlChannel], sizeof(float) * size_t(K));

    // 3. Drive, with the RMS of its raw N samples (oldest first).
    Measure(c, c->driveFrame, in.drive, c->work);
    ReplayPowers(c->work, 0, K, c->driveInstant, c->driveAveraged, w, c->wide);
    const int32_t oldest = (c->framePos + c->F) % N;
    const double sq = SumsOf(c->driveFrame + oldest, N - oldest).squares + SumsOf(c->driveFrame, oldest).squares;
    c->driveRms = std::sqrt(sq / N);

    // 4. Reference, and the phase error against the control channel.
    Measure(c, c->referenceFrame, in.reference, c->work);
    ReplayPowers(c->work, 0, K, c->referenceInstant[0], c->referenceAveraged, w, c->wide);
    PhaseErrors(control, c->work, c->phaseError, K);
    c->framePos = oldest;

    // 5. Unwrap.
    if (c->previousPhaseError[0] == ReplayPhaseSentinel) {
        for (int32_t j = 0; j < K; ++j) c->phaseError[j] = float(Wrap(c->phaseError[j]));
    } else {
        WrapLinesNear(c->phaseError, c->previousPhaseError, K);
    }
}

void ReplayCorrectionSpectra(const ReplayCorrection* c, float* out, int32_t channelCount) {
    const int32_t K = c->K, L = std::min(c->L, K);
    std::memset(out, 0, sizeof(float) * size_t(8 * K));
    const float* from[8] = {c->inputAveraged[0], c->inputAveraged[1], c->inputAveraged[2], c->inputAveraged[3],
                            c->referenceAveraged, c->driveAveraged, c->magnitude, c->phase};
    for (int s = 0; s < 8; ++s) {
        if (s < 4 && s >= channelCount) continue;
        std::memcpy(out + size_t(s) * K, from[s], sizeof(float) * size_t(L));
    }
}

bool ReplayCorrectionMeasureSlot(ReplayCorrection* c, ReplayBuffer* b, ReplayIO* io, const ReplaySlot* slot) {
    ReplayMeasureInputs in{};
    for (int ch = 0; ch < 4; ++ch) {
        in.input[ch] = slot->input[ch];
        in.weights[ch] = io->weights[ch].load(std::memory_order_relaxed);
    }
    in.drive = slot->drive;
    in.reference = slot->reference;
    ReplayCorrectionMeasure(c, in);
    io->averagingNumber.store(float(c->averaging), std::memory_order_relaxed);
    if (MutexTryLock(&b->spectraMutex) == LockBusy) return false;
    bool written = false;
    if (b->spectra != nullptr && b->spectraLines == c->K) {
        ReplayCorrectionSpectra(c, b->spectra, io->channelCount.load(std::memory_order_relaxed));
        ReplayStatusSet(io, ReplayStatusSpectraReady, 1);
        written = true;
    }
    MutexUnlock(&b->spectraMutex);
    return written;
}

bool ReplayCorrectionPrepare(ReplayCorrection* c, bool openLoop, const float* uploadMagnitude,
                             const float* uploadPhase, bool uploadValid) {
    const int32_t K = c->K;
    const ReplayBandLines& band = c->band;
    float* m = c->magnitude;
    bool used = false;
    c->openLoopReplay = openLoop;
    if (openLoop) {
        for (int32_t j = 0; j < K; ++j) {
            m[j] = 1.0f;
            c->phase[j] = 0.0f;
        }
        c->freeze = 1;
        c->settling = 0;
        c->preparation = ReplayPreparedLoaded;
        c->openLoopLeft = true;
    } else if (uploadValid && uploadMagnitude != nullptr && uploadPhase != nullptr) {
        c->openLoopLeft = false;
        std::memcpy(m, uploadMagnitude, sizeof(float) * size_t(K));
        std::memcpy(c->phase, uploadPhase, sizeof(float) * size_t(K));
        SanitiseMagnitudes(m, K);
        for (int32_t j = 0; j < K; ++j)
            if (!std::isfinite(c->phase[j])) c->phase[j] = 0.0f;
        used = true;
        c->preparation = ReplayPreparedLoaded;
    } else {
        // Open-loop replay left a zero-phase response behind: its impulse
        // sits at the frame's edge, where the peak window all but erases it,
        // so a closed-loop run prepared from it would play near silence.
        // Such a run starts from unity with the half-frame delay instead.
        if (c->openLoopLeft) ReplayCorrectionUnity(c);
        c->openLoopLeft = false;
        double G = band.empty ? 0.5 * (double(m[band.a]) + m[band.b]) : BandGeometricMean(m, band, 1.0);
        if (!std::isfinite(G) || !(G > 0.0)) G = 1.0;
        for (int32_t j = 0; j < K; ++j) {
            if (j < band.a || j > band.b || Excluded(band, j))
                m[j] = 0.0f;
            else if (!std::isfinite(m[j]))
                m[j] = float(0.001 * G);
            else
                m[j] = float(std::clamp(double(m[j]), 0.001 * G, 2000.0 * G));
        }
        c->preparation = ReplayPreparedExisting;
    }
    ReplayTaperSpectrum(m, band.a, band.c, band.d, band.b, K, 0.0f);
    return used;
}

double ReplayCorrectionNoiseFloor(int32_t channel) {
    channel = std::clamp(channel, 0, 3);
    const double cal = ChannelScaling.calibrationFactor[channel].load(std::memory_order_relaxed);
    const double eu = ChannelScaling.euScale[channel].load(std::memory_order_relaxed);
    return std::fabs(double(LevelFloor) * 64.0 * cal * eu);
}

double ReplayCorrectionInitialLevel(ReplayCorrection* c, const ReplayInitialLevelInputs& in) {
    const int32_t K = c->K;
    const ReplayBandLines& band = c->band;
    float* m = c->magnitude;
    const double perLine = c->Fs / c->N;
    // 1. Expected peak and noise.
    double E = in.sourcePeak * in.gainTarget;
    const double measured = std::sqrt(SumLines(c->inputAveraged[c->controlChannel], band.a, band.b) * perLine);
    const double floor = std::isfinite(in.noiseFloor) ? std::fabs(in.noiseFloor) : 0.0;
    double noise = measured;
    if (!(noise >= floor / 64.0)) noise = floor / 64.0;  // NaN too
    if (noise > floor) noise = floor;
    c->noiseRms = noise;
    if (E < 16.0 * noise) E = 16.0 * noise;
    c->noisePerLine = noise * noise * c->N / c->Fs;
    if (band.b > band.a) c->noisePerLine /= double(band.b - band.a + 1);
    double gain = in.gainTarget;

    auto level = [&]() {
        double l = std::min(in.driveLimit * 0.01, in.initialDriveLevel);
        if (!(l >= 16.0 * in.levelFloor)) l = 16.0 * in.levelFloor;
        return l;
    };
    auto done = [&](double g) {
        c->preparation = ReplayPrepareNext;
        c->previousPhaseError[0] = ReplayPhaseSentinel;
        HistoryFill(c);
        return g;
    };
    // The settling frames wait for the response to the new correction, which
    // comes back `lag` frames later still.
    auto settle = [&]() {
        c->settling = 2 + c->lag;
        c->levelOk = false;
        gain = in.gainTarget * 0.1;
    };

    // 2. Open loop.
    if (c->openLoopReplay) {
        c->levelOk = true;
        return done(gain);
    }
    // A silent source with no noise floor gives no expected level to scale
    // to: unity, as for any other failure.
    if (!(E > 0.0) || !std::isfinite(E)) {
        StatBump(StatReplayCorrectionA);
        ReplayCorrectionUnity(c);
        settle();
        return done(gain);
    }
    // 3. A loaded transfer function.
    if (c->preparation == ReplayPreparedLoaded) {
        const double m2 = BandMeanSquare(m, band);
        bool failed = !(std::isfinite(m2) && m2 >= 1e-10);
        if (!failed) {
            const double x = std::sqrt(m2) * std::max(E, 100.0 * c->noiseRms);
            const double half = 0.5 * in.driveLimit;
            if (x > half) {
                const double f = half / x;
                if (!std::isfinite(f) || f < 1e-10)
                    failed = true;
                else
                    for (int32_t j = 0; j < K; ++j) m[j] = float(m[j] * f);
            }
            if (!failed && x > 0.0) {
                c->levelOk = true;
                c->settling = 6 + c->lag;
                return done(gain);
            }
            failed = true;
        }
        StatBump(StatReplayCorrectionA);
        const double l = level();
        for (int32_t j = 0; j < K; ++j) {
            m[j] = float(l / E);
            c->phase[j] = (j & 1) ? float(Pi) : 0.0f;
        }
        settle();
        return done(gain);
    }
    // 4. Prepared from the existing transfer function.
    double m2 = BandMeanSquare(m, band);
    if (!std::isfinite(m2) || m2 < 1e-10) {
        StatBump(StatReplayCorrectionA);
        ReplayCorrectionUnity(c);
        m2 = 1.0;
    }
    const double f = level() / (std::sqrt(m2) * E);
    for (int32_t j = 0; j < K; ++j) m[j] = float(m[j] * f);
    SanitiseMagnitudes(m, K);
    settle();
    return done(gain);
}

void ReplayCorrectionPlaybackBegin(ReplayCorrection* c) {
    const int32_t K = c->K;
    ZeroLines(c->driveAveraged, K);
    ZeroLines(c->driveInstant, K);
    for (int k = 0; k < 3; ++k) ZeroLines(c->referenceInstant[k], K);
    for (int k = 1; k < 3; ++k) ZeroLines(c->controlInstant[k], K);
    c->tracking = false;
}

void ReplayCorrectionLoopOpened(ReplayCorrection* c) {
    c->closedLoop = false;
    c->settling = 0;
}

namespace {

// Tracking: the magnitude follows the line-by-line ratio of reference to
// control, within the per-pass limits; then gaps, smoothing and the phase.
void Track(ReplayCorrection* c, const ReplayUpdateInputs& in, double G, double R) {
    const ReplayBandLines& band = c->band;
    const int32_t K = c->K;
    float* m = c->magnitude;
    // 1. The level the I/O thread could not apply.
    if (in.appliedLevel > 0.0 && in.requestedLevel > 0.0) {
        const double r = in.appliedLevel * c->gMax / in.requestedLevel;
        if (std::isfinite(r) && r < 0.99)
            for (int32_t j = 0; j < K; ++j) m[j] = float(m[j] * r);
    }
    // 2. Line ratios.
    const double factor = c->magnitudeThreshold;
    const double Th = factor * factor * c->noisePerLine;
    const float* const* ref = c->referenceInstant;
    const float* const* ctl = c->controlInstant;
    // The correction the measured frame was made with (the one in force when
    // there is no lag).
    const int32_t measured = c->lag > 0 ? HistoryIndex(c, c->lag) : 0;
    const float* made = c->lag > 0 ? c->historyMagnitude + size_t(measured) * K : m;
    std::memset(c->lineFlags, 0, sizeof(int32_t) * size_t(K));
    ForBand(band, [&](int32_t j) {
        double B = 0.6 * ref[0][j], A = 0.6 * ctl[0][j];
        if (ref[1][j] > 0.0f) {
            B += 0.3 * ref[1][j];
            A += 0.3 * ctl[1][j];
            if (ref[2][j] > 0.0f) {
                B += 0.1 * ref[2][j];
                A += 0.1 * ctl[2][j];
            }
        }
        if (!(B > Th)) return;
        if (!(A > Th)) A = A * (1.0 - 1.0 / (factor * factor)) + c->noisePerLine;
        // exp(g ln x) costs half of pow and lies within a few units in the
        // last place of a double of it, far below the float it scales. Where
        // the two part (a ratio or gain of 0, infinity or NaN) the checks
        // below give both the same: 0 or the unchanged line.
        // B / A is a power ratio: the frame calls for the correction it was
        // made with times (B / A)^(1/2), and the line moves toward that by
        // the gain: (made / m)^(2 gain) x (B / A)^gain, the ratio alone when
        // the frame was made with the present line.
        double q = B / A;
        if (made != m && made[j] > 0.0f && m[j] > 0.0f) {
            const double moved = double(made[j]) / m[j];
            q *= moved * moved;
        }
        double ratio = std::exp(c->magnitudeGain * std::log(q));
        if (!std::isfinite(ratio)) ratio = 1.0;
        ratio = std::clamp(ratio, c->gMin, c->gMax);
        m[j] = float(m[j] * ratio);
        c->lineFlags[j] = 1;
    });
    // 3. Gaps of fewer than 10 lines between updated lines.
    for (int32_t i = band.a; i <= band.b; ++i) {
        if (Excluded(band, i) || c->lineFlags[i] != 0) continue;
        int32_t e = i + 1;
        while (e <= band.b && c->lineFlags[e] == 0) ++e;
        if (e > band.b) break;
        if (e - i >= 10) {
            // Too long to bridge: the whole gap keeps its lines, its last
            // ones too.
            i = e;
            continue;
        }
        const double step = (double(m[e]) - m[i - 1]) / double(e - i + 1);
        double v = m[i - 1];
        for (int32_t k = i; k < e; ++k) {
            v += step;
            if (!Excluded(band, k)) m[k] = float(v * c->magnitudeGain + m[k] * (1.0 - c->magnitudeGain));
        }
        i = e;
    }
    // 4. Smoothing.
    SmoothBand(c, 0.99, 0.005, true, 0.001 * G, 2000.0 * G, 0.001 * G);

    // 5. Phase.
    if (!(0.7 * c->referenceRms < c->controlRms && c->controlRms < 1.4 * c->referenceRms)) return;
    if (!(R > c->noiseRms * c->phaseThreshold)) return;
    float* e = c->phaseError;
    float* prev = c->previousPhaseError;
    float* ph = c->phase;
    const int32_t a = band.a, b = band.b;
    if (prev[0] == ReplayPhaseSentinel) {
        for (int32_t j = 0; j < a; ++j) e[j] = float(Wrap(e[j]));
        const int32_t top = std::min(a + 9, b);
        double mean = 0.0;
        for (int32_t j = a; j <= top; ++j) {
            e[j] = float(Wrap(e[j]));
            mean += e[j];
        }
        mean /= double(top - a + 1);
        for (int32_t j = top + 1; j <= b; ++j) {
            e[j] = float(ReplayWrapNear(e[j], mean));
            if (j - 10 >= 0) mean += (double(e[j]) - e[j - 10]) * 0.1;
        }
        for (int32_t j = b + 1; j < K; ++j) e[j] = float(ReplayWrapNear(e[j], mean));
        std::memcpy(prev, e, sizeof(float) * size_t(K));
    }
    // With no noise floor the weight of a line is unbounded: the full gain.
    const double p = c->phaseGain;
    const double k0 = 1.0 / (c->phaseThreshold * c->phaseThreshold * c->noisePerLine);
    auto stepOf = [&](int32_t j) {
        if (!(c->noisePerLine > 0.0) || !std::isfinite(k0)) return p;
        double s = std::min(p, k0 * c->referenceAveraged[j] * p);
        return std::isfinite(s) ? s : p;
    };
    if (c->lag == 0) {
        for (int32_t j = 1; j <= std::min(9, b); ++j) {
            const double x = (j + 10) * 0.05;
            ph[j] = float(Wrap(ph[j] - e[j] * x * stepOf(j)));
            prev[j] = float(prev[j] * (1.0 - x * p));
        }
        for (int32_t j = 10; j <= b; ++j) {
            ph[j] = float(Wrap(ph[j] - e[j] * stepOf(j)));
            prev[j] = float(prev[j] * (1.0 - p));
        }
    } else {
        // The error was measured against the phase the frame was made with:
        // the present phase is off by the error plus what it moved since
        // (followed turn by turn through the snapshots), and moves toward
        // its target the short way round. A line told to turn through whole
        // turns would keep turning for a queue's length before the response
        // showed it, and the frames measured then, made while it turned,
        // blur each line's phase into new errors of whole turns. The
        // reference for the next frame's error follows with every frame
        // (PredictNextError).
        const double* at = c->historyPhase + size_t(HistoryIndex(c, c->lag)) * K;
        double* u = c->unwrappedPhase;
        for (int32_t j = 1; j <= b; ++j) {
            const double x = j <= 9 ? (j + 10) * 0.05 : 1.0;
            u[j] = WrapNear(ph[j], u[j]);
            const double step = -Wrap(e[j] + (u[j] - at[j])) * x * stepOf(j);
            u[j] += step;
            ph[j] = float(Wrap(ph[j] + step));
        }
    }
    // Smoothing: neighbours a half turn apart (the N/2 delay) lined up first.
    float* before = c->scratch;
    std::memcpy(before, ph, sizeof(float) * size_t(K));
    for (int32_t j = a + 1; j <= b - 1; ++j) {
        const double left = ReplayWrapNear(before[j - 1] + Pi, before[j]);
        const double right = ReplayWrapNear(before[j + 1] + Pi, before[j]);
        ph[j] = float(0.99 * before[j] + 0.005 * (left + right));
    }
    for (int32_t j = b + 1; j < K; ++j) ph[j] = float(ph[b] + (((j - b) & 1) ? Pi : 0.0));
    if (a == 1) {
        ph[0] = 0.0f;
        ph[1] = ph[2];
    } else if (a == 0) {
        ph[0] = 0.0f;
    } else {
        const double pa = ((a & 1) ? Pi : 0.0) + ph[a];
        for (int32_t i = 0; i < a; ++i) {
            const double odd = (i & 1) ? Pi : 0.0;
            double v;
            if (std::fabs(pa) <= Pi / 2)
                v = odd + i * pa / a;
            else if (pa < -Pi / 2)
                v = odd + i * (pa + Pi) / a - Pi;
            else
                v = odd + i * (pa - Pi) / a + Pi;
            ph[i] = float(v);
        }
    }
    if (band.c < b) {
        const int32_t cc = band.c, d = band.d;
        double s = d == K - 1 ? 0.0 : double(ph[d + 1]) - ph[cc - 1];
        if ((d - cc) & 1) s += Pi;
        s = Wrap(s);
        for (int32_t i = cc; i <= std::min(d, b); ++i) {
            const int32_t u = i - cc - 1;
            ph[i] = float(Wrap(((u & 1) ? Pi : 0.0) + (u + 2) * s / double(d - cc + 2) + ph[cc - 1]));
        }
    }
    for (int32_t j = 0; j < K; ++j)
        if (!std::isfinite(ph[j])) ph[j] = 0.0f;
}

// With a lag the response keeps showing earlier steps of the phase whether
// or not this frame steps it: the next frame's error, which its unwrapping
// keeps near the previous one, is this frame's moved by the step between
// the snapshot this frame answers and the next one. Every frame, once the
// error is valid.
void PredictNextError(ReplayCorrection* c) {
    float* prev = c->previousPhaseError;
    if (c->lag == 0 || prev[0] == ReplayPhaseSentinel) return;
    const int32_t K = c->K;
    const double* at = c->historyPhase + size_t(HistoryIndex(c, c->lag)) * K;
    const double* after = c->historyPhase + size_t(HistoryIndex(c, c->lag - 1)) * K;
    const float* e = c->phaseError;
    for (int32_t j = 0; j < K; ++j) prev[j] = float(e[j] + (after[j] - at[j]));
}

// Re-estimation: the magnitude moves toward the measured drive/control ratio,
// then the overall level is corrected.
void Reestimate(ReplayCorrection* c, const ReplayUpdateInputs& in, double since) {
    const ReplayBandLines& band = c->band;
    float* m = c->magnitude;
    float* est = c->scratch + c->K;  // the first K of scratch are for smoothing
    if (c->controlRms > c->noiseRms * c->magnitudeThreshold) {
        const double factor = c->magnitudeThreshold;
        const double Th = factor * factor * c->noisePerLine;
        const float* Pc = c->inputAveraged[c->controlChannel];
        const float* Pd = c->driveAveraged;
        const float* Pr = c->referenceAveraged;
        double logSum = 0.0;
        int32_t joined = 0;
        bool failed = false;
        ForBand(band, [&](int32_t j) {
            double e;
            if (Pc[j] > Th) {
                e = std::sqrt(double(Pd[j]) / Pc[j]);
                if (Pr[j] > Th) {
                    logSum += e > 1e-10 ? std::log(e) : LogFloor;
                    ++joined;
                }
            } else {
                const double den = Pc[j] * (1.0 - 1.0 / (factor * factor)) + c->noisePerLine;
                if (den > 0.0 && std::isfinite(den)) {
                    e = std::sqrt(double(Pd[j]) / den);
                } else {
                    failed = true;
                    e = 1.0;
                }
            }
            est[j] = std::isfinite(e) ? float(e) : 1.0f;
        });
        if (failed) StatBump(StatReplayCorrectionA);
        double Gp = joined > 0 ? std::exp(logSum / joined) : 0.5 * (double(est[band.a]) + est[band.b]);
        if (!std::isfinite(Gp) || !(Gp > 0.0)) Gp = 1.0;
        double sm = 0.0, se = 0.0;
        ForBand(band, [&](int32_t j) {
            est[j] = float(std::clamp(double(est[j]), 0.01 * Gp, 200.0 * Gp));
            sm += double(m[j]) * m[j];
            se += double(est[j]) * est[j];
        });
        double k = std::sqrt(sm / se);
        if (!(sm > 0.0) || !(se > 0.0) || !std::isfinite(sm) || !std::isfinite(se) || !std::isfinite(k)) {
            StatBump(StatReplayCorrectionA);
            k = 1.0;
        }
        ForBand(band, [&](int32_t j) { m[j] = float(0.9 * m[j] + 0.1 * k * est[j]); });
        SmoothBand(c, 0.8, 0.1, false, 0.0, 0.0, Gp * k);
    }
    // Level correction, from the level of the correction the measured frame
    // was made with: `since` is that level over the present one.
    double f = c->controlRms > 0.0
                   ? 1.0 + c->magnitudeGain * (c->referenceRms * since - c->controlRms) / c->controlRms
                   : c->gMax;
    if (!std::isfinite(f)) f = 1.0;
    f = std::clamp(f, c->gMin, c->gMax);
    if (in.appliedLevel > 0.0 && in.requestedLevel > 0.0) {
        const double r = c->gMax * in.appliedLevel / in.requestedLevel;
        if (std::isfinite(r) && r < 0.99 && f > 1.0) f = std::max(1.0, f * r);
    }
    for (int32_t j = band.a; j <= band.b; ++j) {
        const double v = m[j] * f;
        m[j] = std::isfinite(v) ? float(v) : 1e-10f;
    }
}

void BuildImpulse(ReplayCorrection* c) {
    const int32_t K = c->K;
    float* x = c->impulse;
    x[0] = c->magnitude[0] * std::cos(c->phase[0]);
    x[1] = 0.0f;  // Nyquist: no line K is held
    for (int32_t j = 1; j < K; ++j) {
        // One angle for both (the compiler then takes them in one call).
        const float m = c->magnitude[j], ph = c->phase[j];
        x[2 * j] = m * std::cos(ph);
        x[2 * j + 1] = m * std::sin(ph);
    }
    InverseRealFFT(x, c->fftN);
    FFTPairsToNatural(x, c->fftN);
}

void BuildConvolution(ReplayCorrection* c) {
    const int32_t N = c->N;
    float* h = c->work;
    Multiply(h, c->impulse, c->peakWindow, N);
    const double E = SumsOf(h, N).squares;
    std::memset(h + N, 0, sizeof(float) * size_t(N));
    // An impulse response that is not finite must not silence the drive at
    // once (a cut): the previous convolution and its level stay in force,
    // and the latched fault ramps the drive down from them.
    auto bad = [&]() {
        StatBump(StatNonFinite);
        FaultRaise(FaultNonFinite, 0);
    };
    if (!std::isfinite(E) || E < 0.0) {
        bad();
        return;
    }
    if (c->slewedBandShare > c->bandShare) c->slewedBandShare *= c->gMin;
    if (c->slewedBandShare < c->bandShare) c->slewedBandShare = c->bandShare;
    double level = std::sqrt(E) * c->slewedBandShare;
    if (!std::isfinite(level) || level < 0.0) {
        bad();
        return;
    }
    c->requestedLevel = level;
    RealFFT(h, c->fft2N);
    const double scale = level > 1e-18 ? (double(c->F) / N) / level : double(c->F) / N;
    // Kept in the transform's own layout, where the convolution's forward
    // leaves the frame's bins.
    for (int32_t i = 0; i < 2 * N; ++i) c->convolution[i] = float(h[i] * scale);
    c->spectrumCurrent = true;
}

}  // namespace

void ReplayCorrectionUpdate(ReplayCorrection* c, const ReplayUpdateInputs& in, ReplayUpdateResult* out) {
    *out = ReplayUpdateResult{};
    c->closedLoop = true;
    if (c->openLoopReplay) {
        // The drive is the delayed reference itself: the level to ramp to is 1.
        c->requestedLevel = 1.0;
        c->levelRatio = 1.0f;
        out->requestedLevel = 1.0f;
        out->levelRatio = 1.0f;
        return;
    }
    const ReplayBandLines& band = c->band;
    const int32_t N = c->N;
    const double perLine = c->Fs / N;
    const bool initial = in.initialFrame;

    const bool changing = c->spectrumCurrent || initial;
    if (changing) {
        // How far the correction's level moved since the measured frame was made.
        const double since = LevelSinceMeasured(c);
        // 1. Band levels: the I/O thread needs the level ratio while the
        // correction is frozen too.
        const float* Pc = c->inputAveraged[c->controlChannel];
        const double controlSum = BandSum(Pc, band);
        c->meanControlPower = controlSum / band.n;
        c->controlRms = std::sqrt(controlSum * perLine);
        c->referenceRms = std::sqrt(BandSum(c->referenceAveraged, band) * perLine);
        double ratio = c->referenceRms > 0.0 ? std::min(1.0, c->controlRms / c->referenceRms) : 0.6;
        if (!std::isfinite(ratio)) ratio = 0.6;
        c->levelRatio = float(ratio);
        if (c->levelOk && in.gainAtTarget && ratio > 0.707 && ratio < 1.414)
            out->driveBits |= ReplayDriveOpenLoopReplay;
        if (c->freeze == 0) {
            if (initial) {
                if (c->settling > 0) --c->settling;
            } else if (c->settling > 0) {
                --c->settling;
            } else if (c->levelOk || 4.0 * c->noisePerLine < c->meanControlPower) {
                // 3. Enough control level to correct.
                const float* m = c->magnitude;
                double G = band.empty ? double(m[(band.a + band.b) / 2]) : BandGeometricMean(m, band, 1.0);
                const double R = DeviationOf(in.referenceFrame, N);
                if (R > c->noiseRms * c->magnitudeThreshold) {
                    c->controlRms = std::max(c->controlRms, 1e-20);
                    c->levelOk = true;
                    if (c->tracking || (c->controlRms >= c->referenceRms / 8.0 &&
                                        c->controlRms <= c->referenceRms * 8.0)) {
                        c->tracking = true;
                        Track(c, in, G, R);
                    } else {
                        Reestimate(c, in, since);
                    }
                    out->updated = true;
                }
            } else {
                // 6. Control buried in noise.
                if (c->meanControlPower < c->noisePerLine) {
                    c->noisePerLine = c->meanControlPower;
                    c->noiseRms = std::min(c->noiseRms, std::sqrt(controlSum * perLine));
                }
                const double R = DeviationOf(in.referenceFrame, N);
                if (R > c->noiseRms * c->magnitudeThreshold) {
                    // Raised from the level the measured frame was made
                    // with, not again on top of every raise since.
                    double r = in.appliedLevel > 0.0 && in.requestedLevel > 0.0
                                   ? in.appliedLevel * c->gMax / in.requestedLevel
                                   : c->gMax;
                    r *= since;
                    if (!std::isfinite(r) || r < 1.0) r = 1.0;
                    for (int32_t j = band.a; j <= band.b; ++j) c->magnitude[j] = float(c->magnitude[j] * r);
                    out->updated = true;
                }
            }
            SanitiseMagnitudes(c->magnitude, c->K);
        }
        // Taper and impulse response, whether or not the update changed anything.
        ReplayTaperSpectrum(c->magnitude, band.a, band.c, band.d, band.b, c->K, float(c->gMin));
        BuildImpulse(c);
    }
    if (in.boardRate < RateAlternating || !c->spectrumCurrent || initial) {
        BuildConvolution(c);
        out->rebuilt = true;
        c->convolutionStale = false;
    } else {
        c->spectrumCurrent = false;
        c->convolutionStale = changing;
    }
    PredictNextError(c);
    out->requestedLevel = float(c->requestedLevel);
    out->levelRatio = c->levelRatio;
}

void ReplayCorrectionSynthesize(ReplayCorrection* c, const float* frame, float* drive) {
    if (c->openLoopReplay)
        ReplayOpenLoopDelay(drive, frame, c->tail, c->F, c->N);
    else
        ReplayFftConvolve(drive, c->convolution, frame, c->work, c->tail, c->F, c->N, c->fft2N);
    ReplayCorrectionRemember(c);
}

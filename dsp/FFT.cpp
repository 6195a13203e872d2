#include "dsp/FFT.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/Alloc.h"
#include "core/Exit.h"

// The transform is an N/2-point complex radix-2 FFT of the even/odd sample
// pairs (natural order in, bit-reversed order out, every butterfly of a group
// sharing one twiddle), followed by a pass that separates the two interleaved
// real spectra. Short transforms run that algorithm as it stands. From 32
// points on, the same stages are fused two at a time into radix-4 passes over
// four-float vectors with precomputed twiddles; the result lands in the same
// places, within single-precision rounding.

namespace {

constexpr double TwoPi = 6.28318530717958;

// Below this many complex points the plain radix-2 form is used.
constexpr int32_t VectorMinPoints = 16;

typedef float v4 __attribute__((vector_size(16)));

inline v4 Load(const float* p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }

inline v4 Splat(float x) { return v4{x, x, x, x}; }

// (re, im) pairs swapped within each complex number.
inline v4 SwapPairs(v4 x) { return __builtin_shufflevector(x, x, 1, 0, 3, 2); }

// x times the twiddle whose real part is in wr (each lane) and whose imaginary
// part is in wi as (-d, d, -d, d).
inline v4 ComplexMul(v4 x, v4 wr, v4 wi) { return x * wr + SwapPairs(x) * wi; }

int32_t Log2(int32_t n) {
    int32_t l = 0;
    while ((int32_t(1) << l) < n) ++l;
    return l;
}

// Floats in the block behind the Twiddles table for the vectorised passes.
struct TableLayout {
    int32_t pass;   // radix-4 passes before the last
    int32_t last;   // last radix-4 pass
    int32_t split;  // forward separation
    int32_t merge;  // inverse recombination, each of the two arrays
};

// First radix-4 pass's half size (the stage of g butterflies per group).
int32_t FirstRadix4Half(int32_t points) {
    return (Log2(points) & 1) ? points / 4 : points / 2;
}

TableLayout LayoutFor(int32_t points) {
    TableLayout t{0, 0, 0, 0};
    if (points < VectorMinPoints) return t;
    for (int32_t g = FirstRadix4Half(points); g > 2; g /= 4) t.pass += 6 * (points / (2 * g));
    t.last = 3 * points;
    t.split = 8 * (points / 4);
    t.merge = 2 * (points / 2 + 1);
    return t;
}

// The separation pairs bin i with bin P/2 - i (1 <= i < P/4). After the
// complex passes the four floats at 4r hold bins i and i + P/2, where i is r
// with its log2(P/2) bits reversed (so i = BitReversed[r] / 4). Within each
// octave r = 2^k .. 2^(k+1) - 1 the partner of r is 3 * 2^k - 1 - r, so a
// walk that starts at both ends of every octave and meets in the middle
// visits memory in two sequential streams. f(ra, rb) gets the chunk of the
// lower bin (i < P/4, r even) first.
template <class F>
void ForEachSplitPair(int32_t P, F f) {
    if (P / 2 >= 4) f(2, 3);
    for (int32_t lo = 4; lo < P / 2; lo *= 2) {
        int32_t r = lo, partner = 2 * lo - 1;
        for (; r < partner; r += 2, partner -= 2) {
            f(r, partner);
            f(partner - 1, r + 1);
        }
    }
}

void FillVectorTables(FFTSetup* s) {
    const int32_t P = s->points;
    const double N = 2.0 * P;
    const int32_t* br = s->BitReversed;

    // Group j of the pass with half size g fuses stage g (twiddle w^2) and
    // stage g/2 (twiddles w and -i w for its two halves), w = W[2j] with
    // W[k] = e^(-2 pi i br(k) / N).
    float* t = s->passTwiddles;
    for (int32_t g = FirstRadix4Half(P); g > 2; g /= 4) {
        for (int32_t j = 0; j < P / (2 * g); ++j) {
            double theta = TwoPi * (br[2 * j] / 2) / N;
            for (int32_t k = 1; k <= 3; ++k) {
                *t++ = float(std::cos(k * theta));
                *t++ = float(-std::sin(k * theta));
            }
        }
    }
    // Last pass: groups of four points, two groups per vector.
    t = s->lastTwiddles;
    for (int32_t j = 0; j < P / 4; j += 2) {
        double a = TwoPi * (br[2 * j] / 2) / N;
        double b = TwoPi * (br[2 * j + 2] / 2) / N;
        for (int32_t k = 1; k <= 3; ++k) {
            float ca = float(std::cos(k * a)), da = float(-std::sin(k * a));
            float cb = float(std::cos(k * b)), db = float(-std::sin(k * b));
            float v[8] = {ca, ca, cb, cb, -da, da, -db, db};
            std::memcpy(t, v, sizeof v);
            t += 8;
        }
    }
    // Separation: bins i and P/2 - i side by side, with s = -sin, c = -cos,
    // in the order SplitVector visits the pairs.
    t = s->splitTwiddles;
    ForEachSplitPair(P, [&](int32_t ra, int32_t) {
        const int32_t i = br[ra] / 4;
        double a = TwoPi * i / N;
        double b = TwoPi * (P / 2 - i) / N;
        float sa = float(-std::sin(a)), ca = float(-std::cos(a));
        float sb = float(-std::sin(b)), cb = float(-std::cos(b));
        float v[8] = {sa, sa, sb, sb, -ca, ca, -cb, cb};
        std::memcpy(t, v, sizeof v);
        t += 8;
    });
    for (int32_t i = 1; i < P / 2; ++i) {
        double a = TwoPi * i / N;
        float sa = float(-std::sin(a)), ca = float(-std::cos(a));
        s->mergeSines[2 * i] = sa;
        s->mergeSines[2 * i + 1] = -sa;
        s->mergeCosines[2 * i] = ca;
        s->mergeCosines[2 * i + 1] = ca;
    }
}

// ---------------------------------------------------------------------------
// Plain radix-2 form (short transforms).

void ComplexStagesPlain(float* buf, const FFTSetup* s, bool inverse) {
    const int32_t N = 2 * s->points;
    for (int32_t g = s->points / 2; g > 0; g >>= 1) {
        int32_t A = 0, B = 2 * g;
        const float* t = s->Twiddles;
        while (A < N) {
            const float sn = t[0], cs = t[1];
            t += 2;
            for (int32_t k = 0; k < g; ++k) {
                if (!inverse) {
                    const float p = buf[B] * cs + buf[B + 1] * sn;
                    const float q = buf[B] * sn - buf[B + 1] * cs;
                    buf[B] = buf[A] + p;
                    buf[A] = buf[B] - 2 * p;
                    buf[B + 1] = buf[A + 1] - q;
                    buf[A + 1] = buf[B + 1] + 2 * q;
                } else {
                    const float p = cs * buf[B] - sn * buf[B + 1];
                    const float q = sn * buf[B] + cs * buf[B + 1];
                    buf[B] = (buf[A] + p) / 2;
                    buf[A] = buf[B] - p;
                    buf[B + 1] = (buf[A + 1] + q) / 2;
                    buf[A + 1] = buf[B + 1] - q;
                }
                A += 2;
                B += 2;
            }
            A = B;
            B = A + 2 * g;
        }
    }
}

// Separation of bins from..to (each with its partner P - bin).
void SplitPlain(float* buf, const FFTSetup* s, int32_t from, int32_t to) {
    const int32_t P = s->points;
    const int32_t* br = s->BitReversed;
    for (int32_t i1 = from, i2 = P - from; i1 < i2 && i1 <= to; ++i1, --i2) {
        const float sn = s->Twiddles[br[i1]], cs = s->Twiddles[br[i1] + 1];
        float* a = buf + br[i1];
        float* b = buf + br[i2];
        const float hrMinus = a[0] - b[0];
        const float hrPlus = hrMinus + 2 * b[0];
        const float hiMinus = a[1] - b[1];
        const float hiPlus = hiMinus + 2 * b[1];
        const float p = sn * hrMinus - cs * hiPlus;
        const float q = cs * hrMinus + sn * hiPlus;
        a[0] = (hrPlus + p) / 2;
        b[0] = a[0] - p;
        a[1] = (hiMinus + q) / 2;
        b[1] = a[1] - hiMinus;
    }
}

void SplitFinish(float* buf, const FFTSetup* s) {
    const int32_t mid = s->BitReversed[s->points / 2];
    buf[mid + 1] = -buf[mid + 1];
    const float b0 = buf[0], b1 = buf[1];
    buf[0] = b0 + b1;
    buf[1] = b0 - b1;
}

// Recombination of the inverse for bins from..P/2-1, scaled by 'half'
// (1/2 in the plain form, 1/(2P) when the passes leave the scaling out).
void MergePlain(float* buf, const FFTSetup* s, int32_t from, float half) {
    const int32_t P = s->points;
    const int32_t* br = s->BitReversed;
    for (int32_t i = from; i < P - i; ++i) {
        const float sn = s->Twiddles[br[i]], cs = s->Twiddles[br[i] + 1];
        float* a = buf + 2 * i;
        float* b = buf + 2 * (P - i);
        const float hrMinus = a[0] - b[0];
        const float hrPlus = hrMinus + 2 * b[0];
        const float hiMinus = a[1] - b[1];
        const float hiPlus = hiMinus + 2 * b[1];
        const float p = sn * hrMinus + cs * hiPlus;
        const float q = cs * hrMinus - sn * hiPlus;
        a[0] = (hrPlus + p) * half;
        b[0] = (hrPlus - p) * half;
        a[1] = (hiMinus - q) * half;
        b[1] = (-hiMinus - q) * half;
    }
}

// Middle bin and DC/Nyquist of the inverse; 'scale' is 1 in the plain form,
// 1/P when the passes leave the scaling out.
void MergeFinish(float* buf, const FFTSetup* s, float scale) {
    const int32_t P = s->points;
    buf[P] = buf[P] * scale;
    buf[P + 1] = -buf[P + 1] * scale;
    const float b0 = buf[0], b1 = buf[1];
    buf[0] = (b0 + b1) * (scale / 2);
    buf[1] = (b0 - b1) * (scale / 2);
}

// ---------------------------------------------------------------------------
// Vectorised form.

template <bool Inverse>
inline void Radix4(v4& x0, v4& x1, v4& x2, v4& x3, v4 w1r, v4 w1i, v4 w2r, v4 w2i, v4 w3r, v4 w3i) {
    const v4 t1 = ComplexMul(x1, w1r, w1i);
    const v4 t2 = ComplexMul(x2, w2r, w2i);
    const v4 t3 = ComplexMul(x3, w3r, w3i);
    const v4 y0 = x0 + t2, y2 = x0 - t2;
    const v4 y1 = t1 + t3, y3 = t1 - t3;
    // -i y3 for the forward transform, +i y3 for the inverse.
    const v4 r3 = SwapPairs(y3) * (Inverse ? v4{-1, 1, -1, 1} : v4{1, -1, 1, -1});
    x0 = y0 + y1;
    x1 = y0 - y1;
    x2 = y2 + r3;
    x3 = y2 - r3;
}

template <bool Inverse>
void ComplexPasses(float* __restrict z, const FFTSetup* s) {
    const int32_t P = s->points;
    const v4 conj = Inverse ? v4{-1, -1, -1, -1} : v4{1, 1, 1, 1};

    if (Log2(P) & 1) {
        // Odd number of stages: the first one (twiddle 1) on its own.
        float* a = z;
        float* b = z + P;
        for (int32_t k = 0; k < P; k += 4) {
            const v4 x = Load(a + k), y = Load(b + k);
            Store(a + k, x + y);
            Store(b + k, x - y);
        }
    }

    const float* t = s->passTwiddles;
    for (int32_t g = FirstRadix4Half(P); g > 2; g /= 4) {
        const int32_t h2 = g / 2;  // complex points per quarter
        const int32_t groups = P / (2 * g);
        for (int32_t j = 0; j < groups; ++j) {
            float* q0 = z + 4 * g * j;
            float* q1 = q0 + 2 * h2;
            float* q2 = q1 + 2 * h2;
            float* q3 = q2 + 2 * h2;
            const v4 w1r = Splat(t[0]), w1i = v4{-t[1], t[1], -t[1], t[1]} * conj;
            const v4 w2r = Splat(t[2]), w2i = v4{-t[3], t[3], -t[3], t[3]} * conj;
            const v4 w3r = Splat(t[4]), w3i = v4{-t[5], t[5], -t[5], t[5]} * conj;
            t += 6;
            for (int32_t m = 0; m < 2 * h2; m += 4) {
                v4 x0 = Load(q0 + m), x1 = Load(q1 + m), x2 = Load(q2 + m), x3 = Load(q3 + m);
                Radix4<Inverse>(x0, x1, x2, x3, w1r, w1i, w2r, w2i, w3r, w3i);
                Store(q0 + m, x0);
                Store(q1 + m, x1);
                Store(q2 + m, x2);
                Store(q3 + m, x3);
            }
        }
    }

    // Last pass: two groups of four consecutive points at a time, transposed
    // so that each vector holds the same quarter of both groups.
    const float* lt = s->lastTwiddles;
    for (int32_t j = 0; j < P / 4; j += 2) {
        float* p = z + 8 * j;
        const v4 v0 = Load(p), v1 = Load(p + 4), v2 = Load(p + 8), v3 = Load(p + 12);
        v4 x0 = __builtin_shufflevector(v0, v2, 0, 1, 4, 5);
        v4 x1 = __builtin_shufflevector(v0, v2, 2, 3, 6, 7);
        v4 x2 = __builtin_shufflevector(v1, v3, 0, 1, 4, 5);
        v4 x3 = __builtin_shufflevector(v1, v3, 2, 3, 6, 7);
        Radix4<Inverse>(x0, x1, x2, x3, Load(lt), Load(lt + 4) * conj, Load(lt + 8), Load(lt + 12) * conj,
                        Load(lt + 16), Load(lt + 20) * conj);
        lt += 24;
        Store(p, __builtin_shufflevector(x0, x1, 0, 1, 4, 5));
        Store(p + 4, __builtin_shufflevector(x2, x3, 0, 1, 4, 5));
        Store(p + 8, __builtin_shufflevector(x0, x1, 2, 3, 6, 7));
        Store(p + 12, __builtin_shufflevector(x2, x3, 2, 3, 6, 7));
    }
}

// Offsets of the radix-4 passes' twiddles in passTwiddles, in the order the
// forward runs the passes; answers how many passes there are.
int32_t PassOffsets(int32_t P, int32_t* offsets) {
    int32_t n = 0, at = 0;
    for (int32_t g = FirstRadix4Half(P); g > 2; g /= 4) {
        offsets[n++] = at;
        at += 6 * (P / (2 * g));
    }
    return n;
}

// The inverse that takes the spectrum where the forward left it runs the
// forward's network transposed, with the inverse's (conjugated) twiddles:
// the same passes in reverse order, each butterfly taking its sums first and
// its twiddles after. Pairs in bit-reversed order in, natural order out.
inline void Radix4Transposed(v4& x0, v4& x1, v4& x2, v4& x3, v4 w1r, v4 w1i, v4 w2r, v4 w2i, v4 w3r, v4 w3i) {
    const v4 s0 = x0 + x1, d0 = x0 - x1, s1 = x2 + x3, d1 = x2 - x3;
    const v4 r1 = SwapPairs(d1) * v4{-1, 1, -1, 1};  // +i d1
    x0 = s0 + s1;
    x1 = ComplexMul(d0 + r1, w1r, w1i);
    x2 = ComplexMul(s0 - s1, w2r, w2i);
    x3 = ComplexMul(d0 - r1, w3r, w3i);
}

void InversePassesTransposed(float* __restrict z, const FFTSetup* s) {
    const int32_t P = s->points;
    const v4 conj = Splat(-1.0f);

    const float* lt = s->lastTwiddles;
    for (int32_t j = 0; j < P / 4; j += 2) {
        float* p = z + 8 * j;
        const v4 v0 = Load(p), v1 = Load(p + 4), v2 = Load(p + 8), v3 = Load(p + 12);
        v4 x0 = __builtin_shufflevector(v0, v2, 0, 1, 4, 5);
        v4 x1 = __builtin_shufflevector(v0, v2, 2, 3, 6, 7);
        v4 x2 = __builtin_shufflevector(v1, v3, 0, 1, 4, 5);
        v4 x3 = __builtin_shufflevector(v1, v3, 2, 3, 6, 7);
        Radix4Transposed(x0, x1, x2, x3, Load(lt), Load(lt + 4) * conj, Load(lt + 8), Load(lt + 12) * conj,
                         Load(lt + 16), Load(lt + 20) * conj);
        lt += 24;
        Store(p, __builtin_shufflevector(x0, x1, 0, 1, 4, 5));
        Store(p + 4, __builtin_shufflevector(x2, x3, 0, 1, 4, 5));
        Store(p + 8, __builtin_shufflevector(x0, x1, 2, 3, 6, 7));
        Store(p + 12, __builtin_shufflevector(x2, x3, 2, 3, 6, 7));
    }

    int32_t offsets[16];
    const int32_t passes = PassOffsets(P, offsets);
    int32_t g = 8;  // the last of the forward's passes before its last one
    for (int32_t k = passes - 1; k >= 0; --k, g *= 4) {
        const float* t = s->passTwiddles + offsets[k];
        const int32_t h2 = g / 2;
        const int32_t groups = P / (2 * g);
        for (int32_t j = 0; j < groups; ++j) {
            float* q0 = z + 4 * g * j;
            float* q1 = q0 + 2 * h2;
            float* q2 = q1 + 2 * h2;
            float* q3 = q2 + 2 * h2;
            const v4 w1r = Splat(t[0]), w1i = v4{t[1], -t[1], t[1], -t[1]};
            const v4 w2r = Splat(t[2]), w2i = v4{t[3], -t[3], t[3], -t[3]};
            const v4 w3r = Splat(t[4]), w3i = v4{t[5], -t[5], t[5], -t[5]};
            t += 6;
            for (int32_t m = 0; m < 2 * h2; m += 4) {
                v4 x0 = Load(q0 + m), x1 = Load(q1 + m), x2 = Load(q2 + m), x3 = Load(q3 + m);
                Radix4Transposed(x0, x1, x2, x3, w1r, w1i, w2r, w2i, w3r, w3i);
                Store(q0 + m, x0);
                Store(q1 + m, x1);
                Store(q2 + m, x2);
                Store(q3 + m, x3);
            }
        }
    }

    if (Log2(P) & 1) {
        float* a = z;
        float* b = z + P;
        for (int32_t k = 0; k < P; k += 4) {
            const v4 x = Load(a + k), y = Load(b + k);
            Store(a + k, x + y);
            Store(b + k, x - y);
        }
    }
}

void SplitVector(float* __restrict buf, const FFTSetup* s);

#if defined(__x86_64__) && defined(__GNUC__)
// The same passes eight floats wide, for processors with AVX (chosen at run
// time; the build keeps the baseline instruction set). Every lane does the
// products and sums of the four-float form in the same order, and AVX has no
// fused multiply-add to contract them into, so the results are bit for bit
// those of the four-float form.
#define VEXUM_WIDE __attribute__((target("avx")))
#define VEXUM_WIDE_INLINE __attribute__((target("avx"), always_inline)) inline

typedef float v8 __attribute__((vector_size(32)));

VEXUM_WIDE_INLINE v8 Load8(const float* p) {
    v8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

VEXUM_WIDE_INLINE void Store8(float* p, v8 v) { std::memcpy(p, &v, sizeof v); }

VEXUM_WIDE_INLINE v8 Splat8(float x) { return v8{x, x, x, x, x, x, x, x}; }

VEXUM_WIDE_INLINE v8 Join(v4 lo, v4 hi) { return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7); }

VEXUM_WIDE_INLINE v8 SwapPairs8(v8 x) { return __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6); }

VEXUM_WIDE_INLINE v8 ComplexMul8(v8 x, v8 wr, v8 wi) { return x * wr + SwapPairs8(x) * wi; }

// Complex numbers 0, 2 (lo) or 1, 3 (hi) of a and b, interleaved: a0 b0 a2 b2.
VEXUM_WIDE_INLINE v8 PairsLo(v8 a, v8 b) { return __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13); }
VEXUM_WIDE_INLINE v8 PairsHi(v8 a, v8 b) { return __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15); }
// The low (or high) halves of a and b.
VEXUM_WIDE_INLINE v8 HalvesLo(v8 a, v8 b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11); }
VEXUM_WIDE_INLINE v8 HalvesHi(v8 a, v8 b) { return __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15); }

// Four vectors of four complex numbers each, as a 4 x 4 matrix, transposed.
VEXUM_WIDE_INLINE void Transpose(v8& a, v8& b, v8& c, v8& d) {
    const v8 t0 = PairsLo(a, b), t1 = PairsHi(a, b), t2 = PairsLo(c, d), t3 = PairsHi(c, d);
    a = HalvesLo(t0, t2);
    b = HalvesLo(t1, t3);
    c = HalvesHi(t0, t2);
    d = HalvesHi(t1, t3);
}

template <bool Inverse>
VEXUM_WIDE_INLINE void Radix4Wide(v8& x0, v8& x1, v8& x2, v8& x3, v8 w1r, v8 w1i, v8 w2r, v8 w2i, v8 w3r,
                                  v8 w3i) {
    const v8 t1 = ComplexMul8(x1, w1r, w1i);
    const v8 t2 = ComplexMul8(x2, w2r, w2i);
    const v8 t3 = ComplexMul8(x3, w3r, w3i);
    const v8 y0 = x0 + t2, y2 = x0 - t2;
    const v8 y1 = t1 + t3, y3 = t1 - t3;
    const v8 r3 = SwapPairs8(y3) * (Inverse ? v8{-1, 1, -1, 1, -1, 1, -1, 1} : v8{1, -1, 1, -1, 1, -1, 1, -1});
    x0 = y0 + y1;
    x1 = y0 - y1;
    x2 = y2 + r3;
    x3 = y2 - r3;
}

template <bool Inverse>
VEXUM_WIDE void ComplexPassesWide(float* __restrict z, const FFTSetup* s) {
    const int32_t P = s->points;
    const float sign = Inverse ? -1.0f : 1.0f;
    const v8 conj = Splat8(sign);

    if (Log2(P) & 1) {
        float* a = z;
        float* b = z + P;
        for (int32_t k = 0; k < P; k += 8) {
            const v8 x = Load8(a + k), y = Load8(b + k);
            Store8(a + k, x + y);
            Store8(b + k, x - y);
        }
    }

    // Every quarter of these passes holds at least four complex points
    // (g >= 8), one vector.
    const float* t = s->passTwiddles;
    for (int32_t g = FirstRadix4Half(P); g > 2; g /= 4) {
        const int32_t h2 = g / 2;
        const int32_t groups = P / (2 * g);
        for (int32_t j = 0; j < groups; ++j) {
            float* q0 = z + 4 * g * j;
            float* q1 = q0 + 2 * h2;
            float* q2 = q1 + 2 * h2;
            float* q3 = q2 + 2 * h2;
            const v8 w1r = Splat8(t[0]), w1i = v8{-t[1], t[1], -t[1], t[1], -t[1], t[1], -t[1], t[1]} * conj;
            const v8 w2r = Splat8(t[2]), w2i = v8{-t[3], t[3], -t[3], t[3], -t[3], t[3], -t[3], t[3]} * conj;
            const v8 w3r = Splat8(t[4]), w3i = v8{-t[5], t[5], -t[5], t[5], -t[5], t[5], -t[5], t[5]} * conj;
            t += 6;
            for (int32_t m = 0; m < 2 * h2; m += 8) {
                v8 x0 = Load8(q0 + m), x1 = Load8(q1 + m), x2 = Load8(q2 + m), x3 = Load8(q3 + m);
                Radix4Wide<Inverse>(x0, x1, x2, x3, w1r, w1i, w2r, w2i, w3r, w3i);
                Store8(q0 + m, x0);
                Store8(q1 + m, x1);
                Store8(q2 + m, x2);
                Store8(q3 + m, x3);
            }
        }
    }

    // Last pass: four groups of four points at a time, transposed so that
    // each vector holds the same quarter of the four groups. The twiddle
    // table holds two groups per 24 floats.
    const float* lt = s->lastTwiddles;
    const v4 conj4 = Splat(sign);
    for (int32_t j = 0; j < P / 4; j += 4) {
        float* p = z + 8 * j;
        v8 x0 = Load8(p), x1 = Load8(p + 8), x2 = Load8(p + 16), x3 = Load8(p + 24);
        Transpose(x0, x1, x2, x3);
        const float* lu = lt + 24;
        Radix4Wide<Inverse>(x0, x1, x2, x3, Join(Load(lt), Load(lu)), Join(Load(lt + 4) * conj4, Load(lu + 4) * conj4),
                            Join(Load(lt + 8), Load(lu + 8)), Join(Load(lt + 12) * conj4, Load(lu + 12) * conj4),
                            Join(Load(lt + 16), Load(lu + 16)), Join(Load(lt + 20) * conj4, Load(lu + 20) * conj4));
        lt += 48;
        Transpose(x0, x1, x2, x3);
        Store8(p, x0);
        Store8(p + 8, x1);
        Store8(p + 16, x2);
        Store8(p + 24, x3);
    }
}

VEXUM_WIDE_INLINE void Radix4TransposedWide(v8& x0, v8& x1, v8& x2, v8& x3, v8 w1r, v8 w1i, v8 w2r, v8 w2i, v8 w3r,
                                          v8 w3i) {
    const v8 s0 = x0 + x1, d0 = x0 - x1, s1 = x2 + x3, d1 = x2 - x3;
    const v8 r1 = SwapPairs8(d1) * v8{-1, 1, -1, 1, -1, 1, -1, 1};
    x0 = s0 + s1;
    x1 = ComplexMul8(d0 + r1, w1r, w1i);
    x2 = ComplexMul8(s0 - s1, w2r, w2i);
    x3 = ComplexMul8(d0 - r1, w3r, w3i);
}

// InversePassesTransposed eight floats wide, bit for bit the same.
VEXUM_WIDE void InversePassesTransposedWide(float* __restrict z, const FFTSetup* s) {
    const int32_t P = s->points;
    const v4 conj4 = Splat(-1.0f);

    const float* lt = s->lastTwiddles;
    for (int32_t j = 0; j < P / 4; j += 4) {
        float* p = z + 8 * j;
        v8 x0 = Load8(p), x1 = Load8(p + 8), x2 = Load8(p + 16), x3 = Load8(p + 24);
        Transpose(x0, x1, x2, x3);
        const float* lu = lt + 24;
        Radix4TransposedWide(x0, x1, x2, x3, Join(Load(lt), Load(lu)),
                             Join(Load(lt + 4) * conj4, Load(lu + 4) * conj4), Join(Load(lt + 8), Load(lu + 8)),
                             Join(Load(lt + 12) * conj4, Load(lu + 12) * conj4), Join(Load(lt + 16), Load(lu + 16)),
                             Join(Load(lt + 20) * conj4, Load(lu + 20) * conj4));
        lt += 48;
        Transpose(x0, x1, x2, x3);
        Store8(p, x0);
        Store8(p + 8, x1);
        Store8(p + 16, x2);
        Store8(p + 24, x3);
    }

    int32_t offsets[16];
    const int32_t passes = PassOffsets(P, offsets);
    int32_t g = 8;
    for (int32_t k = passes - 1; k >= 0; --k, g *= 4) {
        const float* t = s->passTwiddles + offsets[k];
        const int32_t h2 = g / 2;
        const int32_t groups = P / (2 * g);
        for (int32_t j = 0; j < groups; ++j) {
            float* q0 = z + 4 * g * j;
            float* q1 = q0 + 2 * h2;
            float* q2 = q1 + 2 * h2;
            float* q3 = q2 + 2 * h2;
            const v8 w1r = Splat8(t[0]), w1i = v8{t[1], -t[1], t[1], -t[1], t[1], -t[1], t[1], -t[1]};
            const v8 w2r = Splat8(t[2]), w2i = v8{t[3], -t[3], t[3], -t[3], t[3], -t[3], t[3], -t[3]};
            const v8 w3r = Splat8(t[4]), w3i = v8{t[5], -t[5], t[5], -t[5], t[5], -t[5], t[5], -t[5]};
            t += 6;
            for (int32_t m = 0; m < 2 * h2; m += 8) {
                v8 x0 = Load8(q0 + m), x1 = Load8(q1 + m), x2 = Load8(q2 + m), x3 = Load8(q3 + m);
                Radix4TransposedWide(x0, x1, x2, x3, w1r, w1i, w2r, w2i, w3r, w3i);
                Store8(q0 + m, x0);
                Store8(q1 + m, x1);
                Store8(q2 + m, x2);
                Store8(q3 + m, x3);
            }
        }
    }

    if (Log2(P) & 1) {
        float* a = z;
        float* b = z + P;
        for (int32_t k = 0; k < P; k += 8) {
            const v8 x = Load8(a + k), y = Load8(b + k);
            Store8(a + k, x + y);
            Store8(b + k, x - y);
        }
    }
}

// MergeVector's loop four bins at a time (bins i..i+3 with P-i-3..P-i),
// each lane with its arithmetic; answers the first bin left to it.
VEXUM_WIDE int32_t MergeWide(float* __restrict buf, const FFTSetup* s) {
    const int32_t P = s->points;
    const v8 half = Splat8(0.5f / float(P));
    const v8 alt = v8{1, -1, 1, -1, 1, -1, 1, -1};
    int32_t i = 1;
    for (; i + 3 < P / 2 - 1; i += 4) {
        float* pa = buf + 2 * i;
        float* pb = buf + 2 * (P - i - 3);
        const v8 a = Load8(pa);
        const v8 lb = Load8(pb);
        const v8 b = __builtin_shufflevector(lb, lb, 6, 7, 4, 5, 2, 3, 0, 1);  // bins P - i .. P - i - 3
        const v8 sn = Load8(s->mergeSines + 2 * i);
        const v8 cs = Load8(s->mergeCosines + 2 * i);
        const v8 minus = a - b, plus = a + b;
        const v8 u = __builtin_shufflevector(minus, plus, 0, 9, 2, 11, 4, 13, 6, 15);  // HRminus, HIplus
        const v8 v = __builtin_shufflevector(plus, minus, 0, 9, 2, 11, 4, 13, 6, 15);  // HRplus, HIminus
        const v8 pq = u * sn + SwapPairs8(u) * cs;                                    // p, q
        const v8 na = (v + pq * alt) * half;
        const v8 nb = (v * alt - pq) * half;
        Store8(pa, na);
        Store8(pb, __builtin_shufflevector(nb, nb, 6, 7, 4, 5, 2, 3, 0, 1));
    }
    return i;
}

// One lane per pair: x holds the chunks of the lower bins (ra), y their
// partners (rb); tw the two pairs' twiddle records.
VEXUM_WIDE_INLINE void SplitPairsWide(v8& x, v8& y, const float* tw) {
    const v8 half = Splat8(0.5f);
    const v8 halfAlt = v8{0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f};
    const v8 a = __builtin_shufflevector(x, y, 0, 1, 8, 9, 4, 5, 12, 13);    // bins i, P/2 - i
    const v8 b = __builtin_shufflevector(y, x, 2, 3, 10, 11, 6, 7, 14, 15);  // bins P - i, P/2 + i
    const v8 sn = Join(Load(tw), Load(tw + 8));
    const v8 cs = Join(Load(tw + 4), Load(tw + 12));
    const v8 minus = a - b, plus = a + b;
    const v8 u = __builtin_shufflevector(minus, plus, 0, 9, 2, 11, 4, 13, 6, 15);
    const v8 v = __builtin_shufflevector(plus, minus, 0, 9, 2, 11, 4, 13, 6, 15);
    const v8 pq = u * sn + SwapPairs8(u) * cs;
    const v8 na = (v + pq) * half;
    const v8 nb = (v - pq) * halfAlt;
    x = __builtin_shufflevector(na, nb, 0, 1, 10, 11, 4, 5, 14, 15);
    y = __builtin_shufflevector(na, nb, 2, 3, 8, 9, 6, 7, 12, 13);
}

// The separation two pairs at a time: within an octave of four or more
// chunks, pairs (r, partner) and (partner - 1, r + 1) follow each other in
// ForEachSplitPair's walk, so chunks r, r + 1 and partner - 1, partner are
// two eight-float loads; each 128-bit lane then does SplitVector's work for
// one pair, with the same twiddles from the same table.
VEXUM_WIDE void SplitVectorWide(float* __restrict buf, const FFTSetup* s) {
    const int32_t P = s->points;
    const float* t = s->splitTwiddles;
    // Octave of chunks 2, 3: one pair, four floats wide.
    if (P / 2 >= 4) {
        float* pa = buf + 8;
        float* pb = buf + 12;
        const v4 va = Load(pa), vb = Load(pb);
        const v4 a = __builtin_shufflevector(va, vb, 0, 1, 4, 5);
        const v4 b = __builtin_shufflevector(vb, va, 2, 3, 6, 7);
        const v4 sn = Load(t), cs = Load(t + 4);
        t += 8;
        const v4 minus = a - b, plus = a + b;
        const v4 u = __builtin_shufflevector(minus, plus, 0, 5, 2, 7);
        const v4 v = __builtin_shufflevector(plus, minus, 0, 5, 2, 7);
        const v4 pq = u * sn + SwapPairs(u) * cs;
        const v4 na = (v + pq) * Splat(0.5f);
        const v4 nb = (v - pq) * v4{0.5f, -0.5f, 0.5f, -0.5f};
        Store(pa, __builtin_shufflevector(na, nb, 0, 1, 6, 7));
        Store(pb, __builtin_shufflevector(na, nb, 2, 3, 4, 5));
    }
    for (int32_t lo = 4; lo < P / 2; lo *= 2) {
        for (int32_t r = lo, partner = 2 * lo - 1; r < partner; r += 2, partner -= 2) {
            float* p0 = buf + 4 * r;              // chunks r, r + 1
            float* p1 = buf + 4 * (partner - 1);  // chunks partner - 1, partner
            const v8 c0 = Load8(p0), c1 = Load8(p1);
            v8 x = HalvesLo(c0, c1);  // r, partner - 1
            v8 y = HalvesHi(c1, c0);  // partner, r + 1
            SplitPairsWide(x, y, t);
            t += 16;
            Store8(p0, __builtin_shufflevector(x, y, 0, 1, 2, 3, 12, 13, 14, 15));
            Store8(p1, __builtin_shufflevector(x, y, 4, 5, 6, 7, 8, 9, 10, 11));
        }
    }
    SplitPlain(buf, s, P / 4, P / 4);
    SplitFinish(buf, s);
}

bool WidePassesAvailable() { return __builtin_cpu_supports("avx"); }
#else
template <bool Inverse>
void ComplexPassesWide(float* z, const FFTSetup* s) {
    ComplexPasses<Inverse>(z, s);
}

void SplitVectorWide(float* buf, const FFTSetup* s) { SplitVector(buf, s); }

void InversePassesTransposedWide(float* z, const FFTSetup* s) { InversePassesTransposed(z, s); }

int32_t MergeWide(float*, const FFTSetup*) { return 1; }

bool WidePassesAvailable() { return false; }
#endif

void SplitVector(float* __restrict buf, const FFTSetup* s) {
    const int32_t P = s->points;
    const v4 half = Splat(0.5f);
    const v4 halfAlt = v4{0.5f, -0.5f, 0.5f, -0.5f};
    // The pair at br[i] holds bins i and i + P/2, the pair at br[P/2 - i]
    // holds bins P/2 - i and P - i: both separations of bins i and P/2 - i
    // need exactly these two loads. The pairs are walked in memory order
    // (ForEachSplitPair), with the twiddles stored in that order.
    const float* t = s->splitTwiddles;
    ForEachSplitPair(P, [&](int32_t ra, int32_t rb) {
        float* pa = buf + 4 * ra;
        float* pb = buf + 4 * rb;
        const v4 va = Load(pa), vb = Load(pb);
        const v4 a = __builtin_shufflevector(va, vb, 0, 1, 4, 5);  // bins i, P/2 - i
        const v4 b = __builtin_shufflevector(vb, va, 2, 3, 6, 7);  // bins P - i, P/2 + i
        const v4 sn = Load(t);
        const v4 cs = Load(t + 4);
        t += 8;
        const v4 minus = a - b, plus = a + b;
        const v4 u = __builtin_shufflevector(minus, plus, 0, 5, 2, 7);  // HRminus, HIplus
        const v4 v = __builtin_shufflevector(plus, minus, 0, 5, 2, 7);  // HRplus, HIminus
        const v4 pq = u * sn + SwapPairs(u) * cs;                      // p, q
        const v4 na = (v + pq) * half;
        const v4 nb = (v - pq) * halfAlt;
        Store(pa, __builtin_shufflevector(na, nb, 0, 1, 6, 7));
        Store(pb, __builtin_shufflevector(na, nb, 2, 3, 4, 5));
    });
    SplitPlain(buf, s, P / 4, P / 4);
    SplitFinish(buf, s);
}

// Recombination from bin `from` on (bins below it already done by the
// wide form).
void MergeVector(float* __restrict buf, const FFTSetup* s, int32_t from = 1) {
    const int32_t P = s->points;
    const float h = 0.5f / float(P);
    const v4 half = Splat(h);
    const v4 alt = v4{1, -1, 1, -1};
    int32_t i = from;
    for (; i + 1 < P / 2; i += 2) {
        float* pa = buf + 2 * i;
        float* pb = buf + 2 * (P - i - 1);
        const v4 a = Load(pa);
        const v4 lb = Load(pb);
        const v4 b = __builtin_shufflevector(lb, lb, 2, 3, 0, 1);  // bins P - i, P - i - 1
        const v4 sn = Load(s->mergeSines + 2 * i);
        const v4 cs = Load(s->mergeCosines + 2 * i);
        const v4 minus = a - b, plus = a + b;
        const v4 u = __builtin_shufflevector(minus, plus, 0, 5, 2, 7);  // HRminus, HIplus
        const v4 v = __builtin_shufflevector(plus, minus, 0, 5, 2, 7);  // HRplus, HIminus
        const v4 pq = u * sn + SwapPairs(u) * cs;                      // p, q
        const v4 na = (v + pq * alt) * half;
        const v4 nb = (v * alt - pq) * half;
        Store(pa, na);
        Store(pb, __builtin_shufflevector(nb, nb, 2, 3, 0, 1));
    }
    MergePlain(buf, s, i, h);
    MergeFinish(buf, s, 1.0f / float(P));
}

// MergeVector's recombination on a spectrum in the forward's order: the
// same pairs of bins that SplitVector separates sit in the same two chunks,
// visited in the same memory-order walk with the same twiddle records (the
// merge's twiddle is the separation's with the sign of its imaginary part
// turned, which here turns the sign of HIplus instead, exactly).
void MergeForwardOrder(float* __restrict buf, const FFTSetup* s) {
    const int32_t P = s->points;
    const float h = 0.5f / float(P);
    const v4 half = Splat(h);
    const v4 alt = v4{1, -1, 1, -1};
    const float* t = s->splitTwiddles;
    ForEachSplitPair(P, [&](int32_t ra, int32_t rb) {
        float* pa = buf + 4 * ra;
        float* pb = buf + 4 * rb;
        const v4 va = Load(pa), vb = Load(pb);
        const v4 a = __builtin_shufflevector(va, vb, 0, 1, 4, 5);  // bins i, P/2 - i
        const v4 b = __builtin_shufflevector(vb, va, 2, 3, 6, 7);  // bins P - i, P/2 + i
        const v4 sn = Load(t);
        const v4 cs = Load(t + 4);
        t += 8;
        const v4 minus = a - b, plus = a + b;
        const v4 u = __builtin_shufflevector(minus, plus, 0, 5, 2, 7) * alt;  // HRminus, -HIplus
        const v4 v = __builtin_shufflevector(plus, minus, 0, 5, 2, 7);        // HRplus, HIminus
        const v4 pq = u * sn + SwapPairs(u) * cs;                            // p, q
        const v4 na = (v + pq * alt) * half;
        const v4 nb = (v * alt - pq) * half;
        Store(pa, __builtin_shufflevector(na, nb, 0, 1, 6, 7));
        Store(pb, __builtin_shufflevector(na, nb, 2, 3, 4, 5));
    });
    // Bins P/4 and 3P/4 share chunk 1.
    {
        const int32_t* br = s->BitReversed;
        const float sn = s->Twiddles[br[P / 4]], cs = s->Twiddles[br[P / 4] + 1];
        float* a = buf + br[P / 4];
        float* b = buf + br[3 * P / 4];
        const float hrMinus = a[0] - b[0], hrPlus = a[0] + b[0];
        const float hiMinus = a[1] - b[1], hiPlus = a[1] + b[1];
        const float p = hrMinus * sn + hiPlus * cs;
        const float q = hiPlus * -sn + hrMinus * cs;
        a[0] = (hrPlus + p) * h;
        a[1] = (hiMinus - q) * h;
        b[0] = (hrPlus - p) * h;
        b[1] = (-hiMinus - q) * h;
    }
    // The middle bin (at br[P/2] = 2), DC and Nyquist, as MergeFinish.
    const float scale = 1.0f / float(P);
    buf[2] = buf[2] * scale;
    buf[3] = -buf[3] * scale;
    const float b0 = buf[0], b1 = buf[1];
    buf[0] = (b0 + b1) * (scale / 2);
    buf[1] = (b0 - b1) * (scale / 2);
}

// Pairs between the forward's order and natural order (the permutation is
// its own inverse).
void SwapToNatural(float* buf, const FFTSetup* s) {
    for (int32_t i = 0; i < s->points; ++i) {
        const int32_t r = s->BitReversed[i];
        if (r > 2 * i) {
            std::swap(buf[2 * i], buf[r]);
            std::swap(buf[2 * i + 1], buf[r + 1]);
        }
    }
}

}  // namespace

bool FFTLengthValid(int32_t n) {
    return n >= FFTMinLength && n <= FFTMaxLength && (n & (n - 1)) == 0;
}

FFTSetup* FFTCreate(int32_t n) {
    if (!FFTLengthValid(n)) return nullptr;
    const int32_t P = n / 2;

    FFTSetup* s = static_cast<FFTSetup*>(std::calloc(1, sizeof(FFTSetup)));
    if (s == nullptr) {
        std::fputs("Error allocating memory for FFT\n", stderr);
        ExitProcess(ExitHeapExhausted);
    }
    const TableLayout layout = LayoutFor(P);
    const size_t floats = size_t(n) + size_t(layout.pass) + size_t(layout.last) + size_t(layout.split) +
                          2 * size_t(layout.merge);
    s->Twiddles = static_cast<float*>(std::calloc(floats, sizeof(float)));
    if (s->Twiddles == nullptr) {
        std::fputs("Error allocating memory for Sine table.\n", stderr);
        ExitProcess(ExitHeapExhausted);
    }
    s->BitReversed = static_cast<int32_t*>(std::calloc(size_t(P), sizeof(int32_t)));
    if (s->BitReversed == nullptr) {
        std::fputs("Error allocating memory for BitReversed.\n", stderr);
        ExitProcess(ExitHeapExhausted);
    }
    s->points = P;

    for (int32_t i = 0; i < P; ++i) {
        int32_t t = 0;
        for (int32_t mask = P / 2; mask > 0; mask >>= 1) t = (t >> 1) + ((i & mask) ? P : 0);
        s->BitReversed[i] = t;
    }
    for (int32_t i = 0; i < P; ++i) {
        const double a = TwoPi * i / double(n);
        s->Twiddles[s->BitReversed[i]] = float(-std::sin(a));
        s->Twiddles[s->BitReversed[i] + 1] = float(-std::cos(a));
    }

    if (P >= VectorMinPoints) {
        float* rest = s->Twiddles + n;
        s->passTwiddles = rest;
        rest += layout.pass;
        s->lastTwiddles = rest;
        rest += layout.last;
        s->splitTwiddles = rest;
        rest += layout.split;
        s->mergeSines = rest;
        rest += layout.merge;
        s->mergeCosines = rest;
        FillVectorTables(s);
        s->wide = WidePassesAvailable();
    }
    return s;
}

void FFTDestroy(FFTSetup* setup) {
    if (setup == nullptr) return;
    if (setup->points > 0) {
        std::free(setup->Twiddles);
        std::free(setup->BitReversed);
    }
    setup->points = 0;
    std::free(setup);
}

void RealFFT(float* buffer, const FFTSetup* setup) {
    if (setup->points >= VectorMinPoints) {
        if (setup->wide) {
            ComplexPassesWide<false>(buffer, setup);
            SplitVectorWide(buffer, setup);
        } else {
            ComplexPasses<false>(buffer, setup);
            SplitVector(buffer, setup);
        }
    } else {
        ComplexStagesPlain(buffer, setup, false);
        SplitPlain(buffer, setup, 1, setup->points);
        SplitFinish(buffer, setup);
    }
}

void InverseRealFFT(float* buffer, const FFTSetup* setup) {
    if (setup->points >= VectorMinPoints) {
        if (setup->wide) {
            MergeVector(buffer, setup, MergeWide(buffer, setup));
            ComplexPassesWide<true>(buffer, setup);
        } else {
            MergeVector(buffer, setup);
            ComplexPasses<true>(buffer, setup);
        }
    } else {
        MergePlain(buffer, setup, 1, 0.5f);
        MergeFinish(buffer, setup, 1.0f);
        ComplexStagesPlain(buffer, setup, true);
    }
}

void InverseRealFFTFromForward(float* buffer, const FFTSetup* setup) {
    if (setup->points >= VectorMinPoints) {
        MergeForwardOrder(buffer, setup);
        if (setup->wide) InversePassesTransposedWide(buffer, setup);
        else InversePassesTransposed(buffer, setup);
    } else {
        SwapToNatural(buffer, setup);
        InverseRealFFT(buffer, setup);
        SwapToNatural(buffer, setup);
    }
}

// Pair i splits into its top three bits a, its low three bits c and the bits
// m between; its partner is (rev c, rev m, rev a). A tile holds the 64 pairs
// of one m: eight rows of eight consecutive pairs, each row one 64-byte line,
// so both the reads and the writes move whole lines, where swapping pair by
// pair would touch a fresh line at every step.
void FFTPairsToNatural(float* x, const FFTSetup* setup) {
    const int32_t P = setup->points;
    const int32_t* br = setup->BitReversed;
    if (P < 64) {
        for (int32_t i = 0; i < P; ++i) {
            const int32_t r = br[i];
            if (r > 2 * i) {
                std::swap(x[2 * i], x[r]);
                std::swap(x[2 * i + 1], x[r + 1]);
            }
        }
        return;
    }
    static constexpr int32_t Rev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int32_t rowStep = P / 8;  // pairs from one value of a to the next
    // Pairs move two at a time as 16-byte units (the floats' bits as they
    // are): t[4a + k] holds pairs 2k and 2k + 1 of row a.
    typedef uint64_t Two __attribute__((vector_size(16)));
    Two tile[32], partner[32];
    auto load = [&](Two* t, int32_t m) {
        for (int32_t a = 0; a < 8; ++a) std::memcpy(t + 4 * a, x + 2 * (size_t(a) * rowStep + 8 * m), 64);
    };
    // Pair (a, m, c) of t goes to (rev c, mr, rev a): row rev c of mr holds
    // the pairs of column c, in the order rev a. Places 2q and 2q + 1 of that
    // row take rows a = rev 2q and rev 2q + 4 of t, one unpack of two units.
    auto store = [&](const Two* t, int32_t mr) {
#pragma GCC unroll 4
        for (int32_t k = 0; k < 4; ++k) {  // columns c = 2k and 2k + 1
            Two even[4], odd[4];
#pragma GCC unroll 4
            for (int32_t q = 0; q < 4; ++q) {
                const int32_t a = Rev3[2 * q];
                const Two lo = t[4 * a + k], hi = t[4 * (a + 4) + k];
                even[q] = __builtin_shufflevector(lo, hi, 0, 2);
                odd[q] = __builtin_shufflevector(lo, hi, 1, 3);
            }
            std::memcpy(x + 2 * (size_t(Rev3[2 * k]) * rowStep + 8 * mr), even, sizeof even);
            std::memcpy(x + 2 * (size_t(Rev3[2 * k + 1]) * rowStep + 8 * mr), odd, sizeof odd);
        }
    };
    for (int32_t m = 0; m < P / 64; ++m) {
        const int32_t mr = br[8 * m] / 16;  // m with its bits reversed
        if (mr < m) continue;
        load(tile, m);
        if (mr != m) {
            load(partner, mr);
            store(partner, m);
        }
        store(tile, mr);
    }
}

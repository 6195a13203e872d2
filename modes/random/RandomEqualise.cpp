/*
 * Turns the spectra of a control frame into the filter that shapes the drive noise. The gain G of
 * each line is corrected from drive and control power, the amplitude K comes from G and the
 * reference J, and K is then levelled, given edges and transformed into an impulse response and a
 * windowed filter spectrum. No step keeps state of its own: G and K live in the caller's arrays,
 * and the level search writes G back from the K it reached. Bands must come from
 * EqualiseClampBand, because later steps index around them without testing.
 */
#include "modes/random/RandomEqualise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/FFT.h"
#include "modes/random/Random.h"

namespace {

// A gain of exactly 0 could not recover, since EqualiseGainUpdate limits each result to twice the
// old gain. The floor leaves a value that can grow again.
constexpr float GainFloor = 1e-20f;

// A value written into K: 0 (counted, and a fault) when negative or not
// finite.
float Checked(double v, EqualiseReport* r) {
    float f = float(v);
    // The negated comparison also catches NaN, and testing after the narrowing catches a double
    // too large for a float.
    if (!(f >= 0.0f) || !std::isfinite(f)) {
        ++r->nonFinite;
        r->fault |= 0x10;
        return 0.0f;
    }
    return f;
}

}  // namespace

// With H = 1024, a request of 0..2000 becomes 2..1023, while 1500..2000 becomes 1500..1023 and is
// empty. The lower limit of 2 keeps the logarithm of line first - 1 in EqualiseBandEdges away from
// log(0).
EqualiseBand EqualiseClampBand(int32_t first, int32_t last, int32_t H) {
    EqualiseBand b;
    b.first = std::max(first, 2);
    b.last = std::min(last, H - 1);
    b.empty = b.first > b.last;
    return b;
}

double EqualiseInitialGain(double referenceRms, double levelFloor, int32_t H) {
    if (!(referenceRms > 0.0) || !std::isfinite(referenceRms)) return 1.0;
    double root = 10.0 * levelFloor / referenceRms * double(H);
    double g = root * root;
    return std::isfinite(g) ? g : 1.0;
}

// The divisions are integer. N = 4096 and M = 1024 give 10 frames with an initial drive and 5
// without; an M below 1 counts as N, giving 4 and 2.
int32_t EqualiseSettlingFrames(int32_t N, int32_t M, bool initialDrive) {
    if (M < 1) M = N;
    return initialDrive ? 2 * N / M + 2 : N / M + 1;
}

double EqualiseNoiseFloor(const NoiseFloorInputs& in) {
    double X = 0.0, W = 0.0, S = 0.0;
    for (int ch = 0; ch < 4; ++ch) {
        double w = in.weight[ch];
        if (!(w > 0.0) || !std::isfinite(w)) continue;
        X += std::fabs(w * in.unitScale[ch]);
        W += w;
        if (in.band.empty) continue;
        double sum = 0.0;
        for (int32_t k = in.band.first; k <= in.band.last; ++k) sum += in.psd[ch][k];
        S += w * sum;
    }
    // With no usable channel, the scale of channel 0 and a weight of 1 stand in, which avoids 0/0
    // below.
    if (!(X > 0.0)) X = std::fabs(in.unitScale[0]);
    if (!(W > 0.0)) W = 1.0;
    const double floor = X / W;
    double arg = in.df * S / W;
    double a = arg > 0.0 && std::isfinite(arg) ? std::sqrt(arg) : 0.0;
    a = std::max(a, floor);
    if (in.levelFactor <= 0.0 || !(in.referenceRms > 0.0))
        a = std::min({a, 256.0 * floor, 0.0626 * std::max(in.referenceRms, 0.0)});
    else
        a = std::min(a, 0.0626 * in.referenceRms * in.levelFactor);
    double nf = a * a * double(in.N) / in.Fs;
    if (!in.band.empty && in.band.first < in.band.last) nf /= double(in.band.last - in.band.first + 1);
    return std::isfinite(nf) ? nf : 0.0;
}

// A shortfall resets u before the step, so with a minimum of 0.3 that same call returns 0.5, and
// later calls return 0.333, 0.3 and then 0.3 again. The 0.0001 guards the reciprocal against a u
// of zero or less.
double EqualiseUpdateGainStep(double u, float gainReached, float gainTarget, double minimumGain) {
    if (gainReached < gainTarget) u = 1.0;
    if (u > minimumGain) {
        u = 1.0 / (1.0 / std::max(u, 0.0001) + 1.0);
        u = std::max(u, minimumGain);
    }
    return u;
}

void EqualiseGainUpdate(float* G, const float* const power[3], const float* const control[3], const float* weight,
                        int32_t H, double u, double noiseFloor, bool linear) {
    for (int32_t k = 0; k < H; ++k) {
        double num = 0.6 * power[0][k];
        double den = 0.6 * control[0][k];
        // An older frame counts only if it had drive power on this line, and the oldest only if
        // the previous one did too. The weights need no renormalising for the ratio, because num
        // and den drop the same terms.
        if (power[1][k] > 0.0f) {
            num += 0.3 * power[1][k];
            den += 0.3 * control[1][k];
            if (power[2][k] > 0.0f) {
                num += 0.1 * power[2][k];
                den += 0.1 * control[2][k];
            }
        }
        // Both forms give num / (2 x noiseFloor) at the crossover, so the ratio has no jump there.
        // Below it the divisor never falls under noiseFloor, so a vanishing control signal cannot
        // blow up the gain.
        double r = den > 2.0 * noiseFloor ? num / den : num / (noiseFloor + den / 2.0);
        r *= weight[k];
        const double g = G[k];
        double next;
        // The logarithmic form is a weighted geometric mean: g = 1, r = 4 and u = 0.5 give 2,
        // where the linear form gives 2.5. Tiny values take the linear form, which needs no
        // logarithm of zero.
        if (!linear && r >= 1e-20 && g >= 1e-20)
            next = std::exp((1.0 - u) * std::log(g) + u * std::log(r));
        else
            next = u * r + (1.0 - u) * g;
        // This must precede the clamp, which would let a NaN through and turn an infinity into a
        // doubling.
        if (!std::isfinite(next)) next = g;
        next = std::clamp(next, 0.25 * g, 2.0 * g);
        float f = float(next);
        LineStore(G, k, f < GainFloor ? GainFloor : f);
    }
}

void EqualiseAmplitude(float* K, const float* J, const float* G, double scale, int32_t first, int32_t last) {
    for (int32_t k = first; k <= last; ++k) {
        double v = double(J[k]) * scale * (G != nullptr ? double(G[k]) : 1.0);
        // A negative or NaN product fails the comparison and gives 0. Lines outside first..last
        // keep their old contents.
        K[k] = v > 0.0 ? float(std::sqrt(v)) : 0.0f;
    }
}

void EqualiseNotches(float* K, int32_t first, int32_t last, int32_t H) {
    // The five lines k - 2 .. k + 2 must exist: k >= 2 and k + 2 <= H - 1.
    int32_t k = std::max(first + 2, 2);
    // Both limits matter: the first keeps k + 2 inside the band, the second inside the array.
    while (k < last - 1 && k < H - 2) {
        const double a = K[k - 2], b = K[k - 1], c = K[k], d = K[k + 1], e = K[k + 2];
        const double Pb = b * b, Pc = c * c, Pd = d * d;
        if (c < 0.7 * b && c < 0.7 * d && b < 0.7 * a && d < 0.7 * e && Pc < 0.35 * (Pb + Pd)) {
            const double Pa = a * a, Pe = e * e;
            auto side = [&](double Pnear, double Pfar, float* near, float* far) {
                // For amplitudes 10, 5, 1, 5, 10 each side has moved = 1 and rest = 124.5, so the
                // lines become 11.16, 1, 0, 1, 11.16 and the total power stays 251.
                double moved = 2.0 * Pc * Pnear / (Pb + Pd);
                double rest = Pfar + Pnear + Pc / 2.0 - moved;
                if (rest > 0.0) {
                    *near = float(std::sqrt(moved));
                    *far = float(std::sqrt(rest));
                } else {
                    double all = Pfar + Pnear + Pc / 2.0;
                    *near = 0.0f;
                    *far = all > 0.0 ? float(std::sqrt(all)) : 0.0f;
                }
            };
            side(Pb, Pa, &K[k - 1], &K[k - 2]);
            K[k] = 0.0f;
            side(Pd, Pe, &K[k + 1], &K[k + 2]);
            // The next window starts at k + 1, so it sees the rewritten upper side but not the
            // zeroed centre.
            k += 3;
        } else {
            k += 1;
        }
    }
}

EqualiseReport EqualiseLevelSearch(float* K, float* G, const float* J, EqualiseBand band, double scale,
                                   double gainReached, int32_t H, bool muted) {
    EqualiseReport r;
    double a = 0.0;
    if (!muted) {
        if (band.empty) {
            r.fault |= 0x10;
        } else {
            double sK = 0.0, sJ = 0.0;
            for (int32_t k = band.first; k <= band.last; ++k) {
                sK += double(K[k]) * K[k];
                sJ += J[k];
            }
            if (!(sJ >= 1e-20)) {
                r.fault |= 0x10;
            } else {
                // a is the multiple of J whose power fills the gap to 2H x gainReached^2. With H =
                // 1024, gainReached = 0.5, K all zero and sJ = 256, the target is 512 and a = 2.
                // If K already exceeds the target, a is negative and becomes 0, so this search
                // never lowers K.
                a = (gainReached * gainReached * 2.0 * H - sK) / sJ;
                if (!(a >= 0.0) || !std::isfinite(a)) a = 0.0;
            }
        }
    }
    if (band.empty) return r;
    for (int32_t k = band.first; k <= band.last; ++k) {
        double v = double(K[k]) + std::sqrt(std::max(double(J[k]), 0.0) * a);
        float f = float(v);
        if (!(f >= 0.0f) || !std::isfinite(f)) {
            ++r.nonFinite;
            r.fault |= 0x10;
            f = 0.0f;
        }
        K[k] = f;
    }
    // G is recomputed even when muted or when a is 0, so that it matches the K just checked. Lines
    // with almost no reference keep their old G, as the quotient would be meaningless there.
    for (int32_t k = band.first; k <= band.last; ++k)
        if (J[k] > 1e-20f) {
            float g = float(double(K[k]) * K[k] / (scale * J[k]));
            if (std::isfinite(g)) LineStore(G, k, g);
        }
    return r;
}

EqualiseReport EqualiseBandEdges(float* K, EqualiseBand band, int32_t H, double df) {
    EqualiseReport r;
    if (band.empty) {
        std::fill(K, K + H, 0.0f);
        return r;
    }
    const int32_t first = band.first, last = band.last;
    // The band is checked first because the shoulder and the extrapolation below both read its
    // edge lines.
    for (int32_t k = first; k <= last; ++k) K[k] = Checked(K[k], &r);
    // With K[last] = 2 the next two lines get 2 and 1.7, and the rest 0. Lines that would fall
    // beyond H are dropped.
    if (last + 1 < H) K[last + 1] = Checked(K[last], &r);
    if (last + 2 < H) K[last + 2] = Checked(0.85 * K[last + 1], &r);
    for (int32_t k = last + 3; k < H; ++k) K[k] = 0.0f;

    if (K[first] > 1e-20f && first + 1 <= last && K[first + 1] > 1e-20f) {
        const double yA = std::log(double(K[first]));
        // Only a rising edge is extrapolated; otherwise yB = yA and the line below gets 0.8 x
        // K[first]. For first = 2, K[2] = 1 and K[3] = 1.5, the extended slope gives 0.5, stored
        // as 0.4.
        const double yB = K[first] < K[first + 1] ? std::log(double(K[first + 1])) : yA;
        const double lf0 = std::log((first - 1) * df), lf1 = std::log(first * df), lf2 = std::log((first + 1) * df);
        K[first - 1] = Checked(0.8 * std::exp(yA + (lf1 - lf0) * (yA - yB) / (lf2 - lf1)), &r);
    } else {
        K[first - 1] = 0.0f;
    }
    // Lines 0 .. first - 2: zero, so that a band edge that moved up leaves no
    // old shoulder behind.
    for (int32_t k = 0; k <= first - 2; ++k) K[k] = 0.0f;
    return r;
}

void EqualiseImpulseResponse(const float* K, int32_t H, const FFTSetup* setupN, float* work, float* h) {
    work[0] = K[0];
    work[1] = 0.0f;
    for (int32_t k = 1; k < H; ++k) {
        // Flipping the sign of odd lines shifts the response by N/2 samples. Without it the peak
        // would sit at sample 0, with half the response wrapped round to the end.
        work[2 * k] = (k & 1) != 0 ? -K[k] : K[k];
        work[2 * k + 1] = 0.0f;
    }
    EqualiseImpulseFromBins(work, H, setupN, h);
}

void EqualiseImpulseFromBins(float* work, int32_t H, const FFTSetup* setupN, float* h) {
    InverseRealFFT(work, setupN);
    // The reordering has to follow the inverse transform and precede the copy, since h is promised
    // in natural order. h and work must not overlap.
    FFTPairsToNatural(work, setupN);
    std::memcpy(h, work, sizeof(float) * size_t(2 * H));
}

EqualiseReport EqualiseDriveFilter(const float* h, const float* window, int32_t N, int32_t M,
                                   const FFTSetup* setup2N, float* work, float* filter, float* filterRms) {
    EqualiseReport r;
    double E = 0.0;
    for (int32_t i = 0; i < N; ++i) {
        float x = h[i] * window[i];
        work[i] = x;
        E += double(x) * x;
    }
    if (!(E >= 0.0) || !std::isfinite(E)) {
        ++r.nonFinite;
        r.fault |= 0x10;
        // One NaN sample would spread through the transform to the whole spectrum, so the entire
        // block is cleared.
        std::memset(work, 0, sizeof(float) * size_t(N));
        E = 0.0;
    }
    float rms = float(std::sqrt(E));
    if (!std::isfinite(rms)) {
        ++r.nonFinite;
        r.fault |= 0x10;
        rms = 0.0f;
    }
    *filterRms = rms;
    std::memset(work + N, 0, sizeof(float) * size_t(N));
    RealFFT(work, setup2N);
    // A nearly silent filter is left unnormalised instead of being divided by almost zero. For rms
    // = 0.5, N = 4096 and M = 1024 the factor is 2 x 0.25 = 0.5.
    double s = rms > 1e-18f ? 1.0 / rms : 1.0;
    if (M < N) s *= double(M) / double(N);
    const float sf = float(s);
    FFTPairsToNatural(work, setup2N);
    for (int32_t i = 0; i < 2 * N; ++i) filter[i] = sf * work[i];
    return r;
}

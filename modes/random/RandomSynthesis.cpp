#include "modes/random/RandomSynthesis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <numbers>

#include "core/Alloc.h"

RandomNoise RandomProcessNoise;

namespace {

constexpr double Two31 = 2147483648.0;
constexpr double HalfDrawRange = 1073741823.5;  // mean of a draw 0 .. 2^31 - 1

// Clamp that sends a value that is not a number to the lower bound.
double ClampOrLow(double v, double lo, double hi) {
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}

// Impulse threshold for an event probability per sample: a draw below it
// starts an impulse. At most 2^31 (every draw), 0 for a probability too small
// to ever start one (or not a number).
uint32_t ThresholdFor(double prob) {
    return uint32_t(ClampOrLow(std::floor(prob * 2147483647.0 + prob + 0.5), 0.0, Two31));
}

// Samples without an impulse after one, for a refractory fraction c of the
// mean spacing 1/rate; a tiny rate saturates instead of overflowing.
int32_t RefractoryFor(double c, double rate) {
    return int32_t(ClampOrLow(std::floor(c / rate), 0.0, 2147483647.0));
}

// Impulse probability after the refractory count R for a mean spacing
// 1/rate: one impulse in every 1/rate samples on average.
double ProbabilityAfter(double rate, int32_t R) {
    const double d = 1.0 / rate - double(R);
    return d > 1.0 ? 1.0 / d : 1.0;
}

// Mean events per sample for refractory count R and threshold P.
double EventRate(int32_t R, uint32_t P) {
    const double pp = double(P) / Two31;
    if (pp > 0) return 1.0 / (double(R) + 1.0 / pp);
    return R > 0 ? 1.0 / double(R) : 0.0;
}

void ModulationOff(KurtosisEnvelope& e) {
    e.threshold = 0;
    e.gapCounter = 0;
    e.baseGain = 1.0;
    e.refractoryCount = 0;
    e.impulseScale = 0;
    e.impulseOffset = 0;
}

void CountGap(KurtosisEnvelope& e) {
    if (e.gapCounter < std::numeric_limits<int32_t>::max()) ++e.gapCounter;
}

float WordOrDefault(float word, float fallback) { return std::isfinite(word) ? word : fallback; }

void ClearTables(KurtosisFeedback& f) {
    std::fill(std::begin(f.weight), std::end(f.weight), 0.0);
    std::fill(std::begin(f.second), std::end(f.second), 0.0);
    std::fill(std::begin(f.fourth), std::end(f.fourth), 0.0);
}

bool PowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

// ---- Kurtosis modulation -------------------------------------------------------

void KurtosisStatistics(KurtosisEnvelope& e, float tau, float rate, float refractory, float mix, double Fs) {
    e.envelopeGain = 0;
    e.envelopeCoefficient = 0;
    e.impulseUnit = KurtosisImpulseUnit;
    std::fill(std::begin(e.moments), std::end(e.moments), 0.0);
    const double tauFs = double(tau) * Fs;
    // A period that is not finite, or so long that the pole rounds to 1, has
    // no envelope: the moments would divide by zero.
    if (Fs > 0 && std::isfinite(tauFs) && tauFs > 1) {
        const double q = std::exp(-2.0 * std::numbers::pi / tauFs);
        const double u = 1.0 - q;
        if (u > 0) {
            // The envelope's response to an impulse follows (k + 1) q^k; D
            // normalises its peak (at sample n - 2) to 1.
            const double lnq = std::log(q);
            const double n = std::max(std::floor((lnq - 1.0) / lnq + 0.5), 2.0);
            const double D = 1.0 / (std::pow(q, n - 2.0) * (n - 1.0));
            const double q2 = q * q, q3 = q2 * q, q4 = q2 * q2;
            const double m1 = D / (u * u);
            const double m2 = D * D * (1.0 + q2) / std::pow(1.0 - q2, 3.0);
            const double m3 = D * D * D * (1.0 + 4.0 * q3 + q3 * q3) / std::pow(1.0 - q3, 4.0);
            const double m4 = D * D * D * D * (1.0 + 11.0 * q4 + 11.0 * q4 * q4 + q4 * q4 * q4) / std::pow(1.0 - q4, 5.0);
            const double U = m1 * KurtosisImpulseUnit / Fs;
            if (std::isfinite(m1) && std::isfinite(m2) && std::isfinite(m3) && std::isfinite(m4) && std::isfinite(U)) {
                e.envelopeCoefficient = u;
                e.envelopeGain = Fs * u;
                e.moments[0] = m1;
                e.moments[1] = m2;
                e.moments[2] = m3;
                e.moments[3] = m4;
                e.impulseUnit = U;
            }
        }
    }
    e.rate = (rate > 0 && Fs > 0) ? std::min(double(rate) / Fs, 1.0) : 0.0;
    e.refractoryFraction = ClampOrLow(refractory, 0.0, 1.0);
    e.mix = ClampOrLow(mix, 0.0, 1.0);
}

void KurtosisSolve(KurtosisEnvelope& e, double k) {
    if (!(k > 3.0) || !std::isfinite(k)) {
        ModulationOff(e);
        return;
    }
    // Impulse height s (relative to the base gain) that gives kurtosis k for
    // impulses of one size without an envelope; sigma = s - 1 is what an
    // impulse adds.
    const double s = std::sqrt(k / 3.0 - 1.0) + std::sqrt(k / 3.0);
    const double sigma = s - 1.0;
    const double p = e.mix;
    const double r = e.rate;
    const double c = e.refractoryFraction;
    // Moments 2 to 4 of the uniformly spread part of the impulse amplitude.
    const double a = sigma * (1.0 - p);
    const double e2 = 4.0 / 3.0 * a * a;
    const double e3 = 2.0 * a * a * a;
    const double e4 = 3.2 * a * a * a * a;
    double f0;
    if (e.envelopeGain <= 0) {
        if (r > 0) {
            e.refractoryCount = RefractoryFor(c, r);
            e.threshold = ThresholdFor(ProbabilityAfter(r, e.refractoryCount));
        } else {
            e.refractoryCount = 0;
            // Impulses of probability 1/(s^2 + 1) give kurtosis k for a mix
            // of 1 (a share of 2^31 here, not of 2^31 - 1 as above).
            e.threshold = std::max(uint32_t(ClampOrLow(std::floor(Two31 / (s * s + 1.0) + 0.5), 0.0, Two31)), 1u);
        }
        const double lambda = EventRate(e.refractoryCount, e.threshold);
        f0 = 1.0 / std::sqrt(1.0 + lambda * (2.0 * sigma + e2));
    } else {
        const double m1 = e.moments[0], m2 = e.moments[1], m3 = e.moments[2], m4 = e.moments[3];
        const double T1 = 4.0 * sigma * sigma * sigma * (m1 * m1 * m1 - 3.0 * m1 * m2 + 2.0 * m3) +
                          6.0 * sigma * sigma * e2 * (m1 * m1 * m2 - m2 * m2 - 2.0 * m1 * m3 + 2.0 * m4);
        const double T2 = sigma * sigma * sigma * sigma *
                          (m1 * m1 * m1 * m1 - 6.0 * m1 * m1 * m2 + 3.0 * m2 * m2 + 8.0 * m1 * m3 - 6.0 * m4);
        const double Q1 = 2.0 * m1 * sigma + m2 * e2;
        const double Q2 = (m1 * m1 - m2) * sigma * sigma;
        const double V = 2.0 * (3.0 * e2 * e2 * (m2 * m2 - m4) + 4.0 * e3 * sigma * (m1 * m3 - m4) +
                                6.0 * sigma * sigma * (m1 * m1 - m2) + 12.0 * e2 * sigma * (m1 * m2 - m3));
        const double K4 = e4 * m4 + 4.0 * e3 * m3 + 6.0 * e2 * m2 + 4.0 * sigma * m1;
        const double C4 = 2.0 * T2 * Q1 - Q2 * T1;
        const double C3 = 4.0 * T2 + Q1 * T1 - V * Q2;
        const double C2 = 3.0 * T1 - 3.0 * K4 * Q2;
        const double C1 = V - (4.0 * Q2 + Q1 * K4);
        const double C0 = K4 - 2.0 * Q1;
        // Event probability per sample: the host's rate, or the root of the
        // quartic by Newton's method with steps limited to 90 % of x, so x
        // stays positive.
        double x = r;
        if (!(r > 0)) {
            x = 0.2;
            for (int32_t step = 0; step < 100; ++step) {
                const double value = (((C4 * x + C3) * x + C2) * x + C1) * x + C0;
                const double slope = ((4.0 * C4 * x + 3.0 * C3) * x + 2.0 * C2) * x + C1;
                const double delta = slope == 0 ? 0.0 : ClampOrLow(value / slope, -0.9 * x, 0.9 * x);
                x -= delta;
                if (std::fabs(delta) <= 1e-10 * x) break;
            }
        }
        double prob = x;
        e.refractoryCount = 0;
        if (x > 0) {
            e.refractoryCount = RefractoryFor(c, x);
            prob = ProbabilityAfter(x, e.refractoryCount);
        }
        e.threshold = ThresholdFor(prob);
        const double lambda = EventRate(e.refractoryCount, e.threshold);
        const double Q = 1.0 + Q1 * lambda + Q2 * lambda * lambda;
        f0 = Q > 0 ? 1.0 / std::sqrt(Q) : std::sqrt((1.0 + s * s) / (2.0 * s * s));
    }
    e.baseGain = f0;
    const double V0 = f0 * sigma * e.impulseUnit;
    e.impulseOffset = HalfDrawRange * V0 * p;
    e.impulseScale = V0 * (1.0 - p);
}

float KurtosisModulate(KurtosisEnvelope& e, RandomGenerator& g, float x) {
    if (e.threshold == 0) return x;
    double d = 0;
    if (e.gapCounter < e.refractoryCount) {
        CountGap(e);
    } else if (uint32_t(RandomNext(g)) >= e.threshold) {
        CountGap(e);
    } else {
        d = double(RandomNext(g)) * e.impulseScale + e.impulseOffset;
        e.gapCounter = 0;
    }
    if (e.envelopeGain > 0) {
        // Double pole at q = 1 - u: an impulse raises the gain from the next
        // sample on, along g u^2 (k + 1) q^k.
        const double u = e.envelopeCoefficient;
        const double w = e.position, v = e.velocity;
        const double next = w + u * v;
        e.velocity = v + d - u * (w + 2.0 * v);
        e.position = next;
        return float(double(x) * (e.baseGain + e.envelopeGain * next));
    }
    return float(double(x) * (e.baseGain + d));
}

float RandomNoiseSample(RandomNoise& noise) {
    const float x = GaussianSample(noise.generator, noise.tables);
    return KurtosisModulate(noise.envelope, noise.generator, x);
}

// ---- Kurtosis feedback -----------------------------------------------------------

void KurtosisFeedbackRunStart(KurtosisFeedback& f, KurtosisEnvelope& e) {
    f.setting = 3.0;
    KurtosisSolve(e, 3.0);
    ClearTables(f);
}

void KurtosisFeedbackTakeWords(KurtosisFeedback& f, KurtosisEnvelope& e, const KurtosisWords& w, double Fs) {
    const KurtosisWords& d = KurtosisDefaultWords;
    KurtosisStatistics(e, WordOrDefault(w.period, d.period), WordOrDefault(w.rate, d.rate),
                       WordOrDefault(w.refractory, d.refractory), WordOrDefault(w.mix, d.mix), Fs);
    f.loopGain = WordOrDefault(w.loopGain, d.loopGain);
    f.target = WordOrDefault(w.target, d.target);
    ClearTables(f);
}

int32_t KurtosisControlChannel(const float weights[4]) {
    for (int32_t ch = 0; ch < 4; ++ch)
        if (weights[ch] > 0) return ch;
    return 0;
}

double KurtosisTableEstimate(KurtosisFeedback& f, double t, double a, double b) {
    if (!(t > 2.0) || !(t < double(KurtosisTableLength - 1))) return std::numeric_limits<double>::quiet_NaN();
    const int32_t i = int32_t(std::floor(t));
    const double fr = t - double(i);
    // Old frames weigh at most 100 frames' worth, so the tables follow a
    // plant that changes.
    for (int32_t bin = i; bin <= i + 1; ++bin) {
        if (f.weight[bin] > 100.0) {
            const double scale = 100.0 / f.weight[bin];
            f.second[bin] *= scale;
            f.fourth[bin] *= scale;
            f.weight[bin] = 100.0;
        }
    }
    f.weight[i] += 1.0 - fr;
    f.weight[i + 1] += fr;
    f.second[i] += (1.0 - fr) * a;
    f.second[i + 1] += fr * a;
    f.fourth[i] += (1.0 - fr) * b;
    f.fourth[i + 1] += fr * b;
    // A bin that never took a frame (weight fraction 0) has no estimate; it
    // must not turn the other one into 0/0.
    auto estimate = [&f](int32_t bin) {
        const double A = f.second[bin];
        return A > 0 ? f.weight[bin] * f.fourth[bin] * double(bin) / (A * A) : std::numeric_limits<double>::quiet_NaN();
    };
    const double ki = estimate(i), kj = estimate(i + 1);
    const bool hasI = f.second[i] > 0, hasJ = f.second[i + 1] > 0;
    if (hasI && hasJ) return ki > kj ? (ki + kj) / 2.0 : ki + fr * (kj - ki);
    return hasI ? ki : kj;
}

void KurtosisFeedbackFrame(KurtosisFeedback& f, KurtosisEnvelope& e, const KurtosisFrame& frame) {
    if (!(frame.driving && f.target > 3.0 && frame.clipMode == 3)) {
        f.setting = 3.0;
        KurtosisSolve(e, 3.0);
        return;
    }
    if (frame.samples == nullptr || frame.M <= 0) return;
    // In double: x^4 of a large sample overflows a float.
    double S2 = 0, S4 = 0;
    for (int32_t n = 0; n < frame.M; ++n) {
        const double x2 = double(frame.samples[n]) * double(frame.samples[n]);
        S2 += x2;
        S4 += x2 * x2;
    }
    const double rho = frame.controlRms;
    if (!(S2 > 0) || !(rho > 0)) return;
    const double M = double(frame.M);
    static const double ln3 = std::log(3.0);
    static const double step = (std::log(100.0) - ln3) / double(KurtosisTableLength);
    const double t = (std::log(f.setting) - ln3) / step;
    double kk;
    if (t > 2.0 && std::floor(t) < double(KurtosisTableLength - 1)) {
        const double rho2 = rho * rho;
        kk = KurtosisTableEstimate(f, t, S2 / (rho2 * M), S4 / (t * M * rho2 * rho2));
    } else {
        kk = M * S4 / (S2 * S2);
    }
    if (!std::isfinite(kk)) return;  // keep the setting
    f.setting = ClampOrLow(f.setting + f.loopGain * (f.target - kk), 3.0, 1000.0);
    KurtosisSolve(e, f.setting);
}

// ---- Synthesis ----------------------------------------------------------------

bool RandomSynthesisCreate(RandomSynthesis& s, int32_t N, int32_t M) {
    if (!PowerOfTwo(N) || !PowerOfTwo(M) || M > N || N > FFTMaxLength / 2 || !FFTLengthValid(2 * N)) return false;
    s.N = N;
    s.M = M;
    s.setup = FFTCreate(2 * N);
    s.noise = AllocFloat(2 * N);
    s.product = AllocFloat(2 * N);
    s.history = AllocFloat(3 * N);
    return true;
}

void RandomSynthesisDestroy(RandomSynthesis& s) {
    FFTDestroy(s.setup);
    std::free(s.noise);
    std::free(s.product);
    std::free(s.history);
    s = RandomSynthesis{};
}

void OverlapAddNoiseFrame(RandomSynthesis& s, float* out, const float* filter) {
    const int32_t N = s.N, M = s.M;
    float* x = s.noise;
    float* p = s.product;
    float* h = s.history;
    std::memcpy(x, RandomNoiseFrame(s), sizeof(float) * size_t(N));
    std::memset(x + N, 0, sizeof(float) * size_t(N));
    RealFFT(x, s.setup);
    FFTPairsToNatural(x, s.setup);
    // Product in natural bin order, as the inverse transform takes it.
    p[0] = filter[0] * x[0];
    p[1] = filter[1] * x[1];
    for (int32_t j = 1; j < N; ++j) {
        const float fr = filter[2 * j], fi = filter[2 * j + 1];
        p[2 * j] = fr * x[2 * j] - fi * x[2 * j + 1];
        p[2 * j + 1] = fr * x[2 * j + 1] + fi * x[2 * j];
    }
    InverseRealFFT(p, s.setup);
    FFTPairsToNatural(p, s.setup);
    // p now holds the 2N samples of this frame's convolution.
    for (int32_t n = 0; n < M; ++n) out[n] = p[n] + h[n];
    const int32_t overlap = 2 * N - 2 * M;
    for (int32_t n = 0; n < overlap; ++n) h[n] = p[n + M] + h[n + M];
    for (int32_t n = overlap; n < 2 * N - M; ++n) h[n] = p[n + M];
}

void SynthesizeRandomBlock(RandomSynthesis& s, RandomNoise& noise, float* out, const float* filter) {
    const int32_t N = s.N, M = s.M;
    float* frame = s.history + 2 * N;
    if (M < N) std::memmove(frame, frame + M, sizeof(float) * size_t(N - M));
    for (int32_t n = N - M; n < N; ++n) frame[n] = RandomNoiseSample(noise);
    OverlapAddNoiseFrame(s, out, filter);
}

#include "dsp/Window.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/Alloc.h"

namespace {

constexpr double Pi = 3.14159265358979;
constexpr double TwoPi = 6.28318530717958;
constexpr double FourPi = 12.56637061435916;

// 10^(1/20): one decibel of amplitude.
constexpr double DecibelRatio = 1.12201845430196;

void Blackman(float* v, int32_t n) {
    const double M = n - 1;
    for (int32_t i = 0; i < n; ++i) v[i] = float(0.42 - 0.5 * std::cos(TwoPi * i / M) + 0.08 * std::cos(FourPi * i / M));
}

void RaisedCosine(float* v, int32_t n, double a) {
    const double M = n - 1;
    for (int32_t i = 0; i < n; ++i) v[i] = float(a - (1 - a) * std::cos(TwoPi * i / M));
}

void SincLobe(float* v, int32_t n) {
    const double c = n / 2 - 0.5;
    for (int32_t i = 0; i < n; ++i) {
        const double t = Pi * (i - c);  // never 0: c is half an integer
        v[i] = float(std::sin(t / c) * c / t);
    }
}

void PiecewiseCubic(float* v, int32_t n) {
    const int32_t h = n / 2;
    // Half-width (N-1)/2 in real arithmetic, so that the end samples are 0
    // (in integer arithmetic they come out slightly negative).
    const double halfWidth = (n - 1) / 2.0;
    for (int32_t j = 0; j < h; ++j) {
        const double u = (j + 0.5) / halfWidth;
        const double w = (j < n / 4) ? 1 - 6 * u * u * (1 - u) : 2 * (1 - u) * (1 - u) * (1 - u);
        v[h + j] = float(w);
        v[h - 1 - j] = float(w);
    }
}

void Triangle(float* v, int32_t n) {
    const int32_t h = n / 2;
    for (int32_t i = 0; i < n; ++i) v[i] = float(i < h ? i + 1 : n - i);
}

void Tapered(float* v, int32_t n) {
    for (int32_t i = 0; i < n; ++i) v[i] = 1.0f;
    // Two linear tapers of 128 samples; below 256 samples they meet in the
    // middle instead of writing past either end.
    const int32_t taper = n / 2 < 128 ? n / 2 : 128;
    for (int32_t k = 0; k < taper; ++k) {
        v[k] = float((k + 1) / 128.0);
        v[n - 1 - k] = float((k + 1) / 128.0);
    }
}

void ExpWindow(float* v, int32_t n, double b) {
    const int32_t h = n / 2;
    for (int32_t j = 0; j < h; ++j) {
        const double a = (j + 0.5) / (h - 0.5);
        const double value = ExpSeries(b * std::sqrt(1 - a * a));
        v[h - 1 - j] = float(value);
        v[h + j] = float(value);
    }
}

// T_n(g) for even n.
double ChebyshevPolynomial(int32_t n, double g) {
    if (g > 1) return std::cosh(n * ArcCosh(g));
    // Below -1 the arc cosine is undefined; for even n, T_n(g) = T_n(-g).
    if (g < -1) return std::cosh(n * ArcCosh(-g));
    return std::cos(n * std::acos(g));
}

void ChebyshevWindow(float* v, int32_t n, double attenuation, float* q, const FFTSetup* setup) {
    const int32_t h = n / 2;
    const double r = std::pow(DecibelRatio, attenuation);
    const double x0 = std::cosh(ArcCosh(r) / n);
    const double d = x0 * Pi / n;
    double sign = 1;
    for (int32_t k = 0; k < h; ++k) {
        q[2 * k] = float(ChebyshevPolynomial(n, x0 * std::cos(d * k)) * sign);
        q[2 * k + 1] = 0;
        sign = -sign;
    }
    q[1] = float(ChebyshevPolynomial(n, x0 * std::cos(d * h)) * sign);
    InverseRealFFT(q, setup);
    for (int32_t j = 0; j < h; ++j) {
        v[2 * j] = q[setup->BitReversed[j]];
        v[2 * j + 1] = q[setup->BitReversed[j] + 1];
    }
    v[0] = 0;
}

void RecurrenceWindow(float* v, int32_t n, double x) {
    const int32_t h = n / 2;
    const double M = n - 1;
    const double g = (std::cos(TwoPi / M) + 1) / (std::cos(TwoPi * x / M) + 1);
    const double e = 2 * (g - 1);
    // Coefficients of T_(k-2) and T_(k-1); T_k is built over T_(k-2), whose
    // entries above k-2 are still zero.
    double* older = AllocDouble(h + 2);
    double* newer = AllocDouble(h + 2);
    double* sum = AllocDouble(h + 1);
    older[0] = 1;
    newer[0] = g - 1;
    newer[1] = g / 2;
    sum[0] = e + 1;
    sum[1] = g;
    for (int32_t k = 2; k <= h; ++k) {
        const double first = e * newer[0] + 2 * g * newer[1] - older[0];
        for (int32_t j = k; j >= 1; --j) older[j] = g * (newer[j - 1] + newer[j + 1]) + e * newer[j] - older[j];
        older[0] = first;
        for (int32_t j = 0; j <= k; ++j) sum[j] += 2 * older[j];
        double* t = older;
        older = newer;
        newer = t;
    }
    for (int32_t j = 0; j <= h; ++j) v[h - 1 + j] = float(sum[j]);
    for (int32_t j = 1; j < h; ++j) v[h - 1 - j] = float(sum[j]);
    std::free(older);
    std::free(newer);
    std::free(sum);
}

void Construct(float* v, WindowType type, int32_t n, float* scratch, const FFTSetup* setup) {
    if (type < 0 || type >= WindowTypeCount) type = 0;
    switch (type) {
        case 0: Blackman(v, n); break;
        case 1: RaisedCosine(v, n, 0.546); break;
        case 2: RaisedCosine(v, n, 0.5); break;
        case 3: SincLobe(v, n); break;
        case 4: PiecewiseCubic(v, n); break;
        case 5: Triangle(v, n); break;
        case 6: Tapered(v, n); break;
        case 7:
            for (int32_t i = 0; i < n; ++i) v[i] = 1.0f;
            break;
        default:
            if (type <= 21) ExpWindow(v, n, type - 7);
            else if (type <= 32) ChebyshevWindow(v, n, 40 + 10 * (type - 22), scratch, setup);
            else RecurrenceWindow(v, n, 1 + 0.5 * (type - 33));
            break;
    }
}

bool AllFinite(const float* v, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Factor of the normalisation; 0 when the window gives nothing to scale by
// (a sum or sum of squares that is not positive and finite).
float NormalisationFactor(const float* v, int32_t n, int32_t normalisation) {
    const int32_t h = n / 2;
    if (normalisation == WindowNormaliseSum) {
        double s = 0;
        for (int32_t i = 0; i < n; ++i) s += v[i];
        return (s > 0 && std::isfinite(2 / s)) ? float(2 / s) : 0.0f;
    }
    if (normalisation == WindowNormaliseRms) {
        double s = 0;
        for (int32_t i = 0; i < n; ++i) s += double(v[i]) * v[i];
        return (s > 0 && std::isfinite(2 / s)) ? float(std::sqrt(2 / s)) : 0.0f;
    }
    double m = 0;
    for (int32_t i = h - 4; i <= h + 3; ++i)
        if (v[i] > m) m = v[i];
    return (m > 0 && std::isfinite(1 / m)) ? float(1 / m) : 0.0f;
}

}  // namespace

double ExpSeries(double x) {
    const double y = x / 2;
    double term = 1, sum = 1;
    for (int k = 1; k < 30; ++k) {
        term *= y / k;
        sum += term;
    }
    return sum;
}

double ArcCosh(double x) { return x >= 1 ? std::log(x + std::sqrt(x * x - 1)) : 1.0; }

int32_t MakeWindow(float* values, WindowType type, int32_t n, int32_t normalisation, float* scratch,
                   const FFTSetup* setup) {
    if (values == nullptr || n < WindowMinLength || (n & 1) != 0) return WindowRefused;
    const bool spectral = type >= 22 && type <= 32;
    if (spectral && (scratch == nullptr || setup == nullptr || setup->points != n / 2)) return WindowRefused;

    int32_t result = WindowMade;
    Construct(values, type, n, scratch, setup);
    if (!AllFinite(values, n)) {
        Construct(values, 0, n, scratch, setup);
        result = WindowFallback;
    }
    const float factor = NormalisationFactor(values, n, normalisation);
    for (int32_t i = 0; i < n; ++i) values[i] = values[i] * factor;
    return result;
}

float WindowAndPeak(const float* x, const float* window, float* out, int32_t n) {
    // The peak is taken on the bit patterns of |x|: for non-negative floats
    // their order as integers is the order of the values, and every NaN
    // pattern lies above infinity. That keeps the loop free of branches and
    // of the loop-carried compare of a float maximum.
    typedef float f4 __attribute__((vector_size(16)));
    typedef int32_t i4 __attribute__((vector_size(16)));
    const i4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    i4 peak0 = {0, 0, 0, 0}, peak1 = peak0;
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        f4 x0, x1, w0, w1;
        std::memcpy(&x0, x + i, sizeof x0);
        std::memcpy(&x1, x + i + 4, sizeof x1);
        std::memcpy(&w0, window + i, sizeof w0);
        std::memcpy(&w1, window + i + 4, sizeof w1);
        const f4 y0 = x0 * w0, y1 = x1 * w1;
        std::memcpy(out + i, &y0, sizeof y0);
        std::memcpy(out + i + 4, &y1, sizeof y1);
        // Patterns with the sign cleared are non-negative, so the signed
        // compare orders them as unsigned values.
        const i4 a0 = reinterpret_cast<i4>(x0) & magnitude, a1 = reinterpret_cast<i4>(x1) & magnitude;
        peak0 = a0 > peak0 ? a0 : peak0;
        peak1 = a1 > peak1 ? a1 : peak1;
    }
    peak0 = peak1 > peak0 ? peak1 : peak0;
    int32_t bits = 0;
    for (int32_t lane = 0; lane < 4; ++lane) bits = std::max(bits, int32_t(peak0[lane]));
    for (; i < n; ++i) {
        out[i] = x[i] * window[i];
        int32_t a;
        std::memcpy(&a, x + i, sizeof a);
        bits = std::max(bits, a & 0x7fffffff);
    }
    float peak;
    std::memcpy(&peak, &bits, sizeof peak);
    return peak;
}

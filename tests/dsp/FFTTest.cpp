#include "dsp/FFT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/dsp/RefVectors.h"

namespace {

struct SetupHolder {
    explicit SetupHolder(int32_t n) : s(FFTCreate(n)) {}
    ~SetupHolder() { FFTDestroy(s); }
    FFTSetup* s;
};

// Natural-order complex bins 0..N/2 of our forward output.
std::vector<std::pair<double, double>> Bins(const std::vector<float>& buf, const FFTSetup* s) {
    const int32_t P = s->points;
    std::vector<std::pair<double, double>> X(P + 1);
    X[0] = {buf[0], 0.0};
    X[P] = {buf[1], 0.0};
    for (int32_t k = 1; k < P; ++k) X[k] = {buf[s->BitReversed[k]], buf[s->BitReversed[k] + 1]};
    return X;
}

// Our inverse input (natural order) from complex bins 0..N/2.
std::vector<float> Packed(const std::vector<std::pair<double, double>>& X) {
    const size_t P = X.size() - 1;
    std::vector<float> buf(2 * P);
    buf[0] = float(X[0].first);
    buf[1] = float(X[P].first);
    for (size_t k = 1; k < P; ++k) {
        buf[2 * k] = float(X[k].first);
        buf[2 * k + 1] = float(X[k].second);
    }
    return buf;
}

// Complex bins 0..N/2 placed where our forward leaves them (Bins undone).
std::vector<float> InForwardLayout(const std::vector<std::pair<double, double>>& X, const FFTSetup* s) {
    const int32_t P = s->points;
    std::vector<float> buf(2 * size_t(P));
    buf[0] = float(X[0].first);
    buf[1] = float(X[P].first);
    for (int32_t k = 1; k < P; ++k) {
        buf[s->BitReversed[k]] = float(X[k].first);
        buf[s->BitReversed[k] + 1] = float(X[k].second);
    }
    return buf;
}

// Time samples of our inverse output in natural order.
std::vector<double> Samples(const std::vector<float>& buf, const FFTSetup* s) {
    std::vector<double> x(2 * s->points);
    for (int32_t i = 0; i < s->points; ++i) {
        x[2 * i] = buf[s->BitReversed[i]];
        x[2 * i + 1] = buf[s->BitReversed[i] + 1];
    }
    return x;
}

double MaxAbs(const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

std::vector<float> Noise(int32_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<float> x(n);
    for (float& v : x) v = d(gen);
    return x;
}

TEST(FFTCreate, TablesOfSixteenPoints) {
    SetupHolder h(16);
    ASSERT_NE(h.s, nullptr);
    EXPECT_EQ(h.s->points, 8);
    const std::vector<int32_t> expected = {0, 8, 4, 12, 2, 10, 6, 14};
    EXPECT_EQ(std::vector<int32_t>(h.s->BitReversed, h.s->BitReversed + 8), expected);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(h.s->Twiddles[expected[i]], float(-std::sin(2 * M_PI * i / 16)), 1e-7) << i;
        EXPECT_NEAR(h.s->Twiddles[expected[i] + 1], float(-std::cos(2 * M_PI * i / 16)), 1e-7) << i;
    }
}

TEST(FFTCreate, RefusesLengthsThatAreNotUsablePowersOfTwo) {
    for (int32_t n : {-8, 0, 1, 2, 3, 6, 12, 1000, FFTMaxLength * 2, INT32_MAX}) {
        EXPECT_EQ(FFTCreate(n), nullptr) << n;
        EXPECT_FALSE(FFTLengthValid(n)) << n;
    }
    for (int32_t n : {4, 8, 1024, 65536}) EXPECT_TRUE(FFTLengthValid(n)) << n;
    FFTDestroy(nullptr);
}

// numpy's rfft of float32 noise, mapped to our packed bit-reversed order; and
// the inverse of numpy's spectrum back to the samples.
TEST(RealFFT, MatchesNumpyReference) {
    for (int32_t n : {4, 8, 16, 32, 64, 128, 1024, 2048}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        const refvectors::Rows rows = refvectors::ReadRows("rfft_" + std::to_string(n) + ".txt");
        ASSERT_EQ(rows.size(), size_t(n + n / 2 + 1));
        std::vector<float> buf(n);
        std::vector<double> x(n);
        for (int32_t i = 0; i < n; ++i) buf[i] = float(x[i] = rows[i][0]);
        std::vector<std::pair<double, double>> ref(n / 2 + 1);
        std::vector<double> mags;
        for (int32_t k = 0; k <= n / 2; ++k) {
            ref[k] = {rows[n + k][0], rows[n + k][1]};
            mags.push_back(std::hypot(ref[k].first, ref[k].second));
        }
        SetupHolder h(n);
        ASSERT_NE(h.s, nullptr);

        RealFFT(buf.data(), h.s);
        const auto X = Bins(buf, h.s);
        const double tolX = 1e-6 * std::sqrt(double(n)) * MaxAbs(mags);
        for (int32_t k = 0; k <= n / 2; ++k) {
            EXPECT_NEAR(X[k].first, ref[k].first, tolX) << "bin " << k;
            EXPECT_NEAR(X[k].second, ref[k].second, tolX) << "bin " << k;
        }

        std::vector<float> spectrum = Packed(ref);
        InverseRealFFT(spectrum.data(), h.s);
        const auto y = Samples(spectrum, h.s);
        const double tolx = 1e-6 * std::sqrt(double(n)) * MaxAbs(x);
        for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], x[i], tolx) << "sample " << i;

        // numpy's spectrum where the forward leaves its bins, through the
        // inverse that takes that layout: numpy's samples in natural order.
        std::vector<float> laid = InForwardLayout(ref, h.s);
        InverseRealFFTFromForward(laid.data(), h.s);
        double worst = 0;
        for (int32_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(double(laid[i]) - x[i]));
        // Its own error here is about 1e-7 of the samples' scale (numpy's
        // spectrum rounded to floats included) and grows slowly with N.
        EXPECT_LT(worst, 3e-8 * (4.0 + std::log2(double(n))) * MaxAbs(x)) << "inverse from the forward's layout";
    }
}

TEST(RealFFT, ClosedFormInputs) {
    for (int32_t n : {4, 8, 16, 32, 64, 1024}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        SetupHolder h(n);
        std::vector<float> ones(n, 1.0f);
        RealFFT(ones.data(), h.s);
        EXPECT_FLOAT_EQ(ones[0], float(n));
        for (int32_t i = 1; i < n; ++i) EXPECT_NEAR(ones[i], 0.0f, 1e-5 * n) << i;

        std::vector<float> alt(n);
        for (int32_t i = 0; i < n; ++i) alt[i] = (i & 1) ? -1.0f : 1.0f;
        RealFFT(alt.data(), h.s);
        EXPECT_NEAR(alt[0], 0.0f, 1e-5 * n);
        EXPECT_FLOAT_EQ(alt[1], float(n));
        for (int32_t i = 2; i < n; ++i) EXPECT_NEAR(alt[i], 0.0f, 1e-5 * n) << i;
    }
    SetupHolder h(16);
    std::vector<float> imp(16, 0.0f);
    imp[1] = 1.0f;
    RealFFT(imp.data(), h.s);
    ASSERT_EQ(h.s->BitReversed[1], 8);
    EXPECT_NEAR(imp[8], 0.9238795f, 1e-7);
    EXPECT_NEAR(imp[9], -0.3826834f, 1e-7);
}

// Every length the modes can use: a cosine at bin k lands in bin k alone;
// forward then inverse is the identity; Parseval holds.
TEST(RealFFT, RoundTripParsevalAndToneAtEveryLength) {
    for (int32_t n = 4; n <= 65536; n *= 2) {
        SCOPED_TRACE("N = " + std::to_string(n));
        SetupHolder h(n);
        const int32_t P = n / 2;

        const int32_t k0 = std::max(1, P / 3);
        std::vector<float> tone(n);
        for (int32_t i = 0; i < n; ++i) tone[i] = float(std::cos(2 * M_PI * double(k0) * i / n + 0.3));
        RealFFT(tone.data(), h.s);
        const auto T = Bins(tone, h.s);
        const double tol = 2e-6 * n * std::log2(double(n));
        for (int32_t k = 0; k <= P; ++k) {
            const double re = (k == k0) ? 0.5 * n * std::cos(0.3) : 0.0;
            const double im = (k == k0) ? 0.5 * n * std::sin(0.3) : 0.0;
            ASSERT_NEAR(T[k].first, re, tol) << "bin " << k;
            ASSERT_NEAR(T[k].second, im, tol) << "bin " << k;
        }

        const std::vector<float> x = Noise(n, unsigned(n));
        std::vector<float> buf = x;
        RealFFT(buf.data(), h.s);
        const auto X = Bins(buf, h.s);
        double energyTime = 0, energyFreq = X[0].first * X[0].first + X[P].first * X[P].first;
        for (float v : x) energyTime += double(v) * v;
        for (int32_t k = 1; k < P; ++k) energyFreq += 2 * (X[k].first * X[k].first + X[k].second * X[k].second);
        EXPECT_NEAR(energyFreq / n, energyTime, 1e-5 * energyTime);

        std::vector<float> spectrum = Packed(X);
        InverseRealFFT(spectrum.data(), h.s);
        const auto y = Samples(spectrum, h.s);
        double worst = 0;
        for (int32_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(y[i] - x[i]));
        EXPECT_LT(worst, 2e-6 * std::log2(double(n)) * 5) << "round trip";
    }
}

// The bit patterns of the three transforms' outputs, per length (the
// inverse from the forward's layout takes the noise as a spectrum in that
// layout), as the transform
// produced them before its passes were reordered for speed (memory-order
// separation, wider passes). Any reordering of the arithmetic shows here even
// when it stays within rounding, so a faster transform must keep every
// product and sum as it was. Inputs are exact floats from an integer
// generator, the same on every machine.
uint64_t OutputDigest(const std::vector<float>& buf) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the words
    for (float v : buf) {
        uint32_t w;
        std::memcpy(&w, &v, sizeof w);
        for (int b = 0; b < 4; ++b) {
            h ^= (w >> (8 * b)) & 0xffu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

std::vector<float> ExactNoise(int32_t n) {
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t state = uint32_t(n) * 2654435761u + 1u;
    for (float& v : x) {
        state = state * 1664525u + 1013904223u;
        v = float(int32_t(state) >> 8) * (1.0f / 8388608.0f);  // 24 bits: exact
    }
    return x;
}

TEST(RealFFT, OutputBitsUnchangedAtEveryLength) {
    struct Row {
        int32_t n;
        uint64_t forward, inverse, fromForward;
    };
    const Row rows[] = {
        {4, 0xc56e2364f325349full, 0x5f85fb097e583486ull, 0x5f85fb097e583486ull},
        {8, 0x2578414bf71aedd8ull, 0x96e235a496825c4cull, 0x6fc9feb5a80b5232ull},
        {16, 0x279e3bef82851cc3ull, 0x53de508abad0d237ull, 0x30a3771ccd39a1eeull},
        {32, 0xe455e9697d9f380full, 0x257fa80fa8e4b769ull, 0x3607c0f79f94f28eull},
        {64, 0xb4b955df56482bd5ull, 0xcfcfe8e383493809ull, 0x96709127fd31bf51ull},
        {128, 0x89838c4d4031c096ull, 0x93adef5a6e901c8bull, 0xa1fb80756dee9cfbull},
        {256, 0x2798ae24eae756bcull, 0xc618ab3a1a5ceccdull, 0x943117b537a64fdeull},
        {512, 0xbd9274dfe507eb79ull, 0x32fbca61ce9113d4ull, 0x6fec3a7aed5bd55eull},
        {1024, 0xf6c9842552610065ull, 0x63765910723db80aull, 0x5f70ba68797fa9beull},
        {2048, 0x250f81d1a53f58c1ull, 0xc58d109854de18b1ull, 0xb546aff85232ea52ull},
        {4096, 0xfa0266440e2e5e6dull, 0x73758371e9cf5b66ull, 0xd360c8dba7a7eec4ull},
        {8192, 0xaa8b2b9f37dd181eull, 0xecc1bfdd5f52259dull, 0xb5b299bc4ac760ccull},
        {16384, 0xe78d6be4295b8b5aull, 0x63cbb795340c62f9ull, 0x71ff3dc90309922cull},
        {32768, 0x9b6d1d1cdf9f7869ull, 0xa5ba13e5f7eb460eull, 0x96b4242db824a830ull},
        {65536, 0xab7df804ad9f5bbfull, 0x758671b24ab2f37eull, 0x2d2dd4b132c6e2c8ull},
        {131072, 0x553eae1945eed66dull, 0x4768830bb327198full, 0x9d2c21067012f588ull},
    };
    // Both forms of the radix-4 passes: the eight-float one where the
    // processor has it, and the four-float one.
    for (const bool narrow : {false, true}) {
        for (const Row& r : rows) {
            SCOPED_TRACE("N = " + std::to_string(r.n) + (narrow ? ", four floats wide" : ", as created"));
            SetupHolder h(r.n);
            if (narrow) h.s->wide = false;
            std::vector<float> buf = ExactNoise(r.n);
            RealFFT(buf.data(), h.s);
            const uint64_t f = OutputDigest(buf);
            buf = ExactNoise(r.n);
            InverseRealFFT(buf.data(), h.s);
            const uint64_t i = OutputDigest(buf);
            buf = ExactNoise(r.n);
            InverseRealFFTFromForward(buf.data(), h.s);
            const uint64_t b = OutputDigest(buf);
            EXPECT_EQ(f, r.forward) << std::hex << "forward 0x" << f;
            EXPECT_EQ(i, r.inverse) << std::hex << "inverse 0x" << i;
            EXPECT_EQ(b, r.fromForward) << std::hex << "inverse from the forward's layout 0x" << b;
        }
    }
}

}  // namespace

namespace {

// The inverse that takes the spectrum where the forward leaves it: at every
// length and in both widths, forward then this inverse gives the samples
// back in natural order, it agrees with the natural-order inverse within
// rounding on the same spectrum, and the two widths agree bit for bit.
TEST(RealFFT, InverseFromTheForwardsLayoutAtEveryLength) {
    for (int32_t n = 4; n <= 131072; n *= 2) {
        SCOPED_TRACE("N = " + std::to_string(n));
        SetupHolder h(n);
        const std::vector<float> x = ExactNoise(n);
        // Forward then inverse lose about 4e-8 per doubling of N on samples of
        // unit scale; the inputs are exact, so the errors are fixed bits.
        const double tol = 8e-8 * std::log2(double(n));

        std::vector<float> wideOut, narrowOut;
        for (const bool narrow : {false, true}) {
            if (narrow) h.s->wide = false;
            std::vector<float> buf = x;
            RealFFT(buf.data(), h.s);
            const std::vector<float> spectrum = buf;
            InverseRealFFTFromForward(buf.data(), h.s);
            double worst = 0;
            for (int32_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(double(buf[i]) - x[i]));
            EXPECT_LT(worst, tol) << "round trip" << (narrow ? ", four floats wide" : "");

            // The same spectrum in natural order through the other inverse.
            std::vector<float> natural = Packed(Bins(spectrum, h.s));
            InverseRealFFT(natural.data(), h.s);
            const std::vector<double> y = Samples(natural, h.s);
            double apart = 0;
            for (int32_t i = 0; i < n; ++i) apart = std::max(apart, std::fabs(double(buf[i]) - y[i]));
            EXPECT_LT(apart, tol) << "against InverseRealFFT";
            (narrow ? narrowOut : wideOut) = buf;
        }
        EXPECT_EQ(std::memcmp(wideOut.data(), narrowOut.data(), sizeof(float) * size_t(n)), 0)
            << "the widths differ";
    }
}

}  // namespace

namespace {

// The tiled reorder is the pair-by-pair permutation through BitReversed at
// every length (below, at and above the tile's 64 pairs), bit for bit, and
// its own inverse.
TEST(FFTPairsToNatural, IsTheBitReversedPermutationAndItsOwnInverse) {
    for (int32_t n = 4; n <= 131072; n *= 2) {
        SCOPED_TRACE("N = " + std::to_string(n));
        SetupHolder h(n);
        const std::vector<float> x = ExactNoise(n);
        std::vector<float> want(x.size());
        for (int32_t i = 0; i < h.s->points; ++i) {
            want[size_t(2 * i)] = x[size_t(h.s->BitReversed[i])];
            want[size_t(2 * i + 1)] = x[size_t(h.s->BitReversed[i] + 1)];
        }
        std::vector<float> buf = x;
        FFTPairsToNatural(buf.data(), h.s);
        ASSERT_EQ(std::memcmp(buf.data(), want.data(), sizeof(float) * x.size()), 0);
        FFTPairsToNatural(buf.data(), h.s);
        ASSERT_EQ(std::memcmp(buf.data(), x.data(), sizeof(float) * x.size()), 0);
    }
}

}  // namespace

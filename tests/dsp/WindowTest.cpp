#include "dsp/Window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/dsp/RefVectors.h"

namespace {

// A window of length n with its scratch and FFT setup, and guard samples on
// both sides that must survive every call.
struct WindowBench {
    static constexpr int32_t Guard = 16;
    static constexpr float GuardValue = -12345.0f;

    explicit WindowBench(int32_t n)
        : n(n), storage(size_t(n) + 2 * Guard, GuardValue), scratch(size_t(n)), setup(FFTCreate(n)) {}
    ~WindowBench() { FFTDestroy(setup); }

    int32_t Make(WindowType type, int32_t normalisation) {
        return MakeWindow(values(), type, n, normalisation, scratch.data(), setup);
    }
    float* values() { return storage.data() + Guard; }
    std::vector<float> Values() { return std::vector<float>(values(), values() + n); }
    bool GuardsIntact() const {
        for (int32_t i = 0; i < Guard; ++i)
            if (storage[i] != GuardValue || storage[storage.size() - 1 - i] != GuardValue) return false;
        return true;
    }

    int32_t n;
    std::vector<float> storage;
    std::vector<float> scratch;
    FFTSetup* setup;
};

// Every type against numpy/scipy (scipy's windows where it has the type, a
// double-precision rendering of the closed form or an independent computation
// otherwise), peak normalised.
TEST(MakeWindow, MatchesReferenceWindows) {
    for (const char* file : {"windows_64.txt", "windows_512.txt", "windows_short.txt"}) {
        const refvectors::Rows rows = refvectors::ReadRows(file);
        ASSERT_FALSE(rows.empty()) << file;
        for (const auto& row : rows) {
            const WindowType type = WindowType(row[0]);
            const int32_t n = int32_t(row[1]);
            SCOPED_TRACE(std::string(file) + " type " + std::to_string(type));
            ASSERT_EQ(row.size(), size_t(n) + 2);
            WindowBench w(n);
            ASSERT_EQ(w.Make(type, WindowNormalisePeak), WindowMade);
            const std::vector<float> v = w.Values();
            // Single-precision storage plus, for the spectral Chebyshev
            // windows, one single-precision inverse FFT.
            const double tol = (type >= 22 && type <= 32) ? 2e-6 : 5e-7;
            for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(v[i], row[2 + i], tol) << "sample " << i;
        }
    }
}

TEST(MakeWindow, NormalisationsOfEveryType) {
    const int32_t n = 256;
    for (WindowType type = 0; type < WindowTypeCount; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        WindowBench w(n);
        ASSERT_EQ(w.Make(type, WindowNormalisePeak), WindowMade);
        std::vector<float> v = w.Values();
        EXPECT_FLOAT_EQ(*std::max_element(v.begin() + n / 2 - 4, v.begin() + n / 2 + 4), 1.0f);

        ASSERT_EQ(w.Make(type, WindowNormaliseSum), WindowMade);
        v = w.Values();
        double sum = 0;
        for (float x : v) sum += x;
        EXPECT_NEAR(sum, 2.0, 1e-5);

        ASSERT_EQ(w.Make(type, WindowNormaliseRms), WindowMade);
        v = w.Values();
        double squares = 0;
        for (float x : v) squares += double(x) * x;
        EXPECT_NEAR(squares, 2.0, 1e-5);
    }
}

TEST(MakeWindow, ClosedFormCases) {
    const int32_t n = 1024;
    WindowBench w(n);
    const struct {
        int32_t normalisation;
        float value;
    } rect[] = {{0, 1.0f}, {1, 2.0f / n}, {2, float(std::sqrt(2.0 / n))}, {7, 1.0f}, {-3, 1.0f}};
    for (const auto& c : rect) {
        ASSERT_EQ(w.Make(7, c.normalisation), WindowMade);
        for (float x : w.Values()) ASSERT_FLOAT_EQ(x, c.value) << "normalisation " << c.normalisation;
    }

    // Codes outside 0..41 act as 0.
    w.Make(0, 0);
    const std::vector<float> type0 = w.Values();
    for (WindowType other : {42, -1, 1000, INT32_MIN}) {
        w.Make(other, 0);
        EXPECT_EQ(w.Values(), type0) << other;
    }

    w.Make(33, 0);  // x = 1: rectangular
    for (float x : w.Values()) ASSERT_NEAR(x, 1.0f, 1e-6);

    w.Make(6, 0);
    std::vector<float> v = w.Values();
    EXPECT_FLOAT_EQ(v[0], 1.0f / 128);
    EXPECT_FLOAT_EQ(v[1023], 1.0f / 128);
    EXPECT_FLOAT_EQ(v[127], 1.0f);
    EXPECT_FLOAT_EQ(v[896], 1.0f);
    for (int32_t i = 127; i <= 896; ++i) ASSERT_FLOAT_EQ(v[i], 1.0f) << i;

    w.Make(22, 0);
    v = w.Values();
    EXPECT_EQ(v[0], 0.0f);
    for (int32_t k = 1; k < n / 2; ++k) ASSERT_NEAR(v[n / 2 - k], v[n / 2 + k], 1e-6) << k;

    WindowBench small(8);
    ASSERT_EQ(small.Make(8, 0), WindowMade);
    v = small.Values();
    for (int32_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(v[k], v[7 - k]) << k;
    EXPECT_FLOAT_EQ(v[3], 1.0f);
    EXPECT_NEAR(v[0], 1.0f / 1.6402878f, 1e-6);  // ends 1, centre e^0.4949 before scaling
}

TEST(MakeWindowHelpers, ExpSeriesAndArcCosh) {
    // Thirty terms: e^(x/2) to 1e-9 over the range the windows use (|x| <= 14).
    for (double x : {0.0, 1.0, -3.0, 7.5, 14.0}) EXPECT_NEAR(ExpSeries(x), std::exp(x / 2), 1e-9 * std::exp(x / 2)) << x;
    EXPECT_DOUBLE_EQ(ArcCosh(1.0), 0.0);
    EXPECT_NEAR(ArcCosh(10.0), std::acosh(10.0), 1e-12);
    EXPECT_DOUBLE_EQ(ArcCosh(0.5), 1.0);
}

// Short windows: no type writes outside its array, every value is finite,
// and the lengths that cannot make a window are refused untouched.
TEST(MakeWindow, ShortWindowsStayInsideAndFinite) {
    for (int32_t n : {8, 16, 32, 64, 128, 200}) {
        for (WindowType type = 0; type < WindowTypeCount; ++type) {
            for (int32_t normalisation = 0; normalisation < 3; ++normalisation) {
                SCOPED_TRACE("N " + std::to_string(n) + " type " + std::to_string(type));
                WindowBench w(n);
                const int32_t result = w.Make(type, normalisation);
                if (w.setup == nullptr && type >= 22 && type <= 32) {
                    ASSERT_EQ(result, WindowRefused);  // no FFT of 200 points
                    continue;
                }
                ASSERT_TRUE(result == WindowMade || result == WindowFallback);
                ASSERT_TRUE(w.GuardsIntact());
                for (float x : w.Values()) ASSERT_TRUE(std::isfinite(x));
            }
        }
    }
    // The sum of Chebyshev polynomials with x = 3.5 divides by zero at N = 8:
    // the window of type 0 is made instead, and said so.
    WindowBench w(8);
    EXPECT_EQ(w.Make(38, 0), WindowFallback);
    const std::vector<float> fallback = w.Values();
    w.Make(0, 0);
    EXPECT_EQ(fallback, w.Values());
    // The spectral Chebyshev windows at N = 8 need T_N below -1.
    EXPECT_EQ(w.Make(32, 0), WindowMade);

    for (int32_t n : {-2, 0, 1, 6, 7, 9, 255}) {
        std::vector<float> v(16, 5.0f);
        EXPECT_EQ(MakeWindow(v.data(), 0, n, 0, nullptr, nullptr), WindowRefused) << n;
        EXPECT_EQ(v, std::vector<float>(16, 5.0f));
    }
    EXPECT_EQ(MakeWindow(nullptr, 0, 64, 0, nullptr, nullptr), WindowRefused);
    std::vector<float> v(64, 5.0f), scratch(64);
    FFTSetup* wrong = FFTCreate(32);
    EXPECT_EQ(MakeWindow(v.data(), 25, 64, 0, scratch.data(), nullptr), WindowRefused);
    EXPECT_EQ(MakeWindow(v.data(), 25, 64, 0, scratch.data(), wrong), WindowRefused);
    EXPECT_EQ(MakeWindow(v.data(), 25, 64, 0, nullptr, wrong), WindowRefused);
    EXPECT_EQ(v, std::vector<float>(64, 5.0f));
    FFTDestroy(wrong);
}

// The windowed copy is the plain product, and the peak is the largest |x|
// with NaN winning wherever it sits: in the vector body or the tail, before
// or after an infinity, among denormals and negative zeros.
TEST(WindowAndPeak, ProductAndPeakWithNaNWinning) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    struct Row {
        const char* name;
        int32_t n;
        std::vector<std::pair<int32_t, float>> set;  // samples placed over the ramp
        float peak;                                  // NaN: a NaN peak
    };
    const Row rows[] = {
        {"ramp only", 32, {}, 0.1f * 31.0f},
        {"negative largest", 32, {{5, -7.5f}}, 7.5f},
        {"largest in the tail", 13, {{12, 9.0f}}, 9.0f},
        {"NaN in the body, after infinity", 32, {{3, -inf}, {20, nan}}, nan},
        {"NaN before infinity", 32, {{1, nan}, {30, inf}}, nan},
        {"NaN in the tail", 11, {{10, -nan}}, nan},
        {"infinity", 16, {{7, -inf}}, inf},
        {"all zeros and denormals", 9, {}, tiny},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<float> x(static_cast<size_t>(r.n)), w(x.size()), out(x.size(), -1.0f);
        for (int32_t i = 0; i < r.n; ++i) {
            x[i] = r.peak == tiny ? (i % 2 ? -0.0f : tiny) : 0.1f * float(i % 32) * (i % 3 ? 1.0f : -1.0f);
            w[i] = 0.5f + 0.01f * float(i);
        }
        for (auto [i, v] : r.set) x[i] = v;
        const float peak = WindowAndPeak(x.data(), w.data(), out.data(), r.n);
        if (std::isnan(r.peak)) {
            EXPECT_TRUE(std::isnan(peak)) << peak;
        } else {
            EXPECT_EQ(peak, r.peak);
        }
        for (int32_t i = 0; i < r.n; ++i) {
            const float want = x[i] * w[i];
            if (std::isnan(want)) EXPECT_TRUE(std::isnan(out[i])) << i;
            else EXPECT_EQ(out[i], want) << i;
        }
    }
}

}  // namespace

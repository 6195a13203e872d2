/*
 * Checks two limiters that work in place on float samples: a soft clipper, which treats each
 * sample by itself, and a look-ahead peak reducer, which scales the surroundings of a peak with a
 * window. Both are compared with stored reference rows and then with cases worked out by hand,
 * including limits at or below zero and sizes that must be refused. The peak reducer's history is
 * the caller's buffer of B samples, which has to start zeroed and be passed again with each block.
 * A call takes n samples in and hands back the n oldest, so the output lags by B - n samples.
 */
#include "dsp/Clip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/dsp/RefVectors.h"

namespace {

// A raised cosine turned negative: close to 0 at the ends and -1 in the middle. For W = 15 the
// middle is k = 7, where the cosine of pi gives -1, and w[0] is about -0.038. Being negative, it
// makes 1 + D * w a gain below 1 for a positive D.
std::vector<float> Window(int32_t W) {
    std::vector<float> w(W);
    for (int32_t k = 0; k < W; ++k) w[k] = float(0.5 * (std::cos(2 * M_PI * (k + 1) / (W + 1)) - 1));
    return w;
}

TEST(SoftClip, MatchesSinglePrecisionReference) {
    const refvectors::Rows rows = refvectors::ReadRows("soft_clip.txt");
    ASSERT_GT(rows.size(), 100u);
    // The first row holds the limit alone; each later row is an input and its expected output,
    // hence the i + 1 in the message below.
    const float c = float(rows[0][0]);
    std::vector<float> v, expected;
    for (size_t i = 1; i < rows.size(); ++i) {
        v.push_back(float(rows[i][0]));
        expected.push_back(float(rows[i][1]));
    }
    SoftClip(v.data(), int32_t(v.size()), c);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(v[i], expected[i]) << "input " << rows[i + 1][0];
}

TEST(SoftClip, CurveAndLimits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        // The curve scales with the limit: 1.2 gives 0.9875 at c = 1, and 2.4 gives 1.975 at c =
        // 2. A limit that is zero, negative or not a number gives 0. The rows at 1e-20 hold the
        // same shape where the square of the limit would fall below the normal float range.
        float c, in, out;
    } cases[] = {
        {1, 0.8f, 0.8f},   {1, 1.2f, 0.9875f}, {1, -1.2f, -0.9875f}, {1, 1.6f, 1},      {1, 7, 1},
        {1, -1.6f, -1},    {1, -1e30f, -1},    {1, 0, 0},             {1, -0.5f, -0.5f}, {2, 2.4f, 1.975f},
        {0, 0.3f, 0},      {0, -5, 0},         {-1, 0.3f, 0},         {-1, -3, 0},       {nan, 0.5f, 0},
        {1e-20f, 1.2e-20f, 0.9875e-20f}, {1e-20f, -5e-20f, -1e-20f}, {1e-20f, 0.5e-20f, 0.5e-20f},
    };
    for (const auto& t : cases) {
        float v = t.in;
        SoftClip(&v, 1, t.c);
        // The tolerance is relative, so the 1e-20 rows are tested as tightly as the others; the
        // tiny absolute part covers expected zeros.
        EXPECT_NEAR(v, t.out, 2e-7 * std::fabs(t.out) + 1e-30) << "c " << t.c << " in " << t.in;
    }
    // Smooth at the knee: just above 0.8c the curve still follows the input.
    float v = 0.8001f;
    SoftClip(&v, 1, 1.0f);
    EXPECT_NEAR(v, 0.8001f, 1e-7);
}

// Block after block against a single-precision numpy rendering: noise with
// spikes, plateaus longer than the window, both signs, windows of 15, 63, 1.
TEST(PeakReduce, MatchesSinglePrecisionReference) {
    for (int k = 0; k < 3; ++k) {
        const std::string file = "peak_reduce_" + std::to_string(k) + ".txt";
        SCOPED_TRACE(file);
        const refvectors::Rows rows = refvectors::ReadRows(file);
        ASSERT_GT(rows.size(), 4u);
        // Row 0 gives block size, buffer size, window length and limit, row 1 the window. After
        // that the rows come in pairs, an input block and its expected output.
        const int32_t n = int32_t(rows[0][0]), B = int32_t(rows[0][1]), W = int32_t(rows[0][2]);
        const float c = float(rows[0][3]);
        std::vector<float> window(rows[1].begin(), rows[1].end());
        ASSERT_EQ(window.size(), size_t(W));
        std::vector<float> buffer(B, 0.0f), in, out;
        for (size_t r = 2; r + 1 < rows.size(); r += 2) {
            std::vector<float> block(rows[r].begin(), rows[r].end());
            ASSERT_EQ(block.size(), size_t(n));
            in.insert(in.end(), block.begin(), block.end());
            ASSERT_TRUE(PeakReduce(block.data(), n, buffer.data(), B, c, window.data(), W));
            out.insert(out.end(), block.begin(), block.end());
            for (int32_t i = 0; i < n; ++i)
                EXPECT_FLOAT_EQ(block[i], float(rows[r + 1][i])) << "block " << (r - 2) / 2 << " sample " << i;
        }
        // The vectors do exercise the reduction.
        int reduced = 0;
        // Output i is input i - (B - n), so the comparison skips the leading zeros of the
        // look-ahead.
        for (size_t i = size_t(B - n); i < out.size(); ++i) reduced += out[i] != in[i - size_t(B - n)];
        EXPECT_GT(reduced, 10);
    }
}

TEST(PeakReduce, IsolatedExtremes) {
    const int32_t n = 64, B = n + 126, W = 15, h = 7;
    const std::vector<float> w = Window(W);
    std::vector<float> buffer(B, 0.0f), block(n, 0.1f);
    block[20] = 1.5f;   // lands in the buffer at 146
    block[50] = -0.95f; // at 176, within the knee
    ASSERT_TRUE(PeakReduce(block.data(), n, buffer.data(), B, 1.0f, w.data(), W));
    // The call has shifted the buffer by n, so what entered at 146 is now at 146 - 64 = 82.
    EXPECT_EQ(buffer[146 - n], 1.0f);
    // The share to take off so that 1.5 comes down to 1: D = 1/3, and at the middle of the window
    // 1.5 * (1 - 1/3) = 1. The neighbours get the same D weighted by the window.
    const float D = 1.0f - 1.0f / 1.5f;
    for (int32_t l = 0; l < W; ++l) {
        if (l == h) continue;
        EXPECT_FLOAT_EQ(buffer[146 - h + l - n], 0.1f * (1.0f + D * w[l])) << l;
    }
    // Between 0.9 and the limit the knee applies: 1 - 2.5 * (1.1 - 0.95)^2 = 0.94375, with the
    // sign kept.
    EXPECT_NEAR(buffer[176 - n], -0.94375f, 1e-6);
    for (float v : block) EXPECT_EQ(v, 0.0f);  // the first block out is the zeroed look-ahead

    // Reduced to 1 (above 0.9), the spike is reduced again by the next scan
    // that reaches it.
    std::vector<float> quiet(n, 0.1f);
    ASSERT_TRUE(PeakReduce(quiet.data(), n, buffer.data(), B, 1.0f, w.data(), W));
    EXPECT_LT(buffer[146 - 2 * n], 1.0f);
    // The same knee at an input of 1: 1 - 2.5 * 0.1^2 = 0.975.
    EXPECT_NEAR(buffer[146 - 2 * n], 1.0f - 2.5f * 0.1f * 0.1f, 1e-6);
}

TEST(PeakReduce, QuietDrivePassesDelayed) {
    const int32_t n = 50, B = n + 126, W = 31;
    const std::vector<float> w = Window(W);
    std::vector<float> buffer(B, 0.0f), in, out;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> d(-1.79f, 1.79f);  // below 0.9 x 2
    for (int b = 0; b < 8; ++b) {
        std::vector<float> block(n);
        for (float& v : block) v = d(gen);
        in.insert(in.end(), block.begin(), block.end());
        ASSERT_TRUE(PeakReduce(block.data(), n, buffer.data(), B, 2.0f, w.data(), W));
        out.insert(out.end(), block.begin(), block.end());
    }
    // Nothing reaches the knee at 1.8, so the samples must come out bit for bit, 126 later.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < 126 ? 0.0f : in[i - 126]) << i;
}

// A limit at or below zero is taken as 0: no zero sample is divided by, no
// value comes out undefined, and the result is that of c = 0.
TEST(PeakReduce, LimitAtOrBelowZero) {
    const int32_t n = 64, B = n + 126, W = 15;
    const std::vector<float> w = Window(W);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<float>> results;
    // The last value is above zero but subnormal, and still has to give the result of 0.
    for (float c : {0.0f, -1.0f, -1e-30f, nan, 1e-44f}) {
        std::vector<float> buffer(B, 0.0f), all;
        // Seeded anew for each limit, so all runs get the same input and their outputs can be
        // compared directly.
        std::mt19937 gen(5);
        std::normal_distribution<float> d;
        for (int b = 0; b < 5; ++b) {
            std::vector<float> block(n);
            for (int32_t i = 0; i < n; ++i) block[i] = (i % 3 == 0) ? 0.0f : d(gen);
            ASSERT_TRUE(PeakReduce(block.data(), n, buffer.data(), B, c, w.data(), W));
            for (float v : block) ASSERT_TRUE(std::isfinite(v)) << "c " << c;
            all.insert(all.end(), block.begin(), block.end());
        }
        results.push_back(all);
    }
    for (size_t k = 1; k < results.size(); ++k) EXPECT_EQ(results[k], results[0]) << k;
}

TEST(PeakReduce, RefusesUnworkableSizes) {
    std::vector<float> block(8, 3.0f), buffer(20, 3.0f), w(5, -1.0f);
    const struct {
        int32_t n, B, W;
    } bad[] = {{-1, 20, 5}, {21, 20, 5}, {8, 20, 0}, {8, 20, 21}, {8, 7, 5}};
    // In turn: a negative block, a block longer than the buffer, no window, a window longer than
    // the buffer, and a buffer shorter than the block. A refused call must not write, which the
    // constant 3 in block and buffer shows afterwards.
    for (const auto& b : bad) {
        EXPECT_FALSE(PeakReduce(block.data(), b.n, buffer.data(), b.B, 1.0f, w.data(), b.W)) << b.n << " " << b.B << " " << b.W;
    }
    EXPECT_FALSE(PeakReduce(nullptr, 8, buffer.data(), 20, 1.0f, w.data(), 5));
    EXPECT_FALSE(PeakReduce(block.data(), 8, nullptr, 20, 1.0f, w.data(), 5));
    EXPECT_FALSE(PeakReduce(block.data(), 8, buffer.data(), 20, 1.0f, nullptr, 5));
    EXPECT_EQ(block, std::vector<float>(8, 3.0f));
    EXPECT_EQ(buffer, std::vector<float>(20, 3.0f));
    // Even windows and a window as long as the buffer stay inside it (the
    // sanitiser build checks the accesses).
    std::vector<float> big(24, 3.0f);
    EXPECT_TRUE(PeakReduce(block.data(), 8, big.data(), 24, 1.0f, w.data(), 4));
    std::vector<float> whole(24, -1.0f);
    EXPECT_TRUE(PeakReduce(block.data(), 8, big.data(), 24, 1.0f, whole.data(), 24));
}

}  // namespace

// The random I/O thread's arithmetic: clip scales, the smoothing, the second
// D/A word, the stream delays and the exchange rule per geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/Process.h"
#include "modes/chain/Chain.h"
#include "modes/chain/ChainStream.h"
#include "modes/random/RandomIO.h"

namespace {

ChainGeometry GeometryFor(double fs, int32_t block, int32_t packetLimit = 512) {
    ChainRates r = ChainRatesFor(fs);
    ChainGeometry g{};
    ChainGeometryFor(&g, r, ChainPacketLength(r.factor, packetLimit, block), block, "OutputBlockLength");
    return g;
}

TEST(RandomClipScale, TablesInterpolateAndEverythingElseIsOne) {
    struct Case {
        int32_t mode;
        double k;
        double scale;
    } cases[] = {
        {1, 0.25, 4.0 + (3.632981 - 4.0) * 0.5},  // 3.8164905
        {2, 0.25, 3.8164905},
        {1, 0.0, 4.0},
        {1, 1.0, 1.392042},
        {1, 4.05, 1.000059 + (1.0 - 1.000059) * 0.5},
        {4, 0.5, 3.775475},
        {4, 0.55, 3.775475 + (3.082594 - 3.775475) * 0.5},
        {3, 0.25, 1.0},  // clips, but without a table
        {0, 0.25, 1.0},
        {5, 0.25, 1.0},
        {1, 4.1, 1.0},
        {1, 1e30, 1.0},
        {1, -0.01, 1.0},
        {1, NAN, 1.0},
        {4, INFINITY, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(RandomClipScale(c.mode, c.k), c.scale, 2e-6) << c.mode << " " << c.k;
}

// The clipping of a level hand-over: mode from bits 16-19, k as given, the
// scale from the mode's table; before any hand-over nothing clips.
TEST(RandomClipScale, HandOverTakesModeLevelAndScale) {
    RandomClipState none;
    EXPECT_EQ(none.mode, 0);
    EXPECT_EQ(none.k, 6.0f);
    EXPECT_EQ(none.scale, 1.0f);
    RandomLevelParams p;
    p.clipLevel.store(0.25f);
    p.clipMode.store(1);
    RandomClipState c = RandomClipTake(p);
    EXPECT_EQ(c.mode, 1);
    EXPECT_EQ(c.k, 0.25f);
    EXPECT_NEAR(c.scale, 3.8164905, 2e-6);
    p.clipMode.store(3);
    EXPECT_EQ(RandomClipTake(p).scale, 1.0f);
    p.clipMode.store(4);
    p.clipLevel.store(NAN);
    EXPECT_EQ(RandomClipTake(p).scale, 1.0f);
}

TEST(RandomSmoothing, ClampedByDriveMode) {
    // A = 8, a sub-block of a quarter frame: x = 0.875, alpha = x^1.
    EXPECT_NEAR(RandomSmoothing(8.0, 256, 1024, 1), 0.875, 1e-12);
    EXPECT_NEAR(RandomSmoothing(8.0, 64, 1024, 1), std::pow(0.875, 0.25), 1e-12);
    // A = 1 gives x at its floor: the lower clamp of the mode.
    EXPECT_EQ(RandomSmoothing(1.0, 256, 1024, 0), 0.1);
    EXPECT_EQ(RandomSmoothing(1.0, 256, 1024, 2), 0.2);
    EXPECT_EQ(RandomSmoothing(1e9, 16, 65536, 1), 0.9999);
    EXPECT_EQ(RandomSmoothing(NAN, 256, 1024, 1), 0.2);
}

TEST(RandomSecondWord, ByAuxiliaryType) {
    const float offset = 0.25f, scale = 100.0f;
    struct Case {
        int32_t type;
        bool secondInUse;
        float expect;  // before scaling
    } cases[] = {
        {1, false, offset - 1.5f}, {2, false, 0.5f + offset}, {7, false, 0.5f + offset},
        {10, false, 0.5f + offset}, {4, false, offset + 3.0f},  {11, false, 1.5f + offset},
        {11, true, -2.0f + offset}, {0, false, offset},         {5, false, offset},
        {12, true, offset},
    };
    for (const Case& c : cases) {
        bool finite = false, broken = true;
        int32_t w = RandomSecondWord(c.type, 1.5f, -2.0f, c.secondInUse, 0.5f, 3.0f, offset, scale, &finite, &broken);
        EXPECT_EQ(w, int32_t(std::lround(c.expect * scale))) << c.type;
        EXPECT_TRUE(finite);
        EXPECT_FALSE(broken);
    }
    bool finite = true, broken = false;
    EXPECT_EQ(RandomSecondWord(11, 1.0f, NAN, true, 0.0f, 0.0f, 0.0f, scale, &finite, &broken), 0);
    EXPECT_FALSE(finite);
    EXPECT_TRUE(broken);
    // A broken drive on type 1 is not the second drive's fault.
    EXPECT_EQ(RandomSecondWord(1, NAN, 0.0f, true, 0.0f, 0.0f, 0.0f, scale, &finite, &broken), 0);
    EXPECT_FALSE(finite);
    EXPECT_FALSE(broken);
    // Far beyond full scale: held at the count range.
    EXPECT_EQ(RandomSecondWord(4, 0.0f, 0.0f, false, 0.0f, 1e30f, 0.0f, scale, &finite, &broken), int32_t(CountMaxF));
}

// Stream delays from independent arithmetic: ticks per board sample
// 83333250 / board rate, per control sample times the factor, the FIR delay
// half the FIR length in board samples.
TEST(ChainStreamDelays, TicksAtTenKilohertzAndAFrameBeyondHalfTheClock) {
    ChainGeometry g = GeometryFor(10000.0, 1024);
    ASSERT_EQ(g.LengthSubBlock, 256);
    ChainStreamDelays d = ChainStreamDelaysFor(g, 1024, 20000.0, 256);
    EXPECT_EQ(d.controlRecord, 2133331u);
    EXPECT_EQ(d.frame, 8649991u);
    EXPECT_EQ(d.subBlock, 2249998u);
    EXPECT_EQ(d.packet, 2133331u);
    EXPECT_EQ(d.intermediateRecord, 1066666u);

    // Fs 100, N 4096: 41 s of frame, past 2^31 ticks, still exact modulo 2^32.
    ChainGeometry h = GeometryFor(100.0, 4096);
    ASSERT_EQ(h.factor, 256);
    d = ChainStreamDelaysFor(h, 4096, 25600.0, 64);
    const double tb = 83333250.0 / 25600.0;
    const double frame = std::floor(4096.0 * 256.0 * tb + 112.0 * tb + 0.5);
    ASSERT_GT(frame, 2147483648.0);
    EXPECT_EQ(d.frame, uint32_t(frame));
    // Fs 100 at the default frame: 10.24 s.
    h = GeometryFor(100.0, 1024);
    EXPECT_EQ(ChainStreamDelaysFor(h, 1024, 25600.0, 64).frame, 853697063u);
    EXPECT_EQ(ChainStreamDelaysFor(h, 1024, 25600.0, 64).packet, 3333330u);
}

TEST(RandomExchangeRule, PipelineAndOfferPerGeometry) {
    struct Case {
        double fs;
        int32_t block, limit;
        double boardRate;
        bool pipelined;
        int32_t offer;
    } cases[] = {
        {10000.0, 1024, 512, 20000.0, false, 1},
        {108000.0, 1024, 512, 108000.0, false, 1},
        {50000.0, 1024, 64, 50000.0, true, 3},  // 126 > 64, 16 sub-blocks
        {50000.0, 256, 64, 50000.0, true, 1},   // 4 sub-blocks
        {50000.0, 128, 64, 50000.0, true, ChainOfferNever},
    };
    for (const Case& c : cases) {
        ChainGeometry g = GeometryFor(c.fs, c.block, c.limit);
        RandomExchangeRule r = RandomExchangeRuleFor(g, c.boardRate, false);
        EXPECT_EQ(r.pipelined, c.pipelined) << c.fs << " " << c.block;
        EXPECT_EQ(r.offerMask, c.offer) << c.fs << " " << c.block;
    }
    // With the board-type flag the rule is the rate alone.
    ChainGeometry g = GeometryFor(10000.0, 1024);
    EXPECT_FALSE(RandomExchangeRuleFor(g, 26000.0, true).pipelined);
    EXPECT_TRUE(RandomExchangeRuleFor(g, 28000.0, true).pipelined);
}

}  // namespace

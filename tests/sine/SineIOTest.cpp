// The sine I/O thread's arithmetic: the tracking filter, the window, the
// constants, the delay weights, the level control's limits and ceilings, the
// offer mask per geometry and the history queue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/Process.h"
#include "modes/sine/Sine.h"
#include "modes/sine/SineMultiUnit.h"

namespace {

// An input of amplitude 2 and phase 0.3 rad against a unit reference: in the
// steady state both measurement types give the amplitude, and the phase is
// the input's.
TEST(SineTracking, SteadyStateAmplitudeAndPhaseForBothTypes) {
    const double fs = 40000.0, f = 250.0;
    const int32_t n = 256;
    std::vector<double> w(n);
    SineWindow(w.data(), n);
    SineIOConstants k;
    k.subBlock = n;
    SineFrameTerms t;
    SineFrameTermsCompute(&t, &k, f, fs);
    for (int32_t type : {1, 0}) {
        SCOPED_TRACE(type);
        SineTracker tr;
        std::vector<float> y(n), ref(4 * n);
        double level = 0.0, phase = 0.0;
        for (int32_t b = 0; b < 400; ++b) {
            for (int32_t i = 0; i < n; ++i) {
                double x = 2.0 * M_PI * f * double(b * n + i) / fs;
                y[i] = float(2.0 * std::sin(x + 0.3));
                ref[4 * i] = float(std::sin(x));
                ref[4 * i + 1] = float(std::cos(x));
            }
            level = SineTrackBlock(&tr, y.data(), 1, ref.data(), 4, w.data(), n, t.a, t.g0, type, &phase);
        }
        EXPECT_NEAR(level, 2.0, 2e-4);
        EXPECT_NEAR(phase, 0.3, 2e-4);
    }
}

// A sub-block with a broken reading (one sample not a number, or infinite)
// reads as no number, for either measurement type, and the filters start
// afresh: with sound readings again the level and phase come back to the
// input's, as from a start.
TEST(SineTracking, ABrokenReadingReadsAsNoNumberAndTheFiltersStartAfresh) {
    const double fs = 40000.0, f = 250.0;
    const int32_t n = 256;
    std::vector<double> w(n);
    SineWindow(w.data(), n);
    SineIOConstants k;
    k.subBlock = n;
    SineFrameTerms t;
    SineFrameTermsCompute(&t, &k, f, fs);
    for (int32_t type : {1, 0})
    for (float bad : {std::nanf(""), INFINITY}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " value " << bad);
        SineTracker tr;
        std::vector<float> y(n), ref(4 * n);
        double level = 0.0, phase = 0.0;
        auto block = [&](int32_t b, bool broken) {
            for (int32_t i = 0; i < n; ++i) {
                double x = 2.0 * M_PI * f * double(b * n + i) / fs;
                y[i] = float(2.0 * std::sin(x + 0.3));
                ref[4 * i] = float(std::sin(x));
                ref[4 * i + 1] = float(std::cos(x));
            }
            if (broken) y[100] = bad;
            level = SineTrackBlock(&tr, y.data(), 1, ref.data(), 4, w.data(), n, t.a, t.g0, type, &phase);
        };
        int32_t b = 0;
        for (; b < 400; ++b) block(b, false);
        ASSERT_NEAR(level, 2.0, 2e-4);
        block(b++, true);
        EXPECT_TRUE(std::isnan(level)) << level;
        EXPECT_EQ(phase, 0.0);
        for (double v : {tr.in.v, tr.in.s0, tr.in.s1, tr.quad.v, tr.square.v}) EXPECT_EQ(v, 0.0);
        for (int32_t end = b + 400; b < end; ++b) block(b, false);
        EXPECT_NEAR(level, 2.0, 2e-4);
        EXPECT_NEAR(phase, 0.3, 2e-4);
    }
}

// The control level of the weighted channels: a weighted reading that is not
// a number breaks it for every strategy (the smallest or largest would drop
// it, depending on the order), also once the master takes the other units'
// levels in; an unweighted broken channel takes no part.
TEST(SineTracking, ABrokenWeightedReadingBreaksTheControlLevel) {
    const double nan = std::nan("");
    float weight[SineLineChannels] = {};
    weight[0] = 1.0f;
    weight[1] = 1.0f;
    weight[5] = 1.0f;  // unit 1, channel 1
    for (int32_t strategy : {0, 1, 2}) {
        SCOPED_TRACE(strategy);
        bool any = false;
        for (int at : {0, 1}) {
            double level[SineChannels] = {0.5, 0.7, 0.2, 0.1};
            level[at] = nan;
            EXPECT_TRUE(std::isnan(SineOwnControlLevel(level, weight, 0, strategy, &any))) << at;
        }
        const double sound[SineChannels] = {0.5, 0.7, nan, 0.1};  // channel 2 carries no weight
        EXPECT_TRUE(std::isfinite(SineOwnControlLevel(sound, weight, 0, strategy, &any)));
        SineRemoteLevels units{};
        units.present[1] = true;
        bool holdOff = false;
        for (double remote : {0.3, 0.9}) {
            units.level[1][1] = remote;
            EXPECT_TRUE(std::isnan(SineUnitsControlLevel(nan, true, strategy, weight, &units, &holdOff))) << remote;
        }
        EXPECT_TRUE(std::isfinite(SineUnitsControlLevel(0.5, true, strategy, weight, &units, &holdOff)));
    }
}

// The window: the raised cosine of the sub-block, scaled to a sum of 4.
TEST(SineTracking, WindowSumsToFourWithTheRaisedCosineShape) {
    for (int32_t n : {64, 256, 1024}) {
        std::vector<double> w(n);
        SineWindow(w.data(), n);
        double sum = 0.0;
        for (double v : w) sum += v;
        EXPECT_NEAR(sum, 4.0, 1e-12);
        // w[k] / w[N/2 - 1] = (0.5 - 0.5 cos(pi (k + 1) / N)) / 0.5
        for (int32_t k : {0, n / 4, n - 1})
            EXPECT_NEAR(w[k] / w[n / 2 - 1], 1.0 - std::cos(M_PI * double(k + 1) / double(n)), 1e-12) << n << " " << k;
    }
}

// The alignment weights: two frames as the simulated board has them, and
// further back where the board's output queue adds frames, still weighting
// the two frames around the delay and never beyond the last one kept.
TEST(SineConstants, DelayWeightsAlignTheFramesBack) {
    struct Case {
        int32_t frames;
        double d;
        int32_t newer;
        double wNewer, wOlder;
    } cases[] = {{2, 3.0, 1, 0, 1},    {2, 2.0, 1, 0, 1},    {2, 1.25, 1, 0.75, 0.25}, {2, 1.0, 0, 0, 1},
                 {2, 0.4, 0, 0.6, 0.4}, {2, 0.0, 0, 1, 0},    {2, -1.0, 0, 1, 0},       {2, NAN, 0, 1, 0},
                 {7, 5.25, 5, 0.75, 0.25}, {7, 6.5, 6, 0.5, 0.5}, {7, 7.0, 6, 0, 1},   {7, 40.0, 6, 0, 1},
                 {7, 3.0, 2, 0, 1}};
    for (const Case& c : cases) {
        int32_t newer = -1;
        double wNewer = -1.0, wOlder = -1.0;
        SineDelayWeights(c.d, c.frames, &newer, &wNewer, &wOlder);
        EXPECT_EQ(newer, c.newer) << c.frames << " " << c.d;
        EXPECT_DOUBLE_EQ(wNewer, c.wNewer) << c.frames << " " << c.d;
        EXPECT_DOUBLE_EQ(wOlder, c.wOlder) << c.frames << " " << c.d;
    }
}

// The rise and fall factors are the dB/s rates over one sub-block, and the
// averaging and bandwidth words are held to their ranges.
TEST(SineConstants, RateFactorsAndClamps) {
    SineIO& io = SineIORecord;
    io.riseRateA.store(20.0f);
    io.riseRateB.store(60.0f);
    io.fallRateA.store(30.0f);
    io.fallRateB.store(40.0f);
    io.averagingCycles.store(0.0f);
    io.averagingTime.store(100.0f);
    io.controlLaw.store(0);
    io.proportional.store(5.0f);
    io.bandwidthFraction.store(3.0f);
    io.bandwidthCap.store(0.0f);
    io.measurementDelay.store(0.0f);
    SineIOConstants k;
    const double fs = 40000.0, T = 256.0 / fs;
    SineIOConstantsCompute(&k, &io, 256, fs, 4096, 512.0);
    EXPECT_NEAR(k.upA, std::pow(10.0, 20.0 * T / 20.0), 1e-12);
    EXPECT_NEAR(k.upB, std::pow(10.0, 60.0 * T / 20.0), 1e-12);
    EXPECT_NEAR(k.fallFloor, 1.0 / k.upA, 1e-12);
    EXPECT_NEAR(k.upQ, std::pow(10.0, 20.0 * T / 80.0), 1e-12);
    EXPECT_NEAR(k.dnA, std::pow(10.0, -30.0 * T / 20.0), 1e-12);
    EXPECT_NEAR(k.dnB, std::pow(10.0, -40.0 * T / 20.0), 1e-12);
    EXPECT_EQ(k.cycles, 1.0);
    EXPECT_NEAR(k.alphaT, 1.0 - std::exp(-256.0 / (fs * 0.1)), 1e-12);
    EXPECT_EQ(k.proportional, 2.0);
    EXPECT_EQ(k.bandwidthFraction, 1.0);
    EXPECT_EQ(k.bandwidthCap, 1.0);
    EXPECT_DOUBLE_EQ(k.delayFrames, 512.0 / 4096.0);
    // No rise rate: the fall floor is a tenth per sub-block.
    io.riseRateA.store(0.0f);
    SineIOConstantsCompute(&k, &io, 256, fs, 4096, 512.0);
    EXPECT_EQ(k.upA, 1.0);
    EXPECT_EQ(k.fallFloor, 0.1);
    EXPECT_EQ(k.invQ, 1.0);
}

// A measurement delay from a broken or huge word is bounded before it is
// converted to an integer.
TEST(SineConstants, MeasurementDelayIsBoundedBeforeConversion) {
    struct Case {
        double ms;
        int32_t blocks, remainder;
    } cases[] = {{0.0, 0, 0},          {10.0, 1, 144},        {-5.0, 0, 0},
                 {NAN, 0, 0},          {INFINITY, 0, 0},    {1e30, 249, 0},
                 {1.6e6, 249, 0},      {1593.6, 249, 0},      {1593.5, 248, 252}};
    for (const Case& c : cases) {
        int32_t blocks = -1, remainder = -1;
        SineMeasurementDelay(c.ms, 40000.0, 256, &blocks, &remainder);
        EXPECT_EQ(blocks, c.blocks) << c.ms;
        EXPECT_EQ(remainder, c.remainder) << c.ms;
    }
}

TEST(SineConstants, OfferMaskAndDelayPerGeometry) {
    struct Case {
        double rate;
        int32_t n, m;
        bool flag;
        int32_t mask;
        double delay;
    } cases[] = {
        {40000.0, 256, 8, false, 1, 256.0},   // 104 < 256: long packets
        {40000.0, 64, 32, false, 3, 128.0},   // 104 > 64: short packets
        {40000.0, 64, 4, false, 1, 128.0},
        {40000.0, 64, 2, false, -1, 128.0},
        {20000.0, 64, 8, false, 1, 64.0},     // 60 < 64
        {25000.0, 1024, 8, true, 3, 2048.0},  // the flagged board: above 20 kHz
        {20000.0, 64, 8, true, 1, 64.0},
    };
    for (const Case& c : cases) {
        double delay = 0.0;
        EXPECT_EQ(SineOfferMask(c.rate, c.n, c.m, c.flag, &delay), c.mask) << c.rate << " " << c.n;
        EXPECT_EQ(delay, c.delay) << c.rate << " " << c.n;
    }
}

// The level control of one sub-block with closed-loop words: gain up to 10,
// floor 1e-3, largest drive 1, rise 60 dB/s.
struct LoopFixture {
    SineIOConstants k;
    SineFrameTerms t;
    SineLoop loop;
    SineLevelInputs in;
    LoopFixture() {
        SineIO& io = SineIORecord;
        io.maximumGain.store(10.0f);
        io.driveFloor.store(1e-3f);
        io.maximumDrive.store(1.0f);
        io.firstCeiling.store(0.0f);
        io.secondCeiling.store(0.0f);
        io.riseRateA.store(60.0f);
        io.riseRateB.store(120.0f);
        io.fallRateA.store(60.0f);
        io.fallRateB.store(60.0f);
        io.averagingCycles.store(10.0f);
        io.averagingTime.store(100.0f);
        io.controlLaw.store(0);
        io.proportional.store(0.0f);
        io.gainSlope.store(0.0f);
        io.measurementDelay.store(0.0f);
        io.bandwidthFraction.store(0.1f);
        io.bandwidthCap.store(100.0f);
        SineIOConstantsCompute(&k, &io, 256, 40000.0, 4096, 256.0);
        SineFrameTermsCompute(&t, &k, 100.0, 40000.0);
    }
    // Runs sub-blocks on a plant of gain h (L = h x the previous amplitude).
    double Run(int blocks, double h, double demand, uint32_t* bits) {
        double v = loop.amplitude;
        for (int i = 0; i < blocks; ++i) {
            in.control = h * loop.amplitude;
            in.measuredDrive = loop.amplitude;
            loop.demand = demand;
            bool nonFinite = false;
            v = SineLevelControl(&loop, &k, &t, &in, bits, &nonFinite);
            EXPECT_FALSE(nonFinite);
            loop.amplitude = v;
        }
        return v;
    }
};

// With no limit line the demand stays as it is: the drive starts from zero
// and settles at demand / gain, its rise limited to the rise factors.
TEST(SineLevelControl, StartsFromZeroWithoutLinesAndSettles) {
    LoopFixture f;
    uint32_t bits = 0;
    double previous = 0.0;
    f.loop.lowest = 0.0;
    for (int i = 0; i < 400; ++i) {
        double v = f.Run(1, 2.0, 0.5, &bits);
        if (previous > LevelFloor) {
            EXPECT_LE(v, previous * f.k.upB * (1 + 1e-9)) << i;
        }
        previous = v;
    }
    EXPECT_NEAR(previous, 0.25, 1e-3);
    EXPECT_NE(bits & SineRateLimited, 0u);
}

// The two fractional ceilings and the largest drive, each with its bit. A
// fractional ceiling takes hold while the response is short of the demand
// times its fraction: a plant of gain 0.01 here.
TEST(SineLevelControl, CeilingsHoldTheDriveWithTheirBits) {
    struct Case {
        float w3, w4, w2;
        double h;
        uint32_t bit;
        double limit;
    } cases[] = {{0.2f, 0.0f, 10.0f, 0.01, SineFirstCeiling, 2.0},
                 {0.0f, 0.3f, 10.0f, 0.01, SineSecondCeiling, 3.0},
                 {0.0f, 0.0f, 0.1f, 1.0, SineDriveCeiling, 0.1}};
    for (const Case& c : cases) {
        LoopFixture f;
        SineIORecord.maximumGain.store(1000.0f);
        SineIORecord.firstCeiling.store(c.w3);
        SineIORecord.secondCeiling.store(c.w4);
        SineIORecord.maximumDrive.store(c.w2);
        SineIOConstantsCompute(&f.k, &SineIORecord, 256, 40000.0, 4096, 256.0);
        uint32_t bits = 0;
        double v = f.Run(1500, c.h, 0.5, &bits);
        EXPECT_NEAR(v, c.limit, 1e-6) << c.bit;
        EXPECT_NE(bits & c.bit, 0u) << c.bit;
        EXPECT_EQ(bits & ((SineFirstCeiling | SineSecondCeiling | SineDriveCeiling) & ~c.bit), 0u) << c.bit;
    }
}

// A fault ramps the drive down at fall rate B and ends at 0, however slow
// rise rate A is (the rise factor bounds the fall only under level control);
// a non-finite control level never reaches the drive.
TEST(SineLevelControl, FaultRampsDownAndBrokenValuesGiveZero) {
    LoopFixture f;
    SineIORecord.riseRateA.store(10.0f);
    SineIORecord.fallRateA.store(20.0f);
    SineIOConstantsCompute(&f.k, &SineIORecord, 256, 40000.0, 4096, 256.0);
    ASSERT_LT(f.k.dnB, f.k.fallFloor);  // 60 dB/s against 10 dB/s
    uint32_t bits = 0;
    f.Run(3000, 1.0, 0.5, &bits);
    ASSERT_NEAR(f.loop.amplitude, 0.5, 1e-3);
    f.in.faults = true;
    double before = f.loop.amplitude;
    double v = f.Run(1, 1.0, 0.5, &bits);
    EXPECT_NEAR(v / before, f.k.dnB, 1e-9);
    // A zero demand without a fault falls at fall rate A.
    f.in.faults = false;
    before = f.loop.amplitude;
    v = f.Run(1, 1.0, 0.0, &bits);
    EXPECT_NEAR(v / before, f.k.dnA, 1e-9);
    f.in.faults = true;
    v = f.Run(2000, 1.0, 0.5, &bits);
    EXPECT_EQ(v, 0.0);

    LoopFixture g;
    g.Run(600, 1.0, 0.5, &bits);
    g.k.maximumGain = NAN;
    g.loop.demand = 0.5;
    g.in.control = 0.5;
    g.in.measuredDrive = 0.5;
    bool nonFinite = false;
    v = SineLevelControl(&g.loop, &g.k, &g.t, &g.in, &bits, &nonFinite);
    EXPECT_TRUE(std::isfinite(v));
}

// Fall rate B as the host left it, under a fault and under the largest drive
// level lowered to a tenth and to 0 (open loop, the drive at 0.5): a B of 0,
// negative or not a number falls at the stop's 40 dB/s, never holding the
// drive nor cutting it; a slow positive B (1 dB/s) stands. The word itself
// keeps the host's value.
TEST(SineLevelControl, AFaultOrALoweredCeilingFallsAtTheStopRateWithoutAFallRateB) {
    const double T = 256.0 / 40000.0;
    const double stop = std::pow(10.0, -40.0 * T / 20.0), slow = std::pow(10.0, -1.0 * T / 20.0);
    const struct Rate {
        float b;
        double factor;
    } rates[] = {{0.0f, stop}, {-20.0f, stop}, {NAN, stop}, {INFINITY, stop}, {-INFINITY, stop}, {1.0f, slow}};
    enum Trigger { Fault, CeilingToATenth, CeilingToZero };
    for (const Rate& r : rates)
        for (Trigger trigger : {Fault, CeilingToATenth, CeilingToZero}) {
            SCOPED_TRACE(testing::Message() << "fall rate B " << r.b << ", trigger " << trigger);
            LoopFixture f;
            f.in.openLoop = true;
            uint32_t bits = 0;
            f.Run(600, 1.0, 0.5, &bits);
            ASSERT_NEAR(f.loop.amplitude, 0.5, 1e-9);
            SineIORecord.fallRateB.store(r.b);
            if (trigger != Fault) SineIORecord.maximumDrive.store(trigger == CeilingToZero ? 0.0f : 0.05f);
            SineIOConstantsCompute(&f.k, &SineIORecord, 256, 40000.0, 4096, 256.0);
            if (std::isnan(r.b))
                EXPECT_TRUE(std::isnan(SineIORecord.fallRateB.load()));
            else
                EXPECT_EQ(SineIORecord.fallRateB.load(), r.b) << "the host's word stays";
            f.in.faults = trigger == Fault;
            const double end = trigger == CeilingToATenth ? double(0.05f) : 0.0;
            // 3.2 s: the stop's rate reaches the end from 0.5 (under the
            // floor, 112 dB down, then 0), 1 dB/s falls 3.2 dB of it.
            const int blocks = 500;
            for (int i = 0; i < blocks; ++i) {
                const double before = f.loop.amplitude;
                const double v = f.Run(1, 1.0, 0.5, &bits);
                if (before * r.factor > end && before >= LevelFloor) {
                    ASSERT_NEAR(v / before, r.factor, 1e-9) << "sub-block " << i;
                } else {
                    ASSERT_EQ(v, before < LevelFloor ? 0.0 : end) << "sub-block " << i;
                }
            }
            if (r.factor == stop) {
                EXPECT_EQ(f.loop.amplitude, end);
            } else {
                EXPECT_NEAR(20.0 * std::log10(0.5 / f.loop.amplitude), blocks * T, 1e-6);
            }
        }
}

// A control level that is not a number (a broken reading) never frees the
// drive: it reports the broken value, ramps this sub-block down at fall rate
// B like a fault, and leaves the loop's closing state (lowest level, closed,
// gain) as it was, so that the loop does not open on it.
TEST(SineLevelControl, ABrokenControlLevelRampsDownAndLeavesTheLoopAlone) {
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        SCOPED_TRACE(bad);
        LoopFixture f;
        uint32_t bits = 0;
        f.Run(3000, 1.0, 0.5, &bits);
        ASSERT_NEAR(f.loop.amplitude, 0.5, 1e-3);
        const SineLoop before = f.loop;
        f.in.control = bad;
        f.in.measuredDrive = f.loop.amplitude;
        bool nonFinite = false;
        const double v = SineLevelControl(&f.loop, &f.k, &f.t, &f.in, &bits, &nonFinite);
        EXPECT_TRUE(nonFinite);
        EXPECT_NEAR(v / before.amplitude, f.k.dnB, 1e-9);
        EXPECT_EQ(f.loop.lowest, before.lowest);
        EXPECT_EQ(f.loop.closed, before.closed);
        EXPECT_EQ(f.loop.gain, before.gain);
    }
}

// The balancing loop's ratio r2: the first output plays the target divided
// by r2, and the rise limit, the largest drive level w2 and the clip level
// hold that amplitude; the second output (r2 squared times it) stays under
// w2 and its own clip level too.
TEST(SineLevelControl, TheBalancingRatioComesBeforeTheLimits) {
    struct Case {
        const char* name;
        double ratio, secondClip, demand;
        double played;  // the first output's amplitude once settled
        uint32_t bit;
    } cases[] = {
        // The target 0.4 (gain 1) plays 0.4 / r2.
        {"under every limit", 2.0, 100.0, 0.4, 0.2, 0},
        // Divided by 0.25 the target would be 1.6: w2 (1) holds the first.
        {"first output at w2", 0.25, 100.0, 0.4, 1.0, SineDriveCeiling},
        // Times r2 squared (9) the second would pass w2: 1 / 9 for the first.
        {"second output at w2", 3.0, 100.0, 0.9, 1.0 / 9.0, SineDriveCeiling},
        // The second's clip level (0.45) under w2.
        {"second output at its clip level", 3.0, 0.45, 0.9, 0.05, SineDriveCeiling},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopFixture f;
        f.in.openLoop = true;
        f.in.outputRatio = c.ratio;
        f.in.secondClipLevel = c.secondClip;
        uint32_t bits = 0;
        // Open loop: the target is the demand. Each sub-block's rise stays
        // within rise rate A of what played before.
        double previous = 0.0;
        for (int i = 0; i < 3000; ++i) {
            uint32_t b = 0;
            const double v = f.Run(1, 1.0, c.demand, &b);
            if (previous > 1e-3) {
                ASSERT_LE(v, previous * f.k.upA * (1.0 + 1e-12)) << i;
            }
            previous = v;
            bits = b;
        }
        EXPECT_NEAR(f.loop.amplitude, c.played, 1e-9);
        EXPECT_EQ(bits & SineDriveCeiling, c.bit);
        EXPECT_LE(f.loop.amplitude * c.ratio * c.ratio, std::min(1.0, c.secondClip) * (1.0 + 1e-12));
    }
}

// The history queue: a host that reads every frame gets one record per read;
// one that reads after 40 frames finds ten, the newest the last frame.
TEST(SineHistory, QueueHalvesAndDoublesItsInterval) {
    SineIO& io = SineIORecord;
    io.historyCount = 0;
    uint32_t rec[SineHistoryWords] = {};
    for (uint32_t frame = 1; frame <= 5; ++frame) {
        rec[0] = frame;
        SineHistoryStep(&io, rec);
        ASSERT_EQ(io.historyCount, 1);
        EXPECT_EQ(io.history[0][0], frame);
        io.historyCount = 0;  // the host's read
    }
    for (uint32_t frame = 1; frame <= 40; ++frame) {
        rec[0] = frame;
        SineHistoryStep(&io, rec);
    }
    ASSERT_EQ(io.historyCount, 10);
    std::vector<uint32_t> frames;
    for (int i = 0; i < 10; ++i) frames.push_back(io.history[i][0]);
    // Halved at frames 11 (interval 2) and 21 (interval 4): the survivors of
    // each halving, then one record every four frames up to the last.
    EXPECT_EQ(frames, (std::vector<uint32_t>{1, 5, 9, 14, 18, 24, 28, 32, 36, 40})) << io.historyInterval;
    EXPECT_EQ(io.historyInterval, 4);
}

}  // namespace

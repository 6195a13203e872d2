// Random-on-random bands: the band as a floor on the reference with
// fractional edges, the averaging-count rules for placing and moving a band,
// the schedule's laws and wrap, and bands that must not be applied.
#include "modes/random/RandomBands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/Primitives.h"
#include "modes/random/Random.h"

namespace {

constexpr int32_t H = 128;
constexpr double LinesPerHz = 0.4;  // N / Fs: 2.5 Hz lines
constexpr double StepPeriod = 0.1;

// A band loaded as the schedule command leaves it: segments built, start
// point (0, 0), the present frequency at that point, edges 0, enabled.
void Load(NarrowbandBand* b, std::vector<ScheduleSegment> segments, double bandwidth, bool advancing) {
    RandomBandClear(b);
    ScheduleBuild(&b->schedule, segments.data(), int32_t(segments.size()), StepPeriod);
    b->segmentCount.store(int32_t(segments.size()));
    b->bandwidth.store(bandwidth);
    b->frequency.store(ScheduleValueAt(&b->schedule, 0, 0).frequency);
    b->enabled.store(1);
    b->advancing.store(advancing ? 1 : 0);
}

struct Spectra {
    std::vector<float> reference = std::vector<float>(H, 1.0f);
    std::vector<float> control = std::vector<float>(H, 1.0f);
    std::vector<float> counts = std::vector<float>(H, 8.0f);
    int Step(NarrowbandBand* b, int lock = 1, float g2 = 1.0f) {
        return NarrowbandScheduleStep(reference.data(), control.data(), H, g2, counts.data(), LinesPerHz, b, lock);
    }
    void Restore() { std::fill(reference.begin(), reference.end(), 1.0f); }
};

// 10 Hz wide at 101 Hz with 0.4 lines per Hz: lo 38.4, hi 42.4. Line 38
// takes 0.6 L + 0.4 old, 39..42 L, 43 0.4 L + 0.6 old, each only where the
// old value is lower; the first placement restarts the averaging of all its
// lines and nothing else.
TEST(RandomBands, PlacementRaisesTheReferenceAsAFloor) {
    NarrowbandBand band;
    Load(&band, {{SegmentLinear, 1.0f, 101.0f, 5.0f}, {SegmentLinear, 1.0f, 101.0f, 5.0f}}, 10.0, false);
    Spectra s;
    s.reference[40] = 10.0f;
    EXPECT_EQ(s.Step(&band), 1);
    EXPECT_FLOAT_EQ(s.reference[37], 1.0f);
    EXPECT_FLOAT_EQ(s.reference[38], 0.6f * 5.0f + 0.4f * 1.0f);
    EXPECT_FLOAT_EQ(s.reference[39], 5.0f);
    EXPECT_FLOAT_EQ(s.reference[40], 10.0f);  // above the band: kept
    EXPECT_FLOAT_EQ(s.reference[42], 5.0f);
    EXPECT_FLOAT_EQ(s.reference[43], 0.4f * 5.0f + 0.6f * 1.0f);
    EXPECT_FLOAT_EQ(s.reference[44], 1.0f);
    for (int32_t l = 0; l < H; ++l) EXPECT_EQ(s.counts[l], (l >= 38 && l <= 43) ? 3.0f : 8.0f) << l;
    EXPECT_NEAR(band.lowEdge.load(), 38.4, 1e-9);
    EXPECT_NEAR(band.highEdge.load(), 42.4, 1e-9);
    EXPECT_EQ(band.level.load(), 5.0);

    // Not advancing: the band stays where it is and keeps its counts.
    std::fill(s.counts.begin(), s.counts.end(), 8.0f);
    s.Restore();
    s.Step(&band);
    EXPECT_FLOAT_EQ(s.reference[39], 5.0f);
    for (float c : s.counts) EXPECT_EQ(c, 8.0f);

    // A band level below the reference changes nothing.
    NarrowbandBand low;
    Load(&low, {{SegmentLinear, 1.0f, 101.0f, 0.5f}, {SegmentLinear, 1.0f, 101.0f, 0.5f}}, 10.0, false);
    s.Restore();
    s.Step(&low);
    for (float r : s.reference) EXPECT_EQ(r, 1.0f);
}

// Clipped to [2, H - 2]: a band over the lowest lines starts at line 2, one
// past the top ends at H - 2.
TEST(RandomBands, BandIsClippedToTheSpectrum) {
    NarrowbandBand band;
    Spectra s;
    Load(&band, {{SegmentLinear, 1.0f, 2.0f, 5.0f}, {SegmentLinear, 1.0f, 2.0f, 5.0f}}, 20.0, false);
    s.Step(&band);
    EXPECT_EQ(s.reference[1], 1.0f);
    EXPECT_EQ(s.reference[2], 5.0f);
    EXPECT_EQ(band.lowEdge.load(), 2.0);
    Load(&band, {{SegmentLinear, 1.0f, 400.0f, 5.0f}, {SegmentLinear, 1.0f, 400.0f, 5.0f}}, 20.0, false);
    s.Restore();
    s.Step(&band);
    EXPECT_EQ(s.reference[H - 2], 5.0f);
    EXPECT_EQ(s.reference[H - 1], 1.0f);
    EXPECT_EQ(band.highEdge.load(), double(H - 2));
}

// Moving one line up, then back down: the lines entered or left restart
// (3), the edge lines take 3, 1 or 5 by their control against g2 x reference,
// and the line the band moves away from the same, but never raised above 5.
TEST(RandomBands, MovingBandCountRules) {
    NarrowbandBand band;
    // Segment 0 (one step) runs 101 -> 103.5 Hz, segment 1 back.
    Load(&band, {{SegmentLinear, StepPeriod, 101.0f, 5.0f}, {SegmentLinear, StepPeriod, 103.5f, 5.0f}}, 10.0, true);
    Spectra s;
    band.advancing.store(0);
    s.Step(&band);  // placed at 38.4 .. 42.4
    band.advancing.store(1);

    // Up to 39.4 .. 43.4: old edges 38 and 43, new edges 39 and 44.
    struct Line {
        int32_t line;
        float control;
        float before;
        float after;
    };
    const float g2 = 2.0f;
    std::vector<Line> up = {
        {37, 2.0f, 8.0f, 5.0f},   // away line, near: min(8, 5)
        {38, 0.1f, 8.0f, 3.0f},   // left, and an edge far below its target
        {39, 100.0f, 8.0f, 1.0f},  // new edge far above (target 2 x 3.4)
        {40, 1.0f, 8.0f, 8.0f},   // inside all along: untouched
        {43, 10.0f, 8.0f, 5.0f},  // old high edge, near (target 10)
        {44, 0.5f, 8.0f, 3.0f},   // entered; edge below (target 2 x 2.6)
        {45, 1.0f, 8.0f, 8.0f},
    };
    s.Restore();
    for (const Line& l : up) {
        s.control[l.line] = l.control;
        s.counts[l.line] = l.before;
    }
    s.Step(&band, 1, g2);
    EXPECT_DOUBLE_EQ(band.frequency.load(), double(103.5f));
    for (const Line& l : up) EXPECT_EQ(s.counts[l.line], l.after) << "up, line " << l.line;

    // An away line already below 5 keeps its count.
    std::vector<Line> down = {
        {38, 0.1f, 8.0f, 3.0f},  // entered; edge below
        {39, 10.0f, 8.0f, 5.0f},  // left; old low edge near its target (2 x 5)
        {43, 1.0f, 8.0f, 3.0f},  // new high edge, far below (target 2 x 2.6 -> 0.25 x 5.2 = 1.3)
        {44, 50.0f, 8.0f, 1.0f},  // left; old high edge far above
        {45, 2.0f, 2.0f, 2.0f},  // away line, near: min(2, 5)
    };
    s.Restore();
    for (const Line& l : down) {
        s.control[l.line] = l.control;
        s.counts[l.line] = l.before;
    }
    s.Step(&band, 1, g2);
    EXPECT_DOUBLE_EQ(band.frequency.load(), 101.0);
    for (const Line& l : down) EXPECT_EQ(s.counts[l.line], l.after) << "down, line " << l.line;
}

// The schedule advances one step per call and wraps from the last segment to
// segment 0; without the lock nothing advances but the stored band is still
// applied to the restored reference.
TEST(RandomBands, ScheduleWrapsAndLockHolds) {
    NarrowbandBand band;
    Load(&band,
         {{SegmentLinear, 2 * StepPeriod, 100.0f, 2.0f},
          {SegmentLinear, 2 * StepPeriod, 110.0f, 2.0f},
          {SegmentLinear, 2 * StepPeriod, 120.0f, 2.0f}},
         5.0, true);
    Spectra s;
    const int32_t segments[] = {0, 1, 1, 2, 2, 0, 0, 1};
    const double frequencies[] = {105.0, 110.0, 115.0, 120.0, 110.0, 100.0, 105.0, 110.0};
    for (int i = 0; i < 8; ++i) {
        s.Restore();
        s.Step(&band);
        EXPECT_EQ(band.segment.load(), segments[i]) << i;
        EXPECT_NEAR(band.frequency.load(), frequencies[i], 1e-4) << i;
    }
    double lo = band.lowEdge.load();
    s.Restore();
    std::fill(s.counts.begin(), s.counts.end(), 8.0f);
    s.Step(&band, 0);
    EXPECT_EQ(band.segment.load(), 1);
    EXPECT_EQ(band.lowEdge.load(), lo);
    EXPECT_EQ(s.reference[int32_t(std::ceil(lo))], 2.0f);
    for (float c : s.counts) EXPECT_EQ(c, 8.0f);
    // Disabled, with the lock: level 0, nothing added, position kept.
    band.enabled.store(0);
    s.Restore();
    s.Step(&band);
    EXPECT_EQ(band.level.load(), 0.0);
    EXPECT_EQ(band.lowEdge.load(), lo);
    for (float r : s.reference) EXPECT_EQ(r, 1.0f);
}

// Laws 2 and 3 pass through the host's breakpoint levels: level / f and
// level / f^2 interpolate linearly between them.
TEST(RandomBands, LevelLawsReproduceBreakpoints) {
    for (int32_t law : {SegmentOverFrequency, SegmentOverFrequencySquared}) {
        NarrowbandBand band;
        Load(&band, {{law, 2 * StepPeriod, 100.0f, 1.0f}, {law, 2 * StepPeriod, 200.0f, 4.0f}}, 5.0, true);
        Spectra s;
        s.Step(&band);  // halfway: 150 Hz
        double mid = law == SegmentOverFrequency ? 150.0 * (0.01 + 0.02) / 2.0
                                                 : 150.0 * 150.0 * (1.0 / 10000.0 + 4.0 / 40000.0) / 2.0;
        EXPECT_NEAR(band.level.load(), mid, 1e-5 * mid) << law;
        s.Step(&band);  // segment 1 start: the second breakpoint
        EXPECT_NEAR(band.frequency.load(), 200.0, 1e-4);
        EXPECT_NEAR(band.level.load(), 4.0, 1e-5) << law;
    }
}

// Bands that must never reach the reference or the counts: enabled without a
// schedule (count 0: zeroed arrays), a level or frequency that is not a
// number, edges stored outside the spectrum by an earlier state.
TEST(RandomBands, BandsWithoutUsableValuesAreSkipped) {
    Spectra s;
    NarrowbandBand none;
    RandomBandClear(&none);
    none.enabled.store(1);
    none.advancing.store(1);
    for (int i = 0; i < 300; ++i) s.Step(&none);
    EXPECT_EQ(none.segment.load(), 0);
    for (float r : s.reference) EXPECT_EQ(r, 1.0f);
    for (float c : s.counts) EXPECT_EQ(c, 8.0f);
    EXPECT_FALSE(NarrowbandHasSchedule(&none));

    NarrowbandBand nan;
    Load(&nan, {{SegmentLinear, 1.0f, 101.0f, 5.0f}, {SegmentLinear, 1.0f, 101.0f, 5.0f}}, 10.0, false);
    nan.schedule.levelStart[0] = NAN;
    s.Step(&nan);
    nan.schedule.levelStart[0] = 5.0f;
    nan.schedule.frequencyStart[0] = NAN;
    s.Step(&nan);
    for (float r : s.reference) EXPECT_EQ(r, 1.0f);
    for (float c : s.counts) EXPECT_EQ(c, 8.0f);
    EXPECT_EQ(nan.level.load(), 0.0);

    // Stale edges below the spectrum are held to it before they index.
    NarrowbandBand stale;
    Load(&stale, {{SegmentLinear, 1.0f, 101.0f, 5.0f}, {SegmentLinear, 1.0f, 101.0f, 5.0f}}, 10.0, false);
    stale.lowEdge.store(-40.0);
    stale.highEdge.store(-30.0);
    stale.frequency.store(-80.0);
    s.Step(&stale);
    EXPECT_FLOAT_EQ(s.reference[39], 5.0f);
    // Old edges held to line 2: lines 3 .. 37 restart, line 2 is an old
    // edge and line 1 the one the band moved away from (both near: 5).
    for (int32_t l = 3; l < 38; ++l) EXPECT_EQ(s.counts[l], 3.0f) << l;
    EXPECT_EQ(s.counts[2], 5.0f);
    EXPECT_EQ(s.counts[1], 5.0f);
    EXPECT_EQ(s.counts[0], 8.0f);
}

// The frame pass: every band below BandCount stepped, the reference band
// widened over the enabled bands that are applied; the status of a band.
TEST(RandomBands, FrameWidensTheReferenceBandAndStatusReadsTheBand) {
    static RandomControl c;
    MutexInit(&c.bandMutex);
    for (NarrowbandBand& b : c.band) RandomBandClear(&b);
    Load(&c.band[0], {{SegmentLinear, 1.0f, 30.0f, 5.0f}, {SegmentLinear, 1.0f, 30.0f, 5.0f}}, 10.0, false);
    Load(&c.band[1], {{SegmentLinear, 1.0f, 250.0f, 5.0f}, {SegmentLinear, 1.0f, 250.0f, 5.0f}}, 10.0, false);
    c.band[2].enabled.store(1);  // no schedule: must not widen to line 2
    Load(&c.band[3], {{SegmentLinear, 1.0f, 10.0f, 5.0f}, {SegmentLinear, 1.0f, 10.0f, 5.0f}}, 10.0, false);
    c.BandCount.store(3);  // band 3 is beyond the count
    Spectra s;
    BandWidening w = NarrowbandFrame(&c, s.reference.data(), s.control.data(), H, 1.0f, s.counts.data(), LinesPerHz,
                                     40, 60);
    EXPECT_EQ(w.first, 10);  // floor((30 - 5) x 0.4)
    EXPECT_EQ(w.last, 102);  // ceil(255 x 0.4)
    EXPECT_EQ(s.reference[int32_t(10 * LinesPerHz) + 1], 1.0f);  // band 3 not stepped

    for (int32_t k = 0; k < H; ++k) s.control[k] = float(k);
    NarrowbandStatus status;
    NarrowbandStatusStore(&status, &c.band[0], s.control.data(), H, 4.0f);
    EXPECT_EQ(status.enabled.load(), 1);
    EXPECT_FLOAT_EQ(status.frequency.load(), 30.0f);
    EXPECT_FLOAT_EQ(status.level.load(), 20.0f);
    EXPECT_FLOAT_EQ(status.controlMean.load(), 12.0f);  // lines 11..13 of 10..14
    MutexDestroy(&c.bandMutex);
}

}  // namespace

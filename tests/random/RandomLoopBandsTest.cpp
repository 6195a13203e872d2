// Random-on-random bands in the control loop, frame by frame: the working
// reference restored and the bands stepped over it in each equalisation
// frame, the control target and the drive filter following the band, the
// band's status, and the reference back to its base once no band applies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "board/BoardRates.h"
#include "core/Process.h"
#include "modes/random/Random.h"
#include "modes/random/RandomControlLoop.h"
#include "tests/random/LoopRig.h"

namespace {

// N = M = 512 at 8,192 Hz: 16 Hz lines, one equalisation frame (and one
// band step) every 1/16 s.
constexpr int32_t N = 512;
constexpr double Fs = 8192.0;
constexpr double Df = Fs / N;
constexpr int32_t First = 10, Last = 200;
constexpr float Base = 1e-4f;

struct BoardRateScope {
    double old = SampleRate.load();
    explicit BoardRateScope(double rate) { SampleRate.store(rate); }
    ~BoardRateScope() { SampleRate.store(old); }
};

// Band 0 as the schedule and enable commands leave it: two linear segments
// from f0 to f1 and back, at one level, the band count 1.
void LoadBand(LoopRig& rig, float f0, float f1, float level, float seconds, double bandwidth, bool enabled,
              bool advancing) {
    RandomControl* c = rig.c.get();
    MutexLock(&c->bandMutex);
    NarrowbandBand* b = &c->band[0];
    RandomBandClear(b);
    const ScheduleSegment segments[2] = {{SegmentLinear, seconds, f0, level}, {SegmentLinear, seconds, f1, level}};
    const double period = b->stepPeriod.load();
    ScheduleBuild(&b->schedule, segments, 2, period > 0.0 ? period : double(N) / Fs);
    b->segmentCount.store(2);
    b->bandwidth.store(bandwidth);
    b->frequency.store(ScheduleValueAt(&b->schedule, 0, 0).frequency);
    b->enabled.store(enabled ? 1 : 0);
    b->advancing.store(advancing ? 1 : 0);
    c->BandCount.store(1);
    MutexUnlock(&c->bandMutex);
}

// The reference the band should leave, computed from its centre alone: the
// band a floor of `level` between lo and hi (lines), fractional at the edge
// lines.
std::vector<double> ExpectedReference(double centre, double bandwidth, double level) {
    std::vector<double> J(N / 2, 0.0);
    for (int32_t k = First; k <= Last; ++k) J[k] = Base;
    const double lo = (centre - bandwidth / 2) / Df, hi = (centre + bandwidth / 2) / Df;
    const int32_t i0 = int32_t(std::floor(lo)), i1 = int32_t(std::ceil(hi));
    for (int32_t k = i0; k <= i1; ++k) {
        double v = level;
        if (k == i0) v = (1.0 - (lo - i0)) * level + (lo - i0) * J[k];
        if (k == i1) v = (1.0 - (i1 - hi)) * level + (i1 - hi) * J[k];
        J[k] = std::max(J[k], v);
    }
    return J;
}

double FilterMagnitude(const RandomLoop& L, int32_t line) {
    // Line k of the N-point analysis is bin 2k of the 2N-point filter.
    const float* f = L.driveFilter + 4 * line;
    return std::hypot(double(f[0]), double(f[1]));
}

TEST(RandomLoopBands, ASweepingBandRaisesTheTargetOnItsLinesAndTheFilterFollows) {
    BoardRateScope rate(Fs);
    LoopRig rig(N, N, Fs);
    rig.io->ChannelParams.weight[0].store(1.0f);
    rig.Reference(First, Last, Base);
    rig.Control(1.0f, 0.5f, 1.0f);
    // 160 Hz wide (10 lines), ten times the reference, from 1,000 Hz up to
    // 2,000 Hz in 16 steps of 62.5 Hz.
    const double bandwidth = 160.0;
    LoadBand(rig, 1000.0f, 2000.0f, 1e-3f, 1.0f, bandwidth, true, true);
    rig.Run(1);

    double previous = 1000.0;
    for (int frame = 1; frame <= 12; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        const int32_t s = rig.slot;
        rig.Frame();
        ASSERT_EQ(FaultFlags.load(), 0u);
        const double centre = rig.c->band[0].frequency.load();
        // One step per equalisation frame.
        EXPECT_NEAR(centre - previous, 62.5, 1e-3);
        previous = centre;

        const std::vector<double> J = ExpectedReference(centre, bandwidth, 1e-3);
        double sum = 0.0;
        for (int32_t k = 0; k < N / 2; ++k) {
            EXPECT_NEAR(rig.loop.reference[k], J[k], 1e-6 * J[k] + 1e-12) << "line " << k;
            sum += J[k];
        }
        // The frame's control target is the level factor times the rms of
        // the reference with the band in it.
        EXPECT_NEAR(rig.io->slotWords[s].controlTarget.load(), std::sqrt(Df * sum), 1e-5 * std::sqrt(Df * sum));

        // The drive filter of this frame carries the band: about 10 dB over
        // the lines inside it against the flat part, the lines below and
        // above it flat.
        const int32_t i0 = int32_t(std::ceil((centre - bandwidth / 2) / Df)) + 1;
        const int32_t i1 = int32_t(std::floor((centre + bandwidth / 2) / Df)) - 1;
        double inside = 0.0, outside = 0.0;
        int32_t nIn = 0, nOut = 0;
        for (int32_t k = First + 5; k <= Last - 5; ++k) {
            if (k >= i0 && k <= i1) {
                inside += std::pow(FilterMagnitude(rig.loop, k), 2);
                ++nIn;
            } else if (k < i0 - 4 || k > i1 + 4) {
                outside += std::pow(FilterMagnitude(rig.loop, k), 2);
                ++nOut;
            }
        }
        const double raised = 10.0 * std::log10((inside / nIn) / (outside / nOut));
        EXPECT_NEAR(raised, 10.0, 2.0) << "band lines " << i0 << ".." << i1;
    }
}

TEST(RandomLoopBands, ABandThatDoesNotApplyLeavesTheReferenceExactlyTheBase) {
    BoardRateScope rate(Fs);
    LoopRig rig(N, N, Fs);
    rig.io->ChannelParams.weight[0].store(1.0f);
    rig.Reference(First, Last, Base);
    rig.Control(1.0f, 0.5f, 1.0f);
    rig.Run(1);
    const double runRms = rig.loop.referenceRms;
    auto atBase = [&](const char* what) {
        SCOPED_TRACE(what);
        for (int32_t k = 0; k < N / 2; ++k)
            ASSERT_EQ(rig.loop.reference[k], k >= First && k <= Last ? Base : 0.0f) << "line " << k;
        EXPECT_EQ(rig.loop.first, First);
        EXPECT_EQ(rig.loop.last, Last);
        EXPECT_NEAR(rig.loop.referenceRms, runRms, 1e-6 * runRms);
    };

    // Disabled, and wider than the reference band: nothing of it reaches
    // the reference, the band or its rms.
    LoadBand(rig, 1000.0f, 1000.0f, 1e-3f, 1.0f, 4000.0, false, true);
    for (int frame = 0; frame < 4; ++frame) rig.Frame();
    atBase("disabled band");

    // Enabled, it raises the reference and widens the band ...
    rig.c->band[0].enabled.store(1);
    for (int frame = 0; frame < 2; ++frame) rig.Frame();
    EXPECT_FLOAT_EQ(rig.loop.reference[First - 5], 1e-3f);
    EXPECT_LT(rig.loop.first, First);
    EXPECT_GT(rig.loop.referenceRms, runRms);
    // ... and once the host sets the band count to 0, the next frame has the
    // base back, the band and the rms of the run.
    rig.c->BandCount.store(0);
    rig.Frame();
    atBase("band count 0");

    // A band enabled without a loaded schedule is no band.
    MutexLock(&rig.c->bandMutex);
    RandomBandClear(&rig.c->band[0]);
    rig.c->band[0].enabled.store(1);
    rig.c->band[0].advancing.store(1);
    rig.c->BandCount.store(1);
    MutexUnlock(&rig.c->bandMutex);
    for (int frame = 0; frame < 4; ++frame) rig.Frame();
    atBase("enabled without a schedule");
    EXPECT_EQ(FaultFlags.load(), 0u);
}

TEST(RandomLoopBands, ClosedLoopHoldsAStationaryBandAtItsLevelAndReportsIt) {
    BoardRateScope rate(Fs);
    LoopRig rig(N, N, Fs);
    rig.plant.a = 1.5;
    rig.plant.b = 0.5;
    rig.io->ChannelParams.weight[0].store(1.0f);
    rig.Reference(First, Last, Base);
    const float g = 1.0f;
    rig.Control(g, 0.25f, 4.0f);
    // 10 dB above the reference, 1,500 Hz, 320 Hz wide: lines 83.75 to
    // 103.75. The drive filter and the analysis resolve a step of 10 dB over
    // a few lines, so the lines near the band's edges are left out.
    LoadBand(rig, 1500.0f, 1500.0f, 1e-3f, 1.0f, 320.0, true, false);
    rig.Run(1);
    // After 60 frames to converge, the control spectrum of the next 40.
    double inside = 0.0, outside = 0.0;
    int32_t nIn = 0, nOut = 0;
    for (int frame = 0; frame < 100; ++frame) {
        rig.Frame();
        if (frame < 60) continue;
        for (int32_t k = First + 2; k <= Last - 2; ++k) {
            if (k >= 87 && k <= 100) {
                inside += rig.loop.control[k];
                ++nIn;
            } else if (k < 80 || k > 107) {
                outside += rig.loop.control[k];
                ++nOut;
            }
        }
    }
    ASSERT_EQ(FaultFlags.load(), 0u);
    EXPECT_NEAR(10.0 * std::log10(inside / nIn / 1e-3), 0.0, 1.0);
    EXPECT_NEAR(10.0 * std::log10(outside / nOut / Base), 0.0, 1.0);

    // The band's status record.
    const NarrowbandStatus& st = rig.c->bandStatus[0];
    EXPECT_EQ(rig.io->RandomStatus[RandomStatusBands].load(), 1u);
    EXPECT_EQ(st.enabled.load(), 1);
    EXPECT_EQ(st.segment.load(), 0);
    EXPECT_FLOAT_EQ(st.frequency.load(), 1500.0f);
    EXPECT_FLOAT_EQ(st.level.load(), g * g * 1e-3f);
    // The mean over all the inner lines (84 to 103), edges included.
    EXPECT_NEAR(10.0 * std::log10(st.controlMean.load() / 1e-3), 0.0, 1.5);
}

}  // namespace

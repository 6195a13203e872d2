// The replay I/O thread's rules without a board: the drive level (ramps,
// pending start, halt, drive limit, stages, faults, broken values), the delay
// lines, the measurements, the crossing detector and the second output word.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/Process.h"
#include "core/ThreadControl.h"
#include "modes/replay/Replay.h"
#include "modes/replay/ReplayIO.h"

namespace {

constexpr double Fs = 10000.0;
constexpr int32_t Lsb = 64;
constexpr float Floor = 1e-6f;
const float NaN = std::numeric_limits<float>::quiet_NaN();

ReplayLevelWords Words(int32_t run, float down = 20.0f, float up = 20.0f) {
    // Allowance 1.4, no control abort, reference limit 10 x, no initial
    // level, drive limit 100, stages 0.2 and 0.5.
    return ReplayLevelWords{run, down, up, 1.4f, 0.0f, 10.0f, 0.0f, 100.0f, 0.2f, 0.5f};
}

ReplayLevelSlot Slot(uint32_t word, float R = 1.0f, int32_t left = 1024) {
    return ReplayLevelSlot{R, 1.0f, 1.0f, 1.0f, 0.0f, word, false, left, Lsb, Floor};
}

// One sub-block of a unit drive: the level step, then the samples.
std::vector<float> SubBlock(ReplayLevel* l, const ReplayLevelSlot& s, uint32_t* bits = nullptr) {
    bool nonFinite = false;
    uint32_t b = ReplayLevelStep(l, s, &nonFinite);
    if (bits != nullptr) *bits = b;
    std::vector<float> in(Lsb, 1.0f), out(Lsb);
    int32_t broken = 0;
    ReplayLevelApply(l, in.data(), out.data(), Lsb, Lsb, &broken);
    ReplayLevelSettle(l, s.expectedRms, s.levelFloor);
    return out;
}

// Sub-blocks of 64 samples until the gain has fallen for one second; answers
// the fall in dB.
double FallOverOneSecond(ReplayLevel* l, uint32_t word) {
    const double start = l->g;
    const int32_t blocks = int32_t(Fs / Lsb);  // 156 sub-blocks, 9984 samples
    for (int32_t i = 0; i < blocks; ++i) SubBlock(l, Slot(word, 1.0f));
    return 20.0 * std::log10(start / l->g) * Fs / (blocks * Lsb);
}

// Drive off, the drive falls at the down-rate; a down-rate that is not a
// positive number (which would hold or raise the drive) falls at 20 dB/s.
TEST(ReplayLevel, DriveOffFallsAtTheDownRateAndBrokenRatesAtTwentyDbPerSecond) {
    struct Case {
        float down;
        double dbPerSecond;
    } cases[] = {{20.0f, 20.0}, {40.0f, 40.0}, {0.0f, 20.0}, {-3.0f, 20.0}, {NaN, 20.0},
                 {std::numeric_limits<float>::infinity(), 20.0}};
    for (const Case& c : cases) {
        ReplayLevel l;
        ReplayLevelTake(&l, Words(0, c.down), Fs, Lsb, 10.0f);
        l.g = 1.0f;
        EXPECT_NEAR(FallOverOneSecond(&l, DriveOn), c.dbPerSecond, 0.01) << "down-rate " << c.down;
    }
}

// Run bits taken while the drive is off wait; the playback start frame takes
// the gain to the requested level within one sub-block, then the up-rate
// limits each sub-block: u^3 while the control level is below a tenth of the
// reference, u above it.
TEST(ReplayLevel, PendingStartJumpsToTheRequestThenTheUpRateLimits) {
    ReplayLevel l;
    ReplayLevelTake(&l, Words(1), Fs, Lsb, 10.0f);
    EXPECT_EQ(l.driveMode, 0);
    EXPECT_EQ(l.pending, 1);
    std::vector<float> out = SubBlock(&l, Slot(DriveOn, 0.5f));
    EXPECT_EQ(l.g, 0.0f) << "no start frame yet";
    EXPECT_EQ(out.back(), 0.0f);

    out = SubBlock(&l, Slot(DriveOn | ReplayDriveStart, 0.5f));
    EXPECT_EQ(l.driveMode, 1);
    EXPECT_EQ(l.pending, 0);
    EXPECT_NEAR(l.g, 0.5f, 1e-6);
    EXPECT_NEAR(out[32], 0.25f, 1e-6);  // a linear rise within the sub-block

    const double u = std::pow(10.0, 20.0 * Lsb / Fs / 20.0);
    uint32_t bits = 0;
    SubBlock(&l, Slot(DriveOn, 100.0f), &bits);
    EXPECT_NEAR(l.g, 0.5 * u * u * u, 1e-5);
    EXPECT_NE(bits & ReplayDriveRateLimited, 0u);
    ReplayLevelSlot s = Slot(DriveOn, 100.0f);
    s.control = 0.2f;  // above a tenth of the reference RMS 1.0
    const float g0 = l.g;
    SubBlock(&l, s, &bits);
    EXPECT_NEAR(l.g, g0 * u, 1e-5);
    EXPECT_NE(bits & ReplayDriveRateLimited, 0u);
}

// After a board restart a playing drive starts over from 80 dB under its
// level and climbs back at the up rate u per sub-block, not the first
// start's u^3, though the control level reads nothing yet, and ends at the
// requested level; a drive that was silent stays silent, and one falling
// for a latched fault falls on to silence.
TEST(ReplayLevel, AfterARestartThePlayingDriveClimbsBackAtTheUpRate) {
    const double u = std::pow(10.0, 20.0 * Lsb / Fs / 20.0);
    ReplayLevel l;
    ReplayLevelTake(&l, Words(1), Fs, Lsb, 10.0f);
    SubBlock(&l, Slot(DriveOn | ReplayDriveStart, 0.5f));
    ASSERT_NEAR(l.g, 0.5f, 1e-6);
    ReplayLevelRestarted(&l);
    EXPECT_NEAR(l.g, 0.5f * ResumeDepth, 1e-9);
    double g = l.g;
    int32_t blocks = 0, within = -1;  // sub-blocks, and when the gain came within 1 dB of the request
    for (; blocks < 1000; ++blocks) {
        uint32_t bits = 0;
        const std::vector<float> out = SubBlock(&l, Slot(DriveOn, 0.5f), &bits);
        ASSERT_LE(l.g, g * u * (1.0 + 1e-5)) << "sub-block " << blocks;
        ASSERT_LE(out.back(), l.g + 1e-7f);
        ASSERT_LE(l.g, 0.5f);
        g = l.g;
        if (within < 0 && l.g >= 0.5f * 0.891f) within = blocks + 1;
    }
    // 79 dB at 20 dB/s: 3.95 s of sub-blocks of 6.4 ms at the least.
    ASSERT_GT(within, 0);
    EXPECT_GE(double(within) * Lsb / Fs, 3.95 - 0.01);
    EXPECT_LE(double(within) * Lsb / Fs, 4.5);
    EXPECT_NEAR(l.g, 0.5f, 1e-3);

    ReplayLevel silent;
    ReplayLevelTake(&silent, Words(1), Fs, Lsb, 10.0f);
    ReplayLevelRestarted(&silent);
    EXPECT_EQ(silent.g, 0.0f);
    EXPECT_EQ(silent.pending, 1);

    ReplayLevel faulted;
    ReplayLevelTake(&faulted, Words(1), Fs, Lsb, 10.0f);
    SubBlock(&faulted, Slot(DriveOn | ReplayDriveStart, 0.5f));
    ReplayLevelRestarted(&faulted);
    ReplayLevelSlot f = Slot(DriveOn, 0.5f);
    f.faulted = true;
    for (int32_t i = 0; i < 2000 && faulted.g > 0.0f; ++i) {
        const float before = faulted.g;
        SubBlock(&faulted, f);
        ASSERT_LE(faulted.g, before);
    }
    EXPECT_EQ(faulted.g, 0.0f);
}

// A halted playback (frames neither on nor starting) ramps the drive down at
// the down-rate even though the requested level stays; at 0 the run bits
// wait again, and the next playback start brings the drive back.
TEST(ReplayLevel, HaltRampsDownAndTheNextStartBringsTheDriveBack) {
    ReplayLevel l;
    ReplayLevelTake(&l, Words(1, 30.0f), Fs, Lsb, 10.0f);
    SubBlock(&l, Slot(DriveOn | ReplayDriveStart, 1.0f));
    ASSERT_EQ(l.driveMode, 1);
    EXPECT_NEAR(FallOverOneSecond(&l, 0), 30.0, 0.01);
    for (int i = 0; i < 2000 && l.g > 0.0f; ++i) SubBlock(&l, Slot(0, 1.0f));
    EXPECT_EQ(l.g, 0.0f);
    EXPECT_EQ(l.driveMode, 0);
    EXPECT_EQ(l.pending, 1);
    SubBlock(&l, Slot(DriveOn, 1.0f));
    EXPECT_EQ(l.g, 0.0f) << "the drive stays off until a playback start";
    SubBlock(&l, Slot(ReplayDriveStart, 1.0f));
    EXPECT_EQ(l.driveMode, 1);
    EXPECT_NEAR(l.g, 1.0f, 1e-6);
}

// A drive limit of 0 ramps the drive down with the run bits set; a latched
// fault does too, by the sub-block down factor, to exactly 0 at the floor.
// Judged on the samples sent: each is the unit drive times the ramping gain
// (the clamp of the limit before stays), never cut to 0 while the gain is
// above it, and no sub-block falls faster than the down factor.
TEST(ReplayLevel, DriveLimitZeroAndLatchedFaultsRampToZero) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "drive limit 0" : "latched fault");
        ReplayLevel l;
        ReplayLevelWords w = Words(1);
        ReplayLevelTake(&l, w, Fs, Lsb, 10.0f);
        SubBlock(&l, Slot(DriveOn | ReplayDriveStart, 1.0f));
        ASSERT_NEAR(l.g, 1.0f, 1e-6);
        ReplayLevelSlot s = Slot(DriveOn, 1.0f);
        if (which == 0) {
            w.driveLimit = 0.0f;
            ReplayLevelTake(&l, w, Fs, Lsb, 10.0f);
        } else {
            s.faulted = true;
        }
        int32_t subBlocks = 0;
        float last = 1.0f;
        while (l.g > 0.0f && subBlocks < 100000) {
            const float g0 = l.g;
            std::vector<float> out = SubBlock(&l, s);
            ++subBlocks;
            if (g0 > Floor) {
                ASSERT_NEAR(l.g, g0 * l.subDown, 1e-5f * g0) << "sub-block " << subBlocks;
                // Linear from g0 to g1 within the sub-block.
                for (int32_t i = 0; i < Lsb; ++i)
                    ASSERT_NEAR(out[size_t(i)], g0 + (l.g - g0) * float(i) / Lsb, 1e-5f * g0)
                        << "sub-block " << subBlocks << " sample " << i;
            }
            for (float v : out) {
                ASSERT_LE(v, last * (1.0f + 1e-6f)) << "the drive never rises";
                last = v;
            }
        }
        EXPECT_EQ(l.g, 0.0f);
        // 20 dB/s from 1 to the floor (1e-6, 120 dB) is about 6 s: no sooner.
        EXPECT_GT(double(subBlocks) * Lsb / Fs, 5.5);
        EXPECT_EQ(l.driveMode, 1) << "the run bits stay in force";
    }
}

// A drive limit lowered to a tenth while the drive runs: the gain comes down
// at the sub-block down factor (0x80 meanwhile) to L / expected RMS, and the
// clamp follows it, so that no sample is cut on the way; at the new level the
// clamp of 6 x L holds. A raised limit takes its clamp at once.
TEST(ReplayLevel, LoweredLimitRampsDownAndTheClampFollowsTheGain) {
    ReplayLevel l;
    ReplayLevelWords w = Words(1);
    ReplayLevelTake(&l, w, Fs, Lsb, 1000.0f);
    ASSERT_EQ(l.clamp, 600.0f);
    ReplayLevelSlot s = Slot(DriveOn | ReplayDriveStart, 50.0f);
    s.referenceRms = 10.0f;  // the reference-based limit (10 x) well above
    // A drive of RMS 1 (as the rule sees it) with peaks of 5.
    std::vector<float> in(Lsb, 5.0f), out(Lsb);
    auto run = [&](ReplayLevelSlot slot, uint32_t* bits) {
        bool nonFinite = false;
        *bits = ReplayLevelStep(&l, slot, &nonFinite);
        int32_t broken = 0;
        ReplayLevelApply(&l, in.data(), out.data(), Lsb, Lsb, &broken);
        ReplayLevelSettle(&l, slot.expectedRms, slot.levelFloor);
    };
    uint32_t bits = 0;
    run(s, &bits);
    ASSERT_NEAR(l.g, 50.0f, 1e-4);

    w.driveLimit = 10.0f;
    ReplayLevelTake(&l, w, Fs, Lsb, 1000.0f);
    s.driveWord = DriveOn;
    int32_t subBlocks = 0;
    while (l.g > 10.0f * 1.0001f && subBlocks < 10000) {
        const float g0 = l.g;
        run(s, &bits);
        ++subBlocks;
        EXPECT_NE(bits & ReplayDriveLimited, 0u);
        ASSERT_GE(l.g, g0 * l.subDown * 0.9999f) << "sub-block " << subBlocks << ": faster than the ramp";
        for (int32_t i = 0; i < Lsb; ++i) {
            const float g = g0 + (l.g - g0) * float(i) / Lsb;
            ASSERT_NEAR(out[size_t(i)], 5.0f * g, 1e-4f * g) << "sub-block " << subBlocks << " sample " << i << " cut";
        }
    }
    // 50 to 10 at 20 dB/s: 14 dB, about 0.7 s.
    EXPECT_GT(double(subBlocks) * Lsb / Fs, 0.6);
    EXPECT_NEAR(l.g, 10.0f, 1e-3f);
    run(s, &bits);
    EXPECT_NEAR(l.clamp, 60.0f, 1e-3f);
    in.assign(Lsb, 20.0f);  // a peak of 20 x RMS: the clamp of the new limit cuts it
    run(s, &bits);
    EXPECT_EQ(out[0], 60.0f);

    w.driveLimit = 100.0f;
    ReplayLevelTake(&l, w, Fs, Lsb, 1000.0f);
    EXPECT_EQ(l.clamp, 600.0f);
}

// The ramp is for a limit the host lowers, not for the drive: a frame ten
// times louder against an unchanged limit is held at L within its first
// sub-block, as always.
TEST(ReplayLevel, LouderFrameAgainstTheSameLimitIsHeldAtOnce) {
    ReplayLevel l;
    ReplayLevelWords w = Words(1);
    w.driveLimit = 10.0f;
    ReplayLevelTake(&l, w, Fs, Lsb, 1000.0f);
    ReplayLevelSlot s = Slot(DriveOn | ReplayDriveStart, 50.0f);
    s.referenceRms = 100.0f;
    uint32_t bits = 0;
    SubBlock(&l, s, &bits);
    ASSERT_NEAR(l.g, 10.0f, 1e-4f);
    s.driveWord = DriveOn;
    s.expectedRms = 10.0f;
    SubBlock(&l, s, &bits);
    EXPECT_NEAR(l.g, 1.0f, 1e-5f);
    EXPECT_NE(bits & ReplayDriveLimited, 0u);
}

// Stage 1 at 0.2 holds expected x g at 0.2 L until the level ratio reaches
// 0.2, and keeps applying once it has; the drive limit caps at L.
TEST(ReplayLevel, StageOneHoldsUntilTheRatioReachesItAndThenKeepsApplying) {
    ReplayLevel l;
    ReplayLevelWords w = Words(1);
    w.driveLimit = 2.0f;
    ReplayLevelTake(&l, w, Fs, Lsb, 100.0f);
    ReplayLevelSlot s = Slot(DriveOn | ReplayDriveStart, 1.0f);
    s.levelRatio = 0.1f;
    uint32_t bits = 0;
    SubBlock(&l, s, &bits);
    EXPECT_NEAR(l.g, 0.4f, 1e-6);
    EXPECT_EQ(bits & (ReplayDriveStage1 | ReplayDriveStage2 | ReplayDriveLimited), ReplayDriveStage1);
    s.driveWord = DriveOn;
    s.levelRatio = 0.9f;
    s.requested = 10.0f;
    for (int i = 0; i < 50; ++i) SubBlock(&l, s, &bits);
    EXPECT_NEAR(l.g, 0.4f, 1e-6) << "stage 0x20 once applied keeps applying";
    EXPECT_NE(bits & ReplayDriveStage1, 0u);

    ReplayLevel m;
    w.stage1 = 0.0f;  // off
    w.stage2 = 0.0f;
    ReplayLevelTake(&m, w, Fs, Lsb, 100.0f);
    s.driveWord = DriveOn | ReplayDriveStart;
    SubBlock(&m, s, &bits);
    EXPECT_NEAR(m.g, 2.0f, 1e-6);
    EXPECT_EQ(bits & (ReplayDriveStage1 | ReplayDriveStage2 | ReplayDriveLimited), ReplayDriveLimited);
}

// The clamp: 0 before the host's first level words (nothing leaves), 6 x L
// after them, never beyond full scale, never below 0; a broken sample is
// sent as 0 and counted; a broken request gives g1 0.
TEST(ReplayLevel, ClampAndBrokenValues) {
    struct Case {
        float L, fullScale, clamp;
    } cases[] = {{1.0f, 100.0f, 6.0f}, {100.0f, 10.0f, 10.0f}, {-1.0f, 10.0f, 0.0f}, {NaN, 10.0f, 0.0f}};
    for (const Case& c : cases) {
        ReplayLevel l;
        ReplayLevelWords w = Words(1);
        w.driveLimit = c.L;
        ReplayLevelTake(&l, w, Fs, Lsb, c.fullScale);
        EXPECT_EQ(l.clamp, c.clamp) << c.L;
    }
    ReplayLevel fresh;
    fresh.g = 1.0f;
    std::vector<float> in = {5.0f, -5.0f}, out(2);
    int32_t broken = 0;
    ReplayLevelApply(&fresh, in.data(), out.data(), 2, Lsb, &broken);
    EXPECT_EQ(out, std::vector<float>({0.0f, 0.0f}));

    ReplayLevel l;
    ReplayLevelTake(&l, Words(1), Fs, Lsb, 10.0f);
    l.g = 1.0f;
    l.g1 = 1.0f;
    std::vector<float> x = {2.0f, NaN, -20.0f, std::numeric_limits<float>::infinity()}, y(4);
    l.off = false;
    l.g0 = 1.0f;
    ReplayLevelApply(&l, x.data(), y.data(), 4, Lsb, &broken);
    EXPECT_EQ(broken, 2);
    EXPECT_EQ(y, std::vector<float>({2.0f, 0.0f, -10.0f, 0.0f}));

    ReplayLevel m;
    ReplayLevelTake(&m, Words(1), Fs, Lsb, 10.0f);
    SubBlock(&m, Slot(DriveOn | ReplayDriveStart, 1.0f));
    bool nonFinite = false;
    ReplayLevelStep(&m, Slot(DriveOn, NaN), &nonFinite);
    EXPECT_TRUE(nonFinite);
    EXPECT_EQ(m.g1, 0.0f);
}

// A frame with samples that are not finite plays the last whole frame's
// samples in their places and keeps that frame's levels; whole frames pass
// unchanged and become the last good one.
TEST(ReplayDriveRepair, BrokenSamplesPlayTheLastWholeFrame) {
    const float Inf = std::numeric_limits<float>::infinity();
    std::vector<float> store(4, 0.0f);
    ReplayGoodFrame good;
    good.drive = store.data();
    good.length = 4;
    struct Case {
        const char* what;
        std::vector<float> drive;
        float expected, reference;
        std::vector<float> played;
        float playedExpected, playedReference;
        bool repaired;
    } cases[] = {
        {"whole", {1, 2, 3, 4}, 2.7f, 0.5f, {1, 2, 3, 4}, 2.7f, 0.5f, false},
        {"one infinity", {5, Inf, 7, 8}, Inf, Inf, {5, 2, 7, 8}, 2.7f, 0.5f, true},
        {"all NaN", {NaN, NaN, NaN, NaN}, NaN, 0.6f, {1, 2, 3, 4}, 2.7f, 0.6f, true},
        {"whole again", {-1, -2, -3, -4}, 2.0f, 0.4f, {-1, -2, -3, -4}, 2.0f, 0.4f, false},
        {"a level alone", {9, 9, 9, 9}, 9.0f, NaN, {9, 9, 9, 9}, 9.0f, 0.4f, true},
        {"after it", {-Inf, 0, 0, 0}, Inf, 0.4f, {-1, 0, 0, 0}, 2.0f, 0.4f, true},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        float e = k.expected, r = k.reference;
        const int32_t n = ReplayDriveRepair(&good, k.drive.data(), 4, &e, &r);
        EXPECT_EQ(n > 0, k.repaired);
        EXPECT_EQ(k.drive, k.played);
        EXPECT_EQ(e, k.playedExpected);
        EXPECT_EQ(r, k.playedReference);
    }
    // Before any whole frame the last good one is silence.
    std::vector<float> none(4, 0.0f);
    ReplayGoodFrame first;
    first.drive = none.data();
    first.length = 4;
    std::vector<float> x = {NaN, 1, 1, 1};
    float e = NaN, r = 1.0f;
    EXPECT_EQ(ReplayDriveRepair(&first, x.data(), 4, &e, &r), 1);
    EXPECT_EQ(x, std::vector<float>({0, 1, 1, 1}));
    EXPECT_EQ(e, 0.0f);
}

// A finite sample that would overflow under a gain the frame can reach (the
// gain moves between its value and the requested level) is as broken as an
// infinity: it plays the last whole frame's sample, so the samples sent
// ramp down with the fault instead of one being cut to 0.
TEST(ReplayDriveRepair, ASampleThatOverflowsUnderTheFramesGainIsBroken) {
    struct Bound {
        float g, R, bound;
    } bounds[] = {{0.5f, 4.0f, 4.0f}, {3.0f, 1.0f, 3.0f}, {0.0f, 0.0f, 0.0f}, {2.0f, NaN, 2.0f}};
    for (const Bound& b : bounds) EXPECT_EQ(ReplayFrameGainBound(b.g, b.R), b.bound) << b.g << " " << b.R;

    std::vector<float> store(4, 0.0f);
    ReplayGoodFrame good;
    good.drive = store.data();
    good.length = 4;
    struct Case {
        const char* what;
        std::vector<float> drive;
        float bound;
        std::vector<float> played;
    } cases[] = {
        {"whole", {1, 2, 3, 4}, 4.0f, {1, 2, 3, 4}},
        {"1e38 at gain 4", {1e38f, 5, 6, 7}, 4.0f, {1, 5, 6, 7}},
        {"1e38 at gain 1 stays: the clamp holds it", {8, -1e38f, 8, 8}, 1.0f, {8, -1e38f, 8, 8}},
        {"3e38 at gain 2", {9, 9, 3e38f, 9}, ReplayFrameGainBound(0.0f, 2.0f), {9, 9, 8, 9}},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        float e = 1.0f, r = 1.0f;
        ReplayDriveRepair(&good, k.drive.data(), 4, &e, &r, k.bound);
        EXPECT_EQ(k.drive, k.played);
    }

    // Through the level rule: a playback start takes the gain from 0 to the
    // requested level 4 within the sub-block; a sample of 2e38 near its end
    // would overflow there. Every sample sent is the drive times the gain.
    ReplayLevel l;
    ReplayLevelTake(&l, Words(1), Fs, Lsb, 1e30f);
    std::vector<float> whole(Lsb, 0.5f), frame(Lsb, 0.5f), out(Lsb);
    ReplayGoodFrame last;
    last.drive = whole.data();
    last.length = Lsb;
    frame[60] = 2e38f;
    float e = 0.5f, r = 1.0f;
    EXPECT_GT(ReplayDriveRepair(&last, frame.data(), Lsb, &e, &r, ReplayFrameGainBound(l.g, 4.0f)), 0);
    bool nonFinite = false;
    ReplayLevelStep(&l, Slot(DriveOn | ReplayDriveStart, 4.0f), &nonFinite);
    ASSERT_EQ(l.g1, 4.0f);
    int32_t broken = 0;
    ReplayLevelApply(&l, frame.data(), out.data(), Lsb, Lsb, &broken);
    EXPECT_EQ(broken, 0);
    for (int32_t i = 0; i < Lsb; ++i) ASSERT_NEAR(out[size_t(i)], 0.5f * 4.0f * float(i) / Lsb, 1e-5f) << i;
}

// One sub-block of the level rule, then the second drive's fade on a unit
// column; answers the second drive's samples.
std::vector<float> SecondSubBlock(ReplayLevel* l, ReplaySecondFade* f, const ReplayLevelSlot& s) {
    SubBlock(l, s);
    ReplaySecondFadeStep(f, *l, Lsb, Floor);
    std::vector<float> aux(Lsb, 1.0f), out(Lsb);
    ReplaySecondFadeApply(f, aux.data(), out.data(), Lsb, 10.0f);
    return out;
}

// On every way the drive ramps down (drive off, a halt, a latched fault, a
// drive limit of 0) the second drive falls with it from the ramp's first
// sub-block, by the drive's own factor (so both keep their ratio), never
// rises, and is silent when the drive reaches 0; a playback start brings it
// back at once with the drive, as in normal running.
TEST(ReplaySecondFade, FallsWithTheDriveOnEveryStopAndComesBackWithIt) {
    enum Trigger { Off, Halt, Fault, LimitZero };
    const struct {
        const char* what;
        Trigger trigger;
    } cases[] = {{"drive off", Off}, {"halt", Halt}, {"latched fault", Fault}, {"drive limit 0", LimitZero}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ReplayLevel l;
        ReplaySecondFade f;
        ReplayLevelWords w = Words(1, 30.0f);
        ReplayLevelTake(&l, w, Fs, Lsb, 10.0f);
        std::vector<float> out = SecondSubBlock(&l, &f, Slot(DriveOn | ReplayDriveStart, 1.0f));
        EXPECT_EQ(f.at, 1.0f) << "the second drive comes on with the drive";
        EXPECT_EQ(out.back(), 1.0f);
        for (int i = 0; i < 3; ++i) out = SecondSubBlock(&l, &f, Slot(DriveOn, 1.0f));
        for (float v : out) ASSERT_EQ(v, 1.0f) << "normal running";

        ReplayLevelSlot s = Slot(DriveOn, 1.0f);
        if (k.trigger == Off) ReplayLevelTake(&l, Words(0, 30.0f), Fs, Lsb, 10.0f);
        if (k.trigger == Halt) s.driveWord = 0;
        if (k.trigger == Fault) {
            s.driveWord = 0;
            s.faulted = true;
        }
        if (k.trigger == LimitZero) {
            w.driveLimit = 0.0f;
            ReplayLevelTake(&l, w, Fs, Lsb, 10.0f);
        }
        const float top = l.g;
        float last = 1.0f;
        int32_t subBlocks = 0;
        while (l.g > 0.0f && subBlocks < 100000) {
            out = SecondSubBlock(&l, &f, s);
            ++subBlocks;
            for (float v : out) {
                ASSERT_LE(v, last * (1.0f + 1e-6f)) << "sub-block " << subBlocks;
                last = v;
            }
            if (l.g > 0.0f) {
                ASSERT_NEAR(f.at, l.g / top, 1e-3f * l.g / top) << "sub-block " << subBlocks;
            }
        }
        EXPECT_EQ(l.g, 0.0f);
        EXPECT_GT(subBlocks, 50) << "a ramp, not a cut";
        EXPECT_EQ(f.at, 0.0f) << "silent with the drive";
        EXPECT_EQ(out.back(), 0.0f);
        out = SecondSubBlock(&l, &f, s);
        for (float v : out) ASSERT_EQ(v, 0.0f) << "and stays silent";

        if (k.trigger == Off || k.trigger == Halt) {
            ReplayLevelTake(&l, Words(1, 30.0f), Fs, Lsb, 10.0f);
            out = SecondSubBlock(&l, &f, Slot(ReplayDriveStart, 1.0f));
            EXPECT_NEAR(l.g, 1.0f, 1e-6);
            EXPECT_EQ(f.at, 1.0f) << "back with the next playback start";
        }
    }
}

// A ramp cut short (the drive limit of 0 lifted again): the drive rises at
// the up-rate and the second drive with it, no faster than the up factor
// per sub-block, back to 1 and no further.
TEST(ReplaySecondFade, ARampCutShortRisesAtTheUpRate) {
    ReplayLevel l;
    ReplaySecondFade f;
    ReplayLevelWords w = Words(1);
    ReplayLevelTake(&l, w, Fs, Lsb, 10.0f);
    SecondSubBlock(&l, &f, Slot(DriveOn | ReplayDriveStart, 1.0f));
    w.driveLimit = 0.0f;
    ReplayLevelTake(&l, w, Fs, Lsb, 10.0f);
    for (int i = 0; i < 80; ++i) SecondSubBlock(&l, &f, Slot(DriveOn, 1.0f));
    const float low = f.at;
    ASSERT_LT(low, 0.5f);
    ASSERT_GT(low, 0.0f);
    w.driveLimit = 100.0f;
    ReplayLevelTake(&l, w, Fs, Lsb, 10.0f);
    float before = f.at;
    int32_t subBlocks = 0;
    while (f.at < 1.0f && subBlocks < 10000) {
        SecondSubBlock(&l, &f, Slot(DriveOn, 1.0f));
        ++subBlocks;
        ASSERT_GE(f.at, before);
        ASSERT_LE(f.at, before * l.u * (1.0f + 1e-6f)) << "sub-block " << subBlocks;
        before = f.at;
    }
    EXPECT_EQ(f.at, 1.0f);
    EXPECT_GE(subBlocks, 40) << "as slowly as it fell, at the same rate";
}

// A delay longer than a frame: frames of 16 samples through 40 samples of delay.
TEST(ReplayDelayLine, DelaysAcrossFramesByItsLength) {
    ReplayDelay d;
    ReplayDelayInit(&d, 40);
    std::vector<float> all;
    for (int frame = 0; frame < 8; ++frame) {
        std::vector<float> x(16);
        for (int i = 0; i < 16; ++i) x[size_t(i)] = float(frame * 16 + i + 1);
        ReplayDelayRun(&d, x.data(), 16);
        all.insert(all.end(), x.begin(), x.end());
    }
    for (int i = 0; i < 128; ++i) EXPECT_EQ(all[size_t(i)], i < 40 ? 0.0f : float(i - 40 + 1)) << i;
    ReplayDelayFree(&d);
}

// A sine of amplitude A: RMS A/sqrt(2) and kurtosis 1.5 with DC tracking;
// without it the mean (0) and kurtosis 0; the peak keeps its sign without
// tracking; a broken sample reaches the averages.
TEST(ReplayMeasure, SineRmsKurtosisAndMean) {
    const float A = 2.0f;
    std::vector<float> x(6400);
    for (size_t i = 0; i < x.size(); ++i) x[i] = A * float(std::sin(2.0 * M_PI * double(i) / 64.0));
    ReplayChannelMeasure tracked, plain;
    for (int b = 0; b < 100; ++b) {
        ReplayMeasure(&tracked, x.data() + 64 * b, 64, true, 0.5f, 8);
        ReplayMeasure(&plain, x.data() + 64 * b, 64, false, 0.5f, 8);
    }
    EXPECT_NEAR(tracked.shortTerm, A / std::sqrt(2.0), 1e-4);
    EXPECT_NEAR(tracked.longAverage, A / std::sqrt(2.0), 1e-4);
    EXPECT_NEAR(tracked.kurtosis, 1.5, 1e-3);
    EXPECT_NEAR(plain.shortTerm, 0.0, 1e-4);
    EXPECT_EQ(plain.kurtosis, 0.0f);
    EXPECT_NEAR(std::fabs(tracked.peak), A, 1e-3);

    ReplayChannelMeasure silent;
    std::vector<float> zeros(64, 0.0f);
    ReplayMeasure(&silent, zeros.data(), 64, true, 0.5f, 8);
    EXPECT_EQ(silent.kurtosis, 3.0f);
    std::vector<float> negative(64, -1.0f);
    ReplayChannelMeasure signedPeak;
    ReplayMeasure(&signedPeak, negative.data(), 64, false, 0.5f, 8);
    EXPECT_EQ(signedPeak.peak, -1.0f);
    negative[5] = NaN;
    ReplayMeasure(&tracked, negative.data(), 64, true, 0.5f, 8);
    EXPECT_FALSE(std::isfinite(tracked.shortTerm));
    EXPECT_FALSE(std::isfinite(tracked.peak));
}

TEST(ReplayMeasure, SmoothingFollowsTheAveragingNumberWithinItsBounds) {
    // x = 1 - 1/A; alpha = x^(4 Lsb / F), clamped to 0.2 .. 0.9999 (0.1 with the drive off).
    EXPECT_NEAR(ReplaySmoothing(100.0f, 64, 1024, false), std::pow(0.99, 0.25), 1e-6);
    EXPECT_FLOAT_EQ(ReplaySmoothing(1.0f, 64, 1024, false), 0.2f);
    EXPECT_FLOAT_EQ(ReplaySmoothing(1.0f, 64, 1024, true), 0.1f);
    EXPECT_FLOAT_EQ(ReplaySmoothing(0.0f, 64, 64, true), 0.1f);
    EXPECT_FLOAT_EQ(ReplaySmoothing(NaN, 64, 64, false), 0.2f);
    EXPECT_FLOAT_EQ(ReplaySmoothing(1e9f, 64, 64, false), 0.9999f);
}

// A clean sine of f0 on the reference input: the first measured interval
// gives f0, and the tracked frequency closes 0.3 of its error per crossing
// outside the dead band.
TEST(ReplayDetector, CleanSineGivesItsFrequencyAndTheLockClosesThreeTenthsPerCrossing) {
    const double rate = 20000.0, f0 = 123.0;
    ReplayDetector d;
    ReplayDetectorRestart(&d, 10, 10);
    const int32_t P = 64;
    std::vector<float> x(P);
    int64_t n = 0;
    std::vector<double> tracked;
    int64_t seen = 0;
    for (int packet = 0; packet < 800; ++packet) {
        for (int32_t i = 0; i < P; ++i, ++n) x[size_t(i)] = float(std::sin(2.0 * M_PI * f0 * double(n) / rate));
        ReplayDetectorPacket(&d, x.data(), P, rate, 0);
        if (d.counted > seen) {
            seen = d.counted;
            tracked.push_back(d.f);
            EXPECT_NEAR(d.measured, f0, 0.01) << "after " << d.counted << " crossings";
        }
    }
    ASSERT_GT(tracked.size(), 10u);
    // One crossing per packet at most here (64 samples, a period of 162.6).
    EXPECT_NEAR(tracked[0], 0.001 * f0, 1e-4);
    for (size_t k = 1; k < 6; ++k) {
        const double before = f0 - tracked[k - 1], after = f0 - tracked[k];
        EXPECT_NEAR(after, 0.7 * before, 0.01 * before) << k;
    }
    EXPECT_NEAR(d.f, f0, 0.01);
    EXPECT_GE(d.phase, -0.5);
    EXPECT_LE(d.phase, 0.5);
}

// Groups and crossings held to their ranges; equal samples at the trigger
// (0/0) give a crossing at the sample, never a NaN.
TEST(ReplayDetector, BoundsAndFlatCrossings) {
    struct Case {
        int32_t groups, crossings, wantGroups, wantCrossings;
    } cases[] = {{0, 0, 1, 1}, {-5, -5, 1, 1}, {1000, 10, 100, 10}, {10, 2000000000, 10, ReplayDetectorCrossingsMax}};
    for (const Case& c : cases) {
        ReplayDetector d;
        ReplayDetectorRestart(&d, c.groups, c.crossings);
        EXPECT_EQ(d.groups, c.wantGroups);
        EXPECT_EQ(d.crossings, c.wantCrossings);
    }
    ReplayDetector d;
    d.arm = 1.0f;  // the arm level above the trigger
    d.trigger = 0.0f;
    ReplayDetectorRestart(&d, 0, 0);
    std::vector<float> x = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 20; ++k) ReplayDetectorPacket(&d, x.data(), 8, 1000.0, 0);
    EXPECT_TRUE(std::isfinite(d.sum));
    EXPECT_TRUE(std::isfinite(d.f));
    EXPECT_TRUE(std::isfinite(d.phase));
    EXPECT_GT(d.counted, 0);
    EXPECT_NEAR(d.measured, 500.0, 1e-9);  // one sample arms, the next crosses
}

// The second output word by type, rounded half away from zero.
TEST(ReplaySecondOutput, WordByAuxiliaryType) {
    ScalingInit();
    const float drive = 0.25f, second = -0.125f, parameter = 2.0f, offset = 0.5f, scale = 10.0f;
    struct Row {
        int32_t type;
        bool on;
        int32_t word;
    } rows[] = {
        {1, true, 3},    // (0.5 - 0.25) x 10 = 2.5
        {4, true, 25},   // (0.5 + 2) x 10
        {5, true, 4},    // (-0.125 + 0.5) x 10 = 3.75
        {5, false, 5},   // the offset alone
        {11, true, 8},   // (0.25 + 0.5) x 10 = 7.5
        {2, true, 5}, {3, true, 5}, {6, true, 5}, {10, true, 5}, {0, true, 5},
    };
    for (const Row& r : rows) {
        bool finite = false;
        EXPECT_EQ(ReplaySecondWord(r.type, drive, second, r.on, parameter, offset, scale, &finite), r.word)
            << "type " << r.type << " on " << r.on;
        EXPECT_TRUE(finite);
    }
    bool finite = true;
    EXPECT_EQ(ReplaySecondWord(5, drive, NaN, true, parameter, offset, scale, &finite), 0);
    EXPECT_FALSE(finite);
    EXPECT_EQ(ReplaySecondWord(5, drive, NaN, false, parameter, offset, scale, &finite), 5);
    EXPECT_TRUE(finite);
}

}  // namespace

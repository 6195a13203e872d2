// The control loop driven frame by frame in process, without the I/O thread:
// the test plays each slot's drive through a small plant and hands the
// inputs back, as the I/O thread would.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "board/BoardRates.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/ThreadControl.h"
#include "modes/ModeHandlers.h"
#include "modes/random/Random.h"
#include "modes/random/RandomControlLoop.h"
#include "tests/random/LoopRig.h"

namespace {

constexpr double Pi = 3.141592653589793;

TEST(RandomControlLoop, StartGeometryAndInitialFilter) {
    LoopRig rig(256, 64, 8192.0);
    ASSERT_TRUE(rig.created);
    EXPECT_EQ(rig.loop.N, 256);
    EXPECT_EQ(rig.loop.M, 64);
    EXPECT_EQ(rig.loop.H, 128);
    EXPECT_DOUBLE_EQ(rig.loop.df, 32.0);
    EXPECT_EQ(rig.io->lines, 128);
    for (int32_t k = 0; k < 128; ++k) EXPECT_EQ(rig.io->LineCount[k], 1100.0f);
    // The first drive filter is a pure delay of N/2 at unit rms: bins
    // s (-i)^k with s = sqrt(1/H).
    const float s = std::sqrt(1.0f / 128.0f);
    const float* f = rig.loop.driveFilter;
    EXPECT_FLOAT_EQ(f[0], s);
    EXPECT_FLOAT_EQ(f[1], s);
    EXPECT_FLOAT_EQ(f[2], 0.0f);
    EXPECT_FLOAT_EQ(f[3], -s);
    EXPECT_FLOAT_EQ(f[4], -s);
    EXPECT_FLOAT_EQ(f[7], s);
    // Ls from the maximum frequency: Fs/2 gives every line.
    EXPECT_EQ(rig.loop.Ls, 128);
}

TEST(RandomControlLoop, TimeDataLinesFromAHugeMaximumFrequency) {
    // The host's frequency word may be far beyond the int range after the
    // product: clamped in double, never wrapped.
    LoopRig rig(256, 256, 8192.0);
    rig.c->MaximumFrequency.store(3e9f);
    RandomLoopRates(&rig.loop);
    EXPECT_EQ(rig.loop.Ls, 128);
    rig.c->MaximumFrequency.store(0.0f);
    RandomLoopRates(&rig.loop);
    EXPECT_EQ(rig.loop.Ls, 2);
    rig.c->MaximumFrequency.store(1000.0f);
    RandomLoopRates(&rig.loop);
    EXPECT_EQ(rig.loop.Ls, 32);  // ceil(1000 x 256 / 8192) = 31.25 -> 32
}

TEST(RandomControlLoop, WhiteNoiseReadsTwiceTheVarianceOverTheRate) {
    // One-sided PSD: noise of variance s^2 at Fs reads 2 s^2 / Fs per line,
    // for the RMS-normalised window of any type and any hop.
    for (int32_t window : {0, 3}) {
        for (int32_t M : {512, 128}) {
            SCOPED_TRACE(testing::Message() << "window " << window << " hop " << M);
            LoopRig rig(512, M, 4000.0, window);
            std::mt19937 gen(7);
            std::normal_distribution<float> noise(0.0f, 0.5f);
            double sum = 0.0;
            int32_t count = 0;
            for (int frame = 0; frame < 64; ++frame) {
                RandomSlot& s = rig.io->slot[rig.slot];
                for (int32_t i = 0; i < M; ++i)
                    for (float* in : s.input) in[i] = noise(gen);
                RandomLoopFrame(&rig.loop, rig.slot);
                rig.slot ^= 1;
                if (frame < 8) continue;  // the sliding frame fills first
                for (int32_t k = 2; k < rig.loop.H - 1; ++k) sum += rig.loop.channelFrame[1][k];
                count += rig.loop.H - 3;
            }
            EXPECT_NEAR(sum / count, 2.0 * 0.25 / 4000.0, 0.03 * 2.0 * 0.25 / 4000.0);
        }
    }
}

TEST(RandomControlLoop, SettlingFramesCarryTheFrozenShapeBit) {
    struct Case {
        int32_t N, M;
        bool initialDrive;
        int32_t frozen;
    } cases[] = {{256, 256, false, 2}, {256, 64, false, 5}, {256, 256, true, 4}, {256, 64, true, 10}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.N << "/" << k.M << (k.initialDrive ? " with initial drive" : ""));
        LoopRig rig(k.N, k.M, 8192.0);
        rig.io->ChannelParams.weight[0].store(1.0f);
        rig.Reference(8, 100, 1e-4f);
        rig.Control(1.0f, 1.0f, 1.0f);
        if (k.initialDrive) {
            for (int32_t i = 0; i < rig.c->lines; ++i) rig.c->InitialDriveA[i] = 0.5f;
            rig.c->InitialDrivePending.store(1);
        }
        rig.Run(1);
        EXPECT_EQ(rig.c->InitialDrivePending.load(), 0);
        int32_t frozen = 0, on = 0, s = rig.slot;
        for (int frame = 0; frame < 16; ++frame) {
            rig.Frame();
            uint32_t word = SlotDriveWord[s].load();
            on += (word & DriveOn) != 0;
            frozen += (word & 0x4000) != 0;
            s ^= 1;
        }
        EXPECT_EQ(on, 16);
        EXPECT_EQ(frozen, k.frozen);
        EXPECT_EQ(FaultFlags.load(), 0u);
    }
}

TEST(RandomControlLoop, ClosedLoopReachesTheReferenceThroughAShapedPlant) {
    // Fs 8192, N = M = 512 (16 Hz lines); the plant's power gain runs from
    // 4 down to about 0.44 across the band.
    LoopRig rig(512, 512, 8192.0);
    rig.plant.a = 1.5;
    rig.plant.b = 0.5;
    rig.io->ChannelParams.weight[0].store(1.0f);
    const int32_t first = 10, last = 200;
    const float J = 2e-4f;
    rig.Reference(first, last, J);
    rig.Control(1.0f, 0.25f, 4.0f);
    rig.Run(1);
    for (int frame = 0; frame < 80; ++frame) rig.Frame();
    EXPECT_EQ(FaultFlags.load(), 0u);
    EXPECT_TRUE(rig.loop.established);

    double worst = 0.0, control = 0.0;
    for (int32_t k = first + 2; k <= last - 2; ++k) {
        double f = k * rig.loop.df;
        double err = 10.0 * std::log10(rig.loop.driveGain[k] * rig.plant.PowerGain(f, 8192.0));
        worst = std::max(worst, std::fabs(err));
        control += rig.loop.control[k];
    }
    control /= double(last - first - 3);
    // The drive gain is the inverse of the plant's power gain, line by line.
    EXPECT_LT(worst, 1.5);
    // The averaged control PSD is at the reference over the band.
    EXPECT_NEAR(10.0 * std::log10(control / J), 0.0, 0.5);
    // The frame's drive level asks for the reference rms through the plant.
    const float target = rig.io->slotWords[rig.slot ^ 1].controlTarget.load();
    EXPECT_NEAR(target, std::sqrt(J * (last - first + 1) * rig.loop.df), 1e-3 * target);
}

TEST(RandomControlLoop, OpenLoopDriveFollowsTheReference) {
    LoopRig rig(512, 512, 8192.0);
    rig.plant.a = 3.0;  // does not matter: no control
    rig.io->ChannelParams.weight[0].store(1.0f);
    rig.Reference(20, 150, 1e-4f);
    rig.Control(1.0f, 1.0f, 8.0f);
    rig.Run(1, 1);
    for (int frame = 0; frame < 40; ++frame) rig.Frame();
    EXPECT_EQ(FaultFlags.load(), 0u);
    for (int32_t k = 0; k < rig.loop.H; ++k) EXPECT_EQ(rig.loop.driveGain[k], 1.0f);
    double sum = 0.0;
    for (int32_t k = 25; k <= 145; ++k) sum += rig.loop.averagePower[k];
    // The drive's own PSD is the control spectrum and follows the reference.
    EXPECT_NEAR(10.0 * std::log10(sum / 121.0 / 1e-4), 0.0, 0.5);
}

TEST(RandomControlLoop, HoldSendsNoDriveAndClearsTheLatch) {
    LoopRig rig(256, 256, 8192.0);
    rig.io->ChannelParams.weight[0].store(1.0f);
    rig.Reference(8, 100, 1e-4f);
    rig.Control(1.0f, 1.0f, 1.0f);
    FaultFlags.store(0x100 | 0x1000 | 0x4000);
    for (int frame = 0; frame < 4; ++frame) rig.Frame();
    EXPECT_EQ(FaultFlags.load(), 0x1000u | 0x4000u);
    EXPECT_EQ(SlotDriveWord[0].load(), 0u);
    EXPECT_EQ(rig.io->slotWords[0].gainTarget.load(), 0.0f);
    // A run start keeps only 0x1000.
    rig.Run(1);
    EXPECT_EQ(FaultFlags.load(), 0x1000u);
}

TEST(RandomControlLoop, RunBeforeAnyReferenceIsAFaultNotANaN) {
    // No reference: the reference rms is 0 and the band empty; the gain is
    // 1.0, and the level search reports the empty band.
    LoopRig rig(256, 256, 8192.0);
    rig.io->ChannelParams.weight[0].store(1.0f);
    rig.Control(1.0f, 1.0f, 1.0f);
    rig.Run(1);
    for (int frame = 0; frame < 6; ++frame) rig.Frame();
    EXPECT_NE(FaultFlags.load() & 0x10u, 0u);
    for (int32_t k = 0; k < rig.loop.H; ++k) {
        EXPECT_TRUE(std::isfinite(rig.loop.driveGain[k])) << k;
        EXPECT_TRUE(std::isfinite(rig.loop.amplitude[k])) << k;
    }
    EXPECT_EQ(SlotDriveWord[0].load() & DriveOn, 0u);
}

TEST(RandomControlLoop, LevelsAndAbortsOnASyntheticSpectrum) {
    LoopRig rig(256, 256, 8192.0);  // df 32 Hz
    RandomLoop& L = rig.loop;
    // Two lines: 10 (320 Hz) at 1e-3 and 40 (1280 Hz) at 4e-3 g^2/Hz.
    std::fill(L.control, L.control + L.H, 0.0f);
    L.control[10] = 1e-3f;
    L.control[40] = 4e-3f;
    L.first = 8;
    L.alpha = 1.0f;
    RandomLevels(&L);
    const double w10 = 2 * Pi * 320.0, w40 = 2 * Pi * 1280.0;
    EXPECT_NEAR(L.controlRms, std::sqrt(32.0 * 5e-3), 1e-6);
    EXPECT_NEAR(L.velocityRms, std::sqrt(32.0 * (1e-3 / (w10 * w10) + 4e-3 / (w40 * w40))), 1e-9);
    const double d = 6.0 * std::sqrt(32.0 * (1e-3 / std::pow(w10, 4) + 4e-3 / std::pow(w40, 4)));
    EXPECT_NEAR(L.displacement, d, 1e-12);
    // q = 0.9 at alpha 1: the smoothed rms moves 90 % of the way (in power).
    EXPECT_NEAR(L.smoothedRms, std::sqrt(0.9) * L.controlRms, 1e-9);

    // An enabled tone takes its own displacement off.
    rig.io->ToneCount.store(1);
    rig.io->tone[0].enabled.store(1);
    rig.io->tone[0].frequency.store(100.0f);
    rig.io->tone[0].driveAmplitude.store(1e-6f);
    RandomLevels(&L);
    EXPECT_NEAR(L.displacement, d - 1e-6 / (19.7392088 * 1e4), 1e-12);
    rig.io->tone[0].driveAmplitude.store(1.0f);
    RandomLevels(&L);
    EXPECT_EQ(L.displacement, 0.0);
    rig.io->ToneCount.store(0);
    RandomLevels(&L);

    struct Case {
        double rms, velocity, displacement;
        int32_t enable;
        uint32_t bits;
    } cases[] = {
        {1e20, 1e20, 1e20, 1, 0},
        {L.controlRms / 2.0 - 1e-4, 1e20, 1e20, 1, 0x100},   // twice the limit at once
        {L.smoothedRms - 1e-4, 1e20, 1e20, 1, 0x100},         // the smoothed rms over it
        {1e20, L.velocityRms * 0.99, 1e20, 1, 0x200},
        {1e20, 1e20, d * 0.99, 1, 0x400},
        {1e-9, 1e-9, 1e-9, 0, 0},                             // aborts not enabled
    };
    for (const Case& k : cases) {
        FaultClearAtTestStart();
        rig.io->ChannelParams.abortEnable.store(k.enable);
        L.rmsAbort = k.rms;
        L.velocityAbort = k.velocity;
        L.displacementAbort = k.displacement;
        RandomAborts(&L);
        EXPECT_EQ(FaultFlags.load(), k.bits) << k.rms << " " << k.velocity << " " << k.displacement;
        EXPECT_EQ(FaultChannel.load(), 0);
    }
    // A control spectrum that is not a number trips the rms abort.
    FaultClearAtTestStart();
    rig.io->ChannelParams.abortEnable.store(1);
    L.rmsAbort = L.velocityAbort = L.displacementAbort = 1e20;
    L.control[12] = std::nanf("");
    RandomLevels(&L);
    RandomAborts(&L);
    EXPECT_NE(FaultFlags.load() & 0x100u, 0u);
}

TEST(RandomControlLoop, LimitProfilesCapAndRaiseTheControlSpectrum) {
    LoopRig rig(64, 64, 640.0);  // H 32
    RandomLoop& L = rig.loop;
    RandomControl* c = rig.c.get();
    auto reset = [&] {
        for (int32_t k = 0; k < L.H; ++k) {
            L.control[k] = 1.0f;
            L.frameControl[0][k] = 2.0f;
            L.reference[k] = 1.0f;
            for (int ch = 0; ch < RandomChannels; ++ch) {
                // Channel 1 far above the control elsewhere: its cap stays off.
                L.channelAverage[ch][k] = ch == 1 ? 100.0f : 0.0f;
                L.channelFrame[ch][k] = ch == 1 ? 100.0f : 0.0f;
            }
        }
        L.channelAverage[1][10] = 10.0f;  // channel 1 nearer its limit at line 10
        L.channelFrame[1][10] = 10.0f;
        L.channelAverage[2][12] = 0.1f;   // channel 2 low at line 12
        L.channelFrame[2][12] = 0.1f;
        L.channelAverage[2][13] = 5.0f;   // and high at 13
        L.channelFrame[2][13] = 5.0f;
    };
    // Capping side (drive mode 1): channel 1 profile 0.05 over lines 5..15.
    LimitSlot& cap = c->lowerSide[1];
    for (int32_t k = 5; k <= 15; ++k) cap.profile[k] = 0.05f;
    cap.first.store(5);
    cap.last.store(15);
    // Raising side: channel 2 profile 3 over lines 12..13.
    LimitSlot& raise = c->upperSide[2];
    raise.profile[12] = 3.0f;
    raise.profile[13] = 3.0f;
    raise.first.store(12);
    raise.last.store(13);

    L.limitFactor = 1.0;
    rig.io->LevelParams.driveMode.store(1);
    reset();
    RandomLimitProfiles(&L);
    EXPECT_FLOAT_EQ(L.control[10], 0.5f);          // 10 x 0.05 < 1: capped
    EXPECT_FLOAT_EQ(L.frameControl[0][10], 0.5f);
    EXPECT_FLOAT_EQ(L.control[12], 1.0f);          // 0.1 x 3 < 1: no raise
    EXPECT_FLOAT_EQ(L.control[13], 15.0f);         // 5 x 3 > 1: raised
    EXPECT_FLOAT_EQ(L.frameControl[0][13], 15.0f);
    EXPECT_FLOAT_EQ(L.control[9], 1.0f);

    // Another drive mode: the capping side is off; the raising side stays.
    rig.io->LevelParams.driveMode.store(2);
    reset();
    RandomLimitProfiles(&L);
    EXPECT_FLOAT_EQ(L.control[10], 1.0f);
    EXPECT_FLOAT_EQ(L.control[13], 15.0f);

    // No level factor (b = 0): nothing applies.
    L.limitFactor = 0.0;
    rig.io->LevelParams.driveMode.store(1);
    reset();
    RandomLimitProfiles(&L);
    EXPECT_FLOAT_EQ(L.control[10], 1.0f);
    EXPECT_FLOAT_EQ(L.control[13], 1.0f);

    // A flat value over the reference band, not scaled by b.
    cap.profile[0] = 0.02f;
    cap.first.store(-1);
    cap.last.store(-1);
    L.first = 8;
    L.last = 20;
    L.limitFactor = 4.0;
    reset();
    RandomLimitProfiles(&L);
    EXPECT_FLOAT_EQ(L.control[10], 0.2f);
    // A profile whose lines run past the spectrum is ignored.
    raise.last.store(40);
    reset();
    RandomLimitProfiles(&L);
    EXPECT_FLOAT_EQ(L.control[13], 1.0f);
}

TEST(RandomControlLoop, ControlWordsTakeTheirValidityRules) {
    LoopRig rig(256, 256, 8192.0);
    RandomLoop& L = rig.loop;
    const float nan = std::nanf("");
    struct Case {
        float w2, w3, w4, w5, w6;
        double g, b, minimum, target, average;
    } cases[] = {
        {2.0f, 4.0f, 0.5f, 8.0f, 0.0f, 2.0, 1.0, 0.5, 8.0, 1.0},
        {-1.0f, 4.0f, -1.0f, 0.5f, 0.0f, 0.0, 0.0, 0.1, 1.0, 1.0},
        {nan, 4.0f, nan, nan, nan, 0.0, 0.0, 0.1, 1.0, 1.0},
        {1.0f, 0.0f, 3.0f, 5000.0f, 0.1f, 1.0, 0.0, 1.0, 1000.0, 0.2},
        {1.0f, nan, 0.2f, 10.0f, 50.0f, 1.0, 0.0, 0.2, 10.0, 10.0},
    };
    for (const Case& k : cases) {
        RandomControlParams& p = rig.c->ControlParams;
        L.averageNumber = 1.0;
        p.levelFactor.store(k.w2);
        p.limitScale.store(k.w3);
        p.minimumUpdateGain.store(k.w4);
        p.averageTarget.store(k.w5);
        p.averageNow.store(k.w6);
        rig.c->controlMailbox.pending.store(1);
        RandomTakeControl(&L);
        EXPECT_EQ(rig.c->controlMailbox.pending.load(), 0);
        EXPECT_DOUBLE_EQ(L.levelFactor, k.g);
        EXPECT_DOUBLE_EQ(L.limitFactor, k.b);
        EXPECT_NEAR(L.minimumGain, k.minimum, 1e-7);
        EXPECT_DOUBLE_EQ(L.averageTarget, k.target);
        EXPECT_NEAR(L.averageNumber, k.average, 1e-7);
    }
    // The average number grows by 0.8 a frame toward the target.
    L.averageNumber = 1.0;
    L.averageTarget = 3.0;
    const double expect[] = {1.8, 2.6, 3.0, 3.0};
    for (double e : expect) {
        RandomAverageStep(&L);
        EXPECT_NEAR(L.averageNumber, e, 1e-12);
        EXPECT_FLOAT_EQ(L.alpha, float(1.0 / e));
    }
}

TEST(RandomControlLoop, MutedReferenceIsZeroUntilTheMuteIsLifted) {
    LoopRig rig(64, 64, 640.0);
    rig.Reference(4, 20, 1.0f);
    rig.c->ControlParams.referenceMuted.store(1);
    rig.c->controlMailbox.pending.store(1);
    RandomTakeControl(&rig.loop);
    for (int32_t k = 0; k < rig.loop.H; ++k) EXPECT_EQ(rig.loop.reference[k], 0.0f);
    // A new reference while muted stays out of the working copy.
    rig.Reference(4, 20, 2.0f);
    EXPECT_EQ(rig.loop.reference[10], 0.0f);
    rig.c->ControlParams.referenceMuted.store(0);
    rig.c->controlMailbox.pending.store(1);
    RandomTakeControl(&rig.loop);
    EXPECT_EQ(rig.loop.reference[10], 2.0f);
}

TEST(RandomControlLoop, ABandLeftFromALargerFrameStaysInside) {
    // A reference band built for N = 4096 and never rebuilt: the loop clamps
    // it to the present spectrum.
    LoopRig rig(64, 64, 640.0);
    rig.io->ChannelParams.weight[0].store(1.0f);
    for (int32_t k = 0; k < rig.c->lines; ++k) rig.c->ReferenceProfile[k] = 1e-3f;
    rig.c->FirstControlLine.store(0);
    rig.c->LastControlLine.store(1500);
    rig.c->ReferenceSum.store(32e-3f);
    rig.c->ReferencePending.store(1);
    RandomTakeReference(&rig.loop);
    rig.Control(1.0f, 1.0f, 1.0f);
    rig.Run(1);
    for (int frame = 0; frame < 8; ++frame) rig.Frame();
    for (int32_t k = 0; k < rig.loop.H; ++k) EXPECT_TRUE(std::isfinite(rig.loop.amplitude[k])) << k;
    EXPECT_EQ(rig.loop.amplitude[0], 0.0f);
}

TEST(RandomControlLoop, FilterBuildAlternatesAtHighBoardRates) {
    struct Case {
        double boardRate;
        int32_t changes;  // of 8 closed-loop frames
    } cases[] = {{20000.0, 8}, {30000.0, 4}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.boardRate);
        SampleRate.store(k.boardRate);
        LoopRig rig(256, 256, 8192.0);
        rig.plant.b = 0.3;
        rig.io->ChannelParams.weight[0].store(1.0f);
        rig.Reference(8, 100, 1e-4f);
        rig.Control(1.0f, 0.5f, 1.0f);
        rig.Run(1);
        for (int frame = 0; frame < 10; ++frame) rig.Frame();
        std::vector<float> before(rig.loop.driveFilter, rig.loop.driveFilter + 2 * rig.loop.N);
        int32_t changes = 0;
        for (int frame = 0; frame < 8; ++frame) {
            rig.Frame();
            std::vector<float> now(rig.loop.driveFilter, rig.loop.driveFilter + 2 * rig.loop.N);
            changes += now != before;
            before = now;
        }
        EXPECT_EQ(changes, k.changes);
        EXPECT_EQ(FaultFlags.load(), 0u);
        SampleRate.store(InitialSampleRate);
    }
}

TEST(RandomControlLoop, FirstDrivenFrameClearsTheSpectraAndAsksForAHistoryReset) {
    for (double Fs : {8192.0, 16384.0}) {
        SCOPED_TRACE(Fs);
        LoopRig rig(256, 256, Fs);
        rig.io->ChannelParams.weight[0].store(1.0f);
        rig.Reference(8, 100, 1e-4f);
        rig.Control(1.0f, 1.0f, 1.0f);
        for (int frame = 0; frame < 3; ++frame) rig.Frame();  // held: measuring only
        rig.Run(1);
        EXPECT_TRUE(rig.loop.justStarted);
        rig.Frame();
        EXPECT_FALSE(rig.loop.justStarted);
        for (int32_t k = 0; k < rig.loop.H; ++k) {
            EXPECT_EQ(rig.loop.averagePower[k], 0.0f);
            EXPECT_EQ(rig.loop.control[k], 0.0f);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.loop.framePower[i][k], 0.0f);
        }
        EXPECT_EQ(rig.io->historyReset.load(), Fs < 13030.0 ? 1 : 0);
    }
}

TEST(RandomControlLoop, PendingChannelMemoryExchangeGatesAnIdleFrame) {
    LoopRig rig(256, 256, 8192.0);
    std::fill(rig.io->slot[0].drive, rig.io->slot[0].drive + 256, 0.5f);
    for (float* in : rig.io->slot[0].input) std::fill(in, in + 256, 1.0f);
    rig.io->slotWords[0].gainTarget.store(3.0f);
    BoardMonitor.readRequest.store(1);
    RandomLoopFrame(&rig.loop, 0);
    BoardMonitor.readRequest.store(0);
    for (int32_t i = 0; i < 256; ++i) EXPECT_EQ(rig.io->slot[0].drive[i], 0.0f) << i;
    EXPECT_EQ(rig.io->slotWords[0].gainTarget.load(), 0.0f);
    for (int32_t k = 0; k < rig.loop.H; ++k) EXPECT_EQ(rig.loop.channelAverage[0][k], 0.0f);
    // Without the request the frame is analysed.
    for (float* in : rig.io->slot[0].input) std::fill(in, in + 256, 1.0f);
    RandomLoopFrame(&rig.loop, 0);
    EXPECT_GT(rig.loop.channelAverage[0][0], 0.0f);
}

TEST(RandomControlLoop, LateLevelWordsReachTheSlotAndStayPending) {
    LoopRig rig(256, 256, 8192.0);
    rig.io->ChannelParams.weight[0].store(1.0f);
    rig.Reference(8, 100, 1e-4f);
    rig.Control(1.0f, 1.0f, 1.0f);
    rig.Run(1);
    for (int frame = 0; frame < 4; ++frame) rig.Frame();
    const float rms = rig.loop.filterRms;
    ASSERT_GT(rms, 0.0f);
    // New words posted while the frame runs: the level factor reaches this
    // frame's slot words; the rest waits for the next hand-over.
    rig.c->ControlParams.levelFactor.store(0.5f);
    rig.c->controlMailbox.pending.store(1);
    const int32_t s = rig.slot;
    rig.Frame();
    EXPECT_EQ(rig.c->controlMailbox.pending.load(), 1);
    RandomSlotWords& w = rig.io->slotWords[s];
    EXPECT_FLOAT_EQ(w.levelFactor.load(), 0.5f);
    EXPECT_FLOAT_EQ(w.gainTarget.load(), 0.5f * rig.loop.filterRms);
    EXPECT_FLOAT_EQ(w.gainReached.load(), w.gainTarget.load());
    EXPECT_FLOAT_EQ(w.controlTarget.load(), float(0.5 * std::sqrt(1e-4 * 93 * 32.0)));
}

TEST(RandomControlThreadStart, FailedStartLeavesNothingRunningOrAllocated) {
    RandomInit();
    RandomControl* c = &RandomControlRecord;
    ThreadStartsRefused.store(1);
    EXPECT_EQ(StartRandomControlThread(c), 0);
    ThreadStartsRefused.store(0);
    EXPECT_FALSE(RandomControlRunning(c));
    EXPECT_EQ(c->lines, 0);
    EXPECT_EQ(c->LineWeights, nullptr);
    EXPECT_EQ(c->ReferenceProfile, nullptr);
    EXPECT_EQ(c->TimeDataBuffer, nullptr);
    EXPECT_EQ(c->io->slot[0].drive, nullptr);
}

}  // namespace

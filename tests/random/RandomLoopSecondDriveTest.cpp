// The second drive in the control loop, frame by frame (auxiliary output
// type 11): its own equalisation on its own channel, coherence with the main
// drive, the copy modes, the phase following of mode 2, the loss of its
// control signal, and no work at all for another auxiliary output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "board/BoardRates.h"
#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/Process.h"
#include "core/Status.h"
#include "modes/random/Random.h"
#include "modes/random/RandomControlLoop.h"
#include "tests/random/LoopRig.h"

namespace {

constexpr double Pi = 3.141592653589793;
constexpr int32_t N = 512;
constexpr double Fs = 8192.0;
constexpr int32_t First = 10, Last = 200;
constexpr float J = 2e-4f;

// The board rate and the channel scaling the loop reads, restored after the
// test. A unit scale gives the noise floors a size.
struct Globals {
    double rate = SampleRate.load();
    float calibration[RandomChannels];
    double eu[RandomChannels];
    Globals() {
        SampleRate.store(Fs);
        for (int ch = 0; ch < RandomChannels; ++ch) {
            calibration[ch] = ChannelScaling.calibrationFactor[ch].load();
            eu[ch] = ChannelScaling.euScale[ch].load();
            ChannelScaling.calibrationFactor[ch].store(1.0f);
            ChannelScaling.euScale[ch].store(1.0);
        }
    }
    ~Globals() {
        SampleRate.store(rate);
        for (int ch = 0; ch < RandomChannels; ++ch) {
            ChannelScaling.calibrationFactor[ch].store(calibration[ch]);
            ChannelScaling.euScale[ch].store(eu[ch]);
        }
    }
};

// A rig with the second drive in use on channel 1, the main drive
// controlled on channel 0, a flat reference over [First, Last].
void SecondDriveSetUp(LoopRig& rig, int32_t mode, int32_t channel, float averageTarget) {
    AuxOutput.type.store(11);
    RandomChannelParams& p = rig.io->ChannelParams;
    p.weight[0].store(1.0f);
    p.secondDriveMode.store(mode);
    p.secondDriveChannel.store(channel);
    rig.io->LevelParams.lowestDriveLevel.store(1e-6f);
    rig.Reference(First, Last, J);
    rig.Control(1.0f, 0.25f, averageTarget);
}

// The N-point transform (e^-j) of h at line k, with the centring sign taken
// off: the filter's response at that line.
std::complex<double> LineResponse(const float* h, int32_t k) {
    std::complex<double> sum = 0.0;
    for (int32_t n = 0; n < N; ++n) sum += double(h[n]) * std::polar(1.0, -2.0 * Pi * k * n / N);
    return (k & 1) ? -sum : sum;
}

std::complex<double> PlantResponse(const Plant& p, double f) {
    return p.a * (1.0 + p.b * std::exp(std::complex<double>(0.0, -2.0 * Pi * f / Fs)));
}

TEST(RandomLoopSecondDrive, OwnModeControlsItsChannelOnItsOwnAndStaysCoherent) {
    Globals globals;
    LoopRig rig(N, N, Fs);
    rig.plant = Plant{1.5, 0.5};
    rig.secondPlant = Plant{0.6, -0.4};
    rig.secondInput = 1;
    SecondDriveSetUp(rig, 1, 1, 4.0f);
    rig.Run(1);
    EXPECT_EQ(rig.loop.second.mode, 1);

    // The drives of the last 40 frames, as synthesised, for their coherence.
    std::vector<std::vector<float>> main, second;
    std::vector<float> gainBefore;  // G_B as the last frame found it
    for (int frame = 0; frame < 120; ++frame) {
        if (frame == 119) gainBefore.assign(rig.loop.second.gain, rig.loop.second.gain + rig.loop.H);
        if (frame >= 80) {
            const RandomSlot& s = rig.io->slot[rig.slot];
            main.emplace_back(s.drive, s.drive + N);
            second.emplace_back(s.secondDrive, s.secondDrive + N);
        }
        rig.Frame();
        ASSERT_EQ(FaultFlags.load(), 0u) << "frame " << frame;
    }
    EXPECT_EQ(rig.loop.second.established, 1);

    // Each drive gain is the inverse of its own plant's power gain, and each
    // control channel lies on the reference.
    const double df = rig.loop.df;
    double worstMain = 0.0, worstSecond = 0.0, control0 = 0.0, control1 = 0.0;
    for (int32_t k = First + 2; k <= Last - 2; ++k) {
        const double f = k * df;
        worstMain = std::max(worstMain, std::fabs(10.0 * std::log10(rig.loop.driveGain[k] * rig.plant.PowerGain(f, Fs))));
        worstSecond = std::max(
            worstSecond, std::fabs(10.0 * std::log10(rig.loop.second.gain[k] * rig.secondPlant.PowerGain(f, Fs))));
        control0 += rig.loop.channelAverage[0][k];
        control1 += rig.loop.channelAverage[1][k];
    }
    const double lines = Last - First - 3;
    EXPECT_LT(worstMain, 1.5);
    EXPECT_LT(worstSecond, 1.5);
    EXPECT_NEAR(10.0 * std::log10(control0 / lines / J), 0.0, 0.5);
    EXPECT_NEAR(10.0 * std::log10(control1 / lines / J), 0.0, 0.5);
    // Both drives ask for a level of their own.
    const int32_t last = rig.slot ^ 1;
    EXPECT_GT(rig.io->slotWords[last].secondGainTarget.load(), 0.0f);
    EXPECT_NE(rig.io->slotWords[last].secondGainTarget.load(), rig.io->slotWords[last].gainTarget.load());

    // The time data carries the second drive's averaged power and its gain
    // (written before this frame's update).
    const float* td = rig.c->TimeDataBuffer;
    const int32_t H = rig.loop.H;
    for (int32_t k = First; k <= Last; k += 19) {
        EXPECT_EQ(td[6 * H + k], rig.loop.second.averagePower[k]) << k;
        EXPECT_EQ(td[7 * H + k], gainBefore[size_t(k)]) << k;
    }

    // Filtered from the same noise, the two drives are coherent line by line
    // (independent noise would give about 1/40).
    double coherence = 0.0;
    int32_t counted = 0;
    for (int32_t k = First + 5; k <= Last - 5; k += 7) {
        std::complex<double> sxy = 0.0;
        double sxx = 0.0, syy = 0.0;
        for (size_t f = 0; f < main.size(); ++f) {
            std::complex<double> X = 0.0, Y = 0.0;
            for (int32_t n = 0; n < N; ++n) {
                const double w = 0.5 - 0.5 * std::cos(2.0 * Pi * n / N);
                const std::complex<double> e = std::polar(w, -2.0 * Pi * k * n / N);
                X += double(main[f][n]) * e;
                Y += double(second[f][n]) * e;
            }
            sxy += X * std::conj(Y);
            sxx += std::norm(X);
            syy += std::norm(Y);
        }
        coherence += std::norm(sxy) / (sxx * syy);
        ++counted;
    }
    EXPECT_GT(coherence / counted, 0.9);
}

TEST(RandomLoopSecondDrive, CopyModesPlayTheMainDriveInBothColumns) {
    struct Case {
        int32_t mode, channel;
        const char* why;
    } cases[] = {
        {0, 1, "the host's mode 0"},
        {1, 0, "the channel is the main drive's first control channel"},
        {2, 9, "the channel is no input"},
        {1, -1, "the channel is negative"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        Globals globals;
        LoopRig rig(N, N / 4, Fs);
        rig.plant = Plant{1.5, 0.5};
        SecondDriveSetUp(rig, k.mode, k.channel, 4.0f);
        rig.Run(1);
        EXPECT_EQ(rig.loop.second.mode, 0);
        for (int frame = 0; frame < 12; ++frame) {
            const int32_t s = rig.slot;
            rig.Frame();
            const RandomSlot& slot = rig.io->slot[s];
            for (int32_t i = 0; i < rig.loop.M; ++i) ASSERT_EQ(slot.secondDrive[i], slot.drive[i]) << i;
            EXPECT_EQ(rig.io->slotWords[s].secondGainTarget.load(), rig.io->slotWords[s].gainTarget.load());
        }
        EXPECT_EQ(FaultFlags.load(), 0u);
        // No second-drive spectra for the host.
        const int32_t H = rig.loop.H;
        for (int32_t i = 6 * H; i < 8 * H; ++i) ASSERT_EQ(rig.c->TimeDataBuffer[i], 0.0f) << i;
    }
}

TEST(RandomLoopSecondDrive, AnotherAuxiliaryOutputLeavesTheSecondColumnAlone) {
    Globals globals;
    LoopRig rig(N, N, Fs);
    SecondDriveSetUp(rig, 1, 1, 4.0f);
    AuxOutput.type.store(4);
    for (RandomSlot& s : rig.io->slot) std::fill(s.secondDrive, s.secondDrive + N, 0.25f);
    rig.Run(1);
    for (int frame = 0; frame < 6; ++frame) {
        const int32_t s = rig.slot;
        rig.Frame();
        EXPECT_EQ(rig.io->slotWords[s].secondGainTarget.load(), 0.0f);
    }
    for (const RandomSlot& s : rig.io->slot)
        for (int32_t i = 0; i < N; ++i) ASSERT_EQ(s.secondDrive[i], 0.25f) << i;
    EXPECT_GT(rig.io->slotWords[0].gainTarget.load(), 0.0f);
}

// Mode 2: once the spectra are averaged over more than 5 frames, each drive
// filter takes the phase that undoes its plant's, so that both control
// channels see a centred (zero-phase) response; averaged over 5 or fewer,
// neither follows.
TEST(RandomLoopSecondDrive, PhaseFollowingUndoesEachPlantsPhaseAboveFiveAverages) {
    for (float average : {4.0f, 8.0f}) {
        SCOPED_TRACE(testing::Message() << "average number " << average);
        Globals globals;
        LoopRig rig(N, N, Fs);
        rig.plant = Plant{1.5, 0.5};
        rig.secondPlant = Plant{0.8, -0.5};
        SecondDriveSetUp(rig, 2, 1, average);
        rig.Run(1);
        for (int frame = 0; frame < 60; ++frame) rig.Frame();
        ASSERT_EQ(FaultFlags.load(), 0u);
        const bool follows = average > 5.0f;
        double worstMain = 0.0, worstSecond = 0.0;
        for (int32_t k = First + 10; k <= Last - 10; k += 9) {
            const double f = k * rig.loop.df;
            const double expectMain = follows ? -std::arg(PlantResponse(rig.plant, f)) : 0.0;
            const double expectSecond = follows ? -std::arg(PlantResponse(rig.secondPlant, f)) : 0.0;
            worstMain = std::max(worstMain, std::fabs(std::arg(LineResponse(rig.loop.impulse, k)) - expectMain));
            worstSecond =
                std::max(worstSecond, std::fabs(std::arg(LineResponse(rig.loop.second.impulse, k)) - expectSecond));
        }
        EXPECT_LT(worstMain, 0.1);
        EXPECT_LT(worstSecond, 0.1);
    }
}

TEST(RandomLoopSecondDrive, ALostSecondControlSignalTurnsBothDrivesOff) {
    Globals globals;
    LoopRig rig(N, N, Fs);
    rig.plant = Plant{1.5, 0.5};
    rig.secondPlant = Plant{0.6, -0.4};
    SecondDriveSetUp(rig, 1, 1, 4.0f);
    rig.Run(1);
    for (int frame = 0; frame < 40; ++frame) rig.Frame();
    ASSERT_EQ(FaultFlags.load(), 0u);
    ASSERT_EQ(rig.loop.second.established, 1);

    // The second shaker's sensor goes quiet; the main drive still controls.
    rig.secondPlant.a = 0.0;
    int frames = 0;
    while (FaultFlags.load() == 0 && frames < 20) {
        rig.Frame();
        ++frames;
    }
    EXPECT_EQ(FaultFlags.load(), 0x800u);
    // That frame and the next go out with no drive on either output.
    for (int frame = 0; frame < 2; ++frame) {
        const int32_t s = rig.slot ^ 1;
        EXPECT_EQ(rig.io->slotWords[s].gainTarget.load(), 0.0f);
        EXPECT_EQ(rig.io->slotWords[s].secondGainTarget.load(), 0.0f);
        rig.Frame();
    }
    EXPECT_EQ(SlotDriveWord[rig.slot ^ 1].load() & DriveOn, 0u);
    EXPECT_FALSE(rig.loop.driving);
}

// A frame whose power is not finite on a control channel (one NaN sample,
// as a calibration factor that is not a number for a moment gives) trips the
// non-finite fault naming the channel, and is not averaged: no spectrum, no
// cross spectrum and no level keeps it. After the host's clear-faults the
// test drives again, and again after a hold and a new run. A run start also
// starts the averages afresh, whatever they held.
TEST(RandomLoopNonFinite, ABrokenFrameTripsOnceAndTheTestRunsAgain) {
    struct Case {
        const char* name;
        int32_t M;
        int32_t secondMode;  // 0: no second drive
    } cases[] = {{"whole frames", N, 0}, {"sliding frames, second drive following phase", N / 4, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Globals globals;
        LoopRig rig(N, k.M, Fs);
        rig.plant = Plant{1.5, 0.5};
        rig.secondPlant = Plant{0.6, -0.4};
        if (k.secondMode != 0) {
            SecondDriveSetUp(rig, k.secondMode, 1, 8.0f);
        } else {
            rig.io->ChannelParams.weight[0].store(1.0f);
            rig.io->LevelParams.lowestDriveLevel.store(1e-6f);
            rig.Reference(First, Last, J);
            rig.Control(1.0f, 0.25f, 8.0f);
        }
        rig.io->ChannelParams.abortEnable.store(1);
        const int32_t H = rig.loop.H;
        auto finite = [&](const char* when) {
            std::vector<const float*> arrays = {rig.loop.control, rig.loop.averagePower, rig.loop.driveGain};
            for (const float* a : rig.loop.channelAverage) arrays.push_back(a);
            if (k.secondMode != 0)
                for (const float* a : {rig.loop.second.crossMainRe, rig.loop.second.crossMainIm, rig.loop.second.crossRe,
                                       rig.loop.second.crossIm, rig.loop.second.gain})
                    arrays.push_back(a);
            bool all = std::isfinite(rig.loop.smoothedRms);
            for (const float* a : arrays)
                for (int32_t i = 0; i < H; ++i) all = all && std::isfinite(a[i]);
            EXPECT_TRUE(all) << when;
        };
        const int32_t settle = 40 * N / k.M;
        rig.Run(1);
        for (int frame = 0; frame < settle; ++frame) rig.Frame();
        ASSERT_EQ(FaultFlags.load(), 0u);

        const uint32_t counted = StatRead(StatNonFinite);
        rig.brokenChannel = 0;
        rig.Frame();
        EXPECT_EQ(FaultFlags.load(), FaultNonFinite);
        EXPECT_EQ(FaultChannel.load(), 1);
        EXPECT_GE(StatRead(StatNonFinite), counted + 1);
        finite("after the broken frame");
        // Latched, with nothing else: no abort finds a level that is not a number.
        for (int frame = 0; frame < 2 * N / k.M + 2; ++frame) rig.Frame();
        EXPECT_EQ(FaultFlags.load(), FaultNonFinite);
        EXPECT_EQ(SlotDriveWord[rig.slot ^ 1].load() & DriveOn, 0u);
        finite("while the fault is latched");

        // The host clears the fault: the test drives again.
        FaultReset();
        for (int frame = 0; frame < settle; ++frame) rig.Frame();
        EXPECT_EQ(FaultFlags.load(), 0u);
        EXPECT_NE(SlotDriveWord[rig.slot ^ 1].load() & DriveOn, 0u);
        finite("driving again");

        // Averages that hold something broken start afresh at the next run.
        rig.Run(0);
        for (int frame = 0; frame < 3; ++frame) rig.Frame();
        rig.loop.channelAverage[0][First + 3] = NAN;
        rig.loop.smoothedRms = NAN;
        if (k.secondMode != 0) rig.loop.second.crossMainRe[First + 3] = NAN;
        rig.Run(1);
        for (int frame = 0; frame < settle; ++frame) rig.Frame();
        EXPECT_EQ(FaultFlags.load(), 0u);
        EXPECT_NE(SlotDriveWord[rig.slot ^ 1].load() & DriveOn, 0u);
        finite("after a new run");
    }
}

}  // namespace

// The external reference on synthetic input frames: a square pulse signal
// brings the sweep to its frequency times the multiple, never faster than a
// tenth per frame, and the phase loop locks the drive to the pulses; a flat
// signal, no crossings and rings of no size stay sound.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/Process.h"
#include "modes/sine/Sine.h"
#include "modes/sine/SineExternalReference.h"
#include "modes/sine/SineMultiUnit.h"

namespace {

constexpr double Fs = 40000.0;
constexpr int32_t F = 4096;

// A square wave from -1 to 1 at hz, continuing across frames.
struct Pulses {
    double hz;
    double phase = 0.3;  // cycles at the first sample
    std::vector<float> frame = std::vector<float>(F);
    const float* Next() {
        for (int32_t k = 0; k < F; ++k) {
            frame[size_t(k)] = phase - std::floor(phase) < 0.5 ? 1.0f : -1.0f;
            phase += hz / Fs;
        }
        return frame.data();
    }
};

SineReferenceWords On(int32_t multiple, int32_t blocks = 10, int32_t pulses = 10) {
    SineReferenceWords w;
    w.reset = 1;
    w.channel = 0;
    w.multiple = multiple;
    w.blocks = blocks;
    w.pulses = pulses;
    return w;
}

// The sweep thread's part for one frame at a standing profile frequency:
// the reference step, then the frame played along the offset path.
struct Loop {
    SineReference r;
    SineSweepState st;
    std::vector<float> drive = std::vector<float>(size_t(SineDriveWords) * F);
    double q = 0.0, m = 0.0;
    double lowest = 0.01, highest = 108000.0;  // the sweep's frequency range
    explicit Loop(double profile) {
        ScalingInit();
        SineReferenceDefaults(&r);
        st.frequency = profile;
    }
    void Frame(const float* input, double profile) {
        SineReferenceFrame in{profile, Fs, F, 256.0, 256, SinePhaseWord(&st), 0.0};
        in.lowest = lowest;
        in.highest = highest;
        if (r.frequency > 0.0) in.frequency = r.frequency;
        st.frequency = in.frequency;
        q = SineReferenceStep(&r, input, &in, &m);
        SineOffsetPathBegin(&st, q, m, false, F);
        SineSynthesise(&st, drive.data(), nullptr, Fs, F);
        SineOffsetPathEnd(&st);
    }
};

}  // namespace

TEST(SineExternalReference, PulsesBringTheSweepToTheirFrequencyTimesTheMultiple) {
    for (int32_t multiple : {1, 2, 7}) {
        SCOPED_TRACE(multiple);
        const double target = 25.0 * multiple;
        Loop loop(60.0);
        SineReferenceWords w = On(multiple);
        SineReferenceTake(&loop.r, &w);
        Pulses pulses{25.0};
        double previous = 60.0;
        for (int frame = 0; frame < 400; ++frame) {
            loop.Frame(pulses.Next(), 60.0);
            ASSERT_TRUE(std::isfinite(loop.q));
            // Never more than a tenth per frame.
            EXPECT_LE(loop.q, previous * 1.1 * (1 + 1e-12)) << frame;
            EXPECT_GE(loop.q, previous * 0.9 * (1 - 1e-12)) << frame;
            previous = loop.q;
        }
        EXPECT_NEAR(loop.r.estimate, target, 1e-9 * target);
        EXPECT_NEAR(loop.q, target, 0.002 * target);
    }
}

// Pulses that ask for more than the sweep's range (25 Hz x 40 = 1000 Hz
// over a highest frequency of 300 Hz, 25 Hz x 1 under a lowest of 50 Hz):
// the frequency goes to the range's end and stays there, its phase offset
// included, while the phase loop still runs.
TEST(SineExternalReference, TheFrequencyStaysInsideTheSweepsRange) {
    struct Case {
        int32_t multiple;
        double profile, lowest, highest, end;
    } cases[] = {{40, 200.0, 0.01, 300.0, 300.0}, {1, 80.0, 50.0, 108000.0, 50.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.multiple);
        Loop loop(c.profile);
        loop.lowest = c.lowest;
        loop.highest = c.highest;
        SineReferenceWords w = On(c.multiple);
        w.phaseGain = 0.2f;
        SineReferenceTake(&loop.r, &w);
        Pulses pulses{25.0};
        for (int frame = 0; frame < 200; ++frame) {
            loop.Frame(pulses.Next(), c.profile);
            ASSERT_GE(loop.q + loop.m, c.lowest * (1 - 1e-12)) << frame;
            ASSERT_LE(loop.q + loop.m, c.highest * (1 + 1e-12)) << frame;
            ASSERT_GE(loop.st.frequency, c.lowest * (1 - 1e-9)) << frame;
            ASSERT_LE(loop.st.frequency, c.highest * (1 + 1e-9)) << frame;
        }
        EXPECT_NEAR(loop.q, c.end, 1e-9 * c.end);
    }
}

// With a phase gain that acts within a few frames, the phase error settles
// and the offset returns to 0: the drive keeps its phase to the pulses.
TEST(SineExternalReference, PhaseLoopLocksTheDriveToThePulses) {
    Loop loop(50.0);
    SineReferenceWords w = On(2);
    w.phaseGain = 0.2f;
    w.phaseWindow = 0.02f;
    w.offset = 0.25f;
    SineReferenceTake(&loop.r, &w);
    Pulses pulses{25.0};
    for (int frame = 0; frame < 600; ++frame) loop.Frame(pulses.Next(), 50.0);
    EXPECT_NEAR(loop.q, 50.0, 0.01);
    EXPECT_LT(std::fabs(loop.r.errors[2]), 0.01);
    EXPECT_LT(std::fabs(loop.m), 0.01);
    // The drive's phase at each frame start against the pulses' (twice
    // theirs): a constant difference.
    double first = 0.0;
    for (int frame = 0; frame < 20; ++frame) {
        const double pulsePhase = 2.0 * pulses.phase;  // cycles of the reference at this frame's start
        double d = SinePhaseWord(&loop.st) / 256.0 - pulsePhase;
        d -= std::floor(d);
        if (frame == 0) first = d;
        double diff = d - first;
        diff -= std::round(diff);
        EXPECT_LT(std::fabs(diff), 0.01) << frame;
        loop.Frame(pulses.Next(), 50.0);
    }
}

TEST(SineExternalReference, WithoutCrossingsTheProfilesFrequencyStays) {
    Loop loop(80.0);
    SineReferenceWords w = On(1);
    SineReferenceTake(&loop.r, &w);
    std::vector<float> quiet(F, -0.2f), low(F, -0.9f);
    for (int frame = 0; frame < 20; ++frame) {
        // Armed (below -0.5) but never triggered, or never armed.
        const double profile = 80.0 + frame;  // the profile may move meanwhile
        loop.Frame(frame % 2 ? quiet.data() : low.data(), profile);
        EXPECT_EQ(loop.q, profile);
        EXPECT_EQ(loop.m, 0.0);
    }
}

// A flat signal between an arm level above the trigger level crosses on
// equal samples: the crossing is the sample itself, nothing becomes a NaN.
TEST(SineExternalReference, FlatSignalCrossingsStayFinite) {
    Loop loop(100.0);
    SineReferenceWords w = On(1, 10, 10);
    w.arm = 0.5f;
    w.trigger = 0.0f;
    SineReferenceTake(&loop.r, &w);
    std::vector<float> flat(F, 0.0f);  // on the trigger level: 0 / 0 without care
    for (int frame = 0; frame < 10; ++frame) {
        loop.Frame(flat.data(), 100.0);
        ASSERT_TRUE(std::isfinite(loop.q));
        ASSERT_TRUE(std::isfinite(loop.m));
        ASSERT_TRUE(std::isfinite(loop.st.frequency));
    }
    // Armed on one sample, triggered on the next: every second sample.
    EXPECT_NEAR(loop.r.estimate, Fs / 2.0, 1e-6);
}

// Averaging blocks of 0 or below would make a ring of no size: they are held
// to 1..100, pulses per group to at least 1, and the estimate stays right.
TEST(SineExternalReference, AveragingIsHeldToARingThatExists) {
    struct Case {
        int32_t blocks, pulses, expectBlocks, expectPulses;
    };
    for (const Case& c : {Case{0, 10, 1, 10}, Case{-5, 0, 1, 1}, Case{250, 3, 100, 3}, Case{7, -2, 7, 1},
                          Case{1, 1, 1, 1}}) {
        SCOPED_TRACE(c.blocks);
        Loop loop(30.0);
        SineReferenceWords w = On(1, c.blocks, c.pulses);
        SineReferenceTake(&loop.r, &w);
        EXPECT_EQ(loop.r.blocks, c.expectBlocks);
        EXPECT_EQ(loop.r.pulses, c.expectPulses);
        EXPECT_EQ(loop.r.countLimit, c.expectBlocks * c.expectPulses);
        Pulses pulses{33.0};
        for (int frame = 0; frame < 300; ++frame) loop.Frame(pulses.Next(), 30.0);
        EXPECT_NEAR(loop.r.estimate, 33.0, 0.05);
        EXPECT_LE(loop.r.count, loop.r.countLimit);
    }
    // Without the reset word the averaging words are not taken.
    Loop loop(30.0);
    SineReferenceWords w = On(1, 0, 0);
    w.reset = 0;
    SineReferenceTake(&loop.r, &w);
    EXPECT_EQ(loop.r.blocks, 10);
    EXPECT_EQ(loop.r.pulses, 10);
}

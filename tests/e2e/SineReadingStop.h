// A sine scenario of the stop-path table (StopPathsE2ETest.cpp): a reading
// beyond the float range (so no number after the input chain) on a channel that takes part in the control. The
// control level is then no number; the loop must not take it for silence
// and climb, but latch the non-finite fault and ramp down at fall rate B.
// Answers the played drive (counts) and the sample of the trigger.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/ReadingOverflow.h"
#include "tests/e2e/SineHost.h"
#include "tests/host/PlayedDrive.h"
#include "tests/host/Session.h"

namespace sinereading {

constexpr double Rate = 40000.0;
constexpr uint32_t Corners = 0x55AAF013;

struct Run {
    std::vector<double> drive;  // counts
    size_t trigger = 0;
};

inline size_t PlayedFrames(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fclose(f);
    return bytes > 0 ? size_t(bytes) / 4 : 0;
}

// The tests' plant at 40 kHz (sub-blocks of 256, eight times real time): a
// 100-Hz demand of 0.5 on channel 1 (weight 1), with channel 3 on a fixed
// offset joining the control with a weight of 0.01 (its mean, about 0, adds
// nothing) by the largest-level strategy, no limit checked. Channel 3's
// offsets then put its reading beyond the float range for 0.2 s of stream,
// then cancel again: the
// control level is no number whatever the strategy (the largest of a number
// and no number must not drop it), so it is over its tolerance (0x1) and the
// non-finite fault latches (0x10); the drive ramps down at fall rate B
// (60 dB/s) to silence, never climbing.
inline Run ControlReadingNotANumber() {
    using namespace sinehost;
    Session s;
    host::SessionSetup setup = SineSetup({{"VEXUM_WAVE_SPEED", "8"}});
    setup.capturePlayed = true;
    if (!s.Open(VEXUM_SIM_PATH, setup)) {
        ADD_FAILURE() << "the server did not open";
        return {};
    }
    s.Send(RateAndLengths(float(Rate), 2048, 256));
    if (s.Send(Start).status != 1u) {
        ADD_FAILURE() << "the test did not start";
        return {};
    }
    EXPECT_EQ(s.Send(Control(5.0f)).status, 1u);
    host::Command ch;
    ch.code = Channels;
    ch.Word(3, 4).Word(4, 1).Word(5, 1);
    for (int i = 0; i < 4; ++i) ch.Word(6 + i, 1).Word(10 + i, 0).Float(14 + i, 1.0f);
    ch.payload.assign(48, 0);
    const float weight[4] = {1.0f, 0.0f, 0.01f, 0.0f};
    for (int i = 0; i < 4; ++i) {
        PutF32(ch.payload.data() + 16 + 4 * i, weight[i]);
        PutF32(ch.payload.data() + 32 + 4 * i, i == 1 ? 1.0f : 0.0f);
    }
    EXPECT_EQ(s.Send(ch).status, 1u);
    // The channel is broken later from finite words (ReadingOverflow.h):
    // armed while it still tracks its DC, then put on a fixed offset.
    overflow::Arm(&s, 2, 0);
    host::Command corners;
    corners.code = Corners;
    corners.Float(3, 1.0f).Float(4, 1.0f).Float(5, 0.0f).Float(6, 1.0f);
    EXPECT_EQ(s.Send(corners).status, 1u);
    EXPECT_EQ(s.Send(Sweep(0)).status, 1u);
    EXPECT_EQ(s.Send(Point(100.0f, 0.5f)).status, 1u);
    WaitHistory(&s, [](const History& h) { return std::fabs(h.control - 0.5f) < 0.01f; });
    EXPECT_EQ(Status(&s).faultFlags, 0u);
    if (testing::Test::HasFailure()) return {};

    const std::string path = s.PlayedPath();
    Run r;
    r.trigger = PlayedFrames(path);
    EXPECT_EQ(overflow::Overflow(&s, 2, true), 1u);
    for (int i = 0; i < 10000 && PlayedFrames(path) < r.trigger + size_t(0.2 * Rate); ++i) usleep(2000);
    EXPECT_EQ(overflow::Overflow(&s, 2, false), 1u);
    SineStatus st{};
    for (int i = 0; i < 400 && st.faultFlags == 0; ++i) {
        st = Status(&s);
        if (st.faultFlags == 0) usleep(50000);
    }
    EXPECT_EQ(st.faultFlags, 0x11u);
    WaitHistory(&s, [](const History& h) { return h.drive == 0.0f; });
    // Silent for a while on the played output before the host stops it.
    const size_t quiet = PlayedFrames(path);
    for (int i = 0; i < 3000 && PlayedFrames(path) < quiet + size_t(0.5 * Rate); ++i) usleep(10000);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(60000), 1);
    r.drive = host::PlayedChannel(path, 0);
    return r;
}

}  // namespace sinereading

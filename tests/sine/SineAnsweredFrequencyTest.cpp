// The sine measurement converts a channel level at the frequency of the drive
// that the level answers, found in the frames' history across the response
// lag: a frequency step of the drive shows in the converted level only once
// its response has come.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modes/sine/Sine.h"

namespace {

constexpr int32_t Blocks = 16;        // sub-blocks a frame
constexpr int32_t Frames = 9;         // rows of the history ring
constexpr int32_t Stride = 2;         // values a row; the frequency at word 1
constexpr double Raw = 0.25;          // the tracked level of every sub-block
constexpr double Factor = 0.5;

// Frame n ends at this frequency: 100 Hz, a step to 200 Hz at frame 10 (the
// drive glides within that frame), a sweep by 1 Hz a frame from frame 20.
double FrameEnd(int64_t n) {
    if (n < 10) return 100.0;
    if (n < 20) return 200.0;
    return 200.0 + double(n - 19);
}

// The frequency of the drive in sub-block `index` of the stream (counted
// from the first sub-block of frame 0): linear within its frame from the
// end of the frame before to its own end.
double DriveFrequency(int64_t index) {
    const int64_t n = index / Blocks;
    const double within = (double(index % Blocks) + 0.5) / double(Blocks);
    const double from = n > 0 ? FrameEnd(n - 1) : FrameEnd(0);
    return from + (FrameEnd(n) - from) * within;
}

// Over a lag of 3.5 frames (the board's queue) and of one packet (the
// simulated plant), every conversion type: the converted level of each
// sub-block is the raw level times the answered drive's frequency (type 2)
// or its square (type 3) and the factor, others as they are.
TEST(SineAnsweredFrequency, ConversionUsesTheFrequencyOfTheAnsweredDrive) {
    struct Case {
        int32_t type;
        double power;  // of f in the conversion; < 0: no conversion
    };
    const Case cases[] = {{0, -1.0}, {1, -1.0}, {2, 1.0}, {3, 2.0}, {4, -1.0}, {-3, -1.0}};
    for (int32_t lag : {56, 1}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << "type " << k.type << ", lag " << lag << " packets");
            std::vector<double> ring(size_t(Frames * Stride), -1.0);
            int32_t newest = -1, filled = 0;
            size_t stillOld = 0;
            for (int64_t n = 0; n < 40; ++n) {
                newest = (newest + 1) % Frames;
                filled = std::min(filled + 1, Frames);
                ring[size_t(newest * Stride + 1)] = FrameEnd(n);
                for (int32_t j = 0; j < Blocks; ++j) {
                    const int64_t answered = n * Blocks + j - lag;
                    if (answered < Blocks) continue;  // before the stream's first frame
                    const double back = SineAnsweredBack(j, Blocks, lag);
                    const double f = SineHistoryValue(ring.data(), Stride, Frames, filled, newest, 1, back);
                    const double expected = DriveFrequency(answered);
                    ASSERT_NEAR(f, expected, 1e-9 * expected) << "frame " << n << " sub-block " << j;
                    const double level = SineConvertLevel(Raw, k.type, Factor, f);
                    const double want = k.power < 0.0 ? Raw : Raw * std::pow(expected, k.power) * Factor;
                    ASSERT_NEAR(level, want, 1e-9 * want) << "frame " << n << " sub-block " << j;
                    // Driven at 200 Hz already, answered at 100 Hz still.
                    if (n >= 11 && answered < 9 * Blocks) ++stillOld;
                }
            }
            // The long lag keeps the old frequency's level for the frames of
            // the queue after the step.
            if (lag > Blocks) {
                EXPECT_GT(stillOld, size_t(Blocks));
            }
        }
    }
}

// Frames not yet written stand for nothing: before the history has filled,
// a lag reaching back past the stream's start reads the oldest frame.
TEST(SineAnsweredFrequency, ALagBeyondTheFramesWrittenReadsTheOldest) {
    std::vector<double> ring(size_t(Frames), 0.0);
    ring[0] = 50.0;
    ring[1] = 60.0;
    EXPECT_EQ(SineHistoryValue(ring.data(), 1, Frames, 2, 1, 0, 0.0), 60.0);
    EXPECT_EQ(SineHistoryValue(ring.data(), 1, Frames, 2, 1, 0, 0.25), 57.5);
    EXPECT_EQ(SineHistoryValue(ring.data(), 1, Frames, 2, 1, 0, 1.0), 50.0);
    EXPECT_EQ(SineHistoryValue(ring.data(), 1, Frames, 2, 1, 0, 6.5), 50.0);
    // Never a row of the zeros that the ring held before the stream.
    EXPECT_EQ(SineHistoryValue(ring.data(), 1, Frames, 1, 0, 0, 3.0), 50.0);
}

}  // namespace

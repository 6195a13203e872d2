/*
 * Tests the simulated board's sound output: the conversion of drive words to 16-bit stereo, the
 * choice of playing rate, open failures and the wait for a free buffer. Each test first sets the
 * process-wide wave settings, then opens a board, since the open is where refused rates and
 * injected errors take effect. Results are read from the captured samples, the board's fields and
 * the shared rate and status variables, which the fixture resets in part around each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/Process.h"
#include "sim/SimBoard.h"

namespace {

struct SimBoardFixture : ::testing::Test {
    void SetUp() override {
        Build = SimulationBuildProfile;
        ServerStatus = 0;
        BoardTypeFlag = 0;
        WaveTestSettings s;
        s.capture = true;
        s.speed = 50.0;
        WaveSetTestSettings(s);
        // The result is dropped on purpose, so that samples captured earlier do not count as this
        // test's.
        WaveCaptureTake();
    }
    void TearDown() override {
        WaveResetTestSettings();
        ServerStatus = 0;
    }
};

TEST_F(SimBoardFixture, DriveWordsPlayAsTheirHigh16BitsLeftAndRight) {
    struct Case {
        DRIVERTYPE word;
        int16_t sample;
    } cases[] = {{0x7fffff00, 32767}, {-0x7fffff00, -32768}, {0, 0}, {-1, -1}, {0x0000ffff, 0}, {0x00010000, 1}};
    // Taking the high half rounds towards minus infinity: 0x0000ffff gives 0, while -1 gives -1.
    for (auto& c : cases) EXPECT_EQ(SimSampleOf(c.word), c.sample) << c.word;

    SimBoard b;
    ASSERT_EQ(SimBoardOpen(&b, 44100.0, 16, SimWaveHeadersShort), 0);
    std::vector<DRIVERTYPE> drive(32);
    for (int j = 0; j < 16; ++j) {
        drive[2 * j] = (j + 1) << 16;         // out1
        // Multiplied rather than shifted, because the value is negative.
        drive[2 * j + 1] = -(j + 1) * 65536;  // out2
    }
    std::atomic<int32_t> stop{0};
    SimBoardWriteBlock(&b, drive.data(), &stop, 1);
    SimBoardClose(&b);  // a reset: the queued buffer may not have played
    std::vector<int16_t> played = WaveCaptureTake();
    // Checks only what was captured, which may be nothing at all.
    for (size_t j = 0; 2 * j + 1 < played.size(); ++j) {
        EXPECT_EQ(played[2 * j], int16_t(j + 1));
        EXPECT_EQ(played[2 * j + 1], -int16_t(j + 1));
    }
}

TEST_F(SimBoardFixture, RefusedRatesFallBackAndTicksFollowThePlayedRate) {
    struct Case {
        double request;
        double played;
    } cases[] = {{40000.0, 44100.0}, {20000.0, 22050.0}, {10000.0, 11025.0}};
    for (auto& c : cases) {
        // Cleared so that the value checked below must come from this open.
        SampleRate = 0.0;
        double table = NearestBoardRate(c.request);
        WaveTestSettings s;
        // Refuses the very rate the table picks for the request, which forces the fallback.
        s.rejectRates = {uint32_t(table)};
        WaveSetTestSettings(s);
        SimBoard b;
        ASSERT_EQ(SimBoardOpen(&b, c.request, 256, SimWaveHeadersShort), 0) << c.request;
        EXPECT_EQ(SampleRate.load(), c.played) << c.request;
        EXPECT_EQ(BoardRate.load(), c.played);
        // Ticks are rounded to the nearest whole number, from the rate played and not the one
        // requested: at 44100 Hz, 256 frames take 483748.57 ticks, stored as 483749.
        EXPECT_EQ(b.ticksPerPacket, int32_t(256 * 83333250.0 / c.played + 0.5));
        SimBoardClose(&b);
    }
}

TEST_F(SimBoardFixture, ADeviceThatCannotOpenEndsWithStatusSevenAndItsMessage) {
    struct Case {
        int code;
        const char* message;
    } cases[] = {{WaveErrorBadDevice, "WaveOutOpen Error: The specified device identifier is out of range."},
                 {999, "Unknown WaveOutOpen error: 999\n"}};
    for (auto& c : cases) {
        WaveTestSettings s;
        s.openError = c.code;
        WaveSetTestSettings(s);
        ServerStatus = 0;
        SimBoard b;
        testing::internal::CaptureStderr();
        EXPECT_EQ(SimBoardOpen(&b, 20000.0, 256, SimWaveHeadersLong), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(ServerStatus.load(), 7);
        SimBoardClose(&b);  // nothing to close
    }
}

TEST_F(SimBoardFixture, ABufferThatCannotBePreparedExits255WithItsMessage) {
    WaveTestSettings s;
    s.prepareError = WaveErrorNoMemory;
    WaveSetTestSettings(s);
    SimBoard b;
    // The open runs in a child process, so its exit does not end the test run and b stays unopened
    // here.
    EXPECT_EXIT(SimBoardOpen(&b, 20000.0, 256, SimWaveHeadersShort), ::testing::ExitedWithCode(255),
                "waveOutPrepareHeader Error: Unable to allocate or lock memory.");
}

TEST_F(SimBoardFixture, TheWriterRunsAtMostTheRingAheadAndAStopReleasesIt) {
    // Slowed down a thousandfold (a buffer plays for about 100 s), so that
    // the first buffer is surely still playing at the ninth write, however
    // slow the machine.
    WaveTestSettings s;
    s.speed = 0.001;
    WaveSetTestSettings(s);
    SimBoard b;
    ASSERT_EQ(SimBoardOpen(&b, 10000.0, 1024, SimWaveHeadersShort), 0);
    std::vector<DRIVERTYPE> drive(2048, 0);
    std::atomic<int32_t> stop{0};
    uint64_t before = WaveCompletedBuffers();
    for (int k = 0; k < SimWaveHeadersShort; ++k) SimBoardWriteBlock(&b, drive.data(), &stop, 1);
    // The index has gone once round the ring and points at the first buffer again, which is still
    // playing.
    EXPECT_EQ(b.index, 0);
    // The ninth write must wait for the first buffer; a stop request gives
    // the packet up instead of waiting on.
    stop = 1;
    SimBoardWriteBlock(&b, drive.data(), &stop, 1);
    EXPECT_LE(WaveCompletedBuffers() - before, 1u);
    // An unmoved index shows that the packet was dropped and not queued.
    EXPECT_EQ(b.index, 0);
    SimBoardClose(&b);
}

}  // namespace

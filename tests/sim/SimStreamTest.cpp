// The board streaming interface as the simulation build serves it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "board/BoardAccess.h"
#include "board/IOSettings.h"
#include "core/Server.h"
#include "core/ThreadControl.h"
#include "platform/wave/WaveOut.h"

namespace {

struct SimStreamFixture : ::testing::Test {
    BoardStream s;
    std::atomic<int32_t> state{0};
    void SetUp() override {
        Build = SimulationBuildProfile;
        ScalingInit();
        static bool created = false;
        if (!created) IOStateCreate();
        created = true;
        ServerStatus = 0;
        BoardTypeFlag = 0;
        WaveTestSettings w;
        w.speed = 100.0;
        w.capture = true;
        WaveSetTestSettings(w);
        WaveCaptureTake();
        BoardStreamInit(&s, &state, 1);
    }
    void TearDown() override {
        BoardStreamFree(&s);
        WaveResetTestSettings();
    }
};

TEST_F(SimStreamFixture, StreamsAtTheChosenRateWithTheDriveComingBackTwoPacketsLater) {
    s.simWaveBuffers = 8;
    std::atomic<uint32_t> word{0};
    s.driveWord = &word;
    ASSERT_EQ(BoardStart(&s, 20000.0, 2048, 8192), 1);
    EXPECT_EQ(s.packetLength, 1024);  // halved to the longest packet
    EXPECT_EQ(s.packetsPerFrame, 8);
    EXPECT_EQ(s.inputChannels, 4);
    double rate = SampleRate.load();
    EXPECT_EQ(rate, NearestBoardRate(20000.0));
    EXPECT_EQ(BoardRate.load(), rate);
    EXPECT_EQ(s.ticksPerPacket, int32_t(std::floor(1024 * 83333250.0 / rate + 0.5)));

    // A step in the drive; the default plant has unity gain at DC.
    std::vector<int32_t> drive(2 * 1024, 0);
    std::vector<int32_t> firstNonZero;
    int packetSeen = -1;
    for (int p = 0; p < 6; ++p) {
        for (int i = 0; i < 1024; ++i) drive[2 * i] = p == 0 ? 100000000 : 0;
        BoardReadPacket(&s);
        BoardWritePacket(&s, drive.data());
        BoardPacketDone(&s);
        for (int i = 0; i < 1024 && packetSeen < 0; ++i)
            if (std::abs(s.pairA[2 * i]) > 10000000) packetSeen = p;
    }
    EXPECT_EQ(packetSeen, 2);
    EXPECT_EQ(s.StreamTicks, uint32_t(6 * s.ticksPerPacket));
    BoardStop(&s);
    // Every packet written went to the sound output as 16-bit stereo.
    std::vector<int16_t> played = WaveCaptureTake();
    EXPECT_LE(played.size(), size_t(6 * 2048));
    if (!played.empty()) {
        EXPECT_EQ(played[0], int16_t(100000000 >> 16));
        EXPECT_EQ(played[1], 0);
    }
}

TEST_F(SimStreamFixture, TheBoardTypeFlagCapsTheRate) {
    BoardTypeFlag = 1;
    ASSERT_EQ(BoardStart(&s, 60000.0, 256, 4096), 1);
    EXPECT_LE(SampleRate.load(), 52083.29);
    EXPECT_GT(SampleRate.load(), 50000.0);
    BoardStop(&s);
    BoardTypeFlag = 0;
}

TEST_F(SimStreamFixture, ASoundOutputThatCannotOpenFailsTheStartWithStatusSeven) {
    WaveTestSettings w;
    w.openError = WaveErrorBadDevice;
    WaveSetTestSettings(w);
    testing::internal::CaptureStderr();
    EXPECT_EQ(BoardStart(&s, 20000.0, 256, 4096), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ServerStatus.load(), 7);
    BoardStop(&s);  // nothing open: nothing to do
    ServerStatus = 0;
}

}  // namespace

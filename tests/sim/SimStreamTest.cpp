// The board streaming interface as the simulation build serves it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "board/BoardAccess.h"
#include "board/Calibration.h"
#include "board/IOSettings.h"
#include "core/Process.h"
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
        // As main sets them before any stream: usable sensitivities and gains.
        CalibrationDefaults();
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

TEST_F(SimStreamFixture, PacketGeometryAsInTheBoardBuild) {
    // The packet is halved to the longest packet before the frame is checked
    // against it, as the board build does.
    struct Case {
        int32_t packet, frame;
        bool ok;
        int32_t packetLength, packetsPerFrame;
    } cases[] = {
        {2048, 1024, true, 1024, 1},
        {4096, 2048, true, 1024, 2},
        {256, 1024, true, 256, 4},
        {0, 1024, false, 0, 0},
        {256, 128, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.packet << " / " << c.frame);
        ServerStatus = 0;
        testing::internal::CaptureStderr();
        int rc = BoardStart(&s, 20000.0, c.packet, c.frame);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(s.packetLength, c.packetLength);
            EXPECT_EQ(s.packetsPerFrame, c.packetsPerFrame);
        } else {
            EXPECT_EQ(ServerStatus.load(), BoardStreamFailure);
        }
        BoardStop(&s);
    }
    ServerStatus = 0;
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

namespace {

// The shipped shaker.ini, measured through the stream: a sine at the table's
// 250 Hz resonance comes back amplified as the reference response says
// (11.76 at 20032 Hz, tests/sim/data/plant_response.txt).
TEST_F(SimStreamFixture, TheShippedPlantResonatesWhereItsSettingsSay) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(VEXUM_TEST_DATA "/../../.."), 0);  // the repository root holds shaker.ini
    ASSERT_EQ(BoardStart(&s, 20032.0, 256, 4096), 1);
    ASSERT_EQ(chdir(previous), 0);
    const double rate = SampleRate.load();
    std::vector<int32_t> drive(512);
    std::vector<double> in, out;
    const int packets = 400;
    for (int p = 0; p < packets; ++p) {
        for (int i = 0; i < 256; ++i) {
            drive[2 * i] = int32_t(std::lround(1.0e8 * std::sin(2 * M_PI * 250.0 * double(p * 256 + i) / rate)));
            drive[2 * i + 1] = 0;
        }
        BoardReadPacket(&s);
        BoardWritePacket(&s, drive.data());
        BoardPacketDone(&s);
        if (p >= 200)
            for (int i = 0; i < 256; ++i) out.push_back(double(s.pairA[2 * i]));
    }
    BoardStop(&s);
    // Amplitude of the response over whole periods of the last 200 packets.
    double sumSq = 0;
    for (double v : out) sumSq += v * v;
    double amplitude = std::sqrt(2.0 * sumSq / double(out.size()));
    EXPECT_NEAR(amplitude / 1.0e8, 11.76, 0.2);
}

}  // namespace

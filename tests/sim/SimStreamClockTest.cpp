// The simulated stream's clock against the sound it plays: the stream ticks
// that stamp records must count the time the sound output took to play the
// same packets, also at table rates that are not a whole number of frames per
// second (a sound card plays whole numbers only).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "board/BoardAccess.h"
#include "board/Calibration.h"
#include "board/IOSettings.h"
#include "core/NetworkWatchdog.h"
#include "core/Process.h"
#include "net/RecordRing.h"
#include "platform/wave/WaveOut.h"

namespace {

struct SimStreamClockFixture : ::testing::Test {
    std::atomic<int32_t> state{0};
    void SetUp() override {
        Build = SimulationBuildProfile;
        ScalingInit();
        static bool created = false;
        if (!created) IOStateCreate();
        created = true;
        CalibrationDefaults();
        ServerStatus = 0;
        BoardTypeFlag = 0;
    }
    void TearDown() override {
        WaveResetTestSettings();
        BoardTypeFlag = 0;
        ServerStatus = 0;
    }
};

struct Span {
    double stampSeconds;   // the stream ticks the packets added
    uint64_t frames;       // what the sound output completed meanwhile
    double playedSeconds;  // and how long that took it to play
};

// Streams `packets` packets of silence on a started stream and waits until
// the sound output has played every one of them.
Span Stream(BoardStream* s, int packets) {
    std::vector<int32_t> drive(2 * size_t(s->packetLength), 0);
    WatchdogAccumulator = 0;  // as a host command would: no time-out meanwhile
    const uint64_t buffersBefore = WaveCompletedBuffers();
    const WavePlayed before = WavePlayedSoFar();
    const uint32_t ticksBefore = s->StreamTicks;
    for (int p = 0; p < packets; ++p) {
        BoardReadPacket(s);
        BoardWritePacket(s, drive.data());
        BoardPacketDone(s);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (WaveCompletedBuffers() - buffersBefore < uint64_t(packets) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const WavePlayed after = WavePlayedSoFar();
    return Span{double(s->StreamTicks - ticksBefore) / 83333250.0, after.frames - before.frames,
                after.seconds - before.seconds};
}

// A table of rate requests, whole and not, with the board-type flag's snap
// and cap and the sound output's fallback: over a stream and again after a
// restart, the stamps count the time played within 10 ppm, and the rate the
// stream and its records run at is the rate played.
TEST_F(SimStreamClockFixture, StampsCountTheTimeThePlayedSamplesTook) {
    struct Case {
        double request;
        int32_t packet;
        bool flagged;      // the board-type flag: snapped, capped at 52083.29
        uint32_t refused;  // a rate the sound output refuses (0: none)
    } cases[] = {
        {10000.0, 256, false, 0},      // whole
        {10416.66, 256, false, 0},     // 10416.65625: 63 ppm over the whole number
        {11322.0, 1024, false, 0},     // 11322.4524456522: 40 ppm
        {13000.0, 64, false, 0},       // 13020.8203125
        {20032.0, 512, false, 0},      // 20032.03125
        {44100.0, 256, false, 0},      // whole
        {104857.0, 1024, false, 0},    // 104857.6
        {200000.0, 1024, false, 0},    // capped at 108000
        {11000.0, 256, true, 0},       // snapped to 10850.68359375
        {60000.0, 256, true, 0},       // 52083.28125, under the cap
        {40000.0, 256, false, 40000},  // refused: 44100
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request << (c.flagged ? " flagged" : "") << " packet " << c.packet);
        BoardTypeFlag = c.flagged ? 1 : 0;
        WaveTestSettings w;
        w.speed = 1000.0;
        if (c.refused != 0) w.rejectRates = {c.refused};
        WaveSetTestSettings(w);
        RecordSetRates(&DataServer, 0.0, 0.0, 0.0);
        BoardStream s;
        BoardStreamInit(&s, &state, 1);
        s.simWaveBuffers = 8;
        ASSERT_EQ(BoardStart(&s, c.request, c.packet, 4 * c.packet), 1);
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "first start" : "after a restart");
            Span span = Stream(&s, 300);
            ASSERT_EQ(span.frames, uint64_t(300) * uint64_t(c.packet)) << "not all played";
            const double played = double(span.frames) / span.playedSeconds;
            EXPECT_NEAR(span.stampSeconds / span.playedSeconds - 1.0, 0.0, 10e-6)
                << span.stampSeconds << " s stamped, " << span.playedSeconds << " s played at " << played << " Hz";
            // One rate for the whole stream: the plant and the modes, the
            // stream ticks and the records' own rate word.
            EXPECT_NEAR(SampleRate.load() / played, 1.0, 1e-9);
            EXPECT_NEAR(BoardRate.load() / played, 1.0, 1e-9);
            EXPECT_NEAR(DataServer.recordSampleRate.load() / played, 1.0, 1e-9);
            EXPECT_NEAR(DataServer.ticksPerSampleControl.load() * played / 83333250.0, 1.0, 1e-9);
            BoardStop(&s);
            if (run == 0) {
                ASSERT_EQ(BoardRestart(&s), 1);
            }
        }
        BoardStreamFree(&s);
    }
}

}  // namespace

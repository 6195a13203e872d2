// The system check's threads in process on the software board (unpaced): the
// level ramp, the loopback measurement, the limit fault and its clearing, the
// hold, and the stop whose ramp-down brings the played output back to zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "board/BoardAccess.h"
#include "board/Calibration.h"
#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/NetworkWatchdog.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/ThreadControl.h"
#include "modes/syscheck/Syscheck.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"
#include "platform/daq/DaqTest.h"
#include "tests/syscheck/HandlerClient.h"

namespace {

constexpr uint32_t Start = 0x55AA5000, Stop = 0x55AA5001, SetIO = 0x55AA5003, SetSine = 0x55AA5004,
                   SetRate = 0x55AA5009, SetChannels = 0x55AA500B, Hold = 0x55AA500D, ClearFaults = 0x55AA500E;

class SyscheckThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ScalingInit();
        IOStateCreate();
        CalibrationDefaults();
        SyscheckInit();
    }
    void SetUp() override {
        ServerStatus = 0;
        StatisticsClear();
        WatchdogAccumulator = 0;
    }
    // speed 0: unpaced, as fast as the threads run.
    void Open(const char* speed) {
        std::string text = std::string("gain=0.5,0.25,0,0;dc=0,0,0,0;capture=2000000;speed=") + speed;
        DaqSettings d;
        ASSERT_EQ(DaqSettingsParse(text.c_str(), &d), 0);
        ASSERT_EQ(DaqTestReset(d), DaqOk);
        BoardOpen("VX0");
    }
    void TearDown() override {
        if (SyscheckBufferRecord.control.handle.valid) c.Status(Stop);
        BoardClose();
        ServerStatus = 0;
    }
    static float Level() { return StatusFloat(&SyscheckIORecord, StatusLevel); }
    static float Value(int ch) { return StatusFloat(&SyscheckIORecord, StatusValues + ch); }
    static uint32_t Word(int w) { return SyscheckIORecord.status[w].load(); }
    template <typename F>
    static bool Eventually(F done) {
        for (int i = 0; i < 20000; ++i) {
            // The unpaced board runs far ahead of real time: a host's commands
            // would keep the network watchdog quiet.
            WatchdogAccumulator = 0;
            if (done()) return true;
            SleepMillis(1);
        }
        return done();
    }
    void Begin(float up, float down) {
        ASSERT_EQ(c.Status(SetRate, {{3, F(20000.0f)}, {4, 2000}, {6, 2048}, {7, 256}}), 0u);
        ASSERT_EQ(c.Status(Start), 1u);
        ASSERT_EQ(c.Status(SetIO, {{3, F(up)}, {4, F(down)}, {5, F(0.1f)}, {6, F(100.0f)}}), 1u);
    }
    static uint32_t F(float v) { return HandlerClient::F(v); }
    HandlerClient c;
};

TEST_F(SyscheckThreads, MeasuresTheLoopbackAndRampsTheOutputToZeroAtTheStop) {
    Open("0");
    Begin(400.0f, 0.0f);
    ASSERT_EQ(c.Status(SetSine, {{3, F(500.0f)}, {4, F(0.5f)}, {5, F(1e20f)}, {6, F(1e20f)}, {7, F(1e20f)}}), 1u);
    ASSERT_TRUE(Eventually([] { return Level() == 0.5f && std::fabs(Value(0) - 0.25f) < 1e-3f; }));
    EXPECT_NEAR(Value(1), 0.125f, 1e-3f);
    EXPECT_NEAR(Value(2), 0.0f, 1e-3f);
    EXPECT_NE(Word(StatusDriveWord) & DriveOn, 0u);
    EXPECT_EQ(Word(StatusFaultFlags), 0u);
    EXPECT_EQ(StatusFloat(&SyscheckIORecord, StatusFrequency), 500.0f);

    // The stop raises the down-rate from 0 to 40 dB/s and waits for the floor.
    ASSERT_EQ(c.Status(Stop), 1u);
    EXPECT_LE(std::fabs(Level()), LevelFloor);
    EXPECT_FALSE(SyscheckBufferRecord.control.handle.valid);
    EXPECT_GE(SyscheckIORecord.downRate.load(), 40.0f);
    EXPECT_EQ(StatRead(StatSyscheckBufferStopTimeout), 0u);
    EXPECT_EQ(StatRead(StatSyscheckIOStopTimeout), 0u);

    std::vector<uint32_t> played = DaqTestCaptureTake();
    ASSERT_GT(played.size(), 40000u);
    // Per 256-sample block the peak of the played drive: it reached the
    // level's count, fell without a step and ended at zero.
    const double full = 0.5 * double(CountMaxF) / 10.0;
    std::vector<double> peaks;
    for (size_t b = 0; b + 256 <= played.size(); b += 256) {
        double peak = 0;
        for (size_t i = b; i < b + 256; ++i) peak = std::max(peak, std::fabs(double(int32_t(played[i]) - 0x800000)));
        peaks.push_back(peak);
    }
    size_t top = size_t(std::max_element(peaks.begin(), peaks.end()) - peaks.begin());
    EXPECT_NEAR(peaks[top], full, full * 0.01);
    size_t zeroFrom = peaks.size();
    while (zeroFrom > 0 && peaks[zeroFrom - 1] == 0.0) --zeroFrom;
    EXPECT_LT(zeroFrom, peaks.size()) << "the output ends at zero";
    // The last blocks before zero are small: a ramp, not a cut.
    ASSERT_GT(zeroFrom, top);
    EXPECT_LT(peaks[zeroFrom - 1], full * 1e-3);
    for (size_t i = top + 1; i < zeroFrom; ++i) EXPECT_LE(peaks[i], peaks[i - 1] * 1.01 + 2.0) << i;
}

// Frames far longer than the stop's ramp-down (here 45 s of stream, paced at
// eight times real time): the zero target must not wait for the slot two
// frames on, or the stop waits out a whole frame of drive.
TEST_F(SyscheckThreads, StopRampsDownWithinTheFrameWhenFramesAreLong) {
    Open("8");
    // The amplitude the buffer thread takes at its start plays from frame 1.
    SyscheckBufferRecord.frequency.store(250.0f);
    SyscheckBufferRecord.amplitude.store(0.5f);
    ASSERT_EQ(c.Status(SetRate, {{3, F(10000.0f)}, {4, 2000}, {6, 450048}, {7, 256}}), 0u);
    ASSERT_EQ(c.Status(Start), 1u);
    ASSERT_EQ(c.Status(SetIO, {{3, F(400.0f)}, {4, F(0.0f)}, {5, F(0.1f)}, {6, F(100.0f)}}), 1u);
    ASSERT_TRUE(Eventually([] { return Level() == 0.5f; }));

    // At eight times real time the stop's waits would be a minute of stream
    // without a command: the watchdog's fault (a ramp-down of its own) must
    // not hide the stop's.
    std::atomic<bool> stopping{true};
    std::thread quiet([&] {
        while (stopping.load()) {
            WatchdogAccumulator = 0;
            SleepMillis(1);
        }
    });
    const uint32_t before = SyscheckIORecord.packetsSent.load();
    EXPECT_EQ(c.Status(Stop), 1u);
    stopping.store(false);
    quiet.join();
    // The ramp and the queue took far less stream than a frame.
    EXPECT_LT(SyscheckIORecord.packetsSent.load() - before, uint32_t(450048 / 256));
    EXPECT_EQ(FaultFlags.load() & FaultWatchdog, 0u);
    EXPECT_LE(std::fabs(Level()), LevelFloor);
    std::vector<uint32_t> played = DaqTestCaptureTake();
    const double full = 0.5 * double(CountMaxF) / 10.0;
    std::vector<double> peaks;
    for (size_t b = 0; b + 256 <= played.size(); b += 256) {
        double peak = 0;
        for (size_t i = b; i < b + 256; ++i) peak = std::max(peak, std::fabs(double(int32_t(played[i]) - 0x800000)));
        peaks.push_back(peak);
    }
    ASSERT_FALSE(peaks.empty());
    size_t top = size_t(std::max_element(peaks.begin(), peaks.end()) - peaks.begin());
    EXPECT_NEAR(peaks[top], full, full * 0.01);
    size_t zeroFrom = peaks.size();
    while (zeroFrom > 0 && peaks[zeroFrom - 1] == 0.0) --zeroFrom;
    ASSERT_GT(zeroFrom, top);
    EXPECT_LT(peaks[zeroFrom - 1], full * 1e-3) << "the output was cut, not ramped down";
}

// Paced at four times real time: the hold must come while the level still rises.
TEST_F(SyscheckThreads, LimitFaultRampsDownUntilClearedAndHoldKeepsTheLevel) {
    Open("4");
    Begin(400.0f, 200.0f);
    // Channel 1 (value 0.25 x 0.4 = 0.1) over an acceleration limit of 0.08.
    ASSERT_EQ(c.Status(SetChannels, {{3, 0}, {4, 1}, {5, 0}, {6, 0}, {7, F(1)}, {8, F(1)}, {9, F(1)}, {10, F(1)}}), 1u);
    ASSERT_EQ(c.Status(SetSine, {{3, F(250.0f)}, {4, F(-0.4f)}, {5, F(0.08f)}, {6, F(1e20f)}, {7, F(1e20f)}}), 1u);
    ASSERT_TRUE(Eventually([] { return Word(StatusFaultFlags) == FaultAcceleration; }));
    EXPECT_EQ(Word(StatusFaultChannel), 2u);
    ASSERT_TRUE(Eventually([] { return Level() == 0.0f; }));
    EXPECT_EQ(Word(StatusDriveWord) & DriveOn, 0u);
    EXPECT_NE(Word(StatusAccumulated) & DriveOn, 0u);

    // A higher limit and a cleared fault: the drive comes back, with its sign.
    // (The inputs answer the drive of half a second earlier and more: the
    // fault is cleared once they have come down.)
    ASSERT_EQ(c.Status(SetSine, {{3, F(250.0f)}, {4, F(-0.4f)}, {5, F(1.0f)}, {6, F(1e20f)}, {7, F(1e20f)}}), 1u);
    ASSERT_TRUE(Eventually([] { return Value(1) < 0.001f; }));
    EXPECT_EQ(Word(StatusFaultFlags), FaultAcceleration) << "latched until cleared";
    ASSERT_EQ(c.Status(ClearFaults), 0u);
    ASSERT_TRUE(Eventually([] { return Level() == -0.4f; }));
    EXPECT_EQ(Word(StatusFaultFlags), 0u);
    EXPECT_EQ(Word(StatusFaultChannel), 0u);

    // Raise the target, hold half way: the level stays where it was held,
    // with its polarity.
    ASSERT_EQ(c.Status(SetIO, {{3, F(2.0f)}, {4, F(200.0f)}, {5, F(0.1f)}, {6, F(100.0f)}}), 1u);
    ASSERT_EQ(c.Status(SetSine, {{3, F(250.0f)}, {4, F(-0.8f)}, {5, F(1.0f)}, {6, F(1e20f)}, {7, F(1e20f)}}), 1u);
    ASSERT_TRUE(Eventually([] { return Level() < -0.5f; }));
    HandlerAnswer a;
    ASSERT_TRUE(c.Command(Hold, {}, &a));
    EXPECT_EQ(a.status, 1u);
    ASSERT_EQ(a.length, 4u);
    float held = GetF32(a.payload.data());
    EXPECT_LT(held, -0.5f);
    EXPECT_GT(held, -0.8f);
    for (int i = 0; i < 30; ++i) {
        WatchdogAccumulator = 0;
        SleepMillis(10);
    }
    EXPECT_NEAR(Level(), held, 1e-6f);
    EXPECT_EQ(c.Status(Stop), 1u);
}

// A board restart (here a range change, as the host's channel command asks
// for) is no clear-faults: the latched limit keeps the drive down until the
// host clears it.
TEST_F(SyscheckThreads, LatchedLimitSurvivesABoardRestart) {
    Open("4");
    Begin(400.0f, 200.0f);
    ASSERT_EQ(c.Status(SetChannels, {{3, 0}, {4, 1}, {5, 0}, {6, 0}, {7, F(1)}, {8, F(1)}, {9, F(1)}, {10, F(1)}}), 1u);
    ASSERT_EQ(c.Status(SetSine, {{3, F(250.0f)}, {4, F(-0.4f)}, {5, F(0.08f)}, {6, F(1e20f)}, {7, F(1e20f)}}), 1u);
    ASSERT_TRUE(Eventually([] { return Word(StatusFaultFlags) == FaultAcceleration; }));
    ASSERT_TRUE(Eventually([] { return Level() == 0.0f; }));
    // A limit the drive would pass, so that only the latch holds it down.
    ASSERT_EQ(c.Status(SetSine, {{3, F(250.0f)}, {4, F(-0.4f)}, {5, F(1.0f)}, {6, F(1e20f)}, {7, F(1e20f)}}), 1u);
    ASSERT_TRUE(Eventually([] { return Value(1) < 0.001f; }));

    const uint32_t restarts = StatRead(StatRestartSettings);
    BoardRestartFlag.store(2);
    ASSERT_TRUE(Eventually([&] { return StatRead(StatRestartSettings) > restarts; }));
    const uint32_t after = SyscheckIORecord.packetsSent.load();
    // 100 packets at 5 dB each would take the level from the floor to the target.
    ASSERT_TRUE(Eventually([&] { return SyscheckIORecord.packetsSent.load() - after > 100; }));
    EXPECT_EQ(FaultFlags.load(), FaultAcceleration);
    EXPECT_EQ(FaultChannel.load(), 2);
    EXPECT_EQ(Level(), 0.0f);

    ASSERT_EQ(c.Status(ClearFaults), 0u);
    ASSERT_TRUE(Eventually([] { return Level() == -0.4f; }));
    EXPECT_EQ(c.Status(Stop), 1u);
}

// A target far beyond full scale: the level stops at the clip level (10 in
// drive units with the unit output factor), so the stop's ramp-down at
// 40 dB/s reaches the floor within 3.5 s of stream and the output ends at zero.
TEST_F(SyscheckThreads, TargetBeyondFullScaleStopsAtTheClipLevel) {
    Open("4");
    Begin(400.0f, 0.0f);
    ASSERT_EQ(c.Status(SetSine, {{3, F(250.0f)}, {4, F(1e20f)}, {5, F(1e20f)}, {6, F(1e20f)}, {7, F(1e20f)}}), 1u);
    ASSERT_TRUE(Eventually([] { return Level() == 10.0f; })) << Level();
    const uint32_t at = SyscheckIORecord.packetsSent.load();
    ASSERT_TRUE(Eventually([&] { return SyscheckIORecord.packetsSent.load() - at > 20; }));
    EXPECT_EQ(Level(), 10.0f);
    EXPECT_EQ(c.Status(Stop), 1u);
    EXPECT_LE(std::fabs(Level()), LevelFloor);
    std::vector<uint32_t> played = DaqTestCaptureTake();
    ASSERT_GT(played.size(), 1024u);
    for (size_t i = played.size() - 1024; i < played.size(); ++i) ASSERT_EQ(played[i], 0x800000u) << i;
}

// An output factor of 1e15 puts the clip level at 1e16: 438 dB above the
// floor, 11 s at 40 dB/s (5.5 s paced at twice real time), longer than any
// wait of the clock would be. The stop waits as long as the stream moves:
// it answers success once the ramp reaches the floor; when the board stalls
// mid-ramp the wait gives up, and the stop must not answer success. The
// threads are stopped either way.
TEST_F(SyscheckThreads, StopWhoseRampDidNotReachTheFloorIsNoSuccess) {
    const struct Case {
        const char* name;
        bool stall;
        uint32_t status;
    } cases[] = {{"the stream moves", false, 1u}, {"the board stalls a second into the ramp", true, 0u}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Open("2");
        Begin(4000.0f, 0.0f);
        ChannelScaling.outputFactor[0] = 1e15f;
        // The channel hand-over makes the I/O thread take the new drive scale.
        ASSERT_EQ(c.Status(SetChannels, {{7, F(1)}, {8, F(1)}, {9, F(1)}, {10, F(1)}}), 1u);
        ASSERT_EQ(c.Status(SetSine, {{3, F(250.0f)}, {4, F(1e20f)}, {5, F(1e20f)}, {6, F(1e20f)}, {7, F(1e20f)}}),
                  1u);
        ASSERT_TRUE(Eventually([] { return Level() == 1e16f; })) << Level();
        std::atomic<bool> stopping{true};
        std::thread quiet([&] {
            const uint32_t begin = TimeMicros();
            while (stopping.load()) {
                WatchdogAccumulator = 0;
                if (k.stall && TimeMicros() - begin > 1000000u) {
                    DaqTestStall(DaqInput, true);
                    DaqTestStall(DaqOutput, true);
                }
                SleepMillis(1);
            }
        });
        EXPECT_EQ(c.Status(Stop), k.status);
        stopping.store(false);
        quiet.join();
        DaqTestStall(DaqInput, false);
        DaqTestStall(DaqOutput, false);
        EXPECT_FALSE(SyscheckBufferRecord.control.handle.valid) << "the threads are stopped all the same";
        ChannelScaling.outputFactor[0] = 1.0f;
        BoardClose();
    }
}

}  // namespace

namespace {

// A unit that follows a master, with the status-clock option, shows its clock
// figures in place of the four channel values; without the option (or as the
// master) the channel values stay.
TEST_F(SyscheckThreads, FollowerShowsItsClockFiguresInPlaceOfTheChannelValues) {
    Open("0");
    ClockSync.ownIndex.store(1);
    ClockSync.rate.store(2.5e-6);
    for (int i = 0; i < 6; ++i) ClockSync.statistics[i].store(10.0f + float(i));
    Begin(0.0f, 0.0f);
    struct Case {
        uint32_t options;
        float expected[4];
    } cases[] = {
        {0x02 | 0x20, {2.5f, 13.0f, 14.0f, 15.0f}},
        {0x02 | 0x10, {11.0f, 10.0f, 14.0f, 15.0f}},
        {0x02 | 0x30, {2.5f, 13.0f, 14.0f, 15.0f}},
        {0x02, {2.5f, 10.0f, 14.0f, 15.0f}},
        {0x20, {0.0f, 0.0f, 0.0f, 0.0f}},  // no drive: the channel values are 0
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.options);
        ClockSync.params[0].store(k.options);
        EXPECT_TRUE(Eventually([&] {
            for (int c = 0; c < 4; ++c)
                if (std::fabs(Value(c) - k.expected[c]) > 1e-5f) return false;
            return true;
        })) << Value(0) << " " << Value(1) << " " << Value(2) << " " << Value(3);
    }
    EXPECT_EQ(c.Status(Stop), 1u);
    ClockSync.params[0].store(0);
    ClockSync.ownIndex.store(0);
    ClockSync.rate.store(0.0);
    for (int i = 0; i < 6; ++i) ClockSync.statistics[i].store(0.0f);
}

}  // namespace

namespace {

// A stop with the drive at the floor needs no ramp-down, but the amplitude it
// leaves must not come back by itself at the next start (with the limits
// reset to "none" until the host sends a sine).
TEST_F(SyscheckThreads, NextStartDoesNotReplayTheAmplitudeOfTheLastTest) {
    Open("4");
    Begin(0.0f, 0.0f);  // up-rate 0: the level rises to the floor only
    ASSERT_EQ(c.Status(SetSine, {{3, F(500.0f)}, {4, F(0.5f)}, {5, F(1e20f)}, {6, F(1e20f)}, {7, F(1e20f)}}), 1u);
    ASSERT_TRUE(Eventually([] { return SyscheckIORecord.packetsSent.load() > 100 && Level() == LevelFloor; }));
    ASSERT_EQ(c.Status(Stop), 1u);

    ASSERT_EQ(c.Status(Start), 1u);
    ASSERT_EQ(c.Status(SetIO, {{3, F(400.0f)}, {4, F(0.0f)}, {5, F(0.1f)}, {6, F(100.0f)}}), 1u);
    // 400 dB/s at 256 samples and 20000 Hz: 5 dB a packet, from the floor to
    // 0.5 in about 23 packets, once the amplitude is in a slot (two frames of
    // 8 packets).
    ASSERT_TRUE(Eventually([] { return SyscheckIORecord.packetsSent.load() > 200; }));
    EXPECT_LE(std::fabs(Level()), LevelFloor);
    EXPECT_EQ(FaultFlags.load(), 0u) << "no fault may hide a rise";
    EXPECT_EQ(c.Status(Stop), 1u);
}

}  // namespace

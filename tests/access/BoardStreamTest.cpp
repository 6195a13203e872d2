// Streaming through the software board with a test-only I/O loop that follows
// the calling pattern of the mode I/O threads.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "board/BoardAccess.h"
#include "board/BoardRates.h"
#include "board/Calibration.h"
#include "board/IOSettings.h"
#include "board/access/BoardDevice.h"
#include "core/NetworkWatchdog.h"
#include "core/Process.h"
#include "core/Status.h"
#include "net/RecordRing.h"
#include "platform/daq/DaqTest.h"

namespace {

// The drive count the loop writes at sample n of a stream segment.
int32_t DriveAt(int64_t n) {
    return int32_t((n * 7919) % 200001) - 100000;
}

class BoardStreamTest : public ::testing::Test {
protected:
    BoardStream s{};
    std::atomic<int32_t> stop{0};
    std::vector<int32_t> drive = std::vector<int32_t>(2 * MaxBlockLength + 1, 0);
    // Per segment (from a start or restart): samples written and read.
    int64_t written = 0;
    int64_t read = 0;
    int segmentRestarts = 0;
    std::string out;  // stdout while streaming (identity lines)
    std::string err;

    static void SetUpTestSuite() {
        IOStateCreate();
        CalibrationDefaults();
    }

    void SetUp() override {
        ServerStatus = 0;
        StatisticsClear();
        BoardRestartFlag = 0;
        WatchdogAccumulator = 0;
        for (int ch = 0; ch < IOChannels; ++ch) {
            ChannelSettings.requestedRange[ch] = 0;
            ChannelSettings.requestedConfig[ch] = 0;
        }
        BoardStreamInit(&s, &stop, 1);
    }

    void TearDown() override {
        BoardStop(&s);
        BoardStreamFree(&s);
        EXPECT_EQ(DaqTestCounts().buffers, 0) << "every buffer is freed after the stop";
        BoardClose();
        EXPECT_EQ(DaqTestCounts().boards, 0);
        ServerStatus = 0;
    }

    void Open(const char* settings) {
        DaqSettings d;
        ASSERT_EQ(DaqSettingsParse(settings, &d), 0);
        ASSERT_EQ(DaqTestReset(d), DaqOk);
        testing::internal::CaptureStderr();
        BoardOpen("VX0");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }

    bool Start(double rate, int32_t packet, int32_t frame) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool ok = BoardStart(&s, rate, packet, frame) == 1;
        out += testing::internal::GetCapturedStdout();
        err += testing::internal::GetCapturedStderr();
        written = read = 0;
        return ok;
    }

    // Frames of the I/O loop. Each packet writes DriveAt(segment sample) and
    // hands the pairs to check(segment sample index of the packet).
    bool Run(int frames, const std::function<void(int64_t)>& check = nullptr) {
        for (int f = 0; f < frames; ++f) {
            if (s.failure) {
                testing::internal::CaptureStdout();
                testing::internal::CaptureStderr();
                BoardStop(&s);
                bool ok = BoardRestart(&s) == 1;
                out += testing::internal::GetCapturedStdout();
                err += testing::internal::GetCapturedStderr();
                if (!ok) return false;
                written = read = 0;
                ++segmentRestarts;
            }
            for (int p = 0; p < s.packetsPerFrame; ++p) {
                for (int i = 0; i < s.packetLength; ++i) drive[2 * i] = DriveAt(written + i);
                written += s.packetLength;
                BoardReadPacket(&s);
                BoardWritePacket(&s, drive.data());
                BoardPacketDone(&s);
                if (check) check(read);
                read += s.packetLength;
            }
        }
        return true;
    }

    // Output samples played before the first written drive: four pre-filled buffers.
    int64_t Prefill() const { return 4LL * s.packetsPerBuffer * s.packetLength; }
};

TEST_F(BoardStreamTest, LoopbackInputsFollowTheDriveDelayedAndScaled) {
    Open("speed=0;gain=1,0.5,0,-1;delay=0,5,0,0;dc=0,256,512,768;capture=400000");
    ASSERT_TRUE(Start(10000.0, 256, 1024));
    EXPECT_EQ(s.packetsPerBuffer, 20);  // ceil(10000 x 0.5 / 256)
    EXPECT_EQ(s.inputChannels, 4);
    EXPECT_EQ(s.outputChannels, 1);
    EXPECT_EQ(s.inputWidth, 4);
    EXPECT_EQ(out, "status=0, vendorid=0x5658, deviceid=0x101, productid=0x2101, serialnumber=0x1e2f3\n");
    EXPECT_EQ(DataServer.recordSampleRate.load(), 10000.0);
    EXPECT_DOUBLE_EQ(DataServer.ticksPerSampleControl.load(), StreamTickRate / 10000.0);
    const int64_t lag = Prefill();
    // The packets the stream states from a drive packet to its response are
    // the ones the loopback shows.
    EXPECT_EQ(int64_t(BoardResponsePackets(&s)) * s.packetLength, lag);
    int64_t checked = 0;
    ASSERT_TRUE(Run(40, [&](int64_t base) {
        for (int i = 0; i < s.packetLength; ++i) {
            int64_t m = base + i;
            int32_t d0 = m >= lag ? DriveAt(m - lag) : 0;
            int32_t d1 = m >= lag + 5 ? DriveAt(m - lag - 5) : 0;
            ASSERT_EQ(s.pairA[2 * i], d0) << m;
            ASSERT_EQ(s.pairA[2 * i + 1], int32_t(std::nearbyint(0.5 * d1)) + 256) << m;
            ASSERT_EQ(s.pairB[2 * i], 512) << m;
            ASSERT_EQ(s.pairB[2 * i + 1], -d0 + 768) << m;
            ++checked;
        }
    }));
    EXPECT_EQ(checked, 2 * lag);  // as long again as the pre-fill lasted
    EXPECT_EQ(s.restartCount, 0);
    EXPECT_EQ(s.StreamTicks, uint32_t(40 * 4) * uint32_t(s.ticksPerPacket));

    // What the output played: mid-scale pre-fill, then the drive as written.
    std::vector<uint32_t> played = DaqTestCaptureTake();
    ASSERT_GE(played.size(), size_t(lag + 1000));
    for (int64_t n = 0; n < lag; ++n) ASSERT_EQ(played[n], 0x800000u) << n;
    for (int64_t n = lag; n < int64_t(played.size()); ++n)
        ASSERT_EQ(played[n], uint32_t(DriveAt(n - lag) + 0x800000)) << n;
}

TEST_F(BoardStreamTest, ChannelPairsForOneToFourInputsInBothWidths) {
    struct Case {
        int inputs;
        int bits;
        int32_t a0, a1, b0, b1;
    } cases[] = {
        {1, 24, 100, 100, 100, 100}, {2, 24, 100, -200, 100, -200}, {3, 24, 100, -200, 100, -200},
        {4, 24, 100, -200, 300, -400}, {1, 16, 25600, 25600, 25600, 25600}, {4, 16, 25600, -51200, 76800, -102400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inputs << " inputs, " << c.bits << " bits");
        std::string settings = "speed=0;gain=0,0,0,0;dc=100,-200,300,-400;inputs=" + std::to_string(c.inputs) +
                               ";bits=" + std::to_string(c.bits);
        Open(settings.c_str());
        ASSERT_TRUE(Start(10000.0, 64, 256));
        EXPECT_EQ(s.inputChannels, c.inputs);
        EXPECT_EQ(s.inputWidth, c.bits == 24 ? 4 : 2);
        ASSERT_TRUE(Run(1));
        for (int i = 0; i < s.packetLength; ++i) {
            ASSERT_EQ(s.pairA[2 * i], c.a0);
            ASSERT_EQ(s.pairA[2 * i + 1], c.a1);
            ASSERT_EQ(s.pairB[2 * i], c.b0);
            ASSERT_EQ(s.pairB[2 * i + 1], c.b1);
        }
        BoardStop(&s);
        BoardClose();
    }
}

TEST_F(BoardStreamTest, SixteenBitOutputShiftsAndSaturates) {
    Open("speed=0;bits=16;capture=100000");
    ASSERT_TRUE(Start(10000.0, 64, 64));
    EXPECT_EQ(s.outputWidth, 2);
    struct Case {
        int32_t drive;
        uint32_t code;
    } cases[] = {
        {0, 0x8000},          {-1, 0x7FFF},           {0x12345, 0x8123},     {-0x12345, 0x7EDC},
        {0x7FFFFF, 0xFFFF},   {-0x800000, 0x0000},    {0x7FFFFFFF, 0xFFFF},  {-0x7FFFFFFF, 0x0000},
    };
    const int n = int(std::size(cases));
    // One packet holds the cases; the rest of the buffer is silence.
    for (int p = 0; p < s.packetsPerBuffer; ++p) {
        for (int i = 0; i < s.packetLength; ++i) drive[2 * i] = p == 0 && i < n ? cases[i].drive : 0;
        BoardReadPacket(&s);
        BoardWritePacket(&s, drive.data());
        BoardPacketDone(&s);
    }
    // Three more buffers of reads let the device play the written one.
    for (int p = 0; p < 4 * s.packetsPerBuffer; ++p) {
        BoardReadPacket(&s);
        BoardWritePacket(&s, drive.data());
        BoardPacketDone(&s);
    }
    std::vector<uint32_t> played = DaqTestCaptureTake();
    const int64_t lag = Prefill();
    ASSERT_GT(int64_t(played.size()), lag + n);
    for (int64_t k = 0; k < lag; ++k) ASSERT_EQ(played[k], 0x8000u) << k;
    for (int i = 0; i < n; ++i) EXPECT_EQ(played[lag + i], cases[i].code) << cases[i].drive;
}

TEST_F(BoardStreamTest, DerivedValuesAndClockReadBack) {
    struct Case {
        const char* settings;
        double request;
        int32_t packet, frame;
        double sampleRate, boardRate;
        int32_t packetLength, packetsPerFrame, packetsPerBuffer, ticks;
    } cases[] = {
        {"speed=0", 40000.0, 256, 1024, 40000.0, 40000.0, 256, 4, 79, 533333},
        {"speed=0", 108000.0, 64, 64, 108000.0, 108000.0, 64, 1, 844, 49383},
        {"speed=0", 10000.0, 1024, 4096, 10000.0, 10000.0, 1024, 4, 5, 8533325},
        {"speed=0", 10000.0, 2048, 4096, 10000.0, 10000.0, 1024, 4, 5, 8533325},
        // A read-back that is no rate keeps the rate asked for.
        {"speed=0;clock=zero", 40000.0, 256, 256, 40000.0, 40000.0, 256, 1, 79, 533333},
        {"speed=0;clock=nan", 40000.0, 256, 256, 40000.0, 40000.0, 256, 1, 79, 533333},
        // A quantising clock: ticks follow the board's rate, buffers the sample rate.
        {"speed=0;clock=1000000", 44100.0, 256, 256, 44100.0, 1000000.0 / 23.0, 256, 1, 87, 490666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.settings << " " << c.request << " " << c.packet);
        Open(c.settings);
        ASSERT_TRUE(Start(c.request, c.packet, c.frame));
        EXPECT_EQ(SampleRate.load(), c.sampleRate);
        EXPECT_DOUBLE_EQ(BoardRate.load(), c.boardRate);
        EXPECT_EQ(s.packetLength, c.packetLength);
        EXPECT_EQ(s.packetsPerFrame, c.packetsPerFrame);
        EXPECT_EQ(s.packetsPerBuffer, c.packetsPerBuffer);
        EXPECT_EQ(s.ticksPerPacket, c.ticks);
        BoardStop(&s);
        BoardClose();
    }
}

TEST_F(BoardStreamTest, ConfigurationReachesTheBoardInOrder) {
    ChannelSettings.requestedRange[1] = RangeCode1V;
    ChannelSettings.requestedConfig[0] = 1;  // per-channel option
    ChannelSettings.requestedConfig[2] = 4;  // excitation current
    ChannelSettings.channelsPending[0] = 1;
    Open("speed=0");
    DaqTestLogClear();
    ASSERT_TRUE(Start(40000.0, 256, 1024));
    EXPECT_EQ(ChannelSettings.channelsPending[0].load(), 0);
    EXPECT_EQ(ChannelSettings.appliedRange[1].load(), RangeCode1V);
    EXPECT_EQ(ChannelSettings.appliedConfig[2].load(), 4);
    // The configuration calls of the input, then the output, then the starts.
    std::vector<DaqCall> expected = {
        DaqCallIdentity, DaqCallTransferMode, DaqCallNotifyLatency, DaqCallSetClock, DaqCallCommit, DaqCallGetClock,
        DaqCallCapability, DaqCallSimultaneous, DaqCallCapability, DaqCallSetListSize, DaqCallGetListSize,
        DaqCallSettling,
        DaqCallListEntry, DaqCallEntryGain, DaqCallChannelOption, DaqCallExcitationSource,
        DaqCallListEntry, DaqCallEntryGain, DaqCallChannelOption, DaqCallExcitationSource,
        DaqCallListEntry, DaqCallEntryGain, DaqCallChannelOption, DaqCallExcitationCurrent, DaqCallExcitationSource,
        DaqCallListEntry, DaqCallEntryGain, DaqCallChannelOption, DaqCallExcitationSource,
        DaqCallCommit, DaqCallResolution, DaqCallGetRange, DaqCallGetEntryGain, DaqCallGetEntryGain,
        DaqCallGetEntryGain, DaqCallGetEntryGain,
        DaqCallAlloc, DaqCallAlloc, DaqCallAlloc, DaqCallAlloc,
        DaqCallTransferMode, DaqCallNotifyLatency, DaqCallCapability, DaqCallSetListSize, DaqCallGetListSize,
        DaqCallListEntry, DaqCallSetClock, DaqCallCommit, DaqCallGetClock, DaqCallCapability, DaqCallSimultaneous,
        DaqCallCommit, DaqCallGetRange, DaqCallResolution,
        DaqCallAlloc, DaqCallAlloc, DaqCallAlloc, DaqCallAlloc,
        DaqCallStart, DaqCallStart,
    };
    std::vector<DaqLogEntry> log = DaqTestLog();
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].call, expected[i]) << i;
        EXPECT_EQ(log[i].result, 0) << i;
    }
    EXPECT_EQ(log[1].value, 800);
    EXPECT_EQ(log[2].value, 1000);
    EXPECT_EQ(log[3].value, 40000.0);
    EXPECT_EQ(log[7].value, 1);   // the capability lowered to 1
    EXPECT_EQ(log[9].value, 4);   // four entries
    EXPECT_EQ(log[11].value, 100);
    EXPECT_EQ(log.end()[-2].type, DaqOutput);  // the output starts first
    EXPECT_EQ(log.end()[-1].type, DaqInput);
    DaqSubsystemSnapshot in = DaqTestSubsystem(DaqInput);
    const double gains[4] = {1.0, 10.0, 1.0, 1.0};
    const uint32_t options[4] = {1, 0, 0, 0};
    const int32_t sources[4] = {2, 2, 0, 2};
    for (int e = 0; e < 4; ++e) {
        EXPECT_EQ(in.listEntry[e], e);
        EXPECT_EQ(in.entryGain[e], gains[e]);
        EXPECT_EQ(in.channelOption[e], options[e]);
        EXPECT_EQ(in.excitationSource[e], sources[e]);
    }
    EXPECT_EQ(in.excitationCurrent[2], 0.004);
    EXPECT_EQ(in.ready + in.done, 4);
    DaqSubsystemSnapshot out = DaqTestSubsystem(DaqOutput);
    EXPECT_EQ(out.ready + out.done, 4);
}

TEST_F(BoardStreamTest, ErrorNotificationRestartsAtTheFrameBoundary) {
    Open("speed=0;gain=1,0,0,0;dc=0,0,0,0");
    ASSERT_TRUE(Start(10000.0, 256, 1024));
    const double rate = SampleRate.load();
    // Sent when the sixth input buffer completes: in the middle of the stream.
    // The four queued at the start complete at once (unpaced); counting from
    // them makes the sixth the sixth whenever this thread gets here, and the
    // board delivers it before this loop can take a buffer beyond the ninth
    // (the queues hold four), well inside the sixty frames (twelve buffers).
    ASSERT_TRUE(DaqTestWaitCompleted(DaqInput, 4, 60000));
    DaqTestNotify(DaqInput, 1126, 2);
    const int64_t lag = Prefill();
    int64_t checked = 0;
    ASSERT_TRUE(Run(60, [&](int64_t base) {
        // Between the notification and the restart a take gives up at once,
        // so the inputs may hold on to older values; otherwise they are exact.
        if (BoardRestartFlag.load() != 0 || s.failure) return;
        for (int i = 0; i < s.packetLength; ++i) {
            int64_t m = base + i;
            ASSERT_EQ(s.pairA[2 * i], m >= lag ? DriveAt(m - lag) : 0) << m << " after " << segmentRestarts;
            ++checked;
        }
    }));
    EXPECT_GT(checked, 2 * lag);  // of 3 lag: little is skipped
    EXPECT_EQ(segmentRestarts, 1);
    EXPECT_EQ(s.restartCount, 1);
    EXPECT_EQ(StatRead(StatRestartOther), 1u);
    EXPECT_EQ(StatRead(StatRestartSettings), 0u);
    EXPECT_EQ(StatRead(StatInputTakeError), 1u);  // the notification's counter
    EXPECT_EQ(BoardRestartFlag.load(), 0);
    EXPECT_EQ(s.failure, 0);
    EXPECT_EQ(SampleRate.load(), rate);
    // The identity line at the start and at the restart.
    const std::string line = "status=0, vendorid=0x5658, deviceid=0x101, productid=0x2101, serialnumber=0x1e2f3\n";
    EXPECT_EQ(out, line + line);
    EXPECT_EQ(err, "");
    EXPECT_EQ(DaqTestSubsystem(DaqInput).starts, 2u);
}

TEST_F(BoardStreamTest, RangeChangeRestartsWithTheNewGain) {
    Open("speed=0");
    ASSERT_TRUE(Start(10000.0, 256, 1024));
    ASSERT_TRUE(Run(2));
    EXPECT_EQ(DaqTestSubsystem(DaqInput).entryGain[1], 1.0);
    // What the channel command does: request, under the lock.
    MutexLock(&IOLock);
    ChannelSettings.requestedRange[1] = RangeCode1V;
    ChannelSettings.channelsPending[0] = 1;
    InputChannelsApply();
    MutexUnlock(&IOLock);
    EXPECT_EQ(BoardRestartFlag.load(), 2);
    ASSERT_TRUE(Run(2));
    EXPECT_EQ(s.restartCount, 1);
    EXPECT_EQ(StatRead(StatRestartSettings), 1u);
    EXPECT_EQ(StatRead(StatRestartOther), 0u);
    EXPECT_EQ(DaqTestSubsystem(DaqInput).entryGain[1], 10.0);
    EXPECT_EQ(ChannelSettings.appliedRange[1].load(), RangeCode1V);
}

TEST_F(BoardStreamTest, RetryAccounting) {
    Open("speed=0");
    ASSERT_TRUE(Start(10000.0, 256, 1024));
    struct Case {
        int32_t type;
        int32_t nothing;   // takes that find nothing
        int32_t code;      // ... with this error
        int32_t flag;      // BoardRestartFlag before
        uint64_t attempts;
        int word;          // counter raised, -1 none
        int word2;
        bool gotBuffer;
    } cases[] = {
        // A buffer that comes with the hundredth attempt is used, and still counted.
        {DaqInput, 99, 0, 0, 100, StatInputWaitGivenUp, -1, true},
        {DaqInput, 100, 0, 0, 100, StatInputWaitGivenUp, -1, false},
        {DaqInput, 100, DaqErrDeviceFault, 0, 100, StatInputWaitGivenUp, StatInputTakeError, false},
        {DaqInput, 50, 0, 1, 1, -1, -1, false},
        {DaqOutput, 9, 0, 0, 10, StatOutputWaitGivenUp, -1, true},
        {DaqOutput, 10, 0, 0, 10, StatOutputWaitGivenUp, -1, false},
        {DaqOutput, 10, DaqErrDeviceFault, 0, 10, StatOutputWaitGivenUp, StatOutputTakeError, false},
        {DaqOutput, 50, 0, 2, 1, -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.type ? "output " : "input ") << c.nothing << " code " << c.code
                                        << " flag " << c.flag);
        // A fresh stream holds no buffer. Its four queued buffers complete
        // at once (unpaced); waiting for them here means the attempts below
        // find them, however late the board's thread runs (stale wake-ups of
        // the previous stream could otherwise use the attempts up first).
        BoardStop(&s);
        uint64_t inputsDone = DaqTestSubsystem(DaqInput).completed;
        uint64_t outputsDone = DaqTestSubsystem(DaqOutput).completed;
        ASSERT_TRUE(Start(10000.0, 256, 1024));
        ASSERT_TRUE(DaqTestWaitCompleted(DaqInput, inputsDone + 4, 60000));
        ASSERT_TRUE(DaqTestWaitCompleted(DaqOutput, outputsDone + 4, 60000));
        StatisticsClear();
        BoardRestartFlag = c.flag;
        for (int i = 0; i < 2 * MaxBlockLength; ++i) s.pairA[i] = s.pairB[i] = 12345;
        DaqTestTakeNothing(c.type, c.nothing, c.code);
        uint64_t before = DaqTestSubsystem(c.type).takes;
        testing::internal::CaptureStderr();
        if (c.type == DaqInput)
            BoardReadPacket(&s);
        else
            BoardWritePacket(&s, drive.data());
        std::string e = testing::internal::GetCapturedStderr();
        EXPECT_EQ(DaqTestSubsystem(c.type).takes - before, c.attempts);
        for (int w = 0; w < NetworkStatisticsWords; ++w)
            EXPECT_EQ(Statistics.words[w].load(), w == c.word || w == c.word2 ? 1u : 0u) << "word " << w;
        EXPECT_EQ(e, c.code ? "Error 2572 = Device fault\n" : "");
        EXPECT_EQ(s.failure, c.word >= 0 ? 1 : 0);
        if (c.type == DaqInput) {
            EXPECT_EQ(s.inputBuffer != 0, c.gotBuffer);
            EXPECT_EQ(s.pairA[0], c.gotBuffer ? 0 : 12345) << "no data: the pairs keep their values";
        } else {
            EXPECT_EQ(s.outputBuffer != 0, c.gotBuffer);
        }
        DaqTestTakeNothing(c.type, 0);
        s.failure = 0;
        BoardRestartFlag = 0;
    }
}

TEST_F(BoardStreamTest, StopRequestEndsTheWaitAtOnce) {
    Open("speed=0");
    ASSERT_TRUE(Start(10000.0, 256, 1024));
    stop = 1;
    DaqTestTakeNothing(DaqInput, 1000);
    uint64_t before = DaqTestSubsystem(DaqInput).takes;
    BoardReadPacket(&s);
    EXPECT_EQ(DaqTestSubsystem(DaqInput).takes - before, 1u);
    EXPECT_EQ(StatRead(StatInputWaitGivenUp), 0u);
    DaqTestTakeNothing(DaqInput, 0);
}

TEST_F(BoardStreamTest, OutputWithoutChannelsOrWithoutSubsystemStreamsInputsOnly) {
    for (const char* settings : {"speed=0;outputs=0;gain=0;dc=7", "speed=0;outputs=none;gain=0;dc=7"}) {
        SCOPED_TRACE(settings);
        DaqSettings d;
        ASSERT_EQ(DaqSettingsParse(settings, &d), 0);
        ASSERT_EQ(DaqTestReset(d), DaqOk);
        testing::internal::CaptureStderr();
        BoardOpen("VX0");
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(Start(10000.0, 256, 1024));
        EXPECT_FALSE(s.outputEnabled);
        EXPECT_EQ(s.outputChannels, 0);
        ASSERT_TRUE(Run(10));
        EXPECT_EQ(s.pairA[0], 7);
        EXPECT_EQ(s.outputBuffer, 0u);
        EXPECT_EQ(DaqTestSubsystem(DaqOutput).starts, 0u);
        EXPECT_EQ(s.restartCount, 0);
        BoardStop(&s);
        BoardClose();
    }
}

TEST_F(BoardStreamTest, StartFailuresTable) {
    struct Case {
        const char* settings;
        const char* err;
        int32_t status;
    } cases[] = {
        {"speed=0;fail=start.out:0x0A0C", "olDaStart(hDac) Error: 2572\nError 2572 = Device fault\n", 0x11},
        {"speed=0;fail=start.in:0x0A0C", "olDaStart(hAdc) Error: 2572\nError 2572 = Device fault\n", 0x11},
        // Without an input subsystem: no message, the open failure's status stays.
        {"speed=0;fail=subsystem.in:0x0A03", "", 0x1A03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        DaqSettings d;
        ASSERT_EQ(DaqSettingsParse(c.settings, &d), 0);
        ASSERT_EQ(DaqTestReset(d), DaqOk);
        testing::internal::CaptureStderr();
        BoardOpen("VX0");
        testing::internal::GetCapturedStderr();
        err.clear();
        EXPECT_FALSE(Start(40000.0, 256, 1024));
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(ServerStatus.load(), c.status);
        EXPECT_EQ(DaqTestCounts().buffers, 0);
        EXPECT_FALSE(DaqTestSubsystem(DaqInput).running);
        EXPECT_FALSE(DaqTestSubsystem(DaqOutput).running);
        BoardClose();
        ServerStatus = 0;
    }
    // Bad packet geometry is refused before anything is configured.
    Open("speed=0");
    EXPECT_FALSE(Start(40000.0, 0, 1024));
    EXPECT_EQ(ServerStatus.load(), 0x11);
}

TEST_F(BoardStreamTest, PacedStreamKeepsUpInRealTimeTimesTwenty) {
    // Paced by the clock (twenty times real time) and dropping on overruns:
    // the loop keeps the queues fed, so no fault is reported.
    Open("speed=20;gain=1,0,0,0;dc=0,0,0,0");
    ASSERT_TRUE(Start(10000.0, 256, 1024));
    const int64_t lag = Prefill();
    int64_t seen = 0;
    ASSERT_TRUE(Run(40, [&](int64_t base) {
        for (int i = 0; i < s.packetLength; ++i) {
            int64_t m = base + i;
            if (m >= lag && s.pairA[2 * i] == DriveAt(m - lag)) ++seen;
        }
    }));
    // A machine too busy to keep up restarts on an overrun; otherwise every
    // sample after the pre-fill is the drive.
    if (segmentRestarts == 0) {
        EXPECT_EQ(seen, 40 * 4 * 256 - lag);
    }
    EXPECT_EQ(s.restartCount, segmentRestarts);
}

}  // namespace

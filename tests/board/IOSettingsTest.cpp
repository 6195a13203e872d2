#include "board/IOSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "board/BoardAccess.h"
#include "board/ChannelScaling.h"
#include "board/BoardRates.h"
#include "core/Process.h"
#include "core/Status.h"

namespace {

class IOSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        StatBump(StatNonFinite);
        IOStateCreate();
        SampleRate.store(40000.0);
        for (int ch = 0; ch < IOChannels; ++ch) {
            ChannelScaling.euScale[ch] = 1.0;
            ChannelScaling.userOffset[ch] = 0.0f;
            ChannelScaling.calibrationOffset[ch] = 0.0f;
        }
    }
    void TearDown() override {
        IOStateDestroy();
        Build = BoardBuildProfile;
    }
    // What a board start does with the requests.
    static void BoardStartApplies() {
        for (int ch = 0; ch < IOChannels; ++ch) {
            ChannelSettings.appliedConfig[ch] = ChannelSettings.requestedConfig[ch].load();
            ChannelSettings.appliedRange[ch] = ChannelSettings.requestedRange[ch].load();
        }
        ChannelSettings.channelsPending[0] = 0;
        ChannelSettings.channelsPending[1] = 0;
        BoardRestartFlag = 0;
    }
    static bool SettingsSignalled() {
        Deadline past{0, 0};
        MutexLock(&IOLock);
        int rc = CondTimedWait(&SettingsEvent, &IOLock, &past);
        MutexUnlock(&IOLock);
        return rc == 0;
    }
};

TEST_F(IOSettingsTest, CreateGivesTheInitialValues) {
    EXPECT_EQ(StatRead(StatNonFinite), 0u);
    for (int ch = 0; ch < IOChannels; ++ch) {
        EXPECT_EQ(ChannelSettings.appliedConfig[ch], -1);
        EXPECT_EQ(ChannelSettings.appliedRange[ch], -1);
        EXPECT_EQ(InputBias.appliedBias[ch], -1);
        EXPECT_EQ(ChannelSettings.requestedConfig[ch], 0);
    }
    EXPECT_EQ(ChannelSettings.appliedOutputWords[0], -1);
    EXPECT_EQ(ChannelSettings.appliedOutputWords[1], -1);
    EXPECT_EQ(AuxOutput.parameters[3], 100.0);
    EXPECT_EQ(AuxOutput.parameters[4], 1.0);
}

TEST_F(IOSettingsTest, AuxOutputResetKeepsTheWord7Parameter) {
    AuxOutput.type = 11;
    AuxOutput.flag = 1;
    for (int i = 0; i < 5; ++i) AuxOutput.parameters[i] = 7.0 + i;
    AuxOutput.changed = 1;
    AuxOutputReset();
    EXPECT_EQ(AuxOutput.type, 0);
    EXPECT_EQ(AuxOutput.flag, 0);
    EXPECT_EQ(AuxOutput.parameters[0], 0.0);
    EXPECT_EQ(AuxOutput.parameters[1], 0.0);
    EXPECT_EQ(AuxOutput.parameters[2], 9.0);
    EXPECT_EQ(AuxOutput.parameters[3], 100.0);
    EXPECT_EQ(AuxOutput.parameters[4], 1.0);
    EXPECT_EQ(AuxOutput.changed, 0);
}

TEST_F(IOSettingsTest, InputChannelsApplyRestartsOnlyOnAChange) {
    const struct {
        const char* what;
        int32_t config;
        int32_t range;
        int32_t storedConfig;
        int32_t flag;
    } cases[] = {
        {"unchanged", 0, 0, 0, 0},
        {"range 0x000 to 0x100", 0, 0x100, 0, 2},
        {"configuration 5", 5, 0, 5, 2},
        {"configuration 16 is stored as 0", 16, 0, 0, 0},
        {"configuration -1 is stored as 0", -1, 0, 0, 0},
        {"range 0x200 differs from 0x000", 0, 0x200, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BoardStartApplies();  // everything applied at 0 / 0
        MutexLock(&IOLock);
        ChannelSettings.requestedConfig[2] = c.config;
        ChannelSettings.requestedRange[2] = c.range;
        InputChannelsApply();
        MutexUnlock(&IOLock);
        EXPECT_EQ(ChannelSettings.requestedConfig[2], c.storedConfig);
        EXPECT_EQ(BoardRestartFlag, c.flag);
        EXPECT_TRUE(SettingsSignalled());
        ChannelSettings.requestedConfig[2] = 0;
        ChannelSettings.requestedRange[2] = 0;
    }
    // Straight after start-up nothing is applied yet: any request restarts.
    IOStateDestroy();
    IOStateCreate();
    InputChannelsApply();
    EXPECT_EQ(BoardRestartFlag, 2);
}

TEST_F(IOSettingsTest, SimulationAppliesAConfigurationAtOnce) {
    Build = SimulationBuildProfile;
    ChannelSettings.requestedConfig[1] = 21;
    ChannelSettings.requestedConfig[3] = 5;
    ChannelSettings.requestedRange[3] = 0x100;
    ChannelSettings.channelsPending[0] = 1;
    InputChannelsApply();
    EXPECT_EQ(ChannelSettings.appliedConfig[1], 0);
    EXPECT_EQ(ChannelSettings.appliedConfig[3], 5);
    EXPECT_EQ(ChannelSettings.appliedRange[3], -1);
    EXPECT_EQ(ChannelSettings.channelsPending[0], 0);
    EXPECT_EQ(BoardRestartFlag, 0);
    EXPECT_TRUE(SettingsSignalled());
}

TEST_F(IOSettingsTest, SimulationHousekeepingTakesPendingChannelsWithoutARestart) {
    // The simulated board is never restarted: whichever pending flag the
    // channel commands raised, the housekeeping applies the request at once.
    Build = SimulationBuildProfile;
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        SettingsSignalled();  // nothing latched from before
        ChannelSettings.requestedConfig[2] = 4 + flag;
        ChannelSettings.channelsPending[flag] = 1;
        ASSERT_EQ(IOHousekeeping(), 0);
        EXPECT_EQ(BoardRestartFlag, 0);
        EXPECT_EQ(ChannelSettings.channelsPending[0], 0);
        EXPECT_EQ(ChannelSettings.channelsPending[1], 0);
        EXPECT_EQ(ChannelSettings.appliedConfig[2], 4 + flag);
        EXPECT_TRUE(SettingsSignalled());
    }
}

TEST_F(IOSettingsTest, ApplyPendingRangeWordsCopies) {
    ChannelSettings.requestedOutputWords[0] = 3;
    ChannelSettings.requestedOutputWords[1] = -4;
    ChannelSettings.outputWordsPending = 1;
    ApplyPendingRangeWords();
    EXPECT_EQ(ChannelSettings.appliedOutputWords[0], 3);
    EXPECT_EQ(ChannelSettings.appliedOutputWords[1], -4);
    EXPECT_EQ(ChannelSettings.outputWordsPending, 0);
}

TEST_F(IOSettingsTest, HousekeepingTurnsPendingChannelsIntoARestart) {
    BoardStartApplies();
    ASSERT_EQ(IOHousekeeping(), 0);
    EXPECT_EQ(BoardRestartFlag, 0);
    // The channel command raises the flags even with unchanged values.
    ChannelSettings.channelsPending[1] = 1;
    ASSERT_EQ(IOHousekeeping(), 0);
    EXPECT_EQ(BoardRestartFlag, 2);
}

// With IOLock held by another thread the housekeeping does nothing at all
// that packet, then catches up on the next.
TEST_F(IOSettingsTest, HousekeepingSkipsWhileTheLockIsBusy) {
    BoardStartApplies();
    InputBias.selectMask = 0x80;
    InputBiasUpdate(1000);  // line 0 on, hold 2,000,000
    ASSERT_EQ(InputBias.holdCounters[0], 2000000);
    InputBias.selectMask = 300;
    InputBias.selectPending = 1;
    ChannelSettings.channelsPending[0] = 1;
    ChannelScaling.corner[0] = 50.0;
    ChannelScaling.cornersPending = 1;
    ChannelScaling.corner[1] = 0.0;
    ChannelScaling.userOffset[1] = 0.25f;
    ChannelScaling.offsetsPending = 1;

    std::atomic<int> stage{0};
    std::thread holder([&] {
        MutexLock(&IOLock);
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        MutexUnlock(&IOLock);
        stage = 3;
    });
    while (stage.load() != 1) std::this_thread::yield();
    EXPECT_EQ(IOHousekeeping(), LockBusy);
    EXPECT_EQ(InputBias.holdCounters[0], 2000000);
    EXPECT_EQ(InputBias.selectMask, 300);
    EXPECT_EQ(InputBias.selectPending, 1);
    EXPECT_EQ(BoardRestartFlag, 0);
    EXPECT_EQ(ChannelScaling.dcFactor[0], 0.0);
    EXPECT_EQ(ChannelScaling.cornersPending, 1);
    EXPECT_EQ(ChannelScaling.offsetTerm[1], 0.0);
    EXPECT_EQ(ChannelScaling.offsetsPending, 1);
    stage = 2;
    holder.join();

    EXPECT_EQ(IOHousekeeping(), 0);
    EXPECT_EQ(InputBias.holdCounters[0], 1999000);
    EXPECT_EQ(InputBias.selectMask, 0);
    EXPECT_EQ(InputBias.selectPending, 0);
    EXPECT_EQ(BoardRestartFlag, 2);
    EXPECT_DOUBLE_EQ(ChannelScaling.dcFactor[0], 50.0 * 2 * M_PI / 40000.0);
    EXPECT_EQ(ChannelScaling.cornersPending, 0);
    EXPECT_DOUBLE_EQ(ChannelScaling.offsetTerm[1], 0.25);
    EXPECT_EQ(ChannelScaling.offsetsPending, 0);
}

TEST_F(IOSettingsTest, BiasLinesFollowTheMaskAndHold) {
    // Mask bit 7 is line 0, bit 0 is line 7.
    InputBias.selectMask = 0x81;
    ASSERT_EQ(IOHousekeeping(), 0);
    EXPECT_EQ(InputBias.lineStates, 0x81);
    EXPECT_EQ(InputBias.lineLevels[0], 5.0f);
    EXPECT_EQ(InputBias.lineLevels[7], 5.0f);
    EXPECT_EQ(InputBias.lineLevels[1], 0.0f);

    // Cleared at once: line 0 goes off only after 2000 more packets.
    InputBias.selectMask = 0x01;
    int packets = 0;
    while ((InputBias.lineStates & 1) != 0 && packets < 5000) {
        IOHousekeeping();
        ++packets;
    }
    EXPECT_EQ(packets, 2001);
    EXPECT_EQ(InputBias.lineLevels[0], 0.0f);
    EXPECT_EQ(InputBias.lineStates, 0x80);

    // Cleared after the hold has run out: line 7 follows at once.
    InputBias.selectMask = 0;
    IOHousekeeping();
    EXPECT_EQ(InputBias.lineStates, 0);

    // Reset: levels, states and hold counters back to zero.
    InputBias.selectMask = 0xFF;
    IOHousekeeping();
    InputBiasReset();
    EXPECT_EQ(InputBias.lineStates, 0);
    for (int n = 0; n < BiasLines; ++n) {
        EXPECT_EQ(InputBias.lineLevels[n], 0.0f);
        EXPECT_EQ(InputBias.holdCounters[n], 0);
    }
}

TEST_F(IOSettingsTest, BiasSelectAndApply) {
    for (int32_t mask : {256, -1}) {
        InputBias.selectMask = mask;
        InputBias.selectPending = 1;
        IOHousekeeping();
        EXPECT_EQ(InputBias.selectMask, 0);
        EXPECT_EQ(InputBias.selectPending, 0);
    }
    InputBias.requestedBias[2] = 9;
    InputBias.biasPending = 1;
    InputBiasApply();
    EXPECT_EQ(InputBias.appliedBias[2], 9);
    EXPECT_EQ(InputBias.appliedBias[0], 0);
    EXPECT_EQ(InputBias.biasPending, 0);
}

// While the bias request is pending the message comes once and that packet
// leaves the bias lines alone.
TEST_F(IOSettingsTest, PendingBiasIsReportedOnce) {
    InputBias.selectMask = 0x80;
    InputBias.biasPending = 1;
    testing::internal::CaptureStderr();
    IOHousekeeping();
    IOHousekeeping();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to change input bias because fd_DtoA = -1\n");
    EXPECT_EQ(InputBias.biasPending, 0);
    EXPECT_EQ(InputBias.lineStates, 1);
    EXPECT_EQ(InputBias.holdCounters[0], 2000000);  // switched on by the second packet only
}

TEST_F(IOSettingsTest, CornersRiseAtOnceAndFallByRelaxation) {
    const double rate = 40000.0;
    const int32_t packet = 256;
    const double step = DCRelaxationFactor(packet, rate);
    EXPECT_DOUBLE_EQ(step, std::pow(0.5, 256.0 / 40000.0));

    ChannelScaling.corner[0] = 10.0;
    ChannelScaling.cornersPending = 1;
    IOHousekeeping();
    const double at10 = 10.0 * 2 * M_PI / rate;
    EXPECT_DOUBLE_EQ(ChannelScaling.dcFactor[0], at10);
    EXPECT_DOUBLE_EQ(ChannelScaling.dcTarget[0], at10);

    // A fall only moves the target.
    ChannelScaling.corner[0] = 5.0;
    ChannelScaling.cornersPending = 1;
    IOHousekeeping();
    EXPECT_DOUBLE_EQ(ChannelScaling.dcFactor[0], at10);
    // One second of packets halves it; it settles on the target, not below.
    for (int i = 0; i < 156; ++i) DCRelaxation(step);
    EXPECT_NEAR(ChannelScaling.dcFactor[0], at10 * std::pow(step, 156), 1e-15);
    EXPECT_GT(ChannelScaling.dcFactor[0], ChannelScaling.dcTarget[0]);
    for (int i = 0; i < 200; ++i) DCRelaxation(step);
    EXPECT_DOUBLE_EQ(ChannelScaling.dcFactor[0], 5.0 * 2 * M_PI / rate);

    // A rise is taken at once again.
    ChannelScaling.corner[0] = 20.0;
    ChannelScaling.cornersPending = 1;
    IOHousekeeping();
    EXPECT_DOUBLE_EQ(ChannelScaling.dcFactor[0], 20.0 * 2 * M_PI / rate);
}

// The DC factor never passes 1 (a corner of rate / 2 pi), and a corner that
// is not a finite number means no tracking: an infinite factor would never
// relax back, and the channel would read nothing for good.
TEST_F(IOSettingsTest, HugeOrNonFiniteCornersAreBounded) {
    const double rate = 40000.0;
    struct Case {
        double corner;
        double factor;  // DC factor and target after the housekeeping
        bool fixedOffset;
    } cases[] = {
        {1e30, 1.0, false},
        {INFINITY, 0.0, true},
        {NAN, 0.0, true},
        {-INFINITY, 0.0, true},
        {rate / (2 * M_PI), 1.0, false},
        {100.0, 100.0 * 2 * M_PI / rate, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corner);
        ChannelScaling.dcFactor[0] = 0.01;
        ChannelScaling.dcTarget[0] = 0.01;
        ChannelScaling.euScale[0] = 2.0;
        ChannelScaling.userOffset[0] = 0.5f;
        ChannelScaling.calibrationOffset[0] = 0.25f;
        ChannelScaling.offsetTerm[0] = 0.0;
        ChannelScaling.corner[0] = c.corner;
        ChannelScaling.cornersPending = 1;
        ChannelScaling.offsetsPending = 1;
        IOHousekeeping();
        EXPECT_NEAR(ChannelScaling.dcFactor[0], c.factor, 1e-15);
        EXPECT_NEAR(ChannelScaling.dcTarget[0], c.factor, 1e-15);
        EXPECT_EQ(ChannelScaling.offsetTerm[0], c.fixedOffset ? 1.5 : 0.0);
    }
    // From the largest factor back to 1 Hz: halved every second of packets,
    // so 1 Hz is reached after log2(rate / 2 pi) = 12.6 s, not never.
    ChannelScaling.corner[0] = 1e30;
    ChannelScaling.cornersPending = 1;
    IOHousekeeping();
    ChannelScaling.corner[0] = 1.0;
    ChannelScaling.cornersPending = 1;
    IOHousekeeping();
    const double step = DCRelaxationFactor(256, rate);
    int packets = 0;
    while (ChannelScaling.dcFactor[0] > ChannelScaling.dcTarget[0] && packets < 100000) {
        DCRelaxation(step);
        ++packets;
    }
    EXPECT_NEAR(packets, std::log2(rate / (2 * M_PI)) * rate / 256, 2);
}

TEST_F(IOSettingsTest, CornerZeroMeansAFixedOffset) {
    for (int ch = 0; ch < IOChannels; ++ch) {
        ChannelScaling.corner[ch] = 1.0;
        ChannelScaling.dcFactor[ch] = 0.5;
        ChannelScaling.dcTarget[ch] = 0.25;
        ChannelScaling.euScale[ch] = 2.0;
        ChannelScaling.userOffset[ch] = 0.5f;
        ChannelScaling.calibrationOffset[ch] = 0.25f;
    }
    ChannelScaling.corner[2] = 0.0;
    ChannelScaling.cornersPending = 1;
    IOHousekeeping();
    EXPECT_EQ(ChannelScaling.dcFactor[2], 0.0);
    EXPECT_EQ(ChannelScaling.dcTarget[2], 0.0);
    EXPECT_DOUBLE_EQ(ChannelScaling.offsetTerm[2], 1.5);
    EXPECT_DOUBLE_EQ(ChannelScaling.offsetTermCopy[2], 1.5);
    EXPECT_EQ(ChannelScaling.offsetTerm[1], 0.0);  // tracking channels keep theirs

    // Offsets only reach channels without tracking.
    ChannelScaling.userOffset[2] = -1.0f;
    ChannelScaling.userOffset[3] = -1.0f;
    ChannelScaling.offsetsPending = 1;
    IOHousekeeping();
    EXPECT_DOUBLE_EQ(ChannelScaling.offsetTerm[2], -1.5);
    EXPECT_DOUBLE_EQ(ChannelScaling.offsetTermCopy[2], -1.5);
    EXPECT_EQ(ChannelScaling.offsetTerm[3], 0.0);
    EXPECT_EQ(ChannelScaling.offsetsPending, 0);
}

// The first board start's DC blocker begins at 100 Hz and reaches 1 Hz after
// log2(100) = 6.64 s of packets (1039 packets of 256 at 40000 Hz).
TEST_F(IOSettingsTest, FirstStartRelaxesFrom100HzTo1Hz) {
    ChannelScaling.corner[0] = 7.0;  // a corner sent before the first start is replaced
    DCTrackingStart(40000.0);
    EXPECT_EQ(ChannelScaling.corner[0], 1.0);
    EXPECT_DOUBLE_EQ(ChannelScaling.dcFactor[3], 100 * 2 * M_PI / 40000.0);
    const double step = DCRelaxationFactor(256, 40000.0);
    int packets = 0;
    while (ChannelScaling.dcFactor[0] > ChannelScaling.dcTarget[0] && packets < 100000) {
        DCRelaxation(step);
        ++packets;
    }
    EXPECT_EQ(packets, 1039);
    EXPECT_DOUBLE_EQ(ChannelScaling.dcFactor[0], 2 * M_PI / 40000.0);
}

}  // namespace

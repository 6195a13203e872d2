// What the random I/O thread shows others: the UnitState bytes with the report
// cursor over tones and band edges, a follower's line marking from unit 0's
// report, unit 0's watch of the other units' monitor bits, and the I/O
// thread's offsets of the 244-byte status block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/FaultLatch.h"
#include "core/Process.h"
#include "core/ThreadControl.h"
#include "core/Wire.h"
#include "dsp/DriveMonitor.h"
#include "modes/ModeHandlers.h"
#include "modes/random/RandomLevel.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

namespace {

// The records under test are process-wide, so the fixture resets those it relies on before a test
// and undoes in TearDown what could reach the next one. Only the RandomLevel belongs to a single
// test.
class RandomReport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ScalingInit();
        static bool once = false;
        // gtest can run the suite's set-up again when tests are repeated in one process. The
        // static flag keeps DriveMonitorCreate to one call, and SetUp then only resets the
        // monitor.
        if (!once) DriveMonitorCreate(&DriveMonitor);
        once = true;
    }
    void SetUp() override {
        RandomInit();
        ClockSyncInit(&ClockSync);
        DriveMonitorReset(&DriveMonitor);
        io = &RandomIORecord;
        lv = std::make_unique<RandomLevel>();
        RandomLevelInit(lv.get());
        // The next-to-last argument selects the unit: 0 here, while tests that need a follower
        // call this again with 1 or 2.
        RandomLevelGeometry(lv.get(), 6400.0, 64, 1024, 16, 1, 0, 4);
        FaultClearAtTestStart();
        for (int s = 0; s < 2; ++s) {
            SlotDriveWord[s].store(0);
            SlotEventWord[s].store(0);
        }
        AuxOutput.type.store(0);
        // The status test demands zero at the offsets the I/O thread must not write, which shows
        // something only when every word starts at zero.
        for (int i = 0; i < RandomStatusWords; ++i) io->RandomStatus[i].store(0);
    }
    void TearDown() override {
        InputBias.lineStates.store(0);
        for (auto& l : InputBias.lineLevels) l.store(0.0f);
        // The marking tests point LineCount at a local vector that is already destroyed here.
        // Pointer and count are dropped together so that no later test writes through them.
        io->LineCount = nullptr;
        io->lines = 0;
        ClockSyncInit(&ClockSync);
        FaultClearAtTestStart();
    }
    // Tones 0..tones-1 enabled, bands 0..bands-1 enabled (BandCount bands).
    void Entries(int32_t tones, int32_t bands) {
        // Both loops run over all records, not just the enabled ones, so a second call with
        // smaller counts switches off what the first had enabled. The 100s, 200s, 300s and 400s
        // tell the four kinds of value apart in a report.
        io->ToneCount.store(tones);
        for (int i = 0; i < RandomToneCount; ++i) {
            io->tone[i].enabled.store(i < tones ? 1 : 0);
            io->tone[i].firstLine = 100 + i;
            io->tone[i].currentLine = 200 + i;
        }
        RandomControlRecord.BandCount.store(bands);
        for (int b = 0; b < RandomBandCount; ++b) {
            RandomControlRecord.band[b].enabled.store(b < bands ? 1 : 0);
            RandomControlRecord.band[b].lowEdge.store(300.75 + b);
            RandomControlRecord.band[b].highEdge.store(400.25 + b);
        }
    }
    // Byte 20 starts a little-endian word with the monitor bits in its low half and the cursor in
    // its high half. The cast to int16_t turns 0xFFFF back into -1, the value for "no entries".
    int32_t Cursor(const int32_t state[UnitStateWords]) {
        return int16_t(GetU32(reinterpret_cast<const uint8_t*>(state) + 20) >> 16);
    }

    RandomIO* io = nullptr;
    std::unique_ptr<RandomLevel> lv;
};

// A report carries eight entries and the cursor names the first: 0 to 31 are tones, from 32 low
// band edges, from 64 high band edges. Twelve tones thus need the steps 0 and 8, and with no tones
// the walk begins at 32. The full set takes twelve steps, 0 to 88, before it wraps.
TEST_F(RandomReport, CursorVisitsTonesThenBandEdgesInSteps) {
    struct Case {
        int32_t tones, bands;
        std::vector<int32_t> cursors;
    } cases[] = {
        {0, 0, {-1, -1, -1}},
        {5, 0, {0, 0, 0}},
        {0, 3, {32, 64, 32, 64}},
        {12, 0, {0, 8, 0}},
        {5, 3, {0, 32, 64, 0, 32}},
        {32, 32, {0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 0, 8}},
    };
    for (const Case& c : cases) {
        Entries(c.tones, c.bands);
        // Each fill leaves the cursor where the next report continues, so a case would otherwise
        // begin wherever the previous one stopped.
        lv->cursor = 0;
        int32_t state[UnitStateWords];
        for (size_t k = 0; k < c.cursors.size(); ++k) {
            RandomUnitStateFill(lv.get(), io, 0, state);
            EXPECT_EQ(Cursor(state), c.cursors[k]) << c.tones << " tones, " << c.bands << " bands, step " << k;
        }
    }
}

// The cursor outlives a change of the counts, so a fill has to check it against the present ones.
// 88 is high edge 24 (88 - 64), past the 3 bands, and restarts within the bands at 32 rather than
// at tone 0.
TEST_F(RandomReport, CursorOutOfItsRangeStartsOver) {
    Entries(5, 3);
    lv->cursor = 24;  // beyond the 5 tones: back to 0
    int32_t state[UnitStateWords];
    RandomUnitStateFill(lv.get(), io, 0, state);
    EXPECT_EQ(Cursor(state), 0);
    lv->cursor = 88;  // beyond the 3 bands' high edges: back to 32
    RandomUnitStateFill(lv.get(), io, 0, state);
    EXPECT_EQ(Cursor(state), 32);
}

TEST_F(RandomReport, UnitStateBytes) {
    Entries(3, 2);
    io->tone[1].enabled.store(0);  // a disabled tone reports zeros
    for (int c = 0; c < 4; ++c) lv->longTerm[c] = 0.5 * (c + 1);
    // The alarm status adds 0x0F00 to the channel bits 0x0012. The published word is 0x0F12, found
    // below as byte 0x12 followed by 0x0F.
    DriveMonitor.channelBits.store(0x0012);
    DriveMonitor.status.store(MonitorInputAlarm);
    int32_t state[UnitStateWords];
    RandomUnitStateFill(lv.get(), io, int32_t(0x89ABCDEFu), state);
    uint8_t b[UnitStateBytes];
    std::memcpy(b, state, UnitStateBytes);

    uint8_t expected[UnitStateBytes] = {};
    PutU32(expected, 0x89ABCDEFu);
    for (int c = 0; c < 4; ++c) PutF32(expected + 4 + 4 * c, float(0.5 * (c + 1)));
    // Monitor word with the alarm nibble added; cursor 0.
    expected[20] = 0x12;
    expected[21] = 0x0F;
    expected[22] = 0;
    expected[23] = 0;
    // Entries 0..7: tones 0 and 2 (first line, current line).
    expected[24] = 100;
    // Entries are 16 bits wide, so tone 2 sits at 24 + 2 * 2 = 28 and its current line at 40 + 2 *
    // 2 = 44. The values stay below 256, hence one byte each, and the places of disabled tone 1,
    // 26 and 42, remain zero.
    expected[28] = 102;
    expected[40] = 200;
    expected[44] = 202;
    EXPECT_EQ(0, std::memcmp(b, expected, UnitStateBytes));

    // Next: the low band edges, truncated to lines; then the high edges.
    RandomUnitStateFill(lv.get(), io, 0, state);
    std::memcpy(b, state, UnitStateBytes);
    EXPECT_EQ(Cursor(state), 32);
    // Two entries are read as one word, the lower band in the low half. Only two bands are
    // enabled, so the word at 28 is zero, and the second table at 40 repeats the low edges.
    EXPECT_EQ(GetU32(b + 24), 300u | 301u << 16);
    EXPECT_EQ(GetU32(b + 28), 0u);
    EXPECT_EQ(GetU32(b + 40), 300u | 301u << 16);
    RandomUnitStateFill(lv.get(), io, 0, state);
    std::memcpy(b, state, UnitStateBytes);
    EXPECT_EQ(Cursor(state), 64);
    EXPECT_EQ(GetU32(b + 24), 400u | 401u << 16);
    // An abort nibble likewise; a follower publishes no cursor.
    DriveMonitor.channelBits.store(0);
    DriveMonitor.status.store(MonitorInputAbort);
    // As unit 2 the level is a follower. The cursor half becomes 0xFFFF, which is -1, and both
    // entry tables must be blank, as a receiver could otherwise take them for tone lines.
    RandomLevelGeometry(lv.get(), 6400.0, 64, 1024, 16, 1, 2, 4);
    RandomUnitStateFill(lv.get(), io, 0, state);
    std::memcpy(b, state, UnitStateBytes);
    EXPECT_EQ(GetU32(b + 20), 0xF000u | 0xFFFFu << 16);
    for (int i = 24; i < UnitStateBytes; ++i) EXPECT_EQ(b[i], 0) << i;
}

// Unit 0's report as a follower receives it: UnitState bytes.
struct Report {
    uint8_t bytes[UnitStateBytes] = {};
    // The cursor passes through int16_t and uint16_t so that -1 lands as 0xFFFF in the high half
    // without shifting a negative number. Values are written low byte first and may reach 65,535.
    // At most eight entries fit: a ninth first value would fall on byte 40, where the second
    // values begin.
    Report(int32_t cursor, std::initializer_list<std::pair<int, int>> entries) {
        PutU32(bytes + 20, uint32_t(uint16_t(int16_t(cursor))) << 16);
        int k = 0;
        for (auto [first, second] : entries) {
            bytes[24 + 2 * k] = uint8_t(first);
            bytes[25 + 2 * k] = uint8_t(first >> 8);
            bytes[40 + 2 * k] = uint8_t(second);
            bytes[41 + 2 * k] = uint8_t(second >> 8);
            ++k;
        }
    }
};

TEST_F(RandomReport, FollowerMarksTheLinesATonePassedWithinItsOwnLines) {
    // The steps below build on each other: the level remembers each tone's path between reports,
    // and expected gathers the marks. Starting at 8.0 leaves both marks, 1.0 and 4.0, visible as
    // reductions.
    std::vector<float> counts(64, 8.0f);
    io->LineCount = counts.data();
    io->lines = 64;
    RandomLevelGeometry(lv.get(), 6400.0, 64, 1024, 16, 1, 1, 4);

    RandomUnitReportMark(lv.get(), io, Report(0, {{10, 12}}).bytes);
    std::vector<float> expected(64, 8.0f);
    // From the first line 10 to the current line 12, neighbours lowered to 4.
    for (int l = 10; l <= 12; ++l) expected[l] = 1.0f;
    expected[9] = expected[13] = 4.0f;
    EXPECT_EQ(counts, expected);

    // The tone moves on to 15: lines 12..15 and the line above.
    RandomUnitReportMark(lv.get(), io, Report(0, {{10, 15}}).bytes);
    for (int l = 12; l <= 15; ++l) expected[l] = 1.0f;
    expected[16] = 4.0f;
    EXPECT_EQ(counts, expected);

    // A new first value starts a new path; a line at 1.0 is not raised to 4.
    RandomUnitReportMark(lv.get(), io, Report(0, {{20, 18}}).bytes);
    for (int l = 18; l <= 20; ++l) expected[l] = 1.0f;
    expected[17] = expected[21] = 4.0f;
    EXPECT_EQ(counts, expected);

    // Values from another unit beyond this unit's lines (up to 65,535):
    // only the lines that exist are marked.
    RandomUnitReportMark(lv.get(), io, Report(8, {{60, 65535}}).bytes);
    for (int l = 60; l < 64; ++l) expected[l] = 1.0f;
    expected[59] = 4.0f;
    EXPECT_EQ(counts, expected);

    // A zero entry forgets the path; a negative cursor marks nothing.
    RandomUnitReportMark(lv.get(), io, Report(0, {{0, 0}}).bytes);
    EXPECT_EQ(lv->rememberedFirst[0], 0);
    EXPECT_EQ(lv->previousLine[0], 0);
    // The counts are refilled because marks left from the steps above could hide a new one. A
    // cursor of -1 is what a follower publishes, so its entries carry no lines.
    std::fill(counts.begin(), counts.end(), 8.0f);
    RandomUnitReportMark(lv.get(), io, Report(-1, {{30, 31}}).bytes);
    EXPECT_EQ(counts, std::vector<float>(64, 8.0f));
}

TEST_F(RandomReport, PublishingWatchesOtherUnitsAndConsumesUnitZerosReport) {
    // Unit 0: a follower in random mode with its abort nibble, while the
    // monitor drives here: latched as another unit's monitor abort.
    auto store = [](int unit, uint32_t flag, uint32_t monitorWord) {
        uint8_t* r = ClockSync.unitSlots[unit];
        std::memset(r, 0, ClockSyncPacketBytes);
        PutU32(r, flag);
        PutU32(r + 20 + 20, monitorWord);
    };
    // Neither engaged nor active: the report is consumed unexamined.
    store(3, uint32_t(UnitFlagRandom) | 3u, 0xF000u);
    RandomUnitStatePublish(lv.get(), io, &ClockSync, 5);
    EXPECT_EQ(FaultFlags.load(), 0u);
    EXPECT_NE(GetU32(ClockSync.unitSlots[3]) & 0x800000u, 0u);

    // Slot 3 has to be stored again, since the call above consumed it and a consumed report is not
    // looked at twice.
    store(3, uint32_t(UnitFlagRandom) | 3u, 0xF000u);
    store(4, uint32_t(UnitFlagShock) | 4u, 0xF000u);  // another mode: not ours
    lv->engaged = 1;
    RandomUnitStatePublish(lv.get(), io, &ClockSync, 77);
    EXPECT_EQ(ClockSync.flagWord, UnitFlagRandom);
    EXPECT_EQ(ClockSync.unitState[0], 77);
    EXPECT_EQ(FaultFlags.load() & FaultMonitorLimit, FaultMonitorLimit);
    EXPECT_NE(GetU32(ClockSync.unitSlots[3]) & 0x800000u, 0u);
    // A report of another mode must keep its bit clear, so that it is still fresh for the mode it
    // belongs to.
    EXPECT_EQ(GetU32(ClockSync.unitSlots[4]) & 0x800000u, 0u);

    // A follower marks from unit 0's fresh random report once.
    std::vector<float> counts(32, 8.0f);
    io->LineCount = counts.data();
    io->lines = 32;
    RandomLevelGeometry(lv.get(), 6400.0, 64, 1024, 16, 1, 1, 4);
    Report r(0, {{5, 6}});
    PutU32(ClockSync.unitSlots[0], uint32_t(UnitFlagRandom));
    std::memcpy(ClockSync.unitSlots[0] + 20, r.bytes, UnitStateBytes);
    RandomUnitStatePublish(lv.get(), io, &ClockSync, 0);
    EXPECT_EQ(counts[5], 1.0f);
    EXPECT_EQ(counts[7], 4.0f);
    EXPECT_NE(GetU32(ClockSync.unitSlots[0]) & 0x800000u, 0u);
    // Lifting the line back to 8.0 makes a second marking visible; the consumed bit has to prevent
    // it.
    counts[5] = 8.0f;
    RandomUnitStatePublish(lv.get(), io, &ClockSync, 0);  // consumed: nothing again
    EXPECT_EQ(counts[5], 8.0f);
}

// ---------------------------------------------------------------------------
// Status block

TEST_F(RandomReport, StatusBlockOffsetsOfTheIOThread) {
    Entries(2, 0);
    // The amplitudes 0.6 and 0.8 reach the status halved, as 0.3 and 0.4, which is where the
    // squares in the expected total come from.
    io->tone[0].driveAmplitude.store(0.6f);
    io->tone[1].driveAmplitude.store(0.8f);
    io->tone[0].segment.store(3);
    io->tone[0].frequency.store(120.0f);
    io->tone[0].scheduledAmplitude.store(1.5f);
    io->tone[0].measuredAmplitude.store(1.25f);
    // The words go into slot 1, matching the index passed to RandomStatusWrite. Slot 0 holds
    // zeros, so reading the wrong slot would fail.
    SlotDriveWord[1].store(0x2090);
    SlotEventWord[1].store(7);
    FaultRaise(0x100, 6);
    lv->accumulated = 0x3090;
    lv->main.g = 0.3f;
    lv->main.target = 0.6f;
    lv->controlTarget = 2.0f;
    lv->smoothed = 0.25;
    ChannelScaling.corner[1].store(0.0);
    for (int c = 0; c < 4; ++c) {
        lv->shortTerm[c] = 1.0 + c;
        lv->longTerm[c] = 10.0 + c;
        lv->kurtosis[c] = 3.0 + c;
        // The floor of 11.5 lies amid the long-term values 10, 11, 12 and 13: the first two are
        // raised to it and the last two pass unchanged.
        ChannelScaling.levelFloor[c].store(11.5);
        ChannelScaling.offsetTermCopy[c].store(2.0 * (c + 1));
        ChannelScaling.euScale[c].store(2.0);
        ChannelScaling.calibrationOffset[c].store(0.25f);
        ChannelScaling.userOffset[c].store(0.5f);
    }
    lv->second.g = 0.1f;
    // A target of 0 would make the ratio g / target a division by zero; the block shows 1 at 0xF0
    // instead.
    lv->second.target = 0.0f;
    lv->secondChannel = 2;
    // Bias lines 0, 2 and 7 on (levels 5 V), the others off.
    InputBias.lineStates.store(0x85);
    for (int n = 0; n < BiasLines; ++n) InputBias.lineLevels[n].store((0x85 >> n) & 1 ? 5.0f : 0.0f);
    RandomStatusWrite(lv.get(), io, 1, 0.5f);

    uint8_t b[RandomStatusBytes];
    RandomStatusSerialise(io, b);
    EXPECT_EQ(GetU32(b + 0x00), 0x2090u);
    EXPECT_EQ(GetU32(b + 0x04), 7u);
    EXPECT_EQ(GetU32(b + 0x08), 0x3090u);
    EXPECT_EQ(GetU32(b + 0x0C), 0x100u);
    EXPECT_EQ(GetI32(b + 0x10), 6);
    EXPECT_EQ(GetU32(b + 0x14), 0u);
    // sqrt(0.09 + (0.3^2 + 0.4^2) / 2)
    const float total = float(std::sqrt(0.09 + (0.09 + 0.16) / 2.0));
    // The total is sqrt(0.09 + 0.125), about 0.464. The next offset divides it by the smoothed
    // level 0.25, giving about 1.855.
    EXPECT_FLOAT_EQ(GetF32(b + 0x18), total);
    EXPECT_FLOAT_EQ(GetF32(b + 0x1C), total / 0.25f);
    EXPECT_FLOAT_EQ(GetF32(b + 0x20), 0.5f);
    EXPECT_FLOAT_EQ(GetF32(b + 0x24), 2.0f);
    EXPECT_FLOAT_EQ(GetF32(b + 0x28), 0.25f);
    for (int c = 0; c < 4; ++c) {
        EXPECT_FLOAT_EQ(GetF32(b + 0x34 + 4 * c), 1.0f + c);
        EXPECT_FLOAT_EQ(GetF32(b + 0x54 + 4 * c), float(c + 1) - 0.75f);  // 2(c+1)/2 - 0.75
        EXPECT_FLOAT_EQ(GetF32(b + 0x64 + 4 * c), c < 2 ? 11.5f : 10.0f + c);  // raised to the floor
        EXPECT_FLOAT_EQ(GetF32(b + 0xC8 + 4 * c), 3.0f + c);
    }
    EXPECT_EQ(GetU32(b + 0xA4), 0x85u);
    for (int n = 0; n < BiasLines; ++n) EXPECT_EQ(GetF32(b + 0xA8 + 4 * n), (0x85 >> n) & 1 ? 5.0f : 0.0f) << n;
    EXPECT_EQ(GetI32(b + 0xDC), 2);
    EXPECT_FLOAT_EQ(GetF32(b + 0xE8), 0.1f);
    // The second drive's channel is 2, so 0xEC repeats that channel's short-term value, 1.0 + 2.
    EXPECT_FLOAT_EQ(GetF32(b + 0xEC), 3.0f);
    EXPECT_FLOAT_EQ(GetF32(b + 0xF0), 1.0f);  // no target: 1
    // Offsets of the control thread and the reply are left alone.
    for (int o : {0x2C, 0x30, 0x44, 0x74, 0x80, 0xD8, 0xE0, 0xE4}) EXPECT_EQ(GetU32(b + o), 0u) << o;
    // The tone records.
    EXPECT_EQ(io->toneStatus[0].enabled.load(), 1);
    EXPECT_EQ(io->toneStatus[0].segment.load(), 3);
    EXPECT_FLOAT_EQ(io->toneStatus[0].frequency.load(), 120.0f);
    EXPECT_FLOAT_EQ(io->toneStatus[0].driveAmplitude.load(), 0.3f);
    EXPECT_FLOAT_EQ(io->toneStatus[0].scheduledAmplitude.load(), 1.5f);
    EXPECT_FLOAT_EQ(io->toneStatus[0].measuredAmplitude.load(), 1.25f);
}

TEST_F(RandomReport, StatusLeavesTheStrategyOffsetsToTheControlThread) {
    lv->strategy = 1;
    // No figure in this test would come out as 7 or 8, so the two words survive only if the write
    // skips them under strategy 1.
    RandomStatusSetFloat(io, RandomStatusDriveToControl, 7.0f);
    RandomStatusSetFloat(io, RandomStatusControlLevel, 8.0f);
    lv->smoothed = 0.5;
    RandomStatusWrite(lv.get(), io, 0, 1.0f);
    EXPECT_EQ(RandomStatusFloat(io, RandomStatusDriveToControl), 7.0f);
    EXPECT_EQ(RandomStatusFloat(io, RandomStatusControlLevel), 8.0f);
}

TEST_F(RandomReport, AlarmResetReadsZeroUntilTakenThenTheOrStartsAgain) {
    SlotDriveWord[0].store(0x2000 | RandomDriveHighest);
    SlotEventWord[0].store(2);
    FaultRaise(RandomFaultUpperAbort, 0);
    lv->accumulated = 0x2000 | RandomDriveHighest | RandomDriveRateLimit;
    // With the reset still pending, the first five words must read zero although the drive word,
    // event word, accumulated word and fault behind them are all set. A client thus sees its reset
    // at once.
    io->alarmReset.store(1);
    RandomStatusWrite(lv.get(), io, 0, 1.0f);
    for (int w = 0; w < 5; ++w) EXPECT_EQ(io->RandomStatus[w].load(), 0u) << w;

    RandomLevelAlarmReset(lv.get(), io);
    EXPECT_EQ(io->alarmReset.load(), 0);
    // The limit bit is gone from the current drive word, so the OR that RandomLevelLimits starts
    // afresh holds 0x2000 alone. An OR that had survived the reset would still show the highest
    // and rate-limit bits.
    SlotDriveWord[0].store(0x2000);
    RandomLevelLimits(lv.get(), io, 0);
    RandomStatusWrite(lv.get(), io, 0, 1.0f);
    EXPECT_EQ(io->RandomStatus[RandomStatusFaultFlags].load(), 0u);
    EXPECT_EQ(io->RandomStatus[RandomStatusAccumulated].load(), 0x2000u);
    EXPECT_EQ(io->RandomStatus[RandomStatusDriveWord].load(), 0x2000u);
}

TEST_F(RandomReport, FollowerShowsClockFiguresInPlaceOfItsChannels) {
    RandomLevelGeometry(lv.get(), 6400.0, 64, 1024, 16, 1, 1, 4);
    ClockSync.params[0].store(ClockOptionStatusClock);
    // The rate is shown in parts per million, 2e-6 as 2.0. The three words after it take
    // statistics 0, 4 and 5, which hold 0.5, 4.5 and 5.5.
    ClockSync.rate.store(2e-6);
    for (int i = 0; i < ClockSyncStatisticCount; ++i) ClockSync.statistics[i].store(float(i) + 0.5f);
    // 99 appears in no clock figure, so a channel value that leaked into the follower's block
    // would be noticed.
    for (int c = 0; c < 4; ++c) lv->shortTerm[c] = lv->longTerm[c] = lv->kurtosis[c] = 99.0;
    RandomStatusWrite(lv.get(), io, 0, 1.0f);
    EXPECT_FLOAT_EQ(RandomStatusFloat(io, RandomStatusShortTerm), 2.0f);
    EXPECT_FLOAT_EQ(RandomStatusFloat(io, RandomStatusShortTerm + 1), 0.5f);
    EXPECT_FLOAT_EQ(RandomStatusFloat(io, RandomStatusShortTerm + 2), 4.5f);
    EXPECT_FLOAT_EQ(RandomStatusFloat(io, RandomStatusShortTerm + 3), 5.5f);
    EXPECT_EQ(RandomStatusFloat(io, RandomStatusLongAverage), 0.0f);
    EXPECT_EQ(RandomStatusFloat(io, RandomStatusKurtosis), 0.0f);
}

TEST_F(RandomReport, BusyStatusMutexSkipsTheSubBlock) {
    SlotDriveWord[0].store(0x80);
    MutexLock(&io->statusMutex);
    // The write runs on a second thread because the mutex must be held by someone else. The unlock
    // comes after the join, so a write that waited for the mutex would hang the test.
    std::thread other([&] { RandomStatusWrite(lv.get(), io, 0, 1.0f); });
    other.join();
    MutexUnlock(&io->statusMutex);
    EXPECT_EQ(io->RandomStatus[RandomStatusDriveWord].load(), 0u);
    // Skipping loses nothing for good: the next write finds the mutex free and publishes the same
    // drive word.
    RandomStatusWrite(lv.get(), io, 0, 1.0f);
    EXPECT_EQ(io->RandomStatus[RandomStatusDriveWord].load(), 0x80u);
}

}  // namespace

/*
 * Checks the status, statistics and board monitor blocks, down to byte offsets, and the version
 * and identity texts. The blocks are process-wide globals, so the StatusBlocks fixture clears them
 * around each of its tests and restores Build. Most layout tests raise counters or store fields,
 * serialise into a local buffer and decode that, so an error shows as the host would see it. The
 * texts take two steps: VersionText composes VersionBanner for the current Build, and IdentityText
 * then puts the serial number and a state line in front of it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"

namespace {

// Each test starts from cleared blocks in the board build and leaves them so.
class StatusBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        build_ = Build;
        // Build has to be set before BoardMonitorClear, which chooses its presets by it: zeros for
        // the board, nominal readings for the simulation.
        Build = BoardBuildProfile;
        StatisticsClear();
        StatusBlockClear();
        BoardMonitorClear();
        DriverVersionText[0] = '\0';
        SdkVersionText[0] = '\0';
    }
    void TearDown() override {
        Build = build_;
        StatisticsClear();
        StatusBlockClear();
        BoardMonitorClear();
        DriverVersionText[0] = '\0';
        SdkVersionText[0] = '\0';
        // The banner is kept text, so it has to be composed again once the driver and SDK texts
        // are emptied.
        VersionText();
    }

private:
    BuildProfile build_{};
};

TEST_F(StatusBlocks, StatusBlockLayout) {
    uint8_t out[StatusBlockBytes + 8];
    // The non-zero fill makes a byte that the serialiser leaves unwritten fail the zero check, and
    // the 8 spare bytes show a write past the end.
    std::memset(out, 0xEE, sizeof out);
    StatusBlockSerialise(out);
    for (size_t i = 0; i < StatusBlockBytes; ++i) {
        // Byte 24 is the low byte of the channel count, the one field that is not zero after a
        // clear.
        if (i == 24) continue;
        ASSERT_EQ(out[i], 0) << i;
    }
    EXPECT_EQ(GetI32(out + 24), 4);  // InputChannelCount right after start-up
    EXPECT_EQ(out[StatusBlockBytes], 0xEE);

    Status.serialNumber.store(0x0001E2F3u);
    Status.verifyDate.store(0x80000001u);
    Status.calibrateDate.store(1614945600u);
    StatusBlockSerialise(out);
    // Words are little-endian whatever their value: 0x0001E2F3 goes out as F3 E2 01 00, and
    // 1614945600, which is 0x60421D40, as 40 1D 42 60. The verify date has its top bit set to show
    // that it passes through unchanged.
    const uint8_t head[28] = {0xF3, 0xE2, 0x01, 0x00, 0x01, 0x00, 0x00, 0x80, 0x40, 0x1D, 0x42, 0x60, 0, 0,
                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    4,    0,    0,    0};
    EXPECT_EQ(std::memcmp(out, head, sizeof head), 0);
    for (size_t i = 28; i < StatusBlockBytes; ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST_F(StatusBlocks, StatisticsCountersAtTheirOffsets) {
    struct Case {
        StatWord word;
        size_t offset;
    };
    // The offsets the host reads; a few from each group.
    const Case cases[] = {
        {StatRestartOther, 8},           {StatRestartSettings, 12},   {StatNotify1125, 20},
        {StatOutputWaitGivenUp, 32},     {StatOutputTakeError, 44},   {StatInputTakeError, 68},
        {StatInputWaitGivenUp, 72},      {StatNotify1137, 92},        {StatWatchdogTimeout, 136},
        {StatHandshakeGood, 140},        {StatHandshakeBad, 144},     {StatRecvError, 148},
        {StatSendError, 152},            {StatShortSend, 156},        {StatPeerClosed, 160},
        {StatShortHeader, 164},          {StatPayloadTooLong, 168},   {StatUnservedClass, 172},
        {StatIdentifyStopTimeout, 176},  {StatClockSyncStopTimeout, 180},
        {StatDataServerStopTimeout, 192}, {StatSyscheckBufferStopTimeout, 196},
        {StatSineIOStopTimeout, 212},    {StatRandomPostTimeout, 228}, {StatShockPostTimeout, 240},
        {StatReplayPostTimeout, 252},    {StatReplayCorrectionA, 256}, {StatReplayCorrectionB, 260},
        {StatNonFinite, 264},
    };
    // Bump each a different number of times so that a swapped pair shows.
    uint32_t expected[NetworkStatisticsWords] = {};
    uint32_t n = 1;
    for (const Case& c : cases) {
        for (uint32_t k = 0; k < n; ++k) StatBump(c.word);
        // Byte offsets become word indexes by dividing by 4, so offset 136 is word 34. Words not
        // in the table keep an expected count of 0, so a bump that lands in the wrong place fails
        // twice.
        expected[c.offset / 4] = n;
        ++n;
    }
    uint8_t out[NetworkStatisticsBytes];
    StatisticsSerialise(out);
    for (int w = 0; w < NetworkStatisticsWords; ++w) EXPECT_EQ(GetU32(out + 4 * w), expected[w]) << "offset " << 4 * w;
}

TEST_F(StatusBlocks, ThirtyNineCountersAndReservedWords) {
    // Every counter raised a different number of times, then the block read
    // as the host reads it: exactly 39 words carry counts, each its own, and
    // the 28 reserved words (and the clock words, with a zero clock) stay 0.
    const StatWord counters[] = {
        StatRestartOther, StatRestartSettings, StatNotify1125, StatOutputWaitGivenUp, StatOutputTakeError,
        StatInputTakeError, StatInputWaitGivenUp, StatNotify1137, StatWatchdogTimeout, StatHandshakeGood,
        StatHandshakeBad, StatRecvError, StatSendError, StatShortSend, StatPeerClosed, StatShortHeader,
        StatPayloadTooLong, StatUnservedClass, StatIdentifyStopTimeout, StatClockSyncStopTimeout,
        StatDataServerStopTimeout, StatSyscheckBufferStopTimeout, StatSyscheckIOStopTimeout,
        StatSyscheckPostTimeout, StatSineSweepStopTimeout, StatSineIOStopTimeout, StatSinePostTimeout,
        StatRandomControlStopTimeout, StatRandomIOStopTimeout, StatRandomPostTimeout, StatShockBufferStopTimeout,
        StatShockIOStopTimeout, StatShockPostTimeout, StatReplayBufferStopTimeout, StatReplayIOStopTimeout,
        StatReplayPostTimeout, StatReplayCorrectionA, StatReplayCorrectionB, StatNonFinite,
    };
    const int reserved[] = {0, 1, 4, 6, 7, 9, 10, 12, 13, 14, 15, 16, 19, 20, 21, 22, 24, 25, 26, 27,
                            28, 29, 30, 31, 32, 33, 46, 47};
    uint32_t expected[NetworkStatisticsWords] = {};
    uint32_t n = 1;
    for (StatWord c : counters) {
        for (uint32_t k = 0; k < n; ++k) StatBump(c);
        // Adding instead of assigning matters if two counters ever share a word: the word would
        // then match its expected sum, but fewer than 39 words would carry counts and the check
        // below would fail.
        expected[c] += n++;
    }
    uint8_t out[NetworkStatisticsBytes];
    // A zero clock readout keeps the three clock words at 0, so they do not add to the number of
    // words that carry counts.
    StatisticsRead(out, ClockSyncReadout{0, 0.0, 0.0});
    int carrying = 0;
    std::vector<uint32_t> values;
    for (int w = 0; w < NetworkStatisticsWords; ++w) {
        uint32_t v = GetU32(out + 4 * w);
        EXPECT_EQ(v, expected[w]) << "offset " << 4 * w;
        if (v != 0) {
            ++carrying;
            values.push_back(v);
        }
    }
    // 39 words with 39 different counts: no two counters share a word.
    EXPECT_EQ(carrying, 39);
    // adjacent_find compares neighbours only, so equal counts have to be sorted next to each other
    // first.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());
    for (int w : reserved) EXPECT_EQ(GetU32(out + 4 * w), 0u) << "reserved offset " << 4 * w;

    // The host's clear brings every counter back to 0.
    StatisticsClear();
    StatisticsRead(out, ClockSyncReadout{0, 0.0, 0.0});
    for (int w = 0; w < NetworkStatisticsWords; ++w) ASSERT_EQ(GetU32(out + 4 * w), 0u) << "offset " << 4 * w;
}

TEST_F(StatusBlocks, ClockWordsCopiedInWhenRead) {
    // Raising and then clearing a counter leaves zeros in front of the clock words, so the loop
    // below shows that the read fills in the clock words alone.
    for (int i = 0; i < 5; ++i) StatBump(StatUnservedClass);
    StatisticsClear();
    uint8_t out[NetworkStatisticsBytes];
    StatisticsRead(out, ClockSyncReadout{0x89ABCDEFu, -2.5, 1.5e-5});
    for (int w = 0; w < StatClockReferenceTime; ++w) ASSERT_EQ(GetU32(out + 4 * w), 0u) << "offset " << 4 * w;
    EXPECT_EQ(GetU32(out + 268), 0x89ABCDEFu);
    // The offset is rounded to a whole number with halves going up, so -2.5 gives -2 here and 0.5
    // gives 1 below.
    EXPECT_EQ(GetI32(out + 272), -2);
    EXPECT_EQ(GetF32(out + 276), 1.5e-5f);
    // A later read carries the values of its own moment.
    StatisticsRead(out, ClockSyncReadout{7, 0.5, 0.0});
    EXPECT_EQ(GetU32(out + 268), 7u);
    EXPECT_EQ(GetI32(out + 272), 1);
    EXPECT_EQ(GetF32(out + 276), 0.0f);
}

TEST(ClockOffsetWord, RoundsAndHoldsToRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Halves go towards plus infinity: -0.5 gives 0, while -0.51 gives -1. Values beyond the
    // 32-bit range, infinities included, stop at its ends, and a NaN gives 0; a plain conversion
    // of any of these to int32_t would be undefined in C++.
    const std::pair<double, int32_t> cases[] = {
        {0.0, 0},         {0.5, 1},          {-0.5, 0},          {-0.51, -1},       {1234.49, 1234},
        {-2.5, -2},       {2147483646.6, 2147483647}, {3e9, INT32_MAX}, {-3e9, INT32_MIN},
        {-2147483648.4, INT32_MIN}, {inf, INT32_MAX}, {-inf, INT32_MIN}, {nan, 0},
    };
    for (const auto& [offset, word] : cases) EXPECT_EQ(ClockOffsetWord(offset), word) << offset;
}

TEST_F(StatusBlocks, CountersLoseNothingAcrossThreads) {
    constexpr int Threads = 4;
    constexpr int PerThread = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // The threads raise the same two counters at once, so an increment that was not atomic
        // could lose counts. Each counter must end at 4 x 50000 = 200000.
        threads.emplace_back([] {
            for (int i = 0; i < PerThread; ++i) {
                StatBump(StatNonFinite);
                StatBump(StatInputTakeError);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(StatRead(StatNonFinite), uint32_t(Threads * PerThread));
    EXPECT_EQ(StatRead(StatInputTakeError), uint32_t(Threads * PerThread));
}

TEST_F(StatusBlocks, BoardMonitorPresetsByBuild) {
    for (int i = 0; i < BoardTemperatureCount; ++i) EXPECT_EQ(BoardMonitor.temperatures[i].load(), 0.0f);
    for (int i = 0; i < BoardVoltageCount; ++i) EXPECT_EQ(BoardMonitor.voltages[i].load(), 0.0f);
    Build = SimulationBuildProfile;
    // The request and the data byte are made non-zero first, so that the zeros checked below can
    // only come from the clear.
    BoardMonitor.readRequest.store(1);
    BoardMonitor.data[4095] = 9;
    BoardMonitorClear();
    const float temperatures[] = {41.0f, 42.0f, 43.0f};
    const float voltages[] = {1.0f, 1.2f, 1.3f, 1.8f, 1.0f, 2.5f, 3.3f, 5.0f};
    for (int i = 0; i < BoardTemperatureCount; ++i) EXPECT_EQ(BoardMonitor.temperatures[i].load(), temperatures[i]);
    for (int i = 0; i < BoardVoltageCount; ++i) EXPECT_EQ(BoardMonitor.voltages[i].load(), voltages[i]);
    EXPECT_EQ(BoardMonitor.readRequest.load(), 0);
    EXPECT_EQ(BoardMonitor.data[4095], 0);
    // The exchange has no partner: its objects are never created.
    EXPECT_FALSE(BoardMonitor.exchangeLock.valid);
    EXPECT_FALSE(BoardMonitor.exchangeRequest.valid);
    EXPECT_FALSE(BoardMonitor.exchangeAnswer.valid);
    // The health read-outs change nothing and answer 1.
    float t[3] = {-1.0f, -1.0f, -1.0f};
    float v[8] = {};
    EXPECT_EQ(UpdateBoardHealth(), 1);
    EXPECT_EQ(ReadBoardHealth(t, v), 1);
    EXPECT_EQ(t[0], -1.0f);
    EXPECT_EQ(BoardMonitor.temperatures[0].load(), 41.0f);
}

TEST_F(StatusBlocks, VersionBannerBoardBuild) {
    std::strcpy(DriverVersionText, "7.8.1");
    std::strcpy(SdkVersionText, "7.8.2");
    VersionText();
    std::string banner = VersionBanner;
    // The day is padded with a space, hence [ 0-9][0-9]. regex_match has to cover the whole
    // banner, so extra text before or after it fails too.
    const std::regex form("Vexum v [0-9]+\\.[0-9]+\\.[0-9]+ [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} "
                          "[0-9]{2}:[0-9]{2}:[0-9]{2}\r\nDriver 7\\.8\\.1\r\nSDK 7\\.8\\.2\r\n");
    EXPECT_TRUE(std::regex_match(banner, form)) << banner;

    // Before the board is opened both texts are empty; a text that fills its
    // whole field without a terminator is still bounded by the field.
    DriverVersionText[0] = '\0';
    // With no terminator in the field, an unbounded string copy would run on into whatever follows
    // it. The search below expects exactly SdkVersionTextBytes characters and then the line end.
    std::memset(SdkVersionText, 'S', SdkVersionTextBytes);
    VersionText();
    banner = VersionBanner;
    EXPECT_NE(banner.find("\r\nDriver \r\nSDK " + std::string(SdkVersionTextBytes, 'S') + "\r\n"), std::string::npos)
        << banner;
}

TEST_F(StatusBlocks, VersionBannerSimulationBuild) {
    Build = SimulationBuildProfile;
    // A driver text is set on purpose: the simulation banner must still be the single version
    // line, and a Driver line after it would not match.
    std::strcpy(DriverVersionText, "7.8.1");
    VersionText();
    std::string banner = VersionBanner;
    const std::regex form("Vexum v [0-9.]+ [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9:]{8}\r\n");
    EXPECT_TRUE(std::regex_match(banner, form)) << banner;
}

TEST_F(StatusBlocks, IdentityTextByBuild) {
    VersionText();
    const std::string banner = VersionBanner;
    char out[2048];

    Status.serialNumber.store(0x1E2F3u);
    int32_t n = IdentityText(out, sizeof out);
    // The board build prints the serial number as eight hexadecimal digits with leading zeros, so
    // 0x1E2F3 becomes 0001E2F3. The returned length leaves out the terminator.
    std::string expected = "0001E2F3\r\n*** NOT CALIBRATED ***\r\n" + banner;
    EXPECT_EQ(std::string(out), expected);
    EXPECT_EQ(n, int32_t(expected.size()));

    Build = SimulationBuildProfile;
    // Changing Build does not alter a banner already composed, so VersionText has to run before
    // IdentityText picks the banner up.
    VersionText();
    Status.serialNumber.store(SimulationSerialNumber);
    n = IdentityText(out, sizeof out);
    expected = "FFFFFF\r\nSimulation mode\r\n" + std::string(VersionBanner);
    EXPECT_EQ(std::string(out), expected);
    EXPECT_EQ(n, int32_t(expected.size()));

    Status.serialNumber.store(0xAB);
    IdentityText(out, sizeof out);
    // The simulation pads to six digits instead of eight: 0xAB becomes 0000AB, which with the line
    // end makes the 8 characters compared.
    EXPECT_EQ(std::string(out, 8), "0000AB\r\n");
}

TEST_F(StatusBlocks, IdentityTextCutToCapacity) {
    Status.serialNumber.store(0x1E2F3u);
    char out[16];
    std::memset(out, 'x', sizeof out);
    // The capacity includes the terminator: 5 leaves room for 4 characters, and the return value
    // is the length after the cut, not the length of the full text.
    EXPECT_EQ(IdentityText(out, 5), 4);
    EXPECT_STREQ(out, "0001");
    EXPECT_EQ(out[5], 'x');
    // Capacity 1 holds just the terminator, so the result is an empty string of length 0.
    EXPECT_EQ(IdentityText(out, 1), 0);
    EXPECT_STREQ(out, "");
    out[0] = 'x';
    // With no capacity there is no room even for a terminator, so the buffer must stay untouched.
    EXPECT_EQ(IdentityText(out, 0), 0);
    EXPECT_EQ(out[0], 'x');
}

}  // namespace

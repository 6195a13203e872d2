// The process-wide blocks and texts that the host reads: the status block, the
// statistics counters, the board monitor and the version and identity texts.
// Written from any thread without locks: each word is a relaxed atomic, and a
// counter is raised with an atomic increment so that no count is lost. Replies
// copy the blocks word by word, so a reply may show counters from slightly
// different moments.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/Primitives.h"

// Word indices (byte offset / 4) of the 280-byte statistics block.
enum StatWord : int {
    StatRestartOther = 2,            // board stream restarts for a cause other than settings
    StatRestartSettings = 3,         // board stream restarts after a range/configuration change
    StatNotify1125 = 5,
    StatOutputWaitGivenUp = 8,
    StatOutputTakeError = 11,
    StatInputTakeError = 17,         // also board notifications 1126, 1128, 1129
    StatInputWaitGivenUp = 18,
    StatNotify1137 = 23,
    StatWatchdogTimeout = 34,
    StatHandshakeGood = 35,
    StatHandshakeBad = 36,
    StatRecvError = 37,
    StatSendError = 38,
    StatShortSend = 39,
    StatPeerClosed = 40,
    StatShortHeader = 41,
    StatPayloadTooLong = 42,
    StatUnservedClass = 43,
    StatIdentifyStopTimeout = 44,
    StatClockSyncStopTimeout = 45,
    StatDataServerStopTimeout = 48,
    StatSyscheckBufferStopTimeout = 49,
    StatSyscheckIOStopTimeout = 50,
    StatSyscheckPostTimeout = 51,
    StatSineSweepStopTimeout = 52,
    StatSineIOStopTimeout = 53,
    StatSinePostTimeout = 54,
    StatRandomControlStopTimeout = 55,
    StatRandomIOStopTimeout = 56,
    StatRandomPostTimeout = 57,
    StatShockBufferStopTimeout = 58,
    StatShockIOStopTimeout = 59,
    StatShockPostTimeout = 60,
    StatReplayBufferStopTimeout = 61,
    StatReplayIOStopTimeout = 62,
    StatReplayPostTimeout = 63,
    StatReplayCorrectionA = 64,
    StatReplayCorrectionB = 65,
    StatNonFinite = 66,
    StatClockReferenceTime = 67,     // not a counter: copied in when the block is read
    StatClockOffset = 68,            // not a counter: signed, rounded microseconds
    StatClockRate = 69,              // not a counter: float bits
};

constexpr int NetworkStatisticsWords = 70;
constexpr size_t NetworkStatisticsBytes = 280;
static_assert(NetworkStatisticsWords * 4 == NetworkStatisticsBytes);
static_assert(StatClockRate == NetworkStatisticsWords - 1);

struct NetworkStatistics {
    std::atomic<uint32_t> words[NetworkStatisticsWords];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

extern NetworkStatistics Statistics;

inline void StatBump(StatWord w) {
    Statistics.words[w].fetch_add(1, std::memory_order_relaxed);
}
inline uint32_t StatRead(StatWord w) {
    return Statistics.words[w].load(std::memory_order_relaxed);
}
void StatisticsClear();

// The clock-synchronisation results that the statistics block carries in its
// last three words. The statistics module does not know the clock
// synchronisation: whoever answers the read passes the current values.
struct ClockSyncReadout {
    uint32_t referenceTime;  // local microseconds, low 32 bits
    double offset;           // microseconds
    double rate;
};
// The offset as the block carries it: floor(offset + 0.5), held to the signed
// 32-bit range; a value that is not a number gives 0.
int32_t ClockOffsetWord(double offset);
// Copies the clock values into the last three words.
void StatisticsCopyClock(const ClockSyncReadout& clock);
// Writes the 70 words little-endian into out (280 bytes).
void StatisticsSerialise(void* out);
// What a read of the block does: copy the clock values in, then serialise.
void StatisticsRead(void* out, const ClockSyncReadout& clock);

// The 400-byte status block: words written by the main thread, read by others.
// Only the words below are ever nonzero; the rest of the wire block is reserved.
constexpr size_t StatusBlockBytes = 400;
constexpr size_t StatusSerialOffset = 0;
constexpr size_t StatusVerifyDateOffset = 4;
constexpr size_t StatusCalibrateDateOffset = 8;
constexpr size_t StatusInputChannelCountOffset = 24;
static_assert(StatusInputChannelCountOffset + 4 <= StatusBlockBytes);

struct StatusBlock {
    std::atomic<uint32_t> serialNumber;
    std::atomic<uint32_t> verifyDate;     // VerifyDate, seconds since 1970
    std::atomic<uint32_t> calibrateDate;  // CalibrateDate, seconds since 1970
    std::atomic<int32_t> inputChannelCount;
};
extern StatusBlock Status;
// Clears the block; the input channel count is 4 for the whole process.
void StatusBlockClear();
// Writes the 400-byte wire block little-endian into out.
void StatusBlockSerialise(void* out);

constexpr int32_t InputChannelCount = 4;
// The serial number the simulation build shows in place of a board's.
constexpr uint32_t SimulationSerialNumber = 0xFFFFFF;

// Board health values and the channel-memory exchange. The exchange has no
// partner in this system and its lock and conditions are never created
// (exchangeLock.valid and the conditions' valid stay false): the exchange
// commands see that and neither lock nor wait.
constexpr int BoardTemperatureCount = 3;
constexpr int BoardVoltageCount = 8;
constexpr int32_t ExchangeDataBytes = 4096;

struct BoardMonitorBlock {
    Mutex exchangeLock;
    Cond exchangeRequest;
    Cond exchangeAnswer;
    std::atomic<float> temperatures[BoardTemperatureCount];  // degrees Celsius
    std::atomic<float> voltages[BoardVoltageCount];          // volts
    std::atomic<int32_t> readRequest;   // also read by the random control thread
    std::atomic<int32_t> writeRequest;
    std::atomic<int32_t> length;        // bytes in data
    std::atomic<int32_t> status;
    uint8_t data[ExchangeDataBytes];
};
static_assert(std::atomic<float>::is_always_lock_free);
extern BoardMonitorBlock BoardMonitor;
// Clears the health values and the exchange words; the simulation build then
// presets its fixed temperatures and voltages.
void BoardMonitorClear();

// Board health: nothing measures it here; both answer 1 and leave the values
// that BoardMonitor holds.
int32_t ReadBoardHealth(float* temperatures, float* voltages);
int32_t UpdateBoardHealth();

// The version texts. The driver and SDK texts are filled by the board opening
// (board build only) and are empty until then.
constexpr int32_t VersionBannerBytes = 1024;
constexpr int32_t DriverVersionTextBytes = 20;
constexpr int32_t SdkVersionTextBytes = 20;
extern char VersionBanner[VersionBannerBytes];
extern char DriverVersionText[DriverVersionTextBytes];
extern char SdkVersionText[SdkVersionTextBytes];

// Builds VersionBanner: the banner line, then (board build) the driver and SDK
// lines. Called by main at start-up and after the board has been opened,
// before any thread that reads the banner runs.
void VersionText();

// Writes the identity text (serial number, calibration text, version banner)
// into out, cut to capacity bytes and always zero-terminated when capacity is
// positive. Answers the length of the text written.
int32_t IdentityText(char* out, int32_t capacity);

// The process-wide status block and statistics counters that the host reads.
// Written from any thread without locks: each word is a relaxed atomic, and a
// counter is raised with an atomic increment so that no count is lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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
    StatClockOffset = 68,            // not a counter
    StatClockRate = 69,              // not a counter: float bits
};

constexpr int NetworkStatisticsWords = 70;
constexpr size_t NetworkStatisticsBytes = 280;
static_assert(NetworkStatisticsWords * 4 == NetworkStatisticsBytes);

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

// The 400-byte status block: words written by the main thread, read by others.
constexpr size_t StatusBlockBytes = 400;
struct StatusBlock {
    std::atomic<uint32_t> serialNumber;
    std::atomic<uint32_t> verifyDate;     // VerifyDate, seconds since 1970
    std::atomic<uint32_t> calibrateDate;  // CalibrateDate, seconds since 1970
    std::atomic<int32_t> inputChannelCount;
};
extern StatusBlock Status;
void StatusBlockClear();

constexpr int32_t InputChannelCount = 4;

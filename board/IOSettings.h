// The input settings the host changes while a test runs, and the once-per-
// packet housekeeping through which the running I/O thread takes them up.
//
// The command handler (main thread) writes requests under IOLock and raises
// the pending flags inside the lock; an I/O thread only ever try-locks IOLock,
// so a busy lock costs that packet's housekeeping and nothing else. Every word
// here is an atomic because the I/O threads also read some of them outside
// the lock (pending flags, requested words at a board start).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Primitives.h"

constexpr int32_t IOChannels = 4;
constexpr int32_t BiasLines = 8;
constexpr int32_t RangeCode1V = 0x100;  // every other range code selects 10 V

template <typename T>
inline T Relaxed(const std::atomic<T>& a) {
    return a.load(std::memory_order_relaxed);
}
template <typename T, typename V>
inline void SetRelaxed(std::atomic<T>& a, V v) {
    a.store(T(v), std::memory_order_relaxed);
}

struct ChannelSettingsRecord {
    std::atomic<int32_t> requestedConfig[IOChannels];  // ChannelConfigWord, bounded 0..15
    std::atomic<int32_t> hostConfig[IOChannels];       // as last sent by the host
    std::atomic<int32_t> requestedRange[IOChannels];   // InputRangeCode (channel word AND 0xF00)
    std::atomic<int32_t> appliedConfig[IOChannels];    // as the last board start configured
    std::atomic<int32_t> appliedRange[IOChannels];     // also selects the calibration points
    std::atomic<int32_t> channelsPending[2];           // cleared by every board start
    std::atomic<int32_t> requestedOutputWords[2];
    std::atomic<int32_t> appliedOutputWords[2];
    std::atomic<int32_t> outputWordsPending;
};

struct InputBiasRecord {
    std::atomic<int32_t> requestedBias[IOChannels];
    std::atomic<int32_t> appliedBias[IOChannels];
    std::atomic<int32_t> biasPending;
    std::atomic<int32_t> selectMask;                   // bounded 0..255
    std::atomic<int32_t> selectPending;
    std::atomic<float> lineLevels[BiasLines];          // 5.0 or 0.0
    std::atomic<int32_t> lineStates;                   // bit n: line n is on
    std::atomic<int32_t> holdCounters[BiasLines];      // settling time left, in InputBiasUpdate steps
};

struct AuxOutputRecord {
    std::atomic<int32_t> type;
    std::atomic<int32_t> flag;
    std::atomic<double> parameters[5];  // words 5 to 9 of the setting command, in order
    std::atomic<int32_t> changed;
};

extern Mutex IOLock;
extern Cond SettingsEvent;
extern Mutex AuxOutputLock;
extern ChannelSettingsRecord ChannelSettings;
extern InputBiasRecord InputBias;
extern AuxOutputRecord AuxOutput;

// Creates the locks and the event and gives every record its initial value;
// also clears the network statistics. Once, by main.
void IOStateCreate();
void IOStateDestroy();

// Under AuxOutputLock (or before any thread runs): everything but the word-7
// parameter back to its default.
void AuxOutputReset();
// Takes IOLock itself: bias lines off, hold counters 0.
void InputBiasReset();

// The following run with IOLock held by the caller.
void InputBiasSelect();
void InputBiasApply();
// Bounds the requested configurations, asks for a board restart when a
// configuration or range differs from what is applied, signals SettingsEvent.
void InputChannelsApply();
void ApplyPendingRangeWords();
void OffsetTermsUpdate();
void DCTrackingUpdate();
void InputBiasUpdate(int32_t step);

// Once per board packet in an I/O thread, after the buffer exchange. Answers
// LockBusy when IOLock was taken elsewhere and nothing was done, else 0.
int IOHousekeeping();

// The DC start values of an I/O thread's first board start: corners 1 Hz,
// DC factors from 100 Hz.
void DCTrackingStart(double sampleRate);
// The factor by which the DC factor relaxes per packet; computed once per
// board (re)start.
double DCRelaxationFactor(int32_t packetLength, double sampleRate);
// Once per packet, outside IOLock: lets each DC factor above its target fall
// by the factor, never below the target.
void DCRelaxation(double factor);

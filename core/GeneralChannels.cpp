// The host's input settings (ranges, configurations, bias, offsets, corners,
// output words), the auxiliary-output settings, the channel memory and the
// reset of all of them.
#include <cstring>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/GeneralCommands.h"
#include "core/GeneralHandleCommand.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "dsp/DriveMonitor.h"

// Starts at 1, the value IOStateReset also puts back.
std::atomic<int32_t> IOThreadOptionWord{1};

namespace {

// NoChannel and Restored both fail IsChannel, so neither can be used as an index into the channel
// arrays.
constexpr int32_t NoChannel = 4;
constexpr int32_t Restored = -1;
// Bits 1 and 2, set on top of the host's option bit 0.
constexpr int32_t MemoryAccessConfig = 6;
// Bounds the apply loop in IOStateReset, which runs with IOLock held: a pending flag that stays
// set cannot keep it there.
constexpr int32_t SimulationApplyPasses = 8;

// The channel the memory commands have switched into memory access. Main
// thread only.
int32_t SelectedChannel = NoChannel;

bool IsChannel(int32_t ch) {
    return ch >= 0 && ch < IOChannels;
}

// The sum is carried into whole seconds so that the nanosecond part stays below one second. At
// 950,000 microseconds plus 100 ms the sum is 1,050,000,000 ns, which gives one more second and
// 50,000,000 ns. The 64-bit product matters: in 32 bits, anything above 2,147 ms would overflow.
Deadline DeadlineAfterMillis(int32_t ms) {
    TimeValue now = TimeNow();
    int64_t ns = int64_t(now.microseconds) * 1000 + int64_t(ms) * 1000000;
    return Deadline{now.seconds + int32_t(ns / 1000000000), int32_t(ns % 1000000000)};
}

// Low byte of each word in bytes 0..count-1, zeros up to bytes.
void PutLowBytes(char* out, const int32_t* words, int count, int bytes) {
    // The caller keeps count at or below bytes and gives out room for all of bytes. Bits 8 and up
    // of a word do not reach the reply.
    std::memset(out, 0, size_t(bytes));
    for (int i = 0; i < count; ++i) out[i] = char(uint8_t(words[i]));
}

// Switches the channel into memory access (every other channel back to its
// host configuration's option bit) and lets the settings settle.
void MemorySelect(int32_t channel) {
    // The new configuration, the selected channel and the pending flag change under one hold of
    // IOLock, so another holder of the lock sees no half-made switch.
    MutexLock(&IOLock);
    for (int ch = 0; ch < IOChannels; ++ch) {
        SetRelaxed(ChannelSettings.requestedConfig[ch], Relaxed(ChannelSettings.hostConfig[ch]) & 1);
    }
    if (IsChannel(channel)) {
        // A host configuration of 3 leaves 1 after the mask above, and 7 with the memory-access
        // bits added.
        ChannelSettings.requestedConfig[channel].fetch_or(MemoryAccessConfig, std::memory_order_relaxed);
        SelectedChannel = channel;
    } else {
        SelectedChannel = NoChannel;
    }
    // The memory commands read this flag again after the switch: they start an exchange only once
    // it is back at 0.
    SetRelaxed(ChannelSettings.channelsPending[0], 1);
    InputChannelsApply();
    // The wait is at most 100 ms and its result is not looked at, so returning from here does not
    // prove that the board has settled. A negative channel skips the wait.
    if (channel >= 0) {
        Deadline d = DeadlineAfterMillis(100);
        CondTimedWait(&SettingsEvent, &IOLock, &d);
    }
    MutexUnlock(&IOLock);
}

// Every channel back to the configuration the host asked for.
void MemoryRestoreAll() {
    // Works from hostConfig, which the memory commands do not change, so the host's full
    // configuration is still there to copy back, not just its option bit.
    MutexLock(&IOLock);
    for (int ch = 0; ch < IOChannels; ++ch) {
        SetRelaxed(ChannelSettings.requestedConfig[ch], Relaxed(ChannelSettings.hostConfig[ch]));
    }
    SetRelaxed(ChannelSettings.channelsPending[0], 1);
    InputChannelsApply();
    MutexUnlock(&IOLock);
}

// One exchange with the channel memory's partner, once the board has taken
// the memory-access configuration. The exchange objects are created only
// where a partner exists; without them nothing locks or waits, the request
// word stays set and the exchange answers status 0 and no data.
GeneralAnswer MemoryExchange(bool write, const char* data, int32_t length, char* out, int32_t capacity) {
    BoardMonitorBlock& m = BoardMonitor;
    // All three objects must exist, since the exchange locks, signals and waits as one sequence.
    bool partner = m.exchangeLock.valid && m.exchangeRequest.valid && m.exchangeAnswer.valid;
    if (partner) MutexLock(&m.exchangeLock);
    if (write) {
        // The count is cut to the smallest of the request, the exchange area and the caller's
        // capacity; the surplus is dropped without an error.
        int32_t n = length < ExchangeDataBytes ? length : ExchangeDataBytes;
        if (n > capacity) n = capacity;
        std::memcpy(m.data, data, size_t(n));
        SetRelaxed(m.length, n);
        SetRelaxed(m.status, 0);
        // The request word is raised last, when data, length and a cleared status already stand in
        // the block.
        SetRelaxed(m.writeRequest, 1);
    } else {
        // Length, status and data are cleared first, so that an earlier exchange's result cannot
        // pass for this one's.
        SetRelaxed(m.length, 0);
        SetRelaxed(m.status, 0);
        std::memset(m.data, 0, sizeof m.data);
        SetRelaxed(m.readRequest, 1);
    }
    if (partner) {
        CondSignal(&m.exchangeRequest);
        Deadline d = DeadlineAfter(10);
        CondTimedWait(&m.exchangeAnswer, &m.exchangeLock, &d);
    }
    GeneralAnswer a{0, uint32_t(Relaxed(m.status))};
    // Data counts as an answer only when the request word was cleared, the status is nonzero and
    // the length is positive. After a wait that ran out, a write's own length is still in the
    // block, and the request word still being set keeps those bytes from going back as a reply.
    int32_t requestLeft = write ? Relaxed(m.writeRequest) : Relaxed(m.readRequest);
    int32_t n = Relaxed(m.length);
    if (requestLeft == 0 && Relaxed(m.status) != 0 && n > 0) {
        // The length is read back from the shared block, so it is limited again before it sizes
        // the copy.
        if (n > ExchangeDataBytes) n = ExchangeDataBytes;
        if (n > capacity) n = capacity;
        std::memcpy(out, m.data, size_t(n));
        a.length = uint32_t(n);
    }
    if (partner) MutexUnlock(&m.exchangeLock);
    return a;
}

}  // namespace

int32_t ChannelMemorySelected() {
    return SelectedChannel;
}

// Only records the request and raises the pending flag; status 1 means noted, not yet applied.
GeneralAnswer OutputWordsSet(const CommandHeader* h) {
    MutexLock(&IOLock);
    for (int k = 0; k < 2; ++k) SetRelaxed(ChannelSettings.requestedOutputWords[k], h->IntWord(3 + k));
    SetRelaxed(ChannelSettings.outputWordsPending, 1);
    MutexUnlock(&IOLock);
    return {0, 1};
}

// Reports the applied words, which can differ from the last requested ones while a change is
// pending. They are copied under the lock and packed after it is released.
GeneralAnswer OutputWordsRead(char* out) {
    int32_t words[2];
    MutexLock(&IOLock);
    for (int k = 0; k < 2; ++k) words[k] = Relaxed(ChannelSettings.appliedOutputWords[k]);
    MutexUnlock(&IOLock);
    PutLowBytes(out, words, 2, 8);
    return {8, 1};
}

GeneralAnswer ChannelWordsSet(const CommandHeader* h) {
    MutexLock(&IOLock);
    for (int ch = 0; ch < IOChannels; ++ch) {
        // One word carries both settings: 0x203 gives configuration 3 and range 0x200. The
        // configuration is stored twice because the memory commands overwrite requestedConfig and
        // later need the host's own value.
        int32_t w = h->IntWord(3 + ch);
        SetRelaxed(ChannelSettings.requestedConfig[ch], w & 0xF);
        SetRelaxed(ChannelSettings.hostConfig[ch], w & 0xF);
        SetRelaxed(ChannelSettings.requestedRange[ch], w & 0xF00);
    }
    SetRelaxed(ChannelSettings.channelsPending[0], 1);
    InputChannelsApply();
    SetRelaxed(ChannelSettings.channelsPending[1], 1);
    MutexUnlock(&IOLock);
    return {0, 1};
}

GeneralAnswer ChannelWordsRead(char* out) {
    int32_t words[IOChannels];
    MutexLock(&IOLock);
    for (int ch = 0; ch < IOChannels; ++ch) {
        words[ch] = Relaxed(ChannelSettings.appliedRange[ch]) | Relaxed(ChannelSettings.appliedConfig[ch]);
    }
    MutexUnlock(&IOLock);
    PutLowBytes(out, words, IOChannels, 16);
    return {16, 1};
}

// A corner or an offset that is not finite refuses its command whole.
GeneralAnswer CornersSet(const CommandHeader* h) {
    if (!GeneralWordsFinite(h, 3, 6)) return {0, 0};
    MutexLock(&IOLock);
    for (int ch = 0; ch < IOChannels; ++ch) SetRelaxed(ChannelScaling.corner[ch], double(h->FloatWord(3 + ch)));
    // The corners are only marked as pending here, unlike the channel words, which are applied
    // within their command.
    SetRelaxed(ChannelScaling.cornersPending, 1);
    MutexUnlock(&IOLock);
    return {0, 1};
}

GeneralAnswer UserOffsetsSet(const CommandHeader* h) {
    if (!GeneralWordsFinite(h, 3, 6)) return {0, 0};
    MutexLock(&IOLock);
    for (int ch = 0; ch < IOChannels; ++ch) SetRelaxed(ChannelScaling.userOffset[ch], h->FloatWord(3 + ch));
    SetRelaxed(ChannelScaling.offsetsPending, 1);
    MutexUnlock(&IOLock);
    return {0, 1};
}

GeneralAnswer BiasWordsSet(const CommandHeader* h) {
    MutexLock(&IOLock);
    for (int ch = 0; ch < IOChannels; ++ch) SetRelaxed(InputBias.requestedBias[ch], h->IntWord(3 + ch));
    // The flag goes up before the apply and under the same lock, so the new words and the flag
    // belong together.
    SetRelaxed(InputBias.biasPending, 1);
    InputBiasApply();
    MutexUnlock(&IOLock);
    return {0, 1};
}

GeneralAnswer BiasWordsRead(char* out) {
    int32_t words[IOChannels];
    MutexLock(&IOLock);
    for (int ch = 0; ch < IOChannels; ++ch) words[ch] = Relaxed(InputBias.appliedBias[ch]);
    MutexUnlock(&IOLock);
    PutLowBytes(out, words, IOChannels, 16);
    return {16, 1};
}

// Status 0 is the normal answer here, not a refusal as it is in CornersSet.
GeneralAnswer BiasSelectSet(const CommandHeader* h) {
    MutexLock(&IOLock);
    SetRelaxed(InputBias.selectMask, h->IntWord(3));
    SetRelaxed(InputBias.selectPending, 1);
    InputBiasSelect();
    MutexUnlock(&IOLock);
    return {0, 0};
}

GeneralAnswer BiasSelectRead() {
    MutexLock(&IOLock);
    int32_t mask = Relaxed(InputBias.selectMask);
    MutexUnlock(&IOLock);
    return {0, uint32_t(mask)};
}

// Raises the pending flag again with the stored mask, so the same selection is made once more
// without the host sending it.
GeneralAnswer BiasSelectRepeat() {
    MutexLock(&IOLock);
    SetRelaxed(InputBias.selectPending, 1);
    InputBiasSelect();
    MutexUnlock(&IOLock);
    return {0, 0};
}

GeneralAnswer AuxOutputSet(const CommandHeader* h) {
    int32_t type = h->IntWord(3);
    // The parameters are taken only for a generator type.
    if (type != 0 && type != 1 && !GeneralWordsFinite(h, 5, 9)) return {0, 0};
    // The finite check comes before the lock and before any store, so a refused command leaves the
    // running settings as they were.
    MutexLock(&AuxOutputLock);
    if (type == 0 || type == 1) {
        // No generator: the parameters go back to their idle values.
        SetRelaxed(AuxOutput.flag, 0);
        SetRelaxed(AuxOutput.parameters[0], 0.0);
        SetRelaxed(AuxOutput.parameters[1], 0.0);
        SetRelaxed(AuxOutput.parameters[2], 0.0);
        SetRelaxed(AuxOutput.parameters[3], 100.0);
        SetRelaxed(AuxOutput.parameters[4], 1.0);
    } else {
        // Only bit 0 of word 4 counts: 3 gives 1, and 2 gives 0.
        SetRelaxed(AuxOutput.flag, (h->Word(4) & 1) != 0 ? 1 : 0);
        // Header words 5 to 9 become parameters 0 to 4.
        for (int i = 0; i < 5; ++i) SetRelaxed(AuxOutput.parameters[i], double(h->FloatWord(5 + i)));
    }
    SetRelaxed(AuxOutput.changed, 1);
    SetRelaxed(AuxOutput.type, type);
    MutexUnlock(&AuxOutputLock);
    return {0, 1};
}

GeneralAnswer ChannelMemoryRead(const CommandHeader* h, char* payload, int32_t capacity) {
    int32_t channel = h->IntWord(3);
    // A channel that ChannelMemorySelect has already switched over is not switched again, which
    // saves the settling wait.
    if (channel != SelectedChannel) MemorySelect(channel);
    GeneralAnswer a{0, 0};
    // There is no memory behind a channel number the board does not have.
    if (IsChannel(channel) && Relaxed(ChannelSettings.channelsPending[0]) == 0) {
        a = MemoryExchange(false, nullptr, 0, payload, capacity);
    }
    // This part runs whether or not the exchange took place, so a read does not leave its channel
    // in memory access.
    MutexLock(&IOLock);
    if (IsChannel(channel)) {
        SetRelaxed(ChannelSettings.requestedConfig[channel], Relaxed(ChannelSettings.hostConfig[channel]) & 1);
    }
    SetRelaxed(ChannelSettings.channelsPending[0], 1);
    InputChannelsApply();
    SelectedChannel = NoChannel;
    MutexUnlock(&IOLock);
    return a;
}

GeneralAnswer ChannelMemoryWrite(const CommandHeader* h, char* payload, int32_t capacity) {
    int32_t channel = h->IntWord(3);
    int32_t n = ReceivedPayload(h, capacity);
    // An empty or oversized request arrives here as n of 0 and is refused before any channel is
    // switched.
    if (!IsChannel(channel) || n <= 0) return {0, 0};
    MemorySelect(channel);
    GeneralAnswer a{0, 0};
    // The payload area is both source and destination. That works because MemoryExchange copies
    // the request into the block before it writes an answer to out.
    if (Relaxed(ChannelSettings.channelsPending[0]) == 0) a = MemoryExchange(true, payload, n, payload, capacity);
    MemoryRestoreAll();
    return a;
}

GeneralAnswer ChannelMemorySelect(const CommandHeader* h) {
    // A number outside the channels selects none and takes every channel out of memory access.
    MemorySelect(h->IntWord(3));
    return {0, 0};
}

GeneralAnswer ChannelMemoryRestore() {
    // Acts only while a channel is selected. Restored fails this test too, so a second restore in
    // a row changes nothing.
    if (IsChannel(SelectedChannel)) {
        SelectedChannel = Restored;
        MemoryRestoreAll();
    }
    return {0, 0};
}

void IOStateReset() {
    // IOLock is held throughout, and the drive monitor's mutex and AuxOutputLock are each taken
    // and released inside it. Code that needs IOLock together with one of them must take IOLock
    // first, or the two can deadlock.
    MutexLock(&IOLock);
    SetRelaxed(ChannelScaling.inputGainFactor, 1.0f);
    MutexLock(&DriveMonitor.mutex);
    DriveMonitorReset(&DriveMonitor);
    MutexUnlock(&DriveMonitor.mutex);
    MutexLock(&AuxOutputLock);
    AuxOutputReset();
    MutexUnlock(&AuxOutputLock);
    SetRelaxed(IOThreadOptionWord, 1);

    for (int ch = 0; ch < IOChannels; ++ch) {
        SetRelaxed(ChannelSettings.hostConfig[ch], 0);
        SetRelaxed(ChannelSettings.requestedConfig[ch], 0);
        SetRelaxed(ChannelSettings.requestedRange[ch], 0);
        SetRelaxed(InputBias.requestedBias[ch], 0);
    }
    for (int k = 0; k < 2; ++k) SetRelaxed(ChannelSettings.requestedOutputWords[k], 0);
    for (int n = 0; n < BiasLines; ++n) {
        SetRelaxed(InputBias.lineLevels[n], 0.0f);
        SetRelaxed(InputBias.holdCounters[n], 0);
    }
    SetRelaxed(InputBias.lineStates, 0);
    SetRelaxed(InputBias.selectMask, 0);
    for (int ch = 0; ch < IOChannels; ++ch) {
        SetRelaxed(ChannelScaling.corner[ch], 0.1);
        SetRelaxed(ChannelScaling.dcTarget[ch], 0.0);
        SetRelaxed(ChannelScaling.dcFactor[ch], 0.0);
        SetRelaxed(ChannelScaling.userOffset[ch], 0.0f);
    }
    // Offset, corner and selection requests still waiting are dropped, while the channel and bias
    // flags are raised so that the zeroed settings get applied.
    SetRelaxed(ChannelScaling.offsetsPending, 0);
    SetRelaxed(ChannelScaling.cornersPending, 0);
    SetRelaxed(InputBias.selectPending, 0);
    SetRelaxed(ChannelSettings.channelsPending[0], 1);
    SetRelaxed(InputBias.biasPending, 1);
    ApplyPendingRangeWords();

    if (Build.simulation) {
        // The simulated board takes the settings at once.
        for (int pass = 0; pass < SimulationApplyPasses; ++pass) {
            // Both flags are read afresh on each pass, so the loop ends as soon as neither is set,
            // at the latest after eight passes.
            bool channels = Relaxed(ChannelSettings.channelsPending[0]) != 0;
            bool bias = Relaxed(InputBias.biasPending) != 0;
            if (!channels && !bias) break;
            if (channels) InputChannelsApply();
            if (bias) InputBiasApply();
        }
    }
    MutexUnlock(&IOLock);
}

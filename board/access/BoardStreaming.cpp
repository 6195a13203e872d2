// Streaming through the data-acquisition board: configuration, the buffer
// queues, packet exchange, stop and restart.
//
// The board's buffers each hold packetsPerBuffer packets (about half a
// second); four are queued on each subsystem. The I/O thread works through a
// held buffer packet by packet and queues it again once it is full (output)
// or read (input).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "board/BoardAccess.h"
#include "board/Calibration.h"
#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "board/access/BoardDevice.h"
#include "core/HandOverWait.h"
#include "core/Process.h"
#include "core/Status.h"
#include "net/RecordRing.h"

namespace {

// With a wait of at most 100 ms between attempts, 100 attempts last up to 9.9 seconds and the
// output's 10 attempts up to 0.9 seconds. Both outlast one buffer of about half a second.
constexpr int InputAttempts = 100;
constexpr int OutputAttempts = 10;
constexpr int AttemptWaitMillis = 100;
constexpr int StopRounds = 5;
constexpr int StopWaitMillis = 500;
constexpr int32_t MaxInputChannels = 4;
constexpr int32_t MaxOutputChannels = 1;

bool StopRequested(const BoardStream* s) {
    // Without a stop word there is never a stop request. The word is compared for equality, so any
    // value other than stopValue lets the stream go on.
    return s->stopWord && s->stopWord->load(std::memory_order_acquire) == s->stopValue;
}

void StreamFailed() {
    int32_t expected = 0;
    // Replaces only a status of 0, so the first recorded failure stays.
    ServerStatus.compare_exchange_strong(expected, BoardStreamFailure);
}

// Waits up to ms for the board event.
void WaitBoardEvent(BoardStream* s, int ms) {
    Cond* event = BoardHandles.BoardEvent.load(std::memory_order_acquire);
    if (!event) return;
    TimeValue now = TimeNow();
    // The sum may exceed one second, so the next line carries it over: 900000 microseconds plus
    // 500 ms are 1400000000 ns, which is one more second and 400000000 ns.
    int64_t ns = int64_t(now.microseconds) * 1000 + int64_t(ms) * 1000000;
    Deadline d{int32_t(now.seconds + ns / 1000000000), int32_t(ns % 1000000000)};
    MutexLock(&s->waitLock);
    // BoardNotify signals without taking waitLock, so a signal may fall just before the wait
    // begins. The deadline bounds that delay, and callers check the board again afterwards instead
    // of relying on the wake-up.
    CondTimedWait(event, &s->waitLock, &d);
    MutexUnlock(&s->waitLock);
}

// Takes a completed buffer with up to `limit` attempts, waiting on the board
// event between them. Answers the buffer (0 none); *lastError is the result
// of the last attempt, *attempts their number.
DaqBuffer TakeWithRetries(BoardStream* s, DaqSubsystem sub, int limit, int32_t* lastError, int* attempts) {
    DaqBuffer b = 0;
    int n = 0;
    int32_t rc = 0;
    for (;;) {
        rc = DaqTakeBuffer(sub, &b);
        ++n;
        // The buffer decides success, not the result code; an attempt that yields no buffer is
        // repeated whether or not it reported an error.
        if (b != 0 || n >= limit) break;
        // Checked after at least one attempt, so a buffer that is ready is still delivered during
        // a stop. Leaving here keeps the attempt count below the limit, and the caller does not
        // book it as a wait given up.
        if (StopRequested(s) || BoardRestartFlag.load(std::memory_order_relaxed) != 0) break;
        WaitBoardEvent(s, AttemptWaitMillis);
    }
    *lastError = rc;
    *attempts = n;
    return b;
}

// Queues a buffer; one the board refuses is freed so that it cannot leak.
void Requeue(DaqSubsystem sub, DaqBuffer b) {
    // Ownership passes to the board when it accepts the buffer. Either way the caller must not use
    // the handle afterwards.
    int32_t rc = DaqPutBuffer(sub, b);
    if (rc != 0) {
        PrintBoardError(rc);
        DaqBufferFree(b);
    }
}

// The clock the board reports, when it is a usable rate; otherwise the rate
// asked for stays.
void ReadBackClock(DaqSubsystem sub) {
    double hz = 0.0;
    int32_t rc = DaqGetClock(sub, &hz);
    PrintBoardError(rc);
    // A failed call, NaN, infinity, zero or a negative value all fall back to SampleRate. The
    // result goes to BoardRate; SampleRate itself is not changed.
    double rate = (rc == 0 && std::isfinite(hz) && hz > 0.0) ? hz : SampleRate.load(std::memory_order_relaxed);
    BoardRate.store(rate, std::memory_order_relaxed);
}

void SimultaneousOption(DaqSubsystem sub) {
    uint32_t v = 0;
    PrintBoardError(DaqCapability(sub, DaqCapSimultaneous, &v));
    // The capability is reduced to 0 or 1, and v starts at 0, so a query that writes nothing
    // leaves the option off.
    PrintBoardError(DaqSetSimultaneous(sub, std::min<uint32_t>(v, 1)));
}

int32_t ChannelCapability(DaqSubsystem sub, int32_t limit) {
    uint32_t n = 0;
    PrintBoardError(DaqCapability(sub, DaqCapChannels, &n));
    // The minimum is taken while the value is unsigned, so a very large capability cannot turn
    // negative in the cast.
    return int32_t(std::min<uint32_t>(n, uint32_t(limit)));
}

// Sets and reads back the channel list size.
int32_t ChannelList(DaqSubsystem sub, int32_t n) {
    PrintBoardError(DaqSetListSize(sub, n));
    int32_t back = 0;
    PrintBoardError(DaqGetListSize(sub, &back));
    // The board's own answer counts, not n, because buffer sizes and the interleaving of samples
    // follow from it. It stays 0 when the read-back writes nothing.
    return back;
}

int32_t Resolution(DaqSubsystem sub) {
    int32_t bits = 0;
    PrintBoardError(DaqGetResolution(sub, &bits));
    return bits;
}

void ConfigureInput(BoardStream* s, DaqSubsystem adc) {
    PrintBoardError(DaqSetTransferMode(adc, 800));
    PrintBoardError(DaqSetNotifyLatency(adc, 1000));
    PrintBoardError(DaqSetClock(adc, SampleRate.load(std::memory_order_relaxed)));
    // The clock is committed before ReadBackClock asks for it, so the answer reflects the setting
    // just made.
    PrintBoardError(DaqCommit(adc));
    ReadBackClock(adc);
    SimultaneousOption(adc);
    s->inputChannels = ChannelList(adc, ChannelCapability(adc, MaxInputChannels));
    PrintBoardError(DaqSetSettling(adc, 100));

    // The requested settings become the applied ones under IOLock, which the
    // command handler holds while it changes them.
    int32_t range[IOChannels], config[IOChannels];
    MutexLock(&IOLock);
    // The flags are cleared under the same lock that covers the copying. A request made after the
    // unlock raises them again and is not lost.
    SetRelaxed(ChannelSettings.channelsPending[0], 0);
    SetRelaxed(ChannelSettings.channelsPending[1], 0);
    // The local arrays have four entries, and StartFromHandles checks the channel count only after
    // this function returns, so the loops need their own bound.
    int32_t entries = std::clamp(s->inputChannels, 0, MaxInputChannels);
    for (int32_t e = 0; e < entries; ++e) {
        range[e] = Relaxed(ChannelSettings.requestedRange[e]);
        config[e] = Relaxed(ChannelSettings.requestedConfig[e]);
        SetRelaxed(ChannelSettings.appliedRange[e], range[e]);
        SetRelaxed(ChannelSettings.appliedConfig[e], config[e]);
    }
    MutexUnlock(&IOLock);

    // Works from the local copies, so IOLock is not held during the board calls and each channel
    // is set up with exactly the values recorded as applied.
    for (int32_t e = 0; e < entries; ++e) {
        PrintBoardError(DaqSetListEntry(adc, e, e));
        // The 1 V range is amplified ten times, so 1 V at the input fills the same span as 10 V at
        // gain 1.
        PrintBoardError(DaqSetEntryGain(adc, e, range[e] == RangeCode1V ? 10.0 : 1.0));
        PrintBoardError(DaqSetChannelOption(adc, e, uint32_t(config[e]) & 1u));
        // Bit 0 of the configuration sets the channel option and bit 2 the excitation,
        // independently: 5 asks for both, 4 for excitation alone.
        if (config[e] & 4) {
            PrintBoardError(DaqSetExcitationCurrent(adc, e, 0.004));
            PrintBoardError(DaqSetExcitationSource(adc, e, 0));
        } else {
            PrintBoardError(DaqSetExcitationSource(adc, e, 2));
        }
    }
    PrintBoardError(DaqCommit(adc));
    s->inputResolution = Resolution(adc);
    // Bytes per sample: 24 bits need 4 and 16 bits need 2. A resolution of 0 from a failed query
    // also gives 2.
    s->inputWidth = s->inputResolution > 16 ? 4 : 2;
    double low = 0.0, high = 0.0, gain = 0.0;
    PrintBoardError(DaqGetRange(adc, &low, &high));
    for (int32_t e = 0; e < entries; ++e) PrintBoardError(DaqGetEntryGain(adc, e, &gain));
}

void QueueInputBuffers(BoardStream* s, DaqSubsystem adc) {
    // Counts samples of all channels together. Ten packets of 1024 samples on four channels make
    // 40960.
    int32_t samples = s->packetsPerBuffer * s->inputChannels * s->packetLength;
    for (int i = 0; i < BoardBuffersPerSubsystem; ++i) {
        DaqBuffer b = 0;
        int32_t rc = DaqBufferAlloc(samples, s->inputWidth, &b);
        PrintBoardError(rc);
        // An allocation failure only leaves fewer buffers in the queue; the start itself goes on.
        if (rc == 0) Requeue(adc, b);
    }
}

void ConfigureOutput(BoardStream* s, DaqSubsystem dac) {
    PrintBoardError(DaqSetTransferMode(dac, 800));
    PrintBoardError(DaqSetNotifyLatency(dac, 1000));
    s->outputChannels = ChannelList(dac, ChannelCapability(dac, MaxOutputChannels));
    for (int32_t e = 0; e < std::clamp(s->outputChannels, 0, MaxOutputChannels); ++e)
        PrintBoardError(DaqSetListEntry(dac, e, e));
    PrintBoardError(DaqSetClock(dac, SampleRate.load(std::memory_order_relaxed)));
    PrintBoardError(DaqCommit(dac));
    ReadBackClock(dac);  // the output's clock is the one the stream keeps
    SimultaneousOption(dac);
    PrintBoardError(DaqCommit(dac));
    double low = 0.0, high = 0.0;
    PrintBoardError(DaqGetRange(dac, &low, &high));
    s->outputResolution = Resolution(dac);
    s->outputWidth = s->outputResolution > 16 ? 4 : 2;
}

// Four output buffers holding mid-scale, queued before the start.
void QueueOutputBuffers(BoardStream* s, DaqSubsystem dac) {
    // outputChannels has to be clamped to the supported range before this call, as
    // StartFromHandles does.
    int32_t samples = s->packetsPerBuffer * s->outputChannels * s->packetLength;
    for (int i = 0; i < BoardBuffersPerSubsystem; ++i) {
        DaqBuffer b = 0;
        int32_t rc = DaqBufferAlloc(samples, s->outputWidth, &b);
        PrintBoardError(rc);
        if (rc != 0) continue;
        void* data = nullptr;
        rc = DaqBufferAddress(b, &data);
        PrintBoardError(rc);
        if (rc != 0 || data == nullptr) {
            DaqBufferFree(b);  // unfilled, it would play noise
            continue;
        }
        // Codes are offset by half the range, so mid-scale is a drive of zero, the same code that
        // BoardWritePacket writes for 0.
        if (s->outputWidth == 4)
            std::fill_n(static_cast<uint32_t*>(data), samples, 0x800000u);
        else
            std::fill_n(static_cast<uint16_t*>(data), samples, uint16_t(0x8000));
        Requeue(dac, b);
    }
}

// A subsystem that fails to start: everything is taken back first.
int StartFailed(BoardStream* s, const char* message, int32_t rc) {
    // BoardStop covers both subsystems, so an output that is already running is halted when the
    // input fails to start, and the queued buffers are freed. The message needs exactly one %d for
    // rc.
    BoardStop(s);
    std::fprintf(stderr, message, rc);
    PrintBoardError(rc);
    StreamFailed();
    return 0;
}

// BoardStart from the handle check on: also the restart.
int StartFromHandles(BoardStream* s) {
    DaqSubsystem adc = BoardHandles.hAdc.load();
    DaqSubsystem dac = BoardHandles.hDac.load();
    if (BoardHandles.hDev.load() == 0 || adc == 0) {
        StreamFailed();
        return 0;
    }
    // Worked out anew at each start, so an output that was switched off for lack of channels is
    // tried again at a restart.
    s->outputEnabled = dac != 0;
    BoardGetInfo();
    // Cleared before the settings are read. A request that arrives during configuration sets the
    // flag again and leads to another restart, where clearing it later could wipe out that
    // request.
    BoardRestartFlag.store(0, std::memory_order_relaxed);

    ConfigureInput(s, adc);
    // Checked before any buffer is allocated, so this return has nothing to take back.
    if (s->inputChannels < 1 || s->inputChannels > MaxInputChannels) {
        std::fprintf(stderr, "The board offers %d input channels; 1 to %d are needed\n", s->inputChannels,
                     MaxInputChannels);
        StreamFailed();
        return 0;
    }
    double rate = SampleRate.load(std::memory_order_relaxed);
    // Rounded up, so a buffer covers at least half a second: at 20032 Hz with 1024 samples, 10016
    // / 1024 is 9.78 and becomes 10 packets. The next line guards against an empty buffer.
    s->packetsPerBuffer = int32_t(std::ceil(rate * 0.5 / double(s->packetLength)));
    if (s->packetsPerBuffer < 1) s->packetsPerBuffer = 1;
    QueueInputBuffers(s, adc);

    s->outputChannels = 0;
    if (s->outputEnabled) {
        ConfigureOutput(s, dac);
        // An output without channels is neither filled nor started.
        s->outputChannels = std::clamp(s->outputChannels, 0, MaxOutputChannels);
        s->outputEnabled = s->outputChannels >= 1;
        if (s->outputEnabled) QueueOutputBuffers(s, dac);
    }

    if (s->outputEnabled) {
        // The output starts first, playing its mid-scale buffers until BoardWritePacket supplies
        // drive data.
        int32_t rc = DaqStart(dac);
        if (rc != 0) return StartFailed(s, "olDaStart(hDac) Error: %d\n", rc);
    }
    int32_t rc = DaqStart(adc);
    if (rc != 0) return StartFailed(s, "olDaStart(hAdc) Error: %d\n", rc);

    BoardStreamStarted(s, rate);
    return 1;
}

// One subsystem: query its state and stop it while it runs. Answers whether
// it reported stopped.
bool StopIfRunning(DaqSubsystem sub) {
    if (sub == 0) return true;
    int32_t state = DaqStateStopped;
    // A missing subsystem, or one that cannot report its state, counts as stopped; otherwise
    // BoardStop would use up its waiting rounds on it.
    if (DaqGetState(sub, &state) != 0) return true;
    if (state == DaqStateRunning) {
        DaqStop(sub);
        // Answers false even though the stop was just requested; only a later call that finds the
        // subsystem no longer running confirms it.
        return false;
    }
    return true;
}

void Reclaim(DaqSubsystem sub, uint32_t* held, int32_t* position) {
    if (sub != 0) DaqFlush(sub);
    // The held buffer was taken from the board and is not in its queues, so the loop below would
    // not find it.
    if (*held != 0) DaqBufferFree(*held);
    *held = 0;
    *position = 0;
    if (sub == 0) return;
    // Takes back buffers until an error or an empty answer. The flush comes first so that queued
    // buffers can be taken too.
    for (;;) {
        DaqBuffer b = 0;
        if (DaqTakeBuffer(sub, &b) != 0 || b == 0) break;
        DaqBufferFree(b);
    }
}

}  // namespace

int BoardStart(BoardStream* s, double rateRequest, int32_t packetLength, int32_t frameLength) {
    // Kept for the message, because packetLength may be halved several times before the check.
    int32_t requested = packetLength;
    while (packetLength > MaxBlockLength) packetLength /= 2;
    // A length of 0 would divide by zero below, and a frame shorter than a packet would give 0
    // packets per frame.
    if (packetLength <= 0 || frameLength < packetLength) {
        std::fprintf(stderr, "Board start refused: packet length %d, frame length %d\n", requested, frameLength);
        StreamFailed();
        return 0;
    }
    s->packetLength = packetLength;
    s->packetsPerFrame = frameLength / packetLength;
    s->clock = BoardRateSelect(rateRequest);
    MutexLock(&IOLock);
    ApplyPendingRangeWords();
    MutexUnlock(&IOLock);
    return StartFromHandles(s);
}

int BoardRestart(BoardStream* s) {
    // The flag must be read here, before StartFromHandles resets it. This function takes back no
    // old buffers, so BoardStop has to run first.
    StatBump(BoardRestartFlag.load(std::memory_order_relaxed) == 2 ? StatRestartSettings : StatRestartOther);
    ++s->restartCount;
    return StartFromHandles(s);
}

void BoardReadPacket(BoardStream* s) {
    DaqSubsystem adc = BoardHandles.hAdc.load(std::memory_order_relaxed);
    // The board is asked only when no buffer is held; otherwise the next packet comes from
    // inputPosition in the current one.
    if (s->inputBuffer == 0) {
        int32_t rc = 0;
        int attempts = 0;
        DaqBuffer b = TakeWithRetries(s, adc, InputAttempts, &rc, &attempts);
        if (rc != 0) {
            PrintBoardError(rc);
            StatBump(StatInputTakeError);
            s->failure = 1;
        }
        if (attempts >= InputAttempts) {
            StatBump(StatInputWaitGivenUp);
            s->failure = 1;
        }
        s->inputPosition = 0;
        if (b != 0) {
            uint32_t valid = 0;
            DaqBufferValidSamples(b, &valid);  // the whole buffer is used whatever it says
            s->inputBuffer = b;
        }
    }
    // pairA and pairB are left untouched in this case, so they still hold whatever the previous
    // packet put there.
    if (s->inputBuffer == 0) return;

    const int32_t n = s->packetLength;
    const int32_t ch = s->inputChannels;
    void* data = nullptr;
    int32_t rc = DaqBufferAddress(s->inputBuffer, &data);
    if (rc != 0 || data == nullptr) {
        PrintBoardError(rc);
    } else {
        // Counts on the 24-bit scale: a 16-bit code is shifted up by 8 bits.
        auto count = [&](int64_t i) -> int32_t {
            // Removes the half-range offset: 0x800000 becomes 0, 0xFFFFFF becomes 8388607 and 0
            // becomes -8388608.
            if (s->inputWidth == 4) return int32_t(static_cast<const uint32_t*>(data)[i] & 0xFFFFFFu) - 0x800000;
            // Code 0xC000 gives 16384 * 256 = 4194304, the same count as the 24-bit code 0xC00000.
            return (int32_t(static_cast<const uint16_t*>(data)[i]) - 0x8000) * 256;
        };
        int64_t base = s->inputPosition;
        for (int32_t i = 0; i < n; ++i) {
            // Samples are interleaved by channel: with four channels and position 4096, sample 2
            // of channel 0 is at 4104.
            int64_t at = base + int64_t(i) * ch;
            int32_t c0 = count(at);
            // Missing channels are filled by repetition: a single channel appears in both places
            // of each pair, and with fewer than four channels pairB repeats pairA.
            int32_t c1 = ch >= 2 ? count(at + 1) : c0;
            s->pairA[2 * i] = c0;
            s->pairA[2 * i + 1] = c1;
            if (ch == 4) {
                s->pairB[2 * i] = count(at + 2);
                s->pairB[2 * i + 1] = count(at + 3);
            } else {
                s->pairB[2 * i] = c0;
                s->pairB[2 * i + 1] = c1;
            }
        }
    }
    // Without an output the inputs are what the board takes of the stream.
    if (!s->outputEnabled) StreamProgressPacket();
    // Advances even when the buffer's address could not be had, so such a buffer is still used up
    // and queued again.
    s->inputPosition += ch * n;
    if (s->inputPosition >= s->packetsPerBuffer * ch * n) {
        Requeue(adc, s->inputBuffer);
        s->inputBuffer = 0;
        s->inputPosition = 0;
    }
}

void BoardWritePacket(BoardStream* s, const int32_t* drive) {
    if (!s->outputEnabled) return;
    DaqSubsystem dac = BoardHandles.hDac.load(std::memory_order_relaxed);
    if (s->outputBuffer == 0) {
        int32_t rc = 0;
        int attempts = 0;
        DaqBuffer b = TakeWithRetries(s, dac, OutputAttempts, &rc, &attempts);
        if (rc != 0) {
            PrintBoardError(rc);
            StatBump(StatOutputTakeError);
            s->failure = 1;
        }
        if (attempts >= OutputAttempts) {
            StatBump(StatOutputWaitGivenUp);
            s->failure = 1;
        }
        s->outputPosition = 0;
        if (b != 0) {
            uint32_t valid = 0;
            DaqBufferValidSamples(b, &valid);
            s->outputBuffer = b;
        }
    }
    // Without a buffer this packet's drive is dropped and not counted as progress.
    if (s->outputBuffer == 0) return;
    StreamProgressPacket();

    const int32_t n = s->packetLength;
    const int32_t ch = s->outputChannels;
    void* data = nullptr;
    int32_t rc = DaqBufferAddress(s->outputBuffer, &data);
    if (rc != 0 || data == nullptr) {
        PrintBoardError(rc);
    } else {
        int64_t base = s->outputPosition;
        // drive holds pairs and only the first value of each is played; further output channels,
        // if there are more, get mid-scale.
        for (int32_t i = 0; i < n; ++i) {
            int64_t at = base + int64_t(i) * ch;
            // Held to the code range, so a drive beyond full scale saturates
            // instead of wrapping; a 16-bit output takes the top 16 of 24 bits.
            int32_t v = drive[2 * i];
            if (s->outputWidth == 4) {
                // A drive of 9000000 is held to 8388607 and written as 0xFFFFFF, and 0 is written
                // as 0x800000.
                static_cast<uint32_t*>(data)[at] = uint32_t(std::clamp(v, -0x800000, 0x7FFFFF) + 0x800000);
                for (int32_t c = 1; c < ch; ++c) static_cast<uint32_t*>(data)[at + c] = 0x800000u;
            } else {
                // The shift undoes the input's factor of 256: 4194304 becomes 16384 and is written
                // as 0xC000.
                static_cast<uint16_t*>(data)[at] = uint16_t(std::clamp(v >> 8, -0x8000, 0x7FFF) + 0x8000);
                for (int32_t c = 1; c < ch; ++c) static_cast<uint16_t*>(data)[at + c] = uint16_t(0x8000);
            }
        }
    }
    s->outputPosition += ch * n;
    if (s->outputPosition >= s->packetsPerBuffer * ch * n) {
        // The buffer reaches the board only once all its packets are written, so a drive value
        // waits until its buffer is full.
        Requeue(dac, s->outputBuffer);
        s->outputBuffer = 0;
        s->outputPosition = 0;
    }
}

void BoardStop(BoardStream* s) {
    DaqSubsystem adc = BoardHandles.hAdc.load(std::memory_order_relaxed);
    DaqSubsystem dac = BoardHandles.hDac.load(std::memory_order_relaxed);
    // Both subsystems are asked to stop before any waiting, so they wind down together.
    StopIfRunning(dac);
    StopIfRunning(adc);
    if (BoardHandles.BoardEvent.load(std::memory_order_acquire) != nullptr) {
        for (int round = 0; round < StopRounds; ++round) {
            bool stopped = StopIfRunning(dac);
            stopped = StopIfRunning(adc) && stopped;
            // The first round never ends the loop, so at least one wait follows the stop request.
            // Five rounds of 500 ms limit the whole wait to about 2.5 seconds.
            if (round > 0 && stopped) break;
            WaitBoardEvent(s, StopWaitMillis);
        }
    }
    // Runs after the waiting, even if a subsystem never reported stopped. It also zeroes the
    // handles and positions, so the next start begins with new buffers.
    Reclaim(dac, &s->outputBuffer, &s->outputPosition);
    Reclaim(adc, &s->inputBuffer, &s->inputPosition);
}

// The shock mode's command set, served on the main thread. The handler
// computes nothing: it checks that the thread owning a setting exists, puts
// the words into the records, hands them over and, for some commands, waits
// for the take.
#include <cmath>
#include <cstring>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/CommandReadAhead.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "modes/KeptWords.h"
#include "modes/ModeHandlers.h"
#include "modes/ModeStop.h"
#include "modes/shock/Shock.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

namespace {

constexpr uint32_t CodeStart = 0x55AA3000u;
constexpr uint32_t CodeStop = 0x55AA3001u;
constexpr uint32_t CodePlay = 0x55AA3004u;
constexpr uint32_t CodeStopOutput = 0x55AA3005u;
constexpr uint32_t CodeUpload = 0x55AA3006u;
constexpr uint32_t CodeTriggerRefresh = 0x55AA3008u;
constexpr uint32_t CodeSetLevels = 0x55AA3009u;
constexpr uint32_t CodePing = 0x55AA300Au;
constexpr uint32_t CodeGetLevels = 0x55AA300Bu;
constexpr uint32_t CodeStatus = 0x55AA300Cu;
constexpr uint32_t CodeWeights = 0x55AA300Eu;
constexpr uint32_t CodeReadCapture = 0x55AA3015u;
constexpr uint32_t CodeConfigure = 0x55AA3017u;
constexpr uint32_t CodeGetConfiguration = 0x55AA3018u;
constexpr uint32_t CodeRequest = 0x55AA301Bu;
constexpr uint32_t CodeCaptureAt = 0x55AA301Cu;
constexpr uint32_t CodeArm = 0x55AA301Du;
constexpr uint32_t CodeDriveOff = 0x55AA301Eu;
constexpr uint32_t CodeFrameTime = 0x55AA301Fu;
constexpr uint32_t CodeTriggerFilter = 0x55AA3020u;
constexpr uint32_t CodeResetFaults = 0x55AA3021u;
constexpr uint32_t CodeChannelFilter = 0x55AA3022u;
constexpr uint32_t CodeChannelLimits = 0x55AA3023u;
constexpr uint32_t CodeWaitResult = 0x55AA3024u;

constexpr uint32_t StopMinimumMicros = 2000000;
constexpr uint32_t StopLimitMicros = 4000000;
constexpr uint32_t ResultWaitMicros = 4000000;
constexpr int32_t ConfigurationBytes = 44;
constexpr int32_t LevelBytes = 4 * ShockLevelWords;
constexpr int32_t ResultBytes = 24;

bool Served(uint32_t code) {
    if (code < CodeStart || code > CodeWaitResult) return false;
    switch (code) {
    case 0x55AA3002u:
    case 0x55AA3003u:
    case 0x55AA3007u:
    case 0x55AA300Du:
    case 0x55AA3016u:
    case 0x55AA3019u:
    case 0x55AA301Au:
        return false;
    default:
        return !(code >= 0x55AA300Fu && code <= 0x55AA3014u);
    }
}

bool BufferExists(const ShockBuffer* b) {
    return b->control.handle.valid;
}

bool IOExists(const ShockIO* io) {
    return io->control.thread.alive.load(std::memory_order_acquire) != 0;
}

// Header words first..last (inclusive) all finite floats. A level, limit,
// rate or coefficient that is not finite is refused with the whole command:
// a limit that is not a number would switch its check off.
bool WordsFinite(const CommandHeader* h, int first, int last) {
    for (int w = first; w <= last; ++w)
        if (!std::isfinite(h->FloatWord(w))) return false;
    return true;
}

// The words a filter command of order n would take (see SetFilter).
bool FilterWordsFinite(int32_t n, const CommandHeader* h) {
    if (n < 1 || n > ShockFilterOrderMax) return true;
    return WordsFinite(h, 4, 5 + n) && WordsFinite(h, 12, 12 + n);
}

bool DriveOnInEitherSlot() {
    return ((SlotDriveWord[0].load() | SlotDriveWord[1].load()) & DriveOn) != 0;
}

// The stop output of the stop commands: no level, the host-abort fault bit,
// which the I/O thread answers with its abort ramp.
void DriveOff(ShockBuffer* b) {
    b->outputLevel.store(0.0f);
    FaultRaise(FaultHostAbort, 0);
}

// True while the I/O thread streams a frame with pulse samples and its abort
// ramp has not yet faded the output to nothing. A fault latched while
// nothing plays (it stays until the host's next play) has nothing to fade.
bool RampStillPlays(const ShockIO* io) {
    const bool pulse = (io->slot[0].outputActive.load() | io->slot[1].outputActive.load()) != 0;
    return IOExists(io) && pulse && io->abortGain.load(std::memory_order_relaxed) > 0.0f;
}

// The stop's own abort rate: a host rate slower than this is raised for the
// stop, so the pulse is silent within a few seconds.
constexpr float StopAbortRate = 40.0f;

void RaiseAbortRate(ShockIO* io) {
    if (!IOExists(io)) return;
    MailboxLock(&io->paramMailbox);
    // A rate that is not a number passes no comparison: it is raised too.
    const float rate = io->level[ShockLevelAbortRate].load();
    if (!(rate >= StopAbortRate) || !std::isfinite(rate)) {
        io->level[ShockLevelAbortRate].store(StopAbortRate);
        ShockPostIOParams(io, 1);
    }
    MailboxUnlock(&io->paramMailbox);
}

// The stop's own stop output: the buffer thread takes it at its next frame.
// The post waits for that take only until the stop's time limit from `t0`;
// a frame that lasts longer (100 Hz with 4,096-sample frames: 41 s) finds
// it still pending, or the thread's end drops it. The abort ramp, not this
// take, fades the output, so the stop never waits for a frame.
int PostStopOutput(ShockBuffer* b, uint32_t t0) {
    MailboxLock(&b->commandMailbox);
    b->command.store(ShockCommandStopOutput);
    b->declined.store(0);
    const int taken = MailboxPostWaitUntil(&b->commandMailbox, t0, StopLimitMicros);
    MailboxUnlock(&b->commandMailbox);
    return taken;
}

// Stop: the drive monitor's noise, when it plays, ends first on its own
// shut-down ramp. With a drive on (or an abort ramp still fading a pulse),
// the output is faded by the abort ramp, at 40 dB/s or faster, and the
// buffer thread told to stop the output for at least 2 s (with frames that
// long or longer: posted once and left pending). The threads end only once
// the silence has been played through the output's queue (or the stream no
// longer moves): their end stops the output at whatever level it had
// reached.
void StopPath(ShockBuffer* b) {
    ShockIO* io = b->io;
    StopDriveMonitorFirst();
    // A fade still under way counts whether or not its fault is still
    // latched: a clear-faults mid-fade clears the latch, not the fade.
    const bool faded = RampStillPlays(io);
    if (DriveOnInEitherSlot() || faded) {
        int32_t verbosity = Verbosity.load();
        Verbosity.store(1);
        RaiseAbortRate(io);
        DriveOff(b);
        uint32_t t0 = TimeMicros();
        PlayedOutputWaitSilent(&PlayedOutput, io->control.thread.alive, [] { SleepMillis(5); });
        while (TimeMicros() - t0 < StopMinimumMicros) PostStopOutput(b, t0);
        while (DriveOnInEitherSlot() && TimeMicros() - t0 < StopLimitMicros) PostStopOutput(b, t0);
        Verbosity.store(verbosity);
    }
    PlayedOutputWaitSilent(&PlayedOutput, io->control.thread.alive, [] { SleepMillis(2); });
    StopShockBufferThread(b);
}

// The request words of a play or a capture at a time. Output level and DC
// coupling go into the request's own copies: the buffer thread puts them in
// force when it takes the request.
void PlayRequest(ShockBuffer* b, const CommandHeader* h, KeptWords* kept) {
    kept->Store(&b->tag, h->IntWord(3));
    kept->Store(&b->startTime, h->Word(4));
    kept->Store(&b->requestDcCoupled, h->IntWord(5));
    kept->Store(&b->requestOutputLevel, h->FloatWord(6));
    kept->Store(&b->triggerChannel, -1);
}

void ArmRequest(ShockBuffer* b, const CommandHeader* h, KeptWords* kept) {
    kept->Store(&b->tag, h->IntWord(8));
    kept->Store(&b->startTime, 0u);
    kept->Store(&b->requestDcCoupled, h->IntWord(9));
    kept->Store(&b->requestOutputLevel, 0.0f);
    kept->Store(&b->triggerChannel, h->IntWord(5));
    kept->Store(&b->triggerMode, h->IntWord(3));
    kept->Store(&b->preTrigger, h->IntWord(4));
    kept->Store(&b->triggerLevel, h->FloatWord(6));
    kept->Store(&b->triggerFilterEnable, h->IntWord(7));
}

// A request under the command mailbox: its words, then the post (5 s). The
// mailbox stays held from the words to the answer, so that a request that is
// not taken (given up, or answered at once without being taken) has its
// words put back before the buffer thread can look again.
template <typename Fill>
uint32_t PostRequest(ShockBuffer* b, int32_t command, const CommandHeader* h, Fill fill) {
    MailboxLock(&b->commandMailbox);
    KeptWords kept;
    fill(b, h, &kept);
    const uint32_t status = uint32_t(ShockPostBufferCommand(b, command));
    if (status == 0) kept.PutBack();
    MailboxUnlock(&b->commandMailbox);
    return status;
}

// The filter rules of 0x55AA3020 and 0x55AA3022: order n (word 3) of 1 to 6
// takes n + 1 coefficients of each prototype and the cutoff; any other order
// switches the filter off and keeps the rest.
void SetFilter(ShockFilterSetting* f, int32_t n, const CommandHeader* h) {
    if (n < 1 || n > ShockFilterOrderMax) {
        f->order.store(0);
        return;
    }
    for (int i = 0; i <= n; ++i) {
        f->denominator[i].store(double(h->FloatWord(5 + i)));
        f->numerator[i].store(double(h->FloatWord(12 + i)));
    }
    f->cutoff.store(double(h->FloatWord(4)));
    f->order.store(n);
}

// Waveform upload: start index i (word 3) in samples, array (word 4), the
// payload's bytes. Index and length are checked in 64 bits: a huge index
// must not wrap into range.
uint32_t Upload(ShockBuffer* b, const CommandHeader* h, const char* payload, int32_t capacity) {
    const int64_t i = h->IntWord(3);
    const int64_t L = h->length;
    const int64_t N = b->waveformLength.load();
    if (i < 0 || i > N || L < 0 || L > capacity || 4 * i + L > 4 * N) return 0;
    MutexLock(&b->waveformMutex);
    float* target = h->Word(4) == 0 ? b->primary : b->secondary;
    if (target == nullptr) {
        MutexUnlock(&b->waveformMutex);
        return 0;
    }
    // A sample that is not finite would be played: the upload is refused
    // whole (a trailing part of a float counts with the bytes it keeps).
    const int64_t whole = L / 4;
    bool finite = true;
    for (int64_t k = 0; k < whole && finite; ++k) finite = std::isfinite(GetF32(payload + 4 * k));
    if (finite && L % 4 != 0) {
        uint8_t word[4];
        PutF32(word, i == 0 ? 0.0f : target[i + whole]);
        std::memcpy(word, payload + 4 * whole, size_t(L % 4));
        finite = std::isfinite(GetF32(word));
    }
    if (!finite) {
        MutexUnlock(&b->waveformMutex);
        return 0;
    }
    if (i == 0) {
        if (h->Word(4) == 0) std::memset(b->primary, 0, sizeof(float) * size_t(N));
        std::memset(b->secondary, 0, sizeof(float) * size_t(N));
    }
    for (int64_t k = 0; k < whole; ++k) target[i + k] = GetF32(payload + 4 * k);
    if (L % 4 != 0) {
        // A trailing part of a float keeps the bytes it does not replace.
        uint8_t word[4];
        PutF32(word, target[i + whole]);
        std::memcpy(word, payload + 4 * whole, size_t(L % 4));
        target[i + whole] = GetF32(word);
    }
    MutexUnlock(&b->waveformMutex);
    return 1;
}

// Capture read: channel c (word 3), offset k from the capture start
// (word 4), count n (word 5); checked in 64 bits.
uint32_t ReadCapture(ShockBuffer* b, const CommandHeader* h, char* out, int32_t capacity, uint32_t* length) {
    const int64_t c = h->IntWord(3);
    const int64_t k = h->IntWord(4);
    const int64_t n = h->IntWord(5);
    if (n < 1 || 4 * n > capacity || !BufferExists(b) || c < 0 || c >= ShockChannels || k < 0) return 0;
    MutexLock(&b->captureMutex);
    const int64_t RL = b->ringLength.load();
    const int64_t cs = b->captureStart.load();
    const int64_t ce = b->captureEnd.load();
    const float* ring = b->ring[c];
    if (k + n > RL || cs < 0 || ce >= RL || ring == nullptr) {
        MutexUnlock(&b->captureMutex);
        return 0;
    }
    int64_t p = cs + k;
    if (p >= RL) p -= RL;
    for (int64_t j = 0; j < n; ++j) {
        PutF32(out + 4 * j, ring[p]);
        if (++p == RL) p = 0;
    }
    MutexUnlock(&b->captureMutex);
    *length = uint32_t(4 * n);
    return 1;
}

void StatusRead(ShockIO* io, char* out) {
    MutexLock(&io->statusMutex);
    for (int i = 0; i < BoardTemperatureCount; ++i)
        ShockStatusSetFloat(io, ShockWordTemperatures + i, BoardMonitor.temperatures[i].load());
    for (int i = 0; i < BoardVoltageCount; ++i)
        ShockStatusSetFloat(io, ShockWordVoltages + i, BoardMonitor.voltages[i].load());
    ClockSyncReadout clock = ClockSyncResults(&ClockSync);
    ShockStatusSetFloat(io, ShockWordClockRate, float(clock.rate));
    ShockStatusSetFloat(io, ShockWordClockOffset, float(clock.offset));
    ShockStatusSerialise(io, out);
    MutexUnlock(&io->statusMutex);
    float temperatures[BoardTemperatureCount];
    float voltages[BoardVoltageCount];
    UpdateBoardHealth();
    ReadBoardHealth(temperatures, voltages);
}

void InitMutex(Mutex* m) {
    if (!m->valid) MutexInit(m);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hand-overs

int ShockPostIOParams(ShockIO* io, int wait) {
    if (wait == 0) {
        MailboxPostNoWait(&io->paramMailbox);
        return 1;
    }
    return MailboxPostWait(&io->paramMailbox, 1, NoTimeoutCounter);
}

int ShockPostBufferCommand(ShockBuffer* b, int32_t command) {
    MailboxLock(&b->commandMailbox);
    KeptWords kept;
    kept.Store(&b->command, command);
    b->declined.store(0);
    int taken = MailboxPostWait(&b->commandMailbox, 5, StatShockPostTimeout);
    // Answered without being taken (a pulse still plays): no time-out.
    if (taken != 0 && b->declined.load() != 0) taken = 0;
    if (taken == 0) kept.PutBack();
    MailboxUnlock(&b->commandMailbox);
    return taken;
}

int ShockSignalTriggerFilter(ShockBuffer* b) {
    b->triggerFilterChanged.store(1);
    return 1;
}

int ShockSignalScalingUpdate(ShockIO* io) {
    MailboxPostNoWait(&io->weightsMailbox);
    return 1;
}

// ---------------------------------------------------------------------------
// Status block

void ShockStatusSetFloat(ShockIO* io, int32_t w, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    ShockStatusSet(io, w, u);
}

float ShockStatusFloat(const ShockIO* io, int32_t w) {
    uint32_t u = io->status[w].load(std::memory_order_relaxed);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

void ShockStatusSerialise(const ShockIO* io, void* out) {
    char* p = static_cast<char*>(out);
    for (int w = 0; w < ShockStatusWords; ++w) PutU32(p + 4 * w, io->status[w].load(std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------

void ShockInit() {
    ShockBuffer* b = &ShockBufferRecord;
    ShockIO* io = &ShockIORecord;
    ThreadControlInit(&b->control);
    IOThreadControlInit(&io->control);
    MailboxInit(&b->commandMailbox);
    MailboxInit(&io->paramMailbox);
    MailboxInit(&io->weightsMailbox);
    InitMutex(&b->captureMutex);
    InitMutex(&b->triggerFilterMutex);
    InitMutex(&b->waveformMutex);
    InitMutex(&io->statusMutex);
    b->io = io;

    b->waveformLength.store(ShockDefaultWaveformLength);
    b->highestFrequency.store(0.0f);
    b->ringLength.store(ShockDefaultWaveformLength);
    b->captureStart.store(-1);
    b->captureEnd.store(ShockDefaultWaveformLength);
    b->command.store(0);
    b->tag.store(0);
    b->startTime.store(0);
    b->outputLevel.store(0.0f);
    b->requestOutputLevel.store(0.0f);
    b->requestDcCoupled.store(0);
    b->triggerChannel.store(-1);
    b->triggerMode.store(0);
    b->preTrigger.store(0);
    b->triggerLevel.store(0.0f);
    b->triggerFilterEnable.store(0);
    b->triggerFilter.order.store(0);
    b->triggerFilter.cutoff.store(0.0);
    for (int i = 0; i < ShockFilterCoefficients; ++i) {
        b->triggerFilter.denominator[i].store(0.0);
        b->triggerFilter.numerator[i].store(0.0);
    }
    b->triggerFilterChanged.store(0);

    io->sampleRate.store(ShockDefaultRate);
    io->frameLength.store(ShockDefaultFrameLength);
    io->packetRequest.store(ShockDefaultPacketRequest);
    io->channelCount.store(ShockChannels);
    for (auto& w : io->clockWords) w.store(0);
    io->chainLatency.store(0);
    io->resultWord.store(0);
    for (auto& r : io->results) r.store(0.0f);
    io->startSteps.store(0);
    for (auto& l : io->level) l.store(0.0f);
    for (int c = 0; c < ShockChannels; ++c) {
        io->alarmEnable[c].store(0);
        io->limitEnable[c].store(0);
        io->lowerLimit[c].store(0.0f);
        io->upperLimit[c].store(0.0f);
        io->weights[c].store(0.0f);
        ShockFilterSetting& f = io->channelFilter[c];
        f.order.store(0);
        f.cutoff.store(0.0);
        for (int i = 0; i < ShockFilterCoefficients; ++i) {
            f.denominator[i].store(0.0);
            f.numerator[i].store(0.0);
        }
    }
    io->faultReset.store(0);
    io->dcCoupled.store(0);
    io->request.store(0);
    for (auto& w : io->status) w.store(0);
    for (ShockSlot& s : io->slot) {
        s.monitorActive.store(0);
        s.outputActive.store(0);
        s.pulseStart.store(0);
        s.frameStamp.store(0);
        s.outputLevel.store(0.0f);
    }
    io->threadProc = ShockIOThread;
}

void ShockHandleCommand(int sock, const CommandHeader* h, char* buffer, int32_t capacity) {
    ShockBuffer* b = &ShockBufferRecord;
    ShockIO* io = &ShockIORecord;
    char* out = buffer + ReplyHeaderBytes;
    uint32_t length = 0;
    uint32_t status = 0;

    if (h->code == StopBroadcastCode) {
        if (BufferExists(b)) StopPath(b);
        return;
    }
    if (!Served(h->code)) {
        ModeUnservedReply(sock, h, buffer);
        return;
    }

    switch (h->code) {
    case CodeStart:
        if (!BufferExists(b)) status = uint32_t(StartShockBufferThread(b));
        break;
    case CodeStop:
        if (BufferExists(b)) {
            StopPath(b);
            status = 1;
        }
        break;
    case CodePlay:
        if (BufferExists(b) && WordsFinite(h, 6, 6)) status = PostRequest(b, ShockCommandPlay, h, PlayRequest);
        break;
    case CodeStopOutput:
        if (BufferExists(b)) {
            DriveOff(b);
            status = uint32_t(ShockPostBufferCommand(b, ShockCommandStopOutput));
        }
        break;
    case CodeUpload:
        if (BufferExists(b)) status = Upload(b, h, out, capacity);
        break;
    case CodeTriggerRefresh:
        if (BufferExists(b)) {
            MutexLock(&b->triggerFilterMutex);
            ShockSignalTriggerFilter(b);
            MutexUnlock(&b->triggerFilterMutex);
            status = 1;
        }
        break;
    case CodeSetLevels:
        if (IOExists(io) && WordsFinite(h, 3, 2 + ShockLevelWords)) {
            MailboxLock(&io->paramMailbox);
            for (int w = 0; w < ShockLevelWords; ++w) io->level[w].store(h->FloatWord(3 + w));
            for (int c = 0; c < ShockChannels; ++c) io->alarmEnable[c].store(h->IntWord(12 + c));
            ShockPostIOParams(io, 0);
            MailboxUnlock(&io->paramMailbox);
            status = 1;
        }
        break;
    case CodePing:
        if (BufferExists(b)) status = 1;
        break;
    case CodeGetLevels:
        if (BufferExists(b)) {
            MailboxLock(&io->paramMailbox);
            for (int w = 0; w < ShockLevelWords; ++w) PutF32(out + 4 * w, io->level[w].load());
            MailboxUnlock(&io->paramMailbox);
            length = LevelBytes;
            status = 1;
        }
        break;
    case CodeStatus:
        length = ShockStatusBytes;
        if (BufferExists(b)) {
            StatusRead(io, out);
            status = 1;
        } else {
            std::memset(out, 0, ShockStatusBytes);
        }
        break;
    case CodeWeights:
        if (BufferExists(b) && WordsFinite(h, 3, 2 + ShockChannels)) {
            MailboxLock(&io->weightsMailbox);
            for (int c = 0; c < ShockChannels; ++c) io->weights[c].store(h->FloatWord(3 + c));
            ShockSignalScalingUpdate(io);
            MailboxUnlock(&io->weightsMailbox);
            status = 1;
        }
        break;
    case CodeReadCapture:
        status = ReadCapture(b, h, out, capacity, &length);
        break;
    case CodeConfigure:
        if (!BufferExists(b) && !IOExists(io)) {
            ShockConfiguration c{io->sampleRate.load(), b->waveformLength.load(), io->frameLength.load(),
                                 io->packetRequest.load(), b->highestFrequency.load()};
            if (ShockConfigure(&c, h)) {
                io->sampleRate.store(c.rate);
                b->waveformLength.store(c.N);
                io->frameLength.store(c.B);
                io->packetRequest.store(c.packet);
                b->highestFrequency.store(c.highest);
            }
        }
        break;
    case CodeGetConfiguration:
        std::memset(out, 0, ConfigurationBytes);
        PutF32(out, float(io->sampleRate.load()));
        PutI32(out + 4, TruncatedWord(b->highestFrequency.load()));
        PutI32(out + 8, b->waveformLength.load());
        PutI32(out + 12, io->frameLength.load());
        PutI32(out + 16, DataServer.RecordPacketLength.load(std::memory_order_relaxed));
        for (int i = 0; i < 5; ++i) PutI32(out + 24 + 4 * i, io->clockWords[i].load());
        length = ConfigurationBytes;
        status = ChannelScaling.calibrationSet.load() != 0 ? 1 : 2;
        break;
    case CodeRequest:
        if (IOExists(io)) io->request.store(1);
        break;
    case CodeCaptureAt:
        if (BufferExists(b) && WordsFinite(h, 6, 6)) status = PostRequest(b, ShockCommandCaptureAt, h, PlayRequest);
        break;
    case CodeArm:
        if (BufferExists(b) && WordsFinite(h, 6, 6)) status = PostRequest(b, ShockCommandPlay, h, ArmRequest);
        break;
    case CodeDriveOff:
        if (BufferExists(b)) DriveOff(b);
        break;
    case CodeFrameTime:
        if (IOExists(io)) {
            uint32_t a = io->slot[0].frameStamp.load();
            uint32_t c = io->slot[1].frameStamp.load();
            status = int32_t(a - c) >= 0 ? a : c;
        }
        break;
    case CodeTriggerFilter:
        if (BufferExists(b) && FilterWordsFinite(h->IntWord(3), h)) {
            MutexLock(&b->triggerFilterMutex);
            SetFilter(&b->triggerFilter, h->IntWord(3), h);
            ShockSignalTriggerFilter(b);
            MutexUnlock(&b->triggerFilterMutex);
            status = 1;
        }
        break;
    case CodeResetFaults:
        if (IOExists(io)) {
            io->faultReset.store(1);
            MutexLock(&io->statusMutex);
            for (int w = ShockWordDrive; w <= ShockWordFaultChannel; ++w) ShockStatusSet(io, w, 0);
            MutexUnlock(&io->statusMutex);
        }
        break;
    case CodeChannelFilter:
        if (IOExists(io)) {
            // The channel rides in the high half of word 3, unsigned: 0xFFFF
            // is channel 65535, not -1.
            uint32_t channel = h->Word(3) >> 16;
            if (channel < uint32_t(ShockChannels) && FilterWordsFinite(int32_t(h->Word(3) & 0xFFFFu), h)) {
                MailboxLock(&io->paramMailbox);
                SetFilter(&io->channelFilter[channel], int32_t(h->Word(3) & 0xFFFFu), h);
                ShockPostIOParams(io, 0);
                MailboxUnlock(&io->paramMailbox);
                status = 1;
            }
        }
        break;
    case CodeChannelLimits:
        if (IOExists(io) && WordsFinite(h, 7, 14)) {
            MailboxLock(&io->paramMailbox);
            for (int c = 0; c < ShockChannels; ++c) {
                io->limitEnable[c].store(h->IntWord(3 + c));
                io->lowerLimit[c].store(h->FloatWord(7 + c));
                io->upperLimit[c].store(h->FloatWord(11 + c));
            }
            ShockPostIOParams(io, 0);
            MailboxUnlock(&io->paramMailbox);
            status = 1;
        }
        break;
    case CodeWaitResult: {
        MailboxLock(&io->paramMailbox);
        uint32_t t0 = TimeMicros();
        // A stop sent behind this command gives each post up at its first
        // look (CommandStopQueued): the wait gives way to it at once.
        while (io->resultWord.load() == 0 && TimeMicros() - t0 < ResultWaitMicros &&
               CommandStopQueued.load() == 0)
            ShockPostIOParams(io, 1);
        MailboxUnlock(&io->paramMailbox);
        for (int i = 0; i < 5; ++i) PutF32(out + 4 * i, io->results[i + 1].load());
        PutF32(out + 20, io->results[0].load());
        length = ResultBytes;
        status = uint32_t(io->resultWord.load());
        break;
    }
    default:
        break;
    }
    Reply(sock, h, buffer, h->code, length, status);
}

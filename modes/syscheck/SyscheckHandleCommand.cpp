// The system check's command set, served on the main thread.
#include <cmath>
#include <cstring>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/PlayedWait.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "modes/KeptWords.h"
#include "modes/ModeHandlers.h"
#include "modes/syscheck/Syscheck.h"
#include "net/ClockSync.h"

namespace {

constexpr uint32_t CodeStart = 0x55AA5000u;
constexpr uint32_t CodeStop = 0x55AA5001u;
constexpr uint32_t CodeDriveOff = 0x55AA5002u;
constexpr uint32_t CodeSetIO = 0x55AA5003u;
constexpr uint32_t CodeSetSine = 0x55AA5004u;
constexpr uint32_t CodeGetIO = 0x55AA5005u;
constexpr uint32_t CodeGetSine = 0x55AA5006u;
constexpr uint32_t CodeStatus = 0x55AA5007u;
constexpr uint32_t CodeCaptured = 0x55AA5008u;
constexpr uint32_t CodeSetRate = 0x55AA5009u;
constexpr uint32_t CodeGetRate = 0x55AA500Au;
constexpr uint32_t CodeSetChannels = 0x55AA500Bu;
constexpr uint32_t CodeRequest = 0x55AA500Cu;
constexpr uint32_t CodeHold = 0x55AA500Du;
constexpr uint32_t CodeClearFaults = 0x55AA500Eu;
constexpr uint32_t CodeResults = 0x55AA500Fu;

constexpr uint32_t RampDownMicros = 4000000;
constexpr float StopDownRate = 40.0f;

bool Running(const SyscheckBuffer* b) {
    return b->control.handle.valid;
}

bool IOExists(const SyscheckIO* io) {
    return io->control.thread.alive.load(std::memory_order_acquire) != 0;
}

float DriveLevel(const SyscheckIO* io) {
    return std::fabs(StatusFloat(io, StatusLevel));
}

uint32_t PacketsSent(const SyscheckIO* io) {
    return io->packetsSent.load(std::memory_order_acquire);
}

// The level reaches zero in the I/O thread some packets before the board
// plays it: until the packets sent since the drive was last on have left the
// output queue, stopping the board would cut the ramp-down short at the
// output. At 10 kHz with 1,024-sample packets the queue holds 6.6 s: the
// wait lasts as long as the stream needs (`wait`).
void WaitOutputPlayed(SyscheckIO* io, PlayedWait* wait) {
    if (io->driveSeen.load() == 0) return;
    while (IOExists(io) && PlayedWaitGoesOn(wait, PacketsSent(io))) {
        uint32_t since = PacketsSent(io) - io->lastDrivePacket.load();
        if (int64_t(since) >= int64_t(io->drainPackets.load())) break;
        SleepMillis(2);
    }
}

// Stop with ramp-down: the target goes to 0 and the down-rate up to at least
// 40 dB/s; the handler keeps posting (which also lets the I/O thread take the
// raised rate) until the drive is at the floor, then lets the output queue
// play out. Neither wait counts the clock, only the stream: they give up
// when the stream no longer moves (PlayedWait). Answers 1 when the drive
// reached the floor, 0 when the wait gave up first (the threads are stopped
// all the same).
int StopWithRampDown(SyscheckBuffer* b) {
    int reached = 1;
    SyscheckIO* io = b->io;
    const int32_t block = io->blockLength.load();
    PlayedWait wait;
    PlayedWaitBegin(&wait, PacketsSent(io), io->sampleRate.load() / double(block > 0 ? block : 1),
                    io->drainPackets.load());
    if (DriveLevel(io) > LevelFloor) {
        int32_t verbosity = Verbosity.load();
        MailboxLock(&b->sineMailbox);
        b->amplitude.store(0.0f);
        SyscheckPostBufferParams(b);
        MailboxUnlock(&b->sineMailbox);

        MailboxLock(&io->ioMailbox);
        // A down-rate that is not a number passes no comparison: it is raised too.
        float down = io->downRate.load();
        if (!(down >= StopDownRate)) io->downRate.store(down = StopDownRate);
        if (!(io->upRate.load() >= down)) io->upRate.store(down);
        io->rampDownRequest.store(1);
        Verbosity.store(1);
        while (DriveLevel(io) > LevelFloor && IOExists(io) && PlayedWaitGoesOn(&wait, PacketsSent(io)))
            SyscheckPostIOParams(io);
        if (DriveLevel(io) > LevelFloor) reached = 0;
        Verbosity.store(verbosity);
        MailboxUnlock(&io->ioMailbox);
    } else {
        // Nothing to ramp, but the test's amplitude must not outlive it: the
        // next start would play it (with no limits) before the host has sent
        // a sine of its own.
        MailboxLock(&b->sineMailbox);
        b->amplitude.store(0.0f);
        MailboxUnlock(&b->sineMailbox);
    }
    WaitOutputPlayed(io, &wait);
    StopSyscheckBufferThread(b);
    return reached;
}

// The status read: the values filled at reply time, then the record.
void StatusRead(SyscheckIO* io, char* out) {
    MutexLock(&io->statusMutex);
    for (int i = 0; i < BoardTemperatureCount; ++i)
        StatusSetFloat(io, StatusTemperatures + i, BoardMonitor.temperatures[i].load());
    for (int i = 0; i < BoardVoltageCount; ++i)
        StatusSetFloat(io, StatusVoltages + i, BoardMonitor.voltages[i].load());
    ClockSyncReadout clock = ClockSyncResults(&ClockSync);
    StatusSetFloat(io, StatusClockRate, float(clock.rate));
    StatusSetFloat(io, StatusClockOffset, float(clock.offset));
    StatusSerialise(io, out);
    MutexUnlock(&io->statusMutex);
    float temperatures[BoardTemperatureCount];
    float voltages[BoardVoltageCount];
    UpdateBoardHealth();
    ReadBoardHealth(temperatures, voltages);
}

// Header words first..last (inclusive) all finite floats. A level, rate,
// limit or factor that is not finite is refused with the whole command.
bool WordsFinite(const CommandHeader* h, int first, int last) {
    for (int w = first; w <= last; ++w)
        if (!std::isfinite(h->FloatWord(w))) return false;
    return true;
}

// Rate and lengths, only while stopped.
void SetRateAndLengths(SyscheckBuffer* b, const CommandHeader* h) {
    SyscheckIO* io = b->io;
    float rate = h->FloatWord(3);
    // A rate that is not finite would be reported back as such and run the
    // board at an arbitrary rate: the command is refused, nothing changes.
    if (!std::isfinite(rate)) return;
    if (rate < 10000.0f) rate = 10000.0f;
    if (rate > 108000.0f) rate = 108000.0f;
    io->sampleRate.store(double(rate));
    int32_t block = h->IntWord(7);
    if (block < 64) block = 64;
    if (block > 1024) block = 1024;
    int32_t frame = h->IntWord(6);
    if (frame > 0xFFF80) frame = 0xFFF80;
    frame -= frame % block;
    if (frame < block) frame = block;
    io->blockLength.store(block);
    io->frameLength.store(frame);
    b->maximumFrequency.store(float(h->IntWord(4)));
}

}  // namespace

int SyscheckPostBufferParams(SyscheckBuffer* b) {
    return MailboxPostWait(&b->sineMailbox, 1, StatSyscheckPostTimeout);
}

int SyscheckPostIOParams(SyscheckIO* io) {
    return MailboxPostWait(&io->ioMailbox, 1, StatSyscheckPostTimeout);
}

int SyscheckPostChannelParams(SyscheckIO* io) {
    return MailboxPostWait(&io->channelMailbox, 1, StatSyscheckPostTimeout);
}

void SyscheckInit() {
    SyscheckBuffer* b = &SyscheckBufferRecord;
    SyscheckIO* io = &SyscheckIORecord;
    ThreadControlInit(&b->control);
    IOThreadControlInit(&io->control);
    MailboxInit(&b->sineMailbox);
    MailboxInit(&io->ioMailbox);
    MailboxInit(&io->channelMailbox);
    MutexInit(&b->capturedMutex);
    MutexInit(&io->statusMutex);
    b->maximumFrequency.store(0.0f);
    b->frequency.store(0.0f);
    b->amplitude.store(0.0f);
    b->accelerationLimit.store(0.0);
    b->velocityFactor.store(0.0);
    b->displacementFactor.store(0.0);
    b->captured = nullptr;
    b->capturedLength = 0;
    b->io = io;
    io->sampleRate.store(40000.0);
    io->blockLength.store(256);
    io->frameLength.store(4096);
    for (auto& w : io->clockResults) w.store(0);
    io->resultsReady.store(0);
    for (auto& r : io->results) r.store(0.0f);
    io->request.store(0);
    io->upRate.store(0.0f);
    io->downRate.store(0.0f);
    io->relativeBandwidth.store(0.0f);
    io->maximumBandwidth.store(0.0f);
    io->holdRequest.store(0);
    io->clearFaultsRequest.store(0);
    io->rampDownRequest.store(0);
    for (int c = 0; c < SyscheckChannels; ++c) {
        io->channelKind[c].store(0);
        io->channelFactor[c].store(0.0f);
    }
    for (auto& w : io->status) w.store(0);
    std::memset(io->slot, 0, sizeof io->slot);
}

void SyscheckHandleCommand(int sock, const CommandHeader* h, char* buffer, int32_t capacity) {
    SyscheckBuffer* b = &SyscheckBufferRecord;
    SyscheckIO* io = b->io;
    char* out = buffer + ReplyHeaderBytes;
    uint32_t length = 0;
    uint32_t status = 0;

    if (h->code == StopBroadcastCode) {
        if (Running(b)) StopWithRampDown(b);
        return;
    }
    if (h->code < CodeStart || h->code > CodeResults) {
        ModeUnservedReply(sock, h, buffer);
        return;
    }

    switch (h->code) {
    case CodeStart:
        if (!Running(b)) status = StartSyscheckBufferThread(b) ? 1 : 0;
        break;
    case CodeStop:
        if (Running(b)) status = uint32_t(StopWithRampDown(b));
        break;
    case CodeDriveOff:
        if (Running(b)) {
            MailboxLock(&b->sineMailbox);
            KeptWords kept;
            kept.Store(&b->amplitude, 0.0f);
            status = uint32_t(SyscheckPostBufferParams(b));
            if (status == 0) kept.PutBack();
            MailboxUnlock(&b->sineMailbox);
        }
        break;
    case CodeSetIO:
        if (IOExists(io) && WordsFinite(h, 3, 6)) {
            MailboxLock(&io->ioMailbox);
            KeptWords kept;
            kept.Store(&io->upRate, h->FloatWord(3));
            kept.Store(&io->downRate, h->FloatWord(4));
            kept.Store(&io->relativeBandwidth, h->FloatWord(5));
            kept.Store(&io->maximumBandwidth, h->FloatWord(6));
            status = uint32_t(SyscheckPostIOParams(io));
            if (status == 0) kept.PutBack();
            MailboxUnlock(&io->ioMailbox);
        }
        break;
    case CodeSetSine:
        if (Running(b) && WordsFinite(h, 3, 7)) {
            MailboxLock(&b->sineMailbox);
            KeptWords kept;
            kept.Store(&b->frequency, h->FloatWord(3));
            kept.Store(&b->amplitude, h->FloatWord(4));
            kept.Store(&b->accelerationLimit, double(h->FloatWord(5)));
            kept.Store(&b->velocityFactor, double(h->FloatWord(6)));
            kept.Store(&b->displacementFactor, double(h->FloatWord(7)));
            status = uint32_t(SyscheckPostBufferParams(b));
            if (status == 0) kept.PutBack();
            MailboxUnlock(&b->sineMailbox);
        }
        break;
    case CodeGetIO:
        if (IOExists(io)) {
            MailboxLock(&io->ioMailbox);
            PutF32(out, io->upRate.load());
            PutF32(out + 4, io->downRate.load());
            PutF32(out + 8, io->relativeBandwidth.load());
            PutF32(out + 12, io->maximumBandwidth.load());
            MailboxUnlock(&io->ioMailbox);
            length = 16;
            status = 1;
        }
        break;
    case CodeGetSine:
        if (Running(b)) {
            MailboxLock(&b->sineMailbox);
            PutF32(out, b->frequency.load());
            PutF32(out + 4, b->amplitude.load());
            PutF32(out + 8, float(b->accelerationLimit.load()));
            PutF32(out + 12, float(b->velocityFactor.load()));
            PutF32(out + 16, float(b->displacementFactor.load()));
            MailboxUnlock(&b->sineMailbox);
            length = 20;
            status = 1;
        }
        break;
    case CodeStatus:
        length = SyscheckStatusBytes;
        if (IOExists(io)) {
            StatusRead(io, out);
            status = 1;
        } else {
            std::memset(out, 0, SyscheckStatusBytes);
        }
        break;
    case CodeCaptured: {
        int32_t n = h->IntWord(3);
        bool running = Running(b);
        int64_t frameBytes = int64_t(16) * io->frameLength.load();
        if (n < 1 || n > capacity || (running && n > frameBytes)) break;
        length = uint32_t(n);
        std::memset(out, 0, size_t(n));
        if (running) {
            MutexLock(&b->capturedMutex);
            if (b->captured != nullptr && int64_t(n) <= int64_t(16) * b->capturedLength) {
                for (int32_t i = 0; i < n / 4; ++i) PutF32(out + 4 * i, b->captured[i]);
                if (n % 4 != 0) {
                    char last[4];
                    PutF32(last, b->captured[n / 4]);
                    std::memcpy(out + 4 * (n / 4), last, size_t(n % 4));
                }
                status = 1;
                StatusSetWord(io, StatusCaptured, 0);
            }
            MutexUnlock(&b->capturedMutex);
        }
        break;
    }
    case CodeSetRate:
        if (!Running(b)) SetRateAndLengths(b, h);
        break;
    case CodeGetRate: {
        std::memset(out, 0, 44);
        PutF32(out, float(io->sampleRate.load()));
        PutI32(out + 4, TruncatedWord(b->maximumFrequency.load()));
        PutI32(out + 8, io->frameLength.load());
        PutI32(out + 12, io->frameLength.load());
        PutI32(out + 16, SyscheckRecordPacketLength());
        for (int i = 0; i < 5; ++i) PutI32(out + 24 + 4 * i, io->clockResults[i].load());
        length = 44;
        status = ChannelScaling.calibrationSet.load() != 0 ? 1 : 2;
        break;
    }
    case CodeSetChannels:
        if (Running(b) && WordsFinite(h, 7, 10)) {
            MailboxLock(&io->channelMailbox);
            KeptWords kept;
            for (int c = 0; c < SyscheckChannels; ++c) {
                kept.Store(&io->channelKind[c], h->IntWord(3 + c));
                kept.Store(&io->channelFactor[c], h->FloatWord(7 + c));
            }
            status = uint32_t(SyscheckPostChannelParams(io));
            if (status == 0) kept.PutBack();
            MailboxUnlock(&io->channelMailbox);
        }
        break;
    case CodeRequest:
        if (IOExists(io)) io->request.store(1);
        break;
    case CodeHold:
        if (Running(b) && IOExists(io)) {
            // The hold request goes with its own post: one that is not taken
            // is withdrawn with its word, and the amplitude stays as it is
            // (answered 0, with the level playing now). Once the I/O thread
            // froze its target, the level it reported becomes the amplitude;
            // an amplitude not taken leaves the old one, which the target
            // goes back to after the freeze.
            MailboxLock(&io->ioMailbox);
            KeptWords hold;
            hold.Store(&io->holdRequest, 1);
            const int held = SyscheckPostIOParams(io);
            if (held == 0) hold.PutBack();
            MailboxUnlock(&io->ioMailbox);
            MutexLock(&io->statusMutex);
            float level = StatusFloat(io, StatusLevel);
            MutexUnlock(&io->statusMutex);
            if (held != 0) {
                MailboxLock(&b->sineMailbox);
                KeptWords kept;
                kept.Store(&b->amplitude, level);
                status = uint32_t(SyscheckPostBufferParams(b));
                if (status == 0) kept.PutBack();
                MailboxUnlock(&b->sineMailbox);
            }
            PutF32(out, level);
            length = 4;
        }
        break;
    case CodeClearFaults:
        if (IOExists(io)) {
            io->clearFaultsRequest.store(1);
            MutexLock(&io->statusMutex);
            for (int w = StatusDriveWord; w <= StatusFaultChannel; ++w) StatusSetWord(io, w, 0);
            MutexUnlock(&io->statusMutex);
        }
        break;
    case CodeResults: {
        MailboxLock(&io->ioMailbox);
        uint32_t begin = TimeMicros();
        while (io->resultsReady.load() == 0 && TimeMicros() - begin < RampDownMicros) SyscheckPostIOParams(io);
        MailboxUnlock(&io->ioMailbox);
        for (int i = 0; i < 5; ++i) PutF32(out + 4 * i, io->results[i + 1].load());
        PutF32(out + 20, io->results[0].load());
        length = 24;
        status = uint32_t(io->resultsReady.load());
        break;
    }
    default:
        break;
    }
    Reply(sock, h, buffer, h->code, length, status);
}

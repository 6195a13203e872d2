// The replay mode's command set, served on the main thread. The handler
// computes nothing: it checks that the thread owning a setting exists, copies
// the host's words into the two records and hands them over.
#include <cmath>
#include <cstring>
#include <limits>

#include "board/ChannelScaling.h"
#include "core/CommandWire.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"
#include "modes/ModeStop.h"
#include "modes/replay/Replay.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

// The I/O side's single record. ReplayInit links it to the buffer record, and the handler reaches
// it through that link.
ReplayIO ReplayIORecord;

namespace {

// Unserved tests the range from CodeStart to CodeWaitResult and lists the gaps inside it, so a new
// code at either end or in a gap needs a change there too.
constexpr uint32_t CodeStart = 0x55AA4000u;
constexpr uint32_t CodeStop = 0x55AA4001u;
constexpr uint32_t CodeDriveOff = 0x55AA4003u;
constexpr uint32_t CodeRun = 0x55AA4004u;
constexpr uint32_t CodeHalt = 0x55AA4005u;
constexpr uint32_t CodeControl = 0x55AA4008u;
constexpr uint32_t CodeLevel = 0x55AA4009u;
constexpr uint32_t CodeGetControl = 0x55AA400Au;
constexpr uint32_t CodeGetLevel = 0x55AA400Bu;
constexpr uint32_t CodeStatus = 0x55AA400Cu;
constexpr uint32_t CodeWeights = 0x55AA400Eu;
constexpr uint32_t CodeDriveLimits = 0x55AA400Fu;
constexpr uint32_t CodeGetDriveLimits = 0x55AA4010u;
constexpr uint32_t CodeNothing = 0x55AA4014u;
constexpr uint32_t CodeSpectra = 0x55AA4015u;
constexpr uint32_t CodeConfigure = 0x55AA4016u;
constexpr uint32_t CodeGetConfiguration = 0x55AA4017u;
constexpr uint32_t CodeDriveGain = 0x55AA4018u;
constexpr uint32_t CodePreload = 0x55AA4019u;
constexpr uint32_t CodeSync = 0x55AA401Au;
constexpr uint32_t CodeUpload = 0x55AA401Bu;
constexpr uint32_t CodeBand = 0x55AA401Cu;
constexpr uint32_t CodeGetBand = 0x55AA401Du;
constexpr uint32_t CodeChannelLimits = 0x55AA401Eu;
constexpr uint32_t CodeResetAlarms = 0x55AA401Fu;
constexpr uint32_t CodePlaylist = 0x55AA4020u;
constexpr uint32_t CodeMark = 0x55AA4021u;
constexpr uint32_t CodeSeek = 0x55AA4022u;
constexpr uint32_t CodeWaitResult = 0x55AA4023u;

// Four seconds: the bound on the handler's own polling loops, checked between posts, so the last
// post's wait can run past it.
constexpr uint32_t WaitMicros = 4000000;
constexpr float StopDownRate = 40.0f;

// The thread handle stands for the whole buffer side: commands that need that thread test this
// first and answer status 0 without it.
bool BufferExists(const ReplayBuffer* b) {
    return b->control.handle.valid;
}

// A level, rate, factor or limit that is not a number never reaches the
// drive: a command carrying one among the float words it takes is refused
// whole, as a bad length or count is (no effect, status 0).
bool FloatWordsFinite(const CommandHeader* h, int first, int last) {
    // Both ends are included, and the numbers are the header's word numbers, not offsets from the
    // first float.
    for (int i = first; i <= last; ++i)
        if (!std::isfinite(h->FloatWord(i))) return false;
    return true;
}

bool SyncWordsFinite(const CommandHeader* h) {
    // Words 3, 6, 9 and 10 are left out because Sync reads them as integers. Tested as a float,
    // the integer -1 (0xFFFFFFFF) is not a number and would refuse a valid command.
    for (int i : {4, 5, 7, 8, 11, 12, 13, 14})
        if (!std::isfinite(h->FloatWord(i))) return false;
    return true;
}

bool IOExists(const ReplayIO* io) {
    return io->control.thread.alive.load(std::memory_order_acquire) != 0;
}

// True for codes outside the range and for the gaps within it. CodeNothing and CodePreload are not
// among them: they get the ordinary reply with status 0.
bool Unserved(uint32_t code) {
    if (code < CodeStart || code > CodeWaitResult) return true;
    switch (code) {
    case 0x55AA4002u:
    case 0x55AA4006u:
    case 0x55AA4007u:
    case 0x55AA400Du:
    case 0x55AA4011u:
    case 0x55AA4012u:
    case 0x55AA4013u:
        return true;
    default:
        return false;
    }
}

// The low half comes first and the sign is in the high word: 0xFFFFFFF6 followed by 0xFFFFFFFF is
// -10.
int64_t Word64(const CommandHeader* h, int low) {
    return int64_t(uint64_t(h->Word(low)) | uint64_t(h->Word(low + 1)) << 32);
}

// The stop: the drive monitor's noise, when it plays, ends first on its own
// shut-down ramp (the drive RMS below leaves it out). A drive still above
// the floor is ramped down (run bits 0, rates raised to at least 40 dB/s),
// the handler posting until the silence has been played through the
// output's queue; only a stream that no longer moves ends the wait early.
void StopPath(ReplayBuffer* b) {
    ReplayIO* io = b->io;
    StopDriveMonitorFirst();
    if (ReplayStatusFloat(io, ReplayStatusDriveRms) > LevelFloor) {
        int32_t verbosity = Verbosity.load();
        // Held for the whole ramp, because the posts made while waiting go through this mailbox
        // and need the lock.
        MailboxLock(&io->levelMailbox);
        io->runBits.store(0);
        // A down-rate that is not a number passes no comparison: it is raised too.
        float down = io->downRate.load();
        if (!(down >= StopDownRate)) io->downRate.store(down = StopDownRate);
        // The up-rate is kept no slower than the down-rate: 20 and 20 become 40 and 40, while a
        // down-rate of 60 stays and lifts an up-rate of 20 to 60.
        if (!(io->upRate.load() >= down)) io->upRate.store(down);
        Verbosity.store(1);
        PlayedOutputWaitSilent(&PlayedOutput, io->control.thread.alive, [io] { ReplayPostIOParams(io, 1); });
        // The level saved before the ramp is put back, so the lowered verbosity lasts only while
        // the ramp is being posted.
        Verbosity.store(verbosity);
        MailboxUnlock(&io->levelMailbox);
    }
    // Reached with or without a ramp. A drive under the floor may still have output queued, so
    // this waits for silence too, sleeping instead of posting, before the thread is stopped.
    PlayedOutputWaitSilent(&PlayedOutput, io->control.thread.alive, [] { SleepMillis(2); });
    StopReplayBufferThread(b);
}

void StatusRead(ReplayIO* io, char* out) {
    // The board and clock readings are refreshed and the block is copied out under one lock, which
    // CodeResetAlarms also takes, so a reply cannot show the alarm words half cleared by it.
    MutexLock(&io->statusMutex);
    for (int i = 0; i < BoardTemperatureCount; ++i)
        ReplayStatusSetFloat(io, ReplayStatusTemperatures + i, BoardMonitor.temperatures[i].load());
    for (int i = 0; i < BoardVoltageCount; ++i)
        ReplayStatusSetFloat(io, ReplayStatusVoltages + i, BoardMonitor.voltages[i].load());
    ClockSyncReadout clock = ClockSyncResults(&ClockSync);
    ReplayStatusSetFloat(io, ReplayStatusClockRate, float(clock.rate));
    ReplayStatusSetFloat(io, ReplayStatusClockOffset, float(clock.offset));
    ReplayStatusSerialise(io, out);
    MutexUnlock(&io->statusMutex);
}

void Configure(ReplayBuffer* b, const CommandHeader* h, uint32_t* status) {
    ReplayConfiguration c;
    // A refused configuration returns before any store, leaving the previous one whole and the
    // status 0.
    if (!ReplayConfigurationFromWords(h->words, &c)) return;
    ReplayIO* io = b->io;
    // Plain stores without a mailbox are enough here, because the handler calls this only while
    // the I/O thread is not alive.
    io->sampleRate.store(c.sampleRate);
    io->frameLength.store(c.frameLength);
    io->hop.store(c.hop);
    io->boardBlockLength.store(c.boardBlockLength);
    b->windowType.store(c.windowType);
    b->highestFrequency.store(c.highestFrequency);
    *status = 1;
}

// One answer for both halves: the buffer thread's half is posted first and
// waited for; only once it is taken are the I/O thread's words written and
// posted (the I/O thread takes them at its next sub-block). On 0 the buffer
// thread's words are put back and the I/O thread's were never written.
void Sync(ReplayBuffer* b, const CommandHeader* h, uint32_t* status) {
    ReplayIO* io = b->io;
    const int32_t selector = h->IntWord(3);
    const int32_t cycles = h->IntWord(6);
    // Locking needs both a selector of 0 or more and a positive cycle count. Otherwise the buffer
    // side gets 0 cycles and the I/O side gets reference input -1, so both halves agree that there
    // is no lock.
    const bool locked = selector >= 0 && cycles > 0;

    MailboxLock(&b->syncMailbox);
    // The old values are read under the mailbox lock, before the first write, so that a post that
    // is not taken can be undone exactly.
    const int32_t cyclesBefore = b->cyclesPerPass;
    const float gainBefore = b->positionLockGain, bandBefore = b->positionDeadBand, speedBefore = b->speed;
    b->cyclesPerPass = locked ? cycles : 0;
    b->positionLockGain = h->FloatWord(12);
    b->positionDeadBand = h->FloatWord(14);
    b->speed = h->FloatWord(8);
    const int taken = ReplayPostSyncParams(b);
    if (!taken) {
        b->cyclesPerPass = cyclesBefore;
        b->positionLockGain = gainBefore;
        b->positionDeadBand = bandBefore;
        b->speed = speedBefore;
    }
    MailboxUnlock(&b->syncMailbox);
    *status = uint32_t(taken);
    if (!taken) return;

    MailboxLock(&io->syncMailbox);
    // The low two bits choose the input, and a selector of 0x10000 or more also asks for a
    // detector restart: 0x10002 means input 2 with a restart, 2 means input 2 without one.
    // Unlocked, the restart word keeps its value.
    io->referenceInput.store(locked ? (selector & 3) : -1);
    if (locked) io->detectorRestart.store(selector >= 0x10000 ? 1 : 0);
    io->armLevel.store(h->FloatWord(4));
    io->triggerLevel.store(h->FloatWord(5));
    io->phaseOffset.store(h->FloatWord(7));
    io->groups.store(h->IntWord(9));
    io->crossings.store(h->IntWord(10));
    io->frequencyLockGain.store(h->FloatWord(11));
    io->frequencyDeadBand.store(h->FloatWord(13));
    // The same word 8 went to the buffer thread above, so the two threads work from one speed.
    io->speed.store(h->FloatWord(8));
    // Not waited for: the answer was settled by the buffer thread's half.
    MailboxPostNoWait(&io->syncMailbox);
    MailboxUnlock(&io->syncMailbox);
}

void Upload(ReplayBuffer* b, const CommandHeader* h, const char* payload, uint32_t* status) {
    MutexLock(&b->uploadMutex);
    // A line takes 8 bytes, one float of magnitude and one of phase. A frame length of 1024 needs
    // 512 lines, that is 4096 bytes.
    const int32_t count = h->length > 0 ? h->length / 8 : 0;
    // The sizes first: a header may announce more than the command buffer
    // holds (its payload was dropped), and only then the values.
    const bool fits = h->length > 0 && h->length <= CommandPayloadCapacity &&
                      2 * int64_t(count) == ReplayFrameLengthInUse(b->io) && count <= b->uploadLines &&
                      b->uploadMagnitude != nullptr;
    bool finite = true;
    // The test of fits comes first so that a payload that was dropped or has the wrong size is
    // never read. The scan stops at the first value that is not finite.
    for (int32_t i = 0; fits && i < 2 * count && finite; ++i) finite = std::isfinite(GetF32(payload + 4 * i));
    if (!finite) {
        // A value that is not a number is refused whole: the upload taken
        // earlier stays as it was, valid or not.
        MutexUnlock(&b->uploadMutex);
        return;
    }
    // From here the earlier upload is gone. An empty command is the way to clear it and answers 1;
    // a size that does not fit also leaves no valid upload, but answers 0.
    b->uploadValid = 0;
    if (h->length == 0) {
        *status = 1;
    } else if (fits) {
        // All magnitudes come first, then all phases: with 512 lines the phases start at byte
        // 2048.
        for (int32_t i = 0; i < count; ++i) {
            b->uploadMagnitude[i] = GetF32(payload + 4 * i);
            b->uploadPhase[i] = GetF32(payload + 4 * (count + i));
        }
        // Set only once both arrays are filled, within the same hold of the mutex as the copy.
        b->uploadValid = 1;
        *status = 1;
    }
    MutexUnlock(&b->uploadMutex);
}

void Playlist(ReplayBuffer* b, const CommandHeader* h, const char* payload) {
    int32_t n = h->IntWord(3);
    // The announced count must agree with the payload's length, which keeps the reads below inside
    // what was sent.
    if (n < 1 || n > ReplayPlaylistMax || n != h->length / ReplayPlaylistEntryBytes) return;
    // Any entry's gain can reach the drive: a run may start at any entry.
    for (int32_t i = 0; i < n; ++i)
        if (!std::isfinite(GetF32(payload + ReplayPlaylistEntryBytes * i + 8))) return;
    // The whole list has been checked by now, so a refused one leaves the old playlist in place.
    // Entries and count change under one lock, and a reader holding it never finds a count that
    // belongs to another list.
    MutexLock(&b->playlistMutex);
    for (int32_t i = 0; i < n; ++i) {
        ReplayPlaylistEntry e;
        ReplayPlaylistEntryDecode(&e, payload + ReplayPlaylistEntryBytes * i);
        b->playlist.control[i] = e.control;
        b->playlist.source[i] = e.source;
        b->playlist.gain[i] = e.gain;
        b->playlist.length[i] = e.count;
    }
    b->playlist.count = n;
    MutexUnlock(&b->playlistMutex);
}

void Spectra(ReplayBuffer* b, const CommandHeader* h, char* out, int32_t capacity, uint32_t* length,
             uint32_t* status) {
    int32_t bytes = h->IntWord(3);
    // The host names the size it wants. One that the reply buffer cannot hold gets an empty reply,
    // as the length is still 0.
    if (bytes < 1 || bytes > capacity) return;
    // Eight spectra of N/2 floats are 8 * N/2 * 4 = 16 * N bytes: 16384 for a frame length of
    // 1024.
    int64_t expected = int64_t(16) * ReplayFrameLengthInUse(b->io);
    if (!BufferExists(b) || bytes != expected) {
        // A size that does not match, or no buffer thread, still gets as many bytes as were asked
        // for, all zero, with status 0 to tell them from real spectra.
        std::memset(out, 0, size_t(bytes));
        *length = uint32_t(bytes);
        return;
    }
    MutexLock(&b->spectraMutex);
    // The buffer is tested again under its lock, since its line count is kept apart from the frame
    // length: 512 lines give 32 * 512 = 16384 bytes. A mismatch sends nothing.
    if (b->spectra != nullptr && int64_t(32) * b->spectraLines == bytes) {  // 8 spectra of N/2 floats
        for (int32_t i = 0; i < bytes / 4; ++i) PutF32(out + 4 * i, b->spectra[i]);
        // Reading consumes the ready mark; it is cleared under the spectra lock, together with the
        // copy.
        ReplayStatusSet(b->io, ReplayStatusSpectraReady, 0);
        *length = uint32_t(bytes);
        *status = 1;
    }
    MutexUnlock(&b->spectraMutex);
}

}  // namespace

// Puts both records into a defined idle state: no run, no lock, drive gain 0. It must run before
// the first command, because the handler follows b->io without testing it.
void ReplayInit() {
    ReplayBuffer* b = &ReplayBufferRecord;
    ReplayIO* io = &ReplayIORecord;
    ThreadControlInit(&b->control);
    IOThreadControlInit(&io->control);
    MailboxInit(&b->runMailbox);
    MailboxInit(&b->seekMailbox);
    MailboxInit(&b->controlMailbox);
    MailboxInit(&b->syncMailbox);
    MailboxInit(&b->secondSyncMailbox);
    MailboxInit(&io->levelMailbox);
    MailboxInit(&io->weightsMailbox);
    MailboxInit(&io->syncMailbox);
    // A mutex that is already valid is kept, so a repeated call does not initialise it a second
    // time.
    if (!b->playlistMutex.valid) MutexInit(&b->playlistMutex);
    if (!b->uploadMutex.valid) MutexInit(&b->uploadMutex);
    if (!b->spectraMutex.valid) MutexInit(&b->spectraMutex);
    if (!io->statusMutex.valid) MutexInit(&io->statusMutex);

    b->io = io;
    b->runWord = 0;
    b->request = ReplayRunRequest{};
    // The cleared request would have loopTop 0, which names the first loop level; -1 means no
    // loops, as in the decoder.
    b->request.loopTop = -1;
    b->markRequest = 0;
    b->rewindAmount = 0;
    b->skipAmount = 0;
    b->playlist.count = 0;
    b->highestFrequency.store(0.0f);
    b->windowType.store(0);
    b->freeze.store(0);
    b->magnitudeGain.store(0.0f);
    b->phaseGain.store(0.0f);
    b->magnitudeThreshold.store(0.0f);
    b->phaseThreshold.store(0.0f);
    b->driveGain.store(0.0f);
    b->averagingTarget.store(0.0f);
    b->averagingRestart.store(0.0f);
    for (auto& e : b->band) e.store(0.0f);
    b->upRate.store(0.0f);
    b->uploadValid = 0;
    b->cyclesPerPass = 0;
    b->positionLockGain = 0.001f;
    b->positionDeadBand = 0.0f;
    b->speed = 1.0f;

    io->sampleRate.store(10000.0);
    io->frameLength.store(1024);
    // ReplayHopInUse turns a hop of 0 into the full frame length, so the default hop is 1024.
    io->hop.store(0);
    io->boardBlockLength.store(512);
    io->channelCount.store(ReplayChannels);
    for (auto& w : io->clockResults) w.store(0);
    io->resultWord.store(0);
    for (auto& r : io->results) r.store(0.0f);
    io->chainLatency.store(0);
    io->queueLatency.store(0);
    io->driveActive.store(0);
    io->preloadRequest.store(0);
    io->averagingNumber.store(1.0f);
    io->downRate.store(20.0f);
    io->upRate.store(20.0f);
    io->allowance.store(1.4f);
    io->level6.store(0.0f);
    io->controlAbort.store(0.0f);
    io->referenceLimit.store(0.0f);
    io->level9.store(0.0f);
    io->initialLevel.store(0.0f);
    io->driveLimit.store(0.0f);
    io->stage1.store(0.2f);
    io->stage2.store(0.5f);
    io->runBits.store(0);
    io->alarmReset.store(0);
    // 1e20 is far beyond any real level, so the limits bound nothing until the host sends its own.
    // The staged copies start equal to the live ones, with no bit set to install them.
    for (auto& d : io->driveLimits) d.store(1e20f);
    io->limitsStaged.store(0);
    for (auto& d : io->stagedDriveLimits) d.store(1e20f);
    for (int c = 0; c < ReplayChannels; ++c) {
        io->stagedLimitEnable[c].store(0);
        io->stagedRmsAbort[c].store(1e20f);
        io->stagedPeakAbort[c].store(1e20f);
        // Only the first channel counts until the host sends weights.
        io->weights[c].store(c == 0 ? 1.0f : 0.0f);
        io->limitEnable[c].store(0);
        io->rmsAbort[c].store(1e20f);
        io->peakAbort[c].store(1e20f);
    }
    // The value Sync also writes when the host asks for no lock.
    io->referenceInput.store(-1);
    io->detectorRestart.store(0);
    io->armLevel.store(-0.5f);
    io->triggerLevel.store(0.0f);
    io->phaseOffset.store(0.0f);
    io->groups.store(10);
    io->crossings.store(10);
    io->frequencyLockGain.store(0.001f);
    io->frequencyDeadBand.store(0.0001f);
    io->speed.store(1.0f);
    for (auto& w : io->status) w.store(0);
    std::memset(io->slot, 0, sizeof io->slot);
}

// Status 0 with no data is the default, and a case raises them only when it has done its work.
// Apart from the stop broadcast and unserved codes, all paths meet at the single Reply at the end.
void ReplayHandleCommand(int sock, const CommandHeader* h, char* buffer, int32_t capacity) {
    ReplayBuffer* b = &ReplayBufferRecord;
    ReplayIO* io = b->io;
    char* out = buffer + ReplyHeaderBytes;
    // Payload and reply share the same bytes. A case may therefore not write to out before it has
    // finished with the payload; those that read it (run, upload, playlist) put nothing in out.
    const char* payload = out;  // read before the reply overwrites it
    uint32_t length = 0;
    uint32_t status = 0;

    // The broadcast runs the same stop as CodeStop but sends no reply.
    if (h->code == StopBroadcastCode) {
        if (BufferExists(b)) StopPath(b);
        return;
    }
    if (Unserved(h->code)) {
        ModeUnservedReply(sock, h, buffer);
        return;
    }
    // Taken once, before the switch: they describe the threads as the command found them, not
    // after a start or stop.
    const bool buffer_ = BufferExists(b);
    const bool ioThread = IOExists(io);

    switch (h->code) {
    case CodeStart:
        // A start while the buffer thread exists changes nothing and answers 0.
        if (!buffer_) status = StartReplayBufferThread(b) ? 1 : 0;
        break;
    case CodeStop:
        if (buffer_) {
            StopPath(b);
            status = 1;
        }
        break;
    case CodeDriveOff:
        if (buffer_) {
            MailboxLock(&io->levelMailbox);
            // Clears the run bits but leaves both threads alive and the rates as set, unlike
            // StopPath. Status 1 says the post was made, not that the drive is already silent.
            io->runBits.store(0);
            ReplayPostIOParams(io, 0);
            MailboxUnlock(&io->levelMailbox);
            status = 1;
        }
        break;
    case CodeRun:
        if (buffer_) status = uint32_t(ReplayPostStart(b, h->words, payload, h->length));
        break;
    case CodeHalt:
        if (buffer_) status = uint32_t(ReplayPostHalt(b));
        break;
    case CodeControl:
        if (buffer_ && FloatWordsFinite(h, 4, 10)) {
            // The lock spans all the stores and the signal. The read-back below takes it too and
            // so returns one command's settings, never a mixture.
            MailboxLock(&b->controlMailbox);
            b->freeze.store(h->IntWord(3));
            b->magnitudeGain.store(h->FloatWord(4));
            b->phaseGain.store(h->FloatWord(5));
            b->magnitudeThreshold.store(h->FloatWord(6));
            b->phaseThreshold.store(h->FloatWord(7));
            b->driveGain.store(h->FloatWord(8));
            b->averagingTarget.store(h->FloatWord(9));
            b->averagingRestart.store(h->FloatWord(10));
            ReplaySignalControlUpdate(b);
            MailboxUnlock(&b->controlMailbox);
            status = 1;
        }
        break;
    case CodeLevel:
        if (ioThread && FloatWordsFinite(h, 3, 13)) {
            MailboxLock(&io->levelMailbox);
            // Only the two low bits are kept: 7 becomes 3, and 4 becomes 0, which counts as no
            // run.
            int32_t bits = h->IntWord(14) & 3;
            // A restart never meets a drive that is still ramping down.
            if (io->runBits.load() == 0 && io->driveActive.load() != 0 && bits != 0) {
                // The new rates and levels are written only after this wait, so the ramp in
                // progress ends with the old ones. After four seconds they are written even if the
                // drive is still active.
                uint32_t begin = TimeMicros();
                while (io->driveActive.load() != 0 && TimeMicros() - begin < WaitMicros) ReplayPostIOParams(io, 1);
            }
            io->downRate.store(h->FloatWord(3));
            io->upRate.store(h->FloatWord(4));
            io->allowance.store(h->FloatWord(5));
            io->level6.store(h->FloatWord(6));
            io->controlAbort.store(h->FloatWord(7));
            io->referenceLimit.store(h->FloatWord(8));
            io->level9.store(h->FloatWord(9));
            io->initialLevel.store(h->FloatWord(10));
            io->driveLimit.store(h->FloatWord(11));
            io->stage1.store(h->FloatWord(12));
            io->stage2.store(h->FloatWord(13));
            io->runBits.store(bits);
            // The up-rate is kept in both records, so the buffer thread is signalled as well as
            // the I/O thread.
            b->upRate.store(h->FloatWord(4));
            ReplaySignalControlUpdate(b);
            ReplayPostIOParams(io, 0);
            MailboxUnlock(&io->levelMailbox);
            status = 1;
        }
        break;
    case CodeGetControl:
        if (buffer_) {
            MailboxLock(&b->controlMailbox);
            PutI32(out, b->freeze.load());
            PutF32(out + 4, b->magnitudeGain.load());
            PutF32(out + 8, b->phaseGain.load());
            PutF32(out + 12, b->magnitudeThreshold.load());
            PutF32(out + 16, b->phaseThreshold.load());
            PutF32(out + 20, b->driveGain.load());
            PutF32(out + 24, b->averagingTarget.load());
            PutF32(out + 28, b->averagingRestart.load());
            MailboxUnlock(&b->controlMailbox);
            length = 32;
            status = 1;
        }
        break;
    case CodeGetLevel:
        if (ioThread) {
            MailboxLock(&io->levelMailbox);
            // The same order as words 3 to 14 of CodeLevel: eleven floats, then the run bits at
            // byte 44, 48 bytes in all.
            const float values[11] = {io->downRate.load(),      io->upRate.load(),       io->allowance.load(),
                                      io->level6.load(),        io->controlAbort.load(), io->referenceLimit.load(),
                                      io->level9.load(),        io->initialLevel.load(), io->driveLimit.load(),
                                      io->stage1.load(),        io->stage2.load()};
            for (int i = 0; i < 11; ++i) PutF32(out + 4 * i, values[i]);
            PutI32(out + 44, io->runBits.load());
            MailboxUnlock(&io->levelMailbox);
            length = 48;
            status = 1;
        }
        break;
    case CodeStatus:
        // Set before the thread is tested, so the reply has its full size either way; without the
        // I/O thread it is zeros with status 0.
        length = ReplayStatusBytes;
        if (ioThread) {
            StatusRead(io, out);
            status = 1;
        } else {
            std::memset(out, 0, ReplayStatusBytes);
        }
        break;
    case CodeWeights:
        if (buffer_ && FloatWordsFinite(h, 3, 6)) {
            MailboxLock(&io->weightsMailbox);
            for (int c = 0; c < ReplayChannels; ++c) io->weights[c].store(h->FloatWord(3 + c));
            ReplaySignalScalingUpdate(io);
            MailboxUnlock(&io->weightsMailbox);
            status = 1;
        }
        break;
    case CodeDriveLimits:
        if (ioThread && FloatWordsFinite(h, 3, 6)) {
            // Staged: the I/O thread's take installs them; withdrawn, never.
            MailboxLock(&io->levelMailbox);
            for (int i = 0; i < 4; ++i) io->stagedDriveLimits[i].store(h->FloatWord(3 + i));
            // The bit is set after the four values, because it is what makes ReplayLevelInstall
            // copy them. On a failed post only this bit is cleared, not the channel limits' one.
            io->limitsStaged.fetch_or(ReplayStagedDriveLimits);
            status = uint32_t(ReplayPostIOParams(io, 1));
            if (status == 0) io->limitsStaged.fetch_and(~ReplayStagedDriveLimits);
            MailboxUnlock(&io->levelMailbox);
        }
        break;
    case CodeGetDriveLimits:
        if (ioThread) {
            MailboxLock(&io->levelMailbox);
            // Reads the live limits, not the staged ones, so the host sees what has been
            // installed.
            for (int i = 0; i < 4; ++i) PutF32(out + 4 * i, io->driveLimits[i].load());
            MailboxUnlock(&io->levelMailbox);
            length = 16;
            status = 1;
        }
        break;
    case CodeNothing:
        break;
    case CodeSpectra:
        Spectra(b, h, out, capacity, &length, &status);
        break;
    case CodeConfigure:
        // The frame length and rate are fixed while the I/O thread runs; a configuration sent then
        // has no effect and answers 0.
        if (!ioThread) Configure(b, h, &status);
        break;
    case CodeGetConfiguration:
        std::memset(out, 0, 44);
        PutF32(out, float(io->sampleRate.load()));
        PutI32(out + 4, TruncatedWord(b->highestFrequency.load()));
        // The stored words are sent as they are, not the values in use: after ReplayInit the hop
        // reads 0, although the frame length is used for it.
        PutI32(out + 8, io->frameLength.load());
        PutI32(out + 12, io->hop.load());
        PutI32(out + 16, DataServer.RecordPacketLength.load());
        PutI32(out + 20, b->windowType.load());
        for (int i = 0; i < 5; ++i) PutI32(out + 24 + 4 * i, io->clockResults[i].load());
        length = 44;
        // This command needs no thread and always succeeds, so its status tells something else: 1
        // when a calibration is set, 2 when not.
        status = ChannelScaling.calibrationSet.load() != 0 ? 1 : 2;
        break;
    case CodeDriveGain:
        if (ioThread && FloatWordsFinite(h, 3, 3)) {
            MailboxLock(&b->controlMailbox);
            // The same setting as word 8 of CodeControl, changed here without touching the others.
            b->driveGain.store(h->FloatWord(3));
            ReplaySignalControlUpdate(b);
            MailboxUnlock(&b->controlMailbox);
            status = 1;
        }
        break;
    case CodePreload:
        break;
    case CodeSync:
        if (ioThread && SyncWordsFinite(h)) Sync(b, h, &status);
        break;
    case CodeUpload:
        if (buffer_) Upload(b, h, payload, &status);
        break;
    case CodeBand:
        if (buffer_ && FloatWordsFinite(h, 3, 6)) {
            MailboxLock(&b->controlMailbox);
            for (int i = 0; i < 4; ++i) b->band[i].store(h->FloatWord(3 + i));
            ReplaySignalControlUpdate(b);
            MailboxUnlock(&b->controlMailbox);
            status = 1;
        }
        break;
    case CodeGetBand:
        if (buffer_) {
            MailboxLock(&b->controlMailbox);
            for (int i = 0; i < 4; ++i) PutF32(out + 4 * i, b->band[i].load());
            MailboxUnlock(&b->controlMailbox);
            length = 16;
            status = 1;
        }
        break;
    case CodeChannelLimits:
        if (ioThread && FloatWordsFinite(h, 7, 14)) {
            MailboxLock(&io->levelMailbox);
            for (int c = 0; c < ReplayChannels; ++c) {
                // Three groups with one word per channel: enables from word 3, RMS limits from 7,
                // peak limits from 11. The enables are integers, so the finite check above starts
                // at word 7.
                io->stagedLimitEnable[c].store(h->IntWord(3 + c));
                io->stagedRmsAbort[c].store(h->FloatWord(7 + c));
                io->stagedPeakAbort[c].store(h->FloatWord(11 + c));
            }
            io->limitsStaged.fetch_or(ReplayStagedChannelLimits);
            status = uint32_t(ReplayPostIOParams(io, 1));
            if (status == 0) io->limitsStaged.fetch_and(~ReplayStagedChannelLimits);
            MailboxUnlock(&io->levelMailbox);
        }
        break;
    case CodeResetAlarms:
        if (ioThread) {
            // The flag asks the I/O thread to reset its own state; the status words, both ends of
            // the range included, are cleared here without waiting for it.
            io->alarmReset.store(1);
            MutexLock(&io->statusMutex);
            for (int w = ReplayStatusDriveWord; w <= ReplayStatusFaultChannel; ++w) ReplayStatusSet(io, w, 0);
            MutexUnlock(&io->statusMutex);
        }
        break;
    case CodePlaylist:
        if (buffer_) Playlist(b, h, payload);
        break;
    case CodeMark:
        if (buffer_) {
            MailboxLock(&b->seekMailbox);
            const int32_t before = b->markRequest;
            b->markRequest = 1;
            status = uint32_t(ReplayPostSeek(b));
            if (status == 0) b->markRequest = before;  // withdrawn: it never takes effect
            MailboxUnlock(&b->seekMailbox);
        }
        break;
    case CodeSeek:
        if (buffer_) {
            MailboxLock(&b->seekMailbox);
            const int64_t rewind = b->rewindAmount, skip = b->skipAmount;
            // Amounts add to what the record already holds: with 100 waiting, a further 50 makes
            // 150. The sum stops at the 64-bit limits.
            b->rewindAmount = ReplaySaturatingAdd(b->rewindAmount, Word64(h, 3));
            b->skipAmount = ReplaySaturatingAdd(b->skipAmount, Word64(h, 5));
            status = uint32_t(ReplayPostSeek(b));
            // The amounts from before are put back instead of subtracting the new ones, which
            // would be wrong after a saturated sum.
            if (status == 0) {  // withdrawn: it never takes effect
                b->rewindAmount = rewind;
                b->skipAmount = skip;
            }
            MailboxUnlock(&b->seekMailbox);
        }
        break;
    case CodeWaitResult: {
        MailboxLock(&io->levelMailbox);
        // Posts repeatedly until a result word appears or four seconds have passed. No thread is
        // tested for, so without one the wait simply runs out.
        uint32_t begin = TimeMicros();
        while (io->resultWord.load() == 0 && TimeMicros() - begin < WaitMicros) ReplayPostIOParams(io, 1);
        MailboxUnlock(&io->levelMailbox);
        // Results 1 to 5 go first and result 0 last, at byte 20.
        for (int i = 0; i < 5; ++i) PutF32(out + 4 * i, io->results[i + 1].load());
        PutF32(out + 20, io->results[0].load());
        length = 24;
        // The result word itself is the status, so 0 means no result came in time, and the values
        // sent are whatever the record held.
        status = uint32_t(io->resultWord.load());
        break;
    }
    default:
        break;
    }
    Reply(sock, h, buffer, h->code, length, status);
}

// The replay mode's worker: once per frame it takes the hand-overs, walks the
// playlist, reads the next F reference samples from the field data and hands
// them, with the drive, to the I/O thread.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/BoardRates.h"
#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "dsp/DriveMonitor.h"
#include "modes/replay/Replay.h"
#include "modes/replay/ReplayCorrection.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

// Runs one worker thread between the callers that post requests and the I/O thread that plays the
// frames. StartReplayBufferThread resets the mailboxes and starts the thread, which builds a
// Worker, opens the slots and starts the I/O thread. Each pass then waits for a slot, measures the
// frame that came back in it, takes pending mailboxes and has MakeFrame refill the slot. A run
// goes from waiting through one initial frame to playing, and those states live in the playback
// record. Source data, unit state, uploads and status are shared under separate mutexes. The I/O
// thread must have ended before the slots are freed.
ReplayBuffer ReplayBufferRecord;

namespace {

// Packet words of a unit's last report (UnitState word w is packet word 5 + w).
constexpr int UnitReportFlags = 6;
constexpr int UnitReportPosition = 7;
constexpr int UnitReportStamp = 5;
// Set in a report's head word once the master has handled it, so that one report is not acted on
// twice.
constexpr uint32_t UnitReportRead = 0x800000;
constexpr uint32_t UnitFlagWaiting = 1, UnitFlagReady = 2, UnitFlagPlaying = 4;

// Everything the thread owns for one start.
struct Worker {
    ReplayBuffer* b;
    ReplayIO* io;
    // N is the frame length, F the number of new samples per frame, and K = N / 2 the number of
    // spectral lines.
    int32_t N, F, K;
    double Fs;
    ReplayPlayback pb;
    ReplayPlaylist* playlist;
    float* staging;
    float* stagingAux;
    float* frame;      // N reference samples: the oldest F go to the slot next
    float* frameAux;
    ReplayHeldHalf held;  // the previous frame's second half: sum of squares and peak
    // Private copy of the posted request, taken in TakeRun, so a later post cannot change a run
    // that is under way.
    ReplayRunRequest request;
    int32_t unitIndex;
    int32_t controlChannel;  // 0..3
    // Set on a frame with the drive on and cleared on the first one without it. That edge is what
    // invalidates the upload and tells the correction that the loop opened.
    bool closedLoop;
    bool openLoopReplay;
    float driveRms;
    ReplayCorrection correction;  // the drive correction (its own record)
};

void SlotsAllocate(ReplayIO* io, int32_t F) {
    for (ReplaySlot& s : io->slot) {
        for (float*& in : s.input) in = AllocFloat(F);
        s.drive = AllocFloat(F);
        s.reference = AllocFloat(F);
        s.aux = AllocFloat(F);
        s.levelRatio = 0.001f;
        s.silentResponse = 0;
    }
}

// The pointers are set to null after the free, so a second call does no harm. Call it only when
// the I/O thread has ended, because that thread works on these buffers.
void SlotsFree(ReplayIO* io) {
    for (ReplaySlot& s : io->slot) {
        for (float*& in : s.input) {
            std::free(in);
            in = nullptr;
        }
        std::free(s.drive);
        std::free(s.reference);
        std::free(s.aux);
        s.drive = s.reference = s.aux = nullptr;
    }
}

void WorkerFree(ReplayBuffer* b, Worker* w) {
    std::free(w->playlist);
    std::free(w->staging);
    std::free(w->stagingAux);
    std::free(w->frame);
    std::free(w->frameAux);
    ReplayCorrectionFree(&w->correction);
    // The spectra are shared outside the worker, so the pointer and the line count change together
    // under the mutex: a reader sees either a full array or none.
    MutexLock(&b->spectraMutex);
    std::free(b->spectra);
    b->spectra = nullptr;
    b->spectraLines = 0;
    MutexUnlock(&b->spectraMutex);
}

void TakeControl(Worker* w) {
    ReplayBuffer* b = w->b;
    if (!MailboxTakeBegin(&b->controlMailbox)) return;
    ReplayGainSteps(&w->pb, b->upRate.load());
    ReplayCorrectionTakeControlFrom(&w->correction, b);
    MailboxTakeEnd(&b->controlMailbox);
}

void TakeRun(Worker* w) {
    ReplayBuffer* b = w->b;
    ReplayPlayback* p = &w->pb;
    // Looked at before the monitor test, so that a running test drive is stopped only when a run
    // request is really there.
    if (b->runMailbox.pending.load() == 0) return;
    if (DriveMonitor.active.load(std::memory_order_acquire)) {
        // The monitor's test drive has the output: it is stopped first; the
        // request is taken once the monitor is idle, within the handler's wait.
        DriveMonitor.stopRequest.store(1);
        p->running = false;
        MailboxPass(&b->runMailbox);
        return;
    }
    if (!MailboxTakeBegin(&b->runMailbox)) return;
    DriveMonitor.status.store(0);
    DriveMonitor.channelBits.store(0);
    DriveMonitor.faultCode.store(0);
    // A run word of 0 is a stop. Only the run state is dropped here; MakeFrame sees running as
    // false and takes the drive off in this same pass.
    if (b->runWord == 0) {
        p->waiting = 0;
        p->initial = false;
        p->running = false;
    } else {
        for (int s = 0; s < 2; ++s) {
            SlotDriveWord[s].store(0);
            SlotEventWord[s].store(0);
        }
        // Faults from before would keep MakeFrame from setting DriveOn, so a new run clears them,
        // except for the bits in FaultSurvivesReset.
        FaultFlags.fetch_and(FaultSurvivesReset);
        FaultChannel.store(0);
        // A start that arrives during a run only resets the words and faults above; request,
        // playlist and position stay as they are.
        if (!p->running) {
            w->request = b->request;
            MutexLock(&b->playlistMutex);
            // The worker walks its own copy, so the playlist can be edited during a run and the
            // mutex is held only for the copy.
            std::memcpy(w->playlist, &b->playlist, sizeof(ReplayPlaylist));
            MutexUnlock(&b->playlistMutex);
            MutexLock(&b->uploadMutex);
            bool uploadValid = b->uploadValid != 0;
            MutexUnlock(&b->uploadMutex);
            ReplayRunStart r{w->request.startPosition, w->request.startOffset, w->request.startEntry,
                             w->request.entriesStarted, w->request.loopTop, w->request.loopIndex,
                             w->request.loopPasses};
            MutexLock(&DataServer.inboundMutex);
            ReplayRunLoad(p, r, w->playlist, &DataServer, uploadValid);
            MutexUnlock(&DataServer.inboundMutex);
            w->openLoopReplay = w->request.openLoop != 0;
        }
    }
    MailboxTakeEnd(&b->runMailbox);
}

void TakeSync(Worker* w) {
    ReplayBuffer* b = w->b;
    if (!MailboxTakeBegin(&b->syncMailbox)) return;
    ReplayPlayback* p = &w->pb;
    MutexLock(&DataServer.inboundMutex);
    // The length is copied out under the lock, so the sync calls below run without holding the
    // data server.
    uint32_t length = uint32_t(DataServer.channelLength[p->source]);
    MutexUnlock(&DataServer.inboundMutex);
    ReplaySyncLock(p, b->positionLockGain, b->positionDeadBand);
    ReplaySyncTake(p, b->cyclesPerPass, b->speed, w->unitIndex > 0, length);
    MailboxTakeEnd(&b->syncMailbox);
}

void TakeSeek(Worker* w) {
    ReplayBuffer* b = w->b;
    if (!MailboxTakeBegin(&b->seekMailbox)) return;
    // One action is taken per hand-over: a mark goes before a rewind, and a rewind before a skip.
    // With a rewind of 100 and a skip of 50 posted, 100 is rewound and the skip stays in its
    // field, because only the amount that was used is cleared below.
    int32_t mark = b->markRequest;
    int64_t rewind = b->markRequest ? 0 : b->rewindAmount;
    int64_t skip = b->markRequest || rewind > 0 ? 0 : b->skipAmount;
    ReplaySeekTake(&w->pb, w->playlist, mark, rewind, skip, ReplayRunUnitsListed(&w->request));
    if (mark)
        b->markRequest = 0;
    else if (rewind > 0)
        b->rewindAmount = 0;
    else if (skip > 0)
        b->skipAmount = 0;
    MailboxTakeEnd(&b->seekMailbox);
}

// The start check of a frame while a run waits for its data and the other
// units. Answers true when the playback starts with this frame.
bool StartCheck(Worker* w, int32_t s) {
    ReplayPlayback* p = &w->pb;
    MutexLock(&DataServer.inboundMutex);
    int32_t ready = ReplayBlocksReady(p, &DataServer);
    MutexUnlock(&DataServer.inboundMutex);
    int32_t fill = DataServer.inboundFill.load();
    bool enough = ready >= p->lookAhead;
    // Decides by this unit's data only and puts the start at position 0 with no offset. The two
    // fields are written even when the answer is false.
    auto alone = [&]() {
        p->positionCounter = 0;
        p->startOffset = 0;
        return enough;
    };
    // Past this line enough is true, so each later return through alone() starts the playback with
    // this frame.
    if (fill <= 0 || !enough) return alone();
    // Limits the wait for other units: after startWaitLimit frames the run starts without them.
    if (p->waiting >= p->startWaitLimit) return alone();
    // waiting is both the flag that a run waits (above 0) and the count of frames waited.
    p->waiting += 1;
    if (MutexTryLock(&ClockSync.unitStateLock) == LockBusy) return alone();
    bool start = false;
    const int32_t stamp = w->io->slot[s].stamp;
    if (w->unitIndex == 0) {
        bool listed = false, allReady = true;
        for (int u = 1; u < ReplayUnits; ++u) {
            // Request entries begin at unit 1, hence the u - 1. Units with a 0 entry take no part
            // and cannot hold up the start.
            if (w->request.unit[u - 1] == 0) continue;
            listed = true;
            uint32_t flags = GetU32(ClockSync.unitSlots[u] + 4 * UnitReportFlags);
            if ((flags & UnitFlagReady) == 0) allReady = false;
        }
        if (!listed) {
            start = true;
        } else if (allReady) {
            // The master does not start yet. It announces position -N with this frame's stamp, and
            // setting waiting to its limit makes the next frame's check start by itself.
            // positionCounter gets the same value because PublishUnitState writes it to the unit
            // state later in this frame.
            ClockSync.unitState[2] = -w->N;
            ClockSync.unitState[0] = stamp;
            p->positionCounter = -w->N;
            p->waiting = p->startWaitLimit;
        }
    } else if (w->request.follower != 0) {
        const uint8_t* master = ClockSync.unitSlots[0];
        int32_t masterPosition = GetI32(master + 4 * UnitReportPosition);
        uint32_t masterFlags = GetU32(master + 4 * UnitReportFlags);
        int32_t masterStamp = GetI32(master + 4 * UnitReportStamp);
        // A follower waits while the master stands at 0 or above without playing. A negative
        // position (the announced start) or the playing flag lets it go.
        if (!(masterPosition >= 0 && (masterFlags & UnitFlagPlaying) == 0)) {
            double tps = DataServer.ticksPerSampleControl.load();
            // The unsigned difference stays right when the stamps wrap. Divided by the ticks per
            // sample it gives samples: 2048 ticks at 2 ticks per sample put this frame 1024
            // samples after the master's, and with the master at position 1000 the offset is 2024.
            double ahead = tps > 0.0 ? double(int32_t(uint32_t(stamp) - uint32_t(masterStamp))) / tps : 0.0;
            double offset = std::floor(ahead + 0.5) + masterPosition;
            // Written as a negated comparison so that a NaN also ends at F and never reaches the
            // integer cast.
            if (!(offset <= w->F)) offset = w->F;
            // A start that lies a whole hop or more ahead counts as none: with F = 4096, an offset
            // of -7168 becomes 0, while -1000 is kept.
            if (offset <= -w->F) offset = 0;
            p->startOffset = int32_t(offset);
            start = true;
        }
    } else {
        p->startOffset = 0;
        start = true;
    }
    MutexUnlock(&ClockSync.unitStateLock);
    return start;
}

// The unit's state for the other units, and, on the master, the other
// replay units' drive-monitor reports (read once each).
void PublishUnitState(Worker* w, int32_t s) {
    ReplayPlayback* p = &w->pb;
    // The worker never blocks on this lock. A frame that finds it busy publishes nothing, and the
    // reports keep their unread mark for a later frame.
    if (MutexTryLock(&ClockSync.unitStateLock) == LockBusy) return;
    int32_t flags = 0;
    if (p->waiting > 0) flags |= UnitFlagWaiting;
    if (DataServer.inboundFill.load() >= p->lookAhead) flags |= UnitFlagReady;
    if (p->playing) flags |= UnitFlagPlaying;
    int32_t bits = DriveMonitor.channelBits.load();
    flags |= bits;
    int32_t monitorStatus = DriveMonitor.status.load();
    // An alarm without a channel bit would look like no alarm to the master, which tests only the
    // nibble. All four bits are set then, and the master names channel 0, the lowest.
    if ((monitorStatus & 0x100) && (flags & 0xF00) == 0) flags |= 0xF00;
    if ((monitorStatus & 0x200) && (flags & 0xF000) == 0) flags |= 0xF000;
    double tps = DataServer.ticksPerSampleControl.load();
    // The phase in samples, turned into ticks: 0.25 samples at 100 ticks each move the stamp back
    // by 25. A result that is not finite is dropped before the cast to an integer.
    double back = std::floor(tps * p->phase + 0.5);
    if (!std::isfinite(back)) back = 0.0;
    ClockSync.flagWord = UnitFlagReplay;
    ClockSync.unitState[0] = int32_t(uint32_t(w->io->slot[s].stamp) - uint32_t(int64_t(back)));
    ClockSync.unitState[1] = flags;
    ClockSync.unitState[2] = p->positionCounter;
    if (w->unitIndex == 0) {
        for (int u = 1; u < ReplayUnits; ++u) {
            uint8_t* report = ClockSync.unitSlots[u];
            uint32_t head = GetU32(report);
            // Only unread reports whose second byte is 0x10 are taken; other packets in the slot
            // are left unmarked.
            if (((head >> 8) & 0xFF) != 0x10 || (head & UnitReportRead) != 0) continue;
            uint32_t unitFlags = GetU32(report + 4 * UnitReportFlags);
            if (DriveMonitor.status.load() != 0) {
                uint32_t alarm = (unitFlags >> 8) & 0xF, abort = (unitFlags >> 12) & 0xF;
                auto lowest = [](uint32_t nibble) { return nibble & 1 ? 0 : nibble & 2 ? 1 : nibble & 4 ? 2 : 3; };
                if (alarm) {
                    DriveMonitor.status.fetch_or(0x400);
                    DriveMonitor.faultCode.store(FaultChannelOf(u, lowest(alarm)));
                }
                if (abort) {
                    DriveMonitor.status.fetch_or(0x800);
                    FaultRaiseAlone(FaultMonitorLimit, 0);
                    DriveMonitor.faultCode.store(FaultChannelOf(u, lowest(abort)));
                }
            }
            // Marked even when the monitor is idle, so an old report cannot raise a fault in a
            // later test.
            PutU32(report, head | UnitReportRead);
        }
    }
    MutexUnlock(&ClockSync.unitStateLock);
}

void PublishStatus(Worker* w, int32_t s) {
    ReplayIO* io = w->io;
    ReplayPlayback* p = &w->pb;
    // Status is for display to others, so a busy reader costs one update instead of holding up the
    // frame.
    if (MutexTryLock(&io->statusMutex) == LockBusy) return;
    ReplayStatusSet(io, ReplayStatusSourcePosition, uint32_t(io->slot[s].sourcePosition));
    ReplayStatusSetInt64(io, ReplayStatusEntryPosition, p->entryPosition);
    ReplayStatusSetInt64(io, ReplayStatusRemaining, p->remaining);
    ReplayStatusSetInt64(io, ReplayStatusHoldCount, p->holdCount);
    ReplayStatusSet(io, ReplayStatusEntriesStarted, p->entriesStarted);
    ReplayStatusSet(io, ReplayStatusCurrentEntry, uint32_t(p->currentEntry));
    ReplayStatusSet(io, ReplayStatusFrameStamp, uint32_t(io->slot[s].stamp));
    ReplayStatusSet(io, ReplayStatusInboundFill, uint32_t(DataServer.inboundFill.load()));
    ReplayStatusSetFloat(io, ReplayStatusGain, p->gain);
    ReplayStatusSetFloat(io, ReplayStatusDriveRms, w->driveRms);
    MutexUnlock(&io->statusMutex);
}

// The next frame into slot s.
void MakeFrame(Worker* w, int32_t s) {
    ReplayBuffer* b = w->b;
    ReplayIO* io = w->io;
    ReplayPlayback* p = &w->pb;
    ReplaySlot* slot = &io->slot[s];
    const int32_t N = w->N, F = w->F;

    // 1. Drive word.
    uint32_t word = 0;
    // One raised fault is enough to leave the drive word without DriveOn, whatever the run state
    // says.
    if (p->running && FaultFlags.load() == 0) {
        word = DriveOn;
        SlotEventWord[s].store(0);
        w->closedLoop = true;
        if (b->freeze.load() != 0 || p->initial || w->correction.settling > 0) word |= ReplayDriveOpenLoop;
        if (p->held) word |= ReplayDriveHeld;
        if (w->openLoopReplay) word |= ReplayDriveOpenLoopReplay;
    } else {
        SlotEventWord[s].store(0);
        // Runs once, on the first frame after the drive went off. An upload is valid for one run,
        // so the next start needs a new one.
        if (w->closedLoop) {
            w->closedLoop = false;
            MutexLock(&b->uploadMutex);
            b->uploadValid = 0;
            MutexUnlock(&b->uploadMutex);
            ReplayCorrectionLoopOpened(&w->correction);
        }
        slot->levelRatio = 0.001f;
        if (MailboxTakeBegin(&b->secondSyncMailbox)) MailboxTakeEnd(&b->secondSyncMailbox);
    }

    // 2. The drive correction, from the frame that was just played.
    float requestedLevel = float(w->correction.requestedLevel);
    if ((word & DriveOn) != 0 && slot->silentResponse == 0) {
        // This has to come before step 5: w->frame still holds the reference frame made last, and
        // the slot still carries the levels stored when it was last filled.
        ReplayUpdateInputs u{p->initial, w->frame, slot->appliedLevel, slot->requestedLevel,
                             p->gain == p->gainTarget, SampleRate.load(std::memory_order_relaxed)};
        ReplayUpdateResult r{};
        ReplayCorrectionUpdate(&w->correction, u, &r);
        word |= r.driveBits;
        requestedLevel = r.requestedLevel;
        slot->levelRatio = r.levelRatio;
    }

    // 3. Start of a waiting run; the playback begins one frame later. The
    // transfer function is prepared once per run while it waits.
    if (p->waiting > 0 && w->correction.preparation == ReplayPrepareNext) {
        MutexLock(&b->uploadMutex);
        // The line count must match as well, because the prepare call works on K lines.
        const bool valid = b->uploadValid != 0 && b->uploadLines == w->K;
        if (ReplayCorrectionPrepare(&w->correction, w->openLoopReplay, b->uploadMagnitude, b->uploadPhase, valid))
            b->uploadValid = 0;
        MutexUnlock(&b->uploadMutex);
        if (w->correction.freeze != 0 && w->openLoopReplay) b->freeze.store(1);
    }
    if (p->waiting > 0 && StartCheck(w, s)) {
        // The word was built in step 1 with running still false, so this frame asks for the start
        // but carries no DriveOn.
        word |= ReplayDriveStart;
        MutexLock(&DataServer.inboundMutex);
        // Levels are magnitudes: a polarity-inverted entry expects the same
        // peak as an upright one, and its gain keeps the entry's sign.
        const float gainMagnitude = std::fabs(p->gainTarget);
        // With a source peak of 0.8 and a gain target of -0.5 the expected level is 0.4.
        p->referenceLevel = DataServer.sourcePeak[p->source] * gainMagnitude;
        const double sourcePeak = DataServer.sourcePeak[p->source];
        MutexUnlock(&DataServer.inboundMutex);
        p->waiting = 0;
        p->running = true;
        p->initial = true;
        ReplayInitialLevelInputs in{sourcePeak,
                                    gainMagnitude,
                                    ReplayCorrectionNoiseFloor(w->correction.controlChannel),
                                    io->driveLimit.load(std::memory_order_relaxed),
                                    io->initialLevel.load(std::memory_order_relaxed),
                                    LevelFloor};
        const float gain = float(ReplayCorrectionInitialLevel(&w->correction, in));
        p->gain = p->gainTarget < 0.0f ? -gain : gain;
    } else if (p->initial && (word & DriveOn) != 0) {
        // Second frame of a start: initial was set one frame ago and DriveOn is now in the word.
        // If a fault came in between, DriveOn is missing and the playback does not begin.
        p->initial = false;
        p->playing = true;
        p->positionCounter = 0;
        ReplayCorrectionPlaybackBegin(&w->correction);
        MutexLock(&DataServer.inboundMutex);
        ReplayPlaybackBegin(p, &DataServer);
        MutexUnlock(&DataServer.inboundMutex);
        for (int32_t i = 0; i < p->alignmentsForced; ++i) StatBump(StatReplayCorrectionB);
        p->alignmentsForced = 0;
    }
    // The start bit is repeated in each frame until the I/O thread reports the drive as active.
    if (p->running && p->waiting == 0 && io->driveActive.load() == 0 && FaultFlags.load() == 0)
        word |= ReplayDriveStart;

    // 4. Look-ahead and the unit state.
    if (DataServer.inboundFill.load() > p->lookAhead) word |= ReplayDriveFillAhead;
    // Placed after the start check, so the other units see a newly announced position in the same
    // frame.
    PublishUnitState(w, s);

    // 5./6. The new F reference samples into the last F of the frame.
    std::memmove(w->frame, w->frame + F, sizeof(float) * size_t(N - F));
    std::memmove(w->frameAux, w->frameAux + F, sizeof(float) * size_t(N - F));
    if (p->playing) {
        // Faults when the fill is under half the look-ahead and the read position is past three
        // quarters of the resident source. With a look-ahead of 8 and a length of 1000, a fill of
        // 3 at position 751 does it. The 64-bit products cannot overflow.
        if (2 * int64_t(DataServer.inboundFill.load()) < p->lookAhead &&
            4 * int64_t(p->readPosition) > 3 * int64_t(DataServer.residentSourceLength))
            FaultRaise(ReplayFaultMissingData, 0);
        word |= ReplayDrivePlaying;
        // The auxiliary column is read only while the auxiliary output plays it.
        p->auxEnabled = AuxOutput.type.load(std::memory_order_relaxed) == 5;
        ReplaySpeedInputs speedIn{};
        // The measured values belong to the frame this slot carried before, as does the expected
        // phase, which is replaced further down.
        speedIn.measuredFrequency = slot->measuredFrequency;
        speedIn.measuredPhase = slot->measuredPhase;
        speedIn.expectedPhase = slot->expectedPhase;
        speedIn.follower = w->unitIndex > 0;
        speedIn.slotStamp = slot->stamp;
        speedIn.ticksPerSample = DataServer.ticksPerSampleControl.load();
        speedIn.clockRate = ClockSync.rate.load();
        if (speedIn.follower) {
            // The report is copied out, so its three words come from one packet. If the read fails
            // or the type differs, masterReported stays false.
            uint8_t master[ClockSyncPacketBytes];
            if (ClockSyncReadUnitSlot(&ClockSync, 0, master, true) == 0 && ((GetU32(master) >> 8) & 0xFF) == 0x10) {
                speedIn.masterReported = true;
                speedIn.masterStamp = GetI32(master + 4 * UnitReportStamp);
                speedIn.masterPosition = GetI32(master + 4 * UnitReportPosition);
            }
        }
        p->speed = ReplayTargetSpeed(p, speedIn);
        MutexLock(&DataServer.inboundMutex);
        slot->sourcePosition =
            ReplayFillAndResample(p, w->playlist, &DataServer, w->frame + (N - F), w->frameAux + (N - F), F);
        slot->expectedPhase =
            ReplayExpectedPhase(p, int32_t(uint32_t(p->frameSourceOffset) + uint32_t(p->stagingRead)),
                                io->chainLatency.load(), uint32_t(DataServer.channelLength[p->source]));
        // Reading may have freed room in the inbound data, so a thread waiting on the condition is
        // woken to look again.
        CondSignal(&DataServer.inboundCond);
        MutexUnlock(&DataServer.inboundMutex);
        // Faults found while filling are collected in the playback record and raised here, after
        // the data lock is released.
        if (p->faults != 0) {
            FaultRaise(p->faults, 0);
            p->faults = 0;
        }
        // After the drive goes off, reference samples keep flowing until the I/O thread is no
        // longer active; only then does the playback end.
        if (!w->closedLoop && io->driveActive.load() == 0) {
            MutexLock(&DataServer.inboundMutex);
            if (DataServer.streamed[p->source] && DataServer.blockTag != nullptr)
                DataServer.blockTag[0] = InboundTagEmpty;
            MutexUnlock(&DataServer.inboundMutex);
            p->playing = false;
            p->positionCounter = 0;
            if (p->remaining < 0) p->remaining = 0;
        }
    } else {
        // Zeros enter at the new end only, so samples already in the frame still play out over the
        // following hops.
        std::fill(w->frame + (N - F), w->frame + N, 0.0f);
        std::fill(w->frameAux + (N - F), w->frameAux + N, 0.0f);
        MutexLock(&DataServer.inboundMutex);
        slot->sourcePosition = DataServer.resetTag;
        MutexUnlock(&DataServer.inboundMutex);
    }

    // 7. The oldest F samples go to the slot; the reference level and limits.
    std::memcpy(slot->reference, w->frame, sizeof(float) * size_t(F));
    std::memcpy(slot->aux, w->frameAux, sizeof(float) * size_t(F));
    // Only the newer half needs summing, since w->held keeps the previous frame's second half.
    ReplayFrameLevel level = ReplayFrameLevels(&w->held, w->frame, N);
    const float R = level.rms;
    p->referenceLevel = R;
    if (!w->openLoopReplay) {
        // The control channel: the last one with a weight above 0 (the
        // previous one while none has).
        for (int c = ReplayChannels - 1; c >= 0; --c)
            if (io->weights[c].load() > 0.0f) {
                w->controlChannel = c;
                break;
            }
        const int c = w->controlChannel;
        ReplayReferenceLimits limits{io->driveLimits[0].load(), io->driveLimits[1].load(), io->limitEnable[c].load(),
                                     io->rmsAbort[c].load(), io->peakAbort[c].load()};
        bool clip = false, channelFault = false;
        uint32_t bits = ReplayReferenceCheck(level, limits, FaultFlags.load(), &clip, &channelFault);
        // Alarm and clip faults are raised without a channel; what remains is raised alone with
        // the unit and control channel.
        uint32_t common = bits & (ReplayFaultReferenceAlarm | ReplayFaultPeakClipped);
        if (common != 0) FaultRaise(common, 0);
        if (channelFault) FaultRaiseAlone(bits & ~common, FaultChannelOf(w->unitIndex, c));
        // Clipping changes w->frame itself, so later overlapping frames keep the clipped samples,
        // while the slot's reference copy above was taken before it. std::clamp requires a peak
        // limit that is not negative.
        if (clip)
            for (int32_t i = 0; i < N; ++i)
                w->frame[i] = std::clamp(w->frame[i], -limits.peakLimit, limits.peakLimit);
    }

    // The drive: the reference frame through the correction (open-loop
    // replay: the reference delayed by N/2).
    ReplayCorrectionSynthesize(&w->correction, w->frame, slot->drive);
    double driveSquares = 0.0;
    for (int32_t i = 0; i < F; ++i) driveSquares += double(slot->drive[i]) * slot->drive[i];

    // 8. Slot values.
    slot->expectedDriveRms = float(std::sqrt(driveSquares / F));
    slot->requestedLevel = requestedLevel;
    // Kept in the slot because the correction update reads both levels when the slot comes round
    // again.
    slot->appliedLevel = requestedLevel;
    slot->referenceRms = R;
    slot->referencePeak = level.peak1;
    bool busy = DriveMonitor.active.load(std::memory_order_acquire) != 0;
    slot->monitorBusy = busy ? 1 : 0;
    // The I/O thread runs the monitor per board packet, at the board's rate.
    if (!busy && DriveMonitor.state.load() == 2)
        DriveMonitorConfigure(&DriveMonitor, 0.4 * w->Fs, SampleRate.load(std::memory_order_relaxed));
    // Written last, so the word that switches the drive on appears after the slot's samples and
    // levels are complete.
    SlotDriveWord[s].store(word);
}

}  // namespace

// Returns 0 without touching anything while an earlier thread is alive; otherwise it returns the
// result of ThreadStart. Everything the new thread reads is reset before it starts, so a request
// left from an earlier run cannot fire.
int StartReplayBufferThread(ReplayBuffer* b) {
    ReplayIO* io = b->io;
    // A buffer or I/O thread its stopper gave up on may still read the upload
    // arrays and the playlist and use the mailboxes.
    if (ThreadsAlive({&b->control, &io->control.thread})) return 0;
    const int32_t N = ReplayFrameLengthInUse(io);
    const int32_t K = N / 2;
    MutexLock(&b->uploadMutex);
    // The line count follows the frame length in use, so the arrays are made anew at each start
    // and any earlier upload is lost.
    std::free(b->uploadMagnitude);
    std::free(b->uploadPhase);
    b->uploadMagnitude = AllocFloat(K);
    b->uploadPhase = AllocFloat(K);
    b->uploadLines = K;
    b->uploadValid = 0;
    MutexUnlock(&b->uploadMutex);
    MailboxInit(&b->runMailbox);
    MailboxInit(&b->seekMailbox);
    MailboxInit(&b->controlMailbox);
    MailboxInit(&b->syncMailbox);
    MailboxInit(&b->secondSyncMailbox);
    b->runWord = 0;
    b->request = ReplayRunRequest{};
    b->request.loopTop = -1;
    b->rewindAmount = 0;
    b->skipAmount = 0;
    b->markRequest = 0;
    MutexLock(&b->playlistMutex);
    b->playlist.count = 0;
    MutexUnlock(&b->playlistMutex);
    ThreadStartOptions how{ReplayBufferThread, Build.workerPriority, ReplayBufferExitCode, ReplayBufferExitCode,
                        ThreadStartLimitSeconds};
    how.outputOwner = OutputReplay;
    return ThreadStart(&b->control, b, &how);
}

void StopReplayBufferThread(ReplayBuffer* b) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatReplayBufferStopTimeout;
    stop.wakeSlots = &b->io->control;
    int ended = ThreadStop(&b->control, &stop);
    // After a timeout the thread may still be inside a mailbox, so they are reset only when it has
    // really ended.
    if (ended) {
        MailboxInit(&b->runMailbox);
        MailboxInit(&b->seekMailbox);
        MailboxInit(&b->controlMailbox);
        MailboxInit(&b->syncMailbox);
        MailboxInit(&b->secondSyncMailbox);
    }
}

// Reports its start exactly once, with 0 after a clean-up or 1 before the loop, and ends when the
// stop is asked for or the slot wait fails.
void* ReplayBufferThread(void* record) {
    ReplayBuffer* b = static_cast<ReplayBuffer*>(record);
    ReplayIO* io = b->io;
    ThreadStartBegin(&b->control);

    Worker w{};
    w.b = b;
    w.io = io;
    w.N = ReplayFrameLengthInUse(io);
    w.F = ReplayHopInUse(io);
    w.K = w.N / 2;
    w.Fs = io->sampleRate.load();
    io->frameLength.store(w.N);
    io->hop.store(w.F);
    w.unitIndex = ClockSync.ownIndex.load();
    w.request.loopTop = -1;

    MutexLock(&DataServer.inboundMutex);
    int32_t blockLength = DataServer.inboundBlockLength;
    MutexUnlock(&DataServer.inboundMutex);
    int32_t capacity = ReplayStagingCapacity(w.F, blockLength);
    w.playlist = static_cast<ReplayPlaylist*>(std::calloc(1, sizeof(ReplayPlaylist)));
    w.staging = AllocFloat(capacity);
    w.stagingAux = AllocFloat(capacity);
    w.frame = AllocFloat(w.N);
    w.frameAux = AllocFloat(w.N);
    // The history starts as silence, so the first frames hold no leftover memory contents.
    std::memset(w.frame, 0, sizeof(float) * size_t(w.N));
    std::memset(w.frameAux, 0, sizeof(float) * size_t(w.N));
    ReplayPlaybackInit(&w.pb, w.Fs, w.N, w.F, w.staging, w.stagingAux, capacity);
    MutexLock(&b->spectraMutex);
    b->spectra = AllocFloat(8 * w.K);
    std::memset(b->spectra, 0, sizeof(float) * size_t(8 * w.K));
    b->spectraLines = w.K;
    MutexUnlock(&b->spectraMutex);
    io->averagingNumber.store(1.0f);
    ClockSyncPublishUnitState(&ClockSync, UnitFlagReplay, nullptr, false);

    // The slots are opened only if the correction was created, and the I/O thread is started only
    // after both.
    int ok = ReplayCorrectionCreate(&w.correction, w.N, w.F, w.Fs, b->windowType.load(),
                                    b->highestFrequency.load()) &&
             FrameSlotsOpen(&io->control);
    if (ok) {
        SlotsAllocate(io, w.F);
        ok = StartReplayIOThread(io);
        // If the I/O thread failed to start but cannot be confirmed as ended, the slot buffers are
        // left allocated.
        if (!ok && StopReplayIOThread(io)) SlotsFree(io);
    }
    if (ok) ReplayCorrectionSetLag(&w.correction, ReplayCorrectionLagFor(io->queueLatency.load(), w.F));
    if (!ok) {
        WorkerFree(b, &w);
        ThreadStartReport(&b->control, 0);
        return nullptr;
    }
    ThreadStartReport(&b->control, 1);

    while (ThreadShouldRun(&b->control)) {
        if (WorkerSlotWait(&io->control) != 0) break;
        // A negative answer means no slot is due: the hand-overs are still taken, but nothing is
        // measured or made.
        int32_t s = WorkerSlotNext(&io->control);
        if (s >= 0) {
            // During a run a fault must stay raised, since it keeps the drive off until a stop or
            // a new start.
            if (!w.pb.running) FaultClearByWorker();
            // A frame that answers a restarted board's silence holds nothing
            // of the drive, and one that answers its climb back a drive under
            // the level it was made for: the correction neither measures nor
            // learns from either.
            if (io->slot[s].silentResponse == 0) ReplayCorrectionMeasureSlot(&w.correction, b, io, &io->slot[s]);
            w.driveRms = float(w.correction.driveRms);
            PublishStatus(&w, s);
        }
        // Taken before MakeFrame so that requests act on this very frame, and with the run first,
        // so that a sync or seek posted with it applies to the newly loaded run.
        TakeControl(&w);
        TakeRun(&w);
        TakeSync(&w);
        TakeSeek(&w);
        if (s >= 0) MakeFrame(&w, s);
    }

    // An abandoned I/O thread may still use the slots: they stay.
    if (StopReplayIOThread(io)) SlotsFree(io);
    // The worker's memory goes before ThreadEnd, because after that call a new start may reuse the
    // record.
    WorkerFree(b, &w);
    ThreadEnd(&b->control);
    return nullptr;
}

// The sine mode's worker: once per frame it takes the host's hand-overs,
// moves the sweep along the profile (or holds it), keeps the last input
// frame for the host, publishes the sweep state for the other units,
// synthesises the next frame of drive waveform and hands it to the I/O thread
// with the frame's demand, tolerances and limits.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/Process.h"
#include "core/Status.h"
#include "dsp/DriveMonitor.h"
#include "modes/sine/Sine.h"
#include "modes/sine/SineAuxOutput.h"
#include "modes/sine/SineExternalReference.h"
#include "modes/sine/SineMultiUnit.h"
#include "modes/sine/SinePhaseTrack.h"
#include "net/ClockSync.h"

SineSweep SineSweepRecord;

namespace {

constexpr double TicksPerSecond = 83333250.0;
const float NoLimit = 1e20f;

void ProfileAllocate(SineProfile* p, int32_t capacity) {
    p->capacity = capacity;
    p->count = 5;
    p->law = AllocInt(capacity);
    p->duration = AllocInt(capacity);
    p->frequency = AllocFloat(capacity);
    p->level = AllocFloat(capacity);
    p->lower = AllocFloat(capacity);
    p->upper = AllocFloat(capacity);
    for (int32_t i = 0; i < capacity; ++i) {
        p->frequency[i] = 30.0f;
        p->upper[i] = NoLimit;
    }
}

void ProfileFree(SineProfile* p) {
    std::free(p->law);
    std::free(p->duration);
    std::free(p->frequency);
    std::free(p->level);
    std::free(p->lower);
    std::free(p->upper);
    *p = SineProfile{};
}

void LinesReset(SineSweep* s, bool allocate, int32_t capacity) {
    MutexLock(&s->lineMutex);
    for (int32_t j = 0; j < SineLineChannels; ++j) {
        s->io->upperLineKind[j].store(LineNone);
        s->io->lowerLineKind[j].store(LineNone);
        for (SineLimitLine* line : {&s->upperLines[j], &s->lowerLines[j]}) {
            line->count.store(0);
            line->lastSegment = -1;
            std::free(line->law);
            std::free(line->frequency);
            std::free(line->level);
            line->law = allocate ? AllocInt(capacity) : nullptr;
            line->frequency = allocate ? AllocFloat(capacity) : nullptr;
            line->level = allocate ? AllocFloat(capacity) : nullptr;
        }
    }
    MutexUnlock(&s->lineMutex);
}

void SlotsAllocate(SineIO* io, int32_t frame) {
    for (SineSlot& slot : io->slot) {
        for (float*& in : slot.input) in = AllocFloat(frame);
        slot.drive = AllocFloat(SineDriveWords * frame);
        slot.driveFrequency = slot.sweepFrequency = 0.0f;
        slot.demand = slot.secondDemand = 0.0f;
        slot.lowerTolerance = slot.secondLowerTolerance = 0.0f;
        slot.upperTolerance = slot.secondUpperTolerance = NoLimit;
        slot.accelerationLimit = slot.velocityLimit = slot.displacementLimit = double(NoLimit);
        for (float& v : slot.upperLine) v = 0.0f;
        for (float& v : slot.lowerLine) v = 0.0f;
        slot.monitorRunning = 0;
    }
}

void SlotsFree(SineIO* io) {
    for (SineSlot& slot : io->slot) {
        for (float*& in : slot.input) {
            std::free(in);
            in = nullptr;
        }
        std::free(slot.drive);
        slot.drive = nullptr;
    }
}

void CapturedFree(SineSweep* s) {
    MutexLock(&s->capturedMutex);
    std::free(s->captured);
    s->captured = nullptr;
    s->capturedLength = 0;
    MutexUnlock(&s->capturedMutex);
}

void StatusFloat(SineIO* io, int32_t w, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    io->status[w].store(bits, std::memory_order_relaxed);
}

}  // namespace

void SineCaptureFrame(SineSweep* s, const SineSlot* slot, int32_t frame) {
    if (MutexTryLock(&s->capturedMutex) == LockBusy) return;
    if (s->captured != nullptr) {
        for (int c = 0; c < SineChannels; ++c) {
            const float* in = slot->input[c];
            std::memcpy(s->captured + size_t(c) * size_t(frame), in, sizeof(float) * size_t(frame));
            double sum = 0.0;
            for (int32_t i = 0; i < frame; ++i) sum += double(in[i]) * double(in[i]);
            double rms = std::sqrt(sum / double(frame));
            double floor = ChannelScaling.levelFloor[c].load(std::memory_order_relaxed);
            if (!(rms >= floor)) rms = floor;
            StatusFloat(s->io, SineStatusRMS + c, float(rms));
        }
        s->io->status[SineStatusCaptured].store(1, std::memory_order_relaxed);
    }
    MutexUnlock(&s->capturedMutex);
}

namespace {

void TakeSweepParams(SineSweep* s, SineSweepParams* p, SineSweepState* st) {
    p->levelMultiplier = s->levelMultiplier.load(std::memory_order_relaxed);
    p->demandFactor = s->demandFactor.load(std::memory_order_relaxed);
    p->secondDemandFactor = s->secondDemandFactor.load(std::memory_order_relaxed);
    p->accelerationLimit = s->accelerationLimit.load(std::memory_order_relaxed);
    p->velocityFactor = s->velocityFactor.load(std::memory_order_relaxed);
    p->displacementFactor = s->displacementFactor.load(std::memory_order_relaxed);
    p->toleranceEnable = s->toleranceEnable.load(std::memory_order_relaxed);
    p->upperToleranceScale = s->upperToleranceScale.load(std::memory_order_relaxed);
    p->lowestFrequency = s->lowestFrequency.load(std::memory_order_relaxed);
    p->highestFrequency = s->highestFrequency.load(std::memory_order_relaxed);
    SineSweepTakeRate(st, s->sweepRate.load(std::memory_order_relaxed), s->endAction.load(std::memory_order_relaxed));
}

void TakeReference(SineSweep* s, SineReference* r) {
    SineReferenceWords w;
    w.reset = s->referenceReset.load();
    w.channel = s->referenceChannel.load();
    w.phaseChannel = s->phaseChannel.load();
    w.arm = s->armThreshold.load();
    w.trigger = s->triggerThreshold.load();
    w.multiple = s->frequencyMultiple.load();
    w.offset = s->phaseOffset.load();
    w.blocks = s->averagingBlocks.load();
    w.pulses = s->pulsesPerGroup.load();
    w.frequencyGain = s->frequencyGain.load();
    w.phaseGain = s->phaseGain.load();
    w.frequencyWindow = s->frequencyWindow.load();
    w.phaseWindow = s->phaseWindow.load();
    SineReferenceTake(r, &w);
}

void TakePhaseTrack(SineSweep* s, SinePhaseTrack* t, double frequency) {
    SinePhaseTrackWords w;
    w.mode = s->trackMode.load();
    w.channelA = s->trackChannelA.load();
    w.channelB = s->trackChannelB.load();
    w.target = s->trackTarget.load();
    w.gain = s->trackGain.load();
    w.deadBand = s->trackDeadBand.load();
    w.largestStep = s->trackLargestStep.load();
    w.lowest = s->trackLowest.load();
    w.highest = s->trackHighest.load();
    SinePhaseTrackTake(t, &w, frequency);
}

double RateRatio() {
    if (ClockSync.ownIndex.load(std::memory_order_relaxed) <= 0) return 1.0;
    double r = ClockSyncMappingRead(&ClockSync).rate;
    if (!std::isfinite(r)) r = 0.0;
    if (r > ClockSyncRateLimit) r = ClockSyncRateLimit;
    if (r < -ClockSyncRateLimit) r = -ClockSyncRateLimit;
    return 1.0 + r;
}

int32_t FloatBits(float v) {
    int32_t bits;
    std::memcpy(&bits, &v, 4);
    return bits;
}

// The sweep state for the other units: the stamp of the frame's end in master
// ticks, the flags, the frequency at the frame's start, the target, the drive
// phase and the per-sample step. Skipped when the clock-sync lock is busy.
void PublishUnitState(const SineSweepState* st, const SineProfile* p, const SineSweepParams* prm, const SineIO* io,
                      int32_t slot, double ticksPerFrame, float phaseAtStart) {
    const double ratio = RateRatio();
    int32_t state[SineUnitLevels] = {};
    uint32_t stamp = uint32_t(io->publishedStamp[slot].load(std::memory_order_relaxed));
    state[SineUnitStamp] = int32_t(stamp + uint32_t(int64_t(std::llround(ratio * ticksPerFrame))));
    // The target is where the sweep ends or reverses next, so that a follower
    // predicts the master beyond the frame it last heard of; the reversal bit
    // only when that is the end of the sweep.
    bool sweepEnd = false;
    const double target = SineSweepNextEnd(st, p, prm, &sweepEnd);
    int32_t flags = (st->multiplicative ? SineUnitLogarithmic : 0) |
                    (st->endAction != 0 && sweepEnd ? SineUnitReverses : 0);
    flags |= DriveMonitor.channelBits.load(std::memory_order_relaxed);
    int32_t monitorStatus = DriveMonitor.status.load(std::memory_order_relaxed);
    if ((monitorStatus & MonitorInputAlarm) && !(flags & 0xF00)) flags |= 0xF00;
    if ((monitorStatus & MonitorInputAbort) && !(flags & 0xF000)) flags |= 0xF000;
    state[SineUnitFlags] = flags;
    state[SineUnitFrequency] = FloatBits(float(st->startFrequency));
    state[SineUnitTarget] = FloatBits(float(target));
    state[SineUnitPhase] = FloatBits(phaseAtStart);
    state[SineUnitStep] = FloatBits(float(st->multiplicative ? std::log(st->step) : st->step));
    // Words 6 to 13 are the I/O thread's.
    if (ClockSyncPublishUnitWords(&ClockSync, UnitFlagSine, 0, SineUnitLevels, state, true) != LockBusy)
        ClockSync.fastSend.store(1, std::memory_order_relaxed);
}

// A running frame: phase tracking sets the rate, the profile steps, then the
// external reference or (on a unit with index > 0) the master may take the
// frequency over. Answers the slot drive word; *path is set when the frame's
// frequency path ends at *end with the offset *offset.
uint32_t SweepRunFrame(SineSweep* s, SineIO* io, SineSweepState* st, const SineSweepParams* params,
                       SineReference* reference, SinePhaseTrack* track, SineFollower* follower, int32_t k,
                       double rate, int32_t frame, double ticksPerFrame, bool* path, double* end, double* offset) {
    const int32_t own = std::clamp(int32_t(ClockSync.ownIndex.load(std::memory_order_relaxed)), int32_t(0),
                                   int32_t(ClockSyncUnitCount - 1));
    const double U0 = st->frequency;
    const double hostRate = st->rate;
    const int32_t direction = st->direction;
    if (track->on)
        st->rate = SinePhaseTrackStep(track, SineGlobalPhase(io, own, track->channelA),
                                      SineGlobalPhase(io, own, track->channelB), st->frequency);
    uint32_t word = SineSweepRun(st, &s->profile, params, rate, frame);
    if (track->on) st->rate = st->direction == direction ? hostRate : -hostRate;

    if (reference->channel >= 0) {
        // Once pulses count, the reference's frequency carries over from the
        // last frame instead of the profile's.
        const bool estimated = reference->frequency > 0.0;
        SineReferenceFrame in;
        in.frequency = SineFrameEnd(st, frame);
        in.rate = rate;
        in.frame = frame;
        in.delay = io->ioDelay.load(std::memory_order_relaxed);
        in.blockLength = io->blockLength.load(std::memory_order_relaxed);
        in.drivePhase = SinePhaseWord(st);
        in.lowest = std::max(double(params->lowestFrequency), 0.01);
        in.highest = std::min(double(params->highestFrequency),
                              double(s->maximumFrequency.load(std::memory_order_relaxed)));
        in.measuredPhase = reference->phaseChannel >= 0
                               ? double(io->channelPhase[own * SineChannels + reference->phaseChannel].load(
                                     std::memory_order_relaxed))
                               : 0.0;
        if (estimated) {
            st->frequency = U0;
            st->startFrequency = U0;
        }
        // The reference sets the frequency: the profile's ends hold or
        // reflect nothing.
        st->stop = false;
        st->reflect = false;
        *end = SineReferenceStep(reference, io->slot[k].input[reference->channel], &in, offset);
        *path = true;
        return word;
    }
    if (own > 0) {
        uint8_t bytes[ClockSyncPacketBytes];
        if (ClockSyncReadUnitSlot(&ClockSync, 0, bytes, true) != 0) return word;  // busy: own profile
        SineUnitReport master;
        SineUnitReportDecode(bytes, &master);
        SineFollowFrame in;
        in.slotStamp = uint32_t(io->publishedStamp[k].load(std::memory_order_relaxed));
        in.ticksPerFrame = ticksPerFrame;
        in.ratio = RateRatio();
        in.rate = rate;
        in.frame = frame;
        const double Urun = st->frequency;
        st->frequency = U0;
        if (SineFollowStep(follower, &master, st, &in, end, offset)) {
            *path = true;
            return SineSweeping | st->endBits | st->reversal;
        }
        st->frequency = Urun;
    }
    return word;
}

ThreadStopOptions SweepStopOptions(SineSweep* s) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatSineSweepStopTimeout;
    stop.wakeSlots = &s->io->control;
    return stop;
}

}  // namespace

int StartSineSweepThread(SineSweep* s, int32_t capacity) {
    // A sweep or I/O thread its stopper gave up on may still read the arrays
    // and wait on the mailboxes.
    if (ThreadsAlive({&s->control, &s->io->control.thread})) return 0;
    if (capacity < 2) capacity = 2;
    ProfileFree(&s->profile);
    ProfileFree(&s->upload);
    ProfileAllocate(&s->profile, capacity);
    ProfileAllocate(&s->upload, capacity);
    LinesReset(s, true, capacity);
    s->lowestFrequency.store(0.01f);
    s->highestFrequency.store(108000.0f);
    s->endAction.store(0);
    s->levelMultiplier.store(0.0f);
    s->demandFactor.store(0.0f);
    s->secondDemandFactor.store(0.0f);
    s->accelerationLimit.store(NoLimit);
    s->velocityFactor.store(NoLimit);
    s->displacementFactor.store(NoLimit);
    s->toleranceEnable.store(0);
    s->upperToleranceScale.store(1.0f);
    s->sweepRate.store(0.0f);
    s->runWord.store(0);
    s->setPointIndex.store(0);
    s->setPointFrequency.store(0.0f);
    s->setPointLevel.store(0.0f);
    s->referenceReset.store(0);
    s->referenceChannel.store(0);
    s->phaseChannel.store(0);
    s->armThreshold.store(0.0f);
    s->triggerThreshold.store(0.0f);
    s->frequencyMultiple.store(0);
    s->phaseOffset.store(0.0f);
    s->averagingBlocks.store(0);
    s->pulsesPerGroup.store(0);
    s->frequencyGain.store(0.0f);
    s->phaseGain.store(0.0f);
    s->frequencyWindow.store(0.0f);
    s->phaseWindow.store(0.0f);
    s->trackMode.store(0);
    s->trackChannelA.store(1);
    s->trackChannelB.store(0);
    s->trackTarget.store(float(M_PI / 2));
    s->trackGain.store(0.01f);
    s->trackDeadBand.store(0.0f);
    s->trackLargestStep.store(0.1f);
    s->trackLowest.store(0.0f);
    s->trackHighest.store(1e6f);
    for (ParameterMailbox* mb : {&s->runMailbox, &s->profileMailbox, &s->sweepMailbox, &s->setPointMailbox,
                                 &s->referenceMailbox, &s->phaseTrackMailbox})
        MailboxInit(mb);
    ThreadStartOptions how{SineSweepThread, Build.workerPriority, SineSweepStartExitCode, SineSweepStartExitCode,
                        ThreadStartLimitSeconds};
    how.outputOwner = OutputSine;
    int ok = ThreadStart(&s->control, s, &how);
    if (!ok) {
        // Nothing runs: the arrays go (a thread that never ran holds none).
        ThreadStopOptions stop = SweepStopOptions(s);
        if (ThreadStop(&s->control, &stop)) {
            ProfileFree(&s->profile);
            ProfileFree(&s->upload);
            LinesReset(s, false, 0);
        }
    }
    return ok;
}

void StopSineSweepThread(SineSweep* s) {
    ThreadStopOptions stop = SweepStopOptions(s);
    int ended = ThreadStop(&s->control, &stop);
    if (ended) {
        LinesReset(s, false, 0);
        ProfileFree(&s->profile);
        ProfileFree(&s->upload);
    } else {
        // The abandoned thread may still read the arrays: only the kinds go.
        for (int32_t j = 0; j < SineLineChannels; ++j) {
            s->io->upperLineKind[j].store(LineNone);
            s->io->lowerLineKind[j].store(LineNone);
        }
    }
    MutexLock(&AuxOutputLock);
    AuxOutputReset();
    MutexUnlock(&AuxOutputLock);
    if (ended)
        for (ParameterMailbox* mb : {&s->runMailbox, &s->profileMailbox, &s->sweepMailbox, &s->setPointMailbox,
                                     &s->referenceMailbox, &s->phaseTrackMailbox})
            MailboxInit(mb);
}

void* SineSweepThread(void* record) {
    SineSweep* s = static_cast<SineSweep*>(record);
    SineIO* io = s->io;
    ThreadStartBegin(&s->control);

    const int32_t frame = io->frameLength.load();
    int ok = FrameSlotsOpen(&io->control);
    if (ok) {
        SlotsAllocate(io, frame);
        MutexLock(&s->capturedMutex);
        s->captured = AllocFloat(4 * frame);
        s->capturedLength = frame;
        MutexUnlock(&s->capturedMutex);
        ClockSyncPublishUnitState(&ClockSync, UnitFlagSine, nullptr, false);
        ok = StartSineIOThread(io);
        if (!ok) {
            if (StopSineIOThread(io)) SlotsFree(io);
            CapturedFree(s);
            ClockSyncPublishUnitState(&ClockSync, 0, nullptr, false);
        }
    }
    if (!ok) {
        ThreadStartReport(&s->control, 0);
        return nullptr;
    }
    ThreadStartReport(&s->control, 1);

    // The I/O thread has set the rate the board runs at.
    const double rate = io->sampleRate.load();
    const double ticksPerFrame = (double(frame) + io->ioDelay.load()) / rate * TicksPerSecond;

    SineSweepParams params;
    SineSweepState st;
    SineSweepBegin(&st, &s->profile);
    TakeSweepParams(s, &params, &st);
    SineReference reference;
    SineReferenceDefaults(&reference);
    SinePhaseTrack phaseTrack;
    SineFollower follower;
    int32_t run = 0;
    SineAux aux;
    bool auxTaken = false;  // the setting is taken at the start whether changed or not
    // The limit lines' values as last evaluated (kept while the handler
    // writes a line).
    float upperLine[SineLineChannels] = {}, lowerLine[SineLineChannels] = {};

    while (ThreadShouldRun(&s->control)) {
        if (WorkerSlotWait(&io->control) != 0) break;

        if (MailboxTakeBegin(&s->profileMailbox)) {
            // Between frames: the profile being swept and the uploaded one
            // change places.
            SineProfile swept = s->profile;
            s->profile = s->upload;
            s->upload = swept;
            MailboxTakeEnd(&s->profileMailbox);
        }
        if (MailboxTakeBegin(&s->sweepMailbox)) {
            TakeSweepParams(s, &params, &st);
            MailboxTakeEnd(&s->sweepMailbox);
        }
        if (MailboxTakeBegin(&s->phaseTrackMailbox)) {
            TakePhaseTrack(s, &phaseTrack, st.frequency);
            MailboxTakeEnd(&s->phaseTrackMailbox);
        }
        if (MailboxTakeBegin(&s->referenceMailbox)) {
            TakeReference(s, &reference);
            MailboxTakeEnd(&s->referenceMailbox);
        }
        if ((!auxTaken || AuxOutput.changed.load(std::memory_order_relaxed) != 0) &&
            MutexTryLock(&AuxOutputLock) != LockBusy) {
            auxTaken = true;
            double p[5];
            for (int i = 0; i < 5; ++i) p[i] = AuxOutput.parameters[i].load(std::memory_order_relaxed);
            SineAuxTake(&aux, AuxOutput.type.load(std::memory_order_relaxed),
                        AuxOutput.flag.load(std::memory_order_relaxed), p, rate);
            AuxOutput.changed.store(0, std::memory_order_relaxed);
            MutexUnlock(&AuxOutputLock);
        }
        bool monitorHolds = false;
        if (s->runMailbox.pending.load(std::memory_order_acquire) != 0) {
            if (DriveMonitor.active.load(std::memory_order_acquire) != 0) {
                // The monitor's drive plays: it is asked to stop; the request
                // is taken once the monitor is idle, within the handler's wait.
                DriveMonitor.stopRequest.store(1, std::memory_order_relaxed);
                monitorHolds = true;
                MailboxPass(&s->runMailbox);
            } else if (MailboxTakeBegin(&s->runMailbox)) {
                DriveMonitor.status.store(0, std::memory_order_relaxed);
                DriveMonitor.channelBits.store(0, std::memory_order_relaxed);
                DriveMonitor.faultCode.store(0, std::memory_order_relaxed);
                if (params.levelMultiplier == 0.0f) FaultReset();
                run = s->runWord.load(std::memory_order_relaxed);
                MailboxTakeEnd(&s->runMailbox);
            }
        }

        int32_t k = WorkerSlotNext(&io->control);
        if (k < 0) continue;
        // Slot k holds the inputs of the frame the I/O thread completed last.
        SineSlot* slot = &io->slot[k];
        if (run == 0 && params.levelMultiplier == 0.0f) FaultClearByWorker();
        SineCaptureFrame(s, slot, frame);

        uint32_t word;
        bool path = false;  // this frame's frequency comes from the reference or the master
        double pathEnd = 0.0, pathOffset = 0.0;
        bool setPointTaken = false;
        if (run == 0 || monitorHolds || FaultFlags.load(std::memory_order_acquire) != 0) {
            word = SineSweepHold(&st);
            if ((params.levelMultiplier > 0.0f || io->publishedDriveLevel[k].load(std::memory_order_relaxed) == 0.0f) &&
                MailboxTakeBegin(&s->setPointMailbox)) {
                SineSweepSetPoint(&st, s->setPointIndex.load(), s->setPointFrequency.load(), s->setPointLevel.load(),
                                  params.levelMultiplier, frame);
                MailboxTakeEnd(&s->setPointMailbox);
                setPointTaken = true;
                st.offset = 0.0;  // a set point lands exactly on its frequency
            } else if (st.offset != 0.0) {
                path = true;  // held where it was played
                pathEnd = st.frequency;
                pathOffset = st.offset;
            }
        } else {
            word = SweepRunFrame(s, io, &st, &params, &reference, &phaseTrack, &follower, k, rate, frame,
                                 ticksPerFrame, &path, &pathEnd, &pathOffset);
        }
        // A set point is taken only while held (and not while a drive fades
        // with the multiplier at 0): this frame was its chance.
        if (!setPointTaken) MailboxPass(&s->setPointMailbox);
        const float phaseAtStart = SinePhaseWord(&st);
        if (path || st.offset != 0.0) {
            // Without a source of its own this frame, the offset ends at the
            // frame's end.
            if (!path) pathEnd = SineFrameEnd(&st, frame);
            SineOffsetPathBegin(&st, pathEnd, pathOffset, st.multiplicative, frame);
            path = true;
        }
        PublishUnitState(&st, &s->profile, &params, io, k, ticksPerFrame, phaseAtStart);
        // Types 4 and 10 follow the sweep frequency, not the played one.
        aux.frequencyOffset = st.offset;
        SineAuxFrame(&aux, rate, frame);
        SineSynthesise(&st, slot->drive, &aux, rate, frame);
        if (path) SineOffsetPathEnd(&st);
        SineLimitLinesEvaluate(s, st.frequency, upperLine, lowerLine);
        std::memcpy(slot->upperLine, upperLine, sizeof upperLine);
        std::memcpy(slot->lowerLine, lowerLine, sizeof lowerLine);

        bool monitorRuns = DriveMonitor.active.load(std::memory_order_acquire) != 0;
        slot->monitorRunning = monitorRuns ? 1 : 0;
        // A test that is being stopped takes no schedule up: its noise would
        // start under the stop and be cut when the threads end. The schedule
        // stays armed for a mode started later.
        if (!monitorRuns && DriveMonitor.state.load(std::memory_order_relaxed) == MonitorArmed &&
            io->rampDownRequest.load(std::memory_order_relaxed) == 0)
            DriveMonitorConfigure(&DriveMonitor, 0.4 * rate, rate);
        SineSlotValues(&st, &s->profile, &params, slot);
        SlotDriveWord[k].store(word, std::memory_order_relaxed);
        SlotEventWord[k].store(0, std::memory_order_relaxed);
    }

    // An abandoned I/O thread may still use the slots: they stay.
    if (StopSineIOThread(io)) SlotsFree(io);
    CapturedFree(s);
    ClockSyncPublishUnitState(&ClockSync, 0, nullptr, false);
    ThreadEnd(&s->control);
    return nullptr;
}

// The system check's worker: the test-sine reference of each frame, the input
// RMS and the captured block.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/Process.h"
#include "dsp/TableOscillator.h"
#include "modes/syscheck/Syscheck.h"

SyscheckBuffer SyscheckBufferRecord;

namespace {

// The limits the I/O thread compares with until the host sets its own: so
// large that no measurement reaches them.
const double NoLimit = double(1e20f);

// The sine parameters as the thread last took them.
struct SineParameters {
    float frequency;
    float amplitude;
    double acceleration;
    double velocityFactor;
    double displacementFactor;
};

void TakeSineParameters(SyscheckBuffer* b, SineParameters* p) {
    p->frequency = b->frequency.load(std::memory_order_relaxed);
    p->amplitude = b->amplitude.load(std::memory_order_relaxed);
    p->acceleration = b->accelerationLimit.load(std::memory_order_relaxed);
    p->velocityFactor = b->velocityFactor.load(std::memory_order_relaxed);
    p->displacementFactor = b->displacementFactor.load(std::memory_order_relaxed);
}

void SlotsAllocate(SyscheckIO* io, int32_t frame) {
    for (SyscheckSlot& s : io->slot) {
        for (float*& in : s.input) in = AllocFloat(frame);
        s.reference = AllocFloat(3 * frame);
        s.frequency = 0.0f;
        s.amplitude = 0.0f;
        s.accelerationLimit = NoLimit;
        s.velocityLimit = NoLimit;
        s.displacementLimit = NoLimit;
    }
}

void SlotsFree(SyscheckIO* io) {
    for (SyscheckSlot& s : io->slot) {
        for (float*& in : s.input) {
            std::free(in);
            in = nullptr;
        }
        std::free(s.reference);
        s.reference = nullptr;
    }
}

void CapturedFree(SyscheckBuffer* b) {
    MutexLock(&b->capturedMutex);
    std::free(b->captured);
    b->captured = nullptr;
    b->capturedLength = 0;
    MutexUnlock(&b->capturedMutex);
}

// The inputs of the frame just completed: a copy for the host and each
// channel's RMS (at least its level floor) into the status record. Skipped
// for this frame while the host reads the block.
void CaptureFrame(SyscheckBuffer* b, const SyscheckSlot* s, int32_t frame) {
    if (MutexTryLock(&b->capturedMutex) == LockBusy) return;
    SyscheckIO* io = b->io;
    if (b->captured != nullptr) {
        for (int c = 0; c < SyscheckChannels; ++c) {
            const float* in = s->input[c];
            std::memcpy(b->captured + size_t(c) * size_t(frame), in, sizeof(float) * size_t(frame));
            double sum = 0.0;
            for (int32_t i = 0; i < frame; ++i) sum += double(in[i]) * double(in[i]);
            double rms = std::sqrt(sum / double(frame));
            double floor = ChannelScaling.levelFloor[c].load(std::memory_order_relaxed);
            if (!(rms >= floor)) rms = floor;
            StatusSetFloat(io, StatusRMS + c, float(rms));
        }
        StatusSetWord(io, StatusCaptured, 1);
    }
    MutexUnlock(&b->capturedMutex);
}

// The next frame into slot k.
void PrepareSlot(SyscheckSlot* s, int32_t k, const SineParameters& p, TableOscillator* osc, double rate,
                 int32_t frame) {
    bool runs = OscillatorRuns(p.frequency);
    if (runs)
        OscillatorFill(osc, OscillatorIncrement(p.frequency, rate), s->reference, frame);
    else
        OscillatorFillConstant(s->reference, frame);
    s->frequency = p.frequency;
    s->amplitude = p.amplitude;
    SlotDriveWord[k].store(0, std::memory_order_relaxed);
    SlotEventWord[k].store(0, std::memory_order_relaxed);
    s->accelerationLimit = p.acceleration;
    if (runs) {
        s->velocityLimit = double(p.frequency) * p.velocityFactor;
        s->displacementLimit = double(p.frequency) * double(p.frequency) * p.displacementFactor;
    } else {
        s->velocityLimit = p.acceleration;
        s->displacementLimit = p.acceleration;
    }
}

ThreadStopOptions IOStopOptions(SyscheckIO* io) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatSyscheckIOStopTimeout;
    stop.releaseSlots = &io->control;
    return stop;
}

}  // namespace

int StartSyscheckBufferThread(SyscheckBuffer* b) {
    // A buffer or I/O thread its stopper gave up on may still use the mailbox.
    if (ThreadsAlive({&b->control, &b->io->control.thread})) return 0;
    b->accelerationLimit.store(NoLimit);
    b->velocityFactor.store(NoLimit);
    b->displacementFactor.store(NoLimit);
    MailboxInit(&b->sineMailbox);
    ThreadStartOptions how{SyscheckBufferThread, Build.workerPriority, 120, 120, ThreadStartLimitSeconds};
    how.outputOwner = OutputSyscheck;
    return ThreadStart(&b->control, b, &how);
}

void StopSyscheckBufferThread(SyscheckBuffer* b) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatSyscheckBufferStopTimeout;
    stop.wakeSlots = &b->io->control;
    int ended = ThreadStop(&b->control, &stop);
    MutexLock(&AuxOutputLock);
    AuxOutputReset();
    MutexUnlock(&AuxOutputLock);
    if (ended) MailboxInit(&b->sineMailbox);
}

int StopSyscheckIOThread(SyscheckIO* io) {
    ThreadStopOptions stop = IOStopOptions(io);
    return ThreadStop(&io->control.thread, &stop);
}

void* SyscheckBufferThread(void* record) {
    SyscheckBuffer* b = static_cast<SyscheckBuffer*>(record);
    SyscheckIO* io = b->io;
    ThreadStartBegin(&b->control);

    const int32_t frame = io->frameLength.load();
    SineParameters params;
    TakeSineParameters(b, &params);
    int ok = FrameSlotsOpen(&io->control);
    if (ok) {
        SlotsAllocate(io, frame);
        MutexLock(&b->capturedMutex);
        b->captured = AllocFloat(4 * frame);
        b->capturedLength = frame;
        MutexUnlock(&b->capturedMutex);
        ok = StartSyscheckIOThread(io);
        if (!ok) {
            if (StopSyscheckIOThread(io)) SlotsFree(io);
            CapturedFree(b);
        }
    }
    if (!ok) {
        ThreadStartReport(&b->control, 0);
        return nullptr;
    }
    ThreadStartReport(&b->control, 1);

    // The I/O thread has set the rate the board runs at.
    const double rate = io->sampleRate.load();
    TableOscillator osc;
    float lastFrequency = 0.0f;  // the last test frequency that was a number
    while (ThreadShouldRun(&b->control)) {
        if (WorkerSlotWait(&io->control) != 0) break;
        if (MailboxTakeBegin(&b->sineMailbox)) {
            TakeSineParameters(b, &params);
            MailboxTakeEnd(&b->sineMailbox);
        }
        int32_t k = WorkerSlotNext(&io->control);
        if (k < 0) continue;
        // Slot k holds the inputs of the frame the I/O thread completed last.
        if (params.amplitude == 0.0f) FaultClearByWorker();
        CaptureFrame(b, &io->slot[k], frame);
        // A test frequency that is not finite is no test: the sine goes on at
        // the last finite frequency and the frame has no amplitude, so the
        // level ramps down at the down-rate rather than stepping into a
        // constant drive (or into values that are no numbers).
        SineParameters frameParams = params;
        if (std::isfinite(params.frequency)) {
            lastFrequency = params.frequency;
        } else {
            frameParams.frequency = lastFrequency;
            frameParams.amplitude = std::nanf("");
        }
        PrepareSlot(&io->slot[k], k, frameParams, &osc, rate, frame);
    }

    // An abandoned I/O thread may still use the slots: they stay.
    if (StopSyscheckIOThread(io)) SlotsFree(io);
    CapturedFree(b);
    ThreadEnd(&b->control);
    return nullptr;
}

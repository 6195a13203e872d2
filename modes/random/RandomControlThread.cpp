// The random control thread: its start and stop, and the frame loop that
// waits for the I/O thread's slots and runs RandomLoopFrame on each.
#include <new>

#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/Process.h"
#include "core/Status.h"
#include "modes/random/Random.h"
#include "modes/random/RandomControlLoop.h"

namespace {

constexpr int32_t ControlThreadExitCode = 40;

void* RandomControlThread(void* record) {
    RandomControl* c = static_cast<RandomControl*>(record);
    RandomIO* io = c->io;
    ThreadStartBegin(&c->control);

    RandomLoop* loop = new RandomLoop;
    const bool slots = FrameSlotsOpen(&io->control) != 0;
    const bool created = slots && RandomLoopCreate(loop, c);
    const int ok = created ? StartRandomIOThread(io) : 0;
    if (!ok) {
        // Gives the slots back; an I/O thread that was abandoned keeps its
        // slot arrays.
        const int ended = slots ? StopRandomIOThread(io) : 0;
        if (created) RandomLoopDestroy(loop, ended != 0);
        delete loop;
        ThreadStartReport(&c->control, 0);
        return nullptr;
    }
    RandomLoopRates(loop);
    ThreadStartReport(&c->control, 1);

    while (ThreadShouldRun(&c->control)) {
        if (WorkerSlotWait(&io->control) != 0) break;
        RandomTakeReference(loop);
        RandomTakeControl(loop);
        RandomTakeRun(loop);
        const int32_t s = WorkerSlotNext(&io->control);
        if (s < 0) continue;
        RandomLoopFrame(loop, s);
    }

    RandomLoopDestroy(loop, StopRandomIOThread(io) != 0);
    delete loop;
    ThreadEnd(&c->control);
    return nullptr;
}

}  // namespace

int StartRandomControlThread(RandomControl* c) {
    // A thread abandoned by an earlier stop (the control thread, or the I/O
    // thread its control thread gave up on) may still read the arrays.
    if (ThreadsAlive({&c->control, &c->io->control.thread})) return 0;
    RandomControlParams& p = c->ControlParams;
    p.rmsAbort.store(1e20f);
    p.velocityAbort.store(1e20f);
    p.displacementAbort.store(1e20f);
    RandomKurtosisParams& k = c->KurtosisParams;
    k.period.store(0.0f);
    k.loopGain.store(0.01f);
    k.target.store(3.0f);
    k.eventRate.store(0.0f);
    k.refractory.store(0.0f);
    k.mix.store(0.0f);
    k.pending.store(0);
    c->controlMailbox.pending.store(0, std::memory_order_release);
    c->runMailbox.pending.store(0, std::memory_order_release);
    RandomControlArraysFree(c);  // left behind by a thread abandoned earlier, which has ended since
    RandomControlArraysCreate(c);

    ThreadStartOptions how{RandomControlThread, Build.workerPriority, ControlThreadExitCode, ControlThreadExitCode,
                           ThreadStartLimitSeconds};
    how.outputOwner = OutputRandom;
    const int ok = ThreadStart(&c->control, c, &how);
    // A failed start has joined its thread (ThreadStart answers 0 only when
    // the thread reported or was never created): nobody reads the arrays.
    if (!ok) RandomControlArraysFree(c);
    return ok;
}

void StopRandomControlThread(RandomControl* c) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatRandomControlStopTimeout;
    stop.wakeSlots = &c->io->control;
    const int ended = ThreadStop(&c->control, &stop);
    // After a time-out the abandoned thread may still read the arrays: they
    // stay (leaked until a later start finds the thread ended).
    if (ended) RandomControlArraysFree(c);
    MutexLock(&AuxOutputLock);
    AuxOutputReset();
    MutexUnlock(&AuxOutputLock);
    c->controlMailbox.pending.store(0, std::memory_order_release);
    c->runMailbox.pending.store(0, std::memory_order_release);
}

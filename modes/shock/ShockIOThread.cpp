// The shock mode's I/O thread: its starter and stopper, and the thread.
//
// The thread does not stream yet (the multirate chain it runs is still being
// built): it reports a failed start, so that the host's start is refused
// instead of answering a test that plays nothing.
#include "board/IOSettings.h"
#include "core/Process.h"
#include "modes/shock/Shock.h"

ShockIO ShockIORecord;

int StartShockIOThread(ShockIO* io) {
    for (auto& w : io->weights) w.store(0.0f);
    io->weights[0].store(1.0f);
    for (int w = ShockLevelUpper; w < ShockLevelAbortRate; ++w) io->level[w].store(0.0f);
    io->level[ShockLevelAbortRate].store(ShockDefaultAbortRate);
    io->resultWord.store(0);
    for (auto& r : io->results) r.store(0.0f);
    for (auto& w : io->status) w.store(0);
    ShockStatusSet(io, ShockWordBiasStates, uint32_t(InputBias.lineStates.load()));
    for (int i = 0; i < BiasLines; ++i) ShockStatusSetFloat(io, ShockWordBiasLevels + i, InputBias.lineLevels[i].load());
    io->startSteps.store(0);
    io->faultReset.store(0);
    MailboxInit(&io->paramMailbox);
    MailboxInit(&io->weightsMailbox);
    ThreadProc proc = io->threadProc != nullptr ? io->threadProc : ShockIOThread;
    ThreadStartSpec how{proc, Build.ioPriority, 90, 50, ThreadStartLimitSeconds};
    return ThreadStart(&io->control.thread, io, &how);
}

int StopShockIOThread(ShockIO* io) {
    ThreadStopSpec stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatShockIOStopTimeout;
    stop.releaseSlots = &io->control;
    int ended = ThreadStop(&io->control.thread, &stop);
    if (ended) {
        io->paramMailbox.pending.store(0, std::memory_order_release);
        io->weightsMailbox.pending.store(0, std::memory_order_release);
    }
    return ended;
}

void* ShockIOThread(void* record) {
    ShockIO* io = static_cast<ShockIO*>(record);
    ThreadStartBegin(&io->control.thread);
    ThreadStartReport(&io->control.thread, 0);
    return nullptr;
}

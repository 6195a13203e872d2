#include "core/ThreadControl.h"

#include <algorithm>

#include "core/Exit.h"
#include "core/HandOverWait.h"

std::atomic<uint32_t> SlotDriveWord[2];
std::atomic<uint32_t> SlotEventWord[2];

namespace {
std::atomic<int32_t> AbandonedThreads{0};

// Who holds the output: the owning mode in the low byte, above it how many of
// its threads have not yet made their end report. One word, so that a claim
// and the last release never cross.
std::atomic<uint32_t> OutputWord{0};
constexpr uint32_t OutputOwnerMask = 0xFF;
constexpr uint32_t OutputThreadUnit = 0x100;

// A thread of `owner` is about to be created: answers 1 and counts it when
// the output is free or already held by the same mode, 0 when another mode
// holds it.
int OutputClaim(int32_t owner) {
    uint32_t word = OutputWord.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t threads = word / OutputThreadUnit;
        if (threads != 0 && int32_t(word & OutputOwnerMask) != owner) return 0;
        const uint32_t next = (threads + 1) * OutputThreadUnit | uint32_t(owner);
        if (OutputWord.compare_exchange_weak(word, next, std::memory_order_acq_rel)) return 1;
    }
}

// Under the start mutex, where the thread's alive word goes to 0: the last
// thread of the owning mode frees the output.
void OutputRelease(ThreadControl* tc) {
    if (tc->outputOwner == OutputFree) return;
    tc->outputOwner = OutputFree;
    uint32_t word = OutputWord.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t threads = word / OutputThreadUnit;
        const uint32_t next = threads > 1 ? (threads - 1) * OutputThreadUnit | (word & OutputOwnerMask) : 0;
        if (OutputWord.compare_exchange_weak(word, next, std::memory_order_acq_rel)) return;
    }
}

void CountTimeout(StatWord counter) {
    if (counter != NoTimeoutCounter) StatBump(counter);
}

// The worker gives up both slot mutexes so that its I/O thread, blocked on
// one of them, can run on to its state test.
void WorkerSlotsRelease(IOThreadControl* io) {
    if (!io->workerHolds) return;
    MutexUnlock(&io->slot[0].mutex);
    MutexUnlock(&io->slot[1].mutex);
    io->workerHolds = 0;
}
}  // namespace

#if defined(__SANITIZE_THREAD__)
// The worker takes the two slot mutexes in both orders (it holds both and
// re-takes the one it waited on), which the thread sanitizer reads as a
// possible deadlock. No second thread ever holds two slot mutexes: the I/O
// thread blocks on one only while it holds none and try-locks the other.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:WorkerSlotWait\n"
           "deadlock:FrameSlotsOpen\n";
}
#endif

// ---------------------------------------------------------------------------
// Thread control

namespace {
// Waits on the start event until the thread has reported: for a start
// (whileState = ThreadStarting) until ThreadState leaves 2, for a stop
// (whileState = -1) until the end report. The event latches, so a report made
// before the wait begins is not missed; the waiter holds only a private lock,
// never the start mutex, so the limit holds whatever the thread does. Answers
// 1 when the report came, 0 when the deadline passed first.
int WaitForReport(ThreadControl* tc, const Deadline* deadline, int32_t whileState) {
    auto waiting = [tc, whileState] {
        return whileState == ThreadStarting
                   ? tc->ThreadState.load(std::memory_order_acquire) == ThreadStarting
                   : tc->alive.load(std::memory_order_acquire) != 0;
    };
    Mutex local;
    MutexInit(&local);
    MutexLock(&local);
    int reported = 1;
    while (waiting()) {
        if (CondTimedWait(&tc->startCond, &local, deadline) == WaitTimedOut && waiting()) {
            reported = 0;
            break;
        }
    }
    MutexUnlock(&local);
    MutexDestroy(&local);
    return reported;
}
}  // namespace

void ThreadControlInit(ThreadControl* tc) {
    if (!tc->ready.load(std::memory_order_acquire)) {
        MutexInit(&tc->startMutex);
        CondInit(&tc->startCond);
        tc->handle.valid = false;
        tc->alive.store(0, std::memory_order_relaxed);
        tc->ThreadState.store(ThreadRunning, std::memory_order_relaxed);
        tc->ready.store(1, std::memory_order_release);
        return;
    }
    if (!tc->alive.load(std::memory_order_acquire) && !tc->handle.valid)
        tc->ThreadState.store(ThreadRunning, std::memory_order_relaxed);
}

std::atomic<int32_t> ThreadStartsRefused{0};

int ThreadStart(ThreadControl* tc, void* record, const ThreadStartOptions* how) {
    if (!tc->ready.load(std::memory_order_acquire)) ThreadControlInit(tc);
    MutexLock(&tc->startMutex);
    if (ThreadStartsRefused.load(std::memory_order_relaxed) != 0) {
        tc->ThreadState.store(ThreadStopRequested, std::memory_order_release);
        MutexUnlock(&tc->startMutex);
        return 0;
    }
    if (tc->alive.load(std::memory_order_acquire)) {
        // A thread of this record that was abandoned by its stopper still
        // runs on this record: a second one must not start beside it.
        MutexUnlock(&tc->startMutex);
        return 0;
    }
    if (how->outputOwner != OutputFree && !OutputClaim(how->outputOwner)) {
        // Another mode's threads drive the output: this one must not start
        // beside them, and nothing of their test may change.
        tc->ThreadState.store(ThreadStopRequested, std::memory_order_release);
        MutexUnlock(&tc->startMutex);
        return 0;
    }
    tc->outputOwner = how->outputOwner;
    if (tc->handle.valid) ThreadClose(&tc->handle, true);  // ended on its own, never stopped
    CondInit(&tc->startCond);  // no report of an earlier run may count for this one
    tc->startResult = 0;
    tc->ThreadState.store(ThreadStarting, std::memory_order_release);
    tc->alive.store(1, std::memory_order_release);
    if (ThreadCreate(&tc->handle, how->proc, record) != 0) {
        if (how->createExitCode != 0) ExitProcess(how->createExitCode);
        OutputRelease(tc);
        tc->alive.store(0, std::memory_order_release);
        tc->ThreadState.store(ThreadStopRequested, std::memory_order_release);
        MutexUnlock(&tc->startMutex);
        return 0;
    }
    ThreadSetPriority(&tc->handle, how->priority);
    MutexUnlock(&tc->startMutex);
    // The thread does its start work under the start mutex; a start that hangs
    // there must still end the process when the limit passes, so the wait
    // does not depend on getting the start mutex back.
    Deadline deadline = DeadlineAfter(how->limitSeconds);
    if (!WaitForReport(tc, &deadline, ThreadStarting))
        ExitProcess(how->timeoutExitCode);
    // The report itself decides: a thread that reported a good start may
    // already have ended on its own, which is still a start.
    MutexLock(&tc->startMutex);
    int failed = tc->startResult == 0;
    MutexUnlock(&tc->startMutex);
    if (failed) ThreadClose(&tc->handle, true);  // it returns at once after its report
    return failed ? 0 : 1;
}

int ThreadStop(ThreadControl* tc, const ThreadStopOptions* how) {
    if (!tc->ready.load(std::memory_order_acquire)) {
        if (how->releaseSlots) WorkerSlotsRelease(how->releaseSlots);
        return 1;
    }
    MutexLock(&tc->startMutex);
    tc->ThreadState.store(ThreadStopRequested, std::memory_order_release);
    if (how->releaseSlots) WorkerSlotsRelease(how->releaseSlots);
    if (how->wakeSlots) {
        // A worker waits on a slot without a time limit; its I/O thread may
        // have stopped signalling.
        CondSignal(&how->wakeSlots->slot[0].cond);
        CondSignal(&how->wakeSlots->slot[1].cond);
    }
    MutexUnlock(&tc->startMutex);
    int ended = 1;
    if (tc->handle.valid) {
        Deadline deadline = DeadlineAfter(how->limitSeconds);
        ended = WaitForReport(tc, &deadline, -1);
    } else {
        ended = !tc->alive.load(std::memory_order_acquire);  // abandoned earlier and still running
    }
    if (tc->handle.valid) {
        if (!ended) {
            CountTimeout(how->timeoutCounter);
            // Decided under the start mutex, where the thread makes its end
            // report, so that the running count stays exact.
            MutexLock(&tc->startMutex);
            if (tc->alive.load(std::memory_order_acquire) && !tc->abandoned) {
                tc->abandoned = 1;
                AbandonedThreads.fetch_add(1, std::memory_order_acq_rel);
            }
            MutexUnlock(&tc->startMutex);
        }
        ThreadClose(&tc->handle, ended);  // join, or detach the abandoned thread
    }
    return ended;
}

bool ThreadsAlive(std::initializer_list<const ThreadControl*> threads) {
    for (const ThreadControl* tc : threads)
        if (tc->alive.load(std::memory_order_acquire) != 0) return true;
    return false;
}

int32_t AbandonedThreadsRunning() {
    return AbandonedThreads.load(std::memory_order_acquire);
}

void ThreadStartBegin(ThreadControl* tc) {
    MutexLock(&tc->startMutex);
}

void ThreadStartReport(ThreadControl* tc, int ok) {
    tc->startResult = ok ? 1 : 0;
    if (!ok) {
        OutputRelease(tc);
        tc->alive.store(0, std::memory_order_release);
    }
    tc->ThreadState.store(ok ? ThreadRunning : ThreadStopRequested, std::memory_order_release);
    CondSignal(&tc->startCond);
    MutexUnlock(&tc->startMutex);
}

namespace {
// Under the start mutex, as the thread makes its end report.
void AbandonedThreadEnds(ThreadControl* tc) {
    if (!tc->abandoned) return;
    tc->abandoned = 0;
    AbandonedThreads.fetch_sub(1, std::memory_order_acq_rel);
}
}  // namespace

void ThreadEnd(ThreadControl* tc) {
    MutexLock(&tc->startMutex);
    tc->ThreadState.store(ThreadRunning, std::memory_order_release);
    AbandonedThreadEnds(tc);
    OutputRelease(tc);
    tc->alive.store(0, std::memory_order_release);
    CondSignal(&tc->startCond);
    MutexUnlock(&tc->startMutex);
}

void ThreadEndService(ThreadControl* tc) {
    MutexLock(&tc->startMutex);
    bool stopRequested = tc->ThreadState.load(std::memory_order_acquire) == ThreadStopRequested;
    tc->ThreadState.store(stopRequested ? ThreadRunning : ThreadStopRequested, std::memory_order_release);
    AbandonedThreadEnds(tc);
    OutputRelease(tc);
    tc->alive.store(0, std::memory_order_release);
    CondSignal(&tc->startCond);
    MutexUnlock(&tc->startMutex);
}

int32_t OutputOwnerNow() {
    const uint32_t word = OutputWord.load(std::memory_order_acquire);
    return word / OutputThreadUnit != 0 ? int32_t(word & OutputOwnerMask) : OutputFree;
}

// ---------------------------------------------------------------------------
// Parameter mailboxes

void MailboxInit(ParameterMailbox* mb) {
    if (!mb->ready.load(std::memory_order_acquire)) {
        MutexInit(&mb->mutex);
        mb->ready.store(1, std::memory_order_release);
    }
    CondInit(&mb->cond);
    mb->pending.store(0, std::memory_order_release);
}

void MailboxLock(ParameterMailbox* mb) {
    MutexLock(&mb->mutex);
}

void MailboxUnlock(ParameterMailbox* mb) {
    MutexUnlock(&mb->mutex);
}

int MailboxPostWaitMicros(ParameterMailbox* mb, uint32_t minimumMicros, StatWord timeoutCounter) {
    // Under the lock the consumer cannot hold the mailbox, so every chance
    // counted from here on saw this request.
    HandOverWait wait;
    HandOverWaitBeginNow(&wait, minimumMicros, mb->chances.load(std::memory_order_seq_cst));
    mb->pending.store(1, std::memory_order_seq_cst);
    // A signal left from a take after an earlier time-out wakes the first wait
    // early; the pending word decides.
    while (mb->pending.load(std::memory_order_acquire) == 1) {
        // Short slices: the wait looks at the stream between them. The lock
        // is held only while it looks, so a consumer's try-lock rarely meets
        // it (and one that does counts no chance: it takes it next time).
        TimeValue now = TimeNow();
        int32_t ns = now.microseconds * 1000 + HandOverSliceMillis * 1000000;
        Deadline d{now.seconds + ns / 1000000000, ns % 1000000000};
        CondTimedWait(&mb->cond, &mb->mutex, &d);
        if (mb->pending.load(std::memory_order_acquire) != 1) break;
        const HandOverVerdict verdict = HandOverWaitCheckNow(&wait, mb->chances.load(std::memory_order_seq_cst));
        if (verdict != HandOverGoesOn) {
            // Withdrawn under the lock: the consumer, which takes only with
            // the lock held and the word still 1, never sees it again.
            mb->pending.store(0, std::memory_order_release);
            // A request given up for a stop sent behind it did not time out.
            if (verdict != HandOverStopSent) CountTimeout(timeoutCounter);
            return 0;
        }
    }
    return 1;
}

int MailboxPostWait(ParameterMailbox* mb, int32_t seconds, StatWord timeoutCounter) {
    return MailboxPostWaitMicros(mb, uint32_t(seconds > 0 ? seconds : 0) * 1000000u, timeoutCounter);
}

void MailboxPostNoWait(ParameterMailbox* mb) {
    mb->pending.store(1, std::memory_order_release);
}

int MailboxPostWaitUntil(ParameterMailbox* mb, uint32_t begun, uint32_t limitMicros) {
    mb->pending.store(1, std::memory_order_seq_cst);
    while (mb->pending.load(std::memory_order_acquire) == 1) {
        const uint32_t waited = TimeMicros() - begun;
        if (waited >= limitMicros) return 0;
        // The lock is released while the wait sleeps, so the consumer's
        // try-lock can take the words.
        const uint32_t slice = std::min(uint32_t(HandOverSliceMillis) * 1000u, limitMicros - waited);
        TimeValue now = TimeNow();
        int64_t ns = int64_t(now.microseconds) * 1000 + int64_t(slice) * 1000;
        Deadline d{now.seconds + int32_t(ns / 1000000000), int32_t(ns % 1000000000)};
        CondTimedWait(&mb->cond, &mb->mutex, &d);
    }
    return 1;
}

int MailboxTakeBegin(ParameterMailbox* mb) {
    if (mb->pending.load(std::memory_order_relaxed) == 0) return 0;
    if (MutexTryLock(&mb->mutex) == LockBusy) return 0;  // the handler looks: not a chance
    if (mb->pending.load(std::memory_order_acquire) == 0) {  // withdrawn meanwhile
        MutexUnlock(&mb->mutex);
        return 0;
    }
    mb->chances.fetch_add(1, std::memory_order_seq_cst);
    return 1;
}

void MailboxTakeEnd(ParameterMailbox* mb) {
    mb->pending.store(0, std::memory_order_release);
    CondSignal(&mb->cond);
    MutexUnlock(&mb->mutex);
}

void MailboxPass(ParameterMailbox* mb) {
    if (mb->pending.load(std::memory_order_relaxed) == 0) return;
    if (MutexTryLock(&mb->mutex) == LockBusy) return;
    if (mb->pending.load(std::memory_order_acquire) != 0) {
        mb->chances.fetch_add(1, std::memory_order_seq_cst);
        CondSignal(&mb->cond);  // the handler need not wait for its next look
    }
    MutexUnlock(&mb->mutex);
}

// ---------------------------------------------------------------------------
// Frame slots

void IOThreadControlInit(IOThreadControl* io) {
    ThreadControlInit(&io->thread);
    if (!io->slotsReady.load(std::memory_order_acquire)) {
        for (FrameSlot& s : io->slot) {
            MutexInit(&s.mutex);
            CondInit(&s.cond);
            s.full.store(0, std::memory_order_relaxed);
        }
        io->slotsReady.store(1, std::memory_order_release);
    }
}

int FrameSlotsOpen(IOThreadControl* io) {
    if (!io->slotsReady.load(std::memory_order_acquire)) IOThreadControlInit(io);
    if (io->thread.alive.load(std::memory_order_acquire)) return 0;
    for (int s = 0; s < 2; ++s) {
        CondInit(&io->slot[s].cond);  // forget wake-ups of an earlier run
        io->slot[s].full.store(0, std::memory_order_relaxed);
        SlotDriveWord[s].store(0, std::memory_order_relaxed);
        SlotEventWord[s].store(0, std::memory_order_relaxed);
    }
    FaultClearAtTestStart();
    MutexLock(&io->slot[0].mutex);
    MutexLock(&io->slot[1].mutex);
    io->workerHolds = 1;
    io->workerCurrent = 0;
    return 1;
}

int WorkerSlotWait(IOThreadControl* io) {
    FrameSlot* s = &io->slot[io->workerCurrent];
    return CondWait(&s->cond, &s->mutex);
}

int32_t WorkerSlotNext(IOThreadControl* io) {
    if (io->slot[io->workerCurrent].full.load(std::memory_order_acquire) == 0) return -1;
    int32_t next = 1 - io->workerCurrent;
    io->workerCurrent = next;
    // The I/O thread sets this word only under the slot's mutex, which the
    // worker holds from here until its next wait.
    io->slot[next].full.store(0, std::memory_order_relaxed);
    return next;
}

int IOSlotsBegin(IOThreadControl* io) {
    io->ioCurrent = 0;
    io->ioHolds = 0;
    if (MutexLock(&io->slot[0].mutex) != 0) return 1;
    io->ioHolds = 1;
    return 0;
}

void IOSubBlockDone(IOThreadControl* io, int32_t j, int32_t offerMask) {
    int32_t s = io->ioCurrent;
    if (j == 0) {
        FrameSlot* slot = &io->slot[s];
        slot->full.store(1, std::memory_order_release);
        CondSignal(&slot->cond);
        if (io->ioHolds & (1 << s)) {
            MutexUnlock(&slot->mutex);
            io->ioHolds &= ~(1 << s);
        }
        return;
    }
    if ((j & offerMask) != offerMask) return;
    // Offer the other slot: free only while the worker is idle in its wait;
    // a busy worker keeps it and the offer does nothing.
    FrameSlot* other = &io->slot[1 - s];
    if (MutexTryLock(&other->mutex) == LockBusy) return;
    CondSignal(&other->cond);
    MutexUnlock(&other->mutex);
}

int IOFrameNext(IOThreadControl* io) {
    if (!ThreadShouldRun(&io->thread)) return 0;
    int32_t s = 1 - io->ioCurrent;
    if (io->ioHolds & (1 << io->ioCurrent)) {
        // The frame ended before its first sub-block was handed over.
        MutexUnlock(&io->slot[io->ioCurrent].mutex);
        io->ioHolds &= ~(1 << io->ioCurrent);
    }
    io->ioCurrent = s;
    if (MutexLock(&io->slot[s].mutex) != 0) return 0;
    io->ioHolds |= 1 << s;
    return ThreadShouldRun(&io->thread) ? 1 : 0;
}

void IOSlotsEnd(IOThreadControl* io) {
    for (int32_t s = 0; s < 2; ++s) {
        if (io->ioHolds & (1 << s)) MutexUnlock(&io->slot[s].mutex);
    }
    io->ioHolds = 0;
}

// How the server's threads are started, stopped and fed.
//
// Every mode runs as three parties: its command handler on the main thread, a
// worker thread and an I/O thread. They meet through three mechanisms, shared
// by all modes (the data server and clock-synchronisation threads use the
// first one too):
//
// 1. Start and stop handshake on ThreadControl.ThreadState
//
//      starter (caller's thread)             thread
//      ThreadStart(tc, record, &how)   --->  ThreadStartBegin(tc)
//        waits up to how.limitSeconds        ... start work ...
//                                      <---  ThreadStartReport(tc, ok)
//        answers 1 (running) / 0 (failed)    (failed: return at once)
//                                            while (ThreadShouldRun(tc)) { ... }
//      ThreadStop(tc, &stop)           --->  ... clean-up ...
//        waits up to stop.limitSeconds <---  ThreadEnd(tc)  (last touch; then return)
//
//    A thread that cannot be created, or does not report in time, ends the
//    process with the starter's exit code. A stop that runs out of time counts
//    the time-out in NetworkStatistics and abandons the thread: it is detached,
//    never killed, and ThreadStop answers 0. The caller must then leave alone
//    everything the thread may still use (buffers, records). The lock and event
//    objects live as long as the process, so an abandoned thread never meets a
//    closed one; a new start of the same record answers 0 until the abandoned
//    thread has made its end report.
//
// 2. ParameterMailbox: the handler hands host parameters to a running thread.
//
//      handler:   MailboxLock(mb); write words;
//                 ok = MailboxPostWait(mb, seconds, counter);
//                 read back (or, ok 0, put back the words it wrote); MailboxUnlock(mb);
//      consumer:  if (MailboxTakeBegin(mb)) { copy words; MailboxTakeEnd(mb); }
//                 (a consumer that leaves a pending request where it would
//                 take it calls MailboxPass: its chance is over)
//
//    The consumer never blocks: it tests the pending word and try-locks.
//    The handler's wait is bounded by the stream (core/HandOverWait.h); one
//    that gives up withdraws the request, so an answer of 0 means the
//    consumer never takes it.
//
// 3. Two FrameSlots between a worker and its I/O thread (in IOThreadControl).
//    Frame k runs in slot k mod 2; the worker computes frame k + 1 while the
//    I/O thread plays frame k, so a frame's measurement shapes the drive two
//    frames later.
//
//      worker start:  FrameSlotsOpen(io); prepare frames 0 and 1 in slots 0, 1;
//                     ThreadStart(&io->thread, ...)   (I/O thread)
//                     on failure: ThreadStop(&io->thread, &ioStop) gives the
//                     slots back, then ThreadStartReport(&w->thread, 0)
//      worker loop:   while (ThreadShouldRun(&w->thread)) {
//                         if (WorkerSlotWait(io) != 0) break;
//                         take hand-overs;
//                         int32_t s = WorkerSlotNext(io);
//                         if (s >= 0) compute the next frame into slot s;
//                     }
//                     ended = ThreadStop(&io->thread, &ioStop);  (ioStop.releaseSlots = io)
//                     free the per-slot arrays only if ended
//      I/O thread:    ThreadStartBegin/ThreadStartReport; IOSlotsBegin(io);
//                     do { s = IOSlotCurrent(io);
//                          for j in sub-blocks: play slot s, measure into s;
//                                               IOSubBlockDone(io, j, offerMask);
//                     } while (IOFrameNext(io));
//                     IOSlotsEnd(io); clean-up; ThreadEnd(&io->thread);
//
//    The worker holds both slot mutexes except the one it waits on; the I/O
//    thread marks its slot full and releases it after the first sub-block,
//    offers the other slot to an idle worker every second or fourth sub-block
//    (so hand-overs reach the running frame), and blocks only at the frame
//    end, on the next slot's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "core/FaultLatch.h"
#include "core/Primitives.h"
#include "core/Status.h"

// ---------------------------------------------------------------------------
// Thread control

// ThreadState values.
constexpr int32_t ThreadRunning = 0;        // started; again 0 when finished after a stop
constexpr int32_t ThreadStopRequested = 1;  // stop requested, or the start failed
constexpr int32_t ThreadStarting = 2;

constexpr int32_t ThreadStartLimitSeconds = 60;
constexpr int32_t ModeStopLimitSeconds = 60;
constexpr int32_t ServiceStopLimitSeconds = 5;  // data server, clock synchronisation

// The head of every thread record. Create it with ThreadControlInit once, in
// the record's initialiser; never clear it with memset.
struct ThreadControl {
    ThreadHandle handle;  // valid while a started thread has not been closed
    std::atomic<int32_t> ThreadState{ThreadRunning};
    Cond startCond;
    Mutex startMutex;
    std::atomic<int32_t> alive{0};  // 1 from creation until the thread's end (or failed-start) report
    int32_t startResult = 0;        // the thread's start report, written under the start mutex
    std::atomic<int32_t> ready{0};  // the start objects exist
    int32_t abandoned = 0;          // its stopper gave up on it; under the start mutex
    int32_t outputOwner = 0;        // the mode it runs for (OutputOwner), 0 none; under the start mutex
};

// The one process-wide output: every mode's worker and I/O thread drive it,
// so the threads of one mode at a time may run. A mode's starters name their
// mode in ThreadStartOptions.outputOwner; ThreadStart refuses (answers 0,
// creating nothing) while any thread of another mode has not yet made its
// end report, an abandoned one included. Threads of the same mode start
// beside each other (a worker starts its own I/O thread). The drive monitor
// and the service threads are no mode: they name none and are never refused.
enum OutputOwner : int32_t {
    OutputFree = 0,
    OutputSyscheck = 1,
    OutputSine = 2,
    OutputRandom = 3,
    OutputShock = 4,
    OutputReplay = 5,
};
// The mode whose threads hold the output now (OutputFree when none runs).
int32_t OutputOwnerNow();

struct ThreadStartOptions {
    ThreadProc proc;
    ThreadPriority priority;
    int32_t createExitCode;   // the process ends with it when the thread cannot be created;
                              // 0: it does not, the starter answers 0 (data server)
    int32_t timeoutExitCode;  // ... and with this one when it does not report in time
    int32_t limitSeconds = ThreadStartLimitSeconds;
    int32_t outputOwner = OutputFree;  // a mode's thread: its mode (see OutputOwner)
};

struct IOThreadControl;

// Count nothing on a time-out.
constexpr StatWord NoTimeoutCounter = StatWord(-1);

struct ThreadStopOptions {
    int32_t limitSeconds = ModeStopLimitSeconds;
    StatWord timeoutCounter = NoTimeoutCounter;  // raised by 1 when the thread does not answer in time
    IOThreadControl* releaseSlots = nullptr;  // stopping an I/O thread: the slots its worker (the caller) holds
    IOThreadControl* wakeSlots = nullptr;     // stopping a worker: the slots it may be waiting on
};

// Creates the start objects (once; later calls only reset the state of an idle
// record). ThreadState 0, no handle.
void ThreadControlInit(ThreadControl* tc);

// Starter: sets ThreadState to 2, creates the thread with `record` as its
// argument at how->priority and waits for its report. Answers 1 when it runs,
// 0 when it reported a failed start (the thread is then joined and ThreadState
// stays 1), when an abandoned thread of this record still runs, or when
// threads of another mode hold the output (no thread is created, ThreadState
// 1, as for a failed start). Ends the
// process with how->createExitCode or how->timeoutExitCode.
// Priorities come from the program's build profile (Build.workerPriority,
// Build.ioPriority, ...).
int ThreadStart(ThreadControl* tc, void* record, const ThreadStartOptions* how);

// For in-process drivers that must not leave threads behind (the
// command-stream fuzz target): while this word is nonzero, ThreadStart creates
// no thread and answers 0 as for a thread that reported a failed start, so
// every start command takes its refusal path. 0 in the programs.
extern std::atomic<int32_t> ThreadStartsRefused;

// Stopper: sets ThreadState to 1 (releasing or waking the slots named in
// how first) and waits until the thread has made its end report. Answers 1
// when no thread runs any more (also when none was started), 0 when the wait
// ran out: the time-out is counted and the thread abandoned. Never fails.
int ThreadStop(ThreadControl* tc, const ThreadStopOptions* how);

// Whether any of the given threads has not yet made its end report (nor
// reported a failed start): one that runs, or one its stopper abandoned and
// that still runs on its record. A mode's start asks it of every thread of
// its records before anything else and refuses while one lives: only then may
// it free, re-allocate or re-create what such a thread may still use (arrays,
// mailboxes, words). Read on the starter's thread, where no new thread of
// those records can begin meanwhile.
bool ThreadsAlive(std::initializer_list<const ThreadControl*> threads);

// How many threads abandoned by their stoppers have not yet made their end
// report. While any has not, the process must not free or close what such a
// thread may still use (main's teardown leaves its blocks to the exit).
int32_t AbandonedThreadsRunning();

// Thread side.
void ThreadStartBegin(ThreadControl* tc);           // first call of the thread procedure
void ThreadStartReport(ThreadControl* tc, int ok);  // ok: 1 running, 0 failed (then return at once)
inline bool ThreadShouldRun(const ThreadControl* tc) {
    return tc->ThreadState.load(std::memory_order_acquire) == ThreadRunning;
}
// End report of a mode thread: ThreadState 0. After it the procedure returns
// without touching the record's shared objects again.
void ThreadEnd(ThreadControl* tc);
// End report of a service thread: ThreadState 0 after a stop request, 1 when
// it ends on its own.
void ThreadEndService(ThreadControl* tc);

// ---------------------------------------------------------------------------
// Parameter mailboxes

struct ParameterMailbox {
    Mutex mutex;
    Cond cond;
    std::atomic<int32_t> pending{0};  // 1 posted and not yet taken, 0 taken or withdrawn
    // The consumer's chances: raised each time it held a pending request
    // (took it or left it) or passed it by (MailboxPass).
    std::atomic<uint32_t> chances{0};
    std::atomic<int32_t> ready{0};
};

// Creates the objects once; later calls clear the pending word and the event.
// Call it only while no thread uses the mailbox (initialiser, starter).
void MailboxInit(ParameterMailbox* mb);

// Handler side. The words are written and read back between MailboxLock and
// MailboxUnlock.
void MailboxLock(ParameterMailbox* mb);
void MailboxUnlock(ParameterMailbox* mb);
// Raises the pending word and waits for the consumer to take the words: at
// least `seconds`, and after that while the stream moves and the consumer has
// not had its chance (HandOverWait); on the command thread, not once a stop
// stands behind the command (core/CommandReadAhead.h). Answers 1 when taken;
// 0 when the wait gave up (counted in timeoutCounter unless NoTimeoutCounter,
// or unless it gave up for a stop): the request is
// then withdrawn under the lock, never taken later, and the words the caller
// wrote are its own again. The caller holds the mailbox lock.
int MailboxPostWait(ParameterMailbox* mb, int32_t seconds, StatWord timeoutCounter);
// The same with the minimum in microseconds (tests of the wait itself).
int MailboxPostWaitMicros(ParameterMailbox* mb, uint32_t minimumMicros, StatWord timeoutCounter);
// Raises the pending word and returns at once. The caller holds the lock.
void MailboxPostNoWait(ParameterMailbox* mb);
// A stop's own hand-over to a thread that looks once per frame: raises the
// pending word and waits for the take only until `limitMicros` have passed
// since `begun` (TimeMicros). Answers 1 when taken; 0 when the limit came
// first, and the request then stays pending (not withdrawn) for the
// consumer's next look, or for the thread's end to drop it. At a low rate a
// frame lasts many seconds, and a stop must not wait for one. The caller
// holds the lock.
int MailboxPostWaitUntil(ParameterMailbox* mb, uint32_t begun, uint32_t limitMicros);

// Consumer side, never blocking. Answers 1 when words are pending and the
// mailbox is now held: copy them, then call MailboxTakeEnd. Answers 0 when
// nothing is pending or the handler holds the lock (next opportunity).
int MailboxTakeBegin(ParameterMailbox* mb);
void MailboxTakeEnd(ParameterMailbox* mb);
// Consumer side, never blocking: it came to where it takes the request and
// leaves a pending one (its state does not allow it now). The handler's wait
// then ends once its minimum is over, withdrawing the request.
void MailboxPass(ParameterMailbox* mb);

// ---------------------------------------------------------------------------
// Frame slots

struct FrameSlot {
    Mutex mutex;
    Cond cond;
    std::atomic<int32_t> full{0};  // 1: the I/O thread has begun the frame in this slot
};

// Offer masks: the I/O thread offers the other slot after sub-block j > 0 when
// (j & mask) == mask.
constexpr int32_t OfferEverySecond = 1;
constexpr int32_t OfferEveryFourth = 3;
constexpr int32_t OfferNever = -1;

// The head of an I/O thread record: its ThreadControl and the two slots.
struct IOThreadControl {
    ThreadControl thread;
    FrameSlot slot[2];
    std::atomic<int32_t> slotsReady{0};  // the slot objects exist
    // Worker side, touched only by the worker.
    int32_t workerCurrent = 0;
    int32_t workerHolds = 0;  // the worker holds both slot mutexes (outside its waits)
    // I/O side, touched only by the I/O thread.
    int32_t ioCurrent = 0;
    int32_t ioHolds = 0;  // bit s: the I/O thread holds slot s's mutex
};

// ThreadControlInit for the I/O record, and the slot objects (once).
void IOThreadControlInit(IOThreadControl* io);

// Worker, before starting the I/O thread: clears both full words, both slots'
// SlotDriveWord and SlotEventWord, FaultFlags and FaultChannel; takes both
// slot mutexes; slot 0 current. Answers 0 (and takes nothing) while an
// abandoned I/O thread of this record still runs.
int FrameSlotsOpen(IOThreadControl* io);
// Waits, without a time limit, for the I/O thread (or a stop) to signal the
// current slot. 0, or nonzero when the wait failed (end the loop).
int WorkerSlotWait(IOThreadControl* io);
// After a wake-up and the hand-overs: -1 when the current slot is not yet
// full; otherwise the other slot becomes current, its full word is cleared and
// its index is returned: compute the next frame into it now.
int32_t WorkerSlotNext(IOThreadControl* io);
inline int32_t WorkerSlotCurrent(const IOThreadControl* io) {
    return io->workerCurrent;
}

// I/O thread, after its start report: takes slot 0's mutex (blocking), slot 0
// current. 0, or nonzero when the lock failed (end the thread).
int IOSlotsBegin(IOThreadControl* io);
inline int32_t IOSlotCurrent(const IOThreadControl* io) {
    return io->ioCurrent;
}
// After sub-block j of the current frame has been played and measured. j = 0
// marks the slot full, signals the worker and releases the slot (the I/O
// thread goes on using it without the mutex); later sub-blocks may offer the
// other slot to an idle worker (try-lock only, never blocking).
void IOSubBlockDone(IOThreadControl* io, int32_t j, int32_t offerMask);
// After the last sub-block: the other slot becomes current and its mutex is
// taken (blocking: here the I/O thread waits for the worker's next frame).
// Answers 1 to play it, 0 to end the loop (failed lock, or stop requested).
int IOFrameNext(IOThreadControl* io);
// Releases the slot mutex the I/O thread still holds, if any. Call it before
// the thread's end report.
void IOSlotsEnd(IOThreadControl* io);

// ---------------------------------------------------------------------------
// Words handed with the frames

// Drive state bits per slot. DriveOn is the only bit with one meaning in every
// mode; the simulated board adds an input-clip bit per channel.
extern std::atomic<uint32_t> SlotDriveWord[2];
extern std::atomic<uint32_t> SlotEventWord[2];
constexpr uint32_t DriveOn = 0x2000;
constexpr uint32_t InputClipBit(int32_t channel) {
    return 0x100000u << channel;  // channel 0..3
}

// The fault latch (FaultFlags, FaultChannel) and its helpers: core/FaultLatch.h.

// Threads, locks, conditions, the process clock and sleeping.
//
// The results are compared by value all over the server: a try-lock that finds
// the lock taken answers LockBusy, a timed wait that runs out answers
// WaitTimedOut.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr int LockBusy = 16;
constexpr int WaitTimedOut = 1026;

// A recursive mutex owned by the thread that locked it; only the owner may
// unlock it, one level per lock. owner and depth record who holds it and how
// many levels; they are written only by the owner while it holds the mutex.
struct Mutex {
    pthread_mutex_t handle;
    bool valid = false;
    std::atomic<pthread_t> owner{};
    std::atomic<int32_t> depth{0};
};

// An auto-reset event: a signal given while nobody waits stays set until the
// next wait consumes it, and one signal releases exactly one waiter.
struct Cond {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    bool valid = false;
};

// Seconds and microseconds of the process clock (CLOCK_MONOTONIC); only
// differences and deadlines built from this clock mean anything.
struct TimeValue {
    int32_t seconds;
    int32_t microseconds;
};

// An absolute time in the clock of TimeValue: {now.seconds + N, now.microseconds * 1000}.
struct Deadline {
    int32_t seconds;
    int32_t nanoseconds;
};

int MutexInit(Mutex* m);
int MutexLock(Mutex* m);
int MutexTryLock(Mutex* m);
int MutexUnlock(Mutex* m);
int MutexDestroy(Mutex* m);

int CondInit(Cond* c);
int CondSignal(Cond* c);
// Both waits release every level of m that the caller holds (a caller that
// has locked m twice must not keep it while it waits, or the thread that is
// to signal could never take it) and restore the same number of levels before
// they return. The caller must hold m.
int CondWait(Cond* c, Mutex* m);
int CondTimedWait(Cond* c, Mutex* m, const Deadline* deadline);
int CondDestroy(Cond* c);

void SleepSeconds(int n);
void SleepMillis(int ms);

// For in-process drivers that run commands on one thread with no other thread
// to signal them (the command-stream fuzz target): while this word is nonzero,
// a timed wait that finds its event unsignalled and a sleep do not block; the
// process clock jumps to their end instead, so every bounded wait passes at
// once and ends as if its time had run out. 0 in the programs.
extern std::atomic<int32_t> WaitsJumpClock;

TimeValue TimeNow();
// The 32-bit microsecond form of a time: wraps modulo 2^32 (every 71.6
// minutes), so that only differences taken in uint32_t arithmetic mean anything.
uint32_t TimeMicrosOf(TimeValue t);
uint32_t TimeMicros();
uint32_t TimeMicrosSinceStart();
// Deadline n whole seconds from now.
Deadline DeadlineAfter(int seconds);

// Threads. A thread is never terminated from outside; closing its handle only
// releases our bookkeeping (join when it has ended, detach when abandoned).
enum ThreadPriority {
    PriorityNormal = 0,
    PriorityAboveNormal = 1,
    PriorityHighest = 2,
    PriorityTimeCritical = 3,
};

struct ThreadHandle {
    pthread_t id;
    bool valid = false;
};

using ThreadProc = void* (*)(void*);

// Creates the thread with default attributes; the console-interrupt signals are
// blocked in it so that they always reach the main thread. Answers 0 on
// success, nonzero when the thread could not be created.
int ThreadCreate(ThreadHandle* h, ThreadProc proc, void* record);
// Real-time scheduling where the process may use it, silently normal otherwise.
void ThreadSetPriority(ThreadHandle* h, ThreadPriority p);
// ended: the thread has reported its end and is joined; otherwise it is detached.
void ThreadClose(ThreadHandle* h, bool ended);

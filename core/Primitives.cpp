/*
 * Wraps pthread mutexes, auto-reset events and threads, and keeps one process clock for waits,
 * sleeps and deadlines. The event waits rely on the mutex bookkeeping: depth tells them how many
 * levels to give up, and the same number is locked again afterwards. TimeNow adds ClockJumpMicros
 * to the monotonic time and DeadlineAfter builds on TimeNow, so a jump made by a wait or sleep
 * shows in later readings.
 */
#include "core/Primitives.h"

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

int MutexInit(Mutex* m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->handle, &attr);
    pthread_mutexattr_destroy(&attr);
    m->depth.store(0, std::memory_order_relaxed);
    m->valid = true;
    return 0;
}

namespace {
// depth is tested first because owner is not cleared on unlock: at depth 0 it still names the last
// holder.
bool MutexOwned(Mutex* m) {
    return m->depth.load(std::memory_order_relaxed) > 0 &&
           pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self());
}

void MutexAcquired(Mutex* m) {
    if (m->depth.fetch_add(1, std::memory_order_relaxed) == 0)
        m->owner.store(pthread_self(), std::memory_order_relaxed);
}
}  // namespace

int MutexLock(Mutex* m) {
    if (pthread_mutex_lock(&m->handle) != 0) return 1;
    MutexAcquired(m);
    return 0;
}

int MutexTryLock(Mutex* m) {
    int rc = pthread_mutex_trylock(&m->handle);
    if (rc == 0) MutexAcquired(m);
    return rc == EBUSY ? LockBusy : 0;
}

int MutexUnlock(Mutex* m) {
    // Only the owner may unlock; its level is given up while it still holds
    // the mutex, so the next owner starts from a count of 0.
    if (!MutexOwned(m)) return 1;
    m->depth.fetch_sub(1, std::memory_order_relaxed);
    if (pthread_mutex_unlock(&m->handle) == 0) return 0;
    m->depth.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

namespace {
// Releases every level the caller holds; answers how many to take back (at
// least one: a caller that did not hold the mutex holds it once afterwards).
int32_t MutexReleaseAll(Mutex* m) {
    // Read once before the loop, since each MutexUnlock lowers depth. At depth 2 this unlocks
    // twice and answers 2, and MutexRetake then locks twice.
    int32_t levels = MutexOwned(m) ? m->depth.load(std::memory_order_relaxed) : 0;
    for (int32_t i = 0; i < levels; ++i) MutexUnlock(m);
    return levels < 1 ? 1 : levels;
}

void MutexRetake(Mutex* m, int32_t levels) {
    for (int32_t i = 0; i < levels; ++i) MutexLock(m);
}
}  // namespace

int MutexDestroy(Mutex* m) {
    if (!m->valid) return 0;
    m->valid = false;
    return pthread_mutex_destroy(&m->handle) == 0 ? 1 : 0;
}

int CondInit(Cond* c) {
    std::lock_guard<std::mutex> g(c->lock);
    c->signalled = false;
    c->valid = true;
    return 0;
}

int CondSignal(Cond* c) {
    {
        // Setting the flag under the lock keeps a waiter from missing it between testing the flag
        // and going to sleep. Two signals before a wait merge into one.
        std::lock_guard<std::mutex> g(c->lock);
        c->signalled = true;
    }
    c->changed.notify_one();
    return 0;
}

int CondWait(Cond* c, Mutex* m) {
    // m is given up before c->lock is taken; a signal that arrives in between stays latched in
    // signalled, so it is not lost.
    int32_t levels = MutexReleaseAll(m);
    {
        std::unique_lock<std::mutex> g(c->lock);
        // The predicate absorbs spurious wake-ups and returns at once when a signal is already
        // latched.
        c->changed.wait(g, [c] { return c->signalled; });
        c->signalled = false;
    }
    // Retaken only after c->lock is released. Otherwise a thread that holds m and calls CondSignal
    // would deadlock with this one.
    MutexRetake(m, levels);
    return 0;
}

std::atomic<int32_t> WaitsJumpClock{0};

namespace {
// How far the process clock has jumped (microseconds); only WaitsJumpClock moves it.
std::atomic<int64_t> ClockJumpMicros{0};

int64_t MonotonicMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Moves the process clock forward to at least the deadline.
void JumpClockTo(const Deadline* deadline) {
    int64_t target = int64_t(deadline->seconds) * 1000000 + deadline->nanoseconds / 1000;
    // Measured against the raw clock, not TimeNow, because ClockJumpMicros holds the total offset
    // and not an increment.
    int64_t jump = target - MonotonicMicros();
    int64_t held = ClockJumpMicros.load(std::memory_order_relaxed);
    // The offset is only ever raised here: a failed exchange reloads held, and the loop ends once
    // another thread has jumped at least as far. With jump 2000000 and held 2500000 nothing
    // changes.
    while (jump > held && !ClockJumpMicros.compare_exchange_weak(held, jump, std::memory_order_relaxed)) {
    }
}
}  // namespace

int CondTimedWait(Cond* c, Mutex* m, const Deadline* deadline) {
    // This path does not block, so m stays locked throughout.
    if (WaitsJumpClock.load(std::memory_order_relaxed) != 0) {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->signalled) {
            c->signalled = false;
            return 0;
        }
        JumpClockTo(deadline);
        return WaitTimedOut;
    }
    int32_t levels = MutexReleaseAll(m);
    // The absolute deadline becomes a relative wait once; a deadline already
    // past still waits 1 ms, so a signal that has latched is still taken.
    TimeValue now = TimeNow();
    // Widened to 64 bits before multiplying. Deadline {12, 500000000} at now {10, 700000} gives
    // 2000 + (500000 - 700000) / 1000 = 1800 ms.
    int64_t ms = (int64_t(deadline->seconds) - now.seconds) * 1000 +
                 (int64_t(deadline->nanoseconds / 1000) - now.microseconds) / 1000;
    if (ms < 1) ms = 1;
    bool got;
    {
        std::unique_lock<std::mutex> g(c->lock);
        // On time-out the answer is the predicate's final value, so a signal that arrives just at
        // the end still counts as taken.
        got = c->changed.wait_for(g, std::chrono::milliseconds(ms), [c] { return c->signalled; });
        if (got) c->signalled = false;
    }
    MutexRetake(m, levels);
    return got ? 0 : WaitTimedOut;
}

int CondDestroy(Cond* c) {
    c->valid = false;
    return 0;
}

void SleepSeconds(int n) {
    SleepMillis(n * 1000);
}

void SleepMillis(int ms) {
    if (ms <= 0) return;
    if (WaitsJumpClock.load(std::memory_order_relaxed) != 0) {
        ClockJumpMicros.fetch_add(int64_t(ms) * 1000, std::memory_order_relaxed);
        return;
    }
    struct timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the remaining time back into ts, so the loop sleeps only the
    // rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

TimeValue TimeNow() {
    int64_t us = MonotonicMicros() + ClockJumpMicros.load(std::memory_order_relaxed);
    return TimeValue{int32_t(us / 1000000), int32_t(us % 1000000)};
}

// The unsigned product wraps by design: 4295 s is 4295000000 us, which becomes 32704.
uint32_t TimeMicrosOf(TimeValue t) {
    return uint32_t(t.seconds) * 1000000u + uint32_t(t.microseconds);
}

uint32_t TimeMicros() {
    return TimeMicrosOf(TimeNow());
}

namespace {
std::once_flag startOnce;
TimeValue startTime;
}  // namespace

// The first call fixes the origin, exactly once even among threads. The uint32_t subtraction stays
// right across one wrap of the counter.
uint32_t TimeMicrosSinceStart() {
    std::call_once(startOnce, [] { startTime = TimeNow(); });
    return TimeMicrosOf(TimeNow()) - TimeMicrosOf(startTime);
}

Deadline DeadlineAfter(int seconds) {
    TimeValue now = TimeNow();
    // No carry is needed: microseconds is at most 999999, so the nanoseconds stay below one
    // second.
    return Deadline{now.seconds + seconds, now.microseconds * 1000};
}

int ThreadCreate(ThreadHandle* h, ThreadProc proc, void* record) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    // A new thread inherits its creator's signal mask, so the signals are blocked before
    // pthread_create and the caller's own mask is restored afterwards, whether or not creation
    // succeeded.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int rc = pthread_create(&h->id, nullptr, proc, record);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    h->valid = rc == 0;
    return rc == 0 ? 0 : 1;
}

void ThreadSetPriority(ThreadHandle* h, ThreadPriority p) {
    if (!h->valid || p == PriorityNormal) return;
    int lo = sched_get_priority_min(SCHED_FIFO);
    int hi = sched_get_priority_max(SCHED_FIFO);
    // With a range of 1 to 99 this gives 99 for time-critical, 50 for highest and 2 for above
    // normal.
    int level = p == PriorityTimeCritical ? hi : p == PriorityHighest ? (lo + hi) / 2 : lo + 1;
    struct sched_param sp{};
    sp.sched_priority = level;
    if (pthread_setschedparam(h->id, SCHED_FIFO, &sp) != 0) {
        sp.sched_priority = sched_get_priority_min(SCHED_RR);
        pthread_setschedparam(h->id, SCHED_RR, &sp);  // not permitted: stays normal
    }
}

void ThreadClose(ThreadHandle* h, bool ended) {
    if (!h->valid) return;
    if (ended)
        pthread_join(h->id, nullptr);
    else
        pthread_detach(h->id);
    // Cleared so that a second close does nothing; an id must not be joined or detached twice.
    h->valid = false;
}

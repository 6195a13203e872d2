// Start and stop handshakes and parameter mailboxes.
#include "core/ThreadControl.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// A thread that runs until stopped, with switches for the ways a real thread
// misbehaves.
struct TestThread {
    ThreadControl thread;
    std::atomic<int> startOk{1};
    std::atomic<int> neverReport{0};  // hangs in its start work
    std::atomic<int> deaf{0};         // ignores a stop request while set
    std::atomic<int> endOnOwn{0};     // a service thread that ends without a stop request
    std::atomic<int> ends{0};
};

void* TestThreadProc(void* arg) {
    TestThread* t = static_cast<TestThread*>(arg);
    ThreadStartBegin(&t->thread);
    while (t->neverReport.load()) SleepMillis(20);
    if (!t->startOk.load()) {
        ThreadStartReport(&t->thread, 0);
        return nullptr;
    }
    ThreadStartReport(&t->thread, 1);
    if (t->endOnOwn.load()) {
        ThreadEndService(&t->thread);
        return nullptr;
    }
    while (ThreadShouldRun(&t->thread) || t->deaf.load()) SleepMillis(1);
    t->ends.fetch_add(1);
    ThreadEnd(&t->thread);
    return nullptr;
}

ThreadStartOptions StartHow(int32_t limitSeconds = ThreadStartLimitSeconds) {
    return ThreadStartOptions{TestThreadProc, PriorityNormal, 122, 123, limitSeconds};
}

ThreadStopOptions Stop(int32_t limitSeconds) {
    ThreadStopOptions s;
    s.limitSeconds = limitSeconds;
    s.timeoutCounter = StatSineIOStopTimeout;
    return s;
}

// Waits (without asserting on time) until a word reaches a value.
template <typename F>
bool Eventually(F done) {
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        SleepMillis(1);
    }
    return done();
}

TEST(ThreadControl, StartRunsAndStopJoins) {
    static TestThread t;
    ThreadControlInit(&t.thread);
    const int ends = t.ends.load();
    ThreadStartOptions how = StartHow();
    ASSERT_EQ(ThreadStart(&t.thread, &t, &how), 1);
    EXPECT_EQ(t.thread.ThreadState.load(), ThreadRunning);
    EXPECT_TRUE(t.thread.handle.valid);

    uint32_t before = StatRead(StatSineIOStopTimeout);
    ThreadStopOptions stop = Stop(ModeStopLimitSeconds);
    EXPECT_EQ(ThreadStop(&t.thread, &stop), 1);
    EXPECT_EQ(t.thread.ThreadState.load(), ThreadRunning);  // finished after a stop request
    EXPECT_FALSE(t.thread.handle.valid);
    EXPECT_EQ(t.ends.load(), ends + 1);
    EXPECT_EQ(StatRead(StatSineIOStopTimeout), before);

    // The record starts again after a clean stop.
    ASSERT_EQ(ThreadStart(&t.thread, &t, &how), 1);
    EXPECT_EQ(ThreadStop(&t.thread, &stop), 1);
    EXPECT_EQ(t.ends.load(), ends + 2);
}

TEST(ThreadControl, FailedStartAnswersZeroAndItsStopReturnsAtOnce) {
    static TestThread t;
    t.startOk = 0;
    ThreadControlInit(&t.thread);
    ThreadStartOptions how = StartHow();
    EXPECT_EQ(ThreadStart(&t.thread, &t, &how), 0);
    EXPECT_EQ(t.thread.ThreadState.load(), ThreadStopRequested);
    EXPECT_FALSE(t.thread.handle.valid);  // joined by the starter

    uint32_t before = StatRead(StatSineIOStopTimeout);
    ThreadStopOptions stop = Stop(ModeStopLimitSeconds);
    EXPECT_EQ(ThreadStop(&t.thread, &stop), 1);
    EXPECT_EQ(StatRead(StatSineIOStopTimeout), before);
}

TEST(ThreadControl, RefusedStartsCreateNoThreadAndLeaveTheRecordStartable) {
    static TestThread t;
    ThreadControlInit(&t.thread);
    const int ends = t.ends.load();
    ThreadStartOptions how = StartHow();
    ThreadStartsRefused.store(1);
    EXPECT_EQ(ThreadStart(&t.thread, &t, &how), 0);
    ThreadStartsRefused.store(0);
    EXPECT_EQ(t.thread.ThreadState.load(), ThreadStopRequested);
    EXPECT_FALSE(t.thread.handle.valid);
    EXPECT_EQ(t.thread.alive.load(), 0);
    ThreadStopOptions stop = Stop(ModeStopLimitSeconds);
    EXPECT_EQ(ThreadStop(&t.thread, &stop), 1);
    EXPECT_EQ(t.ends.load(), ends);  // the thread never ran

    ASSERT_EQ(ThreadStart(&t.thread, &t, &how), 1);
    EXPECT_EQ(ThreadStop(&t.thread, &stop), 1);
    EXPECT_EQ(t.ends.load(), ends + 1);
}

TEST(ThreadControl, StopOfARecordNeverStartedReturnsAtOnce) {
    static TestThread initialised;
    static TestThread untouched;
    ThreadControlInit(&initialised.thread);
    uint32_t before = StatRead(StatSineIOStopTimeout);
    ThreadStopOptions stop = Stop(ModeStopLimitSeconds);
    EXPECT_EQ(ThreadStop(&initialised.thread, &stop), 1);
    EXPECT_EQ(ThreadStop(&untouched.thread, &stop), 1);
    EXPECT_EQ(StatRead(StatSineIOStopTimeout), before);
}

TEST(ThreadControl, ServiceThreadEndingOnItsOwnLeavesStateOne) {
    static TestThread t;
    t.endOnOwn = 1;
    ThreadControlInit(&t.thread);
    ThreadStartOptions how = StartHow();
    EXPECT_EQ(ThreadStart(&t.thread, &t, &how), 1);
    ASSERT_TRUE(Eventually([] { return t.thread.alive.load() == 0; }));
    EXPECT_EQ(t.thread.ThreadState.load(), ThreadStopRequested);

    uint32_t before = StatRead(StatDataServerStopTimeout);
    ThreadStopOptions stop = Stop(ServiceStopLimitSeconds);
    stop.timeoutCounter = StatDataServerStopTimeout;
    EXPECT_EQ(ThreadStop(&t.thread, &stop), 1);  // nothing to wait for
    EXPECT_EQ(StatRead(StatDataServerStopTimeout), before);
    EXPECT_FALSE(t.thread.handle.valid);
}

TEST(ThreadControl, UnansweredStopIsCountedAndTheThreadAbandoned) {
    static TestThread t;
    t.deaf = 1;
    ThreadControlInit(&t.thread);
    const int ends = t.ends.load();
    ThreadStartOptions how = StartHow();
    ASSERT_EQ(ThreadStart(&t.thread, &t, &how), 1);

    uint32_t before = StatRead(StatSineIOStopTimeout);
    const int32_t abandonedBefore = AbandonedThreadsRunning();
    ThreadStopOptions stop = Stop(1);
    EXPECT_EQ(ThreadStop(&t.thread, &stop), 0);
    EXPECT_EQ(StatRead(StatSineIOStopTimeout), before + 1);
    EXPECT_FALSE(t.thread.handle.valid);  // detached, not killed
    EXPECT_EQ(t.thread.alive.load(), 1);
    // The process knows a thread still runs that nobody waits for (its exit
    // must not free what that thread uses).
    EXPECT_EQ(AbandonedThreadsRunning(), abandonedBefore + 1);

    // No second thread on the record while the abandoned one runs, and a
    // second stop neither waits nor counts again.
    EXPECT_EQ(ThreadStart(&t.thread, &t, &how), 0);
    EXPECT_EQ(ThreadStop(&t.thread, &stop), 0);
    EXPECT_EQ(StatRead(StatSineIOStopTimeout), before + 1);
    EXPECT_EQ(AbandonedThreadsRunning(), abandonedBefore + 1);

    // Once it answers after all, it ends through its own report and the
    // record is usable again.
    t.deaf = 0;
    ASSERT_TRUE(Eventually([] { return t.thread.alive.load() == 0; }));
    EXPECT_EQ(t.ends.load(), ends + 1);
    EXPECT_EQ(AbandonedThreadsRunning(), abandonedBefore);
    ASSERT_EQ(ThreadStart(&t.thread, &t, &how), 1);
    ThreadStopOptions normal = Stop(ModeStopLimitSeconds);
    EXPECT_EQ(ThreadStop(&t.thread, &normal), 1);
    EXPECT_EQ(StatRead(StatSineIOStopTimeout), before + 1);
}

// One mode's threads at a time on the output: a start for another mode is
// refused while any thread of the running one has not made its end report
// (an abandoned one included), without touching the running thread; threads
// of the same mode start beside each other; a failed start and a thread's
// end free the output; threads that name no mode are never refused.
TEST(ThreadControl, OneModeAtATimeHoldsTheOutput) {
    static TestThread sineWorker, sineIO, randomWorker, service, failing;
    for (TestThread* t : {&sineWorker, &sineIO, &randomWorker, &service, &failing}) ThreadControlInit(&t->thread);
    auto how = [](int32_t owner) {
        ThreadStartOptions h = StartHow();
        h.outputOwner = owner;
        return h;
    };
    const ThreadStartOptions sine = how(OutputSine), random = how(OutputRandom), none = how(OutputFree);
    ThreadStopOptions stop = Stop(ModeStopLimitSeconds);
    ASSERT_EQ(OutputOwnerNow(), OutputFree);

    struct Step {
        const char* name;
        TestThread* thread;
        bool start;  // false: stop it
        const ThreadStartOptions* how;
        int answer;
        int32_t ownerAfter;
    };
    const Step steps[] = {
        {"a sine worker starts", &sineWorker, true, &sine, 1, OutputSine},
        {"random is refused", &randomWorker, true, &random, 0, OutputSine},
        {"the sine worker's own I/O thread starts", &sineIO, true, &sine, 1, OutputSine},
        {"a service starts beside them", &service, true, &none, 1, OutputSine},
        {"the worker stops, its I/O thread still runs", &sineWorker, false, nullptr, 1, OutputSine},
        {"random is still refused", &randomWorker, true, &random, 0, OutputSine},
        {"the last sine thread ends", &sineIO, false, nullptr, 1, OutputFree},
        {"random starts now", &randomWorker, true, &random, 1, OutputRandom},
        {"sine is refused beside random", &sineWorker, true, &sine, 0, OutputRandom},
        {"random ends", &randomWorker, false, nullptr, 1, OutputFree},
        {"the service ran on throughout", &service, false, nullptr, 1, OutputFree},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        const int ends = st.thread->ends.load();
        if (st.start) {
            EXPECT_EQ(ThreadStart(&st.thread->thread, st.thread, st.how), st.answer);
            if (st.answer == 0) {
                // Refused as a failed start: no thread, the record startable later.
                EXPECT_FALSE(st.thread->thread.handle.valid);
                EXPECT_EQ(st.thread->thread.alive.load(), 0);
                EXPECT_EQ(st.thread->thread.ThreadState.load(), ThreadStopRequested);
            }
        } else {
            EXPECT_EQ(ThreadStop(&st.thread->thread, &stop), st.answer);
            EXPECT_EQ(st.thread->ends.load(), ends + 1);
        }
        EXPECT_EQ(OutputOwnerNow(), st.ownerAfter);
    }

    // A failed start frees the output at once.
    failing.startOk = 0;
    EXPECT_EQ(ThreadStart(&failing.thread, &failing, &sine), 0);
    EXPECT_EQ(OutputOwnerNow(), OutputFree);

    // An abandoned thread keeps the output until it has really ended.
    ASSERT_EQ(ThreadStart(&randomWorker.thread, &randomWorker, &random), 1);
    randomWorker.deaf = 1;
    ThreadStopOptions shortStop = Stop(1);
    EXPECT_EQ(ThreadStop(&randomWorker.thread, &shortStop), 0);
    EXPECT_EQ(ThreadStart(&sineWorker.thread, &sineWorker, &sine), 0);
    EXPECT_EQ(OutputOwnerNow(), OutputRandom);
    randomWorker.deaf = 0;
    ASSERT_TRUE(Eventually([] { return randomWorker.thread.alive.load() == 0; }));
    EXPECT_EQ(OutputOwnerNow(), OutputFree);
    // (A start and stop of its record waits, on the start mutex, for the
    // abandoned thread's last touch of it.)
    ASSERT_EQ(ThreadStart(&randomWorker.thread, &randomWorker, &random), 1);
    EXPECT_EQ(ThreadStop(&randomWorker.thread, &stop), 1);
    ASSERT_EQ(ThreadStart(&sineWorker.thread, &sineWorker, &sine), 1);
    EXPECT_EQ(ThreadStop(&sineWorker.thread, &stop), 1);
    EXPECT_EQ(OutputOwnerNow(), OutputFree);
}

TEST(ThreadControlDeathTest, StartThatDoesNotReportEndsTheProcessWithItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The thread hangs inside its start work, holding the start mutex.
    EXPECT_EXIT(
        {
            static TestThread t;
            t.neverReport = 1;
            ThreadStartOptions how = StartHow(1);
            ThreadStart(&t.thread, &t, &how);
            std::fprintf(stderr, "starter returned\n");
            std::_Exit(0);
        },
        testing::ExitedWithCode(123), "");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Leaves no room for another thread stack in this (child) process.
void NoRoomForAThread() {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = rlim_t(pages) * 4096 + (1 << 20);
    setrlimit(RLIMIT_AS, &lim);
}

TEST(ThreadControlDeathTest, ThreadThatCannotBeCreatedEndsTheProcessWithItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            NoRoomForAThread();
            static TestThread t;
            ThreadStartOptions how = StartHow(1);
            ThreadStart(&t.thread, &t, &how);
            std::_Exit(0);
        },
        testing::ExitedWithCode(122), "");
    // A starter without a creation exit code (the data server) answers 0 and
    // the process goes on.
    EXPECT_EXIT(
        {
            NoRoomForAThread();
            static TestThread t;
            ThreadStartOptions how = StartHow(1);
            how.createExitCode = 0;
            int started = ThreadStart(&t.thread, &t, &how);
            ThreadStopOptions stop = Stop(1);
            int stopped = ThreadStop(&t.thread, &stop);
            std::_Exit(started == 0 && stopped == 1 && !t.thread.handle.valid ? 42 : 1);
        },
        testing::ExitedWithCode(42), "");
}
#endif

// ---------------------------------------------------------------------------
// Mailboxes

// A consumer thread that takes the mailbox the way an I/O thread does: only
// through the pending word and a try-lock, never blocking.
struct Consumer {
    ParameterMailbox mailbox;
    int32_t words[4] = {};   // written by the handler under the mailbox lock
    int32_t answer = 0;      // left by the consumer for the handler to read back
    std::atomic<int> blocked{0};
    std::atomic<int> quit{0};
    std::atomic<int> takes{0};
    std::atomic<long> rounds{0};
    int32_t copy[4] = {};    // consumer's own copy (read after join)
    std::thread runner;
};

void ConsumerRun(Consumer* c) {
    while (!c->quit.load()) {
        if (!c->blocked.load() && MailboxTakeBegin(&c->mailbox)) {
            for (int i = 0; i < 4; ++i) c->copy[i] = c->words[i];
            c->answer = c->words[0] * 10;
            c->takes.fetch_add(1);
            MailboxTakeEnd(&c->mailbox);
        }
        c->rounds.fetch_add(1);
        SleepMillis(1);
    }
}

void ConsumerStart(Consumer* c) {
    MailboxInit(&c->mailbox);
    c->runner = std::thread(ConsumerRun, c);
}

void ConsumerEnd(Consumer* c) {
    c->quit = 1;
    c->runner.join();
}

void Write(Consumer* c, int32_t base) {
    for (int i = 0; i < 4; ++i) c->words[i] = base + i;
}

TEST(ParameterMailbox, PostIsTakenAndTheHandlerReadsBackTheAnswer) {
    Consumer c;
    ConsumerStart(&c);
    MailboxLock(&c.mailbox);
    Write(&c, 7);
    EXPECT_EQ(MailboxPostWait(&c.mailbox, 5, StatSinePostTimeout), 1);
    EXPECT_EQ(c.answer, 70);
    MailboxUnlock(&c.mailbox);
    EXPECT_EQ(c.mailbox.pending.load(), 0);
    ConsumerEnd(&c);
    EXPECT_EQ(c.takes.load(), 1);
    EXPECT_EQ(c.copy[3], 10);
}

TEST(ParameterMailbox, DroppedPostIsNeverTakenAndCountsNothing) {
    Consumer c;
    c.blocked = 1;
    ConsumerStart(&c);
    uint32_t before = StatRead(StatSinePostTimeout);
    MailboxLock(&c.mailbox);
    Write(&c, 9);
    EXPECT_EQ(MailboxPostWait(&c.mailbox, 1, NoTimeoutCounter), 0);
    MailboxUnlock(&c.mailbox);
    EXPECT_EQ(c.mailbox.pending.load(), 0);
    c.blocked = 0;
    long seen = c.rounds.load();
    ASSERT_TRUE(Eventually([&] { return c.rounds.load() > seen + 20; }));
    ConsumerEnd(&c);
    EXPECT_EQ(c.takes.load(), 0);
    EXPECT_EQ(StatRead(StatSinePostTimeout), before);
}

TEST(ParameterMailbox, ConsumerNeverBlocksOnAHeldMailbox) {
    ParameterMailbox mb;
    MailboxInit(&mb);
    MailboxLock(&mb);
    MailboxPostNoWait(&mb);
    int taken = -1;
    std::thread other([&] { taken = MailboxTakeBegin(&mb); });
    other.join();
    EXPECT_EQ(taken, 0);  // busy: left for the next opportunity
    MailboxUnlock(&mb);
    std::thread again([&] {
        taken = MailboxTakeBegin(&mb);
        if (taken) MailboxTakeEnd(&mb);
    });
    again.join();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(mb.pending.load(), 0);
}

TEST(ParameterMailbox, PostFromAHandlerHoldingTheLockTwiceIsStillTaken) {
    // A post routine called with the mailbox already locked: the wait must
    // give up both levels, or the consumer's try-lock could never succeed.
    Consumer c;
    ConsumerStart(&c);
    MailboxLock(&c.mailbox);
    MailboxLock(&c.mailbox);
    Write(&c, 3);
    EXPECT_EQ(MailboxPostWait(&c.mailbox, 5, StatSinePostTimeout), 1);
    // Both levels are held again afterwards.
    MailboxUnlock(&c.mailbox);
    int busy = -1;
    std::thread probe([&] {
        busy = MutexTryLock(&c.mailbox.mutex);
        if (busy == 0) MutexUnlock(&c.mailbox.mutex);
    });
    probe.join();
    EXPECT_EQ(busy, LockBusy);
    MailboxUnlock(&c.mailbox);
    ConsumerEnd(&c);
    EXPECT_EQ(c.takes.load(), 1);
}

// A stop's own post to a thread that looks once a frame: taken while the
// consumer looks; otherwise left pending at the limit (not withdrawn, no
// time-out counted), the lock free again, and taken at the consumer's next
// look with the words written for it.
TEST(ParameterMailbox, PostUntilALimitLeavesAnUntakenRequestPending) {
    Consumer c;
    ConsumerStart(&c);
    MailboxLock(&c.mailbox);
    Write(&c, 4);
    EXPECT_EQ(MailboxPostWaitUntil(&c.mailbox, TimeMicros(), 5000000), 1);
    EXPECT_EQ(c.answer, 40);
    MailboxUnlock(&c.mailbox);

    c.blocked = 1;
    const uint32_t before = StatRead(StatShockPostTimeout);
    for (uint32_t limit : {0u, 100000u}) {
        SCOPED_TRACE(limit);
        const uint32_t begun = TimeMicros();
        MailboxLock(&c.mailbox);
        Write(&c, 5);
        EXPECT_EQ(MailboxPostWaitUntil(&c.mailbox, begun, limit), 0);
        EXPECT_GE(TimeMicros() - begun, limit);
        MailboxUnlock(&c.mailbox);
        EXPECT_EQ(c.mailbox.pending.load(), 1) << "withdrawn";
    }
    EXPECT_EQ(StatRead(StatShockPostTimeout), before);
    EXPECT_EQ(c.takes.load(), 1);
    c.blocked = 0;
    ASSERT_TRUE(Eventually([&] { return c.takes.load() == 2; })) << "never taken at the next look";
    EXPECT_EQ(c.mailbox.pending.load(), 0);
    ConsumerEnd(&c);
    EXPECT_EQ(c.copy[0], 5);
    EXPECT_EQ(c.takes.load(), 2);
}

// ---------------------------------------------------------------------------
// Fault latch

TEST(FaultLatch, ConcurrentRaisesLoseNoBitAndFixOneChannel) {
    const uint32_t bits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x100, 0x200, 0x400};
    for (int round = 0; round < 50; ++round) {
        FaultFlags = 0;
        FaultChannel = 0;
        std::atomic<int> go{0};
        std::thread raisers[8];
        for (int i = 0; i < 8; ++i)
            raisers[i] = std::thread([&, i] {
                while (!go.load()) {
                }
                FaultRaise(bits[i], i + 1);
            });
        go = 1;
        for (auto& r : raisers) r.join();
        ASSERT_EQ(FaultFlags.load(), 0x71Fu);
        ASSERT_GE(FaultChannel.load(), 1);
        ASSERT_LE(FaultChannel.load(), 8);
    }
}

TEST(FaultLatch, ClearRulesKeepTheirBits) {
    struct Case {
        const char* name;
        void (*clear)();
        uint32_t kept;
        int32_t channelAfter;
    } cases[] = {
        {"host fault reset", FaultReset, FaultSurvivesReset, 0},
        // The host's abort stays until the host clears it.
        {"worker clear", FaultClearByWorker, FaultSurvivesReset | FaultSurvivesWorkerClear | FaultHostAbort, 0},
        {"new test start", FaultClearAtTestStart, 0, 0},
        {"stream start", [] { FaultAtStreamStart(0); }, 0, 6},
        // A restart (board error, range change) is not the host's word that
        // the fault is dealt with: the drive must not climb back by itself.
        {"stream restart", [] { FaultAtStreamStart(1); }, 0xFFFFFFFFu, 6},
    };
    for (const Case& c : cases) {
        FaultFlags = 0;
        FaultRaise(0xFFFFFFFFu, 6);
        SlotDriveWord[0] = DriveOn;
        SlotEventWord[1] = 3;
        c.clear();
        EXPECT_EQ(FaultFlags.load(), c.kept) << c.name;
        EXPECT_EQ(FaultChannel.load(), c.channelAfter) << c.name;
    }
    // Only the host's fault reset clears the slot words.
    FaultReset();
    EXPECT_EQ(SlotDriveWord[0].load(), 0u);
    EXPECT_EQ(SlotEventWord[1].load(), 0u);
}

TEST(FaultLatch, FirstFaultFixesTheChannelAndMonitorLimitOnlyLatchesAlone) {
    FaultFlags = 0;
    FaultChannel = 0;
    EXPECT_EQ(FaultRaise(0x100, FaultChannelOf(1, 2)), 0u);
    EXPECT_EQ(FaultRaise(0x200, FaultChannelOf(0, 0)), 0x100u);
    EXPECT_EQ(FaultChannel.load(), 7);
    EXPECT_EQ(FaultRaiseAlone(FaultMonitorLimit, 3), 0);
    EXPECT_EQ(FaultFlags.load(), 0x300u);

    FaultFlags = 0;
    uint32_t nonFinite = StatRead(StatNonFinite);
    EXPECT_EQ(FaultRaiseAlone(FaultMonitorLimit, 3), 1);
    EXPECT_EQ(FaultChannel.load(), 3);
    FaultRaiseNonFinite(4);
    EXPECT_EQ(FaultFlags.load(), FaultMonitorLimit | FaultNonFinite);
    EXPECT_EQ(StatRead(StatNonFinite), nonFinite + 1);
    EXPECT_EQ(FaultChannel.load(), 3);
}

}  // namespace

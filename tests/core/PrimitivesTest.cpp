#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/Alloc.h"
#include "core/Exit.h"
#include "core/Primitives.h"

namespace {

struct LockFixture : ::testing::Test {
    Mutex m;
    Cond c;
    void SetUp() override {
        MutexInit(&m);
        CondInit(&c);
    }
    void TearDown() override {
        CondDestroy(&c);
        MutexDestroy(&m);
    }
    int TryFromOtherThread() {
        int rc = -1;
        std::thread t([&] {
            rc = MutexTryLock(&m);
            if (rc == 0) MutexUnlock(&m);
        });
        t.join();
        return rc;
    }
};

TEST_F(LockFixture, OwnerRelocksAndOthersSeeBusyUntilEveryLevelIsReleased) {
    ASSERT_EQ(MutexLock(&m), 0);
    ASSERT_EQ(MutexTryLock(&m), 0);  // the owner may take it again
    EXPECT_EQ(TryFromOtherThread(), LockBusy);
    MutexUnlock(&m);
    EXPECT_EQ(TryFromOtherThread(), LockBusy);  // one level is still held
    MutexUnlock(&m);
    EXPECT_EQ(TryFromOtherThread(), 0);
}

TEST_F(LockFixture, OnlyTheOwnerCanUnlock) {
    MutexLock(&m);
    int rc = -1;
    std::thread t([&] { rc = MutexUnlock(&m); });
    t.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(MutexUnlock(&m), 0);
}

TEST_F(LockFixture, SignalLatchesAndReleasesExactlyOneWait) {
    MutexLock(&m);
    CondSignal(&c);
    CondSignal(&c);  // a second signal before any wait does not add up
    Deadline d = DeadlineAfter(0);
    EXPECT_EQ(CondTimedWait(&c, &m, &d), 0);
    d = DeadlineAfter(0);
    EXPECT_EQ(CondTimedWait(&c, &m, &d), WaitTimedOut);
    // The mutex is held again after each wait.
    EXPECT_EQ(TryFromOtherThread(), LockBusy);
    MutexUnlock(&m);
}

TEST_F(LockFixture, PastDeadlineStillWaitsTheMinimumAndTimesOut) {
    MutexLock(&m);
    TimeValue now = TimeNow();
    Deadline past{now.seconds - 5, 0};
    TimeValue before = TimeNow();
    EXPECT_EQ(CondTimedWait(&c, &m, &past), WaitTimedOut);
    TimeValue after = TimeNow();
    int64_t us = (int64_t(after.seconds) - before.seconds) * 1000000 + after.microseconds - before.microseconds;
    EXPECT_GE(us, 900);
    EXPECT_EQ(TryFromOtherThread(), LockBusy);
    MutexUnlock(&m);
}

TEST_F(LockFixture, WaiterLoopingOnAWordWakesOnAnotherThreadsSignal) {
    std::atomic<bool> flag{false};
    std::thread producer([&] {
        MutexLock(&m);
        flag = true;
        MutexUnlock(&m);
        CondSignal(&c);
    });
    MutexLock(&m);
    Deadline d = DeadlineAfter(10);
    while (!flag) {
        if (CondTimedWait(&c, &m, &d) == WaitTimedOut) break;
    }
    EXPECT_TRUE(flag);
    MutexUnlock(&m);
    producer.join();
}

// An in-process driver with no thread to signal it: a bounded wait or sleep
// does not block, the process clock moves on to its end instead.
TEST_F(LockFixture, JumpingWaitsMoveTheClockToTheirEndAndStillTakeASignal) {
    WaitsJumpClock.store(1);
    TimeValue begin = TimeNow();
    uint32_t micros = TimeMicros();
    Deadline d = DeadlineAfter(5);
    MutexLock(&m);
    EXPECT_EQ(CondTimedWait(&c, &m, &d), WaitTimedOut);
    TimeValue after = TimeNow();
    EXPECT_GE(after.seconds, d.seconds);
    EXPECT_GE(TimeMicros() - micros, 5000000u);

    CondSignal(&c);
    d = DeadlineAfter(5);
    EXPECT_EQ(CondTimedWait(&c, &m, &d), 0);  // a latched signal is taken, the clock stays
    EXPECT_LT(TimeNow().seconds, d.seconds);
    MutexUnlock(&m);

    uint32_t slept = TimeMicros();
    SleepMillis(1500);
    EXPECT_GE(TimeMicros() - slept, 1500000u);
    WaitsJumpClock.store(0);
    EXPECT_GE(TimeNow().seconds - begin.seconds, 6);  // the jumps stay: the clock never runs back
}

TEST(TimeBase, MicrosecondDifferencesSurviveTheWrap) {
    // The clock's 32-bit microsecond form at the points where seconds x 10^6
    // passes 2^31 (where a signed product would overflow) and 2^32 (where the
    // word wraps), and far beyond: the difference of two readings is the time
    // between them.
    struct Case {
        TimeValue before;
        uint32_t elapsed;  // microseconds
    } cases[] = {
        {{2147, 483000}, 1000},         // seconds x 10^6 crosses 2^31
        {{4294, 967000}, 1000},         // the word wraps: 4,294,967,296 us
        {{4294, 967295}, 1},            // the last microsecond before the wrap
        {{4295, 0}, 2000000},           // just past it
        {{8589, 934000}, 5000},         // the second wrap
        {{2000000000, 999999}, 1},      // seconds near the top of their range
        {{100, 500000}, 2147483647u},   // the longest difference that stays signed-positive
    };
    for (const Case& c : cases) {
        int64_t total = int64_t(c.before.seconds) * 1000000 + c.before.microseconds + c.elapsed;
        TimeValue after{int32_t(total / 1000000), int32_t(total % 1000000)};
        EXPECT_EQ(TimeMicrosOf(after) - TimeMicrosOf(c.before), c.elapsed) << c.before.seconds;
        EXPECT_GT(int32_t(TimeMicrosOf(after) - TimeMicrosOf(c.before)), 0) << c.before.seconds;
    }
    EXPECT_EQ(TimeMicrosOf({4294, 967295}), 4294967295u);
    EXPECT_EQ(TimeMicrosOf({4294, 967296}), 0u);

    // The clock itself is read through the same form.
    TimeValue t = TimeNow();
    uint32_t m = TimeMicros();
    EXPECT_LT(m - TimeMicrosOf(t), 1000000u);
    EXPECT_GE(t.microseconds, 0);
    EXPECT_LT(t.microseconds, 1000000);
    uint32_t first = TimeMicrosSinceStart();
    SleepMillis(2);
    EXPECT_GE(TimeMicrosSinceStart() - first, 1000u);
}

TEST(Allocation, ZeroFilledAndZeroCountIsAValidBlock) {
    PROCTYPE* p = AllocProcType(1000);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0.0f);
    std::free(p);
    void* z = AllocVoid(0);
    EXPECT_NE(z, nullptr);
    std::free(z);
    void** ptrs = AllocPtr(3);
    ptrs[2] = &ptrs;  // pointer-sized elements: the last slot is in bounds
    std::free(ptrs);
}

TEST(AllocationDeathTest, RefusedAllocationPrintsTypeAndCountAndExits8) {
    // A negative count is refused like an exhausted heap instead of turning
    // into a huge or wrapped request.
    EXPECT_EXIT(AllocProcType(-5), ::testing::ExitedWithCode(8), "Memory allocation error: PROCTYPE\\(-5\\)");
    EXPECT_EXIT(AllocUnsigned(-1), ::testing::ExitedWithCode(8), "Memory allocation error: unsigned int\\(-1\\)");
    EXPECT_EXIT(AllocDriveType(-2), ::testing::ExitedWithCode(8), "Memory allocation error: DRIVERTYPE\\(-2\\)");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(AllocationDeathTest, AByteCountBeyond32BitsIsNotWrapped) {
    // 536,870,913 doubles are 4 GiB + 8 bytes: wrapped to 32 bits that would be
    // an 8-byte block, and the write to the last element would land outside
    // it. Under an address-space limit the true size is refused instead.
    EXPECT_EXIT(
        {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = rlim_t(1) << 30;
            setrlimit(RLIMIT_AS, &lim);
            double* p = AllocDouble(536870913);
            p[536870912] = 1.0;
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(8), "Memory allocation error: double\\(536870913\\)");
}
#endif

TEST(ExitStatus, StatusWordsOutsideTheByteNeverReadAsSuccess) {
    struct Case {
        int32_t status;
        int code;
    } cases[] = {{1, 1}, {16, 16}, {255, 255}, {0x1000 + 0x100, 255}, {-1, 255}, {0, 255}, {256, 255}};
    for (auto& c : cases) EXPECT_EQ(ExitCodeFor(c.status), c.code) << c.status;
}

}  // namespace

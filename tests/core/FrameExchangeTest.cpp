// The frame exchange between a worker and its I/O thread, proved with a small
// worker/I-O pair that exists only here. The I/O thread plays each slot's
// drive sub-block by sub-block and measures a loopback of it into the slot's
// inputs; the worker stamps every drive sample with the frame number and
// checks that the inputs it finds in a slot are the measurement of the frame
// two before.
#include "core/ThreadControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int SubBlocks = 8;
constexpr int SubLength = 4;
constexpr int FrameLength = SubBlocks * SubLength;
constexpr int LogCapacity = 20000;

struct PairIO {
    IOThreadControl io;
    int32_t drive[2][FrameLength];  // the worker's per-slot arrays
    int32_t input[2][FrameLength];
    int32_t offerMask = OfferEverySecond;
    // Test pacing: the I/O thread plays sub-block n only while n < allowed
    // (-1: free running). A board paces a real I/O thread instead.
    std::atomic<long> allowed{-1};
    std::atomic<long> played{0};    // sub-blocks played
    std::atomic<int> endAfterFrames{-1};  // the thread ends on its own (a dead board)
    // What was played, in order: written by the I/O thread, read after it ended.
    int32_t frameLog[LogCapacity];
    int32_t slotLog[LogCapacity];
    std::atomic<int32_t> frames{0};  // frames begun
};

struct PairWorker {
    ThreadControl thread;
    PairIO* pair;
    ParameterMailbox mailbox;
    int32_t parameter = 0;        // mailbox word
    std::atomic<int32_t> taken{0};
    std::atomic<long> takenAtSubBlock{-1};
    std::atomic<int> holdCompute{0};  // the worker stalls in its computation while set
    std::atomic<int> stalled{0};
    std::atomic<int> spin{0};         // extra work per frame
    std::atomic<long> computed{0};
    std::atomic<long> wrongSlot{0};
    std::atomic<long> wrongInputs{0};
    std::atomic<int> ioEnded{-1};
    std::atomic<int> idle{0};         // the worker is in (or entering) its slot wait
    std::atomic<long> wakes{0};       // returns from the slot wait
    int32_t nextFrame = 0;
};

void Burn(int n) {
    volatile int sink = 0;
    for (int k = 0; k < n; ++k) sink = sink + k;
}

void FillFrame(PairWorker* w, int32_t s, int32_t frame) {
    for (int i = 0; i < FrameLength; ++i) w->pair->drive[s][i] = frame;
}

void* PairIOThread(void* arg) {
    PairIO* p = static_cast<PairIO*>(arg);
    ThreadStartBegin(&p->io.thread);
    FaultAtStreamStart(0);
    ThreadStartReport(&p->io.thread, 1);
    if (IOSlotsBegin(&p->io) == 0) {
        do {
            int32_t s = IOSlotCurrent(&p->io);
            for (int j = 0; j < SubBlocks && ThreadShouldRun(&p->io.thread); ++j) {
                while (p->allowed.load() >= 0 && p->played.load() >= p->allowed.load() &&
                       ThreadShouldRun(&p->io.thread))
                    SleepMillis(1);
                if (!ThreadShouldRun(&p->io.thread)) break;
                for (int i = j * SubLength; i < (j + 1) * SubLength; ++i) p->input[s][i] = p->drive[s][i];
                if (j == 0) {
                    int32_t n = p->frames.load();
                    if (n < LogCapacity) {
                        p->frameLog[n] = p->drive[s][0];
                        p->slotLog[n] = s;
                    }
                    p->frames.store(n + 1);
                }
                p->played.fetch_add(1);
                IOSubBlockDone(&p->io, j, p->offerMask);
            }
            if (p->endAfterFrames.load() >= 0 && p->frames >= p->endAfterFrames.load()) break;
        } while (IOFrameNext(&p->io));
    }
    IOSlotsEnd(&p->io);
    ThreadEnd(&p->io.thread);
    return nullptr;
}

ThreadStopOptions IOStop(PairIO* p) {
    ThreadStopOptions s;
    s.limitSeconds = ModeStopLimitSeconds;
    s.timeoutCounter = StatSyscheckIOStopTimeout;
    s.releaseSlots = &p->io;
    return s;
}

void* PairWorkerThread(void* arg) {
    PairWorker* w = static_cast<PairWorker*>(arg);
    PairIO* p = w->pair;
    ThreadStartBegin(&w->thread);
    int ok = FrameSlotsOpen(&p->io);
    if (ok) {
        for (int s = 0; s < 2; ++s)
            for (int i = 0; i < FrameLength; ++i) p->input[s][i] = -1;
        FillFrame(w, 0, 0);
        FillFrame(w, 1, 1);
        w->nextFrame = 1;
        ThreadStartOptions how{PairIOThread, PriorityNormal, 122, 123, ThreadStartLimitSeconds};
        ok = ThreadStart(&p->io.thread, p, &how);
    }
    if (!ok) {
        ThreadStopOptions stop = IOStop(p);
        ThreadStop(&p->io.thread, &stop);  // gives the slots back
        ThreadStartReport(&w->thread, 0);
        return nullptr;
    }
    ThreadStartReport(&w->thread, 1);

    while (ThreadShouldRun(&w->thread)) {
        w->idle = 1;
        int waited = WorkerSlotWait(&p->io);
        w->idle = 0;
        w->wakes.fetch_add(1);
        if (waited != 0) break;
        if (MailboxTakeBegin(&w->mailbox)) {
            w->taken = w->parameter;
            w->takenAtSubBlock = p->played.load();
            MailboxTakeEnd(&w->mailbox);
        }
        int32_t s = WorkerSlotNext(&p->io);
        if (s < 0) continue;
        int32_t frame = w->nextFrame++;
        if (s != frame % 2) w->wrongSlot.fetch_add(1);
        // The inputs now in the slot were measured while frame - 2 played.
        int32_t expected = frame >= 2 ? frame - 2 : -1;
        for (int i = 0; i < FrameLength; ++i)
            if (p->input[s][i] != expected) w->wrongInputs.fetch_add(1);
        if (w->holdCompute.load()) {
            w->stalled = frame;
            while (w->holdCompute.load()) SleepMillis(1);
        }
        Burn(w->spin.load());
        FillFrame(w, s, frame);
        w->computed.fetch_add(1);
    }
    ThreadStopOptions stop = IOStop(p);
    w->ioEnded = ThreadStop(&p->io.thread, &stop);
    ThreadEnd(&w->thread);
    return nullptr;
}

// One pair per test; the records live for the process, as the server's do.
struct Pair {
    PairIO io;
    PairWorker worker;
};

// Pairs are never freed (an abandoned thread could still use one); they stay
// reachable here.
Pair* Pairs[256];
int PairCount = 0;

Pair* NewPair() {
    Pair* p = new Pair;
    Pairs[PairCount++ % 256] = p;
    IOThreadControlInit(&p->io.io);
    ThreadControlInit(&p->worker.thread);
    MailboxInit(&p->worker.mailbox);
    p->worker.pair = &p->io;
    return p;
}

int StartPair(Pair* p) {
    ThreadStartOptions how{PairWorkerThread, PriorityNormal, 120, 120, ThreadStartLimitSeconds};
    return ThreadStart(&p->worker.thread, &p->worker, &how);
}

int StopPair(Pair* p) {
    ThreadStopOptions stop;
    stop.limitSeconds = 10;
    stop.timeoutCounter = StatSyscheckBufferStopTimeout;
    stop.wakeSlots = &p->io.io;
    return ThreadStop(&p->worker.thread, &stop);
}

// True when nobody holds the slot (taken and given back at once).
bool SlotFree(FrameSlot* slot) {
    if (MutexTryLock(&slot->mutex) != 0) return false;
    MutexUnlock(&slot->mutex);
    return true;
}

template <typename F>
bool Eventually(F done) {
    for (int i = 0; i < 30000; ++i) {
        if (done()) return true;
        SleepMillis(1);
    }
    return done();
}

void ExpectFramesInOrder(const PairIO& io) {
    int32_t n = io.frames.load() < LogCapacity ? io.frames.load() : LogCapacity;
    int32_t bad = 0;
    for (int32_t k = 0; k < n; ++k)
        if (io.frameLog[k] != k || io.slotLog[k] != k % 2) ++bad;
    EXPECT_EQ(bad, 0) << "frames played out of order, lost or in the wrong slot";
}

TEST(FrameExchange, ThousandsOfFramesUnderLoadArriveInOrder) {
    Pair* p = NewPair();
    p->io.offerMask = OfferEveryFourth;
    p->worker.spin = 2000;
    // Competing load, and a handler posting while the frames run.
    std::atomic<int> quit{0};
    std::thread load[2];
    for (auto& t : load)
        t = std::thread([&] {
            while (!quit.load()) {
                Burn(10000);
                std::this_thread::yield();
            }
        });
    ASSERT_EQ(StartPair(p), 1);
    int posts = 0, taken = 0;
    while (p->io.frames < 3000 && posts < 100000) {
        MailboxLock(&p->worker.mailbox);
        p->worker.parameter = ++posts;
        taken += MailboxPostWait(&p->worker.mailbox, 5, StatSyscheckPostTimeout);
        MailboxUnlock(&p->worker.mailbox);
    }
    EXPECT_EQ(StopPair(p), 1);
    quit = 1;
    for (auto& t : load) t.join();
    EXPECT_EQ(p->worker.ioEnded.load(), 1);
    EXPECT_EQ(taken, posts);
    EXPECT_EQ(p->worker.taken.load(), posts);
    EXPECT_GE(p->io.frames, 3000);
    EXPECT_EQ(p->worker.wrongSlot.load(), 0);
    EXPECT_EQ(p->worker.wrongInputs.load(), 0);
    ExpectFramesInOrder(p->io);
    // The worker computed one frame ahead of the last one started.
    EXPECT_EQ(p->worker.computed.load(), p->io.frames.load());
}

// Holds the I/O thread inside frame `frame`, then lets it through that frame
// one sub-block at a time while a handler posts, never past its end.
struct MidFramePost {
    int result = -1;
    long takenAt = -1;
};

MidFramePost PostInsideFrame(Pair* p, int frame, int32_t seconds) {
    const long frameStart = long(frame) * SubBlocks;
    p->io.allowed = frameStart + 1;  // sub-block 0 played: the slot is full
    EXPECT_TRUE(Eventually([&] { return p->io.played.load() == frameStart + 1; }));
    // The worker has handled this frame's start (its own look at the pending
    // words included) and waits again: on a loaded machine it may wake that
    // late, and a post before then is taken as a frame start's, not an offer's.
    EXPECT_TRUE(Eventually(
        [&] { return p->worker.computed.load() >= p->io.frames.load() && p->worker.idle.load() != 0; }));
    std::atomic<int> posting{0};
    std::thread stepper([&] {
        while (p->worker.mailbox.pending.load() == 0 && !posting.load()) SleepMillis(1);
        while (posting.load() == 0 && p->io.allowed.load() < frameStart + SubBlocks) {
            // Each step waits for an idle worker: the offers are for one, and
            // a worker that a loaded machine keeps from its wait for the
            // whole frame says nothing about them. Its flag says it is on its
            // way; the slot it waits on, free, says it is there (it holds that
            // slot until the wait lets it go, and an offer meanwhile does
            // nothing, so no wake would follow it).
            Eventually([&] {
                return (p->worker.idle.load() != 0 && SlotFree(&p->io.io.slot[1 - frame % 2])) ||
                       posting.load() != 0;
            });
            const long wakes = p->worker.wakes.load();
            const long j = p->io.allowed.fetch_add(1) - frameStart;
            // An offer to the idle worker: it wakes before the next step, so
            // a slow scheduler never lets the frame run past every offer.
            if ((j & p->io.offerMask) == p->io.offerMask) {
                Eventually([&] { return p->worker.wakes.load() != wakes || posting.load() != 0; });
            }
            SleepMillis(2);
        }
    });
    MidFramePost r;
    MailboxLock(&p->worker.mailbox);
    p->worker.parameter = 4242;
    r.result = MailboxPostWait(&p->worker.mailbox, seconds, StatSyscheckPostTimeout);
    posting = 1;
    MailboxUnlock(&p->worker.mailbox);
    stepper.join();
    r.takenAt = p->worker.takenAtSubBlock.load();
    return r;
}

TEST(FrameExchange, HandOverReachesAnIdleWorkerWithinTheFrame) {
    for (int32_t mask : {OfferEverySecond, OfferEveryFourth}) {
        Pair* p = NewPair();
        p->io.offerMask = mask;
        p->io.allowed = 0;
        ASSERT_EQ(StartPair(p), 1);
        MidFramePost r = PostInsideFrame(p, 3, 60);
        EXPECT_EQ(r.result, 1) << "mask " << mask;
        EXPECT_EQ(p->worker.taken.load(), 4242);
        // Taken after frame 3 began and before frame 4 did.
        EXPECT_GT(r.takenAt, 3 * SubBlocks) << "mask " << mask;
        EXPECT_LE(r.takenAt, 4 * SubBlocks) << "mask " << mask;
        EXPECT_EQ(p->io.frames, 4);
        p->io.allowed = -1;
        EXPECT_EQ(StopPair(p), 1);
        ExpectFramesInOrder(p->io);
    }
}

TEST(FrameExchange, WithoutOffersAHandOverLeftByAStreamThatStandsStillIsWithdrawn) {
    Pair* p = NewPair();
    p->io.offerMask = OfferNever;
    p->io.allowed = 0;
    ASSERT_EQ(StartPair(p), 1);
    uint32_t before = StatRead(StatSyscheckPostTimeout);
    // The I/O thread stands inside frame 3 and the worker has no chance
    // before frame 4: the wait gives up on a stream that stands still.
    MidFramePost r = PostInsideFrame(p, 3, 1);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(StatRead(StatSyscheckPostTimeout), before + 1);
    EXPECT_EQ(p->io.frames, 4);
    // The stream goes on: the worker wakes at the next frames and finds
    // nothing to take, the request answered 0 never takes effect.
    p->io.allowed = -1;
    ASSERT_TRUE(Eventually([&] { return p->io.played.load() > 6 * SubBlocks; }));
    EXPECT_NE(p->worker.taken.load(), 4242);
    EXPECT_EQ(StopPair(p), 1);
}

TEST(FrameExchange, StopReachesAnIOThreadBlockedOnTheNextSlot) {
    Pair* p = NewPair();
    p->worker.holdCompute = 1;
    ASSERT_EQ(StartPair(p), 1);
    // The worker stalls computing frame 1 (on frame 0's start) while holding
    // slot 1; the I/O thread plays frame 0 and blocks on slot 1's mutex.
    ASSERT_TRUE(Eventually([&] { return p->worker.stalled.load() == 1; }));
    ASSERT_TRUE(Eventually([&] { return p->io.played.load() == SubBlocks; }));
    uint32_t before = StatRead(StatSyscheckIOStopTimeout) + StatRead(StatSyscheckBufferStopTimeout);
    std::thread release([&] {
        SleepMillis(20);
        p->worker.holdCompute = 0;
    });
    EXPECT_EQ(StopPair(p), 1);
    release.join();
    EXPECT_EQ(p->worker.ioEnded.load(), 1);
    EXPECT_EQ(StatRead(StatSyscheckIOStopTimeout) + StatRead(StatSyscheckBufferStopTimeout), before);
    // Both slot mutexes are free afterwards: nobody ended holding one.
    for (FrameSlot& s : p->io.io.slot) {
        ASSERT_EQ(MutexTryLock(&s.mutex), 0);
        MutexUnlock(&s.mutex);
    }
}

TEST(FrameExchange, StopWakesAWorkerWhoseIOThreadHasEnded) {
    Pair* p = NewPair();
    p->io.endAfterFrames = 5;
    ASSERT_EQ(StartPair(p), 1);
    ASSERT_TRUE(Eventually([&] { return p->io.io.thread.alive.load() == 0; }));
    // The worker now waits on a slot that no I/O thread will signal.
    uint32_t before = StatRead(StatSyscheckBufferStopTimeout);
    EXPECT_EQ(StopPair(p), 1);
    EXPECT_EQ(StatRead(StatSyscheckBufferStopTimeout), before);
    EXPECT_EQ(p->worker.ioEnded.load(), 1);
    ExpectFramesInOrder(p->io);
    EXPECT_EQ(p->io.frames, 5);
    // The pair starts again on the same records.
    p->io.endAfterFrames = -1;
    p->io.frames = 0;
    p->worker.ioEnded = -1;
    ASSERT_EQ(StartPair(p), 1);
    ASSERT_TRUE(Eventually([&] { return p->io.frames >= 10; }));
    EXPECT_EQ(StopPair(p), 1);
    EXPECT_EQ(p->worker.ioEnded.load(), 1);
    ExpectFramesInOrder(p->io);
}

}  // namespace

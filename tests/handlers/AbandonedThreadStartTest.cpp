// A mode's start after a stop that gave up on one of its threads. The stop
// detaches a thread that does not answer in time; that thread may still read
// its record's arrays and wait on its mailboxes until it ends on its own. A
// start sent meanwhile must be refused (status 0) before it frees,
// re-allocates or re-creates anything of the record.
//
// The thread that stays alive is a stand-in on the mode's own thread record
// (its worker's or its I/O thread's), deaf to the stop, reading the arrays an
// earlier run left until it is let go: a start that freed them shows here
// (and as a use after free under the address sanitizer). Starts that get past
// the guard create no thread here (ThreadStartsRefused).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <vector>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/CommandWire.h"
#include "core/Process.h"
#include "core/ThreadControl.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"
#include "modes/random/Random.h"
#include "modes/random/RandomControlLoop.h"
#include "modes/replay/Replay.h"
#include "modes/shock/Shock.h"
#include "modes/sine/Sine.h"
#include "modes/syscheck/Syscheck.h"

namespace {

std::atomic<float> Sink{0.0f};

// Runs on a mode's thread record, ignores the stop, and reads the arrays
// until it is let go; then makes its end report as a real thread does.
struct StandIn {
    ThreadControl* tc = nullptr;
    std::vector<const float*> arrays;
    std::atomic<int> letGo{0};
    std::atomic<int> reads{0};
    std::atomic<int> returned{0};  // past its end report: it touches nothing of the record again
};

void* StandInThread(void* record) {
    StandIn* t = static_cast<StandIn*>(record);
    ThreadStartBegin(t->tc);
    ThreadStartReport(t->tc, 1);
    while (!t->letGo.load()) {
        float sum = 0.0f;
        for (const float* a : t->arrays) sum += a[0];
        Sink.store(sum, std::memory_order_relaxed);
        t->reads.fetch_add(1);
        SleepMillis(1);
    }
    ThreadEnd(t->tc);
    t->returned.store(1);
    return nullptr;
}

template <typename F>
bool Eventually(F done) {
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        SleepMillis(1);
    }
    return done();
}

void SineProfileFree(SineProfile* p) {
    std::free(p->law);
    std::free(p->duration);
    std::free(p->frequency);
    std::free(p->level);
    std::free(p->lower);
    std::free(p->upper);
    *p = SineProfile{};
}

void SineProfileLeave(SineProfile* p, int32_t capacity) {
    *p = SineProfile{capacity, capacity, AllocInt(capacity), AllocInt(capacity), AllocFloat(capacity),
                     AllocFloat(capacity), AllocFloat(capacity), AllocFloat(capacity)};
}

struct Case {
    const char* what;
    CommandHandler handler;
    uint32_t startCode;
    ThreadControl* thread;      // the thread that stays alive
    ParameterMailbox* mailbox;  // one the start re-creates
    std::function<void()> leave;                        // the arrays an earlier run left
    std::function<std::vector<const float*>()> arrays;  // what the thread reads
    std::function<void()> giveBack;                     // frees whatever the record holds
};

class AbandonedThreadStart : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ScalingInit(); }
    void SetUp() override {
        IOStateCreate();
        SyscheckInit();
        SineInit();
        RandomInit();
        ShockInit();
        ReplayInit();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_), 0);
        buffer_.assign(size_t(CommandBufferBytes), 0);
    }
    void TearDown() override {
        ThreadStartsRefused.store(0);
        close(sockets_[0]);
        close(sockets_[1]);
        IOStateDestroy();
    }

    uint32_t Start(CommandHandler handler, uint32_t code) {
        CommandHeader h{};
        h.code = code;
        h.requestId = ++id_;
        handler(sockets_[0], &h, buffer_.data(), CommandPayloadCapacity);
        uint8_t header[ReplyHeaderBytes];
        size_t got = 0;
        while (got < sizeof header) {
            ssize_t k = read(sockets_[1], header + got, sizeof header - got);
            if (k <= 0) return ~0u;
            got += size_t(k);
        }
        EXPECT_EQ(GetU32(header + 8), 0u);  // no payload
        return GetU32(header + 12);
    }

    void Check(const Case& c) {
        SCOPED_TRACE(c.what);
        c.leave();
        StandIn t;
        t.tc = c.thread;
        t.arrays = c.arrays();
        ThreadStartOptions how{StandInThread, PriorityNormal, 0, 99, ThreadStartLimitSeconds};
        ASSERT_EQ(ThreadStart(c.thread, &t, &how), 1);
        ThreadStopOptions stop;
        stop.limitSeconds = 0;
        const int32_t abandoned = AbandonedThreadsRunning();
        ASSERT_EQ(ThreadStop(c.thread, &stop), 0);  // given up on: detached, still running
        ASSERT_EQ(AbandonedThreadsRunning(), abandoned + 1);
        ASSERT_EQ(c.thread->alive.load(), 1);

        ThreadStartsRefused.store(1);
        c.mailbox->pending.store(1);
        const int reads = t.reads.load();
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(Start(c.handler, c.startCode), 0u) << "start " << k;
            EXPECT_EQ(c.arrays(), t.arrays) << "start " << k << ": the arrays the thread reads were replaced";
            EXPECT_EQ(c.mailbox->pending.load(), 1) << "start " << k << ": the mailbox was re-created";
        }
        // The thread read on through the refusals.
        EXPECT_TRUE(Eventually([&] { return t.reads.load() > reads + 2; }));

        // Once it has ended, a start passes the guard (and, creating no
        // thread here, takes its refusal path).
        t.letGo.store(1);
        ASSERT_TRUE(Eventually([&] { return c.thread->alive.load() == 0 && t.returned.load() == 1; }));
        EXPECT_EQ(AbandonedThreadsRunning(), abandoned);
        EXPECT_EQ(Start(c.handler, c.startCode), 0u);
        EXPECT_EQ(c.mailbox->pending.load(), 0) << "the start after the thread's end did not run";
        ThreadStartsRefused.store(0);
        MailboxInit(c.mailbox);
        c.giveBack();
    }

    int sockets_[2] = {-1, -1};
    std::vector<char> buffer_;
    uint32_t id_ = 0;
};

TEST_F(AbandonedThreadStart, EveryModeRefusesItAndKeepsWhatTheThreadUses) {
    RandomControl* rc = &RandomControlRecord;
    SineSweep* ss = &SineSweepRecord;
    ReplayBuffer* rb = &ReplayBufferRecord;
    ShockBuffer* kb = &ShockBufferRecord;
    SyscheckBuffer* yb = &SyscheckBufferRecord;
    auto none = [] {};
    auto noArrays = [] { return std::vector<const float*>{}; };

    auto randomLeave = [rc] { RandomControlArraysCreate(rc); };
    auto randomArrays = [rc] {
        return std::vector<const float*>{rc->ReferenceProfile, rc->LineWeights, rc->InitialDriveA, rc->upperSide[0].profile};
    };
    auto randomBack = [rc] { RandomControlArraysFree(rc); };

    constexpr int32_t Points = 16;
    auto sineLeave = [ss] {
        SineProfileLeave(&ss->profile, Points);
        SineProfileLeave(&ss->upload, Points);
    };
    auto sineArrays = [ss] {
        return std::vector<const float*>{ss->profile.frequency, ss->profile.upper, ss->upload.level,
                                         ss->upload.lower};
    };
    auto sineBack = [ss] {
        SineProfileFree(&ss->profile);
        SineProfileFree(&ss->upload);
    };

    auto replayLeave = [rb] {
        rb->uploadMagnitude = AllocFloat(Points);
        rb->uploadPhase = AllocFloat(Points);
        rb->uploadLines = Points;
    };
    auto replayArrays = [rb] { return std::vector<const float*>{rb->uploadMagnitude, rb->uploadPhase}; };
    auto replayBack = [rb] {
        std::free(rb->uploadMagnitude);
        std::free(rb->uploadPhase);
        rb->uploadMagnitude = rb->uploadPhase = nullptr;
        rb->uploadLines = 0;
    };

    const Case cases[] = {
        {"random, control thread", RandomHandleCommand, 0x55AA2000, &rc->control, &rc->controlMailbox, randomLeave,
         randomArrays, randomBack},
        {"random, I/O thread", RandomHandleCommand, 0x55AA2000, &rc->io->control.thread, &rc->controlMailbox,
         randomLeave, randomArrays, randomBack},
        {"sine, sweep thread", SineHandleCommand, 0x55AA1000, &ss->control, &ss->runMailbox, sineLeave, sineArrays,
         sineBack},
        {"sine, I/O thread", SineHandleCommand, 0x55AA1000, &ss->io->control.thread, &ss->profileMailbox, sineLeave,
         sineArrays, sineBack},
        {"replay, buffer thread", ReplayHandleCommand, 0x55AA4000, &rb->control, &rb->runMailbox, replayLeave,
         replayArrays, replayBack},
        {"replay, I/O thread", ReplayHandleCommand, 0x55AA4000, &rb->io->control.thread, &rb->seekMailbox,
         replayLeave, replayArrays, replayBack},
        {"shock, buffer thread", ShockHandleCommand, 0x55AA3000, &kb->control, &kb->commandMailbox, none, noArrays,
         none},
        {"shock, I/O thread", ShockHandleCommand, 0x55AA3000, &kb->io->control.thread, &kb->commandMailbox, none,
         noArrays, none},
        {"system check, buffer thread", SyscheckHandleCommand, 0x55AA5000, &yb->control, &yb->sineMailbox, none,
         noArrays, none},
        {"system check, I/O thread", SyscheckHandleCommand, 0x55AA5000, &yb->io->control.thread, &yb->sineMailbox,
         none, noArrays, none},
    };
    for (const Case& c : cases) Check(c);
}

}  // namespace

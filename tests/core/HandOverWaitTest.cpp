// The hand-over wait between a handler and a consumer thread: bounded by the
// consumer's chances and the stream, never by the clock alone, and a request
// answered 0 is never taken afterwards.
#include "core/HandOverWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/Status.h"
#include "core/ThreadControl.h"

namespace {

// The verdicts from the counts alone (times in microseconds).
TEST(HandOverWait, VerdictsFromTheCounts) {
    struct Case {
        const char* name;
        uint32_t minimum, chances, packets, perFrame, packetMicros, at;
        HandOverVerdict verdict;
    } cases[] = {
        {"within the minimum nothing ends it", 5000000, 3, 100, 1, 0, 4999999, HandOverGoesOn},
        {"the consumer's chance passed", 5000000, 1, 100, 1000, 0, 5000000, HandOverPassedBy},
        {"a moving stream and no chance yet", 1000000, 0, 100, 1000, 0, 30000000, HandOverGoesOn},
        {"no chance and a frame not yet played", 0, 0, 100, 1000, 0, 1000, HandOverGoesOn},
        {"the guard's frames played", 0, 0, 4 * 25, 25, 0, 1000, HandOverGuard},
        {"one packet short of the guard", 0, 0, 4 * 25 - 1, 25, 0, 1000, HandOverGoesOn},
    };
    for (const Case& c : cases) {
        HandOverWait w;
        HandOverWaitBegin(&w, c.minimum, 0, 0, 0);
        // The stream moved at `at` to `packets`.
        EXPECT_EQ(HandOverWaitCheck(&w, c.chances, c.packets, c.perFrame, c.packetMicros, c.at), c.verdict)
            << c.name;
    }

    // A stream that stops moving: 2 s after its last packet, and with packets
    // of 1.5 s three of them.
    HandOverWait w;
    HandOverWaitBegin(&w, 1000000, 7, 10, 0);
    EXPECT_EQ(HandOverWaitCheck(&w, 7, 11, 0, 100000, 500000), HandOverGoesOn);
    EXPECT_EQ(HandOverWaitCheck(&w, 7, 11, 0, 100000, 2499999), HandOverGoesOn);
    EXPECT_EQ(HandOverWaitCheck(&w, 7, 11, 0, 100000, 2500000), HandOverStreamStill);
    HandOverWaitBegin(&w, 0, 7, 10, 0);
    EXPECT_EQ(HandOverWaitCheck(&w, 7, 10, 0, 1500000, 4499999), HandOverGoesOn);
    EXPECT_EQ(HandOverWaitCheck(&w, 7, 10, 0, 1500000, 4500000), HandOverStreamStill);
    // The clock and the counts wrap.
    HandOverWaitBegin(&w, 1000000, 0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFF00u);
    EXPECT_EQ(HandOverWaitCheck(&w, 0xFFFFFFFFu, 0x10u, 0, 0, 0x000F0000u), HandOverGoesOn);
    EXPECT_EQ(HandOverWaitCheck(&w, 0u, 0x11u, 0, 0, 0x000F4300u), HandOverPassedBy);
}

// A stand-in stream: the board takes a packet every few milliseconds until told
// to stand still.
struct StandInStream {
    std::atomic<int> still{0};
    std::atomic<int> quit{0};
    std::thread runner;
    explicit StandInStream(uint32_t perFrame) {
        StreamProgressStarted(int32_t(perFrame), 64, 64000.0);  // packets of 1 ms
        runner = std::thread([this] {
            while (!quit.load()) {
                if (!still.load()) StreamProgressPacket();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~StandInStream() {
        quit = 1;
        runner.join();
        StreamProgressStarted(0, 0, 0.0);
    }
};

// A stand-in consumer that looks once per "frame" of `frameMillis`; `takes`
// decides whether it takes a pending request (else it leaves it: its chance).
struct FrameConsumer {
    ParameterMailbox mailbox;
    std::atomic<int32_t> word{0};
    std::atomic<int> frameMillis{0};
    std::atomic<int> blocked{0};
    std::atomic<int> takes{1};
    std::atomic<int> quit{0};
    std::atomic<long> frames{0};
    std::vector<int32_t> taken;  // read after join
    std::thread runner;
    explicit FrameConsumer(int millis) {
        frameMillis = millis;
        MailboxInit(&mailbox);
        runner = std::thread([this] {
            while (!quit.load()) {
                if (!blocked.load()) {
                    if (takes.load() && MailboxTakeBegin(&mailbox)) {
                        taken.push_back(word.load());
                        MailboxTakeEnd(&mailbox);
                    } else if (!takes.load()) {
                        MailboxPass(&mailbox);
                    }
                    frames.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(frameMillis.load()));
            }
        });
    }
    ~FrameConsumer() { End(); }
    void End() {
        quit = 1;
        if (runner.joinable()) runner.join();
    }
};

int Post(FrameConsumer* c, int32_t word, uint32_t minimumMicros) {
    MailboxLock(&c->mailbox);
    c->word = word;
    int answer = MailboxPostWaitMicros(&c->mailbox, minimumMicros, StatShockPostTimeout);
    MailboxUnlock(&c->mailbox);
    return answer;
}

TEST(HandOverWait, AFrameLongerThanTheMinimumStillTakesTheRequest) {
    StandInStream stream(0);
    FrameConsumer c(700);  // looks every 0.7 s
    const uint32_t before = StatRead(StatShockPostTimeout);
    for (int32_t k = 1; k <= 3; ++k) EXPECT_EQ(Post(&c, k, 100000), 1) << k;
    c.End();
    EXPECT_EQ(c.taken, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(StatRead(StatShockPostTimeout), before);
}

TEST(HandOverWait, ALeftRequestIsWithdrawnAfterTheConsumersChance) {
    StandInStream stream(0);
    FrameConsumer c(300);
    c.takes = 0;
    const uint32_t before = StatRead(StatShockPostTimeout);
    EXPECT_EQ(Post(&c, 5, 100000), 0);
    EXPECT_EQ(c.mailbox.pending.load(), 0);
    EXPECT_EQ(StatRead(StatShockPostTimeout), before + 1);
    // Willing again: the withdrawn request is not there to take.
    c.takes = 1;
    const long seen = c.frames.load();
    while (c.frames.load() < seen + 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.End();
    EXPECT_TRUE(c.taken.empty());
}

TEST(HandOverWait, AStreamThatStandsStillEndsTheWaitAndTheRequestIsNeverTaken) {
    StandInStream stream(0);
    FrameConsumer c(5);
    c.blocked = 1;  // the consumer waits on a stream that no longer moves
    stream.still = 1;
    const uint32_t before = StatRead(StatShockPostTimeout);
    EXPECT_EQ(Post(&c, 8, 100000), 0);
    EXPECT_EQ(StatRead(StatShockPostTimeout), before + 1);
    c.blocked = 0;  // the stream comes back: nothing pending
    stream.still = 0;
    const long seen = c.frames.load();
    while (c.frames.load() < seen + 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.End();
    EXPECT_TRUE(c.taken.empty());
}

TEST(HandOverWait, AConsumerThatNeverLooksIsGivenUpAfterTheGuardFrames) {
    StandInStream stream(20);  // frames of 20 packets, about 40 ms
    FrameConsumer c(5);
    c.blocked = 1;
    EXPECT_EQ(Post(&c, 4, 0), 0);
    c.blocked = 0;
    c.End();
    EXPECT_TRUE(c.taken.empty());
}

// The time-out withdraws under the lock while the consumer may take in the
// same instant: every answer of 1 is a take, every answer of 0 never one.
TEST(HandOverWait, WithdrawAndTakeRaceAnswersWhatHappened) {
    StandInStream stream(0);
    ParameterMailbox mb;
    MailboxInit(&mb);
    std::atomic<int32_t> word{0};
    std::atomic<int> quit{0};
    std::vector<int32_t> taken;
    std::thread consumer([&] {
        uint32_t r = 12345;
        while (!quit.load()) {
            r = r * 1103515245u + 12345u;
            if ((r >> 16) & 1) {
                if (MailboxTakeBegin(&mb)) {
                    taken.push_back(word.load());
                    MailboxTakeEnd(&mb);
                }
            } else {
                MailboxPass(&mb);
            }
            if (((r >> 17) & 7) == 0) std::this_thread::yield();
        }
    });
    std::vector<int32_t> answeredOne;
    int zeros = 0;
    for (int32_t k = 1; k <= 3000; ++k) {
        MailboxLock(&mb);
        word = k;
        int a = MailboxPostWaitMicros(&mb, 0, NoTimeoutCounter);
        MailboxUnlock(&mb);
        if (a == 1)
            answeredOne.push_back(k);
        else
            ++zeros;
    }
    quit = 1;
    consumer.join();
    EXPECT_EQ(taken, answeredOne);
    EXPECT_GT(zeros, 0);
    EXPECT_GT(int(answeredOne.size()), 0);
}

}  // namespace

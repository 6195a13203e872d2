// A stop sent while a request waits for a mode's thread: the command loop on
// one end of a local stream socket with stand-in handlers, the test as the
// host on the other. The waiting request gives up at once (answered 0,
// withdrawn, never taken), its answer goes out first, and the stop is served
// next; what is not a stop waits its turn.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/CommandConnection.h"
#include "core/CommandReadAhead.h"
#include "core/HandOverWait.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/ThreadControl.h"
#include "core/Wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t Play = 0x55AA3004u;       // waits a minute at least for a thread that never takes it
constexpr uint32_t ShortPlay = 0x55AA3009u;  // waits until the (still) stream gives it up, about 2 s
constexpr uint32_t Upload = 0x55AA3006u;     // a payload, summed by the stand-in
constexpr uint32_t Status = 0x55AA300Cu;
constexpr uint32_t ShockStop = 0x55AA3001u;  // word 3 = 1: the stop makes a hand-over of its own
constexpr uint32_t StopOutput = 0x55AA3005u;
constexpr uint32_t ShockDriveOff = 0x55AA301Eu;
constexpr uint32_t SineStop = 0x55AA1001u;
constexpr uint32_t Broadcast = 0x55AAF000u;  // never answered

constexpr size_t PeerClosedOffset = 160;
constexpr size_t ShortHeaderOffset = 164;

// What the consumer of the stand-in mode would take: a request's word, and
// a thread that looks for requests only once it is let through.
struct StandInMode {
    ParameterMailbox mailbox;
    std::atomic<int32_t> word{0};
    std::atomic<int> looks{0};
    std::atomic<int> quit{0};
    std::vector<int32_t> taken;  // read after End
    std::thread consumer;
    void Begin() {
        MailboxInit(&mailbox);
        word = 0;
        looks = 0;
        quit = 0;
        taken.clear();
        consumer = std::thread([this] {
            while (!quit.load()) {
                if (looks.load() && MailboxTakeBegin(&mailbox)) {
                    taken.push_back(word.load());
                    MailboxTakeEnd(&mailbox);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void End() {
        quit = 1;
        if (consumer.joinable()) consumer.join();
    }
};
StandInMode Mode;

struct Served {
    uint32_t id, code;
    uint64_t sum;  // of the payload bytes
};
std::vector<Served> ServedOrder;  // the command thread's; read after it ends
uint32_t StopOwnWaitMicros = 0;

void StandIn(int sock, const CommandHeader* h, char* buffer, int32_t) {
    uint64_t sum = 0;
    for (int32_t i = 0; i < h->length; ++i) sum += uint8_t(buffer[ReplyHeaderBytes + i]);
    ServedOrder.push_back({h->requestId, h->code, sum});
    uint32_t status = 1;
    if (h->code == Play || h->code == ShortPlay) {
        MailboxLock(&Mode.mailbox);
        const int32_t before = Mode.word.load();
        Mode.word = int32_t(h->requestId);
        status = uint32_t(MailboxPostWaitMicros(&Mode.mailbox, h->code == Play ? 60000000u : 0u,
                                                StatShockPostTimeout));
        if (status == 0) Mode.word = before;  // not taken: the words are put back
        MailboxUnlock(&Mode.mailbox);
    } else if (h->code == ShockStop && h->Word(3) == 1) {
        MailboxLock(&Mode.mailbox);
        const auto t0 = Clock::now();
        MailboxPostWaitMicros(&Mode.mailbox, 0, NoTimeoutCounter);
        StopOwnWaitMicros = uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
        MailboxUnlock(&Mode.mailbox);
    } else if (h->code == Broadcast) {
        return;
    }
    Reply(sock, h, buffer, h->code, 0, status);
}

uint32_t Counter(size_t offset) {
    uint8_t out[NetworkStatisticsBytes];
    StatisticsSerialise(out);
    return GetU32(out + offset);
}

std::vector<uint8_t> Encoded(uint32_t code, uint32_t id, uint32_t word3 = 0, int32_t payload = 0) {
    CommandHeader h{};
    h.code = code;
    h.requestId = id;
    h.length = payload;
    h.words[0] = word3;
    std::vector<uint8_t> bytes(size_t(CommandHeaderBytes) + size_t(payload));
    CommandHeaderEncode(&h, bytes.data());
    for (int32_t i = 0; i < payload; ++i) bytes[size_t(CommandHeaderBytes + i)] = uint8_t(i * 7 + 3);
    return bytes;
}

uint64_t PayloadSum(int32_t payload) {
    uint64_t sum = 0;
    for (int32_t i = 0; i < payload; ++i) sum += uint8_t(i * 7 + 3);
    return sum;
}

struct Answer {
    uint32_t code = 0, id = 0, status = 0;
    double at = 0;  // seconds since the fixture's start
};

struct StopDuringHandOver : ::testing::Test {
    int host = -1, server = -1;
    std::thread loop;
    Clock::time_point t0;

    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        host = sv[0];
        server = sv[1];
        if (CommandBuffer == nullptr) CommandBuffer = static_cast<char*>(std::calloc(CommandBufferBytes, 1));
        ServerStatus.store(0);
        ConnectionError.store(0);
        StatisticsClear();
        StreamProgressStarted(0, 0, 0.0);  // a stream that stands still
        ServedOrder.clear();
        StopOwnWaitMicros = 0;
        Mode.Begin();
        t0 = Clock::now();
        loop = std::thread([this] { CommandLoopServing(server, StandIn); });
    }
    void TearDown() override {
        if (host >= 0) shutdown(host, SHUT_RDWR);
        if (loop.joinable()) loop.join();
        Mode.End();
        if (host >= 0) close(host);
        close(server);
        ServerStatus.store(0);
        ConnectionError.store(0);
        StatisticsClear();
    }
    // Ends the connection and waits for the loop, so that what it served can be read.
    void Finish() {
        shutdown(host, SHUT_WR);
        loop.join();
    }
    double Now() const { return std::chrono::duration<double>(Clock::now() - t0).count(); }
    void Send(const std::vector<uint8_t>& bytes, size_t from = 0, size_t n = SIZE_MAX) const {
        n = std::min(n, bytes.size() - from);
        ASSERT_EQ(send(host, bytes.data() + from, n, MSG_NOSIGNAL), ssize_t(n));
    }
    // The next answer within `timeoutMs`; false when none came.
    bool Next(Answer* a, int timeoutMs) const {
        uint8_t r[ReplyHeaderBytes];
        size_t got = 0;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got < sizeof r) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            struct pollfd p{host, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            ssize_t n = recv(host, r + got, sizeof r - got, 0);
            if (n <= 0) return false;
            got += size_t(n);
        }
        a->code = GetU32(r);
        a->id = GetU32(r + 4);
        a->status = GetU32(r + 12);
        a->at = Now();
        return true;
    }
};

// A request that waits a minute at least for a thread that is not taking it,
// then a command with a payload, a stop and one more command, each sent
// behind it: the request is answered 0 within moments of the stop (not
// counted as a time-out), the answers go out in the order sent, nothing of
// the request is ever taken, and every payload arrives whole.
TEST_F(StopDuringHandOver, AStopSentBehindAWaitingRequestIsServedAtOnceAndInTurn) {
    struct Case {
        const char* name;
        uint32_t stop;
    } cases[] = {
        {"the mode's stop", ShockStop},
        {"its stop output", StopOutput},
        {"its drive-off", ShockDriveOff},
        {"the stop broadcast, never answered", Broadcast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Send(Encoded(Play, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Send(Encoded(Upload, 2, 0, 70000));
        const double stopSent = Now();
        Send(Encoded(c.stop, 3));
        Send(Encoded(Status, 4));
        Answer a;
        ASSERT_TRUE(Next(&a, 20000)) << "the request was not answered";
        EXPECT_EQ(a.id, 1u);
        EXPECT_EQ(a.status, 0u);
        EXPECT_LT(a.at - stopSent, 2.0) << "the request waited on behind the stop";
        ASSERT_TRUE(Next(&a, 5000));
        EXPECT_EQ(a.id, 2u);
        if (c.stop != Broadcast) {
            ASSERT_TRUE(Next(&a, 5000));
            EXPECT_EQ(a.id, 3u);
            EXPECT_EQ(a.code, c.stop);
        }
        ASSERT_TRUE(Next(&a, 5000));
        EXPECT_EQ(a.id, 4u);
        // The withdrawn request stays withdrawn once its thread looks again.
        Mode.looks = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Finish();
        Mode.End();
        EXPECT_TRUE(Mode.taken.empty());
        EXPECT_EQ(Mode.word.load(), 0);
        EXPECT_EQ(StatRead(StatShockPostTimeout), 0u);
        ASSERT_EQ(ServedOrder.size(), 4u);
        for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(ServedOrder[k].id, k + 1);
        EXPECT_EQ(ServedOrder[1].sum, PayloadSum(70000));
        EXPECT_EQ(CommandStopQueued.load(), 0u);
    }
}

// What does not stop the mode waits its turn: a status, a stop of a mode that
// neither runs nor is waited on, another request. The waiting request ends
// as it would have (here the still stream gives it up after 2 s, counted),
// then the command behind it is served.
TEST_F(StopDuringHandOver, WhatIsNotAStopWaitsItsTurn) {
    for (uint32_t code : {Status, SineStop, ShortPlay}) {
        SCOPED_TRACE(code);
        TearDown();
        SetUp();
        Send(Encoded(ShortPlay, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Send(Encoded(code, 2));
        Answer a;
        ASSERT_TRUE(Next(&a, 10000));
        EXPECT_EQ(a.id, 1u);
        EXPECT_EQ(a.status, 0u);
        EXPECT_GE(a.at, 1.9) << "cut short by a command that is not a stop";
        ASSERT_TRUE(Next(&a, 10000));
        EXPECT_EQ(a.id, 2u);
        Finish();
        EXPECT_GE(StatRead(StatShockPostTimeout), 1u);
    }
}

// A stop that arrives in pieces, behind a payload that arrives in pieces too:
// half a header cuts nothing short; once it is whole, the request gives up
// and every command is read as sent.
TEST_F(StopDuringHandOver, AStopArrivingInPiecesIsReadWhole) {
    Send(Encoded(Play, 1));
    const std::vector<uint8_t> upload = Encoded(Upload, 2, 0, 5000);
    const std::vector<uint8_t> stop = Encoded(ShockStop, 3);
    Send(upload, 0, 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Send(upload, 40, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Send(upload, 3040);
    Send(stop, 0, 30);
    Answer a;
    EXPECT_FALSE(Next(&a, 500)) << "answered before the stop was whole";
    const double whole = Now();
    Send(stop, 30);
    ASSERT_TRUE(Next(&a, 20000));
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(a.status, 0u);
    EXPECT_LT(a.at - whole, 2.0);
    ASSERT_TRUE(Next(&a, 5000));
    EXPECT_EQ(a.id, 2u);
    ASSERT_TRUE(Next(&a, 5000));
    EXPECT_EQ(a.id, 3u);
    EXPECT_EQ(a.code, ShockStop);
    Finish();
    ASSERT_EQ(ServedOrder.size(), 3u);
    EXPECT_EQ(ServedOrder[1].sum, PayloadSum(5000));
    EXPECT_EQ(ServedOrder[2].code, ShockStop);
}

// A stop's own hand-over is never cut short by what is sent behind it, a
// second stop included.
TEST_F(StopDuringHandOver, AStopIsNeverCutShort) {
    Send(Encoded(ShockStop, 1, 1));
    Send(Encoded(Broadcast, 2));
    Send(Encoded(ShockStop, 3));
    Answer a;
    ASSERT_TRUE(Next(&a, 10000));
    EXPECT_EQ(a.id, 1u);
    ASSERT_TRUE(Next(&a, 10000));
    EXPECT_EQ(a.id, 3u);
    Finish();
    EXPECT_GE(StopOwnWaitMicros, 1900000u);
    ASSERT_EQ(ServedOrder.size(), 3u);
}

// A host that leaves while a request waits: the wait goes on as before, and
// the connection then ends as it would have, half a header counted as one.
TEST_F(StopDuringHandOver, AHostThatLeavesDuringTheWaitEndsTheConnectionAsBefore) {
    struct Case {
        size_t bytes;
        uint32_t shortHeaders, closes;
    } cases[] = {{0, 0, 1}, {30, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        TearDown();
        SetUp();
        Send(Encoded(ShortPlay, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Send(Encoded(Status, 2), 0, c.bytes);
        shutdown(host, SHUT_WR);
        Answer a;
        ASSERT_TRUE(Next(&a, 10000));
        EXPECT_EQ(a.id, 1u);
        EXPECT_GE(a.at, 1.9);
        loop.join();
        EXPECT_EQ(ConnectionError.load(), 1);
        EXPECT_EQ(Counter(ShortHeaderOffset), c.shortHeaders);
        EXPECT_EQ(Counter(PeerClosedOffset), c.closes);
        ASSERT_EQ(ServedOrder.size(), 1u);
    }
}

}  // namespace

// Random and replay requests that wait for a mode's thread, answered 0
// because the thread never takes them: the stream stands still (nothing
// moves the stream's packet count in this process) and the stand-in
// consumer of the row's mailbox does not look. Such a request changes
// nothing: the record's words, read back through the mode's get commands and
// as the thread takes them, are as before, and the next command of another
// kind, answered 1, brings nothing of the refused one in.
//
// The stand-in consumer takes every other hand-over as the real threads do;
// at each take it notes the words that thread would take (the replay I/O
// thread's level take first installs the limits staged for it).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/CommandWire.h"
#include "core/Process.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"
#include "modes/random/Random.h"
#include "modes/replay/Replay.h"

namespace {

using Words = std::vector<std::pair<int, uint32_t>>;
using Bits = std::vector<uint32_t>;

uint32_t F(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

struct Command {
    uint32_t code;
    Words words;
    std::vector<uint32_t> payload = {};
};

struct Reply {
    uint32_t status = ~0u;
    std::vector<uint8_t> payload;
};

// One mailbox of the stand-in threads: whether it looks, and what its
// thread takes from the record at a take.
struct Box {
    ParameterMailbox* mb;
    std::function<Bits()> takes;
    std::function<void()> install = nullptr;  // run under the take, before `takes`
    std::atomic<int> deaf{0};
    std::mutex m;
    Bits last;  // what the last take saw
    int count = 0;
};

ReplayBuffer* RB() {
    return &ReplayBufferRecord;
}
ReplayIO* RI() {
    return &ReplayIORecord;
}
RandomControl* RC() {
    return &RandomControlRecord;
}

template <typename T, size_t N>
void Append(Bits* b, const std::atomic<T> (&a)[N]) {
    for (const auto& x : a) {
        T v = x.load();
        uint32_t u;
        std::memcpy(&u, &v, 4);
        b->push_back(u);
    }
}

Bits ReplayLimits() {
    Bits b;
    Append(&b, RI()->driveLimits);
    Append(&b, RI()->limitEnable);
    Append(&b, RI()->rmsAbort);
    Append(&b, RI()->peakAbort);
    return b;
}

Bits ReplayIOSync() {
    const ReplayIO* io = RI();
    return {uint32_t(io->referenceInput.load()), uint32_t(io->detectorRestart.load()), F(io->armLevel.load()),
            F(io->triggerLevel.load()), F(io->phaseOffset.load()), uint32_t(io->groups.load()),
            uint32_t(io->crossings.load()), F(io->frequencyLockGain.load()), F(io->frequencyDeadBand.load()),
            F(io->speed.load())};
}

Bits ReplayBufferSync() {
    const ReplayBuffer* b = RB();
    return {uint32_t(b->cyclesPerPass), F(b->positionLockGain), F(b->positionDeadBand), F(b->speed)};
}

Bits ReplayRun() {
    const ReplayRunRequest& r = RB()->request;
    Bits b{uint32_t(RB()->runWord), uint32_t(r.openLoop), uint32_t(r.follower), r.startPosition,
           uint32_t(r.startOffset), uint32_t(r.startEntry), r.entriesStarted, uint32_t(r.loopTop)};
    for (int i = 0; i < ReplayLoopLevels; ++i) {
        b.push_back(uint32_t(r.loopIndex[i]));
        b.push_back(uint32_t(r.loopPasses[i]));
    }
    for (int32_t u : r.unit) b.push_back(uint32_t(u));
    return b;
}

Bits ReplaySeek() {
    const ReplayBuffer* b = RB();
    return {uint32_t(b->markRequest), uint32_t(b->rewindAmount), uint32_t(b->skipAmount)};
}

Bits RandomRun() {
    return {uint32_t(RC()->runWord.load()), uint32_t(RC()->runOption.load())};
}

Bits RandomLevelTaken() {
    const RandomLevelParams& p = RandomIORecord.LevelParams;
    return {F(p.testLevel.load()), F(p.decayRate.load()), uint32_t(p.driveMode.load())};
}

// The replay I/O thread's level take: its run bits and down-rate, then the
// limits (both threads use them from here on).
Bits ReplayLevelTaken() {
    const ReplayIO* io = RI();
    Bits b{uint32_t(io->runBits.load()), F(io->downRate.load())};
    Bits limits = ReplayLimits();
    b.insert(b.end(), limits.begin(), limits.end());
    return b;
}

class RefusedRequests : public ::testing::Test {
protected:
    void SetUp() override {
        RandomInit();
        ReplayInit();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_), 0);
        buffer_.assign(size_t(CommandBufferBytes), 0);
        RC()->control.handle.valid = true;
        RandomIORecord.control.thread.alive.store(1);
        RB()->control.handle.valid = true;
        RI()->control.thread.alive.store(1);

        auto nothing = [] { return Bits{}; };
        Add(&RC()->runMailbox, RandomRun);
        Add(&RC()->controlMailbox, nothing);
        Add(&RandomIORecord.levelMailbox, RandomLevelTaken);
        Add(&RandomIORecord.channelMailbox, nothing);
        Add(&RB()->runMailbox, ReplayRun);
        Add(&RB()->seekMailbox, ReplaySeek);
        Add(&RB()->controlMailbox, nothing);
        Add(&RB()->syncMailbox, ReplayBufferSync);
        Add(&RI()->levelMailbox, ReplayLevelTaken, [] { ReplayLevelInstall(RI()); });
        Add(&RI()->weightsMailbox, nothing);
        Add(&RI()->syncMailbox, ReplayIOSync);
        consumer_ = std::thread([this] {
            while (!stop_.load()) {
                for (auto& box : boxes_) {
                    if (box->deaf.load() || !MailboxTakeBegin(box->mb)) continue;
                    if (box->install) box->install();
                    {
                        std::lock_guard<std::mutex> g(box->m);
                        box->last = box->takes();
                        ++box->count;
                    }
                    MailboxTakeEnd(box->mb);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void TearDown() override {
        stop_.store(true);
        consumer_.join();
        RC()->control.handle.valid = false;
        RandomIORecord.control.thread.alive.store(0);
        RB()->control.handle.valid = false;
        RI()->control.thread.alive.store(0);
        close(sockets_[0]);
        close(sockets_[1]);
    }

    void Add(ParameterMailbox* mb, std::function<Bits()> takes, std::function<void()> install = nullptr) {
        auto box = std::make_unique<Box>();
        box->mb = mb;
        box->takes = std::move(takes);
        box->install = std::move(install);
        boxes_.push_back(std::move(box));
    }
    Box* Of(ParameterMailbox* mb) {
        for (auto& box : boxes_)
            if (box->mb == mb) return box.get();
        return nullptr;
    }
    // What the thread took last from the mailbox, and how often it took.
    std::pair<Bits, int> Taken(ParameterMailbox* mb) {
        Box* box = Of(mb);
        std::lock_guard<std::mutex> g(box->m);
        return {box->last, box->count};
    }
    // Waits until nothing is pending in the mailbox (a post without a wait
    // is taken at the stand-in's next look).
    static void Drained(ParameterMailbox* mb) {
        for (int i = 0; i < 5000 && mb->pending.load() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(mb->pending.load(), 0);
    }

    Reply Send(CommandHandler handler, const Command& c) {
        CommandHeader h{};
        h.code = c.code;
        h.requestId = ++id_;
        h.length = int32_t(4 * c.payload.size());
        for (auto [i, v] : c.words) h.words[i - 3] = v;
        for (size_t i = 0; i < c.payload.size(); ++i) PutU32(buffer_.data() + ReplyHeaderBytes + 4 * i, c.payload[i]);
        handler(sockets_[0], &h, buffer_.data(), CommandPayloadCapacity);
        Reply r;
        uint8_t header[ReplyHeaderBytes];
        if (!ReadAll(header, ReplyHeaderBytes)) return r;
        r.status = GetU32(header + 12);
        r.payload.resize(GetU32(header + 8));
        EXPECT_TRUE(ReadAll(r.payload.data(), r.payload.size()));
        return r;
    }
    bool ReadAll(uint8_t* to, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t k = read(sockets_[1], to + got, n - got);
            if (k <= 0) return false;
            got += size_t(k);
        }
        return true;
    }

    std::vector<std::unique_ptr<Box>> boxes_;
    std::vector<char> buffer_;
    int sockets_[2] = {-1, -1};
    std::thread consumer_;
    std::atomic<bool> stop_{false};
    uint32_t id_ = 0;
};

struct Row {
    const char* name;
    CommandHandler handler;
    std::vector<Command> before;     // accepted: the state the refusal must leave
    std::vector<ParameterMailbox*> deaf;  // whose thread does not look during the refusal
    Command refused;
    std::vector<ParameterMailbox*> taken;  // whose takes show the words (as the thread plays them)
    std::function<Bits()> record;          // the words as stored
    std::vector<uint32_t> gets;            // the mode's get commands that read them back
    Command next;                          // another kind of command, answered 1
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::vector<Row> Rows() {
    const CommandHandler random = RandomHandleCommand, replay = ReplayHandleCommand;
    const uint32_t Run = 0x55AA4004, Halt = 0x55AA4005, DriveLimits = 0x55AA400F, GetDriveLimits = 0x55AA4010,
                   Sync = 0x55AA401A, ChannelLimits = 0x55AA401E, Mark = 0x55AA4021, Seek = 0x55AA4022,
                   Level = 0x55AA4009, DriveOff = 0x55AA4003;
    const Command level{Level, {{3, F(30.0f)}, {4, F(12.0f)}, {5, F(1.5f)}, {10, F(0.01f)}, {11, F(2.0f)}, {14, 1}}};
    const Command syncA{Sync, {{3, 1},
                               {4, F(-0.25f)},
                               {5, F(0.1f)},
                               {6, 4},
                               {7, F(0.125f)},
                               {8, F(1.05f)},
                               {9, 12},
                               {10, 6},
                               {11, F(0.002f)},
                               {12, F(0.004f)},
                               {13, F(0.0002f)},
                               {14, F(0.5f)}}};
    const Command syncB{Sync, {{3, 0x10002},
                               {4, F(-0.5f)},
                               {5, F(0.2f)},
                               {6, 9},
                               {7, F(0.25f)},
                               {8, F(0.9f)},
                               {9, 20},
                               {10, 3},
                               {11, F(0.01f)},
                               {12, F(0.02f)},
                               {13, F(0.001f)},
                               {14, F(2.0f)}}};
    std::vector<uint32_t> stack(21, 0);
    stack[0] = 3;
    stack[10] = 2;
    auto both = [] {
        Bits a = ReplayIOSync(), b = ReplayBufferSync();
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    return {
        {"RandomRun", random, {{0x55AA2005, {}}}, {&RC()->runMailbox}, {0x55AA2004, {{3, 7}}},
         {&RC()->runMailbox}, RandomRun, {}, {0x55AA2005, {}}},
        {"RandomHold", random, {{0x55AA2004, {{3, 3}}}}, {&RC()->runMailbox}, {0x55AA2005, {}},
         {&RC()->runMailbox}, RandomRun, {}, {0x55AA2004, {{3, 3}}}},
        {"ReplayRun", replay, {{Halt, {}}}, {&RB()->runMailbox},
         {Run, {{3, 1}, {4, 1}, {5, 1}, {12, 77}, {13, 5}, {15, 2}, {16, 3}, {17, 4}}, stack},
         {&RB()->runMailbox}, ReplayRun, {}, {Halt, {}}},
        {"ReplayHalt", replay, {{Run, {{12, 40}}}}, {&RB()->runMailbox}, {Halt, {}}, {&RB()->runMailbox},
         ReplayRun, {}, {Run, {{12, 40}}}},
        {"ReplayDriveLimits", replay, {{DriveLimits, {{3, F(1.0f)}, {4, F(5.0f)}, {5, F(7.0f)}, {6, F(8.0f)}}}},
         {&RI()->levelMailbox}, {DriveLimits, {{3, F(0.5f)}, {4, F(0.25f)}, {5, F(3.0f)}, {6, F(4.0f)}}},
         {&RI()->levelMailbox}, ReplayLimits, {GetDriveLimits}, {DriveOff, {}}},
        {"ReplayChannelLimits", replay,
         {{ChannelLimits, {{3, 1}, {7, F(2.0f)}, {11, F(9.0f)}, {4, 0}, {8, F(1e20f)}, {12, F(1e20f)}}}},
         {&RI()->levelMailbox},
         {ChannelLimits, {{3, 0}, {4, 1}, {5, 1}, {7, F(0.1f)}, {8, F(0.2f)}, {9, F(0.3f)}, {12, F(0.4f)}}},
         {&RI()->levelMailbox}, ReplayLimits, {}, {DriveOff, {}}},
        // The buffer thread does not take its half: neither half comes in.
        {"ReplaySync", replay, {syncA}, {&RB()->syncMailbox}, syncB, {&RB()->syncMailbox, &RI()->syncMailbox},
         both, {}, level},
        {"ReplayMark", replay, {{Seek, {}}}, {&RB()->seekMailbox}, {Mark, {}}, {&RB()->seekMailbox}, ReplaySeek, {},
         {Seek, {}}},
        {"ReplaySeek", replay, {{Seek, {{3, 10}, {5, 20}}}}, {&RB()->seekMailbox}, {Seek, {{3, 4}, {5, 6}}},
         {}, [] { return Bits{uint32_t(RB()->rewindAmount), uint32_t(RB()->skipAmount)}; }, {}, {Mark, {}}},
    };
}

class RefusedRequest : public RefusedRequests, public ::testing::WithParamInterface<Row> {};

TEST_P(RefusedRequest, ChangesNothingNowOrLater) {
    const Row& row = GetParam();
    for (const Command& c : row.before) ASSERT_EQ(Send(row.handler, c).status, 1u) << std::hex << c.code;
    for (auto& box : boxes_) Drained(box->mb);
    auto seen = [&] {
        std::vector<Bits> s{row.record()};
        for (uint32_t get : row.gets) {
            const Reply r = Send(row.handler, {get, {}});
            s.push_back(Bits(r.payload.begin(), r.payload.end()));
        }
        for (ParameterMailbox* mb : row.taken) s.push_back(Taken(mb).first);
        return s;
    };
    const std::vector<Bits> before = seen();
    std::vector<int> takes;
    for (ParameterMailbox* mb : row.taken) takes.push_back(Taken(mb).second);

    for (ParameterMailbox* mb : row.deaf) Of(mb)->deaf.store(1);
    EXPECT_EQ(Send(row.handler, row.refused).status, 0u);
    for (ParameterMailbox* mb : row.deaf) {
        EXPECT_EQ(mb->pending.load(), 0);  // withdrawn
        Of(mb)->deaf.store(0);
    }
    // Nothing of it was taken, and nothing is left to take.
    for (auto& box : boxes_) Drained(box->mb);
    for (size_t i = 0; i < row.taken.size(); ++i) EXPECT_EQ(Taken(row.taken[i]).second, takes[i]) << i;
    EXPECT_EQ(seen(), before);

    // The next command of another kind is taken and carries nothing in.
    EXPECT_EQ(Send(row.handler, row.next).status, 1u);
    for (auto& box : boxes_) Drained(box->mb);
    EXPECT_EQ(seen(), before);
}

INSTANTIATE_TEST_SUITE_P(RandomAndReplay, RefusedRequest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A wait that gives up withdraws only its own post. A drive-off or level
// words posted without a wait (answered 1, not yet taken) stay pending and
// come in at the thread's next look, and nothing of the refused request does.
TEST_F(RefusedRequests, AWaitThatGivesUpLeavesARequestPostedBeforeItPending) {
    struct Case {
        const char* what;
        CommandHandler handler;
        ParameterMailbox* mb;
        Command earlier;  // answered 1 without a wait
        Command waits;    // answered 0
        Bits taken;       // what the thread then takes
    };
    auto replayTaken = [](int32_t runBits, float downRate) {
        Bits b = ReplayLevelTaken();  // the limits as they stand
        b[0] = uint32_t(runBits);
        b[1] = F(downRate);
        return b;
    };
    ASSERT_EQ(Send(ReplayHandleCommand, {0x55AA4009, {{3, F(25.0f)}, {14, 1}}}).status, 1u);
    Drained(&RI()->levelMailbox);
    const Case cases[] = {
        {"random level words, then the wait for results", RandomHandleCommand, &RandomIORecord.levelMailbox,
         {0x55AA2009, {{3, F(33.0f)}, {15, F(0.5f)}, {18, 1}}}, {0x55AA2029, {}}, {F(0.5f), F(33.0f), 1u}},
        {"replay drive off, then the wait for results", ReplayHandleCommand, &RI()->levelMailbox,
         {0x55AA4003, {}}, {0x55AA4023, {}}, replayTaken(0, 25.0f)},
        {"replay level words, then drive limits", ReplayHandleCommand, &RI()->levelMailbox,
         {0x55AA4009, {{3, F(35.0f)}, {14, 2}}}, {0x55AA400F, {{3, F(0.5f)}, {4, F(0.5f)}}}, replayTaken(2, 35.0f)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Box* box = Of(k.mb);
        box->deaf.store(1);
        const int takes = Taken(k.mb).second;
        EXPECT_EQ(Send(k.handler, k.earlier).status, 1u);
        EXPECT_EQ(Send(k.handler, k.waits).status, 0u);
        EXPECT_EQ(k.mb->pending.load(), 1);
        box->deaf.store(0);
        Drained(k.mb);
        EXPECT_EQ(Taken(k.mb), std::make_pair(k.taken, takes + 1));
    }
}

}  // namespace

// Every command of the sine, system check and shock modes that writes words
// into a mode's record and waits for the mode's thread to take them, run in
// process against its handler. The threads are stood in for by their
// existence marks and one consumer that takes every hand-over (and, where
// the real thread does something at the take that the test reads, does it
// too).
//
// Each row: what is in force is set by accepted commands (answered 1); then,
// with nothing taking (the stream standing still: the consumer stops and
// every wait runs out at once on the jumping clock), the row's command is
// answered 0 and every word it would set reads as before, in the record and
// through the mode's get command; then, with the consumer taking again, a
// command of another kind on the same mailbox is answered 1 and the words
// the thread takes with it are still those in force before the refusal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board/IOSettings.h"
#include "core/CommandWire.h"
#include "core/GeneralHandleCommand.h"
#include "core/Process.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"
#include "modes/shock/Shock.h"
#include "modes/sine/Sine.h"
#include "modes/syscheck/Syscheck.h"

namespace {

using Words = std::vector<std::pair<int, uint32_t>>;

uint32_t F(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

// Words a command sets, as bit patterns.
struct Seen {
    std::vector<uint64_t> bits;
    template <typename T>
    Seen& operator<<(const std::atomic<T>& a) {
        const T v = a.load();
        uint64_t u = 0;
        std::memcpy(&u, &v, sizeof v);
        bits.push_back(u);
        return *this;
    }
    template <typename T, size_t N>
    Seen& operator<<(const std::atomic<T> (&a)[N]) {
        for (const auto& x : a) *this << x;
        return *this;
    }
    Seen& operator<<(float v) {
        bits.push_back(F(v));
        return *this;
    }
    Seen& operator<<(int32_t v) {
        bits.push_back(uint32_t(v));
        return *this;
    }
    bool operator==(const Seen& o) const { return bits == o.bits; }
};
using Probe = std::function<void(Seen&)>;

Seen Look(const Probe& p) {
    Seen s;
    p(s);
    return s;
}

enum class Mode { Syscheck, Sine, Shock };

struct Cmd {
    uint32_t code = 0;  // 0: none
    Words words = {};
    std::vector<uint32_t> payload = {};
};

struct Answer {
    uint32_t status = ~0u;
    std::vector<uint8_t> payload;
};

struct Row {
    const char* what;
    Mode mode;
    ParameterMailbox* mailbox;  // where the refused request posts
    std::vector<Cmd> before;    // each answered 1: what is in force
    Cmd refused;                // answered 0 while nothing takes
    Probe probe;                // every word `refused` would set
    Cmd get = {};               // the mode's read-back of them
    Cmd next = {};              // another kind on the same mailbox, answered 1
    Probe nextProbe = {};       // what of `probe` `next` leaves alone (default: all of it)
    std::function<void()> meanwhile = {};  // what changes in the thread before the refusal
};

// Points of a sine profile (law, duration, frequency, level, lower, upper).
std::vector<uint32_t> Profile(float frequency, float level) {
    return {1, 0, 1000, 1000, F(frequency), F(2 * frequency), F(level), F(level), F(0.5f), F(0.5f), F(2.0f),
            F(2.0f)};
}

class RefusedWords : public ::testing::Test {
protected:
    static constexpr int32_t ProfilePoints = 8;

    static void SetUpTestSuite() { ScalingInit(); }
    void SetUp() override {
        IOStateCreate();
        SyscheckInit();
        SineInit();
        ShockInit();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_), 0);
        buffer_.assign(size_t(CommandBufferBytes), 0);
        SineSweep* s = &SineSweepRecord;
        for (std::vector<int32_t>* v : {&profileInts_[0], &profileInts_[1], &profileInts_[2], &profileInts_[3]})
            v->assign(ProfilePoints, 0);
        for (std::vector<float>& v : profileFloats_) v.assign(ProfilePoints, 0.0f);
        s->profile = SineProfile{0,
                                 ProfilePoints,
                                 profileInts_[0].data(),
                                 profileInts_[1].data(),
                                 profileFloats_[0].data(),
                                 profileFloats_[1].data(),
                                 profileFloats_[2].data(),
                                 profileFloats_[3].data()};
        s->upload = SineProfile{0,
                                ProfilePoints,
                                profileInts_[2].data(),
                                profileInts_[3].data(),
                                profileFloats_[4].data(),
                                profileFloats_[5].data(),
                                profileFloats_[6].data(),
                                profileFloats_[7].data()};
        consumer_ = std::thread([this] { Consume(); });
    }
    void TearDown() override {
        WaitsJumpClock.store(0);
        quit_.store(true);
        consumer_.join();
        Run(Mode::Sine, false);
        SineSweepRecord.profile = SineProfile{};
        SineSweepRecord.upload = SineProfile{};
        FaultFlags.store(0);
        close(sockets_[0]);
        close(sockets_[1]);
        IOStateDestroy();
    }

    // The stand-in threads: take every hand-over while `taking_`; at a take
    // of the watched mailbox, what the probe sees is kept (under the lock,
    // as the thread copies the words).
    void Consume() {
        SineSweep* s = &SineSweepRecord;
        ShockBuffer* b = &ShockBufferRecord;
        SyscheckIO* sio = &SyscheckIORecord;
        ParameterMailbox* boxes[] = {
            &SyscheckBufferRecord.sineMailbox, &sio->ioMailbox, &sio->channelMailbox, &s->runMailbox,
            &s->profileMailbox, &s->sweepMailbox, &s->setPointMailbox, &s->referenceMailbox, &s->phaseTrackMailbox,
            &SineIORecord.controlMailbox, &SineIORecord.channelMailbox, &b->commandMailbox};
        while (!quit_.load()) {
            idle_.store(!taking_.load());
            if (!idle_.load()) {
                for (ParameterMailbox* mb : boxes) {
                    if (mb == skipped_.load() || !MailboxTakeBegin(mb)) continue;
                    if (mb == watched_.load() && watchProbe_) {
                        taken_ = Look(watchProbe_);
                        takes_.fetch_add(1);
                    }
                    if (mb == &s->profileMailbox) std::swap(s->profile, s->upload);
                    if (mb == &sio->ioMailbox) sio->holdRequest.store(0);
                    if (mb == &b->commandMailbox && (b->command.load() == ShockCommandPlay ||
                                                     b->command.load() == ShockCommandCaptureAt)) {
                        b->outputLevel.store(b->requestOutputLevel.load());
                        b->io->dcCoupled.store(b->requestDcCoupled.load());
                    }
                    MailboxTakeEnd(mb);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    static void Run(Mode mode, bool running) {
        auto mark = [mode, running](Mode m, ThreadControl* first, IOThreadControl* io) {
            const bool on = mode == m && running;
            first->handle.valid = on;
            io->thread.alive.store(on ? 1 : 0);
        };
        mark(Mode::Syscheck, &SyscheckBufferRecord.control, &SyscheckIORecord.control);
        mark(Mode::Sine, &SineSweepRecord.control, &SineIORecord.control);
        mark(Mode::Shock, &ShockBufferRecord.control, &ShockIORecord.control);
    }

    Answer Send(Mode mode, const Cmd& c) {
        CommandHeader h{};
        h.code = c.code;
        h.requestId = ++id_;
        h.length = int32_t(4 * c.payload.size());
        for (auto [i, v] : c.words) h.words[i - 3] = v;
        for (size_t i = 0; i < c.payload.size(); ++i)
            PutU32(buffer_.data() + ReplyHeaderBytes + 4 * i, c.payload[i]);
        CommandHandler handler = mode == Mode::Syscheck ? SyscheckHandleCommand
                                 : mode == Mode::Sine   ? SineHandleCommand
                                                        : ShockHandleCommand;
        handler(sockets_[0], &h, buffer_.data(), CommandPayloadCapacity);
        uint8_t header[ReplyHeaderBytes];
        Answer a;
        if (!ReadAll(header, ReplyHeaderBytes)) return a;
        EXPECT_EQ(GetU32(header + 4), id_);
        a.payload.resize(GetU32(header + 8));
        EXPECT_TRUE(ReadAll(a.payload.data(), a.payload.size()));
        a.status = GetU32(header + 12);
        return a;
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

    // The row's command with nothing taking: every wait runs out at once.
    Answer SendStill(Mode mode, const Cmd& c) {
        taking_.store(false);
        while (!idle_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        WaitsJumpClock.store(1);
        Answer a = Send(mode, c);
        WaitsJumpClock.store(0);
        taking_.store(true);
        return a;
    }

    void Check(const Row& row) {
        SCOPED_TRACE(row.what);
        Run(row.mode, true);
        for (const Cmd& c : row.before) ASSERT_EQ(Send(row.mode, c).status, 1u) << std::hex << c.code;
        const Seen inForce = Look(row.probe);
        const Answer readBack = row.get.code != 0 ? Send(row.mode, row.get) : Answer{};
        if (row.meanwhile) row.meanwhile();

        const Answer refused = SendStill(row.mode, row.refused);
        EXPECT_EQ(refused.status, 0u);
        EXPECT_EQ(row.mailbox->pending.load(), 0) << "left pending";
        EXPECT_TRUE(Look(row.probe) == inForce) << "a word of the refused request stayed in the record";
        if (row.get.code != 0) {
            Answer again = Send(row.mode, row.get);
            EXPECT_EQ(again.status, readBack.status);
            EXPECT_EQ(again.payload, readBack.payload) << "the read-back shows the refused request";
        }

        if (row.next.code != 0) {
            const Probe& nextProbe = row.nextProbe ? row.nextProbe : row.probe;
            const Seen before = Look(nextProbe);
            watchProbe_ = nextProbe;
            const int takes = takes_.load();
            watched_.store(row.mailbox);
            EXPECT_EQ(Send(row.mode, row.next).status, 1u);
            watched_.store(nullptr);
            ASSERT_GT(takes_.load(), takes) << "the next command was not taken";
            EXPECT_TRUE(taken_ == before) << "the next command carried the refused request in";
            watchProbe_ = nullptr;
        }
        FaultFlags.store(0);
        Run(row.mode, false);
    }

    int sockets_[2] = {-1, -1};
    std::vector<char> buffer_;
    uint32_t id_ = 0;
    std::thread consumer_;
    std::atomic<bool> quit_{false}, taking_{true}, idle_{false};
    std::atomic<ParameterMailbox*> watched_{nullptr}, skipped_{nullptr};
    Probe watchProbe_;
    Seen taken_;
    std::atomic<int> takes_{0};
    std::vector<int32_t> profileInts_[4];
    std::vector<float> profileFloats_[8];
};

Words Floats(int w, int n, float v) {
    Words r;
    for (int i = 0; i < n; ++i) r.push_back({w + i, F(v + float(i))});
    return r;
}

Words operator+(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(RefusedWords, SineCommandsLeaveNothingBehind) {
    SineSweep* s = &SineSweepRecord;
    SineIO* io = &SineIORecord;
    const Cmd sweep{0x55AA1009, Floats(3, 6, 1.0f) + Words{{9, 1}, {10, F(1.5f)}}};
    const Cmd sweepRate{0x55AA1006, Words{{3, F(1.0f)}, {4, F(10.0f)}, {5, F(1000.0f)}, {6, 1}}};
    const Cmd getSweep{0x55AA100B}, getControl{0x55AA100A};
    const Probe sweepWords = [s](Seen& x) {
        x << s->levelMultiplier << s->demandFactor << s->secondDemandFactor << s->accelerationLimit
          << s->velocityFactor << s->displacementFactor << s->toleranceEnable << s->upperToleranceScale;
    };
    const Probe rateWords = [s](Seen& x) { x << s->sweepRate << s->lowestFrequency << s->highestFrequency << s->endAction; };
    const Probe controlWords = [io](Seen& x) {
        x << io->maximumGain << io->driveFloor << io->maximumDrive << io->firstCeiling << io->secondCeiling
          << io->riseRateA << io->riseRateB << io->fallRateA << io->fallRateB << io->averagingCycles
          << io->averagingTime << io->proportional << io->controlLaw << io->gainSlope << io->measurementDelay
          << io->bandwidthFraction << io->bandwidthCap;
    };
    const Probe secondLoopWords = [io](Seen& x) {
        x << io->secondTargetPhase << io->secondPhaseGain << io->maximumPhaseRate << io->maximumPhaseStep
          << io->secondTimeConstant << io->secondCycles << io->secondMode;
    };
    const Probe trackWords = [s](Seen& x) {
        x << s->trackMode << s->trackChannelA << s->trackChannelB << s->trackTarget << s->trackGain
          << s->trackDeadBand << s->trackLargestStep << s->trackLowest << s->trackHighest;
    };
    const Probe profileInForce = [s](Seen& x) {
        const SineProfile& p = s->profile;
        x << p.count;
        for (int32_t i = 0; i < 2; ++i) x << p.law[i] << p.frequency[i] << p.level[i] << p.upper[i];
        x << s->runWord;
    };
    const Cmd control{0x55AA1008, Floats(3, 11, 1.0f) + Words{{14, 1}} + Floats(15, 4, 0.1f)};
    const Cmd secondLoop{0x55AA1020, Floats(3, 6, 1.0f) + Words{{9, 1}}};
    const std::vector<uint32_t> channels = {1, 1, F(1.0f), F(0.5f), F(0.0f), F(1.0f)};
    const Row rows[] = {
        {"sweep parameters", Mode::Sine, &s->sweepMailbox, {sweep},
         {0x55AA1009, Words{{3, F(0.25f)}, {4, F(2.0f)}, {5, F(3.0f)}, {6, F(4.0f)}, {7, F(5.0f)}, {8, F(6.0f)},
                           {9, 0}, {10, F(0.5f)}}},
         sweepWords, getSweep, sweepRate},
        {"sweep rate and window", Mode::Sine, &s->sweepMailbox, {sweepRate},
         {0x55AA1006, Words{{3, F(-2.0f)}, {4, F(20.0f)}, {5, F(2000.0f)}, {6, 0}}}, rateWords, {},
         {0x55AA1007, Words{{3, F(0.5f)}}}},
        {"level multiplier", Mode::Sine, &s->sweepMailbox, {sweep}, {0x55AA1007, Words{{3, F(0.25f)}}},
         [s](Seen& x) { x << s->levelMultiplier; }, getSweep, sweepRate},
        {"drive off", Mode::Sine, &s->sweepMailbox, {sweep, sweepRate}, {0x55AA1003, Words{{3, 0}}},
         [s](Seen& x) { x << s->levelMultiplier << s->toleranceEnable << s->upperToleranceScale << s->sweepRate; },
         getSweep, {0x55AA1006, Words{{3, F(1.0f)}, {4, 0}, {5, 0}, {6, uint32_t(-1)}}},
         [s](Seen& x) { x << s->levelMultiplier << s->toleranceEnable << s->upperToleranceScale; }},
        {"control parameters", Mode::Sine, &io->controlMailbox, {control},
         {0x55AA1008, Floats(3, 11, 2.0f) + Words{{14, 0}} + Floats(15, 4, 0.2f)}, controlWords, getControl,
         secondLoop},
        {"second loop", Mode::Sine, &io->controlMailbox, {secondLoop},
         {0x55AA1020, Floats(3, 6, 7.0f) + Words{{9, 0}}}, secondLoopWords, {}, control},
        {"channel set-up", Mode::Sine, &io->channelMailbox, {{0x55AA100E, Words{{3, 2}, {4, 0}, {5, 1}}, channels}},
         {0x55AA100E, Words{{3, 1}, {4, 2}, {5, 6}, {6, 0}, {10, 2}, {14, F(3.0f)}}, {0, F(0.0f), F(2.0f)}},
         [io](Seen& x) {
             x << io->controlStrategy << io->limitCheck << io->lowerHoldOff << io->openLoop << io->measurementType
               << io->conversionType << io->conversionFactor << io->channelEnable << io->controlWeight
               << io->secondWeight;
         }},
        {"external reference", Mode::Sine, &s->referenceMailbox,
         {{0x55AA101D, Words{{3, 0x10101}, {4, F(0.1f)}, {5, F(0.2f)}, {6, 2}, {7, F(0.25f)}, {9, 4}, {10, 2}} +
                           Floats(11, 4, 0.5f)}},
         {0x55AA101D, Words{{3, uint32_t(-1)}, {4, F(0.3f)}, {5, F(0.4f)}, {6, 0}, {7, F(0.5f)}, {9, 8}, {10, 3}} +
                          Floats(11, 4, 1.5f)},
         [s](Seen& x) {
             x << s->referenceReset << s->referenceChannel << s->phaseChannel << s->armThreshold
               << s->triggerThreshold << s->frequencyMultiple << s->phaseOffset << s->averagingBlocks
               << s->pulsesPerGroup << s->frequencyGain << s->phaseGain << s->frequencyWindow << s->phaseWindow;
         }},
        {"phase tracking", Mode::Sine, &s->phaseTrackMailbox,
         {{0x55AA101E, Words{{3, 0x31}, {4, 2}, {5, 3}, {6, F(1.0f)}} + Floats(7, 5, 0.5f)}},
         {0x55AA101E, Words{{3, 0x32}, {4, 0}, {5, 1}, {6, F(2.0f)}} + Floats(7, 5, 5.0f)}, trackWords, {},
         {0x55AA101E, Words{{3, 0xF}}}},
        {"set point", Mode::Sine, &s->setPointMailbox, {{0x55AA100D, Words{{3, 1}, {4, F(100.0f)}, {5, F(0.5f)}}}},
         {0x55AA100D, Words{{3, 2}, {4, F(200.0f)}, {5, F(0.7f)}}},
         [s](Seen& x) { x << s->setPointIndex << s->setPointFrequency << s->setPointLevel; }},
        {"run", Mode::Sine, &s->runMailbox, {{0x55AA1005}}, {0x55AA1004}, [s](Seen& x) { x << s->runWord; }},
        {"hold", Mode::Sine, &s->runMailbox, {{0x55AA1004}}, {0x55AA1005}, [s](Seen& x) { x << s->runWord; }},
        // Sweeping: the hold before the upload is not taken either, and the
        // sweep runs on with the profile in force.
        {"profile", Mode::Sine, &s->profileMailbox, {{0x55AA1002, {}, Profile(100.0f, 1.0f)}, {0x55AA1004}},
         {0x55AA1002, {}, Profile(700.0f, 0.5f)}, profileInForce},
    };
    for (const Row& r : rows) Check(r);

    // The profile's answer says whether it is in force.
    Run(Mode::Sine, true);
    ASSERT_EQ(Send(Mode::Sine, {0x55AA1002, {}, Profile(300.0f, 0.5f)}).status, 1u);
    EXPECT_EQ(s->profile.frequency[0], 300.0f);
    EXPECT_EQ(s->runWord.load(), 1) << "the hold around the upload was not undone";
    Run(Mode::Sine, false);
}

// A set point that asks for the drive to come down first: the fade is taken,
// the set point is not (the sweep thread takes set points only while held;
// here it never looks). The answer is 0, the set point words are as before,
// and the level multiplier and sweep rate in force before come back to the
// thread.
TEST_F(RefusedWords, SinePointAfterAFadeBringsTheDriveBack) {
    SineSweep* s = &SineSweepRecord;
    SineIO* io = &SineIORecord;
    Run(Mode::Sine, true);
    ASSERT_EQ(Send(Mode::Sine, {0x55AA1009, Floats(3, 6, 1.0f) + Words{{9, 0}, {10, F(1.0f)}}}).status, 1u);
    ASSERT_EQ(Send(Mode::Sine, {0x55AA1006, Words{{3, F(2.0f)}, {4, 0}, {5, 0}, {6, uint32_t(-1)}}}).status, 1u);
    // The drive plays; the stand-in lets it fall once it takes a multiplier 0.
    io->publishedDriveLevel[0].store(1.0f);
    std::atomic<bool> quit{false};
    std::thread fade([&] {
        while (!quit.load()) {
            if (s->levelMultiplier.load() == 0.0f) io->publishedDriveLevel[0].store(0.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Every mailbox but the set point's is taken.
    std::atomic<bool> stopTaking{false};
    skipped_.store(&s->setPointMailbox);
    watched_.store(&s->sweepMailbox);
    watchProbe_ = [s](Seen& x) { x << s->levelMultiplier << s->sweepRate; };
    const int takes = takes_.load();
    // The consumer passes the set point by: its chance is over each time.
    std::thread passer([&] {
        while (!stopTaking.load()) {
            if (s->setPointMailbox.pending.load() != 0) MailboxPass(&s->setPointMailbox);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int32_t index = s->setPointIndex.load();
    const float frequency = s->setPointFrequency.load();
    const Answer a = Send(Mode::Sine, {0x55AA100D, Words{{3, 2}, {4, F(200.0f)}, {5, F(0.7f)}, {6, 1}}});
    stopTaking.store(true);
    passer.join();
    quit.store(true);
    fade.join();
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(s->setPointIndex.load(), index);
    EXPECT_EQ(s->setPointFrequency.load(), frequency);
    // Two takes of the sweep words: the zeros, then the words in force before.
    EXPECT_GE(takes_.load(), takes + 2);
    Seen before;
    before << 1.0f << 2.0f;
    EXPECT_TRUE(taken_ == before) << "the thread was left with the fade";
    EXPECT_EQ(s->levelMultiplier.load(), 1.0f);
    EXPECT_EQ(s->sweepRate.load(), 2.0f);
    watched_.store(nullptr);
    watchProbe_ = nullptr;
    Run(Mode::Sine, false);
}

TEST_F(RefusedWords, SyscheckCommandsLeaveNothingBehind) {
    SyscheckBuffer* b = &SyscheckBufferRecord;
    SyscheckIO* io = &SyscheckIORecord;
    const Cmd sine{0x55aa5004, Floats(3, 5, 100.0f)}, rates{0x55aa5003, Floats(3, 4, 10.0f)};
    const Probe sineWords = [b](Seen& x) {
        x << b->frequency << b->amplitude << b->accelerationLimit << b->velocityFactor << b->displacementFactor;
    };
    const Probe rateWords = [io](Seen& x) {
        x << io->upRate << io->downRate << io->relativeBandwidth << io->maximumBandwidth;
    };
    const Row rows[] = {
        {"sine and limits", Mode::Syscheck, &b->sineMailbox, {sine}, {0x55aa5004, Floats(3, 5, 50.0f)}, sineWords,
         {0x55aa5006}, {0x55aa5002},
         [b](Seen& x) { x << b->frequency << b->accelerationLimit << b->velocityFactor << b->displacementFactor; }},
        {"drive off", Mode::Syscheck, &b->sineMailbox, {sine}, {0x55aa5002}, [b](Seen& x) { x << b->amplitude; },
         {0x55aa5006}},
        {"ramp rates and bandwidths", Mode::Syscheck, &io->ioMailbox, {rates}, {0x55aa5003, Floats(3, 4, 20.0f)},
         rateWords, {0x55aa5005}, {0x55aa500d}},
        {"channel kinds and factors", Mode::Syscheck, &io->channelMailbox,
         {{0x55aa500b, Words{{3, 1}, {4, 2}, {5, 3}, {6, 0}} + Floats(7, 4, 1.0f)}},
         {0x55aa500b, Words{{3, 0}, {4, 3}, {5, 2}, {6, 1}} + Floats(7, 4, 5.0f)},
         [io](Seen& x) { x << io->channelKind << io->channelFactor; }},
        // The hold's request word must not ride in on the next ramp post.
        {"hold", Mode::Syscheck, &io->ioMailbox, {sine, {0x55aa500d}}, {0x55aa500d},
         [b, io](Seen& x) { x << io->holdRequest << b->amplitude; }, {0x55aa5006}, rates,
         [io](Seen& x) { x << io->holdRequest; },
         // The level has moved since: a hold not taken must not make it the
         // amplitude.
         [io] { StatusSetFloat(io, StatusLevel, 3.0f); }},
    };
    for (const Row& r : rows) Check(r);
}

TEST_F(RefusedWords, ShockRequestsLeaveNothingBehind) {
    ShockBuffer* b = &ShockBufferRecord;
    ShockIO* io = &ShockIORecord;
    // What the thread takes with a request, and what plays from it at every
    // frame and packet (the output level and the input coupling).
    const Probe requestWords = [b, io](Seen& x) {
        x << b->tag << b->startTime << b->requestDcCoupled << b->requestOutputLevel << b->triggerChannel
          << b->command << b->outputLevel << io->dcCoupled;
    };
    const Probe triggerWords = [b](Seen& x) {
        x << b->triggerMode << b->preTrigger << b->triggerLevel << b->triggerFilterEnable;
    };
    const Cmd play{0x55AA3004, Words{{3, 7}, {4, 0}, {5, 1}, {6, F(0.5f)}}};
    const Cmd arm{0x55AA301D, Words{{3, 1}, {4, 64}, {5, 0}, {6, F(0.2f)}, {7, 1}, {8, 9}, {9, 1}}};
    const Row rows[] = {
        {"play", Mode::Shock, &b->commandMailbox, {play}, {0x55AA3004, Words{{3, 8}, {4, 100}, {5, 0}, {6, 0}}},
         requestWords},
        {"capture at a time", Mode::Shock, &b->commandMailbox, {play},
         {0x55AA301C, Words{{3, 8}, {4, 100}, {5, 0}, {6, F(0.0f)}}}, requestWords},
        {"arm trigger", Mode::Shock, &b->commandMailbox, {play, arm},
         {0x55AA301D, Words{{3, 2}, {4, 128}, {5, 1}, {6, F(0.4f)}, {7, 0}, {8, 10}, {9, 0}}},
         [b, io, triggerWords](Seen& x) {
             triggerWords(x);
             x << b->tag << b->triggerChannel << b->requestDcCoupled << io->dcCoupled;
         },
         {}, play, triggerWords},
    };
    for (const Row& r : rows) Check(r);
}

}  // namespace

// The random command table while a test runs, with stand-ins for the two
// threads (RandomClient.h): the mailbox commands and their read-backs, the
// tone and band schedules, enables, move and burst, the line weights, the
// initial drives, the time data, the status read and the stop's ramp-down.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "board/BoardRates.h"
#include "core/Status.h"
#include "tests/random/RandomClient.h"

namespace {

// Commands travel through client_ to the real handlers, while RandomRig plays the control and I/O
// threads. The tests then look at the replies, at the shared records behind c_ and io_, and at the
// rig's counters of what its threads have taken.
class RandomRunning : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ScalingInit(); }
    void SetUp() override {
        RandomInit();
        c_ = &RandomControlRecord;
        io_ = c_->io;
    }
    // Runs after a failed ASSERT as well, so the rig's threads do not carry on into the next test.
    void TearDown() override { RandomRig::Stop(); }
    // A tone's record as the 0x55AA200C reply shows it.
    struct ToneSeen {
        int32_t enabled, segment;
        float frequency, drive, scheduled, measured;
    };
    // The status reply appends the first tone records up to a count, so index + 1 are requested
    // and the last one is read. For index 3 the reply has 244 + 96 = 340 bytes and the record
    // begins at 316. This needs a band count of zero, since band records come before the tones.
    ToneSeen Tone(int32_t index) {
        io_->RandomStatus[RandomStatusTones].store(uint32_t(index + 1));
        RandomAnswer a = client_.Send(0x55AA200C);
        EXPECT_EQ(a.length, uint32_t(244 + 24 * (index + 1)));
        // EXPECT_EQ does not end the function, so a reply of the wrong length has to return here
        // before the pointer below reaches outside the payload.
        if (a.length != uint32_t(244 + 24 * (index + 1))) return {};
        const uint8_t* p = a.payload.data() + 244 + 24 * index;
        return {GetI32(p), GetI32(p + 4), GetF32(p + 8), GetF32(p + 12), GetF32(p + 16), GetF32(p + 20)};
    }
    // Packs each segment into 16 bytes of the upload format: law, duration, frequency and level.
    // Field by field packing keeps the payload independent of how the struct is laid out in
    // memory.
    static std::vector<uint8_t> Segments(const std::vector<ScheduleSegment>& s) {
        std::vector<uint8_t> b(16 * s.size());
        for (size_t i = 0; i < s.size(); ++i) {
            PutI32(b.data() + 16 * i, s[i].law);
            PutF32(b.data() + 16 * i + 4, s[i].duration);
            PutF32(b.data() + 16 * i + 8, s[i].frequency);
            PutF32(b.data() + 16 * i + 12, s[i].level);
        }
        return b;
    }
    RandomClient client_;
    RandomControl* c_ = nullptr;
    RandomIO* io_ = nullptr;
};

TEST_F(RandomRunning, ConfigurationAndAStartAreRefusedWhileRunning) {
    RandomRig::Start();
    // The values differ from those of the running test, so the unchanged frame length and sample
    // rate show that the refusal came before any word was stored.
    EXPECT_EQ(client_.Send(0x55AA2016, {{3, F(20000.0f)}, {4, 100}, {5, 2048}, {6, 512}, {7, 64}}).status, 0u);
    EXPECT_EQ(io_->frameLength.load(), 1024);
    EXPECT_EQ(io_->sampleRate.load(), 10000.0);
    EXPECT_EQ(client_.Send(0x55AA2000).status, 0u);
    EXPECT_TRUE(RandomControlRunning(c_));
    // The configuration read is always answered.
    EXPECT_EQ(client_.Send(0x55AA2017).length, 44u);
}

TEST_F(RandomRunning, ControlWordsAreReadBackInTheCommandsOrder) {
    RandomRig::Start();
    Words w = {{3, 1}, {4, 0}};
    // Word 3 + i of the command is w(i), and each float is its own index plus 0.5. A word stored
    // in the wrong place shows its origin: 7.5 can only be w7.
    for (int i = 2; i < 10; ++i) w.push_back({3 + i, F(float(i) + 0.5f)});
    RandomAnswer a = client_.Send(0x55AA2008, w);
    EXPECT_EQ(a.status, 1u);
    // The I/O thread's copy of the absolute limit (w7) goes through the
    // channel mailbox.
    EXPECT_EQ(io_->ChannelParams.absoluteLimitValue.load(), 7.5f);
    EXPECT_EQ(c_->ControlParams.rmsAbort.load(), 7.5f);
    EXPECT_EQ(c_->ControlParams.averageTarget.load(), 5.5f);
    a = client_.Send(0x55AA200A);
    EXPECT_EQ(a.status, 1u);
    ASSERT_EQ(a.length, 40u);
    EXPECT_EQ(GetI32(a.payload.data()), 1);
    EXPECT_EQ(GetI32(a.payload.data() + 4), 0);
    for (int i = 2; i < 10; ++i) EXPECT_EQ(GetF32(a.payload.data() + 4 * i), float(i) + 0.5f) << i;
    for (int i = 0; i < 2000 && RandomRig::channelTakes.load() == 0; ++i) SleepMillis(5);
    EXPECT_GE(RandomRig::channelTakes.load(), 1);
    for (int i = 0; i < 2000 && RandomRig::controlTakes.load() == 0; ++i) SleepMillis(5);
    EXPECT_GE(RandomRig::controlTakes.load(), 1);
}

// An abort limit (w7, w8, w9) that is not a finite number would switch its
// abort off: the command is refused and every word keeps its value.
TEST_F(RandomRunning, ControlWordsWithAnAbortLimitThatIsNotANumberAreRefused) {
    RandomRig::Start();
    // An accepted command first gives every checked word a known value. The limits w7, w8 and w9
    // are command words 10, 11 and 12, here 2, 3 and 4.
    Words good = {{3, 0}, {4, 0}, {5, F(1.0f)}, {6, F(1.0f)}, {10, F(2.0f)}, {11, F(3.0f)}, {12, F(4.0f)}};
    ASSERT_EQ(client_.Send(0x55AA2008, good).status, 1u);
    for (int word : {10, 11, 12})
        for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
            SCOPED_TRACE(testing::Message() << "word " << word << " " << bad);
            Words w = good;
            for (auto& [at, v] : w)
                if (at == word) v = F(bad);
            w[2].second = F(0.5f);  // a level factor that must not be taken either
            EXPECT_EQ(client_.Send(0x55AA2008, w).status, 0u);
            EXPECT_EQ(c_->ControlParams.levelFactor.load(), 1.0f);
            EXPECT_EQ(c_->ControlParams.rmsAbort.load(), 2.0f);
            EXPECT_EQ(c_->ControlParams.velocityAbort.load(), 3.0f);
            EXPECT_EQ(c_->ControlParams.displacementAbort.load(), 4.0f);
            // The I/O thread's copy must hold its value too, or the two threads would work with
            // different limits after a refused command.
            EXPECT_EQ(io_->ChannelParams.absoluteLimitValue.load(), 2.0f);
        }
}

TEST_F(RandomRunning, LevelWordsAreClampedAndTheModesRebuilt) {
    RandomRig::Start();
    io_->TonesArmed.store(1);
    Words w;
    // The factors are multiples of 0.25. Only w3 has a lower bound, which its 0.75 falls below, so
    // it alone reads back changed.
    for (int i = 0; i < 15; ++i) w.push_back({3 + i, F(float(i) * 0.25f)});
    w.push_back({18, 0x00A30002});  // clip mode 3 (bits 16-19), drive mode 2, stray bits
    EXPECT_EQ(client_.Send(0x55AA2009, w).status, 1u);
    EXPECT_EQ(io_->ReferenceChanged.load(), 1);
    EXPECT_EQ(io_->TonesArmed.load(), 1);
    RandomAnswer a = client_.Send(0x55AA200B);
    EXPECT_EQ(a.status, 1u);
    ASSERT_EQ(a.length, 64u);
    for (int i = 0; i < 15; ++i) {
        float want = i == 3 ? 1.0f : float(i) * 0.25f;  // w3 at least 1
        EXPECT_EQ(GetF32(a.payload.data() + 4 * i), want) << i;
    }
    EXPECT_EQ(GetU32(a.payload.data() + 60), 0x00030002u);

    // A factor that is not a number: the words are refused whole.
    w.back().second = 0x00010000;
    w[3].second = F(std::nanf(""));
    EXPECT_EQ(client_.Send(0x55AA2009, w).status, 0u);
    EXPECT_EQ(io_->TonesArmed.load(), 1);
    EXPECT_EQ(GetU32(client_.Send(0x55AA200B).payload.data() + 60), 0x00030002u);

    // Drive mode 0 disarms the tones; a factor below 1 counts as 1.
    w[3].second = F(0.5f);
    EXPECT_EQ(client_.Send(0x55AA2009, w).status, 1u);
    EXPECT_EQ(io_->TonesArmed.load(), 0);
    a = client_.Send(0x55AA200B);
    EXPECT_EQ(GetF32(a.payload.data() + 12), 1.0f);
    EXPECT_EQ(GetU32(a.payload.data() + 60), 0x00010000u);
}

TEST_F(RandomRunning, ChannelWordsRunAndHold) {
    RandomRig::Start();
    // Four channel weights occupy words 7 to 10 and the absolute-limit switches follow from word
    // 11, so word 12 belongs to channel 1.
    EXPECT_EQ(client_.Send(0x55AA200E, {{3, 1}, {4, 1}, {5, 2}, {6, 3}, {7, F(0.5f)}, {8, F(0.0f)}, {12, 1}}).status,
              1u);
    EXPECT_EQ(io_->ChannelParams.strategy.load(), 1);
    EXPECT_EQ(io_->ChannelParams.secondDriveChannel.load(), 3);
    EXPECT_EQ(io_->ChannelParams.weight[0].load(), 0.5f);
    EXPECT_EQ(io_->ChannelParams.absoluteLimit[1].load(), 1);
    // Words 3 to 6 are the lower ratios and 7 to 10 the upper ones. Setting only the first and the
    // last checks both ends of the layout.
    EXPECT_EQ(client_.Send(0x55AA2023, {{3, F(0.5f)}, {10, F(2.0f)}}).status, 1u);
    EXPECT_EQ(io_->ChannelParams.lowerRatio[0].load(), 0.5f);
    EXPECT_EQ(io_->ChannelParams.upperRatio[3].load(), 2.0f);

    EXPECT_EQ(client_.Send(0x55AA2004, {{3, 1}}).status, 1u);
    EXPECT_EQ(c_->runWord.load(), 1);
    EXPECT_EQ(c_->runOption.load(), 1);
    EXPECT_EQ(client_.Send(0x55AA2005).status, 1u);
    EXPECT_EQ(c_->runWord.load(), 0);
    // There is no polling here: both run words must have been taken by the time their commands are
    // answered.
    EXPECT_EQ(RandomRig::runTakes.load(), 2);

    // Status 0 is no refusal for this command; the request left for the I/O thread shows that it
    // was carried out.
    EXPECT_EQ(client_.Send(0x55AA201E).status, 0u);
    EXPECT_EQ(io_->request.load(), 1);
    EXPECT_EQ(client_.Send(0x55AA2021, {{3, F(0.5f)}, {5, F(6.0f)}, {8, F(1.0f)}}).status, 1u);
    EXPECT_EQ(c_->KurtosisParams.pending.load(), 1);
    EXPECT_EQ(c_->KurtosisParams.target.load(), 6.0f);
    EXPECT_EQ(c_->KurtosisParams.mix.load(), 1.0f);
}

TEST_F(RandomRunning, AlarmResetClearsTheDriveAndFaultWords) {
    RandomRig::Start();
    for (int w = 0; w < 8; ++w) io_->RandomStatus[w].store(0x1234);
    EXPECT_EQ(client_.Send(0x55AA2027).status, 0u);
    // The handler zeroes the five words itself and leaves the request pending for the I/O thread,
    // which still has to clear what the words are made from. Word 5 lies outside the group and
    // keeps its value.
    EXPECT_EQ(io_->alarmReset.load(), 1);
    for (int w = 0; w < 5; ++w) EXPECT_EQ(io_->RandomStatus[w].load(), 0u) << w;
    EXPECT_EQ(io_->RandomStatus[5].load(), 0x1234u);
}

TEST_F(RandomRunning, StatusReadAppendsAtMostThirtyTwoRecordsOfEachKind) {
    RandomRig::Start();
    // The reply is 244 bytes plus 20 per band and 24 per tone, each count held to 0 to 32. Two
    // bands and three tones make 244 + 40 + 72 = 356 bytes. The value 0x80000000 is negative as a
    // signed count and so adds nothing.
    struct Case {
        int32_t bands, tones;
        uint32_t length;
    } cases[] = {{0, 0, 244}, {2, 3, 244 + 2 * 20 + 3 * 24}, {1000, -5, 244 + 32 * 20},
                 {-1, 40, 244 + 32 * 24}, {int32_t(0x80000000), 32, 244 + 32 * 24}};
    // One field deep in each kind of record checks the order as well as the sizes: band 1's
    // frequency lies at 244 + 20 + 8 = 272, tone 2's scheduled amplitude at 244 + 40 + 48 + 16 =
    // 348.
    c_->bandStatus[1].frequency.store(123.0f);
    io_->toneStatus[2].scheduledAmplitude.store(4.5f);
    for (const Case& k : cases) {
        io_->RandomStatus[RandomStatusBands].store(uint32_t(k.bands));
        io_->RandomStatus[RandomStatusTones].store(uint32_t(k.tones));
        RandomAnswer a = client_.Send(0x55AA200C);
        EXPECT_EQ(a.status, 1u);
        EXPECT_EQ(a.length, k.length) << k.bands << " " << k.tones;
        if (k.bands == 2) {
            EXPECT_EQ(GetF32(a.payload.data() + 244 + 20 + 8), 123.0f);
            EXPECT_EQ(GetF32(a.payload.data() + 244 + 40 + 2 * 24 + 16), 4.5f);
        }
    }
}

TEST_F(RandomRunning, TimeDataOfSixteenNBytesOnly) {
    RandomRig::Start();
    io_->RandomStatus[RandomStatusTimeData].store(1);
    // With N = 1024 the only accepted length is 16,384. Four bytes more still get a reply of the
    // requested length, but one of zeros with status 0, and the ready flag stays set for a proper
    // read.
    RandomAnswer a = client_.Send(0x55AA2015, {{3, 16 * 1024 + 4}});
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.length, 16u * 1024 + 4);
    EXPECT_EQ(a.payload, std::vector<uint8_t>(16 * 1024 + 4, 0));
    EXPECT_EQ(io_->RandomStatus[RandomStatusTimeData].load(), 1u);
    a = client_.Send(0x55AA2015, {{3, 16 * 1024}});
    EXPECT_EQ(a.status, 1u);
    ASSERT_EQ(a.length, 16u * 1024);
    // The last of the 4096 floats is checked, so a block cut short would be noticed. This
    // successful read also consumes the data and clears the flag.
    EXPECT_EQ(GetF32(a.payload.data() + 4 * 4095), 4095 * 0.5f);
    EXPECT_EQ(io_->RandomStatus[RandomStatusTimeData].load(), 0u);
}

TEST_F(RandomRunning, LineWeightsAndTheirNormaliser) {
    RandomRig::Start();
    RandomAnswer a = client_.Send(0x55AA201D, {{3, 10}, {4, 4}}, Floats({0.5f, 0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(c_->LineWeights[10], 0.5f);
    EXPECT_EQ(c_->LineWeights[13], 0.5f);
    EXPECT_EQ(c_->LineWeights[14], 1.0f);
    EXPECT_EQ(io_->WeightNormaliser.load(), 2.0f);
    // Weights of zero have no reciprocal and give 1.0. Weights of 0.0001 would give 10,000, which
    // is held to 1000.
    client_.Send(0x55AA201D, {{3, 0}, {4, 2}}, Floats({0.0f, 0.0f}));
    EXPECT_EQ(io_->WeightNormaliser.load(), 1.0f);
    client_.Send(0x55AA201D, {{3, 100}, {4, 2}}, Floats({0.0001f, 0.0001f}));
    EXPECT_EQ(io_->WeightNormaliser.load(), 1000.0f);

    // Out of range (without overflowing the check) or a payload shorter than
    // the count: nothing changes.
    io_->WeightNormaliser.store(3.0f);
    // Adding 1 to INT32_MAX would overflow to a negative end that passes a plain comparison. The
    // case 510 + 3 ends one line past the 512, and the last two announce more weights than the
    // payload holds.
    struct Case {
        int32_t first, count, floats;
    } refused[] = {{INT32_MAX, 1, 1}, {-1, 2, 2}, {510, 3, 3}, {0, 4, 3}, {0, INT32_MAX, 4}};
    for (const Case& k : refused) {
        client_.Send(0x55AA201D, {{3, uint32_t(k.first)}, {4, uint32_t(k.count)}},
                     Floats(std::vector<float>(size_t(k.floats), 9.0f)));
        EXPECT_EQ(io_->WeightNormaliser.load(), 3.0f) << k.first << " " << k.count;
    }
    for (int32_t i = 0; i < 512; ++i) EXPECT_NE(c_->LineWeights[i], 9.0f) << i;
    client_.Send(0x55AA201D, {{3, 512}, {4, 0}});  // the last line + 1, no weights: accepted
    // The marker 3.0 giving way to 1.0 is what shows that the empty upload was accepted.
    EXPECT_EQ(io_->WeightNormaliser.load(), 1.0f);

    EXPECT_EQ(client_.Send(0x55AA201C).status, 0u);
    EXPECT_EQ(c_->LineWeights[10], 1.0f);
    EXPECT_EQ(c_->LineWeights[101], 1.0f);
}

TEST_F(RandomRunning, InitialDrivesOfExactlyHalfAFrame) {
    RandomRig::Start();
    std::vector<float> drive(512);
    for (size_t i = 0; i < drive.size(); ++i) drive[i] = float(i);
    // Both drives share one pending flag but have their own buffers, so every step is run for each
    // code.
    for (uint32_t code : {0x55AA201Fu, 0x55AA2028u}) {
        float* target = code == 0x55AA201Fu ? c_->InitialDriveA : c_->InitialDriveB;
        EXPECT_EQ(client_.Send(code, {}, Floats(drive)).status, 1u);
        EXPECT_EQ(c_->InitialDrivePending.load(), 1);
        EXPECT_EQ(target[511], 511.0f);
        // Any other length: refused, and the pending upload withdrawn.
        EXPECT_EQ(client_.Send(code, {}, Floats(std::vector<float>(511, 7.0f))).status, 0u);
        EXPECT_EQ(c_->InitialDrivePending.load(), 0);
        // Element 0 is 0.0 in the accepted upload and 7.0 in the refused one, so it tells whether
        // the refused payload was copied.
        EXPECT_EQ(target[0], 0.0f);
        // Uploads again because the refused command has already withdrawn the drive; the empty
        // command below needs one pending to have an effect.
        client_.Send(code, {}, Floats(drive));
        EXPECT_EQ(client_.Send(code).status, 1u);  // empty: withdrawn
        EXPECT_EQ(c_->InitialDrivePending.load(), 0);
    }
}

TEST_F(RandomRunning, ToneSchedulesLoadTheStartPointAndTheControlWords) {
    RandomRig::Start();
    SineTone* t = &io_->tone[3];
    t->updatePeriod.store(0.0256);
    // Linear: 50 Hz / 1.0 for 3 s, 150 Hz / 3.0 for 1 s, 80 Hz / 0.2 for 2 s;
    // segment 1, 0.5 s in (data/schedules.txt "linear_mid": 114.102563858 Hz,
    // level 1.56410250068); gain 2.
    std::vector<ScheduleSegment> s = {{1, 3.0f, 50.0f, 1.0f}, {1, 1.0f, 150.0f, 3.0f}, {1, 2.0f, 80.0f, 0.2f}};
    Words w = {{3, 3}, {4, 3}, {5, 1}, {6, F(0.5f)}, {7, F(2.0f)}, {8, F(4.0f)}, {9, F(10.0f)},
               {10, F(0.1f)}, {11, F(50.0f)}, {12, F(-5.0f)}, {13, F(10.0f)}};
    // These values stand for an earlier run of the tone. The load has to clear all four, since old
    // counters or estimates would otherwise apply to the new schedule.
    t->enabled.store(1);
    t->burstSync.store(1);
    t->abortCounter.store(2);
    t->transferEstimate.store(3.0);
    EXPECT_EQ(client_.Send(0x55AA2019, w, Segments(s)).status, 1u);
    EXPECT_EQ(t->enabled.load(), 0);
    EXPECT_EQ(t->burstSync.load(), 0);
    EXPECT_EQ(t->abortCounter.load(), 0);
    EXPECT_EQ(t->transferEstimate.load(), 0.0);
    EXPECT_EQ(t->segmentCount.load(), 3);
    // At 0.0256 s per step, 0.5 s rounds to 20 steps and the 1 s segment to 39. The frequency is
    // 150 + (80 - 150) * 20 / 39 = 114.1026 Hz, and the level 3 - 2.8 * 20 / 39 = 1.5641, doubled
    // by the gain.
    EXPECT_EQ(t->step.load(), 20);
    EXPECT_LT(t->downFactor.load(), 1.0);  // a fade of -5 dB/s still fades
    EXPECT_DOUBLE_EQ(t->estimateGain.load(), 0.25);
    ToneSeen seen = Tone(3);
    EXPECT_EQ(seen.segment, 1);
    EXPECT_NEAR(seen.frequency, 114.102563858, 1e-3);
    EXPECT_NEAR(seen.scheduled, 2.0 * 1.56410250068, 1e-5);
    EXPECT_EQ(t->frequency.load(), seen.frequency);
    // The tone was silent, so the start point went straight into the playing values and nothing is
    // left pending.
    EXPECT_EQ(t->pendingFrequency.load(), 0.0f);

    // A tone that still sounds keeps playing and takes the start point later.
    t->driveAmplitude.store(0.3f);
    w[2].second = 2;  // segment 2, 0.8 s in: towards segment 0
    w[3].second = F(0.8f);
    EXPECT_EQ(client_.Send(0x55AA2019, w, Segments(s)).status, 1u);
    EXPECT_EQ(t->frequency.load(), seen.frequency);
    EXPECT_EQ(t->scheduledAmplitude.load(), 0.0f);
    // 0.8 s is 31 steps and the 2 s segment 78. As the last segment it runs towards segment 0,
    // from 80 Hz to 50 Hz, which gives about 68.08 Hz.
    EXPECT_NEAR(t->pendingFrequency.load(), 80.0 + (50.0 - 80.0) * 31.0 / 78.0, 1e-3);
    EXPECT_NEAR(t->pendingAmplitude.load(), 2.0 * (0.2 + (1.0 - 0.2) * 31.0 / 78.0), 1e-5);
    EXPECT_EQ(Tone(3).segment, 2);
}

// Every case of data/schedules.txt through the handler: the tone's status
// record and the band's centre frequency after the load (gain 1).
TEST_F(RandomRunning, ScheduleLoadsMatchTheIndependentEvaluation) {
    RandomRig::Start();
    std::vector<ScheduleCase> cases = LoadScheduleCases();
    // Without this check a case file that loaded empty would leave the loop below without a single
    // comparison.
    ASSERT_EQ(cases.size(), 10u);
    for (const ScheduleCase& k : cases) {
        SCOPED_TRACE(k.name);
        io_->tone[7].updatePeriod.store(k.period);
        c_->band[7].stepPeriod.store(k.period);
        int32_t count = int32_t(k.segments.size());
        // The same words serve both commands. Word 7 is the gain for a tone but the bandwidth for
        // a band, and word 10 must be positive or the tone load is refused.
        Words w = {{3, 7}, {4, uint32_t(count)}, {5, uint32_t(k.startSegment)}, {6, F(float(k.startTime))},
                   {7, F(1.0f)}, {10, F(0.1f)}};
        ASSERT_EQ(client_.Send(0x55AA2019, w, Segments(k.segments)).status, 1u);
        ToneSeen seen = Tone(7);
        EXPECT_EQ(seen.segment, k.segment);
        EXPECT_EQ(io_->tone[7].step.load(), k.step);
        // The tolerance is relative because the start time and the reply pass through 32-bit
        // floats, while the reference figures are doubles.
        EXPECT_NEAR(seen.frequency, k.frequency, 1e-5 * k.frequency);
        EXPECT_NEAR(seen.scheduled, k.level, 1e-5 * k.level);
        ASSERT_EQ(client_.Send(0x55AA2025, w, Segments(k.segments)).status, 1u);
        EXPECT_EQ(c_->band[7].segment.load(), k.segment);
        EXPECT_NEAR(c_->band[7].frequency.load(), k.frequency, 1e-5 * k.frequency);
    }
}

TEST_F(RandomRunning, AToneScheduleOfOneSegmentTakesOnlyTheControlWords) {
    RandomRig::Start();
    SineTone* t = &io_->tone[0];
    t->updatePeriod.store(0.0256);
    std::vector<ScheduleSegment> s = {{1, 1.0f, 100.0f, 1.0f}, {1, 1.0f, 200.0f, 2.0f}};
    Words w = {{3, 0}, {4, 2}, {5, 0}, {6, F(0.0f)}, {7, F(1.0f)}, {10, F(0.1f)}};
    ASSERT_EQ(client_.Send(0x55AA2019, w, Segments(s)).status, 1u);
    // A full load leaves the tone disabled, so it is enabled by hand; that way the load of one
    // segment can be seen to leave a playing tone alone.
    t->enabled.store(1);
    // The count drops to 1 although the payload still holds two segments. The gain changes to 5,
    // but the old schedule of two segments and its 100 Hz remain.
    w[1].second = 1;
    w[4].second = F(5.0f);
    EXPECT_EQ(client_.Send(0x55AA2019, w, Segments(s)).status, 1u);
    EXPECT_EQ(t->gain.load(), 5.0f);
    EXPECT_EQ(t->enabled.load(), 1);
    EXPECT_EQ(t->segmentCount.load(), 2);
    EXPECT_EQ(t->frequency.load(), 100.0f);
}

TEST_F(RandomRunning, ScheduleLoadsWithShortPayloadsOrNonNumbersAreRefused) {
    RandomRig::Start();
    SineTone* t = &io_->tone[1];
    t->updatePeriod.store(0.0256);
    // The gain of 7 appears in no case, so it shows whether a refused load stored its control
    // words before it failed.
    t->gain.store(7.0f);
    const float nan = std::nanf("");
    std::vector<ScheduleSegment> good = {{1, 1.0f, 100.0f, 1.0f}, {1, 1.0f, 200.0f, 2.0f}};
    std::vector<ScheduleSegment> bad = {{1, nan, 100.0f, 1.0f}, {1, 1.0f, 200.0f, 2.0f}};
    // One byte is removed, leaving 31 where two segments need 32. The next case announces three
    // segments, 48 bytes, with only 32 sent.
    std::vector<uint8_t> shortPayload = Segments(good);
    shortPayload.pop_back();
    struct Case {
        Words words;
        std::vector<uint8_t> payload;
        bool band = true;  // refused for a band as well
    } cases[] = {
        {{{3, 1}, {4, 2}, {7, F(1.0f)}, {10, F(0.1f)}}, shortPayload},
        {{{3, 1}, {4, 3}, {7, F(1.0f)}, {10, F(0.1f)}}, Segments(good)},
        {{{3, 1}, {4, 2}, {7, F(1.0f)}, {10, F(0.1f)}}, Segments(bad)},
        {{{3, 1}, {4, 2}, {6, F(nan)}, {7, F(1.0f)}, {10, F(0.1f)}}, Segments(good)},
        {{{3, 1}, {4, 2}, {7, F(INFINITY)}, {10, F(0.1f)}}, Segments(good)},
        {{{3, 32}, {4, 2}, {7, F(1.0f)}, {10, F(0.1f)}}, Segments(good)},
        {{{3, uint32_t(-1)}, {4, 2}, {7, F(1.0f)}, {10, F(0.1f)}}, Segments(good)},
        // A relative tracking bandwidth (w7) that is not positive: the tone
        // would never measure (0) or its tracking filter would diverge.
        {{{3, 1}, {4, 2}, {7, F(1.0f)}, {10, F(0.0f)}}, Segments(good), false},
        {{{3, 1}, {4, 2}, {7, F(1.0f)}, {10, F(-0.1f)}}, Segments(good), false},
        {{{3, 1}, {4, 1}, {7, F(1.0f)}, {10, F(0.0f)}}, Segments(good), false},
        {{{3, 1}, {4, 2}, {7, F(1.0f)}, {10, F(nan)}}, Segments(good), false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(client_.Send(0x55AA2019, k.words, k.payload).status, 0u);
        EXPECT_EQ(t->gain.load(), 7.0f);
        EXPECT_EQ(t->segmentCount.load(), 0);
    }
    // The same checks for a band.
    NarrowbandBand* b = &c_->band[1];
    b->bandwidth.store(3.0);
    for (const Case& k : cases) {
        // Cases that differ only in word 10 are skipped, because a bad tracking bandwidth is a
        // reason to refuse a tone but not a band.
        if (!k.band) continue;
        Words words = k.words;
        EXPECT_EQ(client_.Send(0x55AA2025, words, k.payload).status, 0u);
        EXPECT_EQ(b->bandwidth.load(), 3.0);
        EXPECT_EQ(b->segmentCount.load(), 0);
    }
}

TEST_F(RandomRunning, BandSchedulesWrapAndStartOutOfRangeAtZero) {
    RandomRig::Start();
    NarrowbandBand* b = &c_->band[31];
    b->stepPeriod.store(0.0256);
    b->enabled.store(1);
    // data/schedules.txt "wrap_last": 125.276917102 Hz at segment 2, step 31.
    std::vector<ScheduleSegment> s = {{0, 1.0f, 100.0f, 1.0f}, {0, 1.0f, 200.0f, 1.0f}, {0, 1.0f, 300.0f, 3.0f}};
    Words w = {{3, 31}, {4, 3}, {5, 2}, {6, F(0.8f)}, {7, F(12.5f)}, {8, F(1.5f)}};
    EXPECT_EQ(client_.Send(0x55AA2025, w, Segments(s)).status, 1u);
    EXPECT_EQ(b->enabled.load(), 0);
    EXPECT_EQ(b->bandwidth.load(), 12.5);
    EXPECT_EQ(b->spare.load(), 1.5);
    EXPECT_EQ(b->segment.load(), 2);
    EXPECT_EQ(b->step.load(), 31);
    EXPECT_NEAR(b->frequency.load(), 125.276917102, 1e-3);
    // Valid start segments are 0 to 2. With 3 the start time of 0.8 s is dropped as well, and the
    // band begins at step 0 with 100 Hz.
    w[2].second = 3;
    EXPECT_EQ(client_.Send(0x55AA2025, w, Segments(s)).status, 1u);
    EXPECT_EQ(b->segment.load(), 0);
    EXPECT_EQ(b->step.load(), 0);
    EXPECT_NEAR(b->frequency.load(), 100.0, 1e-3);
}

TEST_F(RandomRunning, EnableCountsAreHeldToZeroToThirtyTwo) {
    RandomRig::Start();
    // Word 3 is the count, held from 40 to 32, and words 4, 5 and 6 are bit masks for enable,
    // schedule and burst sync. 0x5 runs tones 0 and 2, and 0x2 syncs tone 1.
    EXPECT_EQ(client_.Send(0x55AA201A, {{3, 40}, {4, 0xFFFFFFFF}, {5, 0x5}, {6, 0x2}}).status, 0u);
    EXPECT_EQ(io_->ToneCount.load(), 32);
    EXPECT_EQ(io_->tone[31].enabled.load(), 1);
    EXPECT_EQ(io_->tone[0].scheduleRunning.load(), 1);
    EXPECT_EQ(io_->tone[1].scheduleRunning.load(), 0);
    EXPECT_EQ(io_->tone[1].burstSync.load(), 1);
    EXPECT_EQ(io_->burstRestart.load(), 1);
    io_->TonesArmed.store(1);
    // A count of -1 becomes 0 and outranks the masks: all bits are set, yet no tone may stay
    // enabled or keep its schedule running.
    EXPECT_EQ(client_.Send(0x55AA201A, {{3, uint32_t(-1)}, {4, 0xFFFFFFFF}, {5, 0xFFFFFFFF}}).status, 0u);
    EXPECT_EQ(io_->ToneCount.load(), 0);
    for (int i = 0; i < RandomToneCount; ++i) {
        EXPECT_EQ(io_->tone[i].enabled.load(), 0) << i;
        EXPECT_EQ(io_->tone[i].scheduleRunning.load(), 0) << i;
    }
    EXPECT_EQ(io_->TonesArmed.load(), 0);

    // A tone disabled within the count drops its sync and disarms the tones.
    client_.Send(0x55AA201A, {{3, 2}, {4, 0x3}, {6, 0x3}});
    io_->TonesArmed.store(1);
    // The sync mask still names tone 1, but the enable mask no longer does. The enable bit
    // decides, so the sync goes too.
    client_.Send(0x55AA201A, {{3, 2}, {4, 0x1}, {6, 0x3}});
    EXPECT_EQ(io_->tone[1].enabled.load(), 0);
    EXPECT_EQ(io_->tone[1].burstSync.load(), 0);
    EXPECT_EQ(io_->TonesArmed.load(), 0);
    EXPECT_EQ(io_->burstRestart.load(), 0);

    // The mask 0x80000001 holds the first and the last band, which catches a shift that fails at
    // bit 31.
    EXPECT_EQ(client_.Send(0x55AA2026, {{3, 40}, {4, 0x80000001}, {5, 0x1}}).status, 0u);
    EXPECT_EQ(c_->BandCount.load(), 32);
    EXPECT_EQ(c_->band[31].enabled.load(), 1);
    EXPECT_EQ(c_->band[0].advancing.load(), 1);
    client_.Send(0x55AA2026, {{3, uint32_t(-1)}, {4, 0xFFFFFFFF}});
    EXPECT_EQ(c_->BandCount.load(), 0);
    EXPECT_EQ(c_->band[31].enabled.load(), 0);
    EXPECT_EQ(c_->band[0].advancing.load(), 0);
}

TEST_F(RandomRunning, MovingATone) {
    RandomRig::Start();
    SineTone* t = &io_->tone[5];
    t->updatePeriod.store(0.0256);
    t->frequency.store(100.0f);
    t->scheduledAmplitude.store(1.0f);
    // A segment count of 2 and step 7 are markers: a move that is carried out replaces them with 3
    // and 0, so they show when a command has changed nothing.
    t->segmentCount.store(2);
    t->step.store(7);
    // Not enabled: answered 1, nothing changes.
    EXPECT_EQ(client_.Send(0x55AA2020, {{3, 5}, {4, F(200.0f)}, {5, F(1.0f)}, {6, F(1.0f)}}).status, 1u);
    EXPECT_EQ(t->segmentCount.load(), 2);
    EXPECT_EQ(t->step.load(), 7);
    t->enabled.store(1);
    // Words that are not numbers: refused.
    EXPECT_EQ(client_.Send(0x55AA2020, {{3, 5}, {4, F(std::nanf(""))}, {5, F(1.0f)}, {6, F(1.0f)}}).status, 0u);
    EXPECT_EQ(t->segmentCount.load(), 2);
    EXPECT_EQ(client_.Send(0x55AA2020, {{3, 40}, {4, F(200.0f)}, {5, F(1.0f)}, {6, F(1.0f)}}).status, 0u);
    EXPECT_EQ(client_.Send(0x55AA2020, {{3, 5}, {4, F(200.0f)}, {5, F(1.0f)}, {6, F(1.0f)}}).status, 1u);
    EXPECT_EQ(t->segmentCount.load(), 3);
    EXPECT_EQ(t->segment.load(), 0);
    EXPECT_EQ(t->step.load(), 0);
    // From 100 to 200 Hz is one octave, for which a rate of 1.0 takes 60 s. 60 / 0.0256 = 2343.75
    // is rounded to 2344 steps.
    EXPECT_EQ(t->schedule.steps[0], 2344);
    // To where it already is: one step, never a division by zero.
    t->frequency.store(200.0f);
    EXPECT_EQ(client_.Send(0x55AA2020, {{3, 5}, {4, F(200.0f)}, {5, F(1.0f)}, {6, F(1.0f)}}).status, 1u);
    EXPECT_EQ(t->schedule.steps[0], 1);
    EXPECT_TRUE(std::isfinite(t->schedule.frequencyStep[0]));
}

TEST_F(RandomRunning, ToneBurstWordsAreStoredUnlessRefused) {
    RandomRig::Start();
    // At 20,000 samples per second the 2 s and 3 s make a period of 100,000 samples. The hold ends
    // at 60,000: the ramp of 20,000 and then the 2 s, or 40,000.
    SampleRate.store(20000.0);
    EXPECT_EQ(client_.Send(0x55AA2024, {{3, F(2.0f)}, {4, F(3.0f)}, {5, F(20.0f)}, {6, F(10.0f)}}).status, 0u);
    EXPECT_EQ(io_->ToneBurst.period.load(), 100000);
    EXPECT_EQ(io_->ToneBurst.rampLength.load(), 20000);
    EXPECT_EQ(io_->ToneBurst.holdEnd.load(), 60000);
    EXPECT_EQ(io_->ToneBurst.restart.load(), 100000);
    EXPECT_NEAR(io_->ToneBurst.floorLevel.load(), 0.1, 1e-12);
    // Refused: kept as they were.
    client_.Send(0x55AA2024, {{3, F(std::nanf(""))}, {4, F(3.0f)}, {5, F(20.0f)}, {6, F(10.0f)}});
    // 1e9 s at this rate would be 2e13 samples, far beyond a 32-bit count, so a finite word can be
    // refused as well.
    client_.Send(0x55AA2024, {{3, F(1e9f)}, {4, F(3.0f)}, {5, F(20.0f)}, {6, F(10.0f)}});
    EXPECT_EQ(io_->ToneBurst.period.load(), 100000);
    // The off values.
    client_.Send(0x55AA2024, {{3, F(2.0f)}, {4, F(3.0f)}, {5, F(0.0f)}, {6, F(10.0f)}});
    EXPECT_EQ(io_->ToneBurst.period.load(), 0);
    EXPECT_EQ(io_->ToneBurst.holdEnd.load(), 0);
    EXPECT_EQ(io_->ToneBurst.upFactor.load(), 0.99);
    EXPECT_EQ(io_->ToneBurst.downFactor.load(), 0.99);
    // The sample rate is process-wide, so it is put back for the tests that follow.
    SampleRate.store(InitialSampleRate);
}

TEST_F(RandomRunning, ResultWaitAnswersOnceTheIOThreadHasResults) {
    RandomRig::resultsAfterPost.store(2);
    RandomRig::Start();
    RandomAnswer a = client_.Send(0x55AA2029);
    EXPECT_EQ(a.status, 2u);
    EXPECT_EQ(a.length, 24u);
    RandomRig::resultsAfterPost.store(0);
}

TEST_F(RandomRunning, StopRampsTheDriveDownBeforeTheThreadsEnd) {
    // The ramp starts from a low drive level, so it reaches the floor quickly and the test stays
    // short.
    RandomRig::Start(1e-4f);
    io_->LevelParams.decayRate.store(5.0f);
    io_->LevelParams.rateLimit.store(3.0f);
    io_->LevelParams.testLevel.store(0.7f);
    io_->LevelParams.driveMode.store(1);
    io_->TonesArmed.store(1);
    // Tones fading at 3 dB/s and at 100 dB/s per packet of 25.6 ms: the stop
    // raises the slow one to its own 40 dB/s and keeps the fast one.
    const double period = 0.0256, slow = std::pow(0.89125093813375, 3.0 * period);
    const double fast = std::pow(0.89125093813375, 100.0 * period);
    for (int i = 0; i < RandomToneCount; ++i) {
        io_->tone[i].updatePeriod.store(period);
        io_->tone[i].downFactor.store(i == 4 ? fast : slow);
    }
    Verbosity.store(0);
    RandomAnswer a = client_.Send(0x55AA2001);
    EXPECT_EQ(a.status, 1u);
    EXPECT_EQ(a.length, 0u);
    for (int i = 0; i < RandomToneCount; ++i)
        EXPECT_NEAR(io_->tone[i].downFactor.load(), i == 4 ? fast : std::pow(0.89125093813375, 40.0 * period), 1e-7)
            << i;
    // The drive reached the floor through the ramp (not by the threads'
    // end), with the raised rates.
    EXPECT_EQ(RandomRig::driveLevel.load(), 0.0f);
    // At least one take shows that the level thread received the lowered level while it was still
    // running.
    EXPECT_GE(RandomRig::levelTakes.load(), 1);
    EXPECT_EQ(io_->LevelParams.decayRate.load(), 40.0f);
    EXPECT_EQ(io_->LevelParams.rateLimit.load(), 40.0f);
    EXPECT_EQ(io_->LevelParams.testLevel.load(), 0.0f);
    EXPECT_EQ(io_->LevelParams.driveMode.load(), 0);
    EXPECT_EQ(io_->TonesArmed.load(), 0);
    // The stop has to leave the verbosity as it found it, here at 0.
    EXPECT_EQ(Verbosity.load(), 0);
    EXPECT_FALSE(RandomControlRunning(c_));
    EXPECT_FALSE(RandomIORunning(io_));
    // Stopped: a second stop is refused.
    EXPECT_EQ(client_.Send(0x55AA2001).status, 0u);
}

TEST_F(RandomRunning, StopBroadcastStopsWithoutAReplyAndKeepsHigherRates) {
    RandomRig::Start(1e-5f);
    // Both rates already exceed the stop's 40 dB/s. Overwriting them with 40 would make the ramp
    // slower than the operator's own setting.
    io_->LevelParams.decayRate.store(60.0f);
    io_->LevelParams.rateLimit.store(100.0f);
    io_->LevelParams.driveMode.store(1);
    EXPECT_TRUE(client_.Silent(StopBroadcastCode));
    EXPECT_EQ(RandomRig::driveLevel.load(), 0.0f);
    EXPECT_EQ(io_->LevelParams.decayRate.load(), 60.0f);
    EXPECT_EQ(io_->LevelParams.rateLimit.load(), 100.0f);
    EXPECT_FALSE(RandomControlRunning(c_));
}

// Infinite rates would be taken by the level hand-over as its default of
// 20 dB/s, slower than the stop's: the stop raises them to its 40 dB/s.
TEST_F(RandomRunning, StopRaisesInfiniteRatesToItsOwn) {
    RandomRig::Start(1e-5f);
    io_->LevelParams.decayRate.store(INFINITY);
    io_->LevelParams.rateLimit.store(INFINITY);
    io_->LevelParams.driveMode.store(1);
    EXPECT_EQ(client_.Send(0x55AA2001).status, 1u);
    EXPECT_EQ(RandomRig::driveLevel.load(), 0.0f);
    // Infinity is above 40, so a plain "at least 40" would keep it; the stop has to treat a rate
    // that is not finite as one to replace.
    EXPECT_EQ(io_->LevelParams.decayRate.load(), 40.0f);
    EXPECT_EQ(io_->LevelParams.rateLimit.load(), 40.0f);
}

TEST_F(RandomRunning, StopWithTheDriveAtTheFloorNeedsNoRamp) {
    RandomRig::Start(0.0f);
    io_->LevelParams.testLevel.store(0.7f);
    io_->LevelParams.driveMode.store(1);
    EXPECT_EQ(client_.Send(0x55AA2001).status, 1u);
    // With no drive to lower, the stop skips the level hand-over altogether. Drive mode 1 is
    // therefore still set afterwards, unlike after a ramp.
    EXPECT_EQ(RandomRig::levelTakes.load(), 0);
    EXPECT_EQ(io_->LevelParams.driveMode.load(), 1);
    EXPECT_FALSE(RandomControlRunning(c_));
}


// Any words and payload, on every code of the class, while a test runs: each
// command is answered with a well-formed reply of one of its lengths, and
// the tone and band counts stay within their records.
TEST_F(RandomRunning, AnyWordsGiveAWellFormedReply) {
    RandomRig::Start();
    io_->ResultsReady.store(2);
    // Schedule loads turn durations into steps with this period, so every tone needs one above
    // zero.
    for (SineTone& t : io_->tone) t.updatePeriod.store(0.0256);
    // Half of the words come from this list: values on either side of the limit of 32, the
    // extremes of signed integers, and floats that are not finite, huge, tiny or negative. Purely
    // random bits would seldom hit them.
    const uint32_t special[] = {0,          1,          2,          3,          31,         32,
                                200,        201,        0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, F(std::nanf("")),
                                F(INFINITY), F(-INFINITY), F(3e38f),   F(-3e38f),  F(1e-30f),  F(0.5f),
                                F(100.0f),  F(-1.0f),   F(20000.0f), 512,       1024,       0x10000};
    // The fixed seed makes every run send the same commands, so a failure can be repeated.
    std::mt19937 random(22);
    for (int n = 0; n < 3000; ++n) {
        uint32_t code = 0x55AA2002u + random() % 0x2Eu;  // never start or stop
        Words w;
        for (int i = 3; i <= 18; ++i)
            w.push_back({i, random() % 2 ? special[random() % std::size(special)] : uint32_t(random())});
        // About a quarter of the payloads are empty and the rest have up to 5999 bytes, often not
        // a multiple of four. The copy is cut at the end for that reason: with 5 bytes the second
        // pass writes only one.
        std::vector<uint8_t> payload(random() % 4 == 0 ? 0 : random() % 6000);
        for (size_t i = 0; i < payload.size(); i += 4) {
            uint32_t v = special[random() % std::size(special)];
            std::memcpy(payload.data() + i, &v, std::min<size_t>(4, payload.size() - i));
        }
        // The time data command answers with as many bytes as its first word asks for. Keeping
        // that below 0x20000 bounds the reply and matches the length limit checked below.
        if (code == 0x55AA2015u) w[0].second %= 0x20000u;
        RandomAnswer a;
        ASSERT_TRUE(client_.Command(code, w, &a, payload)) << std::hex << code;
        EXPECT_TRUE(a.code == code || a.code == 0u) << std::hex << code;
        EXPECT_LE(a.length, 244u + 32 * 20 + 32 * 24 + 0x20000u);
        EXPECT_GE(io_->ToneCount.load(), 0);
        EXPECT_LE(io_->ToneCount.load(), RandomToneCount);
        EXPECT_LE(c_->BandCount.load(), RandomBandCount);
        for (const SineTone& t : io_->tone) {
            ASSERT_GE(t.segment.load(), 0);
            ASSERT_LE(t.segmentCount.load(), RandomSegmentsMax);
            // Without a schedule there is no valid segment to point at, so the position is checked
            // only when segments are loaded.
            if (t.segmentCount.load() > 0) {
                ASSERT_LT(t.segment.load(), t.segmentCount.load());
                ASSERT_GE(t.step.load(), 0);
            }
            // A factor of 1 or more would never fade a tone out, and this must hold whatever fade
            // rate the random words asked for.
            ASSERT_LT(t.downFactor.load(), 1.0);
        }
    }
}

}  // namespace

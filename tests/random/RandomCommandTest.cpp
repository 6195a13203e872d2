// The random command table while no test runs: the codes it does not serve,
// the refusals, the configuration with its clamps and refusals, the time-data
// lengths, the result wait and a start that fails cleanly.
#include <gtest/gtest.h>

#include <cmath>

#include "board/ChannelScaling.h"
#include "core/Status.h"
#include "tests/random/RandomClient.h"

namespace {

// RandomInit runs before each test, so the checks of resting values start from a freshly set up
// mode. ScalingInit runs once for the whole suite, so a test that changes ChannelScaling has to
// put it back itself. The client is a member, which gives each test its own socket pair and no
// replies left over from another test.
class RandomStopped : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ScalingInit(); }
    void SetUp() override { RandomInit(); }
    RandomClient client_;
};

// A code outside the table still gets a reply, since Send fails when none arrives. What marks it
// is a header whose code word is 0 instead of the code sent.
TEST_F(RandomStopped, CodesItDoesNotServeAnswerCodeWordZero) {
    for (uint32_t code : {0x55AA2003u, 0x55AA2006u, 0x55AA2007u, 0x55AA200Du, 0x55AA200Fu, 0x55AA2010u, 0x55AA2014u,
                          0x55AA2018u, 0x55AA201Bu, 0x55AA202Au, 0x55AA2FFFu}) {
        RandomAnswer a = client_.Send(code);
        EXPECT_EQ(a.code, 0u) << std::hex << code;
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.length, 0u);
    }
}

TEST_F(RandomStopped, CommandsThatNeedAThreadAreRefusedAndStoreNothing) {
    // 2048 bytes go with each case, whether or not the command reads a payload.
    const std::vector<uint8_t> payload = Floats(std::vector<float>(512, 2.0f));
    struct Case {
        uint32_t code;
        Words words;
    } cases[] = {
        {0x55AA2001, {}},
        {0x55AA2002, {{3, F(1.0f)}}},
        {0x55AA2004, {{3, 1}}},
        {0x55AA2005, {}},
        {0x55AA2008, {{3, 1}, {5, F(2.0f)}, {10, F(5.0f)}}},
        {0x55AA2009, {{3, F(7.0f)}, {15, F(1.0f)}, {18, 1}}},
        {0x55AA200A, {}},
        {0x55AA200B, {}},
        {0x55AA200E, {{3, 1}, {7, F(1.0f)}}},
        {0x55AA2019, {{3, 0}, {4, 2}}},
        {0x55AA201A, {{3, 4}, {4, 0xF}}},
        {0x55AA201C, {}},
        {0x55AA201D, {{3, 0}, {4, 4}}},
        {0x55AA201E, {}},
        {0x55AA201F, {}},
        {0x55AA2020, {{3, 0}, {4, F(100.0f)}}},
        {0x55AA2021, {{3, F(1.0f)}}},
        {0x55AA2022, {{3, 0}}},
        {0x55AA2023, {{3, F(1.0f)}}},
        {0x55AA2024, {{3, F(2.0f)}, {4, F(3.0f)}, {5, F(20.0f)}, {6, F(10.0f)}}},
        {0x55AA2025, {{3, 0}, {4, 2}}},
        {0x55AA2026, {{3, 4}, {4, 0xF}}},
        {0x55AA2027, {}},
        {0x55AA2028, {}},
    };
    // The replies only show the refusal. Whether something was stored all the same has to be read
    // from the global records.
    RandomControl* c = &RandomControlRecord;
    RandomIO* io = c->io;
    for (const Case& k : cases) {
        RandomAnswer a = client_.Send(k.code, k.words, payload);
        EXPECT_EQ(a.code, k.code) << std::hex << k.code;
        EXPECT_EQ(a.status, 0u) << std::hex << k.code;
        EXPECT_EQ(a.length, 0u) << std::hex << k.code;
    }
    // These are the values RandomInit leaves, and several are not zero: 1e20 for the limit, -1 for
    // the band count, 1 for holdEnd and 1.0 for the normaliser. The words sent above are mostly
    // non-zero, so that a store made before the refusal would show here.
    EXPECT_EQ(io->LevelParams.decayRate.load(), 0.0f);
    EXPECT_EQ(io->LevelParams.driveMode.load(), 0);
    EXPECT_EQ(c->ControlParams.levelFactor.load(), 0.0f);
    EXPECT_EQ(io->ChannelParams.absoluteLimitValue.load(), 1e20f);
    EXPECT_EQ(io->ChannelParams.strategy.load(), 0);
    EXPECT_EQ(io->ToneCount.load(), 0);
    EXPECT_EQ(c->BandCount.load(), -1);
    EXPECT_EQ(io->ToneBurst.holdEnd.load(), 1);
    EXPECT_EQ(io->request.load(), 0);
    EXPECT_EQ(io->alarmReset.load(), 0);
    EXPECT_EQ(c->KurtosisParams.pending.load(), 0);
    EXPECT_EQ(c->runWord.load(), 0);
    EXPECT_EQ(io->WeightNormaliser.load(), 1.0f);

    // The status read answers 244 zero bytes.
    RandomAnswer a = client_.Send(0x55AA200C);
    // Status 0 as for the refused commands, but with a payload of full length instead of length 0.
    EXPECT_EQ(a.status, 0u);
    ASSERT_EQ(a.length, 244u);
    EXPECT_EQ(a.payload, std::vector<uint8_t>(244, 0));
    // The stop broadcast is not answered.
    EXPECT_TRUE(client_.Silent(StopBroadcastCode));
}

// The configuration read: +0 rate, +4 maximum frequency, +8 N, +12 block,
// +20 second window type.
struct Configuration {
    float rate;
    int32_t maximum, frame, block, packet, window;
};

Configuration Read(RandomClient* client) {
    RandomAnswer a = client->Send(0x55AA2017);
    EXPECT_EQ(a.length, 44u);
    // EXPECT_EQ does not leave the function, so a reply of another length returns a zeroed record
    // here before the fixed offsets are read.
    if (a.length != 44u) return {};
    const uint8_t* p = a.payload.data();
    // The packet limit is taken from the record, because the reply fields read here do not include
    // it.
    return {GetF32(p), GetI32(p + 4), GetI32(p + 8), GetI32(p + 12), RandomIORecord.packetLimit.load(),
            GetI32(p + 20)};
}

TEST_F(RandomStopped, ConfigurationIsClampedAndReadBack) {
    // The rate is held to 100 .. 108000 and a packet of 10 or -5 becomes 64, while the maximum
    // frequency comes back as sent. A frame of 1536 (1024 + 512) gives 512, its lowest set bit; a
    // block of 0x3000 ends at 1024, the frame length. The window word holds the first type in its
    // signed high half and the second in its low half: 0x00030002 gives 3 and 2, 0xFFFF0001 gives
    // -1 and 1. A high half of 0 takes the low one, so 5 gives 5 and 5.
    struct Case {
        float rate;
        int32_t maximum, frame, block, packet, windows;
        float rateSeen;
        int32_t frameSeen, blockSeen, packetSeen, firstSeen, secondSeen;
    } cases[] = {
        {50.0f, 2000, 1024, 1024, 512, 0x00030002, 100.0f, 1024, 1024, 512, 3, 2},
        {20000.0f, 4000, 1024, 0x3000, 10, 0x00000005, 20000.0f, 1024, 1024, 64, 5, 5},
        {200000.0f, 100, 1536, 256, 1024, int32_t(0xFFFF0001), 108000.0f, 512, 256, 1024, -1, 1},
        {10000.0f, 100, 65536, 16, 64, 0, 10000.0f, 65536, 16, 64, 0, 0},
        {-3.0f, 100, 16, 16, -5, 0, 100.0f, 16, 16, 64, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.frame);
        RandomAnswer a = client_.Send(0x55AA2016, {{3, F(k.rate)},
                                                   {4, uint32_t(k.maximum)},
                                                   {5, uint32_t(k.frame)},
                                                   {6, uint32_t(k.block)},
                                                   {7, uint32_t(k.packet)},
                                                   {8, uint32_t(k.windows)}});
        EXPECT_EQ(a.status, 1u);
        EXPECT_EQ(a.length, 0u);
        Configuration got = Read(&client_);
        EXPECT_EQ(got.rate, k.rateSeen);
        EXPECT_EQ(got.maximum, k.maximum);
        EXPECT_EQ(got.frame, k.frameSeen);
        EXPECT_EQ(got.block, k.blockSeen);
        EXPECT_EQ(got.packet, k.packetSeen);
        EXPECT_EQ(got.window, k.secondSeen);
        EXPECT_EQ(RandomIORecord.windowFirst.load(), k.firstSeen);
    }
}

TEST_F(RandomStopped, FrameAndBlockWordsWithoutAUsablePowerOfTwoAreRefused) {
    // Each value here differs from the ones in the refused cases below, so even a partly stored
    // configuration would show in the comparison.
    ASSERT_EQ(client_.Send(0x55AA2016, {{3, F(20000.0f)}, {4, 3000}, {5, 2048}, {6, 512}, {7, 256}}).status, 1u);
    const Configuration before = Read(&client_);
    // Refused are frames of 0, 1 and 8, where 16 is still accepted above, 0x20000, where 65536 is
    // accepted, and a word with only the sign bit. Blocks of 0 and 4 fail too. A finite rate out
    // of range is clamped, but NaN and infinity refuse the whole command.
    struct Case {
        float rate;
        int32_t frame, block;
    } cases[] = {
        {10000.0f, 0, 1024},          {10000.0f, 1, 1024},     {10000.0f, 8, 1024},
        {10000.0f, 1024, 0},          {10000.0f, 1024, 4},     {10000.0f, 0x20000, 1024},
        {10000.0f, INT32_MIN, 1024},  {std::nanf(""), 1024, 1024}, {INFINITY, 1024, 1024},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.frame);
        RandomAnswer a = client_.Send(
            0x55AA2016, {{3, F(k.rate)}, {4, 100}, {5, uint32_t(k.frame)}, {6, uint32_t(k.block)}, {7, 64}});
        EXPECT_EQ(a.status, 0u);
        Configuration after = Read(&client_);
        EXPECT_EQ(after.rate, before.rate);
        EXPECT_EQ(after.maximum, before.maximum);
        EXPECT_EQ(after.frame, before.frame);
        EXPECT_EQ(after.block, before.block);
        EXPECT_EQ(after.packet, before.packet);
    }
}

TEST_F(RandomStopped, ConfigurationReadStatusFollowsTheCalibrationFlag) {
    ChannelScaling.calibrationSet.store(0);
    EXPECT_EQ(client_.Send(0x55AA2017).status, 2u);
    ChannelScaling.calibrationSet.store(1);
    EXPECT_EQ(client_.Send(0x55AA2017).status, 1u);
    // Put back to 0 because the scaling record is shared by the suite and SetUp does not call
    // ScalingInit again.
    ChannelScaling.calibrationSet.store(0);
}

TEST_F(RandomStopped, TimeDataLengths) {
    // The word counts bytes: 1 is answered with a single byte, not rounded to a whole float. Zero,
    // a negative count and one byte more than the payload capacity give an empty reply. The status
    // is 0 in all cases, so only the length tells them apart.
    struct Case {
        int32_t bytes;
        uint32_t length;
    } cases[] = {{0, 0}, {-1, 0}, {CommandPayloadCapacity + 1, 0}, {16 * 1024 + 4, 16 * 1024 + 4},
                 {16 * 1024, 16 * 1024}, {1, 1}};
    for (const Case& k : cases) {
        RandomAnswer a = client_.Send(0x55AA2015, {{3, uint32_t(k.bytes)}});
        EXPECT_EQ(a.status, 0u) << k.bytes;
        EXPECT_EQ(a.length, k.length) << k.bytes;
        EXPECT_EQ(a.payload, std::vector<uint8_t>(k.length, 0)) << k.bytes;
    }
}

TEST_F(RandomStopped, ResultWaitGivesUpWithinFourSecondsWhenNoThreadEverRan) {
    RandomAnswer a = client_.Send(0x55AA2029);
    EXPECT_EQ(a.code, 0x55AA2029u);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.length, 24u);
    EXPECT_EQ(a.payload, std::vector<uint8_t>(24, 0));
    // Results that are ready are answered at once.
    RandomIORecord.ResultsReady.store(2);
    // The status carries the ResultsReady value itself, here 2, not just a yes or no.
    EXPECT_EQ(client_.Send(0x55AA2029).status, 2u);
}

TEST_F(RandomStopped, AFailedStartLeavesNothingRunningAndCanBeRepeated) {
    // The second round starts from whatever the first failure left behind, so a thread record
    // still marked as running would show.
    for (int i = 0; i < 2; ++i) {
        RandomAnswer a = client_.Send(0x55AA2000);
        EXPECT_EQ(a.code, 0x55AA2000u);
        EXPECT_EQ(a.status, 0u);
        EXPECT_FALSE(RandomControlRunning(&RandomControlRecord));
        EXPECT_FALSE(RandomIORunning(&RandomIORecord));
    }
    // The mode still answers as a stopped one.
    EXPECT_EQ(client_.Send(0x55AA2001).status, 0u);
    // Words 4, 7 and 8 are left out and go as 0, since Command clears the header first. A maximum
    // frequency and packet of 0 do not cause a refusal.
    EXPECT_EQ(client_.Send(0x55AA2016, {{3, F(10000.0f)}, {5, 1024}, {6, 1024}}).status, 1u);
}

}  // namespace

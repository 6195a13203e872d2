// The system check's command table without a running test: the rate and
// length clamps, the reply sizes and statuses, and the codes it does not serve.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "board/ChannelScaling.h"
#include "core/CommandWire.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"
#include "modes/syscheck/Syscheck.h"
#include "tests/syscheck/HandlerClient.h"

namespace {

using Answer = HandlerAnswer;

class SyscheckCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ScalingInit();
        SyscheckInit();
    }
    bool Command(uint32_t code, const std::vector<std::pair<int, uint32_t>>& words, Answer* a) {
        return client_.Command(code, words, a);
    }
    static uint32_t F(float v) { return HandlerClient::F(v); }
    HandlerClient client_;
};

TEST_F(SyscheckCommands, RateAndLengthsAreClampedAndReportedBack) {
    const float nan = std::nanf("");
    struct Case {
        float rate;
        int32_t frame, block;
        float rateSeen;
        int32_t frameSeen;
    } cases[] = {
        {5000.0f, 5000, 2000, 10000.0f, 4096},     // block 1024
        {200000.0f, 100, 10, 108000.0f, 64},       // block 64
        {20000.0f, 5000, 256, 20000.0f, 4864},     // a multiple of the block
        {40000.0f, 2000000000, 1024, 40000.0f, 1047552},
        {40000.0f, -7, -7, 40000.0f, 64},
        {nan, 4096, 256, 40000.0f, 64},            // not a number: refused whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        Answer a;
        ASSERT_TRUE(Command(0x55AA5009, {{3, F(c.rate)}, {4, 1234}, {6, uint32_t(c.frame)}, {7, uint32_t(c.block)}},
                            &a));
        EXPECT_EQ(a.code, 0x55AA5009u);
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.length, 0u);
        ASSERT_TRUE(Command(0x55AA500A, {}, &a));
        ASSERT_EQ(a.length, 44u);
        EXPECT_EQ(GetF32(a.payload.data()), c.rateSeen);
        EXPECT_EQ(GetI32(a.payload.data() + 4), 1234);
        EXPECT_EQ(GetI32(a.payload.data() + 8), c.frameSeen);
        EXPECT_EQ(GetI32(a.payload.data() + 12), c.frameSeen);
    }
    EXPECT_EQ(SyscheckIORecord.blockLength.load(), 64);  // the refused row took none of its lengths
}

TEST_F(SyscheckCommands, CalibrationFlagSelectsTheRateReplyStatus) {
    Answer a;
    ChannelScaling.calibrationSet.store(0);
    ASSERT_TRUE(Command(0x55AA500A, {}, &a));
    EXPECT_EQ(a.status, 2u);
    ChannelScaling.calibrationSet.store(1);
    ASSERT_TRUE(Command(0x55AA500A, {}, &a));
    EXPECT_EQ(a.status, 1u);
    ChannelScaling.calibrationSet.store(0);
}

// Without a running test every command that needs one answers status 0 and
// no payload; the status read answers 188 zero bytes.
TEST_F(SyscheckCommands, StoppedTestAnswers) {
    for (uint32_t code : {0x55AA5001u, 0x55AA5002u, 0x55AA5003u, 0x55AA5004u, 0x55AA5005u, 0x55AA5006u, 0x55AA500Bu,
                          0x55AA500Cu, 0x55AA500Du, 0x55AA500Eu}) {
        SCOPED_TRACE(code);
        Answer a;
        ASSERT_TRUE(Command(code, {{3, F(1.0f)}}, &a));
        EXPECT_EQ(a.code, code);
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.length, 0u);
    }
    Answer a;
    ASSERT_TRUE(Command(0x55AA5007, {}, &a));
    EXPECT_EQ(a.status, 0u);
    ASSERT_EQ(a.length, 188u);
    for (uint8_t b : a.payload) EXPECT_EQ(b, 0);
}

TEST_F(SyscheckCommands, CapturedBlockBounds) {
    struct Case {
        int32_t n;
        uint32_t length;
    } cases[] = {{0, 0}, {-4, 0}, {CommandPayloadCapacity + 1, 0}, {1, 1}, {100, 100}, {4097, 4097}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        Answer a;
        ASSERT_TRUE(Command(0x55AA5008, {{3, uint32_t(c.n)}}, &a));
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.length, c.length);
        for (uint8_t b : a.payload) EXPECT_EQ(b, 0);
    }
}

// Before any start nothing takes the I/O hand-over: the results read gives up
// after 4 s, two time-outs counted (each post waits its second, then for a
// stream that stands still 2 s), and answers status 0.
TEST_F(SyscheckCommands, ResultsBeforeAnyStartWaitFourSeconds) {
    uint32_t before = StatRead(StatSyscheckPostTimeout);
    Answer a;
    ASSERT_TRUE(Command(0x55AA500F, {}, &a));
    EXPECT_EQ(a.status, 0u);
    ASSERT_EQ(a.length, 24u);
    for (uint8_t b : a.payload) EXPECT_EQ(b, 0);
    EXPECT_EQ(StatRead(StatSyscheckPostTimeout) - before, 2u);
}

TEST_F(SyscheckCommands, UnservedCodesAndTheStopBroadcast) {
    for (uint32_t code : {0x55AA5010u, 0x55AA5FFFu}) {
        Answer a;
        ASSERT_TRUE(Command(code, {}, &a));
        EXPECT_EQ(a.code, 0u);
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.length, 0u);
    }
    Answer a;
    EXPECT_FALSE(Command(StopBroadcastCode, {}, &a));
}

}  // namespace

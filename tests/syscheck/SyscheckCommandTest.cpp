// The system check's command table without a running test: the rate and
// length clamps, the reply sizes and statuses, and the codes it does not serve.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "board/ChannelScaling.h"
#include "core/CommandConnection.h"
#include "core/Server.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"
#include "modes/syscheck/Syscheck.h"

namespace {

struct Answer {
    uint32_t code, id, length, status;
    std::vector<uint8_t> payload;
};

class SyscheckCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ScalingInit();
        SyscheckInit();
    }
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        buffer_.assign(CommandBufferBytes, 0);
    }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    // Runs the handler and reads its reply; false when none came.
    bool Command(uint32_t code, const std::vector<std::pair<int, uint32_t>>& words, Answer* a) {
        CommandHeader h{};
        h.code = code;
        h.requestId = ++id_;
        for (auto [i, v] : words) h.words[i - 3] = v;
        SyscheckHandleCommand(fds_[0], &h, buffer_.data(), CommandPayloadCapacity);
        uint8_t head[16];
        if (recv(fds_[1], head, 16, MSG_DONTWAIT) != 16) return false;
        a->code = GetU32(head);
        a->id = GetU32(head + 4);
        a->length = GetU32(head + 8);
        a->status = GetU32(head + 12);
        EXPECT_EQ(a->id, id_);
        a->payload.assign(a->length, 0);
        size_t got = 0;
        while (got < a->length) {
            ssize_t n = recv(fds_[1], a->payload.data() + got, a->length - got, 0);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }
    static uint32_t F(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return u;
    }
    int fds_[2];
    std::vector<char> buffer_;
    uint32_t id_ = 0;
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
        {nan, 4096, 256, 40000.0f, 4096},          // not a number: the rate stays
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
    EXPECT_EQ(SyscheckIORecord.blockLength.load(), 256);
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

// The shock mode from the host's side, on both programs, before any start:
// what every code answers without the mode's threads, and the configuration
// rules read back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/Session.h"

namespace {

constexpr uint32_t Configure = 0x55AA3017, GetConfiguration = 0x55AA3018, GetStatus = 0x55AA300C,
                   WaitResult = 0x55AA3024;

class ShockE2E : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ASSERT_TRUE(s_.Open(GetParam())); }
    void TearDown() override { EXPECT_EQ(s_.Close(), 1); }

    host::Session s_;
};

// Before a start only the configuration, its read-back and the result wait
// act; every other code answers status 0 without payload (the status block
// 192 zero bytes), and the codes the mode does not serve answer code 0.
TEST_P(ShockE2E, EveryCodeBeforeAStart) {
    host::Reply status = s_.Send(GetStatus);
    EXPECT_EQ(status.code, GetStatus);
    EXPECT_EQ(status.status, 0u);
    EXPECT_EQ(status.payload, std::vector<uint8_t>(192, 0));

    const uint32_t idle[] = {0x55AA3001, 0x55AA3004, 0x55AA3005, 0x55AA3006, 0x55AA3008, 0x55AA3009,
                             0x55AA300A, 0x55AA300B, 0x55AA300E, 0x55AA3015, 0x55AA301B, 0x55AA301C,
                             0x55AA301D, 0x55AA301E, 0x55AA301F, 0x55AA3020, 0x55AA3021, 0x55AA3022,
                             0x55AA3023};
    for (uint32_t code : idle) {
        host::Command cmd;
        cmd.code = code;
        cmd.Word(3, 0).Word(5, 4);  // a read of 4 samples, where it applies
        host::Reply r = s_.Send(cmd);
        EXPECT_EQ(r.code, code) << std::hex << code;
        EXPECT_EQ(r.status, 0u) << std::hex << code;
        EXPECT_EQ(r.length, 0u) << std::hex << code;
    }
    const uint32_t unserved[] = {0x55AA3002, 0x55AA3003, 0x55AA3007, 0x55AA300D, 0x55AA300F, 0x55AA3012,
                                 0x55AA3014, 0x55AA3016, 0x55AA3019, 0x55AA301A, 0x55AA3025, 0x55AA3FFF};
    for (uint32_t code : unserved) {
        host::Reply r = s_.Send(code);
        EXPECT_EQ(r.code, 0u) << std::hex << code;
        EXPECT_EQ(r.status, 0u) << std::hex << code;
        EXPECT_EQ(r.length, 0u) << std::hex << code;
    }

    // The result wait runs its full 4 s without a stream and answers zeros.
    host::Reply result = s_.Send(WaitResult, 10000);
    EXPECT_EQ(result.code, WaitResult);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.payload, std::vector<uint8_t>(24, 0));
}

struct Configuration {
    float rate;
    int32_t highest, N, B, recordLength;
    uint32_t status;
};

Configuration ReadBack(const host::Reply& r) {
    Configuration c{};
    EXPECT_EQ(r.payload.size(), 44u);
    if (r.payload.size() != 44u) return c;
    c.rate = GetF32(r.payload.data());
    c.highest = GetI32(r.payload.data() + 4);
    c.N = GetI32(r.payload.data() + 8);
    c.B = GetI32(r.payload.data() + 12);
    c.recordLength = GetI32(r.payload.data() + 16);
    c.status = r.status;
    return c;
}

TEST_P(ShockE2E, ConfigurationRulesReadBack) {
    Configuration d = ReadBack(s_.Send(GetConfiguration));
    EXPECT_EQ(d.rate, 10000.0f);
    EXPECT_EQ(d.N, 10240);
    EXPECT_EQ(d.B, 1024);
    EXPECT_TRUE(d.status == 1u || d.status == 2u);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float rate;
        int32_t highest, N, B;
        float wantRate;
        int32_t wantHighest, wantN, wantB;
    } cases[] = {
        {50.0f, 500, 10240, 1024, 100.0f, 500, 10240, 1024},
        {200000.0f, 500, 10240, 1024, 108000.0f, 500, 10240, 1024},
        {10000.0f, 500, 0, 10, 10000.0f, 500, 64, 64},
        {10000.0f, 500, 1000, 1024, 10000.0f, 500, 1024, 1024},
        {10000.0f, 500, 10240, 1000, 10000.0f, 500, 11000, 1000},
        // The highest frequency goes out as a float and back truncated, saturated.
        {10000.0f, INT32_MAX, 10240, 1000, 10000.0f, INT32_MAX, 11000, 1000},
        {10000.0f, INT32_MIN, 10240, 1000, 10000.0f, INT32_MIN, 11000, 1000},
        // Refused whole: a rate that is not a number, rings too large to count.
        {nan, 7, 2048, 64, 10000.0f, INT32_MIN, 11000, 1000},
        {100.0f, 7, INT32_MAX, 64, 10000.0f, INT32_MIN, 11000, 1000},
        {100.0f, 7, 64, 1 << 30, 10000.0f, INT32_MIN, 11000, 1000},
    };
    for (const Case& k : cases) {
        host::Command cmd;
        cmd.code = Configure;
        cmd.Float(3, k.rate).Word(4, uint32_t(k.highest)).Word(5, uint32_t(k.N)).Word(6, uint32_t(k.B)).Word(7, 512);
        EXPECT_EQ(s_.Send(cmd).status, 0u);
        Configuration r = ReadBack(s_.Send(GetConfiguration));
        EXPECT_EQ(r.rate, k.wantRate) << k.rate << " " << k.N << " " << k.B;
        EXPECT_EQ(r.highest, k.wantHighest) << k.highest;
        EXPECT_EQ(r.N, k.wantN) << k.rate << " " << k.N << " " << k.B;
        EXPECT_EQ(r.B, k.wantB) << k.rate << " " << k.N << " " << k.B;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ShockE2E, ::testing::Values(VEXUM_DT_PATH, VEXUM_SIM_PATH),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Board" : "Simulation");
                         });

}  // namespace

// The replay mode from the host's side on the simulation build: the
// configuration and its refusals, the replies without threads, unserved codes,
// a start and stop that leave no thread behind, and field data
// sent over the data connection as resident sources.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/DataHost.h"
#include "tests/host/Session.h"

namespace {

constexpr uint32_t Start = 0x55AA4000, Stop = 0x55AA4001, Status = 0x55AA400C, Spectra = 0x55AA4015,
                   Configure = 0x55AA4016, GetConfiguration = 0x55AA4017, WaitResult = 0x55AA4023;

using host::Session;

const host::Environment Fast = {{"VEXUM_WAVE_SPEED", "8"}};

struct Configuration {
    float rate;
    int32_t highest, N, F, packet, window;
};

Configuration Read(Session* s, uint32_t* status = nullptr) {
    host::Reply r = s->Send(GetConfiguration);
    EXPECT_EQ(r.code, GetConfiguration);
    EXPECT_EQ(r.payload.size(), 44u);
    if (status != nullptr) *status = r.status;
    if (r.payload.size() != 44u) return {};
    const uint8_t* p = r.payload.data();
    return {GetF32(p), GetI32(p + 4), GetI32(p + 8), GetI32(p + 12), GetI32(p + 16), GetI32(p + 20)};
}

host::Command Config(float rate, uint32_t highest, uint32_t n, uint32_t f, uint32_t block, uint32_t window) {
    host::Command c;
    c.code = Configure;
    c.Float(3, rate).Word(4, highest).Word(5, n).Word(6, f).Word(7, block).Word(8, window);
    return c;
}

class ReplayPrograms : public ::testing::TestWithParam<const char*> {};

TEST_P(ReplayPrograms, ConfigurationRulesAndRefusals) {
    Session s;
    ASSERT_TRUE(s.Open(GetParam(), Fast));
    uint32_t status = 0;
    Configuration d = Read(&s, &status);
    // The board build applies the calibration factors when it opens the
    // board; the simulation only at a stream start, which has not happened.
    EXPECT_EQ(status, std::string(GetParam()) == VEXUM_SIM_PATH ? 2u : 1u);
    EXPECT_EQ(d.rate, 10000.0f);
    EXPECT_EQ(d.N, 1024);
    EXPECT_EQ(d.F, 0);
    EXPECT_EQ(d.window, 0);

    // Accepted: the lowest set bit of N and F, F at most N, the rate and the
    // board block held to their limits.
    struct Case {
        host::Command cmd;
        Configuration expect;
    } accepted[] = {
        {Config(50.0f, 2000, 48, 4096 + 16, 10, 3), {100.0f, 2000, 16, 16, 0, 3}},
        {Config(20000.0f, 7, 1024, 4096, 512, 0), {20000.0f, 7, 1024, 1024, 0, 0}},
        {Config(1e6f, uint32_t(-5), 65536 * 3, 16, 64, 6), {65536.0f, -5, 65536, 16, 0, 6}},
    };
    for (const Case& k : accepted) {
        host::Reply r = s.Send(k.cmd);
        EXPECT_EQ(r.code, Configure);
        EXPECT_EQ(r.status, 1u);
        EXPECT_EQ(r.length, 0u);
        Configuration c = Read(&s);
        EXPECT_EQ(c.rate, k.expect.rate);
        EXPECT_EQ(c.highest, k.expect.highest);
        EXPECT_EQ(c.N, k.expect.N);
        EXPECT_EQ(c.F, k.expect.F);
        EXPECT_EQ(c.window, k.expect.window);
    }

    // Refused whole: nothing changes.
    ASSERT_EQ(s.Send(Config(12000.0f, 100, 2048, 512, 256, 1)).status, 1u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    host::Command refused[] = {
        Config(5000.0f, 1, 0, 512, 256, 0),             // no N
        Config(5000.0f, 1, 1024, 0, 256, 0),            // no F
        Config(5000.0f, 1, 0x80000000u, 512, 256, 0),   // N beyond 65,536 (and negative as a word)
        Config(5000.0f, 1, 131072, 512, 256, 0),        // N beyond 65,536
        Config(5000.0f, 1, 4, 4, 256, 0),               // N below 8
        Config(5000.0f, 1, 1, 16, 256, 0),              // N of 1
        Config(5000.0f, 1, 1024, 8, 256, 0),            // F below 16
        Config(5000.0f, 1, 8, 16, 256, 0),              // F held to N = 8, below 16
        Config(nan, 1, 1024, 512, 256, 0),              // rate not a number
        Config(inf, 1, 1024, 512, 256, 0),
    };
    for (const host::Command& c : refused) {
        host::Reply r = s.Send(c);
        EXPECT_EQ(r.code, Configure);
        EXPECT_EQ(r.status, 0u);
        Configuration now = Read(&s);
        EXPECT_EQ(now.rate, 12000.0f);
        EXPECT_EQ(now.highest, 100);
        EXPECT_EQ(now.N, 2048);
        EXPECT_EQ(now.F, 512);
        EXPECT_EQ(now.window, 1);
    }
    EXPECT_EQ(s.Close(20000), 1);
}

TEST(ReplayE2E, RepliesWithoutThreadsAndUnservedCodes) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, Fast));

    // Unserved codes: {0, id, 0, 0}; 0x55AA4014 echoes its code.
    for (uint32_t code : {0x55AA4002u, 0x55AA4006u, 0x55AA4007u, 0x55AA400Du, 0x55AA4011u, 0x55AA4012u,
                          0x55AA4013u, 0x55AA4024u, 0x55AA4FFFu}) {
        host::Reply r = s.Send(code);
        EXPECT_EQ(r.code, 0u) << std::hex << code;
        EXPECT_EQ(r.length, 0u);
        EXPECT_EQ(r.status, 0u);
    }
    host::Reply nothing = s.Send(0x55AA4014u);
    EXPECT_EQ(nothing.code, 0x55AA4014u);
    EXPECT_EQ(nothing.length, 0u);
    EXPECT_EQ(nothing.status, 0u);

    // Every command of a thread that does not exist does nothing: status 0.
    for (uint32_t code : {0x55AA4001u, 0x55AA4003u, 0x55AA4004u, 0x55AA4005u, 0x55AA4008u, 0x55AA4009u,
                          0x55AA400Au, 0x55AA400Bu, 0x55AA400Eu, 0x55AA400Fu, 0x55AA4010u, 0x55AA4018u,
                          0x55AA4019u, 0x55AA401Au, 0x55AA401Bu, 0x55AA401Cu, 0x55AA401Du, 0x55AA401Eu,
                          0x55AA401Fu, 0x55AA4020u, 0x55AA4021u, 0x55AA4022u}) {
        host::Reply r = s.Send(code);
        EXPECT_EQ(r.code, code) << std::hex << code;
        EXPECT_EQ(r.length, 0u) << std::hex << code;
        EXPECT_EQ(r.status, 0u) << std::hex << code;
    }

    // The status block: 280 zero bytes.
    host::Reply status = s.Send(Status);
    EXPECT_EQ(status.status, 0u);
    ASSERT_EQ(status.payload.size(), 280u);
    for (uint8_t byte : status.payload) EXPECT_EQ(byte, 0);

    // Spectra: 16 x N zero bytes before a start; any other count too; a
    // count outside 1..capacity gets nothing.
    for (int32_t bytes : {16 * 1024, 100}) {
        host::Command c;
        c.code = Spectra;
        c.Word(3, uint32_t(bytes));
        host::Reply r = s.Send(c);
        EXPECT_EQ(r.status, 0u);
        ASSERT_EQ(r.payload.size(), size_t(bytes));
        for (uint8_t byte : r.payload) EXPECT_EQ(byte, 0);
    }
    for (int32_t bytes : {0, -1, 1048577}) {
        host::Command c;
        c.code = Spectra;
        c.Word(3, uint32_t(bytes));
        host::Reply r = s.Send(c);
        EXPECT_EQ(r.code, Spectra);
        EXPECT_EQ(r.length, 0u);
        EXPECT_EQ(r.status, 0u);
    }

    // Wait for a result: nothing can give one, so it answers zeros after
    // its wait of about 4 s.
    auto begin = std::chrono::steady_clock::now();
    host::Reply result = s.Send(WaitResult);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(result.code, WaitResult);
    EXPECT_EQ(result.status, 0u);
    ASSERT_EQ(result.payload.size(), 24u);
    for (uint8_t byte : result.payload) EXPECT_EQ(byte, 0);
    EXPECT_GE(waited, 3.5);

    EXPECT_EQ(s.Close(20000), 1);
}

// A start streams; the stop ends both threads, so that the configuration
// may change and the next start streams again.
TEST_P(ReplayPrograms, StartAndStopLeaveNoThreadBehind) {
    Session s;
    ASSERT_TRUE(s.Open(GetParam(), Fast));
    for (int attempt = 0; attempt < 2; ++attempt) {
        host::Reply r = s.Send(Start);
        EXPECT_EQ(r.code, Start);
        EXPECT_EQ(r.status, 1u);
        EXPECT_EQ(s.Send(Start).status, 0u) << "already running";
        EXPECT_EQ(s.Send(Stop).status, 1u);
        EXPECT_EQ(s.Send(Stop).status, 0u) << "nothing left to stop";
        EXPECT_EQ(s.Send(Config(10000.0f, 2000, 1024, 512, 512, 0)).status, 1u);
    }
    EXPECT_EQ(s.Close(20000), 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, ReplayPrograms, ::testing::Values(VEXUM_SIM_PATH, VEXUM_DT_PATH),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == VEXUM_SIM_PATH ? "sim" : "dt";
                         });

TEST(ReplayE2E, FieldDataSentAsResidentSourcesIsAcknowledged) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, Fast));
    host::DataLink data;
    ASSERT_TRUE(data.Connect(uint16_t(s.port() + 5)));
    host::DataFrame f;
    ASSERT_TRUE(data.Read(&f, 5000));  // greeting

    // Two sources: 3000 samples on source 0, 1024 on source 3.
    uint32_t sequence = 100;
    ASSERT_TRUE(data.Send(host::DataEncode(0x302, 40 << 12, sequence, 7, 0, host::IntBytes({3000, 0, 0, 1024, 0}))));
    auto block = [](int32_t first, int32_t n) {
        std::vector<float> v(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) v[size_t(i)] = float(std::sin(0.01 * (first + i)));
        return v;
    };
    struct Piece {
        uint32_t channel;
        int32_t offset, n;
    } pieces[] = {{0, 0, 1024}, {0, 1024, 1024}, {0, 2048, 952}, {3, 0, 1024}};
    for (const Piece& p : pieces)
        ASSERT_TRUE(data.Send(host::DataEncode(0x304, p.channel | 40 << 12, ++sequence, uint32_t(p.offset), 0,
                                               host::FloatBytes(block(p.offset, p.n)))));
    // Every message is acknowledged, up to the last sequence.
    uint32_t acked = 0;
    for (int i = 0; i < 50 && acked != sequence; ++i) {
        if (!data.Read(&f, 5000)) break;
        if (f.Type() == 0x30F && f.Ack() != 0) acked = f.Ack();
    }
    EXPECT_EQ(acked, sequence);
    EXPECT_EQ(s.Close(20000), 1);
}

// A block of field data holding a value that is not finite is not
// acknowledged (nothing of it is stored): the acknowledgement stops before it
// until the host sends the block again with finite values.
TEST(ReplayE2E, FieldDataThatIsNotFiniteIsNotAcknowledged) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, Fast));
    host::DataLink data;
    ASSERT_TRUE(data.Connect(uint16_t(s.port() + 5)));
    host::DataFrame f;
    ASSERT_TRUE(data.Read(&f, 5000));  // greeting
    const uint32_t base = 100;
    ASSERT_TRUE(data.Send(host::DataEncode(0x302, 40 << 12, base, 7, 0, host::IntBytes({3072, 0, 0, 0, 0}))));
    auto block = [](int32_t first, float bad) {
        std::vector<float> v(1024);
        for (int32_t i = 0; i < 1024; ++i) v[size_t(i)] = float(std::sin(0.01 * (first + i)));
        v[500] = bad;
        return v;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int32_t k = 0; k < 3; ++k)
        ASSERT_TRUE(data.Send(host::DataEncode(0x304, 40 << 12, base + 1 + uint32_t(k), uint32_t(1024 * k), 0,
                                               host::FloatBytes(block(1024 * k, k == 1 ? nan : 0.5f)))));
    // The acknowledgements of the next 3 s (one is due at least every 2 s).
    auto highestAck = [&](uint32_t until, int ms) {
        uint32_t acked = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (acked != until && std::chrono::steady_clock::now() < end) {
            if (!data.Read(&f, 500)) continue;
            if (f.Type() == 0x30F && f.Ack() > acked) acked = f.Ack();
        }
        return acked;
    };
    EXPECT_EQ(highestAck(base + 3, 3000), base + 1);
    ASSERT_TRUE(data.Send(host::DataEncode(0x304 | 0x80, 40 << 12, base + 2, 1024, 0,
                                           host::FloatBytes(block(1024, 0.5f)))));
    EXPECT_EQ(highestAck(base + 3, 5000), base + 3);
    EXPECT_EQ(s.Close(20000), 1);
}

}  // namespace

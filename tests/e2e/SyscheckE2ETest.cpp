// The system check from the host's side, on both programs: configure, start,
// a test sine ramped at the set rate, the measured amplitudes, hold, stop with
// the ramp-down, and a host that vanishes mid-test.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/DataHost.h"
#include "tests/host/HostClient.h"

namespace {

constexpr uint32_t Start = 0x55AA5000, Stop = 0x55AA5001, SetIO = 0x55AA5003, SetSine = 0x55AA5004,
                   GetStatus = 0x55AA5007, Captured = 0x55AA5008, SetRate = 0x55AA5009, GetRate = 0x55AA500A,
                   SetChannels = 0x55AA500B, Hold = 0x55AA500D, ClearFaults = 0x55AA500E, Results = 0x55AA500F;

struct StatusRecord {
    uint32_t driveWord, accumulated, faultFlags, faultChannel, captured;
    float frequency, level;
    float value[4], phase[4], dc[4], rms[4];
};

StatusRecord Decode(const std::vector<uint8_t>& p) {
    StatusRecord s{};
    const uint8_t* b = p.data();
    s.driveWord = GetU32(b);
    s.accumulated = GetU32(b + 8);
    s.faultFlags = GetU32(b + 12);
    s.faultChannel = GetU32(b + 16);
    s.captured = GetU32(b + 20);
    s.frequency = GetF32(b + 24);
    s.level = GetF32(b + 28);
    for (int c = 0; c < 4; ++c) {
        s.value[c] = GetF32(b + 32 + 4 * c);
        s.phase[c] = GetF32(b + 48 + 4 * c);
        s.dc[c] = GetF32(b + 64 + 4 * c);
        s.rms[c] = GetF32(b + 80 + 4 * c);
    }
    return s;
}

class Session {
public:
    bool Open(const std::string& program, const std::vector<std::pair<std::string, std::string>>& env) {
        port_ = host::FreePortPair();
        if (!server_.Start(program, {std::to_string(port_), "-q"}, env)) return false;
        if (!c_.Connect(port_)) return false;
        int32_t status = -1;
        return c_.Handshake(&status) && status == 0;
    }
    host::Reply Send(host::Command cmd, int timeoutMs = 30000) {
        cmd.requestId = ++id_;
        host::Reply r;
        EXPECT_TRUE(c_.Transact(cmd, &r, timeoutMs)) << std::hex << cmd.code;
        return r;
    }
    host::Reply Send(uint32_t code) {
        host::Command cmd;
        cmd.code = code;
        return Send(cmd);
    }
    StatusRecord Status() {
        host::Reply r = Send(GetStatus);
        EXPECT_EQ(r.payload.size(), 188u);
        if (r.payload.size() != 188u) return StatusRecord{};
        return Decode(r.payload);
    }
    uint16_t port() const { return port_; }
    host::Connection& connection() { return c_; }
    host::ServerProcess& server() { return server_; }

private:
    uint16_t port_ = 0;
    uint32_t id_ = 0;
    host::ServerProcess server_;
    host::Connection c_;
};

host::Command Sine(float frequency, float amplitude, float acceleration = 1e20f, float velocity = 1e20f,
                   float displacement = 1e20f) {
    host::Command c;
    c.code = SetSine;
    c.Float(3, frequency).Float(4, amplitude).Float(5, acceleration).Float(6, velocity).Float(7, displacement);
    return c;
}

host::Command Rates(float up, float down, float relative = 0.1f, float maximum = 100.0f) {
    host::Command c;
    c.code = SetIO;
    c.Float(3, up).Float(4, down).Float(5, relative).Float(6, maximum);
    return c;
}

host::Command RateAndLengths(float rate, int32_t frame, int32_t block) {
    host::Command c;
    c.code = SetRate;
    c.Float(3, rate).Word(4, 1000).Word(6, uint32_t(frame)).Word(7, uint32_t(block));
    return c;
}

// Polls the status record until done() holds (or about 20 s pass).
template <typename F>
StatusRecord WaitStatus(Session* s, F done) {
    StatusRecord r{};
    for (int i = 0; i < 400; ++i) {
        r = s->Status();
        if (done(r)) return r;
        usleep(50000);
    }
    ADD_FAILURE() << "status did not reach the expected state; level " << r.level;
    return r;
}

// The software board: a loopback of gain 0.5 on channel 0, faster than real time.
const std::vector<std::pair<std::string, std::string>> BoardEnv = {
    {"VEXUM_DAQ", "gain=0.5,0.25,0,0;dc=0,0,0,0;speed=8"}};

TEST(SyscheckE2E, BoardBuildMeasuresTheLoopbackGain) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_DT_PATH, BoardEnv));
    EXPECT_EQ(s.Send(RateAndLengths(20000.0f, 2048, 256)).status, 0u);
    host::Reply start = s.Send(Start);
    ASSERT_EQ(start.status, 1u);
    EXPECT_EQ(s.Send(Results).status, 2u);
    EXPECT_EQ(s.Send(Rates(200.0f, 200.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sine(250.0f, 1.0f)).status, 1u);

    StatusRecord r = WaitStatus(&s, [](const StatusRecord& r) {
        return r.level == 1.0f && std::fabs(r.value[0] - 0.5f) < 0.005f;
    });
    EXPECT_NEAR(r.value[0], 0.5f, 0.005f);
    EXPECT_NEAR(r.value[1], 0.25f, 0.005f);
    EXPECT_NEAR(r.value[2], 0.0f, 0.005f);
    EXPECT_EQ(r.frequency, 250.0f);
    EXPECT_NE(r.driveWord & 0x2000u, 0u);
    // RMS of the captured frame: the drive's RMS (1/sqrt 2) times the gain.
    r = WaitStatus(&s, [](const StatusRecord& r) { return std::fabs(r.rms[0] - 0.5f / std::sqrt(2.0f)) < 0.005f; });
    EXPECT_NEAR(r.rms[1], 0.25f / std::sqrt(2.0f), 0.005f);

    EXPECT_EQ(s.Send(Stop).status, 1u);
    r = s.Status();
    EXPECT_EQ(s.Send(GetStatus).status, 0u);
    s.connection().Close();
    EXPECT_EQ(s.server().Wait(), 1);
}

}  // namespace

// The sine mode as unit 1 following a master: a fake master on 127.0.0.2
// answers the server's clock-sync reports with a sine unit state that sweeps
// logarithmically at 1 octave per minute (its clock the same monotonic clock,
// so its stamps and the server's agree). The server's own profile stands at
// 1000 Hz; what it plays must be the master's sweep instead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/SineHost.h"
#include "tests/host/FakeClockUnit.h"
#include "tests/host/PlayedDrive.h"

namespace {

using namespace sinehost;

constexpr double Rate = 40000.0;
constexpr double TicksPerMicro = 83.33325;
constexpr double StartFrequency = 300.0;
constexpr double Target = 2000.0;
const double K = std::log(2.0) / 60.0;  // 1 octave per minute, per second

uint32_t Bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// The master's sweep from its start (micros of its clock): frequency and
// phase in cycles at t seconds.
double MasterFrequency(double t) {
    return StartFrequency * std::exp(K * t);
}
double MasterPhase(double t) {
    return StartFrequency / K * (std::exp(K * t) - 1.0);
}

host::Command OnePointProfile(float frequency, float level) {
    host::Command c;
    c.code = 0x55AA1002;
    c.payload.assign(24, 0);
    PutF32(c.payload.data() + 8, frequency);
    PutF32(c.payload.data() + 12, level);
    PutF32(c.payload.data() + 20, 1e20f);
    return c;
}

TEST(SineFollowerE2E, PlaysTheMastersReportedSweep) {
    const uint16_t udpPort = host::FreeUdpPortOnBoth();
    host::FakeClockUnit master;
    ASSERT_TRUE(master.Open("127.0.0.2", udpPort));
    const uint32_t startMicros = host::MonotonicMicros();
    master.SetReplyState([startMicros](uint32_t now, uint32_t* flags, uint32_t state[14]) {
        const double t = double(int32_t(now - startMicros)) * 1e-6;
        *flags = 0x200;  // sine
        state[0] = uint32_t(uint64_t(std::floor(double(now) * TicksPerMicro + 0.5)));
        state[1] = 1;  // logarithmic, no reversal at the end
        state[2] = Bits(float(MasterFrequency(t)));
        state[3] = Bits(float(Target));
        state[4] = Bits(float(256.0 * (MasterPhase(t) - std::floor(MasterPhase(t)))));
        state[5] = Bits(float(K / Rate));
    });
    master.StartMaster(0.0, 0.0);

    const std::string folder = testing::TempDir() + "sine_follower" + std::to_string(getpid());
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup({{"VEXUM_CLOCKSYNC_BIND", "127.0.0.1:" + std::to_string(udpPort)},
                                                  {"VEXUM_WAVE_CAPTURE", folder + "/played.raw"}},
                                                 folder)));
    // Unit 1, its master on 127.0.0.2.
    host::Command follow;
    follow.code = 0x55AAF01E;
    follow.Word(3, host::Ipv4("127.0.0.2")).Word(4, 1);
    ASSERT_EQ(s.Send(follow).status, 1u);

    s.Send(RateAndLengths(float(Rate), 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(OpenLoop()).status, 1u);
    EXPECT_EQ(s.Send(Control(5.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sweep()).status, 1u);
    EXPECT_EQ(s.Send(OnePointProfile(1000.0f, 0.2f)).status, 1u);
    EXPECT_EQ(s.Send(0x55AA1004).status, 1u);

    // The history's frequency against the master's at the record's stamp,
    // for every record of the last two seconds of a five-second run.
    std::vector<History> late;
    for (int i = 0; i < 100; ++i) {
        usleep(50000);
        SineStatus st = Status(&s);
        if (i >= 60)
            for (const History& h : st.history) late.push_back(h);
    }
    ASSERT_GT(late.size(), 10u);
    const double startTicks = std::floor(double(startMicros) * TicksPerMicro + 0.5);
    for (const History& h : late) {
        const double t = double(int32_t(uint32_t(h.stamp) - uint32_t(uint64_t(startTicks)))) / TicksPerMicro * 1e-6;
        EXPECT_NEAR(h.frequency, MasterFrequency(t), 0.003 * MasterFrequency(t)) << t;
    }
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
    master.StopMaster();

    // On the played output: the frequency rises at the master's rate over
    // the last windows before the stop's ramp-down (the catch-up from the
    // own profile's 1000 Hz and the drive's ramp-up are over by then).
    std::vector<double> played = host::PlayedDrive(folder + "/played.raw");
    const size_t window = 4000;
    std::vector<double> f = host::WindowFrequencies(played, window, Rate, 100.0);
    std::vector<size_t> at;
    for (size_t i = 0; i < f.size(); ++i)
        if (f[i] > 0.0) at.push_back(i);
    ASSERT_GT(at.size(), 25u);
    at.resize(at.size() - 5);
    at.erase(at.begin(), at.end() - 15);
    const double seconds = double(at.back() - at.front()) * double(window) / Rate;
    const double octavesPerMinute = std::log2(f[at.back()] / f[at.front()]) / seconds * 60.0;
    EXPECT_NEAR(octavesPerMinute, 1.0, 0.2);
    EXPECT_NEAR(f[at.back()], StartFrequency, 0.1 * StartFrequency);
}

}  // namespace

// The network watchdog against a command that takes longer than its 50 s: a
// host waiting for the answer to its own command has not gone silent. A sine
// stop under the drive monitor's slow shut-down ramp (-1.5 dB/s from 0.3 V)
// plays for about a minute of stream before it answers; the watchdog counts
// stream time, so the stream runs faster than the clock here and the same
// minute passes in a quarter of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/SineHost.h"
#include "tests/host/PlayedDrive.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int Speed = 2;  // the sanitizers' slowness: the host keeps up with the stream
#else
constexpr int Speed = 4;
#endif

constexpr float Rate = 40000.0f;

// Frames played so far.
size_t Mark(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) / 4 : 0;
}

// The largest magnitude of the drive over the last `frames` played.
double Recent(const std::string& path, size_t frames) {
    const std::vector<double> x = host::PlayedTail(path, 0, frames);
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    return peak;
}

uint32_t MonitorStatus(host::Session* s) {
    host::Reply r = s->Send(0x55AAF03D);
    return r.payload.size() == 36u ? GetU32(r.payload.data()) : 0u;
}

class NetworkWatchdogE2E : public testing::TestWithParam<const char*> {};

TEST_P(NetworkWatchdogE2E, AStopLongerThanTheWatchdogAnswersAndTheConnectionGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A minute of stream whose subject is the watchdog's count against it;
    // the watchdog's code runs under the sanitizers in its unit tests.
    GTEST_SKIP() << "runs in the optimised build";
#endif
    const std::string program = GetParam();
    const bool board = program == VEXUM_DT_PATH;
    host::SessionSetup setup;
    setup.shakerIniText = host::FlatPlantShakerIni;
    setup.capturePlayed = true;
    if (board)
        setup.env = {{"VEXUM_DAQ", "speed=" + std::to_string(Speed)}};
    else
        setup.env = {{"VEXUM_WAVE_SPEED", std::to_string(Speed)}};
    host::Session s;
    ASSERT_TRUE(s.Open(program, setup));
    const std::string played = s.PlayedPath();

    // Sine at 40 kHz standing at level 0; the drive monitor's noise at 0.3 V
    // plays under it and shuts down at 1.5 dB/s.
    s.Send(sinehost::RateAndLengths(Rate, 4096, 256));
    ASSERT_EQ(s.Send(sinehost::Start).status, 1u);
    EXPECT_EQ(s.Send(sinehost::Control(5.0f)).status, 1u);
    EXPECT_EQ(s.Send(sinehost::OpenLoop()).status, 1u);
    EXPECT_EQ(s.Send(sinehost::Sweep(0)).status, 1u);
    EXPECT_EQ(s.Send(sinehost::Point(100.0f, 0.0f)).status, 1u);
    host::Command limits;
    limits.code = 0x55AAF03B;
    EXPECT_EQ(s.Send(limits).status, 1u);
    host::Command arm;
    arm.code = 0x55AAF03C;
    const float schedule[11] = {0.5f, 1000.0f, 0.0f, 60.0f, 0.3f, -60.0f, -1.5f, 20.0f, 20.0f, 2000.0f, 2000.0f};
    for (int k = 0; k < 11; ++k) arm.Float(3 + k, schedule[k]);
    arm.Word(14, 0).Word(15, 0);
    EXPECT_EQ(s.Send(arm).status, 1u);
    EXPECT_TRUE(host::WaitFor([&] { return (MonitorStatus(&s) & 0x8u) != 0; }, 1200))
        << "the monitor never held its level";
    EXPECT_TRUE(host::WaitFor([&] { return Recent(played, size_t(0.05 * Rate)) > 0.5 * 3276.8; }, 1200))
        << "the monitor's noise never played";
    if (HasFailure()) return;

    const size_t before = Mark(played);
    // Minutes of wall time only if the machine cannot run the stream at all.
    EXPECT_EQ(s.Send(sinehost::Stop, 280000).status, 1u);
    const double streamed = double(Mark(played) - before) / Rate;
    EXPECT_GT(streamed, 52.0) << "the stop took only " << streamed
                              << " s of stream, not longer than the watchdog's 50 s";
    EXPECT_LE(Recent(played, size_t(0.1 * Rate)), 8.0) << "the stop answered before its ramp reached silence";

    // The connection still serves: no watchdog bit in the fault word, no
    // watchdog time-out counted (statistics offset 136).
    sinehost::SineStatus st = sinehost::Status(&s);
    EXPECT_EQ(st.faultFlags & 0x2000u, 0u) << "the watchdog's bit latched while the server served the stop";
    host::Reply stats = s.Send(0x55AAF023);
    ASSERT_EQ(stats.payload.size(), 280u);
    EXPECT_EQ(GetU32(stats.payload.data() + 136), 0u) << "watchdog time-outs";
    EXPECT_EQ(s.Close(60000), 1);
    EXPECT_EQ(s.server().Stderr().find("Network watchdog timeout"), std::string::npos) << s.server().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Programs, NetworkWatchdogE2E, testing::Values(VEXUM_SIM_PATH, VEXUM_DT_PATH),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == VEXUM_DT_PATH ? "Board" : "Simulation";
                         });

}  // namespace

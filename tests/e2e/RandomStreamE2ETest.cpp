// The random mode streaming from the host's side: the rate the chain
// reaches, the record packet and the total factor after a start (both
// programs), and on the simulated plant a running test whose played drive
// (the sound device's capture) ramps down to silence when the host stops
// it and when the host leaves without a word. On the board build, a latched
// limit that survives a stream restart and a reading that is not a number.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/PlayedRamp.h"
#include "tests/e2e/ReadingOverflow.h"
#include "tests/host/Session.h"
#include "tests/host/PlayedDrive.h"

namespace {

constexpr uint32_t Start = 0x55AA2000, Stop = 0x55AA2001, Reference = 0x55AA2002, RunTest = 0x55AA2004,
                   Control = 0x55AA2008, Level = 0x55AA2009, GetStatus = 0x55AA200C, Configure = 0x55AA2016,
                   GetConfiguration = 0x55AA2017;

using host::Session;

float StatusFloat(Session* s, int offset) {
    host::Reply r = s->Send(GetStatus);
    if (r.payload.size() < 244) return -1.0f;
    return GetF32(r.payload.data() + offset);
}

uint32_t StatusWord(Session* s, int offset) {
    host::Reply r = s->Send(GetStatus);
    if (r.payload.size() < 244) return 0xFFFFFFFFu;
    return GetU32(r.payload.data() + offset);
}

host::Command ConfigureWords(float rate, int32_t frame, int32_t block) {
    host::Command c;
    c.code = Configure;
    c.Float(3, rate).Word(4, uint32_t(rate * 0.4f)).Word(5, uint32_t(frame)).Word(6, uint32_t(block));
    c.Word(7, 512).Word(8, 0x00010002);
    return c;
}

// A flat reference from 20 Hz to 0.4 Fs at `psd` per Hz, no velocity or
// displacement limit.
host::Command FlatReference(float top, float psd) {
    host::Command c;
    c.code = Reference;
    c.Float(3, 1e20f).Float(4, 1e20f);
    c.payload.assign(32, 0);
    PutF32(c.payload.data(), 20.0f);
    PutF32(c.payload.data() + 4, top);
    PutF32(c.payload.data() + 8, psd);
    PutF32(c.payload.data() + 12, psd);
    return c;
}

host::Command ControlWords() {
    host::Command c;
    c.code = Control;
    c.Word(3, 0).Word(4, 0).Float(5, 1.0f).Float(6, 1.0f).Float(7, 0.1f).Float(8, 8.0f).Float(9, 0.0f);
    c.Float(10, 1e20f).Float(11, 1e20f).Float(12, 1e20f);
    return c;
}

// Drive mode 1 at `decay` dB/s down, 60 dB/s up, between 0.001 and 2.
host::Command LevelWords(float decay, int32_t mode) {
    host::Command c;
    c.code = Level;
    c.Float(3, decay).Float(4, 60.0f).Float(5, 60.0f).Float(6, 1.0f).Float(7, 0.0f).Float(8, 0.0f);
    c.Float(9, 0.0f).Float(10, 0.0f).Float(11, 1e6f).Float(12, 0.0f).Float(13, 0.001f).Float(14, 2.0f);
    c.Float(15, 1.0f).Float(16, 0.0f).Float(17, 0.0f).Word(18, uint32_t(mode));
    return c;
}

using host::WaitFor;

struct ConfigurationRead {
    float rate;
    int32_t packet, factor;
};
ConfigurationRead ReadConfiguration(Session* s) {
    host::Reply r = s->Send(GetConfiguration);
    EXPECT_EQ(r.length, 44u);
    if (r.payload.size() != 44u) return {};
    const uint8_t* p = r.payload.data();
    return {GetF32(p), GetI32(p + 16), GetI32(p + 40)};
}

std::string CapturePath(const char* name) {
    std::string path = testing::TempDir() + name + std::to_string(getpid()) + ".raw";
    std::remove(path.c_str());
    return path;
}

// A start at 13,000 Hz runs the chain at twice the nearest board rate: the
// rate reached, the record packet and the total factor read back. The board
// runs at the table's 26041.640625 Hz; the simulation at the 26041 Hz its
// sound output plays.
void RateReached(const std::string& program, const std::vector<std::pair<std::string, std::string>>& env,
                 float rate) {
    Session s;
    ASSERT_TRUE(s.Open(program, env));
    EXPECT_EQ(s.Send(ConfigureWords(13000.0f, 1024, 1024)).status, 1u);
    ASSERT_EQ(s.Send(Start).status, 1u);
    ConfigurationRead c = ReadConfiguration(&s);
    EXPECT_EQ(c.rate, rate);
    EXPECT_EQ(c.packet, 256);
    EXPECT_EQ(c.factor, 2);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    // The host leaves: the server ends with 1.
    EXPECT_EQ(s.Close(), 1);
}

TEST(RandomStreamE2E, SimulationReachesItsRate) {
    RateReached(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}}, 13020.5f);
}

TEST(RandomStreamE2E, BoardBuildReachesItsRate) {
    RateReached(VEXUM_DT_PATH, {{"VEXUM_DAQ", "speed=8"}}, 13020.8203125f);
}

// A running test drives the simulated plant; then the host stops it, or
// leaves without a word. Either way the played drive ramps down to silence
// (the stop's 40 dB/s; the decay set here is slower): never cut, never
// climbing back.
void DriveThenEnd(bool hostStops) {
    const std::string capture = CapturePath(hostStops ? "random_stop" : "random_gone");
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}}));
    EXPECT_EQ(s.Send(ConfigureWords(10000.0f, 1024, 1024)).status, 1u);
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(FlatReference(4000.0f, 1e-4f)).status, 1u);
    EXPECT_EQ(s.Send(ControlWords()).status, 1u);
    EXPECT_EQ(s.Send(LevelWords(10.0f, 1)).status, 1u);
    host::Command run;
    run.code = RunTest;
    EXPECT_EQ(s.Send(run).status, 1u);
    ASSERT_TRUE(WaitFor([&] { return StatusFloat(&s, 0x18) > 0.01f; })) << StatusFloat(&s, 0x18);
    if (hostStops) {
        EXPECT_EQ(s.Send(Stop).status, 1u);
    }
    EXPECT_EQ(s.Close(), 1);

    e2e::ExpectRampToSilence(host::PlayedDrive(capture), 100.0);
    std::remove(capture.c_str());
}

TEST(RandomStreamE2E, SimulationStopRampsThePlayedDriveDown) {
    DriveThenEnd(true);
}

TEST(RandomStreamE2E, SimulationHostThatLeavesGetsThePlayedDriveRampedDown) {
    DriveThenEnd(false);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Faults on the board build (the software board loops the drive back)

// Channel weights (channel 0 controls) and the absolute-limit enables.
host::Command Channels(uint32_t absoluteMask) {
    host::Command c;
    c.code = 0x55AA200E;
    c.Word(3, 0).Word(4, 0).Word(5, 0).Word(6, 0).Float(7, 1.0f);
    for (int ch = 0; ch < 4; ++ch) c.Word(11 + ch, (absoluteMask >> ch) & 1u);
    return c;
}

// A running test on the board build with the channels' absolute limit at
// `limit` (control word w7) and the checks enabled by `absoluteMask`.
void RunOnBoard(Session* s, const char* daq, float limit, uint32_t absoluteMask) {
    ASSERT_TRUE(s->Open(VEXUM_DT_PATH, {{"VEXUM_DAQ", daq}}));
    EXPECT_EQ(s->Send(ConfigureWords(10000.0f, 1024, 1024)).status, 1u);
    ASSERT_EQ(s->Send(Start).status, 1u);
    EXPECT_EQ(s->Send(FlatReference(4000.0f, 1e-4f)).status, 1u);
    host::Command control = ControlWords();
    control.Float(10, limit);
    EXPECT_EQ(s->Send(control).status, 1u);
    EXPECT_EQ(s->Send(Channels(absoluteMask)).status, 1u);
    EXPECT_EQ(s->Send(LevelWords(40.0f, 1)).status, 1u);
    host::Command run;
    run.code = RunTest;
    EXPECT_EQ(s->Send(run).status, 1u);
}

// Channel 1 carries half the drive and is checked against an absolute limit
// it passes: the fault latches with its channel and the drive ramps to 0. A
// range request restarts the board's stream; the fault stays latched and
// the drive stays off long after.
TEST(RandomStreamE2E, BoardBuildLatchedLimitSurvivesARestart) {
    Session s;
    RunOnBoard(&s, "gain=1,0.5,0,0;speed=8", 0.05f, 0x2);
    ASSERT_TRUE(WaitFor([&] { return StatusWord(&s, 0x0C) != 0; }));
    EXPECT_EQ(StatusWord(&s, 0x0C), 0x100u);
    EXPECT_EQ(StatusWord(&s, 0x10), 2u);
    ASSERT_TRUE(WaitFor([&] { return StatusFloat(&s, 0x18) == 0.0f; }));

    ASSERT_TRUE(host::RestartStreamByRangeRequest(&s));
    for (int i = 0; i < 20; ++i) {
        usleep(50000);
        EXPECT_EQ(StatusWord(&s, 0x0C), 0x100u);
        EXPECT_EQ(StatusWord(&s, 0x10), 2u);
        EXPECT_EQ(StatusFloat(&s, 0x18), 0.0f);
    }
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

// Channel 2 (the third input) on a fixed offset past the float range: every
// reading of it is -infinity, which counts as over its absolute limit (far
// above any level here; a channel on a fixed offset is measured by its mean,
// -infinity too, so only its being non-finite trips the check): the fault
// latches with channel 3 and the drive ramps to 0.
TEST(RandomStreamE2E, BoardBuildNonFiniteReadingOnACheckedChannelTrips) {
    Session s;
    RunOnBoard(&s, "gain=1,0,0,0;speed=8", 1e6f, 0x4);
    ASSERT_TRUE(WaitFor([&] { return StatusFloat(&s, 0x18) > 0.01f; })) << StatusFloat(&s, 0x18);
    EXPECT_EQ(StatusWord(&s, 0x0C), 0u);
    ASSERT_NO_FATAL_FAILURE(overflow::Arm(&s, 2, 1));
    host::Command corners;
    corners.code = 0x55AAF013;
    corners.Float(3, 1.0f).Float(4, 1.0f).Float(5, 0.0f).Float(6, 1.0f);
    EXPECT_EQ(s.Send(corners).status, 1u);
    EXPECT_EQ(overflow::Overflow(&s, 2, true), 1u);
    ASSERT_TRUE(WaitFor([&] { return StatusWord(&s, 0x0C) != 0; }));
    EXPECT_EQ(StatusWord(&s, 0x0C), 0x100u);
    EXPECT_EQ(StatusWord(&s, 0x10), 3u);
    EXPECT_TRUE(WaitFor([&] { return StatusFloat(&s, 0x18) == 0.0f; }));
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

}  // namespace

// Host requests that wait for a mode's thread, at real time with frames that
// outlast the old wall-clock waits (5 s for a shock play, 10 s for a sine set
// point, 1 s for the drive monitor's arming): a valid request is taken and
// answered 1 without a hand-over time-out, and one answered 0 because the
// stream stood still never takes effect.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/ShockHost.h"
#include "tests/e2e/SineHost.h"
#include "tests/host/PlayedDrive.h"
#include "tests/host/Session.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SanitizedBuild = true;
#else
constexpr bool SanitizedBuild = false;
#endif

constexpr double CountsPerVolt = 3276.8;  // the captures' 16-bit words, 10 V full scale

struct HandOverRow {
    std::string name;
    std::function<void()> run;
};

void PrintTo(const HandOverRow& row, std::ostream* os) {
    *os << row.name;
}

std::string RowName(const testing::TestParamInfo<HandOverRow>& info) {
    return info.param.name;
}

class HandOver : public testing::TestWithParam<HandOverRow> {};

TEST_P(HandOver, RequestsAreAnsweredByWhatHappens) {
    if (SanitizedBuild) GTEST_SKIP() << "a row at real time runs in the optimised build";
    GetParam().run();
}

// Word `w` of the 280-byte statistics block.
uint32_t Statistic(host::Session* s, int w) {
    host::Reply r = s->Send(0x55AAF023);
    EXPECT_EQ(r.payload.size(), 280u);
    return r.payload.size() == 280u ? GetU32(r.payload.data() + 4 * w) : 0xFFFFFFFFu;
}

constexpr int StatSinePostTimeout = 54, StatShockPostTimeout = 60;

// The largest magnitude (counts) of the last `frames` played.
double Recent(const std::string& path, size_t frames) {
    const std::vector<double> x = host::PlayedDrive(path);
    double peak = 0;
    for (size_t i = x.size() > frames ? x.size() - frames : 0; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

// Polls every 100 ms for at most `seconds` of wall time.
bool Within(double seconds, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

host::Session* OpenPlayed(host::Session* s, const char* program, const host::Environment& env = {}) {
    host::SessionSetup setup;
    setup.shakerIniText = host::FlatPlantShakerIni;
    setup.capturePlayed = true;
    setup.env = env;
    EXPECT_TRUE(s->Open(program, setup));
    return testing::Test::HasFailure() ? nullptr : s;
}

// ---------------------------------------------------------------- shock

// StoppedPlay: a play whose pulse the host stops (0x55AA3005) once it plays.
enum class ShockRequest { Play, StoppedPlay, Arm, Capture };

// The shock mode at `fs` with frames (and a pulse) of `frame` samples; the
// requests in order, each sent as soon as the one before it was answered
// (just after a frame began) or, after a play, once its pulse has played
// out. Every one is taken (1), every play's pulse plays, and no hand-over
// time-out is counted, the stop outputs' included.
void ShockRequests(double fs, int32_t frame, const std::vector<ShockRequest>& requests, const char* program) {
    host::Session s;
    if (!OpenPlayed(&s, program)) return;
    host::Command cfg;
    cfg.code = shockhost::Configure;
    cfg.Float(3, float(fs)).Word(4, uint32_t(0.2 * fs)).Word(5, uint32_t(frame)).Word(6, uint32_t(frame)).Word(7, 1024);
    s.Send(cfg);
    ASSERT_EQ(s.Send(shockhost::Start).status, 1u);
    host::Command levels;
    levels.code = 0x55AA3009;
    levels.Float(8, 20.0f);
    EXPECT_EQ(s.Send(levels).status, 1u);
    std::vector<float> tone(size_t(frame), 0.0f);
    const double f = std::min(100.0, fs / 10.0);
    for (int32_t i = 0; i < frame; ++i) tone[size_t(i)] = 0.5f * float(std::sin(2.0 * M_PI * f * i / fs));
    shockhost::UploadWaveform(&s, tone, 65536);
    const uint32_t timeouts = Statistic(&s, StatShockPostTimeout);
    const std::string path = s.PlayedPath();
    const double frameSeconds = frame / fs;
    int k = 0;
    for (ShockRequest q : requests) {
        ++k;
        host::Command c;
        if (q == ShockRequest::Play || q == ShockRequest::StoppedPlay) {
            c.code = shockhost::Play;
            c.Word(3, uint32_t(k)).Word(4, 0).Word(5, 0).Float(6, 0.0f);
        } else if (q == ShockRequest::Capture) {
            c.code = 0x55AA301C;
            c.Word(3, uint32_t(k)).Word(4, 0).Word(5, 0).Float(6, 0.0f);
        } else {
            // A trigger on input 1 at a level it never reaches.
            c.code = 0x55AA301D;
            c.Word(3, 0).Word(4, 0).Word(5, 0).Float(6, 9.0f).Word(7, 0).Word(8, uint32_t(k));
        }
        const size_t before = host::PlayedDrive(path).size();
        EXPECT_EQ(s.Send(c, 60000).status, 1u) << "request " << k;
        if (q == ShockRequest::Play || q == ShockRequest::StoppedPlay) {
            // The pulse plays, then ends (or is stopped: the stop output is
            // taken at the buffer thread's next frame and fades it).
            EXPECT_TRUE(Within(3 * frameSeconds + 5, [&] {
                const std::vector<double> x = host::PlayedDrive(path);
                double peak = 0;
                for (size_t i = before; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
                return peak > 0.4 * CountsPerVolt;
            })) << "the pulse of play " << k << " never played";
            if (q == ShockRequest::StoppedPlay) {
                EXPECT_EQ(s.Send(shockhost::StopOutput, 60000).status, 1u) << "the stop output of play " << k;
            }
            EXPECT_TRUE(Within(2 * frameSeconds + 5, [&] { return Recent(path, size_t(0.3 * 2 * fs)) < 8.0; }))
                << "the pulse of play " << k << " never ended";
        }
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(s.Send(shockhost::Stop, 60000).status, 1u);
    EXPECT_EQ(Statistic(&s, StatShockPostTimeout), timeouts) << "hand-over time-outs";
    s.Close(60000);
}

// ---------------------------------------------------------------- sine

// The sine mode held at 10 kHz with frames of `frame` and sub-blocks of
// 1,024 in open loop, at zero drive.
bool SineHeld(host::Session* s, int32_t frame) {
    s->Send(sinehost::RateAndLengths(10000.0f, frame, 1024));
    EXPECT_EQ(s->Send(sinehost::Start).status, 1u);
    EXPECT_EQ(s->Send(sinehost::Control(5.0f)).status, 1u);
    EXPECT_EQ(s->Send(sinehost::OpenLoop()).status, 1u);
    EXPECT_EQ(s->Send(sinehost::Sweep(0)).status, 1u);
    return !testing::Test::HasFailure();
}

// A set point with 20.48-s frames: taken at the sweep thread's next frame
// (answered 1 although it waited past the old 10 s), and the drive plays.
void SineSetPointWithALongFrame() {
    host::Session s;
    if (!OpenPlayed(&s, VEXUM_SIM_PATH) || !SineHeld(&s, 204800)) return;
    const uint32_t timeouts = Statistic(&s, StatSinePostTimeout);
    EXPECT_EQ(s.Send(sinehost::Point(700.0f, 1.0f), 60000).status, 1u);
    EXPECT_EQ(Statistic(&s, StatSinePostTimeout), timeouts);
    EXPECT_TRUE(Within(60, [&] { return Recent(s.PlayedPath(), 1000) > 0.5 * CountsPerVolt; }))
        << "the set point's drive never played";
    s.Close(60000);
}

// A stream that stands still: the simulation's sound device plays a
// hundredth of real time, so after its ring of 64 sub-blocks has filled the
// stream takes a sub-block every 10 s, and the sweep thread's next frame is
// far away. The set point is answered 0 once its old 10 s are over, counted
// as a time-out, and withdrawn: the sweep thread never takes it.
void SineSetPointOnAStreamThatStandsStill() {
    host::Session s;
    if (!OpenPlayed(&s, VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "0.01"}})) return;
    s.Send(sinehost::RateAndLengths(10000.0f, 204800, 1024));
    ASSERT_EQ(s.Send(sinehost::Start).status, 1u);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint32_t timeouts = Statistic(&s, StatSinePostTimeout);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Send(sinehost::Point(700.0f, 1.0f), 60000).status, 0u);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 9.9) << "shorter than the set point's old wait";
    EXPECT_EQ(Statistic(&s, StatSinePostTimeout), timeouts + 1);
    EXPECT_EQ(s.Close(60000), 1);
}

// The drive monitor armed while the sine holds with 4.1-s frames: taken up
// at the sweep thread's next frame (answered 1, not 0 after a second), and
// its noise plays.
void MonitorArmedUnderALongSineFrame() {
    host::Session s;
    if (!OpenPlayed(&s, VEXUM_SIM_PATH) || !SineHeld(&s, 40960)) return;
    host::Command limits;
    limits.code = 0x55AAF03B;
    EXPECT_EQ(s.Send(limits).status, 1u);
    host::Command arm;
    arm.code = 0x55AAF03C;
    const float schedule[11] = {0.5f, 1000.0f, 0.0f, 60.0f, 0.3f, -60.0f, -60.0f, 20.0f, 20.0f, 2000.0f, 2000.0f};
    for (int k = 0; k < 11; ++k) arm.Float(3 + k, schedule[k]);
    arm.Word(14, 0).Word(15, 0);
    EXPECT_EQ(s.Send(arm, 60000).status, 1u);
    EXPECT_TRUE(Within(20, [&] { return Recent(s.PlayedPath(), 500) > 0.3 * CountsPerVolt; }))
        << "the monitor's noise never played";
    s.Close(60000);
}

std::vector<HandOverRow> Rows() {
    using Q = ShockRequest;
    return {
        // 65,536-sample frames at 10 kHz (6.55 s): two plays (the second
        // stopped while it plays), arms and a capture, each after the last
        // was answered or its pulse ended.
        {"ShockRequestsWithSixSecondFrames",
         [] { ShockRequests(10000.0, 65536, {Q::Play, Q::Arm, Q::Capture, Q::StoppedPlay, Q::Arm}, VEXUM_SIM_PATH); }},
        // The lowest rate with 1,024-sample frames (10.24 s), on the board.
        {"ShockRequestsWithTenSecondFramesOnTheBoard",
         [] { ShockRequests(100.0, 1024, {Q::Play, Q::Capture, Q::Arm}, VEXUM_DT_PATH); }},
        {"SineSetPointWithTwentySecondFrames", SineSetPointWithALongFrame},
        {"SineSetPointOnAStreamThatStandsStill", SineSetPointOnAStreamThatStandsStill},
        {"DriveMonitorArmedUnderAFourSecondSineFrame", MonitorArmedUnderALongSineFrame},
    };
}

INSTANTIATE_TEST_SUITE_P(HandOverRealTime, HandOver, testing::ValuesIn(Rows()), RowName);

}  // namespace

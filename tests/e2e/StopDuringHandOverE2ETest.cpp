// A stop sent while another request waits for a mode's thread, at real time
// with frames far longer than any wall-clock wait: the waiting request is
// answered 0 within moments of the stop, before the stop's own answer, which
// comes once the ramp's silence has played through the queue, not a frame
// later; the played drive ramps down from the stop (judged on the played
// output) and nothing of the waiting request is played; the given-up request
// counts no hand-over time-out.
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
#include "tests/e2e/StopRampJudge.h"
#include "tests/host/PlayedDrive.h"
#include "tests/host/Session.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SanitizedBuild = true;
#else
constexpr bool SanitizedBuild = false;
#endif

using Clock = std::chrono::steady_clock;
constexpr double CountsPerVolt = 3276.8;  // the captures' 16-bit words, 10 V full scale
constexpr int StatSinePostTimeout = 54, StatShockPostTimeout = 60;

struct Row {
    std::string name;
    std::function<void()> run;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

class StopDuringHandOver : public testing::TestWithParam<Row> {};

TEST_P(StopDuringHandOver, TheStopIsServedAtOnce) {
    if (SanitizedBuild) GTEST_SKIP() << "a row at real time runs in the optimised build";
    GetParam().run();
}

uint32_t Statistic(host::Session* s, int w) {
    host::Reply r = s->Send(0x55AAF023);
    EXPECT_EQ(r.payload.size(), 280u);
    return r.payload.size() == 280u ? GetU32(r.payload.data() + 4 * w) : 0xFFFFFFFFu;
}

size_t Mark(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) / 4 : 0;
}

double Peak(const std::vector<double>& x, size_t from, size_t to) {
    double peak = 0;
    for (size_t i = from; i < std::min(to, x.size()); ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

double RecentPeak(const std::string& path, size_t frames) {
    const std::vector<double> x = host::PlayedDrive(path);
    return Peak(x, x.size() > frames ? x.size() - frames : 0, x.size());
}

bool Within(double seconds, const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

host::Session* OpenPlayed(host::Session* s, const char* program) {
    host::SessionSetup setup;
    setup.shakerIniText = host::FlatPlantShakerIni;
    setup.capturePlayed = true;
    EXPECT_TRUE(s->Open(program, setup));
    return testing::Test::HasFailure() ? nullptr : s;
}

// The request sent, then `gap` seconds later the stop, both without waiting
// for an answer; the answers read in order. The request's answer must come
// 0 at once, the stop's 1 after it within `stopWithin` seconds (the stream's
// frames last far longer). Answers the capture's length when the stop was
// sent.
size_t RequestThenStop(host::Session* s, host::Command request, uint32_t stopCode, double gap, double stopWithin) {
    request.requestId = 9001;
    host::Command stop;
    stop.code = stopCode;
    stop.requestId = 9002;
    EXPECT_TRUE(s->connection().Send(request));
    std::this_thread::sleep_for(std::chrono::duration<double>(gap));
    const size_t trigger = Mark(s->PlayedPath());
    const auto sent = Clock::now();
    EXPECT_TRUE(s->connection().Send(stop));
    host::Reply first, second;
    EXPECT_TRUE(s->connection().ReadReply(&first, 120000)) << "the waiting request was never answered";
    const double firstAfter = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_EQ(first.requestId, 9001u) << "the answers out of order";
    EXPECT_EQ(first.status, 0u) << "the waiting request was taken";
    EXPECT_LT(firstAfter, 1.0) << "the waiting request held the stop back";
    // Read well past the limit, so that a stop that waits for a frame shows
    // how long it took.
    EXPECT_TRUE(s->connection().ReadReply(&second, 120000)) << "the stop was never answered";
    const double secondAfter = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_EQ(second.requestId, 9002u);
    EXPECT_EQ(second.status, 1u);
    EXPECT_LT(secondAfter, stopWithin) << "the stop's answer waited for a frame";
    std::printf("[          ] the request answered %.2f s after the stop was sent, the stop %.2f s after\n", firstAfter,
                secondAfter);
    return trigger;
}

// The capture once, past `latency` seconds after the trigger, its last half
// second is silent (at most 90 s).
std::vector<double> PlayedToSilence(const std::string& path, size_t trigger, double rate, double latency) {
    const size_t quiet = size_t(rate / 2), late = size_t(latency * rate);
    std::vector<double> played;
    Within(90, [&] {
        played = host::PlayedDrive(path);
        return played.size() >= trigger + late + quiet &&
               std::all_of(played.end() - long(quiet), played.end(), [](double v) { return std::fabs(v) <= 8.0; });
    });
    return played;
}

// ---------------------------------------------------------------- shock

// The shock mode at `fs` with frames of `frame`: a 0.5-V tone three frames
// long plays; a second play, sent while it plays, waits for the buffer
// thread's next frame; 0.96 s later the host stops the test. The stop's
// abort ramp (40 dB/s at least) takes the tone down from there.
void ShockPlayThenStop(double fs, int32_t frame, const char* program) {
    host::Session s;
    if (!OpenPlayed(&s, program)) return;
    const int32_t n = 3 * frame;
    host::Command cfg;
    cfg.code = shockhost::Configure;
    cfg.Float(3, float(fs)).Word(4, uint32_t(0.2 * fs)).Word(5, uint32_t(n)).Word(6, uint32_t(frame)).Word(7, 1024);
    s.Send(cfg);
    ASSERT_EQ(s.Send(shockhost::Start).status, 1u);
    host::Reply configuration = s.Send(0x55AA3018);
    const double rate = configuration.payload.size() >= 44
                            ? double(GetF32(configuration.payload.data())) * GetI32(configuration.payload.data() + 40)
                            : 0.0;
    ASSERT_GT(rate, 1000.0);
    host::Command levels;
    levels.code = 0x55AA3009;
    levels.Float(8, 20.0f);
    EXPECT_EQ(s.Send(levels).status, 1u);
    const double f = std::min(100.0, fs / 10.0);
    std::vector<float> tone(size_t(n), 0.0f);
    for (int32_t i = 0; i < n; ++i) tone[size_t(i)] = 0.5f * float(std::sin(2.0 * M_PI * f * i / fs));
    shockhost::UploadWaveform(&s, tone, 65536);
    host::Command play;
    play.code = shockhost::Play;
    play.Word(3, 1).Word(4, 0).Word(5, 0).Float(6, 0.0f);
    ASSERT_EQ(s.Send(play, 3 * int(1000 * frame / fs) + 10000).status, 1u);
    // Taken just now, at the buffer thread's frame: its next is a frame away.
    const auto taken = Clock::now();
    const std::string path = s.PlayedPath();
    ASSERT_TRUE(Within(3 * frame / fs + 10, [&] {
        shockhost::ReadStatus(&s);  // the host stays in touch meanwhile
        return RecentPeak(path, size_t(0.3 * rate)) > 0.4 * CountsPerVolt;
    })) << "the tone never played";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint32_t timeouts = Statistic(&s, StatShockPostTimeout);

    host::Command second = play;
    second.Word(3, 2);
    // The buffer thread looks once a frame, from the first play's take on.
    ASSERT_LT(std::fmod(std::chrono::duration<double>(Clock::now() - taken).count(), frame / fs) + 2.0, frame / fs)
        << "the second play would meet the buffer thread's next frame";
    const double queue = std::string(program) == VEXUM_DT_PATH ? 2.5 : 0.0;
    e2e::StopRamp judge;
    judge.rate = rate;
    judge.fallDbPerS = 40.0;
    judge.latencyS = 0.6 + queue;
    judge.smooth = size_t(std::ceil(0.5 / f / 0.01)) + 1;  // a slow tone's peaks are half a period apart
    judge.maxSeconds = judge.latencyS + 3.0;
    // The stop is answered once the ramp's silence has played through the
    // queue, and its own stop output for the buffer thread (whose next frame
    // is many seconds away) is left pending within the stop's 4-s limit.
    const size_t trigger = RequestThenStop(&s, second, shockhost::Stop, 0.96, std::max(judge.maxSeconds, 4.0) + 2.5);
    e2e::ExpectStopRamp(PlayedToSilence(path, trigger, rate, judge.latencyS), trigger, judge, "the drive");
    EXPECT_EQ(Statistic(&s, StatShockPostTimeout), timeouts) << "the given-up play counted as a time-out";
    EXPECT_EQ(s.Close(60000), 1);
}

// ---------------------------------------------------------------- sine

// The sine at 10 kHz with 20.48-s frames and 1,024-sample sub-blocks, open
// loop at 700 Hz, level 1; a set point three times higher waits for the sweep
// thread's next frame, and half a second later the host stops the test. The
// drive never rises above what played before, and ramps down at the stop's
// rate from the stop (behind the sound device's 6.6-s ring).
void SineSetPointThenStop() {
    host::Session s;
    if (!OpenPlayed(&s, VEXUM_SIM_PATH)) return;
    constexpr double rate = 10000.0;
    s.Send(sinehost::RateAndLengths(float(rate), 204800, 1024));
    ASSERT_EQ(s.Send(sinehost::Start).status, 1u);
    EXPECT_EQ(s.Send(sinehost::Control(5.0f)).status, 1u);
    EXPECT_EQ(s.Send(sinehost::OpenLoop()).status, 1u);
    EXPECT_EQ(s.Send(sinehost::Sweep(0)).status, 1u);
    ASSERT_EQ(s.Send(sinehost::Point(700.0f, 1.0f), 60000).status, 1u);
    const std::string path = s.PlayedPath();
    // The host stays in touch meanwhile (a silent host is a vanished one).
    ASSERT_TRUE(Within(60, [&] {
        sinehost::Status(&s);
        return RecentPeak(path, 1000) > 0.5 * CountsPerVolt;
    })) << "the drive never played";
    // Played at its level: half a second's peak steady within 2 % for 1.5 s.
    double last = 0;
    int steady = 0;
    ASSERT_TRUE(Within(30, [&] {
        sinehost::Status(&s);
        const double now = RecentPeak(path, size_t(rate / 2));
        steady = now > 0.5 * CountsPerVolt && std::fabs(now - last) <= 0.02 * now ? steady + 1 : 0;
        last = now;
        if (steady < 3) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return steady >= 3;
    })) << "the drive never stood at its level";
    // The set point below must wait: it is sent right after the sweep
    // thread's frame, which its history record marks, so that its next
    // frame is 20 s away.
    sinehost::Status(&s);
    ASSERT_TRUE(Within(30, [&] { return !sinehost::Status(&s).history.empty(); })) << "no frame's history came";
    const auto taken = Clock::now();
    const double before = RecentPeak(path, size_t(rate));
    const uint32_t timeouts = Statistic(&s, StatSinePostTimeout);

    ASSERT_LT(std::chrono::duration<double>(Clock::now() - taken).count(), 5.0);
    e2e::StopRamp judge;
    judge.rate = rate;
    judge.fallDbPerS = 60.0;  // the control words' fall rate B
    judge.latencyS = 64.0 * 1024.0 / rate + 0.2;
    judge.maxSeconds = judge.latencyS + 3.0;
    // Answered once the ramp's silence has played through the ring, not at
    // the sweep thread's next frame.
    const size_t trigger =
        RequestThenStop(&s, sinehost::Point(700.0f, 3.0f), sinehost::Stop, 0.5, judge.maxSeconds + 2.5);
    const std::vector<double> played = PlayedToSilence(path, trigger, rate, judge.latencyS);
    e2e::ExpectStopRamp(played, trigger, judge, "the drive");
    EXPECT_LT(Peak(played, trigger, played.size()), 1.2 * before) << "the given-up set point played";
    EXPECT_EQ(Statistic(&s, StatSinePostTimeout), timeouts) << "the given-up set point counted as a time-out";
    EXPECT_EQ(s.Close(60000), 1);
}

std::vector<Row> Rows() {
    return {
        // 100 Hz with 4,096-sample frames (41 s).
        {"ShockPlayWithFortySecondFrames", [] { ShockPlayThenStop(100.0, 4096, VEXUM_SIM_PATH); }},
        // 100 Hz with 1,024-sample frames (10.24 s), on the board.
        {"ShockPlayWithTenSecondFramesOnTheBoard", [] { ShockPlayThenStop(100.0, 1024, VEXUM_DT_PATH); }},
        {"SineSetPointWithTwentySecondFrames", SineSetPointThenStop},
    };
}

INSTANTIATE_TEST_SUITE_P(StopDuringHandOverRealTime, StopDuringHandOver, testing::ValuesIn(Rows()), RowName);

// Shock's wait for a result polls its hand-over until the result comes (at
// the stream's start) or 4 s pass. Before the stream has started, a stop
// sent behind it must not wait those 4 s: the wait gives way at once.
TEST(StopDuringHandOverWaitResult, ShockWaitForAResultGivesWayToAStop) {
    host::Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH));
    for (uint32_t stopCode : {shockhost::Stop, uint32_t(0x55AA301E)}) {
        SCOPED_TRACE(stopCode);
        host::Command wait;
        wait.code = 0x55AA3024;
        wait.requestId = 9101;
        host::Command stop;
        stop.code = stopCode;
        stop.requestId = 9102;
        ASSERT_TRUE(s.connection().Send(wait));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto sent = Clock::now();
        ASSERT_TRUE(s.connection().Send(stop));
        host::Reply first, second;
        ASSERT_TRUE(s.connection().ReadReply(&first, 10000));
        const double firstAfter = std::chrono::duration<double>(Clock::now() - sent).count();
        EXPECT_EQ(first.requestId, 9101u) << "the answers out of order";
        EXPECT_EQ(first.status, 0u) << "no result without a stream";
        EXPECT_EQ(first.payload.size(), 24u);
        EXPECT_LT(firstAfter, 1.0) << "the wait for a result held the stop back";
        ASSERT_TRUE(s.connection().ReadReply(&second, 10000));
        EXPECT_EQ(second.requestId, 9102u);
        EXPECT_EQ(second.status, 0u) << "nothing runs to stop";
    }
    // Nothing is left waiting: the next wait runs its course.
    const auto begun = Clock::now();
    EXPECT_EQ(s.Send(0x55AA3024, 10000).status, 0u);
    EXPECT_GT(std::chrono::duration<double>(Clock::now() - begun).count(), 3.5);
    EXPECT_EQ(s.Close(), 1);
}

}  // namespace

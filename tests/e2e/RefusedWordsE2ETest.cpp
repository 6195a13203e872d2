// A request answered 0 changes nothing, now or with a later command, judged
// on what the server plays:
//  - sine on the board build with a slow board (the stream stands still
//    2.5 s between its buffers): a sweep-parameter command lowering the
//    level multiplier, answered 0, leaves the drive where it was, and so
//    does the sweep-rate command answered 1 after it, which posts the same
//    mailbox;
//  - shock, on both builds: a capture at a time asking for output level 0,
//    sent while a pulse plays, is answered 0 at once; the pulse plays to its
//    end and the play stays the request last taken. On the simulation build
//    the second output (auxiliary type 2: the play's output level) holds the
//    play's level to the pulse's end; the board build plays the drive alone
//    (its output channel list holds one channel whatever the board offers),
//    so its second channel stays silent even on a board with two.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <ostream>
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

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---------------------------------------------------------------- sine

// The sine status's cycle count moves only when the stream does: on the slow
// board, once per buffer. Answers once it has moved (within `seconds`).
bool StreamMoved(host::Session* s, double seconds) {
    const float from = sinehost::Status(s).cycles;
    const auto begin = Clock::now();
    while (SecondsSince(begin) < seconds) {
        if (sinehost::Status(s).cycles != from) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The drive levels of the history records that arrive within `seconds` (the
// level control's drive as it writes it to the board's queue).
struct Played {
    std::vector<float> drive;
    float LowestDrive() const { return drive.empty() ? -1.0f : *std::min_element(drive.begin(), drive.end()); }
};
Played Records(host::Session* s, double seconds) {
    Played p;
    const auto begin = Clock::now();
    while (SecondsSince(begin) < seconds) {
        for (const sinehost::History& h : sinehost::Status(s).history) p.drive.push_back(h.drive);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return p;
}

host::Command SweepWords(float multiplier) {
    host::Command c = sinehost::Sweep();
    c.Float(3, multiplier);
    return c;
}

void SineMultiplierOnASlowBoard() {
    if (SanitizedBuild) GTEST_SKIP() << "waits tens of seconds on a slowed stream";
    host::Session s;
    ASSERT_TRUE(s.Open(VEXUM_DT_PATH,
                       sinehost::SineSetup({{"VEXUM_DAQ", "speed=0.2;gain=0.5,0,0,0;delay=200,0,0,0"}})));
    s.Send(sinehost::RateAndLengths(40000.0f, 4096, 256));
    ASSERT_EQ(s.Send(sinehost::Start).status, 1u);
    // Open loop: the drive is the demand, level multiplier x set-point level
    // (the drive floor raised above it, so that no response ceiling holds it
    // without a control channel).
    auto taken = [&](const host::Command& c) {
        for (int k = 0; k < 10; ++k)
            if (s.Send(c).status == 1u) return true;
        return false;
    };
    host::Command control = sinehost::Control(5.0f);
    control.Float(4, 5.0f);
    ASSERT_TRUE(taken(control));
    ASSERT_TRUE(taken(sinehost::OpenLoop()));
    ASSERT_TRUE(taken(SweepWords(1.01f)));
    ASSERT_TRUE(taken(sinehost::Point(100.0f, 1.0f)));
    Played played = Records(&s, 8.0);
    ASSERT_FALSE(played.drive.empty());
    ASSERT_NEAR(played.drive.back(), 1.01f, 0.01f) << "the drive never settled: " << testing::PrintToString(played.drive);

    // Right after the stream moved, the next buffer is 2.5 s away: the wait
    // gives up after 2 s of a still stream. Should it be taken after all (a
    // slow machine), the old multiplier goes back and it is tried again.
    bool refused = false;
    for (int attempt = 0; attempt < 6 && !refused; ++attempt) {
        ASSERT_TRUE(StreamMoved(&s, 10.0)) << "the stream stands still for good";
        refused = s.Send(SweepWords(0.25f)).status == 0u;
        if (!refused) {
            ASSERT_TRUE(taken(SweepWords(1.01f)));
        }
    }
    ASSERT_TRUE(refused) << "the sweep words were taken every time";

    host::Reply get = s.Send(0x55AA100B);
    ASSERT_EQ(get.payload.size(), 32u);
    EXPECT_EQ(GetF32(get.payload.data()), 1.01f) << "the read-back shows the refused multiplier";
    played = Records(&s, 6.0);
    EXPECT_NEAR(played.LowestDrive(), 1.01f, 0.01f) << "the refused multiplier played";

    // A sweep rate (frequency held) on the same mailbox, answered 1.
    host::Command rate;
    rate.code = 0x55AA1006;
    rate.Float(3, 0.0f).Float(4, 0.0f).Float(5, 0.0f).Word(6, uint32_t(-1));
    ASSERT_TRUE(taken(rate));
    played = Records(&s, 8.0);
    EXPECT_NEAR(played.LowestDrive(), 1.01f, 0.01f) << "the sweep rate carried the refused multiplier in";
    EXPECT_EQ(s.Send(sinehost::Stop, 120000).status, 1u);
}

// The slowed stream against the clock is the row's subject: it runs beside
// the tests that keep the cpu slots busy.
struct SlowRow {
    std::string name;
    std::function<void()> run;
};

void PrintTo(const SlowRow& row, std::ostream* os) {
    *os << row.name;
}

class RefusedWordsSlow : public testing::TestWithParam<SlowRow> {};

TEST_P(RefusedWordsSlow, AnsweredZeroNeverComesIn) {
    GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(RefusedWordsRealTime, RefusedWordsSlow,
                         testing::Values(SlowRow{"SineMultiplierOnASlowBoard", SineMultiplierOnASlowBoard}),
                         [](const testing::TestParamInfo<SlowRow>& info) { return info.param.name; });

// ---------------------------------------------------------------- shock

// The shock mode at 10 kHz with frames of 1024 and a pulse of 4.1 s (a
// 100-Hz tone of 0.5 V); the second output word carries the play's output
// level (auxiliary type 2). A capture at a time with level 0 while the pulse
// plays is answered 0 at once and changes nothing: a capture taken would end
// the pulse there and put its own level on the second output word.
// `secondPlays`: the build plays the second output word (the simulation
// build); otherwise the played file's second channel must stay silent.
void ShockCaptureDuringPulse(const char* program, const host::Environment& env, bool secondPlays) {
    host::Session s;
    host::SessionSetup setup;
    setup.shakerIniText = host::FlatPlantShakerIni;
    setup.capturePlayed = true;
    setup.env = env;
    ASSERT_TRUE(s.Open(program, setup));
    host::Command aux;
    aux.code = 0x55AAF027;
    aux.Word(3, 2).Word(4, 0).Float(5, 0.0f).Float(6, 0.0f).Float(7, 0.0f).Float(8, 0.0f).Float(9, 0.0f);
    ASSERT_EQ(s.Send(aux).status, 1u);
    const int32_t N = 40 * 1024;
    shockhost::StartMode(&s, N);
    std::vector<float> tone(static_cast<size_t>(N), 0.0f);
    for (int32_t i = 0; i < N; ++i) tone[size_t(i)] = 0.5f * float(std::sin(2.0 * M_PI * 100.0 * i / shockhost::Fs));
    shockhost::UploadWaveform(&s, tone, 8192);

    const std::string path = s.PlayedPath();
    const float level = 2.0f;
    host::Command play;
    play.code = shockhost::Play;
    const int32_t playTag = 1, captureTag = 2;
    play.Word(3, uint32_t(playTag)).Word(4, 0).Word(5, 0).Float(6, level);
    ASSERT_EQ(s.Send(play).status, 1u);
    // Once the buffer thread has begun to cut the pulse (the drive word's
    // drive-on bit; the output's queue plays it seconds later), the capture
    // at a time.
    const auto begin = Clock::now();
    bool playing = false;
    while (!playing && SecondsSince(begin) < 20.0) {
        playing = (shockhost::ReadStatus(&s).driveWord & 0x2000u) != 0;
        if (!playing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(playing) << "the pulse never began";
    host::Command capture;
    capture.code = 0x55AA301C;
    capture.Word(3, uint32_t(captureTag)).Word(4, 1).Word(5, 1).Float(6, 0.0f);
    const auto sent = Clock::now();
    EXPECT_EQ(s.Send(capture).status, 0u);
    EXPECT_LT(SecondsSince(sent), 1.0) << "not answered at once";

    // Until the pulse has played out on the drive: first heard, then silent.
    auto peak = [&](size_t frames) {
        double p = 0.0;
        for (double x : host::PlayedTail(path, 0, frames)) p = std::max(p, std::fabs(x));
        return p;
    };
    bool heard = false, ended = false;
    while (!ended && SecondsSince(begin) < 40.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!heard) heard = peak(256) > 0.25 * CountsPerVolt;
        else ended = peak(4096) < 0.02 * CountsPerVolt;
    }
    ASSERT_TRUE(ended) << "the pulse never played out";
    const std::vector<double> second = host::PlayedChannel(path, 1), drive = host::PlayedChannel(path, 0);
    // The pulse on the drive: from its first to its last sample above a
    // tenth of its amplitude; inside it (less a packet at each end) the
    // second output holds the play's level.
    const double edge = 0.05 * CountsPerVolt;
    size_t first = drive.size(), last = 0;
    for (size_t i = 0; i < drive.size(); ++i)
        if (std::fabs(drive[i]) > edge) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, last) << "no pulse in the played drive";
    // The whole pulse, two board samples per sample, less at most a period
    // of the tone at each end (its samples below the edge).
    const size_t whole = size_t(2 * N), period = size_t(2 * shockhost::Fs / 100.0);
    EXPECT_GT(last - first, whole - 2 * period) << "the pulse was cut short";
    EXPECT_EQ(shockhost::ReadStatus(&s).tag, playTag) << "the capture was taken";
    if (secondPlays) {
        const size_t margin = 2048;
        double lowest = 1e30;
        size_t at = 0;
        for (size_t i = first + margin; i + margin < last && i < second.size(); ++i)
            if (second[i] < lowest) {
                lowest = second[i];
                at = i;
            }
        EXPECT_GT(lowest, 0.95 * level * CountsPerVolt)
            << "the second output left the play's level at " << (at - first) << " samples into the pulse";
    } else {
        double loudest = 0.0;
        for (double x : second) loudest = std::max(loudest, std::fabs(x));
        EXPECT_EQ(loudest, 0.0) << "the board build played something on a second channel";
    }
    shockhost::Finish(&s);
}

TEST(RefusedWordsSim, ShockCaptureAnsweredZeroLeavesTheSecondOutput) {
    ShockCaptureDuringPulse(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "2"}}, true);
}

// The board offers two output channels; the loopback is not the identity.
TEST(RefusedWordsBoard, ShockCaptureAnsweredZeroLeavesThePulse) {
    ShockCaptureDuringPulse(VEXUM_DT_PATH, {{"VEXUM_DAQ", "outputs=2;speed=4;gain=0.5,0,0,0;delay=200,0,0,0"}},
                            false);
}

}  // namespace

// A board restart in the modes on the multirate chain (random, replay,
// shock), on the board build with a loopback that is not the identity (gain
// 0.3, a delay of 300 samples): a board notification in the middle of a
// settled run makes the I/O thread stop and start the board again. The stop
// cuts the output (what the board had queued is gone), and the restarted
// board plays its own queue of silent buffers, about two seconds, before the
// first drive written after the restart. Judged on the played output: after
// that silence the level rises from nothing no faster than the mode's up
// rate (a step to the old level would be a jolt on the table), never above
// the level before the restart by more than 2 dB, and is back within 3 dB of
// it within 15 s without collapsing on the way (the loops must not act on
// the silent inputs the restarted board answers first).
//
// A random row with a sine tone also judges the tone: it comes back from
// the silence with the drive, through the gain it has (never towards its
// ceiling), and its response, as its status reports it while the host polls,
// never stands more than 1.5 dB over its scheduled amplitude.
//
// The simulation build has no twin here: its board is never restarted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/ReplayHost.h"
#include "tests/host/DataHost.h"
#include "tests/host/PlayedDrive.h"
#include "tests/host/Session.h"

namespace {

enum class Mode { Random, Replay, Shock };

struct Row {
    const char* name;
    Mode mode;
    int notifyAfter;    // input buffers (about 0.5 s each) before the notification
    const char* notify; // the notification and the subsystem that sends it
    int driveMode = 1;  // random: 1, or 2 where the I/O thread also follows the control level
    bool tone = false;  // random: a sine tone on the random drive
    float correctionGain = 0.0f;  // replay: the correction's gains in a closed loop; 0: open loop
};

const Row Rows[] = {
    {"Random", Mode::Random, 70, "1137@in", 1},
    {"RandomLevelFollowingOutputUnderrun", Mode::Random, 70, "1125@out", 2},
    {"RandomWithTone", Mode::Random, 70, "1137@in", 1, true},
    {"Replay", Mode::Replay, 50, "1137@in"},
    {"ReplayClosedLoop", Mode::Replay, 80, "1137@in", 1, false, 0.05f},
    {"Shock", Mode::Shock, 24, "1137@in"},
};

constexpr double BoardRate = 20000.0;  // every row runs at 10 kHz, the board at twice that
constexpr double VoltsPerCount = 10.0 / 32767.0;
constexpr double UpRate = 20.0;  // dB/s: every row's rise (random's and replay's up rates, shock's abort rate)
constexpr int Speed = 4;

// RMS (counts) of each whole window of `window` samples.
std::vector<double> WindowRms(const std::vector<double>& x, size_t from, size_t window) {
    std::vector<double> r;
    for (size_t at = from; at + window <= x.size(); at += window) {
        double s = 0.0;
        for (size_t i = at; i < at + window; ++i) s += x[i] * x[i];
        r.push_back(std::sqrt(s / double(window)));
    }
    return r;
}

double Db(double x) {
    return 20.0 * std::log10(std::max(x, 1e-6));
}

// The restart as the played output shows it: the drive playing, then at
// least 1.5 s of silence (the board's queue after its restart), then the
// drive again. Positions in board samples.
struct Gap {
    bool found = false;
    size_t begin = 0, end = 0;  // the silence: [begin, end)
};

Gap FindGap(const std::vector<double>& x) {
    const size_t w = size_t(BoardRate / 100);  // 10 ms
    const std::vector<double> r = WindowRms(x, 0, w);
    constexpr double Silent = 0.5, Loud = 30.0;
    bool loud = false;
    for (size_t i = 0; i < r.size(); ++i) {
        if (r[i] > Loud) loud = true;
        if (!loud || r[i] > Silent) continue;
        size_t j = i;
        while (j < r.size() && r[j] <= Silent) ++j;
        if (j < r.size() && double(j - i) * 0.01 >= 1.5) return {true, i * w, j * w};
        i = j;
    }
    return {};
}

// The played output around the restart: V RMS per 0.5 s from 3 s before the
// silence to 16 s after it.
std::string Trace(const std::vector<double>& x, const Gap& gap) {
    const size_t half = size_t(BoardRate / 2);
    const size_t from = gap.begin > 6 * half ? gap.begin - 6 * half : 0;
    std::string out;
    char buf[32];
    const std::vector<double> r = WindowRms(x, from, half);
    for (size_t i = 0; i < r.size() && from + i * half < gap.end + 32 * half; ++i) {
        std::snprintf(buf, sizeof buf, "%s%.3f", i == 0 ? "" : " ", r[i] * VoltsPerCount);
        out += buf;
    }
    return out;
}

// The judge of the played output around the restart.
void ExpectRiseFromSilence(const std::vector<double>& x, const std::string& what) {
    const Gap gap = FindGap(x);
    ASSERT_TRUE(gap.found) << what << ": no restart silence in " << x.size() << " played samples";
    const std::string trace = Trace(x, gap);
    std::printf("[ trace    ] %s (V RMS per 0.5 s, from 3 s before the silence): %s\n", what.c_str(), trace.c_str());
    const size_t half = size_t(BoardRate / 2);
    ASSERT_GE(gap.begin, 5 * half);
    ASSERT_GE(x.size(), gap.end + 32 * half) << what << ": the capture ends too early";
    // The level before: the 2 s before the cut.
    const std::vector<double> last(x.begin() + long(gap.begin - 4 * half), x.begin() + long(gap.begin));
    double sum = 0.0;
    for (double v : last) sum += v * v;
    const double before = std::sqrt(sum / double(last.size()));
    ASSERT_GT(before * VoltsPerCount, 0.05) << what << ": the drive before the restart";

    // The rise: each 0.1-s window no louder than a ramp at the up rate from
    // silence (1 count) at the silence's end, with 6 dB for the windows'
    // scatter.
    const size_t tenth = size_t(BoardRate / 10);
    const std::vector<double> fine = WindowRms(x, gap.end, tenth);
    for (size_t i = 0; i < fine.size() && i < 160; ++i) {
        const double bound = Db(1.0) + UpRate * 0.1 * double(i + 1) + 6.0;
        EXPECT_LE(Db(fine[i]), bound) << what << ": " << 0.1 * double(i) << " s after the silence the level "
                                      << fine[i] * VoltsPerCount << " V RMS rose faster than " << UpRate
                                      << " dB/s; trace " << trace;
        if (Db(fine[i]) > bound) break;
    }
    // Never more than 2 dB over the level before; back within 3 dB within
    // 15 s; and no collapse: once the level has come within 40 dB of the
    // level before, it never falls 6 dB under the highest it has reached
    // since, to 16 s.
    const std::vector<double> coarse = WindowRms(x, gap.end, half);
    size_t back = coarse.size();
    bool over = false, collapsed = false;
    double highest = 0.0;
    for (size_t i = 0; i < coarse.size() && i < 32; ++i) {
        if (Db(coarse[i]) >= Db(before) - 40.0) highest = std::max(highest, coarse[i]);
        if (!over && Db(coarse[i]) > Db(before) + 2.0) {
            over = true;
            ADD_FAILURE() << what << ": " << 0.5 * double(i) << " s after the silence, "
                          << coarse[i] * VoltsPerCount << " V RMS is over the level before ("
                          << before * VoltsPerCount << " V RMS) by more than 2 dB; trace " << trace;
        }
        if (back == coarse.size() && std::fabs(Db(coarse[i]) - Db(before)) <= 3.0) back = i;
        if (highest > 0.0 && !collapsed && Db(coarse[i]) < Db(highest) - 6.0) {
            collapsed = true;
            ADD_FAILURE() << what << ": the level collapsed " << 0.5 * double(i) << " s after the silence; trace "
                          << trace;
        }
    }
    EXPECT_LE(double(back) * 0.5, 15.0) << what << ": not back within 3 dB of " << before * VoltsPerCount
                                         << " V RMS within 15 s; trace " << trace;
}

class BoardRestart : public replayhost::ReplayHost, public ::testing::WithParamInterface<Row> {
protected:
    replayhost::Program Which() const override { return replayhost::Programs[1]; }
    void SetUp() override {
        const Row& row = GetParam();
        host::SessionSetup setup;
        setup.env = {{"VEXUM_DAQ", "gain=0.3,0.3,0.3,0.3;delay=300,300,300,300;dc=0,0,0,0;speed=" +
                                       std::to_string(Speed) + ";notify=" + row.notify + ":" +
                                       std::to_string(row.notifyAfter)}};
        setup.shakerIniText = host::FlatPlantShakerIni;
        setup.capturePlayed = true;
        ASSERT_TRUE(s_.Open(VEXUM_DT_PATH, setup));
    }
    // Waits (polling the mode's status, as a host does) until the played
    // output holds the restart and 18 s after it; answers it.
    // Each status reply goes to `each` where there is one.
    std::vector<double> WaitPlayed(uint32_t statusCode, const std::function<void(const host::Reply&)>& each = {}) {
        const size_t want = size_t(double(GetParam().notifyAfter) * 0.512 * BoardRate + 22 * BoardRate);
        host::WaitFor(
            [&] {
                const host::Reply r = s_.Send(statusCode);
                if (each) each(r);
                return host::PlayedFrames(s_.PlayedPath()) >= want;
            },
            2400);
        return host::PlayedDrive(s_.PlayedPath());
    }
    void RunRandom();
    void RunReplay();
    void RunShock();
    // Restarts counted in the statistics.
    uint32_t Restarts() {
        host::Reply r = s_.Send(0x55AAF023);
        return r.payload.size() == 280u ? GetU32(r.payload.data() + 8) : 0u;
    }
};

void BoardRestart::RunRandom() {
    constexpr uint32_t Start = 0x55AA2000, Stop = 0x55AA2001, Status = 0x55AA200C;
    host::Command cfg;
    cfg.code = 0x55AA2016;
    cfg.Float(3, 10000.0f).Word(4, 2000).Word(5, 2048).Word(6, 1024).Word(7, 512).Word(8, 0x00010001);
    ASSERT_EQ(s_.Send(cfg).status, 1u);
    ASSERT_EQ(s_.Send(Start).status, 1u);
    host::Command ref;
    ref.code = 0x55AA2002;
    ref.Float(3, 1e20f).Float(4, 1e20f);
    ref.payload.assign(32, 0);
    PutF32(ref.payload.data(), 50.0f);
    PutF32(ref.payload.data() + 4, 1500.0f);
    // With a tone, the random a hundred times weaker, so that the tone's
    // measurement is not the background in its band.
    const float psd = GetParam().tone ? 1e-6f : 1e-4f;
    PutF32(ref.payload.data() + 8, psd);
    PutF32(ref.payload.data() + 12, psd);
    ASSERT_EQ(s_.Send(ref).status, 1u);
    host::Command ch;
    ch.code = 0x55AA200E;
    ch.Float(7, 1.0f);
    ASSERT_EQ(s_.Send(ch).status, 1u);
    host::Command ctl;
    ctl.code = 0x55AA2008;
    ctl.Float(5, 1.0f).Float(6, 1.0f).Float(7, 0.3f).Float(8, 8.0f).Float(10, 1e20f).Float(11, 1e20f).Float(12, 1e20f);
    ASSERT_EQ(s_.Send(ctl).status, 1u);
    // Decay 20 dB/s, start-up and level rates 20 dB/s, the drive at most
    // a hundred times the response over the lowest level 1e-4, highest
    // level 100.
    host::Command lev;
    lev.code = 0x55AA2009;
    lev.Float(3, 20.0f).Float(4, float(UpRate)).Float(5, float(UpRate)).Float(6, 1.0f).Float(10, 0.0f);
    lev.Float(11, 100.0f).Float(13, 1e-4f).Float(14, 100.0f).Float(15, 1.0f).Word(18, uint32_t(GetParam().driveMode));
    ASSERT_EQ(s_.Send(lev).status, 1u);
    host::Command run;
    run.code = 0x55AA2004;
    ASSERT_EQ(s_.Send(run).status, 1u);
    const bool tone = GetParam().tone;
    if (tone) {
        // Tone 0 held at 300 Hz with a response amplitude of 0.2, rising at
        // the drive's up rate and fading at 20 dB/s.
        host::Command c;
        c.code = 0x55AA2019;
        c.Word(3, 0).Word(4, 2).Word(5, 0).Float(6, 0.0f);
        c.Float(7, 1.0f).Float(8, 4.0f).Float(9, 10.0f).Float(10, 0.1f).Float(11, 100.0f).Float(12, 20.0f);
        c.Float(13, float(UpRate));
        c.payload.assign(32, 0);
        for (int k = 0; k < 2; ++k) {
            PutI32(c.payload.data() + 16 * k, 1);
            PutF32(c.payload.data() + 16 * k + 4, 1.0f);
            PutF32(c.payload.data() + 16 * k + 8, 300.0f);
            PutF32(c.payload.data() + 16 * k + 12, 0.2f);
        }
        ASSERT_EQ(s_.Send(c).status, 1u);
        host::Command on;
        on.code = 0x55AA201A;
        on.Word(3, 1).Word(4, 1).Word(5, 1).Word(6, 0);
        s_.Send(on);
    }
    // The tone's status (enabled, segment, frequency, drive, scheduled,
    // measured) after the bands' records: the highest measured response
    // over the scheduled amplitude, and whether it sounded.
    double toneOver = 0.0;
    float toneMeasured = 0.0f;
    const std::vector<double> played = WaitPlayed(Status, [&](const host::Reply& r) {
        if (!tone || r.payload.size() < 244) return;
        const uint32_t bands = GetU32(r.payload.data() + 0xD8), tones = GetU32(r.payload.data() + 0xDC);
        if (tones < 1 || r.payload.size() != 244u + 20u * bands + 24u * tones) return;
        const uint8_t* q = r.payload.data() + 244 + 20 * bands;
        const float scheduled = GetF32(q + 16), measured = GetF32(q + 20);
        toneMeasured = std::max(toneMeasured, measured);
        if (scheduled > 0.0f) toneOver = std::max(toneOver, double(measured) / double(scheduled));
    });
    const host::Reply st = s_.Send(Status);
    ASSERT_GE(st.payload.size(), 0x10u);
    EXPECT_EQ(GetU32(st.payload.data() + 0x0C), 0u) << "fault flags";
    EXPECT_GE(Restarts(), 1u);
    ExpectRiseFromSilence(played, tone ? "random with a tone" : "random");
    if (tone) {
        std::printf("[ tone     ] highest response %.4f, %.2f dB over its schedule\n", toneMeasured,
                    Db(toneOver));
        EXPECT_GT(toneMeasured, 0.1f) << "the tone never sounded";
        EXPECT_LE(Db(toneOver), 1.5) << "the tone's response over its scheduled amplitude";
    }
    EXPECT_EQ(s_.Send(Stop).status, 1u);
}

void BoardRestart::RunReplay() {
    using namespace replayhost;
    std::vector<float> field(static_cast<size_t>(SourceLength));
    for (int32_t i = 0; i < SourceLength; ++i) field[size_t(i)] = Field(i);
    StartMode(field, 1.0f);
    // Closed, the correction (its magnitude and phase gains as a host sets
    // them, averaging over 2 frames, the band 100 Hz to 2 kHz) has the run's
    // first 40 s to make up the loopback's gain; the silent frames the
    // restarted board answers first must not move it.
    const float correction = GetParam().correctionGain;
    if (correction > 0.0f) {
        host::Command control;
        control.code = 0x55AA4008;
        control.Word(3, 0).Float(4, correction).Float(5, correction).Float(6, 2.0f).Float(7, 10.0f);
        control.Float(8, 1.0f).Float(9, 2.0f).Float(10, 0.0f);
        ASSERT_EQ(s_.Send(control).status, 1u);
        host::Command band;
        band.code = 0x55AA401C;
        band.Float(3, 100.0f).Float(4, 2000.0f).Float(5, 3000.0f).Float(6, 4000.0f);
        ASSERT_EQ(s_.Send(band).status, 1u);
    }
    host::Command level = LevelWords(1);
    level.Float(4, float(UpRate)).Float(8, 10.0f).Float(10, 0.2f);
    ASSERT_EQ(s_.Send(level).status, 1u);
    host::Command run;
    run.code = RunCode;
    // From entry 0 with an empty loop stack; open loop unless the row closes it.
    run.Word(3, correction > 0.0f ? 0 : 1).Word(17, 0xFFFFFFFFu);
    ASSERT_EQ(s_.Send(run).status, 1u);
    const std::vector<double> played = WaitPlayed(Status);
    const host::Reply st = s_.Send(Status);
    EXPECT_EQ(StatusWord(st, 3), 0u) << "no fault";
    EXPECT_GE(Restarts(), 1u);
    ExpectRiseFromSilence(played, correction > 0.0f ? "replay closed loop" : "replay");
    EXPECT_EQ(s_.Send(Stop).status, 1u);
}

void BoardRestart::RunShock() {
    constexpr uint32_t Configure = 0x55AA3017, Start = 0x55AA3000, Stop = 0x55AA3001, Play = 0x55AA3004,
                       Upload = 0x55AA3006, Status = 0x55AA300C;
    // A pulse of 40 s: a 200-Hz sine at 1 V peak with 0.1-s ends.
    constexpr int32_t N = 400 * 1024;
    host::Command cfg;
    cfg.code = Configure;
    cfg.Float(3, 10000.0f).Word(4, 2000).Word(5, uint32_t(N)).Word(6, 1024).Word(7, 1024);
    s_.Send(cfg);
    ASSERT_EQ(s_.Send(Start).status, 1u);
    constexpr size_t Piece = 16384;
    for (size_t at = 0; at < size_t(N); at += Piece) {
        const size_t n = std::min(Piece, size_t(N) - at);
        host::Command up;
        up.code = Upload;
        up.Word(3, uint32_t(at)).Word(4, 0);
        up.payload.resize(4 * n);
        for (size_t i = 0; i < n; ++i) {
            const double k = double(at + i);
            const double edge = std::min({1.0, k / 1000.0, (double(N) - k) / 1000.0});
            PutF32(up.payload.data() + 4 * i, float(edge * std::sin(2.0 * M_PI * 200.0 * k / 10000.0)));
        }
        ASSERT_EQ(s_.Send(up).status, 1u);
    }
    host::Command play;
    play.code = Play;
    play.Word(3, 1).Word(4, 0).Word(5, 0).Float(6, 0.0f);
    ASSERT_EQ(s_.Send(play).status, 1u);
    const std::vector<double> played = WaitPlayed(Status);
    const host::Reply st = s_.Send(Status);
    ASSERT_EQ(st.payload.size(), 192u);
    EXPECT_EQ(GetU32(st.payload.data() + 12), 0u) << "fault flags";
    EXPECT_GE(Restarts(), 1u);
    ExpectRiseFromSilence(played, "shock");
    EXPECT_EQ(s_.Send(Stop).status, 1u);
}

TEST_P(BoardRestart, TheDriveRisesFromTheSilenceAtItsUpRateAndComesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a minute of clock-paced stream";
#endif
    switch (GetParam().mode) {
    case Mode::Random: RunRandom(); break;
    case Mode::Replay: RunReplay(); break;
    case Mode::Shock: RunShock(); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Chain, BoardRestart, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace

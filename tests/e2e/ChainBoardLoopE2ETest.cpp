// The modes on the multirate chain (random, shock and replay) closed through
// the software board's loopback on the board build, beside their twins on the
// simulation build with a flat plant. The board's output queue puts four
// buffers (about two seconds) between a drive packet and the inputs that
// answer it, and the modes line their drive up with the response by it: the
// records' drive column and input 1 describe the same instant, the random
// loop reaches its reference, a timed shock pulse comes back in the capture
// at its waveform's index, and the replay correction reaches the recording.
// A delay of the loopback itself (its `delay=` key) stays the plant's own:
// the records show it between the drive and the input, and the loops still
// close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/ReplayHost.h"
#include "tests/e2e/ShockHost.h"
#include "tests/host/DataHost.h"
#include "tests/host/Session.h"

namespace {

using replayhost::BestMatch;
using replayhost::Match;
using replayhost::Program;

// A row: the program and the loopback's own delay in board samples (the
// board runs at twice the control rate of every row here).
struct Row {
    Program program;
    int32_t delay;
};

std::string RowName(const testing::TestParamInfo<Row>& info) {
    return replayhost::ProgramName(info.param.program) + (info.param.delay > 0 ? "Delayed" : "");
}

const Row Rows[] = {{replayhost::Programs[0], 0}, {replayhost::Programs[1], 0}, {replayhost::Programs[1], 200}};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int SanitizedSpeedMax = 2;
#else
constexpr int SanitizedSpeedMax = 1 << 20;
#endif

// Faster than real time: the alignment is the stream's, not the clock's. A
// sanitizer's slowness cannot keep the control thread up with a stream sped
// up much: frames it misses leave the loop short of its updates, which says
// nothing about the alignment, so those builds run at twice real time at most.
host::SessionSetup LoopSetup(const Row& row, int speed) {
    speed = std::min(speed, SanitizedSpeedMax);
    host::SessionSetup setup;
    const std::string d = std::to_string(row.delay), x = std::to_string(speed);
    setup.env = {{"VEXUM_DAQ", "gain=1,1,1,1;delay=" + d + "," + d + "," + d + "," + d + ";dc=0,0,0,0;speed=" + x},
                 {"VEXUM_WAVE_SPEED", x}};
    setup.shakerIniText = host::FlatPlantShakerIni;
    return setup;
}

// Records of columns 0 (input 1) and 4 (the drive), joined in stream order.
struct Pair {
    std::vector<float> input1, drive;
};
Pair JoinPair(const std::vector<host::ReceivedRecord>& records) {
    Pair p;
    for (const auto& r : records) {
        if (r.slotMask != 0x11u || r.floats.size() % 2 != 0) continue;
        const size_t len = r.floats.size() / 2;
        p.input1.insert(p.input1.end(), r.floats.begin(), r.floats.begin() + long(len));
        p.drive.insert(p.drive.end(), r.floats.begin() + long(len), r.floats.end());
    }
    return p;
}

host::Command RecordsOfInput1AndDrive() {
    host::Command c;
    c.code = 0x55AAF01D;
    c.Word(5, 0).Word(6, 1).Word(10, 1);
    return c;
}

// Input 1 against the drive column over [from, to): the lag is the
// loopback's own delay (at the control rate) within one board packet, and
// input 1 is the drive at the loopback's gain of 1.
void ExpectLinedUp(const Pair& p, size_t from, size_t to, int32_t delaySamples, int32_t packet) {
    ASSERT_LE(to, p.input1.size());
    const Match m = BestMatch(p.input1, p.drive, from, to, -packet - 8, delaySamples + packet + 8);
    EXPECT_LE(std::abs(m.lag - delaySamples), packet) << "input 1 lags the drive column by " << m.lag;
    EXPECT_LE(std::abs(m.lag - delaySamples), 1) << "to the sample, in fact";
    EXPECT_LT(m.error, 0.05);
    EXPECT_NEAR(m.gain, 1.0, 0.05);
}

// ---------------------------------------------------------------------------
// Random

class ChainBoardLoopRandom : public ::testing::TestWithParam<Row> {};

// 1e-6 per Hz from 50 to 1,500 Hz at 10 kHz, frames of 4,096, averaging over
// 64 frames (the averaged spectrum then scatters about half a dB). Within 60 s of stream every line of the band is within 3 dB of
// the reference and the drive was never held at its ceiling (as it was when
// the drive was compared with the response of a packet two seconds older);
// the records' drive column and input 1 line up.
TEST_P(ChainBoardLoopRandom, ClosedLoopReachesTheReferenceAndTheRecordsLineUp) {
    const Row row = GetParam();
    // A minute of stream at twice real time, whose subject is the loop's
    // convergence against the stream: the random loop's code runs under the
    // sanitizers in the closed-loop and stop-path rows.
    if (SanitizedSpeedMax < 8) GTEST_SKIP() << "runs in the optimised build";
    constexpr int N = 4096, H = N / 2;
    constexpr double Fs = 10000.0, df = Fs / N;
    constexpr float Psd = 1e-6f;
    constexpr int32_t Packet = 256;  // the board packet of 512 at Fs
    host::Session s;
    ASSERT_TRUE(s.Open(row.program.path, LoopSetup(row, 8)));
    host::Command cfg;
    cfg.code = 0x55AA2016;
    cfg.Float(3, float(Fs)).Word(4, 2000).Word(5, N).Word(6, 1024).Word(7, 512).Word(8, 0x00010001);
    EXPECT_EQ(s.Send(cfg).status, 1u);
    host::Command start;
    start.code = 0x55AA2000;
    ASSERT_EQ(s.Send(start).status, 1u);
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    EXPECT_EQ(s.Send(RecordsOfInput1AndDrive()).status, 1u);
    s.Send(0x55AAF01F);

    host::Command ref;
    ref.code = 0x55AA2002;
    ref.Float(3, 1e20f).Float(4, 1e20f);
    ref.payload.resize(32);
    const float f[2] = {50.0f, 1500.0f};
    for (int i = 0; i < 2; ++i) {
        PutF32(ref.payload.data() + 4 * i, f[i]);
        PutF32(ref.payload.data() + 8 + 4 * i, Psd);
    }
    EXPECT_EQ(s.Send(ref).status, 1u);
    host::Command ch;
    ch.code = 0x55AA200E;
    ch.Float(7, 1.0f);
    EXPECT_EQ(s.Send(ch).status, 1u);
    host::Command ctl;
    ctl.code = 0x55AA2008;
    ctl.Float(5, 1.0f).Float(6, 1.0f).Float(7, 0.3f).Float(8, 64.0f).Float(10, 1e20f).Float(11, 1e20f).Float(12, 1e20f);
    EXPECT_EQ(s.Send(ctl).status, 1u);
    host::Command lev;
    lev.code = 0x55AA2009;
    lev.Float(3, 20.0f).Float(4, 60.0f).Float(5, 60.0f).Float(6, 1.0f).Float(13, 1e-4f).Float(14, 100.0f);
    lev.Float(15, 1.0f).Float(11, 1e6f).Word(18, 1);
    EXPECT_EQ(s.Send(lev).status, 1u);
    const size_t runFrom = JoinPair(data.Records()).drive.size();
    host::Command run;
    run.code = 0x55AA2004;
    EXPECT_EQ(s.Send(run).status, 1u);

    // 60 s of stream from the run on, by the records.
    host::Command status;
    status.code = 0x55AA200C;
    const size_t end = runFrom + size_t(60 * Fs);
    EXPECT_TRUE(host::WaitFor(
        [&] {
            s.Send(status);  // as a host does
            return JoinPair(data.Records()).drive.size() >= end;
        },
        1200));
    host::Command td;
    td.code = 0x55AA2015;
    td.Word(3, 16 * N);
    host::Reply t = s.Send(td);
    host::Reply st = s.Send(status);
    ASSERT_EQ(t.payload.size(), size_t(16 * N));
    ASSERT_GE(st.payload.size(), 0x10u);
    EXPECT_EQ(GetU32(st.payload.data() + 0x0C), 0u) << "fault flags";
    EXPECT_NE(GetU32(st.payload.data()) & 0x2000u, 0u) << "the drive is on";
    EXPECT_EQ(GetU32(st.payload.data() + 0x08) & 0x80u, 0u) << "the drive was held at its highest level";
    const int first = int(std::ceil(50.0 / df)), last = int(std::floor(1500.0 / df));
    double worst = 0.0;
    for (int k = first; k <= last; ++k) {
        const double control = GetF32(t.payload.data() + 4 * (2 * H + k));
        const double dev = 10.0 * std::log10(control / Psd);
        worst = std::max(worst, std::isfinite(dev) ? std::fabs(dev) : HUGE_VAL);
    }
    EXPECT_LT(worst, 3.0) << "dB off the reference at the band's worst line";

    Pair p = JoinPair(data.Records());
    ASSERT_GE(p.drive.size(), end);
    ExpectLinedUp(p, end - 20000, end, row.delay / 2, Packet);
    host::Command stop;
    stop.code = 0x55AA2001;
    EXPECT_EQ(s.Send(stop).status, 1u);
    data.Stop();
    EXPECT_EQ(s.Close(60000), 1);
}

INSTANTIATE_TEST_SUITE_P(Loop, ChainBoardLoopRandom, testing::ValuesIn(Rows), RowName);

// ---------------------------------------------------------------------------
// Shock

class ChainBoardLoopShock : public ::testing::TestWithParam<Row> {};

// A burst of 1 kHz under a Hann window, 400 samples at the start of a
// waveform of 2,048, played a second after the newest frame: the capture the
// host reads holds it from index 0 on (later by the loopback's own delay),
// sample for sample at gain 1; the records' drive column and input 1 line up
// around it.
TEST_P(ChainBoardLoopShock, TimedPlayComesBackInTheCaptureAtItsIndex) {
    const Row row = GetParam();
    constexpr int32_t N = 2048, Burst = 400;
    constexpr int32_t Packet = 256;  // the shock packet rule at 10 kHz: 512 board samples
    host::Session s;
    ASSERT_TRUE(s.Open(row.program.path, LoopSetup(row, 4)));
    ASSERT_NO_FATAL_FAILURE(shockhost::StartMode(&s, N));
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    EXPECT_EQ(s.Send(RecordsOfInput1AndDrive()).status, 1u);
    s.Send(0x55AAF01F);
    std::vector<float> w(static_cast<size_t>(N), 0.0f);
    for (int32_t i = 0; i < Burst; ++i)
        w[size_t(i)] = float(0.5 * std::sin(M_PI * (i + 0.5) / Burst) * std::sin(M_PI * (i + 0.5) / Burst) *
                             std::sin(2.0 * M_PI * 1000.0 * i / shockhost::Fs));
    ASSERT_NO_FATAL_FAILURE(shockhost::UploadWaveform(&s, w, 1024));
    const uint32_t at = s.Send(0x55AA301F).status + uint32_t(83333250.0);
    host::Command play;
    play.code = shockhost::Play;
    play.Word(3, 7).Word(4, at).Word(5, 1).Float(6, 0.0f);
    ASSERT_EQ(s.Send(play).status, 1u);
    shockhost::ShockStatus st =
        shockhost::WaitStatus(&s, [&](const shockhost::ShockStatus& x) { return x.captured >= N; });
    ASSERT_GE(st.captured, N);
    EXPECT_EQ(st.tag, 7);
    EXPECT_EQ(st.faultFlags, 0u);
    const std::vector<float> x = shockhost::ReadCaptured(&s, 0, 0, N);
    ASSERT_EQ(x.size(), size_t(N));
    // The waveform delayed by the loopback's own delay, at the control rate.
    const int32_t delay = row.delay / 2;
    const Match m = BestMatch(x, w, size_t(delay), size_t(N), -8, delay + 8);
    EXPECT_LE(std::abs(m.lag - delay), 1) << "the burst sits at capture index " << m.lag;
    EXPECT_LT(m.error, 0.05);
    EXPECT_NEAR(m.gain, 1.0, 0.05);

    // The records around the burst: the loudest drive sample and a second
    // either side of it, once its response has come.
    Pair p;
    size_t loudest = 0;
    host::WaitFor([&] {
        p = JoinPair(data.Records());
        loudest = size_t(std::max_element(p.drive.begin(), p.drive.end(),
                                          [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                         p.drive.begin());
        return !p.drive.empty() && std::fabs(p.drive[loudest]) > 0.25f && p.drive.size() > loudest + 12000;
    });
    ASSERT_GT(p.drive.size(), loudest + 12000);
    ASSERT_GT(loudest, 2000u);
    ExpectLinedUp(p, loudest - 2000, loudest + 10000, delay, Packet);
    data.Stop();
    shockhost::Finish(&s);
}

INSTANTIATE_TEST_SUITE_P(Loop, ChainBoardLoopShock, testing::ValuesIn(Rows), RowName);

// ---------------------------------------------------------------------------
// Replay

// The replay host's loopback: gain 0.75 on input 1, at four times real time,
// on both programs.
class ChainBoardLoopReplay : public replayhost::ReplayHost, public ::testing::WithParamInterface<Program> {
protected:
    Program Which() const override { return GetParam(); }
};

// Closed loop from the initial level (a fifth of the drive needed): within
// 30 s of stream the control input's level is within 1.5 dB of the delayed
// recording's, sample for sample close to it, and the drive is well under
// its 5-V limit.
TEST_P(ChainBoardLoopReplay, CorrectionReachesTheRecording) {
    StartMode();
    // Magnitude and phase correction gains 0.01 (the defaults): each frame's
    // correction shows in the response one queue later, about 40 frames on
    // the board, and a gain times that many frames well under 1 settles
    // without swinging. Averaging over 2 frames, the band 100 Hz to 2 kHz.
    host::Command control;
    control.code = 0x55AA4008;
    control.Word(3, 0).Float(4, 0.01f).Float(5, 0.01f).Float(6, 2.0f).Float(7, 10.0f).Float(8, 1.0f);
    control.Float(9, 2.0f).Float(10, 0.0f);
    ASSERT_EQ(s_.Send(control).status, 1u);
    host::Command band;
    band.code = 0x55AA401C;
    band.Float(3, 100.0f).Float(4, 2000.0f).Float(5, 3000.0f).Float(6, 4000.0f);
    ASSERT_EQ(s_.Send(band).status, 1u);
    host::Command level = LevelWords(1);
    level.Float(10, 0.2f);
    ASSERT_EQ(s_.Send(level).status, 1u);
    host::Command run;
    run.code = replayhost::RunCode;
    run.Word(3, 0).Word(17, 0xFFFFFFFFu);  // closed loop, from entry 0
    ASSERT_EQ(s_.Send(run).status, 1u);

    constexpr size_t Second = 10000;
    size_t begin = 0;
    bool begun = false;
    EXPECT_TRUE(host::WaitFor(
        [&] {
            s_.Send(replayhost::Status);
            replayhost::Columns c = replayhost::Join(data_.Records());
            for (size_t k = 0; !begun && k < c.reference.size(); ++k)
                if (c.reference[k] != 0.0f) {
                    begin = k;
                    begun = true;
                }
            return begun && c.reference.size() >= begin + 30 * Second;
        },
        1200));
    host::Command spectra;
    spectra.code = 0x55AA4015;
    spectra.Word(3, 16 * replayhost::N);
    host::Reply sp = s_.Send(spectra);
    host::Reply st = s_.Send(replayhost::Status);
    replayhost::Columns c = replayhost::Join(data_.Records());
    ASSERT_TRUE(begun);
    ASSERT_GE(c.reference.size(), begin + 30 * Second);
    EXPECT_EQ(replayhost::StatusWord(st, 3), 0u) << "no fault";
    const size_t to = begin + 30 * Second, from = to - Second;
    double ss = 0.0, rr = 0.0, peak = 0.0;
    for (size_t i = from; i < to; ++i) {
        ss += double(c.input1[i]) * c.input1[i];
        rr += double(c.reference[i]) * c.reference[i];
        peak = std::max(peak, double(std::fabs(c.drive[i])));
    }
    EXPECT_LT(std::fabs(10.0 * std::log10(ss / rr)), 1.5) << "dB between the control and the recording";
    EXPECT_LT(peak, 2.5) << "the drive's peak (limit 5)";
    // Each of the recording's three tones (313, 731 and 1,613 Hz), by the
    // power of the lines around it, in the control as in the recording.
    constexpr int K = replayhost::N / 2;
    ASSERT_EQ(sp.payload.size(), size_t(16 * replayhost::N));
    for (double tone : {313.0, 731.0, 1613.0}) {
        const int centre = int(std::lround(tone * replayhost::N / double(replayhost::Fs)));
        double in = 0.0, ref = 0.0;
        for (int j = centre - 3; j <= centre + 3; ++j) {
            in += GetF32(sp.payload.data() + 4 * j);
            ref += GetF32(sp.payload.data() + 4 * (4 * K + j));
        }
        EXPECT_LT(std::fabs(10.0 * std::log10(in / ref)), 1.5) << "dB off the recording at " << tone << " Hz";
    }
    // The drive column and input 1 describe the same instant: input 1 is the
    // drive at the loopback's gain.
    const Match m = BestMatch(c.input1, c.drive, from, to, -300, 300);
    EXPECT_LE(std::abs(m.lag), 1);
    EXPECT_NEAR(m.gain, GetParam().simulation ? 1.0 : replayhost::LoopbackGain, 0.03);
    EXPECT_EQ(s_.Send(replayhost::Stop, 60000).status, 1u);
}

INSTANTIATE_TEST_SUITE_P(Loop, ChainBoardLoopReplay, testing::ValuesIn(replayhost::Programs),
                         [](const testing::TestParamInfo<Program>& i) { return replayhost::ProgramName(i.param); });

}  // namespace

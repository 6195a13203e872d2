// The replay correction across the board build's output queue: the response
// the correction measures answers drive made about forty frames earlier (the
// queue's two seconds at 10 kHz in 512-sample frames). Closed through the
// software board's loopback (gain 0.3 and a delay of its own) on the board
// build, beside the simulation build's flat plant of the same gain, at the
// correction gains a host uses on the simulation build: the control input
// comes within 1.5 dB of the recording and the drive settles at what the
// plant needs, off its limit, on both programs alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/ReplayHost.h"
#include "tests/host/PlayedDrive.h"

namespace {

using namespace replayhost;

constexpr double PlantGain = 0.3;
constexpr float DriveLimit = 2.5f;      // V RMS
constexpr double CountsPerVolt = 3276.8;  // the played captures' 16-bit words, 10 V full scale
constexpr int32_t LoopbackDelay = 300;  // board samples (the board runs at twice the control rate)
constexpr uint32_t DriveLimited = 0x80;
constexpr size_t Second = 10000;        // records at the control rate

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int Speed = 2;
constexpr bool SanitizedBuild = true;
// A sanitized server on a loaded machine can fall a whole queue behind the
// board's clock: the board would lose the period its output ran dry in and
// restart, and the row would judge replay's rise from that restart instead
// of the correction across the queue. Here the board's clock waits for it.
constexpr const char* Xrun = ";xrun=hold";
#else
constexpr int Speed = 4;
constexpr bool SanitizedBuild = false;
constexpr const char* Xrun = "";
#endif

// Band noise, 150 Hz to 1.8 kHz, 0.3 RMS, 6 s long (the playlist loops it):
// white noise from a fixed sequence through a high-pass and a low-pass biquad.
std::vector<float> BandNoise() {
    constexpr int32_t Length = 60000;
    struct Biquad {
        double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        double Step(double x) {
            const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    auto make = [](double f, bool high) {
        const double w = 2.0 * M_PI * f / Fs, alpha = std::sin(w) / std::sqrt(2.0), c = std::cos(w);
        const double a0 = 1.0 + alpha;
        const double b1 = high ? -(1.0 + c) : 1.0 - c, b0 = high ? (1.0 + c) / 2.0 : (1.0 - c) / 2.0;
        return Biquad{b0 / a0, b1 / a0, b0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
    };
    Biquad high = make(150.0, true), low = make(1800.0, false);
    std::vector<double> x(size_t(Length) + 2000);
    uint32_t state = 2024;
    for (double& v : x) {
        state = state * 1664525u + 1013904223u;
        v = low.Step(high.Step(double(state >> 8) / double(1u << 24) - 0.5));
    }
    // The filters' start left behind.
    x.erase(x.begin(), x.begin() + 2000);
    double ss = 0.0;
    for (double v : x) ss += v * v;
    const double scale = 0.3 / std::sqrt(ss / double(x.size()));
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = float(x[i] * scale);
    return out;
}

double Rms(const std::vector<float>& x, size_t from, size_t to) {
    double s = 0.0;
    for (size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(to - from));
}

struct Row {
    Program program;
    float gain;  // magnitude and phase correction gain
};

std::string RowName(const testing::TestParamInfo<Row>& i) {
    const int hundredths = int(std::lround(i.param.gain * 100.0f));
    return ProgramName(i.param.program) + "Gain" + (hundredths < 10 ? "0" : "") + std::to_string(hundredths);
}

class ReplayCorrectionQueue : public ReplayHost, public testing::WithParamInterface<Row> {
protected:
    Program Which() const override { return GetParam().program; }
    void SetUp() override {
        const std::string x = std::to_string(Speed), d = std::to_string(LoopbackDelay);
        host::SessionSetup setup;
        setup.env = {{"VEXUM_DAQ", "gain=0.3,0,0,0;delay=" + d + ",0,0,0;dc=0,0,0,0;speed=" + x + Xrun},
                     {"VEXUM_WAVE_SPEED", x}};
        setup.shakerIniText =
            "[Simulation]\nFilter1=Flat\nFilter2=Flat\nFilter3=Flat\nFilter4=Flat\nBits=31\nBackground=0\n"
            "[Flat]\nPeak1Frequency=0\nGain=0.3\n";
        setup.capturePlayed = true;
        ASSERT_TRUE(s_.Open(Which().path, setup));
    }
};

// A correction uploaded flat (magnitude 1 with the half-frame delay), 10.5 dB
// under what the plant needs, and the run started from it: within 30 s
// of stream every second of the last five has the control input within
// 1.5 dB of the recording; the drive limit stays out of the drive word from
// 20 s on; the drive that played is the recording over the plant's gain,
// far under its limit and never at full scale.
TEST_P(ReplayCorrectionQueue, ConvergesOffTheDriveLimit) {
    const float gain = GetParam().gain;
    // Each row is half a minute of stream; the sanitizers see the correction's
    // ring of past corrections in one board-build row (and in the unit tests).
    if (SanitizedBuild && (GetParam().program.simulation || gain != 0.05f))
        GTEST_SKIP() << "one row of the table runs under the sanitizers";
    const std::vector<float> noise = BandNoise();
    StartMode(noise, 1.0f);
    host::Command band;
    band.code = 0x55AA401C;
    band.Float(3, 100.0f).Float(4, 2000.0f).Float(5, 3000.0f).Float(6, 4000.0f);
    ASSERT_EQ(s_.Send(band).status, 1u);
    // Averaging over 2 frames.
    host::Command control;
    control.code = 0x55AA4008;
    control.Word(3, 0).Float(4, gain).Float(5, gain).Float(6, 2.0f).Float(7, 10.0f).Float(8, 1.0f);
    control.Float(9, 2.0f).Float(10, 0.0f);
    ASSERT_EQ(s_.Send(control).status, 1u);
    std::vector<float> flat(static_cast<size_t>(N));
    for (int32_t j = 0; j < N / 2; ++j) {
        flat[size_t(j)] = 1.0f;
        flat[size_t(N / 2 + j)] = (j & 1) ? float(M_PI) : 0.0f;
    }
    host::Command upload;
    upload.code = 0x55AA401B;
    upload.payload = host::FloatBytes(flat);
    ASSERT_EQ(s_.Send(upload).status, 1u);
    host::Command level = LevelWords(1);
    level.Float(8, 10.0f).Float(11, DriveLimit);
    ASSERT_EQ(s_.Send(level).status, 1u);
    host::Command run;
    run.code = RunCode;
    run.Word(3, 0).Word(17, 0xFFFFFFFFu);  // closed loop, from entry 0, empty loop stack
    ASSERT_EQ(s_.Send(run).status, 1u);

    size_t begin = 0;
    bool begun = false, reset = false;
    Columns c;
    EXPECT_TRUE(host::WaitFor(
        [&] {
            s_.Send(Status);  // as a host does, so that the network watchdog keeps quiet
            c = Join(data_.Records());
            for (size_t k = 0; !begun && k < c.reference.size(); ++k)
                if (c.reference[k] != 0.0f) {
                    begin = k;
                    begun = true;
                }
            // From 20 s on the drive word gathers afresh.
            if (begun && !reset && c.reference.size() >= begin + 20 * Second) {
                EXPECT_EQ(s_.Send(0x55AA401F).status, 0u);
                reset = true;
            }
            return begun && c.reference.size() >= begin + 30 * Second;
        },
        1200));
    const host::Reply st = s_.Send(Status);
    // A board restart (an output that ran dry) would judge the rise from
    // its silence instead of the correction across the queue.
    {
        host::Command q;
        q.code = 0x55AAF023;
        const host::Reply r = s_.Send(q);
        ASSERT_EQ(r.payload.size(), 280u);
        EXPECT_EQ(GetU32(r.payload.data() + 8), 0u) << "board restarts";
    }
    const std::vector<double> played = host::PlayedTail(s_.PlayedPath(), 0, 2 * 2 * Second);
    ASSERT_TRUE(begun);
    ASSERT_GE(c.reference.size(), begin + 30 * Second);
    EXPECT_EQ(StatusWord(st, 3), 0u) << "no fault";
    EXPECT_EQ(StatusWord(st, 2) & DriveLimited, 0u) << "the drive limit since 20 s";

    const size_t end = begin + 30 * Second;
    double worst = 0.0;
    for (size_t at = end - 5 * Second; at < end; at += Second) {
        const double db = 20.0 * std::log10(Rms(c.input1, at, at + Second) / Rms(c.reference, at, at + Second));
        if (!(std::fabs(db) <= std::fabs(worst))) worst = db;
    }
    EXPECT_LT(std::fabs(worst), 1.5) << "dB between the control and the recording, worst second of 25-30 s";

    // The drive the records show and the drive that played: the recording
    // over the plant's gain (1 V RMS), well under the limit.
    const double driveRms = Rms(c.drive, end - 2 * Second, end);
    const double needed = Rms(c.reference, end - 2 * Second, end) / PlantGain;
    EXPECT_LT(std::fabs(20.0 * std::log10(driveRms / needed)), 2.0) << "drive " << driveRms << " V RMS";
    ASSERT_FALSE(played.empty());
    double ss = 0.0, peak = 0.0;
    for (double v : played) {
        ss += v * v;
        peak = std::max(peak, std::fabs(v));
    }
    const double playedRms = std::sqrt(ss / double(played.size())) / CountsPerVolt;
    EXPECT_LT(std::fabs(20.0 * std::log10(playedRms / needed)), 2.0) << "played " << playedRms << " V RMS";
    EXPECT_LT(peak, 32000.0) << "the played drive reached full scale";
    std::printf("[ measured ] %s: control %+.2f dB (worst second of 25-30 s), drive %.3f V RMS, played %.3f V RMS\n",
                RowName(testing::TestParamInfo<Row>(GetParam(), 0)).c_str(), worst, driveRms, playedRms);

    EXPECT_EQ(s_.Send(Stop, 60000).status, 1u);
}

const Row Rows[] = {
    {Programs[0], 0.01f}, {Programs[1], 0.01f}, {Programs[0], 0.05f},
    {Programs[1], 0.05f}, {Programs[0], 0.1f},  {Programs[1], 0.1f},
};

INSTANTIATE_TEST_SUITE_P(Gains, ReplayCorrectionQueue, testing::ValuesIn(Rows), RowName);

}  // namespace

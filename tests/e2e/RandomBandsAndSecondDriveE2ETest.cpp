// Random-on-random bands and the second drive on the simulated plant,
// through the host: a band 10 dB over the reference raises the control
// spectrum on its lines by its level and the control target by its power;
// the second drive (auxiliary output type 11) plays on the second output and
// controls the second channel (which answers that output) to the reference
// on its own; as a copy it records the main drive's samples; the stop ramps
// both outputs down to silence.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/PlayedRamp.h"
#include "tests/host/DataHost.h"
#include "tests/host/HostClient.h"
#include "tests/host/Session.h"
#include "tests/host/PlayedDrive.h"

namespace {

constexpr uint32_t Start = 0x55AA2000, Stop = 0x55AA2001, Reference = 0x55AA2002, RunTest = 0x55AA2004,
                   Control = 0x55AA2008, Level = 0x55AA2009, GetStatus = 0x55AA200C, Channels = 0x55AA200E,
                   TimeData = 0x55AA2015, Configure = 0x55AA2016, BandSchedule = 0x55AA2025,
                   BandEnable = 0x55AA2026, AuxOutputSet = 0x55AAF027, RecordStream = 0x55AAF01D;

// 10,000 Hz, N = M = 1,024: 9.765625 Hz lines, H = 512.
constexpr double Fs = 10000.0;
constexpr int32_t N = 1024, H = N / 2;
constexpr double Df = Fs / N;
// The reference of the second drive's test, low enough that both drives
// stay under the level where their three standard deviations reach full
// scale (the gain is held there); the band's test runs the same, so that the
// band's drive (the plant needs much more drive near its anti-resonance at
// 1,200 Hz) stays inside the tenfold gain the level control allows.
constexpr float Psd = 2e-5f;
constexpr float BandTestPsd = 2e-5f;

// The repository's shaker.ini with the second input answering through a
// table of its own, its main resonance at 400 Hz instead of 250 Hz, so that a
// drive equalised for input 1 is far off for input 2.
std::string SecondTableShakerIni() {
    std::ifstream in(host::RepositoryFile("shaker.ini"));
    std::string text, line;
    while (std::getline(in, line)) {
        if (line.rfind("Filter2=Table", 0) == 0) line = "Filter2=Second" + line.substr(13);
        text += line + "\n";
    }
    return text + "[Second]\nPeak1Frequency=400\nPeak1Q=6\nPeak2Frequency=1800\nPeak2Q=4\nNotch2Frequency=1200\n"
                  "Notch2Q=2\nGain=1\n";
}

class Session {
public:
    // The repository's shaker.ini, or with secondTable the one above; with
    // capturePlayed the played output goes to PlayedPath().
    bool Open(const host::Environment& env, bool secondTable = false, bool capturePlayed = false) {
        host::SessionSetup setup;
        setup.env = env;
        if (secondTable) setup.shakerIniText = SecondTableShakerIni();
        setup.capturePlayed = capturePlayed;
        return s_.Open(VEXUM_SIM_PATH, setup);
    }
    host::Reply Send(host::Command cmd, int timeoutMs = 30000) { return s_.Send(cmd, timeoutMs); }
    host::Reply Send(uint32_t code) { return s_.Send(code); }
    uint16_t port() const { return s_.port(); }
    std::string PlayedPath() const { return s_.PlayedPath(); }
    int Close() { return s_.Close(); }

private:
    host::Session s_;
};

// The test's common set-up up to the run: rate and frame, a flat reference
// of `psd` from 50 to 1,500 Hz, the control and level words of a closed loop
// at level 1, input 1 controlling the main drive, and the second drive's
// mode and channel.
void ClosedLoopSetUp(Session* s, float psd, int32_t secondMode, int32_t secondChannel) {
    host::Command cfg;
    cfg.code = Configure;
    cfg.Float(3, float(Fs)).Word(4, 2000).Word(5, N).Word(6, N).Word(7, 512).Word(8, 0x00010001);
    EXPECT_EQ(s->Send(cfg).status, 1u);
    ASSERT_EQ(s->Send(Start).status, 1u);

    host::Command ref;
    ref.code = Reference;
    ref.Float(3, 1e20f).Float(4, 1e20f);
    ref.payload.assign(32, 0);
    PutF32(ref.payload.data(), 50.0f);
    PutF32(ref.payload.data() + 4, 1500.0f);
    PutF32(ref.payload.data() + 8, psd);
    PutF32(ref.payload.data() + 12, psd);
    EXPECT_EQ(s->Send(ref).status, 1u);

    host::Command ch;
    ch.code = Channels;
    ch.Word(5, uint32_t(secondMode)).Word(6, uint32_t(secondChannel)).Float(7, 1.0f);
    EXPECT_EQ(s->Send(ch).status, 1u);

    host::Command ctl;
    ctl.code = Control;
    ctl.Float(5, 1.0f).Float(6, 1.0f).Float(7, 0.3f).Float(8, 8.0f).Float(10, 1e20f).Float(11, 1e20f).Float(12, 1e20f);
    EXPECT_EQ(s->Send(ctl).status, 1u);

    host::Command lev;
    lev.code = Level;
    lev.Float(3, 20.0f).Float(4, 60.0f).Float(5, 60.0f).Float(6, 1.0f).Float(13, 1e-4f).Float(14, 100.0f);
    lev.Float(15, 1.0f).Float(11, 1e6f).Word(18, 1);
    EXPECT_EQ(s->Send(lev).status, 1u);
}

void RunTheTest(Session* s) {
    host::Command run;
    run.code = RunTest;
    EXPECT_EQ(s->Send(run).status, 1u);
}

// Waits `seconds` (the simulation runs eight times faster), failing at once
// when a fault latches.
void Settle(Session* s, double seconds) {
    for (int i = 0; i < int(seconds / 0.5); ++i) {
        usleep(500000);
        host::Reply r = s->Send(GetStatus);
        ASSERT_GE(r.payload.size(), 244u);
        ASSERT_EQ(GetU32(r.payload.data() + 0x0C), 0u) << "fault flags at " << 0.5 * (i + 1) << " s";
    }
}

// The sound device plays at the board's rate, twice Fs.
constexpr double PlayedRate = 2.0 * Fs;

// Frames the sound device has played so far (the capture grows as it plays).
size_t PlayedFrames(const Session& s) {
    struct stat st {};
    return stat(s.PlayedPath().c_str(), &st) == 0 ? size_t(st.st_size) / 4 : 0;
}

// Waits until the sound device has played `seconds` of stream, however
// slowly a busy machine runs it, failing at once when a fault latches. The
// bound, three minutes of wall time, only a stalled stream uses up.
void SettlePlayed(Session* s, double seconds) {
    const size_t from = PlayedFrames(*s), until = from + size_t(seconds * PlayedRate);
    const auto begin = std::chrono::steady_clock::now();
    for (size_t now = from; now < until; now = PlayedFrames(*s)) {
        const double played = double(now - from) / PlayedRate;
        ASSERT_LT(std::chrono::steady_clock::now() - begin, std::chrono::minutes(3))
            << "the stream played " << played << " s of the " << seconds << " s waited for";
        usleep(500000);
        host::Reply r = s->Send(GetStatus);
        ASSERT_GE(r.payload.size(), 244u);
        ASSERT_EQ(GetU32(r.payload.data() + 0x0C), 0u) << "fault flags after " << played << " s of stream";
    }
}

// Row `row` of the time data (H lines each).
std::vector<float> TimeDataRow(Session* s, int row) {
    host::Command td;
    td.code = TimeData;
    td.Word(3, 8 * H * 4);
    host::Reply t = s->Send(td);
    EXPECT_EQ(t.status, 1u);
    std::vector<float> v(H, 0.0f);
    if (t.payload.size() != size_t(8 * H * 4)) return v;
    for (int32_t k = 0; k < H; ++k) v[size_t(k)] = GetF32(t.payload.data() + 4 * (row * H + k));
    return v;
}

// The share of `lines` within 3 dB of `level` and their median deviation.
struct Deviation {
    double median;
    double within3dB;
};
Deviation DeviationFrom(const std::vector<float>& psd, const std::vector<int32_t>& lines, double level) {
    std::vector<double> db;
    for (int32_t k : lines) db.push_back(std::fabs(10.0 * std::log10(psd[size_t(k)] / level)));
    std::sort(db.begin(), db.end());
    const double within = double(std::lower_bound(db.begin(), db.end(), 3.0) - db.begin()) / double(db.size());
    return {db[db.size() / 2], within};
}

std::vector<int32_t> Lines(int32_t from, int32_t to, int32_t skipFrom = 1, int32_t skipTo = 0) {
    std::vector<int32_t> v;
    for (int32_t k = from; k <= to; ++k)
        if (k < skipFrom || k > skipTo) v.push_back(k);
    return v;
}

TEST(RandomOnRandomE2E, SimulationBandRaisesTheControlSpectrumByItsLevel) {
    Session s;
    ASSERT_TRUE(s.Open({{"VEXUM_WAVE_SPEED", "8"}}));
    ClosedLoopSetUp(&s, BandTestPsd, 0, 0);
    // Band 0: 200 Hz wide, held at 800 Hz, 10 dB above the reference; the
    // load leaves it disabled.
    const float level = 10.0f * BandTestPsd;
    host::Command band;
    band.code = BandSchedule;
    band.Word(3, 0).Word(4, 2).Word(5, 0).Float(6, 0.0f).Float(7, 200.0f).Float(8, 0.0f);
    band.payload.assign(32, 0);
    for (int i = 0; i < 2; ++i) {
        PutI32(band.payload.data() + 16 * i, 1);
        PutF32(band.payload.data() + 16 * i + 4, 1.0f);
        PutF32(band.payload.data() + 16 * i + 8, 800.0f);
        PutF32(band.payload.data() + 16 * i + 12, level);
    }
    EXPECT_EQ(s.Send(band).status, 1u);
    host::Command enable;
    enable.code = BandEnable;
    enable.Word(3, 1).Word(4, 1).Word(5, 0);
    RunTheTest(&s);
    Settle(&s, 4.0);
    host::Reply before = s.Send(GetStatus);
    ASSERT_GE(before.payload.size(), 244u);
    const double targetBefore = GetF32(before.payload.data() + 0x24);

    EXPECT_EQ(s.Send(enable).status, 0u);
    Settle(&s, 6.0);

    // The band's lines: 700 to 900 Hz is 71.68 to 92.16 lines. The lines
    // three or more inside its edges at the band's level (the drive filter
    // and the analysis resolve a 10 dB step over a few lines), the lines
    // three or more outside on the reference.
    const std::vector<float> control = TimeDataRow(&s, 2);
    Deviation inside = DeviationFrom(control, Lines(75, 89), level);
    Deviation outside = DeviationFrom(control, Lines(6, 153, 69, 95), BandTestPsd);
    EXPECT_LT(inside.median, 1.5) << "band lines, dB";
    EXPECT_GT(inside.within3dB, 0.8);
    EXPECT_LT(outside.median, 1.5) << "other lines, dB";
    EXPECT_GT(outside.within3dB, 0.8);

    host::Reply r = s.Send(GetStatus);
    ASSERT_EQ(r.payload.size(), 244u + 20u);
    const uint8_t* p = r.payload.data();
    EXPECT_EQ(GetU32(p + 0xD8), 1u);
    EXPECT_EQ(GetI32(p + 244), 1);         // enabled
    EXPECT_EQ(GetI32(p + 248), 0);         // segment
    EXPECT_FLOAT_EQ(GetF32(p + 252), 800.0f);
    EXPECT_FLOAT_EQ(GetF32(p + 256), level);  // x (level factor 1)^2
    // The mean control over all its inner lines (72 to 92), edges included.
    EXPECT_LT(std::fabs(10.0 * std::log10(GetF32(p + 260) / level)), 2.0) << GetF32(p + 260);

    // The control target carries the band's power: the reference's lines
    // 71 to 93 raised to the band, the edge lines by the part of them
    // inside it.
    const double lo = 700.0 / Df, hi = 900.0 / Df;
    const double raised = (1.0 - (lo - std::floor(lo))) + (std::ceil(hi) - std::floor(lo) - 1.0) +
                          (1.0 - (std::ceil(hi) - hi));
    const double expected = std::sqrt(targetBefore * targetBefore + Df * raised * (level - BandTestPsd));
    EXPECT_NEAR(GetF32(p + 0x24), expected, 0.01 * expected) << "before the band " << targetBefore;

    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

TEST(RandomSecondDriveE2E, SimulationSecondDriveControlsItsOwnChannelAndRampsDown) {
    Session s;
    ASSERT_TRUE(s.Open({{"VEXUM_WAVE_SPEED", "8"}}, true, true));
    host::Command aux;
    aux.code = AuxOutputSet;
    aux.Word(3, 11);
    EXPECT_EQ(s.Send(aux).status, 1u);
    // Mode 1 on input 2, which answers the second output.
    ClosedLoopSetUp(&s, Psd, 1, 1);
    RunTheTest(&s);
    // The stream time ten seconds give at eight times real time.
    SettlePlayed(&s, 80.0);
    if (HasFatalFailure()) return;

    // Both control channels on the reference, each through its own plant:
    // the main drive's (input 1) and the second drive's (input 2).
    for (int row : {2, 3}) {
        SCOPED_TRACE(testing::Message() << "input " << row - 1);
        Deviation d = DeviationFrom(TimeDataRow(&s, row), Lines(6, 153), Psd);
        EXPECT_LT(d.median, 1.5) << "median deviation, dB";
        EXPECT_GT(d.within3dB, 0.8) << "share of the lines within 3 dB";
    }
    // The second drive's averaged power and gain for the host: each gain
    // dips at its own plant's resonance, 250 Hz (line 26) for the main
    // drive, 400 Hz (line 41) for the second.
    const std::vector<float> power = TimeDataRow(&s, 6), gain = TimeDataRow(&s, 7), mainGain = TimeDataRow(&s, 1);
    EXPECT_GT(power[80], 0.0f);
    EXPECT_GT(10.0 * std::log10(gain[26] / mainGain[26]), 6.0) << gain[26] << " against " << mainGain[26];
    EXPECT_LT(10.0 * std::log10(gain[41] / mainGain[41]), -6.0) << gain[41] << " against " << mainGain[41];
    host::Reply r = s.Send(GetStatus);
    ASSERT_GE(r.payload.size(), 244u);
    EXPECT_GT(GetF32(r.payload.data() + 0xE8), 0.0f) << "second drive's gain";
    // Neither drive was held at its highest level.
    EXPECT_EQ(GetU32(r.payload.data() + 0x08) & 0x80u, 0u);

    // The ramps are judged from the frame playing when the stop is sent: the
    // second drive's envelope, while it runs, dips to about half its loudest
    // peak and comes back, which a judge looking from the loudest peak of
    // the whole run would take for a ramp that climbs back.
    const size_t stopMark = PlayedFrames(s);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
    {
        SCOPED_TRACE("main drive");
        e2e::ExpectRampToSilence(host::PlayedChannel(s.PlayedPath(), 0), 100.0, stopMark);
    }
    {
        SCOPED_TRACE("second drive");
        e2e::ExpectRampToSilence(host::PlayedChannel(s.PlayedPath(), 1), 100.0, stopMark);
    }
}

TEST(RandomSecondDriveE2E, SimulationCopyRecordsTheMainDriveInTheSecondColumn) {
    Session s;
    ASSERT_TRUE(s.Open({{"VEXUM_WAVE_SPEED", "8"}}));
    host::Command aux;
    aux.code = AuxOutputSet;
    aux.Word(3, 11);
    EXPECT_EQ(s.Send(aux).status, 1u);
    // Mode 1 asked for on the main drive's own control channel: a copy.
    ClosedLoopSetUp(&s, Psd, 1, 0);
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    host::Command records;
    records.code = RecordStream;
    records.Word(6, 1).Word(10, 1).Word(11, 1);  // input 1, drive, second drive
    ASSERT_EQ(s.Send(records).status, 1u);
    ASSERT_EQ(s.Send(0x55AAF01Fu).status, 0u);
    RunTheTest(&s);
    Settle(&s, 3.0);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
    data.Stop();

    size_t compared = 0;
    double largest = 0.0;
    for (const host::ReceivedRecord& rec : data.Records()) {
        if ((rec.slotMask & 0x3Fu) != 0x31u || rec.floats.size() % 3 != 0) continue;
        const size_t len = rec.floats.size() / 3;
        for (size_t i = 0; i < len; ++i) {
            ASSERT_EQ(rec.floats[2 * len + i], rec.floats[len + i]) << "record " << rec.sequence << " sample " << i;
            largest = std::max(largest, std::fabs(double(rec.floats[len + i])));
        }
        compared += len;
    }
    EXPECT_GT(compared, 10000u);
    EXPECT_GT(largest, 0.01) << "the drive came up";
}

}  // namespace

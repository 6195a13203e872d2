// A sine-on-random tone's first enable and its re-enable, judged on the
// recorded response of its tracking channel. On the board build the response
// to a packet of drive comes back only after the board's output queue (about
// two seconds of stream): until then the tone has nothing to measure, and it
// must rise through the gain it has, never towards its ceiling. Each board
// row (a loopback that is not the identity: gain 0.5 behind a delay, and
// gain 2) runs beside its simulation twin at the same plant gain. Judged in
// 0.1-s windows of the record: the tone's response never stands more than
// 1.5 dB over its scheduled amplitude, after the first enable nor after a
// re-enable that follows a fade to silence, and it reaches its schedule both
// times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/DataHost.h"
#include "tests/host/HostClient.h"
#include "tests/host/Session.h"

namespace {

constexpr uint32_t Start = 0x55AA2000, Stop = 0x55AA2001, Reference = 0x55AA2002, RunTest = 0x55AA2004,
                   Control = 0x55AA2008, Level = 0x55AA2009, GetStatus = 0x55AA200C, Configure = 0x55AA2016,
                   GetConfiguration = 0x55AA2017, ToneSchedule = 0x55AA2019, ToneEnable = 0x55AA201A;

constexpr double ToneFrequency = 300.0, ToneLevel = 0.3;

struct Row {
    const char* name;
    const char* path;
    double plantGain;   // input 1 per unit of drive
    const char* delay;  // the board's loopback delay of input 1, samples
};

// The simulated plant: input 1 at the row's gain, the others at the drive,
// no background noise.
std::string PlantIni(double gain) {
    return "[Simulation]\nFilter1=Plant\nFilter2=Flat\nFilter3=Flat\nFilter4=Flat\nBits=31\nBackground=0\n"
           "[Plant]\nPeak1Frequency=0\nGain=" +
           std::to_string(gain) + "\n[Flat]\nPeak1Frequency=0\nGain=1\n";
}

// Eight times real time; under a sanitizer twice, so that the control
// thread, whose drive gain the tone starts from, keeps up with the stream.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const char* const Speed = "2";
constexpr bool SanitizedBuild = true;
#else
const char* const Speed = "8";
constexpr bool SanitizedBuild = false;
#endif

host::Environment RowEnvironment(const Row& row) {
    if (std::string(row.path) == VEXUM_SIM_PATH) return {{"VEXUM_WAVE_SPEED", Speed}};
    const std::string d = row.delay;
    return {{"VEXUM_DAQ", "gain=" + std::to_string(row.plantGain) + ",1,1,1;delay=" + d +
                              ",0,0,0;dc=0,0,0,0;speed=" + Speed}};
}

struct ToneReading {
    int32_t enabled = 0;
    float drive = 0, measured = 0;
    uint32_t faultFlags = 0;
    bool valid = false;
};
ToneReading ReadTone(host::Session* s) {
    const host::Reply r = s->Send(GetStatus);
    ToneReading t;
    if (r.payload.size() < 244) return t;
    const uint8_t* p = r.payload.data();
    t.faultFlags = GetU32(p + 0x0C);
    const uint32_t bands = GetU32(p + 0xD8), tones = GetU32(p + 0xDC);
    if (tones < 1 || r.payload.size() != 244u + 20u * bands + 24u * tones) return t;
    const uint8_t* q = p + 244 + 20 * bands;
    t.enabled = GetI32(q);
    t.drive = GetF32(q + 12);
    t.measured = GetF32(q + 20);
    t.valid = true;
    return t;
}

// A random test at Fs 10 kHz (the board at 20 kHz) closed on input 1: a flat
// reference from 20 Hz to 4 kHz at 1e-7 per Hz, a highest drive level of 2,
// no tone abort.
void StartRandom(host::Session* s) {
    host::Command cfg;
    cfg.code = Configure;
    cfg.Float(3, 10000.0f).Word(4, 4000).Word(5, 1024).Word(6, 1024).Word(7, 512).Word(8, 0x00010002);
    EXPECT_EQ(s->Send(cfg).status, 1u);
    ASSERT_EQ(s->Send(Start).status, 1u);
    host::Command ref;
    ref.code = Reference;
    ref.Float(3, 1e20f).Float(4, 1e20f);
    ref.payload.assign(32, 0);
    PutF32(ref.payload.data(), 20.0f);
    PutF32(ref.payload.data() + 4, 4000.0f);
    PutF32(ref.payload.data() + 8, 1e-7f);
    PutF32(ref.payload.data() + 12, 1e-7f);
    EXPECT_EQ(s->Send(ref).status, 1u);
    host::Command ctl;
    ctl.code = Control;
    ctl.Word(3, 0).Word(4, 0).Float(5, 1.0f).Float(6, 1.0f).Float(7, 0.1f).Float(8, 8.0f).Float(9, 0.0f);
    ctl.Float(10, 1e20f).Float(11, 1e20f).Float(12, 1e20f);
    EXPECT_EQ(s->Send(ctl).status, 1u);
    host::Command lev;
    lev.code = Level;
    lev.Float(3, 10.0f).Float(4, 60.0f).Float(5, 60.0f).Float(6, 1.0f).Float(7, 0.0f).Float(8, 0.0f);
    lev.Float(9, 0.0f).Float(10, 0.0f).Float(11, 1e6f).Float(12, 0.0f).Float(13, 0.001f).Float(14, 2.0f);
    lev.Float(15, 1.0f).Float(16, 0.0f).Float(17, 0.0f).Word(18, 1);
    EXPECT_EQ(s->Send(lev).status, 1u);
    host::Command run;
    run.code = RunTest;
    s->Send(run);
}

// Tone 0 held at ToneFrequency with response amplitude ToneLevel, rising at
// 60 dB/s and fading at 40 dB/s.
void LoadTone(host::Session* s) {
    host::Command c;
    c.code = ToneSchedule;
    c.Word(3, 0).Word(4, 2).Word(5, 0).Float(6, 0.0f);
    c.Float(7, 1.0f).Float(8, 4.0f).Float(9, 10.0f).Float(10, 0.1f).Float(11, 100.0f).Float(12, 40.0f).Float(13, 60.0f);
    c.payload.assign(32, 0);
    for (int k = 0; k < 2; ++k) {
        PutI32(c.payload.data() + 16 * k, 1);
        PutF32(c.payload.data() + 16 * k + 4, 1.0f);
        PutF32(c.payload.data() + 16 * k + 8, float(ToneFrequency));
        PutF32(c.payload.data() + 16 * k + 12, float(ToneLevel));
    }
    EXPECT_EQ(s->Send(c).status, 1u);
}

void EnableTone(host::Session* s, bool on) {
    host::Command c;
    c.code = ToneEnable;
    c.Word(3, 1).Word(4, on ? 1 : 0).Word(5, on ? 1 : 0).Word(6, 0);
    s->Send(c);
}

// The tone's measured response within 2 % of its schedule for three status
// reads on end.
bool ToneSettles(host::Session* s) {
    int held = 0;
    return host::WaitFor(
        [&] {
            const ToneReading t = ReadTone(s);
            held = t.valid && std::fabs(t.measured / ToneLevel - 1.0) < 0.02 ? held + 1 : 0;
            return held >= 3;
        },
        1200);
}

// Input 1 from the records (column 0 of records that carry input 1 and the
// drive), in order.
std::vector<double> Input(const std::vector<host::ReceivedRecord>& records) {
    std::vector<double> x;
    for (const auto& r : records) {
        if (r.slotMask != 0x11u || r.floats.size() % 2 != 0) continue;
        x.insert(x.end(), r.floats.begin(), r.floats.begin() + long(r.floats.size() / 2));
    }
    return x;
}

// The amplitude of frequency f (Hz at rate) in each whole window of x.
std::vector<double> WindowAmplitudes(const std::vector<double>& x, size_t window, double f, double rate) {
    std::vector<double> out;
    for (size_t from = 0; from + window <= x.size(); from += window) {
        double re = 0.0, im = 0.0;
        for (size_t i = 0; i < window; ++i) {
            const double a = 2.0 * M_PI * f * double(i) / rate;
            re += x[from + i] * std::cos(a);
            im += x[from + i] * std::sin(a);
        }
        out.push_back(2.0 * std::hypot(re, im) / double(window));
    }
    return out;
}

class RandomToneFirstEnable : public testing::TestWithParam<Row> {};

TEST_P(RandomToneFirstEnable, ResponseNeverStandsOverItsSchedule) {
    const Row& row = GetParam();
    // A quarter of a minute of stream each under a sanitizer: the delayed
    // board row, the one whose lag the tone waits out, runs there.
    if (SanitizedBuild && std::string(row.name) != "BoardBuildHalfDelayed")
        GTEST_SKIP() << "one row of the table runs under the sanitizers";
    host::Session s;
    host::SessionSetup setup;
    setup.env = RowEnvironment(row);
    setup.shakerIniText = PlantIni(row.plantGain);
    ASSERT_TRUE(s.Open(row.path, setup));
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    StartRandom(&s);
    host::Command records;
    records.code = 0x55AAF01D;
    records.Word(6, 1).Word(10, 1);
    ASSERT_EQ(s.Send(records).status, 1u);
    s.Send(0x55AAF01F);
    LoadTone(&s);
    // The random drive settles first: the tone then starts under the full
    // ceiling that the highest drive level gives it.
    ASSERT_TRUE(host::WaitFor([&] { return Input(data.Records()).size() > 60000; }, 1200));

    // First enable, to its schedule; a fade to silence held for a second
    // of stream; the re-enable, to its schedule again.
    EnableTone(&s, true);
    ASSERT_TRUE(ToneSettles(&s)) << "first enable: measured " << ReadTone(&s).measured;
    EnableTone(&s, false);
    ASSERT_TRUE(host::WaitFor([&] { return ReadTone(&s).drive == 0.0f; }, 1200));
    const size_t silent = Input(data.Records()).size();
    ASSERT_TRUE(host::WaitFor([&] { return Input(data.Records()).size() > silent + 10000; }, 1200));
    // Every record in by now was taken before the re-enable.
    const size_t reenabled = Input(data.Records()).size();
    EnableTone(&s, true);
    ASSERT_TRUE(ToneSettles(&s)) << "re-enable: measured " << ReadTone(&s).measured;
    // The records of the settled tone have come in: two more seconds of
    // stream past what is in now.
    const size_t settled = Input(data.Records()).size();
    ASSERT_TRUE(host::WaitFor([&] { return Input(data.Records()).size() > settled + 20000; }, 1200));
    EXPECT_EQ(ReadTone(&s).faultFlags, 0u);
    const host::Reply cfg = s.Send(GetConfiguration);
    ASSERT_EQ(cfg.payload.size(), 44u);
    const double fs = GetF32(cfg.payload.data());
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
    data.Stop();

    // Windows of a whole number of the tone's periods, about 0.1 s.
    const size_t window = size_t(std::lround(30.0 * fs / ToneFrequency));
    const std::vector<double> level = WindowAmplitudes(Input(data.Records()), window, ToneFrequency, fs);
    // The first sounding and its fade lie before the re-enable, the second
    // after it.
    const size_t split = reenabled / window;
    ASSERT_GT(level.size(), split + 20);
    const double peaks[2] = {*std::max_element(level.begin(), level.begin() + long(split)),
                             *std::max_element(level.begin() + long(split), level.end())};
    const char* const which[2] = {"first enable", "re-enable"};
    for (size_t k = 0; k < 2; ++k) {
        const double over = 20.0 * std::log10(peaks[k] / ToneLevel);
        RecordProperty(k == 0 ? "FirstEnablePeakDb" : "ReEnablePeakDb", std::to_string(over));
        EXPECT_LT(over, 1.5) << which[k] << ": the response peaked at " << peaks[k] << " for " << ToneLevel;
        EXPECT_GT(over, -0.5) << which[k];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loop, RandomToneFirstEnable,
    testing::Values(Row{"SimulationHalf", VEXUM_SIM_PATH, 0.5, "0"},
                    Row{"BoardBuildHalfDelayed", VEXUM_DT_PATH, 0.5, "300"},
                    Row{"SimulationDouble", VEXUM_SIM_PATH, 2.0, "0"},
                    Row{"BoardBuildDouble", VEXUM_DT_PATH, 2.0, "0"}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace

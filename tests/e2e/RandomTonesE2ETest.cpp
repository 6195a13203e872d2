// Sine-on-random from the host's side. On the simulated plant (input 1 at
// twice the drive, the others at the drive): two tones over the random drive
// sit at their frequencies in the recorded control channel and drive, each
// reaches its scheduled response amplitude with the drive the plant asks for,
// and the tone status reports what the records show; the host's stop fades
// tones and random to silence on the played output. A low tone abort ratio
// latches 0x1000000 with the tone's channel word and ramps the played drive
// down; on the board build the latch survives the board restart that a
// channel range request brings. Under a tone burst the second output (of
// type 2) plays tone 0 with the burst's rise and fall. A moved tone comes to
// rest at its new frequency and level, a disabled one fades at its own rate,
// and a tone held at its ceiling shows the limit's bit to the host. On the
// board build's loopback, behind its two-second output queue, a tone reaches
// its schedule as its simulation twin does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/PlayedRamp.h"
#include "tests/host/DataHost.h"
#include "tests/host/HostClient.h"
#include "tests/host/PlayedDrive.h"
#include "tests/host/Session.h"

namespace {

constexpr uint32_t Start = 0x55AA2000, Stop = 0x55AA2001, Reference = 0x55AA2002, RunTest = 0x55AA2004,
                   Control = 0x55AA2008, Level = 0x55AA2009, GetStatus = 0x55AA200C, Configure = 0x55AA2016,
                   GetConfiguration = 0x55AA2017, ToneSchedule = 0x55AA2019, ToneEnable = 0x55AA201A,
                   ToneMove = 0x55AA2020;
constexpr uint32_t ToneAbortFault = 0x1000000;
constexpr uint32_t HighestDriveBit = 0x80;

// Input 1 answers twice the drive, inputs 2 to 4 the drive itself, with no
// background noise: a tone's drive must come out at half its scheduled
// response, which only the right tracking channel gives.
const char* const PlantIni =
    "[Simulation]\nFilter1=Double\nFilter2=Flat\nFilter3=Flat\nFilter4=Flat\nBits=31\nBackground=0\n"
    "[Double]\nPeak1Frequency=0\nGain=2\n[Flat]\nPeak1Frequency=0\nGain=1\n";
constexpr double PlantGain = 2.0;

// The shared session on that plant, with the records of input 1 and the
// drive.
class Session {
public:
    ~Session() { data_.Stop(); }
    bool Open(const std::string& program, const host::Environment& env) {
        host::SessionSetup setup;
        setup.env = env;
        setup.shakerIniText = PlantIni;
        return session_.Open(program, setup);
    }
    host::Reply Send(host::Command cmd, int timeoutMs = 30000) { return session_.Send(cmd, timeoutMs); }
    host::Reply Send(uint32_t code) { return session_.Send(code); }
    // The records of input 1 and the drive, from now on.
    bool Record() {
        if (!data_.Start(uint16_t(session_.port() + 5), host::RecordReceiver::Policy{})) return false;
        host::Command records;
        records.code = 0x55AAF01D;
        records.Word(6, 1).Word(10, 1);
        if (Send(records).status != 1u) return false;
        Send(0x55AAF01F);
        return true;
    }
    std::vector<host::ReceivedRecord> Records() { return data_.Records(); }
    int Close() { return session_.Close(); }
    host::Session* session() { return &session_; }

private:
    host::Session session_;
    host::RecordReceiver data_;
};

std::string CapturePath(const char* name) {
    std::string path = testing::TempDir() + name + std::to_string(getpid()) + ".raw";
    std::remove(path.c_str());
    return path;
}

using host::WaitFor;

// The status block's words and the tone records appended to it.
struct ToneStatus {
    int32_t enabled = 0, segment = 0;
    float frequency = 0, drive = 0, scheduled = 0, measured = 0;
};
struct Status {
    uint32_t driveWord = 0, faultFlags = 0, faultChannel = 0;
    int32_t backlog = 0;  // samples of records still in the server's ring
    float driveLevel = 0;
    std::vector<ToneStatus> tones;
};
Status ReadStatus(Session* s) {
    host::Reply r = s->Send(GetStatus);
    Status st;
    if (r.payload.size() < 244) return st;
    const uint8_t* p = r.payload.data();
    st.driveWord = GetU32(p);
    st.faultFlags = GetU32(p + 0x0C);
    st.faultChannel = GetU32(p + 0x10);
    st.driveLevel = GetF32(p + 0x18);
    st.backlog = GetI32(p + 0xA0);
    const uint32_t bands = GetU32(p + 0xD8), tones = GetU32(p + 0xDC);
    EXPECT_EQ(r.payload.size(), 244u + 20u * bands + 24u * tones);
    if (r.payload.size() != 244u + 20u * bands + 24u * tones) return st;
    for (uint32_t i = 0; i < tones; ++i) {
        const uint8_t* t = p + 244 + 20 * bands + 24 * i;
        st.tones.push_back({GetI32(t), GetI32(t + 4), GetF32(t + 8), GetF32(t + 12), GetF32(t + 16), GetF32(t + 20)});
    }
    return st;
}

// A random test at Fs 10 kHz (the board at 20 kHz) that follows its target:
// a flat reference from 20 Hz to 4 kHz at 1e-7 per Hz (0.02 rms at the
// control channel, about 0.006 rms inside a tone's tracking band); drive
// limit `highest`; tone abort ratio `abortRatio` (0: off).
void StartRandom(Session* s, float abortRatio, float highest = 2.0f) {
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
    // Decay 10 dB/s, up 60 dB/s, no limit factors.
    host::Command lev;
    lev.code = Level;
    lev.Float(3, 10.0f).Float(4, 60.0f).Float(5, 60.0f).Float(6, 1.0f).Float(7, 0.0f).Float(8, 0.0f);
    lev.Float(9, abortRatio).Float(10, 0.0f).Float(11, 1e6f).Float(12, 0.0f).Float(13, 0.001f).Float(14, highest);
    lev.Float(15, 1.0f).Float(16, 0.0f).Float(17, 0.0f).Word(18, 1);
    EXPECT_EQ(s->Send(lev).status, 1u);
    host::Command run;
    run.code = RunTest;
    s->Send(run);
}

// A steady tone at `frequency` with response amplitude `level`, rising at
// 60 dB/s and fading at 40 dB/s.
void LoadTone(Session* s, int32_t index, float frequency, float level) {
    host::Command c;
    c.code = ToneSchedule;
    c.Word(3, uint32_t(index)).Word(4, 2).Word(5, 0).Float(6, 0.0f);
    c.Float(7, 1.0f).Float(8, 4.0f).Float(9, 10.0f).Float(10, 0.1f).Float(11, 100.0f).Float(12, 40.0f).Float(13, 60.0f);
    c.payload.assign(32, 0);
    for (int k = 0; k < 2; ++k) {
        PutI32(c.payload.data() + 16 * k, 1);
        PutF32(c.payload.data() + 16 * k + 4, 1.0f);
        PutF32(c.payload.data() + 16 * k + 8, frequency);
        PutF32(c.payload.data() + 16 * k + 12, level);
    }
    EXPECT_EQ(s->Send(c).status, 1u);
}

void EnableTones(Session* s, int32_t count, uint32_t bits) {
    host::Command c;
    c.code = ToneEnable;
    c.Word(3, uint32_t(count)).Word(4, bits).Word(5, bits).Word(6, 0);
    s->Send(c);
}

// Input 1 and the drive joined from the records (columns 0 and 4), in order.
struct Columns {
    std::vector<double> input, drive;
};
Columns Join(const std::vector<host::ReceivedRecord>& records) {
    Columns c;
    for (const auto& r : records) {
        if (r.slotMask != 0x11u || r.floats.size() % 2 != 0) continue;
        const size_t len = r.floats.size() / 2;
        for (size_t k = 0; k < len; ++k) {
            c.input.push_back(r.floats[k]);
            c.drive.push_back(r.floats[len + k]);
        }
    }
    return c;
}

// The amplitude of frequency f (Hz at rate) in the last n samples of x.
double LockIn(const std::vector<double>& x, size_t n, double f, double rate) {
    double re = 0.0, im = 0.0;
    const size_t from = x.size() - n;
    for (size_t i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * f * double(i) / rate;
        re += x[from + i] * std::cos(a);
        im += x[from + i] * std::sin(a);
    }
    return 2.0 * std::hypot(re, im) / double(n);
}

// Two tones on the simulated plant: 300 Hz at 0.5 and 1,250 Hz at 0.2
// response units, over the random drive.
TEST(RandomTonesE2E, SimulationTonesReachTheirScheduleAndTheStopFadesThem) {
    const std::string capture = CapturePath("random_tones_stop");
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}}));
    StartRandom(&s, 0.0f);
    ASSERT_TRUE(s.Record());
    const double frequency[2] = {300.0, 1250.0}, level[2] = {0.5, 0.2};
    for (int k = 0; k < 2; ++k) LoadTone(&s, k, float(frequency[k]), float(level[k]));
    EnableTones(&s, 2, 0x3);

    // Both measure their response within 2 % of the schedule, then a while
    // longer to record.
    Status st;
    ASSERT_TRUE(WaitFor([&] {
        st = ReadStatus(&s);
        if (st.tones.size() != 2) return false;
        for (int k = 0; k < 2; ++k)
            if (!(std::fabs(st.tones[k].measured / level[k] - 1.0) < 0.02)) return false;
        return true;
    })) << (st.tones.size() == 2 ? st.tones[1].measured : -1.0f);
    const size_t n = 32768;  // 3.3 s at 10 kHz
    ASSERT_TRUE(WaitFor([&] { return Join(s.Records()).input.size() > 3 * n; }));
    st = ReadStatus(&s);
    const Columns c = Join(s.Records());
    EXPECT_EQ(st.faultFlags, 0u);
    // Far under the highest drive level, no tone is held at a ceiling.
    EXPECT_EQ(st.driveWord & HighestDriveBit, 0u);

    host::Reply cfg = s.Send(GetConfiguration);
    ASSERT_EQ(cfg.payload.size(), 44u);
    const double fs = GetF32(cfg.payload.data());
    const double line = fs / double(n);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(frequency[k]);
        // The spectral peak of the control channel lies on the tone's line:
        // every neighbour up to five lines away is far weaker.
        const double at = LockIn(c.input, n, frequency[k], fs);
        for (int d = 1; d <= 5; ++d) {
            EXPECT_LT(LockIn(c.input, n, frequency[k] + d * line, fs), 0.1 * at) << d;
            EXPECT_LT(LockIn(c.input, n, frequency[k] - d * line, fs), 0.1 * at) << d;
        }
        // The response at its schedule (within 0.5 dB), the drive at what
        // the plant asks for, and the status on what the records show (the
        // status is one moment, the records' figure a 3-s mean: the random
        // background in the tracking band moves the tone's measurement and
        // so its drive by a few per cent).
        const double drive = LockIn(c.drive, n, frequency[k], fs);
        EXPECT_NEAR(20.0 * std::log10(at / level[k]), 0.0, 0.5) << at;
        EXPECT_NEAR(at / drive, PlantGain, 0.02 * PlantGain);
        const ToneStatus& t = st.tones[size_t(k)];
        EXPECT_EQ(t.enabled, 1);
        EXPECT_EQ(t.frequency, float(frequency[k]));
        EXPECT_EQ(t.scheduled, float(level[k]));
        EXPECT_NEAR(t.measured / at, 1.0, 0.1);
        EXPECT_NEAR(t.drive / drive, 1.0, 0.1);
    }

    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
    e2e::ExpectRampToSilence(host::PlayedDrive(capture), 300.0);
    std::remove(capture.c_str());
}

// Board samples (stereo frames) played so far: the capture grows as the
// sound device plays (up to the file buffer's few milliseconds).
size_t PlayedFrames(const std::string& capture) {
    FILE* f = std::fopen(capture.c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fclose(f);
    return bytes > 0 ? size_t(bytes) / 4 : 0;
}

// The lock-in amplitude of frequency f (Hz at rate) in each whole window of x.
std::vector<double> WindowLockIn(const std::vector<double>& x, size_t window, double f, double rate) {
    std::vector<double> out;
    for (size_t from = 0; from + window <= x.size(); from += window) {
        const std::vector<double> w(x.begin() + long(from), x.begin() + long(from + window));
        out.push_back(LockIn(w, window, f, rate));
    }
    return out;
}

// The slope in dB per second of a straight line fitted to the levels from
// index `from` as long as they stay above `bottom` (window period seconds
// apart); 0 with fewer than five of them.
double FittedSlope(const std::vector<double>& level, size_t from, double bottom, double period) {
    double n = 0.0, st = 0.0, sd = 0.0, stt = 0.0, sdt = 0.0;
    for (size_t i = from; i < level.size() && level[i] > bottom; ++i) {
        const double t = double(i) * period, d = 20.0 * std::log10(level[i]);
        n += 1.0;
        st += t;
        sd += d;
        stt += t * t;
        sdt += t * d;
    }
    if (n < 5.0) return 0.0;
    return (n * sdt - st * sd) / (n * stt - st * st);
}

// The control rate the I/O thread reached.
double ControlRate(Session* s) {
    host::Reply cfg = s->Send(GetConfiguration);
    return cfg.payload.size() == 44u ? double(GetF32(cfg.payload.data())) : 0.0;
}

// A tone on the board build closes its loop through the software board's
// loopback (input 1 at twice the drive, the others at the drive, no delay,
// eight times real time), beside its twin on the simulation build. The
// board's output queue puts about two seconds between a packet of drive and
// the inputs that answer it; the tone tracks its response against the
// waveform it played that long before, so it settles at its scheduled
// amplitude with the drive the plant asks for, and the records show it.
struct ToneLoopProgram {
    const char* name;
    const char* path;
    host::Environment env;
};
class RandomTonesLoop : public testing::TestWithParam<ToneLoopProgram> {};

TEST_P(RandomTonesLoop, ToneReachesItsScheduledAmplitude) {
    const ToneLoopProgram& program = GetParam();
    Session s;
    ASSERT_TRUE(s.Open(program.path, program.env));
    StartRandom(&s, 0.0f);
    ASSERT_TRUE(s.Record());
    const double frequency = 300.0, level = 0.5;
    LoadTone(&s, 0, float(frequency), float(level));
    EnableTones(&s, 1, 0x1);

    // Within 2 % of the schedule, for three status reads on end.
    Status st;
    int held = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            st = ReadStatus(&s);
            if (st.tones.size() != 1) return false;
            held = std::fabs(st.tones[0].measured / level - 1.0) < 0.02 ? held + 1 : 0;
            return held >= 3;
        },
        1200))
        << (st.tones.size() == 1 ? st.tones[0].measured : -1.0f);
    EXPECT_EQ(st.faultFlags, 0u);
    EXPECT_EQ(st.driveWord & HighestDriveBit, 0u);
    EXPECT_NEAR(st.tones[0].drive / (level / PlantGain), 1.0, 0.1);

    // The records: input 1 carries the tone at its schedule (within 0.5 dB)
    // and the drive column what the plant asks for.
    const size_t n = 32768;
    const size_t have = Join(s.Records()).input.size();
    ASSERT_TRUE(WaitFor([&] { return Join(s.Records()).input.size() > have + n; }));
    const Columns c = Join(s.Records());
    const double fs = ControlRate(&s);
    ASSERT_GT(fs, 0.0);
    const double at = LockIn(c.input, n, frequency, fs), drive = LockIn(c.drive, n, frequency, fs);
    EXPECT_NEAR(20.0 * std::log10(at / level), 0.0, 0.5) << at;
    EXPECT_NEAR(at / drive, PlantGain, 0.02 * PlantGain);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Loop, RandomTonesLoop,
    testing::Values(ToneLoopProgram{"Simulation", VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}}},
                    ToneLoopProgram{"BoardBuild", VEXUM_DT_PATH,
                                    {{"VEXUM_DAQ", "gain=2,1,1,1;delay=0,0,0,0;dc=0,0,0,0;speed=8"},
                                     {"VEXUM_WAVE_SPEED", "8"}}}),
    [](const testing::TestParamInfo<ToneLoopProgram>& info) { return std::string(info.param.name); });

// A tone moved by 0x55AA2020 (300 Hz at 0.5 to 400 Hz at 0.3, at 60 octaves
// per minute) comes to rest on its new point: the status shows the moved
// frequency and level in the move's holding segment, and the recorded
// control channel carries the tone there at its new amplitude with nothing
// left at the old frequency. Disabled by 0x55AA201A, it then fades on the
// played output at its own fade rate (40 dB/s) into the background, and the
// status shows it off at 0.
TEST(RandomTonesE2E, SimulationMoveShiftsAToneAndADisableFadesIt) {
    const std::string capture = CapturePath("random_tones_move");
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}}));
    StartRandom(&s, 0.0f);
    ASSERT_TRUE(s.Record());
    LoadTone(&s, 0, 300.0f, 0.5f);
    EnableTones(&s, 1, 0x1);
    Status st;
    ASSERT_TRUE(WaitFor([&] {
        st = ReadStatus(&s);
        return st.tones.size() == 1 && std::fabs(st.tones[0].measured / 0.5 - 1.0) < 0.02;
    }));

    host::Command move;
    move.code = ToneMove;
    move.Word(3, 0).Float(4, 400.0f).Float(5, 0.3f).Float(6, 60.0f);
    EXPECT_EQ(s.Send(move).status, 1u);
    ASSERT_TRUE(WaitFor([&] {
        st = ReadStatus(&s);
        return st.tones.size() == 1 && st.tones[0].segment == 1 && std::fabs(st.tones[0].measured / 0.3 - 1.0) < 0.02;
    })) << (st.tones.empty() ? -1.0f : st.tones[0].frequency);
    EXPECT_NEAR(st.tones[0].frequency, 400.0, 0.05);
    EXPECT_NEAR(st.tones[0].scheduled, 0.3, 0.001);
    const size_t n = 16384;  // 1.6 s at 10 kHz
    // The records of the tone at rest come after those received so far, those
    // still in the server's ring when the status showed it at rest, and at
    // most a window (40 records of 256) on their way: a busy machine lets
    // the records fall behind the stream.
    const size_t settled = Join(s.Records()).input.size() + size_t(std::max(st.backlog, 0)) + 40 * 256;
    ASSERT_TRUE(WaitFor([&] { return Join(s.Records()).input.size() > settled + n; }, 2400));
    const Columns c = Join(s.Records());
    const double fs = ControlRate(&s);
    ASSERT_GT(fs, 0.0);
    const double at = LockIn(c.input, n, 400.0, fs);
    EXPECT_NEAR(20.0 * std::log10(at / 0.3), 0.0, 1.0) << at;
    EXPECT_NEAR(at / LockIn(c.drive, n, 400.0, fs), PlantGain, 0.02 * PlantGain);
    EXPECT_LT(LockIn(c.input, n, 300.0, fs), 0.01 * at);

    const size_t disabled = PlayedFrames(capture);
    EnableTones(&s, 1, 0x0);
    ASSERT_TRUE(WaitFor([&] {
        st = ReadStatus(&s);
        return st.tones.size() == 1 && st.tones[0].drive == 0.0f;
    })) << (st.tones.empty() ? -1.0f : st.tones[0].drive);
    EXPECT_EQ(st.tones[0].enabled, 0);
    EXPECT_EQ(st.faultFlags, 0u);
    const size_t silent = PlayedFrames(capture);
    ASSERT_TRUE(WaitFor([&] { return PlayedFrames(capture) > silent + 10000; }));
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);

    // The tone at 400 Hz in the played drive, 50-ms windows from a little
    // before the disable: steady, then falling at 40 dB/s (a straight line
    // fitted over the first 20 dB, well above the random drive's few counts
    // at 400 Hz), and at the end lost in the random drive.
    const std::vector<double> played = host::PlayedDrive(capture);
    const size_t from = disabled > 4000 ? disabled - 4000 : 0;
    ASSERT_GT(played.size(), silent);
    const std::vector<double> x(played.begin() + long(from), played.begin() + long(silent));
    const size_t window = 1000;
    const std::vector<double> tone = WindowLockIn(x, window, 400.0, 20000.0);
    ASSERT_GT(tone.size(), 20u);
    const double top = tone[0];
    EXPECT_GT(top, 100.0);
    size_t fall = 0;
    while (fall < tone.size() && tone[fall] > 0.9 * top) ++fall;
    ASSERT_LT(fall, tone.size());
    EXPECT_NEAR(FittedSlope(tone, fall + 1, 0.1 * top, double(window) / 20000.0), -40.0, 4.0);
    ASSERT_GT(tone.size(), fall + 40);
    // Lost in the random drive: at the end, 400 Hz reads no more than the
    // random drive beside it (380 and 420 Hz fall on the window's nulls of a
    // tone at 400), or 40 dB under the tone. The random drive alone reads
    // about 1 % of the tone here, so a fixed 1 % fails on its scatter.
    auto tail = [&](double f) {
        const std::vector<double> w = WindowLockIn(x, window, f, 20000.0);
        std::vector<double> last(w.end() - 10, w.end());
        std::sort(last.begin(), last.end());
        return last[5];
    };
    const double beside = 0.5 * (tail(380.0) + tail(420.0));
    EXPECT_LT(tail(400.0), std::max(0.01 * top, 2.5 * beside)) << "the random drive beside it reads " << beside;
    std::remove(capture.c_str());
}

// With a highest drive level of 0.1 the tone (300 Hz at 0.5 needs 0.25 of
// drive) is held at its ceiling: the host reads the highest-level bit 0x80 in
// the status drive word while the random drive itself stays well under that
// level, the total drive sits at it, and the response stays short of the
// schedule.
TEST(RandomTonesE2E, SimulationToneHeldAtItsCeilingShowsTheBit) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}}));
    const float highest = 0.1f;
    StartRandom(&s, 0.0f, highest);
    LoadTone(&s, 0, 300.0f, 0.5f);
    EnableTones(&s, 1, 0x1);
    Status st;
    ASSERT_TRUE(WaitFor([&] {
        st = ReadStatus(&s);
        return st.tones.size() == 1 && (st.driveWord & HighestDriveBit) != 0 && st.tones[0].drive > 0.05f;
    })) << std::hex << st.driveWord;
    for (int i = 0; i < 10; ++i) {
        usleep(50000);
        st = ReadStatus(&s);
        ASSERT_EQ(st.tones.size(), 1u);
        const double a = st.tones[0].drive;
        const double random = std::sqrt(std::max(0.0, double(st.driveLevel) * st.driveLevel - a * a / 2.0));
        EXPECT_NE(st.driveWord & HighestDriveBit, 0u) << std::hex << st.driveWord;
        EXPECT_LT(random, 0.5 * highest);
        EXPECT_NEAR(st.driveLevel, highest, 0.05 * highest);
        EXPECT_LT(st.tones[0].measured, 0.7f * 0.5f);
        EXPECT_EQ(st.tones[0].enabled, 1);
    }
    EXPECT_EQ(st.faultFlags, 0u);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

// The p-th fraction of the sorted values.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A tone burst of 0.5 s on and 1.5 s off, rising at 40 dB/s and falling at
// 10 dB/s (floor -12 dB: 0.3 s up, 0.5 s held, 1.2 s down per 2-s cycle),
// with the auxiliary output of type 2: the second output plays tone 0 (at
// its 400 Hz) under the burst's envelope. Judged over whole cycles once the
// tone has come up: in 100-ms steps of the 20-ms peaks, the steepest tenth
// rises at the up rate and most of the cycle falls at the down rate.
TEST(RandomTonesE2E, SimulationBurstShapesToneZeroOnTheSecondOutput) {
    const std::string capture = CapturePath("random_tones_burst");
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}}));
    StartRandom(&s, 0.0f);
    host::Command aux;
    aux.code = 0x55AAF027;
    aux.Word(3, 2);
    EXPECT_EQ(s.Send(aux).status, 1u);
    host::Command burst;
    burst.code = 0x55AA2024;
    burst.Float(3, 0.5f).Float(4, 1.5f).Float(5, 40.0f).Float(6, 10.0f);
    s.Send(burst);
    LoadTone(&s, 0, 400.0f, 0.3f);
    EnableTones(&s, 1, 0x1);

    Status st;
    ASSERT_TRUE(WaitFor([&] {
        st = ReadStatus(&s);
        return st.tones.size() == 1 && st.tones[0].measured > 0.2f;
    })) << (st.tones.empty() ? -1.0f : st.tones[0].measured);
    // One more cycle to settle, then three to judge.
    const size_t cycle = 40000;
    const size_t from = PlayedFrames(capture) + cycle;
    ASSERT_TRUE(WaitFor([&] { return PlayedFrames(capture) > from + 3 * cycle; }));
    const size_t to = PlayedFrames(capture);
    EXPECT_EQ(ReadStatus(&s).faultFlags, 0u);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);

    std::vector<double> second = host::PlayedChannel(capture, 1);
    ASSERT_GE(second.size(), to);
    const std::vector<double> x(second.begin() + long(from), second.begin() + long(to));
    const size_t window = 400;
    std::vector<double> peaks = host::WindowPeaks(x, window);
    ASSERT_GE(peaks.size(), 250u);
    EXPECT_GT(*std::max_element(peaks.begin(), peaks.end()), 300.0);
    std::vector<double> slopes;
    for (size_t i = 0; i + 5 < peaks.size(); ++i) {
        if (!(peaks[i] > 0.0 && peaks[i + 5] > 0.0)) continue;
        slopes.push_back(20.0 * std::log10(peaks[i + 5] / peaks[i]) / 0.1);
    }
    EXPECT_NEAR(Percentile(slopes, 0.92), 40.0, 5.0);
    EXPECT_NEAR(Percentile(slopes, 0.3), -10.0, 1.5);
    // The tone itself, at its frequency.
    std::vector<double> f = host::WindowFrequencies(x, 5 * window, 20000.0, 30.0);
    f.erase(std::remove(f.begin(), f.end(), 0.0), f.end());
    ASSERT_FALSE(f.empty());
    EXPECT_NEAR(Percentile(f, 0.5), 400.0, 2.0);
    std::remove(capture.c_str());
}

// How far the stream got, for a wait that ran out: the stream time the
// sound device played (when its output is captured), and the stream's own
// counts of restarts and of input and output waits it gave up.
std::string StreamProgress(Session* s, const std::vector<std::pair<std::string, std::string>>& env) {
    std::ostringstream out;
    for (const auto& [name, value] : env) {
        struct stat st {};
        if (name == "VEXUM_WAVE_CAPTURE" && stat(value.c_str(), &st) == 0)
            out << "the sound device played " << double(st.st_size) / 4.0 / 20000.0 << " s of stream; ";
    }
    host::Command c;
    c.code = 0x55AAF023;
    const host::Reply r = s->Send(c);
    if (r.payload.size() == 280u) {
        auto word = [&](int i) { return GetU32(r.payload.data() + 4 * i); };
        out << "stream restarts " << word(2) + word(3) << ", input waits given up " << word(18)
            << ", output waits given up " << word(8);
    }
    return out.str();
}

// A tone abort ratio of 0.5: a tone whose response passes half its
// scheduled amplitude for four packets aborts. Tone 1 gives channel word 2;
// the tone is disabled and the drive ramps down. The waits are for the
// status words, bounded by two minutes of wall time that only a stalled
// stream uses up.
void ToneAbort(const char* program, const std::vector<std::pair<std::string, std::string>>& env, Session* s) {
    ASSERT_TRUE(s->Open(program, env));
    StartRandom(s, 0.5f);
    LoadTone(s, 1, 500.0f, 0.3f);
    EnableTones(s, 2, 0x2);
    Status st;
    ASSERT_TRUE(WaitFor(
        [&] {
            st = ReadStatus(s);
            return st.faultFlags != 0;
        },
        2400))
        << "no fault; " << StreamProgress(s, env);
    EXPECT_EQ(st.faultFlags, ToneAbortFault);
    EXPECT_EQ(st.faultChannel, 2u);
    ASSERT_TRUE(WaitFor(
        [&] {
            st = ReadStatus(s);
            return st.driveLevel == 0.0f;
        },
        2400))
        << st.driveLevel << "; " << StreamProgress(s, env);
    ASSERT_EQ(st.tones.size(), 2u);
    EXPECT_EQ(st.tones[1].enabled, 0);
    EXPECT_EQ(st.tones[1].drive, 0.0f);
}

TEST(RandomTonesE2E, SimulationToneAbortLatchesItsChannelAndRampsTheDriveDown) {
    const std::string capture = CapturePath("random_tones_abort");
    Session s;
    ToneAbort(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}}, &s);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
    e2e::ExpectRampToSilence(host::PlayedDrive(capture), 300.0);
    std::remove(capture.c_str());
}

// The board build restarts its stream for a channel range request: the
// tone's abort stays latched with its channel, and the drive stays at 0.
TEST(RandomTonesE2E, BoardBuildToneAbortSurvivesABoardRestart) {
    Session s;
    ToneAbort(VEXUM_DT_PATH, {{"VEXUM_DAQ", "gain=2,1,1,1;dc=0,0,0,0;speed=8"}}, &s);
    ASSERT_TRUE(host::RestartStreamByRangeRequest(s.session()));
    // Well after the restart: still latched, the tone off, no drive.
    for (int i = 0; i < 10; ++i) {
        usleep(50000);
        Status st = ReadStatus(&s);
        EXPECT_EQ(st.faultFlags, ToneAbortFault);
        EXPECT_EQ(st.faultChannel, 2u);
        EXPECT_EQ(st.driveLevel, 0.0f);
        ASSERT_EQ(st.tones.size(), 2u);
        EXPECT_EQ(st.tones[1].enabled, 0);
    }
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

}  // namespace

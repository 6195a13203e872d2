// The random mode's level control and limits from the host's side, on the
// simulated plant (shaker.ini of the repository): the played drive rises,
// falls and decays at the host's rates in dB/s and follows a test-level step;
// each limit latches its fault word and channel, ramps the played drive down
// and keeps it down until the host's alarm reset; a reading that is not a
// number on a checked channel trips; on the board build a latched limit
// survives a restart of the stream.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/ReadingOverflow.h"
#include "tests/host/DataHost.h"
#include "tests/host/Session.h"
#include "tests/host/PlayedDrive.h"

namespace {

constexpr uint32_t Start = 0x55AA2000, Stop = 0x55AA2001, Reference = 0x55AA2002, RunTest = 0x55AA2004,
                   Control = 0x55AA2008, Level = 0x55AA2009, GetStatus = 0x55AA200C, Channels = 0x55AA200E,
                   Configure = 0x55AA2016, ChannelRatios = 0x55AA2023, AlarmReset = 0x55AA2027;

// Status block offsets.
constexpr int Accumulated = 0x08, Faults = 0x0C, FaultChannelAt = 0x10, DriveLevel = 0x18, ControlTargetAt = 0x24,
              ControlLevel = 0x28, ShortTerm = 0x34, LongAverage = 0x64;

// The board plays at twice the control rate of 10,000 Hz.
constexpr double BoardRate = 20000.0;
constexpr size_t Window = 400;  // 20 ms of the played drive
constexpr double WindowSeconds = double(Window) / BoardRate;

using host::Session;

// The status block (244 zero bytes when it is short).
host::Reply Status(Session* s) {
    host::Reply r = s->Send(GetStatus);
    EXPECT_GE(r.payload.size(), 244u);
    if (r.payload.size() < 244) r.payload.assign(244, 0);
    return r;
}

float F32(const host::Reply& r, int offset) {
    return GetF32(r.payload.data() + offset);
}
uint32_t U32(const host::Reply& r, int offset) {
    return GetU32(r.payload.data() + offset);
}

// The level words, by name.
struct LevelSet {
    float decay = 20.0f, startUp = 40.0f, rate = 20.0f;
    float lowerAbort = 0.0f, upperAbort = 0.0f;
    float lowest = 0.1f, highest = 2.0f, testLevel = 1.0f;
    int32_t mode = 1;
};
host::Command LevelWords(const LevelSet& l) {
    host::Command c;
    c.code = Level;
    c.Float(3, l.decay).Float(4, l.startUp).Float(5, l.rate).Float(6, 1.0f).Float(7, l.lowerAbort);
    c.Float(8, l.upperAbort).Float(9, 0.0f).Float(10, 6.0f).Float(11, 1e6f).Float(12, 0.0f);
    c.Float(13, l.lowest).Float(14, l.highest).Float(15, l.testLevel).Float(16, 0.0f).Float(17, 0.0f);
    c.Word(18, uint32_t(l.mode));
    return c;
}

// Control words: level factor 1, averaging 8 frames, the control thread's
// RMS abort at `rmsAbort`.
host::Command ControlWords(float rmsAbort) {
    host::Command c;
    c.code = Control;
    c.Float(5, 1.0f).Float(6, 1.0f).Float(7, 0.3f).Float(8, 8.0f).Float(10, rmsAbort).Float(11, 1e20f);
    c.Float(12, 1e20f);
    return c;
}

// Channel words: channel 0 controls, the control thread's aborts on or off,
// the absolute check on the channels of `absolute` (bit per channel).
host::Command ChannelWords(int32_t abortEnable, uint32_t absolute) {
    host::Command c;
    c.code = Channels;
    c.Word(3, 0).Word(4, uint32_t(abortEnable)).Float(7, 1.0f);
    for (int ch = 0; ch < 4; ++ch) c.Word(11 + ch, (absolute >> ch) & 1u);
    return c;
}

host::Command RatioWords(const float lower[4], const float upper[4]) {
    host::Command c;
    c.code = ChannelRatios;
    for (int ch = 0; ch < 4; ++ch) c.Float(3 + ch, lower[ch]).Float(7 + ch, upper[ch]);
    return c;
}

// A flat reference of 1e-6 per Hz from 50 to 1,500 Hz: about 0.04 rms, a
// drive well inside full scale on this plant.
host::Command FlatReference() {
    host::Command c;
    c.code = Reference;
    c.Float(3, 1e20f).Float(4, 1e20f);
    c.payload.assign(32, 0);
    PutF32(c.payload.data(), 50.0f);
    PutF32(c.payload.data() + 4, 1500.0f);
    PutF32(c.payload.data() + 8, 1e-6f);
    PutF32(c.payload.data() + 12, 1e-6f);
    return c;
}

using host::WaitFor;

std::string CapturePath(const char* name) {
    std::string path = testing::TempDir() + name + std::to_string(getpid()) + ".raw";
    std::remove(path.c_str());
    return path;
}

// Frames the sound device has played so far: a mark in the capture.
size_t CaptureMark(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) / 4 : 0;
}

// Waits until the sound device has played `seconds` more of the stream (the
// capture grows as it plays), however slowly a busy machine runs it; the
// bound, two minutes of wall time, only a stopped stream uses up.
::testing::AssertionResult WaitPlayed(const std::string& capture, double seconds) {
    const size_t from = CaptureMark(capture), until = from + size_t(seconds * BoardRate);
    if (WaitFor([&] { return CaptureMark(capture) >= until; }, 2400)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the stream played " << double(CaptureMark(capture) - from) / BoardRate
                                         << " s of the " << seconds << " s waited for in two minutes";
}

// Waits until the status drive level has stayed within 5 % over 2.4 s of
// played stream (the time the settling polls span at full speed).
::testing::AssertionResult WaitSteadyDrive(Session* s, const std::string& capture) {
    float from = -1.0f;
    size_t fromMark = 0;
    if (WaitFor(
            [&] {
                const float d = F32(Status(s), DriveLevel);
                const size_t mark = CaptureMark(capture);
                if (!(d > 0.05f) || !(std::fabs(d - from) < 0.05f * d)) {
                    from = d;
                    fromMark = mark;
                    return false;
                }
                return mark - fromMark >= size_t(2.4 * BoardRate);
            },
            2400))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "drive level " << from << " not steady over 2.4 s of stream in two minutes";
}

// The RMS of each whole window over five windows centred on it (random
// noise needs that much to read its level within a few tenths of a dB), in
// dB of counts (-200 for silence).
std::vector<double> WindowDb(const std::vector<double>& x) {
    std::vector<double> power;
    for (size_t w = 0; w + Window <= x.size(); w += Window) {
        double s = 0.0;
        for (size_t i = w; i < w + Window; ++i) s += x[i] * x[i];
        power.push_back(s / double(Window));
    }
    std::vector<double> out(power.size());
    for (size_t i = 0; i < power.size(); ++i) {
        const size_t a = i < 2 ? 0 : i - 2, b = std::min(power.size(), i + 3);
        double s = 0.0;
        for (size_t k = a; k < b; ++k) s += power[k];
        const double p = s / double(b - a);
        out[i] = p > 0.0 ? 10.0 * std::log10(p) : -200.0;
    }
    return out;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The least-squares slope in dB/s of the windows from the first one at or
// past `from` whose level crosses `startDb` (rising: above; falling: below)
// to the first one that crosses `endDb`.
struct Fit {
    double slope = 0.0;
    size_t first = 0, last = 0;
};
Fit SlopeBetween(const std::vector<double>& db, size_t from, double startDb, double endDb) {
    const bool rising = endDb > startDb;
    auto crossed = [&](size_t i, double level) { return rising ? db[i] >= level : db[i] <= level; };
    Fit f;
    size_t i = from;
    while (i < db.size() && !crossed(i, startDb)) ++i;
    size_t j = i;
    while (j < db.size() && !crossed(j, endDb)) ++j;
    f.first = i;
    f.last = j;
    if (j >= db.size() || j < i + 5) return f;
    double st = 0, sy = 0, stt = 0, sty = 0;
    const double n = double(j - i);
    for (size_t k = i; k < j; ++k) {
        const double t = double(k) * WindowSeconds;
        st += t;
        sy += db[k];
        stt += t * t;
        sty += t * db[k];
    }
    f.slope = (n * sty - st * sy) / (n * stt - st * st);
    return f;
}

// Starts a random test on the simulated plant and waits until the drive
// stands at its level (the status drive level steady within 5 %).
void StartAndSettle(Session* s, const LevelSet& level, float rmsAbort = 1e20f, float board = 10000.0f) {
    host::Command cfg;
    cfg.code = Configure;
    cfg.Float(3, board).Word(4, 2000).Word(5, 1024).Word(6, 1024).Word(7, 512).Word(8, 0x00010001);
    ASSERT_EQ(s->Send(cfg).status, 1u);
    ASSERT_EQ(s->Send(Start).status, 1u);
    EXPECT_EQ(s->Send(FlatReference()).status, 1u);
    EXPECT_EQ(s->Send(ChannelWords(1, 0)).status, 1u);
    EXPECT_EQ(s->Send(ControlWords(rmsAbort)).status, 1u);
    EXPECT_EQ(s->Send(LevelWords(level)).status, 1u);
    host::Command run;
    run.code = RunTest;
    EXPECT_EQ(s->Send(run).status, 1u);
    float previous = -1.0f;
    int steady = 0;
    ASSERT_TRUE(WaitFor([&] {
        const float d = F32(Status(s), DriveLevel);
        steady = d > 0.02f && std::fabs(d - previous) < 0.05f * d ? steady + 1 : 0;
        previous = d;
        return steady >= 6;
    })) << "drive level " << previous;
}

// ---------------------------------------------------------------------------
// Level control

// Rates chosen apart: start-up 40 dB/s, level rate 20 dB/s, decay 15 dB/s.
// The drive climbs at the level rate once past the lowest level; a test
// level of a tenth lowers the control target at 0x24 tenfold, the control
// level and the drive follow 20 dB down, falling at the level rate; drive
// mode 0 lets it decay at the decay rate.
TEST(RandomLevelE2E, PlayedDriveFollowsTheHostsRatesAndTheTestLevel) {
    const std::string capture = CapturePath("random_rates_");
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}}));
    LevelSet level;
    level.decay = 15.0f;
    level.startUp = 40.0f;
    level.rate = 20.0f;
    StartAndSettle(&s, level);
    // The waits count the stream the sound device has played, so that the
    // plateau before the step and the fall after it span the same stream
    // time however fast the machine runs the stream.
    ASSERT_TRUE(WaitSteadyDrive(&s, capture));
    ASSERT_TRUE(WaitPlayed(capture, 2.4));
    host::Reply before = Status(&s);
    EXPECT_EQ(U32(before, Faults), 0u);
    EXPECT_NE(U32(before, Accumulated) & 0x1000u, 0u) << "the climb met the rate limit";

    const size_t stepMark = CaptureMark(capture);
    level.testLevel = 0.1f;
    EXPECT_EQ(s.Send(LevelWords(level)).status, 1u);
    // The target at once, the control level once the averages have followed.
    EXPECT_TRUE(
        WaitFor([&] { return F32(Status(&s), ControlTargetAt) < 0.2f * F32(before, ControlTargetAt); }, 2400));
    EXPECT_NEAR(F32(Status(&s), ControlTargetAt) / F32(before, ControlTargetAt), 0.1f, 0.004f);
    ASSERT_TRUE(WaitPlayed(capture, 12.0));
    host::Reply after = Status(&s);
    EXPECT_NEAR(F32(after, ControlLevel) / F32(before, ControlLevel), 0.1f, 0.015f);
    EXPECT_NEAR(F32(after, DriveLevel) / F32(before, DriveLevel), 0.1f, 0.015f);

    const size_t offMark = CaptureMark(capture);
    level.mode = 0;
    EXPECT_EQ(s.Send(LevelWords(level)).status, 1u);
    EXPECT_TRUE(WaitFor([&] { return F32(Status(&s), DriveLevel) == 0.0f; }, 2400));
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);

    const std::vector<double> db = WindowDb(host::PlayedDrive(capture));
    const size_t step = stepMark / Window, off = offMark / Window;
    ASSERT_GT(step, 60u);
    ASSERT_GT(off, step + 60);
    ASSERT_LT(off + 60, db.size());
    const double plateau = Median(std::vector<double>(db.begin() + long(step) - 25, db.begin() + long(step)));
    const double lowered = Median(std::vector<double>(db.begin() + long(off) - 25, db.begin() + long(off)));
    EXPECT_NEAR(lowered - plateau, -20.0, 1.0);

    // The climb between 28 and 4 dB under the plateau runs at the level
    // rate, the step down at the level rate and the decay at its own rate.
    const Fit start = SlopeBetween(db, 0, plateau - 50.0, plateau - 25.0);
    const Fit up = SlopeBetween(db, start.last, plateau - 12.0, plateau - 3.0);
    const Fit down = SlopeBetween(db, step, plateau - 2.0, lowered + 2.0);
    const Fit decay = SlopeBetween(db, off, lowered - 2.0, lowered - 30.0);
    printf("start-up %.2f dB/s (%zu..%zu) ", start.slope, start.first, start.last);
    printf("climb %.2f dB/s (%zu..%zu), step %.2f dB/s (%zu..%zu), decay %.2f dB/s (%zu..%zu)\n", up.slope,
           up.first, up.last, down.slope, down.first, down.last, decay.slope, decay.first, decay.last);
    EXPECT_NEAR(start.slope, 40.0, 4.0);
    // The climb is fitted over only 9 dB, and each frame's step follows the
    // control level the loop has measured on noise: over many runs it reads
    // between about 16.4 and 23 dB/s (the start-up rate of 40 and the decay
    // rate of 15 stay well outside).
    EXPECT_NEAR(up.slope, 20.0, 4.0);
    // The step down follows the measured control level too: over 68 runs it
    // read -19.9 dB/s with a spread of 0.7, from -21.2 to -18.6, and once,
    // in a full CI run, -17.6. The decay rate of 15 stays outside.
    EXPECT_NEAR(down.slope, -20.0, 3.0);
    EXPECT_NEAR(decay.slope, -15.0, 1.5);
    std::remove(capture.c_str());
}

// The host's stop raises a slow decay (10 dB/s here) to 40 dB/s: the played
// drive falls at that rate to silence.
TEST(RandomLevelE2E, StopRampsAtTheRaisedDecayRate) {
    const std::string capture = CapturePath("random_stop_rate_");
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}}));
    LevelSet level;
    level.decay = 10.0f;
    StartAndSettle(&s, level);
    usleep(300000);
    const size_t stopMark = CaptureMark(capture);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);

    const std::vector<double> db = WindowDb(host::PlayedDrive(capture));
    const size_t stop = stopMark / Window;
    ASSERT_GT(stop, 30u);
    const double plateau = Median(std::vector<double>(db.begin() + long(stop) - 25, db.begin() + long(stop)));
    const Fit fall = SlopeBetween(db, stop, plateau - 3.0, plateau - 40.0);
    EXPECT_NEAR(fall.slope, -40.0, 4.0) << "windows " << fall.first << ".." << fall.last;
    std::remove(capture.c_str());
}

// ---------------------------------------------------------------------------
// Status against the records

// While the drive stands, the host records channels 0 and 2 and the drive
// at the control rate and polls the status block: the drive level (0x18),
// the control level (0x28), the short-term and long-average values (0x34,
// 0x64) of the two channels and channel 0's kurtosis (0xC8) read what the
// recorded columns show over the same time.
TEST(RandomLevelE2E, StatusLevelsAgreeWithTheRecordedColumns) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}}));
    StartAndSettle(&s, LevelSet{});
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    host::Command records;
    records.code = 0x55AAF01D;
    records.Word(6, 1).Word(8, 1).Word(10, 1);
    ASSERT_EQ(s.Send(records).status, 1u);
    ASSERT_EQ(s.Send(0x55AAF01F).status, 0u);

    // The status over the recording, as mean squares (the mean of each
    // figure's square is what the recorded samples' mean square estimates).
    constexpr int Polls = 60;
    double drive = 0, control = 0, shortTerm[2] = {}, longTerm[2] = {}, kurtosis = 0;
    for (int i = 0; i < Polls; ++i) {
        usleep(50000);
        const host::Reply r = Status(&s);
        EXPECT_EQ(U32(r, Faults), 0u);
        auto square = [&](int at) { return double(F32(r, at)) * F32(r, at) / Polls; };
        drive += square(DriveLevel);
        control += square(ControlLevel);
        for (int c = 0; c < 2; ++c) {
            shortTerm[c] += square(ShortTerm + 8 * c);
            longTerm[c] += square(0x64 + 8 * c);
        }
        kurtosis += F32(r, 0xC8) / Polls;
    }
    drive = std::sqrt(drive);
    control = std::sqrt(control);
    for (int c = 0; c < 2; ++c) {
        shortTerm[c] = std::sqrt(shortTerm[c]);
        longTerm[c] = std::sqrt(longTerm[c]);
    }
    data.Stop();
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);

    double m2[3] = {}, m4 = 0.0;
    size_t n = 0;
    for (const host::ReceivedRecord& r : data.Records()) {
        if (r.slotMask != 0x15u || r.floats.size() % 3 != 0) continue;
        const size_t len = r.floats.size() / 3;
        for (size_t k = 0; k < len; ++k) {
            for (int col = 0; col < 3; ++col) m2[col] += double(r.floats[col * len + k]) * r.floats[col * len + k];
            const double x2 = double(r.floats[k]) * r.floats[k];
            m4 += x2 * x2;
        }
        n += len;
    }
    ASSERT_GT(n, 50000u) << "recorded samples";
    const double rms0 = std::sqrt(m2[0] / double(n)), rms2 = std::sqrt(m2[1] / double(n));
    const double rmsDrive = std::sqrt(m2[2] / double(n));
    const double k0 = (m4 / double(n)) / (m2[0] / double(n) * m2[0] / double(n));
    printf("drive %.4f / %.4f, control %.4f / %.4f, channel 2 %.4g %.4g / %.4g, kurtosis %.3f / %.3f\n", drive,
           rmsDrive, control, rms0, shortTerm[1], longTerm[1], rms2, kurtosis, k0);
    EXPECT_NEAR(drive / rmsDrive, 1.0, 0.05);
    EXPECT_NEAR(control / rms0, 1.0, 0.05);
    EXPECT_NEAR(shortTerm[0] / rms0, 1.0, 0.05);
    EXPECT_NEAR(longTerm[0] / rms0, 1.0, 0.05);
    EXPECT_NEAR(shortTerm[1] / rms2, 1.0, 0.05);
    // Channel 2 (the soft mount) is narrow-band around 80 Hz: its average
    // over the few sub-blocks of the long average scatters by about a third
    // from poll to poll, hence the wider bound.
    EXPECT_NEAR(longTerm[1] / rms2, 1.0, 0.15);
    EXPECT_NEAR(kurtosis, k0, 0.3);
}

// ---------------------------------------------------------------------------
// Limits

// What a limit case sets once the drive stands (the measured status at that
// point in hand), and the fault it must latch.
struct LimitCase {
    const char* name;
    std::function<void(Session*, const host::Reply& settled)> set;
    uint32_t faults;
    int32_t channel;
    bool brokenChannel3 = false;  // channel 3 reads -infinity once settled (on a fixed offset past the float range)
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class RandomLimit : public ::testing::TestWithParam<LimitCase> {};

// Each limit, set on a running test: the fault word and channel latch, the
// played drive ramps down at the decay rate (20 dB/s) and stays down while
// the latch holds; the host takes the limit away and resets the alarm: the
// words read 0 at once and the drive comes back.
TEST_P(RandomLimit, LatchesRampsDownAndClearsOnTheAlarmReset) {
    const LimitCase& c = GetParam();
    const std::string capture = CapturePath((std::string("random_limit_") + c.name + "_").c_str());
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}, {"VEXUM_WAVE_CAPTURE", capture}}));
    LevelSet level;
    StartAndSettle(&s, level);
    if (c.brokenChannel3) {
        ASSERT_NO_FATAL_FAILURE(overflow::Arm(&s, 3, 0));
        host::Command corners;
        corners.code = 0x55AAF013;
        corners.Float(3, 1.0f).Float(4, 1.0f).Float(5, 1.0f).Float(6, 0.0f);
        ASSERT_EQ(s.Send(corners).status, 1u);
        ASSERT_EQ(overflow::Overflow(&s, 3, true), 1u);
    }
    usleep(300000);
    const host::Reply settled = Status(&s);
    ASSERT_EQ(U32(settled, Faults), 0u);
    const float plateauLevel = F32(settled, DriveLevel);

    const size_t limitMark = CaptureMark(capture);
    c.set(&s, settled);
    host::Reply st;
    ASSERT_TRUE(WaitFor([&] {
        st = Status(&s);
        return U32(st, Faults) != 0;
    }));
    EXPECT_EQ(U32(st, Faults), c.faults);
    EXPECT_EQ(GetI32(st.payload.data() + FaultChannelAt), c.channel);
    EXPECT_TRUE(WaitFor([&] { return F32(Status(&s), DriveLevel) == 0.0f; }));
    // Latched: a second later the same words, still no drive.
    usleep(1000000);
    st = Status(&s);
    EXPECT_EQ(U32(st, Faults), c.faults);
    EXPECT_EQ(GetI32(st.payload.data() + FaultChannelAt), c.channel);
    EXPECT_EQ(F32(st, DriveLevel), 0.0f);

    // The host takes the limit away and resets the alarm.
    const size_t resetMark = CaptureMark(capture);
    const float none[4] = {};
    EXPECT_EQ(s.Send(RatioWords(none, none)).status, 1u);
    EXPECT_EQ(s.Send(ChannelWords(1, 0)).status, 1u);
    EXPECT_EQ(s.Send(ControlWords(1e20f)).status, 1u);
    EXPECT_EQ(s.Send(LevelWords(level)).status, 1u);
    EXPECT_EQ(s.Send(AlarmReset).status, 0u);
    st = Status(&s);
    for (int at = 0; at < 0x14; at += 4) EXPECT_EQ(U32(st, at), 0u) << "offset " << at;
    EXPECT_TRUE(WaitFor([&] { return F32(Status(&s), DriveLevel) > 0.5f * plateauLevel; }));
    EXPECT_EQ(U32(Status(&s), Faults), 0u);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);

    const std::vector<double> db = WindowDb(host::PlayedDrive(capture));
    const size_t limit = limitMark / Window, reset = resetMark / Window;
    ASSERT_GT(limit, 30u);
    ASSERT_LT(reset + 5, db.size());
    const double plateau = Median(std::vector<double>(db.begin() + long(limit) - 25, db.begin() + long(limit)));
    const Fit fall = SlopeBetween(db, limit, plateau - 3.0, plateau - 33.0);
    EXPECT_NEAR(fall.slope, -20.0, 2.5) << "windows " << fall.first << ".." << fall.last;
    // Down for good until the reset: nothing climbs back.
    for (size_t i = fall.last; i + 5 < reset; ++i) EXPECT_LT(db[i], plateau - 30.0) << "window " << i;
    std::remove(capture.c_str());
}

LevelSet WithLimit(float lower, float upper) {
    LevelSet l;
    l.lowerAbort = lower;
    l.upperAbort = upper;
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    RandomLevelE2E, RandomLimit,
    ::testing::Values(
        // The control level above half its target: the upper abort.
        LimitCase{"UpperAbort", [](Session* s, const host::Reply&) { s->Send(LevelWords(WithLimit(0.0f, 0.5f))); },
                  0x1u, 0},
        // Below twice its target: the lower abort.
        LimitCase{"LowerAbort", [](Session* s, const host::Reply&) { s->Send(LevelWords(WithLimit(2.0f, 0.0f))); },
                  0x2u, 0},
        // Channel 1 above half the target for 2 x 4 + 2 sub-blocks in a row.
        LimitCase{"ChannelUpper",
                  [](Session* s, const host::Reply&) {
                      const float lower[4] = {}, upper[4] = {0.0f, 0.5f, 0.0f, 0.0f};
                      s->Send(RatioWords(lower, upper));
                  },
                  0x4u, 2},
        // Channel 2 (the soft mount) far below a hundred times the target.
        LimitCase{"ChannelLower",
                  [](Session* s, const host::Reply&) {
                      const float lower[4] = {0.0f, 0.0f, 100.0f, 0.0f}, upper[4] = {};
                      s->Send(RatioWords(lower, upper));
                  },
                  0x8u, 3},
        // The control thread's RMS abort under half the control level.
        LimitCase{"ControlRms",
                  [](Session* s, const host::Reply& settled) {
                      s->Send(ControlWords(0.5f * F32(settled, ControlLevel)));
                  },
                  0x100u, 0},
        // Channel 3's absolute limit under half its short-term level (the
        // control thread's own aborts off).
        LimitCase{"ChannelAbsolute",
                  [](Session* s, const host::Reply& settled) {
                      s->Send(ChannelWords(0, 0x8u));
                      s->Send(ControlWords(0.5f * F32(settled, ShortTerm + 12)));
                  },
                  0x100u, 4},
        // Channel 3 reads -infinity: its absolute check (limit 1e20) trips,
        // though its level (the mean, on a fixed offset) is -infinity too.
        LimitCase{"NonFiniteReading", [](Session* s, const host::Reply&) { s->Send(ChannelWords(1, 0x8u)); },
                  0x100u, 4, true}),
    [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

// A reading that is not finite for a second on a weighted control channel
// (channel 1 on a fixed offset past the float range): the non-finite fault
// latches naming the channel and the drive ramps down. With the offset sound
// again and the host's alarm reset the test runs again on its own, and the
// spectra it reports are numbers.
TEST(RandomLevelE2E, ANonNumberForASecondOnAControlChannelClearsWithTheAlarmReset) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}}));
    LevelSet level;
    StartAndSettle(&s, level);
    ASSERT_NO_FATAL_FAILURE(overflow::Arm(&s, 1, 0));
    // Channel 1, on a fixed offset, joins the control with a small weight.
    host::Command corners;
    corners.code = 0x55AAF013;
    corners.Float(3, 1.0f).Float(4, 0.0f).Float(5, 1.0f).Float(6, 1.0f);
    EXPECT_EQ(s.Send(corners).status, 1u);
    host::Command weights = ChannelWords(1, 0);
    weights.Float(8, 0.01f);
    EXPECT_EQ(s.Send(weights).status, 1u);
    usleep(300000);
    const host::Reply settled = Status(&s);
    ASSERT_EQ(U32(settled, Faults), 0u);
    const float plateau = F32(settled, DriveLevel);

    EXPECT_EQ(overflow::Overflow(&s, 1, true), 1u);
    host::Reply st;
    ASSERT_TRUE(WaitFor([&] {
        st = Status(&s);
        return U32(st, Faults) != 0;
    }));
    EXPECT_EQ(U32(st, Faults), 0x10u);
    EXPECT_EQ(GetI32(st.payload.data() + FaultChannelAt), 2);
    usleep(1000000);
    EXPECT_EQ(overflow::Overflow(&s, 1, false), 1u);
    EXPECT_TRUE(WaitFor([&] { return F32(Status(&s), DriveLevel) == 0.0f; }));
    // The reading sound again (its long average is a number once the broken
    // sub-blocks have left it), and a little longer for the frames in flight.
    EXPECT_TRUE(WaitFor([&] { return std::isfinite(F32(Status(&s), LongAverage + 4)); }));
    usleep(300000);
    EXPECT_EQ(U32(Status(&s), Faults), 0x10u);

    EXPECT_EQ(s.Send(AlarmReset).status, 0u);
    EXPECT_TRUE(WaitFor([&] { return F32(Status(&s), DriveLevel) > 0.5f * plateau; }));
    usleep(1000000);
    st = Status(&s);
    EXPECT_EQ(U32(st, Faults), 0u);
    for (int at : {ControlLevel, 0x2C, 0x30}) EXPECT_TRUE(std::isfinite(F32(st, at))) << "offset " << at;
    EXPECT_GT(F32(st, ControlLevel), 0.0f);
    host::Command td;
    td.code = 0x55AA2015;
    td.Word(3, 16 * 1024);
    const host::Reply spectra = s.Send(td);
    EXPECT_EQ(spectra.status, 1u);
    ASSERT_EQ(spectra.payload.size(), size_t(16 * 1024));
    int broken = 0;
    for (size_t i = 0; i < spectra.payload.size(); i += 4) broken += std::isfinite(GetF32(spectra.payload.data() + i)) ? 0 : 1;
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

// The board build restarts its stream for a channel range request: the
// latched upper abort survives it, the drive stays at 0, and only the
// alarm reset clears the latch.
TEST(RandomLevelE2E, ALatchedAbortSurvivesABoardRestart) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_DT_PATH, {{"VEXUM_DAQ", "speed=8"}}));
    StartAndSettle(&s, LevelSet{});
    EXPECT_EQ(s.Send(LevelWords(WithLimit(0.0f, 0.5f))).status, 1u);
    ASSERT_TRUE(WaitFor([&] { return U32(Status(&s), Faults) != 0; }));
    EXPECT_EQ(U32(Status(&s), Faults), 0x1u);
    EXPECT_TRUE(WaitFor([&] { return F32(Status(&s), DriveLevel) == 0.0f; }));

    EXPECT_TRUE(host::RestartStreamByRangeRequest(&s));
    // Well after the restart: still latched, still no drive.
    for (int i = 0; i < 10; ++i) {
        usleep(50000);
        const host::Reply r = Status(&s);
        EXPECT_EQ(U32(r, Faults), 0x1u);
        EXPECT_EQ(F32(r, DriveLevel), 0.0f);
    }
    EXPECT_EQ(s.Send(LevelWords(LevelSet{})).status, 1u);
    EXPECT_EQ(s.Send(AlarmReset).status, 0u);
    EXPECT_TRUE(WaitFor([&] { return F32(Status(&s), DriveLevel) > 0.0f; }));
    EXPECT_EQ(U32(Status(&s), Faults), 0u);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

}  // namespace

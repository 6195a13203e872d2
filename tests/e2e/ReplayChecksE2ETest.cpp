// The replay I/O thread's checks from the host's side, on both programs: a
// channel over its abort level, a control level over the reference's, a
// control channel over its level for long enough, and a channel over the
// drive limits' alarm or peak limit each latch their fault with its channel
// word, and the drive ramps down to silence in the records and on the
// simulated board's played output while the latch holds. The auxiliary
// output of type 5 plays the recording's second column on the simulated
// board's second output while the drive is on. Records taken at the
// intermediate rate carry their columns at that rate, with their stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/ReplayHost.h"
#include "tests/host/PlayedDrive.h"

namespace {

using namespace replayhost;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SanitizedBuild = true;
#else
constexpr bool SanitizedBuild = false;
#endif

// Plays the recording open loop with `level` and the `limits` commands sent
// first, until a fault latches; the fault bits and channel word are the
// check's, the drive (on before the fault) ramps down to silence at `fall`
// dB/s, in the records and on the simulated board's played output, and the
// latch holds. A latched fault lowers the gain by the sub-block down factor
// (1 / u: the up-rate's 20 dB/s here, not the host's down-rate of 10); a
// fault that also ends the drive mode lets it decay per sample at the
// down-rate.
template <class Param>
class ReplayLatch : public ReplayHost, public ::testing::WithParamInterface<std::tuple<Program, Param>> {
protected:
    Program Which() const override { return std::get<0>(this->GetParam()); }
    const Param& Case() const { return std::get<1>(this->GetParam()); }

    // Under a sanitizer the board build's rows run on a stream the server
    // only just keeps up with at four times real time: whether a check sees
    // its level in time then says nothing of the check. They run on the
    // simulation build there, and on both in the optimised build.
    void SetUp() override {
        if (SanitizedBuild && !Which().simulation) GTEST_SKIP() << "the board build's rows run in the optimised build";
        ReplayHost::SetUp();
    }
    void TearDown() override {
        if (::testing::Test::IsSkipped()) return;
        ReplayHost::TearDown();
    }

    void LatchesAndRampsDown(const host::Command& level, const std::vector<host::Command>& limits, uint32_t fault,
                             uint32_t channel, double fall = 20.0) {
        StartMode();
        for (const host::Command& c : limits) ASSERT_EQ(s_.Send(c).status, 1u) << std::hex << c.code;
        RunPlayback(level);
        host::Reply st = WaitStatus([](const host::Reply& r) { return StatusWord(r, 3) != 0; });
        EXPECT_EQ(StatusWord(st, 3), fault);
        EXPECT_EQ(StatusWord(st, 4), channel);
        ASSERT_TRUE(WaitSilence());
        std::vector<double> env = Envelope(Join(data_.Records()).drive, 1000);
        ASSERT_GT(env.size(), 10u);
        EXPECT_GT(*std::max_element(env.begin(), env.end()), 0.2) << "the drive was on before the fault";
        EXPECT_NEAR(FallAfterTheTop(env), fall, 3.0);
        if (Which().simulation) {
            // 0.1-s windows of the played output at the board rate of 20 kHz.
            std::vector<double> played;
            EXPECT_TRUE(host::WaitFor([&] {
                s_.Send(Status);  // the host stays present while it waits
                played = PlayedPeaks(2000);
                return played.size() > 10 && played.back() < 1e-3;
            })) << "the played drive falls silent";
            ASSERT_GT(played.size(), 10u);
            EXPECT_NEAR(FallAfterTheTop(played), fall, 3.0);
        }
        st = s_.Send(Status);
        EXPECT_EQ(StatusWord(st, 3), fault) << "the latch holds";
        EXPECT_EQ(StatusWord(st, 4), channel);
    }
};

template <class Param>
std::string CaseName(const ::testing::TestParamInfo<std::tuple<Program, Param>>& i) {
    return ProgramName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
}

// ---------------------------------------------------------------------------
// Channel abort levels

struct ChannelAbort {
    const char* name;
    float rmsAbort, peakAbort;
    uint32_t fault;
};

class ReplayChannelAbort : public ReplayLatch<ChannelAbort> {
protected:
    // Channel 2 alone has its limits enabled: a short-term RMS over its
    // abort level latches 0x4, a peak over its peak abort level 0x4000000,
    // each with the channel's word.
    void ChannelAbortLatchesAndRampsDown(float rmsAbort, float peakAbort, uint32_t fault) {
        host::Command limits;
        limits.code = ChannelLimits;
        limits.Word(4, 1).Float(7, 1e20f).Float(8, rmsAbort).Float(11, 1e20f).Float(12, peakAbort);
        LatchesAndRampsDown(LevelWords(1, 10.0f), {limits}, fault, 2);
    }
};

TEST_P(ReplayChannelAbort, LatchesItsFaultAndRampsTheDriveDown) {
    ChannelAbortLatchesAndRampsDown(Case().rmsAbort, Case().peakAbort, Case().fault);
}

const ChannelAbort ChannelAborts[] = {{"Rms", 0.05f, 1e20f, 0x4u}, {"Peak", 1e20f, 0.1f, 0x4000000u}};

INSTANTIATE_TEST_SUITE_P(Programs, ReplayChannelAbort,
                         ::testing::Combine(::testing::ValuesIn(Programs), ::testing::ValuesIn(ChannelAborts)),
                         CaseName<ChannelAbort>);

// ---------------------------------------------------------------------------
// Control level and drive limits

// Open loop the control channel (input 1) reads the reference times the
// plant's gain: 1 on the simulated plant, the loopback's 0.75 on the software
// board (after its queues). With a = 1.4 and the control abort ratio k:
// - the control level (the weighted short-term RMS) over a x k x the
//   reference, or its long average over k x the reference's, latches 0x1
//   with no channel (k 0.4) and ends the drive mode: the drive decays at
//   the down-rate;
// - a weight of 0.25 halves the control level while the channel's own level
//   stays: with k 0.6 the control level stays under both bounds (0.5 and
//   0.375 of the reference against 0.6), the channel's long average passes
//   k x the reference's (1 and 0.75 against 0.6), and once it has been over
//   for 2N / LengthSubBlock + 1 sub-blocks 0x4 latches with the channel's
//   word, the drive word showing 0x4 meanwhile, and ends the drive mode;
// - a weighted channel whose short-term RMS passes twice the drive limits'
//   alarm level, or whose long average passes it, latches 0x100; one whose
//   peak passes their peak limit 0x2000000, each with the channel's word.
struct LevelCheck {
    const char* name;
    float weight, k, alarm, peakLimit;
    uint32_t fault, channel, driveBits;
    double fall;  // dB/s
};

class ReplayLevelCheck : public ReplayLatch<LevelCheck> {};

TEST_P(ReplayLevelCheck, LatchesItsFaultAndRampsTheDriveDown) {
    const LevelCheck& k = Case();
    host::Command weights;
    weights.code = Weights;
    weights.Float(3, k.weight);
    host::Command limits;
    limits.code = DriveLimits;
    limits.Float(3, k.alarm).Float(4, k.peakLimit).Float(5, 1e20f).Float(6, 1e20f);
    host::Command level = LevelWords(1, 10.0f);
    level.Float(7, k.k);
    LatchesAndRampsDown(level, {weights, limits}, k.fault, k.channel, k.fall);
    const uint32_t seen = StatusWord(s_.Send(Status), 2);
    EXPECT_EQ(seen & k.driveBits, k.driveBits) << std::hex << seen;
    EXPECT_NE(seen & 0x2000u, 0u) << "the drive was on";
}

const LevelCheck LevelChecks[] = {
    {"ControlAbort", 1.0f, 0.4f, 1e20f, 1e20f, 0x1u, 0, 0, 10.0},
    {"OverLevelPersists", 0.25f, 0.6f, 1e20f, 1e20f, 0x4u, 1, 0x4u, 10.0},
    {"RmsAlarm", 1.0f, 0.0f, 0.05f, 1e20f, 0x100u, 1, 0, 20.0},
    {"PeakLimit", 1.0f, 0.0f, 1e20f, 0.1f, 0x2000000u, 1, 0, 20.0},
};

INSTANTIATE_TEST_SUITE_P(Programs, ReplayLevelCheck,
                         ::testing::Combine(::testing::ValuesIn(Programs), ::testing::ValuesIn(LevelChecks)),
                         CaseName<LevelCheck>);

// ---------------------------------------------------------------------------
// The second output

// The recording's second column: the first one scaled by -0.6, so that its
// gain and lag against the drive tell it from the drive itself (type 11),
// the negated drive (type 1) and a column that is not delayed like the drive.
constexpr float SecondGain = -0.6f;
float SecondColumn(int32_t i) {
    return SecondGain * Field(i);
}

class ReplaySecondOutput : public ReplayHost {
protected:
    Program Which() const override { return Programs[0]; }
};

// With the auxiliary output of type 5 the second output plays the
// recording's second column at the entry's gain, delayed by N/2 like the
// drive, so that it lines up with the drive on the played output: only
// while the frame's drive word has 0x2000 and no start is pending, else the
// output's offset (0 here). Before the run it is silent; after a halt it
// falls with the drive as the drive ramps down at the down-rate, and is
// silent when the drive is.
TEST_F(ReplaySecondOutput, Type5PlaysTheSecondColumnWhileTheDriveIsOn) {
    host::Command aux;
    aux.code = 0x55AAF027;
    aux.Word(3, 5);
    ASSERT_EQ(s_.Send(aux).status, 1u);
    StartMode(SecondColumn);
    RunPlayback(LevelWords(1, 10.0f));
    WaitRecords(20, 0.2);
    // A second of the drive on the played output.
    size_t playing = 0;
    ASSERT_TRUE(host::WaitFor([&] {
        s_.Send(Status);
        const std::vector<double> played = host::PlayedChannel(s_.PlayedPath(), 0);
        size_t loud = 0;
        for (double v : played) loud += std::fabs(v) > 1000.0 ? 1 : 0;
        playing = played.size();
        return loud > 5000;
    }));
    ASSERT_EQ(StatusWord(s_.Send(Status), 3), 0u) << "no fault";
    ASSERT_EQ(s_.Send(Halt).status, 1u);
    WaitStatus([](const host::Reply& r) { return (StatusWord(r, 0) & 0x2000u) == 0; });
    ASSERT_TRUE(WaitSilence());
    // The played output follows the records by the sound-output queue: a
    // further 0.1 s of it silent.
    EXPECT_TRUE(host::WaitFor([&] {
        s_.Send(Status);
        const std::vector<double> played = host::PlayedChannel(s_.PlayedPath(), 0);
        if (played.size() < 2000) return false;
        for (size_t i = played.size() - 2000; i < played.size(); ++i)
            if (std::fabs(played[i]) > 2.0) return false;
        return true;
    }));
    // Read one after the other while the capture grows: the same length.
    std::vector<double> drive = host::PlayedChannel(s_.PlayedPath(), 0);
    std::vector<double> second = host::PlayedChannel(s_.PlayedPath(), 1);
    drive.resize(std::min(drive.size(), second.size()));
    second.resize(drive.size());

    // While the drive plays: the last 0.2 s before the halt.
    std::vector<float> d(drive.begin(), drive.end()), x(second.begin(), second.end());
    Match m = BestMatch(x, d, playing - 4000, playing, -40, 40);
    EXPECT_EQ(m.lag, 0);
    EXPECT_NEAR(m.gain, SecondGain, 0.02);
    EXPECT_LT(m.error, 0.02);

    // 20-ms windows at the board's 20 kHz.
    const std::vector<double> drivePeaks = host::WindowPeaks(drive, 400);
    const std::vector<double> secondPeaks = host::WindowPeaks(second, 400);
    const double top = *std::max_element(drivePeaks.begin(), drivePeaks.end());
    size_t on = 0;
    while (on < drivePeaks.size() && drivePeaks[on] < 0.01 * top) ++on;
    ASSERT_GT(on, 0u) << "the capture begins before the run";
    EXPECT_EQ(*std::max_element(secondPeaks.begin(), secondPeaks.begin() + long(on)), 0.0) << "before the run";
    // After the halt: while the drive ramps down the second output keeps
    // its share of it (the same column, the same fade), down to a fiftieth
    // of the top; once the drive is silent, so is the second output.
    size_t checked = 0;
    size_t w = playing / 400;
    for (; w < drivePeaks.size() && drivePeaks[w] > 0.02 * top; ++w) {
        ASSERT_NEAR(secondPeaks[w] / drivePeaks[w], std::fabs(SecondGain), 0.15) << "window " << w;
        ++checked;
    }
    EXPECT_GT(checked, 20u) << "the drive ramps down over windows";
    size_t silent = w;
    while (silent < drivePeaks.size() && drivePeaks[silent] > 2.0) ++silent;
    ASSERT_LT(silent, secondPeaks.size());
    EXPECT_LE(*std::max_element(secondPeaks.begin() + long(silent), secondPeaks.end()), 2.0) << "after the drive";
    EXPECT_EQ(s_.Send(Stop).status, 1u);
}

// ---------------------------------------------------------------------------
// Records at the intermediate rate

struct RecordRate {
    const char* name;
    float fs;
    int32_t highest;
};

class ReplayIntermediateRecords : public ReplayHost,
                                  public ::testing::WithParamInterface<std::tuple<Program, RecordRate>> {
protected:
    Program Which() const override { return std::get<0>(GetParam()); }
};

// The master clock's ticks per second, the unit of the record stamps.
constexpr double TicksPerSecond = 83333250.0;

// With the record source select set, the records carry the columns between
// the two interpolation stages, at FactorFIR x the control rate (the rate
// rule doubles the control rate until it reaches 13,020.9 Hz; FactorFIR is at
// most 8 of that factor): at 10 kHz twice the control rate, the board rate;
// at 800 Hz eight times the control rate, a quarter of the board rate. Each
// record packet follows the one before by its length at that rate, and the
// reference column holds the recording at the entry's gain sample for sample
// at that rate (between the recording's samples where the rate is higher:
// its tones sit well inside the interpolation's pass band), as does the
// drive column, open loop (through the second stage and back), the two in
// line as at the control rate.
TEST_P(ReplayIntermediateRecords, CarryTheirColumnsAtTheRateBetweenTheStagesWithTheirStamps) {
    const RecordRate& k = std::get<1>(GetParam());
    fs_ = k.fs;
    highest_ = k.highest;
    recordSelect_ = 1;
    StartMode();
    RunPlayback(LevelWords(1));
    WaitRecords(60, 0.2);
    host::Reply cfg = s_.Send(0x55AA4017);
    ASSERT_GE(cfg.payload.size(), 4u);
    const double fsReached = GetF32(cfg.payload.data());
    int factor = 1;
    for (double rate = std::max(double(k.fs), 100.0); rate < 13020.9; rate *= 2.0) factor *= 2;
    const int fir = std::min(factor, 8);
    const double rate = fsReached * fir;
    EXPECT_NEAR(fsReached, k.fs, 0.02 * k.fs);

    // The stamps of consecutive record packets, from the last 40 on.
    std::vector<host::ReceivedRecord> records;
    for (const host::ReceivedRecord& r : data_.Records())
        if (r.slotMask == 0x33u) records.push_back(r);
    ASSERT_GT(records.size(), 60u);
    const size_t len = records.back().floats.size() / 4;
    const double step = double(len) * TicksPerSecond / rate;
    for (size_t i = records.size() - 40; i < records.size(); ++i) {
        if (records[i].sequence != records[i - 1].sequence + 1) continue;
        EXPECT_NEAR(double(uint32_t(records[i].stamp - records[i - 1].stamp)), step, 1e-5 * step + 3.0) << i;
    }

    // The reference column against the recording between its samples, over
    // 256 samples at one of two places (a loop of the playlist may fall in
    // one): the offset, at the record rate, and the gain that fit best.
    Columns c = Join(records);
    ASSERT_GT(c.reference.size(), 2048u);
    const int32_t period = SourceLength * fir;
    std::vector<double> field(size_t(period + 256));
    for (size_t o = 0; o < field.size(); ++o) field[o] = FieldAt(double(o % size_t(period)) / fir);
    struct Fit {
        int32_t offset = 0;
        double gain = 0.0, error = 1e9;
    };
    auto fit = [&](const std::vector<float>& column, size_t from) {
        Fit best;
        for (int32_t offset = 0; offset < period; ++offset) {
            double xy = 0.0, yy = 0.0, xx = 0.0;
            for (size_t j = 0; j < 256; ++j) {
                const double x = column[from + j];
                const double y = field[size_t(offset) + j];
                xy += x * y;
                yy += y * y;
                xx += x * x;
            }
            // The recording is the negative of itself half a second on: a
            // negative gain would fit as well.
            const double g = xy / yy, e = std::sqrt(std::max(0.0, xx - g * xy) / xx);
            if (g > 0.0 && e < best.error) best = Fit{offset, g, e};
        }
        return best;
    };
    // The reference lines up with the drive, both having passed the FIR
    // stage once, as at the control rate: within the IIR stage's delay of the
    // drive, FactorIIR samples here (under a sample at the control rate).
    const size_t to = c.drive.size();
    Match line = BestMatch(c.drive, c.reference, to - 1424, to - 400, -300, 300);
    EXPECT_LE(std::abs(line.lag), std::max(factor / fir, 1)) << line.lag;
    EXPECT_LT(line.error, 0.02);
    for (const std::vector<float>* column : {&c.reference, &c.drive}) {
        SCOPED_TRACE(column == &c.reference ? "reference" : "drive");
        Fit a = fit(*column, column->size() - 256), b = fit(*column, column->size() - 1280);
        const Fit& f = a.error < b.error ? a : b;
        EXPECT_LT(f.error, 0.02);
        EXPECT_NEAR(f.gain, EntryGain, 0.01);
    }
    EXPECT_EQ(s_.Send(Stop).status, 1u);
}

const RecordRate RecordRates[] = {{"Fs10000", 10000.0f, 2000}, {"Fs800", 800.0f, 300}};

INSTANTIATE_TEST_SUITE_P(Programs, ReplayIntermediateRecords,
                         ::testing::Combine(::testing::ValuesIn(Programs), ::testing::ValuesIn(RecordRates)),
                         CaseName<RecordRate>);

}  // namespace

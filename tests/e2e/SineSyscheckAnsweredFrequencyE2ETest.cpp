// Levels in velocity and displacement units read at the frequency of the
// drive that the response answers. On the board build the response comes
// about two seconds after its drive (the output queue, plus the loopback's own
// delay); a sweep moves on meanwhile and a step of the system check's
// frequency lands long before its response does. The level the server
// reports is judged against the level computed from the records: the
// input's amplitude times the frequency (or its square) of the drive column
// beside it, which the records line up with the inputs across the queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/SineHost.h"
#include "tests/e2e/SineRecordLevels.h"
#include "tests/host/DataHost.h"

namespace {

using namespace sinehost;
using namespace sinelevels;

// ---------------------------------------------------------------------------
// The sine mode: a logarithmic sweep 100 -> 400 Hz at 2 octaves a minute,
// closed on input 0 in velocity (conversion 2) or displacement (3) units.

constexpr uint32_t Profile = 0x55AA1002, RunSweep = 0x55AA1004, SweepRate = 0x55AA1006;
constexpr float Demand = 0.2f;
constexpr float StartFrequency = 100.0f, EndFrequency = 400.0f;
constexpr int32_t DwellMs = 15000, SweepMs = 60000;  // two octaves at 2 octaves a minute
constexpr float Lower = 0.891250938f, Upper = 1.122018454f;  // +/-1 dB

struct SweepRow {
    const char* name;
    bool board;
    int32_t conversion;  // 2 velocity, 3 displacement
    int speed;
};
const SweepRow SweepRows[] = {
    {"BoardVelocity", true, 2, 4},
    {"BoardDisplacement", true, 3, 4},
    {"SimulationVelocity", false, 2, 4},
    {"SimulationDisplacement", false, 3, 4},
};

// Factors that make the converted level of the start's response about 1.
float ConversionFactor(int32_t conversion) {
    return conversion == 2 ? 1.0f / StartFrequency : 1.0f / (StartFrequency * StartFrequency);
}

// A dwell at the start frequency without tolerance checks while the loop
// closes, then the sweep with the tolerances at +/-1 dB.
host::Command SweepProfile() {
    struct Point {
        int32_t law, ms;
        float f, lower, upper;
    };
    const Point points[] = {{3, DwellMs, StartFrequency, 0.0f, 1e20f},
                            {2, SweepMs, StartFrequency, Lower, Upper},
                            {0, 0, EndFrequency, Lower, Upper}};
    const size_t n = 3;
    host::Command c;
    c.code = Profile;
    c.payload.assign(24 * n, 0);
    uint8_t* b = c.payload.data();
    for (size_t i = 0; i < n; ++i) {
        PutU32(b + 4 * i, uint32_t(points[i].law));
        PutU32(b + 4 * (n + i), uint32_t(points[i].ms));
        PutF32(b + 4 * (2 * n + i), points[i].f);
        PutF32(b + 4 * (3 * n + i), Demand);
        PutF32(b + 4 * (4 * n + i), points[i].lower);
        PutF32(b + 4 * (5 * n + i), points[i].upper);
    }
    return c;
}

host::Command ClosedOnChannel0(int32_t conversion) {
    host::Command c;
    c.code = Channels;
    const int32_t n = 4;
    c.Word(3, uint32_t(n)).Word(4, 0).Word(5, 0);
    for (int i = 0; i < 4; ++i) c.Word(6 + i, 1).Word(10 + i, 0).Float(14 + i, 1.0f);
    c.Word(10, uint32_t(conversion)).Float(14, ConversionFactor(conversion));
    c.payload.assign(size_t(12 * n), 0);
    PutF32(c.payload.data() + 4 * n, 1.0f);
    return c;
}

class SineAnsweredFrequency : public testing::TestWithParam<SweepRow> {};

// The sweep runs to its end within its +/-1 dB tolerance, and the control
// level in the history stays within 0.3 dB of the level computed from the
// records its frame measured.
TEST_P(SineAnsweredFrequency, ASweepReportsTheLevelItsRecordsShow) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "70 s of stream";
#endif
    const SweepRow row = GetParam();
    Session s;
    ASSERT_TRUE(s.Open(row.board ? VEXUM_DT_PATH : VEXUM_SIM_PATH, ServerSetup(row.board, row.speed)));
    s.Send(RateAndLengths(Rate, Frame, Block));
    ASSERT_EQ(s.Send(Start).status, 1u);
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    ASSERT_TRUE(RecordsOn(&s, &data));

    const float delayMs = row.board ? float(PlantDelay * 1000.0 / double(Rate)) : 0.0f;
    host::Command control = Control(5.0f, delayMs);
    control.Float(8, 20.0f).Float(9, 40.0f).Float(10, 20.0f);
    EXPECT_EQ(s.Send(control).status, 1u);
    EXPECT_EQ(s.Send(ClosedOnChannel0(row.conversion)).status, 1u);
    EXPECT_EQ(s.Send(Sweep(1)).status, 1u);
    EXPECT_EQ(s.Send(SweepProfile()).status, 1u);
    host::Command rated;
    rated.code = SweepRate;
    rated.Float(3, 1.0f).Float(4, 0.0f).Float(5, 0.0f).Word(6, 0);
    EXPECT_EQ(s.Send(rated).status, 1u);
    Status(&s);  // the history so far, read and gone
    EXPECT_EQ(s.Send(RunSweep).status, 1u);

    // The history until the end frequency has stood for a few frames (or a
    // fault), stamps unwrapped.
    struct Frame_ {
        double ticks;
        History h;
    };
    std::vector<Frame_> frames;
    double unwrapped = 0.0;
    uint32_t last = 0;
    int atEnd = 0;
    uint32_t faults = 0;
    const auto begin = std::chrono::steady_clock::now();
    while (atEnd < 4 && faults == 0 &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(150 / row.speed + 30)) {
        SineStatus st = Status(&s);
        faults = st.faultFlags;
        for (const History& h : st.history) {
            unwrapped = frames.empty() ? double(uint32_t(h.stamp)) : unwrapped + double(int32_t(uint32_t(h.stamp) - last));
            last = uint32_t(h.stamp);
            frames.push_back({unwrapped, h});
            if (h.frequency >= EndFrequency) ++atEnd;
        }
        usleep(50000);
    }
    EXPECT_EQ(faults, 0u) << "the sweep ended in a fault";
    EXPECT_GE(atEnd, 4) << "the sweep did not reach its end";
    EXPECT_EQ(s.Send(Stop).status, 1u);
    data.Stop();
    EXPECT_EQ(s.Close(60000), 1);

    const std::vector<Measured> windows = RecordLevels(data.Records());
    ASSERT_GT(windows.size(), 100u);
    // Every frame of the sweep: its control level was measured at the end of
    // the frame, on the inputs of its last packets.
    const double power = row.conversion == 2 ? 1.0 : 2.0;
    const double factor = ConversionFactor(row.conversion);
    size_t judged = 0;
    double worst = 0.0, worstAt = 0.0, reportedAt = 0.0, trueAt = 0.0;
    std::vector<double> truth;
    for (const Frame_& fr : frames) {
        if (!(fr.h.frequency > StartFrequency * 1.02f && fr.h.frequency < EndFrequency)) continue;
        const Measured* m = Nearest(windows, fr.ticks + (double(Frame) - double(WindowPackets * Block) / 2.0) *
                                                           TicksPerSecond / double(Rate));
        if (m == nullptr) continue;
        const double level = m->amplitude * std::pow(m->frequency, power) * factor;
        truth.push_back(Db(level, Demand));
        const double d = Db(fr.h.control, level);
        ++judged;
        if (std::fabs(d) > std::fabs(worst)) worst = d, worstAt = m->frequency, reportedAt = fr.h.control, trueAt = level;
    }
    ASSERT_GE(judged, 60u);
    std::sort(truth.begin(), truth.end());
    std::printf("%s: %zu frames, worst reported-true %+.3f dB at %.1f Hz (reported %.4f, records %.4f); "
                "true vs demand median %+.3f dB, range %+.3f..%+.3f dB\n",
                row.name, judged, worst, worstAt, reportedAt, trueAt, truth[truth.size() / 2], truth.front(),
                truth.back());
    EXPECT_LT(std::fabs(worst), 0.3) << "at " << worstAt << " Hz: reported " << reportedAt << ", records " << trueAt;
}

std::string SweepRowName(const testing::TestParamInfo<SweepRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Programs, SineAnsweredFrequency, testing::ValuesIn(SweepRows), SweepRowName);

// ---------------------------------------------------------------------------
// The system check: a step of the test frequency 97.3 -> 211 Hz with input 0
// in velocity units.

constexpr uint32_t SyscheckStart = 0x55AA5000, SyscheckStop = 0x55AA5001, SyscheckSetIO = 0x55AA5003,
                   SyscheckSetSine = 0x55AA5004, SyscheckStatus = 0x55AA5007, SyscheckSetRate = 0x55AA5009,
                   SyscheckChannels = 0x55AA500B;
constexpr float StepFrom = 97.3f, StepTo = 211.0f;
constexpr float VelocityFactor = 0.01f;

struct StepRow {
    const char* name;
    bool board;
    int speed;
};
const StepRow StepRows[] = {{"Board", true, 1}, {"Simulation", false, 1}};

host::Command SyscheckSine(float frequency, float amplitude) {
    host::Command c;
    c.code = SyscheckSetSine;
    c.Float(3, frequency).Float(4, amplitude).Float(5, 1e20f).Float(6, 1e20f).Float(7, 1e20f);
    return c;
}

class SyscheckAnsweredFrequency : public testing::TestWithParam<StepRow> {};

// Polled all along: a reading of input 0 is judged against the level from the
// newest records at hand (their drive column's frequency), skipping the
// reads while a window of records straddles the step and the frame after
// the records first show the new frequency (the status lags them by a frame
// or two). A reading at the new frequency before its response has come is a
// false level of 20 log(211 / 97.3) = 6.7 dB.
TEST_P(SyscheckAnsweredFrequency, AFrequencyStepReadsNoFalseLevel) {
    const StepRow row = GetParam();
    Session s;
    ASSERT_TRUE(s.Open(row.board ? VEXUM_DT_PATH : VEXUM_SIM_PATH, ServerSetup(row.board, row.speed)));
    host::Command lengths;
    lengths.code = SyscheckSetRate;
    lengths.Float(3, Rate).Word(4, 1000).Word(6, uint32_t(Frame)).Word(7, uint32_t(Block));
    s.Send(lengths);
    ASSERT_EQ(s.Send(SyscheckStart).status, 1u);
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    ASSERT_TRUE(RecordsOn(&s, &data));
    host::Command rates;
    rates.code = SyscheckSetIO;
    rates.Float(3, 200.0f).Float(4, 60.0f).Float(5, 0.1f).Float(6, 100.0f);
    EXPECT_EQ(s.Send(rates).status, 1u);
    host::Command channels;
    channels.code = SyscheckChannels;
    channels.Word(3, 2).Word(4, 0).Word(5, 0).Word(6, 0).Float(7, VelocityFactor).Float(8, 1.0f).Float(9, 1.0f).Float(
        10, 1.0f);
    EXPECT_EQ(s.Send(channels).status, 1u);
    EXPECT_EQ(s.Send(SyscheckSine(StepFrom, 0.4f)).status, 1u);

    struct Read {
        double seconds, frequency, value;
        Measured newest;
        bool have;
    };
    // Reads with their time since the start of the poll (the second poll's
    // from 100 s on).
    auto poll = [&](std::vector<Read>* out, double seconds, double from) {
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < std::chrono::duration<double>(seconds)) {
            host::Reply r = s.Send(SyscheckStatus);
            if (r.payload.size() < 48u) break;
            Read x{};
            x.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() +
                        from;
            x.frequency = GetF32(r.payload.data() + 24);
            x.value = GetF32(r.payload.data() + 32);
            // The newest whole window, from the last records.
            std::vector<host::ReceivedRecord> all = data.Records();
            const size_t tail = std::min(all.size(), 2 * WindowPackets + 1);
            const std::vector<Measured> w =
                RecordLevels(std::vector<host::ReceivedRecord>(all.end() - long(tail), all.end()));
            x.have = !w.empty();
            if (x.have) x.newest = w.back();
            out->push_back(x);
            usleep(20000);
        }
    };
    std::vector<Read> reads;
    poll(&reads, 7.0 / row.speed, 0.0);  // settled at the first frequency
    EXPECT_EQ(s.Send(SyscheckSine(StepTo, 0.4f)).status, 1u);
    poll(&reads, 6.0 / row.speed, 100.0);
    EXPECT_EQ(s.Send(SyscheckStop).status, 1u);
    data.Stop();
    EXPECT_EQ(s.Close(60000), 1);

    // Judged from the reads once the first frequency's response is in the
    // records.
    size_t judged = 0, newJudged = 0;
    double worst = 0.0, worstFrequency = 0.0;
    bool stepSeen = false;
    double stepTicks = 0.0;
    for (const Read& x : reads) {
        // From 5 s on, when the first frequency's level has settled behind
        // the queue.
        if (!x.have || x.value <= 0.0 || x.seconds < 5.0 / row.speed) continue;
        const double f = x.newest.frequency;
        const bool at = std::fabs(f - StepFrom) < 0.005 * StepFrom || std::fabs(f - StepTo) < 0.005 * StepTo;
        if (!at) continue;  // the window straddles the step
        if (std::fabs(f - StepTo) < 0.005 * StepTo && !stepSeen) stepSeen = true, stepTicks = x.newest.ticks;
        // The status shows the values of the frame before the one in play:
        // the reads of the three frames after the records first show the
        // step may still hold the frame that measured across it.
        if (stepSeen && x.newest.ticks - stepTicks < 3.0 * double(Frame) * TicksPerSecond / double(Rate)) continue;
        const double level = x.newest.amplitude * f * VelocityFactor;
        if (level < 0.05) continue;  // still rising
        const double d = Db(x.value, level);
        ++judged;
        if (stepSeen) ++newJudged;
        if (std::fabs(d) > std::fabs(worst)) worst = d, worstFrequency = f;
    }
    std::printf("%s: %zu reads judged (%zu at the new frequency), worst reported-records %+.3f dB at %.1f Hz\n",
                row.name, judged, newJudged, worst, worstFrequency);
    EXPECT_TRUE(stepSeen);
    EXPECT_GE(judged, 50u);
    EXPECT_GE(newJudged, 20u);
    EXPECT_LT(std::fabs(worst), 0.3) << "at " << worstFrequency << " Hz";
}

std::string StepRowName(const testing::TestParamInfo<StepRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(ProgramsRealTime, SyscheckAnsweredFrequency, testing::ValuesIn(StepRows), StepRowName);

}  // namespace

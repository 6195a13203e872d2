// The tolerances across the board's output queue. On the board build the
// response comes about two seconds after its drive; through a profile segment
// whose level climbs with the frequency the demand moves on meanwhile, by
// about 1.6 dB at +12 dB/octave and 4 octaves a minute. The control level is
// judged against the demand and tolerances of the frame whose drive it
// answers, so that a level that holds its demand, as the records show, raises
// no alarm and no abort, on the board build as on its simulation twin; a
// level truly over its tolerance still aborts within a few sub-blocks.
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

// The profile: a dwell at 100 Hz without tolerance checks while the loop
// closes, a logarithmic sweep to 200 Hz at +12 dB/octave, a flat one on to
// 400 Hz, both at 2 octaves a minute (at rate 1) with +/-1 dB tolerances.
constexpr uint32_t Profile = 0x55AA1002, RunSweep = 0x55AA1004, SweepRate = 0x55AA1006;
constexpr float Demand = 0.2f;
constexpr float StartFrequency = 100.0f, CornerFrequency = 200.0f, EndFrequency = 400.0f;
constexpr int32_t DwellMs = 15000, OctaveMs = 30000;
constexpr float Lower = 0.891250938f, Upper = 1.122018454f;  // +/-1 dB

// The profile's demand at frequency f.
double ProfileDemand(double f) {
    if (f <= StartFrequency) return Demand;
    if (f >= CornerFrequency) return 4.0 * Demand;
    return Demand * (f / StartFrequency) * (f / StartFrequency);
}

host::Command SlopeProfile() {
    struct Point {
        int32_t law, ms;
        float f, level, lower, upper;
    };
    const Point points[] = {{3, DwellMs, StartFrequency, Demand, 0.0f, 1e20f},
                            {2, OctaveMs, StartFrequency, Demand, Lower, Upper},
                            {2, OctaveMs, CornerFrequency, 4.0f * Demand, Lower, Upper},
                            {0, 0, EndFrequency, 4.0f * Demand, Lower, Upper}};
    const size_t n = std::size(points);
    host::Command c;
    c.code = Profile;
    c.payload.assign(24 * n, 0);
    uint8_t* b = c.payload.data();
    for (size_t i = 0; i < n; ++i) {
        PutU32(b + 4 * i, uint32_t(points[i].law));
        PutU32(b + 4 * (n + i), uint32_t(points[i].ms));
        PutF32(b + 4 * (2 * n + i), points[i].f);
        PutF32(b + 4 * (3 * n + i), points[i].level);
        PutF32(b + 4 * (4 * n + i), points[i].lower);
        PutF32(b + 4 * (5 * n + i), points[i].upper);
    }
    return c;
}

// Closed on input 0 with the conversion and factor given.
host::Command ClosedOnChannel0(int32_t conversion, float factor) {
    host::Command c;
    c.code = Channels;
    const int32_t n = 4;
    c.Word(3, uint32_t(n)).Word(4, 0).Word(5, 0);
    for (int i = 0; i < 4; ++i) c.Word(6 + i, 1).Word(10 + i, 0).Float(14 + i, 1.0f);
    c.Word(10, uint32_t(conversion)).Float(14, factor);
    c.payload.assign(size_t(12 * n), 0);
    PutF32(c.payload.data() + 4 * n, 1.0f);
    return c;
}

// Twice the profile's speed: 4 octaves a minute, 0.8 dB/s up the slope.
constexpr float SweepRateFactor = 2.0f;

// The server streaming with records on, the loop's words set (closed on
// input 0 with the conversion and factor given) and the sweep at its start;
// answers false when a step failed.
bool SweepReady(Session* s, host::RecordReceiver* data, bool board, int32_t conversion, float factor) {
    s->Send(RateAndLengths(Rate, Frame, Block));
    if (s->Send(Start).status != 1u) return false;
    if (!data->Start(uint16_t(s->port() + 5), host::RecordReceiver::Policy{})) return false;
    if (!RecordsOn(s, data)) return false;
    const float delayMs = board ? float(PlantDelay * 1000.0 / double(Rate)) : 0.0f;
    host::Command control = Control(5.0f, delayMs);
    control.Float(8, 20.0f).Float(9, 40.0f).Float(10, 20.0f);
    bool ok = s->Send(control).status == 1u;
    ok = ok && s->Send(ClosedOnChannel0(conversion, factor)).status == 1u;
    ok = ok && s->Send(Sweep(1)).status == 1u;
    ok = ok && s->Send(SlopeProfile()).status == 1u;
    host::Command rated;
    rated.code = SweepRate;
    rated.Float(3, SweepRateFactor).Float(4, 0.0f).Float(5, 0.0f).Word(6, 0);
    ok = ok && s->Send(rated).status == 1u;
    Status(s);  // the history so far, read and gone
    return ok && s->Send(RunSweep).status == 1u;
}

struct SlopeRow {
    const char* name;
    bool board;
    int speed;
};
const SlopeRow SlopeRows[] = {
    {"Board", true, 4},
    {"Simulation", false, 4},
};

class SineAnsweredDemand : public testing::TestWithParam<SlopeRow> {};

// The sweep runs to its end with no tolerance alarm or abort; the records'
// level holds the demand of the frequency its drive was played at, and the
// control level the history reports lies within 0.3 dB of it.
TEST_P(SineAnsweredDemand, ASlopedSweepHoldsItsToleranceAcrossTheQueue) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "40 s of stream";
#endif
    const SlopeRow row = GetParam();
    Session s;
    ASSERT_TRUE(s.Open(row.board ? VEXUM_DT_PATH : VEXUM_SIM_PATH, ServerSetup(row.board, row.speed)));
    host::RecordReceiver data;
    ASSERT_TRUE(SweepReady(&s, &data, row.board, 0, 1.0f));

    struct Frame_ {
        double ticks;
        History h;
    };
    std::vector<Frame_> frames;
    double unwrapped = 0.0;
    uint32_t last = 0, faults = 0, alarms = 0;
    int atEnd = 0;
    const auto begin = std::chrono::steady_clock::now();
    while (atEnd < 4 && faults == 0 &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(150 / row.speed + 30)) {
        SineStatus st = Status(&s);
        faults = st.faultFlags;
        alarms |= st.accumulated & 0x3u;
        for (const History& h : st.history) {
            unwrapped = frames.empty() ? double(uint32_t(h.stamp)) : unwrapped + double(int32_t(uint32_t(h.stamp) - last));
            last = uint32_t(h.stamp);
            frames.push_back({unwrapped, h});
            if (h.frequency >= EndFrequency) ++atEnd;
        }
        usleep(50000);
    }
    EXPECT_EQ(s.Send(Stop).status, 1u);
    data.Stop();
    EXPECT_EQ(s.Close(60000), 1);
    EXPECT_EQ(faults, 0u) << "the sweep ended in a fault at " << (frames.empty() ? 0.0f : frames.back().h.frequency)
                          << " Hz";
    EXPECT_EQ(alarms, 0u) << "a tolerance alarm while the level held its demand";
    EXPECT_GE(atEnd, 4) << "the sweep did not reach its end";

    const std::vector<Measured> windows = RecordLevels(data.Records());
    ASSERT_GT(windows.size(), 100u);
    size_t judged = 0;
    double worst = 0.0, worstAt = 0.0, lowest = 1e9, highest = -1e9, lowestReported = 1e9, highestReported = -1e9;
    for (const Frame_& fr : frames) {
        if (!(fr.h.frequency > StartFrequency * 1.02f && fr.h.frequency < EndFrequency)) continue;
        const Measured* m = Nearest(windows, fr.ticks + (double(Frame) - double(WindowPackets * Block) / 2.0) *
                                                           TicksPerSecond / double(Rate));
        if (m == nullptr) continue;
        ++judged;
        // The true level against the demand at the frequency its drive had.
        const double held = Db(m->amplitude, ProfileDemand(m->frequency));
        lowest = std::min(lowest, held), highest = std::max(highest, held);
        const double reported = Db(fr.h.control, fr.h.demand);
        lowestReported = std::min(lowestReported, reported), highestReported = std::max(highestReported, reported);
        const double d = Db(fr.h.control, m->amplitude);
        if (std::fabs(d) > std::fabs(worst)) worst = d, worstAt = m->frequency;
    }
    std::printf("%s: %zu frames, faults 0x%x, alarms 0x%x; records vs answered demand %+.3f..%+.3f dB, "
                "reported control vs its demand %+.3f..%+.3f dB, worst reported-records %+.3f dB at %.1f Hz\n",
                row.name, judged, faults, alarms, lowest, highest, lowestReported, highestReported, worst, worstAt);
    ASSERT_GE(judged, 60u);
    EXPECT_GT(lowest, -0.5) << "the records' level fell short of its demand";
    EXPECT_LT(highest, 0.5) << "the records' level ran over its demand";
    EXPECT_LT(std::fabs(worst), 0.3) << "at " << worstAt << " Hz";
}

// Up the slope, the host doubles input 0's velocity factor: the level it
// controls on reads 6 dB over its demand at once, and the upper tolerance
// aborts within the frame or so the status takes to show it, not a queue's
// length later.
TEST_P(SineAnsweredDemand, ALevelTrulyOverItsToleranceAbortsAtOnce) {
    const SlopeRow row = GetParam();
    Session s;
    ASSERT_TRUE(s.Open(row.board ? VEXUM_DT_PATH : VEXUM_SIM_PATH, ServerSetup(row.board, row.speed)));
    host::RecordReceiver data;
    constexpr float Factor = 1.0f / 150.0f;  // velocity units about the acceleration's at 150 Hz
    ASSERT_TRUE(SweepReady(&s, &data, row.board, 2, Factor));
    StreamClock clock;
    uint32_t faults = 0;
    WaitHistoryInStreamTime(
        &s, &clock,
        [&](const History& h, double) {
            return h.frequency >= 150.0f;
        },
        150 / row.speed + 30);
    const double sent = clock.seconds;
    EXPECT_EQ(s.Send(ClosedOnChannel0(2, 2.0f * Factor)).status, 1u);
    const auto begin = std::chrono::steady_clock::now();
    while (faults == 0 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(30)) {
        SineStatus st = Status(&s);
        for (const History& h : st.history) clock.Take(h.stamp);
        faults = st.faultFlags;
        usleep(20000);
    }
    const double after = clock.seconds - sent;
    std::printf("%s: faults 0x%x, %.2f s of stream after the factor was sent\n", row.name, faults, after);
    EXPECT_EQ(faults, 0x1u) << "the upper tolerance did not abort";
    EXPECT_LT(after, 1.2) << "the abort waited for the queue";
    EXPECT_EQ(s.Send(Stop).status, 1u);
    data.Stop();
    EXPECT_EQ(s.Close(60000), 1);
}

std::string SlopeRowName(const testing::TestParamInfo<SlopeRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Programs, SineAnsweredDemand, testing::ValuesIn(SlopeRows), SlopeRowName);

}  // namespace

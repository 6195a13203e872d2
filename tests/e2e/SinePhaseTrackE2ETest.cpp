// Phase tracking on the simulated plant: channel 1 has a resonance (250 Hz,
// Q 5), channel 2 is flat. With the target -pi/2 between them the sweep
// moves from 200 Hz until the measured phase difference reaches the target
// and dwells there, at the frequency scipy finds for the same plant
// (data/make_phase_crossing.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "core/Wire.h"
#include "tests/e2e/SineHost.h"

namespace {

using namespace sinehost;

constexpr double Rate = 40000.0;

// One logarithmic segment from 200 Hz to 400 Hz in 1 s.
host::Command Segment() {
    host::Command c;
    c.code = 0x55AA1002;
    const size_t n = 2;
    c.payload.assign(24 * n, 0);
    uint8_t* b = c.payload.data();
    const int32_t law[2] = {2, 0}, duration[2] = {1000, 0};
    const float frequency[2] = {200.0f, 400.0f};
    for (size_t i = 0; i < n; ++i) {
        PutU32(b + 4 * i, uint32_t(law[i]));
        PutU32(b + 4 * (n + i), uint32_t(duration[i]));
        PutF32(b + 4 * (2 * n + i), frequency[i]);
        PutF32(b + 4 * (3 * n + i), 0.05f);
        PutF32(b + 4 * (4 * n + i), 0.0f);
        PutF32(b + 4 * (5 * n + i), 1e20f);
    }
    return c;
}

// Mode 2 (learn from scratch), channels A = 0 and B = 1 (global), the
// target, gain 0.2, dead band 0.005 rad, largest step 0.5, window 100 Hz to
// 1 kHz.
host::Command Track(float target) {
    host::Command c;
    c.code = 0x55AA101E;
    c.Word(3, 0x30 | 2).Word(4, 0).Word(5, 1).Float(6, target);
    c.Float(7, 0.2f).Float(8, 0.005f).Float(9, 0.5f).Float(10, 100.0f).Float(11, 1000.0f);
    return c;
}

TEST(SinePhaseTrackE2E, DwellsWhereTheResonanceReachesTheTargetPhase) {
    std::ifstream in(DataFolder() + "/sine_phase_crossing.txt");
    double fs = 0.0, target = 0.0, expected = 0.0;
    ASSERT_TRUE(in >> fs >> target >> expected);
    ASSERT_EQ(fs, Rate);

    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup({{"VEXUM_WAVE_SPEED", "8"}})));
    s.Send(RateAndLengths(float(Rate), 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(OpenLoop()).status, 1u);
    EXPECT_EQ(s.Send(Control(5.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sweep()).status, 1u);
    EXPECT_EQ(s.Send(Segment()).status, 1u);
    host::Command rate;
    rate.code = 0x55AA1006;
    rate.Float(3, 1.0f).Float(4, 0.0f).Float(5, 0.0f).Word(6, 0);
    EXPECT_EQ(s.Send(rate).status, 1u);
    EXPECT_EQ(s.Send(Track(float(target))).status, 1u);
    EXPECT_EQ(s.Send(0x55AA1004).status, 1u);

    // Settled: several records in a row at the expected frequency.
    int within = 0;
    History h = WaitHistory(&s, [&](const History& h) {
        within = std::fabs(h.frequency / expected - 1.0) < 0.002 ? within + 1 : 0;
        return within >= 10;
    });
    EXPECT_NEAR(h.frequency, expected, 0.002 * expected);
    EXPECT_NEAR(std::remainder(double(h.phase[0] - h.phase[1]) - target, 2.0 * M_PI), 0.0, 0.02);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

}  // namespace

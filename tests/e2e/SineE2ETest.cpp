// The sine mode from the host's side: the closed loop on the simulated plant
// (control level to the demand, drive to demand / |H(f)|, phase to arg H(f))
// with both pipeline depths, the drive ceiling, and the board build's loop
// on the software board's loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/SineHost.h"

namespace {

using namespace sinehost;

struct PlantPoint {
    double magnitude, phase;
};
std::map<std::pair<int, int>, PlantPoint> Plant() {
    std::map<std::pair<int, int>, PlantPoint> r;
    std::ifstream in(DataFolder() + "/sine_plant_40000.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        int channel;
        double frequency, magnitude, phase;
        if (f >> channel >> frequency >> magnitude >> phase) r[{channel, int(frequency)}] = {magnitude, phase};
    }
    return r;
}

// Stream seconds until the DC trackers reach their 1 Hz corner from 100 Hz.
constexpr double DCTrackersSettled = 6.7;

const std::vector<std::pair<std::string, std::string>> SimEnv = {{"VEXUM_WAVE_SPEED", "8"}};

// The closed loop at fixed frequencies on a resonance: 256-sample sub-blocks
// (the inputs answer the drive one packet back) and 64-sample ones (short
// packets: two back). A reference one packet off would show as a phase error
// of 2 pi f N / fs.
TEST(SineE2E, ClosedLoopReachesTheDemandOnTheSimulatedPlant) {
    auto plant = Plant();
    ASSERT_FALSE(plant.empty());
    for (int32_t block : {256, 64}) {
        SCOPED_TRACE(block);
        Session s;
        ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup(SimEnv)));
        s.Send(RateAndLengths(40000.0f, 2048, block));
        ASSERT_EQ(s.Send(Start).status, 1u);
        host::Reply rate = s.Send(GetRate);
        ASSERT_GE(rate.payload.size(), 4u);
        ASSERT_EQ(GetF32(rate.payload.data()), 40000.0f);
        EXPECT_EQ(s.Send(Control(5.0f)).status, 1u);
        EXPECT_EQ(s.Send(Sweep()).status, 1u);
        const float demand = 0.5f;
        StreamClock clock;
        for (int f : {80, 250, 400}) {
            SCOPED_TRACE(f);
            EXPECT_EQ(s.Send(Point(float(f), demand)).status, 1u);
            // Settled in stream time, however fast the machine runs it: the
            // control level at the demand and the drive steady over half a
            // second of stream, once the DC trackers have come down to their
            // 1 Hz corner (they start at 100 Hz and halve each second of
            // stream, and their lead of atan(corner / f) shows in every
            // channel's phase and, through the loop, in the drive).
            double steadyFrom = -1.0;
            float steadyDrive = 0.0f;
            History h = WaitHistoryInStreamTime(&s, &clock, [&](const History& h, double seconds) {
                if (!(h.frequency == float(f) && h.demand == demand &&
                      std::fabs(h.control - demand) < 0.005f * demand)) {
                    steadyFrom = -1.0;
                    return false;
                }
                if (steadyFrom < 0.0 || seconds - steadyFrom >= 0.5) {
                    const bool steady = steadyFrom >= 0.0 && std::fabs(h.drive - steadyDrive) < 1e-3f * h.drive;
                    steadyFrom = seconds;
                    steadyDrive = h.drive;
                    return steady && seconds >= DCTrackersSettled;
                }
                return false;
            });
            PlantPoint p = plant[{1, f}];
            EXPECT_NEAR(h.control, demand, 0.01 * demand);
            EXPECT_NEAR(h.drive, demand / p.magnitude, 0.01 * demand / p.magnitude);
            EXPECT_NEAR(h.gain, 1.0 / p.magnitude, 0.02 / p.magnitude);
            // Every channel's DC tracker adds the same small lead while its
            // corner relaxes from 100 Hz: the resonance's phase shows against
            // a flat channel, and the flat channels' own phase stays within
            // that lead (a reference one packet off would be 0.8 rad or more
            // at these frequencies).
            EXPECT_NEAR(std::remainder(double(h.phase[0] - h.phase[1]) - p.phase, 2.0 * M_PI), 0.0, 0.005);
            // The flat channels: half the drive, in phase.
            for (int c = 1; c < 4; ++c) {
                EXPECT_NEAR(h.level[c], 0.5 * h.drive, 0.01 * h.drive) << c;
                EXPECT_NEAR(std::remainder(double(h.phase[c]), 2.0 * M_PI), 0.0, 0.06) << c;
            }
        }
        EXPECT_EQ(s.Send(Stop).status, 1u);
        EXPECT_EQ(s.Close(), 1);
    }
}

// A largest drive below what the demand needs: the drive stops there with
// the ceiling bit 0x80, and the control level stays short of the demand.
TEST(SineE2E, DriveCeilingStopsTheRise) {
    auto plant = Plant();
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SineSetup(SimEnv)));
    s.Send(RateAndLengths(40000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    // At 80 Hz a demand of 0.5 needs 0.45 V of drive.
    EXPECT_EQ(s.Send(Control(0.2f)).status, 1u);
    EXPECT_EQ(s.Send(Sweep()).status, 1u);
    EXPECT_EQ(s.Send(Point(80.0f, 0.5f)).status, 1u);
    float previous = -1.0f;
    History h = WaitHistory(&s, [&](const History& h) {
        bool settled = h.drive == 0.2f && std::fabs(h.control - previous) < 1e-4f;
        previous = h.control;
        return settled;
    });
    EXPECT_EQ(h.drive, 0.2f);
    const double expected = 0.2 * plant[{1, 80}].magnitude;
    EXPECT_NEAR(h.control, expected, 0.01);
    SineStatus st = Status(&s);
    EXPECT_NE(st.accumulated & 0x80u, 0u);
    EXPECT_NE(st.driveWord & 0x80u, 0u);
    // The clear zeroes the status words until the next sub-block raises them.
    s.Send(ClearFaults);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

// The board build on the software board: a loopback of gain 0.5 on channel
// 0 and 0.25 on channel 1. Open loop the drive is the demand, and the inputs
// follow it by the loopback gains (the default calibration's factor is 1).
TEST(SineE2E, BoardBuildOpenLoopMeasuresTheLoopbackGain) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_DT_PATH, SineSetup({{"VEXUM_DAQ", "gain=0.5,0.25,0,0;speed=8"}})));
    s.Send(RateAndLengths(20000.0f, 2048, 256));
    ASSERT_EQ(s.Send(Start).status, 1u);
    EXPECT_EQ(s.Send(OpenLoop()).status, 1u);
    EXPECT_EQ(s.Send(Control(5.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sweep()).status, 1u);
    EXPECT_EQ(s.Send(Point(100.0f, 0.4f)).status, 1u);
    History h = WaitHistory(&s, [&](const History& h) {
        return h.drive == 0.4f && std::fabs(h.level[0] - 0.2f) < 0.002f && std::fabs(h.level[1] - 0.1f) < 0.001f;
    });
    EXPECT_EQ(h.drive, 0.4f);
    EXPECT_NEAR(h.level[0], 0.2f, 0.002f);
    EXPECT_NEAR(h.level[1], 0.1f, 0.001f);
    EXPECT_NEAR(h.level[2], 0.0f, 0.001f);
    // Open loop, the control level is the measured drive.
    EXPECT_NEAR(h.control, 0.4f, 0.004f);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

}  // namespace

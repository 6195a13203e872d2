// Drive and response lined up, on the board build and its simulation twin.
// Between a drive packet sent and the inputs that answer it lie the board's
// four queued output buffers (about two seconds), or the simulated plant's
// one or two packets. The records of the sine mode and the system check carry
// beside the inputs taken at their stamp the drive played then; a delay of the
// plant's own beyond the queue (the loopback's delay= key) shows between the
// two, and is the host's to set for the sine measurement (w13). On the
// loopback the sine loop closes with that delay alone: at w13 = 0 without one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/RecordLag.h"
#include "tests/e2e/SineHost.h"
#include "tests/host/DataHost.h"

namespace {

constexpr float Rate = 20000.0f;
constexpr int32_t Block = 256;
constexpr int32_t Frame = 2048;
constexpr double TicksPerSecond = 83333250.0;
// High enough that the inputs' DC tracking, whose corner is still relaxing
// from 100 Hz at the step, neither delays nor damps the input's onset
// measurably.
constexpr float Frequency = 1000.0f;
// The level both onsets are found at: one the drive passes within its ramp.
constexpr double OnsetLevel = 0.01;

// The simulation's twin of the loopback of gain 1: every channel flat.
const char* FlatPlant =
    "[Simulation]\nNonlinearity=1.0\nFilter1=Flat\nFilter2=Flat\nFilter3=Flat\nFilter4=Flat\nBits=31\n"
    "Background=0\n[Flat]\nPeak1Frequency=0\nGain=1\n";

struct Row {
    const char* name;
    bool board;
    int32_t plantDelay;  // samples of the loopback's own delay (board only)
};
const Row Rows[] = {
    {"Board", true, 0},
    {"Simulation", false, 0},
    // A tenth of a second and a half beyond the queue, not a whole number
    // of packets.
    {"BoardWithPlantDelay", true, 3000},
};
std::string RowName(const testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

host::SessionSetup ServerSetup(const Row& row) {
    host::SessionSetup setup;
    if (row.board) {
        setup.env = {{"VEXUM_DAQ", "gain=1,0,0,0;dc=0,0,0,0;delay=" + std::to_string(row.plantDelay) +
                                       ",0,0,0;speed=4"}};
        setup.shakerIni.clear();
    } else {
        setup.env = {{"VEXUM_WAVE_SPEED", "8"}};
        setup.shakerIni.clear();
        setup.shakerIniText = FlatPlant;
    }
    return setup;
}

// Records of input 0 and the drive (columns 0 and 4), switched on; the
// stream restarts for them, so this waits until its records come.
bool RecordsOn(host::Session* s, host::RecordReceiver* data) {
    host::Command c;
    c.code = 0x55AAF01D;
    c.Word(6, 1).Word(10, 1);
    if (s->Send(c).status != 1u) return false;
    s->Send(0x55AAF01F);
    for (int i = 0; i < 400 && data->RecordCount() < 200; ++i) usleep(20000);
    return data->RecordCount() >= 200;
}

recordlag::Geometry GeometryAt(float rate) {
    return recordlag::Geometry{Block, double(Block) * TicksPerSecond / double(rate)};
}

// ---------------------------------------------------------------------------
// The sine mode.

using namespace sinehost;

class SineAlignment : public testing::TestWithParam<Row> {};

// Channel set-up: input 0 the control channel (weight 1), plain
// accelerations with factor 1, no limit checks.
host::Command ClosedOnChannel0() {
    host::Command c;
    c.code = Channels;
    const int32_t n = 4;
    c.Word(3, uint32_t(n)).Word(4, 0).Word(5, 0);
    for (int i = 0; i < 4; ++i) c.Word(6 + i, 1).Word(10 + i, 0).Float(14 + i, 1.0f);
    c.payload.assign(size_t(12 * n), 0);
    PutF32(c.payload.data() + 4 * n, 1.0f);
    return c;
}

double Decibels(double x, double reference) {
    return x > 0.0 ? 20.0 * std::log10(x / reference) : -1e9;
}

// Open loop, a steep step of the drive shows in input 0 exactly the plant's
// own delay after the drive column. Then from zero, closed on input 0 with
// w13 the plant's own delay (0 without one), the control level comes within
// 1 dB of the demand within 30 s of stream and stays there, with the drive at
// the demand off its ceiling; the history shows the demand when the
// measurement sees its drive.
TEST_P(SineAlignment, RecordsLineUpAndTheLoopClosesWithThePlantsOwnDelay) {
    const Row row = GetParam();
    Session s;
    ASSERT_TRUE(s.Open(row.board ? VEXUM_DT_PATH : VEXUM_SIM_PATH, ServerSetup(row)));
    s.Send(RateAndLengths(Rate, Frame, Block));
    ASSERT_EQ(s.Send(Start).status, 1u);
    host::Reply rateReply = s.Send(GetRate);
    ASSERT_GE(rateReply.payload.size(), 4u);
    const float rate = GetF32(rateReply.payload.data());
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    ASSERT_TRUE(RecordsOn(&s, &data));

    EXPECT_EQ(s.Send(OpenLoop()).status, 1u);
    host::Command fast = Control(5.0f);
    fast.Float(8, 5000.0f).Float(9, 5000.0f);
    EXPECT_EQ(s.Send(fast).status, 1u);
    EXPECT_EQ(s.Send(Sweep()).status, 1u);
    auto silence = [&] {
        EXPECT_EQ(s.Send(Point(Frequency, 0.0f)).status, 1u);
        WaitHistory(&s, [](const History& h) { return h.demand == 0.0f && h.drive == 0.0f; });
        usleep(1500000);  // the board's queue plays it out too
    };
    double lag = 0.0;
    ASSERT_TRUE(recordlag::MeasureLag(
        &data, GeometryAt(rate), OnsetLevel, 1.0, [&] { EXPECT_EQ(s.Send(Point(Frequency, 0.2f)).status, 1u); },
        silence, &lag))
        << "no whole step in the records";
    EXPECT_NEAR(lag, double(row.plantDelay), 1.0);
    silence();

    const float delayMs = float(double(row.plantDelay) * 1000.0 / double(rate));
    host::Command control = Control(5.0f, delayMs);
    control.Float(8, 6.0f).Float(9, 12.0f).Float(10, 6.0f);
    EXPECT_EQ(s.Send(control).status, 1u);
    EXPECT_EQ(s.Send(ClosedOnChannel0()).status, 1u);
    const float demand = 0.3f;
    Status(&s);  // the history queued so far, read and gone
    EXPECT_EQ(s.Send(Point(Frequency, demand)).status, 1u);
    // Stream time from the first history record read after the set point
    // (one of the few frames just before it at the latest).
    StreamClock clock;
    double from = -1.0, demandAt = -1.0, reached = -1.0;
    double lowest = 0.0, highest = 0.0;
    History h = WaitHistoryInStreamTime(&s, &clock, [&](const History& h, double seconds) {
        if (from < 0.0) from = seconds;
        if (h.demand != demand) return seconds - from > 40.0;
        if (demandAt < 0.0) demandAt = seconds;
        const double db = Decibels(h.control, demand);
        if (reached < 0.0) {
            if (std::fabs(db) < 1.0) reached = seconds, lowest = highest = db;
            return seconds - from > 30.0;
        }
        lowest = std::min(lowest, db);
        highest = std::max(highest, db);
        return seconds - reached >= 5.0;
    });
    ASSERT_GE(reached, 0.0) << "not within 1 dB in 30 s: control " << h.control;
    EXPECT_LE(reached - from, 30.0);
    // The history's demand is the one the measurement of its frame answers:
    // on the board it comes the queue's four buffers after the set point.
    const double queue = row.board ? 4.0 * std::ceil(double(rate) * 0.5 / Block) * Block / double(rate) : 0.0;
    EXPECT_GE(demandAt - from, queue - 2.0 * Frame / double(rate));
    EXPECT_GT(lowest, -1.0);
    EXPECT_LT(highest, 1.0);
    EXPECT_LT(std::fabs(Decibels(h.drive, demand)), 1.0) << h.drive;
    SineStatus st = Status(&s);
    EXPECT_EQ(st.driveWord & 0x80u, 0u) << "the drive at its ceiling";
    EXPECT_EQ(st.faultFlags, 0u);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    data.Stop();
    EXPECT_EQ(s.Close(), 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, SineAlignment, testing::ValuesIn(Rows), RowName);

// ---------------------------------------------------------------------------
// The system check.

constexpr uint32_t SyscheckStart = 0x55AA5000, SyscheckStop = 0x55AA5001, SyscheckSetIO = 0x55AA5003,
                   SyscheckSetSine = 0x55AA5004, SyscheckStatus = 0x55AA5007, SyscheckSetRate = 0x55AA5009,
                   SyscheckGetRate = 0x55AA500A;

host::Command SyscheckSine(float frequency, float amplitude) {
    host::Command c;
    c.code = SyscheckSetSine;
    c.Float(3, frequency).Float(4, amplitude).Float(5, 1e20f).Float(6, 1e20f).Float(7, 1e20f);
    return c;
}

float SyscheckLevel(host::Session* s) {
    host::Reply r = s->Send(SyscheckStatus);
    return r.payload.size() >= 32u ? GetF32(r.payload.data() + 28) : -1.0f;
}

class SyscheckAlignment : public testing::TestWithParam<Row> {};

// A steep step of the test sine shows in input 0 exactly the plant's own
// delay after the record's drive column.
TEST_P(SyscheckAlignment, RecordsLineUp) {
    const Row row = GetParam();
    Session s;
    ASSERT_TRUE(s.Open(row.board ? VEXUM_DT_PATH : VEXUM_SIM_PATH, ServerSetup(row)));
    host::Command lengths;
    lengths.code = SyscheckSetRate;
    lengths.Float(3, Rate).Word(4, 1000).Word(6, uint32_t(Frame)).Word(7, uint32_t(Block));
    s.Send(lengths);
    ASSERT_EQ(s.Send(SyscheckStart).status, 1u);
    host::Reply rateReply = s.Send(SyscheckGetRate);
    ASSERT_GE(rateReply.payload.size(), 4u);
    const float rate = GetF32(rateReply.payload.data());
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    ASSERT_TRUE(RecordsOn(&s, &data));

    host::Command rates;
    rates.code = SyscheckSetIO;
    rates.Float(3, 5000.0f).Float(4, 5000.0f).Float(5, 0.1f).Float(6, 100.0f);
    EXPECT_EQ(s.Send(rates).status, 1u);
    auto silence = [&] {
        EXPECT_EQ(s.Send(SyscheckSine(Frequency, 0.0f)).status, 1u);
        for (int i = 0; i < 200 && SyscheckLevel(&s) != 0.0f; ++i) usleep(50000);
        usleep(1500000);  // the board's queue plays it out too
    };
    double lag = 0.0;
    ASSERT_TRUE(recordlag::MeasureLag(
        &data, GeometryAt(rate), OnsetLevel, 1.0,
        [&] { EXPECT_EQ(s.Send(SyscheckSine(Frequency, 0.2f)).status, 1u); }, silence, &lag))
        << "no whole step in the records";
    EXPECT_NEAR(lag, double(row.plantDelay), 1.0);
    EXPECT_EQ(s.Send(SyscheckStop).status, 1u);
    data.Stop();
    EXPECT_EQ(s.Close(), 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, SyscheckAlignment, testing::ValuesIn(Rows), RowName);

}  // namespace

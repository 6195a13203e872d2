// The sine mode's closed loop on the board build. The software board answers
// the drive four of its buffers later (about two seconds), far more than the
// one packet the measurement assumes, so the loop only closes with the
// measurement delay set to what the board really adds. The test measures
// that delay by a step in the records, sets it, and closes the loop on the
// loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/SineHost.h"
#include "tests/host/DataHost.h"

namespace {

using namespace sinehost;

constexpr double Rate = 20000.0;
constexpr int32_t Block = 256;
constexpr double Gain = 0.5;  // loopback gain of input 0
constexpr double TicksPerSecond = 83333250.0;
// High enough that the inputs' DC tracking, whose corner is still relaxing
// from 100 Hz at the step, neither delays nor damps the input's onset
// measurably (a half cycle's shift at 100 Hz).
constexpr float Frequency = 1000.0f;

// Record columns 0 (input 0) and 4 (the drive the inputs are taken to answer).
host::Command RecordsOn() {
    host::Command c;
    c.code = 0x55AAF01D;
    c.Word(6, 1).Word(10, 1);
    return c;
}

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

// A column around its onset, where it first leaves the level `above`: the
// samples of the packet before and the Around packets from the onset's on,
// with the stamp of the first. Found only when all of them came, one after
// another by their stamps: a packet the host never saw would move the onset.
constexpr int Around = 8;
struct Stretch {
    uint32_t stamp = 0;
    std::vector<float> x;
};
enum class Found { No, Yes, Gap };
Found Onset(const std::vector<host::ReceivedRecord>& records, int column, double above, Stretch* at) {
    const double ticksPerPacket = Block * TicksPerSecond / Rate;
    std::vector<const host::ReceivedRecord*> packets;
    for (const auto& r : records)
        if (r.slotMask == 0x11u && r.floats.size() == 2 * size_t(Block)) packets.push_back(&r);
    auto samples = [&](size_t p) { return packets[p]->floats.data() + (column == 0 ? 0 : Block); };
    for (size_t p = 1; p < packets.size(); ++p) {
        const float* x = samples(p);
        if (std::none_of(x, x + Block, [&](float v) { return std::fabs(v) > above; })) continue;
        if (p + Around > packets.size()) return Found::No;  // not all here yet
        at->stamp = packets[p - 1]->stamp;
        at->x.clear();
        for (size_t q = p - 1; q < p + Around; ++q) {
            if (q > p - 1 &&
                std::fabs(double(int32_t(packets[q]->stamp - packets[q - 1]->stamp)) - ticksPerPacket) >
                    0.01 * ticksPerPacket)
                return Found::Gap;
            at->x.insert(at->x.end(), samples(q), samples(q) + Block);
        }
        return Found::Yes;
    }
    return Found::No;
}

// The lag of the input behind the drive, in samples: the whole packets
// between the two stretches by their stamps (master-time stamps wrap every
// 51.5 s), and the shift within that best gives the input as the loopback
// gain times the drive.
double LagSamples(const Stretch& drive, const Stretch& input) {
    const double packets = double(int32_t(input.stamp - drive.stamp)) / (Block * TicksPerSecond / Rate);
    const int32_t coarse = int32_t(std::lround(packets)) * Block;
    const int32_t reach = Block / 2;
    int32_t best = 0;
    double bestError = 1e300;
    for (int32_t shift = -reach; shift <= reach; ++shift) {
        double error = 0.0;
        for (int32_t k = reach; k + reach < int32_t(input.x.size()); ++k) {
            const double d = input.x[size_t(k)] - Gain * drive.x[size_t(k - shift)];
            error += d * d;
        }
        if (error < bestError) {
            bestError = error;
            best = shift;
        }
    }
    return double(coarse + best);
}

// Open loop first: a step of the drive shows in the input after the board's
// real delay; the recorded drive column is the drive the measurement pairs
// with the inputs (one packet back), so the lag between the two onsets is
// what the measurement delay must add. Then, from zero, the loop closed on
// input 0 with that delay at rates of a few dB/s: the control level comes to
// the demand and stays there, with the drive at demand / loopback gain.
TEST(SineBoardLoopE2E, ClosedLoopWithTheMeasuredBoardDelay) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_DT_PATH, SineSetup({{"VEXUM_DAQ", "gain=0.5,0,0,0;dc=0,0,0,0;speed=4"}})));
    s.Send(RateAndLengths(float(Rate), 2048, Block));
    ASSERT_EQ(s.Send(Start).status, 1u);
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    ASSERT_EQ(s.Send(RecordsOn()).status, 1u);
    s.Send(0x55AAF01F);
    // Opening the records restarts the stream: the step waits until records
    // of the restarted stream arrive, so that the pipeline it measures is
    // the one that stays.
    for (int i = 0; i < 200 && data.RecordCount() < 400; ++i) usleep(20000);
    EXPECT_EQ(s.Send(OpenLoop()).status, 1u);
    // A steep step: the drive's envelope grows by several per cent per cycle,
    // far more than anything on the input path can shift the input's onset.
    host::Command fast = Control(5.0f);
    fast.Float(8, 5000.0f).Float(9, 5000.0f);
    EXPECT_EQ(s.Send(fast).status, 1u);
    EXPECT_EQ(s.Send(Sweep()).status, 1u);

    // Both onsets at a level the drive passes within its ramp. A step whose
    // onsets fell into a gap of the records is taken again.
    const double level = 0.01;
    Stretch driveAt, inputAt;
    bool measured = false;
    for (int attempt = 0; attempt < 3 && !measured; ++attempt) {
        const size_t before = data.Records().size();
        EXPECT_EQ(s.Send(Point(Frequency, 0.2f)).status, 1u);
        Found drive = Found::No, input = Found::No;
        for (int i = 0; i < 400 && input == Found::No; ++i) {
            std::vector<host::ReceivedRecord> r = data.Records();
            r.erase(r.begin(), r.begin() + long(std::min(before, r.size())));
            drive = Onset(r, 4, level, &driveAt);
            input = Onset(r, 0, Gain * level, &inputAt);
            if (input == Found::No) usleep(50000);
        }
        measured = drive == Found::Yes && input == Found::Yes;
        if (!measured) {
            EXPECT_EQ(s.Send(Point(Frequency, 0.0f)).status, 1u);
            WaitHistory(&s, [](const History& h) { return h.demand == 0.0f && h.drive == 0.0f; });
            usleep(500000);  // the loopback falls silent too
        }
    }
    ASSERT_TRUE(measured) << "no whole step in the records";
    const double lag = LagSamples(driveAt, inputAt) / Rate;
    // Four board buffers of 40 packets, less the packet already counted.
    EXPECT_NEAR(lag, (4.0 * 40.0 - 1.0) * Block / Rate, 2.0 / Rate);
    const float delayMs = float(lag * 1000.0);

    // Back to zero, then closed on input 0 from a start from zero.
    EXPECT_EQ(s.Send(Point(Frequency, 0.0f)).status, 1u);
    WaitHistory(&s, [](const History& h) { return h.demand == 0.0f && h.drive == 0.0f; });
    host::Command control = Control(5.0f, delayMs);
    control.Float(8, 6.0f).Float(9, 12.0f).Float(10, 6.0f);
    EXPECT_EQ(s.Send(control).status, 1u);
    EXPECT_EQ(s.Send(ClosedOnChannel0()).status, 1u);
    const float demand = 0.3f;
    EXPECT_EQ(s.Send(Point(Frequency, demand)).status, 1u);
    History h = WaitHistory(&s, [&](const History& h) {
        return h.demand == demand && std::fabs(h.control - demand) < 0.005f * demand;
    });
    // It stays there: every frame of the next stretch (about 8 s of stream).
    float lowest = h.control, highest = h.control;
    for (int i = 0; i < 40; ++i) {
        usleep(25000);
        SineStatus st = Status(&s);
        for (const History& x : st.history) {
            lowest = std::min(lowest, x.control);
            highest = std::max(highest, x.control);
        }
        h = st.history.empty() ? h : st.history.back();
    }
    EXPECT_GT(lowest, 0.99f * demand);
    EXPECT_LT(highest, 1.01f * demand);
    EXPECT_NEAR(h.drive, demand / Gain, 0.01 * demand / Gain);
    EXPECT_NEAR(h.gain, 1.0 / Gain, 0.02 / Gain);
    SineStatus st = Status(&s);
    EXPECT_EQ(st.faultFlags, 0u);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    data.Stop();
    EXPECT_EQ(s.Close(), 1);
}

}  // namespace

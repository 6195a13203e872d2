// The system check from the host's side, on both programs: configure, start,
// a test sine ramped at the set rate, the measured amplitudes, hold, stop with
// the ramp-down, and a host that vanishes mid-test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/DataHost.h"
#include "tests/host/Session.h"

namespace {

constexpr uint32_t Start = 0x55AA5000, Stop = 0x55AA5001, SetIO = 0x55AA5003, SetSine = 0x55AA5004,
                   GetStatus = 0x55AA5007, Captured = 0x55AA5008, SetRate = 0x55AA5009, GetRate = 0x55AA500A,
                   SetChannels = 0x55AA500B, Hold = 0x55AA500D, ClearFaults = 0x55AA500E, Results = 0x55AA500F;

struct StatusRecord {
    uint32_t driveWord, accumulated, faultFlags, faultChannel, captured;
    float frequency, level;
    float value[4], phase[4], dc[4], rms[4];
};

StatusRecord Decode(const std::vector<uint8_t>& p) {
    StatusRecord s{};
    const uint8_t* b = p.data();
    s.driveWord = GetU32(b);
    s.accumulated = GetU32(b + 8);
    s.faultFlags = GetU32(b + 12);
    s.faultChannel = GetU32(b + 16);
    s.captured = GetU32(b + 20);
    s.frequency = GetF32(b + 24);
    s.level = GetF32(b + 28);
    for (int c = 0; c < 4; ++c) {
        s.value[c] = GetF32(b + 32 + 4 * c);
        s.phase[c] = GetF32(b + 48 + 4 * c);
        s.dc[c] = GetF32(b + 64 + 4 * c);
        s.rms[c] = GetF32(b + 80 + 4 * c);
    }
    return s;
}

using host::Session;

StatusRecord Status(Session* s) {
    host::Reply r = s->Send(GetStatus);
    EXPECT_EQ(r.payload.size(), 188u);
    if (r.payload.size() != 188u) return StatusRecord{};
    return Decode(r.payload);
}

host::Command Sine(float frequency, float amplitude, float acceleration = 1e20f, float velocity = 1e20f,
                   float displacement = 1e20f) {
    host::Command c;
    c.code = SetSine;
    c.Float(3, frequency).Float(4, amplitude).Float(5, acceleration).Float(6, velocity).Float(7, displacement);
    return c;
}

host::Command Rates(float up, float down, float relative = 0.1f, float maximum = 100.0f) {
    host::Command c;
    c.code = SetIO;
    c.Float(3, up).Float(4, down).Float(5, relative).Float(6, maximum);
    return c;
}

host::Command RateAndLengths(float rate, int32_t frame, int32_t block) {
    host::Command c;
    c.code = SetRate;
    c.Float(3, rate).Word(4, 1000).Word(6, uint32_t(frame)).Word(7, uint32_t(block));
    return c;
}

// Polls the status record until done() holds, for at most two minutes of
// wall time, which only a stalled server uses up; `progress` adds to the
// failure how far the stream got meanwhile.
template <typename F>
StatusRecord WaitStatus(Session* s, F done, const std::function<std::string()>& progress = {}) {
    StatusRecord r{};
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(120)) {
        r = Status(s);
        if (done(r)) return r;
        usleep(50000);
    }
    ADD_FAILURE() << "status did not reach the expected state; level " << r.level << " value " << r.value[0]
                  << (progress ? "; " + progress() : std::string());
    return r;
}

// The software board: a loopback of gain 0.5 on channel 0 and 0.25 on channel
// 1, a DC of 1 V (838861 counts of 10 V / 8388607) on channel 2, eight times
// faster than real time.
const std::vector<std::pair<std::string, std::string>> BoardEnv = {
    {"VEXUM_DAQ", "gain=0.5,0.25,0,0;dc=0,0,838861,0;speed=8"}};

TEST(SyscheckE2E, BoardBuildMeasuresTheLoopbackGain) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_DT_PATH, BoardEnv));
    EXPECT_EQ(s.Send(RateAndLengths(20000.0f, 2048, 256)).status, 0u);
    host::Reply start = s.Send(Start);
    ASSERT_EQ(start.status, 1u);
    EXPECT_EQ(s.Send(Results).status, 2u);
    EXPECT_EQ(s.Send(Rates(200.0f, 200.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sine(250.0f, 1.0f)).status, 1u);

    StatusRecord r = WaitStatus(&s, [](const StatusRecord& r) {
        return r.level == 1.0f && std::fabs(r.value[0] - 0.5f) < 0.005f;
    });
    EXPECT_NEAR(r.value[0], 0.5f, 0.005f);
    EXPECT_NEAR(r.value[1], 0.25f, 0.005f);
    EXPECT_NEAR(r.value[2], 0.0f, 0.005f);  // its DC is tracked and removed
    // The DC estimate, within the 1 % of the board's default input
    // calibration. (On channel 0 the tracker, whose corner relaxes from 100 Hz
    // to 1 Hz over the first seconds, still follows some of the sine.)
    EXPECT_NEAR(r.dc[2], 1.0f, 0.01f);
    EXPECT_EQ(r.frequency, 250.0f);
    EXPECT_NE(r.driveWord & 0x2000u, 0u);
    // RMS of the captured frame: the drive's RMS (1/sqrt 2) times the gain.
    r = WaitStatus(&s, [](const StatusRecord& r) { return std::fabs(r.rms[0] - 0.5f / std::sqrt(2.0f)) < 0.005f; });
    EXPECT_NEAR(r.rms[1], 0.25f / std::sqrt(2.0f), 0.005f);
    // The captured frame: four channels of 2048 floats, channel 0 first.
    host::Command captured;
    captured.code = Captured;
    captured.Word(3, 16 * 2048);
    host::Reply block = s.Send(captured);
    EXPECT_EQ(block.status, 1u);
    ASSERT_EQ(block.payload.size(), 16u * 2048u);
    for (int c = 0; c < 2; ++c) {
        double sum = 0;
        for (int i = 0; i < 2048; ++i) {
            double v = GetF32(block.payload.data() + 4 * (c * 2048 + i));
            sum += v * v;
        }
        EXPECT_NEAR(std::sqrt(sum / 2048.0), (c == 0 ? 0.5 : 0.25) / std::sqrt(2.0), 0.005) << c;
    }
    captured.Word(3, 16 * 2048 + 1);
    block = s.Send(captured);
    EXPECT_EQ(block.status, 0u);
    EXPECT_TRUE(block.payload.empty());

    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Send(GetStatus).status, 0u);  // no I/O thread any more
    EXPECT_EQ(s.Close(), 1);
}

// The shipped plant's response (computed independently at 20032 Hz): per
// channel and frequency, magnitude and phase.
struct PlantPoint {
    double magnitude, phase;
};
std::map<std::pair<int, int>, PlantPoint> PlantResponse() {
    std::map<std::pair<int, int>, PlantPoint> r;
    std::ifstream in(host::RepositoryFile("tests/sim/data/plant_response.txt"));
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

const std::vector<std::pair<std::string, std::string>> SimEnv = {{"VEXUM_WAVE_SPEED", "8"}};

// Records of the inputs (column 0) and the drive (column 4).
bool RecordInputAndDrive(Session* s) {
    host::Command setUp;
    setUp.code = 0x55AAF01D;
    setUp.Word(6, 1).Word(10, 1);
    if (s->Send(setUp).status != 1) return false;
    return s->Send(0x55AAF01F).status == 0;
}

// Peak magnitude of each record's drive column, with its stamp.
struct Envelope {
    std::vector<double> stamp;  // seconds of stream time
    std::vector<double> drive;
    std::vector<double> input;
};
Envelope EnvelopeOf(const std::vector<host::ReceivedRecord>& records, size_t packet) {
    Envelope e;
    for (const auto& r : records) {
        if ((r.slotMask & 0x11u) != 0x11u || r.floats.size() != 2 * packet) continue;
        double d = 0, in = 0;
        for (size_t i = 0; i < packet; ++i) {
            in = std::max(in, std::fabs(double(r.floats[i])));
            d = std::max(d, std::fabs(double(r.floats[packet + i])));
        }
        e.stamp.push_back(double(r.stamp) / 83333250.0);
        e.drive.push_back(d);
        e.input.push_back(in);
    }
    return e;
}

// The simulated plant at a few frequencies: each channel's amplitude and
// phase match the shipped shaker.ini's response times the level.
TEST(SyscheckE2E, SimulationMeasuresThePlantResponse) {
    auto plant = PlantResponse();
    ASSERT_FALSE(plant.empty());
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SimEnv));
    EXPECT_EQ(s.Send(RateAndLengths(20032.0f, 2048, 256)).status, 0u);
    ASSERT_EQ(s.Send(Start).status, 1u);
    host::Reply rate = s.Send(GetRate);
    ASSERT_EQ(rate.payload.size(), 44u);
    EXPECT_NEAR(GetF32(rate.payload.data()), 20032.0f, 0.5f);
    EXPECT_EQ(s.Send(Rates(400.0f, 400.0f, 0.1f, 20.0f)).status, 1u);
    // Stream time read from the server: the records of the inputs and the
    // drive come one per 256-sample packet, so their count tells the stream
    // time since they were switched on (a record the ring could not keep
    // makes it less, never more).
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    ASSERT_TRUE(RecordInputAndDrive(&s));
    auto streamSeconds = [&] { return double(data.RecordCount()) * 256.0 / 20032.0; };
    auto progress = [&] { return std::to_string(streamSeconds()) + " s of stream recorded"; };
    const float level = 0.2f;
    for (int f : {80, 160, 400}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(s.Send(Sine(float(f), level)).status, 1u);
        // Settled in stream time, however fast the machine runs it: two
        // readings at least 0.4 s of stream apart agree, once the DC trackers
        // have come down to their 1 Hz corner (they start at 100 Hz and halve
        // each second of stream; their lead of atan(corner / f) shows in
        // every channel's phase).
        float last = -1.0f;
        double lastAt = -1.0;
        StatusRecord r = WaitStatus(
            &s,
            [&](const StatusRecord& r) {
                const double now = streamSeconds();
                if (!(r.frequency == float(f) && r.level == level)) {
                    lastAt = -1.0;
                    return false;
                }
                if (lastAt >= 0.0 && now - lastAt < 0.4) return false;
                const bool settled = lastAt >= 0.0 && std::fabs(r.value[0] - last) < 1e-4f * last && now >= 6.7;
                last = r.value[0];
                lastAt = now;
                return settled;
            },
            progress);
        for (int c = 0; c < 4; ++c) {
            PlantPoint p = plant[{c + 1, f}];
            EXPECT_NEAR(r.value[c], p.magnitude * level, 0.01 * p.magnitude * level) << "channel " << c;
            // The phase of the response, wrapped into -pi..pi.
            double d = std::remainder(double(r.phase[c]) - p.phase, 2.0 * M_PI);
            EXPECT_NEAR(d, 0.0, 0.02) << "channel " << c;
        }
    }
    // Frequency 0: a constant drive; the channel values are packet means,
    // the plant's gain at DC (1 on the table, 2 on the mount) times the level.
    EXPECT_EQ(s.Send(Sine(0.0f, level)).status, 1u);
    StatusRecord r = WaitStatus(
        &s,
        [&](const StatusRecord& r) {
            return r.frequency == 0.0f && std::fabs(r.value[2] - 2.0f * level) < 0.01f * level;
        },
        progress);
    const double dc[4] = {1.0, 1.0, 2.0, 2.0};
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(r.value[c], dc[c] * level, 0.01 * level) << "channel " << c;
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
    data.Stop();
}

// The drive rises at the set rate in dB/s, is held under the limits, and
// falls to zero at the stop; the records carry it with packet stamps.
TEST(SyscheckE2E, SimulationRampsAtTheSetRateAndRecordsTheDrive) {
    auto plant = PlantResponse();
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, SimEnv));
    EXPECT_EQ(s.Send(RateAndLengths(20032.0f, 2048, 256)).status, 0u);
    ASSERT_EQ(s.Send(Start).status, 1u);
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    ASSERT_TRUE(RecordInputAndDrive(&s));
    EXPECT_EQ(s.Send(Rates(20.0f, 30.0f, 0.1f, 20.0f)).status, 1u);
    EXPECT_EQ(s.Send(Sine(160.0f, 0.5f)).status, 1u);
    StatusRecord r = WaitStatus(&s, [](const StatusRecord& r) { return r.level == 0.5f; });
    EXPECT_NE(r.accumulated & 0x1000u, 0u) << "rate-limited on the way up";

    // An acceleration limit on channel 1 below its reading: the fault latches
    // and the level falls at the down-rate.
    host::Command channels;
    channels.code = SetChannels;
    channels.Word(3, 1).Float(7, 1.0f).Float(8, 1.0f).Float(9, 1.0f).Float(10, 1.0f);
    EXPECT_EQ(s.Send(channels).status, 1u);
    const double reading = plant[{1, 160}].magnitude * 0.5;
    EXPECT_EQ(s.Send(Sine(160.0f, 0.5f, float(reading * 0.8))).status, 1u);
    r = WaitStatus(&s, [](const StatusRecord& r) { return r.faultFlags == 0x100u; });
    EXPECT_EQ(r.faultChannel, 1u);
    r = WaitStatus(&s, [](const StatusRecord& r) { return r.level < 0.05f; });
    EXPECT_EQ(r.faultFlags, 0x100u);
    EXPECT_EQ(s.Send(Sine(160.0f, 0.5f)).status, 1u);
    EXPECT_EQ(s.Send(ClearFaults).status, 0u);
    r = WaitStatus(&s, [](const StatusRecord& r) { return r.level == 0.5f; });
    EXPECT_EQ(r.faultFlags, 0u);

    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
    data.Stop();

    const size_t packet = 256;
    std::vector<host::ReceivedRecord> records = data.Records();
    ASSERT_GT(records.size(), 200u);
    // Stamps one packet apart (its ticks rounded from the clock the stream runs at).
    const double tpp = 256.0 * 83333250.0 / 20032.0;
    size_t steps = 0;
    for (size_t i = 1; i < records.size(); ++i)
        if (records[i].sequence == records[i - 1].sequence + 1 &&
            std::fabs(double(records[i].stamp - records[i - 1].stamp) - tpp) <= 1e-5 * tpp)
            ++steps;
    EXPECT_GT(steps, records.size() * 9 / 10);

    Envelope e = EnvelopeOf(records, packet);
    ASSERT_GT(e.drive.size(), 200u);
    // The rise: the drive's envelope between -40 dB and -10 dB of the target
    // climbs at 20 dB/s (a least-squares slope of dB against stream time).
    auto slope = [&](double lowDb, double highDb, size_t from, size_t to) {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        int n = 0;
        for (size_t i = from; i < to; ++i) {
            double db = 20.0 * std::log10(e.drive[i] / 0.5);
            if (!(db > lowDb && db < highDb)) continue;
            sx += e.stamp[i];
            sy += db;
            sxx += e.stamp[i] * e.stamp[i];
            sxy += e.stamp[i] * db;
            ++n;
        }
        return n > 10 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0.0;
    };
    size_t top = 0;
    while (top < e.drive.size() && e.drive[top] < 0.499) ++top;
    ASSERT_LT(top, e.drive.size());
    EXPECT_NEAR(slope(-40.0, -10.0, 0, top), 20.0, 0.5);
    // The inputs follow the drive times the plant's gain at 160 Hz.
    EXPECT_NEAR(e.input[top + 4], reading, 0.02 * reading);  // before the limit can take effect
    // The fault's fall at 30 dB/s.
    size_t fall = top;
    while (fall < e.drive.size() && e.drive[fall] > 0.49) ++fall;
    size_t low = fall;
    while (low < e.drive.size() && e.drive[low] > 0.06) ++low;  // the fault is cleared below 0.05
    EXPECT_NEAR(slope(-20.0, -3.0, fall, low), -30.0, 0.8);
    // The stop: the last drive sent is at the floor, reached at 40 dB/s or faster.
    EXPECT_LT(e.drive.back(), 1e-5);
    size_t last = e.drive.size();
    while (last > 0 && e.drive[last - 1] < 0.45) --last;
    EXPECT_LT(slope(-60.0, -10.0, last, e.drive.size()), -39.0);
}

// A host that vanishes mid-test: the drive ramps down (seen on the data
// connection, which stays until the threads have stopped) and the process
// exits 1.
TEST(SyscheckE2E, HostThatVanishesGetsItsDriveRampedDown) {
    for (const char* program : {VEXUM_SIM_PATH, VEXUM_DT_PATH}) {
        SCOPED_TRACE(program);
        Session s;
        ASSERT_TRUE(s.Open(program, std::string(program) == VEXUM_SIM_PATH ? SimEnv : BoardEnv));
        EXPECT_EQ(s.Send(RateAndLengths(20000.0f, 2048, 256)).status, 0u);
        ASSERT_EQ(s.Send(Start).status, 1u);
        host::RecordReceiver data;
        ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
        ASSERT_TRUE(RecordInputAndDrive(&s));
        EXPECT_EQ(s.Send(Rates(400.0f, 0.0f)).status, 1u);
        EXPECT_EQ(s.Send(Sine(100.0f, 0.3f)).status, 1u);
        WaitStatus(&s, [](const StatusRecord& r) { return r.level == 0.3f; });
        EXPECT_EQ(s.Close(), 1);
        data.Stop();
        Envelope e = EnvelopeOf(data.Records(), 256);
        ASSERT_GT(e.drive.size(), 50u);
        EXPECT_NEAR(*std::max_element(e.drive.begin(), e.drive.end()), 0.3, 0.003);
        // The last packets recorded: the drive at the floor, after a ramp
        // (no packet jumps down by more than a few dB).
        EXPECT_LT(e.drive.back(), 1e-5);
        size_t peak = size_t(std::max_element(e.drive.begin(), e.drive.end()) - e.drive.begin());
        for (size_t i = peak + 1; i < e.drive.size() && e.drive[i] > 1e-4; ++i)
            EXPECT_GT(e.drive[i], e.drive[i - 1] * 0.5) << i;
    }
}

// A host that stops part way through a command while a test streams: the
// network watchdog ends the connection after 50 s of stream time (2 s here at
// 25 times real time) even though main is waiting for the rest of the header.
TEST(SyscheckE2E, AHostStalledMidCommandIsTimedOutByTheWatchdog) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "25"}}));
    ASSERT_EQ(s.Send(Start).status, 1u);
    uint8_t partial[20] = {0x01, 0x50, 0xAA, 0x55};
    ASSERT_TRUE(s.connection().SendRaw(partial, sizeof partial));
    EXPECT_TRUE(s.connection().WaitClosed(60000));
    EXPECT_EQ(s.server().Wait(60000), 1);
    EXPECT_NE(s.server().Stderr().find("Network watchdog timeout - resetting network connection\n"),
              std::string::npos);
}

}  // namespace

// The shock mode's capture on the simulated plant of tests/e2e/data
// (shock_shaker.ini: a different pair of sections on each channel): a timed
// pulse comes back on every channel as scipy computes it through that
// channel's sections, two timed pulses leave the board as far apart as the
// host asked to half a sample, the capture's host time agrees with the
// record stamps, a DC-coupled capture keeps a plateau that DC tracking
// removes, a channel's limit filter keeps a burst from the checks while the
// capture keeps it, and the level trigger fires where its filter crosses
// the level.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/ShockHost.h"
#include "tests/host/DataHost.h"
#include "tests/host/HostClient.h"
#include "tests/host/Session.h"
#include "tests/host/PlayedDrive.h"

namespace {

using namespace shockhost;

constexpr uint32_t GetConfiguration = 0x55AA3018, FrameTime = 0x55AA301F, ArmTrigger = 0x55AA301D,
                   TriggerFilter = 0x55AA3020,
                   Corners = 0x55AAF013, UserOffsets = 0x55AAF014, RecordSetUp = 0x55AAF01D,
                   RecordStart = 0x55AAF01F;

constexpr double TicksPerSecond = 83333250.0;
constexpr double TicksPerSample = TicksPerSecond / Fs;

std::string DataFolder() {
    return VEXUM_TEST_DATA;
}

// The mode on vexum_sim with the test plant, run four times faster than real
// time (the timing the tests judge is the stream's, not the wall clock's),
// the played drive captured.
class ShockSim : public ::testing::Test {
protected:
    void SetUp() override {
        host::SessionSetup setup;
        setup.env = {{"VEXUM_WAVE_SPEED", "4"}};
        setup.shakerIni = DataFolder() + "/shock_shaker.ini";
        setup.capturePlayed = true;
        ASSERT_TRUE(s_.Open(VEXUM_SIM_PATH, setup));
    }
    host::Reply Send(host::Command cmd) { return s_.Send(cmd); }
    host::Reply Send(uint32_t code) { return s_.Send(code); }
    // The mode started at the tests' rate, which the chain reaches exactly.
    void StartMode(int32_t n) {
        ASSERT_NO_FATAL_FAILURE(shockhost::StartMode(&s_, n));
        host::Reply r = Send(GetConfiguration);
        ASSERT_EQ(r.payload.size(), 44u);
        ASSERT_EQ(GetF32(r.payload.data()), float(Fs));
        ASSERT_EQ(GetI32(r.payload.data() + 40), 2);  // two board samples per sample
    }
    void UploadWaveform(const std::vector<float>& w, size_t piece) { shockhost::UploadWaveform(&s_, w, piece); }
    // The stamp of the newest frame (host time).
    uint32_t FrameStamp() { return Send(FrameTime).status; }
    host::Reply PlayAt(int32_t tag, uint32_t time, bool dcCoupled) {
        host::Command play;
        play.code = Play;
        play.Word(3, uint32_t(tag)).Word(4, time).Word(5, dcCoupled ? 1 : 0).Float(6, 0.0f);
        return Send(play);
    }
    ShockStatus Status() { return ReadStatus(&s_); }
    ShockStatus WaitStatus(const std::function<bool(const ShockStatus&)>& done) {
        return shockhost::WaitStatus(&s_, done);
    }
    // Waits until the newest frame is at least `after` ticks past `time`.
    void WaitPast(uint32_t time, double after) {
        for (int i = 0; i < 400; ++i) {
            if (double(int32_t(FrameStamp() - time)) > after) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the stream did not pass the time";
    }
    std::vector<float> Capture(int channel, int32_t n) { return ReadCaptured(&s_, channel, 0, n); }
    void Finish() { shockhost::Finish(&s_); }
    std::vector<double> Played() { return host::PlayedDrive(s_.PlayedPath()); }

    host::Session s_;
};

// A half-sine pulse of `length` samples.
std::vector<float> HalfSine(int32_t length, float amplitude) {
    std::vector<float> w(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i)
        w[size_t(i)] = amplitude * float(std::sin(M_PI * (i + 0.5) / length));
    return w;
}

// Rows of numbers of a fixture file, comment lines skipped.
std::vector<std::vector<double>> ReadRows(const std::string& name) {
    std::ifstream in(DataFolder() + "/" + name);
    std::vector<std::vector<double>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::vector<double> row;
        double v;
        while (f >> v) row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

// A pulse played a second after the newest frame, DC-coupled, comes back on
// each channel as scipy's lfilter of the pulse (interpolated to the board
// rate) through that channel's two sections, taken back to Fs: from ring
// position 0 on, within a sample, and within 0.3 % of the channel's peak.
TEST_F(ShockSim, EveryChannelCapturesThePulseThroughItsSections) {
    auto reference = ReadRows("shock_plant_capture.txt");
    ASSERT_EQ(reference.size(), 1024u);
    StartMode(2048);
    UploadWaveform(HalfSine(60, 0.5f), 20);
    const uint32_t at = FrameStamp() + uint32_t(TicksPerSecond);
    ASSERT_EQ(PlayAt(5, at, true).status, 1u);
    ShockStatus st = WaitStatus([](const ShockStatus& s) { return s.captured >= 1024; });
    ASSERT_GE(st.captured, 1024);
    EXPECT_EQ(st.tag, 5);
    EXPECT_EQ(st.faultFlags, 0u);
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c + 1));
        std::vector<float> x = Capture(c, 1024);
        ASSERT_EQ(x.size(), 1024u);
        double peak = 0.0;
        for (const auto& row : reference) peak = std::max(peak, std::fabs(row[size_t(c)]));
        int bestLag = 0;
        double best = 1e30;
        for (int lag = -3; lag <= 3; ++lag) {
            double worst = 0.0;
            for (int i = 3; i < 1021; ++i)
                worst = std::max(worst, std::fabs(double(x[size_t(i + lag)]) - reference[size_t(i)][size_t(c)]));
            if (worst < best) {
                best = worst;
                bestLag = lag;
            }
        }
        EXPECT_LE(std::abs(bestLag), 1);
        EXPECT_LT(best, 0.003 * peak) << "lag " << bestLag << ", peak " << peak;
    }
    Finish();
}

// A plateau (0.2 V for most of a second between raised-cosine edges): with
// the DC-coupled capture each channel keeps it at its section's DC gain;
// with the DC tracking (its corner is still above 1 Hz this early in the
// stream) it is tracked away long before the plateau ends.
TEST_F(ShockSim, DcCoupledCaptureKeepsAPlateauThatTrackingRemoves) {
    const double dcGain[4] = {1.0, 0.5, 2.0, 1.5};  // the sections' DC gains in shock_shaker.ini
    const int32_t n = 10240, edge = 500, end = 8500;
    std::vector<float> w(static_cast<size_t>(n), 0.0f);
    for (int32_t i = 0; i < end; ++i) {
        double k = i < edge ? 0.5 - 0.5 * std::cos(M_PI * i / edge)
                            : (i > end - edge ? 0.5 - 0.5 * std::cos(M_PI * (end - i) / edge) : 1.0);
        w[size_t(i)] = float(0.2 * k);
    }
    StartMode(n);
    UploadWaveform(w, 4096);
    for (bool coupled : {true, false}) {
        SCOPED_TRACE(coupled ? "DC-coupled" : "DC-tracked");
        const int32_t tag = coupled ? 1 : 2;
        ASSERT_EQ(PlayAt(tag, FrameStamp() + uint32_t(0.2 * TicksPerSecond), coupled).status, 1u);
        ShockStatus st = WaitStatus([&](const ShockStatus& s) { return s.tag == tag && s.captured >= end; });
        ASSERT_GE(st.captured, end);
        for (int c = 0; c < 4; ++c) {
            std::vector<float> x = Capture(c, end);
            ASSERT_EQ(x.size(), size_t(end));
            // The mean over 50 ms just before the falling edge.
            double mean = 0.0;
            for (int32_t i = end - edge - 500; i < end - edge; ++i) mean += x[size_t(i)];
            mean /= 500.0;
            const double plateau = 0.2 * dcGain[c];
            if (coupled)
                EXPECT_NEAR(mean, plateau, 0.01 * plateau) << "channel " << c + 1;
            else
                EXPECT_LT(std::fabs(mean), 0.1 * plateau) << "channel " << c + 1;
        }
        // Let the pulse end before the next request (a request cuts a pulse
        // still playing).
        WaitPast(st.captureTime, double(n) * TicksPerSample + 0.2 * TicksPerSecond);
    }
    Finish();
}

// Channel 2 (half the drive) holds a 12.5 Hz half-sine of 0.1 with a 3 kHz
// burst riding on it to 0.3, against an upper limit of 0.2. A second-order
// limit filter at 200 Hz leaves the checks the half-sine alone: no fault,
// while the capture keeps the burst. Without the filter the burst trips
// the limit on channel 2.
struct BurstCase {
    const char* name;
    bool filter;
    uint32_t fault;
    int32_t channel;
};

class ShockLimitFilterSim : public ShockSim, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(ShockLimitFilterSim, TheFilterDecidesWhetherABurstTrips) {
    const BurstCase& k = GetParam();
    const int32_t n = 2048, length = 800, burst = 60;
    std::vector<float> w(static_cast<size_t>(n), 0.0f);
    for (int32_t i = 0; i < length; ++i) w[size_t(i)] = 0.2f * float(std::sin(M_PI * (i + 0.5) / length));
    for (int32_t i = 0; i < burst; ++i) {
        double envelope = std::sin(M_PI * (i + 0.5) / burst);
        w[size_t(length / 2 + i)] += float(0.4 * envelope * envelope * std::sin(2.0 * M_PI * 3000.0 * i / Fs));
    }
    StartMode(n);
    host::Command limits;
    limits.code = ChannelLimits;
    limits.Word(4, 1).Float(8, -100.0f).Float(12, 0.2f);
    ASSERT_EQ(Send(limits).status, 1u);
    if (k.filter) {
        // A Butterworth prototype of order 2 (denominator 1 + sqrt(2) s + s^2)
        // at 200 Hz, for channel 2 (the channel in the high half of word 3).
        host::Command f;
        f.code = ChannelFilter;
        f.Word(3, (1u << 16) | 2u).Float(4, 200.0f).Float(5, 1.0f).Float(6, float(M_SQRT2)).Float(7, 1.0f);
        f.Float(12, 1.0f);
        ASSERT_EQ(Send(f).status, 1u);
    }
    UploadWaveform(w, 2048);
    ASSERT_EQ(PlayAt(3, FrameStamp() + uint32_t(0.2 * TicksPerSecond), true).status, 1u);
    ShockStatus st = WaitStatus([&](const ShockStatus& s) { return s.captured >= n; });
    ASSERT_GE(st.captured, n);
    EXPECT_EQ(st.faultFlags, k.fault);
    EXPECT_EQ(st.faultChannel, k.channel);
    // The capture holds the raw samples: the burst is there (before the trip
    // ramps it down, where the limit trips).
    std::vector<float> x = Capture(1, length);
    ASSERT_EQ(x.size(), size_t(length));
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.25f);
    Finish();
}

INSTANTIATE_TEST_SUITE_P(Bursts, ShockLimitFilterSim,
                         ::testing::Values(BurstCase{"FilteredAway", true, 0u, 0},
                                           BurstCase{"Unfiltered", false, 0x4u, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two pulses played 20000.5 samples apart (two seconds after the newest frame
// and half a sample, then 20000.5 samples later): on the played output (the
// board at two samples per sample) their centres lie 40001 board samples
// apart, to a tenth of a board sample; in the recorded drive as sent, dated
// by the record stamps, 20000.5 samples apart to 0.05 of a sample.
TEST_F(ShockSim, TwoPlaysLeaveTheBoardAsFarApartAsAsked) {
    StartMode(1024);
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s_.port() + 5), host::RecordReceiver::Policy{}));
    host::Command records;
    records.code = RecordSetUp;
    records.Word(10, 1);  // the drive as sent
    ASSERT_EQ(Send(records).status, 1u);
    ASSERT_EQ(Send(RecordStart).status, 0u);
    UploadWaveform(HalfSine(60, 0.5f), 1024);
    // Far enough ahead that a loaded machine still takes the request before
    // its time (the stream runs four times faster than the wall clock).
    const uint32_t first = FrameStamp() + uint32_t(std::lround(20000.5 * TicksPerSample));
    const uint32_t second = first + uint32_t(std::lround(20000.5 * TicksPerSample));
    ASSERT_EQ(PlayAt(1, first, false).status, 1u);
    WaitPast(first, 0.3 * TicksPerSecond);
    ASSERT_EQ(PlayAt(2, second, false).status, 1u);
    WaitPast(second, 0.3 * TicksPerSecond);
    // The drive column: each pulse's centre in host time, from the stamps.
    std::vector<host::ReceivedRecord> recorded;
    for (int i = 0; i < 100; ++i) {
        recorded = data.Records();
        size_t late = 0;
        for (const auto& r : recorded)
            if (r.slotMask == 0x10u && int32_t(r.stamp - second) > int32_t(0.2 * TicksPerSecond)) ++late;
        if (late > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    data.Stop();
    Finish();
    double sum[2] = {}, moment[2] = {};
    for (const auto& r : recorded) {
        if (r.slotMask != 0x10u) continue;
        for (size_t k = 0; k < r.floats.size(); ++k) {
            const double t = double(int32_t(r.stamp - first)) + double(k) * TicksPerSample;
            const int which = t < 10000.0 * TicksPerSample ? 0 : 1;
            sum[which] += r.floats[k];
            moment[which] += r.floats[k] * t;
        }
    }
    ASSERT_GT(sum[0], 1.0);
    ASSERT_GT(sum[1], 1.0);
    EXPECT_NEAR((moment[1] / sum[1] - moment[0] / sum[0]) / TicksPerSample, 20000.5, 0.05);

    std::vector<double> d = Played();
    ASSERT_GT(d.size(), 50000u);
    // Each pulse: its highest sample, then the centre of the samples within
    // 150 board samples of it.
    auto centre = [&](size_t from, size_t to) {
        size_t top = from;
        for (size_t i = from; i < to; ++i)
            if (d[i] > d[top]) top = i;
        double sum = 0.0, moment = 0.0;
        for (size_t i = top - 150; i <= top + 150; ++i) {
            sum += d[i];
            moment += d[i] * double(i);
        }
        EXPECT_GT(d[top], 1000.0);
        return moment / sum;
    };
    size_t split = 0;
    for (size_t i = 0; i < d.size(); ++i)
        if (std::fabs(d[i]) > 100.0) {
            split = i + 20000;  // a second of board samples after the first pulse began
            break;
        }
    ASSERT_GT(split, 20000u);
    ASSERT_LT(split + 150, d.size());
    const double a = centre(200, split), b = centre(split, d.size() - 200);
    EXPECT_NEAR(b - a, 40001.0, 0.1);
}

// A level trigger on channel 1 (|v| against 0.15, 200 samples of
// pre-trigger) fired by a step of the input offset (the channel's DC corner
// 0, so the offset is subtracted as it stands). Without the trigger filter
// the capture's sample 200 is the step's first at or past the level; with
// it, sample 200 is the first whose value through scipy's Butterworth (the
// filter the host set, at 100 Hz) reaches the level, later than the raw step.
class ShockTriggerSim : public ShockSim, public ::testing::WithParamInterface<bool> {};

TEST_P(ShockTriggerSim, FiresWhereItsFilterCrossesTheLevel) {
    auto butter = ReadRows("shock_trigger_butter.txt");
    ASSERT_EQ(butter.size(), 2u);
    ASSERT_EQ(butter[0].size(), 3u);
    ASSERT_EQ(butter[1].size(), 3u);
    const std::vector<double>& b = butter[0];
    const std::vector<double>& a = butter[1];
    constexpr int32_t pre = 200;
    constexpr float level = 0.15f;
    const bool filtered = GetParam();
    StartMode(2048);
    host::Command corners;
    corners.code = Corners;
    for (int i = 0; i < 4; ++i) corners.Float(3 + i, 0.0f);
    ASSERT_EQ(Send(corners).status, 1u);
    host::Command offsets;
    offsets.code = UserOffsets;
    for (int i = 0; i < 4; ++i) offsets.Float(3 + i, 0.0f);
    ASSERT_EQ(Send(offsets).status, 1u);
    host::Command f;
    f.code = TriggerFilter;
    f.Word(3, 2).Float(4, 100.0f).Float(5, 1.0f).Float(6, float(M_SQRT2)).Float(7, 1.0f).Float(12, 1.0f);
    ASSERT_EQ(Send(f).status, 1u);
    const int32_t tag = filtered ? 12 : 11;
    host::Command arm;
    arm.code = ArmTrigger;
    arm.Word(3, 0).Word(4, pre).Word(5, 0).Float(6, level).Word(7, filtered ? 1 : 0).Word(8, uint32_t(tag));
    ASSERT_EQ(Send(arm).status, 1u);
    // Well past the pre-trigger samples: the step.
    WaitPast(FrameStamp(), 0.3 * TicksPerSecond);
    offsets.Float(3, 0.3f);
    ASSERT_EQ(Send(offsets).status, 1u);
    ShockStatus st = WaitStatus([&](const ShockStatus& s) { return s.tag == tag && s.captured >= 1024; });
    ASSERT_GE(st.captured, 1024);
    std::vector<float> x = Capture(0, 1024);
    ASSERT_EQ(x.size(), 1024u);
    EXPECT_NEAR(std::fabs(x[1000]), 0.3f, 0.003f);  // the step, settled
    auto firstAtLevel = [&](const std::vector<double>& v) {
        for (size_t i = 0; i < v.size(); ++i)
            if (std::fabs(v[i]) >= level) return long(i);
        return -1L;
    };
    std::vector<double> raw(x.begin(), x.end()), y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n) {
        double acc = b[0] * raw[n];
        for (size_t k = 1; k < 3; ++k)
            if (n >= k) acc += b[k] * raw[n - k] - a[k] * y[n - k];
        y[n] = acc;
    }
    if (filtered) {
        EXPECT_EQ(firstAtLevel(y), pre);
        EXPECT_LT(firstAtLevel(raw), pre - 5);
    } else {
        EXPECT_EQ(firstAtLevel(raw), pre);
    }
    Finish();
}

INSTANTIATE_TEST_SUITE_P(TriggerFilter, ShockTriggerSim, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Filtered" : "Raw"); });

// The capture start's host time (status word 7) against the record stamps
// of the same samples. Word 7 is the requested time plus the fixed path of
// a timed pulse (two frames and the chain latency, 2 x 1024 + 284 samples
// here), on the host's grid; the records date the stream's samples, which
// the fractional start moved by f, the part of a sample by which the
// requested time falls before the frames' sample grid. So the records date
// capture sample k at word 7 + (k + f) samples, to a small part of a sample.
TEST_F(ShockSim, CaptureTimeDatesTheSamplesAsTheRecordStampsDo) {
    StartMode(2048);
    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s_.port() + 5), host::RecordReceiver::Policy{}));
    host::Command records;
    records.code = RecordSetUp;
    records.Word(6, 1).Word(10, 1);  // channel 1 and the drive
    ASSERT_EQ(Send(records).status, 1u);
    ASSERT_EQ(Send(RecordStart).status, 0u);
    UploadWaveform(HalfSine(60, 0.5f), 2048);
    for (double ahead : {15000.5, 15000.25}) {
        SCOPED_TRACE(ahead);
        const uint32_t at = FrameStamp() + uint32_t(std::lround(ahead * TicksPerSample));
        const int32_t tag = ahead == 15000.5 ? 9 : 10;
        ASSERT_EQ(PlayAt(tag, at, true).status, 1u);
        ShockStatus st = WaitStatus([&](const ShockStatus& s) { return s.tag == tag && s.captured >= 1024; });
        ASSERT_GE(st.captured, 1024);
        EXPECT_NEAR(double(int32_t(st.captureTime - at)) / TicksPerSample, 2 * 1024 + 284, 0.01);
        std::vector<float> x = Capture(0, 1024);
        ASSERT_EQ(x.size(), 1024u);
        size_t top = 1;
        for (size_t i = 1; i + 1 < x.size(); ++i)
            if (std::fabs(x[i]) > std::fabs(x[top])) top = i;
        // The same three samples in the records, and their time there.
        double found = NAN;
        for (int i = 0; i < 100 && std::isnan(found); ++i) {
            for (const host::ReceivedRecord& r : data.Records()) {
                if (r.slotMask != 0x11u || r.floats.size() % 2 != 0) continue;
                const size_t len = r.floats.size() / 2;
                for (size_t k = 1; k + 1 < len; ++k)
                    if (r.floats[k] == x[top] && r.floats[k - 1] == x[top - 1] && r.floats[k + 1] == x[top + 1])
                        found = double(int32_t(r.stamp - st.captureTime)) + double(k) * TicksPerSample;
            }
            if (std::isnan(found)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(std::isnan(found)) << "the capture's peak is not in the records";
        const double f = std::ceil(ahead) - ahead;
        EXPECT_NEAR(found / TicksPerSample, double(top) + f, 0.02);
        WaitPast(st.captureTime, 0.2 * TicksPerSecond);
    }
    data.Stop();
    Finish();
}

// A channel limit that trips during a capture stays in the status for a
// host that polls at its own pace: two seconds of stream after the capture
// completed it is still there with its channel, and the next play clears
// it (the limit switched off before it, so that it does not trip again).
TEST_F(ShockSim, ALimitTripStaysInTheStatusUntilTheNextPlay) {
    StartMode(2048);
    auto limit = [&](uint32_t enable) {
        host::Command c;
        c.code = ChannelLimits;
        c.Word(3, enable).Float(7, -100.0f).Float(11, 0.1f);
        return Send(c).status;
    };
    ASSERT_EQ(limit(1), 1u);
    UploadWaveform(HalfSine(60, 0.5f), 2048);
    ASSERT_EQ(PlayAt(1, 0, false).status, 1u);
    // Fs 10 kHz, B 1024: RL = 50,176 + 2,048; complete at RL - 2B.
    const int32_t complete = 50176;
    ShockStatus st = WaitStatus([&](const ShockStatus& s) { return s.tag == 1 && s.captured >= complete; });
    ASSERT_GE(st.captured, complete);
    WaitPast(FrameStamp(), 2.0 * TicksPerSecond);
    st = Status();
    EXPECT_EQ(st.faultFlags, 0x4u);
    EXPECT_EQ(st.faultChannel, 1);
    ASSERT_EQ(limit(0), 1u);
    ASSERT_EQ(PlayAt(2, 0, false).status, 1u);
    st = WaitStatus([](const ShockStatus& s) { return s.tag == 2 && s.faultFlags == 0; });
    EXPECT_EQ(st.tag, 2);
    EXPECT_EQ(st.faultFlags, 0u);
    EXPECT_EQ(st.faultChannel, 0);
    Finish();
}

// With the auxiliary output of type 11 the second output word plays the
// secondary waveform through its own chain, and the simulated plant feeds
// it to channel 2 (a flat half): channel 2 captures half the secondary
// pulse while channel 1 still answers the primary one.
TEST_F(ShockSim, AuxiliaryTypeElevenPlaysTheSecondaryWaveform) {
    auto reference = ReadRows("shock_plant_capture.txt");
    ASSERT_EQ(reference.size(), 1024u);
    StartMode(2048);
    host::Command aux;
    aux.code = 0x55AAF027;
    aux.Word(3, 11);
    ASSERT_EQ(Send(aux).status, 1u);
    UploadWaveform(HalfSine(60, 0.5f), 2048);
    std::vector<float> secondary = HalfSine(100, -0.3f);
    for (size_t at = 0; at < secondary.size(); at += 50) {
        host::Command up;
        up.code = Upload;
        up.Word(3, uint32_t(at)).Word(4, 1);
        up.payload.resize(4 * 50);
        for (size_t i = 0; i < 50; ++i) PutF32(up.payload.data() + 4 * i, secondary[at + i]);
        ASSERT_EQ(Send(up).status, 1u);
    }
    ASSERT_EQ(PlayAt(4, FrameStamp() + uint32_t(0.2 * TicksPerSecond), true).status, 1u);
    ShockStatus st = WaitStatus([](const ShockStatus& s) { return s.tag == 4 && s.captured >= 1024; });
    ASSERT_GE(st.captured, 1024);
    std::vector<float> one = Capture(0, 1024), two = Capture(1, 1024);
    ASSERT_EQ(one.size(), 1024u);
    ASSERT_EQ(two.size(), 1024u);
    // Within a sample of ring position 0 (a start step of a whole sample
    // puts the capture a sample early), the same for both channels.
    double worstOne = 1e30, worstTwo = 1e30;
    for (int lag = -1; lag <= 1; ++lag) {
        double errorOne = 0.0, errorTwo = 0.0;
        for (size_t i = 1; i + 1 < 1024; ++i) {
            const size_t k = size_t(long(i) + lag);
            errorOne = std::max(errorOne, std::fabs(double(one[k]) - reference[i][0]));
            const double expected = i < secondary.size() ? 0.5 * secondary[i] : 0.0;
            errorTwo = std::max(errorTwo, std::fabs(double(two[k]) - expected));
        }
        if (errorOne < worstOne) {
            worstOne = errorOne;
            worstTwo = errorTwo;
        }
    }
    EXPECT_LT(worstOne, 0.003 * 0.52);
    EXPECT_LT(worstTwo, 0.003 * 0.15);
    Finish();
}

}  // namespace

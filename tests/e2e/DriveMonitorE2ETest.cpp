// The drive-monitor commands over the connection of a running server that
// runs no mode: the limits and the snapshot, and an arming that no mode takes
// up answers 0 and leaves the snapshot untouched. Then the test drive as the
// simulated board plays it under each mode that runs the monitor (sine,
// random, shock, replay): its rates, its level and its band are the
// schedule's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/HostClient.h"
#include "tests/host/PlayedDrive.h"
#include "tests/host/Session.h"

namespace {

TEST(DriveMonitorE2E, CommandsWithoutARunningMode) {
    uint16_t port = host::FreePortPair();
    host::ServerProcess server;
    ASSERT_TRUE(server.Start(VEXUM_DT_PATH, {std::to_string(port), "-q"}));
    host::Connection c;
    ASSERT_TRUE(c.Connect(port));
    int32_t status = -1;
    ASSERT_TRUE(c.Handshake(&status));
    ASSERT_EQ(status, 0);

    host::Reply r;
    host::Command limits;
    limits.code = 0x55AAF03B;
    limits.requestId = 1;
    for (int ch = 0; ch < 4; ++ch) {
        limits.Word(3 + ch, 3);
        limits.Float(7 + ch, 0.5f);
        limits.Float(11 + ch, 1.0f);
    }
    ASSERT_TRUE(c.Transact(limits, &r));
    EXPECT_EQ(r.code, 0x55AAF03Bu);
    EXPECT_EQ(r.requestId, 1u);
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(r.payload.empty());

    host::Command arm;
    arm.code = 0x55AAF03C;
    arm.requestId = 2;
    const float schedule[11] = {1, 1, 1, 10, 0.1f, -20, -40, 20, 200, 1000, 2000};
    for (int k = 0; k < 11; ++k) arm.Float(3 + k, schedule[k]);
    arm.Word(14, 2);
    arm.Word(15, 4);
    ASSERT_TRUE(c.Transact(arm, &r));
    EXPECT_EQ(r.code, 0x55AAF03Cu);
    EXPECT_EQ(r.status, 0u);  // no mode took it up

    host::Command read;
    read.code = 0x55AAF03D;
    read.requestId = 3;
    ASSERT_TRUE(c.Transact(read, &r));
    EXPECT_EQ(r.status, 1u);
    ASSERT_EQ(r.payload.size(), 36u);
    for (size_t offset = 0; offset < 36; offset += 4) EXPECT_EQ(GetU32(r.payload.data() + offset), 0u) << offset;

    for (uint32_t code = 0x55AAF03E; code <= 0x55AAF043; ++code) {
        host::Command request;
        request.code = code;
        request.requestId = code & 0xFF;
        ASSERT_TRUE(c.Transact(request, &r));
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.requestId, code & 0xFF);
        EXPECT_EQ(r.status, 0u);
        EXPECT_TRUE(r.payload.empty());
    }
    c.Close();
    EXPECT_EQ(server.Wait(), 1);
}

// ------------------------------------------------------------------------
// The test drive on the played output

// Counts of the simulated board's played output per volt of drive: full
// scale (0x7fffff00) is 10 V, and the sound device keeps the top 16 bits.
constexpr double CountsPerVolt = double(0x7fffff00) / 10.0 / 65536.0;

// The schedule every mode is asked to play: up for 2 s at 10 dB/s to 0.3 V,
// 3 s held, down for 1.5 s at 20 dB/s, then the shut-down at 40 dB/s; the
// band from `low` (both high-pass corners) to `high` (the top, with the
// 6th-order section at 1.2 x high).
constexpr float UpRate = 10.0f, DownRate = -20.0f, Level = 0.3f;
constexpr float UpSeconds = 2.0f, HoldSeconds = 3.0f, DownSeconds = 1.5f;

host::Command Arm(float low, float high) {
    host::Command arm;
    arm.code = 0x55AAF03C;
    const float schedule[11] = {UpSeconds, HoldSeconds, DownSeconds, UpRate, Level, DownRate, -40.0f,
                                low,       low,         high,        high};
    for (int k = 0; k < 11; ++k) arm.Float(3 + k, schedule[k]);
    arm.Word(14, 2).Word(15, 0);
    return arm;
}

struct MonitorMode {
    const char* name;
    double boardRate;   // the rate the board plays (and the monitor runs) at
    float low, high;    // the schedule's band, Hz (inside 0.4 x the mode's rate)
    std::function<void(host::Session*)> start;
    uint32_t stop;
};

// An in-place radix-2 FFT (n a power of two).
void Fft(std::vector<std::complex<double>>& x) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2.0 * M_PI / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> v = 1.0;
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> a = x[i + k], b = x[i + k + len / 2] * v;
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
                v *= w;
            }
        }
    }
}

// The power spectrum of x[from, to), averaged over Hann-windowed blocks of
// `n` samples that overlap by half: power per bin of rate / n Hz.
std::vector<double> Spectrum(const std::vector<double>& x, size_t from, size_t to, size_t n) {
    std::vector<double> p(n / 2, 0.0);
    std::vector<std::complex<double>> b(n);
    for (size_t at = from; at + n <= to; at += n / 2) {
        for (size_t i = 0; i < n; ++i) b[i] = x[at + i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n)));
        Fft(b);
        for (size_t k = 0; k < n / 2; ++k) p[k] += std::norm(b[k]);
    }
    return p;
}

// The level in dB of counts per window of 20 ms (the power of nine windows
// centred on it: noise in a band of a few hundred hertz needs that many to
// read within a few tenths of a dB).
std::vector<double> LevelDb(const std::vector<double>& x, size_t window) {
    std::vector<double> power;
    for (size_t w = 0; w + window <= x.size(); w += window) {
        double s = 0.0;
        for (size_t i = w; i < w + window; ++i) s += x[i] * x[i];
        power.push_back(s / double(window));
    }
    std::vector<double> db(power.size());
    for (size_t i = 0; i < power.size(); ++i) {
        const size_t a = i < 4 ? 0 : i - 4, b = std::min(power.size(), i + 5);
        double s = 0.0;
        for (size_t k = a; k < b; ++k) s += power[k];
        s /= double(b - a);
        db[i] = s > 0.0 ? 10.0 * std::log10(s) : -200.0;
    }
    return db;
}

// The least-squares slope in dB/s of db[first, last).
double Slope(const std::vector<double>& db, size_t first, size_t last, double windowSeconds) {
    double st = 0, sy = 0, stt = 0, sty = 0;
    const double n = double(last - first);
    for (size_t k = first; k < last; ++k) {
        const double t = double(k) * windowSeconds;
        st += t;
        sy += db[k];
        stt += t * t;
        sty += t * db[k];
    }
    return (n * sty - st * sy) / (n * stt - st * st);
}

class DriveMonitorPlayed : public testing::TestWithParam<MonitorMode> {};

TEST_P(DriveMonitorPlayed, RatesLevelAndBandAreTheSchedules) {
    const MonitorMode& m = GetParam();
    host::Session s;
    host::SessionSetup setup;
    setup.env = {{"VEXUM_WAVE_SPEED", "4"}};
    setup.shakerIniText = host::FlatPlantShakerIni;
    setup.capturePlayed = true;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, setup));
    ASSERT_NO_FATAL_FAILURE(m.start(&s));
    // The mode's worker takes the schedule up at its next frame.
    ASSERT_EQ(s.Send(Arm(m.low, m.high)).status, 1u);
    // Until the snapshot has shown the monitor active (status bit 0x1) and
    // then faded out.
    bool seen = false, done = false;
    for (int i = 0; i < 1200 && !done; ++i) {
        host::Reply r = s.Send(0x55AAF03D);
        const bool active = r.payload.size() == 36 && (GetU32(r.payload.data()) & 0x1u) != 0;
        seen = seen || active;
        done = seen && !active;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done) << "the test drive never ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(s.Send(m.stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);

    const std::vector<double> played = host::PlayedDrive(s.PlayedPath());
    const size_t window = size_t(std::lround(m.boardRate * 0.02));
    const double windowSeconds = double(window) / m.boardRate;
    const std::vector<double> db = LevelDb(played, window);
    ASSERT_GT(db.size(), 50u);
    // The hold: the windows within 2 dB of the loudest; its level their median.
    const double top = *std::max_element(db.begin(), db.end());
    std::vector<double> held;
    size_t holdFirst = db.size(), holdLast = 0;
    for (size_t i = 0; i < db.size(); ++i)
        if (db[i] >= top - 2.0) {
            held.push_back(db[i]);
            holdFirst = std::min(holdFirst, i);
            holdLast = i;
        }
    std::nth_element(held.begin(), held.begin() + long(held.size() / 2), held.end());
    const double H = held[held.size() / 2];
    const double volts = std::pow(10.0, H / 20.0) / CountsPerVolt;
    EXPECT_NEAR(20.0 * std::log10(volts / Level), 0.0, 1.5) << volts << " V held";
    EXPECT_NEAR(double(holdLast - holdFirst) * windowSeconds, HoldSeconds, 0.5);

    // The rise: from 17 dB to 3 dB under the hold.
    size_t a = 0;
    while (a < holdFirst && db[a] < H - 17.0) ++a;
    size_t b = a;
    while (b < holdFirst && db[b] < H - 3.0) ++b;
    ASSERT_GT(b, a + 10);
    EXPECT_NEAR(Slope(db, a, b, windowSeconds), UpRate, 2.0);
    // The fall after the hold: from 3 dB to 25 dB under it (the scheduled
    // ramp-down covers 30 dB).
    size_t c = holdLast;
    while (c < db.size() && db[c] > H - 3.0) ++c;
    size_t d = c;
    while (d < db.size() && db[d] > H - 25.0) ++d;
    ASSERT_LT(d, db.size());
    ASSERT_GT(d, c + 10);
    EXPECT_NEAR(Slope(db, c, d, windowSeconds), DownRate, 3.0);

    // The band, over the middle of the hold.
    const size_t n = 4096;
    const size_t from = (holdFirst + 10) * window, to = holdLast > 10 ? (holdLast - 10) * window : 0;
    ASSERT_GT(to, from + 2 * n);
    const std::vector<double> p = Spectrum(played, from, to, n);
    const double bin = m.boardRate / double(n);
    double all = 0.0, inside = 0.0, above = 0.0;
    for (size_t k = 1; k < p.size(); ++k) {
        const double f = double(k) * bin;
        all += p[k];
        if (f >= m.low / 1.5 && f <= m.high * 1.5) inside += p[k];
        if (f > 2.0 * m.high) above += p[k];
    }
    ASSERT_GT(all, 0.0);
    EXPECT_GT(inside / all, 0.9) << "power between " << m.low / 1.5 << " and " << m.high * 1.5 << " Hz";
    EXPECT_LT(above / all, 0.02) << "power above " << 2.0 * m.high << " Hz";
}

void StartSine(host::Session* s) {
    host::Command rate;
    rate.code = 0x55AA1016;  // 20 kHz, frames of 2048, blocks of 256
    rate.Float(3, 20000.0f).Word(4, 20000).Word(6, 2048).Word(7, 256);
    s->Send(rate);
    ASSERT_EQ(s->Send(0x55AA1000).status, 1u);
}

void StartRandom(host::Session* s) {
    host::Command cfg;
    cfg.code = 0x55AA2016;  // control rate 10 kHz (the board plays 20 kHz), frames of 1024
    cfg.Float(3, 10000.0f).Word(4, 2000).Word(5, 1024).Word(6, 1024).Word(7, 512).Word(8, 0x00010001);
    ASSERT_EQ(s->Send(cfg).status, 1u);
    ASSERT_EQ(s->Send(0x55AA2000).status, 1u);
}

void StartShock(host::Session* s) {
    host::Command cfg;
    cfg.code = 0x55AA3017;  // 10 kHz (the board plays 20 kHz), blocks of 1024
    cfg.Float(3, 10000.0f).Word(4, 2000).Word(5, 10240).Word(6, 1024).Word(7, 1024);
    s->Send(cfg);
    ASSERT_EQ(s->Send(0x55AA3000).status, 1u);
}

// The replay mode at a control rate below the board's: 10 kHz plays at
// 20 kHz, 1 kHz at 16 kHz, 800 Hz at 25.6 kHz. No run: the monitor has the
// output to itself.
std::function<void(host::Session*)> StartReplay(float fs) {
    return [fs](host::Session* s) {
        host::Command cfg;
        cfg.code = 0x55AA4016;
        cfg.Float(3, fs).Word(4, uint32_t(0.4f * fs)).Word(5, 1024).Word(6, 256).Word(7, 512).Word(8, 0);
        ASSERT_EQ(s->Send(cfg).status, 1u);
        ASSERT_EQ(s->Send(0x55AA4000).status, 1u);
    };
}

const MonitorMode MonitorModes[] = {
    {"Sine", 20000.0, 100.0f, 2500.0f, StartSine, 0x55AA1001},
    {"Random", 20000.0, 100.0f, 2500.0f, StartRandom, 0x55AA2001},
    {"Shock", 20000.0, 100.0f, 2500.0f, StartShock, 0x55AA3001},
    {"Replay10kHz", 20000.0, 100.0f, 2500.0f, StartReplay(10000.0f), 0x55AA4001},
    {"Replay1kHz", 16000.0, 30.0f, 300.0f, StartReplay(1000.0f), 0x55AA4001},
    {"Replay800Hz", 25600.0, 30.0f, 300.0f, StartReplay(800.0f), 0x55AA4001},
};

INSTANTIATE_TEST_SUITE_P(Modes, DriveMonitorPlayed, testing::ValuesIn(MonitorModes),
                         [](const testing::TestParamInfo<MonitorMode>& info) { return std::string(info.param.name); });

}  // namespace

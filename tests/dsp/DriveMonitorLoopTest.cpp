// The drive monitor armed through the general commands and run by the test
// I/O loop on the software board; every check reads the played output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "MonitorLoop.h"
#include "core/CommandWire.h"
#include "core/GeneralHandleCommand.h"
#include "core/ThreadControl.h"
#include "core/Wire.h"
#include "dsp/DriveMonitor.h"

namespace {

using monitorloop::Loop;

std::vector<double> FixtureBlock(const std::string& want) {
    std::ifstream f(std::string(VEXUM_TEST_DATA) + "/drive_monitor_fixture.txt");
    std::string name;
    while (f >> name) {
        if (name[0] == '#') {
            std::getline(f, name);
            continue;
        }
        size_t n = 0;
        f >> n;
        std::vector<double> v(n);
        for (double& x : v) f >> x;
        if (name == want) return v;
    }
    ADD_FAILURE() << "fixture block " << want << " missing";
    return {};
}

uint32_t F(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The handler on the calling thread (the main thread's part); no connection.
void Command(uint32_t code, const std::vector<uint32_t>& words) {
    CommandHeader h{};
    h.code = code;
    for (size_t i = 0; i < words.size(); ++i) h.words[i] = words[i];
    static char buffer[ReplyHeaderBytes + 4096];
    GeneralHandleCommand(-1, &h, buffer, 4096);
}

// Mean square of x[from .. from + n - 1], in dB relative to `ref` RMS.
double WindowDb(const std::vector<double>& x, int64_t from, int64_t n, double ref) {
    double s = 0;
    for (int64_t i = from; i < from + n; ++i) s += x[size_t(i)] * x[size_t(i)];
    return 10 * std::log10(s / double(n) / (ref * ref));
}

struct Line {
    double slope, intercept;  // dB per second, dB at t = 0
};
// Least-squares line through window levels over [from, to) in windows of n samples.
Line FitDb(const std::vector<double>& x, int64_t from, int64_t to, int64_t n, double fs, double ref) {
    double st = 0, sy = 0, stt = 0, sty = 0;
    int count = 0;
    for (int64_t w = from; w + n <= to; w += n) {
        double t = (double(w) + n / 2.0) / fs, y = WindowDb(x, w, n, ref);
        st += t, sy += y, stt += t * t, sty += t * y;
        ++count;
    }
    double slope = (count * sty - st * sy) / (count * stt - st * st);
    return {slope, (sy - slope * st) / count};
}

class MonitorOnBoard : public ::testing::Test {
protected:
    Loop loop;
    const double fs = 10000.0;

    void SetUp() override {
        FaultFlags = 0;
        FaultChannel = 0;
        DriveMonitorCreate(&DriveMonitor);
        DriveMonitorSeed(&DriveMonitor, 20261216);
        loop.monitor = &DriveMonitor;
        loop.rate = fs;
        loop.maxPackets = 400;  // 10 s
    }
    void TearDown() override {
        monitorloop::Join(&loop);
        DriveMonitorDestroy(&DriveMonitor);
    }

    // Runs the loop with the limits and the schedule set through the general
    // commands; answers the index in the played output of the monitor's
    // first sample.
    int64_t Play(const std::string& board, const std::vector<uint32_t>& limits,
                 const std::vector<uint32_t>& schedule) {
        EXPECT_TRUE(monitorloop::Start(&loop, board));
        Command(DriveMonitorSetLimitsCode, limits);
        Command(DriveMonitorArmCode, schedule);
        monitorloop::Join(&loop);
        EXPECT_TRUE(loop.ok);
        EXPECT_GE(loop.firstActivePacket, 0);
        return monitorloop::PlayedIndex(&loop, loop.firstActivePacket);
    }
};

TEST_F(MonitorOnBoard, BandRampsHoldAndReturnToZero) {
    // Ramp-up 2 s at 10 dB/s, hold 2 s, ramp-down 1 s at -20 dB/s, shut-down
    // at -100 dB/s; level 0.1; band 20 Hz (order 2) and 200 Hz (order 2) to
    // 1000 Hz (order 4) and 2000 Hz.
    const double level = 0.1;
    const int64_t P = loop.packet, up = 20000, hold = 20000, down = 10000;
    int64_t a = Play("speed=0;xrun=hold;gain=1,1,1,1;dc=0,0,0,0", {1, 1, 1, 1, 0, 0, 0, 0, F(10), F(10), F(10), F(10)},
                     {F(2), F(2), F(1), F(10), F(0.1f), F(-20), F(-100), F(20), F(200), F(1000), F(2000), 2, 4});
    const std::vector<double>& x = loop.played;
    ASSERT_GT(x.size(), size_t(a + P + up + hold + down + 6000));
    for (int64_t i = 0; i < a; ++i) ASSERT_EQ(x[size_t(i)], 0.0) << i;
    const int64_t upStart = a + P, holdStart = upStart + up, downStart = holdStart + hold,
                  shutStart = downStart + down;

    // The band: the averaged periodogram of the hold (Hann, 256 samples, half
    // overlap), by a plain DFT, against the reference for this band.
    const int N = 256;
    std::vector<double> expected = FixtureBlock("band_periodogram");
    ASSERT_EQ(expected.size(), size_t(N / 2 + 1));
    std::vector<double> win(N), c(N), s(N), measured(N / 2 + 1, 0.0);
    for (int n = 0; n < N; ++n) {
        win[n] = 0.5 - 0.5 * std::cos(2 * M_PI * n / N);
        c[n] = std::cos(2 * M_PI * n / N);
        s[n] = std::sin(2 * M_PI * n / N);
    }
    int segments = 0;
    for (int64_t from = holdStart + 1000; from + N <= downStart; from += N / 2, ++segments) {
        for (int k = 0; k <= N / 2; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < N; ++n) {
                double v = win[n] * x[size_t(from + n)];
                re += v * c[(k * n) % N];
                im -= v * s[(k * n) % N];
            }
            measured[k] += re * re + im * im;
        }
    }
    double peak = 0;
    for (double e : expected) peak = std::max(peak, e);
    int inBand = 0;
    for (int k = 0; k <= N / 2; ++k) {
        double got = measured[k] / segments / (level * level), want = expected[k];
        if (want > 1e-3 * peak) {
            ++inBand;
            EXPECT_NEAR(10 * std::log10(got / want), 0.0, 1.5) << "bin " << k << " (" << k * fs / N << " Hz)";
        } else if (want < 1e-6 * peak) {
            EXPECT_LT(got, 1e-4 * peak) << "bin " << k;
        }
    }
    EXPECT_GT(inBand, 40);
    // The level of the hold: the RMS of the shaped noise at the configured
    // level, by the reference variance (and the target within 1 dB).
    const double variance = FixtureBlock("band_variance").at(0);
    double holdDb = WindowDb(x, holdStart + 1000, hold - 2000, level);
    EXPECT_NEAR(holdDb, 10 * std::log10(variance), 0.3);
    EXPECT_NEAR(holdDb, 0.0, 1.0);

    // The ramps, fitted over 0.1 s windows (0.05 s for the short shut-down).
    Line rise = FitDb(x, upStart + 500, holdStart - 500, 1000, fs, level);
    Line fall = FitDb(x, downStart + 500, shutStart - 500, 1000, fs, level);
    Line shut = FitDb(x, shutStart + 250, shutStart + 5000, 500, fs, level);
    EXPECT_NEAR(rise.slope, 10.0, 0.5);
    EXPECT_NEAR(fall.slope, -20.0, 1.0);
    EXPECT_NEAR(shut.slope, -100.0, 5.0);
    // The ramp-up starts 20 dB below the level.
    EXPECT_NEAR(rise.intercept + rise.slope * upStart / fs, -20.0, 1.0);
    // The hold: from where the rise meets the held level to where the fall leaves it.
    double heldDb = holdDb;
    double holdFrom = (heldDb - rise.intercept) / rise.slope, holdTo = (heldDb - fall.intercept) / fall.slope;
    EXPECT_NEAR(holdTo - holdFrom, 2.0, 0.05);
    EXPECT_NEAR(holdFrom, holdStart / fs, 0.05);

    // Back to zero: 60 dB at -100 dB/s after the ramp-down, then silence.
    int64_t last = int64_t(x.size()) - 1;
    while (last > 0 && x[size_t(last)] == 0.0) --last;
    EXPECT_NEAR((last - shutStart) / fs, 0.6, 0.05);
    EXPECT_GT(int64_t(x.size()) - last, 4 * P);
    EXPECT_EQ(DriveMonitor.active.load(), 0);
    EXPECT_EQ(DriveMonitor.status.load(), MonitorRampedUp | MonitorAtLevel | MonitorRampDown | MonitorShutDown);
    EXPECT_EQ(FaultFlags.load(), 0u);
}

TEST_F(MonitorOnBoard, InputAbortShutsTheDriveDown) {
    // Channel 3 sees twice the drive; its abort level 0.1 is passed when the
    // drive reaches 6 dB below the level of 0.1, during the ramp-up.
    const double level = 0.1;
    const int64_t P = loop.packet;
    int64_t a = Play("speed=0;xrun=hold;gain=1,1,2,1;dc=0,0,0,0",
                     {0, 0, 1, 0, 0, 0, 0, 0, F(10), F(10), F(0.1f), F(10)},
                     {F(2), F(2), F(1), F(10), F(0.1f), F(-20), F(-50), F(20), F(200), F(1000), F(2000), 2, 4});
    const std::vector<double>& x = loop.played;
    EXPECT_EQ(FaultFlags.load() & FaultMonitorAbort, FaultMonitorAbort);
    EXPECT_EQ(FaultChannel.load(), 3);
    EXPECT_EQ(DriveMonitor.channelBits.load(), 0x4000);
    EXPECT_TRUE(DriveMonitor.status.load() & MonitorInputAbort);
    EXPECT_TRUE(DriveMonitor.status.load() & MonitorShutDown);
    EXPECT_FALSE(DriveMonitor.status.load() & (MonitorActive | MonitorFaultShutDown));

    // The loudest packet of the drive: where channel 3 passed 0.1 (a drive
    // RMS of 0.05, -6 dB), within the packets the inputs lag the drive.
    int64_t loudest = a;
    double loudestDb = -1e9;
    for (int64_t p = a; p + P <= int64_t(x.size()); p += P) {
        double db = WindowDb(x, p, P, level);
        if (db > loudestDb) loudestDb = db, loudest = p;
    }
    EXPECT_GT(loudestDb, -7.0);
    EXPECT_LT(loudestDb, -4.0);
    // From there it falls at the shut-down rate, -50 dB/s, and ends in silence.
    Line shut = FitDb(x, loudest + P, loudest + P + 10000, 1000, fs, level);
    EXPECT_NEAR(shut.slope, -50.0, 2.5);
    int64_t last = int64_t(x.size()) - 1;
    while (last > 0 && x[size_t(last)] == 0.0) --last;
    // -6 dB to 1e-5 (-80 dB): about 74 dB at 50 dB/s.
    EXPECT_NEAR((last - loudest) / fs, 74.0 / 50.0, 0.1);
    EXPECT_GT(int64_t(x.size()) - last, 4 * P);

    // The snapshot over the command: the abort, and the elapsed time up to it.
    static char buffer[ReplyHeaderBytes + 4096];
    CommandHeader h{};
    h.code = DriveMonitorReadCode;
    uint32_t length = 0;
    EXPECT_EQ(DriveMonitorHostCommand(&DriveMonitor, h.code, h.words, buffer, 4096, &length), 1);
    ASSERT_EQ(length, 36u);
    EXPECT_TRUE(GetI32(buffer) & MonitorInputAbort);
    EXPECT_EQ(GetI32(buffer + 4), 0x4000);
    // It counts from the configuration, a frame before the first drive, to
    // the shut-down, which the inputs see a few packets late.
    const double elapsed = GetF32(buffer + 12), toLoudest = double(loudest - a) / fs;
    EXPECT_GE(elapsed, toLoudest);
    EXPECT_LE(elapsed, toLoudest + double((loop.framePackets + loop.prefill + 2) * P) / fs);
}

}  // namespace

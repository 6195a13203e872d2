// The random control loop closed through the simulated plant (the default
// shaker.ini): after the level ramp and the equalisation, the averaged control
// spectrum lies on the reference on every line of the band, the drive gain
// per line is the inverse of the plant's power gain, and the velocity and
// displacement figures of the status block are those of the spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/Session.h"

namespace {

using host::Session;

int32_t StatusInt(const host::Reply& r, int offset) {
    return r.payload.size() >= size_t(offset + 4) ? GetI32(r.payload.data() + offset) : -1;
}

float StatusFloat(const host::Reply& r, int offset) {
    return r.payload.size() >= size_t(offset + 4) ? GetF32(r.payload.data() + offset) : -1.0f;
}

// The frame: 4,096 samples at 10,000 Hz, 2,048 lines of 2.44 Hz.
constexpr int N = 4096, H = N / 2;
constexpr double df = 10000.0 / N;

// 1 / |H|^2 of the plant's channel 1 per line (scipy, make_random_plant_gain.py).
std::vector<double> PlantInverseGain() {
    std::ifstream in(std::string(VEXUM_TEST_DATA) + "/random_plant_gain.txt");
    std::vector<double> g(H, 0.0);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        int k;
        double f, v;
        if (ls >> k >> f >> v && k > 0 && k < H) g[size_t(k)] = v;
    }
    return g;
}

// The reference, 1e-6 per Hz from 50 to 1,500 Hz, needs about 0.6 V rms of
// drive on this plant (its response falls 40 dB per decade above the 250 Hz
// resonance): well inside the output's 10 V. At 1e-4 per Hz the drive would
// be over 6 V rms and clip at full scale; the clipping products land on the
// resonance, which the loop, seeing only the drive it computed, cannot take
// out (the control spectrum then stands 10 dB and more over the reference
// around 250 Hz while the drive gain there falls far under the plant's
// inverse).
TEST(RandomClosedLoopE2E, SimulationControlSpectrumFollowsTheReference) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_DAQ", "speed=8"}, {"VEXUM_WAVE_SPEED", "8"}}));
    host::Command cfg;
    cfg.code = 0x55AA2016;
    cfg.Float(3, 10000.0f).Word(4, 2000).Word(5, N).Word(6, 1024).Word(7, 512).Word(8, 0x00010001);
    EXPECT_EQ(s.Send(cfg).status, 1u);
    host::Command start;
    start.code = 0x55AA2000;
    ASSERT_EQ(s.Send(start).status, 1u);

    host::Command ref;
    ref.code = 0x55AA2002;
    ref.Float(3, 1e20f).Float(4, 1e20f);
    constexpr float Psd = 1e-6f;
    const float f[2] = {50.0f, 1500.0f}, l[2] = {Psd, Psd};
    ref.payload.resize(32);
    for (int i = 0; i < 2; ++i) {
        PutF32(ref.payload.data() + 4 * i, f[i]);
        PutF32(ref.payload.data() + 8 + 4 * i, l[i]);
    }
    EXPECT_EQ(s.Send(ref).status, 1u);

    host::Command ch;
    ch.code = 0x55AA200E;
    ch.Float(7, 1.0f);
    EXPECT_EQ(s.Send(ch).status, 1u);

    host::Command ctl;
    ctl.code = 0x55AA2008;
    // Averaging over 64 frames: the averaged spectrum then scatters about
    // half a dB, so that 3 dB is far outside the estimate's noise on every
    // one of the band's 595 lines.
    ctl.Float(5, 1.0f).Float(6, 1.0f).Float(7, 0.3f).Float(8, 64.0f).Float(10, 1e20f).Float(11, 1e20f).Float(12, 1e20f);
    EXPECT_EQ(s.Send(ctl).status, 1u);

    host::Command lev;
    lev.code = 0x55AA2009;
    lev.Float(3, 20.0f).Float(4, 60.0f).Float(5, 60.0f).Float(6, 1.0f).Float(13, 1e-4f).Float(14, 100.0f);
    lev.Float(15, 1.0f).Float(11, 1e6f).Word(18, 1);
    EXPECT_EQ(s.Send(lev).status, 1u);

    host::Command run;
    run.code = 0x55AA2004;
    EXPECT_EQ(s.Send(run).status, 1u);

    // Let the level ramp and the equalisation settle (simulated time runs
    // eight times faster than the clock).
    host::Command st;
    st.code = 0x55AA200C;
    host::Reply r;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        r = s.Send(st);
        ASSERT_EQ(StatusInt(r, 0x0C), 0) << "fault flags at " << 0.5 * (i + 1) << " s";
    }
    EXPECT_NE(StatusInt(r, 0x00) & 0x2000, 0);

    // The time data: the averaged drive power, the drive gain and the four
    // channels' averaged PSDs, H lines each.
    host::Command td;
    td.code = 0x55AA2015;
    td.Word(3, 16 * N);
    host::Reply t = s.Send(td);
    host::Reply after = s.Send(st);
    ASSERT_EQ(t.status, 1u);
    ASSERT_EQ(t.payload.size(), size_t(16 * N));
    auto line = [&](int row, int k) { return double(GetF32(t.payload.data() + 4 * (row * H + k))); };

    // Every line of the band (50 to 1,500 Hz) within 3 dB of the reference.
    const int first = int(std::ceil(50.0 / df)), last = int(std::floor(1500.0 / df));
    std::vector<double> db;
    for (int k = first; k <= last; ++k) {
        const double dev = 10.0 * std::log10(line(2, k) / Psd);
        EXPECT_LT(std::fabs(dev), 3.0) << "line " << k << " (" << k * df << " Hz)";
        db.push_back(std::fabs(dev));
    }
    std::sort(db.begin(), db.end());
    EXPECT_LT(db[db.size() / 2], 1.0) << "median deviation, dB";
    printf("median %.2f dB, largest %.2f dB\n", db[db.size() / 2], db.back());

    // The drive gain per line against the plant's 1 / |H|^2. Near the
    // 250 Hz resonance (half-power width 21 Hz) the analysis window reads the
    // peak averaged with its neighbours, so the measured ratio stands above
    // the sharp minimum of the inverse, by up to 4.5 dB in most runs seen
    // and once 6.06 dB (a run beside several parallel test suites). Off the
    // resonance the ratio holds within 2 dB in the optimised build; its skirt
    // read 2.14 dB once at 293 Hz, under the address sanitizer on two loaded
    // cores.
    const std::vector<double> inverse = PlantInverseGain();
    for (int k = first; k <= last; ++k) {
        const double dev = 10.0 * std::log10(line(1, k) / inverse[size_t(k)]);
        const bool resonance = std::fabs(k * df - 250.0) <= 35.0;
        EXPECT_LT(std::fabs(dev), resonance ? 7.0 : 2.5) << "line " << k << " (" << k * df << " Hz)";
    }

    // Velocity and six-sigma displacement of the control spectrum, from four
    // lines under the band's first (line 19, the first over 50 Hz by one and
    // a half lines) up, against the status block's figures of the same moment
    // (the spectrum moves a little from frame to frame).
    double v2 = 0.0, d2 = 0.0;
    for (int k = 15; k < H; ++k) {
        const double w = 2.0 * M_PI * df * k;
        v2 += line(2, k) / (w * w);
        d2 += line(2, k) / (w * w * w * w);
    }
    const double velocity = std::sqrt(df * v2), displacement = 6.0 * std::sqrt(df * d2);
    EXPECT_NEAR(StatusFloat(after, 0x2C) / velocity, 1.0, 0.05) << velocity;
    EXPECT_NEAR(StatusFloat(after, 0x30) / displacement, 1.0, 0.08) << displacement;

    host::Command stop;
    stop.code = 0x55AA2001;
    EXPECT_EQ(s.Send(stop).status, 1u);
    s.Close();
}

}  // namespace

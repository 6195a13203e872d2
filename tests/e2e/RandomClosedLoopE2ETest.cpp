// The random control loop closed through the simulated plant (the default
// shaker.ini): after the level ramp and the equalisation, the averaged control
// spectrum lies on the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

TEST(RandomClosedLoopE2E, SimulationControlSpectrumFollowsTheReference) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_DAQ", "speed=8"}, {"VEXUM_WAVE_SPEED", "8"}}));
    host::Command cfg;
    cfg.code = 0x55AA2016;
    cfg.Float(3, 10000.0f).Word(4, 2000).Word(5, 1024).Word(6, 1024).Word(7, 512).Word(8, 0x00010001);
    EXPECT_EQ(s.Send(cfg).status, 1u);
    host::Command start;
    start.code = 0x55AA2000;
    ASSERT_EQ(s.Send(start).status, 1u);

    host::Command ref;
    ref.code = 0x55AA2002;
    ref.Float(3, 1e20f).Float(4, 1e20f);
    const float f[2] = {50.0f, 1500.0f}, l[2] = {1e-4f, 1e-4f};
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
    ctl.Float(5, 1.0f).Float(6, 1.0f).Float(7, 0.3f).Float(8, 8.0f).Float(10, 1e20f).Float(11, 1e20f).Float(12, 1e20f);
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

    // The averaged control PSD against the reference, line by line over the
    // band (50 to 1,500 Hz at 9.77 Hz per line).
    host::Command td;
    td.code = 0x55AA2015;
    td.Word(3, 16 * 1024);
    host::Reply t = s.Send(td);
    ASSERT_EQ(t.status, 1u);
    ASSERT_EQ(t.payload.size(), 16384u);
    std::vector<double> db;
    for (int k = 6; k <= 153; ++k) {
        float psd = GetF32(t.payload.data() + 4 * (2 * 512 + k));
        db.push_back(std::fabs(10.0 * std::log10(psd / 1e-4)));
    }
    std::sort(db.begin(), db.end());
    const double within = double(std::lower_bound(db.begin(), db.end(), 3.0) - db.begin()) / double(db.size());
    EXPECT_LT(db[db.size() / 2], 1.5) << "median deviation, dB";
    EXPECT_GT(within, 0.8) << "share of lines within 3 dB";
    printf("median %.2f dB, %.0f %% of the lines within 3 dB\n", db[db.size() / 2], 100.0 * within);

    host::Command stop;
    stop.code = 0x55AA2001;
    EXPECT_EQ(s.Send(stop).status, 1u);
    s.Close();
}

}  // namespace

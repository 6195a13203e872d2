// One test at a time, on both programs: while a system check or a sine test
// plays, the start of any mode (its own included) is refused with status 0,
// and the running test goes on as it was: its status keeps its level with
// no fault, the connection and the process live on, and on the simulated
// board the played tone is never cut (no silent window, no step larger than
// the tone's own). Once the first test has stopped, the same start runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/SineHost.h"
#include "tests/host/PlayedDrive.h"
#include "tests/host/Session.h"

namespace {

// Counts of the simulated board's capture per volt (10 V full scale, 16 bits).
constexpr double CountsPerVolt = 3276.8;
constexpr float Rate = 40000.0f;
constexpr float ToneHz = 200.0f;
constexpr float ToneVolts = 0.5f;

enum class First { Syscheck, Sine };

struct Mode {
    const char* name;
    uint32_t start, stop;
};
constexpr Mode Syscheck{"Syscheck", 0x55AA5000, 0x55AA5001};
constexpr Mode Sine{"Sine", 0x55AA1000, 0x55AA1001};
constexpr Mode Random{"Random", 0x55AA2000, 0x55AA2001};
constexpr Mode Shock{"Shock", 0x55AA3000, 0x55AA3001};
constexpr Mode Replay{"Replay", 0x55AA4000, 0x55AA4001};

struct Row {
    bool sim;
    First first;
    Mode second;
};

std::string RowName(const testing::TestParamInfo<Row>& info) {
    const Row& r = info.param;
    return std::string(r.sim ? "Sim" : "Board") + (r.first == First::Syscheck ? "Syscheck" : "Sine") + "Then" +
           r.second.name;
}

[[maybe_unused]] void PrintTo(const Row& r, std::ostream* os) {
    *os << (r.sim ? "vexum_sim " : "vexum_dt ") << (r.first == First::Syscheck ? "system check" : "sine") << ", then "
        << r.second.name;
}

// What the running test reports of itself.
struct Reading {
    float level = 0.0f;  // the drive level it plays (volts)
    uint32_t faults = 0;
    bool driveOn = false;
};

class FirstTest {
public:
    // The first test started and its tone at level; false after a failure.
    bool Open(const Row& row) {
        first_ = row.first;
        host::SessionSetup setup;
        if (row.first == First::Sine) setup = sinehost::SineSetup({});
        if (row.sim) {
            setup.env = {{"VEXUM_WAVE_SPEED", "8"}};
            setup.capturePlayed = true;
            if (row.first == First::Syscheck) setup.shakerIniText = host::FlatPlantShakerIni;
        } else {
            setup.env = {{"VEXUM_DAQ", "gain=0.5,0.25,0.5,0.5;speed=8"}};
        }
        EXPECT_TRUE(s_.Open(row.sim ? VEXUM_SIM_PATH : VEXUM_DT_PATH, setup));
        if (testing::Test::HasFailure()) return false;
        if (row.first == First::Syscheck) {
            host::Command lengths;
            lengths.code = 0x55AA5009;
            lengths.Float(3, Rate).Word(4, 4000).Word(6, 4096).Word(7, 256);
            s_.Send(lengths);
            EXPECT_EQ(s_.Send(Syscheck.start).status, 1u);
            host::Command rates;
            rates.code = 0x55AA5003;
            rates.Float(3, 200.0f).Float(4, 200.0f).Float(5, 0.1f).Float(6, 100.0f);
            EXPECT_EQ(s_.Send(rates).status, 1u);
            host::Command tone;
            tone.code = 0x55AA5004;
            tone.Float(3, ToneHz).Float(4, ToneVolts).Float(5, 1e20f).Float(6, 1e20f).Float(7, 1e20f);
            EXPECT_EQ(s_.Send(tone).status, 1u);
        } else {
            s_.Send(sinehost::RateAndLengths(Rate, 2048, 256));
            EXPECT_EQ(s_.Send(Sine.start).status, 1u);
            EXPECT_EQ(s_.Send(sinehost::Control(5.0f)).status, 1u);
            EXPECT_EQ(s_.Send(sinehost::OpenLoop()).status, 1u);
            EXPECT_EQ(s_.Send(sinehost::Sweep(0)).status, 1u);
            EXPECT_EQ(s_.Send(sinehost::Point(ToneHz, ToneVolts)).status, 1u);
        }
        if (testing::Test::HasFailure()) return false;
        EXPECT_TRUE(host::WaitFor([&] { return Playing(Read()); }, 1200)) << "the first test's tone never came up";
        return !testing::Test::HasFailure();
    }

    Reading Read() {
        Reading x;
        if (first_ == First::Syscheck) {
            host::Reply r = s_.Send(0x55AA5007);
            EXPECT_EQ(r.payload.size(), 188u);
            if (r.payload.size() != 188u) return x;
            x.driveOn = (GetU32(r.payload.data()) & 0x2000u) != 0;
            x.faults = GetU32(r.payload.data() + 12);
            x.level = std::fabs(GetF32(r.payload.data() + 28));
        } else {
            sinehost::SineStatus st = sinehost::Status(&s_);
            x.driveOn = (st.driveWord & 0x2000u) != 0;
            x.faults = st.faultFlags;
            if (!st.history.empty()) x.level = st.history.back().drive;
            else x.level = last_.level;
        }
        last_ = x;
        return x;
    }

    // The tone plays at its level, with no fault.
    static bool Playing(const Reading& x) {
        return x.driveOn && x.faults == 0 && std::fabs(x.level - ToneVolts) <= 0.005f * ToneVolts;
    }

    size_t PlayedFrames() { return host::PlayedDrive(s_.PlayedPath()).size(); }
    // The last `seconds` of the played output hold the tone at its level in
    // every 10-ms window.
    bool PlayingFor(double seconds) {
        const std::vector<double> x = Played();
        const size_t window = size_t(Rate * 0.01f), n = size_t(seconds / 0.01);
        const std::vector<double> peaks = host::WindowPeaks(x, window);
        if (peaks.size() < n) return false;
        return std::all_of(peaks.end() - long(n), peaks.end(),
                           [](double p) { return p >= 0.9 * ToneVolts * CountsPerVolt; });
    }
    std::vector<double> Played() { return host::PlayedDrive(s_.PlayedPath()); }

    host::Session s_;

private:
    First first_ = First::Syscheck;
    Reading last_;
};

class SecondStart : public testing::TestWithParam<Row> {};

TEST_P(SecondStart, IsRefusedAndTheRunningTestPlaysOn) {
    const Row row = GetParam();
    FirstTest t;
    if (!t.Open(row)) return;
    size_t mark = 0;
    if (row.sim) {
        // The played output trails the status by the sound device's queue:
        // the tone must play at its level there too before the trigger.
        EXPECT_TRUE(host::WaitFor([&] {
            t.Read();
            return t.PlayingFor(0.3);
        }, 1200)) << "the first test's tone never played at its level";
        mark = t.PlayedFrames();
    }

    EXPECT_EQ(t.s_.Send(row.second.start).status, 0u) << "a second test starts beside the running one";

    // The running test, watched as a host would for a while (about 16 s of
    // stream at the programs' eight-fold speed): it keeps its level, no
    // fault comes, and the connection stays.
    const auto begin = std::chrono::steady_clock::now();
    int readings = 0;
    while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(2)) {
        const Reading x = t.Read();
        ++readings;
        if (!FirstTest::Playing(x)) {
            ADD_FAILURE() << "the running test changed: level " << x.level << " faults 0x" << std::hex << x.faults
                          << " drive on " << x.driveOn;
            break;
        }
        usleep(100000);
    }
    EXPECT_GE(readings, 5);

    if (row.sim) {
        // The played tone from the second start on: in every 10-ms window
        // it reaches its level (no silent block), and no sample steps from
        // the one before by more than the tone does (no cut, no restart).
        const std::vector<double> x = t.Played();
        const size_t window = size_t(Rate * 0.01f);
        ASSERT_GT(x.size(), mark + 100 * window) << "the played output stopped";
        const double top = ToneVolts * CountsPerVolt;
        const double toneStep = top * 2.0 * M_PI * ToneHz / Rate;
        size_t quiet = 0;
        for (size_t w = mark; w + window <= x.size(); w += window) {
            double peak = 0.0;
            for (size_t i = w; i < w + window; ++i) peak = std::max(peak, std::fabs(x[i]));
            if (peak < 0.9 * top) {
                ++quiet;
            }
        }
        EXPECT_EQ(quiet, 0u) << "windows of the played tone under its level";
        double step = 0.0;
        for (size_t i = std::max<size_t>(mark, 1); i < x.size(); ++i) step = std::max(step, std::fabs(x[i] - x[i - 1]));
        EXPECT_LE(step, 1.2 * toneStep + 2.0) << "the played tone steps";
    }

    // Stopped, the first test frees the output: the same start runs now.
    EXPECT_EQ(t.s_.Send(row.first == First::Syscheck ? Syscheck.stop : Sine.stop).status, 1u);
    EXPECT_EQ(t.s_.Send(row.second.start).status, 1u) << "the output stays taken after the first test";
    t.s_.Send(row.second.stop);
    EXPECT_EQ(t.s_.Close(60000), 1) << t.s_.server().Stderr();
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (bool sim : {true, false})
        for (First first : {First::Syscheck, First::Sine})
            for (Mode second : {Syscheck, Sine, Random, Shock, Replay}) rows.push_back({sim, first, second});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(OneTestAtATime, SecondStart, testing::ValuesIn(Rows()), RowName);

}  // namespace

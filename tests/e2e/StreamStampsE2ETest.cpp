// Record stamps at table rates that are not a whole number of samples per
// second, from the host's side: the stamps advance by the samples recorded at
// the rate the stream plays, and that rate is the one the server reports. The
// board build plays the table rate; the simulation plays whole numbers of
// frames per second, as a sound card does, and its stream runs at that rate.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/DataHost.h"
#include "tests/host/Session.h"

namespace {

constexpr double TicksPerSecond = 83333250.0;

struct Mode {
    const char* name;
    host::Command configure;
    uint32_t configureStatus;
    uint32_t start, stop, getRate;  // the rate reached: the reply's first float
    uint32_t columns;               // recorded: channel 1 and the drive
    double boardRate, simRate;      // the records' rate on each build
};

host::Command SyscheckRate() {
    host::Command c;
    c.code = 0x55AA5009;
    c.Float(3, 10416.66f).Word(4, 1000).Word(6, 2048).Word(7, 256);
    return c;
}

// 13000 Hz of control rate: the chain runs the board at twice that, the
// table's 26041.640625 Hz, and records at the control rate.
host::Command RandomConfiguration() {
    host::Command c;
    c.code = 0x55AA2016;
    c.Float(3, 13000.0f).Word(4, 5200).Word(5, 1024).Word(6, 1024).Word(7, 512).Word(8, 0x00010002);
    return c;
}

const Mode Modes[] = {
    // Records at the stream's rate: 10416.65625 Hz plays as 10416 Hz.
    {"Syscheck", SyscheckRate(), 0, 0x55AA5000, 0x55AA5001, 0x55AA500A, 0x11, 10416.65625, 10416.0},
    // Records at half the stream's rate: 26041.640625 Hz plays as 26041 Hz.
    {"Random", RandomConfiguration(), 1, 0x55AA2000, 0x55AA2001, 0x55AA2017, 0x11, 13020.8203125, 13020.5},
};

struct Program {
    const char* name;
    const char* path;
    host::Environment env;
    bool simulation;
};

const Program Programs[] = {
    {"Simulation", VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}}, true},
    {"BoardBuild", VEXUM_DT_PATH, {{"VEXUM_DAQ", "speed=8"}}, false},
};

class StreamStampsE2E : public ::testing::TestWithParam<std::tuple<Mode, Program>> {};

TEST_P(StreamStampsE2E, StampsAdvanceByTheSamplesAtThePlayedRate) {
    const Mode& mode = std::get<0>(GetParam());
    const Program& program = std::get<1>(GetParam());
    const double rate = program.simulation ? mode.simRate : mode.boardRate;
    host::Session s;
    ASSERT_TRUE(s.Open(program.path, program.env));
    EXPECT_EQ(s.Send(mode.configure).status, mode.configureStatus);
    ASSERT_EQ(s.Send(mode.start).status, 1u);
    host::Reply reached = s.Send(mode.getRate);
    ASSERT_GE(reached.payload.size(), 4u);
    EXPECT_EQ(GetF32(reached.payload.data()), float(rate));

    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    host::Command setUp;  // continuous, the columns in words 6 to 11
    setUp.code = 0x55AAF01D;
    for (int bit = 0; bit < 6; ++bit)
        if (mode.columns & (1u << bit)) setUp.Word(6 + bit, 1);
    ASSERT_EQ(s.Send(setUp).status, 1u);
    ASSERT_EQ(s.Send(0x55AAF01F).status, 0u);
    // 800 records: 15 to 20 s of stream, inside the 51.5 s the 32-bit stamps span.
    const auto begin = std::chrono::steady_clock::now();
    while (data.RecordCount() < 800 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.Send(mode.stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
    data.Stop();

    // Over the steps from one record to the next in sequence; a step across
    // a packet the ring could not keep (twice as long or more) is left out.
    std::vector<host::ReceivedRecord> records = data.Records();
    const size_t columns = size_t(std::popcount(mode.columns));
    double samples = 0.0, stampSeconds = 0.0;
    for (size_t i = 1; i < records.size(); ++i) {
        if (records[i].sequence != records[i - 1].sequence + 1 || records[i - 1].slotMask != mode.columns) continue;
        const double n = double(records[i - 1].floats.size() / columns);
        const double step = double(uint32_t(records[i].stamp - records[i - 1].stamp)) / TicksPerSecond;
        if (std::fabs(step * rate / n - 1.0) > 0.5) continue;
        samples += n;
        stampSeconds += step;
    }
    ASSERT_GT(samples, 10.0 * rate) << records.size() << " records";
    EXPECT_NEAR(stampSeconds / (samples / rate) - 1.0, 0.0, 10e-6)
        << stampSeconds << " s stamped over " << samples << " samples";
}

INSTANTIATE_TEST_SUITE_P(Programs, StreamStampsE2E,
                         ::testing::Combine(::testing::ValuesIn(Modes), ::testing::ValuesIn(Programs)),
                         [](const ::testing::TestParamInfo<std::tuple<Mode, Program>>& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace

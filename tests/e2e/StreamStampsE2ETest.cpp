// Record stamps at a table rate that is not a whole number of samples per
// second (10416.65625 Hz), from the host's side: the stamps advance by the
// samples recorded at the rate the stream plays, and that rate is the one the
// server reports. The board build plays the table rate; the simulation plays
// whole numbers of frames per second, as a sound card does, so its stream
// runs at 10416 Hz.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/DataHost.h"
#include "tests/host/Session.h"

namespace {

constexpr uint32_t Start = 0x55AA5000, Stop = 0x55AA5001, SetRate = 0x55AA5009, GetRate = 0x55AA500A;
constexpr double TicksPerSecond = 83333250.0;

struct Row {
    const char* name;
    const char* program;
    host::Environment env;
    double played;  // samples per second the output plays
};

class StreamStampsE2E : public ::testing::TestWithParam<Row> {};

// The system check streams and records its inputs and drive one record per
// 256-sample packet, at the stream's rate.
TEST_P(StreamStampsE2E, StampsAdvanceByTheSamplesAtThePlayedRate) {
    const Row& row = GetParam();
    host::Session s;
    ASSERT_TRUE(s.Open(row.program, row.env));
    host::Command rate;
    rate.code = SetRate;
    rate.Float(3, 10416.66f).Word(4, 1000).Word(6, 2048).Word(7, 256);
    EXPECT_EQ(s.Send(rate).status, 0u);
    ASSERT_EQ(s.Send(Start).status, 1u);
    host::Reply reached = s.Send(GetRate);
    ASSERT_GE(reached.payload.size(), 4u);
    EXPECT_EQ(GetF32(reached.payload.data()), float(row.played));

    host::RecordReceiver data;
    ASSERT_TRUE(data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{}));
    host::Command setUp;  // channel 1 and the drive, continuous
    setUp.code = 0x55AAF01D;
    setUp.Word(6, 1).Word(10, 1);
    ASSERT_EQ(s.Send(setUp).status, 1u);
    ASSERT_EQ(s.Send(0x55AAF01F).status, 0u);
    // 20 s of stream (800 records), well inside the 51.5 s the 32-bit stamps span.
    const auto begin = std::chrono::steady_clock::now();
    while (data.RecordCount() < 800 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
    data.Stop();

    std::vector<host::ReceivedRecord> records = data.Records();
    ASSERT_GE(records.size(), 800u);
    // Over the steps from one record to the next in sequence: 256 samples each.
    double samples = 0.0, stampSeconds = 0.0;
    for (size_t i = 1; i < records.size(); ++i) {
        if (records[i].sequence != records[i - 1].sequence + 1) continue;
        samples += 256.0;
        stampSeconds += double(uint32_t(records[i].stamp - records[i - 1].stamp)) / TicksPerSecond;
    }
    ASSERT_GT(samples, 700 * 256.0);
    EXPECT_NEAR(stampSeconds / (samples / row.played) - 1.0, 0.0, 10e-6)
        << stampSeconds << " s stamped over " << samples << " samples";
}

INSTANTIATE_TEST_SUITE_P(
    Programs, StreamStampsE2E,
    ::testing::Values(Row{"Simulation", VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}}, 10416.0},
                      Row{"BoardBuild", VEXUM_DT_PATH, {{"VEXUM_DAQ", "speed=8"}}, 10416.65625}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace

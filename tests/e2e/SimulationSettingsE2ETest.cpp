// A channel range or configuration request while a test streams: the board
// build restarts its stream to take it; the simulated board takes it without
// a restart and the stream goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/Session.h"

namespace {

using host::Session;

uint32_t Statistic(Session* s, size_t offset) {
    host::Reply r = s->Send(0x55AAF023);
    EXPECT_EQ(r.payload.size(), 280u);
    return r.payload.size() == 280u ? GetU32(r.payload.data() + offset) : 0xFFFFFFFFu;
}

constexpr size_t RestartsOther = 8, RestartsSettings = 12;

struct Case {
    const char* program;
    bool simulation;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.simulation ? "vexum_sim" : "vexum_dt");
}

class ChannelRequestWhileStreaming : public ::testing::TestWithParam<Case> {};

TEST_P(ChannelRequestWhileStreaming, RestartsOnlyTheBoard) {
    Session s;
    host::SessionSetup setup;
    setup.env = {{"VEXUM_DAQ", "speed=8"}, {"VEXUM_WAVE_SPEED", "8"}};
    setup.shakerIni.clear();  // the simulation's plant without a shaker.ini
    ASSERT_TRUE(s.Open(GetParam().program, setup));

    host::Command rate;
    rate.code = 0x55AA5009;
    rate.Float(3, 20000.0f).Word(4, 1000).Word(6, 2048).Word(7, 256);
    s.Send(rate);
    host::Command start;
    start.code = 0x55AA5000;
    host::Reply started = s.Send(start);
    ASSERT_EQ(started.status, 1u);
    host::Command sine;
    sine.code = 0x55AA5004;
    sine.Float(3, 250.0f).Float(4, 0.1f).Float(5, 1e20f).Float(6, 1e20f).Float(7, 1e20f);
    s.Send(sine);

    host::Command channels;
    channels.code = 0x55AAF00D;
    channels.Word(3, 0x101).Word(4, 0x100).Word(5, 0).Word(6, 0);
    EXPECT_EQ(s.Send(channels).status, 1u);

    if (GetParam().simulation) {
        // Let the stream run on for a while (many frames): nothing restarts.
        for (int i = 0; i < 20; ++i) {
            usleep(50000);
            EXPECT_EQ(Statistic(&s, RestartsSettings), 0u);
        }
        EXPECT_EQ(Statistic(&s, RestartsOther), 0u);
    } else {
        uint32_t restarts = 0;
        for (int i = 0; i < 400 && restarts == 0; ++i) {
            usleep(50000);
            restarts = Statistic(&s, RestartsSettings);
        }
        EXPECT_GE(restarts, 1u);
    }
    host::Command stop;
    stop.code = 0x55AA5001;
    EXPECT_EQ(s.Send(stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, ChannelRequestWhileStreaming,
                         ::testing::Values(Case{VEXUM_DT_PATH, false}, Case{VEXUM_SIM_PATH, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.simulation ? "Simulation" : "Board"; });

}  // namespace

// The random mode's command set from the host's side, on both programs,
// before its threads exist: codes it does not serve, the refusals of a
// stopped mode, the configuration with its clamps and refusals, the
// time-data lengths, the result wait, and a start that fails cleanly and
// leaves the server serving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/Session.h"

namespace {

constexpr uint32_t Start = 0x55AA2000, Stop = 0x55AA2001, GetStatus = 0x55AA200C, TimeData = 0x55AA2015,
                   Configure = 0x55AA2016, GetConfiguration = 0x55AA2017, Results = 0x55AA2029;

using host::Session;

// Both programs run fast: the software board and the wave device at eight
// times real time.
const host::Environment Fast = {{"VEXUM_DAQ", "speed=8"}, {"VEXUM_WAVE_SPEED", "8"}};

host::Command ConfigureWords(float rate, int32_t maximum, int32_t frame, int32_t block, int32_t packet) {
    host::Command c;
    c.code = Configure;
    c.Float(3, rate).Word(4, uint32_t(maximum)).Word(5, uint32_t(frame)).Word(6, uint32_t(block));
    c.Word(7, uint32_t(packet)).Word(8, 0x00010002);
    return c;
}

struct Configuration {
    float rate;
    int32_t maximum, frame, block, window;
};

Configuration ReadConfiguration(Session* s) {
    host::Reply r = s->Send(GetConfiguration);
    EXPECT_EQ(r.length, 44u);
    EXPECT_TRUE(r.status == 1 || r.status == 2);
    if (r.payload.size() != 44u) return {};
    const uint8_t* p = r.payload.data();
    return {GetF32(p), GetI32(p + 4), GetI32(p + 8), GetI32(p + 12), GetI32(p + 20)};
}

void CommandTableWhileStopped(const std::string& program) {
    Session s;
    ASSERT_TRUE(s.Open(program, Fast));

    for (uint32_t code : {0x55AA2003u, 0x55AA2006u, 0x55AA200Du, 0x55AA2012u, 0x55AA2018u, 0x55AA201Bu,
                          0x55AA202Au}) {
        host::Reply r = s.Send(code);
        EXPECT_EQ(r.code, 0u) << std::hex << code;
        EXPECT_EQ(r.length, 0u);
    }
    for (uint32_t code : {Stop, 0x55AA2002u, 0x55AA2004u, 0x55AA2005u, 0x55AA2008u, 0x55AA2009u, 0x55AA200Au,
                          0x55AA200Bu, 0x55AA200Eu, 0x55AA2019u, 0x55AA201Au, 0x55AA201Cu, 0x55AA201Du,
                          0x55AA201Eu, 0x55AA201Fu, 0x55AA2020u, 0x55AA2021u, 0x55AA2022u, 0x55AA2023u,
                          0x55AA2024u, 0x55AA2025u, 0x55AA2026u, 0x55AA2027u, 0x55AA2028u}) {
        host::Reply r = s.Send(code);
        EXPECT_EQ(r.code, code) << std::hex << code;
        EXPECT_EQ(r.status, 0u) << std::hex << code;
        EXPECT_EQ(r.length, 0u) << std::hex << code;
    }
    host::Reply status = s.Send(GetStatus);
    EXPECT_EQ(status.status, 0u);
    EXPECT_EQ(status.payload, std::vector<uint8_t>(244, 0));

    // The result wait gives up (status 0) when no thread ever ran.
    host::Reply results = s.Send(Results);
    EXPECT_EQ(results.code, Results);
    EXPECT_EQ(results.status, 0u);
    EXPECT_EQ(results.payload, std::vector<uint8_t>(24, 0));

    // Configuration: 50 Hz reads 100; block 0x3000 is 0x1000, lowered to N;
    // frame 1536 gives 512.
    EXPECT_EQ(s.Send(ConfigureWords(50.0f, 2000, 1024, 0x3000, 10)).status, 1u);
    Configuration c = ReadConfiguration(&s);
    EXPECT_EQ(c.rate, 100.0f);
    EXPECT_EQ(c.maximum, 2000);
    EXPECT_EQ(c.frame, 1024);
    EXPECT_EQ(c.block, 1024);
    EXPECT_EQ(c.window, 2);
    EXPECT_EQ(s.Send(ConfigureWords(13000.0f, 4000, 1536, 256, 512)).status, 1u);
    c = ReadConfiguration(&s);
    EXPECT_EQ(c.rate, 13000.0f);
    EXPECT_EQ(c.frame, 512);
    EXPECT_EQ(c.block, 256);

    // Frame words 0, 1 and 8 and block word 0: refused, nothing stored, and
    // the server goes on answering.
    for (auto [frame, block] : std::vector<std::pair<int32_t, int32_t>>{{0, 256}, {1, 256}, {8, 256}, {1024, 0}}) {
        EXPECT_EQ(s.Send(ConfigureWords(20000.0f, 100, frame, block, 512)).status, 0u) << frame << " " << block;
        Configuration after = ReadConfiguration(&s);
        EXPECT_EQ(after.rate, 13000.0f);
        EXPECT_EQ(after.frame, 512);
        EXPECT_EQ(after.block, 256);
    }

    // Time data: any count while stopped gives zeros; 0 gives nothing.
    host::Command td;
    td.code = TimeData;
    td.Word(3, 16 * 512 + 4);
    host::Reply r = s.Send(td);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.payload, std::vector<uint8_t>(16 * 512 + 4, 0));
    td.Word(3, 0);
    r = s.Send(td);
    EXPECT_EQ(r.length, 0u);

    // A start runs both threads; the stop ends them, and the mode answers
    // as a stopped one afterwards: a second stop is refused.
    r = s.Send(Start);
    EXPECT_EQ(r.code, Start);
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Send(Stop).status, 0u);
    EXPECT_EQ(s.Send(ConfigureWords(10000.0f, 2000, 1024, 1024, 512)).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

TEST(RandomE2E, SimulationCommandTableWhileStopped) {
    CommandTableWhileStopped(VEXUM_SIM_PATH);
}

TEST(RandomE2E, BoardBuildCommandTableWhileStopped) {
    CommandTableWhileStopped(VEXUM_DT_PATH);
}

}  // namespace

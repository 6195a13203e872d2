// The clip level against the output's full scale, from the host's side: a
// large clip level clips hardly anything, so it must not hold the drive
// below what the output can play. On the flat plant (every input is the
// drive) a reference of 0.45 rms needs about 0.45 V rms of drive, far under
// full scale; with each clip mode and level the control level reaches the
// reference with no fault and without the highest-level bit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "tests/e2e/RandomStopHost.h"
#include "tests/host/Session.h"

namespace {

using namespace randomstop;

struct ClipCase {
    const char* name;
    int32_t mode;
    float level;  // w7, standard deviations
};

class RandomClipLevel : public testing::TestWithParam<ClipCase> {};

TEST_P(RandomClipLevel, ControlReachesTheReference) {
    const ClipCase& c = GetParam();
    host::Session s;
    randomstop::Test t;
    t.plant = host::FlatPlantShakerIni;
    t.psd = 1e-4f;  // from 20 to 2,000 Hz: 0.445 rms
    t.low = 20.0f;
    t.high = 2000.0f;
    t.clipMode = c.mode;
    t.clipLevel = c.level;
    ASSERT_TRUE(StartRandom(&s, t)) << "the drive level never stood";
    const double reference = std::sqrt(1e-4 * (2000.0 - 20.0));
    host::Reply st;
    const bool reached = host::WaitFor([&] {
        st = Status(&s);
        return std::fabs(20.0 * std::log10(F32(st, ControlLevelAt) / reference)) < 1.0;
    });
    EXPECT_TRUE(reached) << "the control level stands at " << 20.0 * std::log10(F32(st, ControlLevelAt) / reference)
                         << " dB against the reference, the drive at " << F32(st, DriveLevelAt) << " V rms";
    usleep(500000);
    st = Status(&s);
    EXPECT_NEAR(20.0 * std::log10(F32(st, ControlLevelAt) / reference), 0.0, 1.0);
    EXPECT_EQ(U32(st, DriveWordAt) & HighestLevelBit, 0u) << std::hex << U32(st, DriveWordAt);
    EXPECT_EQ(U32(st, FaultsAt), 0u);
    EXPECT_EQ(s.Send(Stop).status, 1u);
    EXPECT_EQ(s.Close(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    ClipModes, RandomClipLevel,
    testing::Values(ClipCase{"ClipAtSixDeviations", 3, 6.0f}, ClipCase{"ClipAtAHundredDeviations", 3, 100.0f},
                    ClipCase{"SoftClipAtAHundredDeviations", 1, 100.0f},
                    ClipCase{"PeakReductionAtFortyDeviations", 4, 40.0f}),
    [](const testing::TestParamInfo<ClipCase>& i) { return std::string(i.param.name); });

}  // namespace

// The replay I/O thread's checks from the host's side, on both programs: a
// channel over its abort level latches its fault with its channel word, and
// the drive ramps down to silence in the records and on the simulated board's
// played output while the latch holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/ReplayHost.h"

namespace {

using namespace replayhost;

// Plays the recording open loop with `level` and the `limits` commands sent
// first, until a fault latches; the fault bits and channel word are the
// check's, the drive (on before the fault) ramps down to silence at the
// sub-block down factor (1 / u: the up-rate's 20 dB/s here, not the host's
// down-rate of 10), in the records and on the simulated board's played
// output, and the latch holds.
template <class Param>
class ReplayLatch : public ReplayHost, public ::testing::WithParamInterface<std::tuple<Program, Param>> {
protected:
    Program Which() const override { return std::get<0>(this->GetParam()); }
    const Param& Case() const { return std::get<1>(this->GetParam()); }

    void LatchesAndRampsDown(const host::Command& level, const std::vector<host::Command>& limits, uint32_t fault,
                             uint32_t channel) {
        StartMode();
        for (const host::Command& c : limits) ASSERT_EQ(s_.Send(c).status, 1u) << std::hex << c.code;
        RunPlayback(level);
        host::Reply st = WaitStatus([](const host::Reply& r) { return StatusWord(r, 3) != 0; });
        EXPECT_EQ(StatusWord(st, 3), fault);
        EXPECT_EQ(StatusWord(st, 4), channel);
        ASSERT_TRUE(WaitSilence());
        std::vector<double> env = Envelope(Join(data_.Records()).drive, 1000);
        ASSERT_GT(env.size(), 10u);
        EXPECT_GT(*std::max_element(env.begin(), env.end()), 0.2) << "the drive was on before the fault";
        EXPECT_NEAR(FallAfterTheTop(env), 20.0, 3.0);
        if (Which().simulation) {
            // 0.1-s windows of the played output at the board rate of 20 kHz.
            std::vector<double> played;
            EXPECT_TRUE(host::WaitFor([&] {
                played = PlayedPeaks(2000);
                return played.size() > 10 && played.back() < 1e-3;
            })) << "the played drive falls silent";
            ASSERT_GT(played.size(), 10u);
            EXPECT_NEAR(FallAfterTheTop(played), 20.0, 3.0);
        }
        st = s_.Send(Status);
        EXPECT_EQ(StatusWord(st, 3), fault) << "the latch holds";
        EXPECT_EQ(StatusWord(st, 4), channel);
    }
};

template <class Param>
std::string CaseName(const ::testing::TestParamInfo<std::tuple<Program, Param>>& i) {
    return ProgramName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
}

// ---------------------------------------------------------------------------
// Channel abort levels

struct ChannelAbort {
    const char* name;
    float rmsAbort, peakAbort;
    uint32_t fault;
};

class ReplayChannelAbort : public ReplayLatch<ChannelAbort> {
protected:
    // Channel 2 alone has its limits enabled: a short-term RMS over its
    // abort level latches 0x4, a peak over its peak abort level 0x4000000,
    // each with the channel's word.
    void ChannelAbortLatchesAndRampsDown(float rmsAbort, float peakAbort, uint32_t fault) {
        host::Command limits;
        limits.code = ChannelLimits;
        limits.Word(4, 1).Float(7, 1e20f).Float(8, rmsAbort).Float(11, 1e20f).Float(12, peakAbort);
        LatchesAndRampsDown(LevelWords(1, 10.0f), {limits}, fault, 2);
    }
};

TEST_P(ReplayChannelAbort, LatchesItsFaultAndRampsTheDriveDown) {
    ChannelAbortLatchesAndRampsDown(Case().rmsAbort, Case().peakAbort, Case().fault);
}

const ChannelAbort ChannelAborts[] = {{"Rms", 0.05f, 1e20f, 0x4u}, {"Peak", 1e20f, 0.1f, 0x4000000u}};

INSTANTIATE_TEST_SUITE_P(Programs, ReplayChannelAbort,
                         ::testing::Combine(::testing::ValuesIn(Programs), ::testing::ValuesIn(ChannelAborts)),
                         CaseName<ChannelAbort>);

}  // namespace

/*
 * Checks how the command line becomes ServerOptions, how ScalingInit sets the full-scale constants
 * and sine tables for each build, and when NetworkWatchdog warns and times out. The option cases
 * each go through Parse for a fresh result. The other two tests work on process-wide globals, so
 * each sets its starting state first, and ScalingInit has to run again after every change of
 * Build.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/CommandConnection.h"
#include "core/Server.h"
#include "core/Status.h"

namespace {

// Taking args by value gives writable strings that live until ParseOptions returns, as argv holds
// only pointers into them.
ServerOptions Parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    static char name[] = "vexum_sim";
    argv.push_back(name);
    for (auto& a : args) argv.push_back(a.data());
    return ParseOptions(int(argv.size()), argv.data());
}

TEST(Options, ArgumentTable) {
    struct Case {
        std::vector<std::string> args;
        uint16_t port;
        int32_t verbosity;
    } cases[] = {
        {{}, 1998, 1},
        {{"-q", "2000"}, 2000, 2},
        {{"-quiet"}, 1998, 2},
        {{"-verbose", "2100"}, 2100, 0},
        {{"40000"}, 1998, 1},   // negative as a signed 16-bit number
        {{"0"}, 1998, 1},
        {{"abc"}, 1998, 1},
        {{"2000", "3000"}, 3000, 1},  // the last port wins
        {{"2500xyz"}, 2500, 1},       // leading number
        {{"65537"}, 1, 1},            // kept as 16 bits
        {{"99999999999999999999"}, 1998, 1},
    };
    for (auto& c : cases) {
        ServerOptions o = Parse(c.args);
        std::string label;
        for (auto& a : c.args) label += a + " ";
        EXPECT_EQ(o.port, c.port) << label;
        // The data port is the command port plus 5, also kept to 16 bits: 1998 gives 2003, and
        // 65537 becomes 1, which gives 6.
        EXPECT_EQ(o.dataPort, uint16_t(c.port + 5)) << label;
        EXPECT_EQ(o.verbosity, c.verbosity) << label;
    }
}

TEST(Scaling, TablesCloseTheCircleAndTheConstantsFollowTheFullScale) {
    Build = BoardBuildProfile;
    ScalingInit();
    EXPECT_EQ(CountMax, 0x7FFFFF);
    EXPECT_EQ(CountMaxF, 8388607.0f);
    EXPECT_EQ(CountMinF, -8388607.0f);
    EXPECT_FLOAT_EQ(LevelFloor, 1.1920930e-06f);
    EXPECT_FLOAT_EQ(SineTable[64], 1.0f);
    EXPECT_FLOAT_EQ(CosineTable[128], -1.0f);
    EXPECT_FLOAT_EQ(CosineTable[256], 1.0f);
    // The sine of a full turn comes out near zero but not exactly zero, so this needs an absolute
    // tolerance.
    EXPECT_NEAR(SineTable[256], 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(TableCorrection, float(1.0 - std::cos(2.0 * M_PI / 256.0)));

    Build = SimulationBuildProfile;
    ScalingInit();
    EXPECT_EQ(CountMax, 0x7FFFFF00);
    EXPECT_EQ(CountMaxF, 2147483392.0f);
    EXPECT_FLOAT_EQ(LevelFloor, 1.1920930e-06f);  // a level reads the same in both programs
    Build = BoardBuildProfile;
    ScalingInit();
}

TEST(Watchdog, WarnsAfter45sTimesOutAfter50sAndRearms) {
    ConnectionError = 0;
    WatchdogAccumulator = 0;
    StatisticsClear();
    const uint32_t second = 83333250u;
    int warn = 0;
    for (int s = 0; s < 45; ++s) warn = NetworkWatchdog(second);
    EXPECT_EQ(warn, 0);  // exactly 45 s is not yet more than 45 s
    EXPECT_EQ(NetworkWatchdog(1), 1);
    for (int s = 0; s < 4; ++s) NetworkWatchdog(second);
    EXPECT_EQ(ConnectionError.load(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(NetworkWatchdog(second), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Network watchdog timeout - resetting network connection\n");
    EXPECT_EQ(ConnectionError.load(), 2);
    EXPECT_EQ(StatRead(StatWatchdogTimeout), 1u);
    // The time-out puts the sum back to just past the warning limit, not to zero, so 5 s more
    // passes 50 s again.
    EXPECT_EQ(WatchdogAccumulator.load(), WatchdogWarnTicks + 1);
    // Another 5 s of streaming times out again.
    ConnectionError = 0;
    for (int s = 0; s < 5; ++s) NetworkWatchdog(second);
    EXPECT_EQ(StatRead(StatWatchdogTimeout), 2u);
    // Packets of a clock read back far too slow: their sum passes the limit
    // and must not wrap back under it.
    ConnectionError = 0;
    WatchdogAccumulator = 0;
    testing::internal::CaptureStderr();
    // Each packet is about 36 s of ticks. The true sum is 6,000,000,000, while 32 bits would leave
    // 1,705,032,704, about 20 s, and no warning.
    NetworkWatchdog(3000000000u);
    EXPECT_EQ(NetworkWatchdog(3000000000u), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(StatRead(StatWatchdogTimeout), 3u);
    EXPECT_EQ(ConnectionError.load(), 2);
    ConnectionError = 0;
    WatchdogAccumulator = 0;
}

}  // namespace

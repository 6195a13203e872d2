// The shock mode's own I/O thread in process, on the software board: a
// board restart in the middle of an abort ramp keeps the fault latched and
// the ramp going, and the played drive never climbs back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "board/BoardAccess.h"
#include "board/Calibration.h"
#include "board/IOSettings.h"
#include "core/FaultLatch.h"
#include "core/NetworkWatchdog.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/ThreadControl.h"
#include "core/Wire.h"
#include "modes/shock/Shock.h"
#include "platform/daq/DaqTest.h"
#include "tests/host/PlayedDrive.h"
#include "tests/syscheck/HandlerClient.h"

namespace {

constexpr uint32_t Start = 0x55AA3000, Stop = 0x55AA3001, Play = 0x55AA3004, Upload = 0x55AA3006,
                   SetLevels = 0x55AA3009, Configure = 0x55AA3017;

class ShockIOThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ScalingInit();
        IOStateCreate();
        CalibrationDefaults();
    }
    void SetUp() override {
        ServerStatus = 0;
        StatisticsClear();
        WatchdogAccumulator = 0;
        ShockInit();
        ShockIORecord.threadProc = nullptr;  // the real I/O thread
        // Channel 1 loops the drive back; paced at four times real time.
        DaqSettings d;
        ASSERT_EQ(DaqSettingsParse("gain=1,0,0,0;dc=0,0,0,0;capture=400000;speed=4", &d), 0);
        ASSERT_EQ(DaqTestReset(d), DaqOk);
        BoardOpen("VX0");
    }
    void TearDown() override {
        if (ShockBufferRecord.control.handle.valid) c.Status(Stop);
        BoardClose();
        FaultFlags = 0;
        ServerStatus = 0;
    }
    template <typename Done>
    static bool Eventually(Done done) {
        for (int i = 0; i < 20000; ++i) {
            // No host here: its commands would keep the network watchdog quiet.
            WatchdogAccumulator = 0;
            if (done()) return true;
            SleepMillis(1);
        }
        return done();
    }
    static uint32_t F(float v) { return HandlerClient::F(v); }

    HandlerClient c{ShockHandleCommand};
};

// A 100 Hz tone at 0.5 V over an overall upper limit of 0.25 ramps down at
// 10 dB/s. About 10 dB down the board restarts: the fault stays latched, the
// gain goes on falling from where it was, and after the board's silence the
// drive does not come back: it resumes 80 dB under the ramp (where an output
// that plays rises from after a restart) and, with the fault latched, never
// climbs from there.
TEST_F(ShockIOThreads, ARestartMidRampKeepsTheRampGoing) {
    const int32_t n = 81920;  // 8 s at 10 kHz
    ASSERT_EQ(c.Status(Configure, {{3, F(10000.0f)}, {4, 2000}, {5, uint32_t(n)}, {6, 1024}, {7, 1024}}), 0u);
    ASSERT_EQ(c.Status(Start), 1u);
    ASSERT_EQ(c.Status(SetLevels, {{3, F(0.25f)}, {8, F(10.0f)}}), 1u);
    std::vector<uint8_t> tone(4 * size_t(n));
    for (int32_t i = 0; i < n; ++i) PutF32(tone.data() + 4 * i, 0.5f * float(std::sin(2.0 * M_PI * 100.0 * i / 1e4)));
    c.Payload(tone);
    ASSERT_EQ(c.Status(Upload, {{3, 0}, {4, 0}}), 1u);
    ASSERT_EQ(c.Status(Play, {{3, 1}, {4, 0}, {5, 0}, {6, F(0.0f)}}), 1u);

    ASSERT_TRUE(Eventually([] { return FaultFlags.load() != 0; }));
    EXPECT_EQ(FaultFlags.load(), 0x1u);
    ASSERT_TRUE(Eventually([] { return ShockIORecord.abortGain.load() < 0.32f; }));
    const float before = ShockIORecord.abortGain.load();
    ASSERT_GT(before, 0.05f) << "the ramp ran too far before the restart";

    const uint32_t restarts = StatRead(StatRestartSettings);
    BoardRestartFlag.store(2);
    ASSERT_TRUE(Eventually([&] { return StatRead(StatRestartSettings) > restarts; }));
    EXPECT_EQ(FaultFlags.load(), 0x1u);
    // Another 40 dB, the tone's frames still coming: the host's stop, which
    // speeds the ramp up to 40 dB/s, comes well after the stretch at
    // 10 dB/s measured below.
    ASSERT_TRUE(Eventually([&] { return ShockIORecord.abortGain.load() < before * 0.01f; }));
    EXPECT_GT(ShockIORecord.abortGain.load(), 0.0f);
    EXPECT_EQ(FaultFlags.load(), 0x1u);
    ASSERT_EQ(c.Status(Stop), 1u);

    std::vector<uint32_t> words = DaqTestCaptureTake();
    std::vector<double> played(words.size());
    for (size_t i = 0; i < words.size(); ++i) played[i] = double(int32_t(words[i]) - 0x800000);
    const size_t window = 400;  // 20 ms at 20 kHz
    std::vector<double> peak = host::WindowPeaks(played, window);
    ASSERT_GT(peak.size(), 100u);
    size_t top = 0;
    for (size_t i = 0; i < peak.size(); ++i)
        if (peak[i] > 0.99 * peak[top]) top = i;
    const double full = 0.5 * 8388607.0 / 10.0;
    EXPECT_NEAR(peak[top], full, 0.01 * full);
    // The board's queue still held the full tone when the fault came, and
    // the restart drops what it held: the played drive goes silent, then
    // resumes at least 60 dB under where the ramp stood.
    size_t resume = top + 1;
    while (resume < peak.size() && peak[resume] > 0.0) ++resume;
    while (resume < peak.size() && peak[resume] == 0.0) ++resume;
    ASSERT_LT(resume + 20, peak.size());
    EXPECT_GT(peak[resume], 0.0);
    for (size_t i = resume; i < peak.size(); ++i) ASSERT_LT(peak[i], 1e-3 * before * full) << "window " << i;
    // The last window before silence may end in the step where the ramp's
    // gain leaves its floor for 0, or where the stream ends: it carries the
    // interpolation filter's ring of the step (a few per cent over the last
    // samples), so it is held to a looser bound than the ramp before it. The window of the resume holds
    // the drive's onset (part silence, part the filter's rise), so the ramp
    // is compared from the first whole window after it.
    for (size_t i = resume + 2; i < peak.size(); ++i) {
        if (peak[i] == 0.0) break;  // the stop
        const bool cut = i + 1 == peak.size() || peak[i + 1] == 0.0;
        EXPECT_LE(peak[i], peak[i - 1] * (cut ? 1.1 : 1.01) + 4.0) << "window " << i;
    }
}

}  // namespace

// A board restart under a steady drive, on the board build: the software
// board sends a device fault notification after its 40th input buffer, the
// stream stops (the board's cut) and starts again, and for the two seconds
// of the output queue the inputs answer the silence queued at the restart.
// Judged on the played output: the drive comes back from that silence on
// its start ramp, no faster than the mode's up rate, never more than 2 dB
// over the level it had before, within 3 dB of it within 15 s, and stays
// there (the level loop neither winds up on the silent queue nor falls, and
// no check trips on it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/SineHost.h"
#include "tests/host/PlayedDrive.h"

namespace {

using namespace sinehost;

constexpr float Rate = 10000.0f;
constexpr int32_t Block = 256;
constexpr int32_t Frame = 4096;
constexpr int32_t PlantDelay = 300;
constexpr size_t Window = 1000;  // 0.1 s
constexpr double UpRate = 60.0;   // dB/s, the mode's up rate in both rows

enum class Mode { Sine, Syscheck };
struct Row {
    const char* name;
    Mode mode;
    const char* more;  // further board items
};
// The board may restart again while the drive is still coming back (a lost
// period on a busy machine does that): here one buffer after the first.
const Row Rows[] = {{"Sine", Mode::Sine, ""},
                    {"Syscheck", Mode::Syscheck, ""},
                    {"SineRestartedAgainAtOnce", Mode::Sine, ";notify=1137@out:41"}};

host::SessionSetup ServerSetup(const Row& row) {
    host::SessionSetup setup;
    setup.shakerIni.clear();
    setup.capturePlayed = true;
    setup.env = {{"VEXUM_DAQ", "gain=0.3,0,0,0;dc=0,0,0,0;delay=" + std::to_string(PlantDelay) +
                                   ",0,0,0;speed=2;notify=1137@in:40" + std::string(row.more)}};
    return setup;
}

host::Command ClosedOnChannel0() {
    host::Command c;
    c.code = Channels;
    const int32_t n = 4;
    c.Word(3, uint32_t(n)).Word(4, 0).Word(5, 0);
    for (int i = 0; i < 4; ++i) c.Word(6 + i, 1).Word(10 + i, 0).Float(14 + i, 1.0f);
    c.payload.assign(size_t(12 * n), 0);
    PutF32(c.payload.data() + 4 * n, 1.0f);
    return c;
}

// A profile of one point, 100 Hz at 0.2, its tolerances at +/-3 dB.
host::Command DwellProfile() {
    host::Command c;
    c.code = 0x55AA1002;
    c.payload.assign(24, 0);
    uint8_t* b = c.payload.data();
    PutU32(b, 0);
    PutU32(b + 4, 0);
    PutF32(b + 8, 100.0f);
    PutF32(b + 12, 0.2f);
    PutF32(b + 16, 0.708f);
    PutF32(b + 20, 1.413f);
    return c;
}

// A sine dwell at 100 Hz, closed on input 0 at 0.2 (a drive of about 0.67);
// the lower tolerance switched on once the level has settled, before the
// restart.
void StartSine(Session* s) {
    s->Send(RateAndLengths(Rate, Frame, Block));
    ASSERT_EQ(s->Send(Start).status, 1u);
    host::Command control = Control(5.0f, float(PlantDelay * 1000.0 / double(Rate)));
    control.Float(8, float(UpRate)).Float(9, 120.0f).Float(10, 20.0f);
    EXPECT_EQ(s->Send(control).status, 1u);
    EXPECT_EQ(s->Send(ClosedOnChannel0()).status, 1u);
    EXPECT_EQ(s->Send(Sweep()).status, 1u);
    EXPECT_EQ(s->Send(DwellProfile()).status, 1u);
    EXPECT_EQ(s->Send(Point(100.0f, 0.2f)).status, 1u);
    StreamClock clock;
    WaitHistoryInStreamTime(s, &clock, [](const History& h, double seconds) {
        return seconds > 12.0 && std::fabs(h.control - 0.2f) < 0.01f;
    });
    EXPECT_EQ(s->Send(Sweep(1)).status, 1u);
}

void StartSyscheck(Session* s) {
    host::Command lengths;
    lengths.code = 0x55AA5009;
    lengths.Float(3, Rate).Word(4, 1000).Word(6, uint32_t(Frame)).Word(7, uint32_t(Block));
    s->Send(lengths);
    ASSERT_EQ(s->Send(0x55AA5000).status, 1u);
    host::Command rates;
    rates.code = 0x55AA5003;
    rates.Float(3, float(UpRate)).Float(4, 20.0f).Float(5, 0.1f).Float(6, 100.0f);
    EXPECT_EQ(s->Send(rates).status, 1u);
    // Input 0 checked in velocity units under a limit 6 dB over its level.
    host::Command channels;
    channels.code = 0x55AA500B;
    channels.Word(3, 2).Word(4, 0).Word(5, 0).Word(6, 0).Float(7, 0.01f).Float(8, 1.0f).Float(9, 1.0f).Float(10, 1.0f);
    EXPECT_EQ(s->Send(channels).status, 1u);
    host::Command sine;
    sine.code = 0x55AA5004;
    sine.Float(3, 100.0f).Float(4, 0.6f).Float(5, 1e20f).Float(6, 2.0f * 0.3f * 0.6f * 0.01f).Float(7, 1e20f);
    EXPECT_EQ(s->Send(sine).status, 1u);
}

uint32_t FaultWord(Session* s, Mode mode) {
    if (mode == Mode::Sine) return Status(s).faultFlags;
    host::Reply r = s->Send(0x55AA5007);
    return r.payload.size() >= 16u ? GetU32(r.payload.data() + 12) : 0xFFFFFFFFu;
}

class SineSyscheckBoardRestart : public testing::TestWithParam<Row> {};

TEST_P(SineSyscheckBoardRestart, TheDriveComesBackOnItsRampFromTheBoardsSilence) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a minute of stream";
#endif
    const Row row = GetParam();
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_DT_PATH, ServerSetup(row)));
    if (row.mode == Mode::Sine)
        StartSine(&s);
    else
        StartSyscheck(&s);
    if (HasFatalFailure()) return;
    // The restart after 40 buffers (20 s of stream), then 25 s of stream.
    // The first 40 buffers are the queue's 4 and the 36 after.
    const size_t end = size_t(45.0 * Rate);
    uint32_t faults = 0;
    for (int i = 0; i < 400 && host::PlayedFrames(s.PlayedPath()) < end; ++i) {
        faults |= FaultWord(&s, row.mode);
        usleep(100000);
    }
    EXPECT_EQ(faults, 0u);
    EXPECT_EQ(s.Send(row.mode == Mode::Sine ? Stop : 0x55AA5001u).status, 1u);
    EXPECT_EQ(s.Close(60000), 1);

    const std::vector<double> peaks = host::WindowPeaks(host::PlayedDrive(s.PlayedPath()), Window);
    ASSERT_GT(peaks.size(), size_t(40.0 * Rate / Window));
    const double seconds = double(Window) / double(Rate);
    // The level before: the median of the 3 s before the silence.
    size_t silence = 0;
    for (size_t i = size_t(10.0 / seconds); i < peaks.size(); ++i)
        if (peaks[i] < 0.01 * peaks[i - 1]) {
            silence = i;
            break;
        }
    ASSERT_GT(silence, 0u) << "no restart's silence";
    std::vector<double> before(peaks.begin() + long(silence - size_t(3.0 / seconds)), peaks.begin() + long(silence - 1));
    std::sort(before.begin(), before.end());
    const double level = before[before.size() / 2];
    ASSERT_GT(level, 1000.0);
    size_t resume = silence;
    while (resume < peaks.size() && peaks[resume] < 2.0) ++resume;
    ASSERT_LT(resume, peaks.size()) << "the drive never came back";
    double highest = 0.0, steepest = 0.0;
    size_t back = 0;
    // Up to the stop, whose ramp is not judged here.
    const size_t last = std::min(peaks.size(), end / Window) - 1;
    for (size_t i = resume; i < last; ++i) {
        highest = std::max(highest, peaks[i]);
        // The rise between whole windows above the output's last counts.
        if (i > resume && peaks[i - 1] > 30.0) steepest = std::max(steepest, 20.0 * std::log10(peaks[i] / peaks[i - 1]) / seconds);
        if (back == 0 && std::fabs(20.0 * std::log10(peaks[i] / level)) < 3.0) back = i;
    }
    double lowestAfter = 1e30;
    for (size_t i = back; back > 0 && i < last; ++i) lowestAfter = std::min(lowestAfter, peaks[i]);
    std::printf("%s: level %.0f counts before; silence at %.1f s for %.1f s; rise at most %.1f dB/s; highest %+.2f dB; "
                "within 3 dB %.1f s after the silence; lowest after %+.2f dB\n",
                row.name, level, double(silence) * seconds, double(resume - silence) * seconds, steepest,
                20.0 * std::log10(highest / level), back > 0 ? double(back - resume) * seconds : -1.0,
                20.0 * std::log10(lowestAfter / level));
    EXPECT_LE(steepest, UpRate * 1.25) << "dB/s";
    // From the silence: over three windows from at least the last counts of
    // the output, no more than the up rate allows (and a window's part).
    double fromSilence = 0.0;
    for (size_t i = resume; i < resume + 10 && i < last; ++i)
        fromSilence = std::max(fromSilence, 20.0 * std::log10(peaks[i] / std::max(peaks[i - 3], 4.0)));
    std::printf("%s: %.1f dB over three windows from the silence at most\n", row.name, fromSilence);
    EXPECT_LE(fromSilence, UpRate * 3.0 * seconds + 6.0) << "dB over three windows from the silence";
    EXPECT_LE(20.0 * std::log10(highest / level), 2.0);
    ASSERT_GT(back, 0u) << "never back within 3 dB";
    EXPECT_LE(double(back - resume) * seconds, 15.0);
    EXPECT_GT(20.0 * std::log10(lowestAfter / level), -3.0) << "the level fell again";
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Modes, SineSyscheckBoardRestart, testing::ValuesIn(Rows), RowName);

}  // namespace

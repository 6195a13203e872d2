// The replay mode streaming, on both programs: a field recording sent as a
// resident source is played along a playlist, the records line the delayed
// reference up with the drive as sent and the inputs, a halt and a stop ramp
// the drive down on the played output, and a host that vanishes mid-run ends
// the server with the drive ramped down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/e2e/ReplayHost.h"

namespace {

using namespace replayhost;

class ReplayStream : public ReplayHost, public ::testing::WithParamInterface<Program> {
protected:
    Program Which() const override { return GetParam(); }
    void EndRunAndCheckTheRampDown(bool vanish);
};

// Open loop the drive is the recording at the entry's gain: the reference
// column (delayed to line up with the response) equals the drive as sent
// sample for sample, the reference is the field recording times the entry
// gain, and each input is the drive times its channel's gain.
TEST_P(ReplayStream, AFieldRecordingIsPlayedOpenLoopAndLinesUpInTheRecords) {
    StartMode();
    RunPlayback(LevelWords(1));
    // Long enough for the software board's queues (about 2 s) to bring the
    // played drive back on its inputs.
    WaitRecords(GetParam().simulation ? 60 : 160, 0.2);
    host::Reply st = s_.Send(Status);
    EXPECT_EQ(StatusWord(st, 3), 0u) << "no fault";
    EXPECT_NE(StatusWord(st, 0) & 0x2000u, 0u) << "the drive is on";
    Columns c = Join(data_.Records());
    ASSERT_GT(c.drive.size(), 8192u);
    // The last 4096 samples: the playback well under way.
    const size_t to = c.drive.size(), from = to - 4096;
    double peak = 0.0;
    for (size_t i = from; i < to; ++i) peak = std::max(peak, double(std::fabs(c.drive[i])));
    EXPECT_NEAR(peak, EntryGain * 0.95, EntryGain * 0.1);
    // The delayed reference lines up with the drive as sent, to the sample
    // the chain's latency word is rounded to.
    Match ref = BestMatch(c.drive, c.reference, from, to, -2, 2);
    EXPECT_TRUE(ref.lag == 0 || ref.lag == 1) << ref.lag;
    EXPECT_LT(ref.error, 1e-3);
    EXPECT_NEAR(ref.gain, 1.0, 1e-3);
    // Each input is the drive times its channel's gain, at the same instant
    // on both programs: the simulated plant at once (flat above its low
    // corner), the software board after its queues, which the drive column
    // waits for too.
    Match in1 = BestMatch(c.input1, c.drive, to - 2048, to, -2, 2);
    Match in2 = BestMatch(c.input2, c.drive, to - 2048, to, -2, 2);
    EXPECT_EQ(in1.lag, 0);
    EXPECT_EQ(in2.lag, 0);
    EXPECT_NEAR(in1.gain, GetParam().simulation ? 1.0 : LoopbackGain, 0.03);
    EXPECT_NEAR(in2.gain, 1.0, 0.03);
    EXPECT_LT(in1.error, GetParam().simulation ? 0.1 : 0.03);
    EXPECT_LT(in2.error, GetParam().simulation ? 0.1 : 0.03);
    // Where in the recording: the best match of the reference with the
    // field samples at the entry's gain.
    std::vector<float> played(static_cast<size_t>(SourceLength));
    for (int32_t i = 0; i < SourceLength; ++i) played[size_t(i)] = EntryGain * Field(i);
    double best = 1e9;
    for (int32_t offset = 0; offset < SourceLength; ++offset) {
        double e = 0.0, s = 0.0;
        for (size_t i = from; i < from + 256; ++i) {
            const double d = c.reference[i] - played[size_t((offset + int64_t(i - from)) % SourceLength)];
            e += d * d;
            s += double(c.reference[i]) * c.reference[i];
        }
        best = std::min(best, std::sqrt(e / s));
    }
    EXPECT_LT(best, 0.01);
    EXPECT_EQ(s_.Send(Stop).status, 1u);
}

// A halt ramps the drive down at the host's down-rate (15 dB/s here), the
// requested level of the frames notwithstanding, to silence.
TEST_P(ReplayStream, HaltRampsTheDriveDownAtTheDownRate) {
    StartMode();
    ASSERT_EQ(s_.Send(LevelWords(1, 15.0f)).status, 1u);
    host::Command run;
    run.code = RunCode;
    run.Word(3, 1).Word(17, 0xFFFFFFFFu);
    ASSERT_EQ(s_.Send(run).status, 1u);
    WaitRecords(20, 0.2);
    ASSERT_EQ(s_.Send(Halt).status, 1u);
    // 15 dB/s from about 0.5 to 1e-3 takes about 3.6 s of stream time; the
    // drive column shows the drive as played, on the board after its queues
    // (about 2 s).
    const size_t at = data_.RecordCount();
    const size_t seconds = GetParam().simulation ? 4 : 6;
    for (int i = 0; i < 800 && data_.RecordCount() < at + seconds * 10000 / 256; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::vector<double> env = Envelope(Join(data_.Records()).drive, 1000);
    ASSERT_GT(env.size(), 40u);
    EXPECT_NEAR(FallAfterTheTop(env), 15.0, 3.0);
    EXPECT_LT(env.back(), 0.01 * *std::max_element(env.begin(), env.end()));
    host::Reply st = WaitStatus([](const host::Reply& r) { return (StatusWord(r, 0) & 0x2000u) == 0; });
    EXPECT_EQ(StatusWord(st, 3), 0u) << "a halt is no fault";
}

// After a halt has ramped the drive down to silence, a new run plays again.
// An open-loop run leaves the correction frozen: a closed-loop run after it
// (held, without an uploaded transfer function) still plays, uncorrected, at
// the initial level, and once the host unfreezes the correction the control
// comes up to the reference. The closed loop only on the simulated plant:
// its correction gains suit a response two frames after the drive; on the
// software board the response comes after the queues, about 40 frames, and
// the gains must be far smaller (ChainBoardLoopE2ETest closes it there).
TEST_P(ReplayStream, ANewRunAfterAHaltPlaysAgain) {
    StartMode();
    host::Command level = LevelWords(1);
    level.Float(10, 0.2f);  // initial drive level
    ASSERT_EQ(s_.Send(level).status, 1u);
    SendCorrectionSettings();
    struct Step {
        const char* what;
        bool openLoop;
        bool unfreeze;
        double peak;  // the drive's peak to reach in the records
    } steps[] = {{"open loop", true, false, 0.2},
                 {"open loop again", true, false, 0.2},
                 {"closed loop, frozen", false, false, 0.02},
                 {"closed loop", false, true, 0.2}};
    for (const Step& k : steps) {
        if (!k.openLoop && !GetParam().simulation) break;
        SCOPED_TRACE(k.what);
        if (k.unfreeze) SendCorrectionSettings();
        const size_t from = Join(data_.Records()).drive.size();
        host::Command run;
        run.code = RunCode;
        run.Word(3, k.openLoop ? 1 : 0).Word(17, 0xFFFFFFFFu);
        ASSERT_EQ(s_.Send(run).status, 1u);
        EXPECT_GT(WaitDrivePeak(from, k.peak), k.peak);
        host::Reply st = s_.Send(Status);
        EXPECT_NE(StatusWord(st, 0) & 0x2000u, 0u);
        EXPECT_EQ(StatusWord(st, 3), 0u);
        ASSERT_EQ(s_.Send(Halt).status, 1u);
        st = WaitStatus([](const host::Reply& r) { return (StatusWord(r, 0) & 0x2000u) == 0; });
        ASSERT_EQ(StatusWord(st, 0) & 0x2000u, 0u);
        ASSERT_TRUE(WaitSilence());
    }
}

// The stop and a host that vanishes both end the run with the drive ramped
// down at 40 dB/s at least (the host's 5 dB/s is raised), in the drive as
// sent on both programs and on the played output of the simulated board.
void ReplayStream::EndRunAndCheckTheRampDown(bool vanish) {
    StartMode();
    ASSERT_EQ(s_.Send(LevelWords(1, 5.0f)).status, 1u);
    host::Command run;
    run.code = RunCode;
    run.Word(3, 1).Word(17, 0xFFFFFFFFu);
    ASSERT_EQ(s_.Send(run).status, 1u);
    WaitRecords(20, 0.2);
    if (vanish) {
        exitCode_ = s_.Close(60000);
        EXPECT_EQ(exitCode_, 1);
    } else {
        EXPECT_EQ(s_.Send(Stop, 60000).status, 1u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> env = Envelope(Join(data_.Records()).drive, 1000);
    ASSERT_GT(env.size(), 10u);
    EXPECT_GT(FallAfterTheTop(env), 35.0);
    EXPECT_LT(env.back(), 1e-3);
    if (GetParam().simulation) {
        // 0.1-s windows of the played output at the board rate of 20 kHz.
        std::vector<double> played = PlayedPeaks(2000);
        ASSERT_GT(played.size(), 20u);
        EXPECT_GT(FallAfterTheTop(played), 35.0);
        EXPECT_LT(played.back(), 1e-3);
    }
}

TEST_P(ReplayStream, StopRampsThePlayedDriveDown) {
    EndRunAndCheckTheRampDown(false);
}

TEST_P(ReplayStream, AHostThatVanishesGetsTheDriveRampedDown) {
    EndRunAndCheckTheRampDown(true);
}

INSTANTIATE_TEST_SUITE_P(Programs, ReplayStream, ::testing::ValuesIn(Programs),
                         [](const ::testing::TestParamInfo<Program>& i) { return ProgramName(i.param); });

}  // namespace

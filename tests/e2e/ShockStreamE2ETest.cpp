// The shock mode streaming, on both programs: a pulse played at once comes
// back in the capture as the plant answered it, a channel limit ramps the
// drive down, and a host that vanishes mid-test ends the server cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/Session.h"
#include "tests/host/PlayedDrive.h"

namespace {

constexpr uint32_t Start = 0x55AA3000, Stop = 0x55AA3001, Play = 0x55AA3004, StopOutput = 0x55AA3005,
                   Upload = 0x55AA3006, GetStatus = 0x55AA300C, ReadCapture = 0x55AA3015, Configure = 0x55AA3017,
                   GetConfiguration = 0x55AA3018, ChannelLimits = 0x55AA3023, Levels = 0x55AA3009,
                   ResetFaults = 0x55AA3021;

constexpr double Fs = 10000.0;
constexpr int32_t B = 1024, N = 10240;
constexpr int32_t PulseLength = 200;  // a 25 Hz half-sine
constexpr float PulseAmplitude = 0.5f;

uint32_t StatusWord(const host::Reply& r, int word) {
    return GetU32(r.payload.data() + 4 * word);
}

struct Program {
    const char* path;
    bool simulation;
};

class ShockStream : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        // The software board: a unit loopback on every channel, run fast.
        // The simulated plant: a flat plant of gain 1 on every channel.
        host::SessionSetup setup;
        setup.env = {{"VEXUM_DAQ", "gain=1,1,1,1;delay=0,0,0,0;dc=0,0,0,0;speed=4"}, {"VEXUM_WAVE_SPEED", "4"}};
        setup.shakerIniText = host::FlatPlantShakerIni;
        ASSERT_TRUE(s_.Open(GetParam().path, setup));
    }
    void TearDown() override { EXPECT_EQ(s_.Close(60000), 1); }
    void StartMode() {
        host::Command cfg;
        cfg.code = Configure;
        cfg.Float(3, float(Fs)).Word(4, 2000).Word(5, N).Word(6, B).Word(7, 1024);
        s_.Send(cfg);
        ASSERT_EQ(s_.Send(Start).status, 1u);
    }
    void UploadPulse() {
        std::vector<uint8_t> bytes(size_t(4 * PulseLength));
        for (int i = 0; i < PulseLength; ++i)
            PutF32(bytes.data() + 4 * i, PulseAmplitude * float(std::sin(M_PI * (i + 0.5) / PulseLength)));
        host::Command up;
        up.code = Upload;
        up.Word(3, 0).Word(4, 0);
        up.payload = bytes;
        ASSERT_EQ(s_.Send(up).status, 1u);
    }
    // Plays the pulse at once, DC-coupled, and waits for a capture of n samples.
    host::Reply PlayAndWait(int32_t n) {
        host::Command play;
        play.code = Play;
        play.Word(3, 7).Word(4, 0).Word(5, 1).Float(6, 0.0f);
        EXPECT_EQ(s_.Send(play).status, 1u);
        host::Reply st;
        for (int i = 0; i < 400; ++i) {
            st = s_.Send(GetStatus);
            if (st.payload.size() == 192 && int32_t(StatusWord(st, 5)) >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return st;
    }

    host::Session s_;
};

// The pulse comes back through the whole chain (up to the board rate and
// down again) at its own amplitude and shape. On the simulated board the
// capture starts with the pulse, to a sample; the software board's queues
// add their own latency of a few buffers, which the capture shows as it is.
TEST_P(ShockStream, APulsePlayedAtOnceIsCapturedFromItsStart) {
    const bool sim = GetParam().simulation;
    const int32_t n = sim ? 1024 : 40000;
    StartMode();
    host::Reply cfg = s_.Send(GetConfiguration);
    ASSERT_EQ(cfg.payload.size(), 44u);
    EXPECT_EQ(GetI32(cfg.payload.data() + 16), 256);  // record packets of one sub-block
    EXPECT_EQ(GetI32(cfg.payload.data() + 40), 2);    // the board runs at 2 Fs
    EXPECT_FLOAT_EQ(GetF32(cfg.payload.data()), 10000.0f);
    UploadPulse();
    host::Reply st = PlayAndWait(n);
    ASSERT_GE(int32_t(StatusWord(st, 5)), n);
    EXPECT_EQ(StatusWord(st, 3), 0u);  // no fault

    host::Command read;
    read.code = ReadCapture;
    read.Word(3, 0).Word(4, 0).Word(5, uint32_t(n));
    host::Reply cap = s_.Send(read);
    ASSERT_EQ(cap.status, 1u);
    ASSERT_EQ(cap.payload.size(), size_t(4 * n));
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[size_t(i)] = GetF32(cap.payload.data() + 4 * i);
    // Where the pulse is: around the peak, the best alignment with the pulse.
    int peak = 0;
    for (int i = 0; i < n; ++i)
        if (x[size_t(i)] > x[size_t(peak)]) peak = i;
    int bestLag = 0;
    double bestError = 1e30;
    for (int lag = peak - PulseLength / 2 - 10; lag <= peak - PulseLength / 2 + 10; ++lag) {
        double e = 0.0;
        for (int i = 0; i < PulseLength; ++i) {
            int k = i + lag;
            double ref = PulseAmplitude * std::sin(M_PI * (i + 0.5) / PulseLength);
            double v = k >= 0 && k < n ? x[size_t(k)] : 0.0;
            e += (v - ref) * (v - ref);
        }
        if (e < bestError) {
            bestError = e;
            bestLag = lag;
        }
    }
    if (sim) {
        EXPECT_LE(std::abs(bestLag), 1) << "capture starts " << bestLag << " samples off the pulse";
    }
    EXPECT_LT(std::sqrt(bestError / PulseLength), 0.02 * PulseAmplitude) << "pulse found at " << bestLag;
    // Before and after the pulse: silence.
    double rest = 0.0;
    for (int i = 0; i < n; ++i)
        if (i < bestLag - 50 || i > bestLag + PulseLength + 50) rest = std::max(rest, double(std::fabs(x[size_t(i)])));
    EXPECT_LT(rest, 0.01 * PulseAmplitude);
    s_.Send(StopOutput);
    EXPECT_EQ(s_.Send(Stop).status, 1u);
}

// A channel whose peak passes its upper limit latches 0x4 on that channel;
// the drive ramps down and the mode reports the fault.
TEST_P(ShockStream, AChannelOverItsLimitLatchesItsFault) {
    StartMode();
    host::Command limits;
    limits.code = ChannelLimits;
    limits.Word(3, 1).Float(7, -100.0f).Float(11, 0.25f);  // channel 1: upper 0.25
    EXPECT_EQ(s_.Send(limits).status, 1u);
    UploadPulse();
    host::Reply st = PlayAndWait(1024);
    for (int i = 0; i < 400 && (st.payload.size() != 192 || StatusWord(st, 3) == 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        st = s_.Send(GetStatus);
    }
    ASSERT_EQ(st.payload.size(), 192u);
    EXPECT_EQ(StatusWord(st, 3) & 0xFFFu, 0x4u);
    EXPECT_EQ(StatusWord(st, 4), 1u);
    EXPECT_EQ(s_.Send(Stop).status, 1u);
}

// Levels and limits are read back; a host that leaves mid-test gets exit 1.
TEST_P(ShockStream, AHostThatVanishesMidTestEndsTheServer) {
    StartMode();
    host::Command levels;
    levels.code = Levels;
    levels.Float(3, 10.0f).Float(8, 40.0f);
    EXPECT_EQ(s_.Send(levels).status, 1u);
    UploadPulse();
    host::Command play;
    play.code = Play;
    play.Word(3, 1).Word(4, 0).Word(5, 0).Float(6, 0.0f);
    s_.Send(play);
    // TearDown closes the connection at once.
}

// Frames that whole sub-blocks do not tile would leave samples never played
// (or, below one sub-block, no slot ever handed back): such a start is
// refused at once, and a good configuration starts afterwards.
TEST_P(ShockStream, FramesThatSubBlocksDoNotTileAreRefused) {
    for (int32_t frame : {100, 1000}) {
        host::Command cfg;
        cfg.code = Configure;
        cfg.Float(3, float(Fs)).Word(4, 2000).Word(5, 10 * frame).Word(6, uint32_t(frame)).Word(7, 1024);
        s_.Send(cfg);
        EXPECT_EQ(s_.Send(Start).status, 0u) << "frame " << frame;
    }
    StartMode();
    EXPECT_EQ(s_.Send(Stop).status, 1u);
}

// What ends a tone and how the drive falls: the limits and levels of the
// host, and the ramp rate (word 8; 0 or less means 20 dB/s).
struct Trip {
    const char* name;
    float upper, lower, alarm;  // level words 3, 4, 5
    int32_t alarmEnable;        // channel 1's
    float channelUpper;         // channel 1's upper abort limit, 0 none
    float rate;                 // dB/s
    uint32_t fault, channel;    // what latches (0: nothing)
    double slope;               // dB/s on the played output
};

// The ramps on the played output: a tone at 0.5 V plays on the simulated
// board (flat plant, so every input is the drive) and is ended by a limit, a
// level, the host's stop or a host that leaves. The drive falls at the ramp
// rate and never climbs back, and the server ends with 1.
class ShockRampSim : public ::testing::Test {
protected:
    void SetUp() override {
        host::SessionSetup setup;
        setup.env = {{"VEXUM_WAVE_SPEED", "4"}};
        setup.shakerIniText = host::FlatPlantShakerIni;
        setup.capturePlayed = true;
        ASSERT_TRUE(s_.Open(VEXUM_SIM_PATH, setup));
    }
    // Eight seconds of a 100 Hz tone (long enough to outlast the second the
    // server waits before it stops a test whose host left), played at once,
    // with the trip's levels and limits.
    void PlayTone(const Trip& t) {
        const int32_t n = ToneLength;
        host::Command cfg;
        cfg.code = Configure;
        cfg.Float(3, float(Fs)).Word(4, 2000).Word(5, n).Word(6, B).Word(7, 1024);
        s_.Send(cfg);
        ASSERT_EQ(s_.Send(Start).status, 1u);
        host::Command levels;
        levels.code = Levels;
        levels.Float(3, t.upper).Float(4, t.lower).Float(5, t.alarm).Float(8, t.rate).Word(12, uint32_t(t.alarmEnable));
        s_.Send(levels);
        if (t.channelUpper > 0.0f) {
            host::Command limits;
            limits.code = ChannelLimits;
            limits.Word(3, 1).Float(7, -100.0f).Float(11, t.channelUpper);
            s_.Send(limits);
        }
        std::vector<uint8_t> bytes(size_t(4 * n));
        for (int i = 0; i < n; ++i)
            PutF32(bytes.data() + 4 * i, 0.5f * float(std::sin(2.0 * M_PI * 100.0 * i / Fs)));
        host::Command up;
        up.code = Upload;
        up.Word(3, 0).Word(4, 0);
        up.payload = bytes;
        ASSERT_EQ(s_.Send(up).status, 1u);
        host::Command play;
        play.code = Play;
        play.Word(3, 1).Word(4, 0).Word(5, 0).Float(6, 0.0f);
        s_.Send(play);
    }
    // Waits until `samples` have been captured since the play: stream time,
    // however slowly a busy machine runs the stream. The bound is two minutes
    // of wall time, which only a stream that stopped uses up.
    host::Reply WaitCaptured(int32_t samples) {
        host::Reply st;
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < std::chrono::minutes(2)) {
            st = s_.Send(GetStatus);
            if (st.payload.size() == 192 && int32_t(StatusWord(st, 5)) >= samples) return st;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the stream captured "
                      << (st.payload.size() == 192 ? int32_t(StatusWord(st, 5)) : -1) << " of " << samples
                      << " samples in two minutes";
        return st;
    }
    // The played drive's peaks per 20 ms (the board plays at 20 kHz).
    std::vector<double> PlayedPeaks() { return host::WindowPeaks(host::PlayedDrive(s_.PlayedPath()), Window); }
    // From its highest window on, the played drive falls at `slope` for
    // 30 dB and never climbs back (a count of rounding aside).
    void ExpectTheRamp(double slope) {
        std::vector<double> peak = PlayedPeaks();
        ASSERT_GT(peak.size(), 50u);
        size_t top = 0;
        for (size_t i = 0; i < peak.size(); ++i)
            if (peak[i] > 0.99 * peak[top]) top = i;
        ASSERT_GT(peak[top], 500.0);
        EXPECT_NEAR(host::FallSlope(peak, top, 30.0, Window, 20000.0), slope, 0.1 * std::fabs(slope));
        for (size_t i = top + 2; i < peak.size(); ++i) {
            EXPECT_LE(peak[i], peak[i - 1] + 1.0) << "window " << i;
        }
    }

    static constexpr size_t Window = 400;
    static constexpr int32_t ToneLength = 81920;  // samples at Fs
    static constexpr Trip Running{"no trip", 0.0f, 0.0f, 0.0f, 0, 0.0f, 40.0f, 0, 0, -40.0};
    host::Session s_;
};

class ShockTripSim : public ShockRampSim, public ::testing::WithParamInterface<Trip> {};

TEST_P(ShockTripSim, LatchesItsFaultAndRampsThePlayedDriveDown) {
    const Trip& t = GetParam();
    PlayTone(t);
    host::Reply st = WaitCaptured(25000);
    ASSERT_EQ(st.payload.size(), 192u);
    EXPECT_EQ(StatusWord(st, 3), t.fault);
    EXPECT_EQ(StatusWord(st, 4), t.channel);
    s_.Send(Stop);
    EXPECT_EQ(s_.Close(60000), 1);
    ExpectTheRamp(t.slope);
}

// The tone's peaks are 0.5 on every channel; channel 1 carries the control
// weight of the starter.
INSTANTIATE_TEST_SUITE_P(Trips, ShockTripSim,
                         ::testing::Values(Trip{"ChannelUpperLimit", 0, 0, 0, 0, 0.25f, 40, 0x4, 1, -40},
                                           Trip{"OverallUpperLimit", 0.25f, 0, 0, 0, 0, 40, 0x1, 0, -40},
                                           Trip{"OverallLowerLimit", 0, -0.25f, 0, 0, 0, 40, 0x2, 0, -40},
                                           Trip{"AlarmLevel", 0, 0, 0.25f, 1, 0, 40, 0x100, 1, -40},
                                           Trip{"RateZeroIs20DecibelsPerSecond", 0.25f, 0, 0, 0, 0, 0, 0x1, 0, -20}),
                         [](const auto& info) { return std::string(info.param.name); });

// Half a second of the tone at full level, then the host's stop or its
// leaving: the ramp runs to nothing before the threads end. The stop with a
// drive on takes at least its 2 s.
TEST_F(ShockRampSim, TheHostsStopRampsThePlayedDriveDown) {
    PlayTone(Running);
    WaitCaptured(5000);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s_.Send(Stop).status, 1u);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
    EXPECT_EQ(s_.Close(60000), 1);
    ExpectTheRamp(-40.0);
    EXPECT_LE(PlayedPeaks().back(), 1.0);
}

TEST_F(ShockRampSim, AHostThatLeavesGetsTheSameRamp) {
    PlayTone(Running);
    WaitCaptured(5000);
    EXPECT_EQ(s_.Close(60000), 1);
    ExpectTheRamp(-40.0);
    EXPECT_LE(PlayedPeaks().back(), 1.0);
}

// The stop broadcast (every mode's stop, from the general handler) with a
// drive on: one reply for all the handlers, and the played drive ramps down
// to nothing before the threads end.
TEST_F(ShockRampSim, TheStopBroadcastAnswersOnceAndRampsThePlayedDriveDown) {
    PlayTone(Running);
    WaitCaptured(5000);
    host::Command broadcast;
    broadcast.code = 0x55AAF000;
    broadcast.requestId = 777;
    ASSERT_TRUE(s_.connection().Send(broadcast));
    host::Reply r;
    ASSERT_TRUE(s_.connection().ReadReply(&r));
    EXPECT_EQ(r.code, 0x55AAF000u);
    EXPECT_EQ(r.requestId, 777u);
    // The next reply is the next command's.
    host::Reply st = s_.Send(GetStatus);
    EXPECT_EQ(st.code, GetStatus);
    EXPECT_EQ(st.status, 0u);  // the mode has stopped
    EXPECT_EQ(s_.Close(60000), 1);
    ExpectTheRamp(-40.0);
    EXPECT_LE(PlayedPeaks().back(), 1.0);
}

// A fault reset part way down a slow ramp clears the latch, never the ramp:
// the tone goes on falling at 2 dB/s, without a step and never climbing
// back, until its frames end (8 s take it 16 dB down).
TEST_F(ShockRampSim, AFaultResetMidRampLeavesTheRampRunning) {
    PlayTone(Trip{"slow", 0.25f, 0, 0, 0, 0, 2, 0x1, 0, -2});
    host::Reply st = WaitCaptured(15000);
    ASSERT_EQ(st.payload.size(), 192u);
    ASSERT_EQ(StatusWord(st, 3), 0x1u);
    EXPECT_EQ(s_.Send(ResetFaults).status, 0u);
    EXPECT_EQ(StatusWord(s_.Send(GetStatus), 3), 0u);
    // Past the tone's frames.
    WaitCaptured(ToneLength + 10000);
    std::vector<double> peak = PlayedPeaks();
    ASSERT_FALSE(peak.empty());
    const size_t top = size_t(std::max_element(peak.begin(), peak.end()) - peak.begin());
    ASSERT_GT(peak[top], 500.0);
    size_t end = top;
    while (end + 1 < peak.size() && peak[end + 1] > 1.0) ++end;
    // From the top to the tone's end: 2 dB/s, with a window's scatter.
    const double seconds = double(end - top) * double(Window) / 20000.0;
    EXPECT_GT(seconds, 7.0) << "the ramp ends early";
    EXPECT_NEAR(20.0 * std::log10(peak[end - 1] / peak[top]), -2.0 * seconds, 1.5);
    for (size_t i = top + 1; i < end; ++i) {
        ASSERT_LE(peak[i], peak[i - 1] + 1.0) << "window " << i;
        ASSERT_GE(peak[i], 0.98 * peak[i - 1] - 1.0) << "a step at window " << i;
    }
    EXPECT_EQ(s_.Send(Stop).status, 1u);
    EXPECT_EQ(s_.Close(60000), 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, ShockStream,
                         ::testing::Values(Program{VEXUM_DT_PATH, false}, Program{VEXUM_SIM_PATH, true}),
                         [](const auto& info) { return info.param.simulation ? "Sim" : "Board"; });

}  // namespace

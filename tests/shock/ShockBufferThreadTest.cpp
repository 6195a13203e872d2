// The shock buffer thread in process, through the handler, against the I/O
// double: a timed play's response at ring position 0 and its capture time,
// the frozen capture, a capture at a later time, a level trigger with
// pre-trigger, a request that meets a playing pulse, faults that stay for
// the host, the stop path, and the handler's bounds while the mode runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "board/BoardRates.h"
#include "board/Calibration.h"
#include "board/IOSettings.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/ThreadControl.h"
#include "core/Wire.h"
#include "modes/shock/Shock.h"
#include "tests/shock/ShockIODouble.h"
#include "tests/syscheck/HandlerClient.h"

namespace {

constexpr uint32_t Start = 0x55AA3000, Stop = 0x55AA3001, Play = 0x55AA3004, StopOutput = 0x55AA3005,
                   Upload = 0x55AA3006, SetLevels = 0x55AA3009, GetLevels = 0x55AA300B, GetStatus = 0x55AA300C,
                   ReadCapture = 0x55AA3015, Configure = 0x55AA3017, GetConfiguration = 0x55AA3018,
                   CaptureAt = 0x55AA301C, Arm = 0x55AA301D, FrameTime = 0x55AA301F, TriggerFilter = 0x55AA3020,
                   ChannelFilter = 0x55AA3022, WaitResult = 0x55AA3024;

// Fs 100 Hz, B 64: P = 512 (five seconds), so RL = 512 + N.
constexpr float Rate = 100.0f;
constexpr int32_t B = 64;
constexpr double TPS = 833332.5;  // ticks per sample at 100 Hz

uint32_t F(float v) {
    return HandlerClient::F(v);
}

uint32_t Ticks(double samples) {
    return uint32_t(std::llround(samples * TPS));
}

std::vector<uint8_t> Floats(const std::vector<float>& v) {
    std::vector<uint8_t> out(4 * v.size());
    for (size_t i = 0; i < v.size(); ++i) PutF32(out.data() + 4 * i, v[i]);
    return out;
}

class ShockThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ScalingInit();
        IOStateCreate();
        CalibrationDefaults();
    }
    void SetUp() override {
        ServerStatus = 0;
        StatisticsClear();
        ShockInit();
        ShockIORecord.threadProc = ShockIODoubleThread;
        Double.latency = 20;
        Double.K = 1;
        Double.gain[0] = 0.5f;
        for (int c = 1; c < ShockChannels; ++c) Double.gain[c] = 0.0f;
        Double.stepAt = -1;
        Double.allowed = -1;
        Double.frames = 0;
        Double.samples = 0;
        Double.played.assign(1 << 22, 0.0f);
        Double.playedAux.assign(1 << 22, 0.0f);
    }
    void TearDown() override {
        Double.allowed = -1;  // a test that failed while holding the double
        if (ShockBufferRecord.control.handle.valid) c.Status(Stop);
        FaultFlags = 0;
    }
    // Configures N samples at Fs 100, B 64, and starts.
    void Begin(int32_t N) {
        ASSERT_EQ(c.Status(Configure, {{3, F(Rate)}, {4, 40}, {5, uint32_t(N)}, {6, B}, {7, 256}}), 0u);
        ASSERT_EQ(c.Status(Start), 1u);
        RL = 512 + N;
    }
    template <typename Done>
    static bool Eventually(Done done) {
        for (int i = 0; i < 20000; ++i) {
            if (done()) return true;
            SleepMillis(1);
        }
        return done();
    }
    static void WaitFrames(int64_t n) {
        int64_t until = Double.frames.load() + n;
        ASSERT_TRUE(Eventually([until] { return Double.frames.load() >= until; }));
    }
    // Holds the double before its next frame, once it has stamped two.
    static void Hold() {
        ASSERT_TRUE(Eventually([] { return Double.frames.load() >= 3; }));
        Double.allowed = Double.frames.load();
        ASSERT_TRUE(Eventually([] { return Double.atGate.load() == 1; }));
    }
    static uint32_t Word(int w) { return ShockIORecord.status[w].load(); }

    // A command that waits for the buffer thread, sent while the double is
    // held: it is taken (or answered) at the first frame at which the buffer
    // thread has it. The double is let through to that frame; then it runs
    // free, or `frames` - 1 more frames when `frames` is 1 or more.
    //
    // A frame is not always a chance at the request: the buffer thread only
    // tries the mailbox's lock, and the handler holds it from its post until
    // its wait begins and briefly at each look while it waits. On a loaded
    // machine the handler can lose the processor inside those while the
    // double runs frames; their looks find the lock held and the request
    // waits for a later frame. A fixed count of frames would then stop the
    // stream with the request never seen, and the wait would give up on the
    // still stream (an answer of 0 and a time-out); a double running free
    // could play a pulse out before the request is seen. So the double runs
    // one frame at a time until the thread's chance count moves.
    uint32_t PostHeld(uint32_t code, const std::vector<std::pair<int, uint32_t>>& words, int64_t frames = 0) {
        ParameterMailbox& mb = ShockBufferRecord.commandMailbox;
        const uint32_t chances = mb.chances.load();
        const auto seen = [&mb, chances] { return mb.chances.load() != chances; };
        uint32_t status = ~0u;
        std::thread post([&] {
            HandlerClient other(ShockHandleCommand);
            status = other.Status(code, words);
        });
        // The buffer thread works a frame while the double begins the next,
        // so it may still have the request at the frame before the hold.
        EXPECT_TRUE(Eventually([&] { return mb.pending.load() == 1 || seen(); }));
        // It is given time for each frame let through before another
        // follows: a late look costs a frame, never the request. The
        // handler waits 5 s, room for many such frames.
        for (int i = 0; i < 16 && !seen(); ++i) {
            Double.allowed = Double.frames.load() + 1;
            EventuallyWithin(500, seen);
        }
        EXPECT_TRUE(seen()) << "the buffer thread never had the request";
        Double.allowed = frames > 0 ? Double.frames.load() + (frames - 1) : -1;
        post.join();
        return status;
    }
    template <typename Done>
    static bool EventuallyWithin(int millis, Done done) {
        for (int i = 0; i < millis; ++i) {
            if (done()) return true;
            SleepMillis(1);
        }
        return done();
    }
    std::vector<float> Capture(int32_t channel, int32_t k, int32_t n) {
        HandlerAnswer a;
        EXPECT_TRUE(c.Command(ReadCapture, {{3, uint32_t(channel)}, {4, uint32_t(k)}, {5, uint32_t(n)}}, &a));
        EXPECT_EQ(a.status, 1u);
        std::vector<float> v(a.payload.size() / 4);
        for (size_t i = 0; i < v.size(); ++i) v[i] = GetF32(a.payload.data() + 4 * i);
        return v;
    }
    void UploadWave(uint32_t array, const std::vector<float>& v, int32_t index = 0) {
        c.Payload(Floats(v));
        ASSERT_EQ(c.Status(Upload, {{3, uint32_t(index)}, {4, array}}), 1u);
    }

    HandlerClient c{ShockHandleCommand};
    int32_t RL = 0;
};

// The response to the waveform's first sample lands at ring position 0, and
// the capture's time is the start time plus two frames and the chain
// latency: the drive written at the take plays two frames after the frame
// that d is measured from.
TEST_F(ShockThreads, TimedPlayCapturesFromTheResponseToTheFirstSample) {
    const int32_t N = 128;
    Begin(N);
    std::vector<float> wave(N), aux(N);
    for (int32_t j = 0; j < N; ++j) {
        wave[size_t(j)] = 0.01f * float(j + 1);
        aux[size_t(j)] = -0.02f * float(j + 1);
    }
    UploadWave(0, wave);
    UploadWave(1, aux);

    Hold();
    uint32_t newest = c.Status(FrameTime);
    ASSERT_NE(newest, 0u);
    const uint32_t T = newest + Ticks(100.0);
    // The request is taken at the first frame after the release, before T.
    // The double plays only that frame until it is taken, however late a
    // busy machine wakes the buffer thread: running free, it could be a frame
    // or two further on by then, past T.
    ASSERT_EQ(PostHeld(Play, {{3, 5}, {4, T}, {5, 0}, {6, F(1.5f)}}, 1), 1u);
    Double.allowed = -1;

    // Complete once the ring has wrapped and reached the gap before position 0.
    ASSERT_TRUE(Eventually([&] { return int32_t(Word(ShockWordCaptured)) > RL - 2 * B; }));
    std::vector<float> ring = Capture(0, 0, RL - 2 * B);
    ASSERT_EQ(ring.size(), size_t(RL - 2 * B));
    for (int32_t j = 0; j < RL - 2 * B; ++j) {
        float want = j < N ? 0.5f * wave[size_t(j)] : 0.0f;
        ASSERT_EQ(ring[size_t(j)], want) << j;
    }
    const uint32_t expected = T + uint32_t(std::llround((2 * B + Double.latency) * TPS));
    EXPECT_LE(std::abs(int32_t(Word(ShockWordCaptureTime) - expected)), 2);
    EXPECT_EQ(Word(ShockWordTag), 5u);

    // The auxiliary frames carried the secondary waveform in step with the drive.
    Hold();
    int64_t played = Double.samples.load();
    int64_t first = -1;
    for (int64_t x = 0; x < played && first < 0; ++x)
        if (Double.played[size_t(x)] != 0.0f) first = x;
    ASSERT_GE(first, 0);
    for (int32_t j = 0; j < N; ++j) {
        ASSERT_EQ(Double.played[size_t(first + j)], wave[size_t(j)]) << j;
        ASSERT_EQ(Double.playedAux[size_t(first + j)], aux[size_t(j)]) << j;
    }
    // In stream time the pulse leaves two frames after T.
    EXPECT_LE(std::abs(int32_t(DoubleHostTime(first, Rate) - T - Ticks(2 * B))), 2);
    Double.allowed = -1;
}

TEST_F(ShockThreads, FrozenCaptureStaysAndALaterTimeShiftsIt) {
    const int32_t N = 128;
    Begin(N);
    std::vector<float> wave(N);
    for (int32_t j = 0; j < N; ++j) wave[size_t(j)] = float(j + 1);
    UploadWave(0, wave);
    ASSERT_EQ(c.Status(Play, {{3, 1}, {4, 0}, {5, 0}, {6, F(0.0f)}}), 1u);
    ASSERT_TRUE(Eventually([&] { return int32_t(Word(ShockWordCaptured)) > RL - 2 * B; }));
    const std::vector<float> before = Capture(0, 0, RL - 2 * B);
    const uint32_t count = Word(ShockWordCaptured);
    const uint32_t time = Word(ShockWordCaptureTime);
    WaitFrames(20);
    EXPECT_EQ(Capture(0, 0, RL - 2 * B), before);
    EXPECT_EQ(Word(ShockWordCaptured), count);
    EXPECT_EQ(Word(ShockWordCaptureTime), time);

    // 100 samples later in host time: the same samples, 100 further on.
    const uint32_t T2 = time + Ticks(100.0);
    ASSERT_EQ(c.Status(CaptureAt, {{3, 2}, {4, T2}, {5, 0}, {6, F(0.0f)}}), 1u);
    WaitFrames(10);
    std::vector<float> after = Capture(0, 0, RL - 2 * B);
    for (int32_t j = 0; j + 100 < RL - 2 * B; ++j) ASSERT_EQ(after[size_t(j)], before[size_t(j + 100)]) << j;
    EXPECT_LE(std::abs(int32_t(Word(ShockWordCaptureTime) - T2)), 100);
    EXPECT_EQ(Word(ShockWordTag), 2u);

    // A read that reaches the ring's end wraps to its start (held, so that
    // the frame rewritten in the gap stays as it is).
    Hold();
    const int32_t cs = ShockBufferRecord.captureStart.load();
    ASSERT_EQ(cs, 100);
    std::vector<float> tail = Capture(0, RL - 140, 140);
    MutexLock(&ShockBufferRecord.captureMutex);
    for (int32_t j = 0; j < 140; ++j)
        EXPECT_EQ(tail[size_t(j)], ShockBufferRecord.ring[0][(cs + RL - 140 + j) % RL]) << j;
    MutexUnlock(&ShockBufferRecord.captureMutex);
    Double.allowed = -1;
}

// The trigger fires on the step injected on channel 2 (index 1); with a
// pre-trigger of 30 the capture starts 30 samples before the firing sample.
TEST_F(ShockThreads, LevelTriggerCapturesFromThePreTriggerOn) {
    const int32_t N = 128;
    Double.gain[0] = 0.0f;
    Begin(N);
    ASSERT_EQ(c.Status(Arm, {{3, 1}, {4, 30}, {5, 1}, {6, F(1.0f)}, {7, 0}, {8, 9}, {9, 0}}), 1u);
    EXPECT_EQ(Word(ShockWordCaptureTime), 0u);
    const int64_t X = (Double.frames.load() + 3) * B + 10;
    Double.stepAt = X;
    ASSERT_TRUE(Eventually([&] { return Double.samples.load() > X + RL + 4 * B; }));
    std::vector<float> v = Capture(1, 0, RL - 2 * B);
    for (int32_t j = 0; j < RL - 2 * B; ++j) ASSERT_EQ(v[size_t(j)], j < 30 ? 0.0f : 2.0f) << j;
    EXPECT_LE(std::abs(int32_t(Word(ShockWordCaptureTime) - DoubleHostTime(X - 30, Rate))), 64);
    EXPECT_EQ(Word(ShockWordTag), 9u);
    // Frozen in the gap before the capture start: more than RL - 2B samples since it.
    EXPECT_GT(int32_t(Word(ShockWordCaptured)), RL - 2 * B);
}

// A request that arrives while a pulse plays never cuts it: the double's
// ramp (the gain halves each faulted frame) fades the rest of the pulse to
// nothing before the output is given to anything else. A stop output is
// taken at once and leaves its fault latched. A play or an arming is
// answered 0 at once, not taken and no hand-over time-out, and fades the
// pulse; sent again once the fade is over it is taken, and a play then plays
// whole from its start with the fault it raised cleared. A capture at a time
// plays nothing: it is answered 0 at once and the pulse plays on whole, no
// fault raised; sent again after the pulse it is taken.
struct MidPulseRequest {
    const char* name;
    uint32_t code;
    std::vector<std::pair<int, uint32_t>> words;
    uint32_t answer;         // the reply to the request that meets the pulse
    uint32_t faultAnswered;  // FaultFlags once it is answered
    bool fades;              // the pulse fades under the ramp (else it plays whole)
    bool playsAgain;         // sent again after the fade, it plays the waveform again
    uint32_t faultAfter;     // FaultFlags at the end
};

// A row prints as its name in the test's report, not as its bytes.
[[maybe_unused]] void PrintTo(const MidPulseRequest& k, std::ostream* os) {
    *os << k.name;
}

class ShockMidPulse : public ShockThreads, public ::testing::WithParamInterface<MidPulseRequest> {};

TEST_P(ShockMidPulse, FadesThePulseUnderTheRampInsteadOfCuttingIt) {
    const MidPulseRequest& k = GetParam();
    const int32_t N = 1024;  // sixteen frames: the fade (seven frames) ends within it
    Begin(N);
    UploadWave(0, std::vector<float>(N, 1.0f));
    // The first play is let through four frames, so the request always
    // arrives while the pulse still plays.
    Hold();
    ASSERT_EQ(PostHeld(Play, {{3, 1}, {4, 0}, {5, 0}, {6, F(0.0f)}}, 4), 1u);
    ASSERT_TRUE(Eventually([] { return Double.atGate.load() == 1; }));
    const uint32_t timeouts = StatRead(StatShockPostTimeout);
    // A request held back until the 5 s run out would be counted as a
    // time-out: an answer 0 without that count came from the buffer thread.
    ASSERT_EQ(PostHeld(k.code, k.words), k.answer);
    EXPECT_EQ(StatRead(StatShockPostTimeout), timeouts) << "counted as a hand-over time-out";
    EXPECT_EQ(ShockBufferRecord.commandMailbox.pending.load(), 0) << "left pending";
    EXPECT_EQ(FaultFlags.load(), k.faultAnswered);
    WaitFrames(N / B + 12);
    if (k.answer == 0) {
        EXPECT_EQ(c.Status(k.code, k.words), 1u) << "not taken once the pulse is over";
    }
    WaitFrames(N / B + 12);
    Hold();
    EXPECT_EQ(FaultFlags.load(), k.faultAfter);
    EXPECT_EQ(StatRead(StatShockPostTimeout), timeouts);
    const int64_t played = Double.samples.load();
    int64_t x = 0;
    while (x < played && Double.played[size_t(x)] == 0.0f) ++x;
    ASSERT_LT(x, played);
    const int64_t first = x;
    while (x < played && Double.played[size_t(x)] == 1.0f) ++x;
    if (k.fades) {
        EXPECT_LT(x - first, N) << "the pulse played whole: the request did not meet it";
        // From there on the drive falls by at most the ramp's factor per step
        // to the ramp's floor (the double's last gain is 1/64), never rising.
        for (; x < played && Double.played[size_t(x)] != 0.0f &&
               Double.played[size_t(x)] <= Double.played[size_t(x - 1)];
             ++x)
            ASSERT_GE(Double.played[size_t(x)], 0.5f * Double.played[size_t(x - 1)])
                << "falls faster than the ramp at " << x - first;
        ASSERT_EQ(Double.played[size_t(x - 1)], 1.0f / 64.0f) << "cut at " << x - first;
    } else {
        EXPECT_EQ(x - first, N) << "the pulse does not play whole";
    }
    while (x < played && Double.played[size_t(x)] == 0.0f) ++x;
    if (k.playsAgain) {
        const int64_t second = x;
        while (x < played && Double.played[size_t(x)] == 1.0f) ++x;
        EXPECT_EQ(x - second, N) << "the second pulse is not whole";
        while (x < played && Double.played[size_t(x)] == 0.0f) ++x;
    }
    EXPECT_EQ(x, played) << "the output comes back at " << x - first;
    Double.allowed = -1;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ShockMidPulse,
    ::testing::Values(
        MidPulseRequest{"StopOutput", StopOutput, {}, 1, FaultHostAbort, true, false, FaultHostAbort},
        MidPulseRequest{"Play", Play, {{3, 2}, {4, 0}, {5, 0}, {6, F(0.0f)}}, 0, FaultHostAbort, true, true, 0},
        MidPulseRequest{"CaptureAt", CaptureAt, {{3, 2}, {4, 1}, {5, 0}, {6, F(0.0f)}}, 0, 0, false, false, 0},
        MidPulseRequest{"Arm", Arm, {{3, 1}, {4, 0}, {5, 1}, {6, F(100.0f)}, {7, 0}, {8, 2}, {9, 0}}, 0,
                        FaultHostAbort, true, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A latched fault stays for the host to read: idle frames, a stop output, a
// capture at a time and a timed play still waiting for its time clear
// nothing; the play clears it when it is taken.
TEST_F(ShockThreads, FaultsStayUntilThePlayIsTaken) {
    Begin(128);
    const uint32_t faults = 0x1 | 0x100 | FaultSurvivesReset | FaultSurvivesWorkerClear;
    FaultChannel = 3;
    FaultFlags.fetch_or(faults);
    WaitFrames(10);
    EXPECT_EQ(FaultFlags.load(), faults);
    EXPECT_EQ(FaultChannel.load(), 3);
    EXPECT_EQ(c.Status(CaptureAt, {{3, 2}, {4, 1}, {5, 0}, {6, F(0.0f)}}), 1u);
    EXPECT_EQ(c.Status(StopOutput), 1u);
    WaitFrames(4);
    EXPECT_EQ(FaultFlags.load(), faults | FaultHostAbort);
    EXPECT_EQ(FaultChannel.load(), 3);

    // A play further ahead than the ring holds (d + L + B > RL with L = 20 +
    // 64) waits some frames; let three of them pass while it waits.
    Hold();
    const uint32_t T = c.Status(FrameTime) + Ticks(double(RL - 84 - B) + 5.5 * B);
    uint32_t status = ~0u;
    std::thread post([&] {
        HandlerClient other(ShockHandleCommand);
        status = other.Status(Play, {{3, 7}, {4, T}, {5, 0}, {6, F(0.0f)}});
    });
    ASSERT_TRUE(Eventually([] { return ShockBufferRecord.commandMailbox.pending.load() == 1; }));
    Double.allowed = Double.frames.load() + 3;
    ASSERT_TRUE(Eventually([] { return Double.atGate.load() == 1; }));
    EXPECT_EQ(ShockBufferRecord.commandMailbox.pending.load(), 1) << "taken before its time";
    EXPECT_EQ(FaultFlags.load(), faults | FaultHostAbort);
    EXPECT_EQ(FaultChannel.load(), 3);
    Double.allowed = -1;
    post.join();
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(FaultFlags.load(), FaultSurvivesReset);
    EXPECT_EQ(FaultChannel.load(), 0);
}

// With K = 2 the start is resolved to half a sample: the I/O thread is told
// the steps by which it shifts the stream.
TEST_F(ShockThreads, TimedPlayPublishesTheFractionalStartSteps) {
    Double.K = 2;
    Begin(128);
    UploadWave(0, std::vector<float>(128, 1.0f));
    Hold();
    uint32_t newest = c.Status(FrameTime);
    // Taken at the one frame the double may play, before the start time.
    ASSERT_EQ(PostHeld(Play, {{3, 1}, {4, newest + Ticks(100.4)}, {5, 0}, {6, F(0.0f)}}, 1), 1u);
    EXPECT_EQ(ShockIORecord.startSteps.load(), 1);  // round(2 x 0.6)
    Double.allowed = -1;
}

// With a drive on (here an armed trigger), the stop fades for at least 2 s
// and leaves the display setting as it found it.
TEST_F(ShockThreads, StopWithTheDriveOnTakesTheRampDownTime) {
    Begin(128);
    ASSERT_EQ(c.Status(Arm, {{3, 1}, {4, 0}, {5, 1}, {6, F(100.0f)}, {7, 0}, {8, 1}, {9, 0}}), 1u);
    ASSERT_TRUE(Eventually([] { return ((SlotDriveWord[0].load() | SlotDriveWord[1].load()) & DriveOn) != 0; }));
    Verbosity = 2;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Status(Stop), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(Verbosity.load(), 2);
    EXPECT_FALSE(ShockBufferRecord.control.handle.valid);
    EXPECT_EQ(StatRead(StatShockBufferStopTimeout), 0u);
    EXPECT_EQ(StatRead(StatShockIOStopTimeout), 0u);
    Verbosity = 1;
}

TEST_F(ShockThreads, StopBroadcastStopsWithoutAReply) {
    Begin(128);
    HandlerAnswer a;
    EXPECT_FALSE(c.Command(StopBroadcastCode, {}, &a));
    EXPECT_FALSE(ShockBufferRecord.control.handle.valid);
    EXPECT_EQ(ShockBufferRecord.primary, nullptr);
}

// Index and length checks in 64 bits: an index whose four-byte offset wraps
// 32 bits is refused, as is one past N; i = N with no payload is accepted.
TEST_F(ShockThreads, UploadBoundsAndClearingRules) {
    const int32_t N = 128;
    Begin(N);
    struct Case {
        int32_t index;
        size_t floats;
        uint32_t status;
    } cases[] = {
        {0, size_t(N), 1},        // 4i + L == 4N
        {1, size_t(N), 0},        // 4 bytes more
        {N, 0, 1},
        {N + 1, 0, 0},
        {-1, 1, 0},
        {0x20000000, 1, 0},       // 4i is 2^31
        {0x40000000, 1, 0},       // 4i wraps to 0
        {INT32_MAX, 0, 0},
    };
    for (const Case& k : cases) {
        c.Payload(Floats(std::vector<float>(k.floats, 3.0f)));
        EXPECT_EQ(c.Status(Upload, {{3, uint32_t(k.index)}, {4, 0}}), k.status) << k.index;
    }

    ShockBuffer& b = ShockBufferRecord;
    UploadWave(0, std::vector<float>(N, 1.0f));
    UploadWave(1, std::vector<float>(N, 2.0f));
    UploadWave(0, {7.0f}, 5);
    EXPECT_EQ(b.primary[5], 7.0f);
    EXPECT_EQ(b.secondary[5], 2.0f);
    // The secondary array at index 0 clears only itself.
    UploadWave(1, {4.0f});
    EXPECT_EQ(b.secondary[0], 4.0f);
    EXPECT_EQ(b.secondary[1], 0.0f);
    EXPECT_EQ(b.primary[1], 1.0f);
    // The primary array at index 0 clears both.
    UploadWave(0, {});
    EXPECT_EQ(b.primary[1], 0.0f);
    EXPECT_EQ(b.secondary[0], 0.0f);
}

TEST_F(ShockThreads, ReadCaptureBounds) {
    Begin(128);
    auto status = [&](int32_t ch, int32_t k, int32_t n) {
        return c.Status(ReadCapture, {{3, uint32_t(ch)}, {4, uint32_t(k)}, {5, uint32_t(n)}});
    };
    EXPECT_EQ(status(0, 0, 10), 0u) << "no capture yet";
    ASSERT_EQ(c.Status(Play, {{3, 1}, {4, 0}, {5, 0}, {6, F(0.0f)}}), 1u);
    ASSERT_TRUE(Eventually([&] { return int32_t(Word(ShockWordCaptured)) > RL - 2 * B; }));
    struct Case {
        int32_t channel, k, n;
        uint32_t status;
    } cases[] = {
        {0, 0, 10, 1},
        {3, RL - 10, 10, 1},        // k + n == RL
        {0, RL - 10, 11, 0},
        {4, 0, 10, 0},
        {-1, 0, 10, 0},
        {0, -1, 10, 0},
        {0, 0, 0, 0},
        {0, 0, -4, 0},
        {0, INT32_MAX - 10, 20, 0},  // k + n wraps 32 bits
        {0, 0, 262145, 0},           // 4n above the capacity
        {0, 0, 0x40000001, 0},       // 4n wraps 32 bits
    };
    for (const Case& k : cases) EXPECT_EQ(status(k.channel, k.k, k.n), k.status) << k.channel << " " << k.k << " " << k.n;
}

TEST_F(ShockThreads, FilterRulesAndLevelParameters) {
    Begin(128);
    ShockIO& io = ShockIORecord;
    // The channel rides in the high half of word 3, unsigned.
    EXPECT_EQ(c.Status(ChannelFilter, {{3, 0xFFFF0002u}, {4, F(10.0f)}}), 0u);
    for (int ch = 0; ch < ShockChannels; ++ch) EXPECT_EQ(io.channelFilter[ch].order.load(), 0);
    EXPECT_EQ(c.Status(ChannelFilter, {{3, 0x00010002u}, {4, F(10.0f)}, {5, F(1.0f)}, {6, F(1.5f)}, {7, F(2.0f)},
                                       {12, F(1.0f)}}),
              1u);
    EXPECT_EQ(io.channelFilter[1].order.load(), 2);
    EXPECT_EQ(io.channelFilter[1].cutoff.load(), 10.0);
    EXPECT_EQ(io.channelFilter[1].denominator[2].load(), 2.0);
    // Order 7: off, the rest kept.
    EXPECT_EQ(c.Status(ChannelFilter, {{3, 0x00010007u}, {4, F(99.0f)}}), 1u);
    EXPECT_EQ(io.channelFilter[1].order.load(), 0);
    EXPECT_EQ(io.channelFilter[1].cutoff.load(), 10.0);
    EXPECT_EQ(io.channelFilter[1].denominator[2].load(), 2.0);
    ShockBuffer& b = ShockBufferRecord;
    EXPECT_EQ(c.Status(TriggerFilter, {{3, 1}, {4, F(5.0f)}, {5, F(1.0f)}, {6, F(1.0f)}, {12, F(1.0f)}}), 1u);
    EXPECT_EQ(b.triggerFilter.order.load(), 1);
    EXPECT_EQ(c.Status(TriggerFilter, {{3, 0}, {4, F(7.0f)}}), 1u);
    EXPECT_EQ(b.triggerFilter.order.load(), 0);
    EXPECT_EQ(b.triggerFilter.cutoff.load(), 5.0);
    EXPECT_EQ(b.triggerFilterChanged.load(), 1);

    std::vector<std::pair<int, uint32_t>> words;
    for (int w = 3; w <= 11; ++w) words.push_back({w, F(float(w) * 1.5f)});
    EXPECT_EQ(c.Status(SetLevels, words), 1u);
    HandlerAnswer a;
    ASSERT_TRUE(c.Command(GetLevels, {}, &a));
    ASSERT_EQ(a.payload.size(), 36u);
    for (int w = 3; w <= 11; ++w) EXPECT_EQ(GetF32(a.payload.data() + 4 * (w - 3)), float(w) * 1.5f);
}

TEST_F(ShockThreads, CommandsThatNeedTheStreamAnswerWhileItRuns) {
    Begin(128);
    HandlerAnswer a;
    ASSERT_TRUE(c.Command(WaitResult, {}, &a));
    EXPECT_EQ(a.status, 2u);
    EXPECT_EQ(a.payload.size(), 24u);
    ASSERT_TRUE(c.Command(GetStatus, {}, &a));
    EXPECT_EQ(a.status, 1u);
    ASSERT_EQ(a.payload.size(), 192u);
    EXPECT_EQ(c.Status(Start), 0u) << "already running";
    // The configuration is fixed while the mode runs.
    EXPECT_EQ(c.Status(Configure, {{3, F(5000.0f)}, {5, 4096}, {6, 128}}), 0u);
    ASSERT_TRUE(c.Command(GetConfiguration, {}, &a));
    EXPECT_EQ(GetF32(a.payload.data()), Rate);
    EXPECT_EQ(GetI32(a.payload.data() + 8), 128);
    EXPECT_EQ(GetI32(a.payload.data() + 12), B);
    ASSERT_EQ(c.Status(Play, {{3, 1}, {4, 0}, {5, 0}, {6, F(2.5f)}}), 1u);
    EXPECT_EQ(ShockBufferRecord.outputLevel.load(), 2.5f);
    EXPECT_EQ(c.Status(StopOutput), 1u);
    EXPECT_EQ(ShockBufferRecord.outputLevel.load(), 0.0f);
}

}  // namespace

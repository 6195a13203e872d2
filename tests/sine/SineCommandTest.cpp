// The sine command set and the sweep thread in process, with a stand-in for
// the I/O thread that plays the frame slots: every row of the command table,
// the state rules, clamps and storage rules, the hand-overs and their
// time-outs, and the stop's ramp-down.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "board/Calibration.h"
#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/Status.h"
#include "dsp/DriveMonitor.h"
#include "net/ClockSync.h"
#include "tests/sine/SineFake.h"

namespace {

// The codes have gaps, and the first test sends some of them as unknown codes. Status is both a
// code here and a method of the client: c.Status(Start) sends Start and returns the answer's
// status word, while c.Command(Status, ...) sends the status read itself.
constexpr uint32_t Start = 0x55AA1000, Stop = 0x55AA1001, Profile = 0x55AA1002, DriveOff = 0x55AA1003,
                   RunCode = 0x55AA1004, Hold = 0x55AA1005, SweepRate = 0x55AA1006, Level = 0x55AA1007,
                   SetControl = 0x55AA1008, SetSweep = 0x55AA1009, GetControl = 0x55AA100A,
                   GetSweep = 0x55AA100B, Status = 0x55AA100C, SetPoint = 0x55AA100D, Channels = 0x55AA100E,
                   Captured = 0x55AA1015, SetRate = 0x55AA1016, GetRate = 0x55AA1017, Request = 0x55AA1019,
                   UpperLine = 0x55AA101A, ClearFaults = 0x55AA101B, Cycles = 0x55AA101C,
                   Reference = 0x55AA101D, PhaseTrack = 0x55AA101E, LowerLine = 0x55AA101F,
                   SecondLoop = 0x55AA1020, Results = 0x55AA1021;
// Samples a frame. SetUp pairs it with sub-blocks of 256, so four sub-blocks make a frame, and
// byte counts below follow from it: four channels of 1024 floats are 16 x 1024 bytes.
constexpr int32_t Frame = 1024;

// Gives the 32-bit word in which a command carries a float. Integer parameters go into the same
// word lists unconverted, so a float passed without this would be converted to an integer instead.
uint32_t F(float v) {
    return SineClient::F(v);
}

// The sweep and I/O records are process-wide objects that the server code works on directly. Tests
// look into them because many commands answer the same status whether or not they stored anything.
SineSweep* S() {
    return &SineSweepRecord;
}
SineIO* IO() {
    return &SineIORecord;
}

class Sine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ScalingInit();
        IOStateCreate();
        CalibrationDefaults();
        ClockSyncInit(&ClockSync);
        SineInit();
    }
    void SetUp() override {
        StatisticsClear();
        FaultFlags = 0;
        FaultChannel = 0;
        FakeIO.Reset();
        DriveMonitorReset(&DriveMonitor);
        IO()->ioProcedure = FakeSineIOThread;
        // SetRate answers 0 even when it takes the values, so this checks the exchange and not the
        // storage. Word 0 is the rate, 1 the maximum frequency, 3 the frame length and 4 the
        // sub-block length.
        ASSERT_EQ(c.Status(SetRate, {{0, F(40000.0f)}, {1, 20000}, {3, Frame}, {4, 256}}), 0u);
    }
    void TearDown() override {
        DriveMonitor.active = 0;
        if (Running()) c.Status(Stop);
        IO()->ioProcedure = FakeSineIOThread;
        FaultFlags = 0;
    }
    static bool Running() { return S()->control.handle.valid; }
    // A failed ASSERT in a helper returns from the helper alone, so a test whose start failed
    // still runs on and reports further failures.
    void Begin() { ASSERT_EQ(c.Status(Start), 1u); }
    template <typename Done>
    static bool Eventually(Done done) {
        // Polls about every millisecond for at least five seconds, then asks once more, so a
        // condition that came true during the last sleep still counts.
        for (int i = 0; i < 5000; ++i) {
            if (done()) return true;
            SleepMillis(1);
        }
        return done();
    }
    // Frames the stand-in has played since now.
    void Frames(int32_t n) {
        // Counts from the moment of the call: with 7 frames played, Frames(2) waits for 9. Tests
        // use it to let the sweep thread act on a change before they look at the result.
        int32_t until = FakeIO.frames.load() + n;
        ASSERT_TRUE(Eventually([&] { return FakeIO.frames.load() >= until; }));
    }
    SineClient c;
};

// Code word 0 is what tells an unknown code from a command refused by state, which echoes its own
// code with status 0.
TEST_F(Sine, CodesOutsideTheTableAnswerWithCodeWordZero) {
    for (uint32_t code : {0x55AA100Fu, 0x55AA1012u, 0x55AA1014u, 0x55AA1018u, 0x55AA1022u, 0x55AA1FFFu}) {
        SCOPED_TRACE(code);
        SineAnswer a;
        ASSERT_TRUE(c.Command(code, {}, &a));
        EXPECT_EQ(a.code, 0u);
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.length, 0u);
    }
}

TEST_F(Sine, WhileStoppedOnlyTheStatelessCommandsAnswer) {
    // Refused by state: status 0, no payload.
    for (uint32_t code : {Stop, Profile, DriveOff, RunCode, Hold, SweepRate, Level, SetControl, SetSweep, GetControl,
                          GetSweep, SetPoint, Channels, UpperLine, LowerLine, Reference, PhaseTrack, SecondLoop,
                          Request, ClearFaults, Cycles}) {
        SCOPED_TRACE(code);
        SineAnswer a;
        // The payload is a well-formed profile of one point, so that Profile is refused for the
        // stopped state and not for its data.
        ASSERT_TRUE(c.Command(code, {{0, 1}}, &a, ProfilePayload({{4, 1000, 10, 1, 0, 1e20f}})));
        EXPECT_EQ(a.code, code);
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.length, 0u);
    }
    SineAnswer a;
    ASSERT_TRUE(c.Command(Status, {}, &a));
    // A status read while stopped still sends its full block of 152 bytes, zeroed, so a host can
    // parse it the same way in both states.
    EXPECT_EQ(a.status, 0u);
    ASSERT_EQ(a.length, 152u);
    for (uint8_t b : a.payload) EXPECT_EQ(b, 0);
    ASSERT_TRUE(c.Command(Captured, {{0, 10}}, &a));
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.length, 10u);
    // These lengths lie outside what the command serves at all: 1048577 is one more than 2^20, and
    // -1 travels as 0xFFFFFFFF. A length inside the range, as the 10 above, is answered while
    // stopped with that many bytes and status 0.
    for (int32_t n : {0, -1, 1048577}) {
        ASSERT_TRUE(c.Command(Captured, {{0, uint32_t(n)}}, &a));
        EXPECT_EQ(a.length, 0u);
        EXPECT_EQ(a.status, 0u);
    }
    // Request was among the refused codes. Its answer has status 0 even when it is accepted, so
    // the untouched word is what shows the refusal.
    EXPECT_EQ(IO()->request.load(), 0);
}

TEST_F(Sine, StartAnswersFailedWhileTheIOThreadCannotStart) {
    IO()->ioProcedure = SineIOThread;
    EXPECT_EQ(c.Status(Start), 0u);
    EXPECT_FALSE(Running());
    EXPECT_EQ(c.Status(Start), 0u);
    EXPECT_EQ(c.Status(Stop), 0u);
}

TEST_F(Sine, RateAndLengthsAreClampedOnlyWhileStoppedAndReportedBack) {
    const float nan = std::nanf("");
    // A frame becomes a whole number of sub-blocks: 5000 with sub-blocks of 300 gives 16 x 300 =
    // 4800, 100 with 256 is raised to one sub-block, and 2000000000 with 1024 ends at 1023 x 1024
    // = 1047552. The last row is refused, so it expects the 40000, 64 and 64 that the row before
    // it stored; the order of the rows matters.
    struct Case {
        float rate;
        int32_t frame, block;
        float rateSeen;
        int32_t frameSeen, blockSeen;
    } cases[] = {
        {5000.0f, 5000, 300, 10000.0f, 4800, 300},
        {200000.0f, 100, 256, 108000.0f, 256, 256},
        {40000.0f, 2000000000, 1024, 40000.0f, 1047552, 1024},
        {40000.0f, -7, 10, 40000.0f, 64, 64},
        {nan, 4096, 2000, 40000.0f, 64, 64},  // a rate that is not a number: refused whole
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.frame);
        SineAnswer a;
        ASSERT_TRUE(
            c.Command(SetRate, {{0, F(k.rate)}, {1, 1234}, {3, uint32_t(k.frame)}, {4, uint32_t(k.block)}}, &a));
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.length, 0u);
        EXPECT_EQ(IO()->blockLength.load(), k.blockSeen);
        ASSERT_TRUE(c.Command(GetRate, {}, &a));
        ASSERT_EQ(a.length, 44u);
        EXPECT_EQ(a.status, ChannelScaling.calibrationSet.load() != 0 ? 1u : 2u);
        EXPECT_EQ(a.Float(0), k.rateSeen);
        EXPECT_EQ(a.Int(4), 1234);
        EXPECT_EQ(a.Int(8), k.frameSeen);
        EXPECT_EQ(a.Int(12), k.frameSeen);
    }
    // The table leaves frames of 64 samples behind, so the usual lengths are restored before the
    // start.
    ASSERT_EQ(c.Status(SetRate, {{0, F(40000.0f)}, {1, 20000}, {3, Frame}, {4, 256}}), 0u);
    Begin();
    EXPECT_EQ(c.Status(Start), 0u);
    // While running, SetRate gives the same status 0 as when it is taken, so the two record checks
    // that follow are what prove the refusal.
    EXPECT_EQ(c.Status(SetRate, {{0, F(20000.0f)}, {1, 1}, {3, 8192}, {4, 512}}), 0u);
    EXPECT_EQ(IO()->frameLength.load(), Frame);
    EXPECT_EQ(S()->maximumFrequency.load(), 20000.0f);
}

TEST_F(Sine, ProfileUploadsOfOneTo2050PointsAreTakenClampedAndTheRestRefused) {
    Begin();
    std::vector<ProfilePoint> points(2050, {4, 100, 50.0f, 1.0f, 0.5f, 2.0f});
    // A frequency above the maximum is lowered to it and the upload still succeeds, unlike a value
    // that is not finite, which refuses the whole profile.
    points[1].f = 30000.0f;  // above the maximum frequency (20000)
    ASSERT_EQ(c.Status(Profile, {}, ProfilePayload(points)), 1u);
    EXPECT_EQ(S()->profile.count, 2050);
    EXPECT_EQ(S()->profile.frequency[1], 20000.0f);
    EXPECT_EQ(S()->profile.upper[0], 2.0f);

    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // A point takes 24 bytes, so 2050 points are 49200 bytes: 23 is one byte short of a single
    // point and 49201 one byte past the largest profile. In the rows with a bad value the other
    // point is valid, so a partial store would show in the count.
    std::vector<std::vector<uint8_t>> refused = {
        ProfilePayload(std::vector<ProfilePoint>(2051, {4, 100, 50.0f, 1.0f, 0.5f, 2.0f})),
        ProfilePayload({{4, 100, 50.0f, 1.0f, 0, 1}, {0, 0, nan, 1.0f, 0, 1}}),
        ProfilePayload({{4, 100, 50.0f, inf, 0, 1}, {0, 0, 60.0f, 1.0f, 0, 1}}),
        std::vector<uint8_t>(23, 0),
        std::vector<uint8_t>(49201, 0),
    };
    for (auto& payload : refused) {
        SCOPED_TRACE(payload.size());
        EXPECT_EQ(c.Status(Profile, {}, payload), 0u);
        EXPECT_EQ(S()->profile.count, 2050);
    }
    // A shorter profile replaces the long one outright; the count falls from 2050 to 2 and nothing
    // of the old tail stays in use.
    ASSERT_EQ(c.Status(Profile, {}, ProfilePayload({{2, 1000, 10, 1, 0, 1e20f}, {0, 0, 20, 1, 0, 1e20f}})), 1u);
    EXPECT_EQ(S()->profile.count, 2);
}

// While the drive monitor plays, a hold is never confirmed: the upload still
// reaches the sweep only between two frames, never into arrays it reads.
TEST_F(Sine, AProfileUploadWhoseHoldIsNotConfirmedReachesTheSweepBetweenFrames) {
    Begin();
    ASSERT_EQ(c.Status(RunCode), 1u);
    DriveMonitor.active = 1;
    uint32_t timeouts = StatRead(StatSinePostTimeout);
    ASSERT_EQ(c.Status(Profile, {}, ProfilePayload({{4, 1000, 10, 1, 0, 1e20f}, {0, 0, 20, 1, 0, 1e20f}})), 1u);
    EXPECT_EQ(S()->profile.count, 2);
    EXPECT_EQ(S()->profile.frequency[1], 20.0f);
    EXPECT_GT(StatRead(StatSinePostTimeout), timeouts);  // the hold and the run timed out
    EXPECT_EQ(DriveMonitor.stopRequest.load(), 1);
}

TEST_F(Sine, SweepWindowWordsChangeOnlyWhenGiven) {
    Begin();
    // A frequency that is not positive, or an end action of -1, leaves the window at 0.01 to
    // 108000 Hz and the action at 0. The sweep rate has no such reserved values: the next command
    // stores -1 as a rate.
    EXPECT_EQ(c.Status(SweepRate, {{0, F(2.0f)}, {1, F(0.0f)}, {2, F(-5.0f)}, {3, uint32_t(-1)}}), 1u);
    EXPECT_EQ(S()->sweepRate.load(), 2.0f);
    EXPECT_EQ(S()->lowestFrequency.load(), 0.01f);
    EXPECT_EQ(S()->highestFrequency.load(), 108000.0f);
    EXPECT_EQ(S()->endAction.load(), 0);
    EXPECT_EQ(c.Status(SweepRate, {{0, F(-1.0f)}, {1, F(5.0f)}, {2, F(500.0f)}, {3, 1}}), 1u);
    EXPECT_EQ(S()->lowestFrequency.load(), 5.0f);
    EXPECT_EQ(S()->highestFrequency.load(), 500.0f);
    EXPECT_EQ(S()->endAction.load(), 1);
    // A rate or level that is not finite never reaches the sweep.
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(c.Status(SweepRate, {{0, F(bad)}}), 0u);
        EXPECT_EQ(c.Status(Level, {{0, F(bad)}}), 0u);
    }
    // Still the rate set before the loop, so the refused NaN and infinity changed nothing.
    EXPECT_EQ(S()->sweepRate.load(), -1.0f);
    EXPECT_EQ(c.Status(Level, {{0, F(0.5f)}}), 1u);
    EXPECT_EQ(S()->levelMultiplier.load(), 0.5f);
}

TEST_F(Sine, ControlParametersDeriveTheRatesAndReadBackWithoutFallRateA) {
    Begin();
    // In these rows rise B is the larger of words 5 and 6, fall B the larger of word 7 and rise B,
    // and fall A the smaller of word 7 and twice word 5. So 10, 30, 100 gives rises of 10 and 30
    // and falls of 20 and 100.
    struct Case {
        float w5, w6, w7;
        float riseA, riseB, fallA, fallB;
    } cases[] = {
        {10, 5, 15, 10, 10, 15, 15},
        {10, 30, 100, 10, 30, 20, 100},
        {30, 5, 10, 30, 30, 10, 30},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.w7);
        Words w;
        // Every word first gets its own value, index plus one, so that two swapped words show up
        // in the read-back. Words 5 to 7 are then replaced by the row's rates and word 11 by an
        // integer.
        for (int i = 0; i < 16; ++i) w.push_back({i, F(float(i + 1))});
        w[5].second = F(k.w5);
        w[6].second = F(k.w6);
        w[7].second = F(k.w7);
        w[11].second = 1;
        ASSERT_EQ(c.Status(SetControl, w), 1u);
        EXPECT_EQ(IO()->riseRateA.load(), k.riseA);
        EXPECT_EQ(IO()->riseRateB.load(), k.riseB);
        EXPECT_EQ(IO()->fallRateA.load(), k.fallA);
        EXPECT_EQ(IO()->fallRateB.load(), k.fallB);
        SineAnswer a;
        ASSERT_TRUE(c.Command(GetControl, {}, &a));
        ASSERT_EQ(a.length, 64u);
        EXPECT_EQ(a.status, 1u);
        for (int i : {0, 1, 2, 3, 4}) EXPECT_EQ(a.Float(4 * i), float(i + 1));
        // Words 5 to 7 of the answer hold the derived rates, not the words sent: the first row
        // sends 5 in word 6 and reads 10 back. Fall rate A has no word here and is checked in the
        // record alone.
        EXPECT_EQ(a.Float(20), k.riseA);
        EXPECT_EQ(a.Float(24), k.riseB);
        EXPECT_EQ(a.Float(28), k.fallB);
        for (int i : {8, 9, 10, 12, 13, 14, 15}) EXPECT_EQ(a.Float(4 * i), float(i + 1));
        EXPECT_EQ(a.Int(44), 1);
    }
    Words bad;
    for (int i = 0; i < 16; ++i) bad.push_back({i, F(1.0f)});
    bad[7].second = F(std::nanf(""));
    EXPECT_EQ(c.Status(SetControl, bad), 0u);
    // The value from the last row of the table, so the refused set did not reach the record.
    EXPECT_EQ(IO()->fallRateB.load(), 30.0f);
}

TEST_F(Sine, SweepParametersRoundTripAndDriveOffLatchesTheHostAbort) {
    Begin();
    Words w = {{0, F(0.5f)}, {1, F(2.0f)}, {2, F(3.0f)}, {3, F(4.0f)}, {4, F(5.0f)}, {5, F(6.0f)}, {6, 1},
               {7, F(1.5f)}};
    ASSERT_EQ(c.Status(SetSweep, w), 1u);
    SineAnswer a;
    ASSERT_TRUE(c.Command(GetSweep, {}, &a));
    ASSERT_EQ(a.length, 32u);
    EXPECT_EQ(a.status, 1u);
    for (int i : {0, 1, 2, 3, 4, 5, 7}) EXPECT_EQ(GetU32(a.payload.data() + 4 * i), w[i].second);
    EXPECT_EQ(a.Int(24), 1);
    Words nan = w;
    nan[1].second = F(std::nanf(""));
    EXPECT_EQ(c.Status(SetSweep, nan), 0u);
    Words inf = w;
    inf[3].second = F(std::numeric_limits<float>::infinity());  // no limit is a large finite one
    EXPECT_EQ(c.Status(SetSweep, inf), 0u);

    // While the sweep runs, the host abort stays latched (a held sweep
    // without a level multiplier clears it with the other faults).
    ASSERT_EQ(c.Status(RunCode), 1u);
    // Word 0 decides whether the host abort is latched. With 0 the level multiplier and the
    // tolerance check are still switched off, but no fault is raised.
    ASSERT_EQ(c.Status(DriveOff, {{0, 0}}), 1u);
    EXPECT_EQ(FaultFlags.load() & FaultHostAbort, 0u);
    EXPECT_EQ(S()->levelMultiplier.load(), 0.0f);
    EXPECT_EQ(S()->toleranceEnable.load(), 0);
    EXPECT_EQ(S()->upperToleranceScale.load(), 1.0f);
    ASSERT_EQ(c.Status(DriveOff, {{0, 1}}), 1u);
    // The sweep thread reduces the fault latch as it runs. Two frames give it the chance to drop
    // the abort wrongly before the check.
    Frames(2);
    EXPECT_NE(FaultFlags.load() & FaultHostAbort, 0u);
}

TEST_F(Sine, LimitLinesAreStoredWhole) {
    Begin();
    // Builds a payload of m laws, m frequencies and m levels, four bytes each, 12 m in all. For
    // three points the laws start at byte 0, the frequencies at 12 and the levels at 24.
    auto line = [](int32_t m) {
        Payload p;
        for (int i = 0; i < m; ++i) p.I(4);
        for (int i = 0; i < m; ++i) p.Fl(10.0f * float(i + 1));
        for (int i = 0; i < m; ++i) p.Fl(float(i + 1));
        return p.bytes;
    };
    for (uint32_t code : {UpperLine, LowerLine}) {
        SCOPED_TRACE(code);
        bool upper = code == UpperLine;
        SineLimitLine* l = upper ? &S()->upperLines[5] : &S()->lowerLines[5];
        auto kind = [&] { return (upper ? IO()->upperLineKind : IO()->lowerLineKind)[5].load(); };
        ASSERT_EQ(c.Status(code, {{0, 5}, {1, 2}, {2, 3}}, line(3)), 1u);
        EXPECT_EQ(kind(), 2);
        EXPECT_EQ(l->count.load(), 3);
        EXPECT_EQ(l->frequency[2], 30.0f);
        EXPECT_EQ(l->level[1], 2.0f);
        struct Row {
            uint32_t channel;
            int32_t kind, m;
            size_t bytes;
        } kept[] = {
            {5, 3, 3, 36},     // kind 3
            {5, 1, 3, 35},     // payload not 12 m
            {5, 1, 2051, 0},   // too many points
            {32, 1, 3, 36},    // channel 32
        };
        for (const Row& r : kept) {
            SCOPED_TRACE(r.channel);
            std::vector<uint8_t> payload = line(r.m);
            payload.resize(r.bytes);
            // Status 0 also answers a command that clears the line, so the kind and count checks
            // are needed to show that a refusal keeps the line stored before.
            EXPECT_EQ(c.Status(code, {{0, r.channel}, {1, uint32_t(r.kind)}, {2, uint32_t(r.m)}}, payload), 0u);
            EXPECT_EQ(kind(), 2);
            EXPECT_EQ(l->count.load(), 3);
        }
        // A frequency or level that is not a number refuses the line whole.
        for (size_t at : {size_t(12 + 4), size_t(24 + 8)}) {
            // Offset 16 is the second frequency, which becomes infinite, and offset 32 the third
            // level, which becomes NaN. Both lie behind good values, so a store made while still
            // checking would leave a mixed line.
            SCOPED_TRACE(at);
            std::vector<uint8_t> payload = line(3);
            const float bad = at < 24 ? std::numeric_limits<float>::infinity() : std::nanf("");
            std::memcpy(payload.data() + at, &bad, 4);
            EXPECT_EQ(c.Status(code, {{0, 5}, {1, 1}, {2, 3}}, payload), 0u);
            EXPECT_EQ(kind(), 2);
            EXPECT_EQ(l->count.load(), 3);
            EXPECT_EQ(l->level[1], 2.0f);
        }
        // One point, or kind 0, clears the line.
        EXPECT_EQ(c.Status(code, {{0, 5}, {1, 1}, {2, 1}}, line(1)), 0u);
        EXPECT_EQ(kind(), 0);
        EXPECT_EQ(l->count.load(), 0);
        ASSERT_EQ(c.Status(code, {{0, 5}, {1, 1}, {2, 2}}, line(2)), 1u);
        EXPECT_EQ(c.Status(code, {{0, 5}, {1, 0}, {2, 2}}, line(2)), 0u);
        EXPECT_EQ(kind(), 0);
        // Clearing also resets the remembered segment, so that the search in a later line does not
        // begin at a position belonging to the old table.
        EXPECT_EQ(l->lastSegment, -1);
    }
}

TEST_F(Sine, ChannelSetUpNeedsItsWholePayload) {
    Begin();
    // Three arrays follow one another: the enables, the control weights 0.5, 1.5 and so on, and
    // the second weights, 12 bytes a channel. The announced number of channels travels separately
    // in word 0, which is what lets the two disagree.
    auto setup = [](int32_t n, int32_t given) {
        Payload p;
        for (int i = 0; i < given; ++i) p.I(1);
        for (int i = 0; i < given; ++i) p.Fl(0.5f + float(i));
        for (int i = 0; i < given; ++i) p.Fl(2.0f);
        (void)n;
        return p.bytes;
    };
    Words w = {{0, 6}, {1, 2}, {2, 5}, {3, 0}, {4, 1}, {5, 1}, {6, 1}, {7, 2}, {8, 3}, {9, 0}, {10, 0},
               {11, F(2.0f)}, {12, F(1.0f)}, {13, F(1.0f)}, {14, F(1.0f)}};
    // Six channels announced, payload for five: nothing is stored.
    std::vector<uint8_t> shortPayload = setup(6, 5);
    // Five channels fill 60 bytes, and the resize pads them to 71, one byte under the 6 x 12 = 72
    // that six channels need.
    shortPayload.resize(72 - 1);
    EXPECT_EQ(c.Status(Channels, w, shortPayload), 0u);
    EXPECT_EQ(IO()->controlStrategy.load(), 0);
    EXPECT_EQ(IO()->controlWeight[0].load(), 1.0f);
    Words huge = w;
    // Twelve bytes times 0x7FFFFFFF does not fit 32 bits: the product wraps to -12, which a plain
    // comparison would find smaller than the 72 bytes given. The size check must refuse such a
    // count, and a negative one.
    huge[0].second = 0x7FFFFFFF;
    EXPECT_EQ(c.Status(Channels, huge, setup(6, 6)), 0u);
    EXPECT_EQ(c.Status(Channels, {{0, uint32_t(-1)}}, setup(6, 6)), 0u);

    ASSERT_EQ(c.Status(Channels, w, setup(6, 6)), 1u);
    EXPECT_EQ(IO()->controlStrategy.load(), 2);
    EXPECT_EQ(IO()->limitCheck.load(), 1);
    EXPECT_EQ(IO()->lowerHoldOff.load(), 0);
    EXPECT_EQ(IO()->openLoop.load(), 1);
    EXPECT_EQ(IO()->measurementType[0].load(), 0);
    EXPECT_EQ(IO()->conversionType[1].load(), 3);
    EXPECT_EQ(IO()->conversionFactor[0].load(), 2.0f);
    EXPECT_EQ(IO()->channelEnable[5].load(), 1);
    EXPECT_EQ(IO()->controlWeight[5].load(), 5.5f);
    EXPECT_EQ(IO()->secondWeight[5].load(), 2.0f);
    // Channels past the announced six are switched off and their weight set to 0, although channel
    // 0 had a weight of 1 before any set-up.
    EXPECT_EQ(IO()->channelEnable[6].load(), 0);
    EXPECT_EQ(IO()->controlWeight[6].load(), 0.0f);
    // More than 32 channels: the first 32 are taken.
    Words forty = w;
    forty[0].second = 40;
    // The arrays are spaced by the announced 40, not by the 32 taken. If the weights were read
    // from word 32 onwards, channel 31 would get word 63, the weight 23.5, in place of 31.5.
    ASSERT_EQ(c.Status(Channels, forty, setup(40, 40)), 1u);
    EXPECT_EQ(IO()->controlWeight[31].load(), 31.5f);
}

TEST_F(Sine, CapturedBlockComesWithItsRMSAndNeverBeyondItsLength) {
    FakeIO.inputAmplitude = 0.5f;
    Begin();
    Frames(4);
    ASSERT_TRUE(Eventually([] { return IO()->status[SineStatusCaptured].load() == 1; }));
    // No further frame is captured while the host reads.
    FakeIO.paused = true;
    SleepMillis(50);
    SineAnswer a;
    // More than the block holds (16 x frame bytes): refused, no payload.
    ASSERT_TRUE(c.Command(Captured, {{0, uint32_t(16 * Frame + 1)}}, &a));
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.length, 0u);
    ASSERT_TRUE(c.Command(Captured, {{0, uint32_t(16 * Frame)}}, &a));
    EXPECT_EQ(a.status, 1u);
    ASSERT_EQ(a.length, uint32_t(16 * Frame));
    // Reading the block takes it: the flag falls back to 0, so a host can tell a new capture from
    // one it has had.
    EXPECT_EQ(IO()->status[SineStatusCaptured].load(), 0u);
    // The channels lie one after another, each with a whole frame. Channel ch carries a sine of
    // amplitude 0.5 (ch + 1), so its RMS is that over the square root of 2: about 0.354 for the
    // first and 1.414 for the fourth.
    for (int ch = 0; ch < 4; ++ch) {
        double sum = 0;
        for (int k = 0; k < Frame; ++k) sum += std::pow(a.Float(4 * (ch * Frame + k)), 2);
        EXPECT_NEAR(std::sqrt(sum / Frame), 0.5 * (ch + 1) / std::sqrt(2.0), 0.01) << ch;
    }
    ASSERT_TRUE(c.Command(Status, {}, &a));
    FakeIO.paused = false;
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(a.Float(128 + 4 * ch), 0.5 * (ch + 1) / std::sqrt(2.0), 0.01);
}

TEST_F(Sine, StatusReadSendsTheQueuedHistoryOnce) {
    Begin();
    // The queue is shared with other threads, so the count and its rows are written under the
    // status mutex, as one change.
    MutexLock(&IO()->statusMutex);
    IO()->historyCount = 3;
    for (int r = 0; r < 3; ++r) IO()->history[r][0] = uint32_t(100 + r);
    MutexUnlock(&IO()->statusMutex);
    SineAnswer a;
    ASSERT_TRUE(c.Command(Status, {}, &a));
    EXPECT_EQ(a.status, 3u);
    // Each queued row adds 88 bytes after the fixed 152, here 3 x 88 = 264, and the status word
    // gives the number of rows. The read empties the queue, so the second one gets the fixed part
    // alone.
    ASSERT_EQ(a.length, 152u + 264u);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(a.Int(152 + 88 * r), 100 + r);
    ASSERT_TRUE(c.Command(Status, {}, &a));
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.length, 152u);
}

TEST_F(Sine, IOWordsRequestClearFaultsCyclesAndResults) {
    Begin();
    // Request, ClearFaults and Cycles answer 0 even when carried out, so their effect is checked
    // in the record.
    EXPECT_EQ(c.Status(Request), 0u);
    EXPECT_EQ(IO()->request.load(), 1);
    // Values other than 0 go in first; otherwise the check after ClearFaults would pass even if
    // the command left these words alone.
    for (int w = 0; w <= 4; ++w) IO()->status[w].store(7);
    EXPECT_EQ(c.Status(ClearFaults), 0u);
    EXPECT_EQ(IO()->clearFaults.load(), 1);
    for (int w = 0; w <= 4; ++w) EXPECT_EQ(IO()->status[w].load(), 0u);
    EXPECT_EQ(c.Status(Cycles, {{0, F(12.5f)}}), 0u);
    EXPECT_EQ(IO()->cyclePreset.load(), 12.5f);
    SineAnswer a;
    ASSERT_TRUE(c.Command(Results, {}, &a));
    EXPECT_EQ(a.status, 2u);
    ASSERT_EQ(a.length, 24u);
    for (uint8_t b : a.payload) EXPECT_EQ(b, 0);
    Words second = {{0, F(90.0f)}, {1, F(0.1f)}, {2, F(10.0f)}, {3, F(5.0f)}, {4, F(50.0f)}, {5, F(4.0f)}, {6, 3}};
    ASSERT_EQ(c.Status(SecondLoop, second), 1u);
    EXPECT_EQ(IO()->secondTargetPhase.load(), 90.0f);
    EXPECT_EQ(IO()->secondMode.load(), 3);
    second[2].second = F(std::nanf(""));
    EXPECT_EQ(c.Status(SecondLoop, second), 0u);
}

TEST_F(Sine, ReferenceAndPhaseTrackingStorageRules) {
    Begin();
    // Word 0 of 0x10202 comes out as reference channel 2, phase channel 2 and the reset flag. The
    // multiple of 4 is kept because a reference is in use.
    ASSERT_EQ(c.Status(Reference, {{0, 0x10202}, {1, F(-0.5f)}, {2, F(0.0f)}, {3, 4}, {4, F(0.25f)}, {6, 10},
                                   {7, 5}, {8, F(0.01f)}, {9, F(0.02f)}, {10, F(0.1f)}, {11, F(0.2f)}}),
              1u);
    EXPECT_EQ(S()->referenceChannel.load(), 2);
    EXPECT_EQ(S()->phaseChannel.load(), 2);
    EXPECT_EQ(S()->referenceReset.load(), 1);
    EXPECT_EQ(S()->frequencyMultiple.load(), 4);
    EXPECT_EQ(S()->averagingBlocks.load(), 10);
    EXPECT_EQ(S()->phaseWindow.load(), 0.2f);
    // Off: channels -1, multiple 1, the reset flag kept.
    ASSERT_EQ(c.Status(Reference, {{0, uint32_t(-1)}, {3, 4}, {1, F(-1.0f)}}), 1u);
    EXPECT_EQ(S()->referenceChannel.load(), -1);
    EXPECT_EQ(S()->phaseChannel.load(), -1);
    EXPECT_EQ(S()->frequencyMultiple.load(), 1);
    EXPECT_EQ(S()->referenceReset.load(), 1);
    EXPECT_EQ(S()->armThreshold.load(), -1.0f);

    // The low four bits carry the mode, so 0x12 selects 2. Without bit 0x20 the 9.0 in word 4 is
    // ignored and the gain stays 0.01; the next command, 0x2F, has the bit and changes it to 0.5.
    ASSERT_EQ(c.Status(PhaseTrack, {{0, 0x12}, {1, 3}, {2, 4}, {3, F(1.0f)}, {4, F(9.0f)}}), 1u);
    EXPECT_EQ(S()->trackMode.load(), 2);
    EXPECT_EQ(S()->trackChannelA.load(), 3);
    EXPECT_EQ(S()->trackTarget.load(), 1.0f);
    EXPECT_EQ(S()->trackGain.load(), 0.01f);  // bit 0x20 not set
    ASSERT_EQ(c.Status(PhaseTrack, {{0, 0x2F}, {4, F(0.5f)}, {5, F(0.1f)}, {6, F(0.2f)}, {7, F(5.0f)},
                                    {8, F(500.0f)}}),
              1u);
    EXPECT_EQ(S()->trackMode.load(), 2);  // 0xF keeps the mode
    EXPECT_EQ(S()->trackGain.load(), 0.5f);
    EXPECT_EQ(S()->trackHighest.load(), 500.0f);
}

TEST_F(Sine, APostTheThreadDoesNotTakeTimesOutCountedAndIsWithdrawn) {
    Begin();
    FakeIO.takeControl = false;
    Words w;
    for (int i = 0; i < 16; ++i) w.push_back({i, F(1.0f)});
    uint32_t before = StatRead(StatSinePostTimeout);
    EXPECT_EQ(c.Status(SetControl, w), 0u);
    EXPECT_EQ(StatRead(StatSinePostTimeout), before + 1);
    // Answered 0: the thread, willing again, finds nothing to take.
    EXPECT_EQ(IO()->controlMailbox.pending.load(), 0);
}

TEST_F(Sine, RunAndHoldDropTheirRequestWhileTheMonitorPlays) {
    Begin();
    DriveMonitor.active = 1;
    uint32_t before = StatRead(StatSinePostTimeout);
    EXPECT_EQ(c.Status(RunCode), 0u);
    EXPECT_EQ(StatRead(StatSinePostTimeout), before + 1);
    // The request is taken back after the time-out; left pending, it would start the sweep by
    // itself once the monitor ended.
    EXPECT_EQ(S()->runMailbox.pending.load(), 0);
    EXPECT_EQ(DriveMonitor.stopRequest.load(), 1);
    DriveMonitor.active = 0;
    EXPECT_EQ(c.Status(RunCode), 1u);
    EXPECT_EQ(c.Status(Hold), 1u);
}

TEST_F(Sine, StopRampsDownAtRaisedRatesBeforeItStopsTheThreads) {
    Begin();
    Words w;
    for (int i = 0; i < 16; ++i) w.push_back({i, F(1.0f)});
    // These give fall rates of 15 and a rise rate A of 10, all under the 40 dB/s expected at the
    // end, so the final values can only come from the stop.
    w[5].second = F(10.0f);
    w[6].second = F(10.0f);
    w[7].second = F(15.0f);
    ASSERT_EQ(c.Status(SetControl, w), 1u);
    ASSERT_EQ(c.Status(SetSweep, {{0, F(1.0f)}, {1, F(1.0f)}, {3, F(1e20f)}, {4, F(1e20f)}, {5, F(1e20f)},
                                  {7, F(1.0f)}}),
              1u);
    FakeIO.driveLevel = 0.5f;
    Frames(3);
    EXPECT_EQ(c.Status(Stop), 1u);
    EXPECT_FALSE(Running());
    EXPECT_FALSE(IO()->control.thread.alive.load());
    // The I/O side was told to ramp down before the threads stopped, with
    // the fall rates raised to 40 dB/s and the rise rate A not below them.
    EXPECT_GE(FakeIO.rampDownSeenAt.load(), 0);
    EXPECT_EQ(IO()->fallRateB.load(), 40.0f);
    EXPECT_EQ(IO()->fallRateA.load(), 40.0f);
    EXPECT_EQ(IO()->riseRateA.load(), 40.0f);
    EXPECT_EQ(S()->levelMultiplier.load(), 0.0f);
    EXPECT_EQ(S()->sweepRate.load(), 0.0f);
}

// The stop always asks the I/O thread to ramp down, the drive at the floor
// or not: the level published at a frame's end lags (in the first frame of a
// drive it still reads 0), so it decides nothing. The stop broadcast does
// the same and replies nothing.
TEST_F(Sine, StopAlwaysAsksForTheRampAndTheStopBroadcastRepliesNothing) {
    Begin();
    // Put in the record directly, below 40, so that the check after Stop shows the raised rate
    // even though no control parameters were sent.
    IO()->fallRateB.store(15.0f);
    EXPECT_EQ(c.Status(Stop), 1u);
    EXPECT_FALSE(Running());
    EXPECT_GE(FakeIO.rampDownSeenAt.load(), 0);
    EXPECT_EQ(IO()->fallRateB.load(), 40.0f);

    Begin();
    FakeIO.driveLevel = 0.5f;
    Frames(3);
    CommandHeader h{};
    h.code = StopBroadcastCode;
    std::vector<char> buffer(CommandBufferBytes);
    // The broadcast goes straight to the handler in this thread. The handler returns once the
    // threads have ended, so Running can be checked at once, and the client must have received
    // nothing.
    SineHandleCommand(-1, &h, buffer.data(), CommandPayloadCapacity);
    EXPECT_FALSE(Running());
    EXPECT_GE(FakeIO.rampDownSeenAt.load(), 0);
    EXPECT_TRUE(c.Silent());
}

// A drive that plays while every frame-end level still reads 0 (the first
// frame of a long frame): the stop waits until the sub-blocks report that
// nothing plays any more before it stops the threads.
TEST_F(Sine, StopWaitsForTheSubBlocksNotTheFrameEndLevel) {
    Begin();
    FakeIO.publishFrameLevel = false;
    FakeIO.driveLevel = 0.5f;
    // Stop is sent only after a sub-block has played the level. Before that nothing would be
    // playing, and the wait under test could end at once for the wrong reason.
    EXPECT_TRUE(Eventually([] { return IO()->playedAmplitude.load() == 0.5f; }));
    EXPECT_EQ(IO()->publishedDriveLevel[0].load(), 0.0f);
    EXPECT_EQ(c.Status(Stop), 1u);
    EXPECT_FALSE(Running());
    EXPECT_GE(FakeIO.rampDownSeenAt.load(), 0);
    EXPECT_EQ(IO()->playedAmplitude.load(), 0.0f);  // the last sub-block played nothing
    // One silent sub-block is not enough: the quiet ones must reach the drain count, so that what
    // was queued before them has been played out too.
    EXPECT_GE(IO()->quietSubBlocks.load(), IO()->drainSubBlocks.load());
}

// A level that never falls: the stop gives up and stops the threads (a
// broken stream must not hold the server). Its wait counts the stream, not
// the clock: it ends when no sub-block has played for a while (the stand-in
// paused mid-frame), or once the stream has played minutes more than its
// queue (here 10 kHz with 1,024-sample sub-blocks: about 2,900 sub-blocks,
// which the stand-in plays in a few seconds).
TEST_F(Sine, StopGivesUpWaitingForALevelThatNeverFalls) {
    for (bool stalls : {false, true}) {
        SCOPED_TRACE(stalls ? "the stream stalls" : "the stream goes on");
        FakeIO.Reset();
        ASSERT_EQ(c.Status(SetRate, {{0, F(10000.0f)}, {1, 2000}, {3, Frame}, {4, 1024}}), 0u);
        Begin();
        FakeIO.driveLevel = 0.5f;
        FakeIO.fallOnRampDown = false;
        Frames(3);
        if (stalls) FakeIO.paused = true;
        EXPECT_EQ(c.Status(Stop), 1u);
        EXPECT_FALSE(Running());
        if (!stalls) {
            EXPECT_GT(FakeIO.controlTaken.load(), 10);  // posted again and again meanwhile
        }
    }
}

// While the drive monitor plays, the sine level control holds still: the
// stop ends the monitor on its own ramp (its stop request, then the wait
// until it is idle) before it waits for the sine's ramp and stops the
// threads.
TEST_F(Sine, StopEndsTheDriveMonitorBeforeTheThreads) {
    Begin();
    FakeIO.driveLevel = 0.5f;
    Frames(3);
    FakeIO.monitorObeysStop = true;
    DriveMonitor.active = 1;
    EXPECT_EQ(c.Status(Stop), 1u);
    EXPECT_FALSE(Running());
    EXPECT_EQ(DriveMonitor.stopRequest.load(), 1);
    EXPECT_EQ(DriveMonitor.active.load(), 0);
    EXPECT_GE(FakeIO.monitorStoppedAt.load(), 0);
    EXPECT_GE(FakeIO.rampDownSeenAt.load(), 0);
}

TEST_F(Sine, SetPointRefusesANonNumberAndGlidesWhileHeld) {
    Begin();
    ASSERT_EQ(c.Status(Profile, {}, ProfilePayload({{4, 1000, 100, 1, 0, 1e20f}, {0, 0, 300, 1, 0, 1e20f}})), 1u);
    EXPECT_EQ(c.Status(SetPoint, {{0, 0}, {1, F(std::nanf(""))}, {2, F(1.0f)}}), 0u);
    EXPECT_EQ(c.Status(SetPoint, {{0, 0}, {1, F(std::numeric_limits<float>::infinity())}, {2, F(1.0f)}}), 0u);
    ASSERT_EQ(c.Status(SetPoint, {{0, 0}, {1, F(50000.0f)}, {2, F(1.0f)}}), 1u);
    // The set point is bounded by the maximum frequency from SetRate, not by the profile, which
    // ends at 300 Hz.
    EXPECT_EQ(S()->setPointFrequency.load(), 20000.0f);  // clamped to the maximum frequency
    ASSERT_EQ(c.Status(SetPoint, {{0, 0}, {1, F(150.0f)}, {2, F(1.0f)}}), 1u);
    Frames(4);
    auto log = FakeIO.Log();
    ASSERT_FALSE(log.empty());
    // Four frames are enough for the glide to end, and it must land exactly on the requested
    // frequency, not merely near it.
    EXPECT_EQ(log.back().values.driveFrequency, 150.0f);
    EXPECT_EQ(log.back().driveWord, 0u);  // held
}

TEST_F(Sine, RunSweepsHoldStandsAndTheSlotsCarryTheFrame) {
    Begin();
    ASSERT_EQ(c.Status(Profile, {}, ProfilePayload({{4, 200, 100, 1, 0.5f, 2}, {0, 0, 300, 1, 0.5f, 2}})), 1u);
    ASSERT_EQ(c.Status(SetSweep, {{0, F(2.0f)}, {1, F(1.5f)}, {3, F(1e20f)}, {4, F(1e20f)}, {5, F(1e20f)},
                                  {7, F(1.0f)}}),
              1u);
    ASSERT_EQ(c.Status(SweepRate, {{0, F(1.0f)}, {3, 0}}), 1u);
    ASSERT_EQ(c.Status(RunCode), 1u);
    // The profile lasts 200 ms, which is 8000 samples or 7.8 frames, so twelve frames carry the
    // sweep past its upper end before the hold.
    Frames(12);
    ASSERT_EQ(c.Status(Hold), 1u);
    Frames(3);
    auto log = FakeIO.Log();
    bool swept = false, ended = false;
    float held = -1.0f;
    for (const FakeFrame& f : log) {
        if (f.driveWord & SineSweeping) {
            swept = true;
            // The profile's level 1 times the first two words of SetSweep, 2 x 1.5 = 3.
            EXPECT_FLOAT_EQ(f.values.demand, 3.0f);
            // The end flag is collected over the sweeping frames because the hold clears the drive
            // word, so the last frame no longer shows it.
            ended = ended || (f.driveWord & SineUpperEnd);
        }
    }
    EXPECT_TRUE(swept);
    EXPECT_TRUE(ended);  // 200 ms is under eight frames of 1024 at 40 kHz
    EXPECT_EQ(log.back().driveWord, 0u);
    held = log.back().values.driveFrequency;
    // With end action 0 the sweep stops at the last profile point, and the hold keeps it there,
    // not back at 100 Hz.
    EXPECT_EQ(held, 300.0f);
    Frames(2);
    EXPECT_EQ(FakeIO.Log().back().values.driveFrequency, held);
}

TEST_F(Sine, TheWorkerReducesTheFaultLatch) {
    Begin();
    FaultFlags = 0x1 | 0x1000 | 0x4000;
    // Held with no level multiplier: everything but 0x1000 and 0x4000 goes.
    EXPECT_TRUE(Eventually([] { return FaultFlags.load() == 0x5000u; }));
    // A run request taken with no level multiplier keeps only 0x1000.
    ASSERT_EQ(c.Status(RunCode), 1u);
    // Can be read without waiting: Run answers 1 only when the sweep has taken the request, and
    // the latch is reduced as it is taken.
    EXPECT_EQ(FaultFlags.load(), 0x1000u);
}

TEST_F(Sine, TheSweepPublishesItsUnitStateWhileItRuns) {
    Begin();
    ASSERT_EQ(c.Status(Profile, {}, ProfilePayload({{2, 10000, 100, 1, 0, 1e20f}, {0, 0, 1000, 1, 0, 1e20f}})),
              1u);
    ASSERT_EQ(c.Status(SweepRate, {{0, F(1.0f)}, {3, 1}}), 1u);
    ASSERT_EQ(c.Status(RunCode), 1u);
    Frames(4);
    int32_t state[UnitStateWords];
    int32_t flags;
    // The flag and the state words are copied under one lock, so that they come from the same
    // publication while the sweep goes on writing.
    MutexLock(&ClockSync.unitStateLock);
    flags = ClockSync.flagWord;
    std::memcpy(state, ClockSync.unitState, sizeof state);
    MutexUnlock(&ClockSync.unitStateLock);
    EXPECT_EQ(flags, UnitFlagSine);
    EXPECT_EQ(state[1] & 3, 3);  // logarithmic law, end action set
    // These words hold the bits of floats inside an integer array, so they are copied out as
    // bytes; a cast would convert the number instead.
    float f, target, phase, step;
    std::memcpy(&f, &state[2], 4);
    std::memcpy(&target, &state[3], 4);
    std::memcpy(&phase, &state[4], 4);
    std::memcpy(&step, &state[5], 4);
    EXPECT_GT(f, 100.0f);
    // Four frames are 0.1 s, and at a decade in 10 s the sweep has then reached about 102.4 Hz.
    // The bound of 200 Hz comes after about 3 s, which leaves room for a slow machine.
    EXPECT_LT(f, 200.0f);
    EXPECT_GT(target, f);
    EXPECT_GE(phase, 0.0f);
    EXPECT_LT(phase, 256.0f);
    // The logarithmic step for one sample: ln 10 spread over 10 s x 40000 samples, about 5.76e-6.
    EXPECT_NEAR(step, std::log(10.0) / (10.0 * 40000.0), 1e-9);
    // Stamp: the slot's frame stamp plus the frame (and the I/O delay) in ticks.
    double ticks = (Frame + 256) / 40000.0 * 83333250.0;
    EXPECT_EQ((uint32_t(state[0]) - uint32_t(std::llround(ticks))) % 1000u, 0u);
    EXPECT_EQ(ClockSync.fastSend.load(), 1);
    // Stopping also withdraws the sine flag, so the published state no longer claims a running
    // sweep.
    c.Status(Stop);
    MutexLock(&ClockSync.unitStateLock);
    EXPECT_EQ(ClockSync.flagWord, 0);
    MutexUnlock(&ClockSync.unitStateLock);
}

TEST_F(Sine, AnArmedDriveMonitorIsConfiguredAndFlaggedInTheSlots) {
    Begin();
    // Arming is all the test does; the sweep thread has to notice the state, configure the monitor
    // and set it active.
    DriveMonitor.state = MonitorArmed;
    ASSERT_TRUE(Eventually([] { return DriveMonitor.active.load() == 1; }));
    Frames(3);
    EXPECT_EQ(FakeIO.Log().back().values.monitorRunning, 1);
    // A run request while it plays asks it to stop and waits.
    EXPECT_EQ(c.Status(RunCode), 0u);
    EXPECT_EQ(DriveMonitor.stopRequest.load(), 1);
    DriveMonitorReset(&DriveMonitor);
    Frames(3);
    EXPECT_EQ(FakeIO.Log().back().values.monitorRunning, 0);
}

}  // namespace

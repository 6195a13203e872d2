// Sine-on-random tones in process: the tracking filter and oscillator against
// numpy/scipy, the burst envelope, the ceilings, and a tone closing its loop
// over a synthetic plant (response = gain x the waveform of two calls back,
// three when the board exchange is pipelined, forty-one behind the board's
// output queue).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "core/FaultLatch.h"
#include "core/Primitives.h"
#include "core/Process.h"
#include "modes/random/Random.h"
#include "modes/random/RandomTones.h"
#include "tests/random/Fixtures.h"

namespace {

using randomfixtures::Get;

// A held schedule: two equal segments at frequency f and level 1, gain g.
void HoldSchedule(SineTone* t, int32_t P, double Fs, double f, double gain) {
    ScheduleSegment seg[2] = {{SegmentLinear, 1.0f, float(f), 1.0f}, {SegmentLinear, 1.0f, float(f), 1.0f}};
    ScheduleBuild(&t->schedule, seg, 2, double(P) / Fs);
    t->segmentCount.store(2);
    t->gain.store(float(gain));
    t->frequency.store(float(f));
    t->scheduledAmplitude.store(float(gain));
    t->scheduleRunning.store(1);
}

// The control words of 0x55AA2019 (w4 .. w10) into the tone.
void ControlWords(SineTone* t, const float (&w)[7], double period) {
    ToneControlWords k = ToneControlFromWords(w, period);
    t->estimateGain.store(k.estimateGain);
    t->trackingGain.store(k.trackingGain);
    t->trackingLimit.store(k.trackingLimit);
    t->upFactor.store(k.upFactor);
    t->stepDownFactor.store(k.stepDownFactor);
    t->downFactor.store(k.downFactor);
    t->relativeBandwidth.store(k.relativeBandwidth);
    t->bandwidthLimit.store(k.bandwidthLimit);
}

// A tone with its ring of work arrays, as the I/O thread sets it up; lag 3
// as with the pipeline flag.
struct ToneRig {
    explicit ToneRig(int32_t packet, double rate, int32_t lag = 2)
        : P(packet), Fs(rate), work(3, std::vector<float>(4 * packet)) {
        RandomToneClear(&tone);
        for (int i = 0; i < 3; ++i) tone.work[i] = work[i].data();
        tone.responseLag = lag;
        tone.phaseStep = 2.0 * M_PI / Fs;
        tone.tableStep = 256.0 / Fs;
        tone.updatePeriod.store(double(P) / Fs);
        ones.assign(P, 1.0f);
    }
    void Hold(double f, double gain) { HoldSchedule(&tone, P, Fs, f, gain); }
    int Run(float* drive, const float* response, int locked, int armed, float* lineCount = nullptr,
            float* driveGain = nullptr, int32_t lines = 0, double T = 0.0) {
        return SineToneProcess(drive, response, P, lineCount, lines, T, driveGain, &tone, locked, armed,
                               ones.data(), -1, -1);
    }
    int32_t P;
    double Fs;
    std::vector<std::vector<float>> work;
    std::vector<float> ones;
    SineTone tone;
};

class RandomTones : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ScalingInit(); }
    void SetUp() override { FaultClearAtTestStart(); }
    void TearDown() override { FaultClearAtTestStart(); }
};

// The tracking filter over one packet from zeroed states, against the same
// recursion run as a state-space system by scipy, below and above a quarter
// of the rate (where the second gain changes its form).
TEST_F(RandomTones, TrackingFilterMatchesStateSpaceReference) {
    auto fx = randomfixtures::Read("tones.txt");
    for (const char* name : {"filter", "filter_high"}) {
        SCOPED_TRACE(name);
        const std::string n(name);
        const auto& prm = Get(fx, n + "_params");
        ASSERT_EQ(prm.size(), 5u);
        int32_t P = int32_t(prm[4]);
        const auto& W = Get(fx, n + "_W");
        const auto& y = Get(fx, n + "_response");
        const auto& states = Get(fx, n + "_states");
        ASSERT_EQ(W.size(), size_t(4 * P));
        ASSERT_EQ(y.size(), size_t(P));
        ASSERT_EQ(states.size(), 15u);
        ToneRig rig(P, prm[0]);
        rig.tone.relativeBandwidth.store(prm[2]);
        rig.tone.bandwidthLimit.store(prm[3]);
        rig.tone.frequency.store(float(prm[1]));
        rig.tone.driveAmplitude.store(0.25f);
        for (int32_t i = 0; i < 4 * P; ++i) rig.work[0][i] = float(W[i]);
        std::vector<float> response(y.begin(), y.end()), drive(P, 0.0f);
        rig.Run(drive.data(), response.data(), 0, 0);
        for (int k = 0; k < 15; ++k) EXPECT_NEAR(rig.tone.filter[k], states[k], 1e-9 * (1.0 + std::fabs(states[k]))) << k;
        EXPECT_NEAR(rig.tone.measuredAmplitude.load(), Get(fx, n + "_M").at(0), 1e-6);
    }
}

// The table oscillator against numpy's sine: linear interpolation of the
// 256-step table stays within about 7.5e-5 of full scale.
TEST_F(RandomTones, OscillatorFollowsTheSine) {
    auto fx = randomfixtures::Read("tones.txt");
    const auto& prm = Get(fx, "osc_params");
    const auto& expected = Get(fx, "osc_expected");
    ASSERT_EQ(prm.size(), 5u);
    int32_t P = int32_t(prm[4]);
    ASSERT_EQ(expected.size(), size_t(P));
    for (int32_t lag : {2, 3}) {
        SCOPED_TRACE(lag);
        ToneRig rig(P, prm[0], lag);
        rig.tone.frequency.store(float(prm[1]));
        rig.tone.driveAmplitude.store(float(prm[3]));
        std::vector<float> drive(P, 0.0f), response(P, 0.0f);
        rig.Run(drive.data(), response.data(), 0, 0);
        double worst = 0.0;
        for (int32_t i = 0; i < P; ++i) worst = std::max(worst, std::fabs(drive[i] - expected[i]));
        EXPECT_LT(worst, 8e-5 * prm[3]);
        EXPECT_GT(worst, 0.0);
        // The auxiliary output reads the packet just played: its sine column
        // times the amplitude is the drive sample for sample, call after
        // call around the ring.
        for (int call = 0; call < 4; ++call) {
            if (call > 0) {
                std::fill(drive.begin(), drive.end(), 0.0f);
                rig.Run(drive.data(), response.data(), 0, 0);
            }
            const float* aux = ToneAuxWaveform(&rig.tone);
            for (int32_t i = 0; i < P; ++i) ASSERT_FLOAT_EQ(aux[4 * i] * float(prm[3]), drive[i]) << call << " " << i;
        }
    }
}

// A frequency that is not a number never reaches the table index; the drive
// stays finite.
TEST_F(RandomTones, NonFiniteFrequencyLeavesTheOscillatorFinite) {
    for (float f : {NAN, INFINITY, -5.0f}) {
        ToneRig rig(64, 10000.0);
        rig.tone.frequency.store(f);
        rig.tone.driveAmplitude.store(0.5f);
        std::vector<float> drive(64, 0.0f), response(64, 0.0f);
        rig.Run(drive.data(), response.data(), 0, 0);
        for (float d : drive) EXPECT_TRUE(std::isfinite(d));
        EXPECT_TRUE(rig.tone.phase >= 0.0f && rig.tone.phase < 256.0f);
    }
}

// A synthetic plant answering the waveform of lag calls back with a gain
// (two calls; three when the exchange is pipelined): the transfer estimate
// converges to the gain, the response to the scheduled amplitude, and the
// drive amplitude to their ratio.
// A tracking bandwidth limit (w8) of 0 or below is no limit: the tone still
// measures and closes its loop as with a limit of 100 Hz.
TEST_F(RandomTones, ClosedLoopConvergesOnSyntheticPlant) {
    const int32_t P = 64;
    const double Fs = 10000.0, gain = 2.5, S = 0.5;
    for (float w8 : {100.0f, 0.0f, -5.0f})
    for (int32_t lag : {2, 3}) {
        SCOPED_TRACE(testing::Message() << "w8 " << w8 << " lag " << lag);
        ToneRig rig(P, Fs, lag);
        rig.Hold(300.0, S);
        ControlWords(&rig.tone, {float(S), 2.0f, 5.0f, 0.1f, w8, 20.0f, 60.0f}, double(P) / Fs);
        rig.tone.ceiling = 10.0;
        rig.tone.enabled.store(1);
        // played[k % (lag + 1)] is this call's drive; the response is lag calls back.
        std::vector<std::vector<float>> played(lag + 1, std::vector<float>(P, 0.0f));
        std::vector<float> response(P, 0.0f);
        for (int k2 = 0; k2 < 3000; ++k2) {
            const std::vector<float>& back = played[(k2 + 1) % (lag + 1)];
            for (int32_t i = 0; i < P; ++i) response[i] = float(gain * back[i]);
            std::vector<float>& now = played[k2 % (lag + 1)];
            std::fill(now.begin(), now.end(), 0.0f);
            int result = rig.Run(now.data(), response.data(), 1, 1);
            ASSERT_EQ(result & ToneAborted, 0);
        }
        EXPECT_NEAR(rig.tone.transferEstimate.load(), gain, 0.02 * gain);
        EXPECT_NEAR(rig.tone.measuredAmplitude.load(), S, 0.02 * S);
        EXPECT_NEAR(rig.tone.driveAmplitude.load(), S / gain, 0.02 * S / gain);
        EXPECT_FLOAT_EQ(rig.tone.frequency.load(), 300.0f);
    }
}

// A burst over the same kind of plant, without and with the pipeline flag
// (response lag 2 and 3 calls) and behind the board's output queue (40
// packets, a lag of 41 calls kept as records): each burst measurement must
// pair a waveform
// with its own response and read the same stretch of the burst either way,
// the waveform played two packets before the hold end, so that the estimate
// reaches the plant's gain. The hold is short against the ramp: a waveform
// paired with the response to the packet before it, or a measurement one
// packet early, reads the rise. A tone that takes the queue's response for
// the simulated plant's misses the gain.
TEST_F(RandomTones, BurstMeasurementFollowsTheResponseLag) {
    const int32_t P = 64;
    const double Fs = 10000.0, gain = 2.5, S = 0.5;
    ToneBurstWords b{};
    // 20 ms on, 100 ms off at 1000 dB/s both ways: a ramp of 500 samples from
    // -50 dB, held for 200 more.
    ASSERT_TRUE(ToneBurstFromWords(0.02f, 0.1f, 1000.0f, 1000.0f, Fs, &b));
    ASSERT_EQ(b.rampLength, 500);
    ASSERT_EQ(b.holdEnd, 700);
    struct Row {
        int32_t plantLag;         // calls from a waveform to the response the plant gives
        int32_t responsePackets;  // the tone's BoardResponsePackets
    };
    for (const Row row : {Row{2, 1}, Row{3, 2}, Row{41, 40}, Row{41, 1}}) {
        SCOPED_TRACE(testing::Message() << "plant lag " << row.plantLag << ", response packets "
                                        << row.responsePackets);
        const int32_t lag = row.plantLag;
        const bool matched = row.responsePackets + 1 == row.plantLag;
        auto io = std::make_unique<RandomIO>();
        MutexInit(&io->toneMutex);
        for (SineTone& t : io->tone) RandomToneClear(&t);
        std::vector<std::vector<float>> work(3, std::vector<float>(4 * P, 0.0f));
        SineTone* t = &io->tone[0];
        for (int i = 0; i < 3; ++i) t->work[i] = work[i].data();
        RandomToneState state;
        std::vector<float> envelope(P);
        state.envelope = envelope.data();
        RandomTonesStreamStart(io.get(), &state, P, Fs, row.responsePackets);
        EXPECT_EQ(ToneResponseLag(t), row.responsePackets + 1);
        EXPECT_EQ(t->records != nullptr, row.responsePackets + 1 > 3);
        HoldSchedule(t, P, Fs, 300.0, S);
        ControlWords(t, {float(S), 2.0f, 5.0f, 0.1f, 100.0f, 20.0f, 600.0f}, double(P) / Fs);
        t->enabled.store(1);
        ToneBurstStore(&io->ToneBurst, b);
        io->ToneCount.store(1);
        io->TonesArmed.store(1);

        RandomTonePacket p{};
        std::vector<float> response(P, 0.0f);
        p.response = response.data();
        p.P = P;
        p.sampleRate = Fs;
        p.ceiling = ToneCeilingInputs{1.0, 0.0, 1.0, 0.0, 10.0, 0.0, 0.0, 0};
        std::vector<std::vector<float>> played(lag + 1, std::vector<float>(P, 0.0f));
        std::vector<int> holdEnds, measured;
        const int calls = 100 * b.period / P;
        for (int k = 0; k < calls; ++k) {
            const std::vector<float>& back = played[(k + 1) % (lag + 1)];
            for (int32_t i = 0; i < P; ++i) response[i] = float(gain * back[i]);
            std::vector<float>& now = played[k % (lag + 1)];
            std::fill(now.begin(), now.end(), 0.0f);
            p.drive = now.data();
            const double before = t->transferEstimate.load();
            RandomTonesPacketStep(io.get(), &state, p);
            const double after = t->transferEstimate.load();
            if (state.measureIndex >= 0 && state.measureIndex < P) holdEnds.push_back(k);
            if (after > 0.0 && after != before) measured.push_back(k);
        }
        MutexDestroy(&io->toneMutex);
        for (SineTone& tone : io->tone) ToneRecordsAllocate(&tone, 0);
        if (!matched) {
            EXPECT_GT(std::fabs(t->transferEstimate.load() - gain), 0.1 * gain);
            FaultClearAtTestStart();
            continue;
        }
        EXPECT_EQ(FaultFlags.load(), 0u);
        ASSERT_GE(measured.size(), 50u);
        // Each measurement reads the waveform of lag calls before it: the
        // packet two before a hold end's.
        std::vector<int> misplaced;
        for (int k : measured) {
            const int waveform = k - lag;
            if (std::find(holdEnds.begin(), holdEnds.end(), waveform + 2) == holdEnds.end()) misplaced.push_back(k);
        }
        EXPECT_TRUE(misplaced.empty()) << misplaced.size() << " of " << measured.size()
                                       << " measurements off, the first in call " << misplaced.front();
        EXPECT_NEAR(t->transferEstimate.load(), gain, 0.01 * gain);
        EXPECT_NEAR(t->driveAmplitude.load(), S / gain, 0.02 * S / gain);
    }
}

// The deep ring makes the answered waveform again from its records: run at
// lag 2 and 3 beside the ring of work arrays, over a sweep, a rising
// amplitude and a burst envelope (tracked continuously, so that nothing but
// the waveform can differ), it gives the same drive, filter states,
// measurement and estimate, bit for bit, call after call.
TEST_F(RandomTones, DeepRingMakesTheSameWaveformAgain) {
    const int32_t P = 64;
    const double Fs = 10000.0, gain = 2.5;
    ToneBurstWords b{};
    ASSERT_TRUE(ToneBurstFromWords(0.02f, 0.03f, 1000.0f, 1000.0f, Fs, &b));
    RandomToneBurst burst;
    ToneBurstStore(&burst, b);
    for (int32_t lag : {2, 3}) {
        SCOPED_TRACE(lag);
        ToneRig shallow(P, Fs, lag), deep(P, Fs, lag);
        ToneRecordsAllocate(&deep.tone, lag);
        ASSERT_EQ(ToneResponseLag(&deep.tone), lag);
        for (ToneRig* rig : {&shallow, &deep}) {
            ScheduleSegment seg[2] = {{SegmentLinear, 0.05f, 200.0f, 1.0f}, {SegmentLinear, 0.05f, 450.0f, 1.0f}};
            ScheduleBuild(&rig->tone.schedule, seg, 2, double(P) / Fs);
            rig->tone.segmentCount.store(2);
            rig->tone.gain.store(0.5f);
            rig->tone.frequency.store(200.0f);
            rig->tone.scheduledAmplitude.store(0.5f);
            rig->tone.scheduleRunning.store(1);
            ControlWords(&rig->tone, {0.5f, 2.0f, 5.0f, 0.1f, 100.0f, 20.0f, 60.0f}, double(P) / Fs);
            rig->tone.ceiling = 10.0;
            rig->tone.enabled.store(1);
        }
        RandomToneState state;
        std::vector<float> envelope(P);
        state.envelope = envelope.data();
        std::atomic<int32_t> restartWord{0};
        std::vector<std::vector<float>> played(lag + 1, std::vector<float>(P, 0.0f));
        std::vector<float> response(P), drive(P);
        float loudest = 0.0f;
        for (int k = 0; k < 600; ++k) {
            ToneBurstEnvelope(&state, &burst, &restartWord, false, &shallow.tone, Fs, P);
            const std::vector<float>& back = played[(k + 1) % (lag + 1)];
            for (int32_t i = 0; i < P; ++i) response[i] = float(gain * back[i]);
            std::vector<float>& now = played[k % (lag + 1)];
            std::fill(now.begin(), now.end(), 0.0f);
            std::fill(drive.begin(), drive.end(), 0.0f);
            SineToneProcess(now.data(), response.data(), P, nullptr, 0, 0.0, nullptr, &shallow.tone, 1, 1,
                            envelope.data(), -1, -1, &state.recipe);
            SineToneProcess(drive.data(), response.data(), P, nullptr, 0, 0.0, nullptr, &deep.tone, 1, 1,
                            envelope.data(), -1, -1, &state.recipe);
            ASSERT_EQ(0, std::memcmp(now.data(), drive.data(), sizeof(float) * P)) << k;
            ASSERT_EQ(0, std::memcmp(shallow.tone.filter, deep.tone.filter, sizeof shallow.tone.filter)) << k;
            ASSERT_EQ(shallow.tone.measuredAmplitude.load(), deep.tone.measuredAmplitude.load()) << k;
            ASSERT_EQ(shallow.tone.transferEstimate.load(), deep.tone.transferEstimate.load()) << k;
            // The auxiliary output reads the packet just synthesised either way.
            ASSERT_EQ(0, std::memcmp(ToneAuxWaveform(&shallow.tone), ToneAuxWaveform(&deep.tone),
                                     sizeof(float) * 4 * P)) << k;
            loudest = std::max(loudest, shallow.tone.measuredAmplitude.load());
        }
        // The tone swept, rose and measured on the way.
        EXPECT_GT(loudest, 0.3f);
        EXPECT_GT(shallow.tone.segment.load() + shallow.tone.step.load(), 0);
        ToneRecordsAllocate(&deep.tone, 0);
    }
}

// The drive amplitude climbs from the floor by the up factor and is held at
// the ceiling with result bit 0.
TEST_F(RandomTones, StartAndCeiling) {
    ToneRig rig(64, 10000.0);
    rig.Hold(300.0, 0.5);
    rig.tone.upFactor.store(2.0);
    rig.tone.stepDownFactor.store(0.5);
    rig.tone.ceiling = 1e-4;
    rig.tone.enabled.store(1);
    std::vector<float> drive(64, 0.0f), response(64, 0.0f);
    EXPECT_EQ(rig.Run(drive.data(), response.data(), 1, 1), 0);
    EXPECT_FLOAT_EQ(rig.tone.driveAmplitude.load(), LevelFloor * 2.0f);
    // An estimate that asks for more than the ceiling (the start cleared it).
    rig.tone.transferEstimate.store(1.0);
    int held = 0;
    for (int i = 0; i < 20; ++i) held |= rig.Run(drive.data(), response.data(), 1, 1);
    EXPECT_EQ(held & ToneHeldAtCeiling, ToneHeldAtCeiling);
    EXPECT_FLOAT_EQ(rig.tone.driveAmplitude.load(), 1e-4f);
}

// Enabled but not armed: silent, the drive untouched. Disabled at 0.5 with
// down factor 0.9: 0.45, 0.405, ... and 0 in the first packet after it fell
// below the level floor.
TEST_F(RandomTones, UnarmedStaysSilentAndDisabledFadesOut) {
    ToneRig rig(64, 10000.0);
    rig.Hold(300.0, 0.5);
    rig.tone.enabled.store(1);
    rig.tone.ceiling = 10.0;
    std::vector<float> drive(64, 0.0f), response(64, 0.0f);
    for (int i = 0; i < 5; ++i) rig.Run(drive.data(), response.data(), 1, 0);
    EXPECT_EQ(rig.tone.driveAmplitude.load(), 0.0f);
    for (float d : drive) EXPECT_EQ(d, 0.0f);

    rig.tone.enabled.store(0);
    rig.tone.driveAmplitude.store(0.5f);
    rig.tone.downFactor.store(0.9);
    double expected = 0.5;
    int packets = 0;
    while (rig.tone.driveAmplitude.load() > 0.0f && packets < 1000) {
        float before = rig.tone.driveAmplitude.load();
        rig.Run(drive.data(), response.data(), 1, 1);
        ++packets;
        if (before >= LevelFloor) {
            expected *= 0.9;
            ASSERT_NEAR(rig.tone.driveAmplitude.load(), expected, 1e-6 * expected + 1e-12) << packets;
        } else {
            EXPECT_EQ(rig.tone.driveAmplitude.load(), 0.0f);
        }
    }
    EXPECT_EQ(rig.tone.driveAmplitude.load(), 0.0f);
    // 0.5 x 0.9^n falls below the floor after ceil(log(floor / 0.5) / log 0.9) packets, then one more.
    int below = int(std::ceil(std::log(double(LevelFloor) / 0.5) / std::log(0.9)));
    EXPECT_EQ(packets, below + 1);
    // A packet without the tone mutex holds the amplitude.
    rig.tone.driveAmplitude.store(0.3f);
    rig.Run(drive.data(), response.data(), 0, 1);
    EXPECT_FLOAT_EQ(rig.tone.driveAmplitude.load(), 0.3f);
}

// A schedule loaded into a sounding tone leaves its start point pending: the
// tone fades, takes the pending frequency and amplitude at 0, and restarts
// there from the floor once enabled again.
TEST_F(RandomTones, PendingStartPointTakenAfterFade) {
    ToneRig rig(64, 10000.0);
    rig.tone.frequency.store(300.0f);
    rig.tone.driveAmplitude.store(1e-3f);
    rig.tone.downFactor.store(0.5);
    rig.tone.upFactor.store(1.5);
    rig.tone.stepDownFactor.store(0.5);
    rig.tone.ceiling = 10.0;
    rig.tone.transferEstimate.store(3.0);
    rig.tone.pendingFrequency.store(800.0f);
    rig.tone.pendingAmplitude.store(0.3f);
    std::vector<float> drive(64, 0.0f), response(64, 0.0f);
    for (int i = 0; i < 40 && rig.tone.driveAmplitude.load() > 0.0f; ++i) rig.Run(drive.data(), response.data(), 1, 1);
    ASSERT_EQ(rig.tone.driveAmplitude.load(), 0.0f);
    EXPECT_FLOAT_EQ(rig.tone.frequency.load(), 300.0f);  // still fading: nothing taken yet
    rig.Run(drive.data(), response.data(), 1, 1);
    EXPECT_FLOAT_EQ(rig.tone.frequency.load(), 800.0f);
    EXPECT_FLOAT_EQ(rig.tone.scheduledAmplitude.load(), 0.3f);
    EXPECT_EQ(rig.tone.pendingFrequency.load(), 0.0f);
    EXPECT_EQ(rig.tone.transferEstimate.load(), 0.0);
    rig.tone.enabled.store(1);
    rig.Run(drive.data(), response.data(), 1, 1);
    EXPECT_FLOAT_EQ(rig.tone.driveAmplitude.load(), float(double(LevelFloor) * 1.5));
    EXPECT_FLOAT_EQ(rig.tone.frequency.load(), 800.0f);
}

// A tone with its burst-sync word starts from the control thread's transfer
// estimate at its line: a tenth of the amplitude it asks for, or a tenth of
// the ceiling when that is lower.
TEST_F(RandomTones, BurstSyncStartsFromDriveGain) {
    struct Case {
        double ceiling, amplitude, estimate;
    } cases[] = {
        {10.0, 0.1 * 0.5 / 5.0, 5.0},  // DriveGain 0.04: E = 5, start 0.1 x S / E
        {0.05, 0.005, 0.5 / 0.05},     // the ceiling is lower: 0.1 x Cg, E = S / Cg
    };
    for (const Case& c : cases) {
        ToneRig rig(64, 10000.0);
        rig.Hold(300.0, 0.5);
        rig.tone.upFactor.store(1.01);
        rig.tone.stepDownFactor.store(0.99);
        rig.tone.ceiling = c.ceiling;
        rig.tone.enabled.store(1);
        rig.tone.burstSync.store(1);
        const int32_t lines = 512;
        const double T = 1024.0 / 10000.0;  // N / Fs
        std::vector<float> driveGain(lines, 0.0f), lineCount(lines, 8.0f);
        driveGain[ToneLine(300.0, T, lines)] = 0.04f;
        std::vector<float> drive(64, 0.0f), response(64, 0.0f);
        rig.Run(drive.data(), response.data(), 1, 1, lineCount.data(), driveGain.data(), lines, T);
        EXPECT_NEAR(rig.tone.driveAmplitude.load(), c.amplitude, 1e-6);
        EXPECT_NEAR(rig.tone.transferEstimate.load(), c.estimate, 1e-4 * c.estimate);
        EXPECT_EQ(rig.tone.holdCounter.load(), 4);
        EXPECT_EQ(rig.tone.burstSync.load(), 0);
    }
}

// LineCount marking: the lines from the previous to the present frequency
// are set to 1.0, their neighbours lowered to 4.0 (never raised); a host
// frequency far above the spectrum marks up to the last line and stops.
TEST_F(RandomTones, LineMarkingIsBounded) {
    const int32_t lines = 64;
    const double T = 1.0;
    struct Case {
        float previous, now;
        int32_t lo, hi;  // marked range
    } cases[] = {
        {10.0f, 13.2f, 10, 13},
        {13.0f, 10.0f, 10, 13},
        {20.0f, 1e30f, 20, 63},
        {20.0f, 63.6f, 20, 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        ToneRig rig(32, 10000.0);
        rig.tone.previousFrequency = c.previous;
        rig.tone.frequency.store(c.now);
        rig.tone.driveAmplitude.store(0.1f);
        std::vector<float> lineCount(lines, 8.0f);
        lineCount[c.lo - 1] = 2.0f;  // lower than 4: stays
        std::vector<float> drive(32, 0.0f), response(32, 0.0f);
        rig.Run(drive.data(), response.data(), 0, 0, lineCount.data(), nullptr, lines, T);
        for (int32_t l = 0; l < lines; ++l) {
            float want = (l >= c.lo && l <= c.hi) ? 1.0f : (l == c.lo - 1 ? 2.0f : (l == c.hi + 1 ? 4.0f : 8.0f));
            EXPECT_EQ(lineCount[l], want) << l;
        }
    }
    EXPECT_EQ(ToneLine(NAN, T, lines), -1);
    EXPECT_EQ(ToneLine(-1e30, T, lines), -1);
    EXPECT_EQ(ToneLine(1e300, T, lines), lines);
}

// The abort: three packets above the ratio do not abort, the fourth does;
// through the packet step it disables the tone, raises 0x1000000 with the
// tone's channel and the tone fades by its down factor.
TEST_F(RandomTones, AbortInTheFourthPacketRaisesTheFault) {
    static RandomIO io;
    MutexInit(&io.toneMutex);
    const int32_t P = 64;
    const double Fs = 10000.0;
    std::vector<std::vector<float>> work(2, std::vector<float>(4 * P));
    for (SineTone& t : io.tone) RandomToneClear(&t);
    RandomToneState state;
    std::vector<float> envelope(P);
    state.envelope = envelope.data();
    RandomTonesStreamStart(&io, &state, P, Fs, 1);
    const int index = 3;
    SineTone* t = &io.tone[index];
    t->work[0] = work[0].data();
    t->work[1] = work[1].data();
    ScheduleSegment seg[2] = {{SegmentLinear, 1.0f, 300.0f, 1.0f}, {SegmentLinear, 1.0f, 300.0f, 1.0f}};
    ScheduleBuild(&t->schedule, seg, 2, double(P) / Fs);
    t->segmentCount.store(2);
    t->gain.store(0.5f);
    t->frequency.store(300.0f);
    t->scheduledAmplitude.store(0.5f);
    t->driveAmplitude.store(0.2f);
    t->transferEstimate.store(2.5);
    t->upFactor.store(1.01);
    t->stepDownFactor.store(0.99);
    t->downFactor.store(0.9);
    t->enabled.store(1);
    t->abortRatio.store(0.5);
    io.ToneCount.store(index + 1);
    io.TonesArmed.store(1);
    io.LevelParams.highestDriveLevel.store(10.0f);

    RandomTonePacket p{};
    std::vector<float> drive(P), response(P);
    p.drive = drive.data();
    p.response = response.data();
    p.P = P;
    p.sampleRate = Fs;
    p.ceiling = ToneCeilingInputs{1.0, 0.0, 1.0, 0.0, 10.0, 0.0, 0.0, 0};
    std::vector<std::vector<float>> played(3, std::vector<float>(P, 0.0f));
    // The plant answers 2.5 x: the response sits at S, twice the abort ratio.
    int k = 0;
    auto packet = [&] {
        const std::vector<float>& back = played[(k + 1) % 3];
        for (int32_t i = 0; i < P; ++i) response[i] = 2.5f * back[i];
        std::fill(drive.begin(), drive.end(), 0.0f);
        RandomTonesPacketStep(&io, &state, p);
        played[k % 3] = drive;
        ++k;
    };
    // The tracking filter needs some packets before M passes the ratio.
    while (t->abortCounter.load() == 0 && k < 500) packet();
    ASSERT_EQ(t->abortCounter.load(), 1);
    packet();
    packet();
    EXPECT_EQ(t->abortCounter.load(), 3);
    EXPECT_EQ(t->enabled.load(), 1);
    EXPECT_EQ(FaultFlags.load(), 0u);
    float before = t->driveAmplitude.load();
    packet();
    EXPECT_EQ(t->enabled.load(), 0);
    EXPECT_EQ(FaultFlags.load(), FaultToneAbort);
    EXPECT_EQ(FaultChannel.load(), index + 1);
    EXPECT_NEAR(t->driveAmplitude.load(), 0.9 * before, 1e-6);
    MutexDestroy(&io.toneMutex);
}

// A latched fault disables every enabled tone at the next packet.
TEST_F(RandomTones, LatchedFaultDisablesEnabledTones) {
    static RandomIO io;
    MutexInit(&io.toneMutex);
    const int32_t P = 32;
    std::vector<std::vector<float>> work(4, std::vector<float>(4 * P));
    for (SineTone& t : io.tone) RandomToneClear(&t);
    RandomToneState state;
    std::vector<float> envelope(P), drive(P, 0.0f), response(P, 0.0f);
    state.envelope = envelope.data();
    RandomTonesStreamStart(&io, &state, P, 10000.0, 1);
    for (int i = 0; i < 2; ++i) {
        io.tone[i].work[0] = work[2 * i].data();
        io.tone[i].work[1] = work[2 * i + 1].data();
        io.tone[i].enabled.store(1);
        io.tone[i].frequency.store(100.0f * float(i + 1));
        io.tone[i].driveAmplitude.store(0.1f);
        io.tone[i].downFactor.store(0.5);
    }
    io.TonesArmed.store(1);
    FaultRaise(0x8000, 1);
    RandomTonePacket p{};
    p.drive = drive.data();
    p.response = response.data();
    p.P = P;
    p.sampleRate = 10000.0;
    RandomTonesPacketStep(&io, &state, p);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(io.tone[i].enabled.load(), 0);
        EXPECT_FLOAT_EQ(io.tone[i].driveAmplitude.load(), 0.05f);
    }
    EXPECT_EQ(FaultChannel.load(), 1);
    MutexDestroy(&io.toneMutex);
}

// The burst envelope with the words of a 0.1 s on / 0.1 s off burst at
// 200 dB/s both ways (floor K = -10 dB, ramp 500 samples at 10 kHz): from K
// to 1.0 in the ramp, 1.0 until the hold end, falling by the down factor, and
// the cycle again; r at the wrap, m counting to the hold end.
TEST_F(RandomTones, BurstEnvelopeFollowsItsWords) {
    const double Fs = 10000.0;
    const int32_t P = 100;
    ToneBurstWords b{};
    ASSERT_TRUE(ToneBurstFromWords(0.1f, 0.1f, 200.0f, 200.0f, Fs, &b));
    ASSERT_EQ(b.period, 2000);
    ASSERT_EQ(b.rampLength, 500);
    ASSERT_EQ(b.holdEnd, 1500);
    RandomToneBurst burst;
    burst.period.store(b.period);
    burst.rampLength.store(b.rampLength);
    burst.holdEnd.store(b.holdEnd);
    burst.restart.store(b.restart);
    burst.upFactor.store(b.upFactor);
    burst.downFactor.store(b.downFactor);
    burst.floorLevel.store(b.floorLevel);
    SineTone tone0;
    tone0.enabled.store(1);
    tone0.driveAmplitude.store(0.1f);
    std::atomic<int32_t> restartWord{0};
    RandomToneState s;
    std::vector<float> env(P), all;
    std::vector<int32_t> rs, ms;
    s.envelope = env.data();
    for (int k = 0; k < 60; ++k) {  // three periods
        ToneBurstEnvelope(&s, &burst, &restartWord, false, &tone0, Fs, P);
        all.insert(all.end(), env.begin(), env.end());
        rs.push_back(s.restartIndex);
        ms.push_back(s.measureIndex);
    }
    // The counter starts after the hold (1501, counted before each sample):
    // the first packet falls from 0 and stays 0 until the cycle wraps at
    // counter 2000, 498 samples in.
    EXPECT_EQ(all[0], 0.0f);
    EXPECT_EQ(rs[0], P);
    EXPECT_EQ(ms[0], -1);
    int32_t wrap = b.period - b.holdEnd - 2;
    EXPECT_EQ(rs[wrap / P], wrap % P);
    EXPECT_EQ(all[wrap], 0.0f);
    EXPECT_NEAR(all[wrap + 1], b.floorLevel, 1e-7);
    // Rise: 1.0 reached after the ramp length (within a sample), held to the hold end.
    int32_t top = wrap + 1;
    while (all[top] < 1.0f) ++top;
    EXPECT_NEAR(top - (wrap + 1), b.rampLength, 1);
    int32_t fall = wrap + 1 + b.holdEnd - 1;
    for (int32_t i = top; i < fall; ++i) ASSERT_EQ(all[i], 1.0f) << i;
    // Fall by the down factor per sample down to the floor.
    EXPECT_NEAR(all[fall], b.downFactor, 1e-7);
    EXPECT_NEAR(all[fall + 100] / all[fall + 99], b.downFactor, 1e-6);
    // Next cycle one period later: same shape.
    EXPECT_NEAR(all[wrap + 1 + b.period], b.floorLevel, 1e-6);
    EXPECT_EQ(all[wrap + 1 + b.period + 700], 1.0f);
    // m = hold end - counter at the packet start: the sample whose counter
    // passes the hold end.
    int32_t measured = wrap + b.holdEnd + 1;
    EXPECT_EQ(ms[measured / P], measured % P);
}

// A floor above what the fall reaches in the period: below K the envelope
// drops to 0 at once and comes back at K with the next cycle. A fault, or
// tone 0 disabled, holds the present value; once tone 0 is silent the value
// becomes K and the cycle stops.
TEST_F(RandomTones, BurstEnvelopeDropsBelowFloorAndHoldsOnFault) {
    const int32_t P = 50;
    RandomToneBurst burst;
    burst.period.store(100);
    burst.rampLength.store(5);
    burst.holdEnd.store(40);
    burst.restart.store(100);
    burst.upFactor.store(2.0);
    burst.downFactor.store(0.8);
    burst.floorLevel.store(0.125);
    SineTone tone0;
    tone0.enabled.store(1);
    tone0.driveAmplitude.store(0.1f);
    std::atomic<int32_t> restartWord{0};
    RandomToneState s;
    std::vector<float> env(P), all;
    s.envelope = env.data();
    for (int k = 0; k < 6; ++k) {
        ToneBurstEnvelope(&s, &burst, &restartWord, false, &tone0, 10000.0, P);
        all.insert(all.end(), env.begin(), env.end());
    }
    // The counter (41, counted before each sample) wraps at 100 in sample
    // 58; the cycle starts at K in sample 59.
    const int32_t start = 100 - 41;
    EXPECT_EQ(all[start - 1], 0.0f);
    EXPECT_FLOAT_EQ(all[start], 0.125f);
    EXPECT_FLOAT_EQ(all[start + 1], 0.25f);
    EXPECT_FLOAT_EQ(all[start + 3], 1.0f);
    // Falls from 1.0 at counter 40: 0.8^n; 0.8^10 = 0.107 < K, so the
    // following sample is 0 and the rest of the cycle stays 0.
    const int32_t fallStart = start + 39;
    EXPECT_FLOAT_EQ(all[fallStart], 0.8f);
    EXPECT_NEAR(all[fallStart + 9], std::pow(0.8, 10), 1e-6);
    EXPECT_EQ(all[fallStart + 10], 0.0f);
    EXPECT_EQ(all[start + 99], 0.0f);
    EXPECT_FLOAT_EQ(all[start + 100], 0.125f);

    double held = s.envelopeValue;
    ToneBurstEnvelope(&s, &burst, &restartWord, true, &tone0, 10000.0, P);
    for (float e : env) EXPECT_EQ(e, float(held));
    EXPECT_EQ(s.restartIndex, -1);
    EXPECT_EQ(s.measureIndex, -1);
    tone0.driveAmplitude.store(0.0f);
    ToneBurstEnvelope(&s, &burst, &restartWord, true, &tone0, 10000.0, P);
    EXPECT_EQ(s.envelopeValue, 0.125);
    EXPECT_EQ(s.burstCounter, -1);

    // No burst: every value 1.0, continuous.
    burst.period.store(0);
    ToneBurstEnvelope(&s, &burst, &restartWord, false, &tone0, 10000.0, P);
    for (float e : env) EXPECT_EQ(e, 1.0f);
    EXPECT_EQ(s.restartIndex, -1);
    EXPECT_EQ(s.measureIndex, -1);
}

// The ceilings and the bit of the limit that set them. Each row: one enabled
// tone (A, S, M) and a disabled one with A 0.1, and the level words.
TEST_F(RandomTones, CeilingsTable) {
    struct Case {
        const char* name;
        double A, S, M;
        double I, g1, w10, w8, w11, w13, w14;
        int32_t latch;
        int32_t bit;
        double Lt;
    } cases[] = {
        {"drive level", 0.2, 0.5, 0.5, 1.0, 0.3, 0.1, 0.5, 2.0, 0.0, 0.0, 0, 0x10, 0.6},
        {"highest level", 0.2, 0.5, 0.5, 1.0, 0.3, 0.1, 0.5, 0.5, 0.0, 0.0, 0, 0x80, 0.5},
        {"first factor, response low", 0.2, 0.5, 0.05, 1.0, 0.3, 0.1, 0.5, 2.0, 0.2, 0.5, 0, 0x20, 0.4},
        {"second factor, latched", 0.2, 0.5, 0.5, 1.0, 0.3, 0.1, 0.5, 2.0, 0.2, 0.25, 0x40, 0x40, 0.5},
        {"factor above the level", 0.2, 0.5, 0.05, 1.0, 0.3, 0.1, 0.5, 2.0, 0.9, 0.0, 0, 0x10, 0.6},
        {"random above the limit", 0.2, 0.5, 0.5, 1.0, 0.7, 0.1, 0.5, 2.0, 0.0, 0.0, 0, 0x10, 0.6},
        {"large tones", 2.0, 0.5, 0.5, 1.0, 0.3, 0.1, 0.5, 2.0, 0.0, 0.0, 0, 0x10, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SineTone tones[2];
        tones[0].enabled.store(1);
        tones[0].driveAmplitude.store(float(c.A));
        tones[0].scheduledAmplitude.store(float(c.S));
        tones[0].measuredAmplitude.store(float(c.M));
        tones[1].driveAmplitude.store(0.1f);
        ToneCeilingInputs in{c.I, c.g1, c.w10, c.w8, c.w11, c.w13, c.w14, c.latch};
        EXPECT_EQ(ToneCeilings(tones, 2, in), c.bit);
        double A = double(float(c.A));
        double D = c.Lt * c.Lt - c.g1 * c.g1, Pa = A * A / 2.0;
        double X, Y;
        if (D > 0.0) {
            X = Pa < 0.09 * D ? 10.0 : (Pa >= 9.0 * D ? 0.1 : 0.9 * D / Pa);
            Y = std::max(0.1 * D, 0.01 * c.Lt * c.Lt) / 2.0;
        } else {
            X = 0.0;
            Y = 0.01 * c.Lt * c.Lt / 2.0;
        }
        EXPECT_NEAR(tones[0].ceiling, std::sqrt(X * A * A + 2.0 * Y), 1e-6);
        // The disabled tone below the count gets its ceiling as well.
        double a1 = double(0.1f);
        EXPECT_NEAR(tones[1].ceiling, std::sqrt(X * a1 * a1 + 2.0 * Y), 1e-6);
    }
    // No tone counted: nothing computed, the last ceilings stay.
    SineTone tones[1];
    tones[0].ceiling = 0.7;
    EXPECT_EQ(ToneCeilings(tones, 0, ToneCeilingInputs{1, 0, 1, 1, 1, 0, 0, 0}), 0);
    EXPECT_EQ(tones[0].ceiling, 0.7);
}

// The auxiliary output's packet: tone 0's waveform of the packet just played
// at the amplitude that follows it; nothing while tone 0 is disabled or no
// tone is counted.
TEST_F(RandomTones, AuxPacketCarriesToneZero) {
    static RandomIO io;
    const int32_t P = 64;
    std::vector<std::vector<float>> work(2, std::vector<float>(4 * P));
    for (SineTone& t : io.tone) RandomToneClear(&t);
    SineTone* t = &io.tone[0];
    t->work[0] = work[0].data();
    t->work[1] = work[1].data();
    t->phaseStep = 2.0 * M_PI / 10000.0;
    t->tableStep = 256.0 / 10000.0;
    t->frequency.store(250.0f);
    t->driveAmplitude.store(0.5f);
    t->enabled.store(1);
    io.ToneCount.store(1);
    std::vector<float> drive(P, 0.0f), response(P, 0.0f), envelope(P, 1.0f), aux(P);
    SineToneProcess(drive.data(), response.data(), P, nullptr, 0, 0.0, nullptr, t, 0, 1, envelope.data(), -1, -1);
    double amplitude = 0.4;  // already up: follows the tone's 0.5 by at most x 2
    ASSERT_TRUE(ToneAuxPacket(&io, &amplitude, 2.0, aux.data(), P));
    EXPECT_DOUBLE_EQ(amplitude, double(0.5f));
    for (int32_t i = 0; i < P; ++i) EXPECT_FLOAT_EQ(aux[i], drive[i]) << i;
    t->enabled.store(0);
    EXPECT_FALSE(ToneAuxPacket(&io, &amplitude, 2.0, aux.data(), P));
    EXPECT_EQ(amplitude, 0.0);
    t->enabled.store(1);
    io.ToneCount.store(0);
    EXPECT_FALSE(ToneAuxPacket(&io, &amplitude, 2.0, aux.data(), P));
}

TEST_F(RandomTones, AuxAmplitudeRisesByItsFactorAndFallsAtOnce) {
    double a = 0.0;
    a = ToneAuxAmplitude(a, 1.0, 10.0);
    EXPECT_FLOAT_EQ(float(a), LevelFloor * 10.0f);
    a = ToneAuxAmplitude(a, 1.0, 10.0);
    EXPECT_FLOAT_EQ(float(a), LevelFloor * 100.0f);
    EXPECT_EQ(ToneAuxAmplitude(0.5, 0.2, 10.0), 0.2);
}


// ---------------------------------------------------------------- broken readings

// A reading on the tracking channel that is not a finite number, in one
// packet of a tone that has closed its loop over a synthetic plant (2.5 x
// the waveform two calls back): whatever the broken samples and whether the
// abort ratio is on or off, the non-finite fault latches in that very packet
// naming the tracking channel, the tone never plays above the amplitude it
// had, fades once disabled by the latch, and its record and status keep
// numbers, with filter states that are numbers again.
TEST_F(RandomTones, BrokenReadingLatchesAtOnceAndNeverRaisesTheTone) {
    static RandomIO io;
    MutexInit(&io.toneMutex);
    const int32_t P = 64;
    const double Fs = 10000.0, gain = 2.5, S = 0.5;
    const int32_t trackingFault = 3;  // FaultChannel of the tracking channel, as the I/O thread hands it
    struct Case {
        const char* name;
        std::vector<int32_t> at;  // broken samples of the packet (empty: all of them)
        float value;
        double abortRatio;
        int32_t packets;  // broken packets in a row
    } cases[] = {
        {"one sample not a number", {10}, NAN, 0.0, 1},
        {"a packet not a number", {}, NAN, 0.0, 1},
        {"one infinite sample", {5}, INFINITY, 0.0, 1},
        {"a minus infinite sample", {63}, -INFINITY, 0.0, 1},
        {"not a number for thirty packets", {}, NAN, 0.0, 30},
        {"with the abort ratio on", {}, NAN, 2.0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultClearAtTestStart();
        std::vector<std::vector<float>> work(2, std::vector<float>(4 * P));
        for (SineTone& t : io.tone) RandomToneClear(&t);
        RandomToneState state;
        std::vector<float> envelope(P);
        state.envelope = envelope.data();
        RandomTonesStreamStart(&io, &state, P, Fs, 1);
        SineTone* t = &io.tone[0];
        t->work[0] = work[0].data();
        t->work[1] = work[1].data();
        HoldSchedule(t, P, Fs, 300.0, S);
        ControlWords(t, {float(S), 2.0f, 5.0f, 0.1f, 100.0f, 20.0f, 60.0f}, double(P) / Fs);
        t->enabled.store(1);
        t->abortRatio.store(c.abortRatio);
        io.ToneCount.store(1);
        io.TonesArmed.store(1);

        RandomTonePacket p{};
        std::vector<float> drive(P), response(P);
        p.drive = drive.data();
        p.response = response.data();
        p.P = P;
        p.sampleRate = Fs;
        // A ceiling far over the tone's drive (about 1.9).
        p.ceiling = ToneCeilingInputs{1.0, 0.0, 4.0, 0.0, 10.0, 0.0, 0.0, 0};
        p.faultChannel = trackingFault;
        std::vector<std::vector<float>> played(3, std::vector<float>(P, 0.0f));
        int k = 0;
        auto packet = [&](bool broken) {
            const std::vector<float>& back = played[(k + 1) % 3];
            for (int32_t i = 0; i < P; ++i) response[i] = float(gain * back[i]);
            if (broken) {
                if (c.at.empty()) std::fill(response.begin(), response.end(), c.value);
                for (int32_t i : c.at) response[size_t(i)] = c.value;
            }
            std::fill(drive.begin(), drive.end(), 0.0f);
            RandomTonesPacketStep(&io, &state, p);
            played[k % 3] = drive;
            ++k;
        };
        for (int n = 0; n < 3000; ++n) packet(false);
        ASSERT_EQ(FaultFlags.load(), 0u);
        ASSERT_NEAR(t->driveAmplitude.load(), S / gain, 0.02 * S / gain);
        const float before = t->driveAmplitude.load();

        packet(true);
        EXPECT_EQ(FaultFlags.load(), FaultNonFinite);
        EXPECT_EQ(FaultChannel.load(), trackingFault);
        float highest = t->driveAmplitude.load();
        for (int n = 1; n < c.packets; ++n) {
            packet(true);
            highest = std::max(highest, t->driveAmplitude.load());
        }
        // Sound again: the latch has disabled the tone, which fades to 0.
        int n = 0;
        while (t->driveAmplitude.load() > 0.0f && n++ < 3000) {
            packet(false);
            highest = std::max(highest, t->driveAmplitude.load());
            ASSERT_TRUE(std::isfinite(t->measuredAmplitude.load())) << n;
            ASSERT_TRUE(std::isfinite(t->transferEstimate.load())) << n;
        }
        EXPECT_LE(highest, before);
        EXPECT_EQ(t->enabled.load(), 0);
        EXPECT_EQ(t->driveAmplitude.load(), 0.0f);
        EXPECT_EQ(FaultFlags.load(), FaultNonFinite);
        for (double v : t->filter) EXPECT_TRUE(std::isfinite(v));
        SineToneStatus status;
        SineToneStatusStore(&status, t, 1.0);
        EXPECT_TRUE(std::isfinite(status.measuredAmplitude.load()));
        EXPECT_LE(status.measuredAmplitude.load(), 1.1f * float(S));
    }
    MutexDestroy(&io.toneMutex);
}

// One packet whose reading is not a number counts for nothing: the tone is
// not raised, its measurement and estimate stay at their last values, and
// its tracking filter starts afresh (zeroed), so that with sound readings
// again it closes its loop as it did before.
TEST_F(RandomTones, TrackingFilterStartsAfreshAfterABrokenReading) {
    const int32_t P = 64;
    const double Fs = 10000.0, gain = 2.5, S = 0.5;
    ToneRig rig(P, Fs);
    rig.Hold(300.0, S);
    ControlWords(&rig.tone, {float(S), 2.0f, 5.0f, 0.1f, 100.0f, 20.0f, 60.0f}, double(P) / Fs);
    rig.tone.ceiling = 10.0;
    rig.tone.enabled.store(1);
    std::vector<std::vector<float>> played(3, std::vector<float>(P, 0.0f));
    std::vector<float> response(P, 0.0f);
    int k = 0;
    auto packet = [&](bool broken) {
        const std::vector<float>& back = played[(k + 1) % 3];
        for (int32_t i = 0; i < P; ++i) response[i] = broken ? NAN : float(gain * back[i]);
        std::vector<float>& now = played[k % 3];
        std::fill(now.begin(), now.end(), 0.0f);
        ++k;
        return rig.Run(now.data(), response.data(), 1, 1);
    };
    auto converged = [&] {
        EXPECT_NEAR(rig.tone.transferEstimate.load(), gain, 0.02 * gain);
        EXPECT_NEAR(rig.tone.measuredAmplitude.load(), S, 0.02 * S);
        EXPECT_NEAR(rig.tone.driveAmplitude.load(), S / gain, 0.02 * S / gain);
    };
    for (int n = 0; n < 3000; ++n) packet(false);
    converged();
    const float A = rig.tone.driveAmplitude.load(), M = rig.tone.measuredAmplitude.load();
    const double E = rig.tone.transferEstimate.load();

    EXPECT_EQ(packet(true) & ToneNonFinite, ToneNonFinite);
    EXPECT_LE(rig.tone.driveAmplitude.load(), A);
    EXPECT_EQ(rig.tone.measuredAmplitude.load(), M);
    EXPECT_EQ(rig.tone.transferEstimate.load(), E);
    for (double v : rig.tone.filter) EXPECT_EQ(v, 0.0);

    int flagged = 0;
    for (int n = 0; n < 3000; ++n) flagged |= packet(false);
    EXPECT_EQ(flagged & ToneNonFinite, 0);
    converged();
}

// Behind the board's output queue (40 packets: the answer to a packet comes
// back 41 calls later) the answered waveform of a tone's first calls is
// silence. Over a plant of gain 2.5 with a random background in the
// response, a tone rising at 600 dB/s (its target within 30 calls) to 0.5:
// until its answer comes back its drive goes no higher than what the
// equalisation's drive gain asks (0.5 / 5 where that gain implies a transfer
// of 5, 0.5 / 1.25 where it implies 1.25, and the lowest drive of the lines
// around the tone's where they differ), and without a drive gain it holds
// its start; once the answer is in, the measured gain takes over and the
// drive comes to 0.5 / 2.5 without sagging on the background it meets
// first. Enabled again after a fade, the tone goes by the larger of the
// transfer it measured and the drive gain's; at a frequency it never
// measured, without a drive gain, it holds its start again.
TEST_F(RandomTones, FirstEnableGoesByTheGainItHasUntilItsAnswerComesBack) {
    const int32_t P = 64, lag = 41, lines = 512;
    const double Fs = 10000.0, gain = 2.5, S = 0.5, T = 1024.0 / Fs;
    const float start = float(double(LevelFloor) * std::pow(10.0, 600.0 * double(P) / Fs / 20.0));
    struct Enable {
        double transfer;  // the drive gain's transfer at the tone's line; 0: no drive gain
        double beside;    // the drive gain's transfer two lines above it; 0: as at its line
        double wait;      // the drive the tone may reach before its answer; 0: S / what it measured
        int again;        // 0 a first enable; 1 enabled again; 2 enabled again at a new frequency
    };
    const Enable rows[] = {
        {5.0, 0.0, S / 5.0, 0},
        {1.25, 0.0, S / 1.25, 0},
        {1.25, 5.0, S / 5.0, 0},
        {0.0, 0.0, start, 0},
        {1.25, 0.0, 0.0, 1},   // the transfer it measured (about 2.5) is the larger
        {0.0, 0.0, start, 2},
    };
    for (const Enable& row : rows) {
        SCOPED_TRACE(testing::Message() << "drive gain's transfer " << row.transfer << " (" << row.beside
                                        << " beside), enable " << row.again);
        ToneRig rig(P, Fs, lag);
        ToneRecordsAllocate(&rig.tone, lag);
        ASSERT_EQ(ToneResponseLag(&rig.tone), lag);
        rig.Hold(300.0, S);
        ControlWords(&rig.tone, {float(S), 2.0f, 5.0f, 0.1f, 100.0f, 20.0f, 600.0f}, double(P) / Fs);
        rig.tone.ceiling = 10.0;
        std::vector<float> driveGain(lines, 0.0f), lineCount(lines, 8.0f);
        std::vector<std::vector<float>> played(lag + 1, std::vector<float>(P, 0.0f));
        std::vector<float> response(P, 0.0f);
        std::mt19937 rng(7);
        std::normal_distribution<float> background(0.0f, 0.05f);
        int call = 0;
        auto run = [&](int calls, const std::function<void(int, float)>& each) {
            for (int k = 0; k < calls; ++k, ++call) {
                const std::vector<float>& back = played[(call + 1) % (lag + 1)];
                for (int32_t i = 0; i < P; ++i) response[i] = float(gain * back[i]) + background(rng);
                std::vector<float>& now = played[call % (lag + 1)];
                std::fill(now.begin(), now.end(), 0.0f);
                ASSERT_EQ(rig.Run(now.data(), response.data(), 1, 1, lineCount.data(),
                                  row.transfer > 0.0 ? driveGain.data() : nullptr, lines, T) &
                              ToneAborted,
                          0);
                each(k, rig.tone.driveAmplitude.load());
            }
        };
        double wait = row.wait;
        if (row.again != 0) {
            // Measured to its settled drive with no drive gain, faded out, and
            // (at a frequency it never measured) moved while silent.
            rig.tone.enabled.store(1);
            run(1500, [](int, float) {});
            ASSERT_NEAR(rig.tone.transferEstimate.load(), gain, 0.05 * gain);
            rig.tone.enabled.store(0);
            rig.tone.downFactor.store(0.5);
            run(200, [](int, float) {});
            ASSERT_EQ(rig.tone.driveAmplitude.load(), 0.0f);
            if (wait == 0.0) wait = S / std::max(rig.tone.transferEstimate.load(), row.transfer);
            if (row.again == 2) {
                rig.tone.pendingFrequency.store(450.0f);
                rig.tone.pendingAmplitude.store(float(S));
                run(1, [](int, float) {});
                ASSERT_FLOAT_EQ(rig.tone.frequency.load(), 450.0f);
            }
        }
        if (row.transfer > 0.0) {
            const size_t l = size_t(ToneLine(rig.tone.frequency.load(), T, lines));
            for (size_t k = l - 3; k <= l + 3; ++k) driveGain[k] = float(1.0 / (row.transfer * row.transfer));
            if (row.beside > 0.0) driveGain[l + 2] = float(1.0 / (row.beside * row.beside));
        }
        rig.tone.enabled.store(1);
        // The start and the calls whose answer is not the tone's own.
        float highest = 0.0f;
        run(lag, [&](int, float a) { highest = std::max(highest, a); });
        EXPECT_LE(highest, wait * (1.0 + 1e-5));
        if (wait > start) {
            EXPECT_GE(highest, wait * (1.0 - 1e-5));
        }
        // Its answer in, the measured gain takes over: settled within 2 %,
        // never more than 1 dB over where it settles, and never far under
        // where it waited or settles.
        const double settled = S / gain;
        float top = 0.0f, bottom = 1e9f;
        run(1500, [&](int, float a) {
            top = std::max(top, a);
            bottom = std::min(bottom, a);
        });
        EXPECT_NEAR(rig.tone.driveAmplitude.load(), settled, 0.02 * settled);
        EXPECT_NEAR(rig.tone.transferEstimate.load(), gain, 0.02 * gain);
        EXPECT_LE(top, std::max(wait, settled * 1.122) * (1.0 + 1e-5));
        EXPECT_GE(bottom, 0.5 * std::min(wait, settled));
        ToneRecordsAllocate(&rig.tone, 0);
    }
}

// A board restart behind the queue (the answer 41 calls back): the queue's
// waveforms are lost and the board answers silence first. Settled over a
// plant of gain 2.5, the tone starts again from the floor at its up rate,
// through the estimate it kept (never above the drive it had, never towards
// its ceiling of 10), while the silence comes back its estimate stays, and
// once its own answer is in it settles where it was. With and without a
// random background in the response.
TEST_F(RandomTones, BoardRestartStartsTheToneAgainFromSilenceAndWaitsForItsAnswer) {
    const int32_t P = 64, lag = 41;
    const double Fs = 10000.0, gain = 2.5, S = 0.5, settled = S / gain;
    const double up = std::pow(10.0, 600.0 * double(P) / Fs / 20.0);
    for (float noise : {0.0f, 0.05f}) {
        SCOPED_TRACE(testing::Message() << "background " << noise);
        ToneRig rig(P, Fs, lag);
        ToneRecordsAllocate(&rig.tone, lag);
        rig.Hold(300.0, S);
        ControlWords(&rig.tone, {float(S), 2.0f, 5.0f, 0.1f, 100.0f, 20.0f, 600.0f}, double(P) / Fs);
        rig.tone.ceiling = 10.0;
        rig.tone.enabled.store(1);
        std::vector<std::vector<float>> played(lag + 1, std::vector<float>(P, 0.0f));
        std::vector<float> response(P, 0.0f);
        std::mt19937 rng(11);
        std::normal_distribution<float> background(0.0f, 1.0f);
        int call = 0;
        auto run = [&](int calls, const std::function<void(float)>& each) {
            for (int k = 0; k < calls; ++k, ++call) {
                const std::vector<float>& back = played[(call + 1) % (lag + 1)];
                for (int32_t i = 0; i < P; ++i) response[i] = float(gain * back[i]) + noise * background(rng);
                std::vector<float>& now = played[call % (lag + 1)];
                std::fill(now.begin(), now.end(), 0.0f);
                ASSERT_EQ(rig.Run(now.data(), response.data(), 1, 1) & ToneAborted, 0);
                each(rig.tone.driveAmplitude.load());
            }
        };
        run(1500, [](float) {});
        ASSERT_NEAR(rig.tone.driveAmplitude.load(), settled, 0.02 * settled);
        const double kept = rig.tone.transferEstimate.load();

        // The restart: what the queue held is never played.
        for (std::vector<float>& v : played) std::fill(v.begin(), v.end(), 0.0f);
        SineToneRestarted(&rig.tone, P);
        float previous = 0.0f, highest = 0.0f;
        int sounding = 0;
        run(lag, [&](float a) {
            if (previous > 0.0f) {
                EXPECT_LE(a, previous * up * (1.0 + 1e-5));
            } else {
                EXPECT_LE(a, double(LevelFloor) * up * (1.0 + 1e-5));
            }
            previous = a;
            highest = std::max(highest, a);
            if (a > 0.0f) ++sounding;
            EXPECT_NEAR(rig.tone.transferEstimate.load(), kept, 1e-9 * kept);
        });
        EXPECT_EQ(sounding, lag);
        EXPECT_LE(highest, S / kept * (1.0 + 1e-5));
        EXPECT_GE(highest, 0.9 * settled);
        // Its answer in: no step up, no sag on the silence it measured first.
        float top = 0.0f, bottom = 1e9f;
        run(1500, [&](float a) {
            top = std::max(top, a);
            bottom = std::min(bottom, a);
        });
        EXPECT_NEAR(rig.tone.driveAmplitude.load(), settled, 0.02 * settled);
        EXPECT_LE(top, settled * 1.122);
        EXPECT_GE(bottom, 0.5 * settled);
        ToneRecordsAllocate(&rig.tone, 0);
    }
}

}  // namespace

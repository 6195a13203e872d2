// The sine-on-random tones per board packet: one running tone for packets of
// 64, 512 and 1024 samples, and the tones' whole packet step (envelope,
// ceilings, 32 tones) at 108 kHz with 64-sample packets. xRealTime108k is the
// streamed time covered per second of CPU: its inverse is the share of the
// packet period the tones take on the I/O thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/Primitives.h"
#include "core/Process.h"
#include "modes/random/Random.h"
#include "modes/random/RandomTones.h"

namespace {

constexpr double TopRate = 108000.0;

// A tone at frequency f that is enabled and running its schedule.
void ToneRunning(SineTone* t, std::vector<float>* work, int32_t P, double f) {
    RandomToneClear(t);
    for (int i = 0; i < 3; ++i) {
        work[i].assign(4 * P, 0.0f);
        t->work[i] = work[i].data();
    }
    t->phaseStep = 2.0 * M_PI / TopRate;
    t->tableStep = 256.0 / TopRate;
    ScheduleSegment seg[2] = {{SegmentLogarithmic, 10.0f, float(f), 0.1f},
                              {SegmentLogarithmic, 10.0f, float(2.0 * f), 0.2f}};
    ScheduleBuild(&t->schedule, seg, 2, double(P) / TopRate);
    t->segmentCount.store(2);
    t->scheduleRunning.store(1);
    t->enabled.store(1);
    t->gain.store(1.0f);
    t->frequency.store(float(f));
    t->driveAmplitude.store(0.05f);
    t->scheduledAmplitude.store(0.1f);
    t->transferEstimate.store(2.0);
    t->trackingGain.store(0.001);
    t->trackingLimit.store(0.05);
    t->upFactor.store(1.001);
    t->stepDownFactor.store(0.999);
    t->ceiling = 1.0;
}

void BM_SineToneProcess(benchmark::State& state) {
    const int32_t P = int32_t(state.range(0));
    ScalingInit();
    static SineTone tone;
    std::vector<float> work[3];
    ToneRunning(&tone, work, P, 300.0);
    std::vector<float> drive(P, 0.0f), response(P), envelope(P, 1.0f);
    for (int32_t i = 0; i < P; ++i) response[i] = 0.1f * float(std::sin(0.0175 * i));
    for (auto _ : state) {
        SineToneProcess(drive.data(), response.data(), P, nullptr, 0, 0.0, nullptr, &tone, 1, 1, envelope.data(), -1,
                        -1);
        benchmark::DoNotOptimize(drive.data());
    }
    const double samples = double(state.iterations()) * P;
    state.SetItemsProcessed(int64_t(samples));
    state.counters["xRealTime108k"] = benchmark::Counter(samples / TopRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SineToneProcess)->Arg(64)->Arg(512)->Arg(1024)->ArgName("P");

void BM_TonesPacketStep32(benchmark::State& state) {
    const int32_t P = 64;
    ScalingInit();
    static RandomIO io;
    MutexInit(&io.toneMutex);
    std::vector<float> work[RandomToneCount][3];
    RandomToneState st;
    std::vector<float> envelope(P), drive(P, 0.0f), response(P), lineCount(4096, 8.0f), driveGain(4096, 0.01f);
    st.envelope = envelope.data();
    for (int32_t i = 0; i < RandomToneCount; ++i) ToneRunning(&io.tone[i], work[i], P, 100.0 + 37.0 * i);
    // 64-sample packets at 108 kHz run pipelined: a ring of three arrays.
    RandomTonesStreamStart(&io, &st, P, TopRate, 2);
    io.ToneCount.store(RandomToneCount);
    io.TonesArmed.store(1);
    for (int32_t i = 0; i < P; ++i) response[i] = 0.1f * float(std::sin(0.0175 * i));
    RandomTonePacket p{};
    p.drive = drive.data();
    p.response = response.data();
    p.P = P;
    p.LineCount = lineCount.data();
    p.DriveGain = driveGain.data();
    p.lines = 4096;
    p.lineTime = 8192.0 / TopRate;
    p.sampleRate = TopRate;
    p.ceiling = ToneCeilingInputs{1.0, 0.5, 0.1, 1.0, 5.0, 0.2, 0.5, 0};
    for (auto _ : state) {
        RandomTonesPacketStep(&io, &st, p);
        benchmark::DoNotOptimize(drive.data());
    }
    const double samples = double(state.iterations()) * P;
    state.SetItemsProcessed(int64_t(samples));
    state.counters["xRealTime108k"] = benchmark::Counter(samples / TopRate, benchmark::Counter::kIsRate);
    MutexDestroy(&io.toneMutex);
}
BENCHMARK(BM_TonesPacketStep32);

}  // namespace

BENCHMARK_MAIN();

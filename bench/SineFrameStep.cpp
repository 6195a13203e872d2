// CPU of the sine sweep thread's frame step per streamed second at the
// highest board rate (108,000 samples/s), 4 inputs and the default frame of
// 4096 samples: the captured block with its four RMS values, the sweep's
// law, the synthesis of the frame and the values handed with it.
// (The limit-line evaluation joins the step when it is built.)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "board/ChannelScaling.h"
#include "core/Process.h"
#include "modes/sine/Sine.h"

namespace {

constexpr double TopRate = 108000.0;
constexpr int32_t Frame = 4096;

void BM_SineFrameStep(benchmark::State& state) {
    ScalingInit();
    SineSweep* s = &SineSweepRecord;
    SineIO* io = &SineIORecord;
    s->io = io;
    if (!s->capturedMutex.valid) MutexInit(&s->capturedMutex);
    std::vector<float> captured(4 * Frame), drive(SineDriveWords * Frame);
    std::vector<std::vector<float>> inputs(4, std::vector<float>(Frame, 0.25f));
    s->captured = captured.data();
    s->capturedLength = Frame;
    SineSlot slot{};
    for (int c = 0; c < 4; ++c) slot.input[c] = inputs[c].data();
    slot.drive = drive.data();

    // A logarithmic sweep over the whole band, long enough never to end.
    std::vector<int32_t> law = {2, 0}, duration = {3600000, 0};
    std::vector<float> frequency = {5.0f, 40000.0f}, level = {1.0f, 2.0f}, lower = {0.5f, 0.5f}, upper = {2.0f, 2.0f};
    SineProfile p{2, 2, law.data(), duration.data(), frequency.data(), level.data(), lower.data(), upper.data()};
    SineSweepParams prm;
    prm.levelMultiplier = 1.0f;
    prm.demandFactor = 1.0f;
    SineSweepState st;
    SineSweepBegin(&st, &p);
    SineSweepTakeRate(&st, 1.0f, 0);

    for (auto _ : state) {
        SineCaptureFrame(s, &slot, Frame);
        SineSweepRun(&st, &p, &prm, TopRate, Frame);
        SineSynthesise(&st, drive.data(), nullptr, TopRate, Frame);
        SineSlotValues(&st, &p, &prm, &slot);
        benchmark::DoNotOptimize(drive.data());
    }
    s->captured = nullptr;
    const double streamed = double(state.iterations()) * Frame / TopRate;
    state.SetItemsProcessed(int64_t(state.iterations()) * Frame);
    state.counters["xRealTime108k"] = benchmark::Counter(streamed, benchmark::Counter::kIsRate);
    state.counters["cpuPerStreamedSecond"] =
        benchmark::Counter(streamed, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SineFrameStep);

}  // namespace

BENCHMARK_MAIN();

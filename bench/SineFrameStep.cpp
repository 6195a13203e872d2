// CPU of the sine sweep thread's frame step per streamed second at the
// highest board rate (108,000 samples/s), 4 inputs and the default frame of
// 4096 samples: the captured block with its four RMS values, the sweep's
// law, the synthesis of the frame with an auxiliary sine (type 2), the
// values handed with it and the 64 limit-line evaluations (law 2, four
// segments each).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "board/ChannelScaling.h"
#include "core/Process.h"
#include "modes/sine/Sine.h"
#include "modes/sine/SineAuxOutput.h"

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
    SineAux aux;
    const double auxSetting[5] = {0.0, 2.0, 1.0, 0.0, 1.0};
    SineAuxTake(&aux, AuxSine, 0, auxSetting, TopRate);

    // Both tables of all 32 channels: five points each over the band.
    if (!s->lineMutex.valid) MutexInit(&s->lineMutex);
    std::vector<int32_t> lineLaw(5, 2);
    std::vector<float> lineFrequency = {5.0f, 100.0f, 1000.0f, 10000.0f, 40000.0f};
    std::vector<float> lineLevel = {1.0f, 3.0f, 2.0f, 5.0f, 1.0f};
    for (int32_t j = 0; j < SineLineChannels; ++j) {
        for (SineLimitLine* line : {&s->upperLines[j], &s->lowerLines[j]}) {
            line->law = lineLaw.data();
            line->frequency = lineFrequency.data();
            line->level = lineLevel.data();
            line->count.store(5);
            line->lastSegment = -1;
        }
        io->upperLineKind[j].store(LineAbort);
        io->lowerLineKind[j].store(LineScale);
    }

    for (auto _ : state) {
        SineCaptureFrame(s, &slot, Frame);
        SineSweepRun(&st, &p, &prm, TopRate, Frame);
        SineAuxFrame(&aux, TopRate, Frame);
        SineSynthesise(&st, drive.data(), &aux, TopRate, Frame);
        SineSlotValues(&st, &p, &prm, &slot);
        SineLimitLinesEvaluate(s, st.frequency, slot.upperLine, slot.lowerLine);
        benchmark::DoNotOptimize(drive.data());
    }
    s->captured = nullptr;
    for (int32_t j = 0; j < SineLineChannels; ++j) {
        for (SineLimitLine* line : {&s->upperLines[j], &s->lowerLines[j]}) {
            line->count.store(0);
            line->law = nullptr;
            line->frequency = nullptr;
            line->level = nullptr;
        }
        io->upperLineKind[j].store(LineNone);
        io->lowerLineKind[j].store(LineNone);
    }
    const double streamed = double(state.iterations()) * Frame / TopRate;
    state.SetItemsProcessed(int64_t(state.iterations()) * Frame);
    state.counters["xRealTime108k"] = benchmark::Counter(streamed, benchmark::Counter::kIsRate);
    state.counters["cpuPerStreamedSecond"] =
        benchmark::Counter(streamed, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SineFrameStep);

}  // namespace

BENCHMARK_MAIN();

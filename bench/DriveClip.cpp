// Drive clipping throughput in samples per second: SoftClip, and PeakReduce
// with the random mode's look-ahead (126 samples) and its longest window (63),
// on noise that crosses the limit often.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/Clip.h"

namespace {

// The fixed seed gives the same samples on every run, so timings stay comparable. At the rms of
// 0.6 used below, about one sample in ten exceeds the limit of 1.0.
std::vector<float> Noise(int32_t n, float rms) {
    std::mt19937 gen(11);
    std::normal_distribution<float> d(0.0f, rms);
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) v = d(gen);
    return x;
}

void SoftClipBlock(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    const std::vector<float> input = Noise(n, 0.6f);
    std::vector<float> block = input;
    for (auto _ : state) {
        // Clipping works in place, so each pass needs the unclipped noise back; the copy is part
        // of the measured time.
        block = input;
        SoftClip(block.data(), n, 1.0f);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void PeakReduceBlock(benchmark::State& state) {
    // The buffer holds one block plus the look-ahead, 382 samples for n = 256.
    const int32_t n = int32_t(state.range(0)), W = 63, B = n + 126;
    const std::vector<float> input = Noise(n, 0.6f);
    std::vector<float> window(W), buffer(static_cast<size_t>(B), 0.0f), block(static_cast<size_t>(n));
    // An inverted Hann window without its zero end points: -1 at the centre (k = 31), about
    // -0.0024 at k = 0 and k = 62.
    for (int32_t k = 0; k < W; ++k) window[k] = float(0.5 * (std::cos(2 * M_PI * (k + 1) / (W + 1)) - 1));
    for (auto _ : state) {
        block = input;
        PeakReduce(block.data(), n, buffer.data(), B, 1.0f, window.data(), W);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

BENCHMARK(SoftClipBlock)->Arg(256)->Arg(1024);
BENCHMARK(PeakReduceBlock)->Arg(256)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();

// Random drive synthesis per output sample, for frame lengths N of 1,024,
// 8,192 and 65,536 and hops M = N, N/4 and 64, with the kurtosis modulation
// off, on without an envelope filter and on with one. The counter
// "cpu_per_s" is the CPU time the synthesis takes per second of drive
// streamed at 108,000 samples per second (1 = all of one core).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <memory>
#include <vector>

#include "modes/random/RandomSynthesis.h"

namespace {

constexpr double StreamRate = 108000.0;

double ProcessSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

enum Kurtosis { Off = 0, Impulses = 1, Envelope = 2 };

void Synthesis(benchmark::State& state) {
    const int32_t N = int32_t(state.range(0));
    const int32_t hop = int32_t(state.range(1));
    const int32_t M = hop == 0 ? N : hop == 4 ? N / 4 : 64;
    const auto kurtosis = Kurtosis(state.range(2));

    auto noise = std::make_unique<RandomNoise>();
    RandomSeedFrom(noise->generator, 1);
    BuildGaussianTable(noise->tables);
    const float tau = kurtosis == Envelope ? 0.01f : 0.0f;
    KurtosisStatistics(noise->envelope, tau, 0.0f, 0.0f, 0.2f, StreamRate);
    KurtosisSolve(noise->envelope, kurtosis == Off ? 3.0 : 6.0);

    RandomSynthesis s;
    if (!RandomSynthesisCreate(s, N, M)) {
        state.SkipWithError("geometry");
        return;
    }
    // A flat filter at the synthesis scale: its values do not change the cost.
    std::vector<float> filter(size_t(2 * N), float(M) / float(N) / std::sqrt(float(N)));
    std::vector<float> out(static_cast<size_t>(M));
    const double start = ProcessSeconds();
    for (auto _ : state) {
        SynthesizeRandomBlock(s, *noise, out.data(), filter.data());
        benchmark::DoNotOptimize(out.data());
    }
    const double cpu = ProcessSeconds() - start;
    RandomSynthesisDestroy(s);
    const double samples = double(state.iterations()) * M;
    state.SetItemsProcessed(int64_t(samples));
    state.counters["ns_per_sample"] = 1e9 * cpu / samples;
    state.counters["cpu_per_s"] = cpu / (samples / StreamRate);
}

// Arguments: N, hop (0: M = N, 4: M = N/4, 64: M = 64), kurtosis mode.
BENCHMARK(Synthesis)
    ->ArgNames({"N", "hop", "kurtosis"})
    ->ArgsProduct({{1024, 8192, 65536}, {0, 4, 64}, {Off, Impulses, Envelope}})
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();

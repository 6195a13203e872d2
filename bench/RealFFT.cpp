// Forward and inverse real FFT, 256 to 65,536 points, against FFTW (single
// precision, FFTW_ESTIMATE plans, in place). Each size reports our time as the
// benchmark time and, as counters, FFTW's time for the same transform and the
// ratio ours / FFTW. Inputs are restored outside the timed region before every
// call, so both sides transform the same finite data.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/FFT.h"

#ifdef VEXUM_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<float> Noise(int32_t n) {
    std::mt19937 gen{uint32_t(n)};
    std::normal_distribution<float> d;
    std::vector<float> x(size_t(n) + 2);
    for (float& v : x) v = d(gen);
    return x;
}

template <bool Forward>
void OursVsFFTW(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    FFTSetup* setup = FFTCreate(n);
    const std::vector<float> input = Noise(n);
    std::vector<float> ours(static_cast<size_t>(n));
#ifdef VEXUM_HAVE_FFTW
    float* theirs = fftwf_alloc_real(size_t(n) + 2);
    fftwf_plan plan = Forward ? fftwf_plan_dft_r2c_1d(n, theirs, reinterpret_cast<fftwf_complex*>(theirs), FFTW_ESTIMATE)
                              : fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(theirs), theirs, FFTW_ESTIMATE);
    double fftwTotal = 0;
#endif
    double oursTotal = 0;
    for (auto _ : state) {
        std::memcpy(ours.data(), input.data(), sizeof(float) * size_t(n));
        const auto t0 = Clock::now();
        if (Forward) RealFFT(ours.data(), setup);
        else InverseRealFFT(ours.data(), setup);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(ours.data());
        const double mine = Seconds(t0, t1);
        oursTotal += mine;
        state.SetIterationTime(mine);
#ifdef VEXUM_HAVE_FFTW
        std::memcpy(theirs, input.data(), sizeof(float) * (size_t(n) + 2));
        const auto t2 = Clock::now();
        fftwf_execute(plan);
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(theirs);
        fftwTotal += Seconds(t2, t3);
#endif
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
#ifdef VEXUM_HAVE_FFTW
    const double iters = double(state.iterations());
    state.counters["fftw_us"] = benchmark::Counter(1e6 * fftwTotal / iters);
    state.counters["ratio"] = benchmark::Counter(fftwTotal > 0 ? oursTotal / fftwTotal : 0);
    fftwf_destroy_plan(plan);
    fftwf_free(theirs);
#endif
    FFTDestroy(setup);
}

void Forward(benchmark::State& state) { OursVsFFTW<true>(state); }
void Inverse(benchmark::State& state) { OursVsFFTW<false>(state); }

BENCHMARK(Forward)->RangeMultiplier(2)->Range(256, 65536)->UseManualTime();
BENCHMARK(Inverse)->RangeMultiplier(2)->Range(256, 65536)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

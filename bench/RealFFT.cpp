// Forward and inverse (from natural order and from the forward's layout)
// real FFT, 256 to 65,536 points, against FFTW (single
// precision, in place) with an FFTW_ESTIMATE and an FFTW_MEASURE plan, all
// three timed in the same iterations. Each iteration restores the input
// outside the timed region before every call, so all sides transform the same
// finite data. The benchmark time is ours (mean); the counters are medians
// over the iterations, which a busy machine disturbs far less than means:
// "ours_us", "est_us", "meas_us" and the ratios "ratio_est" (ours / ESTIMATE)
// and "ratio_meas" (ours / MEASURE). Run it pinned to one core, with
// --benchmark_repetitions, and read the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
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

double Median(std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// At most this many iterations keep their times for the medians.
constexpr size_t MaxSamples = 1 << 20;

#ifdef VEXUM_HAVE_FFTW
fftwf_plan Plan(bool forward, int32_t n, float* buffer, unsigned flags) {
    fftwf_complex* c = reinterpret_cast<fftwf_complex*>(buffer);
    return forward ? fftwf_plan_dft_r2c_1d(n, buffer, c, flags) : fftwf_plan_dft_c2r_1d(n, c, buffer, flags);
}

double Execute(fftwf_plan plan, float* buffer, const std::vector<float>& input, int32_t n) {
    std::memcpy(buffer, input.data(), sizeof(float) * (size_t(n) + 2));
    const auto t0 = Clock::now();
    fftwf_execute(plan);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(buffer);
    return Seconds(t0, t1);
}
#endif

// Kind 0: forward; 1: inverse from natural order; 2: inverse from the
// forward's layout (FFTW's inverse is the yardstick of both inverses).
template <int Kind>
void OursVsFFTW(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    FFTSetup* setup = FFTCreate(n);
    const std::vector<float> input = Noise(n);
    std::vector<float> ours(static_cast<size_t>(n));
    std::vector<double> tOurs;
    tOurs.reserve(MaxSamples);
#ifdef VEXUM_HAVE_FFTW
    float* est = fftwf_alloc_real(size_t(n) + 2);
    float* meas = fftwf_alloc_real(size_t(n) + 2);
    fftwf_plan estPlan = Plan(Kind == 0, n, est, FFTW_ESTIMATE);
    fftwf_plan measPlan = Plan(Kind == 0, n, meas, FFTW_MEASURE);
    std::vector<double> tEst, tMeas;
    tEst.reserve(MaxSamples);
    tMeas.reserve(MaxSamples);
#endif
    for (auto _ : state) {
        std::memcpy(ours.data(), input.data(), sizeof(float) * size_t(n));
        const auto t0 = Clock::now();
        if (Kind == 0) RealFFT(ours.data(), setup);
        else if (Kind == 1) InverseRealFFT(ours.data(), setup);
        else InverseRealFFTFromForward(ours.data(), setup);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(ours.data());
        const double mine = Seconds(t0, t1);
        state.SetIterationTime(mine);
        const bool keep = tOurs.size() < MaxSamples;
        if (keep) tOurs.push_back(mine);
#ifdef VEXUM_HAVE_FFTW
        const double e = Execute(estPlan, est, input, n);
        const double m = Execute(measPlan, meas, input, n);
        if (keep) {
            tEst.push_back(e);
            tMeas.push_back(m);
        }
#endif
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    const double o = Median(tOurs);
    state.counters["ours_us"] = benchmark::Counter(1e6 * o);
#ifdef VEXUM_HAVE_FFTW
    const double e = Median(tEst), m = Median(tMeas);
    state.counters["est_us"] = benchmark::Counter(1e6 * e);
    state.counters["meas_us"] = benchmark::Counter(1e6 * m);
    state.counters["ratio_est"] = benchmark::Counter(e > 0 ? o / e : 0);
    state.counters["ratio_meas"] = benchmark::Counter(m > 0 ? o / m : 0);
    fftwf_destroy_plan(estPlan);
    fftwf_destroy_plan(measPlan);
    fftwf_free(est);
    fftwf_free(meas);
#endif
    FFTDestroy(setup);
}

void Forward(benchmark::State& state) { OursVsFFTW<0>(state); }
void Inverse(benchmark::State& state) { OursVsFFTW<1>(state); }
void InverseFromForward(benchmark::State& state) { OursVsFFTW<2>(state); }

BENCHMARK(Forward)->RangeMultiplier(2)->Range(256, 65536)->UseManualTime();
BENCHMARK(Inverse)->RangeMultiplier(2)->Range(256, 65536)->UseManualTime();
BENCHMARK(InverseFromForward)->RangeMultiplier(2)->Range(256, 65536)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

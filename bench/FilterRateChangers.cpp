// Throughput of the rate changers the multirate I/O threads run per
// sub-block, in samples per second of the rate named by each benchmark, and
// as a multiple of real time at the highest board rate (108,000 samples/s).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/FIR.h"
#include "dsp/IIR.h"
#include "dsp/InputConversion.h"

namespace {

constexpr double TopRate = 108000.0;

std::vector<float> Noise(size_t n) {
  std::mt19937 gen(1);
  std::normal_distribution<float> dist;
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

void Report(benchmark::State& state, int64_t samplesPerCall) {
  const int64_t samples = int64_t(state.iterations()) * samplesPerCall;
  state.SetItemsProcessed(samples);
  state.counters["xRealTime108k"] = benchmark::Counter(double(samples) / TopRate, benchmark::Counter::kIsRate);
}

struct Fir {
  std::vector<float> taps;
  std::vector<int32_t> advance;
  int32_t length;
};

// The production design for factor F, split for interpolation (F branches,
// taps carrying the zero-stuffing gain) or for decimation (one branch).
Fir ProductionFir(int32_t F, bool interpolation) {
  const int32_t L = 28 * F;
  std::vector<float> h(L);
  DesignLowpassFIR(h.data(), L, 0.405 / F, 0.598 / F, 1.0, 100.0);
  const int32_t branches = interpolation ? F : 1;
  Fir fir{std::vector<float>(L), std::vector<int32_t>(branches), L};
  SplitPolyphase(fir.advance.data(), fir.taps.data(), h.data(), L, branches, interpolation ? 1 : F);
  if (interpolation)
    for (float& t : fir.taps) t *= float(F);
  return fir;
}

// Interpolation by F of a sub-block into 1024 outputs at the intermediate rate.
void BM_PolyphaseInterpolate(benchmark::State& state) {
  const int32_t F = int32_t(state.range(0));
  const int32_t outputs = 1024;
  const Fir fir = ProductionFir(F, true);
  const auto in = Noise(outputs / F + 28);
  std::vector<float> out(outputs);
  for (auto _ : state) {
    PolyphaseResample(in.data(), out.data(), outputs, 1, F, fir.taps.data(), fir.advance.data(), fir.length);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state, outputs);  // intermediate-rate samples out
}
BENCHMARK(BM_PolyphaseInterpolate)->Arg(2)->Arg(4)->Arg(8);

// Decimation by F of 1024 intermediate-rate samples (with the filter's
// history in front).
void BM_PolyphaseDecimate(benchmark::State& state) {
  const int32_t F = int32_t(state.range(0));
  const int32_t inputs = 1024;
  const Fir fir = ProductionFir(F, false);
  const auto in = Noise(inputs + fir.length);
  std::vector<float> out(inputs / F);
  for (auto _ : state) {
    PolyphaseResample(in.data(), out.data(), inputs / F, F, 1, fir.taps.data(), fir.advance.data(), fir.length);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state, inputs);  // intermediate-rate samples in
}
BENCHMARK(BM_PolyphaseDecimate)->Arg(2)->Arg(4)->Arg(8);

// Decimation by F of a 1024-sample board packet.
void BM_IIRDecimate(benchmark::State& state) {
  const int32_t F = int32_t(state.range(0));
  const int32_t inputs = 1024;
  const IIRCoefficientPair* c = IIRCoefficientsFor(F);
  const auto in = Noise(inputs);
  std::vector<float> out(inputs / F);
  IIRState s{};
  for (auto _ : state) {
    IIRDecimate(in.data(), out.data(), inputs / F, &s, c->feedback, c->numerator, F);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state, inputs);  // board-rate samples in
}
BENCHMARK(BM_IIRDecimate)->RangeMultiplier(2)->Range(2, 32);

// Interpolation by F into a 1024-sample board packet.
void BM_IIRInterpolate(benchmark::State& state) {
  const int32_t F = int32_t(state.range(0));
  const int32_t outputs = 1024;
  const IIRCoefficientPair* c = IIRCoefficientsFor(F);
  const auto in = Noise(outputs / F);
  std::vector<float> out(outputs);
  IIRState s{};
  for (auto _ : state) {
    IIRInterpolate(in.data(), out.data(), outputs / F, &s, c->feedback, c->numerator, F);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state, outputs);  // board-rate samples out
}
BENCHMARK(BM_IIRInterpolate)->RangeMultiplier(2)->Range(2, 32);

// A 1024-frame packet of four input channels; arg 0: fixed offsets, 1: DC
// tracking, 2: DC kept.
void BM_ConvertInputs(benchmark::State& state) {
  const int32_t frames = 1024;
  std::mt19937 gen(2);
  std::uniform_int_distribution<int32_t> dist(-8388607, 8388607);
  std::vector<int32_t> pairs12(2 * frames), pairs34(2 * frames);
  for (auto& v : pairs12) v = dist(gen);
  for (auto& v : pairs34) v = dist(gen);
  std::vector<float> out[4];
  for (auto& o : out) o.resize(frames);
  const double factor = state.range(0) == 0 ? 0.0 : 0.005;
  InputChannelTerms ch[4];
  for (auto& t : ch) t = {1.2e-6f, factor, 0.25, 0.0};
  const auto convert = state.range(0) == 2 ? ConvertInputsDC : ConvertInputs;
  for (auto _ : state) {
    convert(ch, out[0].data(), out[1].data(), out[2].data(), out[3].data(), pairs12.data(), pairs34.data(), frames);
    benchmark::DoNotOptimize(out[3].data());
    benchmark::ClobberMemory();
  }
  Report(state, frames);  // board-rate frames of four channels
}
BENCHMARK(BM_ConvertInputs)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();

#include "dsp/FIR.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/dsp/FilterFixtures.h"

namespace {

using filterfix::AsFloats;
using filterfix::Get;
using filterfix::MaxAbs;
using filterfix::MaxAbsDiff;

std::vector<float> Design(int32_t length, double fp, double fs) {
  std::vector<float> taps(length, 7.0f);
  EXPECT_EQ(DesignLowpassFIR(taps.data(), length, fp, fs, 1.0, 100.0), 1);
  return taps;
}

// |H(f)| of a tap set, f as a fraction of the sample rate.
double Magnitude(const std::vector<float>& h, double f) {
  double re = 0, im = 0;
  for (size_t n = 0; n < h.size(); ++n) {
    re += h[n] * std::cos(2 * std::numbers::pi * f * n);
    im -= h[n] * std::sin(2 * std::numbers::pi * f * n);
  }
  return std::hypot(re, im);
}

// Amplitude of the component at frequency f (cycles per sample) in y[0..n),
// n spanning whole periods of f.
double ToneAmplitude(const float* y, size_t n, double f) {
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    re += y[i] * std::cos(2 * std::numbers::pi * f * i);
    im += y[i] * std::sin(2 * std::numbers::pi * f * i);
  }
  return 2.0 * std::hypot(re, im) / n;
}

struct Polyphase {
  std::vector<float> taps;
  std::vector<int32_t> advance;
  int32_t length, branches, step;
};

Polyphase Split(const std::vector<float>& h, int32_t branches, int32_t step) {
  Polyphase p{std::vector<float>(h.size()), std::vector<int32_t>(branches), int32_t(h.size()), branches, step};
  int32_t* end = SplitPolyphase(p.advance.data(), p.taps.data(), h.data(), p.length, branches, step);
  EXPECT_EQ(end, p.advance.data() + branches);
  return p;
}

void Resample(const Polyphase& p, const float* in, float* out, int32_t count) {
  PolyphaseResample(in, out, count, p.step, p.branches, p.taps.data(), p.advance.data(), p.length);
}

TEST(FIRDesign, MatchesLeastSquaresReference) {
  struct Case {
    int32_t length;
    double fp, fs;
  };
  const Case cases[] = {{9, 0.2, 0.3},           {10, 0.2, 0.3},           {56, 0.405 / 2, 0.598 / 2},
                        {112, 0.405 / 4, 0.598 / 4}, {224, 0.405 / 8, 0.598 / 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const auto want = Get("firls_L" + std::to_string(c.length));
    ASSERT_EQ(want.size(), size_t(c.length));
    const auto got = Design(c.length, c.fp, c.fs);
    EXPECT_LT(MaxAbsDiff(got, want, want.size()), 1e-7);
    if (c.length % 2 == 0) {
      EXPECT_EQ(got.back(), 0.0f);
    }
  }
  // An even length is the odd design one shorter plus a zero tap.
  const auto odd = Design(9, 0.2, 0.3);
  const auto even = Design(10, 0.2, 0.3);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(odd[i], even[i]) << i;
}

TEST(FIRDesign, ProductionFiltersMeetTheirBands) {
  for (int32_t F : {2, 4, 8}) {
    SCOPED_TRACE(F);
    const double fp = 0.405 / F, fs = 0.598 / F;
    const auto h = Design(28 * F, fp, fs);
    for (double f = 0; f <= fp; f += fp / 50) EXPECT_NEAR(20 * std::log10(Magnitude(h, f)), 0.0, 0.01) << f;
    for (double f = fs; f <= 0.5; f += (0.5 - fs) / 200) EXPECT_LT(20 * std::log10(Magnitude(h, f)), -80.0) << f;
  }
}

TEST(FIRDesign, RefusesParametersOutsideTheBands) {
  struct Case {
    const char* what;
    int32_t length;
    double fp, fs, wp, ws;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"length 0", 0, 0.2, 0.3, 1, 100},       {"fp 0", 16, 0.0, 0.3, 1, 100},
      {"fp = fs", 16, 0.3, 0.3, 1, 100},       {"fs 0.5", 16, 0.2, 0.5, 1, 100},
      {"wp 0", 16, 0.2, 0.3, 0, 100},          {"ws negative", 16, 0.2, 0.3, 1, -1},
      {"fp NaN", 16, nan, 0.3, 1, 100},        {"ws infinite", 16, 0.2, 0.3, 1, INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> taps(16, 7.0f);
    EXPECT_EQ(DesignLowpassFIR(taps.data(), c.length, c.fp, c.fs, c.wp, c.ws), 0);
    for (int32_t i = 0; i < c.length; ++i) EXPECT_EQ(taps[i], 0.0f) << i;
    for (int32_t i = c.length; i < 16; ++i) EXPECT_EQ(taps[i], 7.0f) << i;
  }
  std::vector<float> big(FIRLengthMax + 1, 7.0f);
  EXPECT_EQ(DesignLowpassFIR(big.data(), FIRLengthMax + 1, 0.2, 0.3, 1, 100), 0);
  EXPECT_EQ(big, std::vector<float>(FIRLengthMax + 1, 0.0f));
}

TEST(Polyphase, SplitOrdersBranchesAndAdvances) {
  std::vector<float> ramp(16);
  for (int i = 0; i < 16; ++i) ramp[i] = float(i);

  // Interpolation by 4: phases 0, 3, 2, 1; the first branch steps the input.
  const auto up = Split(ramp, 4, 1);
  EXPECT_EQ(up.advance, (std::vector<int32_t>{3, 4, 4, 4}));
  EXPECT_EQ(up.taps, (std::vector<float>{0, 4, 8, 12, 3, 7, 11, 15, 2, 6, 10, 14, 1, 5, 9, 13}));

  // Decimation by 4: one branch with every tap, advance length - 4.
  const auto down = Split(ramp, 1, 4);
  EXPECT_EQ(down.advance, (std::vector<int32_t>{12}));
  EXPECT_EQ(down.taps, ramp);

  // The production interpolation table.
  std::vector<float> h112(112, 1.0f);
  EXPECT_EQ(Split(h112, 4, 1).advance, (std::vector<int32_t>{27, 28, 28, 28}));

  // A geometry that does not divide writes nothing.
  std::vector<int32_t> advance(4, -7);
  std::vector<float> out(16, -7.0f);
  for (auto [branches, step] : {std::pair{3, 1}, std::pair{0, 1}, std::pair{4, 0}}) {
    EXPECT_EQ(SplitPolyphase(advance.data(), out.data(), ramp.data(), 16, branches, step), advance.data());
  }
  EXPECT_EQ(advance, std::vector<int32_t>(4, -7));
  EXPECT_EQ(out, std::vector<float>(16, -7.0f));
}

TEST(Polyphase, MatchesCorrelationReference) {
  struct Case {
    const char* expected;
    const char* taps;
    int32_t branches, step;
  };
  // The unsymmetric taps catch a mirrored or reordered layout that a linear
  // phase design would hide.
  const Case cases[] = {
      {"pp_interp2", "firls_L56", 2, 1},   {"pp_interp4", "firls_L112", 4, 1},
      {"pp_decim2", "firls_L56", 1, 2},    {"pp_decim8", "firls_L224", 1, 8},
      {"pp_odd_interp3", "pp_odd_taps", 3, 1}, {"pp_odd_decim3", "pp_odd_taps", 1, 3},
  };
  const auto in = AsFloats(Get("pp_in"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto& want = Get(c.expected);
    const auto p = Split(AsFloats(Get(c.taps)), c.branches, c.step);
    const int32_t count = int32_t(want.size());
    std::vector<float> out(count + 1, 99.0f);
    Resample(p, in.data(), out.data(), count);
    EXPECT_LT(MaxAbsDiff(out, want, count), 2e-6 * MaxAbs(want, count) + 1e-6);
    EXPECT_EQ(out[count], 99.0f);

    // No state between calls: the second call starts at its own input
    // position (the history stays in front of it) and continues exactly.
    const int32_t first = c.branches > 1 ? 20 * c.branches : 10;
    const int32_t inputStep = c.branches > 1 ? first / c.branches : first * c.step;
    std::vector<float> split(count);
    Resample(p, in.data(), split.data(), first);
    Resample(p, in.data() + inputStep, split.data() + first, count - first);
    EXPECT_EQ(split, std::vector<float>(out.begin(), out.begin() + count));
  }
}

TEST(Polyphase, EqualStepAndBranchesCopies) {
  const std::vector<float> in{1.5f, -2.0f, 3.25f, 0.0f, 7.0f};
  std::vector<float> out(6, 9.0f);
  const float taps[4] = {1, 2, 3, 4};
  const int32_t advance[1] = {0};
  PolyphaseResample(in.data(), out.data(), 5, 1, 1, taps, advance, 4);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 5), in);
  EXPECT_EQ(out[5], 9.0f);
}

TEST(Polyphase, ConstantInterpolatesToTheConstant) {
  // Every branch of the production design sums to 1 within 1e-4 once the
  // taps carry the zero-stuffing gain.
  for (int32_t F : {2, 4, 8}) {
    SCOPED_TRACE(F);
    auto h = Design(28 * F, 0.405 / F, 0.598 / F);
    auto p = Split(h, F, 1);
    for (float& t : p.taps) t *= float(F);
    std::vector<float> in(28 + 64, 0.75f);
    std::vector<float> out(64 * F);
    Resample(p, in.data(), out.data(), 64 * F);
    for (float v : out) ASSERT_NEAR(v, 0.75f, 1e-4);
  }
}

TEST(Polyphase, MeasuredResponseOfTheRateChangers) {
  // Interpolation by 2: a tone at 0.1 of the low rate keeps its amplitude and
  // its image at 0.45 of the high rate is suppressed; decimation by 2 keeps a
  // passband tone and removes one in the stopband.
  const int32_t F = 2;
  auto h = Design(56, 0.405 / F, 0.598 / F);
  auto up = Split(h, F, 1);
  for (float& t : up.taps) t *= float(F);
  const auto down = Split(h, 1, F);

  const size_t n = 4000;  // whole periods of every tone below
  std::vector<float> in(n + 200);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(std::sin(2 * std::numbers::pi * 0.1 * i));
  std::vector<float> out(2 * n);
  Resample(up, in.data(), out.data(), int32_t(2 * n));
  EXPECT_NEAR(20 * std::log10(ToneAmplitude(out.data(), 2 * n, 0.05)), 0.0, 0.01);
  EXPECT_LT(20 * std::log10(ToneAmplitude(out.data(), 2 * n, 0.45)), -80.0);

  std::vector<float> mix(2 * n + 200);
  for (size_t i = 0; i < mix.size(); ++i)
    mix[i] = float(std::sin(2 * std::numbers::pi * 0.05 * i) + std::sin(2 * std::numbers::pi * 0.35 * i));
  std::vector<float> dec(n);
  Resample(down, mix.data(), dec.data(), int32_t(n));
  // 0.05 of the high rate is 0.1 of the low rate; 0.35 folds to 0.3.
  EXPECT_NEAR(20 * std::log10(ToneAmplitude(dec.data(), n, 0.1)), 0.0, 0.01);
  EXPECT_LT(20 * std::log10(ToneAmplitude(dec.data(), n, 0.3)), -80.0);
}

}  // namespace

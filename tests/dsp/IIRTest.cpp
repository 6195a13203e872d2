/*
 * Tests the low-pass designer, its coefficient table and the two rate-changing filters, first
 * against stored reference blocks and then by properties measured on their output. The design
 * tests run DesignIIRLowpass on prototype rows and compare numerator and feedback entry by entry;
 * the rate tests look a pair up with IIRCoefficientsFor and hand it to IIRDecimate or
 * IIRInterpolate. The filter memory lives in an IIRState that the caller zeroes, and calls that
 * continue one signal must share it and follow the order of the samples.
 */
#include "dsp/IIR.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tests/dsp/FilterFixtures.h"

namespace {

using filterfix::AsFloats;
using filterfix::Get;
using filterfix::MaxAbs;
using filterfix::MaxAbsDiff;

// In the order of the table rows: TableRowsAreTheRoundedDesign expects Factors[i] at
// IIRCoefficients[i], so both must be reordered or extended together, along with the row count of
// 6 there.
constexpr int32_t Factors[] = {2, 4, 8, 16, 32, 64};

// Correlates y with a cosine and a sine of f cycles per sample, so the phase of the tone does not
// matter. A unit sine times itself averages 1/2, hence the factor 2. Callers pick n so that n * f
// is a whole number; a partial period would leak into both sums.
double ToneAmplitude(const float* y, size_t n, double f) {
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    re += y[i] * std::cos(2 * std::numbers::pi * f * i);
    im += y[i] * std::sin(2 * std::numbers::pi * f * i);
  }
  return 2.0 * std::hypot(re, im) / n;
}

// The tolerance is absolute for references up to 1 in size and relative above that: with 1e-11, a
// reference of 0.001 may be off by 1e-11 and one of 20 by 2e-10.
void ExpectCoefficients(const double* got, const double* want, int32_t n, double tolerance) {
  for (int32_t j = 0; j < n; ++j) EXPECT_NEAR(got[j], want[j], tolerance * std::max(1.0, std::fabs(want[j]))) << j;
}

TEST(IIRDesign, ButterworthMatchesReference) {
  // Rows: order, cutoff, numerator[7], feedback[7].
  const auto& rows = Get("iir_butter");
  // A row is 2 + 7 + 7 values. A missing block has size 0 and gets past this check, but Get has
  // already recorded the failure.
  ASSERT_EQ(rows.size() % 16, 0u);
  for (size_t r = 0; r < rows.size(); r += 16) {
    const int32_t order = int32_t(rows[r]);
    const double x = rows[r + 1];
    SCOPED_TRACE(testing::Message() << "order " << order << " cutoff " << x);
    // Zero-filled because all seven entries are compared, also for orders below 6 that have only
    // order + 1 coefficients.
    double num[7] = {}, fb[7] = {};
    EXPECT_EQ(DesignIIRLowpass(num, fb, ButterworthNumerator[order], ButterworthDenominator[order], order, x), order);
    ExpectCoefficients(num, &rows[r + 2], 7, 1e-11);
    ExpectCoefficients(fb, &rows[r + 9], 7, 1e-11);
  }
}

TEST(IIRDesign, OtherPrototypesMatchReference) {
  // Rows: order, cutoff, numerator prototype[7], denominator prototype[7],
  // numerator[7], feedback[7] (Chebyshev, elliptic, a full numerator).
  const auto& rows = Get("iir_prototype");
  // A row is 2 + 4 * 7 values, which puts the four groups at offsets 2, 9, 16 and 23.
  ASSERT_EQ(rows.size() % 30, 0u);
  for (size_t r = 0; r < rows.size(); r += 30) {
    const int32_t order = int32_t(rows[r]);
    SCOPED_TRACE(order);
    double num[7] = {}, fb[7] = {};
    EXPECT_EQ(DesignIIRLowpass(num, fb, &rows[r + 2], &rows[r + 9], order, rows[r + 1]), order);
    ExpectCoefficients(num, &rows[r + 16], 7, 1e-11);
    ExpectCoefficients(fb, &rows[r + 23], 7, 1e-11);
  }
}

TEST(IIRDesign, TableRowsAreTheRoundedDesign) {
  const auto& rows = Get("iir_table");  // F, numerator[7], feedback[7]
  ASSERT_EQ(rows.size(), 6u * 15);
  for (int32_t i = 0; i < 6; ++i) {
    const int32_t F = Factors[i];
    SCOPED_TRACE(F);
    ASSERT_EQ(rows[15 * i], F);
    const IIRCoefficientPair* pair = IIRCoefficientsFor(F);
    // The lookup must return the table row itself, not merely equal numbers; the silent row is
    // recognized by its address in the same way further down.
    ASSERT_EQ(pair, &IIRCoefficients[i]);
    double num[7], fb[7];
    // The table's cutoff is 0.25 / F cycles per high-rate sample, half the Nyquist frequency of
    // the low rate: 0.125 for F = 2, 0.03125 for F = 8.
    ASSERT_EQ(DesignIIRLowpass(num, fb, ButterworthNumerator[6], ButterworthDenominator[6], 6, 0.25 / F), 6);
    for (int32_t j = 0; j < 7; ++j) {
      EXPECT_EQ(pair->numerator[j], rows[15 * i + 1 + j]) << j;
      EXPECT_EQ(pair->feedback[j], rows[15 * i + 8 + j]) << j;
      // Our own design rounds to the same 12 decimals.
      EXPECT_NEAR(num[j], pair->numerator[j], 0.5e-12 + 1e-15) << j;
      EXPECT_NEAR(fb[j], pair->feedback[j], 0.5e-12 + 1e-14) << j;
    }
  }
  // The last row is the fallback for unsupported factors. With a zero numerator the output is
  // zero, and with no feedback beyond entry 0 no old state is carried on.
  const IIRCoefficientPair& silent = IIRCoefficients[IIRCoefficientCount - 1];
  EXPECT_EQ(silent.feedback[0], 1.0);
  for (int32_t j = 1; j < 7; ++j) EXPECT_EQ(silent.feedback[j], 0.0);
  for (int32_t j = 0; j < 7; ++j) EXPECT_EQ(silent.numerator[j], 0.0);
}

TEST(IIRDesign, RefusedDesignsPassThrough) {
  const double zeros[7] = {};
  // Each value is finite, but the sum of two exceeds the double range of about 1.8e308, so the
  // overflow arises only inside the design.
  const double huge[7] = {1e308, 1e308, 1e308, 0, 0, 0, 0};
  struct Case {
    const char* what;
    int32_t order;
    double cutoff;
    const double* num;
    const double* den;
  };
  const double* bn = ButterworthNumerator[6];
  const double* bd = ButterworthDenominator[6];
  const Case cases[] = {
      {"cutoff 0.46", 6, 0.46, bn, bd},
      {"cutoff 0", 6, 0.0, bn, bd},
      {"cutoff negative", 3, -0.1, bn, bd},
      {"cutoff NaN", 6, std::nan(""), bn, bd},
      {"order 0", 0, 0.1, ButterworthNumerator[0], ButterworthDenominator[0]},
      {"order 7", 7, 0.1, bn, bd},
      {"order -1", -1, 0.1, bn, bd},
      {"order 100", 100, 0.1, bn, bd},
      {"zero denominator", 2, 0.1, bn, zeros},
      {"overflowing prototype", 2, 0.1, huge, huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One entry more than order 6 needs, filled with 5.0 so that an untouched entry can be told
    // from a written zero.
    double num[8], fb[8];
    std::fill(num, num + 8, 5.0);
    std::fill(fb, fb + 8, 5.0);
    // A refusal returns 0 and leaves numerator and feedback as 1, 0, 0, ..., a filter whose output
    // equals its input.
    EXPECT_EQ(DesignIIRLowpass(num, fb, c.num, c.den, c.order, c.cutoff), 0);
    EXPECT_EQ(num[0], 1.0);
    EXPECT_EQ(fb[0], 1.0);
    // Order 3 gives last = 3, so entries 1 to 3 must be zero and 4 to 7 still 5.0. Order -1 gives
    // 0, where only entry 0 is written, and order 100 gives 6, which leaves index 7 alone.
    const int32_t last = std::clamp(c.order, 0, 6);
    for (int32_t j = 1; j <= last; ++j) {
      EXPECT_EQ(num[j], 0.0) << j;
      EXPECT_EQ(fb[j], 0.0) << j;
    }
    // Nothing past the entries the order names, and never past index 6.
    for (int32_t j = last + 1; j < 8; ++j) {
      EXPECT_EQ(num[j], 5.0) << j;
      EXPECT_EQ(fb[j], 5.0) << j;
    }
  }
  // Together with the refused 0.46 above, this pins the cutoff limit from both sides.
  double num[7], fb[7];
  EXPECT_EQ(DesignIIRLowpass(num, fb, ButterworthNumerator[6], ButterworthDenominator[6], 6, 0.45), 6);
}

struct Rate {
  int32_t factor;
  const IIRCoefficientPair* pair;
};

TEST(IIRRate, MatchesReferenceFilterAcrossSplitCalls) {
  const auto in = AsFloats(Get("iir_in"));
  const int32_t count = 32;
  for (int32_t F : {2, 8, 32}) {
    SCOPED_TRACE(F);
    const IIRCoefficientPair* c = IIRCoefficientsFor(F);
    const auto& wantDec = Get("iir_dec" + std::to_string(F));
    const auto& wantInt = Get("iir_int" + std::to_string(F));
    ASSERT_EQ(wantDec.size(), size_t(count));
    ASSERT_EQ(wantInt.size(), size_t(count * F));

    // Decimation in one call, then in two calls that carry the state.
    std::vector<float> out(count + 1, 99.0f);
    IIRState state{};
    IIRDecimate(in.data(), out.data(), count, &state, c->feedback, c->numerator, F);
    EXPECT_LT(MaxAbsDiff(out, wantDec, count), 1e-5 * MaxAbs(wantDec, count));
    // The element after the last output keeps its 99, which shows that the call wrote no more than
    // count samples.
    EXPECT_EQ(out[count], 99.0f);
    std::vector<float> split(count);
    IIRState s2{};
    // Counts are in low-rate samples. For F = 8 the first call reads 40 inputs for 5 outputs, and
    // the second goes on at input 40 for the other 27.
    IIRDecimate(in.data(), split.data(), 5, &s2, c->feedback, c->numerator, F);
    IIRDecimate(in.data() + 5 * F, split.data() + 5, count - 5, &s2, c->feedback, c->numerator, F);
    // Compared bit for bit, not within a tolerance: where the signal is split must not change the
    // arithmetic, so all memory has to be in the state.
    EXPECT_EQ(split, std::vector<float>(out.begin(), out.begin() + count));

    std::vector<float> up(count * F + 1, 99.0f);
    IIRState s3{};
    IIRInterpolate(in.data(), up.data(), count, &s3, c->feedback, c->numerator, F);
    EXPECT_LT(MaxAbsDiff(up, wantInt, count * F), 1e-5 * MaxAbs(wantInt, count * F));
    EXPECT_EQ(up[count * F], 99.0f);
    std::vector<float> upSplit(count * F);
    IIRState s4{};
    // Here the count is that of the inputs: for F = 8, 3 inputs fill outputs 0 to 23 and the next
    // call writes from index 24.
    IIRInterpolate(in.data(), upSplit.data(), 3, &s4, c->feedback, c->numerator, F);
    IIRInterpolate(in.data() + 3, upSplit.data() + 3 * F, count - 3, &s4, c->feedback, c->numerator, F);
    EXPECT_EQ(upSplit, std::vector<float>(up.begin(), up.begin() + count * F));
  }
}

TEST(IIRRate, FactorOneCopiesAndUnsupportedFactorSilences) {
  EXPECT_EQ(IIRCoefficientsFor(1), nullptr);
  const std::vector<float> in{1, -2, 3, -4, 5, -6};
  std::vector<float> out(6, 0.0f);
  IIRState state{};
  // Factor 1 has no table row, so the first one stands in as an argument. Output equal to input
  // shows that its coefficients are not applied.
  const IIRCoefficientPair& any = IIRCoefficients[0];
  IIRDecimate(in.data(), out.data(), 6, &state, any.feedback, any.numerator, 1);
  EXPECT_EQ(out, in);
  // Cleared so that the second comparison cannot pass on the samples left by the decimator.
  std::fill(out.begin(), out.end(), 0.0f);
  IIRInterpolate(in.data(), out.data(), 6, &state, any.feedback, any.numerator, 1);
  EXPECT_EQ(out, in);

  for (int32_t F : {3, 0, -4, 128}) {
    SCOPED_TRACE(F);
    testing::internal::CaptureStderr();
    const IIRCoefficientPair* silent = IIRCoefficientsFor(F);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: FactorIIR=" + std::to_string(F) + " is not supported\n");
    EXPECT_EQ(silent, &IIRCoefficients[IIRCoefficientCount - 1]);
  }
  const IIRCoefficientPair* silent = IIRCoefficientsFor(3);
  // Sizes follow from factor 3: 12 inputs decimate to 4 and interpolate to 36. The 9.0 fill proves
  // that the zeros are written, not just left there.
  std::vector<float> ones(12, 1.0f), dec(4, 9.0f), up(36, 9.0f);
  IIRDecimate(ones.data(), dec.data(), 4, &state, silent->feedback, silent->numerator, 3);
  IIRInterpolate(ones.data(), up.data(), 12, &state, silent->feedback, silent->numerator, 3);
  EXPECT_EQ(dec, std::vector<float>(4, 0.0f));
  EXPECT_EQ(up, std::vector<float>(36, 0.0f));
}

TEST(IIRRate, ConstantSettlesToUnityGain) {
  for (int32_t F : Factors) {
    SCOPED_TRACE(F);
    const IIRCoefficientPair* c = IIRCoefficientsFor(F);
    // The 12-decimal rounding leaves the F = 64 numerator 1-2 significant
    // digits: its DC gain is 1.0048.
    const double gain = F == 64 ? 1.0048 : 1.0;
    const double tolerance = F == 64 ? 1e-4 : 2e-6;
    const int32_t settle = 100;  // output samples at the low rate
    std::vector<float> in(settle * F, 0.5f), dec(settle);
    IIRState s{};
    IIRDecimate(in.data(), dec.data(), settle, &s, c->feedback, c->numerator, F);
    EXPECT_NEAR(dec.back(), 0.5 * gain, tolerance);

    // Interpolated, the constant keeps a small ripple at the multiples of the
    // low rate that the low-pass leaves: below 5e-4 of the level for every F
    // (9e-5 for F = 4); for F = 2 the only image sits on the filter's zero at
    // the Nyquist rate.
    std::vector<float> up(settle * F);
    IIRState s2{};
    IIRInterpolate(in.data(), up.data(), settle, &s2, c->feedback, c->numerator, F);
    // For F = 4 the allowance is 2e-6 + 2.5e-4 around 0.5. F = 2 gets no ripple allowance, only
    // the rounding tolerance.
    const double ripple = F == 2 ? 0.0 : 0.5 * 5e-4;
    for (int32_t i = (settle - 10) * F; i < settle * F; ++i)
      ASSERT_NEAR(up[i], 0.5 * gain, tolerance + ripple) << i;
  }
}

TEST(IIRRate, MeasuredResponseAtTheCutoff) {
  // A tone at the cutoff (1/8 of the high rate for F = 2) comes out 3 dB
  // down; one at a quarter of the cutoff passes; one at 3/8 is far down.
  const IIRCoefficientPair* c = IIRCoefficientsFor(2);
  const size_t n = 4000, skip = 400;  // low-rate samples; n - skip spans whole periods
  // Decimating by 2 doubles the frequency per sample, so the output is measured at 2 * f: 0.125
  // becomes 0.25, or 900 whole periods in the 3600 samples kept. The skipped samples hold the
  // start-up transient. -3.0103 dB is an amplitude of 1 / sqrt(2).
  for (auto [f, dB, tolerance] : {std::tuple{0.125, -3.0103, 0.01}, std::tuple{0.03125, 0.0, 0.001}}) {
    SCOPED_TRACE(f);
    std::vector<float> in(2 * n), out(n);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(std::sin(2 * std::numbers::pi * f * i));
    IIRState s{};
    IIRDecimate(in.data(), out.data(), int32_t(n), &s, c->feedback, c->numerator, 2);
    EXPECT_NEAR(20 * std::log10(ToneAmplitude(out.data() + skip, n - skip, 2 * f)), dB, tolerance);
  }
  // Interpolation: the image of a passband tone is suppressed.
  std::vector<float> in(n), out(2 * n);
  for (size_t i = 0; i < n; ++i) in[i] = float(std::sin(2 * std::numbers::pi * 0.05 * i));
  IIRState s{};
  IIRInterpolate(in.data(), out.data(), int32_t(n), &s, c->feedback, c->numerator, 2);
  // The 0.05 tone lies at 0.025 of the doubled rate, and its image at 0.5 - 0.025 = 0.475. Over
  // the 7200 samples kept these are 180 and 3420 whole periods.
  EXPECT_NEAR(20 * std::log10(ToneAmplitude(out.data() + 2 * skip, 2 * (n - skip), 0.025)), 0.0, 0.001);
  EXPECT_LT(20 * std::log10(ToneAmplitude(out.data() + 2 * skip, 2 * (n - skip), 0.475)), -80.0);
}

// The filter feeds its state back, so a single NaN left in w would reach every later output. The
// state must end finite and the output must settle again on the constant input.
TEST(IIRRate, RecoversFromANonFiniteSample) {
  // One NaN or infinity must not hold the filter for ever.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    for (int32_t F : {2, 8}) {
      SCOPED_TRACE(F);
      const IIRCoefficientPair* c = IIRCoefficientsFor(F);
      std::vector<float> in(400 * F, 0.25f), out(400);
      in[10] = bad;
      IIRState s{};
      IIRDecimate(in.data(), out.data(), 400, &s, c->feedback, c->numerator, F);
      for (double w : s.w) EXPECT_TRUE(std::isfinite(w));
      EXPECT_NEAR(out.back(), 0.25, 1e-5);

      std::vector<float> up(400 * F);
      IIRState s2{};
      IIRInterpolate(in.data(), up.data(), 400, &s2, c->feedback, c->numerator, F);
      for (double w : s2.w) EXPECT_TRUE(std::isfinite(w));
      // Wider than for decimation, because an interpolated constant keeps a small ripple.
      EXPECT_NEAR(up.back(), 0.25, 1e-4);
    }
  }
}

}  // namespace

/*
 * Changes the sample rate through a sixth-order recursive filter, and designs low-pass
 * coefficients of order 1 to 6. The rate changers copy the caller's delay line into a Section, run
 * Recurse, Output and Shift on it per high-rate sample, and write it back at the end, so a stream
 * may be split over several calls. IIRCoefficientsFor picks the table pair they run with.
 * DesignIIRLowpass works on its own arrays and shares only the sign convention of the feedback.
 */
#include "dsp/IIR.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The recursion sums in extended precision where the machine has it (the
// F = 32 state is some 8e7 times its input at DC) and stores its state as
// double.
#if LDBL_MANT_DIG >= 64 && LDBL_MANT_DIG < 100
using Accum = long double;
#else
using Accum = double;
#endif

constexpr double Pi = 3.14159265358979;

// The sixth-order section over the delay line w1..w6 held in locals. A
// non-finite w (from a non-finite input) is stored as 0, so one bad sample
// cannot poison the state for ever.
struct Section {
  // c1..c6 are feedback entries 1 to 6; entry 0 is the implied 1 and is not read.
  double c1, c2, c3, c4, c5, c6;
  double b0, b1, b2, b3;
  double w1, w2, w3, w4, w5, w6;

  Section(const IIRState* s, const double* fb, const double* num)
      : c1(fb[1]), c2(fb[2]), c3(fb[3]), c4(fb[4]), c5(fb[5]), c6(fb[6]),
        b0(num[0]), b1(num[1]), b2(num[2]), b3(num[3]),
        w1(s->w[0]), w2(s->w[1]), w3(s->w[2]), w4(s->w[3]), w5(s->w[4]), w6(s->w[5]) {}

  void Store(IIRState* s) const {
    s->w[0] = w1;
    s->w[1] = w2;
    s->w[2] = w3;
    s->w[3] = w4;
    s->w[4] = w5;
    s->w[5] = w6;
  }

  // Leaves the delay line alone, so the caller must follow with Shift. The result is rounded to
  // double here, which gives Output and the delay line the same value.
  double Recurse(Accum x) const {
    const Accum w = x + static_cast<Accum>(c1) * w1 + static_cast<Accum>(c2) * w2 +
                    static_cast<Accum>(c3) * w3 + static_cast<Accum>(c4) * w4 +
                    static_cast<Accum>(c5) * w5 + static_cast<Accum>(c6) * w6;
    const double stored = static_cast<double>(w);
    return std::isfinite(stored) ? stored : 0.0;
  }

  // The output for a new w, before the delay line shifts.
  float Output(double w) const {
    // The symmetric numerator lets samples with equal coefficients be added first, so four
    // products do the work of seven. Coefficients that are not symmetric would give a wrong
    // response without any error.
    const Accum y = static_cast<Accum>(b0) * (static_cast<Accum>(w) + w6) +
                    static_cast<Accum>(b1) * (static_cast<Accum>(w1) + w5) +
                    static_cast<Accum>(b2) * (static_cast<Accum>(w2) + w4) +
                    static_cast<Accum>(b3) * w3;
    return static_cast<float>(y);
  }

  void Shift(double w) {
    // Oldest first: starting from w1 would spread the new value through the whole line.
    w6 = w5;
    w5 = w4;
    w4 = w3;
    w3 = w2;
    w2 = w1;
    w1 = w;
  }
};

}  // namespace

// DC gain is the numerator sum over 1 minus the sum of feedback entries 1 to 6. For F = 2 both are
// 0.0673054, a gain of 1. For F = 64 the divisor is only about 2.08e-10, so changing one feedback
// entry by 1e-12 moves the gain by about half a percent. Keep every digit.
const IIRCoefficientPair IIRCoefficients[IIRCoefficientCount] = {
    // F = 2
    {{1.0, 2.978529926124, -4.136080998257, 3.259764279751, -1.51727884474, 0.391117230594,
      -0.043356988435},
     {0.001051646796, 0.006309880778, 0.015774701945, 0.021032935926, 0.015774701945,
      0.006309880778, 0.001051646796}},
    // F = 4
    {{1.0, 4.484563008434, -8.529005084032, 8.77910797062, -5.147642681386, 1.627714784895,
      -0.216582855616},
     {2.8825892e-05, 0.000172955352, 0.000432388379, 0.000576517839, 0.000432388379,
      0.000172955352, 2.8825892e-05}},
    // F = 8
    {{1.0, 5.241600212134, -11.490257162794, 13.479819790485, -8.923711776584, 3.160088366079,
      -0.467579377557},
     {6.24191e-07, 3.745147e-06, 9.362868e-06, 1.2483824e-05, 9.362868e-06, 3.745147e-06,
      6.24191e-07}},
    // F = 16
    {{1.0, 5.620711617933, -13.174819584167, 16.483764027108, -11.610142098504, 4.364680865797,
      -0.684195572357},
     {1.1628e-08, 6.9768e-08, 1.74419e-07, 2.32559e-07, 1.74419e-07, 6.9768e-08, 1.1628e-08}},
    // F = 32
    {{1.0, 5.810344640134, -14.069624165523, 18.173984804865, -13.20769782417, 5.120213654412,
      -0.827221122457},
     {1.99e-10, 1.194e-09, 2.986e-09, 3.981e-09, 2.986e-09, 1.194e-09, 1.99e-10}},
    // F = 64
    {{1.0, 5.905170920562, -14.530340426158, 19.069518330528, -14.078224306739, 5.543400690266,
      -0.909525208667},
     {3e-12, 2e-11, 4.9e-11, 6.5e-11, 4.9e-11, 2e-11, 3e-12}},
    // passes nothing
    {{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
};

// The nullptr for factor 1 is harmless to the rate changers, which return before touching the
// tables; other users must test for it.
const IIRCoefficientPair* IIRCoefficientsFor(int32_t factor) {
  if (factor == 1) return nullptr;
  // Row i belongs to factor 2^(i + 1), so 8 finds row 2. The bound leaves out the last row, which
  // is reached only as the fallback.
  for (int32_t i = 0, f = 2; i < IIRCoefficientCount - 1; ++i, f *= 2) {
    if (factor == f) return &IIRCoefficients[i];
  }
  std::fprintf(stderr, "ERROR: FactorIIR=%d is not supported\n", factor);
  return &IIRCoefficients[IIRCoefficientCount - 1];
}

void IIRDecimate(const float* in, float* out, int32_t count, IIRState* state, const double* feedback,
                 const double* numerator, int32_t factor) {
  if (count <= 0) return;
  if (factor == 1) {
    std::memmove(out, in, sizeof(float) * count);
    return;
  }
  if (factor < 1) {
    std::memset(out, 0, sizeof(float) * count);
    return;
  }
  Section s(state, feedback, numerator);
  // The output does not feed back into the recursion, so skipping it for dropped samples changes
  // no later result. The recursion itself still has to see them.
  for (int32_t i = 0; i < count; ++i) {
    // All but the last input of the group only run the recursion.
    for (int32_t j = 1; j < factor; ++j) s.Shift(s.Recurse(*in++));
    const double w = s.Recurse(*in++);
    // Output pairs the new w with the unshifted w1..w6, so it has to come before Shift.
    out[i] = s.Output(w);
    s.Shift(w);
  }
  s.Store(state);
}

// Writes count x factor floats while still reading in, so for factors above 1 out must not overlap
// input yet to be read: at factor 2 the second output would land on in[1].
void IIRInterpolate(const float* in, float* out, int32_t count, IIRState* state,
                    const double* feedback, const double* numerator, int32_t factor) {
  if (count <= 0) return;
  if (factor == 1) {
    std::memmove(out, in, sizeof(float) * count);
    return;
  }
  if (factor < 1) {
    std::memset(out, 0, sizeof(float) * count);
    return;
  }
  Section s(state, feedback, numerator);
  // Inserting factor - 1 zeros divides the mean level by factor; this gain restores it.
  const Accum gain = factor;
  for (int32_t i = 0; i < count; ++i) {
    double w = s.Recurse(gain * in[i]);
    *out++ = s.Output(w);
    s.Shift(w);
    for (int32_t j = 1; j < factor; ++j) {
      w = s.Recurse(0);
      *out++ = s.Output(w);
      s.Shift(w);
    }
  }
  s.Store(state);
}

// Row index is the order. The numerators are all 1 because these prototypes have no finite zeros.
const double ButterworthNumerator[7][7] = {
    {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0},
    {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0},
};

const double ButterworthDenominator[7][7] = {
    {1, 0, 0, 0, 0, 0, 0},
    {1, 1, 0, 0, 0, 0, 0},
    {1, 1.4142135623731, 1, 0, 0, 0, 0},
    {1, 2, 2, 1, 0, 0, 0},
    {1, 2.61312592975275, 3.4142135623731, 2.61312592975275, 1, 0, 0},
    {1, 3.23606797749979, 5.23606797749979, 5.23606797749979, 3.23606797749979, 1, 0},
    {1, 3.86370330515627, 7.46410161513776, 9.14162017268565, 7.46410161513776, 3.86370330515627, 1},
};

// Replaces s by K (1 - z^-1) / (1 + z^-1) and clears the fractions with (1 + z^-1)^order. Order 1
// Butterworth at cutoff 0.25 has K = 1, N = {1, 1} and D = {2, 0}, giving numerator {0.5, 0.5} and
// a feedback entry 1 of zero.
int32_t DesignIIRLowpass(double* numerator, double* feedback, const double* numeratorPrototype,
                         const double* denominatorPrototype, int32_t order, double cutoff) {
  // Clamped before the range test so that even a refused order clears a bounded range: order 9
  // clears indices 0 to 6, a negative one only index 0.
  const int32_t written = order < 0 ? 0 : (order > 6 ? 6 : order);
  for (int32_t j = 0; j <= written; ++j) {
    numerator[j] = 0.0;
    feedback[j] = 0.0;
  }
  // The negated test also refuses a NaN cutoff.
  if (order < 1 || order > 6 || !(cutoff > 0.0 && cutoff <= IIRCutoffMax)) {
    numerator[0] = 1.0;
    feedback[0] = 1.0;
    return 0;
  }

  // The tangent compensates for the frequency warping of the transform, so the prototype's 1 rad/s
  // lands on cutoff itself.
  const double K = 1.0 / std::tan(Pi * cutoff);
  double N[7] = {};
  double D[7] = {};
  double Kl = 1.0;  // K^l
  for (int32_t l = 0; l <= order; ++l) {
    // P_l(z) = (1 + z^-1)^(order - l) (1 - z^-1)^l, built by repeated products.
    double P[7] = {1.0};
    for (int32_t m = 0; m < order; ++m) {
      const double sign = m < order - l ? 1.0 : -1.0;
      // Runs downwards so that P[j - 1] is still the previous product. For order 2, l = 1 the
      // passes give {1, 1}, then {1, 0, -1}.
      for (int32_t j = m + 1; j >= 1; --j) P[j] += sign * P[j - 1];
    }
    for (int32_t j = 0; j <= order; ++j) {
      N[j] += numeratorPrototype[l] * Kl * P[j];
      D[j] += denominatorPrototype[l] * Kl * P[j];
    }
    Kl *= K;
  }

  bool usable = D[0] != 0.0 && std::isfinite(D[0]);
  // Results are gathered in local arrays so that a non-finite entry found late leaves no partial
  // filter in the caller's arrays.
  double num[7] = {};
  double fb[7] = {1.0};
  for (int32_t j = 0; j <= order && usable; ++j) {
    num[j] = N[j] / D[0];
    // The minus sign moves the denominator terms to the adding side of the recursion.
    if (j > 0) fb[j] = -D[j] / D[0];
    usable = std::isfinite(num[j]) && std::isfinite(fb[j]);
  }
  // The entries above index 0 are still zero from the clearing at the top, so setting the two
  // leading ones completes the pass-through.
  if (!usable) {
    numerator[0] = 1.0;
    feedback[0] = 1.0;
    return 0;
  }
  for (int32_t j = 0; j <= order; ++j) {
    numerator[j] = num[j];
    feedback[j] = fb[j];
  }
  return order;
}

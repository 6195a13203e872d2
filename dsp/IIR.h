// Sixth-order IIR rate changers by a power-of-two factor, and the bilinear
// low-pass design from an analog prototype.
//
// Feedback tables hold the coefficients with the sign the recursion adds:
//   w[n] = x[n] + c1 w[n-1] + ... + c6 w[n-6]
// (entry 0 is 1). Numerator tables hold b0..b6; the rate changers take them as
// symmetric (b0 = b6, b1 = b5, b2 = b4) and read b0..b3 only.
#pragma once

#include <cstdint>

// Direct-form-II delay line w[n-1] .. w[n-6] of one filter instance (one per
// channel and direction), zeroed when its thread starts.
struct IIRState {
  double w[6];
};

struct IIRCoefficientPair {
  double feedback[7];
  double numerator[7];
};

// One pair per factor 2, 4, 8, 16, 32, 64 (the sixth-order Butterworth
// low-pass at 1/(4F) of the high rate, coefficients rounded to 12 decimals),
// then the pair that passes nothing.
constexpr int32_t IIRCoefficientCount = 7;
extern const IIRCoefficientPair IIRCoefficients[IIRCoefficientCount];

// The pair for a rate-change factor: nullptr for 1 (the rate changers copy),
// the table pair for 2, 4, ..., 64; for any other factor it writes
// "ERROR: FactorIIR=%d is not supported\n" to standard error and returns the
// silencing pair. Called when an I/O thread starts.
const IIRCoefficientPair* IIRCoefficientsFor(int32_t factor);

// Filters count x factor samples at the high rate and keeps the output of the
// last input of each group of `factor`: out[i] follows in[i x factor +
// factor - 1]. factor 1 copies count samples; a factor below 1 gives zeros.
// The state carries over to the next call.
void IIRDecimate(const float* in, float* out, int32_t count, IIRState* state, const double* feedback,
                 const double* numerator, int32_t factor);

// Each input sample x gives `factor` filter inputs (factor x x, then factor - 1
// zeros), each producing one of the count x factor outputs. factor 1 copies
// count samples; a factor below 1 gives zeros. The state carries over.
void IIRInterpolate(const float* in, float* out, int32_t count, IIRState* state,
                    const double* feedback, const double* numerator, int32_t factor);

// Normalised Butterworth analog prototypes for orders 0 to 6, coefficients in
// ascending powers of s.
extern const double ButterworthNumerator[7][7];
extern const double ButterworthDenominator[7][7];

constexpr double IIRCutoffMax = 0.45;

// Digital low-pass of `order` (1 to 6) from the analog prototype
// (numeratorPrototype, denominatorPrototype: 7 entries in ascending powers of
// s) by the bilinear transform with its -3 dB point (for a Butterworth
// prototype) at `cutoff` times the sample rate, 0 < cutoff <= 0.45. Writes
// order + 1 entries to numerator and feedback (feedback[0] = 1, the others with
// the sign the recursion adds) and returns the order. For an order or cutoff
// out of range, or a prototype whose transform has a zero or non-finite
// leading denominator, it writes the pass-through (numerator 1, feedback 1,
// then zeros up to index min(order, 6)) and returns 0. Never writes past
// index 6, so arrays of 7 entries always suffice.
int32_t DesignIIRLowpass(double* numerator, double* feedback, const double* numeratorPrototype,
                         const double* denominatorPrototype, int32_t order, double cutoff);

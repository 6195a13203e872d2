// Data windows for spectral analysis, chosen by a code the host sends.
#pragma once

#include <cstdint>

#include "dsp/FFT.h"

// Window code 0..41; any other value acts as 0.
using WindowType = int32_t;
constexpr WindowType WindowTypeCount = 42;

// Normalisation codes; any other value acts as 0.
constexpr int32_t WindowNormalisePeak = 0;
constexpr int32_t WindowNormaliseSum = 1;
constexpr int32_t WindowNormaliseRms = 2;

// Results of MakeWindow.
constexpr int32_t WindowMade = 0;
// The type's construction is degenerate at this length (a value came out
// infinite or undefined): the window of type 0 was made instead.
constexpr int32_t WindowFallback = 1;
// Unusable arguments (length odd or below WindowMinLength, no array, or for
// types 22..32 no scratch array or a setup of another length): nothing written.
constexpr int32_t WindowRefused = -1;

constexpr int32_t WindowMinLength = 8;

// The sum of (x/2)^k / k! for k = 0..29 (e^(x/2) as this polynomial).
double ExpSeries(double x);

// ln(x + sqrt(x^2 - 1)) for x >= 1, and 1 for x < 1.
double ArcCosh(double x);

// Fills values[0..n-1] with window 'type' scaled by 'normalisation': peak
// (the largest of the eight central values becomes 1), sum (the values add up
// to 2) or RMS (the squares add up to 2). Types 22..32 use scratch (n floats)
// and an FFT setup of length n. Not for the I/O threads: types 33..41 allocate
// and take time of order n^2.
int32_t MakeWindow(float* values, WindowType type, int32_t n, int32_t normalisation, float* scratch,
                   const FFTSetup* setup);

// out[i] = x[i] x window[i] for i = 0..n-1 (out not overlapping x or
// window); returns the largest |x[i]|. A NaN sample is
// returned as the peak (any NaN wins over every number), so a frame with a
// NaN never reads as quiet.
float WindowAndPeak(const float* x, const float* window, float* out, int32_t n);

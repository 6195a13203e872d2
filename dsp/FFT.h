// In-place real FFT of single-precision samples.
//
// Layout (the callers index through BitReversed, so it is part of the
// interface):
// - RealFFT: N real samples in natural order in; out: buffer[0] = X[0],
//   buffer[1] = X[N/2], and bin k (1..N/2-1) as real, imaginary at
//   buffer[BitReversed[k]], buffer[BitReversed[k] + 1]. No scaling;
//   X[k] = sum x[n] e^(-2 pi i k n / N).
// - InverseRealFFT: spectrum in natural order in (buffer[0] = X[0],
//   buffer[1] = X[N/2], bin k at buffer[2k], buffer[2k + 1]); out: x[2i] and
//   x[2i + 1] at buffer[BitReversed[i]], buffer[BitReversed[i] + 1], scaled by
//   1/N.
// - InverseRealFFTFromForward: spectrum in the layout RealFFT leaves it in
//   (so a product of spectra can be taken bin by bin where they lie); out:
//   x in natural order, scaled by 1/N. The same result as InverseRealFFT on
//   the spectrum in natural order, within single-precision rounding.
// A setup belongs to one thread; the transforms never allocate.
#pragma once

#include <cstdint>

struct FFTSetup {
    int32_t* BitReversed;  // N/2 entries: 2 x (i with its log2(N/2) bits reversed)
    float* Twiddles;       // N floats: at BitReversed[i] -sin(2 pi i/N), next -cos(2 pi i/N)
    int32_t points;        // N/2

    // Tables of the vectorised passes; they live in the Twiddles block.
    float* passTwiddles;     // radix-4 passes before the last: per group w, w^2, w^3
    float* lastTwiddles;     // last radix-4 pass, two groups per 24 floats
    float* splitTwiddles;    // forward separation, 8 floats per bin pair
    float* mergeSines;       // inverse recombination: (s, -s) per bin
    float* mergeCosines;     // inverse recombination: (c, c) per bin
    // The radix-4 passes run eight floats wide (set by FFTCreate where the
    // processor has AVX; the results are the same bit for bit).
    bool wide;
};

// Smallest and largest transform lengths a setup is made for.
constexpr int32_t FFTMinLength = 4;
constexpr int32_t FFTMaxLength = 1 << 24;

// True when n is a power of two within FFTMinLength..FFTMaxLength.
bool FFTLengthValid(int32_t n);

// Creates the setup of length n. Returns nullptr (and allocates nothing) when
// n is not a valid length: a length-2 transform would swap DC and Nyquist.
// An allocation that fails ends the process (exit code 8) with its message.
FFTSetup* FFTCreate(int32_t n);

// Frees the setup and its tables (nullptr is accepted).
void FFTDestroy(FFTSetup* setup);

// Forward transform in place, buffer of 2 x setup->points floats.
void RealFFT(float* buffer, const FFTSetup* setup);

// Inverse transform in place, buffer of 2 x setup->points floats.
void InverseRealFFT(float* buffer, const FFTSetup* setup);

// Inverse transform in place of a spectrum in RealFFT's output layout, with
// the samples out in natural order; buffer of 2 x setup->points floats.
void InverseRealFFTFromForward(float* buffer, const FFTSetup* setup);

// Moves the pairs of x (2 x setup->points floats) between RealFFT's output
// layout and natural order: bins to line order, or InverseRealFFT's samples
// to time order. The permutation is its own inverse; the values keep their
// bits.
void FFTPairsToNatural(float* x, const FFTSetup* setup);

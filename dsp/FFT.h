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

// Calls f(k, re, im) once for every bin k = 0..setup->points-1 of a buffer
// in the forward transform's bit-reversed layout, with (re, im) the pair at
// BitReversed[k] (for k = 0: buffer[0], buffer[1]). Meant for per-bin loops
// that write arrays indexed by k. A loop over k in natural order reads a new
// cache line of the buffer at every step; here the bins come in tiles of
// 128, k = a x P/8 + b + c for a = 0..7 and c = 0..15: the tile's pairs fill
// 16 whole lines of the buffer, which are read once into a local copy, and
// the calls then run over eight runs of 16 consecutive k. Only for loops whose
// steps do not depend on each other; f must not write the buffer.
template <class F>
inline void FFTForEachBin(const FFTSetup* setup, const float* buffer, F f) {
    const int32_t P = setup->points;
    const int32_t* br = setup->BitReversed;
    if (P < 128) {
        for (int32_t k = 0; k < P; ++k) f(k, buffer[br[k]], buffer[br[k] + 1]);
        return;
    }
    // The pair at BitReversed[j] + 2q, q = 0..7, is bin j + a x P/8 with a
    // the three bits of q reversed.
    constexpr int32_t reversed3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int32_t stride = P / 8;
    float re[8][16], im[8][16];
    for (int32_t b = 0; b < stride; b += 16) {
        // The next tile's lines lie far apart: no hardware prefetcher
        // predicts them, so they are asked for one tile ahead.
        if (b + 16 < stride)
            for (int32_t c = 0; c < 16; ++c) __builtin_prefetch(buffer + br[b + 16 + c]);
        for (int32_t c = 0; c < 16; ++c) {
            const float* line = buffer + br[b + c];
            for (int32_t q = 0; q < 8; ++q) {
                re[reversed3[q]][c] = line[2 * q];
                im[reversed3[q]][c] = line[2 * q + 1];
            }
        }
        for (int32_t a = 0; a < 8; ++a)
            for (int32_t c = 0; c < 16; ++c) f(a * stride + b + c, re[a][c], im[a][c]);
    }
}

// Linear-phase FIR low-pass design and the polyphase rate changer that the
// multirate I/O threads run between the control rate and the board rate.
//
// The filter is designed once per thread start (DesignLowpassFIR), regrouped
// into polyphase branches with a table of input advances (SplitPolyphase) and
// run per sub-block (PolyphaseResample). Interpolation by F uses F branches and
// a step of 1; decimation by F uses one branch and a step of F.
#pragma once

#include <cstdint>

// The taps regrouped by branch (branch after branch, length / branches taps
// each) and one input advance per branch. The arrays belong to the owner of
// the record.
struct PolyphaseFilter {
  float* taps;       // length entries
  int32_t* advance;  // branches entries
  int32_t length;    // taps of the whole filter
  int32_t branches;  // number of polyphase branches
  int32_t step;      // input step per cycle of the branches
};

// Longest design accepted: the normal equations grow with the square of the
// length (the I/O threads use at most 224 taps).
constexpr int32_t FIRLengthMax = 8192;

// Weighted least-squares linear-phase low-pass of `length` taps with passband
// edge fp and stopband edge fs (fractions of the sample rate), passband weight
// wp and stopband weight ws. An even length gets a last tap of 0 (the design is
// of odd length L - 1). Returns 1 with the taps written. Returns 0, with every
// tap 0, for a length above FIRLengthMax, edges outside 0 < fp < fs < 0.5,
// weights that are not positive and finite, or a system that cannot be
// solved; a length below 1 writes nothing and returns 0.
int32_t DesignLowpassFIR(float* taps, int32_t length, double fp, double fs, double wp, double ws);

// Regroups `length` taps into `branches` polyphase branches for an input step
// of `step` per cycle: writes `length` regrouped taps to outTaps and one
// advance per branch. Returns the position after the last advance written.
// Writes nothing (and returns `advance`) when branches or step is below 1 or
// length is not a positive multiple of branches.
int32_t* SplitPolyphase(int32_t* advance, float* outTaps, const float* taps, int32_t length,
                        int32_t branches, int32_t step);

// Writes `count` outputs from `in` through the regrouped filter. With
// step == branches it copies `count` samples. Otherwise, with T = length /
// branches taps per branch, output n is the dot product of its branch's taps
// with in[pos .. pos + T - 1], pos moving by T - advance after each output, so
// the input must hold the last such position + T samples: for interpolation
// by F, count / F + T samples (T of them history in front); for decimation by
// F, (count - 1) x F + length samples. Keeps no state between calls. A
// malformed geometry (branches below 1, length below branches) gives zeros.
void PolyphaseResample(const float* in, float* out, int32_t count, int32_t step, int32_t branches,
                       const float* taps, const int32_t* advance, int32_t length);

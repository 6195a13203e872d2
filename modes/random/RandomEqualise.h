// Drive equalisation of the random control: the per-line drive gain G (drive
// PSD per unit control PSD), the drive amplitude spectrum K built from it and
// the reference J, the band edges, the centred impulse response and the drive
// filter that shapes the noise.
//
// Plain functions over arrays of H = N/2 lines, so that each step can be
// checked alone; the control thread (RandomControlLoop) calls them in frame
// order and raises the faults they report. Nothing here allocates or locks.
// G is read by the I/O thread while the loop runs: every write of it is an
// element store (LineStore).
#pragma once

#include <cstdint>

struct FFTSetup;

// Faults and non-finite values a step met. The caller raises `fault` in
// FaultFlags and adds `nonFinite` to the non-finite counter.
struct EqualiseReport {
    uint32_t fault = 0;
    int32_t nonFinite = 0;
};

// Control rate above which the gain update is linear (no logarithms), and
// board rate from which the update and the filter build alternate between
// frames.
constexpr double EqualiseLinearRate = 26042.0;

// The reference band as the loop may use it: first at least 2 (the line below
// it is extrapolated from two lines above), last at most H - 1. empty when
// nothing is left (first > last).
struct EqualiseBand {
    int32_t first;
    int32_t last;
    bool empty;
};
EqualiseBand EqualiseClampBand(int32_t first, int32_t last, int32_t H);

// The flat drive gain of a run without an uploaded drive: (10 x floor /
// reference rms x H)^2. A reference rms that is not a positive number (a run
// before any reference) gives 1.0; the level search then reports the empty
// reference.
double EqualiseInitialGain(double referenceRms, double levelFloor, int32_t H);

// Frames of a run start that recompute the drive from G without updating it:
// 2N/M + 2 with an uploaded initial drive, N/M + 1 without.
int32_t EqualiseSettlingFrames(int32_t N, int32_t M, bool initialDrive);

// Inputs of the noise floor of a run start.
struct NoiseFloorInputs {
    const float* weight;       // 4 channel weights
    const double* unitScale;   // 4 values |VoltsPerCount x calibration x engineering scale|
    const float* const* psd;   // 4 averaged channel PSDs (H lines)
    EqualiseBand band;
    double df;
    double Fs;
    int32_t N;
    double levelFactor;        // g
    double referenceRms;
};
// The control PSD below which the loop sees no control signal. Only channels
// with a positive weight count, so a negative host weight cannot make the
// root's argument negative.
double EqualiseNoiseFloor(const NoiseFloorInputs& in);

// The update gain of one frame: back to 1 when the I/O thread reached less
// than the frame's target, then 1, 1/2, 1/3, ... frame by frame down to the
// minimum gain.
double EqualiseUpdateGainStep(double u, float gainReached, float gainTarget, double minimumGain);

// The gain update over lines 0..H-1. power and control hold the drive and
// control spectra of this frame [0], the previous frame [1] and the frame
// before [2]. linear: the control rate is above EqualiseLinearRate. A result
// that is not finite keeps G; each result stays within [0.25, 2] times the
// old G and at least 1e-20.
void EqualiseGainUpdate(float* G, const float* const power[3], const float* const control[3], const float* weight,
                        int32_t H, double u, double noiseFloor, bool linear);

// K[k] := sqrt(J[k] x scale x G[k]) over the band (G null: 1).
void EqualiseAmplitude(float* K, const float* J, const float* G, double scale, int32_t first, int32_t last);

// Fills a one-line deep notch (each side more than 30 % above the next, the
// centre below 0.35 of its neighbours' sum): the centre becomes 0 and half of
// its power goes to each side, split between the neighbour and the next line,
// so that the five lines keep their power.
void EqualiseNotches(float* K, int32_t first, int32_t last, int32_t H);

// The level search: raises K over the band toward the drive level the I/O
// thread reached (gainReached, already divided by the level factor), then
// G := K^2 / (scale x J). muted: K is left to the settled values.
EqualiseReport EqualiseLevelSearch(float* K, float* G, const float* J, EqualiseBand band, double scale,
                                   double gainReached, int32_t H, bool muted);

// Band edges of K: a shoulder above the band, a log-log extrapolated line
// below it, zeros elsewhere (line first - 2 included). Values that are not
// finite or negative become 0 and are counted.
EqualiseReport EqualiseBandEdges(float* K, EqualiseBand band, int32_t H, double df);

// The impulse response of K, centred at N/2 by alternating signs: h (N
// samples, natural order) from the inverse N-point transform; work holds N
// floats.
void EqualiseImpulseResponse(const float* K, int32_t H, const FFTSetup* setupN, float* work, float* h);
// The same from bins already in work (natural order, 2H floats, the first
// pair DC and Nyquist), such as bins that carry a phase: work is transformed
// in place.
void EqualiseImpulseFromBins(float* work, int32_t H, const FFTSetup* setupN, float* h);

// The drive filter: the 2N-point spectrum of h x window (zero padded), scaled
// by 1 / filter rms and M / N when M < N, in natural order (the first pair DC
// and Nyquist). work holds 2N floats. filterRms gets sqrt(sum (h x window)^2);
// an energy that is not finite zeroes the filter, counts and reports 0x10.
EqualiseReport EqualiseDriveFilter(const float* h, const float* window, int32_t N, int32_t M,
                                   const FFTSetup* setup2N, float* work, float* filter, float* filterRms);

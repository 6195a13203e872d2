// The random second drive: a second output driven from the same noise as the
// main drive, equalised on a control channel of its own. It is in use while
// the auxiliary output has type 11.
//
// Modes: 0 the second drive is a copy of the main drive; 1 it is equalised and
// filtered on its own; 2 as 1, and both drive filters take the phase of the
// cross spectrum between their drive and their control channel while the
// spectra are averaged well enough (q below 0.8).
//
// The pieces here are the control thread's second-drive steps that do not
// belong to the shared equalisation: the run-start mode and gains, the noise
// floor of its channel, the cross spectra, the impulse bins with or without
// phase following, the loss-of-control check and the coherent synthesis from
// the main drive's noise frame.
#pragma once

#include <cstdint>

#include "modes/random/Random.h"
#include "modes/random/RandomSynthesis.h"

constexpr int32_t AuxOutputSecondDrive = 11;  // AuxOutput type of the second drive
constexpr uint32_t FaultSecondDrive = 0x800;  // the second drive lost control

constexpr int32_t SecondDriveCopy = 0;
constexpr int32_t SecondDriveOwn = 1;
constexpr int32_t SecondDrivePhase = 2;

// The channel the main drive controls on first: the first with a positive
// weight, channel 0 when none has one.
int32_t MainControlChannel(const float weights[RandomChannels]);

// The mode a run starts with: the host's mode, or 0 (copy) when the channel
// is the main drive's first control channel, or is no input channel at all
// (0 .. inputChannels - 1): a host index outside that range never reaches an
// array, and the second drive's own channel checks are skipped with mode 0.
int32_t SecondDriveRunMode(int32_t mode, int32_t channel, const float weights[RandomChannels],
                           int32_t inputChannels);

// G_B at a run start (H lines): open loop 1.0; else the uploaded initial
// drive B when there is one (initial non-null); else (10 x LevelFloor /
// reference RMS x H)^2 on every line, or 1.0 when the reference RMS is not a
// positive number (no reference yet: the level search then reports it).
// Then K_B[k] = sqrt(G_B[k] x Fs / 2 x J[k]) on every line.
void SecondDriveRunStart(float* G, float* K, const float* J, int32_t H, const float* initial, double referenceRms,
                         bool openLoop, double Fs);

// The noise floor of the second drive from its channel alone: floor =
// |VoltsPerCount x calibration x e|; a = max(sqrt(df x sum of the averaged
// PSD over [first, last]), floor), capped at 0.0626 x reference RMS x level
// factor (or at 256 x floor and 0.0626 x reference RMS when either of those
// is not positive); answers a^2 x N / Fs, divided by the band's lines when it
// has more than one.
struct SecondDriveFloorInputs {
    double voltsPerCount;
    double calibration;  // of the channel
    double range;        // e of the channel
    const float* psd;    // averaged PSD of the channel, H lines
    int32_t first, last;
    double df;
    double referenceRms;
    double levelFactor;
    int32_t N;
    double Fs;
};
double SecondDriveNoiseFloor(const SecondDriveFloorInputs& in);

// C := beta x C + alpha x D conj(X) on H lines (real and imaginary parts in
// separate arrays).
void CrossSpectrumAccumulate(float* Cre, float* Cim, const float* Dre, const float* Dim, const float* Xre,
                             const float* Xim, int32_t H, double alpha, double beta);

// Phase following is on in mode 2 while the smoothing coefficient q is below 0.8.
inline bool DrivePhaseFollowing(int32_t mode, double q) {
    return mode == SecondDrivePhase && q < 0.8;
}

// The impulse response's spectrum in the natural order InverseRealFFT takes
// (2H floats, buffer[1] the Nyquist bin, 0): bin k := (-1)^k K[k], with the
// phase of C (C / max(|C|, 1e-20)) when follow is set. The DC bin of a real
// response stays real.
void DriveImpulseBins(float* bins, const float* K, const float* Cre, const float* Cim, int32_t H, bool follow);

// Loss of control of the second drive, once per equalisation frame: with
// control established, m_B below 2 x noise floor B and the second drive's
// total RMS above the lowest drive level, answers true (FaultFlags 0x800,
// both drives off). Otherwise control becomes established once the total RMS
// exceeds the lowest drive level.
bool SecondDriveLossOfControl(int32_t* established, double mB, double noiseFloorB, double totalRms,
                              double lowestDriveLevel);

// The second drive's M new samples into out: the last M samples of source
// (the main drive's present noise frame, N samples) slide into this
// synthesis's noise frame, which is filtered by filter and overlap-added, so
// that both drives are coherent.
void FilterBlockOverlapAdd(RandomSynthesis& s, const float* source, float* out, const float* filter);

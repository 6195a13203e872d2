// The replay drive correction: the buffer thread measures the inputs, the
// drive and the reference every frame, learns the correction transfer
// function (magnitude and phase per line) that makes the control channel
// follow the reference, and turns it into the drive by FFT convolution of the
// reference frame.
//
// Everything here runs on the buffer thread and works on one record,
// ReplayCorrection, created at the thread's start for its N, F and Fs. The
// record's functions never allocate after ReplayCorrectionCreate.
//
// Order of calls per frame (the buffer thread's frame loop):
//   - once a slot has been played:  ReplayCorrectionMeasureSlot (measurement
//     and spectra, before anything else);
//   - at thread start, once the I/O thread has said how many frames its
//     response trails the drive by: ReplayCorrectionSetLag;
//   - on a control-parameter take: ReplayCorrectionTakeControlFrom;
//   - while a run waits to start (once per run): ReplayCorrectionPrepare;
//   - when the playback starts: ReplayCorrectionInitialLevel;
//   - when the playback begins (the next, first drive-on frame):
//     ReplayCorrectionPlaybackBegin;
//   - closed loop: ReplayCorrectionUpdate (update, taper, impulse response,
//     convolution spectrum, requested level and level ratio);
//     a loop that opens: ReplayCorrectionLoopOpened;
//   - the reference frame ready (after the reference limits clipped it):
//     ReplayCorrectionSynthesize fills the slot's F drive samples.
//
// Correction failures count NetworkStatistics word 64 (StatReplayCorrectionA);
// non-finite impulse-response energies and levels count the non-finite word
// and latch FaultFlags 0x10 (as does an empty band).
#pragma once

#include <cstdint>

#include "dsp/FFT.h"

struct ReplayBuffer;
struct ReplayIO;
struct ReplaySlot;

// Marks the previous phase error as not valid (its element 0).
constexpr float ReplayPhaseSentinel = -55555.0f;

// Preparation states.
constexpr int32_t ReplayPrepareNext = 0;      // prepare at the next start wait
constexpr int32_t ReplayPreparedExisting = 1; // prepared from the existing transfer function
constexpr int32_t ReplayPreparedLoaded = 2;   // an upload or open-loop replay

// The band: corrected lines a..c-1 and d+1..b of the K lines.
struct ReplayBandLines {
    int32_t a, b, c, d;
    int32_t n;  // number of corrected lines (at least 1)
    bool empty; // the edges left no corrected line (n was forced to 1)
};
// Band lines from the edges in Hz (lower, upper, excluded lower, excluded
// upper), T = N / Fs, L controlled lines, K = N / 2. Edges that are not
// finite or far out of range are held in double before the conversion.
ReplayBandLines ReplayBandLinesFor(const float edges[4], double T, int32_t L, int32_t N);

// Controlled lines: ceil(highest frequency x N / Fs), held to 2..K.
int32_t ReplayControlledLines(double highestFrequency, int32_t N, double Fs);

// Per-pass limits from the up-rate U (dB/s): g_max = 1.12201845430196^(U F / Fs),
// g_min = 1 / g_max; g_max not above 1 (or not finite) gives 1.0 and 0.9.
void ReplayPassLimits(double upRate, int32_t F, double Fs, double* gMax, double* gMin);

// Line powers: for each of n lines from `first` on (spectrum holds their re,
// im in line order), instant[j] = re^2 + im^2 and averaged[j] moved toward
// it by the weight w, in double; a power that is not finite counts as 0.
// `wide` picks the four-line form, which needs ReplayWideDoublesAvailable().
void ReplayPowers(const float* spectrum, int32_t first, int32_t n, float* instant, float* averaged, double w,
                  bool wide);
bool ReplayWideDoublesAvailable();

// x moved by whole turns to within pi of ref, in closed form; a value that is
// not finite becomes 0 (and a reference that is not finite acts as 0).
double ReplayWrapNear(double x, double ref);

// The control parameters as taken from the control mailbox.
struct ReplayCorrectionControl {
    float band[4];            // lower, upper, excluded lower, excluded upper (Hz)
    float highestFrequency;   // Hz
    float upRate;             // dB/s
    int32_t freeze;
    float magnitudeGain;
    float phaseGain;
    float magnitudeThreshold;
    float phaseThreshold;
    float averagingTarget;    // clamped to 1..1000
    float averagingRestart;   // above 0: the averaging restarts at this number (0.2..target)
};

struct ReplayCorrection {
    int32_t N, F, K;
    double Fs;
    FFTSetup* fftN;
    FFTSetup* fft2N;
    float* rmsWindow;   // N, rms-normalised x sqrt(1/Fs)
    float* peakWindow;  // N, peak-normalised

    // Measurement. The sliding frames are rings of N samples with the oldest
    // at framePos (the same in all of them).
    int32_t framePos;
    float* inputFrame[4];
    float* inputAveraged[4];
    float* inputInstant[4];
    float* driveFrame;
    float* driveAveraged;
    float* driveInstant;
    float* referenceFrame;
    float* referenceAveraged;
    float* referenceInstant[3];  // current, previous, the one before
    float* controlInstant[3];
    float* phaseError;
    float* previousPhaseError;   // element 0 holds ReplayPhaseSentinel when not valid
    double averaging;
    double averagingTarget;
    int32_t controlChannel;      // the last channel with a weight above 0 (kept when none)
    double driveRms;             // RMS of the N raw drive samples of the last measurement
    // The powers run four lines wide (set at creation where the processor
    // has AVX; the results are the same bit for bit as the two-line form).
    bool wide;

    // ReplayTransferFunction and what is built from it.
    float* magnitude;           // K
    float* phase;               // K, radians
    int32_t* lineFlags;         // K: 1 when tracking updated the line this frame
    float* impulse;             // N: impulse response spectrum, then the response
    float* convolution;         // 2N: convolution spectrum, complex, in the 2N RealFFT's output layout
    float* tail;                // 2N: the convolution's (or the open-loop delay's) tail
    float* work;                // 2N
    float* scratch;             // 2N (estimates, values before smoothing)

    // Band and noise.
    int32_t L;
    ReplayBandLines band;
    double noiseRms;
    double noisePerLine;

    // Flags and counters.
    bool closedLoop;
    bool levelOk;
    bool tracking;
    int32_t settling;
    bool spectrumCurrent;
    int32_t preparation;
    bool openLoopReplay;
    bool openLoopLeft;  // the transfer function is the one open-loop replay set (unity, zero phase)
    double requestedLevel;
    double bandShare;
    double slewedBandShare;
    float levelRatio;

    // Control parameters in force.
    double gMax, gMin;
    double magnitudeGain, phaseGain;
    double magnitudeThreshold, phaseThreshold;
    int32_t freeze;

    // The last update's band levels (for the I/O thread and tests).
    double controlRms;
    double referenceRms;
    double meanControlPower;

    // The corrections recent frames were made with. The frame measured now
    // answers the drive made `lag` updates ago (0: the frame answers the
    // correction in force, as the law was written for): an update moves the
    // correction in force toward the one that frame calls for, estimated
    // from the correction it was made with. A ring of snapshots, one every
    // `historyEvery` frames (1 unless the ring would be too large).
    int32_t lag;
    int32_t historyEvery;
    int32_t historyCount;     // snapshots in the ring
    int32_t historyNewest;    // index of the newest
    int32_t historyAge;       // frames since the newest was taken
    float* historyMagnitude;  // historyCount x K
    double* historyPhase;     // historyCount x K: each line's phase without its whole turns taken off
    double* unwrappedPhase;   // K: the phase in force, followed through every step without taking off
                              // whole turns (a step of the law may exceed half a turn)
    bool convolutionStale;    // the update ran but the drive still uses the convolution built before it
};

// Creates the record for N (a power of two, 8..65,536), F (1..N), Fs and the
// window type; highest controlled frequency in Hz. Answers false (nothing
// allocated) for unusable sizes.
bool ReplayCorrectionCreate(ReplayCorrection* c, int32_t N, int32_t F, double Fs, int32_t windowType,
                            double highestFrequency);
void ReplayCorrectionFree(ReplayCorrection* c);
// The updates between the correction that made the frame measured and the
// one in force: allocates the ring of snapshots (at thread start, never while
// streaming), filled with the present correction. 0 frees it (the law as
// written). The ring is held to a few tens of megabytes: beyond that it
// keeps every few frames' correction and answers the nearest one.
void ReplayCorrectionSetLag(ReplayCorrection* c, int32_t lag);
// The lag for a stream whose response trails its drive by `queueSamples` (at
// Fs) more than the simulation build's does, in frames of F: 0 when it
// does not (the response answers within the frames the law was written
// for); else the queue's frames, rounded, and the one update by which the
// frame handed back lags the frame being made.
int32_t ReplayCorrectionLagFor(int32_t queueSamples, int32_t F);
// Snapshot of the correction that made this frame's drive (called by
// ReplayCorrectionSynthesize once per frame).
void ReplayCorrectionRemember(ReplayCorrection* c);
// Magnitude 1.0 and phase (j AND 1) x pi (a delay of N/2) on every line.
void ReplayCorrectionUnity(ReplayCorrection* c);

// The control parameters: band lines (and the re-seeding of lines that join
// the band while the loop is closed), per-pass limits, gains, thresholds,
// freeze and averaging target.
void ReplayCorrectionTakeControl(ReplayCorrection* c, const ReplayCorrectionControl& p);
// The same from the buffer record's control words (caller holds the control
// mailbox); also writes the freeze word back when preparation sets it.
void ReplayCorrectionTakeControlFrom(ReplayCorrection* c, const ReplayBuffer* b);

// Measurement of one played slot: F new samples per input (channels at or
// above channelCount are measured but reported as 0), of the drive as sent
// and of the delayed reference. weights: control weights; the control channel
// is the last with a weight above 0.
struct ReplayMeasureInputs {
    const float* input[4];
    const float* drive;
    const float* reference;
    float weights[4];
};
void ReplayCorrectionMeasure(ReplayCorrection* c, const ReplayMeasureInputs& in);
// The eight spectra of K floats (inputs 1-4, reference, drive, magnitude,
// phase), lines 0..L-1 filled, the rest 0; inputs at or above channelCount 0.
void ReplayCorrectionSpectra(const ReplayCorrection* c, float* out, int32_t channelCount);
// Buffer-thread glue: measures slot s, writes the averaging number to the I/O
// record and, under a try-lock of the spectra lock, the spectra and status
// word 5. Answers true when the spectra were written.
bool ReplayCorrectionMeasureSlot(ReplayCorrection* c, ReplayBuffer* b, ReplayIO* io, const ReplaySlot* slot);

// Preparation while a run waits to start. uploadMagnitude/uploadPhase: K
// lines when uploadValid. Answers true when the upload was used (the caller
// then marks it invalid). Open loop sets c->freeze (the caller stores the
// control parameters' freeze word 1).
bool ReplayCorrectionPrepare(ReplayCorrection* c, bool openLoop, const float* uploadMagnitude,
                             const float* uploadPhase, bool uploadValid);

// Initial level at the start of playback. Answers the playback gain to set.
struct ReplayInitialLevelInputs {
    double sourcePeak;
    double gainTarget;
    double noiseFloor;         // |LevelFloor x 64 x calibration factor x eu scale| of the control channel
    double driveLimit;         // level parameter word 11
    double initialDriveLevel;  // level parameter word 10
    double levelFloor;         // LevelFloor
};
double ReplayCorrectionInitialLevel(ReplayCorrection* c, const ReplayInitialLevelInputs& in);
// The noise floor of the control channel from the channel scaling.
double ReplayCorrectionNoiseFloor(int32_t channel);

// Playback begins: drive spectra and the reference's and control's recent
// instantaneous spectra cleared, tracking off.
void ReplayCorrectionPlaybackBegin(ReplayCorrection* c);
// The loop opened: settling 0 (the caller invalidates the upload).
void ReplayCorrectionLoopOpened(ReplayCorrection* c);

struct ReplayUpdateInputs {
    bool initialFrame;             // the first frame after a start
    const float* referenceFrame;   // N samples: the reference frame of this frame
    double appliedLevel;           // the played slot's applied level
    double requestedLevel;         // the played slot's requested level
    bool gainAtTarget;             // the playback gain has reached its target
    double boardRate;              // SampleRate of the board
};
struct ReplayUpdateResult {
    float requestedLevel;  // for both copies in the slot
    float levelRatio;      // control RMS / reference RMS, at most 1 (0.6 without reference)
    uint32_t driveBits;    // 0x4000000 when the level is within its window
    bool updated;          // the update ran (not frozen, not settling)
    bool rebuilt;          // the convolution spectrum was rebuilt
};
void ReplayCorrectionUpdate(ReplayCorrection* c, const ReplayUpdateInputs& in, ReplayUpdateResult* out);

// The F drive samples of a frame from the N-sample reference frame (last F
// new): FFT convolution, or, for open-loop replay, the reference delayed by
// N/2 (the delay of the unity transfer function). Remembers the correction
// the drive was made with.
void ReplayCorrectionSynthesize(ReplayCorrection* c, const float* frame, float* drive);

// One block of overlap-add convolution: frame (N samples), spectrum (2N
// floats in the layout RealFFT of length 2N leaves, as built by the update:
// DC and Nyquist first, line j at fft->BitReversed[j]), work (2N), tail (2N; holds
// 2N - F samples and zeros beyond), fft of length 2N. out gets F samples.
void ReplayFftConvolve(float* out, const float* spectrum, const float* frame, float* work, float* tail, int32_t F,
                       int32_t N, const FFTSetup* fft);

// The open-loop delay by N/2: out gets F samples; tail holds N/2 samples.
void ReplayOpenLoopDelay(float* out, const float* frame, float* tail, int32_t F, int32_t N);

// Shapes the magnitude outside the band and across the excluded band: edge
// roll-offs, lines far outside multiplied by f, line 0 zero. A write that
// would be negative or not finite stores 0.
void ReplayTaperSpectrum(float* m, int32_t a, int32_t c, int32_t d, int32_t b, int32_t K, float f);

// The random control loop: the working state of the control thread and its
// steps, as functions over that state, so that a test can drive the loop frame
// by frame without the I/O thread (fill a slot's input and drive arrays, call
// RandomLoopFrame, read the spectra, the drive gain and the next drive).
//
// Frame order of the thread (RandomControlThread.cpp):
//   wait for a slot; RandomTakeReference; RandomTakeControl; RandomTakeRun;
//   s = the slot just completed; RandomLoopFrame(loop, s).
// RandomLoopFrame analyses the slot's inputs and the drive that was sent,
// updates the equalisation, synthesises the next drive into the same slot and
// writes the slot's words.
#pragma once

#include <cstdint>

#include "modes/random/Random.h"
#include "modes/random/RandomEqualise.h"
#include "modes/random/RandomSynthesis.h"

struct FFTSetup;

// The second drive's part of the loop (auxiliary output type 11): its own
// gains, spectra, cross spectra, impulse response, filter and synthesis from
// the main drive's noise frame.
struct RandomSecondLoop {
    bool active = false;       // the auxiliary output has type 11 in this frame
    int32_t mode = 0;          // taken at the run start: 0 copy, 1 own, 2 own with phase following
    int32_t channel = 0;       // its control channel (an input channel whenever mode is nonzero)
    float* gain = nullptr;     // G_B
    float* amplitude = nullptr;  // K_B
    float* averagePower = nullptr;
    float* framePower[3] = {};
    float* frameControl[3] = {};  // the per-frame PSD of its channel
    float* driveRe = nullptr;  // the last second-drive frame's spectrum
    float* driveIm = nullptr;
    float* crossMainRe = nullptr;  // C_A: the main drive against the first control channel
    float* crossMainIm = nullptr;
    float* crossRe = nullptr;  // C_B: the second drive against its channel
    float* crossIm = nullptr;
    float* channelRe = nullptr;  // a channel's spectrum of this frame (work)
    float* channelIm = nullptr;
    float* ones = nullptr;     // line weights of the second drive: none
    float* history = nullptr;  // N-sample sliding frame of the second drive sent (M < N), stored twice
    int32_t historyHead = 0;   // where its N samples start
    float* impulse = nullptr;  // N
    float* filter = nullptr;   // 2N: its drive filter
    RandomSynthesis synthesis;  // its noise frame and overlap history
    double noiseFloor = 0.0;
    int32_t established = 0;
    float filterRms = 0.0f;
    bool flag = true;          // alternate-frame flag B
};

struct RandomLoop {
    RandomControl* c = nullptr;
    RandomIO* io = nullptr;

    // Geometry: analysis frame N, hop M, H = N/2 lines at Fs.
    int32_t N = 0, M = 0, H = 0;
    double Fs = 0.0, df = 0.0;
    int32_t Ls = 0;  // lines of the time data with content

    FFTSetup* setupN = nullptr;
    RandomSynthesis synthesis;  // its 2N setup also builds the drive filter
    KurtosisFeedback kurtosis;

    float* analysisWindow = nullptr;  // RMS-normalised, x sqrt(1/Fs) once Fs is known
    float* filterWindow = nullptr;    // peak-normalised
    float* reference = nullptr;       // ReferenceCopy: the reference the loop works with
    float* referenceBase = nullptr;   // the reference as taken (stored, or zeros while muted), before the bands
    float* driveGain = nullptr;       // G (also RandomControl::DriveGain, RandomIO::DriveGain)
    float* amplitude = nullptr;       // K
    float* control = nullptr;         // ControlSpectrum
    float* frameControl[3] = {};      // FrameControlSpectrum: this frame, the previous, the one before
    float* framePower[3] = {};        // FramePower, likewise
    float* averagePower = nullptr;    // AverageDrivePower
    float* channelAverage[RandomChannels] = {};
    float* channelFrame[RandomChannels] = {};
    float* lineCount = nullptr;       // LineCount (also RandomIO::LineCount)
    float* lineAlpha = nullptr;       // this frame's averaging weight of each line, from lineCount
    float* driveRe = nullptr;         // the last drive frame's spectrum
    float* driveIm = nullptr;
    float* history[RandomChannels + 1] = {};  // N-sample sliding frames (M < N): inputs, then the drive; each stored twice
    int32_t historyHead[RandomChannels + 1] = {};  // where each one's N samples start
    float* work = nullptr;            // N: analysis and impulse-response work
    float* impulse = nullptr;         // N: the impulse response h
    float* filterWork = nullptr;      // 2N
    float* driveFilter = nullptr;     // 2N: DriveFilter (also RandomControl::DriveFilter)

    // Scalars.
    double averageNumber = 1.0;
    double averageTarget = 1.0;  // T
    float alpha = 1.0f, beta = 0.0f;
    double updateGain = 1.0;     // u
    double minimumGain = 1.0;    // until the first control words
    double noiseFloor = 0.0;
    double referenceRms = 0.0;
    double smoothedRms = 0.0;
    int32_t settling = 0;        // S
    bool justStarted = false;
    bool driving = false;
    bool muted = false;
    bool established = false;    // control-established
    bool openLoop = false;
    bool running = false;
    bool flagA = true;           // alternate-frame flag of the equalisation and filter build
    bool equalisationHeld = false;  // control word 0
    int32_t first = 0, last = 0;    // the band of the run, widened over the bands in use
    int32_t runFirst = 0, runLast = 0;  // the reference band of the run start, before any widening
    double runReferenceRms = 0.0;   // the reference rms of the run start, before the bands
    bool bandsApplied = false;      // the working reference carries bands
    double levelFactor = 0.0;    // g
    double levelSquared = 0.0;   // g^2
    double limitFactor = 0.0;    // b
    double rmsAbort = 1e20, velocityAbort = 1e20, displacementAbort = 1e20;
    float filterRms = 0.0f;
    // Figures of the last analysed frame.
    double controlRms = 0.0;     // a_rms
    double velocityRms = 0.0;    // v_rms
    double displacement = 0.0;   // d (six sigma, peak to peak)
    float peaks[RandomChannels] = {};
    bool frameFinite[RandomChannels] = {true, true, true, true};  // each channel's frame power was finite
    double smoothing = 0.9;      // q of the last analysed frame
    RandomSecondLoop second;
};

// Thread start, steps before the I/O thread: N and M from the configuration
// (written back), every array, the windows, the initial drive filter, the
// slot arrays and words, the time-data buffer, the Gaussian tables. False when
// the geometry has no FFT (nothing allocated then).
bool RandomLoopCreate(RandomLoop* loop, RandomControl* c);
// After the I/O thread started: the rate it achieved, df, the analysis
// window's PSD scale, Ls and the band step period.
void RandomLoopRates(RandomLoop* loop);
// Frees what Create allocated; the slot arrays only when slots is true (an
// abandoned I/O thread may still use them).
void RandomLoopDestroy(RandomLoop* loop, bool slots);

// Hand-overs, each never blocking.
void RandomTakeReference(RandomLoop* loop);
void RandomTakeControl(RandomLoop* loop);
void RandomTakeRun(RandomLoop* loop);
// The start of a run (the run hand-over with run word 1).
void RandomRunStart(RandomLoop* loop);

// One frame in slot s (0 or 1): the slot's inputs and drive sent are
// analysed and its next drive and words written.
void RandomLoopFrame(RandomLoop* loop, int32_t s);

// Steps of the frame, in order (RandomLoopFrame calls them; tests may too).
void RandomAverageStep(RandomLoop* loop);
void RandomLineCountUpdate(RandomLoop* loop);
void RandomDriveSpectrum(RandomLoop* loop, const float* drive);
void RandomChannelSpectra(RandomLoop* loop, const float* const input[RandomChannels]);
void RandomLimitProfiles(RandomLoop* loop);
void RandomLevels(RandomLoop* loop);
void RandomAborts(RandomLoop* loop);
// The bands' part of an equalisation frame: the working reference restored
// from its base, every band in use stepped over it, the band [first, last]
// widened over the enabled bands and the reference rms recomputed over it.
// Once the bands are gone the base, the run's band and rms come back.
void RandomLoopBands(RandomLoop* loop);
void RandomEqualisation(RandomLoop* loop, int32_t s);
void RandomFilterBuild(RandomLoop* loop);
// The second drive's steps (while its auxiliary output is in use): the run
// start, the spectrum of the second drive sent, the equalisation (settle:
// this frame's main drive settles) with the impulse response, the filter
// build.
void RandomSecondRunStart(RandomLoop* loop);
void RandomSecondDriveSpectrum(RandomLoop* loop, const float* drive);
void RandomSecondEqualisation(RandomLoop* loop, int32_t s, bool settle);
void RandomSecondFilterBuild(RandomLoop* loop);

// The per-line arrays of RandomControl that the handler writes while a test
// runs (line weights 1.0, initial drives, the reference, the limit profiles),
// all of H = N/2 lines of the geometry the thread will use; the reference
// band, its sum and the limit slots start empty. Main thread, while no
// control thread runs.
void RandomControlArraysCreate(RandomControl* c);
// Frees them and clears their pointers (only once no thread can read them).
void RandomControlArraysFree(RandomControl* c);

// Random drive synthesis: unit Gaussian noise, optionally shaped to a higher
// kurtosis by an impulse-driven amplitude envelope, filtered by the drive
// filter through an FFT convolution of a sliding noise frame with overlap-add.
//
// Who calls what (all on the random control thread, except the seed):
// - main at start-up: RandomSeed(RandomProcessNoise.generator);
// - at every control-thread start: BuildGaussianTable(RandomProcessNoise.tables)
//   and RandomSynthesisCreate for the frame geometry (N, M);
// - at each run start: KurtosisFeedbackRunStart;
// - every frame: KurtosisFeedbackTakeWords when the host's kurtosis words are
//   pending, then KurtosisFeedbackFrame (the feedback runs every frame), then
//   SynthesizeRandomBlock into the slot's drive array;
// - at thread end: RandomSynthesisDestroy.
#pragma once

#include <cstdint>

#include "dsp/FFT.h"
#include "modes/random/RandomGenerator.h"

// The impulse unit without an envelope filter, (2^31 + 1) x 2^-61: one over
// the mean of a generator draw, so that an impulse of the mean draw is 1.
constexpr double KurtosisImpulseUnit = (2147483648.0 + 1.0) / 2305843009213693952.0;

// Kurtosis modulation state. Process-wide: it keeps its last solve across runs
// and threads until the next KurtosisSolve; the envelope state is never reset
// and the gap counter only by a solve that turns the modulation off.
struct KurtosisEnvelope {
    uint32_t threshold = 0;        // P: an impulse starts when a draw is below it; 0 = off
    int32_t refractoryCount = 0;   // R: samples after an impulse without a new one
    int32_t gapCounter = 0;        // samples since the last impulse (saturates)
    double impulseScale = 0;       // A: impulse amplitude = draw x A + B
    double impulseOffset = 0;      // B
    double baseGain = 1.0;         // f0: gain of every sample outside the envelope
    double envelopeGain = 0;       // g = Fs x u; 0 = no envelope filter
    double envelopeCoefficient = 0;  // u = 1 - q, q the envelope's double pole
    double position = 0;           // w: envelope filter state
    double velocity = 0;           // v
    double moments[4] = {0, 0, 0, 0};  // m1..m4 of the peak-normalised envelope response
    double impulseUnit = KurtosisImpulseUnit;  // U
    double rate = 0;               // r: events per sample, 0..1 (0 = from the target)
    double refractoryFraction = 0; // c: 0..1
    double mix = 0;                // p: 1 gives impulses of one size, 0 uniformly spread sizes
};

// Everything of the noise source that lives for the process.
struct RandomNoise {
    RandomGenerator generator;
    GaussianTables tables;
    KurtosisEnvelope envelope;
};

// The process's one noise source.
extern RandomNoise RandomProcessNoise;

// Envelope and event statistics for the host's kurtosis words (period tau in
// s, event rate per s, refractory fraction, amplitude mix) at the control rate
// Fs. A period with tau x Fs <= 1, or one too long or not finite to give an
// envelope pole below 1, selects impulses without an envelope filter.
void KurtosisStatistics(KurtosisEnvelope& e, float tau, float rate, float refractory, float mix, double Fs);

// Solves threshold, refractory count, impulse scale and offset and base gain
// for the kurtosis setting k; k <= 3 (or not a number) turns the modulation
// off. With an envelope filter and a mix of 1 the event probability solves to
// about 0, so the threshold is 0 and the modulation stays off whatever k is:
// the solve's model has no root there.
void KurtosisSolve(KurtosisEnvelope& e, double k);

// Applies the modulation to one sample when the threshold is nonzero (draws up
// to two values of the first stream per sample).
float KurtosisModulate(KurtosisEnvelope& e, RandomGenerator& g, float x);

// One new drive noise sample: a Gaussian sample, modulated.
float RandomNoiseSample(RandomNoise& noise);

// ---- Kurtosis feedback of the control thread --------------------------------

// The host's kurtosis words, in the order of the kurtosis command.
struct KurtosisWords {
    float period;      // envelope period tau, s
    float loopGain;    // feedback gain per frame
    float target;      // target kurtosis
    float rate;        // events per second (0: from the target)
    float refractory;  // refractory fraction
    float mix;         // amplitude mix
};

// Defaults of the words: those of every control start, and what a word that is
// not a finite number is taken as.
constexpr KurtosisWords KurtosisDefaultWords{0.0f, 0.01f, 3.0f, 0.0f, 0.0f, 0.0f};

constexpr int32_t KurtosisTableLength = 1000;

// The feedback state of the control thread: the setting the envelope is solved
// for, the taken loop gain and target, and three tables over the setting
// (position t = 1000 ln(setting/3) / ln(100/3)) of weight, normalised second
// and normalised fourth moment.
struct KurtosisFeedback {
    double setting = 3.0;
    double loopGain = 0.01;
    double target = 3.0;
    double weight[KurtosisTableLength] = {};
    double second[KurtosisTableLength] = {};
    double fourth[KurtosisTableLength] = {};
};

// Run start: setting 3, modulation off, tables cleared.
void KurtosisFeedbackRunStart(KurtosisFeedback& f, KurtosisEnvelope& e);

// Takes the host's words (pending kurtosis hand-over): the statistics at Fs,
// loop gain and target; clears the tables. A word that is not finite takes
// its default.
void KurtosisFeedbackTakeWords(KurtosisFeedback& f, KurtosisEnvelope& e, const KurtosisWords& w, double Fs);

// What one frame tells the feedback.
struct KurtosisFrame {
    bool driving;            // the frame is driven
    int32_t clipMode;        // the clip mode of the level parameters (3 = kurtosis control)
    const float* samples;    // the control channel's M samples of the frame
    int32_t M;
    double controlRms;       // the smoothed control RMS
};

// The channel whose samples the feedback measures: the first with a positive
// weight, channel 0 if none.
int32_t KurtosisControlChannel(const float weights[4]);

// One frame of the feedback: with the drive on, a target above 3 and clip
// mode 3, the setting moves by loop gain x (target - measured kurtosis),
// clamped to [3, 1000], and the envelope is solved for it; otherwise the
// setting is 3 and the modulation off.
void KurtosisFeedbackFrame(KurtosisFeedback& f, KurtosisEnvelope& e, const KurtosisFrame& frame);

// The table step of the feedback at position t (2 < t, floor(t) < 999) for a
// frame's normalised moments a and b: accumulates them into the two bins
// around t (weights capped at 100) and returns the kurtosis estimate, from the
// bins that hold a second moment; not finite when there is none.
double KurtosisTableEstimate(KurtosisFeedback& f, double t, double a, double b);

// ---- Synthesis ----------------------------------------------------------------

// Buffers of the synthesis for one frame geometry: analysis frame N and hop M
// (powers of two, M <= N). history holds the overlap of earlier frames in
// [0, 2N - M) and the noise frame in [2N, 3N).
struct RandomSynthesis {
    int32_t N = 0;
    int32_t M = 0;
    FFTSetup* setup = nullptr;  // 2N points; the drive filter is built with the same setup
    float* noise = nullptr;     // 2N: the padded noise frame, then the filtered frame
    float* product = nullptr;   // 2N: spectrum product
    float* history = nullptr;   // 3N, zero at creation
};

// Allocates the buffers (zeroed) and the 2N setup. False, with nothing
// allocated, when N or M is not a power of two, M > N or 2N is no FFT length.
bool RandomSynthesisCreate(RandomSynthesis& s, int32_t N, int32_t M);

// Frees what Create allocated (a record never created is accepted).
void RandomSynthesisDestroy(RandomSynthesis& s);

// The present noise frame (N samples, oldest first), after a synthesis.
inline const float* RandomNoiseFrame(const RandomSynthesis& s) { return s.history + 2 * s.N; }

// Writes the next M drive samples into out: M new noise samples (each
// modulated before it is stored) slide into the noise frame, which is filtered
// by filter (N complex bins of a 2N-point spectrum as 2N floats in natural
// order, the first pair DC and Nyquist) and overlap-added. With the filter
// carrying the factor M/N, out is the noise convolved with the filter's
// impulse response, delayed by N - M samples.
void SynthesizeRandomBlock(RandomSynthesis& s, RandomNoise& noise, float* out, const float* filter);

// The convolution and overlap-add of the noise frame already in place (the
// step after the new samples): for a drive that filters another's noise.
void OverlapAddNoiseFrame(RandomSynthesis& s, float* out, const float* filter);

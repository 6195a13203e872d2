// The external reference: an input channel carries a pulse signal (a
// tachometer); once per frame the sweep thread counts its threshold
// crossings, estimates the pulse frequency, pulls the sweep frequency towards
// it (frequency loop) and locks the drive phase to the pulses (phase loop).
// Plain functions over the sweep thread's own record, so that the frame step
// can be driven with synthetic input frames.
#pragma once

#include <cstdint>

constexpr int32_t SineReferenceRing = 100;  // most pulse groups in the moving sum

// The words of 0x55AA101D as the handler stored them.
struct SineReferenceWords {
    int32_t reset = 0;
    int32_t channel = -1;       // -1 off
    int32_t phaseChannel = -1;  // -1 the drive's own phase
    float arm = -0.5f;
    float trigger = 0.0f;
    int32_t multiple = 1;
    float offset = 0.0f;  // cycles
    int32_t blocks = 10;
    int32_t pulses = 10;
    float frequencyGain = 0.001f;
    float phaseGain = 0.001f;
    float frequencyWindow = 0.0001f;
    float phaseWindow = 0.01f;
};

struct SineReference {
    // Parameters.
    int32_t channel = -1;       // input channel 0..3 of this unit, -1 off
    int32_t phaseChannel = -1;  // input channel whose measured phase is locked, -1 the drive's own
    double arm = -0.5;          // the signal must fall below it to arm the detector
    double trigger = 0.0;       // an armed detector triggers when the signal reaches it
    double multiple = 1.0;      // reference frequency = multiple x pulse rate
    double offset = 0.0;        // phase offset, cycles
    int32_t blocks = 10;        // pulse groups in the moving sum, 1..100
    int32_t pulses = 10;        // pulses per group, at least 1
    double frequencyGain = 0.001, phaseGain = 0.001;
    double frequencyWindow = 0.0001;  // relative
    double phaseWindow = 0.01;        // cycles
    double kf = 0.0, kp = 0.0;        // cubic coefficients

    // Detector.
    bool armed = false;
    bool seen = false;         // a crossing has been seen since the last reset
    double lastSample = 0.0;   // the previous frame's last sample
    double lastCrossing = 0.0; // samples, relative to the frame's start (may be negative)
    double ring[SineReferenceRing] = {};
    int32_t ringPosition = 0;
    int32_t groupPulses = 0;   // pulses in the present group
    double sum = 0.0;          // running sum of the intervals
    double ringCorrection = 0.0;
    int32_t count = 0;         // pulses in the sum, at most blocks x pulses
    int32_t countLimit = 100;
    double errors[3] = {};     // the last three phase errors
    int32_t errorCount = 0;

    // Loops.
    double correction = 0.0;   // the previous frame's frequency correction
    double frequency = 0.0;    // q of the last frame with an estimate (0 none)
    double estimate = 0.0;     // the last reference frequency em (diagnostics)
};

// Defaults of a sweep thread start (off, averaging cleared).
void SineReferenceDefaults(SineReference* r);
// The hand-over: parameters, and with the reset word the averaging blocks
// (clamped to 1..100) and pulses per group (at least 1), then a cleared
// averaging.
void SineReferenceTake(SineReference* r, const SineReferenceWords* w);

// What one frame of the external reference needs besides the input frame.
struct SineReferenceFrame {
    double frequency;     // U: where this frame's sweep starts
    double rate;          // fs
    int32_t frame;        // F
    double delay;         // D, samples
    int32_t blockLength;  // the I/O thread's sub-block
    double drivePhase;    // the drive phase at the frame's start, 0..256
    double measuredPhase; // radians, of the phase channel (unused without one)
    // The sweep's frequency range: the reference moves the frequency only
    // inside it, as the profile's own moves are held.
    double lowest = 0.01, highest = 108000.0;
};

// One frame while the reference channel is >= 0: the detector over the
// reference channel's input frame, the frequency loop and the phase loop.
// Answers the frame's sweep frequency q (U when no pulse has been counted
// yet) and sets *offset to the phase loop's frequency offset m.
double SineReferenceStep(SineReference* r, const float* input, const SineReferenceFrame* in, double* offset);

// Phase tracking: once per frame the sweep thread sets the sweep rate so that
// the measured phase difference between two input channels (global numbers
// 0..31) reaches a target, for example to dwell on a resonance. It learns by
// itself in which direction the frequency must move: the sign of the
// covariance of the phase error with the frequency over the steps it made.
#pragma once

#include <cstdint>

// The words of 0x55AA101E as the handler stored them.
struct SinePhaseTrackWords {
    int32_t mode = 0;
    int32_t channelA = 1, channelB = 0;
    float target = 1.5707963f;  // radians
    float gain = 0.01f;
    float deadBand = 0.0f;
    float largestStep = 0.1f;
    float lowest = 0.0f, highest = 1e6f;
};

struct SinePhaseTrack {
    // Parameters.
    int32_t mode = 0;
    int32_t channelA = 1, channelB = 0;
    double target = 1.5707963267948966;
    double gain = 0.01, deadBand = 0.0, largestStep = 0.1;
    double lowest = 0.0, highest = 1e6;
    // State.
    bool on = false;
    int32_t direction = 1;  // d
    int32_t steps = 0;      // n
    int32_t changes = 0;    // direction changes made after the first 31 steps
    double sumFrequency = 0.0, sumError = 0.0, sumProduct = 0.0;
    double error = 0.0;     // the last frame's error e (diagnostics)
};

// Most direction changes after the first 31 steps.
constexpr int32_t SinePhaseTrackChanges = 5;

// The hand-over at the present sweep frequency U: channel and target checks,
// the mode's resets and starting sums.
void SinePhaseTrackTake(SinePhaseTrack* t, const SinePhaseTrackWords* w, double frequency);

// One running frame while tracking is on: the phases of channels A and B as
// measured (radians) and the present frequency U. Answers the sweep rate r
// for the frame step.
double SinePhaseTrackStep(SinePhaseTrack* t, double phaseA, double phaseB, double frequency);

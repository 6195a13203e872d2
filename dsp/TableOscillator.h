// The table oscillator of the test sines: sine and cosine read from the
// 257-entry SineTable/CosineTable with linear interpolation between entries,
// and a correction that lifts the interpolated value back onto the circle.
// The phase (index and fraction) runs on across calls, so a frequency change
// between two blocks gives no phase jump.
#pragma once

#include <cstdint>

struct TableOscillator {
    int32_t index = 0;      // 0..255
    float fraction = 0.0f;  // 0 <= fraction < 1
};

// Frequencies at or below this (and those that are not finite) give the
// constant reference (1, 0): no oscillator runs.
constexpr double OscillatorMinimumFrequency = 0.0001;

// True when a frequency runs the oscillator (above the minimum and finite).
bool OscillatorRuns(double frequency);

// The phase step per sample in table entries, frequency x 256 / rate rounded
// to float.
float OscillatorIncrement(double frequency, double rate);

// Advances the phase by `increment` before each sample and writes count
// records {sine, cosine, 0} to out (3 floats each). Any increment keeps the
// index inside the table: whole steps are reduced modulo 256.
void OscillatorFill(TableOscillator* o, float increment, float* out, int32_t count);

// The constant reference {1, 0, 0} of a frequency that does not run.
void OscillatorFillConstant(float* out, int32_t count);

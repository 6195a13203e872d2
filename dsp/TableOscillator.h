// The table oscillator of the test sines: sine and cosine read from the
// 257-entry SineTable/CosineTable with linear interpolation between entries,
// and a correction that lifts the interpolated value back onto the circle.
// The phase (index and fraction) runs on across calls, so a frequency change
// between two blocks gives no phase jump.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/Process.h"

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

// The sine and cosine at the present phase: interpolated between table
// entries and lifted back onto the circle by the correction.
inline void OscillatorSample(const TableOscillator* o, float* sine, float* cosine) {
    const int32_t i = o->index;
    const float x = o->fraction;
    float s = x * SineTable[i + 1] + (1.0f - x) * SineTable[i];
    float c = x * CosineTable[i + 1] + (1.0f - x) * CosineTable[i];
    float k = (x - x * x) * TableCorrection;
    *sine = s + s * k;
    *cosine = c + c * k;
}

// Moves the phase on by `increment` table entries. Any finite increment keeps
// the index inside the table: whole turns are dropped. A step that is not
// finite leaves the phase where it is.
inline void OscillatorAdvance(TableOscillator* o, float increment) {
    float d = increment;
    if (!(d < 256.0f && d > -256.0f)) {
        if (!std::isfinite(d)) return;
        d = std::fmod(d, 256.0f);
    }
    float t = o->fraction + d;
    float n = std::floor(t);
    float fraction = t - n;
    if (fraction >= 1.0f) {  // t just below a whole number rounds up
        fraction = 0.0f;
        n += 1.0f;
    }
    int32_t index = (o->index + int32_t(n)) % 256;
    if (index < 0) index += 256;
    o->index = index;
    o->fraction = fraction;
}

// Advances the phase by `increment` before each sample and writes count
// records {sine, cosine, 0} to out (3 floats each). Any increment keeps the
// index inside the table: whole steps are reduced modulo 256.
void OscillatorFill(TableOscillator* o, float increment, float* out, int32_t count);

// The constant reference {1, 0, 0} of a frequency that does not run.
void OscillatorFillConstant(float* out, int32_t count);

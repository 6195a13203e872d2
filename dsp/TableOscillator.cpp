#include "dsp/TableOscillator.h"

#include <cmath>

#include "core/Process.h"

bool OscillatorRuns(double frequency) {
    return std::isfinite(frequency) && frequency > OscillatorMinimumFrequency;
}

float OscillatorIncrement(double frequency, double rate) {
    return float(frequency * 256.0 / rate);
}

void OscillatorFill(TableOscillator* o, float increment, float* out, int32_t count) {
    if (!std::isfinite(increment)) {
        OscillatorFillConstant(out, count);
        return;
    }
    // A step of 256 entries or more is a whole number of turns plus the rest:
    // only the rest moves the phase.
    float d = increment;
    if (d >= 256.0f || d <= -256.0f) d = std::fmod(d, 256.0f);
    for (int32_t i = 0; i < count; ++i) {
        OscillatorAdvance(o, d);
        OscillatorSample(o, out + 3 * i, out + 3 * i + 1);
        out[3 * i + 2] = 0.0f;
    }
}

void OscillatorFillConstant(float* out, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        out[3 * i] = 1.0f;
        out[3 * i + 1] = 0.0f;
        out[3 * i + 2] = 0.0f;
    }
}

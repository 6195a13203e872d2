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
    // only the rest moves the phase, and the whole part could not be held in
    // an index.
    float d = increment;
    if (d >= 256.0f || d <= -256.0f) d = std::fmod(d, 256.0f);
    int32_t index = o->index;
    float fraction = o->fraction;
    const float correction = TableCorrection;
    for (int32_t i = 0; i < count; ++i) {
        float t = fraction + d;
        float n = std::floor(t);
        fraction = t - n;
        if (fraction >= 1.0f) {  // t just below a whole number rounds up
            fraction = 0.0f;
            n += 1.0f;
        }
        index = (index + int32_t(n)) % 256;
        if (index < 0) index += 256;
        float s = fraction * SineTable[index + 1] + (1.0f - fraction) * SineTable[index];
        float c = fraction * CosineTable[index + 1] + (1.0f - fraction) * CosineTable[index];
        float k = (fraction - fraction * fraction) * correction;
        out[3 * i] = s + s * k;
        out[3 * i + 1] = c + c * k;
        out[3 * i + 2] = 0.0f;
    }
    o->index = index;
    o->fraction = fraction;
}

void OscillatorFillConstant(float* out, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        out[3 * i] = 1.0f;
        out[3 * i + 1] = 0.0f;
        out[3 * i + 2] = 0.0f;
    }
}

// The sweep thread's frame step: where the sweep stands on the profile, how
// frequency and level move during the frame under the segment's law, the
// ends of segments and of the sweep, the one reversal, the synthesis of the
// unit sine and the values handed to the I/O thread with the frame.
#include <algorithm>
#include <cmath>

#include "modes/sine/Sine.h"
#include "modes/sine/SineAuxOutput.h"

namespace {

constexpr double FrequencyFloor = 0.01;  // where a logarithm or a division needs a frequency
constexpr double LevelFloorLog = 1e-40;  // ... or a level
// A level ramp has reached its end level within this part of the levels.
constexpr double LevelReached = 1e-9;

double Ln(double f, double floor) {
    return std::log(f > floor ? f : floor);
}

double Clamp(double v, double a, double b) {
    double lo = std::min(a, b), hi = std::max(a, b);
    if (!(v >= lo)) return lo;  // also a value that is not a number
    if (v > hi) return hi;
    return v;
}

// A segment of the profile that has an end point: s + 1 within the points
// and a law other than 0.
bool SegmentOpen(const SineProfile* p, int32_t s) {
    return s >= 0 && s + 1 < p->count && p->law[s] != 0;
}

}  // namespace

void SineSweepBegin(SineSweepState* st, const SineProfile* p) {
    *st = SineSweepState{};
    if (p->count > 0) {
        st->frequency = p->frequency[0];
        st->level = p->level[0];
    }
    st->startFrequency = st->frequency;
    st->target = st->frequency;
}

void SineSweepTakeRate(SineSweepState* st, float hostRate, int32_t hostEndAction) {
    if (st->direction < 0) {
        // After a reversal the host's rate runs backwards until the host asks
        // for a standstill or for the direction the sweep already goes.
        bool sameSign = (hostRate > 0.0f && st->rate > 0.0) || (hostRate < 0.0f && st->rate < 0.0);
        if (hostRate == 0.0f || sameSign) {
            st->direction = 1;
            st->reversal = 0;
        }
    }
    st->rate = double(hostRate) * st->direction;
    // The end action a reversal used up stays used up while it runs backwards.
    if (st->direction > 0) st->endAction = hostEndAction;
}

uint32_t SineSweepHold(SineSweepState* st) {
    st->endBits = 0;
    st->reversal = 0;
    st->reflect = false;
    st->stop = false;
    st->glide = false;
    st->multiplicative = false;
    st->step = 0.0;
    st->startFrequency = st->frequency;
    st->target = st->frequency;
    return 0;
}

void SineSweepSetPoint(SineSweepState* st, int32_t index, float frequency, float level, float levelMultiplier,
                       int32_t frame) {
    st->segment = index;
    st->progress = 0.0;
    if (!(levelMultiplier > 0.0f))
        st->level = 0.0;
    else if (level >= 0.0f && std::isfinite(level))
        st->level = level;
    if (std::isfinite(frequency)) {
        // The frequency glides to the new value within the frame.
        st->step = (double(frequency) - st->frequency) / double(frame);
        st->multiplicative = false;
        st->target = frequency;
        st->glide = true;
    }
}

uint32_t SineSweepRun(SineSweepState* st, const SineProfile* p, const SineSweepParams* prm, double rate,
                      int32_t frame) {
    st->endBits = 0;
    st->reflect = false;
    st->stop = false;
    st->glide = false;
    const int32_t count = p->count;
    if (count < 1) {
        SineSweepHold(st);
        return SineSweeping;
    }
    const double r = st->rate;
    int32_t s = std::clamp(st->segment, 0, count - 1);
    // Backwards from the last point: into the segment that ends there.
    if (r < 0.0 && s == count - 1 && s > 0) {
        s -= 1;
        st->progress = 1.0;
    }
    const bool open = SegmentOpen(p, s);
    const int32_t law = open ? p->law[s] : 0;
    const double f0 = p->frequency[s], A0 = p->level[s];
    const double f1 = open ? double(p->frequency[s + 1]) : f0;
    const double A1 = open ? double(p->level[s + 1]) : A0;

    double U = Clamp(st->frequency, f0, f1);
    double V = Clamp(st->level, A0, A1);
    double N = double(p->duration[s]) * 0.001 * rate / double(frame);
    if (!(N >= 1.0)) N = 1.0;

    double c = U;
    double level = V;
    bool multiplicative = false;
    bool sweepLaw = false;  // the frequency moves (laws 2, 4, 5, 6)
    bool levelLaw = false;  // the level moves at a fixed frequency (laws 1, 3)
    bool dwell = false;     // the moving value's end points are equal: the segment runs its duration
    switch (law) {
    case 1: {
        multiplicative = true;
        levelLaw = true;
        double g = (Ln(A1, LevelFloorLog) - Ln(A0, LevelFloorLog)) / N;
        level = V * std::exp(r * g);
        dwell = A0 == A1;
        break;
    }
    case 2: {
        multiplicative = true;
        sweepLaw = true;
        double lf0 = Ln(f0, FrequencyFloor), lf1 = Ln(f1, FrequencyFloor);
        double k = (lf1 - lf0) / N;
        c = std::max(U, FrequencyFloor) * std::exp(r * k);
        double g = f0 == f1 ? 0.0 : (Ln(A1, LevelFloorLog) - Ln(A0, LevelFloorLog)) / (lf1 - lf0);
        double cc = Ln(A0, LevelFloorLog) - g * lf0;
        level = std::exp(cc + g * Ln(c, FrequencyFloor));
        dwell = f0 == f1;
        break;
    }
    case 3: {
        levelLaw = true;
        double g = (A1 - A0) / N;
        level = V + r * g;
        dwell = A0 == A1;
        break;
    }
    case 4:
    case 5:
    case 6: {
        sweepLaw = true;
        double k = (f1 - f0) / N;
        c = U + r * k;
        dwell = f0 == f1;
        if (law == 4) {
            double g = dwell ? 0.0 : (A1 - A0) / (f1 - f0);
            level = (A0 - g * f0) + g * c;
        } else {
            // Law 5: V/U linear in U; law 6: V/U^2 linear in U.
            double p0 = law == 5 ? std::max(f0, FrequencyFloor) : std::max(f0 * f0, FrequencyFloor * FrequencyFloor);
            double p1 = law == 5 ? std::max(f1, FrequencyFloor) : std::max(f1 * f1, FrequencyFloor * FrequencyFloor);
            double g = dwell ? 0.0 : (A1 / p1 - A0 / p0) / (f1 - f0);
            double cc = A0 / p0 - g * f0;
            level = (law == 5 ? c : c * c) * (cc + g * c);
        }
        break;
    }
    default:
        break;
    }
    if (levelLaw) level = Clamp(level, A0, A1);

    // Ends of the segment and of the sweep.
    bool segmentEnd = false;
    double W = c;
    bool end = false;
    const double fmax = prm->highestFrequency, fmin = prm->lowestFrequency;
    if (!open) {
        // The last point (or a point of law 0 or an unknown law): the sweep
        // stands. At the profile's last point it is at its upper end.
        if (s + 1 >= count && r > 0.0) {
            st->endBits |= SineUpperEnd;
            W = f0;
            end = true;
            if (st->endAction == 0) st->stop = true;
        }
    } else if (dwell) {
        st->progress += r / N;
        segmentEnd = (r > 0.0 && st->progress >= 1.0) || (r < 0.0 && st->progress <= 0.0);
    } else if (levelLaw) {
        double tolerance = LevelReached * std::max(std::fabs(A0), std::fabs(A1));
        if (r > 0.0)
            segmentEnd = A1 > A0 ? level >= A1 - tolerance : level <= A1 + tolerance;
        else if (r < 0.0)
            segmentEnd = A1 > A0 ? level <= A0 + tolerance : level >= A0 - tolerance;
    } else if (sweepLaw) {
        const bool rising = f1 > f0;
        if (r > 0.0) {
            if (c >= fmax) {
                st->endBits |= SineUpperEnd;
                W = rising ? fmax : fmin;
                end = true;
                if (st->endAction == 0) st->stop = true;
            }
            segmentEnd = rising ? c >= f1 : c <= f1;
        } else if (r < 0.0) {
            if (c <= fmin) {
                st->endBits |= SineLowerEnd;
                W = rising ? fmin : fmax;
                end = true;
                if (st->endAction == 0) st->stop = true;
            }
            segmentEnd = rising ? c <= f0 : c >= f0;
        }
    }
    if (segmentEnd && r > 0.0) {
        const int32_t next = s + 1;
        level = p->level[next];
        if (!SegmentOpen(p, next)) {
            // The profile's end: s stays on its last segment.
            st->endBits |= SineUpperEnd;
            W = p->frequency[next];
            end = true;
            if (st->endAction == 0) st->stop = true;
        } else {
            s = next;
            st->progress = 0.0;
        }
    } else if (segmentEnd && r < 0.0) {
        level = p->level[s];
        if (s - 1 < 0) {
            s = 0;
            st->endBits |= SineLowerEnd;
            W = p->frequency[0];
            end = true;
            if (st->endAction == 0) st->stop = true;
        } else {
            s -= 1;
            st->progress = 1.0;
        }
    }
    if (!end) W = c;

    // The per-sample step that takes the frequency from U to c in the frame.
    if (multiplicative)
        st->step = std::exp((Ln(c, FrequencyFloor) - Ln(U, FrequencyFloor)) / double(frame));
    else
        st->step = (c - U) / double(frame);
    if (!std::isfinite(st->step)) st->step = multiplicative ? 1.0 : 0.0;
    st->multiplicative = multiplicative;

    // One reversal at the end the sweep runs into.
    if (st->endAction != 0 && st->reversal == 0) {
        bool upper = (st->endBits & SineUpperEnd) != 0 && r > 0.0;
        bool lower = (st->endBits & SineLowerEnd) != 0 && r < 0.0;
        if (upper || lower) {
            st->endAction = 0;
            st->rate = -st->rate;
            st->direction = -st->direction;
            st->reversal = upper ? SineReversingFromUpper : SineReversingFromLower;
            st->reflect = true;
        }
    }

    st->segment = s;
    st->frequency = U;
    st->startFrequency = U;
    if (std::isfinite(level)) st->level = level;
    st->target = std::isfinite(W) ? W : U;
    return SineSweeping | st->endBits | st->reversal;
}

void SineSynthesise(SineSweepState* st, float* drive, SineAux* aux, double rate, int32_t frame) {
    double f = st->frequency;
    double step = st->step;
    const bool multiplicative = st->multiplicative;
    const double W = st->target;
    const double perHz = 256.0 / rate;
    const double neutral = multiplicative ? 1.0 : 0.0;
    for (int32_t k = 0; k < frame; ++k) {
        float* out = drive + SineDriveWords * k;
        OscillatorSample(&st->phase, &out[0], &out[1]);
        out[2] = out[0];
        const float increment = f > 0.0 ? float(f * perHz) : 0.0f;
        out[3] = aux != nullptr ? SineAuxSample(aux, f, &st->phase, double(increment), rate) : 0.0f;
        OscillatorAdvance(&st->phase, increment);

        double next = multiplicative ? f * step : f + step;
        if (st->reflect || st->stop) {
            bool rising = step > neutral, falling = step < neutral;
            bool passed = (rising && next > W) || (falling && next < W);
            if (st->reflect && passed) {
                next = 2.0 * W - next;
                step = multiplicative ? 1.0 / step : -step;
                st->reflect = false;
            } else if (st->stop && (passed || next == W || (!rising && !falling))) {
                next = W;
                step = neutral;
                st->stop = false;
            }
        }
        f = next;
    }
    if (st->glide) {
        f = W;
        step = 0.0;
        st->glide = false;
    }
    // A frequency that is not finite never reaches the oscillator: the frame
    // ends where it began.
    if (!std::isfinite(f)) f = st->startFrequency;
    st->frequency = f;
    st->step = step;
}

void SineSlotValues(SineSweepState* st, const SineProfile* p, const SineSweepParams* prm, SineSlot* slot) {
    const double f = st->frequency;
    const double V = st->level;
    int32_t s = p->count > 0 ? std::clamp(st->segment, 0, p->count - 1) : 0;
    const double lo = p->count > 0 ? double(p->lower[s]) : 0.0;
    const double hi = p->count > 0 ? double(p->upper[s]) : 1e20;

    slot->driveFrequency = float(f);
    slot->sweepFrequency = float(f);
    slot->demand = float(double(prm->levelMultiplier) * V * prm->demandFactor);
    slot->secondDemand = float(double(prm->levelMultiplier) * V * prm->secondDemandFactor);

    float lower = prm->toleranceEnable != 0 ? float(prm->demandFactor * V * lo) : 0.0f;
    float upper = float(prm->demandFactor * V * hi * prm->upperToleranceScale);
    float secondLower = prm->toleranceEnable != 0 ? float(prm->secondDemandFactor * V * lo) : 0.0f;
    float secondUpper = float(prm->secondDemandFactor * V * hi * prm->upperToleranceScale);
    slot->lowerTolerance = std::min(lower, st->previousLower);
    slot->upperTolerance = std::max(upper, st->previousUpper);
    slot->secondLowerTolerance = std::min(secondLower, st->previousSecondLower);
    slot->secondUpperTolerance = std::max(secondUpper, st->previousSecondUpper);
    st->previousLower = lower;
    st->previousUpper = upper;
    st->previousSecondLower = secondLower;
    st->previousSecondUpper = secondUpper;

    const double a = prm->accelerationLimit;
    slot->accelerationLimit = a;
    if (f > 0.0) {
        slot->velocityLimit = prm->velocityFactor * f;
        slot->displacementLimit = prm->displacementFactor * f * f;
    } else {
        slot->velocityLimit = a;
        slot->displacementLimit = a;
    }
}

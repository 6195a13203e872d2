// Phase tracking's hand-over and frame step (see the header).
#include "modes/sine/SinePhaseTrack.h"

#include <cmath>

namespace {

constexpr double TwoPi = 2.0 * M_PI;
constexpr double LearnThreshold = 0.02;  // radians: smaller errors teach nothing

double Finite(float v, double fallback) {
    return std::isfinite(v) ? double(v) : fallback;
}

// Into (-pi/2, pi/2]: a phase difference is known only up to the sign of
// the response, so pi apart counts as the same.
double WrapHalf(double e) {
    if (!std::isfinite(e)) return 0.0;
    e = std::remainder(e, M_PI);  // [-pi/2, pi/2]
    if (e <= -M_PI / 2) e += M_PI;
    return e;
}

int32_t DirectionFromSums(const SinePhaseTrack* t) {
    // The error rises with the frequency (positive covariance): step down
    // while the error is positive.
    return t->sumProduct * double(t->steps) > t->sumFrequency * t->sumError ? -1 : 1;
}

}  // namespace

void SinePhaseTrackTake(SinePhaseTrack* t, const SinePhaseTrackWords* w, double frequency) {
    t->mode = w->mode;
    t->channelA = w->channelA;
    t->channelB = w->channelB;
    t->gain = Finite(w->gain, 0.0);
    t->deadBand = Finite(w->deadBand, 0.0);
    t->largestStep = Finite(w->largestStep, 0.0);
    t->lowest = Finite(w->lowest, 0.0);
    t->highest = Finite(w->highest, 1e6);
    double target = w->target;
    if (!std::isfinite(target)) target = TwoPi + 1.0;  // not a number: disabled, as above 2 pi
    if (target > TwoPi) {
        t->mode = 0;
        target = M_PI / 2;
    } else if (target < -TwoPi) {
        t->mode = 0;
        target = -M_PI / 2;
    }
    t->target = target;
    const bool channels = t->channelA >= 0 && t->channelA <= 31 && t->channelB >= 0 && t->channelB <= 31 &&
                          t->channelA != t->channelB;
    if (!channels) t->mode = 0;

    switch (t->mode) {
    case 0:
        t->on = false;
        return;
    case 2:
        t->steps = 0;
        t->changes = 0;
        t->sumFrequency = t->sumError = t->sumProduct = 0.0;
        t->direction = 1;
        break;
    case 3:
    case 4:
        // A start that already believes in a direction: as if fifty steps
        // had been made around the present frequency.
        t->steps = 50;
        t->sumFrequency = (t->mode == 3 ? 50.25 : 49.75) * frequency;
        t->sumError = t->sumProduct = 0.0;
        t->changes = 0;
        t->direction = t->mode == 3 ? -1 : 1;
        break;
    default:
        break;
    }
    t->on = true;
}

double SinePhaseTrackStep(SinePhaseTrack* t, double phaseA, double phaseB, double frequency) {
    const double U = frequency;
    const double e = WrapHalf(phaseA - phaseB - t->target);
    t->error = e;
    if (t->steps > 99) {
        const double restart = std::fmax(2.0 * t->deadBand, LearnThreshold);
        if (std::fabs(e) > restart) {
            // Learning restarts on a quarter weight.
            t->sumFrequency *= 0.25;
            t->sumError *= 0.25;
            t->sumProduct *= 0.25;
            t->steps /= 4;
        }
    } else if (std::fabs(e) > LearnThreshold) {
        t->steps += 1;
        t->sumFrequency += U;
        t->sumError += e;
        t->sumProduct += e * U;
        if (t->steps <= 31) {
            if (t->steps % 4 == 0) t->direction = DirectionFromSums(t);
        } else if (t->steps % 32 == 0 && t->changes < SinePhaseTrackChanges) {
            const int32_t d = DirectionFromSums(t);
            if (d != t->direction) ++t->changes;
            t->direction = d;
        }
    }
    if (!(U >= t->lowest) || U > t->highest || std::fabs(e) <= t->deadBand) return 0.0;
    double r = t->gain * double(t->direction) * e;
    const double largest = std::fabs(t->largestStep);
    if (r > largest) r = largest;
    if (r < -largest) r = -largest;
    return std::isfinite(r) ? r : 0.0;
}

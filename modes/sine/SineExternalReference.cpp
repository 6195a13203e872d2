// The external reference's detector and its two loops (see the header).
#include "modes/sine/SineExternalReference.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// The one of a and b that is smaller in magnitude.
double SmallerOf(double a, double b) {
    return std::fabs(a) <= std::fabs(b) ? a : b;
}

double Clamp(double v, double lo, double hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Into (-0.5, 0.5] cycles.
double WrapCycles(double p) {
    if (!std::isfinite(p)) return 0.0;
    p -= std::floor(p);          // 0 .. 1
    if (p > 0.5) p -= 1.0;       // (-0.5, 0.5]
    return p;
}

double MedianOfThree(double a, double b, double c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

void AveragingClear(SineReference* r) {
    r->armed = false;
    r->seen = false;
    std::fill(std::begin(r->ring), std::end(r->ring), 0.0);
    r->ringPosition = 0;
    r->groupPulses = 0;
    r->sum = 0.0;
    r->ringCorrection = 0.0;
    r->count = 0;
    r->countLimit = r->blocks * r->pulses;
    r->errorCount = 0;
    std::fill(std::begin(r->errors), std::end(r->errors), 0.0);
    r->correction = 0.0;
    r->frequency = 0.0;
    r->estimate = 0.0;
}

// One pulse interval (samples) into the present group, the moving sum and
// the pulse count.
void PulseAdd(SineReference* r, double interval) {
    r->ring[r->ringPosition] += interval;
    if (r->count < r->countLimit) ++r->count;
    if (++r->groupPulses >= r->pulses) {
        // The group is full: the moving sum is recomputed from the ring, and
        // the oldest group's entry makes room for the next group, whose
        // pulses then replace it one average interval at a time.
        double total = 0.0;
        for (int32_t i = 0; i < r->blocks; ++i) total += r->ring[i];
        r->sum = total;
        r->ringPosition = (r->ringPosition + 1) % r->blocks;
        r->ringCorrection = r->ring[r->ringPosition] / double(r->pulses);
        r->ring[r->ringPosition] = 0.0;
        r->groupPulses = 0;
    } else {
        r->sum += interval - r->ringCorrection;
    }
}

}  // namespace

void SineReferenceDefaults(SineReference* r) {
    *r = SineReference{};
    SineReferenceWords defaults;
    defaults.reset = 1;
    SineReferenceTake(r, &defaults);
}

void SineReferenceTake(SineReference* r, const SineReferenceWords* w) {
    const bool on = w->channel >= 0;
    r->channel = on ? (w->channel & 3) : -1;
    r->phaseChannel = on && w->phaseChannel >= 0 ? (w->phaseChannel & 3) : -1;
    r->arm = w->arm;
    r->trigger = w->trigger;
    r->multiple = w->multiple > 0 ? double(w->multiple) : 1.0;
    r->offset = std::isfinite(w->offset) ? double(w->offset) : 0.0;
    r->frequencyGain = std::isfinite(w->frequencyGain) ? double(w->frequencyGain) : 0.0;
    r->phaseGain = std::isfinite(w->phaseGain) ? double(w->phaseGain) : 0.0;
    // A window of 0 or below (or not a number) is no window: the cubic law
    // is never used.
    const bool fWindow = w->frequencyWindow > 0.0f && std::isfinite(w->frequencyWindow);
    const bool pWindow = w->phaseWindow > 0.0f && std::isfinite(w->phaseWindow);
    r->frequencyWindow = fWindow ? double(w->frequencyWindow) : 1e20;
    r->phaseWindow = pWindow ? double(w->phaseWindow) : 1e20;
    r->kf = fWindow ? r->frequencyGain / (r->frequencyWindow * r->frequencyWindow) : 0.0;
    r->kp = pWindow ? r->phaseGain / (r->phaseWindow * r->phaseWindow) : 0.0;
    if (w->reset != 0) {
        // A ring of no groups would divide by zero and write out of bounds.
        r->blocks = std::clamp(w->blocks, int32_t(1), SineReferenceRing);
        r->pulses = std::max(w->pulses, int32_t(1));
        AveragingClear(r);
    }
}

double SineReferenceStep(SineReference* r, const float* input, const SineReferenceFrame* in, double* offset) {
    const double fs = in->rate;
    const int32_t F = in->frame;
    // Until pulses have been counted the sweep stays where the profile puts
    // it; from then on it starts where the reference left it last frame.
    const double U = r->frequency > 0.0 ? r->frequency : in->frequency;
    double d1 = U + r->correction;
    r->lastCrossing -= double(F);

    double previous = r->lastSample;
    for (int32_t k = 0; k < F; ++k) {
        const double x = input[k];
        if (!r->armed) {
            if (x < r->arm) r->armed = true;
        } else if (x >= r->trigger) {
            r->armed = false;
            // The crossing between the two samples, linearly interpolated;
            // a step that does not rise (a flat signal with the arm level
            // above the trigger) gives the sample itself.
            const double rise = x - previous;
            double fraction = rise > 0.0 ? (r->trigger - x) / rise : 0.0;
            if (!std::isfinite(fraction) || fraction > 0.0) fraction = 0.0;
            if (fraction < -1.0) fraction = -1.0;
            const double t = double(k) + fraction;
            // The first crossing after a reset only starts the timing: the
            // time since the frame's start is no pulse interval.
            if (r->seen) {
                PulseAdd(r, t - r->lastCrossing);
                if (r->sum > 0.0 && r->count >= 1) {
                    const double em = r->multiple * fs * double(r->count) / r->sum;
                    r->estimate = em;
                    const double df = em - d1;
                    double c;
                    if (std::fabs(df) > r->frequencyWindow * em)
                        c = SmallerOf(0.3 * df, r->kf * df * df * df / (em * em));
                    else
                        c = r->frequencyGain * df;
                    if (std::isfinite(c)) d1 += c;
                }
            }
            r->seen = true;
            r->lastCrossing = t;
        }
        previous = x;
    }
    if (std::isfinite(previous)) r->lastSample = previous;

    // The sweep moves by at most a tenth per frame, and never out of its
    // frequency range.
    const double lowest = std::isfinite(in->lowest) ? in->lowest : 0.01;
    const double highest = std::isfinite(in->highest) ? std::max(in->highest, lowest) : lowest;
    double q = Clamp(d1, 0.9 * U, 1.1 * U);
    if (!std::isfinite(q)) q = U;
    q = Clamp(q, lowest, highest);
    const bool estimated = r->count >= 1 && r->sum > 0.0;
    r->correction = estimated ? q - U : 0.0;
    if (estimated) r->frequency = q;

    // The phase loop: the pulse phase at the frame's start against the
    // drive's (or the phase channel's) phase.
    double m = 0.0;
    if (estimated) {
        double p = q * (double(F) - r->lastCrossing + in->delay + double(in->blockLength)) / fs + r->offset -
                   in->drivePhase / 256.0;
        if (r->phaseChannel >= 0) p -= in->measuredPhase / (2.0 * M_PI);
        p = WrapCycles(p);
        r->errors[0] = r->errors[1];
        r->errors[1] = r->errors[2];
        r->errors[2] = p;
        if (r->errorCount < 3) ++r->errorCount;
        if (r->errorCount >= 3) p = MedianOfThree(r->errors[0], r->errors[1], r->errors[2]);
        double c;
        if (std::fabs(p) > r->phaseWindow)
            c = Clamp(SmallerOf(0.3 * p, r->kp * p * p * p), -0.1, 0.1);
        else
            c = r->phaseGain * p;
        if (!std::isfinite(c)) c = 0.0;
        m = c * fs / double(F);
        const double limit = 0.1 * std::fabs(U);
        m = Clamp(m, -limit, limit);
        m = Clamp(q + m, lowest, highest) - q;
    }
    *offset = m;
    return q;
}

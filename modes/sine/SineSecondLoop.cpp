// The phase rules of the sine I/O thread's second output loop.
#include "modes/sine/SineSecondLoop.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double Radians = M_PI / 180.0;

// Into (-pi, pi].
double Wrap(double a) {
    double r = std::remainder(a, 2.0 * M_PI);
    return r <= -M_PI ? r + 2.0 * M_PI : r;
}

double Limit(double p, double limit) {
    if (!std::isfinite(p)) return 0.0;
    return std::clamp(p, -limit, limit);
}

// Back to `to` within the sub-block.
double Return(const SineSecond* s, double to, int32_t n) {
    return (to - s->phi) / double(n);
}

void Balance(SineSecond* s, const SineSecondParams* prm, const SineSecondInputs* in, double limit) {
    using C = std::complex<double>;
    const bool levelsOnly = prm->mode == SineSecondBalanceLevelsMode;
    if (!in->firstClosed || in->rampDown) {
        // Open: both transfers from the first loop's gain, phi back to 0, and
        // the outputs back to equal: at once when nothing plays; held while
        // the drive ramps down (any change of the ratio would make one output
        // fall faster than the ramp or the other rise); otherwise at the
        // ratio's own rate limits.
        if (in->silent) {
            s->ratio = 1.0;
        } else if (!in->rampDown) {
            const double a = s->ratio * in->fallFactor, b = s->ratio * in->upFactor;
            s->ratio = std::clamp(1.0, std::min(a, b), std::max(a, b));
        }
        const double h = 1.0 / std::max(in->firstGain, in->gainLow > 0.0 ? in->gainLow : 1e-30);
        s->h1 = s->h2 = C(std::isfinite(h) ? h : 1.0, 0.0);
        s->increment = Return(s, 0.0, in->n);
        return;
    }
    // The transfers from each output to its reference channel.
    const double p1 = levelsOnly ? 0.0 : in->firstPhase;
    const double p2 = levelsOnly ? 0.0 : in->secondPhase - in->secondOutputPhase;
    if (in->firstDrive > 0.0 && in->secondDrive > 0.0) {
        C fresh1 = std::polar(in->firstLevel / in->firstDrive, p1);
        C fresh2 = std::polar(in->secondLevel / in->secondDrive, p2);
        if (std::isfinite(fresh1.real()) && std::isfinite(fresh1.imag()) && std::isfinite(fresh2.real()) &&
            std::isfinite(fresh2.imag())) {
            if (in->firstDrive < 2.0 * in->driveFloor && in->secondDrive < 2.0 * in->driveFloor) {
                s->h1 = fresh1;
                s->h2 = fresh2;
            } else {
                s->h1 += (fresh1 - s->h1) * in->alpha2;
                s->h2 += (fresh2 - s->h2) * in->alpha2;
            }
        }
    }
    // The difference of the two reference channels, and both output phasors
    // moved against it, each in proportion to its share of the response.
    const C y1 = std::polar(in->firstLevel, levelsOnly ? 0.0 : in->firstPhase);
    const C y2 = std::polar(in->secondLevel, levelsOnly ? 0.0 : in->secondPhase);
    const C D = y1 - y2;
    const C x1(in->firstDrive, 0.0);
    const C x2 = std::polar(in->secondDrive, s->phi);
    const double share1 = std::abs(s->h1) * in->firstDrive, share2 = std::abs(s->h2) * in->secondDrive;
    const double total = share1 + share2;
    if (!(total > 0.0) || std::abs(s->h1) == 0.0 || std::abs(s->h2) == 0.0) {
        s->increment = 0.0;
        return;
    }
    const C n1 = x1 - in->alpha2 * (share1 / total) * D / s->h1;
    const C n2 = x2 + in->alpha2 * (share2 / total) * D / s->h2;
    // The second output's amplitude over the first's is r2 squared: the first
    // target is divided by r2, the second is the first's times r2.
    double r = std::sqrt(std::abs(n2) / std::abs(n1));
    if (std::isfinite(r) && r > 0.0) {
        const double a = s->ratio * in->fallFactor, b = s->ratio * in->upFactor;
        r = std::clamp(r, std::min(a, b), std::max(a, b));
        s->ratio = std::clamp(r, 0.1, 10.0);
    }
    s->increment = Limit(Wrap(std::arg(n2) - std::arg(n1) - s->phi) / double(in->n), limit);
}

}  // namespace

double SineSecondPhaseLimit(const SineSecondParams* prm, double f, double fs) {
    double perSecond = std::fabs(prm->maximumRate) * Radians / fs;
    double perCycle = std::fabs(prm->maximumStep) * Radians * std::fabs(f) / fs;
    double limit = std::min(perSecond, perCycle);
    return std::isfinite(limit) ? limit : 0.0;
}

void SineSecondPhaseStep(SineSecond* s, const SineSecondParams* prm, const SineSecondInputs* in) {
    const double limit = SineSecondPhaseLimit(prm, in->frequency, in->fs);
    switch (prm->mode) {
    case SineSecondPhaseMode: {
        if (!s->started) {
            s->phi = prm->phi0;
            s->started = true;
        }
        if (in->closed && in->demand > 0.0) {
            double error = prm->phi0 - (in->secondPhase - in->firstPhase);
            // Unwrapped against the previous error; a wrap beyond a whole
            // turn turns the gain's sign.
            error = s->previousError + Wrap(error - s->previousError);
            if (std::fabs(error) > 2.0 * M_PI) {
                s->gainSign = -s->gainSign;
                error = Wrap(error);
            }
            s->previousError = error;
            s->increment = Limit(error * prm->phaseGain * s->gainSign, limit);
        } else {
            s->previousError = 0.0;
            s->increment = Return(s, prm->phi0, in->n);
        }
        break;
    }
    case SineSecondBalanceMode:
    case SineSecondBalanceLevelsMode:
        Balance(s, prm, in, limit);
        break;
    default:  // the copy of the drive: phi back to 0
        s->increment = Return(s, 0.0, in->n);
        break;
    }
}

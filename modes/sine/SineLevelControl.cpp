// The sine I/O thread's arithmetic: the tracking filter over a sub-block, the
// window, the constants of the control words, the per-frame terms and the
// level control of one sub-block (loop closing, gain learning, control laws,
// rate limits and ceilings).
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Process.h"
#include "modes/sine/Sine.h"

namespace {

constexpr double UpDecibel = 1.12201845430196;    // +1 dB in amplitude
constexpr double DownDecibel = 0.89125093813375;  // -1 dB

// A rate from the host that is not a finite positive number is no rate.
double RateOrZero(float r) {
    return std::isfinite(r) && r > 0.0f ? double(r) : 0.0;
}

// The fall of a fault or of a lowered ceiling must move the drive: fall rate
// B left at 0, negative or not a number would hold it at full level under a
// fault, or let a ceiling cut it at once. Such a rate falls at the stop's
// 40 dB/s; a positive rate stands as the host set it, however slow. The word
// itself (and its read-back) stays the host's.
constexpr double StopFallRate = 40.0;
double FallRateOrStop(float r) {
    return std::isfinite(r) && r > 0.0f ? double(r) : StopFallRate;
}

// x limited to lo..hi; a value that is not a number becomes lo.
double ClampOrLow(double x, double lo, double hi) {
    if (!(x >= lo)) return lo;
    return x > hi ? hi : x;
}

double Power(double base, double exponent) {
    double p = std::pow(base, exponent);
    return std::isfinite(p) ? p : 1.0;
}

}  // namespace

double SineTrackBlock(SineTracker* t, const float* y, int32_t yStride, const float* ref, int32_t refStride,
                      const double* window, int32_t n, double a, double g0, int32_t type, double* phase) {
    double sum = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        const double x = y[size_t(k) * size_t(yStride)];
        const double s = ref[size_t(k) * size_t(refStride)];
        const double c = ref[size_t(k) * size_t(refStride) + 1];
        SineTrackStep(&t->in, a, g0, x * s);
        SineTrackStep(&t->quad, a, g0, x * c);
        if (type != 0) {
            sum += window[k] * (t->in.v * t->in.v + t->quad.v * t->quad.v);
        } else {
            SineTrackStep(&t->square, a, g0, x * x);
            sum += 0.5 * window[k] * t->square.v;
        }
    }
    // A reading that is not a finite number leaves states that are not
    // either: the filters start afresh with the next sub-block, and this one
    // reads as no number (every check counts it over its limit), never as
    // the silence that 0 would be.
    if (!std::isfinite(sum) || !std::isfinite(t->in.v) || !std::isfinite(t->quad.v) ||
        !std::isfinite(t->square.v)) {
        *t = SineTracker{};
        *phase = 0.0;
        return std::numeric_limits<double>::quiet_NaN();
    }
    *phase = std::atan2(t->quad.v, t->in.v);
    return sum > 0.0 ? std::sqrt(sum) : 0.0;
}

void SineWindow(double* w, int32_t n) {
    double sum = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        w[k] = 0.5 - 0.5 * std::cos(M_PI * double(k + 1) / double(n));
        sum += w[k];
    }
    for (int32_t k = 0; k < n; ++k) w[k] *= 4.0 / sum;
}

void SineMeasurementDelay(double ms, double fs, int32_t n, int32_t* subBlocks, int32_t* remainder) {
    // In double and bounded before any conversion: a huge or broken word
    // must not overflow the integer.
    const double limit = double(SineDelayMaxSubBlocks) * double(n);
    double h = std::isfinite(ms) ? std::floor(ms * 0.001 * fs + 0.5) : 0.0;
    if (!(h >= 0.0)) h = 0.0;
    if (h > limit) h = limit;
    const int32_t samples = int32_t(h);
    *subBlocks = samples / n;
    *remainder = samples % n;
}

void SineIOConstantsCompute(SineIOConstants* k, const SineIO* io, int32_t n, double fs, int32_t frame,
                            double delay, int32_t alignFrames) {
    const double T = double(n) / fs;
    k->subBlock = n;
    const double riseA = RateOrZero(io->riseRateA.load(std::memory_order_relaxed));
    const double riseB = RateOrZero(io->riseRateB.load(std::memory_order_relaxed));
    k->upA = Power(UpDecibel, T * riseA);
    k->upB = Power(UpDecibel, T * riseB);
    k->fallFloor = k->upA > 1.0 ? 1.0 / k->upA : 0.1;
    k->upQ = Power(UpDecibel, T / 4.0 * riseA);
    k->invQ = k->upQ > 1.0 ? 1.0 / k->upQ : 1.0;
    k->dnA = Power(DownDecibel, T * RateOrZero(io->fallRateA.load(std::memory_order_relaxed)));
    k->dnB = Power(DownDecibel, T * FallRateOrStop(io->fallRateB.load(std::memory_order_relaxed)));

    k->law = io->controlLaw.load(std::memory_order_relaxed);
    k->cycles = ClampOrLow(io->averagingCycles.load(std::memory_order_relaxed), 1.0, 1e30);
    const double tauMs = ClampOrLow(io->averagingTime.load(std::memory_order_relaxed), 1.0, 1e30);
    k->timeConstant = 0.001 * tauMs;
    const double fe = k->law == 1 ? fs / 2.0 : fs;
    k->alphaT = std::min(1.0 - std::exp(-double(n) / (fe * 0.001 * tauMs)), 0.3);
    k->cycleTerm = double(n) / (k->cycles * fe);
    const double cycles2 = ClampOrLow(io->secondCycles.load(std::memory_order_relaxed), 1.0, 1e30);
    const double tau2 = ClampOrLow(io->secondTimeConstant.load(std::memory_order_relaxed), 1.0, 1e30);
    k->alphaT2 = std::min(1.0 - std::exp(-double(n) / (fs * 0.001 * tau2)), 0.3);
    k->cycleTerm2 = double(n) / (cycles2 * fs);

    auto finiteOr0 = [](float v) { return std::isfinite(v) ? double(v) : 0.0; };
    k->maximumGain = std::max(finiteOr0(io->maximumGain.load(std::memory_order_relaxed)), 0.0);
    k->driveFloor = finiteOr0(io->driveFloor.load(std::memory_order_relaxed));
    k->maximumDrive = std::max(finiteOr0(io->maximumDrive.load(std::memory_order_relaxed)), 0.0);
    k->firstCeiling = finiteOr0(io->firstCeiling.load(std::memory_order_relaxed));
    k->secondCeiling = finiteOr0(io->secondCeiling.load(std::memory_order_relaxed));
    k->proportional = std::clamp(finiteOr0(io->proportional.load(std::memory_order_relaxed)), -2.0, 2.0);
    k->gainSlope = finiteOr0(io->gainSlope.load(std::memory_order_relaxed));
    k->bandwidthFraction = ClampOrLow(io->bandwidthFraction.load(std::memory_order_relaxed), 0.0001, 1.0);
    k->bandwidthCap = ClampOrLow(io->bandwidthCap.load(std::memory_order_relaxed), 1.0, 1e30);
    SineMeasurementDelay(io->measurementDelay.load(std::memory_order_relaxed), fs, n, &k->delaySubBlocks,
                         &k->delayRemainder);
    k->bandwidthFrames = 0.4 * fs / double(frame);
    k->delayFrames = delay / double(frame);
    k->alignFrames = std::max(alignFrames, 1);
}

void SineDelayWeights(double d, int32_t frames, int32_t* newer, double* wNewer, double* wOlder) {
    frames = std::max(frames, 1);
    if (!(d > 0.0)) {
        *newer = 0, *wNewer = 1.0, *wOlder = 0.0;
        return;
    }
    if (d > double(frames)) d = double(frames);
    // Between i and i + 1 frames back, i + 1 included.
    const int32_t i = int32_t(std::ceil(d)) - 1;
    *newer = i;
    *wNewer = double(i + 1) - d;
    *wOlder = d - double(i);
}

double SineHistoryValue(const double* history, int32_t stride, int32_t frames, int32_t filled, int32_t newest,
                        int32_t word, double back) {
    const int32_t rows = std::clamp(filled, 1, std::max(frames, 1));
    auto row = [&](int32_t i) {
        i = std::min(i, rows - 1);
        const int32_t pos = ((newest - i) % frames + frames) % frames;
        return history[size_t(stride) * size_t(pos) + size_t(word)];
    };
    if (!(back > 0.0)) return row(0);
    if (back >= double(rows - 1)) return row(rows - 1);
    const int32_t i = int32_t(std::floor(back));
    const double w = back - double(i);
    return (1.0 - w) * row(i) + w * row(i + 1);
}

double SineAnsweredBack(int32_t j, int32_t blocks, int32_t responsePackets) {
    return (double(blocks - j) - 0.5 + double(responsePackets)) / double(std::max(blocks, 1));
}

double SineConvertLevel(double level, int32_t type, double factor, double f) {
    if (type == 2) return level * f * factor;
    if (type == 3) return level * f * f * factor;
    return level;
}

void SineFrameTermsCompute(SineFrameTerms* t, const SineIOConstants* k, double f, double fs) {
    if (!std::isfinite(f) || f < 0.0) f = 0.0;
    const double tauF = f > 0.0 ? std::max(k->cycles / f, k->timeConstant) : k->timeConstant;
    const double B = std::min(f * k->bandwidthFraction, k->bandwidthCap);
    double bw = fs / 6.2 * (1.0 - std::exp(-6.2 * B / fs));
    if (!(bw >= 0.1)) bw = 0.1;
    t->bw = bw;
    t->a = bw * 2.0 * M_PI / fs;
    SineDelayWeights(k->bandwidthFrames / bw + k->delayFrames, k->alignFrames, &t->alignNewer, &t->alignNewerWeight,
                     &t->alignOlderWeight);
    t->step = std::min(double(k->subBlock) * std::min(0.1738 * t->a, t->a / (bw * tauF + 3.33333)), 0.2);
    if (f < fs / 4.0)
        t->g0 = t->a * (t->a / 2.0) / std::max(1.0 - std::cos(2.0 * 2.0 * M_PI * f / fs), 1e-16);
    else
        t->g0 = t->a * t->a / 4.0;
    t->alpha = std::min(f * k->cycleTerm, k->alphaT);
    t->alpha2 = std::min(f * k->cycleTerm2, k->alphaT2);
}

double SineLevelControl(SineLoop* loop, const SineIOConstants* k, const SineFrameTerms* t, const SineLevelInputs* in,
                        uint32_t* bits, bool* nonFinite) {
    // A control level that is not a number is a broken reading: the fault
    // goes to the caller, this sub-block already ramps down as under a
    // fault, and the loop's state is not fed with it.
    const bool broken = !std::isfinite(in->control);
    *nonFinite = broken;
    const double L = broken ? 0.0 : in->control;
    const double A = loop->amplitude;
    const double w0 = k->maximumGain, w1 = k->driveFloor, w2 = k->maximumDrive;
    double e = loop->demand;

    // Loop closing.
    if (broken) {
        // Nothing measured: the lowest level, the closing and the gain stay.
    } else if (e > 0.0) {
        if (A > 2.0 * w1 || in->lowerTolerance > 0.0) loop->valid = true;
        if (!loop->closed && L > 4.0 * loop->lowest) loop->closed = true;
        if (L < loop->lowest) {
            loop->lowest = L;
            loop->closed = false;
            loop->gain *= 0.5;
        }
    } else {
        loop->lowest = L;
        loop->closed = false;
        loop->valid = false;
    }

    if (loop->followMonitor) {
        loop->smoothing = 1.0;
        return 1.0;
    }

    double v;
    double sf = loop->smoothing;
    const bool faulted = in->faults || broken;
    const bool rampDown = faulted || !(e > 0.0);
    const double ratio = std::isfinite(in->outputRatio) && in->outputRatio > 0.0 ? in->outputRatio : 1.0;
    const double gainLow = w0 * 1e-10;
    if (rampDown) {
        if (A < LevelFloor) {
            v = 0.0;
            if (in->monitorRunning) loop->followMonitor = true;
        } else {
            v = A * (faulted ? k->dnB : k->dnA);
        }
        sf = std::clamp(10.0 * t->a, 0.1, 1.0);
        loop->previousTarget = v;
        loop->previousDemand = 0.0;
    } else if (in->openLoop) {
        v = e;
        loop->gain = 1.0;
    } else {
        double& u = loop->gain;
        double m = std::max(in->measuredDrive, double(LevelFloor));
        if (loop->closed) {
            double fresh = L < 1e-20 ? 1.0 : m / L;
            if (loop->valid || m >= 2.0 * w1)
                u += (fresh - u) * t->alpha;
            else
                u = fresh;
        } else if (double(LevelFloor) < u * loop->lowest) {
            u *= 2.0;
        } else {
            u = loop->lowest > 0.0 ? 2.0 * double(LevelFloor) / loop->lowest : w0;
        }
        if (!std::isfinite(u)) u = w0;
        u = std::clamp(u, gainLow, w0);

        // Demand bounds from the active limit lines only, each held within
        // 1e-5 to 1e5 of the demand; without a line the demand stays.
        if (in->lowerBound > 0.0) e = std::max(e, std::clamp(in->lowerBound, e * 1e-5, e * 1e5));
        if (in->upperBound > 0.0) {
            double upper = std::clamp(in->upperBound, e * 1e-5, e * 1e5);
            if (e > upper) {
                e = upper;
                loop->holdOff = true;
            }
        }

        if (k->law == 1) {
            double vb = loop->previousTarget;
            if (loop->previousTarget != 0.0 && loop->previousDemand != 0.0)
                vb *= std::clamp(e / loop->previousDemand, 0.999, 1.001);
            vb += (e - L) * u * t->step;
            double target;
            if (k->gainSlope > 0.0) {
                loop->adaptive += (u - loop->gainPrevious - loop->adaptive) * 2.0 * t->alpha;
                target = std::clamp(vb + k->gainSlope * loop->adaptive * e, vb * k->invQ, vb * k->upQ);
                v = target - (e - L) * u * k->proportional;
            } else if (k->gainSlope < 0.0) {
                const double r = in->frequencyFactor;
                target = vb * r;
                u /= r;
                v = vb * r - (e - L) * k->proportional * u;
            } else {
                target = vb;
                v = vb - (e - L) * u * k->proportional;
            }
            loop->previousTarget = std::isfinite(target) ? target : 0.0;
            loop->previousDemand = e;
        } else {
            v = u * e;
        }
        loop->gainPrevious = u;
    }
    // Balancing: the first output plays the target divided by r2. The
    // division comes before the rate limits and the ceilings, so that they
    // hold the amplitude that is played.
    if (!rampDown) v /= ratio;
    if (!std::isfinite(v)) {
        *nonFinite = true;
        v = 0.0;
    }

    if (!rampDown) {
        // Rate limits.
        double& u = loop->gain;
        auto riseLimit = [&](double factor) {
            double limit = A * factor;
            if (v > limit) {
                *bits |= SineRateLimited;
                v = limit;
                if (u * e / ratio < v)
                    v = u * e / ratio;
                else
                    u = std::clamp(u * std::max(k->fallFloor, 1.0 - 0.1 * t->alpha), gainLow, w0);
            }
        };
        if (A > w1 || 0.1 * e < L) {
            riseLimit(k->upA);
            sf = std::min(1.5 * t->a, 1.0);
        } else if (A > LevelFloor) {
            riseLimit(k->upB);
            sf = 1.0;
        } else if (v > k->upA * LevelFloor) {
            v = k->upA * LevelFloor;
        }
        // The response ceilings hold only while there is a demand to answer.
        const double response = std::min(L * w0 + w1, e * w0);
        if (v > response) {
            *bits |= SineResponseCeiling;
            v = response;
        }
    }
    // Under level control the drive falls at most by the rise factor per
    // sub-block; a ramp-down (fault, stop, zero demand) keeps its own fall
    // rate.
    if (!rampDown && A >= LevelFloor && v < A * k->fallFloor) {
        *bits |= SineRateLimited;
        v = A * k->fallFloor;
    }
    // The host's ceilings (the largest drive level and its two fractions)
    // may be lowered under the drive that plays: the drive then comes down
    // to them at fall rate B (the stop's rate when the host set none), never
    // faster, and from under the floor to nothing.
    const double ceilingFall = A >= LevelFloor && k->dnB < 1.0 ? A * k->dnB : 0.0;
    auto ceiling = [&](double c) { return std::min(v, std::max(c, ceilingFall)); };
    const double first = w2 * k->firstCeiling;
    if (k->firstCeiling > 0.0 && v >= first && (loop->firstCeilingActive || e * k->firstCeiling > L)) {
        v = ceiling(first);
        *bits |= SineFirstCeiling;
        loop->firstCeilingActive = true;
    } else {
        loop->firstCeilingActive = false;
    }
    const double second = w2 * k->secondCeiling;
    if (k->secondCeiling > 0.0 && v >= second && (loop->secondCeilingActive || e * k->secondCeiling > L)) {
        v = ceiling(second);
        *bits |= SineSecondCeiling;
        loop->secondCeilingActive = true;
    } else {
        loop->secondCeilingActive = false;
    }
    if (v > w2) {
        *bits |= SineDriveCeiling;
        v = ceiling(w2);
    }
    if (v > in->clipLevel) v = in->clipLevel;
    // The second output of the balancing loop plays v x r2 squared: it too
    // stays under the largest drive level and its own clip level.
    if (ratio != 1.0 && in->secondClipLevel > 0.0) {
        const double second = std::min(std::max(w2, ceilingFall * ratio * ratio), in->secondClipLevel) / (ratio * ratio);
        if (v > second) {
            *bits |= SineDriveCeiling;
            v = second;
        }
    }
    if (v < 0.0) v = 0.0;
    loop->smoothing = sf;
    return v;
}

void SineHistoryStep(SineIO* io, const uint32_t record[SineHistoryWords]) {
    if (io->historyCount <= 0) {
        io->historyCount = 0;
        io->historyInterval = 1;
        io->historyFrames = 0;
    }
    if (io->historyCount >= SineHistoryCapacity) {
        for (int32_t i = 0; i < SineHistoryCapacity / 2; ++i)
            for (int32_t w = 0; w < SineHistoryWords; ++w) io->history[i][w] = io->history[2 * i][w];
        io->historyCount = SineHistoryCapacity / 2;
        io->historyInterval *= 2;
    }
    if (++io->historyFrames >= io->historyInterval) {
        for (int32_t w = 0; w < SineHistoryWords; ++w) io->history[io->historyCount][w] = record[w];
        ++io->historyCount;
        io->historyFrames = 0;
    }
}

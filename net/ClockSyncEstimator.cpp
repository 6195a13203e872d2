// The weighted least-squares estimator of the master clock's offset and drift,
// fed with the four time stamps of each pair of report and reply.
#include <cmath>
#include <cstring>

#include "net/ClockSync.h"

namespace {

constexpr double TwoTo32 = 4294967296.0;
constexpr double TwoTo31 = 2147483648.0;
constexpr double TwoTo30 = 1073741824.0;

// Limits v to plus or minus w (w taken as a magnitude, so a negative window
// never inverts the bounds).
double Clamp(double v, double w) {
    w = std::fabs(w);
    if (v > w) return w;
    if (v < -w) return -w;
    return v;
}

// Brings a wrapping microsecond difference into plus or minus 2^31.
double Wrap31(double v) {
    if (!std::isfinite(v)) return v;
    // fmod keeps the sign and leaves a magnitude below 2^32, so one addition or subtraction is
    // enough: 3000000000 becomes -1294967296.
    v = std::fmod(v, TwoTo32);
    if (v > TwoTo31) v -= TwoTo32;
    if (v < -TwoTo31) v += TwoTo32;
    return v;
}

// Covers the floating-point fields; the integer counters and x0 cannot become infinite or NaN.
bool Finite(const ClockEstimator& e) {
    const double v[] = {e.S0, e.Sx, e.Sy, e.Sxx, e.Sxy, e.a, e.b, e.Dw, e.Dwd, e.M,
                        e.Bw, e.Bwy, e.B, e.L, e.V1, e.V2, e.V3, e.var, e.so, e.sd, e.y0};
    for (double d : v)
        if (!std::isfinite(d)) return false;
    return true;
}

// Scales all sums alike, so the quotients that give a, b, M and B stay the same; only the weight
// of the past against new samples falls.
void ScaleSums(ClockEstimator* e, double f) {
    e->S0 *= f;
    e->Sx *= f;
    e->Sy *= f;
    e->Sxx *= f;
    e->Sxy *= f;
    e->Dw *= f;
    e->Dwd *= f;
    e->Bw *= f;
    e->Bwy *= f;
}

void Log(ClockSyncRecord* c, float e1, float e2, float residual, float delay) {
    if (c->logLength <= 0) return;
    int32_t pos = c->logPosition.load(std::memory_order_relaxed);
    // The four logs share this position, so equal indexes belong to the same sample; it advances
    // even when a log is null.
    if (pos < 0 || pos >= c->logLength) pos = 0;
    const float values[ClockSyncLogCount] = {e1, e2, residual, delay};
    for (int k = 0; k < ClockSyncLogCount; ++k) {
        float* log = c->logs[k].load(std::memory_order_acquire);
        if (log != nullptr) std::atomic_ref<float>(log[pos]).store(values[k], std::memory_order_relaxed);
    }
    c->logPosition.store((pos + 1) % c->logLength, std::memory_order_relaxed);
}

}  // namespace

void ClockEstimatorClear(ClockSyncRecord* c, ClockSyncLink* link, const ClockSyncParams* p, uint32_t now) {
    ClockEstimator& e = link->estimator;
    std::memset(&e, 0, sizeof e);
    // Starts at the largest permitted delay until samples replace it; the weighting in step 8
    // divides by terms built from M.
    e.M = double(p->maxDelay);
    e.var = 1e20;
    e.so = double(p->maxDelay) * double(p->maxDelay);
    e.sd = 0.0;
    e.L = double(p->minForgetting);
    e.x0 = now;
    // The estimator step needs nonzero stamps, so zero means that no earlier reply is known.
    link->lastReplyReceive = 0;
    link->lastReplyMasterReceive = 0;
    link->lastReplySequence = 0;
    for (ClockSyncPeer& peer : link->peers) {
        peer.lastSendTime = 0;
        // A reply still due keeps what it must echo.
        if (!peer.scheduled) {
            peer.receiveTime = 0;
            peer.echoSendTime = 0;
            peer.echoSequence = 0;
        }
    }
    ClockSyncMappingWrite(c, ClockMapping{now, 0.0, 0.0});
    c->fitSlope.store(0.0, std::memory_order_relaxed);
    c->locked.store(0, std::memory_order_relaxed);
}

void ClockEstimatorStep(ClockSyncRecord* c, ClockSyncLink* link, const ClockSyncParams* p, uint32_t A,
                        uint32_t R, uint32_t T, uint32_t P, uint32_t now) {
    ClockEstimator& e = link->estimator;
    const double minDelay = p->minDelay, maxDelay = p->maxDelay;
    const double delayWindow = p->delayWindow, offsetWindow = p->offsetWindow;

    // 1. Offset sample and round trip from the two one-way differences.
    const int32_t d1 = int32_t(R - T);
    const int32_t d2 = int32_t(P - A);
    double y = (double(d1) + double(d2)) / 2.0;
    // Near an offset of half a turn the two differences land at opposite ends of the signed range
    // and their mean falls near 0; half a turn puts it back.
    if (d1 > TwoTo30 && d2 < -TwoTo30)
        y += TwoTo31;
    else if (d1 < -TwoTo30 && d2 > TwoTo30)
        y -= TwoTo31;
    // Keeps y continuous with the last sample: after y0 = 2147000000, a raw -2147000000 becomes
    // 2147967296. y may therefore leave the signed 32-bit range until step 5 brings it back.
    if (y - e.y0 > 2.1e9)
        y -= TwoTo32;
    else if (e.y0 - y > 2.1e9)
        y += TwoTo32;
    const double D = double(int32_t(uint32_t(d1) - uint32_t(d2)));

    // 2. Sample time and prediction.
    const uint32_t span = A - T;
    // The sample belongs midway between sending and receiving: T = 1000 and A = 1700 give 1350. A
    // span of zero or of a second and more falls back to A.
    const uint32_t x = (span >= 1 && span <= 999999) ? A - span / 2 : A;
    const double xd = double(x);
    // The fit still uses the time axis from before the wrap, so the prediction is taken one turn
    // further on.
    const bool localWrap = x < 0x80000000u && e.x0 >= 0x80000000u;
    double pred = e.a * xd + e.b;
    if (localWrap) pred += e.a * TwoTo32;

    double e1 = Wrap31(double(d1) - (e.M / 2.0 + e.B + pred));
    double e2 = Wrap31(double(d2) - (e.B + pred - e.M / 2.0));
    double residual = y - pred - e.B;

    // 3. Gate.
    const bool locked = c->locked.load(std::memory_order_relaxed) != 0;
    bool accepted = minDelay < D && D < maxDelay;
    // Only a locked estimator has a mean delay and prediction firm enough to judge by; before that
    // the absolute delay limits alone decide.
    if (accepted && locked)
        accepted = std::fabs(D - e.M) < delayWindow && std::fabs(y - (pred + e.B)) < offsetWindow;

    if (accepted) {
        // 4. Decay.
        const double L = e.L;
        // Every sample that passes the gate ages the sums, even if the outlier test in step 8 then
        // drops it.
        e.S0 *= L;
        e.Sx *= L;
        e.Sy *= L;
        e.Sxx *= L;
        e.Sxy *= L;
        e.Dw *= p->delayDecay;
        e.Dwd *= p->delayDecay;
        e.Bw *= p->biasDecay;
        e.Bwy *= p->biasDecay;

        // 5. Keep the offset within reach of the 32-bit wrap, and carry the fit
        // across a wrap of the local clock.
        if (y > 3.2e9) {
            y -= TwoTo32;
            // Moves all past offsets by one turn inside the sums: each y loses 2^32, so Sy loses
            // S0 times that and Sxy loses Sx times that. The slope is unaffected.
            e.Sy -= e.S0 * TwoTo32;
            e.Sxy -= e.Sx * TwoTo32;
            pred -= TwoTo32;
        } else if (y < -3.2e9) {
            y += TwoTo32;
            e.Sy += e.S0 * TwoTo32;
            e.Sxy += e.Sx * TwoTo32;
            pred += TwoTo32;
        }
        e.y0 = y;
        if (localWrap) {
            e.Sx -= e.S0 * TwoTo32;
            e.Sxy -= e.Sy * TwoTo32;
            e.b += e.a * TwoTo32;
            // Derives Sxx from the normal equation Sxy = a Sxx + b Sx, so the moved sums still
            // describe the same line. With zero slope it is set to show no spread in time, which
            // makes the fit fall back to a mean.
            if (e.a != 0.0)
                e.Sxx = (e.Sxy - e.b * e.Sx) / e.a;
            else
                e.Sxx = e.S0 > 0.0 ? e.Sx * e.Sx / e.S0 : 0.0;
            pred = e.a * xd + e.b;
        }

        // 6. Innovations.
        e1 = Wrap31(double(d1) - (e.M / 2.0 + e.B + pred));
        e2 = Wrap31(double(d2) - (e.B + pred - e.M / 2.0));
        // e1 and e2 are the residual plus and minus half the delay error, so E grows with both. A
        // residual of 10 and a delay 40 above the mean give 30 and -10, hence E = 1000.
        const double E = e1 * e1 + e2 * e2;
        residual = y - pred - e.B;

        // 7. Residual window.
        const int32_t window = p->varianceWindow;
        if (e.n < window) {
            e.n += 1;
        } else if (window < 1) {
            e.V1 = e.V2 = e.V3 = 0.0;
            e.n = 0;
        } else {
            // Makes room for one new term; it also shrinks the sums when the window was reduced.
            // From n = 50 to a window of 10 the factor is 9/50.
            const double scale = double(window - 1) / double(e.n);
            e.V1 *= scale;
            e.V2 *= scale;
            e.V3 *= scale;
            e.n = window;
        }
        e.V1 += E;
        const double dv = Clamp((D - e.M) / 2.0, delayWindow);
        e.V3 += dv * dv;
        // The bias is not subtracted here, because this value also feeds the bias average in step
        // 8.
        const double eo = Clamp(y - pred, offsetWindow);
        e.V2 += eo * eo;
        if (!std::isfinite(e.V1) || !std::isfinite(e.V2) || e.V2 < 0.0 || !std::isfinite(e.V3) || e.V3 < 0.0) {
            e.V1 = e.V2 = e.V3 = 0.0;
            e.n = 0;
        }
        if (e.n >= 2) {
            e.var = e.V1 / double(e.n - 1);
            e.so = e.V2 / double(e.n - 1);
            e.sd = e.V3 / double(e.n - 1);
        } else {
            e.var = e.so = maxDelay * maxDelay;
            e.sd = 0.0;
        }
        // Must be set even if the sample is dropped below: the fit has already crossed the wrap,
        // and an old x0 would move it a second time.
        e.x0 = x;

        // 8. Outlier test and the sample's weight.
        accepted = E < double(p->outlierFactor) * e.var;
        if (accepted) {
            e.r = 0;
            // Equals 2M plus the distance of D from M, so long and short delays count equally
            // less: with M = 600, both D = 800 and D = 400 give a ratio of 1200/1400.
            const double den = D > e.M ? D + e.M : 3.0 * e.M - D;
            const double ratio = 2.0 * e.M / den;
            const double wd = ratio * ratio;
            e.Dw += wd;
            e.Dwd += D * wd;
            e.Bw += wd;
            e.Bwy += eo * wd;
            const double nv = double(p->noiseWeight) * e.var;
            double w = wd * nv / (nv + E);
            if (E > 0.0) {
                if (p->options & ClockOptionAsymmetry2)
                    w *= 1.0 - p->asymmetryGain * std::fabs(e1 * e1 - e2 * e2) / E;
                else
                    w *= 1.0 + p->asymmetryGain * (std::fabs(e1 * e2) / E - 1.0);
            }
            // The factor 1 - L balances the decay by L in step 4, so the sums level off instead of
            // growing without limit.
            w = (1.0 - e.L) * w * w;

            // 9. Fit, mean delay, bias, forgetting factor and the mapping.
            e.S0 += w;
            e.Sx += w * xd;
            e.Sy += w * y;
            e.Sxx += w * xd * xd;
            e.Sxy += w * xd * y;
            const double Q = e.Sxx * e.S0 - e.Sx * e.Sx;
            // Q measures the spread of the sample times. One sample, or samples almost at the same
            // time, cannot fix a slope, so the weighted mean offset is used.
            if (Q > 1e-14 * e.Sx * e.Sx) {
                e.b = (e.Sxx * e.Sy - e.Sxy * e.Sx) / Q;
                e.a = (e.Sxy * e.S0 - e.Sy * e.Sx) / Q;
            } else if (e.S0 > 0.0) {
                e.b = e.Sy / e.S0;
                e.a = 0.0;
            } else {
                e.a = e.b = 0.0;
            }
            e.q = e.q + 1 > 100 ? 100 : e.q + 1;
            pred = e.a * xd + e.b;
            e.M = e.Dwd / e.Dw;
            e.B = ((p->options & ClockOptionDelayBias) && e.q > 20) ? e.Bwy / e.Bw : 0.0;
            double g = (e.so > 0.0 && e.sd > 0.0) ? (e.so - e.sd) / (e.so + e.sd) : 1.0;
            if (p->options & ClockOptionSquareRatio) g = g * g;
            // When offset variance exceeds delay variance, L is drawn lower and old samples fade
            // faster. so = 300 and sd = 100 give g = 0.5; with a coefficient of 0.1 the target is
            // 0.975.
            e.L = e.L + p->adaptationGain * ((1.0 - p->ratioCoefficient * g * g) - e.L);
            if (e.L < p->minForgetting) e.L = p->minForgetting;
            if (e.L > p->maxForgetting) e.L = p->maxForgetting;

            ClockMapping now_ = ClockSyncMappingRead(c);
            // The new mapping starts at the value the old one gives at x, so master time does not
            // jump; the rate then closes the gap over the horizon. A gap of 100 microseconds with
            // zero slope, bias and gain gives a rate of 1.2e-6.
            const double m = double(int32_t(x - now_.referenceTime)) * now_.rate + now_.offset;
            const double k = Clamp(p->correctionGain * ((m - pred) - e.B), offsetWindow);
            double rate = ((k + e.B + pred + e.a * ClockSyncHorizon) - m) / ClockSyncHorizon;
            double offset = m;
            // The limit equals about 33 ms over the horizon. A larger gap is stepped at once, and
            // the quality cut to 90 costs the lock until ten more samples are accepted. The
            // negated test also catches NaN.
            if (!(std::fabs(rate) <= ClockSyncRateLimit)) {
                rate = 0.0;
                offset = pred;
                if (e.q > 90) e.q = 90;
            }
            if (!Finite(e) || !std::isfinite(offset) || !std::isfinite(rate)) {
                // A zero divisor or a parameter that is not a number: start over
                // rather than publish or keep a mapping that means nothing.
                ClockEstimatorClear(c, link, p, now);
                return;
            }
            ClockSyncMappingWrite(c, ClockMapping{x, offset, rate});
            c->fitSlope.store(e.a, std::memory_order_relaxed);
            c->locked.store(e.q >= 100 ? 1 : 0, std::memory_order_relaxed);
            residual = y - pred - e.B;
        }
    }

    // 10. Rejection.
    if (!accepted) {
        e.r += 1;
        // From the eleventh rejection in a row the lock is dropped, which opens the narrow gate
        // again, and each further rejection cuts the old sums to a tenth so that new samples soon
        // dominate the fit.
        if (e.r > 10) {
            if (e.q > 90) {
                e.q = 90;
                c->locked.store(0, std::memory_order_relaxed);
            }
            ScaleSums(&e, 0.1);
        }
    }
    // Catches values spoiled in steps 4 to 7 when the sample was then dropped and so missed the
    // check in step 9.
    if (!Finite(e)) {
        ClockEstimatorClear(c, link, p, now);
        return;
    }

    // 11. Statistics and logs.
    c->statistics[0].store(float(e.M), std::memory_order_relaxed);
    // Reports the measured bias even while the delay-bias option is off and B is 0.
    c->statistics[1].store(float(e.Bw > 0.0 ? e.Bwy / e.Bw : e.B), std::memory_order_relaxed);
    c->statistics[2].store(float(e.var), std::memory_order_relaxed);
    c->statistics[3].store(float(e.L), std::memory_order_relaxed);
    c->statistics[4].store(float(e.so), std::memory_order_relaxed);
    c->statistics[5].store(float(e.sd), std::memory_order_relaxed);
    // For an accepted sample the residual is taken against the new fit, while e1 and e2 are still
    // those against the prediction.
    Log(c, float(e1), float(e2), float(residual), float(D));
}

// The multi-unit sweep: reading the other units' reports, the follower's
// frame step, the master's control level over the other units' channels and
// the words a sine unit publishes (see the header).
#include "modes/sine/SineMultiUnit.h"

#include "core/FaultLatch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>

namespace {

constexpr double FrequencyFloor = 0.01;
constexpr double FrequencyCeiling = 108000.0;

uint32_t Word(const uint8_t* b, int w) {
    const uint8_t* p = b + 4 * w;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

double FloatOf(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, 4);
    return double(v);
}

int32_t BitsOf(float v) {
    int32_t bits;
    std::memcpy(&bits, &v, 4);
    return bits;
}

double SmallerOf(double a, double b) {
    return std::fabs(a) <= std::fabs(b) ? a : b;
}

double Clamp(double v, double lo, double hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

double WrapCycles(double p) {
    if (!std::isfinite(p)) return 0.0;
    p -= std::floor(p);
    if (p > 0.5) p -= 1.0;
    return p;
}

double MedianOfThree(double a, double b, double c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

void SineUnitReportDecode(const uint8_t slot[ClockSyncPacketBytes], SineUnitReport* r) {
    *r = SineUnitReport{};
    const uint32_t w0 = Word(slot, 0);
    const uint32_t tag = w0 >> 24;
    r->sine = (tag == ClockSyncReportTag || tag == ClockSyncReplyTag) && (w0 & uint32_t(UnitFlagSine)) != 0 &&
              (w0 & uint32_t(UnitReportsStopped)) == 0;
    const uint8_t* state = slot + 20;  // the UnitState: packet words 5 to 18
    r->stamp = Word(state, SineUnitStamp);
    r->flags = int32_t(Word(state, SineUnitFlags));
    r->frequency = FloatOf(Word(state, SineUnitFrequency));
    r->target = FloatOf(Word(state, SineUnitTarget));
    r->phase = FloatOf(Word(state, SineUnitPhase));
    r->step = FloatOf(Word(state, SineUnitStep));
    r->sweepFinite = std::isfinite(r->frequency) && std::isfinite(r->target) && std::isfinite(r->phase) &&
                     std::isfinite(r->step);
    r->levelsFinite = true;
    for (int c = 0; c < SineChannels; ++c) {
        r->level[c] = FloatOf(Word(state, SineUnitLevels + c));
        r->phases[c] = FloatOf(Word(state, SineUnitPhases + c));
        r->levelsFinite = r->levelsFinite && std::isfinite(r->level[c]);
    }
}

// ---------------------------------------------------------------------------
// Offset path

void SineOffsetPathBegin(SineSweepState* st, double end, double offset, bool multiplicative, int32_t frame) {
    if (!std::isfinite(offset)) offset = 0.0;
    const double start = st->frequency + st->offset;
    const double stop = end + offset;
    double step;
    if (multiplicative && start > 0.0 && stop > 0.0) {
        step = std::exp((std::log(stop) - std::log(start)) / double(frame));
    } else {
        multiplicative = false;
        step = (stop - start) / double(frame);
    }
    if (!std::isfinite(step) || !std::isfinite(start)) {
        // Nothing that is not a number reaches the oscillator: the frame stays.
        step = multiplicative ? 1.0 : 0.0;
        offset = 0.0;
    } else {
        st->frequency = start;
    }
    st->step = step;
    st->multiplicative = multiplicative;
    st->offset = offset;
    st->target += offset;
}

void SineOffsetPathEnd(SineSweepState* st) {
    const double U = st->frequency - st->offset;
    if (std::isfinite(U)) st->frequency = U;
    st->target -= st->offset;
}

double SineFrameEnd(const SineSweepState* st, int32_t frame) {
    double end = st->multiplicative ? st->frequency * std::pow(st->step, double(frame))
                                    : st->frequency + st->step * double(frame);
    return std::isfinite(end) ? end : st->frequency;
}

// ---------------------------------------------------------------------------
// Follower

bool SineFollowStep(SineFollower* f, const SineUnitReport* master, SineSweepState* st, const SineFollowFrame* in,
                    double* end, double* offset) {
    if (!master->sine || !master->sweepFinite) return false;
    const double mf = master->frequency;
    if (!(mf >= FrequencyFloor) || mf >= FrequencyCeiling) return false;

    const double fs = in->rate;
    const double F = double(in->frame);
    const double ratio = in->ratio;
    // Stamps wrap every 51.5 s: their difference is taken modulo 2^32.
    const int32_t ticks = int32_t(in->slotStamp - master->stamp);
    const double dt = (double(ticks) + in->ticksPerFrame * ratio) / SineTicksPerSecond;
    double Wm = master->target;
    if (!(Wm >= FrequencyFloor)) Wm = FrequencyFloor;
    const double pm = master->phase / 256.0;
    const double km = master->step * fs;
    const bool reverses = (master->flags & SineUnitReverses) != 0;
    const double U = st->frequency;
    const bool logarithmic = (master->flags & SineUnitLogarithmic) != 0 && U >= FrequencyFloor;

    // The master's frequency and phase predicted at this frame, and the rate
    // the master runs at by then (reversed once it has passed its end with a
    // reversal due, standing once it has stopped there).
    double fp, pp, kmNow = km;
    if (logarithmic) {
        fp = std::max(mf * std::exp(km * dt), FrequencyFloor);
        pp = km != 0.0 ? (fp - mf) / km + pm : mf * dt + pm;
        if ((km > 0.0 && fp > Wm) || (km < 0.0 && fp < Wm)) {
            const double t1 = (std::log(Wm) - std::log(mf)) / km;
            if (reverses) {
                fp = Wm * std::exp(-(km * dt - km * t1));
                pp = pm + (Wm - mf) / km + (Wm - fp) / km;
                kmNow = -km;
            } else {
                fp = Wm;
                pp = pm + (Wm - mf) / km + Wm * (dt - t1);
                kmNow = 0.0;
            }
        }
    } else {
        fp = mf + dt * km;
        pp = pm + dt * (mf + fp) / 2.0;
        if ((km > 0.0 && fp > Wm) || (km < 0.0 && fp < Wm)) {
            const double t1 = (Wm - mf) / km;
            const double p1 = pm + t1 * (Wm + mf) / 2.0;
            if (reverses) {
                fp = 2.0 * Wm - fp;
                pp = p1 + (dt - t1) * (Wm + fp) / 2.0;
                kmNow = -km;
            } else {
                fp = Wm;
                pp = p1 + Wm * (dt - t1);
                kmNow = 0.0;
            }
        }
    }
    f->predicted = fp;

    // The follower's own frame: its ends come from the master, not from its
    // own profile.
    st->endBits = 0;
    st->reflect = false;
    st->stop = false;
    st->target = U;
    double e = logarithmic ? U * std::exp(kmNow * F / fs * ratio) : kmNow * F / fs * ratio + U;
    bool ownPhase = false;
    // Once the master has turned back, W lies behind: its far end is not
    // known from this report.
    const bool towardsEnd = kmNow == km;
    if (towardsEnd && ((km > 0.0 && e > Wm) || (km < 0.0 && e < Wm))) {
        // The master meets its end within this frame: the follower reverses
        // (or stops) there itself, without waiting for the master's report.
        st->endBits |= kmNow > 0.0 ? SineUpperEnd : SineLowerEnd;
        st->target = Wm;
        // The synthesis reflects the frequency at W, or holds it there.
        if (reverses)
            st->reflect = true;
        else
            st->stop = true;
        ownPhase = true;
    }

    // Frequency correction towards the prediction.
    const double diff = fp - U;
    double correction;
    if (std::fabs(diff) > 0.0001 * fp)
        correction = SmallerOf(0.3 * diff, 1e7 * diff * diff * diff / (fp * fp));
    else
        correction = 0.1 * diff;
    if (std::isfinite(correction)) e += correction;
    e = Clamp(e, 0.9 * U, 1.1 * U);
    if (!(e >= FrequencyFloor)) e = FrequencyFloor;

    // Phase correction towards the predicted phase.
    double p = ownPhase ? 0.0 : WrapCycles(pp - SinePhaseWord(st) / 256.0);
    f->errors[0] = f->errors[1];
    f->errors[1] = f->errors[2];
    f->errors[2] = p;
    if (f->errorCount < 3) ++f->errorCount;
    if (f->errorCount >= 3) p = MedianOfThree(f->errors[0], f->errors[1], f->errors[2]);
    f->phaseError = p;
    double c;
    if (std::fabs(p) > 0.01)
        c = Clamp(SmallerOf(0.3 * p, 1000.0 * p * p * p), -0.1, 0.1);
    else
        c = 0.1 * p;
    double m = c * fs / F;
    m = Clamp(m, -0.1 * U, 0.1 * U);
    if (!std::isfinite(m)) m = 0.0;

    st->multiplicative = logarithmic;
    st->startFrequency = U;
    *end = e;
    // The played frequency is U x ratio + m: the ratio's part rides on the
    // offset, so that U itself stays in master time.
    *offset = m + e * (ratio - 1.0);
    return true;
}

// ---------------------------------------------------------------------------
// Master's control level

bool SineUnitLevelsRead(SineRemoteLevels* u, int32_t ownUnit) {
    *u = SineRemoteLevels{};
    for (int unit = 0; unit < ClockSyncUnitCount; ++unit) {
        if (unit == ownUnit) continue;
        uint8_t slot[ClockSyncPacketBytes];
        if (ClockSyncReadUnitSlot(&ClockSync, unit, slot, true) != 0) return false;
        SineUnitReport r;
        SineUnitReportDecode(slot, &r);
        if (!r.sine) continue;
        u->reporting[unit] = true;
        u->flags[unit] = r.flags;
        for (int c = 0; c < SineChannels; ++c) u->level[unit][c] = r.level[c];
        // A report whose levels are not all numbers: its channels that are
        // numbers still count, the others trip where they are weighted or
        // checked (SineRemoteLimitCheck).
        if (r.levelsFinite)
            u->present[unit] = true;
        else
            u->broken[unit] = true;
    }
    return true;
}

double SineUnitsControlLevel(double own, bool ownAny, int32_t strategy, const float weight[SineLineChannels],
                             const SineRemoteLevels* u, bool* holdOff) {
    // The levels are combined directly: the same as scaling the own level by
    // the units' ratios to it whenever the own level is above 0, and still
    // sound when it is 0 (at a start, or with every weighted channel remote).
    double L = own;
    bool any = ownAny;
    if (!any) L = 0.0;
    for (int unit = 0; unit < ClockSyncUnitCount; ++unit) {
        if (!u->present[unit] && !u->broken[unit]) continue;
        double Lu = 0.0;
        bool weighted = false;
        for (int c = 0; c < SineChannels; ++c) {
            const double w = weight[unit * SineChannels + c];
            if (!(w > 0.0)) continue;
            // A level that is not a number cannot be controlled on: its
            // channel trips instead (SineRemoteLimitCheck). The unit's other
            // channels still count.
            if (!std::isfinite(u->level[unit][c])) continue;
            const double x = w * u->level[unit][c];
            if (strategy == 0)
                Lu += x;
            else if (!weighted)
                Lu = x;
            else if (strategy == 2)
                Lu = std::min(Lu, x);
            else
                Lu = std::max(Lu, x);
            weighted = true;
        }
        if (!weighted) continue;  // a unit without a weighted channel takes no part
        if (!any) {
            L = Lu;
            if (strategy != 0 && strategy != 2 && holdOff != nullptr) *holdOff = true;
        } else if (strategy == 0) {
            L += Lu;
        } else if (strategy == 2) {
            L = std::min(L, Lu);
        } else if (Lu > L) {
            L = Lu;
            if (holdOff != nullptr) *holdOff = true;
        }
        any = true;
    }
    return L;
}

double SineOwnControlLevel(const double level[SineChannels], const float weight[SineLineChannels], int32_t unit,
                           int32_t strategy, bool* any) {
    double L = 0.0;
    *any = false;
    bool broken = false;
    for (int c = 0; c < SineChannels; ++c) {
        const double w = weight[unit * SineChannels + c];
        if (!(w > 0.0)) continue;
        const double x = w * level[c];
        // A broken reading breaks the control level whatever the strategy
        // (the smallest or largest of a number and no number is either).
        if (!std::isfinite(x)) broken = true;
        if (strategy == 0)
            L += x;
        else if (!*any)
            L = x;
        else if (strategy == 2)
            L = std::min(L, x);
        else
            L = std::max(L, x);
        *any = true;
    }
    return broken ? std::numeric_limits<double>::quiet_NaN() : L;
}

void SineControlLevelsCombine(const double level[SineChannels], const float weight[SineLineChannels],
                              const float secondWeight[SineLineChannels], int32_t unit, int32_t strategy,
                              const SineRemoteLevels* u, SineControlLevels* out) {
    bool any = false, secondAny = false;
    out->first = SineOwnControlLevel(level, weight, unit, strategy, &any);
    out->second = SineOwnControlLevel(level, secondWeight, unit, strategy, &secondAny);
    out->holdOff = false;
    if (unit != 0) return;
    out->first = SineUnitsControlLevel(out->first, any, strategy, weight, u, &out->holdOff);
    out->second = SineUnitsControlLevel(out->second, secondAny, strategy, secondWeight, u, &out->holdOff);
}

uint32_t SineRemoteLineChecks(const SineRemoteLevels* u, const int32_t upperKind[SineLineChannels],
                              const int32_t lowerKind[SineLineChannels], const float upperLine[SineLineChannels],
                              const float lowerLine[SineLineChannels], bool holdOff, SineLineScales* scales) {
    uint32_t raised = 0;
    for (int unit = 0; unit < ClockSyncUnitCount; ++unit) {
        if (!u->present[unit] && !u->broken[unit]) continue;
        for (int c = 0; c < SineChannels; ++c) {
            const int32_t k = unit * SineChannels + c;
            raised |= SineLineCheck(u->level[unit][c], FaultChannelOf(unit, c), upperKind[k], upperLine[k],
                                    lowerKind[k], lowerLine[k], holdOff, scales);
        }
    }
    return raised;
}

uint32_t SineRemoteLimitCheck(const SineRemoteLevels* u, const int32_t enable[SineLineChannels],
                              const float weight[SineLineChannels], const float secondWeight[SineLineChannels],
                              double accelerationLimit, double velocityLimit, double displacementLimit) {
    for (int unit = 0; unit < ClockSyncUnitCount; ++unit) {
        if (!u->present[unit] && !u->broken[unit]) continue;
        for (int c = 0; c < SineChannels; ++c) {
            const int32_t k = unit * SineChannels + c;
            const double level = u->level[unit][c];
            uint32_t bits = 0;
            if (enable[k] == 0) {
                const bool weighted = weight[k] > 0.0f || secondWeight[k] > 0.0f;
                if (weighted && !std::isfinite(level) && FaultRaiseAlone(0x100, FaultChannelOf(unit, c)))
                    return 0x100;
                continue;
            }
            if (FaultOverLimit(level, accelerationLimit))
                bits = 0x100;
            else if (FaultOverLimit(level, velocityLimit))
                bits = 0x200;
            else if (FaultOverLimit(level, displacementLimit))
                bits = 0x400;
            if (bits != 0 && FaultRaiseAlone(bits, FaultChannelOf(unit, c))) return bits;
        }
    }
    return 0;
}

double SineGlobalPhase(const SineIO* io, int32_t ownUnit, int32_t channel) {
    if (channel < 0 || channel >= SineLineChannels) return 0.0;
    const int32_t unit = channel / SineChannels;
    if (unit == ownUnit) return double(io->channelPhase[channel].load(std::memory_order_relaxed));
    uint8_t slot[ClockSyncPacketBytes];
    if (ClockSyncReadUnitSlot(&ClockSync, unit, slot, false) != 0) return 0.0;
    SineUnitReport r;
    SineUnitReportDecode(slot, &r);
    const double phase = r.phases[channel % SineChannels];
    return r.sine && std::isfinite(phase) ? phase : 0.0;
}

void SineUnitPublishMeasurements(const double level[SineChannels], const double phase[SineChannels]) {
    int32_t words[2 * SineChannels];
    for (int c = 0; c < SineChannels; ++c) {
        words[c] = BitsOf(float(level[c]));
        words[SineChannels + c] = BitsOf(float(phase[c]));
    }
    ClockSyncPublishUnitWords(&ClockSync, UnitFlagSine, SineUnitLevels, 2 * SineChannels, words, true);
}

double SineSweepNextEnd(const SineSweepState* st, const SineProfile* p, const SineSweepParams* prm, bool* sweepEnd) {
    *sweepEnd = false;
    const double neutral = st->multiplicative ? 1.0 : 0.0;
    const bool rising = st->step > neutral, falling = st->step < neutral;
    if (st->endBits != 0 || st->stop || st->reflect) {
        *sweepEnd = true;
        return st->target;
    }
    if ((!rising && !falling) || p->count < 1) return st->frequency;
    const int32_t s = std::clamp(st->segment, int32_t(0), p->count - 1);
    const bool forward = st->rate >= 0.0;
    const bool open = s + 1 < p->count && p->law[s] != 0;
    const double f0 = p->frequency[s], f1 = open ? double(p->frequency[s + 1]) : f0;
    double W = rising ? std::max(f0, f1) : std::min(f0, f1);
    // The profile ends at this segment's far point when no open segment
    // follows it in the direction the sweep runs.
    if (forward)
        *sweepEnd = !(s + 2 < p->count && p->law[s + 1] != 0);
    else
        *sweepEnd = s == 0;
    const double fmax = prm->highestFrequency, fmin = prm->lowestFrequency;
    if (rising && W >= fmax) {
        W = fmax;
        *sweepEnd = true;
    }
    if (falling && W <= fmin) {
        W = fmin;
        *sweepEnd = true;
    }
    return W;
}

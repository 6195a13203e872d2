// The arithmetic of the random command set: frame words, tone and band
// schedules, the tone control words, the tone burst and the line-weight
// normaliser. Every float from the host is checked by the handler before it
// gets here; conversions to integers are held to the 32-bit range here.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "modes/random/Random.h"

namespace {

constexpr double DbDown = 0.89125093813375;  // -1 dB
constexpr double DbUp = 1.12201845430196;    // +1 dB
constexpr double FrequencyFloor = 0.01;      // Hz
constexpr double LevelFloorOfSchedule = 1e-20;
constexpr double PeriodFloor = 0.0001;        // s
constexpr double Int32Top = 2147483647.0;

// floor(v) as a word when it fits; *fits false otherwise (also for NaN).
int32_t FloorWord(double v, bool* fits) {
    double f = std::floor(v);
    if (!(f >= -2147483648.0 && f <= Int32Top)) {
        *fits = false;
        return 0;
    }
    return int32_t(f);
}

// floor(v) held to lo..hi (NaN gives lo).
int32_t FloorHeld(double v, int32_t lo, int32_t hi) {
    double f = std::floor(v);
    if (!(f >= double(lo))) return lo;
    if (f >= double(hi)) return hi;
    return int32_t(f);
}

}  // namespace

int32_t RandomFrameWord(int32_t word) {
    uint32_t u = uint32_t(word);
    uint32_t lowest = u & (~u + 1u);
    if (lowest < uint32_t(RandomFrameMin) || lowest > uint32_t(RandomFrameMax)) return 0;
    return int32_t(lowest);
}

int32_t ScheduleSteps(double duration, double period) {
    return FloorHeld(duration / period + 0.5, 1, INT32_MAX);
}

void ScheduleBuild(RandomSchedule* s, const ScheduleSegment* segments, int32_t count, double period) {
    for (int32_t i = 0; i < count; ++i) {
        const ScheduleSegment& a = segments[i];
        const ScheduleSegment& b = segments[(i + 1) % count];
        int32_t steps = ScheduleSteps(double(a.duration), period);
        double n = double(steps);
        double f0 = std::max(double(a.frequency), FrequencyFloor);
        double l0 = std::max(double(a.level), LevelFloorOfSchedule);
        double f1 = std::max(double(b.frequency), FrequencyFloor);
        double l1 = std::max(double(b.level), LevelFloorOfSchedule);
        double fs, fd, ls, ld;
        switch (a.law) {
        case SegmentLogarithmic:
            fs = std::log(f0);
            fd = (std::log(f1) - fs) / n;
            ls = std::log(l0);
            ld = (std::log(l1) - ls) / n;
            break;
        case SegmentOverFrequency:
            fs = f0;
            fd = (f1 - f0) / n;
            ls = l0 / f0;
            ld = (l1 / f1 - ls) / n;
            break;
        case SegmentOverFrequencySquared:
            fs = f0;
            fd = (f1 - f0) / n;
            ls = l0 / (f0 * f0);
            ld = (l1 / (f1 * f1) - ls) / n;
            break;
        default:
            fs = f0;
            fd = (f1 - f0) / n;
            ls = l0;
            ld = (l1 - l0) / n;
            break;
        }
        s->steps[i] = steps;
        s->law[i] = a.law;
        s->frequencyStart[i] = float(fs);
        s->frequencyStep[i] = float(fd);
        s->levelStart[i] = float(ls);
        s->levelStep[i] = float(ld);
    }
}

ScheduleValue ScheduleValueAt(const RandomSchedule* s, int32_t c, int32_t k) {
    double u = double(s->frequencyStart[c]) + double(k) * double(s->frequencyStep[c]);
    double w = double(s->levelStart[c]) + double(k) * double(s->levelStep[c]);
    switch (s->law[c]) {
    case SegmentLogarithmic: return ScheduleValue{std::exp(u), std::exp(w)};
    case SegmentOverFrequency: return ScheduleValue{u, w * u};
    case SegmentOverFrequencySquared: return ScheduleValue{u, w * u * u};
    default: return ScheduleValue{u, w};
    }
}

void ScheduleStartPoint(const RandomSchedule* s, int32_t count, int32_t startSegment, double startTime,
                        double period, int32_t* segment, int32_t* step) {
    if (startSegment < 0 || startSegment >= count) {
        *segment = 0;
        *step = 0;
        return;
    }
    // A start time past the segment's end would extrapolate its law beyond
    // the next breakpoint (down to negative frequencies): it is held to the
    // segment's last step.
    *segment = startSegment;
    *step = FloorHeld(startTime / period + 0.5, 0, s->steps[startSegment] - 1);
}

ToneControlWords ToneControlFromWords(const float w[7], double p) {
    double w4 = w[0], w5 = w[1], w6 = w[2], w7 = w[3], w8 = w[4], w9 = w[5], w10 = w[6];
    ToneControlWords t;
    t.gain = w4;
    t.estimateGain = w5 > 2.0 ? 1.0 / w5 : 0.5;
    if (w7 > 0.0 && w5 < 1.0 / w7)
        t.trackingGain = w7 * p;
    else if (w5 > 1.0)
        t.trackingGain = p / w5;
    else
        t.trackingGain = p;
    if (w8 > 0.0 && w6 < 1000.0 / w8)
        t.trackingLimit = 1.0 - std::exp(-p * w8);
    else if (w6 > 1.0)
        t.trackingLimit = 1.0 - std::exp(-1000.0 * p / w6);
    else
        t.trackingLimit = 1.0 - std::exp(-1000.0 * p);
    t.trackingLimit = std::min(t.trackingLimit, 0.1);
    t.relativeBandwidth = w7;
    t.bandwidthLimit = w8;
    // A fade rate of 0 dB/s or less would give a factor of 1 or more, and a
    // disabled or faulted tone would then hold or grow instead of fading out:
    // such a tone fades at the stop's 40 dB/s (a positive rate stands, however
    // slow). Only an update period too short for even that to show keeps the
    // fade a tone has from its allocation.
    t.downFactor = std::pow(DbDown, w9 * p);
    if (!(t.downFactor < 1.0)) t.downFactor = std::pow(DbDown, 40.0 * p);
    if (!(t.downFactor < 1.0)) t.downFactor = 0.9999;
    t.upFactor = std::pow(DbUp, w10 * p);
    t.stepDownFactor = t.upFactor > 1.0 ? 1.0 / t.upFactor : t.downFactor;
    return t;
}

bool ToneBurstFromWords(float on, float off, float upRate, float downRate, double rate, ToneBurstWords* out) {
    if (!std::isfinite(on) || !std::isfinite(off) || !std::isfinite(upRate) || !std::isfinite(downRate) ||
        !std::isfinite(rate))
        return false;
    double w0 = on, w1 = off, w2 = upRate, w3 = downRate, r = rate;
    bool fits = true;
    double totalValue = std::floor((w1 + w0) * r + 0.5);
    if (totalValue > Int32Top) return false;
    if (totalValue > 0.0 && r > 0.0 && w2 > 0.0 && w3 > 0.0) {
        int32_t total = int32_t(totalValue);
        double k = std::pow(DbDown, w3 * w2 * w1 / (w3 + w2));
        k = std::clamp(k, 1e-6, 1.0);
        int32_t ramp = FloorWord(0.5 - 20.0 * std::log10(k) / w2 * r, &fits);
        ramp = std::max(ramp, 1);
        int64_t holdEnd = int64_t(FloorWord(w0 * r + 0.5, &fits)) + ramp;
        holdEnd = std::max<int64_t>(holdEnd, 1);
        int64_t restart = total;
        if (w0 > 10.0) restart = holdEnd - int64_t(FloorWord((w0 - 5.0) * r, &fits));
        restart = std::max<int64_t>(restart, 0);
        if (!fits || holdEnd > INT32_MAX || restart > INT32_MAX) return false;
        out->period = total;
        out->rampLength = ramp;
        out->holdEnd = int32_t(holdEnd);
        out->restart = int32_t(restart);
        out->upFactor = std::pow(DbUp, w2 / r);
        out->downFactor = std::pow(DbDown, w3 / r);
        out->floorLevel = k;
    } else {
        out->period = 0;
        out->rampLength = 0;
        out->holdEnd = 0;
        out->restart = 0;
        out->upFactor = 0.99;
        out->downFactor = 0.99;
        out->floorLevel = 0.0;
    }
    return true;
}

void ToneBurstStore(RandomToneBurst* burst, const ToneBurstWords& b) {
    burst->period.store(b.period);
    burst->rampLength.store(b.rampLength);
    burst->holdEnd.store(b.holdEnd);
    burst->restart.store(b.restart);
    burst->upFactor.store(b.upFactor);
    burst->downFactor.store(b.downFactor);
    burst->floorLevel.store(b.floorLevel);
}

void ToneMoveSchedule(RandomSchedule* s, double currentFrequency, double currentAmplitude, float frequency,
                      float level, float rate, double period) {
    double f = std::log(std::max(double(frequency), FrequencyFloor));
    double l = std::log(std::max(double(level), LevelFloorOfSchedule));
    double r = std::max(double(rate), 1.0);
    double cf = std::log(std::max(currentFrequency, FrequencyFloor));
    double cl = std::log(std::max(currentAmplitude, LevelFloorOfSchedule));
    double p = std::max(period, PeriodFloor);
    double octaves = std::max(std::fabs(cf - f), std::fabs(cl - l)) / std::log(2.0);
    // A target at the present point (or a very fast rate) gives 0 steps; the
    // slopes would then divide by 0: the move takes at least one step.
    int32_t n = FloorHeld(60.0 * octaves / (p * r) + 0.5, 1, INT32_MAX);
    double dn = double(n);
    s->steps[0] = n;
    s->law[0] = SegmentLogarithmic;
    s->frequencyStart[0] = float(cf);
    s->frequencyStep[0] = float((f - cf) / dn);
    s->levelStart[0] = float(cl);
    s->levelStep[0] = float((l - cl) / dn);
    s->steps[1] = INT32_MAX;
    s->law[1] = SegmentLogarithmic;
    s->frequencyStart[1] = float(f);
    s->frequencyStep[1] = 0.0f;
    s->levelStart[1] = float(l);
    s->levelStep[1] = 0.0f;
    s->steps[2] = n;
    s->law[2] = SegmentLogarithmic;
    s->frequencyStart[2] = float(f);
    s->frequencyStep[2] = float((cf - f) / dn);
    s->levelStart[2] = float(l);
    s->levelStep[2] = float((cl - l) / dn);
}

float RandomWeightNormaliser(int32_t count, float sum) {
    if (count > 0 && sum > 0.0f) return std::clamp(float(count) / sum, 0.001f, 1000.0f);
    return 1.0f;
}

#include "modes/random/RandomLevel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/FaultLatch.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/ThreadControl.h"
#include "core/Wire.h"
#include "dsp/DriveMonitor.h"
#include "net/ClockSync.h"

namespace {

constexpr double DecibelUp = 1.12201845430196;    // 1 dB up
constexpr double DecibelDown = 0.89125093813375;  // 1 dB down
// A rate in dB/s that is not a positive number ramps at this rate.
constexpr double DefaultRate = 20.0;
// A stored report of another unit that has been examined.
constexpr uint32_t ReportHandled = 0x800000u;
constexpr int32_t ReportModeMask = 0xFF00;

// The previous value of a running average, or 0 when it is not a finite
// number: the average starts again.
double Restarted(double v) {
    return std::isfinite(v) ? v : 0.0;
}

float FiniteOr(float v, float fallback) {
    return std::isfinite(v) ? v : fallback;
}

// A reading under its limit; a reading that is not a number is a broken
// measurement and counts as under (a lower check must trip on it too).
bool UnderLimit(double reading, double limit) {
    return !std::isfinite(reading) || reading < limit;
}

// Gain steps 2 and 4 to 12 for one drive. T: its gain target (already
// rescaled), responseBit: the bit of the drive-to-response limit.
void GainSteps(RandomLevel* lv, RandomDriveGain* d, double T, double C, uint32_t responseBit, uint32_t* bits,
               uint32_t nonFiniteBit) {
    const double g0 = d->g;
    const double I = lv->level;
    const double Ac = lv->smoothed;
    const double w10 = lv->w10;
    const double w11 = lv->w11;
    const double lf = double(LevelFloor);
    double hold = d->hold;
    double chosen = d->chosen;

    // 4. The target: in closed loop above a tenth of the control target the
    // gain climbs towards what the response asks for, else towards T.
    if (lv->driveMode == 2 && Ac > 0.1 * C) {
        double v = std::max(g0 * C / Ac, w10);
        v = std::max(v, 1.01 * g0);
        if (T > v) {
            chosen = hold = v;
        } else {
            chosen = T;
            hold = 0.0;
        }
    } else if (hold > 0.0) {
        hold = std::max(hold, 1.01 * g0);
        if (T > hold)
            chosen = hold;
        else
            hold = 0.0;  // the chosen target stays for this sub-block
    } else {
        chosen = T;
    }

    // 5. The gain for the end of the sub-block: the rest of the frame's way.
    const int32_t rest = std::max(lv->blockLength - lv->pos, lv->subBlockLength);
    double g1 = g0 + (chosen - g0) * double(lv->subBlockLength) / double(rest);

    // 6. Drive-to-response limit.
    if (g1 - w10 > double(lv->w8) * I) {
        g1 = w10 + double(lv->w8) * I;
        *bits |= responseBit;
    }

    // 7. Rate limits: the level rate once running, the start-up rate below
    // the lowest drive level without response.
    const double u1 = lv->upFirst, u2 = lv->upSecond;
    if (g0 >= w10 || I >= 0.1 * C) {
        if (g1 > u2 * g0) {
            *bits |= RandomDriveRateLimit;
            g1 = g0 < lf ? std::min(10.0 * lf, w10) : u2 * g0;
        }
    } else {
        if (g1 > u1 * g0) {
            *bits |= RandomDriveRateLimit;
            if (g0 < lf)
                g1 = 10.0 * lf <= w10 ? 10.0 * lf : w10;
            else
                g1 = u1 * g0;
        }
        g1 = std::min(g1, u2 * w10);
    }

    // 8. Never more than ten times the filter's level.
    g1 = std::min(g1, 10.0);

    // 9. Limit factors: held at a fraction of the highest level while the
    // response stays below that fraction of its target.
    if (lv->firstLimitOn && g1 >= w11 * lv->w13 && (lv->latch == RandomDriveFirstLimit || I < C * lv->w13)) {
        *bits |= RandomDriveFirstLimit;
        lv->latch = int32_t(RandomDriveFirstLimit);
        g1 = w11 * lv->w13;
    }
    if (lv->secondLimitOn && g1 >= lv->w14 * w11 && (lv->latch == RandomDriveSecondLimit || I < C * lv->w14)) {
        *bits |= RandomDriveSecondLimit;
        lv->latch = int32_t(RandomDriveSecondLimit);
        g1 = lv->w14 * w11;
    }

    // 10. Highest level, and never beyond the output's full scale: a drive
    // held there by the count clamp would play less than its level says and
    // ramp down late.
    if (g1 >= w11) {
        *bits |= RandomDriveHighest;
        g1 = w11;
    }
    if (g1 >= double(d->fullScale)) {
        *bits |= RandomDriveHighest;
        g1 = d->fullScale;
    }

    // 11. Down limit.
    if (g1 < lv->down * g0) {
        *bits |= RandomDriveRateLimit;
        g1 = lv->down * g0;
    }

    // 12. Floor, and a gain that is not a number never reaches the drive.
    if (!std::isfinite(g1)) {
        StatBump(StatNonFinite);
        FaultRaise(nonFiniteBit, 0);
        g1 = 0.0;
    } else if (g1 > 0.0 && g1 < lf) {
        g1 = lf;
    }
    d->g1 = float(g1);
    d->hold = float(hold);
    d->chosen = float(chosen);
}

// A target from the control thread rescaled to the present test level.
double Rescaled(double v, double Lr, double w12) {
    if (Lr > 0.0 && Lr != w12) v *= w12 / Lr;
    return v;
}

uint16_t ReportValue(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 65535.0) return 65535;
    return uint16_t(v);
}

}  // namespace

void RandomLevelInit(RandomLevel* lv) {
    *lv = RandomLevel{};
}

void RandomLevelGeometry(RandomLevel* lv, double fs, int32_t subBlockLength, int32_t blockLength,
                         int32_t subBlocks, int32_t factorFIR, int32_t unit, int32_t channels) {
    lv->fs = fs > 0.0 && std::isfinite(fs) ? fs : 1.0;
    lv->subBlockLength = std::max(subBlockLength, 1);
    lv->blockLength = std::max(blockLength, lv->subBlockLength);
    lv->subBlocks = std::max(subBlocks, 1);
    lv->factorFIR = std::max(factorFIR, 1);
    lv->unit = std::clamp(unit, 0, ClockSyncUnitCount - 1);
    lv->channels = std::clamp(channels, 0, RandomChannels);
}

void RandomLevelRestarted(RandomLevel* lv) {
    for (RandomDriveGain* d : {&lv->main, &lv->second}) {
        d->g = d->g1 = 0.0f;
        d->hold = d->chosen = 0.0f;
    }
    for (int c = 0; c < RandomChannels; ++c) {
        for (double& h : lv->history[c]) h = 0.0;
        lv->shortTerm[c] = lv->longTerm[c] = 0.0;
        lv->fourth[c] = lv->kurtosis[c] = 0.0;
    }
    lv->index = 0;
    lv->level = lv->smoothed = 0.0;
    lv->eventCount = 0;
}

void RandomLevelTakeOver(RandomLevel* lv, const RandomLevelParams* p) {
    lv->driveMode = p->driveMode.load(std::memory_order_relaxed) & 3;
    auto rate = [](float w) { return std::isfinite(w) && w > 0.0f ? double(w) : DefaultRate; };
    const double fs = lv->fs;
    const double ts = double(lv->subBlockLength) / fs;
    const double d = std::pow(DecibelDown, rate(p->decayRate.load(std::memory_order_relaxed)) / fs);
    // The up rates may be 0 (no climb); only a rate that is not a number
    // falls back to the default.
    auto upRate = [](float w) { return std::isfinite(w) ? double(w) : DefaultRate; };
    const double u1 = std::pow(DecibelUp, ts * upRate(p->upRate.load(std::memory_order_relaxed)));
    const double u2 = std::pow(DecibelUp, ts * upRate(p->rateLimit.load(std::memory_order_relaxed)));
    lv->decay = float(d);
    lv->upFirst = float(u1);
    lv->upSecond = float(u2);
    lv->down = float(u2 > 1.0 ? 1.0 / u2 : std::pow(d, double(lv->subBlockLength)));
    // A level word that is not a number is taken as 0: it then asks for no
    // drive and switches its check off, instead of blinding the comparisons.
    lv->w3 = std::max(FiniteOr(p->averagingFactor.load(std::memory_order_relaxed), 1.0f), 1.0f);
    lv->w4 = FiniteOr(p->lowerAbortRatio.load(std::memory_order_relaxed), 0.0f);
    lv->w5 = FiniteOr(p->upperAbortRatio.load(std::memory_order_relaxed), 0.0f);
    lv->w8 = FiniteOr(p->driveResponseLimit.load(std::memory_order_relaxed), 0.0f);
    lv->w10 = FiniteOr(p->lowestDriveLevel.load(std::memory_order_relaxed), 0.0f);
    lv->w11 = FiniteOr(p->highestDriveLevel.load(std::memory_order_relaxed), 0.0f);
    lv->w12 = FiniteOr(p->testLevel.load(std::memory_order_relaxed), 0.0f);
    lv->w13 = FiniteOr(p->firstLimitFactor.load(std::memory_order_relaxed), 0.0f);
    lv->w14 = FiniteOr(p->secondLimitFactor.load(std::memory_order_relaxed), 0.0f);
    lv->firstLimitOn = lv->w13 > 0.0f;
    lv->secondLimitOn = lv->w14 > 0.0f;
    lv->latch = 0;
}

void RandomLevelTakeChannels(RandomLevel* lv, const RandomChannelParams* p) {
    lv->strategy = p->strategy.load(std::memory_order_relaxed);
    lv->secondChannel = std::clamp(p->secondDriveChannel.load(std::memory_order_relaxed), 0, RandomChannels - 1);
    for (int c = 0; c < RandomChannels; ++c) {
        lv->weight[c] = p->weight[c].load(std::memory_order_relaxed);
        lv->absoluteEnable[c] = p->absoluteLimit[c].load(std::memory_order_relaxed);
        lv->lowerRatio[c] = p->lowerRatio[c].load(std::memory_order_relaxed);
        lv->upperRatio[c] = p->upperRatio[c].load(std::memory_order_relaxed);
    }
    lv->absoluteLimit = p->absoluteLimitValue.load(std::memory_order_relaxed);
}

void RandomLevelAlarmReset(RandomLevel* lv, RandomIO* io) {
    if (io->alarmReset.load(std::memory_order_acquire) == 0) return;
    FaultReset();
    lv->accumulated = 0;
    lv->eventCount = 0;
    io->alarmReset.store(0, std::memory_order_release);
}

void RandomMeasurementLengths(RandomLevel* lv, double spread, double topFrequency) {
    // In double and capped before any conversion: a tiny spread or top
    // frequency, or a factor that is not a number, must not overflow.
    const double w3 = lv->w3;
    double n1 = 1.0;
    if (spread > 0.0) n1 = std::ceil(100.0 * lv->fs / (double(lv->subBlockLength) * spread) * w3 * w3);
    const double n2 = std::ceil(double(lv->subBlocks) * 0.5 * w3);
    double n = std::max(n1, n2);
    if (!(n <= double(RandomHistoryLength))) n = RandomHistoryLength;  // NaN too
    const int32_t length = std::max(int32_t(n), 1);

    for (int c = 0; c < RandomChannels; ++c) {
        double sum = 0.0;
        for (int32_t i = 0; i < lv->length; ++i) sum += lv->history[c][i];
        const double mean = sum / double(lv->length);
        for (int32_t i = 0; i < length; ++i) lv->history[c][i] = mean;
    }
    lv->length = length;
    // The index restarts so that it is always below the length.
    lv->index = 0;

    double w = 1.0;
    if (topFrequency > 0.0) w = 2.0 * std::ceil(2.0 * double(lv->factorFIR) * lv->fs / topFrequency) - 1.0;
    if (!(w >= 1.0)) w = 1.0;
    if (w > RandomPeakWindowMax) w = RandomPeakWindowMax;
    lv->peakWindowLength = int32_t(w);
    for (int32_t i = 1; i <= lv->peakWindowLength; ++i)
        lv->peakWindow[i - 1] = float((std::cos(2.0 * M_PI * i / (lv->peakWindowLength + 1)) - 1.0) * 0.5);
}

bool RandomLevelRampsDown(const RandomLevel* lv) {
    return lv->driveMode == DriveModeOff || FaultFlags.load(std::memory_order_relaxed) != 0 || lv->faultRamp;
}

void RandomLevelGain(RandomLevel* lv, RandomIO* io, int32_t s, int32_t pos) {
    lv->pos = pos;
    // An alarm reset that comes while a fault's decay still plays clears the
    // latch, not the decay: the gain would climb back to the level that
    // tripped.
    if (FaultFlags.load(std::memory_order_relaxed) != 0)
        lv->faultRamp = true;
    else if (lv->main.g == 0.0f && lv->second.g == 0.0f)
        lv->faultRamp = false;
    // The second drive plays while the auxiliary output is of type 11.
    lv->secondInUse = AuxOutput.type.load(std::memory_order_relaxed) == 11;
    RandomSlotWords& w = io->slotWords[s];

    // 1. Drive off (or a fault latched): ramp down at the decay factor.
    if (RandomLevelRampsDown(lv)) {
        for (RandomDriveGain* d : {&lv->main, &lv->second}) {
            d->g1 = 0.0f;
            d->hold = 0.0f;
            d->target = 0.0f;
        }
        lv->controlTarget = 0.0f;
        return;
    }

    // 2. The slot's targets, rescaled when the test level changed since
    // the control thread made the frame.
    const double Lr = w.levelFactor.load(std::memory_order_relaxed);
    const double w12 = lv->w12;
    double T = Rescaled(w.gainTarget.load(std::memory_order_relaxed), Lr, w12);
    double C = Rescaled(w.controlTarget.load(std::memory_order_relaxed), Lr, w12);
    if (!std::isfinite(C) || C < 0.0) {
        if (!std::isfinite(C)) StatBump(StatNonFinite);
        C = 0.0;
    }
    lv->controlTarget = float(C);
    lv->main.target = float(T);

    // 3. Tone arming: the tones may start once every one of them is silent.
    if (io->TonesArmed.load(std::memory_order_relaxed) == 0 &&
        (lv->driveMode == 1 || C == 0.0 || 0.01 * C < lv->smoothed)) {
        bool silent = true;
        for (int i = 0; i < RandomToneCount && silent; ++i)
            silent = io->tone[i].driveAmplitude.load(std::memory_order_relaxed) < LevelFloor;
        if (silent) io->TonesArmed.store(1, std::memory_order_relaxed);
    }

    uint32_t bits = 0;
    GainSteps(lv, &lv->main, T, C, RandomDriveResponseLimit, &bits, FaultNonFinite);
    if (lv->secondInUse) {
        double T2 = Rescaled(w.secondGainTarget.load(std::memory_order_relaxed), Lr, w12);
        lv->second.target = float(T2);
        GainSteps(lv, &lv->second, T2, C, RandomDriveSecondResponseLimit, &bits, RandomFaultSecondNoResponse);
    } else {
        // Silent until it comes into use again; its output's limit stays.
        const float fullScale = lv->second.fullScale;
        lv->second = RandomDriveGain{};
        lv->second.fullScale = fullScale;
    }
    if (bits != 0) SlotDriveWord[s].fetch_or(bits, std::memory_order_relaxed);
}

void RandomLevelRamp(RandomLevel* lv, RandomDriveGain* d, const float* in, float* out, int32_t n, float scale) {
    double g = d->g;
    if (RandomLevelRampsDown(lv)) {
        const double decay = lv->decay;
        for (int32_t i = 0; i < n; ++i) {
            out[i] = in ? float(double(in[i]) * g * scale) : 0.0f;
            g *= decay;
            if (g < double(LevelFloor)) g = 0.0;
        }
        d->g1 = 0.0f;
    } else {
        const double step = n > 0 ? (double(d->g1) - g) / double(n) : 0.0;
        for (int32_t i = 0; i < n; ++i) {
            out[i] = in ? float(double(in[i]) * g * scale) : 0.0f;
            g += step;
        }
        g = d->g1;
    }
    d->g = float(g);
}

void RandomLevelMeasure(RandomLevel* lv, RandomIO* io, int32_t s, int32_t pos, double alpha) {
    const int32_t n = lv->subBlockLength;
    const double beta = 1.0 - alpha;
    const int32_t length = std::clamp(lv->length, 1, RandomHistoryLength);
    if (lv->index < 0 || lv->index >= length) lv->index = 0;
    const int32_t k = lv->index;
    bool tracking[RandomChannels] = {};

    for (int32_t c = 0; c < lv->channels; ++c) {
        const float* x = io->slot[s].input[c];
        tracking[c] = ChannelScaling.corner[c].load(std::memory_order_relaxed) > 0.0;
        double* h = lv->history[c];
        bool broken = false;
        if (tracking[c]) {
            double s2 = 0.0, s4 = 0.0;
            if (x)
                for (int32_t i = 0; i < n; ++i) {
                    const double v = x[pos + i];
                    const double v2 = v * v;
                    s2 += v2;
                    s4 += v2 * v2;
                }
            s2 /= n;
            s4 /= n;
            broken = !std::isfinite(s2);
            h[k] = s2;
            // A reading that is not a number shows in its own sub-block, so
            // that the limits trip on it, but the averages start again after
            // it rather than keep it for good.
            const double P = alpha * Restarted(lv->shortTerm[c] * lv->shortTerm[c]) + beta * s2;
            lv->fourth[c] = alpha * Restarted(lv->fourth[c]) + beta * s4;
            if (P > 0.0 || std::isnan(P)) {
                lv->kurtosis[c] = lv->fourth[c] / (P * P);
                lv->shortTerm[c] = std::sqrt(P);
            } else {
                lv->kurtosis[c] = 3.0;
                lv->shortTerm[c] = 0.0;
            }
            double sum = 0.0;
            for (int32_t i = 0; i < length; ++i) sum += h[i];
            lv->longTerm[c] = std::sqrt(sum / length);
        } else {
            double s1 = 0.0;
            if (x)
                for (int32_t i = 0; i < n; ++i) s1 += x[pos + i];
            s1 /= n;
            broken = !std::isfinite(s1);
            h[k] = s1;
            lv->shortTerm[c] = alpha * Restarted(lv->shortTerm[c]) + beta * s1;
            double sum = 0.0;
            for (int32_t i = 0; i < length; ++i) sum += h[i];
            lv->longTerm[c] = sum / length;
            lv->kurtosis[c] = lv->longTerm[c];
        }
        // A broken reading on a channel that takes part in the control
        // latches the non-finite fault with this sub-block, naming the
        // channel, rather than with the frame's end: until then the control
        // level would be no number and the drive-to-response limit blind.
        // Only the open-loop level ignores the readings.
        if (broken && lv->weight[c] > 0.0f && lv->driveMode != 3) FaultRaiseNonFinite(FaultChannelOf(lv->unit, c));
    }

    // The control level over the tracked channels that take part. Without
    // such a channel there is no control signal: the level is 0 for every
    // strategy (the smallest of nothing is not "very large").
    double combined = 0.0;
    bool any = false;
    for (int32_t c = 0; c < lv->channels; ++c) {
        if (!tracking[c] || !(lv->weight[c] > 0.0f)) continue;
        const double q = lv->longTerm[c] * lv->longTerm[c] * lv->weight[c];
        if (!any) {
            combined = q;
        } else if (lv->strategy == 1) {
            combined = std::max(combined, q);
        } else if (lv->strategy == 2) {
            combined = std::min(combined, q);
        } else {
            combined += q;
        }
        any = true;
    }
    if (lv->driveMode == 3) {
        lv->level = lv->smoothed = lv->main.g1;
    } else {
        lv->level = std::sqrt(double(io->WeightNormaliser.load(std::memory_order_relaxed)) * combined);
        lv->smoothed = std::sqrt(alpha * Restarted(lv->smoothed * lv->smoothed) + beta * lv->level * lv->level);
    }

    lv->index = k + 1 >= length ? 0 : k + 1;
}

void RandomLevelLimits(RandomLevel* lv, RandomIO* io, int32_t s) {
    // Each sub-block judges the channels afresh: the event word and its bits
    // say what this sub-block found, so that one quiet sub-block restarts
    // the count.
    SlotEventWord[s].store(0, std::memory_order_relaxed);
    SlotDriveWord[s].fetch_and(~(RandomDriveChannelUpper | RandomDriveChannelLower), std::memory_order_relaxed);

    // The checks run only while the drive runs and no fault is latched, so
    // that the first fault fixes the channel.
    if (lv->driveMode == DriveModeOff || FaultFlags.load(std::memory_order_acquire) != 0) {
        lv->eventCount = 0;
        lv->accumulated |= SlotDriveWord[s].load(std::memory_order_relaxed);
        return;
    }

    const int32_t m = lv->driveMode;
    const double C = lv->controlTarget;
    const double I = lv->level, Ac = lv->smoothed;
    const double w3 = lv->w3, w4 = lv->w4, w5 = lv->w5;
    double TT = C;
    const int32_t tones = std::clamp(io->ToneCount.load(std::memory_order_relaxed), 0, RandomToneCount);
    for (int32_t i = 0; i < tones; ++i) TT += 0.7071 * io->tone[i].peakScheduled;
    auto stop = [lv] {
        lv->main.g1 = 0.0f;
        lv->second.g1 = 0.0f;
        lv->driveMode = DriveModeOff;
    };

    // 1. Upper abort.
    if (C > 0.0 && w5 > 0.0 && m != 3 &&
        (FaultOverLimit(Ac, w5 * TT) || FaultOverLimit(I, w3 * w5 * TT))) {
        FaultRaiseAlone(RandomFaultUpperAbort, 0);
        stop();
    }

    // 2. Channel upper limits: the first channel found names the event.
    if (C > 0.0)
        for (int32_t c = 0; c < lv->channels; ++c) {
            const double r = lv->upperRatio[c];
            if (!(r > 0.0)) continue;
            if (FaultOverLimit(lv->shortTerm[c], TT * r) || FaultOverLimit(lv->longTerm[c], TT * r * w3)) {
                SlotEventWord[s].store(uint32_t(FaultChannelOf(lv->unit, c)), std::memory_order_relaxed);
                SlotDriveWord[s].fetch_or(RandomDriveChannelUpper, std::memory_order_relaxed);
                break;
            }
        }

    // 3. Channel absolute limits.
    if (C > 0.0 && FaultFlags.load(std::memory_order_acquire) == 0)
        for (int32_t c = 0; c < lv->channels; ++c) {
            if (lv->absoluteEnable[c] == 0) continue;
            const double L = lv->absoluteLimit;
            if (FaultOverLimit(lv->longTerm[c], 2.0 * L) || FaultOverLimit(lv->shortTerm[c], L)) {
                FaultRaiseAlone(RandomFaultAbsoluteLimit, FaultChannelOf(lv->unit, c));
                break;
            }
        }

    const uint32_t slotBits = SlotDriveWord[s].load(std::memory_order_relaxed);
    // 4. Lower abort: at the drive-to-response limit it means no response.
    if (lv->driveMode != DriveModeOff && w4 > 0.0 && C > 0.0 && m != 3 &&
        (UnderLimit(Ac, w4 * C) || UnderLimit(w3 * I, w4 * C))) {
        FaultRaiseAlone((slotBits & RandomDriveResponseLimit) != 0 ? RandomFaultNoResponse : RandomFaultLowerAbort, 0);
        stop();
    }

    // 5. The second drive on its own control channel.
    if (lv->secondInUse && m != 3) {
        const double vs = lv->shortTerm[lv->secondChannel], vm = lv->longTerm[lv->secondChannel];
        const double L = lv->absoluteLimit;
        if (FaultOverLimit(vm, 2.0 * L) || FaultOverLimit(vs, L)) FaultRaiseAlone(RandomFaultAbsoluteLimit, 0);
        if (lv->driveMode != DriveModeOff && w4 > 0.0 && C > 0.0 &&
            (UnderLimit(vs, w4 * C) || UnderLimit(w3 * vm, w4 * C))) {
            FaultRaiseAlone((slotBits & RandomDriveSecondResponseLimit) != 0 ? RandomFaultSecondNoResponse
                                                                            : RandomFaultLowerAbort,
                            0);
            stop();
        }
    }

    // 6. Channel lower limits.
    for (int32_t c = 0; c < lv->channels; ++c) {
        const double r = lv->lowerRatio[c];
        if (!(r > 0.0)) continue;
        if (UnderLimit(lv->shortTerm[c], C * r) || UnderLimit(w3 * lv->longTerm[c], C * r)) {
            if ((slotBits & RandomDriveResponseLimit) != 0) {
                FaultRaiseAlone(RandomFaultNoResponse, 0);
            } else {
                SlotEventWord[s].store(uint32_t(FaultChannelOf(lv->unit, c)), std::memory_order_relaxed);
                SlotDriveWord[s].fetch_or(RandomDriveChannelLower, std::memory_order_relaxed);
            }
        }
    }

    // 7. A channel event that persists becomes a fault.
    const uint32_t event = SlotEventWord[s].load(std::memory_order_relaxed);
    const uint32_t channelBits =
        SlotDriveWord[s].load(std::memory_order_relaxed) & (RandomDriveChannelUpper | RandomDriveChannelLower);
    if (event != 0 && channelBits != 0) {
        ++lv->eventCount;
        if (lv->eventCount > 2 * lv->subBlocks + 1 && FaultRaiseAlone(channelBits, int32_t(event)) != 0) stop();
    } else {
        lv->eventCount = 0;
    }

    lv->accumulated |= SlotDriveWord[s].load(std::memory_order_relaxed);
}

void RandomLevelMonitorFrameStart(RandomLevel* lv, RandomIO* io, int32_t s) {
    if (lv->engaged == 1 && io->slotWords[s].monitor.load(std::memory_order_relaxed) == 0) {
        lv->engaged = 0;
        lv->main.g = lv->main.g1 = 0.0f;
        lv->second.g = lv->second.g1 = 0.0f;
    }
}

void RandomLevelMonitorEnd(RandomLevel* lv, RandomIO* io, int32_t s) {
    if (lv->driveMode == DriveModeOff && lv->main.g == 0.0f && lv->engaged == 0 &&
        io->slotWords[s].monitor.load(std::memory_order_relaxed) != 0)
        lv->engaged = 1;
}

void RandomLevelMonitorPacket(RandomLevel* lv, int32_t s, float* drive, int32_t stride, int32_t count,
                              const float* const channels[4], int32_t offset, int32_t inputCount) {
    if (lv->engaged == 1 || DriveMonitor.status.load(std::memory_order_relaxed) != 0)
        DriveMonitorCheckInputs(&DriveMonitor, lv->engaged, channels, offset, inputCount);
    if (lv->engaged == 1) {
        DriveMonitorApply(&DriveMonitor, drive, stride, count);
        SlotDriveWord[s].fetch_or(RandomDriveMonitorDrives, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------
// Unit state

namespace {

void ReportEntry(RandomIO* io, int32_t e, uint16_t* first, uint16_t* second) {
    *first = *second = 0;
    if (e < RandomToneCount) {
        const SineTone& t = io->tone[e];
        if (t.enabled.load(std::memory_order_relaxed) == 0) return;
        *first = ReportValue(t.firstLine);
        *second = ReportValue(t.currentLine);
        return;
    }
    const RandomControl* rc = &RandomControlRecord;
    const int32_t b = (e - RandomToneCount) % RandomBandCount;
    if (b >= rc->BandCount.load(std::memory_order_relaxed)) return;
    const NarrowbandBand& band = rc->band[b];
    if (band.enabled.load(std::memory_order_relaxed) == 0) return;
    const double edge = e < RandomToneCount + RandomBandCount ? band.lowEdge.load(std::memory_order_relaxed)
                                                              : band.highEdge.load(std::memory_order_relaxed);
    *first = *second = ReportValue(std::trunc(edge));
}

// The cursor's next block of eight entries; -1 when nothing is published.
int32_t ReportCursorStep(RandomLevel* lv, int32_t tones, int32_t bands) {
    int32_t c = lv->cursor;
    const bool bandsInUse = bands > 0;
    if (c < 32) {
        if (tones == 0) {
            c = 32;
        } else {
            if (!(c >= 0 && c < tones && c <= 24)) c = 0;
            const int32_t published = c;
            c += 8;
            if (c >= tones) c = bandsInUse ? 32 : 0;
            lv->cursor = c;
            return published;
        }
    }
    if (!bandsInUse) {
        lv->cursor = 0;
        return -1;
    }
    if (!(c >= 32 && c < bands + 64 && c <= 88)) c = 32;
    const int32_t published = c;
    c += 8;
    if (c < 64) {
        if (c >= bands + 32) c = 64;
    } else if (c >= bands + 64) {
        c = 0;
    }
    lv->cursor = c;
    return published;
}

uint32_t FloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

}  // namespace

void RandomUnitStateFill(RandomLevel* lv, RandomIO* io, int32_t ticks, int32_t state[14]) {
    std::memset(state, 0, UnitStateBytes);
    state[0] = ticks;
    for (int c = 0; c < 4; ++c) state[1 + c] = int32_t(FloatBits(float(lv->longTerm[c])));
    int32_t bits = DriveMonitor.channelBits.load(std::memory_order_relaxed);
    const int32_t status = DriveMonitor.status.load(std::memory_order_relaxed);
    if ((status & MonitorInputAlarm) != 0 && (bits & 0x0F00) == 0) bits |= 0x0F00;
    if ((status & MonitorInputAbort) != 0 && (bits & 0xF000) == 0) bits |= 0xF000;
    int32_t cursor = -1;
    uint16_t first[8] = {}, second[8] = {};
    if (lv->unit == 0) {
        const int32_t tones = std::clamp(io->ToneCount.load(std::memory_order_relaxed), 0, RandomToneCount);
        const int32_t bands =
            std::clamp(RandomControlRecord.BandCount.load(std::memory_order_relaxed), 0, RandomBandCount);
        cursor = ReportCursorStep(lv, tones, bands);
        if (cursor >= 0)
            for (int k = 0; k < 8 && cursor + k < RandomReportEntries; ++k)
                ReportEntry(io, cursor + k, &first[k], &second[k]);
    }
    uint8_t* b = reinterpret_cast<uint8_t*>(state);
    PutU32(b + 20, (uint32_t(bits) & 0xFFFFu) | (uint32_t(uint16_t(int16_t(cursor))) << 16));
    for (int k = 0; k < 8; k += 2) {
        PutU32(b + 24 + 2 * k, uint32_t(first[k]) | uint32_t(first[k + 1]) << 16);
        PutU32(b + 40 + 2 * k, uint32_t(second[k]) | uint32_t(second[k + 1]) << 16);
    }
}

void RandomUnitReportMark(RandomLevel* lv, RandomIO* io, const uint8_t* unitState) {
    const int32_t cursor = int16_t(GetU32(unitState + 20) >> 16);
    if (cursor < 0) return;
    const int32_t lines = io->LineCount ? io->lines : 0;
    for (int32_t k = 0; k < 8; ++k) {
        const int32_t e = cursor + k;
        if (e >= RandomReportEntries) break;
        const int32_t first = int32_t((GetU32(unitState + 24 + 4 * (k / 2)) >> (16 * (k % 2))) & 0xFFFFu);
        const int32_t second = int32_t((GetU32(unitState + 40 + 4 * (k / 2)) >> (16 * (k % 2))) & 0xFFFFu);
        if (first == 0 || second == 0) {
            lv->rememberedFirst[e] = lv->previousLine[e] = 0;
            continue;
        }
        if (first != lv->rememberedFirst[e]) lv->rememberedFirst[e] = lv->previousLine[e] = first;
        const int32_t lo = std::min(lv->previousLine[e], second), hi = std::max(lv->previousLine[e], second);
        lv->previousLine[e] = second;
        if (lines <= 0) continue;
        // Only the lines this unit has: the range comes from another unit.
        for (int32_t l = std::max(lo, 0); l <= std::min(hi, lines - 1); ++l) LineStore(io->LineCount, l, 1.0f);
        for (int32_t l : {lo - 1, hi + 1})
            if (l >= 0 && l < lines && LineLoad(io->LineCount, l) > 4.0f) LineStore(io->LineCount, l, 4.0f);
    }
}

void RandomUnitStatePublish(RandomLevel* lv, RandomIO* io, ClockSyncRecord* c, int32_t ticks) {
    if (MutexTryLock(&c->unitStateLock) == LockBusy) return;
    RandomUnitStateFill(lv, io, ticks, c->unitState);
    c->flagWord = UnitFlagRandom;
    if (lv->unit == 0) {
        // The other units' monitor bits count while the monitor is engaged
        // here or active.
        const bool examine = lv->engaged == 1 || DriveMonitor.active.load(std::memory_order_acquire) != 0;
        for (int u = 1; u < ClockSyncUnitCount; ++u) {
            uint8_t* report = c->unitSlots[u];
            const uint32_t flag = GetU32(report);
            if ((flag & ReportModeMask) != uint32_t(UnitFlagRandom) || (flag & ReportHandled) != 0) continue;
            if (examine) DriveMonitorUnitReport(&DriveMonitor, u, GetU32(report + 20 + 20) & 0xFFFFu);
            PutU32(report, flag | ReportHandled);
        }
    } else {
        uint8_t* report = c->unitSlots[0];
        const uint32_t flag = GetU32(report);
        if ((flag & ReportModeMask) == uint32_t(UnitFlagRandom) && (flag & ReportHandled) == 0) {
            RandomUnitReportMark(lv, io, report + 20);
            PutU32(report, flag | ReportHandled);
        }
    }
    MutexUnlock(&c->unitStateLock);
}

// The replay I/O thread's rules (see ReplayIO.h).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/Calibration.h"
#include "core/Alloc.h"
#include "core/ThreadControl.h"
#include "modes/chain/Chain.h"
#include "modes/replay/Replay.h"
#include "modes/replay/ReplayIO.h"

namespace {

// Gain factors: -1 dB and +1 dB as amplitude ratios.
constexpr double DownPerDb = 0.89125093813375;
constexpr double UpPerDb = 1.12201845430196;

// The comparison turns away zero, negatives and NaN and isfinite turns away infinity, so the
// exponents built from this rate stay positive.
float RampRate(float rate) {
    return rate > 0.0f && std::isfinite(rate) ? rate : ReplayDefaultRampRate;
}

}  // namespace

void ReplayLevelTake(ReplayLevel* l, const ReplayLevelWords& w, double fs, int32_t lsb, float fullScale) {
    // Run bits of 0 act at once: the next ReplayLevelStep sees drive mode 0 and ramps down. Bits
    // sent while the drive mode is 0 only wait, since a drive may start only from silence at a
    // playback start.
    if (w.runBits == 0) {
        l->driveMode = 0;
        l->pending = 0;
    } else if (l->driveMode == 0) {
        l->pending = w.runBits;
    } else {
        l->driveMode = w.runBits;
    }
    l->allowance = w.allowance;
    l->k = w.controlAbort;
    l->referenceLimit = w.referenceLimit;
    l->initialLevel = w.initialLevel;
    l->driveLimit = w.driveLimit;
    l->stage1 = w.stage1 > 0.0f ? w.stage1 : 0.0f;
    l->stage2 = w.stage2 > 0.0f ? w.stage2 : 0.0f;
    if (w.driveLimit > 0.0f) {
        float clamp = 6.0f * w.driveLimit;
        // Written as a negated comparison so that a limit which overflows to infinity also ends at
        // full scale.
        if (!(clamp <= fullScale)) clamp = fullScale > 0.0f ? fullScale : 0.0f;
        l->clampTarget = clamp;
        // A lowered clamp would cut the drive still at the old level: it
        // comes down with the limit in force, sub-block by sub-block.
        if (!(clamp < l->clamp && l->g > 0.0f)) l->clamp = clamp;
    }
    // The rates below divide by fs; the fallback also catches NaN.
    if (!(fs > 0.0)) fs = 100.0;
    // With 20 dB/s, fs 1000 and lsb 100, a sample falls 0.02 dB (d about 0.9977) and a sub-block
    // rises 2 dB (u about 1.259).
    l->d = float(std::pow(DownPerDb, double(RampRate(w.downRate)) / fs));
    l->u = float(std::pow(UpPerDb, double(RampRate(w.upRate)) * lsb / fs));
    // The sub-block down factor mirrors the up factor, 1/1.259 or about 0.794 in that example.
    // Only when u rounds to 1 or less is it taken from the per-sample factor d.
    l->subDown = l->u > 1.0f ? 1.0f / l->u : float(std::pow(double(l->d), lsb));
}

void ReplayLevelRestarted(ReplayLevel* l) {
    // A silent drive has no level to resume; it comes up through the normal playback start.
    if (!(l->g > 0.0f)) return;
    l->g *= ResumeDepth;
    // Equal ends make the ramp step in ReplayLevelApply zero, so the gain holds until the next
    // ReplayLevelStep sets a target.
    l->g0 = l->g1 = l->g;
    l->cap = 0.0f;
    l->reached = false;
    l->resuming = true;
}

// The target is built in layers: the glide towards R, then the rise, reference and control caps,
// then the drive limit, then the check for a finite result. The drive limit comes after the rate
// rules so that none of them can lift the gain above it again.
uint32_t ReplayLevelStep(ReplayLevel* l, const ReplayLevelSlot& s, bool* nonFinite) {
    uint32_t bits = 0;
    const float g0 = l->g;
    l->g0 = g0;
    const float R = s.requested;
    const float e = s.expectedRms;
    const float ref = s.referenceRms;
    float g1 = l->g1;
    // Gain exactly 0 means silence, and it is the only state in which pending run bits come into
    // force. That is why ReplayLevelApply and ReplayLevelSettle force exact zeros.
    if (g0 == 0.0f) {
        l->reached = false;
        l->resuming = false;
        if (l->pending != 0 && R > 0.0f && (s.driveWord & ReplayDriveStart) != 0) {
            l->driveMode = l->pending;
            l->pending = 0;
            l->cap = 0.0f;
            // The first sub-block aims straight at R: the rise limits below multiply g0, which is
            // 0 here, so only the level caps hold it back.
            g1 = R;
        }
    } else {
        // Each step covers its share of what is left, which gives a straight line to R at the
        // frame's end. From 0.2 to 0.6 with lsb 100 and 400 samples left, the targets are 0.3,
        // 0.4, 0.5 and 0.6.
        g1 = g0 + (R - g0) * float(s.lsb) / float(std::max(s.left, 1));
    }
    // A halted playback: the buffer thread neither plays nor starts.
    l->halted = l->driveMode != 0 && !s.faulted && (s.driveWord & (DriveOn | ReplayDriveStart)) == 0;
    l->off = l->driveMode == 0 || l->halted;
    if (!s.faulted && !l->off) {
        if (!l->reached) {
            if (g0 > 0.0f) {
                // Until the initial level is reached the gain may climb by u cubed per sub-block,
                // 6 dB where u is 2 dB. A control level above a tenth of the reference, or a
                // resume, brings it back to u.
                const bool slow = s.control > 0.1f * ref || l->resuming;
                const float limit = slow ? g0 * l->u : g0 * l->u * l->u * l->u;
                if (g1 > limit) {
                    g1 = limit;
                    bits |= ReplayDriveRateLimited;
                }
            }
            // Judged on g0, the level already played, not on the target. The flag then holds until
            // the gain is 0 or the board restarts.
            if (e * g0 > l->initialLevel) l->reached = true;
            if (l->reached) l->resuming = false;
        } else if (g1 > g0 * l->u) {
            g1 = g0 * l->u;
            bits |= ReplayDriveRateLimited;
        }
        if (ref > 0.0f && e > 0.0f) {
            // The initial level is added so that a very small reference still lets the drive get
            // that far. With ref 0.1, limit 5 and initial level 0.05 the ceiling is 0.55, and e =
            // 2 gives a gain of 0.275.
            const float ceiling = ref * l->referenceLimit + l->initialLevel;
            if (e * g1 > ceiling) {
                g1 = ceiling / e;
                bits |= ReplayDriveReferenceLimited;
            }
            if (l->driveMode == 2 && s.control > 0.1f * ref) {
                // The gain at which control would equal the reference if the response is
                // proportional: ref 1, control 0.5 and g0 0.5 give 1.0.
                float cap = ref * g0 / s.control;
                if (e * cap < l->initialLevel) cap = l->initialLevel / e;
                // The cap only slows a rise and never pulls the gain down: with control at twice
                // the reference the gain may still grow 1 % per sub-block.
                if (cap < g0 * 1.01f) cap = g0 * 1.01f;
                if (g1 > cap) {
                    g1 = cap;
                    l->cap = cap;
                } else {
                    l->cap = 0.0f;
                }
            } else if (l->cap > 0.0f) {
                // Once the condition above lapses, the last cap stays in force, moving up at least
                // 1 % per sub-block, until the wanted gain no longer exceeds it. This avoids a
                // jump when control hovers around the threshold.
                if (l->cap < g0 * 1.01f) l->cap = g0 * 1.01f;
                if (g1 > l->cap)
                    g1 = l->cap;
                else
                    l->cap = 0.0f;
            }
        }
        // Placed after the caps so that they too are approached gradually: from 1 towards 0.5 with
        // a factor of 0.794 the targets are 0.794, 0.630, 0.501, then 0.5.
        if (g1 < g0 * l->subDown) {
            g1 = g0 * l->subDown;
            bits |= ReplayDriveRateLimited;
        }
    } else if (g0 <= s.levelFloor) {
        g1 = 0.0f;
        l->cap = 0.0f;
    } else {
        // This target shapes the ramp of a fault while the drive mode is on; when l->off is set,
        // ReplayLevelApply decays by d per sample instead.
        g1 = g0 * l->subDown;
    }
    float L = l->driveLimit;
    if (L > 0.0f) {
        // A limit lowered below the level playing comes into force at the
        // ramp: from the level now (at most the limit before) down by the
        // sub-block down factor, never below the new limit. A raised limit
        // is in force at once. The clamp follows a sub-block behind, so it
        // never cuts below the level the drive is coming down from.
        const float before = l->limitFollow;
        if (before > L) {
            float level = e * g0;
            if (!(level < before)) level = before;
            // Lowering L from 2 to 1 while 1.5 is playing, with a factor of 0.794, puts 1.191 in
            // force now and 1 in the next sub-block.
            l->limitFollow = std::max(L, level * l->subDown);
        } else {
            l->limitFollow = L;
        }
        // Uses the limit before this step: in the same example the clamp goes 12, 7.15, 6, while
        // the limit goes 1.191, 1, 1.
        if (l->clamp > l->clampTarget) l->clamp = std::max(l->clampTarget, std::min(l->clamp, 6.0f * before));
        L = l->limitFollow;
    }
    // ReplaySecondFadeStep reads this to take the second drive down together with the main one.
    l->falling = s.faulted || l->off || !(L > 0.0f);
    if (!(L > 0.0f)) {
        // The drive falls as in a fault, also with the run bits set.
        if (g0 <= s.levelFloor) {
            g1 = 0.0f;
            l->cap = 0.0f;
        } else {
            g1 = g0 * l->subDown;
        }
    } else if (ref > 0.0f && e > 0.0f) {
        // A stage is entered only while the level ratio is below it, but once recorded in l->stage
        // it holds whatever the ratio does later. With stage1 0.2 and L 2, the drive RMS is held
        // to 0.4.
        if (l->stage1 > 0.0f && e * g1 > l->stage1 * L &&
            (l->stage == ReplayDriveStage1 || s.levelRatio < l->stage1)) {
            g1 = l->stage1 * L / e;
            bits |= ReplayDriveStage1;
            l->stage = ReplayDriveStage1;
        }
        if (l->stage2 > 0.0f && e * g1 > l->stage2 * L &&
            (l->stage == ReplayDriveStage2 || s.levelRatio < l->stage2)) {
            g1 = l->stage2 * L / e;
            bits |= ReplayDriveStage2;
            l->stage = ReplayDriveStage2;
        }
        if (e * g1 > L) {
            g1 = L / e;
            bits |= ReplayDriveLimited;
        }
        // The recorded stage is reported also in sub-blocks where it did not have to cut anything.
        bits |= l->stage;
    }
    if (!std::isfinite(g1)) {
        *nonFinite = true;
        g1 = 0.0f;
    }
    l->g1 = g1;
    return bits;
}

void ReplayLevelApply(ReplayLevel* l, const float* in, float* out, int32_t n, int32_t lsb, int32_t* nonFinite) {
    float g = l->g;
    // The step is per sample of a full sub-block, so the gain arrives at g1 only when n equals
    // lsb.
    const float step = (l->g1 - l->g0) / float(std::max(lsb, 1));
    const float c = l->clamp;
    for (int32_t i = 0; i < n; ++i) {
        float v = in[i] * g;
        if (!std::isfinite(v)) {
            *nonFinite += 1;
            // Zeroed before the clamp, because std::clamp would let NaN through.
            v = 0.0f;
        }
        out[i] = std::clamp(v, -c, c);
        g = l->off ? g * l->d : g + step;
    }
    // Rounding on a ramp to 0 can end slightly negative, which would invert the drive and miss the
    // tests for silence.
    if (!std::isfinite(g) || g < 0.0f) g = 0.0f;
    l->g = g;
}

void ReplayLevelSettle(ReplayLevel* l, float expectedRms, float levelFloor) {
    // A decay by a constant factor does not end at 0 by itself, so the floor ends it. The negated
    // comparison also silences a gain whose expected RMS is NaN.
    if (l->off && l->g > 0.0f && !(expectedRms * l->g >= levelFloor)) {
        l->g = 0.0f;
        l->reached = false;
    }
    if (l->halted && l->g == 0.0f) {
        // Halted and silent: the run bits wait for the next playback start.
        l->pending = l->driveMode;
        l->driveMode = 0;
    }
}

// ---------------------------------------------------------------------------

void ReplayDelayInit(ReplayDelay* d, int32_t length) {
    d->length = std::max(length, 0);
    // Length 0 needs no buffer: ReplayDelayRun returns before it touches the line.
    d->line = d->length > 0 ? AllocFloat(d->length) : nullptr;
    ReplayDelayClear(d);
}

void ReplayDelayFree(ReplayDelay* d) {
    std::free(d->line);
    d->line = nullptr;
    d->length = 0;
}

// Zeroes the ring, so the next `length` outputs are silence rather than samples from before the
// clear.
void ReplayDelayClear(ReplayDelay* d) {
    if (d->line != nullptr) std::memset(d->line, 0, sizeof(float) * size_t(d->length));
    d->at = 0;
}

void ReplayDelayRun(ReplayDelay* d, float* x, int32_t n) {
    if (d->length <= 0) return;
    int32_t at = d->at;
    for (int32_t i = 0; i < n; ++i) {
        // The slot is read before it is overwritten, so it still holds the sample from `length`
        // steps ago: with length 2, the input 1, 2, 3, 4 becomes 0, 0, 1, 2.
        float out = d->line[at];
        d->line[at] = x[i];
        x[i] = out;
        if (++at == d->length) at = 0;
    }
    d->at = at;
}

// ---------------------------------------------------------------------------

int32_t ReplayDriveRepair(ReplayGoodFrame* good, float* drive, int32_t n, float* expectedRms, float* referenceRms,
                          float gainBound) {
    // A bound below 1, or NaN, counts as 1, so the sample must at least be finite itself. At a
    // bound of 4 a sample of 1e38 is replaced, since 4e38 exceeds the float range.
    if (!(gainBound >= 1.0f)) gainBound = 1.0f;
    int32_t replaced = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (std::isfinite(drive[i] * gainBound)) continue;
        drive[i] = i < good->length ? good->drive[i] : 0.0f;
        ++replaced;
    }
    bool broken = replaced > 0;
    if (expectedRms != nullptr && !std::isfinite(*expectedRms)) {
        *expectedRms = good->expectedRms;
        broken = true;
    }
    if (referenceRms != nullptr && !std::isfinite(*referenceRms)) {
        *referenceRms = good->referenceRms;
        broken = true;
    }
    // Returns before the copy below, so a repaired frame never becomes the source for later
    // repairs. The minimum of 1 reports a frame in which only an RMS was broken.
    if (broken) return std::max(replaced, 1);
    const int32_t keep = std::min(n, good->length);
    if (keep > 0) std::memcpy(good->drive, drive, sizeof(float) * size_t(keep));
    if (expectedRms != nullptr) good->expectedRms = *expectedRms;
    if (referenceRms != nullptr) good->referenceRms = *referenceRms;
    return 0;
}

float ReplayFrameGainBound(float g, float R) {
    // A requested level that is not a number passes no comparison: g holds.
    return R > g ? R : g;
}

// ---------------------------------------------------------------------------

void ReplaySecondFadeStep(ReplaySecondFade* f, const ReplayLevel& l, int32_t lsb, float levelFloor) {
    const float g0 = l.g0, g = l.g;
    const float at = f->at;
    float next = at;
    if (l.falling) {
        // Scaling by the main gain's own ratio keeps both outputs in proportion: a main gain going
        // from 0.8 to 0.6 takes a factor of 1 to 0.75.
        if (g0 > 0.0f) {
            // The main drive's own ramp factor over the sub-block.
            next = g > 0.0f ? at * std::min(g / g0, 1.0f) : 0.0f;
        } else if (at > 0.0f) {
            // With no main gain to follow, the fade uses the factor the main drive would have had:
            // d over the sub-block while off, otherwise the sub-block factor.
            const float down = l.off ? float(std::pow(double(l.d), lsb)) : l.subDown;
            next = at * down;
            if (!(next >= levelFloor)) next = 0.0f;
        }
    } else if (g0 == 0.0f && g > 0.0f) {
        next = 1.0f;  // the drive comes on at a playback start, at its level
    } else if (at < 1.0f && g > 0.0f) {
        const float rise = l.u > 1.0f ? l.u : 1.0f;
        // Lifted to the floor first, since a factor of 0 could not grow by multiplication. From a
        // floor of 0.001 at 2 dB per sub-block it takes 30 sub-blocks to get back to 1.
        next = std::min(std::max(at, levelFloor) * rise, 1.0f);
    }
    if (!std::isfinite(next) || next < 0.0f) next = 0.0f;
    f->next = next;
}

float ReplaySecondFadeApply(ReplaySecondFade* f, const float* x, float* out, int32_t n, float fullScale) {
    const float c = fullScale > 0.0f ? fullScale : 0.0f;
    const double at = f->at, step = (double(f->next) - at) / double(std::max(n, 1));
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // Counting from i + 1 puts the last sample exactly at f->next, so the following sub-block
        // carries on without repeating a value: 1 to 0 over four samples plays 0.75, 0.5, 0.25, 0.
        const float v = std::clamp(float(double(x[i]) * (at + step * double(i + 1))), -c, c);
        out[i] = v;
        sum += v;
    }
    f->at = f->next;
    return n > 0 ? float(sum / n) : 0.0f;
}

// ---------------------------------------------------------------------------

float ReplaySmoothing(float A, int32_t lsb, int32_t hop, bool driveOff) {
    double x = 1.0 - 1.0 / double(A);
    // An averaging number of 1 gives x = 0, whose logarithm is minus infinity; NaN lands on this
    // minimum too.
    if (!(x >= 0.00001)) x = 0.00001;
    if (x > 1.0) x = 1.0;
    // This is x to the power 4 x lsb / hop: A = 2 with lsb an eighth of hop gives 0.5 to the power
    // 0.5, about 0.707.
    double alpha = std::exp(std::log(x) * 4.0 * lsb / double(std::max(hop, 1)));
    return float(std::clamp(alpha, driveOff ? 0.1 : 0.2, 0.9999));
}

void ReplayMeasure(ReplayChannelMeasure* m, const float* x, int32_t ls, bool tracking, float alpha, int32_t n) {
    n = std::clamp(n, 1, ReplayHistoryMax);
    const double a = alpha;
    double s1 = 0.0, s2 = 0.0, s4 = 0.0;
    float peak = m->peak;
    for (int32_t i = 0; i < ls; ++i) {
        const double v = x[i];
        s1 += v;
        const double v2 = v * v;
        s2 += v2;
        s4 += v2 * v2;
        // NaN compares false: the peak takes it so that the checks see it.
        if (!std::isnan(peak) && !(std::fabs(x[i]) <= std::fabs(peak))) peak = tracking ? std::fabs(x[i]) : x[i];
    }
    m->peak = peak;
    const double len = double(std::max(ls, 1));
    double entry;
    if (tracking) {
        s2 /= len;
        s4 /= len;
        entry = s2;
        // longAverage holds an RMS, so it is squared before it is averaged with the new mean
        // square and rooted again afterwards.
        const double P = a * m->longAverage * m->longAverage + (1.0 - a) * s2;
        m->fourth = a * m->fourth + (1.0 - a) * s4;
        if (P > 0.0) {
            // The averaged fourth power over the squared mean square: a steady sine of amplitude 1
            // settles at 0.375 / 0.25 = 1.5.
            m->kurtosis = float(m->fourth / (P * P));
            m->longAverage = std::sqrt(P);
        } else if (P == 0.0) {
            // Silence would divide 0 by 0; 3 is the kurtosis of a Gaussian signal.
            m->kurtosis = 3.0f;
            m->longAverage = 0.0;
        } else {
            // Not a number: kept so the checks trip on it.
            m->longAverage = P;
        }
    } else {
        entry = s1 / len;
        m->longAverage = a * m->longAverage + (1.0 - a) * entry;
        m->kurtosis = 0.0f;
    }
    m->history[m->at] = float(entry);
    m->at = (m->at + 1) % n;
    if (m->count < n) m->count += 1;
    double sum = 0.0;
    // Summed afresh each time, so rounding does not build up and a NaN entry stops counting once
    // it is overwritten.
    for (int32_t i = 0; i < m->count; ++i) sum += m->history[i];
    const double mean = sum / double(m->count);
    m->shortTerm = float(tracking ? std::sqrt(mean) : mean);
}

// ---------------------------------------------------------------------------

void ReplayDetectorRestart(ReplayDetector* d, int32_t groups, int32_t crossings) {
    d->groups = std::clamp(groups, 1, ReplayDetectorGroupsMax);
    d->crossings = std::clamp(crossings, 1, ReplayDetectorCrossingsMax);
    std::fill(std::begin(d->ring), std::end(d->ring), 0.0);
    d->index = 0;
    d->armed = false;
    d->started = false;
    d->inGroup = 0;
    d->counted = 0;
    d->sum = 0.0;
    d->drop = 0.0;
    d->last = 0.0;
    d->phase = 0.0;
    d->previous = d->trigger;
}

void ReplayDetectorPacket(ReplayDetector* d, const float* x, int32_t P, double rate, int32_t firLength) {
    // Moves the last crossing into this packet's time base: one at 90 in a packet of 100 becomes
    // -10, so a crossing at 5 gives an interval of 15.
    d->last -= P;
    const double T = d->trigger;
    const int64_t countedMax = int64_t(d->groups) * d->crossings;
    for (int32_t i = 0; i < P; ++i) {
        const double xi = x[i];
        if (!d->armed) {
            // The signal must drop below the arm level before another crossing counts, so noise
            // around the trigger does not produce extra ones.
            if (xi < d->arm) d->armed = true;
            continue;
        }
        if (!(xi >= T)) continue;
        d->armed = false;
        const double before = i > 0 ? double(x[i - 1]) : double(d->previous);
        const double rise = xi - before;
        // Equal samples at the trigger (0/0), or a fall: the crossing is here.
        double frac = rise > 0.0 ? (T - xi) / rise : 0.0;
        if (!std::isfinite(frac)) frac = 0.0;
        frac = std::clamp(frac, -1.0, 0.0);
        // Linear interpolation between the two samples: with trigger 0, a rise from -1 to 3 gives
        // frac -0.75, a crossing a quarter of the way after the earlier sample.
        const double c = i + frac;
        const double interval = c - d->last;
        d->last = c;
        if (!d->started) {
            // The first crossing after a restart only marks where the
            // intervals begin: the time before it is no period.
            d->started = true;
            continue;
        }
        d->ring[d->index] += interval;
        if (d->counted < countedMax) d->counted += 1;
        if (++d->inGroup >= d->crossings) {
            d->inGroup = 0;
            // Rebuilding the sum from the ring removes the rounding error of the running updates
            // below.
            double sum = 0.0;
            for (int32_t k = 0; k < d->groups; ++k) sum += d->ring[k];
            d->sum = sum;
            d->index = (d->index + 1) % d->groups;
            // The oldest group leaves the window in equal parts as the new one fills. With 2
            // groups of 2 crossings and intervals of 10, the sum is 40 and drop is 10; a next
            // interval of 12 gives 42 over 4, a mean of 10.5.
            d->drop = d->ring[d->index] / d->crossings;
            d->ring[d->index] = 0.0;
        } else {
            d->sum += interval - d->drop;
        }
        if (d->sum > 0.0 && d->counted > 0) {
            d->mean = d->sum / double(d->counted);
            const double Fm = rate / d->mean;
            d->measured = Fm;
            const double e = Fm - d->f;
            const double f = d->f;
            const double B = d->band;
            // A tracked frequency near 0 means nothing is locked yet, so the relative band has no
            // meaning and the plain gain applies.
            if (f < 0.001 || std::fabs(e) <= B * f) {
                d->f += d->gain * e;
            } else {
                const double cubic = d->gain * e * e * e * f * f / (B * B);
                // Bounds the correction to 0.3 of the error in either direction, so one crossing
                // cannot carry the tracked frequency past the measured one.
                d->f += e > 0.0 ? std::min(0.3 * e, cubic) : std::max(0.3 * e, cubic);
            }
            // Back at 0, tracking begins anew through the first branch above.
            if (!std::isfinite(d->f)) d->f = 0.0;
        }
    }
    // Kept for a crossing at index 0 of the next packet, whose earlier neighbour lies in this one.
    if (P > 0) d->previous = x[P - 1];
    const double phi = ((double(P) - d->last) - firLength / 2) / d->mean + d->phaseOffset;
    // Wraps to the nearest whole cycle, leaving -0.5 up to but not including 0.5: 2.7 cycles
    // becomes -0.3.
    d->phase = std::isfinite(phi) ? phi - std::floor(phi + 0.5) : 0.0;
}

// ---------------------------------------------------------------------------

int32_t ReplaySecondWord(int32_t type, float drive, float second, bool secondOn, float parameter, float offset,
                         float scale, bool* finite) {
    *finite = true;
    // The scale multiplies the finished sum, so the offset and parameter are in the drive's own
    // units: type 1 with offset 0.5, drive 0.2 and scale 1000 passes on 300.
    switch (type) {
    case 1: return ChainDriveCount((offset - drive) * scale, finite);
    case 4: return ChainDriveCount((offset + parameter) * scale, finite);
    case 5: return ChainDriveCount((secondOn ? second + offset : offset) * scale, finite);
    case 11: return ChainDriveCount((drive + offset) * scale, finite);
    default: return ChainDriveCount(offset * scale, finite);
    }
}

// Sine-on-random tones: burst envelope, ceilings and the per-packet tone
// (tracking filter, transfer estimate, level control, abort, synthesis).
#include "modes/random/RandomTones.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/Alloc.h"
#include "core/FaultLatch.h"
#include "core/Primitives.h"
#include "core/Process.h"

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double FilterDenominatorFloor = 1e-16;
constexpr double FilterDamping = 2.9;
constexpr int32_t AbortPackets = 3;  // the abort fires when the count exceeds this

// Filter state layout: three states (output y, second x, third z) for each of
// five signals: sine x response, cosine x response, envelope x amplitude,
// sine squared, cosine squared.
enum : int { SineResponse = 0, CosineResponse = 1, EnvelopeAmplitude = 2, SineSquared = 3, CosineSquared = 4 };
inline double& FilterOut(double* f, int signal) { return f[3 * signal]; }

inline void FilterUpdate(double* st, double u, double k1, double k2) {
    double y = st[0], x = st[1], z = st[2];
    st[1] = x + k1 * (k1 * u + z - FilterDamping * y);
    st[2] = z + k1 * (u - y);
    st[0] = y + k1 * (k2 * u + x - FilterDamping * y);
}

// The five-signal tracking filter over one packet; states cleared at sample r.
// At sample m (after its update) the burst measurement adjusts E, unless
// measure is false (the answered waveform is not the tone's own yet).
// Answers false when the packet left a state that is not a finite number (a
// broken reading on the tracking channel): the states are then cleared, so
// that the filter starts afresh with the next packet whose reading is sound,
// and the packet's measurement counts for nothing.
bool TrackPacket(SineTone* t, const float* W, const float* response, int32_t P, int32_t r, int32_t m, double F0,
                 double A, double S0, double* E, bool measure) {
    // A bandwidth limit of 0 or less (or not a number) is no limit: the
    // tone must still measure, or it would climb open loop to its ceiling.
    double bandwidth = F0 * t->relativeBandwidth.load(std::memory_order_relaxed);
    const double limit = t->bandwidthLimit.load(std::memory_order_relaxed);
    if (limit > 0.0) bandwidth = std::min(bandwidth, limit);
    double k1 = t->phaseStep * bandwidth;
    double k2;
    double angle = F0 * t->phaseStep;  // 2 pi F0 / SampleRate
    if (angle >= Pi / 2.0) {
        k2 = 0.25 * k1 * k1;
    } else {
        double d = 1.0 - std::cos(2.0 * angle);
        if (!(d > FilterDenominatorFloor)) d = FilterDenominatorFloor;
        k2 = 0.5 * k1 * k1 / d;
    }
    double st[15];
    std::copy(t->filter, t->filter + 15, st);
    double LF = LevelFloor;
    for (int32_t i = 0; i < P; ++i) {
        if (i == r) std::fill(st, st + 15, 0.0);
        const float* w = W + 4 * i;
        double s = w[0], c = w[1], ea = w[2], y = response[i];
        FilterUpdate(st + 3 * SineResponse, s * y, k1, k2);
        FilterUpdate(st + 3 * CosineResponse, c * y, k1, k2);
        FilterUpdate(st + 3 * EnvelopeAmplitude, ea, k1, k2);
        FilterUpdate(st + 3 * SineSquared, s * s, k1, k2);
        FilterUpdate(st + 3 * CosineSquared, c * c, k1, k2);
        if (i == m && measure) {
            double q3 = FilterOut(st, SineResponse), q4 = FilterOut(st, CosineResponse);
            double q1 = FilterOut(st, SineSquared), q2 = FilterOut(st, CosineSquared);
            // A measurement that is not a number must not reach the estimate.
            const bool sound = std::isfinite(q1) && std::isfinite(q2) && std::isfinite(q3) && std::isfinite(q4);
            if (sound && q1 > 0.0 && q2 > 0.0) {
                double mb = std::sqrt((q3 / q1) * (q3 / q1) + (q4 / q2) * (q4 / q2));
                double ratio = mb / std::max(A, LF);
                if (*E == 0.0) *E = mb >= 0.2 * S0 ? S0 / std::max(A, LF) : 5.0 * ratio;
                double d = (ratio - *E) * t->estimateGain.load(std::memory_order_relaxed);
                *E = d <= -0.5 * *E ? 0.5 * *E : *E + d;
            }
        }
    }
    for (double v : st) {
        if (!std::isfinite(v)) {
            std::fill(t->filter, t->filter + 15, 0.0);
            return false;
        }
    }
    std::copy(st, st + 15, t->filter);
    return true;
}

// The transfer at frequency F0 that the equalisation's drive gain implies
// (response per unit drive, the inverse root of the drive gain); 0 where
// there is none. Each line's gain scatters with the random's averaging by a
// dB or two, and a tone lies between lines: the largest transfer of its line
// and the two each side of it (the lowest drive they ask for).
double EqualisedTransfer(float* DriveGain, double F0, double T, int32_t Hl) {
    const int32_t l = ToneLine(F0, T, Hl);
    if (DriveGain == nullptr || l <= 2 || l >= Hl) return 0.0;
    float lowest = 0.0f;
    for (int32_t k = std::max(l - 2, 3); k <= std::min(l + 2, Hl - 1); ++k) {
        const float g = LineLoad(DriveGain, k);
        if (g > 0.0f && (lowest == 0.0f || g < lowest)) lowest = g;
    }
    return lowest > 0.0f ? std::sqrt(1.0 / double(lowest)) : 0.0;
}

// Marks the lines from the previous frequency's to the present one's with 1.0
// (the control restarts its averaging there) and lowers the neighbours to 4.0.
void MarkLines(SineTone* t, float* LineCount, int32_t Hl, double T, double F0) {
    int32_t lp = ToneLine(double(t->previousFrequency), T, Hl);
    int32_t lc = ToneLine(F0, T, Hl);
    if (lp == 0) {
        lp = lc;
        t->firstLine = lc;
    } else if (t->firstLine == 0) {
        t->firstLine = lc;
    }
    t->currentLine = lc;
    if (LineCount == nullptr) return;
    int32_t lo = std::min(lp, lc), hi = std::max(lp, lc);
    for (int32_t l = std::max(lo, 0); l <= hi && l < Hl; ++l) LineStore(LineCount, l, 1.0f);
    for (int32_t l : {lo - 1, hi + 1}) {
        if (l < 0 || l >= Hl) continue;
        if (LineLoad(LineCount, l) > 4.0f) LineStore(LineCount, l, 4.0f);
    }
}

// The schedule step of an enabled, armed tone: one step along the segment,
// wrapping to segment 0 at the count. A tone without a loaded schedule
// (fewer than two segments) stays where it is.
void ScheduleStep(SineTone* t, double* F1, double* S1) {
    int32_t count = t->segmentCount.load(std::memory_order_relaxed);
    if (count < RandomSegmentsMin || count > RandomSegmentsMax) return;
    int32_t step = std::max(t->step.load(std::memory_order_relaxed), 0);
    int32_t segment = std::clamp(t->segment.load(std::memory_order_relaxed), 0, count - 1);
    if (step < INT32_MAX) ++step;
    if (step >= t->schedule.steps[segment]) {
        step = 0;
        if (++segment >= count) segment = 0;
    }
    t->step.store(step, std::memory_order_relaxed);
    t->segment.store(segment, std::memory_order_relaxed);
    ScheduleValue v = ScheduleValueAt(&t->schedule, segment, step);
    *F1 = v.frequency;
    *S1 = v.level * double(t->gain.load(std::memory_order_relaxed));
}

// Adds the tone to the drive and writes the work array W for the packet:
// frequency and amplitude move linearly across the packet, the oscillator
// reads the 256-step tables with linear interpolation.
// Oscillate writes W (and adds the tone to drive, unless drive is null) from
// the oscillator phase at the packet's start and answers the phase at its
// end; Synthesise runs it for the packet being played, and a deep ring runs
// it again from its record, to the same values.
double Oscillate(double phase, double tableStep, float* drive, float* W, int32_t P, const float* envelope,
                 double F0, double F1, double A, double T) {
    double dF = (F1 - F0) / double(P), dA = (T - A) / double(P);
    for (int32_t i = 0; i < P; ++i) {
        double fi = F0 + double(i) * dF, ai = A + double(i) * dA;
        double inc = fi * tableStep;
        // A frequency that is not a finite positive number never moves the
        // oscillator: a NaN phase would become a table index.
        if (!(inc > 0.0 && inc < 1e12)) inc = 0.0;
        phase = std::fmod(phase + inc, 256.0);
        int32_t j = std::clamp(int32_t(phase), 0, 255);
        double w = phase - double(j);
        double s = double(SineTable[j]) * (1.0 - w) + double(SineTable[j + 1]) * w;
        double c = double(CosineTable[j]) * (1.0 - w) + double(CosineTable[j + 1]) * w;
        double e = envelope[i];
        float* wi = W + 4 * i;
        wi[0] = float(s * e);
        wi[1] = float(c * e);
        wi[2] = float(e * ai);
        wi[3] = float(e);
        if (drive != nullptr) drive[i] += float(s * e * ai);
    }
    return phase;
}

void Synthesise(SineTone* t, float* drive, float* W, int32_t P, const float* envelope, double F0, double F1,
                double A, double T) {
    const double phase = Oscillate(t->phase, t->tableStep, drive, W, P, envelope, F0, F1, A, T);
    float stored = float(phase);
    t->phase = stored < 256.0f ? stored : 0.0f;
}

// The burst ramp of one packet into env from e's start value and *counter
// (advanced); *r: the sample at which the cycle restarted (left as it is if
// none did). Answers the envelope value at the packet's end.
double BurstRamp(const ToneEnvelopeRecipe& e, float* env, int32_t P, int32_t* counter, int32_t* r) {
    const double K = e.floorLevel;
    double v = e.start;
    int32_t c = *counter;
    for (int32_t i = 0; i < P; ++i) {
        if (c < INT32_MAX) ++c;
        if (c < e.holdEnd) {
            v = v < K ? K : v * e.up;
        } else {
            v = v < K ? 0.0 : v * e.down;
            if (c >= e.period) {
                c = 0;
                *r = i;
            }
        }
        v = std::min(v, 1.0);
        env[i] = float(v);
    }
    *counter = c;
    return v;
}

// The envelope of a recipe, as ToneBurstEnvelope made it.
void EnvelopeAgain(const ToneEnvelopeRecipe& e, float* env, int32_t P) {
    if (e.burst == 0) {
        std::fill(env, env + P, e.value);
        return;
    }
    int32_t counter = e.counter, r = P;
    BurstRamp(e, env, P, &counter, &r);
}

}  // namespace

int32_t ToneLine(double f, double T, int32_t Hl) {
    double l = std::floor(f * T + 0.5);
    if (!(l >= -1.0)) return -1;
    if (l >= double(Hl)) return Hl;
    return int32_t(l);
}

void ToneBurstEnvelope(RandomToneState* s, const RandomToneBurst* burst, std::atomic<int32_t>* restartWord,
                       bool faulted, const SineTone* tone0, double sampleRate, int32_t P) {
    int32_t period = burst->period.load(std::memory_order_relaxed);
    float* env = s->envelope;
    s->recipe = ToneEnvelopeRecipe{};
    if (period <= 0) {
        s->recipe.value = 1.0f;
        s->envelopeValue = 1.0;
        std::fill(env, env + P, 1.0f);
        s->burstCounter = -1;
        s->restartIndex = s->measureIndex = -1;
        return;
    }
    double K = burst->floorLevel.load(std::memory_order_relaxed);
    if (faulted || tone0->enabled.load(std::memory_order_relaxed) == 0) {
        s->recipe.value = float(s->envelopeValue);
        std::fill(env, env + P, s->recipe.value);
        if (tone0->driveAmplitude.load(std::memory_order_relaxed) == 0.0f) {
            s->envelopeValue = K;
            s->burstCounter = -1;
        }
        s->restartIndex = s->measureIndex = -1;
        return;
    }
    int32_t holdEnd = burst->holdEnd.load(std::memory_order_relaxed);
    int64_t afterHold = int64_t(holdEnd) + 1;
    if (s->burstCounter < 0) {
        int64_t c = afterHold;
        if (restartWord->load(std::memory_order_relaxed) != 0 && s->envelopeValue >= K) {
            double settle = double(burst->rampLength.load(std::memory_order_relaxed)) + sampleRate / 5.0;
            if (settle < double(c)) c = int64_t(std::max(settle, 0.0));
        }
        s->burstCounter = int32_t(std::min<int64_t>(c, INT32_MAX));
        restartWord->store(0, std::memory_order_relaxed);
    }
    int64_t m = int64_t(holdEnd) - int64_t(s->burstCounter);
    ToneEnvelopeRecipe& e = s->recipe;
    e.burst = 1;
    e.value = 0.0f;
    e.counter = s->burstCounter;
    e.holdEnd = holdEnd;
    e.period = period;
    e.start = s->envelopeValue;
    e.up = burst->upFactor.load(std::memory_order_relaxed);
    e.down = burst->downFactor.load(std::memory_order_relaxed);
    e.floorLevel = K;
    int32_t counter = e.counter;
    int32_t r = P;
    const double v = BurstRamp(e, env, P, &counter, &r);
    s->envelopeValue = v;
    s->burstCounter = counter;
    if (counter > burst->restart.load(std::memory_order_relaxed) && m > P) {
        s->restartIndex = s->measureIndex = -1;
    } else {
        s->restartIndex = r;
        s->measureIndex = int32_t(std::clamp<int64_t>(m, INT32_MIN, INT32_MAX));
    }
}

int32_t ToneCeilings(SineTone* tones, int32_t count, const ToneCeilingInputs& in) {
    if (count <= 0) return 0;
    count = std::min(count, RandomToneCount);
    double Pa = 0.0, Ps = 0.0, Pm = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        const SineTone& t = tones[i];
        if (t.enabled.load(std::memory_order_relaxed) == 0) continue;
        double a = t.driveAmplitude.load(std::memory_order_relaxed);
        double sc = t.scheduledAmplitude.load(std::memory_order_relaxed);
        double me = t.measuredAmplitude.load(std::memory_order_relaxed);
        Pa += a * a;
        Ps += sc * sc;
        Pm += me * me;
    }
    Pa /= 2.0;
    double LF = LevelFloor;
    double Lt = in.lowestDriveLevel + in.driveResponseLimit * in.controlLevel;
    if (!(Lt >= LF)) Lt = LF;
    int32_t bit = ToneCeilingLevel;
    double w11 = in.highestDriveLevel;
    double f = 0.0;
    int32_t candidate = 0;
    if (in.firstLimitFactor > 0.0 && (in.limitLatch == ToneCeilingFirst || Pm < 0.04 * Ps)) {
        f = in.firstLimitFactor;
        candidate = ToneCeilingFirst;
    } else if (in.secondLimitFactor > 0.0 && (in.limitLatch == ToneCeilingSecond || Pm < 0.25 * Ps)) {
        f = in.secondLimitFactor;
        candidate = ToneCeilingSecond;
    }
    if (candidate != 0) {
        if (f * w11 < Lt) {
            Lt = f * w11;
            bit = candidate;
        }
    } else if (w11 < Lt) {
        Lt = w11;
        bit = ToneCeilingHighest;
    }
    double D = Lt * Lt - in.randomGain * in.randomGain;
    double n = double(count);
    double X, Y;
    if (D > 0.0) {
        X = Pa < 0.09 * D ? 10.0 : (Pa >= 9.0 * D ? 0.1 : 0.9 * D / Pa);
        Y = std::max(0.1 * D, 0.01 * Lt * Lt) / n;
    } else {
        X = 0.0;
        Y = 0.01 * Lt * Lt / n;
    }
    for (int32_t i = 0; i < count; ++i) {
        double a = tones[i].driveAmplitude.load(std::memory_order_relaxed);
        double cg = std::sqrt(X * a * a + 2.0 * Y);
        // A limit that is not a number must silence the tone, never free it.
        tones[i].ceiling = std::isfinite(cg) ? cg : 0.0;
    }
    return bit;
}

int SineToneProcess(float* drive, const float* response, int32_t P, float* LineCount, int32_t Hl, double T,
                    float* DriveGain, SineTone* t, int locked, int armed, const float* envelope, int32_t r,
                    int32_t m, const ToneEnvelopeRecipe* recipe) {
    constexpr auto rx = std::memory_order_relaxed;
    const double LF = LevelFloor;
    double F0 = t->frequency.load(rx);
    double A = t->driveAmplitude.load(rx);
    double S0 = t->scheduledAmplitude.load(rx);
    double E = t->transferEstimate.load(rx);
    // The estimate the tone kept from its last sounding at this frequency
    // (0 when none), before this call's measurement touches it.
    double kept = std::isfinite(E) && E > 0.0 ? E : 0.0;
    double M = t->measuredAmplitude.load(rx);
    const int32_t lag = ToneResponseLag(t);
    const int32_t slot = std::clamp(t->workCurrent, 0, lag - 1);
    const bool deep = t->records != nullptr;
    float* W = deep ? t->work[0] : t->work[slot];
    // r and m belong to the envelope of the packet being synthesised and are
    // applied to the waveform two packets before it. When the response
    // answers more calls back, that waveform goes with the indexes handed
    // to the call lag - 2 before this one, so that a burst is measured at the
    // same point of its hold whatever the lag.
    int32_t trackRestart = r, trackMeasure = m;
    if (deep) {
        if (lag > 2) {
            int32_t* mark = t->marks + 2 * std::clamp(t->markCurrent, 0, lag - 3);
            trackRestart = mark[0];
            trackMeasure = mark[1];
            mark[0] = r;
            mark[1] = m;
            t->markCurrent = (std::clamp(t->markCurrent, 0, lag - 3) + 1) % (lag - 2);
        }
    } else if (lag == 3) {
        trackRestart = t->lastRestart;
        trackMeasure = t->lastMeasure;
    }
    t->lastRestart = r;
    t->lastMeasure = m;
    // Behind the board's output queue the response to a tone's first drive
    // comes back a whole queue later; until it does, the waveform the
    // measurement answers is silence or one played before the tone started,
    // and a measurement of it reads nothing (an estimate of 0 would send the
    // tone to its ceiling, and one made of the random background against a
    // drive far under the present one would drag it down). The tone then
    // goes by the gain it has: the measurement counts once the answered
    // waveform is one of its own, played at no less than half its present
    // amplitude, or at the latest two queues after its answer began to come
    // back (a schedule that keeps raising it must not keep it from
    // measuring; a start that rises for about a queue is answered near its
    // level within the second). Two or three calls back the answer is near
    // enough at once.
    const bool waits = deep && lag > 3;
    bool awaiting = false;
    if (waits && t->unanswered > 0) {
        awaiting = true;
    } else if (waits && t->awaitingCalls > 0) {
        if (t->records[slot].target >= 0.5 * A) t->awaitingCalls = 0;
        else awaiting = true;
    }
    double q5 = 0.0;
    int result = 0;
    // The packet's measurement is broken (not a finite number): it counts for
    // nothing, the tone is never raised on it, and the caller latches the
    // fault.
    bool broken = false;

    if (A > 0.0) {
        // The burst measurement divides the response by the drive amplitude
        // that made it. Two or three calls back that is near enough the
        // present one; across the board's queue the level control has moved
        // it since, and the present one would turn the loop into a limit
        // cycle.
        double answeredAmplitude = A;
        if (deep) {
            // The answered waveform, made again from its record.
            const ToneWaveRecord& rec = t->records[slot];
            EnvelopeAgain(rec.envelope, t->work[2], P);
            Oscillate(rec.phase, t->tableStep, nullptr, W, P, t->work[2], rec.F0, rec.F1, rec.A, rec.target);
            // A waveform from under the floor (the tone just started) is
            // measured against the present amplitude, as the shallow ring does.
            if (rec.A > LF) answeredAmplitude = rec.A;
        }
        const double E0 = E;
        broken =
            !TrackPacket(t, W, response, P, trackRestart, trackMeasure, F0, answeredAmplitude, S0, &E, !awaiting);
        double q3 = FilterOut(t->filter, SineResponse), q4 = FilterOut(t->filter, CosineResponse);
        double q1 = FilterOut(t->filter, SineSquared), q2 = FilterOut(t->filter, CosineSquared);
        q5 = FilterOut(t->filter, EnvelopeAmplitude);
        double e = W[4 * (P - 1) + 3];
        double measured;
        if (e <= 0.01 || q1 <= 0.1 || q2 <= 0.1)
            measured = 2.0 * std::sqrt(q3 * q3 + q4 * q4);
        else
            measured =
                std::sqrt(q3 * q3 * (e / (q1 * q1) + 4.0 * (1.0 - e)) + q4 * q4 * (e / (q2 * q2) + 4.0 * (1.0 - e)));
        if (!std::isfinite(measured) || !std::isfinite(E)) broken = true;
        if (broken) {
            // The last sound measurement and estimate stay, as the status
            // shows them.
            E = std::isfinite(E0) ? E0 : 0.0;
            result |= ToneNonFinite;
        } else {
            M = measured;
            t->measuredAmplitude.store(float(M), rx);
        }
        if (r < 0 || m >= 0) MarkLines(t, LineCount, Hl, T, F0);
    } else {
        std::fill(t->filter, t->filter + 15, 0.0);
        t->peakScheduled = 0.0;
        M = 0.0;
        t->measuredAmplitude.store(0.0f, rx);
        float pending = t->pendingFrequency.load(rx);
        if (pending > 0.0f) {
            F0 = pending;
            t->frequency.store(pending, rx);
            float pendingAmplitude = t->pendingAmplitude.load(rx);
            if (pendingAmplitude > 0.0f) {
                // S0 too: the scheduled amplitude stored at the end of this
                // call is S1, which starts from S0.
                S0 = pendingAmplitude;
                t->scheduledAmplitude.store(pendingAmplitude, rx);
            }
            t->pendingFrequency.store(0.0f, rx);
            t->pendingAmplitude.store(0.0f, rx);
            t->burstSync.store(0, rx);
            t->holdCounter.store(0, rx);
            E = 0.0;
            kept = 0.0;
        }
        t->firstLine = 0;
        t->currentLine = 0;
    }

    double target, F1 = F0, S1 = S0;
    const double down = t->downFactor.load(rx);
    if (!locked) {
        target = A;
    } else if (t->enabled.load(rx) == 0 || armed == 0) {
        target = A >= LF ? down * A : 0.0;
    } else {
        const double up = t->upFactor.load(rx);
        const double Cg = t->ceiling;
        if (t->scheduleRunning.load(rx) != 0 && (r < 0 || envelope[0] >= 1.0f)) ScheduleStep(t, &F1, &S1);
        t->peakScheduled = std::max(S0, S1);

        if (r < 0 && !broken) {
            int32_t hold = t->holdCounter.load(rx);
            if (hold > 0)
                t->holdCounter.store(hold - 1, rx);
            else if (!awaiting)
                E += (M / std::max(q5, LF) - E) *
                     std::min(t->trackingGain.load(rx) * F1, t->trackingLimit.load(rx));
        }

        if (envelope[0] >= 1.0f || r < 0) {
            // Without an estimate the deep ring holds the tone: nothing it
            // has measured asks for more.
            target = E > 0.0 ? S1 / E : (waits ? A : Cg);
            if (A <= LF) {
                t->holdCounter.store(0, rx);
                target = A;
                E = 0.0;
                if (t->burstSync.load(rx) != 0) {
                    int32_t l = ToneLine(F0, T, Hl);
                    float g = (DriveGain != nullptr && l > 2 && l < Hl) ? LineLoad(DriveGain, l) : 0.0f;
                    if (g > 0.0f) {
                        E = std::sqrt(1.0 / double(g));
                        target = 0.1 * S1 / E;
                        t->holdCounter.store(4, rx);
                        if (target > 0.1 * Cg && Cg > 0.0) {
                            target = 0.1 * Cg;
                            E = S1 / Cg;
                        }
                    }
                    t->burstSync.store(0, rx);
                }
                if (waits) {
                    // Until its answer comes back the tone rises towards its
                    // schedule through the larger of the transfers it knows
                    // (the one it last measured here, the one the
                    // equalisation's drive gain implies around its line):
                    // the lower drive.
                    // Knowing neither, it holds its start.
                    E = std::max({E, kept, EqualisedTransfer(DriveGain, F0, T, Hl)});
                    t->unanswered = lag;
                    t->awaitingCalls = 3 * lag;
                }
                target = std::max(target, LF * up);
            } else {
                target = std::min(target, up * A);
            }
            target = std::max(target, t->stepDownFactor.load(rx) * A);
        } else {
            target = A;
        }

        // Without a sound measurement the tone holds its level at most.
        if (broken) target = std::min(target, A);

        // A ceiling that drops under the tone (the highest drive level
        // lowered, the random drive taking more of it) brings the tone down
        // no faster than its level control may lower it, never in a step;
        // from under the floor to nothing.
        if (target > Cg) {
            const double fall = A >= LF ? t->stepDownFactor.load(rx) * A : 0.0;
            target = std::min(target, std::max(Cg, fall));
            result |= ToneHeldAtCeiling;
        }

        double ratio = t->abortRatio.load(rx);
        // A measurement that is not a number counts as over the ratio.
        if (ratio > 0.0 && S0 > 0.0 && FaultOverLimit(M, ratio * S0)) {
            int32_t n = t->abortCounter.load(rx) + 1;
            t->abortCounter.store(n, rx);
            if (n > AbortPackets) {
                result |= ToneAborted;
                t->enabled.store(0, rx);
                target = down * A;
            }
        } else {
            t->abortCounter.store(0, rx);
        }
    }
    t->transferEstimate.store(E, rx);

    if (A <= 0.0 && target <= 0.0) return result;

    if (deep) {
        ToneWaveRecord& rec = t->records[slot];
        rec.phase = t->phase;
        rec.F0 = F0;
        rec.F1 = F1;
        rec.A = A;
        rec.target = target;
        if (recipe != nullptr) {
            rec.envelope = *recipe;
        } else {
            rec.envelope = ToneEnvelopeRecipe{};
            rec.envelope.value = envelope[0];
        }
        Synthesise(t, drive, t->work[1], P, envelope, F0, F1, A, target);
    } else {
        Synthesise(t, drive, W, P, envelope, F0, F1, A, target);
    }
    t->workCurrent = (std::clamp(t->workCurrent, 0, lag - 1) + 1) % lag;
    if (t->unanswered > 0) --t->unanswered;
    if (t->awaitingCalls > 0) --t->awaitingCalls;
    t->scheduledAmplitude.store(float(S1), rx);
    t->previousFrequency = float(F0);
    t->frequency.store(float(F1), rx);
    t->driveAmplitude.store(float(target), rx);
    return result;
}

double ToneAuxAmplitude(double current, double toneAmplitude, double upFactor) {
    double rising = std::max(current, double(LevelFloor)) * upFactor;
    return std::min(toneAmplitude, rising);
}

bool ToneAuxPacket(RandomIO* io, double* amplitude, double upFactor, float* out, int32_t P) {
    constexpr auto rx = std::memory_order_relaxed;
    const SineTone* t = &io->tone[0];
    const float* w = ToneAuxWaveform(t);
    if (io->ToneCount.load(rx) <= 0 || t->enabled.load(rx) == 0 || w == nullptr) {
        *amplitude = 0.0;
        return false;
    }
    *amplitude = ToneAuxAmplitude(*amplitude, double(t->driveAmplitude.load(rx)), upFactor);
    const float a = float(*amplitude);
    for (int32_t i = 0; i < P; ++i) out[i] = w[4 * i] * a;
    return true;
}

int32_t RandomTonesPacketStep(RandomIO* io, RandomToneState* s, const RandomTonePacket& p) {
    constexpr auto rx = std::memory_order_relaxed;
    int locked = (io->toneMutex.valid && MutexTryLock(&io->toneMutex) == 0) ? 1 : 0;
    bool faulted = FaultFlags.load(rx) != 0;
    ToneBurstEnvelope(s, &io->ToneBurst, &io->burstRestart, faulted, &io->tone[0], p.sampleRate, p.P);
    int32_t count = io->ToneCount.load(rx);
    int32_t ceilingBit = count >= 1 ? ToneCeilings(io->tone, count, p.ceiling) : 0;
    int armed = io->TonesArmed.load(rx) != 0 ? 1 : 0;
    int32_t slotBit = 0;
    for (int32_t i = 0; i < RandomToneCount; ++i) {
        SineTone* t = &io->tone[i];
        if (!ToneWorkReady(t)) continue;
        if (FaultFlags.load(rx) != 0 && t->enabled.load(rx) != 0) t->enabled.store(0, rx);
        if (t->enabled.load(rx) == 0 && !(t->driveAmplitude.load(rx) > 0.0f)) continue;
        int result = SineToneProcess(p.drive, p.response, p.P, p.LineCount, p.lines, p.lineTime, p.DriveGain, t,
                                     locked, armed, s->envelope, s->restartIndex, s->measureIndex, &s->recipe);
        if (result & ToneHeldAtCeiling) slotBit = ceilingBit;
        // A broken reading on the tracking channel latches at once, naming
        // that channel; every tone is disabled with the next packet.
        if (result & ToneNonFinite) FaultRaiseNonFinite(p.faultChannel);
        if (result & ToneAborted) FaultRaiseAlone(FaultToneAbort, i + 1);
    }
    if (locked) MutexUnlock(&io->toneMutex);
    return slotBit;
}

void RandomTonesAllocate(RandomIO* io, RandomToneState* s, int32_t P) {
    // Three arrays whatever the lag: the pipeline flag is known only once the
    // board runs at the rate it reached.
    for (SineTone& t : io->tone) {
        for (float*& w : t.work) w = AllocFloat(4 * P);
        t.workCurrent = 0;
    }
    s->envelope = AllocFloat(P);
}

void ToneRecordsAllocate(SineTone* t, int32_t lag) {
    std::free(t->records);
    std::free(t->marks);
    t->records = nullptr;
    t->marks = nullptr;
    t->recordCapacity = 0;
    t->workCurrent = 0;
    t->markCurrent = 0;
    t->unanswered = 0;
    t->awaitingCalls = 0;
    if (lag <= 0) return;
    // Two seconds of packets at the smallest packet is far inside this.
    lag = std::clamp<int32_t>(lag, 2, int32_t(INT32_MAX / sizeof(ToneWaveRecord)));
    // Zeroed records make silence: an envelope of 0 throughout.
    t->records = static_cast<ToneWaveRecord*>(AllocVoid(int32_t(sizeof(ToneWaveRecord)) * lag));
    t->recordCapacity = lag;
    t->unanswered = lag;
    t->marks = AllocInt(2 * std::max(lag - 2, 1));
    std::fill(t->marks, t->marks + 2 * std::max(lag - 2, 1), -1);
    t->responseLag = lag;
}

void RandomTonesFree(RandomIO* io, RandomToneState* s) {
    for (SineTone& t : io->tone) {
        ToneRecordsAllocate(&t, 0);
        for (float*& w : t.work) {
            std::free(w);
            w = nullptr;
        }
    }
    std::free(s->envelope);
    s->envelope = nullptr;
}

void SineToneRestarted(SineTone* t, int32_t P) {
    // The restarted board plays silence first, and the drive climbs again
    // from it: a sounding tone starts again as at a first enable (through
    // the estimate it keeps, never towards its ceiling), and its measurement
    // waits for the answer to its first drive after the restart. The
    // waveforms recorded before the cut never come back: the ring answers
    // silence until the new ones do.
    constexpr auto rx = std::memory_order_relaxed;
    t->driveAmplitude.store(0.0f, rx);
    std::fill(t->filter, t->filter + 15, 0.0);
    t->abortCounter.store(0, rx);
    t->lastRestart = t->lastMeasure = -1;
    t->workCurrent = 0;
    t->markCurrent = 0;
    if (t->records != nullptr) {
        std::memset(static_cast<void*>(t->records), 0, sizeof(ToneWaveRecord) * size_t(t->recordCapacity));
        std::fill(t->marks, t->marks + 2 * std::max(t->recordCapacity - 2, 1), -1);
        t->unanswered = t->recordCapacity;
        t->awaitingCalls = 0;
    }
    for (float* w : t->work)
        if (w != nullptr) std::fill(w, w + 4 * std::max<int32_t>(P, 0), 0.0f);
}

void RandomTonesRestarted(RandomIO* io, int32_t P) {
    for (SineTone& t : io->tone) SineToneRestarted(&t, P);
}

void RandomTonesStreamStart(RandomIO* io, RandomToneState* s, int32_t P, double sampleRate,
                            int32_t responsePackets) {
    // The drive written in one packet step comes back with the inputs read
    // responsePackets steps later and is converted after that step's tones.
    const int32_t lag = std::clamp(responsePackets, 1, INT32_MAX - 1) + 1;
    for (SineTone& t : io->tone) {
        t.phaseStep = 2.0 * Pi / sampleRate;
        t.tableStep = 256.0 / sampleRate;
        t.updatePeriod.store(double(P) / sampleRate, std::memory_order_relaxed);
        // The three work arrays hold a lag of up to three calls; a deeper
        // one keeps its records.
        ToneRecordsAllocate(&t, lag > 3 ? lag : 0);
        t.responseLag = lag;
        t.workCurrent = 0;
        t.lastRestart = t.lastMeasure = -1;
    }
    s->burstCounter = -1;
    s->envelopeValue = 0.0;
    s->restartIndex = s->measureIndex = -1;
}

void SineToneStatusStore(SineToneStatus* status, const SineTone* t, double envelopeValue) {
    constexpr auto rx = std::memory_order_relaxed;
    status->enabled.store(t->enabled.load(rx), rx);
    status->segment.store(t->segment.load(rx), rx);
    status->frequency.store(t->frequency.load(rx), rx);
    status->driveAmplitude.store(float(double(t->driveAmplitude.load(rx)) * envelopeValue), rx);
    status->scheduledAmplitude.store(t->scheduledAmplitude.load(rx), rx);
    // The host always reads a number.
    const float measured = t->measuredAmplitude.load(rx);
    status->measuredAmplitude.store(std::isfinite(measured) ? measured : 0.0f, rx);
}

#include "dsp/DriveMonitor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/FaultLatch.h"
#include "core/HandOverWait.h"
#include "core/ThreadControl.h"
#include "core/Wire.h"
#include "dsp/IIR.h"

DriveMonitorRecord DriveMonitor;

namespace {

constexpr std::memory_order relaxed = std::memory_order_relaxed;

constexpr double DecibelFactor = 1.12201845430196;  // one decibel in amplitude
constexpr double UpFactorMin = 1.0000001;
constexpr double RampDownFactorMax = 0.9999999;
constexpr double ShutDownFactorMax = 0.999999;
constexpr double StopFallRate = 40.0;  // dB/s
constexpr double LowestFrequency = 0.1;
constexpr double FadeLevel = 1e-5;
// Phase lengths beyond this (about 2.7 million years at 108 kHz) are taken as
// this, so that the counts and the elapsed total stay far from overflowing.
constexpr double PhaseSamplesMax = 9.0e15;

int32_t IntOf(uint32_t w) { return int32_t(w); }
float FloatOf(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// floor(seconds x rate + 0.5), with nothing for a negative, zero or
// not-a-number time.
int64_t PhaseSamples(float seconds, double rate) {
    double n = std::floor(double(seconds) * rate + 0.5);
    if (!(n > 0.0)) return 0;
    if (n > PhaseSamplesMax) n = PhaseSamplesMax;
    return int64_t(n);
}

double LogLog(double x, double xa, double ya, double xb, double yb) {
    return std::exp(std::log(ya) + (std::log(yb) - std::log(ya)) * (std::log(x) - std::log(xa)) /
                                       (std::log(xb) - std::log(xa)));
}

// Area under the power model from X[i] to X[i+1].
double ModelArea(double x0, double y0, double x1, double y1) {
    if (y0 > 0.0 && y1 > 0.0 && x0 < x1) {
        double p = std::log(y1 / y0) / std::log(x1 / x0);
        double c = y0 / std::pow(x0, p);
        if (p == -1.0) return c * std::log(x1 / x0);
        return c * (std::pow(x1, p + 1.0) - std::pow(x0, p + 1.0)) / (p + 1.0);
    }
    return (x1 - x0) * (y0 + y1) / 2.0;
}

void SectionClear(DriveMonitorSection* s) {
    std::memset(s, 0, sizeof *s);
}

void SectionStatesClear(DriveMonitorSection* s) {
    for (DriveMonitorStage& t : s->stage) std::memset(t.state, 0, sizeof t.state);
}

// A stage of the bilinear low-pass design from the analog prototype 1 / (s +
// 1) (order 1) or 1 / (s^2 + damping s + 1) (order 2), with unity DC gain.
bool StageLowpass(DriveMonitorStage* t, int32_t order, double damping, double cutoff) {
    const double firstOrder[7] = {1, 1, 0, 0, 0, 0, 0};
    const double secondOrder[7] = {1, damping, 1, 0, 0, 0, 0};
    t->order = DesignIIRLowpass(t->numerator, t->feedback, ButterworthNumerator[order],
                                order == 1 ? firstOrder : secondOrder, order, cutoff);
    return t->order == order;
}

// A Butterworth low-pass of `order` at `cutoff` (fraction of the rate) as a
// cascade: the real pole of an odd order first, then the pole pairs at
// angles pi (2j + 1) / (2 order) from the real axis, j = 0, 1, ..., whose
// damping 2 cos(angle) falls (the quality factor rises) along the cascade.
// The filter is off when the design gives a pass-through (order out of 1..6,
// cutoff out of (0, 0.45]).
void SectionLowpass(DriveMonitorSection* s, int32_t order, double cutoff) {
    SectionClear(s);
    if (order < 1 || order > 6 || !(cutoff > 0.0 && cutoff <= IIRCutoffMax)) return;
    constexpr double Pi = 3.14159265358979323846;
    int32_t n = 0;
    bool ok = true;
    if (order % 2 == 1) ok = StageLowpass(&s->stage[n++], 1, 0.0, cutoff);
    for (int32_t j = 0; j < order / 2 && ok; ++j)
        ok = StageLowpass(&s->stage[n++], 2, 2.0 * std::cos(Pi * (2 * j + 1) / (2.0 * order)), cutoff);
    if (!ok) {
        SectionClear(s);
        return;
    }
    s->stages = n;
    s->order = order;
}

// The low-pass's poles (a single stage of order 1 or 2) with the numerator of
// a high-pass of unity gain at half the sample rate.
void SectionHighpass(DriveMonitorSection* s, int32_t order, double cutoff) {
    SectionLowpass(s, order, cutoff);
    if (s->stages != 1) return;
    DriveMonitorStage& t = s->stage[0];
    if (t.order == 2) {
        double v = 1.0 + t.feedback[1] - t.feedback[2];
        t.numerator[0] = v / 4.0;
        t.numerator[1] = -v / 2.0;
        t.numerator[2] = v / 4.0;
    } else if (t.order == 1) {
        double v = 1.0 + t.feedback[1];
        t.numerator[0] = v / 2.0;
        t.numerator[1] = -v / 2.0;
    }
}

double StageRun(DriveMonitorStage* t, double x) {
    double y;
    if (t->order == 2) {
        t->state[2] = t->state[1];
        t->state[1] = t->state[0];
        const double w = x + t->feedback[1] * t->state[1] + t->feedback[2] * t->state[2];
        // A non-finite value would stay in the stage for ever.
        t->state[0] = std::isfinite(w) ? w : 0.0;
        y = t->numerator[0] * t->state[0] + t->numerator[1] * t->state[1] + t->numerator[2] * t->state[2];
    } else {
        t->state[1] = t->state[0];
        const double w = x + t->feedback[1] * t->state[1];
        t->state[0] = std::isfinite(w) ? w : 0.0;
        y = t->numerator[0] * t->state[0] + t->numerator[1] * t->state[1];
    }
    return y;
}

double SectionRun(DriveMonitorSection* s, double x) {
    for (int32_t i = 0; i < s->stages; ++i) x = StageRun(&s->stage[i], x);
    return x;
}

// State 1 -> 0, leaving a state the host has set meanwhile (0, or 2 for a new
// schedule) as it is.
void EndSchedule(DriveMonitorRecord* m) {
    int32_t expected = MonitorRunning;
    m->state.compare_exchange_strong(expected, MonitorOff, std::memory_order_relaxed);
}

void SignalIfFree(DriveMonitorRecord* m) {
    if (MutexTryLock(&m->mutex) == 0) {
        CondSignal(&m->event);
        MutexUnlock(&m->mutex);
    }
}

// Fault code k of a report's bits: 1 for the lowest of the four, else 2,
// else 3, else 4.
int32_t ReportChannel(uint32_t bits, uint32_t first) {
    if (bits & first) return 1;
    if (bits & (first << 1)) return 2;
    if (bits & (first << 2)) return 3;
    return 4;
}

}  // namespace

void DriveMonitorCreate(DriveMonitorRecord* m) {
    MutexInit(&m->mutex);
    CondInit(&m->event);
    m->schedule = DriveMonitorSchedule{};
    m->snapshot = DriveMonitorSnapshot{};
    for (int ch = 0; ch < DriveMonitorChannels; ++ch) {
        m->channelFlags[ch].store(0, relaxed);
        m->alarmLevel[ch].store(0.0f, relaxed);
        m->abortLevel[ch].store(0.0f, relaxed);
    }
    for (DriveMonitorSection& s : m->section) SectionClear(&s);
    m->samplePeriod.store(0.0, relaxed);
    m->currentUpFactor.store(0.0, relaxed);
    m->upFactor = m->rampDownFactor = m->shutDownFactor = 0.0;
    m->randomState = 1;
    DriveMonitorReset(m);
}

void DriveMonitorDestroy(DriveMonitorRecord* m) {
    CondDestroy(&m->event);
    MutexDestroy(&m->mutex);
}

void DriveMonitorReset(DriveMonitorRecord* m) {
    m->state.store(0, relaxed);
    m->stopRequest.store(0, relaxed);
    m->holdRequest.store(0, relaxed);
    m->resumeRequest.store(0, relaxed);
    m->abortRequest.store(0, relaxed);
    m->clearRequest.store(0, relaxed);
    m->status.store(0, relaxed);
    m->channelBits.store(0, relaxed);
    m->faultCode.store(0, relaxed);
    m->rampUpSamples = m->holdSamples = m->rampDownSamples = 0;
    m->level.store(0.0, relaxed);
    m->startLevel = 0.0;
    m->targetLevel = 0.0;
    m->elapsedSamples.store(0, relaxed);
    m->active.store(0, std::memory_order_release);
}

void DriveMonitorSeed(DriveMonitorRecord* m, uint32_t seed) { m->randomState = seed; }

int32_t DriveMonitorRandom(DriveMonitorRecord* m) {
    m->randomState = m->randomState * 1103515245u + 12345u;
    return int32_t((m->randomState >> 16) & 0x7FFFu);
}

void DriveMonitorConfigure(DriveMonitorRecord* m, double maxFrequency, double sampleRate) {
    if (m->active.load(std::memory_order_acquire) != 0) return;
    if (MutexTryLock(&m->mutex) != 0) return;  // the host holds it: the next frame tries again
    m->chances.fetch_add(1, std::memory_order_seq_cst);
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
        // Nothing can be generated without a rate; the schedule stays armed.
        MutexUnlock(&m->mutex);
        return;
    }
    DriveMonitorSchedule& d = m->schedule;
    const double fs = sampleRate;

    m->rampUpSamples = PhaseSamples(d.rampUpTime, fs);
    m->holdSamples = PhaseSamples(d.holdTime, fs);
    m->rampDownSamples = PhaseSamples(d.rampDownTime, fs);

    double up = std::pow(DecibelFactor, double(d.rampUpRate) / fs);
    if (!(up >= UpFactorMin)) up = UpFactorMin;
    double down = std::pow(DecibelFactor, double(d.rampDownRate) / fs);
    if (!(down <= RampDownFactorMax)) down = RampDownFactorMax;
    // The shut-down is the monitor's fall under a fault and on a stop: a
    // rate left at 0, one that does not fall or one that is not a number
    // would leave only the clamp's fraction of a dB a second (minutes to
    // silence), and falls at the stop's 40 dB/s instead. A falling rate
    // stands, held to the clamp so that the slowest still moves.
    double shut = d.shutDownRate < 0.0f ? std::pow(DecibelFactor, double(d.shutDownRate) / fs)
                                        : std::pow(DecibelFactor, -StopFallRate / fs);
    if (!(shut <= ShutDownFactorMax)) shut = ShutDownFactorMax;
    m->upFactor = up;
    m->currentUpFactor.store(up, relaxed);
    m->rampDownFactor = down;
    m->shutDownFactor = shut;

    // A negative (or not-a-number) target would drive a level that never
    // fades to zero, keeping the monitor active for good.
    double target = double(d.level);
    if (!(target > 0.0) || !std::isfinite(target)) target = 0.0;
    m->targetLevel = target;
    m->startLevel = target * std::pow(up, -double(m->rampUpSamples));
    m->level.store(0.0, relaxed);
    m->elapsedSamples.store(0, relaxed);
    m->samplePeriod.store(1.0 / fs, relaxed);

    auto clamp = [maxFrequency](float& f, double low) {
        if (!(double(f) >= low)) f = float(low);
        if (double(f) > maxFrequency) f = float(maxFrequency);
    };
    clamp(d.f1, LowestFrequency);
    clamp(d.f2, d.f1);
    clamp(d.f3, d.f2);
    clamp(d.f4, d.f3);
    const double f1 = d.f1, f2 = d.f2, f3 = d.f3, f4 = d.f4;

    SectionHighpass(&m->section[MonitorHighPass1], 2, f1 / fs);
    const int32_t hp2 = d.highPass2Order;
    const bool hp2On = (hp2 == 1 || hp2 == 2) && f2 > f1;
    if (hp2On)
        SectionHighpass(&m->section[MonitorHighPass2], hp2, f2 / fs);
    else
        SectionClear(&m->section[MonitorHighPass2]);
    const int32_t lp1 = d.lowPass1Order;
    const bool lp1Host = lp1 >= 1 && lp1 <= 6 && f3 < f4;
    if (lp1Host)
        SectionLowpass(&m->section[MonitorLowPass1], lp1, f3 / fs);
    else
        SectionLowpass(&m->section[MonitorLowPass1], 6, 1.2 * f4 / fs);
    DriveMonitorSection& lp2 = m->section[MonitorLowPass2];
    SectionLowpass(&lp2, 6, f4 / fs);

    // Power model of the shaped noise per Hz, for a unit level.
    double X[8] = {f1, f1, f1, f1, f4, f4, f4, f4};
    double Y[8];
    for (double& y : Y) y = 2.0 / fs;
    if (hp2On) {
        Y[0] *= std::pow(f1 / f2, 2.0 * hp2);
        X[2] = f2;
        X[1] = std::max(0.6666667 * f2, f1);
        Y[1] = LogLog(X[1], X[0], Y[0], X[2], Y[2]);
        Y[2] = std::max(Y[2] / 2.0, std::sqrt(Y[1] * Y[3]));
        X[3] = std::min(1.5 * f2, f4);
    }
    if (lp1Host) {
        Y[7] *= std::pow(f3 / f4, 2.0 * lp1);
        X[5] = f3;
        X[6] = std::min(1.5 * f3, f4);
        Y[6] = LogLog(X[6], X[5], Y[5], X[7], Y[7]);
        Y[5] = std::max(Y[5] / 2.0, std::sqrt(Y[4] * Y[6]));
        X[4] = 0.6666667 * f3;
        if (X[4] < X[3]) X[3] = X[4] = std::sqrt(f3 * X[2]);
    }
    double power = 0.0;
    for (int i = 0; i < 7; ++i) power += ModelArea(X[i], Y[i], X[i + 1], Y[i + 1]);
    if (power > 0.0 && std::isfinite(power) && lp2.stages > 0) {
        // The whole filter's gain, carried by its first stage.
        double g = 1.0 / std::sqrt(power);
        for (double& b : lp2.stage[0].numerator) b *= g;
    }

    for (DriveMonitorSection& s : m->section) SectionStatesClear(&s);
    m->stopRequest.store(0, relaxed);
    m->holdRequest.store(0, relaxed);
    m->resumeRequest.store(0, relaxed);
    m->abortRequest.store(0, relaxed);
    m->clearRequest.store(0, relaxed);
    m->channelBits.store(0, relaxed);
    m->status.store(0, relaxed);
    m->snapshot = DriveMonitorSnapshot{};

    if (m->state.load(relaxed) != 0) {
        m->state.store(MonitorRunning, relaxed);
        m->status.fetch_or(MonitorActive | MonitorScheduleRunning, relaxed);
        m->active.store(1, std::memory_order_release);
    }
    CondSignal(&m->event);
    MutexUnlock(&m->mutex);
}

void DriveMonitorApply(DriveMonitorRecord* m, float* out, int32_t stride, int32_t count) {
    if (count < 1) return;
    if (m->active.load(std::memory_order_acquire) == 0) {
        // Faded out (or never started): silence, and the generator's state is
        // left to the worker's next configuration.
        for (int32_t i = 0; i < count; ++i) out[int64_t(i) * stride] = 0.0f;
        return;
    }
    std::atomic<int32_t>& status = m->status;
    const uint32_t faults = FaultFlags.load(relaxed);
    // Only a running schedule (state 1) is shut down or ended here: a state of
    // 2 is a new schedule armed while this one still fades, which the next
    // configuration takes up once the output is off.
    bool running = m->state.load(relaxed) == MonitorRunning;
    double step = 0.0;
    double level = m->level.load(relaxed);

    if (faults != 0 || m->stopRequest.load(relaxed) || m->abortRequest.load(relaxed) ||
        (status.load(relaxed) & MonitorModeAbort)) {
        if (running || m->rampDownSamples > 0) {
            if (running) EndSchedule(m);
            running = false;
            m->rampDownSamples = 0;
            if (faults != 0 && !m->stopRequest.load(relaxed) &&
                !(status.load(relaxed) & (MonitorInputAbort | MonitorModeAbort)))
                status.fetch_or(MonitorFaultShutDown, relaxed);
        }
    } else if (running && m->startLevel > level) {
        step = (m->startLevel - level) / count;
        m->startLevel = 0.0;
    } else if (m->holdRequest.load(relaxed) || (status.load(relaxed) & MonitorModeAlarm)) {
        m->currentUpFactor.store(1.0, relaxed);
        m->holdRequest.store(0, relaxed);
        status.fetch_or(MonitorAtLevel, relaxed);
    } else if (m->resumeRequest.load(relaxed)) {
        m->resumeRequest.store(0, relaxed);
        m->currentUpFactor.store(m->upFactor, relaxed);
        status.fetch_and(~(MonitorInputAlarm | MonitorModeAlarm | MonitorAtLevel), relaxed);
    }
    if (!running) {
        m->startLevel = 0.0;
        m->rampUpSamples = 0;
        m->holdSamples = 0;
        status.fetch_and(~MonitorScheduleRunning, relaxed);
    }

    const double target = m->targetLevel;
    int32_t set = 0;
    for (int32_t i = 0; i < count; ++i) {
        // The alarm check may freeze the rise at any time.
        const double upNow = m->currentUpFactor.load(relaxed);
        if (step > 0.0) {
            level += step;
        } else if (m->rampUpSamples > 0) {
            set |= MonitorRampedUp;
            --m->rampUpSamples;
            if (level < target) level *= upNow;
            if (level > target) level = target;
        } else if (m->holdSamples > 0) {
            --m->holdSamples;
            if (level < target) {
                level *= upNow;
                set |= MonitorRampedUp;
            } else {
                set |= MonitorAtLevel;
            }
            if (level > target) level = target;
        } else if (m->rampDownSamples > 0) {
            set |= MonitorRampDown;
            level *= m->rampDownFactor;
            --m->rampDownSamples;
        } else {
            set |= MonitorShutDown;
            level *= m->shutDownFactor;
        }
        double x = DriveMonitorRandom(m) < 16383 ? -level : level;
        for (DriveMonitorSection& s : m->section) x = SectionRun(&s, x);
        out[int64_t(i) * stride] = float(x);
    }
    if (set) status.fetch_or(set, relaxed);

    // The output ends with a fade over the block once the level is tiny. Not
    // while the ramp-up or hold still run: a schedule without a ramp-down
    // that starts below the fade level would otherwise end in its first block.
    const bool scheduleOver = !running || (m->rampUpSamples <= 0 && m->holdSamples <= 0);
    if (m->rampDownSamples <= 0 && scheduleOver && level > 0.0 && level < FadeLevel) {
        for (int32_t j = 0; j < count; ++j) out[int64_t(j) * stride] *= float(1.0 - double(j) / count);
        level = 0.0;
        for (DriveMonitorSection& s : m->section) SectionStatesClear(&s);
        status.fetch_or(MonitorShutDown, relaxed);
    }
    if (running && m->rampUpSamples <= 0 && m->holdSamples <= 0 && m->rampDownSamples <= 0) {
        EndSchedule(m);
        running = false;
        status.fetch_and(~MonitorScheduleRunning, relaxed);
    }
    m->level.store(level, relaxed);
    if (m->state.load(relaxed) != MonitorRunning && level == 0.0) {
        status.fetch_and(~MonitorActive, relaxed);
        m->startLevel = 0.0;
        m->active.store(0, std::memory_order_release);
        SignalIfFree(m);
    }
}

void DriveMonitorCheckInputs(DriveMonitorRecord* m, int32_t driveOn, const float* const channels[4],
                             int32_t offset, int32_t count) {
    if (count < 1) return;
    float rms[DriveMonitorChannels];
    std::atomic<int32_t>& status = m->status;
    for (int ch = 0; ch < DriveMonitorChannels; ++ch) {
        long double sum = 0.0L;
        const float* x = channels[ch] + offset;
        for (int32_t i = 0; i < count; ++i) sum += (long double)x[i] * x[i];
        double r = double(std::sqrt(sum / count));
        rms[ch] = float(r);
        const int32_t flags = m->channelFlags[ch].load(relaxed);
        if (!(status.load(relaxed) & MonitorActive) || flags == 0) continue;
        // A reading that is not finite aborts, as a broken input must not
        // leave the drive running unwatched.
        if (FaultOverLimit(r, double(m->abortLevel[ch].load(relaxed)))) {
            FaultFlags.fetch_or(FaultMonitorAbort, std::memory_order_acq_rel);
            int32_t none = 0;
            FaultChannel.compare_exchange_strong(none, FaultChannelOf(m->unit.load(relaxed), ch), relaxed);
            m->channelBits.fetch_or(0x1000 << ch, relaxed);
            status.fetch_or(MonitorInputAbort, relaxed);
        } else if ((flags & 2) && r > double(m->alarmLevel[ch].load(relaxed))) {
            m->currentUpFactor.store(1.0, relaxed);
            m->channelBits.fetch_or(0x100 << ch, relaxed);
            status.fetch_or(MonitorInputAlarm | MonitorAtLevel, relaxed);
        }
    }
    if (!(status.load(relaxed) & MonitorShutDown)) {
        m->elapsedSamples.fetch_add(count, relaxed);
    } else if (driveOn == 0 && m->level.load(relaxed) == 0.0) {
        if (m->abortRequest.load(relaxed)) {
            status.fetch_and(~0xF00, relaxed);
            status.fetch_or(MonitorAbortAcknowledged, relaxed);
            m->abortRequest.store(0, relaxed);
        }
        if (m->clearRequest.load(relaxed)) {
            status.store(0, relaxed);
            m->channelBits.store(0, relaxed);
            m->faultCode.store(0, relaxed);
            m->clearRequest.store(0, relaxed);
        }
    }
    if (MutexTryLock(&m->mutex) == 0) {
        DriveMonitorSnapshot& s = m->snapshot;
        s.status = status.load(relaxed);
        s.channelBits = m->channelBits.load(relaxed);
        s.faultCode = m->faultCode.load(relaxed);
        s.elapsed = float(double(m->elapsedSamples.load(relaxed)) * m->samplePeriod.load(relaxed));
        s.level = float(m->level.load(relaxed));
        for (int ch = 0; ch < DriveMonitorChannels; ++ch) s.rms[ch] = rms[ch];
        CondSignal(&m->event);
        MutexUnlock(&m->mutex);
    }
}

void DriveMonitorUnitReport(DriveMonitorRecord* m, int32_t unit, uint32_t flags) {
    if (flags & 0xF00u) {
        m->status.fetch_or(MonitorModeAlarm, relaxed);
        m->faultCode.store(4 * unit + ReportChannel(flags, 0x100u), relaxed);
    }
    if (flags & 0xF000u) {
        uint32_t none = 0;
        FaultFlags.compare_exchange_strong(none, FaultMonitorLimit, std::memory_order_acq_rel);
        m->status.fetch_or(MonitorModeAbort, relaxed);
        m->faultCode.store(4 * unit + ReportChannel(flags, 0x1000u), relaxed);
    }
}

namespace {

// Waits on the event until active equals `want`, 4 s have passed, or one wait
// of 1 s runs out.
void WaitActiveWord(DriveMonitorRecord* m, int32_t want) {
    const uint32_t start = TimeMicros();
    while ((m->active.load(std::memory_order_acquire) != 0) != (want != 0)) {
        if (TimeMicros() - start >= 4000000u) break;
        Deadline d = DeadlineAfter(1);
        if (CondTimedWait(&m->event, &m->mutex, &d) == WaitTimedOut) break;
    }
}

}  // namespace

int32_t DriveMonitorWaitActive(DriveMonitorRecord* m, uint32_t chances) {
    // At least the second of old; after it, while a mode's worker that takes
    // schedules up has not yet had a frame to do it in and the stream moves.
    HandOverWait wait;
    HandOverWaitBeginNow(&wait, DriveMonitorArmMinimumMicros, chances);
    while (m->active.load(std::memory_order_acquire) == 0) {
        TimeValue now = TimeNow();
        int32_t ns = now.microseconds * 1000 + HandOverSliceMillis * 1000000;
        Deadline d{now.seconds + ns / 1000000000, ns % 1000000000};
        CondTimedWait(&m->event, &m->mutex, &d);
        if (m->active.load(std::memory_order_acquire) != 0) break;
        // No mode runs, or the system check (which plays no monitor drive):
        // nothing will take the schedule up while this command waits.
        const int32_t owner = OutputOwnerNow();
        if ((owner == OutputFree || owner == OutputSyscheck) &&
            TimeMicros() - wait.begun >= DriveMonitorArmMinimumMicros)
            break;
        if (HandOverWaitCheckNow(&wait, m->chances.load(std::memory_order_seq_cst)) != HandOverGoesOn) break;
    }
    return m->active.load(std::memory_order_acquire);
}

int32_t DriveMonitorWaitIdle(DriveMonitorRecord* m) {
    WaitActiveWord(m, 0);
    return m->active.load(std::memory_order_acquire) == 0 ? 1 : 0;
}

void DriveMonitorSnapshotWrite(const DriveMonitorSnapshot* s, char* out) {
    PutI32(out + 0, s->status);
    PutI32(out + 4, s->channelBits);
    PutI32(out + 8, s->faultCode);
    PutF32(out + 12, s->elapsed);
    PutF32(out + 16, s->level);
    for (int ch = 0; ch < DriveMonitorChannels; ++ch) PutF32(out + 20 + 4 * ch, s->rms[ch]);
}

int32_t DriveMonitorHostCommand(DriveMonitorRecord* m, uint32_t code, const uint32_t* w, char* payload,
                                int32_t capacity, uint32_t* length) {
    *length = 0;
    switch (code) {
        case DriveMonitorSetLimitsCode:
            if (MutexLock(&m->mutex) != 0) return 0;
            for (int ch = 0; ch < DriveMonitorChannels; ++ch) {
                m->channelFlags[ch].store(IntOf(w[ch]), relaxed);
                m->alarmLevel[ch].store(FloatOf(w[4 + ch]), relaxed);
                m->abortLevel[ch].store(FloatOf(w[8 + ch]), relaxed);
            }
            MutexUnlock(&m->mutex);
            return 1;
        case DriveMonitorArmCode: {
            if (MutexLock(&m->mutex) != 0) return 0;
            m->state.store(MonitorOff, relaxed);
            DriveMonitorWaitIdle(m);
            m->holdRequest.store(0, relaxed);
            m->resumeRequest.store(0, relaxed);
            m->abortRequest.store(0, relaxed);
            m->clearRequest.store(0, relaxed);
            DriveMonitorSchedule& d = m->schedule;
            float* times[] = {&d.rampUpTime, &d.holdTime,     &d.rampDownTime, &d.rampUpRate,
                              &d.level,      &d.rampDownRate, &d.shutDownRate, &d.f1,
                              &d.f2,         &d.f3,           &d.f4};
            for (int k = 0; k < 11; ++k) *times[k] = FloatOf(w[k]);
            d.highPass2Order = IntOf(w[11]);
            d.lowPass1Order = IntOf(w[12]);
            // Under the lock: every chance counted from here on saw the schedule.
            const uint32_t chances = m->chances.load(std::memory_order_seq_cst);
            m->state.store(MonitorArmed, relaxed);
            // 0: armed, not yet taken up; the schedule stays armed.
            int32_t result = DriveMonitorWaitActive(m, chances);
            MutexUnlock(&m->mutex);
            return result;
        }
        case DriveMonitorReadCode:
            if (capacity < DriveMonitorSnapshotBytes || MutexLock(&m->mutex) != 0) return 0;
            DriveMonitorSnapshotWrite(&m->snapshot, payload);
            MutexUnlock(&m->mutex);
            *length = DriveMonitorSnapshotBytes;
            return 1;
        case DriveMonitorHoldCode:
            m->holdRequest.store(1, relaxed);
            return 0;
        case DriveMonitorSkipCode:
            m->state.store(MonitorOff, relaxed);
            return 0;
        case DriveMonitorStopCode:
            m->stopRequest.store(1, relaxed);
            if (m->active.load(std::memory_order_acquire) && MutexLock(&m->mutex) == 0) {
                DriveMonitorWaitIdle(m);
                MutexUnlock(&m->mutex);
            }
            return 0;
        case DriveMonitorClearCode:
            m->clearRequest.store(1, relaxed);
            return 0;
        case DriveMonitorAbortCode:
            m->abortRequest.store(1, relaxed);
            return 0;
        case DriveMonitorResumeCode:
            m->resumeRequest.store(1, relaxed);
            return 0;
        default:
            return -1;
    }
}

// The auxiliary output generator and the limit-line evaluation of the sweep
// thread.
#include "modes/sine/SineAuxOutput.h"

#include <algorithm>
#include <cmath>

#include "core/Process.h"
#include "modes/sine/Sine.h"

namespace {

constexpr double FrequencyFloor = 0.01;  // a line's point frequency below counts as this
constexpr double LevelFloorLog = 1e-40;  // a line's level below counts as this (power law)
constexpr double TwentyDBPerSecond = 1.12201845430196;  // 10^(1/20): raised to 20 F / fs, +20 dB/s

bool HasAmplitude(int32_t type) {
    return type == AuxSine || type == AuxLockedSine || type == AuxSquare || type == AuxLockedSquare ||
           type == AuxPulses || type == AuxLockedPulses;
}

bool Locked(int32_t type) {
    return type == AuxLockedSine || type == AuxLockedSquare || type == AuxLockedPulses;
}

// A sample count from a host time, bounded before it becomes an integer.
int32_t Samples(double v, int32_t limit) {
    if (!(v >= 1.0)) return 1;  // also a value that is not a number
    if (v >= double(limit)) return limit;
    return int32_t(v);
}

// Position 0..256 into a table oscillator.
TableOscillator AtPhase(double ph) {
    TableOscillator o;
    double whole = std::floor(ph);
    o.index = int32_t(whole) & 255;
    o.fraction = float(ph - whole);
    if (o.fraction >= 1.0f) {
        o.fraction = 0.0f;
        o.index = (o.index + 1) & 255;
    }
    return o;
}

// Into the float range before the conversion.
float ToFloat(double v) {
    constexpr double Largest = 3.0e38;
    return float(std::clamp(v, -Largest, Largest));
}

double Wrap256(double ph) {
    ph -= 256.0 * std::floor(ph / 256.0);
    return ph >= 256.0 ? 0.0 : ph;  // rounding of a value just below 0
}

// The free-running types' increment: (p6 f + p5) x 256 / fs, a negative or
// broken one counts as 0.
double OwnIncrement(const SineAux* g, double f, double fs) {
    double h = (g->scale * f + g->offset) * 256.0 / fs;
    return h > 0.0 && std::isfinite(h) ? h : 0.0;
}

// Where the phase moved from prev to ph (both 0..256) by a step of h table
// steps: whether it crossed the edge at 0 (wrap) or at 128, and how far past
// the edge it now is.
struct Crossing {
    bool wrap = false;    // crossed 0
    bool half = false;    // crossed 128
    double position = 0;  // distance past the edge crossed
};

Crossing Cross(double prev, double ph, double h) {
    Crossing c;
    if (h >= 0.0) {
        if (prev + h >= 256.0 || ph < prev - 128.0) {
            c.wrap = true;
            c.position = ph;
        } else if (prev < 128.0 && ph >= 128.0) {
            c.half = true;
            c.position = ph - 128.0;
        }
    } else {
        if (prev + h < 0.0 || ph > prev + 128.0) {
            c.wrap = true;
            c.position = 256.0 - ph;
        } else if (prev >= 128.0 && ph < 128.0) {
            c.half = true;
            c.position = 128.0 - ph;
        }
    }
    return c;
}

// The square wave's sample: +a in the first half, -a in the second; in the
// sample whose step crossed an edge, the level moves across it in proportion
// to the part of the step after the edge.
double Square(double a, double ph, const Crossing& c, double width) {
    const double now = ph < 128.0 ? a : -a;
    if (!(c.wrap || c.half) || !(width > 0.0)) return now;
    double after = std::clamp(c.position / width, 0.0, 1.0);
    return now * after - now * (1.0 - after);
}

// The pulse train's sample: a new pulse at the first wrap at least P samples
// after the last start; W samples long, the start sample in proportion.
double Pulse(SineAux* g, const Crossing& c, double width) {
    const double a = g->amplitude;
    const bool inverted = g->flag != 0;
    if (g->sinceStart < int64_t(AuxPulsePeriodMax)) ++g->sinceStart;
    if (c.wrap && g->sinceStart >= g->period) {
        g->sinceStart = 0;
        double part = width > 0.0 ? std::clamp(c.position / width, 0.0, 1.0) : 0.0;
        return inverted ? a * part : a * (1.0 - part);
    }
    const bool during = g->sinceStart < g->width;
    return during != inverted ? a : 0.0;
}

}  // namespace

double SineAuxLockedPhase(double p5, double p6, int32_t pd, double xd) {
    double ph = (p5 * 256.0 / 360.0 + xd) * p6 + double(pd) * p6;
    if (!std::isfinite(ph)) return 0.0;
    return Wrap256(ph);
}

void SineAuxTake(SineAux* g, int32_t type, int32_t flag, const double p[5], double fs) {
    bool finite = std::isfinite(fs) && fs > 0.0;
    for (int i = 0; i < 5; ++i) finite = finite && std::isfinite(p[i]);
    if (!finite) {
        // A broken setting never reaches the output: the generator falls silent.
        g->type = 0;
        g->flag = 0;
        g->offset = g->scale = g->target = 0.0;
        return;
    }
    g->type = type;
    g->flag = flag != 0 ? 1 : 0;
    g->offset = p[0];
    g->scale = p[1];
    g->target = p[2];
    const double repetition = p[3], widthMs = p[4];
    g->width = Samples(std::ceil(widthMs * 0.001 * fs), AuxPulseWidthMax);
    double period = repetition > 0.0 ? std::ceil(fs / repetition) : std::ceil(widthMs * 0.002 * fs);
    int32_t P = Samples(period, AuxPulsePeriodMax);
    int32_t raised = Samples(std::ceil(1.11111 * double(g->width)), AuxPulsePeriodMax);
    if (P < raised) P = raised;
    if (g->width >= P) P = g->width + 1;
    g->period = P;
    g->sinceStart = P;  // the first wrap starts a pulse
}

void SineAuxFrame(SineAux* g, double fs, int32_t frame) {
    if (!HasAmplitude(g->type) || frame < 1) {
        g->amplitude = 0.0;
        g->amplitudeStep = 0.0;
        return;
    }
    const double a = g->amplitude, p7 = g->target;
    if (a < p7) {
        if (a < double(LevelFloor)) {
            g->amplitude = std::min(double(LevelFloor), p7);
            g->amplitudeStep = 0.0;
            return;
        }
        double end = std::min(a * std::pow(TwentyDBPerSecond, 20.0 * double(frame) / fs), p7);
        g->amplitudeStep = (end - a) / double(frame);
    } else {
        g->amplitudeStep = (p7 - a) / double(frame);
    }
}

float SineAuxSample(SineAux* g, double f, const TableOscillator* drive, double driveIncrement, double fs) {
    double out = 0.0;
    const double a = g->amplitude;
    switch (g->type) {
    case AuxSine: {
        float s, c;
        OscillatorSample(&g->phase, &s, &c);
        out = a * double(s);
        OscillatorAdvance(&g->phase, float(std::fmod(OwnIncrement(g, f, fs), 256.0)));
        break;
    }
    case AuxLevel:
    case AuxLevelToo:
        out = g->offset + g->scale * (f - g->frequencyOffset);
        break;
    case AuxSquare:
    case AuxPulses: {
        const double h = OwnIncrement(g, f, fs);
        const double prev = double(g->phase.index) + double(g->phase.fraction);
        OscillatorAdvance(&g->phase, float(std::fmod(h, 256.0)));
        const double ph = double(g->phase.index) + double(g->phase.fraction);
        Crossing c = Cross(prev, ph, h);
        out = g->type == AuxSquare ? Square(a, ph, c, h) : Pulse(g, c, h);
        break;
    }
    case AuxLockedSine:
    case AuxLockedSquare:
    case AuxLockedPulses: {
        const double ph = SineAuxLockedPhase(g->offset, g->scale, drive->index, double(drive->fraction));
        if (g->type == AuxLockedSine) {
            TableOscillator o = AtPhase(ph);
            float s, c;
            OscillatorSample(&o, &s, &c);
            out = a * double(s);
        } else {
            // The locked phase moves by p6 times the drive's increment; the
            // edge is as wide as that step.
            double h = g->scale * driveIncrement;
            if (!std::isfinite(h)) h = 0.0;
            Crossing c;
            if (g->lockedPrevious >= 0.0) c = Cross(g->lockedPrevious, ph, h);
            out = g->type == AuxLockedSquare ? Square(a, ph, c, std::fabs(h)) : Pulse(g, c, std::fabs(h));
        }
        g->lockedPrevious = ph;
        break;
    }
    default:
        break;
    }
    if (Locked(g->type) == false) g->lockedPrevious = -1.0;
    g->amplitude += g->amplitudeStep;
    return std::isfinite(out) ? ToFloat(out) : 0.0f;
}

double SineLineValue(SineLimitLine* line, double l) {
    const int32_t m = line->count.load(std::memory_order_acquire);
    if (m < 2 || !(l > 0.0) || line->frequency == nullptr) return 0.0;
    const float* fr = line->frequency;
    int32_t s = line->lastSegment;
    if (s < 0 || s > m - 2) s = 0;
    // From the last segment found: back while l is below its start, on while
    // above its end. Bounded, so a table whose frequencies do not ascend ends
    // the search too.
    for (int32_t steps = 0; steps < m; ++steps) {
        if (l < fr[s] && s > 0)
            --s;
        else if (l > fr[s + 1] && s < m - 2)
            ++s;
        else
            break;
    }
    line->lastSegment = s;
    if (!(l >= fr[s] && l <= fr[s + 1])) return 0.0;  // outside the points

    const double f0 = std::max(double(fr[s]), FrequencyFloor), f1 = std::max(double(fr[s + 1]), FrequencyFloor);
    double A0 = line->level[s], A1 = line->level[s + 1];
    const bool flat = f1 == f0;
    double value;
    switch (line->law[s]) {
    case 2: {
        A0 = std::max(A0, LevelFloorLog);
        A1 = std::max(A1, LevelFloorLog);
        double g = flat ? 0.0 : (std::log(A1) - std::log(A0)) / (std::log(f1) - std::log(f0));
        double c = std::log(A0) - g * std::log(f0);
        value = std::exp(c + g * std::log(l));
        break;
    }
    case 4:
    case 5:
    case 6: {
        const int32_t law = line->law[s];
        if (law == 5) {
            A0 /= f0;
            A1 /= f1;
        } else if (law == 6) {
            A0 /= f0 * f0;
            A1 /= f1 * f1;
        }
        double g = flat ? 0.0 : (A1 - A0) / (f1 - f0);
        double c = A0 - g * f0;
        value = c + g * l;
        if (law == 5) value *= l;
        if (law == 6) value *= l * l;
        break;
    }
    default:
        value = 0.0;
        break;
    }
    return std::isfinite(value) ? value : 0.0;
}

void SineLimitLinesEvaluate(SineSweep* s, double l, float upper[], float lower[]) {
    if (MutexTryLock(&s->lineMutex) == LockBusy) return;
    for (int32_t j = 0; j < SineLineChannels; ++j) {
        bool up = s->io->upperLineKind[j].load(std::memory_order_acquire) != LineNone;
        bool low = s->io->lowerLineKind[j].load(std::memory_order_acquire) != LineNone;
        upper[j] = up ? ToFloat(SineLineValue(&s->upperLines[j], l)) : 0.0f;
        lower[j] = low ? ToFloat(SineLineValue(&s->lowerLines[j], l)) : 0.0f;
    }
    MutexUnlock(&s->lineMutex);
}

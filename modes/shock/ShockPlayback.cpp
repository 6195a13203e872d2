// The shock mode's rules as functions of their inputs: configuration, ring
// sizes, the start delay of a timed play, the level trigger, the capture
// geometry and the cutting of drive frames.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/IIR.h"
#include "modes/chain/Chain.h"
#include "modes/shock/Shock.h"

bool ShockConfigure(ShockConfiguration* c, const CommandHeader* h) {
    float word = h->FloatWord(3);
    // A rate that is not a number passes both bounds and would poison every
    // rate derived from it; an infinite one is no rate either.
    if (!std::isfinite(word)) return false;
    double rate = double(word);
    if (rate < ShockRateMin) rate = ShockRateMin;
    if (rate > ShockRateMax) rate = ShockRateMax;
    int64_t N = std::max<int64_t>(h->IntWord(5), 1);
    int64_t B = std::max<int64_t>(h->IntWord(6), ShockFrameLengthMin);
    if (N % B != 0) N = N + B - N % B;
    // A configuration whose start cannot be counted in 32 bits would
    // overflow the ring arithmetic, or ask for more memory than the start
    // may take and end the process on host input.
    if (!ShockStartFits(rate, B, N)) return false;
    c->rate = rate;
    c->N = int32_t(N);
    c->B = int32_t(B);
    c->packet = h->IntWord(7);
    c->highest = float(h->IntWord(4));
    return true;
}

ShockRingSize ShockRingSizes(double rate, int64_t B, int64_t N) {
    ShockRingSize r{};
    if (B < 1) B = 1;
    int64_t P = 3 * B;
    double need = 5.0 * rate;
    if (double(P) < need) {
        int64_t j = int64_t(std::ceil((need - double(P)) / double(B)));
        P += j * B;
        while (double(P) < need) P += B;
    }
    r.history = P;
    r.length = P + N;
    return r;
}

int64_t ShockStartBytes(double rate, int64_t B, int64_t N) {
    // Bounded first, so that no product below can overflow 64 bits.
    if (B < 1 || N < 1 || B > ShockStartBytesMax || N > ShockStartBytesMax) return -1;
    const ShockRingSize r = ShockRingSizes(rate, B, N);
    const int64_t f = int64_t(sizeof(float));
    int64_t bytes = ShockChannels * r.length * f;                      // capture rings
    bytes += 2 * N * f;                                                // primary and secondary waveforms
    bytes += (r.length / B) * int64_t(sizeof(uint32_t));               // ring-frame stamps
    bytes += 2 * (ShockChannels + 2) * B * f;                          // per slot: inputs, drive, auxiliary
    bytes += 2 * (B + int64_t(ChainFIRTapsPerFactor)) * f + ShockChainFixedBytes;  // the chain's drive and auxiliary blocks, the rest
    return bytes;
}

bool ShockStartFits(double rate, int64_t B, int64_t N) {
    const int64_t bytes = ShockStartBytes(rate, B, N);
    return bytes >= 0 && bytes <= ShockStartBytesMax;
}

ShockDelay ShockStartDelay(uint32_t startTime, uint32_t frameStamp, double rate, int32_t K) {
    ShockDelay out{0, 0.0};
    if (startTime == 0) return out;
    int32_t D = int32_t(startTime - frameStamp);  // later by the signed 32-bit difference
    if (D < 0) return out;
    double t = double(D) * rate / ShockTicksPerSecond;
    if (K > 1) {
        double d = std::ceil(t);
        out.d = int64_t(d);
        out.f = d - t;
    } else {
        out.d = int64_t(ShockRound(t));
    }
    return out;
}

int32_t ShockStartSteps(int32_t K, double f) {
    double steps = ShockRound(double(K) * f);
    if (!(steps >= 0.0)) return 0;
    if (steps > double(K)) return K;
    return int32_t(steps);
}

void ShockTriggerArm(ShockTrigger* t, int32_t mode, float level, int32_t preLength) {
    t->mode = mode;
    t->level = level;
    t->preLength = std::max(preLength, 0);
    t->preCount = 0;
    // The counter saturates at +-20 anyway; starting it within that range
    // keeps every later step in range (a mode near the 32-bit limits would
    // otherwise overflow and turn a rising trigger into a falling one).
    t->counter = std::clamp(mode, -20, 20);
    if (mode == 0) {
        t->counter = 1;
        t->level = std::fabs(level);
    }
}

bool ShockTriggerStep(ShockTrigger* t, float v) {
    int32_t s = t->counter;
    if (s == 0) return false;
    if (t->mode == 0) v = std::fabs(v);
    if (int64_t(t->preCount) + 1 <= int64_t(t->preLength)) {
        t->preCount += 1;
        return false;
    }
    t->preCount = t->preLength;
    const float Lt = t->level;
    if (s > 0) {
        if (v >= Lt) {
            if (s > 10) {
                t->counter = 0;
                return true;
            }
            s = 1;
        } else {
            s += 1;
            if (s > 20)
                s = 20;
            else if ((Lt > 0.0f && v < 0.9f * Lt) || (Lt < 0.0f && v < 1.1f * Lt))
                s = 20;
        }
    } else {
        if (v <= Lt) {
            if (s < -10) {
                t->counter = 0;
                return true;
            }
            s = -1;
        } else {
            s -= 1;
            if (s < -20)
                s = -20;
            else if ((Lt > 0.0f && v > 1.1f * Lt) || (Lt < 0.0f && v > 0.9f * Lt))
                s = -20;
        }
    }
    t->counter = s;
    return false;
}

ShockCapture ShockTriggerCapture(int64_t p, int32_t preLength, int32_t RL, int32_t B) {
    ShockCapture c{};
    int64_t cs = p - int64_t(std::max(preLength, 0));
    if (cs < 0) cs += RL;
    if (cs < 0) {
        c.start = 0;
        c.end = -2 * B;
        return c;
    }
    int64_t ce = cs - 2 * int64_t(B);
    if (ce < 0) ce += RL;
    c.start = int32_t(cs);
    c.end = int32_t(ce);
    return c;
}

bool ShockCaptureComplete(bool fired, int32_t w, int32_t cs, int32_t ce, int32_t RL, int32_t B) {
    if (fired) return false;
    bool afterEnd = w > ce && (w < cs || cs < 2 * B);
    bool beforeStart = w < cs && ce > RL - 2 * B;
    return afterEnd || beforeStart;
}

namespace {

int64_t Modulo(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// round(ticks per sample) as a whole tick count.
int64_t TicksPerSample(double rate) {
    return int64_t(ShockRound(ShockTicksPerSecond / rate));
}

}  // namespace

uint32_t ShockPositionTime(const uint32_t* stamps, int32_t cs, int32_t B, double rate) {
    return uint32_t(TicksPerSample(rate) * int64_t(cs % B)) + stamps[cs / B];
}

ShockCaptureAtTime ShockCaptureSearch(const uint32_t* stamps, int32_t ringFrame, int32_t RL, int32_t B,
                                      uint32_t T, double rate) {
    const int32_t F = RL / B;
    int32_t b = int32_t(Modulo(int64_t(ringFrame) - 1, F));
    int32_t e = int32_t(stamps[b] - T);  // signed 32-bit difference: later is positive
    while (b != ringFrame && stamps[b] != 0 && e > 0) {
        b = int32_t(Modulo(int64_t(b) - 1, F));
        e = int32_t(stamps[b] - T);
    }
    ShockCaptureAtTime c{};
    int64_t cs;
    if (stamps[b] == 0) {
        b = int32_t(Modulo(int64_t(b) + 1, F));
        cs = int64_t(b) * B;
        c.time = stamps[b];
    } else if (b == ringFrame) {
        b = int32_t(Modulo(int64_t(b) + 2, F));
        cs = int64_t(b) * B;
        c.time = stamps[b];
    } else {
        // -e in double: e may be the most negative 32-bit value.
        int64_t m = int64_t(ShockRound(-double(e) * rate / ShockTicksPerSecond));
        cs = Modulo(int64_t(b) * B + m, RL);
        c.time = uint32_t(TicksPerSample(rate) * m) + stamps[b];
    }
    int64_t ce = cs - 2 * int64_t(B);
    if (ce < 0) ce += RL;
    c.start = int32_t(cs);
    c.end = int32_t(ce);
    return c;
}

bool ShockCutFrame(const float* wave, int32_t N, int64_t q, float* out, int32_t B) {
    const size_t bytes = sizeof(float) * size_t(B);
    if (q <= -int64_t(B) || q >= N) {
        std::memset(out, 0, bytes);
        return false;
    }
    if (q < 0) {
        int32_t lead = int32_t(-q);
        std::memset(out, 0, sizeof(float) * size_t(lead));
        std::memcpy(out + lead, wave, sizeof(float) * size_t(B - lead));
        return true;
    }
    int64_t r = int64_t(N) - q;
    if (r >= B) {
        std::memcpy(out, wave + q, bytes);
    } else {
        std::memcpy(out, wave + q, sizeof(float) * size_t(r));
        std::memset(out + r, 0, sizeof(float) * size_t(B - r));
    }
    return true;
}

void ShockTriggerFilterDesign(ShockTriggerFilter* f, const ShockFilterSetting* setting, double rate) {
    *f = ShockTriggerFilter{};
    int32_t order = setting->order.load(std::memory_order_relaxed);
    if (order < 1 || order > ShockFilterOrderMax) return;
    double numerator[ShockFilterCoefficients];
    double denominator[ShockFilterCoefficients];
    for (int i = 0; i < ShockFilterCoefficients; ++i) {
        numerator[i] = setting->numerator[i].load(std::memory_order_relaxed);
        denominator[i] = setting->denominator[i].load(std::memory_order_relaxed);
    }
    double cutoff = setting->cutoff.load(std::memory_order_relaxed) / rate;
    f->order = DesignIIRLowpass(f->feedForward, f->feedback, numerator, denominator, order, cutoff);
}

float ShockTriggerFilterStep(ShockTriggerFilter* f, float v) {
    const int32_t n = f->order;
    if (n < 1) return v;
    double* w = f->state;
    for (int32_t k = n; k >= 1; --k) w[k] = w[k - 1];
    double acc = double(v);
    for (int32_t k = 1; k <= n; ++k) acc = double(float(acc + f->feedback[k] * w[k]));
    if (!std::isfinite(acc)) acc = 0.0;
    w[0] = acc;
    double y = double(float(f->feedForward[0] * w[0]));
    for (int32_t k = 1; k <= n; ++k) y = double(float(y + f->feedForward[k] * w[k]));
    return float(y);
}

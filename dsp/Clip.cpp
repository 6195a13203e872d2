#include "dsp/Clip.h"

#include <cmath>
#include <cstring>

void SoftClip(float* values, int32_t count, float c) {
    if (!(c > 0)) {
        // The quartic needs a positive limit; with c <= 0 the comparisons
        // below would drive every sample to full scale of either sign.
        for (int32_t i = 0; i < count; ++i) values[i] = 0.0f;
        return;
    }
    const float knee = 0.8f * c;
    const float top = 1.6f * c;
    const float k = 0.48828125f / (c * c * c);
    // For a limit so small that c^3 underflows, k is infinite; the same curve
    // is then formed from the ratio to c.
    const bool scaled = !std::isfinite(k);
    for (int32_t i = 0; i < count; ++i) {
        const float v = values[i];
        if (v > knee) {
            if (v >= top) {
                values[i] = c;
            } else {
                const float d = scaled ? (top - v) / c : top - v;
                const float d4 = d * d * d * d;
                values[i] = scaled ? c * (1.0f - 0.48828125f * d4) : c - k * d4;
            }
        } else if (v < -knee) {
            if (v <= -top) {
                values[i] = -c;
            } else {
                const float d = scaled ? (v + top) / c : v + top;
                const float d4 = d * d * d * d;
                values[i] = scaled ? -c * (1.0f - 0.48828125f * d4) : -c + k * d4;
            }
        }
    }
}

namespace {

struct PeakLimits {
    float c;  // limit
    float T;  // 0.9c: an excursion starts beyond it
    float K;  // 1.1c: beyond it the extreme lands on c exactly
    float G;  // 2.5/c: knee curvature
};

// Scales the window around the extreme at p so that it lands on its target.
void ReduceExtreme(float* buffer, int32_t B, int32_t p, bool positive, const PeakLimits& L, const float* window,
                   int32_t W) {
    const float P = buffer[p];
    if (P == 0.0f) return;  // nothing to scale (and 1 - d/P would be infinite)
    float d;
    if (positive) {
        const float t = L.K - P;
        d = (P > L.K) ? L.c : L.c - L.G * (t * t);
    } else {
        const float t = P + L.K;
        d = (P < -L.K) ? -L.c : -(L.c - L.G * (t * t));
    }
    const float D = 1.0f - d / P;
    const int32_t h = (W - 1) / 2;
    for (int32_t l = 0; l < W; ++l) {
        const int32_t at = p - h + l;
        // Stay inside the buffer whatever the window length.
        if (at >= 0 && at < B) buffer[at] = buffer[at] * (1.0f + D * window[l]);
    }
}

}  // namespace

bool PeakReduce(float* block, int32_t n, float* buffer, int32_t B, float c, const float* window, int32_t W) {
    if (block == nullptr || buffer == nullptr || window == nullptr || n < 0 || B < n || W < 1 || W > B) return false;

    PeakLimits L;
    L.c = c;
    L.G = 2.5f / c;
    if (!(c > 0) || !std::isfinite(L.G)) {
        // A limit at or below zero (or too small to divide by) would start
        // excursions at zero samples and divide by them: take it as 0.
        L.c = 0.0f;
        L.G = 0.0f;
    }
    L.T = 0.9f * L.c;
    L.K = 1.1f * L.c;

    std::memcpy(buffer + (B - n), block, sizeof(float) * size_t(n));

    const int32_t h = (W - 1) / 2;
    bool upActive = false, downActive = false;
    int32_t o = 0, t = 0;  // positive excursion: extreme, start
    int32_t m = 0, u = 0;  // negative excursion: extreme, start
    for (int32_t i = h; i <= B - h - 1; ++i) {
        const float v = buffer[i];
        if (!upActive) {
            if (v > L.T) {
                upActive = true;
                o = t = i;
            }
        } else if (v < L.T || i - t > h) {
            ReduceExtreme(buffer, B, o, true, L, window, W);
            upActive = false;
        } else if (v > buffer[o]) {
            o = i;
        }

        const float x = buffer[i];
        if (!downActive) {
            if (x < -L.T) {
                downActive = true;
                m = u = i;
            }
        } else if (x > -L.T || i - u > h) {
            ReduceExtreme(buffer, B, m, false, L, window, W);
            downActive = false;
        } else if (x < buffer[m]) {
            m = i;
        }
    }

    std::memcpy(block, buffer, sizeof(float) * size_t(n));
    std::memmove(buffer, buffer + n, sizeof(float) * size_t(B - n));
    return true;
}

#include "modes/random/RandomGenerator.h"

#include <cmath>
#include <ctime>
#include <random>

namespace {

constexpr uint32_t LcgMultiplier = 1664525u;
constexpr uint32_t LcgIncrement = 1013904223u;

// Coefficients of the rational inverse error function: the central form
// x (a1 + a2 z + a3 z^2 + a4 z^3) / (1 + b1 z + ... + b4 z^4) with z = x^2, and
// the tail form (c1 + c2 t + c3 t^2 + c4 t^3) / (1 + d1 t + d2 t^2) with
// t = sqrt(-ln((1 - x)/2)).
constexpr float a1 = 0.886226899f, a2 = -1.645349621f, a3 = 0.914624893f, a4 = -0.140543331f;
constexpr float b1 = -2.118377725f, b2 = 1.442710462f, b3 = -0.329097515f, b4 = 0.012229801f;
constexpr float c1 = -1.970840454f, c2 = -1.624906493f, c3 = 3.429567803f, c4 = 1.641345311f;
constexpr float d1 = 3.5438892f, d2 = 1.6370678f;

// The central form is used below this table step (x = 1440/2048 = 0.703).
constexpr int32_t CentralSteps = 1440;

float InverseErfCentral(float x) {
    const float z = x * x;
    const float num = x * (a1 + z * (a2 + z * (a3 + z * a4)));
    const float den = 1.0f + z * (b1 + z * (b2 + z * (b3 + z * b4)));
    return num / den;
}

float InverseErfTail(float x) {
    const float t = std::sqrt(-std::log((1.0f - x) / 2.0f));
    return (c1 + t * (c2 + t * (c3 + t * c4))) / (1.0f + t * (d1 + t * d2));
}

uint32_t Draw(RandomGenerator& g, uint32_t& state, uint32_t mask) {
    state = LcgMultiplier * state + LcgIncrement;
    uint32_t v = g.table[g.index];
    g.table[g.index] = state;
    v = (v ^ mask) & 0x7fffffffu;
    g.index = (v >> 22) & 31u;
    return v;
}

}  // namespace

void RandomSeed(RandomGenerator& g) {
    // A generator of our own rather than the process-wide one, which the
    // drive monitor and the simulated plant draw from.
    std::minstd_rand clockSeeded(static_cast<uint32_t>(std::time(nullptr)));
    RandomSeedFrom(g, static_cast<uint32_t>(clockSeeded()));
}

void RandomSeedFrom(RandomGenerator& g, uint32_t x0) {
    uint32_t x = x0;
    for (uint32_t& word : g.table) {
        x = LcgMultiplier * x + LcgIncrement;
        word = x;
    }
    g.state1 = x;
    g.index = (x >> 22) & 31u;
    g.state2 = (x ^ 0x33333333u) + 0x4cabd2e0u;
}

int32_t RandomNext(RandomGenerator& g) { return int32_t(Draw(g, g.state1, 0u)); }

int32_t RandomNextAlt(RandomGenerator& g) { return int32_t(Draw(g, g.state2, 0xd5555555u)); }

void BuildGaussianTable(GaussianTables& t) {
    const float sqrt2 = float(std::sqrt(2.0));
    float* G = t.GaussianTable;
    for (int32_t j = 0; j < 2048; ++j) {
        const float x = float(j) / 2048.0f;
        const float v = sqrt2 * (j < CentralSteps ? InverseErfCentral(x) : InverseErfTail(x));
        G[2048 + j] = v;
        G[2048 - j] = -v;
    }
    G[4096] = 5.0f * G[4095] - 4.0f * G[4094];
    G[0] = -G[4096];
    float* T = t.GaussianTailTable;
    for (int32_t i = 0; i < 4096; ++i) {
        // 1 - 7 (1 - i/4096)/2048 = 1 - 7 (4096 - i) / 2^23, exact in float.
        const float y = 1.0f - float(7 * (4096 - i)) / 8388608.0f;
        T[i] = sqrt2 * InverseErfTail(y);
    }
    T[4096] = 5.0f * T[4095] - 4.0f * T[4094];
}

float GaussianSample(RandomGenerator& g, const GaussianTables& t) {
    const uint32_t F = uint32_t(RandomNext(g));
    return GaussianFromDraw(t, F, [&g] { return RandomNextAlt(g); });
}

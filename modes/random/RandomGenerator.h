// The random mode's noise source: a shuffled linear congruential generator
// with two output streams, and the Gaussian sampler that turns its draws into
// unit normal samples through two quantile tables.
//
// The generator is x' = 1664525 x + 1013904223 (mod 2^32) with a 32-word
// shuffle table. Both streams, RandomNext and RandomNextAlt, read and refill
// the same table through the same index, so a draw of one stream changes what
// the other returns next. All of it belongs to one thread at a time: main
// seeds it before any thread exists, then only the random control thread
// draws from it.
#pragma once

#include <cstdint>

struct RandomGenerator {
    uint32_t table[32];
    uint32_t index;   // 0..31, shared by both streams
    uint32_t state1;  // LCG state of RandomNext
    uint32_t state2;  // LCG state of RandomNextAlt
};

// Seeds from the clock (the time in seconds through a small standard
// generator, which gives the first value); the steps after that value are
// those of RandomSeedFrom.
void RandomSeed(RandomGenerator& g);

// Seeds from the first value x0: 32 LCG steps fill the table, the last one is
// state 1 and gives the index; state 2 = (x XOR 0x33333333) + 0x4cabd2e0.
void RandomSeedFrom(RandomGenerator& g, uint32_t x0);

// One draw of the first stream, 0 .. 2^31 - 1.
int32_t RandomNext(RandomGenerator& g);

// One draw of the second stream, 0 .. 2^31 - 1 (the table word is XORed with
// 0xd5555555 before the index is taken from it).
int32_t RandomNextAlt(RandomGenerator& g);

// Quantile tables of the standard normal distribution.
// GaussianTable[i]: the quantile at probability i/4096 (entry 2048 = 0,
// antisymmetric about it). GaussianTailTable[i]: the upper tail beyond
// probability 4089/4096, refined 4096-fold. The last entry of each table is
// extrapolated; the sampler never reads it.
constexpr int32_t GaussianTableLength = 4097;

struct GaussianTables {
    float GaussianTable[GaussianTableLength];
    float GaussianTailTable[GaussianTableLength];
};

// Fills both tables (a rational inverse error function in single precision).
void BuildGaussianTable(GaussianTables& t);

// Draws below this bound (and above 0) take the lower tail, draws from
// GaussianUpperTail on the upper one: probability 7/4096 each.
constexpr uint32_t GaussianLowerTail = 0x380000u;   // 7 x 2^19
constexpr uint32_t GaussianUpperTail = 0x7fc80000u;  // 4089 x 2^19

// The sample for a first-stream draw F, with the second-stream draws it needs
// taken from alt() (one in a tail, two when F is 0: the first picks the side
// by its bit 0x8000000). A template so that tests can script the draws.
template <class AltDraw>
float GaussianFromDraw(const GaussianTables& t, uint32_t F, AltDraw&& alt) {
    constexpr float fractionScale = 1.0f / 524288.0f;  // 2^-19
    if (F > GaussianLowerTail && F < GaussianUpperTail) {
        const uint32_t i = F >> 19;  // 7..4088
        const float f = float(F & 0x7ffffu) * fractionScale;
        return t.GaussianTable[i] * (1.0f - f) + t.GaussianTable[i + 1] * f;
    }
    bool upper;
    if (F >= GaussianUpperTail) upper = true;
    else if (F >= 1) upper = false;
    else upper = (uint32_t(alt()) & 0x8000000u) != 0;
    const uint32_t b = uint32_t(alt()) & 0x7fffffffu;
    const uint32_t i = b >> 19;  // 0..4095
    const float f = float(b & 0x7ffffu) * fractionScale;
    float v;
    if (i < 4095) {
        v = t.GaussianTailTable[i] * (1.0f - f) + t.GaussianTailTable[i + 1] * f;
    } else {
        const float f2 = f * f;
        const float f5 = f2 * f2 * f;
        v = t.GaussianTailTable[4095] + 0.2f * f + 0.1f * f2 + 0.1f * f5;
    }
    return upper ? v : -v;
}

// One unit normal sample from the generator.
float GaussianSample(RandomGenerator& g, const GaussianTables& t);

/*
 * Derives the rates and lengths of the multirate chain and moves samples through it in both
 * directions. The factors come first, then the packet length, the geometry and the filters;
 * buffers are sized from that geometry, so later calls need the same one. Going up, a sub-block is
 * interpolated once and then taken out packet by packet, a packet's read-back following its
 * output. Going down, the packets fill the ring before the sub-block is decimated and the position
 * advances. Filter states and histories carry over between calls, so packets and sub-blocks have
 * to come in order.
 */
#include "modes/chain/Chain.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Alloc.h"
#include "core/Process.h"

// Doubling keeps both factors powers of two. The FIR stage takes up to 8 and the IIR stage the
// rest: 1,000 becomes 16,000 with a factor of 16, split 8 x 2, and 100 becomes 25,600 with 256,
// split 8 x 32.
ChainRates ChainRatesFor(double fs) {
    ChainRates r;
    double rate = fs > 100.0 ? fs : 100.0;  // also a rate that is not a number
    int32_t f = 1;
    while (rate < ChainBoardRateMinimum) {
        rate *= 2.0;
        f *= 2;
    }
    if (f > ChainFIRFactorMax) {
        r.factorIIR = f / ChainFIRFactorMax;
        r.factorFIR = ChainFIRFactorMax;
    } else {
        r.factorFIR = f;
        r.factorIIR = 1;
    }
    r.factor = r.factorFIR * r.factorIIR;
    r.rate = rate;
    return r;
}

// Starting at 4 x factor makes P a whole number of samples at Fs and at the intermediate rate. The
// start itself is not held to the limit: factor 256 gives 1,024 even with a limit of 64. With
// factor 16, limit 512 and a block of 1,024, 64 doubles up to 512.
int32_t ChainPacketLength(int32_t factor, int32_t packetLimit, int32_t blockLength) {
    const int64_t limit = packetLimit > ChainPacketLimitMin ? packetLimit : ChainPacketLimitMin;
    const int64_t boardBlock = int64_t(blockLength) * factor;
    int64_t p = 4 * int64_t(factor);
    while (2 * p <= limit && p < boardBlock && 2 * p <= ChainPacketMax) p *= 2;
    return int32_t(p);
}

bool ChainGeometryFor(ChainGeometry* g, const ChainRates& rates, int32_t packetLength, int32_t blockLength,
                      const char* blockName) {
    g->factorFIR = rates.factorFIR;
    g->factorIIR = rates.factorIIR;
    g->factor = rates.factor;
    g->firLength = rates.factorFIR > 1 ? ChainFIRTapsPerFactor * rates.factorFIR : 0;
    g->shiftLength = g->firLength / rates.factorFIR;
    g->packetLength = packetLength;
    g->blockLength = blockLength;
    int32_t lm = packetLength / rates.factorIIR;
    // With 0 the doubling below would never end.
    if (lm < 1) lm = 1;
    while (lm < 16 * rates.factorFIR) lm *= 2;
    int32_t lsb = lm / rates.factorFIR;
    // Both double together, so Lm stays LengthSubBlock x factorFIR. With factors 8 x 2, P = 512
    // and a block of 1,024 they start at 32 and 256, reach 64 and 512, and the block holds 16
    // sub-blocks of 2 packets.
    while (lsb < ChainSubBlockMin && lsb < blockLength) {
        lsb *= 2;
        lm *= 2;
    }
    g->intermediateLength = lm;
    g->LengthSubBlock = lsb;
    g->SubBlocks = blockLength / lsb;
    g->packetsPerSubBlock = int32_t(int64_t(lm) * rates.factorIIR / packetLength);
    // A whole number of sub-blocks, so that the ring wraps exactly at its end: Lm = 512 gives
    // 4,096, room for 8.
    g->ringLength = ((ChainRingMinimum + lm - 1) / lm) * lm;
    if (lsb < ChainSubBlockMin) std::fprintf(stderr, "LengthSubBlock = %d < %d\n", lsb, ChainSubBlockMin);
    if (int64_t(lsb) * g->SubBlocks != blockLength)
        std::fprintf(stderr, "LengthSubBlock*SubBlocks (%d*%d) != %s (%d)\n", lsb, g->SubBlocks, blockName,
                     blockLength);
    return g->SubBlocks >= 1 && g->packetsPerSubBlock >= 1;
}

void ChainShiftLengthChecks(const ChainGeometry& g) {
    // The decimation filter is the interpolation design in one branch.
    const int32_t dsLength = g.firLength, factorNum = 1, dsShift = dsLength;
    if (dsShift * factorNum != dsLength)
        std::fprintf(stderr, "ERROR: DS_ShiftLen*FactorNum != DS_FLen (%d*%d != %d)\n", dsShift, factorNum, dsLength);
    if (g.shiftLength * g.factorFIR != g.firLength)
        std::fprintf(stderr, "ERROR: US_ShiftLen*FactorFIR != US_FLen (%d*%d != %d)\n", g.shiftLength, g.factorFIR,
                     g.firLength);
}

// Without the flag a rate of 48,000 gives 121.6, so a packet of 64 is pipelined and one of 128 is
// not. With the flag the packet length plays no part.
bool ChainPipelined(double sampleRate, int32_t packetLength, bool boardTypeFlag) {
    if (boardTypeFlag) return sampleRate > 27000.0;
    return 0.0022 * sampleRate + 16.0 > double(packetLength);
}

int32_t ChainOfferMaskPipelined(int32_t subBlocks) {
    if (subBlocks >= 8) return 3;
    if (subBlocks >= 4) return 1;
    return ChainOfferNever;
}

uint32_t ChainTicks(double x) {
    if (!std::isfinite(x)) return 0;
    double t = std::floor(x + 0.5);
    double m = std::fmod(t, 4294967296.0);
    // fmod keeps the sign of t, so a negative remainder is lifted into the range of uint32_t: -1
    // becomes 4,294,967,295.
    if (m < 0.0) m += 4294967296.0;
    return uint32_t(m);
}

int32_t ChainDriveCount(float v, bool* finite) {
    *finite = std::isfinite(v);
    if (!*finite) return 0;
    // Held in floating point first: a value beyond the integer range must
    // not reach the conversion.
    if (v >= CountMaxF) return int32_t(CountMaxF);
    if (v <= CountMinF) return int32_t(CountMinF);
    // Rounded as a whole: v + 0.5 would round 0.49999997 up in float.
    return int32_t(std::round(v));
}

void ChainFiltersBuild(ChainFilters* f, const ChainGeometry& g) {
    // Null taps let ChainFiltersFree run after the early return below. Pointers of an earlier
    // build are overwritten here, so free them first.
    std::memset(f, 0, sizeof *f);
    f->factorFIR = g.factorFIR;
    f->factorIIR = g.factorIIR;
    f->firLength = g.firLength;
    f->iir = IIRCoefficientsFor(g.factorIIR);
    if (g.factorFIR <= 1) return;
    const int32_t n = g.firLength;
    // One design is split twice: into a single branch for decimation and into factorFIR branches
    // for interpolation.
    float* design = AllocFloat(n);
    DesignLowpassFIR(design, n, 0.405 / g.factorFIR, 0.598 / g.factorFIR, 1.0, 100.0);
    f->decimationTaps = AllocFloat(n);
    SplitPolyphase(f->decimationAdvance, f->decimationTaps, design, n, 1, g.factorFIR);
    f->interpolationTaps = AllocFloat(n);
    f->interpolationAdvance = AllocInt(g.factorFIR);
    SplitPolyphase(f->interpolationAdvance, f->interpolationTaps, design, n, g.factorFIR, 1);
    // Zero stuffing loses the factor in amplitude; the taps give it back.
    for (int32_t i = 0; i < n; ++i) f->interpolationTaps[i] *= float(g.factorFIR);
    std::free(design);
}

void ChainFiltersFree(ChainFilters* f) {
    std::free(f->interpolationTaps);
    std::free(f->interpolationAdvance);
    std::free(f->decimationTaps);
    f->interpolationTaps = nullptr;
    f->interpolationAdvance = nullptr;
    f->decimationTaps = nullptr;
}

void ChainInputInit(ChainInput* in, const ChainGeometry& g) {
    in->ring = AllocFloat(g.firLength + g.ringLength);
    in->position = 0;
    in->iir = IIRState{};
}

void ChainInputFree(ChainInput* in) {
    std::free(in->ring);
    in->ring = nullptr;
}

void ChainInputClear(ChainInput* in, const ChainGeometry& g) {
    std::memset(in->ring, 0, sizeof(float) * size_t(g.firLength + g.ringLength));
    in->position = 0;
    in->iir = IIRState{};
}

void ChainInputPacket(ChainInput* in, const ChainFilters& f, const ChainGeometry& g, int32_t k, const float* board) {
    const int32_t n = g.packetLength / g.factorIIR;
    // The running sub-block begins firLength after position: with firLength 224, position 512 and
    // n = 256, packet 1 is written from 992. The IIR state runs on from packet to packet, so k has
    // to rise in order.
    float* at = in->ring + g.firLength + in->position + k * n;
    IIRDecimate(board, at, n, &in->iir, f.iir ? f.iir->feedback : nullptr, f.iir ? f.iir->numerator : nullptr,
                g.factorIIR);
}

// Needs all packets of the sub-block in the ring. The position is left alone, so the
// intermediate-rate samples can still be read until ChainInputAdvance.
void ChainInputSubBlock(const ChainInput* in, const ChainFilters& f, const ChainGeometry& g, float* out) {
    // The sub-block with the firLength samples before it as history.
    const float* from = in->ring + in->position;
    PolyphaseResample(from, out, g.LengthSubBlock, g.factorFIR, 1, f.decimationTaps, f.decimationAdvance,
                      g.firLength);
}

void ChainInputAdvance(ChainInput* in, const ChainGeometry& g) {
    in->position += g.intermediateLength;
    // With Lm = 512 and a ring of 4,096 the eighth call brings position to 4,096, where no further
    // sub-block fits, and it returns to 0.
    if (in->position + g.intermediateLength > g.ringLength) {
        // The newest firLength samples are the next sub-block's history.
        std::memmove(in->ring, in->ring + in->position, sizeof(float) * size_t(g.firLength));
        in->position = 0;
    }
}

void ChainOutputInit(ChainOutput* out, const ChainGeometry& g) {
    out->control = AllocFloat(g.shiftLength + g.blockLength);
    out->intermediate = AllocFloat(g.intermediateLength);
    out->packets = 3;
    out->board = AllocFloat(out->packets * g.packetLength);
    out->newest = 0;
    out->back = 1;
    out->iir = IIRState{};
    ChainInputInit(&out->readBack, g);
}

void ChainOutputFree(ChainOutput* out) {
    std::free(out->control);
    std::free(out->intermediate);
    std::free(out->board);
    out->control = nullptr;
    out->intermediate = nullptr;
    out->board = nullptr;
    out->packets = 0;
    ChainInputFree(&out->readBack);
}

// A delay of `back` needs back + 1 packets, the one being sent included: 2 fits the first ring of
// 3, 5 makes a ring of 6. Replacing the ring invalidates pointers from ChainOutputPacket.
void ChainOutputReadBackDelay(ChainOutput* out, const ChainGeometry& g, int32_t back) {
    out->back = back > 1 ? back : 1;
    if (out->back + 1 <= out->packets) return;
    // The packets already in the ring were sent before the stream: silence.
    std::free(out->board);
    out->packets = out->back + 1;
    out->board = AllocFloat(out->packets * g.packetLength);
    out->newest = 0;
}

void ChainOutputRestarted(ChainOutput* out, const ChainGeometry& g) {
    std::memset(out->board, 0, sizeof(float) * size_t(out->packets) * size_t(g.packetLength));
}

void ChainOutputClear(ChainOutput* out, const ChainGeometry& g) {
    std::memset(out->control, 0, sizeof(float) * size_t(g.shiftLength + g.blockLength));
    std::memset(out->intermediate, 0, sizeof(float) * size_t(g.intermediateLength));
    std::memset(out->board, 0, sizeof(float) * size_t(out->packets) * size_t(g.packetLength));
    out->newest = 0;
    out->iir = IIRState{};
    ChainInputClear(&out->readBack, g);
}

// control + pos lies shiftLength before the sub-block itself, which is how the history gets in.
// pos counts samples at Fs: sub-block 2 of 64 samples has pos 128.
void ChainOutputSubBlock(ChainOutput* out, const ChainFilters& f, const ChainGeometry& g, int32_t pos) {
    PolyphaseResample(out->control + pos, out->intermediate, g.intermediateLength, 1, g.factorFIR,
                      f.interpolationTaps, f.interpolationAdvance, g.firLength);
}

float* ChainOutputPacket(ChainOutput* out, const ChainFilters& f, const ChainGeometry& g, int32_t k) {
    const int32_t n = g.packetLength / g.factorIIR;
    // Steps on with each call, so take a packet once, and before its ChainOutputReadBack. What the
    // caller changes in it stays in the ring and is read back too.
    out->newest = (out->newest + 1) % out->packets;
    float* b = out->board + size_t(out->newest) * size_t(g.packetLength);
    IIRInterpolate(out->intermediate + k * n, b, n, &out->iir, f.iir ? f.iir->feedback : nullptr,
                   f.iir ? f.iir->numerator : nullptr, g.factorIIR);
    return b;
}

void ChainOutputReadBack(ChainOutput* out, const ChainFilters& f, const ChainGeometry& g, int32_t k) {
    // back is at most packets - 1, so adding packets keeps the index from going negative: newest
    // 0, back 1 and 3 packets give 2.
    const int32_t at = (out->newest + out->packets - out->back) % out->packets;
    ChainInputPacket(&out->readBack, f, g, k, out->board + size_t(at) * size_t(g.packetLength));
}

void ChainOutputBlockEnd(ChainOutput* out, const ChainGeometry& g) {
    // Has to follow the block's last sub-block and come before the next block is written. The two
    // ranges overlap when the block is shorter than the history, hence memmove.
    if (g.shiftLength > 0)
        std::memmove(out->control, out->control + g.blockLength, sizeof(float) * size_t(g.shiftLength));
}

// From 2 the counter runs 2, 1, 0 with the option on and 2, 1, -1 with it off. Switching off at a
// settled 0 gives 1, then -1. A switch while it is above 0 adds no step: the word seen on reaching
// 0 picks the settled state.
int32_t ChainMuteStep(int32_t counter, int32_t optionWord) {
    // Only on or off counts: the settled states are 0 (on) and -1 (off).
    const bool on = optionWord != 0;
    if (counter > 0) {
        --counter;
        if (counter == 0 && !on) counter = -1;
    } else if ((counter == 0 && !on) || (counter < 0 && on)) {
        counter = 1;
    }
    return counter;
}

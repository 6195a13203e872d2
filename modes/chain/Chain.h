// The multirate block chain that the random, shock and replay I/O threads
// share between their control rate Fs and the board rate.
//
// The drive leaves at the control rate, sub-block by sub-block: a polyphase
// FIR stage interpolates each sub-block by FactorFIR to the intermediate rate,
// then a sixth-order IIR stage interpolates each board packet by FactorIIR to
// the board rate. The inputs, and the drive as it was actually sent, come back
// the mirror way: IIR decimation per packet into a ring at the intermediate
// rate, FIR decimation per sub-block into the frame's arrays at Fs. Both ways
// pass the same filters, so the inputs and the drive read back line up sample
// for sample.
//
// Each mode keeps its own frame, sub-block and packet loop and calls these
// steps; what differs between the modes (the packet rule, the pipeline and
// offer rules, the latency it publishes) it decides itself from the helpers
// below.
#pragma once

#include <cstdint>

#include "dsp/FIR.h"
#include "dsp/IIR.h"

// Control rates below this are raised to the board's range by doubling.
constexpr double ChainBoardRateMinimum = 13020.9;
constexpr int32_t ChainFIRFactorMax = 8;
constexpr int32_t ChainFIRTapsPerFactor = 28;
constexpr int32_t ChainPacketMax = 1024;        // the largest record packet
constexpr int32_t ChainPacketLimitMin = 64;
constexpr int32_t ChainSubBlockMin = 64;
constexpr int32_t ChainRingMinimum = 4096;
// An offer mask that no sub-block index matches: the other slot is never offered.
constexpr int32_t ChainOfferNever = -1;

// The factors that take Fs to the board's range and the rate asked of the board.
struct ChainRates {
    int32_t factorFIR;   // 1 to 8
    int32_t factorIIR;   // 1, 2, 4, ... 32
    int32_t factor;      // factorFIR x factorIIR
    double rate;         // Fs (at least 100) x factor
};
ChainRates ChainRatesFor(double fs);

// The random and replay packet rule: from 4 x factor, doubled while twice it
// stays within the limit (at least 64) and 1,024, and it is below one block
// at the board rate.
int32_t ChainPacketLength(int32_t factor, int32_t packetLimit, int32_t blockLength);

// Lengths of one thread start, from the rates, the board packet P and the
// mode's block length (the frame, or the hop).
struct ChainGeometry {
    int32_t factorFIR;
    int32_t factorIIR;
    int32_t factor;
    int32_t firLength;           // US_FLen: 28 x factorFIR, 0 without a FIR stage
    int32_t shiftLength;         // US_ShiftLen: history in front of the control-rate drive
    int32_t packetLength;        // P, board samples
    int32_t intermediateLength;  // Lm: one sub-block at the intermediate rate
    int32_t LengthSubBlock;      // samples per sub-block at Fs
    int32_t SubBlocks;           // sub-blocks per block
    int32_t packetsPerSubBlock;  // Lm x factorIIR / P
    int32_t ringLength;          // smallest multiple of Lm that is at least 4,096
    int32_t blockLength;
};

// Derives the sub-block lengths and prints the two geometry messages
// ("LengthSubBlock = %d < %d\n" and "LengthSubBlock*SubBlocks (%d*%d) != <name>
// (%d)\n", name being the mode's word for its block), then goes on. Answers
// whether the geometry can stream at all: at least one whole sub-block per
// block, so that a slot is always released.
bool ChainGeometryFor(ChainGeometry* g, const ChainRates& rates, int32_t packetLength, int32_t blockLength,
                      const char* blockName);

// The FIR length checks the random thread prints (they cannot fail with the
// lengths above; kept so a changed length rule shows at once).
void ChainShiftLengthChecks(const ChainGeometry& g);

// Pipeline flag of the random and replay threads: the board would not keep up
// with one packet of latency.
bool ChainPipelined(double sampleRate, int32_t packetLength, bool boardTypeFlag);
// The offer mask when pipelined: every second sub-block from 8 sub-blocks,
// every one from 4, never below.
int32_t ChainOfferMaskPipelined(int32_t subBlocks);

// Ticks as the stream clock counts them: floor(x + 0.5) modulo 2^32, for any
// finite x (negative values wrap too).
uint32_t ChainTicks(double x);

// One board drive sample in counts: rounded half away from zero and held
// within CountMinF..CountMaxF; a value that is not finite gives 0 and
// *finite = false (the caller counts it and raises its fault).
int32_t ChainDriveCount(float v, bool* finite);

// The FIR polyphase sets and the IIR pair of one thread start.
struct ChainFilters {
    int32_t factorFIR;
    int32_t factorIIR;
    int32_t firLength;
    float* interpolationTaps;   // firLength taps in factorFIR branches, times factorFIR
    int32_t* interpolationAdvance;
    float* decimationTaps;      // firLength taps in one branch
    int32_t decimationAdvance[1];
    const IIRCoefficientPair* iir;  // nullptr: the IIR stage copies
};
// Designs the FIR stage (only with factorFIR > 1) and picks the IIR pair (its
// message for a factor it has no pair for).
void ChainFiltersBuild(ChainFilters* f, const ChainGeometry& g);
void ChainFiltersFree(ChainFilters* f);

// One way down: board-rate packets in, control-rate sub-blocks out.
struct ChainInput {
    float* ring;      // firLength of history, then ringLength
    int32_t position; // start of the running sub-block in the ring, after the history
    IIRState iir;
};
void ChainInputInit(ChainInput* in, const ChainGeometry& g);
void ChainInputFree(ChainInput* in);
// Packet k of the running sub-block: P board samples decimated by factorIIR
// into the ring.
void ChainInputPacket(ChainInput* in, const ChainFilters& f, const ChainGeometry& g, int32_t k,
                      const float* board);
// The running sub-block's LengthSubBlock samples at Fs into out.
void ChainInputSubBlock(const ChainInput* in, const ChainFilters& f, const ChainGeometry& g, float* out);
// After the sub-block: the next one follows in the ring; when another would
// not fit, the last firLength samples move to the front.
void ChainInputAdvance(ChainInput* in, const ChainGeometry& g);
// Silence and a fresh filter (a history reset).
void ChainInputClear(ChainInput* in, const ChainGeometry& g);

// One way up: control-rate blocks in, board-rate packets out, and the packets
// kept so the drive as sent can be read back with the board's latency.
struct ChainOutput {
    float* control;       // shiftLength of history, then one block at Fs
    float* intermediate;  // Lm
    float* board;         // a ring of `packets` packets of P: the one being sent and those before it
    int32_t packets;      // 3, or back + 1 once the read-back delay asks for more
    int32_t newest;       // packet `newest` of the ring is the one being sent
    int32_t back;         // packets from a packet sent to the input packet that answers it
    IIRState iir;
    ChainInput readBack;  // the drive as sent, decimated like an input
};
void ChainOutputInit(ChainOutput* out, const ChainGeometry& g);
void ChainOutputFree(ChainOutput* out);
// The packets from a drive packet sent to the inputs that answer it (at
// least 1): the board stream's BoardResponsePackets. A ring longer than
// three packets (the board's output queue, about two seconds) is allocated
// here, silent: call it at thread start, after the board has started and
// before the stream runs; the ring is kept from then on.
void ChainOutputReadBackDelay(ChainOutput* out, const ChainGeometry& g, int32_t back);
// After a board restart: the packets sent before it either played or were
// dropped with the board's queue, and the restarted stream answers none of
// them (its output starts from silence), so the read-back's ring falls
// silent. The filters and the drive still to be sent are kept.
void ChainOutputRestarted(ChainOutput* out, const ChainGeometry& g);
// Where the block's control-rate samples go: LengthSubBlock x SubBlocks of them.
inline float* ChainOutputBlock(ChainOutput* out, const ChainGeometry& g) { return out->control + g.shiftLength; }
// The sub-block at sample pos of the block through the FIR stage into the
// intermediate buffer (with the shiftLength samples before it as history).
void ChainOutputSubBlock(ChainOutput* out, const ChainFilters& f, const ChainGeometry& g, int32_t pos);
// Packet k of the sub-block through the IIR stage: returns the P board-rate
// samples to send, which the caller may still change (tones, monitor) before
// it sends them.
float* ChainOutputPacket(ChainOutput* out, const ChainFilters& f, const ChainGeometry& g, int32_t k);
// After the board exchange of packet k: the packet sent `back` packets
// earlier is what the inputs just read answer; it goes down the read-back
// chain.
void ChainOutputReadBack(ChainOutput* out, const ChainFilters& f, const ChainGeometry& g, int32_t k);
// After the block: the last shiftLength samples become the next block's history.
void ChainOutputBlockEnd(ChainOutput* out, const ChainGeometry& g);
// Silence everywhere and fresh filters (an idle output, a history reset).
void ChainOutputClear(ChainOutput* out, const ChainGeometry& g);

// The input mute counter: 2 at a stream start; while above 0 the sub-block's
// inputs are muted. Every change of the option word between zero and
// nonzero mutes one more sub-block. Returns the next counter.
int32_t ChainMuteStep(int32_t counter, int32_t optionWord);

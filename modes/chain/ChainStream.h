// The start of a stream on the multirate chain, shared by the random, shock
// and replay I/O threads: the rates reached, the words they publish, and the
// record stamps' delays.
#pragma once

#include <atomic>
#include <cstdint>

#include "modes/chain/Chain.h"
#include "net/RecordRing.h"

struct BoardStream;
struct ClockSyncStream;

// The rates of a stream that started.
struct ChainStreamRates {
    double sampleRate;  // the board rate reached
    double boardRate;   // the board's clock rate the stream ticks follow
    double fs;          // the control rate: sampleRate / F
    double tb;          // stream ticks per board sample
    double tc;          // stream ticks per control-rate sample
};

// Starts the board for a stream on the chain, frames of `blockLength`
// control-rate samples in packets of `packetLength` board samples: the
// simulated plant's sound-output ring of `waveBuffers`, the slot drive word
// it reports input clips into, and the channel scaling at the requested
// control rate until the rate reached is known. Answers BoardStart's answer.
int ChainBoardStart(BoardStream* s, const ChainRates& rates, int32_t packetLength, int32_t blockLength,
                    int32_t waveBuffers, double controlRate);

// Once the board has started: Fs = the rate reached over F, published in
// `modeRate` and taken for the channel scaling (the level floor follows the
// control rate, not the board's); the clock-sync stream started; the five
// board-clock words with F as the fifth; the records' rates at Fs and at
// the board rate; the drive scales read.
ChainStreamRates ChainStreamStarted(BoardStream* s, ClockSyncStream* clock, const ChainRates& rates,
                                    std::atomic<double>* modeRate, std::atomic<int32_t> (&words)[5],
                                    float scale[2], float offset[2]);
// The samples at Fs that the board's output queue adds to a mode's chain
// latency: the packets from a drive packet to its response
// (BoardResponsePackets) beyond the mode's own one, two when pipelined. 0 on
// the simulation build, whose plant answers within those packets.
int32_t ChainQueueLatency(const BoardStream* s, const ChainRates& rates, int32_t packetLength, bool pipelined);

// After a board restart: calibration and channel scaling again at the rate
// the start chose, and the drive scales read again.
void ChainStreamRestarted(BoardStream* s, float scale[2], float offset[2]);

// A restarted board plays the silent buffers it queued at its start before
// the first drive written after the restart, and its inputs answer that
// silence first: the packets (from the restart on) whose inputs, or the
// decimation history of the sub-block they fall in, hold nothing of a drive.
// The modes' response-based checks and level loops sit those packets out.
int32_t ChainRestartSilentPackets(const BoardStream* s, const ChainGeometry& g);

// The stream-tick delays the records are stamped with, from a frame of
// `blockLength` control-rate samples at the board rate reached.
struct ChainStreamDelays {
    uint32_t frame;               // a frame's stamp: its length at Fs plus the FIR delay
    uint32_t subBlock;            // a control-rate record packet: one sub-block plus the FIR delay
    uint32_t packet;              // one board packet (intermediate-rate records: each packet of the sub-block)
    uint32_t controlRecord;       // between two control-rate record packets
    uint32_t intermediateRecord;  // between two intermediate-rate record packets
};
ChainStreamDelays ChainStreamDelaysFor(const ChainGeometry& g, int32_t blockLength, double boardRate,
                                       int32_t recordPacketLength);

// Record packets longer than the sub-block (a block or hop below 64 samples
// raises the packet to 64) gather whole sub-blocks here, across frames, and
// go out once full, stamped at their first sample.
struct ChainRecordStage {
    float* samples = nullptr;   // RecordColumns x capacity
    int32_t capacity = 0;       // the record packet length it was made for
    int32_t filled = 0;         // samples of the packet gathered
    uint32_t stamp = 0;         // stream ticks of its first sample
    bool intermediate = false;  // what it gathers: the intermediate rate's samples, else the control rate's
};
// Allocates the stage when the geometry needs one: a record packet longer
// than the sub-block that whole sub-blocks fill. Free it with
// ChainRecordStageFree; set `filled` to 0 at a stream (re)start.
void ChainRecordStageInit(ChainRecordStage* st, const ChainGeometry& g, int32_t recordPacketLength);
void ChainRecordStageFree(ChainRecordStage* st);
// Adds a sub-block's n samples per column (null: zeros) whose first sample is
// at stream ticks `ticks`; puts the packet once it is full.
void ChainRecordStageAdd(ChainRecordStage* st, const float* const columns[RecordColumns], int32_t n, uint32_t ticks,
                         ClockSyncStream* clock);

// Where the record columns of a sub-block just decimated come from: at the
// control rate the slot's arrays (from the sub-block's first sample), at the
// intermediate rate the chain's rings. Columns 0 to 3 are the inputs, 4 the
// drive as it was sent, 5 the mode's own column at either rate (null: none).
struct ChainRecordSources {
    const ChainInput* input;  // the four inputs' decimation rings
    const ChainOutput* drive;
    const float* slotInput[4];
    const float* slotDrive;
    const float* extraControl;
    const float* extraIntermediate;
    ChainRecordStage* stage = nullptr;  // for packets longer than the sub-block at their rate
};
// Puts the sub-block's record packets, at the rate the host selected,
// stamped from the stream clock back by the delays.
void ChainRecordsPut(const ChainRecordSources& from, const ChainGeometry& g, const ChainStreamDelays& d,
                     uint32_t streamTicks, ClockSyncStream* clock);

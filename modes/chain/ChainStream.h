// The start of a stream on the multirate chain, shared by the random, shock
// and replay I/O threads: the rates reached, the words they publish, and the
// record stamps' delays.
#pragma once

#include <atomic>
#include <cstdint>

#include "modes/chain/Chain.h"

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

// Once BoardStart has answered 1: Fs = the rate reached over F, published in
// `modeRate` and taken for the channel scaling (the level floor follows the
// control rate, not the board's); the clock-sync stream started; the five
// board-clock words with F as the fifth; the records' rates at Fs and at
// the board rate; the drive scales read.
ChainStreamRates ChainStreamStarted(BoardStream* s, ClockSyncStream* clock, const ChainRates& rates,
                                    std::atomic<double>* modeRate, std::atomic<int32_t> (&words)[5],
                                    float scale[2], float offset[2]);
// After a board restart: calibration and channel scaling again at the rate
// the start chose, and the drive scales read again.
void ChainStreamRestarted(BoardStream* s, float scale[2], float offset[2]);

// The stream-tick delays the records are stamped with, from a frame of
// `blockLength` control-rate samples at the board rate reached.
struct ChainStreamDelays {
    uint32_t frame;               // a frame's stamp: its length at Fs plus the FIR delay
    uint32_t subBlock;            // a control-rate record packet: one sub-block plus the FIR delay
    uint32_t packet;              // an intermediate-rate record packet: one board packet
    uint32_t controlRecord;       // between two control-rate record packets
    uint32_t intermediateRecord;  // between two intermediate-rate record packets
};
ChainStreamDelays ChainStreamDelaysFor(const ChainGeometry& g, int32_t blockLength, double boardRate,
                                       int32_t recordPacketLength);

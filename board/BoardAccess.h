// The board interface every I/O thread and main use. The board build serves it
// from the data-acquisition board; the simulation build from the simulated board.
#pragma once

#include <atomic>
#include <cstdint>

#include "board/BoardRates.h"
#include "core/Primitives.h"

// Reads the board's identity and calibration file for the board named in the
// handshake; sets ServerStatus when the board cannot be identified.
void LoadBoardCalibration(const char* boardName);
// Opens the board; a failure sets ServerStatus (never over an earlier nonzero value).
void BoardOpen(const char* boardName);
void BoardClose();

// Opens the named board, reads its serial number and releases it again.
// Answers 0 with *serial set, or the board's nonzero error code (already
// printed). Board build only.
int32_t BoardSerialNumber(const char* boardName, uint32_t* serial);

// Why the running stream must restart at the next frame boundary: 0 none,
// 1 a board error notification, 2 a channel range or configuration change.
// Cleared by every board start.
extern std::atomic<int32_t> BoardRestartFlag;

// ---------------------------------------------------------------------------
// Streaming. Every mode I/O thread streams through these operations; the board
// build serves them from the data-acquisition board, the simulation build from
// the simulated board. Only one I/O thread streams at a time.
//
// The calling pattern of an I/O thread:
//   BoardStreamInit; BoardStart (failure: the thread ends, ServerStatus 0x11)
//   per frame: failure flag set -> BoardStop; stop requested -> end; else
//              BoardRestart (failure: the thread ends)
//   per packet: fill the drive; BoardReadPacket; BoardWritePacket;
//               BoardPacketDone; the mode's work on the inputs
//   at the end: BoardStop; BoardStreamFree.

constexpr int32_t MaxBlockLength = 1024;
// Stream ticks per second of the stream clock.
constexpr double StreamTickRate = 83333250.0;
// ServerStatus of an I/O thread that cannot stream.
constexpr int32_t BoardStreamFailure = 0x11;

struct BoardStream {
    int32_t packetLength;      // samples per channel per packet, at most MaxBlockLength
    int32_t packetsPerFrame;
    int32_t inputChannels;     // 1 to 4
    int32_t outputChannels;    // 0 or 1
    int32_t inputResolution;   // bits
    int32_t outputResolution;
    int32_t inputWidth;        // bytes per sample: 4 above 16 bits, else 2
    int32_t outputWidth;
    int32_t packetsPerBuffer;  // one board buffer holds about half a second
    bool outputEnabled;        // an output subsystem with at least one channel
    uint32_t inputBuffer;      // held board buffer, 0 none
    int32_t inputPosition;     // next sample index in it
    uint32_t outputBuffer;
    int32_t outputPosition;
    int32_t failure;           // restart at the next frame boundary
    int32_t restartCount;
    int32_t ticksPerPacket;
    uint32_t StreamTicks;      // the stream clock, modulo 2^32
    // Input pairs: per sample i, pairA[2i], pairA[2i+1] = channels 0 and 1;
    // pairB[2i], pairB[2i+1] = channels 2 and 3 (see BoardReadPacket).
    int32_t* pairA;
    int32_t* pairB;
    BoardClockResults clock;   // the divider results the modes report
    double scalingRate;        // the rate of the per-channel scaling; 0: SampleRate
    double dcRelaxation;       // DC factor relaxation per packet
    bool started;              // the first start of this thread is behind it
    // Stop request of the thread: streaming gives up waiting while *stopWord
    // holds stopValue. Null: never.
    const std::atomic<int32_t>* stopWord;
    int32_t stopValue;
    Mutex waitLock;            // only for the timed waits on the board event
    // Simulation build only (the board build ignores them): whether the plant
    // answers the drive of two packets earlier (else one), the depth of the
    // sound-output ring in packets (64 or 8), the drive word of the slot being
    // played, which receives the plant's input-clip bits, and the simulated
    // board's own state while it is open.
    bool simTwoStage;
    int32_t simWaveBuffers;
    std::atomic<uint32_t>* driveWord;
    struct SimStream* sim;
};

// Allocates the pairs (MaxBlockLength samples) and clears the record; the
// stream clock starts at 0.
void BoardStreamInit(BoardStream* s, const std::atomic<int32_t>* stopWord, int32_t stopValue);
void BoardStreamFree(BoardStream* s);

// Halves the packet length while above MaxBlockLength, chooses the rate
// (SampleRate, BoardRate, divider results), configures and starts the board.
// Answers 1 when it streams, 0 after a failure (ServerStatus 0x11).
int BoardStart(BoardStream* s, double rateRequest, int32_t packetLength, int32_t frameLength);
// After BoardStop at a frame boundary without a stop request: counts the
// restart and starts again with the rate and packet length kept. Answers 1
// when it streams again (failure flag cleared), 0 after a failure.
int BoardRestart(BoardStream* s);
// One packet of inputs into the pairs; they keep their values when no data came.
void BoardReadPacket(BoardStream* s);
// One packet of drive: the first word of each of packetLength records
// {drive[2i], drive[2i+1]}.
void BoardWritePacket(BoardStream* s, const int32_t* drive);
// The bookkeeping after each exchange: stream clock, shared-settings
// housekeeping, network watchdog, DC relaxation, restart request.
void BoardPacketDone(BoardStream* s);
// What every (re)start does once the stream runs at `rate`: calibration and
// channel scaling, stream ticks per packet from BoardRate, the DC relaxation
// factor, and at the first start the records' rates and the DC tracking start.
// Clears the failure flag.
void BoardStreamStarted(BoardStream* s, double rate);
// Stops both subsystems and takes back and frees every buffer.
void BoardStop(BoardStream* s);

// Buffers the board build queues on each subsystem.
constexpr int32_t BoardBuffersPerSubsystem = 4;
// Packets written before the one the output plays next: on the board its
// queued output buffers and the one being filled, on the simulated board its
// sound-output ring and the two packets around it.
int32_t BoardDrainPackets(const BoardStream* s);
// Packets from a drive packet handed to BoardWritePacket to the input packet
// that holds its response (a plant without delay of its own): on the board
// its four queued output buffers, since the inputs start on the same sample
// clock as the first of them; on the simulated board the plant's one or two
// packets (simTwoStage). Known once the stream has started; a restart keeps
// the rate and packet length, so it keeps this too.
int32_t BoardResponsePackets(const BoardStream* s);

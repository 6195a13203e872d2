// The simulated board: the drive goes to the sound-output device, whose
// consumption of queued buffers paces the I/O thread, and the plant model
// turns each drive block into the inputs of a later block.
#pragma once

#include <atomic>
#include <cstdint>

#include "board/BoardRates.h"
#include "core/Alloc.h"
#include "core/Primitives.h"
#include "platform/wave/WaveOut.h"

constexpr int SimWaveHeadersLong = 64;  // system check and sine
constexpr int SimWaveHeadersShort = 8;  // random, shock and replay
constexpr double StreamTicksPerSecond = 83333250.0;

struct SimBoard {
    WaveOut wave;
    Cond doneEvent;
    Mutex waitLock;  // only for waiting on doneEvent
    // The ring of wave buffers belongs to this stream (allocated at open), so
    // an abandoned stream can never share buffers with the next one.
    WaveHeader* ring;
    int headers;
    int index;      // next header to fill
    int32_t n;      // frames per packet
    int32_t ticksPerPacket;
    BoardClockResults clock;
    bool open;
};

// Chooses the rate, opens the sound output (falling back to 44100, 22050 or
// 11025 Hz when the device refuses the rate) and prepares the ring of
// `headers` buffers of n frames. SampleRate and BoardRate become the rate the
// device plays: the table rate truncated to whole frames per second, or the
// fallback. Answers 0, or 1 after an open failure (the message is printed and
// ServerStatus is 7).
int SimBoardOpen(SimBoard* b, double requestedRate, int32_t n, int headers);
// Plays one packet: 2n drive words, out1 and out2 per frame; the high 16 bits
// of each word become a 16-bit sample. Waits for the oldest buffer to finish
// playing; gives the packet up when *stopWord comes to hold stopValue while
// waiting (stopWord null: never).
void SimBoardWriteBlock(SimBoard* b, const DRIVERTYPE* drive, const std::atomic<int32_t>* stopWord,
                        int32_t stopValue);
void SimBoardClose(SimBoard* b);

// The 16-bit sample a drive word plays as.
inline int16_t SimSampleOf(DRIVERTYPE word) {
    return int16_t(uint32_t(word) >> 16);
}

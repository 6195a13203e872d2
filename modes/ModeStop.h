// What the stops of the random, shock and replay modes share: the played
// output as their I/O threads publish it, the drive monitor stopped first,
// and the wait until the played output is silent.
//
// A stop may end the stream only once silence has been played: the board
// (or the simulated board's sound ring) holds packets queued ahead of what
// plays, at a low rate with long packets for longer than any fixed wall-clock
// wait, and stopping the board drops them, a cut at the output. So the stop
// waits for the I/O thread's own count of quiet packets to pass the queue,
// and gives up only when the stream no longer moves.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "core/PlayedWait.h"
#include "core/Primitives.h"

// Published by the running I/O thread after every packet it hands to the
// board (one test runs at a time, so one record serves every mode).
struct PlayedOutputRecord {
    std::atomic<float> amplitude{0.0f};  // largest magnitude (volts) of the packet on either output
    std::atomic<uint32_t> packets{0};    // packets written; release, after the words above
    std::atomic<uint32_t> quiet{0};      // packets in a row written with nothing above the floor
    std::atomic<uint32_t> drain{0};      // packets queued ahead of the one that plays
    std::atomic<uint32_t> length{0};     // records of the last packet written
    std::atomic<double> rate{0.0};       // the board rate the stream reached
};
extern PlayedOutputRecord PlayedOutput;

// I/O thread: at its stream's start, with the board's drain figure; then the
// board rate the stream reached.
void PlayedOutputStart(PlayedOutputRecord* p, int32_t drainPackets);
void PlayedOutputRate(PlayedOutputRecord* p, double sampleRate);
// I/O thread: one packet of n D/A records (two words each) written; `second`
// when the second word plays a waveform (not a level count or a constant).
void PlayedOutputPacket(PlayedOutputRecord* p, const int32_t* words, int32_t n, const float scale[2],
                        const float offset[2], bool second);
// The largest magnitude, in volts, of the packet's first words (and second
// words when `second`).
float PlayedPacketPeak(const int32_t* words, int32_t n, const float scale[2], const float offset[2], bool second);

// The drive monitor's noise, when it plays, ends on its own shut-down ramp
// (as the host's monitor stop does); the caller then waits for the played
// output. Called by every mode's stop before it looks at its own drive: the
// mode's level leaves the monitor out.
void StopDriveMonitorFirst();

// Calls `step` (a post that lets the I/O thread take the stop's words, or a
// short sleep) until a packet written after the call and all the packets
// queued behind it carry nothing above the floor, or the I/O thread has
// ended (`alive` 0), or the stream is taken for broken (PlayedWait: no packet
// written for a while, or far more stream played than any ramp and queue
// need). No wall-clock limit ends it while the stream moves: at a low rate
// with long packets the queue alone outlasts any. Answers whether the
// silence was played.
template <typename Step>
bool PlayedOutputWaitSilent(const PlayedOutputRecord* p, const std::atomic<int32_t>& alive, Step step) {
    const uint32_t from = p->packets.load(std::memory_order_acquire);
    const uint32_t length = p->length.load(std::memory_order_relaxed);
    const double rate = p->rate.load(std::memory_order_relaxed);
    PlayedWait wait;
    // Before a first packet the stream's packet rate is unknown: only a
    // stream that stands still ends the wait then.
    PlayedWaitBegin(&wait, from, length > 0 && rate > 0.0 ? rate / double(length) : INFINITY,
                    int32_t(p->drain.load(std::memory_order_relaxed)));
    for (;;) {
        if (alive.load(std::memory_order_acquire) == 0) return false;
        const uint32_t now = p->packets.load(std::memory_order_acquire);
        // Two packets: the one under way at the call may have begun before it.
        if (now - from >= 2 && p->quiet.load(std::memory_order_relaxed) > p->drain.load(std::memory_order_relaxed))
            return true;
        if (!PlayedWaitGoesOn(&wait, now)) return false;
        step();
    }
}

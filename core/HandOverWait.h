// How long a host command waits for a mode's thread to take its request.
//
// A request (a play, a set point, a run, an arming...) is taken by a thread
// that looks for it once per frame, sub-block or packet. At a low rate a
// frame lasts many seconds (a 65,536-sample frame at 10 kHz: 6.6 s; 204,800
// samples: 20 s), so a fixed wall-clock limit would refuse valid requests at
// random and leave the host guessing. The wait is bounded by the stream
// instead. After the command's own minimum (the wall-clock wait it always had)
// it gives up only when
//  - the consumer has had a chance at the request since it was posted (it
//    held the request and left it, or passed the point where it would take
//    it) and did not take it;
//  - the stream stands still: the board has taken no packet for
//    HandOverStillMicros (or three packet periods, whichever is longer): a
//    stalled board, or an I/O thread that no longer gets its packets through;
//  - as a guard against a consumer that never looks, the stream has moved
//    HandOverGuardFrames frames since the post: every mode's worker computes
//    a frame while the one before it plays, so it has passed its point by then.
// On the command thread it also gives up, at once, when the host has sent a
// stop of the running mode behind the waiting command (core/CommandReadAhead.h):
// a stop never waits for a frame.
// A wait that gives up withdraws the request (see MailboxPostWait), so that an
// answer of 0 means the request never takes effect.
#pragma once

#include <atomic>
#include <cstdint>

// The running stream's progress, published by the board layer for every
// mode's I/O thread (one streams at a time).
struct StreamProgressRecord {
    std::atomic<uint32_t> packets{0};          // packets the board has taken, modulo 2^32
    std::atomic<uint32_t> packetsPerFrame{0};  // of the stream that runs (or ran last)
    std::atomic<uint32_t> packetMicros{0};     // the length of one packet, in microseconds
};
extern StreamProgressRecord StreamProgress;

// Board layer: at every (re)start of a stream, and after every packet the
// board took (written into its output queue, or read from its inputs when the
// stream has no output).
void StreamProgressStarted(int32_t packetsPerFrame, int32_t packetLength, double boardRate);
inline void StreamProgressPacket() {
    StreamProgress.packets.fetch_add(1, std::memory_order_relaxed);
}

constexpr uint32_t HandOverStillMicros = 2000000;
constexpr uint32_t HandOverGuardFrames = 4;
// How often a waiting handler looks at the counts.
constexpr int32_t HandOverSliceMillis = 20;

struct HandOverWait {
    uint32_t begun = 0;       // TimeMicros() at the post
    uint32_t minimum = 0;     // microseconds the wait lasts at least
    uint32_t chances = 0;     // the consumer's chance count at the post
    uint32_t fromPackets = 0; // stream packets at the post
    uint32_t lastPackets = 0; // stream packets at the last look
    uint32_t moved = 0;       // TimeMicros() when the stream last moved
};

enum HandOverVerdict : int32_t {
    HandOverGoesOn = 0,
    HandOverPassedBy = 1,    // the consumer had its chance and did not take the request
    HandOverStreamStill = 2, // the stream stood still
    HandOverGuard = 3,       // the stream moved its guard frames without the consumer looking
    HandOverStopSent = 4,    // a stop waits behind the command (not a time-out)
};

// Begins a wait at `now` (TimeMicros), with the consumer's chance count and
// the stream's packet count as they stand after the post.
void HandOverWaitBegin(HandOverWait* w, uint32_t minimumMicros, uint32_t chances, uint32_t packets, uint32_t now);
// Whether the wait goes on, given the counts as they stand at `now`.
// `perFrame` and `packetMicros` are the stream's figures (0: unknown).
HandOverVerdict HandOverWaitCheck(HandOverWait* w, uint32_t chances, uint32_t packets, uint32_t perFrame,
                                  uint32_t packetMicros, uint32_t now);
// The same against StreamProgress and the clock; before them, whether a stop
// waits behind the command being served (CommandStopWaiting).
HandOverVerdict HandOverWaitCheckNow(HandOverWait* w, uint32_t chances);
void HandOverWaitBeginNow(HandOverWait* w, uint32_t minimumMicros, uint32_t chances);

// A stop path's wait for its ramp and for the output queued behind it, bounded
// by the stream rather than the clock. At a low rate with long blocks the
// board holds many seconds of output ahead of what plays (the simulated
// board's sound-output ring: 64 blocks, 6.6 s at 10 kHz with 1,024-sample
// blocks), so any fixed wall-clock limit shorter than queue plus ramp would
// stop the board with the ramp still queued: a cut on the played output.
//
// The wait goes on while the stream moves. It gives up only when the count
// of blocks played has not moved for PlayedWaitStallMicros (the stream is
// broken: a stalled board, an I/O thread that no longer gets its packets
// through), or when the stream has played the queue and PlayedWaitStreamSeconds
// more since the wait began (the ramp never reached silence: far past any
// ramp a stop plays at 40 dB/s or more, and past the drive monitor's
// shut-down from full level at any rate down to about 0.3 dB/s).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/Primitives.h"

constexpr uint32_t PlayedWaitStallMicros = 2000000;
constexpr double PlayedWaitStreamSeconds = 300.0;

struct PlayedWait {
    uint32_t start = 0;      // blocks played when the wait began
    uint32_t last = 0;       // blocks played at the last look
    uint32_t moved = 0;      // TimeMicros() when the count last moved
    uint32_t limit = 0;      // blocks after `start` at which the wait gives up
};

// `played`: the blocks played so far (a count that wraps); `blocksPerSecond`:
// the stream's rate over its block length; `queued`: how many blocks the
// board holds before they play.
inline void PlayedWaitBegin(PlayedWait* w, uint32_t played, double blocksPerSecond, int32_t queued) {
    w->start = w->last = played;
    w->moved = TimeMicros();
    double limit = double(queued > 0 ? queued : 0) + std::ceil(PlayedWaitStreamSeconds * blocksPerSecond);
    if (!(limit < 2e9)) limit = 2e9;  // a rate that is not a number counts as the largest
    w->limit = uint32_t(limit);
}

// True while the wait may go on, given the blocks played so far.
inline bool PlayedWaitGoesOn(PlayedWait* w, uint32_t played) {
    const uint32_t now = TimeMicros();
    if (played != w->last) {
        w->last = played;
        w->moved = now;
    }
    return played - w->start < w->limit && now - w->moved < PlayedWaitStallMicros;
}

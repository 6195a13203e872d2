/*
 * Judges whether a handler should go on waiting for a mode's thread. A wait starts with a snapshot
 * of the clock, the packet count and the consumer's chance count, and each check compares fresh
 * values with it. The two Now functions take the stream's figures from StreamProgress; the others
 * get them as arguments.
 */
#include "core/HandOverWait.h"

#include <algorithm>
#include <cmath>

#include "core/CommandReadAhead.h"
#include "core/Primitives.h"

StreamProgressRecord StreamProgress;

void StreamProgressStarted(int32_t packetsPerFrame, int32_t packetLength, double boardRate) {
    StreamProgress.packetsPerFrame.store(uint32_t(packetsPerFrame > 0 ? packetsPerFrame : 0),
                                         std::memory_order_relaxed);
    double micros = boardRate > 0.0 ? double(packetLength) * 1e6 / boardRate : 0.0;
    // Written as a negation so that NaN is caught too. 1,024 samples at 10 kHz give 102,400
    // microseconds.
    if (!(micros >= 0.0)) micros = 0.0;
    micros = std::min(micros, 1e9);
    StreamProgress.packetMicros.store(uint32_t(micros), std::memory_order_relaxed);
}

void HandOverWaitBegin(HandOverWait* w, uint32_t minimumMicros, uint32_t chances, uint32_t packets, uint32_t now) {
    w->begun = now;
    w->minimum = minimumMicros;
    w->chances = chances;
    w->fromPackets = w->lastPackets = packets;
    w->moved = now;
}

HandOverVerdict HandOverWaitCheck(HandOverWait* w, uint32_t chances, uint32_t packets, uint32_t perFrame,
                                  uint32_t packetMicros, uint32_t now) {
    // Noted before any return, so the stream's last movement is also kept up to date during the
    // minimum wait.
    if (packets != w->lastPackets) {
        w->lastPackets = packets;
        w->moved = now;
    }
    if (now - w->begun < w->minimum) return HandOverGoesOn;
    if (chances != w->chances) return HandOverPassedBy;
    // A packet period longer than a third of the still time (a long packet
    // at a low rate) lets the stream rest between packets that long.
    const uint32_t still = std::max(HandOverStillMicros, packetMicros < 0x55555555u ? 3 * packetMicros : 0xFFFFFFFFu);
    // Packets of 102,400 microseconds leave the limit at 2 s; packets of 1 s raise it to 3 s.
    if (now - w->moved >= still) return HandOverStreamStill;
    // At 64 packets a frame this takes 256 packets. Unknown packets per frame (0) switch the guard
    // off.
    if (perFrame > 0 && uint64_t(packets - w->fromPackets) >= uint64_t(HandOverGuardFrames) * perFrame)
        return HandOverGuard;
    return HandOverGoesOn;
}

void HandOverWaitBeginNow(HandOverWait* w, uint32_t minimumMicros, uint32_t chances) {
    HandOverWaitBegin(w, minimumMicros, chances, StreamProgress.packets.load(std::memory_order_relaxed),
                      TimeMicros());
}

HandOverVerdict HandOverWaitCheckNow(HandOverWait* w, uint32_t chances) {
    // Asked first, so a stop cuts even the minimum wait short.
    if (CommandStopWaiting()) return HandOverStopSent;
    return HandOverWaitCheck(w, chances, StreamProgress.packets.load(std::memory_order_relaxed),
                             StreamProgress.packetsPerFrame.load(std::memory_order_relaxed),
                             StreamProgress.packetMicros.load(std::memory_order_relaxed), TimeMicros());
}

/*
 * Tracks how loud the played output is, so that a stop can tell when silence has gone out. The I/O
 * thread resets the record at stream start, then turns each packet back into volts, takes its peak
 * and counts quiet packets in a row. A stopping thread polls those counts.
 */
#include "modes/ModeStop.h"

#include <algorithm>
#include <cmath>

#include "core/Process.h"
#include "dsp/DriveMonitor.h"

PlayedOutputRecord PlayedOutput;

void PlayedOutputStart(PlayedOutputRecord* p, int32_t drainPackets) {
    p->amplitude.store(0.0f, std::memory_order_relaxed);
    p->quiet.store(0, std::memory_order_relaxed);
    p->drain.store(uint32_t(drainPackets > 0 ? drainPackets : 0), std::memory_order_relaxed);
    p->length.store(0, std::memory_order_relaxed);
    p->rate.store(0.0, std::memory_order_relaxed);
    // Stored last with release, so a reader that acquires this zero also sees the words reset
    // above.
    p->packets.store(0, std::memory_order_release);
}

void PlayedOutputRate(PlayedOutputRecord* p, double sampleRate) {
    p->rate.store(sampleRate, std::memory_order_relaxed);
}

float PlayedPacketPeak(const int32_t* words, int32_t n, const float scale[2], const float offset[2], bool second) {
    double peak = 0.0;
    for (int out = 0; out < (second ? 2 : 1); ++out) {
        // A scale of 0 plays nothing but the offset.
        if (!(scale[out] != 0.0f) || !std::isfinite(scale[out])) continue;
        // Undoes the drive scaling: with scale 1000 and offset 0.5, a word of 1500 gives 1500 /
        // 1000 - 0.5 = 1 volt.
        const double perCount = 1.0 / double(scale[out]), o = double(offset[out]);
        for (int32_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(double(words[2 * i + out]) * perCount - o));
    }
    return float(peak);
}

void PlayedOutputPacket(PlayedOutputRecord* p, const int32_t* words, int32_t n, const float scale[2],
                        const float offset[2], bool second) {
    const float peak = PlayedPacketPeak(words, n, scale, offset, second);
    const uint32_t quiet = p->quiet.load(std::memory_order_relaxed);
    p->amplitude.store(peak, std::memory_order_relaxed);
    // One packet above the floor restarts the run from 0, however long it was.
    p->quiet.store(peak <= LevelFloor ? quiet + 1 : 0, std::memory_order_relaxed);
    p->length.store(uint32_t(n > 0 ? n : 0), std::memory_order_relaxed);
    p->packets.fetch_add(1, std::memory_order_release);
}

void StopDriveMonitorFirst() {
    // An idle monitor gets no command, so a stop can call this unconditionally.
    if (DriveMonitor.active.load(std::memory_order_acquire) == 0) return;
    uint32_t length = 0;
    DriveMonitorHostCommand(&DriveMonitor, DriveMonitorStopCode, nullptr, nullptr, 0, &length);
}

// A test-only I/O loop that runs the drive monitor on the software board, as a
// mode's worker and I/O thread will: once per frame the worker part hands the
// monitor's active word to the I/O part (and configures an armed monitor);
// per packet the I/O part converts the inputs, checks them, and replaces the
// drive by the monitor's output while its flag is set. The board runs
// unpaced, so the played output depends only on the monitor, not on timing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dsp/DriveMonitor.h"

namespace monitorloop {

constexpr double FullScale = 8388607.0;  // 24-bit codes; drive and inputs in fractions of it

struct Loop {
    DriveMonitorRecord* monitor = nullptr;
    double rate = 10000.0;
    int32_t packet = 250;         // frames per board packet
    int32_t framePackets = 4;     // packets per worker frame
    int32_t prefill = 2;          // output buffers queued before the loop's own
    int64_t maxPackets = 4000;    // ends the loop in any case
    int32_t tailPackets = 8;      // played after the monitor went idle and the flag dropped
    int32_t idleWaitPackets = 3000;  // paced packets (1 ms each) waiting for the monitor to start
    std::function<void(Loop*, int64_t)> onPacket;  // called on the loop thread after each packet

    // Results, per loop packet.
    std::vector<int32_t> status;
    std::vector<double> level;
    std::vector<uint8_t> flag;
    int64_t firstActivePacket = -1;  // the first packet the monitor drove
    std::vector<double> played;      // the captured output, in drive units
    bool ok = false;

    std::thread thread;
};

// Opens and starts the software board with the VEXUM_DAQ-style settings and
// runs the loop on its own thread.
bool Start(Loop* loop, const std::string& settings);
// Waits for the loop to end, stops and closes the board, and collects the
// played output.
void Join(Loop* loop);

// Index in Loop::played of the first sample of loop packet j.
inline int64_t PlayedIndex(const Loop* loop, int64_t j) { return (loop->prefill + j) * loop->packet; }

}  // namespace monitorloop

// The CPU a running server takes per second of its stream, measured from
// outside by the streaming benchmarks: the server's CPU time over the stream
// time that passed is the share of one core that one second of streaming
// takes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace host {

// Sums over the measuring steps of one benchmark run.
struct StreamCpu {
    double cpuSeconds = 0.0;            // the server's user plus system time
    double busiestThreadSeconds = 0.0;  // the same of its busiest thread in each step
    double streamedSeconds = 0.0;       // the stream time that passed meanwhile

    // The server's CPU seconds per streamed second (0 before any stream time):
    // above 1 the configuration needs more than one core.
    double PerStreamedSecond() const { return streamedSeconds > 0.0 ? cpuSeconds / streamedSeconds : 0.0; }
    // The busiest thread's alone: above 1 the configuration cannot stream in
    // real time however many cores there are.
    double BusiestThreadPerStreamedSecond() const {
        return streamedSeconds > 0.0 ? busiestThreadSeconds / streamedSeconds : 0.0;
    }
};

// One measuring step of about half a second: the CPU time of process pid and
// of its busiest thread, and the stream time between a first and a last read of `stamp` (the stream's
// latest stamp in board ticks, 83,333,250 a second, wrapping), with `poll`
// called every 50 ms in between, which also keeps the server's network
// watchdog quiet. Without a `poll`, `stamp` is what is polled.
void StreamCpuStep(StreamCpu* m, pid_t pid, const std::function<uint32_t()>& stamp,
                   const std::function<void()>& poll = {});

}  // namespace host

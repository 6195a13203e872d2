/*
 * Adds one measuring step to the caller's running sums: stamp and CPU times are read, ten polled
 * pauses follow, and the same readings are taken again.
 */
#include "tests/host/StreamCpu.h"

#include <chrono>
#include <map>
#include <thread>

#include "tests/host/ProcessCpu.h"

namespace host {

namespace {
constexpr double TicksPerSecond = 83333250.0;
}

void StreamCpuStep(StreamCpu* m, pid_t pid, const std::function<uint32_t()>& stamp,
                   const std::function<void()>& poll) {
    const uint32_t s0 = stamp();
    const double c0 = ProcessCpuSeconds(pid);
    const std::map<pid_t, double> t0 = ThreadCpuSeconds(pid);
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (poll)
            poll();
        else
            stamp();
    }
    const uint32_t s1 = stamp();
    m->cpuSeconds += ProcessCpuSeconds(pid) - c0;
    m->busiestThreadSeconds += BusiestThreadSeconds(t0, ThreadCpuSeconds(pid));
    // The unsigned difference stays right across one wrap: 0xFFFFFF00 to 0x100 is 512 ticks.
    m->streamedSeconds += double(uint32_t(s1 - s0)) / TicksPerSecond;
}

}  // namespace host

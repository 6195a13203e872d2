#include "core/NetworkWatchdog.h"

#include <cstdio>

#include "core/Process.h"
#include "core/Status.h"

std::atomic<uint32_t> WatchdogAccumulator{0};

int NetworkWatchdog(uint32_t ticks) {
    // One exchange, so that a host command's reset between the read and the
    // write is never overwritten with the time before it; the sum is taken
    // wide, so that a long packet cannot wrap it back under the limit.
    uint32_t acc = WatchdogAccumulator.load(std::memory_order_relaxed);
    uint32_t next = 0;
    bool timedOut = false;
    do {
        const uint64_t sum = uint64_t(acc) + ticks;
        timedOut = sum > WatchdogTimeoutTicks;
        next = timedOut ? WatchdogWarnTicks + 1 : uint32_t(sum);
    } while (!WatchdogAccumulator.compare_exchange_weak(acc, next, std::memory_order_relaxed));
    if (timedOut) {
        std::fputs("Network watchdog timeout - resetting network connection\n", stderr);
        StatBump(StatWatchdogTimeout);
        ConnectionError.store(2, std::memory_order_relaxed);
    }
    return next > WatchdogWarnTicks ? 1 : 0;
}

#include "core/NetworkWatchdog.h"

#include <cstdio>

#include "core/Process.h"
#include "core/Status.h"

std::atomic<uint32_t> WatchdogAccumulator{0};

int NetworkWatchdog(uint32_t ticks) {
    uint32_t acc = WatchdogAccumulator.load(std::memory_order_relaxed) + ticks;
    if (acc > WatchdogTimeoutTicks) {
        std::fputs("Network watchdog timeout - resetting network connection\n", stderr);
        StatBump(StatWatchdogTimeout);
        acc = WatchdogWarnTicks + 1;
        ConnectionError.store(2, std::memory_order_relaxed);
    }
    WatchdogAccumulator.store(acc, std::memory_order_relaxed);
    return acc > WatchdogWarnTicks ? 1 : 0;
}

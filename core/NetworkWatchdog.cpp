#include "core/NetworkWatchdog.h"

#include <cstdio>

#include "core/Process.h"
#include "core/Status.h"

std::atomic<uint32_t> WatchdogAccumulator{0};
std::atomic<uint32_t> WatchdogServing{0};

// The flag and the accumulator are two words, kept in step by their order:
// the command thread raises the flag before it clears the accumulator, and
// the I/O thread reads the flag at every try of its exchange. An exchange
// that meets the cleared accumulator fails, and its next try sees the flag;
// one that succeeded before the clear is cleared with it. (Only a packet
// added to an accumulator that already stood at 0 can slip in: one packet.)
void WatchdogCommandBegins() {
    WatchdogServing.store(1);
    WatchdogAccumulator.store(0);
}

void WatchdogCommandEnds() {
    WatchdogAccumulator.store(0);
    WatchdogServing.store(0);
}

void WatchdogAnswerStands() {
    WatchdogServing.store(0);
}

int NetworkWatchdog(uint32_t ticks) {
    // One exchange, so that a host command's reset between the read and the
    // write is never overwritten with the time before it; the sum is taken
    // wide, so that a long packet cannot wrap it back under the limit.
    uint32_t acc = WatchdogAccumulator.load();
    uint32_t next = 0;
    bool timedOut = false;
    do {
        if (WatchdogServing.load() != 0) return 0;
        const uint64_t sum = uint64_t(acc) + ticks;
        timedOut = sum > WatchdogTimeoutTicks;
        next = timedOut ? WatchdogWarnTicks + 1 : uint32_t(sum);
    } while (!WatchdogAccumulator.compare_exchange_weak(acc, next));
    if (timedOut) {
        std::fputs("Network watchdog timeout - resetting network connection\n", stderr);
        StatBump(StatWatchdogTimeout);
        ConnectionError.store(2, std::memory_order_relaxed);
    }
    return next > WatchdogWarnTicks ? 1 : 0;
}

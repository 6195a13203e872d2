// The network watchdog: the running I/O thread feeds it stream time, each
// host command resets it.
#pragma once

#include <atomic>
#include <cstdint>

// Fed by the running I/O thread with each packet's duration in stream ticks;
// answers 1 while more than 45 s of streaming have passed since the last command.
int NetworkWatchdog(uint32_t ticks);
extern std::atomic<uint32_t> WatchdogAccumulator;
constexpr uint32_t WatchdogWarnTicks = 3749996250u;     // 45 s
constexpr uint32_t WatchdogTimeoutTicks = 4166662500u;  // 50 s

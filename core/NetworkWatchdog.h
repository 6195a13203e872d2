// The network watchdog: the running I/O thread feeds it stream time, each
// host command resets it, and the time the server spends serving a command
// does not count.
#pragma once

#include <atomic>
#include <cstdint>

// Fed by the running I/O thread with each packet's duration in stream ticks;
// answers 1 while more than 45 s of streaming have passed since the last command
// was answered, not counting the time spent serving one.
int NetworkWatchdog(uint32_t ticks);
extern std::atomic<uint32_t> WatchdogAccumulator;
constexpr uint32_t WatchdogWarnTicks = 3749996250u;     // 45 s
constexpr uint32_t WatchdogTimeoutTicks = 4166662500u;  // 50 s

// Nonzero while the command thread serves a command. The watchdog detects a
// host that has gone silent; a host waiting for the answer to its own
// command (a stop that waits a minute for its ramp) has not: meanwhile the
// accumulator stands at 0, and the watchdog neither warns nor times out.
extern std::atomic<uint32_t> WatchdogServing;
// The command loop, once a command and its payload are in: the accumulator
// is cleared and stands until the command is answered.
void WatchdogCommandBegins();
// Once the command is answered: the accumulator is cleared again and counts
// the host's silence from here.
void WatchdogCommandEnds();
// A host that does not take the answer sent to it (the send stands for want
// of room) is silent too: the accumulator counts again, from where it stood.
void WatchdogAnswerStands();

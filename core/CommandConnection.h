// The command connection: handshake, the command loop and its dispatch.
#pragma once

#include <cstdint>

#include "core/CommandWire.h"
#include "core/NetworkWatchdog.h"

// Handshake and status reply, right after accept. Sets ServerStatus or ConnectionError.
void Handshake(int sock);
// The command loop: runs while ServerStatus and ConnectionError are both 0.
void CommandLoop(int sock);
// The same with the dispatch given (CommandLoop passes the handlers' own;
// tests pass stand-ins).
void CommandLoopServing(int sock, CommandHandler dispatch);

// Reads and throws away the n payload bytes of a header whose length is
// beyond the command buffer, so that the next header is a header. Answers
// false when the connection failed or ended, or when no byte came for
// stallLimitMicros: a host that announced more than it sends must not hold
// the command loop for ever, whether or not a test streams.
bool CommandDrain(int sock, int64_t n, char* scratch, uint32_t stallLimitMicros);
// The network watchdog's time-out (50 s) in microseconds.
constexpr uint32_t CommandDrainStallMicros = uint32_t(uint64_t(WatchdogTimeoutTicks) * 1000000u / 83333250u);
static_assert(CommandDrainStallMicros == 50000000u);

#pragma once

#include <atomic>
#include <cstdint>

#include "core/CommandWire.h"

// The general command set (classes 0x55AAF000 and 0x00FFA000).
void GeneralHandleCommand(int sock, const CommandHeader* header, char* buffer, int32_t capacity);

// Resets the shared I/O settings to their connection defaults (start-up and
// teardown). The simulation build then applies the channel and bias settings
// at once, as its board takes them without a restart.
void IOStateReset();

// Set by the host (0x55AAF045), 1 after IOStateReset; every I/O thread reads it
// at each frame for its input mute or measurement gate.
extern std::atomic<int32_t> IOThreadOptionWord;

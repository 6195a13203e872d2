#pragma once

#include <atomic>
#include <cstdint>

#include "core/CommandConnection.h"

// The general command set (classes 0x55AAF000 and 0x00FFA000).
void GeneralHandleCommand(int sock, const CommandHeader* header, char* buffer, int32_t capacity);

// Set by the host (0x55AAF045), 1 after IOStateReset; every I/O thread reads it
// at each frame for its input mute or measurement gate.
extern std::atomic<int32_t> IOThreadOptionWord;

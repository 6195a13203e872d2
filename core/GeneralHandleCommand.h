#pragma once

#include "core/CommandConnection.h"

// The general command set (classes 0x55AAF000 and 0x00FFA000).
void GeneralHandleCommand(int sock, const CommandHeader* header, char* buffer, int32_t capacity);

// Ending the process.
#pragma once

#include <cstdint>

// The exit status the operating system carries for a server status word: 1 to
// 255 as it stands, any other value (board-open failures 0x1000 + code, -1) 255,
// so that a failure can never read as success.
int ExitCodeFor(int32_t status);

// Ends the process at once with ExitCodeFor(status), after flushing the output
// streams. No destructor runs: a thread that was abandoned may still be using
// the process-wide records.
[[noreturn]] void ExitProcess(int32_t status);

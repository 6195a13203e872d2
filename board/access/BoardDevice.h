// The open board of the board build: its handles, its notification
// procedure, its identity, and the error print every board call site uses.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Primitives.h"
#include "platform/daq/Daq.h"

// All 0 when nothing is open. Written by main while no I/O thread exists;
// the event pointer is also read by the notification procedure on the board's
// own thread, hence atomics.
struct BoardHandlesRecord {
    std::atomic<DaqBoard> hDev{0};
    std::atomic<DaqSubsystem> hAdc{0};  // required for streaming
    std::atomic<DaqSubsystem> hDac{0};  // optional: without it the modes stream inputs only
    std::atomic<Cond*> BoardEvent{nullptr};  // signalled by every notification
};
extern BoardHandlesRecord BoardHandles;

struct BoardInfo {
    int32_t status;  // result of the identity call
    uint16_t vendorid;
    uint16_t deviceid;
    uint16_t productid;
    uint32_t serialnumber;
};

// The notification procedure of both subsystems (user 0 input, 1 output).
// Counts a board fault and asks for a restart once per restart; signals the
// board event for every code. Never blocks.
void BoardNotify(int32_t code, DaqSubsystem handle, intptr_t user);

// "Error %d = %s\n" on stderr for a nonzero code; nothing for 0.
void PrintBoardError(int32_t code);

// Reads the identity and prints the identity line on stdout. The fields are 0
// when the identity call fails.
BoardInfo BoardGetInfo();

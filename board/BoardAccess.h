// The board interface every I/O thread and main use. The board build serves it
// from the data-acquisition board; the simulation build from the simulated board.
#pragma once

#include <atomic>
#include <cstdint>

// Reads the board's identity and calibration file for the board named in the
// handshake; sets ServerStatus when the board cannot be identified.
void LoadBoardCalibration(const char* boardName);
// Opens the board; a failure sets ServerStatus (never over an earlier nonzero value).
void BoardOpen(const char* boardName);
void BoardClose();

// Opens the named board, reads its serial number and releases it again.
// Answers 0 with *serial set, or the board's nonzero error code (already
// printed). Board build only.
int32_t BoardSerialNumber(const char* boardName, uint32_t* serial);

// Why the running stream must restart at the next frame boundary: 0 none,
// 1 a board error notification, 2 a channel range or configuration change.
// Cleared by every board start.
extern std::atomic<int32_t> BoardRestartFlag;

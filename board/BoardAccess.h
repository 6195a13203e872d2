// The board interface every I/O thread and main use. The board build serves it
// from the data-acquisition board; the simulation build from the simulated board.
#pragma once

#include <cstdint>

// Reads the board's identity and calibration file for the board named in the
// handshake; sets ServerStatus when the board cannot be identified.
void LoadBoardCalibration(const char* boardName);
// Opens the board; a failure sets ServerStatus (never over an earlier nonzero value).
void BoardOpen(const char* boardName);
void BoardClose();

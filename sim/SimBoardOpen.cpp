#include "board/BoardAccess.h"

// The simulated board never opens a board and has no calibration file.
void LoadBoardCalibration(const char*) {}
void BoardOpen(const char*) {}
void BoardClose() {}

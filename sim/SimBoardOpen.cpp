#include "board/BoardAccess.h"

// The simulated board never opens a board and has no calibration file: the
// calibration values keep their defaults and the serial number its preset.
void LoadBoardCalibration(const char*) {}
void BoardOpen(const char*) {}
void BoardClose() {}

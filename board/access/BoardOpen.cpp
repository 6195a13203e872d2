#include "board/BoardAccess.h"

// Board access is not built yet: nothing to open or identify.
void LoadBoardCalibration(const char*) {}
void BoardOpen(const char*) {}
void BoardClose() {}

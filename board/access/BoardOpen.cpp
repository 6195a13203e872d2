#include "board/BoardAccess.h"

#include "board/Calibration.h"
#include "core/Process.h"

void LoadBoardCalibration(const char* boardName) {
    std::string folder = CalibrationDataFolder();
    uint32_t serial = 0;
    int32_t code = BoardSerialNumber(boardName, &serial);
    if (code != 0) {
        // The file name stays empty and the calibration values stay as they were.
        int32_t expected = 0;
        ServerStatus.compare_exchange_strong(expected, 0x1000 + (code & 0xFFF));
        return;
    }
    CalibrationFileLoad(folder, serial);
}

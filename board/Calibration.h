// The board's calibration file and the calibration factors that follow the
// sample rate.
//
// Each board has a file "<data folder><serial as 8 lower-case hex digits>.cal"
// holding, per input channel and range, a gain correction measured at 10 kHz
// and at 52 kHz, the same for the output, and the calibration dates. The
// factors for the running rate are a straight line through the two points,
// clamped for the inputs.
#pragma once

#include <cstdint>
#include <string>

struct BoardCalibrationRecord {
    double input10V10k[4];  // file value x 1.01
    double input10V52k[4];
    double input1V10k[4];   // file value x 1.01
    double input1V52k[4];
    double output10k;
    double output52k;
};

// Set by the handshake (main thread) before any I/O thread starts.
extern BoardCalibrationRecord BoardCalibration;
extern std::string CalibrationFileName;  // empty until a board has been identified
extern uint8_t CalibrationHeader[256];
extern uint8_t CalibrationRecords[256][256];

// The folder of the calibration files, always ending in a separator: the
// registry value "Install Data Path", or the default.
std::string CalibrationDataFolder();

// Names the calibration file after the serial number, reads its values and
// dates and puts the serial number into the status block.
void CalibrationFileLoad(const std::string& folder, uint32_t serial);

void CalibrationDefaults();
// Reads the two dates into the status block; answers 0.
int ReadCalibrationDates();
// Writes the verification date; answers 0 on success, 1 on failure.
int WriteVerifyDate(uint32_t date);

// The factors for the current SampleRate and applied ranges.
void ApplyInputCalibration();
void ApplyOutputCalibration();
// The per-channel scaling values of a board start; rate is the rate the mode
// runs at.
void ChannelScalingUpdate(double rate);
// What the I/O threads multiply a drive by, and add to it, for output k.
float DriveScale(int k);
float DriveOffset(int k);

// Hooks the calibration commands call; there is nothing behind them.
int ReloadCalibrationHook();
int CalibrationParamHook();
int StoreCalibrationHook();
void ExtraCalibrationHook();

// The calibration text shown with the board's identity.
#pragma once

#include <cstdint>

constexpr int32_t CalibrationTextBytes = 64;

// Writes the calibration state of the board into out (at most capacity bytes,
// zero-terminated when capacity is positive): the verification date when there
// is one, else the calibration date, else that the board is not calibrated.
// The dates are those of the status block, shown in local time.
void CalibrationText(char* out, int32_t capacity);

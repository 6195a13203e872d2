// The process sample rate (Hz), set at every board start and read by the
// calibration factors and the DC tracking.
//
// Interim home: the board rates module owns this word; when it lands, this
// header only forwards to it and SampleRate.cpp goes away.
#pragma once

#include <atomic>

extern std::atomic<double> SampleRate;

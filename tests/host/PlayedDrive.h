// The drive the simulated board played, read back from the sound device's
// capture file (VEXUM_WAVE_CAPTURE: 16-bit stereo frames, the drive on the
// left), and the measures the end-to-end tests judge it by.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace host {

// The left channel in counts; empty when the file cannot be read.
std::vector<double> PlayedDrive(const std::string& capturePath);
// Either channel in counts: 0 the drive, 1 the second output. The board
// build plays the drive alone (its output list holds one channel), so in the
// software board's played file channel 1 is always silent.
std::vector<double> PlayedChannel(const std::string& capturePath, int channel);
// Frames captured so far (without reading them).
size_t PlayedFrames(const std::string& capturePath);
// The last `frames` of one channel (all of it when it holds fewer).
std::vector<double> PlayedTail(const std::string& capturePath, int channel, size_t frames);

// The largest magnitude in each whole window of `window` samples.
std::vector<double> WindowPeaks(const std::vector<double>& x, size_t window);

// The frequency (Hz at `rate`) in each whole window, from the interpolated
// rising zero crossings inside it: (crossings - 1) cycles over the time from
// the first to the last. 0 where fewer than three crossings fall in the
// window or its peak is under `floor` counts.
std::vector<double> WindowFrequencies(const std::vector<double>& x, size_t window, double rate, double floor);

// The slope of the peaks in dB per second, from window `from` (exclusive of
// its own partial ramp) down to the last window still above `depthDb` below
// `peaks[from]`; answers 0 when fewer than five windows fall in that span.
double FallSlope(const std::vector<double>& peaks, size_t from, double depthDb, size_t window, double rate);

}  // namespace host

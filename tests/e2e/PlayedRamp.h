// The end-to-end check that a stopped drive ramps down on the played output
// rather than being cut.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tests/host/PlayedDrive.h"

namespace e2e {

// From its loudest 20-ms window on, the played output (counts at the
// board's 20 kHz) falls to silence (the output offset and the last counts
// of the ramp) as a ramp: the envelope of each window over the next 200 ms
// (random peaks scatter from window to window) takes many windows from half
// the top to the first quiet one, nothing after the half climbs back over
// 0.6 of the top, and the capture ends quiet. The loudest envelope must
// pass `loudest` counts, so that a drive that never came up fails.
// With `fromFrame` (a frame of the played output, such as the one playing
// when the stop was sent) the loudest window is looked for from there on: a
// random drive's envelope dips and recovers while it runs, which says
// nothing about the ramp that ends it.
inline void ExpectRampToSilence(const std::vector<double>& played, double loudest, size_t fromFrame = 0) {
    const size_t window = 400;  // 20 ms at the board's 20 kHz
    std::vector<double> raw = host::WindowPeaks(played, window);
    ASSERT_GT(raw.size(), 50u);
    std::vector<double> peaks(raw.size() - 9);
    for (size_t i = 0; i < peaks.size(); ++i)
        peaks[i] = *std::max_element(raw.begin() + long(i), raw.begin() + long(i + 10));
    const size_t from = fromFrame / window;
    ASSERT_LT(from, peaks.size()) << "the played output ends before frame " << fromFrame;
    const size_t top = size_t(std::max_element(peaks.begin() + long(from), peaks.end()) - peaks.begin());
    ASSERT_GT(peaks[top], loudest);
    constexpr double Silence = 8.0;
    size_t half = top;
    while (half < peaks.size() && peaks[half] >= 0.5 * peaks[top]) ++half;
    size_t silent = half;
    while (silent < peaks.size() && peaks[silent] > Silence) ++silent;
    ASSERT_LT(silent + 10, peaks.size()) << "top " << top << " half " << half;
    EXPECT_GE(silent - half, 10u) << "top " << top << " half " << half << " silent " << silent;
    for (size_t i = half; i < peaks.size(); ++i) EXPECT_LT(peaks[i], 0.6 * peaks[top]) << i;
    EXPECT_LE(peaks.back(), Silence);
}

}  // namespace e2e

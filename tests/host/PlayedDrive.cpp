/*
 * Decodes a raw capture of 4-byte frames into samples of one channel and reduces these to peaks,
 * frequencies and a decay slope. Both other channel readers end in PlayedTail, which seeks to the
 * wanted frames. WindowPeaks and WindowFrequencies cut samples into the same whole windows and
 * drop a partial last one, so an index means the same stretch in both; FallSlope takes such a list
 * of peaks.
 */
#include "tests/host/PlayedDrive.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace host {

std::vector<double> PlayedChannel(const std::string& capturePath, int channel) {
    return PlayedTail(capturePath, channel, size_t(-1));
}

size_t PlayedFrames(const std::string& capturePath) {
    struct stat st {};
    return stat(capturePath.c_str(), &st) == 0 ? size_t(st.st_size) / 4 : 0;
}

std::vector<double> PlayedTail(const std::string& capturePath, int channel, size_t frames) {
    // Read in one piece (a polling host reads a growing capture many times;
    // a byte-wise read is slow in the sanitizer builds).
    std::ifstream f(capturePath, std::ios::binary);
    if (!f) return {};
    f.seekg(0, std::ios::end);
    // The division drops a frame still being written (4003 bytes give 1000 frames); the max turns
    // a failed tellg's -1 into 0.
    const size_t all = size_t(std::max<std::streamoff>(f.tellg(), 0)) / 4;
    const size_t n = std::min(all, frames);
    std::vector<char> raw(4 * n);
    f.seekg(std::streamoff(4 * (all - n)), std::ios::beg);
    f.read(raw.data(), std::streamsize(raw.size()));
    // Sized by the bytes really read, so a short read gives fewer samples, not false zeros.
    std::vector<double> out(size_t(f.gcount()) / 4);
    const size_t at = channel == 1 ? 2 : 0;
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t v;
        std::memcpy(&v, raw.data() + 4 * i + at, 2);
        out[i] = double(v);
    }
    return out;
}

std::vector<double> PlayedDrive(const std::string& capturePath) {
    return PlayedChannel(capturePath, 0);
}

std::vector<double> WindowPeaks(const std::vector<double>& x, size_t window) {
    std::vector<double> peaks;
    for (size_t w = 0; window > 0 && w + window <= x.size(); w += window) {
        double m = 0.0;
        for (size_t i = w; i < w + window; ++i) m = std::max(m, std::fabs(x[i]));
        peaks.push_back(m);
    }
    return peaks;
}

std::vector<double> WindowFrequencies(const std::vector<double>& x, size_t window, double rate, double floor) {
    std::vector<double> out;
    for (size_t w = 0; window > 0 && w + window <= x.size(); w += window) {
        double first = 0.0, last = 0.0, peak = 0.0;
        int crossings = 0;
        for (size_t i = w; i < w + window; ++i) {
            peak = std::max(peak, std::fabs(x[i]));
            if (i == 0 || !(x[i - 1] < 0.0 && x[i] >= 0.0)) continue;
            // Linear interpolation: samples -1 and 3 cross a quarter of the way from i - 1 to i.
            const double t = double(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
            if (crossings++ == 0) first = t;
            last = t;
        }
        // Three crossings spanning 200 samples at rate 48000 give 2 * 48000 / 200 = 480 Hz.
        out.push_back(crossings >= 3 && peak >= floor ? double(crossings - 1) * rate / (last - first) : 0.0);
    }
    return out;
}

double FallSlope(const std::vector<double>& peaks, size_t from, double depthDb, size_t window, double rate) {
    if (from + 1 >= peaks.size() || !(peaks[from] > 0.0)) return 0.0;
    const double bottom = peaks[from] * std::pow(10.0, -depthDb / 20.0);
    size_t end = from;
    while (end + 1 < peaks.size() && peaks[end + 1] > bottom) ++end;
    if (end < from + 5) return 0.0;
    // Falling peaks give a negative slope: 100 down to 10 over four windows of 0.01 s is -500 dB
    // per second.
    return 20.0 * std::log10(peaks[end] / peaks[from + 1]) / (double(end - from - 1) * double(window) / rate);
}

}  // namespace host

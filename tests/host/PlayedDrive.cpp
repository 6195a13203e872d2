#include "tests/host/PlayedDrive.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace host {

std::vector<double> PlayedChannel(const std::string& capturePath, int channel) {
    std::ifstream f(capturePath, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<double> out(raw.size() / 4);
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
            const double t = double(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
            if (crossings++ == 0) first = t;
            last = t;
        }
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
    return 20.0 * std::log10(peaks[end] / peaks[from + 1]) / (double(end - from - 1) * double(window) / rate);
}

}  // namespace host

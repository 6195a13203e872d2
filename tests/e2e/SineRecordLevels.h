// The records' view of a sine on input 0 and the drive column beside it, for
// the rows that judge a reported level against the records on the board
// build (loopback gain 0.5 behind its own delay) and its simulation twin (a
// flat plant at 0.5): windows of packets whose stamps follow one another,
// each with its stamp, the drive's frequency and the input's amplitude.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/host/DataHost.h"
#include "tests/host/Session.h"

namespace sinelevels {

constexpr float Rate = 10000.0f;
constexpr int32_t Block = 256;
constexpr int32_t Frame = 4096;
constexpr double TicksPerSecond = 83333250.0;
constexpr double TicksPerPacket = double(Block) * TicksPerSecond / double(Rate);
constexpr int32_t PlantDelay = 300;  // the loopback's own delay, samples
constexpr size_t WindowPackets = 4;  // records per level window

// The simulation's twin: every channel flat at the loopback's gain.
inline const char* HalfFlatPlant =
    "[Simulation]\nNonlinearity=1.0\nFilter1=Flat\nFilter2=Flat\nFilter3=Flat\nFilter4=Flat\nBits=31\n"
    "Background=0\n[Flat]\nPeak1Frequency=0\nGain=0.5\n";

inline host::SessionSetup ServerSetup(bool board, int speed) {
    host::SessionSetup setup;
    setup.shakerIni.clear();
    if (board) {
        setup.env = {{"VEXUM_DAQ", "gain=0.5,0,0,0;dc=0,0,0,0;delay=" + std::to_string(PlantDelay) +
                                       ",0,0,0;speed=" + std::to_string(speed)}};
    } else {
        setup.env = {{"VEXUM_WAVE_SPEED", std::to_string(speed)}};
        setup.shakerIniText = HalfFlatPlant;
    }
    return setup;
}

// Records of input 0 and the drive (columns 0 and 4), switched on; the board
// build restarts its stream for them, so this waits until records come.
inline bool RecordsOn(host::Session* s, host::RecordReceiver* data) {
    host::Command c;
    c.code = 0x55AAF01D;
    c.Word(6, 1).Word(10, 1);
    if (s->Send(c).status != 1u) return false;
    s->Send(0x55AAF01F);
    for (int i = 0; i < 400 && data->RecordCount() < 100; ++i) usleep(20000);
    return data->RecordCount() >= 100;
}

// What the records say over a window of packets in a row: its stamp at the
// middle (master ticks, unwrapped), the drive column's frequency and the
// input's amplitude.
struct Measured {
    double ticks;
    double frequency;
    double amplitude;
};

// Rising zero crossings, interpolated: (crossings - 1) cycles over the time
// between the first and the last. 0 with fewer than three.
inline double Frequency(const std::vector<double>& x) {
    std::vector<double> at;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0 && x[i] >= 0.0) at.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
    if (at.size() < 3) return 0.0;
    return double(at.size() - 1) * double(Rate) / (at.back() - at.front());
}

// The amplitude of a sine of frequency f in x, by least squares on sine,
// cosine and a constant.
inline double Amplitude(const std::vector<double>& x, double f) {
    double m[3][4] = {};
    for (size_t i = 0; i < x.size(); ++i) {
        const double p = 2.0 * M_PI * f * double(i) / double(Rate);
        const double b[3] = {std::sin(p), std::cos(p), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += b[r] * b[c];
            m[r][3] += b[r] * x[i];
        }
    }
    for (int r = 0; r < 3; ++r) {
        for (int q = r + 1; q < 3; ++q) {
            const double k = m[q][r] / m[r][r];
            for (int c = r; c < 4; ++c) m[q][c] -= k * m[r][c];
        }
    }
    double sol[3];
    for (int r = 2; r >= 0; --r) {
        double v = m[r][3];
        for (int c = r + 1; c < 3; ++c) v -= m[r][c] * sol[c];
        sol[r] = v / m[r][r];
    }
    return std::hypot(sol[0], sol[1]);
}

// The records' windows of WindowPackets packets whose stamps follow one
// another; stamps unwrapped from the first record on.
inline std::vector<Measured> RecordLevels(const std::vector<host::ReceivedRecord>& records) {
    std::vector<Measured> out;
    std::vector<double> input, drive;
    double first = 0.0, unwrapped = 0.0;
    uint32_t last = 0;
    bool started = false;
    for (const auto& r : records) {
        if (r.slotMask != 0x11u || r.floats.size() != 2 * size_t(Block)) continue;
        const double step = started ? double(int32_t(r.stamp - last)) : 0.0;
        unwrapped = started ? unwrapped + step : double(r.stamp);
        last = r.stamp;
        if (started && std::fabs(step - TicksPerPacket) > 0.01 * TicksPerPacket) input.clear(), drive.clear();
        started = true;
        if (input.empty()) first = unwrapped;
        input.insert(input.end(), r.floats.begin(), r.floats.begin() + Block);
        drive.insert(drive.end(), r.floats.begin() + Block, r.floats.end());
        if (input.size() < WindowPackets * Block) continue;
        const double f = Frequency(drive);
        if (f > 0.0) out.push_back({first + 0.5 * double(WindowPackets) * TicksPerPacket, f, Amplitude(input, f)});
        input.clear();
        drive.clear();
    }
    return out;
}

// The window nearest to a stamp (unwrapped ticks); null when none lies
// within a window's length.
inline const Measured* Nearest(const std::vector<Measured>& w, double ticks) {
    const Measured* best = nullptr;
    for (const Measured& m : w)
        if (best == nullptr || std::fabs(m.ticks - ticks) < std::fabs(best->ticks - ticks)) best = &m;
    if (best == nullptr || std::fabs(best->ticks - ticks) > double(WindowPackets) * TicksPerPacket) return nullptr;
    return best;
}

inline double Db(double x, double reference) {
    return x > 0.0 && reference > 0.0 ? 20.0 * std::log10(x / reference) : -1e9;
}

}  // namespace sinelevels

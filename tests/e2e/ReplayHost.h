// The replay mode's host side for the end-to-end tests: a session on a flat
// plant (both programs), a field recording sent as a resident source and
// played along a looping playlist, the records joined into columns, and the
// waits and measures the tests judge the drive by.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/DataHost.h"
#include "tests/host/Session.h"

namespace replayhost {

constexpr uint32_t Start = 0x55AA4000, Stop = 0x55AA4001, RunCode = 0x55AA4004, Halt = 0x55AA4005,
                   Level = 0x55AA4009, Status = 0x55AA400C, Weights = 0x55AA400E, DriveLimits = 0x55AA400F,
                   Configure = 0x55AA4016, ChannelLimits = 0x55AA401E, Playlist = 0x55AA4020;

constexpr float Fs = 10000.0f;
constexpr int32_t N = 1024, F = 512;
constexpr int32_t SourceLength = 20000;
constexpr float EntryGain = 0.5f;
// The software board's loopback on channel 1 (the input reads the drive
// times this, after the board's queues).
constexpr float LoopbackGain = 0.75f;

// The field recording: a few incommensurate tones, well inside the band
// and above the simulated plant's low corner, peak near 1; between its
// samples too.
inline float FieldAt(double i) {
    const double t = i / Fs;
    return float(0.45 * std::sin(2 * M_PI * 313.0 * t) + 0.3 * std::sin(2 * M_PI * 731.0 * t + 1.0) +
                 0.2 * std::sin(2 * M_PI * 1613.0 * t + 2.0));
}
inline float Field(int32_t i) {
    return FieldAt(double(i));
}

inline uint32_t StatusWord(const host::Reply& r, int word) {
    return r.payload.size() >= size_t(4 * word + 4) ? GetU32(r.payload.data() + 4 * word) : 0;
}

// Columns of the records (inputs 1 and 2, drive, delayed reference), joined
// in stream order.
struct Columns {
    std::vector<float> input1, input2, drive, reference;
};
inline Columns Join(const std::vector<host::ReceivedRecord>& records) {
    Columns c;
    for (const auto& r : records) {
        if (r.slotMask != 0x33u || r.floats.size() % 4 != 0) continue;
        const size_t len = r.floats.size() / 4;
        for (size_t k = 0; k < len; ++k) {
            c.input1.push_back(r.floats[k]);
            c.input2.push_back(r.floats[len + k]);
            c.drive.push_back(r.floats[2 * len + k]);
            c.reference.push_back(r.floats[3 * len + k]);
        }
    }
    return c;
}

struct Program {
    const char* path;
    bool simulation;
};

inline const Program Programs[] = {{VEXUM_SIM_PATH, true}, {VEXUM_DT_PATH, false}};
inline std::string ProgramName(const Program& p) {
    return p.simulation ? "sim" : "dt";
}

// The lag (b delayed) and the least-squares gain that best give a from b
// over [from, to), with the relative error left.
struct Match {
    int lag = 0;
    double gain = 0.0;
    double error = 1.0;
};
inline Match BestMatch(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to,
                       int minLag, int maxLag) {
    Match best;
    for (int lag = minLag; lag <= maxLag; ++lag) {
        if (long(from) - lag < 0 || long(to) - lag > long(b.size())) continue;
        double ab = 0.0, bb = 0.0, aa = 0.0;
        for (size_t i = from; i < to; ++i) {
            const double x = a[i], y = b[size_t(long(i) - lag)];
            ab += x * y;
            bb += y * y;
            aa += x * x;
        }
        if (bb <= 0.0 || aa <= 0.0) continue;
        const double g = ab / bb;
        const double e = std::sqrt(std::max(0.0, aa - g * ab) / aa);
        if (e < best.error) best = Match{lag, g, e};
    }
    return best;
}

// The drive column's envelope: the peak of every block of `block` samples.
inline std::vector<double> Envelope(const std::vector<float>& x, size_t block) {
    std::vector<double> env;
    for (size_t at = 0; at + block <= x.size(); at += block) {
        double m = 0.0;
        for (size_t i = at; i < at + block; ++i) m = std::max(m, double(std::fabs(x[i])));
        env.push_back(m);
    }
    return env;
}

// The fall, in dB/s, of an envelope of 0.1-s blocks after its loudest block,
// measured between the first block below 0.8 of the top and the fifth after it.
inline double FallAfterTheTop(const std::vector<double>& env) {
    size_t top = size_t(std::max_element(env.begin(), env.end()) - env.begin());
    size_t k = top;
    while (k < env.size() && env[k] > 0.8 * env[top]) ++k;
    if (k + 5 >= env.size() || env[k + 5] <= 0.0) return 0.0;
    return 20.0 * std::log10(env[k] / env[k + 5]) / 0.5;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr const char* SanitizedXrun = ";xrun=hold";
#else
inline constexpr const char* SanitizedXrun = "";
#endif

class ReplayHost : public ::testing::Test {
protected:
    // The program the test runs on.
    virtual Program Which() const = 0;

    void SetUp() override {
        // The simulated plant: flat, gain 1 on every channel. The software
        // board: a loopback of gain 0.75 on channel 1, 1 on the others.
        // Under a sanitizer the server may fall a queue behind a board at
        // four times real time; the board's clock then waits for it
        // (xrun=hold) rather than losing a period, whose restart brings the
        // drive back from silence and starts the checks afresh: those rows
        // judge the checks, and the restart has rows of its own.
        host::SessionSetup setup;
        setup.env = {{"VEXUM_DAQ", std::string("gain=0.75,1,1,1;delay=0,0,0,0;dc=0,0,0,0;speed=4") + SanitizedXrun},
                     {"VEXUM_WAVE_SPEED", "4"}};
        setup.shakerIniText = host::FlatPlantShakerIni;
        setup.capturePlayed = true;
        ASSERT_TRUE(s_.Open(Which().path, setup));
    }
    void TearDown() override {
        if (exitCode_ < 0) exitCode_ = s_.Close(60000);
        data_.Stop();
        EXPECT_EQ(exitCode_, 1);
    }
    host::Command LevelWords(int32_t run, float down = 20.0f) {
        host::Command c;
        c.code = Level;
        // Up-rate 20 dB/s, allowance 1.4, reference limit 2 x, drive limit
        // 5, stages off.
        c.Float(3, down).Float(4, 20.0f).Float(5, 1.4f).Float(8, 2.0f).Float(11, 5.0f).Float(12, 0.0f);
        c.Float(13, 0.0f).Word(14, uint32_t(run));
        return c;
    }
    // Configures and starts the mode, opens the records (inputs, drive,
    // delayed reference), sends the recording and a playlist that loops it.
    // With `aux`, the recording has that second column (sent as the second
    // half of each block).
    void StartMode(float (*aux)(int32_t) = nullptr) {
        std::vector<float> field(static_cast<size_t>(SourceLength));
        for (int32_t i = 0; i < SourceLength; ++i) field[size_t(i)] = Field(i);
        StartMode(field, EntryGain, aux);
    }
    // The same with this recording, played at this gain.
    void StartMode(const std::vector<float>& source, float gain, float (*aux)(int32_t) = nullptr) {
        const int32_t length = int32_t(source.size());
        host::Command cfg;
        cfg.code = Configure;
        cfg.Float(3, fs_).Word(4, uint32_t(highest_)).Word(5, uint32_t(frame_)).Word(6, uint32_t(hop_)).Word(7, 512);
        cfg.Word(8, 0);
        ASSERT_EQ(s_.Send(cfg).status, 1u);
        ASSERT_EQ(s_.Send(Start).status, 1u);
        ASSERT_TRUE(data_.Start(uint16_t(s_.port() + 5), host::RecordReceiver::Policy{}));
        host::Command records;
        records.code = 0x55AAF01D;
        records.Word(5, uint32_t(recordSelect_)).Word(6, 1).Word(7, 1).Word(10, 1).Word(11, 1);
        ASSERT_EQ(s_.Send(records).status, 1u);
        ASSERT_EQ(s_.Send(0x55AAF01F).status, 0u);

        uint32_t sequence = 100;
        ASSERT_TRUE(data_.Send(
            host::DataEncode(0x302, 40 << 12, sequence, 7, 0, host::IntBytes({length, 0, 0, 0, 0}))));
        for (int32_t at = 0; at < length; at += 1024) {
            const int32_t n = std::min(1024, length - at);
            std::vector<float> v(static_cast<size_t>(aux != nullptr ? 2 * n : n));
            for (int32_t i = 0; i < n; ++i) v[size_t(i)] = source[size_t(at + i)];
            if (aux != nullptr)
                for (int32_t i = 0; i < n; ++i) v[size_t(n + i)] = aux(at + i);
            const uint32_t halves = aux != nullptr ? 0x800u : 0u;
            ASSERT_TRUE(data_.Send(host::DataEncode(0x304, halves | 40 << 12, ++sequence, uint32_t(at), 0,
                                                    host::FloatBytes(v))));
        }
        // Play source 0 at the gain, then loop back to it many times.
        std::vector<uint8_t> list(2 * 20);
        PutI32(list.data(), 1);
        PutI32(list.data() + 4, 0);
        PutF32(list.data() + 8, gain);
        PutU32(list.data() + 12, uint32_t(length));
        PutU32(list.data() + 16, 0);
        PutI32(list.data() + 20, 3);
        PutI32(list.data() + 24, 0);
        PutF32(list.data() + 28, 0.0f);
        PutU32(list.data() + 32, 1000);
        PutU32(list.data() + 36, 0);
        host::Command pl;
        pl.code = Playlist;
        pl.Word(3, 2);
        pl.payload = list;
        s_.Send(pl);
    }
    void RunPlayback(const host::Command& level) {
        ASSERT_EQ(s_.Send(level).status, 1u);
        host::Command run;
        run.code = RunCode;
        run.Word(3, 1).Word(17, 0xFFFFFFFFu);  // open loop, from entry 0, empty loop stack
        ASSERT_EQ(s_.Send(run).status, 1u);
    }
    // Polls the status block until the condition holds (at most 30 s).
    host::Reply WaitStatus(const std::function<bool(const host::Reply&)>& done) {
        host::Reply st;
        for (int i = 0; i < 600; ++i) {
            st = s_.Send(Status);
            if (st.payload.size() == 280 && done(st)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return st;
    }
    // The correction's settings for a closed loop: the magnitude correction
    // gain, phase gain 0.3, thresholds 2 and 10, averaging over `averaging`
    // frames, the band 100 Hz to 2 kHz with nothing excluded inside it.
    void SendCorrectionSettings(float magnitudeGain = 0.3f, float averaging = 2.0f) {
        host::Command control;
        control.code = 0x55AA4008;
        control.Word(3, 0).Float(4, magnitudeGain).Float(5, 0.3f).Float(6, 2.0f).Float(7, 10.0f).Float(8, 1.0f);
        control.Float(9, averaging).Float(10, 0.0f);
        ASSERT_EQ(s_.Send(control).status, 1u);
        host::Command band;
        band.code = 0x55AA401C;
        band.Float(3, 100.0f).Float(4, 2000.0f).Float(5, 3000.0f).Float(6, 4000.0f);
        ASSERT_EQ(s_.Send(band).status, 1u);
    }
    // The largest drive magnitude in the records from sample `from` on, once
    // it passes `level` (or after 20 s). Polls the status meanwhile, as a host
    // does, so that the network watchdog keeps quiet.
    double WaitDrivePeak(size_t from, double level) {
        double peak = 0.0;
        for (int i = 0; i < 100 && peak <= level; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            s_.Send(Status);
            Columns c = Join(data_.Records());
            for (size_t k = from; k < c.drive.size(); ++k) peak = std::max(peak, double(std::fabs(c.drive[k])));
        }
        return peak;
    }
    // Waits until the drive column has been on and its last 0.1 s is silent.
    // The records follow the status: right after a fault shows, the records
    // may not yet reach the drive coming on, and their silence then is the
    // silence before it.
    bool WaitSilence() {
        for (int i = 0; i < 100; ++i) {
            Columns c = Join(data_.Records());
            size_t lastLoud = c.drive.size();
            for (size_t k = c.drive.size(); k-- > 0;)
                if (std::fabs(c.drive[k]) >= 1e-3f) {
                    lastLoud = k;
                    break;
                }
            if (lastLoud < c.drive.size() && c.drive.size() - lastLoud > 1000) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            s_.Send(Status);
        }
        return false;
    }
    // Waits until the records hold at least n packets with the drive above `level`.
    void WaitRecords(size_t n, double level) {
        for (int i = 0; i < 600; ++i) {
            size_t loud = 0;
            for (const auto& r : data_.Records()) {
                if (r.slotMask != 0x33u) continue;
                const size_t len = r.floats.size() / 4;
                for (size_t k = 0; k < len; ++k)
                    if (std::fabs(r.floats[2 * len + k]) > level) {
                        ++loud;
                        break;
                    }
            }
            if (loud >= n) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the drive never reached " << level;
    }
    // The played left channel (the drive) as a peak per window of frames.
    std::vector<double> PlayedPeaks(size_t window) {
        std::ifstream f(s_.PlayedPath(), std::ios::binary);
        std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<double> peaks;
        const size_t frames = raw.size() / 4;
        for (size_t w = 0; w + window <= frames; w += window) {
            int m = 0;
            for (size_t i = w; i < w + window; ++i) {
                int16_t v;
                std::memcpy(&v, raw.data() + 4 * i, 2);
                m = std::max(m, std::abs(int(v)));
            }
            peaks.push_back(m / 32768.0);
        }
        return peaks;
    }

    // The configuration StartMode sends: the control rate, the highest
    // frequency, the frame and the hop; the record source select (0 the
    // control rate).
    float fs_ = Fs;
    int32_t highest_ = 2000;
    int32_t frame_ = N;  // the frame and the hop, in samples at the control rate
    int32_t hop_ = F;
    int32_t recordSelect_ = 0;
    int exitCode_ = -1;
    host::Session s_;
    host::RecordReceiver data_;
};

}  // namespace replayhost

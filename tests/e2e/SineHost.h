// The sine mode's host side for the end-to-end tests: the session set-up with
// the tests' plant as its shaker.ini, the commands a test sends, and the
// status and history read.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/Session.h"

namespace sinehost {

using Session = host::Session;

constexpr uint32_t Start = 0x55AA1000, Stop = 0x55AA1001, SetControl = 0x55AA1008, SetSweep = 0x55AA1009,
                   GetStatus = 0x55AA100C, SetPoint = 0x55AA100D, Channels = 0x55AA100E, SetRate = 0x55AA1016,
                   GetRate = 0x55AA1017, ClearFaults = 0x55AA101B;

struct History {
    int32_t stamp;
    float frequency, drive, gain, demand, control;
    float level[4], phase[4];
};

struct SineStatus {
    uint32_t driveWord, accumulated, faultFlags;
    int32_t faultChannel;
    float cycles;
    std::vector<History> history;
};

inline std::string DataFolder() {
    return VEXUM_TEST_DATA;
}

// The server with the tests' plant as its shaker.ini, in `folder` when one
// is given (made if missing), else in a fresh one.
inline host::SessionSetup SineSetup(const std::vector<std::pair<std::string, std::string>>& env,
                                const std::string& folder = "") {
    host::SessionSetup setup;
    setup.env = env;
    setup.shakerIni = DataFolder() + "/sine_shaker.ini";
    setup.folder = folder;
    return setup;
}

// The status record with its history.
inline SineStatus Status(host::Session* session) {
    host::Reply r = session->Send(GetStatus);
    SineStatus s{};
    const size_t n = r.payload.size();
    EXPECT_GE(n, 152u);
    EXPECT_EQ((n - 152) % 88, 0u);
    if (n < 152) return s;
    const uint8_t* b = r.payload.data();
    s.driveWord = GetU32(b);
    s.accumulated = GetU32(b + 8);
    s.faultFlags = GetU32(b + 12);
    s.faultChannel = GetI32(b + 16);
    s.cycles = GetF32(b + 24);
    for (size_t at = 152; at + 88 <= n; at += 88) {
        const uint8_t* h = b + at;
        History x{};
        x.stamp = GetI32(h);
        x.frequency = GetF32(h + 4);
        x.drive = GetF32(h + 12);
        x.gain = GetF32(h + 16);
        x.demand = GetF32(h + 24);
        x.control = GetF32(h + 28);
        for (int c = 0; c < 4; ++c) {
            x.level[c] = GetF32(h + 56 + 4 * c);
            x.phase[c] = GetF32(h + 72 + 4 * c);
        }
        s.history.push_back(x);
    }
    return s;
}

inline host::Command RateAndLengths(float rate, int32_t frame, int32_t block) {
    host::Command c;
    c.code = SetRate;
    c.Float(3, rate).Word(4, 20000).Word(6, uint32_t(frame)).Word(7, uint32_t(block));
    return c;
}

// Control words: gain up to 100, drive floor 1e-3, largest drive w2, rise
// 60 dB/s (fast start 120), fall 60, proportional law, averaging 10 cycles or
// 20 ms, bandwidth 10 % up to 100 Hz.
inline host::Command Control(float maximumDrive, float measurementDelayMs = 0.0f, float maximumGain = 100.0f) {
    host::Command c;
    c.code = SetControl;
    c.Float(3, maximumGain).Float(4, 1e-3f).Float(5, maximumDrive).Float(6, 0.0f).Float(7, 0.0f);
    c.Float(8, 60.0f).Float(9, 120.0f).Float(10, 60.0f).Float(11, 10.0f).Float(12, 20.0f);
    c.Float(13, 0.0f).Word(14, 0).Float(15, 0.0f).Float(16, measurementDelayMs).Float(17, 0.1f).Float(18, 100.0f);
    return c;
}

// Level multiplier 1, demand factor 1, no second demand; the tolerances on
// or off and the acceleration limit as given, no other limit.
inline host::Command Sweep(int32_t toleranceEnable = 0, float accelerationLimit = 1e20f) {
    host::Command c;
    c.code = SetSweep;
    c.Float(3, 1.0f).Float(4, 1.0f).Float(5, 0.0f).Float(6, accelerationLimit).Float(7, 1e20f).Float(8, 1e20f);
    c.Word(9, uint32_t(toleranceEnable)).Float(10, 1.0f);
    return c;
}

// Channel set-up for an open loop: no control channels, the drive is the
// demand; every input a plain acceleration with factor 1.
inline host::Command OpenLoop() {
    host::Command c;
    c.code = Channels;
    c.Word(3, 0).Word(4, 0).Word(5, 4);
    for (int i = 0; i < 4; ++i) c.Word(6 + i, 1).Word(10 + i, 0).Float(14 + i, 1.0f);
    return c;
}

inline host::Command Point(float frequency, float level) {
    host::Command c;
    c.code = SetPoint;
    c.Word(3, 0).Float(4, frequency).Float(5, level).Word(6, 0);
    return c;
}

// Stream time read from the server: the history records' frame stamps are
// the stream's ticks (83,333,250 a second, from 0 at the stream start,
// wrapping every 51.5 s), summed here from record to record.
constexpr double StreamTicksPerSecond = 83333250.0;

struct StreamClock {
    bool started = false;
    uint32_t last = 0;
    double seconds = 0.0;  // since the stream started

    void Take(int32_t stamp) {
        const uint32_t t = uint32_t(stamp);
        seconds += double(started ? uint32_t(t - last) : t) / StreamTicksPerSecond;
        last = t;
        started = true;
    }
};

// Polls the history and hands done() every record in order with the stream
// time at its frame, until done() holds. The bound is wall time that only a
// stalled server reaches; the failure says how much stream time passed in
// it, so that a machine too slow to keep the stream running shows as such.
template <typename F>
History WaitHistoryInStreamTime(host::Session* s, StreamClock* clock, F done, int timeoutSeconds = 120) {
    History last{};
    const auto begin = std::chrono::steady_clock::now();
    const double from = clock->seconds;
    double wall = 0.0;
    while (wall < timeoutSeconds) {
        SineStatus st = Status(s);
        for (const History& h : st.history) {
            clock->Take(h.stamp);
            last = h;
            if (done(h, clock->seconds)) return h;
        }
        usleep(50000);
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    ADD_FAILURE() << "history did not reach the expected state in " << wall << " s, in which the stream ran "
                  << clock->seconds - from << " s (at " << clock->seconds << " s of stream): f " << last.frequency
                  << " demand " << last.demand << " control " << last.control << " drive " << last.drive;
    return last;
}

// Polls the history until done() holds for the newest record (about 20 s).
template <typename F>
History WaitHistory(host::Session* s, F done) {
    History last{};
    for (int i = 0; i < 400; ++i) {
        SineStatus st = Status(s);
        if (!st.history.empty()) {
            last = st.history.back();
            if (done(last)) return last;
        }
        usleep(50000);
    }
    ADD_FAILURE() << "history did not reach the expected state: f " << last.frequency << " demand " << last.demand
                  << " control " << last.control << " drive " << last.drive;
    return last;
}

}  // namespace sinehost

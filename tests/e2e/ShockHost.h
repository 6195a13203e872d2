// The shock mode's host side for the end-to-end tests: the start at the
// tests' rate and frame, the waveform upload, the status words, a wait on
// them, the capture read, the played drive after a stop, and the end of a
// test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/StopRampJudge.h"
#include "tests/host/PlayedDrive.h"
#include "tests/host/Session.h"

namespace shockhost {

constexpr uint32_t Start = 0x55AA3000, Stop = 0x55AA3001, Play = 0x55AA3004, StopOutput = 0x55AA3005,
                   Upload = 0x55AA3006, GetLevels = 0x55AA300B, GetStatus = 0x55AA300C, ReadCapture = 0x55AA3015, Configure = 0x55AA3017,
                   ChannelFilter = 0x55AA3022, ChannelLimits = 0x55AA3023;

constexpr double Fs = 10000.0;

// Status words of the 192-byte block; ok once a block of that size came.
struct ShockStatus {
    uint32_t driveWord = 0, faultFlags = 0;
    int32_t faultChannel = 0, captured = 0, tag = 0;
    uint32_t captureTime = 0;
    bool ok = false;
};

// Fs 10 kHz (the board at 20 kHz), frames of 1024, a waveform of n; the
// mode must start.
inline void StartMode(host::Session* s, int32_t n) {
    host::Command cfg;
    cfg.code = Configure;
    cfg.Float(3, float(Fs)).Word(4, 2000).Word(5, uint32_t(n)).Word(6, 1024).Word(7, 1024);
    s->Send(cfg);
    ASSERT_EQ(s->Send(Start).status, 1u);
}

// The primary waveform, in pieces of at most `piece` samples.
inline void UploadWaveform(host::Session* s, const std::vector<float>& w, size_t piece) {
    for (size_t at = 0; at < w.size(); at += piece) {
        const size_t n = std::min(piece, w.size() - at);
        host::Command up;
        up.code = Upload;
        up.Word(3, uint32_t(at)).Word(4, 0);
        up.payload.resize(4 * n);
        for (size_t i = 0; i < n; ++i) PutF32(up.payload.data() + 4 * i, w[at + i]);
        ASSERT_EQ(s->Send(up).status, 1u) << "piece at " << at;
    }
}

inline ShockStatus ReadStatus(host::Session* s) {
    ShockStatus st;
    host::Reply r = s->Send(GetStatus);
    if (r.payload.size() != 192) return st;
    const uint8_t* p = r.payload.data();
    st.driveWord = GetU32(p);
    st.faultFlags = GetU32(p + 12);
    st.faultChannel = GetI32(p + 16);
    st.captured = GetI32(p + 20);
    st.tag = GetI32(p + 24);
    st.captureTime = GetU32(p + 28);
    st.ok = true;
    return st;
}

// Polls the status (at most 20 s) until `done`; answers the last read.
inline ShockStatus WaitStatus(host::Session* s, const std::function<bool(const ShockStatus&)>& done) {
    ShockStatus st;
    for (int i = 0; i < 400; ++i) {
        st = ReadStatus(s);
        if (st.ok && done(st)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return st;
}

// `n` captured samples of `channel` from `from` on.
inline std::vector<float> ReadCaptured(host::Session* s, int channel, int32_t from, int32_t n) {
    host::Command read;
    read.code = ReadCapture;
    read.Word(3, uint32_t(channel)).Word(4, uint32_t(from)).Word(5, uint32_t(n));
    host::Reply r = s->Send(read);
    EXPECT_EQ(r.status, 1u);
    std::vector<float> x;
    for (size_t i = 0; i + 4 <= r.payload.size(); i += 4) x.push_back(GetF32(r.payload.data() + i));
    return x;
}

// The abort ramp's rate in force (dB/s): word 8 of the level parameters, or
// the 20 dB/s that the I/O thread puts in place of a rate that is not
// positive and finite.
inline double AbortRate(host::Session* s) {
    host::Reply r = s->Send(GetLevels);
    if (r.payload.size() != 36) return 20.0;
    const double rate = GetF32(r.payload.data() + 4 * 5);
    return rate > 0.0 && std::isfinite(rate) ? rate : 20.0;
}

// Polls the played drive (at most 60 s) until, past the stop's latency
// after `trigger`, its last half second is silent (8 counts or under);
// answers the drive as played then.
inline std::vector<double> WaitPlayedSilence(const std::string& path, size_t trigger) {
    const size_t rate = size_t(2 * Fs), latency = size_t(0.6 * 2 * Fs), quiet = rate / 2;
    std::vector<double> played;
    for (int i = 0; i < 1200; ++i) {
        played = host::PlayedDrive(path);
        if (played.size() >= trigger + latency + quiet &&
            std::all_of(played.end() - long(quiet), played.end(), [](double v) { return std::fabs(v) <= 8.0; }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return played;
}

// The judge of a stop on the played drive at the board's rate (two board
// samples per sample) with the abort ramp's rate.
inline e2e::StopRamp AbortRampJudge(double dbPerS) {
    e2e::StopRamp j;
    j.rate = 2 * Fs;
    j.fallDbPerS = dbPerS;
    return j;
}

// Ends the test and the server (a host that leaves ends it with 1). Where
// the session captures the played drive, the stop output is judged on it
// before the stop: whatever played when it came fades at the abort ramp's
// rate to silence, never faster (unless the pulse ends on its own without
// a step) and never rising; a stop output that plays nothing leaves the
// output silent.
inline void Finish(host::Session* s) {
    const std::string path = s->PlayedPath();
    const size_t trigger = host::PlayedDrive(path).size();
    const double rate = trigger > 0 ? AbortRate(s) : 0.0;
    s->Send(StopOutput);
    if (trigger > 0) {
        e2e::StopRamp judge = AbortRampJudge(rate);
        judge.loudest = -1.0;   // a test whose drive has ended: silence holds too
        judge.smoothEnd = 0.25;  // the tests' pulses end on their own, smoothly
        e2e::ExpectStopRamp(WaitPlayedSilence(path, trigger), trigger, judge, "the stop output");
    }
    EXPECT_EQ(s->Send(Stop).status, 1u);
    EXPECT_EQ(s->Close(60000), 1);
}

}  // namespace shockhost

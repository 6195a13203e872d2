// The shock mode's host side for the end-to-end tests: the start at the
// tests' rate and frame, the waveform upload, the status words, a wait on
// them, the capture read and the end of a test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/Session.h"

namespace shockhost {

constexpr uint32_t Start = 0x55AA3000, Stop = 0x55AA3001, Play = 0x55AA3004, StopOutput = 0x55AA3005,
                   Upload = 0x55AA3006, GetStatus = 0x55AA300C, ReadCapture = 0x55AA3015, Configure = 0x55AA3017,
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

// Ends the test and the server (a host that leaves ends it with 1).
inline void Finish(host::Session* s) {
    s->Send(StopOutput);
    EXPECT_EQ(s->Send(Stop).status, 1u);
    EXPECT_EQ(s->Close(60000), 1);
}

}  // namespace shockhost

// A stand-in for the shock I/O thread, for the buffer thread in process: it
// takes each slot's drive frame as played, loops it back into the inputs
// after a known delay (per channel gain, plus a step that a test injects),
// stamps every frame with the host time of its first sample and exchanges
// the slots as the real thread does. While a fault is latched it fades the
// drive as the abort ramp would, a frame at a time (the gain halves each
// frame and is 0 below 1/64), and it lets the drive through again as the
// real thread does: at a frame without pulse samples, or at a new pulse,
// once no fault is latched. Frames run as fast as the buffer thread
// prepares them unless a test holds them at the gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "modes/shock/Shock.h"

struct ShockIODouble {
    // Set before the start.
    int32_t latency = 20;                       // samples from a drive sample to its response
    int32_t K = 1;                              // board samples per mode sample (SampleRate / Fs)
    float gain[ShockChannels] = {0.5f, 0.0f, 0.0f, 0.0f};
    uint32_t hostBase = 1000000000u;            // host time of stream sample 0
    // A step on channel stepChannel from stream sample stepAt on (-1 none).
    std::atomic<int64_t> stepAt{-1};
    int32_t stepChannel = 1;
    float stepLevel = 2.0f;

    // The gate: the double begins frame n only while n < allowed (-1: free).
    std::atomic<int64_t> allowed{-1};
    std::atomic<int64_t> frames{0};   // frames begun
    std::atomic<int32_t> atGate{0};   // 1 while held at the gate

    // The abort ramp's gain per faulted frame.
    float rampFactor = 0.5f;

    // Every drive sample played (after the ramp's gain), by stream index (the thread's, read after
    // it has ended or while it is held at the gate).
    std::vector<float> played;
    std::vector<float> playedAux;
    std::atomic<int64_t> samples{0};  // stream samples played
};

extern ShockIODouble Double;

// The thread procedure to put in ShockIO::threadProc.
void* ShockIODoubleThread(void* record);

// Host time of stream sample x (what the double stamps).
uint32_t DoubleHostTime(int64_t x, double rate);

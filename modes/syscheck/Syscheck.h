// The system check: a test sine of host-set frequency and amplitude, ramped
// in dB/s under acceleration, velocity and displacement limits, with
// per-channel amplitude, phase, DC and RMS readings.
//
// Three parties: SyscheckHandleCommand on the main thread, the buffer thread
// (SyscheckBufferThread: the test-sine reference of each frame, the input RMS
// and the captured block) and the I/O thread (SyscheckIOThread: the board
// stream, the level ramp, the drive, the tracking-filter measurement, the
// limits, the record packets and the status record). The handler hands
// parameters over through three mailboxes: sine (buffer thread), I/O and
// channel (I/O thread); the two threads exchange frames through the two frame
// slots of core/ThreadControl.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/ThreadControl.h"

constexpr int32_t SyscheckChannels = 4;
// Wave buffers of the simulated board's drive queue for this mode.
constexpr int32_t SyscheckWaveBuffers = 64;

// The status record: 47 little-endian words, held as atomics (relaxed) since
// the I/O thread, the buffer thread and the handler all write parts of it.
constexpr int32_t SyscheckStatusWords = 47;
constexpr int32_t SyscheckStatusBytes = 188;
static_assert(SyscheckStatusWords * 4 == SyscheckStatusBytes);
enum SyscheckStatusWord : int32_t {
    StatusDriveWord = 0,       // SlotDriveWord of the current slot
    StatusEventWord = 1,       // SlotEventWord of the current slot
    StatusAccumulated = 2,     // OR of the drive words since the start or the last clear
    StatusFaultFlags = 3,
    StatusFaultChannel = 4,
    StatusCaptured = 5,        // 1: a new captured frame waits for the host
    StatusFrequency = 6,       // float
    StatusLevel = 7,           // float, the drive level with the target's sign
    StatusValues = 8,          // float[4] channel amplitudes (or clock figures)
    StatusPhases = 12,         // float[4] radians
    StatusDC = 16,             // float[4]
    StatusRMS = 20,            // float[4], written by the buffer thread
    StatusTemperatures = 24,   // float[3], at reply time
    StatusVoltages = 27,       // float[8], at reply time
    StatusBacklog = 35,        // int32
    StatusBiasStates = 36,     // int32
    StatusBiasLevels = 37,     // float[8]
    StatusClockRate = 45,      // float, at reply time
    StatusClockOffset = 46,    // float, at reply time
};

// Drive word bits of this mode (besides DriveOn 0x2000).
constexpr uint32_t DriveRateLimited = 0x1000;  // the level follows the ramp, not the target
// Fault bits of the limits.
constexpr uint32_t FaultAcceleration = 0x100;
constexpr uint32_t FaultVelocity = 0x200;
constexpr uint32_t FaultDisplacement = 0x400;

// One exchange slot: written by the buffer thread while it holds the slot's
// mutex, read by the I/O thread at its frame start under the same mutex; the
// input arrays are written by the I/O thread and read by the buffer thread
// after the hand-over.
struct SyscheckSlot {
    float* input[SyscheckChannels];  // frame length each
    float* reference;                // frame length records {sine, cosine, 0}
    float frequency;
    float amplitude;                 // signed target
    double accelerationLimit;
    double velocityLimit;
    double displacementLimit;
};

struct SyscheckIO {
    IOThreadControl control;  // the I/O thread and the two frame slots

    std::atomic<int32_t> frameLength{4096};
    std::atomic<int32_t> blockLength{256};
    std::atomic<double> sampleRate{40000.0};  // SampleRate after each stream start
    std::atomic<int32_t> clockResults[5];     // multiplier, pre-divider, divider, divisor, started
    std::atomic<int32_t> resultsReady{0};
    std::atomic<float> results[6];
    std::atomic<int32_t> request{0};

    ParameterMailbox ioMailbox;
    std::atomic<float> upRate{0.0f};
    std::atomic<float> downRate{0.0f};
    std::atomic<float> relativeBandwidth{0.1f};
    std::atomic<float> maximumBandwidth{100.0f};
    std::atomic<int32_t> holdRequest{0};
    std::atomic<int32_t> clearFaultsRequest{0};
    // Set by the stop before its ramp-down posts: the I/O thread takes a zero
    // target at once and keeps it until it ends, instead of waiting for the
    // zero amplitude to reach a slot (two frames on, which with long frames
    // is after the stop has given up waiting and stopped the board).
    std::atomic<int32_t> rampDownRequest{0};

    ParameterMailbox channelMailbox;
    std::atomic<int32_t> channelKind[SyscheckChannels];
    std::atomic<float> channelFactor[SyscheckChannels];

    Mutex statusMutex;
    std::atomic<uint32_t> status[SyscheckStatusWords];

    // The output queue: packets sent, the last one sent with the drive on,
    // and how many packets the board holds before they are played. A stop
    // lets the queue play out after the ramp-down so that the output itself,
    // not only the level, has come back to zero.
    std::atomic<uint32_t> packetsSent{0};
    std::atomic<uint32_t> lastDrivePacket{0};
    std::atomic<int32_t> driveSeen{0};
    std::atomic<int32_t> drainPackets{0};

    SyscheckSlot slot[2];
    // I/O thread only: per slot the channel values and the signed level at
    // the end of the last frame played from it.
    float slotValues[2][SyscheckChannels];
    float slotLevel[2];
};

struct SyscheckBuffer {
    ThreadControl control;
    std::atomic<float> maximumFrequency{0.0f};

    ParameterMailbox sineMailbox;
    std::atomic<float> frequency{0.0f};
    std::atomic<float> amplitude{0.0f};
    std::atomic<double> accelerationLimit{0.0};
    std::atomic<double> velocityFactor{0.0};
    std::atomic<double> displacementFactor{0.0};

    // The last captured input frame (4 x frame length floats, channel 0 first).
    Mutex capturedMutex;
    float* captured = nullptr;
    int32_t capturedLength = 0;  // frame length of the captured block

    SyscheckIO* io = nullptr;
};

extern SyscheckBuffer SyscheckBufferRecord;
extern SyscheckIO SyscheckIORecord;

// Starts the buffer thread, which starts the I/O thread; answers 1 when both
// run (the board streams), 0 when the start failed.
int StartSyscheckBufferThread(SyscheckBuffer* b);
// Stops the buffer thread, which stops the I/O thread first.
void StopSyscheckBufferThread(SyscheckBuffer* b);
int StartSyscheckIOThread(SyscheckIO* io);
// Called by the buffer thread, which holds both slot mutexes. Answers 1 when
// the thread has ended, 0 when it was abandoned (its buffers must stay).
int StopSyscheckIOThread(SyscheckIO* io);
void* SyscheckBufferThread(void* record);
void* SyscheckIOThread(void* record);

// Hand-overs, called with the mailbox's mutex held: raise the pending word
// and wait up to 1 s for the thread to take the words. 1 taken, 0 time-out
// (counted; the words stay pending).
int SyscheckPostBufferParams(SyscheckBuffer* b);
int SyscheckPostIOParams(SyscheckIO* io);
int SyscheckPostChannelParams(SyscheckIO* io);

// The record packet length the host is told (samples per record packet).
int32_t SyscheckRecordPacketLength();

// Status record access.
inline void StatusSetWord(SyscheckIO* io, int32_t w, uint32_t v) {
    io->status[w].store(v, std::memory_order_relaxed);
}
void StatusSetFloat(SyscheckIO* io, int32_t w, float v);
float StatusFloat(const SyscheckIO* io, int32_t w);
// The record as the host reads it (188 bytes, little-endian).
void StatusSerialise(const SyscheckIO* io, void* out);

// ---------------------------------------------------------------------------
// The arithmetic of the I/O thread, separate so that it can be tested alone.

// Ramp factors per packet: u = +1 dB^(Tp x up-rate), d = -1 dB^(Tp x down-rate),
// f = 1/u when u > 1; Tp = block length / rate. An up-rate below 0 (or not
// finite) counts as 0. A down-rate that is not a finite positive number, and
// f without an up-rate, fall at the stop's 40 dB/s: no fault and no lowered
// amplitude holds the level or cuts it.
struct SyscheckRamp {
    float up;
    float down;
    float fall;
};
SyscheckRamp SyscheckRampFactors(float upRate, float downRate, int32_t blockLength, double rate);

// The level at which the drive reaches full scale (CountMaxF) with the drive
// scale `scale` (counts per drive unit): finite targets, and so levels, are
// held to it, so that every ramp-down starts at most at the output's clip
// level (an infinite target is none, and ramps down). The
// output offset is left out: it is small, and a ramp from the clip level is
// what the stop's time is measured for.
float SyscheckClipLevel(float scale);

// The level after one packet. `level` is the present level L (magnitude),
// `target` T >= 0 (an infinite one counts as none); faulted: a fault is latched. Sets *rateLimited when the
// ramp, not the target, gave the level.
float SyscheckNextLevel(float level, float target, bool faulted, const SyscheckRamp& r, bool* rateLimited);

// The tracking filter pair of one channel: a second-order loop on the sine
// product and one on the cosine product.
struct TrackingState {
    double s1, s2, y;
};
struct TrackingCoefficients {
    double g;  // loop gain: bandwidth x 2 pi / rate
    double c;  // feed-forward of the second integrator
};
// B = min(relative x F, maximum); relative limited to 0.0001..1, maximum at
// least 1 Hz.
TrackingCoefficients SyscheckTrackingCoefficients(double frequency, float relativeBandwidth,
                                                  float maximumBandwidth, double rate);
inline void TrackingStep(TrackingState* t, const TrackingCoefficients& k, double q) {
    double e = k.c * q + t->s2 - 2.9 * t->y;
    double s2 = t->s2 + k.g * (k.g * q + t->s1 - 2.9 * t->y);
    double s1 = t->s1 + k.g * (q - t->y);
    t->y = t->y + k.g * e;
    t->s1 = s1;
    t->s2 = s2;
}

// The limit check of one packet: the first channel (in order) whose value
// exceeds a limit. Answers the fault bit (0 none) and sets *channel.
// checked[c]: the channel takes part (DC tracking on and a kind set).
uint32_t SyscheckLimitCheck(const float values[SyscheckChannels], const bool checked[SyscheckChannels],
                            double acceleration, double velocity, double displacement, int32_t* channel);

// The second output of one sample, before the count conversion, by AuxOutput
// type: `drive` is the signed drive value (sign x L x sine reference).
float SyscheckSecondOutput(int32_t type, float drive, float parameter, float offset, float scale);


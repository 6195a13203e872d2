// The shock mode: the host's pulse played at the host's time, and the four
// inputs captured into rings around it: from the pulse's start, from a level
// trigger with pre-trigger, or around a past time; every capture's start is
// reported in master time so that the units of a set-up line up.
//
// Three parties: ShockHandleCommand on the main thread, the buffer thread
// (ShockBufferThread: drive frames cut from the waveforms, the capture rings,
// the trigger, the ring-frame stamps) and the I/O thread (ShockIOThread: the
// multirate chain around the board stream, the fractional start delay, the
// limit checks and the abort ramp). The handler reaches the buffer thread
// through the command mailbox of ShockBuffer and the I/O thread through the
// parameter and control-weights mailboxes of ShockIO; the two threads
// exchange frames through the two frame slots of core/ThreadControl.h.
//
// Every object (locks, conditions, mailboxes) is created once, by ShockInit,
// and lives as long as the process: a command that arrives before any start
// (0x55AA3024 waits on the parameter mailbox) never meets a missing lock.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "core/CommandWire.h"
#include "core/ThreadControl.h"

constexpr int32_t ShockChannels = 4;
constexpr int32_t ShockFilterCoefficients = 7;  // order 6 at most, so 7 coefficients
constexpr int32_t ShockFilterOrderMax = 6;
constexpr double ShockTicksPerSecond = 83333250.0;

// Configuration defaults (ShockInit) and bounds.
constexpr double ShockDefaultRate = 10000.0;
constexpr double ShockRateMin = 100.0;
constexpr double ShockRateMax = 108000.0;
constexpr int32_t ShockDefaultWaveformLength = 10240;
constexpr int32_t ShockDefaultFrameLength = 1024;
constexpr int32_t ShockFrameLengthMin = 64;
constexpr int32_t ShockDefaultPacketRequest = 1024;
// Everything a start allocates (ShockStartBytes), counted in bytes, must stay
// within a signed 32-bit count.
constexpr int64_t ShockStartBytesMax = 2147483647;
// What the I/O thread's chain allocates besides its two frame-long drive
// blocks: filters, rings and packet buffers, bounded by the packet length
// (at most 1024) and the chain's rings (a few thousand samples), whatever
// the configuration.
constexpr int64_t ShockChainFixedBytes = 1 << 20;

// Play states of the buffer thread.
constexpr int32_t ShockIdle = 0;
constexpr int32_t ShockPlaying = 1;     // a timed pulse, or the trigger armed
constexpr int32_t ShockCaptureAt = 2;   // a capture around a given time

// Command words of the buffer mailbox.
constexpr int32_t ShockCommandStopOutput = 0;
constexpr int32_t ShockCommandPlay = 1;  // timed play, or arming when the trigger channel is >= 0
constexpr int32_t ShockCommandCaptureAt = 2;

// The 192-byte status block: 48 little-endian words, held as atomics
// (relaxed) since the I/O thread, the buffer thread and the handler all write
// parts of it. Words 0 to 4, 17 to 20 and 36 to 45 are the I/O thread's,
// 5 to 7 and 21 to 24 the buffer thread's, the rest filled at reply time.
constexpr int32_t ShockStatusWords = 48;
constexpr int32_t ShockStatusBytes = 192;
static_assert(ShockStatusWords * 4 == ShockStatusBytes);
enum ShockStatusWord : int32_t {
    ShockWordDrive = 0,          // SlotDriveWord of the frame being played
    ShockWordEvent = 1,          // SlotEventWord of that frame
    ShockWordDriveOr = 2,        // OR of the drive words since the I/O start or the last fault reset
    ShockWordFaultFlags = 3,
    ShockWordFaultChannel = 4,
    ShockWordCaptured = 5,       // samples written since the capture start (0: no capture)
    ShockWordTag = 6,            // tag of the request last taken
    ShockWordCaptureTime = 7,    // host time of the capture start (0: no capture)
    ShockWordDC = 17,            // float[4] running DC per channel
    ShockWordRMS = 21,           // float[4] RMS of the last frame, at least the level floor
    ShockWordTemperatures = 25,  // float[3], at reply time
    ShockWordVoltages = 28,      // float[8], at reply time
    ShockWordBacklog = 36,       // int32 unsent records x record packet length
    ShockWordBiasStates = 37,    // input-bias line bits
    ShockWordBiasLevels = 38,    // float[8]
    ShockWordClockRate = 46,     // float, at reply time
    ShockWordClockOffset = 47,   // float, at reply time
};

// The level parameters of 0x55AA3009 / 0x55AA300B: words 3 to 11 (floats).
constexpr int32_t ShockLevelWords = 9;
enum ShockLevelWord : int32_t {
    ShockLevelUpper = 0,      // word 3: control peak above it latches 0x1 (when > 0)
    ShockLevelLower = 1,      // word 4: control minimum below it latches 0x2 (when < 0)
    ShockLevelAlarm = 2,      // word 5: enabled channel beyond +-it latches 0x100 (when > 0)
    ShockLevelAbortRate = 5,  // word 8: abort ramp-down in dB/s
};
constexpr float ShockDefaultAbortRate = 20.0f;

// Fault bits of the shock mode (besides those of core/ThreadControl.h).
constexpr uint32_t ShockFaultUpper = 0x1;
constexpr uint32_t ShockFaultLower = 0x2;
constexpr uint32_t ShockFaultChannelUpper = 0x4;
constexpr uint32_t ShockFaultChannelLower = 0x8;
constexpr uint32_t ShockFaultAlarm = 0x100;

// A low-pass filter as the host sets it: an analog prototype and a cutoff,
// designed into a digital filter by the thread that uses it. Written by the
// handler under its lock; atomics so that a reader outside the lock never
// races (it may at worst see a set being replaced).
struct ShockFilterSetting {
    std::atomic<int32_t> order{0};  // 0 off, else 1 to 6
    std::atomic<double> cutoff{0.0};  // Hz
    std::atomic<double> denominator[ShockFilterCoefficients]{};  // ascending powers of s
    std::atomic<double> numerator[ShockFilterCoefficients]{};
};

// One exchange slot. The arrays belong to the buffer thread (allocated at its
// start, freed at its end); the I/O thread reads the drive and auxiliary
// frames and writes the inputs and the drive and auxiliary streams as sent.
struct ShockSlot {
    float* input[ShockChannels] = {};  // B samples each: the inputs of the frame played
    float* drive = nullptr;            // B samples: the drive to play, then the drive as sent
    float* aux = nullptr;              // B samples: the auxiliary stream, likewise
    std::atomic<int32_t> monitorActive{0};  // 1 while the drive monitor is active
    std::atomic<int32_t> outputActive{0};   // 1 when this frame's drive holds waveform samples
    // 1 on the frame written when a timed play was taken: the I/O thread
    // lets the new pulse through at full gain even when the last one faded
    // and no idle frame came between them.
    std::atomic<int32_t> pulseStart{0};
    std::atomic<uint32_t> frameStamp{0};    // host time of the frame last played here; never 0 once set
    std::atomic<float> outputLevel{0.0f};   // the level for the second output word
};

// The I/O thread's record: its configuration, the slots, its parameters and
// the status block.
struct ShockIO {
    IOThreadControl control;  // the I/O thread and the two frame slots

    // Configuration (0x55AA3017; read by both threads at their start).
    std::atomic<double> sampleRate{ShockDefaultRate};       // Fs; the I/O thread puts the rate reached
    std::atomic<int32_t> frameLength{ShockDefaultFrameLength};   // B
    std::atomic<int32_t> packetRequest{ShockDefaultPacketRequest};  // the I/O thread puts its own packet length
    std::atomic<int32_t> channelCount{ShockChannels};

    // Published by the I/O thread before its start report.
    std::atomic<int32_t> clockWords[5]{};  // multiplier, pre-divider, divider, divisor a, F
    std::atomic<int32_t> chainLatency{0};  // samples at Fs from a drive sample to its response
    // The abort ramp's gain after the last packet (1 passes, 0 silent): the
    // stop waits on it so that a pulse still playing fades before its frames
    // end.
    std::atomic<float> abortGain{1.0f};

    // Result block (0x55AA3024): cleared by the starter, word 2 once the stream runs.
    std::atomic<int32_t> resultWord{0};
    std::atomic<float> results[6]{};

    // Written by the buffer thread at a timed play's take: the start is
    // resolved to 1/K sample by delaying the whole stream by K minus this
    // many board samples.
    std::atomic<int32_t> startSteps{0};

    // Parameters for the I/O thread (0x55AA3009, 3022, 3023), under the
    // parameter mailbox.
    ParameterMailbox paramMailbox;
    std::atomic<float> level[ShockLevelWords]{};        // words 3 to 11
    std::atomic<int32_t> alarmEnable[ShockChannels]{};  // words 12 to 15
    std::atomic<int32_t> limitEnable[ShockChannels]{};  // 0x55AA3023 words 3 + c
    std::atomic<float> lowerLimit[ShockChannels]{};     // words 7 + c: minimum below it latches 0x8
    std::atomic<float> upperLimit[ShockChannels]{};     // words 11 + c: maximum above it latches 0x4
    ShockFilterSetting channelFilter[ShockChannels];       // 0x55AA3022, designed at the board rate

    // Control weights (0x55AA300E), under the control-weights mailbox; a
    // channel weighted above 0 joins the overall peak and minimum.
    ParameterMailbox weightsMailbox;
    std::atomic<float> weights[ShockChannels]{};

    std::atomic<int32_t> faultReset{0};  // 0x55AA3021: the I/O thread clears the faults and this
    std::atomic<int32_t> dcCoupled{0};   // inputs keep their DC (latched offsets) while the drive is on
    std::atomic<int32_t> request{0};     // 0x55AA301B; cleared at each stream start

    Mutex statusMutex;
    std::atomic<uint32_t> status[ShockStatusWords]{};

    ShockSlot slot[2];

    // The thread procedure that StartShockIOThread starts: ShockIOThread.
    // In-process tests of the buffer thread put a stand-in here.
    ThreadProc threadProc = nullptr;
};

// The buffer thread's record: sizes, the requests of the handler, the
// waveforms and the capture rings.
struct ShockBuffer {
    ThreadControl control;

    std::atomic<int32_t> waveformLength{ShockDefaultWaveformLength};  // N, a multiple of B
    std::atomic<float> highestFrequency{0.0f};                        // stored and reported only

    // The capture as the handler reads it (under the capture-ring mutex).
    Mutex captureMutex;
    std::atomic<int32_t> ringLength{ShockDefaultWaveformLength};  // RL, set at each start
    std::atomic<int32_t> captureStart{-1};                        // -1: none
    std::atomic<int32_t> captureEnd{ShockDefaultWaveformLength};  // RL: none yet
    float* ring[ShockChannels] = {};                              // RL floats each

    // The request mailbox (0x55AA3004, 301C, 301D, 3005, the stop path).
    ParameterMailbox commandMailbox;
    std::atomic<int32_t> command{0};         // 0 stop output, 1 play or arm, 2 capture at a time
    // Set by the buffer thread when it answers a request without taking it
    // (a pulse still plays): the handler replies 0 at once.
    std::atomic<int32_t> declined{0};
    std::atomic<int32_t> tag{0};
    std::atomic<uint32_t> startTime{0};      // host time; 0 = at once
    std::atomic<float> outputLevel{0.0f};    // read at every frame; the stop commands zero it
    // The output level and DC coupling of the request posted: they come into
    // force (outputLevel, io->dcCoupled, which the threads read at every
    // frame and packet) only when the buffer thread takes a play, arming or
    // capture at a time, so that one answered 0 changes neither.
    std::atomic<float> requestOutputLevel{0.0f};
    std::atomic<int32_t> requestDcCoupled{0};
    std::atomic<int32_t> triggerChannel{-1};  // < 0: no trigger (a timed play)
    std::atomic<int32_t> triggerMode{0};
    std::atomic<int32_t> preTrigger{0};      // samples
    std::atomic<float> triggerLevel{0.0f};
    std::atomic<int32_t> triggerFilterEnable{0};

    // The trigger filter as the host set it (0x55AA3020), designed at each arming.
    Mutex triggerFilterMutex;
    ShockFilterSetting triggerFilter;
    std::atomic<int32_t> triggerFilterChanged{0};  // set by the host, read by nobody

    // The waveforms (N floats each), under the waveform mutex.
    Mutex waveformMutex;
    float* primary = nullptr;    // the drive, volts at the output
    float* secondary = nullptr;  // the auxiliary stream

    // Buffer thread only: per ring frame the host time of its first sample
    // less the stamp base (0: never stamped).
    uint32_t* stamps = nullptr;

    ShockIO* io = nullptr;
};

extern ShockBuffer ShockBufferRecord;
extern ShockIO ShockIORecord;

// Starts the buffer thread, which starts the I/O thread; answers 1 when both
// run, 0 when the start failed.
int StartShockBufferThread(ShockBuffer* b);
// Stops the buffer thread (which stops the I/O thread first), then resets the
// auxiliary output.
void StopShockBufferThread(ShockBuffer* b);
void* ShockBufferThread(void* record);

// Called by the buffer thread, which has opened the slots: the per-start
// defaults, then the start handshake of io->threadProc. 1 when it streams.
int StartShockIOThread(ShockIO* io);
// Called by the buffer thread, which holds both slot mutexes. Answers 1 when
// the thread has ended, 0 when it was abandoned (its buffers must stay).
int StopShockIOThread(ShockIO* io);
void* ShockIOThread(void* record);

// Hand-overs.
// The parameter mailbox (the caller holds it): wait 0 raises the pending word
// and answers 1; otherwise waits up to 1 s for the take: 1 taken, 0 not (the
// word stays raised, nothing is counted).
int ShockPostIOParams(ShockIO* io, int wait);
// The request words already stand in the record: takes the command mailbox,
// writes the command word, raises the pending word and waits at least 5 s. A
// request not taken by then is counted and withdrawn (answers 0; the caller
// puts back the words it wrote). A request
// that the buffer thread answers without taking it (a play, an arming or a
// capture at a time that meets a playing pulse) answers 0 as soon as it is
// answered, and counts nothing.
int ShockPostBufferCommand(ShockBuffer* b, int32_t command);
int ShockSignalTriggerFilter(ShockBuffer* b);
int ShockSignalScalingUpdate(ShockIO* io);

// Status block access.
inline void ShockStatusSet(ShockIO* io, int32_t w, uint32_t v) {
    io->status[w].store(v, std::memory_order_relaxed);
}
void ShockStatusSetFloat(ShockIO* io, int32_t w, float v);
float ShockStatusFloat(const ShockIO* io, int32_t w);
// The block as the host reads it (192 bytes, little-endian).
void ShockStatusSerialise(const ShockIO* io, void* out);

// ---------------------------------------------------------------------------
// The rules of the mode as functions of their inputs, so that each can be
// tested alone.

// The configuration of 0x55AA3017.
struct ShockConfiguration {
    double rate;     // Fs
    int32_t N;       // waveform length, a multiple of B
    int32_t B;       // frame length
    int32_t packet;  // packet request
    float highest;   // highest frequency
};
// Applies the words of 0x55AA3017 to *c. Answers false, leaving *c as it was,
// when the rate is not finite or what a start of the result would allocate
// does not fit a signed 32-bit byte count.
bool ShockConfigure(ShockConfiguration* c, const CommandHeader* h);

// Ring sizes: P, the history part (the smallest 3B + jB that is at least
// 5 x Fs), and RL = P + N. 64-bit, so a caller can check them before use.
struct ShockRingSize {
    int64_t history;  // P
    int64_t length;   // RL
};
ShockRingSize ShockRingSizes(double rate, int64_t B, int64_t N);
// The bytes a start with this configuration allocates: the four capture
// rings, the two waveforms, the ring-frame stamps, the two slots' frames and
// the I/O thread's chain. -1 when the sizes are not positive.
int64_t ShockStartBytes(double rate, int64_t B, int64_t N);
// True when a start of this configuration stays within ShockStartBytesMax.
bool ShockStartFits(double rate, int64_t B, int64_t N);

// round(x) = floor(x + 0.5).
inline double ShockRound(double x) {
    return std::floor(x + 0.5);
}

// The delay of a timed play: d whole samples and the fraction f (0 <= f < 1)
// by which the start comes earlier, from the start time T and the stamp of
// the frame just finished. K is the board samples per mode sample.
struct ShockDelay {
    int64_t d;
    double f;
};
ShockDelay ShockStartDelay(uint32_t startTime, uint32_t frameStamp, double rate, int32_t K);
// The fractional start steps for the I/O thread: round(K x f).
int32_t ShockStartSteps(int32_t K, double f);

// The level trigger of one channel.
struct ShockTrigger {
    int32_t counter = 0;  // 0 not armed; > 0 rising, < 0 falling; |counter| <= 20
    int32_t mode = 0;     // the host's mode word
    float level = 0.0f;
    int32_t preLength = 0;  // samples never tested after arming
    int32_t preCount = 0;
};
// Arms it: the host's mode is the starting counter, clamped to -20..20 (mode
// 0 tests |v| rising from 1 against |level|); a negative pre-trigger length
// counts as 0.
void ShockTriggerArm(ShockTrigger* t, int32_t mode, float level, int32_t preLength);
// One sample; true when it fires (the trigger is then disarmed).
bool ShockTriggerStep(ShockTrigger* t, float v);

// The capture of a trigger that fired at ring position p: start p - pre
// (wrapped once); a start still before the ring's origin gives start 0 and
// end -2B, so that the capture completes at once.
struct ShockCapture {
    int32_t start;
    int32_t end;
};
ShockCapture ShockTriggerCapture(int64_t p, int32_t preLength, int32_t RL, int32_t B);
// Whether the ring stops at position w: not fired during the frame, and w
// has reached the gap of 2B before the capture start.
bool ShockCaptureComplete(bool fired, int32_t w, int32_t cs, int32_t ce, int32_t RL, int32_t B);

// A capture around host time T: searched back from the newest stamped ring
// frame. stamps has RL / B entries; ringFrame is the frame written next.
struct ShockCaptureAtTime {
    int32_t start;
    int32_t end;
    uint32_t time;  // the host time reported for the capture start
};
ShockCaptureAtTime ShockCaptureSearch(const uint32_t* stamps, int32_t ringFrame, int32_t RL, int32_t B,
                                      uint32_t T, double rate);

// The host time of ring position cs, from the stamps: round(ticks per
// sample) x (cs mod B) + stamps[cs / B].
uint32_t ShockPositionTime(const uint32_t* stamps, int32_t cs, int32_t B, double rate);

// One frame cut from a waveform of N samples at play position q: writes B
// samples to out; answers true when it holds waveform samples (-B < q < N).
bool ShockCutFrame(const float* wave, int32_t N, int64_t q, float* out, int32_t B);

// The trigger filter: direct form II of order 1 to 6 in double with float
// rounding after each addition; a non-finite state value becomes 0.
struct ShockTriggerFilter {
    int32_t order = 0;  // 0: off
    double feedForward[ShockFilterCoefficients] = {};
    double feedback[ShockFilterCoefficients] = {};
    double state[ShockFilterCoefficients] = {};
};
// Designs it from the host's filter at the rate Fs; off when the host's order
// is not 1 to 6 or the cutoff is out of range.
void ShockTriggerFilterDesign(ShockTriggerFilter* f, const ShockFilterSetting* setting, double rate);
float ShockTriggerFilterStep(ShockTriggerFilter* f, float v);

// ---------------------------------------------------------------------------
// The buffer thread's frame work, on the thread's own state.

struct ShockBufferState {
    // Sizes fixed at the start.
    int32_t B = 0;   // frame length
    int32_t N = 0;   // waveform length
    int32_t P = 0;   // history part of the ring
    int32_t RL = 0;  // ring length P + N, a multiple of B
    int32_t L = 0;   // play latency: the I/O thread's chain latency + B
    int32_t K = 1;   // board samples per mode sample
    double rate = 0.0;  // Fs as the I/O thread reached it

    int32_t playState = ShockIdle;
    int64_t playPosition = 0;  // waveform sample the next drive frame starts with; >= N not playing
    int32_t ringPosition = 0;  // where the next input frame is written
    int32_t ringFrame = 0;     // its ring frame
    uint32_t stampBase = 0;    // ticks taken from each frame stamp before it is stored
    int32_t captureStart = -1;
    int32_t captureEnd = 0;    // RL: none
    int32_t tag = 0;

    // The rest of a pulse that a stop output met: still cut from the
    // waveform, under the I/O thread's abort ramp, until the ramp has faded
    // it to nothing or the waveform ends.
    bool fading = false;
    bool pulseStart = false;  // a timed play was taken: the next drive frame starts its pulse

    int32_t triggerChannel = -1;
    ShockTrigger trigger;
    ShockTriggerFilter filter;
    bool fired = false;  // the trigger fired while this frame was written
};

// Sizes from the configuration and the arrays (slots, waveforms, rings,
// stamps), zeroed; the capture cleared. Answers false, allocating nothing,
// when the start would not fit.
bool ShockBufferOpen(ShockBuffer* b, ShockBufferState* st);
// Frees what ShockBufferOpen allocated (under the locks the handler takes);
// the slot arrays only when `slots` (not while an abandoned I/O thread may
// still use them).
void ShockBufferClose(ShockBuffer* b, bool slots);
// After the I/O thread has started: the rate it reached, its chain latency
// and the board samples per mode sample.
void ShockBufferRates(ShockBuffer* b, ShockBufferState* st);
// Everything done with slot s, whose inputs hold the frame just finished and
// whose drive the I/O thread plays next: the ring-frame stamp, the ring
// write with the RMS and the trigger, the ring advance, the status words, a
// pending request, the drive frame and the monitor flag.
void ShockBufferFrame(ShockBuffer* b, ShockBufferState* st, int32_t s);
// The parts of it, in its order.
void ShockRingWrite(ShockBuffer* b, ShockBufferState* st, const ShockSlot* slot);
void ShockHandOver(ShockBuffer* b, ShockBufferState* st, int32_t s);
void ShockDriveFrame(ShockBuffer* b, ShockBufferState* st, int32_t s);

// ---------------------------------------------------------------------------
// The I/O thread's per-packet rules.

// Below this the abort ramp's gain is taken as 0: the drive is off.
constexpr float ShockGainFloor = 1e-8f;
// The abort ramp over n board-rate samples of the drive and the auxiliary
// stream, from gain: while faulted, and while a ramp is under way (a gain
// below 1, the fault cleared mid-ramp), each sample is scaled by the gain,
// which then falls by factor (below 1e-8 it is 0 after the block). Answers
// the gain after the block.
float ShockAbortRamp(float gain, float factor, bool faulted, float* drive, float* aux, int32_t n);
// After a board restart the output that was playing comes back from the
// board's silence at the abort ramp's rate rather than at once: it resumes
// from this depth under its level.
constexpr float ShockResumeDepth = 1e-4f;  // -80 dB
// The resume ramp over n board-rate samples of both streams, from gain r
// (1: none): each sample is scaled by r, which then rises by factor (above
// 1) up to 1. While `hold` (a fault latched or an abort ramp under way) r
// stops climbing, so that the abort ramp's fall is never undone. Answers r
// after the block.
float ShockResumeRamp(float r, float factor, bool hold, float* drive, float* aux, int32_t n);
// The second output word of one D/A record by the auxiliary-output type: 1 the
// negated drive, 2, 3 and 6 to 10 the frame's level count as it is, 4 the
// first auxiliary parameter, 11 the auxiliary stream, any other 0 V; each
// converted with the second output's offset and scale. *finite is false when
// the value was not a number (sent as 0).
int32_t ShockSecondWord(int32_t type, float drive, float aux, int32_t levelCount, float parameter, float offset,
                        float scale, bool* finite);

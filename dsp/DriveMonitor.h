// The drive monitor: one host-armed, band-limited random test drive for the
// whole process, which replaces the running mode's drive while it plays, with
// its level ramping up, holding and ramping down in dB/s, and per-channel RMS
// alarm and abort limits on the four inputs.
//
// Who calls what:
//  - the host, through the general commands (main thread): limits, arming,
//    snapshot, hold/skip/stop/clear/abort/resume (DriveMonitorHostCommand);
//  - a mode's worker thread, once per frame while the state is armed (2):
//    DriveMonitorConfigure at the rate the I/O thread runs the monitor;
//  - the mode's I/O thread, per sub-block or packet: DriveMonitorApply while
//    its monitor flag is set (the caller then marks the slot's drive word),
//    DriveMonitorCheckInputs while that flag is set or the status is non-zero.
//
// Only the host commands lock the mutex blocking; the worker and I/O threads
// only try-lock it. Words written by one thread and read by another are
// atomics. The schedule, the limits copy and the snapshot are guarded by the
// mutex. The generator's state (counters, factors, filter sections, random
// generator) belongs to the worker while the monitor is not active and to the
// I/O thread while it is: `active` (release/acquire) hands it over.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Primitives.h"

constexpr int32_t DriveMonitorChannels = 4;
constexpr int32_t DriveMonitorScheduleWords = 13;
constexpr int32_t DriveMonitorLimitWords = 12;
constexpr int32_t DriveMonitorSnapshotWords = 9;
constexpr int32_t DriveMonitorSnapshotBytes = 36;
static_assert(DriveMonitorSnapshotWords * 4 == DriveMonitorSnapshotBytes);

// Host command codes.
constexpr uint32_t DriveMonitorSetLimitsCode = 0x55AAF03Bu;
constexpr uint32_t DriveMonitorArmCode = 0x55AAF03Cu;
constexpr uint32_t DriveMonitorReadCode = 0x55AAF03Du;
constexpr uint32_t DriveMonitorHoldCode = 0x55AAF03Eu;
constexpr uint32_t DriveMonitorSkipCode = 0x55AAF03Fu;
constexpr uint32_t DriveMonitorStopCode = 0x55AAF040u;
constexpr uint32_t DriveMonitorClearCode = 0x55AAF041u;
constexpr uint32_t DriveMonitorAbortCode = 0x55AAF042u;
constexpr uint32_t DriveMonitorResumeCode = 0x55AAF043u;

// Values of the state word.
constexpr int32_t MonitorOff = 0;
constexpr int32_t MonitorRunning = 1;
constexpr int32_t MonitorArmed = 2;

// Status bits.
constexpr int32_t MonitorActive = 0x1;
constexpr int32_t MonitorScheduleRunning = 0x2;
constexpr int32_t MonitorRampedUp = 0x4;
constexpr int32_t MonitorAtLevel = 0x8;  // or held
constexpr int32_t MonitorRampDown = 0x10;
constexpr int32_t MonitorShutDown = 0x20;  // shut-down ramp reached, or faded out
constexpr int32_t MonitorAbortAcknowledged = 0x40;
constexpr int32_t MonitorInputAlarm = 0x100;
constexpr int32_t MonitorInputAbort = 0x200;
constexpr int32_t MonitorModeAlarm = 0x400;
constexpr int32_t MonitorModeAbort = 0x800;
constexpr int32_t MonitorFaultShutDown = 0x1000;

// The 13 words of the arming command, in command order.
struct DriveMonitorSchedule {
    float rampUpTime;    // s
    float holdTime;      // s
    float rampDownTime;  // s
    float rampUpRate;    // dB/s
    float level;         // target: about the RMS of the drive, in the mode's drive units
    float rampDownRate;  // dB/s, negative to fall
    float shutDownRate;  // dB/s, negative to fall
    float f1;            // Hz: high-pass 1
    float f2;            // Hz: high-pass 2
    float f3;            // Hz: low-pass 1
    float f4;            // Hz: low-pass 2, the top of the band
    int32_t highPass2Order;  // 1 or 2, else off
    int32_t lowPass1Order;   // 1..6, else a 6th-order section at 1.2 f4
};

struct DriveMonitorSnapshot {
    int32_t status;
    int32_t channelBits;
    int32_t faultCode;
    float elapsed;  // s
    float level;
    float rms[DriveMonitorChannels];
};

// One stage of a filter, of order 1 or 2, in direct form II: state[0] is the
// newest state, w = x + feedback[1] state[1] + feedback[2] state[2] (feedback
// with the sign the recursion adds; feedback[0] is 1).
struct DriveMonitorStage {
    double numerator[3];
    double feedback[3];
    double state[3];
    int32_t order;
};

// One of the four filters, run as a cascade of first- and second-order
// stages: a sixth-order recursion in one piece is unstable in double
// precision once its corner is below about 5e-4 of the rate. The stages of a
// low-pass hold the real pole first (odd orders), then the pole pairs from
// the lowest quality factor to the highest; each stage has unity gain at DC,
// so the cascade is the one bilinear Butterworth design of the filter's order.
constexpr int32_t DriveMonitorStagesMax = 3;
struct DriveMonitorSection {
    DriveMonitorStage stage[DriveMonitorStagesMax];
    int32_t stages;  // 0: off
    int32_t order;   // the filter's order, the sum of its stages' orders
};

enum DriveMonitorSectionIndex { MonitorHighPass1, MonitorHighPass2, MonitorLowPass1, MonitorLowPass2 };

struct DriveMonitorRecord {
    Mutex mutex;
    Cond event;  // every configuration, snapshot, and the output reaching zero

    std::atomic<int32_t> state{0};
    std::atomic<int32_t> stopRequest{0};
    std::atomic<int32_t> holdRequest{0};
    std::atomic<int32_t> resumeRequest{0};
    std::atomic<int32_t> abortRequest{0};
    std::atomic<int32_t> clearRequest{0};
    std::atomic<int32_t> active{0};
    std::atomic<int32_t> status{0};
    // Raised by every configuration that found the mutex free (the worker's
    // chance to take an armed schedule up); the arming's wait watches it.
    std::atomic<uint32_t> chances{0};

    DriveMonitorSchedule schedule{};  // under the mutex; frequencies clamped by the configuration
    std::atomic<int32_t> channelFlags[DriveMonitorChannels]{};  // != 0 abort check, bit 2 alarm check too
    std::atomic<float> alarmLevel[DriveMonitorChannels]{};
    std::atomic<float> abortLevel[DriveMonitorChannels]{};
    DriveMonitorSnapshot snapshot{};  // under the mutex

    std::atomic<int32_t> channelBits{0};
    std::atomic<int32_t> faultCode{0};
    // This unit's index (0..7), set by the I/O thread at its start: a channel
    // fault reports the global channel 4 x unit + channel + 1, as every other
    // channel fault does.
    std::atomic<int32_t> unit{0};

    // The schedule's phase lengths, counted down per sample. 64-bit: a long
    // hold at a high rate does not fit 32 bits.
    int64_t rampUpSamples = 0;
    int64_t holdSamples = 0;
    int64_t rampDownSamples = 0;
    std::atomic<double> level{0.0};
    std::atomic<int64_t> elapsedSamples{0};  // counted before the shut-down ramp
    std::atomic<double> samplePeriod{0.0};
    double startLevel = 0.0;
    double targetLevel = 0.0;
    std::atomic<double> currentUpFactor{0.0};  // 1.0 while held
    double upFactor = 0.0;
    double rampDownFactor = 0.0;
    double shutDownFactor = 0.0;
    DriveMonitorSection section[4]{};
    uint32_t randomState = 1;
};

// The process's monitor.
extern DriveMonitorRecord DriveMonitor;

// Creates the mutex and the event and resets the monitor. Before any thread
// uses it.
void DriveMonitorCreate(DriveMonitorRecord* m);
void DriveMonitorDestroy(DriveMonitorRecord* m);
// Zeroes the state, the five requests, active, status, channel bits, fault
// code, the phase counters, the levels and the elapsed count. At start-up and
// teardown, while no mode thread runs.
void DriveMonitorReset(DriveMonitorRecord* m);
// Seeds the sign generator (the I/O thread's own, values 0..32767). For tests;
// call only while no I/O thread runs the monitor.
void DriveMonitorSeed(DriveMonitorRecord* m, uint32_t seed);
// The next value 0..32767 of the sign generator.
int32_t DriveMonitorRandom(DriveMonitorRecord* m);

// Worker thread, once per frame while the state is 2: takes the schedule up at
// sampleRate (the I/O thread's rate) with the band limited to maxFrequency
// (0.4 x the mode's rate). Does nothing while active or when the mutex is
// busy (the next frame tries again).
void DriveMonitorConfigure(DriveMonitorRecord* m, double maxFrequency, double sampleRate);

// I/O thread: writes count drive samples at out[0], out[stride], ... Writes
// zeros while the monitor is not active.
void DriveMonitorApply(DriveMonitorRecord* m, float* out, int32_t stride, int32_t count);

// I/O thread: the RMS of samples offset .. offset + count - 1 of the four
// input arrays against the limits, the abort and clear requests once the
// output is off (driveOn 0: the mode no longer feeds the monitor), the
// elapsed count and the snapshot (skipped when the mutex is busy).
void DriveMonitorCheckInputs(DriveMonitorRecord* m, int32_t driveOn, const float* const channels[4],
                             int32_t offset, int32_t count);

// On the master unit: another unit's report flags word (unit 1..7) raises a
// mode alarm (bits 0xF00) or a mode abort (bits 0xF000) with its fault code;
// an abort also latches FaultMonitorLimit when no fault is latched.
void DriveMonitorUnitReport(DriveMonitorRecord* m, int32_t unit, uint32_t flags);

// Both with the mutex held, released only inside their waits.
// WaitActive, after an arming (`chances`: the count before the state became
// armed), answers the active word: it waits at least a second, and after it
// while the running mode's worker has not had its next frame (one that
// configures counts as its chance; a mode that takes no schedule up is given
// HandOverGuardFrames frames of the stream) and the stream moves
// (core/HandOverWait.h); with no mode running, or the system check, a second.
// WaitIdle (1 s each, 4 s in all) answers 1 when idle, else 0.
constexpr uint32_t DriveMonitorArmMinimumMicros = 1000000;
int32_t DriveMonitorWaitActive(DriveMonitorRecord* m, uint32_t chances);
int32_t DriveMonitorWaitIdle(DriveMonitorRecord* m);

// The host commands 0x55AAF03B to 0x55AAF043: words are the sixteen parameter
// words w0..w15; a snapshot goes to payload (capacity bytes) with *length
// set. Answers the reply status; -1 for a code that is not one of them.
int32_t DriveMonitorHostCommand(DriveMonitorRecord* m, uint32_t code, const uint32_t* words, char* payload,
                                int32_t capacity, uint32_t* length);

// Serialises a snapshot, little-endian, 36 bytes.
void DriveMonitorSnapshotWrite(const DriveMonitorSnapshot* s, char* out);

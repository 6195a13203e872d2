// The sine mode: a swept sine that follows the host's breakpoint profile,
// held and resumed on request, with the drive level closed-loop controlled on
// the measured response.
//
// Three parties: SineHandleCommand on the main thread, the sweep thread
// (SineSweepThread: once per frame it moves the sweep along the profile,
// synthesises the next frame of unit sine, cosine and auxiliary output, and
// hands the I/O thread the frame's frequency, demand, tolerances and limits)
// and the I/O thread (SineIOThread: the board stream, the tracking
// measurement, the level control, the records and the status record).
//
// Who meets whom:
//  - handler -> sweep thread: the mailboxes of SineSweep (run/hold, sweep
//    parameters, set point, reference, phase tracking, profile), all taken by
//    the sweep thread with a try-lock at its frame start;
//  - handler -> I/O thread: the control and channel set-up mailboxes of
//    SineIO, taken by the I/O thread with a try-lock per sub-block;
//  - sweep thread <-> I/O thread: the two frame slots (core/ThreadControl.h).
//    While the sweep thread holds slot k's mutex it writes SineIO.slot[k] (the
//    frame's drive samples and hand-over values); the I/O thread reads them
//    when it takes the slot and writes the slot's input arrays while it plays
//    the frame. At each frame end the I/O thread publishes per slot its frame
//    stamp and levels (the atomics `published*` below), which the sweep thread
//    and the handler read.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Primitives.h"
#include "core/ThreadControl.h"
#include "dsp/TableOscillator.h"

constexpr int32_t SineChannels = 4;           // input channels of one unit
constexpr int32_t SineLineChannels = 32;      // global channels: 4 x unit index + channel, 8 units
constexpr int32_t SineProfileCapacity = 2050; // breakpoints of a profile
constexpr int32_t SineDriveWords = 4;         // per drive-frame sample: sine, cosine, sine, auxiliary

// Exit codes when a thread cannot be created or does not report within 60 s.
constexpr int32_t SineSweepStartExitCode = 110;
constexpr int32_t SineIOStartExitCode = 100;

// Slot drive word bits that the sweep thread sets (the I/O thread adds its
// own: alarm 0x1/0x2, rate limit 0x1000, ceilings 0x10..0x80, monitor 0x20000,
// and DriveOn 0x2000).
constexpr uint32_t SineSweeping = 0x1000000;
constexpr uint32_t SineUpperEnd = 0x2000000;        // upper end of the window or the profile
constexpr uint32_t SineLowerEnd = 0x4000000;        // lower end
constexpr uint32_t SineReversing = 0x8000000;
constexpr uint32_t SineReversingFromUpper = 0xA000000;  // reversal state after the upper end
constexpr uint32_t SineReversingFromLower = 0xC000000;

// Limit-line kinds (per channel, in SineIO).
constexpr int32_t LineNone = 0;
constexpr int32_t LineScale = 1;  // the demand is scaled so that the channel stays on the line
constexpr int32_t LineAbort = 2;

// ---------------------------------------------------------------------------
// Status record (152 bytes) and history records (88 bytes)

constexpr int32_t SineStatusWords = 38;
constexpr int32_t SineStatusBytes = 152;
static_assert(SineStatusWords * 4 == SineStatusBytes);
enum SineStatusWord : int32_t {
    SineStatusDriveWord = 0,     // slot drive word of the sub-block just processed (I/O thread)
    SineStatusEventWord = 1,     // its slot event word
    SineStatusAccumulated = 2,   // OR of the drive words since the stream start or the last clear
    SineStatusFaultFlags = 3,
    SineStatusFaultChannel = 4,
    SineStatusCaptured = 5,      // 1: the sweep thread captured a frame; 0 after the host read it
    SineStatusCycles = 6,        // float: drive cycles since the stream start or the last preset
    SineStatusTemperatures = 7,  // float[3], filled by the handler at each read
    SineStatusVoltages = 10,     // float[8], filled by the handler at each read
    SineStatusBacklog = 18,      // int32: records not yet sent x record packet length
    SineStatusBiasStates = 19,   // int32
    SineStatusBiasLevels = 20,   // float[8]
    SineStatusDC = 28,           // float[4], engineering units
    SineStatusRMS = 32,          // float[4], RMS of the last captured frame (sweep thread)
    SineStatusClockRate = 36,    // float, filled by the handler at each read
    SineStatusClockOffset = 37,  // float, filled by the handler at each read
};

constexpr int32_t SineHistoryWords = 22;
constexpr int32_t SineHistoryBytes = 88;
static_assert(SineHistoryWords * 4 == SineHistoryBytes);
constexpr int32_t SineHistoryCapacity = 10;

// ---------------------------------------------------------------------------
// Per-slot hand-over: written by the sweep thread while it holds the slot's
// mutex, read by the I/O thread when it takes the slot (the mutex orders
// them). The input arrays go the other way: the I/O thread fills them while
// it plays the frame; the sweep thread reads them once the slot is full.
struct SineSlot {
    float* input[SineChannels];  // frame length each, scaled inputs
    float* drive;                // frame length x 4: sine, cosine, sine, auxiliary sample

    float driveFrequency;  // Hz at the frame's end, less the phase-lock offset
    float sweepFrequency;  // Hz, the sweep frequency U itself (history records)
    float demand;          // level multiplier x profile level x demand factor
    float secondDemand;    // level multiplier x profile level x second demand factor
    // Tolerances of the control level around the demands: the lower one the
    // smaller, the upper one the larger of this frame's and the previous
    // frame's value (so a level step does not trip them). 0 = no lower check.
    float lowerTolerance;
    float upperTolerance;
    float secondLowerTolerance;
    float secondUpperTolerance;
    // Channel level limits: acceleration a, velocity v x f, displacement
    // d x f^2 at the frame's end frequency f (all three a when f <= 0).
    double accelerationLimit;
    double velocityLimit;
    double displacementLimit;
    // Limit-line values per global channel at the frame's end frequency; 0 =
    // no limit there.
    float upperLine[SineLineChannels];
    float lowerLine[SineLineChannels];
    int32_t monitorRunning;  // 1 while the drive monitor replaces the drive
};

// ---------------------------------------------------------------------------
// The I/O thread's record.
//
// What the sweep thread and the handler rely on from the I/O thread:
//  - at its start: sampleRate (the rate the board runs at, before the start
//    report), blockLength written back, ioDelay, clockResults, resultsReady
//    2 when 0, request 0;
//  - per frame, from the slot it takes: the drive frame and SineSlot values;
//    the slot's input arrays filled with the scaled inputs; at the frame end
//    publishedStamp/ControlLevel/DriveLevel/LoopGain/ChannelLevel of the slot;
//  - per sub-block: the control and channel mailboxes taken by try-lock,
//    clearFaults and cyclePreset taken and reset, rampDownRequest honoured
//    (demand 0 at once, fall rate B) until the thread ends, playedAmplitude
//    and subBlocksPlayed published.
struct SineIO {
    IOThreadControl control;  // the I/O thread and the two frame slots
    // The I/O thread's procedure, started by StartSineIOThread. SineInit sets
    // SineIOThread; tests put a stand-in for the I/O side here.
    ThreadProc ioProcedure = nullptr;

    // Per-channel limit-line kinds (LineNone, LineScale, LineAbort), written by
    // the handler with the line (SineSweep.lines), read per sub-block.
    std::atomic<int32_t> lowerLineKind[SineLineChannels];
    std::atomic<int32_t> upperLineKind[SineLineChannels];

    // Rate and lengths: set by 0x55AA1016 while stopped, read at the I/O
    // thread's start. The I/O thread writes back the block length it uses and
    // the rate it runs at.
    std::atomic<int32_t> frameLength{4096};
    std::atomic<int32_t> blockLength{256};
    std::atomic<double> sampleRate{40000.0};
    std::atomic<double> sampleRateCopy{40000.0};
    // The I/O thread's delay D in samples, from a drive sample sent to the
    // input sample that answers it: on the simulated board the sub-block
    // length, or twice it with short packets; on the board its queued output
    // buffers. Written at its start; the sweep thread's ticks per frame count
    // it.
    std::atomic<double> ioDelay{0.0};
    // Written at each stream start: clock multiplier, pre-divider, divider,
    // divider constant (128, 256 or 512), started flag (1).
    std::atomic<int32_t> clockResults[5];

    // 0x55AA1021: the ready word becomes 2 at the first stream start (when
    // 0); the six result words stay 0 in this mode.
    std::atomic<int32_t> resultsReady{0};
    std::atomic<float> results[6];
    std::atomic<int32_t> request{0};  // 0x55AA1019; cleared at each stream start

    // Control mailbox: the words of 0x55AA1008 and 0x55AA1020, the clear-faults
    // word and the cycle-counter preset. Taken by the I/O thread per sub-block.
    ParameterMailbox controlMailbox;
    std::atomic<float> maximumGain{0.0f};       // w0: highest drive-to-response gain (lowest w0 x 1e-10)
    std::atomic<float> driveFloor{0.0f};        // w1
    std::atomic<float> maximumDrive{0.0f};      // w2: largest drive level
    std::atomic<float> firstCeiling{0.0f};      // w3: fraction of w2, <= 0 off
    std::atomic<float> secondCeiling{0.0f};     // w4: fraction of w2, <= 0 off
    std::atomic<float> riseRateA{0.0f};         // dB/s
    std::atomic<float> riseRateB{0.0f};         // dB/s, fast start
    std::atomic<float> fallRateA{0.0f};         // dB/s, normal
    std::atomic<float> fallRateB{0.0f};         // dB/s, on a fault (kept across starts)
    std::atomic<float> averagingCycles{10.0f};  // w8
    std::atomic<float> averagingTime{100.0f};   // w9, ms
    std::atomic<float> proportional{0.0f};      // w10
    std::atomic<int32_t> controlLaw{0};         // w11: 1 integrating, otherwise proportional
    std::atomic<float> gainSlope{0.0f};         // w12
    std::atomic<float> measurementDelay{0.0f};  // w13, ms
    std::atomic<float> bandwidthFraction{0.1f}; // w14
    std::atomic<float> bandwidthCap{100.0f};    // w15, Hz
    // 0x55AA1020: the second output loop.
    std::atomic<float> secondTargetPhase{0.0f};  // degrees
    std::atomic<float> secondPhaseGain{0.0f};
    std::atomic<float> maximumPhaseRate{0.0f};   // degrees per second
    std::atomic<float> maximumPhaseStep{0.0f};   // degrees per cycle
    std::atomic<float> secondTimeConstant{100.0f};  // ms
    std::atomic<float> secondCycles{10.0f};
    std::atomic<int32_t> secondMode{0};
    std::atomic<int32_t> clearFaults{0};         // 0x55AA101B; the I/O thread resets it
    std::atomic<float> cyclePreset{-1.0f};       // 0x55AA101C; -1 none
    // Raised by the stop before its ramp-down posts: the
    // I/O thread ramps the drive to zero at once, within a few sub-blocks,
    // instead of waiting for the zero demand to reach a slot (up to two long
    // frames later, after the stop has stopped waiting). Cleared at each
    // start.
    std::atomic<int32_t> rampDownRequest{0};
    // Published by the I/O thread after every sub-block: the largest
    // amplitude (volts) of what plays at its end on either output, then the
    // count of sub-blocks (release), so that the stop can wait for a
    // sub-block played after its request. Cleared at each start.
    std::atomic<float> playedAmplitude{0.0f};
    std::atomic<uint32_t> subBlocksPlayed{0};
    // Sub-blocks in a row written with nothing above the floor, and how many
    // the output holds queued ahead of what it plays (written at the start):
    // once the quiet run is that long, the silence has reached the output.
    std::atomic<uint32_t> quietSubBlocks{0};
    std::atomic<uint32_t> drainSubBlocks{0};

    // Channel set-up mailbox (0x55AA100E). Channel j of the weights is input
    // j mod 4 of unit j / 4.
    ParameterMailbox channelMailbox;
    std::atomic<int32_t> controlStrategy{0};  // 0 weighted sum, 2 minimum, other maximum
    std::atomic<int32_t> limitCheck{1};       // check the control level against the drive limits
    std::atomic<int32_t> lowerHoldOff{0};     // lower-abort hold-off
    std::atomic<int32_t> openLoop{0};
    std::atomic<int32_t> measurementType[SineChannels];  // nonzero tracking amplitude, 0 mean square
    std::atomic<int32_t> conversionType[SineChannels];   // 2 x f x factor, 3 x f^2 x factor
    std::atomic<float> conversionFactor[SineChannels];
    std::atomic<int32_t> channelEnable[SineLineChannels];
    std::atomic<float> controlWeight[SineLineChannels];
    std::atomic<float> secondWeight[SineLineChannels];

    // Status record and history queue. Words 0 to 5 and the RMS words are
    // written without the lock; the rest and the queue under statusMutex,
    // which the I/O thread only try-locks.
    Mutex statusMutex;
    std::atomic<uint32_t> status[SineStatusWords];
    int32_t historyCount = 0;  // 0..10, under statusMutex
    uint32_t history[SineHistoryCapacity][SineHistoryWords] = {};
    int32_t historyInterval = 1;  // frames per record (I/O thread)
    int32_t historyFrames = 0;    // frames since the last record (I/O thread)

    // Published by the I/O thread at the end of each frame, per slot.
    std::atomic<int32_t> publishedStamp[2];          // frame stamp in master ticks (never 0)
    std::atomic<float> publishedControlLevel[2];
    std::atomic<float> publishedDriveLevel[2];
    std::atomic<float> publishedLoopGain[2];
    std::atomic<float> publishedChannelLevel[2][SineChannels];
    std::atomic<float> channelPhase[SineLineChannels];  // radians, read by phase tracking

    // The frame slots' hand-over values (see SineSlot).
    SineSlot slot[2] = {};
};

// ---------------------------------------------------------------------------
// The sweep thread's record.

// A breakpoint profile: point i has a law (of the segment from i to i + 1;
// law 0 ends the profile), a duration in ms, a frequency in Hz, a level and
// the two tolerance factors.
struct SineProfile {
    int32_t count = 0;
    int32_t capacity = 0;
    int32_t* law = nullptr;
    int32_t* duration = nullptr;
    float* frequency = nullptr;
    float* level = nullptr;
    float* lower = nullptr;
    float* upper = nullptr;
};

// A limit line of one channel: count points (law, frequency ascending,
// level); kind in SineIO. lastSegment is the evaluator's cache (-1 none).
struct SineLimitLine {
    std::atomic<int32_t> count{0};
    int32_t lastSegment = -1;
    int32_t* law = nullptr;
    float* frequency = nullptr;
    float* level = nullptr;
};

struct SineSweep {
    ThreadControl control;  // its handle is valid exactly while the mode runs

    // Run hand-over: 1 sweep, 0 hold (SineRequestRun, SineRequestHold).
    ParameterMailbox runMailbox;
    std::atomic<int32_t> runWord{0};

    // The profile the sweep thread reads (owned by it while it runs) and the
    // one the handler fills: an upload writes `upload` under profileMailbox
    // and the sweep thread swaps the two between frames, so the arrays being
    // swept are never written.
    SineProfile profile;
    ParameterMailbox profileMailbox;
    SineProfile upload;

    // Sweep window and end action (0x55AA1006), under sweepMailbox.
    std::atomic<float> lowestFrequency{0.01f};
    std::atomic<float> highestFrequency{108000.0f};
    std::atomic<int32_t> endAction{0};  // 0 stop at an end, otherwise reverse once
    // The highest frequency the mode accepts (0x55AA1016); profile and set
    // point frequencies are clamped to it.
    std::atomic<float> maximumFrequency{20000.0f};

    // Limit lines (0x55AA101A upper, 0x55AA101F lower). The handler writes a
    // line under lineMutex (count and kind last); the sweep thread evaluates
    // them under a try-lock and keeps the last values while it is busy.
    Mutex lineMutex;
    SineLimitLine upperLines[SineLineChannels];
    SineLimitLine lowerLines[SineLineChannels];

    // Sweep-parameters mailbox (0x55AA1003, 0x55AA1006, 0x55AA1007, 0x55AA1009).
    ParameterMailbox sweepMailbox;
    std::atomic<float> levelMultiplier{0.0f};
    std::atomic<float> demandFactor{0.0f};
    std::atomic<float> secondDemandFactor{0.0f};
    std::atomic<float> accelerationLimit{1e20f};
    std::atomic<float> velocityFactor{1e20f};
    std::atomic<float> displacementFactor{1e20f};
    std::atomic<int32_t> toleranceEnable{0};
    std::atomic<float> upperToleranceScale{1.0f};
    std::atomic<float> sweepRate{0.0f};  // signed factor on the profile's speed

    // Set-point mailbox (0x55AA100D): taken while held.
    ParameterMailbox setPointMailbox;
    std::atomic<int32_t> setPointIndex{0};
    std::atomic<float> setPointFrequency{0.0f};
    std::atomic<float> setPointLevel{0.0f};

    // External reference mailbox (0x55AA101D).
    ParameterMailbox referenceMailbox;
    std::atomic<int32_t> referenceReset{0};
    std::atomic<int32_t> referenceChannel{0};  // -1 off
    std::atomic<int32_t> phaseChannel{0};      // -1 the drive's own phase
    std::atomic<float> armThreshold{0.0f};
    std::atomic<float> triggerThreshold{0.0f};
    std::atomic<int32_t> frequencyMultiple{0};
    std::atomic<float> phaseOffset{0.0f};  // cycles
    std::atomic<int32_t> averagingBlocks{0};
    std::atomic<int32_t> pulsesPerGroup{0};
    std::atomic<float> frequencyGain{0.0f};
    std::atomic<float> phaseGain{0.0f};
    std::atomic<float> frequencyWindow{0.0f};
    std::atomic<float> phaseWindow{0.0f};

    // Phase-tracking mailbox (0x55AA101E).
    ParameterMailbox phaseTrackMailbox;
    std::atomic<int32_t> trackMode{0};
    std::atomic<int32_t> trackChannelA{1};
    std::atomic<int32_t> trackChannelB{0};
    std::atomic<float> trackTarget{1.5707963f};  // radians
    std::atomic<float> trackGain{0.01f};
    std::atomic<float> trackDeadBand{0.0f};
    std::atomic<float> trackLargestStep{0.1f};
    std::atomic<float> trackLowest{0.0f};
    std::atomic<float> trackHighest{1e6f};

    // The last captured input frame (4 x frame length floats, channel 0 first).
    Mutex capturedMutex;
    float* captured = nullptr;
    int32_t capturedLength = 0;  // frame length of the captured block

    SineIO* io = nullptr;
};

extern SineSweep SineSweepRecord;
extern SineIO SineIORecord;

// ---------------------------------------------------------------------------
// Threads

// Defaults (once), then the sweep thread, which starts the I/O thread; answers
// 1 when both run (the board streams), 0 when the start failed.
int StartSineSweepThread(SineSweep* s, int32_t capacity);
// Stops the sweep thread (which stops the I/O thread first), clears the limit
// lines, frees the profile, resets the auxiliary output.
void StopSineSweepThread(SineSweep* s);
void* SineSweepThread(void* record);

// Control and channel defaults, mailboxes, status record; starts
// io->ioProcedure (exit code 100). Answers 1 when it runs.
int StartSineIOThread(SineIO* io);
// Called by the sweep thread, which holds both slot mutexes (released first).
// Answers 1 when the thread has ended, 0 when it was abandoned (its slots and
// arrays must then stay).
int StopSineIOThread(SineIO* io);
void* SineIOThread(void* record);

// ---------------------------------------------------------------------------
// Hand-overs. The Post routines are called with their mailbox locked (the
// handler writes the words first); they wait at least 1 s (the set point
// 10 s) for the thread to take the words: 1 taken, 0 given up (counted; the
// request is withdrawn, and the handler puts back the words it wrote). Run
// and hold lock the run mailbox themselves and put the run word back on 0.
int SinePostIOParams(SineIO* io);
int SinePostChannelSetup(SineIO* io);
int SinePostSweepParams(SineSweep* s);
int SinePostReference(SineSweep* s);
int SinePostPhaseTrack(SineSweep* s);
int SinePostSetPoint(SineSweep* s);
int SinePostProfile(SineSweep* s);
int SineRequestRun(SineSweep* s);
int SineRequestHold(SineSweep* s);

// ---------------------------------------------------------------------------
// The frame step of the sweep thread, separate from the thread so that it can
// be driven frame by frame.

// The sweep parameters as the sweep thread last took them.
struct SineSweepParams {
    float levelMultiplier = 0.0f;
    float demandFactor = 0.0f;
    float secondDemandFactor = 0.0f;
    double accelerationLimit = 1e20;
    double velocityFactor = 1e20;
    double displacementFactor = 1e20;
    int32_t toleranceEnable = 0;
    float upperToleranceScale = 1.0f;
    float lowestFrequency = 0.01f;
    float highestFrequency = 108000.0f;
};

// The sweep's state, kept across frames.
struct SineSweepState {
    int32_t segment = 0;        // s
    double frequency = 0.0;     // U, Hz: where the frame starts
    double level = 0.0;         // V, the profile level
    double step = 0.0;          // per-sample frequency step: factor or Hz
    bool multiplicative = false;
    double startFrequency = 0.0;  // U at the start of the frame just computed
    double target = 0.0;        // W: the end or limit the frequency is held or reflected at
    double rate = 0.0;          // r: signed factor on the profile's speed
    int32_t direction = 1;      // -1 after a reversal: the host's rate runs backwards
    int32_t endAction = 0;      // the thread's copy; a reversal sets it to 0
    uint32_t endBits = 0;       // SineUpperEnd / SineLowerEnd of this frame
    uint32_t reversal = 0;      // SineReversingFromUpper / FromLower, until cleared
    bool reflect = false;       // the synthesis reflects the frequency at W once
    bool stop = false;          // the synthesis holds the frequency at W when it gets there
    bool glide = false;         // a set point: the frame ends exactly at W
    double progress = 0.0;      // 0..1 through a segment whose end values are equal (a dwell)
    TableOscillator phase;      // drive phase: index 0..255 and fraction
    // The frequency offset m of the frame just computed (external reference
    // or follower): the frame was played at frequency + offset.
    double offset = 0.0;
    // The previous frame's tolerances (for the two-frame minimum and maximum).
    float previousLower = 0.0f, previousUpper = 0.0f;
    float previousSecondLower = 0.0f, previousSecondUpper = 0.0f;
};

// Start of a sweep: U := f(0), V := A(0), segment 0, everything else cleared.
void SineSweepBegin(SineSweepState* st, const SineProfile* p);
// Takes the host's new sweep rate (and end action): the reversal rules.
void SineSweepTakeRate(SineSweepState* st, float hostRate, int32_t hostEndAction);
// A held frame: no ends, no reversal, frequency and level stay. Answers the
// slot drive word (0).
uint32_t SineSweepHold(SineSweepState* st);
// A set point taken in a held frame (after SineSweepHold): segment index,
// the level (0 when the level multiplier is not above 0; kept when the level
// is negative or not finite), and a glide of the frequency to the new value
// within the frame.
void SineSweepSetPoint(SineSweepState* st, int32_t index, float frequency, float level, float levelMultiplier,
                       int32_t frame);
// A running frame: segment, law, ends and reversal. Answers the slot drive
// word (SineSweeping and the end and reversal bits).
uint32_t SineSweepRun(SineSweepState* st, const SineProfile* p, const SineSweepParams* prm, double rate,
                      int32_t frame);
// Synthesises the frame: frame samples of {sine, cosine, sine, auxiliary}
// (aux: the auxiliary generator, SineAuxOutput.h, or null for 0) into drive, advancing the frequency per
// sample by the step (with the reflection or hold at W). U becomes where the
// frame ends.
struct SineAux;
void SineSynthesise(SineSweepState* st, float* drive, SineAux* aux, double rate, int32_t frame);
// The slot's hand-over values of the frame (not the lines, the drive or the
// monitor flag).
void SineSlotValues(SineSweepState* st, const SineProfile* p, const SineSweepParams* prm, SineSlot* slot);

// The inputs of the frame just completed (slot's input arrays): a copy for
// the host and each channel's RMS, at least its level floor, into the status
// record. Skipped while the host reads the block (the mutex is busy).
void SineCaptureFrame(SineSweep* s, const SineSlot* slot, int32_t frame);

// ---------------------------------------------------------------------------
// The I/O thread's arithmetic, separate from the thread so that it can be
// checked piece by piece.

// Slot drive word bits of the level control.
constexpr uint32_t SineResponseCeiling = 0x10;  // v held at L x w0 + w1 or demand x w0
constexpr uint32_t SineFirstCeiling = 0x20;     // v held at w2 x w3
constexpr uint32_t SineSecondCeiling = 0x40;    // v held at w2 x w4
constexpr uint32_t SineDriveCeiling = 0x80;     // v held at w2
constexpr uint32_t SineRateLimited = 0x1000;    // v held by the rise or fall factor
constexpr uint32_t SineMonitorDrive = 0x20000;  // the drive monitor shapes the output

// The short-packet rule at rate fs with sub-blocks of n, m per frame: sets
// *delay to D (n, or 2n with short packets) and answers the slot-offering
// mask (1, 3 or never).
int32_t SineOfferMask(double rate, int32_t subBlock, int32_t subBlocks, bool boardTypeFlag, double* delay);

// The measurement delay ring: drive levels per sub-block.
constexpr int32_t SineDelayRing = 250;
constexpr int32_t SineDelayMaxSubBlocks = SineDelayRing - 1;

// One channel of the tracking filter.
struct SineTrack {
    double s0 = 0.0, s1 = 0.0, v = 0.0;
};
// One sample p through the filter with coefficient a and feed-forward g0.
inline void SineTrackStep(SineTrack* t, double a, double g0, double p) {
    const double e = t->s1 - 2.8 * t->v + g0 * p;
    t->s1 += a * (a * p + t->s0 - 2.8 * t->v);
    t->s0 += a * (p - t->v);
    t->v += a * e;
}

// The in-phase, quadrature and mean-square filters of one measured signal.
struct SineTracker {
    SineTrack in, quad, square;
};
// One sub-block of y against the reference (sine, cosine at stride 4 in ref,
// that is the drive frame's layout) with the window w (sum 4): answers the
// level (type nonzero: tracking amplitude; 0: from the mean square) and sets
// *phase to atan2 of the quadrature and in-phase outputs at the end. A
// sub-block that leaves a state that is not a finite number (a broken
// reading) answers no number (NaN) with phase 0, and the filters start
// afresh from zero with the next one.
double SineTrackBlock(SineTracker* t, const float* y, int32_t yStride, const float* ref, int32_t refStride,
                      const double* window, int32_t n, double a, double g0, int32_t type, double* phase);

// The window of a sub-block: 0.5 - 0.5 cos(pi (k + 1) / n), scaled to sum 4.
void SineWindow(double* w, int32_t n);

// Constants of the control words, at rate fs, sub-block n, frame F, delay D.
struct SineIOConstants {
    int32_t subBlock = 1;  // N
    double upA = 1.0, upB = 1.0, fallFloor = 0.1, upQ = 1.0, invQ = 1.0, dnA = 1.0, dnB = 1.0;
    double cycles = 10.0;        // Nc
    double timeConstant = 0.1;   // tau, seconds
    double alphaT = 0.0, cycleTerm = 0.0;
    double alphaT2 = 0.0, cycleTerm2 = 0.0;
    double maximumGain = 0.0, driveFloor = 0.0, maximumDrive = 0.0;  // w0, w1, w2
    double firstCeiling = 0.0, secondCeiling = 0.0;                   // w3, w4 (<= 0 off)
    double proportional = 0.0;   // w10, -2..2
    int32_t law = 0;             // w11
    double gainSlope = 0.0;      // w12
    double bandwidthFraction = 0.1, bandwidthCap = 100.0;
    int32_t delaySubBlocks = 0, delayRemainder = 0;  // hs, h mod n
    double bandwidthFrames = 0.0;  // 0.4 fs / F
    double delayFrames = 0.0;      // D / F
    // The most frames back the alignment reaches: two, plus the frames of
    // the board's output queue where the board adds one beyond the one or
    // two sub-blocks of D's short-packet rule.
    int32_t alignFrames = 2;
};
void SineIOConstantsCompute(SineIOConstants* k, const SineIO* io, int32_t n, double fs, int32_t frame, double delay,
                            int32_t alignFrames = 2);
// The measurement delay in sub-blocks and remainder samples from w13 (ms):
// non-finite is 0, beyond 249 sub-blocks is 249 sub-blocks exactly.
void SineMeasurementDelay(double ms, double fs, int32_t n, int32_t* subBlocks, int32_t* remainder);

// The alignment for a delay of d frames, at most `frames` back: the value
// `newer` frames back weighs *wNewer, the one before it *wOlder. With two
// frames these are the weights (w2, w1, w0) of two frames ago, one ago and
// this frame: d > 2 (1, 0, 0); 1 < d <= 2 (d - 1, 2 - d, 0); 0 < d <= 1
// (0, d, 1 - d); d <= 0 (0, 0, 1). A d that is not a number is 0.
void SineDelayWeights(double d, int32_t frames, int32_t* newer, double* wNewer, double* wOlder);

// The frames' history for what the measurement answers: `frames` rows of
// `stride` values in a ring, the newest (the frame in play) at `newest`,
// `filled` rows written since the stream started. A row holds a frame's
// values at its end; within a frame they run linearly from the end of the
// frame before to its own. The value of `word` at `back` frames before the
// end of the frame in play; beyond the rows written (or the ring), the
// oldest row's.
double SineHistoryValue(const double* history, int32_t stride, int32_t frames, int32_t filled, int32_t newest,
                        int32_t word, double back);
// Where, in frames before the end of the frame in play (M sub-blocks), lies
// the middle of the drive packet that the inputs of sub-block j answer,
// `responsePackets` packets back.
double SineAnsweredBack(int32_t j, int32_t blocks, int32_t responsePackets);
// A channel level in the host's unit at the frequency f of the drive it
// answers: conversion type 2 times f x factor, 3 times f^2 x factor, any
// other type as it is.
double SineConvertLevel(double level, int32_t type, double factor, double f);

// The per-frame terms at frequency f.
struct SineFrameTerms {
    double bw = 0.1;     // tracking bandwidth, Hz
    double a = 0.0;      // filter coefficient
    double g0 = 0.0;     // feed-forward
    double step = 0.0;   // loop step g
    double alpha = 0.0, alpha2 = 0.0;
    // The alignment of the frame values with the measurement (SineDelayWeights).
    int32_t alignNewer = 0;
    double alignNewerWeight = 1.0, alignOlderWeight = 0.0;
};
void SineFrameTermsCompute(SineFrameTerms* t, const SineIOConstants* k, double f, double fs);

// The control loop's state (reset at each stream start and each start from
// zero).
struct SineLoop {
    double demand = 0.0;         // e, ramps over the frame
    double demandStep = 0.0;
    double secondDemand = 0.0;
    double amplitude = 0.0;      // A: the drive amplitude at the end of the last sub-block
    double smoothed = 0.0;       // A_s
    double smoothing = 1.0;      // A_s factor per sample
    double gain = 0.0;           // u
    double gainPrevious = 0.0;
    double adaptive = 0.0;       // z
    double lowest = 0.0;         // lowest control level seen
    double previousTarget = 0.0, previousDemand = 0.0;
    bool closed = false;
    bool valid = false;
    bool firstCeilingActive = false, secondCeilingActive = false;
    bool followMonitor = false;
    bool holdOff = false;        // a demand bound lowered the demand
};

// What one sub-block's level control sees.
struct SineLevelInputs {
    double control = 0.0;         // L
    double measuredDrive = 0.0;   // m, from the delay ring
    double lowerTolerance = 0.0;
    bool faults = false;          // FaultFlags nonzero
    bool openLoop = false;        // the host's open-loop option
    bool monitorRunning = false;  // the slot's drive monitor flag
    double clipLevel = 1e30;      // the amplitude at which the drive reaches full scale
    double frequencyFactor = 1.0; // r
    // Demand bounds from active limit lines (hook; none: <= 0).
    double lowerBound = 0.0, upperBound = 0.0;
    // Balancing second loop: the first output plays the target divided by
    // r2 (outputRatio), the second the first times r2 squared, which stays
    // under secondClipLevel (0: no second output to bound).
    double outputRatio = 1.0;
    double secondClipLevel = 0.0;
};

// Steps 6 and 8 to 10 of a sub-block: loop closing, the new drive amplitude,
// rate limits and ceilings. Answers the new amplitude v and ORs the slot
// drive bits into *bits; a non-finite amplitude raises the FaultFlags bit
// 0x10 (through *nonFinite) and gives 0. A control level that is not a
// finite number (a broken reading) sets *nonFinite too, ramps this sub-block
// down at fall rate B as a fault does and leaves the loop's closing state
// alone.
double SineLevelControl(SineLoop* loop, const SineIOConstants* k, const SineFrameTerms* t, const SineLevelInputs* in,
                        uint32_t* bits, bool* nonFinite);

// Once per frame with the status lock held: the history queue's step with
// the frame's record.
void SineHistoryStep(SineIO* io, const uint32_t record[SineHistoryWords]);

// The table oscillator's phase as a number 0..256 (index plus fraction).
inline float SinePhaseWord(const SineSweepState* st) {
    return float(st->phase.index) + st->phase.fraction;
}

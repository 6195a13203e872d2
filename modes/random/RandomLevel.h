// The random I/O thread's level work, once per sub-block: how strongly the
// control thread's frame is played (the drive gain and its ramp, for the main
// and the second drive), what the four inputs measure, which limits trip, the
// hand-over of the drive to the drive monitor, the unit's state for the other
// units and the I/O thread's part of the status block.
//
// Everything here runs on the I/O thread over one RandomLevel record; the
// functions take it first. The thread calls, per frame and sub-block:
//
//   at each stream start          RandomLevelInit (first start only), RandomLevelGeometry
//   frame top                     RandomMeasurementLengths when ReferenceChanged was set,
//                                 RandomLevelMonitorFrameStart
//   sub-block step 3 (hand-overs) RandomLevelTakeOver inside the level mailbox take,
//                                 RandomLevelAlarmReset, RandomLevelTakeChannels inside the
//                                 channel mailbox take
//   sub-block step 4              RandomLevelGain
//   sub-block step 5              RandomLevelRamp (main drive; RandomLevelRampSecond)
//   each packet                   RandomLevelMonitorPacket
//   sub-block step 9              RandomLevelMeasure, RandomLevelLimits, RandomLevelMonitorEnd,
//                                 RandomUnitStatePublish, RandomStatusWrite
//   frame end                     slot gain words := lv->main.g, lv->second.g
//
// The drive is ramped down (decay d per sample) while the drive mode is 0 or
// any fault is latched: a latched fault must never leave the drive playing.
#pragma once

#include <cstdint>

#include "modes/random/Random.h"

struct ClockSyncRecord;

constexpr int32_t RandomHistoryLength = 256;
constexpr int32_t RandomPeakWindowMax = 63;
constexpr int32_t RandomReportEntries = 96;  // 32 tones, 32 low band edges, 32 high band edges

// SlotDriveWord bits of the level work.
constexpr uint32_t RandomDriveChannelUpper = 0x4;
constexpr uint32_t RandomDriveChannelLower = 0x8;
constexpr uint32_t RandomDriveResponseLimit = 0x10;
constexpr uint32_t RandomDriveFirstLimit = 0x20;
constexpr uint32_t RandomDriveSecondLimit = 0x40;
constexpr uint32_t RandomDriveHighest = 0x80;
constexpr uint32_t RandomDriveSecondResponseLimit = 0x800;
constexpr uint32_t RandomDriveRateLimit = 0x1000;
constexpr uint32_t RandomDriveMonitorDrives = 0x20000;

// FaultFlags bits of the level work.
constexpr uint32_t RandomFaultUpperAbort = 0x1;
constexpr uint32_t RandomFaultLowerAbort = 0x2;
constexpr uint32_t RandomFaultChannelUpper = 0x4;
constexpr uint32_t RandomFaultChannelLower = 0x8;
constexpr uint32_t RandomFaultNoResponse = 0x10;
constexpr uint32_t RandomFaultAbsoluteLimit = 0x100;
constexpr uint32_t RandomFaultSecondNoResponse = 0x800;

// One drive's gain.
struct RandomDriveGain {
    // The highest gain: where the drive's clip level reaches the output's
    // full scale (RandomFullScaleGain). Held there with the highest-level bit.
    float fullScale = 1e30f;
    float g = 0.0f;       // at the sub-block's start; RandomLevelRamp leaves the end value here
    float g1 = 0.0f;      // to reach at the sub-block's end
    float hold = 0.0f;    // H, the climbing target
    float chosen = 0.0f;  // Gt
    float target = 0.0f;  // the slot's gain target after the level rescaling
};

struct RandomLevel {
    // Taken from LevelParams at each take-over (defaults until the first).
    int32_t driveMode = 0;
    float decay = 0.5f;     // d, per sample
    float upFirst = 0.0f;   // u1, per sub-block
    float upSecond = 0.0f;  // u2, per sub-block
    float down = 0.5f;      // dn, per sub-block
    float w3 = 1.4f, w4 = 0.0f, w5 = 0.0f, w8 = 0.0f, w10 = 0.0f, w11 = 0.0f, w12 = 0.0f;
    float w13 = 0.2f, w14 = 0.5f;
    bool firstLimitOn = true, secondLimitOn = true;
    int32_t latch = 0;  // 0, 0x20 or 0x40; the tones latch it too
    // A fault's decay is under way: it runs to silence, whether or not the
    // latch is still set.
    bool faultRamp = false;

    // Channel words, taken at each channel take-over.
    int32_t strategy = 0;
    int32_t secondChannel = 0;  // 0..3
    float weight[RandomChannels] = {1.0f, 0.0f, 0.0f, 0.0f};
    int32_t absoluteEnable[RandomChannels] = {};
    float lowerRatio[RandomChannels] = {};
    float upperRatio[RandomChannels] = {};
    float absoluteLimit = 1e20f;

    // Geometry of the stream.
    double fs = 10000.0;          // control rate
    int32_t subBlockLength = 64;  // Ls
    int32_t blockLength = 1024;   // OutputBlockLength
    int32_t subBlocks = 16;
    int32_t factorFIR = 1;
    int32_t unit = 0;
    int32_t channels = RandomChannels;  // inputs measured

    RandomDriveGain main, second;
    bool secondInUse = false;  // the auxiliary output plays the second drive (RandomLevelGain sets it)
    int32_t pos = 0;           // of the sub-block in the frame
    float controlTarget = 0.0f;  // C of the sub-block after the level rescaling

    // Measurement.
    double history[RandomChannels][RandomHistoryLength] = {};
    double shortTerm[RandomChannels] = {};  // Vs
    double longTerm[RandomChannels] = {};   // Vm
    double fourth[RandomChannels] = {};
    double kurtosis[RandomChannels] = {};
    int32_t length = 1;  // n, 1..256 sub-blocks
    int32_t index = 0;   // into the histories, below length
    double level = 0.0;     // I
    double smoothed = 0.0;  // Ac
    float peakWindow[RandomPeakWindowMax] = {};
    int32_t peakWindowLength = 1;

    int32_t engaged = 0;       // E: the drive monitor drives
    int32_t eventCount = 0;    // sub-blocks with a channel event in a row
    uint32_t accumulated = 0;  // OR of the drive words since the alarm reset

    // Unit report.
    int32_t cursor = 0;  // unit 0
    int32_t rememberedFirst[RandomReportEntries] = {};  // other units
    int32_t previousLine[RandomReportEntries] = {};
};

// Thread start: every field to the value it has before the first take-over.
void RandomLevelInit(RandomLevel* lv);
// The stream's geometry; the unit index from the clock synchronisation.
void RandomLevelGeometry(RandomLevel* lv, double fs, int32_t subBlockLength, int32_t blockLength,
                         int32_t subBlocks, int32_t factorFIR, int32_t unit, int32_t channels);

// After a board restart: the drive starts again from silence, as at the
// stream's start (both gains climb from 0 at their start-up and level rates
// towards the slot's targets, which the restart keeps), and the measurement
// starts afresh, so that the drive-to-response limit and the checks act on
// what answers the new drive, never on what was measured before the cut.
// The limit latch, the host's words and the fault latch are kept.
void RandomLevelRestarted(RandomLevel* lv);

// LevelParams take-over: drive mode, the decay, up and down factors from
// the rates in dB/s (a rate that is not a positive number: 20 dB/s), the
// words, the limit factors with their off flags; clears the limit latch.
void RandomLevelTakeOver(RandomLevel* lv, const RandomLevelParams* p);
// ChannelParams take-over.
void RandomLevelTakeChannels(RandomLevel* lv, const RandomChannelParams* p);
// The alarm reset, when the host asked for one: the fault reset of the I/O
// thread, the accumulated drive word restarts from 0; clears the request.
void RandomLevelAlarmReset(RandomLevel* lv, RandomIO* io);

// Averaging length and peak window from the reference figures.
void RandomMeasurementLengths(RandomLevel* lv, double spread, double topFrequency);

// Gain steps for the sub-block at pos of slot s, both drives: lv->main.g1
// and lv->second.g1, and the limit bits in SlotDriveWord[s].
void RandomLevelGain(RandomLevel* lv, RandomIO* io, int32_t s, int32_t pos);
// True while the drive ramps down at the decay factor: the drive is off, a
// fault is latched, or a fault's decay has not yet reached silence (an alarm
// reset takes the latch away, never the decay).
bool RandomLevelRampsDown(const RandomLevel* lv);
// Control-rate drive of the sub-block: out[i] := in[i] x gain x scale, the gain
// moving from g to g1 (or decaying), g left at its end value. in may be null
// (zeros). Also for the second drive with lv->second.
void RandomLevelRamp(RandomLevel* lv, RandomDriveGain* d, const float* in, float* out, int32_t n, float scale);

// Measurement of the sub-block at pos of slot s (alpha: the sub-block's
// smoothing factor), then the control level. A channel with a positive
// weight whose reading of the sub-block is not a finite number latches the
// non-finite fault (0x10) naming it, except in the open-loop drive mode 3.
void RandomLevelMeasure(RandomLevel* lv, RandomIO* io, int32_t s, int32_t pos, double alpha);
// The limit checks after the measurement.
void RandomLevelLimits(RandomLevel* lv, RandomIO* io, int32_t s);

// Drive monitor hand-over.
void RandomLevelMonitorFrameStart(RandomLevel* lv, RandomIO* io, int32_t s);
void RandomLevelMonitorEnd(RandomLevel* lv, RandomIO* io, int32_t s);
// Per packet: the input check while engaged or the monitor reports, and the
// monitor's drive into drive[0], drive[stride], ... (count samples) while
// engaged. channels: the packet's four input arrays.
void RandomLevelMonitorPacket(RandomLevel* lv, int32_t s, float* drive, int32_t stride, int32_t count,
                              const float* const channels[4], int32_t offset, int32_t inputCount);

// UnitState of this unit (14 words) and the report cursor step (unit 0).
// ticks: ClockSyncToMaster(StreamTicks - frame delay).
void RandomUnitStateFill(RandomLevel* lv, RandomIO* io, int32_t ticks, int32_t state[14]);
// A follower's line marking from unit 0's report (UnitState bytes 22..55).
void RandomUnitReportMark(RandomLevel* lv, RandomIO* io, const uint8_t* unitState);
// Under a try-lock of the unit lock: publishes, and on unit 0 watches the
// other units' monitor bits, on the others marks lines from unit 0's report.
void RandomUnitStatePublish(RandomLevel* lv, RandomIO* io, ClockSyncRecord* c, int32_t ticks);

// The I/O thread's offsets of the status block and the tone records, under a
// try-lock of the status mutex (busy: skipped). envelope: the tone-burst
// envelope value of the sub-block's end.
void RandomStatusWrite(RandomLevel* lv, RandomIO* io, int32_t s, float envelope);
// The input-bias line bits and levels (InputBias) into the status block: at
// each I/O thread start and with every status write.
void RandomStatusBias(RandomIO* io);

// Several units sweeping as one test. Unit 0 is the master; a unit with a
// higher index follows the master's sweep (same frequency, in phase), and the
// master's control level can take the other units' channels in. The units
// meet only through the clock-sync unit slots: each sine unit publishes its
// UnitState every frame (words 0 to 5 by the sweep thread, 6 to 13 by the
// I/O thread), and reads the last report of every other unit.
//
// Channel numbers across units: global channel k = 4 x unit + c for input c;
// every fault report of a channel is k + 1 (FaultChannelOf), the drive
// monitor's included.
#pragma once

#include <cstdint>

#include "modes/sine/Sine.h"
#include "modes/sine/SineFaultChecks.h"
#include "net/ClockSync.h"

// UnitState words of a sine unit.
enum SineUnitWord : int32_t {
    SineUnitStamp = 0,      // master-time stamp: the slot's frame stamp + one frame
    SineUnitFlags = 1,      // bit 0 logarithmic law, bit 1 the sweep reverses at its next end, monitor bits
    SineUnitFrequency = 2,  // at the frame's start
    SineUnitTarget = 3,     // W: where the sweep ends or reverses next
    SineUnitPhase = 4,      // drive phase at the frame's start, 0..256
    SineUnitStep = 5,       // per-sample step: logarithmic, or Hz
    SineUnitLevels = 6,     // 6..9 measured levels of inputs 0..3
    SineUnitPhases = 10,    // 10..13 measured phases, radians
};
constexpr int32_t SineUnitLogarithmic = 0x1;
constexpr int32_t SineUnitReverses = 0x2;

constexpr double SineTicksPerSecond = 83333250.0;

// Another unit's last report, decoded from its clock-sync slot.
struct SineUnitReport {
    bool sine = false;       // carries the sine tag and not "reports stopped"
    bool sweepFinite = false;   // frequency, target, phase and step are finite
    bool levelsFinite = false;  // the four levels are finite
    uint32_t stamp = 0;
    int32_t flags = 0;
    double frequency = 0.0, target = 0.0, phase = 0.0, step = 0.0;
    double level[SineChannels] = {};
    double phases[SineChannels] = {};
};
void SineUnitReportDecode(const uint8_t slot[ClockSyncPacketBytes], SineUnitReport* r);

// ---------------------------------------------------------------------------
// The frequency offset path. A frame's played frequency is the sweep
// frequency U plus an offset m (the phase loop's, or a follower's); the
// slots hand over U at the frame's end, and the next frame starts where this
// one was played. Call SineOffsetPathBegin after the run (or hold) step and
// before the synthesis, SineOffsetPathEnd after it.

// Sets the frame's step from U + the previous offset to end + offset
// (multiplicative or additive), the reflection or hold target shifted by the
// offset; st->frequency becomes the played start.
void SineOffsetPathBegin(SineSweepState* st, double end, double offset, bool multiplicative, int32_t frame);
// After the synthesis: st->frequency back to the sweep frequency (played end
// less the offset).
void SineOffsetPathEnd(SineSweepState* st);
// Where the run step's frequency path ends without an offset.
double SineFrameEnd(const SineSweepState* st, int32_t frame);

// ---------------------------------------------------------------------------
// Follower (sweep thread of a unit with index > 0).

struct SineFollower {
    double errors[3] = {};
    int32_t errorCount = 0;
    double phaseError = 0.0;  // the last frame's p, cycles (diagnostics)
    double predicted = 0.0;   // the last frame's fp (diagnostics)
};

struct SineFollowFrame {
    uint32_t slotStamp;    // the slot's frame stamp in master ticks
    double ticksPerFrame;  // (F + D) / fs in ticks
    double ratio;          // the rate ratio (1 + the clock-sync rate estimate)
    double rate;           // fs
    int32_t frame;         // F
};

// One frame after the run step: when the master's report is usable, sets
// the frame's frequency path towards the master's predicted frequency and
// phase (U, step, target, the reflection or hold at the master's end, the
// end bits) and answers true with *end (U at the frame's end) and *offset
// (m); answers false when the follower runs its own profile this frame.
bool SineFollowStep(SineFollower* f, const SineUnitReport* master, SineSweepState* st, const SineFollowFrame* in,
                    double* end, double* offset);

// ---------------------------------------------------------------------------
// Master's control level (I/O thread of unit 0).

// What the master combines: for each unit 1..7 that reports sine, its four
// levels. present[u]: the unit reports sine with four finite levels.
// broken[u]: it reports sine with a level that is not a finite number; its
// finite levels still count in the control levels and the limit lines, and a
// broken level on a weighted or checked channel trips (SineRemoteLimitCheck).
// Neither: the unit takes no part.
struct SineRemoteLevels {
    bool present[ClockSyncUnitCount] = {};
    bool broken[ClockSyncUnitCount] = {};
    double level[ClockSyncUnitCount][SineChannels] = {};
    // Every unit that reports sine (levels usable or not) and its flags word
    // (the drive monitor's bits).
    bool reporting[ClockSyncUnitCount] = {};
    int32_t flags[ClockSyncUnitCount] = {};
};
// Reads the other units' slots (try-lock; answers false when busy).
bool SineUnitLevelsRead(SineRemoteLevels* u, int32_t ownUnit);

// The master's control level from its own channels' level (ownAny: one of its
// own channels is weighted) and the other units' weighted levels by the
// strategy: 0 the sum, 2 the smallest, other the largest. Units without a
// weighted channel take no part; a weighted level that is not finite is
// left out (it trips its channel instead). *holdOff is set when another unit's level
// above the own one is chosen (the largest-level strategies).
double SineUnitsControlLevel(double own, bool ownAny, int32_t strategy, const float weight[SineLineChannels],
                             const SineRemoteLevels* u, bool* holdOff);

// The control level of one unit's own channels (global channels 4 x unit to
// 4 x unit + 3) by the strategy: 0 the sum, 2 the smallest, other the largest
// of the weighted levels. *any: one of them carries a weight. A weighted
// level that is not a finite number makes the answer no number.
double SineOwnControlLevel(const double level[SineChannels], const float weight[SineLineChannels], int32_t unit,
                           int32_t strategy, bool* any);

// The control levels of both loops from the own channels' levels and, on the
// master (unit 0), the other units' weighted channels: the first with the
// control weights, the second with the second weights, each combined by
// SineUnitsControlLevel. holdOff: either combination chose another unit's
// level above the own one.
struct SineControlLevels {
    double first = 0.0;
    double second = 0.0;
    bool holdOff = false;
};
void SineControlLevelsCombine(const double level[SineChannels], const float weight[SineLineChannels],
                              const float secondWeight[SineLineChannels], int32_t unit, int32_t strategy,
                              const SineRemoteLevels* u, SineControlLevels* out);

// The master's limit lines on the other units' channels: each present (or
// broken) unit's levels against the lines of its global channels
// (SineLineCheck), kind 1 folding into *scales beside the master's own, kind 2
// raising 0x4 or 0x8 with FaultChannel the global channel + 1 (a level that
// is not finite meets an abort line as over it). Answers the fault bits
// raised.
uint32_t SineRemoteLineChecks(const SineRemoteLevels* u, const int32_t upperKind[SineLineChannels],
                              const int32_t lowerKind[SineLineChannels], const float upperLine[SineLineChannels],
                              const float lowerLine[SineLineChannels], bool holdOff, SineLineScales* scales);

// The master's drive-limit checks of the other units' enabled channels
// against the limits given (those at the frequency of the drive the levels
// answer): above the acceleration limit 0x100, else the
// velocity limit 0x200, else the displacement limit 0x400, with FaultChannel
// the global channel + 1; only while no fault is latched. A level that is not
// a finite number counts as over the acceleration limit (0x100) on an enabled
// channel and on a channel weighted into either control level: such a unit
// has left the control level, and the master's drive must not climb to make
// up for it. Answers the bits raised (0 none).
uint32_t SineRemoteLimitCheck(const SineRemoteLevels* u, const int32_t enable[SineLineChannels],
                              const float weight[SineLineChannels], const float secondWeight[SineLineChannels],
                              double accelerationLimit, double velocityLimit, double displacementLimit);

// The phase (radians) of a global channel: the own unit's from the I/O
// thread, another unit's from its report (0 when absent).
double SineGlobalPhase(const SineIO* io, int32_t ownUnit, int32_t channel);

// Words 6 to 13 of the UnitState (I/O thread, try-lock; skipped when busy).
void SineUnitPublishMeasurements(const double level[SineChannels], const double phase[SineChannels]);

// Where the sweep ends or reverses next in the direction it runs (for word
// 3): the end of the present segment, held within the window; *sweepEnd is
// set when that is the end of the sweep (the profile's or the window's), not
// only of a segment.
double SineSweepNextEnd(const SineSweepState* st, const SineProfile* p, const SineSweepParams* prm, bool* sweepEnd);

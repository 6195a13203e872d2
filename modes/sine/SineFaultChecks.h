// The sine I/O thread's protections, run every sub-block after the
// measurement: the channel level limits, the tolerances of the control level
// around the demand, the control level against the drive limits, and the
// limit lines (scale the demand onto the line, or abort). Every fault goes
// into the process-wide latch (core/FaultLatch.h); only the first one is
// recorded.
#pragma once

#include <cstdint>

#include "modes/sine/Sine.h"

// FaultFlags bits of the sine checks.
constexpr uint32_t SineUpperToleranceAbort = 0x1;
constexpr uint32_t SineLowerToleranceAbort = 0x2;
constexpr uint32_t SineUpperLineAbort = 0x4;
constexpr uint32_t SineLowerLineAbort = 0x8;
constexpr uint32_t SineAccelerationFault = 0x100;
constexpr uint32_t SineVelocityFault = 0x200;
constexpr uint32_t SineDisplacementFault = 0x400;
constexpr uint32_t SineSecondNonFinite = 0x800;
// Slot drive word alarm bits (the tolerance was left, not yet long enough to abort).
constexpr uint32_t SineUpperAlarm = 0x1;
constexpr uint32_t SineLowerAlarm = 0x2;
// FaultChannel of a fault of the control level itself.
constexpr int32_t SineControlLevelChannel = -1;

// Sub-blocks outside a tolerance before it aborts: the counter must exceed this.
constexpr int32_t SineToleranceCount = 2;
// Starting points of the limit-line scales: no line pulls the demand.
constexpr double SineUpperScaleStart = 1e5;
constexpr double SineLowerScaleStart = 1e-5;

// Kept across sub-blocks (cleared at each stream start).
struct SineCheckState {
    int32_t toleranceCount = 0;  // shared by the upper and lower tolerance
    bool holdOffUsed = false;    // the lower tolerance was left while the hold-off stood
};

// What one sub-block's checks see.
struct SineCheckInputs {
    int32_t unit = 0;
    double level[SineChannels] = {};    // this unit's measured channel levels
    bool enabled[SineChannels] = {};    // the channel's limit check is on
    double control = 0.0;               // L
    double demand = 0.0;                // the slot's demand
    double lowerTolerance = 0.0;        // 0: no lower check
    double upperTolerance = 1e20;
    double accelerationLimit = 1e20, velocityLimit = 1e20, displacementLimit = 1e20;
    bool limitCheck = false;            // L itself against the drive limits
    bool monitorRunning = false;
    bool holdOff = false;               // a limit line holds the demand down (or the host's hold-off)
    // This unit's limit lines: kinds (LineNone, LineScale, LineAbort) and
    // values at the present frequency (0: no limit there).
    int32_t upperKind[SineChannels] = {}, lowerKind[SineChannels] = {};
    double upperLine[SineChannels] = {}, lowerLine[SineChannels] = {};
};

// The scales that kind 1 lines ask for; the targets are the control level
// times these. active: at least one line set its scale.
struct SineLineScales {
    double upper = SineUpperScaleStart;
    double lower = SineLowerScaleStart;
    bool upperActive = false;
    bool lowerActive = false;
};

// One channel's limit lines at its level x (FaultChannel k + 1 given as
// `channel`): kind 1 folds its scale into *scales, kind 2 raises 0x4 above
// the upper line or 0x8 below the lower one (not while holdOff). Answers the
// fault bits raised.
uint32_t SineLineCheck(double x, int32_t channel, int32_t upperKind, double u, int32_t lowerKind, double v,
                       bool holdOff, SineLineScales* scales);

// All checks of one sub-block in their order (channel limits, tolerances,
// drive limits of L, limit lines). Faults go into the latch; alarm bits are
// ORed into *slotBits; the limit-line scales into *scales. Answers the fault
// bits this call raised (0 none).
uint32_t SineFaultChecks(SineCheckState* st, const SineCheckInputs* in, uint32_t* slotBits, SineLineScales* scales);

// The sine I/O thread's per-sub-block checks.
#include "modes/sine/SineFaultChecks.h"

#include <cmath>

#include "core/FaultLatch.h"

namespace {

// The first fault only: nothing is recorded while another fault is latched.
uint32_t Raise(uint32_t bits, int32_t channel) {
    return FaultRaiseAlone(bits, channel) ? bits : 0;
}

// A level against the three drive limits in their order.
uint32_t DriveLimitBit(double level, const SineCheckInputs* in) {
    if (FaultOverLimit(level, in->accelerationLimit)) return SineAccelerationFault;
    if (FaultOverLimit(level, in->velocityLimit)) return SineVelocityFault;
    if (FaultOverLimit(level, in->displacementLimit)) return SineDisplacementFault;
    return 0;
}

}  // namespace

uint32_t SineLineCheck(double x, int32_t channel, int32_t upperKind, double u, int32_t lowerKind, double v,
                       bool holdOff, SineLineScales* scales) {
    uint32_t raised = 0;
    if (upperKind == LineScale) {
        if (u > 0.0 && x > 0.01 * u && std::isfinite(x)) {
            scales->upper = std::fmin(scales->upper, u / x);
            scales->upperActive = true;
        }
    } else if (upperKind == LineAbort && u > 0.0 && FaultOverLimit(x, u)) {
        raised |= Raise(SineUpperLineAbort, channel);
    }
    if (lowerKind == LineScale) {
        // A silent channel (or a gated sub-block) asks for nothing: its
        // scale would be infinite.
        if (v > 0.0 && x > 0.0 && x < 100.0 * v) {
            scales->lower = std::fmax(scales->lower, v / x);
            scales->lowerActive = true;
        }
    } else if (lowerKind == LineAbort && v > 0.0 && !holdOff && !(x >= v)) {
        raised |= Raise(SineLowerLineAbort, channel);
    }
    return raised;
}

uint32_t SineFaultChecks(SineCheckState* st, const SineCheckInputs* in, uint32_t* slotBits, SineLineScales* scales) {
    uint32_t raised = 0;
    *scales = SineLineScales{};

    // Channel levels against the drive limits.
    for (int c = 0; c < SineChannels && FaultFlags.load() == 0; ++c) {
        if (!in->enabled[c]) continue;
        uint32_t bit = DriveLimitBit(in->level[c], in);
        if (bit != 0) raised |= Raise(bit, FaultChannelOf(in->unit, c));
    }

    // The control level against the demand's tolerances; the two share one
    // counter, which restarts whenever L is inside both.
    const double L = in->control;
    if (FaultFlags.load() == 0 && !in->monitorRunning && in->demand > 0.0) {
        const double upper = in->upperTolerance, lower = in->lowerTolerance;
        if (FaultOverLimit(L, upper)) {
            ++st->toleranceCount;
            if (st->toleranceCount > SineToleranceCount || FaultOverLimit(L, 2.0 * upper))
                raised |= Raise(SineUpperToleranceAbort, 0);
            else
                *slotBits |= SineUpperAlarm;
        } else if (lower > 0.0 && L < lower) {
            if (in->holdOff) {
                st->holdOffUsed = true;
            } else {
                ++st->toleranceCount;
                if (st->toleranceCount > SineToleranceCount || L < 0.1 * lower)
                    raised |= Raise(SineLowerToleranceAbort, 0);
                else
                    *slotBits |= SineLowerAlarm;
            }
        } else {
            st->toleranceCount = 0;
        }
    }

    // The control level itself against the drive limits.
    if (in->limitCheck && FaultFlags.load() == 0) {
        uint32_t bit = DriveLimitBit(L, in);
        if (bit != 0) raised |= Raise(bit, SineControlLevelChannel);
    }

    // Limit lines: kind 1 scales the demand onto the line, kind 2 aborts.
    for (int c = 0; c < SineChannels; ++c)
        raised |= SineLineCheck(in->level[c], FaultChannelOf(in->unit, c), in->upperKind[c], in->upperLine[c],
                                in->lowerKind[c], in->lowerLine[c], in->holdOff, scales);
    return raised;
}

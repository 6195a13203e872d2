// Random-on-random bands: up to 32 narrow bands of raised level that move
// along their schedules over the reference spectrum, one step per
// equalisation frame of the control thread.
//
// A band is a floor on the working reference, not a sum: lines already above
// the band's level keep their value. The step also resets the averaging
// counts (LineCount) of the lines a band enters, leaves or disturbs, so that
// the control follows a moving band quickly.
//
// Schedule levels: the schedule load stores level / f (law 2) and level / f^2
// (law 3), and the step multiplies back by f and f^2 (as for the tones), so
// that a band passes through the host's breakpoint levels exactly.
//
// Only the control thread runs these functions; it holds the band mutex by
// try-lock. Without the lock a band neither advances nor changes, but its
// stored position is still applied to the reference.
#pragma once

#include <cstdint>

#include "modes/random/Random.h"

// Averaging counts the step writes into LineCount.
constexpr float BandCountRestart = 3.0f;  // line entered or left: restart averaging
constexpr float BandCountHigh = 1.0f;     // control far above its target
constexpr float BandCountNear = 5.0f;     // control near its target

// A band with a loaded schedule (2..200 segments). A band enabled without one
// has nothing to follow: it is never stepped, applied or counted.
bool NarrowbandHasSchedule(const NarrowbandBand* b);

// One step of one band over the working reference (H lines) and the
// per-frame control spectrum, with g2 the squared level factor, counts the
// control thread's LineCount, linesPerHz = N / Fs. lockHeld: the caller holds
// the band mutex. Answers 1.
int NarrowbandScheduleStep(float* reference, const float* control, int32_t H, float g2, float* counts,
                           double linesPerHz, NarrowbandBand* band, int lockHeld);

// The reference band [first, last] widened to every enabled band that is
// applied, held to [2, H - 1].
struct BandWidening {
    int32_t first;
    int32_t last;
};

// The bands' part of an equalisation frame, after the caller has restored the
// working reference from the stored one: try-lock of the band mutex, every
// band below BandCount stepped in order, [first, last] widened over the
// enabled bands, unlock. The caller recomputes the reference RMS over the
// answered band.
BandWidening NarrowbandFrame(RandomControl* c, float* reference, const float* control, int32_t H, float g2,
                             float* counts, double linesPerHz, int32_t first, int32_t last);

// The status record of a band (the caller holds the status mutex): the mean
// control is over the lines strictly inside the band, or the mean of its two
// edge lines when none lies inside.
void NarrowbandStatusStore(NarrowbandStatus* status, const NarrowbandBand* b, const float* control, int32_t H,
                           float g2);

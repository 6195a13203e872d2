// The random I/O thread's own arithmetic: what a level hand-over derives,
// the clip scale, the sub-block smoothing, the drive ramp at the control
// rate, the second D/A word and the stream delays. Pure functions, so that
// each can be checked alone; RandomIOThread.cpp runs them.
#pragma once

#include <cstdint>

#include "modes/chain/Chain.h"
#include "modes/random/Random.h"

// The two 42-entry clip-scale tables, for 0.0, 0.1, ... 4.1 standard
// deviations: soft clipping (clip modes 1 and 2) and peak reduction (4).
constexpr int32_t RandomClipTableLength = 42;
extern const float RandomClipTableSoft[RandomClipTableLength];
extern const float RandomClipTablePeak[RandomClipTableLength];

// The drive gain that makes up for what clipping at k standard deviations
// takes from the rms: table interpolation for clip modes 1, 2 and 4, 1.0 for
// every other mode and for a k outside 0 .. 4.1 or not a number.
float RandomClipScale(int32_t clipMode, double k);

// The clipping that one LevelParams hand-over sets: the clip mode (w15 bits
// 16-19; 1 to 4, any other value clips nothing), the clip level k in
// standard deviations (w7) and the scale that makes up for it. Before the
// first hand-over: no clipping, k 6, scale 1.
struct RandomClipState {
    int32_t mode = 0;
    float k = 6.0f;
    float scale = 1.0f;
};
RandomClipState RandomClipTake(const RandomLevelParams& p);

// The highest drive gain of one output: the gain at which the lower of the
// clip level (gain x k x clip scale) and three standard deviations of the
// drive before clipping (gain x 3 x clip scale) reaches the output's full
// scale, CountMaxF / scale less the output offset (scale, offset: the
// output's count conversion). Without a clip mode (or with a clip level that
// is not a positive number) k is three standard deviations.
float RandomFullScaleGain(const RandomClipState& clip, float scale, float offset);

// The smoothing factor of the sub-block measurements for the control
// thread's averaging number A.
double RandomSmoothing(double averageNumber, int32_t lengthSubBlock, int32_t blockLength, int32_t driveMode);

// The second D/A word of one board sample by the auxiliary-output type: 1
// the negated drive, 2, 3 and 6 to 10 the tone column (tone0 is 0 while no
// tone is in use), 4 the setting's value, 11 the drive or the second drive
// while it is in use; each plus the offset and times the scale. *finite is
// false when the value was not a number (sent as 0); *secondBroken also
// when that value was the second drive's.
int32_t RandomSecondWord(int32_t type, float drive, float second, bool secondInUse, float tone0, float parameter,
                         float offset, float scale, bool* finite, bool* secondBroken);

// The pipeline flag and the offer mask of a geometry at the board rate.
struct RandomExchangeRule {
    bool pipelined;
    int32_t offerMask;
};
RandomExchangeRule RandomExchangeRuleFor(const ChainGeometry& g, double sampleRate, bool boardTypeFlag);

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

// A drive-off decay rate that is not a positive number would hold the drive
// (or raise it) when it must ramp down: such a rate uses this one.
constexpr double RandomDefaultDecayRate = 20.0;  // dB/s

// The values one LevelParams hand-over gives the I/O thread (and the level
// control that runs in it). Before the first hand-over: RandomLevelDefaults.
struct RandomLevelState {
    int32_t driveMode;   // 0 off, 1 follow, 2 closed on the measured level, 3 open loop
    int32_t clipMode;    // 1..4, any other value: no clipping
    float clipScale;     // s
    double decay;        // d: per-sample factor while the drive mode is 0
    double upStart;      // u1: per sub-block, start-up
    double upRate;       // u2: per sub-block, level rate limit
    double down;         // dn: per sub-block
    float words[15];     // w0 .. w14 as the host set them (w3 at least 1)
};
enum RandomLevelWord : int32_t {
    LevelDecay = 0,
    LevelUpRate = 1,
    LevelRateLimit = 2,
    LevelAveraging = 3,
    LevelLowerAbort = 4,
    LevelUpperAbort = 5,
    LevelToneAbort = 6,
    LevelClip = 7,
    LevelDriveResponse = 8,
    LevelSpare = 9,
    LevelLowest = 10,
    LevelHighest = 11,
    LevelTest = 12,
    LevelFirstLimit = 13,
    LevelSecondLimit = 14,
};
// Drive off, no clipping, scale 1, d and dn 0.5, k 6, w3 1.4, w13 0.2,
// w14 0.5, everything else 0.
void RandomLevelDefaults(RandomLevelState* s);
// The hand-over at control rate fs with sub-blocks of lengthSubBlock samples.
void RandomLevelDerive(RandomLevelState* s, const RandomLevelParams& p, double fs, int32_t lengthSubBlock);
// The per-sample decay for a drive-off rate in dB/s (20 dB/s when the rate is
// not a positive number): always below 1, so a drive-off ramp always falls.
double RandomDecayFactor(double rateDbPerSecond, double fs);

// The smoothing factor of the sub-block measurements for the control
// thread's averaging number A.
double RandomSmoothing(double averageNumber, int32_t lengthSubBlock, int32_t blockLength, int32_t driveMode);

// One sub-block of drive at the control rate: out[i] = drive[i] x g x s, g
// starting at g0 and, while the drive mode is 0, multiplied by d after each
// sample (a gain below LevelFloor becomes 0), else moving linearly to g1.
// Answers the gain after the sub-block.
float RandomDriveRamp(float* out, const float* drive, int32_t n, float g0, float g1, float s, int32_t driveMode,
                      double d);

// The second D/A word of one board sample by the auxiliary-output type: 1
// the negated drive, 2, 3 and 6 to 10 the tone column (tone0 is 0 while no
// tone is in use), 4 the setting's value, 11 the drive or the second drive
// while it is in use; each plus the offset and times the scale. *finite is
// false when the value was not a number (sent as 0); *secondBroken also
// when that value was the second drive's.
int32_t RandomSecondWord(int32_t type, float drive, float second, bool secondInUse, float tone0, float parameter,
                         float offset, float scale, bool* finite, bool* secondBroken);

// The stream clock steps of one thread start, all modulo 2^32.
struct RandomStreamDelays {
    uint32_t frame;               // a frame's stamp: its length at Fs plus the FIR delay
    uint32_t subBlock;            // a control-rate record packet: one sub-block plus the FIR delay
    uint32_t packet;              // an intermediate-rate record packet: one board packet
    uint32_t controlRecord;       // between two control-rate record packets
    uint32_t intermediateRecord;  // between two intermediate-rate record packets
};
RandomStreamDelays RandomStreamDelaysFor(const ChainGeometry& g, int32_t blockLength, double boardRate,
                                          int32_t recordPacketLength);

// The pipeline flag and the offer mask of a geometry at the board rate.
struct RandomExchangeRule {
    bool pipelined;
    int32_t offerMask;
};
RandomExchangeRule RandomExchangeRuleFor(const ChainGeometry& g, double sampleRate, bool boardTypeFlag);

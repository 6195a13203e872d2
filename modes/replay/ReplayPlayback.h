// The replay buffer thread's playback state machine, apart from the thread so
// that it can be driven in-process: the playlist walk (segments, end, loops,
// hold and keep-gain bits), mark and seek, the reading of the field data from
// the data connection's inbound store (resident sources and ring blocks, tags,
// fill and look-ahead), the gain ramps, and the speed with the fractional
// read through ReplayInterpolator.
//
// Every function works on one ReplayPlayback and, where it reads field data,
// on the store (DataServerRecord), whose inbound mutex the caller holds.
#pragma once

#include <cstdint>

#include "net/RecordRing.h"

constexpr int32_t ReplayPlaylistMax = 2000;
constexpr int32_t ReplayLoopLevels = 11;
constexpr int32_t ReplaySources = 5;
// Samples of history kept before the staging read index.
constexpr int32_t ReplayHistory = 12;
// Staging room beyond F: one inbound block and 16 samples.
constexpr int32_t ReplayStagingSlack = 16;

// Entry types and control bits.
constexpr int32_t ReplayEntryPlay = 1;
constexpr int32_t ReplayEntryEnd = 2;
constexpr int32_t ReplayEntryLoop = 3;
constexpr int32_t ReplayEntryHeldBit = 0x100;
constexpr int32_t ReplayEntryKeepGainBit = 0x200;

// The wire form of one playlist entry (20 bytes, little-endian).
constexpr int32_t ReplayPlaylistEntryBytes = 20;
struct ReplayPlaylistEntry {
    int32_t control;  // bits 0-7 type; 0x100 held; 0x200 keep the running gain
    int32_t source;   // type 1: source 0..4 (others play 0); type 3: entry to loop back to
    float gain;       // type 1: gain on the source samples
    int64_t count;    // type 1: segment length in source samples; type 3: passes
};
void ReplayPlaylistEntryDecode(ReplayPlaylistEntry* e, const void* bytes);

// The playlist as parallel arrays.
struct ReplayPlaylist {
    int32_t count;
    int32_t control[ReplayPlaylistMax];
    int32_t source[ReplayPlaylistMax];
    float gain[ReplayPlaylistMax];
    int64_t length[ReplayPlaylistMax];
};

// The fractional-read table: 100 phases of 12 taps. Phase p reads the point
// 6 - p/100 samples behind the read index; each phase's taps sum to 0.998673.
constexpr int32_t ReplayInterpolatorPhases = 100;
constexpr int32_t ReplayInterpolatorTaps = 12;
// The taps of phase p (0..99).
const float* ReplayInterpolatorRow(int32_t phase);

// What a run request asks of the playback (see ReplayRunRequest).
struct ReplayRunStart {
    uint32_t startPosition;
    int64_t startOffset;
    int32_t startEntry;
    uint32_t entriesStarted;
    int32_t loopTop;
    const int32_t* loopIndex;   // ReplayLoopLevels entries
    const int64_t* loopPasses;  // ReplayLoopLevels entries
};

struct ReplayPlayback {
    // Geometry, fixed for a thread's life.
    double Fs;
    int32_t N;
    int32_t F;
    // Playlist position.
    int32_t currentEntry;    // the playlist count when no entry is left
    int32_t entryType;       // 1 play, 2 end
    int32_t source;          // 0..4
    int64_t entryPosition;   // samples of the current entry played
    int64_t remaining;       // samples left; -1: an end entry still fading the source out
    int64_t holdCount;       // samples read while held
    uint32_t entriesStarted; // entries the walk has looked at (wraps)
    int32_t loopTop;         // -1 empty
    int32_t loopIndex[ReplayLoopLevels];
    int64_t loopPasses[ReplayLoopLevels];
    bool held;
    // Source reading.
    uint32_t readPosition;   // next sample index to read in the source
    int32_t ringBlock;       // next ring block to read
    int32_t lookAhead;       // ring blocks needed before the start
    int32_t walkBudget;      // entries the walk may still look at without a sample read
    int64_t dropPending;     // source samples to pass over before the staging fills again
    // Staging: capacity F + 16 + the inbound block length, the first 12 history.
    float* staging;
    float* stagingAux;
    int32_t stagingCapacity;
    int32_t stagingFill;
    int32_t stagingRead;
    int32_t frameSourceOffset;  // plus stagingRead: source index of the next output sample
    // Speed and gain.
    double phase;            // 0 <= phase < 1 after each output sample
    double speed;            // target speed
    double currentSpeed;
    double speedStep;
    double hostSpeed;        // the sync speed, 1.0 unless the host set one in 0.8..1.2
    bool resampling;
    int32_t cyclesPerPass;
    double passRatio;
    double lockGain;         // position-lock gain G
    double deadBand;         // position-lock dead band D, with 1/D^2
    double inverseDeadBand2;
    float gain;
    float gainTarget;
    double gainStepUp;
    double gainStepDown;
    float referenceLevel;    // R: the last frame's reference RMS (the expected peak at the start)
    // Run state.
    int32_t positionCounter; // output samples since the playback began
    int32_t startOffset;     // applied at the next frame: < 0 leading zeros, > 0 samples skipped
    int32_t waiting;         // frames spent waiting for the data and the other units
    int32_t startWaitLimit;
    bool initial;
    bool playing;
    bool running;
    bool auxEnabled;         // the auxiliary column is read (AuxOutput type 5)
    // Faults met by the reading (FaultFlags bits), for the caller to raise.
    uint32_t faults;
    // Read-position alignments that had to be forced at a playback start.
    int32_t alignmentsForced;
};

// Clears the state to its values before the first run: start-wait limit 5,
// look-ahead 10,000, speeds 1.0, gain steps 1.1 and 0.9, staging at 12.
// staging and stagingAux hold capacity floats each.
void ReplayPlaybackInit(ReplayPlayback* p, double Fs, int32_t N, int32_t F, float* staging, float* stagingAux,
                        int32_t capacity);
// Staging capacity for a hop F and an inbound block length.
int32_t ReplayStagingCapacity(int32_t F, int32_t blockLength);

// Per-sample gain steps from the up-rate (dB/s): g = +1 dB^(U / Fs); up g and
// down 1/g when g > 1, else 1.01 and 0.99.
void ReplayGainSteps(ReplayPlayback* p, float upRate);

// A run request taken while the drive is not running: the start entry, the
// offset into it, the loop stack, the read position and the look-ahead.
// uploadValid: a valid transfer function was uploaded (else the run starts held).
void ReplayRunLoad(ReplayPlayback* p, const ReplayRunStart& r, const ReplayPlaylist* pl, const DataServerRecord* store,
                   bool uploadValid);
// Ring blocks needed before a start for the current source.
int32_t ReplayLookAhead(const ReplayPlayback* p, const DataServerRecord* store);

// The walk after the current segment has run out (see the .cpp for the rules).
void ReplayWalk(ReplayPlayback* p, const ReplayPlaylist* pl, DataServerRecord* store);

// The seek mailbox taken: mark, else rewind, else skip. unitsListed: how many
// of the run request's words 4 to 11 are nonzero.
void ReplaySeekTake(ReplayPlayback* p, const ReplayPlaylist* pl, int32_t mark, int64_t rewind, int64_t skip,
                    int32_t unitsListed);

// The sync mailbox taken: cycles per pass and the replay speed, the
// position-lock gain G and dead band D (kept only when above 0). follower:
// this unit's index is above 0. channelLength: of the current source.
void ReplaySyncTake(ReplayPlayback* p, int32_t cyclesPerPass, float speed, bool follower, uint32_t channelLength);
void ReplaySyncLock(ReplayPlayback* p, float G, float D);

// What the target speed of a frame is steered by.
struct ReplaySpeedInputs {
    double measuredFrequency;  // external reference of the slot, Hz (0: none)
    double measuredPhase;      // cycles
    double expectedPhase;      // cycles, what the slot's reference phase should be
    bool follower;             // unit index above 0
    bool masterReported;       // the master's report is at hand
    int32_t masterStamp;       // master UnitState word 0
    int32_t masterPosition;    // master UnitState word 2
    int32_t slotStamp;         // the slot's time stamp
    double ticksPerSample;     // control-stage stream ticks per sample (0 until an I/O thread set it)
    double clockRate;          // the clock-rate estimate
};
// The target speed: the external-reference lock, else a follower's lock to
// the master's position, else the speed as it was; held to 0.8..1.2, and the
// host speed when the laws give no number.
double ReplayTargetSpeed(const ReplayPlayback* p, const ReplaySpeedInputs& in);
// The phase the reference should show at the next output sample: the
// fractional part of ((source index + phase - (N/2 + latency) x speed) /
// channel length x cycles per pass); 0 without cycles or without data.
double ReplayExpectedPhase(const ReplayPlayback* p, int32_t sourceIndex, int32_t latency, uint32_t channelLength);

// The lock law with gain G and dead band D (inverse square given).
double ReplayLockLaw(double e, double G, double D, double inverseD2);

// The playback begins (the first frame handed with the drive on): the staging
// is emptied to its history and the read position aligned to the store.
void ReplayPlaybackBegin(ReplayPlayback* p, const DataServerRecord* store);

// The count of data blocks ready for the start: ring blocks from block 0
// holding data (at most the look-ahead), plus the resident blocks for a
// source that is not streamed.
int32_t ReplayBlocksReady(const ReplayPlayback* p, const DataServerRecord* store);

// Produces exactly `count` output samples (and the auxiliary column when out2
// is not null) from the staging buffer, filling it from the source along the
// playlist as needed. Before the samples: a pending start offset is applied
// (negative: leading zeros) and the speed step set. When the data end the
// rest is zeros, playing is cleared and faults gets 0x1000000. Answers the
// source index of the first sample (frame source position).
int32_t ReplayFillAndResample(ReplayPlayback* p, const ReplayPlaylist* pl, DataServerRecord* store, float* out,
                              float* out2, int32_t count);

// The fault bit of missing field data.
constexpr uint32_t ReplayFaultMissingData = 0x1000000;

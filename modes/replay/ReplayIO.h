// The replay I/O thread's own rules, as functions of small records so that
// they can be exercised without a board: the drive level control, the delay
// lines that line the reference up with the response, the per-channel
// measurements, the external-reference crossing detector and the second
// output word. ReplayIOThread.cpp runs them around the multirate chain.
#pragma once

#include <cstdint>

// Drive word bits the I/O thread sets.
constexpr uint32_t ReplayDriveOverLevel = 0x4;        // a control channel above k x the reference
constexpr uint32_t ReplayDriveReferenceLimited = 0x10;
constexpr uint32_t ReplayDriveStage1 = 0x20;
constexpr uint32_t ReplayDriveStage2 = 0x40;
constexpr uint32_t ReplayDriveLimited = 0x80;
constexpr uint32_t ReplayDriveRateLimited = 0x1000;
constexpr uint32_t ReplayDriveMonitorDrives = 0x20000;
// Fault bits the I/O thread latches.
constexpr uint32_t ReplayFaultControlAbort = 0x1;
constexpr uint32_t ReplayFaultOverLevel = 0x4;
constexpr uint32_t ReplayFaultChannelAlarm = 0x100;
constexpr uint32_t ReplayFaultChannelPeakLimit = 0x2000000;

// The ramp rate used when the host's is not a positive number, dB/s.
constexpr float ReplayDefaultRampRate = 20.0f;
// Detector bounds: interval groups in the ring, crossings per group.
constexpr int32_t ReplayDetectorGroupsMax = 100;
constexpr int32_t ReplayDetectorCrossingsMax = 1000000;
// Sub-block values kept for the short-term window.
constexpr int32_t ReplayHistoryMax = 256;

// The thread procedure (StartReplayIOThread starts it).
void* ReplayIOThread(void* record);

// ---------------------------------------------------------------------------
// Drive level

// The level parameters as the host sent them (0x55AA4009).
struct ReplayLevelWords {
    int32_t runBits;   // word 14 AND 3
    float downRate;    // word 3, dB/s
    float upRate;      // word 4, dB/s
    float allowance;   // word 5
    float controlAbort;  // word 7 (k)
    float referenceLimit;  // word 8
    float initialLevel;  // word 10
    float driveLimit;    // word 11 (L)
    float stage1;        // word 12
    float stage2;        // word 13
};

struct ReplayLevel {
    float g = 0.0f;           // gain applied to the slot's drive samples
    float g0 = 0.0f;          // gain at the sub-block's start
    float g1 = 0.0f;          // gain to reach at the sub-block's end
    int32_t driveMode = 0;    // run bits in force
    int32_t pending = 0;      // run bits waiting for the playback start
    bool reached = false;     // the initial drive level was reached
    bool halted = false;      // run bits in force, but the playback is halted
    bool off = true;          // this sub-block the gain decays per sample (drive mode 0 or halted)
    float cap = 0.0f;
    uint32_t stage = 0;       // 0x20 or 0x40 once applied
    float d = 0.5f;           // down factor per sample
    float u = 0.0f;           // up factor per sub-block
    float subDown = 0.5f;     // down factor per sub-block
    float allowance = 1.4f;
    float k = 0.0f;
    float referenceLimit = 0.0f;
    float initialLevel = 0.0f;
    float driveLimit = 0.0f;
    float stage1 = 0.2f;
    float stage2 = 0.5f;
    bool falling = true;      // this sub-block the drive ramps down: a fault, drive mode 0, a halt or L <= 0
    float clamp = 0.0f;       // every drive sample within plus or minus this
    float clampTarget = 0.0f; // 6 x L (within full scale): where a lowered clamp is heading
    float limitFollow = 0.0f; // the limit in force: L, or a lowered L's way down to it
    bool resuming = false;    // after a board restart: climbing back at the up rate until reached
};

// Takes the host's level words: the run bits (pending while the drive is
// off), the copies, the clamp (6 x L, never beyond fullScale; 0 until the
// first L above 0, so nothing leaves before it), and the factors for the
// control rate fs and sub-blocks of lsb samples. The clamp never cuts below
// the level the drive is ramping down from: an L of 0 or below keeps the
// clamp as it was (the gain falls as in a fault), and a lowered L comes into
// force at the ramp (see ReplayLevelStep), the clamp 6 x the limit in force
// a sub-block behind it. A down- or up-rate that is not a positive number is
// 20 dB/s: a down factor of 1 or more would never ramp the drive down.
void ReplayLevelTake(ReplayLevel* l, const ReplayLevelWords& w, double fs, int32_t lsb, float fullScale);

// After a board restart the drive climbs again from silence: a playing
// gain starts over from ResumeDepth of itself and rises at the up rate
// (never the faster search of a first start, since the level was known)
// until the initial level is reached again; the run bits, the limits in
// force and the clamp are kept.
constexpr float ResumeDepth = 1e-4f;  // -80 dB
void ReplayLevelRestarted(ReplayLevel* l);

// What one sub-block's level rule sees of the slot.
struct ReplayLevelSlot {
    float requested;      // R
    float expectedRms;    // RMS of the slot's drive samples
    float referenceRms;
    float levelRatio;
    float control;        // control level of the previous sub-block
    uint32_t driveWord;   // the slot's SlotDriveWord
    bool faulted;         // a fault is latched
    int32_t left;         // samples left in the frame, this sub-block's included
    int32_t lsb;
    float levelFloor;
};
// The gain to reach at the end of the sub-block (l->g1); answers the drive
// word bits to OR into the slot. A frame that is neither on (0x2000) nor a
// playback start (0x8000000), with no fault latched, is a halted playback:
// the gain decays as with the drive off. A drive limit the host lowers comes
// into force from the level playing down by the sub-block down factor (a
// raised one at once); every limit rule holds the drive to the limit in
// force within the sub-block. A g1 that is not finite becomes 0
// and *nonFinite is set.
uint32_t ReplayLevelStep(ReplayLevel* l, const ReplayLevelSlot& s, bool* nonFinite);

// The sub-block's drive samples: in[i] x g, clamped, into out; then g moves
// per sample (x d while off, else linearly to g1). A sample that is not
// finite is sent as 0 and counted in *nonFinite (a last guard: the frame's
// repair, ReplayDriveRepair, leaves none that the frame's gains can reach).
void ReplayLevelApply(ReplayLevel* l, const float* in, float* out, int32_t n, int32_t lsb, int32_t* nonFinite);

// After the sub-block: a decayed gain below the floor ends at 0; a halted
// playback whose gain is 0 keeps its run bits pending for the next start.
void ReplayLevelSettle(ReplayLevel* l, float expectedRms, float levelFloor);

// ---------------------------------------------------------------------------
// Delay lines

// A fixed delay of `length` samples (0: none), as a ring.
struct ReplayDelay {
    float* line = nullptr;
    int32_t length = 0;
    int32_t at = 0;
};
void ReplayDelayInit(ReplayDelay* d, int32_t length);
void ReplayDelayFree(ReplayDelay* d);
void ReplayDelayClear(ReplayDelay* d);
// Each sample of x enters the line and is replaced by the one `length` samples older.
void ReplayDelayRun(ReplayDelay* d, float* x, int32_t n);

// ---------------------------------------------------------------------------
// A drive that is not finite

// The last frame whose drive was whole: its samples (F, allocated with the
// thread's buffers) and its expected drive and reference RMS. The second
// drive keeps one of its own (its levels unused).
struct ReplayGoodFrame {
    float* drive = nullptr;
    int32_t length = 0;
    float expectedRms = 0.0f;
    float referenceRms = 0.0f;
};
// A sample of the slot's drive that is not finite (a reference that overflowed
// under its gain, a broken correction), or that would overflow times
// `gainBound` (the largest gain the frame can play it at), would be sent as
// 0: a cut. Instead it plays the last whole frame's sample at its place, and
// an expected or reference RMS that is not finite is the last whole frame's,
// so that the fault's ramp-down has a drive to ramp. A whole frame becomes
// the last good one. The levels may be null (the second drive has none).
// Answers 0 for a whole frame, else the number of samples replaced (at least
// 1); the caller latches the fault.
int32_t ReplayDriveRepair(ReplayGoodFrame* good, float* drive, int32_t n, float* expectedRms, float* referenceRms,
                          float gainBound = 1.0f);

// The largest gain the level rule can reach within a frame that starts at
// gain g with the requested level R: the gain only moves between g and R, or
// below both (see ReplayLevelStep).
float ReplayFrameGainBound(float g, float R);

// ---------------------------------------------------------------------------
// The second drive's fade

// The second drive plays times this factor. In normal running it is 1 and
// the second drive plays as its gate says (the frame on, no start pending).
// From the moment the main drive ramps down (a fault, drive mode 0, a halt,
// a drive limit of 0) the factor falls with the main drive's own gain, so
// both outputs fall together and the second is silent when the drive
// reaches the floor; while the main drive is silent but the factor is not 0
// it falls by the drive's ramp factor alone. It comes back to 1 with the
// drive at a playback start, and after a ramp cut short it rises at the
// up-rate while the drive plays.
struct ReplaySecondFade {
    float at = 0.0f;    // the factor at the sub-block's start
    float next = 0.0f;  // at its end
};
// After the sub-block's level step, samples and settle (l->g0 the gain at
// its start, l->g at its end) for sub-blocks of lsb samples.
void ReplaySecondFadeStep(ReplaySecondFade* f, const ReplayLevel& l, int32_t lsb, float levelFloor);
// The sub-block's second drive: x[i] times the factor moving linearly from
// f.at to f.next, clamped to plus or minus fullScale, into out; answers the
// mean of what it wrote. Then f.at := f.next.
float ReplaySecondFadeApply(ReplaySecondFade* f, const float* x, float* out, int32_t n, float fullScale);

// ---------------------------------------------------------------------------
// Measurements

struct ReplayChannelMeasure {
    float history[ReplayHistoryMax] = {};
    int32_t count = 0;        // entries held (up to n)
    int32_t at = 0;           // next entry
    double longAverage = 0.0;
    double fourth = 0.0;
    float kurtosis = 3.0f;
    float shortTerm = 0.0f;
    float peak = 0.0f;        // the frame's largest |x| (signed without DC tracking)
};
// Smoothing factor of the sub-block measurements for averaging number A.
float ReplaySmoothing(float A, int32_t lsb, int32_t hop, bool driveOff);
// One sub-block x of ls samples; n is the short-term window in sub-blocks.
void ReplayMeasure(ReplayChannelMeasure* m, const float* x, int32_t ls, bool tracking, float alpha, int32_t n);

// ---------------------------------------------------------------------------
// External reference: the crossing detector and the frequency lock

struct ReplayDetector {
    bool armed = false;
    bool started = false;       // a crossing has been seen since the restart
    double last = 0.0;          // last crossing, board samples from the packet's start
    float previous = 0.0f;      // the last sample of the previous packet
    double ring[ReplayDetectorGroupsMax] = {};
    int32_t index = 0;
    int32_t inGroup = 0;
    int64_t counted = 0;
    double sum = 0.0;
    double drop = 0.0;
    double mean = 1.0;
    double f = 0.0;             // tracked frequency, Hz
    double measured = 0.0;      // F_m of the last crossing
    double phase = 0.0;         // cycles
    // Settings.
    float arm = -0.5f;
    float trigger = 0.0f;
    double gain = 0.001;        // G
    double band = 0.0001;       // B
    double phaseOffset = 0.0;
    int32_t groups = 10;
    int32_t crossings = 10;
};
// A restart: groups held to 1..100, crossings to 1..1e6; everything but the
// tracked frequency cleared; the previous sample is the trigger level.
void ReplayDetectorRestart(ReplayDetector* d, int32_t groups, int32_t crossings);
// The P board-rate samples of one packet at the board rate `rate`.
void ReplayDetectorPacket(ReplayDetector* d, const float* x, int32_t P, double rate, int32_t firLength);

// ---------------------------------------------------------------------------
// The second output word by AuxOutput type, in counts: 1 offset - drive,
// 4 offset + parameter, 5 the second drive + offset when `secondOn`, 11
// drive + offset, otherwise the offset alone. *finite is false when the
// value was not a number (sent as 0).
int32_t ReplaySecondWord(int32_t type, float drive, float second, bool secondOn, float parameter, float offset,
                         float scale, bool* finite);

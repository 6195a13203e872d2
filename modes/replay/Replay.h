// The replay mode: field data that the host streams in over the data
// connection is played along a playlist (segments, loops, gains), at a replay
// speed, while the drive is corrected iteratively in the frequency domain.
//
// Three parties: ReplayHandleCommand on the main thread, the buffer thread
// (ReplayBufferThread: the playlist walk, the reading of the field data, the
// speed, the drive correction and everything handed to the I/O thread with
// each frame) and the I/O thread (ReplayIOThread: the board stream, the drive
// level, the measurements and checks, the records and ReplayStatus). The two
// records below are the whole of what they share; the handler hands the host's
// words over through the mailboxes in them. Every lock and event of both
// records lives as long as the process (created once by ReplayInit), so a
// command that waits without a thread (0x55AA4023) or a thread that was
// abandoned never meets a closed object.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Primitives.h"
#include "core/ThreadControl.h"
#include "modes/replay/ReplayPlayback.h"

constexpr int32_t ReplayChannels = 4;
constexpr int32_t ReplayUnits = 8;

// Configuration limits. N and F are powers of two; N from 8 (the windows
// need it) to 65,536 (16 x N bytes of spectra still fit one reply), F from 16
// (the I/O chain's shortest sub-block) to N.
constexpr int32_t ReplayFrameMin = 8;
constexpr int32_t ReplayFrameMax = 65536;
constexpr int32_t ReplayHopMin = 16;
constexpr double ReplayRateMin = 100.0;
constexpr double ReplayRateMax = 65536.0;
constexpr int32_t ReplayBoardBlockMin = 64;

// Exit codes of the buffer thread's start handshake.
constexpr int ReplayBufferExitCode = 60;

// The status block (ReplayStatus): 70 little-endian words, 280 bytes.
constexpr int32_t ReplayStatusWords = 70;
constexpr int32_t ReplayStatusBytes = 280;
static_assert(ReplayStatusWords * 4 == ReplayStatusBytes);
enum ReplayStatusWord : int32_t {
    ReplayStatusDriveWord = 0,        // SlotDriveWord of the frame being played
    ReplayStatusEventWord = 1,        // SlotEventWord of the frame being played
    ReplayStatusAccumulated = 2,      // OR of the drive words since the last alarm reset
    ReplayStatusFaultFlags = 3,
    ReplayStatusFaultChannel = 4,
    ReplayStatusSpectraReady = 5,     // 1: new spectra wait for the host
    ReplayStatusSourcePosition = 6,   // int32, source index of the frame's first sample
    ReplayStatusEntryPosition = 7,    // int64 low, high (8)
    ReplayStatusRemaining = 9,        // int64 low, high (10)
    ReplayStatusHoldCount = 11,       // int64 low, high (12)
    ReplayStatusEntriesStarted = 13,
    ReplayStatusCurrentEntry = 14,
    ReplayStatusFrameStamp = 15,
    ReplayStatusInboundFill = 16,
    ReplayStatusGain = 17,            // float
    ReplayStatusDriveRms = 18,        // float, RMS of the N drive samples last sent
    ReplayStatusSecondDriveMean = 19, // float
    ReplayStatusLevelRatio = 21,      // float, gain / requested level
    ReplayStatusReferenceLong = 22,   // float
    ReplayStatusReferencePeak = 23,   // float
    ReplayStatusControlLong = 24,     // float
    ReplayStatusChannelLong = 27,     // float[4]
    ReplayStatusChannelPeak = 31,     // float[4]
    ReplayStatusKurtosis = 35,        // float[4]
    ReplayStatusDC = 39,              // float[4]
    ReplayStatusShortTerm = 43,       // float[4]
    ReplayStatusTemperatures = 47,    // float[3], at reply time
    ReplayStatusVoltages = 50,        // float[8], at reply time
    ReplayStatusBacklog = 58,         // int32
    ReplayStatusBiasStates = 59,      // uint32
    ReplayStatusBiasLevels = 60,      // float[8]
    ReplayStatusClockRate = 68,       // float, at reply time
    ReplayStatusClockOffset = 69,     // float, at reply time
};

// Drive word bits that the buffer thread hands with a frame (DriveOn is
// core's 0x2000).
constexpr uint32_t ReplayDriveOpenLoop = 0x4000;         // no correction update this frame
constexpr uint32_t ReplayDriveFillAhead = 0x1000000;     // the inbound fill exceeds the look-ahead
constexpr uint32_t ReplayDrivePlaying = 0x2000000;       // the source is being read
constexpr uint32_t ReplayDriveOpenLoopReplay = 0x4000000;
constexpr uint32_t ReplayDriveStart = 0x8000000;         // playback starts / drive may start
constexpr uint32_t ReplayDriveHeld = 0x10000000;         // the playlist position is held
// Fault bits of the buffer thread.
constexpr uint32_t ReplayFaultReferenceAlarm = 0x100;    // reference RMS above the drive-limit alarm
constexpr uint32_t ReplayFaultChannelRms = 0x4;          // control channel's reference above its RMS abort
constexpr uint32_t ReplayFaultChannelPeak = 0x4000000;   // ... above its peak abort
constexpr uint32_t ReplayFaultPeakClipped = 0x2000000;   // reference clipped at the peak limit

// Per-slot values handed with each frame. The buffer thread writes its part
// while it holds the slot's mutex; the I/O thread writes its part while it
// plays the slot, and the buffer thread reads them after the hand-over (the
// slot's mutex orders both).
struct ReplaySlot {
    // Arrays of F samples, allocated by the buffer thread at its start.
    float* input[ReplayChannels];  // written by the I/O thread
    float* drive;                  // the drive; the I/O thread writes back the drive as sent
    float* reference;              // the reference; the I/O thread replaces it by the delayed one
    float* aux;                    // the auxiliary column
    // Buffer thread -> I/O thread.
    float expectedDriveRms;        // RMS of the F drive samples
    float requestedLevel;          // the drive level to ramp to
    float appliedLevel;            // copy of the request; the I/O thread writes the level it applied
    float referenceRms;            // reference level R of the frame
    float referencePeak;           // peak of the reference frame
    float levelRatio;              // measured / expected control level (1.0 open loop, 0.001 not running)
    int32_t sourcePosition;        // source index of the first sample (the reset tag while not playing);
                                   // the I/O thread moves it back to line up with the response
    int32_t monitorBusy;           // 1: the drive monitor was active when the frame was made
    // I/O thread -> buffer thread.
    int32_t stamp;                 // time stamp of the frame (master ticks; never 0 once played)
    int32_t silentResponse;        // 1: inputs of the frame answer a restarted board's silence, or its drive's
                                   // climb back, not the drive at the level it was made for
    double measuredFrequency;      // external reference, Hz; 0 when none is measured
    double measuredPhase;          // external reference phase, cycles, -0.5 .. 0.5
    double expectedPhase;          // written by the buffer thread: the phase the reference should have
};

struct ReplayIO {
    IOThreadControl control;  // the I/O thread and the two frame slots

    // Configuration, set by 0x55AA4016 only while no I/O thread exists; read by
    // both threads at their start.
    std::atomic<double> sampleRate{10000.0};  // Fs; the I/O thread writes back the rate it reached
    std::atomic<int32_t> frameLength{1024};   // N, FFT length of the buffer thread
    std::atomic<int32_t> hop{0};              // F, samples per frame exchanged; 0: N
    std::atomic<int32_t> boardBlockLength{512};
    std::atomic<int32_t> channelCount{ReplayChannels};

    // Written by the I/O thread.
    std::atomic<int32_t> clockResults[5];       // the multirate chain's results, 0x55AA4017 words 24-40
    std::atomic<int32_t> resultWord{0};         // 0 none yet; 2 set at each stream start
    std::atomic<float> results[6];              // only zeroed
    std::atomic<int32_t> chainLatency{0};       // samples at Fs
    std::atomic<int32_t> queueLatency{0};       // samples at Fs of chainLatency that the board's output queue adds
    std::atomic<int32_t> driveActive{0};        // 1 while the drive is on or still ramping down
    std::atomic<int32_t> preloadRequest{0};
    std::atomic<float> averagingNumber{1.0f};   // written by the buffer thread, read by the I/O thread

    // Level parameters (0x55AA4009 / 0x55AA400B), taken by the I/O thread.
    ParameterMailbox levelMailbox;
    std::atomic<float> downRate{20.0f};         // word 3, dB/s
    std::atomic<float> upRate{20.0f};           // word 4, dB/s
    std::atomic<float> allowance{1.4f};         // word 5, short-term allowance factor
    std::atomic<float> level6{0.0f};            // word 6, echoed only
    std::atomic<float> controlAbort{0.0f};      // word 7
    std::atomic<float> referenceLimit{0.0f};    // word 8
    std::atomic<float> level9{0.0f};            // word 9, echoed only
    std::atomic<float> initialLevel{0.0f};      // word 10, RMS
    std::atomic<float> driveLimit{0.0f};        // word 11, RMS
    std::atomic<float> stage1{0.2f};            // word 12
    std::atomic<float> stage2{0.5f};            // word 13
    std::atomic<int32_t> runBits{0};            // word 14 AND 3

    std::atomic<int32_t> alarmReset{0};

    // Drive limits (0x55AA400F / 0x55AA4010): RMS alarm, peak limit, two echoed.
    std::atomic<float> driveLimits[4];

    // Control weights (0x55AA400E), taken by the I/O thread.
    ParameterMailbox weightsMailbox;
    std::atomic<float> weights[ReplayChannels];

    // Channel limits (0x55AA401E), under the level mailbox's lock.
    std::atomic<int32_t> limitEnable[ReplayChannels];
    std::atomic<float> rmsAbort[ReplayChannels];
    std::atomic<float> peakAbort[ReplayChannels];

    // The drive and channel limits are read by the buffer thread at every
    // frame, not only at a take: 0x55AA400F and 0x55AA401E stage theirs here
    // and the I/O thread's level take installs them (ReplayLevelInstall), so
    // that they change only with a request that is taken. Bits of
    // limitsStaged: what is staged; 0 whenever no such request waits.
    std::atomic<uint32_t> limitsStaged{0};
    std::atomic<float> stagedDriveLimits[4];
    std::atomic<int32_t> stagedLimitEnable[ReplayChannels];
    std::atomic<float> stagedRmsAbort[ReplayChannels];
    std::atomic<float> stagedPeakAbort[ReplayChannels];

    // Sync parameters of the I/O thread (0x55AA401A).
    ParameterMailbox syncMailbox;
    std::atomic<int32_t> referenceInput{-1};    // 0..3, -1 none
    std::atomic<int32_t> detectorRestart{0};
    std::atomic<float> armLevel{-0.5f};
    std::atomic<float> triggerLevel{0.0f};
    std::atomic<float> phaseOffset{0.0f};       // cycles
    std::atomic<int32_t> groups{10};
    std::atomic<int32_t> crossings{10};
    std::atomic<float> frequencyLockGain{0.001f};
    std::atomic<float> frequencyDeadBand{0.0001f};
    std::atomic<float> speed{1.0f};

    Mutex statusMutex;
    std::atomic<uint32_t> status[ReplayStatusWords];

    ReplaySlot slot[2];
};

// One run request (0x55AA4004), held until the buffer thread takes it.
struct ReplayRunRequest {
    int32_t openLoop;                  // word 3
    int32_t follower;                  // word 4
    int32_t unit[7];                   // words 5-11: units 1..7 take part
    uint32_t startPosition;            // word 12, in the source
    int64_t startOffset;               // words 13 (low), 14 (high), in the start entry
    int32_t startEntry;                // word 15
    uint32_t entriesStarted;           // word 16
    int32_t loopTop;                   // word 17: -1 empty; at most 10
    int32_t loopIndex[ReplayLoopLevels];
    int64_t loopPasses[ReplayLoopLevels];
};
// Decodes the run request: header words 3..18 as sent, and, when the stack
// top is 0 or more, the loop stack from the payload (words 0-10 indices,
// 10-20 pass counts; words the host did not send read as 0). A top above 10
// is 10; below 0 the stack is empty.
void ReplayRunRequestDecode(ReplayRunRequest* r, const uint32_t words[16], const char* payload, int32_t length);
// How many of the words 4 to 11 are nonzero (the units taking part).
int32_t ReplayRunUnitsListed(const ReplayRunRequest* r);

struct ReplayBuffer {
    ThreadControl control;

    // Run mailbox: run word and request, under its mutex.
    ParameterMailbox runMailbox;
    int32_t runWord = 0;               // 1 run, 0 halt
    ReplayRunRequest request{};

    // Seek mailbox: mark and the pending amounts, under its mutex.
    ParameterMailbox seekMailbox;
    int32_t markRequest = 0;
    int64_t rewindAmount = 0;          // saturating sums of the host's amounts
    int64_t skipAmount = 0;

    // The host's playlist, written under playlistMutex; the thread copies it
    // when it takes a run.
    Mutex playlistMutex;
    ReplayPlaylist playlist{};

    // Control mailbox (0x55AA4008, 4018, 401C and the up-rate of 4009).
    ParameterMailbox controlMailbox;
    std::atomic<float> highestFrequency{0.0f};  // Hz
    std::atomic<int32_t> windowType{0};
    std::atomic<int32_t> freeze{0};             // word 3
    std::atomic<float> magnitudeGain{0.0f};     // word 4
    std::atomic<float> phaseGain{0.0f};         // word 5
    std::atomic<float> magnitudeThreshold{0.0f};// word 6
    std::atomic<float> phaseThreshold{0.0f};    // word 7
    std::atomic<float> driveGain{0.0f};         // word 8, also 0x55AA4018
    std::atomic<float> averagingTarget{0.0f};   // word 9
    std::atomic<float> averagingRestart{0.0f};  // word 10
    std::atomic<float> band[4];                 // lower, upper, excluded lower, excluded upper (Hz)
    std::atomic<float> upRate{0.0f};            // copied from the level parameters, dB/s

    // Transfer-function upload (0x55AA401B): K = N/2 magnitudes and phases,
    // allocated at each start for that start's N; written and copied under
    // uploadMutex.
    Mutex uploadMutex;
    float* uploadMagnitude = nullptr;
    float* uploadPhase = nullptr;
    int32_t uploadLines = 0;
    int32_t uploadValid = 0;

    // Sync mailbox of the buffer thread.
    ParameterMailbox syncMailbox;
    int32_t cyclesPerPass = 0;
    float positionLockGain = 0.001f;
    float positionDeadBand = 0.0f;
    float speed = 1.0f;
    // A second pending word that nothing raises; the thread clears it when it halts.
    ParameterMailbox secondSyncMailbox;

    // Spectra: 8 x N/2 floats, allocated by the thread, under spectraMutex.
    Mutex spectraMutex;
    float* spectra = nullptr;
    int32_t spectraLines = 0;  // N/2 of the spectra held

    ReplayIO* io = nullptr;
};

extern ReplayBuffer ReplayBufferRecord;
extern ReplayIO ReplayIORecord;

// Starts the buffer thread, which starts the I/O thread; 1 when both run.
int StartReplayBufferThread(ReplayBuffer* b);
// Stops the buffer thread (which stops the I/O thread before it ends).
void StopReplayBufferThread(ReplayBuffer* b);
void* ReplayBufferThread(void* record);
// The I/O thread: started and stopped by the buffer thread, which holds both
// slot mutexes. Start answers 1 when the board streams; stop answers 1 when
// the thread has ended (0: abandoned, its buffers must stay).
int StartReplayIOThread(ReplayIO* io);
int StopReplayIOThread(ReplayIO* io);

// Hand-overs. Each answers 1 when the consumer took the words, 0 when the
// wait gave up: the request is then withdrawn and never taken, and every
// word it wrote is put back (the answer 0 changes nothing, now or later).
//
// Caller holds the level mailbox's lock; wait 0 posts and returns 1, else
// waits at least 1 s (a give-up is not counted). A give-up withdraws only
// this post: a request posted before it without a wait (a drive-off, level
// words, answered 1) stays pending.
int ReplayPostIOParams(ReplayIO* io, int wait);
// What ReplayPostIOParams's limits carry (ReplayIO::limitsStaged).
constexpr uint32_t ReplayStagedDriveLimits = 1;
constexpr uint32_t ReplayStagedChannelLimits = 2;
// The I/O thread's level take, holding the level mailbox: the staged limits
// come into force.
void ReplayLevelInstall(ReplayIO* io);
// Store the run request (run word 1) or the halt (run word 0) under the run
// mailbox's lock and wait at least 5 s; a give-up is counted, and the run
// word and request are put back.
int ReplayPostStart(ReplayBuffer* b, const uint32_t words[16], const char* payload, int32_t length);
int ReplayPostHalt(ReplayBuffer* b);
// Caller holds the seek lock; at least 1 s, counted; the caller puts its
// amounts back on 0.
int ReplayPostSeek(ReplayBuffer* b);
// The buffer thread's half of the sync words: waits at least 1 s for the
// buffer thread to take them; caller holds the buffer's sync lock; a give-up
// is counted. The I/O thread's half is written and posted by the caller only
// once this half is taken (0x55AA401A), so that both come in or neither.
int ReplayPostSyncParams(ReplayBuffer* b);
int ReplaySignalControlUpdate(ReplayBuffer* b);
int ReplaySignalScalingUpdate(ReplayIO* io);

// The reference level of a frame of N samples (K = N/2): RMS over this
// frame's first half and the previous frame's second half; peak 1 over the
// same halves, peak 2 over this frame's second half. `held` carries the
// second half's sum of squares and peak to the next frame.
struct ReplayHeldHalf {
    double sum;
    float peak;
};
struct ReplayFrameLevel {
    float rms;
    float peak1;
    float peak2;
};
ReplayFrameLevel ReplayFrameLevels(ReplayHeldHalf* held, const float* frame, int32_t N);

// The reference limits of a frame (not for open-loop replay): the alarm and
// peak limits of the drive limits, then the control channel's limits while no
// fault is latched. Answers the fault bits to raise and sets *channelFault
// when they are the control channel's (4 or 0x4000000). A reading that is not
// a number counts as over its limit. *clip: the frame is to be clipped at the
// peak limit.
struct ReplayReferenceLimits {
    float alarm;         // drive limits word 3
    float peakLimit;     // drive limits word 4
    int32_t enabled;     // the control channel's limit is enabled
    float rmsAbort;
    float peakAbort;
};
uint32_t ReplayReferenceCheck(const ReplayFrameLevel& level, const ReplayReferenceLimits& limits,
                              uint32_t faultsLatched, bool* clip, bool* channelFault);

// Adds to a pending seek amount without overflow.
int64_t ReplaySaturatingAdd(int64_t a, int64_t b);

// Status block access.
inline void ReplayStatusSet(ReplayIO* io, int32_t w, uint32_t v) {
    io->status[w].store(v, std::memory_order_relaxed);
}
void ReplayStatusSetFloat(ReplayIO* io, int32_t w, float v);
void ReplayStatusSetInt64(ReplayIO* io, int32_t w, int64_t v);
float ReplayStatusFloat(const ReplayIO* io, int32_t w);
void ReplayStatusSerialise(const ReplayIO* io, void* out);

// The configuration command's rules: answers true and writes the values when
// the words are acceptable; false leaves everything as it was.
struct ReplayConfiguration {
    double sampleRate;
    int32_t frameLength;
    int32_t hop;
    int32_t boardBlockLength;
    int32_t windowType;
    float highestFrequency;
};
bool ReplayConfigurationFromWords(const uint32_t words[16], ReplayConfiguration* c);
// N and F as both threads use them: the configured values, N 1024 and F N
// when unset.
int32_t ReplayFrameLengthInUse(const ReplayIO* io);
int32_t ReplayHopInUse(const ReplayIO* io);

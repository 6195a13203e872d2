// The random mode: closed-loop random control against a reference spectrum,
// with sine-on-random tones, random-on-random bands and kurtosis shaping.
//
// Three parties meet in the two records of this header:
// - RandomHandleCommand on the main thread stores the host's words, posts the
//   mailboxes and answers with settings, status and time data;
// - RandomControlThread (the worker) owns RandomControl while it runs: spectra,
//   equalisation, drive synthesis into the frame slots;
// - RandomIOThread owns RandomIO while it runs: the board stream, the level
//   ramp, the tones, the measurement, the limits and the status block.
//
// Lock discipline: the handler locks (tone, band, time-data, status and the
// mailbox mutexes) and may wait; the threads only try-lock and skip the work
// for that frame or sub-block when the lock is busy. Every word that two of
// the parties touch is atomic; the per-line arrays that the handler writes
// without a lock (reference, line weights, initial drives) are accessed
// through LineLoad/LineStore on both sides.
//
// Mutexes, events and mailboxes are permanent members, created once by
// RandomInit, so that a command that waits on them (the result wait, the stop)
// is safe before any thread has ever existed.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/ThreadControl.h"

struct CommandHeader;

constexpr int32_t RandomChannels = 4;
constexpr int32_t RandomToneCount = 32;
constexpr int32_t RandomBandCount = 32;
constexpr int32_t RandomSegmentsMax = 200;
constexpr int32_t RandomSegmentsMin = 2;
constexpr int32_t RandomLimitSlots = 4;

// Frame length N and output block length: powers of two in this range. Below
// 16 the I/O thread gets no whole sub-block per frame; above 65,536 the time
// data (16 N bytes) no longer fits one reply.
constexpr int32_t RandomFrameMin = 16;
constexpr int32_t RandomFrameMax = 65536;

// Segment laws of the tone and band schedules.
constexpr int32_t SegmentLogarithmic = 0;
constexpr int32_t SegmentLinear = 1;
constexpr int32_t SegmentOverFrequency = 2;         // level / f moves linearly
constexpr int32_t SegmentOverFrequencySquared = 3;  // level / f^2 moves linearly

// ---------------------------------------------------------------------------
// The status block: 244 bytes, 61 little-endian words, held as atomics
// (relaxed) since the I/O thread, the control thread and the handler each
// write their own offsets. Offsets are byte offsets / 4.
constexpr int32_t RandomStatusBytes = 244;
constexpr int32_t RandomStatusWords = 61;
static_assert(RandomStatusWords * 4 == RandomStatusBytes);
enum RandomStatusWord : int32_t {
    RandomStatusDriveWord = 0x00 / 4,        // SlotDriveWord of the frame being played
    RandomStatusEventWord = 0x04 / 4,        // SlotEventWord of the frame being played
    RandomStatusAccumulated = 0x08 / 4,      // OR of the drive words since the last alarm reset
    RandomStatusFaultFlags = 0x0C / 4,
    RandomStatusFaultChannel = 0x10 / 4,
    RandomStatusTimeData = 0x14 / 4,         // 1: new time data; cleared by the time-data read
    RandomStatusDriveLevel = 0x18 / 4,       // float: total drive rms (random and tones)
    RandomStatusDriveToControl = 0x1C / 4,   // float
    RandomStatusGainRatio = 0x20 / 4,        // float: drive gain / its target
    RandomStatusControlTarget = 0x24 / 4,    // float
    RandomStatusControlLevel = 0x28 / 4,     // float: control rms
    RandomStatusVelocity = 0x2C / 4,         // float, control thread
    RandomStatusDisplacement = 0x30 / 4,     // float, control thread
    RandomStatusShortTerm = 0x34 / 4,        // float[4]
    RandomStatusPeaks = 0x44 / 4,            // float[4], control thread
    RandomStatusDC = 0x54 / 4,               // float[4]
    RandomStatusLongAverage = 0x64 / 4,      // float[4]
    RandomStatusTemperatures = 0x74 / 4,     // float[3], at reply time
    RandomStatusVoltages = 0x80 / 4,         // float[8], at reply time
    RandomStatusBacklog = 0xA0 / 4,          // int32: samples waiting in the record ring
    RandomStatusBiasStates = 0xA4 / 4,       // uint32: input-bias line bits
    RandomStatusBiasLevels = 0xA8 / 4,       // float[8]
    RandomStatusKurtosis = 0xC8 / 4,         // float[4]
    RandomStatusBands = 0xD8 / 4,            // int32: NarrowbandStatus records appended
    RandomStatusTones = 0xDC / 4,            // int32: SineToneStatus records appended
    RandomStatusClockRate = 0xE0 / 4,        // float, at reply time
    RandomStatusClockOffset = 0xE4 / 4,      // float, at reply time
    RandomStatusSecondGain = 0xE8 / 4,       // float
    RandomStatusSecondShortTerm = 0xEC / 4,  // float
    RandomStatusSecondGainRatio = 0xF0 / 4,  // float
};
static_assert(RandomStatusSecondGainRatio == RandomStatusWords - 1);

// The 24-byte per-tone record appended to the status reply. Written by the
// I/O thread under a try-lock of the status mutex, by the schedule load under
// the status mutex.
constexpr int32_t SineToneStatusBytes = 24;
struct SineToneStatus {
    std::atomic<int32_t> enabled{0};
    std::atomic<int32_t> segment{0};
    std::atomic<float> frequency{0.0f};          // Hz
    std::atomic<float> driveAmplitude{0.0f};     // drive amplitude x burst envelope, output units
    std::atomic<float> scheduledAmplitude{0.0f};  // response units
    std::atomic<float> measuredAmplitude{0.0f};   // response units
};

// The 20-byte per-band record appended after the status block. Written by
// the control thread under a try-lock of the status mutex.
constexpr int32_t NarrowbandStatusBytes = 20;
struct NarrowbandStatus {
    std::atomic<int32_t> enabled{0};
    std::atomic<int32_t> segment{0};
    std::atomic<float> frequency{0.0f};    // centre, Hz
    std::atomic<float> level{0.0f};        // band level x (level factor)^2
    std::atomic<float> controlMean{0.0f};  // mean control spectrum inside the band
};

// ---------------------------------------------------------------------------
// Schedules of tones and bands: a cyclic list of 2..200 segments, each a
// number of steps (one per packet for a tone, one per equalisation frame for
// a band) along which frequency and level move by the segment's law. Values
// are stored as start and slope per step, natural logarithms for law 0.
// Written by the handler under the tone or band mutex; read by the owning
// thread only while it holds that mutex.
struct RandomSchedule {
    int32_t steps[RandomSegmentsMax];
    int32_t law[RandomSegmentsMax];
    float frequencyStart[RandomSegmentsMax];
    float frequencyStep[RandomSegmentsMax];
    float levelStart[RandomSegmentsMax];
    float levelStep[RandomSegmentsMax];
};

// How one packet's burst envelope was made: enough to make it again, value
// for value (the tones' deep ring keeps this instead of the samples).
struct ToneEnvelopeRecipe {
    int32_t burst = 0;       // 0: every sample is value; 1: the burst ramp from start
    float value = 0.0f;
    int32_t counter = 0;     // burst counter at the packet's start
    int32_t holdEnd = 0;
    int32_t period = 0;
    double start = 0.0;      // envelope value at the packet's start
    double up = 0.0;
    double down = 0.0;
    double floorLevel = 0.0;
};
// What a tone's synthesis of one packet started from, so that its waveform
// can be made again when the response to it arrives.
struct ToneWaveRecord {
    float phase = 0.0f;
    double F0 = 0.0, F1 = 0.0, A = 0.0, target = 0.0;
    ToneEnvelopeRecipe envelope;
};

// One sine-on-random tone. The I/O thread zeroes the tones (under the tone
// mutex) at its start and runs them every packet; the handler changes the
// schedule and the control words under the tone mutex. Words that the I/O
// thread also writes outside the lock are atomic.
struct SineTone {
    std::atomic<int32_t> enabled{0};          // 1 while enabled; cleared by a disable, an abort, a fault
    std::atomic<int32_t> scheduleRunning{0};  // nonzero: the schedule advances
    std::atomic<int32_t> step{0};             // step within the current segment
    std::atomic<int32_t> segment{0};          // current segment
    std::atomic<int32_t> segmentCount{0};     // 2..200 after a load
    RandomSchedule schedule;
    float phase = 0.0f;                              // I/O thread: oscillator phase, table units 0 <= phase < 256
    float previousFrequency = 0.0f;                  // I/O thread: Hz at the start of the previous packet
    std::atomic<float> pendingFrequency{0.0f};       // Hz where the tone restarts once faded out (0 none)
    std::atomic<float> pendingAmplitude{0.0f};       // scheduled amplitude going with it
    std::atomic<float> frequency{0.0f};              // Hz at the start of the next packet
    std::atomic<float> driveAmplitude{0.0f};         // A: output units at the start of the next packet
    std::atomic<float> scheduledAmplitude{0.0f};     // S: response units the response should reach
    std::atomic<float> measuredAmplitude{0.0f};      // M: tracked response amplitude
    std::atomic<float> gain{0.0f};                   // schedule level x gain = scheduled amplitude
    // I/O thread: the waveforms of the last packets, 4P floats each, used as
    // a ring of responseLag arrays: a packet's response answers the waveform
    // written responseLag calls earlier (2; 3 when the board exchange is
    // pipelined and holds one more packet). A deeper lag (the board's output
    // queue) keeps a ring of records instead and makes the waveform again
    // from them: work[0] the waveform answered, work[1] the one just
    // synthesised, work[2] the envelope made again.
    float* work[3] = {nullptr, nullptr, nullptr};
    int32_t workCurrent = 0;                         // I/O thread: the entry written responseLag calls earlier
    int32_t responseLag = 2;                         // I/O thread: calls from a waveform to its response
    ToneWaveRecord* records = nullptr;               // I/O thread: the deep ring, recordCapacity entries
    int32_t recordCapacity = 0;
    int32_t* marks = nullptr;                        // I/O thread: r, m of the last recordCapacity - 2 calls
    int32_t markCurrent = 0;
    // I/O thread, deep ring only: calls still to come whose answered
    // waveform was played before the tone started (or before the ring was
    // zeroed), and calls left in which a started tone still waits for the
    // answer to a drive near the one it plays before its own measurement
    // counts.
    int32_t unanswered = 0;
    int32_t awaitingCalls = 0;
    int32_t lastRestart = -1;                        // I/O thread: r and m handed to the previous call
    int32_t lastMeasure = -1;
    std::atomic<int32_t> abortCounter{0};            // consecutive packets above the abort ratio
    std::atomic<double> abortRatio{0.0};             // LevelParams w6, copied at each take-over
    std::atomic<double> downFactor{0.9999};          // per-packet fade factor, always below 1
    std::atomic<double> upFactor{1.0};               // per-packet rise limit
    std::atomic<double> stepDownFactor{1.0};         // per-packet fall limit
    double ceiling = 0.0;                            // I/O thread: Cg, highest drive amplitude
    double peakScheduled = 0.0;                      // I/O thread: max scheduled amplitude of the packet
    std::atomic<int32_t> burstSync{0};               // 1: restart from the control thread's estimate
    std::atomic<int32_t> holdCounter{0};             // packets without the continuous estimate update
    int32_t currentLine = 0;                         // I/O thread
    int32_t firstLine = 0;                           // I/O thread; 0: not yet set
    std::atomic<double> transferEstimate{0.0};       // E: response per unit drive, 0 until formed
    std::atomic<double> estimateGain{0.5};           // a
    std::atomic<double> trackingGain{0.0};           // b
    std::atomic<double> trackingLimit{0.0};          // c
    std::atomic<double> relativeBandwidth{0.1};      // of the tracking filter
    std::atomic<double> bandwidthLimit{100.0};       // Hz
    std::atomic<double> updatePeriod{0.0};           // s: P / SampleRate, set at each I/O start
    double tableStep = 0.0;                          // I/O thread: 256 / SampleRate
    double phaseStep = 0.0;                          // I/O thread: 2 pi / SampleRate
    double filter[15] = {};                          // I/O thread: tracking filter states
};

// The tone burst: a common envelope over all tones (samples at SampleRate).
// Written by the handler under the tone mutex, read by the I/O thread.
struct RandomToneBurst {
    std::atomic<int32_t> period{0};       // 0: no burst
    std::atomic<int32_t> rampLength{0};
    std::atomic<int32_t> holdEnd{1};
    std::atomic<int32_t> restart{0};      // restart point
    std::atomic<double> downFactor{0.99};
    std::atomic<double> upFactor{0.99};
    std::atomic<double> floorLevel{0.0};  // K
};

// One random-on-random band. The control thread steps it once per
// equalisation frame (with the band mutex try-locked); the handler loads it
// under the band mutex.
struct NarrowbandBand {
    std::atomic<int32_t> enabled{0};
    std::atomic<int32_t> advancing{0};  // nonzero: the schedule moves on each step
    std::atomic<int32_t> step{0};
    std::atomic<int32_t> segment{0};
    std::atomic<int32_t> segmentCount{0};
    RandomSchedule schedule;
    std::atomic<double> frequency{0.0};   // centre, Hz
    std::atomic<double> level{0.0};       // PSD before the level factor
    std::atomic<double> bandwidth{0.0};   // Hz, w4 of the schedule command
    std::atomic<double> spare{0.0};       // w5 of the schedule command, not used by the step
    // Control thread: lines, fractional; the I/O thread reports them to the
    // other units.
    std::atomic<double> lowEdge{0.0};
    std::atomic<double> highEdge{0.0};
    std::atomic<double> stepPeriod{0.0};  // s: M / Fs, set at each control start
};

// ---------------------------------------------------------------------------
// The words of 0x55AA2009 (level control of the I/O thread).
struct RandomLevelParams {
    std::atomic<float> decayRate{0.0f};          // w0 drive-off decay, dB/s
    std::atomic<float> upRate{0.0f};             // w1 start-up level-up rate, dB/s
    std::atomic<float> rateLimit{0.0f};          // w2 level rate limit, dB/s
    std::atomic<float> averagingFactor{1.0f};    // w3, at least 1
    std::atomic<float> lowerAbortRatio{0.0f};    // w4
    std::atomic<float> upperAbortRatio{0.0f};    // w5
    std::atomic<float> toneAbortRatio{0.0f};     // w6, copied into every tone
    std::atomic<float> clipLevel{0.0f};          // w7, standard deviations
    std::atomic<float> driveResponseLimit{0.0f};  // w8
    std::atomic<float> spare{0.0f};              // w9, stored and read back only
    std::atomic<float> lowestDriveLevel{0.0f};   // w10, start-up threshold
    std::atomic<float> highestDriveLevel{0.0f};  // w11
    std::atomic<float> testLevel{0.0f};          // w12
    std::atomic<float> firstLimitFactor{0.0f};   // w13, 0 or less off
    std::atomic<float> secondLimitFactor{0.0f};  // w14, 0 or less off
    std::atomic<int32_t> driveMode{0};           // w15 bits 0-1: 0 off, 1 follow, 2 closed, 3 open loop
    std::atomic<int32_t> clipMode{0};            // w15 bits 16-19: 1..4, else no clipping
};
constexpr int32_t DriveModeOff = 0;

// The words of 0x55AA200E and 0x55AA2023 (channel use of the I/O thread),
// and the copy of the control words' absolute limit.
struct RandomChannelParams {
    std::atomic<int32_t> strategy{0};            // 0 sum, 1 maximum, 2 minimum
    std::atomic<int32_t> abortEnable{0};         // the control thread's RMS/velocity/displacement aborts
    std::atomic<int32_t> secondDriveMode{0};     // 0 copy, 1 own, 2 own with phase following
    std::atomic<int32_t> secondDriveChannel{0};  // the input that controls the second drive
    std::atomic<float> weight[RandomChannels];   // above 0: the channel takes part
    std::atomic<int32_t> absoluteLimit[RandomChannels];  // nonzero: checked against absoluteLimitValue
    std::atomic<float> lowerRatio[RandomChannels];       // 0 or less: off
    std::atomic<float> upperRatio[RandomChannels];       // 0 or less: off
    std::atomic<float> absoluteLimitValue{1e20f};        // control word w7
};

// The words of 0x55AA2008, kept in the control thread's order (words 0, 1,
// 2, 3, 4, 7, 8, 9, 5, 6 of the command); read back in the command's order.
struct RandomControlParams {
    std::atomic<int32_t> equalisationHeld{0};   // w0
    std::atomic<int32_t> referenceMuted{0};     // w1
    std::atomic<float> levelFactor{0.0f};       // w2
    std::atomic<float> limitScale{0.0f};        // w3
    std::atomic<float> minimumUpdateGain{0.0f};  // w4
    std::atomic<float> rmsAbort{1e20f};         // w7
    std::atomic<float> velocityAbort{1e20f};    // w8
    std::atomic<float> displacementAbort{1e20f};  // w9
    std::atomic<float> averageTarget{0.0f};     // w5
    std::atomic<float> averageNow{0.0f};        // w6
};

// The words of 0x55AA2021 (kurtosis shaping), taken by the control thread
// when pending is set.
struct RandomKurtosisParams {
    std::atomic<int32_t> pending{0};
    std::atomic<float> period{0.0f};      // envelope period, s
    std::atomic<float> loopGain{0.01f};
    std::atomic<float> target{3.0f};      // target kurtosis
    std::atomic<float> eventRate{0.0f};   // per s
    std::atomic<float> refractory{0.0f};  // fraction
    std::atomic<float> mix{0.0f};         // amplitude mix
};

// One limit channel of one side: lines [first, last] and its profile.
// first 0: off; -1: the flat value in profile[0] over the reference band.
struct LimitSlot {
    std::atomic<int32_t> first{0};
    std::atomic<int32_t> last{0};
    float* profile = nullptr;  // H lines, allocated by the control thread
};

// Per exchange slot: the words the control thread hands with each frame.
struct RandomSlotWords {
    std::atomic<float> gainTarget{0.0f};     // level factor x filter rms
    std::atomic<float> gainReached{0.0f};    // replaced by the I/O thread at the frame end
    std::atomic<float> controlTarget{0.0f};  // level factor x reference rms
    std::atomic<float> levelFactor{0.0f};    // control word w2 the targets were made for
    std::atomic<int32_t> monitor{0};         // 1 while the drive monitor is active
    std::atomic<float> secondGainTarget{0.0f};
    std::atomic<float> secondGainReached{0.0f};
    // Written by the I/O thread at the frame's end: 1 when inputs of the
    // frame answer the silence a restarted board plays first rather than the
    // drive (the control thread then leaves its measurement and
    // equalisation alone for the frame).
    std::atomic<int32_t> silentResponse{0};
};

// One exchange frame's arrays (OutputBlockLength samples each at Fs),
// allocated by the control thread.
struct RandomSlot {
    float* input[RandomChannels] = {};
    float* drive = nullptr;        // the drive to play; the I/O thread writes back the drive sent
    float* secondDrive = nullptr;  // the second drive, and its read-back
};

// ---------------------------------------------------------------------------
// The I/O thread's record.
struct RandomIO {
    IOThreadControl control;  // the I/O thread and the two frame slots

    // Configuration (0x55AA2016), taken at each start.
    std::atomic<int32_t> frameLength{1024};        // N, a power of two in 16..65536
    std::atomic<int32_t> OutputBlockLength{1024};  // power of two <= N
    std::atomic<int32_t> packetLimit{512};         // replaced by the board packet length chosen
    std::atomic<int32_t> inputChannels{4};
    std::atomic<double> sampleRate{10000.0};       // Fs; replaced by the rate achieved
    std::atomic<int32_t> windowFirst{0};           // first window type
    std::atomic<int32_t> windowSecond{0};          // second window type
    // Written at each stream start: clock multiplier, pre-divider, divider,
    // divider constant, total resampling factor.
    std::atomic<int32_t> boardResults[5];

    std::atomic<int32_t> ResultsReady{0};
    std::atomic<float> results[6];

    // Reference figures (the reference rebuild writes them).
    std::atomic<int32_t> ReferenceChanged{0};
    std::atomic<double> ReferenceCentroid{0.0};
    std::atomic<double> ReferenceSpread{0.0};
    std::atomic<double> ReferenceTopFrequency{0.0};

    std::atomic<int32_t> request{0};  // 0x55AA201E; cleared at the next start

    ParameterMailbox levelMailbox;  // 1-s waits
    RandomLevelParams LevelParams;
    std::atomic<int32_t> alarmReset{0};

    ParameterMailbox channelMailbox;
    RandomChannelParams ChannelParams;

    std::atomic<float> WeightNormaliser{1.0f};

    Mutex statusMutex;
    std::atomic<uint32_t> RandomStatus[RandomStatusWords];

    // Tones: the handler holds the tone mutex for a whole command, the I/O
    // thread only try-locks it. The records live as long as the process; each
    // I/O thread start zeroes them under the tone mutex.
    Mutex toneMutex;
    std::atomic<int32_t> ToneCount{0};
    SineTone tone[RandomToneCount];
    SineToneStatus toneStatus[RandomToneCount];
    RandomToneBurst ToneBurst;
    std::atomic<int32_t> TonesArmed{0};
    std::atomic<int32_t> burstRestart{0};

    // Handed by the control thread at each start.
    RandomSlotWords slotWords[2];
    std::atomic<float> averageNumber{1.0f};  // the present average number, both slots
    RandomSlot slot[2];
    float* DriveGain = nullptr;  // control thread's per-line arrays, H lines
    float* LineCount = nullptr;
    int32_t lines = 0;           // H of those arrays
    // Set by the control thread after the first driven frame of a run at a
    // control rate below 13,030 Hz: while set, the I/O thread clears the
    // slot's drive and input arrays, its drive history and its input
    // decimation rings after each sub-block it plays at a drive gain of 0; it
    // clears the word at the end of each frame.
    std::atomic<int32_t> historyReset{0};
};

// The control thread's record.
struct RandomControl {
    ThreadControl control;

    ParameterMailbox runMailbox;  // 5-s waits
    std::atomic<int32_t> runWord{0};    // 1 run, 0 hold
    std::atomic<int32_t> runOption{0};  // nonzero: the run starts open loop

    std::atomic<float> MaximumFrequency{0.0f};  // Hz

    // The per-line arrays of a running test, H = lines entries each,
    // allocated by StartRandomControlThread (main thread) from the same N
    // the threads use, and freed by the stop (kept when a thread was
    // abandoned). lines is 0 while none exist. Elements: LineLoad/LineStore.
    int32_t lines = 0;
    float* LineWeights = nullptr;
    std::atomic<int32_t> InitialDrivePending{0};
    float* InitialDriveA = nullptr;
    float* InitialDriveB = nullptr;
    float* ReferenceProfile = nullptr;

    // Bands: the handler holds the band mutex for a whole command, the
    // control thread only try-locks it. The records live as long as the
    // process; each control thread start zeroes them under the band mutex.
    std::atomic<int32_t> BandCount{-1};
    Mutex bandMutex;
    NarrowbandBand band[RandomBandCount];
    NarrowbandStatus bandStatus[RandomBandCount];  // under the status mutex of RandomIO

    ParameterMailbox controlMailbox;  // no wait
    RandomControlParams ControlParams;

    // The reference band and the reference (rebuilt by 0x55AA2002).
    std::atomic<int32_t> FirstControlLine{0};
    std::atomic<int32_t> LastControlLine{0};
    std::atomic<float> ReferenceSum{0.0f};
    std::atomic<int32_t> ReferencePending{0};

    // Limit profiles: the side loaded with w2 nonzero, and the side with w2 0.
    LimitSlot lowerSide[RandomLimitSlots];
    LimitSlot upperSide[RandomLimitSlots];

    // Spectra for the host, 8 x H floats, written by the control thread under
    // a try-lock; the pointer changes only under the mutex.
    Mutex timeDataMutex;
    float* TimeDataBuffer = nullptr;
    int32_t timeDataLines = 0;  // H of TimeDataBuffer, under the mutex

    RandomKurtosisParams KurtosisParams;

    // The control thread's arrays that others read (H lines; 2N floats for
    // the filter): the drive gains and averaging counts (the I/O thread's
    // tones) and the drive filter of the synthesis.
    float* DriveGain = nullptr;
    float* LineCount = nullptr;
    float* DriveFilter = nullptr;

    RandomIO* io = nullptr;
};

extern RandomControl RandomControlRecord;
extern RandomIO RandomIORecord;

// Elements of the per-line arrays that one thread writes while another reads.
inline float LineLoad(float* a, int32_t i) {
    return std::atomic_ref<float>(a[i]).load(std::memory_order_relaxed);
}
inline void LineStore(float* a, int32_t i, float v) {
    std::atomic_ref<float>(a[i]).store(v, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Threads

// Starts the control thread, which starts the I/O thread; answers 1 when both
// run, 0 when the start failed (the thread is then joined and its handle
// cleared). Sizes every per-line array from RandomFrameGeometry.
int StartRandomControlThread(RandomControl* c);
// Stops the control thread, which stops the I/O thread first.
void StopRandomControlThread(RandomControl* c);

// The I/O thread, started by the control thread once both slots hold a
// frame (FrameSlotsOpen). The start sets the I/O defaults and answers 1 when
// the thread streams, 0 when it could not (a geometry without a whole
// sub-block per frame, a board that does not start). The stop releases the
// slots the caller holds and answers 1 when the thread has ended, 0 when it
// was abandoned after 60 s (leave its arrays alone then).
int StartRandomIOThread(RandomIO* io);
int StopRandomIOThread(RandomIO* io);
void* RandomIOThread(void* record);

// The frame geometry of a start: N and the output block length from the
// configured words, each a power of two in RandomFrameMin..RandomFrameMax,
// the block at most N. The configure command refuses any other words, so
// this only guards against a record changed by other means.
struct RandomGeometry {
    int32_t frameLength;
    int32_t blockLength;
    int32_t lines;  // N / 2
};
RandomGeometry RandomFrameGeometry(const RandomIO* io);

// A tone or band as a new I/O or control thread finds it (the caller holds
// the tone or band mutex).
void RandomToneClear(SineTone* t);
void RandomBandClear(NarrowbandBand* b);

// The control thread is running (its handle exists) / the I/O thread exists.
bool RandomControlRunning(const RandomControl* c);
bool RandomIORunning(const RandomIO* io);

// ---------------------------------------------------------------------------
// Hand-overs (main thread)

// Run word 1 with the run option (RandomRequestRun) or 0 (RandomRequestHold)
// through the run mailbox, waiting up to 5 s. 1 taken; 0 when the wait gave
// up (counted, the request withdrawn, the run word and option put back).
int RandomRequestRun(RandomControl* c, int32_t option);
int RandomRequestHold(RandomControl* c);
// Control words posted without waiting.
void RandomSignalControlUpdate(RandomControl* c);
// Level words: wait 0 posts and returns; wait 1 waits at least 1 s (not
// counted). A wait that gives up withdraws its own post but leaves a request
// posted earlier without a wait pending. The caller holds the level mailbox's
// mutex.
int RandomSignalLevelUpdate(RandomIO* io, int wait);
// Channel words, posted without waiting. The caller holds the channel mutex.
void RandomSignalChannelUpdate(RandomIO* io);

// ---------------------------------------------------------------------------
// The reference and the limit profiles (0x55AA2002, 0x55AA2022). The handler
// has checked the acceptance; each answers the reply status.
uint32_t RandomReferenceRebuild(RandomControl* c, const CommandHeader* h, const char* payload);
uint32_t RandomLimitSlotLoad(RandomControl* c, const CommandHeader* h, const char* payload);

// ---------------------------------------------------------------------------
// Arithmetic of the handler, separate so that it can be tested alone.

// The lowest set bit of a frame or block word when it is a power of two in
// RandomFrameMin..RandomFrameMax; 0 for any other word.
int32_t RandomFrameWord(int32_t word);

// One schedule segment as the host sends it (16 bytes).
struct ScheduleSegment {
    int32_t law;
    float duration;  // s
    float frequency;  // Hz
    float level;
};

// Steps of a duration at update period P: floor(duration / P + 0.5), at
// least 1 and at most INT32_MAX (a duration that is not a number: 1).
int32_t ScheduleSteps(double duration, double period);
// Fills the schedule from count segments (2..200); segment s runs towards
// segment s + 1, the last towards segment 0.
void ScheduleBuild(RandomSchedule* s, const ScheduleSegment* segments, int32_t count, double period);
// Frequency and level at step k of segment c.
struct ScheduleValue {
    double frequency;
    double level;
};
ScheduleValue ScheduleValueAt(const RandomSchedule* s, int32_t c, int32_t k);
// The start point of a load: segment w2 and step floor(w3 / P + 0.5), held
// within that segment, when 0 <= w2 < count; else segment 0, step 0.
void ScheduleStartPoint(const RandomSchedule* s, int32_t count, int32_t startSegment, double startTime,
                        double period, int32_t* segment, int32_t* step);

// The tone's control words of 0x55AA2019 (w4..w10) at update period P.
struct ToneControlWords {
    double gain;
    double estimateGain;       // a
    double trackingGain;       // b
    double trackingLimit;      // c
    double relativeBandwidth;  // w7
    double bandwidthLimit;     // w8
    double downFactor;         // below 1
    double upFactor;
    double stepDownFactor;
};
ToneControlWords ToneControlFromWords(const float w[7], double period);

// The tone burst of 0x55AA2024 at board rate R. Answers false when a word is
// not finite or a length does not fit a 32-bit word (nothing to store).
struct ToneBurstWords {
    int32_t period, rampLength, holdEnd, restart;
    double upFactor, downFactor, floorLevel;
};
bool ToneBurstFromWords(float on, float off, float upRate, float downRate, double rate, ToneBurstWords* out);
// Stores the burst for the I/O thread (the caller holds the tone mutex).
void ToneBurstStore(RandomToneBurst* burst, const ToneBurstWords& b);

// The three-segment move of 0x55AA2020 from (current frequency, scheduled
// amplitude) to (frequency, level) at rate octaves per minute and update
// period P: segment 0 there in n >= 1 steps, segment 1 holding, segment 2 back.
void ToneMoveSchedule(RandomSchedule* s, double currentFrequency, double currentAmplitude, float frequency,
                      float level, float rate, double period);

// WeightNormaliser after count weights summing to sum.
float RandomWeightNormaliser(int32_t count, float sum);

// The status block as the host reads it (244 bytes, little-endian).
void RandomStatusSerialise(const RandomIO* io, void* out);
inline void RandomStatusSetWord(RandomIO* io, int32_t w, uint32_t v) {
    io->RandomStatus[w].store(v, std::memory_order_relaxed);
}
void RandomStatusSetFloat(RandomIO* io, int32_t w, float v);
float RandomStatusFloat(const RandomIO* io, int32_t w);

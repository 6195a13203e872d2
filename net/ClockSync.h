// Clock synchronisation between units: each unit that has a master keeps an
// estimate of how its own microsecond clock maps onto the master's, and every
// unit exchanges a small state record with the others over UDP.
//
// One ClockSyncRecord per process. The thread is the only user of the socket
// and of the estimator; the mode threads share the unit slots, the flag word
// and the UnitState under the unit-state mutex; the mapping is published as one
// snapshot that any thread may read without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/Primitives.h"
#include "core/Status.h"
#include "core/ThreadControl.h"

constexpr int ClockSyncUnitCount = 8;
constexpr int ClockSyncPacketWords = 19;
constexpr int ClockSyncPacketBytes = 76;
static_assert(ClockSyncPacketWords * 4 == ClockSyncPacketBytes);
constexpr int UnitStateWords = 14;
constexpr int UnitStateBytes = 56;
static_assert(UnitStateWords * 4 == UnitStateBytes);
constexpr int ClockSyncParamWords = 16;
constexpr int ClockSyncLogCount = 4;
constexpr int32_t ClockSyncLogLength = 4096;
constexpr int ClockSyncStatisticCount = 6;

constexpr uint16_t ClockSyncDefaultPort = 2004;
constexpr uint32_t ClockSyncDefaultBindAddress = 0x7F000001u;  // 127.0.0.1, host order
constexpr int32_t ClockSyncShortReportPeriod = 50000;         // microseconds
constexpr int32_t ClockSyncReportPeriod = 500000;             // microseconds
// Overrides the bind address and port of the socket ("a.b.c.d", "a.b.c.d:port"
// or ":port"); the port is also the one reports are sent to.
constexpr const char* ClockSyncBindVariable = "VEXUM_CLOCKSYNC_BIND";

constexpr uint32_t ClockSyncReportTag = 0x55u;
constexpr uint32_t ClockSyncReplyTag = 0xAAu;

// Tags of the mode that publishes the UnitState (flag word).
constexpr int32_t UnitFlagSine = 0x200;
constexpr int32_t UnitFlagRandom = 0x400;
constexpr int32_t UnitFlagShock = 0x800;
constexpr int32_t UnitFlagReplay = 0x1000;
// "Reports stopped": set in a unit slot's word 0 (the flag word's bit 23) when
// no packet has come from that unit index for ClockSyncStoppedPeriods report
// periods. The service sets it in its stored copy; the next packet from the
// unit replaces the copy and so clears it. A unit that stops its mode thread
// sends flag word 0 instead of its mode's tag, so readers of a unit's state
// take a slot only when it carries their mode's tag and not this bit.
constexpr int32_t UnitReportsStopped = 0x800000;
constexpr int32_t ClockSyncStoppedPeriods = 3;

// Stream ticks per microsecond of the master time base (83,333,250 per second).
constexpr double ClockSyncTicksPerMicro = 83.33325;
// Horizon over which a mapping correction is spread, in microseconds.
constexpr double ClockSyncHorizon = 83333250.0;
constexpr double ClockSyncRateLimit = 4e-4;

// One datagram, nineteen little-endian words.
struct ClockSyncPacket {
    uint32_t words[ClockSyncPacketWords];
};

void ClockSyncPacketEncode(const ClockSyncPacket* p, uint8_t bytes[ClockSyncPacketBytes]);
void ClockSyncPacketDecode(ClockSyncPacket* p, const uint8_t bytes[ClockSyncPacketBytes]);

// The estimator's parameters as the host sets them (sixteen words, all 0
// until set; with all 0 no reply passes the delay gate).
struct ClockSyncParams {
    uint32_t options;        // 0x02/0x20 clock values in status records, 0x04 second
                             // asymmetry weighting, 0x08 squared variance ratio,
                             // 0x40 delay-bias estimate, 0x80 sweep uses the fit slope
    int32_t minDelay;        // microseconds
    int32_t maxDelay;
    int32_t delayWindow;
    int32_t offsetWindow;
    float asymmetryGain;
    float adaptationGain;
    float ratioCoefficient;
    float delayDecay;
    float biasDecay;
    float correctionGain;
    float minForgetting;
    float maxForgetting;
    int32_t varianceWindow;
    float outlierFactor;
    float noiseWeight;
};

void ClockSyncParamsDecode(ClockSyncParams* p, const uint32_t words[ClockSyncParamWords]);

constexpr uint32_t ClockOptionStatusClock = 0x02;
constexpr uint32_t ClockOptionAsymmetry2 = 0x04;
constexpr uint32_t ClockOptionSquareRatio = 0x08;
constexpr uint32_t ClockOptionDelayBias = 0x40;
constexpr uint32_t ClockOptionFitSlope = 0x80;
// Which clock figures a follower's status block shows (see ClockSyncFigures).
constexpr uint32_t ClockOptionFiguresBias = 0x10;
constexpr uint32_t ClockOptionFiguresForgetting = 0x20;

// The local-to-master time mapping: master(t) = t + round((int32)(t - ref) x
// rate + offset). Published whole: a reader never combines two updates.
struct ClockMapping {
    uint32_t referenceTime;
    double offset;
    double rate;
};

// The offset and rate estimator (private to the thread; a plain struct so that
// it can be driven with made-up time stamps).
struct ClockEstimator {
    double S0, Sx, Sy, Sxx, Sxy;  // weighted fit sums
    double a, b;                  // fit slope and intercept
    double Dw, Dwd, M;            // mean-delay sums and mean delay
    double Bw, Bwy, B;            // bias sums and bias
    double L;                     // forgetting factor
    int32_t n;                    // residual window count
    double V1, V2, V3;            // residual sums
    double var, so, sd;           // innovation, offset and delay variances
    int32_t q;                    // quality count 0..100
    int32_t r;                    // consecutive rejections
    double y0;                    // last offset sample
    uint32_t x0;                  // last sample time
};

// What the thread remembers of the exchange with each unit index.
struct ClockSyncPeer {
    uint32_t address;       // host order
    uint16_t port;
    bool scheduled;         // one packet is due to this destination
    uint32_t echoSequence;  // word 1 of the report answered
    uint32_t echoSendTime;  // word 2 of the report answered
    uint32_t receiveTime;   // local receive time of the last report from this index
    uint32_t lastSendTime;  // local time of the last packet sent to this destination
};

// The thread's own state: the estimator and the remembered stamps.
struct ClockSyncLink {
    ClockEstimator estimator;
    uint32_t reportCounter;
    bool reportSent;             // a report went out since the thread started
    uint32_t lastReportTime;     // local send time of the last report
    uint32_t lastReplyReceive;   // A: local receive time of the last reply from the master
    uint32_t lastReplyMasterReceive;  // R: its word 3
    uint32_t lastReplySequence;  // its word 1
    ClockSyncPeer peers[ClockSyncUnitCount];
};

struct ClockSyncRecord {
    ThreadControl thread;
    std::atomic<int32_t> fastSend{0};
    std::atomic<uint32_t> masterAddress{0};  // host order; 0 = no master
    std::atomic<int32_t> resetRequest{1};
    uint16_t udpPort = ClockSyncDefaultPort;           // set before the thread starts
    uint32_t bindAddress = ClockSyncDefaultBindAddress;  // host order
    int32_t shortReportPeriod = ClockSyncShortReportPeriod;
    int32_t reportPeriod = ClockSyncReportPeriod;
    std::atomic<int32_t> ownIndex{0};

    // Guards flagWord, unitState and unitSlots.
    Mutex unitStateLock;
    int32_t flagWord = 0;
    int32_t unitState[UnitStateWords] = {};
    uint8_t unitSlots[ClockSyncUnitCount][ClockSyncPacketBytes] = {};
    uint32_t slotReceived[ClockSyncUnitCount] = {};  // local receive time of each slot's packet
    // Set when a report from another unit has been stored since the connection
    // began: this unit then serves as a master to others.
    std::atomic<int32_t> followersSeen{0};

    // The mapping, a sequence-counted snapshot (odd while being written).
    std::atomic<uint32_t> mappingSequence{0};
    std::atomic<uint32_t> referenceTime{0};
    std::atomic<double> offset{0.0};
    std::atomic<double> rate{0.0};
    std::atomic<double> fitSlope{0.0};
    std::atomic<int32_t> locked{0};
    std::atomic<float> statistics[ClockSyncStatisticCount] = {};

    std::atomic<uint32_t> params[ClockSyncParamWords] = {};

    int32_t logLength = ClockSyncLogLength;
    // Four circular logs of logLength floats, written by the thread and read
    // by the command handler word by word (atomic_ref), null when not allocated.
    std::atomic<float*> logs[ClockSyncLogCount] = {};
    std::atomic<int32_t> logPosition{0};
};

static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);

extern ClockSyncRecord ClockSync;

// Creates the record's lock objects once, at process start-up, and clears it.
void ClockSyncInit(ClockSyncRecord* c);
// Clears the record and sets its defaults (done at each connection before the
// thread starts): port 2004 on 127.0.0.1 (or the override), reset request 1,
// report periods 50 ms and 500 ms, no master.
void ClockSyncRecordClear(ClockSyncRecord* c);
// Reads the bind override; answers false (and leaves the defaults) when the
// text is not a valid address and port.
bool ClockSyncParseBind(const char* text, uint32_t* address, uint16_t* port);

// The mapping snapshot.
ClockMapping ClockSyncMappingRead(const ClockSyncRecord* c);
void ClockSyncMappingWrite(ClockSyncRecord* c, const ClockMapping& m);
// The mapping's correction at local time t, reduced to plus or minus 2^31
// (0 when the mapping is not finite).
double ClockMappingCorrection(const ClockMapping& m, uint32_t t);
// Local microseconds to master microseconds, wrapping 32-bit.
uint32_t ClockMappingApply(const ClockMapping& m, uint32_t t);
int32_t ClockSyncToMaster(uint32_t t);

// The four clock figures a follower unit (unit != 0) with clock reporting on
// (ClockOptionStatusClock) shows in its status block in place of its first
// four channel values: the rate in parts per million and the mean delay; or,
// with ClockOptionFiguresForgetting, the rate and the forgetting factor; or,
// with ClockOptionFiguresBias (and not the former), the delay bias and the
// mean delay; then the offset and delay variances. Answers false, and leaves
// `out` alone, when the unit shows its channel values.
bool ClockSyncFigures(const ClockSyncRecord* c, int32_t unit, float out[4]);

// Stream ticks in master time. While this unit takes part in a multi-unit
// set-up (it has a master, or it has answered another unit's report) when a
// stream starts, the stream's ticks are anchored to the local microsecond
// clock at its start and mapped through the master time; master ticks are
// then master microseconds x 83.33325 (modulo 2^32). A single unit keeps the
// stream ticks as they are. One record per stream, owned by its I/O thread.
struct ClockSyncStream {
    bool anchored;
    uint32_t anchorMicros;   // local time at tick 0
    uint32_t lastTicks;
    uint64_t wrappedTicks;   // ticks of completed 2^32 periods
};
void ClockSyncStreamStart(ClockSyncStream* s, const ClockSyncRecord* c, uint32_t nowMicros);
uint32_t ClockSyncStreamToMaster(ClockSyncStream* s, const ClockSyncRecord* c, uint32_t ticks);

// Estimator.
void ClockEstimatorClear(ClockSyncRecord* c, ClockSyncLink* link, const ClockSyncParams* p, uint32_t now);
// Feeds one reply from the master (already in sequence and with every stamp
// nonzero) into the estimator and publishes the mapping. d1 = R - T,
// d2 = P - A; A the receive time of the previous reply; T its report's send
// time.
void ClockEstimatorStep(ClockSyncRecord* c, ClockSyncLink* link, const ClockSyncParams* p, uint32_t A,
                        uint32_t R, uint32_t T, uint32_t P, uint32_t now);

// Link protocol (the thread's rounds, without the socket).
void ClockSyncLinkClear(ClockSyncLink* link);
// The thread's start: clears the link and the estimator; the mapping becomes
// the identity with now as its reference time.
void ClockSyncLinkStart(ClockSyncRecord* c, ClockSyncLink* link, uint32_t now);
// One datagram of length bytes from address:port (host order), received at
// now. Answers false when it was ignored (a report that carries this unit's
// own index among others: it is neither stored nor answered).
bool ClockSyncReceive(ClockSyncRecord* c, ClockSyncLink* link, const uint8_t* bytes, long length,
                      uint32_t address, uint16_t port, uint32_t now);
// Schedules this unit's report to the master when one is due at now.
void ClockSyncScheduleReport(ClockSyncRecord* c, ClockSyncLink* link, uint32_t now);
// Builds the packet to the scheduled destination index, records now as its
// send time and clears the schedule. flagWord and unitState are the copies
// taken for this round.
void ClockSyncBuildPacket(ClockSyncRecord* c, ClockSyncLink* link, int index, int32_t flagWord,
                          const int32_t unitState[UnitStateWords], uint32_t now,
                          uint8_t bytes[ClockSyncPacketBytes]);

// Starts the thread (once per connection): allocates the logs, clears the
// flag word and the UnitState. Ends the process with 30 when the thread cannot
// be created, 31 when it does not report within 60 s. Answers 1 when it runs;
// a socket that cannot be bound leaves the service absent, without an error.
int StartClockSyncThread(ClockSyncRecord* c);
// Stops the thread (at most 5 s; a time-out is counted and the thread left
// to itself), frees the logs and clears the flag word.
void StopClockSyncThread(ClockSyncRecord* c);

// The socket: a UDP socket bound to address:port (host order); -1 when it
// cannot be created or bound.
int ClockSyncSocketOpen(uint32_t address, uint16_t port);
// The thread's loop on an open socket: rounds of at most the short report
// period until runState is no longer 0 or ServerStatus is set. Receives,
// reports and replies as the link protocol says. Does not close the socket.
void ClockSyncServe(ClockSyncRecord* c, ClockSyncLink* link, int sock, const std::atomic<int32_t>* runState);

// What the mode threads use. Both answer 0, or LockBusy when tryOnly found
// the unit-state mutex taken.
int ClockSyncPublishUnitState(ClockSyncRecord* c, int32_t flagWord, const int32_t state[UnitStateWords],
                              bool tryOnly);
int ClockSyncReadUnitSlot(ClockSyncRecord* c, int index, uint8_t bytes[ClockSyncPacketBytes], bool tryOnly);
// Writes words first .. first + count - 1 of the UnitState, only while the
// flag word is flagWord (the publishing mode still runs): several threads of
// one mode each keep their own words. Answers 0, LockBusy, or -1 when another
// mode (or none) publishes.
int ClockSyncPublishUnitWords(ClockSyncRecord* c, int32_t flagWord, int first, int count, const int32_t* words,
                              bool tryOnly);
// Marks every stored slot whose last packet is older than
// ClockSyncStoppedPeriods report periods at now with UnitReportsStopped.
void ClockSyncMarkStopped(ClockSyncRecord* c, uint32_t now);

// The general commands' side.
// Set-up: master address (host order, 127.0.0.2 = 0x7F000002) and own unit
// index; answers 1, or 0 when the index is not 0..7, and then changes nothing.
int ClockSyncSetMaster(ClockSyncRecord* c, uint32_t masterAddress, int32_t unitIndex);
// Stores the sixteen parameter words, zeroes the logs and restarts the
// estimator at the next reply.
void ClockSyncSetParams(ClockSyncRecord* c, const uint32_t words[ClockSyncParamWords]);
// Copies count floats of log 0..3 (count capped at the log length, nothing
// when negative) as little-endian words into out (capacity bytes); answers the
// byte count and sets *status to 1, or 0 bytes and status 0 for another log.
int32_t ClockSyncReadLog(ClockSyncRecord* c, int32_t log, int32_t count, char* out, int32_t capacity,
                         uint32_t* status);
// The reference time, offset and rate as the status and statistics reads
// report them (0x55AAF022, 0x55AAF023); the offset reduced modulo 2^32 into
// plus or minus 2^31 microseconds.
ClockSyncReadout ClockSyncResults(const ClockSyncRecord* c);

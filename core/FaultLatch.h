// The process-wide fault latch: what every mode's threads set when a limit,
// an abort or a broken value calls for the drive to ramp down, and the few
// events that may clear it again.
//
// FaultFlags holds the latched bits (0 = no fault); FaultChannel the first
// fault's source, 1-based (0 none). Both are atomics: bits are set with
// fetch_or and cleared with fetch_and, so no bit that one thread sets is lost
// to another thread's clearing.
//
// Who clears what, and nothing else clears the latch:
//
//   event                                        helper                   FaultFlags            FaultChannel
//   a new test starts (worker, before its        FaultClearAtTestStart    0                     0
//     I/O thread; FrameSlotsOpen calls it)
//   an I/O thread's stream starts                FaultAtStreamStart(0)    0                     kept
//   an I/O thread's stream restarts (board       FaultAtStreamStart(1)    kept                  kept
//     error, range or configuration change)
//   the host's clear-faults, taken by the        FaultReset               only 0x1000 kept      0
//     I/O thread (also clears both slots'
//     SlotDriveWord and SlotEventWord)
//   the worker sees its drive target at 0        FaultClearByWorker       only 0x1000|0x4000    0
//                                                                          |0x8000 kept
//
// A latched limit or abort fault therefore survives a board restart: a
// restart never lets the drive climb back to its target on its own. Call
// FaultAtStreamStart at every place where an I/O thread (re)starts its
// stream, with restart 1 for every start after the first.
//
// Limit checks: while FaultFlags is nonzero no further limit check runs, so
// the first fault fixes FaultChannel (FaultRaiseAlone). A reading that is not
// a finite number counts as over its limit (FaultOverLimit): a broken input
// must trip the limit, never blind it.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

extern std::atomic<uint32_t> FaultFlags;
extern std::atomic<int32_t> FaultChannel;  // the first fault's source, 1-based; 0 none

constexpr uint32_t FaultNonFinite = 0x10;
constexpr uint32_t FaultSurvivesReset = 0x1000;        // kept by the host's fault reset
constexpr uint32_t FaultWatchdog = 0x2000;
constexpr uint32_t FaultSurvivesWorkerClear = 0x4000;  // kept, with 0x1000, by a worker's clear
constexpr uint32_t FaultHostAbort = 0x8000;
constexpr uint32_t FaultMonitorLimit = 0x10000;
constexpr uint32_t FaultMonitorAbort = 0x4;

// FaultChannel of a per-channel level fault: unit x 4 + channel (0..3) + 1.
constexpr int32_t FaultChannelOf(int32_t unit, int32_t channel) {
    return unit * 4 + channel + 1;
}

// A checked reading against its limit: over when it exceeds the limit, and
// also when it is not a finite number (NaN passes no comparison, and an
// infinite reading may meet an infinite limit). The limit itself is compared
// as given: a limit that is not a number never trips a finite reading.
inline bool FaultOverLimit(double reading, double limit) {
    return !std::isfinite(reading) || reading > limit;
}

// Sets bits; the raise that finds the latch empty also sets FaultChannel.
// Answers the flags found before.
uint32_t FaultRaise(uint32_t bits, int32_t channel);
// Sets bits only when no fault is latched; answers 1 when it did.
int FaultRaiseAlone(uint32_t bits, int32_t channel);
// Bit 0x10 and the non-finite counter of NetworkStatistics.
void FaultRaiseNonFinite(int32_t channel);

// A new test start: FaultFlags 0, FaultChannel 0.
void FaultClearAtTestStart();
// An I/O thread's stream start (restart 0): FaultFlags 0, FaultChannel kept.
// Every restart (restart nonzero): the latch is kept whole.
void FaultAtStreamStart(int restart);
// The host's clear-faults taken by an I/O thread: both slots' SlotDriveWord
// and SlotEventWord cleared, every fault bit but 0x1000 cleared,
// FaultChannel 0.
void FaultReset();
// A worker that sees its drive level target at 0: every bit but 0x1000,
// 0x4000 and the host's abort 0x8000 cleared, FaultChannel 0.
void FaultClearByWorker();

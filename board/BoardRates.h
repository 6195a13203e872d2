// The rates the board can run at, the choice of the process sample rate at a
// board start, and the clock-synthesiser divider search whose results the
// modes report.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int BoardRateCount = 78;
// Ascending; the values are used exactly as listed, including the divisor
// rates that are stored rounded.
extern const double BoardRateTable[BoardRateCount];

// The rate the running I/O thread processes samples at.
extern std::atomic<double> SampleRate;
// The clock rate the board reports after configuration (stream tick arithmetic).
extern std::atomic<double> BoardRate;
constexpr double InitialSampleRate = 20032.0;
static_assert(std::atomic<double>::is_always_lock_free);

// Base of the divisor rates base / n.
constexpr double DivisorRateBase = 260416.40625;

// 260416.40625 / n for the n (at least 5) nearest to x; x below 10000, or not
// a finite number, counts as 10000.
double SnapRate(double x);

// The table entry nearest to x (to SnapRate(x) while BoardTypeFlag is set).
// The best distance starts at x itself and ties keep the lower entry, so a
// request at or below 0, or one not a finite number, gives the first entry.
double NearestBoardRate(double x);

// The pre-divider p, multiplier m and divider d of the clock synthesiser that
// come closest to x with divisor a: x ~ m * 66666600 / (4 a p d). All three
// are 0 when no candidate comes closer than x (always so for x not positive
// or not finite).
void ClockDividerSearch(double x, int32_t a, int32_t* preDivider, int32_t* multiplier, int32_t* divider);

// The five clock results a mode reports, in the order it reports them.
struct BoardClockResults {
    int32_t multiplier;
    int32_t preDivider;
    int32_t divider;
    int32_t divisor;  // a
    int32_t fifth;    // 1 at a board start
};
constexpr int32_t BoardClockResultsBytes = 20;
// Writes the five words little-endian in their reported order (20 bytes).
void BoardClockResultsPut(void* out, const BoardClockResults& r);

// The divisor a of the divider search for a sample rate.
int32_t ClockDivisor(double sampleRate);

// The rate choice of every board start: SampleRate := the nearest board rate
// to the request, BoardRate := the same, then SampleRate capped (52083.29 while
// BoardTypeFlag is set, else 108000.0); the divider search for it. The board
// clock is set to SampleRate and BoardRate read back afterwards by the caller.
BoardClockResults BoardRateSelect(double requested);

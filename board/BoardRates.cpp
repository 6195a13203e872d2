/*
 * Chooses a board's sample rate from a request and finds synthesiser settings for it.
 * BoardRateSelect drives the rest: NearestBoardRate picks a table entry, passing the request
 * through SnapRate first while BoardTypeFlag is set, then ClockDivisor and ClockDividerSearch turn
 * the chosen rate into divider results. The choice is published in the two relaxed atomics
 * SampleRate and BoardRate, which are stored separately, so a reader on another thread can briefly
 * see one new and one old value.
 */
#include "board/BoardRates.h"

#include <cmath>

#include "core/Process.h"
#include "core/Wire.h"

// The initialiser must hold exactly BoardRateCount values: with fewer, the array would end in
// zeros that the nearest-rate scan would treat as real rates.
const double BoardRateTable[BoardRateCount] = {
    10000.0,          10016.015625,     10240.0,          10416.65625,      10850.68359375,   11025.0,
    11200.0,          11322.4524456522, 11837.109375,     12000.0,          12400.78125,      12500.0,
    12800.0,          13020.8203125,    13107.2,          13706.12664473685, 14000.0,         14400.0,
    14467.578125,     15000.0,          15318.61213235295, 16000.0,         16276.025390625,  16384.0,
    17361.09375,      18000.0,          18601.171875,     19200.0,          20000.0,          20032.03125,
    20480.0,          21701.3671875,    22050.0,          22400.0,          23674.21875,      24000.0,
    25000.0,          25600.0,          26041.640625,     26214.4,          27412.2532894737, 28000.0,
    28800.0,          28935.15625,      30000.0,          30637.2242647059, 32000.0,          32552.05078125,
    32768.0,          34722.1875,       36000.0,          37202.34375,      38400.0,          40000.0,
    40064.0625,       40960.0,          43402.734375,     44100.0,          44800.0,          47348.4375,
    48000.0,          50000.0,          51200.0,          52083.28125,      54000.0,          60000.0,
    65536.0,          70000.0,          75000.0,          80000.0,          81920.0,          90000.0,
    96000.0,          98304.0,          100000.0,         102400.0,         104857.6,         108000.0,
};

std::atomic<double> SampleRate{InitialSampleRate};
std::atomic<double> BoardRate{InitialSampleRate};

namespace {
constexpr double SnapFloor = 10000.0;
constexpr int SnapMinimumDivisor = 5;
constexpr double RateCapFlagged = 52083.29;
constexpr double RateCap = 108000.0;
constexpr double ReferenceClock = 66666600.0;
constexpr double SynthesisMin = 10000000.0;
constexpr double SynthesisMax = 1100000000.0;
constexpr int32_t MultiplierMax = 4000;
constexpr int32_t DividerMax = 1023;
}  // namespace

// Adding 0.5 before the floor rounds the quotient to the nearest n: 20000 gives 13.02, so n = 13
// and the result is 20032.03125. The two limits keep results between 10016.015625 (n = 26) and
// 52083.28125 (n = 5).
double SnapRate(double x) {
    // Checked before any division so that no infinity or NaN reaches the
    // conversion of n; m >= 10000 keeps n at most 26.
    double m = (std::isfinite(x) && x >= SnapFloor) ? x : SnapFloor;
    int n = int(std::floor(DivisorRateBase / m + 0.5));
    if (n < SnapMinimumDivisor) n = SnapMinimumDivisor;
    return DivisorRateBase / n;
}

double NearestBoardRate(double x) {
    if (!std::isfinite(x)) return BoardRateTable[0];
    double t = BoardTypeFlag.load(std::memory_order_relaxed) != 0 ? SnapRate(x) : x;
    double best = x;  // the unsnapped request, not t
    int bestIndex = 0;
    for (int i = 0; i < BoardRateCount; ++i) {
        double d = std::fabs(t - BoardRateTable[i]);
        // The strict comparison on an ascending table settles ties downwards: unsnapped, 44450
        // lies 350 from both 44100 and 44800 and gives 44100.
        if (d < best) {
            best = d;
            bestIndex = i;
        }
    }
    return BoardRateTable[bestIndex];
}

// Tries every allowed p and m, and for each pair only the rounded d, since for a fixed base the
// rate depends on d alone. Equal errors keep the first candidate found, that is the smallest p and
// then the smallest m.
void ClockDividerSearch(double x, int32_t a, int32_t* preDivider, int32_t* multiplier, int32_t* divider) {
    *preDivider = 0;
    *multiplier = 0;
    *divider = 0;
    // Nothing can beat a best error of x when x is not positive; an infinite
    // or NaN x, or a divisor that is not positive, would only feed NaN and
    // infinities into the divider conversion.
    if (!(x > 0.0) || !std::isfinite(x) || a <= 0) return;
    double bestError = x;
    // Keeps the reference divided by p at or above 800 kHz, which allows p up to 83.
    int32_t pMax = int32_t(std::floor(ReferenceClock / 800000.0));
    if (pMax > 255) pMax = 255;
    for (int32_t p = 1; p <= pMax; ++p) {
        // The limits on m keep m * ReferenceClock / p between SynthesisMin and SynthesisMax; for p
        // = 1 that leaves m from 2 to 16.
        int32_t mLow = int32_t(std::ceil(p * SynthesisMin / ReferenceClock));
        if (mLow < 2) mLow = 2;
        int32_t mHigh = int32_t(std::floor(p * SynthesisMax / ReferenceClock));
        if (mHigh > MultiplierMax) mHigh = MultiplierMax;
        for (int32_t m = mLow; m <= mHigh; ++m) {
            // Below 18 only even multipliers are candidates.
            if (m < 18 && (m & 1) != 0) continue;
            // For p = 1, m = 2 and a = 256 the base is 130208.203125; with x = 108000 the quotient
            // 1.21 rounds to d = 1, an error of about 22208 that later candidates can improve on.
            double base = double(m) * ReferenceClock / (4.0 * double(a) * double(p));
            // Range-checked as a double: a tiny x makes the quotient huge.
            double dd = std::floor(base / x + 0.5);
            // Written as a negated range test so that a NaN would be rejected too; it also keeps d
            // = 0 out of the division below.
            if (!(dd >= 1.0 && dd <= double(DividerMax))) continue;
            double error = std::fabs(x - base / dd);
            if (error < bestError) {
                bestError = error;
                *preDivider = p;
                *multiplier = m;
                *divider = int32_t(dd);
            }
        }
    }
}

void BoardClockResultsPut(void* out, const BoardClockResults& r) {
    uint8_t* b = static_cast<uint8_t*>(out);
    // The multiplier goes before the pre-divider, the reverse of the order of ClockDividerSearch's
    // output parameters.
    PutI32(b, r.multiplier);
    PutI32(b + 4, r.preDivider);
    PutI32(b + 8, r.divider);
    PutI32(b + 12, r.divisor);
    PutI32(b + 16, r.fifth);
}

int32_t ClockDivisor(double sampleRate) {
    // The thresholds sit 1 Hz above 108000 and 54000, so these two rates still take the larger
    // divisor: 108000 gives 256 and 54000 gives 512.
    if (sampleRate > 108001.0) return 128;
    if (sampleRate > 54001.0) return 256;
    return 512;
}

BoardClockResults BoardRateSelect(double requested) {
    double rate = NearestBoardRate(requested);
    SampleRate.store(rate, std::memory_order_relaxed);
    BoardRate.store(rate, std::memory_order_relaxed);
    double cap = BoardTypeFlag.load(std::memory_order_relaxed) != 0 ? RateCapFlagged : RateCap;
    if (cap < rate) {
        rate = cap;
        SampleRate.store(rate, std::memory_order_relaxed);
    }
    BoardClockResults r{0, 0, 0, ClockDivisor(rate), 1};
    ClockDividerSearch(rate, r.divisor, &r.preDivider, &r.multiplier, &r.divider);
    return r;
}

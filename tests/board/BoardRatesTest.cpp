/*
 * Checks the arithmetic that turns a requested sample rate into clock settings, stage by stage. A
 * request is mapped to an entry of BoardRateTable, directly or by way of SnapRate when
 * BoardTypeFlag is 1; ClockDivisor derives a divisor from that rate, and ClockDividerSearch finds
 * the three remaining factors. BoardRateSelect runs the whole chain and publishes the chosen rate
 * in SampleRate and BoardRate. Since those words and the flag are process-wide, the tests that
 * touch them use the RateWords fixture, and the others do without it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "board/BoardRates.h"
#include "core/Process.h"
#include "core/Wire.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Keeps the process-wide rate words as a test found them.
class RateWords : public ::testing::Test {
protected:
    // NearestBoardRate depends on BoardTypeFlag and BoardRateSelect also overwrites both rates, so
    // a test that skipped this save would leak its last case into whatever runs next in the
    // process.
    void SetUp() override {
        flag_ = BoardTypeFlag.load();
        sampleRate_ = SampleRate.load();
        boardRate_ = BoardRate.load();
    }
    void TearDown() override {
        BoardTypeFlag.store(flag_);
        SampleRate.store(sampleRate_);
        BoardRate.store(boardRate_);
    }

private:
    int32_t flag_ = 0;
    double sampleRate_ = 0.0;
    double boardRate_ = 0.0;
};

TEST(BoardRateTable, AscendingAndDivisorRatesAsStored) {
    for (int i = 1; i < BoardRateCount; ++i) EXPECT_LT(BoardRateTable[i - 1], BoardRateTable[i]) << i;
    // The divisor rates base / n for n = 5..26 and where they stand; those for
    // n = 17, 19 and 23 are stored rounded and must not be recomputed.
    const int index[22] = {63, 56, 51, 47, 43, 38, 34, 31, 29, 26, 24, 22, 20, 18, 15, 13, 10, 8, 7, 4, 3, 1};
    for (int n = 5; n <= 26; ++n) {
        // Larger n means a lower rate, so the indices fall as n grows: n = 5 gives 52083.28125 at
        // entry 63, n = 26 gives 10016.015625 at entry 1.
        double entry = BoardRateTable[index[n - 5]];
        if (n == 17 || n == 19 || n == 23) {
            EXPECT_NE(entry, DivisorRateBase / n) << n;
            EXPECT_NEAR(entry, DivisorRateBase / n, 1e-9) << n;
        } else {
            EXPECT_EQ(entry, DivisorRateBase / n) << n;
        }
    }
    EXPECT_EQ(BoardRateTable[15], 13706.12664473685);
    EXPECT_EQ(BoardRateTable[20], 15318.61213235295);
    // Entries 40 and 45 are twice entries 15 and 20, the rounded n = 19 and n = 17 rates, and
    // carry the same rounding.
    EXPECT_EQ(BoardRateTable[40], 27412.2532894737);
    EXPECT_EQ(BoardRateTable[45], 30637.2242647059);
    EXPECT_EQ(BoardRateTable[7], 11322.4524456522);
    EXPECT_EQ(BoardRateTable[0], 10000.0);
    EXPECT_EQ(BoardRateTable[77], 108000.0);
}

TEST(SnapRate, NearestDivisorRate) {
    struct Case {
        double x;
        double expected;
    };
    // The rate is DivisorRateBase / n with n rounded and held to 5..26. For 40000, 260416.40625 /
    // 40000 is about 6.51, so n = 7 and the result is 37202.34375. Zero, negative and non-finite
    // requests all end at n = 26.
    const Case cases[] = {
        {5000.0, DivisorRateBase / 26},  // below 10000 counts as 10000
        {10000.0, DivisorRateBase / 26},
        {40000.0, DivisorRateBase / 7},
        {52083.28125, DivisorRateBase / 5},
        {60000.0, DivisorRateBase / 5},  // n would be 4
        {1e12, DivisorRateBase / 5},
        {0.0, DivisorRateBase / 26},
        {-3.0, DivisorRateBase / 26},
        {NaN, DivisorRateBase / 26},
        {Inf, DivisorRateBase / 26},
        {-Inf, DivisorRateBase / 26},
    };
    for (const Case& c : cases) EXPECT_EQ(SnapRate(c.x), c.expected) << c.x;
}

TEST_F(RateWords, NearestBoardRateCases) {
    struct Case {
        int32_t flag;
        double x;
        double expected;
    };
    // The expectations fit a search that begins with entry 0 as its result and the signed request
    // as its best distance, and replaces them only for a strictly smaller distance. Hence ties
    // keep the lower entry, and -5 with flag 1 stays at 10000 although the snapped rate matches an
    // entry exactly. With flag 1 distances are measured from the snapped rate, not from the
    // request.
    const Case cases[] = {
        {0, 40000.0, 40000.0},
        {0, 40032.0, 40000.0},         // 32.0 against 32.0625
        {0, 40032.03125, 40000.0},     // the exact midpoint keeps the lower entry
        {0, 40032.0313, 40064.0625},
        {0, 10008.0078125, 10000.0},   // midpoint of the first two entries
        {0, 0.0, 10000.0},
        {0, -1.0, 10000.0},
        {0, -1e300, 10000.0},
        {0, 1e-300, 10000.0},
        {0, 200000.0, 108000.0},
        {0, 1e300, 10000.0},           // no entry is nearer than the request itself
        {0, NaN, 10000.0},
        {0, Inf, 10000.0},
        {0, -Inf, 10000.0},
        {1, 60000.0, 52083.28125},     // snapped with n raised to 5
        {1, 40000.0, 37202.34375},     // n = 7
        {1, 5000.0, 10016.015625},     // treated as 10000, n = 26
        {1, 0.0, 10000.0},             // the best distance starts at the request, 0
        {1, 1.0, 10016.015625},        // ... and at 1 the snapped rate is nearer
        {1, -5.0, 10000.0},
        {1, 108000.0, 52083.28125},
        {1, 15318.6, 15318.61213235295},  // a rounded divisor entry: nearest, not equal
        {1, NaN, 10000.0},
        {1, Inf, 10000.0},
    };
    for (const Case& c : cases) {
        BoardTypeFlag.store(c.flag);
        EXPECT_EQ(NearestBoardRate(c.x), c.expected) << "flag " << c.flag << " x " << c.x;
    }
}

TEST_F(RateWords, EveryEntryMapsToItself) {
    BoardTypeFlag.store(0);
    for (int i = 0; i < BoardRateCount; ++i) EXPECT_EQ(NearestBoardRate(BoardRateTable[i]), BoardRateTable[i]) << i;
}

struct DividerCase {
    double x;
    int32_t a, p, m, d;
};

std::vector<DividerCase> LoadDividerFixture() {
    std::vector<DividerCase> cases;
    std::ifstream in(std::string(VEXUM_TEST_DATA) + "/clock_divider.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        DividerCase c{};
        // The rate is read as text and converted by strtod, which also takes spellings such as
        // nan, inf and hexadecimal floats that stream extraction into a double does not reliably
        // accept.
        std::string x;
        // A line without all five fields is skipped, so blank lines and headings do no harm, but
        // neither does a damaged line raise an error.
        if (s >> x >> c.a >> c.p >> c.m >> c.d) {
            c.x = std::strtod(x.c_str(), nullptr);
            cases.push_back(c);
        }
    }
    return cases;
}

TEST(ClockDividerSearch, MatchesReferenceComputation) {
    std::vector<DividerCase> cases = LoadDividerFixture();
    // A fixture file that cannot be opened yields an empty vector, and the loop below would then
    // pass without checking a thing.
    ASSERT_GE(cases.size(), size_t(BoardRateCount));
    for (const DividerCase& c : cases) {
        int32_t p = -1, m = -1, d = -1;
        ClockDividerSearch(c.x, c.a, &p, &m, &d);
        EXPECT_EQ(p, c.p) << c.x << " a " << c.a;
        EXPECT_EQ(m, c.m) << c.x << " a " << c.a;
        EXPECT_EQ(d, c.d) << c.x << " a " << c.a;
    }
}

TEST(ClockDividerSearch, FortyKilohertz) {
    int32_t p = 0, m = 0, d = 0;
    ClockDividerSearch(40000.0, 512, &p, &m, &d);
    EXPECT_EQ(p, 39);
    EXPECT_EQ(m, 623);
    EXPECT_EQ(d, 13);
    // The factors combine as m * 66666600 / (4 * a * p * d). Here 623 * 66666600 / (4 * 512 * 39 *
    // 13) gives about 39999.857, so the nominal 40000 is approached, not hit.
    double rate = m * 66666600.0 / (4.0 * 512 * p) / d;
    EXPECT_NEAR(rate, 39999.857, 1e-3);
}

TEST(ClockDividerSearch, ResultsStayInTheSynthesiserRanges) {
    for (int i = 0; i < BoardRateCount; ++i) {
        double x = BoardRateTable[i];
        int32_t a = ClockDivisor(x);
        int32_t p = 0, m = 0, d = 0;
        ClockDividerSearch(x, a, &p, &m, &d);
        EXPECT_GE(p, 1) << x;
        EXPECT_LE(p, 83) << x;
        EXPECT_GE(d, 1) << x;
        EXPECT_LE(d, 1023) << x;
        EXPECT_GE(m, 2) << x;
        EXPECT_LE(m, 4000) << x;
        // Below 18 only even multipliers are allowed; 8, which the divisor rates use, is one of
        // them.
        if (m < 18) {
            EXPECT_EQ(m % 2, 0) << x;
        }
        double f = m * 66666600.0 / p;
        EXPECT_GE(f, 10e6) << x;
        EXPECT_LE(f, 1.1e9) << x;
        // A loose bound: the error must be smaller than the request itself, which only says that
        // the resulting rate lies strictly between 0 and 2x.
        EXPECT_LT(std::fabs(x - m * 66666600.0 / (4.0 * a * p) / d), x) << x;
    }
}

TEST(ClockDividerSearch, RequestsWithoutCandidateGiveZeros) {
    struct Case {
        double x;
        int32_t a;
    };
    const Case cases[] = {{0.0, 512}, {-40000.0, 512}, {NaN, 512}, {Inf, 512}, {-Inf, 256},
                          {1e-300, 512}, {5e-324, 128}, {40000.0, 0}, {40000.0, -512}};
    for (const Case& c : cases) {
        // Starting from 7 shows that the search writes zeros itself when it finds nothing, rather
        // than leaving the caller's values in place.
        int32_t p = 7, m = 7, d = 7;
        ClockDividerSearch(c.x, c.a, &p, &m, &d);
        EXPECT_EQ(p, 0) << c.x << " a " << c.a;
        EXPECT_EQ(m, 0) << c.x << " a " << c.a;
        EXPECT_EQ(d, 0) << c.x << " a " << c.a;
    }
}

TEST(ClockDivisor, Boundaries) {
    // Both limits are inclusive and sit 1 Hz above the round rate: 54001 still gives 512 and
    // 108001 still gives 256, while half a hertz more halves the divisor.
    const std::pair<double, int32_t> cases[] = {{10000.0, 512}, {54000.0, 512}, {54001.0, 512}, {54001.5, 256},
                                                {60000.0, 256}, {108000.0, 256}, {108001.0, 256}, {108001.5, 128}};
    for (const auto& [rate, a] : cases) EXPECT_EQ(ClockDivisor(rate), a) << rate;
}

TEST_F(RateWords, BoardStartSelection) {
    struct Case {
        int32_t flag;
        double request;
        double rate;
        BoardClockResults results;
    };
    // Results are listed as multiplier, preDivider, divider, divisor, fifth, so m comes before p,
    // unlike the output order of ClockDividerSearch. With flag 1 the divider equals n: 8 *
    // 66666600 / (4 * 512) is 260416.40625, and a fifth of that is 52083.28125.
    const Case cases[] = {
        {0, 40000.0, 40000.0, {623, 39, 13, 512, 1}},
        {0, 39990.0, 40000.0, {623, 39, 13, 512, 1}},
        {0, 200000.0, 108000.0, {569, 49, 7, 256, 1}},
        {0, NaN, 10000.0, {192, 25, 25, 512, 1}},
        {0, -1.0, 10000.0, {192, 25, 25, 512, 1}},
        {1, 60000.0, 52083.28125, {8, 1, 5, 512, 1}},  // the cap 52083.29 does not bite
        {1, 20000.0, 20032.03125, {8, 1, 13, 512, 1}},
    };
    for (const Case& c : cases) {
        BoardTypeFlag.store(c.flag);
        // 1.0 is no table rate, so a selection that failed to store either word would be caught
        // instead of passing on the previous case's value.
        SampleRate.store(1.0);
        BoardRate.store(1.0);
        BoardClockResults r = BoardRateSelect(c.request);
        EXPECT_EQ(SampleRate.load(), c.rate) << c.request;
        EXPECT_EQ(BoardRate.load(), c.rate) << c.request;
        EXPECT_EQ(r.multiplier, c.results.multiplier) << c.request;
        EXPECT_EQ(r.preDivider, c.results.preDivider) << c.request;
        EXPECT_EQ(r.divider, c.results.divider) << c.request;
        EXPECT_EQ(r.divisor, c.results.divisor) << c.request;
        EXPECT_EQ(r.fifth, 1) << c.request;
    }
}

TEST(BoardClockResults, ReportedOrderOnTheWire) {
    uint8_t out[BoardClockResultsBytes + 4];
    // The fill byte marks the four bytes behind the record; the last check finds them untouched,
    // so the writer stays within its 20 bytes.
    std::memset(out, 0xEE, sizeof out);
    BoardClockResultsPut(out, BoardClockResults{623, 39, 13, 512, 1});
    EXPECT_EQ(GetI32(out), 623);
    EXPECT_EQ(GetI32(out + 4), 39);
    EXPECT_EQ(GetI32(out + 8), 13);
    EXPECT_EQ(GetI32(out + 12), 512);
    EXPECT_EQ(GetI32(out + 16), 1);
    EXPECT_EQ(GetU32(out + 20), 0xEEEEEEEEu);
}

}  // namespace

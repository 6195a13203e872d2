/*
 * Checks a seeded integer generator with two output streams, and the table-driven Gaussian sampler
 * that draws from it, against fixed values and fixture records. Both streams advance one shared
 * generator object, so the order of calls is part of every expected sequence and a test reseeds
 * before it counts draws afresh. The Gaussian tables are built once and shared read-only. The
 * sampler is tested first with scripted draws, to pin each branch, then on the real generator
 * against a reference stream and against the moments of the normal distribution.
 */
#include "modes/random/RandomGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tests/random/Fixtures.h"

namespace {

using randomfixtures::Get;

const randomfixtures::Records& GeneratorRecords() {
    static const randomfixtures::Records r = randomfixtures::Read("generator.txt");
    return r;
}

const randomfixtures::Records& GaussianRecords() {
    static const randomfixtures::Records r = randomfixtures::Read("gaussian.txt");
    return r;
}

// The static object is filled in place on the first call, and later calls return the same tables
// without building them again.
const GaussianTables& Tables() {
    static GaussianTables t;
    static bool built = false;
    if (!built) {
        BuildGaussianTable(t);
        built = true;
    }
    return t;
}

// Calls Next for 'N' and Alt for 'A' along the pattern, repeated to count.
std::vector<uint32_t> Pattern(RandomGenerator& g, const std::string& pattern, int count) {
    // The generator is advanced by reference, so the caller's state moves on by count draws. With
    // the 11-letter pattern and 200 calls, the pattern runs 18 times and then stops after its
    // first two letters.
    std::vector<uint32_t> out;
    for (int n = 0; n < count; ++n)
        out.push_back(uint32_t(pattern[size_t(n) % pattern.size()] == 'N' ? RandomNext(g) : RandomNextAlt(g)));
    return out;
}

// The state fields are those right after seeding. next10000 is the 10000th first-stream value
// counted from a fresh seed, not from the end of pattern6.
struct Golden {
    uint32_t x0;
    uint32_t state1, index, state2;
    std::vector<uint32_t> pattern6;  // Next, Next, Alt, Next, Alt, Alt
    uint32_t next10000;
};

TEST(RandomGenerator, GoldenVectorsOfTheTwoSeeds) {
    const Golden cases[] = {
        {1, 761386273u, 21, 1795078386u, {448971087, 1814098701, 154553833, 217083232, 1566105856, 14661977}, 1778479543u},
        {0x12345678u, 3681980184u, 13, 888246027u, {872430246, 1267701127, 1733510296, 736899190, 999284125, 1989266875},
         981723817u},
    };
    for (const Golden& c : cases) {
        SCOPED_TRACE(c.x0);
        RandomGenerator g;
        RandomSeedFrom(g, c.x0);
        EXPECT_EQ(g.state1, c.state1);
        EXPECT_EQ(g.index, c.index);
        EXPECT_EQ(g.state2, c.state2);
        EXPECT_EQ(Pattern(g, "NNANAA", 6), c.pattern6);
        // The six pattern calls have already changed the state, so the count to 10000 must start
        // from a new seeding.
        RandomSeedFrom(g, c.x0);
        uint32_t v = 0;
        for (int n = 0; n < 10000; ++n) v = uint32_t(RandomNext(g));
        EXPECT_EQ(v, c.next10000);
    }
}

// Both streams refill one table through one index: a long interleaving, and
// the seeds at the ends of the range, against the independent reference.
TEST(RandomGenerator, InterleavedStreamsMatchTheReference) {
    const auto& r = GeneratorRecords();
    for (uint32_t x0 : {1u, 0x12345678u, 0xFFFFFFFFu, 0u}) {
        // Record keys use the seed in decimal: 0x12345678 is looked up as seed_305419896.
        const std::string s = std::to_string(x0);
        SCOPED_TRACE(s);
        RandomGenerator g;
        RandomSeedFrom(g, x0);
        const auto& seed = Get(r, "seed_" + s);
        ASSERT_EQ(seed.size(), 3u);
        EXPECT_EQ(g.state1, uint32_t(seed[0]));
        EXPECT_EQ(g.index, uint32_t(seed[1]));
        EXPECT_EQ(g.state2, uint32_t(seed[2]));
        const auto& table = Get(r, "table_" + s);
        ASSERT_EQ(table.size(), 32u);
        // The table is compared before any draw, because drawing refills its entries.
        for (int n = 0; n < 32; ++n) EXPECT_EQ(g.table[n], uint32_t(table[size_t(n)])) << n;
        const auto& want = Get(r, "interleaved_" + s);
        ASSERT_EQ(want.size(), 200u);
        const std::vector<uint32_t> got = Pattern(g, "NANNAAANNNA", 200);
        for (size_t n = 0; n < want.size(); ++n) ASSERT_EQ(got[n], uint32_t(want[n])) << "call " << n;
        RandomSeedFrom(g, x0);
        uint32_t v = 0;
        for (int n = 0; n < 10000; ++n) v = uint32_t(RandomNext(g));
        EXPECT_EQ(v, uint32_t(Get(r, "next10000_" + s).at(0)));
    }
}

TEST(RandomGenerator, ClockSeedStaysInRange) {
    RandomGenerator g;
    RandomSeed(g);
    // A clock seed has no fixed expected values, so only the rules are checked: the index stays
    // within the 32 table entries and neither stream returns a negative number.
    EXPECT_LT(g.index, 32u);
    for (int n = 0; n < 1000; ++n) {
        EXPECT_GE(RandomNext(g), 0);
        EXPECT_GE(RandomNextAlt(g), 0);
        ASSERT_LT(g.index, 32u);
    }
}

// The sampler's branches for scripted draws: which table, which side, and how
// many second-stream draws each takes.
TEST(GaussianSampler, BranchesAndSecondStreamDraws) {
    const GaussianTables& t = Tables();
    const float* G = t.GaussianTable;
    const float* T = t.GaussianTailTable;
    const uint32_t b = 0x12345678u;  // tail draw: entry 582, fraction 0x45678 / 2^19
    // The low 19 bits are the position between two entries and the bits above them the entry
    // number: here 0x45678 / 2^19 = 0.542 of the way from entry 582 to 583.
    const float fb = float(b & 0x7ffff) / 524288.0f;
    const float tailB = T[582] * (1.0f - fb) + T[583] * fb;
    const uint32_t last = 0x7ffc0000u;  // tail entry 4095, fraction 0.5: the polynomial
    // The last tail entry uses 0.2 f + 0.1 f^2 + 0.1 f^5 instead of a straight line. At f = 0.5
    // that adds 0.128125 to T[4095].
    const float tailLast = T[4095] + 0.2f * 0.5f + 0.1f * 0.25f + 0.1f * 0.03125f;
    struct Case {
        const char* name;
        uint32_t F;
        std::vector<uint32_t> alt;
        float want;
        size_t altUsed;
    };
    // The main table serves draws strictly between 7 x 2^19 = 0x380000 and 4089 x 2^19 =
    // 0x7fc80000; both bounds already belong to the tails. A draw of 0 takes one extra
    // second-stream value, whose bit 27 picks the side: 0x77ffffff has every lower bit set but not
    // that one, and goes to the lower tail.
    const Case cases[] = {
        {"main table, lowest", 0x380001u, {}, G[7] * (1.0f - 1.0f / 524288.0f) + G[8] * (1.0f / 524288.0f), 0},
        {"main table, highest", 0x7fc7ffffu, {}, G[4088] * (1.0f - 524287.0f / 524288.0f) + G[4089] * (524287.0f / 524288.0f), 0},
        {"main table, centre", 0x40000000u, {}, 0.0f, 0},
        {"upper tail bound", 0x7fc80000u, {b}, tailB, 1},
        {"upper tail, largest draw", 0x7fffffffu, {b}, tailB, 1},
        {"upper tail, last entry", 0x7fffffffu, {last}, tailLast, 1},
        {"lower tail bound", 0x380000u, {b}, -tailB, 1},
        {"lower tail, draw 1", 1u, {b}, -tailB, 1},
        {"zero draw, side bit set", 0u, {0x8000000u, b}, tailB, 2},
        {"zero draw, side bit clear", 0u, {0x77ffffffu, b}, -tailB, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<uint32_t> draws(c.alt.begin(), c.alt.end());
        size_t used = 0;
        // Running out of scripted draws returns 0 instead of reading an empty queue, while used
        // still counts the call, so a branch that draws too often shows up in the altUsed check.
        const float v = GaussianFromDraw(t, c.F, [&] {
            ++used;
            if (draws.empty()) return int32_t(0);
            const uint32_t d = draws.front();
            draws.pop_front();
            return int32_t(d);
        });
        // The match is exact, so even a rearranged interpolation that changes the last bit fails
        // here.
        EXPECT_EQ(v, c.want);
        EXPECT_EQ(used, c.altUsed);
    }
}

TEST(GaussianTables, MatchTheNormalQuantile) {
    const GaussianTables& t = Tables();
    const auto& main = Get(GaussianRecords(), "quantile_main");  // entries 1..4095
    const auto& tail = Get(GaussianRecords(), "quantile_tail");  // entries 0..4095
    ASSERT_EQ(main.size(), 4095u);
    ASSERT_EQ(tail.size(), 4096u);
    double worstMain = 0, worstTail = 0;
    // The main record starts at entry 1, hence the offset of one; the tail record starts at entry
    // 0.
    for (int i = 1; i < 4096; ++i) worstMain = std::max(worstMain, std::fabs(t.GaussianTable[i] - main[size_t(i - 1)]));
    for (int i = 0; i < 4096; ++i) worstTail = std::max(worstTail, std::fabs(t.GaussianTailTable[i] - tail[size_t(i)]));
    EXPECT_LT(worstMain, 2e-6);
    EXPECT_LT(worstTail, 5e-5);
    EXPECT_EQ(t.GaussianTable[2048], 0.0f);
    for (int j = 1; j <= 2048; ++j) ASSERT_EQ(t.GaussianTable[2048 - j], -t.GaussianTable[2048 + j]) << j;
    // The tail table starts where the main table's interpolation ends.
    EXPECT_EQ(t.GaussianTailTable[0], t.GaussianTable[4089]);
    // Extrapolated last entries stay beyond their neighbours.
    EXPECT_GT(t.GaussianTable[4096], t.GaussianTable[4095]);
    EXPECT_GT(t.GaussianTailTable[4096], t.GaussianTailTable[4095]);
    // The reference's own single-precision tables agree to rounding.
    const auto& pyMain = Get(GaussianRecords(), "python_main");
    const auto& pyTail = Get(GaussianRecords(), "python_tail");
    ASSERT_EQ(pyMain.size(), 4097u);
    ASSERT_EQ(pyTail.size(), 4097u);
    for (int i = 0; i < 4097; ++i) {
        // The centre entry is 0, where a purely relative tolerance would vanish, so 1e-12 is
        // added. The tail table starts well above 0 and needs no such term.
        ASSERT_NEAR(t.GaussianTable[i], pyMain[size_t(i)], 1e-6 * std::fabs(pyMain[size_t(i)]) + 1e-12) << i;
        ASSERT_NEAR(t.GaussianTailTable[i], pyTail[size_t(i)], 1e-6 * std::fabs(pyTail[size_t(i)])) << i;
    }
}

TEST(GaussianSampler, SeedOneMatchesTheReferenceStream) {
    const auto& want = Get(GaussianRecords(), "samples_1");
    ASSERT_EQ(want.size(), 2000u);
    RandomGenerator g;
    RandomSeedFrom(g, 1);
    // A wrong branch would also take the wrong number of second-stream draws, which moves the
    // shared state and shifts the samples after it.
    for (size_t n = 0; n < want.size(); ++n) ASSERT_NEAR(GaussianSample(g, Tables()), want[n], 1e-6) << n;
}

TEST(GaussianSampler, TenMillionSamplesAreStandardNormal) {
    RandomGenerator g;
    RandomSeedFrom(g, 0x5eed);
    const GaussianTables& t = Tables();
    const double edge = t.GaussianTable[4089];
    const int64_t count = 10'000'000;
    double s1 = 0, s2 = 0, s4 = 0;
    int64_t beyond = 0;
    for (int64_t n = 0; n < count; ++n) {
        const double x = GaussianSample(g, t);
        // One NaN or infinity would spoil the running sums for good, so the test stops at the
        // first.
        ASSERT_TRUE(std::isfinite(x));
        s1 += x;
        s2 += x * x;
        s4 += x * x * x * x;
        if (std::fabs(x) > edge) ++beyond;
    }
    const double mean = s1 / double(count);
    const double var = s2 / double(count) - mean * mean;
    // The seed is fixed, so the outcome repeats. The standard error of the mean is 1 / sqrt(10^7)
    // = 0.0003, well inside 0.002.
    EXPECT_NEAR(mean, 0.0, 0.002);
    EXPECT_NEAR(var, 1.0, 0.002);
    EXPECT_NEAR((s4 / double(count)) / (var * var), 3.0, 0.01);
    // Seven of the 4096 table steps lie beyond the edge on each side: 14 / 4096 = 0.00342, or
    // about 34180 of the ten million samples.
    EXPECT_NEAR(double(beyond) / double(count), 14.0 / 4096.0, 1.5e-4);
}

}  // namespace

// The reference spectrum and the limit profiles, in process against the
// values of data/make_reference_fixtures.py (numpy, written from the
// description of the commands).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/CommandWire.h"
#include "core/Wire.h"
#include "modes/random/Random.h"
#include "tests/random/Fixtures.h"

namespace {

using randomfixtures::Get;
using randomfixtures::Records;

constexpr float Stale = 7.0f;  // what the arrays hold before a command
constexpr int32_t Guard = 8;    // entries past N/2 that must stay untouched

const Records& Fixture() {
    static const Records r = randomfixtures::Read("reference.txt");
    return r;
}

// A control record with its reference and limit arrays (N/2 lines plus a
// guard that no command may write), as a control start leaves them.
struct Bench {
    std::unique_ptr<RandomControl> c = std::make_unique<RandomControl>();
    std::unique_ptr<RandomIO> io = std::make_unique<RandomIO>();
    std::vector<float> reference;
    std::vector<float> limits[2][RandomLimitSlots];

    Bench(double fs, int32_t n, float fmax) {
        c->io = io.get();
        io->sampleRate.store(fs);
        io->frameLength.store(n);
        c->MaximumFrequency.store(fmax);
        c->lines = n / 2;
        reference.assign(size_t(n / 2 + Guard), Stale);
        c->ReferenceProfile = reference.data();
        for (int side = 0; side < 2; ++side)
            for (int s = 0; s < RandomLimitSlots; ++s) {
                limits[side][s].assign(size_t(n / 2 + Guard), Stale);
                (side == 0 ? c->lowerSide : c->upperSide)[s].profile = limits[side][s].data();
            }
    }
    void ExpectGuardsKept() const {
        for (int32_t i = c->lines; i < c->lines + Guard; ++i) {
            EXPECT_EQ(reference[size_t(i)], Stale) << "reference written past N/2 at " << i;
            for (const auto& side : limits)
                for (const auto& slot : side) EXPECT_EQ(slot[size_t(i)], Stale) << "limit written past N/2 at " << i;
        }
    }
};

CommandHeader Header(uint32_t code, int32_t length, std::initializer_list<uint32_t> words) {
    CommandHeader h{};
    h.code = code;
    h.length = length;
    int i = 0;
    for (uint32_t w : words) h.words[i++] = w;
    return h;
}
uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
std::vector<char> Breakpoints(const std::vector<float>& f, const std::vector<float>& level, size_t bytes) {
    std::vector<char> p(std::max(bytes, 8 * f.size()), 0);
    for (size_t i = 0; i < f.size(); ++i) {
        PutF32(p.data() + 4 * i, f[i]);
        PutF32(p.data() + 4 * (f.size() + i), level[i]);
    }
    return p;
}

// One reference case of the fixture: its words and breakpoints.
struct ReferenceCase {
    double fs;
    int32_t n;
    float fmax, p0, p1;
    std::vector<float> f, level;
};
ReferenceCase LoadReference(const std::string& name) {
    const std::vector<double>& in = Get(Fixture(), "ref." + name + ".in");
    ReferenceCase r{};
    if (in.size() < 6) {
        ADD_FAILURE() << "no fixture for " << name;
        return r;
    }
    r.fs = in[0];
    r.n = int32_t(in[1]);
    r.fmax = float(in[2]);
    r.p0 = float(in[3]);
    r.p1 = float(in[4]);
    size_t count = size_t(in[5]);
    for (size_t i = 0; i < count; ++i) {
        r.f.push_back(float(in[6 + i]));
        r.level.push_back(float(in[6 + count + i]));
    }
    return r;
}

// 0x55AA2002 as the handler passes it: 16 bytes per breakpoint, the second
// half unread.
uint32_t Rebuild(Bench* b, const ReferenceCase& r) {
    std::vector<char> p = Breakpoints(r.f, r.level, 16 * r.f.size());
    CommandHeader h = Header(0x55AA2002u, int32_t(16 * r.f.size()), {Bits(r.p0), Bits(r.p1)});
    return RandomReferenceRebuild(b->c.get(), &h, p.data());
}

void ExpectProfile(const float* got, const std::vector<double>& want, int32_t lines) {
    ASSERT_EQ(want.size(), size_t(lines));
    for (int32_t m = 0; m < lines; ++m)
        EXPECT_NEAR(got[m], want[size_t(m)], 2e-6 * std::fabs(want[size_t(m)]) + 1e-30) << "line " << m;
}

void ExpectReference(const Bench& b, const std::string& name) {
    const std::vector<double>& out = Get(Fixture(), "ref." + name + ".out");
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(b.c->FirstControlLine.load(), int32_t(out[0]));
    EXPECT_EQ(b.c->LastControlLine.load(), int32_t(out[1]));
    EXPECT_NEAR(b.c->ReferenceSum.load(), out[2], 2e-6 * out[2]);
    EXPECT_NEAR(b.io->ReferenceCentroid.load(), out[3], 1e-5 * std::fabs(out[3]) + 1e-9);
    EXPECT_NEAR(b.io->ReferenceSpread.load(), out[4], 1e-5 * std::fabs(out[4]) + 1e-9);
    EXPECT_EQ(b.io->ReferenceTopFrequency.load(), out[5]);
    ExpectProfile(b.c->ReferenceProfile, Get(Fixture(), "ref." + name + ".profile"), b.c->lines);
    EXPECT_EQ(b.c->ReferencePending.load(), 1);
    EXPECT_EQ(b.io->ReferenceChanged.load(), 1);
    b.ExpectGuardsKept();
}

// The notes' worked example (Fs 2,048, N 1,024, (20, 0.01) to (80, 0.04):
// lines 9 to 41), several segments, a cap cutting the band, a band wholly
// above the cap, a falling pair, the one-line drop on either limit, floored
// breakpoints of 0 and below, and equal frequencies.
TEST(RandomReference, RebuildsTheProfileOfEveryCase) {
    for (const char* name : {"example", "nocap", "shaped", "capped", "above", "falling", "velocity",
                             "displacement", "floored", "flat"}) {
        SCOPED_TRACE(name);
        ReferenceCase r = LoadReference(name);
        Bench b(r.fs, r.n, r.fmax);
        EXPECT_EQ(Rebuild(&b, r), 1u);
        ExpectReference(b, name);
    }
}

TEST(RandomReference, WorkedExampleHasItsClosedFormLines) {
    ReferenceCase r = LoadReference("example");
    Bench b(r.fs, r.n, r.fmax);
    ASSERT_EQ(Rebuild(&b, r), 1u);
    EXPECT_EQ(b.c->FirstControlLine.load(), 9);
    EXPECT_EQ(b.c->LastControlLine.load(), 41);
    EXPECT_FLOAT_EQ(b.reference[9], 0.009f);  // clamped to the first level
    EXPECT_FLOAT_EQ(b.reference[25], 0.025f);
    EXPECT_FLOAT_EQ(b.reference[41], 0.04f);  // clamped to the last level
    EXPECT_EQ(b.reference[8], 0.0f);
    EXPECT_EQ(b.reference[42], 0.0f);
}

// A cap that is not a positive number (the word before the first configure,
// or one the host sent as 0, negative or not a number) is no cap.
TEST(RandomReference, CapThatIsNotPositiveIsNoCap) {
    ReferenceCase r = LoadReference("example");
    for (float fmax : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(fmax);
        Bench b(r.fs, r.n, fmax);
        EXPECT_EQ(Rebuild(&b, r), 1u);
        ExpectReference(b, "nocap");
    }
}

// Fewer than two breakpoints: every line 0, pending raised, status 1, and the
// band, the sum and the I/O figures as they were.
TEST(RandomReference, FewerThanTwoBreakpointsZeroTheProfileOnly) {
    for (size_t count : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(count);
        Bench b(2048.0, 1024, 1000.0f);
        b.c->FirstControlLine.store(9);
        b.c->LastControlLine.store(41);
        b.c->ReferenceSum.store(0.8f);
        ReferenceCase r{2048.0, 1024, 1000.0f, 1e20f, 1e20f, {}, {}};
        for (size_t i = 0; i < count; ++i) {
            r.f.push_back(50.0f);
            r.level.push_back(0.1f);
        }
        EXPECT_EQ(Rebuild(&b, r), 1u);
        for (int32_t m = 0; m < b.c->lines; ++m) ASSERT_EQ(b.reference[size_t(m)], 0.0f) << m;
        EXPECT_EQ(b.c->ReferencePending.load(), 1);
        EXPECT_EQ(b.io->ReferenceChanged.load(), 0);
        EXPECT_EQ(b.c->FirstControlLine.load(), 9);
        EXPECT_EQ(b.c->LastControlLine.load(), 41);
        EXPECT_EQ(b.c->ReferenceSum.load(), 0.8f);
        b.ExpectGuardsKept();
    }
}

// A breakpoint that is not a number would make every line and the sum NaN:
// the reference is refused and the one in force stays.
TEST(RandomReference, NonFiniteBreakpointIsRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> f, level;
    } cases[] = {
        {{20.0f, nan}, {0.01f, 0.04f}},
        {{inf, 80.0f}, {0.01f, 0.04f}},
        {{20.0f, 80.0f}, {0.01f, inf}},
        {{20.0f, 50.0f, 80.0f}, {0.01f, -inf, 0.04f}},
    };
    for (const Case& k : cases) {
        ReferenceCase good = LoadReference("example");
        Bench b(good.fs, good.n, good.fmax);
        ASSERT_EQ(Rebuild(&b, good), 1u);
        std::vector<float> before = b.reference;
        b.c->ReferencePending.store(0);
        b.io->ReferenceChanged.store(0);
        ReferenceCase bad = good;
        bad.f = k.f;
        bad.level = k.level;
        EXPECT_EQ(Rebuild(&b, bad), 0u);
        EXPECT_EQ(b.reference, before);
        EXPECT_EQ(b.c->FirstControlLine.load(), 9);
        EXPECT_EQ(b.c->LastControlLine.load(), 41);
        EXPECT_EQ(b.c->ReferencePending.load(), 0);
        EXPECT_EQ(b.io->ReferenceChanged.load(), 0);
        EXPECT_TRUE(std::isfinite(b.c->ReferenceSum.load()));
    }
}

// ---------------------------------------------------------------------------
// Limit slots

uint32_t LoadSlot(Bench* b, int32_t slot, int32_t count, int32_t side, int32_t enable, float flat,
                  const std::vector<float>& f, const std::vector<float>& level, int32_t length) {
    std::vector<char> p = Breakpoints(f, level, size_t(std::max(length, 0)));
    CommandHeader h = Header(0x55AA2022u, length,
                             {uint32_t(slot), uint32_t(count), uint32_t(side), uint32_t(enable), Bits(flat)});
    return RandomLimitSlotLoad(b->c.get(), &h, p.data());
}

// The ratio reference / limit per line against numpy, on both sides: a flat
// limit (the ratio is the reference over its level exactly), a sloped one,
// a limit of level 0 (every element 0, never infinite) and a narrow band.
TEST(RandomLimitSlot, ProfilesAreTheReferenceOverTheLimit) {
    struct Case {
        const char* name;
        const char* reference;
    } cases[] = {{"flat", "shaped"}, {"sloped", "shaped"}, {"zero", "example"}, {"narrow", "example"}};
    for (const Case& k : cases) {
        for (int32_t side : {0, 1}) {
            SCOPED_TRACE(std::string(k.name) + (side ? " lower" : " upper"));
            ReferenceCase r = LoadReference(k.reference);
            Bench b(r.fs, r.n, r.fmax);
            ASSERT_EQ(Rebuild(&b, r), 1u);
            const std::vector<double>& in = Get(Fixture(), std::string("lim.") + k.name + ".in");
            ASSERT_GE(in.size(), 3u);
            int32_t count = int32_t(in[0]);
            std::vector<float> f, level;
            for (int32_t i = 0; i < count; ++i) {
                f.push_back(float(in[3 + size_t(i)]));
                level.push_back(float(in[3 + size_t(count + i)]));
            }
            const int32_t slot = 2;
            EXPECT_EQ(LoadSlot(&b, slot, count, side, int32_t(in[1]), float(in[2]), f, level, 8 * count), 1u);
            const std::vector<double>& out = Get(Fixture(), std::string("lim.") + k.name + ".out");
            ASSERT_EQ(out.size(), 3u);
            const LimitSlot& s = (side ? b.c->lowerSide : b.c->upperSide)[slot];
            EXPECT_EQ(s.first.load(), int32_t(out[1]));
            EXPECT_EQ(s.last.load(), int32_t(out[2]));
            ExpectProfile(s.profile, Get(Fixture(), std::string("lim.") + k.name + ".profile"), b.c->lines);
            // The other side's slot is untouched.
            const LimitSlot& other = (side ? b.c->upperSide : b.c->lowerSide)[slot];
            EXPECT_EQ(other.profile[0], Stale);
            EXPECT_EQ(other.first.load(), 0);
            b.ExpectGuardsKept();
        }
    }
}

TEST(RandomLimitSlot, FlatValueOffAndRefusedCounts) {
    ReferenceCase r = LoadReference("example");
    const std::vector<float> f{10.0f, 200.0f}, level{0.5f, 0.5f};
    struct Case {
        const char* what;
        int32_t count, enable, length;
        uint32_t status;
        int32_t first, last;
        float element0;  // after the command
    } cases[] = {
        {"flat value", 0, 1, 0, 0, -1, -1, 0.25f},
        {"flat value disabled", 0, 0, 0, 0, 0, 0, 0.25f},
        {"one breakpoint", 1, 1, 8, 0, 5, 6, Stale},
        {"too many", 1026, 1, 8 * 1026, 0, 5, 6, Stale},
        {"negative count", -2, 1, 16, 0, 5, 6, Stale},
        {"payload shorter than the count", 2, 1, 15, 0, 5, 6, Stale},
        {"disabled", 2, 0, 16, 1, 0, 0, Stale},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bench b(r.fs, r.n, r.fmax);
        ASSERT_EQ(Rebuild(&b, r), 1u);
        LimitSlot& s = b.c->lowerSide[1];
        s.first.store(5);
        s.last.store(6);
        std::vector<float> ff = f, ll = level;
        ff.resize(size_t(std::max(k.count, 2)), 300.0f);
        ll.resize(size_t(std::max(k.count, 2)), 0.5f);
        EXPECT_EQ(LoadSlot(&b, 1, k.count, 1, k.enable, 0.25f, ff, ll, k.length), k.status);
        EXPECT_EQ(s.first.load(), k.first);
        EXPECT_EQ(s.last.load(), k.last);
        EXPECT_EQ(s.profile[0], k.element0);
        for (int32_t m = 1; m < b.c->lines; ++m) ASSERT_EQ(s.profile[m], Stale) << m;
    }
}

// A profile is the reference at load time; a later rebuild leaves it.
TEST(RandomLimitSlot, LaterReferenceDoesNotChangeAProfile) {
    ReferenceCase r = LoadReference("example");
    Bench b(r.fs, r.n, r.fmax);
    ASSERT_EQ(Rebuild(&b, r), 1u);
    ASSERT_EQ(LoadSlot(&b, 0, 2, 0, 1, 0.0f, {10.0f, 200.0f}, {0.5f, 0.5f}, 16), 1u);
    std::vector<float> before = b.limits[1][0];
    EXPECT_FLOAT_EQ(before[20], b.reference[20] / 0.5f);
    r.level = {0.1f, 0.1f};
    ASSERT_EQ(Rebuild(&b, r), 1u);
    EXPECT_EQ(b.limits[1][0], before);
}

}  // namespace

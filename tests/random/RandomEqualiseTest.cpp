// The equalisation steps against data/equalise.txt (numpy, written from the
// description by make_equalise_fixtures.py), and the rules around them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dsp/FFT.h"
#include "modes/random/RandomEqualise.h"
#include "tests/random/Fixtures.h"

namespace {

using randomfixtures::Get;
using randomfixtures::Records;

// The fixture file is read on the first call and stays loaded until the program ends, so
// references the tests take into it remain valid from one call to the next.
const Records& Data() {
    static const Records r = randomfixtures::Read("equalise.txt");
    return r;
}

// The records hold doubles while the equaliser works on float arrays. The narrowed copy belongs to
// the caller, who may let a function overwrite it without touching the shared records.
std::vector<float> Floats(const std::string& key) {
    const std::vector<double>& v = Get(Data(), key);
    return std::vector<float>(v.begin(), v.end());
}

// The tolerance scales with each expected value, so small lines are held as tightly as large ones.
// An expected 0 leaves only rel x 1e-30, in practice an exact match. A size mismatch ends this
// helper but not the calling test.
void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, double rel, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], rel * std::max(1e-30, double(std::fabs(want[k])))) << what << " line " << k;
}

TEST(RandomEqualise, GainUpdateMatchesTheLaw) {
    for (const char* name : {"full", "half", "linear", "tenth"}) {
        SCOPED_TRACE(name);
        const std::string key = std::string("upd.") + name;
        const std::vector<double>& in = Get(Data(), key + ".in");
        ASSERT_EQ(in.size(), 4u);
        // The .in record packs H, two numbers passed straight on and the linear flag, all as
        // doubles; H is cast back and the flag is compared with 0.0.
        const int32_t H = int32_t(in[0]);
        std::vector<float> G = Floats(key + ".G");
        std::vector<float> p[3], c[3];
        for (int i = 0; i < 3; ++i) {
            p[i] = Floats(key + ".p" + std::to_string(i));
            c[i] = Floats(key + ".c" + std::to_string(i));
        }
        std::vector<float> w = Floats(key + ".w");
        ASSERT_EQ(int32_t(G.size()), H);
        const float* power[3] = {p[0].data(), p[1].data(), p[2].data()};
        const float* control[3] = {c[0].data(), c[1].data(), c[2].data()};
        EqualiseGainUpdate(G.data(), power, control, w.data(), H, in[1], in[2], in[3] != 0.0);
        ExpectNear(G, Floats(key + ".out"), 2e-6, name);
    }
}

TEST(RandomEqualise, GainUpdateKeepsTheOldGainOnANonFiniteRatio) {
    // A frame with a NaN or infinite control line, or a zero control with a
    // zero noise floor, must not poison G.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // One case per line, with ones as the w argument: a NaN control, 1 / 0, a NaN power and 1 /
    // inf. The last must still move the gain, to 0.5 x 0.25 = 0.125.
    std::vector<float> G = {0.5f, 0.5f, 0.5f, 0.5f};
    std::vector<float> p0 = {1.0f, 1.0f, nan, 1.0f}, zero(4, 0.0f);
    std::vector<float> c0 = {nan, 0.0f, 1.0f, inf}, ones(4, 1.0f);
    const float* power[3] = {p0.data(), zero.data(), zero.data()};
    const float* control[3] = {c0.data(), zero.data(), zero.data()};
    for (bool linear : {false, true}) {
        // The update writes in place, so each mode needs its own copy. Reusing G would start the
        // second pass at 0.125 on the last line instead of 0.5.
        std::vector<float> g = G;
        EqualiseGainUpdate(g.data(), power, control, ones.data(), 4, 1.0, 0.0, linear);
        EXPECT_EQ(g[0], 0.5f);
        EXPECT_EQ(g[1], 0.5f);  // 1 / 0: infinite
        EXPECT_EQ(g[2], 0.5f);
        // 1 / inf = 0: a finite ratio, held by the clamp at a quarter.
        EXPECT_EQ(g[3], 0.125f);
    }
}

TEST(RandomEqualise, UpdateGainSequence) {
    for (const char* name : {"min1", "min01", "min0"}) {
        SCOPED_TRACE(name);
        // The first value of the record goes in as the last argument of every step; the values
        // after it are the expected results, frame by frame.
        const std::vector<double>& seq = Get(Data(), std::string("useq.") + name);
        ASSERT_GT(seq.size(), 1u);
        double u = 1.0;
        for (size_t i = 1; i < seq.size(); ++i) {
            // Each result is the next step's input, so an error in one frame carries into later
            // ones. Both levels are 1.0, which keeps the restart case out of this loop.
            u = EqualiseUpdateGainStep(u, 1.0f, 1.0f, seq[0]);
            EXPECT_NEAR(u, seq[i], 1e-12) << "frame " << i;
        }
    }
    // The I/O thread reaching less than the target starts the sequence again.
    double u = 0.1;
    EXPECT_NEAR(EqualiseUpdateGainStep(u, 0.5f, 1.0f, 0.1), 0.5, 1e-12);
    // u is still 0.1 here, since the call above did not store its result. The same start therefore
    // gives 0.5 when half the target is reached and 0.1 when all of it is.
    EXPECT_NEAR(EqualiseUpdateGainStep(u, 1.0f, 1.0f, 0.1), 0.1, 1e-12);
}

TEST(RandomEqualise, NotchesAreFilledKeepingThePower) {
    for (const char* name : {"vee", "shallow", "two", "edge"}) {
        SCOPED_TRACE(name);
        const std::vector<double>& in = Get(Data(), std::string("notch.") + name + ".in");
        ASSERT_GT(in.size(), 3u);
        // The three leading integers are arguments and the spectrum starts at index 3; the size
        // check above guarantees at least one line.
        std::vector<float> K(in.begin() + 3, in.end());
        const std::vector<float> before = K;
        EqualiseNotches(K.data(), int32_t(in[0]), int32_t(in[1]), int32_t(in[2]));
        ExpectNear(K, Floats(std::string("notch.") + name + ".out"), 1e-6, name);
        double p0 = 0.0, p1 = 0.0;
        for (size_t k = 0; k < K.size(); ++k) {
            // The sums of squares are kept in double so that float rounding does not use up the
            // 1e-5 tolerance.
            p0 += double(before[k]) * before[k];
            p1 += double(K[k]) * K[k];
        }
        EXPECT_NEAR(p1, p0, 1e-5 * p0);
    }
}

TEST(RandomEqualise, LevelSearch) {
    for (const char* name : {"raise", "above", "muted", "nosum"}) {
        SCOPED_TRACE(name);
        const std::string key = std::string("search.") + name;
        const std::vector<double>& in = Get(Data(), key + ".in");
        ASSERT_EQ(in.size(), 6u);
        std::vector<float> K = Floats(key + ".K"), J = Floats(key + ".J"), G = Floats(key + ".G");
        const int32_t H = int32_t(in[2]);
        // The search takes an already clamped band, so the raw first and last lines pass through
        // EqualiseClampBand with the same H that the search gets.
        EqualiseBand band = EqualiseClampBand(int32_t(in[0]), int32_t(in[1]), H);
        EqualiseReport r = EqualiseLevelSearch(K.data(), G.data(), J.data(), band, in[3], in[4], H, in[5] != 0.0);
        ExpectNear(K, Floats(key + ".outK"), 1e-6, "K");
        ExpectNear(G, Floats(key + ".outG"), 1e-6, "G");
        EXPECT_EQ(r.fault, uint32_t(Get(Data(), key + ".fault").at(0)));
        EXPECT_EQ(r.nonFinite, 0);
    }
}

TEST(RandomEqualise, LevelSearchOnAnEmptyBandIsAFault) {
    std::vector<float> K(16, 1.0f), J(16, 1.0f), G(16, 1.0f);
    // A first line of 0 is raised to 2, as the clamp test below shows, which puts it above a last
    // line of 0 and leaves the band empty.
    EqualiseBand band = EqualiseClampBand(0, 0, 16);  // a run before any reference
    EXPECT_TRUE(band.empty);
    EqualiseReport r = EqualiseLevelSearch(K.data(), G.data(), J.data(), band, 5000.0, 1.0, 16, false);
    EXPECT_EQ(r.fault, 0x10u);
    // The fault must leave the drive spectrum exactly as it was, hence the exact comparison.
    EXPECT_EQ(K, std::vector<float>(16, 1.0f));
}

TEST(RandomEqualise, BandEdges) {
    for (const char* name : {"rising", "falling", "top", "zero"}) {
        SCOPED_TRACE(name);
        const std::string key = std::string("edge.") + name;
        const std::vector<double>& in = Get(Data(), key + ".in");
        ASSERT_EQ(in.size(), 4u);
        std::vector<float> K = Floats(key + ".K");
        const int32_t H = int32_t(in[2]);
        EqualiseReport r = EqualiseBandEdges(K.data(), EqualiseClampBand(int32_t(in[0]), int32_t(in[1]), H), H, in[3]);
        ExpectNear(K, Floats(key + ".out"), 1e-6, name);
        EXPECT_EQ(r.fault, 0u);
    }
}

TEST(RandomEqualise, BandClampAndEdgesNeverLeaveTheSpectrum) {
    // A band kept from a larger N (first 0, last beyond H) stays inside.
    EqualiseBand b = EqualiseClampBand(0, 900, 64);
    EXPECT_EQ(b.first, 2);
    EXPECT_EQ(b.last, 63);
    EXPECT_FALSE(b.empty);
    std::vector<float> K(64 + 8, 1.0f);
    EqualiseBandEdges(K.data(), b, 64, 10.0);
    for (size_t k = 64; k < K.size(); ++k) EXPECT_EQ(K[k], 1.0f) << "written past H at " << k;
    EXPECT_TRUE(EqualiseClampBand(40, 30, 64).empty);
    // A NaN inside the band is written as 0, counted and reported.
    std::vector<float> N(32, 1.0f);
    N[10] = std::numeric_limits<float>::quiet_NaN();
    EqualiseReport r = EqualiseBandEdges(N.data(), EqualiseClampBand(5, 20, 32), 32, 10.0);
    EXPECT_EQ(N[10], 0.0f);
    EXPECT_EQ(r.nonFinite, 1);
    EXPECT_EQ(r.fault, 0x10u);
}

TEST(RandomEqualise, DriveFilterMatchesADirectTransformOfTheWindowedResponse) {
    for (const char* name : {"hannfull", "hannquarter", "rect"}) {
        SCOPED_TRACE(name);
        const std::string key = std::string("filt.") + name;
        const std::vector<double>& in = Get(Data(), key + ".in");
        ASSERT_EQ(in.size(), 2u);
        const int32_t N = int32_t(in[0]), M = int32_t(in[1]);
        std::vector<float> K = Floats(key + ".K"), w = Floats(key + ".w");
        FFTSetup* setupN = FFTCreate(N);
        FFTSetup* setup2N = FFTCreate(2 * N);
        // work is scratch for both calls and needs the larger size, 2N. h carries the result of
        // the first call into the second, so the order of the calls is fixed.
        std::vector<float> work(2 * N), h(N), filter(2 * N);
        EqualiseImpulseResponse(K.data(), N / 2, setupN, work.data(), h.data());
        float rms = 0.0f;
        EqualiseReport r = EqualiseDriveFilter(h.data(), w.data(), N, M, setup2N, work.data(), filter.data(), &rms);
        EXPECT_EQ(r.fault, 0u);
        EXPECT_NEAR(rms, Get(Data(), key + ".rms").at(0), 1e-5 * rms);
        std::vector<float> want = Floats(key + ".out");
        ASSERT_EQ(want.size(), filter.size());
        // Transform rounding errors follow the largest output, not each value, so the tolerance is
        // taken from the peak. A per-value tolerance as in ExpectNear would fail on entries close
        // to zero.
        double peak = 0.0;
        for (float v : want) peak = std::max(peak, double(std::fabs(v)));
        for (size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(filter[j], want[j], 1e-5 * peak) << "float " << j;
        FFTDestroy(setupN);
        FFTDestroy(setup2N);
    }
}

TEST(RandomEqualise, DriveFilterOfABrokenResponseIsSilentAndReported) {
    const int32_t N = 32;
    FFTSetup* setup2N = FFTCreate(2 * N);
    // filter starts at 7 and rms at 1, so the zeros expected below prove that the function wrote
    // them and did not merely return early.
    std::vector<float> h(N, 1.0f), w(N, 1.0f), work(2 * N), filter(2 * N, 7.0f);
    h[3] = std::numeric_limits<float>::infinity();
    float rms = 1.0f;
    EqualiseReport r = EqualiseDriveFilter(h.data(), w.data(), N, N, setup2N, work.data(), filter.data(), &rms);
    EXPECT_EQ(r.fault, 0x10u);
    EXPECT_EQ(r.nonFinite, 1);
    EXPECT_EQ(rms, 0.0f);
    for (float v : filter) EXPECT_EQ(v, 0.0f);
    FFTDestroy(setup2N);
}

TEST(RandomEqualise, RunStartFigures) {
    // A zero or broken reference rms gives a unit gain, never an infinite one.
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(EqualiseInitialGain(bad, 1.1920929e-7, 512), 1.0) << bad;
    const double lf = 1.1920929e-7;
    // With rms 0.5 the root is 10 x 1.1920929e-7 / 0.5 x 512 = 1.22e-3, and its square, the gain,
    // is about 1.49e-6.
    EXPECT_NEAR(EqualiseInitialGain(0.5, lf, 512), std::pow(10.0 * lf / 0.5 * 512, 2), 1e-20);
    // The rows fit N / M + 1, doubled when initial is set: 1024 / 256 + 1 = 5, then 10.
    struct { int32_t N, M; bool initial; int32_t frames; } settle[] = {
        {1024, 1024, false, 2}, {1024, 256, false, 5}, {1024, 1024, true, 4}, {1024, 256, true, 10},
    };
    for (auto& s : settle) EXPECT_EQ(EqualiseSettlingFrames(s.N, s.M, s.initial), s.frames) << s.N << "/" << s.M;
}

TEST(RandomEqualise, NoiseFloorCountsOnlyPositiveWeights) {
    const int32_t H = 8;
    std::vector<float> psd(H, 1e-6f);
    // The four inputs share one spectrum and equal scales, so only the weights can make them
    // differ.
    const float* psds[4] = {psd.data(), psd.data(), psd.data(), psd.data()};
    const double scale[4] = {1e-6, 1e-6, 1e-6, 1e-6};
    // A negative weight would make the root's argument negative (NaN floor).
    const float weights[4] = {1.0f, -5.0f, 0.0f, 0.0f};
    // The band 2 to 6 has five lines, and the line spacing 10 agrees with 160 / 16. These figures
    // make the first expected floor 1e-6.
    NoiseFloorInputs in{weights, scale, psds, EqualiseClampBand(2, 6, H), 10.0, 160.0, 16, 1.0, 1.0};
    double nf = EqualiseNoiseFloor(in);
    // a = sqrt(df x 5 lines x 1e-6) = 7.07e-3 (above the 1e-6 floor, below
    // 0.0626): floor = a^2 N / Fs / 5.
    EXPECT_NEAR(nf, 10.0 * 5e-6 * 16.0 / 160.0 / 5.0, 1e-12);
    // With no positive weight nothing is summed and a rests on its 1e-6 floor: 1e-12 x 16 / 160 /
    // 5 = 2e-14, small but still finite.
    const float none[4] = {-1.0f, 0.0f, 0.0f, 0.0f};
    in.weight = none;
    nf = EqualiseNoiseFloor(in);
    EXPECT_TRUE(std::isfinite(nf));
    EXPECT_NEAR(nf, 1e-12 * 16.0 / 160.0 / 5.0, 1e-20);
}

}  // namespace

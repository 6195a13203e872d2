// The replay drive correction in process, without threads. Reference values
// come from data/make_correction_fixtures.py (numpy and scipy, written from
// the description of the rules, not from this code).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "core/FaultLatch.h"
#include "core/Status.h"
#include "modes/replay/Replay.h"
#include "modes/replay/ReplayCorrection.h"

namespace {

constexpr double Pi = std::numbers::pi;

using Records = std::map<std::string, std::vector<double>>;

const Records& Fixture() {
    static const Records r = [] {
        Records out;
        std::ifstream in(std::string(VEXUM_TEST_DATA) + "/correction.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            std::string key, word;
            s >> key;
            std::vector<double>& v = out[key];
            while (s >> word) v.push_back(std::strtod(word.c_str(), nullptr));
        }
        return out;
    }();
    return r;
}

const std::vector<double>& Get(const std::string& key) {
    static const std::vector<double> none;
    auto it = Fixture().find(key);
    if (it == Fixture().end()) {
        ADD_FAILURE() << "no fixture record " << key;
        return none;
    }
    return it->second;
}

// A record that frees itself.
struct Correction {
    ReplayCorrection c{};
    Correction(int32_t N, int32_t F, double Fs, double highest = 0.0) {
        EXPECT_TRUE(ReplayCorrectionCreate(&c, N, F, Fs, 0, highest > 0.0 ? highest : Fs / 2));
    }
    ~Correction() { ReplayCorrectionFree(&c); }
    ReplayCorrection* operator->() { return &c; }
    ReplayCorrection* get() { return &c; }
};

// The buffer thread's reference frame: N samples, the last F new.
struct FrameFeed {
    std::vector<float> frame;
    int32_t F;
    FrameFeed(int32_t N, int32_t F) : frame(size_t(N), 0.0f), F(F) {}
    void Push(const float* fresh) {
        std::copy(frame.begin() + F, frame.end(), frame.begin());
        std::copy(fresh, fresh + F, frame.end() - F);
    }
};

TEST(ReplayCorrectionConvolution, OverlapAddEqualsOneDirectConvolution) {
    for (const char* name : {"whole", "quarter", "eighth64"}) {
        SCOPED_TRACE(name);
        const std::string key = std::string("conv.") + name;
        const std::vector<double>& in = Get(key + ".in");
        ASSERT_EQ(in.size(), 2u);
        const int32_t N = int32_t(in[0]), F = int32_t(in[1]);
        std::vector<float> spectrum(Get(key + ".spectrum").begin(), Get(key + ".spectrum").end());
        std::vector<float> stream(Get(key + ".stream").begin(), Get(key + ".stream").end());
        const std::vector<double>& want = Get(key + ".out");
        ASSERT_EQ(spectrum.size(), size_t(2 * N));
        ASSERT_EQ(stream.size() % size_t(F), 0u);
        FFTSetup* fft = FFTCreate(2 * N);
        std::vector<float> work(static_cast<size_t>(2 * N)), tail(static_cast<size_t>(2 * N), 0.0f),
            out(static_cast<size_t>(F));
        FrameFeed feed(N, F);
        double worst = 0.0, scale = 0.0;
        for (size_t k = 0; k * F < stream.size(); ++k) {
            feed.Push(stream.data() + k * F);
            ReplayFftConvolve(out.data(), spectrum.data(), feed.frame.data(), work.data(), tail.data(), F, N, fft);
            for (int32_t i = 0; i < F; ++i) {
                worst = std::max(worst, std::fabs(out[size_t(i)] - want[k * F + size_t(i)]));
                scale = std::max(scale, std::fabs(want[k * F + size_t(i)]));
            }
        }
        EXPECT_GT(scale, 1.0);
        EXPECT_LT(worst, 1e-5 * scale);
        FFTDestroy(fft);
    }
}

TEST(ReplayCorrectionConvolution, OpenLoopDelaysTheReferenceByHalfAFrameForEveryHop) {
    // The reference handed with a frame is the frame's oldest F samples; the
    // unity transfer function delays the drive N/2 behind it, and so must
    // open-loop replay, whatever the hop.
    const int32_t N = 64;
    for (int32_t F : {64, 32, 16, 8}) {
        SCOPED_TRACE(F);
        FrameFeed feed(N, F);
        std::vector<float> tail(static_cast<size_t>(N / 2), 0.0f), out(static_cast<size_t>(F));
        std::vector<float> reference, drive;
        for (int k = 0; k < 40; ++k) {
            std::vector<float> fresh(static_cast<size_t>(F));
            for (int32_t i = 0; i < F; ++i) fresh[size_t(i)] = float(k * F + i + 1);
            feed.Push(fresh.data());
            ReplayOpenLoopDelay(out.data(), feed.frame.data(), tail.data(), F, N);
            reference.insert(reference.end(), feed.frame.begin(), feed.frame.begin() + F);
            drive.insert(drive.end(), out.begin(), out.end());
        }
        for (size_t t = 0; t < drive.size(); ++t) {
            const float want = t >= size_t(N / 2) ? reference[t - N / 2] : 0.0f;
            ASSERT_EQ(drive[t], want) << "sample " << t;
        }
    }
}

TEST(ReplayCorrectionTaper, EdgeRollOffsAndExcludedBandMatchTheRules) {
    for (const char* name : {"a2", "a3", "rising", "falling", "topexcluded", "edgeatend", "broken"}) {
        SCOPED_TRACE(name);
        const std::string key = std::string("taper.") + name;
        const std::vector<double>& in = Get(key + ".in");
        ASSERT_EQ(in.size(), 6u);
        const int32_t a = int32_t(in[0]), c = int32_t(in[1]), d = int32_t(in[2]), b = int32_t(in[3]),
                      K = int32_t(in[4]);
        std::vector<float> m(Get(key + ".m").begin(), Get(key + ".m").end());
        const std::vector<double>& want = Get(key + ".out");
        ASSERT_EQ(m.size(), size_t(K));
        // One line past the K lines is watched: the excluded band's top
        // neighbour must never be read or written there.
        m.push_back(1e30f);
        ReplayTaperSpectrum(m.data(), a, c, d, b, K, float(in[5]));
        EXPECT_EQ(m[size_t(K)], 1e30f);
        EXPECT_EQ(m[0], 0.0f);
        for (int32_t j = 0; j < K; ++j) {
            if (std::isnan(want[size_t(j)])) {
                EXPECT_TRUE(std::isnan(m[size_t(j)])) << "line " << j;
                continue;
            }
            EXPECT_NEAR(m[size_t(j)], want[size_t(j)], 1e-6 * std::max(1.0, std::fabs(want[size_t(j)])))
                << "line " << j;
        }
    }
}

TEST(ReplayCorrectionBand, LinesFromTheEdges) {
    struct Case {
        const char* what;
        float edges[4];
        int32_t N;
        double Fs, highest;
        int32_t a, b, c, d, n;
        bool empty;
    };
    const float nan = std::nanf(""), inf = INFINITY;
    const Case cases[] = {
        // 0 Hz edges: a = 2; the excluded band collapses onto line 2.
        {"zero edges", {0, 0, 0, 0}, 1024, 10000, 2000, 2, 3, 2, 2, 1, false},
        // An upper edge above the highest controlled frequency: b = L - 1.
        {"upper above highest", {20, 5000, 0, 0}, 1024, 10000, 2000, 2, 204, 2, 2, 202, false},
        {"excluded inside", {20, 2000, 500, 600}, 1024, 10000, 2000, 2, 204, 51, 62, 49 + 142, false},
        // An excluded band above the band: c = b + 1, d = K - 1, nothing excluded.
        {"excluded above", {20, 1000, 3000, 4000}, 1024, 10000, 2000, 2, 103, 104, 511, 102, false},
        // Edges that are not numbers or infinite are held before conversion.
        {"not numbers", {nan, inf, -inf, nan}, 1024, 10000, 2000, 2, 204, 2, 2, 202, false},
        {"huge", {3e38f, -3e38f, 3e38f, 3e38f}, 1024, 10000, 2000, 203, 204, 205, 511, 2, false},
        // 11 a > 4 N and 10 b > 4 N.
        {"small N", {7, 7.5f, 0, 0}, 16, 16, 8, 5, 6, 2, 2, 2, false},
        // Lines below a are not corrected when the excluded band lies below it.
        {"excluded below lower", {100, 1000, 0, 0}, 1024, 10000, 2000, 10, 103, 2, 2, 94, false},
        // Everything excluded: n is forced to 1 and the band reported empty.
        {"all excluded", {20, 1000, 10, 1010}, 1024, 10000, 2000, 2, 103, 2, 511, 1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const int32_t L = ReplayControlledLines(k.highest, k.N, k.Fs);
        ReplayBandLines r = ReplayBandLinesFor(k.edges, k.N / k.Fs, L, k.N);
        EXPECT_EQ(r.a, k.a);
        EXPECT_EQ(r.b, k.b);
        EXPECT_EQ(r.c, k.c);
        EXPECT_EQ(r.d, k.d);
        EXPECT_EQ(r.n, k.n);
        EXPECT_EQ(r.empty, k.empty);
    }
}

TEST(ReplayCorrectionBand, EmptyBandLatchesTheNonFiniteFault) {
    FaultClearAtTestStart();
    Correction c(1024, 512, 10000);
    ReplayCorrectionControl p{{20, 1000, 10, 1010}, 2000, 20, 0, 0.01f, 0.01f, 2, 10, 1};
    ReplayCorrectionTakeControl(c.get(), p);
    EXPECT_EQ(FaultFlags.load() & FaultNonFinite, FaultNonFinite);
    EXPECT_DOUBLE_EQ(c->bandShare, 512.0);
    FaultClearAtTestStart();
}

TEST(ReplayCorrectionBand, PassLimitsFollowTheUpRate) {
    struct Case {
        double U;
        int32_t F;
        double Fs, gMax, gMin;
    };
    const double oneDb = std::pow(10.0, 1.0 / 20.0);
    const Case cases[] = {
        {0.0, 512, 10000, 1.0, 0.9},
        {-5.0, 512, 10000, 1.0, 0.9},
        {std::nan(""), 512, 10000, 1.0, 0.9},
        {INFINITY, 512, 10000, 1.0, 0.9},
        {20.0, 500, 10000, oneDb, 1.0 / oneDb},  // 1 dB per pass
        {10.0, 1024, 1024, std::pow(oneDb, 10.0), std::pow(oneDb, -10.0)},
    };
    for (const Case& k : cases) {
        double gMax = 0, gMin = 0;
        ReplayPassLimits(k.U, k.F, k.Fs, &gMax, &gMin);
        EXPECT_NEAR(gMax, k.gMax, 1e-9) << k.U;
        EXPECT_NEAR(gMin, k.gMin, 1e-9) << k.U;
    }
}

TEST(ReplayCorrectionPhase, WrapIsClosedFormForAnyValue) {
    struct Case {
        double x, ref;
    };
    const Case cases[] = {{0.5, 0.0}, {7.0, 0.0}, {-7.0, 0.0}, {3.2, 3.0}, {100.0, -2.0},
                          {1e30, 0.0}, {-3e38, 1.0}, {4.0, 1e3}};
    for (const Case& k : cases) {
        const double y = ReplayWrapNear(k.x, k.ref);
        EXPECT_LE(std::fabs(y - k.ref), Pi * (1 + 1e-12)) << k.x;
        if (std::fabs(k.x) < 1e6 && std::fabs(k.ref) < 1e6) {
            EXPECT_NEAR(std::remainder(y - k.x, 2 * Pi), 0.0, 1e-9) << k.x;
        }
    }
    EXPECT_EQ(ReplayWrapNear(std::nan(""), 1.0), 0.0);
    EXPECT_EQ(ReplayWrapNear(INFINITY, 0.0), 0.0);
}

}  // namespace

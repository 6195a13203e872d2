// The replay drive correction in process, without threads. Reference values
// come from data/make_correction_fixtures.py (numpy and scipy, written from
// the description of the rules, not from this code).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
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

// A spectrum given in natural line order (DC and Nyquist first, line j at
// 2j) moved into the layout the convolution keeps it in.
std::vector<float> InForwardLayout(const std::vector<float>& natural, const FFTSetup* fft) {
    std::vector<float> out(natural.size());
    out[0] = natural[0];
    out[1] = natural[1];
    for (int32_t j = 1; j < fft->points; ++j) {
        out[size_t(fft->BitReversed[j])] = natural[size_t(2 * j)];
        out[size_t(fft->BitReversed[j]) + 1] = natural[size_t(2 * j + 1)];
    }
    return out;
}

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
        spectrum = InForwardLayout(spectrum, fft);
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

TEST(ReplayCorrectionConvolution, APureDelayDelaysTheStreamAtEverySize) {
    // The spectrum of g times a delay of d samples (and the factor F/N that
    // the overlap of N/F frames takes back): the drive is the stream g times
    // as large, d samples behind the frames' oldest samples. Sizes from the
    // smallest transform to ones whose lines cross many tiles of the reorder.
    struct Case {
        int32_t N, F, d;
    };
    for (const Case& k : {Case{8, 2, 3}, Case{64, 16, 9}, Case{1024, 256, 37}, Case{4096, 4096, 1000},
                          Case{16384, 512, 5}}) {
        SCOPED_TRACE(k.N);
        const int32_t N = k.N, F = k.F, M = 2 * N;
        const double g = 0.75, scale = double(F) / N;
        std::vector<float> spectrum(static_cast<size_t>(M));
        spectrum[0] = float(g * scale);
        spectrum[1] = float(g * scale * ((k.d & 1) ? -1.0 : 1.0));
        for (int32_t j = 1; j < N; ++j) {
            const double theta = -2 * Pi * double(j) * k.d / M;
            spectrum[size_t(2 * j)] = float(g * scale * std::cos(theta));
            spectrum[size_t(2 * j + 1)] = float(g * scale * std::sin(theta));
        }
        FFTSetup* fft = FFTCreate(M);
        spectrum = InForwardLayout(spectrum, fft);
        std::vector<float> work(static_cast<size_t>(M)), tail(static_cast<size_t>(M), 0.0f),
            out(static_cast<size_t>(F));
        FrameFeed feed(N, F);
        std::vector<float> stream, drive;
        for (int32_t f = 0; f < 3 * N / F + 2; ++f) {
            std::vector<float> fresh(static_cast<size_t>(F));
            for (int32_t i = 0; i < F; ++i) fresh[size_t(i)] = float(std::sin(0.37 * double(f * F + i)));
            feed.Push(fresh.data());
            stream.insert(stream.end(), fresh.begin(), fresh.end());
            ReplayFftConvolve(out.data(), spectrum.data(), feed.frame.data(), work.data(), tail.data(), F, N, fft);
            drive.insert(drive.end(), out.begin(), out.end());
        }
        // Once every frame that overlaps a sample is in: drive[t] = g x
        // stream[t - (N - F) - d].
        double worst = 0.0;
        for (size_t t = size_t(2 * N); t < drive.size(); ++t)
            worst = std::max(worst, std::fabs(drive[t] - g * stream[t - size_t(N - F + k.d)]));
        EXPECT_LT(worst, 1e-4);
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
    ReplayCorrectionControl p{{20, 1000, 10, 1010}, 2000, 20, 0, 0.01f, 0.01f, 2, 10, 1, 0};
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


// A closed loop in process: the reference frame feeds the synthesis, the
// drive (times the requested level, as the I/O thread applies it) passes the
// plant of the fixture, and the reference reaches the measurement N/2 later,
// as the I/O thread delays it to line up with the response. The measurement
// of a frame's drive, response and reference comes `dead` frames later than
// the next frame's update (an output queue that they all wait in alike); the
// plant may add a delay of its own, which the reference is not delayed by.
struct Loop {
    Correction c;
    int32_t N, F, K;
    double Fs;
    double b[3], a[3];
    double z1 = 0, z2 = 0;
    FrameFeed feed;
    std::vector<float> refDelay;  // N/2 + F samples of the reference handed with the frames
    std::vector<float> drive, played, response, measuredRef, fresh;
    double level = 0.0;
    std::vector<double> taps = Plant("bandpass");
    std::vector<double> history = std::vector<double>(taps.size(), 0.0);
    uint64_t seed = 12345;
    bool first = true;
    struct Measured {
        std::vector<float> played, response, reference;
    };
    std::deque<Measured> queue;  // the frames on their way to the measurement
    std::deque<float> plantDelay;  // the plant's own delay line

    static const std::vector<double>& Plant(const char* k) { return Get(std::string("plant.") + k); }

    Loop(int32_t F_)
        : c(int32_t(Plant("in")[1]), F_, Plant("in")[0], 1800.0),
          N(int32_t(Plant("in")[1])),
          F(F_),
          K(N / 2),
          Fs(Plant("in")[0]),
          feed(N, F_),
          refDelay(static_cast<size_t>(N / 2), 0.0f),
          drive(static_cast<size_t>(F_)),
          played(static_cast<size_t>(F_)),
          response(static_cast<size_t>(F_)),
          measuredRef(static_cast<size_t>(F_)),
          fresh(static_cast<size_t>(F_)) {
        const std::vector<double>& ba = Plant("ba");
        for (int i = 0; i < 3; ++i) {
            b[i] = ba[size_t(i)];
            a[i] = ba[size_t(3 + i)];
        }
    }
    double Gauss() {
        // Sum of uniforms from a fixed generator: deterministic, near normal.
        double s = 0.0;
        for (int i = 0; i < 12; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            s += double(seed >> 11) / double(1ull << 53);
        }
        return s - 6.0;
    }
    void PlantDelay(int32_t samples) { plantDelay.assign(size_t(samples), 0.0f); }
    // Frames of silence ahead of the first measured one.
    void Dead(int32_t frames) {
        for (int32_t k = 0; k < frames; ++k)
            queue.push_back(Measured{std::vector<float>(size_t(F)), std::vector<float>(size_t(F)),
                                     std::vector<float>(size_t(F))});
    }
    void Start(double magnitudeGain, double phaseGain, double upRate) {
        ReplayCorrectionControl p{{20, 1000, 1900, 2000}, 1800, float(upRate), 0, float(magnitudeGain),
                                  float(phaseGain), 2.0f, 10.0f, 4.0f, 0.0f};
        ReplayCorrectionTakeControl(c.get(), p);
        ReplayCorrectionPrepare(c.get(), false, nullptr, nullptr, false);
        ReplayInitialLevelInputs in{4.0, 1.0, 1e-3, 100.0, 1.0, 1e-7};
        ReplayCorrectionInitialLevel(c.get(), in);
        ReplayCorrectionPlaybackBegin(c.get());
    }
    // One frame; answers the sums of squares of the measured reference and of
    // the control minus the measured reference.
    void Frame(double* refSq, double* errSq) {
        if (!first) {
            const Measured& q = queue.front();
            ReplayMeasureInputs m{};
            for (int ch = 0; ch < 4; ++ch) m.input[ch] = q.response.data();
            m.drive = q.played.data();
            m.reference = q.reference.data();
            m.weights[0] = 1.0f;
            ReplayCorrectionMeasure(c.get(), m);
            queue.pop_front();
        }
        ReplayUpdateInputs u{first, feed.frame.data(), level, level, true, Fs};
        ReplayUpdateResult r{};
        ReplayCorrectionUpdate(c.get(), u, &r);
        first = false;
        level = r.requestedLevel;
        for (float& x : fresh) {
            // Band-limited noise: white noise through the fixture's FIR.
            std::copy(history.begin() + 1, history.end(), history.begin());
            history.back() = Gauss();
            double y = 0.0;
            for (size_t t = 0; t < taps.size(); ++t) y += taps[t] * history[history.size() - 1 - t];
            x = float(4.0 * y);
        }
        feed.Push(fresh.data());
        ReplayCorrectionSynthesize(c.get(), feed.frame.data(), drive.data());
        for (int32_t i = 0; i < F; ++i) {
            played[size_t(i)] = float(drive[size_t(i)] * level);
            const double x = played[size_t(i)];
            const double y = b[0] * x + z1;
            z1 = b[1] * x - a[1] * y + z2;
            z2 = b[2] * x - a[2] * y;
            plantDelay.push_back(float(y));
            response[size_t(i)] = plantDelay.front();
            plantDelay.pop_front();
        }
        // The reference handed with this frame is the frame's oldest F.
        std::vector<float> line(refDelay);
        line.insert(line.end(), feed.frame.begin(), feed.frame.begin() + F);
        std::copy(line.begin(), line.begin() + F, measuredRef.begin());
        std::copy(line.begin() + F, line.end(), refDelay.begin());
        queue.push_back(Measured{played, response, measuredRef});
        for (int32_t i = 0; i < F; ++i) {
            *refSq += double(measuredRef[size_t(i)]) * measuredRef[size_t(i)];
            const double e = double(response[size_t(i)]) - measuredRef[size_t(i)];
            *errSq += e * e;
        }
    }
    // Time-domain error of control against the measured reference over
    // `frames` frames, relative to the reference RMS.
    double Error(int frames) {
        double r = 0.0, e = 0.0;
        for (int k = 0; k < frames; ++k) Frame(&r, &e);
        return std::sqrt(e / r);
    }
};

TEST(ReplayCorrectionLoop, ControlFollowsTheReferenceThroughAResonantPlant) {
    // A hop below N sees each change of the transfer function only over the
    // next N/F frames, and corrects every frame: it needs smaller gains.
    struct Case {
        int32_t F;
        double gain;
    };
    for (const Case& k : {Case{256, 0.3}, Case{64, 0.05}}) {
        const int32_t F = k.F;
        SCOPED_TRACE(F);
        Loop loop(F);
        loop.Start(k.gain, k.gain, 200.0);
        const int32_t perSecond = int32_t(loop.Fs / F);
        const double before = loop.Error(perSecond / 2);
        for (int s = 0; s < 6; ++s) loop.Error(perSecond);
        const double after = loop.Error(perSecond);
        // The time-domain error of control against reference falls by more
        // than ten within seven seconds.
        EXPECT_GT(before, 0.5);
        EXPECT_LT(after, 0.05) << "before " << before;
        EXPECT_TRUE(loop.c->tracking);
        EXPECT_TRUE(loop.c->levelOk);

        // The learned transfer function is the plant's inverse with the
        // delay of N/2: |TF| x |H| flat over the band, phase -angle(H) - pi j.
        const std::vector<double>& mag = Loop::Plant("mag");
        const std::vector<double>& phase = Loop::Plant("phase");
        const ReplayBandLines& band = loop.c->band;
        std::vector<double> db;
        double mean = 0.0;
        // Lines where the reference has its power (100 to 850 Hz).
        const int32_t lo = 8, hi = 52;
        ASSERT_LT(band.a, lo);
        ASSERT_GT(band.b, hi);
        for (int32_t j = lo; j <= hi; ++j) {
            db.push_back(20.0 * std::log10(loop.c->magnitude[j] * mag[size_t(j)]));
            mean += db.back();
        }
        mean /= double(db.size());
        double worstDb = 0.0, worstPhase = 0.0;
        for (double v : db) worstDb = std::max(worstDb, std::fabs(v - mean));
        for (int32_t j = lo; j <= hi; ++j) {
            const double want = -phase[size_t(j)] - Pi * j;
            worstPhase = std::max(worstPhase, std::fabs(std::remainder(loop.c->phase[j] - want, 2 * Pi)));
        }
        EXPECT_LT(worstDb, 0.5);
        EXPECT_LT(worstPhase, 0.15);
    }
}


// The same loop with its measurements a dead time behind: an update moves
// the correction toward the one the measured frame calls for, estimated
// from the correction that frame was made with, and converges at the gains
// that converge without the dead time, with a plant delay of its own too
// (a phase that runs through many turns over the band); the law that
// applies the measured ratio to the correction in force (lag 0) integrates
// across the dead time and, at those gains, swings ever wider instead.
TEST(ReplayCorrectionLoop, ADeadTimeConvergesAtTheGainsOfNone) {
    struct Case {
        int32_t F;
        double gain;
        int32_t dead;   // frames between an update and the measurement of its drive
        int32_t lag;    // what the correction is told
        int32_t delay;  // the plant's own, in samples (N is 256)
        bool converges;
    };
    const Case cases[] = {
        {64, 0.05, 40, 40, 0, true},  {64, 0.05, 40, 40, 40, true}, {64, 0.05, 40, 0, 0, false},
        {256, 0.3, 10, 10, 0, true},  {256, 0.3, 10, 10, 20, true}, {256, 0.3, 10, 0, 0, false},
        // Half the lag gets half way: still an integrator across the rest.
        {256, 0.3, 10, 5, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "F " << k.F << ", dead " << k.dead << ", lag " << k.lag << ", delay "
                                        << k.delay);
        Loop loop(k.F);
        ReplayCorrectionSetLag(loop.c.get(), k.lag);
        loop.Dead(k.dead);
        loop.PlantDelay(k.delay);
        loop.Start(k.gain, k.gain, 200.0);
        const int32_t perSecond = int32_t(loop.Fs / k.F);
        const double before = loop.Error(perSecond / 2);
        double worst = 0.0;
        for (int s = 0; s < 9; ++s) loop.Error(perSecond);
        for (int s = 0; s < 3; ++s) {
            const double e = loop.Error(perSecond);
            worst = std::isfinite(e) ? std::max(worst, e) : HUGE_VAL;
        }
        EXPECT_GT(before, 0.5);
        if (k.converges) {
            // Each of the last three seconds within 5 % of the reference.
            EXPECT_LT(worst, 0.05) << "before " << before;
            EXPECT_TRUE(loop.c->tracking);
        } else {
            EXPECT_GT(worst, 0.3) << "before " << before;
        }
    }
}

// A record with flat, equal control and reference spectra over every line,
// no noise, level OK: the next update tracks or re-estimates as set up.
struct Flat {
    Correction c;
    std::vector<float> frame;
    Flat(float controlOverReference) : c(256, 64, 4096.0, 1800.0), frame(256) {
        ReplayCorrectionControl p{{20, 1000, 0, 0}, 1800, 200, 0, 0.3f, 0.5f, 2.0f, 10.0f, 1.0f, 0.0f};
        ReplayCorrectionTakeControl(c.get(), p);
        const float power = controlOverReference * controlOverReference;
        for (int32_t j = 0; j < c->K; ++j) {
            c->inputAveraged[0][j] = power;
            c->referenceAveraged[j] = 1.0f;
            c->driveAveraged[j] = 1.0f;
            for (int k = 0; k < 3; ++k) {
                c->referenceInstant[k][j] = 1.0f;
                c->controlInstant[k][j] = power;
            }
        }
        c->noiseRms = 0.0;
        c->noisePerLine = 0.0;
        c->levelOk = true;
        c->previousPhaseError[0] = 0.0f;
        for (int32_t i = 0; i < 256; ++i) frame[size_t(i)] = float(std::sin(0.3 * i));
    }
    ReplayUpdateResult Update() {
        ReplayUpdateInputs u{false, frame.data(), 1.0, 1.0, true, 4096.0};
        ReplayUpdateResult r{};
        ReplayCorrectionUpdate(c.get(), u, &r);
        return r;
    }
};

TEST(ReplayCorrectionUpdateLaw, TrackingStartsOnlyWithinAFactorEightOfTheReference) {
    struct Case {
        float ratio;
        bool tracking;
    };
    // A control 8.5 times the reference before tracking started re-estimates.
    for (const Case& k : {Case{8.5f, false}, Case{7.5f, true}, Case{1.0f, true}, Case{0.1f, false}}) {
        SCOPED_TRACE(k.ratio);
        Flat f(k.ratio);
        ReplayUpdateResult r = f.Update();
        EXPECT_TRUE(r.updated);
        EXPECT_EQ(f.c->tracking, k.tracking);
        EXPECT_NEAR(f.c->controlRms / f.c->referenceRms, k.ratio, 1e-4);
        EXPECT_NEAR(r.levelRatio, std::min(1.0f, k.ratio), 1e-4);
    }
}

TEST(ReplayCorrectionUpdateLaw, PhaseStepsCarryTheLowLineFactor) {
    // No noise floor: every line takes the full phase gain p = 0.5. Lines 1
    // to 9 move by (j + 10) x 0.05 of it, from line 10 on by all of it; the
    // previous phase error shrinks by the same factors.
    Flat f(1.0f);
    const double p = 0.5, err = 0.2;
    for (int32_t j = 0; j < f.c->K; ++j) {
        f.c->phaseError[j] = float(err);
        f.c->previousPhaseError[j] = 1.0f;
    }
    f.Update();
    ASSERT_TRUE(f.c->tracking);
    for (int32_t j : {3, 5, 9, 10, 20, 41}) {
        const double x = j < 10 ? (j + 10) * 0.05 : 1.0;
        EXPECT_NEAR(f.c->previousPhaseError[j], 1.0 - x * p, 1e-6) << j;
        // The smoothing keeps a straight run of steps as it is (line 10 sits
        // at the bend, 2.5e-5 off).
        const double want = ((j & 1) ? Pi : 0.0) - err * x * p;
        EXPECT_NEAR(std::remainder(f.c->phase[j] - want, 2 * Pi), 0.0, 1e-4) << j;
    }
}

TEST(ReplayCorrectionUpdateLaw, SilentLinesBetweenUpdatedOnesAreInterpolated) {
    Flat f(1.0f);
    f.c->noisePerLine = 1e-6;
    for (int32_t j = 20; j <= 22; ++j)
        for (int k = 0; k < 3; ++k) f.c->referenceInstant[k][j] = 0.0f;
    f.c->magnitude[23] = 2.0f;
    f.Update();
    EXPECT_EQ(f.c->lineFlags[19], 1);
    EXPECT_EQ(f.c->lineFlags[23], 1);
    for (int32_t j = 20; j <= 22; ++j) EXPECT_EQ(f.c->lineFlags[j], 0) << j;
    // From line 19 (1.0) to 23 (2.0) in four steps, blended by the gain 0.3.
    EXPECT_NEAR(f.c->magnitude[20], 1.0 + 0.3 * 0.25, 1e-4);
    EXPECT_NEAR(f.c->magnitude[21], 1.0 + 0.3 * 0.50, 1e-4);
    // Line 22 is then smoothed toward line 23.
    EXPECT_NEAR(f.c->magnitude[22], 0.99 * (1.0 + 0.3 * 0.75) + 0.005 * (1.0 + 0.3 * 0.5 + 2.0), 1e-4);
}

// A run of silent lines between two updated ones is bridged only when it is
// shorter than 10 lines; a longer run keeps every line as it was, its last
// lines too.
TEST(ReplayCorrectionUpdateLaw, OnlyGapsOfFewerThanTenLinesAreInterpolated) {
    struct Case {
        int32_t gap;
        bool bridged;
    };
    for (const Case& k : {Case{3, true}, Case{9, true}, Case{10, false}, Case{15, false}}) {
        SCOPED_TRACE(k.gap);
        Flat f(1.0f);
        f.c->noisePerLine = 1e-6;
        const int32_t first = 20, e = first + k.gap;  // silent lines first..e-1, line e updated
        ASSERT_LE(e, f.c->band.b);
        for (int32_t j = first; j < e; ++j)
            for (int r = 0; r < 3; ++r) f.c->referenceInstant[r][j] = 0.0f;
        f.c->magnitude[e] = 2.0f;
        f.Update();
        ASSERT_EQ(f.c->lineFlags[first - 1], 1);
        ASSERT_EQ(f.c->lineFlags[e], 1);
        // Bridged: from line first - 1 (1.0) to line e (2.0) in gap + 1
        // steps, blended by the gain 0.3. A straight run passes the smoothing
        // as it is; the gap's last line, next to line e, is left out.
        const double step = 1.0 / (k.gap + 1);
        for (int32_t j = first; j < e - 1; ++j) {
            const double want = k.bridged ? 1.0 + 0.3 * step * (j - first + 1) : 1.0;
            EXPECT_NEAR(f.c->magnitude[j], want, 1e-5) << "line " << j;
        }
        if (!k.bridged) {
            EXPECT_NEAR(f.c->magnitude[e - 1], 0.99 + 0.005 * (1.0 + 2.0), 1e-5);
        }
    }
}

TEST(ReplayCorrectionUpdateLaw, UpRateZeroLimitsEachPassToTenPercent) {
    // g_max 1.0 and g_min 0.9: a control far above the reference lowers
    // each line by 10 % at most; lines far outside the band decay by 0.9.
    Flat f(4.0f);
    ReplayCorrectionControl p{{20, 1000, 0, 0}, 1800, 0, 0, 1.0f, 0.0f, 2.0f, 10.0f, 1.0f, 0.0f};
    ReplayCorrectionTakeControl(f.c.get(), p);
    f.c->tracking = true;
    for (int32_t j = 0; j < f.c->K; ++j) f.c->magnitude[j] = 1.0f;
    f.Update();
    for (int32_t j = 10; j < 60; ++j) EXPECT_NEAR(f.c->magnitude[j], 0.9, 1e-5) << j;
    const int32_t far = f.c->band.b + 10;
    EXPECT_NEAR(f.c->magnitude[far], 0.9, 1e-6);
    f.Update();
    EXPECT_NEAR(f.c->magnitude[30], 0.81, 1e-5);
    EXPECT_NEAR(f.c->magnitude[far], 0.81, 1e-6);
}

TEST(ReplayCorrectionFailures, InitialLevelFallsBackAndCounts) {
    struct Case {
        const char* what;
        bool upload;
        float fill;            // magnitude on every line before the set-up
        double sourcePeak, noiseFloor, driveLimit;
        int failures;
        bool levelOk;
        int32_t settling;
        double gain;
    };
    const Case cases[] = {
        // A silent source and no noise floor: nothing to scale to.
        {"silent source", false, 1.0f, 0.0, 0.0, 100.0, 1, false, 2, 0.1},
        // No magnitude left in the band.
        {"zero magnitudes", false, 0.0f, 4.0, 1e-3, 100.0, 1, false, 2, 0.1},
        // A loaded transfer function scaled to nothing by a drive limit of 0.
        {"loaded, no drive limit", true, 1.0f, 4.0, 1e-3, 0.0, 1, false, 2, 0.1},
        {"loaded", true, 1.0f, 4.0, 1e-3, 100.0, 0, true, 6, 1.0},
        {"existing", false, 1.0f, 4.0, 1e-3, 100.0, 0, false, 2, 0.1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Correction c(256, 64, 4096.0, 1800.0);
        ReplayCorrectionControl p{{20, 1000, 0, 0}, 1800, 20, 0, 0.3f, 0.3f, 2.0f, 10.0f, 1.0f, 0.0f};
        ReplayCorrectionTakeControl(c.get(), p);
        std::vector<float> upMag(128, k.fill), upPhase(128, 0.0f);
        for (int32_t j = 0; j < c->K; ++j) c->magnitude[j] = k.fill;
        EXPECT_EQ(ReplayCorrectionPrepare(c.get(), false, upMag.data(), upPhase.data(), k.upload), k.upload);
        const uint32_t before = StatRead(StatReplayCorrectionA);
        ReplayInitialLevelInputs in{k.sourcePeak, 1.0, k.noiseFloor, k.driveLimit, 1.0, 1e-7};
        const double gain = ReplayCorrectionInitialLevel(c.get(), in);
        EXPECT_EQ(int(StatRead(StatReplayCorrectionA) - before), k.failures);
        EXPECT_EQ(c->levelOk, k.levelOk);
        EXPECT_EQ(c->settling, k.settling);
        EXPECT_DOUBLE_EQ(gain, k.gain);
        EXPECT_EQ(c->previousPhaseError[0], ReplayPhaseSentinel);
        EXPECT_EQ(c->preparation, ReplayPrepareNext);
        for (int32_t j = 0; j < c->K; ++j) ASSERT_TRUE(std::isfinite(c->magnitude[j]) && c->magnitude[j] >= 0) << j;
    }
}

TEST(ReplayCorrectionFailures, ReestimationWithoutNoiseOrPowerKeepsTheLine) {
    // No noise floor left (noise power per line 0) and, at the band's top
    // line (which the smoothing leaves alone), neither control nor drive
    // power: the estimate there would be 0/0. It counts as a correction
    // failure and the line keeps its level instead of collapsing to 1e-10.
    Flat f(8.5f);
    const int32_t b = f.c->band.b;
    f.c->inputAveraged[0][b] = 0.0f;
    f.c->driveAveraged[b] = 0.0f;
    const uint32_t before = StatRead(StatReplayCorrectionA);
    ReplayUpdateResult r = f.Update();
    EXPECT_TRUE(r.updated);
    EXPECT_FALSE(f.c->tracking);
    EXPECT_GE(StatRead(StatReplayCorrectionA) - before, 1u);
    for (int32_t j = 0; j < f.c->K; ++j)
        ASSERT_TRUE(std::isfinite(f.c->magnitude[j]) && f.c->magnitude[j] >= 0.0f) << j;
    EXPECT_GT(f.c->magnitude[b], 0.5 * f.c->magnitude[b - 1]);
    EXPECT_LT(f.c->magnitude[b], 2.0 * f.c->magnitude[b - 1]);
    EXPECT_TRUE(std::isfinite(r.requestedLevel) && r.requestedLevel > 0.0f);
}

// An impulse response whose energy is not finite latches the fault and
// counts it, but keeps the convolution and level of the last good update:
// the drive goes on from them while the fault ramps it down, never a cut.
TEST(ReplayCorrectionFailures, NonFiniteImpulseEnergyKeepsTheLastConvolution) {
    FaultClearAtTestStart();
    Correction c(256, 64, 4096.0, 1800.0);
    for (int32_t j = 0; j < c->K; ++j) c->magnitude[j] = 1.0f;
    c->freeze = 1;
    std::vector<float> frame(256);
    for (int32_t i = 0; i < 256; ++i) frame[size_t(i)] = float(std::sin(0.3 * i) + 0.5 * std::sin(1.1 * i));
    ReplayUpdateInputs u{true, frame.data(), 0.0, 0.0, false, 4096.0};
    ReplayUpdateResult good{};
    ReplayCorrectionUpdate(c.get(), u, &good);
    ASSERT_EQ(FaultFlags.load() & FaultNonFinite, 0u);
    ASSERT_GT(good.requestedLevel, 0.0f);
    const std::vector<float> convolution(c->convolution, c->convolution + 2 * c->N);

    for (int32_t j = 0; j < c->K; ++j) c->magnitude[j] = 3e38f;
    const uint32_t before = StatRead(StatNonFinite);
    ReplayUpdateResult r{};
    ReplayCorrectionUpdate(c.get(), u, &r);
    EXPECT_TRUE(r.rebuilt);
    EXPECT_GE(StatRead(StatNonFinite) - before, 1u);
    EXPECT_EQ(FaultFlags.load() & FaultNonFinite, FaultNonFinite);
    EXPECT_EQ(r.requestedLevel, good.requestedLevel);
    for (int32_t i = 0; i < 2 * c->N; ++i) ASSERT_EQ(c->convolution[i], convolution[size_t(i)]) << i;
    std::vector<float> drive(64, 0.0f);
    ReplayCorrectionSynthesize(c.get(), frame.data(), drive.data());
    double energy = 0.0;
    for (float x : drive) {
        ASSERT_TRUE(std::isfinite(x));
        energy += double(x) * x;
    }
    EXPECT_GT(energy, 0.0) << "the drive goes on from the last good convolution";
    FaultClearAtTestStart();
}

TEST(ReplayCorrectionOpenLoop, UnityDelayedReferenceAtLevelOne) {
    // Open-loop replay puts the reference on the drive unchanged: the level
    // the I/O thread ramps to is 1.0, and the drive is the reference N/2 late.
    Correction c(64, 16, 4096.0, 1800.0);
    ReplayCorrectionPrepare(c.get(), true, nullptr, nullptr, false);
    EXPECT_EQ(c->freeze, 1);
    ReplayInitialLevelInputs in{4.0, 1.0, 1e-3, 100.0, 1.0, 1e-7};
    EXPECT_DOUBLE_EQ(ReplayCorrectionInitialLevel(c.get(), in), 1.0);
    EXPECT_TRUE(c->levelOk);
    FrameFeed feed(64, 16);
    std::vector<float> reference, drive, out(16), fresh(16);
    for (int k = 0; k < 12; ++k) {
        for (int i = 0; i < 16; ++i) fresh[size_t(i)] = float(k * 16 + i + 1);
        feed.Push(fresh.data());
        ReplayUpdateInputs u{k == 0, feed.frame.data(), 1.0, 1.0, true, 4096.0};
        ReplayUpdateResult r{};
        ReplayCorrectionUpdate(c.get(), u, &r);
        EXPECT_EQ(r.requestedLevel, 1.0f);
        ReplayCorrectionSynthesize(c.get(), feed.frame.data(), out.data());
        reference.insert(reference.end(), feed.frame.begin(), feed.frame.begin() + 16);
        drive.insert(drive.end(), out.begin(), out.end());
    }
    for (size_t t = 32; t < drive.size(); ++t) ASSERT_EQ(drive[t], reference[t - 32]) << t;
}

// A closed-loop run after an open-loop one starts from unity with the
// half-frame delay, as a first run does: preparing it from the open loop's
// zero-phase response would put the impulse where the peak window erases it,
// and the requested level (and with it the drive) would all but vanish.
TEST(ReplayCorrectionOpenLoop, AClosedLoopRunAfterItStartsFromUnity) {
    Correction fresh(64, 16, 4096.0, 1800.0), after(64, 16, 4096.0, 1800.0);
    ReplayCorrectionControl p{{200, 1500, 1900, 2000}, 1800, 20.0f, 0, 0.3f, 0.3f, 2.0f, 10.0f, 1.0f, 0.0f};
    std::vector<float> frame(64);
    for (int i = 0; i < 64; ++i) frame[size_t(i)] = float(std::sin(0.7 * i) + 0.5 * std::sin(2.1 * i));
    ReplayUpdateResult r[2]{};
    Correction* runs[2] = {&fresh, &after};
    for (int k = 0; k < 2; ++k) {
        ReplayCorrection* c = runs[k]->get();
        ReplayCorrectionTakeControl(c, p);
        if (k == 1) ReplayCorrectionPrepare(c, true, nullptr, nullptr, false);
        ReplayCorrectionPrepare(c, false, nullptr, nullptr, false);
        ReplayInitialLevelInputs in{4.0, 1.0, 1e-3, 100.0, 1.0, 1e-7};
        ReplayCorrectionInitialLevel(c, in);
        ReplayUpdateInputs u{true, frame.data(), 1.0, 1.0, true, 4096.0};
        ReplayCorrectionUpdate(c, u, &r[k]);
    }
    ASSERT_GT(r[0].requestedLevel, 0.0f);
    EXPECT_NEAR(r[1].requestedLevel / r[0].requestedLevel, 1.0, 1e-4);
    for (int32_t j = 0; j < 32; ++j) {
        EXPECT_FLOAT_EQ(after->magnitude[j], fresh->magnitude[j]) << j;
        EXPECT_FLOAT_EQ(after->phase[j], fresh->phase[j]) << j;
    }
}

TEST(ReplayCorrectionSpectra, LinesBelowTheControlledCountOnly) {
    Correction c(64, 16, 4096.0, 1000.0);  // L = ceil(1000 x 64 / 4096) = 16
    for (int ch = 0; ch < 4; ++ch)
        for (int32_t j = 0; j < c->K; ++j) c->inputAveraged[ch][j] = float(ch + 1);
    for (int32_t j = 0; j < c->K; ++j) {
        c->referenceAveraged[j] = 5.0f;
        c->driveAveraged[j] = 6.0f;
        c->magnitude[j] = 7.0f;
        c->phase[j] = 8.0f;
    }
    std::vector<float> out(8 * 32, -1.0f);
    ReplayCorrectionSpectra(c.get(), out.data(), 3);
    for (int s = 0; s < 8; ++s)
        for (int32_t j = 0; j < 32; ++j) {
            const float want = s == 3 || j >= 16 ? 0.0f : float(s + 1);
            ASSERT_EQ(out[size_t(s * 32 + j)], want) << "spectrum " << s << " line " << j;
        }
}

TEST(ReplayCorrectionMeasure, PowersPhaseErrorAndTheControlChannel) {
    // A tone on line 8 of the reference; channel 2 answers it 5 samples late
    // and twice as large. The control channel is the last weighted one and
    // stays when no channel is weighted.
    const int32_t N = 64, F = 64;
    Correction c(N, F, 6400.0, 3000.0);
    std::vector<float> ref(N), late(N), zero(N, 0.0f), drive(N, 0.5f);
    for (int32_t i = 0; i < N; ++i) {
        ref[size_t(i)] = float(std::cos(2 * Pi * 8 * i / N));
        late[size_t(i)] = float(2.0 * std::cos(2 * Pi * 8 * (i - 5) / N));
    }
    ReplayMeasureInputs m{{zero.data(), zero.data(), late.data(), zero.data()}, drive.data(), ref.data(),
                          {1.0f, 0.0f, 0.5f, 0.0f}};
    ReplayCorrectionMeasure(c.get(), m);
    EXPECT_EQ(c->controlChannel, 2);
    EXPECT_NEAR(c->inputAveraged[2][8] / c->referenceAveraged[8], 4.0, 1e-3);
    // The control lags by 5 samples: its phase is 2 pi 8 x 5 / N behind.
    EXPECT_NEAR(c->phaseError[8], -2 * Pi * 8 * 5 / N + 2 * Pi, 1e-3);
    EXPECT_NEAR(c->driveRms, 0.5, 1e-6);
    m.weights[2] = 0.0f;
    m.weights[0] = 0.0f;
    ReplayCorrectionMeasure(c.get(), m);
    EXPECT_EQ(c->controlChannel, 2);
}

// Both forms of the line powers (two lines at a time, and four where the
// processor has AVX) against the one-line formula written out here, to the
// bit: ordinary lines of every scale with lines that are NaN, infinite or
// whose power passes the float range among them, from an odd first line and
// over a count that leaves a tail for each form's single-line loop. A
// broken line counts as 0 and leaves its neighbours alone.
TEST(ReplayPowers, BothFormsGiveTheOneLineResultsToTheBit) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const int32_t first = 3, n = 1027;
    std::vector<float> spectrum(2 * size_t(n)), averagedStart(size_t(first + n));
    uint32_t state = 12345u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return float(int32_t(state) >> 8) * (1.0f / 8388608.0f);
    };
    for (int32_t k = 0; k < n; ++k) {
        const float scale = std::ldexp(1.0f, (k % 61) - 30);
        spectrum[2 * size_t(k)] = next() * scale;
        spectrum[2 * size_t(k) + 1] = next() * scale;
    }
    for (float& a : averagedStart) a = std::fabs(next()) * 100.0f;
    const std::pair<int32_t, std::pair<float, float>> broken[] = {
        {0, {nan, 1.0f}},       {1, {1.0f, -nan}},          {2, {inf, 0.0f}},     {5, {0.0f, -inf}},
        {6, {inf, nan}},        {9, {3.0e38f, 3.0e38f}},    {10, {-2e19f, 2e19f}}, {13, {1e-45f, -1e-45f}},
        {500, {-inf, -inf}},    {777, {3.4e38f, 0.0f}},     {1024, {nan, nan}},    {1026, {inf, 1.0f}},
        {1025, {1.9e19f, 0.0f}}};
    for (const auto& [k, v] : broken) {
        spectrum[2 * size_t(k)] = v.first;
        spectrum[2 * size_t(k) + 1] = v.second;
    }

    for (const double w : {1.0, 0.25, 1.0 / 3.0}) {
        SCOPED_TRACE("w = " + std::to_string(w));
        std::vector<float> wantInstant(size_t(first + n), -1.0f), wantAveraged = averagedStart;
        for (int32_t k = 0; k < n; ++k) {
            const int32_t j = first + k;
            double P = double(spectrum[2 * size_t(k)]) * spectrum[2 * size_t(k)] +
                       double(spectrum[2 * size_t(k) + 1]) * spectrum[2 * size_t(k) + 1];
            if (!std::isfinite(P)) P = 0.0;
            wantInstant[size_t(j)] = float(P);
            wantAveraged[size_t(j)] = float((1.0 - w) * wantAveraged[size_t(j)] + w * P);
        }
        for (const bool wide : {false, true}) {
            if (wide && !ReplayWideDoublesAvailable()) continue;
            SCOPED_TRACE(wide ? "four lines at a time" : "two lines at a time");
            std::vector<float> instant(size_t(first + n), -1.0f), averaged = averagedStart;
            ReplayPowers(spectrum.data(), first, n, instant.data(), averaged.data(), w, wide);
            EXPECT_EQ(std::memcmp(instant.data(), wantInstant.data(), sizeof(float) * instant.size()), 0);
            EXPECT_EQ(std::memcmp(averaged.data(), wantAveraged.data(), sizeof(float) * averaged.size()), 0);
            for (const auto& [k, v] : broken)
                if (!std::isfinite(v.first) || !std::isfinite(v.second)) {
                    EXPECT_EQ(instant[size_t(first + k)], 0.0f) << "line " << k;
                }
        }
    }
}

// The whole measurement gives the same bits in both forms.
TEST(ReplayPowers, TheMeasurementIsTheSameInBothForms) {
    if (!ReplayWideDoublesAvailable()) GTEST_SKIP() << "no four-line form on this processor";
    const int32_t N = 256, F = 64;
    std::vector<float> in[4], drive(N), ref(N);
    uint32_t state = 99u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return float(int32_t(state) >> 8) * (1.0f / 8388608.0f);
    };
    for (auto& v : in) v.resize(N);
    for (int32_t i = 0; i < N; ++i) {
        for (auto& v : in) v[size_t(i)] = next();
        drive[size_t(i)] = next();
        ref[size_t(i)] = next();
    }
    in[1][17] = std::numeric_limits<float>::quiet_NaN();
    Correction narrow(N, F, 6400.0, 3000.0), wide(N, F, 6400.0, 3000.0);
    narrow->wide = false;
    wide->wide = true;
    for (int frame = 0; frame < 6; ++frame) {
        for (Correction* c : {&narrow, &wide}) {
            ReplayMeasureInputs m{{in[0].data() + (frame % 4) * F, in[1].data() + (frame % 4) * F,
                                   in[2].data() + (frame % 4) * F, in[3].data() + (frame % 4) * F},
                                  drive.data() + (frame % 4) * F, ref.data() + (frame % 4) * F,
                                  {1.0f, 0.5f, 0.0f, 0.0f}};
            ReplayCorrectionMeasure(c->get(), m);
        }
        const size_t bytes = sizeof(float) * size_t(narrow->K);
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(std::memcmp(narrow->inputAveraged[ch], wide->inputAveraged[ch], bytes), 0) << ch;
            EXPECT_EQ(std::memcmp(narrow->inputInstant[ch], wide->inputInstant[ch], bytes), 0) << ch;
        }
        EXPECT_EQ(std::memcmp(narrow->driveAveraged, wide->driveAveraged, bytes), 0);
        EXPECT_EQ(std::memcmp(narrow->referenceAveraged, wide->referenceAveraged, bytes), 0);
        EXPECT_EQ(std::memcmp(narrow->phaseError, wide->phaseError, bytes), 0);
    }
}

TEST(ReplayCorrectionMeasure, PhaseErrorAtEveryAngle) {
    // The control channel leads the reference by theta on line 8, for angles
    // all round the circle: every octant of the angle's computation, both
    // signs, near the axes and the diagonals.
    const int32_t N = 64;
    Correction c(N, N, 6400.0, 3000.0);
    std::vector<float> ref(N), control(N), zero(N, 0.0f);
    for (int k = 0; k < 48; ++k) {
        const double theta = -Pi + (k + 0.5) * 2 * Pi / 48;
        SCOPED_TRACE(theta);
        for (int32_t i = 0; i < N; ++i) {
            ref[size_t(i)] = float(std::cos(2 * Pi * 8 * i / N));
            control[size_t(i)] = float(2.0 * std::cos(2 * Pi * 8 * i / N + theta));
        }
        ReplayMeasureInputs m{{control.data(), zero.data(), zero.data(), zero.data()}, zero.data(), ref.data(),
                              {1.0f, 0.0f, 0.0f, 0.0f}};
        ReplayCorrectionMeasure(c.get(), m);
        EXPECT_NEAR(c->phaseError[8], theta, 1e-3);
    }
}

}  // namespace

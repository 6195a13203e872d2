#include "modes/random/RandomSynthesis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/random/Fixtures.h"

namespace {

using randomfixtures::Get;

const randomfixtures::Records& Records() {
    static const randomfixtures::Records r = randomfixtures::Read("synthesis.txt");
    return r;
}

// A noise source of its own per test (not the process's), seeded and with
// its tables built.
std::unique_ptr<RandomNoise> Noise(uint32_t seed) {
    auto noise = std::make_unique<RandomNoise>();
    RandomSeedFrom(noise->generator, seed);
    BuildGaussianTable(noise->tables);
    return noise;
}

struct Synthesis {
    Synthesis(int32_t N, int32_t M) { ok = RandomSynthesisCreate(s, N, M); }
    ~Synthesis() { RandomSynthesisDestroy(s); }
    RandomSynthesis s;
    bool ok;
};

// The drive filter as the control loop hands it over: the 2N-point spectrum
// of the windowed response, scaled to unit energy and by M/N.
std::vector<float> DriveFilter(const std::vector<double>& bins, double energy, int32_t N, int32_t M) {
    const double scale = double(M) / double(N) / std::sqrt(energy);
    std::vector<float> f(bins.size());
    for (size_t i = 0; i < bins.size(); ++i) f[i] = float(bins[i] * scale);
    return f;
}

// Drive samples of count frames of M.
std::vector<float> Synthesize(RandomSynthesis& s, RandomNoise& noise, const std::vector<float>& filter, int64_t samples) {
    std::vector<float> out(static_cast<size_t>(samples));
    for (int64_t at = 0; at + s.M <= samples; at += s.M) SynthesizeRandomBlock(s, noise, out.data() + at, filter.data());
    return out;
}

TEST(RandomSynthesis, CreateTakesOnlyPowerOfTwoGeometry) {
    struct Case {
        int32_t N, M;
        bool ok;
    };
    const Case cases[] = {{1024, 1024, true}, {1024, 64, true}, {1024, 1, true}, {2, 2, true},   {1024, 2048, false},
                          {1000, 8, false},   {1024, 48, false}, {0, 0, false},   {-4, -4, false}, {1024, 0, false},
                          {FFTMaxLength, 64, false}};
    for (const Case& c : cases) {
        Synthesis s(c.N, c.M);
        EXPECT_EQ(s.ok, c.ok) << c.N << " " << c.M;
        if (c.ok) {
            EXPECT_NE(s.s.setup, nullptr);
            EXPECT_EQ(s.s.setup->points, c.N);
        } else {
            EXPECT_EQ(s.s.setup, nullptr);
            EXPECT_EQ(s.s.history, nullptr);
        }
    }
}

// The output is the noise convolved with the filter's unit-energy response,
// delayed by N - M, for every hop: against numpy's convolution of the
// reference's noise of the same seed. Catches bin-order, packing, overlap
// and noise-frame mistakes alike.
TEST(RandomSynthesis, OutputIsTheFilteredNoiseForEveryHop) {
    const auto& r = Records();
    const int32_t N = int32_t(Get(r, "conv_n").at(0));
    const auto& bins = Get(r, "conv_filter");
    const double energy = Get(r, "conv_energy").at(0);
    const auto& noiseRef = Get(r, "conv_noise");
    const auto& expected = Get(r, "conv_expected");
    ASSERT_EQ(bins.size(), size_t(2 * N));
    ASSERT_EQ(noiseRef.size(), expected.size());
    const int64_t length = int64_t(expected.size());
    for (int32_t M : {N, N / 4, N / 16}) {
        SCOPED_TRACE("M = " + std::to_string(M));
        Synthesis s(N, M);
        ASSERT_TRUE(s.ok);
        auto noise = Noise(1);
        const std::vector<float> out = Synthesize(s.s, *noise, DriveFilter(bins, energy, N, M), length);
        const int64_t delay = N - M;
        double worst = 0;
        for (int64_t o = 0; o < length; ++o) {
            const double want = o < delay ? 0.0 : expected[size_t(o - delay)];
            worst = std::max(worst, std::fabs(out[size_t(o)] - want));
        }
        EXPECT_LT(worst, 2e-5);
        // The noise frame after the last block: the last N noise samples.
        const float* frame = RandomNoiseFrame(s.s);
        for (int32_t n = 0; n < N; ++n) ASSERT_NEAR(frame[n], noiseRef[size_t(length - N + n)], 1e-6) << n;
    }
}

// Each new sample is modulated once, in order, before it enters the frame:
// with a unit impulse as the filter the output is the modulated noise stream
// itself, delayed by N - M.
TEST(RandomSynthesis, NewSamplesAreModulatedBeforeTheyAreStored) {
    const int32_t N = 64;
    for (int32_t M : {64, 16}) {
        SCOPED_TRACE("M = " + std::to_string(M));
        for (double tau : {0.0, 0.02}) {
            auto noise = Noise(99);
            auto twin = Noise(99);
            for (RandomNoise* n : {noise.get(), twin.get()}) {
                KurtosisStatistics(n->envelope, float(tau), 0.0f, 0.0f, 0.3f, 1000.0);
                KurtosisSolve(n->envelope, 9.0);
                ASSERT_GT(n->envelope.threshold, 0u);
            }
            // Unit impulse: every bin of its 2N-point spectrum is 1.
            std::vector<float> filter(size_t(2 * N), 0.0f);
            for (int32_t j = 0; j < N; ++j) filter[size_t(2 * j)] = float(M) / float(N);
            filter[1] = float(M) / float(N);
            Synthesis s(N, M);
            const int64_t length = 2048;
            const std::vector<float> out = Synthesize(s.s, *noise, filter, length);
            std::vector<float> stream(static_cast<size_t>(length));
            for (float& v : stream) v = RandomNoiseSample(*twin);
            for (int64_t o = N - M; o < length; ++o) {
                const float want = stream[size_t(o - (N - M))];
                ASSERT_NEAR(out[size_t(o)], want, 2e-5 * std::max(1.0f, std::fabs(want))) << o;
            }
        }
    }
}

struct WelchFilter {
    int32_t N;
    std::vector<double> bins;
    double energy;
    std::vector<double> psd;  // expected power response at the 1024 periodogram bins 0..512
};

WelchFilter LoadWelch() {
    const auto& r = Records();
    return {int32_t(Get(r, "welch_n").at(0)), Get(r, "welch_filter"), Get(r, "welch_energy").at(0), Get(r, "welch_psd")};
}

TEST(RandomSynthesis, OutputRmsIsOneForEveryHop) {
    const WelchFilter w = LoadWelch();
    ASSERT_EQ(w.bins.size(), size_t(2 * w.N));
    for (int32_t M : {w.N, w.N / 4, 64}) {
        SCOPED_TRACE("M = " + std::to_string(M));
        Synthesis s(w.N, M);
        auto noise = Noise(2024);
        const std::vector<float> out = Synthesize(s.s, *noise, DriveFilter(w.bins, w.energy, w.N, M), 1 << 18);
        double sum = 0;
        for (size_t n = size_t(2 * w.N); n < out.size(); ++n) sum += double(out[n]) * out[n];
        EXPECT_NEAR(std::sqrt(sum / double(out.size() - size_t(2 * w.N))), 1.0, 0.01);
    }
}

// The spectrum of 2^20 drive samples (averaged Hann periodograms of 1024,
// half overlapped) follows the filter's power response within 0.5 dB
// wherever the response is within 10 dB of its peak.
TEST(RandomSynthesis, SpectrumFollowsTheFilter) {
    const WelchFilter w = LoadWelch();
    const int32_t L = 1024;
    ASSERT_EQ(w.psd.size(), size_t(L / 2 + 1));
    const int32_t M = w.N / 4;
    Synthesis s(w.N, M);
    auto noise = Noise(77);
    const std::vector<float> out = Synthesize(s.s, *noise, DriveFilter(w.bins, w.energy, w.N, M), 1 << 20);

    FFTSetup* setup = FFTCreate(L);
    std::vector<double> window(L), avg(size_t(L / 2 + 1), 0.0);
    double windowPower = 0;
    for (int32_t n = 0; n < L; ++n) {
        window[size_t(n)] = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / L);
        windowPower += window[size_t(n)] * window[size_t(n)];
    }
    std::vector<float> buf(L);
    int32_t segments = 0;
    for (size_t start = size_t(2 * w.N); start + size_t(L) <= out.size(); start += size_t(L / 2), ++segments) {
        for (int32_t n = 0; n < L; ++n) buf[size_t(n)] = float(out[start + size_t(n)] * window[size_t(n)]);
        RealFFT(buf.data(), setup);
        for (int32_t k = 1; k < L / 2; ++k) {
            const float* b = buf.data() + setup->BitReversed[k];
            avg[size_t(k)] += double(b[0]) * b[0] + double(b[1]) * b[1];
        }
    }
    FFTDestroy(setup);
    double peak = 0;
    for (double v : w.psd) peak = std::max(peak, v);
    int32_t compared = 0;
    for (int32_t k = 1; k < L / 2; ++k) {
        if (w.psd[size_t(k)] < 0.1 * peak) continue;
        const double estimate = avg[size_t(k)] / segments / windowPower;
        EXPECT_NEAR(10.0 * std::log10(estimate / w.psd[size_t(k)]), 0.0, 0.5) << "bin " << k;
        ++compared;
    }
    EXPECT_GT(compared, 100);
}

}  // namespace

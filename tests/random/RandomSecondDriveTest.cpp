// The random second drive's own steps: coherent synthesis from the main
// drive's noise frame (against numpy's convolution), the run-start mode with
// its channel checks, the start gains, cross spectra and phase following,
// the noise floor and the loss of control.
#include "modes/random/RandomSecondDrive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "core/Process.h"
#include "tests/random/Fixtures.h"

namespace {

using randomfixtures::Get;

struct Synthesis {
    Synthesis(int32_t N, int32_t M) { ok = RandomSynthesisCreate(s, N, M); }
    ~Synthesis() { RandomSynthesisDestroy(s); }
    RandomSynthesis s;
    bool ok;
};

std::vector<float> Filter(const std::vector<double>& bins, double scale) {
    std::vector<float> f(bins.size());
    for (size_t i = 0; i < bins.size(); ++i) f[i] = float(bins[i] * scale);
    return f;
}

// Main drive from its own noise; the second drive from the main drive's
// noise frame through a filter of half the gain: the second drive is half
// numpy's convolution of the main noise, for every hop, and the main drive
// is unchanged by it.
TEST(RandomSecondDrive, FilterBlockOverlapAddConvolvesTheMainNoise) {
    static const randomfixtures::Records r = randomfixtures::Read("synthesis.txt");
    const int32_t N = int32_t(Get(r, "conv_n").at(0));
    const auto& bins = Get(r, "conv_filter");
    const double energy = Get(r, "conv_energy").at(0);
    const auto& expected = Get(r, "conv_expected");
    ASSERT_EQ(bins.size(), size_t(2 * N));
    const int64_t length = int64_t(expected.size());
    for (int32_t M : {N, N / 4}) {
        SCOPED_TRACE("M = " + std::to_string(M));
        Synthesis main(N, M), second(N, M);
        ASSERT_TRUE(main.ok && second.ok);
        auto noise = std::make_unique<RandomNoise>();
        RandomSeedFrom(noise->generator, 1);
        BuildGaussianTable(noise->tables);
        const double scale = double(M) / double(N) / std::sqrt(energy);
        std::vector<float> filterA = Filter(bins, scale), filterB = Filter(bins, 0.5 * scale);
        std::vector<float> a(length), b(length);
        for (int64_t at = 0; at + M <= length; at += M) {
            SynthesizeRandomBlock(main.s, *noise, a.data() + at, filterA.data());
            FilterBlockOverlapAdd(second.s, RandomNoiseFrame(main.s), b.data() + at, filterB.data());
        }
        const int64_t delay = N - M;
        double worstA = 0.0, worstB = 0.0;
        for (int64_t o = 0; o < length; ++o) {
            const double want = o < delay ? 0.0 : expected[size_t(o - delay)];
            worstA = std::max(worstA, std::fabs(a[size_t(o)] - want));
            worstB = std::max(worstB, std::fabs(b[size_t(o)] - 0.5 * want));
        }
        EXPECT_LT(worstA, 2e-5);
        EXPECT_LT(worstB, 1e-5);
    }
}

// The run's mode: the host's, except copy when the channel is the main
// drive's first control channel or no input channel at all.
TEST(RandomSecondDrive, RunModeChecksTheChannel) {
    struct Case {
        int32_t mode, channel;
        float w[4];
        int32_t inputs, want;
    } cases[] = {
        {1, 1, {1, 0, 0, 0}, 4, 1},
        {2, 2, {1, 0, 0, 0}, 4, 2},
        {1, 0, {1, 0, 0, 0}, 4, 0},   // the main control channel
        {2, 1, {0, 1, 1, 0}, 4, 0},   // first positive weight is channel 1
        {1, 0, {0, 0, 0, 0}, 4, 0},   // no weight: channel 0 controls
        {1, 3, {1, 0, 0, 0}, 2, 0},   // beyond the inputs in use
        {1, 4, {1, 0, 0, 0}, 4, 0},   // host index outside 0..3
        {1, -1, {1, 0, 0, 0}, 4, 0},
        {2, INT32_MAX, {1, 0, 0, 0}, 4, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecondDriveRunMode(c.mode, c.channel, c.w, c.inputs), c.want) << c.mode << " " << c.channel;
}

// Start gains: open loop 1, the uploaded initial drive, the level search's
// start from the floor, and 1 (never a division by 0) without a reference.
TEST(RandomSecondDrive, RunStartGains) {
    ScalingInit();
    const int32_t H = 8;
    const double Fs = 1000.0;
    std::vector<float> J(H, 2.0f), G(H), K(H), initial(H, 0.25f);
    struct Case {
        bool open;
        const float* initial;
        double rms;
        double want;
    } cases[] = {
        {true, initial.data(), 3.0, 1.0},
        {false, initial.data(), 3.0, 0.25},
        {false, nullptr, 3.0, std::pow(10.0 * double(LevelFloor) / 3.0 * H, 2)},
        {false, nullptr, 0.0, 1.0},
        {false, nullptr, NAN, 1.0},
    };
    for (const Case& c : cases) {
        SecondDriveRunStart(G.data(), K.data(), J.data(), H, c.initial, c.rms, c.open, Fs);
        for (int32_t k = 0; k < H; ++k) {
            EXPECT_FLOAT_EQ(G[k], float(c.want));
            EXPECT_FLOAT_EQ(K[k], float(std::sqrt(c.want * Fs / 2.0 * 2.0)));
        }
    }
}

// C follows beta C + alpha D conj(X); the impulse bins take its phase only
// when following, with the alternating sign that centres the response.
TEST(RandomSecondDrive, CrossSpectrumAndPhaseFollowing) {
    const int32_t H = 6;
    std::vector<float> Dre(H), Dim(H), Xre(H), Xim(H), Cre(H, 1.0f), Cim(H, -1.0f), K(H);
    std::vector<std::complex<double>> C(H, {1.0, -1.0});
    for (int32_t k = 0; k < H; ++k) {
        std::complex<double> x = std::polar(1.0 + k, 0.3 * k), d = std::polar(2.0, 0.3 * k + 0.7 - 0.2 * k);
        Xre[k] = float(x.real());
        Xim[k] = float(x.imag());
        Dre[k] = float(d.real());
        Dim[k] = float(d.imag());
        C[k] = 0.75 * C[k] + 0.25 * std::complex<double>(Dre[k], Dim[k]) * std::conj(std::complex<double>(Xre[k], Xim[k]));
        K[k] = 0.5f * float(k + 1);
    }
    CrossSpectrumAccumulate(Cre.data(), Cim.data(), Dre.data(), Dim.data(), Xre.data(), Xim.data(), H, 0.25, 0.75);
    for (int32_t k = 0; k < H; ++k) {
        EXPECT_NEAR(Cre[k], C[k].real(), 1e-5);
        EXPECT_NEAR(Cim[k], C[k].imag(), 1e-5);
    }
    std::vector<float> bins(2 * H);
    DriveImpulseBins(bins.data(), K.data(), Cre.data(), Cim.data(), H, false);
    for (int32_t k = 0; k < H; ++k) {
        EXPECT_FLOAT_EQ(bins[2 * k], (k % 2 ? -1.0f : 1.0f) * K[k]);
        EXPECT_EQ(bins[2 * k + 1], 0.0f);
    }
    DriveImpulseBins(bins.data(), K.data(), Cre.data(), Cim.data(), H, true);
    for (int32_t k = 1; k < H; ++k) {
        std::complex<double> b(bins[2 * k], bins[2 * k + 1]);
        EXPECT_NEAR(std::abs(b), K[k], 1e-5);
        EXPECT_NEAR(std::arg(b * (k % 2 ? -1.0 : 1.0)), std::arg(C[k]), 1e-5) << k;
    }
    EXPECT_EQ(bins[1], 0.0f);  // the Nyquist slot of the packed spectrum
    // A zero cross spectrum gives a zero bin, never a NaN.
    std::vector<float> zero(H, 0.0f);
    DriveImpulseBins(bins.data(), K.data(), zero.data(), zero.data(), H, true);
    for (float b : bins) EXPECT_EQ(b, 0.0f);
    EXPECT_TRUE(DrivePhaseFollowing(2, 0.5));
    EXPECT_FALSE(DrivePhaseFollowing(2, 0.8));
    EXPECT_FALSE(DrivePhaseFollowing(1, 0.1));
}

// The channel's noise floor: its averaged PSD over the band, at least the
// converter's floor, capped by the reference.
TEST(RandomSecondDrive, NoiseFloorOfTheChannel) {
    std::vector<float> psd(16, 1e-6f);
    SecondDriveFloorInputs in{1e-6, 2.0, 10.0, psd.data(), 2, 9, 0.5, 1.0, 1.0, 32, 64.0};
    // a = max(sqrt(0.5 x 8e-6), 2e-5) = 2e-3, below 0.0626: a^2 x 32/64 / 8.
    EXPECT_NEAR(SecondDriveNoiseFloor(in), 4e-6 * 0.5 / 8.0, 1e-12);
    in.levelFactor = 0.01;  // cap 0.0626 x 1 x 0.01
    EXPECT_NEAR(SecondDriveNoiseFloor(in), std::pow(0.000626, 2) * 0.5 / 8.0, 1e-14);
    in.levelFactor = 0.0;  // cap min(256 x 2e-5, 0.0626)
    in.referenceRms = 1.0;
    std::fill(psd.begin(), psd.end(), 1.0f);
    EXPECT_NEAR(SecondDriveNoiseFloor(in), std::pow(256 * 2e-5, 2) * 0.5 / 8.0, 1e-12);
}

// Control is established once the drive is above the lowest level; then a
// control spectrum under twice the floor is a loss, a quiet drive is not.
TEST(RandomSecondDrive, LossOfControl) {
    int32_t established = 0;
    EXPECT_FALSE(SecondDriveLossOfControl(&established, 0.0, 1.0, 0.5, 1.0));
    EXPECT_EQ(established, 0);
    EXPECT_FALSE(SecondDriveLossOfControl(&established, 0.0, 1.0, 2.0, 1.0));  // not established yet
    EXPECT_EQ(established, 1);
    EXPECT_FALSE(SecondDriveLossOfControl(&established, 3.0, 1.0, 2.0, 1.0));
    EXPECT_FALSE(SecondDriveLossOfControl(&established, 1.0, 1.0, 0.5, 1.0));  // drive quiet
    EXPECT_TRUE(SecondDriveLossOfControl(&established, 1.9, 1.0, 2.0, 1.0));
}

}  // namespace

// The random second drive's own steps of the control thread.
#include "modes/random/RandomSecondDrive.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/Process.h"

// Prepares and runs a second drive that shares the main drive's noise but has its own gains and
// filter. A run starts by choosing the mode and turning the per-line gains G into amplitudes K.
// While it runs, averaged cross spectra can supply the phase that DriveImpulseBins puts on K, and
// FilterBlockOverlapAdd applies the resulting filter to the main drive's samples. The functions
// keep no state of their own: spectra, the control flag and the synthesis history belong to the
// caller and must persist between calls.
int32_t MainControlChannel(const float weights[RandomChannels]) {
    for (int32_t c = 0; c < RandomChannels; ++c)
        if (weights[c] > 0.0f) return c;
    return 0;
}

int32_t SecondDriveRunMode(int32_t mode, int32_t channel, const float weights[RandomChannels],
                           int32_t inputChannels) {
    // Clamping the count to RandomChannels means a channel that passes the next test is also a
    // valid index into arrays of that size.
    int32_t channels = std::clamp(inputChannels, 0, RandomChannels);
    if (channel < 0 || channel >= channels) return SecondDriveCopy;
    if (channel == MainControlChannel(weights)) return SecondDriveCopy;
    return mode;
}

void SecondDriveRunStart(float* G, float* K, const float* J, int32_t H, const float* initial, double referenceRms,
                         bool openLoop, double Fs) {
    for (int32_t k = 0; k < H; ++k) {
        if (openLoop) {
            G[k] = 1.0f;
        } else if (initial != nullptr) {
            G[k] = initial[k];
        } else if (referenceRms > 0.0 && std::isfinite(referenceRms)) {
            double g = 10.0 * double(LevelFloor) / referenceRms * double(H);
            G[k] = float(g * g);
        } else {
            G[k] = 1.0f;
        }
        double a = double(G[k]) * Fs / 2.0 * double(J[k]);
        // A zero, negative or NaN product fails the comparison and gives amplitude 0, so the
        // square root never yields NaN.
        K[k] = a > 0.0 ? float(std::sqrt(a)) : 0.0f;
    }
}

double SecondDriveNoiseFloor(const SecondDriveFloorInputs& in) {
    double floor = std::fabs(in.voltsPerCount * in.calibration * in.range);
    double sum = 0.0;
    for (int32_t k = std::max(in.first, 0); k <= in.last; ++k) sum += in.psd[k];
    double a = std::max(std::sqrt(std::max(in.df * sum, 0.0)), floor);
    // Written as negations so that a NaN level factor or reference also takes this branch.
    if (!(in.levelFactor > 0.0) || !(in.referenceRms > 0.0))
        a = std::min({a, 256.0 * floor, 0.0626 * in.referenceRms});
    else
        a = std::min(a, 0.0626 * in.referenceRms * in.levelFactor);
    double n = a * a * double(in.N) / in.Fs;
    if (in.first < in.last) n /= double(in.last - in.first + 1);
    return n;
}

void CrossSpectrumAccumulate(float* Cre, float* Cim, const float* Dre, const float* Dim, const float* Xre,
                             const float* Xim, int32_t H, double alpha, double beta) {
    for (int32_t k = 0; k < H; ++k) {
        // Multiplying by the conjugate leaves the phase of D minus that of X: D = i and X = 1 give
        // re 0 and im 1, a lead of 90 degrees.
        double re = double(Dre[k]) * Xre[k] + double(Dim[k]) * Xim[k];
        double im = double(Dim[k]) * Xre[k] - double(Dre[k]) * Xim[k];
        Cre[k] = float(beta * Cre[k] + alpha * re);
        Cim[k] = float(beta * Cim[k] + alpha * im);
    }
}

void DriveImpulseBins(float* bins, const float* K, const float* Cre, const float* Cim, int32_t H, bool follow) {
    for (int32_t k = 0; k < H; ++k) {
        // Alternating signs rotate the 2H-sample response by H samples, which moves its peak from
        // sample 0 to the middle.
        double a = (k & 1) ? -double(K[k]) : double(K[k]);
        double re = a, im = 0.0;
        if (follow) {
            // Dividing by the magnitude keeps only the phase: K = 10 and C = 3 + 4i give 6 + 8i on
            // an even line. An empty C gives 0 there, not NaN.
            double m = std::max(std::hypot(double(Cre[k]), double(Cim[k])), 1e-20);
            re = a * Cre[k] / m;
            im = a * Cim[k] / m;
        }
        bins[2 * k] = float(re);
        bins[2 * k + 1] = k == 0 ? 0.0f : float(im);
    }
}

bool SecondDriveLossOfControl(int32_t* established, double mB, double noiseFloorB, double totalRms,
                              double lowestDriveLevel) {
    // Tested before the flag is set, so the first frame above the lowest level can only establish
    // control, not lose it.
    if (*established != 0 && mB < 2.0 * noiseFloorB && totalRms > lowestDriveLevel) return true;
    if (totalRms > lowestDriveLevel) *established = 1;
    return false;
}

void FilterBlockOverlapAdd(RandomSynthesis& s, const float* source, float* out, const float* filter) {
    const int32_t N = s.N, M = s.M;
    float* frame = s.history + 2 * N;
    // The regions may overlap, hence memmove. With N = 8 and M = 2, samples 2 to 7 move to 0 to 5,
    // then source samples 6 and 7 fill the end.
    if (M < N) std::memmove(frame, frame + M, sizeof(float) * size_t(N - M));
    std::memcpy(frame + (N - M), source + (N - M), sizeof(float) * size_t(M));
    OverlapAddNoiseFrame(s, out, filter);
}

// The replay buffer thread's drive correction, one frame per iteration:
// measurement of four inputs, the drive and the reference, the update with
// its taper and impulse response, the convolution spectrum and the FFT
// convolution of the next frame. Reported per streamed second: the counter
// "streamed_s_per_s" is how many seconds of replay one CPU second corrects,
// so it must stay well above 1 (the frame period F / Fs is the budget before
// the I/O thread waits for the slot).
//
// Cases: the defaults (N 1,024, F 1,024 and 512 at 10 kHz), the top rate
// (65,536 Hz, where update and rebuild take turns) with N 1,024 / F 512, and
// the largest N with the smallest F.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "modes/replay/ReplayCorrection.h"

namespace {

struct Bench {
    ReplayCorrection c{};
    int32_t N, F;
    double Fs;
    std::vector<float> fresh, frame, drive, played, response[4];
    uint32_t seed = 1;
    bool first = true;

    Bench(int32_t N_, int32_t F_, double Fs_) : N(N_), F(F_), Fs(Fs_) {
        ReplayCorrectionCreate(&c, N, F, Fs, 0, 0.4 * Fs);
        ReplayCorrectionControl p{{20.0f, float(0.38 * Fs), 0, 0}, float(0.4 * Fs), 20, 0, 0.1f, 0.1f, 2.0f,
                                  10.0f, 4.0f, 0.0f};
        ReplayCorrectionTakeControl(&c, p);
        ReplayCorrectionPrepare(&c, false, nullptr, nullptr, false);
        ReplayInitialLevelInputs in{4.0, 1.0, 1e-3, 100.0, 1.0, 1e-7};
        ReplayCorrectionInitialLevel(&c, in);
        ReplayCorrectionPlaybackBegin(&c);
        fresh.resize(size_t(F));
        frame.assign(size_t(N), 0.0f);
        drive.resize(size_t(F));
        played.resize(size_t(F));
        for (auto& r : response) r.resize(size_t(F));
    }
    ~Bench() { ReplayCorrectionFree(&c); }

    float Noise() {
        seed = seed * 1664525u + 1013904223u;
        return float(int32_t(seed)) * (1.0f / 2147483648.0f);
    }

    void Frame() {
        if (!first) {
            ReplayMeasureInputs m{};
            for (int ch = 0; ch < 4; ++ch) m.input[ch] = response[ch].data();
            m.drive = played.data();
            m.reference = frame.data();
            m.weights[0] = 1.0f;
            ReplayCorrectionMeasure(&c, m);
        }
        ReplayUpdateInputs u{first, frame.data(), 1.0, 1.0, true, Fs};
        ReplayUpdateResult r{};
        ReplayCorrectionUpdate(&c, u, &r);
        first = false;
        for (float& x : fresh) x = Noise();
        std::copy(frame.begin() + F, frame.end(), frame.begin());
        std::copy(fresh.begin(), fresh.end(), frame.end() - F);
        ReplayCorrectionSynthesize(&c, frame.data(), drive.data());
        for (int32_t i = 0; i < F; ++i) {
            played[size_t(i)] = drive[size_t(i)] * r.requestedLevel;
            for (int ch = 0; ch < 4; ++ch) response[ch][size_t(i)] = played[size_t(i)] * (0.5f + 0.1f * ch);
        }
    }
};

void CorrectionPerFrame(benchmark::State& state) {
    const int32_t N = int32_t(state.range(0)), F = int32_t(state.range(1));
    const double Fs = double(state.range(2));
    Bench b(N, F, Fs);
    for (int i = 0; i < 4; ++i) b.Frame();
    for (auto _ : state) {
        b.Frame();
        benchmark::DoNotOptimize(b.drive.data());
    }
    state.counters["streamed_s_per_s"] =
        benchmark::Counter(double(F) / Fs * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(CorrectionPerFrame)
    ->ArgNames({"N", "F", "Fs"})
    ->Args({1024, 1024, 10000})
    ->Args({1024, 512, 10000})
    ->Args({1024, 512, 65536})
    ->Args({65536, 16, 65536})
    ->Args({65536, 1024, 65536})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The replay correction frame against the floor of its transforms: the time
// of one frame (measurement, update with taper and impulse response,
// convolution spectrum, FFT convolution of the next frame) beside the time
// FFTW (single precision, FFTW_MEASURE plans, in place) takes for the
// transforms such a frame needs, measured in the same run.
//
// At the mode's top rate (65,536 Hz) the update with its impulse response and
// the rebuild of the convolution spectrum take turns, so one iteration is two
// frames, and the transforms of two frames are
//   12 forward N (four inputs, the drive and the reference, twice),
//    1 inverse N (the impulse response),
//    3 forward 2N (two convolutions and one rebuild),
//    2 inverse 2N (two convolutions).
// The benchmark time is ours; the counters give FFTW's time for the same
// transforms per frame, the ratio ours / FFTW, and (fft_ratio) the ratio of
// our FFT alone doing the same transforms, so that ratio - fft_ratio is the
// share of the work between the transforms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "dsp/FFT.h"
#include "modes/replay/ReplayCorrection.h"

#ifdef VEXUM_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr double Fs = 65536.0;

// A closed loop in process: noise as the reference (the frame full of it from
// the start), the drive times the requested level through a flat plant into
// four inputs, input 0 controlled, and the reference measured N/2 late, as
// the I/O thread lines it up with the response. After the warm-up the
// correction tracks, with the phase update in most update frames.
struct Loop {
    ReplayCorrection c{};
    int32_t N, F;
    std::vector<float> fresh, frame, drive, played, response[4], delay, measuredReference;
    uint32_t seed = 1;
    bool first = true;
    float level = 0.0f;

    Loop(int32_t N_, int32_t F_) : N(N_), F(F_) {
        ReplayCorrectionCreate(&c, N, F, Fs, 0, 0.4 * Fs);
        ReplayCorrectionControl p{{20.0f, float(0.38 * Fs), 0, 0}, float(0.4 * Fs), 200, 0, 0.1f, 0.1f, 2.0f,
                                  10.0f, 4.0f, 0.0f};
        ReplayCorrectionTakeControl(&c, p);
        ReplayCorrectionPrepare(&c, false, nullptr, nullptr, false);
        ReplayInitialLevelInputs in{4.0, 1.0, 1e-3, 100.0, 1.0, 1e-7};
        ReplayCorrectionInitialLevel(&c, in);
        ReplayCorrectionPlaybackBegin(&c);
        fresh.resize(size_t(F));
        frame.resize(size_t(N));
        for (float& x : frame) x = Noise();
        drive.resize(size_t(F));
        played.resize(size_t(F));
        for (auto& r : response) r.resize(size_t(F));
        delay.assign(size_t(N / 2), 0.0f);
        measuredReference.resize(size_t(F));
    }
    ~Loop() { ReplayCorrectionFree(&c); }

    float Noise() {
        seed = seed * 1664525u + 1013904223u;
        return float(int32_t(seed)) * (1.0f / 2147483648.0f);
    }

    // The buffer thread's share: what the timed region holds.
    void Correct() {
        if (!first) {
            ReplayMeasureInputs m{};
            for (int ch = 0; ch < 4; ++ch) m.input[ch] = response[ch].data();
            m.drive = played.data();
            m.reference = measuredReference.data();
            m.weights[0] = 1.0f;
            ReplayCorrectionMeasure(&c, m);
        }
        ReplayUpdateInputs u{first, frame.data(), 1.0, 1.0, true, Fs};
        ReplayUpdateResult r{};
        ReplayCorrectionUpdate(&c, u, &r);
        level = r.requestedLevel;
        first = false;
        ReplayCorrectionSynthesize(&c, frame.data(), drive.data());
    }
    // The source, the plant and the reference delay, outside the timed region.
    void Advance() {
        for (int32_t i = 0; i < F; ++i) {
            played[size_t(i)] = drive[size_t(i)] * level;
            for (int ch = 0; ch < 4; ++ch)
                response[ch][size_t(i)] = played[size_t(i)] * 6.0f * (0.5f + 0.1f * float(ch));
        }
        // The reference handed with this frame is the frame's oldest F samples.
        std::vector<float> line(delay);
        line.insert(line.end(), frame.begin(), frame.begin() + F);
        std::copy(line.begin(), line.begin() + F, measuredReference.begin());
        std::copy(line.begin() + F, line.end(), delay.begin());
        for (float& x : fresh) x = Noise();
        std::copy(frame.begin() + F, frame.end(), frame.begin());
        std::copy(fresh.begin(), fresh.end(), frame.end() - F);
    }
};

// One warmed-up loop per N, kept across repetitions (the warm-up is long).
Loop& WarmLoop(int32_t N, int32_t F) {
    static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<Loop>> loops;
    auto& p = loops[{N, F}];
    if (!p) {
        p = std::make_unique<Loop>(N, F);
        for (int i = 0; i < 400; ++i) {
            p->Correct();
            p->Advance();
        }
    }
    return *p;
}

#ifdef VEXUM_HAVE_FFTW
// The transforms of two frames at FFTW's best (MEASURE) plans.
struct Floor {
    int32_t N;
    float* a;   // N + 2
    float* b;   // 2N + 2
    std::vector<float> srcA, srcB;
    fftwf_plan fN, iN, f2N, i2N;

    explicit Floor(int32_t N_) : N(N_) {
        a = fftwf_alloc_real(size_t(N) + 2);
        b = fftwf_alloc_real(size_t(2 * N) + 2);
        fN = fftwf_plan_dft_r2c_1d(N, a, reinterpret_cast<fftwf_complex*>(a), FFTW_MEASURE);
        iN = fftwf_plan_dft_c2r_1d(N, reinterpret_cast<fftwf_complex*>(a), a, FFTW_MEASURE);
        f2N = fftwf_plan_dft_r2c_1d(2 * N, b, reinterpret_cast<fftwf_complex*>(b), FFTW_MEASURE);
        i2N = fftwf_plan_dft_c2r_1d(2 * N, reinterpret_cast<fftwf_complex*>(b), b, FFTW_MEASURE);
        uint32_t s = 7;
        auto noise = [&] {
            s = s * 1664525u + 1013904223u;
            return float(int32_t(s)) * (1.0f / 2147483648.0f);
        };
        srcA.resize(size_t(N) + 2);
        srcB.resize(size_t(2 * N) + 2);
        for (float& x : srcA) x = noise();
        for (float& x : srcB) x = noise();
    }
    ~Floor() {
        fftwf_destroy_plan(fN);
        fftwf_destroy_plan(iN);
        fftwf_destroy_plan(f2N);
        fftwf_destroy_plan(i2N);
        fftwf_free(a);
        fftwf_free(b);
    }
    // One transform on fresh input; answers its time.
    static double Run(fftwf_plan p, float* buf, const std::vector<float>& src) {
        std::memcpy(buf, src.data(), sizeof(float) * src.size());
        const auto t0 = Clock::now();
        fftwf_execute(p);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(buf);
        return Seconds(t0, t1);
    }
    double TwoFrames() {
        double t = 0.0;
        for (int k = 0; k < 12; ++k) t += Run(fN, a, srcA);
        t += Run(iN, a, srcA);
        for (int k = 0; k < 3; ++k) t += Run(f2N, b, srcB);
        for (int k = 0; k < 2; ++k) t += Run(i2N, b, srcB);
        return t;
    }
};

// The same transforms with our FFT: how much of the frame's ratio is the
// transforms' own and how much the work between them.
struct OwnTransforms {
    FFTSetup* sN;
    FFTSetup* s2N;
    std::vector<float> a, b, srcA, srcB;

    explicit OwnTransforms(const Floor& f)
        : sN(FFTCreate(f.N)), s2N(FFTCreate(2 * f.N)), a(size_t(f.N)), b(size_t(2 * f.N)),
          srcA(f.srcA.begin(), f.srcA.begin() + f.N), srcB(f.srcB.begin(), f.srcB.begin() + 2 * f.N) {}
    ~OwnTransforms() {
        FFTDestroy(sN);
        FFTDestroy(s2N);
    }
    static double Run(void (*t)(float*, const FFTSetup*), const FFTSetup* s, std::vector<float>& buf,
                      const std::vector<float>& src) {
        std::memcpy(buf.data(), src.data(), sizeof(float) * src.size());
        const auto t0 = Clock::now();
        t(buf.data(), s);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(buf.data());
        return Seconds(t0, t1);
    }
    double TwoFrames() {
        double t = 0.0;
        for (int k = 0; k < 12; ++k) t += Run(RealFFT, sN, a, srcA);
        t += Run(InverseRealFFT, sN, a, srcA);
        for (int k = 0; k < 3; ++k) t += Run(RealFFT, s2N, b, srcB);
        for (int k = 0; k < 2; ++k) t += Run(InverseRealFFT, s2N, b, srcB);
        return t;
    }
};
#endif

void CorrectionFrameVsFFTW(benchmark::State& state) {
    const int32_t N = int32_t(state.range(0)), F = int32_t(state.range(1));
    Loop& loop = WarmLoop(N, F);
#ifdef VEXUM_HAVE_FFTW
    Floor floor(N);
    OwnTransforms own(floor);
    double floorTotal = 0.0, ownTotal = 0.0;
#endif
    double oursTotal = 0.0;
    for (auto _ : state) {
        double mine = 0.0;
        for (int k = 0; k < 2; ++k) {
            const auto t0 = Clock::now();
            loop.Correct();
            const auto t1 = Clock::now();
            benchmark::DoNotOptimize(loop.drive.data());
            mine += Seconds(t0, t1);
            loop.Advance();
        }
        oursTotal += mine;
        state.SetIterationTime(mine / 2);
#ifdef VEXUM_HAVE_FFTW
        floorTotal += floor.TwoFrames();
        ownTotal += own.TwoFrames();
#endif
    }
#ifdef VEXUM_HAVE_FFTW
    const double frames = 2.0 * double(state.iterations());
    state.counters["fftw_us"] = benchmark::Counter(1e6 * floorTotal / frames);
    state.counters["ratio"] = benchmark::Counter(floorTotal > 0 ? oursTotal / floorTotal : 0);
    // Our FFT alone on the same transforms, against the same floor.
    state.counters["fft_ratio"] = benchmark::Counter(floorTotal > 0 ? ownTotal / floorTotal : 0);
#endif
}

BENCHMARK(CorrectionFrameVsFFTW)
    ->ArgNames({"N", "F"})
    ->Args({16384, 256})
    ->Args({65536, 256})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// One frame of the random control loop (analysis of the drive and four
// inputs, levels, equalisation or drive filter build, synthesis of the next
// drive) for frame lengths N of 1,024 to 65,536 at a hop of 1,024 samples and
// a control rate of 108,000 Hz, in a closed-loop run. The counter
// "frame_load" is the CPU time of one frame over the frame period M / Fs
// (1 = the frame's work takes as long as the frame plays). The second
// argument adds work: 1 the 32 random-on-random bands moving along their
// schedules, 2 the second drive in mode 2 (own equalisation, filter and
// synthesis, both filters following their cross spectra).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "board/BoardRates.h"
#include "board/IOSettings.h"
#include "core/Process.h"
#include "modes/random/Random.h"
#include "modes/random/RandomControlLoop.h"

#ifdef VEXUM_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

constexpr double ControlRate = 108000.0;
constexpr int32_t Hop = 1024;

enum Extra : int64_t { NoExtra = 0, Bands = 1, SecondDrive = 2 };

// 32 bands, each 20 lines wide, sweeping up and down a part of the band.
void LoadBands(RandomControl* c, int32_t H, double period) {
    MutexLock(&c->bandMutex);
    const double df = ControlRate / (2.0 * H);
    for (int32_t i = 0; i < RandomBandCount; ++i) {
        NarrowbandBand* b = &c->band[i];
        RandomBandClear(b);
        const float f0 = float(df * (H / 20 + i * H / 40)), f1 = float(f0 + 10.0 * df);
        const ScheduleSegment segments[2] = {{SegmentLinear, 1.0f, f0, 1e-3f}, {SegmentLinear, 1.0f, f1, 1e-3f}};
        ScheduleBuild(&b->schedule, segments, 2, period);
        b->segmentCount.store(2);
        b->bandwidth.store(20.0 * df);
        b->frequency.store(f0);
        b->enabled.store(1);
        b->advancing.store(1);
    }
    c->BandCount.store(RandomBandCount);
    MutexUnlock(&c->bandMutex);
}

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double Median(std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

#ifdef VEXUM_HAVE_FFTW
// The FFTW transforms of one hop, planned once for lengths N and 2N.
struct Yardstick {
    int32_t N = 0;
    float* a = nullptr;  // N + 2 floats
    float* b = nullptr;  // 2N + 2 floats
    std::vector<float> noise;
    fftwf_plan forwardN{}, inverseN{}, forward2N{}, inverse2N{};

    explicit Yardstick(int32_t n) : N(n) {
        a = fftwf_alloc_real(size_t(N) + 2);
        b = fftwf_alloc_real(2 * size_t(N) + 2);
        fftwf_complex* ac = reinterpret_cast<fftwf_complex*>(a);
        fftwf_complex* bc = reinterpret_cast<fftwf_complex*>(b);
        forwardN = fftwf_plan_dft_r2c_1d(N, a, ac, FFTW_MEASURE);
        inverseN = fftwf_plan_dft_c2r_1d(N, ac, a, FFTW_MEASURE);
        forward2N = fftwf_plan_dft_r2c_1d(2 * N, b, bc, FFTW_MEASURE);
        inverse2N = fftwf_plan_dft_c2r_1d(2 * N, bc, b, FFTW_MEASURE);
        std::mt19937 gen(7);
        std::normal_distribution<float> d(0.0f, 0.1f);
        noise.resize(2 * size_t(N) + 2);
        for (float& v : noise) v = d(gen);
    }
    ~Yardstick() {
        for (fftwf_plan p : {forwardN, inverseN, forward2N, inverse2N}) fftwf_destroy_plan(p);
        fftwf_free(a);
        fftwf_free(b);
    }
    // Seconds of 'count' runs of the plan on fresh data (the copies untimed).
    double Run(fftwf_plan p, float* buffer, size_t floats, int count) {
        double t = 0.0;
        for (int i = 0; i < count; ++i) {
            std::memcpy(buffer, noise.data(), sizeof(float) * floats);
            const double t0 = ThreadSeconds();
            fftwf_execute(p);
            t += ThreadSeconds() - t0;
            benchmark::DoNotOptimize(buffer);
        }
        return t;
    }
    // The set of one hop: 5 forward N + 0.5 inverse N + 1.5 forward 2N + 1 inverse 2N.
    double Hop() {
        const size_t n = size_t(N) + 2, n2 = 2 * size_t(N) + 2;
        return Run(forwardN, a, n, 5) + 0.5 * Run(inverseN, a, n, 1) + 0.75 * Run(forward2N, b, n2, 2) +
               Run(inverse2N, b, n2, 1);
    }
};
#endif

void ControlFrame(benchmark::State& state) {
    const int32_t N = int32_t(state.range(0));
    const int64_t extra = state.range(1);
    auto c = std::make_unique<RandomControl>();
    auto io = std::make_unique<RandomIO>();
    c->io = io.get();
    MailboxInit(&c->runMailbox);
    MailboxInit(&c->controlMailbox);
    MutexInit(&c->bandMutex);
    MutexInit(&c->timeDataMutex);
    MutexInit(&io->statusMutex);
    MutexInit(&io->toneMutex);
    io->frameLength.store(N);
    io->OutputBlockLength.store(Hop);
    io->sampleRate.store(ControlRate);
    io->ChannelParams.weight[0].store(1.0f);
    io->ChannelParams.secondDriveMode.store(2);
    io->ChannelParams.secondDriveChannel.store(1);
    AuxOutput.type.store(extra == SecondDrive ? 11 : 0);
    c->MaximumFrequency.store(float(ControlRate / 2));
    SampleRate.store(ControlRate);
    RandomControlArraysCreate(c.get());
    auto loop = std::make_unique<RandomLoop>();
    if (!RandomLoopCreate(loop.get(), c.get())) {
        state.SkipWithError("geometry");
        RandomControlArraysFree(c.get());
        return;
    }
    RandomLoopRates(loop.get());

    const int32_t H = N / 2;
    if (extra == Bands) LoadBands(c.get(), H, double(Hop) / ControlRate);
    double sum = 0.0;
    for (int32_t k = 0; k < H; ++k) {
        float v = k >= H / 50 && k <= H * 9 / 10 ? 1e-4f : 0.0f;
        c->ReferenceProfile[k] = v;
        sum += v;
    }
    c->FirstControlLine.store(H / 50);
    c->LastControlLine.store(H * 9 / 10);
    c->ReferenceSum.store(float(sum));
    c->ReferencePending.store(1);
    RandomTakeReference(loop.get());
    c->ControlParams.levelFactor.store(1.0f);
    c->ControlParams.minimumUpdateGain.store(0.2f);
    c->ControlParams.averageTarget.store(8.0f);
    c->controlMailbox.pending.store(1);
    RandomTakeControl(loop.get());
    c->runWord.store(1);
    c->runMailbox.pending.store(1);
    RandomTakeRun(loop.get());

    std::mt19937 gen(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (RandomSlot& s : io->slot)
        for (int32_t i = 0; i < Hop; ++i) {
            for (float* in : s.input) in[i] = noise(gen);
            s.drive[i] = noise(gen);
            s.secondDrive[i] = noise(gen);
        }
    // Settle past the run start so that the frames measured are closed-loop.
    int32_t slot = 0;
    for (int i = 0; i < 2 * N / Hop + 4; ++i, slot ^= 1) RandomLoopFrame(loop.get(), slot);

#ifdef VEXUM_HAVE_FFTW
    Yardstick yardstick(N);
    std::vector<double> floor;
#endif
    std::vector<double> times;
    double cpu = 0.0;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        RandomLoopFrame(loop.get(), slot);
        const double t = ThreadSeconds() - t0;
        cpu += t;
        times.push_back(t);
        slot ^= 1;
        FaultClearAtTestStart();  // a loss of control in this open setting must not stop the work
#ifdef VEXUM_HAVE_FFTW
        floor.push_back(yardstick.Hop());
#endif
    }
    const double frames = double(state.iterations());
    state.counters["frame_load"] = cpu / frames / (double(Hop) / ControlRate);
    state.counters["us_per_frame"] = 1e6 * cpu / frames;
    const double median = Median(times);
    state.counters["median_us"] = 1e6 * median;
#ifdef VEXUM_HAVE_FFTW
    const double f = Median(floor);
    state.counters["floor_us"] = 1e6 * f;
    state.counters["ratio_floor"] = f > 0.0 ? median / f : 0.0;
#endif

    RandomLoopDestroy(loop.get(), true);
    RandomControlArraysFree(c.get());
    SampleRate.store(InitialSampleRate);
    AuxOutput.type.store(0);
}

}  // namespace

BENCHMARK(ControlFrame)
    ->ArgsProduct({{1024, 4096, 16384, 65536}, {NoExtra, Bands, SecondDrive}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

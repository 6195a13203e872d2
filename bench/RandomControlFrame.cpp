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

#include <cmath>
#include <memory>
#include <random>

#include "board/BoardRates.h"
#include "board/IOSettings.h"
#include "core/Process.h"
#include "modes/random/Random.h"
#include "modes/random/RandomControlLoop.h"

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

double ProcessSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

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

    const double start = ProcessSeconds();
    for (auto _ : state) {
        RandomLoopFrame(loop.get(), slot);
        slot ^= 1;
        FaultClearAtTestStart();  // a loss of control in this open setting must not stop the work
    }
    const double cpu = ProcessSeconds() - start;
    const double frames = double(state.iterations());
    state.counters["frame_load"] = cpu / frames / (double(Hop) / ControlRate);
    state.counters["us_per_frame"] = 1e6 * cpu / frames;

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

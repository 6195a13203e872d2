// The replay buffer thread's reading of the field data: fill the staging from
// a resident source and resample it at speed 1.2, one frame of F samples per
// iteration. Reported per streamed second at Fs = 65,536 Hz (the highest
// rate), so "time per second of replay" is the CPU share of this work; the
// frame is F = 65,536 (the largest hop) and 1,024 for comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "modes/replay/ReplayPlayback.h"

namespace {

constexpr double Fs = 65536.0;

struct Bench {
    DataServerRecord store;
    std::vector<float> source, secondary, ring, ring2;
    std::vector<int32_t> tags;
    std::vector<float> staging, stagingAux, out, out2;
    ReplayPlaylist playlist{};
    ReplayPlayback p{};

    Bench(int32_t F, bool resampling, bool aux) {
        const int32_t resident = ResidentSourceLengthDefault;
        store.inboundBlockLength = InboundBlockLengthDefault;
        store.inboundBlockCount = 8;
        store.residentSourceLength = resident;
        store.residentBlockCount = ResidentBlockCountDefault;
        source.resize(size_t(resident));
        secondary.resize(size_t(resident));
        for (int32_t i = 0; i < resident; ++i) {
            source[size_t(i)] = float(std::sin(0.001 * i));
            secondary[size_t(i)] = float(std::cos(0.001 * i));
        }
        ring.assign(size_t(8 * InboundBlockLengthDefault), 0.0f);
        ring2 = ring;
        tags.assign(8, InboundTagEmpty);
        store.inboundRing = ring.data();
        store.inboundRingSecondary = ring2.data();
        store.blockTag = tags.data();
        store.source[0] = source.data();
        store.sourceSecondary[0] = secondary.data();
        store.channelLength[0] = resident;
        store.sourcePeak[0] = 1.0f;
        store.sourceRms[0] = 0.7;
        playlist.count = 1;
        playlist.control[0] = ReplayEntryPlay;
        playlist.gain[0] = 1.0f;
        playlist.length[0] = int64_t(1) << 60;
        int32_t capacity = ReplayStagingCapacity(F, InboundBlockLengthDefault);
        staging.resize(size_t(capacity));
        stagingAux.resize(size_t(capacity));
        out.resize(size_t(F));
        out2.resize(size_t(F));
        ReplayPlaybackInit(&p, Fs, 65536, F, staging.data(), aux ? stagingAux.data() : nullptr, capacity);
        ReplayGainSteps(&p, 20.0f);
        int32_t loopIndex[ReplayLoopLevels] = {};
        int64_t loopPasses[ReplayLoopLevels] = {};
        ReplayRunStart r{0, 0, 0, 0, -1, loopIndex, loopPasses};
        ReplayRunLoad(&p, r, &playlist, &store, true);
        p.running = true;
        p.playing = true;
        p.waiting = 0;
        p.auxEnabled = aux;
        ReplayPlaybackBegin(&p, &store);
        if (resampling) {
            p.resampling = true;
            p.speed = 1.2;
        }
    }
};

void FillAndResample(benchmark::State& state) {
    const int32_t F = int32_t(state.range(0));
    const bool resampling = state.range(1) != 0;
    const bool aux = state.range(2) != 0;
    Bench b(F, resampling, aux);
    for (auto _ : state) {
        ReplayFillAndResample(&b.p, &b.playlist, &b.store, b.out.data(), aux ? b.out2.data() : nullptr, F);
        benchmark::DoNotOptimize(b.out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * F);
    // Seconds of replay per iteration, so that the rate below is "streamed
    // seconds per CPU second".
    state.counters["streamed_s_per_s"] =
        benchmark::Counter(double(F) / Fs * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(FillAndResample)
    ->ArgNames({"F", "speed1.2", "aux"})
    ->Args({65536, 1, 0})
    ->Args({65536, 1, 1})
    ->Args({65536, 0, 0})
    ->Args({1024, 1, 0});

}  // namespace

BENCHMARK_MAIN();

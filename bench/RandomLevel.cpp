// The random I/O thread's level work per sub-block of 64 samples at
// 108,000 Hz with four inputs and 32 tones: gain steps of both drives, the
// ramp of the sub-block's drive, the measurement over the longest averaging
// length, the limit checks, the unit report and the status block with its
// tone records. The counter SubBlockShare is the fraction of the sub-block's
// period (64 / 108,000 s) that this work takes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "board/IOSettings.h"
#include "core/FaultLatch.h"
#include "core/Process.h"
#include "dsp/DriveMonitor.h"
#include "modes/ModeHandlers.h"
#include "modes/random/RandomLevel.h"
#include "net/ClockSync.h"

namespace {

constexpr double Rate = 108000.0;
constexpr int32_t SubBlock = 64;
constexpr int32_t Block = 1024;

void BM_RandomLevelSubBlock(benchmark::State& state) {
    ScalingInit();
    IOStateCreate();
    DriveMonitorCreate(&DriveMonitor);
    ClockSyncInit(&ClockSync);
    RandomInit();
    RandomIO* io = &RandomIORecord;
    AuxOutput.type.store(11);  // the second drive too
    std::vector<float> in[4], drive(Block), out(Block), counts(512, 8.0f);
    for (int c = 0; c < 4; ++c) {
        in[c].resize(Block);
        for (int32_t i = 0; i < Block; ++i) in[c][i] = float(0.5 * std::sin(0.01 * i * (c + 1)));
        io->slot[0].input[c] = in[c].data();
    }
    for (int32_t i = 0; i < Block; ++i) drive[i] = float(std::cos(0.02 * i));
    io->ToneCount.store(RandomToneCount);
    for (int t = 0; t < RandomToneCount; ++t) {
        io->tone[t].enabled.store(1);
        io->tone[t].driveAmplitude.store(0.01f);
        io->tone[t].firstLine = 10 + t;
        io->tone[t].currentLine = 12 + t;
    }
    io->LineCount = counts.data();
    io->lines = 512;
    io->slotWords[0].gainTarget.store(0.5f);
    io->slotWords[0].controlTarget.store(0.35f);
    io->slotWords[0].secondGainTarget.store(0.4f);
    io->LevelParams.driveMode.store(2);
    io->LevelParams.highestDriveLevel.store(1.0f);
    io->LevelParams.lowestDriveLevel.store(0.01f);
    io->LevelParams.driveResponseLimit.store(100.0f);
    io->LevelParams.upperAbortRatio.store(1e6f);
    for (int c = 0; c < 4; ++c) {
        io->ChannelParams.weight[c].store(1.0f);
        io->ChannelParams.upperRatio[c].store(1e6f);
        io->ChannelParams.lowerRatio[c].store(1e-9f);
    }

    auto lv = std::make_unique<RandomLevel>();
    RandomLevelInit(lv.get());
    RandomLevelGeometry(lv.get(), Rate, SubBlock, Block, Block / SubBlock, 1, 0, 4);
    RandomLevelTakeOver(lv.get(), &io->LevelParams);
    RandomLevelTakeChannels(lv.get(), &io->ChannelParams);
    RandomMeasurementLengths(lv.get(), 1e-3, 0.0);  // the longest averaging: 256 sub-blocks
    lv->main.g = 0.4f;
    lv->second.g = 0.3f;
    int32_t pos = 0;
    for (auto _ : state) {
        FaultClearAtTestStart();
        RandomLevelGain(lv.get(), io, 0, pos);
        RandomLevelRamp(lv.get(), &lv->main, drive.data() + pos, out.data() + pos, SubBlock, 1.0f);
        RandomLevelRamp(lv.get(), &lv->second, drive.data() + pos, out.data() + pos, SubBlock, 1.0f);
        RandomLevelMeasure(lv.get(), io, 0, pos, 0.99);
        RandomLevelLimits(lv.get(), io, 0);
        RandomLevelMonitorEnd(lv.get(), io, 0);
        RandomUnitStatePublish(lv.get(), io, &ClockSync, 0);
        RandomStatusWrite(lv.get(), io, 0, 1.0f);
        benchmark::DoNotOptimize(out.data());
        pos = (pos + SubBlock) % Block;
        lv->driveMode = 2;
    }
    for (int c = 0; c < 4; ++c) io->slot[0].input[c] = nullptr;
    io->LineCount = nullptr;
    io->lines = 0;
    const double period = SubBlock / Rate;
    state.counters["SubBlockShare"] =
        benchmark::Counter(double(state.iterations()) * period, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RandomLevelSubBlock);

}  // namespace

BENCHMARK_MAIN();

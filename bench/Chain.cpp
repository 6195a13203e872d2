// CPU of the shared multirate chain per streamed second: one drive up to the
// board rate and four inputs plus the drive read back down to the control
// rate, as the random, shock and replay I/O threads run it. The counter
// "CPUPerStreamedSecond" is the fraction of one core that one second of
// streaming takes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "modes/chain/Chain.h"

namespace {

void ChainStreaming(benchmark::State& state) {
    const double fs = double(state.range(0));
    ChainRates rates = ChainRatesFor(fs);
    ChainGeometry g;
    ChainGeometryFor(&g, rates, ChainPacketLength(rates.factor, 512, 1024), 1024, "OutputBlockLength");
    ChainFilters f;
    ChainFiltersBuild(&f, g);
    ChainOutput out;
    ChainOutputInit(&out, g);
    ChainInput in[4];
    for (ChainInput& i : in) ChainInputInit(&i, g);
    std::mt19937 gen(1);
    std::normal_distribution<float> dist;
    std::vector<float> block(size_t(g.blockLength)), board(size_t(g.packetLength)), sub(size_t(g.LengthSubBlock));
    for (float& v : block) v = dist(gen);
    for (float& v : board) v = dist(gen);
    for (auto _ : state) {
        std::memcpy(ChainOutputBlock(&out, g), block.data(), sizeof(float) * block.size());
        for (int32_t j = 0; j < g.SubBlocks; ++j) {
            ChainOutputSubBlock(&out, f, g, j * g.LengthSubBlock);
            for (int32_t k = 0; k < g.packetsPerSubBlock; ++k) {
                benchmark::DoNotOptimize(ChainOutputPacket(&out, f, g, k));
                for (ChainInput& i : in) ChainInputPacket(&i, f, g, k, board.data());
                ChainOutputReadBack(&out, f, g, k);
            }
            for (ChainInput& i : in) {
                ChainInputSubBlock(&i, f, g, sub.data());
                ChainInputAdvance(&i, g);
            }
            ChainInputSubBlock(&out.readBack, f, g, sub.data());
            ChainInputAdvance(&out.readBack, g);
            benchmark::DoNotOptimize(sub.data());
        }
        ChainOutputBlockEnd(&out, g);
    }
    const double streamedSeconds = double(state.iterations()) * double(g.blockLength) * double(g.factor) / rates.rate;
    state.counters["CPUPerStreamedSecond"] =
        benchmark::Counter(streamedSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (ChainInput& i : in) ChainInputFree(&i);
    ChainOutputFree(&out);
    ChainFiltersFree(&f);
}

}  // namespace

BENCHMARK(ChainStreaming)->Arg(100)->Arg(1000)->Arg(10000)->Arg(108000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

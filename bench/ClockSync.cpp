// The master-time mapping that every I/O thread applies to its stamps: a
// snapshot read and a conversion, with and without a writer publishing new
// mappings on another thread; and one estimator step.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "net/ClockSync.h"

namespace {

void BM_ClockSyncToMaster(benchmark::State& state) {
    ClockSyncRecordClear(&ClockSync);
    ClockSyncMappingWrite(&ClockSync, ClockMapping{1000, 12345.6, 1e-4});
    std::atomic<bool> stop{false};
    std::thread writer;
    if (state.range(0) != 0)
        writer = std::thread([&] {
            uint32_t k = 0;
            while (!stop.load(std::memory_order_relaxed))
                ClockSyncMappingWrite(&ClockSync, ClockMapping{k++, 12345.6, 1e-4});
        });
    uint32_t t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ClockSyncToMaster(t));
        t += 977;
    }
    stop.store(true);
    if (writer.joinable()) writer.join();
}
BENCHMARK(BM_ClockSyncToMaster)->Arg(0)->Arg(1);

void BM_ClockSyncStreamToMaster(benchmark::State& state) {
    ClockSyncRecordClear(&ClockSync);
    ClockSync.masterAddress.store(0x7F000002u);
    ClockSyncMappingWrite(&ClockSync, ClockMapping{1000, 12345.6, 1e-4});
    ClockSyncStream s;
    ClockSyncStreamStart(&s, &ClockSync, 5000);
    uint32_t ticks = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ClockSyncStreamToMaster(&s, &ClockSync, ticks));
        ticks += 83333;
    }
}
BENCHMARK(BM_ClockSyncStreamToMaster);

}  // namespace

BENCHMARK_MAIN();

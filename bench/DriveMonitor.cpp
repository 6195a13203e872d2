// Throughput of the drive monitor's per-block work on an I/O thread: the
// shaped noise of the widest configuration (all four sections at their
// highest orders) and the input checks, as a multiple of real time at the
// highest board rate (108,000 samples/s).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dsp/DriveMonitor.h"

namespace {

constexpr double TopRate = 108000.0;

void Arm(DriveMonitorRecord* m) {
    DriveMonitorCreate(m);
    // A hold long enough never to end while measuring.
    m->schedule = DriveMonitorSchedule{0.1f, 1e6f, 1, 10, 0.5f, -20, -40, 20, 200, 10000, 20000, 2, 6};
    m->state.store(MonitorArmed);
    DriveMonitorConfigure(m, 0.4 * TopRate, TopRate);
}

void BM_DriveMonitorApply(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    Arm(&DriveMonitor);
    std::vector<float> out(static_cast<size_t>(n));
    for (auto _ : state) {
        DriveMonitorApply(&DriveMonitor, out.data(), 1, n);
        benchmark::DoNotOptimize(out.data());
    }
    const double samples = double(state.iterations()) * n;
    state.SetItemsProcessed(int64_t(samples));
    state.counters["xRealTime108k"] = benchmark::Counter(samples / TopRate, benchmark::Counter::kIsRate);
    DriveMonitorDestroy(&DriveMonitor);
}
BENCHMARK(BM_DriveMonitorApply)->Arg(64)->Arg(1024);

void BM_DriveMonitorCheckInputs(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    Arm(&DriveMonitor);
    for (int ch = 0; ch < 4; ++ch) {
        DriveMonitor.channelFlags[ch].store(3);
        DriveMonitor.alarmLevel[ch].store(10.0f);
        DriveMonitor.abortLevel[ch].store(20.0f);
    }
    std::vector<float> in(static_cast<size_t>(n), 0.25f);
    const float* ch[4] = {in.data(), in.data(), in.data(), in.data()};
    for (auto _ : state) DriveMonitorCheckInputs(&DriveMonitor, 1, ch, 0, n);
    const double samples = double(state.iterations()) * n;
    state.SetItemsProcessed(int64_t(samples));
    state.counters["xRealTime108k"] = benchmark::Counter(samples / TopRate, benchmark::Counter::kIsRate);
    DriveMonitorDestroy(&DriveMonitor);
}
BENCHMARK(BM_DriveMonitorCheckInputs)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();

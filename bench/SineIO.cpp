// CPU of the sine mode per streamed second: the board build on its software
// board at twenty times real time (unpaced, the stream would outrun the
// network watchdog between two host commands). The stream time comes from the
// cycle count of the status record at a fixed frequency (cycles / f), and the
// server's CPU time over it is the share of one core that one second of
// streaming takes: 4 inputs tracked, the level loop on the default channels,
// 4,096-sample frames in sub-blocks of 256.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/host/Session.h"
#include "tests/host/ProcessCpu.h"

namespace {

constexpr float Frequency = 1000.0f;

float StatusFloat(const host::Reply& r, size_t offset) {
    float v = 0.0f;
    if (r.payload.size() >= offset + 4) std::memcpy(&v, r.payload.data() + offset, 4);
    return v;
}

void SineIOStreaming(benchmark::State& state) {
    const float fs = float(state.range(0));
    host::Session s;
    if (!s.Open(VEXUM_DT_PATH, {{"VEXUM_DAQ", "gain=0.5,0.5,0.5,0.5;speed=20"}})) {
        state.SkipWithError("server did not start");
        return;
    }
    host::Command rate;
    rate.code = 0x55AA1016;
    rate.Float(3, fs).Word(4, 20000).Word(6, 4096).Word(7, 256);
    s.Send(rate);
    host::Command start;
    start.code = 0x55AA1000;
    if (s.Send(start).status != 1) {
        state.SkipWithError("sine mode did not start");
        return;
    }
    host::Command control;
    control.code = 0x55AA1008;
    control.Float(3, 100.0f).Float(4, 1e-3f).Float(5, 5.0f).Float(8, 60.0f).Float(9, 120.0f).Float(10, 60.0f);
    control.Float(11, 10.0f).Float(12, 20.0f).Float(17, 0.1f).Float(18, 100.0f);
    s.Send(control);
    host::Command sweep;
    sweep.code = 0x55AA1009;
    sweep.Float(3, 1.0f).Float(4, 1.0f).Float(6, 1e20f).Float(7, 1e20f).Float(8, 1e20f).Float(10, 1.0f);
    s.Send(sweep);
    // A one-point profile: the sweep stands at the frequency.
    host::Command profile;
    profile.code = 0x55AA1002;
    profile.payload.assign(24, 0);
    std::memcpy(profile.payload.data() + 8, &Frequency, 4);
    const float level = 0.2f, upper = 1e20f;
    std::memcpy(profile.payload.data() + 12, &level, 4);
    std::memcpy(profile.payload.data() + 20, &upper, 4);
    s.Send(profile);
    host::Command run;
    run.code = 0x55AA1004;
    s.Send(run);
    host::Command get;
    get.code = 0x55AA100C;  // also keeps the watchdog quiet
    auto streamed = [&] { return double(StatusFloat(s.Send(get), 24)) / Frequency; };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpu = 0.0, seconds = 0.0;
    for (auto _ : state) {
        double t0 = streamed();
        double c0 = host::ProcessCpuSeconds(s.server().pid());
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            streamed();
        }
        double t1 = streamed();
        cpu += host::ProcessCpuSeconds(s.server().pid()) - c0;
        seconds += t1 - t0;
    }
    state.counters["CPUPerStreamedSecond"] = seconds > 0.0 ? cpu / seconds : 0.0;
    state.counters["StreamedSeconds"] = seconds;
    host::Command stop;
    stop.code = 0x55AA1001;
    s.Send(stop);
    s.Close();
}

}  // namespace

BENCHMARK(SineIOStreaming)->Arg(20000)->Arg(108000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

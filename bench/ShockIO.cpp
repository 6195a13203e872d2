// CPU of the shock mode per streamed second: the board build on its software
// board, unpaced (buffers complete as soon as they are queued), so the I/O
// thread and the buffer thread run flat out; the server's CPU time over the
// stream time that passed (from the frame stamps of 0x55AA301F) is the share
// of one core that one second of streaming takes. All four channels carry
// sixth-order limit filters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/host/Session.h"
#include "tests/host/StreamCpu.h"

namespace {

void ShockIOStreaming(benchmark::State& state) {
    const float fs = float(state.range(0));
    host::Session s;
    if (!s.Open(VEXUM_DT_PATH, {{"VEXUM_DAQ", "speed=0"}})) {
        state.SkipWithError("server did not start");
        return;
    }
    host::Command cfg;
    cfg.code = 0x55AA3017;
    cfg.Float(3, fs).Word(4, 1000).Word(5, 10240).Word(6, 1024).Word(7, 1024);
    s.Send(cfg);
    host::Command start;
    start.code = 0x55AA3000;
    if (s.Send(start).status != 1) {
        state.SkipWithError("shock mode did not start");
        return;
    }
    for (uint32_t ch = 0; ch < 4; ++ch) {
        // A sixth-order Butterworth prototype at 0.2 Fs.
        const float den[7] = {1.0f, 3.8637033f, 7.4641016f, 9.1416202f, 7.4641016f, 3.8637033f, 1.0f};
        host::Command f;
        f.code = 0x55AA3022;
        f.Word(3, (ch << 16) | 6).Float(4, 0.2f * fs);
        for (int i = 0; i < 7; ++i) f.Float(5 + i, den[i]);
        f.Float(12, 1.0f);
        s.Send(f);
    }
    host::Command ping;
    ping.code = 0x55AA301F;  // the latest frame stamp, also keeping the watchdog quiet
    auto stamp = [&] { return s.Send(ping).status; };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host::StreamCpu m;
    for (auto _ : state) host::StreamCpuStep(&m, s.server().pid(), stamp);
    state.counters["CPUPerStreamedSecond"] = m.PerStreamedSecond();
    state.counters["StreamedSeconds"] = m.streamedSeconds;
    host::Command stop;
    stop.code = 0x55AA3001;
    s.Send(stop);
    s.Close();
}

}  // namespace

BENCHMARK(ShockIOStreaming)->Arg(10000)->Arg(108000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

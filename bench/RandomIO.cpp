// CPU of the random mode per streamed second, control thread and I/O thread
// together: the board build on its software board, unpaced (buffers
// complete as soon as they are queued), so both threads run flat out; a
// closed-loop test at 108,000 Hz with four inputs, its drive following a
// flat reference. The stream time comes from the stamps of the control-rate
// records of input 0 (the host records one column; its data connection's
// work is in the figure too). The server's CPU time over the stream time
// that passed is the share of one core that one second of streaming takes.
// At the defaults (N 1,024, block 1,024), and at N 65,536 with blocks of
// 1,024 and of 64 samples.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/DataHost.h"
#include "tests/host/HostClient.h"
#include "tests/host/Session.h"
#include "tests/host/StreamCpu.h"

namespace {

void RandomStreaming(benchmark::State& state) {
    const float fs = 108000.0f;
    const uint32_t N = uint32_t(state.range(0)), block = uint32_t(state.range(1));
    host::Session s;
    host::SessionSetup setup;
    setup.env = {{"VEXUM_DAQ", "speed=0"}};
    setup.shakerIni.clear();  // the board build's defaults
    if (!s.Open(VEXUM_DT_PATH, setup)) {
        state.SkipWithError("server did not start");
        return;
    }
    auto send = [&](const host::Command& cmd) { return s.Send(cmd); };
    host::Command cfg;
    cfg.code = 0x55AA2016;
    cfg.Float(3, fs).Word(4, 40000).Word(5, N).Word(6, block).Word(7, 512).Word(8, 0x00010001);
    send(cfg);
    host::Command start;
    start.code = 0x55AA2000;
    if (send(start).status != 1) {
        state.SkipWithError("random mode did not start");
        return;
    }
    host::RecordReceiver data;
    if (!data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{})) {
        state.SkipWithError("no data connection");
        return;
    }
    // Input 0 at the control rate.
    host::Command records;
    records.code = 0x55AAF01D;
    records.Word(6, 1);
    send(records);
    host::Command go;
    go.code = 0x55AAF01F;
    send(go);

    host::Command ref;
    ref.code = 0x55AA2002;
    ref.Float(3, 1e20f).Float(4, 1e20f);
    ref.payload.assign(32, 0);
    PutF32(ref.payload.data(), 20.0f);
    PutF32(ref.payload.data() + 4, 40000.0f);
    PutF32(ref.payload.data() + 8, 1e-6f);
    PutF32(ref.payload.data() + 12, 1e-6f);
    send(ref);
    host::Command ctl;
    ctl.code = 0x55AA2008;
    ctl.Float(5, 1.0f).Float(6, 1.0f).Float(7, 0.3f).Float(8, 8.0f).Float(10, 1e20f).Float(11, 1e20f).Float(12, 1e20f);
    send(ctl);
    host::Command lev;
    lev.code = 0x55AA2009;
    lev.Float(3, 20.0f).Float(4, 60.0f).Float(5, 60.0f).Float(6, 1.0f).Float(13, 1e-4f).Float(14, 100.0f);
    lev.Float(15, 1.0f).Float(11, 1e6f).Word(18, 1);
    send(lev);
    host::Command run;
    run.code = 0x55AA2004;
    send(run);

    host::Command ping;
    ping.code = 0x55AA200C;  // the status, also keeping the watchdog quiet
    auto latest = [&] {
        std::vector<host::ReceivedRecord> r = data.Records();
        return r.empty() ? 0u : r.back().stamp;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    host::StreamCpu m;
    for (auto _ : state) host::StreamCpuStep(&m, s.server().pid(), latest, [&] { send(ping); });
    state.counters["CPUPerStreamedSecond"] = m.PerStreamedSecond();
    state.counters["StreamedSeconds"] = m.streamedSeconds;
    host::Command stop;
    stop.code = 0x55AA2001;
    send(stop);
    s.connection().Close();
    data.Stop();
    s.Close();
}

}  // namespace

BENCHMARK(RandomStreaming)
    ->Args({1024, 1024})
    ->Args({65536, 1024})
    ->Args({65536, 64})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

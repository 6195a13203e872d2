// CPU of the replay mode per streamed second, buffer thread and I/O thread
// together: the board build on its software board, unpaced (buffers complete
// as soon as they are queued), a field recording sent as a resident source
// and played open loop with four inputs and every record column on. The
// server's CPU time over the stream time that passed (from the frame stamps
// of ReplayStatus word 15) is the share of one core that one second of
// streaming takes. At the mode's top rate (65,536 Hz), N 1,024 with hop 512,
// and the largest N with the smallest hop the chain accepts there (64).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/DataHost.h"
#include "tests/host/Session.h"
#include "tests/host/StreamCpu.h"

namespace {

void ReplayStreaming(benchmark::State& state) {
    const float fs = 65536.0f;
    const uint32_t N = uint32_t(state.range(0)), F = uint32_t(state.range(1));
    host::Session s;
    if (!s.Open(VEXUM_DT_PATH, {{"VEXUM_DAQ", "speed=0"}})) {
        state.SkipWithError("server did not start");
        return;
    }
    host::Command cfg;
    cfg.code = 0x55AA4016;
    cfg.Float(3, fs).Word(4, 20000).Word(5, N).Word(6, F).Word(7, 1024);
    s.Send(cfg);
    host::Command start;
    start.code = 0x55AA4000;
    if (s.Send(start).status != 1) {
        state.SkipWithError("replay mode did not start");
        return;
    }
    host::RecordReceiver data;
    if (!data.Start(uint16_t(s.port() + 5), host::RecordReceiver::Policy{})) {
        state.SkipWithError("no data connection");
        return;
    }
    host::Command records;
    records.code = 0x55AAF01D;
    for (int w = 6; w <= 11; ++w) records.Word(w, 1);
    s.Send(records);
    host::Command go;
    go.code = 0x55AAF01F;
    s.Send(go);
    const int32_t length = 65536;
    uint32_t sequence = 100;
    data.Send(host::DataEncode(0x302, 40 << 12, sequence, 7, 0, host::IntBytes({length, 0, 0, 0, 0})));
    for (int32_t at = 0; at < length; at += 1024) {
        std::vector<float> v(1024);
        for (int32_t i = 0; i < 1024; ++i) v[size_t(i)] = float(0.5 * std::sin(0.05 * (at + i)));
        data.Send(host::DataEncode(0x304, 40 << 12, ++sequence, uint32_t(at), 0, host::FloatBytes(v)));
    }
    std::vector<uint8_t> list(20);
    PutI32(list.data(), 1);
    PutI32(list.data() + 4, 0);
    PutF32(list.data() + 8, 1.0f);
    PutU32(list.data() + 12, 0x7FFFFFFF);
    PutU32(list.data() + 16, 0);
    host::Command pl;
    pl.code = 0x55AA4020;
    pl.Word(3, 1);
    pl.payload = list;
    s.Send(pl);
    host::Command level;
    level.code = 0x55AA4009;
    level.Float(3, 20.0f).Float(4, 20.0f).Float(5, 1.4f).Float(8, 2.0f).Float(11, 5.0f).Word(14, 1);
    s.Send(level);
    host::Command run;
    run.code = 0x55AA4004;
    run.Word(3, 1).Word(17, 0xFFFFFFFFu);
    s.Send(run);

    host::Command ping;
    ping.code = 0x55AA400C;  // ReplayStatus: word 15 is the latest frame stamp
    auto stamp = [&] {
        host::Reply r = s.Send(ping);
        return r.payload.size() >= 64 ? GetU32(r.payload.data() + 60) : 0u;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    host::StreamCpu m;
    for (auto _ : state) host::StreamCpuStep(&m, s.server().pid(), stamp);
    state.counters["CPUPerStreamedSecond"] = m.PerStreamedSecond();
    state.counters["StreamedSeconds"] = m.streamedSeconds;
    host::Command stop;
    stop.code = 0x55AA4001;
    s.Send(stop);
    data.Stop();
    s.Close();
}

}  // namespace

BENCHMARK(ReplayStreaming)
    ->Args({1024, 512})
    ->Args({65536, 64})
    ->Args({65536, 1024})
    ->Args({65536, 8192})
    ->Args({4096, 64})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

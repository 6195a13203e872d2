// CPU of the replay mode per streamed second, buffer thread and I/O thread
// together: the board build on its software board, unpaced (buffers complete
// as soon as they are queued, and the I/O thread waits at each frame's end
// for the buffer thread's next frame, so the stream moves exactly as fast as
// both threads manage), a field recording sent as a resident source, four
// inputs and every record column on. The server's CPU time over the stream
// time that passed (from the frame stamps of ReplayStatus word 15) is the
// share of one core that one second of streaming takes; the busiest thread's
// own share says whether the configuration can stream in real time at all
// (above 1 it cannot, however many cores the machine has).
//
// Two kinds of run at the mode's top rate (65,536 Hz):
//   - open-loop replay: the drive is the delayed reference; the measurement
//     and its spectra still run every frame, the correction does not;
//   - closed loop: besides, the correction updates the transfer function,
//     rebuilds the impulse response and the convolution spectrum (every
//     other frame at this rate) and convolves every frame into the drive.
//     The software board's loop-back answers about 2 s late, so the
//     correction never converges, but it does all of its work every frame;
//     the counters show that the drive stayed on, corrected, with no fault
//     latched.
// N 1,024 with hop 512, the largest N with the smallest hop the configuration
// accepts (65,536 / 16), and points between (65,536 / 256: about where a
// closed loop's busiest thread passes one core).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "tests/host/DataHost.h"
#include "tests/host/Session.h"
#include "tests/host/StreamCpu.h"

namespace {

constexpr uint32_t DriveOn = 0x2000, NoUpdate = 0x4000;

uint32_t StatusWord(const host::Reply& r, int word) {
    return r.payload.size() >= size_t(4 * word + 4) ? GetU32(r.payload.data() + 4 * word) : 0u;
}

// The recording: white noise of RMS 0.2 from a fixed seed, so that every line
// of the band carries reference and the correction tracks the whole band.
std::vector<float> Recording(int32_t length) {
    std::mt19937 gen(12345);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> v(size_t(length), 0.0f);
    for (float& x : v) x = noise(gen);
    return v;
}

// The correction's settings for a closed loop: gains and thresholds,
// averaging over two frames, the band 20 Hz to 20 kHz with its excluded
// band outside it.
void SendCorrectionSettings(host::Session& s) {
    host::Command control;
    control.code = 0x55AA4008;
    control.Word(3, 0).Float(4, 0.3f).Float(5, 0.3f).Float(6, 2.0f).Float(7, 10.0f).Float(8, 1.0f);
    control.Float(9, 2.0f).Float(10, 0.0f);
    s.Send(control);
    host::Command band;
    band.code = 0x55AA401C;
    band.Float(3, 20.0f).Float(4, 20000.0f).Float(5, 30000.0f).Float(6, 31000.0f);
    s.Send(band);
}

void ReplayStreaming(benchmark::State& state) {
    const float fs = 65536.0f;
    const uint32_t N = uint32_t(state.range(0)), F = uint32_t(state.range(1));
    const bool closed = state.range(2) != 0;
    host::Session s;
    if (!s.Open(VEXUM_DT_PATH, {{"VEXUM_DAQ", "speed=0"}})) {
        state.SkipWithError("server did not start");
        return;
    }
    host::Command cfg;
    cfg.code = 0x55AA4016;
    cfg.Float(3, fs).Word(4, 20000).Word(5, N).Word(6, F).Word(7, 1024);
    if (s.Send(cfg).status != 1) {
        state.SkipWithError("configuration refused");
        return;
    }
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
    const std::vector<float> recording = Recording(length);
    uint32_t sequence = 100;
    data.Send(host::DataEncode(0x302, 40 << 12, sequence, 7, 0, host::IntBytes({length, 0, 0, 0, 0})));
    for (int32_t at = 0; at < length; at += 1024) {
        std::vector<float> v(recording.begin() + at, recording.begin() + at + 1024);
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
    if (closed) SendCorrectionSettings(s);
    host::Command level;
    level.code = 0x55AA4009;
    // Down and up 20 dB/s, allowance 1.4, reference limit 2 x, initial drive
    // level 0.2, drive limit 5, stages off, run.
    level.Float(3, 20.0f).Float(4, 20.0f).Float(5, 1.4f).Float(8, 2.0f).Float(10, 0.2f).Float(11, 5.0f).Word(14, 1);
    s.Send(level);
    host::Command run;
    run.code = 0x55AA4004;
    run.Word(3, closed ? 0 : 1).Word(17, 0xFFFFFFFFu);
    s.Send(run);

    // The drive word and fault word of the frame being played: the run counts
    // once the drive is on, no fault is latched and, in closed loop, the
    // correction updates (no 0x4000).
    auto working = [&](const host::Reply& r) {
        const uint32_t word = StatusWord(r, 0);
        return (word & DriveOn) != 0 && StatusWord(r, 3) == 0 && (!closed || (word & NoUpdate) == 0);
    };
    // Heavy configurations stream many times slower than real time: the run's
    // start (look-ahead, start frame, settling) takes that much longer too.
    bool ready = false;
    for (int i = 0; i < 1200 && !ready; ++i) {
        ready = working(s.Send(0x55AA400C));
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
        state.SkipWithError("the run did not reach a working drive");
        return;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int polls = 0, workingPolls = 0;
    auto stamp = [&] {
        host::Reply r = s.Send(0x55AA400C);
        ++polls;
        if (working(r)) ++workingPolls;
        return StatusWord(r, 15);  // the latest frame stamp
    };
    host::StreamCpu m;
    for (auto _ : state) host::StreamCpuStep(&m, s.server().pid(), stamp);
    // Both threads (and the rest of the server) per streamed second; above 1
    // the configuration needs more than one core.
    state.counters["CPUPerStreamedSecond"] = m.PerStreamedSecond();
    // The busiest thread alone (the buffer thread at every point looked at):
    // above 1 the configuration cannot stream in real time however many cores
    // there are.
    state.counters["BusiestThread"] = m.BusiestThreadPerStreamedSecond();
    state.counters["StreamedSeconds"] = m.streamedSeconds;
    // 1 when every poll saw the drive on (corrected, in closed loop) and no fault.
    state.counters["WorkingShare"] = polls > 0 ? double(workingPolls) / polls : 0.0;
    host::Command stop;
    stop.code = 0x55AA4001;
    s.Send(stop, 60000);
    data.Stop();
    s.Close();
}

}  // namespace

BENCHMARK(ReplayStreaming)
    ->ArgNames({"N", "F", "closed"})
    ->Args({1024, 512, 0})
    ->Args({1024, 512, 1})
    ->Args({4096, 64, 0})
    ->Args({4096, 64, 1})
    ->Args({65536, 8192, 0})
    ->Args({65536, 8192, 1})
    ->Args({65536, 1024, 0})
    ->Args({65536, 1024, 1})
    ->Args({65536, 256, 0})
    ->Args({65536, 256, 1})
    ->Args({65536, 64, 0})
    ->Args({65536, 64, 1})
    ->Args({65536, 16, 0})
    ->Args({65536, 16, 1})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// CPU of the sine mode per streamed second: the board build on its software
// board at twenty times real time (unpaced, the stream would outrun the
// network watchdog between two host commands). The stream time comes from the
// cycle count of the status record at a fixed frequency (cycles / f), and the
// server's CPU time over it is the share of one core that one second of
// streaming takes: 4 inputs tracked, the level loop on the default channels,
// 4,096-sample frames in sub-blocks of 256. The second argument is the number
// of other units reporting to this one as the master (0 or 7): a fake unit
// sends their sine states through the clock-sync service, every channel of
// theirs weighted into the control level, so that each sub-block combines
// them and checks their channels.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/FakeClockUnit.h"
#include "tests/host/Session.h"
#include "tests/host/ProcessCpu.h"

namespace {

constexpr float Frequency = 1000.0f;

float StatusFloat(const host::Reply& r, size_t offset) {
    float v = 0.0f;
    if (r.payload.size() >= offset + 4) std::memcpy(&v, r.payload.data() + offset, 4);
    return v;
}

// Units 1 to `units` report a sine state with small levels every 50 ms from
// one socket on 127.0.0.2.
struct OtherUnits {
    host::FakeClockUnit fake;
    std::atomic<bool> stop{false};
    std::thread thread;
    bool Start(uint16_t udpPort, int units) {
        if (!fake.Open("127.0.0.2", udpPort)) return false;
        thread = std::thread([this, udpPort, units] {
            uint32_t counter = 0;
            const float level = 0.01f;
            uint32_t bits;
            std::memcpy(&bits, &level, 4);
            while (!stop.load()) {
                ++counter;
                for (int u = 1; u <= units; ++u) {
                    host::ClockPacket p;
                    p.w[0] = 0x55000000u | 0x200u | uint32_t(u);
                    p.w[1] = counter;
                    for (int c = 0; c < 4; ++c) p.w[5 + 6 + c] = bits;
                    fake.Send(p, "127.0.0.1", udpPort);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        return true;
    }
    ~OtherUnits() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
};

void SineIOStreaming(benchmark::State& state) {
    const float fs = float(state.range(0));
    const int units = int(state.range(1));
    host::Environment env = {{"VEXUM_DAQ", "gain=0.5,0.5,0.5,0.5;speed=20"}};
    OtherUnits others;
    if (units > 0) {
        const uint16_t udpPort = host::FreeUdpPortOnBoth();
        if (!others.Start(udpPort, units)) {
            state.SkipWithError("no fake unit on 127.0.0.2");
            return;
        }
        env.push_back({"VEXUM_CLOCKSYNC_BIND", "127.0.0.1:" + std::to_string(udpPort)});
    }
    host::Session s;
    if (!s.Open(VEXUM_DT_PATH, env)) {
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
    if (units > 0) {
        // Every channel of every unit weighted into the control level.
        host::Command channels;
        channels.code = 0x55AA100E;
        const int32_t n = 32;
        channels.Word(3, n).Word(4, 0).Word(5, 0);
        for (int i = 0; i < 4; ++i) channels.Word(6 + i, 1).Word(10 + i, 0).Float(14 + i, 1.0f);
        channels.payload.assign(size_t(12 * n), 0);
        const float one = 1.0f;
        for (int32_t j = 0; j < n; ++j) std::memcpy(channels.payload.data() + 4 * (n + j), &one, 4);
        s.Send(channels);
    }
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

BENCHMARK(SineIOStreaming)
    ->Args({20000, 0})
    ->Args({108000, 0})
    ->Args({108000, 7})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

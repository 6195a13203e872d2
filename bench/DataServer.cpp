// Records of four input channels at 108,000 Hz through the data connection to
// a host on loopback: packets produced, received and dropped, and the data
// server's CPU time per second of records.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

#include "net/DataServer.h"
#include "tests/host/DataHost.h"
#include "tests/net/TestListener.h"

namespace {

double ThreadCpuSeconds(pthread_t id) {
    clockid_t clock;
    if (pthread_getcpuclockid(id, &clock) != 0) return 0;
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_RecordStream108kHz(benchmark::State& state) {
    const double rate = 108000;
    const int32_t packet = 64;
    const double seconds = double(state.range(0));
    DataServerRecord* rec = new DataServerRecord;
    DataServerRecordClear(rec);
    DataServerDefaults(rec, rate);
    uint16_t port = 0;
    int listener = TestListener(&port);
    rec->listener.store(listener);
    StartDataServerThread(rec);
    RecordGeometry(rec, packet, "RecordPacketLength=%d, Min=%d\n");
    RecordSetRates(rec, rate, 83333250.0 / rate, 83333250.0 / rate);

    host::RecordReceiver receiver;
    host::RecordReceiver::Policy policy;
    policy.ackEvery = 16;
    receiver.Start(port, policy);
    CommandHeader h{};
    h.code = 0x55AAF01D;
    for (int i = 0; i < 4; ++i) h.words[3 + i] = 1;
    RecordStreamSetUp(rec, &h);

    int64_t produced = 0;
    double cpu = 0;
    for (auto _ : state) {
        std::vector<float> col(packet, 0.25f);
        const float* cols[RecordColumns] = {col.data(), col.data(), col.data(), col.data(), nullptr, nullptr};
        const auto period = std::chrono::nanoseconds(int64_t(packet / rate * 1e9));
        const int64_t count = int64_t(seconds * rate / packet);
        double cpu0 = ThreadCpuSeconds(rec->thread.handle.id);
        auto next = std::chrono::steady_clock::now();
        uint32_t stamp = 1;
        for (int64_t k = 0; k < count; ++k) {
            RecordPut(rec, cols, stamp);
            stamp += uint32_t(rec->ticksPerPacket.load());
            ++produced;
            next += period;
            std::this_thread::sleep_until(next);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (RecordBacklog(rec) > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cpu += ThreadCpuSeconds(rec->thread.handle.id) - cpu0;
    }
    receiver.Stop();
    auto records = receiver.Records();
    int64_t received = int64_t(records.size());
    int64_t tpp = rec->ticksPerPacket.load();
    // Packets before the first reset are skipped by the stream's start, not
    // dropped: count from the packet that the reset carried.
    int64_t first = records.empty() || tpp == 0 ? 0 : int64_t(records.front().stamp - 1) / tpp;
    state.counters["packets"] = double(produced);
    state.counters["received"] = double(received);
    state.counters["dropped"] = double(produced - first - received);
    state.counters["resets"] = double(receiver.Resets());
    state.counters["errors"] = double(receiver.Errors());
    state.counters["server_cpu_ms_per_s"] = cpu * 1000.0 / (seconds * double(state.iterations()));
    StopDataServerThread(rec);
    close(listener);
    delete rec;
}
BENCHMARK(BM_RecordStream108kHz)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

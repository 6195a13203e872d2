// Records of four input columns at 108,000 Hz, every packet, through the data
// connection to a host on loopback, against a yardstick in the same run: a
// plain sender, paced by the clock, that writes the very same 1,056-byte
// packets to a reader on its own loopback connection. Both run at the same
// time, so that the ratio of their CPU times sees the same machine.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Wire.h"
#include "net/DataServer.h"
#include "tests/host/DataHost.h"
#include "tests/net/TestListener.h"

namespace {

constexpr double Rate = 108000;
constexpr int32_t Packet = 64;
constexpr int Columns = 4;

double ThreadCpuSeconds(pthread_t id) {
    clockid_t clock;
    if (pthread_getcpuclockid(id, &clock) != 0) return 0;
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::set<int> Tasks() {
    std::set<int> tids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') tids.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return tids;
}

// The times a thread went to sleep by itself: its wake-ups.
int64_t VoluntarySwitches(int tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    long long v = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &v) == 1) break;
    std::fclose(f);
    return v;
}

// The bytes of one record packet as the data server sends them: header, four
// columns of 64 floats, CRC.
std::vector<uint8_t> RecordPacketBytes(uint32_t sequence, uint32_t stamp) {
    const int32_t floats = Columns * Packet;
    std::vector<uint8_t> bytes(size_t(DataHeaderBytes + floats * 4 + 4));
    for (int32_t i = 0; i < floats; ++i) {
        float v = 0.25f;
        std::memcpy(bytes.data() + DataHeaderBytes + 4 * i, &v, 4);
    }
    PutU32(bytes.data() + DataHeaderBytes + floats * 4, Crc32(bytes.data() + DataHeaderBytes, size_t(floats) * 4));
    DataMessageHeader h{DataTypeData, 40u << 12 | 0xF, sequence, stamp, 0, uint32_t(floats * 4 + 4), 0};
    DataHeaderEncode(&h, bytes.data());
    return bytes;
}

// The yardstick: one send of the packet per period on a blocking socket, and
// a reader that drains the other end.
struct PlainSender {
    int listener = -1, out = -1, in = -1;
    std::thread sender, reader;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> bytesRead{0};
    std::atomic<double> cpuSeconds{0};

    bool Open() {
        uint16_t port = 0;
        listener = TestListener(&port);
        if (listener < 0) return false;
        out = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        in = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The data server's socket buffer, so that both see the same flow.
        int sendBuffer = 65536;
        setsockopt(out, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        return in >= 0;
    }

    // The sender runs in the data-server thread's scheduling class and
    // priority, so that both pay the same for being woken.
    void Start(int64_t count, std::chrono::nanoseconds period, std::chrono::steady_clock::time_point first,
               pthread_t like, bool sameClass) {
        reader = std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            while (!stop.load(std::memory_order_relaxed)) {
                ssize_t n = recv(in, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                bytesRead.fetch_add(n, std::memory_order_relaxed);
            }
        });
        int policy = SCHED_OTHER;
        sched_param priority{};
        if (sameClass) pthread_getschedparam(like, &policy, &priority);
        sender = std::thread([this, count, period, first, policy, priority] {
            pthread_setschedparam(pthread_self(), policy, &priority);
            std::vector<uint8_t> bytes = RecordPacketBytes(1, 1);
            double cpu0 = ThreadCpuSeconds(pthread_self());
            auto next = first;
            for (int64_t k = 0; k < count; ++k) {
                std::this_thread::sleep_until(next);
                next += period;
                if (send(out, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) break;
            }
            cpuSeconds.store(cpuSeconds.load() + ThreadCpuSeconds(pthread_self()) - cpu0);
        });
    }

    void Join() {
        if (sender.joinable()) sender.join();
    }

    void Close() {
        stop.store(true);
        if (out >= 0) shutdown(out, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        for (int fd : {out, in, listener})
            if (fd >= 0) close(fd);
    }
};

void BM_RecordStream108kHz(benchmark::State& state) {
    const double seconds = double(state.range(0));
    DataServerRecord* rec = new DataServerRecord;
    DataServerRecordClear(rec);
    DataServerDefaults(rec, Rate);
    uint16_t port = 0;
    int listener = TestListener(&port);
    rec->listener.store(listener);
    std::set<int> before = Tasks();
    StartDataServerThread(rec);
    int serverTid = 0;
    for (int t : Tasks())
        if (!before.count(t)) serverTid = t;
    RecordGeometry(rec, Packet, "RecordPacketLength=%d, Min=%d\n");
    RecordSetRates(rec, Rate, StreamTicksPerSecond / Rate, StreamTicksPerSecond / Rate);

    host::RecordReceiver receiver;
    host::RecordReceiver::Policy policy;
    policy.ackEvery = 16;
    receiver.Start(port, policy);
    // Continuous recording (no captures) of the four input columns.
    CommandHeader h{};
    h.code = 0x55AAF01D;
    for (int i = 0; i < Columns; ++i) h.words[6 - 3 + i] = 1;
    RecordStreamSetUp(rec, &h);

    PlainSender plain;
    if (!plain.Open()) {
        state.SkipWithError("no loopback connection for the yardstick");
        return;
    }

    const auto period = std::chrono::nanoseconds(int64_t(Packet / Rate * 1e9));
    const int64_t count = int64_t(seconds * Rate / Packet);
    std::vector<float> col(Packet, 0.25f);
    const float* cols[RecordColumns] = {col.data(), col.data(), col.data(), col.data(), nullptr, nullptr};
    int64_t produced = 0;
    double serverCpu = 0, plainCpu = 0;
    int64_t serverWakeUps = 0;
    for (auto _ : state) {
        double server0 = ThreadCpuSeconds(rec->thread.handle.id);
        int64_t switches0 = VoluntarySwitches(serverTid);
        auto first = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        plain.Start(count, period, first, rec->thread.handle.id, state.range(1) != 0);
        auto next = first;
        const int32_t tpp = rec->ticksPerPacket.load();
        for (int64_t k = 0; k < count; ++k) {
            std::this_thread::sleep_until(next);
            next += period;
            RecordPut(rec, cols, uint32_t(1 + k * tpp));
            ++produced;
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (RecordBacklog(rec) > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        serverCpu += ThreadCpuSeconds(rec->thread.handle.id) - server0;
        serverWakeUps += VoluntarySwitches(serverTid) - switches0;
        plain.Join();
    }
    plainCpu = plain.cpuSeconds.load();
    receiver.Stop();
    plain.Close();
    auto records = receiver.Records();
    const int64_t tpp = rec->ticksPerPacket.load();
    // The stream starts with a reset at the newest packet the ring held when
    // the host's set-up took effect: count from the packet the reset carried.
    int64_t first = records.empty() || tpp == 0 ? 0 : int64_t(records.front().stamp - 1) / tpp;
    int64_t outOfOrder = 0, badLength = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].floats.size() != size_t(Columns * Packet)) ++badLength;
        if (i > 0 && (records[i].stamp != records[i - 1].stamp + uint32_t(tpp) ||
                      records[i].sequence != records[i - 1].sequence + 1))
            ++outOfOrder;
    }
    const double streamed = seconds * double(state.iterations());
    state.counters["packets"] = double(produced);
    state.counters["received"] = double(records.size());
    state.counters["dropped"] = double(produced - first - int64_t(records.size()));
    state.counters["out_of_order"] = double(outOfOrder);
    state.counters["bad_length"] = double(badLength);
    state.counters["resets"] = double(receiver.Resets());
    state.counters["errors"] = double(receiver.Errors());
    state.counters["plain_received_packets"] = double(plain.bytesRead.load()) / double(DataHeaderBytes + Columns * Packet * 4 + 4);
    state.counters["server_wakeups_per_packet"] = double(serverWakeUps) / double(std::max<int64_t>(produced, 1));
    state.counters["server_cpu_ms_per_s"] = serverCpu * 1000.0 / streamed;
    state.counters["plain_cpu_ms_per_s"] = plainCpu * 1000.0 / streamed;
    state.counters["server_over_plain"] = plainCpu > 0 ? serverCpu / plainCpu : 0;
    StopDataServerThread(rec);
    close(listener);
    delete rec;
}
// Arguments: seconds of records; 1 when the yardstick runs in the data-server
// thread's scheduling class (above normal: a real-time class where permitted),
// 0 when it runs at normal priority.
BENCHMARK(BM_RecordStream108kHz)
    ->ArgNames({"seconds", "same_class"})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

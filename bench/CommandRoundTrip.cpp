// One command round trip (76-byte header, 16-byte reply) against the server,
// beside a plain TCP echo of the same bytes on loopback. The ratio of the two
// is the figure that matters: the server should stay below 1.5x the echo.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "tests/host/HostClient.h"

namespace {

void ServerRoundTrip(benchmark::State& state) {
    host::ServerProcess server;
    uint16_t port = host::FreePortPair();
    server.Start(VEXUM_SIM_PATH, {std::to_string(port)});
    host::Connection conn;
    int32_t status = -1;
    if (!conn.Connect(port) || !conn.Handshake(&status) || status != 0) {
        state.SkipWithError("server did not start");
        return;
    }
    host::Command c;
    c.code = 0x12345000u;  // answered by the dispatcher with a bare 16-byte reply
    host::Reply r;
    for (auto _ : state) {
        c.requestId++;
        if (!conn.Transact(c, &r)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    conn.Close();
    server.Wait();
}
BENCHMARK(ServerRoundTrip)->UseRealTime();

void EchoRoundTrip(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    listen(listener, 1);
    std::thread echo([listener] {
        int s = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t buf[76];
        for (;;) {
            size_t got = 0;
            while (got < sizeof buf) {
                ssize_t n = recv(s, buf + got, sizeof buf - got, 0);
                if (n <= 0) {
                    close(s);
                    return;
                }
                got += size_t(n);
            }
            if (send(s, buf, 16, MSG_NOSIGNAL) != 16) break;
        }
        close(s);
    });
    host::Connection conn;
    conn.Connect(ntohs(a.sin_port));
    host::Command c;
    host::Reply r;
    for (auto _ : state) {
        c.requestId++;
        if (!conn.Transact(c, &r)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    conn.Close();
    echo.join();
    close(listener);
}
BENCHMARK(EchoRoundTrip)->UseRealTime();

}  // namespace

// Prints the server's time per round trip over the echo's after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double server = reporter.times["ServerRoundTrip/real_time"];
    double echo = reporter.times["EchoRoundTrip/real_time"];
    if (server > 0 && echo > 0) std::printf("command round trip / echo round trip: %.2f (target below 1.5)\n", server / echo);
    benchmark::Shutdown();
    return 0;
}

/*
 * Plays a clock unit over UDP, either answering reports from a background thread or letting the
 * test send and receive datagrams itself. Open must come first, since both ways use its socket.
 * StartMaster fixes the clock's offset, drift and start time and launches Serve, which stores each
 * valid report under lock_ and replies with times from MasterTime. Receive and Serve read from the
 * same socket, so a datagram goes to whichever takes it first.
 */
#include "tests/host/FakeClockUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <random>

namespace host {

namespace {

// 2^32, the span of the microsecond counter; a double holds every integer of this size exactly.
constexpr double Wrap = 4294967296.0;

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

sockaddr_in Address(const std::string& dotted, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Text that is not an IPv4 address leaves the zeroed field, which means any local address.
    inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
    return a;
}

bool UdpFree(const char* address, uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    sockaddr_in a = Address(address, port);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace

std::vector<uint8_t> EncodeClockPacket(const ClockPacket& p) {
    std::vector<uint8_t> b(76);
    for (int i = 0; i < 19; ++i)
        for (int k = 0; k < 4; ++k) b[size_t(4 * i + k)] = uint8_t(p.w[i] >> (8 * k));
    return b;
}

// The caller must supply at least 76 bytes.
ClockPacket DecodeClockPacket(const uint8_t* bytes) {
    ClockPacket p;
    for (int i = 0; i < 19; ++i) p.w[i] = Le32(bytes + 4 * i);
    return p;
}

uint32_t MonotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The unsigned sum wraps about every 71.6 minutes, so two times are compared through their
    // signed 32-bit difference.
    return uint32_t(ts.tv_sec) * 1000000u + uint32_t(ts.tv_nsec / 1000);
}

uint32_t Ipv4(const std::string& dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return ntohl(a.s_addr);
}

uint16_t FreeUdpPortOnBoth() {
    // Process id and clock both feed the seed, so tests running side by side are likely to try
    // different ports.
    static std::mt19937 rng(unsigned(getpid()) * 104729u +
                            unsigned(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Below Linux's ephemeral range (32768 and up), so that no socket the
        // machine opens meanwhile takes the port before the server binds it.
        uint16_t p = uint16_t(20000 + rng() % 12000);
        if (UdpFree("127.0.0.1", p) && UdpFree("127.0.0.2", p)) return p;
    }
    // Zero tells the caller that no attempt found a free port.
    return 0;
}

FakeClockUnit::~FakeClockUnit() {
    // Serve uses fd_, so its thread has to end before the socket is closed.
    StopMaster();
    if (fd_ >= 0) close(fd_);
}

bool FakeClockUnit::Open(const std::string& address, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in a = Address(address, port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    // With port 0 the system picks the port, and this reads back which one.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
}

bool FakeClockUnit::SendRaw(const void* data, size_t n, const std::string& address, uint16_t port) {
    sockaddr_in a = Address(address, port);
    return sendto(fd_, data, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(n);
}

bool FakeClockUnit::Send(const ClockPacket& p, const std::string& address, uint16_t port) {
    std::vector<uint8_t> b = EncodeClockPacket(p);
    return SendRaw(b.data(), b.size(), address, port);
}

long FakeClockUnit::Receive(std::vector<uint8_t>* bytes, uint32_t* fromAddress, uint16_t* fromPort, int timeoutMs) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return -1;
    // Datagrams over 2048 bytes are cut to that length. An empty one returns 0, which differs from
    // the -1 for none.
    bytes->assign(2048, 0);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return -1;
    bytes->resize(size_t(n));
    if (fromAddress) *fromAddress = ntohl(from.sin_addr.s_addr);
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return long(n);
}

double FakeClockUnit::OffsetAt(uint32_t t) const {
    // The signed difference lets t lie before start_ as well. With offset 1000 and drift 0.0001,
    // one second after the start gives 1000 + 100 = 1100. The lines below fold the result, so
    // 3000000000 becomes -1294967296.
    double o = std::fmod(offset_ + drift_ * double(int32_t(t - start_)), Wrap);
    if (o > Wrap / 2) o -= Wrap;
    if (o < -Wrap / 2) o += Wrap;
    return o;
}

uint32_t FakeClockUnit::MasterTime(uint32_t t) const {
    // The offset is rounded to a whole microsecond. A negative sum moves up by 2^32: t 100 with
    // offset -300 gives 4294967096.
    double m = std::fmod(double(t) + std::floor(OffsetAt(t) + 0.5), Wrap);
    if (m < 0) m += Wrap;
    return uint32_t(uint64_t(m));
}

void FakeClockUnit::StartMaster(double offset, double drift) {
    offset_ = offset;
    drift_ = drift;
    // The clock values are set before the thread starts because Serve reads them without a lock.
    start_ = MonotonicMicros();
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
}

void FakeClockUnit::StopMaster() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<ClockPacket> FakeClockUnit::Reports() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
}

void FakeClockUnit::Serve() {
    while (!stop_) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        uint8_t b[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Taken straight after the receive, before any checking or decoding can delay the stamp.
        uint32_t received = MasterTime(MonotonicMicros());
        // The bytes are little-endian, so b[3] is the top byte of word 0. Anything else gets no
        // reply and is not recorded.
        if (n != 76 || b[3] != 0x55) continue;
        ClockPacket report = DecodeClockPacket(b);
        {
            std::lock_guard<std::mutex> g(lock_);
            reports_.push_back(report);
        }
        ClockPacket reply;
        reply.w[0] = 0xAA000000u;  // unit 0, no mode tag
        reply.w[1] = report.w[1];
        reply.w[2] = report.w[2];
        reply.w[3] = received;
        // Carries the send time of the previous reply, 0 in the first one.
        reply.w[4] = lastReplyMaster_;
        if (replyState_) {
            uint32_t flags = 0;
            replyState_(MasterTime(MonotonicMicros()), &flags, &reply.w[5]);
            // The mask drops the top byte and the low three bits: flags 0xFF00000F would add just
            // 0x8.
            reply.w[0] |= flags & 0x00FFFFF8u;  // the tag and the unit index stay
        }
        std::vector<uint8_t> out = EncodeClockPacket(reply);
        // Read as late as possible before sendto, after the packet is encoded, and so reported in
        // the next reply.
        lastReplyMaster_ = MasterTime(MonotonicMicros());
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace host

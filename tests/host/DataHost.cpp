/*
 * Frames messages as seven little-endian header words plus optional data closed by a CRC word,
 * carries them over a loopback TCP connection, and turns incoming record messages into an ordered
 * list. Start connects, reads the greeting on the caller's thread and then launches Run, which
 * reads, checks, orders and delivers records and decides when to acknowledge. The ordering state
 * (expected_, ahead_, sinceAck_) belongs to that thread and has no lock. lock_ guards the lists
 * the test copies out, and sendLock_ keeps outgoing messages whole.
 */
#include "tests/host/DataHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace host {
namespace {

void Le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t Le32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Zero is skipped on wrap-around because expected_ uses 0 for "no reset yet": 0xFFFFFFFF is
// followed by 1.
uint32_t SeqAfter(uint32_t s) { return s + 1 == 0 ? 1 : s + 1; }

}  // namespace

uint32_t DataCrc(const uint8_t* bytes, size_t n) {
    if (n == 0) return 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= bytes[i];
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in without a branch.
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

float DataFrame::Float(size_t i) const {
    // Nothing checks i here; the caller keeps it below FloatCount().
    uint32_t u = Le32(payload.data() + 4 * i);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

std::vector<uint8_t> DataEncode(uint32_t type, uint32_t word1, uint32_t sequence, uint32_t word3, uint32_t ack,
                                const std::vector<uint8_t>& data, bool corruptCrc) {
    // The length word counts the data and its CRC: 8 data bytes give 12 and a 40-byte message,
    // while no data gives 0 and the bare 28-byte header.
    uint32_t w[7] = {type, word1, sequence, word3, ack, data.empty() ? 0u : uint32_t(data.size() + 4), 0};
    // The check word makes the XOR of all seven words come out as 0xFFFFFFFF.
    w[6] = 0xFFFFFFFFu;
    for (int i = 0; i < 6; ++i) w[6] ^= w[i];
    std::vector<uint8_t> out(28 + (data.empty() ? 0 : data.size() + 4));
    for (int i = 0; i < 7; ++i) Le32(out.data() + 4 * i, w[i]);
    if (!data.empty()) {
        std::memcpy(out.data() + 28, data.data(), data.size());
        uint32_t crc = DataCrc(data.data(), data.size());
        // Flipped after the header is finished, so the reader still finds checkOk true and the
        // frame in step; just crcOk fails.
        if (corruptCrc) crc ^= 0x10;
        Le32(out.data() + 28 + data.size(), crc);
    }
    return out;
}

std::vector<uint8_t> FloatBytes(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t u;
        std::memcpy(&u, &values[i], 4);
        Le32(out.data() + 4 * i, u);
    }
    return out;
}

std::vector<uint8_t> IntBytes(const std::vector<int32_t>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i) Le32(out.data() + 4 * i, uint32_t(values[i]));
    return out;
}

DataLink::~DataLink() { Close(); }

void DataLink::Close() {
    // Resetting fd_ below lets Close run repeatedly, as it does from Connect, Stop and the
    // destructor.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    capture_.Flush();
}

bool DataLink::Connect(uint16_t port, int timeoutMs, int receiveBuffer) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The body runs before the clock is tested, so even a zero time limit gets one attempt. Each
    // attempt uses a new socket.
    do {
        Close();
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // TCP settles its window scaling during the handshake, so the buffer size has to be set
        // before connect.
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return true;
        }
        usleep(20000);
    } while (std::chrono::steady_clock::now() < until);
    Close();
    return false;
}

// One deadline covers all n bytes. Bytes taken before a time-out are not put back, so a false
// result in mid-message loses the reader's place in the stream.
bool DataLink::ReadExact(uint8_t* to, size_t n, int timeoutMs) {
    size_t got = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        // Zero is still allowed to poll, so a time limit of 0 picks up bytes that have already
        // arrived.
        if (left < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = recv(fd_, to + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        // A result of 0 means the peer closed the connection.
        if (k <= 0) return false;
        got += size_t(k);
    }
    return true;
}

// True means that a message arrived, not that it is intact: the caller must look at checkOk and
// crcOk as well.
bool DataLink::Read(DataFrame* f, int timeoutMs) {
    uint8_t h[28];
    // The time limit is for the next message to begin: once its first byte is
    // here, the rest of the header is waited for as long as the payload, so a
    // header that a busy sender split is never cut in two (which would leave
    // the stream misaligned for good).
    if (!ReadExact(h, 1, timeoutMs)) return false;
    if (!ReadExact(h + 1, 27, timeoutMs + 2000)) return false;
    uint32_t x = 0xFFFFFFFFu;
    for (int i = 0; i < 7; ++i) f->word[i] = Le32(h + 4 * i);
    for (int i = 0; i < 6; ++i) x ^= f->word[i];
    f->checkOk = x == f->word[6];
    uint32_t len = f->word[5];
    f->payload.clear();
    f->crcOk = true;
    // With a failed check word the length means nothing, so no payload is read. crcOk stays true
    // for a message without payload.
    if (!f->checkOk || len == 0) return true;
    // Zero was handled above, so a length that passes is at least 4 and len - 4 below cannot go
    // under zero.
    if (len > 24580 || len % 4 != 0) {
        f->checkOk = false;
        return true;
    }
    f->payload.resize(len);
    if (!ReadExact(f->payload.data(), len, timeoutMs + 2000)) return false;
    f->crcOk = DataCrc(f->payload.data(), len - 4) == Le32(f->payload.data() + len - 4);
    return true;
}

bool DataLink::Send(const std::vector<uint8_t>& bytes) {
    capture_.Add(bytes.data(), bytes.size());
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test program.
        ssize_t r = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += size_t(r);
    }
    return true;
}

bool DataLink::SendAck(uint32_t ack, uint32_t window) {
    return Send(DataEncode(0x30F, window << 12, 0, 0xFFFFFFFFu, ack, {}));
}

bool DataLink::Quiet(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    // A closed connection also wakes poll, so it does not count as quiet.
    return poll(&p, 1, timeoutMs) == 0;
}

RecordReceiver::~RecordReceiver() { Stop(); }

// The policy is stored before the thread exists, so Run reads it without a lock. Call Stop before
// starting again: assigning over a joinable std::thread terminates the program.
bool RecordReceiver::Start(uint16_t port, const Policy& policy) {
    policy_ = policy;
    if (!link_.Connect(port, 10000, policy.receiveBuffer)) return false;
    if (!link_.Read(&greeting_, 5000)) return false;
    stop_.store(false);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void RecordReceiver::Stop() {
    stop_.store(true);
    // Joining before the close keeps Run from using a descriptor that is already closed. Run sees
    // the flag after its short read or pause ends.
    if (thread_.joinable()) thread_.join();
    link_.Close();
}

bool RecordReceiver::Send(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(sendLock_);
    return link_.Send(bytes);
}

std::vector<ReceivedRecord> RecordReceiver::Records() {
    std::lock_guard<std::mutex> g(lock_);
    return records_;
}

size_t RecordReceiver::RecordCount() {
    std::lock_guard<std::mutex> g(lock_);
    return records_.size();
}

std::vector<uint32_t> RecordReceiver::ResetSequences() {
    std::lock_guard<std::mutex> g(lock_);
    return resetSequences_;
}

// Runs on the receiver thread. The count of new records restarts even when the acknowledgement is
// dropped; with dropAckEvery 3, the 3rd, 6th and 9th are skipped.
void RecordReceiver::Acknowledge() {
    sinceAck_ = 0;
    ++ackCount_;
    if (policy_.dropAckEvery > 0 && ackCount_ % policy_.dropAckEvery == 0) {
        acksDropped_.fetch_add(1);
        return;
    }
    // Acknowledges the last sequence delivered in order: expected_ 8 gives 7. An expected_ of 1
    // gives 0, which the next line turns into 0xFFFFFFFF, the reverse of SeqAfter.
    uint32_t ack = expected_ == 0 ? 0 : expected_ - 1;
    if (ack == 0 && expected_ != 0) ack = 0xFFFFFFFFu;
    bool sent;
    {
        std::lock_guard<std::mutex> g(sendLock_);
        sent = link_.SendAck(ack, policy_.window);
    }
    if (sent) {
        lastAcked_ = ack;
        acksSent_.fetch_add(1);
    }
}

void RecordReceiver::Deliver(const DataFrame& f) {
    ReceivedRecord r;
    r.type = f.Type();
    r.sequence = f.Sequence();
    r.slotMask = f.SlotMask();
    r.stamp = f.word[3];
    // The floats are unpacked before lock_ is taken, so a test calling Records() waits for no more
    // than the push.
    r.floats.resize(f.FloatCount());
    for (size_t i = 0; i < r.floats.size(); ++i) r.floats[i] = f.Float(i);
    std::lock_guard<std::mutex> g(lock_);
    records_.push_back(std::move(r));
}

void RecordReceiver::Run() {
    auto lastAck = std::chrono::steady_clock::now();
    while (!stop_.load()) {
        if (paused_.load()) {
            usleep(1000);
            // Moving the time along keeps the idle acknowledgement below from firing the moment
            // the pause ends.
            lastAck = std::chrono::steady_clock::now();
            continue;
        }
        DataFrame f;
        // The short limit lets the loop notice stop_ and paused_ while the line is idle.
        bool got = link_.Read(&f, 20);
        if (!got) {
            // Nothing new: acknowledge what is still unacknowledged.
            if (sinceAck_ > 0 && std::chrono::steady_clock::now() - lastAck > std::chrono::milliseconds(50)) {
                Acknowledge();
                lastAck = std::chrono::steady_clock::now();
            }
            continue;
        }
        if (!f.checkOk || !f.crcOk) {
            errors_.fetch_add(1);
            continue;
        }
        uint32_t type = f.Type();
        if (type == 0x30F) continue;
        if (type != 0x301 && type != 0x302) {
            errors_.fetch_add(1);
            continue;
        }
        // Each of the low six mask bits stands for one column, and the floats must fill whole
        // rows: mask 0x5 has two columns, so 6 floats pass and 5 are an error.
        uint32_t columns = uint32_t(std::popcount(f.SlotMask() & 0x3Fu));
        if ((columns == 0) != f.payload.empty() || (columns != 0 && f.FloatCount() % columns != 0)) {
            errors_.fetch_add(1);
            continue;
        }
        bool retrans = f.Retransmitted();
        if (retrans) retransmissions_.fetch_add(1);
        // Counts first arrivals alone, so with loseArrivals {3} the third one vanishes without an
        // acknowledgement, but its retransmission gets through.
        if (!retrans && ++arrivals_ && policy_.loseArrivals.count(arrivals_)) continue;
        bool ackNow = retrans;
        // A repeat of the reset just handled: taking it as new would deliver it twice and throw
        // away the records held in ahead_.
        if (type == 0x302 && retrans && expected_ == SeqAfter(f.Sequence())) {
            duplicates_.fetch_add(1);
            ackNow = true;
        } else if (type == 0x302) {
            resets_.fetch_add(1);
            {
                std::lock_guard<std::mutex> g(lock_);
                resetSequences_.push_back(f.Sequence());
            }
            // Held records were numbered before this reset, so they must not be matched against
            // the new sequence.
            ahead_.clear();
            Deliver(f);
            expected_ = SeqAfter(f.Sequence());
            ackNow = true;
        } else if (expected_ == 0) {
            // Records before the first reset have no place in the stream.
            errors_.fetch_add(1);
        } else if (f.Sequence() == expected_) {
            Deliver(f);
            expected_ = SeqAfter(expected_);
            ++sinceAck_;
            // ahead_ is unsorted, so the scan restarts after each hit. If 7 and 6 are held when 5
            // arrives, the first pass delivers 6 and the second 7.
            for (bool moved = true; moved;) {
                moved = false;
                for (size_t i = 0; i < ahead_.size(); ++i)
                    if (ahead_[i].Sequence() == expected_) {
                        Deliver(ahead_[i]);
                        expected_ = SeqAfter(expected_);
                        ++sinceAck_;
                        ahead_.erase(ahead_.begin() + long(i));
                        moved = true;
                        break;
                    }
            }
        } else if (int32_t(f.Sequence() - expected_) > 0) {
            // The signed difference puts a record ahead even across the wrap: with 0xFFFFFFFE
            // expected, sequence 2 differs by 4. It is held until the gap before it fills.
            bool have = false;
            for (auto& a : ahead_) have = have || a.Sequence() == f.Sequence();
            if (have)
                duplicates_.fetch_add(1);
            else
                ahead_.push_back(f);
        } else {
            duplicates_.fetch_add(1);
            // The sender may have missed the earlier acknowledgement, so it is repeated at once.
            ackNow = true;
        }
        // Tested after the held records are drained, so one acknowledgement covers the whole
        // batch.
        if (ackNow || sinceAck_ >= policy_.ackEvery) {
            Acknowledge();
            lastAck = std::chrono::steady_clock::now();
        }
    }
}

}  // namespace host

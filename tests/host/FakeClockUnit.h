// A second clock-synchronisation unit for tests, written from the wire
// description: 76-byte datagrams of nineteen little-endian words, top byte
// 0x55 for a unit report and 0xAA for a reply, the sender's unit index in bits
// 0-2 of word 0.
//
// As a master it answers every report at once with a reply stamped by a
// made-up clock: master(t) = t + offset + drift x (t - start), all in wrapping
// 32-bit microseconds of CLOCK_MONOTONIC, the clock the server uses too. As a
// follower the test sends reports itself and reads the replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace host {

struct ClockPacket {
    uint32_t w[19] = {};
};

std::vector<uint8_t> EncodeClockPacket(const ClockPacket& p);
ClockPacket DecodeClockPacket(const uint8_t* bytes);

// Microseconds of CLOCK_MONOTONIC, low 32 bits.
uint32_t MonotonicMicros();
// "a.b.c.d" as a host-order number.
uint32_t Ipv4(const std::string& dotted);

// A UDP port that is free on both 127.0.0.1 and 127.0.0.2 right now.
uint16_t FreeUdpPortOnBoth();

class FakeClockUnit {
public:
    ~FakeClockUnit();
    // Binds address:port (port 0: any).
    bool Open(const std::string& address, uint16_t port);
    uint16_t Port() const { return port_; }

    bool SendRaw(const void* data, size_t n, const std::string& address, uint16_t port);
    bool Send(const ClockPacket& p, const std::string& address, uint16_t port);
    // Waits up to timeoutMs for one datagram: its length (-1 when none came).
    long Receive(std::vector<uint8_t>* bytes, uint32_t* fromAddress, uint16_t* fromPort, int timeoutMs);

    // What a master's replies carry beside the clock words: the flag bits of
    // word 0 (a mode tag, say) and words 5 to 18 (its unit state), given the
    // master time the reply is sent at. Unset: no tag, zeros.
    using ReplyState = std::function<void(uint32_t masterMicros, uint32_t* flags, uint32_t state[14])>;
    // Set before StartMaster.
    void SetReplyState(ReplyState state) { replyState_ = std::move(state); }
    // Answers reports in a background thread until StopMaster.
    void StartMaster(double offset, double drift);
    void StopMaster();
    // The master's clock at local time t.
    uint32_t MasterTime(uint32_t t) const;
    // The true offset (master - local) at local time t, in plus or minus 2^31.
    double OffsetAt(uint32_t t) const;
    std::vector<ClockPacket> Reports();

private:
    void Serve();

    int fd_ = -1;
    uint16_t port_ = 0;
    double offset_ = 0;
    double drift_ = 0;
    uint32_t start_ = 0;
    uint32_t lastReplyMaster_ = 0;
    ReplyState replyState_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<ClockPacket> reports_;
};

}  // namespace host

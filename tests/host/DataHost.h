// The host side of the data connection, written from the wire description:
// its own header codec and CRC, a link that reads and writes messages, and a
// record receiver that acknowledges records as a host does.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/host/TrafficCapture.h"

namespace host {

// CRC-32, reflected polynomial 0xEDB88320, initial and final value all ones,
// computed bit by bit.
uint32_t DataCrc(const uint8_t* bytes, size_t n);

struct DataFrame {
    uint32_t word[7] = {};
    std::vector<uint8_t> payload;  // floats and the CRC word
    bool checkOk = false;
    bool crcOk = false;

    uint32_t Type() const { return word[0] & ~0xF0u; }
    bool Retransmitted() const { return (word[0] & 0x80u) != 0; }
    uint32_t Sequence() const { return word[2]; }
    uint32_t Ack() const { return word[4]; }
    // Record packets: the slot mask (channel mask and flags), the stamp.
    uint32_t SlotMask() const { return word[1] & 0xFFFu; }
    uint32_t Window() const { return (word[1] >> 12) & 0xFFu; }
    uint32_t Fill() const { return word[1] >> 20; }
    size_t FloatCount() const { return payload.size() >= 4 ? (payload.size() - 4) / 4 : 0; }
    float Float(size_t i) const;
};

// One message: header with its check word, then data and CRC (no payload
// when data is empty). corruptCrc flips one bit of the CRC word.
std::vector<uint8_t> DataEncode(uint32_t type, uint32_t word1, uint32_t sequence, uint32_t word3, uint32_t ack,
                                const std::vector<uint8_t>& data, bool corruptCrc = false);
std::vector<uint8_t> FloatBytes(const std::vector<float>& values);
std::vector<uint8_t> IntBytes(const std::vector<int32_t>& values);

class DataLink {
public:
    DataLink() = default;
    ~DataLink();
    DataLink(const DataLink&) = delete;
    DataLink& operator=(const DataLink&) = delete;

    // receiveBuffer > 0 sets the socket's receive buffer before it connects
    // (a small one makes a host that stops reading fill up quickly).
    bool Connect(uint16_t port, int timeoutMs = 10000, int receiveBuffer = 0);
    // Reads one message; false on a time-out or a closed connection.
    bool Read(DataFrame* f, int timeoutMs);
    bool Send(const std::vector<uint8_t>& bytes);
    // {0x30F, window << 12, 0, -1, ack, 0}.
    bool SendAck(uint32_t ack, uint32_t window = 40);
    // True when nothing arrives within timeoutMs.
    bool Quiet(int timeoutMs);
    void Close();
    int fd() const { return fd_; }

private:
    bool ReadExact(uint8_t* to, size_t n, int timeoutMs);
    int fd_ = -1;
    // The data-connection target reads a mode byte first: 0, the stream as sent.
    TrafficCapture capture_{"DataConnection", std::string(1, '\0')};
};

struct ReceivedRecord {
    uint32_t type = 0;
    uint32_t sequence = 0;
    uint32_t slotMask = 0;
    uint32_t stamp = 0;
    std::vector<float> floats;
};

// Reads record packets on its own thread, puts them in sequence order and
// acknowledges them.
class RecordReceiver {
public:
    struct Policy {
        int ackEvery = 10;                // acknowledge after this many new records
        int dropAckEvery = 0;             // skip every n-th acknowledgement (0: none)
        std::set<int> loseArrivals;       // first arrivals (1-based) to treat as lost
        uint32_t window = 40;
        int receiveBuffer = 0;            // bytes; 0 the system's default
    };

    ~RecordReceiver();
    bool Start(uint16_t port, const Policy& policy);
    void Stop();
    // A paused host reads nothing and acknowledges nothing.
    void Pause(bool paused) { paused_.store(paused); }

    // Sends a message on the same connection (field data, for instance).
    bool Send(const std::vector<uint8_t>& bytes);
    std::vector<ReceivedRecord> Records();
    size_t RecordCount();
    DataFrame Greeting() const { return greeting_; }
    int Retransmissions() const { return retransmissions_.load(); }
    int Resets() const { return resets_.load(); }
    int Errors() const { return errors_.load(); }        // bad check word, CRC or payload length
    int Duplicates() const { return duplicates_.load(); }
    int AcksSent() const { return acksSent_.load(); }
    int AcksDropped() const { return acksDropped_.load(); }
    // Sequence of each reset received, in order.
    std::vector<uint32_t> ResetSequences();

private:
    void Run();
    void Deliver(const DataFrame& f);
    void Acknowledge();

    DataLink link_;
    Policy policy_;
    DataFrame greeting_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::mutex lock_;
    std::mutex sendLock_;  // the test's messages and the acknowledgements share the socket
    std::vector<ReceivedRecord> records_;
    std::vector<uint32_t> resetSequences_;
    std::vector<DataFrame> ahead_;
    uint32_t expected_ = 0;   // next sequence in order; 0 before the first reset
    uint32_t lastAcked_ = 0;
    int sinceAck_ = 0;
    int arrivals_ = 0;
    int ackCount_ = 0;
    std::atomic<int> retransmissions_{0};
    std::atomic<int> resets_{0};
    std::atomic<int> errors_{0};
    std::atomic<int> duplicates_{0};
    std::atomic<int> acksSent_{0};
    std::atomic<int> acksDropped_{0};
};

}  // namespace host

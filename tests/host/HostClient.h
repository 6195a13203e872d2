// The host side of the command connection, written from the wire description,
// and a handle on a server process started for a test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/host/TrafficCapture.h"

namespace host {

struct Reply {
    uint32_t code = 0;
    uint32_t requestId = 0;
    uint32_t length = 0;
    uint32_t status = 0;
    std::vector<uint8_t> payload;
};

struct Command {
    uint32_t code = 0;
    uint32_t requestId = 0;
    int32_t length = -1;  // -1: the payload's size
    uint32_t words[16] = {};
    std::vector<uint8_t> payload;

    // Parameter word i (3..18), as an integer or a float.
    Command& Word(int i, uint32_t v);
    Command& Float(int i, float v);
};

std::vector<uint8_t> EncodeHeader(const Command& c);

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to 127.0.0.1:port, retrying until timeoutMs has passed.
    bool Connect(uint16_t port, int timeoutMs = 10000);
    // Sends both handshake parts (the second only if sendName) and reads the
    // 4-byte status. Answers false when the status did not arrive.
    bool Handshake(int32_t* status, uint32_t magic = 0xEE3E, const std::string& boardName = "DT9837",
                   bool sendName = true);
    bool SendRaw(const void* data, size_t n);
    // Sends in pieces of `piece` bytes with a short pause in between.
    bool SendSlowly(const void* data, size_t n, size_t piece);
    bool Send(const Command& c);
    bool ReadReply(Reply* r, int timeoutMs = 30000);
    // Send and read the reply.
    bool Transact(const Command& c, Reply* r, int timeoutMs = 30000);
    bool ReadExact(void* data, size_t n, int timeoutMs);
    // True when the server closed the connection (read returns 0) within timeoutMs.
    bool WaitClosed(int timeoutMs);
    void Close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    TrafficCapture capture_{"CommandStream"};
};

// Two ports p and p + 5 that are free on 127.0.0.1 right now.
uint16_t FreePortPair();

class ServerProcess {
public:
    ~ServerProcess();
    // Starts the program with the arguments; stdout and stderr go to files in
    // a fresh folder, which is also the program's working folder unless
    // `folder` names another (existing) one.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {}, const std::string& folder = "");
    // Waits for the exit; answers the exit code, -1 on a time-out (the process
    // is then killed), -2 when it died by a signal.
    int Wait(int timeoutMs = 30000);
    // Without waiting: true, with the exit code as Wait gives it, once the
    // process has ended.
    bool Exited(int* code);
    void Signal(int sig);
    std::string Stdout() const;
    std::string Stderr() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string dir_;
};

}  // namespace host

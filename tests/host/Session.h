// One server session for the end-to-end tests and the benchmarks: the
// program started on a free port pair in a folder with its shaker.ini, the
// command connection connected and handshaken, commands sent with their
// request ids and their replies read, and the end with the exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/HostClient.h"

namespace host {

// A file of the repository, by its path from the repository's root.
std::string RepositoryFile(const std::string& path);

// A plant that passes the drive to every input unchanged: four flat filters
// of gain 1, 31 bits, no background noise.
extern const char* const FlatPlantShakerIni;

using Environment = std::vector<std::pair<std::string, std::string>>;

struct SessionSetup {
    // Not an aggregate, so that a braced list of environment settings given
    // to Open means its environment form.
    SessionSetup() = default;

    Environment env;
    // Copied into the server's folder as shaker.ini; empty: none.
    std::string shakerIni = RepositoryFile("shaker.ini");
    // Written as shaker.ini instead, when not empty.
    std::string shakerIniText;
    // The folder the server runs in, made if missing; empty: a fresh one,
    // removed with the session.
    std::string folder;
    // The played output captured to PlayedPath(), started afresh: the
    // simulation's wave device, or the software board of the board build.
    bool capturePlayed = false;
};

class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the program with its port and -q, connects and handshakes;
    // true when the server answered the handshake with status 0.
    bool Open(const std::string& program, const SessionSetup& setup = SessionSetup());
    // The same with the default set-up and these environment settings.
    bool Open(const std::string& program, const Environment& env);
    // Sends the command with the next request id and reads its reply. A
    // missing reply, or one to another request, goes to the failure report.
    Reply Send(Command cmd, int timeoutMs = 30000);
    Reply Send(uint32_t code, int timeoutMs = 30000);
    // Closes the command connection and waits for the server's exit: the
    // exit code, or ServerProcess::Wait's -1 / -2.
    int Close(int timeoutMs = 30000);

    uint16_t port() const { return port_; }  // the data connection's is port() + 5
    const std::string& folder() const { return folder_; }
    std::string PlayedPath() const { return folder_ + "/played.raw"; }
    Connection& connection() { return c_; }
    ServerProcess& server() { return server_; }

private:
    uint16_t port_ = 0;
    uint32_t id_ = 0;
    std::string folder_;
    bool ownFolder_ = false;
    ServerProcess server_;
    Connection c_;
};

// Where a session reports a command without its reply. Unset, the report goes
// to stderr; the end-to-end tests make it a test failure.
// Polls `done` every 50 ms, at most `tries` times; its last answer.
bool WaitFor(const std::function<bool()>& done, int tries = 400);

// The board build restarts its stream for a channel range request: sends
// one (channel 0 on range 1, the others as they start) and waits until the
// server's count of stream restarts (statistics, 0x55AAF023) has moved.
// True when the request was taken and the stream restarted.
bool RestartStreamByRangeRequest(Session* s);

using SessionFailureReport = void (*)(const std::string& what);
void SetSessionFailureReport(SessionFailureReport report);

}  // namespace host

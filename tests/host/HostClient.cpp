/*
 * Drives a server from a test: it runs the program as a child process in its own temporary folder
 * and talks to it over loopback TCP. A connection goes through Connect, then Handshake, then
 * commands of a 76-byte header plus payload, each answered by a 16-byte header plus payload.
 * Outgoing bytes all pass through SendRaw, which also records them in capture_. ServerProcess
 * keeps the child's pid until its exit has been collected, and sets it to -1 from then on.
 */
#include "tests/host/HostClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

namespace host {
namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
    b[at + 2] = uint8_t(v >> 16);
    b[at + 3] = uint8_t(v >> 24);
}

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool PortFree(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding is the test: it fails when another socket holds the port. The probe is closed at
    // once, so the answer holds for that moment alone.
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A missing file gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

Command& Command::Word(int i, uint32_t v) {
    // i counts header words, of which 0 to 2 are code, request id and length, so it must be 3 to
    // 18. Word(5, v) sets words[2], sent at byte 20.
    words[i - 3] = v;
    return *this;
}

Command& Command::Float(int i, float v) {
    std::memcpy(&words[i - 3], &v, 4);
    return *this;
}

std::vector<uint8_t> EncodeHeader(const Command& c) {
    std::vector<uint8_t> b(76);
    Put32(b, 0, c.code);
    Put32(b, 4, c.requestId);
    // A length of zero or more is sent as given, even if it disagrees with the payload; a negative
    // one stands for the payload's real size.
    Put32(b, 8, uint32_t(c.length >= 0 ? c.length : int32_t(c.payload.size())));
    for (int i = 0; i < 16; ++i) Put32(b, 12 + 4 * size_t(i), c.words[i]);
    return b;
}

Connection::~Connection() { Close(); }

void Connection::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    capture_.Flush();
}

bool Connection::Connect(uint16_t port, int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Retrying with a fresh socket every 20 ms gives a server that is still starting time to
    // listen.
    do {
        Close();
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    Close();
    return false;
}

bool Connection::SendRaw(const void* data, size_t n) {
    // Recorded before sending, so the capture also holds bytes whose send then fails.
    capture_.Add(data, n);
    size_t sent = 0;
    while (sent < n) {
        ssize_t r = send(fd_, static_cast<const char*>(data) + sent, n - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += size_t(r);
    }
    return true;
}

// piece must be above zero or the loop makes no progress. With 76 bytes and piece 30 the sends are
// 30, 30 and 16; the pauses and TCP_NODELAY help them arrive separately.
bool Connection::SendSlowly(const void* data, size_t n, size_t piece) {
    for (size_t at = 0; at < n; at += piece) {
        if (!SendRaw(static_cast<const char*>(data) + at, std::min(piece, n - at))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool Connection::Handshake(int32_t* status, uint32_t magic, const std::string& boardName, bool sendName) {
    uint8_t part1[12] = {};
    // The magic goes out highest byte first, unlike the little-endian words elsewhere: 0x01020304
    // is sent as 01 02 03 04. The other eight bytes stay zero.
    part1[0] = uint8_t(magic >> 24);
    part1[1] = uint8_t(magic >> 16);
    part1[2] = uint8_t(magic >> 8);
    part1[3] = uint8_t(magic);
    if (!SendRaw(part1, sizeof part1)) return false;
    // Without the name just the first 12 bytes go out, and the status is still waited for.
    if (sendName) {
        uint8_t part2[36] = {};
        // The name field is 32 bytes after four zero bytes. A shorter name is padded with zeros; a
        // longer one is cut and then has no closing zero.
        std::memcpy(part2 + 4, boardName.data(), std::min<size_t>(32, boardName.size()));
        if (!SendRaw(part2, sizeof part2)) return false;
    }
    uint8_t s[4];
    if (!ReadExact(s, 4, 10000)) return false;
    *status = int32_t(Get32(s));
    return true;
}

bool Connection::Send(const Command& c) {
    std::vector<uint8_t> h = EncodeHeader(c);
    if (!SendRaw(h.data(), h.size())) return false;
    return c.payload.empty() || SendRaw(c.payload.data(), c.payload.size());
}

bool Connection::ReadExact(void* data, size_t n, int timeoutMs) {
    size_t got = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        // Less than a whole millisecond rounds down to 0 and counts as expired, so a time limit of
        // 0 reads nothing.
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = recv(fd_, static_cast<char*>(data) + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += size_t(k);
    }
    return true;
}

bool Connection::ReadReply(Reply* r, int timeoutMs) {
    uint8_t h[16];
    if (!ReadExact(h, 16, timeoutMs)) return false;
    r->code = Get32(h);
    r->requestId = Get32(h + 4);
    r->length = Get32(h + 8);
    r->status = Get32(h + 12);
    r->payload.assign(r->length, 0);
    // The payload gets a time limit of its own, so the call can take up to twice timeoutMs.
    return r->length == 0 || ReadExact(r->payload.data(), r->length, timeoutMs);
}

bool Connection::Transact(const Command& c, Reply* r, int timeoutMs) {
    // Takes the next reply without comparing request ids, so with several commands outstanding the
    // caller has to match them.
    return Send(c) && ReadReply(r, timeoutMs);
}

bool Connection::WaitClosed(int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r <= 0) continue;
        ssize_t k = recv(fd_, buf, sizeof buf, 0);
        // Data still arriving is thrown away. Both an orderly close (0) and an error such as a
        // reset count as closed.
        if (k <= 0) return true;
    }
}

uint16_t FreePortPair() {
    static std::mt19937 rng(unsigned(getpid()) * 7919u + unsigned(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint16_t p = uint16_t(20000 + rng() % 12000);
        // Both the port and the one five above it must be free; 0 is returned when no attempt
        // finds such a pair.
        if (PortFree(p) && PortFree(uint16_t(p + 5))) return p;
    }
    return 0;
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Collecting the killed child avoids a zombie and makes sure it has stopped writing before
        // its folder is removed.
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
}

bool ServerProcess::Start(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env, const std::string& folder) {
    if (!dir_.empty()) {
        // A start after an earlier process of this record ended: its folder goes.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/vexum-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        int out = open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Output goes to files rather than pipes, so a child that prints a lot cannot block on a
        // reader.
        dup2(out, 1);
        dup2(err, 2);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // The folder changes before execv, so a relative program path is looked up from the new
        // folder.
        if (chdir(folder.empty() ? dir_.c_str() : folder.c_str()) != 0) _exit(127);
        for (auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // execv returns only on failure. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    // True says that the fork worked; a program that could not be run shows up later as exit code
    // 127.
    return true;
}

// Returns the exit code, -2 when a signal ended the child, or -1 when there is no child or it had
// to be killed at the time limit.
int ServerProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Once collected, the pid may be given to another process, so it is forgotten here.
            pid_ = -1;
            if (WIFEXITED(st)) return WEXITSTATUS(st);
            return -2;
        }
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Does not block. False also when the exit was collected earlier, so the code is reported once.
bool ServerProcess::Exited(int* code) {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    *code = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
    return true;
}

void ServerProcess::Signal(int sig) {
    // The guard matters: kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) kill(pid_, sig);
}

// The file is read afresh on each call, so output written so far can be checked while the child
// runs.
std::string ServerProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

}  // namespace host

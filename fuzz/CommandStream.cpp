// The command connection as the host feeds it: the handshake, then command
// headers and payloads, through the real command loop and its dispatch into
// the general command set and every mode handler.
//
// Each input is one connection's byte stream. It is written into one end of a
// socket pair by a helper thread, which also collects the replies; the main
// thread runs Handshake and CommandLoop on the other end exactly as the
// server's main does. Nothing else runs: thread starts are refused (every
// mode start takes its refusal path) and bounded waits pass at once with the
// process clock jumping to their end, so no input can leave a thread behind
// or hold the loop.
//
// Checked beyond "no crash":
// - every dispatched command is answered by exactly one well-formed reply
//   that echoes its request id, with the command's code, 0 or 0xFFFFFFFF;
// - afterwards the status block (400 bytes), the statistics (280 bytes) and
//   the reply to 0x55AAF002 are still served whole;
// - the stop broadcast leaves no thread running.
//
// Host files: the path of 0x55AAF032 is made a plain name (every '/' becomes
// '_') inside the scratch folder before the stream is fed, so that the target
// never creates or truncates a file elsewhere.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/BoardRates.h"
#include "board/Calibration.h"
#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/CommandConnection.h"
#include "core/GeneralCommands.h"
#include "core/GeneralHandleCommand.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/ThreadControl.h"
#include "core/Wire.h"
#include "fuzz/common/Scratch.h"
#include "modes/ModeHandlers.h"
#include "net/ClockSync.h"
#include "net/DataServer.h"

namespace {

constexpr uint32_t HostFileOpenCode = 0x55AAF032u;
constexpr uint32_t UnknownGeneralCode = 0xFFFFFFFFu;

struct Dispatched {
    uint32_t code;
    uint32_t requestId;
};

// Frames the stream as Handshake and CommandLoop will read it and lists the
// commands that reach the dispatch (as long as the loop runs). Puts the path
// of every host-file open into the scratch folder.
std::vector<Dispatched> ScanStream(std::vector<uint8_t>& s) {
    std::vector<Dispatched> commands;
    if (s.size() < 48) return commands;
    uint32_t magic = uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | s[3];
    if ((magic | 1u) != 0xEE3Fu) return commands;
    size_t at = 48;
    while (s.size() - at >= size_t(CommandHeaderBytes)) {
        CommandHeader h;
        CommandHeaderDecode(&h, s.data() + at);
        size_t headerAt = at;
        at += CommandHeaderBytes;
        if (h.length > 0) {
            // A payload cut short by the end of the stream is never dispatched;
            // an over-long one is read and dropped, then dispatched.
            if (s.size() - at < size_t(h.length)) break;
            if (h.code == HostFileOpenCode && h.length <= CommandPayloadCapacity) {
                const std::string& folder = ScratchFolder();
                std::vector<uint8_t> path(folder.begin(), folder.end());
                size_t keep = size_t(h.length);
                if (keep + path.size() > size_t(CommandPayloadCapacity)) keep = CommandPayloadCapacity - path.size();
                for (size_t i = at; i < at + keep; ++i) path.push_back(s[i] == '/' ? '_' : s[i]);
                s.erase(s.begin() + long(at), s.begin() + long(at) + h.length);
                s.insert(s.begin() + long(at), path.begin(), path.end());
                h.length = int32_t(path.size());
                PutI32(s.data() + headerAt + 8, h.length);
            }
            at += size_t(h.length);
        }
        commands.push_back({h.code, h.requestId});
    }
    return commands;
}

// Feeds the stream into fd and collects everything that comes back until the
// other end closes.
void PumpOnce(int fd, const uint8_t* in, size_t n, std::vector<uint8_t>* out) {
    size_t sent = 0;
    bool writing = true;
    if (n == 0) {
        shutdown(fd, SHUT_WR);
        writing = false;
    }
    uint8_t buffer[65536];
    for (;;) {
        struct pollfd p{fd, short(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (r > 0) {
                out->insert(out->end(), buffer, buffer + r);
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = send(fd, in + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) sent += size_t(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == n) {
                shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
    }
}

// The host side: one helper thread for the whole process (creating a thread
// per input would cost more than the input), handed one stream at a time.
class HostPump {
public:
    HostPump() : thread_([this] { Run(); }) { thread_.detach(); }

    void Begin(int fd, const uint8_t* in, size_t n, std::vector<uint8_t>* out) {
        std::lock_guard<std::mutex> g(lock_);
        job_ = Job{fd, in, n, out};
        busy_ = true;
        changed_.notify_all();
    }

    void Finish() {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait(g, [this] { return !busy_; });
    }

private:
    struct Job {
        int fd;
        const uint8_t* in;
        size_t n;
        std::vector<uint8_t>* out;
    };

    void Run() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> g(lock_);
                changed_.wait(g, [this] { return busy_; });
                job = job_;
            }
            PumpOnce(job.fd, job.in, job.n, job.out);
            std::lock_guard<std::mutex> g(lock_);
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    Job job_{};
    bool busy_ = false;
    std::thread thread_;
};

HostPump* Host = nullptr;

struct ReplySeen {
    uint32_t code, requestId, length, status;
    size_t payloadAt;
};

// Splits the reply bytes into replies; answers false when the bytes do not
// end exactly at a reply's end.
bool SplitReplies(const std::vector<uint8_t>& bytes, size_t at, std::vector<ReplySeen>* replies) {
    while (at < bytes.size()) {
        if (bytes.size() - at < size_t(ReplyHeaderBytes)) return false;
        ReplySeen r{GetU32(bytes.data() + at), GetU32(bytes.data() + at + 4), GetU32(bytes.data() + at + 8),
                    GetU32(bytes.data() + at + 12), at + ReplyHeaderBytes};
        if (bytes.size() - r.payloadAt < r.length) return false;
        at = r.payloadAt + r.length;
        replies->push_back(r);
    }
    return true;
}

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "command stream invariant broken: %s\n", what);
    std::abort();
}

// Start-up as the server's main does it, without listeners and signals.
void ProcessStart() {
    const std::string& folder = ScratchFolder();
    // The calibration files live in the scratch folder: the registry file
    // names it as the data folder.
    std::string reg = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"" + folder + "\"\n";
    std::string regPath = ScratchWrite("registry.reg", reg.data(), reg.size());
    setenv("VEXUM_REGISTRY_FILE", regPath.c_str(), 1);
    unsetenv("VEXUM_DAQ");

    Build = BoardBuildProfile;
    ThreadStartsRefused.store(1);
    WaitsJumpClock.store(1);
    TimeMicrosSinceStart();
    BoardMonitorClear();
    DataServerRecordClear(&DataServer);
    StatusBlockClear();
    ClockSyncInit(&ClockSync);
    Verbosity.store(2);
    ScalingInit();
    OwnAddress.store(0xFFFFFFFFu);
    Status.serialNumber.store(0);
    CalibrationDefaults();
    ApplyInputCalibration();
    ApplyOutputCalibration();
    ChannelScalingUpdate(SampleRate.load());
    VersionText();
    CommandBuffer = AllocChar(CommandBufferBytes);
    IOStateCreate();
    SyscheckInit();
    SineInit();
    RandomInit();
    ShockInit();
    ReplayInit();
    InputBiasReset();
    IOStateReset();
}

// What a new connection finds: the words one connection may have changed are
// back at their start values.
void ConnectionFresh() {
    ServerStatus.store(0);
    ConnectionError.store(0);
    GoodHandshakesEver.store(0);
    BoardTypeFlag.store(0);
    std::memset(BoardName, 0, sizeof BoardName);
    PeerAddress.store(0x7F000001u);
    WatchdogAccumulator.store(0);
    CalibrationFileName.clear();
    StatusBlockClear();
    StatisticsClear();
    CalibrationDefaults();
    ApplyInputCalibration();
    ApplyOutputCalibration();
    IOStateReset();
    DataServerDefaults(&DataServer, SampleRate.load());
    ClockSyncRecordClear(&ClockSync);
}

void CheckReplies(const std::vector<Dispatched>& commands, const std::vector<uint8_t>& bytes, size_t statusBytes,
                  bool loopRan) {
    std::vector<ReplySeen> replies;
    if (bytes.size() < statusBytes) Broken("handshake status reply missing");
    if (!SplitReplies(bytes, statusBytes, &replies)) Broken("a reply is cut short or over-long");
    if (!loopRan) {
        if (!replies.empty()) Broken("replies without a command loop");
        return;
    }
    if (replies.size() > commands.size()) Broken("more replies than commands");
    for (size_t i = 0; i < replies.size(); ++i) {
        const ReplySeen& r = replies[i];
        if (r.requestId != commands[i].requestId) Broken("reply does not echo its request id");
        if (r.code != commands[i].code && r.code != 0 && r.code != UnknownGeneralCode)
            Broken("reply code is neither the command's, 0 nor 0xFFFFFFFF");
        if (r.length > uint32_t(CommandPayloadCapacity)) Broken("reply payload beyond the capacity");
    }
}

// After any sequence: the status block, the statistics and the 0x55AAF002
// reply are still served whole on a new stream.
void CheckStillServed() {
    ServerStatus.store(0);
    ConnectionError.store(0);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Broken("socketpair");
    const uint32_t codes[3] = {0x55AAF001u, 0x55AAF023u, 0x55AAF002u};
    const uint32_t lengths[3] = {StatusBlockBytes, NetworkStatisticsBytes, 0};
    std::vector<uint8_t> in;
    for (int i = 0; i < 3; ++i) {
        CommandHeader h{};
        h.code = codes[i];
        h.requestId = 0xC0DE0000u + uint32_t(i);
        uint8_t raw[CommandHeaderBytes];
        CommandHeaderEncode(&h, raw);
        in.insert(in.end(), raw, raw + CommandHeaderBytes);
    }
    if (send(pair[0], in.data(), in.size(), MSG_NOSIGNAL) != ssize_t(in.size())) Broken("send");
    shutdown(pair[0], SHUT_WR);
    CommandLoop(pair[1]);
    shutdown(pair[1], SHUT_WR);
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    for (;;) {
        ssize_t r = recv(pair[0], buffer, sizeof buffer, 0);
        if (r <= 0) break;
        out.insert(out.end(), buffer, buffer + r);
    }
    close(pair[0]);
    close(pair[1]);
    std::vector<ReplySeen> replies;
    if (!SplitReplies(out, 0, &replies) || replies.size() != 3) Broken("status, statistics or 0x55AAF002 not answered");
    for (int i = 0; i < 3; ++i) {
        const ReplySeen& r = replies[size_t(i)];
        if (r.code != codes[i] || r.requestId != 0xC0DE0000u + uint32_t(i) || r.length != lengths[i] || r.status != 1)
            Broken("status, statistics or 0x55AAF002 reply malformed");
    }
}

// The teardown's stop broadcast, which no mode answers; then nothing may run.
void StopEverything() {
    CommandHeader stop{};
    stop.code = StopBroadcastCode;
    SyscheckHandleCommand(-1, &stop, CommandBuffer, CommandPayloadCapacity);
    SineHandleCommand(-1, &stop, CommandBuffer, CommandPayloadCapacity);
    RandomHandleCommand(-1, &stop, CommandBuffer, CommandPayloadCapacity);
    ShockHandleCommand(-1, &stop, CommandBuffer, CommandPayloadCapacity);
    ReplayHandleCommand(-1, &stop, CommandBuffer, CommandPayloadCapacity);
    if (AbandonedThreadsRunning() != 0) Broken("a thread outlives the stop broadcast");
    HostFileClose();
    static const char* const keep[] = {"registry.reg"};
    ScratchEmpty(keep, 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ProcessStart();
    Host = new HostPump;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> stream(data, data + size);
    std::vector<Dispatched> commands = ScanStream(stream);
    ConnectionFresh();

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Broken("socketpair");
    std::vector<uint8_t> replies;
    Host->Begin(pair[0], stream.data(), stream.size(), &replies);

    Handshake(pair[1]);
    bool loopRan = ServerStatus.load() == 0 && ConnectionError.load() == 0;
    if (loopRan) CommandLoop(pair[1]);
    bool endedByCommand = ServerStatus.load() != 0;
    shutdown(pair[1], SHUT_WR);
    Host->Finish();
    close(pair[0]);
    close(pair[1]);

    // The status reply follows a whole first handshake part.
    CheckReplies(commands, replies, size >= 12 ? 4 : 0, loopRan);
    if (loopRan && !endedByCommand) {
        // Only 0x55AAF0DC ends a connection early without a server status.
        bool dropped = false;
        for (const Dispatched& c : commands) dropped = dropped || c.code == 0x55AAF0DCu;
        std::vector<ReplySeen> seen;
        SplitReplies(replies, 4, &seen);
        if (!dropped && seen.size() != commands.size()) Broken("a command was not answered");
    }
    CheckStillServed();
    StopEverything();
    return 0;
}

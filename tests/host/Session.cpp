#include "tests/host/Session.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "core/Wire.h"

namespace host {
namespace {

SessionFailureReport failureReport = nullptr;

void ReportFailure(const std::string& what) {
    if (failureReport != nullptr)
        failureReport(what);
    else
        std::fprintf(stderr, "%s\n", what.c_str());
}

std::string Hex(uint32_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

}  // namespace

std::string RepositoryFile(const std::string& path) {
    return std::string(VEXUM_SOURCE_DIR) + "/" + path;
}

const char* const FlatPlantShakerIni =
    "[Simulation]\nFilter1=Flat\nFilter2=Flat\nFilter3=Flat\nFilter4=Flat\nBits=31\nBackground=0\n"
    "[Flat]\nPeak1Frequency=0\nGain=1\n";

void SetSessionFailureReport(SessionFailureReport report) {
    failureReport = report;
}

Session::~Session() {
    c_.Close();
    if (ownFolder_) {
        // The server goes first, so that nothing writes into the folder while
        // it is removed.
        server_.Signal(SIGKILL);
        server_.Wait();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool Session::Open(const std::string& program, const SessionSetup& setup) {
    port_ = FreePortPair();
    if (setup.folder.empty()) {
        char tmpl[] = "/tmp/vexum-session-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        folder_ = tmpl;
        ownFolder_ = true;
    } else {
        folder_ = setup.folder;
        std::error_code e;
        std::filesystem::create_directories(folder_, e);
        if (e) return false;
    }
    const std::string ini = folder_ + "/shaker.ini";
    if (!setup.shakerIniText.empty()) {
        std::ofstream f(ini, std::ios::binary | std::ios::trunc);
        f << setup.shakerIniText;
        if (!f) return false;
    } else if (!setup.shakerIni.empty()) {
        std::error_code e;
        std::filesystem::copy_file(setup.shakerIni, ini, std::filesystem::copy_options::overwrite_existing, e);
        if (e) return false;
    }
    auto env = setup.env;
    // The wave device appends to its capture: a capture named by the test
    // starts afresh too, or a file left by an earlier run under the same
    // name (a reused process id) would stand in front of this run's output.
    for (const auto& [key, value] : env) {
        if (key != "VEXUM_WAVE_CAPTURE") continue;
        std::error_code ignored;
        std::filesystem::remove(value, ignored);
    }
    if (setup.capturePlayed) {
        std::error_code ignored;
        std::filesystem::remove(PlayedPath(), ignored);
        env.emplace_back("VEXUM_WAVE_CAPTURE", PlayedPath());
        // The software board's own capture, in the same form.
        bool daq = false;
        for (auto& [key, value] : env)
            if (key == "VEXUM_DAQ") {
                value += ";played=" + PlayedPath();
                daq = true;
            }
        if (!daq) env.emplace_back("VEXUM_DAQ", "played=" + PlayedPath());
    }
    // The ports were free when picked, but a server started beside this one
    // may take them first: a server that ends because it cannot bind its
    // command or data port (exit codes 22 and 24) is started again on another
    // pair. Any other end, or no listener within 60 s, fails the test with
    // what the server said.
    for (int attempt = 0;; ++attempt) {
        if (!server_.Start(program, {std::to_string(port_), "-q"}, env, folder_)) return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int code = 0;
        bool exited = false, connected = false;
        while (!(connected = c_.Connect(port_, 200))) {
            exited = server_.Exited(&code);
            if (exited || std::chrono::steady_clock::now() >= until) break;
        }
        if (connected) break;
        if (exited && (code == 22 || code == 24) && attempt < 4) {
            port_ = FreePortPair();
            continue;
        }
        ReportFailure(std::string(program) + (exited ? " ended with " + std::to_string(code) : " did not listen") +
                      " before the host connected; it said: " + server_.Stderr());
        return false;
    }
    int32_t status = -1;
    return c_.Handshake(&status) && status == 0;
}

bool Session::Open(const std::string& program, const Environment& env) {
    SessionSetup setup;
    setup.env = env;
    return Open(program, setup);
}

Reply Session::Send(Command cmd, int timeoutMs) {
    cmd.requestId = ++id_;
    Reply r;
    if (!c_.Transact(cmd, &r, timeoutMs))
        ReportFailure("command " + Hex(cmd.code) + ": no reply");
    else if (r.requestId != cmd.requestId)
        ReportFailure("command " + Hex(cmd.code) + ": the reply answers request " + std::to_string(r.requestId) +
                      ", not " + std::to_string(cmd.requestId));
    return r;
}

Reply Session::Send(uint32_t code, int timeoutMs) {
    Command cmd;
    cmd.code = code;
    return Send(cmd, timeoutMs);
}

int Session::Close(int timeoutMs) {
    c_.Close();
    return server_.Wait(timeoutMs);
}

bool WaitFor(const std::function<bool()>& done, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        usleep(50000);
    }
    return done();
}

namespace {

uint32_t StreamRestarts(Session* s) {
    Command c;
    c.code = 0x55AAF023;
    const Reply r = s->Send(c);
    return r.payload.size() == 280u ? GetU32(r.payload.data() + 12) : 0u;
}

}  // namespace

bool RestartStreamByRangeRequest(Session* s) {
    const uint32_t before = StreamRestarts(s);
    Command range;
    range.code = 0x55AAF00D;
    range.Word(3, 0x101).Word(4, 0x100).Word(5, 0).Word(6, 0);
    if (s->Send(range).status != 1u) return false;
    return WaitFor([&] { return StreamRestarts(s) > before; });
}

}  // namespace host

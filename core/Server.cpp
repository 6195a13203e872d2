#include "core/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/BoardAccess.h"
#include "board/BoardRates.h"
#include "board/Calibration.h"
#include "board/IOSettings.h"
#include "core/CommandConnection.h"
#include "core/Exit.h"
#include "core/GeneralHandleCommand.h"
#include "core/Status.h"
#include "core/ThreadControl.h"
#include "modes/ModeHandlers.h"
#include "modes/random/RandomSynthesis.h"
#include "net/ClockSync.h"
#include "net/DataServer.h"

ServerOptions ParseOptions(int argc, char** argv) {
    ServerOptions o{0, 0, 1};
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "-q", 2) == 0) {
            o.verbosity = 2;
        } else if (std::strncmp(a, "-v", 2) == 0) {
            o.verbosity = 0;
        } else {
            // Leading decimal number, 0 when there is none; kept as 16 bits.
            errno = 0;
            long long v = std::strtoll(a, nullptr, 10);
            o.port = uint16_t(uint64_t(v));
        }
    }
    if (int16_t(o.port) <= 0) o.port = DefaultCommandPort;
    o.dataPort = uint16_t(o.port + 5);
    return o;
}

namespace {

void StopServerSignal(int) {
    ServerStatus.store(1, std::memory_order_relaxed);
}

void InstallSignals() {
    struct sigaction sa{};
    sa.sa_handler = StopServerSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked accept or receive returns
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
}

// Creates a TCP listener on 127.0.0.1:port with the given buffer sizes; exits
// with createExit or bindExit when it cannot.
int Listener(uint16_t port, int createExit, int bindExit, int sendBuffer, int receiveBuffer) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) ExitProcess(createExit);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ExitProcess(bindExit);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    return s;
}

// Accepts the one host. Waits in steps of 1 s so that a console interrupt
// that arrives before the wait still ends it.
int AcceptHost(int listener) {
    for (;;) {
        if (ServerStatus.load(std::memory_order_relaxed) != 0) return -1;
        struct pollfd pfd{listener, POLLIN, 0};
        int r = poll(&pfd, 1, 1000);
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;
        struct sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int s = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        if (s < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return -1;
        }
        PeerAddress.store(ntohl(peer.sin_addr.s_addr), std::memory_order_relaxed);
        PeerPort.store(ntohs(peer.sin_port), std::memory_order_relaxed);
        return s;
    }
}

void CloseListener(int s) {
    shutdown(s, SHUT_RDWR);
    close(s);
}

}  // namespace

int ServerMain(int argc, char** argv, const BuildProfile& profile) {
    Build = profile;
    InstallAllocationFailureHandler();
    TimeMicrosSinceStart();  // fixes the origin before any thread runs

    // 1. Shared records.
    BoardMonitorClear();
    DataServerRecordClear(&DataServer);
    StatusBlockClear();
    ClockSyncInit(&ClockSync);
    // 3. Command line.
    ServerOptions options = ParseOptions(argc, argv);
    Verbosity.store(options.verbosity, std::memory_order_relaxed);
    // 4. Scaling constants and tables.
    ScalingInit();
    // 5, 6. Listeners.
    int commandListener = Listener(options.port, 21, 22, 16384, 87380);
    int dataListener = Listener(options.dataPort, 23, 24, 65536, 87380);
    // 7. Own address; there is no console window to hide here.
    OwnAddress.store(0xFFFFFFFFu, std::memory_order_relaxed);
    // 8. Board serial (the simulation build shows its fixed one), calibration
    // defaults, the factors for the current rate and the input scaling from
    // the default sensitivities and gains.
    Status.serialNumber.store(Build.simulation ? SimulationSerialNumber : 0, std::memory_order_relaxed);
    CalibrationDefaults();
    ApplyInputCalibration();
    ApplyOutputCalibration();
    ChannelScalingUpdate(SampleRate.load(std::memory_order_relaxed));
    // 9. Version text, still without the driver and SDK texts.
    VersionText();
    // 10. Signals.
    InstallSignals();
    // 11. Command buffer.
    CommandBuffer = AllocChar(CommandBufferBytes);
    // 12. Shared I/O settings (which also clear the statistics).
    IOStateCreate();
    // 13. Mode defaults; no thread starts here.
    SyscheckInit();
    SineInit();
    RandomInit();
    ShockInit();
    ReplayInit();
    // 14. Input bias bookkeeping and the connection defaults of the I/O settings.
    InputBiasReset();
    IOStateReset();
    // 15. The random mode's noise generator, from the clock.
    RandomSeed(RandomProcessNoise.generator);
    // 16. Listen. ServerStatus is already 0 unless a signal came in meanwhile,
    // which must not be lost.
    if (listen(commandListener, 5) != 0) ExitProcess(22);
    if (listen(dataListener, 5) != 0) ExitProcess(24);
    DataServer.listener.store(dataListener);

    // The one connection.
    BoardTypeFlag.store(0, std::memory_order_relaxed);
    PeerAddress.store(0, std::memory_order_relaxed);
    int sock = AcceptHost(commandListener);
    if (sock < 0 && ServerStatus.load() == 0) {
        CloseListener(commandListener);
        CloseListener(dataListener);
        ExitProcess(26);
    }
    if (sock >= 0) {
        int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Socket calls come back at least every second, so that a host that
        // stalls part way through a command never holds main past a watchdog
        // time-out or a signal.
        struct timeval second{1, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
        ApplyInputCalibration();
        ApplyOutputCalibration();
        ConnectionError.store(0, std::memory_order_relaxed);
        Handshake(sock);
        // The board is opened whatever status the handshake answered, but a
        // handshake whose receive failed named no board: the connection is
        // over, and a failed open of an empty name would turn its exit code
        // (1) into a board failure.
        if (ConnectionError.load() == 0) BoardOpen(BoardName);
        VersionText();  // now with the driver and SDK texts
        DataServerDefaults(&DataServer, SampleRate.load(std::memory_order_relaxed));
        if (ServerStatus.load() == 0 && ConnectionError.load() == 0) {
            StartDataServerThread(&DataServer);
        }
        // 6. Clock synchronisation: the record's defaults, then its thread.
        ClockSyncRecordClear(&ClockSync);
        if (ServerStatus.load() == 0 && ConnectionError.load() == 0) StartClockSyncThread(&ClockSync);
        CommandLoop(sock);

        // Teardown.
        SleepSeconds(1);
        close(sock);
    }
    PeerAddress.store(0, std::memory_order_relaxed);
    // Stop broadcast: every mode ramps its drive down and stops its threads.
    CommandHeader stop{};
    stop.code = StopBroadcastCode;
    SyscheckHandleCommand(-1, &stop, CommandBuffer, CommandPayloadCapacity);
    SineHandleCommand(-1, &stop, CommandBuffer, CommandPayloadCapacity);
    RandomHandleCommand(-1, &stop, CommandBuffer, CommandPayloadCapacity);
    ShockHandleCommand(-1, &stop, CommandBuffer, CommandPayloadCapacity);
    ReplayHandleCommand(-1, &stop, CommandBuffer, CommandPayloadCapacity);
    // 3. Clock synchronisation: no master and no reset left, then its thread.
    ClockSync.masterAddress.store(0, std::memory_order_relaxed);
    ClockSync.resetRequest.store(0, std::memory_order_relaxed);
    StopClockSyncThread(&ClockSync);
    StopDataServerThread(&DataServer);
    IOStateReset();
    BoardClose();
    int32_t expected = 0;
    ServerStatus.compare_exchange_strong(expected, 1);

    CloseListener(commandListener);
    CloseListener(dataListener);
    // A thread whose stop timed out may still read the tables and use the
    // I/O settings' locks; the exit that follows releases them anyway.
    if (AbandonedThreadsRunning() == 0) {
        std::free(SineTable);
        std::free(CosineTable);
        SineTable = CosineTable = nullptr;
        IOStateDestroy();
        std::free(CommandBuffer);
        CommandBuffer = nullptr;
    }
    return ServerStatus.load();
}

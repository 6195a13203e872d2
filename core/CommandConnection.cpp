#include "core/CommandConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/BoardAccess.h"
#include "core/GeneralHandleCommand.h"
#include "core/Server.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"

std::atomic<uint32_t> WatchdogAccumulator{0};

namespace {

// A socket call that came back without data because of a console interrupt
// or the connection's 1 s send/receive time-out. The caller goes on waiting
// unless the server or the connection is ending meanwhile (a signal, a
// watchdog time-out), so a host that stalls part way never holds main.
bool CallPaused(ssize_t r) {
    return r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
}

bool ConnectionEnding() {
    return ServerStatus.load(std::memory_order_relaxed) != 0 || ConnectionError.load(std::memory_order_relaxed) != 0;
}

}  // namespace

float CommandHeader::FloatWord(int i) const {
    float f;
    std::memcpy(&f, &words[i - 3], 4);
    return f;
}

void CommandHeaderDecode(CommandHeader* h, const uint8_t b[CommandHeaderBytes]) {
    h->code = GetU32(b);
    h->requestId = GetU32(b + 4);
    h->length = GetI32(b + 8);
    for (int i = 0; i < 16; ++i) h->words[i] = GetU32(b + 12 + 4 * i);
}

void CommandHeaderEncode(const CommandHeader* h, uint8_t b[CommandHeaderBytes]) {
    PutU32(b, h->code);
    PutU32(b + 4, h->requestId);
    PutI32(b + 8, h->length);
    for (int i = 0; i < 16; ++i) PutU32(b + 12 + 4 * i, h->words[i]);
}

void ConnectionFailed() {
    int32_t expected = 0;
    ConnectionError.compare_exchange_strong(expected, 1, std::memory_order_relaxed);
}

void ReplyHeaderBuild(char* buffer, uint32_t code, uint32_t requestId, uint32_t length, uint32_t status) {
    PutU32(buffer, code);
    PutU32(buffer + 4, requestId);
    PutU32(buffer + 8, length);
    PutU32(buffer + 12, status);
}

void ReplySend(int sock, const char* buffer, uint32_t payloadLength) {
    if (sock < 0) return;
    size_t total = size_t(ReplyHeaderBytes) + payloadLength;
    size_t sent = 0;
    while (sent < total) {
        size_t piece = total - sent < size_t(SendPieceBytes) ? total - sent : size_t(SendPieceBytes);
        ssize_t n = send(sock, buffer + sent, piece, MSG_NOSIGNAL);
        if (CallPaused(n)) {
            if (ConnectionEnding()) return;
            continue;
        }
        if (n < 0) {
            StatBump(StatSendError);
            ConnectionError.store(1, std::memory_order_relaxed);
            return;
        }
        if (n == 0) {
            StatBump(StatPeerClosed);
            ConnectionError.store(1, std::memory_order_relaxed);
            return;
        }
        sent += size_t(n);
    }
}

void Reply(int sock, const CommandHeader* h, char* buffer, uint32_t code, uint32_t length, uint32_t status) {
    if (sock < 0) return;
    ReplyHeaderBuild(buffer, code, h->requestId, length, status);
    ReplySend(sock, buffer, length);
}

long RecvExact(int sock, void* data, long n) {
    long got = 0;
    while (got < n) {
        ssize_t r = recv(sock, static_cast<char*>(data) + got, size_t(n - got), 0);
        if (CallPaused(r)) {
            if (ConnectionEnding()) return RecvEnded;
            continue;
        }
        if (r < 0) return -1;
        if (r == 0) return got;
        got += r;
    }
    return got;
}

namespace {

bool SendAll(int sock, const void* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        ssize_t r = send(sock, static_cast<const char*>(data) + sent, n - sent, MSG_NOSIGNAL);
        if (CallPaused(r)) {
            if (ConnectionEnding()) return false;
            continue;
        }
        if (r <= 0) return false;
        sent += size_t(r);
    }
    return true;
}

bool GoodMagic(const uint8_t* part1) {
    uint32_t magic = uint32_t(part1[0]) << 24 | uint32_t(part1[1]) << 16 | uint32_t(part1[2]) << 8 | part1[3];
    return (magic | 1u) == 0xEE3Fu;
}

// Reads and throws away n bytes, so that the stream stays framed.
bool Discard(int sock, int64_t n, char* scratch) {
    while (n > 0) {
        long piece = n < SendPieceBytes ? long(n) : SendPieceBytes;
        ssize_t r = recv(sock, scratch, size_t(piece), 0);
        if (CallPaused(r)) {
            if (ConnectionEnding()) return false;
            continue;
        }
        if (r < 0) {
            StatBump(StatRecvError);
            return false;
        }
        if (r == 0) {
            StatBump(StatPeerClosed);
            return false;
        }
        n -= r;
    }
    return true;
}

void UnservedReply(int sock, const CommandHeader* h) {
    StatBump(StatUnservedClass);
    uint8_t reply[ReplyHeaderBytes];
    ReplyHeaderBuild(reinterpret_cast<char*>(reply), 0, h->requestId, 0, 0);
    ssize_t n;
    do {
        n = send(sock, reply, sizeof reply, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof reply)) return;
    if (n < 0)
        StatBump(StatSendError);
    else if (n == 0)
        StatBump(StatPeerClosed);
    else
        StatBump(StatShortSend);
    ConnectionFailed();
}

void Dispatch(int sock, const CommandHeader* h) {
    switch (h->code & ClassMask) {
        case ClassSine: SineHandleCommand(sock, h, CommandBuffer, CommandPayloadCapacity); break;
        case ClassRandom: RandomHandleCommand(sock, h, CommandBuffer, CommandPayloadCapacity); break;
        case ClassShock: ShockHandleCommand(sock, h, CommandBuffer, CommandPayloadCapacity); break;
        case ClassReplay: ReplayHandleCommand(sock, h, CommandBuffer, CommandPayloadCapacity); break;
        case ClassSyscheck: SyscheckHandleCommand(sock, h, CommandBuffer, CommandPayloadCapacity); break;
        case ClassGeneral:
        case ClassGeneralAlt: GeneralHandleCommand(sock, h, CommandBuffer, CommandPayloadCapacity); break;
        default: UnservedReply(sock, h); break;
    }
}

}  // namespace

void Handshake(int sock) {
    uint8_t part1[12];
    if (RecvExact(sock, part1, 12) != 12) {
        ConnectionError.store(2, std::memory_order_relaxed);
    } else {
        if (!GoodMagic(part1)) {
            ServerStatus.store(GoodHandshakesEver.load() != 0 ? 15 : 16, std::memory_order_relaxed);
        } else {
            uint8_t part2[36];
            if (RecvExact(sock, part2, 36) != 36) {
                ConnectionError.store(2, std::memory_order_relaxed);
            } else {
                std::memcpy(BoardName, part2 + 4, 32);
                BoardName[32] = 0;
                // The simulation takes the name's first byte as the board type
                // whose rates it plays at.
                if (Build.simulation && (BoardName[0] & 2) != 0) BoardTypeFlag.store(1, std::memory_order_relaxed);
                LoadBoardCalibration(BoardName);
            }
        }
        uint8_t status[4];
        PutI32(status, ServerStatus.load(std::memory_order_relaxed));
        if (!SendAll(sock, status, 4)) ConnectionError.store(2, std::memory_order_relaxed);
    }
    if (ServerStatus.load() != 0 || ConnectionError.load() != 0) {
        StatBump(StatHandshakeBad);
    } else {
        StatBump(StatHandshakeGood);
        GoodHandshakesEver.fetch_add(1, std::memory_order_relaxed);
    }
}

void CommandLoop(int sock) {
    uint8_t raw[CommandHeaderBytes];
    CommandHeader header;
    char* payload = CommandBuffer + ReplyHeaderBytes;
    while (ServerStatus.load(std::memory_order_relaxed) == 0 && ConnectionError.load(std::memory_order_relaxed) == 0) {
        struct pollfd pfd{sock, POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0) continue;

        long got = RecvExact(sock, raw, CommandHeaderBytes);
        if (got != CommandHeaderBytes) {
            if (got == RecvEnded)
                ;  // the server or the connection is ending: nothing failed
            else if (got == 0)
                StatBump(StatPeerClosed);
            else if (got > 0)
                StatBump(StatShortHeader);
            else
                StatBump(StatRecvError);
            ConnectionFailed();
            break;
        }
        CommandHeaderDecode(&header, raw);

        bool payloadComplete = true;
        if (header.length > CommandPayloadCapacity) {
            // Counted and zeroed as the host expects, and its bytes are read
            // and dropped so that the next header is a header.
            StatBump(StatPayloadTooLong);
            std::memset(payload, 0, CommandPayloadCapacity);
            if (!Discard(sock, header.length, payload)) {
                ConnectionFailed();
                break;
            }
            std::memset(payload, 0, CommandPayloadCapacity);
        } else if (header.length > 0) {
            int32_t have = 0;
            while (have < header.length) {
                int32_t piece = header.length - have < SendPieceBytes ? header.length - have : SendPieceBytes;
                ssize_t r = recv(sock, payload + have, size_t(piece), 0);
                if (CallPaused(r)) {
                    if (ConnectionEnding()) {
                        payloadComplete = false;
                        break;
                    }
                    continue;
                }
                if (r <= 0) {
                    StatBump(r == 0 ? StatPeerClosed : StatRecvError);
                    ConnectionFailed();
                    payloadComplete = false;
                    break;
                }
                have += int32_t(r);
            }
        }
        WatchdogAccumulator.store(0, std::memory_order_relaxed);
        // A partly received payload is never handed to a handler (one could
        // write it to a file); the connection is already ending.
        if (!payloadComplete) break;
        Dispatch(sock, &header);
    }
}

int NetworkWatchdog(uint32_t ticks) {
    uint32_t acc = WatchdogAccumulator.load(std::memory_order_relaxed) + ticks;
    if (acc > WatchdogTimeoutTicks) {
        std::fputs("Network watchdog timeout - resetting network connection\n", stderr);
        StatBump(StatWatchdogTimeout);
        acc = WatchdogWarnTicks + 1;
        ConnectionError.store(2, std::memory_order_relaxed);
    }
    WatchdogAccumulator.store(acc, std::memory_order_relaxed);
    return acc > WatchdogWarnTicks ? 1 : 0;
}

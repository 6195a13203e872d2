#include "core/CommandConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/BoardAccess.h"
#include "core/CommandReadAhead.h"
#include "core/GeneralHandleCommand.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"

namespace {

bool SendAll(int sock, const void* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        ssize_t r = send(sock, static_cast<const char*>(data) + sent, n - sent, MSG_NOSIGNAL);
        if (SocketCallPaused(r)) {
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

}  // namespace

bool CommandDrain(int sock, int64_t n, char* scratch, uint32_t stallLimitMicros) {
    uint32_t lastByte = TimeMicros();
    while (n > 0) {
        uint32_t idle = TimeMicros() - lastByte;
        if (idle >= stallLimitMicros) return false;
        uint32_t waitMs = (stallLimitMicros - idle + 999u) / 1000u;
        struct pollfd pfd{sock, POLLIN, 0};
        int ready = poll(&pfd, 1, waitMs < 1000u ? int(waitMs) : 1000);
        if (ConnectionEnding()) return false;
        if (ready <= 0) continue;  // a time-out, or a signal: the stall clock decides
        long piece = n < SendPieceBytes ? long(n) : SendPieceBytes;
        ssize_t r = recv(sock, scratch, size_t(piece), MSG_DONTWAIT);
        if (SocketCallPaused(r)) continue;
        if (r < 0) {
            StatBump(StatRecvError);
            return false;
        }
        if (r == 0) {
            StatBump(StatPeerClosed);
            return false;
        }
        n -= r;
        lastByte = TimeMicros();
    }
    return true;
}

namespace {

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

void Dispatch(int sock, const CommandHeader* h, char* buffer, int32_t capacity) {
    switch (h->code & ClassMask) {
        case ClassSine: SineHandleCommand(sock, h, buffer, capacity); break;
        case ClassRandom: RandomHandleCommand(sock, h, buffer, capacity); break;
        case ClassShock: ShockHandleCommand(sock, h, buffer, capacity); break;
        case ClassReplay: ReplayHandleCommand(sock, h, buffer, capacity); break;
        case ClassSyscheck: SyscheckHandleCommand(sock, h, buffer, capacity); break;
        case ClassGeneral:
        case ClassGeneralAlt: GeneralHandleCommand(sock, h, buffer, capacity); break;
        default: UnservedReply(sock, h); break;
    }
}

// RecvExact on what was read ahead first, then on the socket.
long LoopRecvExact(int sock, void* data, long n) {
    long got = 0;
    while (got < n) {
        ssize_t r = ReadAheadRecv(sock, static_cast<char*>(data) + got, size_t(n - got), 0);
        if (SocketCallPaused(r)) {
            if (ConnectionEnding()) return RecvEnded;
            continue;
        }
        if (r < 0) return -1;
        if (r == 0) return got;
        got += r;
    }
    return got;
}

// Throws away n bytes of an over-long payload: those read ahead, then the
// rest from the socket (CommandDrain).
bool LoopDrain(int sock, int64_t n, char* scratch) {
    while (n > 0 && ReadAheadPending()) {
        const long piece = n < SendPieceBytes ? long(n) : SendPieceBytes;
        ssize_t r = ReadAheadRecv(sock, scratch, size_t(piece), MSG_DONTWAIT);
        if (SocketCallPaused(r)) break;  // nothing read ahead is left
        if (r <= 0) {
            StatBump(r == 0 ? StatPeerClosed : StatRecvError);
            return false;
        }
        n -= r;
    }
    return CommandDrain(sock, n, scratch, CommandDrainStallMicros);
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
    CommandLoopServing(sock, Dispatch);
}

void CommandLoopServing(int sock, CommandHandler dispatch) {
    uint8_t raw[CommandHeaderBytes];
    CommandHeader header;
    char* payload = CommandBuffer + ReplyHeaderBytes;
    ReadAheadBegin();
    while (ServerStatus.load(std::memory_order_relaxed) == 0 && ConnectionError.load(std::memory_order_relaxed) == 0) {
        // Commands read ahead during the last one are served before the
        // socket is looked at again.
        if (!ReadAheadPending()) {
            struct pollfd pfd{sock, POLLIN, 0};
            if (poll(&pfd, 1, 1000) <= 0) continue;
        }

        long got = LoopRecvExact(sock, raw, CommandHeaderBytes);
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
            if (!LoopDrain(sock, header.length, payload)) {
                ConnectionFailed();
                break;
            }
            std::memset(payload, 0, CommandPayloadCapacity);
        } else if (header.length > 0) {
            int32_t have = 0;
            while (have < header.length) {
                int32_t piece = header.length - have < SendPieceBytes ? header.length - have : SendPieceBytes;
                ssize_t r = ReadAheadRecv(sock, payload + have, size_t(piece), 0);
                if (SocketCallPaused(r)) {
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
        // A partly received payload is never handed to a handler (one could
        // write it to a file); the connection is already ending.
        if (!payloadComplete) break;
        // The time the command takes to serve (a stop may wait a minute for
        // its ramp) is no silence of the host's.
        WatchdogCommandBegins();
        // While it is served, its waits read ahead and give up for a stop
        // sent behind it (a stop itself is never cut short).
        ReadAheadArm(sock, &header);
        dispatch(sock, &header, CommandBuffer, CommandPayloadCapacity);
        ReadAheadDisarm();
        WatchdogCommandEnds();
    }
}

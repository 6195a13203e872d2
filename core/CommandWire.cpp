/*
 * Moves command headers in and replies out over a stream socket with exact byte counts. A raw
 * 76-byte header decodes into a CommandHeader, whose request id goes back in the reply header. A
 * reply stands in one buffer, header first and payload behind it, and leaves in pieces. Sending
 * and receiving both wait through time-outs and interrupts until ServerStatus or ConnectionError
 * turns nonzero.
 */
#include "core/CommandWire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/NetworkWatchdog.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"

bool SocketCallPaused(ssize_t r) {
    // Call this straight after the socket call, before anything else can change errno. A result of
    // 0 is no pause: both loops take it as the peer's close.
    return r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
}

bool ConnectionEnding() {
    return ServerStatus.load(std::memory_order_relaxed) != 0 || ConnectionError.load(std::memory_order_relaxed) != 0;
}

float CommandHeader::FloatWord(int i) const {
    float f;
    // Parameter words are numbered from 3, so i must be 3 to 18. The copy reinterprets the bits
    // and converts no value.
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
        // With 10,000 payload bytes the total is 10,016, sent as 8,192 and then 1,824 when no send
        // falls short.
        size_t piece = total - sent < size_t(SendPieceBytes) ? total - sent : size_t(SendPieceBytes);
        // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a SIGPIPE
        // that could end the process.
        ssize_t n = send(sock, buffer + sent, piece, MSG_NOSIGNAL);
        if (SocketCallPaused(n)) {
            if (ConnectionEnding()) return;
            // A host that leaves its answer untaken is silent: the network
            // watchdog counts again, and ends the connection after 50 s.
            WatchdogAnswerStands();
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

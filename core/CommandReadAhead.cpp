#include "core/CommandReadAhead.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Process.h"
#include "core/ThreadControl.h"

std::atomic<uint32_t> CommandStopQueued{0};

namespace {

constexpr uint32_t StopCodes[] = {
    StopBroadcastCode,
    0x55AA1001u, 0x55AA1003u,               // sine: stop, drive-off
    0x55AA2001u,                            // random: stop
    0x55AA3001u, 0x55AA3005u, 0x55AA301Eu,  // shock: stop, stop output, drive-off
    0x55AA4001u, 0x55AA4003u,               // replay: stop, drive-off
    0x55AA5001u, 0x55AA5002u,               // system check: stop, drive-off
};

// Room for two commands of the largest payload: a stop sent behind one
// upload is always seen. Behind more, the host's bytes wait in the socket
// until the loop has served what stands before them.
constexpr int32_t ReadAheadCapacity = 2 * (CommandHeaderBytes + CommandPayloadCapacity);

struct ReadAheadState {
    char* bytes = nullptr;
    int32_t begin = 0;  // the next byte the command loop receives
    int32_t end = 0;    // one past the last byte read ahead
    int sock = -1;      // armed: the connection of the served command
    uint32_t servedClass = 0;
    int ended = 1;      // 1: the connection goes on; 0: the host closed; -1: a failure (endErrno)
    int endErrno = 0;
    // What the last scan saw, so that an unchanged read-ahead is not walked again.
    int32_t scannedBegin = -1, scannedEnd = -1;
    bool stopSeen = false;
};
ReadAheadState Ahead;
thread_local bool CommandThread = false;

uint32_t OwnerClass() {
    switch (OutputOwnerNow()) {
        case OutputSyscheck: return ClassSyscheck;
        case OutputSine: return ClassSine;
        case OutputRandom: return ClassRandom;
        case OutputShock: return ClassShock;
        case OutputReplay: return ClassReplay;
        default: return 0;
    }
}

// Reads what has arrived, without blocking, until the socket is empty or the
// read-ahead full.
void ReadAvailable() {
    ReadAheadState& a = Ahead;
    if (a.begin == a.end) a.begin = a.end = 0;
    if (a.end == ReadAheadCapacity && a.begin > 0) {
        std::memmove(a.bytes, a.bytes + a.begin, size_t(a.end - a.begin));
        a.end -= a.begin;
        a.begin = 0;
        a.scannedBegin = a.scannedEnd = -1;
    }
    while (a.ended == 1 && a.end < ReadAheadCapacity) {
        ssize_t r = recv(a.sock, a.bytes + a.end, size_t(ReadAheadCapacity - a.end), MSG_DONTWAIT);
        if (r > 0) {
            a.end += int32_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The end is the command loop's to meet, once it has received what
        // came before it: a host that vanishes ends the connection as before.
        a.ended = r == 0 ? 0 : -1;
        a.endErrno = errno;
    }
}

// Walks the complete commands read ahead, from the next header on.
bool ScanForStop() {
    ReadAheadState& a = Ahead;
    if (a.scannedBegin == a.begin && a.scannedEnd == a.end) return a.stopSeen;
    const uint32_t owner = OwnerClass();
    bool seen = false;
    int32_t at = a.begin;
    while (a.end - at >= CommandHeaderBytes) {
        CommandHeader h;
        CommandHeaderDecode(&h, reinterpret_cast<const uint8_t*>(a.bytes + at));
        // A payload beyond the command buffer is drained by the loop: what
        // follows it is out of sight until then.
        if (h.length > CommandPayloadCapacity) break;
        const int32_t payload = h.length > 0 ? h.length : 0;
        if (a.end - at - CommandHeaderBytes < payload) break;  // not yet complete
        if (CommandStopCuts(h.code, a.servedClass, owner)) {
            seen = true;
            break;
        }
        at += CommandHeaderBytes + payload;
    }
    a.scannedBegin = a.begin;
    a.scannedEnd = a.end;
    a.stopSeen = seen;
    return seen;
}

}  // namespace

bool CommandIsStopCode(uint32_t code) {
    for (uint32_t c : StopCodes)
        if (c == code) return true;
    return false;
}

bool CommandStopCuts(uint32_t code, uint32_t servedClass, uint32_t ownerClass) {
    if (code == StopBroadcastCode) return true;
    if (!CommandIsStopCode(code)) return false;
    const uint32_t cls = code & ClassMask;
    return cls == servedClass || (ownerClass != 0 && cls == ownerClass);
}

void ReadAheadBegin() {
    CommandThread = true;
    Ahead.begin = Ahead.end = 0;
    Ahead.sock = -1;
    Ahead.ended = 1;
    Ahead.endErrno = 0;
    Ahead.scannedBegin = Ahead.scannedEnd = -1;
    Ahead.stopSeen = false;
    CommandStopQueued.store(0);
}

void ReadAheadArm(int sock, const CommandHeader* served) {
    if (CommandIsStopCode(served->code)) return;
    // Once, on the command thread (never an I/O thread); without it the waits
    // go on as they would without a read-ahead.
    if (Ahead.bytes == nullptr) Ahead.bytes = static_cast<char*>(std::malloc(size_t(ReadAheadCapacity)));
    if (Ahead.bytes == nullptr) return;
    Ahead.sock = sock;
    Ahead.servedClass = served->code & ClassMask;
    Ahead.scannedBegin = Ahead.scannedEnd = -1;
}

void ReadAheadDisarm() {
    Ahead.sock = -1;
    Ahead.scannedBegin = Ahead.scannedEnd = -1;
    CommandStopQueued.store(0);
}

ssize_t ReadAheadRecv(int sock, void* data, size_t n, int flags) {
    ReadAheadState& a = Ahead;
    if (a.begin < a.end) {
        size_t k = size_t(a.end - a.begin) < n ? size_t(a.end - a.begin) : n;
        std::memcpy(data, a.bytes + a.begin, k);
        a.begin += int32_t(k);
        return ssize_t(k);
    }
    if (a.ended == 0) return 0;
    if (a.ended < 0) {
        errno = a.endErrno;
        return -1;
    }
    return recv(sock, data, n, flags);
}

bool ReadAheadPending() {
    return Ahead.begin < Ahead.end || Ahead.ended != 1;
}

bool CommandStopWaiting() {
    if (!CommandThread || Ahead.sock < 0) return false;
    ReadAvailable();
    const bool seen = ScanForStop();
    CommandStopQueued.store(seen ? 1u : 0u);
    return seen;
}

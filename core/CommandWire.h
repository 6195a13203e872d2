// The command connection's wire: command headers, command classes, replies and
// exact-length receives. Handlers and the command loop share these.
#pragma once

#include <sys/types.h>

#include <cstdint>

constexpr int CommandHeaderBytes = 76;
constexpr int ReplyHeaderBytes = 16;
constexpr int SendPieceBytes = 8192;

struct CommandHeader {
    uint32_t code;
    uint32_t requestId;
    int32_t length;      // payload bytes, 0 to 1,048,576
    uint32_t words[16];  // parameter words 3 to 18

    uint32_t Word(int i) const { return words[i - 3]; }
    int32_t IntWord(int i) const { return int32_t(words[i - 3]); }
    float FloatWord(int i) const;
};

void CommandHeaderDecode(CommandHeader* h, const uint8_t bytes[CommandHeaderBytes]);
void CommandHeaderEncode(const CommandHeader* h, uint8_t bytes[CommandHeaderBytes]);

constexpr uint32_t ClassMask = 0xFFFFF000u;
constexpr uint32_t ClassSine = 0x55AA1000u;
constexpr uint32_t ClassRandom = 0x55AA2000u;
constexpr uint32_t ClassShock = 0x55AA3000u;
constexpr uint32_t ClassReplay = 0x55AA4000u;
constexpr uint32_t ClassSyscheck = 0x55AA5000u;
constexpr uint32_t ClassGeneral = 0x55AAF000u;
constexpr uint32_t ClassGeneralAlt = 0x00FFA000u;
constexpr uint32_t StopBroadcastCode = 0x55AAF000u;

// Every command handler: builds its reply in buffer (16 header bytes, then the
// payload area of capacity bytes, which holds the request payload until the
// reply overwrites it) and sends it itself unless sock is -1.
using CommandHandler = void (*)(int sock, const CommandHeader* header, char* buffer, int32_t capacity);

// Writes a reply header into buffer[0..15].
void ReplyHeaderBuild(char* buffer, uint32_t code, uint32_t requestId, uint32_t length, uint32_t status);
// Sends the reply header and payloadLength payload bytes that stand in buffer,
// in pieces of at most 8,192 bytes. A failure counts and ends the connection.
void ReplySend(int sock, const char* buffer, uint32_t payloadLength);
// The common case: header {code, id, length, status} and send, unless sock is -1.
void Reply(int sock, const CommandHeader* h, char* buffer, uint32_t code, uint32_t length, uint32_t status);

// Sets ConnectionError to 1 only while it is 0.
void ConnectionFailed();

// A socket call that came back without data because of a console interrupt
// or the connection's 1 s send/receive time-out. The caller goes on waiting
// unless the server or the connection is ending meanwhile (a signal, a
// watchdog time-out), so a host that stalls part way never holds main.
bool SocketCallPaused(ssize_t r);
bool ConnectionEnding();

// Receives exactly n bytes (TCP may split any read). Answers n, the count
// received when the peer closed first (0 to n - 1), -1 on a failure, or
// RecvEnded when the server or the connection ended while it waited.
long RecvExact(int sock, void* data, long n);
constexpr long RecvEnded = -2;

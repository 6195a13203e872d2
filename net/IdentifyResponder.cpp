/*
 * Answers UDP datagrams on the loopback address with an identity text followed by live status
 * lines. The start call resets the thread control and launches the thread, which binds its socket,
 * builds the identity text, reports its start and then loops over queries. The text is kept
 * between queries and rebuilt only on request, while the address, host and temperature are read
 * anew for each answer. The loop ends on a stop request or when ServerStatus leaves 0.
 */
#include "net/IdentifyResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/Process.h"
#include "core/Status.h"

IdentifyResponderRecord IdentifyResponder;

namespace {

constexpr int IdentifyWaitStepMs = 100;

// Cuts the text where it would pass the limit and terminates it, so out needs one byte more than
// the limit. At position 2,040, 20 characters are cut to 7 and the zero lands in out[2047].
int32_t AppendLimited(char* out, int32_t at, const char* text) {
    int32_t n = int32_t(std::strlen(text));
    if (at + n > IdentifyAnswerLimit) n = IdentifyAnswerLimit - at;
    if (n > 0) {
        std::memcpy(out + at, text, size_t(n));
        at += n;
    }
    out[at] = '\0';
    return at;
}

// Takes the address with its first part in the top byte: 0x7F000001 gives 127.0.0.1. The longest
// result needs 16 bytes with its zero.
void Dotted(char* out, size_t size, uint32_t a) {
    std::snprintf(out, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
}

}  // namespace

int32_t IdentifyAnswer(char* out, const char* identity, int32_t identityLength) {
    if (identityLength < 0) identityLength = 0;
    if (identityLength > IdentifyAnswerLimit) identityLength = IdentifyAnswerLimit;
    std::memcpy(out, identity, size_t(identityLength));
    out[identityLength] = '\0';
    char own[16];
    Dotted(own, sizeof own, OwnAddress.load(std::memory_order_relaxed));
    // Loaded once, so that the test for 0 (no host) and the printed address use the same value
    // even if the connection changes meanwhile.
    const uint32_t peer = PeerAddress.load(std::memory_order_relaxed);
    const double temperature = BoardMonitor.temperatures[0].load(std::memory_order_relaxed);
    char lines[160];
    if (peer != 0) {
        char host[16];
        Dotted(host, sizeof host, peer);
        std::snprintf(lines, sizeof lines, "IP Address: %s\r\nConnected to %s\r\nTemperature: %4.1f C", own, host,
                      temperature);
    } else {
        std::snprintf(lines, sizeof lines, "IP Address: %s\r\nAvailable\r\nTemperature: %4.1f C", own,
                      temperature);
    }
    return AppendLimited(out, identityLength, lines);
}

void* HandleIdentifyQueries(void* record) {
    IdentifyResponderRecord* r = static_cast<IdentifyResponderRecord*>(record);
    ThreadStartBegin(&r->thread);
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(r->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (sock >= 0) close(sock);
        // The service is absent; the end report tells the stopper so.
        ThreadStartReport(&r->thread, 1);
        ThreadEndService(&r->thread);
        return nullptr;
    }
    char identity[IdentifyTextBytes];
    int32_t identityLength = IdentityText(identity, IdentifyTextBytes);
    ThreadStartReport(&r->thread, 1);

    char query[IdentifyTextBytes];
    char answer[IdentifyTextBytes];
    while (ThreadShouldRun(&r->thread) && ServerStatus.load(std::memory_order_relaxed) == 0) {
        // Waits in short steps: the stopper allows only 1 s, so a full second
        // here would make every stop look like a time-out.
        struct pollfd pfd{sock, POLLIN, 0};
        // A time-out and an interrupted wait both go back to the loop condition, which is where a
        // stop is noticed.
        if (poll(&pfd, 1, IdentifyWaitStepMs) <= 0) continue;
        if (!ThreadShouldRun(&r->thread) || ServerStatus.load(std::memory_order_relaxed) != 0) break;
        struct sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // Does not block even if the datagram poll announced is gone, which would hold up a stop.
        // The query's content is not looked at.
        ssize_t n = recvfrom(sock, query, sizeof query, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
        if (n <= 0) continue;
        // Taking and clearing the request in one step keeps a request that arrives during the
        // rebuild for the next query.
        if (r->refresh.exchange(0, std::memory_order_relaxed) != 0)
            identityLength = IdentityText(identity, IdentifyTextBytes);
        int32_t length = IdentifyAnswer(answer, identity, identityLength);
        sendto(sock, answer, size_t(length), MSG_DONTROUTE | MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&from), fromLength);
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    ThreadEndService(&r->thread);
    return nullptr;
}

int StartIdentifyResponder(IdentifyResponderRecord* r) {
    ThreadControlInit(&r->thread);
    r->refresh.store(0, std::memory_order_relaxed);
    ThreadStartOptions how{HandleIdentifyQueries, PriorityNormal, 30, 32};
    return ThreadStart(&r->thread, r, &how);
}

void StopIdentifyResponder(IdentifyResponderRecord* r) {
    ThreadStopOptions how;
    how.limitSeconds = 1;
    how.timeoutCounter = StatIdentifyStopTimeout;
    ThreadStop(&r->thread, &how);
}

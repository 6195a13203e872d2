// The clock-synchronisation socket and the thread's rounds on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/Process.h"
#include "net/ClockSync.h"

int ClockSyncSocketOpen(uint32_t address, uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // No address reuse: two units bound to one address and port would each
    // receive only part of the datagrams.
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

namespace {

bool Running(const std::atomic<int32_t>* runState) {
    return runState->load(std::memory_order_acquire) == 0 && ServerStatus.load(std::memory_order_relaxed) == 0;
}

}  // namespace

void ClockSyncServe(ClockSyncRecord* c, ClockSyncLink* link, int sock, const std::atomic<int32_t>* runState) {
    const int waitMs = c->shortReportPeriod / 1000 > 0 ? c->shortReportPeriod / 1000 : 1;
    while (Running(runState)) {
        struct pollfd pfd{sock, POLLIN, 0};
        int ready = poll(&pfd, 1, waitMs);
        if (!Running(runState)) break;
        if (ready < 0) continue;  // an interrupted or failed wait: next round
        if (ready > 0 && (pfd.revents & POLLIN)) {
            uint8_t bytes[ClockSyncPacketBytes];
            struct sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            // MSG_TRUNC answers the datagram's real length, so a longer one is
            // seen as such and ignored rather than taken by its first 76 bytes.
            ssize_t n = recvfrom(sock, bytes, sizeof bytes, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n > 0 && from.sin_family == AF_INET)
                ClockSyncReceive(c, link, bytes, long(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port),
                                 TimeMicros());
        }
        ClockSyncMarkStopped(c, TimeMicros());
        ClockSyncScheduleReport(c, link, TimeMicros());

        bool any = false;
        for (const ClockSyncPeer& p : link->peers) any = any || p.scheduled;
        if (!any) continue;
        int32_t flagWord;
        int32_t state[UnitStateWords];
        MutexLock(&c->unitStateLock);
        flagWord = c->flagWord;
        for (int i = 0; i < UnitStateWords; ++i) state[i] = c->unitState[i];
        MutexUnlock(&c->unitStateLock);
        for (int i = 0; i < ClockSyncUnitCount; ++i) {
            const ClockSyncPeer& p = link->peers[i];
            if (!p.scheduled) continue;
            struct sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(p.port);
            to.sin_addr.s_addr = htonl(p.address);
            uint8_t bytes[ClockSyncPacketBytes];
            // Stamped right before it leaves: the stamp is one of the four
            // times the other unit's estimate is made of.
            ClockSyncBuildPacket(c, link, i, flagWord, state, TimeMicros(), bytes);
            sendto(sock, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
    }
}

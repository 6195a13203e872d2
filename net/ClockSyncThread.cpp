// The clock-synchronisation thread, its starter and its stopper.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/Alloc.h"
#include "net/ClockSync.h"

namespace {

void* ClockSyncThread(void* record) {
    ClockSyncRecord* c = static_cast<ClockSyncRecord*>(record);
    ThreadStartBegin(&c->thread);
    int sock = ClockSyncSocketOpen(c->bindAddress, c->udpPort);
    if (sock < 0) {
        // Another unit (or program) holds the port: this connection runs
        // without the service. The stopper learns from the end report that
        // there is nothing left to wait for.
        ThreadStartReport(&c->thread, 1);
        ThreadEndService(&c->thread);
        return nullptr;
    }
    ClockSyncLink link;
    ClockSyncLinkStart(c, &link, TimeMicros());
    ThreadStartReport(&c->thread, 1);

    ClockSyncServe(c, &link, sock, &c->thread.ThreadState);

    shutdown(sock, SHUT_RDWR);
    close(sock);
    ThreadEndService(&c->thread);
    return nullptr;
}

}  // namespace

void ClockSyncInit(ClockSyncRecord* c) {
    ThreadControlInit(&c->thread);
    if (!c->unitStateLock.valid) MutexInit(&c->unitStateLock);
    ClockSyncRecordClear(c);
}

int StartClockSyncThread(ClockSyncRecord* c) {
    if (!c->unitStateLock.valid) MutexInit(&c->unitStateLock);
    c->logLength = ClockSyncLogLength;
    for (auto& l : c->logs)
        if (l.load(std::memory_order_relaxed) == nullptr) l.store(AllocFloat(ClockSyncLogLength), std::memory_order_release);
    c->logPosition.store(0, std::memory_order_relaxed);
    c->fastSend.store(0, std::memory_order_relaxed);
    ClockSyncPublishUnitState(c, 0, nullptr, false);
    ThreadControlInit(&c->thread);
    ThreadStartOptions how{ClockSyncThread, PriorityNormal, 30, 31};
    return ThreadStart(&c->thread, c, &how);
}

void StopClockSyncThread(ClockSyncRecord* c) {
    ThreadStopOptions how;
    how.limitSeconds = ServiceStopLimitSeconds;
    how.timeoutCounter = StatClockSyncStopTimeout;
    int ended = ThreadStop(&c->thread, &how);
    // An abandoned thread may still write its logs: they stay.
    if (ended) {
        for (auto& l : c->logs) std::free(l.exchange(nullptr, std::memory_order_acq_rel));
    }
    if (c->unitStateLock.valid) {
        MutexLock(&c->unitStateLock);
        c->flagWord = 0;
        MutexUnlock(&c->unitStateLock);
    }
}

#include "net/DataServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/BoardRates.h"
#include "core/Alloc.h"
#include "core/Exit.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"

// Record floats go into the send slots as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

int32_t Clamp32(int64_t v, int64_t lo, int64_t hi) {
    return int32_t(v < lo ? lo : v > hi ? hi : v);
}

int32_t PollGrow(int32_t p) {
    return Clamp32(int64_t(p) + p / 4, DataPollMin, DataPollMax);
}

int32_t PollShrink(int32_t p) {
    return Clamp32(int64_t(p) - p / 16, DataPollMin, DataPollMax);
}

// Waits up to micros for the socket; answers 1 ready, 0 time-out, -1 failure.
// *remaining is the time left of the wait when it returned.
int WaitSocket(int sock, short events, int32_t micros, int32_t* remaining) {
    uint32_t start = TimeMicrosSinceStart();
    struct pollfd pfd{sock, events, 0};
    struct timespec ts{micros / 1000000, long(micros % 1000000) * 1000L};
    int rc = ppoll(&pfd, 1, &ts, nullptr);
    int32_t elapsed = int32_t(TimeMicrosSinceStart() - start);
    *remaining = micros - elapsed < 0 ? 0 : micros - elapsed;
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (rc == 0) return 0;
    if (pfd.revents & (POLLERR | POLLNVAL)) return -1;
    return 1;
}

// Sends all n bytes. A socket that takes only part of them gets the rest as
// it drains, for at most a second; anything less closes the connection.
bool SendAll(int sock, const uint8_t* bytes, int32_t n) {
    int32_t done = 0;
    uint32_t start = TimeMicrosSinceStart();
    while (done < n) {
        ssize_t k = send(sock, bytes + done, size_t(n - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            done += int32_t(k);
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (TimeMicrosSinceStart() - start > 1000000u) return false;
        int32_t remaining;
        if (WaitSocket(sock, POLLOUT, 10000, &remaining) < 0) return false;
    }
    return true;
}

bool WouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// Identifies what woke a wait on the epoll set.
constexpr uint32_t EventSocket = 0;
constexpr uint32_t EventWake = 1;

// Set once epoll_pwait2 has been refused by the kernel (any connection's thread).
std::atomic<bool> epollPwait2Missing{false};

// Waits up to micros for the host's bytes or the producer's wake-up.
// Answers -1 on a failure, 0 when nothing came, 1 when something did; sets
// *readable when the host's bytes are there. *remaining as WaitSocket.
int WaitRound(DataConnection* c, int32_t micros, int32_t* remaining, bool* readable) {
    *readable = false;
    if (c->events < 0) {
        int w = WaitSocket(c->sock, POLLIN, micros, remaining);
        *readable = w > 0;
        return w;
    }
    uint32_t start = TimeMicrosSinceStart();
    struct epoll_event ev[2];
    int n = -1;
    if (!epollPwait2Missing.load(std::memory_order_relaxed)) {
        struct timespec ts{micros / 1000000, long(micros % 1000000) * 1000L};
        n = epoll_pwait2(c->events, ev, 2, &ts, nullptr);
        // Kernels before 5.11, and sandboxes that filter the call, refuse
        // it: from then on wait in whole milliseconds, rounded up.
        if (n < 0 && (errno == ENOSYS || errno == EPERM)) epollPwait2Missing.store(true, std::memory_order_relaxed);
    }
    if (epollPwait2Missing.load(std::memory_order_relaxed)) n = epoll_wait(c->events, ev, 2, (micros + 999) / 1000);
    int32_t elapsed = int32_t(TimeMicrosSinceStart() - start);
    *remaining = micros - elapsed < 0 ? 0 : micros - elapsed;
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        if (ev[i].data.u32 != EventSocket) continue;
        if (ev[i].events & EPOLLERR) return -1;
        // A hang-up reads as the end of the stream.
        *readable = true;
    }
    return n > 0 ? 1 : 0;
}

void ReleaseAllSlots(DataConnection* c) {
    for (auto& s : c->slot) s.inUse = false;
    c->resync = false;
    c->resyncSlot = -1;
}

int32_t FreeSlot(const DataConnection* c) {
    for (int32_t i = 0; i < DataSendSlots; ++i)
        if (!c->slot[i].inUse) return i;
    return -1;
}

// Sequences in flight: next sequence minus the oldest in use.
int32_t Span(const DataConnection* c) {
    int32_t span = 0;
    for (const auto& s : c->slot)
        if (s.inUse) {
            int32_t d = int32_t(c->nextSequence - s.sequence);
            if (d > span) span = d;
        }
    return span;
}

// The slot to retransmit: one never sent, else the oldest sequence.
int32_t Candidate(const DataConnection* c) {
    int32_t best = -1;
    for (int32_t i = 0; i < DataSendSlots; ++i) {
        const DataSendSlot& s = c->slot[i];
        if (!s.inUse) continue;
        if (!s.sent) return i;
        if (best < 0 || int32_t(s.sequence - c->slot[best].sequence) < 0) best = i;
    }
    return best;
}

// The never-sent slots in sequence order; answers their count.
int32_t UnsentInOrder(const DataConnection* c, int32_t order[DataSendSlots]) {
    int32_t n = 0;
    for (int32_t i = 0; i < DataSendSlots; ++i) {
        const DataSendSlot& s = c->slot[i];
        if (!s.inUse || s.sent) continue;
        int32_t at = n++;
        while (at > 0 && int32_t(c->slot[order[at - 1]].sequence - s.sequence) > 0) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = i;
    }
    return n;
}

bool SlotDue(const DataSendSlot& s, uint32_t now) {
    return !s.sent || int64_t(uint32_t(now - s.sendTime)) >= s.timeout;
}

uint32_t Word1Base(DataServerRecord* rec) {
    return uint32_t(rec->inboundFill.load(std::memory_order_relaxed)) << 20 |
           uint32_t(rec->advertisedWindow.load(std::memory_order_relaxed)) << 12;
}

// Moves the slot at the ring's read index into send slot s.
void BuildRecordPacket(DataServerRecord* rec, DataConnection* c, int32_t s, uint32_t type) {
    DataSendSlot& slot = c->slot[s];
    int32_t mask = 0, stamp = 0;
    int32_t floats = RecordReadSlot(rec, slot.bytes + DataHeaderBytes, &mask, &stamp);
    if (floats < 0) floats = 0;
    DataMessageHeader h{};
    h.type = type;
    h.word1 = Word1Base(rec) | uint32_t(mask & 0xFFF) | (type == DataTypeReset ? DataResetPacketBit : 0);
    h.sequence = c->nextSequence;
    c->nextSequence = DataSequenceNext(c->nextSequence);
    h.word3 = stamp != 0 ? uint32_t(stamp) : 1;
    h.ack = c->highestInOrder;
    h.payloadLength = floats > 0 ? uint32_t(floats) * 4 + 4 : 0;
    if (floats > 0)
        PutU32(slot.bytes + DataHeaderBytes + floats * 4, Crc32(slot.bytes + DataHeaderBytes, size_t(floats) * 4));
    DataHeaderEncode(&h, slot.bytes);
    RecordReadSlotRelease(rec);
    slot.byteCount = DataHeaderBytes + int32_t(h.payloadLength);
    slot.inUse = true;
    slot.sent = false;
    slot.retransmitted = false;
    slot.sequence = h.sequence;
    slot.sendTime = 0;
    slot.timeout = 0;
}

// Every resynchronisation round (its start and each due time of an
// unacknowledged reset) doubles the time-out once.
void ResyncBackOff(DataConnection* c) {
    c->rto = std::min(int32_t(std::min<int64_t>(int64_t(c->rto) * 2, c->rtoCap)), c->rtoCap);
}

// A reset packet: the newest full record after a jump of the sequence.
// Answers its send slot, -1 when the ring holds no full slot.
int32_t StartReset(DataServerRecord* rec, DataConnection* c) {
    if (!RecordSkipToNewest(rec)) return -1;
    ReleaseAllSlots(c);
    c->nextSequence = DataSequenceAdvance(c->nextSequence, DataSequenceJump);
    BuildRecordPacket(rec, c, 0, DataTypeReset);
    c->resync = true;
    c->resyncSlot = 0;
    c->resyncRemaining = DataResetRetransmissions;
    return 0;
}

void AckSent(DataConnection* c, uint32_t now) {
    c->ackLastSent = c->highestInOrder;
    c->lastSendTime = now;
    c->ackDue = false;
}

// Sends the slots in `order` (n of them, in sequence order) in one call,
// without waiting first: a loopback socket nearly always has room. Only a
// socket that has none is waited for, up to the poll period; a time-out
// grows the poll period, halves the send window and sends nothing. A socket
// that took part of the bytes gets the rest of the packet it stopped in (the
// stream must never hold a partial packet); the packets after it wait for the
// next round. Answers 1 when packets went out, 0 none, -1 connection failed.
int SendSlots(DataConnection* c, const int32_t* order, int32_t n, bool retransmission, bool idle, uint32_t now) {
    struct iovec iov[DataSendSlots];
    for (int32_t i = 0; i < n; ++i) {
        DataSendSlot& slot = c->slot[order[i]];
        DataMessageHeader h;
        DataHeaderDecode(&h, slot.bytes);
        if (retransmission) h.type |= DataRetransmitBit;
        h.ack = c->highestInOrder;
        DataHeaderEncode(&h, slot.bytes);
        iov[i].iov_base = slot.bytes;
        iov[i].iov_len = size_t(slot.byteCount);
    }
    struct msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = size_t(n);
    ssize_t k = sendmsg(c->sock, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0) {
        if (!WouldBlock(errno)) return -1;
        int32_t remaining;
        int w = WaitSocket(c->sock, POLLOUT, c->pollPeriod, &remaining);
        if (w < 0) return -1;
        if (w == 0) {
            c->pollPeriod = PollGrow(c->pollPeriod);
            c->sendWindow = std::max(1, c->sendWindow / 2);
            return 0;
        }
        if ((remaining < c->pollPeriod && c->pollPeriod < 2 * remaining) || idle)
            c->pollPeriod = PollShrink(c->pollPeriod);
        k = sendmsg(c->sock, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) return WouldBlock(errno) ? 0 : -1;
    } else if (idle) {
        c->pollPeriod = PollShrink(c->pollPeriod);
    }
    size_t done = size_t(k);
    int32_t sent = 0;
    for (int32_t i = 0; i < n && done > 0; ++i) {
        DataSendSlot& slot = c->slot[order[i]];
        size_t len = size_t(slot.byteCount);
        if (done < len) {
            if (!SendAll(c->sock, slot.bytes + done, int32_t(len - done))) return -1;
            done = len;
        }
        done -= len;
        DataSlotTransmitted(c, order[i], now);
        ++sent;
    }
    if (sent == 0) return 0;
    AckSent(c, now);
    return 1;
}

// Answers 1 sent, 0 not sent, -1 connection failed.
int SendAck(DataServerRecord* rec, DataConnection* c, uint32_t now) {
    DataMessageHeader h;
    DataAckHeader(rec, c, &h, c->highestInOrder);
    uint8_t bytes[DataHeaderBytes];
    DataHeaderEncode(&h, bytes);
    ssize_t k = send(c->sock, bytes, DataHeaderBytes, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0) {
        if (!WouldBlock(errno)) return -1;
        int32_t remaining;
        int w = WaitSocket(c->sock, POLLOUT, c->pollPeriod, &remaining);
        if (w <= 0) return w;
        k = 0;
    }
    if (k < DataHeaderBytes && !SendAll(c->sock, bytes + k, DataHeaderBytes - int32_t(k))) return -1;
    AckSent(c, now);
    return 1;
}

// Microseconds until the first send slot falls due (0 when one is due).
int32_t TimeToDue(const DataConnection* c, uint32_t now) {
    int64_t best = DataPollMax;
    for (const auto& s : c->slot) {
        if (!s.inUse) continue;
        if (!s.sent) return 0;
        int64_t left = int64_t(s.timeout) - int64_t(uint32_t(now - s.sendTime));
        if (left < best) best = left;
    }
    return best < 0 ? 0 : int32_t(best);
}

}  // namespace

// Nothing spins while the window is full or a reset waits for its
// acknowledgement.
int32_t DataWaitTime(DataServerRecord* rec, DataConnection* c, uint32_t now) {
    int32_t state = RecordStreamState(rec);
    bool full = RecordReadSlotFull(rec);
    if (state == RecordDiscard || c->ackDue) return 0;
    if (state == RecordResynchronise && full) return 0;
    if (state == RecordStreaming && !c->resync && full && Span(c) < c->sendWindow && FreeSlot(c) >= 0) return 0;
    return std::min(c->pollPeriod, TimeToDue(c, now));
}

namespace {

// Takes what the host sent, without waiting: answers -1 when the connection
// failed, 0 when nothing came, 1 when bytes came.
int ReceiveStep(DataServerRecord* rec, DataConnection* c) {
    int got = 0;
    for (int pass = 0; pass < 4; ++pass) {
        ssize_t n = recv(c->sock, c->received, size_t(DataReceiveBufferBytes), MSG_DONTWAIT);
        if (n == 0) return -1;
        if (n < 0) {
            if (WouldBlock(errno)) break;
            return -1;
        }
        got = 1;
        DataReceiveBytes(rec, c, c->received, int32_t(n));
        // Less than asked for: the socket is empty.
        if (n < DataReceiveBufferBytes) break;
    }
    return got;
}

// True when a new record would be sent at once: only then is the producer's
// wake-up worth its system call.
bool RecordWouldGoOut(DataServerRecord* rec, const DataConnection* c) {
    int32_t state = RecordStreamState(rec);
    if (state == RecordResynchronise) return true;
    return state == RecordStreaming && !c->resync && Span(c) < c->sendWindow && FreeSlot(c) >= 0;
}

// The send step of a round. Answers false when the connection failed.
bool SendStep(DataServerRecord* rec, DataConnection* c, bool idle) {
    uint32_t now = TimeMicrosSinceStart();
    int32_t state = RecordStreamState(rec);
    int32_t chosen = -1;
    bool retransmission = false;
    bool batch = false;
    if (state == RecordDiscard) {
        c->rtoCap = DataRtoCap(rec);
        RecordDiscardSlots(rec);
        ReleaseAllSlots(c);
        c->nextSequence = DataSequenceAdvance(c->nextSequence, DataSequenceJump);
    } else if (state == RecordResynchronise) {
        c->rtoCap = DataRtoCap(rec);
        if (RecordReadSlotFull(rec) && RecordStateChange(rec, RecordResynchronise, RecordStreaming)) {
            ResyncBackOff(c);
            chosen = StartReset(rec, c);
        }
    } else if (c->resync) {
        int32_t s = c->resyncSlot;
        DataSendSlot& slot = c->slot[s];
        if (!slot.sent) {
            chosen = s;
        } else if (SlotDue(slot, now)) {
            ResyncBackOff(c);
            if (c->resyncRemaining > 1) {
                --c->resyncRemaining;
                chosen = s;
                retransmission = true;
            } else {
                chosen = StartReset(rec, c);
                if (chosen < 0) {
                    // Nothing newer to restart with: the reset goes again.
                    chosen = s;
                    retransmission = true;
                }
            }
        }
    } else {
        // Packets never sent go first (with every record the window lets
        // join them), else the oldest one when its time-out has passed, else
        // the new records.
        int32_t cand = Candidate(c);
        if (cand >= 0 && c->slot[cand].sent && SlotDue(c->slot[cand], now)) {
            chosen = cand;
            retransmission = true;
        } else {
            batch = true;
            while (Span(c) < c->sendWindow && RecordReadSlotFull(rec)) {
                int32_t s = FreeSlot(c);
                if (s < 0) break;
                BuildRecordPacket(rec, c, s, DataTypeData);
            }
        }
    }
    int32_t order[DataSendSlots];
    int32_t n = 0;
    if (batch) {
        n = UnsentInOrder(c, order);
    } else if (chosen >= 0) {
        order[0] = chosen;
        n = 1;
    }
    if (n > 0) {
        int r = SendSlots(c, order, n, retransmission, idle, now);
        if (r < 0) return false;
        if (r > 0) return true;
    }
    if (idle) c->pollPeriod = PollGrow(c->pollPeriod);
    int32_t since = int32_t(c->highestInOrder - c->ackLastSent);
    bool due = c->ackDue || uint32_t(now - c->lastSendTime) > DataAckInterval ||
               (since > 0 && int64_t(rec->advertisedWindow.load(std::memory_order_relaxed)) <= 2 * int64_t(since));
    if (due && SendAck(rec, c, now) < 0) return false;
    return true;
}

// Records not sent yet: full ring slots, or packets built and never sent.
// (What was sent is on its way; the host needs no answer to keep it.)
bool RecordsOutstanding(DataServerRecord* rec, const DataConnection* c) {
    if (RecordStreamState(rec) != RecordDiscard && RecordReadSlotFull(rec)) return true;
    for (const auto& s : c->slot)
        if (s.inUse && !s.sent) return true;
    return false;
}

void ServeConnection(DataServerRecord* rec, DataConnection* c) {
    bool stopping = false;
    uint32_t stopSeen = 0;
    while (ServerStatus.load(std::memory_order_relaxed) == 0) {
        if (!ThreadShouldRun(&rec->thread)) {
            // The teardown stops this thread right after the modes have
            // ramped their drives down: the records of that ramp-down are
            // still in the ring. A host that reads them gets them, within a
            // bound well inside the stopper's wait.
            uint32_t t = TimeMicrosSinceStart();
            if (!stopping) {
                stopping = true;
                stopSeen = t;
            }
            if (!RecordsOutstanding(rec, c) || t - stopSeen >= DataStopFlushMicros) return;
        }
        uint32_t now = TimeMicrosSinceStart();
        int32_t wait = DataWaitTime(rec, c, now);
        // A new record ends the wait through the producer's wake-up; the
        // look after the announcement catches one published just before it.
        bool sleeping = wait > 0 && c->events >= 0 && RecordWouldGoOut(rec, c);
        if (sleeping) {
            RecordConsumerSleeping(rec, true);
            wait = DataWaitTime(rec, c, now);
            // Records and stream-state changes end this wait by themselves:
            // only a retransmission, the keep-alive and a stop request need
            // a deadline. A long one also spares arming and cancelling a
            // short timer with every record.
            if (wait > 0) wait = std::min(DataPollMax, TimeToDue(c, now));
        }
        int32_t remaining = 0;
        bool readable = false;
        int w = WaitRound(c, wait, &remaining, &readable);
        if (sleeping) RecordConsumerSleeping(rec, false);
        if (w < 0) return;
        bool idle = w == 0 && wait > 0;
        int r = 0;
        if (readable) {
            if (wait > 0 && remaining < wait && wait < 2 * remaining) c->pollPeriod = PollShrink(c->pollPeriod);
            r = ReceiveStep(rec, c);
            if (r < 0) return;
        }
        if (r == 0 || ++c->receiveRounds % 3 == 0) {
            if (!SendStep(rec, c, idle)) return;
        }
    }
}

void* DataServerThread(void* arg) {
    DataServerRecord* rec = static_cast<DataServerRecord*>(arg);
    ThreadStartBegin(&rec->thread);
    DataConnection* c = new DataConnection;
    DataConnectionAllocate(c);
    int wake = rec->wakeFd.load();
    if (wake >= 0) {
        c->events = epoll_create1(EPOLL_CLOEXEC);
        struct epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u32 = EventWake;
        if (c->events >= 0 && epoll_ctl(c->events, EPOLL_CTL_ADD, wake, &ev) != 0) {
            close(c->events);
            c->events = -1;
        }
    }
    ThreadStartReport(&rec->thread, 1);

    while (ThreadShouldRun(&rec->thread) && ServerStatus.load(std::memory_order_relaxed) == 0) {
        int listener = rec->listener.load(std::memory_order_relaxed);
        if (listener < 0) break;
        // A host that gives up between the readiness and the accept must not
        // leave the thread blocked in accept.
        int flags = fcntl(listener, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(listener, F_SETFL, flags | O_NONBLOCK);
        // Without a host the stream still leaves discard, so that a producer
        // never waits on a connection to learn a new geometry.
        if (RecordStreamState(rec) == RecordDiscard) RecordDiscardSlots(rec);
        int32_t remaining;
        int w = WaitSocket(listener, POLLIN, 100000, &remaining);
        if (w < 0) {
            SleepMillis(10);
            continue;
        }
        if (w == 0) continue;
        int sock = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (sock < 0) continue;
        int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint32_t now = TimeMicrosSinceStart();
        DataConnectionReset(c, sock, now);
        if (c->events >= 0) {
            struct epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = EventSocket;
            if (epoll_ctl(c->events, EPOLL_CTL_ADD, sock, &ev) != 0) {
                shutdown(sock, SHUT_RDWR);
                close(sock);
                c->sock = -1;
                continue;
            }
        }
        // A new host first gets a reset record, whatever the last one saw.
        if (rec->channelMask.load() != 0 || RecordReadSlotFull(rec))
            RecordStateChange(rec, RecordStreaming, RecordResynchronise);
        DataMessageHeader g;
        MutexLock(&rec->inboundMutex);
        DataAckHeader(rec, c, &g, 0);
        MutexUnlock(&rec->inboundMutex);
        uint8_t bytes[DataHeaderBytes];
        DataHeaderEncode(&g, bytes);
        if (SendAll(sock, bytes, DataHeaderBytes)) ServeConnection(rec, c);
        if (c->events >= 0) epoll_ctl(c->events, EPOLL_CTL_DEL, sock, nullptr);
        shutdown(sock, SHUT_RDWR);
        close(sock);
        c->sock = -1;
    }

    if (c->events >= 0) close(c->events);
    DataConnectionFree(c);
    delete c;
    ThreadEndService(&rec->thread);
    return nullptr;
}

}  // namespace

void DataProcessMessage(DataServerRecord* rec, DataConnection* c) {
    const DataMessageHeader& h = c->message;
    uint32_t type = DataTypeOf(h.type);
    if (type != DataTypeData && type != DataTypeReset && type != DataTypeResident && type != DataTypeResetFirst &&
        type != DataTypeAck)
        return;
    int32_t dataBytes = DataMessageDataBytes(&h);
    if (dataBytes < 0) return;
    if (h.type & DataRetransmitBit) c->ackDue = true;
    uint32_t now = TimeMicrosSinceStart();
    MutexLock(&rec->inboundMutex);
    bool accepted = DataInboundMessage(rec, c, &h, c->payload, dataBytes);
    DataProcessAck(c, h.ack, (h.word1 >> 12) & 0xFF, now);
    MutexUnlock(&rec->inboundMutex);
    if (accepted) DataTrackSequence(c, h.sequence);
}

void DataReceiveBytes(DataServerRecord* rec, DataConnection* c, const uint8_t* bytes, int32_t n) {
    int32_t at = 0;
    while (at < n) {
        bool complete = false;
        at += DataFrameFeed(c, bytes + at, n - at, &complete);
        if (complete) DataProcessMessage(rec, c);
    }
}

void DataStoreFree(DataServerRecord* rec) {
    std::free(rec->inboundRing);
    std::free(rec->inboundRingSecondary);
    std::free(rec->blockPeak);
    std::free(rec->blockEnergy);
    std::free(rec->blockTag);
    rec->inboundRing = rec->inboundRingSecondary = rec->blockPeak = rec->blockEnergy = nullptr;
    rec->blockTag = nullptr;
    for (int ch = 0; ch < InboundChannels; ++ch) {
        std::free(rec->source[ch]);
        std::free(rec->sourceSecondary[ch]);
        rec->source[ch] = rec->sourceSecondary[ch] = nullptr;
        rec->channelLength[ch] = 0;
        rec->streamed[ch] = 0;
    }
    RecordRingFree(rec);
}

uint32_t DataSequenceNext(uint32_t s) {
    return s + 1 == 0 ? 1 : s + 1;
}

uint32_t DataSequenceAdvance(uint32_t s, uint32_t by) {
    uint32_t n = s + by;
    // Passing 0 skips it.
    return n < s || n == 0 ? n + 1 : n;
}

void DataConnectionAllocate(DataConnection* c) {
    for (auto& s : c->slot) s.bytes = reinterpret_cast<uint8_t*>(AllocChar(DataSendSlotBytes));
    c->payload = reinterpret_cast<uint8_t*>(AllocChar(DataInboundPayloadMax));
    c->received = reinterpret_cast<uint8_t*>(AllocChar(DataReceiveBufferBytes));
}

void DataConnectionFree(DataConnection* c) {
    for (auto& s : c->slot) {
        std::free(s.bytes);
        s.bytes = nullptr;
    }
    std::free(c->payload);
    c->payload = nullptr;
    std::free(c->received);
    c->received = nullptr;
}

void DataConnectionReset(DataConnection* c, int sock, uint32_t now) {
    c->sock = sock;
    for (auto& s : c->slot) {
        s.inUse = s.sent = s.retransmitted = false;
        s.byteCount = 0;
        s.sequence = s.sendTime = 0;
        s.timeout = 0;
    }
    c->headerHeld = 0;
    c->headerValid = false;
    c->message = DataMessageHeader{};
    c->payloadHeld = 0;
    c->highestInOrder = 0;
    c->ackLastSent = 0;
    std::memset(c->outOfOrder, 0, sizeof c->outOfOrder);
    c->inboundBase = 0;
    c->currentChannel = -1;
    c->reservePosition = 0;
    c->ackDue = false;
    c->nextSequence = 1;
    c->sendWindow = DataSendSlots;
    c->pollPeriod = DataPollStart;
    c->rttEstimate = DataRttStart;
    c->rttDeviation = 0;
    c->rto = DataRtoStart;
    c->rtoCap = DataRtoCapStart;
    c->lastSendTime = now;
    c->resync = false;
    c->resyncSlot = -1;
    c->resyncRemaining = 0;
    c->receiveRounds = 0;
}

int32_t DataFrameMissing(const DataConnection* c) {
    if (!c->headerValid) return DataHeaderBytes - c->headerHeld;
    return int32_t(c->message.payloadLength) - c->payloadHeld;
}

int32_t DataFrameFeed(DataConnection* c, const uint8_t* bytes, int32_t n, bool* complete) {
    *complete = false;
    int32_t take = std::min(n, DataFrameMissing(c));
    if (take <= 0) return 0;
    if (!c->headerValid) {
        std::memcpy(c->header + c->headerHeld, bytes, size_t(take));
        c->headerHeld += take;
        if (c->headerHeld < DataHeaderBytes) return take;
        if (!DataHeaderCheckValid(c->header)) {
            // Look for the type word of a message inside what is held.
            int32_t j = 1;
            for (; j <= 23; ++j)
                if (c->header[j + 1] == 0x03 && c->header[j + 2] == 0 && c->header[j + 3] == 0) break;
            if (j > 23) j = DataHeaderBytes - 4;
            std::memmove(c->header, c->header + j, size_t(DataHeaderBytes - j));
            c->headerHeld = DataHeaderBytes - j;
            return take;
        }
        DataHeaderDecode(&c->message, c->header);
        c->headerHeld = 0;
        uint32_t len = c->message.payloadLength;
        if (len == 0) {
            *complete = true;
        } else if (len <= uint32_t(DataInboundPayloadMax) && len % 4 == 0) {
            c->headerValid = true;
            c->payloadHeld = 0;
        }
        return take;
    }
    std::memcpy(c->payload + c->payloadHeld, bytes, size_t(take));
    c->payloadHeld += take;
    if (c->payloadHeld == int32_t(c->message.payloadLength)) {
        c->headerValid = false;
        int32_t len = c->payloadHeld;
        c->payloadHeld = 0;
        *complete = Crc32(c->payload, size_t(len - 4)) == GetU32(c->payload + len - 4);
    }
    return take;
}

int32_t DataMessageDataBytes(const DataMessageHeader* h) {
    int32_t payload = int32_t(h->payloadLength);
    int32_t data = payload > 4 ? payload - 4 : payload;
    if (h->word1 & DataHalvesBit) {
        // Two halves of equal length, each a whole number of floats.
        if ((data / 4) % 2 != 0) return -1;
        data /= 2;
    }
    return data;
}

void DataProcessAck(DataConnection* c, uint32_t ack, uint32_t hostWindow, uint32_t now) {
    // 0 means nothing received yet, never "everything up to 0".
    if (ack == 0) return;
    int64_t sample = -1;
    bool released = false;
    for (auto& s : c->slot) {
        if (!s.inUse || int32_t(s.sequence - ack) > 0) continue;
        if (s.sent && !s.retransmitted) sample = std::max<int64_t>(sample, uint32_t(now - s.sendTime));
        s.inUse = false;
        released = true;
        // A window of 0 would stop the sender for good.
        c->sendWindow = Clamp32(hostWindow, 1, DataSendSlots);
    }
    if (released) {
        c->resync = false;
        c->resyncSlot = -1;
    }
    if (sample >= 0) DataRttSample(c, Clamp32(sample, 0, INT32_MAX));
}

void DataRttSample(DataConnection* c, int32_t sample) {
    int64_t est = c->rttEstimate;
    int64_t dev = c->rttDeviation;
    int64_t diff = int64_t(sample) - est;
    dev += (diff < 0 ? -diff : diff) - (dev >> 2);
    est += diff >> 3;
    c->rttEstimate = Clamp32(est, 0, INT32_MAX);
    c->rttDeviation = Clamp32(dev, 0, INT32_MAX);
    c->rto = Clamp32(int64_t(c->rttDeviation) + c->rttEstimate, 0, c->rtoCap);
}

void DataTrackSequence(DataConnection* c, uint32_t sequence) {
    if (c->highestInOrder == 0) {
        c->highestInOrder = sequence;
        return;
    }
    int32_t ahead = int32_t(sequence - c->highestInOrder);
    // Only sequences that the table can tell apart are marked.
    if (ahead <= 0 || ahead >= DataOutOfOrderEntries) return;
    c->outOfOrder[sequence & 0xFF] = 1;
    for (;;) {
        uint32_t next = DataSequenceNext(c->highestInOrder);
        if (!c->outOfOrder[next & 0xFF]) break;
        c->outOfOrder[next & 0xFF] = 0;
        c->highestInOrder = next;
    }
}

void DataSlotTransmitted(DataConnection* c, int32_t s, uint32_t now) {
    DataSendSlot& slot = c->slot[s];
    if (!slot.sent) {
        slot.sent = true;
        slot.timeout = std::max(std::min(c->rto, c->rtoCap), DataRtoFloor);
    } else {
        slot.timeout = std::max(int32_t(std::min<int64_t>(int64_t(slot.timeout) + DataRetransmitStep, c->rtoCap)), c->rto);
        c->rto = slot.timeout;
        c->sendWindow = std::max(1, c->sendWindow / 2);
        slot.retransmitted = true;
    }
    // Every transmission restarts the slot's clock, so that the time-outs grow.
    slot.sendTime = now;
}

int32_t DataRtoCap(DataServerRecord* rec) {
    double rate = rec->recordSourceSelect.load(std::memory_order_relaxed) != 0
                      ? SampleRate.load(std::memory_order_relaxed)
                      : rec->recordSampleRate.load(std::memory_order_relaxed);
    if (!(rate > 0)) return DataRtoCapStart;
    double cap = std::floor(rec->RecordPacketLength.load(std::memory_order_relaxed) * 1000000.0 / rate * 24 + 0.5);
    if (!(cap < 2147483647.0)) cap = 2147483647.0;
    return std::max(DataRtoCapStart, int32_t(cap));
}

void DataAckHeader(DataServerRecord* rec, DataConnection* c, DataMessageHeader* h, uint32_t ack) {
    (void)c;
    *h = DataMessageHeader{};
    h->type = DataTypeAck;
    h->word1 = Word1Base(rec);
    h->sequence = 0;
    h->word3 = 0xFFFFFFFFu;
    h->ack = ack;
    h->payloadLength = 0;
    h->check = DataCheckWord(h);
}

int StartDataServerThread(DataServerRecord* rec) {
    if (rec->abandoned) return 0;  // an earlier thread may still use the record
    if (!rec->inboundMutex.valid) {
        MutexInit(&rec->inboundMutex);
        CondInit(&rec->inboundCond);
    }
    if (!DataStoreAllocate(rec)) return 0;
    // Without a wake-up the thread still finds new records, by its timed waits.
    RecordWakeOpen(rec);

    ThreadStartOptions how{DataServerThread, PriorityAboveNormal, 0, ExitDataServerStart};
    if (ThreadStart(&rec->thread, rec, &how) == 0) {
        // Without a data-server thread the server runs on without records.
        DataStoreFree(rec);
        RecordWakeClose(rec);
        return 0;
    }
    return 1;
}

int DataStoreAllocate(DataServerRecord* rec) {
    if (rec->inboundBlockLength != InboundBlockLengthDefault || rec->inboundRingLength < rec->inboundBlockLength ||
        rec->inboundRingLength % rec->inboundBlockLength != 0)
        return 0;
    rec->inboundBlockCount = rec->inboundRingLength / rec->inboundBlockLength;
    rec->inboundRing = AllocFloat(rec->inboundRingLength);
    rec->inboundRingSecondary = AllocFloat(rec->inboundRingLength);
    for (int ch = 0; ch < InboundChannels; ++ch) {
        rec->source[ch] = AllocFloat(rec->residentSourceLength);
        rec->sourceSecondary[ch] = AllocFloat(rec->residentSourceLength);
        rec->sourcePeak[ch] = 0;
        rec->sourceEnergy[ch] = 0;
        rec->sourceRms[ch] = 0;
    }
    rec->blockTag = AllocInt(rec->inboundBlockCount);
    for (int32_t b = 0; b < rec->inboundBlockCount; ++b) rec->blockTag[b] = InboundTagEmpty;
    rec->blockPeak = AllocFloat(rec->inboundBlockCount);
    rec->blockEnergy = AllocFloat(rec->inboundBlockCount);
    rec->advertisedWindow.store(40);
    rec->channelMask.store(0);
    RecordStreamWordReset(rec);
    rec->endRequest.store(0);
    rec->capturePeriodMask.store(0);
    rec->captureLength.store(0);
    rec->captureRemaining.store(0);
    for (int i = 0; i < 4; ++i) rec->columnOffset[i].store(0);
    RecordRingAllocate(rec);
    return 1;
}

void StopDataServerThread(DataServerRecord* rec) {
    if (rec->abandoned) return;
    rec->channelMask.store(0);
    ThreadStopOptions how;
    how.limitSeconds = ServiceStopLimitSeconds;
    how.timeoutCounter = StatDataServerStopTimeout;
    if (ThreadStop(&rec->thread, &how) == 0) {
        // The thread may still run: it keeps everything it may touch.
        rec->abandoned = true;
        return;
    }
    // An I/O thread whose stop timed out may still be putting records into
    // the ring (and a replay thread reading the inbound store): what it may
    // touch stays until the process exits.
    if (AbandonedThreadsRunning() != 0) return;
    DataStoreFree(rec);
    RecordWakeClose(rec);
}

// The exchange of reports and replies between units: what a received datagram
// changes, when a report is due and what each sent packet carries.
#include <cstring>

#include "net/ClockSync.h"

namespace {

// Decodes from a local copy of the words, so one estimator step works on a single set of values
// even if the atomics change meanwhile.
ClockSyncParams CurrentParams(const ClockSyncRecord* c) {
    uint32_t words[ClockSyncParamWords];
    for (int i = 0; i < ClockSyncParamWords; ++i) words[i] = c->params[i].load(std::memory_order_relaxed);
    ClockSyncParams p;
    ClockSyncParamsDecode(&p, words);
    return p;
}

// Bytes and arrival time change under one lock, so a reader holding it sees a matching pair. The
// index must be 0 to 7; callers mask it.
void StoreSlot(ClockSyncRecord* c, int index, const uint8_t* bytes, uint32_t now) {
    MutexLock(&c->unitStateLock);
    std::memcpy(c->unitSlots[index], bytes, ClockSyncPacketBytes);
    c->slotReceived[index] = now;
    MutexUnlock(&c->unitStateLock);
}

}  // namespace

void ClockSyncLinkClear(ClockSyncLink* link) {
    std::memset(link, 0, sizeof *link);
}

// The zeroed link makes the first report due at once and keeps the first reply from stepping the
// estimator.
void ClockSyncLinkStart(ClockSyncRecord* c, ClockSyncLink* link, uint32_t now) {
    ClockSyncLinkClear(link);
    ClockSyncParams p = CurrentParams(c);
    ClockEstimatorClear(c, link, &p, now);
}

bool ClockSyncReceive(ClockSyncRecord* c, ClockSyncLink* link, const uint8_t* bytes, long length,
                      uint32_t address, uint16_t port, uint32_t now) {
    // Anything but a whole packet of ours is someone else's traffic.
    if (length != ClockSyncPacketBytes) return false;
    ClockSyncPacket pk;
    ClockSyncPacketDecode(&pk, bytes);
    const uint32_t tag = pk.words[0] >> 24;
    if (tag != ClockSyncReportTag && tag != ClockSyncReplyTag) return false;
    const int index = int(pk.words[0] & 7u);

    if (tag == ClockSyncReplyTag) {
        const uint32_t master = c->masterAddress.load(std::memory_order_relaxed);
        if (master == 0 || address != master) return false;
        StoreSlot(c, index, bytes, now);
        ClockSyncParams p = CurrentParams(c);
        // The exchange consumes the request, so it clears the estimator once. This reply's times
        // are still kept below for the next step.
        if (c->resetRequest.exchange(0, std::memory_order_relaxed) != 0) {
            ClockEstimatorClear(c, link, &p, now);
        } else {
            const uint32_t seq = pk.words[1];
            // All four times describe the previous round. In the reply to report 5, T is when
            // report 4 left here, R when the master got it, P when the master's answer to it left
            // and A when that answer arrived.
            const uint32_t A = link->lastReplyReceive;
            const uint32_t R = link->lastReplyMasterReceive;
            const uint32_t T = pk.words[2];
            const uint32_t P = pk.words[4];
            // Both sequence tests keep the four times within one round. If reply 4 is lost, reply
            // 5 finds lastReplySequence at 3 and only stores its times; reply 6 can step again. A
            // zero time means not known yet.
            if (seq == link->reportCounter && seq == link->lastReplySequence + 1 && A != 0 && R != 0 && T != 0 &&
                P != 0)
                ClockEstimatorStep(c, link, &p, A, R, T, P, now);
        }
        // Stored only after the step, which needs the previous reply's values.
        link->lastReplyReceive = now;
        link->lastReplyMasterReceive = pk.words[3];
        link->lastReplySequence = pk.words[1];
        return true;
    }

    // A report that carries this unit's own index came from a unit set up
    // with the same index (or from this unit itself): it is no other unit's
    // state, and answering it would be a report of our own, which the sender
    // answers in turn, round after round without end.
    if (index == int(uint32_t(c->ownIndex.load(std::memory_order_relaxed)) & 7u)) return false;
    StoreSlot(c, index, bytes, now);
    ClockSyncPeer& peer = link->peers[index];
    peer.address = address;
    peer.port = port;
    peer.scheduled = true;
    peer.echoSequence = pk.words[1];
    peer.echoSendTime = pk.words[2];
    peer.receiveTime = now;
    c->followersSeen.store(1, std::memory_order_relaxed);
    return true;
}

void ClockSyncScheduleReport(ClockSyncRecord* c, ClockSyncLink* link, uint32_t now) {
    const uint32_t master = c->masterAddress.load(std::memory_order_relaxed);
    if (master == 0) return;
    // Unsigned subtraction stays right when the clock wraps: now 5 and last 0xFFFFFFFB give 10.
    const uint32_t since = now - link->lastReportTime;
    const bool due = !link->reportSent ||
                     (c->fastSend.load(std::memory_order_relaxed) != 0 && since > uint32_t(c->shortReportPeriod)) ||
                     since > uint32_t(c->reportPeriod);
    if (!due) return;
    const int own = int(uint32_t(c->ownIndex.load(std::memory_order_relaxed)) & 7u);
    ClockSyncPeer& peer = link->peers[own];
    peer.address = master;
    peer.port = c->udpPort;
    peer.scheduled = true;
    // This report has not left yet, so it carries the send time of the one before, or 0 on the
    // first.
    peer.echoSendTime = link->reportSent ? link->lastReportTime : 0;
    link->reportCounter += 1;
    peer.echoSequence = link->reportCounter;
    c->fastSend.store(0, std::memory_order_relaxed);
}

void ClockSyncBuildPacket(ClockSyncRecord* c, ClockSyncLink* link, int index, int32_t flagWord,
                          const int32_t unitState[UnitStateWords], uint32_t now,
                          uint8_t bytes[ClockSyncPacketBytes]) {
    index &= 7;
    ClockSyncPeer& peer = link->peers[index];
    const int own = int(uint32_t(c->ownIndex.load(std::memory_order_relaxed)) & 7u);
    const uint32_t tag = index == own ? ClockSyncReportTag : ClockSyncReplyTag;
    ClockSyncPacket pk;
    // The parts are added unmasked, so flagWord must leave the top byte and the low three bits
    // clear for the receiver to read tag and index.
    pk.words[0] = (tag << 24) + uint32_t(flagWord) + uint32_t(own);
    pk.words[1] = peer.echoSequence;
    pk.words[2] = peer.echoSendTime;
    pk.words[3] = peer.receiveTime;
    pk.words[4] = peer.lastSendTime;
    for (int i = 0; i < UnitStateWords; ++i) pk.words[5 + i] = uint32_t(unitState[i]);
    ClockSyncPacketEncode(&pk, bytes);
    // Set after word 4 is filled, so each packet carries the send time of its predecessor to that
    // peer.
    peer.lastSendTime = now;
    peer.scheduled = false;
    if (index == own) {
        // Starts the next report period and becomes the send time that the next report carries.
        link->lastReportTime = now;
        link->reportSent = true;
    }
}

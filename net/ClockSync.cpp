/*
 * Converts local 32-bit microsecond times to a master's clock and holds the shared record through
 * which the estimator's results, the host's settings and the units' reports pass. A mapping of
 * reference time, offset and rate is published under a sequence lock, and the conversions take a
 * consistent copy of it before doing their arithmetic modulo 2^32. Unit state and unit slots are
 * guarded by unitStateLock instead, while settings and statistics are single atomics. Changing the
 * master or the parameters raises resetRequest so that the estimator restarts.
 * ClockSyncRecordClear must run before the record is used, and ClockSyncStreamStart before a
 * stream's first conversion.
 */
#include "net/ClockSync.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Status.h"
#include "core/Wire.h"

ClockSyncRecord ClockSync;

namespace {
// The period of a 32-bit counter, which a double holds exactly; adding or subtracting it leaves a
// wrapped time unchanged.
constexpr double TwoTo32 = 4294967296.0;
}

// Word i occupies bytes 4*i to 4*i+3, so word 3 starts at byte 12. ClockSyncPacketDecode walks the
// same offsets, and the two must stay in step.
void ClockSyncPacketEncode(const ClockSyncPacket* p, uint8_t bytes[ClockSyncPacketBytes]) {
    for (int i = 0; i < ClockSyncPacketWords; ++i) PutU32(bytes + 4 * i, p->words[i]);
}

void ClockSyncPacketDecode(ClockSyncPacket* p, const uint8_t bytes[ClockSyncPacketBytes]) {
    for (int i = 0; i < ClockSyncPacketWords; ++i) p->words[i] = GetU32(bytes + 4 * i);
}

// The fields are assigned by position, so this order is the wire layout and can't be rearranged on
// its own. Word 0 is also read directly from the stored parameters by ClockSyncFigures.
void ClockSyncParamsDecode(ClockSyncParams* p, const uint32_t w[ClockSyncParamWords]) {
    auto f = [](uint32_t u) {
        float v;
        // Copies the bit pattern rather than converting the number: 0x3F800000 becomes 1.0f, where
        // a cast would give 1065353216.0f.
        std::memcpy(&v, &u, 4);
        return v;
    };
    p->options = w[0];
    p->minDelay = int32_t(w[1]);
    p->maxDelay = int32_t(w[2]);
    p->delayWindow = int32_t(w[3]);
    p->offsetWindow = int32_t(w[4]);
    p->asymmetryGain = f(w[5]);
    p->adaptationGain = f(w[6]);
    p->ratioCoefficient = f(w[7]);
    p->delayDecay = f(w[8]);
    p->biasDecay = f(w[9]);
    p->correctionGain = f(w[10]);
    p->minForgetting = f(w[11]);
    p->maxForgetting = f(w[12]);
    p->varianceWindow = int32_t(w[13]);
    p->outlierFactor = f(w[14]);
    p->noiseWeight = f(w[15]);
}

// Accepts "address", "address:port" or ":port", and a part that is left out keeps the caller's
// value. Both outputs are written only after everything has parsed, so a false return leaves them
// untouched. A colon with nothing after it is refused.
bool ClockSyncParseBind(const char* text, uint32_t* address, uint16_t* port) {
    if (text == nullptr) return false;
    std::string s(text);
    std::string host = s, portText;
    size_t colon = s.find(':');
    if (colon != std::string::npos) {
        host = s.substr(0, colon);
        portText = s.substr(colon + 1);
        if (portText.empty()) return false;
    }
    uint32_t a = *address;
    uint16_t p = *port;
    if (!host.empty()) {
        struct in_addr in{};
        if (inet_pton(AF_INET, host.c_str(), &in) != 1) return false;
        a = ntohl(in.s_addr);
    }
    if (!portText.empty()) {
        // Five digits at most keep the sum below 100000, so it can't overflow before the range
        // check.
        if (portText.size() > 5) return false;
        unsigned long v = 0;
        for (char ch : portText) {
            if (ch < '0' || ch > '9') return false;
            v = v * 10 + unsigned(ch - '0');
        }
        if (v < 1 || v > 65535) return false;
        p = uint16_t(v);
    }
    if (host.empty() && portText.empty()) return false;
    *address = a;
    *port = p;
    return true;
}

// Fills plain fields and the unit tables without taking unitStateLock, so no other thread may be
// using the record yet. The log pointers are left as they are.
void ClockSyncRecordClear(ClockSyncRecord* c) {
    c->fastSend.store(0, std::memory_order_relaxed);
    c->masterAddress.store(0, std::memory_order_relaxed);
    c->resetRequest.store(1, std::memory_order_relaxed);
    c->udpPort = ClockSyncDefaultPort;
    c->bindAddress = ClockSyncDefaultBindAddress;
    const char* over = std::getenv(ClockSyncBindVariable);
    // The defaults are already in place here, and a failed parse leaves them standing.
    if (over != nullptr && over[0] != '\0' && !ClockSyncParseBind(over, &c->bindAddress, &c->udpPort)) {
        std::fprintf(stderr, "%s: not an address[:port], using 127.0.0.1:%u\n", ClockSyncBindVariable,
                     unsigned(ClockSyncDefaultPort));
    }
    c->shortReportPeriod = ClockSyncShortReportPeriod;
    c->reportPeriod = ClockSyncReportPeriod;
    c->ownIndex.store(0, std::memory_order_relaxed);
    c->flagWord = 0;
    std::memset(c->unitState, 0, sizeof c->unitState);
    std::memset(c->unitSlots, 0, sizeof c->unitSlots);
    std::memset(c->slotReceived, 0, sizeof c->slotReceived);
    c->followersSeen.store(0, std::memory_order_relaxed);
    // Zero offset and zero rate make every correction 0, so times convert to themselves until a
    // real mapping is published.
    ClockSyncMappingWrite(c, ClockMapping{0, 0.0, 0.0});
    c->fitSlope.store(0.0, std::memory_order_relaxed);
    c->locked.store(0, std::memory_order_relaxed);
    for (auto& s : c->statistics) s.store(0.0f, std::memory_order_relaxed);
    for (auto& w : c->params) w.store(0, std::memory_order_relaxed);
    c->logLength = ClockSyncLogLength;
    c->logPosition.store(0, std::memory_order_relaxed);
}

// A sequence lock: the writer makes the counter odd, stores the fields and
// makes it even again; a reader retries until it read the same even count
// before and after the fields. The field stores are releases (so the odd count
// is seen before any new field) and the field loads acquires (so the second
// count is read after them).
ClockMapping ClockSyncMappingRead(const ClockSyncRecord* c) {
    ClockMapping m;
    for (;;) {
        uint32_t s1 = c->mappingSequence.load(std::memory_order_acquire);
        m.referenceTime = c->referenceTime.load(std::memory_order_acquire);
        m.offset = c->offset.load(std::memory_order_acquire);
        m.rate = c->rate.load(std::memory_order_acquire);
        uint32_t s2 = c->mappingSequence.load(std::memory_order_relaxed);
        if (s1 == s2 && (s1 & 1u) == 0) return m;
    }
}

void ClockSyncMappingWrite(ClockSyncRecord* c, const ClockMapping& m) {
    // Never publish a mapping that a reader could not convert.
    double offset = std::isfinite(m.offset) ? m.offset : 0.0;
    double rate = std::isfinite(m.rate) ? m.rate : 0.0;
    // One writer at a time: take the counter from even to odd.
    uint32_t s = c->mappingSequence.load(std::memory_order_relaxed);
    // A failed exchange reloads s, and an odd s means another writer is inside, so this spins
    // until the count is even. Only the winner goes on to store the fields.
    for (;;) {
        if ((s & 1u) == 0 &&
            c->mappingSequence.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
            break;
        if (s & 1u) s = c->mappingSequence.load(std::memory_order_relaxed);
    }
    c->referenceTime.store(m.referenceTime, std::memory_order_release);
    c->offset.store(offset, std::memory_order_release);
    c->rate.store(rate, std::memory_order_release);
    // Two above the even start, so the count is even again yet different: a reader that began at 6
    // sees 8 and retries.
    c->mappingSequence.store(s + 2, std::memory_order_release);
}

double ClockMappingCorrection(const ClockMapping& m, uint32_t t) {
    // The signed difference lets t lie on either side of the reference, also across a wrap: t = 5
    // with reference 0xFFFFFFFB gives 10, not a huge negative number.
    double d = double(int32_t(t - m.referenceTime)) * m.rate + m.offset;
    if (!std::isfinite(d)) return 0.0;
    // Folds the correction to the nearest equivalent around zero: 3000000000 becomes -1294967296,
    // which is the same shift modulo 2^32.
    d = std::fmod(d, TwoTo32);
    if (d > 2147483647.5)
        d -= TwoTo32;
    else if (d < -2147483648.5)
        d += TwoTo32;
    return d;
}

uint32_t ClockMappingApply(const ClockMapping& m, uint32_t t) {
    double c = std::floor(ClockMappingCorrection(m, t) + 0.5);
    // Goes through int64_t because rounding can reach 2147483648, one past int32_t. A negative
    // correction then wraps as intended: t = 1 with -2 gives 0xFFFFFFFF.
    return t + uint32_t(int64_t(c));
}

int32_t ClockSyncToMaster(uint32_t t) {
    return int32_t(ClockMappingApply(ClockSyncMappingRead(&ClockSync), t));
}

// Returns false with out untouched for unit 0 or when the status option is off. If both figure
// options are set, forgetting wins over bias.
bool ClockSyncFigures(const ClockSyncRecord* c, int32_t unit, float out[4]) {
    const uint32_t options = c->params[0].load(std::memory_order_relaxed);
    if (unit == 0 || (options & ClockOptionStatusClock) == 0) return false;
    // Scaled to parts per million: a rate of 0.00002 shows as 20.
    const float rate = float(c->rate.load(std::memory_order_relaxed) * 1e6);
    auto stat = [c](int i) { return c->statistics[i].load(std::memory_order_relaxed); };
    if ((options & ClockOptionFiguresForgetting) != 0) {
        out[0] = rate;
        out[1] = stat(3);
    } else if ((options & ClockOptionFiguresBias) != 0) {
        out[0] = stat(1);
        out[1] = stat(0);
    } else {
        out[0] = rate;
        out[1] = stat(0);
    }
    out[2] = stat(4);
    out[3] = stat(5);
    return true;
}

// Ties tick 0 of the stream to nowMicros. Whether to convert at all is decided once here, so a
// master set later has no effect on the stream until it is started again.
void ClockSyncStreamStart(ClockSyncStream* s, const ClockSyncRecord* c, uint32_t nowMicros) {
    s->anchored = c->masterAddress.load(std::memory_order_relaxed) != 0 ||
                  c->followersSeen.load(std::memory_order_relaxed) != 0;
    s->anchorMicros = nowMicros;
    s->lastTicks = 0;
    s->wrappedTicks = 0;
}

uint32_t ClockSyncStreamToMaster(ClockSyncStream* s, const ClockSyncRecord* c, uint32_t ticks) {
    if (!s->anchored) return ticks;
    // Ticks wrap every 51.5 s; a stamp more than half a period below the last
    // one belongs to the next period.
    if (ticks < s->lastTicks && s->lastTicks - ticks > 0x80000000u) s->wrappedTicks += uint64_t(1) << 32;
    s->lastTicks = ticks;
    double micros = double(s->wrappedTicks + ticks) / ClockSyncTicksPerMicro;
    double whole = std::floor(micros);
    // Only whole microseconds enter the 32-bit local time; the fraction is added back after the
    // correction so that tick resolution survives.
    uint32_t local = s->anchorMicros + uint32_t(uint64_t(whole));
    ClockMapping m = ClockSyncMappingRead(c);
    double master = double(local) + ClockMappingCorrection(m, local) + (micros - whole);
    master = std::fmod(master, TwoTo32);
    if (master < 0) master += TwoTo32;
    return uint32_t(uint64_t(std::floor(master * ClockSyncTicksPerMicro + 0.5)));
}

// Replaces the flag word and the whole state together under the lock; a null state means all
// zeros. With tryOnly a busy lock returns LockBusy and nothing has changed.
int ClockSyncPublishUnitState(ClockSyncRecord* c, int32_t flagWord, const int32_t state[UnitStateWords],
                              bool tryOnly) {
    if (tryOnly) {
        if (MutexTryLock(&c->unitStateLock) == LockBusy) return LockBusy;
    } else {
        MutexLock(&c->unitStateLock);
    }
    c->flagWord = flagWord;
    if (state != nullptr)
        std::memcpy(c->unitState, state, sizeof c->unitState);
    else
        std::memset(c->unitState, 0, sizeof c->unitState);
    MutexUnlock(&c->unitStateLock);
    return 0;
}

int ClockSyncPublishUnitWords(ClockSyncRecord* c, int32_t flagWord, int first, int count, const int32_t* words,
                              bool tryOnly) {
    if (first < 0 || count < 0 || first + count > UnitStateWords) return -1;
    if (tryOnly) {
        if (MutexTryLock(&c->unitStateLock) == LockBusy) return LockBusy;
    } else {
        MutexLock(&c->unitStateLock);
    }
    int answer = -1;
    // A partial update counts only against the state it was meant for: if the flag word has
    // changed since, the words are dropped and the answer is -1, the same as for a bad range.
    if (c->flagWord == flagWord) {
        std::memcpy(c->unitState + first, words, sizeof(int32_t) * size_t(count));
        answer = 0;
    }
    MutexUnlock(&c->unitStateLock);
    return answer;
}

void ClockSyncMarkStopped(ClockSyncRecord* c, uint32_t now) {
    const uint32_t limit = uint32_t(ClockSyncStoppedPeriods) * uint32_t(c->reportPeriod);
    MutexLock(&c->unitStateLock);
    for (int i = 0; i < ClockSyncUnitCount; ++i) {
        uint8_t* slot = c->unitSlots[i];
        if (slot[3] == 0) continue;  // nothing ever stored
        // Unsigned subtraction keeps the age right across a wrap: now = 50 and received =
        // 0xFFFFFFCE give 100. The slot holds raw bytes, so the flag is shifted down by 16 to fit
        // byte 2.
        if (now - c->slotReceived[i] > limit) slot[2] |= uint8_t(UnitReportsStopped >> 16);
    }
    MutexUnlock(&c->unitStateLock);
}

// An index out of range yields a zeroed packet and 0, without touching the lock. Otherwise the
// copy is made under the lock, so it can't mix two reports.
int ClockSyncReadUnitSlot(ClockSyncRecord* c, int index, uint8_t bytes[ClockSyncPacketBytes], bool tryOnly) {
    if (index < 0 || index >= ClockSyncUnitCount) {
        std::memset(bytes, 0, ClockSyncPacketBytes);
        return 0;
    }
    if (tryOnly) {
        if (MutexTryLock(&c->unitStateLock) == LockBusy) return LockBusy;
    } else {
        MutexLock(&c->unitStateLock);
    }
    std::memcpy(bytes, c->unitSlots[index], ClockSyncPacketBytes);
    MutexUnlock(&c->unitStateLock);
    return 0;
}

int ClockSyncSetMaster(ClockSyncRecord* c, uint32_t masterAddress, int32_t unitIndex) {
    // A refused set-up changes nothing: half of one (a master without a valid
    // index of our own) would send reports under an index the host never gave.
    if (uint32_t(unitIndex) >= uint32_t(ClockSyncUnitCount)) return 0;
    c->resetRequest.store(1, std::memory_order_relaxed);
    c->masterAddress.store(masterAddress, std::memory_order_relaxed);
    c->ownIndex.store(unitIndex, std::memory_order_relaxed);
    c->locked.store(0, std::memory_order_relaxed);
    return 1;
}

void ClockSyncSetParams(ClockSyncRecord* c, const uint32_t words[ClockSyncParamWords]) {
    for (int i = 0; i < ClockSyncParamWords; ++i) c->params[i].store(words[i], std::memory_order_relaxed);
    for (auto& l : c->logs) {
        float* log = l.load(std::memory_order_acquire);
        if (log == nullptr) continue;
        // Goes through atomic_ref because ClockSyncReadLog may be reading the same elements at the
        // same time, without a lock.
        for (int32_t i = 0; i < c->logLength; ++i) std::atomic_ref<float>(log[i]).store(0.0f, std::memory_order_relaxed);
    }
    // The estimator's start values come from these words: restart it at the
    // next reply, so that its state never depends on the order in which the
    // host sent the set-up and the parameters.
    c->resetRequest.store(1, std::memory_order_relaxed);
}

// Returns the number of bytes written, not of values. A status of 0 marks an unknown log, while a
// known log without storage reads as zeros with status 1.
int32_t ClockSyncReadLog(ClockSyncRecord* c, int32_t log, int32_t count, char* out, int32_t capacity,
                         uint32_t* status) {
    if (log < 0 || log >= ClockSyncLogCount) {
        *status = 0;
        return 0;
    }
    *status = 1;
    if (count < 0) count = 0;
    if (count > c->logLength) count = c->logLength;
    // Only whole floats are written: a capacity of 50 bytes allows 12 values, so 48 bytes.
    if (count > capacity / 4) count = capacity / 4;
    float* data = c->logs[log].load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i) {
        float v = data != nullptr ? std::atomic_ref<float>(data[i]).load(std::memory_order_relaxed) : 0.0f;
        PutF32(out + 4 * i, v);
    }
    return count * 4;
}

ClockSyncReadout ClockSyncResults(const ClockSyncRecord* c) {
    ClockMapping m = ClockSyncMappingRead(c);
    // Brings the offset into the signed 32-bit range for display, so 4294967290 reads as -6. The
    // published mapping itself is not changed.
    double offset = std::fmod(m.offset, TwoTo32);
    if (offset >= 2147483647.5)
        offset -= TwoTo32;
    else if (offset < -2147483648.5)
        offset += TwoTo32;
    return ClockSyncReadout{m.referenceTime, offset, m.rate};
}

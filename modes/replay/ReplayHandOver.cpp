// The replay mode's hand-overs, its status block and the rules that turn the
// host's words into settings.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/Status.h"
#include "core/Wire.h"
#include "modes/replay/Replay.h"

namespace {

// The lowest set bit of a word (0 for 0).
uint32_t LowestBit(uint32_t w) {
    // In two's complement ~w + 1 is -w, which shares with w only its lowest set bit: 1536 (0x600)
    // gives 512, and a power of two gives itself.
    return w & (~w + 1u);
}

}  // namespace

// With wait 0 the post is left for the I/O thread and the answer is 1 at once; otherwise the
// answer says whether the post was taken. Callers hold the levelMailbox lock across the call.
int ReplayPostIOParams(ReplayIO* io, int wait) {
    ParameterMailbox* mb = &io->levelMailbox;
    if (wait == 0) {
        MailboxPostNoWait(mb);
        return 1;
    }
    const bool earlier = mb->pending.load(std::memory_order_acquire) != 0;
    const int taken = MailboxPostWait(mb, 1, NoTimeoutCounter);
    // A waited post that is not taken is withdrawn, and an earlier no-wait post still pending
    // would go with it. Posting again keeps those earlier settings on their way.
    if (!taken && earlier) MailboxPostNoWait(mb);
    return taken;
}

// Moves limits from their staged copies to the live ones, only for the groups whose bit is set, so
// a take caused by another level command leaves the limits as they are.
void ReplayLevelInstall(ReplayIO* io) {
    const uint32_t staged = io->limitsStaged.load(std::memory_order_acquire);
    if (staged & ReplayStagedDriveLimits)
        for (int i = 0; i < 4; ++i) io->driveLimits[i].store(io->stagedDriveLimits[i].load());
    if (staged & ReplayStagedChannelLimits) {
        for (int c = 0; c < ReplayChannels; ++c) {
            io->limitEnable[c].store(io->stagedLimitEnable[c].load());
            io->rmsAbort[c].store(io->stagedRmsAbort[c].load());
            io->peakAbort[c].store(io->stagedPeakAbort[c].load());
        }
    }
    // Cleared only after the copies, so the bits stand until the live limits are complete.
    if (staged != 0) io->limitsStaged.store(0, std::memory_order_release);
}

// The run word and the request change together under the lock. If the buffer thread does not take
// them, both go back, so a start answered with 0 leaves no half-made request behind.
int ReplayPostStart(ReplayBuffer* b, const uint32_t words[16], const char* payload, int32_t length) {
    MailboxLock(&b->runMailbox);
    const int32_t wordBefore = b->runWord;
    const ReplayRunRequest requestBefore = b->request;
    ReplayRunRequestDecode(&b->request, words, payload, length);
    b->runWord = 1;
    int ok = MailboxPostWait(&b->runMailbox, 5, StatReplayPostTimeout);
    if (!ok) {
        b->runWord = wordBefore;
        b->request = requestBefore;
    }
    MailboxUnlock(&b->runMailbox);
    return ok;
}

int ReplayPostHalt(ReplayBuffer* b) {
    MailboxLock(&b->runMailbox);
    const int32_t wordBefore = b->runWord;
    b->runWord = 0;
    int ok = MailboxPostWait(&b->runMailbox, 5, StatReplayPostTimeout);
    if (!ok) b->runWord = wordBefore;
    MailboxUnlock(&b->runMailbox);
    return ok;
}

// Takes no lock itself: the caller holds seekMailbox's lock, writes the amounts first and puts
// them back when this returns 0.
int ReplayPostSeek(ReplayBuffer* b) {
    return MailboxPostWait(&b->seekMailbox, 1, StatReplayPostTimeout);
}

int ReplayPostSyncParams(ReplayBuffer* b) {
    return MailboxPostWait(&b->syncMailbox, 1, StatReplayPostTimeout);
}

int ReplaySignalControlUpdate(ReplayBuffer* b) {
    MailboxPostNoWait(&b->controlMailbox);
    return 1;
}

int ReplaySignalScalingUpdate(ReplayIO* io) {
    MailboxPostNoWait(&io->weightsMailbox);
    return 1;
}

// The room left is tested before adding, because signed overflow is undefined. With a = max - 5
// and b = 10, a is above max - 10 and the result is max.
int64_t ReplaySaturatingAdd(int64_t a, int64_t b) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    if (b > 0 && a > max - b) return max;
    if (b < 0 && a < min - b) return min;
    return a + b;
}

void ReplayRunRequestDecode(ReplayRunRequest* r, const uint32_t words[16], const char* payload, int32_t length) {
    // Words are numbered from 3, so word(3) is words[0] and word(17) is words[14].
    auto word = [&](int i) { return words[i - 3]; };
    r->openLoop = int32_t(word(3));
    r->follower = int32_t(word(4));
    for (int u = 0; u < 7; ++u) r->unit[u] = int32_t(word(5 + u));
    r->startPosition = word(12);
    r->startOffset = int64_t(uint64_t(word(13)) | uint64_t(word(14)) << 32);
    r->startEntry = int32_t(word(15));
    r->entriesStarted = word(16);
    int32_t top = int32_t(word(17));
    for (int i = 0; i < ReplayLoopLevels; ++i) {
        r->loopIndex[i] = 0;
        r->loopPasses[i] = 0;
    }
    // A negative top means no loops: the levels stay cleared and the payload is not read.
    if (top < 0) {
        r->loopTop = -1;
        return;
    }
    r->loopTop = top > ReplayLoopLevels - 1 ? ReplayLoopLevels - 1 : top;
    // Payload word k, 0 when the host did not send it.
    auto payloadWord = [&](int k) -> int32_t {
        // Word k needs 4 * (k + 1) bytes: a length of 44 supplies words 0 to 10, so the first pass
        // count is read and the later ones are 0.
        if (payload == nullptr || length < 0 || int64_t(4) * (k + 1) > length) return 0;
        return GetI32(payload + 4 * k);
    };
    for (int i = 0; i < ReplayLoopLevels; ++i) {
        r->loopIndex[i] = payloadWord(i);
        r->loopPasses[i] = payloadWord(10 + i);
    }
}

int32_t ReplayRunUnitsListed(const ReplayRunRequest* r) {
    int32_t n = r->follower != 0 ? 1 : 0;
    for (int u = 0; u < 7; ++u) n += r->unit[u] != 0 ? 1 : 0;
    return n;
}

// Nothing is written to c until the last check has passed, so a refused configuration leaves it
// untouched. A rate out of range is clamped, while a bad frame length or hop is refused.
bool ReplayConfigurationFromWords(const uint32_t words[16], ReplayConfiguration* c) {
    auto word = [&](int i) { return words[i - 3]; };
    float rate;
    uint32_t rateBits = word(3);
    std::memcpy(&rate, &rateBits, 4);
    if (!std::isfinite(rate)) return false;
    // Lengths are reduced to a power of two, not rounded: 3072 becomes 1024.
    uint32_t n = LowestBit(word(5));
    uint32_t f = LowestBit(word(6));
    if (n < uint32_t(ReplayFrameMin) || n > uint32_t(ReplayFrameMax)) return false;
    if (f == 0) return false;
    if (f > n) f = n;
    if (f < uint32_t(ReplayHopMin)) return false;
    double fs = rate;
    if (fs < ReplayRateMin) fs = ReplayRateMin;
    if (fs > ReplayRateMax) fs = ReplayRateMax;
    int32_t block = int32_t(word(7));
    c->sampleRate = fs;
    c->frameLength = int32_t(n);
    c->hop = int32_t(f);
    c->boardBlockLength = block < ReplayBoardBlockMin ? ReplayBoardBlockMin : block;
    c->windowType = int32_t(word(8));
    c->highestFrequency = float(int32_t(word(4)));
    return true;
}

int32_t ReplayFrameLengthInUse(const ReplayIO* io) {
    int32_t n = io->frameLength.load();
    uint32_t low = LowestBit(uint32_t(n));
    return low > 1 && low <= uint32_t(ReplayFrameMax) ? int32_t(low) : 1024;
}

// A stored hop of 0 or 1, or one above the largest frame, falls back to the frame length, and a
// longer hop is cut to it.
int32_t ReplayHopInUse(const ReplayIO* io) {
    int32_t n = ReplayFrameLengthInUse(io);
    uint32_t low = LowestBit(uint32_t(io->hop.load()));
    int32_t f = low > 1 && low <= uint32_t(ReplayFrameMax) ? int32_t(low) : n;
    return f > n ? n : f;
}

void ReplayStatusSetFloat(ReplayIO* io, int32_t w, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    io->status[w].store(u, std::memory_order_relaxed);
}

void ReplayStatusSetInt64(ReplayIO* io, int32_t w, int64_t v) {
    io->status[w].store(uint32_t(uint64_t(v)), std::memory_order_relaxed);
    io->status[w + 1].store(uint32_t(uint64_t(v) >> 32), std::memory_order_relaxed);
}

float ReplayStatusFloat(const ReplayIO* io, int32_t w) {
    uint32_t u = io->status[w].load(std::memory_order_relaxed);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

void ReplayStatusSerialise(const ReplayIO* io, void* out) {
    uint8_t* o = static_cast<uint8_t*>(out);
    for (int32_t w = 0; w < ReplayStatusWords; ++w) PutU32(o + 4 * w, io->status[w].load(std::memory_order_relaxed));
}

// The RMS spans the second half of the previous frame and the first half of this one, N samples in
// all; the new second half is held for the next call. With N = 4, a held sum of 8 and a frame of
// 1, 1, 3, 3, the RMS is sqrt((2 + 8) / 4), about 1.58, and 18 is held with peak 3.
ReplayFrameLevel ReplayFrameLevels(ReplayHeldHalf* held, const float* frame, int32_t N) {
    const int32_t K = N / 2;
    double first = 0.0, second = 0.0;
    float peak1 = held->peak, peak2 = 0.0f;
    for (int32_t i = 0; i < K; ++i) {
        first += double(frame[i]) * frame[i];
        peak1 = std::max(peak1, std::fabs(frame[i]));
    }
    for (int32_t i = K; i < N; ++i) {
        second += double(frame[i]) * frame[i];
        peak2 = std::max(peak2, std::fabs(frame[i]));
    }
    ReplayFrameLevel level{float(std::sqrt((first + held->sum) / N)), peak1, peak2};
    held->sum = second;
    held->peak = peak2;
    return level;
}

uint32_t ReplayReferenceCheck(const ReplayFrameLevel& level, const ReplayReferenceLimits& limits,
                              uint32_t faultsLatched, bool* clip, bool* channelFault) {
    uint32_t bits = 0;
    *clip = false;
    *channelFault = false;
    if (FaultOverLimit(level.rms, limits.alarm)) bits |= ReplayFaultReferenceAlarm;
    if (FaultOverLimit(level.peak1, limits.peakLimit) || FaultOverLimit(level.peak2, limits.peakLimit)) {
        bits |= ReplayFaultPeakClipped;
        // A limit that is not a number, or below 0, bounds nothing to clip to.
        *clip = limits.peakLimit >= 0.0f;
    }
    // The alarm and clip tests above run regardless, but a channel fault is raised only while no
    // fault is latched. RMS goes before peak, so one call sets at most one of the two channel
    // bits.
    if (limits.enabled != 0 && faultsLatched == 0) {
        if (FaultOverLimit(level.rms, limits.rmsAbort)) {
            bits |= ReplayFaultChannelRms;
            *channelFault = true;
        } else if (FaultOverLimit(level.peak1, limits.peakAbort) || FaultOverLimit(level.peak2, limits.peakAbort)) {
            bits |= ReplayFaultChannelPeak;
            *channelFault = true;
        }
    }
    return bits;
}

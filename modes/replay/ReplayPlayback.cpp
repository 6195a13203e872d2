// The playback state machine of the replay buffer thread.
#include "modes/replay/ReplayPlayback.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/Process.h"
#include "core/Wire.h"

namespace {

// Turns a playlist of source segments into frames of output samples. ReplayRunLoad restores where
// a run starts and ReplayPlaybackBegin lines up the staging with that position. For each frame
// ReplayFillAndResample then has ReadChunk copy gain-ramped samples from the resident part or the
// inbound ring into the staging, and reads them out through the interpolator or as they are.
// ReplayWalk picks the next entry when a segment runs out. ReplayTargetSpeed works out the speed
// that locks playback to a measured phase or a master. ReplayPlayback carries the state between
// calls, with frameSourceOffset plus a staging index giving a source position.
constexpr int64_t Int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t Int64Min = std::numeric_limits<int64_t>::min();

// The room left is tested before adding, because signed overflow is undefined. With b = 10 and a =
// Int64Max - 3 the first test holds and the sum stays at Int64Max.
int64_t SatAdd(int64_t a, int64_t b) {
    if (b > 0 && a > Int64Max - b) return Int64Max;
    if (b < 0 && a < Int64Min - b) return Int64Min;
    return a + b;
}
int64_t SatSub(int64_t a, int64_t b) {
    // Int64Min has no positive counterpart, so it can't be negated for SatAdd. For a negative a
    // the exact result still fits: a = -1 gives Int64Max.
    if (b == Int64Min) return a >= 0 ? Int64Max : a - Int64Min;
    return SatAdd(a, -b);
}

// The table: rows 0, 50 and 99 as the system has always used them; the rows
// in between from a Kaiser-windowed sinc at the same delay, scaled to the
// same sum.
struct InterpolatorTable {
    float rows[ReplayInterpolatorPhases][ReplayInterpolatorTaps];
};

// The fixed rows below add up to this value to within a few millionths. Computed rows are scaled
// to it too, so the level doesn't change as the phase moves from row to row.
constexpr float RowSum = 0.998673f;
constexpr float Row0[12] = {0.000957f,  -0.004707f, 0.010661f,  -0.017740f, 0.023706f, -0.023993f,
                            1.035439f,  -0.042625f, 0.031195f,  -0.021134f, 0.012057f, -0.005143f};
constexpr float Row50[12] = {-0.004496f, 0.015523f, -0.038762f, 0.084366f, -0.185081f, 0.640093f,
                             0.612022f,  -0.179969f, 0.081628f, -0.037171f, 0.014715f, -0.004196f};
constexpr float Row99[12] = {-0.004935f, 0.011383f, -0.019479f, 0.027521f, -0.033464f, 1.036624f,
                             -0.033464f, 0.027521f, -0.019479f, 0.011383f, -0.004935f, 0.0f};

// Power series of the modified Bessel function, each term made from the one before. Arguments here
// go up to beta = 5, where 39 terms are far more than double precision needs.
double BesselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

InterpolatorTable BuildTable() {
    InterpolatorTable t{};
    const double pi = 3.14159265358979323846;
    const double cutoff = 0.92;  // of the Nyquist frequency
    const double beta = 5.0;
    // Wider than the largest distance from the centre, which is 6 at k = 0 in row 0, so the
    // outermost taps keep a small weight instead of falling to zero.
    const double half = 6.5;
    for (int p = 0; p < ReplayInterpolatorPhases; ++p) {
        // Row 0 delays by 6 samples and row 99 by 5.01. Taps run backwards in time, so a larger
        // phase reaches a later point between two samples.
        double delay = 6.0 - p / 100.0;
        double h[ReplayInterpolatorTaps];
        double sum = 0.0;
        for (int k = 0; k < ReplayInterpolatorTaps; ++k) {
            double x = k - delay;
            // At x = 0 the quotient would be 0/0; its limit is the cutoff. Row 0 meets this at k =
            // 6.
            double s = x == 0.0 ? cutoff : std::sin(pi * cutoff * x) / (pi * x);
            double r = x / half;
            double w = std::fabs(r) < 1.0 ? BesselI0(beta * std::sqrt(1.0 - r * r)) / BesselI0(beta) : 0.0;
            h[k] = s * w;
            sum += h[k];
        }
        for (int k = 0; k < ReplayInterpolatorTaps; ++k) t.rows[p][k] = float(h[k] * RowSum / sum);
    }
    // The fixed rows replace the computed ones, so they must be copied after the loop.
    std::memcpy(t.rows[0], Row0, sizeof Row0);
    std::memcpy(t.rows[50], Row50, sizeof Row50);
    std::memcpy(t.rows[99], Row99, sizeof Row99);
    return t;
}

const InterpolatorTable Table = BuildTable();

uint32_t ChannelLength(const DataServerRecord* s, int32_t source) {
    return uint32_t(s->channelLength[source]);
}

// The result indexes the per-source arrays of the store, so a number outside the range falls back
// to source 0.
int32_t ClampSource(int32_t s) {
    return s >= 0 && s < ReplaySources ? s : 0;
}

// Adds in unsigned arithmetic so that a counter running past the 32-bit range wraps around instead
// of overflowing as a signed value.
void IncrementCounter(int32_t* c, int32_t by) {
    *c = int32_t(uint32_t(*c) + uint32_t(by));
}

// The end of the data: playing stops and the rest of the staging is zeros.
void DataEnded(ReplayPlayback* p) {
    p->playing = false;
    // ReplayTargetSpeed takes a counter of 0 as no position to compare with the master, and falls
    // back to the host speed.
    p->positionCounter = 0;
    // A negative value would let an end entry go on reading the source in ReadChunk.
    if (p->remaining < 0) p->remaining = 0;
    p->faults |= ReplayFaultMissingData;
}

void ZeroRest(ReplayPlayback* p) {
    // Filling up to the capacity puts the fill above the refill threshold, so the frame loop still
    // has samples to hand out once the source has stopped.
    int32_t n = p->stagingCapacity - p->stagingFill;
    if (n <= 0) return;
    std::memset(p->staging + p->stagingFill, 0, sizeof(float) * size_t(n));
    if (p->stagingAux != nullptr) std::memset(p->stagingAux + p->stagingFill, 0, sizeof(float) * size_t(n));
    p->stagingFill = p->stagingCapacity;
}

// The walk gave up (no sample read over too many entries): behave as an end
// entry that reads nothing more.
void EndHere(ReplayPlayback* p, int32_t count) {
    p->currentEntry = count;
    p->entryType = ReplayEntryEnd;
    p->gainTarget = 0.0f;
    p->entryPosition = 0;
    p->remaining = 0;
}

// Copies n samples from `from` (and `from2`) into the staging at the fill,
// moving the gain toward its target before each sample. Samples still to be
// passed over (dropPending) are read but not stored.
void Store(ReplayPlayback* p, const float* from, const float* from2, int32_t n) {
    float gain = p->gain;
    const float target = p->gainTarget;
    const bool play = p->entryType == ReplayEntryPlay;
    const float up = float(p->gainStepUp), down = float(p->gainStepDown);
    // Dropped samples still move the gain and count as read by the caller. With dropPending 5 and
    // n 3 nothing is stored and 2 are left for the next chunk.
    int32_t skip = int32_t(std::min<int64_t>(p->dropPending, n));
    p->dropPending -= skip;
    float* to = p->staging + p->stagingFill;
    float* to2 = p->stagingAux != nullptr ? p->stagingAux + p->stagingFill : nullptr;
    // A segment's gain moves its magnitude toward the entry's, with the
    // entry's sign: a polarity-inverted segment ramps like any other. A
    // magnitude of 0 would stay 0 under the up step, so a rise starts from
    // the level floor (a fade-in written as gain 0 then keep-gain).
    const float magnitudeTarget = std::fabs(target);
    // A target of 0 has no useful sign, so the current gain's sign is kept and a fade-out of an
    // inverted segment doesn't flip on its way down.
    const bool negative = target < 0.0f || (target == 0.0f && std::signbit(gain));
    // Capped at the target, so a target below the level floor isn't overshot by the starting
    // value.
    const float rise = std::min(LevelFloor, magnitudeTarget);
    for (int32_t i = 0; i < n; ++i) {
        if (play) {
            float m = std::fabs(gain);
            if (m < magnitudeTarget) {
                if (m < rise) m = rise;
                m *= up;
                if (m > magnitudeTarget) m = magnitudeTarget;
            } else if (m > magnitudeTarget) {
                m *= down;
                if (m < magnitudeTarget) m = magnitudeTarget;
            }
            gain = negative ? -m : m;
        } else {
            // An end entry fades geometrically: with a step of 0.9 about 35 percent of the gain is
            // left after ten samples.
            gain *= down;
        }
        if (i < skip) continue;
        *to++ = from[i] * gain;
        // The second channel takes the entry's gain directly, without the ramp. Under an end entry
        // the target is 0, so it goes silent at once while the main channel fades.
        if (to2 != nullptr) *to2++ = from2 != nullptr && p->auxEnabled ? from2[i] * target : 0.0f;
    }
    p->gain = gain;
    p->stagingFill += n - skip;
}

// Reads one chunk into the staging. Answers false when the fill loop must end.
bool ReadChunk(ReplayPlayback* p, const ReplayPlaylist* pl, DataServerRecord* store) {
    // Only a segment, or an end entry still fading the source out, reads
    // the source: a test that has ended never plays its source again.
    if (p->entryType != ReplayEntryPlay && p->remaining >= 0) {
        ZeroRest(p);
        return false;
    }
    const int32_t src = p->source;
    const int64_t length = ChannelLength(store, src);
    const int32_t blockLength = store->inboundBlockLength;
    if (length <= 0 || blockLength <= 0) {
        // Nothing to read: a source without data ends the playback like missing data.
        DataEnded(p);
        ZeroRest(p);
        return false;
    }
    // A position past the end wraps by the source's length: 12000 in a source of 10000 samples
    // becomes 2000.
    if (p->readPosition >= uint64_t(length)) p->readPosition = uint32_t(uint64_t(p->readPosition) % uint64_t(length));
    int64_t chunk;
    const float* from;
    const float* from2;
    if (int64_t(p->readPosition) < store->residentSourceLength) {
        // A chunk is at most one block long, as the fill loop counts on: it stops a block short of
        // the capacity, so what is stored still fits. With F = 512 and blocks of 1024 the chunk is
        // 256; with F = 4096 it is 1024.
        chunk = p->F < 2 * blockLength ? p->F / 2 : blockLength;
        chunk = std::min<int64_t>(chunk, store->residentSourceLength - int64_t(p->readPosition));
        chunk = std::min<int64_t>(chunk, length - int64_t(p->readPosition));
        // Stopping at the segment's end lets the next entry's gain and source start on its exact
        // sample. An end entry has no such limit, as its remaining is negative while it fades.
        if (p->entryType == ReplayEntryPlay) chunk = std::min<int64_t>(chunk, std::max<int64_t>(p->remaining, 0));
        from = store->source[src] + p->readPosition;
        from2 = store->sourceSecondary[src] != nullptr ? store->sourceSecondary[src] + p->readPosition : nullptr;
    } else {
        int32_t blocks = store->inboundBlockCount;
        // For a source that isn't streamed the index below is stepped without wrapping, and is
        // brought back here.
        if (p->ringBlock < 0 || p->ringBlock >= blocks) p->ringBlock = 0;
        int32_t tag = blocks > 0 ? store->blockTag[p->ringBlock] : InboundTagEmpty;
        // A ring without blocks, a negative tag or a tag beyond the source's length leaves nothing
        // to play, so playback ends with the missing-data fault.
        if (tag < 0 || tag >= length) {
            DataEnded(p);
            ZeroRest(p);
            return false;
        }
        // A block is read from its start, or from where a segment that
        // ended inside it stopped; it is done with once read to its end.
        int64_t at = int64_t(p->readPosition) - tag;
        // With tag 4096 and read position 4196 reading resumes 100 samples into the block. If the
        // position lies outside the block, its start is used, and readPosition is set to match
        // below.
        if (at < 0 || at >= blockLength) at = 0;
        // The source's last block may be partly filled: with length 10000, tag 8192 and blocks of
        // 4096 only 1808 samples count.
        const int64_t end = std::min<int64_t>(blockLength, length - tag);
        chunk = end - at;
        if (p->entryType == ReplayEntryPlay) chunk = std::min<int64_t>(chunk, std::max<int64_t>(p->remaining, 0));
        p->readPosition = uint32_t(tag + at);
        from = store->inboundRing + int64_t(p->ringBlock) * blockLength + at;
        from2 = store->inboundRingSecondary != nullptr
                    ? store->inboundRingSecondary + int64_t(p->ringBlock) * blockLength + at
                    : nullptr;
        if (at + chunk >= end) {
            // A streamed block is given back for new data and the index goes round the ring.
            // Otherwise the block keeps its tag, because the same samples are played again on the
            // next pass over the source.
            if (store->streamed[src]) {
                store->blockTag[p->ringBlock] = InboundTagEmpty;
                store->inboundFill.fetch_sub(1, std::memory_order_relaxed);
                p->ringBlock = p->ringBlock + 1 >= blocks ? 0 : p->ringBlock + 1;
            } else {
                p->ringBlock += 1;
            }
        }
    }
    if (chunk > 0) {
        Store(p, from, from2, int32_t(chunk));
        // Reading samples renews the budget, so it limits entries walked without sound between
        // them, not the length of a playlist.
        p->walkBudget = 4 * ReplayPlaylistMax;
        uint64_t next = uint64_t(p->readPosition) + uint64_t(chunk);
        // The source repeats from its start. When it isn't streamed, its ring blocks follow the
        // resident part from block 0, so the ring index restarts with it.
        if (next >= uint64_t(length)) {
            next = 0;
            if (!store->streamed[src]) p->ringBlock = 0;
        }
        p->readPosition = uint32_t(next);
        // While held, only holdCount grows. Remaining stands still, so the segment goes on
        // repeating its source until the hold is taken off.
        if (p->held)
            p->holdCount = SatAdd(p->holdCount, chunk);
        else {
            p->entryPosition = SatAdd(p->entryPosition, chunk);
            p->remaining = SatSub(p->remaining, chunk);
        }
    }
    // Reached with a chunk of 0 too, when the segment had already run out; that is how an
    // overshoot left by a seek gets to the walk.
    if (p->entryType == ReplayEntryPlay && p->remaining <= 0) {
        if (p->walkBudget <= 0) {
            EndHere(p, pl->count);
        } else {
            ReplayWalk(p, pl, store);
        }
    }
    if (p->entryType == ReplayEntryEnd && p->remaining >= 0) {
        ZeroRest(p);
        return false;
    }
    return true;
}

// Moves the staging down so that the read index lands on ReplayHistory, keeping the older samples
// the interpolator taps look back on. With read 3000 and fill 4000, the 1000 unread samples stay
// behind that history.
void Compact(ReplayPlayback* p) {
    int32_t shift = p->stagingRead - ReplayHistory;
    if (shift <= 0) return;
    int32_t keep = p->stagingFill - shift;
    if (keep > 0) {
        std::memmove(p->staging, p->staging + shift, sizeof(float) * size_t(keep));
        if (p->stagingAux != nullptr) std::memmove(p->stagingAux, p->stagingAux + shift, sizeof(float) * size_t(keep));
    }
    if (keep < 0) {
        // The read index ran past what was read: those source samples are passed over.
        p->dropPending += -int64_t(keep);
        keep = 0;
    }
    if (keep < ReplayHistory) {
        std::memset(p->staging + keep, 0, sizeof(float) * size_t(ReplayHistory - keep));
        if (p->stagingAux != nullptr) std::memset(p->stagingAux + keep, 0, sizeof(float) * size_t(ReplayHistory - keep));
    }
    p->stagingRead = ReplayHistory;
    p->stagingFill = keep;
    // Each sample now has an index lower by shift, so the offset rises by the same amount and
    // their sum, the source position, is unchanged.
    p->frameSourceOffset = int32_t(uint32_t(p->frameSourceOffset) + uint32_t(shift));
}

}  // namespace

const float* ReplayInterpolatorRow(int32_t phase) {
    // A phase outside the table gets the nearest row, so the pointer returned refers to a row that
    // exists for the life of the program.
    return Table.rows[std::clamp(phase, 0, ReplayInterpolatorPhases - 1)];
}

// Reads 20 bytes: control, source, gain, then a 64-bit count with its low word first. Low 0 and
// high 1 give 4294967296. The caller must supply all 20 bytes.
void ReplayPlaylistEntryDecode(ReplayPlaylistEntry* e, const void* bytes) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    e->control = GetI32(b);
    e->source = GetI32(b + 4);
    e->gain = GetF32(b + 8);
    e->count = int64_t(uint64_t(GetU32(b + 12)) | uint64_t(GetU32(b + 16)) << 32);
}

int32_t ReplayStagingCapacity(int32_t F, int32_t blockLength) {
    // The frame loop fills up to the capacity less one block. Taking at least the default block
    // leaves F plus the slack below that level even when the store has no block length and the
    // default stands in.
    return F + ReplayStagingSlack + std::max(blockLength, InboundBlockLengthDefault);
}

void ReplayPlaybackInit(ReplayPlayback* p, double Fs, int32_t N, int32_t F, float* staging, float* stagingAux,
                        int32_t capacity) {
    *p = ReplayPlayback{};
    p->Fs = Fs;
    p->N = N;
    p->F = F;
    // The buffers stay the caller's and must outlive the playback. Both need room for capacity
    // samples; the second may be null, which turns the second channel's staging off.
    p->staging = staging;
    p->stagingAux = stagingAux;
    p->stagingCapacity = capacity;
    std::memset(staging, 0, sizeof(float) * size_t(capacity));
    if (stagingAux != nullptr) std::memset(stagingAux, 0, sizeof(float) * size_t(capacity));
    // Starting behind a stretch of zeros gives the first output samples something to look back on.
    p->stagingFill = ReplayHistory;
    p->stagingRead = ReplayHistory;
    p->loopTop = -1;
    p->entryType = ReplayEntryEnd;
    p->startWaitLimit = 5;
    p->lookAhead = 10000;
    p->speed = p->currentSpeed = p->hostSpeed = 1.0;
    p->gainStepUp = 1.1;
    p->gainStepDown = 0.9;
    p->walkBudget = 4 * ReplayPlaylistMax;
    p->lockGain = 0.001;
    p->deadBand = 0.01;
    // Must match deadBand; ReplaySyncLock updates the two together.
    p->inverseDeadBand2 = 1.0 / (0.01 * 0.01);
}

void ReplayGainSteps(ReplayPlayback* p, float upRate) {
    // The step is per sample, so spreading the rate over Fs gives the same growth per Fs samples
    // at any sample rate.
    double g = std::pow(1.12201845430196, double(upRate) / p->Fs);
    // The up step must exceed 1 or a gain would never rise in Store. A rate of 0 gives exactly 1
    // and falls to the fixed pair, as do negative and non-finite results.
    if (g > 1.0 && std::isfinite(g)) {
        p->gainStepUp = g;
        p->gainStepDown = 1.0 / g;
    } else {
        p->gainStepUp = 1.01;
        p->gainStepDown = 0.99;
    }
}

int32_t ReplayLookAhead(const ReplayPlayback* p, const DataServerRecord* store) {
    int32_t blockLength = store->inboundBlockLength > 0 ? store->inboundBlockLength : InboundBlockLengthDefault;
    if (!store->streamed[p->source]) {
        int64_t length = ChannelLength(store, p->source);
        // Rounds up to whole blocks: 10000 samples in blocks of 4096 need 3. A length of 0 also
        // gives 1, since the division truncates toward zero.
        int64_t n = (length - 1) / blockLength + 1;
        return int32_t(std::clamp<int64_t>(n, 1, 1 << 30));
    }
    // With Fs = 48000 and blocks of 4096, 192000 samples need 47 blocks. The store's resident
    // block count caps the result.
    double need = std::ceil(4.0 * std::max(p->Fs, double(p->N)) / blockLength);
    return int32_t(std::min<double>(need, store->residentBlockCount));
}

void ReplayRunLoad(ReplayPlayback* p, const ReplayRunStart& r, const ReplayPlaylist* pl, const DataServerRecord* store,
                   bool uploadValid) {
    p->waiting = 1;
    p->startOffset = 0;
    p->positionCounter = 0;
    // Counted in steps of N samples: Fs = 48000 and N = 1024 give 94, and a very large N still
    // gets 3.
    p->startWaitLimit = std::max(3, int32_t(std::ceil(2.0 * p->Fs / p->N)));
    p->entriesStarted = r.entriesStarted;
    p->loopTop = std::clamp(r.loopTop, -1, ReplayLoopLevels - 1);
    for (int i = 0; i < ReplayLoopLevels; ++i) {
        p->loopIndex[i] = r.loopIndex[i];
        p->loopPasses[i] = r.loopPasses[i];
    }
    p->currentEntry = r.startEntry;
    p->readPosition = r.startPosition;
    p->walkBudget = 4 * ReplayPlaylistMax;
    p->dropPending = 0;
    const int32_t e = r.startEntry;
    // A start outside the playlist becomes an end entry with nothing remaining, so ReadChunk
    // delivers only zeros.
    if (e < 0 || e >= pl->count) {
        p->currentEntry = pl->count;
        p->entryType = ReplayEntryEnd;
        p->gainTarget = 0.0f;
        p->entryPosition = p->remaining = p->holdCount = 0;
        p->held = false;
    } else {
        p->entryType = pl->control[e] & 0xFF;
        p->gainTarget = pl->gain[e];
        p->source = ClampSource(pl->source[e]);
        int64_t offset = std::max<int64_t>(r.startOffset, 0);
        int64_t count = pl->length[e];
        // An offset at or past the segment's end is moved to Fs samples before it. With count
        // 100000, offset 120000 and Fs 48000 it becomes 52000, leaving 48000 to play; a shorter
        // segment starts from 0.
        if (!(count > offset)) offset = std::max<int64_t>(0, SatSub(count, int64_t(std::floor(p->Fs + 0.5))));
        p->entryPosition = offset;
        p->remaining = SatSub(count, offset);
        p->holdCount = 0;
        // Without a valid upload the segment is held, so playback repeats it rather than moving on
        // through the playlist.
        p->held = !uploadValid || (pl->control[e] & ReplayEntryHeldBit) != 0;
        if (p->entryType != ReplayEntryPlay && p->entryType != ReplayEntryEnd) {
            // A loop or unknown entry never stays current: the walk starts at it.
            p->currentEntry = e - 1;
            p->remaining = 0;
            p->entryType = ReplayEntryPlay;
            ReplayWalk(p, pl, const_cast<DataServerRecord*>(store));
        }
    }
    uint32_t length = ChannelLength(store, p->source);
    if (p->readPosition >= length) p->readPosition = 0;
    p->lookAhead = ReplayLookAhead(p, store);
    // Playing starts at a tenth of the target, 0.05 for 0.5, and Store ramps up from there. Set
    // last, as the walk may have changed the gain and its target.
    p->gain = p->gainTarget * 0.1f;
}

// Follows loops and skips unknown entries until it finds a segment or an end, then carries the
// state over. Within one source reading goes on where it was; a new source restarts the position,
// the ring index and the look-ahead.
void ReplayWalk(ReplayPlayback* p, const ReplayPlaylist* pl, DataServerRecord* store) {
    const int32_t count = pl->count;
    const int32_t ended = p->currentEntry;
    int32_t i = p->currentEntry + 1;
    if (i < 0) i = 0;
    for (;;) {
        p->entriesStarted += 1;
        // Loop entries can jump among themselves without reaching a segment. The budget makes that
        // end as if the playlist had run out.
        if (--p->walkBudget < 0 || i >= count) {
            i = count;
            break;
        }
        int32_t type = pl->control[i] & 0xFF;
        if (pl->control[i] & ReplayEntryHeldBit) p->held = true;
        if (type == ReplayEntryLoop) {
            // A loop entry that isn't already on top of the stack opens a level with no passes.
            // When the levels are used up, the top one is taken over.
            if (p->loopTop < 0 || p->loopIndex[p->loopTop] != i) {
                if (p->loopTop < ReplayLoopLevels - 1) p->loopTop += 1;
                p->loopIndex[p->loopTop] = i;
                p->loopPasses[p->loopTop] = 0;
            }
            p->loopPasses[p->loopTop] += 1;
            // An entry's length is its number of passes. With 3, the first two arrivals jump back
            // to the entry named by source and the third goes on, so the body before it plays
            // three times.
            if (p->loopPasses[p->loopTop] < pl->length[i]) {
                i = std::clamp(pl->source[i], 0, count);
            } else {
                // Closing the level makes a later arrival, such as from an outer loop, start
                // counting again.
                p->loopTop -= 1;
                i += 1;
            }
            continue;
        }
        if (type == ReplayEntryPlay || type == ReplayEntryEnd) break;
        i += 1;
    }

    if (i >= count || (pl->control[i] & 0xFF) == ReplayEntryEnd) {
        bool endedHeld = ended >= 0 && ended < count && (pl->control[ended] & ReplayEntryHeldBit) != 0;
        p->currentEntry = i >= count ? count : i;
        p->entryType = ReplayEntryEnd;
        p->gainTarget = 0.0f;
        p->entryPosition = 0;
        // A value of -1 keeps the source running so that Store can fade it out. Within the first
        // 10 samples of the source, and unless the entry left had its held bit, there is no fade
        // and reading stops.
        p->remaining = p->readPosition < 10 && !endedHeld ? 0 : -1;
        return;
    }

    // A segment to play.
    const int32_t e = i;
    const int64_t count64 = pl->length[e];
    const bool keepGain = (pl->control[e] & ReplayEntryKeepGainBit) != 0;
    const int32_t source = ClampSource(pl->source[e]);
    p->currentEntry = e;
    p->entryType = ReplayEntryPlay;
    p->holdCount = 0;
    p->gainTarget = pl->gain[e];
    if (source == p->source) {
        if (p->held) {
            // A negative remaining is the number of samples read past the previous segment. A held
            // segment counts them as hold time, leaving its own length whole.
            p->holdCount = p->remaining == Int64Min ? Int64Max : -p->remaining;
            p->remaining = count64;
            p->entryPosition = 0;
        } else {
            // The overshoot is taken from the new segment: -200 remaining and a length of 1000
            // leave 800, with an entry position of 200.
            p->remaining = SatAdd(p->remaining, count64);
            p->entryPosition = SatSub(count64, p->remaining);
        }
        if (!keepGain) p->gain = p->gainTarget;
        return;
    }

    // Another source: an overshoot already in the staging is taken back; the
    // samples already played past the fill count as read from the new source.
    const int32_t left = p->source;
    int64_t fill = int64_t(p->stagingFill) + std::min<int64_t>(p->remaining, 0);
    p->remaining = count64;
    p->entryPosition = 0;
    p->readPosition = 0;
    p->source = source;
    // With fill 2800 and read 2900, output has passed the old segment's end by 100 samples. The
    // new source then starts at sample 100 and the fill moves up to 2900.
    if (fill < p->stagingRead) {
        int64_t d = int64_t(p->stagingRead) - fill;
        uint32_t length = ChannelLength(store, source);
        p->readPosition = length > 0 ? uint32_t(uint64_t(d) % length) : 0;
        p->stagingFill = p->stagingRead;
        if (p->held) {
            p->holdCount = d;
        } else {
            p->remaining = SatSub(p->remaining, d);
            p->entryPosition = d;
            // The new segment is shorter than what was already passed: a length of 50 against 100
            // leaves 50 as hold time and the entry at its end.
            if (p->remaining < 0) {
                p->holdCount = -p->remaining;
                p->remaining = 0;
                p->entryPosition = count64;
            }
        }
    } else {
        // Lowering the fill lets the next chunk overwrite the overshoot with the new source.
        p->stagingFill = int32_t(fill);
    }
    // Chosen so that the offset plus the fill gives the next source position: position 100 at fill
    // 2900 needs -2800.
    p->frameSourceOffset = int32_t(uint32_t(p->readPosition) - uint32_t(p->stagingFill));
    // The ring is released only when the source left is streamed: a source
    // that is not streamed keeps its blocks beyond the resident part in the
    // ring for the whole run, and plays them again when the playlist comes
    // back to it.
    if (store->streamed[left] && store->inboundBlockCount > 0 && store->blockTag != nullptr)
        store->blockTag[0] = InboundTagEmpty;
    p->ringBlock = 0;
    if (!store->streamed[source] && int64_t(p->readPosition) >= store->residentSourceLength &&
        store->inboundBlockCount > 0) {
        const int32_t blockLength = store->inboundBlockLength > 0 ? store->inboundBlockLength : InboundBlockLengthDefault;
        // With 8192 resident samples and blocks of 4096, position 20000 lies in the third block
        // beyond them, index 2.
        p->ringBlock = int32_t((int64_t(p->readPosition) - store->residentSourceLength) / blockLength %
                               store->inboundBlockCount);
    }
    if (!keepGain) {
        p->gain = p->gainTarget;
    } else {
        // The limits hold the magnitude; the sign is the entry's.
        float peak = store->sourcePeak[source];
        double rms = store->sourceRms[source];
        const float target = std::fabs(p->gainTarget);
        // A kept gain may start below the entry's level and ramp up, but not above it.
        float m = std::min(std::fabs(p->gain), target);
        if (p->referenceLevel > 0.0f && peak > 0.0f) {
            float R = p->referenceLevel;
            // The peak is limited to six times the reference, and only if it is within that is the
            // RMS limited to the reference. With R = 0.1, peak 1 and m 0.8, m becomes 0.6.
            if (peak * m > 6.0f * R)
                m = 6.0f * R / peak;
            else if (double(R) < double(m) * rms)
                m = float(R / rms);
            if (m > target) m = target;
        } else {
            m = target * 0.1f;
        }
        p->gain = p->gainTarget < 0.0f ? -m : m;
    }
    int32_t blockLength = store->inboundBlockLength > 0 ? store->inboundBlockLength : InboundBlockLengthDefault;
    double need = std::ceil(4.0 * std::max(p->Fs, double(p->N)) / blockLength);
    p->lookAhead = int32_t(std::min<double>(need, store->residentBlockCount));
}

void ReplaySeekTake(ReplayPlayback* p, const ReplayPlaylist* pl, int32_t mark, int64_t rewind, int64_t skip,
                    int32_t unitsListed) {
    if (mark) {
        p->held = true;
        return;
    }
    if (rewind > 0) {
        // Hold time beyond the rewind counts as played. With 100 remaining, 500 held and a rewind
        // of 300, remaining becomes -100 and the entry position advances by 200.
        p->remaining = SatAdd(p->remaining, SatSub(rewind, p->holdCount));
        p->entryPosition = SatAdd(p->entryPosition, SatSub(p->holdCount, rewind));
        p->holdCount = rewind;
        p->held = false;
        // A negative remaining is kept only with two or more units listed, where the walk can
        // charge it to the next segment.
        if (p->remaining < 0 && unitsListed < 2) p->remaining = 0;
    } else if (skip > 0) {
        p->remaining = SatSub(p->remaining, skip);
        p->entryPosition = SatAdd(p->entryPosition, skip);
        if (p->remaining < 0 && unitsListed < 2) {
            p->remaining = 0;
            if (p->currentEntry >= 0 && p->currentEntry < pl->count) p->entryPosition = pl->length[p->currentEntry];
        }
    }
}

void ReplaySyncTake(ReplayPlayback* p, int32_t cyclesPerPass, float speed, bool follower, uint32_t channelLength) {
    p->cyclesPerPass = cyclesPerPass;
    bool inRange = speed > 0.8f && speed < 1.2f;
    // Speeds outside 0.8 to 1.2, and NaN, which fails both comparisons, count as 1.
    p->hostSpeed = inRange ? double(speed) : 1.0;
    if (cyclesPerPass < 1) {
        if (inRange && (speed < 0.99999f || speed > 1.00001f)) {
            p->speed = speed;
            p->resampling = true;
        } else {
            p->speed = 1.0;
            p->currentSpeed = 1.0;
            p->phase = 0.0;
            // A follower keeps the interpolator running even at speed 1, since its speed will be
            // adjusted to the master's.
            p->resampling = follower;
        }
    } else {
        // This is the length of one cycle in seconds at normal speed, so a measured frequency
        // times it gives a speed. With 480000 samples, 10 cycles and Fs 48000 it is 1, and 1.02 Hz
        // asks for speed 1.02.
        p->passRatio = double(channelLength) / (double(cyclesPerPass) * p->Fs);
        p->resampling = true;
    }
}

void ReplaySyncLock(ReplayPlayback* p, float G, float D) {
    // Values that can't be used leave the earlier setting in force; the dead band must also be
    // above 0 because its square is divided by.
    if (std::isfinite(G)) p->lockGain = G;
    if (D > 0.0f && std::isfinite(D)) {
        p->deadBand = D;
        p->inverseDeadBand2 = 1.0 / (double(D) * D);
    }
}

double ReplayTargetSpeed(const ReplayPlayback* p, const ReplaySpeedInputs& in) {
    double speed = p->speed;
    const double G = p->lockGain, D = p->deadBand, inv = p->inverseDeadBand2;
    if (in.measuredFrequency > 0.0 && p->passRatio > 0.0) {
        double e = in.expectedPhase - in.measuredPhase;
        // Takes the shorter way round the cycle: expected 0.9 and measured 0.1 differ by 0.8,
        // which becomes -0.2. The two-step limit keeps a wild input from looping for long.
        for (int k = 0; k < 2 && e > 0.5; ++k) e -= 1.0;
        for (int k = 0; k < 2 && e < -0.5; ++k) e += 1.0;
        double c = ReplayLockLaw(e, G, D, inv);
        speed = (in.measuredFrequency - p->Fs * c / p->F) * p->passRatio;
    } else if (in.follower && in.masterReported) {
        const double host = p->hostSpeed;
        const double tps = in.ticksPerSample;
        if (in.masterPosition == 0 || p->positionCounter == 0 || !(tps > 0.0)) {
            speed = host;
        } else {
            double apart = double(p->positionCounter) - double(in.masterPosition);
            if (std::fabs(apart) < 1000000.0) {
                // The unsigned difference of the stamps stays right when a stamp wraps between the
                // two readings.
                double ticks = double(int32_t(uint32_t(in.masterStamp) - uint32_t(in.slotStamp)));
                // The error is in hundredths of a sample. At host speed 1 with equal stamps, being
                // 10 samples ahead gives 0.1, and a positive error slows playback below.
                double e = (ticks + (apart + p->phase) * tps / host) * 0.01 / tps;
                double c = ReplayLockLaw(e, G, D, inv);
                double r = std::isfinite(in.clockRate) ? std::clamp(in.clockRate, -0.0004, 0.0004) : 0.0;
                speed = (1.0 - c / (p->F * 0.01)) * host * (1.0 + r);
            }
        }
    } else {
        return p->speed;
    }
    if (!std::isfinite(speed)) return p->hostSpeed;
    return std::clamp(speed, 0.8, 1.2);
}

double ReplayExpectedPhase(const ReplayPlayback* p, int32_t sourceIndex, int32_t latency, uint32_t channelLength) {
    if (p->cyclesPerPass <= 0 || channelLength == 0) return 0.0;
    // Steps back by half of N plus the latency, in source samples at the current speed. For index
    // 6000, N 2000, no latency, speed 1, length 10000 and 3 cycles, x is 1.5 and the phase 0.5.
    double x = (double(sourceIndex) + p->phase - (p->N / 2.0 + latency) * p->speed) / double(channelLength) *
               p->cyclesPerPass;
    if (!std::isfinite(x)) return 0.0;
    return x - std::floor(x);
}

double ReplayLockLaw(double e, double G, double D, double inverseD2) {
    if (std::fabs(e) <= D) return G * e;
    double cubic = G * e * e * e * inverseD2;
    if (e > D) return std::min({0.3 * e, cubic, 0.1});
    return std::max({0.3 * e, cubic, -0.1});
}

void ReplayPlaybackBegin(ReplayPlayback* p, const DataServerRecord* store) {
    std::memset(p->staging, 0, sizeof(float) * size_t(p->stagingCapacity));
    if (p->stagingAux != nullptr) std::memset(p->stagingAux, 0, sizeof(float) * size_t(p->stagingCapacity));
    p->stagingFill = ReplayHistory;
    p->stagingRead = ReplayHistory;
    p->dropPending = 0;
    p->phase = 0.0;
    int32_t blockLength = store->inboundBlockLength > 0 ? store->inboundBlockLength : InboundBlockLengthDefault;
    int64_t base;
    if (int64_t(p->readPosition) < store->residentSourceLength) {
        // In the resident part reading can begin at any sample. In the ring it begins at a block's
        // start, so base is that block's tag.
        base = p->readPosition;
        p->ringBlock = 0;
    } else if (!store->streamed[p->source]) {
        int64_t index = (int64_t(p->readPosition) - store->residentSourceLength) / blockLength;
        p->ringBlock = store->inboundBlockCount > 0 ? int32_t(index % store->inboundBlockCount) : 0;
        base = store->inboundBlockCount > 0 ? store->blockTag[p->ringBlock] : InboundTagEmpty;
    } else {
        p->ringBlock = 0;
        base = store->inboundBlockCount > 0 ? store->blockTag[0] : InboundTagEmpty;
    }
    int64_t offset = base - ReplayHistory;
    int64_t read = int64_t(p->readPosition) - offset;
    if (read < ReplayHistory || read > blockLength + ReplayHistory - 1) {
        p->alignmentsForced += 1;
        read = ReplayHistory;
    }
    p->frameSourceOffset = int32_t(offset);
    p->stagingRead = int32_t(read);
    // Goes back to the block's start: for a position 100 past the tag, the read index stands 100
    // past the history and the first 100 samples are read but not played.
    p->readPosition = uint32_t(int64_t(p->readPosition) + ReplayHistory - read);
    // The samples the read index starts past are read and passed over in place.
    if (p->stagingRead > p->stagingCapacity - blockLength) Compact(p);
}

int32_t ReplayBlocksReady(const ReplayPlayback* p, const DataServerRecord* store) {
    int32_t n = 0;
    int32_t limit = std::min(p->lookAhead, store->inboundBlockCount);
    for (int32_t b = 0; b < limit; ++b) {
        int32_t tag = store->blockTag[b];
        // Counts from block 0 and stops at the first gap, since blocks behind it can't be played
        // without it.
        if (tag == InboundTagEmpty || tag == InboundTagReserved) break;
        ++n;
    }
    // The resident blocks of a source that isn't streamed are already there, and count toward its
    // look-ahead, which covers the whole source.
    if (!store->streamed[p->source]) n += store->residentBlockCount;
    return n;
}

int32_t ReplayFillAndResample(ReplayPlayback* p, const ReplayPlaylist* pl, DataServerRecord* store, float* out,
                              float* out2, int32_t count) {
    int32_t produced = 0;
    if (p->startOffset < 0) {
        // A negative start offset delays the start with silence: -100 puts 100 zeros first,
        // limited to the frame's length.
        int32_t zeros = std::min(-p->startOffset, count);
        std::fill(out, out + zeros, 0.0f);
        if (out2 != nullptr) std::fill(out2, out2 + zeros, 0.0f);
        produced = zeros;
    }
    if (p->startOffset != 0) {
        if (p->startOffset > 0) {
            p->stagingRead += p->startOffset;
            IncrementCounter(&p->positionCounter, p->startOffset);
        }
        p->speed = p->currentSpeed = p->hostSpeed;
        p->startOffset = 0;
    }
    // The source position matching the frame's first output sample, taken before reading moves on.
    // After 100 leading zeros it lies 100 samples before the read index.
    int32_t position = int32_t(uint32_t(p->frameSourceOffset) - uint32_t(produced) + uint32_t(p->stagingRead));
    if (!std::isfinite(p->speed)) p->speed = p->hostSpeed;
    if (!std::isfinite(p->currentSpeed)) p->currentSpeed = p->hostSpeed;
    if (p->resampling) {
        // The speed moves to its target in equal steps over the frame rather than jumping.
        p->speedStep = (p->speed - p->currentSpeed) / count;
    } else {
        p->phase = 0.0;
        p->speed = p->currentSpeed = 1.0;
        p->speedStep = 0.0;
    }
    const int32_t blockLength = store->inboundBlockLength > 0 ? store->inboundBlockLength : InboundBlockLengthDefault;
    // Leaves space for one more block, the most ReadChunk stores at a time.
    const int32_t threshold = p->stagingCapacity - blockLength;
    int32_t idle = 0;
    while (produced < count) {
        int32_t before = produced;
        int32_t fillBefore = p->stagingFill;
        if (!p->playing) {
            ZeroRest(p);
        } else {
            while (p->stagingFill < threshold) {
                if (!ReadChunk(p, pl, store)) break;
            }
        }
        const float* s = p->staging;
        const float* s2 = p->stagingAux;
        if (p->resampling) {
            while (produced < count && p->stagingRead < p->stagingFill) {
                // Phase 0.375 picks row 37. The limits keep rounding at either end of the range
                // inside the table.
                int32_t row = std::min(int32_t(p->phase * 100.0), ReplayInterpolatorPhases - 1);
                const float* taps = Table.rows[row < 0 ? 0 : row];
                int32_t r = p->stagingRead;
                float acc = 0.0f, acc2 = 0.0f;
                for (int k = 0; k < ReplayInterpolatorTaps; ++k) acc += s[r - k] * taps[k];
                if (out2 != nullptr && s2 != nullptr)
                    for (int k = 0; k < ReplayInterpolatorTaps; ++k) acc2 += s2[r - k] * taps[k];
                out[produced] = acc;
                if (out2 != nullptr) out2[produced] = acc2;
                ++produced;
                p->currentSpeed += p->speedStep;
                double next = p->phase + p->currentSpeed;
                // At most 3 source samples are passed per output sample. The negated test also
                // catches NaN, which goes on at the host speed.
                if (!(next <= 3.0)) next = std::isfinite(next) ? 3.0 : p->phase + p->hostSpeed;
                if (next < 0.0) next = 0.0;
                while (next >= 1.0) {
                    next -= 1.0;
                    // The read index may step past the fill here; Compact counts those samples as
                    // still to be dropped.
                    p->stagingRead += 1;
                    IncrementCounter(&p->positionCounter, 1);
                }
                p->phase = next;
            }
        } else {
            while (produced < count && p->stagingRead < p->stagingFill) {
                // The same 6-sample delay as interpolator row 0, so both ways of reading put a
                // given source sample at the same place in the output.
                out[produced] = s[p->stagingRead - 6];
                if (out2 != nullptr) out2[produced] = s2 != nullptr ? s2[p->stagingRead - 6] : 0.0f;
                ++produced;
                p->stagingRead += 1;
                IncrementCounter(&p->positionCounter, 1);
            }
        }
        // Moving the samples down only when three quarters have been read keeps the copying small.
        if (4 * int64_t(p->stagingRead) > 3 * int64_t(p->stagingFill)) Compact(p);
        if (produced == before && p->stagingFill == fillBefore) {
            // Nothing moved: the data cannot give more (never expected); the
            // rest of the frame is silence rather than a hang.
            if (++idle > 4) {
                std::fill(out + produced, out + count, 0.0f);
                if (out2 != nullptr) std::fill(out2 + produced, out2 + count, 0.0f);
                // With playing now off, later frames are filled by ZeroRest without trying the
                // source again.
                DataEnded(p);
                break;
            }
        } else {
            idle = 0;
        }
    }
    return position;
}

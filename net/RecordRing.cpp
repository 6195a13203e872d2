/*
 * Moves packets of time samples from a producer thread to a consumer thread through a ring of
 * fixed-size slots, and carries out the commands that set up, start, end and discard that stream.
 * RecordGeometry picks the slot size and puts the stream into discard; RecordDiscardSlots takes
 * that size over on the consumer's side, and RecordPut publishes nothing until it has. The
 * consumer copies a slot with RecordReadSlot and frees it with RecordReadSlotRelease. Both sides
 * share the slot masks, the two indices and one word holding state and generation.
 * DataServerDefaults has to run before RecordRingAllocate, which sizes the buffers from its
 * values.
 */
#include "net/RecordRing.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/Status.h"

DataServerRecord DataServer;

namespace {

// The masks are a plain int32_t array, so both threads go through this wrapper to get atomic
// access; the caller picks the memory order.
std::atomic_ref<int32_t> MaskWord(DataServerRecord* rec, int32_t i) {
    return std::atomic_ref<int32_t>(rec->ring.masks[i]);
}

// Columns that a mask may enable: inputs below InputChannelCount, the drive
// and the sixth column.
constexpr int32_t ColumnBits() {
    // 0x30 is bits 4 and 5, which are allowed whatever the number of inputs. With two input
    // channels the result is 0x33, with four or more it is 0x3F.
    int32_t bits = 0x30;
    for (int i = 0; i < InputChannelCount && i < 4; ++i) bits |= 1 << i;
    return bits;
}

// Wraps at count: with 4 slots, 3 is followed by 0. A count of 1 gives 0 again, which RecordPut
// takes for a full ring.
int32_t NextSlot(int32_t i, int32_t count) {
    return i + 1 >= count ? 0 : i + 1;
}

}  // namespace

// Pointers are set to null and the descriptors to -1 without freeing or closing anything, so the
// record must not own buffers or an open eventfd when this runs.
void DataServerRecordClear(DataServerRecord* rec) {
    ThreadControlInit(&rec->thread);
    rec->abandoned = false;
    rec->listener.store(-1);
    rec->inboundBlockLength = rec->inboundRingLength = rec->inboundBlockCount = 0;
    rec->inboundFill.store(0);
    rec->resetTag = 0;
    rec->residentSourceLength = rec->residentBlockCount = 0;
    rec->inboundRing = rec->inboundRingSecondary = nullptr;
    rec->blockPeak = rec->blockEnergy = nullptr;
    rec->blockTag = nullptr;
    for (int c = 0; c < InboundChannels; ++c) {
        rec->source[c] = rec->sourceSecondary[c] = nullptr;
        rec->sourcePeak[c] = 0;
        rec->sourceEnergy[c] = rec->sourceRms[c] = 0;
        rec->streamed[c] = rec->channelLength[c] = 0;
    }
    rec->advertisedWindow.store(40);
    rec->recordSourceSelect.store(0);
    rec->RecordBufferBlockSize.store(0);
    rec->RecordPacketLength.store(0);
    rec->ticksPerPacket.store(0);
    rec->recordSampleRate.store(0);
    rec->ticksPerSampleControl.store(0);
    rec->ticksPerSampleOther.store(0);
    for (auto& o : rec->columnOffset) o.store(0);
    rec->RecordBufferLength = rec->recordCapacity = 0;
    rec->RecordCount.store(0);
    rec->channelMask.store(0);
    rec->RecordStreamWord.store(0);
    rec->endRequest.store(0);
    rec->capturePeriodMask.store(0);
    rec->captureLength.store(0);
    rec->captureRemaining.store(0);
    rec->droppedSincePublish.store(0);
    rec->ring.samples = nullptr;
    rec->ring.stamps = rec->ring.masks = nullptr;
    rec->ring.writeIndex.store(0);
    rec->ring.readIndex.store(0);
    rec->wakeFd.store(-1);
    rec->consumerSleeping.store(0);
    rec->consumerGeneration = 0;
    rec->consumerCount = rec->consumerPacketLength = 0;
}

// Sets sizes and settings only; no buffer is allocated here and the ring indices are left alone.
// RecordRingAllocate relies on the lengths and the slot count stored here.
void DataServerDefaults(DataServerRecord* rec, double sampleRate) {
    rec->inboundBlockLength = InboundBlockLengthDefault;
    rec->inboundRingLength = InboundRingLengthDefault;
    rec->inboundBlockCount = InboundRingLengthDefault / InboundBlockLengthDefault;
    rec->inboundFill.store(0);
    rec->resetTag = 0;
    rec->residentSourceLength = ResidentSourceLengthDefault;
    rec->residentBlockCount = ResidentBlockCountDefault;
    rec->recordSourceSelect.store(0);
    rec->RecordPacketLength.store(RecordPacketLengthMin);
    rec->RecordBufferBlockSize.store(RecordColumns * RecordPacketLengthMin);
    rec->ticksPerPacket.store(0);
    rec->recordSampleRate.store(sampleRate);
    rec->ticksPerSampleControl.store(0);
    rec->ticksPerSampleOther.store(0);
    for (auto& o : rec->columnOffset) o.store(0);
    rec->RecordBufferLength = RecordBufferLengthDefault;
    rec->recordCapacity = RecordCapacityDefault;
    // 9216000 / (6 * 64) = 24000 slots, exactly the default capacity of the stamp and mask arrays.
    rec->RecordCount.store(RecordBufferLengthDefault / (RecordColumns * RecordPacketLengthMin));
    rec->channelMask.store(0);
    // Only the state bits go to 0. The generation survives, and RecordRingAllocate copies it into
    // the consumer's private fields.
    RecordStreamWordReset(rec);
    rec->endRequest.store(0);
    rec->capturePeriodMask.store(0);
    rec->captureLength.store(0);
    rec->captureRemaining.store(0);
}

void RecordRingAllocate(DataServerRecord* rec) {
    int32_t count = rec->RecordCount.load();
    // The count is forced into 1 to recordCapacity, because it indexes the stamp and mask arrays,
    // and is stored back so that producer and consumer start with the same number.
    if (count > rec->recordCapacity) count = rec->recordCapacity;
    if (count < 1) count = 1;
    rec->RecordCount.store(count);
    rec->ring.samples = AllocFloat(rec->RecordBufferLength);
    rec->ring.stamps = AllocInt(rec->recordCapacity);
    rec->ring.masks = AllocInt(rec->recordCapacity);
    // A mask of 0 would count as a full slot, since only -1 means empty; the array therefore needs
    // this explicit fill.
    for (int32_t i = 0; i < rec->recordCapacity; ++i) rec->ring.masks[i] = RecordSlotEmpty;
    rec->ring.writeIndex.store(0);
    rec->ring.readIndex.store(0);
    // The consumer starts with the current generation and sizes, so a discard under this same
    // generation drops full slots instead of clearing the whole ring.
    rec->consumerGeneration = RecordGenerationOf(rec->RecordStreamWord.load(std::memory_order_acquire));
    rec->consumerCount = count;
    rec->consumerPacketLength = rec->RecordPacketLength.load();
}

// Neither thread may still be using the ring. The null pointers left behind make later calls
// harmless: RecordPut tests samples, the consumer's functions test masks.
void RecordRingFree(DataServerRecord* rec) {
    std::free(rec->ring.samples);
    std::free(rec->ring.stamps);
    std::free(rec->ring.masks);
    rec->ring.samples = nullptr;
    rec->ring.stamps = rec->ring.masks = nullptr;
}

void RecordStreamWordReset(DataServerRecord* rec) {
    uint32_t w = rec->RecordStreamWord.load(std::memory_order_relaxed);
    // A failed exchange reloads w, so the new value is always built from the word as it stands and
    // a generation raised meanwhile is not lost.
    while (!rec->RecordStreamWord.compare_exchange_weak(w, w & ~RecordStateMask, std::memory_order_seq_cst)) {
    }
}

// The loop tests the state again after a failed exchange, so it retries on a spurious failure but
// gives up once another thread has moved the state. Example: word 0x14 (generation 5, state 0)
// changed from 0 to 1 becomes 0x15.
bool RecordStateChange(DataServerRecord* rec, int32_t from, int32_t to) {
    uint32_t w = rec->RecordStreamWord.load(std::memory_order_acquire);
    while (int32_t(w & RecordStateMask) == from) {
        if (rec->RecordStreamWord.compare_exchange_weak(w, (w & ~RecordStateMask) | uint32_t(to),
                                                        std::memory_order_seq_cst))
            return true;
    }
    return false;
}

// The generation is kept, which tells RecordDiscardSlots to drop the waiting slots rather than
// take over a new geometry.
void RecordStateDiscard(DataServerRecord* rec) {
    uint32_t w = rec->RecordStreamWord.load(std::memory_order_relaxed);
    while (!rec->RecordStreamWord.compare_exchange_weak(w, (w & ~RecordStateMask) | uint32_t(RecordDiscard),
                                                        std::memory_order_seq_cst)) {
    }
}

// Halves the source length until it fits: 4096 becomes 1024, 1500 becomes 750. A length below 64
// is reported and raised to 64. The slot count follows from the buffer: 1024 samples give blocks
// of 6144 floats and 1500 slots.
int32_t RecordGeometry(DataServerRecord* rec, int32_t sourceLength, const char* shortMessage) {
    int32_t len = sourceLength;
    while (len > RecordPacketLengthMax) len /= 2;
    if (len < RecordPacketLengthMin) {
        std::fprintf(stderr, shortMessage, len, RecordPacketLengthMin);
        len = RecordPacketLengthMin;
    }
    int32_t blockSize = RecordColumns * len;
    int32_t count = rec->RecordBufferLength / blockSize;
    // The stamp and mask arrays bound the slot count as well.
    if (count > rec->recordCapacity) count = rec->recordCapacity;
    rec->RecordPacketLength.store(len);
    rec->RecordBufferBlockSize.store(blockSize);
    rec->RecordCount.store(count);
    rec->ticksPerPacket.store(0);
    // With an empty mask RecordPut writes no packets, so after a new geometry the stream stays
    // silent until RecordStreamSetUp stores a mask again.
    rec->channelMask.store(0);
    rec->recordSourceSelect.store(0);
    // Slots of the old layout may still be marked full at this point. The discard state set below
    // keeps the producer from publishing until the consumer has emptied them.
    rec->ring.writeIndex.store(0, std::memory_order_relaxed);
    // The new generation and its discard in one step (release: the geometry
    // above goes with it).
    uint32_t w = rec->RecordStreamWord.load(std::memory_order_relaxed);
    // Example: 0x14 (generation 5, streaming) becomes 0x1A (generation 6, discard). The sum may
    // wrap round, because generations are only compared for equality.
    while (!rec->RecordStreamWord.compare_exchange_weak(
        w, ((w & ~RecordStateMask) + RecordGenerationStep) | uint32_t(RecordDiscard), std::memory_order_seq_cst)) {
    }
    // The consumer takes the new geometry over at once rather than at its
    // next time-out.
    RecordWakeConsumer(rec);
    return len;
}

void RecordGeometryCheck(DataServerRecord* rec, int32_t subBlockLength) {
    int32_t block = rec->RecordBufferBlockSize.load();
    int32_t count = rec->RecordCount.load();
    int32_t len = rec->RecordPacketLength.load();
    // The product is formed in 64 bits, so that a large block size and count cannot overflow
    // before the comparison.
    if (int64_t(block) * count > rec->RecordBufferLength)
        std::fprintf(stderr, "ERROR: RecordBufferBlockSize*RecordCount (%d*%d) > RecordBufferLength (%d)\n", block,
                     count, rec->RecordBufferLength);
    // Testing len first avoids a division by zero while no geometry has been set.
    if (len > 0 && subBlockLength % len != 0)
        std::fprintf(stderr, "ERROR: %d * RecordPacketLength (%d) != LengthSubBlock (%d)\n", subBlockLength / len, len,
                     subBlockLength);
}

// The tick rates are only stored here; RecordStreamSetUp turns one of them into ticksPerPacket
// when it applies a changed mask.
void RecordSetRates(DataServerRecord* rec, double sampleRate, double ticksPerSampleControl,
                    double ticksPerSampleOther) {
    rec->recordSampleRate.store(sampleRate);
    rec->ticksPerSampleControl.store(ticksPerSampleControl);
    rec->ticksPerSampleOther.store(ticksPerSampleOther);
}

uint32_t RecordStampToMaster(ClockSyncStream* stream, uint32_t streamTicks) {
    return ClockSyncStreamToMaster(stream, &ClockSync, streamTicks);
}

// Works in three steps: it publishes the packet if columns are enabled and the capture gate is
// open, finishes a pending end request that no packet can carry, and then moves the capture gate
// on for the next packet. A full ring or a pending discard costs the packet, never a wait.
void RecordPut(DataServerRecord* rec, const float* const columns[RecordColumns], uint32_t stamp) {
    RecordRing& r = rec->ring;
    // One snapshot of the mask per packet: the columns are placed and labelled
    // by the same mask even when a command changes it meanwhile.
    int32_t mask = rec->channelMask.load(std::memory_order_relaxed) & ColumnBits();
    int32_t len = rec->RecordPacketLength.load(std::memory_order_relaxed);
    uint32_t periodMask = rec->capturePeriodMask.load(std::memory_order_relaxed);
    int32_t captureLen = rec->captureLength.load(std::memory_order_relaxed);
    int32_t remaining = rec->captureRemaining.load(std::memory_order_relaxed);
    int32_t tpp = rec->ticksPerPacket.load(std::memory_order_relaxed);
    // A period mask of 0 means continuous recording. Otherwise packets are written only while a
    // capture has samples left.
    bool active = periodMask == 0 || remaining > 0;
    int32_t written = active ? std::popcount(uint32_t(mask)) : 0;

    if (written > 0 && r.samples != nullptr) {
        int32_t count = rec->RecordCount.load(std::memory_order_relaxed);
        int32_t w = r.writeIndex.load(std::memory_order_relaxed);
        int32_t blockSize = RecordColumns * len;
        int32_t next = NextSlot(w, count);
        int32_t state = RecordStreamState(rec);
        // Checks the slot against both bounds before any write: the arrays' capacity and the
        // sample buffer. With blocks of 6144 floats and 1500 slots, slot 1499 ends at 9216000,
        // just inside the default buffer.
        bool inRing = len > 0 && count > 0 && count <= rec->recordCapacity && w >= 0 && w < count &&
                      int64_t(w + 1) * blockSize <= rec->RecordBufferLength;
        if (state == RecordDiscard || !inRing) {
            // Until the consumer has discarded (and taken a new geometry over)
            // nothing is published: the packet is dropped.
        } else if (next == r.readIndex.load(std::memory_order_acquire) ||
                   MaskWord(rec, w).load(std::memory_order_acquire) != RecordSlotEmpty) {
            // The ring counts as full when the next index would meet the read index, so at most
            // count - 1 slots are in use, or when this slot has not been freed yet. The new packet
            // is dropped and the older ones stay.
            RecordStateChange(rec, RecordStreaming, RecordResynchronise);
            rec->droppedSincePublish.fetch_add(1, std::memory_order_relaxed);
        } else {
            // Enabled columns are packed without gaps from the start of the slot. Mask 0x13 places
            // columns 0, 1 and 4 at offsets 0, len and 2 * len; RecordReadSlot derives the float
            // count from the same bits.
            float* slot = r.samples + int64_t(w) * blockSize;
            int32_t offset = 0;
            for (int i = 0; i < RecordColumns; ++i) {
                if ((mask & (1 << i)) == 0) continue;
                if (columns[i] != nullptr)
                    std::memcpy(slot + offset, columns[i], size_t(len) * sizeof(float));
                else
                    std::memset(slot + offset, 0, size_t(len) * sizeof(float));
                offset += len;
            }
            // Stamp 0 is what a freed slot holds, so a real stamp of 0 is recorded as 1.
            r.stamps[w] = stamp != 0 ? int32_t(stamp) : 1;
            // Moving the index before the mask exposes no unfinished slot, because the consumer
            // judges a slot full by its mask alone.
            r.writeIndex.store(next, std::memory_order_release);
            int32_t word = mask;
            int32_t end = rec->endRequest.load(std::memory_order_relaxed);
            if (end > 0) {
                // Column masks stay within 0x3F, so adding a flag cannot carry into them: 0x13
                // becomes 0x213. A request of 3 flags two published packets, the first lowering it
                // to 2 and the second ending the stream. A dropped packet does not count it down.
                word = mask + RecordFlagEnd;
                if (end == 2) {
                    rec->channelMask.store(0, std::memory_order_relaxed);
                    rec->endRequest.store(0, std::memory_order_relaxed);
                    rec->capturePeriodMask.store(0, std::memory_order_relaxed);
                    rec->captureRemaining.store(0, std::memory_order_relaxed);
                    // The local copies are cleared too, otherwise the capture step at the end
                    // would store a remaining count again.
                    periodMask = 0;
                    remaining = 0;
                } else {
                    // The exchange succeeds only if the request is unchanged, so a value that a
                    // command stored meanwhile is not overwritten by the countdown.
                    rec->endRequest.compare_exchange_strong(end, end - 1, std::memory_order_relaxed);
                }
            } else if (periodMask != 0) {
                // Remaining equals the full length only on the first packet of a capture. With
                // length 256 and packets of 64, the packet at 256 gets 0x500 and those at 192, 128
                // and 64 get 0x400.
                word = mask + (remaining == captureLen ? RecordFlagCaptureFirst : RecordFlagCapture);
            }
            // Sequentially consistent: the wake-up's look at the consumer's
            // flag below must not move before this store.
            MaskWord(rec, w).store(word, std::memory_order_seq_cst);
            // Packets lost after the newest one the consumer could restart
            // from: the stream resynchronises again, so that no gap hides
            // behind a reset.
            if (rec->droppedSincePublish.load(std::memory_order_relaxed) != 0) {
                rec->droppedSincePublish.store(0, std::memory_order_relaxed);
                RecordStateChange(rec, RecordStreaming, RecordResynchronise);
            }
            RecordWakeConsumer(rec);
        }
    }
    // With no columns enabled or the capture gate closed there is no packet to carry the end flag,
    // so the stream is ended at once instead of waiting for one.
    if (written == 0 && rec->endRequest.load(std::memory_order_relaxed) >= 2) {
        rec->channelMask.store(0, std::memory_order_relaxed);
        rec->endRequest.store(0, std::memory_order_relaxed);
        rec->capturePeriodMask.store(0, std::memory_order_relaxed);
        rec->captureRemaining.store(0, std::memory_order_relaxed);
        periodMask = 0;
        remaining = 0;
    }
    // Runs after the packet was handled, so a capture opened here starts with the next one. For a
    // period mask of the form 2^n - 1, it opens when the stamp lies within one packet of a period
    // boundary: with mask 0xFFFF, 1000 ticks per packet and stamp 65000, 66000 & 0xFFFF is 464,
    // below 2000. With 0 ticks per packet it never opens.
    if (periodMask != 0) {
        if (remaining > 0) {
            remaining -= len;
            // A remainder above the capture length means that a command shortened the length
            // during a capture; that capture is closed.
            if (remaining <= 0 || remaining > captureLen) remaining = 0;
        } else if (((stamp + uint32_t(tpp)) & periodMask) < 2u * uint32_t(tpp)) {
            remaining = captureLen;
        }
        rec->captureRemaining.store(remaining, std::memory_order_relaxed);
    }
}

// The plain load keeps the usual case, a consumer that is awake, cheap. The exchange then lets
// just one of several simultaneous callers write to the eventfd.
void RecordWakeConsumer(DataServerRecord* rec) {
    if (rec->consumerSleeping.load(std::memory_order_seq_cst) == 0) return;
    if (rec->consumerSleeping.exchange(0, std::memory_order_seq_cst) == 0) return;
    int fd = rec->wakeFd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    uint64_t one = 1;
    // Non-blocking: a counter that could not take it is already nonzero, so
    // the consumer is woken anyway.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

// Announcing sleep needs the strong order for the hand-shake with the producer. Clearing the flag
// does not: a waker that still sees the old 1 merely makes one needless write.
void RecordConsumerSleeping(DataServerRecord* rec, bool sleeping) {
    if (sleeping)
        rec->consumerSleeping.store(1, std::memory_order_seq_cst);
    else
        rec->consumerSleeping.store(0, std::memory_order_relaxed);
}

// An open descriptor is kept, so repeated calls do not create a second one.
bool RecordWakeOpen(DataServerRecord* rec) {
    if (rec->wakeFd.load() < 0) rec->wakeFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    return rec->wakeFd.load() >= 0;
}

void RecordWakeClose(DataServerRecord* rec) {
    // The exchange leaves -1 behind, so a second call finds nothing to close.
    int fd = rec->wakeFd.exchange(-1);
    rec->consumerSleeping.store(0);
    if (fd >= 0) close(fd);
}

// Sequentially consistent: after the consumer's announcement that it sleeps,
// this look at the slot must see a slot the producer published before it
// looked at that announcement.
bool RecordReadSlotFull(DataServerRecord* rec) {
    if (rec->ring.masks == nullptr) return false;
    int32_t r = rec->ring.readIndex.load(std::memory_order_relaxed);
    // The bound is the consumer's own count. RecordCount may already belong to a new geometry that
    // the consumer has not taken over.
    if (r < 0 || r >= rec->consumerCount) return false;
    return MaskWord(rec, r).load(std::memory_order_seq_cst) != RecordSlotEmpty;
}

// Copies the slot but does not free it; RecordReadSlotRelease must follow. The output buffer needs
// room for up to 6 * consumerPacketLength floats.
int32_t RecordReadSlot(DataServerRecord* rec, void* out, int32_t* mask, int32_t* stamp) {
    if (!RecordReadSlotFull(rec)) return -1;
    int32_t r = rec->ring.readIndex.load(std::memory_order_relaxed);
    int32_t m = MaskWord(rec, r).load(std::memory_order_acquire);
    int32_t len = rec->consumerPacketLength;
    // Masking with 0x3F strips the packet flags from the count: 0x213 gives 0x13, three columns.
    // The mask handed back still has its flags.
    int32_t floats = std::popcount(uint32_t(m & 0x3F)) * len;
    const float* slot = rec->ring.samples + int64_t(r) * RecordColumns * len;
    if (floats > 0) std::memcpy(out, slot, size_t(floats) * sizeof(float));
    *mask = m;
    *stamp = rec->ring.stamps[r];
    return floats;
}

// Does not test whether the slot is full; the caller must have done so. The stamp is cleared
// before the mask, because once the mask reads empty the slot is the producer's to fill.
void RecordReadSlotRelease(DataServerRecord* rec) {
    int32_t r = rec->ring.readIndex.load(std::memory_order_relaxed);
    if (r < 0 || r >= rec->consumerCount) return;
    rec->ring.stamps[r] = 0;
    MaskWord(rec, r).store(RecordSlotEmpty, std::memory_order_release);
    rec->ring.readIndex.store(NextSlot(r, rec->consumerCount), std::memory_order_release);
}

void RecordDiscardSlots(DataServerRecord* rec) {
    if (rec->ring.masks == nullptr) return;
    // The word this discard answers: only it may be moved on at the end.
    uint32_t word = rec->RecordStreamWord.load(std::memory_order_acquire);
    if (int32_t(word & RecordStateMask) != RecordDiscard) return;
    uint32_t generation = RecordGenerationOf(word);
    if (generation != rec->consumerGeneration) {
        // A new geometry: the producer has restarted at slot 0 and publishes
        // nothing until the state leaves discard.
        for (int32_t i = 0; i < rec->recordCapacity; ++i) {
            rec->ring.stamps[i] = 0;
            MaskWord(rec, i).store(RecordSlotEmpty, std::memory_order_relaxed);
        }
        // The private copies change only here and in RecordRingAllocate, so between discards the
        // consumer reads slots with one consistent layout.
        rec->consumerGeneration = generation;
        rec->consumerCount = rec->RecordCount.load(std::memory_order_relaxed);
        rec->consumerPacketLength = rec->RecordPacketLength.load(std::memory_order_relaxed);
        rec->ring.readIndex.store(0, std::memory_order_release);
    } else {
        int32_t w = rec->ring.writeIndex.load(std::memory_order_acquire);
        if (w < 0 || w >= rec->consumerCount) w = 0;
        // Frees only slots seen full, up to the write index as it stood. The
        // producer moves the write index before it marks the slot full: a
        // slot not full yet is being published, and stepping over it would
        // leave it full behind the read index, to be sent a whole ring later
        // as a stale record.
        for (int32_t guard = 0; guard < rec->consumerCount; ++guard) {
            int32_t r = rec->ring.readIndex.load(std::memory_order_relaxed);
            if (r == w || !RecordReadSlotFull(rec)) break;
            RecordReadSlotRelease(rec);
        }
    }
    // An empty mask means that no stream is wanted, and the state goes to streaming, which is what
    // RecordStreamSetUp waits for. With columns enabled, the consumer has to resynchronise first.
    uint32_t next = rec->channelMask.load(std::memory_order_relaxed) != 0 ? RecordResynchronise : RecordStreaming;
    rec->RecordStreamWord.compare_exchange_strong(word, (word & ~RecordStateMask) | next, std::memory_order_acq_rel);
}

// Frees the read slot only while its successor is already published. With slots 5, 6 and 7 full
// and the write index at 8, it frees 5 and 6 and leaves 7. The guard limits the walk to one turn
// of the ring.
bool RecordSkipToNewest(DataServerRecord* rec) {
    if (!RecordReadSlotFull(rec)) return false;
    for (int32_t guard = 0; guard < rec->consumerCount; ++guard) {
        int32_t r = rec->ring.readIndex.load(std::memory_order_relaxed);
        int32_t next = NextSlot(r, rec->consumerCount);
        if (next == rec->ring.writeIndex.load(std::memory_order_acquire)) break;
        if (MaskWord(rec, next).load(std::memory_order_acquire) == RecordSlotEmpty) break;
        RecordReadSlotRelease(rec);
    }
    return RecordReadSlotFull(rec);
}

// The indices are read separately and without ordering, so the result is an estimate while the
// other thread runs. Write index 3, read index 23990 and count 24000 give -23987, corrected to 13.
int32_t RecordBacklog(DataServerRecord* rec) {
    int32_t count = rec->RecordCount.load(std::memory_order_relaxed);
    if (count <= 0) return 0;
    int32_t d = rec->ring.writeIndex.load(std::memory_order_relaxed) - rec->ring.readIndex.load(std::memory_order_relaxed);
    d %= count;
    return d < 0 ? d + count : d;
}

bool DataServerExists(DataServerRecord* rec) {
    return rec->thread.handle.valid;
}

// Stores the capture settings, waits for the stream to reach streaming, applies the new mask and
// asks for a resynchronisation. Answers 0 without a data server and 1 otherwise, even if the wait
// ran out.
uint32_t RecordStreamSetUp(DataServerRecord* rec, const CommandHeader* h) {
    if (!DataServerExists(rec)) return 0;
    rec->capturePeriodMask.store(h->Word(3), std::memory_order_relaxed);
    rec->captureLength.store(h->IntWord(4), std::memory_order_relaxed);
    rec->recordSourceSelect.store(h->IntWord(5), std::memory_order_relaxed);
    int32_t mask = 0;
    for (int i = 0; i < RecordColumns; ++i)
        if (h->Word(6 + i) != 0 && (i < InputChannelCount || i >= 4)) mask |= 1 << i;
    if (mask == 0) {
        // A set-up without usable columns acts as an end command, with the same request value as
        // RecordStreamEnd.
        rec->endRequest.store(3, std::memory_order_relaxed);
        return 1;
    }
    // The consumer moves the stream on; wait for it at most 1 s. Each round
    // asks the running I/O thread to restart its stream and waits for the
    // settings event; the wait runs in short slices so that a quick consumer
    // costs no more, and a new round (a new restart, a drive interruption)
    // begins only when the event came.
    uint32_t start = TimeMicros();
    bool newRound = true;
    while (RecordStreamState(rec) != RecordStreaming && TimeMicros() - start < 1000000u) {
        if (IOLock.valid) {
            MutexLock(&IOLock);
            if (newRound) ChannelSettings.channelsPending[1].store(1, std::memory_order_relaxed);
            TimeValue now = TimeNow();
            // The slice ends 20 ms from now. The microseconds may pass one million and are
            // carried: 990000 becomes 1010000, that is one more second and 10000 us.
            int32_t us = now.microseconds + 20000;
            Deadline slice{now.seconds + us / 1000000, (us % 1000000) * 1000};
            newRound = CondTimedWait(&SettingsEvent, &IOLock, &slice) != WaitTimedOut;
            MutexUnlock(&IOLock);
        } else {
            // Without a valid I/O lock there is no event to wait on, so the state is simply
            // polled.
            SleepMillis(2);
        }
    }
    if (mask != rec->channelMask.load()) {
        int32_t len = rec->RecordPacketLength.load();
        double tps = rec->recordSourceSelect.load() != 0 ? rec->ticksPerSampleOther.load()
                                                         : rec->ticksPerSampleControl.load();
        double tpp = std::floor(len * tps + 0.5);
        // Written as a negated range test so that NaN fails it too; such a value, a negative one
        // or one too large for int32_t becomes 0.
        if (!(tpp >= 0 && tpp < 2147483647.0)) tpp = 0;
        rec->ticksPerPacket.store(int32_t(tpp));
        int32_t offset = 0;
        for (int i = 0; i < RecordColumns; ++i) {
            // Disabled columns get the offset of the next enabled one. Mask 0x13 with 64 samples
            // gives 0, 64, 128, 128, 128, 192.
            rec->columnOffset[i].store(offset);
            if (mask & (1 << i)) offset += len;
        }
        // Stored after the tick count and the offsets, since a nonzero mask is what lets RecordPut
        // write packets.
        rec->channelMask.store(mask);
    }
    RecordStateChange(rec, RecordStreaming, RecordResynchronise);
    RecordWakeConsumer(rec);
    return 1;
}

// Touches only the state; the columns stay as the last set-up left them.
uint32_t RecordStreamStart(DataServerRecord* rec) {
    if (!DataServerExists(rec)) return 0;
    // Only from streaming: a pending discard must run first.
    RecordStateChange(rec, RecordStreaming, RecordResynchronise);
    RecordWakeConsumer(rec);
    return 0;
}

// Only files the request. RecordPut flags the last packets and clears the mask and capture
// settings itself.
uint32_t RecordStreamEnd(DataServerRecord* rec) {
    if (!DataServerExists(rec)) return 0;
    rec->endRequest.store(3);
    return 0;
}

uint32_t RecordStreamDiscard(DataServerRecord* rec) {
    if (!DataServerExists(rec)) return 0;
    // Drops a pending end request as well, so that it cannot flag packets of a later stream. The
    // mask is cleared before the state changes, because RecordDiscardSlots chooses the following
    // state from it.
    rec->endRequest.store(0);
    rec->channelMask.store(0);
    rec->capturePeriodMask.store(0);
    RecordStateDiscard(rec);
    RecordWakeConsumer(rec);
    return 0;
}

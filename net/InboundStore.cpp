// The inbound store: field data that the host sends for the replay mode, as
// streamed blocks in the inbound ring or as resident sources.
#include <cmath>
#include <cstring>

#include "core/Wire.h"
#include "net/DataServer.h"

namespace {

// Peak is the largest magnitude and energy the sum of squares, summed in double so that small
// samples still count in a large total. No samples give 0 for both.
void BlockStats(const uint8_t* data, int32_t n, float* peak, double* energy) {
    float p = 0;
    double e = 0;
    for (int32_t i = 0; i < n; ++i) {
        float x = GetF32(data + 4 * i);
        float a = std::fabs(x);
        if (a > p) p = a;
        e += double(x) * x;
    }
    *peak = p;
    *energy = e;
}

// Field data goes to the drive: a value that is not finite would silence it
// at once instead of letting it ramp down.
bool AllFinite(const uint8_t* data, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (!std::isfinite(GetF32(data + 4 * i))) return false;
    return true;
}

void CopyFloats(float* to, const uint8_t* data, int32_t n) {
    for (int32_t i = 0; i < n; ++i) to[i] = GetF32(data + 4 * i);
}

// Window the server advertises while streamed blocks fill the ring.
int32_t StoreWindow(DataServerRecord* rec, int32_t channel) {
    // Half the remaining room, held between 1 and 40. A streamed channel with 1,000 blocks filled
    // has room for 24 and advertises 12; a full ring still advertises 1.
    int32_t room = (rec->streamed[channel] ? 1024 : 1024 + 256) - rec->inboundFill.load(std::memory_order_relaxed);
    int32_t w = room / 2;
    return w < 1 ? 1 : w > 40 ? 40 : w;
}

// Empties every slot and restarts sequence tracking at the given sequence. The fill count and the
// channel lengths are left to the caller. With currentChannel at -1, StoreBlock refuses all blocks
// until a reset-first message selects a channel.
void StoreReset(DataServerRecord* rec, DataConnection* c, uint32_t sequence) {
    for (int32_t b = 0; b < rec->inboundBlockCount; ++b) {
        rec->blockTag[b] = InboundTagEmpty;
        rec->blockPeak[b] = 0;
        rec->blockEnergy[b] = 0;
    }
    c->inboundBase = sequence;
    c->ackLastSent = sequence;
    c->currentChannel = -1;
    c->reservePosition = 0;
    c->highestInOrder = 0;
    std::memset(c->outOfOrder, 0, sizeof c->outOfOrder);
    c->ackDue = true;
}

// Checks a streamed block, derives its slot from its sequence, reserves slots ahead and copies the
// data. A false answer leaves the block unacknowledged.
bool StoreBlock(DataServerRecord* rec, DataConnection* c, const DataMessageHeader* h, const uint8_t* data,
                int32_t dataBytes, bool halves) {
    int32_t channel = int32_t(h->word1 & DataChannelBits);
    if (channel != c->currentChannel || channel < 0 || channel >= InboundChannels) return false;
    int32_t n = dataBytes / 4;
    // Held in 64 bits so that tag + n cannot overflow for a tag near the 32-bit limit.
    int64_t tag = int32_t(h->word3);
    int64_t length = rec->channelLength[channel];
    // The tag is a sample offset into the channel: the whole block lies inside it.
    if (tag < 0 || tag + n > length) return false;
    if (dataBytes > rec->inboundBlockLength * 4) return false;
    // The unsigned difference read as signed stays right across the wrap: sequence 5 is 7 ahead of
    // 0xFFFFFFFE.
    int32_t distance = int32_t(h->sequence - c->ackLastSent);
    if (distance > DataInboundWindow || distance < -DataInboundWindow) return false;
    // Sequence 0 is not used, so a base of 0 means none is set yet, and this block takes slot 0.
    if (c->inboundBase == 0) c->inboundBase = h->sequence;
    int32_t blocks = rec->inboundBlockCount;
    // With base 7 and 1,000 blocks, sequence 1,010 falls into slot 3.
    int32_t slot = int32_t((h->sequence - c->inboundBase) % uint32_t(blocks));
    // Only the block that ends the channel may be short: with blocks of 2,048 and a length of
    // 5,000, the one at 4,096 carries 904 samples.
    if (n != rec->inboundBlockLength && tag + n != length) return false;

    int32_t held = rec->blockTag[slot];
    // A slot still tagged with another block must not be overwritten. An equal tag passes, so that
    // a repeat is recognised further down.
    if (held != InboundTagEmpty && held != InboundTagReserved && held != int32_t(tag)) return false;
    // Reservation moves forward from where it last stopped, through empty slots only. In a fresh
    // ring of 1,000 blocks, a block for slot 0 reserves slots 0 to 80 and leaves the position at
    // 81.
    if (rec->blockTag[c->reservePosition] == InboundTagEmpty) {
        int32_t p = c->reservePosition;
        for (int32_t k = 0; k < blocks; ++k) {
            if (rec->blockTag[p] != InboundTagEmpty) break;
            // Distance around the ring, made negative for positions behind the slot. With 1,000
            // blocks and slot 998, position 2 is 4 ahead and position 995 is -3.
            int32_t ahead = ((p - slot) % blocks + blocks) % blocks;
            if (ahead >= blocks / 2) ahead -= blocks;
            if (ahead > DataInboundWindow) break;
            rec->blockTag[p] = InboundTagReserved;
            rec->blockPeak[p] = 0;
            rec->blockEnergy[p] = 0;
            p = p + 1 >= blocks ? 0 : p + 1;
        }
        c->reservePosition = p;
    }
    // Read again, because the loop above may just have reserved this very slot.
    held = rec->blockTag[slot];
    if (held == InboundTagEmpty) return false;  // not reserved: the host sends it again
    if (held != InboundTagReserved) return true;  // the same block again
    int32_t L = rec->inboundBlockLength;
    float* block = rec->inboundRing + int64_t(slot) * L;
    float* block2 = rec->inboundRingSecondary + int64_t(slot) * L;
    CopyFloats(block, data, n);
    // Clears the rest of a short block, so that no samples of the slot's previous block remain.
    std::memset(block + n, 0, size_t(L - n) * sizeof(float));
    if (halves)
        CopyFloats(block2, data + dataBytes, n);
    else
        std::memset(block2, 0, size_t(n) * sizeof(float));
    std::memset(block2 + n, 0, size_t(L - n) * sizeof(float));
    float peak;
    double energy;
    BlockStats(data, n, &peak, &energy);
    rec->blockPeak[slot] = peak;
    rec->blockEnergy[slot] = float(energy);
    // Replaces the reservation mark once samples and statistics are in place. From here on a
    // repeat is acknowledged without being copied or counted again.
    rec->blockTag[slot] = int32_t(tag);
    // Counted before the window is computed, since StoreWindow reads the fill.
    rec->inboundFill.fetch_add(1, std::memory_order_relaxed);
    rec->advertisedWindow.store(StoreWindow(rec, channel), std::memory_order_relaxed);
    return true;
}

// Writes straight to the sample offset in the channel's source, without slots, tags or the current
// channel.
bool StoreResident(DataServerRecord* rec, const DataMessageHeader* h, const uint8_t* data, int32_t dataBytes,
                   bool halves) {
    uint32_t channel = h->word1 & DataChannelBits;
    int64_t offset = int32_t(h->word3);
    int32_t sourceLength = rec->residentSourceLength;
    if (channel >= uint32_t(InboundChannels) || offset < 0 || offset >= sourceLength || dataBytes > 4096)
        return false;
    int32_t n = dataBytes / 4;
    // Cuts a block that runs past the source: at offset 9,216 of 10,000, 784 of 1,024 samples are
    // kept.
    if (offset + n > sourceLength) n = int32_t(sourceLength - offset);
    float* to = rec->source[channel] + offset;
    CopyFloats(to, data, n);
    if (offset == 0) {
        rec->sourcePeak[channel] = 0;
        rec->sourceEnergy[channel] = 0;
    }
    float peak;
    double energy;
    BlockStats(data, n, &peak, &energy);
    if (peak > rec->sourcePeak[channel]) rec->sourcePeak[channel] = peak;
    rec->sourceEnergy[channel] += energy;
    // The RMS is formed when a block reaches the end of the channel or of the source, over the
    // shorter length; a length of 0 counts as not given. An energy of 768 over 3,072 samples gives
    // 0.5.
    int32_t length = rec->channelLength[channel];
    if (offset + n >= sourceLength || (length > 0 && offset + n >= length)) {
        int32_t L = length > 0 && length < sourceLength ? length : sourceLength;
        rec->sourceRms[channel] = std::sqrt(rec->sourceEnergy[channel] / L);
    }
    // The secondary half starts after the full primary half, at dataBytes, even when n was cut.
    float* to2 = rec->sourceSecondary[channel] + offset;
    if (halves)
        CopyFloats(to2, data + dataBytes, n);
    else
        std::memset(to2, 0, size_t(n) * sizeof(float));
    rec->advertisedWindow.store(40, std::memory_order_relaxed);
    return true;
}

}  // namespace

bool DataInboundMessage(DataServerRecord* rec, DataConnection* c, const DataMessageHeader* h, const uint8_t* data,
                        int32_t dataBytes) {
    uint32_t type = DataTypeOf(h->type);
    bool retransmission = (h->type & DataRetransmitBit) != 0;
    bool halves = (h->word1 & DataHalvesBit) != 0;
    // A block holding a value that is not finite is refused whole, before
    // anything (a reset included) acts on it; unacknowledged, it reads to the
    // host as a bad block.
    if ((type == DataTypeData || type == DataTypeResetFirst || type == DataTypeResident) && dataBytes > 0 &&
        !AllFinite(data, (halves ? 2 : 1) * (dataBytes / 4)))
        return false;
    switch (type) {
        // The payload is integers, so the finite check passes it by: a length of -1 would read as
        // NaN. Any size but 20 bytes, five lengths, sets all lengths to 0 and is not acknowledged,
        // though the store has been reset.
        case DataTypeReset: {
            StoreReset(rec, c, h->sequence);
            rec->inboundFill.store(0, std::memory_order_relaxed);
            rec->resetTag = int32_t(h->word3);
            bool lengths = dataBytes == 20 && !halves;
            for (int ch = 0; ch < InboundChannels; ++ch) {
                // A negative length from the host means no data.
                int32_t len = lengths ? GetI32(data + 4 * ch) : 0;
                if (len < 0) len = 0;
                rec->channelLength[ch] = len;
                rec->streamed[ch] = len > StreamedLengthThreshold ? 1 : 0;
            }
            return lengths;
        }
        case DataTypeResetFirst: {
            StoreReset(rec, c, h->sequence);
            uint32_t ch = h->word1 & DataChannelBits;
            if (ch > 4) ch = 0;
            c->currentChannel = int32_t(ch);
            // The streamed flag comes from an earlier reset message; this type leaves the lengths
            // and flags alone.
            rec->inboundFill.store(rec->streamed[ch] ? 0 : rec->residentBlockCount, std::memory_order_relaxed);
            // The message used a sequence but fills no slot. Moving the base from 50 to 51 puts
            // block 51 into slot 0.
            if (dataBytes == 0) {
                c->inboundBase = DataSequenceNext(c->inboundBase);
                return true;
            }
            return StoreBlock(rec, c, h, data, dataBytes, halves);
        }
        case DataTypeData:
            if (dataBytes == 0) {
                // Keeps the slots contiguous: with base 100 and blocks 100 to 104 in slots 0 to 4,
                // an empty 105 moves the base to 101 and block 106 takes slot 5. A retransmission
                // must not move it a second time.
                if (!retransmission) c->inboundBase = DataSequenceNext(c->inboundBase);
                return true;
            }
            return StoreBlock(rec, c, h, data, dataBytes, halves);
        case DataTypeResident:
            if (dataBytes == 0) return false;
            return StoreResident(rec, h, data, dataBytes, halves);
        default:
            return false;
    }
}

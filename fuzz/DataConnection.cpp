// The data connection as the host feeds it: the byte stream from the host
// through the deframer (header, check word, resynchronising scan, payload
// length, CRC) into the message handler (inbound rules into the inbound
// store, acknowledgements with round-trip samples).
//
// Each input is the host's side of one connection, fed in process without a
// socket or thread. The send side starts with all 40 send slots in flight, so
// that the input's acknowledgements release them.
//
// Input: one byte of mode, then the stream. Mode bit 0 clear: the stream goes
// in as it is (the deframer's own ground: bad check words, resynchronisation,
// bad lengths and CRCs). Set: the stream is first read as messages (a 28-byte
// header, then the payload length of its word 5, brought to a multiple of 4
// of at most 8,196 bytes) whose check words and CRCs are made right, so that
// the inbound rules see what a fuzzer could never forge.
//
// Checked beyond "no crash":
// - the deframer finds the same messages whether the bytes come at once or in
//   arbitrary pieces;
// - the store stays consistent: fill within the ring and resident blocks, the
//   advertised and send windows within 1..40, the current channel -1..4, and
//   every stored block's tag inside the longest channel.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Primitives.h"
#include "core/Wire.h"
#include "net/DataServer.h"

namespace {

DataServerRecord* Store = nullptr;
DataConnection* Link = nullptr;

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "data connection invariant broken: %s\n", what);
    std::abort();
}

struct Framed {
    DataMessageHeader header;
    std::vector<uint8_t> payload;
    bool operator==(const Framed& o) const {
        return std::memcmp(&header, &o.header, sizeof header) == 0 && payload == o.payload;
    }
};

// The messages the deframer completes when the bytes arrive in pieces of the
// given sizes (cycled); 0 sizes mean all at once.
std::vector<Framed> Frame(DataConnection* c, const uint8_t* data, size_t size, const std::vector<int32_t>& pieces) {
    DataConnectionReset(c, -1, 0);
    std::vector<Framed> out;
    size_t at = 0;
    size_t k = 0;
    while (at < size) {
        int32_t piece = pieces.empty() ? int32_t(size - at) : pieces[k++ % pieces.size()];
        if (size_t(piece) > size - at) piece = int32_t(size - at);
        int32_t used = 0;
        while (used < piece) {
            bool complete = false;
            used += DataFrameFeed(c, data + at + size_t(used), piece - used, &complete);
            if (complete) {
                Framed f;
                f.header = c->message;
                uint32_t n = c->message.payloadLength;
                if (n > uint32_t(DataInboundPayloadMax)) Broken("complete message longer than the payload buffer");
                f.payload.assign(c->payload, c->payload + n);
                out.push_back(std::move(f));
            }
        }
        at += size_t(piece);
    }
    return out;
}

// Makes every message of the stream well framed: lengths, check words and CRCs.
std::vector<uint8_t> Repaired(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(data, data + size);
    size_t at = 0;
    while (size - at >= size_t(DataHeaderBytes)) {
        uint8_t* h = out.data() + at;
        uint32_t length = GetU32(h + 20);
        size_t room = size - at - DataHeaderBytes;
        if (length > uint32_t(DataInboundPayloadMax)) length %= uint32_t(DataInboundPayloadMax) + 4;
        length &= ~3u;
        if (length > room) length = uint32_t(room) & ~3u;
        PutU32(h + 20, length);
        uint32_t check = 0xFFFFFFFFu;
        for (int w = 0; w < 6; ++w) check ^= GetU32(h + 4 * w);
        PutU32(h + 24, check);
        if (length >= 4) PutU32(h + DataHeaderBytes + length - 4, Crc32(h + DataHeaderBytes, length - 4));
        at += DataHeaderBytes + length;
    }
    return out;
}

// The store as a new connection finds it, with every send slot in flight.
void Fresh(uint32_t now) {
    DataServerRecord* r = Store;
    for (int32_t b = 0; b < r->inboundBlockCount; ++b) {
        r->blockTag[b] = InboundTagEmpty;
        r->blockPeak[b] = 0;
        r->blockEnergy[b] = 0;
    }
    r->inboundFill.store(0);
    r->resetTag = 0;
    r->advertisedWindow.store(40);
    for (int ch = 0; ch < InboundChannels; ++ch) {
        r->channelLength[ch] = 0;
        r->streamed[ch] = 0;
        r->sourcePeak[ch] = 0;
        r->sourceEnergy[ch] = 0;
        r->sourceRms[ch] = 0;
    }
    DataConnectionReset(Link, -1, now);
    for (int32_t s = 0; s < DataSendSlots; ++s) {
        DataSendSlot& slot = Link->slot[s];
        slot.inUse = true;
        slot.sent = true;
        slot.retransmitted = s % 7 == 3;
        slot.sequence = uint32_t(s + 1);
        slot.sendTime = now - uint32_t(s) * 1000u;
        slot.timeout = DataRtoStart;
    }
    Link->nextSequence = DataSendSlots + 1;
}

void CheckStore() {
    const DataServerRecord* r = Store;
    int32_t fill = r->inboundFill.load();
    if (fill < 0 || fill > r->inboundBlockCount + r->residentBlockCount) Broken("inbound fill outside the store");
    int32_t window = r->advertisedWindow.load();
    if (window < 1 || window > 40) Broken("advertised window outside 1..40");
    if (Link->sendWindow < 1 || Link->sendWindow > DataSendSlots) Broken("send window outside 1..40");
    if (Link->currentChannel < -1 || Link->currentChannel >= InboundChannels) Broken("current channel out of range");
    if (Link->reservePosition < 0 || Link->reservePosition >= r->inboundBlockCount) Broken("reservation outside the ring");
    int32_t longest = 0;
    for (int ch = 0; ch < InboundChannels; ++ch) {
        if (r->channelLength[ch] < 0) Broken("negative channel length");
        if (r->channelLength[ch] > longest) longest = r->channelLength[ch];
    }
    for (int32_t b = 0; b < r->inboundBlockCount; ++b) {
        int32_t tag = r->blockTag[b];
        if (tag != InboundTagEmpty && tag != InboundTagReserved && (tag < 0 || tag >= longest))
            Broken("stored block tag outside every channel");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Store = new DataServerRecord;
    DataServerRecordClear(Store);
    DataServerDefaults(Store, 40000.0);
    MutexInit(&Store->inboundMutex);
    CondInit(&Store->inboundCond);
    if (!DataStoreAllocate(Store)) Broken("store allocation refused the default geometry");
    Link = new DataConnection;
    DataConnectionAllocate(Link);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
    if (inputSize == 0) return 0;
    std::vector<uint8_t> stream =
        (input[0] & 1) != 0 ? Repaired(input + 1, inputSize - 1) : std::vector<uint8_t>(input + 1, input + inputSize);
    const uint8_t* data = stream.data();
    size_t size = stream.size();

    // Framing alone, at once and in pieces of 1 to 29 bytes.
    std::vector<Framed> whole = Frame(Link, data, size, {});
    std::vector<int32_t> pieces;
    for (size_t i = 0; i < size && pieces.size() < 16; i += 7) pieces.push_back(1 + data[i] % 29);
    if (pieces.empty()) pieces.push_back(1);
    if (Frame(Link, data, size, pieces) != whole) Broken("framing depends on how the bytes arrive");

    // The whole path: framing and the message handler.
    Fresh(TimeMicrosSinceStart());
    size_t at = 0;
    while (at < size) {
        int32_t n = int32_t(size - at < 8192 ? size - at : 8192);
        DataReceiveBytes(Store, Link, data + at, n);
        at += size_t(n);
        CheckStore();
    }
    CheckStore();
    return 0;
}

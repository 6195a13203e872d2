/*
 * Turns message headers into their raw bytes and back, and computes the check word and the payload
 * CRC. Encoding also sets the check word; decoding only copies it, so a receiver tests the raw
 * bytes separately with DataHeaderCheckValid. The CRC tables are built at compile time and stay
 * constant, so no function here keeps state between calls.
 */
#include "net/DataWire.h"

#include "core/Wire.h"

namespace {

// Eight tables: entry[0] is the byte-at-a-time table; entry[k][i] is the
// remainder of byte i followed by k zero bytes, so that eight input bytes fold
// into the remainder with eight independent look-ups instead of a chain of
// eight dependent ones.
struct CrcTables {
    uint32_t entry[8][256];
    constexpr CrcTables() : entry{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // One step per bit of the byte: 0x80 moves down to 1 in seven shifts, and the eighth
            // turns it into 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            entry[0][i] = c;
        }
        // A loop of its own, because each step looks up an arbitrary low byte in entry[0], which
        // has to be complete by then.
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k) entry[k][i] = (entry[k - 1][i] >> 8) ^ entry[0][entry[k - 1][i] & 0xFF];
    }
};
constexpr CrcTables crcTables;

}  // namespace

uint32_t DataCheckWord(const DataMessageHeader* h) {
    return 0xFFFFFFFFu ^ h->type ^ h->word1 ^ h->sequence ^ h->word3 ^ h->ack ^ h->payloadLength;
}

void DataHeaderEncode(DataMessageHeader* h, uint8_t bytes[DataHeaderBytes]) {
    h->check = DataCheckWord(h);
    PutU32(bytes + 0, h->type);
    PutU32(bytes + 4, h->word1);
    PutU32(bytes + 8, h->sequence);
    PutU32(bytes + 12, h->word3);
    PutU32(bytes + 16, h->ack);
    PutU32(bytes + 20, h->payloadLength);
    PutU32(bytes + 24, h->check);
}

void DataHeaderDecode(DataMessageHeader* h, const uint8_t bytes[DataHeaderBytes]) {
    h->type = GetU32(bytes + 0);
    h->word1 = GetU32(bytes + 4);
    h->sequence = GetU32(bytes + 8);
    h->word3 = GetU32(bytes + 12);
    h->ack = GetU32(bytes + 16);
    h->payloadLength = GetU32(bytes + 20);
    h->check = GetU32(bytes + 24);
}

bool DataHeaderCheckValid(const uint8_t bytes[DataHeaderBytes]) {
    uint32_t x = 0xFFFFFFFFu;
    for (int i = 0; i < 6; ++i) x ^= GetU32(bytes + 4 * i);
    return x == GetU32(bytes + 24);
}

uint32_t Crc32(const void* bytes, size_t count) {
    if (count == 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    const auto& t = crcTables.entry;
    uint32_t c = 0xFFFFFFFFu;
    for (; count >= 8; p += 8, count -= 8) {
        // The remainder so far is folded into the first four bytes. The first byte has seven more
        // behind it and so uses t[7]; the last uses t[0].
        uint32_t lo = GetU32(p) ^ c;
        uint32_t hi = GetU32(p + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
            t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; count > 0; ++p, --count) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

#include "net/DataWire.h"

#include "core/Wire.h"

namespace {

struct CrcTable {
    uint32_t entry[256];
    constexpr CrcTable() : entry{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            entry[i] = c;
        }
    }
};
constexpr CrcTable crcTable;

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
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) c = crcTable.entry[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

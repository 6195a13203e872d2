// Framing of the data connection: the 28-byte message header with its check
// word, the message types, and the CRC that protects every payload.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int DataHeaderBytes = 28;
constexpr int DataHeaderWords = 7;
static_assert(DataHeaderWords * 4 == DataHeaderBytes);

// Message types (word 0 with bits 4-7 masked off).
constexpr uint32_t DataTypeData = 0x301;
constexpr uint32_t DataTypeReset = 0x302;
constexpr uint32_t DataTypeResident = 0x304;
constexpr uint32_t DataTypeResetFirst = 0x308;
constexpr uint32_t DataTypeAck = 0x30F;
constexpr uint32_t DataRetransmitBit = 0x80;
constexpr uint32_t DataTypeIgnoredBits = 0xF0;

// Word 1, host to server.
constexpr uint32_t DataChannelBits = 0x7FF;
constexpr uint32_t DataHalvesBit = 0x800;
// Word 1, server to host.
constexpr uint32_t DataResetPacketBit = 0x100;

// Largest payload (floats plus the CRC word) the host may send.
constexpr int32_t DataInboundPayloadMax = 8196;

struct DataMessageHeader {
    uint32_t type;
    uint32_t word1;
    uint32_t sequence;
    uint32_t word3;        // stamp, tag or sample offset; all ones in acknowledgements
    uint32_t ack;
    uint32_t payloadLength;  // bytes including the CRC word; 0 for none
    uint32_t check;
};

// 0xFFFFFFFF XOR words 0 to 5.
uint32_t DataCheckWord(const DataMessageHeader* h);
// Writes the header, computing its check word (also stored back into h).
void DataHeaderEncode(DataMessageHeader* h, uint8_t bytes[DataHeaderBytes]);
void DataHeaderDecode(DataMessageHeader* h, const uint8_t bytes[DataHeaderBytes]);
// True when the check word of the raw bytes matches words 0 to 5.
bool DataHeaderCheckValid(const uint8_t bytes[DataHeaderBytes]);
// The type with the retransmission and other ignored bits removed.
inline uint32_t DataTypeOf(uint32_t word0) { return word0 & ~DataTypeIgnoredBits; }

// CRC-32 as used by the data connection: polynomial 0x04C11DB7 in its
// reflected form 0xEDB88320, initial value 0xFFFFFFFF, input and output
// reflected, final XOR 0xFFFFFFFF (check value 0xCBF43926 over "123456789").
// An empty input answers 0.
uint32_t Crc32(const void* bytes, size_t count);

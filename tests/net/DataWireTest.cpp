#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/Wire.h"
#include "net/DataServer.h"
#include "net/DataWire.h"
#include "tests/host/DataHost.h"

namespace {

TEST(Crc32, StandardCheckValueAndEmptyInput) {
    const char* text = "123456789";
    EXPECT_EQ(Crc32(text, 9), 0xCBF43926u);
    EXPECT_EQ(host::DataCrc(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    EXPECT_EQ(Crc32(text, 0), 0u);
}

TEST(Crc32, AgreesWithTheHostsBitwiseCrc) {
    std::mt19937 rng(7);
    std::vector<uint8_t> bytes(24576);
    for (auto& b : bytes) b = uint8_t(rng());
    for (size_t n : {1u, 3u, 4u, 255u, 4096u, 24576u})
        EXPECT_EQ(Crc32(bytes.data(), n), host::DataCrc(bytes.data(), n)) << n;
}

// The CRC folds eight bytes at a time and the rest one by one: every split of
// a length into whole steps and a tail, at every alignment of the first byte,
// must give the bitwise result, as must the lengths of the record packets.
TEST(Crc32, EveryLengthAndAlignmentAgreesWithTheBitwiseCrc) {
    std::mt19937 rng(11);
    std::vector<uint8_t> bytes(24576 + 8);
    for (auto& b : bytes) b = uint8_t(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 72; ++n) lengths.push_back(n);
    for (size_t n : {255u, 256u, 257u, 1020u, 1023u, 1024u, 1025u, 4092u, 4096u, 24572u, 24576u}) lengths.push_back(n);
    for (size_t start = 0; start < 8; ++start)
        for (size_t n : lengths) {
            uint32_t expected = n == 0 ? 0u : host::DataCrc(bytes.data() + start, n);
            ASSERT_EQ(Crc32(bytes.data() + start, n), expected) << "length " << n << ", start " << start;
        }
    // All ones and all zeros, where a wrong table entry for 0x00 or 0xFF shows.
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
        std::vector<uint8_t> same(1027, fill);
        for (size_t n : {8u, 9u, 16u, 1024u, 1027u})
            EXPECT_EQ(Crc32(same.data(), n), host::DataCrc(same.data(), n)) << int(fill) << " x " << n;
    }
}

TEST(DataHeader, GreetingOfAFreshServerIsExact) {
    DataServerRecord* rec = new DataServerRecord;
    DataServerRecordClear(rec);
    DataConnection c;
    DataMessageHeader h;
    DataAckHeader(rec, &c, &h, 0);
    uint8_t bytes[DataHeaderBytes];
    DataHeaderEncode(&h, bytes);
    const uint32_t expected[7] = {0x30F, 0x00028000, 0, 0xFFFFFFFF, 0, 0, 0x0002830F};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(GetU32(bytes + 4 * i), expected[i]) << i;
    // The host's own codec builds the same bytes.
    std::vector<uint8_t> mine = host::DataEncode(0x30F, 40 << 12, 0, 0xFFFFFFFF, 0, {});
    EXPECT_EQ(0, std::memcmp(mine.data(), bytes, DataHeaderBytes));
    delete rec;
}

// Feeds bytes through the framing, answers the messages completed.
std::vector<DataMessageHeader> Feed(DataConnection* c, const std::vector<uint8_t>& bytes, size_t piece = 1) {
    std::vector<DataMessageHeader> out;
    size_t at = 0;
    while (at < bytes.size()) {
        int32_t n = int32_t(std::min(piece, bytes.size() - at));
        bool complete = false;
        int32_t took = DataFrameFeed(c, bytes.data() + at, n, &complete);
        EXPECT_GT(took, 0);
        at += size_t(took);
        if (complete) out.push_back(c->message);
    }
    return out;
}

struct FramingTest : ::testing::Test {
    DataConnection c;
    void SetUp() override {
        DataConnectionAllocate(&c);
        DataConnectionReset(&c, -1, 0);
    }
    void TearDown() override { DataConnectionFree(&c); }
};

TEST_F(FramingTest, MessagesSplitAnywhereAreReassembled) {
    std::vector<float> block(1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = float(i) * 0.5f;
    std::vector<uint8_t> stream = host::DataEncode(0x301, 2, 7, 0, 3, host::FloatBytes(block));
    std::vector<uint8_t> ack = host::DataEncode(0x30F, 40 << 12, 0, 0xFFFFFFFF, 9, {});
    stream.insert(stream.end(), ack.begin(), ack.end());
    for (size_t piece : {1u, 5u, 28u, 4096u}) {
        DataConnectionReset(&c, -1, 0);
        auto got = Feed(&c, stream, piece);
        ASSERT_EQ(got.size(), 2u) << piece;
        EXPECT_EQ(got[0].sequence, 7u);
        EXPECT_EQ(got[0].payloadLength, 4100u);
        EXPECT_EQ(got[1].type, 0x30Fu);
        EXPECT_EQ(got[1].ack, 9u);
    }
}

TEST_F(FramingTest, BadCheckWordRealignsOnTheNextTypeWord) {
    // Four stray bytes, then a valid header: the scan finds the type word.
    std::vector<uint8_t> ack = host::DataEncode(0x30F, 0, 0, 0xFFFFFFFF, 5, {});
    std::vector<uint8_t> stream = {0xAA, 0xBB, 0xCC, 0xDD};
    stream.insert(stream.end(), ack.begin(), ack.end());
    auto got = Feed(&c, stream, 32);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ack, 5u);

    // Bytes 5 to 7 are 03 00 00: realigned to start at byte 4, completed by
    // the next four bytes.
    DataConnectionReset(&c, -1, 0);
    std::vector<uint8_t> junk = {1, 2, 3, 4};
    std::vector<uint8_t> msg = host::DataEncode(0x30F, 0, 0, 0xFFFFFFFF, 6, {});
    junk.insert(junk.end(), msg.begin(), msg.end());
    bool complete = false;
    EXPECT_EQ(DataFrameFeed(&c, junk.data(), 28, &complete), 28);
    EXPECT_FALSE(complete);
    EXPECT_EQ(c.headerHeld, 24);
    EXPECT_EQ(DataFrameMissing(&c), 4);
    EXPECT_EQ(DataFrameFeed(&c, junk.data() + 28, 4, &complete), 4);
    ASSERT_TRUE(complete);
    EXPECT_EQ(c.message.ack, 6u);

    // No type word anywhere: the last four bytes are kept.
    DataConnectionReset(&c, -1, 0);
    std::vector<uint8_t> noise(28, 0x55);
    EXPECT_EQ(DataFrameFeed(&c, noise.data(), 28, &complete), 28);
    EXPECT_EQ(c.headerHeld, 4);
}

TEST_F(FramingTest, BadPayloadLengthOrCrcDropsTheMessage) {
    struct Case {
        uint32_t length;
        const char* what;
    } cases[] = {{8200, "too long"}, {10, "not a multiple of 4"}};
    for (const Case& k : cases) {
        DataConnectionReset(&c, -1, 0);
        // A header with that length, then a valid acknowledgement: the first
        // header is discarded and the acknowledgement still parses.
        uint32_t w[6] = {0x301, 0, 1, 0, 0, k.length};
        std::vector<uint8_t> bad(28);
        uint32_t x = 0xFFFFFFFF;
        for (int i = 0; i < 6; ++i) {
            PutU32(bad.data() + 4 * i, w[i]);
            x ^= w[i];
        }
        PutU32(bad.data() + 24, x);
        std::vector<uint8_t> ack = host::DataEncode(0x30F, 0, 0, 0xFFFFFFFF, 8, {});
        bad.insert(bad.end(), ack.begin(), ack.end());
        auto got = Feed(&c, bad, 7);
        ASSERT_EQ(got.size(), 1u) << k.what;
        EXPECT_EQ(got[0].ack, 8u) << k.what;
    }
    DataConnectionReset(&c, -1, 0);
    std::vector<uint8_t> corrupt = host::DataEncode(0x301, 0, 1, 0, 0, host::FloatBytes({1, 2, 3}), true);
    EXPECT_TRUE(Feed(&c, corrupt, 9).empty());
    // A payload of exactly the CRC word of nothing (0) is a valid message.
    DataConnectionReset(&c, -1, 0);
    std::vector<uint8_t> four = host::DataEncode(0x301, 0, 1, 0, 0, {});
    four[20] = 4;
    PutU32(four.data() + 24, GetU32(four.data() + 24) ^ 4);
    four.insert(four.end(), {0, 0, 0, 0});
    auto got = Feed(&c, four);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(DataMessageDataBytes(&got[0]), 4);
}

TEST(DataMessage, DataLengthOfHalves) {
    DataMessageHeader h{};
    h.payloadLength = 8 * 4 + 4;
    h.word1 = DataHalvesBit;
    EXPECT_EQ(DataMessageDataBytes(&h), 16);
    // An odd number of floats cannot be split into two halves.
    h.payloadLength = 7 * 4 + 4;
    EXPECT_EQ(DataMessageDataBytes(&h), -1);
    h.word1 = 0;
    EXPECT_EQ(DataMessageDataBytes(&h), 28);
    h.payloadLength = 0;
    EXPECT_EQ(DataMessageDataBytes(&h), 0);
}

}  // namespace

// The status and statistics blocks as the host reads them from a running server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/Wire.h"
#include "tests/host/HostClient.h"

namespace {

// Reads four bytes without a bounds check, so callers first assert the payload's size; the last
// word of a 400-byte block is at offset 396.
uint32_t WordAt(const host::Reply& r, size_t offset) {
    return GetU32(r.payload.data() + offset);
}

// The order of the commands matters: the status block is read while nothing has gone wrong yet,
// then two kinds of bad command are sent, and the counters read afterwards must show exactly those
// and the handshake.
TEST(StatisticsE2E, CountersAndStatusBlockOverTheConnection) {
    uint16_t port = host::FreePortPair();
    host::ServerProcess server;
    ASSERT_TRUE(server.Start(VEXUM_SIM_PATH, {std::to_string(port), "-q"}));
    host::Connection c;
    ASSERT_TRUE(c.Connect(port));
    int32_t status = -1;
    ASSERT_TRUE(c.Handshake(&status));
    ASSERT_EQ(status, 0);

    host::Reply r;
    host::Command readStatus;
    readStatus.code = 0x55AAF001;
    readStatus.requestId = 11;
    ASSERT_TRUE(c.Transact(readStatus, &r));
    EXPECT_EQ(r.code, 0x55AAF001u);
    EXPECT_EQ(r.requestId, 11u);
    EXPECT_EQ(r.status, 1u);
    ASSERT_EQ(r.payload.size(), 400u);
    EXPECT_EQ(WordAt(r, 0), 0xFFFFFFu);  // the simulation build's serial number
    EXPECT_EQ(WordAt(r, 24), 4u);
    // Offsets 0 and 24 were checked above; every other word must still be zero.
    for (size_t offset = 4; offset < 400; offset += 4) {
        if (offset != 24) {
            EXPECT_EQ(WordAt(r, offset), 0u) << offset;
        }
    }

    // Two commands of a class that no handler serves.
    host::Command unserved;
    unserved.code = 0x12345000;
    for (uint32_t id = 1; id <= 2; ++id) {
        unserved.requestId = id;
        ASSERT_TRUE(c.Transact(unserved, &r));
        EXPECT_EQ(r.code, 0u);
        EXPECT_EQ(r.requestId, id);
    }
    // One payload longer than the command buffer takes.
    host::Command overLong;
    overLong.code = 0x55AAF002;
    overLong.requestId = 3;
    // One byte over 1 MiB (1048576). That the next command is answered too shows the payload was
    // consumed whole.
    overLong.payload.assign(1048577, 0x5A);
    ASSERT_TRUE(c.Transact(overLong, &r));
    EXPECT_EQ(r.requestId, 3u);

    host::Command readStatistics;
    readStatistics.code = 0x55AAF023;
    readStatistics.requestId = 4;
    ASSERT_TRUE(c.Transact(readStatistics, &r));
    EXPECT_EQ(r.status, 1u);
    ASSERT_EQ(r.payload.size(), 280u);
    // The last three words, offsets 268 to 276, are not compared.
    for (size_t offset = 0; offset < 268; offset += 4) {
        uint32_t expected = 0;
        if (offset == 140) expected = 1;  // the handshake that succeeded
        // One over-long payload gives 1 here, and the two unserved commands give 2 in the next
        // word.
        if (offset == 168) expected = 1;
        if (offset == 172) expected = 2;
        EXPECT_EQ(WordAt(r, offset), expected) << offset;
    }

    host::Command clear;
    clear.code = 0x55AAF038;
    clear.requestId = 5;
    ASSERT_TRUE(c.Transact(clear, &r));
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.payload.size(), 0u);
    ASSERT_TRUE(c.Transact(readStatistics, &r));
    ASSERT_EQ(r.payload.size(), 280u);
    // The handshake's count at 140 is cleared too, and neither the clear nor this read adds to a
    // counter.
    for (size_t offset = 0; offset < 268; offset += 4) EXPECT_EQ(WordAt(r, offset), 0u) << offset;

    // Close before waiting: the server exits, with 1, once its connection ends.
    c.Close();
    EXPECT_EQ(server.Wait(), 1);
}

}  // namespace

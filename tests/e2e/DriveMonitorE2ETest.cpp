// The drive-monitor commands over the connection of a running server that
// runs no mode: the limits and the snapshot, and an arming that no mode takes
// up answers 0 and leaves the snapshot untouched.
#include <gtest/gtest.h>

#include <string>

#include "core/Wire.h"
#include "tests/host/HostClient.h"

namespace {

TEST(DriveMonitorE2E, CommandsWithoutARunningMode) {
    uint16_t port = host::FreePortPair();
    host::ServerProcess server;
    ASSERT_TRUE(server.Start(VEXUM_DT_PATH, {std::to_string(port), "-q"}));
    host::Connection c;
    ASSERT_TRUE(c.Connect(port));
    int32_t status = -1;
    ASSERT_TRUE(c.Handshake(&status));
    ASSERT_EQ(status, 0);

    host::Reply r;
    host::Command limits;
    limits.code = 0x55AAF03B;
    limits.requestId = 1;
    for (int ch = 0; ch < 4; ++ch) {
        limits.Word(3 + ch, 3);
        limits.Float(7 + ch, 0.5f);
        limits.Float(11 + ch, 1.0f);
    }
    ASSERT_TRUE(c.Transact(limits, &r));
    EXPECT_EQ(r.code, 0x55AAF03Bu);
    EXPECT_EQ(r.requestId, 1u);
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(r.payload.empty());

    host::Command arm;
    arm.code = 0x55AAF03C;
    arm.requestId = 2;
    const float schedule[11] = {1, 1, 1, 10, 0.1f, -20, -40, 20, 200, 1000, 2000};
    for (int k = 0; k < 11; ++k) arm.Float(3 + k, schedule[k]);
    arm.Word(14, 2);
    arm.Word(15, 4);
    ASSERT_TRUE(c.Transact(arm, &r));
    EXPECT_EQ(r.code, 0x55AAF03Cu);
    EXPECT_EQ(r.status, 0u);  // no mode took it up

    host::Command read;
    read.code = 0x55AAF03D;
    read.requestId = 3;
    ASSERT_TRUE(c.Transact(read, &r));
    EXPECT_EQ(r.status, 1u);
    ASSERT_EQ(r.payload.size(), 36u);
    for (size_t offset = 0; offset < 36; offset += 4) EXPECT_EQ(GetU32(r.payload.data() + offset), 0u) << offset;

    for (uint32_t code = 0x55AAF03E; code <= 0x55AAF043; ++code) {
        host::Command request;
        request.code = code;
        request.requestId = code & 0xFF;
        ASSERT_TRUE(c.Transact(request, &r));
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.requestId, code & 0xFF);
        EXPECT_EQ(r.status, 0u);
        EXPECT_TRUE(r.payload.empty());
    }
    c.Close();
    EXPECT_EQ(server.Wait(), 1);
}

}  // namespace

// The data connection of the real program: the greeting on the data port and
// the record-stream commands on the command connection.
#include <gtest/gtest.h>

#include "tests/host/DataHost.h"
#include "tests/host/HostClient.h"

namespace {

TEST(DataConnectionE2E, GreetingAndRecordStreamCommands) {
    uint16_t port = host::FreePortPair();
    ASSERT_NE(port, 0);
    host::ServerProcess server;
    ASSERT_TRUE(server.Start(VEXUM_DT_PATH, {std::to_string(port), "-q"}));
    host::Connection cmd;
    ASSERT_TRUE(cmd.Connect(port));
    int32_t status = -1;
    ASSERT_TRUE(cmd.Handshake(&status));

    host::DataLink data;
    ASSERT_TRUE(data.Connect(uint16_t(port + 5)));
    host::DataFrame g;
    ASSERT_TRUE(data.Read(&g, 5000));
    const uint32_t expected[7] = {0x30F, 0x00028000, 0, 0xFFFFFFFF, 0, 0, 0x0002830F};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(g.word[i], expected[i]) << i;

    struct Case {
        uint32_t code, status;
    } cases[] = {{0x55AAF01D, 1}, {0x55AAF01F, 0}, {0x55AAF020, 0}, {0x55AAF021, 0}};
    for (const Case& k : cases) {
        host::Command c;
        c.code = k.code;
        c.requestId = 7;
        if (k.code == 0x55AAF01D) c.Word(6, 1).Word(10, 1);
        host::Reply r;
        ASSERT_TRUE(cmd.Transact(c, &r, 10000)) << std::hex << k.code;
        EXPECT_EQ(r.code, k.code);
        EXPECT_EQ(r.requestId, 7u);
        EXPECT_EQ(r.length, 0u);
        EXPECT_EQ(r.status, k.status) << std::hex << k.code;
    }
    // A reset from the host is acknowledged at once.
    ASSERT_TRUE(data.Send(host::DataEncode(0x302, 40 << 12, 33, 0, 0, host::IntBytes({0, 0, 0, 0, 0}))));
    host::DataFrame a;
    // A keep-alive (acknowledging nothing yet) may come first on a slow machine.
    do {
        ASSERT_TRUE(data.Read(&a, 5000));
    } while (a.Type() == 0x30F && a.Ack() == 0);
    EXPECT_EQ(a.Type(), 0x30Fu);
    EXPECT_EQ(a.Ack(), 33u);

    cmd.Close();
    EXPECT_EQ(server.Wait(20000), 1);
    // The data connection ends with the process.
    int left = 100;
    while (left-- > 0 && data.Read(&a, 2000)) {
    }
    EXPECT_GT(left, 0);
}

}  // namespace

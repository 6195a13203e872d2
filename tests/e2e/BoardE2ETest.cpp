// vexum_dt opens the board the handshake names: a board that opens keeps the
// connection; one that does not ends it with its messages and exit code 255.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/HostClient.h"

namespace {

// Each line in order somewhere in text.
::testing::AssertionResult LinesInOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& l : lines) {
        size_t p = text.find(l, at);
        if (p == std::string::npos) return ::testing::AssertionFailure() << "missing \"" << l << "\" in:\n" << text;
        at = p + l.size();
    }
    return ::testing::AssertionSuccess();
}

TEST(BoardE2E, HandshakeOpensTheNamedBoardOrEndsWithItsMessages) {
    const std::string unknown = "Error 2561 = No board of that name is installed\n";
    struct Case {
        const char* daq;
        const char* name;
        uint32_t magic;
        int32_t handshakeStatus;
        bool closedByServer;
        int exitCode;
        std::vector<std::string> stderrLines;
    } cases[] = {
        // The handshake's identification fails first, then the opening.
        {"boards=VX0", "NOPE", 0xEE3E, 0x1A01, true, 255, {unknown, "olDaInitialize Error: 2561\n", unknown}},
        // Identified, but without its input the board cannot serve.
        {"fail=subsystem.in:0x0A03:0", "VX0", 0xEE3E, 0, true, 255,
         {"olDaGetDASS(hAdc) Error: 2563\n", "Error 2563 = The board has no such subsystem\n"}},
        // A bad handshake keeps its own exit code; the board still fails to open.
        {"boards=VX0", "VX0", 0x1234, 16, true, 16, {"olDaInitialize Error: 2561\n", unknown}},
        {"boards=VX0", "VX0", 0xEE3E, 0, false, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.daq) + " / " + c.name);
        uint16_t port = host::FreePortPair();
        host::ServerProcess server;
        ASSERT_TRUE(server.Start(VEXUM_DT_PATH, {std::to_string(port), "-q"}, {{"VEXUM_DAQ", c.daq}}));
        host::Connection conn;
        ASSERT_TRUE(conn.Connect(port));
        int32_t status = -1;
        ASSERT_TRUE(conn.Handshake(&status, c.magic, c.name, c.magic == 0xEE3E));
        EXPECT_EQ(status, c.handshakeStatus);
        if (c.closedByServer) {
            EXPECT_TRUE(conn.WaitClosed(30000));
        } else {
            // Served: a command is answered.
            host::Command cmd;
            cmd.code = 0x55AAF001;
            cmd.requestId = 7;
            host::Reply r;
            EXPECT_TRUE(conn.Transact(cmd, &r));
            EXPECT_EQ(r.requestId, 7u);
        }
        conn.Close();
        EXPECT_EQ(server.Wait(), c.exitCode);
        std::string err = server.Stderr();
        EXPECT_TRUE(LinesInOrder(err, c.stderrLines));
        if (c.stderrLines.empty()) {
            EXPECT_EQ(err.find("Error"), std::string::npos) << err;
        }
    }
}

}  // namespace

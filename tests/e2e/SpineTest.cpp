// The server's life seen from the host: start-up, handshake, command framing,
// dispatch, disconnect, signals and port clashes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/HostClient.h"

namespace {

int ListenOn(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    return s;
}

struct Spine : ::testing::TestWithParam<const char*> {
    host::ServerProcess server;
    host::Connection conn;
    uint16_t port = 0;

    void StartServer(std::vector<std::string> extra = {}) {
        port = host::FreePortPair();
        ASSERT_NE(port, 0);
        extra.push_back(std::to_string(port));
        ASSERT_TRUE(server.Start(GetParam(), extra));
    }
    void Connect() {
        StartServer();
        ASSERT_TRUE(conn.Connect(port));
        int32_t status = -1;
        ASSERT_TRUE(conn.Handshake(&status));
        ASSERT_EQ(status, 0);
    }
};

TEST_P(Spine, DispatchesByClassAndExitsOneWhenTheHostLeaves) {
    Connect();
    struct Case {
        uint32_t code;
        uint32_t replyCode;
    } cases[] = {
        {0x12345000u, 0},            // no handler serves the class
        {0x55AA1FFFu, 0},            // a mode handler does not know the code
        {0x55AA5010u, 0},            // beyond the system check's codes
        {0x55AAF011u, 0xFFFFFFFFu},  // the general handler does not know it
        {0x00FFA123u, 0xFFFFFFFFu},
        {0x55AAF000u, 0x55AAF000u},  // stop broadcast: answered once, by the general handler
    };
    uint32_t id = 100;
    for (auto& c : cases) {
        host::Command cmd;
        cmd.code = c.code;
        cmd.requestId = ++id;
        host::Reply r;
        ASSERT_TRUE(conn.Transact(cmd, &r)) << std::hex << c.code;
        EXPECT_EQ(r.code, c.replyCode) << std::hex << c.code;
        EXPECT_EQ(r.requestId, id);
        EXPECT_EQ(r.length, 0u);
        EXPECT_EQ(r.status, 0u);
    }
    conn.Close();
    EXPECT_EQ(server.Wait(), 1);
}

TEST_P(Spine, BothMagicsAreGoodAndTheReversedOneIsAnsweredSixteen) {
    struct Case {
        uint32_t magic;
        int32_t status;
        int exitCode;
    } cases[] = {{0xEE3F, 0, 1}, {0x3EEE0000u, 16, 16}};
    for (auto& c : cases) {
        host::ServerProcess s;
        uint16_t p = host::FreePortPair();
        ASSERT_TRUE(s.Start(GetParam(), {std::to_string(p)}));
        host::Connection h;
        ASSERT_TRUE(h.Connect(p));
        int32_t status = -1;
        // After a bad magic the server sends its status without waiting for
        // the second part and never reads a command.
        ASSERT_TRUE(h.Handshake(&status, c.magic, "DT9837", c.status == 0));
        EXPECT_EQ(status, c.status);
        if (c.status != 0) {
            EXPECT_TRUE(h.WaitClosed(10000));
        }
        h.Close();
        EXPECT_EQ(s.Wait(), c.exitCode);
    }
}

TEST_P(Spine, AHandshakeCutShortEndsTheConnectionWithOne) {
    // A first part cut short gets no status; a second part cut short still
    // gets the status word (0), and no service starts.
    struct Case {
        size_t bytes;  // of the 48 handshake bytes the host sends before it stops sending
        bool statusSent;
    } cases[] = {{0, false}, {5, false}, {12 + 10, true}};
    for (const Case& c : cases) {
        host::ServerProcess s;
        uint16_t p = host::FreePortPair();
        ASSERT_TRUE(s.Start(GetParam(), {std::to_string(p)}));
        host::Connection h;
        ASSERT_TRUE(h.Connect(p));
        uint8_t handshake[48] = {0, 0, 0xEE, 0x3E};
        ASSERT_TRUE(h.SendRaw(handshake, c.bytes));
        shutdown(h.fd(), SHUT_WR);
        uint8_t status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(h.ReadExact(status, 4, 10000), c.statusSent) << c.bytes;
        if (c.statusSent) {
            EXPECT_EQ(GetI32(status), 0) << c.bytes;
        }
        EXPECT_TRUE(h.WaitClosed(10000)) << c.bytes;
        h.Close();
        EXPECT_EQ(s.Wait(), 1) << c.bytes;
    }
}

TEST_P(Spine, PayloadsUpToOneMebibyteAreReadAndLongerOnesDoNotBreakTheFraming) {
    Connect();
    for (size_t size : {size_t(1048576), size_t(1048577), size_t(3000000)}) {
        host::Command big;
        big.code = 0x12345000u;
        big.requestId = uint32_t(size);
        big.payload.assign(size, 0x5A);
        host::Reply r;
        ASSERT_TRUE(conn.Transact(big, &r)) << size;
        EXPECT_EQ(r.requestId, uint32_t(size));
        // The next header is read as a header.
        host::Command next;
        next.code = 0x55AAF011u;
        next.requestId = 7;
        ASSERT_TRUE(conn.Transact(next, &r)) << size;
        EXPECT_EQ(r.code, 0xFFFFFFFFu);
        EXPECT_EQ(r.requestId, 7u);
    }
    conn.Close();
    EXPECT_EQ(server.Wait(), 1);
}

TEST_P(Spine, AHeaderAndPayloadInManySmallSegmentsAreAssembled) {
    Connect();
    host::Command c;
    c.code = 0x55AAF011u;
    c.requestId = 42;
    c.payload.assign(300, 1);
    std::vector<uint8_t> bytes = host::EncodeHeader(c);
    bytes.insert(bytes.end(), c.payload.begin(), c.payload.end());
    ASSERT_TRUE(conn.SendSlowly(bytes.data(), bytes.size(), 7));
    host::Reply r;
    ASSERT_TRUE(conn.ReadReply(&r));
    EXPECT_EQ(r.code, 0xFFFFFFFFu);
    EXPECT_EQ(r.requestId, 42u);
    conn.Close();
    EXPECT_EQ(server.Wait(), 1);
}

// What a handler receives, seen through the host-file commands, which write
// the payload bytes they were given.
TEST_P(Spine, PayloadsReachTheHandlerWholeAndAnOverLongOneReachesItAsNothing) {
    char folder[] = "/tmp/vexum-spine-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/payloads.dat";
    Connect();
    auto fileCommand = [](uint32_t code, std::vector<uint8_t> payload) {
        host::Command c;
        c.code = code;
        c.requestId = code & 0xFFF;
        c.payload = std::move(payload);
        return c;
    };
    std::vector<uint8_t> path(file.begin(), file.end());
    path.push_back(0);
    host::Reply r;
    ASSERT_TRUE(conn.Transact(fileCommand(0x55AAF032u, path), &r));
    ASSERT_EQ(r.status, 1u);

    std::vector<uint8_t> expected;
    // The largest payload, sent at once.
    std::vector<uint8_t> full(1048576);
    for (size_t i = 0; i < full.size(); ++i) full[i] = uint8_t(i * 7 + 3);
    ASSERT_TRUE(conn.Transact(fileCommand(0x55AAF033u, full), &r));
    EXPECT_EQ(r.status, 1048576u);
    expected.insert(expected.end(), full.begin(), full.end());
    // One byte too many: counted, never read, and the handler gets no bytes;
    // the append fails (-1), and with it the file's total.
    std::vector<uint8_t> tooLong(1048577, 0xEE);
    ASSERT_TRUE(conn.Transact(fileCommand(0x55AAF033u, tooLong), &r));
    EXPECT_EQ(r.code, 0x55AAF033u);
    EXPECT_EQ(r.status, 0xFFFFFFFFu);
    // Header and payload in segments of 7 bytes: assembled before the handler runs.
    std::vector<uint8_t> pieces(3000);
    for (size_t i = 0; i < pieces.size(); ++i) pieces[i] = uint8_t(255 - i % 251);
    host::Command slow = fileCommand(0x55AAF033u, pieces);
    std::vector<uint8_t> bytes = host::EncodeHeader(slow);
    bytes.insert(bytes.end(), pieces.begin(), pieces.end());
    ASSERT_TRUE(conn.SendSlowly(bytes.data(), bytes.size(), 7));
    ASSERT_TRUE(conn.ReadReply(&r));
    EXPECT_EQ(r.status, 3000u);
    expected.insert(expected.end(), pieces.begin(), pieces.end());

    ASSERT_TRUE(conn.Transact(fileCommand(0x55AAF034u, {}), &r));
    EXPECT_EQ(r.status, 0xFFFFFFFFu) << "the total after a failed append";
    conn.Close();
    EXPECT_EQ(server.Wait(), 1);

    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "the file does not hold the payloads as sent";
    std::remove(file.c_str());
    rmdir(folder);
}

// The exit code only: which way the connection ended (a short header, not a
// close) is read from the statistics counters in CommandLoopTest, since the
// process is gone once its one connection has ended.
TEST_P(Spine, AHostThatLeavesMidHeaderEndsTheServerWithOne) {
    Connect();
    uint8_t partial[20] = {};
    ASSERT_TRUE(conn.SendRaw(partial, sizeof partial));
    conn.Close();
    EXPECT_EQ(server.Wait(), 1);
}

TEST_P(Spine, InterruptOrTerminationEndsTheServerWithOne) {
    struct Case {
        int sig;
        bool connected;
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}, {SIGTERM, true}};
    for (auto& c : cases) {
        host::ServerProcess s;
        uint16_t p = host::FreePortPair();
        ASSERT_TRUE(s.Start(GetParam(), {std::to_string(p)}));
        host::Connection h;
        if (c.connected) {
            ASSERT_TRUE(h.Connect(p));
            int32_t status = -1;
            ASSERT_TRUE(h.Handshake(&status));
        } else {
            // Still waiting in accept. The data listener listens only after
            // the signal handlers are in place, so a connection to it (which
            // nobody accepts) shows the server is that far without betting
            // on how fast it starts.
            ASSERT_TRUE(h.Connect(uint16_t(p + 5)));
        }
        s.Signal(c.sig);
        EXPECT_EQ(s.Wait(), 1) << c.sig << (c.connected ? " serving" : " in accept");
    }
}

TEST_P(Spine, APortThatIsTakenEndsTheServerBeforeItListens) {
    struct Case {
        int offset;
        int code;
    } cases[] = {{0, 22}, {5, 24}};
    for (auto& c : cases) {
        uint16_t p = host::FreePortPair();
        int holder = ListenOn(uint16_t(p + c.offset));
        ASSERT_GE(holder, 0);
        host::ServerProcess s;
        ASSERT_TRUE(s.Start(GetParam(), {std::to_string(p)}));
        EXPECT_EQ(s.Wait(), c.code);
        close(holder);
    }
}

TEST(SpineDefaults, WithoutAPortArgumentItListensOn1998And2003) {
    host::ServerProcess server;
    host::Connection conn;
    int a = ListenOn(1998), b = ListenOn(2003);
    bool free = a >= 0 && b >= 0;
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (!free) GTEST_SKIP() << "ports 1998/2003 are in use on this machine";
    ASSERT_TRUE(server.Start(VEXUM_SIM_PATH, {"-q"}));
    // The fixed ports are shared with everything else on this machine: a
    // program that takes one between the check above and the bind makes the
    // server end with 22 or 24, and says nothing about the defaults.
    bool connected = conn.Connect(1998);
    host::Connection data;
    bool dataConnected = connected && data.Connect(2003);
    data.Close();
    int32_t status = -1;
    bool greeted = dataConnected && conn.Handshake(&status);
    conn.Close();
    int exitCode = server.Wait();
    if (exitCode == 22 || exitCode == 24) GTEST_SKIP() << "port 1998 or 2003 was taken meanwhile";
    EXPECT_TRUE(connected);
    EXPECT_TRUE(dataConnected);
    ASSERT_TRUE(greeted);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exitCode, 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, Spine, ::testing::Values(VEXUM_DT_PATH, VEXUM_SIM_PATH),
                         [](const auto& info) { return std::string(info.index == 0 ? "dt" : "sim"); });

}  // namespace

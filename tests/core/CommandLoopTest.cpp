// The command loop on one end of a local stream socket, the test as the host
// on the other: how a connection ends, read from the statistics block as the
// host would read it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/CommandConnection.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"

namespace {

constexpr size_t PeerClosedOffset = 160;
constexpr size_t ShortHeaderOffset = 164;

uint32_t Counter(size_t offset) {
    uint8_t out[NetworkStatisticsBytes];
    StatisticsSerialise(out);
    return GetU32(out + offset);
}

struct CommandLoopFixture : ::testing::Test {
    int host = -1;
    int server = -1;

    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        host = sv[0];
        server = sv[1];
        if (CommandBuffer == nullptr) CommandBuffer = static_cast<char*>(std::calloc(CommandBufferBytes, 1));
        ServerStatus.store(0);
        ConnectionError.store(0);
        StatisticsClear();
    }
    void TearDown() override {
        if (host >= 0) close(host);
        close(server);
        ServerStatus.store(0);
        ConnectionError.store(0);
        StatisticsClear();
    }
    void Send(const void* data, size_t n) const { ASSERT_EQ(send(host, data, n, MSG_NOSIGNAL), ssize_t(n)); }
};

// The host sends part of a header and goes: a short header is counted as one
// (statistics offset 164), a host that goes between commands as a close
// (offset 160), and either way the connection ends with ConnectionError 1.
TEST_F(CommandLoopFixture, AHostThatLeavesMidHeaderEndsTheConnection) {
    struct Case {
        size_t bytes;
        uint32_t shortHeaders, closes;
    } cases[] = {{0, 0, 1}, {1, 1, 0}, {20, 1, 0}, {75, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        TearDown();
        SetUp();
        uint8_t partial[CommandHeaderBytes] = {0x02, 0xF0, 0xAA, 0x55};
        if (c.bytes > 0) Send(partial, c.bytes);
        shutdown(host, SHUT_WR);
        CommandLoop(server);  // returns once the connection has ended
        EXPECT_EQ(ConnectionError.load(), 1);
        EXPECT_EQ(Counter(ShortHeaderOffset), c.shortHeaders);
        EXPECT_EQ(Counter(PeerClosedOffset), c.closes);
    }
}

// A header whose length is beyond the command buffer: what follows it is
// read and dropped; when it never comes, the drain gives up after the stall
// limit instead of holding the command loop.
TEST_F(CommandLoopFixture, ADrainThatStallsEndsTheConnection) {
    static char scratch[SendPieceBytes];
    // Everything announced arrives: the drain completes.
    std::thread writer([this] {
        static char bytes[300000];
        ssize_t at = 0;
        while (at < ssize_t(sizeof bytes)) {
            ssize_t n = send(host, bytes + at, sizeof bytes - size_t(at), MSG_NOSIGNAL);
            if (n <= 0) break;
            at += n;
        }
    });
    EXPECT_TRUE(CommandDrain(server, 300000, scratch, 5000000));
    writer.join();

    // 100 of 2,000,000 bytes, then nothing: the drain ends after the limit
    // (a short one here; the command loop uses the watchdog's 50 s).
    uint8_t some[100] = {};
    Send(some, sizeof some);
    EXPECT_FALSE(CommandDrain(server, 2000000, scratch, 300000));
    EXPECT_EQ(ConnectionError.load(), 0);  // the caller ends the connection
    EXPECT_EQ(Counter(PeerClosedOffset), 0u);

    // A host that closes part way is a close, as before.
    Send(some, sizeof some);
    shutdown(host, SHUT_WR);
    EXPECT_FALSE(CommandDrain(server, 2000000, scratch, 5000000));
    EXPECT_EQ(Counter(PeerClosedOffset), 1u);
}

}  // namespace

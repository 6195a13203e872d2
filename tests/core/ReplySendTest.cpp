/*
 * Drives Reply over local socket pairs and reads the other end, checking the 16-byte header, the
 * payload behind it, the piece sizes and what a failed send leaves in ConnectionError and the
 * statistics. A reader thread drains the peer while Reply runs, so a reply larger than the
 * socket's buffer does not block the test. ConnectionError is process-wide, so both tests reset it
 * before sending.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/CommandConnection.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"

namespace {

TEST(ReplySend, ALargeReplyArrivesWholeAndAClosedPeerEndsTheConnection) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<char> buffer(16 + 20000);
    // The first 16 bytes are room for the header; the pattern after them makes a lost or moved
    // piece show.
    for (size_t i = 16; i < buffer.size(); ++i) buffer[i] = char(i * 7);
    CommandHeader h{};
    h.code = 0x55AAF01Cu;
    h.requestId = 9;
    ConnectionError = 0;
    std::vector<char> got;
    std::thread reader([&] {
        char b[4096];
        // The socket stays open after the reply, so the loop has to stop on the byte count; one
        // more read would block.
        ssize_t n;
        while (got.size() < 20016 && (n = read(sv[1], b, sizeof b)) > 0) got.insert(got.end(), b, b + n);
    });
    Reply(sv[0], &h, buffer.data(), h.code, 20000, 20000);
    reader.join();
    ASSERT_EQ(got.size(), 20016u);
    EXPECT_EQ(GetU32(got.data()), 0x55AAF01Cu);
    EXPECT_EQ(GetU32(got.data() + 4), 9u);
    EXPECT_EQ(GetU32(got.data() + 8), 20000u);
    EXPECT_EQ(GetU32(got.data() + 12), 20000u);
    EXPECT_TRUE(std::equal(got.begin() + 16, got.end(), buffer.begin() + 16));
    EXPECT_EQ(ConnectionError.load(), 0);

    // The host has gone: the send fails without killing the process.
    close(sv[1]);
    StatisticsClear();
    // Writing to a closed stream peer raises SIGPIPE by default, which would end the whole test
    // program.
    Reply(sv[0], &h, buffer.data(), h.code, 20000, 0);
    EXPECT_EQ(ConnectionError.load(), 1);
    EXPECT_EQ(StatRead(StatSendError), 1u);
    close(sv[0]);
    ConnectionError = 0;

    // The teardown broadcast has no socket: nothing is sent.
    Reply(-1, &h, buffer.data(), h.code, 0, 0);
    EXPECT_EQ(ConnectionError.load(), 0);
}

TEST(ReplySend, AReplyGoesOutInPiecesOfAtMost8192Bytes) {
    // A packet socket keeps each send's bytes together, so the pieces show.
    struct Case {
        // The header counts towards the pieces: 20000 + 16 = 8192 + 8192 + 3632, and 8177 + 16 is
        // one byte more than a full piece.
        uint32_t payload;
        std::vector<size_t> pieces;
    } cases[] = {
        {20000, {8192, 8192, 3632}},
        {8176, {8192}},
        {8177, {8192, 1}},
        {0, {16}},
    };
    for (const Case& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        std::vector<char> buffer(16 + c.payload);
        CommandHeader h{};
        h.code = 0x55AAF01Cu;
        ConnectionError = 0;
        std::vector<size_t> got;
        size_t total = 0;
        std::thread reader([&] {
            std::vector<char> b(65536);
            while (total < 16 + c.payload) {
                ssize_t n = recv(sv[1], b.data(), b.size(), 0);
                if (n <= 0) break;
                got.push_back(size_t(n));
                total += size_t(n);
            }
        });
        Reply(sv[0], &h, buffer.data(), h.code, c.payload, 1);
        reader.join();
        close(sv[0]);
        close(sv[1]);
        EXPECT_EQ(got, c.pieces) << c.payload;
        EXPECT_EQ(ConnectionError.load(), 0);
    }
}

}  // namespace

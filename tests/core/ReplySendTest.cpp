#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/CommandConnection.h"
#include "core/Server.h"
#include "core/Status.h"
#include "core/Wire.h"

namespace {

TEST(ReplySend, ALargeReplyArrivesWholeAndAClosedPeerEndsTheConnection) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<char> buffer(16 + 20000);
    for (size_t i = 16; i < buffer.size(); ++i) buffer[i] = char(i * 7);
    CommandHeader h{};
    h.code = 0x55AAF01Cu;
    h.requestId = 9;
    ConnectionError = 0;
    std::vector<char> got;
    std::thread reader([&] {
        char b[4096];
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
    Reply(sv[0], &h, buffer.data(), h.code, 20000, 0);
    EXPECT_EQ(ConnectionError.load(), 1);
    EXPECT_EQ(StatRead(StatSendError), 1u);
    close(sv[0]);
    ConnectionError = 0;

    // The teardown broadcast has no socket: nothing is sent.
    Reply(-1, &h, buffer.data(), h.code, 0, 0);
    EXPECT_EQ(ConnectionError.load(), 0);
}

}  // namespace

// The network watchdog while the server serves a command: the time it takes
// does not count, so a host waiting for the answer to its own command is
// never taken for a silent one. Stream time is stood in for by the packets'
// tick counts, so a minute of it passes at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandConnection.h"
#include "core/FaultLatch.h"
#include "core/NetworkWatchdog.h"
#include "core/Process.h"
#include "core/Status.h"

namespace {

constexpr uint32_t Second = 83333250u;

class WatchdogServing : public testing::Test {
protected:
    void SetUp() override {
        ConnectionError = 0;
        WatchdogAccumulator = 0;
        FaultFlags = 0;
        StatisticsClear();
    }
    void TearDown() override {
        WatchdogCommandEnds();
        ConnectionError = 0;
        WatchdogAccumulator = 0;
        FaultFlags = 0;
    }

    // Seconds of stream, one packet a second, as an I/O thread feeds them:
    // the largest answer.
    static int Stream(int seconds) {
        int warn = 0;
        for (int s = 0; s < seconds; ++s) warn = std::max(warn, NetworkWatchdog(Second));
        return warn;
    }
};

TEST_F(WatchdogServing, TheTimeACommandIsServedDoesNotCountAndTheSilenceAfterItDoes) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Stream(40), 0);  // the host silent for 40 s
    WatchdogCommandBegins();   // then a command that takes two minutes
    EXPECT_EQ(Stream(120), 0) << "the watchdog warned while the server served a command";
    WatchdogCommandEnds();
    EXPECT_EQ(ConnectionError.load(), 0);
    EXPECT_EQ(StatRead(StatWatchdogTimeout), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The host's silence counts from the answer: 45 s of it is quiet, more
    // warns, more than 50 s times out.
    EXPECT_EQ(Stream(45), 0) << "the silence before the command or the time serving it counted";
    EXPECT_EQ(NetworkWatchdog(1), 1);
    testing::internal::CaptureStderr();
    Stream(5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Network watchdog timeout - resetting network connection\n");
    EXPECT_EQ(ConnectionError.load(), 2);
    EXPECT_EQ(StatRead(StatWatchdogTimeout), 1u);

    // A command that begins on a warning clears it: no warning while served.
    ConnectionError = 0;
    WatchdogCommandBegins();
    EXPECT_EQ(Stream(60), 0);
    WatchdogCommandEnds();
    EXPECT_EQ(StatRead(StatWatchdogTimeout), 1u);
}

// An I/O thread feeds the watchdog packet by packet (10 ms each) while the
// command thread serves commands of 60 s of stream with at most 20 s of
// silence between them: the warning bit never latches and nothing times out;
// without the server's serving time left out, each command would time out.
// Afterwards the silent host is timed out as before.
TEST_F(WatchdogServing, AnIOThreadFeedsItWhileTheCommandThreadServes) {
    constexpr uint32_t Packet = Second / 100;
    std::atomic<int64_t> granted{0}, fed{0};
    std::atomic<bool> quit{false};
    std::thread io([&] {
        while (!quit.load()) {
            if (fed.load() >= granted.load()) {
                std::this_thread::yield();
                continue;
            }
            if (NetworkWatchdog(Packet) == 1) FaultFlags.fetch_or(FaultWatchdog);
            fed.fetch_add(1);
        }
    });
    auto waitFed = [&](int64_t n) {
        while (fed.load() < n) std::this_thread::yield();
    };
    testing::internal::CaptureStderr();
    for (int command = 0; command < 20; ++command) {
        // The command comes in while the I/O thread may still be feeding
        // the silence before it, and is answered while it feeds the last
        // 10 s of the command.
        WatchdogCommandBegins();
        const int64_t served = granted.fetch_add(6000) + 6000;
        waitFed(served - 1000);
        WatchdogCommandEnds();
        granted.fetch_add(1000);  // 10 s of the host's silence
    }
    waitFed(granted.load());
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(FaultFlags.load() & FaultWatchdog, 0u) << "the warning latched while a command was served";
    EXPECT_EQ(StatRead(StatWatchdogTimeout), 0u);
    EXPECT_EQ(ConnectionError.load(), 0);
    EXPECT_EQ(quiet, "");

    // A last command answered, then the host falls silent: 50.01 s of
    // stream time it out once.
    WatchdogCommandBegins();
    WatchdogCommandEnds();
    testing::internal::CaptureStderr();
    granted.fetch_add(5001);
    waitFed(granted.load());
    quit = true;
    io.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Network watchdog timeout - resetting network connection\n");
    EXPECT_NE(FaultFlags.load() & FaultWatchdog, 0u);
    EXPECT_EQ(ConnectionError.load(), 2);
    EXPECT_EQ(StatRead(StatWatchdogTimeout), 1u);
}

// A host that sends a command and then takes none of its answer has gone
// silent all the same: once the answer's send stands for want of room, the
// watchdog counts again, and its time-out ends the send.
TEST_F(WatchdogServing, AHostThatLeavesItsAnswerUntakenIsTimedOut) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    struct timeval tenth{0, 100000};
    setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tenth, sizeof tenth);
    std::vector<char> buffer(16 + 1000000, 'x');
    CommandHeader h{};
    h.code = 0x55AAF01Cu;
    std::atomic<bool> done{false};
    std::thread io([&] {
        // A second of stream each millisecond, until the connection ends;
        // after 20 s of the clock it is ended by hand, so that a send that
        // never gives up fails the test rather than holding it.
        for (int k = 0; k < 20000 && !done.load() && ConnectionError.load() == 0; ++k) {
            if (NetworkWatchdog(Second) == 1) FaultFlags.fetch_or(FaultWatchdog);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!done.load() && ConnectionError.load() == 0) ConnectionError = 1;
    });
    testing::internal::CaptureStderr();
    WatchdogCommandBegins();
    Reply(sv[0], &h, buffer.data(), h.code, 1000000, 1);
    done = true;
    io.join();
    WatchdogCommandEnds();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Network watchdog timeout - resetting network connection\n");
    EXPECT_EQ(ConnectionError.load(), 2);
    EXPECT_EQ(StatRead(StatWatchdogTimeout), 1u);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace

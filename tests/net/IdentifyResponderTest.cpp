// The identify responder, started in-process on a free port (the server
// itself never starts it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Process.h"
#include "core/Status.h"
#include "net/IdentifyResponder.h"
#include "tests/host/FakeClockUnit.h"

namespace {

// Builds the text anew from the current Status on each call, so a caller wanting the old text must
// take it before changing Status.
std::string Identity() {
    char text[IdentifyTextBytes];
    int32_t n = IdentityText(text, IdentifyTextBytes);
    return std::string(text, size_t(n));
}

std::string Ask(host::FakeClockUnit& asker, uint16_t port, const std::vector<uint8_t>& query) {
    EXPECT_TRUE(asker.SendRaw(query.data(), query.size(), "127.0.0.1", port));
    std::vector<uint8_t> got;
    long n = asker.Receive(&got, nullptr, nullptr, 5000);
    return n < 0 ? std::string("<none>") : std::string(got.begin(), got.end());
}

TEST(IdentifyResponderTest, AnswersAnyDatagramWithTheIdentity) {
    OwnAddress.store(0xFFFFFFFFu);
    PeerAddress.store(0);
    Status.serialNumber.store(0x00ABCDEFu);
    // 41.25 is exact in binary and lies midway between 41.2 and 41.3; formatting to one decimal
    // rounds the tie to the even digit, hence 41.2 below.
    BoardMonitor.temperatures[0].store(41.25f);
    uint16_t port = host::FreeUdpPortOnBoth();
    IdentifyResponder.port = port;
    ASSERT_EQ(StartIdentifyResponder(&IdentifyResponder), 1);
    host::FakeClockUnit asker;
    ASSERT_TRUE(asker.Open("127.0.0.1", 0));

    const std::string tail = "IP Address: 255.255.255.255\r\nAvailable\r\nTemperature: 41.2 C";
    EXPECT_EQ(Ask(asker, port, {0x00}), Identity() + tail);
    EXPECT_EQ(Ask(asker, port, std::vector<uint8_t>(1500, 0xFF)), Identity() + tail);

    // The most significant byte is printed first: 0A.00.01.02 gives 10.0.1.2. A nonzero value also
    // replaces the "Available" line.
    PeerAddress.store(0x0A000102u);  // a host at 10.0.1.2 is connected
    BoardMonitor.temperatures[0].store(-3.0f);
    EXPECT_EQ(Ask(asker, port, {'?'}),
              Identity() + "IP Address: 255.255.255.255\r\nConnected to 10.0.1.2\r\nTemperature: -3.0 C");

    // The identity text is kept until a refresh is asked for.
    const std::string before = Identity();
    Status.serialNumber.store(0x00123456u);
    EXPECT_EQ(Ask(asker, port, {'?'}).substr(0, before.size()), before);
    // The next answer must carry the new serial number, which opens the identity text as eight hex
    // digits, zero-padded.
    IdentifyResponder.refresh.store(1);
    EXPECT_EQ(Ask(asker, port, {'?'}).substr(0, 8), "00123456");

    // The counter is compared with its value before the stop, since earlier tests may have raised
    // it.
    uint32_t timeouts = StatRead(StatIdentifyStopTimeout);
    StopIdentifyResponder(&IdentifyResponder);
    EXPECT_EQ(StatRead(StatIdentifyStopTimeout), timeouts);
    PeerAddress.store(0);
    BoardMonitor.temperatures[0].store(0.0f);
    Status.serialNumber.store(0);
}

// A port already taken leaves the service absent; stopping it then neither
// waits for a thread that is gone nor counts a time-out.
TEST(IdentifyResponderTest, PortTakenLeavesTheServiceAbsent) {
    host::FakeClockUnit holder;
    ASSERT_TRUE(holder.Open("127.0.0.1", 0));
    IdentifyResponderRecord r;
    r.port = holder.Port();
    // The start returns 1 even though the port is held, so its result does not tell whether the
    // service is answering.
    EXPECT_EQ(StartIdentifyResponder(&r), 1);
    uint32_t timeouts = StatRead(StatIdentifyStopTimeout);
    StopIdentifyResponder(&r);
    EXPECT_EQ(StatRead(StatIdentifyStopTimeout), timeouts);
}

TEST(IdentifyResponderTest, AnswerNeverExceeds2047Characters) {
    PeerAddress.store(0);
    std::string longIdentity(2100, 'x');
    char out[IdentifyTextBytes];
    int32_t n = IdentifyAnswer(out, longIdentity.data(), int32_t(longIdentity.size()));
    EXPECT_EQ(n, 2047);
    EXPECT_EQ(std::string(out, size_t(n)), std::string(2047, 'x'));
    std::string nearly(2030, 'y');
    n = IdentifyAnswer(out, nearly.data(), int32_t(nearly.size()));
    EXPECT_EQ(n, 2047);
    EXPECT_EQ(std::string(out, 2030 + 12), nearly + "IP Address: ");
}

}  // namespace

/*
 * Checks the data connection's send and receive rules by calling the protocol functions directly
 * with made-up sequences, clock values and messages; no frame crosses a socket. One fixture puts
 * slots in flight and examines time-outs, the round-trip estimate, the send window and the
 * in-order tracker. The other starts the data server so that the inbound store exists, then passes
 * messages through the length check, the store and the tracker in that order, tracking a sequence
 * only if its message was accepted. Sequence, tag and slot are tied together in these tests, so
 * the order in which a test sends its messages matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/Wire.h"
#include "net/DataServer.h"
#include "tests/host/DataHost.h"
#include "tests/net/TestListener.h"

namespace {

// gtest builds a new fixture for each test, so each starts from a reset connection. The expected
// figures rely on that: the estimate and the first time-out both start at 800000.
struct ProtocolTest : ::testing::Test {
    DataConnection c;
    void SetUp() override {
        DataConnectionAllocate(&c);
        DataConnectionReset(&c, -1, 0);
    }
    void TearDown() override { DataConnectionFree(&c); }
    // Clearing sent and retransmitted makes DataSlotTransmitted treat this as a first
    // transmission, even when a test uses the slot again. Calling DataSlotTransmitted directly
    // afterwards counts as a retransmission.
    void InFlight(int32_t s, uint32_t seq, uint32_t sentAt) {
        c.slot[s].inUse = true;
        c.slot[s].sequence = seq;
        c.slot[s].sent = false;
        c.slot[s].retransmitted = false;
        DataSlotTransmitted(&c, s, sentAt);
    }
};

// Each retransmission adds 200000 to the slot's time-out: 800000 becomes 1000000, and the sixth
// reaches the cap of 2000000, where the last two stay. The growth follows the number of
// transmissions, not the clock, which moves by only 1 each time.
TEST_F(ProtocolTest, RetransmissionTimeOutsGrowToTheirCap) {
    InFlight(0, 5, 1000);
    EXPECT_EQ(c.slot[0].timeout, 800000);
    std::vector<int32_t> timeouts;
    for (int k = 0; k < 8; ++k) {
        DataSlotTransmitted(&c, 0, 2000 + k);
        timeouts.push_back(c.slot[0].timeout);
        // Each transmission restarts the slot's clock.
        EXPECT_EQ(c.slot[0].sendTime, uint32_t(2000 + k));
    }
    EXPECT_EQ(timeouts, (std::vector<int32_t>{1000000, 1200000, 1400000, 1600000, 1800000, 2000000, 2000000, 2000000}));
    EXPECT_EQ(c.rto, 2000000);
    EXPECT_EQ(c.sendWindow, 1);  // halved with every retransmission
    EXPECT_TRUE(c.slot[0].retransmitted);
}

// The cases cover a value within the bounds, one below the floor of 200000 and one above the cap.
// InFlight clears the slot's flags each time, so no case inherits the longer time-out of a
// retransmission.
TEST_F(ProtocolTest, FirstSendTimeOutIsTheRtoWithinItsBounds) {
    struct Case {
        int32_t rto, cap, expected;
    } cases[] = {{800000, 2000000, 800000}, {5000, 2000000, 200000}, {3000000, 2500000, 2500000}};
    for (const Case& k : cases) {
        c.rto = k.rto;
        c.rtoCap = k.cap;
        InFlight(1, 9, 0);
        EXPECT_EQ(c.slot[1].timeout, k.expected) << k.rto;
    }
}

TEST_F(ProtocolTest, AcknowledgementReleasesUpToItsSequenceAndSamplesTheRoundTrip) {
    for (int s = 0; s < 4; ++s) InFlight(s, uint32_t(10 + s), 1000);
    // Set by hand, because a real retransmission through DataSlotTransmitted would also change the
    // slot's time-out and the send window, which the checks below depend on.
    c.slot[3].retransmitted = true;
    // Sequence 12 covers slots 0 to 2 and leaves 13 in flight. Three slots are released but just
    // one sample is taken, 5000 - 1000 = 4000; further samples would move the estimate past
    // 700500.
    DataProcessAck(&c, 12, 20, 5000);
    EXPECT_FALSE(c.slot[0].inUse);
    EXPECT_FALSE(c.slot[2].inUse);
    EXPECT_TRUE(c.slot[3].inUse);
    EXPECT_EQ(c.sendWindow, 20);
    // One sample of 4000: dev = |4000 - 800000|, est moves by an eighth.
    EXPECT_EQ(c.rttDeviation, 796000);
    EXPECT_EQ(c.rttEstimate, 800000 - 99500);
    EXPECT_EQ(c.rto, 796000 + 700500);  // dev + est

    // A retransmitted slot gives no sample; an acknowledgement of 0 is none.
    DataProcessAck(&c, 0, 40, 9000);
    EXPECT_TRUE(c.slot[3].inUse);
    DataProcessAck(&c, 13, 40, 9000);
    EXPECT_FALSE(c.slot[3].inUse);
    // Releasing slot 3 would have given a sample of 9000 - 1000 = 8000. With a retransmitted
    // packet nobody can tell which transmission was acknowledged, so the deviation must stay as it
    // was.
    EXPECT_EQ(c.rttDeviation, 796000);
}

// By signed 32-bit distance, 0 lies 0x7FFFFFFB ahead of 0x80000005 and would seem to acknowledge
// it. Zero therefore has to be ruled out before sequences are compared.
TEST_F(ProtocolTest, AcknowledgementOfZeroIsNotOneEvenFarIntoTheSequence) {
    InFlight(0, 0x80000005u, 0);
    DataProcessAck(&c, 0, 40, 10);
    EXPECT_TRUE(c.slot[0].inUse);
}

// The host's window is held between 1 and 40: 0 becomes 1, so one packet can still go out, and 200
// becomes 40.
TEST_F(ProtocolTest, AWindowOfZeroCannotStallTheSender) {
    InFlight(0, 3, 0);
    DataProcessAck(&c, 3, 0, 10);
    EXPECT_EQ(c.sendWindow, 1);
    InFlight(0, 4, 0);
    DataProcessAck(&c, 4, 200, 10);
    EXPECT_EQ(c.sendWindow, 40);
}

// The gap to the sample shrinks by an eighth each time, from 799000 to about 699125 after the
// first, so 200 samples close it. The tolerances leave room for rounding.
TEST_F(ProtocolTest, RoundTripEstimateConverges) {
    c.rtoCap = 2000000;
    for (int k = 0; k < 200; ++k) DataRttSample(&c, 1000);
    EXPECT_NEAR(c.rttEstimate, 1000, 10);
    EXPECT_LT(c.rttDeviation, 100);
    // The rto itself has no floor: here it ends far below 200000. That lower bound applies when a
    // slot's time-out is set at transmission.
    EXPECT_EQ(c.rto, c.rttEstimate + c.rttDeviation);
}

// The first sequence tracked becomes the base. 102 and 103 are only marked while 101 is missing;
// when 101 arrives, the highest moves over all three at once.
TEST_F(ProtocolTest, InOrderTrackerAdvancesOverMarkedSuccessorsOnly) {
    DataTrackSequence(&c, 100);
    EXPECT_EQ(c.highestInOrder, 100u);
    DataTrackSequence(&c, 102);
    DataTrackSequence(&c, 103);
    EXPECT_EQ(c.highestInOrder, 100u);
    DataTrackSequence(&c, 101);
    EXPECT_EQ(c.highestInOrder, 103u);
    // 256 or more ahead would alias a table entry: ignored.
    DataTrackSequence(&c, 103 + 256 + 1);
    // The ignored sequence was 360, which shares an entry with 104 in a table of 256 (360 - 256 =
    // 104). The real 104 must still count, and move the highest by just one.
    DataTrackSequence(&c, 104);
    EXPECT_EQ(c.highestInOrder, 104u);
    DataTrackSequence(&c, 50);  // old: ignored
    EXPECT_EQ(c.highestInOrder, 104u);
}

// Zero means "no acknowledgement", so a sum that wraps is moved on by one. 0xFFFFFF00 + 400 wraps
// to 0x90 and gives 0x91; 0xFFFFFE70 + 400 wraps to exactly 0 and gives 1.
TEST(DataSequence, ZeroIsNeverUsed) {
    EXPECT_EQ(DataSequenceNext(0xFFFFFFFFu), 1u);
    EXPECT_EQ(DataSequenceNext(7), 8u);
    EXPECT_EQ(DataSequenceAdvance(10, 400), 410u);
    EXPECT_EQ(DataSequenceAdvance(0xFFFFFF00u, 400), 0x91u);
    EXPECT_EQ(DataSequenceAdvance(0xFFFFFE70u, 400), 1u);
}

// 1024 samples at 4000 per second last 256000 microseconds, and 6144000 is 24 times that. 64
// samples at 48000 last about 1333, far too short to raise the cap above its minimum of 2000000. A
// rate of 0 also gives the minimum.
TEST(DataRtoCap, FollowsThePacketDuration) {
    DataServerRecord* rec = new DataServerRecord;
    DataServerRecordClear(rec);
    DataServerDefaults(rec, 48000);
    rec->RecordPacketLength.store(64);
    EXPECT_EQ(DataRtoCap(rec), 2000000);
    rec->RecordPacketLength.store(1024);
    rec->recordSampleRate.store(4000);
    EXPECT_EQ(DataRtoCap(rec), 6144000);
    rec->recordSampleRate.store(0);
    EXPECT_EQ(DataRtoCap(rec), 2000000);
    delete rec;
}

// The inbound store, driven message by message as the connection does.
struct InboundTest : ::testing::Test {
    DataServerRecord* rec = new DataServerRecord;
    DataConnection c;
    int listener = -1;

    void SetUp() override {
        DataServerRecordClear(rec);
        DataServerDefaults(rec, 48000);
        // One slot of 384 floats is enough, as these tests put no records into the ring.
        rec->RecordBufferLength = 384;
        rec->recordCapacity = 1;
        rec->RecordCount.store(1);
        uint16_t port;
        listener = TestListener(&port);
        ASSERT_GE(listener, 0);
        rec->listener.store(listener);
        // Started for the store it sets up. No test here connects a host, so messages reach the
        // store from the test thread alone, and the tests read its fields without taking
        // inboundMutex.
        ASSERT_EQ(StartDataServerThread(rec), 1);
        DataConnectionAllocate(&c);
        DataConnectionReset(&c, -1, 0);
    }
    void TearDown() override {
        // The thread has to end first: it uses both the listener and the record that are released
        // below.
        StopDataServerThread(rec);
        close(listener);
        DataConnectionFree(&c);
        delete rec;
    }
    // Returns whether the message was accepted. A refused one is not tracked, so highestInOrder
    // stays put and the same sequence can be sent again. The header's length counts four bytes
    // more than the data, or 0 for an empty message.
    bool Message(uint32_t type, uint32_t word1, uint32_t seq, uint32_t word3, const std::vector<uint8_t>& data) {
        DataMessageHeader h{type, word1, seq, word3, 0, data.empty() ? 0u : uint32_t(data.size() + 4), 0};
        int32_t bytes = DataMessageDataBytes(&h);
        if (bytes < 0) return false;
        bool ok = DataInboundMessage(rec, &c, &h, data.data(), bytes);
        if (ok) DataTrackSequence(&c, seq);
        return ok;
    }
    // Each sample's value is its position in the channel, so a block stored in the wrong slot
    // shows at once. The positions used here stay well below 2^24 and are exact as floats.
    static std::vector<float> Block(int tag, int n) {
        std::vector<float> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) v[size_t(i)] = float(tag + i);
        return v;
    }
};

// Channel 1 has 5000 samples: four blocks of 1024 and a last one of 904. Sequence 1000 + k carries
// tag (k - 1) * 1024, so 1003 brings 2048 into slot 2 whatever the order of arrival.
TEST_F(InboundTest, BlocksOutOfOrderLandAtTheirSlots) {
    ASSERT_TRUE(Message(0x302, 0, 1000, 77, host::IntBytes({0, 5000, 0, 0, 0})));
    EXPECT_EQ(rec->resetTag, 77);
    EXPECT_EQ(rec->channelLength[1], 5000);
    EXPECT_EQ(rec->streamed[1], 0);
    ASSERT_TRUE(Message(0x308, 1, 1001, 0, host::FloatBytes(Block(0, 1024))));
    EXPECT_EQ(rec->inboundFill.load(), 257);  // a resident channel: 256 + this block
    int order[] = {3, 2, 5, 4};
    for (int k : order) {
        int tag = (k - 1) * 1024;
        int n = k == 5 ? 5000 - 4096 : 1024;
        EXPECT_TRUE(Message(0x301, 1, uint32_t(1000 + k), uint32_t(tag), host::FloatBytes(Block(tag, n)))) << k;
    }
    for (int b = 0; b < 5; ++b) {
        EXPECT_EQ(rec->blockTag[b], b * 1024) << b;
        EXPECT_EQ(rec->inboundRing[b * 1024 + 1], float(b * 1024 + 1)) << b;
        EXPECT_EQ(rec->inboundRingSecondary[b * 1024 + 1], 0.0f);
    }
    // The short last block ends at 4096 + 903 = 4999.
    EXPECT_EQ(rec->blockPeak[4], 4999.0f);
    EXPECT_EQ(rec->blockTag[5], InboundTagReserved);
    EXPECT_EQ(rec->inboundFill.load(), 261);
    EXPECT_EQ(c.highestInOrder, 1005u);
    // Half the free slots, (1024 - 261) / 2 = 381, is more than the limit of 40.
    EXPECT_EQ(rec->advertisedWindow.load(), 40);
    // The same block again is accepted without storing; another tag in a
    // held slot is not.
    EXPECT_TRUE(Message(0x301 | 0x80, 1, 1003, 2048, host::FloatBytes(Block(2048, 1024))));
    EXPECT_FALSE(Message(0x301, 1, 1003, 3072, host::FloatBytes(Block(0, 1024))));
    EXPECT_EQ(rec->inboundFill.load(), 261);
}

// A streamed channel goes round the inbound ring: a block whose slot still
// holds an unconsumed block is refused (the host sends it again), and once the
// consumer has freed the slot the same block lands there. Nothing is lost or
// stored out of place across the end of the ring.
TEST_F(InboundTest, StreamedBlocksWaitForConsumedSlotsAcrossTheRingEnd) {
    // More than the 1024 * 1024 samples the ring holds, so the channel is streamed, and its fill
    // has no extra 256.
    const int32_t length = 2000000;
    const uint32_t S = 100;
    ASSERT_TRUE(Message(0x302, 0, S, 0, host::IntBytes({0, 0, 0, length, 0})));
    ASSERT_EQ(rec->streamed[3], 1);
    // The server acknowledges as it goes, so the host stays within its reach.
    auto send = [&](int k, uint32_t retransmit) {
        c.ackLastSent = c.highestInOrder;
        int32_t tag = k * 1024;
        uint32_t type = (k == 0 ? 0x308u : 0x301u) | retransmit;
        return Message(type, 3, S + 1 + uint32_t(k), uint32_t(tag), host::FloatBytes(Block(tag, 1024)));
    };
    for (int k = 0; k < 1024; ++k) ASSERT_TRUE(send(k, 0)) << k;
    EXPECT_EQ(rec->inboundFill.load(), 1024);
    // No slot is free, yet the advertised window does not go below 1.
    EXPECT_EQ(rec->advertisedWindow.load(), 1);
    // Block 1024 belongs in slot 0, which block 0 still holds.
    EXPECT_FALSE(send(1024, 0));
    EXPECT_EQ(rec->blockTag[0], 0);
    EXPECT_EQ(c.highestInOrder, S + 1024);
    // The consumer takes the first 100 blocks, as the replay buffer does.
    for (int b = 0; b < 100; ++b) {
        ASSERT_EQ(rec->blockTag[b], b * 1024);
        // The tag and the fill count change together: the tag frees the slot for a new block, and
        // the advertised window is worked out from the count.
        rec->blockTag[b] = InboundTagEmpty;
        rec->inboundFill.fetch_sub(1);
    }
    EXPECT_TRUE(send(1024, 0x80));
    for (int k = 1025; k < 1100; ++k) ASSERT_TRUE(send(k, 0)) << k;
    EXPECT_EQ(c.highestInOrder, S + 1100);
    for (int k = 1024; k < 1100; ++k) {
        int b = k - 1024;
        ASSERT_EQ(rec->blockTag[b], k * 1024) << k;
        ASSERT_EQ(rec->inboundRing[b * 1024 + 7], float(k * 1024 + 7)) << k;
    }
    for (int b = 76; b < 100; ++b) ASSERT_LT(rec->blockTag[b], 0) << b;  // consumed, nothing new yet
    for (int b = 100; b < 1024; ++b) ASSERT_EQ(rec->blockTag[b], b * 1024) << b;  // not yet consumed
    EXPECT_EQ(rec->inboundFill.load(), 1024 - 100 + 76);
    // 1000 slots are held, so half of the 24 free ones is advertised: 12.
    EXPECT_EQ(rec->advertisedWindow.load(), (1024 - 1000) / 2);
}

// Slots without a block carry negative tags, so a negative tag from the host must not be stored.
// The refused cases can share sequence 12 because a refusal leaves the tracker unchanged.
TEST_F(InboundTest, HostIndicesAndTagsAreBoundedOnBothSides) {
    ASSERT_TRUE(Message(0x302, 0, 10, 0, host::IntBytes({-5, 3000, 0, 0, 2000000})));
    EXPECT_EQ(rec->channelLength[0], 0);  // a negative length means no data
    EXPECT_EQ(rec->streamed[4], 1);
    ASSERT_TRUE(Message(0x308, 1, 11, 0, host::FloatBytes(Block(0, 1024))));
    auto block = host::FloatBytes(Block(0, 1024));
    struct Case {
        uint32_t word1, seq, tag;
        const char* what;
    } cases[] = {
        {1, 12, uint32_t(-1), "negative tag"},
        {1, 12, uint32_t(-2), "a sentinel as tag"},
        {1, 12, 2048, "block past the channel's end"},
        {2, 12, 1024, "another channel"},
        {1, 12 + 81, 1024, "sequence beyond the window"},
        {1, 11u - 81u, 1024, "sequence far behind"},
    };
    for (const Case& k : cases) EXPECT_FALSE(Message(0x301, k.word1, k.seq, k.tag, block)) << k.what;
    EXPECT_FALSE(Message(0x301, 1, 12, 1024, host::FloatBytes(Block(0, 1000)))) << "partial block not at the end";
    // 0x304: offsets outside the source and channels above 4 are refused.
    EXPECT_FALSE(Message(0x304, 1, 13, uint32_t(-4), block));
    // 262144 is the first offset past the source; its last sample is at 262143.
    EXPECT_FALSE(Message(0x304, 1, 13, 262144, block));
    EXPECT_FALSE(Message(0x304, 5, 13, 0, block));
    for (int32_t b = 2; b < rec->inboundBlockCount; ++b) ASSERT_LT(rec->blockTag[b], 0) << b;
}

TEST_F(InboundTest, ResidentSourceCollectsPeakEnergyAndRms) {
    ASSERT_TRUE(Message(0x302, 0, 1, 0, host::IntBytes({0, 0, 2048, 0, 0})));
    std::vector<float> a(1024, 0.5f), b(1024, -2.0f);
    std::vector<float> both = a;
    both.insert(both.end(), b.begin(), b.end());
    // With 0x800 in word 1 the payload is two halves, the first for source and the second for
    // sourceSecondary. Half of the 2048 samples are still to come, so the RMS stays 0.
    EXPECT_TRUE(Message(0x304, 2 | 0x800, 2, 0, host::FloatBytes(both)));
    EXPECT_DOUBLE_EQ(rec->sourceRms[2], 0.0);
    EXPECT_TRUE(Message(0x304, 2, 3, 1024, host::FloatBytes(b)));
    EXPECT_EQ(rec->source[2][0], 0.5f);
    EXPECT_EQ(rec->sourceSecondary[2][0], -2.0f);
    EXPECT_EQ(rec->sourceSecondary[2][1024], 0.0f);
    EXPECT_EQ(rec->sourcePeak[2], 2.0f);
    // Only the primary half counts: (256 + 4096) / 2048 = 2.125, whose root is about 1.458.
    EXPECT_DOUBLE_EQ(rec->sourceRms[2], std::sqrt((1024 * 0.25 + 1024 * 4.0) / 2048));
    // The tail of an offset near the end is cut to the source.
    EXPECT_TRUE(Message(0x304, 3, 4, 262144 - 10, host::FloatBytes(b)));
    EXPECT_EQ(rec->source[3][262143], -2.0f);
}

// Field data that is not a number, or infinite, is refused whole, in either
// half and by every message that carries it: nothing of the block is stored,
// its sequence is not accepted (the host sees it unacknowledged, as a bad
// block), and the same block with finite values is taken afterwards.
TEST_F(InboundTest, BlocksWithValuesThatAreNotFiniteAreRefusedWhole) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        uint32_t type;
        bool halves;
        size_t at;  // the bad value's index in the payload's floats
        float bad;
    } cases[] = {
        {"0x301 NaN", 0x301, false, 17, nan},
        {"0x301 infinity, last sample", 0x301, false, 1023, -inf},
        {"0x301 NaN in the second half", 0x301, true, 1024 + 5, nan},
        {"0x308 NaN", 0x308, false, 0, nan},
        {"0x304 infinity", 0x304, false, 300, inf},
        {"0x304 NaN in the second half", 0x304, true, 1024 + 1023, nan},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case begins with a reset at sequence 1, which empties the store and restarts the
        // tracker, so the low sequences can be used again.
        ASSERT_TRUE(Message(0x302, 0, 1, 0, host::IntBytes({0, 4096, 0, 0, 0})));
        const uint32_t word1 = 1 | (k.halves ? 0x800u : 0u);
        if (k.type == 0x301) {
            ASSERT_TRUE(Message(0x308, 1, 2, 0, host::FloatBytes(Block(0, 1024))));
        }
        // A 0x301 block follows the 0x308 that opens the channel, so it has sequence 3 and tag
        // 1024; the other types come directly after the reset.
        const uint32_t seq = k.type == 0x301 ? 3 : 2;
        const uint32_t tag = k.type == 0x301 ? 1024 : 0;
        std::vector<float> v = Block(int(tag) + 1, 1024);
        if (k.halves) v.insert(v.end(), 1024, 0.25f);
        const std::vector<float> good = v;
        v[k.at] = k.bad;
        const int32_t fill = rec->inboundFill.load();
        const uint32_t inOrder = c.highestInOrder;
        const float before = k.type == 0x304 ? rec->source[1][7] : 0.0f;
        const float peak = rec->sourcePeak[1];
        EXPECT_FALSE(Message(k.type, word1, seq, tag, host::FloatBytes(v)));
        EXPECT_EQ(c.highestInOrder, inOrder);
        if (k.type == 0x304) {
            EXPECT_EQ(rec->source[1][7], before);
            EXPECT_EQ(rec->sourcePeak[1], peak);
        } else {
            EXPECT_EQ(rec->inboundFill.load(), fill);
            const int32_t slot = k.type == 0x301 ? 1 : 0;
            EXPECT_LT(rec->blockTag[slot], 0);
        }
        for (int32_t b = 0; b < rec->inboundBlockCount * rec->inboundBlockLength; b += 97)
            ASSERT_TRUE(std::isfinite(rec->inboundRing[b]) && std::isfinite(rec->inboundRingSecondary[b])) << b;
        // The same sequence and tag, now marked as a retransmission: the refusal must not have
        // used up either the sequence or the slot.
        EXPECT_TRUE(Message(k.type | 0x80, word1, seq, tag, host::FloatBytes(good)));
        if (k.type == 0x304)
            EXPECT_EQ(rec->source[1][7], good[7]);
        else
            EXPECT_EQ(rec->inboundRing[(k.type == 0x301 ? 1024 : 0) + 7], good[7]);
    }
}

TEST_F(InboundTest, EmptyDataMessagesMoveTheBase) {
    ASSERT_TRUE(Message(0x302, 0, 50, 0, host::IntBytes({4096, 0, 0, 0, 0})));
    ASSERT_TRUE(Message(0x308, 0, 51, 0, {}));
    ASSERT_TRUE(Message(0x301, 0, 52, 0, {}));
    // Each empty message moves the sequence that stands for tag 0 on by one, from 51 to 53.
    // Without that, 53 would stand for tag (53 - 51) * 1024 = 2048 and the block below would not
    // match.
    EXPECT_EQ(c.inboundBase, 53u);
    ASSERT_TRUE(Message(0x301, 0, 53, 0, host::FloatBytes(Block(0, 1024))));
    EXPECT_EQ(rec->blockTag[0], 0);
    // A reset without the five lengths is not acknowledged.
    EXPECT_FALSE(Message(0x302, 0, 60, 0, {}));
    // Though refused, the reset has already cleared the channel lengths and the tags.
    EXPECT_EQ(rec->channelLength[0], 0);
    EXPECT_EQ(rec->blockTag[0], InboundTagEmpty);
}

}  // namespace

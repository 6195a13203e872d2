// The chain's control-rate record packets when the sub-block is shorter than
// a record packet (a hop or block below 64 samples): whole sub-blocks gather
// into the packet, across frames, and nothing is lost; the same at the
// intermediate rate. The stamps of intermediate-rate packets when a
// sub-block spans several board packets.
#include <gtest/gtest.h>

#include <vector>

#include "core/Primitives.h"
#include "modes/chain/Chain.h"
#include "modes/chain/ChainStream.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

namespace {

struct Read {
    std::vector<float> input, drive;
    std::vector<uint32_t> stamps;
};

Read Drain() {
    Read r;
    DataServerRecord* rec = &DataServer;
    std::vector<float> buf(size_t(RecordColumns) * 1024);
    int32_t mask = 0, stamp = 0;
    while (RecordReadSlotFull(rec)) {
        const int32_t floats = RecordReadSlot(rec, buf.data(), &mask, &stamp);
        if (floats == 128 && mask == 0x11) {
            r.input.insert(r.input.end(), buf.begin(), buf.begin() + 64);
            r.drive.insert(r.drive.end(), buf.begin() + 64, buf.begin() + 128);
            r.stamps.push_back(uint32_t(stamp));
        }
        RecordReadSlotRelease(rec);
    }
    return r;
}

// The record ring for packets of 64 samples (asked for as `asked`, which the
// geometry raises to 64) of input 0 and the drive, at the control rate.
void RecordInputAndDrive(int32_t asked) {
    DataServerDefaults(&DataServer, 10000.0);
    RecordRingAllocate(&DataServer);
    RecordGeometry(&DataServer, asked, "ERROR: RecordPacketLength = %d < %d\n");
    ASSERT_EQ(DataServer.RecordPacketLength.load(), 64);
    DataServer.channelMask.store(0x11);
    DataServer.recordSourceSelect.store(0);
    RecordDiscardSlots(&DataServer);  // the consumer takes the geometry over
}

// Intermediate-rate rings holding a ramp: sample i is i on every input and
// -i on the drive read back.
struct RampRings {
    std::vector<float> ring = Ramp(1.0f), driveRing = Ramp(-1.0f);
    ChainInput in[4] = {};
    ChainOutput drive{};
    RampRings() {
        for (ChainInput& c : in) c.ring = ring.data();
        drive.readBack.ring = driveRing.data();
    }
    static std::vector<float> Ramp(float sign) {
        std::vector<float> v(256);
        for (size_t i = 0; i < v.size(); ++i) v[i] = sign * float(i);
        return v;
    }
};

// Sub-blocks of 16 samples into packets of 64: ten sub-blocks give two
// packets of four whole sub-blocks each, in order, each stamped at its first
// sample (the sub-block's stream time less its delay); the last two wait.
// A restart (the stage emptied) drops the half packet rather than joining
// two stretches of stream.
TEST(ChainRecords, ControlRatePacketsGatherSubBlocksShorterThanAPacket) {
    RecordInputAndDrive(16);
    if (HasFatalFailure()) return;
    ClockSyncStream clock;
    ClockSyncStreamStart(&clock, &ClockSync, TimeMicros());

    ChainGeometry g{};
    g.LengthSubBlock = 16;
    ChainRecordStage stage;
    ChainRecordStageInit(&stage, g, 64);
    ASSERT_NE(stage.samples, nullptr);
    ChainStreamDelays d{};
    d.subBlock = 300;
    const ChainInput none[4] = {};
    std::vector<float> in(16), drive(16);
    auto subBlock = [&](int k) {
        for (int i = 0; i < 16; ++i) {
            in[size_t(i)] = float(16 * k + i);
            drive[size_t(i)] = -float(16 * k + i);
        }
        ChainRecordSources from{none, nullptr, {in.data(), in.data(), in.data(), in.data()}, drive.data(), nullptr,
                                nullptr};
        from.stage = &stage;
        ChainRecordsPut(from, g, d, 1000u * uint32_t(k + 1), &clock);
    };
    for (int k = 0; k < 10; ++k) subBlock(k);
    Read r = Drain();
    ASSERT_EQ(r.stamps.size(), 2u);
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(r.input[i], float(i)) << i;
        EXPECT_EQ(r.drive[i], -float(i)) << i;
    }
    EXPECT_EQ(uint32_t(r.stamps[1] - r.stamps[0]), 4000u);
    EXPECT_EQ(stage.filled, 32);

    // Restart: the two waiting sub-blocks go; the next packet begins afresh.
    stage.filled = 0;
    for (int k = 20; k < 24; ++k) subBlock(k);
    r = Drain();
    ASSERT_EQ(r.stamps.size(), 1u);
    EXPECT_EQ(r.input[0], float(16 * 20));
    EXPECT_EQ(r.input[63], float(16 * 24 - 1));
    ChainRecordStageFree(&stage);
    EXPECT_EQ(stage.samples, nullptr);
}

// At the intermediate rate a sub-block's records hold what every board packet
// of the sub-block brought (two here, as at a low control rate or with short
// packets), the first packet's first: they are stamped from the first
// packet's start, the stream clock after the sub-block less both packets,
// and each further record packet one record step later.
TEST(ChainRecords, IntermediateRatePacketsAreStampedFromTheSubBlocksFirstPacket) {
    RecordInputAndDrive(64);
    if (HasFatalFailure()) return;
    DataServer.recordSourceSelect.store(1);
    ClockSyncStream clock{};  // not anchored: the stamps are the stream ticks

    ChainGeometry g{};
    g.factorFIR = 2;
    g.factorIIR = 1;
    g.LengthSubBlock = 64;
    g.intermediateLength = 128;
    g.packetLength = 64;
    g.packetsPerSubBlock = 2;
    RampRings rings;
    ChainStreamDelays d{};
    d.packet = 500;
    d.intermediateRecord = 500;
    ChainRecordSources from{rings.in, &rings.drive, {}, nullptr, nullptr, nullptr};
    ChainRecordsPut(from, g, d, 10000u, &clock);

    Read r = Drain();
    ASSERT_EQ(r.stamps.size(), 2u);
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(r.input[i], float(i)) << i;
        EXPECT_EQ(r.drive[i], -float(i)) << i;
    }
    EXPECT_EQ(r.stamps[0], 10000u - 2 * 500);
    EXPECT_EQ(r.stamps[1], 10000u - 500);
    DataServer.recordSourceSelect.store(0);
}

// At the intermediate rate too a sub-block may bring fewer samples than a
// record packet (16 at the control rate, 32 between the stages, packets of
// 64): whole sub-blocks gather into the packet, stamped at its first
// sample, nothing lost. Samples the stage held at the other rate are dropped
// rather than joined to them.
TEST(ChainRecords, IntermediateRatePacketsGatherSubBlocksShorterThanAPacket) {
    RecordInputAndDrive(16);
    if (HasFatalFailure()) return;
    ClockSyncStream clock{};  // not anchored: the stamps are the stream ticks

    ChainGeometry g{};
    g.factorFIR = 2;
    g.factorIIR = 1;
    g.LengthSubBlock = 16;
    g.intermediateLength = 32;
    g.packetLength = 32;
    g.packetsPerSubBlock = 1;
    ChainRecordStage stage;
    ChainRecordStageInit(&stage, g, 64);
    ASSERT_NE(stage.samples, nullptr);
    std::vector<float> slot(16, 1000.0f);
    RampRings rings;
    ChainOutput& drive = rings.drive;
    ChainStreamDelays d{};
    d.subBlock = 300;
    d.packet = 400;
    ChainRecordSources from{rings.in, &drive, {slot.data(), slot.data(), slot.data(), slot.data()}, slot.data(), nullptr,
                            nullptr};
    from.stage = &stage;

    DataServer.recordSourceSelect.store(0);
    ChainRecordsPut(from, g, d, 500u, &clock);
    EXPECT_EQ(stage.filled, 16);
    DataServer.recordSourceSelect.store(1);
    for (int k = 0; k < 5; ++k) {
        for (ChainInput& c : rings.in) c.position = 32 * k;
        drive.readBack.position = 32 * k;
        ChainRecordsPut(from, g, d, 1000u * uint32_t(k + 1), &clock);
    }
    Read r = Drain();
    ASSERT_EQ(r.stamps.size(), 2u);
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(r.input[i], float(i)) << i;
        EXPECT_EQ(r.drive[i], -float(i)) << i;
    }
    EXPECT_EQ(r.stamps[0], 1000u - 400);
    EXPECT_EQ(r.stamps[1], 3000u - 400);
    EXPECT_EQ(stage.filled, 32);
    DataServer.recordSourceSelect.store(0);
    ChainRecordStageFree(&stage);
}

}  // namespace

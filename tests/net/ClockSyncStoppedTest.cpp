// The "reports stopped" bit of the unit slots, and UnitState words written by
// two threads of one mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "net/ClockSync.h"

namespace {

struct Unit {
    std::unique_ptr<ClockSyncRecord> c = std::make_unique<ClockSyncRecord>();
    ClockSyncLink link{};
    Unit() {
        unsetenv(ClockSyncBindVariable);
        ClockSyncRecordClear(c.get());
        MutexInit(&c->unitStateLock);
        ClockSyncLinkClear(&link);
    }
    ~Unit() { MutexDestroy(&c->unitStateLock); }
    uint32_t SlotWord0(int i) {
        uint8_t b[ClockSyncPacketBytes];
        ClockSyncReadUnitSlot(c.get(), i, b, false);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
};

std::vector<uint8_t> Report(uint32_t word0, uint32_t sequence) {
    ClockSyncPacket p{};
    p.words[0] = word0;
    p.words[1] = sequence;
    std::vector<uint8_t> b(ClockSyncPacketBytes);
    ClockSyncPacketEncode(&p, b.data());
    return b;
}

}  // namespace

// A unit that has sent nothing for three report periods is marked stopped;
// its next packet clears the mark. Slots never written stay empty, and the
// receive times wrap with the microsecond clock.
TEST(ClockSyncStopped, SilentUnitIsMarkedUntilItReportsAgain) {
    for (uint32_t start : {1000000u, 0xFFFFFF00u}) {
        SCOPED_TRACE(start);
        Unit u;
        const uint32_t limit = uint32_t(ClockSyncStoppedPeriods * ClockSyncReportPeriod);
        const uint32_t sine = 0x55000000u | uint32_t(UnitFlagSine);
        auto r2 = Report(sine | 2u, 1);
        auto r5 = Report(sine | 5u, 1);
        ASSERT_TRUE(ClockSyncReceive(u.c.get(), &u.link, r2.data(), 76, 0x7F000002u, 2004, start));
        ASSERT_TRUE(ClockSyncReceive(u.c.get(), &u.link, r5.data(), 76, 0x7F000003u, 2004, start + limit));

        ClockSyncMarkStopped(u.c.get(), start + limit);
        EXPECT_EQ(u.SlotWord0(2), sine | 2u);
        ClockSyncMarkStopped(u.c.get(), start + limit + 1);
        EXPECT_EQ(u.SlotWord0(2), sine | 2u | uint32_t(UnitReportsStopped));
        EXPECT_EQ(u.SlotWord0(5), sine | 5u);  // reported later: still live
        EXPECT_EQ(u.SlotWord0(4), 0u);         // never reported: stays empty

        auto again = Report(sine | 2u, 2);
        ASSERT_TRUE(ClockSyncReceive(u.c.get(), &u.link, again.data(), 76, 0x7F000002u, 2004, start + 2 * limit));
        ClockSyncMarkStopped(u.c.get(), start + 2 * limit + 10);
        EXPECT_EQ(u.SlotWord0(2), sine | 2u);
        EXPECT_EQ(u.SlotWord0(5), sine | 5u | uint32_t(UnitReportsStopped));
    }
}

// The sweep thread writes words 0 to 5 and the I/O thread 6 to 13, each
// without clearing the other's; neither writes once its mode stopped
// publishing.
TEST(ClockSyncStopped, WordRangesOfOneModeKeepEachOther) {
    Unit u;
    ClockSyncPublishUnitState(u.c.get(), UnitFlagSine, nullptr, false);
    int32_t sweep[6] = {1, 2, 3, 4, 5, 6};
    int32_t io[8] = {7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(ClockSyncPublishUnitWords(u.c.get(), UnitFlagSine, 6, 8, io, false), 0);
    EXPECT_EQ(ClockSyncPublishUnitWords(u.c.get(), UnitFlagSine, 0, 6, sweep, true), 0);
    for (int i = 0; i < UnitStateWords; ++i) EXPECT_EQ(u.c->unitState[i], i + 1);

    EXPECT_EQ(ClockSyncPublishUnitWords(u.c.get(), UnitFlagSine, 10, 5, io, false), -1);  // past word 13
    ClockSyncPublishUnitState(u.c.get(), 0, nullptr, false);                              // the mode stopped
    EXPECT_EQ(ClockSyncPublishUnitWords(u.c.get(), UnitFlagSine, 6, 8, io, false), -1);
    for (int i = 0; i < UnitStateWords; ++i) EXPECT_EQ(u.c->unitState[i], 0);
}

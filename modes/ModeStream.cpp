#include "modes/ModeStream.h"

#include "board/Calibration.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

void BoardClockPublish(std::atomic<int32_t> (&words)[5], const BoardClockResults& clock, int32_t fifth) {
    words[0].store(clock.multiplier);
    words[1].store(clock.preDivider);
    words[2].store(clock.divider);
    words[3].store(clock.divisor);
    words[4].store(fifth);
}

void DriveScalesRead(float scale[2], float offset[2]) {
    for (int k = 0; k < 2; ++k) {
        scale[k] = DriveScale(k);
        offset[k] = DriveOffset(k);
    }
}

void ModeStreamEnd(IOThreadControl* control, BoardStream* stream, bool clearUnitState) {
    BoardStop(stream);
    DataServer.channelMask.store(0);
    if (clearUnitState) {
        int32_t none[UnitStateWords] = {};
        ClockSyncPublishUnitState(&ClockSync, 0, none, false);
    }
    IOSlotsEnd(control);
}

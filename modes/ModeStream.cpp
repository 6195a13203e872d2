/*
 * Steps the modes' I/O threads share around their frames. Scales and conversion terms are copied
 * from shared records into plain arrays, a packet is converted with those copies, and only the
 * running DC term is written back.
 */
#include "modes/ModeStream.h"

#include <cstring>

#include "board/Calibration.h"
#include "board/ChannelScaling.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

// Five separate stores: a reader arriving midway can see words of two different results.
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
    // Comes last, so threads released here find the board stop already done and the channel mask
    // cleared.
    IOSlotsEnd(control);
}

void InputTermsLoad(InputChannelTerms terms[InputConversionChannels]) {
    // Each term is read whole, but a change under way can leave old and new terms mixed in one
    // packet.
    ChannelScalingRecord& cs = ChannelScaling;
    for (int c = 0; c < InputConversionChannels; ++c) {
        terms[c].inputScale = cs.inputScale[c].load(std::memory_order_relaxed);
        terms[c].dcFactor = cs.dcFactor[c].load(std::memory_order_relaxed);
        terms[c].offsetTerm = cs.offsetTerm[c].load(std::memory_order_relaxed);
        terms[c].offsetTermCopy = cs.offsetTermCopy[c].load(std::memory_order_relaxed);
    }
}

void ModeInputPacket(float* const out[InputConversionChannels], const BoardStream* s, int32_t n, bool muted,
                     bool keepDC) {
    // Returns before the terms are loaded, so muted packets leave the DC estimates untouched and
    // conversion later resumes from them.
    if (muted) {
        for (int c = 0; c < InputConversionChannels; ++c) std::memset(out[c], 0, sizeof(float) * size_t(n));
        return;
    }
    InputChannelTerms terms[InputConversionChannels];
    InputTermsLoad(terms);
    if (keepDC)
        ConvertInputsDC(terms, out[0], out[1], out[2], out[3], s->pairA, s->pairB, n);
    else
        ConvertInputs(terms, out[0], out[1], out[2], out[3], s->pairA, s->pairB, n);
    // The conversion works on the local array; without this store the next packet would start from
    // the old estimate.
    for (int c = 0; c < InputConversionChannels; ++c)
        ChannelScaling.offsetTermCopy[c].store(terms[c].offsetTermCopy, std::memory_order_relaxed);
}

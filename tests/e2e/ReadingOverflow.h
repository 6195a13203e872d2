// A reading made non-finite from finite words only, now that the host's
// input words refuse a value that is not finite. A channel on a fixed offset
// (corner 0) has the sum of its calibration offset and its user offset,
// formed in double and scaled to units, subtracted from every sample, and
// the difference is handed on as a float: two offsets of 3e38 each put every
// sample past the float range (-infinity). A user offset of -3e38 cancels
// the calibration offset and the reading is as before.
//
// Arm the channel on a running stream, while it still tracks its DC (every
// channel does once the stream has started; the board build also takes its
// calibration afresh at each start): the offsets of a tracking channel are
// not applied, so it never reads the calibration offset alone (-3e38, huge
// but finite, which an ordinary limit would catch). Then put it on a fixed
// offset (corner 0), and overflow it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "core/Wire.h"
#include "tests/host/Session.h"

namespace overflow {

constexpr float Big = 3e38f;

// The user offsets: Big or -Big on `channel` (0..3), 0 on the others.
inline uint32_t UserOffset(host::Session* s, int channel, float value) {
    host::Command c;
    c.code = 0x55AAF014;
    for (int ch = 0; ch < 4; ++ch) c.Float(3 + ch, ch == channel ? value : 0.0f);
    return s->Send(c).status;
}

// The channel's calibration offset to Big, every other calibration offset
// and factor as it reads back, the calibration flag word as given (it reads
// back nowhere: 1 where the board's calibration is in force, 0 on the
// simulation); then its user offset to -Big.
inline void Arm(host::Session* s, int channel, uint32_t calibrationFlag) {
    const host::Reply values = s->Send(0x55AAF006);
    ASSERT_EQ(values.payload.size(), 48u);
    host::Command cal;
    cal.code = 0x55AAF019;
    for (int ch = 0; ch < 4; ++ch) {
        cal.Float(3 + ch, ch == channel ? Big : GetF32(values.payload.data() + 16 + 4 * ch));
        cal.Float(7 + ch, GetF32(values.payload.data() + 32 + 4 * ch));
    }
    cal.Word(11, calibrationFlag);
    s->Send(cal);
    ASSERT_EQ(UserOffset(s, channel, -Big), 1u);
}

// The channel's reading beyond the float range (true) or sound again.
inline uint32_t Overflow(host::Session* s, int channel, bool on) {
    return UserOffset(s, channel, on ? Big : -Big);
}

}  // namespace overflow

// What every mode's I/O thread does around its frames: publishing the board's
// divider results, reading the drive scales, the frame loop with its board
// restarts, and the end of the stream.
#pragma once

#include <atomic>
#include <cstdint>

#include "board/BoardAccess.h"
#include "core/ThreadControl.h"
#include "dsp/InputConversion.h"

// The board's divider results as a mode reports them: multiplier,
// pre-divider, divider, divisor, then the mode's fifth word (the chain's
// factor F, or the board's own fifth result).
void BoardClockPublish(std::atomic<int32_t> (&words)[5], const BoardClockResults& clock, int32_t fifth);

// The drive scale and offset of both outputs; read after every board
// (re)start, since a restart may bring a new calibration.
void DriveScalesRead(float scale[2], float offset[2]);

// Runs frames until the slots end. A board failure seen at a frame boundary
// stops the board; unless the thread is asked to stop, the board starts again
// and `restarted()` resets what every restart resets before the frame runs.
// A board that cannot start again ends the stream.
template <class Restarted, class Frame>
void ModeStreamRun(IOThreadControl* control, BoardStream* stream, Restarted&& restarted, Frame&& frame) {
    if (IOSlotsBegin(control) != 0) return;
    do {
        if (stream->failure != 0) {
            BoardStop(stream);
            if (!ThreadShouldRun(&control->thread)) return;
            if (!BoardRestart(stream)) return;
            restarted();
        }
        frame();
    } while (IOFrameNext(control));
}

// The end of every stream: the board stopped, no channel left in the
// records, the unit's clock-sync report emptied when `clearUnitState`, and
// the slots released so a waiting control or buffer thread can end.
void ModeStreamEnd(IOThreadControl* control, BoardStream* stream, bool clearUnitState);

// The input conversion's terms of the four channels as the channel scaling
// holds them now (the housekeeping may have changed them since the last
// packet).
void InputTermsLoad(InputChannelTerms terms[InputConversionChannels]);

// A packet of n samples of the four inputs into out: zeros while muted, else
// the board's counts converted with the channel scaling's terms, the DC kept
// (`keepDC`) or tracked away, and the running DC estimates carried over to
// the next packet.
void ModeInputPacket(float* const out[InputConversionChannels], const BoardStream* s, int32_t n, bool muted,
                     bool keepDC);

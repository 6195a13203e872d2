// The shock mode's worker: drive frames cut from the host's waveforms, the
// four capture rings with their frame stamps, the level trigger and the
// requests of the handler, taken at frame boundaries.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/BoardRates.h"
#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/Process.h"
#include "dsp/DriveMonitor.h"
#include "modes/shock/Shock.h"

ShockBuffer ShockBufferRecord;

namespace {

void FreeArray(float** p) {
    std::free(*p);
    *p = nullptr;
}

void ClearStamps(ShockBuffer* b, const ShockBufferState* st) {
    std::memset(b->stamps, 0, sizeof(uint32_t) * size_t(st->RL / st->B));
}

// The offsets that the DC-coupled conversion subtracts while the drive is on:
// each channel's running DC estimate as it stands now.
void LatchOffsets() {
    for (int c = 0; c < ShockChannels; ++c)
        ChannelScaling.offsetTerm[c].store(ChannelScaling.offsetTermCopy[c].load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
}

void ZeroFrame(float* f, int32_t B) {
    std::memset(f, 0, sizeof(float) * size_t(B));
}

// The trigger fired at ring position p while its frame is written (the
// capture mutex held).
void Fire(ShockBuffer* b, ShockBufferState* st, int32_t p) {
    ShockCapture c = ShockTriggerCapture(p, st->trigger.preLength, st->RL, st->B);
    st->captureStart = c.start;
    st->captureEnd = c.end;
    ShockStatusSet(b->io, ShockWordCaptureTime, ShockPositionTime(b->stamps, c.start, st->B, st->rate));
    b->captureStart.store(c.start, std::memory_order_relaxed);
    b->captureEnd.store(c.end, std::memory_order_relaxed);
    st->fired = true;
}

// A timed play taken with its delay: the ring placed so that position 0
// receives the response to the waveform's first sample.
void TakeTimedPlay(ShockBuffer* b, ShockBufferState* st, const ShockDelay& delay) {
    ShockIO* io = b->io;
    LatchOffsets();
    int64_t position = int64_t(st->RL) - delay.d - st->L;
    st->ringPosition = int32_t(position);
    st->ringFrame = st->ringPosition / st->B;
    int32_t steps = ShockStartSteps(st->K, delay.f);
    io->startSteps.store(steps, std::memory_order_relaxed);
    st->captureStart = 0;
    st->captureEnd = st->RL;
    st->playPosition = -delay.d + (steps != 0 ? 1 : 0);
    ClearStamps(b, st);
    double offset = double(st->ringPosition - st->ringFrame * st->B) + delay.f;
    st->stampBase = uint32_t(int64_t(ShockRound(offset / st->rate * ShockTicksPerSecond)));
    st->playState = ShockPlaying;
    st->pulseStart = true;
}

// Some of the pulse has been handed to the I/O thread: the next frame would
// not start with the waveform's first sample.
bool PulseBegun(const ShockBufferState* st) {
    return st->playPosition > 0 && st->playPosition < st->N;
}

// The abort ramp has faded the output to nothing: what is still cut from the
// waveform plays at gain 0 (the gain stays 0 until a frame without pulse
// samples, or a new pulse, finds no fault latched).
bool OutputFaded(const ShockIO* io) {
    return io->abortGain.load(std::memory_order_relaxed) == 0.0f;
}

void TakeArming(ShockBuffer* b, ShockBufferState* st) {
    LatchOffsets();
    st->triggerChannel = b->triggerChannel.load(std::memory_order_relaxed);
    ShockTriggerArm(&st->trigger, b->triggerMode.load(std::memory_order_relaxed),
                    b->triggerLevel.load(std::memory_order_relaxed), b->preTrigger.load(std::memory_order_relaxed));
    st->filter = ShockTriggerFilter{};
    if (b->triggerFilterEnable.load(std::memory_order_relaxed) != 0)
        ShockTriggerFilterDesign(&st->filter, &b->triggerFilter, st->rate);
    st->captureEnd = st->RL;
    st->stampBase = 0;
    st->captureStart = -1;
    st->ringPosition = 0;
    st->ringFrame = 0;
    ClearStamps(b, st);
    st->playState = ShockPlaying;
}

}  // namespace

// ---------------------------------------------------------------------------
// Arrays

bool ShockBufferOpen(ShockBuffer* b, ShockBufferState* st) {
    ShockIO* io = b->io;
    const int32_t B = io->frameLength.load();
    const int32_t N = b->waveformLength.load();
    ShockRingSize size = ShockRingSizes(io->sampleRate.load(), B, N);
    if (B < 1 || N < B || N % B != 0 || !ShockStartFits(io->sampleRate.load(), B, N)) return false;
    *st = ShockBufferState{};
    st->B = B;
    st->N = N;
    st->P = int32_t(size.history);
    st->RL = int32_t(size.length);
    st->rate = io->sampleRate.load();
    st->playPosition = N;
    st->captureEnd = st->RL;

    for (int s = 0; s < 2; ++s) {
        ShockSlot& slot = io->slot[s];
        for (float*& in : slot.input) in = AllocFloat(B);
        slot.drive = AllocFloat(B);
        slot.aux = AllocFloat(B);
        slot.monitorActive.store(0);
        slot.outputActive.store(0);
        slot.pulseStart.store(0);
        slot.frameStamp.store(0);
        slot.outputLevel.store(0.0f);
    }
    b->stamps = AllocUnsigned(st->RL / B);
    MutexLock(&b->waveformMutex);
    b->primary = AllocFloat(N);
    b->secondary = AllocFloat(N);
    MutexUnlock(&b->waveformMutex);
    MutexLock(&b->captureMutex);
    for (float*& r : b->ring) r = AllocFloat(st->RL);
    b->ringLength.store(st->RL);
    b->captureStart.store(-1);
    b->captureEnd.store(st->RL);
    MutexUnlock(&b->captureMutex);
    return true;
}

void ShockBufferClose(ShockBuffer* b, bool slots) {
    MutexLock(&b->waveformMutex);
    FreeArray(&b->primary);
    FreeArray(&b->secondary);
    MutexUnlock(&b->waveformMutex);
    MutexLock(&b->captureMutex);
    for (float*& r : b->ring) FreeArray(&r);
    b->captureStart.store(-1);
    b->captureEnd.store(b->ringLength.load());
    MutexUnlock(&b->captureMutex);
    std::free(b->stamps);
    b->stamps = nullptr;
    if (!slots) return;
    for (ShockSlot& slot : b->io->slot) {
        for (float*& in : slot.input) FreeArray(&in);
        FreeArray(&slot.drive);
        FreeArray(&slot.aux);
    }
}

void ShockBufferRates(ShockBuffer* b, ShockBufferState* st) {
    ShockIO* io = b->io;
    st->rate = io->sampleRate.load();
    st->L = io->chainLatency.load() + st->B;
    double k = ShockRound(SampleRate.load() / st->rate);
    st->K = (k >= 1.0 && k <= 1024.0) ? int32_t(k) : 1;
}

// ---------------------------------------------------------------------------
// Frame work

void ShockRingWrite(ShockBuffer* b, ShockBufferState* st, const ShockSlot* slot) {
    ShockIO* io = b->io;
    const int32_t B = st->B;
    const int32_t RL = st->RL;
    MutexLock(&b->captureMutex);
    st->fired = false;
    for (int c = 0; c < ShockChannels; ++c) {
        const float* in = slot->input[c];
        float* ring = b->ring[c];
        double sum = 0.0;
        int32_t p = st->ringPosition;
        if (st->trigger.counter != 0 && c == st->triggerChannel) {
            for (int32_t i = 0; i < B; ++i, ++p) {
                if (p >= RL) p -= RL;
                float x = in[i];
                ring[p] = x;
                sum += double(x) * double(x);
                if (st->trigger.counter == 0) continue;
                float v = ShockTriggerFilterStep(&st->filter, x);
                if (ShockTriggerStep(&st->trigger, v)) Fire(b, st, p);
            }
        } else {
            int32_t first = std::min(B, RL - p);
            for (int32_t i = 0; i < first; ++i) {
                float x = in[i];
                ring[p + i] = x;
                sum += double(x) * double(x);
            }
            for (int32_t i = first; i < B; ++i) {
                float x = in[i];
                ring[p + i - RL] = x;
                sum += double(x) * double(x);
            }
        }
        double rms = std::sqrt(sum / double(B));
        double floor = ChannelScaling.levelFloor[c].load(std::memory_order_relaxed);
        if (!(rms >= floor)) rms = floor;
        ShockStatusSetFloat(io, ShockWordRMS + c, float(rms));
    }

    // Advance, unless the ring has reached the gap before the capture start:
    // then the capture is complete and the following frames overwrite only
    // the gap.
    const int32_t w = st->ringPosition;
    if (ShockCaptureComplete(st->fired, w, st->captureStart, st->captureEnd, RL, B)) {
        st->playState = ShockIdle;
    } else {
        st->ringFrame += 1;
        st->ringPosition += B;
        if (st->ringPosition >= RL) {
            st->ringPosition -= RL;
            st->ringFrame = 0;
            if (st->captureStart == 0 && st->captureEnd == RL) {
                st->captureEnd = RL - 2 * B;
                b->captureEnd.store(st->captureEnd, std::memory_order_relaxed);
            }
        }
    }
    MutexUnlock(&b->captureMutex);
}

void ShockHandOver(ShockBuffer* b, ShockBufferState* st, int32_t s) {
    ParameterMailbox* mb = &b->commandMailbox;
    const int32_t command = b->command.load(std::memory_order_relaxed);
    // The drive monitor plays: it is asked to stop and the request waits.
    if (DriveMonitor.active.load(std::memory_order_acquire) != 0) {
        DriveMonitor.stopRequest.store(1, std::memory_order_release);
        st->playState = ShockIdle;
        MailboxUnlock(mb);
        return;
    }
    // A pulse that plays is never cut: its rest would step the output from
    // the level it plays at to nothing. A stop output (which started the
    // abort ramp itself) is taken at once and the rest plays on under the
    // ramp until it has faded or ends. A play or an arming is answered at
    // once without being taken, and fades the pulse the same way: what it
    // starts needs the output to itself, and the host sends it again once
    // the fade is over. A capture at a time plays nothing: it is answered at
    // once without being taken and leaves the pulse playing. A pulse not yet
    // begun has played nothing and is dropped.
    if (PulseBegun(st)) {
        if (command == ShockCommandStopOutput) {
            st->fading = true;
        } else if (!OutputFaded(b->io)) {
            if (command != ShockCommandCaptureAt) FaultRaise(FaultHostAbort, 0);
            b->declined.store(1, std::memory_order_relaxed);
            MailboxTakeEnd(mb);
            return;
        } else {
            st->playPosition = st->N;
            st->fading = false;
        }
    } else {
        st->playPosition = st->N;
        st->fading = false;
    }
    // A timed play further ahead than the ring holds is tried again at the
    // next frames; until it is taken it changes nothing.
    const bool timedPlay =
        command == ShockCommandPlay && b->triggerChannel.load(std::memory_order_relaxed) < 0;
    ShockDelay delay{0, 0.0};
    if (timedPlay) {
        delay = ShockStartDelay(b->startTime.load(std::memory_order_relaxed),
                                b->io->slot[s].frameStamp.load(std::memory_order_relaxed), st->rate, st->K);
        if (delay.d + st->L + st->B > st->RL) {
            MailboxUnlock(mb);
            return;
        }
    }

    DriveMonitor.status.store(0, std::memory_order_relaxed);
    DriveMonitor.channelBits.store(0, std::memory_order_relaxed);
    DriveMonitor.faultCode.store(0, std::memory_order_relaxed);
    // A latched fault stays in the status for the host to read until its
    // next play or arm (or its clear-faults): a stop output or a capture at
    // a time clears nothing.
    if (command == ShockCommandPlay && st->playPosition >= st->N) FaultReset();
    st->trigger = ShockTrigger{};
    st->triggerChannel = -1;

    if (command == ShockCommandStopOutput) {
        st->stampBase = 0;
        st->ringPosition = 0;
        st->ringFrame = 0;
        ClearStamps(b, st);
        st->captureStart = -1;
        st->captureEnd = st->RL;
        st->playState = ShockIdle;
    } else if (command == ShockCommandPlay || command == ShockCommandCaptureAt) {
        // The request's output level and input coupling come into force with
        // it, and only with it: the threads read them at every frame and
        // packet.
        b->outputLevel.store(b->requestOutputLevel.load(std::memory_order_relaxed), std::memory_order_relaxed);
        b->io->dcCoupled.store(b->requestDcCoupled.load(std::memory_order_relaxed), std::memory_order_relaxed);
        st->tag = b->tag.load(std::memory_order_relaxed);
        if (command == ShockCommandCaptureAt) {
            ShockCaptureAtTime c = ShockCaptureSearch(b->stamps, st->ringFrame, st->RL, st->B,
                                                      b->startTime.load(std::memory_order_relaxed), st->rate);
            st->captureStart = c.start;
            st->captureEnd = c.end;
            ShockStatusSet(b->io, ShockWordCaptureTime, c.time);
            st->playState = ShockCaptureAt;
        } else if (timedPlay) {
            TakeTimedPlay(b, st, delay);
        } else {
            TakeArming(b, st);
        }
    }
    MutexLock(&b->captureMutex);
    b->captureStart.store(st->captureStart, std::memory_order_relaxed);
    b->captureEnd.store(st->captureEnd, std::memory_order_relaxed);
    MutexUnlock(&b->captureMutex);
    MailboxTakeEnd(mb);
}

void ShockDriveFrame(ShockBuffer* b, ShockBufferState* st, int32_t s) {
    ShockSlot& slot = b->io->slot[s];
    const int32_t B = st->B;
    MutexLock(&b->waveformMutex);
    if (st->playState == ShockIdle || FaultFlags.load(std::memory_order_relaxed) != 0) {
        SlotDriveWord[s].store(0, std::memory_order_relaxed);
        SlotEventWord[s].store(0, std::memory_order_relaxed);
        slot.outputActive.store(0, std::memory_order_relaxed);
        ZeroFrame(slot.drive, B);
        ZeroFrame(slot.aux, B);
    } else {
        SlotDriveWord[s].store(DriveOn, std::memory_order_relaxed);
        SlotEventWord[s].store(0, std::memory_order_relaxed);
    }
    float level = 0.0f;
    // The rest of a stopped pulse ends once the ramp has faded it to nothing.
    if (st->fading && (st->playPosition >= st->N || OutputFaded(b->io))) {
        st->fading = false;
        st->playPosition = st->N;
    }
    // A fault does not stop the cutting: the I/O thread's abort ramp fades
    // what is handed to it.
    if ((st->playState == ShockPlaying || st->fading) && st->playPosition < st->N) {
        const int64_t q = st->playPosition;
        bool active = ShockCutFrame(b->primary, st->N, q, slot.drive, B);
        ShockCutFrame(b->secondary, st->N, q, slot.aux, B);
        slot.outputActive.store(active ? 1 : 0, std::memory_order_relaxed);
        level = b->outputLevel.load(std::memory_order_relaxed);
        st->playPosition = q + B;
    } else {
        st->playPosition = st->N;
        slot.outputActive.store(0, std::memory_order_relaxed);
        ZeroFrame(slot.drive, B);
        ZeroFrame(slot.aux, B);
    }
    slot.outputLevel.store(level, std::memory_order_relaxed);
    slot.pulseStart.store(st->pulseStart ? 1 : 0, std::memory_order_relaxed);
    st->pulseStart = false;
    MutexUnlock(&b->waveformMutex);
}

void ShockBufferFrame(ShockBuffer* b, ShockBufferState* st, int32_t s) {
    ShockIO* io = b->io;
    ShockSlot& slot = io->slot[s];

    uint32_t stamp = slot.frameStamp.load(std::memory_order_relaxed) - st->stampBase;
    b->stamps[st->ringFrame] = stamp == 0 ? 1 : stamp;

    ShockRingWrite(b, st, &slot);

    if (MutexTryLock(&io->statusMutex) != LockBusy) {
        if (st->captureEnd >= st->RL || st->captureStart < 0) {
            ShockStatusSet(io, ShockWordCaptured, 0);
            ShockStatusSet(io, ShockWordCaptureTime, 0);
        } else if (st->captureStart == 0) {
            ShockStatusSet(io, ShockWordCaptureTime, b->stamps[0]);
            ShockStatusSet(io, ShockWordCaptured, uint32_t(st->ringPosition));
        } else {
            int32_t n = st->ringPosition - st->captureStart;
            if (n < 0) n += st->RL;
            ShockStatusSet(io, ShockWordCaptured, uint32_t(n));
        }
        ShockStatusSet(io, ShockWordTag, uint32_t(st->tag));
        MutexUnlock(&io->statusMutex);
    }

    if (MailboxTakeBegin(&b->commandMailbox)) ShockHandOver(b, st, s);

    ShockDriveFrame(b, st, s);

    if (DriveMonitor.active.load(std::memory_order_acquire) != 0) {
        slot.monitorActive.store(1, std::memory_order_relaxed);
    } else {
        slot.monitorActive.store(0, std::memory_order_relaxed);
        if (DriveMonitor.state.load(std::memory_order_relaxed) == MonitorArmed)
            DriveMonitorConfigure(&DriveMonitor, 0.4 * st->rate, SampleRate.load());
    }
}

// ---------------------------------------------------------------------------
// Thread

int StartShockBufferThread(ShockBuffer* b) {
    // A buffer or I/O thread its stopper gave up on may still use the mailbox.
    if (ThreadsAlive({&b->control, &b->io->control.thread})) return 0;
    MailboxInit(&b->commandMailbox);
    b->command.store(0);
    b->triggerFilterChanged.store(0);
    ThreadStartOptions how{ShockBufferThread, Build.workerPriority, 80, 80, ThreadStartLimitSeconds};
    how.outputOwner = OutputShock;
    return ThreadStart(&b->control, b, &how);
}

void StopShockBufferThread(ShockBuffer* b) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatShockBufferStopTimeout;
    stop.wakeSlots = &b->io->control;
    ThreadStop(&b->control, &stop);
    MutexLock(&AuxOutputLock);
    AuxOutputReset();
    MutexUnlock(&AuxOutputLock);
    b->triggerFilterChanged.store(0);
    b->commandMailbox.pending.store(0, std::memory_order_release);
}

void* ShockBufferThread(void* record) {
    ShockBuffer* b = static_cast<ShockBuffer*>(record);
    ShockIO* io = b->io;
    ThreadStartBegin(&b->control);

    ShockBufferState st;
    bool slots = FrameSlotsOpen(&io->control) != 0;
    bool opened = slots && ShockBufferOpen(b, &st);
    int ok = opened ? StartShockIOThread(io) : 0;
    if (!ok) {
        // Gives the slots back; an I/O thread that was abandoned keeps its
        // slot arrays.
        int ended = slots ? StopShockIOThread(io) : 0;
        if (opened) ShockBufferClose(b, ended != 0);
        ThreadStartReport(&b->control, 0);
        return nullptr;
    }
    ShockBufferRates(b, &st);
    ThreadStartReport(&b->control, 1);

    while (ThreadShouldRun(&b->control)) {
        if (WorkerSlotWait(&io->control) != 0) break;
        int32_t s = WorkerSlotNext(&io->control);
        if (s < 0) continue;
        ShockBufferFrame(b, &st, s);
    }

    ShockBufferClose(b, StopShockIOThread(io) != 0);
    ThreadEnd(&b->control);
    return nullptr;
}

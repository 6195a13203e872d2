/*
 * Simulates an I/O stream in process: each pass waits at the gate, plays the current slot's drive
 * into a growing record, updates the fade and fills the slot's inputs from that record before
 * moving to the next slot. Settings and results live in one global that the test and the thread
 * share. The stream position restarts at 0 with each thread, but the frame count and the record
 * carry over unless reset.
 */
#include "tests/shock/ShockIODouble.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "board/BoardRates.h"
#include "core/Primitives.h"

ShockIODouble Double;

uint32_t DoubleHostTime(int64_t x, double rate) {
    // Rounded in 64 bits, then cut to 32, so the sum wraps modulo 2^32.
    return Double.hostBase + uint32_t(int64_t(std::llround(double(x) * ShockTicksPerSecond / rate)));
}

void* ShockIODoubleThread(void* record) {
    ShockIO* io = static_cast<ShockIO*>(record);
    ThreadControl* tc = &io->control.thread;
    ThreadStartBegin(tc);
    ShockIODouble& d = Double;
    const int32_t B = io->frameLength.load();
    const double rate = io->sampleRate.load();
    io->chainLatency.store(d.latency);
    SampleRate.store(rate * d.K);
    io->resultWord.store(2);
    FaultAtStreamStart(0);
    ThreadStartReport(tc, 1);
    if (IOSlotsBegin(&io->control) != 0) {
        ThreadEnd(tc);
        return nullptr;
    }
    int64_t t = 0;
    float gain = 1.0f;
    do {
        // With allowed at 3, frames 0, 1 and 2 begin and the thread then polls here; a stop
        // request also ends the wait.
        while (ThreadShouldRun(tc)) {
            int64_t allowed = d.allowed.load();
            if (allowed < 0 || d.frames.load() < allowed) break;
            d.atGate.store(1);
            SleepMillis(1);
        }
        d.atGate.store(0);
        if (!ThreadShouldRun(tc)) break;
        d.frames.fetch_add(1);
        ShockSlot& slot = io->slot[IOSlotCurrent(&io->control)];
        // Doubling the needed length keeps reallocations rare; the tail beyond samples is unplayed
        // zeros.
        if (int64_t(d.played.size()) < t + B) {
            d.played.resize(size_t(2 * (t + B)));
            d.playedAux.resize(size_t(2 * (t + B)));
        }
        const bool faulted = FaultFlags.load() != 0;
        if ((slot.outputActive.load() == 0 || slot.pulseStart.load() == 1) && !faulted) gain = 1.0f;
        for (int32_t i = 0; i < B; ++i) {
            d.played[size_t(t + i)] = slot.drive[i] * gain;
            d.playedAux[size_t(t + i)] = slot.aux[i] * gain;
        }
        if (faulted) {
            gain *= d.rampFactor;
            // The gain applies from the next frame: faulted frames play at 1, 0.5 and so on to
            // 1/64, then 0.
            if (gain < 1.0f / 64.0f) gain = 0.0f;
        } else if (gain < 1.0f) {
            // A fault cleared mid-fade mutes the drive until an idle frame or a new pulse restores
            // it.
            gain = 0.0f;
        }
        io->abortGain.store(gain);
        IOSubBlockDone(&io->control, 0, OfferNever);
        const int64_t step = d.stepAt.load();
        for (int c = 0; c < ShockChannels; ++c) {
            for (int32_t i = 0; i < B; ++i) {
                int64_t x = t + i;
                // This frame's drive is already recorded, so a latency shorter than a frame works:
                // at 20, sample 25 answers sample 5.
                float v = x >= d.latency ? d.gain[c] * d.played[size_t(x - d.latency)] : 0.0f;
                if (c == d.stepChannel && step >= 0 && x >= step) v += d.stepLevel;
                slot.input[c][i] = v;
            }
        }
        uint32_t stamp = DoubleHostTime(t, rate);
        // A stamp of 0 would read as an unstamped frame.
        slot.frameStamp.store(stamp == 0 ? 1 : stamp);
        t += B;
        d.samples.store(t);
        // Paced, so that a test's commands meet a stream that is running
        // rather than one racing through its ring.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    } while (IOFrameNext(&io->control));
    IOSlotsEnd(&io->control);
    ThreadEnd(tc);
    return nullptr;
}

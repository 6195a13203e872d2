// A stand-in for the sine I/O thread, and a host that calls the sine handler
// in process and reads its replies from the other end of a socket pair.
//
// The stand-in runs the frame-slot protocol of a real I/O thread: it takes
// each slot the sweep thread prepared, notes its hand-over values, fills the
// slot's inputs with a sine of a set amplitude
// (156.25 Hz: whole cycles in a frame of 1024 samples at 40 kHz), takes the control and channel
// mailboxes per sub-block, publishes per sub-block what plays (the drive
// level, which falls to 0 once a ramp-down is requested) and at each frame
// end that level (unless told to leave it 0, as in a first long frame) and a
// frame stamp. When told to, a drive monitor that is asked to stop goes idle
// at the next sub-block.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/CommandWire.h"
#include "core/Process.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"
#include "dsp/DriveMonitor.h"
#include "modes/sine/Sine.h"

struct FakeFrame {
    SineSlot values;
    uint32_t driveWord;
    float firstSine;  // the drive frame's first sample
};

struct FakeIOSide {
    std::atomic<int32_t> subBlocks{4};
    std::atomic<int32_t> sleepMicros{1000};
    std::atomic<float> driveLevel{0.0f};
    std::atomic<float> controlLevel{0.0f};
    std::atomic<float> inputAmplitude{0.0f};
    std::atomic<bool> takeControl{true};
    std::atomic<bool> fallOnRampDown{true};
    std::atomic<bool> paused{false};  // stops within the frame, before a sub-block after the first
    std::atomic<bool> publishFrameLevel{true};  // false: the frame-end drive level stays 0
    std::atomic<bool> monitorObeysStop{false};  // a drive monitor asked to stop goes idle
    std::atomic<int32_t> monitorStoppedAt{-1};  // rampDownSeenAt's frame count when the monitor went idle
    std::atomic<int32_t> frames{0};
    std::atomic<int32_t> rampDownSeenAt{-1};  // frame count when the ramp-down request was first seen
    std::atomic<int32_t> controlTaken{0};
    std::mutex lock;
    std::vector<FakeFrame> log;

    void Reset() {
        subBlocks = 4;
        sleepMicros = 1000;
        driveLevel = 0.0f;
        controlLevel = 0.0f;
        inputAmplitude = 0.0f;
        takeControl = true;
        fallOnRampDown = true;
        paused = false;
        publishFrameLevel = true;
        monitorObeysStop = false;
        monitorStoppedAt = -1;
        frames = 0;
        rampDownSeenAt = -1;
        controlTaken = 0;
        std::lock_guard<std::mutex> g(lock);
        log.clear();
    }
    std::vector<FakeFrame> Log() {
        std::lock_guard<std::mutex> g(lock);
        return log;
    }
};

inline FakeIOSide FakeIO;

inline void* FakeSineIOThread(void* record) {
    SineIO* io = static_cast<SineIO*>(record);
    ThreadControl* tc = &io->control.thread;
    ThreadStartBegin(tc);
    io->ioDelay.store(double(io->blockLength.load()));
    int32_t expected = 0;
    io->resultsReady.compare_exchange_strong(expected, 2);
    ThreadStartReport(tc, 1);
    if (IOSlotsBegin(&io->control) != 0) {
        ThreadEnd(tc);
        return nullptr;
    }
    const int32_t frame = io->frameLength.load();
    const double rate = io->sampleRate.load();
    int64_t sample = 0;
    uint32_t quiet = 0;
    io->drainSubBlocks.store(2);
    do {
        int32_t s = IOSlotCurrent(&io->control);
        SineSlot* slot = &io->slot[s];
        {
            std::lock_guard<std::mutex> g(FakeIO.lock);
            FakeIO.log.push_back({*slot, SlotDriveWord[s].load(), slot->drive[0]});
        }
        const int32_t m = FakeIO.subBlocks.load();
        const int32_t n = frame / m;
        for (int32_t j = 0; j < m; ++j) {
            while (j > 0 && FakeIO.paused.load() && ThreadShouldRun(tc)) usleep(1000);
            if (FakeIO.takeControl.load() && MailboxTakeBegin(&io->controlMailbox)) {
                FakeIO.controlTaken.fetch_add(1);
                MailboxTakeEnd(&io->controlMailbox);
            }
            if (MailboxTakeBegin(&io->channelMailbox)) MailboxTakeEnd(&io->channelMailbox);
            if (io->rampDownRequest.load() != 0 && FakeIO.rampDownSeenAt.load() < 0)
                FakeIO.rampDownSeenAt.store(FakeIO.frames.load());
            float a = FakeIO.inputAmplitude.load();
            for (int32_t k = j * n; k < (j + 1) * n; ++k, ++sample) {
                float v = a * float(std::sin(2.0 * M_PI * 156.25 * double(sample) / rate));
                for (int c = 0; c < SineChannels; ++c) slot->input[c][k] = v * float(c + 1);
            }
            IOSubBlockDone(&io->control, j, OfferEverySecond);
            if (FakeIO.monitorObeysStop.load() && DriveMonitor.active.load() != 0) {
                if (DriveMonitor.stopRequest.load() != 0) {
                    DriveMonitor.active.store(0);
                    FakeIO.monitorStoppedAt.store(FakeIO.frames.load());
                    if (MutexTryLock(&DriveMonitor.mutex) == 0) {
                        CondSignal(&DriveMonitor.event);
                        MutexUnlock(&DriveMonitor.mutex);
                    }
                }
            }
            const bool down = io->rampDownRequest.load() != 0 && FakeIO.fallOnRampDown.load();
            const float played = down ? 0.0f : FakeIO.driveLevel.load();
            quiet = played <= LevelFloor ? quiet + 1 : 0;
            io->playedAmplitude.store(played);
            io->quietSubBlocks.store(quiet);
            io->subBlocksPlayed.fetch_add(1);
            if (FakeIO.sleepMicros.load() > 0) usleep(useconds_t(FakeIO.sleepMicros.load()));
        }
        bool down = io->rampDownRequest.load() != 0 && FakeIO.fallOnRampDown.load();
        io->publishedDriveLevel[s].store(down || !FakeIO.publishFrameLevel.load() ? 0.0f : FakeIO.driveLevel.load());
        io->publishedControlLevel[s].store(down ? 0.0f : FakeIO.controlLevel.load());
        io->publishedStamp[s].store(1000 * (FakeIO.frames.load() + 1));
        FakeIO.frames.fetch_add(1);
    } while (IOFrameNext(&io->control));
    IOSlotsEnd(&io->control);
    ThreadEnd(tc);
    return nullptr;
}

struct SineAnswer {
    uint32_t code = 0, id = 0, length = 0, status = 0;
    std::vector<uint8_t> payload;
    float Float(int32_t offset) const { return GetF32(payload.data() + offset); }
    int32_t Int(int32_t offset) const { return GetI32(payload.data() + offset); }
};

using Words = std::vector<std::pair<int, uint32_t>>;

class SineClient {
public:
    SineClient() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        buffer_.assign(CommandBufferBytes, 0);
    }
    ~SineClient() {
        close(fds_[0]);
        close(fds_[1]);
    }
    // Runs the handler with the parameter words (numbered w0..w15) and the
    // payload, and reads its reply; false when none came.
    bool Command(uint32_t code, const Words& words, SineAnswer* a, const std::vector<uint8_t>& payload = {}) {
        CommandHeader h{};
        h.code = code;
        h.requestId = ++id_;
        h.length = int32_t(payload.size());
        for (auto [i, v] : words) h.words[i] = v;
        if (!payload.empty()) std::memcpy(buffer_.data() + ReplyHeaderBytes, payload.data(), payload.size());
        SineHandleCommand(fds_[0], &h, buffer_.data(), CommandPayloadCapacity);
        uint8_t head[16];
        if (recv(fds_[1], head, 16, MSG_DONTWAIT) != 16) return false;
        a->code = GetU32(head);
        a->id = GetU32(head + 4);
        a->length = GetU32(head + 8);
        a->status = GetU32(head + 12);
        EXPECT_EQ(a->id, id_);
        a->payload.assign(a->length, 0);
        size_t got = 0;
        while (got < a->length) {
            ssize_t n = recv(fds_[1], a->payload.data() + got, a->length - got, 0);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }
    // The status of a command's reply (~0u when there was none).
    uint32_t Status(uint32_t code, const Words& words = {}, const std::vector<uint8_t>& payload = {}) {
        SineAnswer a;
        return Command(code, words, &a, payload) ? a.status : ~0u;
    }
    // True when nothing at all came back.
    bool Silent() {
        uint8_t b;
        return recv(fds_[1], &b, 1, MSG_DONTWAIT) <= 0;
    }
    static uint32_t F(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return u;
    }

private:
    int fds_[2];
    std::vector<char> buffer_;
    uint32_t id_ = 0;
};

// Little-endian payload builder.
struct Payload {
    std::vector<uint8_t> bytes;
    void I(int32_t v) {
        size_t n = bytes.size();
        bytes.resize(n + 4);
        PutI32(bytes.data() + n, v);
    }
    void Fl(float v) {
        size_t n = bytes.size();
        bytes.resize(n + 4);
        PutF32(bytes.data() + n, v);
    }
};

// A profile payload of the given points: laws, durations, frequencies,
// levels, lower and upper factors, each array after the other.
struct ProfilePoint {
    int32_t law, ms;
    float f, a, lo, hi;
};
inline std::vector<uint8_t> ProfilePayload(const std::vector<ProfilePoint>& points) {
    Payload p;
    for (auto& q : points) p.I(q.law);
    for (auto& q : points) p.I(q.ms);
    for (auto& q : points) p.Fl(q.f);
    for (auto& q : points) p.Fl(q.a);
    for (auto& q : points) p.Fl(q.lo);
    for (auto& q : points) p.Fl(q.hi);
    return p.bytes;
}

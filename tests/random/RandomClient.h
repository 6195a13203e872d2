// Calls the random mode's handler in process and reads its reply from the
// other end of a socket pair, as the host would; and a stand-in for the two
// threads of a running test, so that the commands that need them can be
// tested before the threads exist.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/CommandWire.h"
#include "core/Process.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"
#include "modes/random/Random.h"
#include "modes/random/RandomControlLoop.h"

struct RandomAnswer {
    uint32_t code = 0, id = 0, length = 0, status = 0;
    std::vector<uint8_t> payload;
};

using Words = std::vector<std::pair<int, uint32_t>>;

inline uint32_t F(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

class RandomClient {
public:
    RandomClient() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        int size = 4 << 20;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        buffer_.assign(CommandBufferBytes, 0);
    }
    ~RandomClient() {
        close(fds_[0]);
        close(fds_[1]);
    }
    // Runs the handler with the words and payload and reads its reply; false
    // when none came.
    bool Command(uint32_t code, const Words& words, RandomAnswer* a, const std::vector<uint8_t>& payload = {}) {
        CommandHeader h{};
        h.code = code;
        h.requestId = ++id_;
        h.length = int32_t(payload.size());
        for (auto [i, v] : words) h.words[i - 3] = v;
        if (!payload.empty()) std::memcpy(buffer_.data() + ReplyHeaderBytes, payload.data(), payload.size());
        RandomHandleCommand(fds_[0], &h, buffer_.data(), CommandPayloadCapacity);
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
            ssize_t n = recv(fds_[1], a->payload.data() + got, a->length - got, MSG_DONTWAIT);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }
    RandomAnswer Send(uint32_t code, const Words& words = {}, const std::vector<uint8_t>& payload = {}) {
        RandomAnswer a;
        EXPECT_TRUE(Command(code, words, &a, payload)) << std::hex << code;
        return a;
    }
    // Runs the handler on a command that must not be answered (the stop
    // broadcast); true when nothing came.
    bool Silent(uint32_t code) {
        CommandHeader h{};
        h.code = code;
        RandomHandleCommand(fds_[0], &h, buffer_.data(), CommandPayloadCapacity);
        uint8_t b;
        return recv(fds_[1], &b, 1, MSG_DONTWAIT) < 0;
    }

private:
    int fds_[2];
    std::vector<char> buffer_;
    uint32_t id_ = 0;
};

inline std::vector<uint8_t> Floats(const std::vector<float>& v) {
    std::vector<uint8_t> b(4 * v.size());
    for (size_t i = 0; i < v.size(); ++i) PutF32(b.data() + 4 * i, v[i]);
    return b;
}

// Two stand-in threads on the mode's records, started and stopped the way
// the real ones are: the control thread starts the I/O thread and stops it
// when it ends. The control stand-in takes the run and control mailboxes;
// the I/O stand-in takes the level and channel mailboxes and lets the
// published drive level fall at the decay rate while the drive mode is 0,
// as a level ramp would. ResultsReady goes to resultsAfterPost at the first
// level hand-over.
struct RandomRig {
    static inline std::atomic<float> driveLevel{0.0f};
    static inline std::atomic<int32_t> resultsAfterPost{0};
    static inline std::atomic<int32_t> levelTakes{0};
    static inline std::atomic<int32_t> channelTakes{0};
    static inline std::atomic<int32_t> controlTakes{0};
    static inline std::atomic<int32_t> runTakes{0};

    // Lines the arrays get: H of the configured N.
    static void Start(float initialLevel = 0.0f) {
        RandomControl* c = &RandomControlRecord;
        RandomIO* io = c->io;
        driveLevel.store(initialLevel);
        levelTakes.store(0);
        channelTakes.store(0);
        controlTakes.store(0);
        runTakes.store(0);
        RandomGeometry g = RandomFrameGeometry(io);
        RandomControlArraysCreate(c);
        MutexLock(&c->timeDataMutex);
        c->TimeDataBuffer = new float[size_t(8) * size_t(g.lines)];
        c->timeDataLines = g.lines;
        for (int32_t i = 0; i < 8 * g.lines; ++i) c->TimeDataBuffer[i] = float(i) * 0.5f;
        MutexUnlock(&c->timeDataMutex);
        ThreadStartOptions how{ControlProc, PriorityNormal, 0, 99, 10};
        ASSERT_EQ(ThreadStart(&c->control, c, &how), 1);
    }
    // After the handler's stop (or to end a test): the arrays go.
    static void Stop() {
        RandomControl* c = &RandomControlRecord;
        if (RandomControlRunning(c)) StopRandomControlThread(c);
        RandomControlArraysFree(c);
        MutexLock(&c->timeDataMutex);
        delete[] c->TimeDataBuffer;
        c->TimeDataBuffer = nullptr;
        c->timeDataLines = 0;
        MutexUnlock(&c->timeDataMutex);
    }

private:
    static void* IOProc(void* record) {
        RandomIO* io = static_cast<RandomIO*>(record);
        ThreadStartBegin(&io->control.thread);
        ThreadStartReport(&io->control.thread, 1);
        float decay = 0.0f;
        int32_t mode = 1;
        while (ThreadShouldRun(&io->control.thread)) {
            if (MailboxTakeBegin(&io->levelMailbox)) {
                decay = io->LevelParams.decayRate.load();
                mode = io->LevelParams.driveMode.load();
                if (resultsAfterPost.load() != 0) io->ResultsReady.store(resultsAfterPost.load());
                levelTakes.fetch_add(1);
                MailboxTakeEnd(&io->levelMailbox);
            }
            if (MailboxTakeBegin(&io->channelMailbox)) {
                channelTakes.fetch_add(1);
                MailboxTakeEnd(&io->channelMailbox);
            }
            float level = driveLevel.load();
            if (mode == 0 && level > 0.0f) {
                level *= std::pow(10.0f, -decay * 0.001f / 20.0f);
                if (level < LevelFloor) level = 0.0f;
                driveLevel.store(level);
            }
            if (MutexTryLock(&io->statusMutex) != LockBusy) {
                RandomStatusSetFloat(io, RandomStatusDriveLevel, level);
                MutexUnlock(&io->statusMutex);
            }
            SleepMillis(1);
        }
        ThreadEnd(&io->control.thread);
        return nullptr;
    }
    static void* ControlProc(void* record) {
        RandomControl* c = static_cast<RandomControl*>(record);
        RandomIO* io = c->io;
        ThreadStartBegin(&c->control);
        RandomStatusSetFloat(io, RandomStatusDriveLevel, driveLevel.load());
        ThreadStartOptions how{IOProc, PriorityNormal, 0, 99, 10};
        int ok = ThreadStart(&io->control.thread, io, &how);
        ThreadStartReport(&c->control, ok);
        if (!ok) return nullptr;
        while (ThreadShouldRun(&c->control)) {
            if (MailboxTakeBegin(&c->runMailbox)) {
                runTakes.fetch_add(1);
                MailboxTakeEnd(&c->runMailbox);
            }
            if (MailboxTakeBegin(&c->controlMailbox)) {
                controlTakes.fetch_add(1);
                MailboxTakeEnd(&c->controlMailbox);
            }
            SleepMillis(1);
        }
        ThreadStopOptions stop;
        stop.limitSeconds = 10;
        ThreadStop(&io->control.thread, &stop);
        ThreadEnd(&c->control);
        return nullptr;
    }
};

// The schedule cases of data/schedules.txt.
struct ScheduleCase {
    std::string name;
    double period;
    int32_t startSegment;
    double startTime;
    std::vector<ScheduleSegment> segments;
    int32_t segment, step;
    double frequency, level;
};

inline std::vector<ScheduleCase> LoadScheduleCases() {
    std::ifstream f(std::string(VEXUM_TEST_DATA) + "/schedules.txt");
    std::vector<ScheduleCase> cases;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "case") {
            ScheduleCase c;
            int32_t count;
            float period, startTime;
            in >> c.name >> period >> count >> c.startSegment >> startTime;
            c.period = period;
            c.startTime = startTime;
            for (int32_t i = 0; i < count; ++i) {
                ScheduleSegment s;
                in >> s.law >> s.duration >> s.frequency >> s.level;
                c.segments.push_back(s);
            }
            cases.push_back(c);
        } else if (kind == "want") {
            std::string name;
            in >> name;
            ScheduleCase& c = cases.back();
            EXPECT_EQ(name, c.name);
            in >> c.segment >> c.step >> c.frequency >> c.level;
        }
    }
    return cases;
}

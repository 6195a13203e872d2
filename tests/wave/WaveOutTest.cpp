#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/wave/WaveOut.h"

namespace {

WaveFormat Format(uint32_t rate) {
    return WaveFormat{1, 2, rate, rate * 4, 4, 16, 0};
}

struct Ring {
    std::vector<WaveHeader> headers;
    std::vector<std::vector<int16_t>> buffers;
    Ring(size_t count, uint32_t frames) : headers(count), buffers(count, std::vector<int16_t>(2 * frames)) {
        for (size_t i = 0; i < count; ++i) {
            WaveHeader& h = headers[i];
            h.data = reinterpret_cast<char*>(buffers[i].data());
            h.bufferLength = frames * 4;
            h.bytesRecorded = 0;
            h.user = 0;
            h.flags = 0;
            h.loops = 0;
            h.next = nullptr;
            h.reserved = 0;
        }
    }
};

struct WaveFixture : ::testing::Test {
    Cond event;
    void SetUp() override {
        CondInit(&event);
        WaveTestSettings s;
        s.capture = true;
        WaveSetTestSettings(s);
        WaveCaptureTake();
    }
    void TearDown() override {
        WaveResetTestSettings();
        CondDestroy(&event);
    }
};

TEST_F(WaveFixture, RejectedRatesAndForcedFailuresAreReportedDistinctly) {
    WaveTestSettings s;
    s.rejectRates = {40000};
    WaveSetTestSettings(s);
    WaveFormat f = Format(40000);
    WaveOut w;
    EXPECT_EQ(WaveOutOpen(&w, &f, &event), WaveErrorBadFormat);
    f = Format(44100);
    ASSERT_EQ(WaveOutOpen(&w, &f, &event), WaveOk);
    EXPECT_EQ(WaveOutClose(w), WaveOk);

    s.openError = WaveErrorBadDevice;
    WaveSetTestSettings(s);
    EXPECT_EQ(WaveOutOpen(&w, &f, &event), WaveErrorBadDevice);

    char text[128];
    EXPECT_EQ(WaveOutGetErrorText(WaveErrorBadFormat, text, sizeof text), 0);
    EXPECT_GT(std::strlen(text), 0u);
    EXPECT_NE(WaveOutGetErrorText(12345, text, sizeof text), 0);
}

TEST_F(WaveFixture, BuffersCompleteInOrderAndTheCaptureKeepsLeftAndRight) {
    WaveFormat f = Format(48000);
    WaveOut w;
    ASSERT_EQ(WaveOutOpen(&w, &f, &event), WaveOk);
    Ring ring(4, 48);  // 1 ms each
    for (size_t i = 0; i < 4; ++i) {
        for (int j = 0; j < 48; ++j) {
            ring.buffers[i][2 * j] = int16_t(i * 100 + j);  // left
            ring.buffers[i][2 * j + 1] = int16_t(-int(i) * 100 - j);  // right
        }
        ASSERT_EQ(WaveOutPrepareHeader(w, &ring.headers[i], sizeof(WaveHeader)), 0);
        ASSERT_EQ(WaveOutWrite(w, &ring.headers[i], sizeof(WaveHeader)), 0);
        EXPECT_EQ(ring.headers[i].flags.load(), WaveHeaderPrepared);  // queued, not done
    }
    Mutex m;
    MutexInit(&m);
    MutexLock(&m);
    Deadline d = DeadlineAfter(60);  // generous: a loaded machine may be slow to run the device
    while (!(ring.headers[3].flags.load() & WaveHeaderDone))
        if (CondTimedWait(&event, &m, &d) == WaitTimedOut) break;
    MutexUnlock(&m);
    MutexDestroy(&m);
    for (auto& h : ring.headers) EXPECT_TRUE(h.flags.load() & WaveHeaderDone);
    std::vector<int16_t> played = WaveCaptureTake();
    ASSERT_EQ(played.size(), 4u * 96u);
    for (size_t i = 0; i < 4; ++i)
        for (int j = 0; j < 48; ++j) {
            EXPECT_EQ(played[i * 96 + 2 * j], int16_t(i * 100 + j));
            EXPECT_EQ(played[i * 96 + 2 * j + 1], int16_t(-int(i) * 100 - j));
        }
    for (auto& h : ring.headers) WaveOutUnprepareHeader(w, &h, sizeof(WaveHeader));
    EXPECT_EQ(WaveOutClose(w), WaveOk);
}

TEST_F(WaveFixture, ResetMarksEveryQueuedBufferDoneBeforeItReturns) {
    WaveTestSettings s;
    s.speed = 0.01;  // 100 s a buffer: none completes before the reset, however slow the machine
    WaveSetTestSettings(s);
    WaveFormat f = Format(8000);
    WaveOut w;
    ASSERT_EQ(WaveOutOpen(&w, &f, &event), WaveOk);
    Ring ring(8, 8000);
    for (auto& h : ring.headers) {
        WaveOutPrepareHeader(w, &h, sizeof(WaveHeader));
        WaveOutWrite(w, &h, sizeof(WaveHeader));
    }
    EXPECT_EQ(WaveOutClose(w), WaveErrorStillPlaying);
    EXPECT_EQ(WaveOutReset(w), 0);
    for (auto& h : ring.headers) EXPECT_TRUE(h.flags.load() & WaveHeaderDone);
    for (auto& h : ring.headers) EXPECT_EQ(WaveOutUnprepareHeader(w, &h, sizeof(WaveHeader)), 0);
    EXPECT_EQ(WaveOutClose(w), WaveOk);
    // Buffers freed right after the close are never touched again (ASan).
}

TEST_F(WaveFixture, CompletesBuffersAtTheSampleRate) {
    // Played as a ring of 4 buffers of 20 ms, the writer waiting for the oldest
    // each time: the count of completed buffers follows the elapsed time.
    WaveFormat f = Format(8000);
    WaveOut w;
    ASSERT_EQ(WaveOutOpen(&w, &f, &event), WaveOk);
    Ring ring(4, 160);
    for (auto& h : ring.headers) {
        WaveOutPrepareHeader(w, &h, sizeof(WaveHeader));
        h.flags |= WaveHeaderDone;
    }
    Mutex m;
    MutexInit(&m);
    MutexLock(&m);
    uint64_t before = WaveCompletedBuffers();
    auto start = std::chrono::steady_clock::now();
    size_t index = 0;
    for (int k = 0; k < 60; ++k) {
        WaveHeader* h = &ring.headers[index];
        Deadline d = DeadlineAfter(5);
        while (!(h->flags.load() & WaveHeaderDone))
            if (CondTimedWait(&event, &m, &d) == WaitTimedOut) break;
        h->flags = WaveHeaderPrepared;
        WaveOutWrite(w, h, sizeof(WaveHeader));
        index = (index + 1) % ring.headers.size();
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t completed = WaveCompletedBuffers() - before;
    MutexUnlock(&m);
    MutexDestroy(&m);
    WaveOutReset(w);
    WaveOutClose(w);
    // 56 buffers had to complete before the 60th write could start; at 20 ms
    // each they cannot have completed in less than their playing time.
    EXPECT_GE(completed, 56u);
    double ratio = double(completed) * 0.020 / elapsed;
    EXPECT_LE(ratio, 1.02);
    EXPECT_GT(ratio, 0.5);
}

// The signals that stop the server go to its main thread: the device's own
// thread blocks them, as every other thread of the server does.
TEST_F(WaveFixture, TheDeviceThreadBlocksTheStopSignals) {
    WaveFormat f = Format(8000);
    WaveOut w;
    ASSERT_EQ(WaveOutOpen(&w, &f, &event), WaveOk);
    // One buffer played: the device thread has run (a thread only starting
    // up still has every signal blocked).
    Ring ring(1, 8);
    ASSERT_EQ(WaveOutPrepareHeader(w, &ring.headers[0], sizeof(WaveHeader)), 0);
    ASSERT_EQ(WaveOutWrite(w, &ring.headers[0], sizeof(WaveHeader)), 0);
    Mutex m;
    MutexInit(&m);
    MutexLock(&m);
    Deadline d = DeadlineAfter(60);
    while (!(ring.headers[0].flags.load() & WaveHeaderDone))
        if (CondTimedWait(&event, &m, &d) == WaitTimedOut) break;
    MutexUnlock(&m);
    MutexDestroy(&m);
    ASSERT_TRUE(ring.headers[0].flags.load() & WaveHeaderDone);
    const unsigned long stopSignals = (1ul << (SIGINT - 1)) | (1ul << (SIGTERM - 1));
    int others = 0;
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == getpid()) continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            unsigned long blocked = std::stoul(line.substr(7), nullptr, 16);
            EXPECT_EQ(blocked & stopSignals, stopSignals) << "thread " << e->d_name << " " << line;
            ++others;
        }
    }
    closedir(tasks);
    EXPECT_GE(others, 1);  // the device thread
    EXPECT_EQ(WaveOutClose(w), WaveOk);
}

}  // namespace

#include "sim/SimBoard.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Exit.h"
#include "board/IOSettings.h"
#include "core/Process.h"

namespace {

WaveFormat FormatAt(double rate) {
    uint32_t r = uint32_t(rate);
    return WaveFormat{1, 2, r, 4 * r, 4, 16, 0};
}

// "<prefix>Error: <text>" or, when the code has no text, the unknown form.
void PrintWaveError(const char* prefix, const char* unknownFormat, int code) {
    char text[1024];
    size_t used = std::snprintf(text, sizeof text, "%sError: ", prefix);
    if (WaveOutGetErrorText(code, text + used, uint32_t(sizeof text - used)) == 0)
        std::fputs(text, stderr);
    else
        std::fprintf(stderr, unknownFormat, code);
}

double FallbackRate(double rate) {
    if (rate > 22100.0) return 44100.0;
    if (rate > 11050.0) return 22050.0;
    return 11025.0;
}

}  // namespace

int SimBoardOpen(SimBoard* b, double requestedRate, int32_t n, int headers) {
    b->wave = nullptr;
    b->ring = nullptr;
    b->open = false;
    b->n = n;
    b->headers = headers;
    b->clock = BoardRateSelect(requestedRate);
    MutexLock(&IOLock);
    ApplyPendingRangeWords();
    MutexUnlock(&IOLock);

    CondInit(&b->doneEvent);
    MutexInit(&b->waitLock);
    // A sound card plays a whole number of frames per second, so a table rate
    // such as 10416.65625 Hz plays as 10416 Hz. The stream runs at the rate
    // played: its ticks and stamps, the plant, the modes' frame timing and the
    // records' rate all follow it, so that a stamp tells the time (counted at
    // the table rate, the stamps would lose 63 ppm against the clock).
    double rate = std::floor(SampleRate.load(std::memory_order_relaxed));
    SampleRate.store(rate, std::memory_order_relaxed);
    BoardRate.store(rate, std::memory_order_relaxed);
    WaveFormat format = FormatAt(rate);
    int rc = WaveOutOpen(&b->wave, &format, &b->doneEvent);
    if (rc == WaveErrorBadFormat) {
        rate = FallbackRate(rate);
        SampleRate.store(rate, std::memory_order_relaxed);
        BoardRate.store(rate, std::memory_order_relaxed);
        format = FormatAt(rate);
        rc = WaveOutOpen(&b->wave, &format, &b->doneEvent);
    }
    if (rc != 0) {
        PrintWaveError("WaveOutOpen ", "Unknown WaveOutOpen error: %d\n", rc);
        ServerStatus.store(7, std::memory_order_relaxed);
        CondDestroy(&b->doneEvent);
        MutexDestroy(&b->waitLock);
        b->wave = nullptr;
        return 1;
    }

    b->ring = static_cast<WaveHeader*>(std::calloc(size_t(headers), sizeof(WaveHeader)));
    if (b->ring == nullptr) ExitProcess(-1);
    for (int h = 0; h < headers; ++h) {
        WaveHeader* hdr = new (&b->ring[h]) WaveHeader{};
        hdr->data = static_cast<char*>(std::calloc(size_t(n) * 4, 1));
        if (hdr->data == nullptr) ExitProcess(-1);
        hdr->bufferLength = uint32_t(n) * 4;
        int prc = WaveOutPrepareHeader(b->wave, hdr, sizeof(WaveHeader));
        if (prc != 0) {
            PrintWaveError("waveOutPrepareHeader ", "Unknown waveOutPrepareHeader error: %d", prc);
            ExitProcess(-1);
        }
        hdr->flags.fetch_or(WaveHeaderDone, std::memory_order_relaxed);  // every header starts free
    }
    b->index = 0;
    b->ticksPerPacket = int32_t(std::floor(double(n) * StreamTicksPerSecond / rate + 0.5));
    b->open = true;
    return 0;
}

void SimBoardWriteBlock(SimBoard* b, const DRIVERTYPE* drive, const std::atomic<int32_t>* stopWord,
                        int32_t stopValue) {
    WaveHeader* h = &b->ring[b->index];
    if (!(h->flags.load(std::memory_order_acquire) & WaveHeaderDone)) {
        Mutex* m = &b->waitLock;
        MutexLock(m);
        // Bounded waits, re-testing the flag and the stop request, so that a
        // stalled device can never hold the I/O thread past its stop.
        while (!(h->flags.load(std::memory_order_acquire) & WaveHeaderDone)) {
            if (stopWord != nullptr && stopWord->load(std::memory_order_relaxed) == stopValue) break;
            TimeValue now = TimeNow();
            int32_t us = now.microseconds + 100000;
            Deadline d{now.seconds + us / 1000000, (us % 1000000) * 1000};
            CondTimedWait(&b->doneEvent, m, &d);
        }
        MutexUnlock(m);
        if (!(h->flags.load(std::memory_order_acquire) & WaveHeaderDone)) return;
    }
    int16_t* out = reinterpret_cast<int16_t*>(h->data);
    for (int32_t i = 0; i < 2 * b->n; ++i) out[i] = SimSampleOf(drive[i]);
    h->flags.store(WaveHeaderPrepared, std::memory_order_relaxed);
    WaveOutWrite(b->wave, h, sizeof(WaveHeader));
    b->index = b->index + 1 == b->headers ? 0 : b->index + 1;
}

void SimBoardClose(SimBoard* b) {
    if (!b->open) return;
    WaveOutReset(b->wave);
    for (int h = 0; h < b->headers; ++h) WaveOutUnprepareHeader(b->wave, &b->ring[h], sizeof(WaveHeader));
    WaveOutClose(b->wave);
    CondDestroy(&b->doneEvent);
    MutexDestroy(&b->waitLock);
    for (int h = 0; h < b->headers; ++h) {
        std::free(b->ring[h].data);
        b->ring[h].~WaveHeader();
    }
    std::free(b->ring);
    b->ring = nullptr;
    b->open = false;
}

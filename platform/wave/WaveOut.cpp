/*
 * Imitates a sound card: buffers are not heard, but finish at the time a card playing them one
 * after another would finish them. A header is prepared, written to the device's queue, and
 * completed by that device's thread, which sets its done flag and signals the caller's event.
 * Close refuses a queue that is not empty, so the caller waits for the buffers or calls reset
 * first. Test settings, captured samples and play totals are shared by all devices, under locks of
 * their own.
 */
#include "platform/wave/WaveOut.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Guards settingsLoaded, settings and capturePath.
std::mutex settingsLock;
bool settingsLoaded = false;
WaveTestSettings settings;
std::string capturePath;

std::mutex captureLock;
std::vector<int16_t> captured;
std::atomic<uint64_t> completedBuffers{0};
std::mutex playedLock;
WavePlayed played{0, 0.0};

// The caller holds settingsLock. The environment is read on first use and again only after
// WaveResetTestSettings clears the flag.
void LoadSettingsLocked() {
    if (settingsLoaded) return;
    settingsLoaded = true;
    settings = WaveTestSettings{};
    if (const char* s = std::getenv("VEXUM_WAVE_SPEED")) {
        double v = std::strtod(s, nullptr);
        // Text that is no number gives 0 and fails this test, so the default speed stays and
        // BufferDuration never divides by zero on its account.
        if (v > 0 && v < 1e6) settings.speed = v;
    }
    if (const char* s = std::getenv("VEXUM_WAVE_REJECT_RATES")) {
        const char* p = s;
        while (*p) {
            char* end;
            unsigned long v = std::strtoul(p, &end, 10);
            // Nothing was converted, so step over one character or the loop would not advance.
            // "44100,48000" gives 44100, skips the comma, then gives 48000.
            if (end == p) {
                ++p;
                continue;
            }
            settings.rejectRates.push_back(uint32_t(v));
            p = end;
        }
    }
    if (const char* s = std::getenv("VEXUM_WAVE_OPEN_ERROR")) settings.openError = std::atoi(s);
    if (const char* s = std::getenv("VEXUM_WAVE_PREPARE_ERROR")) settings.prepareError = std::atoi(s);
    if (const char* s = std::getenv("VEXUM_WAVE_CAPTURE")) capturePath = s;
}

// Answers a copy, so callers can use it after the lock is released.
WaveTestSettings CurrentSettings() {
    std::lock_guard<std::mutex> g(settingsLock);
    LoadSettingsLocked();
    return settings;
}

}  // namespace

// The lock guards queue, playingUntil, headStarted and closing. The fields above it are filled in
// before the thread starts and then only read, so they need no lock.
struct WaveDevice {
    WaveFormat format;
    Cond* event;
    double speed;
    bool capture;
    FILE* captureFile = nullptr;

    struct Queued {
        // Borrowed from the caller: the header and its data must stay valid until the done flag is
        // set.
        WaveHeader* header;
        Clock::time_point written;
    };

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Queued> queue;
    Clock::time_point playingUntil{};  // end of the buffer at the head of the queue
    bool headStarted = false;
    bool closing = false;
    std::thread device;
};

namespace {

// For example, 17640 bytes at 4 bytes a frame are 4410 frames, 0.1 s at 44100 Hz; with speed 2 the
// buffer lasts 0.05 s.
Clock::duration BufferDuration(const WaveDevice* w, const WaveHeader* h) {
    double frames = double(h->bufferLength) / w->format.blockAlign;
    double seconds = frames / double(w->format.samplesPerSec) / w->speed;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Called by the device thread with w->lock held. The done flag is set after the last use of the
// data, because the owner may refill the buffer as soon as it sees the flag.
void Complete(WaveDevice* w, WaveHeader* h) {
    if (w->capture || w->captureFile) {
        size_t samples = h->bufferLength / 2;
        if (w->capture) {
            std::lock_guard<std::mutex> g(captureLock);
            const int16_t* s = reinterpret_cast<const int16_t*>(h->data);
            captured.insert(captured.end(), s, s + samples);
        }
        if (w->captureFile) std::fwrite(h->data, 2, samples, w->captureFile);
    }
    {
        std::lock_guard<std::mutex> g(playedLock);
        uint32_t frames = h->bufferLength / w->format.blockAlign;
        played.frames += frames;
        // Counts the length of the sound, not the time taken: speed does not enter, so 4410 frames
        // at 44100 Hz add 0.1 s at any speed.
        played.seconds += double(frames) / double(w->format.samplesPerSec);
    }
    h->flags.fetch_or(WaveHeaderDone, std::memory_order_release);
    completedBuffers.fetch_add(1, std::memory_order_relaxed);
}

// Holds the lock except while waiting, so each pass sees a consistent queue and completes at most
// one buffer.
void DeviceThread(WaveDevice* w) {
    std::unique_lock<std::mutex> g(w->lock);
    while (!w->closing) {
        if (w->queue.empty()) {
            w->changed.wait(g);
            continue;
        }
        WaveHeader* head = w->queue.front().header;
        if (!w->headStarted) {
            // A buffer starts when it is written or when the one before it
            // ends, whichever is later (an idle card starts at once). Both
            // are times of the clock, not of this thread's waking up, so a
            // late wake-up never delays the buffers that follow.
            Clock::time_point start = std::max(w->queue.front().written, w->playingUntil);
            // If the previous buffer ends at 10.05 s and this one, 0.1 s long, was written at
            // 10.00 s, it ends at 10.15 s. Written at 10.20 s instead, it would end at 10.30 s.
            w->playingUntil = start + BufferDuration(w, head);
            w->headStarted = true;
        }
        if (Clock::now() < w->playingUntil) {
            w->changed.wait_until(g, w->playingUntil);
            continue;  // re-test: a reset or close may have emptied the queue
        }
        w->queue.pop_front();
        w->headStarted = false;
        Complete(w, head);
        CondSignal(w->event);
    }
}

}  // namespace

// On failure *out stays null. The event is borrowed and must outlive the device.
int WaveOutOpen(WaveOut* out, const WaveFormat* format, Cond* doneEvent) {
    *out = nullptr;
    WaveTestSettings s = CurrentSettings();
    if (s.openError != 0) return s.openError;
    if (format == nullptr || doneEvent == nullptr) return WaveErrorInvalidParameter;
    if (format->formatTag != 1 || format->channels != 2 || format->bitsPerSample != 16 || format->blockAlign != 4 ||
        format->samplesPerSec < 1000 || format->samplesPerSec > 192000 ||
        format->avgBytesPerSec != format->samplesPerSec * 4)
        return WaveErrorBadFormat;
    for (uint32_t r : s.rejectRates)
        if (r == format->samplesPerSec) return WaveErrorBadFormat;
    WaveDevice* w = new WaveDevice;
    w->format = *format;
    w->event = doneEvent;
    w->speed = s.speed;
    w->capture = s.capture;
    {
        std::lock_guard<std::mutex> g(settingsLock);
        // Appends, so successive opens add to the same file. If it cannot be opened, the device
        // still works, without writing a file.
        if (!capturePath.empty()) w->captureFile = std::fopen(capturePath.c_str(), "ab");
    }
    // The device thread never takes the signals that stop the server: they
    // belong to the main thread.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    // A new thread inherits its creator's signal mask, so the signals are blocked before the
    // thread exists and the caller's mask is restored afterwards.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    w->device = std::thread(DeviceThread, w);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    *out = w;
    return WaveOk;
}

int WaveOutPrepareHeader(WaveOut w, WaveHeader* h, uint32_t) {
    if (w == nullptr || h == nullptr || h->data == nullptr) return WaveErrorInvalidParameter;
    WaveTestSettings s = CurrentSettings();
    if (s.prepareError != 0) return s.prepareError;
    h->flags.fetch_or(WaveHeaderPrepared, std::memory_order_relaxed);
    return WaveOk;
}

int WaveOutWrite(WaveOut w, WaveHeader* h, uint32_t) {
    if (w == nullptr || h == nullptr) return WaveErrorInvalidParameter;
    // Completion leaves the prepared flag set, so a header can be written again without being
    // prepared again.
    if (!(h->flags.load(std::memory_order_relaxed) & WaveHeaderPrepared)) return WaveErrorUnprepared;
    {
        std::lock_guard<std::mutex> g(w->lock);
        // Cleared before the header is queued and under the lock; otherwise the thread could
        // complete the buffer first and its done flag would be wiped.
        h->flags.fetch_and(~WaveHeaderDone, std::memory_order_relaxed);
        w->queue.push_back(WaveDevice::Queued{h, Clock::now()});
    }
    w->changed.notify_all();
    return WaveOk;
}

int WaveOutReset(WaveOut w) {
    if (w == nullptr) return WaveErrorInvalidParameter;
    {
        // Completion happens under this lock, so once it is released here the
        // device thread no longer holds any header.
        std::lock_guard<std::mutex> g(w->lock);
        // These headers bypass Complete, so dropped buffers are neither captured nor counted as
        // played.
        for (const WaveDevice::Queued& q : w->queue) q.header->flags.fetch_or(WaveHeaderDone, std::memory_order_release);
        w->queue.clear();
        w->headStarted = false;
        // Forgets the end time of the dropped buffer, so the next one written starts at once.
        w->playingUntil = Clock::time_point{};
    }
    w->changed.notify_all();
    // One signal covers all the returned headers and is sent even if there were none, so a waiter
    // must check the flags rather than count signals.
    CondSignal(w->event);
    return WaveOk;
}

int WaveOutUnprepareHeader(WaveOut w, WaveHeader* h, uint32_t) {
    if (w == nullptr || h == nullptr) return WaveErrorInvalidParameter;
    std::lock_guard<std::mutex> g(w->lock);
    for (const WaveDevice::Queued& q : w->queue)
        if (q.header == h) return WaveErrorStillPlaying;
    h->flags.fetch_and(~WaveHeaderPrepared, std::memory_order_relaxed);
    return WaveOk;
}

int WaveOutClose(WaveOut w) {
    if (w == nullptr) return WaveErrorInvalidParameter;
    {
        std::lock_guard<std::mutex> g(w->lock);
        if (!w->queue.empty()) return WaveErrorStillPlaying;
        w->closing = true;
    }
    w->changed.notify_all();
    // Joined without the lock, which the thread needs in order to see closing and leave its loop.
    // The file and the device are released only after that, since the thread uses both.
    w->device.join();
    if (w->captureFile) std::fclose(w->captureFile);
    delete w;
    return WaveOk;
}

int WaveOutGetErrorText(int code, char* text, uint32_t size) {
    const char* msg = nullptr;
    switch (code) {
        case WaveOk: msg = "The command completed successfully."; break;
        case WaveErrorGeneric: msg = "An unspecified error occurred."; break;
        case WaveErrorBadDevice: msg = "The specified device identifier is out of range."; break;
        case WaveErrorNoMemory: msg = "Unable to allocate or lock memory."; break;
        case WaveErrorInvalidParameter: msg = "An invalid parameter was passed."; break;
        case WaveErrorBadFormat: msg = "Attempted to open with an unsupported waveform-audio format."; break;
        case WaveErrorStillPlaying: msg = "There are still buffers in the queue."; break;
        case WaveErrorUnprepared: msg = "The data block was not prepared."; break;
        default: return WaveErrorInvalidParameter;
    }
    if (text == nullptr || size == 0) return WaveErrorInvalidParameter;
    std::snprintf(text, size, "%s", msg);
    return WaveOk;
}

// Marks the settings as loaded so that the environment does not overwrite them. A device already
// open keeps its speed and capture choice, but prepareError applies to its next prepare.
void WaveSetTestSettings(const WaveTestSettings& s) {
    std::lock_guard<std::mutex> g(settingsLock);
    settingsLoaded = true;
    settings = s;
}

void WaveResetTestSettings() {
    std::lock_guard<std::mutex> g(settingsLock);
    settingsLoaded = false;
}

// Hands over the samples gathered since the last call and leaves the store empty.
std::vector<int16_t> WaveCaptureTake() {
    std::lock_guard<std::mutex> g(captureLock);
    std::vector<int16_t> out;
    out.swap(captured);
    return out;
}

uint64_t WaveCompletedBuffers() {
    return completedBuffers.load(std::memory_order_relaxed);
}

WavePlayed WavePlayedSoFar() {
    std::lock_guard<std::mutex> g(playedLock);
    return played;
}

// The software board: state, buffer queues, the device thread and the calls.
//
// One process-wide device. Every call takes the device lock for a few
// microseconds; the device thread takes it to complete buffers and releases it
// before it calls a notification procedure. Notification procedures run with
// the callback lock held, so that removing a registration can wait for a call
// in flight by taking that lock once.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/daq/Daq.h"
#include "platform/daq/DaqTest.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each subsystem has two rings of this size, ready and done. A put that finds the ready ring full
// is refused with DaqErrQueueFull.
constexpr int QueueCapacity = 64;
constexpr int MaxBufferSlots = 65535;
// It must stay a power of two, because HistoryAt and HistoryPut wrap an index by masking with
// HistorySize - 1. Index 262144, for example, lands on element 0 again.
constexpr uint64_t HistorySize = uint64_t(1) << 18;  // > 2 x (longest buffer + longest delay)
// ApplySettings reserves this much at once and Log stops appending at the vector's capacity, so
// logging under the lock does not reallocate.
constexpr size_t LogCapacity = 8192;
// Post drops events beyond this number. DeviceMain's local copy has the same size, so the whole
// list fits it.
constexpr int PendingCapacity = 256;
// Serves two purposes: as a time limit it means the clock is unpaced, and as a next index it means
// that nothing is due.
constexpr uint64_t NoLimit = ~uint64_t(0);

const char* const DriverVersion = "3.2.1.0";
const char* const LibraryVersion = "4.0.7";

// One slot of D.buffers. A freed slot is used again for a later buffer, and the generation, which
// is also the upper half of the handle, tells the two apart, so an old handle to a reused slot is
// refused.
struct BufferRecord {
    void* data = nullptr;
    int32_t samples = 0;
    int32_t width = 0;
    // Zero from the put until the buffer completes, then the full sample count. A flushed buffer
    // comes back with zero.
    uint32_t valid = 0;
    uint16_t generation = 1;
    bool live = false;
    // True from the put until the take, whether the buffer is on the ready or the done queue.
    // Meanwhile it can be neither put again nor freed.
    bool queued = false;
};

// A ring of handles. The next free place is head + count, wrapped: with head 62 and count 3 it is
// 65 % 64 = 1.
struct Queue {
    DaqBuffer items[QueueCapacity];
    int head = 0;
    int count = 0;
};

// Answers false and leaves the ring as it was when it is full.
bool QueuePush(Queue* q, DaqBuffer b) {
    if (q->count == QueueCapacity) return false;
    q->items[(q->head + q->count) % QueueCapacity] = b;
    ++q->count;
    return true;
}

// Answers 0 for an empty queue. No buffer has the handle 0, since slots count from 1, so
// FindBuffer turns it into nullptr.
DaqBuffer QueueFront(const Queue* q) { return q->count ? q->items[q->head] : 0; }

DaqBuffer QueuePop(Queue* q) {
    if (q->count == 0) return 0;
    DaqBuffer b = q->items[q->head];
    q->head = (q->head + 1) % QueueCapacity;
    --q->count;
    return b;
}

// State of one direction, indexed by its type in D.sub. Buffers enter at ready, are completed by
// the device thread in order, move to done and leave through DaqTakeBuffer.
struct Subsystem {
    DaqSubsystem handle = 0;
    DaqBoard owner = 0;
    bool held = false;
    DaqNotifyProc proc = nullptr;
    intptr_t user = 0;
    int32_t listSize = 0;
    // The channel read by each list entry. Entries below listSize take part in a run.
    int32_t listEntry[DaqMaxChannels];
    // Kept for the getter and the test snapshot. Complete scales input samples with
    // D.settings.gain, per channel, and not with this.
    double entryGain[DaqMaxChannels];
    uint32_t channelOption[DaqMaxChannels];
    double excitationCurrent[DaqMaxChannels];
    int32_t excitationSource[DaqMaxChannels];
    // The rate as asked for. Zero means not set yet, and DaqStart then refuses to run.
    double clockSet = 0.0;
    bool running = false;
    bool armed = false;     // started, waiting for the input's start
    bool stalled = false;
    Queue ready;
    Queue done;
    uint64_t pos = 0;       // clock index where the head buffer starts
    bool resume = false;    // catch up with the clock before the next buffer
    uint64_t takes = 0;
    uint64_t completed = 0;
    uint64_t starts = 0;
    // How many takes are still to come back empty-handed with takeNothingCode, while finished
    // buffers stay on the done queue.
    int32_t takeNothing = 0;
    int32_t takeNothingCode = 0;
    int32_t notifyCode = 0;
    int32_t notifyAfter = -1;  // completions still to go; -1 none
};

struct Pending {
    int32_t type;
    int32_t code;
};

// Lock order: the callback lock comes first and the device lock inside it, as in Deliver. Code
// that holds the device lock must release it before it takes the callback lock, or the two threads
// can block each other.
struct Device {
    std::mutex lock;
    std::condition_variable wake;      // the device thread sleeps on it
    std::condition_variable progress;  // a buffer completed
    std::mutex callbackLock;
    bool initialised = false;
    DaqSettings settings;
    std::vector<DaqFault> faults;
    std::vector<BufferRecord> buffers;
    // Slot numbers as they appear in handles, counted from 1, so the record is at slot - 1.
    std::vector<int32_t> freeSlots;
    int32_t liveBuffers = 0;
    // The handles of the open boards. The device thread runs while there is at least one.
    std::vector<DaqBoard> boards;
    DaqBoard nextBoard = 1;
    // Counted up for each subsystem handed out, so a handle kept after its release does not match
    // the next holder's.
    DaqSubsystem nextSubsystem = 0x100;
    Subsystem sub[2];
    std::thread thread;
    bool threadRunning = false;
    bool quit = false;
    // Lets AwaitCallbacks recognise a caller that is itself running inside a notification
    // procedure.
    std::thread::id threadId;
    bool clockRunning = false;
    double rate = 0.0;
    // The moment that stands for clock index 0. It is moved later after a freeze, so that the time
    // spent waiting does not count.
    Clock::time_point t0;
    // The index of the latest completion. A subsystem that starts while the clock runs begins
    // here.
    uint64_t clock = 0;
    bool frozen = false;
    std::vector<int32_t> history;  // output counts of entry 0 by clock index
    // The history is defined for indexes from historyLow up to but not including historyHigh.
    // Elements outside that range may hold counts from an earlier lap or run.
    uint64_t historyLow = 0;
    uint64_t historyHigh = 0;
    std::vector<uint32_t> capture;
    size_t captureStart = 0;
    size_t captureCount = 0;
    FILE* played = nullptr;  // the played frames' file (played=PATH)
    // Scratch space, kept between calls so that its memory is used again.
    std::vector<int16_t> playedFrames;
    Pending pending[PendingCapacity];
    int pendingCount = 0;
    std::vector<DaqLogEntry> log;
};

Device D;

// Restores the configuration alone: entry i reads channel i at gain 1. The excitation source -1
// means not set, as the setter accepts 0 to 2. Handles, queues and counters are not touched.
void ResetSubsystemConfig(Subsystem* s) {
    s->listSize = 0;
    for (int i = 0; i < DaqMaxChannels; ++i) {
        s->listEntry[i] = i;
        s->entryGain[i] = 1.0;
        s->channelOption[i] = 0;
        s->excitationCurrent[i] = 0.0;
        s->excitationSource[i] = -1;
    }
    s->clockSet = 0.0;
}

// Applies D.settings to the run-time state; the lock is held.
void ApplySettings() {
    // A working copy, because Injected counts the faults down and erases them. D.settings keeps
    // the list as given.
    D.faults = D.settings.faults;
    for (int t = 0; t < 2; ++t) {
        Subsystem& s = D.sub[t];
        s.stalled = D.settings.stall[t];
        s.notifyCode = D.settings.notifyCode[t];
        s.notifyAfter = D.settings.notifyCode[t] != 0 ? D.settings.notifyAfter[t] : -1;
        s.takes = s.completed = s.starts = 0;
        s.takeNothing = 0;
    }
    D.log.clear();
    D.log.reserve(LogCapacity);
    // A capture size of zero or less turns the capture off, since CapturePut returns at once for
    // an empty ring.
    D.capture.assign(size_t(std::max(D.settings.captureSamples, 0)), 0u);
    D.captureStart = D.captureCount = 0;
    if (D.played != nullptr) std::fclose(D.played);
    // Append mode keeps what the file already holds. If the file cannot be opened the pointer is
    // null, and PlayedPut then writes nothing.
    D.played = D.settings.playedPath.empty() ? nullptr : std::fopen(D.settings.playedPath.c_str(), "ab");
}

// First use: the settings of the environment. The lock is held.
void EnsureInit() {
    // The calls that depend on settings come through here with the lock held. DaqTestReset also
    // sets the flag, so settings given by a test are not replaced from the environment.
    if (D.initialised) return;
    D.initialised = true;
    D.settings = DaqSettings{};
    if (const char* env = std::getenv("VEXUM_DAQ")) DaqSettingsParse(env, &D.settings);
    for (auto& s : D.sub) ResetSubsystemConfig(&s);
    ApplySettings();
}

// A full log keeps its oldest entries and drops new ones. Clearing it makes room again.
void Log(DaqCall call, int32_t type, int32_t index, double value, int32_t result) {
    if (D.log.size() < D.log.capacity()) D.log.push_back(DaqLogEntry{call, type, index, value, result});
}

// The code an injected fault makes this call answer, or 0.
int32_t Injected(DaqCall call, int32_t type) {
    // The first matching fault in the list wins, and a fault of type -1 matches a call on either
    // subsystem or on none.
    for (size_t i = 0; i < D.faults.size(); ++i) {
        DaqFault& f = D.faults[i];
        if (f.call != call || (f.type != -1 && f.type != type)) continue;
        int32_t code = f.code;
        // A positive count is the number of calls that still fail: with 2, two calls answer the
        // code and the third goes through. A count of zero or less lasts until the settings are
        // applied again. The code is copied first because erasing ends the life of f.
        if (f.count > 0 && --f.count == 0) D.faults.erase(D.faults.begin() + long(i));
        return code;
    }
    return 0;
}

// Queues an event for the device thread; the caller holds the device lock. The procedure is looked
// up at delivery, so the event carries just the type and the code.
void Post(int32_t type, int32_t code) {
    if (D.pendingCount < PendingCapacity) D.pending[D.pendingCount++] = Pending{type, code};
    D.wake.notify_one();
}

bool BoardOpen(DaqBoard b) {
    return b != 0 && std::find(D.boards.begin(), D.boards.end(), b) != D.boards.end();
}

// The subsystem record of a handle, or nullptr.
Subsystem* Find(DaqSubsystem h, int32_t* type) {
    if (h == 0) return nullptr;
    for (int t = 0; t < 2; ++t) {
        if (D.sub[t].held && D.sub[t].handle == h) {
            if (type) *type = t;
            return &D.sub[t];
        }
    }
    return nullptr;
}

// Splits a handle into the slot in its low 16 bits and the generation above. 0x00020003 is slot 3,
// element 2, generation 2. Use the pointer only while the lock is held, as a later allocation may
// grow the vector and move the records.
BufferRecord* FindBuffer(DaqBuffer b) {
    uint32_t slot = b & 0xFFFFu;
    uint16_t generation = uint16_t(b >> 16);
    if (slot == 0 || slot > D.buffers.size()) return nullptr;
    BufferRecord& r = D.buffers[slot - 1];
    if (!r.live || r.generation != generation) return nullptr;
    return &r;
}

// A negative output setting means that the board has no output subsystem, which counts as no
// channels.
int32_t Channels(int32_t type) {
    return type == DaqInput ? D.settings.inputs : std::max(D.settings.outputs, 0);
}

double ActualClock(double set) {
    if (D.settings.clockMode == 3 && D.settings.masterClock > 0.0 && set > 0.0) {
        // Mode 3 divides a master clock by a whole number of at least 1. With a master of 1000000
        // Hz and 44100 Hz asked for, the quotient 22.68 rounds to 23 and the actual rate is about
        // 43478.26 Hz.
        double n = std::max(1.0, std::floor(D.settings.masterClock / set + 0.5));
        return D.settings.masterClock / n;
    }
    return set;
}

// Clock index reached at `now` (paced), or no limit (unpaced).
uint64_t TimeIndex(Clock::time_point now) {
    if (D.settings.speed <= 0.0) return NoLimit;
    double s = std::chrono::duration<double>(now - D.t0).count() * D.rate * D.settings.speed;
    // Written as a negated comparison so that a NaN also gives index 0 and does not reach the
    // integer conversion.
    if (!(s > 0.0)) return 0;
    return uint64_t(s);
}

// Indexes outside the defined range read as silence. That covers output that has not completed yet
// as well as output that the ring has already overwritten.
int32_t HistoryAt(uint64_t n) {
    if (n < D.historyLow || n >= D.historyHigh) return 0;
    return D.history[n & (HistorySize - 1)];
}

// Writes the element but does not move the bounds; the caller sets historyLow and historyHigh once
// the block is written.
void HistoryPut(uint64_t n, int32_t v) {
    D.history[n & (HistorySize - 1)] = v;
}

// Keeps the latest codes. With four places, all full and the start at 0, a fifth code replaces
// element 0 and the start moves to 1.
void CapturePut(uint32_t code) {
    size_t cap = D.capture.size();
    if (cap == 0) return;
    if (D.captureCount < cap) {
        D.capture[(D.captureStart + D.captureCount) % cap] = code;
        ++D.captureCount;
    } else {
        D.capture[D.captureStart] = code;
        D.captureStart = (D.captureStart + 1) % cap;
    }
}

// Buffers hold offset binary, where this code stands for the count 0. Width 2 is a 16-bit sample
// and width 4 a 24-bit sample in a 32-bit word.
uint32_t MidScale(int32_t width) { return width == 2 ? 0x8000u : 0x800000u; }
// The largest positive count. The negative side reaches one count further, which is why Complete
// takes -inFull - 1 as its lower bound.
double FullScale(int32_t width) { return width == 2 ? 32767.0 : 8388607.0; }

// Appends frames to the played file: `left` and `right` (null: silence)
// counts of a buffer of `width` bytes per sample.
void PlayedPut(const int32_t* left, const int32_t* right, int64_t frames, int32_t width) {
    if (D.played == nullptr || frames <= 0) return;
    // The played file holds 16-bit samples whatever the buffer's width, so a 24-bit peak of
    // 8388607 becomes 32767. For width 2 the factor is 1.
    const double k = 32767.0 / FullScale(width);
    D.playedFrames.resize(size_t(2 * frames));
    for (int64_t j = 0; j < frames; ++j) {
        const double l = left != nullptr ? std::nearbyint(double(left[j]) * k) : 0.0;
        const double r = right != nullptr ? std::nearbyint(double(right[j]) * k) : 0.0;
        D.playedFrames[size_t(2 * j)] = int16_t(std::clamp(l, -32768.0, 32767.0));
        D.playedFrames[size_t(2 * j + 1)] = int16_t(std::clamp(r, -32768.0, 32767.0));
    }
    std::fwrite(D.playedFrames.data(), sizeof(int16_t), D.playedFrames.size(), D.played);
    // Flushed after each block, so that another reader of the file sees the frames without waiting
    // for it to be closed.
    std::fflush(D.played);
}

// Turns a stored code into a signed count: for width 2, 0x8000 gives 0, 0x0000 gives -32768 and
// 0xFFFF gives 32767. For width 4 the upper eight bits of the word are ignored.
int32_t CountOf(const BufferRecord& r, int64_t i) {
    if (r.width == 2) return int32_t(static_cast<const uint16_t*>(r.data)[i]) - 0x8000;
    return int32_t(static_cast<const uint32_t*>(r.data)[i] & 0xFFFFFFu) - 0x800000;
}

// Marks the output silent (mid-scale) from the end of what it played up to n.
void OutputGap(uint64_t n, int32_t width) {
    // Starts at most one ring length before n, as anything older would be overwritten in the same
    // loop.
    uint64_t from = std::max(D.historyHigh, n > HistorySize ? n - HistorySize : 0);
    for (uint64_t k = from; k < n; ++k) HistoryPut(k, 0);
    // With the history ending at 1000 and n at 1480 the gap is 480 frames. If n is not past the
    // end the gap is 0 and the bounds stay as they are.
    uint64_t gap = n > D.historyHigh ? n - D.historyHigh : 0;
    PlayedPut(nullptr, nullptr, int64_t(std::min<uint64_t>(gap, HistorySize)), width);
    // More mid-scale codes than the capture holds would merely overwrite each other, so a long gap
    // costs no more than one full ring.
    gap = std::min<uint64_t>(gap, D.capture.size());
    for (uint64_t k = 0; k < gap; ++k) CapturePut(MidScale(width));
    // The bounds move last because the gap above is measured from the old end.
    if (n > D.historyHigh) {
        D.historyHigh = n;
        D.historyLow = std::max(D.historyLow, n > HistorySize ? n - HistorySize : 0);
    }
}

// Finishes the head buffer of one subsystem; Advance calls it with the lock held and a non-empty
// ready queue. An output buffer is copied into the history, and an input buffer is filled from the
// history, which makes the board a loopback with a delay, gain and offset per input channel.
void Complete(int32_t type) {
    Subsystem& s = D.sub[type];
    DaqBuffer b = QueuePop(&s.ready);
    BufferRecord* r = FindBuffer(b);
    int32_t channels = std::max(s.listSize, 1);
    // The length in frames, one sample per list entry: 1024 samples with two entries are 512
    // frames, and the clock counts frames.
    int64_t len = r ? r->samples / channels : 0;
    if (r && type == DaqOutput) {
        // The output skipped some time, for example after it ran dry, so that stretch is entered
        // as silence before the new samples.
        if (s.pos > D.historyHigh) OutputGap(s.pos, r->width);
        for (int64_t j = 0; j < len; ++j) {
            // The history and the capture follow list entry 0 alone. The second entry goes no
            // further than the played file.
            int32_t count = CountOf(*r, j * channels);
            HistoryPut(s.pos + uint64_t(j), count);
            // Goes back from the signed count to the stored code. The unsigned sum wraps and the
            // mask cuts it to the sample size: -1 in 16 bits becomes 0x7FFF.
            CapturePut((uint32_t(count) + MidScale(r->width)) & (r->width == 2 ? 0xFFFFu : 0xFFFFFFu));
        }
        D.historyHigh = s.pos + uint64_t(len);
        D.historyLow = std::max(D.historyLow, D.historyHigh > HistorySize ? D.historyHigh - HistorySize : 0);
        if (D.played != nullptr) {
            std::vector<int32_t> left(size_t(std::max<int64_t>(len, 0))), right;
            if (channels >= 2) right.resize(left.size());
            for (int64_t j = 0; j < len; ++j) {
                left[size_t(j)] = CountOf(*r, j * channels);
                if (channels >= 2) right[size_t(j)] = CountOf(*r, j * channels + 1);
            }
            PlayedPut(left.data(), channels >= 2 ? right.data() : nullptr, len, r->width);
        }
        r->valid = uint32_t(r->samples);
    } else if (r) {
        double inFull = FullScale(r->width);
        int32_t outWidth = D.settings.outputBits > 16 ? 4 : 2;
        // Brings output counts to the input's resolution, so that full scale stays full scale:
        // from 16 to 24 bits the factor is 8388607 / 32767, about 256.008.
        double scale = inFull / FullScale(outWidth);
        double low = -inFull - 1.0;
        for (int64_t j = 0; j < len; ++j) {
            uint64_t n = s.pos + uint64_t(j);
            for (int32_t e = 0; e < channels; ++e) {
                int32_t ch = std::clamp(s.listEntry[e], 0, DaqMaxChannels - 1);
                int32_t delay = D.settings.delay[ch];
                // The input at index n hears the output from delay frames earlier. The comparison
                // comes first because the unsigned subtraction would wrap for the first frames of
                // a run, which read as 0.
                double v = n >= uint64_t(delay) ? double(HistoryAt(n - uint64_t(delay))) : 0.0;
                double x = D.settings.gain[ch] * v * scale + D.settings.dc[ch];
                // Converting NaN or an out-of-range value to an integer is undefined, so a
                // non-finite result becomes 0 here and the rest is clamped to the input's range
                // below.
                if (!std::isfinite(x)) x = 0.0;
                x = std::clamp(std::nearbyint(x), low, inFull);
                uint32_t code = uint32_t(int32_t(x)) + MidScale(r->width);
                int64_t i = j * channels + e;
                if (r->width == 2)
                    static_cast<uint16_t*>(r->data)[i] = uint16_t(code);
                else
                    static_cast<uint32_t*>(r->data)[i] = code & 0xFFFFFFu;
            }
        }
        r->valid = uint32_t(r->samples);
    }
    // Moves on by at least one index even when the buffer holds no whole frame, so that the loop
    // in Advance gets ahead.
    s.pos += uint64_t(len > 0 ? len : 1);
    if (b) QueuePush(&s.done, b);
    ++s.completed;
    Post(type, DaqEventBufferDone);
    // The extra event set by the settings or by DaqTestNotify follows the buffer event of the
    // completion that brings the count to zero, and is then switched off.
    if (s.notifyAfter > 0 && --s.notifyAfter == 0) {
        Post(type, s.notifyCode);
        s.notifyAfter = -1;
    }
    D.progress.notify_all();
}

// Must give the same length as the step at the end of Complete, including the minimum of 1.
// Advance picks the next index with it and then compares for equality.
int64_t HeadLength(const Subsystem& s) {
    BufferRecord* r = FindBuffer(QueueFront(&s.ready));
    int32_t channels = std::max(s.listSize, 1);
    int64_t len = r ? r->samples / channels : 0;
    return len > 0 ? len : 1;
}

// Completes every buffer due by now, output before input at the same index.
void Advance(Clock::time_point now) {
    // With hold the clock stops while a running subsystem has no buffer; without it time goes on
    // and data is lost. Unpaced running has no time limit of its own, so it has to hold, and an
    // empty queue is what ends the loop.
    bool hold = D.settings.hold || D.settings.speed <= 0.0;
    for (;;) {
        bool blocked = false;
        for (int t = 0; t < 2; ++t) {
            const Subsystem& s = D.sub[t];
            if (s.running && !s.armed && !s.stalled && s.ready.count == 0 && hold) blocked = true;
        }
        if (blocked) {
            // Makes NextDue answer that nothing is due. The device thread then sleeps until a put,
            // a stop or another call wakes it.
            D.frozen = true;
            return;
        }
        if (D.frozen) {
            // The clock waited for a buffer: it goes on from where it stopped.
            D.frozen = false;
            if (D.settings.speed > 0.0)
                D.t0 = now - std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(double(D.clock) / (D.rate * D.settings.speed)));
        }
        uint64_t limit = TimeIndex(now);
        uint64_t next = NoLimit;
        // The first pass finds the earliest end of a head buffer on either subsystem, and the
        // second completes the buffers that end exactly there. One index at a time keeps input and
        // output in step even when their buffers differ in length.
        for (int t = DaqOutput; t >= DaqInput; --t) {
            Subsystem& s = D.sub[t];
            if (!s.running || s.armed || s.stalled) continue;
            if (s.ready.count == 0) {
                // Dropping: an empty queue at a due buffer loses that period.
                if (!s.resume && s.pos <= limit) {
                    // Also keeps the overrun or underrun event to one for each dry spell, as the
                    // test above fails until a buffer arrives.
                    s.resume = true;
                    Post(t, t == DaqInput ? DaqEventInputOverrun : DaqEventOutputUnderrun);
                }
                continue;
            }
            if (s.resume) {
                // Skips the time that was missed and never goes back. The limit is a real index in
                // this branch, because unpaced running sets hold.
                s.pos = std::max(s.pos, hold ? D.clock : limit);
                s.resume = false;
            }
            next = std::min(next, s.pos + uint64_t(HeadLength(s)));
        }
        if (next == NoLimit || next > limit) return;
        D.clock = next;
        // Output goes first so that an input buffer ending at the same index finds those output
        // counts in the history.
        for (int t = DaqOutput; t >= DaqInput; --t) {
            Subsystem& s = D.sub[t];
            if (s.running && !s.armed && !s.stalled && s.ready.count > 0 && !s.resume &&
                s.pos + uint64_t(HeadLength(s)) == next)
                Complete(t);
        }
    }
}

// The time at which the next buffer falls due; max() when none is.
Clock::time_point NextDue() {
    if (!D.clockRunning || D.settings.speed <= 0.0 || D.frozen) return Clock::time_point::max();
    uint64_t next = NoLimit;
    for (int t = 0; t < 2; ++t) {
        const Subsystem& s = D.sub[t];
        if (!s.running || s.armed || s.stalled) continue;
        if (s.ready.count == 0) {
            // In dropping mode an empty queue still has a deadline, at which Advance reports the
            // loss. Once that is reported there is nothing to wake for until a buffer is put.
            if (!s.resume) next = std::min(next, s.pos);
            continue;
        }
        next = std::min(next, s.pos + uint64_t(HeadLength(s)));
    }
    if (next == NoLimit) return Clock::time_point::max();
    double seconds = double(next) / (D.rate * D.settings.speed);
    // The added microsecond puts the wake-up just past the deadline. Otherwise rounding could make
    // TimeIndex fall one short and the thread would wake for nothing.
    return D.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
           std::chrono::microseconds(1);
}

// Runs on the device thread with the device lock released, so a procedure may itself call
// functions that take that lock.
void Deliver(const Pending* list, int n) {
    std::lock_guard<std::mutex> callbacks(D.callbackLock);
    for (int i = 0; i < n; ++i) {
        DaqNotifyProc proc;
        intptr_t user;
        DaqSubsystem handle;
        {
            // Looked up again for each event, so a registration removed by an earlier call in the
            // same list already counts. The values are copied because the lock is gone when the
            // procedure runs.
            std::lock_guard<std::mutex> g(D.lock);
            const Subsystem& s = D.sub[list[i].type];
            proc = s.held ? s.proc : nullptr;
            user = s.user;
            handle = s.handle;
        }
        if (proc) proc(list[i].code, handle, user);
    }
}

void DeviceMain() {
    Pending local[PendingCapacity];
    std::unique_lock<std::mutex> g(D.lock);
    while (!D.quit) {
        if (D.clockRunning) Advance(Clock::now());
        if (D.pendingCount > 0) {
            int n = D.pendingCount;
            std::copy(D.pending, D.pending + n, local);
            D.pendingCount = 0;
            g.unlock();
            Deliver(local, n);
            g.lock();
            // The lock was free during delivery, so the quit flag, the clock and the event list
            // are looked at again before the thread sleeps.
            continue;
        }
        Clock::time_point due = NextDue();
        // A wake-up without cause does no harm, since the loop works everything out afresh.
        if (due == Clock::time_point::max())
            D.wake.wait(g);
        else
            D.wake.wait_until(g, due);
    }
}

// Called with the device lock held, so the new thread waits at its first lock until the opening
// call has stored threadId and returned.
void StartDeviceThread() {
    if (D.threadRunning) return;
    D.quit = false;
    // The device thread never takes the console-interrupt signals.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    // A new thread inherits the mask of its creator. The signals are therefore blocked just around
    // the creation, and the caller's own mask is restored after it.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    D.thread = std::thread(DeviceMain);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    D.threadId = D.thread.get_id();
    D.threadRunning = true;
}

// Leaves both queues as they are, so buffers can still be taken or flushed after a stop. Stopping
// an idle subsystem does nothing and posts no event.
void StopSubsystem(int32_t type, bool notify) {
    Subsystem& s = D.sub[type];
    if (!s.running) return;
    s.running = false;
    s.armed = false;
    if (notify) Post(type, DaqEventStopped);
    // The clock ends when no subsystem is running on it; an armed output does not count. The next
    // start that finds it stopped begins again at index 0.
    if (!(D.sub[0].running && !D.sub[0].armed) && !(D.sub[1].running && !D.sub[1].armed)) D.clockRunning = false;
    D.wake.notify_one();
}

// Gives the buffers back to their owner without freeing them: with the flag cleared they can be
// put elsewhere or freed.
void DropQueue(Queue* q) {
    while (q->count) {
        if (BufferRecord* r = FindBuffer(QueuePop(q))) r->queued = false;
    }
}

// The caller holds the device lock and must call AwaitCallbacks, or join the device thread, after
// releasing it. Until then a procedure that was already fetched may still be running.
void ReleaseSubsystemLocked(int32_t type) {
    Subsystem& s = D.sub[type];
    StopSubsystem(type, false);
    DropQueue(&s.ready);
    DropQueue(&s.done);
    s.held = false;
    s.proc = nullptr;
    s.handle = 0;
    s.owner = 0;
}

// Waits until no notification call is in flight (not from the device thread).
void AwaitCallbacks() {
    // A procedure runs with the callback lock held by this very thread, so waiting for it here
    // would never end.
    if (std::this_thread::get_id() == D.threadId) return;
    std::lock_guard<std::mutex> callbacks(D.callbackLock);
}

// The capacity includes the closing zero, so the seven characters of the driver version need 8. A
// text that does not fit is not cut short: the result is an empty string and an error.
int32_t CopyText(const char* text, char* out, int32_t capacity) {
    if (!out || capacity <= 0) return DaqErrBadArgument;
    size_t n = std::strlen(text);
    if (n + 1 > size_t(capacity)) {
        out[0] = 0;
        return DaqErrTextTooLong;
    }
    std::memcpy(out, text, n + 1);
    return DaqOk;
}

// A subsystem call's common prologue: lock, settings, handle, injected fault.
struct Call {
    // Held for as long as the Call exists. A function that must wait for callbacks therefore keeps
    // its Call in an inner block.
    std::unique_lock<std::mutex> g;
    Subsystem* s = nullptr;
    int32_t type = -1;
    int32_t rc = DaqOk;
    Call(DaqSubsystem h, DaqCall call) : g(D.lock) {
        EnsureInit();
        // The handle is checked before the faults, so a call with a bad handle does not use up a
        // counted fault. With an injected fault s is still set, though rc is not zero.
        s = Find(h, &type);
        if (!s)
            rc = DaqErrBadHandle;
        else
            rc = Injected(call, type);
    }
};

int32_t Done(Call& c, DaqCall call, int32_t index, double value, int32_t rc) {
    Log(call, c.type, index, value, rc);
    return rc;
}

// Tests against the size of the arrays, not against the number of channels the board is set to
// have.
bool ChannelOk(int32_t ch) { return ch >= 0 && ch < DaqMaxChannels; }

}  // namespace

// ---- Board -------------------------------------------------------------------

int32_t DaqOpenBoard(const char* name, DaqBoard* board) {
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    // Cleared before anything can fail, so that a caller who ignores the result holds 0, which no
    // call accepts as a board.
    if (board) *board = 0;
    int32_t rc = Injected(DaqCallOpen, -1);
    std::string n = name ? std::string(name, strnlen(name, 32)) : std::string();
    if (rc == 0 && !board) rc = DaqErrBadArgument;
    if (rc == 0) {
        // With no boards listed in the settings any non-empty name opens; otherwise the name must
        // match one of them. At most 32 characters of the name are looked at.
        bool known = D.settings.boards.empty()
                         ? !n.empty()
                         : std::find(D.settings.boards.begin(), D.settings.boards.end(), n) != D.settings.boards.end();
        if (!known) rc = DaqErrUnknownBoard;
    }
    if (rc == 0) {
        *board = D.nextBoard++;
        D.boards.push_back(*board);
        StartDeviceThread();
    }
    Log(DaqCallOpen, -1, 0, 0.0, rc);
    return rc;
}

int32_t DaqReleaseBoard(DaqBoard board) {
    std::unique_lock<std::mutex> g(D.lock);
    EnsureInit();
    int32_t rc = BoardOpen(board) ? Injected(DaqCallReleaseBoard, -1) : DaqErrBadHandle;
    if (rc == 0) {
        bool callbacks = false;
        for (int t = 0; t < 2; ++t) {
            if (D.sub[t].held && D.sub[t].owner == board) {
                callbacks = true;
                ReleaseSubsystemLocked(t);
            }
        }
        D.boards.erase(std::find(D.boards.begin(), D.boards.end(), board));
        if (D.boards.empty() && D.threadRunning) {
            D.quit = true;
            D.wake.notify_one();
            // The thread needs the device lock to see the quit flag, so the lock is released for
            // the join. The thread object is moved out first, so that D no longer refers to it
            // while the lock is free.
            std::thread t = std::move(D.thread);
            D.threadRunning = false;
            g.unlock();
            if (t.joinable()) t.join();
            g.lock();
            D.threadId = std::thread::id();
            // Events that were not delivered are dropped, so that they do not reach whoever opens
            // a board next.
            D.pendingCount = 0;
        } else if (callbacks) {
            // Another board is still open and the thread goes on, so this waits just for a
            // procedure that may be in flight.
            g.unlock();
            AwaitCallbacks();
            g.lock();
        }
    }
    Log(DaqCallReleaseBoard, -1, 0, 0.0, rc);
    return rc;
}

int32_t DaqDriverVersion(DaqBoard board, char* text, int32_t capacity) {
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    int32_t rc = BoardOpen(board) ? Injected(DaqCallDriverVersion, -1) : DaqErrBadHandle;
    if (rc == 0) rc = CopyText(DriverVersion, text, capacity);
    // Also covers a bad handle and an injected fault, where CopyText did not run: the caller finds
    // an empty string.
    if (rc != 0 && text && capacity > 0) text[0] = 0;
    Log(DaqCallDriverVersion, -1, 0, 0.0, rc);
    return rc;
}

int32_t DaqLibraryVersion(char* text, int32_t capacity) {
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    int32_t rc = Injected(DaqCallLibraryVersion, -1);
    if (rc == 0) rc = CopyText(LibraryVersion, text, capacity);
    if (rc != 0 && text && capacity > 0) text[0] = 0;
    Log(DaqCallLibraryVersion, -1, 0, 0.0, rc);
    return rc;
}

int32_t DaqIdentity(DaqBoard board, DaqIdentityRecord* identity) {
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    int32_t rc = BoardOpen(board) ? Injected(DaqCallIdentity, -1) : DaqErrBadHandle;
    if (rc == 0 && !identity) rc = DaqErrBadArgument;
    if (rc == 0) {
        identity->model = 0x0001;
        identity->vendorId = D.settings.vendorId;
        identity->deviceId = D.settings.deviceId;
        identity->productId = D.settings.productId;
        identity->serialNumber = D.settings.serialNumber;
        identity->hardwareRevision = 2;
        identity->firmwareRevision = 0x0105;
    }
    Log(DaqCallIdentity, -1, 0, 0.0, rc);
    return rc;
}

int32_t DaqErrorText(int32_t code, char* text, int32_t capacity) {
    // Works from constant text alone, so it takes no lock, is not logged and cannot be made to
    // fail by an injected fault.
    const char* t = nullptr;
    switch (code) {
        case DaqOk: t = "No error"; break;
        case DaqErrUnknownBoard: t = "No board of that name is installed"; break;
        case DaqErrBadHandle: t = "Invalid handle"; break;
        case DaqErrNoSubsystem: t = "The board has no such subsystem"; break;
        case DaqErrInUse: t = "The subsystem is in use"; break;
        case DaqErrBadArgument: t = "Invalid argument"; break;
        case DaqErrRunning: t = "The subsystem is running"; break;
        case DaqErrNoMemory: t = "Out of memory"; break;
        case DaqErrBufferBusy: t = "The buffer is queued on a subsystem"; break;
        case DaqErrQueueFull: t = "The buffer queue is full"; break;
        case DaqErrTextTooLong: t = "The text does not fit the buffer"; break;
        case DaqErrUnknownCode: t = "Unknown error code"; break;
        case DaqErrDeviceFault: t = "Device fault"; break;
        case DaqErrNotConfigured: t = "The subsystem is not configured"; break;
        default: break;
    }
    if (!t) {
        if (text && capacity > 0) text[0] = 0;
        return DaqErrUnknownCode;
    }
    return CopyText(t, text, capacity);
}

// ---- Subsystems --------------------------------------------------------------

int32_t DaqGetSubsystem(DaqBoard board, int32_t type, int32_t element, DaqSubsystem* subsystem) {
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    if (subsystem) *subsystem = 0;
    int32_t rc = BoardOpen(board) ? Injected(DaqCallGetSubsystem, type) : DaqErrBadHandle;
    // The type has to be checked before it indexes D.sub further down.
    if (rc == 0 && (!subsystem || (type != DaqInput && type != DaqOutput))) rc = DaqErrBadArgument;
    if (rc == 0 && (element != 0 || (type == DaqOutput && D.settings.outputs < 0))) rc = DaqErrNoSubsystem;
    if (rc == 0 && D.sub[type].held) rc = DaqErrInUse;
    if (rc == 0) {
        Subsystem& s = D.sub[type];
        s.held = true;
        s.owner = board;
        s.handle = D.nextSubsystem++;
        s.proc = nullptr;
        s.user = 0;
        s.running = false;
        s.resume = false;
        // A new holder starts from the default configuration. The counters of takes, completions
        // and starts go on, as they belong to the test settings.
        ResetSubsystemConfig(&s);
        *subsystem = s.handle;
    }
    Log(DaqCallGetSubsystem, type, element, 0.0, rc);
    return rc;
}

int32_t DaqReleaseSubsystem(DaqSubsystem subsystem) {
    int32_t rc;
    {
        // The block ends the Call and with it the device lock, which must be free before the wait
        // below.
        Call c(subsystem, DaqCallReleaseSubsystem);
        rc = c.rc;
        if (rc == 0) ReleaseSubsystemLocked(c.type);
        Done(c, DaqCallReleaseSubsystem, 0, 0.0, rc);
    }
    if (rc == 0) AwaitCallbacks();
    return rc;
}

int32_t DaqSetNotify(DaqSubsystem subsystem, DaqNotifyProc proc, intptr_t user) {
    int32_t rc;
    {
        Call c(subsystem, DaqCallSetNotify);
        rc = c.rc;
        if (rc == 0) {
            c.s->proc = proc;
            c.s->user = user;
        }
        Done(c, DaqCallSetNotify, 0, proc ? 1.0 : 0.0, rc);
    }
    // After a removal returns, the old procedure is not called again. Replacing one procedure by
    // another does not wait, so a call to the old one may still be finishing.
    if (rc == 0 && proc == nullptr) AwaitCallbacks();
    return rc;
}

int32_t DaqSetTransferMode(DaqSubsystem subsystem, int32_t value) {
    // The value is checked by nobody and changes nothing in the run; it goes to the log, where a
    // test can read it.
    Call c(subsystem, DaqCallTransferMode);
    return Done(c, DaqCallTransferMode, 0, value, c.rc);
}

int32_t DaqSetNotifyLatency(DaqSubsystem subsystem, int32_t value) {
    Call c(subsystem, DaqCallNotifyLatency);
    return Done(c, DaqCallNotifyLatency, 0, value, c.rc);
}

int32_t DaqSetSettling(DaqSubsystem subsystem, int32_t value) {
    Call c(subsystem, DaqCallSettling);
    return Done(c, DaqCallSettling, 0, value, c.rc);
}

int32_t DaqCapability(DaqSubsystem subsystem, int32_t code, uint32_t* value) {
    Call c(subsystem, DaqCallCapability);
    int32_t rc = c.rc;
    if (rc == 0 && !value) rc = DaqErrBadArgument;
    if (rc == 0) {
        if (code == DaqCapChannels)
            *value = uint32_t(Channels(c.type));
        else if (code == DaqCapSimultaneous)
            *value = 3;  // more than a flag: callers reduce it to 0 or 1
        else
            rc = DaqErrBadArgument;
    }
    return Done(c, DaqCallCapability, code, rc == 0 ? double(*value) : 0.0, rc);
}

int32_t DaqSetSimultaneous(DaqSubsystem subsystem, uint32_t on) {
    Call c(subsystem, DaqCallSimultaneous);
    int32_t rc = c.rc;
    if (rc == 0 && on > 1) rc = DaqErrBadArgument;
    return Done(c, DaqCallSimultaneous, 0, on, rc);
}

int32_t DaqSetClock(DaqSubsystem subsystem, double hz) {
    Call c(subsystem, DaqCallSetClock);
    int32_t rc = c.rc;
    // The negated form also refuses NaN. The same pattern guards the gain and the excitation
    // current.
    if (rc == 0 && !(std::isfinite(hz) && hz > 0.0)) rc = DaqErrBadArgument;
    // The clock's rate is taken when the clock starts, so a change during a run is refused.
    if (rc == 0 && c.s->running) rc = DaqErrRunning;
    if (rc == 0) c.s->clockSet = hz;
    return Done(c, DaqCallSetClock, 0, hz, rc);
}

int32_t DaqGetClock(DaqSubsystem subsystem, double* hz) {
    Call c(subsystem, DaqCallGetClock);
    int32_t rc = c.rc;
    if (rc == 0 && !hz) rc = DaqErrBadArgument;
    if (rc == 0) {
        // Modes 1 and 2 report success together with an unusable rate, so that a test can see how
        // its caller copes. Mode 3 gives the divided clock, and other modes give back the rate as
        // set.
        switch (D.settings.clockMode) {
            case 1: *hz = 0.0; break;
            case 2: *hz = std::nan(""); break;
            default: *hz = ActualClock(c.s->clockSet); break;
        }
    }
    return Done(c, DaqCallGetClock, 0, rc == 0 ? *hz : 0.0, rc);
}

int32_t DaqSetListSize(DaqSubsystem subsystem, int32_t entries) {
    Call c(subsystem, DaqCallSetListSize);
    int32_t rc = c.rc;
    if (rc == 0 && entries < 0) rc = DaqErrBadArgument;
    if (rc == 0 && c.s->running) rc = DaqErrRunning;
    // A list longer than the board's channels is shortened without an error: 8 entries on a
    // 4-channel board become 4. The log keeps the number asked for, and DaqGetListSize tells the
    // number in force.
    if (rc == 0) c.s->listSize = std::min(entries, Channels(c.type));
    return Done(c, DaqCallSetListSize, 0, entries, rc);
}

int32_t DaqGetListSize(DaqSubsystem subsystem, int32_t* entries) {
    Call c(subsystem, DaqCallGetListSize);
    int32_t rc = c.rc;
    if (rc == 0 && !entries) rc = DaqErrBadArgument;
    if (rc == 0) *entries = c.s->listSize;
    return Done(c, DaqCallGetListSize, 0, rc == 0 ? *entries : 0, rc);
}

int32_t DaqSetListEntry(DaqSubsystem subsystem, int32_t entry, int32_t channel) {
    Call c(subsystem, DaqCallListEntry);
    int32_t rc = c.rc;
    // The entry must lie within the current list, so the list size has to be set before its
    // entries.
    if (rc == 0 && (entry < 0 || entry >= c.s->listSize || channel < 0 || channel >= Channels(c.type)))
        rc = DaqErrBadArgument;
    if (rc == 0) c.s->listEntry[entry] = channel;
    return Done(c, DaqCallListEntry, entry, channel, rc);
}

int32_t DaqSetEntryGain(DaqSubsystem subsystem, int32_t entry, double gain) {
    Call c(subsystem, DaqCallEntryGain);
    int32_t rc = c.rc;
    // Checked against the array size, so gains may be set before the list size is known.
    if (rc == 0 && (!ChannelOk(entry) || !(std::isfinite(gain) && gain > 0.0))) rc = DaqErrBadArgument;
    if (rc == 0) c.s->entryGain[entry] = gain;
    return Done(c, DaqCallEntryGain, entry, gain, rc);
}

int32_t DaqGetEntryGain(DaqSubsystem subsystem, int32_t entry, double* gain) {
    Call c(subsystem, DaqCallGetEntryGain);
    int32_t rc = c.rc;
    if (rc == 0 && (!ChannelOk(entry) || !gain)) rc = DaqErrBadArgument;
    if (rc == 0) *gain = c.s->entryGain[entry];
    return Done(c, DaqCallGetEntryGain, entry, rc == 0 ? *gain : 0.0, rc);
}

int32_t DaqSetChannelOption(DaqSubsystem subsystem, int32_t channel, uint32_t on) {
    Call c(subsystem, DaqCallChannelOption);
    int32_t rc = c.rc;
    if (rc == 0 && (!ChannelOk(channel) || on > 1)) rc = DaqErrBadArgument;
    if (rc == 0) c.s->channelOption[channel] = on;
    return Done(c, DaqCallChannelOption, channel, on, rc);
}

int32_t DaqSetExcitationCurrent(DaqSubsystem subsystem, int32_t channel, double amperes) {
    Call c(subsystem, DaqCallExcitationCurrent);
    int32_t rc = c.rc;
    if (rc == 0 && (!ChannelOk(channel) || !(std::isfinite(amperes) && amperes >= 0.0))) rc = DaqErrBadArgument;
    if (rc == 0) c.s->excitationCurrent[channel] = amperes;
    return Done(c, DaqCallExcitationCurrent, channel, amperes, rc);
}

int32_t DaqSetExcitationSource(DaqSubsystem subsystem, int32_t channel, int32_t mode) {
    Call c(subsystem, DaqCallExcitationSource);
    int32_t rc = c.rc;
    if (rc == 0 && (!ChannelOk(channel) || mode < 0 || mode > 2)) rc = DaqErrBadArgument;
    if (rc == 0) c.s->excitationSource[channel] = mode;
    return Done(c, DaqCallExcitationSource, channel, mode, rc);
}

int32_t DaqGetRange(DaqSubsystem subsystem, double* low, double* high) {
    Call c(subsystem, DaqCallGetRange);
    int32_t rc = c.rc;
    if (rc == 0 && (!low || !high)) rc = DaqErrBadArgument;
    if (rc == 0) {
        *low = -10.0;
        *high = 10.0;
    }
    return Done(c, DaqCallGetRange, 0, 0.0, rc);
}

int32_t DaqGetResolution(DaqSubsystem subsystem, int32_t* bits) {
    Call c(subsystem, DaqCallResolution);
    int32_t rc = c.rc;
    if (rc == 0 && !bits) rc = DaqErrBadArgument;
    if (rc == 0) *bits = c.type == DaqInput ? D.settings.inputBits : D.settings.outputBits;
    return Done(c, DaqCallResolution, 0, rc == 0 ? *bits : 0, rc);
}

int32_t DaqCommit(DaqSubsystem subsystem) {
    Call c(subsystem, DaqCallCommit);
    return Done(c, DaqCallCommit, 0, 0.0, c.rc);
}

// ---- Running -----------------------------------------------------------------

int32_t DaqStart(DaqSubsystem subsystem) {
    Call c(subsystem, DaqCallStart);
    int32_t rc = c.rc;
    if (rc == 0 && c.s->running) rc = DaqErrRunning;
    // The list size and the clock must be set first. Buffers need not be queued yet: with hold the
    // clock waits for them, and without it the missing time is reported.
    if (rc == 0 && (c.s->listSize < 1 || !(c.s->clockSet > 0.0))) rc = DaqErrNotConfigured;
    if (rc == 0) {
        c.s->resume = false;
        c.s->running = true;
        ++c.s->starts;
        Subsystem& in = D.sub[DaqInput];
        Subsystem& out = D.sub[DaqOutput];
        if (c.type == DaqOutput && in.held && !in.running) {
            // One start trigger for both: an output started first waits for
            // the input's start, so that neither runs ahead of the other.
            c.s->armed = true;
        } else {
            if (!D.clockRunning) {
                // The first start starts the sample clock; a later one joins
                // it where it stands, so both run in lockstep.
                D.clockRunning = true;
                // The rate comes from the subsystem that starts the clock. One that joins later
                // runs at this rate, whatever its own setting.
                D.rate = ActualClock(c.s->clockSet);
                D.t0 = Clock::now();
                D.clock = 0;
                D.frozen = false;
                // Empty bounds are enough to forget the last run, so the large ring is allocated
                // once and not cleared again.
                D.historyLow = D.historyHigh = 0;
                if (D.history.empty()) D.history.assign(HistorySize, 0);
            }
            c.s->pos = D.clock;
            // The input's start releases a waiting output at the same index, so sample n of the
            // one lines up with sample n of the other.
            if (c.type == DaqInput && out.armed) {
                out.armed = false;
                out.pos = D.clock;
            }
        }
        D.wake.notify_one();
    }
    return Done(c, DaqCallStart, 0, 0.0, rc);
}

int32_t DaqStop(DaqSubsystem subsystem) {
    Call c(subsystem, DaqCallStop);
    if (c.rc == 0) StopSubsystem(c.type, true);
    return Done(c, DaqCallStop, 0, 0.0, c.rc);
}

int32_t DaqGetState(DaqSubsystem subsystem, int32_t* state) {
    Call c(subsystem, DaqCallGetState);
    int32_t rc = c.rc;
    if (rc == 0 && !state) rc = DaqErrBadArgument;
    // An armed output counts as running here, although it completes no buffers until the input
    // starts.
    if (rc == 0) *state = c.s->running ? DaqStateRunning : DaqStateStopped;
    return Done(c, DaqCallGetState, 0, rc == 0 ? *state : 0, rc);
}

int32_t DaqFlush(DaqSubsystem subsystem) {
    Call c(subsystem, DaqCallFlush);
    if (c.rc == 0) {
        // Moves each waiting buffer to the done queue with no valid samples. They stay marked as
        // queued until taken, do not add to the completed count, and share the single event below.
        while (c.s->ready.count) {
            DaqBuffer b = QueuePop(&c.s->ready);
            if (BufferRecord* r = FindBuffer(b)) r->valid = 0;
            QueuePush(&c.s->done, b);
        }
        Post(c.type, DaqEventBufferDone);
    }
    return Done(c, DaqCallFlush, 0, 0.0, c.rc);
}

int32_t DaqPutBuffer(DaqSubsystem subsystem, DaqBuffer buffer) {
    Call c(subsystem, DaqCallPut);
    int32_t rc = c.rc;
    BufferRecord* r = rc == 0 ? FindBuffer(buffer) : nullptr;
    if (rc == 0 && !r) rc = DaqErrBadHandle;
    if (rc == 0 && r->queued) rc = DaqErrBufferBusy;
    // The flag is set further down, after the push has succeeded, so a buffer refused by a full
    // queue stays free for another try.
    if (rc == 0 && !QueuePush(&c.s->ready, buffer)) rc = DaqErrQueueFull;
    if (rc == 0) {
        r->queued = true;
        r->valid = 0;
        D.wake.notify_one();
    }
    // Puts and takes return without Done, so streaming does not use up the log's fixed room.
    return rc;
}

int32_t DaqTakeBuffer(DaqSubsystem subsystem, DaqBuffer* buffer) {
    Call c(subsystem, DaqCallTake);
    if (buffer) *buffer = 0;
    // Counts each take with a valid handle, including those that fail or find nothing.
    if (c.s) ++c.s->takes;
    int32_t rc = c.rc;
    if (rc == 0 && !buffer) rc = DaqErrBadArgument;
    if (rc == 0 && c.s->takeNothing > 0) {
        --c.s->takeNothing;
        // The finished buffer is still on the queue, so this event gives the caller a reason to
        // come back for it.
        Post(c.type, DaqEventWake);
        return c.s->takeNothingCode;
    }
    if (rc == 0) {
        // With nothing finished the call succeeds and hands out the handle 0. Callers must test
        // the handle, not just the result.
        DaqBuffer b = QueuePop(&c.s->done);
        if (BufferRecord* r = FindBuffer(b)) r->queued = false;
        *buffer = b;
    }
    return rc;
}

// ---- Buffers -----------------------------------------------------------------

int32_t DaqBufferAlloc(int32_t samples, int32_t width, DaqBuffer* buffer) {
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    if (buffer) *buffer = 0;
    int32_t rc = Injected(DaqCallAlloc, -1);
    if (rc == 0 && (!buffer || samples <= 0 || (width != 2 && width != 4))) rc = DaqErrBadArgument;
    void* data = nullptr;
    if (rc == 0) {
        // Zero-filled memory, taken before a slot is chosen, so a failure here leaves the slot
        // table unchanged.
        data = std::calloc(size_t(samples), size_t(width));
        if (!data) rc = DaqErrNoMemory;
    }
    // A slot number has 16 bits and 0 is reserved, which leaves 65535 slots. Freed slots are used
    // before the table grows.
    if (rc == 0 && D.freeSlots.empty() && D.buffers.size() >= size_t(MaxBufferSlots)) {
        std::free(data);
        rc = DaqErrNoMemory;
    }
    if (rc == 0) {
        uint32_t slot;
        if (!D.freeSlots.empty()) {
            slot = uint32_t(D.freeSlots.back());
            D.freeSlots.pop_back();
        } else {
            D.buffers.emplace_back();
            slot = uint32_t(D.buffers.size());
        }
        // The generation is left as the last free set it. The very first buffer is slot 1 with
        // generation 1, so its handle is 0x00010001.
        BufferRecord& r = D.buffers[slot - 1];
        r.data = data;
        r.samples = samples;
        r.width = width;
        r.valid = 0;
        r.live = true;
        r.queued = false;
        ++D.liveBuffers;
        *buffer = (uint32_t(r.generation) << 16) | slot;
    }
    Log(DaqCallAlloc, -1, samples, width, rc);
    return rc;
}

int32_t DaqBufferFree(DaqBuffer buffer) {
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    BufferRecord* r = FindBuffer(buffer);
    int32_t rc = r ? DaqOk : DaqErrBadHandle;
    // A queued buffer still belongs to the device, which may read or write its memory, so it must
    // be taken or dropped by a release first.
    if (rc == 0 && r->queued) rc = DaqErrBufferBusy;
    if (rc == 0) {
        std::free(r->data);
        r->data = nullptr;
        r->live = false;
        r->generation = uint16_t(r->generation + 1 == 0 ? 1 : r->generation + 1);
        D.freeSlots.push_back(int32_t(buffer & 0xFFFFu));
        --D.liveBuffers;
    }
    Log(DaqCallFree, -1, 0, 0.0, rc);
    return rc;
}

int32_t DaqBufferAddress(DaqBuffer buffer, void** data) {
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    if (data) *data = nullptr;
    BufferRecord* r = FindBuffer(buffer);
    int32_t rc = r ? Injected(DaqCallAddress, -1) : DaqErrBadHandle;
    if (rc == 0 && !data) rc = DaqErrBadArgument;
    // The memory is separate from the record, so the address stays good until the buffer is freed,
    // even when the table grows.
    if (rc == 0) *data = r->data;
    return rc;
}

int32_t DaqBufferValidSamples(DaqBuffer buffer, uint32_t* samples) {
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    BufferRecord* r = FindBuffer(buffer);
    int32_t rc = r ? DaqOk : DaqErrBadHandle;
    if (rc == 0 && !samples) rc = DaqErrBadArgument;
    // Counts samples over all list entries, not frames: a finished buffer of 512 frames with two
    // entries reports 1024.
    if (rc == 0) *samples = r->valid;
    return rc;
}

// ---- Test control ------------------------------------------------------------

int32_t DaqTestReset(const DaqSettings& s) {
    std::lock_guard<std::mutex> g(D.lock);
    // Refused while a board is open, because the device thread may then be using the state that is
    // replaced here. Buffers are not touched and keep their handles.
    if (!D.boards.empty()) return DaqErrInUse;
    D.initialised = true;
    D.settings = s;
    for (auto& sub : D.sub) {
        sub = Subsystem{};
        ResetSubsystemConfig(&sub);
    }
    D.pendingCount = 0;
    ApplySettings();
    return DaqOk;
}

void DaqTestFail(DaqCall call, int32_t type, int32_t code, int32_t count) {
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    // Added at the end, so a fault already listed for the same call is used first.
    D.faults.push_back(DaqFault{call, type, code, count});
}

void DaqTestNotify(int32_t type, int32_t code, int32_t after) {
    if (type != DaqInput && type != DaqOutput) return;
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    // With 0 or less the event goes out at once. With 1 it comes with the next completed buffer,
    // right after that buffer's own event.
    if (after <= 0) {
        Post(type, code);
    } else {
        D.sub[type].notifyCode = code;
        D.sub[type].notifyAfter = after;
    }
}

void DaqTestStall(int32_t type, bool stalled) {
    if (type != DaqInput && type != DaqOutput) return;
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    Subsystem& s = D.sub[type];
    // Makes the subsystem join the clock where it stands when the stall ends. Otherwise every
    // buffer that fell due meanwhile would complete in one burst.
    if (s.stalled && !stalled) s.resume = true;
    s.stalled = stalled;
    D.wake.notify_one();
}

void DaqTestTakeNothing(int32_t type, int32_t count, int32_t code) {
    if (type != DaqInput && type != DaqOutput) return;
    std::lock_guard<std::mutex> g(D.lock);
    EnsureInit();
    // A later call replaces the count that is left, and applying the settings sets it back to
    // zero.
    D.sub[type].takeNothing = count;
    D.sub[type].takeNothingCode = code;
}

std::vector<DaqLogEntry> DaqTestLog() {
    std::lock_guard<std::mutex> g(D.lock);
    return D.log;
}

void DaqTestLogClear() {
    std::lock_guard<std::mutex> g(D.lock);
    D.log.clear();
}

DaqSubsystemSnapshot DaqTestSubsystem(int32_t type) {
    // An invalid type answers this empty record.
    DaqSubsystemSnapshot r{};
    if (type != DaqInput && type != DaqOutput) return r;
    std::lock_guard<std::mutex> g(D.lock);
    const Subsystem& s = D.sub[type];
    r.held = s.held;
    r.running = s.running;
    r.notifyRegistered = s.proc != nullptr;
    r.notifyUser = s.user;
    r.listSize = s.listSize;
    for (int i = 0; i < DaqMaxChannels; ++i) {
        r.listEntry[i] = s.listEntry[i];
        r.entryGain[i] = s.entryGain[i];
        r.channelOption[i] = s.channelOption[i];
        r.excitationCurrent[i] = s.excitationCurrent[i];
        r.excitationSource[i] = s.excitationSource[i];
    }
    r.clock = s.clockSet;
    r.ready = s.ready.count;
    r.done = s.done.count;
    r.takes = s.takes;
    r.completed = s.completed;
    r.starts = s.starts;
    return r;
}

DaqCounts DaqTestCounts() {
    std::lock_guard<std::mutex> g(D.lock);
    // Lets a test check that boards and buffers were given back and that the device thread has
    // ended.
    return DaqCounts{int32_t(D.boards.size()), D.liveBuffers, D.threadRunning};
}

std::vector<uint32_t> DaqTestCaptureTake() {
    std::lock_guard<std::mutex> g(D.lock);
    std::vector<uint32_t> out;
    out.reserve(D.captureCount);
    // Hands out the codes from oldest to newest and empties the ring. With the capture turned off
    // the count is 0, so the remainder by zero is not reached.
    for (size_t i = 0; i < D.captureCount; ++i) out.push_back(D.capture[(D.captureStart + i) % D.capture.size()]);
    D.captureStart = D.captureCount = 0;
    return out;
}

bool DaqTestWaitCompleted(int32_t type, uint64_t completed, int timeoutMs) {
    if (type != DaqInput && type != DaqOutput) return false;
    std::unique_lock<std::mutex> g(D.lock);
    // The count runs from the last time the settings were applied, not from the start of a run,
    // and a count already reached returns at once. The wait releases the lock, without which the
    // device thread could not complete anything.
    return D.progress.wait_for(g, std::chrono::milliseconds(timeoutMs),
                               [&] { return D.sub[type].completed >= completed; });
}

// The sine mode's command set, served on the main thread.
#include <cmath>
#include <cstring>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/PlayedWait.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "dsp/DriveMonitor.h"
#include "modes/KeptWords.h"
#include "modes/ModeHandlers.h"
#include "modes/ModeStop.h"
#include "modes/sine/Sine.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

namespace {

constexpr uint32_t CodeStart = 0x55AA1000u;
constexpr uint32_t CodeStop = 0x55AA1001u;
constexpr uint32_t CodeProfile = 0x55AA1002u;
constexpr uint32_t CodeDriveOff = 0x55AA1003u;
constexpr uint32_t CodeRun = 0x55AA1004u;
constexpr uint32_t CodeHold = 0x55AA1005u;
constexpr uint32_t CodeSweepRate = 0x55AA1006u;
constexpr uint32_t CodeLevel = 0x55AA1007u;
constexpr uint32_t CodeSetControl = 0x55AA1008u;
constexpr uint32_t CodeSetSweep = 0x55AA1009u;
constexpr uint32_t CodeGetControl = 0x55AA100Au;
constexpr uint32_t CodeGetSweep = 0x55AA100Bu;
constexpr uint32_t CodeStatus = 0x55AA100Cu;
constexpr uint32_t CodeSetPoint = 0x55AA100Du;
constexpr uint32_t CodeChannels = 0x55AA100Eu;
constexpr uint32_t CodeCaptured = 0x55AA1015u;
constexpr uint32_t CodeSetRate = 0x55AA1016u;
constexpr uint32_t CodeGetRate = 0x55AA1017u;
constexpr uint32_t CodeRequest = 0x55AA1019u;
constexpr uint32_t CodeUpperLine = 0x55AA101Au;
constexpr uint32_t CodeClearFaults = 0x55AA101Bu;
constexpr uint32_t CodeCycles = 0x55AA101Cu;
constexpr uint32_t CodeReference = 0x55AA101Du;
constexpr uint32_t CodePhaseTrack = 0x55AA101Eu;
constexpr uint32_t CodeLowerLine = 0x55AA101Fu;
constexpr uint32_t CodeSecondLoop = 0x55AA1020u;
constexpr uint32_t CodeResults = 0x55AA1021u;

constexpr uint32_t RampDownMicros = 4000000;
constexpr float StopFallRate = 40.0f;
constexpr int32_t ProfileBytesPerPoint = 24;
constexpr int32_t LineBytesPerPoint = 12;

bool Served(uint32_t code) {
    return (code >= CodeStart && code <= CodeChannels) || (code >= CodeCaptured && code <= CodeGetRate) ||
           (code >= CodeRequest && code <= CodeResults);
}

bool Running(const SineSweep* s) {
    return s->control.handle.valid;
}

bool IOExists(const SineIO* io) {
    return io->control.thread.alive.load(std::memory_order_acquire) != 0;
}

float DriveLevel(const SineIO* io) {
    return io->publishedDriveLevel[0].load(std::memory_order_relaxed);
}

float ControlLevel(const SineIO* io) {
    return io->publishedControlLevel[0].load(std::memory_order_relaxed);
}

bool Finite(float v) {
    return std::isfinite(v);
}

// Header words first..last (inclusive) all finite floats.
bool WordsFinite(const CommandHeader* h, int first, int last) {
    for (int w = first; w <= last; ++w)
        if (!Finite(h->FloatWord(w))) return false;
    return true;
}

// Repeats the control post (which also lets the I/O thread take the words)
// with Verbosity 1 while `more` holds and less than 4 s have passed. The
// caller holds the control mailbox.
template <typename More>
void PostWhile(SineIO* io, More more) {
    int32_t verbosity = Verbosity.load();
    Verbosity.store(1);
    uint32_t begin = TimeMicros();
    do {
        SinePostIOParams(io);
    } while (more() && TimeMicros() - begin < RampDownMicros);
    Verbosity.store(verbosity);
}

uint32_t SubBlocksPlayed(const SineIO* io) {
    return io->subBlocksPlayed.load(std::memory_order_acquire);
}

// The same for a stop: while `more` holds, the I/O thread runs and the
// stream moves (`wait`), however long that takes on the clock.
template <typename More>
void PostWhilePlaying(SineIO* io, PlayedWait* wait, More more) {
    int32_t verbosity = Verbosity.load();
    Verbosity.store(1);
    do {
        SinePostIOParams(io);
    } while (more() && IOExists(io) && PlayedWaitGoesOn(wait, SubBlocksPlayed(io)));
    Verbosity.store(verbosity);
}

// The stop's zero demand for the sweep thread, which takes it when it next
// wakes: at a frame, or when the I/O thread offers it the idle slot (every
// second or fourth sub-block of a frame long enough for it),
// which at a low rate with long sub-blocks or frames is seconds away. The
// stop waits for the take as long as the post's own minimum at most; then
// the demand stays pending for that thread's next look, or the thread's end
// drops it. The ramp-down request to the I/O thread, not this take, brings
// the drive down: a stop never waits for a frame.
constexpr uint32_t StopSweepPostMicros = 1000000;

void StopDemandToZero(SineSweep* s) {
    MailboxLock(&s->sweepMailbox);
    s->levelMultiplier.store(0.0f);
    s->sweepRate.store(0.0f);
    MailboxPostWaitUntil(&s->sweepMailbox, TimeMicros(), StopSweepPostMicros);
    MailboxUnlock(&s->sweepMailbox);
}

// Stop with ramp-down. The drive monitor's noise, when it plays, ends on its
// own shut-down ramp (as the host's monitor stop does) before anything else
// waits, since the sine level control holds still while the monitor shapes
// the output. Then
// the demand goes to 0, the fall rates up to at least 40 dB/s, and the I/O
// thread is told to ramp down at once; the handler keeps posting until the
// I/O thread reports, from a sub-block played after the request, that
// nothing plays above the floor on either output (the monitor's noise
// included, whose shut-down may outlast the monitor stop's own wait), and
// then waits while that silence passes the output's queue; then it stops the
// threads. Every wait lasts as long as the stream needs (at 10 kHz with
// 1,024-sample sub-blocks the queue alone holds 6.6 s): only a stream that
// no longer moves ends it early (PlayedWait). It never decides from a level
// published at a frame's end: that one lags by up to two frames (a frame may
// last many seconds), so a drive just switched on would be cut.
void StopWithRampDown(SineSweep* s) {
    SineIO* io = s->io;
    // First of all no new monitor noise: a test being stopped neither takes
    // an armed schedule up nor follows one (the I/O thread may start the
    // sine's ramp at once, at the host's fall rate B until the raised rates
    // arrive).
    io->rampDownRequest.store(1);
    const int32_t block = io->blockLength.load();
    PlayedWait wait;
    PlayedWaitBegin(&wait, SubBlocksPlayed(io), io->sampleRate.load() / double(block > 0 ? block : 1),
                    int32_t(io->drainSubBlocks.load(std::memory_order_relaxed)));
    StopDriveMonitorFirst();
    StopDemandToZero(s);
    MailboxLock(&io->controlMailbox);
    // A rate that is not a number passes no comparison: it is raised too.
    float fallB = io->fallRateB.load();
    if (!(fallB >= StopFallRate)) io->fallRateB.store(fallB = StopFallRate);
    if (!(io->riseRateA.load() >= fallB)) io->riseRateA.store(fallB);
    if (!(io->fallRateA.load() >= fallB)) io->fallRateA.store(fallB);
    io->rampDownRequest.store(1);
    if (IOExists(io)) {
        const uint32_t from = SubBlocksPlayed(io);
        PostWhilePlaying(io, &wait, [io, from] {
            // Two sub-blocks: the one under way at the request may have
            // begun before it.
            return SubBlocksPlayed(io) - from < 2 ||
                   !(io->playedAmplitude.load(std::memory_order_relaxed) <= LevelFloor);
        });
    }
    MailboxUnlock(&io->controlMailbox);
    // The ramp's end is still queued in the output: stopping the board now
    // would drop it, a cut at the output. Keep streaming until the silence
    // has been played (unless the ramp never got there).
    while (IOExists(io) && io->playedAmplitude.load(std::memory_order_relaxed) <= LevelFloor &&
           io->quietSubBlocks.load(std::memory_order_relaxed) < io->drainSubBlocks.load(std::memory_order_relaxed) &&
           PlayedWaitGoesOn(&wait, SubBlocksPlayed(io)))
        SleepMillis(2);
    StopSineSweepThread(s);
}

void StatusFloatStore(SineIO* io, int32_t w, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    io->status[w].store(bits, std::memory_order_relaxed);
}

// The status record with the values filled at reply time, then the queued
// history records; answers how many were sent (the queue is emptied).
uint32_t StatusRead(SineIO* io, char* out) {
    UpdateBoardHealth();
    MutexLock(&io->statusMutex);
    for (int i = 0; i < BoardTemperatureCount; ++i)
        StatusFloatStore(io, SineStatusTemperatures + i, BoardMonitor.temperatures[i].load());
    for (int i = 0; i < BoardVoltageCount; ++i)
        StatusFloatStore(io, SineStatusVoltages + i, BoardMonitor.voltages[i].load());
    ClockSyncReadout clock = ClockSyncResults(&ClockSync);
    StatusFloatStore(io, SineStatusClockRate, float(clock.rate));
    StatusFloatStore(io, SineStatusClockOffset, float(clock.offset));
    for (int32_t w = 0; w < SineStatusWords; ++w) PutU32(out + 4 * w, io->status[w].load(std::memory_order_relaxed));
    int32_t k = io->historyCount;
    if (k < 0) k = 0;
    if (k > SineHistoryCapacity) k = SineHistoryCapacity;
    char* h = out + SineStatusBytes;
    for (int32_t r = 0; r < k; ++r)
        for (int32_t w = 0; w < SineHistoryWords; ++w) PutU32(h + SineHistoryBytes * r + 4 * w, io->history[r][w]);
    io->historyCount = 0;
    MutexUnlock(&io->statusMutex);
    return uint32_t(k);
}

// 0x55AA1002: n points, six arrays of n entries after each other. Refused
// (status 0, nothing changed) outside 1..2050 points, and when a frequency or
// level is not a number or infinite: the oscillator and the demand would
// take it.
uint32_t ProfileUpload(SineSweep* s, const CommandHeader* h, const char* payload) {
    int32_t length = h->length;
    if (length < ProfileBytesPerPoint || length > ProfileBytesPerPoint * SineProfileCapacity) return 0;
    const int32_t n = length / ProfileBytesPerPoint;
    const char* law = payload;
    const char* duration = payload + 4 * n;
    const char* frequency = payload + 8 * n;
    const char* level = payload + 12 * n;
    const char* lower = payload + 16 * n;
    const char* upper = payload + 20 * n;
    // Every float of every point must be a number: a tolerance that is not
    // one would read as no bound and switch its check off. The profile in
    // force stays.
    for (int32_t i = 0; i < n; ++i)
        if (!Finite(GetF32(frequency + 4 * i)) || !Finite(GetF32(level + 4 * i)) ||
            !Finite(GetF32(lower + 4 * i)) || !Finite(GetF32(upper + 4 * i)))
            return 0;

    // The sweep is held while the profile changes; it takes the new profile
    // between two frames in any case, so a hold that is not confirmed (the
    // drive monitor plays) never lets it read arrays being written. Only a
    // hold that was taken is undone.
    bool held = false;
    if (s->runWord.load() == 1) held = SineRequestHold(s) != 0;
    const float maximum = s->maximumFrequency.load();
    uint32_t status = 0;
    MailboxLock(&s->profileMailbox);
    // The handler's own arrays: the sweep thread reads them only once it has
    // taken the post (and swapped them in). A post not taken leaves them
    // unread, and the next upload writes them whole.
    SineProfile* p = &s->upload;
    if (p->law != nullptr) {
        for (int32_t i = 0; i < n; ++i) {
            p->law[i] = GetI32(law + 4 * i);
            p->duration[i] = GetI32(duration + 4 * i);
            float f = GetF32(frequency + 4 * i);
            p->frequency[i] = f > maximum ? maximum : f;
            p->level[i] = GetF32(level + 4 * i);
            p->lower[i] = GetF32(lower + 4 * i);
            p->upper[i] = GetF32(upper + 4 * i);
        }
        p->count = n;
        status = uint32_t(SinePostProfile(s));
    }
    MailboxUnlock(&s->profileMailbox);
    if (held) SineRequestRun(s);
    return status;
}

// 0x55AA101A, 0x55AA101F: one channel's limit line.
uint32_t LineUpload(SineSweep* s, const CommandHeader* h, const char* payload, bool upper) {
    SineIO* io = s->io;
    uint32_t channel = h->Word(3);
    if (channel >= uint32_t(SineLineChannels)) return 0;
    int32_t kind = h->IntWord(4);
    int32_t m = h->IntWord(5);
    SineLimitLine* line = upper ? &s->upperLines[channel] : &s->lowerLines[channel];
    std::atomic<int32_t>* kindWord = upper ? &io->upperLineKind[channel] : &io->lowerLineKind[channel];
    if (m < 2 || kind == LineNone) {
        MutexLock(&s->lineMutex);
        kindWord->store(LineNone);
        line->count.store(0);
        line->lastSegment = -1;
        MutexUnlock(&s->lineMutex);
        return 0;
    }
    if ((kind != LineScale && kind != LineAbort) || m > SineProfileCapacity ||
        int64_t(h->length) != int64_t(LineBytesPerPoint) * m)
        return 0;
    // A frequency or level that is not a number would make the line's value
    // one: the line is refused whole and the old one stays.
    for (int32_t i = 0; i < 2 * m; ++i)
        if (!std::isfinite(GetF32(payload + 4 * (m + i)))) return 0;
    MutexLock(&s->lineMutex);
    uint32_t status = 0;
    if (line->law != nullptr) {
        kindWord->store(LineNone);
        line->count.store(0);
        line->lastSegment = -1;
        for (int32_t i = 0; i < m; ++i) {
            line->law[i] = GetI32(payload + 4 * i);
            line->frequency[i] = GetF32(payload + 4 * (m + i));
            line->level[i] = GetF32(payload + 4 * (2 * m + i));
        }
        line->count.store(m, std::memory_order_release);
        kindWord->store(kind, std::memory_order_release);
        status = 1;
    }
    MutexUnlock(&s->lineMutex);
    return status;
}

// 0x55AA100E: the channel set-up. The payload must hold the three arrays of n
// words; a shorter one is refused (status 0) and nothing is stored. So is a
// conversion factor or a weight that is not finite: a weight that is not a
// number would drop its channel from the control level without a word.
uint32_t ChannelSetup(SineIO* io, const CommandHeader* h, const char* payload) {
    int32_t n = h->IntWord(3);
    if (n < 0 || int64_t(h->length) < int64_t(12) * int64_t(n)) return 0;
    if (!WordsFinite(h, 14, 17)) return 0;
    const int32_t taken = n < SineLineChannels ? n : SineLineChannels;
    for (int32_t j = 0; j < taken; ++j)
        if (!Finite(GetF32(payload + 4 * (int64_t(n) + j))) || !Finite(GetF32(payload + 4 * (2 * int64_t(n) + j))))
            return 0;
    MailboxLock(&io->channelMailbox);
    KeptWords kept;
    kept.Store(&io->controlStrategy, h->IntWord(4));
    int32_t options = h->IntWord(5);
    kept.Store(&io->limitCheck, options & 1);
    kept.Store(&io->lowerHoldOff, (options >> 1) & 1);
    kept.Store(&io->openLoop, (options >> 2) & 1);
    for (int c = 0; c < SineChannels; ++c) {
        kept.Store(&io->measurementType[c], h->IntWord(6 + c));
        kept.Store(&io->conversionType[c], h->IntWord(10 + c));
        kept.Store(&io->conversionFactor[c], h->FloatWord(14 + c));
    }
    int32_t used = n < SineLineChannels ? n : SineLineChannels;
    for (int32_t j = 0; j < SineLineChannels; ++j) {
        bool given = j < used;
        kept.Store(&io->channelEnable[j], given ? GetI32(payload + 4 * j) : 0);
        kept.Store(&io->controlWeight[j], given ? GetF32(payload + 4 * (int64_t(n) + j)) : 0.0f);
        kept.Store(&io->secondWeight[j], given ? GetF32(payload + 4 * (2 * int64_t(n) + j)) : 0.0f);
    }
    uint32_t status = uint32_t(SinePostChannelSetup(io));
    if (status == 0) kept.PutBack();
    MailboxUnlock(&io->channelMailbox);
    return status;
}

// 0x55AA100D: set point while held.
uint32_t SetPoint(SineSweep* s, const CommandHeader* h) {
    SineIO* io = s->io;
    float frequency = h->FloatWord(4);
    float level = h->FloatWord(5);
    // A frequency that is not finite would reach the oscillator.
    if (!Finite(frequency)) return 0;
    float maximum = s->maximumFrequency.load();
    if (frequency > maximum) frequency = maximum;
    MailboxLock(&s->setPointMailbox);
    KeptWords kept;
    kept.Store(&s->setPointIndex, h->IntWord(3));
    kept.Store(&s->setPointFrequency, frequency);
    kept.Store(&s->setPointLevel, level);
    // The drive down first: level multiplier and sweep rate to 0. A fade
    // that is not taken ends the request there, answered 0.
    KeptWords fade;
    bool faded = false, refused = false;
    if (h->IntWord(6) != 0 && DriveLevel(io) > LevelFloor) {
        MailboxLock(&s->sweepMailbox);
        fade.Store(&s->levelMultiplier, 0.0f);
        fade.Store(&s->sweepRate, 0.0f);
        faded = SinePostSweepParams(s) != 0;
        if (!faded) fade.PutBack();
        MailboxUnlock(&s->sweepMailbox);
        refused = !faded;
        if (faded) {
            MailboxLock(&io->controlMailbox);
            PostWhile(io, [io] { return DriveLevel(io) > LevelFloor; });
            MailboxUnlock(&io->controlMailbox);
        }
    }
    uint32_t status = refused ? 0 : uint32_t(SinePostSetPoint(s));
    if (status == 0) {
        kept.PutBack();
        if (faded) {
            // The multiplier and sweep rate in force before the request come
            // back. Should the thread not take them either, the record keeps
            // the zeros it holds, so that a read-back shows what is in force.
            MailboxLock(&s->sweepMailbox);
            const float multiplier = s->levelMultiplier.load(), rate = s->sweepRate.load();
            fade.PutBack();
            if (!SinePostSweepParams(s)) {
                s->levelMultiplier.store(multiplier);
                s->sweepRate.store(rate);
            }
            MailboxUnlock(&s->sweepMailbox);
        }
    } else if (DriveLevel(io) < LevelFloor && level > 0.0f && level < 4.0f * ControlLevel(io)) {
        MailboxLock(&io->controlMailbox);
        PostWhile(io, [io, level] { return ControlLevel(io) > level / 4.0f; });
        MailboxUnlock(&io->controlMailbox);
    }
    MailboxUnlock(&s->setPointMailbox);
    return status;
}

// 0x55AA1008: every float word must be finite, else nothing is stored.
uint32_t SetControl(SineIO* io, const CommandHeader* h) {
    for (int w = 0; w < 16; ++w)
        if (w != 11 && !Finite(h->FloatWord(3 + w))) return 0;
    float w5 = h->FloatWord(8), w6 = h->FloatWord(9), w7 = h->FloatWord(10);
    MailboxLock(&io->controlMailbox);
    KeptWords kept;
    kept.Store(&io->maximumGain, h->FloatWord(3));
    kept.Store(&io->driveFloor, h->FloatWord(4));
    kept.Store(&io->maximumDrive, h->FloatWord(5));
    kept.Store(&io->firstCeiling, h->FloatWord(6));
    kept.Store(&io->secondCeiling, h->FloatWord(7));
    kept.Store(&io->riseRateA, w5);
    kept.Store(&io->riseRateB, std::fmax(w5, w6));
    kept.Store(&io->fallRateA, std::fmin(std::fmax(w5, 20.0f), w7));
    kept.Store(&io->fallRateB, std::fmax(w5, w7));
    kept.Store(&io->averagingCycles, h->FloatWord(11));
    kept.Store(&io->averagingTime, h->FloatWord(12));
    kept.Store(&io->proportional, h->FloatWord(13));
    kept.Store(&io->controlLaw, h->IntWord(14));
    kept.Store(&io->gainSlope, h->FloatWord(15));
    kept.Store(&io->measurementDelay, h->FloatWord(16));
    kept.Store(&io->bandwidthFraction, h->FloatWord(17));
    kept.Store(&io->bandwidthCap, h->FloatWord(18));
    uint32_t status = uint32_t(SinePostIOParams(io));
    if (status == 0) kept.PutBack();
    MailboxUnlock(&io->controlMailbox);
    return status;
}

uint32_t SetSecondLoop(SineIO* io, const CommandHeader* h) {
    for (int w = 0; w < 6; ++w)
        if (!Finite(h->FloatWord(3 + w))) return 0;
    MailboxLock(&io->controlMailbox);
    KeptWords kept;
    kept.Store(&io->secondTargetPhase, h->FloatWord(3));
    kept.Store(&io->secondPhaseGain, h->FloatWord(4));
    kept.Store(&io->maximumPhaseRate, h->FloatWord(5));
    kept.Store(&io->maximumPhaseStep, h->FloatWord(6));
    kept.Store(&io->secondTimeConstant, h->FloatWord(7));
    kept.Store(&io->secondCycles, h->FloatWord(8));
    kept.Store(&io->secondMode, h->IntWord(9));
    uint32_t status = uint32_t(SinePostIOParams(io));
    if (status == 0) kept.PutBack();
    MailboxUnlock(&io->controlMailbox);
    return status;
}

// 0x55AA1009: all eight sweep parameters. A word that is not finite is
// refused: a level would reach the demand, and a limit that is not a number
// or infinite would switch its check off (no limit is a large finite one).
uint32_t SetSweep(SineSweep* s, const CommandHeader* h) {
    for (int w : {3, 4, 5, 6, 7, 8, 10})
        if (!Finite(h->FloatWord(w))) return 0;
    MailboxLock(&s->sweepMailbox);
    KeptWords kept;
    kept.Store(&s->levelMultiplier, h->FloatWord(3));
    kept.Store(&s->demandFactor, h->FloatWord(4));
    kept.Store(&s->secondDemandFactor, h->FloatWord(5));
    kept.Store(&s->accelerationLimit, h->FloatWord(6));
    kept.Store(&s->velocityFactor, h->FloatWord(7));
    kept.Store(&s->displacementFactor, h->FloatWord(8));
    kept.Store(&s->toleranceEnable, h->IntWord(9));
    kept.Store(&s->upperToleranceScale, h->FloatWord(10));
    uint32_t status = uint32_t(SinePostSweepParams(s));
    if (status == 0) kept.PutBack();
    MailboxUnlock(&s->sweepMailbox);
    return status;
}

// 0x55AA101D: thresholds, phase offset, gains and windows must be finite,
// else nothing is taken: they steer the drive frequency.
uint32_t SetReference(SineSweep* s, const CommandHeader* h) {
    if (!WordsFinite(h, 4, 5) || !Finite(h->FloatWord(7)) || !WordsFinite(h, 11, 14)) return 0;
    int32_t selector = h->IntWord(3);
    int32_t multiple = h->IntWord(6);
    MailboxLock(&s->referenceMailbox);
    KeptWords kept;
    if (selector >= 0 && multiple > 0) {
        kept.Store(&s->referenceChannel, selector & 3);
        kept.Store(&s->phaseChannel, (selector >> 8) & 3);
        kept.Store(&s->referenceReset, selector >= 0x10000 ? 1 : 0);
        kept.Store(&s->frequencyMultiple, multiple);
    } else {
        kept.Store(&s->referenceChannel, -1);
        kept.Store(&s->phaseChannel, -1);
        kept.Store(&s->frequencyMultiple, 1);
    }
    kept.Store(&s->armThreshold, h->FloatWord(4));
    kept.Store(&s->triggerThreshold, h->FloatWord(5));
    kept.Store(&s->phaseOffset, h->FloatWord(7));
    kept.Store(&s->averagingBlocks, h->IntWord(9));
    kept.Store(&s->pulsesPerGroup, h->IntWord(10));
    kept.Store(&s->frequencyGain, h->FloatWord(11));
    kept.Store(&s->phaseGain, h->FloatWord(12));
    kept.Store(&s->frequencyWindow, h->FloatWord(13));
    kept.Store(&s->phaseWindow, h->FloatWord(14));
    uint32_t status = uint32_t(SinePostReference(s));
    if (status == 0) kept.PutBack();
    MailboxUnlock(&s->referenceMailbox);
    return status;
}

// 0x55AA101E: the float words it would take must be finite, else nothing is
// taken.
uint32_t SetPhaseTrack(SineSweep* s, const CommandHeader* h) {
    int32_t w0 = h->IntWord(3);
    if (((w0 & 0x10) && !Finite(h->FloatWord(6))) || ((w0 & 0x20) && !WordsFinite(h, 7, 11))) return 0;
    MailboxLock(&s->phaseTrackMailbox);
    KeptWords kept;
    if ((w0 & 0xF) != 0xF) kept.Store(&s->trackMode, w0 & 0xF);
    if (w0 & 0x10) {
        kept.Store(&s->trackChannelA, h->IntWord(4));
        kept.Store(&s->trackChannelB, h->IntWord(5));
        kept.Store(&s->trackTarget, h->FloatWord(6));
    }
    if (w0 & 0x20) {
        kept.Store(&s->trackGain, h->FloatWord(7));
        kept.Store(&s->trackDeadBand, h->FloatWord(8));
        kept.Store(&s->trackLargestStep, h->FloatWord(9));
        kept.Store(&s->trackLowest, h->FloatWord(10));
        kept.Store(&s->trackHighest, h->FloatWord(11));
    }
    uint32_t status = uint32_t(SinePostPhaseTrack(s));
    if (status == 0) kept.PutBack();
    MailboxUnlock(&s->phaseTrackMailbox);
    return status;
}

// Rate and lengths, only while stopped.
void SetRateAndLengths(SineSweep* s, const CommandHeader* h) {
    SineIO* io = s->io;
    float rate = h->FloatWord(3);
    // A rate that is not finite is refused whole: rate and lengths stay.
    if (!Finite(rate)) return;
    if (rate < 10000.0f) rate = 10000.0f;
    if (rate > 108000.0f) rate = 108000.0f;
    io->sampleRate.store(double(rate));
    io->sampleRateCopy.store(double(rate));
    int32_t block = h->IntWord(7);
    if (block < 64) block = 64;
    if (block > 1024) block = 1024;
    int32_t frame = h->IntWord(6);
    if (frame > 0xFFF80) frame = 0xFFF80;
    frame -= frame % block;
    if (frame < block) frame = block;
    io->blockLength.store(block);
    io->frameLength.store(frame);
    s->maximumFrequency.store(float(h->IntWord(4)));
}

// 0x55AA1015: the first n bytes of the captured block (4 x frame floats).
uint32_t Captured(SineSweep* s, const CommandHeader* h, char* out, int32_t capacity, uint32_t* length) {
    int32_t n = h->IntWord(3);
    bool running = Running(s);
    int64_t frameBytes = int64_t(16) * s->io->frameLength.load();
    // More than the block holds: refused without a payload, as a byte count
    // out of range is.
    if (n < 1 || n > CommandPayloadCapacity || n > capacity || (running && n > frameBytes)) return 0;
    *length = uint32_t(n);
    std::memset(out, 0, size_t(n));
    if (!running) return 0;
    uint32_t status = 0;
    MutexLock(&s->capturedMutex);
    if (s->captured != nullptr && int64_t(n) <= int64_t(16) * s->capturedLength) {
        for (int32_t i = 0; i < n / 4; ++i) PutF32(out + 4 * i, s->captured[i]);
        if (n % 4 != 0) {
            char last[4];
            PutF32(last, s->captured[n / 4]);
            std::memcpy(out + 4 * (n / 4), last, size_t(n % 4));
        }
        s->io->status[SineStatusCaptured].store(0, std::memory_order_relaxed);
        status = 1;
    }
    MutexUnlock(&s->capturedMutex);
    return status;
}

}  // namespace

int SinePostIOParams(SineIO* io) {
    return MailboxPostWait(&io->controlMailbox, 1, StatSinePostTimeout);
}

int SinePostChannelSetup(SineIO* io) {
    return MailboxPostWait(&io->channelMailbox, 1, StatSinePostTimeout);
}

int SinePostSweepParams(SineSweep* s) {
    return MailboxPostWait(&s->sweepMailbox, 1, StatSinePostTimeout);
}

int SinePostReference(SineSweep* s) {
    return MailboxPostWait(&s->referenceMailbox, 1, StatSinePostTimeout);
}

int SinePostPhaseTrack(SineSweep* s) {
    return MailboxPostWait(&s->phaseTrackMailbox, 1, StatSinePostTimeout);
}

int SinePostSetPoint(SineSweep* s) {
    return MailboxPostWait(&s->setPointMailbox, 10, StatSinePostTimeout);
}

int SinePostProfile(SineSweep* s) {
    return MailboxPostWait(&s->profileMailbox, 1, StatSinePostTimeout);
}

namespace {

int RequestRunWord(SineSweep* s, int32_t run) {
    MailboxLock(&s->runMailbox);
    KeptWords kept;
    kept.Store(&s->runWord, run);
    int taken = MailboxPostWait(&s->runMailbox, 1, StatSinePostTimeout);
    // Not taken: the run word tells again what the sweep thread does.
    if (taken == 0) kept.PutBack();
    MailboxUnlock(&s->runMailbox);
    return taken;
}

}  // namespace

int SineRequestRun(SineSweep* s) {
    return RequestRunWord(s, 1);
}

int SineRequestHold(SineSweep* s) {
    return RequestRunWord(s, 0);
}

void SineInit() {
    SineSweep* s = &SineSweepRecord;
    SineIO* io = &SineIORecord;
    ThreadControlInit(&s->control);
    IOThreadControlInit(&io->control);
    for (ParameterMailbox* mb : {&s->runMailbox, &s->profileMailbox, &s->sweepMailbox, &s->setPointMailbox,
                                 &s->referenceMailbox, &s->phaseTrackMailbox, &io->controlMailbox,
                                 &io->channelMailbox})
        MailboxInit(mb);
    if (!s->lineMutex.valid) MutexInit(&s->lineMutex);
    if (!s->capturedMutex.valid) MutexInit(&s->capturedMutex);
    if (!io->statusMutex.valid) MutexInit(&io->statusMutex);
    s->io = io;
    s->runWord.store(0);
    io->ioProcedure = SineIOThread;
    io->sampleRate.store(40000.0);
    io->sampleRateCopy.store(40000.0);
    io->frameLength.store(4096);
    io->blockLength.store(256);
    // Until the host sets it: half the default rate.
    s->maximumFrequency.store(20000.0f);
    for (auto& w : io->clockResults) w.store(0);
    for (auto& w : io->status) w.store(0);
    for (int j = 0; j < SineLineChannels; ++j) {
        io->lowerLineKind[j].store(LineNone);
        io->upperLineKind[j].store(LineNone);
    }
    io->fallRateB.store(0.0f);
}

void SineHandleCommand(int sock, const CommandHeader* h, char* buffer, int32_t capacity) {
    SineSweep* s = &SineSweepRecord;
    SineIO* io = s->io;
    char* out = buffer + ReplyHeaderBytes;
    const char* payload = out;
    uint32_t length = 0;
    uint32_t status = 0;

    if (h->code == StopBroadcastCode) {
        if (Running(s)) StopWithRampDown(s);
        return;
    }
    if (!Served(h->code)) {
        ModeUnservedReply(sock, h, buffer);
        return;
    }

    switch (h->code) {
    case CodeStart:
        if (!Running(s)) status = StartSineSweepThread(s, SineProfileCapacity) ? 1 : 0;
        break;
    case CodeStop:
        if (Running(s)) {
            StopWithRampDown(s);
            status = 1;
        }
        break;
    case CodeProfile:
        if (Running(s)) status = ProfileUpload(s, h, payload);
        break;
    case CodeDriveOff:
        if (Running(s)) {
            if (h->IntWord(3) != 0) FaultRaise(FaultHostAbort, 0);
            MailboxLock(&s->sweepMailbox);
            KeptWords kept;
            kept.Store(&s->levelMultiplier, 0.0f);
            kept.Store(&s->sweepRate, 0.0f);
            kept.Store(&s->toleranceEnable, 0);
            kept.Store(&s->upperToleranceScale, 1.0f);
            status = uint32_t(SinePostSweepParams(s));
            if (status == 0) kept.PutBack();
            MailboxUnlock(&s->sweepMailbox);
        }
        break;
    case CodeRun:
        if (Running(s)) status = uint32_t(SineRequestRun(s));
        break;
    case CodeHold:
        if (Running(s)) status = uint32_t(SineRequestHold(s));
        break;
    case CodeSweepRate:
        // A rate or window edge that is not finite never reaches the sweep:
        // the command is refused whole.
        if (Running(s) && WordsFinite(h, 3, 5)) {
            float lowest = h->FloatWord(4), highest = h->FloatWord(5);
            MailboxLock(&s->sweepMailbox);
            KeptWords kept;
            kept.Store(&s->sweepRate, h->FloatWord(3));
            if (lowest > 0.0f) kept.Store(&s->lowestFrequency, lowest);
            if (highest > 0.0f) kept.Store(&s->highestFrequency, highest);
            if (h->IntWord(6) >= 0) kept.Store(&s->endAction, h->IntWord(6));
            status = uint32_t(SinePostSweepParams(s));
            if (status == 0) kept.PutBack();
            MailboxUnlock(&s->sweepMailbox);
        }
        break;
    case CodeLevel:
        if (Running(s) && Finite(h->FloatWord(3))) {
            MailboxLock(&s->sweepMailbox);
            KeptWords kept;
            kept.Store(&s->levelMultiplier, h->FloatWord(3));
            status = uint32_t(SinePostSweepParams(s));
            if (status == 0) kept.PutBack();
            MailboxUnlock(&s->sweepMailbox);
        }
        break;
    case CodeSetControl:
        if (IOExists(io)) status = SetControl(io, h);
        break;
    case CodeSetSweep:
        if (Running(s)) status = SetSweep(s, h);
        break;
    case CodeGetControl:
        if (Running(s)) {
            MailboxLock(&io->controlMailbox);
            PutF32(out, io->maximumGain.load());
            PutF32(out + 4, io->driveFloor.load());
            PutF32(out + 8, io->maximumDrive.load());
            PutF32(out + 12, io->firstCeiling.load());
            PutF32(out + 16, io->secondCeiling.load());
            PutF32(out + 20, io->riseRateA.load());
            PutF32(out + 24, io->riseRateB.load());
            PutF32(out + 28, io->fallRateB.load());
            PutF32(out + 32, io->averagingCycles.load());
            PutF32(out + 36, io->averagingTime.load());
            PutF32(out + 40, io->proportional.load());
            PutI32(out + 44, io->controlLaw.load());
            PutF32(out + 48, io->gainSlope.load());
            PutF32(out + 52, io->measurementDelay.load());
            PutF32(out + 56, io->bandwidthFraction.load());
            PutF32(out + 60, io->bandwidthCap.load());
            MailboxUnlock(&io->controlMailbox);
            length = 64;
            status = 1;
        }
        break;
    case CodeGetSweep:
        if (Running(s)) {
            MailboxLock(&s->sweepMailbox);
            PutF32(out, s->levelMultiplier.load());
            PutF32(out + 4, s->demandFactor.load());
            PutF32(out + 8, s->secondDemandFactor.load());
            PutF32(out + 12, s->accelerationLimit.load());
            PutF32(out + 16, s->velocityFactor.load());
            PutF32(out + 20, s->displacementFactor.load());
            PutI32(out + 24, s->toleranceEnable.load());
            PutF32(out + 28, s->upperToleranceScale.load());
            MailboxUnlock(&s->sweepMailbox);
            length = 32;
            status = 1;
        }
        break;
    case CodeStatus:
        if (Running(s)) {
            status = StatusRead(io, out);
            length = SineStatusBytes + SineHistoryBytes * status;
        } else {
            std::memset(out, 0, SineStatusBytes);
            length = SineStatusBytes;
        }
        break;
    case CodeSetPoint:
        if (Running(s)) status = SetPoint(s, h);
        break;
    case CodeChannels:
        if (Running(s)) status = ChannelSetup(io, h, payload);
        break;
    case CodeCaptured:
        status = Captured(s, h, out, capacity, &length);
        break;
    case CodeSetRate:
        if (!Running(s)) SetRateAndLengths(s, h);
        break;
    case CodeGetRate:
        std::memset(out, 0, 44);
        PutF32(out, float(io->sampleRate.load()));
        PutI32(out + 4, TruncatedWord(s->maximumFrequency.load()));
        PutI32(out + 8, io->frameLength.load());
        PutI32(out + 12, io->frameLength.load());
        PutI32(out + 16, DataServer.RecordPacketLength.load(std::memory_order_relaxed));
        for (int i = 0; i < 5; ++i) PutI32(out + 24 + 4 * i, io->clockResults[i].load());
        length = 44;
        status = ChannelScaling.calibrationSet.load() != 0 ? 1 : 2;
        break;
    case CodeRequest:
        if (IOExists(io)) io->request.store(1);
        break;
    case CodeUpperLine:
    case CodeLowerLine:
        if (Running(s) && IOExists(io)) status = LineUpload(s, h, payload, h->code == CodeUpperLine);
        break;
    case CodeClearFaults:
        if (IOExists(io)) {
            io->clearFaults.store(1);
            MutexLock(&io->statusMutex);
            for (int w = SineStatusDriveWord; w <= SineStatusFaultChannel; ++w) io->status[w].store(0);
            MutexUnlock(&io->statusMutex);
        }
        break;
    case CodeCycles:
        if (IOExists(io) && Finite(h->FloatWord(3))) io->cyclePreset.store(h->FloatWord(3));
        break;
    case CodeReference:
        if (Running(s)) status = SetReference(s, h);
        break;
    case CodePhaseTrack:
        if (Running(s)) status = SetPhaseTrack(s, h);
        break;
    case CodeSecondLoop:
        if (IOExists(io)) status = SetSecondLoop(io, h);
        break;
    case CodeResults: {
        MailboxLock(&io->controlMailbox);
        uint32_t begin = TimeMicros();
        while (io->resultsReady.load() == 0 && TimeMicros() - begin < RampDownMicros) SinePostIOParams(io);
        MailboxUnlock(&io->controlMailbox);
        for (int i = 0; i < 6; ++i) PutF32(out + 4 * i, io->results[i].load());
        length = 24;
        status = uint32_t(io->resultsReady.load());
        break;
    }
    default:
        break;
    }
    Reply(sock, h, buffer, h->code, length, status);
}

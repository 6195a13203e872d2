// The random mode's command set, served on the main thread.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "board/BoardRates.h"
#include "board/ChannelScaling.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"
#include "modes/ModeStop.h"
#include "modes/random/Random.h"
#include "net/ClockSync.h"
#include "net/DataServer.h"

namespace {

constexpr uint32_t CodeStart = 0x55AA2000u;
constexpr uint32_t CodeStop = 0x55AA2001u;
constexpr uint32_t CodeReference = 0x55AA2002u;
constexpr uint32_t CodeRun = 0x55AA2004u;
constexpr uint32_t CodeHold = 0x55AA2005u;
constexpr uint32_t CodeSetControl = 0x55AA2008u;
constexpr uint32_t CodeSetLevel = 0x55AA2009u;
constexpr uint32_t CodeGetControl = 0x55AA200Au;
constexpr uint32_t CodeGetLevel = 0x55AA200Bu;
constexpr uint32_t CodeStatus = 0x55AA200Cu;
constexpr uint32_t CodeSetChannels = 0x55AA200Eu;
constexpr uint32_t CodeTimeData = 0x55AA2015u;
constexpr uint32_t CodeConfigure = 0x55AA2016u;
constexpr uint32_t CodeGetConfiguration = 0x55AA2017u;
constexpr uint32_t CodeToneSchedule = 0x55AA2019u;
constexpr uint32_t CodeToneEnable = 0x55AA201Au;
constexpr uint32_t CodeWeightsReset = 0x55AA201Cu;
constexpr uint32_t CodeWeights = 0x55AA201Du;
constexpr uint32_t CodeRequest = 0x55AA201Eu;
constexpr uint32_t CodeInitialDriveA = 0x55AA201Fu;
constexpr uint32_t CodeToneMove = 0x55AA2020u;
constexpr uint32_t CodeKurtosis = 0x55AA2021u;
constexpr uint32_t CodeLimitSlot = 0x55AA2022u;
constexpr uint32_t CodeChannelLimits = 0x55AA2023u;
constexpr uint32_t CodeToneBurst = 0x55AA2024u;
constexpr uint32_t CodeBandSchedule = 0x55AA2025u;
constexpr uint32_t CodeBandEnable = 0x55AA2026u;
constexpr uint32_t CodeAlarmReset = 0x55AA2027u;
constexpr uint32_t CodeInitialDriveB = 0x55AA2028u;
constexpr uint32_t CodeResults = 0x55AA2029u;

constexpr uint32_t ResultsWaitMicros = 4000000;
constexpr float StopDecayRate = 40.0f;
constexpr int32_t ConfigurationBytes = 44;
constexpr int32_t ResultsBytes = 24;
constexpr int32_t ControlBytes = 40;
constexpr int32_t LevelBytes = 64;
constexpr int32_t SegmentBytes = 16;
constexpr double PeriodFloor = 0.0001;
constexpr double DecibelDown = 0.89125093813375;  // 1 dB down

// The update period of a record as the load reads it: as a float, at least
// 0.1 ms.
double LoadPeriod(double period) {
    double p = double(float(period));
    return p >= PeriodFloor ? p : PeriodFloor;
}

// The drive level the I/O thread publishes is not 0: the drive plays. A
// level held under the floor (a highest drive level lowered to 0 leaves
// one) still plays noise peaks over it, and the silence the stop waits for
// counts those: the stop must ramp such a drive to 0 itself. A level that
// is not a number counts as playing, so the stop still ramps down.
bool DriveAboveFloor(const RandomIO* io) {
    float level = RandomStatusFloat(io, RandomStatusDriveLevel);
    return !(level <= 0.0f);
}

// A tone still sounds: the published drive level leaves the tones out.
bool ToneSounds(const RandomIO* io) {
    for (const SineTone& t : io->tone)
        if (!(t.driveAmplitude.load(std::memory_order_relaxed) <= 0.0f)) return true;
    return false;
}

// Stop with ramp-down. The drive monitor's noise, when it plays, ends first
// on its own shut-down ramp: the drive level below leaves it out. With the
// drive above the floor or a tone sounding: test level 0, drive mode 0,
// tones disarmed, the decay raised to at least 40 dB/s and the rate limit to
// at least the decay; the handler keeps posting (each post lets the I/O
// thread take the words) until the silence has been played through the
// output's queue. Then, whatever played, the threads stop only once its end
// has left the queue. Only a stream that no longer moves (or never falls
// silent) ends a wait early.
void StopWithRampDown(RandomControl* c) {
    RandomIO* io = c->io;
    StopDriveMonitorFirst();
    if (DriveAboveFloor(io) || ToneSounds(io)) {
        MailboxLock(&io->levelMailbox);
        RandomLevelParams* p = &io->LevelParams;
        p->testLevel.store(0.0f);
        p->driveMode.store(DriveModeOff);
        io->TonesArmed.store(0);
        // A rate that is not a number passes no comparison: it is raised too,
        // and so is an infinite one, which the level hand-over would take as
        // its default rate, slower than the stop's.
        float decay = p->decayRate.load();
        if (!(decay >= StopDecayRate) || !std::isfinite(decay)) p->decayRate.store(decay = StopDecayRate);
        const float limit = p->rateLimit.load();
        if (!(limit >= decay) || !std::isfinite(limit)) p->rateLimit.store(decay);
        // The tones, disarmed, fade at their own rate: one slower than the
        // stop's would still sound when the threads end and be cut.
        MutexLock(&io->toneMutex);
        for (SineTone& t : io->tone) {
            const double fade = std::pow(DecibelDown, double(decay) * LoadPeriod(t.updatePeriod.load()));
            if (!(t.downFactor.load() <= fade)) t.downFactor.store(fade);
        }
        MutexUnlock(&io->toneMutex);
        const int32_t verbosity = Verbosity.load();
        Verbosity.store(1);
        PlayedOutputWaitSilent(&PlayedOutput, io->control.thread.alive, [io] { RandomSignalLevelUpdate(io, 1); });
        Verbosity.store(verbosity);
        MailboxUnlock(&io->levelMailbox);
    }
    // The monitor's shut-down ramp (or a drive that had just fallen to the
    // floor) is still queued in the output: stopping the board now would
    // drop it.
    PlayedOutputWaitSilent(&PlayedOutput, io->control.thread.alive, [] { SleepMillis(2); });
    StopRandomControlThread(c);
}

// The request payload's length as far as it lies in the buffer.
int32_t PayloadBytes(const CommandHeader* h, int32_t capacity) {
    return std::clamp(h->length, 0, capacity);
}

bool AllFinite(const float* v, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Header words first..last (inclusive) all finite floats. A level, rate,
// limit or weight that is not finite is refused with the whole command: a
// limit or weight that is not a number would switch its check off.
bool WordsFinite(const CommandHeader* h, int first, int last) {
    for (int w = first; w <= last; ++w)
        if (!std::isfinite(h->FloatWord(w))) return false;
    return true;
}

// The first n floats of a payload, as far as the payload holds them.
bool PayloadFinite(const char* payload, int32_t payloadBytes, int64_t n) {
    for (int64_t i = 0; i < n && 4 * i + 4 <= payloadBytes; ++i)
        if (!std::isfinite(GetF32(payload + 4 * i))) return false;
    return true;
}

// The 0x55AA2016 words; false (nothing stored) for a rate that is not a
// finite number or a frame or block word that gives no usable power of two.
bool Configure(RandomControl* c, const CommandHeader* h) {
    RandomIO* io = c->io;
    float rate = h->FloatWord(3);
    int32_t frame = RandomFrameWord(h->IntWord(5));
    int32_t block = RandomFrameWord(h->IntWord(6));
    if (!std::isfinite(rate) || frame == 0 || block == 0) return false;
    io->sampleRate.store(std::clamp(double(rate), 100.0, 108000.0));
    io->frameLength.store(frame);
    io->OutputBlockLength.store(std::min(block, frame));
    io->packetLimit.store(std::max(h->IntWord(7), 64));
    int32_t types = h->IntWord(8);
    int32_t second = types & 0xFFFF;
    int32_t first = int16_t(uint32_t(types) >> 16);
    io->windowSecond.store(second);
    io->windowFirst.store(first != 0 ? first : second);
    c->MaximumFrequency.store(float(h->IntWord(4)));
    return true;
}

void ConfigurationRead(const RandomControl* c, char* out) {
    const RandomIO* io = c->io;
    std::memset(out, 0, ConfigurationBytes);
    PutF32(out, float(io->sampleRate.load()));
    PutI32(out + 4, TruncatedWord(c->MaximumFrequency.load()));
    PutI32(out + 8, io->frameLength.load());
    PutI32(out + 12, io->OutputBlockLength.load());
    PutI32(out + 16, DataServer.RecordPacketLength.load(std::memory_order_relaxed));
    PutI32(out + 20, io->windowSecond.load());
    for (int i = 0; i < 5; ++i) PutI32(out + 24 + 4 * i, io->boardResults[i].load());
}

// The status read: the values filled at reply time, the block, then the
// band and tone records it counts (at most 32 of each). Answers the length.
uint32_t StatusRead(RandomControl* c, char* out) {
    RandomIO* io = c->io;
    MutexLock(&io->statusMutex);
    for (int i = 0; i < BoardTemperatureCount; ++i)
        RandomStatusSetFloat(io, RandomStatusTemperatures + i, BoardMonitor.temperatures[i].load());
    for (int i = 0; i < BoardVoltageCount; ++i)
        RandomStatusSetFloat(io, RandomStatusVoltages + i, BoardMonitor.voltages[i].load());
    ClockSyncReadout clock = ClockSyncResults(&ClockSync);
    RandomStatusSetFloat(io, RandomStatusClockRate, float(clock.rate));
    RandomStatusSetFloat(io, RandomStatusClockOffset, float(clock.offset));
    RandomStatusSerialise(io, out);
    uint32_t length = RandomStatusBytes;
    int32_t bands = std::clamp(int32_t(io->RandomStatus[RandomStatusBands].load()), 0, RandomBandCount);
    int32_t tones = std::clamp(int32_t(io->RandomStatus[RandomStatusTones].load()), 0, RandomToneCount);
    for (int32_t i = 0; i < bands; ++i) {
        const NarrowbandStatus& s = c->bandStatus[i];
        char* p = out + length;
        PutI32(p, s.enabled.load());
        PutI32(p + 4, s.segment.load());
        PutF32(p + 8, s.frequency.load());
        PutF32(p + 12, s.level.load());
        PutF32(p + 16, s.controlMean.load());
        length += NarrowbandStatusBytes;
    }
    for (int32_t i = 0; i < tones; ++i) {
        const SineToneStatus& s = io->toneStatus[i];
        char* p = out + length;
        PutI32(p, s.enabled.load());
        PutI32(p + 4, s.segment.load());
        PutF32(p + 8, s.frequency.load());
        PutF32(p + 12, s.driveAmplitude.load());
        PutF32(p + 16, s.scheduledAmplitude.load());
        PutF32(p + 20, s.measuredAmplitude.load());
        length += SineToneStatusBytes;
    }
    MutexUnlock(&io->statusMutex);
    return length;
}

// The schedule part of a tone or band load, checked before anything is
// taken: w1 segments of 16 bytes in the payload, every float a number.
struct ScheduleRequest {
    int32_t count;  // 0: no schedule (only the control words are taken)
    ScheduleSegment segment[RandomSegmentsMax];
};

bool ScheduleRequestRead(const CommandHeader* h, const char* payload, int32_t payloadBytes, ScheduleRequest* r) {
    int32_t count = h->IntWord(4);
    r->count = 0;
    if (count < RandomSegmentsMin || count > RandomSegmentsMax) return true;
    if (payloadBytes < SegmentBytes * count) return false;
    for (int32_t i = 0; i < count; ++i) {
        const char* p = payload + SegmentBytes * i;
        ScheduleSegment& s = r->segment[i];
        s.law = GetI32(p);
        s.duration = GetF32(p + 4);
        s.frequency = GetF32(p + 8);
        s.level = GetF32(p + 12);
        if (!std::isfinite(s.duration) || !std::isfinite(s.frequency) || !std::isfinite(s.level)) return false;
    }
    r->count = count;
    return true;
}

// 0x55AA2019 on a tone the I/O thread runs; the caller holds the tone mutex.
void ToneScheduleLoad(RandomIO* io, int32_t index, const CommandHeader* h, const ScheduleRequest& r) {
    SineTone* t = &io->tone[index];
    double period = LoadPeriod(t->updatePeriod.load());
    float words[7];
    for (int i = 0; i < 7; ++i) words[i] = h->FloatWord(7 + i);
    ToneControlWords k = ToneControlFromWords(words, period);
    t->estimateGain.store(k.estimateGain);
    t->trackingGain.store(k.trackingGain);
    t->trackingLimit.store(k.trackingLimit);
    t->gain.store(float(k.gain));
    t->relativeBandwidth.store(k.relativeBandwidth);
    t->bandwidthLimit.store(k.bandwidthLimit);
    t->downFactor.store(k.downFactor);
    t->upFactor.store(k.upFactor);
    t->stepDownFactor.store(k.stepDownFactor);
    if (r.count == 0) return;

    t->enabled.store(0);
    t->burstSync.store(0);
    t->transferEstimate.store(0.0);
    t->abortCounter.store(0);
    ScheduleBuild(&t->schedule, r.segment, r.count, period);
    int32_t segment, step;
    ScheduleStartPoint(&t->schedule, r.count, h->IntWord(5), double(h->FloatWord(6)), period, &segment, &step);
    t->segment.store(segment);
    t->step.store(step);
    t->segmentCount.store(r.count);
    ScheduleValue v = ScheduleValueAt(&t->schedule, segment, step);
    float frequency = float(v.frequency);
    float amplitude = float(v.level * double(t->gain.load()));
    if (t->driveAmplitude.load() > 0.0f) {
        // Still sounding: it fades out and restarts at the new start point.
        t->pendingFrequency.store(frequency);
        t->pendingAmplitude.store(amplitude);
        t->scheduledAmplitude.store(0.0f);
    } else {
        t->pendingFrequency.store(0.0f);
        t->pendingAmplitude.store(0.0f);
        t->frequency.store(frequency);
        t->scheduledAmplitude.store(amplitude);
    }
    MutexLock(&io->statusMutex);
    SineToneStatus& s = io->toneStatus[index];
    s.segment.store(segment);
    s.frequency.store(frequency);
    s.scheduledAmplitude.store(t->scheduledAmplitude.load());
    MutexUnlock(&io->statusMutex);
}

// 0x55AA2025 on a band of the running control thread; the caller holds the
// band mutex.
void BandScheduleLoad(RandomControl* c, int32_t index, const CommandHeader* h, const ScheduleRequest& r) {
    NarrowbandBand* b = &c->band[index];
    double period = LoadPeriod(b->stepPeriod.load());
    b->bandwidth.store(double(h->FloatWord(7)));
    b->spare.store(double(h->FloatWord(8)));
    if (r.count == 0) return;
    b->enabled.store(0);
    ScheduleBuild(&b->schedule, r.segment, r.count, period);
    int32_t segment, step;
    ScheduleStartPoint(&b->schedule, r.count, h->IntWord(5), double(h->FloatWord(6)), period, &segment, &step);
    b->segment.store(segment);
    b->step.store(step);
    b->segmentCount.store(r.count);
    b->frequency.store(ScheduleValueAt(&b->schedule, segment, step).frequency);
}

// 0x55AA201A; the caller holds the tone mutex.
void ToneEnable(RandomIO* io, const CommandHeader* h) {
    int32_t count = std::clamp(h->IntWord(3), 0, RandomToneCount);
    uint32_t enable = h->Word(4), running = h->Word(5), sync = h->Word(6);
    io->ToneCount.store(count);
    for (int32_t i = 0; i < RandomToneCount; ++i) {
        SineTone* t = &io->tone[i];
        uint32_t bit = 1u << i;
        if (i < count) {
            if (enable & bit) {
                t->enabled.store(1);
                t->burstSync.store((sync & bit) ? 1 : 0);
                if (sync & bit) io->burstRestart.store(1);
            } else if (t->enabled.load() != 0) {
                t->enabled.store(0);
                t->burstSync.store(0);
                io->TonesArmed.store(0);
                io->burstRestart.store(0);
            }
            t->scheduleRunning.store((running & bit) ? 1 : 0);
        } else {
            if (t->enabled.load() != 0) io->TonesArmed.store(0);
            t->enabled.store(0);
            t->scheduleRunning.store(0);
        }
    }
}

// 0x55AA2026; the caller holds the band mutex.
void BandEnable(RandomControl* c, const CommandHeader* h) {
    int32_t count = std::clamp(h->IntWord(3), 0, RandomBandCount);
    uint32_t enable = h->Word(4), advancing = h->Word(5);
    c->BandCount.store(count);
    for (int32_t i = 0; i < RandomBandCount; ++i) {
        NarrowbandBand* b = &c->band[i];
        uint32_t bit = 1u << i;
        if (i < count) {
            b->enabled.store((enable & bit) ? 1 : 0);
            b->advancing.store((advancing & bit) ? 1 : 0);
        } else {
            b->enabled.store(0);
            b->advancing.store(0);
        }
    }
}

// 0x55AA2020; the caller holds the tone mutex. A tone that is not enabled is
// left as it is.
void ToneMove(RandomIO* io, int32_t index, const CommandHeader* h) {
    SineTone* t = &io->tone[index];
    if (t->enabled.load() == 0) return;
    ToneMoveSchedule(&t->schedule, double(t->frequency.load()), double(t->scheduledAmplitude.load()),
                     h->FloatWord(4), h->FloatWord(5), h->FloatWord(6), t->updatePeriod.load());
    t->segment.store(0);
    t->step.store(0);
    t->segmentCount.store(3);
}

// 0x55AA201F and 0x55AA2028: an initial drive of exactly H finite floats, or
// none.
uint32_t InitialDrive(RandomControl* c, float* target, const char* payload, int32_t payloadBytes) {
    c->InitialDrivePending.store(0);
    if (payloadBytes == 0) return 1;
    if (target == nullptr || c->lines <= 0 || int64_t(payloadBytes) != int64_t(4) * c->lines) return 0;
    // A line that is not finite would reach the drive: refused as a bad
    // length is.
    if (!PayloadFinite(payload, payloadBytes, c->lines)) return 0;
    for (int32_t i = 0; i < c->lines; ++i) LineStore(target, i, GetF32(payload + 4 * i));
    c->InitialDrivePending.store(1, std::memory_order_release);
    return 1;
}

// 0x55AA2015: the spectra of the running test, 16 N bytes; any other count
// of bytes gives zeros.
uint32_t TimeDataRead(RandomControl* c, char* out, int32_t bytes) {
    std::memset(out, 0, size_t(bytes));
    if (!RandomControlRunning(c)) return 0;
    uint32_t status = 0;
    MutexLock(&c->timeDataMutex);
    if (c->TimeDataBuffer != nullptr && int64_t(bytes) == int64_t(32) * c->timeDataLines) {
        for (int32_t i = 0; i < bytes / 4; ++i) PutF32(out + 4 * i, c->TimeDataBuffer[i]);
        RandomStatusSetWord(c->io, RandomStatusTimeData, 0);
        status = 1;
    }
    MutexUnlock(&c->timeDataMutex);
    return status;
}

}  // namespace

void RandomHandleCommand(int sock, const CommandHeader* h, char* buffer, int32_t capacity) {
    RandomControl* c = &RandomControlRecord;
    RandomIO* io = c->io;
    char* out = buffer + ReplyHeaderBytes;
    const char* in = out;
    const int32_t payloadBytes = PayloadBytes(h, capacity);
    uint32_t length = 0;
    uint32_t status = 0;

    if (h->code == StopBroadcastCode) {
        if (RandomControlRunning(c)) StopWithRampDown(c);
        return;
    }

    switch (h->code) {
    case CodeStart:
        if (!RandomControlRunning(c)) status = StartRandomControlThread(c) ? 1 : 0;
        break;
    case CodeStop:
        if (RandomControlRunning(c)) {
            StopWithRampDown(c);
            status = 1;
        }
        break;
    case CodeReference:
        if (RandomControlRunning(c) && c->ReferenceProfile != nullptr && WordsFinite(h, 3, 4))
            status = RandomReferenceRebuild(c, h, in);
        break;
    case CodeRun:
        if (RandomControlRunning(c)) status = uint32_t(RandomRequestRun(c, h->IntWord(3)));
        break;
    case CodeHold:
        if (RandomControlRunning(c)) status = uint32_t(RandomRequestHold(c));
        break;
    case CodeSetControl: {
        // A word that is not a finite number would turn a check off without
        // a word (an abort limit its abort, the limit scale every limit
        // profile) or stand in for a level the host never chose: the whole
        // command is refused.
        if (RandomControlRunning(c) && WordsFinite(h, 5, 12)) {
            RandomControlParams* p = &c->ControlParams;
            MailboxLock(&c->controlMailbox);
            p->equalisationHeld.store(h->IntWord(3));
            p->referenceMuted.store(h->IntWord(4));
            p->levelFactor.store(h->FloatWord(5));
            p->limitScale.store(h->FloatWord(6));
            p->minimumUpdateGain.store(h->FloatWord(7));
            p->averageTarget.store(h->FloatWord(8));
            p->averageNow.store(h->FloatWord(9));
            p->rmsAbort.store(h->FloatWord(10));
            p->velocityAbort.store(h->FloatWord(11));
            p->displacementAbort.store(h->FloatWord(12));
            RandomSignalControlUpdate(c);
            MailboxUnlock(&c->controlMailbox);
            // The I/O thread's absolute channel limit is the same word: it
            // goes through the channel mailbox, which the I/O thread takes.
            MailboxLock(&io->channelMailbox);
            io->ChannelParams.absoluteLimitValue.store(h->FloatWord(10));
            RandomSignalChannelUpdate(io);
            MailboxUnlock(&io->channelMailbox);
            status = 1;
        }
        break;
    }
    case CodeSetLevel:
        if (RandomIORunning(io) && WordsFinite(h, 3, 17)) {
            RandomLevelParams* p = &io->LevelParams;
            MailboxLock(&io->levelMailbox);
            p->decayRate.store(h->FloatWord(3));
            p->upRate.store(h->FloatWord(4));
            p->rateLimit.store(h->FloatWord(5));
            float factor = h->FloatWord(6);
            p->averagingFactor.store(factor >= 1.0f ? factor : 1.0f);
            p->lowerAbortRatio.store(h->FloatWord(7));
            p->upperAbortRatio.store(h->FloatWord(8));
            p->toneAbortRatio.store(h->FloatWord(9));
            p->clipLevel.store(h->FloatWord(10));
            p->driveResponseLimit.store(h->FloatWord(11));
            p->spare.store(h->FloatWord(12));
            p->lowestDriveLevel.store(h->FloatWord(13));
            p->highestDriveLevel.store(h->FloatWord(14));
            p->testLevel.store(h->FloatWord(15));
            p->firstLimitFactor.store(h->FloatWord(16));
            p->secondLimitFactor.store(h->FloatWord(17));
            uint32_t modes = h->Word(18);
            int32_t driveMode = int32_t(modes & 3u);
            p->driveMode.store(driveMode);
            p->clipMode.store(int32_t((modes >> 16) & 0xFu));
            if (driveMode == DriveModeOff) io->TonesArmed.store(0);
            RandomSignalLevelUpdate(io, 0);
            MailboxUnlock(&io->levelMailbox);
            io->ReferenceChanged.store(1);
            status = 1;
        }
        break;
    case CodeGetControl:
        if (RandomControlRunning(c)) {
            const RandomControlParams* p = &c->ControlParams;
            MailboxLock(&c->controlMailbox);
            PutI32(out, p->equalisationHeld.load());
            PutI32(out + 4, p->referenceMuted.load());
            PutF32(out + 8, p->levelFactor.load());
            PutF32(out + 12, p->limitScale.load());
            PutF32(out + 16, p->minimumUpdateGain.load());
            PutF32(out + 20, p->averageTarget.load());
            PutF32(out + 24, p->averageNow.load());
            PutF32(out + 28, p->rmsAbort.load());
            PutF32(out + 32, p->velocityAbort.load());
            PutF32(out + 36, p->displacementAbort.load());
            MailboxUnlock(&c->controlMailbox);
            length = ControlBytes;
            status = 1;
        }
        break;
    case CodeGetLevel:
        if (RandomIORunning(io)) {
            const RandomLevelParams* p = &io->LevelParams;
            MailboxLock(&io->levelMailbox);
            const std::atomic<float>* words[15] = {
                &p->decayRate,       &p->upRate,          &p->rateLimit,         &p->averagingFactor,
                &p->lowerAbortRatio, &p->upperAbortRatio, &p->toneAbortRatio,    &p->clipLevel,
                &p->driveResponseLimit, &p->spare,        &p->lowestDriveLevel,  &p->highestDriveLevel,
                &p->testLevel,       &p->firstLimitFactor, &p->secondLimitFactor};
            for (int i = 0; i < 15; ++i) PutF32(out + 4 * i, words[i]->load());
            PutU32(out + 60, uint32_t(p->driveMode.load()) | uint32_t(p->clipMode.load()) << 16);
            MailboxUnlock(&io->levelMailbox);
            length = LevelBytes;
            status = 1;
        }
        break;
    case CodeStatus:
        if (RandomIORunning(io)) {
            length = StatusRead(c, out);
            status = 1;
        } else {
            std::memset(out, 0, RandomStatusBytes);
            length = RandomStatusBytes;
        }
        break;
    case CodeSetChannels:
        if (RandomIORunning(io) && WordsFinite(h, 7, 10)) {
            RandomChannelParams* p = &io->ChannelParams;
            MailboxLock(&io->channelMailbox);
            p->strategy.store(h->IntWord(3));
            p->abortEnable.store(h->IntWord(4));
            p->secondDriveMode.store(h->IntWord(5));
            p->secondDriveChannel.store(h->IntWord(6));
            for (int ch = 0; ch < RandomChannels; ++ch) {
                p->weight[ch].store(h->FloatWord(7 + ch));
                p->absoluteLimit[ch].store(h->IntWord(11 + ch));
            }
            RandomSignalChannelUpdate(io);
            MailboxUnlock(&io->channelMailbox);
            status = 1;
        }
        break;
    case CodeChannelLimits:
        if (RandomIORunning(io) && WordsFinite(h, 3, 10)) {
            RandomChannelParams* p = &io->ChannelParams;
            MailboxLock(&io->channelMailbox);
            for (int ch = 0; ch < RandomChannels; ++ch) {
                p->lowerRatio[ch].store(h->FloatWord(3 + ch));
                p->upperRatio[ch].store(h->FloatWord(7 + ch));
            }
            RandomSignalChannelUpdate(io);
            MailboxUnlock(&io->channelMailbox);
            status = 1;
        }
        break;
    case CodeTimeData: {
        int32_t bytes = h->IntWord(3);
        if (bytes < 1 || bytes > capacity) break;
        length = uint32_t(bytes);
        status = TimeDataRead(c, out, bytes);
        break;
    }
    case CodeConfigure:
        if (!RandomControlRunning(c) && Configure(c, h)) status = 1;
        break;
    case CodeGetConfiguration:
        ConfigurationRead(c, out);
        length = ConfigurationBytes;
        status = ChannelScaling.calibrationSet.load() != 0 ? 1 : 2;
        break;
    case CodeToneSchedule: {
        int32_t index = h->IntWord(3);
        if (!RandomIORunning(io) || index < 0 || index >= RandomToneCount) break;
        float words[8];
        for (int i = 0; i < 8; ++i) words[i] = h->FloatWord(6 + i);  // start time, control words
        ScheduleRequest request;
        if (!AllFinite(words, 8) || !ScheduleRequestRead(h, in, payloadBytes, &request)) break;
        // The relative tracking bandwidth (w7) must be positive: at 0 the
        // tone would never measure, below 0 its tracking filter diverges.
        if (!(words[4] > 0.0f)) break;
        MutexLock(&io->toneMutex);
        ToneScheduleLoad(io, index, h, request);
        MutexUnlock(&io->toneMutex);
        status = 1;
        break;
    }
    case CodeBandSchedule: {
        int32_t index = h->IntWord(3);
        if (!RandomControlRunning(c) || index < 0 || index >= RandomBandCount) break;
        float words[3] = {h->FloatWord(6), h->FloatWord(7), h->FloatWord(8)};
        ScheduleRequest request;
        if (!AllFinite(words, 3) || !ScheduleRequestRead(h, in, payloadBytes, &request)) break;
        MutexLock(&c->bandMutex);
        BandScheduleLoad(c, index, h, request);
        MutexUnlock(&c->bandMutex);
        status = 1;
        break;
    }
    case CodeToneEnable:
        if (RandomIORunning(io)) {
            MutexLock(&io->toneMutex);
            ToneEnable(io, h);
            MutexUnlock(&io->toneMutex);
        }
        break;
    case CodeBandEnable:
        if (RandomControlRunning(c)) {
            MutexLock(&c->bandMutex);
            BandEnable(c, h);
            MutexUnlock(&c->bandMutex);
        }
        break;
    case CodeWeightsReset:
        if (RandomControlRunning(c) && c->LineWeights != nullptr) {
            for (int32_t i = 0; i < c->lines; ++i) LineStore(c->LineWeights, i, 1.0f);
            io->WeightNormaliser.store(1.0f);
        }
        break;
    case CodeWeights: {
        int64_t first = h->IntWord(3), count = h->IntWord(4);
        if (!RandomControlRunning(c) || c->LineWeights == nullptr || first < 0 || first + count > c->lines) break;
        if (count > 0 && int64_t(payloadBytes) < 4 * count) break;
        if (!PayloadFinite(in, payloadBytes, count)) break;
        float sum = 0.0f;
        for (int64_t i = 0; i < count; ++i) {
            float w = GetF32(in + 4 * i);
            LineStore(c->LineWeights, int32_t(first + i), w);
            sum += w;
        }
        io->WeightNormaliser.store(RandomWeightNormaliser(int32_t(std::max<int64_t>(count, 0)), sum));
        break;
    }
    case CodeRequest:
        if (RandomIORunning(io)) io->request.store(1);
        break;
    case CodeInitialDriveA:
        if (RandomControlRunning(c)) status = InitialDrive(c, c->InitialDriveA, in, payloadBytes);
        break;
    case CodeInitialDriveB:
        if (RandomControlRunning(c)) status = InitialDrive(c, c->InitialDriveB, in, payloadBytes);
        break;
    case CodeToneMove: {
        int32_t index = h->IntWord(3);
        if (!RandomIORunning(io) || index < 0 || index >= RandomToneCount) break;
        float words[3] = {h->FloatWord(4), h->FloatWord(5), h->FloatWord(6)};
        if (!AllFinite(words, 3)) break;
        MutexLock(&io->toneMutex);
        ToneMove(io, index, h);
        MutexUnlock(&io->toneMutex);
        status = 1;
        break;
    }
    case CodeKurtosis:
        if (RandomControlRunning(c) && WordsFinite(h, 3, 8)) {
            RandomKurtosisParams* k = &c->KurtosisParams;
            k->period.store(h->FloatWord(3));
            k->loopGain.store(h->FloatWord(4));
            k->target.store(h->FloatWord(5));
            k->eventRate.store(h->FloatWord(6));
            k->refractory.store(h->FloatWord(7));
            k->mix.store(h->FloatWord(8));
            k->pending.store(1, std::memory_order_release);
            status = 1;
        }
        break;
    case CodeLimitSlot: {
        int32_t slot = h->IntWord(3);
        if (!RandomControlRunning(c) || c->ReferenceProfile == nullptr || slot < 0 || slot >= RandomLimitSlots) break;
        const LimitSlot* side = h->IntWord(5) != 0 ? c->lowerSide : c->upperSide;
        if (side[0].profile == nullptr) break;
        // A limit that is not finite leaves its lines unchecked: refused.
        const int32_t points = h->IntWord(4);
        if (points == 0 ? !WordsFinite(h, 7, 7) : !PayloadFinite(in, payloadBytes, 2 * int64_t(points))) break;
        status = RandomLimitSlotLoad(c, h, in);
        break;
    }
    case CodeToneBurst:
        if (RandomIORunning(io)) {
            ToneBurstWords b;
            if (!ToneBurstFromWords(h->FloatWord(3), h->FloatWord(4), h->FloatWord(5), h->FloatWord(6),
                                    SampleRate.load(), &b))
                break;
            MutexLock(&io->toneMutex);
            ToneBurstStore(&io->ToneBurst, b);
            MutexUnlock(&io->toneMutex);
        }
        break;
    case CodeAlarmReset:
        if (RandomIORunning(io)) {
            io->alarmReset.store(1);
            MutexLock(&io->statusMutex);
            for (int32_t w = RandomStatusDriveWord; w <= RandomStatusFaultChannel; ++w) RandomStatusSetWord(io, w, 0);
            MutexUnlock(&io->statusMutex);
        }
        break;
    case CodeResults: {
        MailboxLock(&io->levelMailbox);
        uint32_t begin = TimeMicros();
        while (io->ResultsReady.load() == 0 && TimeMicros() - begin < ResultsWaitMicros) RandomSignalLevelUpdate(io, 1);
        MailboxUnlock(&io->levelMailbox);
        for (int i = 0; i < 6; ++i) PutF32(out + 4 * i, io->results[i].load());
        length = ResultsBytes;
        status = uint32_t(io->ResultsReady.load());
        break;
    }
    default:
        ModeUnservedReply(sock, h, buffer);
        return;
    }
    Reply(sock, h, buffer, h->code, length, status);
}

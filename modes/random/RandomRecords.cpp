// The random mode's two records, their defaults and the hand-overs of the
// command handler.
#include <cstring>

#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"
#include "modes/random/Random.h"

// Holds the state shared by the command handler and the random mode's control and I/O threads,
// gives it start values and hands the host's changes over to those threads. RandomInit sets up
// locks, mailboxes and defaults, so it has to come before any request. A change is made by storing
// parameter words first and posting the matching mailbox after. Run and hold requests wait for the
// thread and undo themselves when it does not answer, a level update may wait, and control and
// channel updates return at once. Status travels the other way as 32-bit words, with floats kept
// as their bit patterns.
RandomControl RandomControlRecord;
RandomIO RandomIORecord;

namespace {

constexpr int32_t RunWaitSeconds = 5;
constexpr int32_t LevelWaitSeconds = 1;

// A run or hold answered 0 leaves the run word and the run option as they
// were: the withdrawn request changes nothing, now or with a later post.
int PostRun(RandomControl* c, int32_t word, const int32_t* option) {
    // Locked before the old words are read, so that another run or hold request cannot change them
    // between this read and the stores below.
    MailboxLock(&c->runMailbox);
    const int32_t wordBefore = c->runWord.load(std::memory_order_relaxed);
    const int32_t optionBefore = c->runOption.load(std::memory_order_relaxed);
    c->runWord.store(word, std::memory_order_relaxed);
    // A hold passes no option, so the option of the last run stays in place.
    if (option != nullptr) c->runOption.store(*option, std::memory_order_relaxed);
    int taken = MailboxPostWait(&c->runMailbox, RunWaitSeconds, StatRandomPostTimeout);
    // The old words go back while the lock is still held, so the next request saves these and not
    // the withdrawn ones.
    if (!taken) {
        c->runWord.store(wordBefore, std::memory_order_relaxed);
        c->runOption.store(optionBefore, std::memory_order_relaxed);
    }
    MailboxUnlock(&c->runMailbox);
    return taken;
}

void LevelDefaults(RandomLevelParams* p) {
    // Zero rates do not freeze the drive: the level take-over treats a rate that is not positive
    // as 20 dB/s.
    p->decayRate.store(0.0f);
    p->upRate.store(0.0f);
    p->rateLimit.store(0.0f);
    p->averagingFactor.store(1.0f);
    p->lowerAbortRatio.store(0.0f);
    p->upperAbortRatio.store(0.0f);
    p->toneAbortRatio.store(0.0f);
    p->clipLevel.store(0.0f);
    p->driveResponseLimit.store(0.0f);
    p->spare.store(0.0f);
    p->lowestDriveLevel.store(0.0f);
    p->highestDriveLevel.store(0.0f);
    p->testLevel.store(0.0f);
    p->firstLimitFactor.store(0.0f);
    p->secondLimitFactor.store(0.0f);
    // Drive mode 0 ramps the drive down, so nothing plays until the host sets another mode.
    p->driveMode.store(0);
    p->clipMode.store(0);
}

void ChannelDefaults(RandomChannelParams* p) {
    p->strategy.store(0);
    p->abortEnable.store(0);
    p->secondDriveMode.store(0);
    p->secondDriveChannel.store(0);
    for (int ch = 0; ch < RandomChannels; ++ch) {
        p->weight[ch].store(0.0f);
        p->absoluteLimit[ch].store(0);
        p->lowerRatio[ch].store(0.0f);
        p->upperRatio[ch].store(0.0f);
    }
    // Effectively no limit, and the same value RandomLevel uses before its first channel
    // take-over.
    p->absoluteLimitValue.store(1e20f);
}

void ControlDefaults(RandomControlParams* p) {
    p->equalisationHeld.store(0);
    p->referenceMuted.store(0);
    p->levelFactor.store(0.0f);
    p->limitScale.store(0.0f);
    p->minimumUpdateGain.store(0.0f);
    p->rmsAbort.store(1e20f);
    p->velocityAbort.store(1e20f);
    p->displacementAbort.store(1e20f);
    p->averageTarget.store(0.0f);
    p->averageNow.store(0.0f);
}

void KurtosisDefaults(RandomKurtosisParams* k) {
    k->pending.store(0);
    k->period.store(0.0f);
    k->loopGain.store(0.01f);
    // 3 is the kurtosis of a Gaussian signal.
    k->target.store(3.0f);
    k->eventRate.store(0.0f);
    k->refractory.store(0.0f);
    k->mix.store(0.0f);
}

// A cleared segment has 0 steps, a count that ScheduleBuild and ToneMoveSchedule never write,
// since both hold it to at least 1.
void ScheduleClear(RandomSchedule* s) {
    std::memset(s, 0, sizeof *s);
}

}  // namespace

// The schedule, phase and filter are plain memory beside the atomic words, so no thread may be
// working on the tone during this call.
void RandomToneClear(SineTone* t) {
    t->enabled.store(0);
    t->scheduleRunning.store(0);
    t->step.store(0);
    t->segment.store(0);
    t->segmentCount.store(0);
    ScheduleClear(&t->schedule);
    t->phase = 0.0f;
    t->previousFrequency = 0.0f;
    t->pendingFrequency.store(0.0f);
    t->pendingAmplitude.store(0.0f);
    t->frequency.store(0.0f);
    t->driveAmplitude.store(0.0f);
    t->scheduledAmplitude.store(0.0f);
    t->measuredAmplitude.store(0.0f);
    t->gain.store(0.0f);
    t->workCurrent = 0;
    t->responseLag = 2;
    t->unanswered = 0;
    t->awaitingCalls = 0;
    t->lastRestart = -1;
    t->lastMeasure = -1;
    t->abortCounter.store(0);
    t->abortRatio.store(0.0);
    // Below 1, so that a tone without control words of its own still fades: applied 10000 times it
    // leaves about 0.37 of the amplitude. ToneControlFromWords falls back to the same value.
    t->downFactor.store(0.9999);
    t->upFactor.store(1.0);
    t->stepDownFactor.store(1.0);
    t->ceiling = 0.0;
    t->peakScheduled = 0.0;
    t->burstSync.store(0);
    t->holdCounter.store(0);
    t->currentLine = 0;
    t->firstLine = 0;
    t->transferEstimate.store(0.0);
    t->estimateGain.store(0.5);
    t->trackingGain.store(0.0);
    t->trackingLimit.store(0.0);
    t->relativeBandwidth.store(0.1);
    t->bandwidthLimit.store(100.0);
    t->updatePeriod.store(0.0);
    t->tableStep = 0.0;
    t->phaseStep = 0.0;
    for (double& f : t->filter) f = 0.0;
}

void RandomBandClear(NarrowbandBand* b) {
    b->enabled.store(0);
    b->advancing.store(0);
    b->step.store(0);
    b->segment.store(0);
    b->segmentCount.store(0);
    ScheduleClear(&b->schedule);
    b->frequency.store(0.0);
    b->level.store(0.0);
    b->bandwidth.store(0.0);
    b->spare.store(0.0);
    b->lowEdge = 0.0;
    b->highEdge = 0.0;
    b->stepPeriod.store(0.0);
}

// Call it with both threads stopped, because it resets plain fields and mailboxes they use. Buffer
// pointers are set to null without freeing what they pointed to.
void RandomInit() {
    RandomControl* c = &RandomControlRecord;
    RandomIO* io = &RandomIORecord;

    ThreadControlInit(&c->control);
    MailboxInit(&c->runMailbox);
    MailboxInit(&c->controlMailbox);
    IOThreadControlInit(&io->control);
    MailboxInit(&io->levelMailbox);
    MailboxInit(&io->channelMailbox);
    // Only mutexes not yet valid are initialised, so a repeated call keeps the existing ones.
    for (Mutex* m : {&c->bandMutex, &c->timeDataMutex, &io->statusMutex, &io->toneMutex})
        if (!m->valid) MutexInit(m);

    c->runWord.store(0);
    c->runOption.store(0);
    c->MaximumFrequency.store(0.0f);
    c->lines = 0;
    c->LineWeights = nullptr;
    c->InitialDrivePending.store(0);
    c->InitialDriveA = nullptr;
    c->InitialDriveB = nullptr;
    c->ReferenceProfile = nullptr;
    c->BandCount.store(-1);
    for (NarrowbandBand& b : c->band) RandomBandClear(&b);
    for (NarrowbandStatus& s : c->bandStatus) {
        s.enabled.store(0);
        s.segment.store(0);
        s.frequency.store(0.0f);
        s.level.store(0.0f);
        s.controlMean.store(0.0f);
    }
    ControlDefaults(&c->ControlParams);
    c->FirstControlLine.store(0);
    c->LastControlLine.store(0);
    c->ReferenceSum.store(0.0f);
    c->ReferencePending.store(0);
    for (int i = 0; i < RandomLimitSlots; ++i) {
        for (LimitSlot* s : {&c->lowerSide[i], &c->upperSide[i]}) {
            s->first.store(0);
            s->last.store(0);
            s->profile = nullptr;
        }
    }
    c->TimeDataBuffer = nullptr;
    c->timeDataLines = 0;
    KurtosisDefaults(&c->KurtosisParams);
    c->DriveGain = nullptr;
    c->LineCount = nullptr;
    c->DriveFilter = nullptr;
    // Both records are static, so this pointer stays good for the life of the process.
    c->io = io;

    io->frameLength.store(1024);
    io->OutputBlockLength.store(1024);
    io->packetLimit.store(512);
    io->inputChannels.store(RandomChannels);
    io->sampleRate.store(10000.0);
    io->windowFirst.store(0);
    io->windowSecond.store(0);
    for (auto& w : io->boardResults) w.store(0);
    io->ResultsReady.store(0);
    for (auto& r : io->results) r.store(0.0f);
    io->ReferenceChanged.store(0);
    io->ReferenceCentroid.store(0.0);
    io->ReferenceSpread.store(0.0);
    io->ReferenceTopFrequency.store(0.0);
    io->request.store(0);
    LevelDefaults(&io->LevelParams);
    io->alarmReset.store(0);
    ChannelDefaults(&io->ChannelParams);
    // Matches what RandomWeightNormaliser returns when no channel has a weight, as in the channel
    // defaults.
    io->WeightNormaliser.store(1.0f);
    for (auto& w : io->RandomStatus) w.store(0);
    io->ToneCount.store(0);
    for (SineTone& t : io->tone) RandomToneClear(&t);
    for (SineToneStatus& s : io->toneStatus) {
        s.enabled.store(0);
        s.segment.store(0);
        s.frequency.store(0.0f);
        s.driveAmplitude.store(0.0f);
        s.scheduledAmplitude.store(0.0f);
        s.measuredAmplitude.store(0.0f);
    }
    // Period 0 with both factors at 0.99 is also what ToneBurstFromWords gives when there is no
    // burst.
    io->ToneBurst.period.store(0);
    io->ToneBurst.rampLength.store(0);
    io->ToneBurst.holdEnd.store(1);
    io->ToneBurst.restart.store(0);
    io->ToneBurst.downFactor.store(0.99);
    io->ToneBurst.upFactor.store(0.99);
    io->ToneBurst.floorLevel.store(0.0);
    io->TonesArmed.store(0);
    io->burstRestart.store(0);
    for (RandomSlotWords& s : io->slotWords) {
        s.gainTarget.store(0.0f);
        s.gainReached.store(0.0f);
        s.controlTarget.store(0.0f);
        s.levelFactor.store(0.0f);
        s.monitor.store(0);
        s.secondGainTarget.store(0.0f);
        s.secondGainReached.store(0.0f);
    }
    io->averageNumber.store(1.0f);
    for (RandomSlot& s : io->slot) s = RandomSlot{};
    io->DriveGain = nullptr;
    io->LineCount = nullptr;
    io->lines = 0;
}

// Judged by the handle, not by a thread flag as in RandomIORunning: the answer stays true until
// the handle is invalidated.
bool RandomControlRunning(const RandomControl* c) {
    return c->control.handle.valid;
}

bool RandomIORunning(const RandomIO* io) {
    return io->control.thread.alive.load(std::memory_order_acquire) != 0;
}

// RandomFrameWord keeps the lowest set bit, so both lengths are powers of two and the block always
// divides the frame. A frame word of 3072 (2048 + 1024) gives 1024; with a block word of 2048 the
// block is cut to 1024 as well, and the result is 1024, 1024, 512.
RandomGeometry RandomFrameGeometry(const RandomIO* io) {
    int32_t n = RandomFrameWord(io->frameLength.load());
    if (n == 0) n = 1024;
    int32_t m = RandomFrameWord(io->OutputBlockLength.load());
    // An unusable block length, or one longer than the frame, means one block per frame.
    if (m == 0 || m > n) m = n;
    return RandomGeometry{n, m, n / 2};
}

// May block the caller for up to RunWaitSeconds; 0 means the request was not taken and has been
// withdrawn.
int RandomRequestRun(RandomControl* c, int32_t option) {
    return PostRun(c, 1, &option);
}

int RandomRequestHold(RandomControl* c) {
    return PostRun(c, 0, nullptr);
}

// Store the control words before calling; the caller does not learn when they are taken.
void RandomSignalControlUpdate(RandomControl* c) {
    MailboxPostNoWait(&c->controlMailbox);
}

// Without wait, 1 means posted, not taken. With wait, 0 means the thread did not take the post in
// time; the words in LevelParams are not rolled back, unlike in PostRun.
int RandomSignalLevelUpdate(RandomIO* io, int wait) {
    ParameterMailbox* mb = &io->levelMailbox;
    if (!wait) {
        MailboxPostNoWait(mb);
        return 1;
    }
    // A level command answered 1 posts without waiting; its words may still
    // be pending here. A wait that gives up withdraws only its own post: the
    // earlier request stays pending, as it was answered.
    const bool earlier = mb->pending.load(std::memory_order_acquire) != 0;
    // Has to follow the read of pending, which after this post could no longer tell an earlier
    // request from this one.
    const int taken = MailboxPostWait(mb, LevelWaitSeconds, NoTimeoutCounter);
    if (!taken && earlier) MailboxPostNoWait(mb);
    return taken;
}

void RandomSignalChannelUpdate(RandomIO* io) {
    MailboxPostNoWait(&io->channelMailbox);
}

// w counts 32-bit words, not bytes, and is not checked against RandomStatusWords. The bits are
// copied unconverted: 1.0f is stored as 0x3F800000.
void RandomStatusSetFloat(RandomIO* io, int32_t w, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    io->RandomStatus[w].store(u, std::memory_order_relaxed);
}

// Meaningful only for a word written as a float; an integer word holding 1 would read as about
// 1.4e-45.
float RandomStatusFloat(const RandomIO* io, int32_t w) {
    uint32_t u = io->RandomStatus[w].load(std::memory_order_relaxed);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

// out needs room for 4 x RandomStatusWords bytes, with word w at byte 4w. Each word is loaded on
// its own, so a block from one single status write needs the status mutex held around the call.
void RandomStatusSerialise(const RandomIO* io, void* out) {
    uint8_t* b = static_cast<uint8_t*>(out);
    for (int32_t w = 0; w < RandomStatusWords; ++w) PutU32(b + 4 * w, io->RandomStatus[w].load(std::memory_order_relaxed));
}

// The replay mode's I/O thread: every frame of F drive samples the buffer
// thread leaves in a slot is scaled by the drive level, clamped, and sent
// through the multirate chain to the board; the four inputs and the drive as
// sent come back into the slot sub-block by sub-block, and the slot's
// reference is replaced by the reference delayed to line up with them. Around
// the chain: the level control (ramps, pending start, caps, stages, drive
// limit), the measurements and checks, the crossing detector of an external
// reference, the second output word, the records and ReplayStatus.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/BoardAccess.h"
#include "board/BoardRates.h"
#include "board/Calibration.h"
#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/FaultLatch.h"
#include "core/GeneralHandleCommand.h"
#include "core/Process.h"
#include "core/Status.h"
#include "dsp/DriveMonitor.h"
#include "dsp/InputConversion.h"
#include "modes/ModeStop.h"
#include "modes/ModeStream.h"
#include "modes/chain/Chain.h"
#include "modes/chain/ChainStream.h"
#include "modes/replay/Replay.h"
#include "modes/replay/ReplayIO.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

namespace {

// The simulated board queues this many sound buffers of one packet.
constexpr int32_t ReplayWaveBuffers = 8;

struct IOState {
    ReplayIO* io;
    BoardStream stream;
    ClockSyncStream clockStream;
    ChainRecordStage recordStage;  // control-rate record packets longer than a sub-block
    ChainRates rates;
    ChainGeometry g;
    ChainFilters filters;
    ChainOutput drive;
    ChainOutput second;
    ChainOutput reference;  // only for records at the intermediate rate
    // The reference for those records, delayed by D less shiftLength: D
    // lines it up with the inputs after the FIR decimation; at the
    // intermediate rate the inputs have not passed that stage yet, and the
    // reference passes the FIR interpolation on its own way, each half of
    // firLength intermediate-rate samples.
    float* intermediateReference = nullptr;
    ReplayDelay intermediateReferenceDelay;
    ChainInput input[ReplayChannels];
    float* boardInput[ReplayChannels] = {};
    int32_t* words = nullptr;
    ReplayDelay referenceDelay;
    ReplayDelay auxDelay;
    ReplayGoodFrame good;  // the last frame whose drive was whole
    ReplayGoodFrame goodAux;  // the last whole frame of the second drive
    ReplaySecondFade secondFade;
    double fs = 0.0;
    int32_t N = 0;
    int32_t F = 0;
    int32_t P = 0;
    int32_t D = 0;
    int32_t sourceStep = 0;
    bool pipelined = false;
    int32_t offerMask = ChainOfferNever;
    ChainStreamDelays delays{};    // the record and unit-report stamps' delays
    int32_t unit = 0;
    int32_t s = 0;
    int32_t mute = 2;
    int32_t latch = 0;
    uint32_t driveOr = 0;
    bool faultRamp = false;  // a fault's ramp is under way: it runs to silence
    // Packets still to come whose inputs answer the silence a restarted
    // board plays first (0 once the response to the drive is back), and
    // whether a sub-block of the running frame had such inputs.
    int32_t silent = 0;
    bool frameSilent = false;
    // After a restart the drive climbs back: while it climbs, and for a
    // queue's packets after, the inputs answer drive played under the level
    // it was made for, and the correction would learn a false shortfall
    // from them. `unlearned` counts the packets still to come of those.
    int32_t queuePackets = 0;
    bool rising = false;
    int32_t unlearned = 0;

    ReplayLevel level;
    float driveLimits[4] = {};
    int32_t limitEnable[ReplayChannels] = {};
    float rmsAbort[ReplayChannels] = {};
    float peakAbort[ReplayChannels] = {};
    float weights[ReplayChannels] = {};
    float scale[2] = {};
    float offset[2] = {};

    ReplayChannelMeasure measure[ReplayChannels];
    int32_t shortWindow = 1;
    float alpha = 0.5f;
    float control = 0.0f;
    double controlLong = 0.0;
    double referenceLong = 0.0;
    int32_t overCount = 0;
    int32_t overLimit = 1;
    bool secondInUse = false;
    float secondMean = 0.0f;

    int32_t referenceInput = -1;
    ReplayDetector detector;
};

// The drive, in volts, at which output `out` (0 the first, 1 the second)
// reaches full scale.
float FullScale(const IOState* st, int out) {
    if (!(std::fabs(st->scale[out]) > 0.0f)) return 0.0f;
    float v = CountMaxF / std::fabs(st->scale[out]) - std::fabs(st->offset[out]);
    return std::isfinite(v) && v > 0.0f ? v : 0.0f;
}

float FullScaleDrive(const IOState* st) {
    return FullScale(st, 0);
}

void StreamStarted(IOState* st, int restart) {
    ReplayIO* io = st->io;
    int32_t zero = 0;
    io->resultWord.compare_exchange_strong(zero, 2);
    io->preloadRequest.store(0);
    FaultAtStreamStart(restart);
    st->mute = 2;
    // A record packet begun before a restart would join two stretches of stream.
    st->recordStage.filled = 0;
}

// The level parameters, drive limits and channel limits as they stand (the
// limits a waiting command staged come into force first).
void ApplyLevel(IOState* st) {
    ReplayIO* io = st->io;
    ReplayLevelInstall(io);
    ReplayLevelWords w{io->runBits.load(),          io->downRate.load(),       io->upRate.load(),
                       io->allowance.load(),        io->controlAbort.load(),   io->referenceLimit.load(),
                       io->initialLevel.load(),     io->driveLimit.load(),     io->stage1.load(),
                       io->stage2.load()};
    ReplayLevelTake(&st->level, w, st->fs, st->g.LengthSubBlock, FullScaleDrive(st));
    for (int i = 0; i < 4; ++i) st->driveLimits[i] = io->driveLimits[i].load();
    for (int c = 0; c < ReplayChannels; ++c) {
        st->limitEnable[c] = io->limitEnable[c].load();
        st->rmsAbort[c] = io->rmsAbort[c].load();
        st->peakAbort[c] = io->peakAbort[c].load();
    }
}

void TakeLevel(IOState* st) {
    if (!MailboxTakeBegin(&st->io->levelMailbox)) return;
    ApplyLevel(st);
    MailboxTakeEnd(&st->io->levelMailbox);
}

void TakeWeights(IOState* st) {
    ReplayIO* io = st->io;
    if (!MailboxTakeBegin(&io->weightsMailbox)) return;
    for (int c = 0; c < ReplayChannels; ++c) st->weights[c] = io->weights[c].load();
    ChannelScalingUpdate(st->fs);
    DriveScalesRead(st->scale, st->offset);
    MailboxTakeEnd(&io->weightsMailbox);
}

// The sync words as they stand; restart: the detector starts afresh.
void ApplySync(IOState* st, bool restart) {
    ReplayIO* io = st->io;
    ReplayDetector& d = st->detector;
    const int32_t input = io->referenceInput.load();
    st->referenceInput = input >= 0 && input < ReplayChannels ? input : -1;
    d.arm = io->armLevel.load();
    d.trigger = io->triggerLevel.load();
    d.gain = io->frequencyLockGain.load();
    d.phaseOffset = io->phaseOffset.load();
    const float band = io->frequencyDeadBand.load();
    if (band > 0.0f && std::isfinite(band)) d.band = band;
    float speed = io->speed.load();
    if (!(speed > 0.8f && speed < 1.2f)) speed = 1.0f;
    const double step = -double(st->D + 6);
    st->sourceStep = speed < 0.99999f || speed > 1.00001f ? int32_t(std::floor(speed * step + 0.5))
                                                          : int32_t(step);
    if (restart) ReplayDetectorRestart(&d, io->groups.load(), io->crossings.load());
}

void TakeSync(IOState* st) {
    ReplayIO* io = st->io;
    if (!MailboxTakeBegin(&io->syncMailbox)) return;
    ApplySync(st, io->detectorRestart.load() != 0);
    MailboxTakeEnd(&io->syncMailbox);
}

void ConvertPacket(IOState* st, int32_t n) {
    ModeInputPacket(st->boardInput, &st->stream, n, st->mute > 0, false);
}

void Packet(IOState* st, int32_t j, int32_t k) {
    ReplayIO* io = st->io;
    const ChainGeometry& g = st->g;
    const int32_t n = g.packetLength;
    float* drive = ChainOutputPacket(&st->drive, st->filters, g, k);
    float* second = ChainOutputPacket(&st->second, st->filters, g, k);
    if (DataServer.recordSourceSelect.load(std::memory_order_relaxed) != 0)
        ChainOutputPacket(&st->reference, st->filters, g, k);

    if (st->latch == 1 || DriveMonitor.status.load(std::memory_order_relaxed) != 0) {
        const float* channels[4] = {st->boardInput[0], st->boardInput[1], st->boardInput[2], st->boardInput[3]};
        DriveMonitorCheckInputs(&DriveMonitor, st->latch, channels, 0, n);
    }
    if (st->latch == 1) {
        DriveMonitorApply(&DriveMonitor, drive, 1, n);
        SlotDriveWord[st->s].fetch_or(ReplayDriveMonitorDrives);
    }

    const int32_t type = AuxOutput.type.load(std::memory_order_relaxed);
    const float parameter = float(AuxOutput.parameters[0].load(std::memory_order_relaxed));
    // The sub-block gated and faded the second drive already.
    const bool secondOn = st->secondInUse;
    for (int32_t i = 0; i < n; ++i) {
        bool finite = true;
        st->words[2 * i] = ChainDriveCount((drive[i] + st->offset[0]) * st->scale[0], &finite);
        if (!finite) {
            FaultRaiseNonFinite(0);
            drive[i] = 0.0f;
        }
        st->words[2 * i + 1] =
            ReplaySecondWord(type, drive[i], second[i], secondOn, parameter, st->offset[1], st->scale[1], &finite);
        if (!finite) {
            if (type == 5) FaultRaiseNonFinite(0);
            else StatBump(StatNonFinite);
            second[i] = 0.0f;
        }
    }

    if (j == 0 && k == 0)
        IOSubBlockDone(&io->control, 0, st->offerMask);
    else if (j > 0)
        IOSubBlockDone(&io->control, j, st->offerMask);

    BoardReadPacket(&st->stream);
    BoardWritePacket(&st->stream, st->words);
    // The second word plays the drive's mirror, the second drive or the drive.
    PlayedOutputPacket(&PlayedOutput, st->words, n, st->scale, st->offset, type == 1 || type == 5 || type == 11);
    BoardPacketDone(&st->stream);
    if (st->silent > 0) --st->silent;
    if (st->unlearned > 0) --st->unlearned;

    ConvertPacket(st, n);
    if (st->referenceInput >= 0)
        ReplayDetectorPacket(&st->detector, st->boardInput[st->referenceInput], n, BoardRate.load(), g.firLength);
    for (int c = 0; c < ReplayChannels; ++c) ChainInputPacket(&st->input[c], st->filters, g, k, st->boardInput[c]);
    ChainOutputReadBack(&st->drive, st->filters, g, k);
}

void Records(IOState* st, int32_t pos) {
    const ReplaySlot& slot = st->io->slot[st->s];
    ChainRecordSources from{st->input, &st->drive, {}, slot.drive + pos, slot.reference + pos,
                            st->reference.intermediate};
    for (int c = 0; c < ReplayChannels; ++c) from.slotInput[c] = slot.input[c] + pos;
    from.stage = &st->recordStage;
    ChainRecordsPut(from, st->g, st->delays, st->stream.StreamTicks, &st->clockStream);
}

bool Tracking(int c) {
    return ChannelScaling.corner[c].load(std::memory_order_relaxed) > 0.0;
}

void Measure(IOState* st, int32_t pos) {
    ReplaySlot& slot = st->io->slot[st->s];
    const int32_t ls = st->g.LengthSubBlock;
    double sum = 0.0;
    for (int c = 0; c < InputChannelCount && c < ReplayChannels; ++c) {
        const bool tracking = Tracking(c);
        ReplayMeasure(&st->measure[c], slot.input[c] + pos, ls, tracking, st->alpha, st->shortWindow);
        if (tracking && st->weights[c] > 0.0f)
            sum += double(st->weights[c]) * double(st->measure[c].shortTerm) * double(st->measure[c].shortTerm);
    }
    const double ref = slot.referenceRms;
    const double control = st->level.driveMode == 3 ? ref : std::sqrt(sum);
    st->control = float(control);
    const double a = st->alpha;
    st->controlLong = std::sqrt(a * st->controlLong * st->controlLong + (1.0 - a) * control * control);
    st->referenceLong = std::sqrt(a * st->referenceLong * st->referenceLong + (1.0 - a) * ref * ref);
}

void Check(IOState* st) {
    ReplaySlot& slot = st->io->slot[st->s];
    ReplayLevel& l = st->level;
    const double ref = slot.referenceRms;
    const double k = l.k, a = l.allowance;
    const int channels = std::min<int>(InputChannelCount, ReplayChannels);
    if (l.driveMode != 0 && ref > 0.0 && k > 0.0) {
        if (l.driveMode != 3 &&
            (FaultOverLimit(st->control, a * k * ref) || FaultOverLimit(st->controlLong, k * st->referenceLong))) {
            FaultRaise(ReplayFaultControlAbort, 0);
            l.g1 = 0.0f;
            l.driveMode = 0;
            l.pending = 0;
        }
        for (int c = 0; c < channels; ++c) {
            if (!(st->weights[c] > 0.0f)) continue;
            const ReplayChannelMeasure& m = st->measure[c];
            if (FaultOverLimit(m.shortTerm, ref * k * a) || FaultOverLimit(m.longAverage, k * st->referenceLong)) {
                SlotEventWord[st->s].store(uint32_t(FaultChannelOf(st->unit, c)));
                SlotDriveWord[st->s].fetch_or(ReplayDriveOverLevel);
                break;
            }
        }
    }
    for (int c = 0; c < channels; ++c) {
        const ReplayChannelMeasure& m = st->measure[c];
        const int32_t channel = FaultChannelOf(st->unit, c);
        bool tripped = false;
        if (st->limitEnable[c] != 0) {
            if (FaultOverLimit(m.shortTerm, a * st->rmsAbort[c]) || FaultOverLimit(m.longAverage, st->rmsAbort[c])) {
                FaultRaiseAlone(ReplayFaultChannelRms, channel);
                tripped = true;
            } else if (FaultOverLimit(std::fabs(m.peak), st->peakAbort[c])) {
                FaultRaiseAlone(ReplayFaultChannelPeak, channel);
                tripped = true;
            }
        }
        if (!tripped && st->weights[c] > 0.0f) {
            const double alarm = st->driveLimits[0], peakLimit = st->driveLimits[1];
            if (FaultOverLimit(m.shortTerm, 2.0 * alarm) || FaultOverLimit(m.longAverage, alarm)) {
                FaultRaiseAlone(ReplayFaultChannelAlarm, channel);
                tripped = true;
            } else if (FaultOverLimit(std::fabs(m.peak), peakLimit)) {
                FaultRaiseAlone(ReplayFaultChannelPeakLimit, channel);
                tripped = true;
            }
        }
        if (tripped) break;
    }
    const uint32_t event = SlotEventWord[st->s].load();
    if (event == 0) {
        st->overCount = 0;
    } else if ((SlotDriveWord[st->s].load() & ReplayDriveOverLevel) != 0) {
        st->overCount += 1;
        if (st->overCount > st->overLimit) {
            FaultRaiseAlone(ReplayFaultOverLevel, int32_t(event));
            l.g1 = 0.0f;
            l.driveMode = 0;
            l.pending = 0;
        }
    }
    // A broken reading has tripped the checks; the averages start afresh so
    // that a reset of the fault can hold.
    for (int c = 0; c < channels; ++c) {
        ReplayChannelMeasure& m = st->measure[c];
        if (!std::isfinite(m.longAverage) || !std::isfinite(m.fourth) || !std::isfinite(m.shortTerm)) {
            m = ReplayChannelMeasure{};
        }
    }
    if (!std::isfinite(st->controlLong)) st->controlLong = 0.0;
}

void Status(IOState* st, bool frameEnd) {
    ReplayIO* io = st->io;
    ReplaySlot& slot = io->slot[st->s];
    st->driveOr |= SlotDriveWord[st->s].load();
    if (MutexTryLock(&io->statusMutex) == LockBusy) return;
    if (io->alarmReset.load() != 0) {
        for (int w = ReplayStatusDriveWord; w <= ReplayStatusFaultChannel; ++w) ReplayStatusSet(io, w, 0);
    } else {
        ReplayStatusSet(io, ReplayStatusDriveWord, SlotDriveWord[st->s].load());
        ReplayStatusSet(io, ReplayStatusEventWord, SlotEventWord[st->s].load());
        ReplayStatusSet(io, ReplayStatusAccumulated, st->driveOr);
        ReplayStatusSet(io, ReplayStatusFaultFlags, FaultFlags.load());
        ReplayStatusSet(io, ReplayStatusFaultChannel, uint32_t(FaultChannel.load()));
    }
    ReplayStatusSetFloat(io, ReplayStatusSecondDriveMean, st->secondInUse ? st->secondMean : 0.0f);
    const float R = slot.requestedLevel;
    ReplayStatusSetFloat(io, ReplayStatusLevelRatio, R > 0.0f ? st->level.g / R : 1.0f);
    ReplayStatusSetFloat(io, ReplayStatusReferenceLong, float(st->referenceLong));
    ReplayStatusSetFloat(io, ReplayStatusReferencePeak, slot.referencePeak);
    ReplayStatusSetFloat(io, ReplayStatusControlLong, float(st->controlLong));
    const ChannelScalingRecord& cs = ChannelScaling;
    for (int c = 0; c < ReplayChannels; ++c) {
        const ReplayChannelMeasure& m = st->measure[c];
        ReplayStatusSetFloat(io, ReplayStatusChannelLong + c, float(m.longAverage));
        if (frameEnd) ReplayStatusSetFloat(io, ReplayStatusChannelPeak + c, m.peak);
        ReplayStatusSetFloat(io, ReplayStatusKurtosis + c, m.kurtosis);
        double dc = double(float(cs.offsetTermCopy[c].load(std::memory_order_relaxed) /
                                 cs.euScale[c].load(std::memory_order_relaxed))) -
                    (double(cs.calibrationOffset[c].load(std::memory_order_relaxed)) +
                     double(cs.userOffset[c].load(std::memory_order_relaxed)));
        ReplayStatusSetFloat(io, ReplayStatusDC + c, float(dc));
        const float floor = float(cs.levelFloor[c].load(std::memory_order_relaxed));
        ReplayStatusSetFloat(io, ReplayStatusShortTerm + c, std::max(m.shortTerm, floor));
    }
    ReplayStatusSet(io, ReplayStatusBacklog,
                    uint32_t(RecordBacklog(&DataServer) * DataServer.RecordPacketLength.load(std::memory_order_relaxed)));
    ReplayStatusSet(io, ReplayStatusBiasStates, uint32_t(InputBias.lineStates.load(std::memory_order_relaxed)));
    for (int i = 0; i < BiasLines; ++i)
        ReplayStatusSetFloat(io, ReplayStatusBiasLevels + i, InputBias.lineLevels[i].load(std::memory_order_relaxed));
    MutexUnlock(&io->statusMutex);
}

void SubBlock(IOState* st, int32_t j) {
    ReplayIO* io = st->io;
    const ChainGeometry& g = st->g;
    ReplaySlot& slot = io->slot[st->s];
    ReplayLevel& l = st->level;
    const int32_t ls = g.LengthSubBlock;
    const int32_t pos = j * ls;

    st->alpha = ReplaySmoothing(io->averagingNumber.load(std::memory_order_relaxed), ls, st->F, l.driveMode == 0);
    st->mute = ChainMuteStep(st->mute, IOThreadOptionWord.load(std::memory_order_relaxed));
    TakeLevel(st);
    if (io->alarmReset.load() != 0) {
        st->driveOr = 0;
        FaultReset();
        io->alarmReset.store(0);
    }
    TakeWeights(st);
    TakeSync(st);

    // Level for the sub-block.
    bool nonFinite = false;
    // A fault's ramp once begun runs to silence: an alarm reset takes the
    // latch away, never the ramp (the gain would climb back to the level
    // that tripped).
    if (FaultFlags.load() != 0)
        st->faultRamp = true;
    else if (l.g == 0.0f)
        st->faultRamp = false;
    ReplayLevelSlot ls_{slot.requestedLevel, slot.expectedDriveRms, slot.referenceRms, slot.levelRatio,
                        st->control, SlotDriveWord[st->s].load(), st->faultRamp, st->F - pos, ls,
                        LevelFloor};
    const uint32_t bits = ReplayLevelStep(&l, ls_, &nonFinite);
    if (bits != 0) SlotDriveWord[st->s].fetch_or(bits);
    if (nonFinite) StatBump(StatNonFinite);
    if (st->rising) {
        if (l.resuming || (bits & ReplayDriveRateLimited) != 0)
            st->unlearned = st->queuePackets;
        else
            st->rising = false;
    }

    // Drive samples.
    int32_t broken = 0;
    float* out = ChainOutputBlock(&st->drive, g) + pos;
    ReplayLevelApply(&l, slot.drive + pos, out, ls, ls, &broken);
    if (broken > 0) FaultRaiseNonFinite(0);
    const bool recordIntermediate = DataServer.recordSourceSelect.load(std::memory_order_relaxed) != 0;
    if (recordIntermediate)
        std::memcpy(ChainOutputBlock(&st->reference, g) + pos, st->intermediateReference + pos,
                    sizeof(float) * size_t(ls));

    ReplayLevelSettle(&l, slot.expectedDriveRms, LevelFloor);
    // The second drive: as its gate says in normal running; while the main
    // drive ramps down it falls with it, whatever the gate.
    ReplaySecondFadeStep(&st->secondFade, l, ls, LevelFloor);
    float* second = ChainOutputBlock(&st->second, g) + pos;
    if (st->secondInUse) {
        st->secondMean = ReplaySecondFadeApply(&st->secondFade, slot.aux + pos, second, ls, FullScale(st, 1));
        const bool gate = l.pending == 0 && (SlotDriveWord[st->s].load() & DriveOn) != 0;
        if (!gate && !l.falling) std::memset(second, 0, sizeof(float) * size_t(ls));
    } else {
        std::memset(second, 0, sizeof(float) * size_t(ls));
        st->secondMean = 0.0f;
        st->secondFade.at = st->secondFade.next;
    }
    if (st->latch == 0 && l.driveMode == 0 && l.pending == 0 && l.g == 0.0f && slot.monitorBusy != 0) st->latch = 1;

    // Through the chain.
    ChainOutputSubBlock(&st->drive, st->filters, g, pos);
    ChainOutputSubBlock(&st->second, st->filters, g, pos);
    if (recordIntermediate) ChainOutputSubBlock(&st->reference, st->filters, g, pos);
    // Inputs that answer the restarted board's silence measure nothing of
    // the drive: the level rule and the checks keep to what they had, and
    // the buffer thread leaves the frame out of its correction, as it does
    // the frames that answer the climb back after it.
    const bool answered = st->silent == 0;
    if (!answered || st->unlearned > 0) st->frameSilent = true;
    for (int32_t k = 0; k < g.packetsPerSubBlock; ++k) Packet(st, j, k);
    for (int c = 0; c < ReplayChannels; ++c) ChainInputSubBlock(&st->input[c], st->filters, g, slot.input[c] + pos);
    ChainInputSubBlock(&st->drive.readBack, st->filters, g, slot.drive + pos);
    Records(st, pos);
    for (ChainInput& in : st->input) ChainInputAdvance(&in, g);
    ChainInputAdvance(&st->drive.readBack, g);

    if (answered) {
        Measure(st, pos);
        Check(st);
    }
    Status(st, j == g.SubBlocks - 1);
    if (st->referenceInput >= 0) {
        slot.measuredFrequency = st->detector.f;
        slot.measuredPhase = st->detector.phase;
    } else {
        st->detector.f = 0.0;
        st->detector.phase = 0.0;
        st->detector.last = 0.0;
        slot.measuredFrequency = 0.0;
        slot.measuredPhase = 0.0;
    }
}

void Frame(IOState* st) {
    ReplayIO* io = st->io;
    const ChainGeometry& g = st->g;
    ThreadControl* tc = &io->control.thread;
    st->s = IOSlotCurrent(&io->control);
    ReplaySlot& slot = io->slot[st->s];
    st->stream.driveWord = &SlotDriveWord[st->s];

    // 1. The reference lines up with the response; the auxiliary column
    // becomes the second drive.
    std::memcpy(st->intermediateReference, slot.reference, sizeof(float) * size_t(st->F));
    ReplayDelayRun(&st->intermediateReferenceDelay, st->intermediateReference, st->F);
    ReplayDelayRun(&st->referenceDelay, slot.reference, st->F);
    st->secondInUse = AuxOutput.type.load(std::memory_order_relaxed) == 5;
    if (st->secondInUse) {
        ReplayDelayRun(&st->auxDelay, slot.aux, st->F);
        // A second drive that is not finite ramps down with the drive too.
        if (ReplayDriveRepair(&st->goodAux, slot.aux, st->F, nullptr, nullptr) > 0) FaultRaiseNonFinite(0);
    } else {
        ReplayDelayClear(&st->auxDelay);
    }
    // 2. The source position of the response the frame brings back.
    if (slot.sourcePosition != -1 && slot.sourcePosition != -2) {
        int32_t p = int32_t(uint32_t(slot.sourcePosition) + uint32_t(st->sourceStep));
        slot.sourcePosition = p == -1 || p == -2 ? 0 : p;
    }
    // 3. Frame peaks; the drive monitor gives the output back.
    for (ReplayChannelMeasure& m : st->measure) m.peak = 0.0f;
    if (st->latch == 1 && slot.monitorBusy == 0) {
        st->latch = 0;
        st->level.g = 0.0f;
        st->level.g1 = 0.0f;
    }
    // A drive that is not finite must not be cut to 0: the fault's ramp-down
    // plays the last whole frame in its place.
    // So must a sample that would overflow under a gain the frame can reach.
    const float gainBound = ReplayFrameGainBound(st->level.g, slot.requestedLevel);
    if (ReplayDriveRepair(&st->good, slot.drive, st->F, &slot.expectedDriveRms, &slot.referenceRms, gainBound) > 0)
        FaultRaiseNonFinite(0);
    st->frameSilent = false;
    for (int32_t j = 0; j < g.SubBlocks && ThreadShouldRun(tc); ++j) SubBlock(st, j);
    slot.silentResponse = st->frameSilent ? 1 : 0;

    const float x = slot.expectedDriveRms * st->level.g;
    const bool active = (SlotDriveWord[st->s].load() & DriveOn) != 0 ||
                        (x > LevelFloor && x > 0.1f * st->level.initialLevel);
    io->driveActive.store(active ? 1 : 0);
    slot.appliedLevel = st->level.g;
    int32_t stamp = ClockSyncToMaster(st->stream.StreamTicks - st->delays.frame);
    slot.stamp = stamp == 0 ? 1 : stamp;
    ChainOutputBlockEnd(&st->drive, g);
    ChainOutputBlockEnd(&st->second, g);
    if (DataServer.recordSourceSelect.load(std::memory_order_relaxed) != 0) ChainOutputBlockEnd(&st->reference, g);
}

void Stream(IOState* st) {
    ModeStreamRun(
        &st->io->control, &st->stream,
        [st] {
            ChainStreamRestarted(&st->stream, st->scale, st->offset);
            // The drive starts again from silence (the filters' history of
            // the drive before the cut would play a burst of it); the level
            // rule and the checks start afresh on the response to it.
            ChainOutputClear(&st->drive, st->g);
            ChainOutputClear(&st->second, st->g);
            StreamStarted(st, 1);
            ReplayLevelRestarted(&st->level);
            // The second drive climbs back with it, at the same rate.
            st->secondFade.at = st->secondFade.next = std::min(st->secondFade.at, ResumeDepth);
            for (ReplayChannelMeasure& m : st->measure) m = ReplayChannelMeasure{};
            st->control = 0.0f;
            st->controlLong = 0.0;
            st->overCount = 0;
            st->silent = ChainRestartSilentPackets(&st->stream, st->g);
            st->queuePackets = st->silent;
            st->rising = st->level.g > 0.0f;
            st->unlearned = st->rising ? st->silent : 0;
        },
        [st] { Frame(st); });
}

void IOStateFree(IOState* st) {
    ChainOutputFree(&st->drive);
    ChainOutputFree(&st->second);
    ChainOutputFree(&st->reference);
    for (ChainInput& in : st->input) ChainInputFree(&in);
    ChainFiltersFree(&st->filters);
    for (float*& b : st->boardInput) {
        std::free(b);
        b = nullptr;
    }
    std::free(st->words);
    ReplayDelayFree(&st->referenceDelay);
    ReplayDelayFree(&st->intermediateReferenceDelay);
    std::free(st->intermediateReference);
    ReplayDelayFree(&st->auxDelay);
    std::free(st->good.drive);
    st->good.drive = nullptr;
    std::free(st->goodAux.drive);
    st->goodAux.drive = nullptr;
    ChainRecordStageFree(&st->recordStage);
    BoardStreamFree(&st->stream);
}

bool Prepare(IOState* st) {
    ReplayIO* io = st->io;
    st->N = ReplayFrameLengthInUse(io);
    st->F = ReplayHopInUse(io);
    st->rates = ChainRatesFor(io->sampleRate.load());
    const int32_t R = st->rates.factor;
    st->P = ChainPacketLength(R, std::max(io->boardBlockLength.load(), ChainPacketLimitMin), st->F);
    io->boardBlockLength.store(st->P);
    bool streams = ChainGeometryFor(&st->g, st->rates, st->P, st->F, "OutputBlockLength");
    const ChainGeometry& g = st->g;
    // Sub-blocks that do not tile the hop would leave drive samples unplayed
    // and the slot's inputs partly unwritten.
    if (int64_t(g.LengthSubBlock) * g.SubBlocks != st->F) streams = false;
    RecordGeometry(&DataServer, g.LengthSubBlock, "ERROR: RecordPacketLength = %d < %d\n");
    RecordGeometryCheck(&DataServer, g.LengthSubBlock);
    DataServer.recordSourceSelect.store(0);
    DataServer.channelMask.store(0);
    if (!streams) return false;
    ChainRecordStageInit(&st->recordStage, g, DataServer.RecordPacketLength.load());
    const int32_t latency = g.factorFIR > 1 ? (g.firLength + st->P / g.factorIIR) / g.factorFIR : st->P;
    io->chainLatency.store(latency);
    ChainFiltersBuild(&st->filters, g);
    ChainOutputInit(&st->drive, g);
    ChainOutputInit(&st->second, g);
    ChainOutputInit(&st->reference, g);
    for (ChainInput& in : st->input) ChainInputInit(&in, g);
    for (float*& b : st->boardInput) b = AllocFloat(st->P);
    st->words = AllocInt(2 * st->P + 1);
    ReplayDelayInit(&st->auxDelay, st->N / 2);
    st->good.drive = AllocFloat(st->F);
    st->good.length = st->F;
    st->goodAux.drive = AllocFloat(st->F);
    st->goodAux.length = st->F;
    st->intermediateReference = AllocFloat(st->F);
    st->shortWindow = std::clamp(st->N / (2 * g.LengthSubBlock), 1, ReplayHistoryMax);
    return true;
}

}  // namespace

void* ReplayIOThread(void* record) {
    ReplayIO* io = static_cast<ReplayIO*>(record);
    ThreadControl* tc = &io->control.thread;
    ThreadStartBegin(tc);

    IOState* st = new IOState();
    st->io = io;
    BoardStreamInit(&st->stream, &tc->ThreadState, ThreadStopRequested);
    auto failed = [&] {
        IOStateFree(st);
        delete st;
        ThreadStartReport(tc, 0);
        return nullptr;
    };
    if (!Prepare(st)) return failed();
    const ChainGeometry& g = st->g;
    if (!ChainBoardStart(&st->stream, st->rates, st->P, st->F, ReplayWaveBuffers, io->sampleRate.load())) return failed();
    PlayedOutputStart(&PlayedOutput, BoardDrainPackets(&st->stream));
    const ChainStreamRates r = ChainStreamStarted(&st->stream, &st->clockStream, st->rates, &io->sampleRate,
                                                  io->clockResults, st->scale, st->offset);
    st->fs = r.fs;
    const double sampleRate = r.sampleRate;
    PlayedOutputRate(&PlayedOutput, sampleRate);

    st->pipelined = ChainPipelined(sampleRate, st->P, BoardTypeFlag.load() != 0);
    st->stream.simTwoStage = st->pipelined;
    if (!st->pipelined) {
        st->offerMask = g.SubBlocks >= 4 ? 1 : ChainOfferNever;
    } else {
        st->offerMask = ChainOfferMaskPipelined(g.SubBlocks);
        io->chainLatency.store(io->chainLatency.load() + st->P / st->rates.factor);
    }
    // On the board the response comes back after the output queue, not after
    // one or two packets: the drive read back and the reference delay follow it.
    ChainOutputReadBackDelay(&st->drive, g, BoardResponsePackets(&st->stream));
    const int32_t queue = ChainQueueLatency(&st->stream, st->rates, st->P, st->pipelined);
    io->queueLatency.store(queue);
    io->chainLatency.store(io->chainLatency.load() + queue);
    st->D = st->N / 2 + io->chainLatency.load();
    ReplayDelayInit(&st->referenceDelay, st->D);
    ReplayDelayInit(&st->intermediateReferenceDelay, std::max(st->D - g.shiftLength, 0));
    st->sourceStep = -(st->D + 6);
    st->delays = ChainStreamDelaysFor(g, st->F, r.boardRate, DataServer.RecordPacketLength.load());
    st->unit = ClockSync.ownIndex.load();
    st->overLimit = 2 * st->N / g.LengthSubBlock + 1;
    for (int c = 0; c < ReplayChannels; ++c) st->weights[c] = io->weights[c].load();
    // The host's level words are not in force before its first 0x55AA4009:
    // the clamp stays 0 and nothing leaves. The channel and drive limits of
    // the starter's defaults hold from the first sub-block.
    for (int i = 0; i < 4; ++i) st->driveLimits[i] = io->driveLimits[i].load();
    for (int c = 0; c < ReplayChannels; ++c) {
        st->limitEnable[c] = io->limitEnable[c].load();
        st->rmsAbort[c] = io->rmsAbort[c].load();
        st->peakAbort[c] = io->peakAbort[c].load();
    }
    {
        ReplayLevelWords defaults{0, io->downRate.load(), io->upRate.load(), 1.4f, 0.0f, 0.0f, 0.0f, 0.0f,
                                  0.2f, 0.5f};
        ReplayLevelTake(&st->level, defaults, st->fs, g.LengthSubBlock, 0.0f);
    }
    ApplySync(st, true);
    StreamStarted(st, 0);
    ThreadStartReport(tc, 1);

    Stream(st);

    io->driveActive.store(0);
    ModeStreamEnd(&io->control, &st->stream, false);
    IOStateFree(st);
    delete st;
    ThreadEnd(tc);
    return nullptr;
}

int StartReplayIOThread(ReplayIO* io) {
    const int32_t channels = std::clamp(io->channelCount.load(), 0, ReplayChannels);
    for (int c = 0; c < channels; ++c) {
        io->limitEnable[c].store(0);
        io->weights[c].store(0.0f);
        io->rmsAbort[c].store(1e20f);
        io->peakAbort[c].store(1e20f);
    }
    io->weights[0].store(1.0f);
    io->alarmReset.store(0);
    io->downRate.store(ReplayDefaultRampRate);
    io->upRate.store(ReplayDefaultRampRate);
    for (auto& d : io->driveLimits) d.store(1e20f);
    io->resultWord.store(0);
    for (auto& r : io->results) r.store(0.0f);
    io->driveActive.store(0);
    for (auto& w : io->status) w.store(0);
    ReplayStatusSet(io, ReplayStatusBiasStates, uint32_t(InputBias.lineStates.load()));
    for (int i = 0; i < BiasLines; ++i) ReplayStatusSetFloat(io, ReplayStatusBiasLevels + i, InputBias.lineLevels[i].load());
    MailboxInit(&io->levelMailbox);
    MailboxInit(&io->weightsMailbox);
    ThreadStartOptions how{ReplayIOThread, Build.ioPriority, 70, 50, ThreadStartLimitSeconds};
    how.outputOwner = OutputReplay;
    return ThreadStart(&io->control.thread, io, &how);
}

int StopReplayIOThread(ReplayIO* io) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatReplayIOStopTimeout;
    stop.releaseSlots = &io->control;
    return ThreadStop(&io->control.thread, &stop);
}

// The random mode's I/O thread: the control thread's drive frames go through
// the level ramp, the clipping and the multirate chain to the board, with the
// sine tones added at the board rate; the four inputs and the drive as it was
// actually sent come back down the same chain into the slot, sub-block by
// sub-block, so that the control thread compares like with like. Records,
// the drive monitor, the watchdog and the restarts ride along.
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
#include "dsp/Clip.h"
#include "dsp/DriveMonitor.h"
#include "dsp/InputConversion.h"
#include "modes/ModeStop.h"
#include "modes/ModeStream.h"
#include "modes/chain/Chain.h"
#include "modes/chain/ChainStream.h"
#include "modes/random/Random.h"
#include "modes/random/RandomIO.h"
#include "modes/random/RandomLevel.h"
#include "modes/random/RandomSecondDrive.h"
#include "modes/random/RandomTones.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

namespace {

constexpr int32_t IOThreadExitCode = 50;
// The simulated board queues this many sound buffers of one packet.
constexpr int32_t RandomWaveBuffers = 8;
// The peak reducer's look-ahead beyond one intermediate sub-block.
constexpr int32_t PeakLookAhead = 126;
constexpr uint32_t FaultSecondNonFinite = 0x800;

struct IOState {
    RandomIO* io;
    BoardStream stream;
    ClockSyncStream clockStream;
    ChainRates rates;
    ChainGeometry g;
    ChainFilters filters;
    ChainOutput drive;
    ChainOutput second;
    ChainInput input[RandomChannels];
    float* boardInput[RandomChannels] = {};
    int32_t* words = nullptr;      // the packet's D/A records, two words each
    float* peakWork = nullptr;     // Lm + 126
    float* secondPeakWork = nullptr;
    double fs = 0.0;               // the control rate reached
    int32_t B = 0;                 // OutputBlockLength
    bool pipelined = false;
    int32_t offerMask = ChainOfferNever;
    ChainStreamDelays delays{};
    int32_t s = 0;                 // the current slot
    int32_t mute = 2;
    // Packets still to come whose inputs answer the silence a restarted
    // board plays first (0 once the response to the drive is back), and
    // whether a sub-block of the running frame had such inputs.
    int32_t silent = 0;
    bool frameSilent = false;
    int32_t recorded = 0;          // intermediate-rate samples of the sub-block already recorded
    uint32_t recordBase = 0;       // the stamp of the sub-block's first intermediate-rate record
    ChainRecordStage recordStage;  // control-rate record packets longer than a sub-block

    RandomClipState clip{};        // of the last level hand-over
    RandomLevel level;             // gains, measurement, limits, monitor, unit state, status
    bool secondInUse = false;
    float scale[2] = {};
    float offset[2] = {};

    // Tones: the burst state and envelope, the tracking channel (the first
    // with a positive weight, from each channel hand-over), and the second
    // output's copy of tone 0 with the amplitude it plays it at.
    RandomToneState tones;
    int32_t trackingChannel = 0;
    float* toneAux = nullptr;  // P
    double toneAuxAmplitude = 0.0;
    // The tone words of the last level hand-over, kept until the tone mutex
    // is had: a busy mutex must not lose a new abort ratio.
    bool toneWordsPending = false;
    double toneAbortRatio = 0.0;
    double toneCeiling = 0.0;
};

// The highest gain of each output from its count conversion and the clipping
// of the last level hand-over.
void FullScaleGains(IOState* st) {
    st->level.main.fullScale = RandomFullScaleGain(st->clip, st->scale[0], st->offset[0]);
    st->level.second.fullScale = RandomFullScaleGain(st->clip, st->scale[1], st->offset[1]);
}

// What every (re)start of the stream resets.
void StreamStarted(IOState* st, int restart) {
    RandomIO* io = st->io;
    int32_t zero = 0;
    io->ResultsReady.compare_exchange_strong(zero, 2);
    io->request.store(0);
    FaultAtStreamStart(restart);
    st->mute = 2;
    // A packet begun before the restart would join two stretches of stream.
    st->recordStage.filled = 0;
    RandomLevelGeometry(&st->level, st->fs, st->g.LengthSubBlock, st->B, st->g.SubBlocks, st->g.factorFIR,
                        ClockSync.ownIndex.load(), std::min(InputChannelCount, RandomChannels));
    FullScaleGains(st);
}

// The tone words of the last level hand-over into every tone, once the tone
// mutex is free (the handler holds it only for whole commands).
void ToneWordsApply(IOState* st) {
    RandomIO* io = st->io;
    if (!st->toneWordsPending || MutexTryLock(&io->toneMutex) == LockBusy) return;
    for (SineTone& t : io->tone) {
        t.abortRatio.store(st->toneAbortRatio, std::memory_order_relaxed);
        t.ceiling = st->toneCeiling;
    }
    st->toneWordsPending = false;
    MutexUnlock(&io->toneMutex);
}

void TakeLevel(IOState* st) {
    RandomIO* io = st->io;
    if (MailboxTakeBegin(&io->levelMailbox)) {
        RandomLevelTakeOver(&st->level, &io->LevelParams);
        st->clip = RandomClipTake(io->LevelParams);
        FullScaleGains(st);
        // The tones follow the same words.
        st->toneAbortRatio = double(io->LevelParams.toneAbortRatio.load());
        st->toneCeiling = 1.414 * double(io->LevelParams.highestDriveLevel.load());
        st->toneWordsPending = true;
        MailboxTakeEnd(&io->levelMailbox);
    }
    ToneWordsApply(st);
}

void TakeChannels(IOState* st) {
    RandomIO* io = st->io;
    if (!MailboxTakeBegin(&io->channelMailbox)) return;
    RandomLevelTakeChannels(&st->level, &io->ChannelParams);
    st->trackingChannel = MainControlChannel(st->level.weight);
    MailboxTakeEnd(&io->channelMailbox);
}

void ConvertPacket(IOState* st, int32_t n) {
    ModeInputPacket(st->boardInput, &st->stream, n, st->mute > 0, false);
}

// Record packets at the intermediate rate: each as soon as the rings hold a
// whole one, so that a board packet shorter than a record packet still
// fills them.
void IntermediateRecords(IOState* st, int32_t k) {
    DataServerRecord* rec = &DataServer;
    if (rec->recordSourceSelect.load(std::memory_order_relaxed) == 0) return;
    const int32_t len = rec->RecordPacketLength.load(std::memory_order_relaxed);
    if (len <= 0) return;
    const ChainGeometry& g = st->g;
    const int32_t n = g.packetLength / g.factorIIR;
    const int32_t written = (k + 1) * n;
    const double tbi = StreamTickRate / BoardRate.load(std::memory_order_relaxed) * double(g.factorIIR);
    const int32_t channels = std::min(InputChannelCount, RandomChannels);
    while (st->recorded + len <= written) {
        const int32_t at = st->recorded;
        const float* columns[RecordColumns] = {};
        for (int c = 0; c < channels; ++c) columns[c] = st->input[c].ring + g.firLength + st->input[c].position + at;
        columns[4] = st->drive.readBack.ring + g.firLength + st->drive.readBack.position + at;
        if (st->secondInUse)
            columns[5] = st->second.readBack.ring + g.firLength + st->second.readBack.position + at;
        // The sub-block's first packet began packetDelay before the clock
        // read after it; each record packet follows the one before by the
        // ring's step.
        if (at == 0) st->recordBase = st->stream.StreamTicks - st->delays.packet - ChainTicks(double(k * n) * tbi);
        const uint32_t ticks = st->recordBase + uint32_t(at / len) * st->delays.intermediateRecord;
        RecordPut(rec, columns, RecordStampToMaster(&st->clockStream, ticks));
        st->recorded += len;
    }
}

void ControlRecords(IOState* st, int32_t pos) {
    DataServerRecord* rec = &DataServer;
    if (rec->recordSourceSelect.load(std::memory_order_relaxed) != 0) {
        st->recordStage.filled = 0;
        return;
    }
    const int32_t len = rec->RecordPacketLength.load(std::memory_order_relaxed);
    if (len <= 0) return;
    const RandomSlot& slot = st->io->slot[st->s];
    const int32_t channels = std::min(InputChannelCount, RandomChannels);
    auto columnsAt = [&](int32_t at, const float* columns[RecordColumns]) {
        for (int c = 0; c < channels; ++c) columns[c] = slot.input[c] + pos + at;
        columns[4] = slot.drive + pos + at;
        if (st->secondInUse) columns[5] = slot.secondDrive + pos + at;
    };
    if (len > st->g.LengthSubBlock) {
        // A block below 64 samples: the packet gathers sub-blocks.
        const float* columns[RecordColumns] = {};
        columnsAt(0, columns);
        ChainRecordStageAdd(&st->recordStage, columns, st->g.LengthSubBlock,
                            st->stream.StreamTicks - st->delays.subBlock, &st->clockStream);
        return;
    }
    uint32_t ticks = st->stream.StreamTicks - st->delays.subBlock;
    for (int32_t at = 0; at + len <= st->g.LengthSubBlock; at += len) {
        const float* columns[RecordColumns] = {};
        columnsAt(at, columns);
        RecordPut(rec, columns, RecordStampToMaster(&st->clockStream, ticks));
        ticks += st->delays.controlRecord;
    }
}

// The tone-burst envelope at the end of the sub-block (1 without a burst).
float ToneEnvelope(IOState* st) {
    return float(st->tones.envelopeValue);
}

// The auxiliary-output types that play tone 0.
bool AuxCarriesTone(int32_t type) {
    return type == 2 || type == 3 || (type >= 6 && type <= 10);
}

// The tones at the board rate, added to the packet's drive: their ceilings
// from the level work's words, the ceiling bit into the slot's drive word
// (and, for a limit factor, into the level work's latch, so that the random
// gain and the tones keep to the same limit). Answers tone 0's samples for
// the second output, or null when that output carries no tone.
const float* TonesPacket(IOState* st, float* drive, int32_t n) {
    RandomIO* io = st->io;
    RandomLevel* lv = &st->level;
    RandomTonePacket p{};
    p.drive = drive;
    p.response = st->boardInput[st->trackingChannel];
    p.P = n;
    // The control thread's per-line arrays: the control spectrum's N / 2
    // lines at a line period of N / Fs.
    p.LineCount = io->LineCount;
    p.DriveGain = io->DriveGain;
    p.lines = io->LineCount != nullptr && io->DriveGain != nullptr ? io->lines : 0;
    p.lineTime = st->fs > 0.0 ? 2.0 * double(p.lines) / st->fs : 0.0;
    p.sampleRate = SampleRate.load(std::memory_order_relaxed);
    p.ceiling.controlLevel = lv->level;
    p.ceiling.randomGain = lv->main.g1;
    p.ceiling.lowestDriveLevel = lv->w10;
    p.ceiling.driveResponseLimit = lv->w8;
    p.ceiling.highestDriveLevel = lv->w11;
    p.ceiling.firstLimitFactor = lv->firstLimitOn ? lv->w13 : 0.0;
    p.ceiling.secondLimitFactor = lv->secondLimitOn ? lv->w14 : 0.0;
    p.ceiling.limitLatch = lv->latch;
    p.faultChannel = FaultChannelOf(lv->unit, st->trackingChannel);
    const int32_t bit = RandomTonesPacketStep(io, &st->tones, p);
    if (bit != 0) {
        SlotDriveWord[st->s].fetch_or(uint32_t(bit), std::memory_order_relaxed);
        if (bit == ToneCeilingFirst || bit == ToneCeilingSecond) lv->latch = bit;
    }
    if (!AuxCarriesTone(AuxOutput.type.load(std::memory_order_relaxed))) {
        // Taken up again later, the output rises from the floor.
        st->toneAuxAmplitude = 0.0;
        return nullptr;
    }
    if (!ToneAuxPacket(io, &st->toneAuxAmplitude, lv->upSecond, st->toneAux, n)) return nullptr;
    return st->toneAux;
}

// The second word plays the drive, the second drive or a tone (not the
// constant of type 4 nor the offset alone).
bool SecondPlaysWaveform(int32_t type) {
    return (type >= 1 && type <= 3) || (type >= 6 && type <= 11);
}

// The drive value of a count that was sent.
float SentValue(int32_t word, float scale, float offset) {
    return float(double(word) / double(scale) - double(offset));
}

void Packet(IOState* st, int32_t j, int32_t k) {
    RandomIO* io = st->io;
    const ChainGeometry& g = st->g;
    const int32_t n = g.packetLength;
    float* drive = ChainOutputPacket(&st->drive, st->filters, g, k);
    float* second = st->secondInUse ? ChainOutputPacket(&st->second, st->filters, g, k) : nullptr;
    const float* toneColumn = TonesPacket(st, drive, n);

    const float* channels[4] = {st->boardInput[0], st->boardInput[1], st->boardInput[2], st->boardInput[3]};
    RandomLevelMonitorPacket(&st->level, st->s, drive, 1, n, channels, 0, n);

    const int32_t type = AuxOutput.type.load(std::memory_order_relaxed);
    const float parameter = float(AuxOutput.parameters[0].load(std::memory_order_relaxed));
    for (int32_t i = 0; i < n; ++i) {
        bool finite = true, secondBroken = false;
        const float count = (drive[i] + st->offset[0]) * st->scale[0];
        st->words[2 * i] = ChainDriveCount(count, &finite);
        if (!finite) {
            FaultRaiseNonFinite(0);
            // What was sent is what the read-back and the filters carry on with.
            drive[i] = 0.0f;
        } else if (count >= CountMaxF || count <= CountMinF) {
            // Held at full scale: the read-back must show the control thread
            // the drive that was played, not the one asked for.
            drive[i] = SentValue(st->words[2 * i], st->scale[0], st->offset[0]);
        }
        const float sv = second != nullptr ? second[i] : 0.0f;
        const float tone0 = toneColumn != nullptr ? toneColumn[i] : 0.0f;
        st->words[2 * i + 1] = RandomSecondWord(type, drive[i], sv, st->secondInUse, tone0, parameter, st->offset[1],
                                                st->scale[1], &finite, &secondBroken);
        if (!finite) {
            StatBump(StatNonFinite);
            if (secondBroken) {
                FaultFlags.fetch_or(FaultSecondNonFinite);
                second[i] = 0.0f;
            }
        } else if (second != nullptr && type == AuxOutputSecondDrive) {
            const float count2 = (sv + st->offset[1]) * st->scale[1];
            if (count2 >= CountMaxF || count2 <= CountMinF)
                second[i] = SentValue(st->words[2 * i + 1], st->scale[1], st->offset[1]);
        }
    }

    if (j == 0 && k == 0)
        IOSubBlockDone(&io->control, 0, st->offerMask);
    else if (j > 0)
        IOSubBlockDone(&io->control, j, st->offerMask);

    BoardReadPacket(&st->stream);
    BoardWritePacket(&st->stream, st->words);
    PlayedOutputPacket(&PlayedOutput, st->words, n, st->scale, st->offset, SecondPlaysWaveform(type));
    BoardPacketDone(&st->stream);
    if (st->silent > 0) --st->silent;

    ConvertPacket(st, n);
    for (int c = 0; c < RandomChannels; ++c) ChainInputPacket(&st->input[c], st->filters, g, k, st->boardInput[c]);
    ChainOutputReadBack(&st->drive, st->filters, g, k);
    if (st->secondInUse) ChainOutputReadBack(&st->second, st->filters, g, k);
    IntermediateRecords(st, k);
}

// The control-rate drive of one output for the sub-block at pos: gain ramp,
// clipping around the FIR stage.
void OutputSubBlock(IOState* st, ChainOutput* out, RandomDriveGain* gain, const float* slotDrive, float* peakWork,
                    int32_t pos, bool isSecond) {
    const ChainGeometry& g = st->g;
    const RandomClipState& L = st->clip;
    float* at = ChainOutputBlock(out, g) + pos;
    const float s = L.scale;
    const float g0 = gain->g;
    RandomLevelRamp(&st->level, gain, slotDrive + pos, at, g.LengthSubBlock, s);
    const float g1 = gain->g1;
    // A sample that is not a number must not reach the filters: their state
    // would carry it on and silence the drive for the rest of the run.
    for (int32_t i = 0; i < g.LengthSubBlock; ++i) {
        if (!std::isfinite(at[i])) {
            at[i] = 0.0f;
            if (isSecond) {
                StatBump(StatNonFinite);
                FaultFlags.fetch_or(FaultSecondNonFinite);
            } else {
                FaultRaiseNonFinite(0);
            }
        }
    }
    const float c = std::max(g0, g1) * L.k * s;
    const int32_t mode = L.mode;
    // The second drive clips at the control rate for every mode but 2.
    const bool before = mode == 1 || mode == 3 || (isSecond && mode == 4);
    if (before) SoftClip(at, g.LengthSubBlock, c);
    ChainOutputSubBlock(out, st->filters, g, pos);
    if (mode == 2) SoftClip(out->intermediate, g.intermediateLength, c);
    if (mode == 4 && !isSecond)
        PeakReduce(out->intermediate, g.intermediateLength, peakWork, g.intermediateLength + PeakLookAhead, c,
                   st->level.peakWindow, st->level.peakWindowLength);
}

// After a sub-block played at gain 0 while the control thread asks for a
// fresh history: what the slot, the drive history and the rings hold goes.
void HistoryReset(IOState* st, int32_t pos) {
    RandomIO* io = st->io;
    if (io->historyReset.load(std::memory_order_acquire) == 0) return;
    const ChainGeometry& g = st->g;
    RandomSlot& slot = io->slot[st->s];
    const size_t done = sizeof(float) * size_t(pos + g.LengthSubBlock);
    for (float* a : slot.input) std::memset(a, 0, done);
    std::memset(slot.drive, 0, done);
    if (slot.secondDrive != nullptr) std::memset(slot.secondDrive, 0, done);
    std::memset(st->drive.control, 0, sizeof(float) * size_t(g.shiftLength + pos + g.LengthSubBlock));
    ChainInputClear(&st->drive.readBack, g);
    if (st->secondInUse) {
        std::memset(st->second.control, 0, sizeof(float) * size_t(g.shiftLength + pos + g.LengthSubBlock));
        ChainInputClear(&st->second.readBack, g);
    }
    for (ChainInput& in : st->input) ChainInputClear(&in, g);
}

void SubBlock(IOState* st, int32_t j) {
    RandomIO* io = st->io;
    const ChainGeometry& g = st->g;
    RandomSlot& slot = io->slot[st->s];
    RandomLevel* lv = &st->level;
    const int32_t pos = j * g.LengthSubBlock;

    const double alpha = RandomSmoothing(io->averageNumber.load(), g.LengthSubBlock, st->B, lv->driveMode);
    st->mute = ChainMuteStep(st->mute, IOThreadOptionWord.load(std::memory_order_relaxed));
    TakeLevel(st);
    RandomLevelAlarmReset(lv, io);
    TakeChannels(st);

    RandomLevelGain(lv, io, st->s, pos);
    const bool secondInUse = lv->secondInUse && slot.secondDrive != nullptr;
    if (secondInUse != st->secondInUse) {
        // The second output starts from silence each time it comes into use.
        ChainOutputClear(&st->second, g);
        st->secondInUse = secondInUse;
    }
    const float g0 = lv->main.g;
    OutputSubBlock(st, &st->drive, &lv->main, slot.drive, st->peakWork, pos, false);
    if (st->secondInUse) OutputSubBlock(st, &st->second, &lv->second, slot.secondDrive, st->secondPeakWork, pos, true);

    st->recorded = 0;
    // Inputs that answer the restarted board's silence measure nothing of
    // the drive: neither the level work nor the control thread takes them.
    const bool answered = st->silent == 0;
    if (!answered) st->frameSilent = true;
    for (int32_t k = 0; k < g.packetsPerSubBlock; ++k) Packet(st, j, k);

    for (int c = 0; c < RandomChannels; ++c) ChainInputSubBlock(&st->input[c], st->filters, g, slot.input[c] + pos);
    ChainInputSubBlock(&st->drive.readBack, st->filters, g, slot.drive + pos);
    if (st->secondInUse) ChainInputSubBlock(&st->second.readBack, st->filters, g, slot.secondDrive + pos);
    ControlRecords(st, pos);
    for (ChainInput& in : st->input) ChainInputAdvance(&in, g);
    ChainInputAdvance(&st->drive.readBack, g);
    if (st->secondInUse) ChainInputAdvance(&st->second.readBack, g);

    if (g0 == 0.0f && lv->main.g == 0.0f) HistoryReset(st, pos);

    if (answered) {
        RandomLevelMeasure(lv, io, st->s, pos, alpha);
        RandomLevelLimits(lv, io, st->s);
    }
    RandomLevelMonitorEnd(lv, io, st->s);
    RandomUnitStatePublish(lv, io, &ClockSync, ClockSyncToMaster(st->stream.StreamTicks - st->delays.frame));
    RandomStatusWrite(lv, io, st->s, ToneEnvelope(st));
}

void Frame(IOState* st) {
    RandomIO* io = st->io;
    const ChainGeometry& g = st->g;
    ThreadControl* tc = &io->control.thread;
    RandomLevel* lv = &st->level;
    st->s = IOSlotCurrent(&io->control);
    st->stream.driveWord = &SlotDriveWord[st->s];
    RandomSlotWords& words = io->slotWords[st->s];
    if (io->ReferenceChanged.exchange(0) != 0)
        RandomMeasurementLengths(lv, io->ReferenceSpread.load(), io->ReferenceTopFrequency.load());
    RandomLevelMonitorFrameStart(lv, io, st->s);
    st->frameSilent = false;
    for (int32_t j = 0; j < g.SubBlocks && ThreadShouldRun(tc); ++j) SubBlock(st, j);
    words.silentResponse.store(st->frameSilent ? 1 : 0, std::memory_order_relaxed);
    ChainOutputBlockEnd(&st->drive, g);
    if (st->secondInUse) ChainOutputBlockEnd(&st->second, g);
    words.gainReached.store(lv->main.g);
    words.secondGainReached.store(lv->second.g);
    io->historyReset.store(0, std::memory_order_release);
}

void Stream(IOState* st) {
    ModeStreamRun(
        &st->io->control, &st->stream,
        [st] {
            ChainStreamRestarted(&st->stream, st->scale, st->offset);
            // The drive starts again from silence (the filters' history of
            // the drive before the cut would play a burst of it), and the
            // level work waits for the response to it.
            ChainOutputClear(&st->drive, st->g);
            ChainOutputClear(&st->second, st->g);
            StreamStarted(st, 1);
            RandomLevelRestarted(&st->level);
            RandomTonesRestarted(st->io, st->g.packetLength);
            st->silent = ChainRestartSilentPackets(&st->stream, st->g);
        },
        [st] { Frame(st); });
}

// The tone records as a new thread finds them, with their work arrays and
// the envelope, under the tone mutex so that the handler never meets a tone
// half set up or half freed. The rates follow at the board start.
void TonesPrepare(IOState* st) {
    RandomIO* io = st->io;
    MutexLock(&io->toneMutex);
    io->ToneCount.store(0);
    for (int i = 0; i < RandomToneCount; ++i) {
        RandomToneClear(&io->tone[i]);
        SineToneStatus& s = io->toneStatus[i];
        s.enabled.store(0);
        s.segment.store(0);
        s.frequency.store(0.0f);
        s.driveAmplitude.store(0.0f);
        s.scheduledAmplitude.store(0.0f);
        s.measuredAmplitude.store(0.0f);
    }
    RandomTonesAllocate(io, &st->tones, st->g.packetLength);
    MutexUnlock(&io->toneMutex);
    st->toneAux = AllocFloat(st->g.packetLength);
    st->toneAuxAmplitude = 0.0;
}

void TonesFree(IOState* st) {
    RandomIO* io = st->io;
    MutexLock(&io->toneMutex);
    RandomTonesFree(io, &st->tones);
    for (SineTone& t : io->tone) t.enabled.store(0);
    io->ToneCount.store(0);
    MutexUnlock(&io->toneMutex);
    std::free(st->toneAux);
    st->toneAux = nullptr;
}

void IOStateFree(IOState* st) {
    TonesFree(st);
    ChainOutputFree(&st->drive);
    ChainOutputFree(&st->second);
    for (ChainInput& in : st->input) ChainInputFree(&in);
    ChainFiltersFree(&st->filters);
    for (float*& b : st->boardInput) {
        std::free(b);
        b = nullptr;
    }
    std::free(st->words);
    std::free(st->peakWork);
    std::free(st->secondPeakWork);
    ChainRecordStageFree(&st->recordStage);
    BoardStreamFree(&st->stream);
}

// The geometry and the buffers of one thread start; false when the geometry
// cannot stream.
bool Prepare(IOState* st) {
    RandomIO* io = st->io;
    st->B = RandomFrameGeometry(io).blockLength;
    st->rates = ChainRatesFor(io->sampleRate.load());
    const int32_t P = ChainPacketLength(st->rates.factor, io->packetLimit.load(), st->B);
    io->packetLimit.store(P);
    bool streams = ChainGeometryFor(&st->g, st->rates, P, st->B, "OutputBlockLength");
    const ChainGeometry& g = st->g;
    // A frame that whole sub-blocks do not tile would release no slot (both
    // threads would wait for each other) or leave samples never played.
    if (int64_t(g.LengthSubBlock) * g.SubBlocks != st->B) streams = false;
    RecordGeometry(&DataServer, g.LengthSubBlock, "ERROR: RecordPacketLength = %d < %d\n");
    RecordGeometryCheck(&DataServer, g.LengthSubBlock);
    if (!streams) return false;
    ChainRecordStageInit(&st->recordStage, g, DataServer.RecordPacketLength.load());
    ChainShiftLengthChecks(g);
    ChainFiltersBuild(&st->filters, g);
    ChainOutputInit(&st->drive, g);
    ChainOutputInit(&st->second, g);
    ChainOutputClear(&st->drive, g);
    ChainOutputClear(&st->second, g);
    for (ChainInput& in : st->input) {
        ChainInputInit(&in, g);
        ChainInputClear(&in, g);
    }
    for (float*& b : st->boardInput) b = AllocFloat(P);
    st->words = AllocInt(2 * P + 1);
    st->peakWork = AllocFloat(g.intermediateLength + PeakLookAhead);
    st->secondPeakWork = AllocFloat(g.intermediateLength + PeakLookAhead);
    st->clip = RandomClipState{};
    RandomLevelInit(&st->level);
    return true;
}

}  // namespace

int StartRandomIOThread(RandomIO* io) {
    RandomChannelParams& c = io->ChannelParams;
    for (int ch = 0; ch < RandomChannels; ++ch) {
        c.weight[ch].store(0.0f);
        c.lowerRatio[ch].store(0.0f);
        c.upperRatio[ch].store(0.0f);
        c.absoluteLimit[ch].store(0);
    }
    c.weight[0].store(1.0f);
    c.strategy.store(0);
    c.abortEnable.store(1);
    c.absoluteLimitValue.store(1e20f);
    io->alarmReset.store(0);
    io->WeightNormaliser.store(1.0f);
    io->LevelParams.decayRate.store(20.0f);
    io->LevelParams.upRate.store(20.0f);
    io->LevelParams.rateLimit.store(20.0f);
    io->ToneCount.store(0);
    io->ToneBurst.period.store(0);
    io->ToneBurst.holdEnd.store(1);
    io->ToneBurst.upFactor.store(0.99);
    io->ToneBurst.downFactor.store(0.99);
    io->ToneBurst.floorLevel.store(0.0);
    for (auto& r : io->results) r.store(0.0f);
    io->ResultsReady.store(0);
    for (auto& w : io->RandomStatus) w.store(0);
    RandomStatusBias(io);
    io->levelMailbox.pending.store(0, std::memory_order_release);
    io->channelMailbox.pending.store(0, std::memory_order_release);
    io->historyReset.store(0);
    ThreadStartOptions how{RandomIOThread, Build.ioPriority, IOThreadExitCode, IOThreadExitCode,
                           ThreadStartLimitSeconds};
    how.outputOwner = OutputRandom;
    return ThreadStart(&io->control.thread, io, &how);
}

int StopRandomIOThread(RandomIO* io) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatRandomIOStopTimeout;
    stop.releaseSlots = &io->control;
    const int ended = ThreadStop(&io->control.thread, &stop);
    io->levelMailbox.pending.store(0, std::memory_order_release);
    io->channelMailbox.pending.store(0, std::memory_order_release);
    return ended;
}

void* RandomIOThread(void* record) {
    RandomIO* io = static_cast<RandomIO*>(record);
    ThreadControl* tc = &io->control.thread;
    ThreadStartBegin(tc);
    {
        int32_t none[UnitStateWords] = {};
        ClockSyncPublishUnitState(&ClockSync, UnitFlagRandom, none, false);
    }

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
    TonesPrepare(st);
    const RandomExchangeRule rule0 = RandomExchangeRuleFor(g, NearestBoardRate(st->rates.rate), BoardTypeFlag.load() != 0);
    st->stream.simTwoStage = rule0.pipelined;
    if (!ChainBoardStart(&st->stream, st->rates, g.packetLength, st->B, RandomWaveBuffers, io->sampleRate.load()))
        return failed();
    PlayedOutputStart(&PlayedOutput, BoardDrainPackets(&st->stream));
    const ChainStreamRates r = ChainStreamStarted(&st->stream, &st->clockStream, st->rates, &io->sampleRate,
                                                  io->boardResults, st->scale, st->offset);
    st->fs = r.fs;
    const double sampleRate = r.sampleRate;
    PlayedOutputRate(&PlayedOutput, sampleRate);
    const RandomExchangeRule rule = RandomExchangeRuleFor(g, sampleRate, BoardTypeFlag.load() != 0);
    st->pipelined = rule.pipelined;
    st->offerMask = rule.offerMask;
    st->stream.simTwoStage = st->pipelined;
    // The drive read back is the packet that the inputs answer: one or two
    // packets back on the simulated plant, the board's output queue on the
    // board. The control thread then compares the drive with its response.
    ChainOutputReadBackDelay(&st->drive, g, BoardResponsePackets(&st->stream));
    ChainOutputReadBackDelay(&st->second, g, BoardResponsePackets(&st->stream));
    st->delays = ChainStreamDelaysFor(g, st->B, r.boardRate, DataServer.RecordPacketLength.load());
    // The tones run at the board rate reached, with the response as many
    // packets late as the exchange makes it.
    MutexLock(&io->toneMutex);
    RandomTonesStreamStart(io, &st->tones, g.packetLength, sampleRate, BoardResponsePackets(&st->stream));
    MutexUnlock(&io->toneMutex);
    StreamStarted(st, 0);
    ThreadStartReport(tc, 1);

    Stream(st);

    ModeStreamEnd(&io->control, &st->stream, true);
    IOStateFree(st);
    delete st;
    ThreadEnd(tc);
    return nullptr;
}

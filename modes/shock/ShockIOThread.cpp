// The shock mode's I/O thread: the frames the buffer thread cut from the
// host's pulse go through the multirate chain to the board, with the whole
// stream delayed by a fraction of a sample so that a timed pulse leaves at
// the host's time; the four inputs come back through the chain into the
// slot, with the drive and the auxiliary stream as they were sent. On the
// way out the abort ramp fades both streams at the host's rate from the
// first fault; on the way in each packet is checked against the channel
// limits, the alarm level and the control peak, through the host's limit
// filters where it set them.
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
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "core/GeneralHandleCommand.h"
#include "dsp/DriveMonitor.h"
#include "dsp/IIR.h"
#include "dsp/InputConversion.h"
#include "modes/ModeStop.h"
#include "modes/ModeStream.h"
#include "modes/chain/Chain.h"
#include "modes/chain/ChainStream.h"
#include "modes/shock/Shock.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

ShockIO ShockIORecord;

int StartShockIOThread(ShockIO* io) {
    for (auto& w : io->weights) w.store(0.0f);
    io->weights[0].store(1.0f);
    for (int w = ShockLevelUpper; w < ShockLevelAbortRate; ++w) io->level[w].store(0.0f);
    io->level[ShockLevelAbortRate].store(ShockDefaultAbortRate);
    io->resultWord.store(0);
    for (auto& r : io->results) r.store(0.0f);
    for (auto& w : io->status) w.store(0);
    ShockStatusSet(io, ShockWordBiasStates, uint32_t(InputBias.lineStates.load()));
    for (int i = 0; i < BiasLines; ++i) ShockStatusSetFloat(io, ShockWordBiasLevels + i, InputBias.lineLevels[i].load());
    io->startSteps.store(0);
    io->faultReset.store(0);
    io->abortGain.store(1.0f);
    MailboxInit(&io->paramMailbox);
    MailboxInit(&io->weightsMailbox);
    ThreadProc proc = io->threadProc != nullptr ? io->threadProc : ShockIOThread;
    ThreadStartOptions how{proc, Build.ioPriority, 90, 50, ThreadStartLimitSeconds};
    how.outputOwner = OutputShock;
    return ThreadStart(&io->control.thread, io, &how);
}

int StopShockIOThread(ShockIO* io) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatShockIOStopTimeout;
    stop.releaseSlots = &io->control;
    int ended = ThreadStop(&io->control.thread, &stop);
    if (ended) {
        io->paramMailbox.pending.store(0, std::memory_order_release);
        io->weightsMailbox.pending.store(0, std::memory_order_release);
    }
    return ended;
}


float ShockAbortRamp(float gain, float factor, bool faulted, float* drive, float* aux, int32_t n) {
    // A gain under 1 is a ramp under way: it goes on to silence at its rate
    // whether or not the fault is still latched. The host's clear-faults,
    // its prompt answer to a trip, lands mid-fade and clears the latch, never
    // the ramp; the output then stays silent until an idle frame.
    if (faulted || gain < 1.0f) {
        float g = gain;
        for (int32_t i = 0; i < n; ++i) {
            drive[i] *= g;
            aux[i] *= g;
            g *= factor;
        }
        return g < ShockGainFloor ? 0.0f : g;
    }
    return gain;
}

float ShockResumeRamp(float r, float factor, bool hold, float* drive, float* aux, int32_t n) {
    if (!(r < 1.0f)) return 1.0f;
    for (int32_t i = 0; i < n; ++i) {
        drive[i] *= r;
        aux[i] *= r;
        if (!hold) r = std::min(r * factor, 1.0f);
    }
    return r;
}

int32_t ShockSecondWord(int32_t type, float drive, float aux, int32_t levelCount, float parameter, float offset,
                        float scale, bool* finite) {
    *finite = true;
    switch (type) {
    case 1: return ChainDriveCount((offset - drive) * scale, finite);
    case 2: case 3: case 6: case 7: case 8: case 9: case 10: return levelCount;
    case 4: return ChainDriveCount((parameter + offset) * scale, finite);
    case 11: return ChainDriveCount((aux + offset) * scale, finite);
    default: return ChainDriveCount(offset * scale, finite);
    }
}

// ---------------------------------------------------------------------------
// The thread

namespace {

// The simulated board queues this many sound buffers of one packet.
constexpr int32_t ShockWaveBuffers = 8;
// A stored report of another unit that has been examined.
constexpr uint32_t ReportHandled = 0x800000u;
// The slot drive word while the drive monitor shapes the output.
constexpr uint32_t DriveMonitorDrives = 0x20000u;

// A channel's limit filter: direct form II in double.
struct LimitFilter {
    int32_t order = 0;
    double feedForward[ShockFilterCoefficients] = {};
    double feedback[ShockFilterCoefficients] = {};
    double state[ShockFilterCoefficients] = {};
};

double LimitFilterStep(LimitFilter* f, double v) {
    const int32_t n = f->order;
    double* w = f->state;
    for (int32_t k = n; k >= 1; --k) w[k] = w[k - 1];
    double acc = v;
    for (int32_t k = 1; k <= n; ++k) acc += f->feedback[k] * w[k];
    if (!std::isfinite(acc)) acc = 0.0;
    w[0] = acc;
    double y = f->feedForward[0] * w[0];
    for (int32_t k = 1; k <= n; ++k) y += f->feedForward[k] * w[k];
    return y;
}

// A stream delayed by d board samples: the block is moved d samples on and
// the d samples that fall off its end come first in the next block.
void DelayBlock(float* block, float* carry, int32_t n, int32_t d) {
    if (d <= 0) return;
    float tail[ChainPacketMax];
    std::memcpy(tail, block + n - d, sizeof(float) * size_t(d));
    std::memmove(block + d, block, sizeof(float) * size_t(n - d));
    std::memcpy(block, carry, sizeof(float) * size_t(d));
    std::memcpy(carry, tail, sizeof(float) * size_t(d));
}

struct IOState {
    ShockIO* io;
    BoardStream stream;
    ClockSyncStream clockStream;
    ChainRates rates;
    ChainGeometry g;
    ChainFilters filters;
    ChainOutput drive;
    ChainOutput aux;
    ChainInput input[ShockChannels];
    float* boardInput[ShockChannels] = {};
    float* carryInput[ShockChannels] = {};
    float* carryDrive = nullptr;
    float* carryAux = nullptr;
    int32_t* words = nullptr;  // the packet's D/A records, two words each
    double fs = 0.0;           // the mode rate reached
    int32_t B = 0;
    int32_t P = 0;
    bool pipelined = false;
    int32_t offerMask = ChainOfferNever;
    ChainStreamDelays delays{};    // the record and unit-report stamps' delays
    int32_t unit = 0;
    int32_t s = 0;  // the current slot

    float gain = 1.0f;
    float rampFactor = 1.0f;
    float resume = 1.0f;  // the resume ramp after a board restart (1: none)
    // Packets still to come whose inputs answer the silence a restarted
    // board plays first: the checks sit them out.
    int32_t silent = 0;
    int32_t latch = 0;
    int32_t startDelay = 0;
    int32_t appliedSteps = 0;
    uint32_t driveOr = 0;
    int32_t mute = 2;
    float upper = 0.0f, lower = 0.0f, alarm = 0.0f;
    int32_t alarmEnable[ShockChannels] = {};
    int32_t limitEnable[ShockChannels] = {};
    float lowerLimit[ShockChannels] = {};
    float upperLimit[ShockChannels] = {};
    float weights[ShockChannels] = {};
    LimitFilter limit[ShockChannels];
    float scale[2] = {};
    float offset[2] = {};
    int32_t levelCount = 0;
};

// What every (re)start of the stream resets.
void StreamStarted(IOState* st, int restart) {
    ShockIO* io = st->io;
    int32_t zero = 0;
    io->resultWord.compare_exchange_strong(zero, 2);
    io->request.store(0);
    FaultAtStreamStart(restart);
    st->mute = 2;
}

// The level parameters, the channel limits and the limit filters as they
// stand in the record.
void ApplyParameters(IOState* st) {
    ShockIO* io = st->io;
    double rate = io->level[ShockLevelAbortRate].load();
    // A rate that is not positive and finite would hold or raise the drive
    // in an abort.
    if (!(rate > 0.0) || !std::isfinite(rate)) rate = ShockDefaultAbortRate;
    const double boardRate = SampleRate.load();
    st->rampFactor = float(std::pow(0.89125093813375, rate / boardRate));
    st->upper = io->level[ShockLevelUpper].load();
    st->lower = io->level[ShockLevelLower].load();
    st->alarm = io->level[ShockLevelAlarm].load();
    for (int c = 0; c < ShockChannels; ++c) {
        st->alarmEnable[c] = io->alarmEnable[c].load();
        st->limitEnable[c] = io->limitEnable[c].load();
        st->lowerLimit[c] = io->lowerLimit[c].load();
        st->upperLimit[c] = io->upperLimit[c].load();
        const ShockFilterSetting& setting = io->channelFilter[c];
        LimitFilter& f = st->limit[c];
        int32_t order = setting.order.load();
        if (order != f.order) std::memset(f.state, 0, sizeof f.state);
        if (order >= 1 && order <= ShockFilterOrderMax) {
            double numerator[ShockFilterCoefficients], denominator[ShockFilterCoefficients];
            for (int i = 0; i < ShockFilterCoefficients; ++i) {
                numerator[i] = setting.numerator[i].load();
                denominator[i] = setting.denominator[i].load();
            }
            std::memset(f.feedForward, 0, sizeof f.feedForward);
            std::memset(f.feedback, 0, sizeof f.feedback);
            f.order = DesignIIRLowpass(f.feedForward, f.feedback, numerator, denominator, order,
                                       setting.cutoff.load() / boardRate);
        } else {
            f.order = 0;
        }
    }
}

void TakeParameters(IOState* st) {
    if (!MailboxTakeBegin(&st->io->paramMailbox)) return;
    ApplyParameters(st);
    MailboxTakeEnd(&st->io->paramMailbox);
}

void TakeWeights(IOState* st) {
    ShockIO* io = st->io;
    if (!MailboxTakeBegin(&io->weightsMailbox)) return;
    for (int c = 0; c < ShockChannels; ++c) st->weights[c] = io->weights[c].load();
    ChannelScalingUpdate(st->fs);
    DriveScalesRead(st->scale, st->offset);
    MailboxTakeEnd(&io->weightsMailbox);
}

// On the master: the reports of the other units in the shock mode, each
// examined once.
void ScanUnits(bool examine) {
    ClockSyncRecord* c = &ClockSync;
    for (int u = 1; u < ClockSyncUnitCount; ++u) {
        // Word 0 carries the tag, the mode's flag word and the unit index;
        // the unit's state follows from word 5.
        uint8_t* report = c->unitSlots[u];
        uint32_t flag = GetU32(report);
        if ((flag & 0xFF00u) != uint32_t(UnitFlagShock) || (flag & ReportHandled) != 0) continue;
        if (examine) DriveMonitorUnitReport(&DriveMonitor, u, GetU32(report + 4 * 6));
        PutU32(report, flag | ReportHandled);
    }
}

void PublishUnitState(IOState* st) {
    ClockSyncRecord* c = &ClockSync;
    if (MutexTryLock(&c->unitStateLock) == LockBusy) return;
    c->unitState[0] = ClockSyncToMaster(st->stream.StreamTicks - st->delays.frame);
    int32_t bits = DriveMonitor.channelBits.load(std::memory_order_relaxed);
    int32_t status = DriveMonitor.status.load(std::memory_order_relaxed);
    if ((status & MonitorInputAlarm) != 0 && (bits & 0xF00) == 0) bits |= 0xF00;
    if ((status & MonitorInputAbort) != 0 && (bits & 0xF000) == 0) bits |= 0xF000;
    c->unitState[1] = bits;
    if (st->unit == 0) ScanUnits(st->latch == 1 || status != 0);
    MutexUnlock(&c->unitStateLock);
}

void CheckLimits(IOState* st, int32_t n) {
    const int32_t channels = std::min(InputChannelCount, ShockChannels);
    double maximum[ShockChannels] = {}, minimum[ShockChannels] = {};
    for (int c = 0; c < channels; ++c) {
        LimitFilter& f = st->limit[c];
        double mx = 0.0, mn = 0.0;
        const float* x = st->boardInput[c];
        for (int32_t i = 0; i < n; ++i) {
            double v = f.order >= 1 ? LimitFilterStep(&f, double(x[i])) : double(x[i]);
            // A reading that is not a number must trip the checks, not hide:
            // the limit filter drops it from its state (its output stays
            // finite), so the reading itself is looked at too.
            if (!std::isfinite(v) || !std::isfinite(x[i])) {
                mx = INFINITY;
                mn = -INFINITY;
                continue;
            }
            if (v > mx)
                mx = v;
            else if (v < mn)
                mn = v;
        }
        maximum[c] = mx;
        minimum[c] = mn;
    }
    for (int c = 0; c < channels; ++c) {
        const int32_t channel = FaultChannelOf(st->unit, c);
        if (st->alarm > 0.0f && st->alarmEnable[c] != 0 &&
            (maximum[c] > st->alarm || minimum[c] < -double(st->alarm)))
            FaultRaiseAlone(ShockFaultAlarm, channel);
        if (st->limitEnable[c] != 0) {
            if (maximum[c] > st->upperLimit[c]) FaultRaiseAlone(ShockFaultChannelUpper, channel);
            if (minimum[c] < st->lowerLimit[c]) FaultRaiseAlone(ShockFaultChannelLower, channel);
        }
    }
    // The control peak: the largest maximum and, independently, the smallest
    // minimum of the weighted channels.
    double M = 0.0, m = 0.0;
    for (int c = 0; c < channels; ++c) {
        if (!(st->weights[c] > 0.0f)) continue;
        if (maximum[c] > M) M = maximum[c];
        if (minimum[c] < m) m = minimum[c];
    }
    if (st->upper > 0.0f && M > st->upper) FaultRaiseAlone(ShockFaultUpper, 0);
    if (st->lower < 0.0f && m < st->lower) FaultRaiseAlone(ShockFaultLower, 0);
}

void ConvertPacket(IOState* st, int32_t n) {
    const bool driveOn = (SlotDriveWord[st->s].load() & DriveOn) != 0;
    const bool keepDC = driveOn && st->io->dcCoupled.load(std::memory_order_relaxed) != 0;
    ModeInputPacket(st->boardInput, &st->stream, n, st->mute > 0, keepDC);
    for (int c = 0; c < ShockChannels; ++c) DelayBlock(st->boardInput[c], st->carryInput[c], n, st->startDelay);
}

void Packet(IOState* st, int32_t j, int32_t k) {
    ShockIO* io = st->io;
    const ChainGeometry& g = st->g;
    const int32_t n = g.packetLength;
    float* drive = ChainOutputPacket(&st->drive, st->filters, g, k);
    float* aux = ChainOutputPacket(&st->aux, st->filters, g, k);
    DelayBlock(drive, st->carryDrive, n, st->startDelay);
    DelayBlock(aux, st->carryAux, n, st->startDelay);
    const bool faulted = FaultFlags.load() != 0;
    st->resume = ShockResumeRamp(st->resume, 1.0f / st->rampFactor, faulted || st->gain < 1.0f, drive, aux, n);
    st->gain = ShockAbortRamp(st->gain, st->rampFactor, faulted, drive, aux, n);
    io->abortGain.store(st->gain, std::memory_order_relaxed);

    ShockSlot& slot = io->slot[st->s];
    if (st->latch == 0 && (SlotDriveWord[st->s].load() & DriveOn) == 0 && slot.monitorActive.load() == 1)
        st->latch = 1;
    PublishUnitState(st);
    if (st->latch == 1 || DriveMonitor.status.load(std::memory_order_relaxed) != 0) {
        const float* channels[4] = {st->boardInput[0], st->boardInput[1], st->boardInput[2], st->boardInput[3]};
        DriveMonitorCheckInputs(&DriveMonitor, st->latch, channels, 0, n);
    }
    if (st->latch == 1) {
        DriveMonitorApply(&DriveMonitor, drive, 1, n);
        SlotDriveWord[st->s].fetch_or(DriveMonitorDrives);
    }

    const int32_t type = AuxOutput.type.load(std::memory_order_relaxed);
    const float parameter = float(AuxOutput.parameters[0].load(std::memory_order_relaxed));
    for (int32_t i = 0; i < n; ++i) {
        bool finite = true;
        st->words[2 * i] = ChainDriveCount((drive[i] + st->offset[0]) * st->scale[0], &finite);
        if (!finite) {
            FaultRaiseNonFinite(0);
            // What was sent is what the read-back and the filters carry on with.
            drive[i] = 0.0f;
        }
        st->words[2 * i + 1] = ShockSecondWord(type, drive[i], aux[i], st->levelCount, parameter, st->offset[1],
                                               st->scale[1], &finite);
        if (!finite) StatBump(StatNonFinite);
    }

    if (j == 0 && k == 0)
        IOSubBlockDone(&io->control, 0, st->offerMask);
    else if (j > 0)
        IOSubBlockDone(&io->control, j, st->offerMask);

    BoardReadPacket(&st->stream);
    BoardWritePacket(&st->stream, st->words);
    // The second word plays a waveform as the drive's mirror or the
    // auxiliary stream; otherwise a level count or a constant.
    PlayedOutputPacket(&PlayedOutput, st->words, n, st->scale, st->offset, type == 1 || type == 11);
    BoardPacketDone(&st->stream);

    ConvertPacket(st, n);
    if (st->silent > 0)
        --st->silent;
    else
        CheckLimits(st, n);
    for (int c = 0; c < ShockChannels; ++c) ChainInputPacket(&st->input[c], st->filters, g, k, st->boardInput[c]);
    ChainOutputReadBack(&st->drive, st->filters, g, k);
    ChainOutputReadBack(&st->aux, st->filters, g, k);
}

void Records(IOState* st, int32_t pos) {
    const ShockSlot& slot = st->io->slot[st->s];
    ChainRecordSources from{st->input, &st->drive, {}, slot.drive + pos, nullptr, nullptr};
    for (int c = 0; c < ShockChannels; ++c) from.slotInput[c] = slot.input[c] + pos;
    ChainRecordsPut(from, st->g, st->delays, st->stream.StreamTicks, &st->clockStream);
}

void Status(IOState* st) {
    ShockIO* io = st->io;
    st->driveOr |= SlotDriveWord[st->s].load();
    if (MutexTryLock(&io->statusMutex) == LockBusy) return;
    if (io->faultReset.load() != 0) {
        for (int w = ShockWordDrive; w <= ShockWordFaultChannel; ++w) ShockStatusSet(io, w, 0);
    } else {
        ShockStatusSet(io, ShockWordDrive, SlotDriveWord[st->s].load());
        ShockStatusSet(io, ShockWordEvent, SlotEventWord[st->s].load());
        ShockStatusSet(io, ShockWordDriveOr, st->driveOr);
        ShockStatusSet(io, ShockWordFaultFlags, FaultFlags.load());
        ShockStatusSet(io, ShockWordFaultChannel, uint32_t(FaultChannel.load()));
    }
    const ChannelScalingRecord& cs = ChannelScaling;
    for (int c = 0; c < ShockChannels; ++c) {
        double dc = double(float(cs.offsetTermCopy[c].load(std::memory_order_relaxed) /
                                 cs.euScale[c].load(std::memory_order_relaxed))) -
                    (double(cs.calibrationOffset[c].load(std::memory_order_relaxed)) +
                     double(cs.userOffset[c].load(std::memory_order_relaxed)));
        ShockStatusSetFloat(io, ShockWordDC + c, float(dc));
    }
    ShockStatusSet(io, ShockWordBiasStates, uint32_t(InputBias.lineStates.load(std::memory_order_relaxed)));
    for (int i = 0; i < BiasLines; ++i)
        ShockStatusSetFloat(io, ShockWordBiasLevels + i, InputBias.lineLevels[i].load(std::memory_order_relaxed));
    ShockStatusSet(io, ShockWordBacklog,
                   uint32_t(RecordBacklog(&DataServer) * DataServer.RecordPacketLength.load(std::memory_order_relaxed)));
    MutexUnlock(&io->statusMutex);
}

void SubBlock(IOState* st, int32_t j) {
    ShockIO* io = st->io;
    const ChainGeometry& g = st->g;
    st->mute = ChainMuteStep(st->mute, IOThreadOptionWord.load(std::memory_order_relaxed));
    TakeParameters(st);
    if (io->faultReset.load() != 0) {
        st->driveOr = 0;
        FaultReset();
        io->faultReset.store(0);
    }
    TakeWeights(st);
    ShockSlot& slot = io->slot[st->s];
    // The frame's output level on the second output, unclipped.
    double level = (double(slot.outputLevel.load()) + st->offset[1]) * st->scale[1];
    if (std::isfinite(level)) {
        st->levelCount = int32_t(std::clamp(level, double(CountMinF), double(CountMaxF)));
    } else {
        st->levelCount = 0;
        StatBump(StatNonFinite);
    }

    const int32_t pos = j * g.LengthSubBlock;
    ChainOutputSubBlock(&st->drive, st->filters, g, pos);
    ChainOutputSubBlock(&st->aux, st->filters, g, pos);
    for (int32_t k = 0; k < g.packetsPerSubBlock; ++k) Packet(st, j, k);
    for (int c = 0; c < ShockChannels; ++c) ChainInputSubBlock(&st->input[c], st->filters, g, slot.input[c] + pos);
    ChainInputSubBlock(&st->drive.readBack, st->filters, g, slot.drive + pos);
    ChainInputSubBlock(&st->aux.readBack, st->filters, g, slot.aux + pos);
    Records(st, pos);
    for (ChainInput& in : st->input) ChainInputAdvance(&in, g);
    ChainInputAdvance(&st->drive.readBack, g);
    ChainInputAdvance(&st->aux.readBack, g);
    Status(st);
}

void Frame(IOState* st) {
    ShockIO* io = st->io;
    const ChainGeometry& g = st->g;
    ThreadControl* tc = &io->control.thread;
    st->s = IOSlotCurrent(&io->control);
    ShockSlot& slot = io->slot[st->s];
    st->stream.driveWord = &SlotDriveWord[st->s];
    // An idle frame after an abort, or the first frame of a new pulse once
    // the faults are cleared: what the chain still holds of the aborted
    // pulse is dropped, and the output passes again.
    if ((slot.outputActive.load() == 0 || slot.pulseStart.load() == 1) && FaultFlags.load() == 0) {
        if (st->gain < 1.0f) {
            ChainOutputClear(&st->drive, g);
            ChainOutputClear(&st->aux, g);
        }
        st->gain = 1.0f;
        // A new pulse plays whole; an idle output has nothing to bring back.
        st->resume = 1.0f;
    }
    const int32_t steps = io->startSteps.load(std::memory_order_relaxed);
    if (steps != st->appliedSteps) {
        st->appliedSteps = steps;
        const int32_t K = st->rates.factor;
        if (steps <= 0 || steps > K) {
            st->startDelay = 0;
            st->appliedSteps = 0;
        } else {
            st->startDelay = K - steps;
        }
        std::memset(st->carryDrive, 0, sizeof(float) * size_t(K));
        std::memset(st->carryAux, 0, sizeof(float) * size_t(K));
        for (float* c : st->carryInput) std::memset(c, 0, sizeof(float) * size_t(K));
    }
    std::memcpy(ChainOutputBlock(&st->drive, g), slot.drive, sizeof(float) * size_t(st->B));
    std::memcpy(ChainOutputBlock(&st->aux, g), slot.aux, sizeof(float) * size_t(st->B));
    if (st->latch == 1 && slot.monitorActive.load() == 0) {
        st->latch = 0;
        st->gain = 0.0f;
    }
    for (int32_t j = 0; j < g.SubBlocks && ThreadShouldRun(tc); ++j) SubBlock(st, j);
    uint32_t stamp = uint32_t(ClockSyncToMaster(st->stream.StreamTicks - st->delays.frame));
    slot.frameStamp.store(stamp == 0 ? 1u : stamp, std::memory_order_relaxed);
    ChainOutputBlockEnd(&st->drive, g);
    ChainOutputBlockEnd(&st->aux, g);
}

void Stream(IOState* st) {
    ModeStreamRun(
        &st->io->control, &st->stream,
        [st] {
            ChainStreamRestarted(&st->stream, st->scale, st->offset);
            ChainOutputRestarted(&st->drive, st->g);
            ChainOutputRestarted(&st->aux, st->g);
            StreamStarted(st, 1);
            // What was playing comes back from the silence at the abort
            // ramp's rate; the checks wait for the inputs that answer it,
            // through limit filters that start from rest.
            if (st->gain > 0.0f) st->resume = std::min(st->resume, ShockResumeDepth);
            for (LimitFilter& f : st->limit) std::memset(f.state, 0, sizeof f.state);
            st->silent = ChainRestartSilentPackets(&st->stream, st->g);
        },
        [st] { Frame(st); });
}

void IOStateFree(IOState* st) {
    ChainOutputFree(&st->drive);
    ChainOutputFree(&st->aux);
    for (ChainInput& in : st->input) ChainInputFree(&in);
    ChainFiltersFree(&st->filters);
    for (float*& b : st->boardInput) {
        std::free(b);
        b = nullptr;
    }
    for (float*& b : st->carryInput) {
        std::free(b);
        b = nullptr;
    }
    std::free(st->carryDrive);
    std::free(st->carryAux);
    std::free(st->words);
    BoardStreamFree(&st->stream);
}

// The geometry and the buffers of one thread start; false when the geometry
// cannot stream.
bool Prepare(IOState* st) {
    ShockIO* io = st->io;
    st->B = io->frameLength.load();
    st->rates = ChainRatesFor(io->sampleRate.load());
    const int32_t F = st->rates.factor;
    int64_t x = 4 * int64_t(F);
    while (x <= 256 && x < int64_t(st->B) * F && 2 * x <= MaxBlockLength) x *= 2;
    st->P = int32_t(x);
    io->packetRequest.store(st->P);
    bool streams = ChainGeometryFor(&st->g, st->rates, st->P, st->B, "IOBlockLength");
    const ChainGeometry& g = st->g;
    // Sub-blocks that do not tile the frame would leave samples never played
    // nor captured, or no slot ever released.
    if (int64_t(g.LengthSubBlock) * g.SubBlocks != st->B) streams = false;
    RecordGeometry(&DataServer, g.LengthSubBlock, "ERROR: RecordPacketLength = %d < %d\n");
    RecordGeometryCheck(&DataServer, g.LengthSubBlock);
    if (!streams) return false;
    int32_t latency = g.factorFIR > 1 ? ((g.firLength + g.firLength) / 2 + st->P / g.factorIIR) / g.factorFIR : st->P;
    io->chainLatency.store(latency);
    ChainFiltersBuild(&st->filters, g);
    ChainOutputInit(&st->drive, g);
    ChainOutputInit(&st->aux, g);
    for (ChainInput& in : st->input) ChainInputInit(&in, g);
    for (float*& b : st->boardInput) b = AllocFloat(st->P);
    for (float*& b : st->carryInput) b = AllocFloat(F);
    st->carryDrive = AllocFloat(F);
    st->carryAux = AllocFloat(F);
    st->words = AllocInt(2 * st->P + 1);
    return true;
}

}  // namespace

void* ShockIOThread(void* record) {
    ShockIO* io = static_cast<ShockIO*>(record);
    ThreadControl* tc = &io->control.thread;
    ThreadStartBegin(tc);
    {
        int32_t none[UnitStateWords] = {};
        ClockSyncPublishUnitState(&ClockSync, UnitFlagShock, none, false);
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
    if (!ChainBoardStart(&st->stream, st->rates, st->P, st->B, ShockWaveBuffers, io->sampleRate.load())) return failed();
    PlayedOutputStart(&PlayedOutput, BoardDrainPackets(&st->stream));
    const ChainStreamRates r = ChainStreamStarted(&st->stream, &st->clockStream, st->rates, &io->sampleRate,
                                                  io->clockWords, st->scale, st->offset);
    st->fs = r.fs;
    const double sampleRate = r.sampleRate;
    PlayedOutputRate(&PlayedOutput, sampleRate);

    const bool boardType = BoardTypeFlag.load() != 0;
    st->pipelined = boardType ? st->fs > 13000.0 : sampleRate * 0.0022 + 16.0 > double(st->P);
    st->stream.simTwoStage = st->pipelined;
    if (!st->pipelined) {
        st->offerMask = g.SubBlocks >= 4 ? 1 : ChainOfferNever;
    } else {
        st->offerMask = st->fs < 27000.0 ? ChainOfferMaskPipelined(g.SubBlocks) : ChainOfferNever;
        io->chainLatency.store(io->chainLatency.load() + st->P / st->rates.factor);
    }
    // On the board the response comes back after the output queue, not after
    // one or two packets: the read-back, the play latency and so the
    // capture's place in the ring follow it.
    ChainOutputReadBackDelay(&st->drive, g, BoardResponsePackets(&st->stream));
    ChainOutputReadBackDelay(&st->aux, g, BoardResponsePackets(&st->stream));
    io->chainLatency.store(io->chainLatency.load() + ChainQueueLatency(&st->stream, st->rates, st->P, st->pipelined));
    st->delays = ChainStreamDelaysFor(g, st->B, r.boardRate, DataServer.RecordPacketLength.load());
    st->unit = ClockSync.ownIndex.load();
    DriveMonitor.unit.store(st->unit, std::memory_order_relaxed);
    // The starter's defaults are in force from the first packet on, so a
    // fault before any host parameters ramps at the default rate.
    ApplyParameters(st);
    for (int c = 0; c < ShockChannels; ++c) st->weights[c] = io->weights[c].load();
    StreamStarted(st, 0);
    ThreadStartReport(tc, 1);

    Stream(st);

    ModeStreamEnd(&io->control, &st->stream, true);
    IOStateFree(st);
    delete st;
    ThreadEnd(tc);
    return nullptr;
}

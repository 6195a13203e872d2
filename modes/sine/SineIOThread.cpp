// The sine mode's I/O thread: streams the board, measures every input at the
// sweep frequency with the tracking filter, forms the control level, sets the
// drive amplitude with the level control, plays the sweep thread's unit sine
// at that amplitude, writes record packets and keeps the status record and
// the history queue.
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
#include "core/GeneralHandleCommand.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "dsp/DriveMonitor.h"
#include "dsp/InputConversion.h"
#include "modes/chain/Chain.h"
#include "modes/ModeStream.h"
#include "modes/sine/Sine.h"
#include "modes/sine/SineAuxOutput.h"
#include "modes/sine/SineFaultChecks.h"
#include "modes/sine/SineMultiUnit.h"
#include "modes/sine/SineSecondLoop.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

SineIO SineIORecord;

int32_t SineOfferMask(double rate, int32_t subBlock, int32_t subBlocks, bool boardTypeFlag, double* delay) {
    const bool shortPackets = boardTypeFlag ? rate > 20000.0 : rate * 0.0022 + 16.0 > double(subBlock);
    *delay = shortPackets ? 2.0 * subBlock : double(subBlock);
    if (!shortPackets) return OfferEverySecond;
    if (subBlocks >= 8) return OfferEveryFourth;
    if (subBlocks >= 4) return OfferEverySecond;
    return OfferNever;
}

namespace {

// Packets of drive kept for the measurement: the inputs of the packet just
// exchanged answer the drive that the board stream's response packets lie
// back (the simulated plant's one or two, the board's four output buffers);
// at least this many.
constexpr int32_t PipelineLeast = 4;
// Per sample in a pipeline packet: sine, cosine, drive volts, second output volts.
constexpr int32_t PipeWords = 4;
// Per frame in the alignment history: frequency, sweep frequency, demand,
// second demand; the tolerances, limits and limit lines the frame's
// measurement is checked against (at the frame's frequency and demand).
enum : int32_t {
    HistoryFrequency = 0,
    HistorySweepFrequency = 1,
    HistoryDemand = 2,
    HistorySecondDemand = 3,
    HistoryAcceleration = 4,
    HistoryVelocity = 5,
    HistoryDisplacement = 6,
    HistoryLowerTolerance = 7,
    HistoryUpperTolerance = 8,
    HistoryUpperLines = 9,
    HistoryLowerLines = HistoryUpperLines + SineLineChannels,
    HistoryWords = HistoryLowerLines + SineLineChannels,
};

void StatusSet(SineIO* io, int32_t w, uint32_t v) {
    io->status[w].store(v, std::memory_order_relaxed);
}
void StatusSetFloat(SineIO* io, int32_t w, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    StatusSet(io, w, bits);
}
uint32_t FloatWord(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return bits;
}

// The channel set-up as the thread last took it.
struct ChannelCopy {
    int32_t strategy = 0;
    int32_t limitCheck = 1;
    int32_t holdOff = 0;
    int32_t openLoop = 0;
    int32_t type[SineChannels];
    int32_t conversion[SineChannels];
    float factor[SineChannels];
    float weight[SineLineChannels];
    float secondWeight[SineLineChannels];
    int32_t enable[SineLineChannels];
    int32_t firstReference = -1;   // first channel with a control weight > 0
    int32_t secondReference = -1;  // first other channel with a second weight > 0
};

struct IOState {
    SineIO* io;
    BoardStream stream;
    ClockSyncStream clockStream;
    int32_t n;       // sub-block N
    int32_t frame;   // F
    int32_t blocks;  // M
    double fs;
    double delay;       // D: the response packets of the stream, in samples
    int32_t responsePackets;  // D / N
    int32_t offerMask;
    int32_t unit;

    SineIOConstants k;
    SineFrameTerms t;
    ChannelCopy ch;
    double* window;

    // The drive packets sent, the newest at pipeHead: enough for the
    // response packets (on the board about two seconds of drive).
    float* pipe = nullptr;
    int32_t pipeline = 0;
    int32_t pipeHead = 0;
    int32_t* drive;       // 2N + 1 board words
    float* driveColumn;   // record columns 4 and 5
    float* secondColumn;

    SineRemoteLevels units;  // the other units' last levels (master)
    bool unitsHoldOff = false;  // the combination chose another unit's level above the own
    SineTracker tracker[SineChannels];
    SineTracker driveTracker, secondTracker;
    double level[SineChannels];
    double phase[SineChannels];
    double driveLevel = 0.0, secondLevel = 0.0;
    double ring[SineDelayRing];
    double secondRing[SineDelayRing];
    double phiRing[SineDelayRing];  // the second output's phase per sub-block
    int32_t ringPos = 0;
    double control = 0.0;  // L
    // L and L2 carried to the frequency the drive is made at now: the
    // channels' conversion at that frequency over theirs at the answered
    // one. The level loop acts on these: its gain, learnt on the answered
    // drive, then stands for the drive it makes.
    double loopControl = 0.0, loopSecondControl = 0.0;
    SineLoop loop;
    SineCheckState checks;
    SineSecond second;
    SineSecondParams secondParams;
    double secondControl = 0.0;  // L2
    SineLineScales scales;  // what the limit lines asked for in the last sub-block
    double demandTarget = 0.0;
    // The frames' values for the delay alignment, newest at historyPos.
    double* frameHistory = nullptr;
    int32_t historyFrames = 0;  // k.alignFrames + 1
    int32_t historyPos = 0;
    int32_t historyFilled = 0;  // frames written since the stream started
    // Where the drive that the last measured levels answer lies, in frames
    // before the end of the frame in play, and its frequency.
    double answeredBack = 0.0;
    double answeredFrequency = 0.0;
    double previousFrequency = 0.0;
    double cycles = 0.0;
    uint32_t accumulated = 0;
    int32_t gate = 1;
    int32_t lastOption = 0;
    float scale[2], offset[2];
    double clipLevel;
    double secondClipLevel;
    // The fade of the sweep thread's auxiliary samples: 1 in normal running;
    // on a stop or a fault it falls with the drive's ramp factor to silence,
    // and rises back from the floor at 20 dB/s once the drive is asked to
    // play again. A fault that a worker clears meanwhile (a drive-off with
    // abort and no run) does not bring it back on its own.
    double auxFade = 1.0, auxFadeNext = 1.0;
    bool auxFalling = false;
    double auxRise = 1.0;    // the fade's rise factor per sub-block
    bool auxHeard = false;   // an auxiliary sample other than 0 has played
    uint32_t quiet = 0;      // sub-blocks in a row with nothing above the floor
    bool faultRamp = false;  // a fault's ramp is under way: it runs to silence
    double monitorPeak = 0.0;  // the drive monitor's largest sample of the sub-block, volts
    // After a board restart the inputs answer, for the response packets, the
    // silence the board queued at the restart, and then the drive's ramp
    // from it. The drive rises from that silence on its start ramp (rise
    // rate A) to the amplitude it played before (resumeLevel) and holds it
    // until the response to the ramp's end has come (resumeWait sub-blocks
    // from there, resumeSpan in all), while the level loop keeps its state
    // and the checks wait: a loop or a check acting on the silence or on
    // the ramp's lagging response would wind the drive up or cut it. The
    // lower tolerance waits on (resumeHold sub-blocks at most) until the
    // level is back over it.
    int32_t resumeWait = 0;
    int32_t resumeSpan = 0;
    double resumeSecondLevel = 0.0;  // the second loop's amplitude before (mode 0)
    int32_t resumeHold = 0;
    double resumeLevel = 0.0;

    // The frame in play.
    int32_t slot;
    double f;
    double r;
    bool monitorFlag;
    double lowerTolerance;
};

double ClipLevel(float scale, float offset) {
    double clip = double(CountMaxF) / std::fabs(double(scale)) - std::fabs(double(offset));
    return std::isfinite(clip) && clip > 0.0 ? clip : (std::isfinite(clip) ? 0.0 : double(CountMaxF));
}

void DriveScalesRefresh(IOState* st) {
    DriveScalesRead(st->scale, st->offset);
    st->clipLevel = ClipLevel(st->scale[0], st->offset[0]);
    st->secondClipLevel = ClipLevel(st->scale[1], st->offset[1]);
}

void TakeChannels(IOState* st) {
    SineIO* io = st->io;
    ChannelCopy& c = st->ch;
    c.strategy = io->controlStrategy.load();
    c.limitCheck = io->limitCheck.load();
    c.holdOff = io->lowerHoldOff.load();
    c.openLoop = io->openLoop.load();
    for (int i = 0; i < SineChannels; ++i) {
        c.type[i] = io->measurementType[i].load();
        c.conversion[i] = io->conversionType[i].load();
        c.factor[i] = io->conversionFactor[i].load();
    }
    c.firstReference = c.secondReference = -1;
    for (int j = 0; j < SineLineChannels; ++j) {
        c.weight[j] = io->controlWeight[j].load();
        c.secondWeight[j] = io->secondWeight[j].load();
        c.enable[j] = io->channelEnable[j].load();
        if (c.firstReference < 0 && c.weight[j] > 0.0f) c.firstReference = j;
    }
    for (int j = 0; j < SineLineChannels; ++j)
        if (j != c.firstReference && c.secondWeight[j] > 0.0f) {
            c.secondReference = j;
            break;
        }
}

void ConstantsRefresh(IOState* st) {
    SineIO* io = st->io;
    SineIOConstantsCompute(&st->k, io, st->n, st->fs, st->frame, st->delay, st->historyFrames - 1);
    SineSecondParams& p = st->secondParams;
    p.mode = io->secondMode.load(std::memory_order_relaxed);
    p.phi0 = double(io->secondTargetPhase.load(std::memory_order_relaxed)) * M_PI / 180.0;
    p.phaseGain = io->secondPhaseGain.load(std::memory_order_relaxed);
    p.maximumRate = io->maximumPhaseRate.load(std::memory_order_relaxed);
    p.maximumStep = io->maximumPhaseStep.load(std::memory_order_relaxed);
}

// The measurement and loop state of a fresh start.
void MeasurementClear(IOState* st) {
    for (SineTracker& t : st->tracker) t = SineTracker{};
    st->driveTracker = st->secondTracker = SineTracker{};
    std::fill(std::begin(st->ring), std::end(st->ring), 0.0);
    std::fill(std::begin(st->secondRing), std::end(st->secondRing), 0.0);
    std::fill(std::begin(st->phiRing), std::end(st->phiRing), 0.0);
}

// Each (re)start of the stream: a restart keeps a latched fault, only the
// thread's first start clears it.
void StreamStarted(IOState* st, int restart) {
    SineIO* io = st->io;
    int32_t zero = 0;
    io->resultsReady.compare_exchange_strong(zero, 2);
    io->request.store(0);
    FaultAtStreamStart(restart);
    st->gate = 1;
    st->lastOption = IOThreadOptionWord.load(std::memory_order_relaxed);
    MeasurementClear(st);
    // A restart that cuts into the resumption of an earlier one (a board
    // that loses a period on a busy machine restarts again at once) finds
    // the drive somewhere on its ramp, or still silent: the level to come
    // back to is still the one played before the first.
    const bool resumptionCut = st->resumeWait > 0;
    const double earlierLevel = resumptionCut ? st->resumeLevel : 0.0;
    const double earlierSecondLevel = resumptionCut ? st->resumeSecondLevel : 0.0;
    st->resumeWait = st->resumeHold = st->resumeSpan = 0;
    st->resumeLevel = 0.0;
    if (restart != 0 && st->loop.demand > 0.0 && !st->loop.followMonitor) {
        // The loop's gain and closing stand for the same plant: kept. The
        // drive starts again from the board's silence.
        st->resumeLevel = std::max({st->loop.amplitude, st->loop.smoothed, earlierLevel});
        SineLoop kept = st->loop;
        kept.amplitude = kept.smoothed = 0.0;
        st->loop = kept;
        st->resumeSecondLevel = std::max({st->second.loop.amplitude, st->second.loop.smoothed, earlierSecondLevel});
        const double settle = 0.4 * st->fs / std::max(st->t.bw, 0.1) / double(st->n);
        st->resumeSpan = st->responsePackets + st->k.delaySubBlocks + int32_t(std::ceil(settle)) + st->blocks;
        st->resumeWait = st->resumeSpan;
        st->resumeHold = int32_t(15.0 * st->fs / double(st->n));
    } else {
        st->loop = SineLoop{};
    }
    st->checks = SineCheckState{};
    if (st->resumeWait > 0) {
        // The second loop keeps its state too, its output starts from the
        // silence as the first does.
        st->second.loop.amplitude = st->second.loop.smoothed = 0.0;
    } else {
        st->second = SineSecond{};
    }
    st->secondControl = 0.0;
    st->scales = SineLineScales{};
    // After a board restart the auxiliary output comes back on its rise,
    // as the drive does, rather than at once.
    st->auxFade = st->auxFadeNext = restart != 0 ? 0.0 : 1.0;
    st->auxFalling = false;
    st->auxHeard = false;
    st->quiet = 0;
    st->faultRamp = false;
    st->control = st->loopControl = st->loopSecondControl = 0.0;
    st->driveLevel = st->secondLevel = 0.0;
    for (int c = 0; c < SineChannels; ++c) st->level[c] = st->phase[c] = 0.0;
    st->cycles = 0.0;
    st->accumulated = 0;
    st->previousFrequency = 0.0;
    std::fill_n(st->frameHistory, size_t(HistoryWords) * size_t(st->historyFrames), 0.0);
    st->historyPos = 0;
    st->historyFilled = 0;
    st->answeredBack = 0.0;
    st->answeredFrequency = 0.0;
    std::fill_n(st->pipe, size_t(PipeWords) * size_t(st->n) * size_t(st->pipeline), 0.0f);
}

void FrameBegin(IOState* st) {
    SineIO* io = st->io;
    st->slot = IOSlotCurrent(&io->control);
    SineSlot& s = io->slot[st->slot];
    st->stream.driveWord = &SlotDriveWord[st->slot];
    st->monitorFlag = s.monitorRunning != 0;
    if (st->loop.followMonitor && !st->monitorFlag) {
        st->loop.followMonitor = false;
        st->loop.amplitude = st->loop.smoothed = 0.0;
    }
    double f = s.driveFrequency;
    if (!std::isfinite(f) || f < 0.0) f = 0.0;
    st->f = f;
    SineFrameTermsCompute(&st->t, &st->k, f, st->fs);
    st->r = 1.0;
    if (st->k.gainSlope < 0.0 && st->previousFrequency > 0.0 && f > 0.0)
        st->r = std::clamp(std::pow(f / st->previousFrequency, st->k.gainSlope / double(st->blocks)), 0.999, 1.001);

    if (FaultFlags.load() != 0 || io->rampDownRequest.load(std::memory_order_relaxed) != 0) {
        s.demand = 0.0f;
        s.secondDemand = 0.0f;
    }
    double demand = std::isfinite(s.demand) && s.demand > 0.0f ? double(s.demand) : 0.0;
    double second = std::isfinite(s.secondDemand) && s.secondDemand > 0.0f ? double(s.secondDemand) : 0.0;
    if (st->loop.demand == 0.0 && st->loop.secondDemand == 0.0 && (demand > 0.0 || second > 0.0)) {
        // A start from zero: every filter, the delay ring and the loop begin
        // afresh, the loop open; the lowest level seen stays the one measured
        // without drive.
        MeasurementClear(st);
        double lowest = st->loop.lowest;
        bool monitor = st->loop.followMonitor;
        double amplitude = st->loop.amplitude, smoothed = st->loop.smoothed;
        st->loop = SineLoop{};
        st->loop.lowest = lowest;
        st->loop.followMonitor = monitor;
        st->loop.amplitude = amplitude;
        st->loop.smoothed = smoothed;
        SineSecond& s2 = st->second;
        SineLoop second = SineLoop{};
        second.lowest = s2.loop.lowest;
        second.amplitude = s2.loop.amplitude;
        second.smoothed = s2.loop.smoothed;
        s2.loop = second;
    }
    st->demandTarget = demand;
    st->loop.demandStep = (demand - st->loop.demand) / double(st->blocks);
    st->loop.secondDemand = second;
    st->lowerTolerance = std::isfinite(s.lowerTolerance) ? s.lowerTolerance : 0.0;

    // The frame history for the delay alignment.
    st->historyPos = (st->historyPos + 1) % st->historyFrames;
    st->historyFilled = std::min(st->historyFilled + 1, st->historyFrames);
    double* h = st->frameHistory + size_t(HistoryWords) * size_t(st->historyPos);
    h[HistoryFrequency] = f;
    h[HistorySweepFrequency] = s.sweepFrequency;
    h[HistoryDemand] = demand;
    h[HistorySecondDemand] = second;
    h[HistoryAcceleration] = s.accelerationLimit;
    h[HistoryVelocity] = s.velocityLimit;
    h[HistoryDisplacement] = s.displacementLimit;
    // A frame without a demand has no tolerance to hold (its slot's may
    // still read 0 before the sweep's factors came); no upper tolerance is
    // kept as 1e20, so that a value between two frames never mixes an
    // infinity (or no number) in.
    h[HistoryLowerTolerance] = demand > 0.0 ? st->lowerTolerance : 0.0;
    h[HistoryUpperTolerance] = demand > 0.0 && s.upperTolerance < 1e20f ? double(s.upperTolerance) : 1e20;
    for (int32_t k = 0; k < SineLineChannels; ++k) {
        h[HistoryUpperLines + k] = s.upperLine[k];
        h[HistoryLowerLines + k] = s.lowerLine[k];
    }
}

// A frame value at `back` frames before the end of the frame in play.
double Answered(const IOState* st, double back, int32_t word) {
    return SineHistoryValue(st->frameHistory, HistoryWords, st->historyFrames, st->historyFilled, st->historyPos, word,
                            back);
}

// The row of the frame whose drive lies `back` frames before the end of the
// frame in play (the oldest written when it lies further back).
const double* AnsweredRow(const IOState* st, double back) {
    const int32_t rows = std::max(st->historyFilled, 1);
    const int32_t i = back > 0.0 ? std::min(int32_t(std::floor(back)), rows - 1) : 0;
    const int32_t pos = ((st->historyPos - i) % st->historyFrames + st->historyFrames) % st->historyFrames;
    return st->frameHistory + size_t(HistoryWords) * size_t(pos);
}

void TakeHandOvers(IOState* st, bool* clearing) {
    SineIO* io = st->io;
    if (MailboxTakeBegin(&io->channelMailbox)) {
        TakeChannels(st);
        MailboxTakeEnd(&io->channelMailbox);
    }
    if (MailboxTakeBegin(&io->controlMailbox)) {
        ConstantsRefresh(st);
        MailboxTakeEnd(&io->controlMailbox);
    }
    *clearing = io->clearFaults.load() != 0;
    if (*clearing) {
        FaultReset();
        st->accumulated = 0;
        io->clearFaults.store(0);
    }
    float preset = io->cyclePreset.load(std::memory_order_relaxed);
    if (preset >= 0.0f) {
        st->cycles = preset;
        io->cyclePreset.store(-1.0f, std::memory_order_relaxed);
    }
}

int32_t DriveWord(float v, bool* finite) {
    return ChainDriveCount(v, finite);
}

// The drive packet sent `back` packets before the one of this sub-block.
float* PipePacket(const IOState* st, int32_t back) {
    const int32_t k = (st->pipeHead + st->pipeline - back) % st->pipeline;
    return st->pipe + size_t(PipeWords) * size_t(st->n) * size_t(k);
}

// The drive of sub-block q: the amplitude moves linearly to v, the smoothed
// amplitude follows it, the sine of the slot's frame at that amplitude; the
// pipeline packet keeps the reference and both outputs in volts. With the
// second loop (type 11) the second output is the unit sine turned by phi at
// amplitude A2 (moving to v2); in the balancing modes the first output is
// divided and the second multiplied by the ratio r2.
void Output(IOState* st, int32_t j, double v, double v2, bool secondLoop, uint32_t* bits) {
    const int32_t n = st->n;
    SineSlot& s = st->io->slot[st->slot];
    const float* frame = s.drive + size_t(SineDriveWords) * size_t(j) * size_t(n);
    float* pipe = PipePacket(st, 0);
    SineLoop& lp = st->loop;
    const double a0 = lp.amplitude, sf = lp.smoothing;
    const double step = (v - a0) / double(n);
    double As = lp.smoothed;
    SineSecond& s2 = st->second;
    const int32_t mode = st->secondParams.mode;
    const bool copy = secondLoop && mode != SineSecondPhaseMode && mode != SineSecondBalanceMode &&
                      mode != SineSecondBalanceLevelsMode;
    const bool balance = secondLoop && (mode == SineSecondBalanceMode || mode == SineSecondBalanceLevelsMode);
    // Balancing: the first output plays the amplitude itself (the level
    // control divided it by r2), the second r2 squared times it.
    const double q0 = s2.previousRatio * s2.previousRatio, qStep = (s2.ratio * s2.ratio - q0) / double(n);
    const double b0 = s2.loop.amplitude, bStep = (v2 - b0) / double(n), bf = s2.loop.smoothing;
    double Bs = s2.loop.smoothed;
    // The rotation by phi, moved by p per sample.
    double c = std::cos(s2.phi), sn = std::sin(s2.phi);
    const double cp = std::cos(s2.increment), sp = std::sin(s2.increment);
    for (int32_t i = 0; i < n; ++i) {
        const double A = a0 + step * double(i + 1);
        As += (A - As) * sf;
        const double sine = frame[SineDriveWords * i], cosine = frame[SineDriveWords * i + 1];
        pipe[PipeWords * i] = float(sine);
        pipe[PipeWords * i + 1] = float(cosine);
        double drive = As * sine;
        if (secondLoop) {
            const double t = c * cp - sn * sp;
            sn = sn * cp + c * sp;
            c = t;
            double second;
            if (copy) {
                second = As * (c * sine + sn * cosine);
            } else if (balance) {
                const double q = q0 + qStep * double(i + 1);
                second = As * q * (c * sine + sn * cosine);
            } else {
                const double B = b0 + bStep * double(i + 1);
                Bs += (B - Bs) * bf;
                second = Bs * (c * sine + sn * cosine);
            }
            pipe[PipeWords * i + 3] = float(second);
        }
        pipe[PipeWords * i + 2] = float(drive);
    }
    lp.amplitude = v;
    lp.smoothed = As;
    if (secondLoop) {
        s2.phi = std::remainder(s2.phi + s2.increment * double(n), 2.0 * M_PI);
        s2.previousRatio = s2.ratio;
        if (copy) {
            s2.loop.amplitude = v;
            s2.loop.smoothed = As;
        } else if (balance) {
            s2.loop.amplitude = v * s2.ratio * s2.ratio;
            s2.loop.smoothed = As * s2.ratio * s2.ratio;
        } else {
            s2.loop.amplitude = v2;
            s2.loop.smoothed = Bs;
        }
    }
    st->monitorPeak = 0.0;
    if (lp.followMonitor) {
        DriveMonitorApply(&DriveMonitor, pipe + 2, PipeWords, n);
        *bits |= SineMonitorDrive;
        for (int32_t i = 0; i < n; ++i)
            st->monitorPeak = std::max(st->monitorPeak, double(std::fabs(pipe[PipeWords * i + 2])));
    }
    const int32_t aux = AuxOutput.type.load(std::memory_order_relaxed);
    const double fade0 = st->auxFade, fadeStep = (st->auxFadeNext - fade0) / double(n);
    bool broken = false, secondBroken = false;
    for (int32_t i = 0; i < n; ++i) {
        bool finite = true;
        float d = pipe[PipeWords * i + 2];
        st->drive[2 * i] = DriveWord((d + st->offset[0]) * st->scale[0], &finite);
        if (!finite) {
            broken = true;
            pipe[PipeWords * i + 2] = d = 0.0f;
        }
        // The second output: the second loop, the inverted drive, or the
        // sweep thread's auxiliary sample.
        float second;
        if (secondLoop) {
            second = pipe[PipeWords * i + 3];
        } else if (aux == AuxInvertedDrive) {
            second = -d;
        } else {
            const float sample = frame[SineDriveWords * i + 3];
            if (sample != 0.0f) st->auxHeard = true;
            second = float(double(sample) * (fade0 + fadeStep * double(i + 1)));
        }
        finite = true;
        st->drive[2 * i + 1] = DriveWord((second + st->offset[1]) * st->scale[1], &finite);
        if (!finite) {
            secondBroken = true;
            second = 0.0f;
        }
        pipe[PipeWords * i + 3] = second;
    }
    st->auxFade = st->auxFadeNext;
    if (broken) {
        FaultRaiseNonFinite(0);
        *bits |= SineResponseCeiling;
    }
    if (secondBroken) {
        FaultRaise(SineSecondNonFinite, 0);
        StatBump(StatNonFinite);
    }
}

// The inputs of the packet just exchanged: converted into the slot's arrays
// at sub-block j, measured against the drive that they answer.
void Measure(IOState* st, int32_t j) {
    SineIO* io = st->io;
    const int32_t n = st->n;
    SineSlot& s = io->slot[st->slot];
    float* out[SineChannels];
    for (int c = 0; c < SineChannels; ++c) out[c] = s.input[c] + size_t(j) * size_t(n);
    const int32_t option = IOThreadOptionWord.load(std::memory_order_relaxed);
    if (option != st->lastOption) {
        st->lastOption = option;
        st->gate = 1;
    }
    if (st->gate > 0) {
        --st->gate;
        for (int c = 0; c < SineChannels; ++c) std::memset(out[c], 0, sizeof(float) * size_t(n));
        return;
    }
    ChannelScalingRecord& cs = ChannelScaling;
    InputChannelTerms terms[SineChannels];
    InputTermsLoad(terms);
    ConvertInputs(terms, out[0], out[1], out[2], out[3], st->stream.pairA, st->stream.pairB, n);
    const float* ref = PipePacket(st, st->responsePackets);
    // The inputs answer the drive of a packet sent the response packets
    // before: on the board about two seconds, in which a sweep moves on. The
    // filters take the terms of that drive's frequency, and the levels,
    // which come out of the filters about 0.4 / bw later still, are
    // converted at the frequency of the drive they answer.
    const double back = SineAnsweredBack(j, st->blocks, st->responsePackets);
    SineFrameTerms terms0;
    SineFrameTermsCompute(&terms0, &st->k, Answered(st, back, HistoryFrequency), st->fs);
    const double a = terms0.a, g0 = terms0.g0;
    st->answeredBack = back + st->k.bandwidthFrames / terms0.bw;
    st->answeredFrequency = Answered(st, st->answeredBack, HistoryFrequency);
    for (int c = 0; c < SineChannels; ++c) {
        double level, phase = 0.0;
        if (!(terms[c].dcFactor > 0.0)) {
            double sum = 0.0;
            for (int32_t i = 0; i < n; ++i) sum += out[c][i];
            level = sum / double(n);
        } else {
            cs.offsetTermCopy[c].store(terms[c].offsetTermCopy, std::memory_order_relaxed);
            level = SineTrackBlock(&st->tracker[c], out[c], 1, ref, PipeWords, st->window, n, a, g0, st->ch.type[c],
                                   &phase);
            level = SineConvertLevel(level, st->ch.conversion[c], st->ch.factor[c], st->answeredFrequency);
        }
        st->level[c] = level;
        st->phase[c] = phase;
        io->channelPhase[st->unit * SineChannels + c].store(float(phase), std::memory_order_relaxed);
    }
    double ignored;
    st->driveLevel = SineTrackBlock(&st->driveTracker, ref + 2, PipeWords, ref, PipeWords, st->window, n, a, g0, 1,
                                    &ignored);
    // The remainder of the measurement delay belongs to the second loop,
    // which comes with the auxiliary output types.
    st->secondLevel = SineTrackBlock(&st->secondTracker, ref + 3, PipeWords, ref, PipeWords, st->window, n, a, g0, 1,
                                     &ignored);
    st->ring[st->ringPos] = st->driveLevel;
    st->secondRing[st->ringPos] = st->secondLevel;
    st->phiRing[st->ringPos] = st->second.phi;
    st->ringPos = (st->ringPos + 1) % SineDelayRing;

    // The control levels of both loops. The master takes the other units'
    // weighted channels in (their last levels when the clock-sync lock is
    // busy).
    if (st->unit == 0) {
        SineRemoteLevels now;
        if (SineUnitLevelsRead(&now, 0)) {
            st->units = now;
            // The other units' drive monitors, while this one runs.
            if (DriveMonitor.status.load(std::memory_order_relaxed) != 0)
                for (int u = 1; u < ClockSyncUnitCount; ++u)
                    if (now.reporting[u]) DriveMonitorUnitReport(&DriveMonitor, u, uint32_t(now.flags[u]));
        }
        // The other units' levels answer the same drive as the own ones:
        // the limits at its frequency.
        SineRemoteLimitCheck(&st->units, st->ch.enable, st->ch.weight, st->ch.secondWeight,
                             Answered(st, st->answeredBack, HistoryAcceleration),
                             Answered(st, st->answeredBack, HistoryVelocity),
                             Answered(st, st->answeredBack, HistoryDisplacement));
    }
    SineControlLevels levels;
    SineControlLevelsCombine(st->level, st->ch.weight, st->ch.secondWeight, st->unit, st->ch.strategy, &st->units,
                             &levels);
    st->unitsHoldOff = levels.holdOff;
    if (st->loop.followMonitor) {
        st->control = st->secondControl = 1.0;
    } else if (st->ch.openLoop != 0) {
        st->control = st->driveLevel;
        st->secondControl = st->secondLevel;
    } else {
        st->control = levels.first;
        st->secondControl = levels.second;
    }
    st->loopControl = st->control;
    st->loopSecondControl = st->secondControl;
    if (!st->loop.followMonitor && st->ch.openLoop == 0 && st->answeredFrequency > 0.0 &&
        st->answeredFrequency != st->f) {
        double now[SineChannels];
        for (int c = 0; c < SineChannels; ++c)
            now[c] = SineConvertLevel(st->level[c], st->ch.conversion[c], 1.0, st->f / st->answeredFrequency);
        SineControlLevels carried;
        SineControlLevelsCombine(now, st->ch.weight, st->ch.secondWeight, st->unit, st->ch.strategy, &st->units,
                                 &carried);
        st->loopControl = carried.first;
        st->loopSecondControl = carried.second;
    }
}

int32_t DelayedPosition(const IOState* st) {
    int32_t pos = st->ringPos - 1 - st->k.delaySubBlocks;
    while (pos < 0) pos += SineDelayRing;
    return pos;
}

double DelayedDrive(const IOState* st) {
    return st->ring[DelayedPosition(st)];
}

// A reference channel's level and phase (this unit's channels only).
void ReferenceChannel(const IOState* st, int32_t k, double* level, double* phase) {
    const int32_t c = k - st->unit * SineChannels;
    if (k < 0 || c < 0 || c >= SineChannels) {
        *level = 0.0;
        *phase = 0.0;
        return;
    }
    *level = st->level[c];
    *phase = st->phase[c];
}

// What the second loop's phase rule sees in this sub-block.
void SecondInputs(const IOState* st, SineSecondInputs* out) {
    const SineSecond& s2 = st->second;
    SineSecondInputs& in = *out;
    in.frequency = st->f;
    in.fs = st->fs;
    in.n = st->n;
    in.closed = s2.loop.closed;
    in.demand = s2.loop.demand;
    ReferenceChannel(st, st->ch.firstReference, &in.firstLevel, &in.firstPhase);
    ReferenceChannel(st, st->ch.secondReference, &in.secondLevel, &in.secondPhase);
    const int32_t pos = DelayedPosition(st);
    in.firstDrive = st->ring[pos];
    in.secondDrive = st->secondRing[pos];
    in.secondOutputPhase = st->phiRing[pos];
    in.firstClosed = st->loop.closed;
    in.firstGain = st->loop.gain;
    in.gainLow = st->k.maximumGain * 1e-10;
    in.driveFloor = st->k.driveFloor;
    in.alpha2 = st->t.alpha2;
    in.upFactor = st->k.upA;
    in.fallFactor = st->k.dnA;
}

// The balancing modes' sub-block, before the level control: the phase rule
// and the ratio r2 that the level control divides the first output by.
void BalanceStep(IOState* st, bool rampDown) {
    SineSecondInputs in;
    SecondInputs(st, &in);
    in.rampDown = rampDown;
    in.silent = st->loop.amplitude < LevelFloor && st->loop.smoothed < LevelFloor;
    SineSecondPhaseStep(&st->second, &st->secondParams, &in);
}

// The other modes' sub-block: the phase rule, and the second amplitude's
// target v2 (its own level loop in mode 0; the first's amplitude in the copy).
double SecondLoop(IOState* st, double v, bool faults, const SineLevelInputs* first) {
    SineSecond& s2 = st->second;
    const SineSecondParams& prm = st->secondParams;
    SineSecondInputs in;
    SecondInputs(st, &in);
    SineSecondPhaseStep(&s2, &prm, &in);
    if (prm.mode != SineSecondPhaseMode) return v;

    // Mode 0: the second amplitude by its own level loop on L2.
    SineLoop& lp2 = s2.loop;
    const double e = st->loop.demand, L = st->loopControl;
    lp2.demand = faults ? 0.0 : st->loop.secondDemand;
    SineLevelInputs in2 = *first;
    in2.control = st->loopSecondControl;
    in2.measuredDrive = in.secondDrive;
    SineSlot& slot = st->io->slot[st->slot];
    in2.lowerTolerance = std::isfinite(slot.secondLowerTolerance) ? slot.secondLowerTolerance : 0.0;
    in2.clipLevel = st->secondClipLevel;
    in2.lowerBound = st->scales.lowerActive ? st->loopSecondControl * st->scales.lower : 0.0;
    in2.upperBound = st->scales.upperActive ? st->loopSecondControl * st->scales.upper : 0.0;
    // While the first loop is short of its demand the second one may not run
    // ahead of it by more than half.
    if (e > 0.0 && e < L) {
        double bound = 1.5 * (e / L) * st->loopSecondControl;
        if (bound > 0.0 && (in2.upperBound <= 0.0 || bound < in2.upperBound)) in2.upperBound = bound;
    }
    SineFrameTerms t2 = st->t;
    t2.alpha = t2.alpha2;
    lp2.holdOff = false;
    uint32_t ignored = 0;
    bool nonFinite = false;
    double v2 = SineLevelControl(&lp2, &st->k, &t2, &in2, &ignored, &nonFinite);
    if (lp2.holdOff) st->loop.holdOff = true;
    if (nonFinite) {
        FaultRaise(SineSecondNonFinite, 0);
        StatBump(StatNonFinite);
    }
    // The level control answers a number (a broken control level ramps it
    // down, as the latch then does): no cut of the second output here.
    return std::isfinite(v2) ? v2 : 0.0;
}

void Record(IOState* st, int32_t j) {
    const int32_t n = st->n;
    SineSlot& s = st->io->slot[st->slot];
    const float* ref = PipePacket(st, st->responsePackets);
    for (int32_t i = 0; i < n; ++i) {
        st->driveColumn[i] = ref[PipeWords * i + 2];
        st->secondColumn[i] = ref[PipeWords * i + 3];
    }
    const float* columns[RecordColumns];
    for (int c = 0; c < SineChannels; ++c) columns[c] = s.input[c] + size_t(j) * size_t(n);
    columns[4] = st->driveColumn;
    columns[5] = st->secondColumn;
    uint32_t ticks = st->stream.StreamTicks - uint32_t(st->stream.ticksPerPacket);
    RecordPut(&DataServer, columns, RecordStampToMaster(&st->clockStream, ticks));
}

// The checks after the measurement. Any fault takes the demands to 0 at
// once: the drive ramps down at fall rate B and the sweep thread holds.
void Checks(IOState* st) {
    SineIO* io = st->io;
    SineSlot& s = io->slot[st->slot];
    SineCheckInputs in;
    in.unit = st->unit;
    // The limits and lines that scale with the frequency, at the frequency
    // of the drive that the levels answer.
    const double* answered = AnsweredRow(st, st->answeredBack);
    for (int c = 0; c < SineChannels; ++c) {
        const int32_t k = st->unit * SineChannels + c;
        in.level[c] = st->level[c];
        in.enabled[c] = st->ch.enable[k] != 0;
        in.upperKind[c] = io->upperLineKind[k].load(std::memory_order_acquire);
        in.lowerKind[c] = io->lowerLineKind[k].load(std::memory_order_acquire);
        in.upperLine[c] = answered[HistoryUpperLines + k];
        in.lowerLine[c] = answered[HistoryLowerLines + k];
    }
    in.control = st->control;
    // The check runs while there is a demand now (a stop or a fault ends it
    // at once); the level is judged against the tolerances of the demand
    // its drive was made for. On the board that drive left two seconds
    // before, and a demand that moves along the sweep (a slope over the
    // frequency, a step to the next point, a set point) would otherwise
    // have the level read short of or over a demand it has not yet met.
    in.demand = std::isfinite(s.demand) ? double(s.demand) : 0.0;
    in.lowerTolerance = Answered(st, st->answeredBack, HistoryLowerTolerance);
    in.upperTolerance = Answered(st, st->answeredBack, HistoryUpperTolerance);
    in.accelerationLimit = Answered(st, st->answeredBack, HistoryAcceleration);
    in.velocityLimit = Answered(st, st->answeredBack, HistoryVelocity);
    in.displacementLimit = Answered(st, st->answeredBack, HistoryDisplacement);
    in.limitCheck = st->ch.limitCheck != 0;
    in.monitorRunning = st->monitorFlag || st->loop.followMonitor;
    in.holdOff = st->loop.holdOff || st->second.loop.holdOff || st->ch.holdOff != 0 || st->unitsHoldOff ||
                 st->resumeHold > 0;
    uint32_t bits = 0;
    SineFaultChecks(&st->checks, &in, &bits, &st->scales);
    if (st->unit == 0) {
        // The other units' channels against the lines of their global
        // channels; their targets join the master's.
        int32_t upperKind[SineLineChannels], lowerKind[SineLineChannels];
        for (int k = 0; k < SineLineChannels; ++k) {
            upperKind[k] = io->upperLineKind[k].load(std::memory_order_acquire);
            lowerKind[k] = io->lowerLineKind[k].load(std::memory_order_acquire);
        }
        float upperLine[SineLineChannels], lowerLine[SineLineChannels];
        for (int k = 0; k < SineLineChannels; ++k) {
            upperLine[k] = float(answered[HistoryUpperLines + k]);
            lowerLine[k] = float(answered[HistoryLowerLines + k]);
        }
        SineRemoteLineChecks(&st->units, upperKind, lowerKind, upperLine, lowerLine, in.holdOff, &st->scales);
    }
    if (bits != 0) SlotDriveWord[st->slot].fetch_or(bits);
    if (FaultFlags.load() != 0) {
        s.demand = 0.0f;
        s.secondDemand = 0.0f;
        st->demandTarget = 0.0;
        st->loop.demandStep = 0.0;
        st->loop.demand = 0.0;
        st->loop.secondDemand = 0.0;
    }
}

void StatusWords(IOState* st, bool clearing) {
    SineIO* io = st->io;
    const int32_t k = st->slot;
    if (clearing) {
        for (int w = SineStatusDriveWord; w <= SineStatusFaultChannel; ++w) StatusSet(io, w, 0);
        return;
    }
    StatusSet(io, SineStatusDriveWord, SlotDriveWord[k].load());
    StatusSet(io, SineStatusEventWord, SlotEventWord[k].load());
    StatusSet(io, SineStatusAccumulated, st->accumulated);
    StatusSet(io, SineStatusFaultFlags, FaultFlags.load());
    StatusSet(io, SineStatusFaultChannel, uint32_t(FaultChannel.load()));
}

void SubBlock(IOState* st, int32_t j) {
    SineIO* io = st->io;
    IOSubBlockDone(&io->control, j, st->offerMask);
    bool clearing = false;
    TakeHandOvers(st, &clearing);

    SineLoop& lp = st->loop;
    const bool rampDown = io->rampDownRequest.load(std::memory_order_relaxed) != 0;
    if (rampDown) {
        st->demandTarget = 0.0;
        lp.demandStep = 0.0;
        lp.demand = 0.0;
    } else {
        lp.demand = j == st->blocks - 1 ? st->demandTarget : lp.demand + lp.demandStep;
        if (!(lp.demand > 0.0)) lp.demand = 0.0;
    }
    SineLevelInputs in;
    in.control = st->loopControl;
    in.measuredDrive = DelayedDrive(st);
    in.lowerTolerance = st->lowerTolerance;
    // A fault's ramp once begun runs to silence at fall rate B: a
    // clear-faults, or a worker's clear, takes the latch away, never the
    // ramp. Only then does the level control take the drive up again. (A
    // fall rate B so slow that its factor rounds to 1 leaves no ramp to
    // finish; a B of 0 falls at the stop's rate.)
    const bool faulted = FaultFlags.load() != 0;
    if (faulted)
        st->faultRamp = true;
    else if (!(st->k.dnB < 1.0))
        st->faultRamp = false;
    in.faults = faulted || st->faultRamp || rampDown;
    in.openLoop = st->ch.openLoop != 0;
    // Under a stop the drive goes to nothing: a monitor that came up
    // meanwhile is not followed.
    in.monitorRunning = st->monitorFlag && !rampDown;
    in.clipLevel = st->clipLevel;
    in.frequencyFactor = st->r;
    // The limit lines' targets from the last measurement: only lines that
    // pull count, so a line the level has not reached leaves the demand alone.
    if (st->scales.lowerActive) in.lowerBound = st->loopControl * st->scales.lower;
    if (st->scales.upperActive) in.upperBound = st->loopControl * st->scales.upper;
    lp.holdOff = false;
    const bool secondLoop = AuxOutput.type.load(std::memory_order_relaxed) == AuxSecondLoop;
    const int32_t secondMode = st->secondParams.mode;
    const bool balance =
        secondLoop && (secondMode == SineSecondBalanceMode || secondMode == SineSecondBalanceLevelsMode);
    const bool resuming =
        st->resumeWait > 0 && !in.faults && lp.demand > 0.0 && !in.monitorRunning && !lp.followMonitor;
    const double up = st->k.upA > 1.0 ? st->k.upA : 1e30;
    // While resuming the balancing ratio stays where it was: the inputs
    // answer the silence.
    if (balance && !resuming) BalanceStep(st, in.faults || !(lp.demand > 0.0));
    uint32_t bits = 0;
    bool nonFinite = false;
    double v;
    if (balance) {
        in.outputRatio = st->second.ratio;
        in.secondClipLevel = st->secondClipLevel;
    }
    if (resuming) {
        // The start ramp after a restart: from the floor at rise rate A to
        // the amplitude played before (at once where no rise rate is set),
        // under the ceilings the level control keeps.
        v = std::min(std::max(lp.amplitude, double(LevelFloor)) * up, st->resumeLevel);
        if (st->k.maximumDrive > 0.0) v = std::min(v, st->k.maximumDrive);
        v = std::min(v, st->clipLevel);
        if (v < st->resumeLevel) {
            bits |= SineRateLimited;
            st->resumeWait = st->resumeSpan + 1;  // counted from the ramp's end
        }
        lp.smoothing = 1.0;
    } else {
        if (st->resumeWait > 0) st->resumeWait = 0;  // a fault or a stop ends the resumption
        v = SineLevelControl(&lp, &st->k, &st->t, &in, &bits, &nonFinite);
    }
    if (nonFinite) FaultRaise(FaultNonFinite, 0);
    if (v == 0.0) st->faultRamp = false;
    double v2 = 0.0;
    if (secondLoop && resuming) st->second.increment = 0.0;
    if (secondLoop && !balance && resuming) {
        // The second output ramps back as the first; its phase stays.
        if (st->secondParams.mode == SineSecondPhaseMode) {
            v2 = std::min(std::max(st->second.loop.amplitude, double(LevelFloor)) * up, st->resumeSecondLevel);
            v2 = std::min(v2, st->secondClipLevel);
            if (v2 < st->resumeSecondLevel) st->resumeWait = st->resumeSpan + 1;
        } else {
            v2 = v;
        }
    } else if (secondLoop && !balance) {
        v2 = SecondLoop(st, v, in.faults, &in);
    }
    // The auxiliary samples fade with the drive's ramp on a stop or fault.
    if (in.faults) st->auxFalling = true;
    else if (lp.demand > 0.0) st->auxFalling = false;
    if (st->auxFalling) {
        st->auxFadeNext = st->auxFade * st->k.dnB;
        if (!(st->auxFadeNext >= LevelFloor)) st->auxFadeNext = 0.0;
    } else {
        st->auxFadeNext = st->auxFade < 1.0 ? std::min(std::max(st->auxFade, double(LevelFloor)) * st->auxRise, 1.0)
                                            : 1.0;
    }
    Output(st, j, v, v2, secondLoop, &bits);
    // What plays at the end of the sub-block, for the stop's wait: the
    // largest amplitude of both outputs (the monitor's noise while it plays).
    double played = lp.followMonitor ? st->monitorPeak : std::max(lp.amplitude, lp.smoothed);
    if (secondLoop) played = std::max({played, st->second.loop.amplitude, st->second.loop.smoothed});
    if (st->auxHeard) played = std::max(played, st->auxFade);
    st->quiet = played <= LevelFloor ? st->quiet + 1 : 0;
    io->playedAmplitude.store(float(played), std::memory_order_relaxed);
    io->quietSubBlocks.store(st->quiet, std::memory_order_relaxed);
    io->subBlocksPlayed.fetch_add(1, std::memory_order_release);
    std::atomic<uint32_t>& word = SlotDriveWord[st->slot];
    if (FaultFlags.load() == 0 && !st->faultRamp && v > 0.0) bits |= DriveOn;
    if (bits != 0) word.fetch_or(bits);

    BoardReadPacket(&st->stream);
    BoardWritePacket(&st->stream, st->drive);
    BoardPacketDone(&st->stream);

    // A board that has reported a fault restarts at the frame's end; until
    // then its inputs are not the plant's answer (a take that failed leaves
    // the packet silent): measured, they would wind the level loop up, and
    // the lower tolerance would abort on them.
    const bool boardFailed = st->stream.failure != 0;
    if (!boardFailed) Measure(st, j);
    if (boardFailed) {
        st->scales = SineLineScales{};
    } else if (st->resumeWait > 0) {
        // The inputs still answer the silence queued at the restart: nothing
        // to check, no limit line to follow.
        --st->resumeWait;
        st->scales = SineLineScales{};
    } else {
        if (st->resumeHold > 0 &&
            (--st->resumeHold == 0 || !(st->control < Answered(st, st->answeredBack, HistoryLowerTolerance))))
            st->resumeHold = 0;
        Checks(st);
    }
    if (lp.followMonitor || DriveMonitor.status.load(std::memory_order_relaxed) != 0) {
        SineSlot& s = io->slot[st->slot];
        const float* channels[4];
        for (int c = 0; c < 4; ++c) channels[c] = s.input[c];
        DriveMonitorCheckInputs(&DriveMonitor, lp.followMonitor ? 1 : 0, channels, j * st->n, st->n);
    }
    st->cycles += st->f * double(st->n) / st->fs;
    st->accumulated |= word.load();
    StatusWords(st, clearing);
    Record(st, j);
    st->pipeHead = (st->pipeHead + 1) % st->pipeline;
}

void HistoryRecord(IOState* st, uint32_t rec[SineHistoryWords], int32_t stamp) {
    // The frames' values as the measurement sees them (word: 0 frequency,
    // 1 sweep frequency, 2 demand, 3 second demand).
    auto at = [st](int32_t back, int32_t word) {
        const int32_t pos = ((st->historyPos - back) % st->historyFrames + st->historyFrames) % st->historyFrames;
        return st->frameHistory[size_t(HistoryWords) * size_t(pos) + size_t(word)];
    };
    auto aligned = [st, at](int32_t word) {
        const int32_t newer = std::min(st->t.alignNewer, st->historyFrames - 2);
        return float(st->t.alignOlderWeight * at(newer + 1, word) + st->t.alignNewerWeight * at(newer, word));
    };
    const SineLoop& lp = st->loop;
    const float demand = aligned(2);
    rec[0] = uint32_t(stamp);
    rec[1] = FloatWord(aligned(0));
    rec[2] = FloatWord(aligned(1));
    rec[3] = FloatWord(float(lp.amplitude));
    rec[4] = FloatWord(float(lp.gain));
    float ratio = lp.amplitude > 0.0 && lp.gain * demand > 0.0 ? float(lp.amplitude / (lp.gain * demand)) : 1.0f;
    rec[5] = FloatWord(ratio);
    rec[6] = FloatWord(demand);
    rec[7] = FloatWord(float(st->control));
    // The second loop.
    const SineSecond& s2 = st->second;
    const float secondDemand = aligned(3);
    rec[8] = FloatWord(float(s2.loop.amplitude));
    rec[9] = FloatWord(float(s2.phi));
    rec[10] = FloatWord(float(s2.loop.gain));
    float secondRatio = s2.loop.gain > 0.0 && secondDemand > 0.0f
                            ? float(s2.loop.amplitude / (s2.loop.gain * double(secondDemand)))
                            : 1.0f;
    rec[11] = FloatWord(secondRatio);
    rec[12] = FloatWord(secondDemand);
    rec[13] = FloatWord(float(st->secondControl));
    for (int c = 0; c < SineChannels; ++c) {
        rec[14 + c] = FloatWord(float(st->level[c]));
        rec[18 + c] = FloatWord(float(st->phase[c]));
    }
    // A unit that follows a master shows its clock figures in place of the
    // first channel levels.
    float figures[4];
    if (ClockSyncFigures(&ClockSync, st->unit, figures))
        for (int c = 0; c < 4; ++c) rec[14 + c] = FloatWord(figures[c]);
}

void FrameEnd(IOState* st) {
    SineIO* io = st->io;
    const int32_t k = st->slot;
    uint32_t frameTicks = uint32_t(st->stream.ticksPerPacket) * uint32_t(st->blocks);
    int32_t stamp = int32_t(RecordStampToMaster(&st->clockStream, st->stream.StreamTicks - frameTicks));
    if (stamp == 0) stamp = 1;
    io->publishedStamp[k].store(stamp, std::memory_order_relaxed);
    io->publishedControlLevel[k].store(float(st->control), std::memory_order_relaxed);
    io->publishedDriveLevel[k].store(float(st->loop.amplitude), std::memory_order_relaxed);
    io->publishedLoopGain[k].store(float(st->loop.gain), std::memory_order_relaxed);
    SineUnitPublishMeasurements(st->level, st->phase);
    for (int c = 0; c < SineChannels; ++c)
        io->publishedChannelLevel[k][c].store(float(st->level[c]), std::memory_order_relaxed);
    st->previousFrequency = st->f;

    if (MutexTryLock(&io->statusMutex) == LockBusy) return;
    uint32_t rec[SineHistoryWords];
    HistoryRecord(st, rec, stamp);
    StatusSetFloat(io, SineStatusCycles, float(st->cycles));
    StatusSet(io, SineStatusBacklog,
              uint32_t(RecordBacklog(&DataServer) * DataServer.RecordPacketLength.load(std::memory_order_relaxed)));
    StatusSet(io, SineStatusBiasStates, uint32_t(InputBias.lineStates.load(std::memory_order_relaxed)));
    for (int i = 0; i < BiasLines; ++i)
        StatusSetFloat(io, SineStatusBiasLevels + i, InputBias.lineLevels[i].load(std::memory_order_relaxed));
    const ChannelScalingRecord& cs = ChannelScaling;
    for (int c = 0; c < SineChannels; ++c) {
        double dc = cs.offsetTermCopy[c].load(std::memory_order_relaxed) / cs.euScale[c].load(std::memory_order_relaxed) -
                    (double(cs.calibrationOffset[c].load(std::memory_order_relaxed)) +
                     double(cs.userOffset[c].load(std::memory_order_relaxed)));
        StatusSetFloat(io, SineStatusDC + c, float(dc));
    }
    SineHistoryStep(io, rec);
    MutexUnlock(&io->statusMutex);
}

void Stream(IOState* st) {
    ThreadControl* tc = &st->io->control.thread;
    ModeStreamRun(
        &st->io->control, &st->stream,
        [st] {
            DriveScalesRefresh(st);
            StreamStarted(st, 1);
        },
        [st, tc] {
            FrameBegin(st);
            for (int32_t j = 0; j < st->blocks && ThreadShouldRun(tc); ++j) SubBlock(st, j);
            FrameEnd(st);
        });
}

void IOStateFree(IOState* st) {
    std::free(st->pipe);
    st->pipe = nullptr;
    std::free(st->frameHistory);
    st->frameHistory = nullptr;
    std::free(st->drive);
    std::free(st->driveColumn);
    std::free(st->secondColumn);
    std::free(st->window);
    BoardStreamFree(&st->stream);
}

}  // namespace

int StartSineIOThread(SineIO* io) {
    io->maximumGain.store(0.0f);
    io->driveFloor.store(0.0f);
    io->maximumDrive.store(0.0f);
    io->firstCeiling.store(0.0f);
    io->secondCeiling.store(0.0f);
    io->riseRateA.store(0.0f);
    io->riseRateB.store(0.0f);
    io->fallRateA.store(0.0f);
    // fall rate B keeps the value it had: a stop raises it for the ramp-down.
    io->controlLaw.store(0);
    io->averagingCycles.store(10.0f);
    io->averagingTime.store(100.0f);
    io->secondCycles.store(10.0f);
    io->secondTimeConstant.store(100.0f);
    io->proportional.store(0.0f);
    io->gainSlope.store(0.0f);
    io->measurementDelay.store(0.0f);
    io->bandwidthFraction.store(0.1f);
    io->bandwidthCap.store(100.0f);
    io->cyclePreset.store(-1.0f);
    io->clearFaults.store(0);
    io->rampDownRequest.store(0);
    io->playedAmplitude.store(0.0f);
    io->subBlocksPlayed.store(0);
    io->quietSubBlocks.store(0);
    io->drainSubBlocks.store(0);
    io->resultsReady.store(0);
    for (auto& r : io->results) r.store(0.0f);
    for (int c = 0; c < SineChannels; ++c) {
        io->measurementType[c].store(1);
        io->conversionType[c].store(0);
        io->conversionFactor[c].store(1.0f);
    }
    for (int j = 0; j < SineLineChannels; ++j) {
        io->channelEnable[j].store(0);
        io->controlWeight[j].store(j == 0 ? 1.0f : 0.0f);
        io->secondWeight[j].store(j == 1 ? 1.0f : 0.0f);
    }
    io->limitCheck.store(1);
    io->lowerHoldOff.store(0);
    io->openLoop.store(0);
    io->controlStrategy.store(0);

    MutexLock(&io->statusMutex);
    for (auto& w : io->status) w.store(0);
    io->historyCount = 0;
    std::memset(io->history, 0, sizeof io->history);
    io->historyInterval = 1;
    io->historyFrames = 0;
    io->status[SineStatusBiasStates].store(uint32_t(InputBias.lineStates.load()));
    for (int i = 0; i < BiasLines; ++i) io->status[SineStatusBiasLevels + i].store(FloatWord(InputBias.lineLevels[i].load()));
    MutexUnlock(&io->statusMutex);
    for (int k = 0; k < 2; ++k) {
        io->publishedStamp[k].store(0);
        io->publishedControlLevel[k].store(0.0f);
        io->publishedDriveLevel[k].store(0.0f);
        io->publishedLoopGain[k].store(0.0f);
        for (auto& l : io->publishedChannelLevel[k]) l.store(0.0f);
    }
    for (auto& p : io->channelPhase) p.store(0.0f);

    MailboxInit(&io->controlMailbox);
    MailboxInit(&io->channelMailbox);
    ThreadStartOptions how{io->ioProcedure != nullptr ? io->ioProcedure : SineIOThread, Build.ioPriority,
                        SineIOStartExitCode, SineIOStartExitCode, ThreadStartLimitSeconds};
    how.outputOwner = OutputSine;
    return ThreadStart(&io->control.thread, io, &how);
}

int StopSineIOThread(SineIO* io) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatSineIOStopTimeout;
    stop.releaseSlots = &io->control;
    return ThreadStop(&io->control.thread, &stop);
}

void* SineIOThread(void* record) {
    SineIO* io = static_cast<SineIO*>(record);
    ThreadControl* tc = &io->control.thread;
    ThreadStartBegin(tc);

    IOState* st = new IOState();
    st->io = io;
    int32_t n = io->blockLength.load();
    while (n > MaxBlockLength) n /= 2;
    if (n < 1) n = 1;
    io->blockLength.store(n);
    st->n = n;
    st->frame = io->frameLength.load();
    st->blocks = std::max(st->frame / n, 1);
    RecordGeometry(&DataServer, n, "RecordPacketLength=%d, Min=%d\n");
    st->drive = AllocInt(2 * n + 1);
    st->driveColumn = AllocFloat(n);
    st->secondColumn = AllocFloat(n);
    st->window = AllocDouble(n);
    SineWindow(st->window, n);
    TakeChannels(st);

    BoardStreamInit(&st->stream, &tc->ThreadState, ThreadStopRequested);
    double request = io->sampleRate.load();
    // The board build snaps and caps the rate itself; the short-packet rule
    // needs the rate before the simulated plant's pipeline is chosen.
    double expected = std::min(request, BoardTypeFlag.load() != 0 ? 52083.29 : 108000.0);
    double delay;
    SineOfferMask(expected, n, st->blocks, BoardTypeFlag.load() != 0, &delay);
    st->stream.simTwoStage = delay > double(n);
    st->stream.simWaveBuffers = 64;  // the whole sound-output ring, as the system check
    st->stream.driveWord = &SlotDriveWord[0];
    if (!BoardStart(&st->stream, request, n, st->frame)) {
        IOStateFree(st);
        delete st;
        ThreadStartReport(tc, 0);
        return nullptr;
    }
    ClockSyncStreamStart(&st->clockStream, &ClockSync, TimeMicros());
    st->fs = SampleRate.load();
    io->sampleRate.store(st->fs);
    io->sampleRateCopy.store(st->fs);
    double ticksPerSample = StreamTickRate / BoardRate.load();
    RecordSetRates(&DataServer, st->fs, ticksPerSample, ticksPerSample);
    BoardClockPublish(io->clockResults, st->stream.clock, st->stream.clock.fifth);
    st->offerMask = SineOfferMask(st->fs, n, st->blocks, BoardTypeFlag.load() != 0, &st->delay);
    if (Build.simulation && (st->delay > double(n)) != st->stream.simTwoStage) {
        // The rate came out on the other side of the rule: the plant's
        // pipeline follows the delay the measurement uses.
        st->stream.simTwoStage = st->delay > double(n);
    }
    // D: the inputs answer the drive the stream's response packets back.
    // On the simulated board these are the plant's one or two packets, which
    // follow the short-packet rule's D; on the board they are its queued
    // output buffers, which take the place of that rule's sub-blocks. w13
    // adds the plant's own delay beyond them.
    const double ruleDelay = st->delay;
    st->responsePackets = std::max(BoardResponsePackets(&st->stream), 1);
    st->delay = double(st->responsePackets) * double(n);
    st->pipeline = std::max(PipelineLeast, st->responsePackets + 1);
    st->pipe = AllocFloat(PipeWords * n * st->pipeline);
    // The frame history reaches two frames beyond the part of D the rule
    // does not count.
    st->historyFrames = 3 + int32_t(std::ceil(std::max(st->delay - ruleDelay, 0.0) / double(st->frame)));
    st->frameHistory = AllocDouble(HistoryWords * st->historyFrames);
    io->ioDelay.store(st->delay);
    io->drainSubBlocks.store(uint32_t(BoardDrainPackets(&st->stream)));
    st->unit = std::clamp(int32_t(ClockSync.ownIndex.load()), 0, SineLineChannels / SineChannels - 1);
    DriveMonitor.unit.store(st->unit, std::memory_order_relaxed);
    DriveScalesRefresh(st);
    ConstantsRefresh(st);
    st->auxRise = std::pow(1.12201845430196, 20.0 * double(n) / st->fs);  // 20 dB/s
    StreamStarted(st, 0);
    ThreadStartReport(tc, 1);

    Stream(st);

    ModeStreamEnd(&io->control, &st->stream, false);
    IOStateFree(st);
    delete st;
    ThreadEnd(tc);
    return nullptr;
}

// The system check's I/O thread: streams the board, ramps the drive level in
// dB/s towards the frame's target, sends the test sine at that level, measures
// each input channel's amplitude and phase at the test frequency with a pair
// of tracking filters, checks the limits, writes record packets and keeps the
// status record.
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
#include "dsp/InputConversion.h"
#include "dsp/TableOscillator.h"
#include "modes/chain/Chain.h"
#include "modes/ModeStream.h"
#include "modes/syscheck/Syscheck.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

SyscheckIO SyscheckIORecord;

// ---------------------------------------------------------------------------
// Status record

void StatusSetFloat(SyscheckIO* io, int32_t w, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    io->status[w].store(bits, std::memory_order_relaxed);
}

float StatusFloat(const SyscheckIO* io, int32_t w) {
    uint32_t bits = io->status[w].load(std::memory_order_relaxed);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

void StatusSerialise(const SyscheckIO* io, void* out) {
    uint8_t* p = static_cast<uint8_t*>(out);
    for (int32_t w = 0; w < SyscheckStatusWords; ++w) PutU32(p + 4 * w, io->status[w].load(std::memory_order_relaxed));
}

int32_t SyscheckRecordPacketLength() {
    return DataServer.RecordPacketLength.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Arithmetic

namespace {

constexpr double UpDecibel = 1.12201845430196;    // +1 dB in amplitude
constexpr double DownDecibel = 0.89125093813375;  // -1 dB

float RateOrZero(float r) {
    return std::isfinite(r) && r > 0.0f ? r : 0.0f;
}

// The stop's ramp, the fall of every ramp that the host's rates would hold
// or cut: a fault, an amplitude of 0 or a lowered one.
constexpr double StopFallRate = 40.0;

}  // namespace

SyscheckRamp SyscheckRampFactors(float upRate, float downRate, int32_t blockLength, double rate) {
    double tp = double(blockLength) / rate;
    SyscheckRamp r;
    r.up = float(std::pow(UpDecibel, tp * double(RateOrZero(upRate))));
    if (!std::isfinite(r.up)) r.up = 1.0f;
    // A down-rate left at 0, negative or not a number would hold the level
    // under a fault; an up-rate of 0 would let a lowered amplitude cut the
    // level by a tenth a packet. Either falls at the stop's rate instead; a
    // positive rate stands, however slow.
    const float stop = float(std::pow(DownDecibel, tp * StopFallRate));
    r.down = RateOrZero(downRate) > 0.0f ? float(std::pow(DownDecibel, tp * double(downRate))) : stop;
    if (!(r.down <= 1.0f)) r.down = stop;
    r.fall = r.up > 1.0f ? 1.0f / r.up : stop;
    return r;
}

float SyscheckClipLevel(float scale) {
    float clip = CountMaxF / std::fabs(scale);
    // No scale at all gives no level that reaches full scale.
    return std::isfinite(clip) ? clip : CountMaxF;
}

float SyscheckNextLevel(float level, float target, bool faulted, const SyscheckRamp& r, bool* rateLimited) {
    *rateLimited = false;
    // An infinite target would take the level to infinity, where no down
    // factor brings it back: like a target that is not a number, it is none.
    if (faulted || !(target > 0.0f) || !std::isfinite(target))
        return level >= LevelFloor ? level * r.down : 0.0f;
    float n;
    if (level <= LevelFloor) {
        n = std::min(target, LevelFloor * r.up);
    } else {
        n = target;
        if (level * r.up < target) {
            n = level * r.up;
            *rateLimited = true;
        }
    }
    if (n < level * r.fall) {
        n = level * r.fall;
        *rateLimited = true;
    }
    return n;
}

TrackingCoefficients SyscheckTrackingCoefficients(double frequency, float relativeBandwidth,
                                                  float maximumBandwidth, double rate) {
    double relative = relativeBandwidth;
    if (!(relative >= 0.0001)) relative = 0.0001;
    if (relative > 1.0) relative = 1.0;
    double maximum = maximumBandwidth;
    if (!(maximum >= 1.0)) maximum = 1.0;
    double bandwidth = std::min(relative * frequency, maximum);
    TrackingCoefficients k;
    k.g = bandwidth * 2.0 * M_PI / rate;
    if (frequency >= rate / 4.0)
        k.c = 0.25 * k.g * k.g;
    else
        k.c = 0.5 * k.g * k.g / std::max(1.0 - std::cos(4.0 * M_PI * frequency / rate), 1e-16);
    return k;
}

uint32_t SyscheckLimitCheck(const float values[SyscheckChannels], const bool checked[SyscheckChannels],
                            double acceleration, double velocity, double displacement, int32_t* channel) {
    for (int32_t c = 0; c < SyscheckChannels; ++c) {
        if (!checked[c]) continue;
        double v = values[c];
        // A reading that is not a finite number is over every limit: the
        // first one names it.
        uint32_t bit = FaultOverLimit(v, acceleration) ? FaultAcceleration
                       : v > velocity                  ? FaultVelocity
                       : v > displacement              ? FaultDisplacement
                                                       : 0;
        if (bit != 0) {
            *channel = c;
            return bit;
        }
    }
    return 0;
}

float SyscheckSecondOutput(int32_t type, float drive, float parameter, float offset, float scale) {
    switch (type) {
    case 1:
        return (offset - drive) * scale;
    case 11:
        return (drive + offset) * scale;
    case 4:
    case 10:
        return (offset + parameter) * scale;
    default:
        return offset * scale;
    }
}

// ---------------------------------------------------------------------------
// The thread

namespace {

// The delay line keeps at least this many drive packets, and always the
// packets back to the one that the measured inputs answer.
constexpr int32_t DelayLeast = 5;
// Per sample in a delay packet: sine, cosine, signed level.
constexpr int32_t DelayWords = 3;
constexpr int32_t GateAfterStart = 2;

// What a delay packet was sent at: the frame's test frequency, its tracking
// terms and the limits that scale with the frequency.
struct PacketTerms {
    bool runs = false;
    float frequency = 0.0f;
    TrackingCoefficients coefficients{};
    double acceleration = 0.0, velocity = 0.0, displacement = 0.0;
};
constexpr int32_t HoldFrames = 2;

// Everything the thread keeps for its life (also across restarts).
struct IOState {
    SyscheckIO* io;
    BoardStream stream;
    ClockSyncStream clockStream;  // stream ticks to master time for the records
    int32_t block;
    int32_t frame;
    int32_t packets;
    double rate;
    int32_t offerMask;
    int32_t unit;

    float level = 0.0f;
    float sign = 1.0f;
    bool faultRamp = false;  // a fault's ramp is under way: it runs to silence
    SyscheckRamp ramp;
    float relativeBandwidth;
    float maximumBandwidth;
    int32_t kind[SyscheckChannels];
    float factor[SyscheckChannels];
    TrackingState filter[SyscheckChannels][2];
    float value[SyscheckChannels];
    float phase[SyscheckChannels];
    int32_t gate = GateAfterStart;
    int32_t lastOption = 1;
    // The drive packets sent, the newest at delayHead: on the board about
    // two seconds of them.
    float* delay = nullptr;
    PacketTerms* delayTerms = nullptr;  // one per delay packet
    int32_t delayPackets = 0;
    int32_t delayHead = 0;
    // Packets from a drive packet sent to the input packet that answers it.
    int32_t responsePackets = 2;
    uint32_t accumulated = 0;
    float scale[2];
    float offset[2];
    float clipLevel;  // the level at which the drive reaches full scale
    int32_t* drive;
    float* driveColumn;  // record column 4
    int32_t holdFrames = 0;
    bool stopping = false;  // the stop's ramp-down: the target is 0 from now on

    // The frame in play.
    int32_t k;
    float target;
    float frequency;
    bool runs;
    TrackingCoefficients coefficients;
    double acceleration, velocity, displacement;
};

void DriveScalesRefresh(IOState* st) {
    DriveScalesRead(st->scale, st->offset);
    st->clipLevel = SyscheckClipLevel(st->scale[0]);
}

void RampRefresh(IOState* st) {
    SyscheckIO* io = st->io;
    st->ramp = SyscheckRampFactors(io->upRate.load(), io->downRate.load(), st->block, st->rate);
    st->relativeBandwidth = io->relativeBandwidth.load();
    st->maximumBandwidth = io->maximumBandwidth.load();
}

// Each (re)start of the stream; a restart keeps a latched fault.
void StreamStarted(IOState* st, int restart) {
    SyscheckIO* io = st->io;
    int32_t zero = 0;
    io->resultsReady.compare_exchange_strong(zero, 2);
    io->request.store(0);
    FaultAtStreamStart(restart);
    st->gate = GateAfterStart;
    // After a restart the drive comes back from the board's silence on its
    // up ramp, not in a step to the level it played before.
    if (restart != 0) st->level = 0.0f;
    // The board plays nothing of the drive sent before a restart.
    std::fill_n(st->delay, size_t(DelayWords) * size_t(st->block) * size_t(st->delayPackets), 0.0f);
    std::fill_n(st->delayTerms, size_t(st->delayPackets), PacketTerms{});
}

// The drive packet sent `back` packets before the one of this packet.
float* DelayPacket(const IOState* st, int32_t back) {
    const int32_t k = (st->delayHead + st->delayPackets - back) % st->delayPackets;
    return st->delay + size_t(DelayWords) * size_t(st->block) * size_t(k);
}

// The drive packet that the inputs of the previous exchange answer, the ones
// measured and recorded in this packet.
const float* AnsweredPacket(const IOState* st) {
    return DelayPacket(st, st->responsePackets + 1);
}

// The terms of the drive packet sent `back` packets before this one.
PacketTerms* DelayTerms(const IOState* st, int32_t back) {
    return st->delayTerms + (st->delayHead + st->delayPackets - back) % st->delayPackets;
}

void FrameBegin(IOState* st) {
    SyscheckIO* io = st->io;
    st->k = IOSlotCurrent(&io->control);
    const SyscheckSlot& s = io->slot[st->k];
    float t = st->stopping ? 0.0f : s.amplitude;
    if (t < 0.0f) {
        st->sign = -1.0f;
        t = -t;
    } else if (t > 0.0f) {
        st->sign = 1.0f;
    }
    // A hold keeps the level where it is until the held amplitude arrives in
    // a slot (two frames on).
    if (st->holdFrames > 0) {
        --st->holdFrames;
        if (st->holdFrames > 0) t = st->level;
    }
    if (st->stopping) t = 0.0f;
    // Beyond the clip level the output cannot follow, and a ramp-down from
    // there would spend the stop's time at full scale. An infinite amplitude
    // is no amplitude at all (the level ramps down), not a full-scale drive.
    if (std::isfinite(t) && t > st->clipLevel) t = st->clipLevel;
    st->target = t;
    st->frequency = s.frequency;
    st->runs = OscillatorRuns(s.frequency);
    st->acceleration = s.accelerationLimit;
    st->velocity = s.velocityLimit;
    st->displacement = s.displacementLimit;
    if (st->runs)
        st->coefficients = SyscheckTrackingCoefficients(s.frequency, st->relativeBandwidth, st->maximumBandwidth,
                                                        st->rate);
    if (t == 0.0f) FaultFlags.fetch_and(FaultSurvivesReset | FaultSurvivesWorkerClear);
    st->stream.driveWord = &SlotDriveWord[st->k];
}

void MeasurementGate(IOState* st) {
    st->gate = ChainMuteStep(st->gate, IOThreadOptionWord.load(std::memory_order_relaxed));
}

void TakeChannelMailbox(IOState* st) {
    SyscheckIO* io = st->io;
    if (!MailboxTakeBegin(&io->channelMailbox)) return;
    for (int c = 0; c < SyscheckChannels; ++c) {
        st->kind[c] = io->channelKind[c].load();
        st->factor[c] = io->channelFactor[c].load();
    }
    ChannelScalingUpdate(st->rate);
    DriveScalesRefresh(st);
    MailboxTakeEnd(&io->channelMailbox);
}

void TakeIOMailbox(IOState* st) {
    SyscheckIO* io = st->io;
    if (!MailboxTakeBegin(&io->ioMailbox)) return;
    if (io->holdRequest.load() != 0) {
        // The signed level: the handler makes it the new amplitude, and the
        // polarity must not flip with the hold.
        StatusSetFloat(io, StatusLevel, st->sign * st->level);
        io->holdRequest.store(0);
        st->holdFrames = HoldFrames;
        st->target = st->level;
    }
    if (io->rampDownRequest.load() != 0 && !st->stopping) {
        st->stopping = true;
        st->target = 0.0f;
    }
    RampRefresh(st);
    MailboxTakeEnd(&io->ioMailbox);
}

// The packet read in the previous exchange, into the slot's inputs at
// position p x block, and the channel values.
void Measure(IOState* st, int32_t p) {
    SyscheckIO* io = st->io;
    SyscheckSlot& s = io->slot[st->k];
    const int32_t n = st->block;
    float* out[SyscheckChannels];
    for (int c = 0; c < SyscheckChannels; ++c) out[c] = s.input[c] + size_t(p) * size_t(n);
    if (st->gate > 0) {
        for (int c = 0; c < SyscheckChannels; ++c) std::memset(out[c], 0, sizeof(float) * size_t(n));
        return;
    }
    ChannelScalingRecord& cs = ChannelScaling;
    InputChannelTerms terms[SyscheckChannels];
    InputTermsLoad(terms);
    for (int c = 0; c < SyscheckChannels; ++c) {
        if (!st->runs) {
            // No test frequency: the fixed offset, and every filter starts afresh.
            terms[c].dcFactor = 0.0;
            double fixed = (double(cs.userOffset[c].load(std::memory_order_relaxed)) +
                            double(cs.calibrationOffset[c].load(std::memory_order_relaxed))) *
                           cs.euScale[c].load(std::memory_order_relaxed);
            terms[c].offsetTermCopy = fixed;
            cs.offsetTerm[c].store(fixed, std::memory_order_relaxed);
            cs.offsetTermCopy[c].store(fixed, std::memory_order_relaxed);
            st->filter[c][0] = TrackingState{0, 0, 0};
            st->filter[c][1] = TrackingState{0, 0, 0};
        }
    }
    ConvertInputs(terms, out[0], out[1], out[2], out[3], st->stream.pairA, st->stream.pairB, n);
    // The reference of the drive that these inputs answer: the packet sent
    // the stream's response packets before the measured one.
    const float* ref = AnsweredPacket(st);
    // The drive they answer was sent at its own frequency: on the board two
    // seconds before, and a step of the test frequency since must not
    // change how its response is filtered or converted.
    const PacketTerms& answered = *DelayTerms(st, st->responsePackets + 1);
    const TrackingCoefficients coefficients = answered.runs ? answered.coefficients : st->coefficients;
    for (int c = 0; c < SyscheckChannels; ++c) {
        if (!(terms[c].dcFactor > 0.0)) {
            double sum = 0.0;
            for (int32_t i = 0; i < n; ++i) sum += out[c][i];
            st->value[c] = float(sum / double(n));
            continue;
        }
        cs.offsetTermCopy[c].store(terms[c].offsetTermCopy, std::memory_order_relaxed);
        TrackingState& ts = st->filter[c][0];
        TrackingState& tc = st->filter[c][1];
        for (int32_t i = 0; i < n; ++i) {
            double x = out[c][i];
            TrackingStep(&ts, coefficients, x * ref[3 * i]);
            TrackingStep(&tc, coefficients, x * ref[3 * i + 1]);
        }
        st->value[c] = float(2.0 * std::sqrt(ts.y * ts.y + tc.y * tc.y));
        st->phase[c] = float(std::atan2(tc.y, ts.y));
    }
    if (st->runs && answered.runs) {
        const float f = answered.frequency;
        for (int c = 0; c < SyscheckChannels; ++c) {
            if (st->kind[c] == 2) st->value[c] *= st->factor[c] * f;
            if (st->kind[c] == 3) st->value[c] *= st->factor[c] * f * f;
        }
    }
}

void CheckLimits(IOState* st) {
    if (FaultFlags.load() != 0) return;
    bool checked[SyscheckChannels];
    for (int c = 0; c < SyscheckChannels; ++c)
        checked[c] = ChannelScaling.dcFactor[c].load(std::memory_order_relaxed) > 0.0 && st->kind[c] != 0;
    // The limits of the frequency the values were converted at.
    const PacketTerms& answered = *DelayTerms(st, st->responsePackets + 1);
    const bool then = answered.runs && st->runs;
    int32_t channel = 0;
    uint32_t bit = SyscheckLimitCheck(st->value, checked, then ? answered.acceleration : st->acceleration,
                                      then ? answered.velocity : st->velocity,
                                      then ? answered.displacement : st->displacement, &channel);
    if (bit != 0) FaultRaiseAlone(bit, FaultChannelOf(st->unit, channel));
}

// One drive word of the given value: non-finite values are sent as 0 and
// counted; on the main output they also raise the fault that ramps down.
int32_t DriveWord(float v, bool mainOutput) {
    bool finite = true;
    int32_t w = ChainDriveCount(v, &finite);
    if (!finite) {
        if (mainOutput)
            FaultRaiseNonFinite(0);
        else
            StatBump(StatNonFinite);
    }
    return w;
}

// The level ramp and the drive of packet p; the newest delay buffer takes the
// reference pair and the signed level of each sample.
void Drive(IOState* st, int32_t p) {
    const int32_t n = st->block;
    SyscheckSlot& s = st->io->slot[st->k];
    const float* ref = s.reference + size_t(3) * size_t(n) * size_t(p);
    float* newest = DelayPacket(st, 0);
    PacketTerms& terms = *DelayTerms(st, 0);
    terms.runs = st->runs;
    terms.frequency = st->frequency;
    terms.coefficients = st->coefficients;
    terms.acceleration = st->acceleration;
    terms.velocity = st->velocity;
    terms.displacement = st->displacement;

    // A smaller drive scale (the host's output factor) lowers the clip level
    // under a running level.
    if (st->level > st->clipLevel) st->level = st->clipLevel;
    bool rateLimited = false;
    // A fault ramp once begun runs to silence: a clear-faults, or a drive off
    // (whose zero target clears the latch two frames before it reaches this
    // thread), clears the latch, never the ramp. Only then does the level
    // follow its target again. (A down-rate so slow that its factor rounds
    // to 1 leaves no ramp to finish: a clear lets the level go.)
    if (FaultFlags.load() != 0)
        st->faultRamp = true;
    else if (!(st->ramp.down < 1.0f))
        st->faultRamp = false;
    float next = SyscheckNextLevel(st->level, st->target, st->faultRamp, st->ramp, &rateLimited);
    if (next == 0.0f) st->faultRamp = false;
    if (rateLimited) SlotDriveWord[st->k].fetch_or(DriveRateLimited);

    const int32_t aux = AuxOutput.type.load(std::memory_order_relaxed);
    const float auxParameter = float(AuxOutput.parameters[1].load(std::memory_order_relaxed));
    float level = st->level;
    const float step = (next - level) / float(n);
    for (int32_t i = 0; i < n; ++i) {
        level += step;
        float rs = ref[3 * i];
        float v = st->sign * level * rs;
        st->drive[2 * i] = DriveWord((v + st->offset[0]) * st->scale[0], true);
        st->drive[2 * i + 1] = DriveWord(SyscheckSecondOutput(aux, v, auxParameter, st->offset[1], st->scale[1]), false);
        newest[3 * i] = rs;
        newest[3 * i + 1] = ref[3 * i + 1];
        newest[3 * i + 2] = st->sign * level;
    }
    st->level = next;
    if (!st->faultRamp && FaultFlags.load() == 0 && next != 0.0f) SlotDriveWord[st->k].fetch_or(DriveOn);
}

// Record packet: the inputs measured in this packet and the drive that they
// answer, the drive played as they were taken.
void Record(IOState* st, int32_t p) {
    const int32_t n = st->block;
    SyscheckSlot& s = st->io->slot[st->k];
    const float* old = AnsweredPacket(st);
    for (int32_t i = 0; i < n; ++i) st->driveColumn[i] = old[3 * i + 2] * old[3 * i];
    const float* columns[RecordColumns];
    for (int c = 0; c < SyscheckChannels; ++c) columns[c] = s.input[c] + size_t(p) * size_t(n);
    columns[4] = st->driveColumn;
    columns[5] = nullptr;
    uint32_t ticks = st->stream.StreamTicks - uint32_t(st->stream.ticksPerPacket);
    RecordPut(&DataServer, columns, RecordStampToMaster(&st->clockStream, ticks));
}

void StatusUpdate(IOState* st, bool clearing) {
    SyscheckIO* io = st->io;
    if (MutexTryLock(&io->statusMutex) == LockBusy) return;
    const int32_t k = st->k;
    if (clearing) {
        for (int w = StatusDriveWord; w <= StatusFaultChannel; ++w) StatusSetWord(io, w, 0);
    } else {
        StatusSetWord(io, StatusDriveWord, SlotDriveWord[k].load());
        StatusSetWord(io, StatusEventWord, SlotEventWord[k].load());
        StatusSetWord(io, StatusAccumulated, st->accumulated);
        StatusSetWord(io, StatusFaultFlags, FaultFlags.load());
        StatusSetWord(io, StatusFaultChannel, uint32_t(FaultChannel.load()));
    }
    StatusSetFloat(io, StatusFrequency, st->frequency);
    StatusSetFloat(io, StatusLevel, st->sign * st->level);
    for (int c = 0; c < SyscheckChannels; ++c) StatusSetFloat(io, StatusValues + c, io->slotValues[k][c]);
    // A unit that follows a master shows its clock figures in place of the
    // channel values.
    float figures[4];
    if (ClockSyncFigures(&ClockSync, st->unit, figures))
        for (int c = 0; c < 4; ++c) StatusSetFloat(io, StatusValues + c, figures[c]);
    const ChannelScalingRecord& cs = ChannelScaling;
    for (int c = 0; c < SyscheckChannels; ++c) {
        StatusSetFloat(io, StatusPhases + c, st->phase[c]);
        double dc = cs.offsetTermCopy[c].load(std::memory_order_relaxed) / cs.euScale[c].load(std::memory_order_relaxed) -
                    (double(cs.calibrationOffset[c].load(std::memory_order_relaxed)) +
                     double(cs.userOffset[c].load(std::memory_order_relaxed)));
        StatusSetFloat(io, StatusDC + c, float(dc));
    }
    StatusSetWord(io, StatusBacklog,
                  uint32_t(RecordBacklog(&DataServer) * DataServer.RecordPacketLength.load(std::memory_order_relaxed)));
    StatusSetWord(io, StatusBiasStates, uint32_t(InputBias.lineStates.load(std::memory_order_relaxed)));
    for (int i = 0; i < BiasLines; ++i)
        StatusSetFloat(io, StatusBiasLevels + i, InputBias.lineLevels[i].load(std::memory_order_relaxed));
    MutexUnlock(&io->statusMutex);
}

void Packet(IOState* st, int32_t p) {
    SyscheckIO* io = st->io;
    MeasurementGate(st);
    TakeChannelMailbox(st);
    TakeIOMailbox(st);
    bool clearing = io->clearFaultsRequest.load() != 0;
    if (clearing) {
        FaultReset();
        st->accumulated = 0;
        io->clearFaultsRequest.store(0);
    }
    Measure(st, p);
    CheckLimits(st);
    Drive(st, p);
    IOSubBlockDone(&io->control, p, st->offerMask);

    BoardReadPacket(&st->stream);
    BoardWritePacket(&st->stream, st->drive);
    BoardPacketDone(&st->stream);

    uint32_t sent = io->packetsSent.load(std::memory_order_relaxed) + 1;
    // At the floor the drive is about one count: nothing a stop must wait
    // to see played out.
    if (st->level > LevelFloor) {
        io->lastDrivePacket.store(sent, std::memory_order_relaxed);
        io->driveSeen.store(1, std::memory_order_relaxed);
    }
    io->packetsSent.store(sent, std::memory_order_release);
    st->accumulated |= SlotDriveWord[st->k].load();
    Record(st, p);
    StatusUpdate(st, clearing);
    st->delayHead = (st->delayHead + 1) % st->delayPackets;
}

int32_t OfferMask(double rate, int32_t packets) {
    if (rate <= 20000.0) return OfferEverySecond;
    if (packets >= 8) return OfferEveryFourth;
    if (packets >= 4) return OfferEverySecond;
    return OfferNever;
}

void Stream(IOState* st) {
    SyscheckIO* io = st->io;
    ThreadControl* tc = &io->control.thread;
    ModeStreamRun(
        &io->control, &st->stream,
        [st] {
            DriveScalesRefresh(st);
            StreamStarted(st, 1);
        },
        [st, io, tc] {
            FrameBegin(st);
            for (int32_t p = 0; p < st->packets && ThreadShouldRun(tc); ++p) Packet(st, p);
            for (int c = 0; c < SyscheckChannels; ++c) io->slotValues[st->k][c] = st->value[c];
            io->slotLevel[st->k] = st->sign * st->level;
        });
}

void IOStateFree(IOState* st) {
    std::free(st->delay);
    st->delay = nullptr;
    delete[] st->delayTerms;
    st->delayTerms = nullptr;
    std::free(st->drive);
    std::free(st->driveColumn);
    BoardStreamFree(&st->stream);
}

}  // namespace

int StartSyscheckIOThread(SyscheckIO* io) {
    io->upRate.store(0.0f);
    io->relativeBandwidth.store(0.1f);
    io->maximumBandwidth.store(100.0f);
    io->holdRequest.store(0);
    io->clearFaultsRequest.store(0);
    io->rampDownRequest.store(0);
    for (int c = 0; c < SyscheckChannels; ++c) {
        io->channelKind[c].store(0);
        io->channelFactor[c].store(1.0f);
    }
    for (auto& r : io->results) r.store(0.0f);
    io->resultsReady.store(0);
    for (auto& w : io->status) w.store(0);
    StatusSetWord(io, StatusBiasStates, uint32_t(InputBias.lineStates.load()));
    for (int i = 0; i < BiasLines; ++i) StatusSetFloat(io, StatusBiasLevels + i, InputBias.lineLevels[i].load());
    io->packetsSent.store(0);
    io->lastDrivePacket.store(0);
    io->driveSeen.store(0);
    io->drainPackets.store(0);
    std::memset(io->slotValues, 0, sizeof io->slotValues);
    std::memset(io->slotLevel, 0, sizeof io->slotLevel);
    MailboxInit(&io->ioMailbox);
    MailboxInit(&io->channelMailbox);
    ThreadStartOptions how{SyscheckIOThread, Build.ioPriority, 122, 123, ThreadStartLimitSeconds};
    how.outputOwner = OutputSyscheck;
    return ThreadStart(&io->control.thread, io, &how);
}

void* SyscheckIOThread(void* record) {
    SyscheckIO* io = static_cast<SyscheckIO*>(record);
    ThreadControl* tc = &io->control.thread;
    ThreadStartBegin(tc);

    IOState* st = new IOState();
    st->io = io;
    st->block = io->blockLength.load();
    st->frame = io->frameLength.load();
    RecordGeometry(&DataServer, st->block, "RecordPacketLength=%d, Min=%d\n");
    st->drive = AllocInt(2 * st->block + 1);
    st->driveColumn = AllocFloat(st->block);
    for (int c = 0; c < SyscheckChannels; ++c) {
        st->kind[c] = 0;
        st->factor[c] = 1.0f;
        st->value[c] = 0.0f;
        st->phase[c] = 0.0f;
        st->filter[c][0] = st->filter[c][1] = TrackingState{0, 0, 0};
    }
    BoardStreamInit(&st->stream, &tc->ThreadState, ThreadStopRequested);
    st->stream.simTwoStage = true;
    st->stream.simWaveBuffers = SyscheckWaveBuffers;
    st->stream.driveWord = &SlotDriveWord[0];
    if (!BoardStart(&st->stream, io->sampleRate.load(), st->block, st->frame)) {
        IOStateFree(st);
        delete st;
        ThreadStartReport(tc, 0);
        return nullptr;
    }
    ClockSyncStreamStart(&st->clockStream, &ClockSync, TimeMicros());
    st->rate = SampleRate.load();
    io->sampleRate.store(st->rate);
    double ticksPerSample = StreamTickRate / BoardRate.load();
    RecordSetRates(&DataServer, st->rate, ticksPerSample, ticksPerSample);
    BoardClockPublish(io->clockResults, st->stream.clock, st->stream.clock.fifth);
    st->packets = st->stream.packetsPerFrame;
    st->responsePackets = std::max(BoardResponsePackets(&st->stream), 1);
    st->delayPackets = std::max(DelayLeast, st->responsePackets + 2);
    st->delay = AllocFloat(DelayWords * st->block * st->delayPackets);
    st->delayTerms = new PacketTerms[size_t(st->delayPackets)];
    io->drainPackets.store(BoardDrainPackets(&st->stream));
    st->offerMask = OfferMask(st->rate, st->packets);
    st->unit = ClockSync.ownIndex.load();
    DriveScalesRefresh(st);
    RampRefresh(st);
    StreamStarted(st, 0);
    ThreadStartReport(tc, 1);

    Stream(st);

    ModeStreamEnd(&io->control, &st->stream, false);
    IOStateFree(st);
    delete st;
    ThreadEnd(tc);
    return nullptr;
}

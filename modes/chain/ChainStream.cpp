#include "modes/chain/ChainStream.h"

#include "board/BoardAccess.h"
#include "core/Primitives.h"
#include "core/Process.h"
#include "modes/ModeStream.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

ChainStreamRates ChainStreamStarted(BoardStream* s, ClockSyncStream* clock, const ChainRates& rates,
                                    std::atomic<double>* modeRate, std::atomic<int32_t> (&words)[5],
                                    float scale[2], float offset[2]) {
    ChainStreamRates r;
    r.sampleRate = SampleRate.load();
    r.boardRate = BoardRate.load();
    r.fs = r.sampleRate / rates.factor;
    modeRate->store(r.fs);
    s->scalingRate = r.fs;
    ClockSyncStreamStart(clock, &ClockSync, TimeMicros());
    ChainStreamRestarted(s, scale, offset);
    BoardClockPublish(words, s->clock, rates.factor);
    r.tb = StreamTickRate / r.boardRate;
    r.tc = r.tb * rates.factor;
    RecordSetRates(&DataServer, r.fs, r.tc, r.tb);
    return r;
}

void ChainStreamRestarted(BoardStream* s, float scale[2], float offset[2]) {
    BoardStreamStarted(s, SampleRate.load());
    DriveScalesRead(scale, offset);
}

ChainStreamDelays ChainStreamDelaysFor(const ChainGeometry& g, int32_t blockLength, double boardRate,
                                       int32_t recordPacketLength) {
    const double tb = StreamTickRate / boardRate;
    const double tc = tb * double(g.factor);
    // The FIR stages' delay, in board samples.
    const double D = g.factorFIR > 1 ? double(g.firLength / 2) : 0.0;
    ChainStreamDelays d;
    d.frame = ChainTicks(double(blockLength) * tc + D * tb);
    d.subBlock = ChainTicks(double(g.LengthSubBlock) * tc + D * tb);
    d.packet = ChainTicks(double(g.packetLength) * tb);
    d.controlRecord = ChainTicks(double(recordPacketLength) * tc);
    d.intermediateRecord = ChainTicks(double(recordPacketLength) * tb * double(g.factorIIR));
    return d;
}

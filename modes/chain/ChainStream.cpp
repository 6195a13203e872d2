/*
 * Brings a board stream up at the chain's rates and cuts the chain's samples into stamped record
 * packets. ChainBoardStart works with the requested rates; ChainStreamStarted then replaces them
 * by the rates reached and works out the tick lengths. While the stream runs, ChainRecordsPut
 * takes a sub-block from the slot's arrays or the chain's rings and sends it directly or through
 * the record stage. It reads the rings at their current position, so it has to run before
 * ChainInputAdvance.
 */
#include "modes/chain/ChainStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "board/BoardAccess.h"
#include "core/Alloc.h"
#include "core/Primitives.h"
#include "core/Process.h"
#include "modes/ModeStream.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

int ChainBoardStart(BoardStream* s, const ChainRates& rates, int32_t packetLength, int32_t blockLength,
                    int32_t waveBuffers, double controlRate) {
    s->simWaveBuffers = waveBuffers;
    s->driveWord = &SlotDriveWord[0];
    s->scalingRate = controlRate;
    // The block is handed over in board samples: 1,024 at a factor of 16 become 16,384.
    return BoardStart(s, rates.rate, packetLength, blockLength * rates.factor);
}

ChainStreamRates ChainStreamStarted(BoardStream* s, ClockSyncStream* clock, const ChainRates& rates,
                                    std::atomic<double>* modeRate, std::atomic<int32_t> (&words)[5],
                                    float scale[2], float offset[2]) {
    ChainStreamRates r;
    r.sampleRate = SampleRate.load();
    r.boardRate = BoardRate.load();
    r.fs = r.sampleRate / rates.factor;
    modeRate->store(r.fs);
    // Has to be set before ChainStreamRestarted, which would otherwise scale the channels at the
    // requested rate.
    s->scalingRate = r.fs;
    ClockSyncStreamStart(clock, &ClockSync, TimeMicros());
    ChainStreamRestarted(s, scale, offset);
    BoardClockPublish(words, s->clock, rates.factor);
    // Ticks follow the board clock while fs follows the sample rate, so tc equals StreamTickRate /
    // fs only when the two rates agree.
    r.tb = StreamTickRate / r.boardRate;
    r.tc = r.tb * rates.factor;
    RecordSetRates(&DataServer, r.fs, r.tc, r.tb);
    return r;
}

void ChainStreamRestarted(BoardStream* s, float scale[2], float offset[2]) {
    BoardStreamStarted(s, SampleRate.load());
    DriveScalesRead(scale, offset);
}

int32_t ChainRestartSilentPackets(const BoardStream* s, const ChainGeometry& g) {
    // The FIR history reaches firLength intermediate-rate samples back.
    const int32_t perPacket = std::max(g.packetLength / std::max(g.factorIIR, 1), 1);
    // Rounded up to whole packets: P = 128 with factorIIR 2 brings 64 samples a packet, so a
    // history of 224 touches 4 packets. Without a FIR stage it is 0.
    const int32_t history = (g.firLength + perPacket - 1) / perPacket;
    return BoardResponsePackets(s) + history;
}

// With 10 response packets, no pipeline, P = 512 and a factor of 16, the 9 packets beyond the
// mode's own add 9 x 512 / 16 = 288 samples.
int32_t ChainQueueLatency(const BoardStream* s, const ChainRates& rates, int32_t packetLength, bool pipelined) {
    const int64_t beyond = int64_t(BoardResponsePackets(s)) - (pipelined ? 2 : 1);
    if (beyond <= 0 || rates.factor < 1) return 0;
    // P is 4 x F doubled: whole samples at Fs.
    return int32_t(beyond * packetLength / rates.factor);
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
    // One intermediate-rate sample lasts factorIIR board samples.
    d.intermediateRecord = ChainTicks(double(recordPacketLength) * tb * double(g.factorIIR));
    return d;
}

void ChainRecordStageInit(ChainRecordStage* st, const ChainGeometry& g, int32_t recordPacketLength) {
    // Lets the stage be set up again for another length; samples has to be null or an allocated
    // buffer on entry.
    ChainRecordStageFree(st);
    // Both are powers of two: whole sub-blocks fill the packet.
    if (g.LengthSubBlock <= 0 || recordPacketLength <= g.LengthSubBlock || recordPacketLength % g.LengthSubBlock != 0)
        return;
    st->samples = AllocFloat(RecordColumns * recordPacketLength);
    st->capacity = recordPacketLength;
}

void ChainRecordStageFree(ChainRecordStage* st) {
    std::free(st->samples);
    *st = ChainRecordStage{};
}

void ChainRecordStageAdd(ChainRecordStage* st, const float* const columns[RecordColumns], int32_t n, uint32_t ticks,
                         ClockSyncStream* clock) {
    DataServerRecord* rec = &DataServer;
    const int32_t len = rec->RecordPacketLength.load(std::memory_order_relaxed);
    // The record length is read afresh on each call and may no longer match the buffer, whose
    // columns are spaced by it. In that case, or when the packet would overflow, the samples
    // gathered so far and the new ones are dropped.
    if (st->samples == nullptr || len != st->capacity || n <= 0 || st->filled + n > len) {
        st->filled = 0;
        return;
    }
    // A packet of 64 fed 32 samples at a time takes its stamp from the first call and goes out in
    // the second.
    if (st->filled == 0) st->stamp = ticks;
    for (int c = 0; c < RecordColumns; ++c) {
        float* to = st->samples + size_t(c) * size_t(len) + size_t(st->filled);
        if (columns[c] != nullptr)
            std::memcpy(to, columns[c], sizeof(float) * size_t(n));
        else
            std::memset(to, 0, sizeof(float) * size_t(n));
    }
    st->filled += n;
    if (st->filled < len) return;
    const float* packet[RecordColumns];
    for (int c = 0; c < RecordColumns; ++c) packet[c] = st->samples + size_t(c) * size_t(len);
    // The stamp is held in stream ticks and converted only now, once for the whole packet.
    RecordPut(rec, packet, RecordStampToMaster(clock, st->stamp));
    st->filled = 0;
}

void ChainRecordsPut(const ChainRecordSources& from, const ChainGeometry& g, const ChainStreamDelays& d,
                     uint32_t streamTicks, ClockSyncStream* clock) {
    DataServerRecord* rec = &DataServer;
    const int32_t len = rec->RecordPacketLength.load(std::memory_order_relaxed);
    if (len <= 0) return;
    const bool intermediate = rec->recordSourceSelect.load(std::memory_order_relaxed) != 0;
    const int32_t available = intermediate ? g.intermediateLength : g.LengthSubBlock;
    const uint32_t step = intermediate ? d.intermediateRecord : d.controlRecord;
    // At the intermediate rate the sub-block's samples came with each of its
    // board packets, the first packet's first; the clock stands after the
    // last packet.
    const uint32_t back = intermediate ? uint32_t(std::max(g.packetsPerSubBlock, 1)) * d.packet : d.subBlock;
    // Points the columns at sample `at` of the running sub-block without copying. Column 5 stays
    // null when the mode has none at this rate.
    auto columnsAt = [&](int32_t at, const float* columns[RecordColumns]) {
        for (int c = 0; c < 4; ++c)
            columns[c] = intermediate ? from.input[c].ring + g.firLength + from.input[c].position + at
                                      : from.slotInput[c] + at;
        columns[4] = intermediate ? from.drive->readBack.ring + g.firLength + from.drive->readBack.position + at
                                  : from.slotDrive + at;
        const float* extra = intermediate ? from.extraIntermediate : from.extraControl;
        if (extra != nullptr) columns[5] = extra + at;
    };
    if (from.stage != nullptr && len > available) {
        // Fewer samples than a record packet, at either rate: whole
        // sub-blocks gather in the stage, which starts afresh when the rate
        // changes rather than join samples of two rates.
        if (from.stage->intermediate != intermediate) {
            from.stage->filled = 0;
            from.stage->intermediate = intermediate;
        }
        const float* columns[RecordColumns] = {};
        columnsAt(0, columns);
        // The unsigned subtraction wraps as the stream clock does: a clock of 40 less 100 gives
        // 4,294,967,236, which is 60 ticks before the wrap.
        ChainRecordStageAdd(from.stage, columns, available, streamTicks - back, clock);
        return;
    }
    // Packets that fit go out directly, so a part left in the stage is dropped; samples added to
    // it later would not follow on from it.
    if (from.stage != nullptr) from.stage->filled = 0;
    uint32_t ticks = streamTicks - back;
    // 512 samples with packets of 64 give eight packets, stamped `step` apart. A rest shorter than
    // a packet is not sent.
    for (int32_t at = 0; at + len <= available; at += len) {
        const float* columns[RecordColumns] = {};
        columnsAt(at, columns);
        RecordPut(rec, columns, RecordStampToMaster(clock, ticks));
        ticks += step;
    }
}

// The data-server record: the record ring that carries time records from the
// running I/O thread to the data connection, the record-stream settings, and
// the inbound store that the host fills with replay field data.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/CommandWire.h"
#include "core/Primitives.h"
#include "core/ThreadControl.h"
#include "net/ClockSync.h"

constexpr int32_t RecordColumns = 6;
constexpr int32_t RecordPacketLengthMin = 64;
constexpr int32_t RecordPacketLengthMax = 1024;
constexpr int32_t RecordBufferLengthDefault = 9216000;
constexpr int32_t RecordCapacityDefault = 24000;
constexpr double StreamTicksPerSecond = 83333250.0;

// Packet flags added to the channel mask in a slot's mask word.
constexpr int32_t RecordFlagEnd = 0x200;
constexpr int32_t RecordFlagCapture = 0x400;
constexpr int32_t RecordFlagCaptureFirst = 0x500;
constexpr int32_t RecordSlotEmpty = -1;

// RecordStreamState values.
constexpr int32_t RecordStreaming = 0;
constexpr int32_t RecordResynchronise = 1;
constexpr int32_t RecordDiscard = 2;

constexpr int32_t InboundChannels = 5;
constexpr int32_t InboundBlockLengthDefault = 1024;
constexpr int32_t InboundRingLengthDefault = 1048576;
constexpr int32_t ResidentSourceLengthDefault = 262144;
constexpr int32_t ResidentBlockCountDefault = 256;
constexpr int32_t StreamedLengthThreshold = 1048576 + 262144;
constexpr int32_t InboundTagEmpty = -1;
constexpr int32_t InboundTagReserved = -2;

// One writer per index: the producer owns the write index, the consumer the
// read index. A slot is full when its mask is not -1; the producer writes the
// columns and the stamp first and the mask last (release), the consumer reads
// the mask first (acquire) and frees the slot by storing -1 (release).
struct RecordRing {
    float* samples = nullptr;              // RecordBufferLength floats
    int32_t* stamps = nullptr;             // record capacity entries
    int32_t* masks = nullptr;              // record capacity entries, accessed atomically
    std::atomic<int32_t> writeIndex{0};
    std::atomic<int32_t> readIndex{0};
};

struct DataServerRecord {
    ThreadControl thread;
    bool abandoned = false;  // a stop timed out: everything the thread may use stays

    std::atomic<int> listener{-1};

    // Inbound store; everything below up to the record stream is guarded by
    // the inbound mutex.
    Cond inboundCond;
    Mutex inboundMutex;
    int32_t inboundBlockLength = 0;
    int32_t inboundRingLength = 0;
    int32_t inboundBlockCount = 0;
    std::atomic<int32_t> inboundFill{0};
    int32_t resetTag = 0;
    int32_t residentSourceLength = 0;
    int32_t residentBlockCount = 0;
    float* inboundRing = nullptr;
    float* inboundRingSecondary = nullptr;
    float* blockPeak = nullptr;
    float* blockEnergy = nullptr;
    int32_t* blockTag = nullptr;
    float* source[InboundChannels] = {};
    float* sourceSecondary[InboundChannels] = {};
    float sourcePeak[InboundChannels] = {};
    double sourceEnergy[InboundChannels] = {};
    double sourceRms[InboundChannels] = {};
    int32_t streamed[InboundChannels] = {};
    int32_t channelLength[InboundChannels] = {};
    // The window the server advertises to the host (1 to 40).
    std::atomic<int32_t> advertisedWindow{40};

    // Record stream.
    std::atomic<int32_t> recordSourceSelect{0};
    std::atomic<int32_t> RecordBufferBlockSize{0};
    std::atomic<int32_t> RecordPacketLength{0};
    std::atomic<int32_t> ticksPerPacket{0};
    std::atomic<double> recordSampleRate{0.0};
    std::atomic<double> ticksPerSampleControl{0.0};
    std::atomic<double> ticksPerSampleOther{0.0};
    std::atomic<int32_t> columnOffset[RecordColumns] = {};
    int32_t RecordBufferLength = 0;   // fixed while the ring is allocated
    int32_t recordCapacity = 0;       // fixed while the ring is allocated
    std::atomic<int32_t> RecordCount{0};
    std::atomic<int32_t> channelMask{0};
    // RecordStreamState in the low two bits; above them the geometry
    // generation, raised by every I/O-thread start. Every state change is one
    // compare-exchange of the whole word, so that a discard that began under
    // one geometry can never complete the discard a newer geometry asked for.
    std::atomic<uint32_t> RecordStreamWord{0};
    std::atomic<int32_t> endRequest{0};
    std::atomic<uint32_t> capturePeriodMask{0};
    std::atomic<int32_t> captureLength{0};
    std::atomic<int32_t> captureRemaining{0};
    // Packets the producer dropped since it last published one.
    std::atomic<int32_t> droppedSincePublish{0};
    RecordRing ring;

    // The consumer's wake-up: an eventfd (non-blocking) that the producer and
    // the record-stream commands write only while the consumer has said that
    // it is about to sleep, so that a busy consumer costs the producer no
    // system call. The consumer stores 1 in `consumerSleeping` and then looks
    // at the ring and the stream word once more; the producer publishes a
    // slot and then looks at the flag. Both sides use sequentially consistent
    // operations, so that at least one of them sees the other: a record is
    // never left waiting for the consumer's next time-out.
    std::atomic<int> wakeFd{-1};
    std::atomic<int32_t> consumerSleeping{0};

    // Geometry hand-over: the producer raises the generation in the stream
    // word with every new geometry, together with the discard state, and
    // publishes nothing while the state is discard; the consumer clears the
    // ring and takes the new geometry over (consumer-private copies below)
    // before it lets that very word leave discard.
    uint32_t consumerGeneration = 0;
    int32_t consumerCount = 0;
    int32_t consumerPacketLength = 0;
};

extern DataServerRecord DataServer;

constexpr uint32_t RecordStateMask = 3;
constexpr uint32_t RecordGenerationStep = 4;
// RecordStreamState: 0 streaming, 1 resynchronise, 2 discard.
inline int32_t RecordStreamState(const DataServerRecord* rec) {
    return int32_t(rec->RecordStreamWord.load(std::memory_order_seq_cst) & RecordStateMask);
}
inline uint32_t RecordGenerationOf(uint32_t word) {
    return word / RecordGenerationStep;
}

// Start-up: everything zero, no objects, no buffers.
void DataServerRecordClear(DataServerRecord* rec);
// The defaults set at each connection before the data server starts.
void DataServerDefaults(DataServerRecord* rec, double sampleRate);

// Allocates the ring (stamps 0, masks -1) and clears the indices; frees it.
void RecordRingAllocate(DataServerRecord* rec);
void RecordRingFree(DataServerRecord* rec);

// RecordStreamState transitions, each one compare-exchange that keeps the
// generation; answers false when the state was not `from`.
bool RecordStateChange(DataServerRecord* rec, int32_t from, int32_t to);
// Any state to discard.
void RecordStateDiscard(DataServerRecord* rec);
// State 0, the generation kept (a new connection's start).
void RecordStreamWordReset(DataServerRecord* rec);

// Packet geometry at an I/O thread's start (on that thread, which is the
// producer). shortMessage is the mode's message for a source length below 64,
// printed with the length and 64. Answers the packet length.
int32_t RecordGeometry(DataServerRecord* rec, int32_t sourceLength, const char* shortMessage);
// The two checks of the multirate modes; they report and change nothing.
void RecordGeometryCheck(DataServerRecord* rec, int32_t subBlockLength);
// The record sample rate and the ticks per sample of both stages.
void RecordSetRates(DataServerRecord* rec, double sampleRate, double ticksPerSampleControl,
                    double ticksPerSampleOther);

// The time stamp of a packet: the stream time mapped to master time through
// the I/O thread's own stream mapping.
uint32_t RecordStampToMaster(ClockSyncStream* stream, uint32_t streamTicks);

// Producer, once per record packet: columns[i] points at RecordPacketLength
// samples of column i (inputs 0-3, drive 4, the mode's sixth column 5), or is
// null for a column the mode does not have (recorded as zeros). Never blocks.
void RecordPut(DataServerRecord* rec, const float* const columns[RecordColumns], uint32_t stamp);

// Wakes the consumer if it said it sleeps: one non-blocking write to the
// eventfd. Called after a slot is published and after every stream-state
// change a command or an I/O-thread start makes.
void RecordWakeConsumer(DataServerRecord* rec);
// The consumer's side of the hand-shake: `true` before it looks at the ring a
// last time and sleeps, `false` when it runs again.
void RecordConsumerSleeping(DataServerRecord* rec, bool sleeping);
// The eventfd of the wake-up (created once per data server, closed with its
// store); answers false when none could be made, in which case the consumer
// notices new records by its timed waits alone.
bool RecordWakeOpen(DataServerRecord* rec);
void RecordWakeClose(DataServerRecord* rec);

// Consumer side (the data-server thread only).
bool RecordReadSlotFull(DataServerRecord* rec);
// Floats of the slot at the read index (enabled columns, packed); the mask
// and stamp are returned. Answers the float count, -1 when the slot is not full.
int32_t RecordReadSlot(DataServerRecord* rec, void* out, int32_t* mask, int32_t* stamp);
// Frees the slot at the read index and advances it.
void RecordReadSlotRelease(DataServerRecord* rec);
// The discard of state 2: clears the ring (a new geometry) or drops the full
// slots from the read index on, up to the write index or the first slot that
// is not full yet (the producer may be publishing it), then moves that same
// state word on (2 -> 1 or 0). A newer geometry that arrived meanwhile keeps
// its discard for the next call.
void RecordDiscardSlots(DataServerRecord* rec);
// Frees every full slot before the newest one; answers true when a full slot
// then stands at the read index.
bool RecordSkipToNewest(DataServerRecord* rec);
// Packets waiting in the ring.
int32_t RecordBacklog(DataServerRecord* rec);

// The record-stream commands; each answers the reply status.
uint32_t RecordStreamSetUp(DataServerRecord* rec, const CommandHeader* h);
uint32_t RecordStreamStart(DataServerRecord* rec);
uint32_t RecordStreamEnd(DataServerRecord* rec);
uint32_t RecordStreamDiscard(DataServerRecord* rec);
// True while the data-server thread exists.
bool DataServerExists(DataServerRecord* rec);

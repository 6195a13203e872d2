// The data connection: one thread that accepts the host's data connection on
// the data listener, sends the record ring's packets with sequence numbers,
// acknowledgements, retransmission and a window, and stores the field data the
// host sends into the inbound store.
#pragma once

#include <cstdint>

#include "net/DataWire.h"
#include "net/RecordRing.h"

constexpr int32_t DataSendSlots = 40;
constexpr int32_t DataSendSlotBytes = DataHeaderBytes + 6144 * 4 + 4;
static_assert(DataSendSlotBytes == 24608);
constexpr int32_t DataOutOfOrderEntries = 256;
// What one receive call may take: the host's messages are at most a header
// and 8,196 payload bytes, and acknowledgements come many to a read.
constexpr int32_t DataReceiveBufferBytes = 65536;
constexpr int32_t DataInboundWindow = 80;  // sequences and slots ahead that the store accepts

// Timers, in microseconds.
constexpr int32_t DataPollStart = 2000;
constexpr int32_t DataPollMax = 100000;
constexpr int32_t DataPollMin = 500;
constexpr int32_t DataRttStart = 800000;
constexpr int32_t DataRtoStart = 800000;
constexpr int32_t DataRtoCapStart = 2000000;
constexpr int32_t DataRtoFloor = 200000;
constexpr int32_t DataRetransmitStep = 200000;
constexpr uint32_t DataAckInterval = 2000000;
constexpr int32_t DataSequenceJump = 400;
constexpr int32_t DataResetRetransmissions = 3;
// How long a stopped data server goes on sending what the ring still holds
// to a connected host (the stopper waits up to 5 s).
constexpr uint32_t DataStopFlushMicros = 2000000;

constexpr int ExitDataServerStart = 86;

struct DataSendSlot {
    uint8_t* bytes = nullptr;   // header, floats, CRC
    int32_t byteCount = 0;
    bool inUse = false;
    bool sent = false;
    bool retransmitted = false;
    uint32_t sequence = 0;
    uint32_t sendTime = 0;      // TimeMicrosSinceStart of the last transmission
    int32_t timeout = 0;        // own retransmission time-out
};

// Everything private to the data-server thread for one connection.
struct DataConnection {
    int sock = -1;
    // The thread's epoll set: the connection's socket (level-triggered) and
    // the producer's wake-up (edge-triggered, so that it needs no read); -1
    // when there is none and the thread waits on the socket alone.
    int events = -1;
    uint8_t* received = nullptr;  // DataReceiveBufferBytes
    DataSendSlot slot[DataSendSlots];
    // Framing.
    uint8_t header[DataHeaderBytes] = {};
    int32_t headerHeld = 0;
    bool headerValid = false;
    DataMessageHeader message{};
    uint8_t* payload = nullptr;  // DataInboundPayloadMax bytes
    int32_t payloadHeld = 0;
    // Receive state.
    uint32_t highestInOrder = 0;
    uint32_t ackLastSent = 0;
    uint8_t outOfOrder[DataOutOfOrderEntries] = {};
    uint32_t inboundBase = 0;
    int32_t currentChannel = -1;
    int32_t reservePosition = 0;
    bool ackDue = false;
    // Send state.
    uint32_t nextSequence = 1;
    int32_t sendWindow = DataSendSlots;
    int32_t pollPeriod = DataPollStart;
    int32_t rttEstimate = DataRttStart;
    int32_t rttDeviation = 0;
    int32_t rto = DataRtoStart;
    int32_t rtoCap = DataRtoCapStart;
    uint32_t lastSendTime = 0;
    bool resync = false;
    int32_t resyncSlot = -1;
    int32_t resyncRemaining = 0;
    int32_t receiveRounds = 0;
};

// Allocates the send slots and the payload buffer; frees them.
void DataConnectionAllocate(DataConnection* c);
void DataConnectionFree(DataConnection* c);
// Clean framing, released slots, start values of every timer and counter.
void DataConnectionReset(DataConnection* c, int sock, uint32_t now);

// The next sequence after s (0 is never used).
uint32_t DataSequenceNext(uint32_t s);
uint32_t DataSequenceAdvance(uint32_t s, uint32_t by);

// Inbound rules for one complete message (under the inbound mutex). data
// points at the primary floats (dataBytes each half), the secondary half
// follows when the halves bit is set. Answers true when the sequence is
// accepted (to be acknowledged).
bool DataInboundMessage(DataServerRecord* rec, DataConnection* c, const DataMessageHeader* h, const uint8_t* data,
                        int32_t dataBytes);
// Acknowledgement of word 4 with the host's window (bits 12-19 of word 1).
void DataProcessAck(DataConnection* c, uint32_t ack, uint32_t hostWindow, uint32_t now);
// One round-trip sample into the estimate, the deviation and the time-out.
void DataRttSample(DataConnection* c, int32_t sample);
// Enters an accepted sequence into the in-order tracker.
void DataTrackSequence(DataConnection* c, uint32_t sequence);
// Send time and own time-out of a slot just transmitted.
void DataSlotTransmitted(DataConnection* c, int32_t s, uint32_t now);
// The RTO cap for the current record geometry and rate.
int32_t DataRtoCap(DataServerRecord* rec);
// Framing of received bytes. DataFrameMissing answers how many bytes the
// header or payload being collected still lacks; DataFrameFeed takes up to n
// bytes (never more than missing), answers the count taken and sets *complete
// when a whole message with a valid check word and CRC is held (c->message,
// c->payload). A bad check word re-aligns on the next type word; a bad CRC
// or payload length drops the message.
int32_t DataFrameMissing(const DataConnection* c);
int32_t DataFrameFeed(DataConnection* c, const uint8_t* bytes, int32_t n, bool* complete);
// Data bytes of a complete message (per half), -1 when it has to be dropped.
int32_t DataMessageDataBytes(const DataMessageHeader* h);

// How long a round may wait for the host: 0 only while something can be sent
// at once, else the poll period or the time to the next retransmission.
int32_t DataWaitTime(DataServerRecord* rec, DataConnection* c, uint32_t now);

// The greeting and acknowledgement words.
void DataAckHeader(DataServerRecord* rec, DataConnection* c, DataMessageHeader* h, uint32_t ack);

// Processes one complete message (c->message, c->payload): the inbound rules
// and the acknowledgement, under the inbound mutex.
void DataProcessMessage(DataServerRecord* rec, DataConnection* c);
// Frames n received bytes and processes every message they complete.
void DataReceiveBytes(DataServerRecord* rec, DataConnection* c, const uint8_t* bytes, int32_t n);

// The inbound store and the record ring of a data server (allocated by its
// start, freed by its stop). Allocate answers 0, allocating nothing, when the
// store's geometry is not usable.
int DataStoreAllocate(DataServerRecord* rec);
void DataStoreFree(DataServerRecord* rec);

// Thread start and stop.
int StartDataServerThread(DataServerRecord* rec);
void StopDataServerThread(DataServerRecord* rec);

// A small UDP service that answers any datagram with the unit's identity:
// board serial number, calibration and version texts, the unit's address,
// whether a host is connected, and the board temperature. The server contains
// it but never starts it, and no port is configured for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/ThreadControl.h"

constexpr int32_t IdentifyTextBytes = 2048;
constexpr int32_t IdentifyAnswerLimit = 2047;  // characters, no terminating zero sent

struct IdentifyResponderRecord {
    ThreadControl thread;
    uint16_t port = 0;                 // bound on 127.0.0.1
    std::atomic<int32_t> refresh{0};   // 1: rebuild the identity text before the next answer
};

extern IdentifyResponderRecord IdentifyResponder;

// Starts the responder thread at normal priority. Ends the process with 30
// when it cannot be created, 32 when it does not report within 60 s. A port
// that cannot be bound leaves the service absent.
int StartIdentifyResponder(IdentifyResponderRecord* r);
// Stops it (at most 1 s; a time-out is counted and the thread left to itself).
void StopIdentifyResponder(IdentifyResponderRecord* r);

// The answer: the identity text, then the address, connection and temperature
// lines. Answers its length (at most 2,047), out holding at least 2,048 bytes.
int32_t IdentifyAnswer(char* out, const char* identity, int32_t identityLength);

// The thread procedure.
void* HandleIdentifyQueries(void* record);

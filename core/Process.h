// Process-wide words and constants: what every layer reads of the process
// (its status, the connection's state, the build's scaling and tables).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Alloc.h"
#include "core/Primitives.h"

// What differs between the two programs, fixed by each program's own main.
struct BuildProfile {
    bool simulation;
    const char* programName;
    int32_t countMax;                // full-scale sample count
    ThreadPriority workerPriority;   // a mode's buffer, sweep or control thread
    ThreadPriority ioPriority;       // a mode's I/O thread
};
extern BuildProfile Build;
extern const BuildProfile BoardBuildProfile;
extern const BuildProfile SimulationBuildProfile;

// 0 while the server runs; anything else ends the command loop and the
// services and becomes the exit code.
extern std::atomic<int32_t> ServerStatus;
// 1 after a socket failure or a drop request, 2 after a handshake failure or a
// watchdog time-out; nonzero ends the connection.
extern std::atomic<int32_t> ConnectionError;
extern std::atomic<int32_t> Verbosity;
extern std::atomic<int32_t> BoardTypeFlag;
extern std::atomic<uint32_t> OwnAddress;       // host order; all ones
extern std::atomic<uint32_t> PeerAddress;      // IPv4 of the accepted host, host order; 0 when none
extern std::atomic<uint32_t> PeerPort;
// The board name of the handshake, kept NUL-terminated.
extern char BoardName[33];
extern std::atomic<int32_t> GoodHandshakesEver;

static_assert(std::atomic<int32_t>::is_always_lock_free);

// Sample scaling, set once at start-up before any other thread exists.
extern int32_t CountMax;
extern float CountMaxF;
extern float CountMinF;
extern float LevelFloor;
extern float VoltsPerCount;
extern float TableCorrection;
extern PROCTYPE* SineTable;    // 257 entries, one circle in 256 steps
extern PROCTYPE* CosineTable;  // 257 entries

constexpr int32_t CommandPayloadCapacity = 1048576;
constexpr int32_t CommandBufferBytes = CommandPayloadCapacity + 16;
extern char* CommandBuffer;

// Sets the scaling constants and builds the sine and cosine tables.
void ScalingInit();

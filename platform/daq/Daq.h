// The data-acquisition board interface of the board build, served on Linux by
// a software board: one function per board-library call that the board access
// makes, each answering 0 for success or one of the error codes below.
//
// The software board has its own device thread. It runs one sample clock for
// the input (A/D) and output (D/A) subsystems, completes queued buffers in
// lockstep on that clock, fills the input buffers with a deterministic loopback
// of what the output played (gain, delay and DC per channel), and calls the
// registered notification procedures from that thread only. Its settings come
// from the environment variable VEXUM_DAQ (see DaqTest.h and the README),
// never from the host.
#pragma once

#include <cstdint>

using DaqBoard = uint32_t;      // 0: none
using DaqSubsystem = uint32_t;  // 0: none
using DaqBuffer = uint32_t;     // 0: none

enum DaqSubsystemType : int32_t {
    DaqInput = 0,   // A/D
    DaqOutput = 1,  // D/A
};

// Error codes. The low byte is never 0, so that a status built from a code can
// never read as success once it is cut to an exit byte.
enum DaqError : int32_t {
    DaqOk = 0,
    DaqErrUnknownBoard = 0x0A01,
    DaqErrBadHandle = 0x0A02,
    DaqErrNoSubsystem = 0x0A03,
    DaqErrInUse = 0x0A04,
    DaqErrBadArgument = 0x0A05,
    DaqErrRunning = 0x0A06,
    DaqErrNoMemory = 0x0A07,
    DaqErrBufferBusy = 0x0A08,
    DaqErrQueueFull = 0x0A09,
    DaqErrTextTooLong = 0x0A0A,
    DaqErrUnknownCode = 0x0A0B,
    DaqErrDeviceFault = 0x0A0C,
    DaqErrNotConfigured = 0x0A0D,
};

// Notification codes passed to a notification procedure. The routine ones
// (buffer done, stopped, wake) only tell a waiter to look again; the fault
// ones report lost data or a device fault.
enum DaqEvent : int32_t {
    DaqEventBufferDone = 1101,
    DaqEventStopped = 1102,
    DaqEventWake = 1103,
    DaqEventOutputUnderrun = 1125,  // the output had no buffer when one was due
    DaqEventInputOverrun = 1126,    // the input had no buffer when one was due
    DaqEventTriggerFault = 1128,
    DaqEventQueueFault = 1129,
    DaqEventDeviceFault = 1137,
};

// Capability codes of DaqCapability.
enum DaqCapabilityCode : int32_t {
    DaqCapChannels = 0,      // channels of the subsystem
    DaqCapSimultaneous = 6,  // simultaneous sampling (0 or more)
};

enum DaqState : int32_t {
    DaqStateStopped = 0,
    DaqStateRunning = 1,
};

using DaqNotifyProc = void (*)(int32_t code, DaqSubsystem subsystem, intptr_t user);

struct DaqIdentityRecord {
    uint32_t model;        // not used by the server
    uint16_t vendorId;
    uint16_t deviceId;
    uint16_t productId;
    uint32_t serialNumber;
    uint32_t hardwareRevision;  // not used by the server
    uint32_t firmwareRevision;  // not used by the server
};

// Board.
int32_t DaqOpenBoard(const char* name, DaqBoard* board);  // name: at most 32 bytes, up to a NUL
int32_t DaqReleaseBoard(DaqBoard board);
int32_t DaqDriverVersion(DaqBoard board, char* text, int32_t capacity);
int32_t DaqLibraryVersion(char* text, int32_t capacity);
int32_t DaqIdentity(DaqBoard board, DaqIdentityRecord* identity);
int32_t DaqErrorText(int32_t code, char* text, int32_t capacity);

// Subsystems (element 0 of each type).
int32_t DaqGetSubsystem(DaqBoard board, int32_t type, int32_t element, DaqSubsystem* subsystem);
int32_t DaqReleaseSubsystem(DaqSubsystem subsystem);
// proc nullptr removes the registration; when the call returns, no call of
// the old procedure is running or will start.
int32_t DaqSetNotify(DaqSubsystem subsystem, DaqNotifyProc proc, intptr_t user);

// Configuration; it takes effect at DaqCommit.
int32_t DaqSetTransferMode(DaqSubsystem subsystem, int32_t value);
int32_t DaqSetNotifyLatency(DaqSubsystem subsystem, int32_t value);
int32_t DaqSetSettling(DaqSubsystem subsystem, int32_t value);
int32_t DaqCapability(DaqSubsystem subsystem, int32_t code, uint32_t* value);
int32_t DaqSetSimultaneous(DaqSubsystem subsystem, uint32_t on);
int32_t DaqSetClock(DaqSubsystem subsystem, double hz);
int32_t DaqGetClock(DaqSubsystem subsystem, double* hz);  // the rate the clock actually runs at
int32_t DaqSetListSize(DaqSubsystem subsystem, int32_t entries);
int32_t DaqGetListSize(DaqSubsystem subsystem, int32_t* entries);
int32_t DaqSetListEntry(DaqSubsystem subsystem, int32_t entry, int32_t channel);
int32_t DaqSetEntryGain(DaqSubsystem subsystem, int32_t entry, double gain);
int32_t DaqGetEntryGain(DaqSubsystem subsystem, int32_t entry, double* gain);
int32_t DaqSetChannelOption(DaqSubsystem subsystem, int32_t channel, uint32_t on);
int32_t DaqSetExcitationCurrent(DaqSubsystem subsystem, int32_t channel, double amperes);
// mode 0: source on; 2: off.
int32_t DaqSetExcitationSource(DaqSubsystem subsystem, int32_t channel, int32_t mode);
int32_t DaqGetRange(DaqSubsystem subsystem, double* low, double* high);  // volts
int32_t DaqGetResolution(DaqSubsystem subsystem, int32_t* bits);
int32_t DaqCommit(DaqSubsystem subsystem);

// Running.
int32_t DaqStart(DaqSubsystem subsystem);
int32_t DaqStop(DaqSubsystem subsystem);
int32_t DaqGetState(DaqSubsystem subsystem, int32_t* state);
// Returns every queued buffer (unfilled) to the done queue.
int32_t DaqFlush(DaqSubsystem subsystem);
// Queues a buffer for filling (input) or playing (output).
int32_t DaqPutBuffer(DaqSubsystem subsystem, DaqBuffer buffer);
// Takes the oldest completed buffer; *buffer 0 (and result 0) when there is none.
int32_t DaqTakeBuffer(DaqSubsystem subsystem, DaqBuffer* buffer);

// Buffers: samples of 2 or 4 bytes, offset binary (mid-scale 0x8000 or 0x800000).
int32_t DaqBufferAlloc(int32_t samples, int32_t width, DaqBuffer* buffer);
int32_t DaqBufferFree(DaqBuffer buffer);
int32_t DaqBufferAddress(DaqBuffer buffer, void** data);
int32_t DaqBufferValidSamples(DaqBuffer buffer, uint32_t* samples);

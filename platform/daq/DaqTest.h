// Settings, fault injection and inspection of the software board. The server
// itself never calls these: its board takes its settings from the environment
// variable VEXUM_DAQ at the first board call. Tests configure it directly.
//
// VEXUM_DAQ holds items "key=value" separated by ';' (blanks ignored):
//   boards=A,B         names that open (default: any non-empty name)
//   inputs=N           input channels 1..8 (4); outputs=N output channels 0..2 (1)
//   bits=16|24         resolution of both subsystems (24); inbits=, outbits= one each
//   gain=g0,g1,..      loopback gain per input channel (1,0,0,0)
//   delay=n0,n1,..     loopback delay in samples, 0..65536 (0)
//   dc=c0,c1,..        DC per input channel in input counts (0,256,512,768)
//   speed=X            clock speed factor (1 = real time); 0 = unpaced: buffers
//                      complete as soon as every running subsystem has one queued
//   xrun=drop|hold     a subsystem without a queued buffer when one is due:
//                      drop = notify (1126 input, 1125 output) and lose that
//                      period; hold = the clock waits (default drop; unpaced holds)
//   clock=exact|zero|nan|HZ  clock read-back: as set, 0, not a number, or a
//                      master clock HZ divided by the nearest integer
//   serial=, vendor=, device=, product=   identity (0x0001E2F3, 0x5658, 0x0101, 0x2101)
//   fail=CALL[.in|.out]:CODE[:COUNT],...  the next COUNT (default 1; 0 = always)
//                      calls of CALL answer CODE; CALL is one of open, driver,
//                      library, identity, subsystem, start, take, put, commit,
//                      clock, alloc, address, notify
//   stall=in|out       that subsystem never completes a buffer
//   notify=CODE@in|out:K  send CODE on that subsystem after its K-th buffer (once)
//   capture=N          keep the last N played output samples for inspection (0)
//   played=PATH        append every played output frame to the file, as the
//                      sound output's capture does: 16-bit little-endian,
//                      the first two list entries (left, right), full scale
//                      of either width at 32767 (none)
// A bad item is reported on stderr and ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/daq/Daq.h"

constexpr int DaqMaxChannels = 8;
constexpr int32_t DaqMaxDelay = 65536;

enum DaqCall : int32_t {
    DaqCallOpen,
    DaqCallReleaseBoard,
    DaqCallDriverVersion,
    DaqCallLibraryVersion,
    DaqCallIdentity,
    DaqCallGetSubsystem,
    DaqCallReleaseSubsystem,
    DaqCallSetNotify,
    DaqCallTransferMode,
    DaqCallNotifyLatency,
    DaqCallSettling,
    DaqCallCapability,
    DaqCallSimultaneous,
    DaqCallSetClock,
    DaqCallGetClock,
    DaqCallSetListSize,
    DaqCallGetListSize,
    DaqCallListEntry,
    DaqCallEntryGain,
    DaqCallGetEntryGain,
    DaqCallChannelOption,
    DaqCallExcitationCurrent,
    DaqCallExcitationSource,
    DaqCallGetRange,
    DaqCallResolution,
    DaqCallCommit,
    DaqCallStart,
    DaqCallStop,
    DaqCallGetState,
    DaqCallFlush,
    DaqCallPut,
    DaqCallTake,
    DaqCallAlloc,
    DaqCallFree,
    DaqCallAddress,
    DaqCallValidSamples,
    DaqCallCount
};

struct DaqFault {
    DaqCall call;
    int32_t type;     // DaqInput, DaqOutput, or -1 for any (board calls: -1)
    int32_t code;     // the error the call answers
    int32_t count;    // calls still to fail; 0 = every call
};

struct DaqSettings {
    std::vector<std::string> boards;  // empty: any non-empty name opens
    int32_t inputs = 4;
    int32_t outputs = 1;
    int32_t inputBits = 24;
    int32_t outputBits = 24;
    double gain[DaqMaxChannels] = {1.0};
    int32_t delay[DaqMaxChannels] = {};
    double dc[DaqMaxChannels] = {0.0, 256.0, 512.0, 768.0};
    double speed = 1.0;          // 0: unpaced
    bool hold = false;           // xrun=hold
    int32_t clockMode = 0;       // 0 exact, 1 zero, 2 not a number, 3 master clock
    double masterClock = 0.0;
    uint32_t serialNumber = 0x0001E2F3;
    uint16_t vendorId = 0x5658;
    uint16_t deviceId = 0x0101;
    uint16_t productId = 0x2101;
    std::vector<DaqFault> faults;
    bool stall[2] = {false, false};
    int32_t notifyCode[2] = {0, 0};
    int32_t notifyAfter[2] = {0, 0};
    int32_t captureSamples = 0;
    std::string playedPath;
};

// Parses a VEXUM_DAQ text over s; answers the number of items it could not use
// (each reported on stderr).
int DaqSettingsParse(const char* text, DaqSettings* s);

// Replaces the settings, faults, log, counters and captured output. Answers
// DaqErrInUse (and changes nothing) while a board is open.
int32_t DaqTestReset(const DaqSettings& s);

// Adds a fault: the next count calls (0: every call) of call on a subsystem of
// type (-1 any) answer code.
void DaqTestFail(DaqCall call, int32_t type, int32_t code, int32_t count);
// Sends code on the subsystem of type after its next `after` completed buffers
// (0: at once). Always from the device thread.
void DaqTestNotify(int32_t type, int32_t code, int32_t after);
void DaqTestStall(int32_t type, bool stalled);
// The next count takes on the subsystem of type find nothing, whatever is
// done, and answer code (0: no error); after each, the device thread sends a
// wake notification, so that a caller waiting for a buffer looks again
// without waiting out its time.
void DaqTestTakeNothing(int32_t type, int32_t count, int32_t code = 0);

struct DaqLogEntry {
    DaqCall call;
    int32_t type;    // subsystem type, -1 for board calls
    int32_t index;   // entry or channel where the call has one, else 0
    double value;    // the value set, where the call sets one
    int32_t result;
};
std::vector<DaqLogEntry> DaqTestLog();
void DaqTestLogClear();

struct DaqSubsystemSnapshot {
    bool held;
    bool running;
    bool notifyRegistered;
    intptr_t notifyUser;
    int32_t listSize;
    int32_t listEntry[DaqMaxChannels];
    double entryGain[DaqMaxChannels];
    uint32_t channelOption[DaqMaxChannels];
    double excitationCurrent[DaqMaxChannels];
    int32_t excitationSource[DaqMaxChannels];  // -1 never set
    double clock;        // set
    int32_t ready;       // buffers queued
    int32_t done;        // buffers completed, not yet taken
    uint64_t takes;      // take calls
    uint64_t completed;  // buffers completed
    uint64_t starts;
};
DaqSubsystemSnapshot DaqTestSubsystem(int32_t type);

struct DaqCounts {
    int32_t boards;      // open board handles
    int32_t buffers;     // allocated buffers
    bool deviceThread;   // the device thread runs
};
DaqCounts DaqTestCounts();

// The played output samples (raw codes of the first list entry) captured
// since the last call, oldest first; periods without a buffer hold mid-scale.
std::vector<uint32_t> DaqTestCaptureTake();

// Waits (up to timeoutMs) until the subsystem of type has completed at least
// `completed` buffers in total; answers whether it has.
bool DaqTestWaitCompleted(int32_t type, uint64_t completed, int timeoutMs);

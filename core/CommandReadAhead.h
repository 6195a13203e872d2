// What the command connection reads ahead while it serves a command, so that
// a stop never waits behind another request.
//
// Commands are served one at a time, and a request handed over to a mode's
// thread may wait for several frames of a slow stream. While it waits (its
// handler looks at its hand-over every HandOverSliceMillis), the command
// thread reads whatever the host has sent meanwhile, without blocking, into
// the read-ahead. When a complete command in it is a stop of the running
// mode, the waiting request gives up at its next look (answered 0 and
// withdrawn, as any request whose wait gives up) and so does every request
// queued before the stop; the commands are then served from the read-ahead in
// the order sent, the stop among them, and their answers go out in that order.
//
// The commands that count as a stop: the stop broadcast 0x55AAF000 always; a
// mode's stop and the commands that mode takes as bringing its drive down
// (sine 0x55AA1001 and drive-off 0x55AA1003; random 0x55AA2001; shock
// 0x55AA3001, stop output 0x55AA3005 and drive-off 0x55AA301E; replay
// 0x55AA4001 and drive-off 0x55AA4003; system check 0x55AA5001 and drive-off
// 0x55AA5002) when that mode holds the output or the waiting command is that
// mode's. A command that is itself one of these is never cut short: a stop's
// own hand-overs wait as before, whatever the host sends behind it.
//
// Everything here belongs to the command thread (the one that runs the
// command loop); a wait on any other thread never looks at the connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "core/CommandWire.h"

// 1 while a stop stands in the read-ahead, complete, behind the command being
// served: every hand-over wait of the command thread gives up at its next look.
extern std::atomic<uint32_t> CommandStopQueued;

// Whether `code` is one of the commands above (the broadcast included).
bool CommandIsStopCode(uint32_t code);
// Whether the complete command `code`, read ahead while a command of class
// `servedClass` is served and the mode of class `ownerClass` holds the output
// (0: none), cuts the served command's wait short.
bool CommandStopCuts(uint32_t code, uint32_t servedClass, uint32_t ownerClass);

// Command loop: a new connection (drops what an earlier one left, and makes
// the calling thread the command thread).
void ReadAheadBegin();
// Command loop: around a served command that is not itself a stop; while
// armed, the waits may read ahead on `sock`.
void ReadAheadArm(int sock, const CommandHeader* served);
void ReadAheadDisarm();
// Command loop: receives from what was read ahead first; once it is used up,
// the end the read-ahead met (0 for a host that closed, -1 with its errno for
// a failure); then from the socket.
ssize_t ReadAheadRecv(int sock, void* data, size_t n, int flags);
// Bytes read ahead and not yet received by the command loop, or an end met.
bool ReadAheadPending();

// The waits (HandOverWaitCheckNow): reads ahead without blocking when called
// on the command thread while armed, and answers whether a stop stands
// behind the served command. Elsewhere: false.
bool CommandStopWaiting();

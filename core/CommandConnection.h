// The command connection: handshake, the command loop and its dispatch.
#pragma once

#include "core/CommandWire.h"
#include "core/NetworkWatchdog.h"

// Handshake and status reply, right after accept. Sets ServerStatus or ConnectionError.
void Handshake(int sock);
// The command loop: runs while ServerStatus and ConnectionError are both 0.
void CommandLoop(int sock);

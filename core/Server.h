// The life of the process: options, start-up order, the connection loop and
// the teardown.
#pragma once

#include <cstdint>

#include "core/Process.h"

struct ServerOptions {
    uint16_t port;
    uint16_t dataPort;
    int32_t verbosity;
};
constexpr uint16_t DefaultCommandPort = 1998;

// Reads the command line: "-q..." quiet (2), "-v..." verbose (0), anything else
// a port (leading decimal number, last one wins, 1998 when not positive as a
// signed 16-bit number). The data port is the port + 5.
ServerOptions ParseOptions(int argc, char** argv);

// The whole life of the process; returns the server status word.
int ServerMain(int argc, char** argv, const BuildProfile& profile);

/*
 * Ends the process with a nonzero code, flushing first because _Exit may not.
 */
#include "core/Exit.h"

#include <cstdio>
#include <cstdlib>

int ExitCodeFor(int32_t status) {
    return (status >= 1 && status <= 255) ? int(status) : 255;
}

void ExitProcess(int32_t status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(ExitCodeFor(status));
}

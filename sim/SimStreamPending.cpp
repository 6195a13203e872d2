// Placeholder until the simulated board streams: the board interface's
// streaming calls exist so that the simulation build links, and a stream
// start fails as a board that cannot stream does. Remove this file when
// the simulated board's streaming lands.
#include <cstdio>

#include "board/BoardAccess.h"
#include "core/Server.h"

int BoardStart(BoardStream*, double, int32_t, int32_t) {
    std::fprintf(stderr, "The simulated board does not stream yet\n");
    int32_t none = 0;
    ServerStatus.compare_exchange_strong(none, BoardStreamFailure);
    return 0;
}

int BoardRestart(BoardStream*) {
    return 0;
}

void BoardReadPacket(BoardStream*) {}
void BoardWritePacket(BoardStream*, const int32_t*) {}
void BoardStop(BoardStream*) {}

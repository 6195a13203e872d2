// The board streaming interface served by the simulated board: the drive of
// each packet is played on the sound output (which paces the I/O thread) and
// fed through the plant, whose output comes back as the inputs of a later
// packet. There is no board to configure and nothing to restart.
#include <cstdio>
#include <new>

#include "board/BoardAccess.h"
#include "board/IOSettings.h"
#include "core/HandOverWait.h"
#include "core/Process.h"
#include "core/Status.h"
#include "sim/ShakerModel.h"
#include "sim/SimBoard.h"

struct SimStream {
    SimBoard board;
    ShakerState plant;
};

namespace {

int OpenStream(BoardStream* s, double rateRequest) {
    SimStream* sim = new SimStream{};
    if (SimBoardOpen(&sim->board, rateRequest, s->packetLength, s->simWaveBuffers) != 0) {
        delete sim;  // ServerStatus is 7: the sound output did not open
        return 0;
    }
    s->sim = sim;
    s->clock = sim->board.clock;
    double rate = SampleRate.load(std::memory_order_relaxed);
    ShakerModelOpen(&sim->plant, s->packetLength, rate, ShakerIniPath);
    s->inputChannels = 4;
    s->outputChannels = 1;
    s->outputEnabled = true;
    s->inputResolution = s->outputResolution = 32;
    s->inputWidth = s->outputWidth = 4;
    s->packetsPerBuffer = 1;
    BoardStreamStarted(s, rate);
    return 1;
}

}  // namespace

int BoardStart(BoardStream* s, double rateRequest, int32_t packetLength, int32_t frameLength) {
    // The same geometry as the board build: halved first, then checked.
    int32_t requested = packetLength;
    while (packetLength > MaxBlockLength) packetLength /= 2;
    if (packetLength <= 0 || frameLength < packetLength) {
        std::fprintf(stderr, "Board start refused: packet length %d, frame length %d\n", requested, frameLength);
        int32_t expected = 0;
        ServerStatus.compare_exchange_strong(expected, BoardStreamFailure);
        return 0;
    }
    s->packetLength = packetLength;
    s->packetsPerFrame = frameLength / packetLength;
    return OpenStream(s, rateRequest);
}

int BoardRestart(BoardStream* s) {
    // Nothing in the simulation build asks for a restart; should one come,
    // the stream opens again at the rate it ran at.
    StatBump(BoardRestartFlag.load(std::memory_order_relaxed) == 2 ? StatRestartSettings : StatRestartOther);
    ++s->restartCount;
    BoardRestartFlag.store(0, std::memory_order_relaxed);
    return OpenStream(s, SampleRate.load(std::memory_order_relaxed));
}

void BoardReadPacket(BoardStream*) {
    // The inputs of a packet are made when its drive is written.
}

void BoardWritePacket(BoardStream* s, const int32_t* drive) {
    SimStream* sim = s->sim;
    if (sim == nullptr) return;
    SimBoardWriteBlock(&sim->board, drive, s->stopWord, s->stopValue);
    StreamProgressPacket();
    bool aux11 = AuxOutput.type.load(std::memory_order_relaxed) == 11;
    ShakerModelBlock(&sim->plant, drive, s->pairA, s->pairB, s->simTwoStage, aux11, s->driveWord);
}

void BoardStop(BoardStream* s) {
    SimStream* sim = s->sim;
    if (sim == nullptr) return;
    ShakerModelClose(&sim->plant);
    SimBoardClose(&sim->board);
    delete sim;
    s->sim = nullptr;
}

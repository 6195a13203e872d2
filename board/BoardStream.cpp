// The parts of a board stream that both builds share: the record and the
// bookkeeping after each packet exchange.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/BoardAccess.h"
#include "board/Calibration.h"
#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/HandOverWait.h"
#include "core/NetworkWatchdog.h"
#include "core/Process.h"
#include "core/ThreadControl.h"
#include "net/RecordRing.h"

// Needs a matching BoardStreamFree, as a second call would overwrite the pair pointers and leak
// both arrays. Each array holds two interleaved channels, hence twice MaxBlockLength. The stop
// word is kept by address and must outlive the stream.
void BoardStreamInit(BoardStream* s, const std::atomic<int32_t>* stopWord, int32_t stopValue) {
    s->packetLength = 0;
    s->packetsPerFrame = 0;
    s->inputChannels = 0;
    s->outputChannels = 0;
    s->inputResolution = s->outputResolution = 0;
    s->inputWidth = s->outputWidth = 0;
    s->packetsPerBuffer = 0;
    s->outputEnabled = false;
    s->inputBuffer = s->outputBuffer = 0;
    s->inputPosition = s->outputPosition = 0;
    s->failure = 0;
    s->restartCount = 0;
    s->ticksPerPacket = 0;
    s->StreamTicks = 0;
    s->pairA = AllocInt(2 * MaxBlockLength);
    s->pairB = AllocInt(2 * MaxBlockLength);
    s->clock = BoardClockResults{0, 0, 0, 0, 0};
    s->scalingRate = 0.0;
    s->dcRelaxation = 1.0;
    s->started = false;
    s->stopWord = stopWord;
    s->stopValue = stopValue;
    MutexInit(&s->waitLock);
    s->simTwoStage = true;
    s->simWaveBuffers = 64;
    s->driveWord = nullptr;
    s->sim = nullptr;
}

void BoardStreamFree(BoardStream* s) {
    std::free(s->pairA);
    std::free(s->pairB);
    s->pairA = s->pairB = nullptr;
    MutexDestroy(&s->waitLock);
}

// The simulated ring gives 66 or 10 packets. On the board, the result is 0 until packetsPerBuffer
// has been set.
int32_t BoardDrainPackets(const BoardStream* s) {
    return Build.simulation ? s->simWaveBuffers + 2 : (BoardBuffersPerSubsystem + 1) * s->packetsPerBuffer;
}

int32_t BoardResponsePackets(const BoardStream* s) {
    if (Build.simulation) return s->simTwoStage ? 2 : 1;
    return BoardBuffersPerSubsystem * std::max(s->packetsPerBuffer, 1);
}

void BoardPacketDone(BoardStream* s) {
    // Unsigned arithmetic makes the clock wrap cleanly, about every 51.5 seconds at
    // StreamTickRate.
    s->StreamTicks += uint32_t(s->ticksPerPacket);
    IOHousekeeping();
    if (NetworkWatchdog(uint32_t(s->ticksPerPacket)) == 1) FaultFlags.fetch_or(FaultWatchdog);
    DCRelaxation(s->dcRelaxation);
    // Only marks the stream; the I/O thread restarts it at its next frame boundary. The mark stays
    // until BoardStreamStarted clears it.
    if (BoardRestartFlag.load(std::memory_order_relaxed) != 0) s->failure = 1;
}

void BoardStreamStarted(BoardStream* s, double rate) {
    ApplyInputCalibration();
    ApplyOutputCalibration();
    // Must follow the input calibration, because the input scale it computes multiplies in the
    // calibration factor just stored.
    ChannelScalingUpdate(s->scalingRate > 0.0 ? s->scalingRate : rate);

    double boardRate = BoardRate.load(std::memory_order_relaxed);
    // At a board rate of 20032.03125 one sample lasts 4160 ticks, so a packet of 1024 samples
    // takes 4259840.
    double ticks = std::floor(double(s->packetLength) * StreamTickRate / boardRate + 0.5);
    // Converting a double beyond the int32_t range is undefined; with 1024 samples the limit
    // applies below about 39.7 Hz.
    s->ticksPerPacket = int32_t(std::min(ticks, 2147483647.0));  // a clock read back far too slow
    s->dcRelaxation = DCRelaxationFactor(s->packetLength, rate);
    StreamProgressStarted(s->packetsPerFrame, s->packetLength, boardRate);
    // A restart skips this block, so it neither overwrites rates the mode has set since nor starts
    // the DC tracking afresh.
    if (!s->started) {
        // The records' rates, until the mode sets its own.
        RecordSetRates(&DataServer, rate, StreamTickRate / boardRate, StreamTickRate / boardRate);
        DCTrackingStart(rate);
        s->started = true;
    }
    s->failure = 0;
}

// The sine mode's I/O thread: its starter and stopper. The thread procedure
// itself (the board stream, the tracking measurement and the level control)
// is not built yet: it reports a failed start, so a sine start answers as
// failed instead of pretending to run a test.
#include <cstring>

#include "board/IOSettings.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "modes/sine/Sine.h"

SineIO SineIORecord;

int StartSineIOThread(SineIO* io) {
    io->maximumGain.store(0.0f);
    io->driveFloor.store(0.0f);
    io->maximumDrive.store(0.0f);
    io->riseRateA.store(0.0f);
    io->riseRateB.store(0.0f);
    io->fallRateA.store(0.0f);
    // fall rate B keeps the value it had: a stop raises it for the ramp-down.
    io->controlLaw.store(0);
    io->averagingCycles.store(10.0f);
    io->averagingTime.store(100.0f);
    io->secondCycles.store(10.0f);
    io->secondTimeConstant.store(100.0f);
    io->proportional.store(0.0f);
    io->gainSlope.store(0.0f);
    io->measurementDelay.store(0.0f);
    io->bandwidthFraction.store(0.1f);
    io->bandwidthCap.store(100.0f);
    io->cyclePreset.store(-1.0f);
    io->clearFaults.store(0);
    io->rampDownRequest.store(0);
    io->resultsReady.store(0);
    for (auto& r : io->results) r.store(0.0f);
    for (int c = 0; c < SineChannels; ++c) {
        io->measurementType[c].store(1);
        io->conversionType[c].store(0);
        io->conversionFactor[c].store(1.0f);
    }
    for (int j = 0; j < SineLineChannels; ++j) {
        io->channelEnable[j].store(0);
        io->controlWeight[j].store(j == 0 ? 1.0f : 0.0f);
        io->secondWeight[j].store(j == 1 ? 1.0f : 0.0f);
    }
    io->limitCheck.store(1);
    io->lowerHoldOff.store(0);
    io->openLoop.store(0);
    io->controlStrategy.store(0);

    MutexLock(&io->statusMutex);
    for (auto& w : io->status) w.store(0);
    io->historyCount = 0;
    std::memset(io->history, 0, sizeof io->history);
    io->historyInterval = 1;
    io->historyFrames = 0;
    io->status[SineStatusBiasStates].store(uint32_t(InputBias.lineStates.load()));
    for (int i = 0; i < BiasLines; ++i) {
        float v = InputBias.lineLevels[i].load();
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        io->status[SineStatusBiasLevels + i].store(bits);
    }
    MutexUnlock(&io->statusMutex);
    for (int k = 0; k < 2; ++k) {
        io->publishedStamp[k].store(0);
        io->publishedControlLevel[k].store(0.0f);
        io->publishedDriveLevel[k].store(0.0f);
        io->publishedLoopGain[k].store(0.0f);
        for (auto& l : io->publishedChannelLevel[k]) l.store(0.0f);
    }
    for (auto& p : io->channelPhase) p.store(0.0f);

    MailboxInit(&io->controlMailbox);
    MailboxInit(&io->channelMailbox);
    ThreadStartSpec how{io->ioProcedure != nullptr ? io->ioProcedure : SineIOThread, Build.ioPriority,
                        SineIOStartExitCode, SineIOStartExitCode, ThreadStartLimitSeconds};
    return ThreadStart(&io->control.thread, io, &how);
}

int StopSineIOThread(SineIO* io) {
    ThreadStopSpec stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatSineIOStopTimeout;
    stop.releaseSlots = &io->control;
    return ThreadStop(&io->control.thread, &stop);
}

void* SineIOThread(void* record) {
    SineIO* io = static_cast<SineIO*>(record);
    ThreadStartBegin(&io->control.thread);
    ThreadStartReport(&io->control.thread, 0);
    return nullptr;
}

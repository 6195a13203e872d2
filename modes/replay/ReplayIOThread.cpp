// The replay I/O thread. Until it streams, a replay start fails cleanly: the
// buffer thread reports a failed start and the start command answers 0.
#include "core/Status.h"
#include "modes/replay/Replay.h"

int StartReplayIOThread(ReplayIO*) {
    return 0;
}

int StopReplayIOThread(ReplayIO* io) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatReplayIOStopTimeout;
    stop.releaseSlots = &io->control;
    return ThreadStop(&io->control.thread, &stop);
}

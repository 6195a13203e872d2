// Stand-in for the random I/O thread until it is built: it reports a failed
// start, so a start command answers 0 and the control thread ends at once.
#include "modes/random/Random.h"

int StartRandomIOThread(RandomIO*) {
    return 0;
}

int StopRandomIOThread(RandomIO* io) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatRandomIOStopTimeout;
    stop.releaseSlots = &io->control;
    return ThreadStop(&io->control.thread, &stop);
}

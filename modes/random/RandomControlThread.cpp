// The random control thread. The control loop itself is not built yet: the
// start reports a failed start through the ordinary handshake, so the start
// command answers 0 and nothing is left running.
#include "core/Process.h"
#include "core/Status.h"
#include "modes/random/Random.h"

namespace {

constexpr int32_t ControlThreadExitCode = 40;

void* RandomControlThread(void* record) {
    RandomControl* c = static_cast<RandomControl*>(record);
    ThreadStartBegin(&c->control);
    ThreadStartReport(&c->control, 0);
    return nullptr;
}

}  // namespace

int StartRandomControlThread(RandomControl* c) {
    ThreadStartOptions how{RandomControlThread, Build.workerPriority, ControlThreadExitCode, ControlThreadExitCode,
                        ThreadStartLimitSeconds};
    return ThreadStart(&c->control, c, &how);
}

void StopRandomControlThread(RandomControl* c) {
    ThreadStopOptions stop;
    stop.limitSeconds = ModeStopLimitSeconds;
    stop.timeoutCounter = StatRandomControlStopTimeout;
    stop.wakeSlots = &c->io->control;
    ThreadStop(&c->control, &stop);
}

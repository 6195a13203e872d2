// A stand-in for a mode's worker thread, for the drive monitor's arming: it
// holds the process-wide output as `owner` (so OutputOwnerNow names that
// mode) and, while a schedule is armed, looks at it every 2 ms without being
// able to take it up (it has no sample rate), as a worker whose frames cannot
// take it does. Each look counts as the worker's chance.
#pragma once

#include <atomic>

#include "core/ThreadControl.h"
#include "dsp/DriveMonitor.h"

struct OutputHolder {
    ThreadControl tc;
    bool started = false;

    explicit OutputHolder(int32_t owner) {
        ThreadControlInit(&tc);
        ThreadStartOptions how{Proc, PriorityNormal, 0, 99, 10};
        how.outputOwner = owner;
        started = ThreadStart(&tc, this, &how) == 1;
    }
    ~OutputHolder() {
        if (!started) return;
        ThreadStopOptions stop;
        ThreadStop(&tc, &stop);
    }
    OutputHolder(const OutputHolder&) = delete;
    OutputHolder& operator=(const OutputHolder&) = delete;

    static void* Proc(void* record) {
        OutputHolder* h = static_cast<OutputHolder*>(record);
        ThreadStartBegin(&h->tc);
        ThreadStartReport(&h->tc, 1);
        while (ThreadShouldRun(&h->tc)) {
            if (DriveMonitor.state.load() == MonitorArmed) DriveMonitorConfigure(&DriveMonitor, 0.0, 0.0);
            SleepMillis(2);
        }
        ThreadEnd(&h->tc);
        return nullptr;
    }
};

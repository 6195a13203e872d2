#include "core/Status.h"

NetworkStatistics Statistics;
StatusBlock Status;

void StatisticsClear() {
    for (auto& w : Statistics.words) w.store(0, std::memory_order_relaxed);
}

void StatusBlockClear() {
    Status.serialNumber.store(0, std::memory_order_relaxed);
    Status.verifyDate.store(0, std::memory_order_relaxed);
    Status.calibrateDate.store(0, std::memory_order_relaxed);
    Status.inputChannelCount.store(InputChannelCount, std::memory_order_relaxed);
}

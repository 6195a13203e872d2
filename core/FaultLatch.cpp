#include "core/FaultLatch.h"

#include "core/Status.h"
#include "core/ThreadControl.h"

std::atomic<uint32_t> FaultFlags;
std::atomic<int32_t> FaultChannel;

uint32_t FaultRaise(uint32_t bits, int32_t channel) {
    uint32_t before = FaultFlags.fetch_or(bits, std::memory_order_acq_rel);
    if (before == 0 && bits != 0) FaultChannel.store(channel, std::memory_order_relaxed);
    return before;
}

int FaultRaiseAlone(uint32_t bits, int32_t channel) {
    uint32_t expected = 0;
    if (bits == 0 || !FaultFlags.compare_exchange_strong(expected, bits, std::memory_order_acq_rel))
        return 0;
    FaultChannel.store(channel, std::memory_order_relaxed);
    return 1;
}

void FaultRaiseNonFinite(int32_t channel) {
    StatBump(StatNonFinite);
    FaultRaise(FaultNonFinite, channel);
}

void FaultClearAtTestStart() {
    FaultFlags.store(0, std::memory_order_release);
    FaultChannel.store(0, std::memory_order_relaxed);
}

void FaultAtStreamStart(int restart) {
    // A restart comes from a board error or from a range or configuration
    // change, neither of which is the host's word that the fault is dealt
    // with: clearing here would let the drive climb back to its target.
    if (restart == 0) FaultFlags.store(0, std::memory_order_release);
}

void FaultReset() {
    for (int s = 0; s < 2; ++s) {
        SlotDriveWord[s].store(0, std::memory_order_relaxed);
        SlotEventWord[s].store(0, std::memory_order_relaxed);
    }
    FaultFlags.fetch_and(FaultSurvivesReset, std::memory_order_acq_rel);
    FaultChannel.store(0, std::memory_order_relaxed);
}

void FaultClearByWorker() {
    // The host's abort is the host's own word that the test must not go on:
    // an idle worker is no answer to it, only the host's clear-faults is.
    FaultFlags.fetch_and(FaultSurvivesReset | FaultSurvivesWorkerClear | FaultHostAbort, std::memory_order_acq_rel);
    FaultChannel.store(0, std::memory_order_relaxed);
}

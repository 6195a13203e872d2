// Per-channel scaling: the host's sensitivities, gains and offsets, the
// calibration factors, and the values the I/O threads derive from them at
// every board start; also the offset and DC-corner requests that the I/O
// housekeeping applies. Written by the main thread and the I/O threads,
// hence atomics throughout (relaxed: each word stands on its own).
#pragma once

#include <atomic>
#include <cstdint>

#include "board/IOSettings.h"

struct ChannelScalingRecord {
    std::atomic<float> sensitivity[IOChannels];
    std::atomic<float> userGain[IOChannels];
    std::atomic<float> userOffset[IOChannels];
    std::atomic<float> calibrationOffset[IOChannels];
    std::atomic<float> calibrationFactor[IOChannels];
    std::atomic<float> outputOffset[2];
    std::atomic<float> outputFactor[2];
    std::atomic<float> inputGainFactor;
    std::atomic<int32_t> calibrationSet;
    std::atomic<double> euScale[IOChannels];     // engineering units per volt
    std::atomic<double> levelFloor[IOChannels];
    std::atomic<float> inputScale[IOChannels];   // engineering units per count

    // Offset and corner requests (IOLock), and the DC tracking state that
    // the I/O thread keeps.
    std::atomic<int32_t> offsetsPending;
    std::atomic<double> corner[IOChannels];      // Hz; 0 or less: fixed offset, no tracking
    std::atomic<int32_t> cornersPending;
    std::atomic<double> dcTarget[IOChannels];
    std::atomic<double> dcFactor[IOChannels];
    std::atomic<double> offsetTerm[IOChannels];      // the fixed offset
    std::atomic<double> offsetTermCopy[IOChannels];  // the input conversion's running DC estimate
};

extern ChannelScalingRecord ChannelScaling;

// The host's side of the calibration: sensitivities, user gains, the
// calibration offsets and factors, the calibration table and the verification
// date.
#include <cmath>
#include <cstring>

#include "board/Calibration.h"
#include "board/ChannelScaling.h"
#include "core/GeneralCommands.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"

namespace {

void PutFloats(char* out, const std::atomic<float>* values, int count) {
    for (int i = 0; i < count; ++i) PutF32(out + 4 * i, Relaxed(values[i]));
}

}  // namespace

// The sensitivities, user gains and input calibration scale or shift every
// reading: a word that is not finite refuses its command whole.
GeneralAnswer SensitivitiesSet(const CommandHeader* h) {
    if (!GeneralWordsFinite(h, 3, 6)) return {0, 0};
    for (int ch = 0; ch < IOChannels; ++ch) {
        float v = h->FloatWord(3 + ch);
        // Too small to divide by.
        if (std::fabs(v) <= 1e-20f) v = 1e13f;
        SetRelaxed(ChannelScaling.sensitivity[ch], v);
    }
    return {0, 0};
}

GeneralAnswer SensitivitiesRead(char* out) {
    PutFloats(out, ChannelScaling.sensitivity, IOChannels);
    return {16, 1};
}

GeneralAnswer CalibrationValuesRead(char* out) {
    PutFloats(out, ChannelScaling.outputOffset, 2);
    PutFloats(out + 8, ChannelScaling.outputFactor, 2);
    PutFloats(out + 16, ChannelScaling.calibrationOffset, IOChannels);
    PutFloats(out + 32, ChannelScaling.calibrationFactor, IOChannels);
    return {48, 1};
}

GeneralAnswer CalibrationRecompute() {
    ReloadCalibrationHook();
    ApplyInputCalibration();
    ApplyOutputCalibration();
    return {0, 0};
}

GeneralAnswer UserGainsSet(const CommandHeader* h) {
    if (!GeneralWordsFinite(h, 3, 6)) return {0, 0};
    for (int ch = 0; ch < IOChannels; ++ch) SetRelaxed(ChannelScaling.userGain[ch], h->FloatWord(3 + ch));
    return {0, 1};
}

GeneralAnswer UserGainsRead(char* out) {
    PutFloats(out, ChannelScaling.userGain, IOChannels);
    return {16, 1};
}

GeneralAnswer InputCalibrationSet(const CommandHeader* h) {
    // Refused before anything changes: the user offsets and the flag stay too.
    if (!GeneralWordsFinite(h, 3, 10)) return {0, 0};
    for (int ch = 0; ch < IOChannels; ++ch) {
        SetRelaxed(ChannelScaling.calibrationOffset[ch], h->FloatWord(3 + ch));
        SetRelaxed(ChannelScaling.calibrationFactor[ch], h->FloatWord(7 + ch));
    }
    // The user offsets are the I/O housekeeping's too.
    MutexLock(&IOLock);
    for (int ch = 0; ch < IOChannels; ++ch) SetRelaxed(ChannelScaling.userOffset[ch], 0.0f);
    MutexUnlock(&IOLock);
    int32_t flag = h->IntWord(11);
    SetRelaxed(ChannelScaling.calibrationSet, flag);
    uint32_t status = flag != 0 ? uint32_t(StoreCalibrationHook()) : 0u;
    return {0, status};
}

// The output offsets and factors reach the drive: one that is not finite
// refuses the command whole.
GeneralAnswer OutputCalibrationSet(const CommandHeader* h) {
    if (!GeneralWordsFinite(h, 3, 6)) return {0, 0};
    for (int k = 0; k < 2; ++k) {
        SetRelaxed(ChannelScaling.outputOffset[k], h->FloatWord(3 + k));
        SetRelaxed(ChannelScaling.outputFactor[k], h->FloatWord(5 + k));
    }
    int32_t flag = h->IntWord(7);
    SetRelaxed(ChannelScaling.calibrationSet, flag);
    uint32_t status = flag != 0 ? uint32_t(StoreCalibrationHook()) : 0u;
    return {0, status};
}

GeneralAnswer CalibrationTableClear() {
    // The simulation build has no record table: only the flag is cleared.
    if (!Build.simulation) {
        for (auto& record : CalibrationRecords) std::memset(record + sizeof record - 4, 0, 4);
    }
    SetRelaxed(ChannelScaling.calibrationSet, 0);
    return {0, 1};
}

GeneralAnswer CalibrationHeaderRead(char* out) {
    ReloadCalibrationHook();
    ApplyInputCalibration();
    if (Build.simulation) return {0, 0};
    std::memcpy(out, CalibrationHeader, sizeof CalibrationHeader);
    return {uint32_t(sizeof CalibrationHeader), 0};
}

GeneralAnswer VerifyDateWrite(const CommandHeader* h) {
    if (WriteVerifyDate(h->Word(3)) != 0) return {0, 0};
    ReadCalibrationDates();
    return {0, Relaxed(Status.verifyDate)};
}

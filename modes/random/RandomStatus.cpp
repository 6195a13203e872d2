// The I/O thread's offsets of the random status block, once per sub-block.
#include <algorithm>
#include <cmath>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/FaultLatch.h"
#include "core/ThreadControl.h"
#include "modes/random/RandomLevel.h"
#include "modes/random/RandomTones.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"

namespace {

// Publishes the I/O thread's view of a random run in the shared status block: fault words, drive
// and control levels, channel statistics, bias states and tones. RandomStatusWrite does this under
// one hold of the status mutex, drawing on the level state, the tones and atomics that other code
// updates. Gain and level quotients go through Ratio, which answers 1 when the reference is not
// positive, so an idle drive gives no division by zero.
float Ratio(float value, float reference) {
    return reference > 0.0f ? value / reference : 1.0f;
}

}  // namespace

// Takes no lock itself; RandomStatusWrite calls it with the status mutex already held.
void RandomStatusBias(RandomIO* io) {
    RandomStatusSetWord(io, RandomStatusBiasStates, uint32_t(InputBias.lineStates.load(std::memory_order_relaxed)));
    for (int i = 0; i < BiasLines; ++i)
        RandomStatusSetFloat(io, RandomStatusBiasLevels + i, InputBias.lineLevels[i].load(std::memory_order_relaxed));
}

void RandomStatusWrite(RandomLevel* lv, RandomIO* io, int32_t s, float envelope) {
    // A busy mutex skips the whole update instead of making the I/O thread wait; the block then
    // keeps its earlier values until a later call gets the lock.
    if (MutexTryLock(&io->statusMutex) == LockBusy) return;

    // Until the I/O thread has taken the host's alarm reset, the drive and
    // fault words read 0.
    const bool reset = io->alarmReset.load(std::memory_order_acquire) != 0;
    // The reset flag is read once, so these five words are either all blanked or all live within
    // one update.
    RandomStatusSetWord(io, RandomStatusDriveWord, reset ? 0u : SlotDriveWord[s].load(std::memory_order_relaxed));
    RandomStatusSetWord(io, RandomStatusEventWord, reset ? 0u : SlotEventWord[s].load(std::memory_order_relaxed));
    RandomStatusSetWord(io, RandomStatusAccumulated, reset ? 0u : lv->accumulated);
    RandomStatusSetWord(io, RandomStatusFaultFlags, reset ? 0u : FaultFlags.load(std::memory_order_relaxed));
    RandomStatusSetWord(io, RandomStatusFaultChannel,
                        reset ? 0u : uint32_t(FaultChannel.load(std::memory_order_relaxed)));

    // Total drive: the random part and every tone's sine.
    const int32_t tones = std::clamp(io->ToneCount.load(std::memory_order_relaxed), 0, RandomToneCount);
    // Mean squares add because the parts are taken as uncorrelated, and a sine of amplitude a
    // contributes a * a / 2. With g = 1 and one tone of amplitude 2 at envelope 0.5, a is 1, the
    // power 1.5 and the total about 1.22.
    double power = double(lv->main.g) * double(lv->main.g);
    for (int32_t i = 0; i < tones; ++i) {
        const double a = double(io->tone[i].driveAmplitude.load(std::memory_order_relaxed)) * envelope;
        power += a * a / 2.0;
    }
    const float total = float(std::sqrt(power));
    RandomStatusSetFloat(io, RandomStatusDriveLevel, total);
    // The control rms is the smoothed control level, which the control
    // thread's own figures at these offsets are as well.
    if (lv->strategy == 0) {
        // Written for strategy 0 only; with any other strategy this function leaves both offsets
        // untouched.
        RandomStatusSetFloat(io, RandomStatusDriveToControl, Ratio(total, float(lv->smoothed)));
        RandomStatusSetFloat(io, RandomStatusControlLevel, float(lv->smoothed));
    }
    RandomStatusSetFloat(io, RandomStatusGainRatio, Ratio(lv->main.g, lv->main.target));
    RandomStatusSetFloat(io, RandomStatusControlTarget, lv->controlTarget);

    const ChannelScalingRecord& cs = ChannelScaling;
    // A follower unit with clock reporting on shows its clock figures in
    // place of its channel values.
    float figures[4];
    if (ClockSyncFigures(&ClockSync, lv->unit, figures)) {
        // The four figures take the short-term offsets only; long averages and kurtosis are not
        // written on this path.
        for (int c = 0; c < 4; ++c) RandomStatusSetFloat(io, RandomStatusShortTerm + c, figures[c]);
    } else {
        for (int c = 0; c < RandomChannels; ++c) {
            RandomStatusSetFloat(io, RandomStatusShortTerm + c, float(lv->shortTerm[c]));
            const double floor = cs.levelFloor[c].load(std::memory_order_relaxed);
            // The long average is held at or above the channel's level floor, while the short-term
            // value above is shown as measured.
            RandomStatusSetFloat(io, RandomStatusLongAverage + c, float(std::max(lv->longTerm[c], floor)));
            RandomStatusSetFloat(io, RandomStatusKurtosis + c, float(lv->kurtosis[c]));
        }
    }
    for (int c = 0; c < RandomChannels; ++c) {
        // The offset term is divided by the scale before both offsets are subtracted: a term of 6,
        // a scale of 2 and offsets of 1 and 0.5 show 1.5.
        const double dc = cs.offsetTermCopy[c].load(std::memory_order_relaxed) /
                              cs.euScale[c].load(std::memory_order_relaxed) -
                          (double(cs.calibrationOffset[c].load(std::memory_order_relaxed)) +
                           double(cs.userOffset[c].load(std::memory_order_relaxed)));
        RandomStatusSetFloat(io, RandomStatusDC + c, float(dc));
    }
    // The record backlog times the packet length, so the word counts in the packet length's unit,
    // not in records.
    RandomStatusSetWord(io, RandomStatusBacklog,
                        uint32_t(RecordBacklog(&DataServer) *
                                 DataServer.RecordPacketLength.load(std::memory_order_relaxed)));
    RandomStatusBias(io);
    RandomStatusSetWord(io, RandomStatusTones, uint32_t(tones));
    RandomStatusSetFloat(io, RandomStatusSecondGain, lv->second.g);
    // Written even when clock figures have replaced the channel values above.
    RandomStatusSetFloat(io, RandomStatusSecondShortTerm, float(lv->shortTerm[lv->secondChannel]));
    RandomStatusSetFloat(io, RandomStatusSecondGainRatio, Ratio(lv->second.g, lv->second.target));

    // Uses the same clamped count as the power sum and the tone word, so all three agree within an
    // update; entries beyond it are not refreshed.
    for (int32_t i = 0; i < tones; ++i) SineToneStatusStore(&io->toneStatus[i], &io->tone[i], envelope);
    // The only unlock, so a return added anywhere after the try-lock must release the mutex too.
    MutexUnlock(&io->statusMutex);
}

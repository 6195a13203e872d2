/*
 * Holds the shared input settings and moves host requests into the state that the I/O thread works
 * with. Requests arrive as values plus a pending flag. Once per packet IOHousekeeping takes IOLock
 * if it is free and passes each raised flag to the step that handles it. Changes of channel
 * configuration or range on a real board only raise BoardRestartFlag, and the next board start
 * applies them. DC tracking runs beside this: DCTrackingStart sets the start values,
 * DCTrackingUpdate follows new corners, and DCRelaxation lowers the factors packet by packet
 * without the lock.
 */
#include "board/IOSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "board/BoardAccess.h"
#include "board/ChannelScaling.h"
#include "board/BoardRates.h"
#include "core/Process.h"
#include "core/Status.h"
#include "dsp/DriveMonitor.h"

Mutex IOLock;
Cond SettingsEvent;
Mutex AuxOutputLock;
ChannelSettingsRecord ChannelSettings;
InputBiasRecord InputBias;
AuxOutputRecord AuxOutput;
std::atomic<int32_t> BoardRestartFlag{0};

namespace {

// Counted down by the step given to InputBiasUpdate. IOHousekeeping passes 1000, so a line that
// has just switched is held for 2000 of its calls.
constexpr int32_t BiasHold = 2000000;
// The largest DC factor: a corner of rate / 2 pi. Above 1 the DC estimate
// overshoots and grows without bound.
constexpr double DCFactorMax = 1.0;

// A channel tracks its DC only with a positive, finite corner; any other
// corner means the fixed offset.
bool CornerTracks(double corner) {
    return corner > 0.0 && std::isfinite(corner);
}

// The fixed offset of a channel in engineering units, into both copies.
void OffsetTermSet(int ch) {
    // The two offsets are added before scaling, so both are in volts: 0.01 and 0.02 at 50 units
    // per volt give a term of 1.5.
    double term = (double(Relaxed(ChannelScaling.calibrationOffset[ch])) +
                   double(Relaxed(ChannelScaling.userOffset[ch]))) *
                  Relaxed(ChannelScaling.euScale[ch]);
    SetRelaxed(ChannelScaling.offsetTerm[ch], term);
    // The running estimate is overwritten too, so a channel that stops tracking does not keep its
    // last tracked value.
    SetRelaxed(ChannelScaling.offsetTermCopy[ch], term);
}

}  // namespace

void IOStateCreate() {
    MutexInit(&IOLock);
    CondInit(&SettingsEvent);
    MutexInit(&AuxOutputLock);
    StatisticsClear();
    DriveMonitorCreate(&DriveMonitor);

    ChannelSettingsRecord& c = ChannelSettings;
    for (int ch = 0; ch < IOChannels; ++ch) {
        SetRelaxed(c.requestedConfig[ch], 0);
        SetRelaxed(c.hostConfig[ch], 0);
        SetRelaxed(c.requestedRange[ch], 0);
        // No bounded request (0 to 15) equals -1, so until a board start has filled in the applied
        // values, InputChannelsApply finds a difference on every channel.
        SetRelaxed(c.appliedConfig[ch], -1);
        SetRelaxed(c.appliedRange[ch], -1);
    }
    for (int k = 0; k < 2; ++k) {
        SetRelaxed(c.channelsPending[k], 0);
        SetRelaxed(c.requestedOutputWords[k], 0);
        SetRelaxed(c.appliedOutputWords[k], -1);
    }
    SetRelaxed(c.outputWordsPending, 0);

    InputBiasRecord& b = InputBias;
    for (int ch = 0; ch < IOChannels; ++ch) {
        SetRelaxed(b.requestedBias[ch], 0);
        SetRelaxed(b.appliedBias[ch], -1);
    }
    SetRelaxed(b.biasPending, 0);
    SetRelaxed(b.selectMask, 0);
    SetRelaxed(b.selectPending, 0);
    for (int n = 0; n < BiasLines; ++n) {
        SetRelaxed(b.lineLevels[n], 0.0f);
        SetRelaxed(b.holdCounters[n], 0);
    }
    SetRelaxed(b.lineStates, 0);

    ChannelScalingRecord& s = ChannelScaling;
    SetRelaxed(s.offsetsPending, 0);
    SetRelaxed(s.cornersPending, 0);
    for (int ch = 0; ch < IOChannels; ++ch) {
        SetRelaxed(s.corner[ch], 0.0);
        SetRelaxed(s.dcTarget[ch], 0.0);
        SetRelaxed(s.dcFactor[ch], 0.0);
        SetRelaxed(s.offsetTerm[ch], 0.0);
        SetRelaxed(s.offsetTermCopy[ch], 0.0);
    }
    SetRelaxed(BoardRestartFlag, 0);
    // Called without AuxOutputLock, which is sound only because no other thread runs yet.
    AuxOutputReset();
}

// No thread may still use the locks or wait on SettingsEvent when this runs.
void IOStateDestroy() {
    DriveMonitorDestroy(&DriveMonitor);
    MutexDestroy(&IOLock);
    CondDestroy(&SettingsEvent);
    MutexDestroy(&AuxOutputLock);
}

void AuxOutputReset() {
    SetRelaxed(AuxOutput.type, 0);
    SetRelaxed(AuxOutput.flag, 0);
    SetRelaxed(AuxOutput.parameters[0], 0.0);
    SetRelaxed(AuxOutput.parameters[1], 0.0);
    // parameters[2] (word 7) keeps its value
    SetRelaxed(AuxOutput.parameters[3], 100.0);
    SetRelaxed(AuxOutput.parameters[4], 1.0);
    SetRelaxed(AuxOutput.changed, 0);
}

void InputBiasReset() {
    MutexLock(&IOLock);
    for (int n = 0; n < BiasLines; ++n) {
        SetRelaxed(InputBias.lineLevels[n], 0.0f);
        SetRelaxed(InputBias.holdCounters[n], 0);
    }
    SetRelaxed(InputBias.lineStates, 0);
    MutexUnlock(&IOLock);
}

void InputBiasSelect() {
    int32_t mask = Relaxed(InputBias.selectMask);
    // An out-of-range mask is dropped, not clamped: 256 becomes 0, which selects no line at all.
    if (mask < 0 || mask > 255) SetRelaxed(InputBias.selectMask, 0);
    SetRelaxed(InputBias.selectPending, 0);
}

void InputBiasApply() {
    for (int ch = 0; ch < IOChannels; ++ch) {
        SetRelaxed(InputBias.appliedBias[ch], Relaxed(InputBias.requestedBias[ch]));
    }
    SetRelaxed(InputBias.biasPending, 0);
}

void InputChannelsApply() {
    ChannelSettingsRecord& c = ChannelSettings;
    for (int ch = 0; ch < IOChannels; ++ch) {
        int32_t config = Relaxed(c.requestedConfig[ch]);
        // An invalid configuration falls back to 0 and is written back, so the next board start,
        // which reads the requested words itself, does not pick up the bad value.
        if (config < 0 || config > 15) {
            config = 0;
            SetRelaxed(c.requestedConfig[ch], 0);
        }
        if (Build.simulation) {
            // The simulated board takes a configuration at once, without a restart.
            SetRelaxed(c.appliedConfig[ch], config);
        } else if (config != Relaxed(c.appliedConfig[ch]) || Relaxed(c.requestedRange[ch]) != Relaxed(c.appliedRange[ch])) {
            // The value 2 marks a restart for settings. BoardNotify uses 1 for a fault, and
            // BoardRestart counts the two separately. The applied words stay as they are until
            // ConfigureInput copies the requests.
            SetRelaxed(BoardRestartFlag, 2);
        }
    }
    if (Build.simulation) SetRelaxed(c.channelsPending[0], 0);
    // Signalled even when nothing differed, so a waiter is woken in that case too.
    CondSignal(&SettingsEvent);
}

void ApplyPendingRangeWords() {
    for (int k = 0; k < 2; ++k) {
        SetRelaxed(ChannelSettings.appliedOutputWords[k], Relaxed(ChannelSettings.requestedOutputWords[k]));
    }
    SetRelaxed(ChannelSettings.outputWordsPending, 0);
}

void OffsetTermsUpdate() {
    for (int ch = 0; ch < IOChannels; ++ch) {
        // Tracking channels are skipped because their offsetTermCopy is a running estimate, which
        // a new fixed offset would overwrite.
        if (!CornerTracks(Relaxed(ChannelScaling.corner[ch]))) OffsetTermSet(ch);
    }
    SetRelaxed(ChannelScaling.offsetsPending, 0);
}

void DCTrackingUpdate() {
    double rate = Relaxed(SampleRate);
    for (int ch = 0; ch < IOChannels; ++ch) {
        double corner = Relaxed(ChannelScaling.corner[ch]);
        // A corner that is not a number is no corner. An infinite or huge
        // one would store a factor above 1, which makes the DC estimate
        // unstable (and an infinite factor never relaxes): the factor stops
        // at 1, a corner of rate / 2 pi.
        if (CornerTracks(corner)) {
            // The factor is the corner's angle per sample. At 20032 Hz a corner of 1 Hz gives
            // about 0.000314, and the limit of 1 is reached at about 3188 Hz.
            double target = std::min(corner * 2.0 * M_PI / rate, DCFactorMax);
            SetRelaxed(ChannelScaling.dcTarget[ch], target);
            // A rise takes effect at once; a fall comes through the relaxation.
            if (target > Relaxed(ChannelScaling.dcFactor[ch])) SetRelaxed(ChannelScaling.dcFactor[ch], target);
        } else {
            // With target and factor both 0, DCRelaxation has nothing left to lower on this
            // channel.
            SetRelaxed(ChannelScaling.dcTarget[ch], 0.0);
            SetRelaxed(ChannelScaling.dcFactor[ch], 0.0);
            OffsetTermSet(ch);
        }
    }
    SetRelaxed(ChannelScaling.cornersPending, 0);
}

void InputBiasUpdate(int32_t step) {
    int32_t mask = Relaxed(InputBias.selectMask);
    int32_t states = Relaxed(InputBias.lineStates);
    for (int n = 0; n < BiasLines; ++n) {
        float level = (mask & (0x80 >> n)) != 0 ? 5.0f : 0.0f;
        SetRelaxed(InputBias.lineLevels[n], level);
        int32_t hold = Relaxed(InputBias.holdCounters[n]);
        bool on = (states & (1 << n)) != 0;
        // While the hold time runs, the line keeps its state whatever the level says. A change of
        // mask in that time is acted on once the counter has reached 0 or less.
        if (hold > 0) {
            SetRelaxed(InputBias.holdCounters[n], hold - step);
        } else if (on && level < 1.0f) {
            // Switching needs a level below 1 to go off and above 3 to go on, so a level between
            // the two would leave the state alone.
            states &= ~(1 << n);
            SetRelaxed(InputBias.holdCounters[n], BiasHold);
        } else if (!on && level > 3.0f) {
            states |= 1 << n;
            SetRelaxed(InputBias.holdCounters[n], BiasHold);
        }
    }
    SetRelaxed(InputBias.lineStates, states);
}

int IOHousekeeping() {
    // On a busy lock the pending flags stay raised, so the requests are taken up by a later packet
    // and not lost.
    if (MutexTryLock(&IOLock) == LockBusy) return LockBusy;
    // Comes before InputBiasUpdate so that the mask is bounded before this same call uses it.
    if (Relaxed(InputBias.selectPending) != 0) InputBiasSelect();
    if (Relaxed(ChannelSettings.channelsPending[0]) != 0 || Relaxed(ChannelSettings.channelsPending[1]) != 0) {
        if (Build.simulation) {
            // The simulated board is never restarted: it takes the settings
            // here, and whoever waits for them to settle is woken.
            InputChannelsApply();
            SetRelaxed(ChannelSettings.channelsPending[0], 0);
            SetRelaxed(ChannelSettings.channelsPending[1], 0);
        } else {
            // The pending flags are left standing here; ConfigureInput clears them when it copies
            // the settings.
            SetRelaxed(BoardRestartFlag, 2);
        }
    }
    if (Relaxed(ChannelScaling.offsetsPending) != 0) OffsetTermsUpdate();
    if (Relaxed(ChannelScaling.cornersPending) != 0) DCTrackingUpdate();
    if (Relaxed(InputBias.biasPending) != 0) {
        std::fprintf(stderr, "Failed to change input bias because fd_DtoA = %d\n", -1);
        SetRelaxed(InputBias.biasPending, 0);
    } else {
        InputBiasUpdate(1000);
    }
    MutexUnlock(&IOLock);
    return 0;
}

void DCTrackingStart(double sampleRate) {
    for (int ch = 0; ch < IOChannels; ++ch) {
        SetRelaxed(ChannelScaling.corner[ch], 1.0);
        SetRelaxed(ChannelScaling.dcTarget[ch], 2.0 * M_PI / sampleRate);
        // The factor starts a hundred times above its target, so the DC estimate moves quickly at
        // first. DCRelaxation then brings it down to the 1 Hz value, which takes about 6.6 seconds
        // at one halving per second.
        SetRelaxed(ChannelScaling.dcFactor[ch], 100.0 * 2.0 * M_PI / sampleRate);
    }
}

double DCRelaxationFactor(int32_t packetLength, double sampleRate) {
    // The exponent is the packet's duration in seconds, so the factor halves once per second
    // whatever the packet length. 1024 samples at 20032 Hz give about 0.965 per packet.
    return std::pow(0.5, double(packetLength) / sampleRate);
}

void DCRelaxation(double factor) {
    for (int ch = 0; ch < IOChannels; ++ch) {
        double target = Relaxed(ChannelScaling.dcTarget[ch]);
        double f = Relaxed(ChannelScaling.dcFactor[ch]);
        // A factor at or below its target is left alone, since DCTrackingUpdate has already
        // applied any rise. The last step lands exactly on the target.
        if (target < f) {
            f *= factor;
            SetRelaxed(ChannelScaling.dcFactor[ch], f < target ? target : f);
        }
    }
}

#include "modes/random/RandomControlLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/BoardRates.h"
#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/Process.h"
#include "core/Status.h"
#include "dsp/DriveMonitor.h"
#include "dsp/FFT.h"
#include "dsp/Float4.h"
#include "dsp/Window.h"
#include "modes/random/RandomBands.h"
#include "modes/random/RandomSecondDrive.h"
#include "net/ClockSync.h"

namespace {

constexpr float LineCountFollow = 1100.0f;  // a line that follows the global average
constexpr float LineCountOwn = 1000.0f;     // at or above: the line follows the global average
constexpr double TwoPi = 6.283185307179586;
constexpr double TwoPiSquared = 19.7392088;  // (2 pi)^2 of the tone displacement term
constexpr double HistoryResetRate = 13030.0;  // control rates below it ask for a history reset
constexpr uint32_t DriveShapeFrozen = 0x4000;

void FreeArray(float** p) {
    std::free(*p);
    *p = nullptr;
}

void Zero(float* a, int32_t n) {
    std::memset(a, 0, sizeof(float) * size_t(n));
}

void RaiseReport(const EqualiseReport& r) {
    for (int32_t i = 0; i < r.nonFinite; ++i) StatBump(StatNonFinite);
    if (r.fault != 0) FaultRaise(r.fault, 0);
}

// The FFT of N windowed samples into loop->work, in line order (line k at
// 2k, 2k + 1, so that the per-line loops read it in memory order); the
// frame's peak |x| is returned. Nyquist is zeroed.
float WindowedTransform(RandomLoop* loop, const float* x) {
    // A NaN sample shows as the peak.
    const float peak = WindowAndPeak(x, loop->analysisWindow, loop->work, loop->N);
    RealFFT(loop->work, loop->setupN);
    loop->work[1] = 0.0f;
    FFTPairsToNatural(loop->work, loop->setupN);
    return peak;
}

// Whether every line's power of the transform in loop->work comes out finite:
// no bin that is not a number and none whose square would overflow.
// The per-line loops below run four lines at a time (Float4), each line's
// float arithmetic in the one-line order (the baseline build has no fused
// multiply-add to contract it into), so the results are the same bit for bit.
bool FramePowerFinite(const RandomLoop* loop) {
    constexpr float Largest = 1.3e19f;  // below sqrt(FLT_MAX / 2)
    // On the bit patterns of |x|, whose order as integers is the order of
    // the values, with every NaN above infinity (and so above Largest).
    int32_t limit;
    std::memcpy(&limit, &Largest, sizeof limit);
    const Int4 magnitude = Int4{} + 0x7fffffff;
    Int4 peak = Int4{};
    int32_t i = 0;
    for (; i + 4 <= loop->N; i += 4) {
        const Int4 a = reinterpret_cast<Int4>(Load4(loop->work + i)) & magnitude;
        peak = a > peak ? a : peak;
    }
    bool finite = true;
    for (int32_t lane = 0; lane < 4; ++lane) finite &= peak[lane] < limit;
    for (; i < loop->N; ++i) finite &= std::fabs(loop->work[i]) < Largest;
    return finite;
}

// The frame of N samples for this slot: the slot's M samples slid into the
// history when M < N, else the slot's array itself. The history (2N floats)
// holds its N samples twice over, so that the last N always lie contiguous
// from 'head': a block costs two copies of M samples instead of moving the
// N - M older ones.
const float* SlideFrame(RandomLoop* loop, float* history, int32_t& head, const float* block) {
    const int32_t N = loop->N, M = loop->M;
    if (M >= N) return block;
    std::memcpy(history + head, block, sizeof(float) * size_t(M));
    std::memcpy(history + head + N, block, sizeof(float) * size_t(M));
    head = (head + M) % N;  // M divides N
    return history + head;
}

double ControlWeight(const RandomLoop* loop, int32_t ch) {
    return loop->io->ChannelParams.weight[ch].load(std::memory_order_relaxed);
}

void ControlWeights(const RandomLoop* loop, float weights[RandomChannels]) {
    for (int32_t ch = 0; ch < RandomChannels; ++ch) weights[ch] = float(ControlWeight(loop, ch));
}

// The second drive is worked on: its output is in use and it is not a copy.
bool SecondOwn(const RandomLoop* loop) {
    return loop->second.active && loop->second.mode != SecondDriveCopy;
}

// The unit scale |VoltsPerCount x calibration x engineering scale| of a channel.
double UnitScale(int32_t ch) {
    return std::fabs(double(VoltsPerCount) * ChannelScaling.calibrationFactor[ch].load(std::memory_order_relaxed) *
                     ChannelScaling.euScale[ch].load(std::memory_order_relaxed));
}

// The working reference and its base from the stored reference.
void ReferenceFromStore(RandomLoop* loop) {
    const float* stored = loop->c->ReferenceProfile;
    for (int32_t k = 0; k < loop->H; ++k)
        loop->referenceBase[k] = stored != nullptr ? LineLoad(const_cast<float*>(stored), k) : 0.0f;
    std::memcpy(loop->reference, loop->referenceBase, sizeof(float) * size_t(loop->H));
}

double ValidLevelFactor(float w) {
    return w >= 0.0f && std::isfinite(w) ? double(w) : 0.0;
}

void TakeLevelWords(RandomLoop* loop) {
    const RandomControlParams& p = loop->c->ControlParams;
    double g = ValidLevelFactor(p.levelFactor.load(std::memory_order_relaxed));
    float w3 = p.limitScale.load(std::memory_order_relaxed);
    loop->levelFactor = g;
    loop->levelSquared = g * g;
    loop->limitFactor = g > 0.0 && std::isfinite(w3) && w3 > 0.0f ? loop->levelSquared / w3 : 0.0;
}

// Limit profile of one channel and side on both spectra. lower: the side that
// caps the control spectrum (drive mode 1 only), else the side that raises it.
void ApplyLimit(RandomLoop* loop, const LimitSlot& slot, int32_t ch, bool lower) {
    const int32_t p0 = slot.first.load(std::memory_order_acquire);
    const int32_t p1 = slot.last.load(std::memory_order_acquire);
    float* profile = slot.profile;
    if (p0 == 0 || profile == nullptr) return;
    const float* S = loop->channelAverage[ch];
    const float* P = loop->channelFrame[ch];
    float* C = loop->control;
    float* F = loop->frameControl[0];
    const float* J = loop->reference;
    auto apply = [&](int32_t k, double factor) {
        double v = factor * S[k];
        double vf = factor * P[k];
        if (lower) {
            if (C[k] > v && C[k] > 0.01 * J[k]) C[k] = float(v);
            if (F[k] > vf && F[k] > 0.01 * J[k]) F[k] = float(vf);
        } else {
            if (C[k] < v && v > 0.01 * J[k]) C[k] = float(v);
            if (F[k] < vf && vf > 0.01 * J[k]) F[k] = float(vf);
        }
    };
    if (p0 == -1) {
        const float f = LineLoad(profile, 0);
        if (!(f > 0.0f)) return;
        EqualiseBand band = EqualiseClampBand(loop->first, loop->last, loop->H);
        for (int32_t k = std::max(band.first, 0); k <= band.last; ++k) apply(k, f);
        return;
    }
    if (p0 < 0 || p0 > p1 || p1 >= loop->H) return;
    for (int32_t k = p0; k <= p1; ++k) {
        float pk = LineLoad(profile, k);
        if (pk > 0.0f) apply(k, loop->limitFactor * pk);
    }
}

void WriteTimeData(RandomLoop* loop) {
    RandomControl* c = loop->c;
    if (MutexTryLock(&c->timeDataMutex) == LockBusy) return;
    if (c->TimeDataBuffer != nullptr && c->timeDataLines == loop->H) {
        const bool own = SecondOwn(loop);
        const float* rows[8] = {loop->averagePower,       loop->driveGain,
                                loop->channelAverage[0],  loop->channelAverage[1],
                                loop->channelAverage[2],  loop->channelAverage[3],
                                own ? loop->second.averagePower : nullptr, own ? loop->second.gain : nullptr};
        const int32_t H = loop->H, Ls = std::clamp(loop->Ls, 0, H);
        for (int r = 0; r < 8; ++r) {
            float* out = c->TimeDataBuffer + size_t(r) * size_t(H);
            if (rows[r] != nullptr) std::memcpy(out, rows[r], sizeof(float) * size_t(Ls));
            else Zero(out, Ls);
            Zero(out + Ls, H - Ls);
        }
        RandomStatusSetWord(loop->io, RandomStatusTimeData, 1);
    }
    MutexUnlock(&c->timeDataMutex);
}

void WriteStatus(RandomLoop* loop, int32_t s) {
    RandomIO* io = loop->io;
    RandomControl* c = loop->c;
    if (MutexTryLock(&io->statusMutex) == LockBusy) return;
    RandomStatusSetFloat(io, RandomStatusVelocity, float(loop->velocityRms));
    RandomStatusSetFloat(io, RandomStatusDisplacement, float(loop->displacement));
    if (io->ChannelParams.strategy.load(std::memory_order_relaxed) != 0) {
        RandomStatusSetFloat(io, RandomStatusControlLevel, float(loop->smoothedRms));
        float reached = io->slotWords[s].gainReached.load(std::memory_order_relaxed);
        RandomStatusSetFloat(io, RandomStatusDriveToControl,
                             loop->smoothedRms > 0.0 ? float(reached / loop->smoothedRms) : 1.0f);
    }
    for (int32_t ch = 0; ch < RandomChannels; ++ch) RandomStatusSetFloat(io, RandomStatusPeaks + ch, loop->peaks[ch]);
    int32_t bands = std::clamp(c->BandCount.load(std::memory_order_relaxed), 0, RandomBandCount);
    RandomStatusSetWord(io, RandomStatusBands, uint32_t(bands));
    for (int32_t i = 0; i < bands; ++i)
        NarrowbandStatusStore(&c->bandStatus[i], &c->band[i], loop->control, loop->H, float(loop->levelSquared));
    MutexUnlock(&io->statusMutex);
}

void Kurtosis(RandomLoop* loop, int32_t s) {
    RandomControl* c = loop->c;
    RandomKurtosisParams& kp = c->KurtosisParams;
    if (kp.pending.load(std::memory_order_acquire) != 0) {
        KurtosisWords w{kp.period.load(), kp.loopGain.load(), kp.target.load(),
                        kp.eventRate.load(), kp.refractory.load(), kp.mix.load()};
        kp.pending.store(0, std::memory_order_relaxed);
        KurtosisFeedbackTakeWords(loop->kurtosis, RandomProcessNoise.envelope, w, loop->Fs);
    }
    float weights[RandomChannels];
    for (int32_t ch = 0; ch < RandomChannels; ++ch) weights[ch] = float(ControlWeight(loop, ch));
    KurtosisFrame frame;
    frame.driving = loop->driving;
    frame.clipMode = loop->io->LevelParams.clipMode.load(std::memory_order_relaxed);
    frame.samples = loop->io->slot[s].input[KurtosisControlChannel(weights)];
    frame.M = loop->M;
    frame.controlRms = loop->smoothedRms;
    KurtosisFeedbackFrame(loop->kurtosis, RandomProcessNoise.envelope, frame);
}

void ClearSpectraAfterFirstFrame(RandomLoop* loop) {
    Zero(loop->averagePower, loop->H);
    Zero(loop->control, loop->H);
    Zero(loop->second.averagePower, loop->H);
    for (int i = 0; i < 3; ++i) {
        Zero(loop->frameControl[i], loop->H);
        Zero(loop->framePower[i], loop->H);
        Zero(loop->second.frameControl[i], loop->H);
        Zero(loop->second.framePower[i], loop->H);
    }
}

// The channels whose frame was not analysed: each counted once; on a channel
// that controls, the drive goes off (fault 0x10 naming the channel).
void NonFiniteFrames(RandomLoop* loop) {
    for (int32_t ch = 0; ch < RandomChannels; ++ch) {
        if (loop->frameFinite[ch]) continue;
        StatBump(StatNonFinite);
        if (!loop->openLoop && ControlWeight(loop, ch) > 0.0)
            FaultRaise(FaultNonFinite, FaultChannelOf(ClockSync.ownIndex.load(std::memory_order_relaxed), ch));
    }
}

void Rotate(float* h[3]) {
    float* t = h[2];
    h[2] = h[1];
    h[1] = h[0];
    h[0] = t;
}

// A channel's spectrum of this frame (in loop->work) for the second drive:
// the cross spectrum of the main drive with the first control channel, the
// frame control spectrum and the cross spectrum of the second drive with its
// own channel.
void SecondChannelStep(RandomLoop* loop, int32_t ch, int32_t mainChannel, bool finite) {
    RandomSecondLoop& b = loop->second;
    if (ch != mainChannel && ch != b.channel) return;
    if (!finite) {
        // Not averaged: the cross spectra would keep it for good.
        if (ch == b.channel) std::memcpy(b.frameControl[0], loop->channelFrame[ch], sizeof(float) * size_t(loop->H));
        return;
    }
    for (int32_t k = 0; k < loop->H; ++k) {
        b.channelRe[k] = loop->work[2 * k];
        b.channelIm[k] = loop->work[2 * k + 1];
    }
    if (ch == mainChannel)
        CrossSpectrumAccumulate(b.crossMainRe, b.crossMainIm, loop->driveRe, loop->driveIm, b.channelRe, b.channelIm,
                                loop->H, loop->alpha, loop->beta);
    if (ch == b.channel) {
        std::memcpy(b.frameControl[0], loop->channelFrame[ch], sizeof(float) * size_t(loop->H));
        CrossSpectrumAccumulate(b.crossRe, b.crossIm, b.driveRe, b.driveIm, b.channelRe, b.channelIm, loop->H,
                                loop->alpha, loop->beta);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and end

bool RandomLoopCreate(RandomLoop* loop, RandomControl* c) {
    RandomIO* io = c->io;
    *loop = RandomLoop{};
    loop->c = c;
    loop->io = io;
    // The geometry was fixed once by the starter, which sized the line arrays
    // from it; the thread uses the same.
    RandomGeometry g = RandomFrameGeometry(io);
    const int32_t N = g.frameLength, M = g.blockLength, H = g.lines;
    if (!FFTLengthValid(N) || !FFTLengthValid(2 * N) || H != c->lines) return false;
    if (!RandomSynthesisCreate(loop->synthesis, N, M)) return false;
    loop->setupN = FFTCreate(N);
    if (loop->setupN == nullptr || !RandomSynthesisCreate(loop->second.synthesis, N, M)) {
        FFTDestroy(loop->setupN);
        loop->setupN = nullptr;
        RandomSynthesisDestroy(loop->synthesis);
        return false;
    }
    io->frameLength.store(N);
    io->OutputBlockLength.store(M);
    loop->N = N;
    loop->M = M;
    loop->H = H;

    loop->analysisWindow = AllocFloat(N);
    loop->filterWindow = AllocFloat(N);
    loop->reference = AllocFloat(H);
    loop->referenceBase = AllocFloat(H);
    loop->driveGain = AllocFloat(H);
    loop->amplitude = AllocFloat(H);
    loop->control = AllocFloat(H);
    for (int i = 0; i < 3; ++i) {
        loop->frameControl[i] = AllocFloat(H);
        loop->framePower[i] = AllocFloat(H);
    }
    loop->averagePower = AllocFloat(H);
    for (int32_t ch = 0; ch < RandomChannels; ++ch) {
        loop->channelAverage[ch] = AllocFloat(H);
        loop->channelFrame[ch] = AllocFloat(H);
    }
    loop->lineCount = AllocFloat(H);
    for (int32_t k = 0; k < H; ++k) loop->lineCount[k] = LineCountFollow;
    loop->lineAlpha = AllocFloat(H);
    loop->driveRe = AllocFloat(H);
    loop->driveIm = AllocFloat(H);
    if (M < N)
        for (float*& h : loop->history) h = AllocFloat(2 * N);
    loop->work = AllocFloat(N);
    loop->impulse = AllocFloat(N);
    loop->filterWork = AllocFloat(2 * N);
    loop->driveFilter = AllocFloat(2 * N);

    RandomSecondLoop& b = loop->second;
    for (float** p : {&b.gain, &b.amplitude, &b.averagePower, &b.driveRe, &b.driveIm, &b.crossMainRe, &b.crossMainIm,
                      &b.crossRe, &b.crossIm, &b.channelRe, &b.channelIm, &b.ones})
        *p = AllocFloat(H);
    for (int i = 0; i < 3; ++i) {
        b.framePower[i] = AllocFloat(H);
        b.frameControl[i] = AllocFloat(H);
    }
    for (int32_t k = 0; k < H; ++k) b.ones[k] = 1.0f;
    if (M < N) b.history = AllocFloat(2 * N);
    b.impulse = AllocFloat(N);
    b.filter = AllocFloat(2 * N);

    // Windows: the analysis window RMS-normalised (its PSD scale follows with
    // the rate), the filter window peak-normalised.
    MakeWindow(loop->analysisWindow, io->windowSecond.load(), N, WindowNormaliseRms, loop->work, loop->setupN);
    MakeWindow(loop->filterWindow, io->windowFirst.load(), N, WindowNormalisePeak, loop->work, loop->setupN);
    Zero(loop->work, N);

    // The initial drive filter: a delay of N/2 samples at unit output rms.
    const float s = float(std::sqrt(1.0 / H));
    for (int32_t k = 0; k < N; ++k) {
        static const float re[4] = {1.0f, 0.0f, -1.0f, 0.0f};
        static const float im[4] = {0.0f, -1.0f, 0.0f, 1.0f};
        loop->driveFilter[2 * k] = s * re[k & 3];
        loop->driveFilter[2 * k + 1] = s * im[k & 3];
    }
    // The packed Nyquist value: s x (-i)^N, and N is a multiple of 4.
    loop->driveFilter[1] = s;

    MutexLock(&c->bandMutex);
    c->BandCount.store(0);
    for (NarrowbandBand& b : c->band) RandomBandClear(&b);
    MutexUnlock(&c->bandMutex);
    for (int32_t k = 0; k < 2; ++k) {
        RandomSlot& slot = io->slot[k];
        for (float*& in : slot.input) in = AllocFloat(M);
        slot.drive = AllocFloat(M);
        slot.secondDrive = AllocFloat(M);
        RandomSlotWords& w = io->slotWords[k];
        w.gainTarget.store(0.0f);
        w.gainReached.store(0.0f);
        w.controlTarget.store(0.0f);
        w.levelFactor.store(0.0f);
        w.monitor.store(0);
        w.secondGainTarget.store(0.0f);
        w.secondGainReached.store(0.0f);
        w.silentResponse.store(0);
    }
    io->averageNumber.store(1.0f);
    io->historyReset.store(0);
    c->DriveGain = loop->driveGain;
    c->LineCount = loop->lineCount;
    c->DriveFilter = loop->driveFilter;
    io->DriveGain = loop->driveGain;
    io->LineCount = loop->lineCount;
    io->lines = H;

    MutexLock(&c->timeDataMutex);
    c->TimeDataBuffer = AllocFloat(8 * H);
    c->timeDataLines = H;
    MutexUnlock(&c->timeDataMutex);
    BuildGaussianTable(RandomProcessNoise.tables);
    loop->Ls = H;
    return true;
}

void RandomLoopRates(RandomLoop* loop) {
    RandomIO* io = loop->io;
    loop->Fs = io->sampleRate.load();
    loop->df = loop->Fs / loop->N;
    loop->Ls = loop->H;
    if (loop->Fs > 0.0) {
        const float scale = float(std::sqrt(1.0 / loop->Fs));
        for (int32_t i = 0; i < loop->N; ++i) loop->analysisWindow[i] *= scale;
        // In double before the conversion: the host's frequency may be huge.
        double ls = std::ceil(double(loop->c->MaximumFrequency.load()) * loop->N / loop->Fs);
        if (!(ls >= 2.0)) ls = 2.0;
        loop->Ls = int32_t(std::min(ls, double(loop->H)));
        const double period = double(loop->M) / loop->Fs;
        for (NarrowbandBand& b : loop->c->band) b.stepPeriod.store(period);
    }
}

void RandomLoopDestroy(RandomLoop* loop, bool slots) {
    RandomControl* c = loop->c;
    RandomIO* io = loop->io;
    if (c == nullptr) return;
    MutexLock(&c->timeDataMutex);
    std::free(c->TimeDataBuffer);
    c->TimeDataBuffer = nullptr;
    c->timeDataLines = 0;
    MutexUnlock(&c->timeDataMutex);
    if (slots) {
        // The I/O thread has ended: nobody reads these any more.
        io->DriveGain = nullptr;
        io->LineCount = nullptr;
        io->lines = 0;
        for (RandomSlot& slot : io->slot) {
            for (float*& in : slot.input) FreeArray(&in);
            FreeArray(&slot.drive);
            FreeArray(&slot.secondDrive);
        }
        c->DriveGain = nullptr;
        c->LineCount = nullptr;
        c->DriveFilter = nullptr;
        FreeArray(&loop->driveGain);
        FreeArray(&loop->lineCount);
    }
    for (float** p : {&loop->analysisWindow, &loop->filterWindow, &loop->reference, &loop->referenceBase, &loop->amplitude, &loop->control,
                      &loop->averagePower, &loop->lineAlpha, &loop->driveRe, &loop->driveIm, &loop->work, &loop->impulse,
                      &loop->filterWork})
        FreeArray(p);
    if (slots) FreeArray(&loop->driveFilter);
    for (int i = 0; i < 3; ++i) {
        FreeArray(&loop->frameControl[i]);
        FreeArray(&loop->framePower[i]);
    }
    for (int32_t ch = 0; ch < RandomChannels; ++ch) {
        FreeArray(&loop->channelAverage[ch]);
        FreeArray(&loop->channelFrame[ch]);
    }
    for (float*& h : loop->history) FreeArray(&h);
    RandomSecondLoop& b = loop->second;
    for (float** p : {&b.gain, &b.amplitude, &b.averagePower, &b.driveRe, &b.driveIm, &b.crossMainRe, &b.crossMainIm,
                      &b.crossRe, &b.crossIm, &b.channelRe, &b.channelIm, &b.ones, &b.history, &b.impulse, &b.filter})
        FreeArray(p);
    for (int i = 0; i < 3; ++i) {
        FreeArray(&b.framePower[i]);
        FreeArray(&b.frameControl[i]);
    }
    RandomSynthesisDestroy(b.synthesis);
    FFTDestroy(loop->setupN);
    loop->setupN = nullptr;
    RandomSynthesisDestroy(loop->synthesis);
}

// ---------------------------------------------------------------------------
// Hand-overs

void RandomTakeReference(RandomLoop* loop) {
    RandomControl* c = loop->c;
    if (c->ReferencePending.load(std::memory_order_acquire) == 0) return;
    c->ReferencePending.store(0, std::memory_order_relaxed);
    if (loop->muted) return;  // the copy comes back when the mute is lifted
    ReferenceFromStore(loop);
}

void RandomTakeControl(RandomLoop* loop) {
    RandomControl* c = loop->c;
    if (!MailboxTakeBegin(&c->controlMailbox)) return;
    const RandomControlParams& p = c->ControlParams;
    if (p.referenceMuted.load() != 0) {
        loop->muted = true;
        Zero(loop->reference, loop->H);
        Zero(loop->referenceBase, loop->H);
    } else if (loop->muted) {
        loop->muted = false;
        ReferenceFromStore(loop);
    }
    loop->equalisationHeld = p.equalisationHeld.load() != 0;
    TakeLevelWords(loop);
    float w4 = p.minimumUpdateGain.load();
    loop->minimumGain = !(w4 >= 0.0f) || !std::isfinite(w4) ? 0.1 : std::min(double(w4), 1.0);
    loop->rmsAbort = p.rmsAbort.load();
    loop->velocityAbort = p.velocityAbort.load();
    loop->displacementAbort = p.displacementAbort.load();
    float w5 = p.averageTarget.load();
    loop->averageTarget = !(w5 >= 1.0f) || !std::isfinite(w5) ? 1.0 : std::min(double(w5), 1000.0);
    loop->averageNumber = std::min(loop->averageNumber, loop->averageTarget);
    float w6 = p.averageNow.load();
    if (w6 > 0.0f && std::isfinite(w6))
        loop->averageNumber = std::min(std::max(double(w6), 0.2), loop->averageTarget);
    MailboxTakeEnd(&c->controlMailbox);
}

void RandomTakeRun(RandomLoop* loop) {
    RandomControl* c = loop->c;
    if (!MailboxTakeBegin(&c->runMailbox)) return;
    if (DriveMonitor.active.load(std::memory_order_acquire) != 0) {
        // The monitor owns the drive: ask it to stop; the hand-over waits.
        DriveMonitor.stopRequest.store(1);
        loop->running = false;
        MutexUnlock(&c->runMailbox.mutex);
        return;
    }
    DriveMonitor.status.store(0);
    DriveMonitor.channelBits.store(0);
    DriveMonitor.faultCode.store(0);
    for (int k = 0; k < 2; ++k) {
        SlotDriveWord[k].store(0, std::memory_order_relaxed);
        SlotEventWord[k].store(0, std::memory_order_relaxed);
    }
    FaultFlags.fetch_and(FaultSurvivesReset, std::memory_order_acq_rel);
    FaultChannel.store(0, std::memory_order_relaxed);
    loop->running = c->runWord.load() != 0;
    if (loop->running) RandomRunStart(loop);
    MailboxTakeEnd(&c->runMailbox);
}

void RandomRunStart(RandomLoop* loop) {
    RandomControl* c = loop->c;
    RandomIO* io = loop->io;
    const int32_t H = loop->H;
    loop->first = loop->runFirst = c->FirstControlLine.load();
    loop->last = loop->runLast = c->LastControlLine.load();
    EqualiseBand band = EqualiseClampBand(loop->first, loop->last, H);
    loop->justStarted = true;
    loop->updateGain = 1.0;
    double sum = c->ReferenceSum.load();
    loop->referenceRms = sum > 0.0 && std::isfinite(sum) ? std::sqrt(sum * loop->df) : 0.0;
    loop->runReferenceRms = loop->referenceRms;

    loop->openLoop = c->runOption.load() != 0;
    if (loop->openLoop) {
        for (int32_t k = 0; k < H; ++k) LineStore(loop->driveGain, k, 1.0f);
        loop->settling = 0;
    } else if (c->InitialDrivePending.load(std::memory_order_acquire) != 0 && c->InitialDriveA != nullptr) {
        for (int32_t k = 0; k < H; ++k) {
            float v = LineLoad(c->InitialDriveA, k);
            LineStore(loop->driveGain, k, v >= 0.0f && std::isfinite(v) ? v : 0.0f);
        }
        loop->settling = EqualiseSettlingFrames(loop->N, loop->M, true);
    } else {
        float g = float(EqualiseInitialGain(loop->referenceRms, LevelFloor, H));
        for (int32_t k = 0; k < H; ++k) LineStore(loop->driveGain, k, g);
        loop->settling = EqualiseSettlingFrames(loop->N, loop->M, false);
    }
    Zero(loop->amplitude, H);
    EqualiseAmplitude(loop->amplitude, loop->reference, loop->driveGain, loop->Fs / 2.0, 0, H - 1);

    float weights[RandomChannels];
    double scales[RandomChannels];
    for (int32_t ch = 0; ch < RandomChannels; ++ch) {
        weights[ch] = float(ControlWeight(loop, ch));
        scales[ch] = UnitScale(ch);
    }
    NoiseFloorInputs in{weights, scales, loop->channelAverage, band, loop->df, loop->Fs, loop->N,
                        loop->levelFactor, loop->referenceRms};
    loop->noiseFloor = loop->Fs > 0.0 ? EqualiseNoiseFloor(in) : 0.0;
    loop->established = false;

    RandomSecondRunStart(loop);

    // Every run averages afresh (after the noise floors above, which read
    // the averages of the hold): nothing of an earlier run or of a broken
    // reading carries over, and the average number grows again from 1, so
    // that the restarted averages are running means, not biased low.
    for (float* a : loop->channelAverage) Zero(a, H);
    Zero(loop->averagePower, H);
    Zero(loop->control, H);
    RandomSecondLoop& b = loop->second;
    for (float* a : {b.averagePower, b.crossMainRe, b.crossMainIm, b.crossRe, b.crossIm}) Zero(a, H);
    loop->smoothedRms = 0.0;
    loop->averageNumber = 1.0;

    KurtosisFeedbackRunStart(loop->kurtosis, RandomProcessNoise.envelope);
    c->InitialDrivePending.store(0);
    (void)io;
}

// ---------------------------------------------------------------------------
// Frame steps

void RandomAverageStep(RandomLoop* loop) {
    if (loop->averageNumber < loop->averageTarget - 0.8) loop->averageNumber += 0.8;
    else loop->averageNumber = loop->averageTarget;
    float a = float(1.0 / loop->averageNumber);
    loop->alpha = std::min(a, 1.0f);
    loop->beta = 1.0f - loop->alpha;
}

void RandomLineCountUpdate(RandomLoop* loop) {
    float* L = loop->lineCount;
    for (int32_t k = 0; k < loop->H; ++k) {
        float c = LineLoad(L, k);
        if (c >= LineCountOwn) continue;
        const float J = loop->reference[k], r = loop->control[k];
        if (c < 1.0f) {
            c = 1.0f;
        } else if (loop->driving && J != 0.0f && r != 0.0f) {
            const double t = loop->levelSquared * J;
            if (0.5 * t < r && r < 2.0 * t) c += 0.8f;
            else if (r < 0.25 * t) c = c > 4.0f ? c - 1.0f : (c > 3.0f ? 3.0f : c);
            else if (r > 4.0 * t) c = c > 2.0f ? c - 1.0f : 1.0f;
        } else {
            c = c < 2.0f ? c + 0.15f : c + 0.8f;
        }
        if (c * loop->alpha > 1.0f) c = LineCountFollow;
        LineStore(L, k, c);
    }
}

void RandomDriveSpectrum(RandomLoop* loop, const float* drive) {
    const float* x = SlideFrame(loop, loop->history[RandomChannels], loop->historyHead[RandomChannels], drive);
    WindowedTransform(loop, x);
    for (int32_t k = 0; k < loop->H; ++k) {
        float re = loop->work[2 * k], im = loop->work[2 * k + 1];
        float P = re * re + im * im;
        loop->framePower[0][k] = P;
        loop->driveRe[k] = re;
        loop->driveIm[k] = im;
        float c = LineLoad(loop->lineCount, k);
        float& A = loop->averagePower[k];
        A = c < LineCountOwn ? (1.0f - 1.0f / c) * A + P / c : loop->beta * A + loop->alpha * P;
    }
}

void RandomChannelSpectra(RandomLoop* loop, const float* const input[RandomChannels]) {
    const int32_t H = loop->H;
    const int32_t strategy = loop->io->ChannelParams.strategy.load(std::memory_order_relaxed);
    const bool own = SecondOwn(loop);
    int32_t mainChannel = 0;
    if (own) {
        float weights[RandomChannels];
        ControlWeights(loop, weights);
        mainChannel = MainControlChannel(weights);
    }
    // Each line's averaging weight, the same for every channel: taken once
    // per frame rather than once per channel (a division each).
    float* lineAlpha = loop->lineAlpha;
    for (int32_t k = 0; k < H; ++k) {
        const float c = LineLoad(loop->lineCount, k);
        const float ak = c >= LineCountOwn ? 0.0f : (c <= 1.0f ? 1.0f : 1.0f / c);
        lineAlpha[k] = std::max(loop->alpha, ak);
    }
    bool any = false;
    for (int32_t ch = 0; ch < RandomChannels; ++ch) {
        const float* x = SlideFrame(loop, loop->history[ch], loop->historyHead[ch], input[ch]);
        loop->peaks[ch] = WindowedTransform(loop, x);
        float* S = loop->channelAverage[ch];
        float* P = loop->channelFrame[ch];
        // A frame whose power is not finite is not averaged (its own
        // spectrum reads 0): one broken reading must not stay in the average.
        const bool finite = FramePowerFinite(loop);
        loop->frameFinite[ch] = finite;
        if (!finite) Zero(P, H);
        int32_t k = 0;
        for (; finite && k + 4 <= H; k += 4) {
            const Float4 v0 = Load4(loop->work + 2 * k), v1 = Load4(loop->work + 2 * k + 4);
            const Float4 re = __builtin_shufflevector(v0, v1, 0, 2, 4, 6), im = __builtin_shufflevector(v0, v1, 1, 3, 5, 7);
            const Float4 p = re * re + im * im;
            Store4(P + k, p);
            const Float4 a = Load4(lineAlpha + k);
            Store4(S + k, (1.0f - a) * Load4(S + k) + a * p);
        }
        for (; finite && k < H; ++k) {
            float re = loop->work[2 * k], im = loop->work[2 * k + 1];
            float p = re * re + im * im;
            P[k] = p;
            const float a = lineAlpha[k];
            S[k] = (1.0f - a) * S[k] + a * p;
        }
        if (own) SecondChannelStep(loop, ch, mainChannel, finite);
        if (loop->openLoop) continue;
        const double w = ControlWeight(loop, ch);
        if (!(w > 0.0)) continue;
        const float wf = float(w);
        float* C = loop->control;
        float* F = loop->frameControl[0];
        // Each line's C (and F) from the weighted S (and P): the first
        // channel sets, later ones combine by the strategy (std::max and
        // std::min keep the first argument unless the second compares
        // beyond it, as the lanes do).
        auto combine = [&](auto op) {
            int32_t k = 0;
            for (; k + 4 <= H; k += 4) {
                Store4(C + k, op(Load4(C + k), wf * Load4(S + k)));
                Store4(F + k, op(Load4(F + k), wf * Load4(P + k)));
            }
            for (; k < H; ++k) {
                C[k] = op(Float4{} + C[k], Float4{} + wf * S[k])[0];
                F[k] = op(Float4{} + F[k], Float4{} + wf * P[k])[0];
            }
        };
        if (!any) {
            combine([](Float4, Float4 v) { return v; });
            any = true;
        } else if (strategy == 1) {
            combine([](Float4 a, Float4 v) { return a < v ? v : a; });
        } else if (strategy == 2) {
            combine([](Float4 a, Float4 v) { return v < a ? v : a; });
        } else {
            combine([](Float4 a, Float4 v) { return a + v; });
        }
    }
    if (loop->openLoop) {
        std::memcpy(loop->control, loop->averagePower, sizeof(float) * size_t(H));
        std::memcpy(loop->frameControl[0], loop->framePower[0], sizeof(float) * size_t(H));
    } else if (!any) {
        // No channel weighs in: zero spectra. (The first channel that does
        // overwrites both, so they are not cleared beforehand.)
        Zero(loop->control, H);
        Zero(loop->frameControl[0], H);
    }
}

void RandomLimitProfiles(RandomLoop* loop) {
    if (!(loop->limitFactor > 0.0)) return;
    const bool follow = loop->io->LevelParams.driveMode.load(std::memory_order_relaxed) == 1;
    for (int32_t ch = 0; ch < RandomLimitSlots; ++ch) {
        if (follow) ApplyLimit(loop, loop->c->lowerSide[ch], ch, true);
        ApplyLimit(loop, loop->c->upperSide[ch], ch, false);
    }
}

void RandomLevels(RandomLoop* loop) {
    const int32_t H = loop->H;
    const float* C = loop->control;
    // Each sum in four running sums, so that the adds (and the divisions
    // feeding them) need not wait on one another; the order moves only the
    // last bits of a double.
    double a4[4] = {}, v4[4] = {}, d4[4] = {};
    for (int32_t k = 0; k < H; ++k) a4[k & 3] += C[k];
    const int32_t k0 = std::max({loop->first - 4, loop->first / 2, 3});
    for (int32_t k = k0; k < H; ++k) {
        double w2 = TwoPi * loop->df * k;
        w2 *= w2;
        v4[k & 3] += C[k] / w2;
        d4[k & 3] += C[k] / (w2 * w2);
    }
    const double sa = (a4[0] + a4[1]) + (a4[2] + a4[3]);
    const double sv = (v4[0] + v4[1]) + (v4[2] + v4[3]);
    const double sd = (d4[0] + d4[1]) + (d4[2] + d4[3]);
    loop->controlRms = std::sqrt(loop->df * sa);
    loop->velocityRms = std::sqrt(loop->df * sv);
    double d = 6.0 * std::sqrt(loop->df * sd);
    RandomIO* io = loop->io;
    const int32_t tones = std::clamp(io->ToneCount.load(std::memory_order_relaxed), 0, RandomToneCount);
    for (int32_t i = 0; i < tones; ++i) {
        const SineTone& t = io->tone[i];
        if (t.enabled.load(std::memory_order_relaxed) == 0) continue;
        double f = t.frequency.load(std::memory_order_relaxed);
        if (!(f > 0.0)) continue;
        d -= t.driveAmplitude.load(std::memory_order_relaxed) / (TwoPiSquared * f * f);
    }
    loop->displacement = d > 0.0 ? d : (std::isnan(d) ? d : 0.0);
    double q = std::clamp(4.0 * double(loop->alpha), 0.01, 0.9);
    loop->smoothing = q;
    loop->smoothedRms =
        std::sqrt((1.0 - q) * loop->smoothedRms * loop->smoothedRms + q * loop->controlRms * loop->controlRms);
}

void RandomAborts(RandomLoop* loop) {
    if (loop->io->ChannelParams.abortEnable.load(std::memory_order_relaxed) == 0) return;
    if (FaultFlags.load(std::memory_order_acquire) != 0) return;
    // A level that is not a number is over every limit.
    if (FaultOverLimit(loop->controlRms, 2.0 * loop->rmsAbort) || FaultOverLimit(loop->smoothedRms, loop->rmsAbort))
        FaultRaise(0x100, 0);
    if (FaultOverLimit(loop->velocityRms, loop->velocityAbort)) FaultRaise(0x200, 0);
    if (FaultOverLimit(loop->displacement, loop->displacementAbort)) FaultRaise(0x400, 0);
}

void RandomLoopBands(RandomLoop* loop) {
    RandomControl* c = loop->c;
    const int32_t H = loop->H;
    const int32_t count = std::clamp(c->BandCount.load(std::memory_order_relaxed), 0, RandomBandCount);
    if (count == 0 && !loop->bandsApplied) return;
    // Restored first, so that the bands never accumulate.
    std::memcpy(loop->reference, loop->referenceBase, sizeof(float) * size_t(H));
    loop->first = loop->runFirst;
    loop->last = loop->runLast;
    loop->bandsApplied = count > 0;
    if (count == 0) {
        loop->referenceRms = loop->runReferenceRms;
        return;
    }
    const double linesPerHz = loop->Fs > 0.0 ? double(loop->N) / loop->Fs : 0.0;
    BandWidening w = NarrowbandFrame(c, loop->reference, loop->control, H, float(loop->levelSquared),
                                     loop->lineCount, linesPerHz, loop->first, loop->last);
    loop->first = w.first;
    loop->last = w.last;
    double sum = 0.0;
    for (int32_t k = w.first; k <= w.last; ++k) sum += loop->reference[k];
    loop->referenceRms = sum > 0.0 && std::isfinite(sum) ? std::sqrt(sum * loop->df) : 0.0;
}

void RandomEqualisation(RandomLoop* loop, int32_t s) {
    RandomIO* io = loop->io;
    const int32_t H = loop->H;
    RandomLoopBands(loop);
    EqualiseBand band = EqualiseClampBand(loop->first, loop->last, H);
    const double scale = loop->Fs / 2.0;
    float* K = loop->amplitude;
    const float* J = loop->reference;

    double m = 0.0;
    if (!band.empty) {
        for (int32_t k = band.first; k <= band.last; ++k) m += loop->frameControl[0][k];
        m /= double(band.last - band.first + 1);
    }

    EqualiseReport report;
    if (loop->openLoop) {
        if (!band.empty) EqualiseAmplitude(K, J, nullptr, scale, band.first, band.last);
    } else if (loop->equalisationHeld) {
        // K stays: the drive shape is frozen.
    } else if (loop->justStarted || loop->settling > 0) {
        loop->settling = std::max(loop->settling - 1, 0);
        if (!band.empty) EqualiseAmplitude(K, J, loop->driveGain, scale, band.first, band.last);
    } else if (loop->established || m > 4.0 * loop->noiseFloor) {
        RandomSlotWords& w = io->slotWords[s];
        loop->updateGain = EqualiseUpdateGainStep(loop->updateGain, w.gainReached.load(), w.gainTarget.load(),
                                                  loop->minimumGain);
        float* weights = loop->c->LineWeights;
        // The line weights are written by the handler without a lock.
        const float* power[3] = {loop->framePower[0], loop->framePower[1], loop->framePower[2]};
        const float* control[3] = {loop->frameControl[0], loop->frameControl[1], loop->frameControl[2]};
        for (int32_t k = 0; k < H; ++k) loop->work[k] = weights != nullptr ? LineLoad(weights, k) : 1.0f;
        EqualiseGainUpdate(loop->driveGain, power, control, loop->work, H, loop->updateGain, loop->noiseFloor,
                           loop->Fs > EqualiseLinearRate);
        const float driveLevel = RandomStatusFloat(io, RandomStatusDriveLevel);
        const float lowest = io->LevelParams.lowestDriveLevel.load(std::memory_order_relaxed);
        if (loop->established && m < 2.0 * loop->noiseFloor && driveLevel > lowest) {
            // The control signal is gone while the drive is on.
            FaultRaise(FaultNonFinite, 0);
            loop->filterRms = 0.0f;
            loop->driving = false;
        } else {
            if (driveLevel > lowest) loop->established = true;
            if (!band.empty) {
                EqualiseAmplitude(K, J, loop->driveGain, scale, band.first, band.last);
                EqualiseNotches(K, band.first, band.last, H);
            }
        }
    } else {
        if (m < loop->noiseFloor) loop->noiseFloor = m;
        RandomSlotWords& w = io->slotWords[s];
        double reached = w.gainReached.load();
        if (loop->levelFactor > 0.0) {
            reached /= loop->levelFactor;
            w.gainReached.store(float(reached));
        }
        report = EqualiseLevelSearch(K, loop->driveGain, J, band, scale, reached, H, loop->muted);
        RaiseReport(report);
    }
    RaiseReport(EqualiseBandEdges(K, band, H, loop->df));
    // In mode 2 of the second drive the main drive too takes the phase of
    // its cross spectrum while the spectra are averaged well enough.
    const bool follow = SecondOwn(loop) && DrivePhaseFollowing(loop->second.mode, loop->smoothing);
    DriveImpulseBins(loop->work, K, loop->second.crossMainRe, loop->second.crossMainIm, H, follow);
    EqualiseImpulseFromBins(loop->work, H, loop->setupN, loop->impulse);
}

void RandomSecondRunStart(RandomLoop* loop) {
    RandomControl* c = loop->c;
    RandomIO* io = loop->io;
    RandomSecondLoop& b = loop->second;
    const int32_t H = loop->H;
    b.established = 0;
    b.mode = SecondDriveCopy;
    if (AuxOutput.type.load(std::memory_order_relaxed) != AuxOutputSecondDrive) return;
    float weights[RandomChannels];
    ControlWeights(loop, weights);
    b.channel = io->ChannelParams.secondDriveChannel.load(std::memory_order_relaxed);
    b.mode = SecondDriveRunMode(io->ChannelParams.secondDriveMode.load(std::memory_order_relaxed), b.channel, weights,
                                std::min(InputChannelCount, RandomChannels));
    if (b.mode == SecondDriveCopy) {
        b.channel = 0;
        return;
    }
    // The uploaded initial drive B, read element by element (the handler
    // may write it), non-finite or negative gains as 0.
    const float* initial = nullptr;
    if (c->InitialDrivePending.load(std::memory_order_acquire) != 0 && c->InitialDriveB != nullptr) {
        for (int32_t k = 0; k < H; ++k) {
            float v = LineLoad(c->InitialDriveB, k);
            b.channelRe[k] = v >= 0.0f && std::isfinite(v) ? v : 0.0f;
        }
        initial = b.channelRe;
    }
    SecondDriveRunStart(b.gain, b.amplitude, loop->reference, H, initial, loop->referenceRms, loop->openLoop, loop->Fs);
    EqualiseBand band = EqualiseClampBand(loop->first, loop->last, H);
    SecondDriveFloorInputs in{double(VoltsPerCount),
                              ChannelScaling.calibrationFactor[b.channel].load(std::memory_order_relaxed),
                              ChannelScaling.euScale[b.channel].load(std::memory_order_relaxed),
                              loop->channelAverage[b.channel],
                              band.first,
                              band.empty ? band.first - 1 : band.last,
                              loop->df,
                              loop->referenceRms,
                              loop->levelFactor,
                              loop->N,
                              loop->Fs};
    b.noiseFloor = loop->Fs > 0.0 ? SecondDriveNoiseFloor(in) : 0.0;
}

void RandomSecondDriveSpectrum(RandomLoop* loop, const float* drive) {
    RandomSecondLoop& b = loop->second;
    const float* x = SlideFrame(loop, b.history, b.historyHead, drive);
    WindowedTransform(loop, x);
    for (int32_t k = 0; k < loop->H; ++k) {
        float re = loop->work[2 * k], im = loop->work[2 * k + 1];
        float P = re * re + im * im;
        b.framePower[0][k] = P;
        b.driveRe[k] = re;
        b.driveIm[k] = im;
        // Averaged by the frame weights only, not the line counts.
        b.averagePower[k] = loop->beta * b.averagePower[k] + loop->alpha * P;
    }
}

void RandomSecondEqualisation(RandomLoop* loop, int32_t s, bool settle) {
    RandomIO* io = loop->io;
    RandomSecondLoop& b = loop->second;
    const int32_t H = loop->H;
    EqualiseBand band = EqualiseClampBand(loop->first, loop->last, H);
    const double scale = loop->Fs / 2.0;
    float* K = b.amplitude;
    const float* J = loop->reference;

    double m = 0.0;
    if (!band.empty) {
        for (int32_t k = band.first; k <= band.last; ++k) m += b.frameControl[0][k];
        m /= double(band.last - band.first + 1);
    }
    if (loop->openLoop) {
        if (!band.empty) EqualiseAmplitude(K, J, nullptr, scale, band.first, band.last);
    } else if (loop->equalisationHeld) {
        // K_B stays with the main drive's shape.
    } else if (settle) {
        if (!band.empty) EqualiseAmplitude(K, J, b.gain, scale, band.first, band.last);
    } else if (b.established != 0 || m > 4.0 * b.noiseFloor) {
        // The main drive's update gain of this frame; no line weights.
        const float* power[3] = {b.framePower[0], b.framePower[1], b.framePower[2]};
        const float* control[3] = {b.frameControl[0], b.frameControl[1], b.frameControl[2]};
        EqualiseGainUpdate(b.gain, power, control, b.ones, H, loop->updateGain, b.noiseFloor,
                           loop->Fs > EqualiseLinearRate);
        const double total = RandomStatusFloat(io, RandomStatusSecondGain);
        const double lowest = io->LevelParams.lowestDriveLevel.load(std::memory_order_relaxed);
        if (SecondDriveLossOfControl(&b.established, m, b.noiseFloor, total, lowest)) {
            // Its control signal is gone while it drives: both drives off.
            FaultRaise(FaultSecondDrive, 0);
            loop->filterRms = 0.0f;
            b.filterRms = 0.0f;
            loop->driving = false;
        } else if (!band.empty) {
            EqualiseAmplitude(K, J, b.gain, scale, band.first, band.last);
            EqualiseNotches(K, band.first, band.last, H);
        }
    } else {
        if (m < b.noiseFloor) b.noiseFloor = m;
        RandomSlotWords& w = io->slotWords[s];
        double reached = w.secondGainReached.load();
        if (loop->levelFactor > 0.0) {
            reached /= loop->levelFactor;
            w.secondGainReached.store(float(reached));
        }
        EqualiseReport report = EqualiseLevelSearch(K, b.gain, J, band, scale, reached, H, loop->muted);
        // The second drive's own fault bit.
        if (report.fault != 0) report.fault = FaultSecondDrive;
        RaiseReport(report);
    }
    RaiseReport(EqualiseBandEdges(K, band, H, loop->df));
    DriveImpulseBins(loop->work, K, b.crossRe, b.crossIm, H, DrivePhaseFollowing(b.mode, loop->smoothing));
    EqualiseImpulseFromBins(loop->work, H, loop->setupN, b.impulse);
}

void RandomSecondFilterBuild(RandomLoop* loop) {
    RandomSecondLoop& b = loop->second;
    RaiseReport(EqualiseDriveFilter(b.impulse, loop->filterWindow, loop->N, loop->M, b.synthesis.setup,
                                    loop->filterWork, b.filter, &b.filterRms));
}

void RandomFilterBuild(RandomLoop* loop) {
    RaiseReport(EqualiseDriveFilter(loop->impulse, loop->filterWindow, loop->N, loop->M, loop->synthesis.setup,
                                    loop->filterWork, loop->driveFilter, &loop->filterRms));
}

// ---------------------------------------------------------------------------
// The frame

void RandomLoopFrame(RandomLoop* loop, int32_t s) {
    RandomControl* c = loop->c;
    RandomIO* io = loop->io;
    RandomSlot& slot = io->slot[s];
    RandomSlotWords& words = io->slotWords[s];
    RandomSecondLoop& b = loop->second;
    b.active = AuxOutput.type.load(std::memory_order_relaxed) == AuxOutputSecondDrive && slot.secondDrive != nullptr;

    if (!loop->running) {
        FaultFlags.fetch_and(FaultSurvivesReset | FaultSurvivesWorkerClear, std::memory_order_acq_rel);
        FaultChannel.store(0, std::memory_order_relaxed);
    }

    // Processing gate: a pending channel-memory exchange stops the analysis
    // while nothing is driven.
    const bool process = BoardMonitor.readRequest.load(std::memory_order_relaxed) == 0 || loop->driving ||
                         words.gainReached.load() > 0.0f;
    // A frame whose inputs answer the silence a restarted board plays
    // first holds nothing of the drive: it is neither measured, checked nor
    // equalised on, and the averages and the drive's shape stay as they
    // were; the drive goes on (its level climbs again in the I/O thread).
    const bool answered = words.silentResponse.load(std::memory_order_relaxed) == 0;
    if (process) {
        if (answered) {
            RandomAverageStep(loop);
            RandomLineCountUpdate(loop);
            RandomDriveSpectrum(loop, slot.drive);
            if (SecondOwn(loop)) RandomSecondDriveSpectrum(loop, slot.secondDrive);
            const float* inputs[RandomChannels] = {slot.input[0], slot.input[1], slot.input[2], slot.input[3]};
            RandomChannelSpectra(loop, inputs);
            NonFiniteFrames(loop);
            RandomLimitProfiles(loop);
            RandomLevels(loop);
            RandomAborts(loop);
            Kurtosis(loop, s);
            WriteTimeData(loop);
            WriteStatus(loop, s);
        }

        // Drive decision.
        if (!loop->running || FaultFlags.load(std::memory_order_acquire) != 0) {
            SlotDriveWord[s].store(0, std::memory_order_relaxed);
            SlotEventWord[s].store(0, std::memory_order_relaxed);
            if (loop->driving) {
                loop->driving = false;
                c->InitialDrivePending.store(0);
                loop->settling = 0;
            }
            loop->filterRms = 0.0f;
            b.filterRms = 0.0f;
        } else {
            const bool frozen = loop->equalisationHeld || loop->justStarted || loop->settling > 0;
            SlotDriveWord[s].store(DriveOn | (frozen ? DriveShapeFrozen : 0u), std::memory_order_relaxed);
            SlotEventWord[s].store(0, std::memory_order_relaxed);
            loop->driving = true;
            // The second drive settles while the main drive does.
            const bool settle = loop->justStarted || loop->settling > 0;
            const bool equalise = (loop->flagA || loop->justStarted) && answered;
            if (equalise) RandomEqualisation(loop, s);
            if (!answered) {
                // The filter of the last answered frame plays on.
            } else if (SampleRate.load() < EqualiseLinearRate || !loop->flagA || loop->justStarted) {
                RandomFilterBuild(loop);
                loop->flagA = true;
            } else {
                loop->flagA = false;
            }
            if (SecondOwn(loop) && answered) {
                if (b.flag || loop->justStarted) RandomSecondEqualisation(loop, s, settle);
                if (SampleRate.load() < EqualiseLinearRate || !b.flag || loop->justStarted) {
                    RandomSecondFilterBuild(loop);
                    b.flag = true;
                } else {
                    b.flag = false;
                }
            }
            // A loss of control found by either equalisation turns both
            // drives off.
            if (!loop->driving) {
                loop->filterRms = 0.0f;
                b.filterRms = 0.0f;
            }
        }

        // The histories move on: two frames ago becomes this frame's buffer.
        if (answered) {
            float* fc = loop->frameControl[2];
            loop->frameControl[2] = loop->frameControl[1];
            loop->frameControl[1] = loop->frameControl[0];
            loop->frameControl[0] = fc;
            float* fp = loop->framePower[2];
            loop->framePower[2] = loop->framePower[1];
            loop->framePower[1] = loop->framePower[0];
            loop->framePower[0] = fp;
            Rotate(b.frameControl);
            Rotate(b.framePower);
        }

        SynthesizeRandomBlock(loop->synthesis, RandomProcessNoise, slot.drive, loop->driveFilter);
        if (b.active) {
            if (b.mode != SecondDriveCopy) {
                // From the main drive's noise frame: both drives coherent.
                FilterBlockOverlapAdd(b.synthesis, RandomNoiseFrame(loop->synthesis), slot.secondDrive, b.filter);
            } else {
                std::memcpy(slot.secondDrive, slot.drive, sizeof(float) * size_t(loop->M));
                b.filterRms = loop->filterRms;
            }
        }

        // Late level words: the newest level factor, the hand-over left pending.
        ParameterMailbox* mb = &c->controlMailbox;
        if (mb->pending.load(std::memory_order_acquire) != 0 && MutexTryLock(&mb->mutex) != LockBusy) {
            TakeLevelWords(loop);
            MutexUnlock(&mb->mutex);
        }
        const float g = float(loop->levelFactor);
        words.gainTarget.store(g * loop->filterRms);
        words.gainReached.store(g * loop->filterRms);
        words.controlTarget.store(float(g * loop->referenceRms));
        io->averageNumber.store(float(loop->averageNumber));
        words.levelFactor.store(g);
        const float second = b.active ? g * b.filterRms : 0.0f;
        words.secondGainTarget.store(second);
        words.secondGainReached.store(second);
        if (loop->justStarted && loop->driving) {
            ClearSpectraAfterFirstFrame(loop);
            loop->justStarted = false;
            if (loop->Fs < HistoryResetRate) io->historyReset.store(1, std::memory_order_release);
        }
    } else {
        Zero(slot.drive, loop->M);
        Zero(slot.secondDrive, loop->M);
        words.gainTarget.store(0.0f);
        words.controlTarget.store(0.0f);
        words.secondGainTarget.store(0.0f);
    }

    const int32_t active = DriveMonitor.active.load(std::memory_order_acquire);
    words.monitor.store(active != 0 ? 1 : 0);
    if (DriveMonitor.state.load(std::memory_order_relaxed) == MonitorArmed)
        DriveMonitorConfigure(&DriveMonitor, 0.4 * loop->Fs, SampleRate.load());
}

// ---------------------------------------------------------------------------
// The handler's per-line arrays

void RandomControlArraysCreate(RandomControl* c) {
    const int32_t H = RandomFrameGeometry(c->io).lines;
    c->LineWeights = AllocFloat(H);
    for (int32_t k = 0; k < H; ++k) c->LineWeights[k] = 1.0f;
    c->InitialDriveA = AllocFloat(H);
    c->InitialDriveB = AllocFloat(H);
    c->ReferenceProfile = AllocFloat(H);
    c->InitialDrivePending.store(0);
    // A band and sum from an earlier test (perhaps of another N) must not
    // reach this one.
    c->FirstControlLine.store(0);
    c->LastControlLine.store(0);
    c->ReferenceSum.store(0.0f);
    c->ReferencePending.store(0);
    for (int32_t i = 0; i < RandomLimitSlots; ++i) {
        for (LimitSlot* s : {&c->lowerSide[i], &c->upperSide[i]}) {
            s->first.store(0);
            s->last.store(0);
            s->profile = AllocFloat(H);
        }
    }
    c->lines = H;
}

void RandomControlArraysFree(RandomControl* c) {
    c->lines = 0;
    for (float** p : {&c->LineWeights, &c->InitialDriveA, &c->InitialDriveB, &c->ReferenceProfile}) FreeArray(p);
    for (int32_t i = 0; i < RandomLimitSlots; ++i) {
        for (LimitSlot* s : {&c->lowerSide[i], &c->upperSide[i]}) {
            s->first.store(0);
            s->last.store(0);
            FreeArray(&s->profile);
        }
    }
}

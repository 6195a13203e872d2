// The control loop driven frame by frame in process, without the I/O thread:
// the rig plays each slot's drive through a small plant and hands the inputs
// back, as the I/O thread would. With the auxiliary output of the second
// drive (type 11) it also plays the slot's second drive through a plant of
// its own into the second drive's input channel.
#pragma once

#include <cmath>
#include <complex>
#include <memory>

#include "board/IOSettings.h"
#include "core/FaultLatch.h"
#include "core/Process.h"
#include "core/ThreadControl.h"
#include "modes/ModeHandlers.h"
#include "modes/random/Random.h"
#include "modes/random/RandomControlLoop.h"

// A plant y[n] = a (x[n] + b x[n-1]).
struct Plant {
    double a = 1.0, b = 0.0;
    float last = 0.0f;
    double PowerGain(double f, double Fs) const {
        constexpr double Pi = 3.141592653589793;
        std::complex<double> h = a * (1.0 + b * std::exp(std::complex<double>(0.0, -2.0 * Pi * f / Fs)));
        return std::norm(h);
    }
    float Step(float x) {
        float y = float(a * (x + b * last));
        last = x;
        return y;
    }
};

struct LoopRig {
    std::unique_ptr<RandomControl> c = std::make_unique<RandomControl>();
    std::unique_ptr<RandomIO> io = std::make_unique<RandomIO>();
    RandomLoop loop;
    bool created = false;
    Plant plant;
    Plant secondPlant;       // the second drive's path (auxiliary output type 11)
    int32_t secondInput = 1;  // the input it answers on
    int32_t slot = 0;
    int32_t brokenChannel = -1;  // the next frame's input of this channel carries a NaN (-1: none)

    LoopRig(int32_t N, int32_t M, double Fs, int32_t window = 0) {
        c->io = io.get();
        MailboxInit(&c->runMailbox);
        MailboxInit(&c->controlMailbox);
        MutexInit(&c->bandMutex);
        MutexInit(&c->timeDataMutex);
        MutexInit(&io->statusMutex);
        MutexInit(&io->toneMutex);
        io->frameLength.store(N);
        io->OutputBlockLength.store(M);
        io->sampleRate.store(Fs);
        io->windowFirst.store(window);
        io->windowSecond.store(window);
        c->MaximumFrequency.store(float(Fs / 2));
        FaultClearAtTestStart();
        AuxOutput.type.store(0);
        RandomControlArraysCreate(c.get());
        created = RandomLoopCreate(&loop, c.get());
        RandomLoopRates(&loop);
    }
    ~LoopRig() {
        if (created) RandomLoopDestroy(&loop, true);
        RandomControlArraysFree(c.get());
        FaultClearAtTestStart();
        AuxOutput.type.store(0);
        for (int k = 0; k < 2; ++k) SlotDriveWord[k].store(0);
    }

    // A flat reference over [first, last].
    void Reference(int32_t first, int32_t last, float level) {
        double sum = 0.0;
        for (int32_t k = 0; k < c->lines; ++k) {
            float v = k >= first && k <= last ? level : 0.0f;
            c->ReferenceProfile[k] = v;
            sum += v;
        }
        c->FirstControlLine.store(first);
        c->LastControlLine.store(last);
        c->ReferenceSum.store(float(sum));
        c->ReferencePending.store(1);
        RandomTakeReference(&loop);
    }
    void Control(float level, float minimumGain, float averageTarget) {
        RandomControlParams& p = c->ControlParams;
        p.levelFactor.store(level);
        p.limitScale.store(1.0f);
        p.minimumUpdateGain.store(minimumGain);
        p.averageTarget.store(averageTarget);
        c->controlMailbox.pending.store(1);
        RandomTakeControl(&loop);
    }
    void Run(int32_t word, int32_t option = 0) {
        c->runWord.store(word);
        c->runOption.store(option);
        c->runMailbox.pending.store(1);
        RandomTakeRun(&loop);
    }
    // The I/O thread's part of one frame: play the slot's drives at their
    // gain targets through the plants, write back the drives sent and the
    // inputs, and the total rms of each drive; then the control thread's
    // frame.
    void Frame() {
        RandomSlot& s = io->slot[slot];
        RandomSlotWords& w = io->slotWords[slot];
        const float gain = w.gainTarget.load();
        const float secondGain = w.secondGainTarget.load();
        const bool on = (SlotDriveWord[slot].load() & DriveOn) != 0;
        const bool second = AuxOutput.type.load() == 11;
        double power = 0.0, secondPower = 0.0;
        for (int32_t i = 0; i < loop.M; ++i) {
            float x = on ? s.drive[i] * gain : 0.0f;
            s.drive[i] = x;
            float y = plant.Step(x);
            for (float* in : s.input) in[i] = y;
            power += double(x) * x;
            if (second) {
                float x2 = on ? s.secondDrive[i] * secondGain : 0.0f;
                s.secondDrive[i] = x2;
                s.input[secondInput][i] = secondPlant.Step(x2);
                secondPower += double(x2) * x2;
            }
        }
        if (brokenChannel >= 0) s.input[brokenChannel][loop.M / 2] = NAN;
        brokenChannel = -1;
        RandomStatusSetFloat(io.get(), RandomStatusDriveLevel, float(std::sqrt(power / loop.M)));
        if (second)
            RandomStatusSetFloat(io.get(), RandomStatusSecondGain, float(std::sqrt(secondPower / loop.M)));
        RandomLoopFrame(&loop, slot);
        slot ^= 1;
    }
};

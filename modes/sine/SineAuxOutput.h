// The sweep thread's two signal shapers beside the main drive: the auxiliary
// output generator (the fourth word of every drive-frame sample, following
// the host's AuxOutput setting) and the evaluation of the per-channel limit
// lines at the sweep frequency.
#pragma once

#include <cstdint>

#include "dsp/TableOscillator.h"

struct SineSweep;
struct SineSlot;

// Auxiliary output types.
constexpr int32_t AuxInvertedDrive = 1;    // the I/O thread sends the inverted drive
constexpr int32_t AuxSine = 2;             // sine at its own phase
constexpr int32_t AuxLockedSine = 3;       // sine locked to the drive
constexpr int32_t AuxLevel = 4;            // a level from the sweep frequency
constexpr int32_t AuxSquare = 6;
constexpr int32_t AuxLockedSquare = 7;
constexpr int32_t AuxPulses = 8;
constexpr int32_t AuxLockedPulses = 9;
constexpr int32_t AuxLevelToo = 10;        // as 4
constexpr int32_t AuxSecondLoop = 11;      // the I/O thread's second loop

// Longest pulse width and period in samples (host values beyond are bounded).
constexpr int32_t AuxPulseWidthMax = 1 << 29;
constexpr int32_t AuxPulsePeriodMax = 1 << 30;

// The generator: the sweep thread's copy of the setting and its state.
struct SineAux {
    int32_t type = 0;
    int32_t flag = 0;   // pulse polarity: 1 inverts
    double offset = 0.0;  // p5
    double scale = 0.0;   // p6
    double target = 0.0;  // p7, the amplitude target
    int32_t width = 1;    // W, pulse width in samples
    int32_t period = 2;   // P, shortest pulse period in samples
    double amplitude = 0.0;      // a
    double amplitudeStep = 0.0;  // per sample, this frame
    TableOscillator phase;       // own phase of the free-running types
    double lockedPrevious = -1.0;  // the locked types' phase one sample back (-1: none yet)
    int64_t sinceStart = 0;      // samples since the last pulse start
    // Hz that types 4 and 10 take off the sweep frequency: the offsets of the
    // external reference and phase tracking, set by the sweep thread.
    double frequencyOffset = 0.0;
};

// Takes a setting (type, flag, p5..p9) at rate fs. Pulse width W and period P
// are bounded before they become integers. A setting with a value that is not
// finite gives a silent generator (type 0). The amplitude and phase go on.
void SineAuxTake(SineAux* g, int32_t type, int32_t flag, const double p[5], double fs);

// Once per frame before the synthesis: the amplitude's course over the frame
// (jump to LevelFloor, then at most 20 dB/s up to p7; down to p7 within the
// frame). Types without an amplitude get a = 0.
void SineAuxFrame(SineAux* g, double fs, int32_t frame);

// One sample at sweep frequency f, with the drive oscillator's phase before
// this sample's advance and its per-sample increment in table steps.
float SineAuxSample(SineAux* g, double f, const TableOscillator* drive, double driveIncrement, double fs);

// The phase 0..256 of the locked types from the drive's index and fraction:
// (p5 x 256/360 + xd) x p6 + pd x p6, taken into [0, 256) by floor modulo.
double SineAuxLockedPhase(double p5, double p6, int32_t pd, double xd);

// A limit line's value at frequency l (0: no limit there); segment is the
// search's cache, kept across calls (-1 none). The search moves from the last
// segment found and ends after at most count steps, whatever the order of
// the frequencies.
struct SineLimitLine;
double SineLineValue(SineLimitLine* line, double l);

// Both tables of all channels at the frame's end frequency l into the slot,
// under the line mutex taken by try-lock (busy: the slot keeps the last
// values, which the caller copies in).
void SineLimitLinesEvaluate(SineSweep* s, double l, float upper[], float lower[]);

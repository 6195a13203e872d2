// The sine I/O thread's second output loop (auxiliary type 11): the second
// output plays the unit sine turned by a phase angle phi, at an amplitude A2
// that its own level loop sets from the second control level L2 and the
// second demand; phi follows the measurement mode (0 phase, 3 copy of the
// drive, 1 and 2 balancing of two reference channels).
#pragma once

#include <complex>
#include <cstdint>

#include "modes/sine/Sine.h"

constexpr int32_t SineSecondPhaseMode = 0;
constexpr int32_t SineSecondBalanceMode = 1;
constexpr int32_t SineSecondBalanceLevelsMode = 2;  // levels only, phases taken as 0
constexpr int32_t SineSecondCopyMode = 3;

// Kept across sub-blocks (cleared at each stream start and start from zero).
struct SineSecond {
    SineLoop loop;             // A2, its smoothing and the gain h (loop.gain)
    double control = 0.0;      // L2
    double phi = 0.0;          // radians
    double increment = 0.0;    // p, radians per sample over this sub-block
    double previousError = 0.0;
    double gainSign = 1.0;     // flips when the phase error wraps beyond 2 pi
    double ratio = 1.0;        // r2 of the balancing modes
    double previousRatio = 1.0;  // r2 of the sub-block before (the output moves from it)
    std::complex<double> h1{1.0, 0.0}, h2{1.0, 0.0};  // transfer estimates
    bool started = false;      // phi has its start value
};

// The host's words of 0x55AA1020 as the loop uses them.
struct SineSecondParams {
    int32_t mode = 0;
    double phi0 = 0.0;          // radians
    double phaseGain = 0.0;     // w1
    double maximumRate = 0.0;   // w2, degrees per second
    double maximumStep = 0.0;   // w3, degrees per cycle
};

// What one sub-block of the phase rule sees.
struct SineSecondInputs {
    double frequency = 0.0;          // Hz
    double fs = 1.0;
    int32_t n = 1;                   // sub-block length
    bool closed = false;             // the second loop is closed
    double demand = 0.0;             // the second demand
    double firstPhase = 0.0, secondPhase = 0.0;  // the reference channels' phases
    double firstLevel = 0.0, secondLevel = 0.0;  // and levels
    double firstDrive = 0.0, secondDrive = 0.0;  // delayed drive levels of both outputs
    double secondOutputPhase = 0.0;  // delayed phase of the second output (phi then)
    bool firstClosed = false;        // the first loop is closed
    double firstGain = 0.0;          // u
    double gainLow = 0.0;            // w0 x 1e-10
    double driveFloor = 0.0;         // w1 of the control words
    double alpha2 = 0.0;
    double upFactor = 1.0, fallFactor = 1.0;  // the first loop's rise factor and fall floor per sub-block
    bool rampDown = false;  // the drive ramps down (fault, stop, zero demand)
    bool silent = false;    // nothing plays: the first output's amplitude is under the floor
};

// The largest phase step in radians per sample: the smaller of w2 degrees
// per second and w3 degrees per cycle at frequency f.
double SineSecondPhaseLimit(const SineSecondParams* prm, double f, double fs);

// The phase rule of one sub-block: sets s->increment (radians per sample,
// applied over the sub-block) and, for the balancing modes, s->ratio.
void SineSecondPhaseStep(SineSecond* s, const SineSecondParams* prm, const SineSecondInputs* in);

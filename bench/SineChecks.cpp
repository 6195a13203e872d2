// CPU of the sine I/O thread's per-sub-block protections and second loop per
// streamed second at the highest board rate (108,000 samples/s), 4 inputs,
// 256-sample sub-blocks: the channel limits, tolerances, drive limits and
// limit lines of every sub-block, and the balancing rule of the second loop
// (type 11, mode 1) with both level controls.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "core/FaultLatch.h"
#include "core/Process.h"
#include "modes/sine/Sine.h"
#include "modes/sine/SineFaultChecks.h"
#include "modes/sine/SineSecondLoop.h"

namespace {

constexpr double TopRate = 108000.0;
constexpr int32_t SubBlock = 256;

// One iteration is one sub-block: the fault checks yield the line scales, the scales become bounds
// for the level control, and the drives of both controls go into the second loop's phase step. The
// check, loop and phase states are declared outside the loop, so a sub-block carries on from the
// one before.
void BM_SineSubBlockChecksAndSecondLoop(benchmark::State& state) {
    ScalingInit();
    FaultClearAtTestStart();
    SineCheckInputs in;
    in.demand = 1.0;
    in.lowerTolerance = 0.5;
    in.upperTolerance = 2.0;
    in.accelerationLimit = 100.0;
    in.velocityLimit = 50.0;
    in.displacementLimit = 20.0;
    in.limitCheck = true;
    // Upper lines alternate between scaling and aborting, so both kinds are evaluated. With four
    // channels the levels fed below run from about 0.495 to 1.26, between the lines at 0.1 and 10.
    for (int c = 0; c < SineChannels; ++c) {
        in.enabled[c] = true;
        in.upperKind[c] = c % 2 == 0 ? LineScale : LineAbort;
        in.lowerKind[c] = LineScale;
        in.upperLine[c] = 10.0;
        in.lowerLine[c] = 0.1;
    }
    SineCheckState checks;
    SineLineScales scales;

    SineIOConstants k;
    k.subBlock = SubBlock;
    k.maximumGain = 100.0;
    k.driveFloor = 1e-3;
    k.maximumDrive = 5.0;
    k.upA = 1.01;
    k.dnA = 0.99;
    k.dnB = 0.98;
    k.fallFloor = 0.9;
    SineFrameTerms t;
    SineFrameTermsCompute(&t, &k, 250.0, TopRate);
    SineLoop first, second;
    SineSecond s2;
    SineSecondParams prm;
    prm.mode = SineSecondBalanceMode;
    prm.maximumRate = 360.0;
    prm.maximumStep = 10.0;

    double phase = 0.0;
    for (auto _ : state) {
        phase += 0.01;
        // L swings between 0.99 and 1.01, so the inputs keep changing while the control level
        // stays between 0.5 and 2.0.
        const double L = 1.0 + 0.01 * std::sin(phase);
        in.control = L;
        for (int c = 0; c < SineChannels; ++c) in.level[c] = L * (0.5 + 0.25 * c);
        uint32_t bits = 0;
        SineFaultChecks(&checks, &in, &bits, &scales);

        SineLevelInputs li;
        li.control = L;
        li.measuredDrive = 0.5;
        li.upperBound = scales.upperActive ? L * scales.upper : 0.0;
        li.lowerBound = scales.lowerActive ? L * scales.lower : 0.0;
        bool nonFinite = false;
        first.demand = 1.0;
        double v = SineLevelControl(&first, &k, &t, &li, &bits, &nonFinite);
        second.demand = 1.0;
        // Only the control level changes for the second loop; the measured drive and the line
        // bounds in li are still those given to the first.
        li.control = 0.9 * L;
        double v2 = SineLevelControl(&second, &k, &t, &li, &bits, &nonFinite);

        SineSecondInputs si;
        si.frequency = 250.0;
        si.fs = TopRate;
        si.n = SubBlock;
        si.closed = si.firstClosed = true;
        si.demand = 1.0;
        si.firstLevel = L;
        si.firstPhase = 0.3;
        si.secondLevel = 0.9 * L;
        si.secondPhase = s2.phi - 0.2;
        si.firstDrive = v;
        si.secondDrive = v2;
        si.secondOutputPhase = s2.phi;
        si.alpha2 = t.alpha2;
        si.upFactor = 1.01;
        si.fallFactor = 0.99;
        SineSecondPhaseStep(&s2, &prm, &si);
        // Moves the phase on by one sub-block and wraps it to within pi of zero, so it stays small
        // however many iterations run. The next iteration derives both the second output phase and
        // the second measured phase, 0.2 behind it, from this value.
        s2.phi = std::remainder(s2.phi + s2.increment * SubBlock, 2.0 * M_PI);
        benchmark::DoNotOptimize(v2);
        benchmark::DoNotOptimize(s2.ratio);
    }
    const double streamed = double(state.iterations()) * SubBlock / TopRate;
    state.SetItemsProcessed(int64_t(state.iterations()) * SubBlock);
    state.counters["xRealTime108k"] = benchmark::Counter(streamed, benchmark::Counter::kIsRate);
    // The inverse of xRealTime108k: an iteration streams 256 / 108,000 s, about 2.37 ms, so 10 us
    // of CPU for it would give about 0.0042 here and 237 there.
    state.counters["cpuPerStreamedSecond"] =
        benchmark::Counter(streamed, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SineSubBlockChecksAndSecondLoop);

}  // namespace

BENCHMARK_MAIN();

// CPU of the multi-unit sine work per streamed second at 108,000 samples/s:
// the master's per-sub-block combination of seven other units' reports (256-
// sample sub-blocks, 4 inputs each: the slot reads under the clock-sync lock,
// the weighted levels, the drive-limit checks) and a follower's frame step
// (4096-sample frames: prediction, corrections and the synthesis).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Process.h"
#include "modes/sine/Sine.h"
#include "modes/sine/SineMultiUnit.h"
#include "net/ClockSync.h"

namespace {

constexpr double TopRate = 108000.0;
constexpr int32_t SubBlock = 256;
constexpr int32_t Frame = 4096;

// Writes the word lowest byte first whatever the host's byte order. The caller keeps the word
// index inside the buffer, as nothing is checked here.
void Put(uint8_t* b, int word, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[4 * word + i] = uint8_t(v >> (8 * i));
}

// Copies the bit pattern instead of converting the value, so that a float can travel through Put
// as a 32-bit word.
uint32_t Bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// The samples argument is what one iteration stands for, a sub-block or a frame. A frame of 4096
// samples lasts about 37.9 ms, so 1 ms of CPU for it would give about 0.026.
void Counters(benchmark::State& state, int32_t samples) {
    const double streamed = double(state.iterations()) * samples / TopRate;
    state.counters["cpuPerStreamedSecond"] =
        benchmark::Counter(streamed, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SineMasterSevenUnits(benchmark::State& state) {
    ClockSyncInit(&ClockSync);
    // Fills the slots directly, with no network traffic, starting at unit 1 because the master
    // reads as unit 0. Word 0 joins the 0x55 tag, the sine flag and the unit number; the levels
    // follow from 0.5 in steps of 0.1.
    for (int u = 1; u < ClockSyncUnitCount; ++u) {
        uint8_t slot[ClockSyncPacketBytes] = {};
        Put(slot, 0, 0x55000000u | uint32_t(UnitFlagSine) | uint32_t(u));
        for (int c = 0; c < SineChannels; ++c) Put(slot, 5 + SineUnitLevels + c, Bits(0.5f + 0.1f * c));
        std::memcpy(ClockSync.unitSlots[u], slot, sizeof slot);
    }
    float weight[SineLineChannels];
    int32_t enable[SineLineChannels];
    for (int j = 0; j < SineLineChannels; ++j) {
        weight[j] = 0.25f;
        enable[j] = 1;
    }
    SineSlot slot{};
    slot.accelerationLimit = slot.velocityLimit = slot.displacementLimit = 1e20;
    SineRemoteLevels units;
    for (auto _ : state) {
        SineUnitLevelsRead(&units, 0);
        bool holdOff = false;
        double L = SineUnitsControlLevel(1.0, true, 0, weight, &units, &holdOff);
        SineRemoteLimitCheck(&units, enable, weight, weight,
            slot.accelerationLimit, slot.velocityLimit, slot.displacementLimit);
        benchmark::DoNotOptimize(L);
    }
    // ClockSync is a global record that outlives this function, so the made-up reports are wiped
    // before anything else in the process can read them.
    std::memset(ClockSync.unitSlots, 0, sizeof ClockSync.unitSlots);
    Counters(state, SubBlock);
}
BENCHMARK(BM_SineMasterSevenUnits);

void BM_SineFollowerFrame(benchmark::State& state) {
    ScalingInit();
    uint8_t bytes[ClockSyncPacketBytes] = {};
    Put(bytes, 0, 0xAA000000u | uint32_t(UnitFlagSine));
    Put(bytes, 5 + SineUnitFlags, SineUnitLogarithmic);
    Put(bytes, 5 + SineUnitFrequency, Bits(200.0f));
    Put(bytes, 5 + SineUnitTarget, Bits(20000.0f));
    // The sweep step is given per sample, hence the division by the rate: 0.0115 / 108,000 is
    // about 1.06e-7.
    Put(bytes, 5 + SineUnitStep, Bits(float(0.0115 / TopRate)));
    SineUnitReport master;
    SineUnitReportDecode(bytes, &master);
    SineSweepState st;
    st.frequency = 200.0;
    SineFollower f;
    std::vector<float> drive(size_t(SineDriveWords) * Frame);
    SineFollowFrame in{0u, Frame / TopRate * SineTicksPerSecond, 1.0, TopRate, Frame};
    for (auto _ : state) {
        double end = 0.0, offset = 0.0;
        // Puts the frequency back to 200 Hz before each frame; otherwise the sweep could climb
        // from iteration to iteration and the frames would not be alike.
        st.frequency = 200.0;
        SineFollowStep(&f, &master, &st, &in, &end, &offset);
        // The order matters: the follow step supplies the end and offset that the path is set up
        // with, the synthesis runs while the path is in place, and the path is ended before the
        // next frame. The null argument leaves out the auxiliary output.
        SineOffsetPathBegin(&st, end, offset, st.multiplicative, Frame);
        SineSynthesise(&st, drive.data(), nullptr, TopRate, Frame);
        SineOffsetPathEnd(&st);
        benchmark::DoNotOptimize(drive.data());
    }
    Counters(state, Frame);
}
BENCHMARK(BM_SineFollowerFrame);

}  // namespace

BENCHMARK_MAIN();

// The shock buffer thread's work per frame at 108 kHz with frames of 1024
// samples: the ring write of four channels with their RMS, an armed trigger
// through an order-6 filter, and a drive frame cut from the waveforms. The
// CPU it takes per streamed second is 1 / xRealTime108k.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "board/IOSettings.h"
#include "core/Process.h"
#include "dsp/IIR.h"
#include "modes/ModeHandlers.h"
#include "modes/shock/Shock.h"

namespace {

constexpr double TopRate = 108000.0;
constexpr int32_t Frame = 1024;

void BM_ShockBufferFrame(benchmark::State& state) {
    const bool trigger = state.range(0) != 0;
    ScalingInit();
    IOStateCreate();
    ShockInit();
    ShockBuffer* b = &ShockBufferRecord;
    ShockIO* io = &ShockIORecord;
    io->sampleRate.store(TopRate);
    io->frameLength.store(Frame);
    b->waveformLength.store(16 * Frame);
    ShockBufferState st;
    if (!ShockBufferOpen(b, &st)) {
        state.SkipWithError("ring does not fit");
        return;
    }
    st.rate = TopRate;
    st.L = Frame + 300;
    for (int32_t i = 0; i < st.N; ++i) b->primary[i] = b->secondary[i] = 0.001f * float(i % 997);
    for (ShockSlot& s : io->slot)
        for (float* in : s.input)
            for (int32_t i = 0; i < Frame; ++i) in[i] = 0.25f * float((i * 37) % 101) / 101.0f;
    // A pulse that plays for ever, and a trigger that never fires.
    st.playState = ShockPlaying;
    ShockFilterSetting setting;
    setting.order.store(6);
    setting.cutoff.store(0.2 * TopRate);
    for (int i = 0; i < 7; ++i) {
        setting.numerator[i].store(ButterworthNumerator[6][i]);
        setting.denominator[i].store(ButterworthDenominator[6][i]);
    }
    int32_t s = 0;
    for (auto _ : state) {
        if (st.playPosition >= st.N) st.playPosition = 0;
        if (trigger && st.trigger.counter == 0) {
            st.triggerChannel = 1;
            ShockTriggerArm(&st.trigger, 1, 1e9f, 0);
            ShockTriggerFilterDesign(&st.filter, &setting, TopRate);
        }
        st.captureStart = -1;
        st.captureEnd = st.RL;
        ShockBufferFrame(b, &st, s);
        s ^= 1;
        benchmark::DoNotOptimize(io->slot[s].drive);
    }
    const double samples = double(state.iterations()) * Frame;
    state.SetItemsProcessed(int64_t(samples));
    state.counters["xRealTime108k"] = benchmark::Counter(samples / TopRate, benchmark::Counter::kIsRate);
    ShockBufferClose(b, true);
}
BENCHMARK(BM_ShockBufferFrame)->Arg(0)->Arg(1)->ArgName("trigger");

}  // namespace

BENCHMARK_MAIN();

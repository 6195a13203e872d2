// shaker.ini through the simulated plant: the settings and the eight
// sections designed from the named filter sections at a sample rate, then a
// few blocks of drive through the model. Input: the sample rate (a float), the
// block length, the drive level, then the file's bytes.
//
// Checked beyond "no crash": the settings stay within their limits ("Bits" 4
// to 31, "Background" 0 to 2^29, a positive exponent), and no input the model
// returns lies above the simulation's positive full scale.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/common/Scratch.h"
#include "sim/ShakerModel.h"

namespace {
[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "plant invariant broken: %s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    double rate = double(in.ConsumeFloatingPointInRange<float>(1000.0f, 216000.0f));
    int32_t n = in.ConsumeIntegralInRange<int32_t>(1, 1024);
    double level = in.ConsumeProbability<double>() * 2.0 - 1.0;
    bool aux11 = in.ConsumeBool();
    std::string text = in.ConsumeRemainingBytesAsString();
    std::string path = ScratchWrite("shaker.ini", text.data(), text.size());

    ShakerState s{};
    ShakerModelOpen(&s, n, rate, path.c_str());
    const ShakerModel& m = s.model;
    if (m.bits < 4 || m.bits > 31) Broken("bits outside 4..31");
    if (!(m.background >= 0.0 && m.background <= 536870912.0)) Broken("background outside 0..2^29");
    if (!(m.exponent > 0.0) || !std::isfinite(m.exponent)) Broken("exponent not a positive number");

    std::vector<DRIVERTYPE> drive(size_t(2 * n));
    std::vector<int32_t> in12(size_t(2 * n)), in34(size_t(2 * n));
    std::atomic<uint32_t> slotWord{0};
    for (int block = 0; block < 4; ++block) {
        for (int32_t j = 0; j < n; ++j) {
            double x = level * PlantFullScale * std::sin(0.05 * double(j + block * n));
            drive[size_t(2 * j)] = DRIVERTYPE(x);
            drive[size_t(2 * j + 1)] = DRIVERTYPE(-x);
        }
        ShakerModelBlock(&s, drive.data(), in12.data(), in34.data(), block % 2 == 0, aux11, &slotWord);
        // Rounding may take a negative value to -2^31 (the nearest step at a
        // coarse resolution), but a positive one never passes the clip level.
        for (int32_t j = 0; j < 2 * n; ++j) {
            if (double(in12[size_t(j)]) > PlantFullScale || double(in34[size_t(j)]) > PlantFullScale)
                Broken("plant input beyond positive full scale");
        }
    }
    ShakerModelClose(&s);
    return 0;
}

// The board's calibration file: the load of its factors and dates, the
// factors for a rate, the calibration text and the verification date's write.
// Input: a sample rate (a float), a date word, then the file's bytes.
//
// Checked beyond "no crash":
// - every loaded value is a positive finite number (an unusable entry stands
//   back for its default);
// - the input calibration factors stay within their clamps, the drive scales
//   are finite and not negative;
// - the calibration text fits its 64 bytes;
// - the verification date written reads back as written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/BoardRates.h"
#include "board/Calibration.h"
#include "board/CalibrationText.h"
#include "board/ChannelScaling.h"
#include "core/Process.h"
#include "core/Status.h"
#include "fuzz/common/Scratch.h"

namespace {

constexpr uint32_t Serial = 0x0001E2F3u;

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "calibration invariant broken: %s\n", what);
    std::abort();
}

bool Usable(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ScalingInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    float rate = in.ConsumeFloatingPoint<float>();
    uint32_t date = in.ConsumeIntegral<uint32_t>();
    std::string text = in.ConsumeRemainingBytesAsString();

    ScratchWrite("0001e2f3.cal", text.data(), text.size());
    CalibrationFileLoad(ScratchFolder(), Serial);
    const BoardCalibrationRecord& b = BoardCalibration;
    for (int ch = 0; ch < 4; ++ch) {
        if (!Usable(b.input10V10k[ch]) || !Usable(b.input10V52k[ch]) || !Usable(b.input1V10k[ch]) ||
            !Usable(b.input1V52k[ch]))
            Broken("input calibration value not a positive number");
    }
    if (!Usable(b.output10k) || !Usable(b.output52k)) Broken("output calibration value not a positive number");

    ReadCalibrationDates();
    char textOut[CalibrationTextBytes + 8];
    std::memset(textOut, 'x', sizeof textOut);
    CalibrationText(textOut, CalibrationTextBytes);
    if (std::memchr(textOut, 0, CalibrationTextBytes) == nullptr) Broken("calibration text not terminated");

    SampleRate.store(double(rate));
    ApplyInputCalibration();
    ApplyOutputCalibration();
    for (int ch = 0; ch < 4; ++ch) {
        float f = ChannelScaling.calibrationFactor[ch].load();
        if (!(f >= 0.08f && f <= 1.25f)) Broken("input calibration factor outside its clamps");
    }
    for (int k = 0; k < 2; ++k) {
        float s = DriveScale(k);
        if (!std::isfinite(s) || s < 0.0f) Broken("drive scale not finite or negative");
    }

    if (WriteVerifyDate(date) == 0) {
        ReadCalibrationDates();
        if (Status.verifyDate.load() != date) Broken("the verification date does not read back");
    }
    return 0;
}

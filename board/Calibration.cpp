#include "board/Calibration.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "board/BoardRates.h"
#include "core/Process.h"
#include "core/Status.h"
#include "platform/profile/Profile.h"
#include "platform/registry/Registry.h"

BoardCalibrationRecord BoardCalibration{{1.0, 1.0, 1.0, 1.0}, {1.0, 1.0, 1.0, 1.0}, {1.0, 1.0, 1.0, 1.0},
                                        {1.0, 1.0, 1.0, 1.0}, 1.0, 1.0};
std::string CalibrationFileName;
uint8_t CalibrationHeader[256];
uint8_t CalibrationRecords[256][256];
ChannelScalingRecord ChannelScaling;

namespace {

constexpr const char* DataPathKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0";
constexpr const char* DataPathValue = "Install Data Path";
constexpr const char* DefaultDataFolder = "c:\\Dravnet\\";
constexpr size_t ValueChars = 100;

// A value of the file, or its default when the key is missing. A value that
// is not a positive finite number would give a non-finite, inverted or
// runaway scale, so the default stands in for it.
double CalibrationValue(const Profile* p, const char* section, const char* key) {
    std::string text = ProfileGetString(p, section, key, "1.0", ValueChars);
    double v = ProfileNumber(text);
    if (std::isfinite(v) && v > 0.0) return v;
    std::fprintf(stderr, "Calibration value [%s] %s=\"%s\" in %s is not usable; 1.0 is used\n", section, key,
                 text.c_str(), CalibrationFileName.c_str());
    return 1.0;
}

// Linear in the rate through the 10 kHz and 52 kHz points, as a float.
float RateLine(double at10k, double at52k, float r) {
    double d = 52083.28 - double(r);
    return float(at52k + (at10k - at52k) * d / 42083.28);
}

float CalibrationRate() {
    float r = float(Relaxed(SampleRate));
    return r >= 1.0f ? r : 1.0f;  // also catches a rate that is not a number
}

}  // namespace

std::string CalibrationDataFolder() {
    std::string value;
    if (RegistryReadValue(DataPathKey, DataPathValue, &value) != RegistryOk || value.empty()) {
        value = DefaultDataFolder;
    }
    std::string folder = RegistryLocalPath(value);
    if (folder.back() != '/' && folder.back() != '\\') folder += '/';
    return folder;
}

void CalibrationFileLoad(const std::string& folder, uint32_t serial) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.cal", serial);
    CalibrationFileName = folder + name;
    Profile p;
    ProfileLoad(&p, CalibrationFileName);
    for (int ch = 0; ch < 4; ++ch) {
        char section[16];
        std::snprintf(section, sizeof section, "Ch%d", ch + 1);
        BoardCalibration.input10V10k[ch] = CalibrationValue(&p, section, "10Vat10kHz") * 1.01;
        BoardCalibration.input10V52k[ch] = CalibrationValue(&p, section, "10Vat52kHz");
        BoardCalibration.input1V10k[ch] = CalibrationValue(&p, section, "1Vat10kHz") * 1.01;
        BoardCalibration.input1V52k[ch] = CalibrationValue(&p, section, "1Vat52kHz");
    }
    BoardCalibration.output10k = CalibrationValue(&p, "Output", "10Vat10kHz");
    BoardCalibration.output52k = CalibrationValue(&p, "Output", "10Vat52kHz");
    SetRelaxed(Status.serialNumber, serial);
    // The dates belong to this file: read them now, so that the host sees them
    // right after the handshake.
    ReadCalibrationDates();
}

void CalibrationDefaults() {
    ChannelScalingRecord& s = ChannelScaling;
    for (int ch = 0; ch < IOChannels; ++ch) {
        SetRelaxed(s.sensitivity[ch], 1000.0f);
        SetRelaxed(s.userGain[ch], 1.0f);
        SetRelaxed(s.userOffset[ch], 0.0f);
        SetRelaxed(s.calibrationOffset[ch], 0.0f);
        SetRelaxed(s.calibrationFactor[ch], 1.0f);
        // 1.0 so that the first board start's "undo the previous scale" is defined.
        SetRelaxed(s.euScale[ch], 1.0);
    }
    for (int k = 0; k < 2; ++k) {
        SetRelaxed(s.outputOffset[k], 0.0f);
        SetRelaxed(s.outputFactor[k], 1.0f);
    }
    SetRelaxed(s.inputGainFactor, 1.0f);
    SetRelaxed(s.calibrationSet, 0);
    SetRelaxed(Status.verifyDate, 0u);
    SetRelaxed(Status.calibrateDate, 0u);
    if (Build.simulation) return;  // no record table and no dates without a board
    std::memset(CalibrationHeader, 0, sizeof CalibrationHeader);
    std::memset(CalibrationRecords, 0, sizeof CalibrationRecords);
    ReadCalibrationDates();
}

int ReadCalibrationDates() {
    if (Build.simulation) {
        SetRelaxed(Status.verifyDate, 0u);
        return 0;
    }
    Profile p;
    if (!CalibrationFileName.empty()) ProfileLoad(&p, CalibrationFileName);
    SetRelaxed(Status.calibrateDate, ProfileGetUnsigned(&p, "Calibration", "CalibrateDate", 0));
    SetRelaxed(Status.verifyDate, ProfileGetUnsigned(&p, "Calibration", "VerifyDate", 0));
    return 0;
}

int WriteVerifyDate(uint32_t date) {
    if (Build.simulation) return 0;
    if (CalibrationFileName.empty()) return 1;  // no board identified: no file to write
    char text[24];
    std::snprintf(text, sizeof text, "%u", date);
    return ProfileWriteString(CalibrationFileName, "Calibration", "VerifyDate", text) == 0 ? 0 : 1;
}

void ApplyInputCalibration() {
    if (Build.simulation) return;
    float r = CalibrationRate();
    for (int ch = 0; ch < IOChannels; ++ch) {
        bool oneVolt = Relaxed(ChannelSettings.appliedRange[ch]) == RangeCode1V;
        double a = oneVolt ? BoardCalibration.input1V10k[ch] : BoardCalibration.input10V10k[ch];
        double b = oneVolt ? BoardCalibration.input1V52k[ch] : BoardCalibration.input10V52k[ch];
        double base = oneVolt ? 0.1 : 1.0;
        float c = RateLine(a, b, r);
        double factor = double(c) < 0.8 ? base / 0.8 : double(c) > 1.25 ? base / 1.25 : base / double(c);
        SetRelaxed(ChannelScaling.calibrationFactor[ch], float(factor));
        SetRelaxed(ChannelScaling.calibrationOffset[ch], 0.0f);
    }
    SetRelaxed(ChannelScaling.calibrationSet, 1);
}

void ApplyOutputCalibration() {
    if (Build.simulation) return;
    float v = RateLine(BoardCalibration.output10k, BoardCalibration.output52k, CalibrationRate());
    // Far outside the two points the line can reach zero or below, which
    // would invert or blow up the drive: the uncorrected factor stands in.
    if (!std::isfinite(v) || v <= 0.0f) v = 1.0f;
    for (int k = 0; k < 2; ++k) {
        SetRelaxed(ChannelScaling.outputFactor[k], v);
        SetRelaxed(ChannelScaling.outputOffset[k], 0.0f);
    }
}

void ChannelScalingUpdate(double rate) {
    ChannelScalingRecord& s = ChannelScaling;
    for (int ch = 0; ch < IOChannels; ++ch) {
        const double previous = Relaxed(s.euScale[ch]);
        double term = Relaxed(s.offsetTerm[ch]) / previous;
        const double gain = Relaxed(s.userGain[ch]);
        const double sensitivity = Relaxed(s.sensitivity[ch]);
        double eu = 1000.0 / (gain * sensitivity);
        if (!std::isfinite(eu) || eu == 0.0) {
            // A gain of 0 or a non-number makes every reading infinite or NaN,
            // and an infinite sensitivity makes it 0: either would blind the
            // limits on that channel. The channel keeps the scale it had.
            // Only a record never given its defaults has no usable scale.
            eu = std::isfinite(previous) && previous != 0.0 ? previous : 1.0;
            std::fprintf(stderr, "Channel %d: gain %g x sensitivity %g gives no usable scale, kept %g\n", ch + 1,
                         gain, sensitivity, eu);
        }
        SetRelaxed(s.euScale[ch], eu);
        SetRelaxed(s.levelFloor[ch], std::sqrt(rate * 2e-15) * eu);
        term *= eu;
        if (!std::isfinite(term)) term = 0.0;
        SetRelaxed(s.offsetTerm[ch], term);
        SetRelaxed(s.offsetTermCopy[ch], term);
        SetRelaxed(s.inputScale[ch], float(double(Relaxed(s.calibrationFactor[ch])) * 10.0 *
                                           double(Relaxed(s.inputGainFactor)) * eu / double(CountMax)));
    }
}

float DriveScale(int k) {
    // An output factor the host set to 0, a negative or a non-number would
    // make every drive infinite or turn it over: the drive keeps the
    // uncorrected factor instead, as for such values in the calibration file.
    float factor = Relaxed(ChannelScaling.outputFactor[k]);
    if (!(factor > 0.0f) || !std::isfinite(factor)) factor = 1.0f;
    return CountMaxF / (10.0f * factor);
}

float DriveOffset(int k) {
    return -Relaxed(ChannelScaling.outputOffset[k]);
}

int ReloadCalibrationHook() {
    return 0;
}

int CalibrationParamHook() {
    return 0;
}

int StoreCalibrationHook() {
    return 0;
}

void ExtraCalibrationHook() {}

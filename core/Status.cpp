/*
 * Holds the blocks and texts that the host reads and turns them into wire bytes or strings.
 * Counters and status words are loaded one by one and written at fixed offsets; the clock values
 * are first copied into the statistics words. VersionText fills VersionBanner from the build and
 * board texts, and IdentityText later joins that banner to the serial number and the calibration
 * text.
 */
#include "core/Status.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/CalibrationText.h"
#include "core/Process.h"
#include "core/Wire.h"

#ifndef VEXUM_VERSION
#define VEXUM_VERSION "0.0.0"
#endif

NetworkStatistics Statistics;
StatusBlock Status;
BoardMonitorBlock BoardMonitor;
char VersionBanner[VersionBannerBytes];
char DriverVersionText[DriverVersionTextBytes];
char SdkVersionText[SdkVersionTextBytes];

void StatisticsClear() {
    for (auto& w : Statistics.words) w.store(0, std::memory_order_relaxed);
}

// Halves round upwards: 2.5 gives 3 and -2.5 gives -2. NaN and out-of-range values are caught
// before the cast, because converting them to int32_t is undefined.
int32_t ClockOffsetWord(double offset) {
    double v = std::floor(offset + 0.5);
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

void StatisticsCopyClock(const ClockSyncReadout& clock) {
    Statistics.words[StatClockReferenceTime].store(clock.referenceTime, std::memory_order_relaxed);
    // The cast to uint32_t keeps the two's complement bits, so an offset of -1 is stored as
    // 0xFFFFFFFF.
    Statistics.words[StatClockOffset].store(uint32_t(ClockOffsetWord(clock.offset)), std::memory_order_relaxed);
    float rate = float(clock.rate);
    uint32_t bits;
    std::memcpy(&bits, &rate, 4);
    Statistics.words[StatClockRate].store(bits, std::memory_order_relaxed);
}

void StatisticsSerialise(void* out) {
    uint8_t* b = static_cast<uint8_t*>(out);
    for (int i = 0; i < NetworkStatisticsWords; ++i) {
        PutU32(b + 4 * i, Statistics.words[i].load(std::memory_order_relaxed));
    }
}

void StatisticsRead(void* out, const ClockSyncReadout& clock) {
    StatisticsCopyClock(clock);
    StatisticsSerialise(out);
}

void StatusBlockClear() {
    Status.serialNumber.store(0, std::memory_order_relaxed);
    Status.verifyDate.store(0, std::memory_order_relaxed);
    Status.calibrateDate.store(0, std::memory_order_relaxed);
    // The one word here that does not start at zero.
    Status.inputChannelCount.store(InputChannelCount, std::memory_order_relaxed);
}

void StatusBlockSerialise(void* out) {
    uint8_t* b = static_cast<uint8_t*>(out);
    // Zeroes the whole block first, so the reserved bytes between and after the four words go out
    // as 0.
    std::memset(b, 0, StatusBlockBytes);
    PutU32(b + StatusSerialOffset, Status.serialNumber.load(std::memory_order_relaxed));
    PutU32(b + StatusVerifyDateOffset, Status.verifyDate.load(std::memory_order_relaxed));
    PutU32(b + StatusCalibrateDateOffset, Status.calibrateDate.load(std::memory_order_relaxed));
    PutI32(b + StatusInputChannelCountOffset, Status.inputChannelCount.load(std::memory_order_relaxed));
}

namespace {
constexpr float SimulationTemperatures[BoardTemperatureCount] = {41.0f, 42.0f, 43.0f};
constexpr float SimulationVoltages[BoardVoltageCount] = {1.0f, 1.2f, 1.3f, 1.8f, 1.0f, 2.5f, 3.3f, 5.0f};
}  // namespace

// Reads Build.simulation, so the profile must be set before this call.
void BoardMonitorClear() {
    for (int i = 0; i < BoardTemperatureCount; ++i) {
        BoardMonitor.temperatures[i].store(Build.simulation ? SimulationTemperatures[i] : 0.0f,
                                           std::memory_order_relaxed);
    }
    for (int i = 0; i < BoardVoltageCount; ++i) {
        BoardMonitor.voltages[i].store(Build.simulation ? SimulationVoltages[i] : 0.0f, std::memory_order_relaxed);
    }
    BoardMonitor.readRequest.store(0, std::memory_order_relaxed);
    BoardMonitor.writeRequest.store(0, std::memory_order_relaxed);
    BoardMonitor.length.store(0, std::memory_order_relaxed);
    BoardMonitor.status.store(0, std::memory_order_relaxed);
    std::memset(BoardMonitor.data, 0, sizeof BoardMonitor.data);
}

int32_t ReadBoardHealth(float*, float*) {
    return 1;
}

int32_t UpdateBoardHealth() {
    return 1;
}

namespace {

// Appends text to the banner; a line that does not fit is cut so that the
// banner stays zero-terminated within its size.
void BannerAppend(int32_t* used, const char* text) {
    // One byte is kept for the terminator. With 1020 bytes used, room is 3: a longer line is cut
    // to 3 characters and the zero lands at index 1023, the last one.
    int32_t room = VersionBannerBytes - 1 - *used;
    if (room <= 0) return;
    int32_t n = int32_t(std::strlen(text));
    if (n > room) n = room;
    std::memcpy(VersionBanner + *used, text, size_t(n));
    *used += n;
    VersionBanner[*used] = '\0';
}

}  // namespace

void VersionText() {
    char line[VersionBannerBytes];
    int32_t used = 0;
    // Each call starts the banner afresh, so calling again after the board is opened replaces the
    // lines instead of repeating them.
    VersionBanner[0] = '\0';
    std::snprintf(line, sizeof line, "Vexum v %s %s %s\r\n", VEXUM_VERSION, __DATE__, __TIME__);
    BannerAppend(&used, line);
    if (Build.simulation) return;  // no board, so no driver or SDK lines
    // The board texts are fixed-size fields that a board may fill completely.
    std::snprintf(line, sizeof line, "Driver %.*s\r\n", int(strnlen(DriverVersionText, DriverVersionTextBytes)),
                  DriverVersionText);
    BannerAppend(&used, line);
    std::snprintf(line, sizeof line, "SDK %.*s\r\n", int(strnlen(SdkVersionText, SdkVersionTextBytes)),
                  SdkVersionText);
    BannerAppend(&used, line);
}

int32_t IdentityText(char* out, int32_t capacity) {
    if (out == nullptr || capacity <= 0) return 0;
    char calibration[CalibrationTextBytes];
    CalibrationText(calibration, CalibrationTextBytes);
    uint32_t serial = Status.serialNumber.load(std::memory_order_relaxed);
    int n;
    if (Build.simulation) {
        n = std::snprintf(out, size_t(capacity), "%06X\r\n%s\r\n%s", serial, calibration, VersionBanner);
    } else {
        n = std::snprintf(out, size_t(capacity), "%08X\r\n%s\r\n%s", serial, calibration, VersionBanner);
    }
    // A formatting failure leaves an empty string rather than partial text.
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    // snprintf answers the length the full text would need, not what it wrote. With capacity 10
    // and a text of 25 characters, 9 were written, so 9 is returned.
    return n < capacity ? n : capacity - 1;
}

/*
 * Chooses one line of text from build mode and the two dates in the status block.
 */
#include "board/CalibrationText.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "core/Process.h"
#include "core/Status.h"

namespace {

void DatedText(char* out, int32_t capacity, const char* prefix, uint32_t date) {
    time_t t = time_t(date);
    struct tm local{};
    char day[32];
    // When the conversion fails or strftime answers 0, the contents of day are not usable, so it
    // is emptied and the prefix stands alone.
    if (localtime_r(&t, &local) == nullptr || strftime(day, sizeof day, "%b %d %Y", &local) == 0) day[0] = '\0';
    // snprintf cuts to capacity and always terminates. The longest text, a 24-character prefix and
    // an 11-character date, needs 36 bytes with its terminator.
    std::snprintf(out, size_t(capacity), "%s%s", prefix, day);
}

}  // namespace

void CalibrationText(char* out, int32_t capacity) {
    if (out == nullptr || capacity <= 0) return;
    if (Build.simulation) {
        std::snprintf(out, size_t(capacity), "%s", "Simulation mode");
        return;
    }
    uint32_t verify = Status.verifyDate.load(std::memory_order_relaxed);
    uint32_t calibrate = Status.calibrateDate.load(std::memory_order_relaxed);
    if (verify != 0) {
        DatedText(out, capacity, "Last calibrated: ", verify);
    } else if (calibrate != 0) {
        DatedText(out, capacity, "Unverified calibration: ", calibrate);
    } else {
        std::snprintf(out, size_t(capacity), "%s", "*** NOT CALIBRATED ***");
    }
}

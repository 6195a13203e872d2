/*
 * Defines the process-wide words and derives the sample scaling from the chosen build profile.
 * Build has to be assigned before ScalingInit runs, because the count limits are taken from its
 * countMax.
 */
#include "core/Process.h"

#include <cmath>
#include <cstring>

const BuildProfile BoardBuildProfile{false, "vexum_dt", 0x7FFFFF, PriorityHighest, PriorityTimeCritical};
const BuildProfile SimulationBuildProfile{true, "vexum_sim", 0x7FFFFF00, PriorityAboveNormal, PriorityHighest};
BuildProfile Build = BoardBuildProfile;

std::atomic<int32_t> ServerStatus{0};
std::atomic<int32_t> ConnectionError{0};
std::atomic<int32_t> Verbosity{1};
std::atomic<int32_t> BoardTypeFlag{0};
std::atomic<uint32_t> OwnAddress{0xFFFFFFFFu};
std::atomic<uint32_t> PeerAddress{0};
std::atomic<uint32_t> PeerPort{0};
char BoardName[33];
std::atomic<int32_t> GoodHandshakesEver{0};

int32_t CountMax = 0x7FFFFF;
float CountMaxF = 8388607.0f;
float CountMinF = -8388607.0f;
float LevelFloor = 1.1920930e-06f;
float VoltsPerCount = 1.1920930e-06f;
float TableCorrection = 0.0f;
PROCTYPE* SineTable = nullptr;
PROCTYPE* CosineTable = nullptr;
char* CommandBuffer = nullptr;

void ScalingInit() {
    CountMax = Build.countMax;
    // Both profiles' countMax values fit a float exactly, so the limits carry no rounding.
    CountMaxF = float(CountMax);
    CountMinF = -float(CountMax);
    uint32_t floorBits = 0x35A00001u;
    // Copies the bit pattern itself, so no decimal conversion can alter the last bit.
    std::memcpy(&LevelFloor, &floorBits, 4);
    VoltsPerCount = LevelFloor;
    TableCorrection = float(1.0 - std::cos(2.0 * M_PI / 256.0));
    // Allocated only when null, so a repeated call refills the existing tables. Entry 256 closes
    // the circle, giving step 255 a following entry.
    if (SineTable == nullptr) SineTable = AllocProcType(257);
    if (CosineTable == nullptr) CosineTable = AllocProcType(257);
    for (int i = 0; i <= 256; ++i) {
        double angle = double(i) * 2.0 * M_PI / 256.0;
        SineTable[i] = float(std::sin(angle));
        CosineTable[i] = float(std::cos(angle));
    }
}

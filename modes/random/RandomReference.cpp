// The reference spectrum and the limit profiles. Not built yet: both
// commands answer 0 and store nothing.
#include "modes/random/Random.h"

uint32_t RandomReferenceRebuild(RandomControl*, const CommandHeader*, const char*) {
    return 0;
}

uint32_t RandomLimitSlotLoad(RandomControl*, const CommandHeader*, const char*) {
    return 0;
}

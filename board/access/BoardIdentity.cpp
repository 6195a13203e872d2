#include "board/BoardAccess.h"

// Until the board layer exists every board answers one fixed serial number.
int32_t BoardSerialNumber(const char*, uint32_t* serial) {
    *serial = 0x0001E2F3u;
    return 0;
}

#include "core/GeneralHandleCommand.h"

#include "modes/ModeHandlers.h"
#include "net/RecordRing.h"

namespace {
constexpr uint32_t UnknownGeneralCode = 0xFFFFFFFFu;
}

void GeneralHandleCommand(int sock, const CommandHeader* h, char* buffer, int32_t capacity) {
    switch (h->code) {
        case StopBroadcastCode:
            // Every mode stops its test; only this handler answers.
            SyscheckHandleCommand(sock, h, buffer, capacity);
            SineHandleCommand(sock, h, buffer, capacity);
            RandomHandleCommand(sock, h, buffer, capacity);
            ShockHandleCommand(sock, h, buffer, capacity);
            ReplayHandleCommand(sock, h, buffer, capacity);
            Reply(sock, h, buffer, h->code, 0, 0);
            break;
        case 0x55AAF01D:
            Reply(sock, h, buffer, h->code, 0, RecordStreamSetUp(&DataServer, h));
            break;
        case 0x55AAF01F:
            Reply(sock, h, buffer, h->code, 0, RecordStreamStart(&DataServer));
            break;
        case 0x55AAF020:
            Reply(sock, h, buffer, h->code, 0, RecordStreamEnd(&DataServer));
            break;
        case 0x55AAF021:
            Reply(sock, h, buffer, h->code, 0, RecordStreamDiscard(&DataServer));
            break;
        default:
            Reply(sock, h, buffer, UnknownGeneralCode, 0, 0);
            break;
    }
}

#include "core/GeneralHandleCommand.h"

#include "core/Status.h"
#include "modes/ModeHandlers.h"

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
        case 0x55AAF001u:
            StatusBlockSerialise(buffer + ReplyHeaderBytes);
            Reply(sock, h, buffer, h->code, StatusBlockBytes, 1);
            break;
        case 0x55AAF023u: {
            // No clock synchronisation runs yet: its mapping is the identity.
            ClockSyncReadout clock{0, 0.0, 0.0};
            StatisticsRead(buffer + ReplyHeaderBytes, clock);
            Reply(sock, h, buffer, h->code, NetworkStatisticsBytes, 1);
            break;
        }
        case 0x55AAF038u:
            StatisticsClear();
            Reply(sock, h, buffer, h->code, 0, 1);
            break;
        default:
            Reply(sock, h, buffer, UnknownGeneralCode, 0, 0);
            break;
    }
}

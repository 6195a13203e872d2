#include "core/GeneralHandleCommand.h"

#include "core/Status.h"
#include "dsp/DriveMonitor.h"
#include "modes/ModeHandlers.h"
#include "net/RecordRing.h"
#include "net/ClockSync.h"

std::atomic<int32_t> IOThreadOptionWord{1};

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
        case 0x55AAF001u:
            StatusBlockSerialise(buffer + ReplyHeaderBytes);
            Reply(sock, h, buffer, h->code, StatusBlockBytes, 1);
            break;
        case 0x55AAF01Eu: {
            // Master address: a host-order number (127.0.0.2 is 0x7F000002).
            int status = ClockSyncSetMaster(&ClockSync, h->Word(3), h->IntWord(4));
            Reply(sock, h, buffer, h->code, 0, uint32_t(status));
            break;
        }
        case 0x55AAF023u:
            StatisticsRead(buffer + ReplyHeaderBytes, ClockSyncResults(&ClockSync));
            Reply(sock, h, buffer, h->code, NetworkStatisticsBytes, 1);
            break;
        case 0x55AAF02Bu:
            ClockSyncSetParams(&ClockSync, h->words);
            Reply(sock, h, buffer, h->code, 0, 1);
            break;
        case 0x55AAF02Cu: {
            uint32_t status = 0;
            int32_t n = ClockSyncReadLog(&ClockSync, h->IntWord(3), h->IntWord(4), buffer + ReplyHeaderBytes,
                                         capacity, &status);
            Reply(sock, h, buffer, h->code, uint32_t(n), status);
            break;
        }
        case 0x55AAF038u:
            StatisticsClear();
            Reply(sock, h, buffer, h->code, 0, 1);
            break;
        case DriveMonitorSetLimitsCode:
        case DriveMonitorArmCode:
        case DriveMonitorReadCode:
        case DriveMonitorHoldCode:
        case DriveMonitorSkipCode:
        case DriveMonitorStopCode:
        case DriveMonitorClearCode:
        case DriveMonitorAbortCode:
        case DriveMonitorResumeCode: {
            uint32_t length = 0;
            int32_t status = DriveMonitorHostCommand(&DriveMonitor, h->code, h->words, buffer + ReplyHeaderBytes,
                                                     capacity, &length);
            Reply(sock, h, buffer, h->code, length, uint32_t(status));
            break;
        }
        default:
            Reply(sock, h, buffer, UnknownGeneralCode, 0, 0);
            break;
    }
}

#include "modes/ModeHandlers.h"

void ModeUnservedReply(int sock, const CommandHeader* h, char* buffer) {
    if (h->code == StopBroadcastCode) return;
    Reply(sock, h, buffer, 0, 0, 0);
}

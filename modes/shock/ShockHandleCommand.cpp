#include "modes/ModeHandlers.h"

// This mode has no test yet: it starts no thread and answers every command as
// one it does not serve.
void ShockInit() {}

void ShockHandleCommand(int sock, const CommandHeader* h, char* buffer, int32_t) {
    ModeUnservedReply(sock, h, buffer);
}

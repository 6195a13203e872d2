/*
 * Answers commands a mode does not serve and turns host floats into signed words without an
 * undefined cast.
 */
#include "modes/ModeHandlers.h"

void ModeUnservedReply(int sock, const CommandHeader* h, char* buffer) {
    if (h->code == StopBroadcastCode) return;
    Reply(sock, h, buffer, 0, 0, 0);
}

int32_t TruncatedWord(float v) {
    // NaN would fail both range tests below and reach the cast.
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

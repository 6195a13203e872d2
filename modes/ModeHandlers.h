// The five test modes: initialisers (defaults only, no threads) and command
// handlers. A mode handler answers the stop broadcast 0x55AAF000 by stopping its
// test and never replies to it.
#pragma once

#include "core/CommandWire.h"

void SyscheckInit();
void SineInit();
void RandomInit();
void ShockInit();
void ReplayInit();

void SyscheckHandleCommand(int sock, const CommandHeader* header, char* buffer, int32_t capacity);
void SineHandleCommand(int sock, const CommandHeader* header, char* buffer, int32_t capacity);
void RandomHandleCommand(int sock, const CommandHeader* header, char* buffer, int32_t capacity);
void ShockHandleCommand(int sock, const CommandHeader* header, char* buffer, int32_t capacity);
void ReplayHandleCommand(int sock, const CommandHeader* header, char* buffer, int32_t capacity);

// What a mode handler answers for a code it does not serve: {0, id, 0, 0}.
void ModeUnservedReply(int sock, const CommandHeader* header, char* buffer);

// A float from the host truncated towards zero into a signed word, held to
// the word's range; not a number gives 0 (2147483647 as a float is 2^31,
// which no signed word holds).
int32_t TruncatedWord(float v);

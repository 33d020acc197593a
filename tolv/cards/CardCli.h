// Console lines of the card drivers: formatted into CliLineBuf and sent with
// CliSendLine (the console's one writer), or to a sink a test installs.
#pragma once
#include <cstdint>

void CardCliLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same line to the log at `level` (module APP) and to the console.
void CardLogLine(uint32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Tests: where the lines go (nullptr: the console again).
using CardCliSink = void (*)(char* line);
void CardCliSetSink(CardCliSink sink);

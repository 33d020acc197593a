// Console lines of the card drivers: formatted into CliLineBuf and sent with
// CliSendLine (the console's one writer), or to a sink a test installs.
#pragma once

void CardCliLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Tests: where the lines go (nullptr: the console again).
using CardCliSink = void (*)(char* line);
void CardCliSetSink(CardCliSink sink);

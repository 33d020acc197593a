/*
 * Formats each driver line into the shared CliLineBuf, then hands it to the installed sink or,
 * without one, to the console.
 */
#include "CardCli.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "control/CliSrv.h"
#include "log/ULog.h"

namespace {
std::atomic<CardCliSink> gSink{nullptr};
}

void CardCliSetSink(CardCliSink sink) { gSink.store(sink); }

void CardCliLine(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(CliLineBuf, sizeof CliLineBuf, fmt, ap);
  va_end(ap);
  if (CardCliSink s = gSink.load())
    s(CliLineBuf);
  else
    CliSendLine(CliLineBuf);
}

void CardLogLine(uint32_t level, const char* fmt, ...) {
  char text[424];  // the drivers' console lines are at most 420 characters
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Both calls pass the finished text through "%s", so a percent sign in it is not read as a
  // format again.
  ULOG(level, APP, "%s", text);
  CardCliLine("%s", text);
}

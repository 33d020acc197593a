#include "CardCli.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "control/CliSrv.h"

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

/*
 * Formats report lines on the stack for one swappable, process-wide writer.
 */
#include "platform/GwReport.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<GwReportFn> gReporter{nullptr};
}

void gwSetReporter(GwReportFn fn) { gReporter.store(fn); }

void gwReport(GwReportLevel level, const char* fmt, ...) {
  // Longer text is cut to 511 characters.
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Loaded once, so a concurrent reset cannot null it before the call.
  GwReportFn fn = gReporter.load();
  if (fn)
    fn(level, text);
  else
    fprintf(stderr, "%s\n", text);
}

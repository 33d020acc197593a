#include "log/UFailReason.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
thread_local char gReason[256];
}

void uFailReasonSet(const char* format, ...) {
  if (gReason[0] != '\0' || format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(gReason, sizeof gReason, format, ap);
  va_end(ap);
  // Some log texts end with their own line feed; a reason is one line.
  for (size_t n = std::strlen(gReason); n > 0 && (gReason[n - 1] == '\n' || gReason[n - 1] == ' '); n--)
    gReason[n - 1] = '\0';
}

const char* uFailReason() { return gReason; }

void uFailReasonClear() { gReason[0] = '\0'; }

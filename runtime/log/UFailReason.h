// The reason of a failed set-up step, kept for whoever reports the failure
// elsewhere than in the log (the start-up frame's line on standard error).
//
//   uFailReasonClear();
//   if (!uSwcInit("ATOLV", inst)) fprintf(stderr, "... %s", uFailReason());
//
// A loader marks the lines that say why it failed with ULOG_REASON: the
// line is written as ULOG writes it (same level, module and caller
// position), and its text is kept whether the level is masked or not. The
// first reason after a clear stays: it is the cause, the lines after it
// only say that the callers gave up. Per thread, so the console thread's
// lines never replace the loop's.
#pragma once
#include "log/ULog.h"

// Keeps the formatted text as the reason unless one is kept already.
void uFailReasonSet(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The kept reason ("" when none); valid until the next set or clear on
// this thread.
const char* uFailReason();
void uFailReasonClear();

#define ULOG_REASON(level, module, ...) \
  do {                                  \
    ULOG((level), (module), __VA_ARGS__); \
    uFailReasonSet(__VA_ARGS__);        \
  } while (0)

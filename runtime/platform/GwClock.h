// Clock seam: the event loop's time and the logger's time stamps come from
// here, so tests can replace the wall clock.
#pragma once
#include <sys/time.h>

using GwClockFn = void (*)(struct timeval* tv);

// The current wall-clock time (gettimeofday unless a test installed a clock).
void gwGetTimeOfDay(struct timeval* tv);
// Installs a replacement clock; nullptr restores the real one.
void gwSetClock(GwClockFn fn);

// A settable clock for tests: gwSetClock(gwManualClock) then move it.
void gwManualClock(struct timeval* tv);
void gwManualClockSet(long sec, long usec);
void gwManualClockAdvanceMs(long ms);

/*
 * Routes time requests to a replaceable clock function, falling back to gettimeofday, and keeps a
 * manual clock as one atomic microsecond count.
 */
#include "platform/GwClock.h"

#include <atomic>

namespace {
std::atomic<GwClockFn> gClock{nullptr};
std::atomic<long long> gManualUs{0};
}  // namespace

void gwGetTimeOfDay(struct timeval* tv) {
  GwClockFn fn = gClock.load(std::memory_order_relaxed);
  if (fn) {
    fn(tv);
    return;
  }
  gettimeofday(tv, nullptr);
}

void gwSetClock(GwClockFn fn) { gClock.store(fn); }

void gwManualClock(struct timeval* tv) {
  // A single load feeds both fields, so a concurrent advance cannot mix old seconds with new
  // microseconds.
  long long us = gManualUs.load();
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

void gwManualClockSet(long sec, long usec) { gManualUs.store(static_cast<long long>(sec) * 1000000 + usec); }

void gwManualClockAdvanceMs(long ms) { gManualUs.fetch_add(static_cast<long long>(ms) * 1000); }

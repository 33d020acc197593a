// An opt-in record of the line service's 10 ms tick, for measuring the
// tick from outside the process. With GW_TOLV_TICK_STATS naming a file,
// every run of the 10 ms line service timer notes its time; on SIGUSR2 the
// loop writes a summary of the intervals noted since the last summary to
// that file (through a temporary file of a new name in the same folder and
// a rename, both by the folder's descriptor) and starts a new count:
//
//   n N              intervals counted
//   late_p50_ns X    lateness of a tick against its 10 ms period: the
//   late_p99_ns X    distance of its interval from 10 ms, median, 99th
//   late_max_ns X    percentile and largest
//   iv_min_ns X      the shortest and the longest interval
//   iv_max_ns X
//
// The folder must be root's or this user's, writable by neither group nor
// others, and reached without a link in its own place: a record in another
// folder is refused with one log line, and nothing is written there.
//
// Unset (the default), the tick costs one test of a null pointer.
#pragma once
#include <cstdint>

struct TolvTickStats;
extern TolvTickStats* TolvTickStatsOn;  // null unless GW_TOLV_TICK_STATS is set

// Reads GW_TOLV_TICK_STATS once (at start-up).
void TolvTickStatsInit();
void TolvTickStatsNote();
inline void TolvTickMark() {
  if (TolvTickStatsOn != nullptr) TolvTickStatsNote();
}
// Writes the summary and starts a new count; 0 when off or the file
// cannot be written (logged).
int TolvTickStatsReport();
// Switches the record off again (what was noted is dropped); a later
// TolvTickStatsInit reads GW_TOLV_TICK_STATS anew.
void TolvTickStatsEnd();

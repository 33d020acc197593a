// An opt-in record of the line service's 10 ms tick, for measuring the
// tick from outside the process. With GW_TOLV_TICK_STATS naming a file,
// every run of the 10 ms line service timer notes how late it ran: the
// loop's clock at the run against the time the run was due, the step of
// its timer set that runs it (skPTmStepDue), so that a tick that is always
// 0.9 ms late reads 0.9 ms and one late tick counts once. On SIGUSR2 the
// loop writes a summary of the ticks noted since the last summary to that
// file (through a temporary file of a new name in the same folder and a
// rename, both by the folder's descriptor) and starts a new count:
//
//   n N                  ticks counted
//   late_p50_ns X        lateness of a tick against its due time: median,
//   late_p99_ns X        99th percentile and largest
//   late_max_ns X
//   iv_min_ns X          the shortest and the longest interval between two
//   iv_max_ns X          ticks (the first counts from the last tick noted)
//   late_over100us_n N   ticks more than 0.1 ms late
//
// Both on the loop's clock (gwGetTimeOfDay), whole microseconds.
//
// The folder must be root's or this user's, writable by neither group nor
// others, and reached without a link in its own place: a record in another
// folder is refused with one log line, and nothing is written there.
//
// Unset (the default), the tick costs one test of a null pointer.
#pragma once
#include <sys/time.h>

#include <cstdint>

struct SkPTmInfo;
struct TolvTickStats;
extern TolvTickStats* TolvTickStatsOn;  // null unless GW_TOLV_TICK_STATS is set

// Reads GW_TOLV_TICK_STATS once (at start-up).
void TolvTickStatsInit();
// Notes one run of the tick, due at `due` on the loop's clock, running now.
void TolvTickStatsNote(const struct timeval& due);
// Notes the run of the tick timer whose callback got `info`, due at its
// step (a record of no callback of the loop's run is not counted: logged).
void TolvTickStatsMark(const SkPTmInfo* info);
inline void TolvTickMark(const SkPTmInfo* info) {
  if (TolvTickStatsOn != nullptr) TolvTickStatsMark(info);
}
// Writes the summary and starts a new count; 0 when off or the file
// cannot be written (logged).
int TolvTickStatsReport();
// Switches the record off again (what was noted is dropped); a later
// TolvTickStatsInit reads GW_TOLV_TICK_STATS anew.
void TolvTickStatsEnd();

// Time utilities of the event world: wall-clock timeval arithmetic (due times
// and waits), the compact time-stamp text of trace lines, and a small table of
// profiling counters.
#pragma once
#include <sys/time.h>

#include <cstdint>

// a - b and a + b, microseconds kept in 0..999999 when the inputs are.
// A negative difference has negative seconds and microseconds in range
// (-0.25 s is -1 s 750000 us).
struct timeval skUtilTvSub(const struct timeval& a, const struct timeval& b);
struct timeval skUtilTvAdd(const struct timeval& a, const struct timeval& b);
// a = a - b / a = a + b; both return a.
struct timeval& skUtilTvSubEq(struct timeval& a, const struct timeval& b);
struct timeval& skUtilTvAddEq(struct timeval& a, const struct timeval& b);

// A millisecond count as a timeval (seconds = ms / 1000, us = ms % 1000 * 1000).
struct timeval skUtilMsToTv(uint32_t ms);

// Local-time stamp into buf (at least kSkTimeStampLen bytes): with date
// "MMDD_hhmmss_uuuuuu" (21 characters), without date "hhmmss_uuuuuu" (16).
// tv == nullptr takes the current time. Returns buf.
constexpr int kSkTimeStampLen = 22;
char* skUtilTimeStampStr(char* buf, const struct timeval* tv, int withDate);

// The process-wide 256-byte text, emptied.
char* skUtilEmptyStr();

// Profiling counters: kSkProfCount records, zero at program start.
constexpr int kSkProfCount = 20;
struct SkUtilProf {
  uint32_t cnt;             // ticks counted
  struct timeval startTime; // start of the current measurement
  struct timeval diffTime;  // summed since the last print
  struct timeval sumTime;   // summed since the start of the process
};
extern SkUtilProf skUtilProfTable[kSkProfCount];

// Stores the current time as the record's start; returns 0 (-1 for a bad index).
int skUtilProfStart(int idx);
// Adds the time since the start to diffTime and sumTime.
void skUtilProfEnd(int idx);
// Prints the record when cnt is a multiple of every (at least 1), then counts.
void skUtilProfTick(int idx, uint32_t every, const char* name);
// Writes the record's line (CRIT, APP) and clears its diffTime.
void skUtilProfPrint(SkUtilProf* rec, const char* name);

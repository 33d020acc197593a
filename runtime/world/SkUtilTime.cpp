/*
 * Does timeval arithmetic, writes time stamps and keeps the profiling table. Differences and sums
 * both pass through normalise, which brings the microseconds back into range. A measurement runs
 * from skUtilProfStart, which stores the start, to skUtilProfEnd, which adds the elapsed time,
 * while skUtilProfTick counts and prints at intervals. The table is shared by all callers and
 * changed without locks.
 */
#include "world/SkUtilTime.h"

#include <time.h>

#include <cstdio>

#include "log/ULog.h"
#include "platform/GwClock.h"

SkUtilProf skUtilProfTable[kSkProfCount];

namespace {
thread_local char gEmptyStr[256];

// Carries whole seconds between the fields: 5 s 100000 us minus 3 s 900000 us arrives as 2 s
// -800000 us and leaves as 1 s 200000 us.
void normalise(struct timeval& t) {
  while (t.tv_usec < 0) {
    t.tv_usec += 1000000;
    t.tv_sec -= 1;
  }
  while (t.tv_usec > 999999) {
    t.tv_usec -= 1000000;
    t.tv_sec += 1;
  }
}

bool validIdx(int idx) { return idx >= 0 && idx < kSkProfCount; }
}  // namespace

struct timeval skUtilTvSub(const struct timeval& a, const struct timeval& b) {
  struct timeval r;
  r.tv_sec = a.tv_sec - b.tv_sec;
  r.tv_usec = a.tv_usec - b.tv_usec;
  normalise(r);
  return r;
}

struct timeval skUtilTvAdd(const struct timeval& a, const struct timeval& b) {
  struct timeval r;
  r.tv_sec = a.tv_sec + b.tv_sec;
  r.tv_usec = a.tv_usec + b.tv_usec;
  normalise(r);
  return r;
}

struct timeval& skUtilTvSubEq(struct timeval& a, const struct timeval& b) {
  a = skUtilTvSub(a, b);
  return a;
}

struct timeval& skUtilTvAddEq(struct timeval& a, const struct timeval& b) {
  a = skUtilTvAdd(a, b);
  return a;
}

struct timeval skUtilMsToTv(uint32_t ms) {
  struct timeval r;
  r.tv_sec = static_cast<time_t>(ms / 1000u);
  r.tv_usec = static_cast<suseconds_t>((ms % 1000u) * 1000u);
  return r;
}

char* skUtilTimeStampStr(char* buf, const struct timeval* tv, int withDate) {
  struct timeval now;
  if (!tv) {
    gwGetTimeOfDay(&now);
    tv = &now;
  }
  time_t secs = tv->tv_sec;
  struct tm lt;
  if (!localtime_r(&secs, &lt)) {
    buf[0] = '\0';
    return buf;
  }
  long us = static_cast<long>(tv->tv_usec);
  // Formatted in a roomy buffer first: out-of-range fields cannot overrun buf.
  char text[96];
  if (withDate)
    snprintf(text, sizeof(text), "%02d%02d_%02d%02d%02d_%06ld", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
             lt.tm_sec, us);
  else
    snprintf(text, sizeof(text), "%02d%02d%02d_%06ld", lt.tm_hour, lt.tm_min, lt.tm_sec, us);
  // Cuts the text to 21 characters, so that it fits the 22 bytes with its terminator.
  snprintf(buf, kSkTimeStampLen, "%.*s", kSkTimeStampLen - 1, text);
  return buf;
}

char* skUtilEmptyStr() {
  gEmptyStr[0] = '\0';
  return gEmptyStr;
}

int skUtilProfStart(int idx) {
  if (!validIdx(idx)) return -1;
  gwGetTimeOfDay(&skUtilProfTable[idx].startTime);
  return 0;
}

void skUtilProfEnd(int idx) {
  if (!validIdx(idx)) return;
  // Needs an earlier skUtilProfStart: a startTime still zero would add the whole time since the
  // epoch.
  SkUtilProf& r = skUtilProfTable[idx];
  struct timeval now;
  gwGetTimeOfDay(&now);
  struct timeval d = skUtilTvSub(now, r.startTime);
  r.diffTime = skUtilTvAdd(r.diffTime, d);
  r.sumTime = skUtilTvAdd(r.sumTime, d);
}

void skUtilProfTick(int idx, uint32_t every, const char* name) {
  if (!validIdx(idx)) return;
  if (every == 0) every = 1;
  SkUtilProf& r = skUtilProfTable[idx];
  // Printing comes before counting, so with every 100 the lines appear at cnt 0, 100 and 200.
  if (r.cnt % every == 0) skUtilProfPrint(&r, name);
  r.cnt++;
}

void skUtilProfPrint(SkUtilProf* rec, const char* name) {
  if (!rec) return;
  ULOG(LOG_CRIT, APP, "===== [%-20s](cnt:%06d) : diffTime(%03d.%06d) sumTime[%03d.%06d]", name ? name : "",
       static_cast<int>(rec->cnt), static_cast<int>(rec->diffTime.tv_sec), static_cast<int>(rec->diffTime.tv_usec),
       static_cast<int>(rec->sumTime.tv_sec), static_cast<int>(rec->sumTime.tv_usec));
  // sumTime and cnt stay, so the next line again shows the whole total beside the new interval.
  rec->diffTime.tv_sec = 0;
  rec->diffTime.tv_usec = 0;
}

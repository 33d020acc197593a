// A rate limit for log lines that a peer can cause at will (bad messages,
// refused senders, connections that never log in): each connection holds
// one for every kind of line about it, and a line site with no connection
// holds a static one.
//
//   ULOG_LIMIT(&conn->logLimit, LOG_MAJ, APP, "[%s] link_num(%d) error", fn, n);
//
// Within an interval of kULogLimitIntervalMs (a minute, by the clock seam
// platform/GwClock) the first kULogLimitBurst lines are written as they
// stand; the later ones are only counted. The first line that comes after
// the interval has run out first writes how many were suppressed in it
// ("<name>: N log lines suppressed in S s"), then a new interval begins
// with a new burst. end() writes the count not yet told when what the
// limiter guards ends (a connection closes): "<name>: N log lines
// suppressed until its end".
//
// A line whose level or module the logger masks is neither written nor
// counted. The count's own line has the highest level of the lines it
// counts.
//
// All zero is a fresh limiter (burst and interval the defaults), so it can
// live in records that are zeroed or copied as bytes. One thread only: the
// event loop's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "log/ULog.h"

constexpr uint32_t kULogLimitBurst = 10;
constexpr long kULogLimitIntervalMs = 60000;
constexpr size_t kULogLimitNameLen = 96;

class ULogLimit {
 public:
  // The name its count lines begin with ("" gives "log limit").
  void setName(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* name() const { return name_; }
  // Another burst or interval than the defaults (0 keeps a default).
  void setRate(uint32_t burst, long intervalMs);

  // 1 when a line of this level and module is to be written now; 0 when
  // the logger masks it or it is counted instead (see above).
  bool admit(uint32_t level, uint32_t module);
  // Writes the count of suppressed lines not yet told, if any, and starts
  // afresh (the name and rate stay).
  void end();

  // Lines suppressed since the last count line.
  uint32_t suppressed() const { return missed_; }

 private:
  void tell(const char* how, long seconds);

  char name_[kULogLimitNameLen];
  uint32_t burst_;        // 0: kULogLimitBurst
  long intervalMs_;       // 0: kULogLimitIntervalMs
  int64_t beginMs_;       // start of the current interval
  uint32_t started_;      // 1 once an interval has begun
  uint32_t printed_;      // lines written in the current interval
  uint32_t missed_;       // lines suppressed since the last count line
  uint32_t missedLevel_;  // highest level among them
  uint32_t missedModule_;
};

// As admit, with no limiter (null) admitting every line the logger writes.
inline bool uLogLimitAdmit(ULogLimit* limit, uint32_t level, uint32_t module) {
  return limit ? limit->admit(level, module) : uLogOn(level, module);
}

// A ULOG line that the limiter (a pointer, may be null) admits.
#define ULOG_LIMIT(limit, level, module, ...)                                   \
  do {                                                                          \
    if (uLogLimitAdmit((limit), (level), (module)))                             \
      uLogGen((level), __FILE__, __LINE__, __VA_ARGS__);                        \
  } while (0)

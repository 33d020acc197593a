// A rate limit for log lines that a peer can cause at will (bad messages,
// refused senders, connections that never log in, a route to a link that
// is down): every such line site holds one of its own (uLogLimitSite),
// which new connections do not reset, and each connection holds a small
// set of them (ULogLimitSet), one for each kind of line about it, a kind
// being its site. A line of a site on a connection goes through both
// (ULOG_LIMIT2): the connection's limit of that kind first, so that one
// connection's flood is taken by its own limit and leaves the site's for
// the others, and a flood of one kind hides no other kind.
//
//   ULOG_LIMIT(ULOG_SITE("kesto fan-out to a link that is down"), LOG_WARN, APP, ...);
//   ULOG_LIMIT2(&conn->mLogLimit, ULOG_SITE("kesto link frames: link_num error"), LOG_MAJ, APP, ...);
//
// Within an interval of kULogLimitIntervalMs (a minute, by the clock seam
// platform/GwClock) the first kULogLimitBurst lines (a site: the first
// kULogLimitSiteBurst, enough for the board's own bursts, such as a line a
// port of a 40-port card or a line a link of the link table) are written as
// they stand; the later ones are only counted. When the interval has run
// out, the count is written ("<name>: N log lines suppressed in S s"):
// by the event loop (uLogLimitTellDue, run on every pass) whether or not
// another line comes, else by the first line after it; then a new interval
// begins with a new burst. end() writes the count not yet told when what
// the limiter guards ends (a connection closes): "<name>: N log lines
// suppressed until its end".
//
// A count line is a line the peer causes as well (a new connection for
// every bad line gives one at every end): the count lines of a
// connection's limit of a kind go through the limit of that kind's site,
// and one the site does not admit is taken into the site's own count (the
// N lines it would have told), so that the site's count line tells them.
//
// A line whose level or module the logger masks is neither written nor
// counted. The count's own line has the highest level of the lines it
// counts.
//
// All zero is a fresh limiter (burst and interval the defaults), so it can
// live in records that are zeroed or copied as bytes. A limiter with a
// count not yet told is listed for the loop: its memory must stay until
// the count is told or end() is called (the owners' release and
// destructors call it). Every limiter's
// state is under one lock, so that a line site of the console's thread
// and the loop that tells its count may share it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "log/ULog.h"

constexpr uint32_t kULogLimitBurst = 10;
constexpr uint32_t kULogLimitSiteBurst = 64;
constexpr long kULogLimitIntervalMs = 60000;
constexpr size_t kULogLimitNameLen = 128;
// The kinds of line one connection has a limit of its own for.
constexpr size_t kULogLimitKinds = 4;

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
  // afresh (the name and rate stay); the loop no longer lists it.
  void end();

  // Lines suppressed since the last count line.
  uint32_t suppressed() const;

 private:
  friend long uLogLimitTellDue();
  friend void uLogLimitSitesReset();
  friend class ULogLimitSet;
  // weight: the lines counted when it is not admitted (a count line the
  // site drops: the lines that count told).
  bool admitLocked(uint32_t level, uint32_t module, int64_t now, uint32_t weight = 1);
  void tell(const char* how, long seconds, int64_t now);
  void endLocked(int64_t now);
  long intervalMs() const;

  char name_[kULogLimitNameLen];
  uint32_t burst_;        // 0: kULogLimitBurst
  long intervalMs_;       // 0: kULogLimitIntervalMs
  int64_t beginMs_;       // start of the current interval
  uint32_t started_;      // 1 once an interval has begun
  uint32_t printed_;      // lines written in the current interval
  uint32_t missed_;       // lines suppressed since the last count line
  uint32_t missedLevel_;  // highest level among them
  uint32_t missedModule_;
  uint32_t listed_;       // 1 while the loop's list holds it
  ULogLimit* site_;       // the site whose limit its count lines pass (null: none)
};

// The limit of one line site, named for its count lines, with the site's
// burst: made once and kept for the process's life. ULOG_SITE(name) gives
// the calling site its own.
ULogLimit* uLogLimitSite(const char* name);
#define ULOG_SITE(name)                                     \
  ([]() -> ULogLimit* {                                     \
    static ULogLimit* const site_ = uLogLimitSite(name);    \
    return site_;                                           \
  }())

// A connection's limits, one for each kind of line (a site: the limiter
// ULOG_SITE gives, unique and kept for the process's life). The first line
// of a kind takes a free slot, named "<set's name>: <site's name>" so that
// its count lines tell the kinds apart, and whose count lines pass the
// site's limit (see above); once every slot is taken, a further
// kind goes through its site's limit alone (still bounded), never through
// another kind's slot. As ULogLimit: all zero is fresh (the set may live in
// records zeroed or copied as bytes), and end() must be called before its
// memory goes while a count is untold.
class ULogLimitSet {
 public:
  // The name of the connection (renames the slots taken as well).
  void setName(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* name() const { return name_; }

  // 1 when a line of this site (null: lines of no site, a kind of their
  // own), level and module is to be written now: the slot of its kind
  // admits it, then the site's limit.
  bool admit(ULogLimit* site, uint32_t level, uint32_t module);
  // Every slot's count not yet told, written; the slots are free again.
  void end();

  // Lines suppressed by the slot of this kind (nullptr: by every slot).
  uint32_t suppressed(const ULogLimit* site = nullptr) const;
  // The slots taken.
  size_t kinds() const;

 private:
  void nameSlot(size_t i);
  char name_[kULogLimitNameLen];
  const ULogLimit* kind_[kULogLimitKinds];  // null: the slot is free
  ULogLimit slot_[kULogLimitKinds];
};

// Writes every count whose interval has run out; the ms until the next
// listed count is due (-1: none listed). The event loop runs it on every
// pass and waits no longer than that.
long uLogLimitTellDue();

// Tests: every site's limit starts afresh, its count dropped untold.
void uLogLimitSitesReset();

// As admit, with no limiter (null) admitting every line the logger writes.
inline bool uLogLimitAdmit(ULogLimit* limit, uint32_t level, uint32_t module) {
  return limit ? limit->admit(level, module) : uLogOn(level, module);
}

// A line of a connection (own, may be null) at a site (may be null): the
// connection's limit of that kind first, then the site's.
inline bool uLogLimitAdmit2(ULogLimitSet* own, ULogLimit* site, uint32_t level, uint32_t module) {
  return own ? own->admit(site, level, module) : uLogLimitAdmit(site, level, module);
}

// A ULOG line that the limiter (a pointer, may be null) admits.
#define ULOG_LIMIT(limit, level, module, ...)                                   \
  do {                                                                          \
    if (uLogLimitAdmit((limit), (level), (module)))                             \
      uLogGen((level), __FILE__, __LINE__, __VA_ARGS__);                        \
  } while (0)

// A ULOG line that both limits (a connection's set, a site's) admit.
#define ULOG_LIMIT2(own, site, level, module, ...)                              \
  do {                                                                          \
    if (uLogLimitAdmit2((own), (site), (level), (module)))                      \
      uLogGen((level), __FILE__, __LINE__, __VA_ARGS__);                        \
  } while (0)

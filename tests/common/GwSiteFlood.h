// The check of a rate-limited line site, shared by the test folders that
// link the logger: a flood of one kind of line gives the site's burst, a
// line of another kind inside it is still written, and the site's count
// comes once when the interval has run out.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include <sys/time.h>

#include "GwTestUtil.h"
#include "log/ULogLimit.h"
#include "platform/GwClock.h"

namespace gwtest {

// Moves the clock past a limit's interval from the system clock's now and
// lets the limits tell their counts, then gives the clock back.
inline void tellCountsAfterTheInterval() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  gwSetClock(gwManualClock);
  gwManualClockSet(now.tv_sec + kULogLimitIntervalMs / 1000 + 1, 0);
  uLogLimitTellDue();
  gwSetClock(nullptr);
}

// A kind of line and what causes it once.
struct SiteFloodRow {
  const char* name;
  const char* line;  // the flooded line
  const char* site;  // its site: the count line's level and name ("MIN site")
  std::function<void()> once;
};

// For each row in turn, the sites' limits reset first: `each` of its input
// with one of the next row's in the middle. The row's site writes its burst,
// the other row's line comes once, nothing is counted yet; once the
// interval has run out (the manual clock, which the caller has set, moved
// on) the site's count line comes once and every line is written or
// counted. logText reads the whole log as it is now.
inline void expectEachSiteGivesItsBurstAndACount(const SiteFloodRow* rows, size_t n, int each,
                                                 const std::function<std::string()>& logText) {
  for (size_t r = 0; r < n; r++) {
    const SiteFloodRow& row = rows[r];
    const SiteFloodRow& other = rows[(r + 1) % n];
    SCOPED_TRACE(row.name);
    uLogLimitSitesReset();
    const size_t mark = logText().size();
    floodWithOneOther(each, row.once, other.once);
    std::string log = logText().substr(mark);
    const int written = countOf(log, row.line);
    EXPECT_EQ(written, static_cast<int>(kULogLimitSiteBurst)) << log;
    EXPECT_EQ(countOf(log, other.line), 1) << log;
    EXPECT_EQ(countOf(log, "suppressed"), 0) << log;
    gwManualClockAdvanceMs(kULogLimitIntervalMs);
    EXPECT_EQ(uLogLimitTellDue(), -1);
    log = logText().substr(mark);
    EXPECT_EQ(countOf(log, std::string(row.site) + ": "), 1) << log;
    EXPECT_EQ(written + suppressedCount(log, row.site), each) << log;
  }
}

}  // namespace gwtest

// The loop and the log's rate limits: a count not yet told bounds the wait
// and is told by the loop when its interval ends, with no further line, in
// every wait mode.
#include <string>

#include "WorldTestUtil.h"
#include "log/ULogLimit.h"

namespace {

struct LogLimitLoopTest : wt::WorldTest, ::testing::WithParamInterface<int> {
  void SetUp() override {
    mode = GetParam();
    wt::WorldTest::SetUp();
    uLogLimitSitesReset();
  }
  void TearDown() override {
    uLogLimitSitesReset();
    wt::WorldTest::TearDown();
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, LogLimitLoopTest, WT_ALL_MODES);

TEST_P(LogLimitLoopTest, TellsACountWhenItsIntervalEnds) {
  struct Case {
    const char* name;
    bool site;
  };
  for (const Case& c : {Case{"a connection's", false}, Case{"a site's", true}}) {
    SCOPED_TRACE(c.name);
    const size_t mark = log().size();
    ULogLimit conn{};
    conn.setName("conn");
    ULogLimit* lim = c.site ? ULOG_SITE("site") : &conn;
    const uint32_t burst = c.site ? kULogLimitSiteBurst : kULogLimitBurst;
    for (uint32_t i = 0; i < burst + 7; i++) ULOG_LIMIT(lim, LOG_MIN, APP, "flood %u", i);
    // The wait ends when the count is due.
    gwManualClockAdvanceMs(1000);
    struct timeval tv = {1000000, 999999};
    SkWorld::sPrepareTimeout(&tv);
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, kULogLimitIntervalMs - 1000);
    EXPECT_EQ(wt::countOf(log().substr(mark), "suppressed"), 0) << log();
    // No line comes: the loop's pass at the interval's end tells the count.
    gwManualClockAdvanceMs(kULogLimitIntervalMs - 1000);
    wt::runLoop(1);
    const std::string want = std::string("MIN ") + (c.site ? "site" : "conn") + ": 7 log lines suppressed in " +
                             std::to_string(kULogLimitIntervalMs / 1000) + " s\n";
    EXPECT_EQ(wt::countOf(log().substr(mark), want), 1) << log();
    wt::runLoop(1);
    EXPECT_EQ(wt::countOf(log().substr(mark), "suppressed"), 1) << log();
    EXPECT_EQ(wt::countOf(log().substr(mark), "MIN flood"), static_cast<int>(burst));
    // Nothing listed: the wait has no limit from the log.
    tv = {1000000, 999999};
    SkWorld::sPrepareTimeout(&tv);
    EXPECT_EQ(tv.tv_sec, 1000000);
    conn.end();
  }
}

}  // namespace

// The loop and the log's rate limits: a count not yet told bounds the wait
// and is told by the loop when its interval ends, with no further line, in
// every wait mode; the traces of a descriptor its owner marks as a
// stranger's pass the mark's limit.
#include <cstdio>
#include <string>

#include "WorldTestUtil.h"
#include "log/ULogLimit.h"
#include "world/SkWaitMode.h"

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

// A descriptor its owner marks as a stranger's (a listener, a connection
// not yet trusted): the loop's traces of its sensor (registered, each
// dispatch, unregistered) and the runtime's written while it is served
// (SK_TRACE) share the mark's site limit, its burst, then a count when the
// interval ends; the owner's own descriptor, or one whose peer the owner
// trusts (its byte set, at once once set), is traced as the level says.
int gServed = 0;
void onStrangerReady(SkSensorRdFd* s) {
  char buf[16];
  while (read(s->mFd, buf, sizeof buf) > 0) {
  }
  gServed++;
  SK_TRACE(LOG_INFO, APP, "served for fd(%d)", s->mFd);
}

TEST_P(LogLimitLoopTest, TracesOfAStrangersDescriptorPassItsMarksSite) {
  logLev = logLev | LOG_INFO;
  const std::string siteName = "traces of a test's strangers";
  ULogLimit* const site = uLogLimitSite(siteName.c_str());
  struct Row {
    const char* name;
    bool marked;
    int trusted;       // the owner's byte: -1 none, else its value in the first run
    bool trustLater;   // a second run follows with the byte set
    bool limited;      // the first run's lines are held to the site's burst
  } rows[] = {
      {"the owner's own", false, -1, false, false},
      {"a stranger's", true, -1, false, true},
      {"a stranger's its owner trusts", true, 1, false, false},
      {"a stranger's until its owner trusts it", true, 0, true, true},
  };
  constexpr int kEvents = 50, kLater = 10;
  // Lines of an event: poll and epoll mode's revt line, the dispatch line,
  // the callback's; select mode alone traces a read sensor's registration.
  const int perEvent = mode == wt::kSelect ? 2 : 3, registered = mode == wt::kSelect ? 1 : 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    uLogLimitSitesReset();
    gServed = 0;
    const size_t mark = log().size();
    wt::SockPair sp;
    uint8_t trusted = r.trusted > 0 ? 1 : 0;
    SkSensorRdFd s(onStrangerReady, sp.fd[0], 1, nullptr, nullptr);
    if (r.marked) s.mTrace = SkTraceMark{site, r.trusted >= 0 ? &trusted : nullptr};
    SkSensorRdFd* stored = SkWorld::sRegisterRd(&s);
    ASSERT_NE(stored, nullptr);
    char addr[32];
    std::snprintf(addr, sizeof addr, "SkSensorRdFd[%x,", skAddr32(stored));
    const std::string fdText = "fd(" + std::to_string(sp.fd[0]) + ")";
    // The information-level lines of the sensor since from.
    auto linesSince = [&](size_t from) {
      const std::string l = log().substr(from);
      int n = 0;
      for (size_t at = 0, end; at < l.size(); at = end + 1) {
        end = l.find('\n', at);
        if (end == std::string::npos) end = l.size();
        const std::string line = l.substr(at, end - at);
        if (line.find(" INF ") != std::string::npos &&
            (line.find(fdText) != std::string::npos || line.find(addr) != std::string::npos))
          n++;
      }
      return n;
    };
    auto byteEachPass = [&](int) {
      ssize_t w = write(sp.fd[1], "b", 1);
      (void)w;
    };
    wt::runLoop(kEvents, 0, nullptr, byteEachPass);
    ASSERT_GE(gServed, kEvents);
    const int firstRun = gServed * perEvent + registered;
    EXPECT_EQ(linesSince(mark), r.limited ? static_cast<int>(kULogLimitSiteBurst) : firstRun) << log();
    if (r.trustLater) {
      trusted = 1;
      const size_t later = log().size();
      const int before = gServed;
      wt::runLoop(kLater, 0, nullptr, byteEachPass);
      EXPECT_EQ(linesSince(later), (gServed - before) * perEvent) << log();
    }
    // Its unregistration: a stranger's held by the site, whose burst the
    // first run took.
    const size_t gone = log().size();
    SkWorld::sUnregisterRd(stored);
    EXPECT_EQ(linesSince(gone), r.limited && !r.trustLater ? 0 : 1) << log();
    // Once the interval has run out, every line of the sensor was written
    // or counted by the site, told in one count line.
    gwManualClockAdvanceMs(kULogLimitIntervalMs);
    uLogLimitTellDue();
    const std::string l = log().substr(mark);
    EXPECT_EQ(wt::countOf(l, "INF " + siteName + ": "), r.limited ? 1 : 0) << l;
    EXPECT_EQ(linesSince(mark) + gwtest::suppressedCount(l, siteName), gServed * perEvent + registered + 1) << l;
  }
}

// A timer its owner marks as a stranger's (a socket's wait for its
// record): its registration and what its callback traces pass the mark's
// site, whose burst a run of it takes, its unregistration then held too.
int gTimerRuns = 0;
void onStrangerTimer(SkSensorTimer*) {
  gTimerRuns++;
  SK_TRACE(LOG_INFO, APP, "a stranger's timer served");
}

TEST_P(LogLimitLoopTest, TracesOfAStrangersTimerPassItsMarksSite) {
  logLev = logLev | LOG_INFO;
  const std::string siteName = "traces of a test's strangers' timers";
  uLogLimitSitesReset();
  gTimerRuns = 0;
  const size_t mark = log().size();
  SkSensorTimer t(onStrangerTimer, 10, 10, nullptr, 0, 3000, 3);
  t.mTrace = SkTraceMark{uLogLimitSite(siteName.c_str()), nullptr};
  SkSensorTimer* stored = SkWorld::sRegisterTimer(&t);
  ASSERT_NE(stored, nullptr);
  wt::Ticker ticker;  // no pass sleeps: the manual clock drives the timer
  wt::runLoop(100, 10);
  ASSERT_GE(gTimerRuns, static_cast<int>(kULogLimitSiteBurst));
  SkWorld::sUnregisterTimer(stored);
  char addr[32];
  std::snprintf(addr, sizeof addr, "SkSensorTimer[%x,", skAddr32(stored));
  const std::string l = log().substr(mark);
  EXPECT_EQ(wt::countOf(l, "a stranger's timer served") + wt::countOf(l, addr), static_cast<int>(kULogLimitSiteBurst))
      << l;
}

}  // namespace

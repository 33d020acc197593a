// The rate limit of log lines a peer can cause: the burst, the count line
// after the interval with the number suppressed in it, the count at the end,
// masked lines, the level of the count line and a clock set back; the line
// sites' limits beside a connection's, and the counts the loop tells when
// their interval ends. The manual clock stands for the wall clock.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ULogTestUtil.h"
#include "common/GwTwoThreads.h"
#include "log/ULogLimit.h"

using namespace ulogtest;

namespace {

class LogLimit : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    logLev = ulog::FILE | LOG_WARN | LOG_MIN | LOG_MAJ | LOG_CRIT;
    uLogLimitSitesReset();
  }
  void TearDown() override {
    uLogLimitSitesReset();
    LogFixture::TearDown();
  }
  int lines(const std::string& what) const { return gwtest::countOf(logText(), what); }
};

TEST_F(LogLimit, ABurstThenACountPerIntervalAndAtTheEnd) {
  ULogLimit lim{};
  lim.setName("conn(%d)", 7);
  // The burst is written as the lines stand; the rest is counted.
  for (int i = 0; i < 25; i++) ULOG_LIMIT(&lim, LOG_MAJ, APP, "bad message %d", i);
  EXPECT_EQ(lines("bad message"), static_cast<int>(kULogLimitBurst)) << logText();
  EXPECT_EQ(lines("bad message 9\n"), 1);
  EXPECT_EQ(lines("bad message 10\n"), 0);
  EXPECT_EQ(lim.suppressed(), 25u - kULogLimitBurst);
  EXPECT_EQ(lines("suppressed"), 0) << logText();
  // Within the interval nothing more, however many come.
  gwManualClockAdvanceMs(kULogLimitIntervalMs - 1);
  ULOG_LIMIT(&lim, LOG_MAJ, APP, "bad message %d", 25);
  EXPECT_EQ(lines("bad message"), static_cast<int>(kULogLimitBurst));
  EXPECT_EQ(lim.suppressed(), 26u - kULogLimitBurst);
  // The first line after it: the count of the interval, then the line,
  // and a new burst.
  gwManualClockAdvanceMs(1);
  for (int i = 26; i < 26 + 12; i++) ULOG_LIMIT(&lim, LOG_MAJ, APP, "bad message %d", i);
  const std::string want = "MAJ conn(7): " + std::to_string(26 - kULogLimitBurst) + " log lines suppressed in " +
                           std::to_string(kULogLimitIntervalMs / 1000) + " s\n";
  EXPECT_EQ(lines(want), 1) << logText();
  EXPECT_LT(logText().find(want), logText().find("bad message 26\n"));
  EXPECT_EQ(lines("bad message"), static_cast<int>(2 * kULogLimitBurst));
  EXPECT_EQ(lim.suppressed(), 2u);
  // The end tells what is left, once.
  lim.end();
  lim.end();
  EXPECT_EQ(lines("MAJ conn(7): 2 log lines suppressed until its end\n"), 1) << logText();
  EXPECT_EQ(lines("suppressed"), 2);
  EXPECT_EQ(lim.suppressed(), 0u);
  // After the end a new burst begins at once.
  ULOG_LIMIT(&lim, LOG_MAJ, APP, "again");
  EXPECT_EQ(lines("again"), 1);
}

// Lines of different sites given one limiter share it: two different
// faults give two lines, and the count line has the highest
// level of the lines it counts. Masked lines are neither written nor
// counted, and a null limiter writes every line.
TEST_F(LogLimit, OneLimiterForEveryKindOfLineWithTheirLevels) {
  ULogLimit lim{};
  lim.setName("entity(%x)", 0x6070100u);
  ULOG_LIMIT(&lim, LOG_MIN, APP, "first fault");
  ULOG_LIMIT(&lim, LOG_WARN, APP, "second fault");
  EXPECT_EQ(lines("MIN first fault\n"), 1) << logText();
  EXPECT_EQ(lines("WAR second fault\n"), 1) << logText();
  for (uint32_t i = 2; i < kULogLimitBurst; i++) ULOG_LIMIT(&lim, LOG_WARN, APP, "more");
  ULOG_LIMIT(&lim, LOG_WARN, APP, "past the burst");
  ULOG_LIMIT(&lim, LOG_CRIT, APP, "past the burst");
  ULOG_LIMIT(&lim, LOG_MIN, APP, "past the burst");
  EXPECT_EQ(lines("past the burst"), 0);
  // Masked: no line and no count.
  ULOG_LIMIT(&lim, LOG_DEB0, APP, "masked");
  procMask = ~APP;
  ULOG_LIMIT(&lim, LOG_MAJ, APP, "masked");
  procMask = 0xffffffffu;
  EXPECT_EQ(lim.suppressed(), 3u);
  lim.end();
  EXPECT_EQ(lines("CRI entity(6070100): 3 log lines suppressed until its end\n"), 1) << logText();
  EXPECT_EQ(lines("masked"), 0);
  for (int i = 0; i < 30; i++) ULOG_LIMIT(nullptr, LOG_MAJ, APP, "unlimited");
  EXPECT_EQ(lines("unlimited"), 30);
}

// Zeroed bytes are a fresh limiter with the default rate; another rate can
// be set; a clock set back begins a new interval; no name gives a generic one.
TEST_F(LogLimit, ZeroedBytesOtherRatesAndAClockSetBack) {
  alignas(ULogLimit) unsigned char raw[sizeof(ULogLimit)] = {};
  ULogLimit* lim = reinterpret_cast<ULogLimit*>(raw);
  for (uint32_t i = 0; i < kULogLimitBurst + 3; i++) ULOG_LIMIT(lim, LOG_WARN, APP, "zeroed");
  EXPECT_EQ(lines("zeroed"), static_cast<int>(kULogLimitBurst));
  gwManualClockAdvanceMs(-5000);
  ULOG_LIMIT(lim, LOG_WARN, APP, "zeroed");
  EXPECT_EQ(lines("WAR log limit: 3 log lines suppressed in 0 s\n"), 1) << logText();
  EXPECT_EQ(lines("zeroed"), static_cast<int>(kULogLimitBurst) + 1);

  ULogLimit two{};
  two.setName("site");
  two.setRate(2, 1000);
  for (int i = 0; i < 5; i++) ULOG_LIMIT(&two, LOG_MAJ, APP, "rated");
  EXPECT_EQ(lines("rated"), 2);
  gwManualClockAdvanceMs(1500);
  ULOG_LIMIT(&two, LOG_MAJ, APP, "rated");
  EXPECT_EQ(lines("MAJ site: 3 log lines suppressed in 1 s\n"), 1) << logText();
  EXPECT_EQ(lines("rated"), 3);
}

// The rate as the README states it, in literals: a burst of 10 lines a
// minute; the count comes when the minute has run out, not a moment before.
TEST_F(LogLimit, TenLinesAMinute) {
  ULogLimit lim{};
  lim.setName("conn");
  for (int i = 0; i < 13; i++) ULOG_LIMIT(&lim, LOG_MAJ, APP, "bad %d", i);
  EXPECT_EQ(lines("MAJ bad"), 10) << logText();
  gwManualClockAdvanceMs(59999);
  EXPECT_EQ(uLogLimitTellDue(), 1);
  ULOG_LIMIT(&lim, LOG_MAJ, APP, "bad %d", 13);
  EXPECT_EQ(lines("MAJ bad"), 10);
  EXPECT_EQ(lines("suppressed"), 0) << logText();
  gwManualClockAdvanceMs(1);
  EXPECT_EQ(uLogLimitTellDue(), -1);
  EXPECT_EQ(lines("MAJ conn: 4 log lines suppressed in 60 s\n"), 1) << logText();
  lim.end();
}

// A count not yet told is told by the loop when its interval ends, with no
// further line: for a connection's limiter and a site's alike. The loop is
// told how long it may wait; the count comes once; the next line begins a
// new burst; a limiter ended before is no longer listed (its memory may go:
// the loop does not touch it).
TEST_F(LogLimit, TheLoopTellsACountWhenItsIntervalEnds) {
  struct Case {
    const char* name;
    bool site;
    uint32_t burst;
  };
  for (const Case& c : {Case{"connection", false, kULogLimitBurst}, Case{"site", true, kULogLimitSiteBurst}}) {
    SCOPED_TRACE(c.name);
    const std::string before = logText();
    ULogLimit own{};
    own.setName("own");
    ULogLimit* lim = c.site ? ULOG_SITE("a site") : &own;
    for (uint32_t i = 0; i < c.burst + 5; i++) ULOG_LIMIT(lim, LOG_MIN, APP, "flood");
    EXPECT_EQ(uLogLimitTellDue(), kULogLimitIntervalMs);
    gwManualClockAdvanceMs(kULogLimitIntervalMs - 250);
    EXPECT_EQ(uLogLimitTellDue(), 250);
    gwManualClockAdvanceMs(250);
    EXPECT_EQ(uLogLimitTellDue(), -1);
    EXPECT_EQ(uLogLimitTellDue(), -1);
    const std::string want = std::string("MIN ") + (c.site ? "a site" : "own") + ": 5 log lines suppressed in " +
                             std::to_string(kULogLimitIntervalMs / 1000) + " s\n";
    EXPECT_EQ(gwtest::countOf(logText().substr(before.size()), want), 1) << logText();
    ULOG_LIMIT(lim, LOG_MIN, APP, "after");
    EXPECT_EQ(gwtest::countOf(logText().substr(before.size()), "MIN after\n"), 1);
    // Ended before its interval: told at once, then gone from the list.
    auto gone = std::make_unique<ULogLimit>();
    gone->setName("gone");
    for (uint32_t i = 0; i < kULogLimitBurst + 3; i++) ULOG_LIMIT(gone.get(), LOG_MIN, APP, "again");
    gone->end();
    gone.reset();
    gwManualClockAdvanceMs(kULogLimitIntervalMs);
    EXPECT_EQ(uLogLimitTellDue(), -1);
    const std::string mine = logText().substr(before.size());
    EXPECT_EQ(gwtest::countOf(mine, "MIN gone: 3 log lines suppressed until its end\n"), 1) << mine;
    EXPECT_EQ(gwtest::countOf(mine, "suppressed"), 2) << mine;
    own.end();
    uLogLimitSitesReset();
  }
}

// A peer that opens a new connection for every bad line: the connection's
// limit never fills, the site's does; each line is written or counted once
// (by the connection or by the site); a second kind of line inside the flood
// has its own site and is still written; one connection's flood is taken
// by its own limit first and leaves the site's burst for the others.
TEST_F(LogLimit, ASiteLimitsLinesOfNewConnectionsEachKindItsOwn) {
  constexpr int kConns = 300;
  ULogLimit* bad = ULOG_SITE("bad frames");
  for (int i = 0; i < kConns; i++) {
    ULogLimitSet conn{};
    conn.setName("conn(%d)", i);
    ULOG_LIMIT2(&conn, bad, LOG_MAJ, APP, "bad frame %d", i);
    if (i == kConns / 2) ULOG_LIMIT2(&conn, ULOG_SITE("other frames"), LOG_WARN, APP, "other frame");
    conn.end();
  }
  // One connection of many bad frames.
  ULogLimitSet one{};
  one.setName("one");
  for (int i = 0; i < 100; i++) ULOG_LIMIT2(&one, bad, LOG_MAJ, APP, "bad frame of one");
  one.end();
  EXPECT_EQ(lines("MAJ bad frame"), 64) << logText();  // a site's burst as the README states it
  EXPECT_EQ(lines("WAR other frame\n"), 1) << logText();
  EXPECT_EQ(lines("bad frame of one"), 0) << logText();
  EXPECT_EQ(lines("conn("), 0) << logText();
  // The connection's count passes the site, whose burst is spent: the
  // site's count takes it.
  EXPECT_EQ(lines("one: bad frames:"), 0) << logText();
  const int written = lines("MAJ bad frame");
  gwManualClockAdvanceMs(kULogLimitIntervalMs);
  EXPECT_EQ(uLogLimitTellDue(), -1);
  const std::string log = logText();
  const int counted = gwtest::suppressedCount(log, "MAJ bad frames");
  EXPECT_EQ(counted, kConns + 100 - static_cast<int>(kULogLimitSiteBurst)) << log;
  EXPECT_EQ(gwtest::countOf(log, "MAJ bad frames:"), 1) << log;
  EXPECT_EQ(gwtest::countOf(log, "other frames:"), 0) << log;
  EXPECT_EQ(written + counted, kConns + 100);
}

// The count lines of connections' limits are lines a peer causes as well:
// every connection of a flood ends with one (more bad lines than its
// burst), or has one told by the loop. They pass their kind's site: the
// site's burst holds lines and count lines together, and the site's count
// takes the lines of the count lines it drops, so that every line is
// written or counted once.
TEST_F(LogLimit, CountLinesOfConnectionsPassTheirSitesLimit) {
  constexpr int kConns = 300;
  constexpr int kOneMore = static_cast<int>(kULogLimitBurst) + 1;
  struct Row {
    const char* what;
    bool byTheLoop;  // the connections' counts told by the loop, not by their end
    int each;        // lines of each connection: a count line the site drops stands for those past the burst
  };
  for (const Row& row : {Row{"counts at each connection's end", false, kOneMore},
                         Row{"counts told by the loop", true, kOneMore},
                         Row{"counts of several lines each", false, kOneMore + 4},
                         Row{"counts of several lines each told by the loop", true, kOneMore + 4}}) {
    SCOPED_TRACE(row.what);
    const int kEach = row.each;
    uLogLimitSitesReset();
    const size_t from = logText().size();
    ULogLimit* site = ULOG_SITE("frames of many connections");
    std::vector<std::unique_ptr<ULogLimitSet>> conns;
    for (int i = 0; i < kConns; i++) {
      conns.push_back(std::make_unique<ULogLimitSet>());
      conns.back()->setName("conn(%d)", i);
      for (int k = 0; k < kEach; k++) ULOG_LIMIT2(conns.back().get(), site, LOG_MAJ, APP, "frame line");
      if (!row.byTheLoop) conns.back()->end();
    }
    EXPECT_LE(gwtest::countOf(logText().substr(from), "\n"), static_cast<int>(kULogLimitSiteBurst)) << logText();
    if (row.byTheLoop) {
      // The connections' counts come with the site's new interval.
      gwManualClockAdvanceMs(kULogLimitIntervalMs);
      uLogLimitTellDue();
    }
    // The site's count of each interval when it has run out: one line.
    gwManualClockAdvanceMs(2 * kULogLimitIntervalMs);
    EXPECT_EQ(uLogLimitTellDue(), -1);
    const std::string log = logText().substr(from);
    const int intervals = row.byTheLoop ? 2 : 1;
    EXPECT_EQ(gwtest::countOf(log, "MAJ frames of many connections: "), intervals) << log;
    EXPECT_LE(gwtest::countOf(log, "\n"), intervals * (static_cast<int>(kULogLimitSiteBurst) + 1)) << log;
    int told = 0;
    for (int i = 0; i < kConns; i++) told += gwtest::suppressedCount(log, "conn(" + std::to_string(i) + ")" +
                                                                        ": frames of many connections");
    EXPECT_EQ(gwtest::countOf(log, "MAJ frame line\n") + told +
                  gwtest::suppressedCount(log, "MAJ frames of many connections"),
              kConns * kEach)
        << log;
    for (auto& c : conns) c->end();
  }
}

// What the loop lists must stay until it is told or ended: a connection's
// set zeroed as bytes while its slots were listed (a record reset) and then
// ended has every slot taken off the list, taken or free, so that the
// loop's next pass does not touch the freed memory (ASan); a clock set back
// has the loop tell a count at once.
TEST_F(LogLimit, ListedLimitersEndedFreedAndAClockSetBack) {
  auto conn = std::make_unique<ULogLimitSet>();
  conn->setName("zeroed");
  for (uint32_t i = 0; i < kULogLimitBurst + 4; i++) ULOG_LIMIT2(conn.get(), ULOG_SITE("kind a"), LOG_MIN, APP, "a");
  std::memset(static_cast<void*>(conn.get()), 0, sizeof *conn);
  conn->end();
  conn.reset();
  gwManualClockAdvanceMs(kULogLimitIntervalMs);
  EXPECT_EQ(uLogLimitTellDue(), -1);
  EXPECT_EQ(lines("zeroed"), 0) << logText();

  // The clock set back 5 s after a flood: the loop's next pass tells it.
  ULogLimit lim{};
  lim.setName("set back");
  for (uint32_t i = 0; i < kULogLimitBurst + 2; i++) ULOG_LIMIT(&lim, LOG_MIN, APP, "flood");
  gwManualClockAdvanceMs(-5000);
  EXPECT_EQ(uLogLimitTellDue(), -1);
  EXPECT_EQ(lines("MIN set back: 2 log lines suppressed in 0 s\n"), 1) << logText();
  lim.end();
}

// A connection's set holds a limit for every kind of line (its site): a
// flood of one kind gives that kind's burst and a count named by the
// connection and the kind, and hides no line of another kind; a kind past
// the set's slots goes through its site's limit alone, still bounded.
TEST_F(LogLimit, AConnectionsSetLimitsEachKindApart) {
  constexpr int kKinds = static_cast<int>(kULogLimitKinds) + 2;
  const int kBurst = static_cast<int>(kULogLimitBurst), kSiteBurst = static_cast<int>(kULogLimitSiteBurst);
  struct Row {
    const char* what;
    std::vector<std::pair<int, int>> runs;  // (kind, lines) in order
    std::vector<int> written;               // lines written, by kind
    std::vector<int> connCounted;           // counted by the connection's slot of the kind
    std::vector<int> siteCounted;           // counted by the kind's site
  };
  const std::vector<Row> rows = {
      {"a flood of one kind, then one line of another", {{0, 50}, {1, 1}}, {kBurst, 1}, {50 - kBurst, 0}, {0, 0}},
      {"two kinds flooded in turn", {{0, 30}, {1, 30}, {0, 5}}, {kBurst, kBurst}, {35 - kBurst, 30 - kBurst}, {0, 0}},
      {"more kinds than slots: the further ones through their site alone",
       {{0, 70}, {1, 70}, {2, 70}, {3, 70}, {4, 70}, {5, 70}},
       {kBurst, kBurst, kBurst, kBurst, kSiteBurst, kSiteBurst},
       {70 - kBurst, 70 - kBurst, 70 - kBurst, 70 - kBurst, 0, 0},
       {0, 0, 0, 0, 70 - kSiteBurst, 70 - kSiteBurst}},
  };
  static_assert(kKinds == 6, "the last row floods every slot and two kinds more");
  std::vector<ULogLimit*> sites;
  for (int k = 0; k < kKinds; k++) sites.push_back(uLogLimitSite(("kind " + std::to_string(k)).c_str()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    uLogLimitSitesReset();
    const size_t from = logText().size();
    ULogLimitSet conn{};
    conn.setName("conn(%s)", row.what);
    for (const auto& run : row.runs)
      for (int i = 0; i < run.second; i++)
        ULOG_LIMIT2(&conn, sites[run.first], LOG_WARN, APP, "line of kind %d", run.first);
    EXPECT_EQ(conn.kinds(), std::min(row.written.size(), static_cast<size_t>(kULogLimitKinds)));
    conn.end();
    EXPECT_EQ(conn.kinds(), 0u);
    gwManualClockAdvanceMs(kULogLimitIntervalMs);
    EXPECT_EQ(uLogLimitTellDue(), -1);
    const std::string log = logText().substr(from);
    for (size_t k = 0; k < row.written.size(); k++) {
      const std::string kind = "kind " + std::to_string(k);
      EXPECT_EQ(gwtest::countOf(log, "WAR line of " + kind + "\n"), row.written[k]) << kind << "\n" << log;
      EXPECT_EQ(gwtest::suppressedCount(log, std::string("WAR conn(") + row.what + "): " + kind), row.connCounted[k])
          << kind << "\n" << log;
      EXPECT_EQ(gwtest::suppressedCount(log, "WAR " + kind), row.siteCounted[k]) << kind << "\n" << log;
    }
  }
}

// A site of the console's thread and the loop that tells its counts: every
// line is written or counted once, whoever tells it.
TEST_F(LogLimit, TwoThreadsShareASite) {
  constexpr int kLines = 2000;
  ULogLimit* site = ULOG_SITE("two threads");
  EXPECT_EQ(gwtest::twoThreadMismatches(kLines, [&](int t, int i) {
              if (t == 0) {
                ULOG_LIMIT(site, LOG_MIN, APP, "from the console");
              } else {
                if (i % 100 == 0) gwManualClockAdvanceMs(kULogLimitIntervalMs / 10);
                uLogLimitTellDue();
              }
              return true;
            }),
            0);
  gwManualClockAdvanceMs(kULogLimitIntervalMs);
  uLogLimitTellDue();
  const std::string log = logText();
  EXPECT_EQ(lines("MIN from the console") + gwtest::suppressedCount(log, "MIN two threads"), kLines) << log;
}

}  // namespace

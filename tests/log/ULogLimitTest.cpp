// The rate limit of log lines a peer can cause: the burst, the count line
// after the interval with the number suppressed in it, the count at the end,
// masked lines, the level of the count line and a clock set back. The
// manual clock stands for the wall clock.
#include "ULogTestUtil.h"
#include "log/ULogLimit.h"

using namespace ulogtest;

namespace {

class LogLimit : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    logLev = ulog::FILE | LOG_WARN | LOG_MIN | LOG_MAJ | LOG_CRIT;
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

// Lines of different sites share the limiter of their connection: two
// different faults give two lines, and the count line has the highest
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

}  // namespace

// Time arithmetic, time stamps, profiling counters and descriptor-set helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <vector>

#include "WorldTestUtil.h"
#include "world/SkUtilTime.h"
#include "world/SkWorld.h"

namespace {

// Takes both fields as given and carries nothing over, so a test can also build an out-of-range
// value.
struct timeval tv(long s, long us) {
  struct timeval t;
  t.tv_sec = s;
  t.tv_usec = us;
  return t;
}

TEST(SkUtilTime, AddAndSubtractKeepMicrosecondsInRange) {
  struct Case {
    // sum is a + b and diff is a - b, both with microseconds in 0..999999. In the second row
    // 600000 - 700000 borrows a second, so 5.6 - 2.7 gives 2 s and 900000 us.
    struct timeval a, b, sum, diff;
  } cases[] = {
      {tv(5, 200000), tv(3, 700000), tv(8, 900000), tv(1, 500000)},
      {tv(5, 600000), tv(2, 700000), tv(8, 300000), tv(2, 900000)},
      {tv(0, 0), tv(0, 250000), tv(0, 250000), tv(-1, 750000)},  // -0.25 s
      {tv(1, 999999), tv(0, 1), tv(2, 0), tv(1, 999998)},
  };
  for (const auto& c : cases) {
    struct timeval s = skUtilTvAdd(c.a, c.b), d = skUtilTvSub(c.a, c.b);
    EXPECT_EQ(s.tv_sec, c.sum.tv_sec);
    EXPECT_EQ(s.tv_usec, c.sum.tv_usec);
    EXPECT_EQ(d.tv_sec, c.diff.tv_sec);
    EXPECT_EQ(d.tv_usec, c.diff.tv_usec);
    // x is changed in place: it holds the sum after the first call, so taking b off again must
    // bring back a.
    struct timeval x = c.a;
    EXPECT_EQ(skUtilTvAddEq(x, c.b).tv_usec, c.sum.tv_usec);
    EXPECT_EQ(skUtilTvSubEq(x, c.b).tv_sec, c.a.tv_sec);
    EXPECT_EQ(x.tv_usec, c.a.tv_usec);
  }
  // The largest 32-bit count: 4294967295 ms is 4294967 s with 295 ms left over, hence 295000 us.
  struct timeval m = skUtilMsToTv(4294967295u);
  EXPECT_EQ(m.tv_sec, 4294967);
  EXPECT_EQ(m.tv_usec, 295000);
}

TEST(SkUtilTime, TimeStampTexts) {
  // timegm reads the fields as UTC, so the local zone is set to UTC for the expected hour to be 09
  // on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  struct tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  struct timeval when = tv(timegm(&t), 7);
  char buf[kSkTimeStampLen];
  EXPECT_STREQ(skUtilTimeStampStr(buf, &when, 1), "0102_090503_000007");
  EXPECT_STREQ(skUtilTimeStampStr(buf, &when, 0), "090503_000007");
  // An out-of-range microsecond count cannot overrun the buffer.
  struct timeval odd = tv(timegm(&t), -123456789);
  char guard[kSkTimeStampLen + 8];
  // The fill shows where writing stopped: the text must end at the last byte of its length, and
  // the next byte must still be 'z'.
  std::memset(guard, 'z', sizeof(guard));
  skUtilTimeStampStr(guard, &odd, 1);
  EXPECT_EQ(std::strlen(guard), static_cast<size_t>(kSkTimeStampLen - 1));
  EXPECT_EQ(guard[kSkTimeStampLen], 'z');
  EXPECT_STREQ(skUtilEmptyStr(), "");
}

TEST(SkUtilTime, ProfilingPrintsEveryNthTick) {
  wt::TempDir d;
  std::string logPath = d.path + "/prof.log";
  wt::captureLog(logPath, LOG_CRIT);
  gwSetClock(gwManualClock);
  gwManualClockSet(100, 0);
  skUtilProfTable[3] = SkUtilProf{};  // the table lives as long as the process: start from a fresh record
  // The count starts at 0, so 201 rounds reach tick 200 and give a third line.
  for (int i = 0; i < 201; i++) {
    skUtilProfStart(3);
    gwManualClockAdvanceMs(1);
    skUtilProfEnd(3);
    skUtilProfTick(3, 100, "probe");
  }
  gwSetClock(nullptr);
  wt::stopLog();
  std::string text = wt::readFile(logPath);
  EXPECT_EQ(wt::countOf(text, "===== [probe               ](cnt:"), 3);  // ticks 0, 100, 200
  // At tick 100, 101 spans of 1 ms have been summed (0.101 s), while 100 ms have passed since the
  // line at tick 0.
  EXPECT_NE(text.find("(cnt:000100) : diffTime(000.100000) sumTime[000.101000]"), std::string::npos) << text;
  EXPECT_EQ(skUtilProfStart(20), -1);  // outside the table
}

TEST(SkFdSet, IteratorWalksSetDescriptorsInOrder) {
  // The values sit at edges: an empty set, descriptor 0, the word border 31/32, the byte border
  // 7/8, and 1023, the last bit of 32 words.
  std::vector<std::vector<int>> cases = {{}, {0}, {31, 32}, {7, 8, 9, 200, 1023}, {5, 40, 41, 600}};
  for (const auto& fds : cases) {
    SkFdSet set;
    std::memset(&set, 0, sizeof(set));
    for (int fd : fds) skFdSet(fd, &set);
    SkFdSetIter it;
    it.mInit(&set);
    std::vector<int> got;
    for (int fd = it.mNext(); fd != -2; fd = it.mNext()) got.push_back(fd);
    EXPECT_EQ(got, fds);
    EXPECT_EQ(it.mNext(), -2);  // stays at the end
  }
  // Layout: descriptor n is bit n % 32 of word n / 32.
  SkFdSet set;
  std::memset(&set, 0, sizeof(set));
  // 37 = 1 * 32 + 5, so bit 5 of word 1.
  skFdSet(37, &set);
  EXPECT_EQ(set.words[1], 1u << 5);
  skFdSet(1024, &set);  // outside a normal set: nothing is written
  EXPECT_EQ(set.words[kSkFdSetWords], 0u);
}

TEST(SkFdSet, OrAndMillisecondDifference) {
  // Seven bytes are no whole number of 32-bit words, so the bits in the last byte show that the
  // tail is merged too. The result lands in a.
  unsigned char a[7] = {1, 0, 0, 0, 0, 0, 0x10}, b[7] = {2, 0, 0, 0x80, 0, 0, 0x01};
  skFdSetOr(a, b, 7);
  const unsigned char want[7] = {3, 0, 0, 0x80, 0, 0, 0x11};
  EXPECT_EQ(std::memcmp(a, want, 7), 0);
  // Integer division on each side before the difference.
  EXPECT_EQ(skTvDiffMsec(tv(1, 999), tv(2, 1999)), 1001);
  // The result is second minus first, so an earlier second time gives a negative number: 1500 -
  // 2000.
  EXPECT_EQ(skTvDiffMsec(tv(2, 0), tv(1, 500000)), -500);
  // Wall-clock seconds, whose milliseconds overflow a 32-bit long.
  EXPECT_EQ(skTvDiffMsec(tv(1700000000, 250000), tv(1700000003, 0)), 2750);
}

}  // namespace

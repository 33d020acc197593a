// The 10 ms tick's opt-in record: off without GW_TOLV_TICK_STATS; on, a
// summary of the intervals noted since the last one, each summary a new
// count that goes on from the last tick noted.
#include "control/TolvTickStats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "common/GwTestUtil.h"

namespace {

std::map<std::string, long long> summary(const std::string& path) {
  std::map<std::string, long long> v;
  std::istringstream in(gwtest::readFile(path));
  std::string key;
  long long n;
  while (in >> key >> n) v[key] = n;
  return v;
}

// One test: the record is the process's own, switched on once.
TEST(TolvTickStats, OffUnlessNamedThenCountsIntervalsPerSummary) {
  gwtest::TempDir dir;
  const std::string path = dir.file("tick.stats");
  unsetenv("GW_TOLV_TICK_STATS");
  TolvTickStatsInit();
  EXPECT_EQ(TolvTickStatsOn, nullptr);
  TolvTickMark();
  EXPECT_EQ(TolvTickStatsReport(), 0);

  setenv("GW_TOLV_TICK_STATS", path.c_str(), 1);
  TolvTickStatsInit();
  ASSERT_NE(TolvTickStatsOn, nullptr);
  for (int i = 0; i < 4; i++) {
    TolvTickMark();
    usleep(1000);
  }
  ASSERT_EQ(TolvTickStatsReport(), 1);
  auto first = summary(path);
  EXPECT_EQ(first["n"], 3);  // four ticks, three intervals
  for (const char* k : {"late_p50_ns", "late_p99_ns", "late_max_ns", "iv_min_ns", "iv_max_ns"})
    EXPECT_EQ(first.count(k), 1u) << k;
  EXPECT_GT(first["iv_min_ns"], 0);
  EXPECT_LE(first["iv_min_ns"], first["iv_max_ns"]);
  EXPECT_LE(first["late_p50_ns"], first["late_max_ns"]);
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);  // renamed into place

  // A new count: the interval from the last tick of the previous one counts.
  TolvTickMark();
  ASSERT_EQ(TolvTickStatsReport(), 1);
  EXPECT_EQ(summary(path)["n"], 1);
  ASSERT_EQ(TolvTickStatsReport(), 1);
  EXPECT_EQ(summary(path)["n"], 0);
  unsetenv("GW_TOLV_TICK_STATS");
}

}  // namespace

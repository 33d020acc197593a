// The 10 ms tick's opt-in record: off without GW_TOLV_TICK_STATS; on, a
// summary of the intervals noted since the last one, each summary a new
// count that goes on from the last tick noted.
#include "control/TolvTickStats.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// Checks the summary of n intervals at path: its keys in their order, no
// negative figure, and the lateness the distance of an interval from the
// 10 ms period, so that the largest is that of the shortest or of the
// longest interval.
void checkSummary(const std::string& path, long long n) {
  std::istringstream in(gwtest::readFile(path));
  std::vector<std::string> keys;
  std::map<std::string, long long> v;
  std::string key;
  long long figure;
  while (in >> key >> figure) {
    keys.push_back(key);
    v[key] = figure;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "late_p50_ns", "late_p99_ns", "late_max_ns", "iv_min_ns", "iv_max_ns"}));
  EXPECT_EQ(v["n"], n);
  for (const auto& kv : v) EXPECT_GE(kv.second, 0) << kv.first;
  EXPECT_LE(v["iv_min_ns"], v["iv_max_ns"]);
  EXPECT_LE(v["late_p50_ns"], v["late_p99_ns"]);
  EXPECT_LE(v["late_p99_ns"], v["late_max_ns"]);
  constexpr long long kPeriod = 10000000;
  if (n > 0) {
    EXPECT_GT(v["iv_min_ns"], 0);
    EXPECT_EQ(v["late_max_ns"], std::max(std::llabs(v["iv_min_ns"] - kPeriod), std::llabs(v["iv_max_ns"] - kPeriod)));
  } else {
    for (const auto& kv : v) EXPECT_EQ(kv.second, 0) << kv.first;
  }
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
  // Intervals mostly on one side of the period: five far shorter (ticks one
  // right after the other) and a long one, then, in the next summary, three
  // of 15 ms. Load only lengthens an interval, so a lateness left signed
  // shows in the first summary, and one taken the wrong way round in the
  // second.
  for (int i = 0; i < 6; i++) TolvTickMark();
  usleep(15000);
  TolvTickMark();
  ASSERT_EQ(TolvTickStatsReport(), 1);
  {
    SCOPED_TRACE("five short intervals and a long one");
    checkSummary(path, 6);
  }
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);  // renamed into place

  // A new count: the interval from the last tick of the previous one counts.
  for (int i = 0; i < 3; i++) {
    usleep(15000);
    TolvTickMark();
  }
  ASSERT_EQ(TolvTickStatsReport(), 1);
  {
    SCOPED_TRACE("three long intervals");
    checkSummary(path, 3);
  }
  TolvTickMark();
  ASSERT_EQ(TolvTickStatsReport(), 1);
  EXPECT_EQ(summary(path)["n"], 1);
  ASSERT_EQ(TolvTickStatsReport(), 1);
  {
    SCOPED_TRACE("no interval");
    checkSummary(path, 0);
  }

  // A file or a link that another user may have put beside the record, or
  // in its place, is not written through: a victim it points to keeps its
  // text, and the record is written all the same.
  const std::string victim = dir.file("victim");
  enum class Put { SymlinkAtTmp, HardLinkAtTmp, SymlinkAtRecord };
  struct {
    const char* what;
    Put put;
  } cases[] = {
      {"symbolic link at the temporary name", Put::SymlinkAtTmp},
      {"second name of the victim at the temporary name", Put::HardLinkAtTmp},
      {"symbolic link in the record's place", Put::SymlinkAtRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : {path, path + ".tmp", victim}) ::unlink(f.c_str());
    gwtest::writeFile(victim, "victim\n");
    const std::string at = c.put == Put::SymlinkAtRecord ? path : path + ".tmp";
    ASSERT_EQ(c.put == Put::HardLinkAtTmp ? ::link(victim.c_str(), at.c_str()) : ::symlink(victim.c_str(), at.c_str()), 0);
    TolvTickMark();
    EXPECT_EQ(TolvTickStatsReport(), 1);
    EXPECT_EQ(gwtest::readFile(victim), "victim\n");
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(summary(path)["n"], 1);
  }
  // No temporary file is left beside the record.
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.path.c_str())) {
    while (const struct dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    ::closedir(d);
  }
  EXPECT_EQ(names, (std::set<std::string>{"tick.stats", "victim"}));
  unsetenv("GW_TOLV_TICK_STATS");
}

}  // namespace

// The 10 ms tick's opt-in record: off without GW_TOLV_TICK_STATS; on, a
// summary of the intervals noted since the last one, each summary a new
// count that goes on from the last tick noted.
#include "control/TolvTickStats.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "platform/GwNoLinkDir.h"

namespace {

// The names in a folder, but "." and "..".
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const struct dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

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

// The record goes only into a folder of root's or this user's that neither
// group nor others may write in, reached without a link in any component of
// its path (with openat2, and component by component as on a kernel without
// it); any other folder gets nothing, and the refusal one log line.
TEST(TolvTickStats, RecordOnlyInAFolderNobodyElseCanChange) {
  gwtest::TempDir dir;
  gwtest::SavedLog saved;
  saved.save();
  const std::string logFile = dir.file("tolv.log");
  gwtest::captureLog(logFile, 0xf1f00u);  // every level
  const struct passwd* pw = ::getpwnam("nobody");
  struct Folder {
    const char* name;
    mode_t mode;
  } folders[] = {{"private", 0700}, {"open", 0777},  {"group", 0770},
                 {"sticky", 01777}, {"other", 0700}, {"deep", 0700}, {"deep/log", 0700}};
  for (const auto& f : folders) {
    ASSERT_EQ(::mkdir(dir.file(f.name).c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.file(f.name).c_str(), f.mode), 0);
  }
  ASSERT_EQ(::symlink(dir.file("private").c_str(), dir.file("link").c_str()), 0);
  // Another user's link in a shared folder one level above a private one.
  ASSERT_EQ(::symlink(dir.file("deep").c_str(), dir.file("above").c_str()), 0);
  gwtest::writeFile(dir.file("deep/log/tick.stats"), "root's own record\n");
  const bool canGiveAway = ::geteuid() == 0 && pw != nullptr && pw->pw_uid != 0;
  if (canGiveAway) {
    ASSERT_EQ(::chown(dir.file("other").c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  struct {
    const char* what;
    const char* folder;
    const char* lands;  // the folder the record would land in
    bool written;
    const char* reason;
    bool byComponents;  // the path resolved as on a kernel without openat2
  } cases[] = {
      {"a link to a private folder", "link", "private", false, "a link or no folder in its folder's path", false},
      {"a link above a private folder", "above/log", "deep/log", false, "a link or no folder in its folder's path",
       false},
      {"a link above a private folder, by components", "above/log", "deep/log", false,
       "a link or no folder in its folder's path", true},
      {"a link to a private folder, by components", "link", "private", false,
       "a link or no folder in its folder's path", true},
      {"anybody may write", "open", "open", false, "its folder of mode 0777 may be written by others", false},
      {"its group may write", "group", "group", false, "its folder of mode 0770 may be written by others", false},
      {"sticky, anybody may write", "sticky", "sticky", false, "its folder of mode 1777 may be written by others",
       false},
      {"another user's", "other", "other", false, "its folder is owned by uid ", false},
      {"a private folder of this user", "private", "private", true, nullptr, false},
      {"a private folder below another, by components", "deep/log", "deep/log", true, nullptr, true},
  };
  TolvTickStatsEnd();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.folder) == "other" && !canGiveAway) continue;  // only root can give a folder away
    gwSetOpenDirByComponents(c.byComponents);
    gwtest::writeFile(logFile, "");
    const std::string path = dir.file(c.folder) + "/tick.stats";
    const std::set<std::string> namesBefore = namesIn(dir.file(c.lands));
    const std::string recordBefore = gwtest::readFile(dir.file(c.lands) + "/tick.stats");
    setenv("GW_TOLV_TICK_STATS", path.c_str(), 1);
    TolvTickStatsInit();
    ASSERT_NE(TolvTickStatsOn, nullptr);
    TolvTickMark();
    TolvTickMark();
    EXPECT_EQ(TolvTickStatsReport(), c.written ? 1 : 0);
    TolvTickStatsEnd();
    const std::string log = gwtest::readFile(logFile);
    if (c.written) {
      EXPECT_EQ(namesIn(dir.file(c.lands)), std::set<std::string>{"tick.stats"});
      EXPECT_EQ(summary(path)["n"], 1);
      EXPECT_EQ(log.find("cannot write"), std::string::npos) << log;
      ::unlink(path.c_str());
    } else {
      EXPECT_EQ(namesIn(dir.file(c.lands)), namesBefore);
      EXPECT_EQ(gwtest::readFile(dir.file(c.lands) + "/tick.stats"), recordBefore);
      EXPECT_EQ(gwtest::countOf(log, "10 ms tick statistics: cannot write " + path + ": "), 1) << log;
      EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    }
  }
  gwSetOpenDirByComponents(false);
  unsetenv("GW_TOLV_TICK_STATS");
  saved.restore();
}

}  // namespace

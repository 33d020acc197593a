// The 10 ms tick's opt-in record: off without GW_TOLV_TICK_STATS; on, a
// summary of the ticks noted since the last one, each tick's lateness
// against its due time, each summary a new count whose intervals go on
// from the last tick noted.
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
#include "platform/GwClock.h"

namespace {

constexpr long kBaseSec = 1700000000;
constexpr long kPeriodUs = 10000;

// One tick of the schedule: the k-th 10 ms step, run lateUs after it (the
// loop's clock is the manual clock).
void tick(long k, long lateUs) {
  // lateUs < 0: the clock stands before the due time.
  const long due = k * kPeriodUs;
  gwManualClockSet(kBaseSec + (due + lateUs) / 1000000, (due + lateUs) % 1000000);
  TolvTickStatsNote({kBaseSec + due / 1000000, due % 1000000});
}

// A tick due now, on the real clock.
void tickNow() {
  struct timeval now;
  gwGetTimeOfDay(&now);
  TolvTickStatsNote(now);
}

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

// The summary at path: its keys in their order and every figure.
void checkSummary(const std::string& path, const std::map<std::string, long long>& want) {
  std::istringstream in(gwtest::readFile(path));
  std::vector<std::string> keys;
  std::map<std::string, long long> v;
  std::string key;
  long long figure;
  while (in >> key >> figure) {
    keys.push_back(key);
    v[key] = figure;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "late_p50_ns", "late_p99_ns", "late_max_ns", "iv_min_ns", "iv_max_ns",
                                            "late_over100us_n"}));
  EXPECT_EQ(v, want);
}

// One test: the record is the process's own, switched on once.
TEST(TolvTickStats, OffUnlessNamedThenEachTicksLatenessPerSummary) {
  gwtest::TempDir dir;
  const std::string path = dir.file("tick.stats");
  unsetenv("GW_TOLV_TICK_STATS");
  TolvTickStatsInit();
  EXPECT_EQ(TolvTickStatsOn, nullptr);
  TolvTickMark(nullptr);
  EXPECT_EQ(TolvTickStatsReport(), 0);

  setenv("GW_TOLV_TICK_STATS", path.c_str(), 1);
  TolvTickStatsInit();
  ASSERT_NE(TolvTickStatsOn, nullptr);
  gwSetClock(gwManualClock);
  // Summaries of ticks on one 10 ms schedule, each going on from the last
  // tick of the one before. A tick that is always late reads its lateness,
  // not the 0 of its even intervals; one late tick counts once, not as the
  // long interval before it and the short one after it.
  struct Late {
    long k, lateUs;
  };
  struct {
    const char* what;
    std::vector<Late> ticks;
    std::map<std::string, long long> want;
  } summaries[] = {
      {"five ticks, each 0.9 ms late",
       {{0, 900}, {1, 900}, {2, 900}, {3, 900}, {4, 900}},
       {{"n", 5}, {"late_p50_ns", 900000}, {"late_p99_ns", 900000}, {"late_max_ns", 900000},
        {"iv_min_ns", 10000000}, {"iv_max_ns", 10000000}, {"late_over100us_n", 5}}},
      {"ten ticks, one of them 0.7 ms late; the first interval from the last tick of the summary before",
       {{5, 0}, {6, 0}, {7, 0}, {8, 700}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}},
       {{"n", 10}, {"late_p50_ns", 0}, {"late_p99_ns", 700000}, {"late_max_ns", 700000}, {"iv_min_ns", 9100000},
        {"iv_max_ns", 10700000}, {"late_over100us_n", 1}}},
      {"a hundred ticks, every tenth 50 us late, the last 2 ms late",
       [] {
         std::vector<Late> t;
         for (long k = 15; k < 115; k++) t.push_back({k, k == 114 ? 2000 : k % 10 == 0 ? 50 : 0});
         return t;
       }(),
       {{"n", 100}, {"late_p50_ns", 0}, {"late_p99_ns", 2000000}, {"late_max_ns", 2000000}, {"iv_min_ns", 9950000},
        {"iv_max_ns", 12000000}, {"late_over100us_n", 1}}},
      {"no tick",
       {},
       {{"n", 0}, {"late_p50_ns", 0}, {"late_p99_ns", 0}, {"late_max_ns", 0}, {"iv_min_ns", 0}, {"iv_max_ns", 0},
        {"late_over100us_n", 0}}},
  };
  for (const auto& c : summaries) {
    SCOPED_TRACE(c.what);
    for (const Late& t : c.ticks) tick(t.k, t.lateUs);
    ASSERT_EQ(TolvTickStatsReport(), 1);
    checkSummary(path, c.want);
    EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);  // renamed into place
  }
  // A clock that went back makes no tick early and no interval negative.
  tick(120, 0);
  tick(121, -20000);
  ASSERT_EQ(TolvTickStatsReport(), 1);
  EXPECT_EQ(summary(path)["n"], 2);
  EXPECT_EQ(summary(path)["late_max_ns"], 0);
  EXPECT_EQ(summary(path)["iv_min_ns"], 0);
  gwSetClock(nullptr);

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
    tickNow();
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
    tickNow();
    tickNow();
    EXPECT_EQ(TolvTickStatsReport(), c.written ? 1 : 0);
    TolvTickStatsEnd();
    const std::string log = gwtest::readFile(logFile);
    if (c.written) {
      EXPECT_EQ(namesIn(dir.file(c.lands)), std::set<std::string>{"tick.stats"});
      EXPECT_EQ(summary(path)["n"], 2);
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

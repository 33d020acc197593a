// The start-up of the tolv program up to its loop: the early exits, the
// fail file they leave and the exit on an unusable map.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "E2eEnv.h"
#include "common/GwTestUtil.h"

namespace {

using e2e::MapOptions;
using e2e::Root;

struct EarlyExit {
  const char* name;
  MapOptions map;
  std::vector<std::string> args;
  const char* stdoutText;  // last line of standard output, "" for anything; "%p" is argv[0]
  const char* failFile;    // file under GW/fail, or "" for none at all
  const char* failBytes;
  const char* logLine;     // a line of the log, or ""
};

TEST(TolvStart, EarlyExitsLeaveTheirReason) {
  MapOptions noLog;
  noLog.logConfig = false;
  MapOptions noDsp;
  noDsp.dropBlock = "ADSPB";
  MapOptions fatal;
  fatal.noLoadInfo = true;
  const EarlyExit cases[] = {
      {"version", MapOptions(), {"-Ver"}, "", "_FAIL.log", "[.exe] Loading Version Infomation Fail\n", ""},
      {"version before other words", MapOptions(), {"-Ver", "0"}, "", "_FAIL.log",
       "[.exe] Loading Version Infomation Fail\n", ""},
      {"no argument", MapOptions(), {}, "[Usage : %p <InstanceID>\n", "", "", ""},
      {"two arguments", MapOptions(), {"0", "1"}, "[Usage : %p <InstanceID>\n", "", "", ""},
      {"not a number", MapOptions(), {"x1"}, "[Usage : %p <InstanceID>\n", "", "", ""},
      {"no log configuration", noLog, {"0"}, "ATOLV Main::uLogOpen() >> Log Open Fail\n", "ATOLV_FAIL.log",
       "[ATOLV.exe] Log Open Fail\n", ""},
      {"instance not in the map", MapOptions(), {"2"}, "", "ATOLV_FAIL.log", "[ATOLV.exe] SWC Init Fail\n",
       "ATOLV main::uSwcInit() >> Error"},
      {"block missing from the map", noDsp, {"0"}, "", "ATOLV_FAIL.log",
       "[ATOLV.exe] Init System Block Infomation Fail\n", "uSwcGetBlkInfo() Error [BlkName : ADSPB]"},
      {"unusable map", fatal, {"0"}, "", "ATOLV_FAIL.log", "[ATOLV.exe] SWC Init Fail\n", "uSwcSetSysName Fail "},
  };
  for (const EarlyExit& c : cases) {
    SCOPED_TRACE(c.name);
    Root root(c.map);
    std::string prog = e2e::tolvPath();
    EXPECT_EQ(root.run(prog, c.args, "tolv", 20000), 1);
    std::string out = root.read("tolv.out");
    std::string want = c.stdoutText;
    size_t at = want.find("%p");
    if (at != std::string::npos) want.replace(at, 2, prog);
    if (!want.empty()) {
      ASSERT_GE(out.size(), want.size()) << out;
      EXPECT_EQ(out.substr(out.size() - want.size()), want);
    }
    if (*c.failFile) {
      EXPECT_EQ(root.read(std::string("GW/fail/") + c.failFile), c.failBytes);
    } else {
      EXPECT_FALSE(root.exists("GW/fail/_FAIL.log"));
      EXPECT_FALSE(root.exists("GW/fail/ATOLV_FAIL.log"));
    }
    if (*c.logLine) {
      std::string log = root.read("GW/log/ATOLV_0.log") + root.read("GW/log/ATOLV_2.log");
      EXPECT_NE(log.find(c.logLine), std::string::npos) << c.logLine;
    }
  }
}

// A start-up that ends before the loop says so on standard error, with the
// own system, the map and what is missing; the reason is filed when it can be.
TEST(TolvStart, EarlyExitsTellStandardErrorWhatIsMissing) {
  MapOptions noLog;
  noLog.logConfig = false;
  struct {
    const char* name;
    MapOptions map;
    const char* arg;
    bool noFailFolder;
    const char* reason;
    std::vector<std::string> missing;  // under the root
  } cases[] = {
      {"no log configuration", noLog, "0", false, "ATOLV 0 did not start: Log Open Fail", {"/GW/config/QD_LOG_LEVEL.ini"}},
      {"instance not in the map", MapOptions(), "2", false, "ATOLV 2 did not start: SWC Init Fail", {}},
      {"no fail folder", MapOptions(), "2", true, "ATOLV 2 did not start: SWC Init Fail", {"/GW/fail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root(c.map);
    if (c.noFailFolder) {
      ASSERT_EQ(::rmdir(root.file("GW/fail").c_str()), 0);
    }
    EXPECT_EQ(root.run(e2e::tolvPath(), {c.arg}, "tolv", 20000), 1);
    const std::string err = root.read("tolv.err");
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("(own system ") + e2e::kSysName + ", system map " + root.path() +
                       "/GW/config/SYS_INFO.ini)"),
              std::string::npos)
        << err;
    for (const std::string& m : c.missing) {
      EXPECT_NE(err.find(root.path() + m), std::string::npos) << m << err;
    }
    if (c.missing.empty()) {
      EXPECT_EQ(err.find("missing:"), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("filed in " + root.path() + "/GW/fail/ATOLV_FAIL.log") != std::string::npos, !c.noFailFolder)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(TolvStart, VersionPrintsTheVersionPair) {
  Root root;
  EXPECT_EQ(root.run(e2e::tolvPath(), {"-Ver"}, "tolv", 20000), 1);
  std::string out = root.read("tolv.out");
  ASSERT_EQ(out.rfind("@(#) 2.4.0.5\n", 0), 0u) << out;
  std::string stamp = out.substr(13);
  // "Mmm dd yyyyhh:mm:ss\n": the build date and time run together.
  ASSERT_EQ(stamp.size(), 20u) << stamp;
  EXPECT_EQ(stamp[3], ' ');
  EXPECT_EQ(stamp[13], ':');
  EXPECT_EQ(stamp[16], ':');
  EXPECT_EQ(stamp[19], '\n');
  EXPECT_FALSE(root.exists("GW/log/ATOLV_0.log"));
}

}  // namespace

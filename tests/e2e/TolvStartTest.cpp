// The start-up of the tolv program up to its loop: the early exits, the
// fail file they leave and the exit on an unusable map.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "E2eEnv.h"
#include "common/GwTestUtil.h"

namespace {

using e2e::MapOptions;
using e2e::Root;

// One row of the table below: how the map is spoilt, the arguments, and what the run must leave
// behind. An empty stdoutText or logLine skips its check, while an empty failFile asks for the
// opposite check, that no fail file exists.
struct EarlyExit {
  const char* name;
  MapOptions map;
  std::vector<std::string> args;
  const char* stdoutText;  // last line of standard output, "" for anything; "%p" is argv[0]
  const char* failFile;    // file under GW/fail, or "" for none at all
  // The whole content of the fail file, compared exactly; not looked at when failFile is empty.
  const char* failBytes;
  const char* logLine;     // a line of the log, or ""
};

// Each row runs the program to its end in a Root of its own, so a fail file or log left by one row
// cannot satisfy or upset the next. Every exit here has status 1, the version request included, so
// the rows are told apart by output, fail file and log.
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
    // The usage text carries the program's own path, known only at run time, so %p is filled in
    // with the path the program is started by. Just the first %p is replaced.
    size_t at = want.find("%p");
    if (at != std::string::npos) want.replace(at, 2, prog);
    if (!want.empty()) {
      // Guards the subtraction below: with output shorter than the wanted text the unsigned
      // difference would wrap and substr would throw. As a fatal assertion it also ends the whole
      // test, leaving the later rows unrun.
      ASSERT_GE(out.size(), want.size()) << out;
      EXPECT_EQ(out.substr(out.size() - want.size()), want);
    }
    if (*c.failFile) {
      EXPECT_EQ(root.read(std::string("GW/fail/") + c.failFile), c.failBytes);
    } else {
      // Both names have to be absent: exits taken on -Ver file under _FAIL.log, the later ones
      // under ATOLV_FAIL.log.
      EXPECT_FALSE(root.exists("GW/fail/_FAIL.log"));
      EXPECT_FALSE(root.exists("GW/fail/ATOLV_FAIL.log"));
    }
    if (*c.logLine) {
      // The log name follows the instance argument, so the row with instance 2 logs to ATOLV_2.log
      // and the others to ATOLV_0.log; joining both lets one search serve all rows.
      std::string log = root.read("GW/log/ATOLV_0.log") + root.read("GW/log/ATOLV_2.log");
      EXPECT_NE(log.find(c.logLine), std::string::npos) << c.logLine;
    }
  }
}

// Replaces the first occurrence of from (which must be there) in a file of the root.
void editFile(const Root& root, const std::string& rel, const std::string& from, const std::string& to) {
  std::string text = root.read(rel);
  size_t at = text.find(from);
  // Stops before replace, which would throw on npos. A fatal assertion leaves only this function,
  // so the caller has to check for the failure itself.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  gwtest::writeFile(root.file(rel), text);
}

// A start-up that ends before the loop says so on standard error, with the
// step's reason and the cause it logged, the own system, the map, what is
// missing and the log file; the reason is filed when it can be.
TEST(TolvStart, EarlyExitsTellStandardErrorWhatIsMissing) {
  MapOptions noLog;
  noLog.logConfig = false;
  // Dropping the program's own block already fails the SWC Init step, whereas dropping ADSPB below
  // lets that step pass and fails the later block table step.
  MapOptions noTolv;
  noTolv.dropBlock = "ATOLV";
  MapOptions noDsp;
  noDsp.dropBlock = "ADSPB";
  MapOptions fatal;
  fatal.noLoadInfo = true;
  using Spoil = std::function<void(Root&)>;
  const Spoil asIs = [](Root&) {};
  // A readable file with a section for another block only, which separates the "has no section"
  // reason from "cannot be read".
  const std::string logLevels = "[AKESTO_0]\nloglevel: LOG_CRIT\ndestmask: FILE\ndestfile: /GW/log/AKESTO_0.log\n";
  struct {
    const char* name;
    MapOptions map;
    // Runs after the root is built and before the program starts, so it can change files or the
    // environment that the program will see.
    Spoil spoil;
    const char* arg;
    const char* ownSys;
    // Searched for as a part of standard error. Many rows stop at an opening bracket because what
    // follows it is not checked.
    const char* reason;               // "%r" is the root
    const char* logFile;              // under the root; "" when the log did not open
    // An empty list is a check too: the word "missing:" must then not appear at all.
    std::vector<std::string> missing;  // under the root
  } cases[] = {
      {"no log configuration", noLog, asIs, "0", e2e::kSysName,
       "ATOLV 0 did not start: Log Open Fail: %r/GW/config/QD_LOG_LEVEL.ini cannot be read: No such file or directory",
       "", {"/GW/config/QD_LOG_LEVEL.ini"}},
      {"no log section", noLog,
       [&](Root& r) { gwtest::writeFile(r.file("GW/config/QD_LOG_LEVEL.ini"), logLevels); }, "0", e2e::kSysName,
       "ATOLV 0 did not start: Log Open Fail: %r/GW/config/QD_LOG_LEVEL.ini has no section [ATOLV_0] (", "", {}},
      {"no log section for the instance or instance 0", noLog,
       [&](Root& r) { gwtest::writeFile(r.file("GW/config/QD_LOG_LEVEL.ini"), logLevels); }, "1", e2e::kSysName,
       "ATOLV 1 did not start: Log Open Fail: %r/GW/config/QD_LOG_LEVEL.ini has neither section [ATOLV_1] nor "
       "[ATOLV_0] (",
       "", {}},
      {"instance not in the map", MapOptions(), asIs, "2", e2e::kSysName,
       "ATOLV 2 did not start: SWC Init Fail: No BlockInfo: blk(ATOLV) inst(2) instCount(2) (",
       "/GW/log/ATOLV_2.log", {}},
      {"no fail folder", MapOptions(), [](Root& r) { ASSERT_EQ(::rmdir(r.file("GW/fail").c_str()), 0); }, "2",
       e2e::kSysName, "ATOLV 2 did not start: SWC Init Fail: No BlockInfo: blk(ATOLV) inst(2)", "/GW/log/ATOLV_2.log",
       {"/GW/fail"}},
      {"own block not in the map", noTolv, asIs, "0", e2e::kSysName,
       "ATOLV 0 did not start: SWC Init Fail: No BlockInfo: blk(ATOLV) (", "/GW/log/ATOLV_0.log", {}},
      {"own block not in the map, failures not logged", noTolv,
       [](Root& r) {
         // Only the log level setting differs from the row before, and the same reason is
         // expected, so the cause on standard error must not depend on what the log lets through.
         gwtest::writeFile(r.file("GW/config/QD_LOG_LEVEL.ini"),
                           "[ATOLV_0]\nloglevel: LOG_INFO\ndestmask: FILE\ndestfile: /GW/log/ATOLV_0.log\n");
       },
       "0", e2e::kSysName, "ATOLV 0 did not start: SWC Init Fail: No BlockInfo: blk(ATOLV) (", "/GW/log/ATOLV_0.log",
       {}},
      {"no SYSTEM section", MapOptions(), [](Root& r) { editFile(r, "GW/config/SYS_INFO.ini", "[SYSTEM]", "[SYSTEMS]"); },
       "0", e2e::kSysName, "ATOLV 0 did not start: SWC Init Fail: IN_GetSection SYSTEM err (", "/GW/log/ATOLV_0.log",
       {}},
      {"a port that is no service", MapOptions(),
       [](Root& r) { editFile(r, "GW/config/SYS_INFO.ini", " " + std::to_string(r.port("ATOLV")) + " ", " notaport "); },
       "0", e2e::kSysName, "ATOLV 0 did not start: SWC Init Fail: notaport is not defined in /etc/service (",
       "/GW/log/ATOLV_0.log", {}},
      {"own system not in the map", MapOptions(), [](Root& r) { r.setEnv("GW_HOSTNAME", "127.0.0.2"); }, "0",
       "127.0.0.2", "ATOLV 0 did not start: SWC Init Fail: <SWC CFG> No such sysInfo: sysName(127.0.0.2) (",
       "/GW/log/ATOLV_0.log", {}},
      {"no map", MapOptions(), [](Root& r) { ASSERT_EQ(::unlink(r.file("GW/config/SYS_INFO.ini").c_str()), 0); }, "0",
       e2e::kSysName, "ATOLV 0 did not start: SWC Init Fail: %r/GW/config/SYS_INFO.ini Not Found or Read Err (",
       "/GW/log/ATOLV_0.log", {"/GW/config/SYS_INFO.ini"}},
      {"unusable map", fatal, asIs, "0", e2e::kSysName,
       "ATOLV 0 did not start: SWC Init Fail: SYS_INFO read err  (SYSLOAD_INFO)(127.0.0.5) (", "/GW/log/ATOLV_0.log",
       {}},
      {"a block of the table not in the map", noDsp, asIs, "0", e2e::kSysName,
       "ATOLV 0 did not start: Init System Block Infomation Fail: <SWC CFG> No such blkInfo: blkName(ADSPB) (",
       "/GW/log/ATOLV_0.log", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root(c.map);
    c.spoil(root);
    // A fatal assertion inside a spoil returns from that function alone; without this check the
    // program would run on a root that was not spoilt as the row says.
    if (::testing::Test::HasFatalFailure()) return;
    // Taken before the run, so the expectation rests on the state the spoil left and not on
    // anything the program does.
    const bool noFailFolder = !root.exists("GW/fail");
    EXPECT_EQ(root.run(e2e::tolvPath(), {c.arg}, "tolv", 20000), 1);
    const std::string err = root.read("tolv.err");
    std::string reason = c.reason;
    // Replaces every %r, searching from the start each time, so it ends only because the root's
    // path does not itself contain %r.
    for (size_t at; (at = reason.find("%r")) != std::string::npos;) reason.replace(at, 2, root.path());
    EXPECT_NE(err.find(reason), std::string::npos) << reason << "\n" << err;
    EXPECT_NE(err.find(std::string("(own system ") + c.ownSys + ", system map " + root.path() +
                       "/GW/config/SYS_INFO.ini)"),
              std::string::npos)
        << err;
    for (const std::string& m : c.missing) {
      EXPECT_NE(err.find(root.path() + m), std::string::npos) << m << err;
    }
    if (c.missing.empty()) {
      EXPECT_EQ(err.find("missing:"), std::string::npos) << err;
    }
    if (*c.logFile) {
      EXPECT_NE(err.find("; log " + root.path() + c.logFile), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("; log "), std::string::npos) << err;
    }
    // Compares two truth values: the "filed in" note must be there exactly when the fail folder
    // was, so a note about a file that could not be written fails as well.
    EXPECT_EQ(err.find("filed in " + root.path() + "/GW/fail/ATOLV_FAIL.log") != std::string::npos, !noFailFolder)
        << err;
    // The whole report is one line, however many parts it has.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(TolvStart, VersionPrintsTheVersionPair) {
  Root root;
  EXPECT_EQ(root.run(e2e::tolvPath(), {"-Ver"}, "tolv", 20000), 1);
  std::string out = root.read("tolv.out");
  // Searching backwards from position 0 makes this a prefix test.
  ASSERT_EQ(out.rfind("@(#) 2.4.0.5\n", 0), 0u) << out;
  // 13 is the length of the first line with its newline: 4 for the mark, 1 space, 7 for the
  // number, 1 newline.
  std::string stamp = out.substr(13);
  // "Mmm dd yyyyhh:mm:ss\n": the build date and time run together.
  ASSERT_EQ(stamp.size(), 20u) << stamp;
  // With 11 characters of date, the time starts at index 11, which puts its colons at 13 and 16
  // and the newline at 19.
  EXPECT_EQ(stamp[3], ' ');
  EXPECT_EQ(stamp[13], ':');
  EXPECT_EQ(stamp[16], ':');
  EXPECT_EQ(stamp[19], '\n');
  // The version request ends before the log is opened, so no log file may appear.
  EXPECT_FALSE(root.exists("GW/log/ATOLV_0.log"));
}

}  // namespace

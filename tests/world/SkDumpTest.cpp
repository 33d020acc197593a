/*
 * Runs the stack and core dump functions against small shell scripts that stand in for gdb and
 * dbx, then checks the return values, the log text and the files the run wrote. Each test gets a
 * new root folder; the scripts are put in its bin folder and PATH is pointed there, so they are
 * what a lookup by name finds. A script saves its arguments and the commands it was given as files
 * in the root, and the test reads them back after the call. The log is captured to a file under
 * the same root, which is removed when the test ends. The last test uses the host's own gdb, if
 * any.
 */
#include "world/SkDump.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwPath.h"

namespace {

using gwtest::exists;
using gwtest::readFile;

void spit(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Stand-ins for the debuggers: they answer the presence test, record how
// they were run and print a few lines as a debugger would.
const char* const kGdb =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "D=$(dirname \"$0\")/..\n"
    "[ \"$1\" = --help ] && exit 0\n"
    "echo \"$@\" > \"$D/gdb.args\"\n"
    "CMD=\"$4\"\n"
    "stat -c %a \"$CMD\" > \"$D/gdb.mode\"\n"
    "cat \"$CMD\" > \"$D/gdb.cmd\"\n"
    "CORE=$(sed -n 's/^generate-core-file //p' \"$CMD\")\n"
    "[ -n \"$CORE\" ] && echo newcore > \"$CORE\" && chmod 644 \"$CORE\"\n"
    "echo '#0  0x0000 in main () at prog.c:10'\n"
    "echo 'argc = 1' >&2\n"
    "exit ${GDB_STANDIN_STATUS:-0}\n";

const char* const kDbx =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "D=$(dirname \"$0\")/..\n"
    "[ \"$1\" = -c ] && exit 0\n"
    "echo \"$@\" > \"$D/dbx.args\"\n"
    "cat > \"$D/dbx.in\"\n"
    "echo 'dbx: frame 1 main'\n"
    "exit 0\n";

class SkDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = gwtest::makeTempDir("skdumptest.");
    // With an empty root the paths below would be the host's own /tmp and /bin. The fatal failure
    // leaves SetUp at once, and gtest then skips the test body.
    ASSERT_FALSE(root.empty());
    mkdir((root + "/tmp").c_str(), 0755);
    mkdir((root + "/bin").c_str(), 0755);
    mkdir((root + "/empty").c_str(), 0755);
    // Copied into a string at once, because a later setenv may invalidate the pointer getenv
    // returned.
    const char* p = getenv("PATH");
    oldPath = p ? p : "/usr/bin:/bin";
    // Moves the dump's temporary files to tmp under this root, as the paths in the log lines
    // checked below show.
    gwSetRoot(root);
    logPath = root + "/dump.log";
    gwtest::captureLog(logPath, LOG_CRIT);
    skDumpSetTimeLimit(20000);
  }
  // PATH, the root and the log level belong to the whole process, so they are reset here;
  // otherwise the next test would start with paths into a deleted folder.
  void TearDown() override {
    logLev = 0;
    setenv("PATH", oldPath.c_str(), 1);
    gwSetRoot("");
    gwtest::removeTree(root);
  }
  // Only the stand-ins under the root are found (or nothing at all): a
  // real debugger must never attach to the test.
  void useStandIns(bool gdb, bool dbx) {
    if (gdb) spit(root + "/bin/gdb", kGdb, 0755);
    if (dbx) spit(root + "/bin/dbx", kDbx, 0755);
    setenv("PATH", (root + "/bin").c_str(), 1);
  }
  void noDebuggers() { setenv("PATH", (root + "/empty").c_str(), 1); }
  std::string log() const { return readFile(logPath); }
  bool tmpIsEmpty() const {
    std::string cmd = "[ -z \"$(ls -A '" + root + "/tmp')\" ]";
    return system(cmd.c_str()) == 0;
  }

  std::string root, logPath, oldPath;
};

}  // namespace

TEST_F(SkDumpTest, EmptyPathStartsNoDebugger) {
  useStandIns(true, true);
  EXPECT_EQ(dumpLogWtGDB(""), 0);
  EXPECT_EQ(dumpLogWtGDB(nullptr), 0);
  EXPECT_EQ(dumpLogWtDBX(""), 0);
  std::string l = log();
  EXPECT_NE(l.find("dumpLogWtGDB: no exefile"), std::string::npos);
  EXPECT_NE(l.find("dumpLogWtDBX: no exefile"), std::string::npos);
  EXPECT_FALSE(exists(root + "/gdb.args"));
  EXPECT_FALSE(exists(root + "/dbx.args"));
}

TEST_F(SkDumpTest, NeitherDebuggerPresent) {
  noDebuggers();
  EXPECT_EQ(dumpStackTraceLog("/usr/bin/prog"), 0);
  std::string l = log();
  const char* inOrder[] = {
      "================================================================",
      "=============== START STACK TRACE WITH GDB =====================",
      "dumpLogWtGDB: start exefile=/usr/bin/prog",
      "dumpLogWtGDB: gdb not found",
      "================ END STACK TRACE WITH GDB ======================",
      "=============== START STACK TRACE WITH DBX =====================",
      "dumpLogWtDBX: dbx not found",
      "================ END STACK TRACE WITH DBX ======================",
  };
  // Each search begins where the previous line was found, so the lines must come in this order,
  // though other log text may stand between them.
  size_t at = 0;
  for (const char* line : inOrder) {
    size_t found = l.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
  EXPECT_EQ(dumpCoreFile("/usr/bin/prog", "core.1"), 0);
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(SkDumpTest, GdbStackDumpGoesToTheLog) {
  useStandIns(true, false);
  // A planted link at the old fixed name must not be followed.
  std::string victim = root + "/victim";
  spit(victim, "keep\n");
  std::string planted = root + "/tmp/skgdbcmd." + std::to_string(getpid());
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);

  EXPECT_EQ(dumpLogWtGDB("/usr/bin/prog"), 1);
  std::string l = log();
  EXPECT_NE(l.find("#0  0x0000 in main () at prog.c:10"), std::string::npos);
  EXPECT_NE(l.find("argc = 1"), std::string::npos);
  EXPECT_NE(l.find("dumpLogFromLogFile: start dump logfile=" + root + "/tmp/skgdblog."), std::string::npos);
  EXPECT_NE(l.find("executeGDB: gdb -batch -quiet -x " + root + "/tmp/skgdbcmd."), std::string::npos);
  EXPECT_NE(l.find("executeGDB: start batchcomand[where"), std::string::npos);

  std::string args = readFile(root + "/gdb.args");
  EXPECT_NE(args.find("/usr/bin/prog " + std::to_string(getpid())), std::string::npos) << args;
  // The script noted this mode while it ran, so it is the command file's mode at the time gdb
  // would read it.
  EXPECT_EQ(readFile(root + "/gdb.mode"), "600\n");
  std::string cmd = readFile(root + "/gdb.cmd");
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(cmd.rfind("where\ninfo threads\nup\nup\nup\ninfo args\ninfo locals\nup\n", 0), 0u) << cmd;
  size_t pairs = 0;
  for (size_t at = cmd.find("info args\ninfo locals\n"); at != std::string::npos;
       at = cmd.find("info args\ninfo locals\n", at + 1))
    ++pairs;
  EXPECT_EQ(pairs, 12u);
  // The tail is 7 characters for detach, 5 for quit, each with its newline, and the one byte 0x04:
  // 13 in all.
  EXPECT_EQ(cmd.substr(cmd.size() - 13), "detach\nquit\n\x04");

  EXPECT_EQ(readFile(victim), "keep\n");
  unlink(planted.c_str());
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(SkDumpTest, GdbFailureIsReportedAndCleanedUp) {
  useStandIns(true, false);
  // The script inherits this variable and exits with its value after printing its usual lines. The
  // check that follows is an EXPECT, which does not return on failure, so the variable is unset
  // either way and later runs exit with 0 again.
  setenv("GDB_STANDIN_STATUS", "3", 1);
  EXPECT_EQ(dumpLogWtGDB("/usr/bin/prog"), 0);
  unsetenv("GDB_STANDIN_STATUS");
  EXPECT_NE(log().find("executeGDB: gdb: fail. err=3(exit status)"), std::string::npos);
  EXPECT_NE(log().find("#0  0x0000 in main"), std::string::npos);  // its output is still logged
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(SkDumpTest, CoreFileReplacesTheOldOne) {
  useStandIns(true, false);
  std::string core = root + "/core.prog";
  spit(core, "oldcore\n", 0644);
  EXPECT_EQ(dumpCoreFile("/usr/bin/prog", core.c_str()), 1);
  EXPECT_EQ(readFile(core), "newcore\n");
  struct stat st;
  ASSERT_EQ(stat(core.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(root + "/gdb.cmd"), "generate-core-file " + core + "\ndetach\nquit\n\x04");

  // The name becomes part of a gdb command line, so a newline in it would end that command and
  // make the rest, here a shell command, a line of its own.
  const char* bad[] = {nullptr, "", "core\nshell touch pwned"};
  for (const char* name : bad) EXPECT_EQ(dumpCoreFile("/usr/bin/prog", name), 0);
  EXPECT_NE(log().find("dumpCoreFile: invalid core file name"), std::string::npos);
  EXPECT_FALSE(exists("pwned"));
  EXPECT_EQ(dumpCoreFile("/usr/bin/prog", std::string(300, 'c').c_str()), 0);
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(SkDumpTest, DbxStackDumpGoesToTheLog) {
  useStandIns(false, true);
  EXPECT_EQ(dumpLogWtDBX("/usr/bin/prog"), 1);
  EXPECT_NE(log().find("dbx: frame 1 main"), std::string::npos);
  EXPECT_EQ(readFile(root + "/dbx.args"), "-q /usr/bin/prog " + std::to_string(getpid()) + "\n");
  std::string in = readFile(root + "/dbx.in");
  EXPECT_EQ(in.rfind("whereami\nwhere\nup\nup\nup\nframe\ndump\nup\n", 0), 0u) << in;
  // Here the tail is 7 + 5 = 12 characters, with no 0x04 byte after it as in the gdb commands.
  EXPECT_EQ(in.substr(in.size() - 12), "detach\nexit\n");
  EXPECT_TRUE(tmpIsEmpty());
  // Both dumps: the gdb one fails (absent), the dbx one succeeds.
  EXPECT_EQ(dumpStackTraceLog("/usr/bin/prog"), 1);
}

TEST_F(SkDumpTest, FileHelpers) {
  std::string missing = root + "/nope.txt";
  EXPECT_EQ(dumpLogFromLogFile(nullptr, missing.c_str()), 0);
  // Error 2 is ENOENT. The match stops at the bracket, leaving the wording of the system's message
  // open.
  EXPECT_NE(log().find("dumpLogFromLogFile: fopen: file(" + missing + ") fail. err=2("), std::string::npos);

  std::string text = root + "/lines.txt";
  // The middle line is longer than one read, so it arrives as 1023 and then 477 characters. The
  // last line has no newline and must be logged all the same.
  spit(text, "first line\n" + std::string(1500, 'x') + "\nlast");
  EXPECT_EQ(dumpLogFromLogFile(nullptr, text.c_str()), 1);
  std::string l = log();
  EXPECT_NE(l.find("first line"), std::string::npos);
  EXPECT_NE(l.find(std::string(1023, 'x')), std::string::npos);  // read 1023 characters at a time
  EXPECT_NE(l.find("last"), std::string::npos);
  EXPECT_NE(l.find("dumpLogFromLogFile: end dump logfile=" + text + " ===================================="),
            std::string::npos);

  EXPECT_EQ(chmodFile(nullptr, text.c_str(), 0600), 1);
  EXPECT_EQ(chmodFile(nullptr, missing.c_str(), 0600), 0);
  EXPECT_NE(log().find("chmodFile: chmod file(" + missing + ") fail. err=2("), std::string::npos);
  EXPECT_EQ(deleteFile(nullptr, text.c_str()), 1);
  EXPECT_FALSE(exists(text));
  EXPECT_EQ(deleteFile(nullptr, missing.c_str()), 0);
  EXPECT_NE(log().find("deleteFile: rm: file(" + missing + ") fail. err=2("), std::string::npos);
  EXPECT_EQ(deleteFile(nullptr, nullptr), 0);
}

TEST_F(SkDumpTest, RealGdbWhenPresent) {
  // The host's own gdb, when there is one; it may not be allowed to attach,
  // so either result is accepted, but the run must end and clean up.
  setenv("PATH", oldPath.c_str(), 1);
  std::string probe = "command -v gdb >/dev/null 2>&1";
  if (system(probe.c_str()) != 0) GTEST_SKIP() << "no gdb on this host";
  char exe[512] = {0};
  // readlink adds no terminating zero; the zeroed buffer and the size less one keep the path a
  // proper C string.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  int rc = dumpLogWtGDB(exe);
  std::string l = log();
  EXPECT_NE(l.find("executeGDB: gdb -batch -quiet -x "), std::string::npos);
  EXPECT_NE(l.find("dumpLogFromLogFile: end dump logfile="), std::string::npos);
  // A result of 0 must be explained by a failure line in the log. The end line checked above is
  // required either way, since gdb's output is logged even when it fails.
  if (rc == 0) {
    EXPECT_NE(l.find("executeGDB: gdb: fail. err="), std::string::npos);
  }
  EXPECT_TRUE(tmpIsEmpty());
}

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/GwRecordingRunner.h"
#include "common/GwTestUtil.h"
#include "platform/GwClock.h"
#include "platform/GwCommand.h"
#include "platform/GwPath.h"
#include "platform/GwTerm.h"

namespace {

struct RootGuard {
  std::string saved = gwRoot();
  ~RootGuard() { gwSetRoot(saved); }
};

TEST(GwPath, PrefixesOnlyAbsolutePaths) {
  RootGuard g;
  struct Case {
    const char* root;
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/GW/config/SYS_INFO.ini", "/GW/config/SYS_INFO.ini"},
      {"/tmp/r", "/GW/config/SYS_INFO.ini", "/tmp/r/GW/config/SYS_INFO.ini"},
      {"/tmp/r/", "/tmp/XCRITLOG", "/tmp/r/tmp/XCRITLOG"},
      {"/tmp/r", "relative/file", "relative/file"},
      {"/", "/etc/x", "/etc/x"},
  };
  for (const auto& c : cases) {
    gwSetRoot(c.root);
    EXPECT_EQ(gwPath(c.in), c.out) << c.root << " " << c.in;
  }
}

TEST(GwClock, ManualClockReplacesTheWallClock) {
  gwManualClockSet(1000, 500);
  gwSetClock(gwManualClock);
  struct timeval tv;
  gwGetTimeOfDay(&tv);
  EXPECT_EQ(tv.tv_sec, 1000);
  EXPECT_EQ(tv.tv_usec, 500);
  gwManualClockAdvanceMs(1500);
  gwGetTimeOfDay(&tv);
  EXPECT_EQ(tv.tv_sec, 1001);
  EXPECT_EQ(tv.tv_usec, 500500);
  gwSetClock(nullptr);
  gwGetTimeOfDay(&tv);
  EXPECT_GT(tv.tv_sec, 1600000000);
}

TEST(GwTerm, ForcedTerminalAndHostNameOverride) {
  gwForceStdoutTerminal(1);
  EXPECT_TRUE(gwStdoutIsTerminal());
  gwForceStdoutTerminal(0);
  EXPECT_FALSE(gwStdoutIsTerminal());
  gwForceStdoutTerminal(-1);
  setenv("GW_HOSTNAME", "npu0", 1);
  EXPECT_STREQ(gwHostName(), "npu0");
  unsetenv("GW_HOSTNAME");
  EXPECT_STRNE(gwHostName(), "npu0");
}

TEST(GwCommand, CapturesStatusAndOutput) {
  GwCmdResult r;
  EXPECT_TRUE(gwRunCommand({"sh", "-c", "echo hello; echo err >&2"}, &r));
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.output.find("hello"), std::string::npos);
  EXPECT_NE(r.output.find("err"), std::string::npos);

  EXPECT_FALSE(gwRunCommand({"sh", "-c", "exit 3"}, &r));
  EXPECT_EQ(r.exitStatus, 3);

  // Arguments are passed as they are, never through a shell.
  EXPECT_TRUE(gwRunCommand({"echo", "a; rm -rf /nonexistent", "$(id)"}, &r));
  EXPECT_EQ(r.output, "a; rm -rf /nonexistent $(id)\n");

  EXPECT_FALSE(gwRunCommand({"/nonexistent/program"}, &r));
  EXPECT_FALSE(r.started);
}

TEST(GwCommand, RunEnvironmentReachesOnlyThatChild) {
  setenv("GW_RUN_ENV_A", "parent", 1);
  unsetenv("GW_RUN_ENV_B");
  struct Case {
    std::vector<std::string> env;
    const char* out;
  } cases[] = {
      {{}, "parent-\n"},
      {{"GW_RUN_ENV_B=own value"}, "parent-own value\n"},
      {{"GW_RUN_ENV_A=replaced", "GW_RUN_ENV_B="}, "replaced-\n"},
  };
  for (const auto& c : cases) {
    GwCmdOptions opt;
    opt.env = c.env;
    GwCmdResult r;
    EXPECT_TRUE(gwRunCommand({"sh", "-c", "echo \"$GW_RUN_ENV_A-$GW_RUN_ENV_B\""}, &r, opt));
    EXPECT_EQ(r.output, c.out);
    EXPECT_STREQ(std::getenv("GW_RUN_ENV_A"), "parent");
    EXPECT_EQ(std::getenv("GW_RUN_ENV_B"), nullptr);
  }
  unsetenv("GW_RUN_ENV_A");
}

TEST(GwCommand, HookRecordsRunsAndAnswersWithScriptedResults) {
  RootGuard g;
  gwtest::TempDir tmp("gwhook");
  gwSetRoot(tmp.path);  // a guarded command reaches the hook too: nothing runs
  {
    gwtest::RecordingRunner rr;
    std::string seen;
    rr.reply("tool", gwtest::Reply(3, "first\n"));
    rr.reply("tool", gwtest::Reply(0, "later\n", [&](const gwtest::RecordedRun& run) { seen = run.envValue("WGETRC"); }));
    GwCmdOptions opt;
    opt.env = {"WGETRC=/x/rc"};
    GwCmdResult r;
    EXPECT_FALSE(gwRunCommand({"tool", "a b"}, &r, opt));
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.output, "first\n");
    EXPECT_TRUE(gwRunCommand({"tool"}, &r, opt));
    EXPECT_EQ(seen, "/x/rc");
    EXPECT_TRUE(gwRunCommand({"tool"}, &r));
    EXPECT_EQ(r.output, "later\n");
    EXPECT_TRUE(gwRunCommand({"reboot"}, &r));
    EXPECT_EQ(seen, "");
    EXPECT_EQ(rr.lines(), (std::vector<std::string>{"tool a b", "tool", "tool", "reboot"}));
    EXPECT_EQ(rr.runs[1].envValue("WGETRC"), "/x/rc");
  }
  GwCmdResult r;
  EXPECT_FALSE(gwRunCommand({"reboot"}, &r));  // the hook is gone: refused again
  EXPECT_FALSE(r.started);
}

TEST(GwCommand, TimeLimitKillsTheRun) {
  GwCmdResult r;
  GwCmdOptions opt;
  opt.timeoutMs = 200;
  EXPECT_FALSE(gwRunCommand({"sleep", "20"}, &r, opt));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
}

TEST(GwCommand, BackgroundStepsRunInOrderAndAreReaped) {
  gwtest::TempDir tmp("gwcmd");
  ASSERT_FALSE(tmp.path.empty());
  std::string f = tmp.file("f");
  pid_t pid = gwRunBackground({{"sh", "-c", "echo one > " + f}, {"sh", "-c", "echo two >> " + f}, {"false"},
                               {"sh", "-c", "echo three >> " + f}});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(gwWaitBackground(gwtest::scaledMs(10000)));
  EXPECT_EQ(gwBackgroundStatus(pid), 1);
  std::ifstream in(f);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "one\ntwo\n");
}

TEST(GwCommand, ReapedBackgroundRunsLeaveTheRecord) {
  for (int i = 0; i < 40; ++i) {
    pid_t pid = gwRunBackground({{"true"}});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(gwWaitBackground(gwtest::scaledMs(10000)));
    EXPECT_EQ(gwBackgroundStatus(pid), 0);
  }
  EXPECT_LE(gwBackgroundRecordSize(), 16u);
}

TEST(GwCommand, ChildrenDoNotSeeTheSecretSettings) {
  gwtest::TempDir tmp("gwcmd");
  ASSERT_FALSE(tmp.path.empty());
  setenv("GW_CFG_KEY", "K3y0fSixteenChr!", 1);
  setenv("GW_AUTH_MULT", "7777", 1);
  setenv("GW_PLAIN_SETTING", "kept", 1);
  // A stand-in child prints what it was handed, run both ways.
  GwCmdResult r;
  EXPECT_TRUE(gwRunCommand({"env"}, &r));
  std::string bgOut = tmp.file("env");
  pid_t pid = gwRunBackground({{"sh", "-c", "env > " + bgOut}});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(gwWaitBackground(gwtest::scaledMs(10000)));
  unsetenv("GW_CFG_KEY");
  unsetenv("GW_AUTH_MULT");
  unsetenv("GW_PLAIN_SETTING");
  for (const std::string& seen : {r.output, gwtest::readFile(bgOut)}) {
    EXPECT_NE(seen.find("GW_PLAIN_SETTING=kept"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("GW_CFG_KEY"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("GW_AUTH_MULT"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("K3y0f"), std::string::npos) << seen;
  }
}

TEST(GwCommand, GuardedCommandsNeedAStandInUnderATestRoot) {
  RootGuard g;
  gwtest::TempDir tmp("gwroot");
  ASSERT_FALSE(tmp.path.empty());
  const char* dir = tmp.path.c_str();
  gwSetRoot(dir);
  std::string why;
  EXPECT_FALSE(gwCommandAllowed("reboot", &why));
  EXPECT_NE(why.find("reboot"), std::string::npos);
  EXPECT_TRUE(gwCommandAllowed("gzip"));

  std::string bin = std::string(dir) + "/bin";
  mkdir(bin.c_str(), 0755);
  std::string stand = bin + "/reboot";
  {
    std::ofstream o(stand);
    o << "#!/bin/sh\necho rebooted\n";
  }
  chmod(stand.c_str(), 0755);
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  GwCmdResult r;
  EXPECT_TRUE(gwRunCommand({"reboot"}, &r));
  EXPECT_EQ(r.output, "rebooted\n");
  setenv("PATH", oldPath.c_str(), 1);
  gwSetRoot("");
}

}  // namespace

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/GwRecordingRunner.h"
#include "common/GwTestUtil.h"
#include "platform/GwClock.h"
#include "platform/GwCommand.h"
#include "platform/GwPath.h"
#include "platform/GwReport.h"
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

// The files named for a tool's input and output may be in a shared folder:
// its output goes only into a file of this user's with one name (a refused
// one is left as it was, truncation included), and a FIFO in the place of
// either never stalls the run (each run in a child bounded by a scaled
// limit).
TEST(GwCommand, NamedInputAndOutputFilesOfASharedFolder) {
  gwtest::TempDir tmp("gwcmdfiles");
  ASSERT_FALSE(tmp.path.empty());
  const std::string in = tmp.file("in"), out = tmp.file("out"), victim = tmp.file("victim");
  enum class Put { File, SecondName, Fifo };
  struct Case {
    const char* what;
    Put input, output;
    bool append;
    bool ok;
    const char* outText;  // the output file's (or for a second name the victim's) text afterwards
  } cases[] = {
      {"files", Put::File, Put::File, false, true, "input\n"},
      {"files, appended", Put::File, Put::File, true, true, "earlier\ninput\n"},
      {"output a second name", Put::File, Put::SecondName, false, false, "earlier\n"},
      {"input a FIFO", Put::Fifo, Put::File, false, false, "earlier\n"},
      {"output a FIFO", Put::File, Put::Fifo, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : {in, out, victim}) ::unlink(f.c_str());
    gwtest::writeFile(victim, "earlier\n");
    if (c.input == Put::Fifo)
      ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
    else
      gwtest::writeFile(in, "input\n");
    if (c.output == Put::Fifo)
      ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    else if (c.output == Put::SecondName)
      ASSERT_EQ(::link(victim.c_str(), out.c_str()), 0);
    else
      gwtest::writeFile(out, "earlier\n");
    const int rc = gwtest::runInChild(
        [&] {
          GwCmdResult r;
          GwCmdOptions o;
          o.stdinPath = in;
          o.stdoutPath = out;
          o.appendStdout = c.append;
          return gwRunCommand({"cat"}, &r, o) ? 1 : 0;
        },
        10000);
    EXPECT_EQ(rc, c.ok ? 1 : 0);
    if (c.outText) {
      EXPECT_EQ(gwtest::readFile(c.output == Put::SecondName ? victim : out), c.outText);
    }
  }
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

std::vector<std::string>* gReports = nullptr;
void collectReport(GwReportLevel, const char* text) {
  if (gReports) gReports->push_back(text);
}

// A process's state letter from /proc ('\0' once it is gone).
char procState(pid_t pid) {
  std::string stat = gwtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Waits until pid is gone or a zombie its new parent has not reaped yet.
bool waitGone(pid_t pid, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(ms));
  for (;;) {
    char st = procState(pid);
    if (st == '\0' || st == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// The pid a script wrote (0 when none) and the process ended with its group.
pid_t endLeftProcess(const std::string& pidFile) {
  pid_t left = static_cast<pid_t>(std::atoi(gwtest::readFile(pidFile).c_str()));
  if (left > 1) {
    kill(-left, SIGKILL);
    kill(left, SIGKILL);
  }
  return left;
}

// A tool that exits while a process it left behind holds its output (in its
// group, or in a session of its own after setsid) ends the run after a
// short grace with its own status and a line naming it: the run is no
// time-out, and the left process is not killed. The left sleep writes its
// pid; the test ends it.
TEST(GwCommand, ExitedToolEndsTheRunWhileALeftProcessHoldsItsOutput) {
  struct Case {
    const char* name;
    const char* launch;  // how the script starts the sleep
    const char* redirect;
    int status;          // the tool's own exit status
  } cases[] = {
      {"in the group", "", "", 0},
      {"in the group, standard error only", "", " > /dev/null", 0},
      {"after setsid", "setsid ", "", 0},
      {"in the group, failing tool", "", "", 3},
  };
  if (gwFindProgram("setsid").empty()) GTEST_SKIP() << "setsid is not installed";
  gwtest::TempDir tmp("gwcmdleft");
  const int limitMs = gwtest::scaledMs(10000);
  const int sleepS = static_cast<int>(30 * gwtest::timeScale());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pidFile = tmp.file("pid" + std::to_string(n++));
    std::string script = "echo before; " + std::string(c.launch) + "sleep " + std::to_string(sleepS) + c.redirect +
                         " & echo $! > " + pidFile + "; exit " + std::to_string(c.status);
    std::vector<std::string> reports;
    gReports = &reports;
    gwSetReporter(collectReport);
    GwCmdResult r;
    GwCmdOptions opt;
    opt.timeoutMs = limitMs;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = gwRunCommand({"sh", "-c", script}, &r, opt);
    long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    gwSetReporter(nullptr);
    gReports = nullptr;
    pid_t left = static_cast<pid_t>(std::atoi(gwtest::readFile(pidFile).c_str()));
    char leftState = left > 1 ? procState(left) : '\0';
    endLeftProcess(pidFile);
    ASSERT_GT(left, 1) << "the script wrote no pid";
    EXPECT_TRUE(leftState != '\0' && leftState != 'Z') << "the left process was killed";
    EXPECT_EQ(ok, c.status == 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_NE(r.output.find("before"), std::string::npos) << r.output;
    EXPECT_LT(took, limitMs / 2) << "the run waited for the left process";
    bool said = false;
    for (const auto& l : reports)
      said = said || (l.find("'sh'") != std::string::npos &&
                      l.find("a process it left behind holds its output") != std::string::npos);
    EXPECT_TRUE(said);
  }
}

// While the tool itself runs at the limit, its group is killed with it: the
// sleep it started in its group is gone, and the run is timed out.
TEST(GwCommand, TimeLimitKillsTheGroupOfARunningTool) {
  gwtest::TempDir tmp("gwcmdgrp");
  std::string pidFile = tmp.file("pid");
  const int sleepS = static_cast<int>(30 * gwtest::timeScale());
  GwCmdResult r;
  GwCmdOptions opt;
  opt.timeoutMs = gwtest::scaledMs(1000);
  EXPECT_FALSE(gwRunCommand({"sh", "-c", "sleep " + std::to_string(sleepS) + " & echo $! > " + pidFile + "; wait"}, &r,
                            opt));
  pid_t left = static_cast<pid_t>(std::atoi(gwtest::readFile(pidFile).c_str()));
  bool gone = left > 1 && waitGone(left, 3000);
  if (!gone) endLeftProcess(pidFile);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  ASSERT_GT(left, 1) << "the script wrote no pid";
  EXPECT_TRUE(gone) << "the sleep in the tool's group outlived the limit";
}

// While the tool itself runs at the limit, every process it started ends
// with it, out of its group too: one in a session of its own, and one that
// a process in a session of its own started. Each writes its pid (%F,
// through a rename) before it sleeps; the limit leaves a few seconds
// (scaled) for that on a loaded machine.
TEST(GwCommand, TimeLimitEndsEveryProcessOfARunningTool) {
  struct Case {
    const char* name;
    const char* script;  // %S: the sleep's seconds, %F: the pid file
  } cases[] = {
      {"in a session of its own", "setsid sh -c 'echo $$ > %F.w; mv %F.w %F; exec sleep %S' & wait"},
      {"started in a session of its own", "setsid sh -c 'sleep %S & echo $! > %F.w; mv %F.w %F; wait' & wait"},
  };
  if (gwFindProgram("setsid").empty()) GTEST_SKIP() << "setsid is not installed";
  gwtest::TempDir tmp("gwcmdtree");
  const std::string sleepS = std::to_string(static_cast<int>(30 * gwtest::timeScale()));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = tmp.file("pid" + std::to_string(n++));
    std::string script = c.script;
    for (size_t at; (at = script.find("%S")) != std::string::npos;) script.replace(at, 2, sleepS);
    for (size_t at; (at = script.find("%F")) != std::string::npos;) script.replace(at, 2, f);
    GwCmdResult r;
    GwCmdOptions opt;
    opt.timeoutMs = gwtest::scaledMs(3000);
    EXPECT_FALSE(gwRunCommand({"sh", "-c", script}, &r, opt));
    pid_t left = static_cast<pid_t>(std::atoi(gwtest::readFile(f).c_str()));
    bool gone = left > 1 && waitGone(left, 3000);
    if (!gone) endLeftProcess(f);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.termSignal, SIGKILL);
    ASSERT_GT(left, 1) << "no pid written";
    EXPECT_TRUE(gone) << "process " << left << " that the tool started outlived the limit";
  }
}

// Every signal the runner sends goes to a group (or tool) whose leader it
// has not reaped yet: a reaped leader's number may be another process's by
// then. The watch checks, at each signal, whether the leader still waits to
// be reaped (waitid without reaping it).
TEST(GwCommand, SignalsReachOnlyAnUnreapedToolsGroup) {
  struct Case {
    const char* name;
    const char* script;  // %S: the sleep's seconds, %F: the left process's pid file
    int limitMs;
    bool signalled;
  } cases[] = {
      {"tool running at its limit", "exec sleep %S", 500, true},
      {"left a process in its group", "sleep %S & echo $! > %F; exit 0", 1500, false},
      {"left a process in a session of its own", "setsid sleep %S & echo $! > %F; exit 0", 1500, false},
  };
  if (gwFindProgram("setsid").empty()) GTEST_SKIP() << "setsid is not installed";
  gwtest::TempDir tmp("gwcmdsig");
  const std::string sleepS = std::to_string(static_cast<int>(30 * gwtest::timeScale()));
  struct Sent {
    pid_t target;
    int sig;
    bool leaderReaped;
  };
  std::vector<Sent> sent;
  gwSetCommandSignalWatch([&sent](pid_t target, int sig) {
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    pid_t leader = target < 0 ? -target : target;
    bool reaped = waitid(P_PID, static_cast<id_t>(leader), &si, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    sent.push_back({target, sig, reaped});
  });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    std::string pidFile = tmp.file("pid" + std::to_string(n++));
    std::string script = c.script;
    for (size_t at; (at = script.find("%S")) != std::string::npos;) script.replace(at, 2, sleepS);
    for (size_t at; (at = script.find("%F")) != std::string::npos;) script.replace(at, 2, pidFile);
    GwCmdResult r;
    GwCmdOptions opt;
    opt.timeoutMs = gwtest::scaledMs(c.limitMs);
    gwRunCommand({"sh", "-c", script}, &r, opt);
    if (!c.signalled) {
      EXPECT_GT(endLeftProcess(pidFile), 1) << "the script wrote no pid";
    }
    EXPECT_EQ(r.timedOut, c.signalled);
    EXPECT_EQ(!sent.empty(), c.signalled);
    for (const auto& s : sent)
      EXPECT_FALSE(s.leaderReaped) << "signal " << s.sig << " sent to " << s.target << " after its leader was reaped";
  }
  gwSetCommandSignalWatch(nullptr);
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

// Whether this platform lets a process be the child subreaper of its
// descendants (qemu's user-mode emulation refuses it), probed in a child.
bool subreaperAvailable() {
  pid_t p = ::fork();
  if (p == 0) _exit(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : 1);
  int st = 0;
  return p > 0 && ::waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
constexpr const char* kNoSubreaper = "the platform refuses a child subreaper (a user-mode emulator does)";

// At the background run's limit every process of the run ends with it, in
// whatever group or session: the step itself, a process it started, one it
// left behind. Each writes its pid (%F, through a rename) before it sleeps;
// once the run has been reaped no process has that pid any more (not even a
// zombie: the run has reaped what it killed). The limit leaves a few
// seconds (scaled) for a loaded machine to start the chain of programs
// that writes the pid; that a limit holds to the second is checked below.
TEST(GwCommand, BackgroundTimeLimitEndsEveryProcessOfTheRun) {
  struct Case {
    const char* name;
    const char* script;  // %S: the sleep's seconds, %F: the pid file
    bool outsideTheRun;  // reached only by a runner that is the run's subreaper
  } cases[] = {
      {"the step", "echo $$ > %F.w; mv %F.w %F; exec sleep %S", false},
      {"the step in a session of its own", "exec setsid -w sh -c 'echo $$ > %F.w; mv %F.w %F; exec sleep %S'",
       false},
      {"a process the step started in a session of its own",
       "setsid sh -c 'echo $$ > %F.w; mv %F.w %F; exec sleep %S' & wait", true},
      {"a process the step left behind in a session of its own",
       "setsid sh -c 'echo $$ > %F.w; mv %F.w %F; exec sleep %S' & while [ ! -e %F ]; do sleep 0.01; done; exit 0",
       true},
  };
  if (gwFindProgram("setsid").empty()) GTEST_SKIP() << "setsid is not installed";
  const bool subreaper = subreaperAvailable();
  gwtest::TempDir tmp("gwcmdbg");
  const std::string sleepS = std::to_string(static_cast<int>(30 * gwtest::timeScale()));
  const int limitMs = gwtest::scaledMs(3000);
  int n = 0;
  for (const auto& c : cases) {
    if (c.outsideTheRun && !subreaper) continue;
    SCOPED_TRACE(c.name);
    const std::string f = tmp.file("pid" + std::to_string(n++));
    std::string script = c.script;
    for (size_t at; (at = script.find("%S")) != std::string::npos;) script.replace(at, 2, sleepS);
    for (size_t at; (at = script.find("%F")) != std::string::npos;) script.replace(at, 2, f);
    pid_t pid = gwRunBackground({{"sh", "-c", script}}, true, limitMs);
    ASSERT_GT(pid, 0);
    bool ended = gwWaitBackground(limitMs + gwtest::scaledMs(5000));
    pid_t left = static_cast<pid_t>(std::atoi(gwtest::readFile(f).c_str()));
    bool alive = left > 1 && ::kill(left, 0) == 0;
    char state = alive ? procState(left) : '\0';
    if (alive) endLeftProcess(f);
    EXPECT_TRUE(ended);
    EXPECT_EQ(gwBackgroundStatus(pid), 128 + SIGKILL);
    EXPECT_GT(left, 1) << "no pid written";
    EXPECT_FALSE(alive) << "process " << left << " (state " << state << ") outlived the run's limit";
  }
  if (!subreaper) GTEST_SKIP() << kNoSubreaper << ": the cases of a process in a session of its own";
}

// A TCP listener on 127.0.0.1:port as a program opens one (SO_REUSEADDR),
// with or without close-on-exec; -1 when the port cannot be had.
int listenOn(uint16_t port, bool closeOnExec) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (closeOnExec ? SOCK_CLOEXEC : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Waits until the file holds a pid (0 when none came in time).
pid_t waitPidFile(const std::string& path, int ms) {
  gwtest::Deadline until(ms);
  for (;;) {
    pid_t pid = static_cast<pid_t>(std::atoi(gwtest::readFile(path).c_str()));
    if (pid > 1) return pid;
    if (until.passed()) return 0;
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// The descriptors a process holds (from /proc/PID/fd), in order.
std::vector<int> openDescriptors(pid_t pid) {
  std::vector<int> fds;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return fds;
  while (const struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Waits until pid runs the program prog (its exec done); false when it
// did not within ms (scaled).
bool waitExec(pid_t pid, const std::string& prog, int ms) {
  gwtest::Deadline until(ms);
  for (;;) {
    std::string cmd = gwtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.compare(0, prog.size() + 1, prog + '\0') == 0) return true;
    if (until.passed()) return false;
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// Waits until pid sleeps (state S); false when it did not within ms (scaled).
bool waitAsleep(pid_t pid, int ms) {
  gwtest::Deadline until(ms);
  for (;;) {
    if (procState(pid) == 'S') return true;
    if (until.passed()) return false;
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// A process that a run's step left behind holds no descriptor of the
// program: its standard three only, with the program's listener put at 3,
// the lowest number a runner could leave open; and once the program has
// closed its listener, it binds the port again while that process lives.
// The step leaves a sleep behind (its output elsewhere, so a foreground run
// ends at once) that writes its pid through a rename; the test looks once
// the pid is there and the sleep runs, checks the sleep still lives, then
// ends it. What held descriptor 3 before is put back after each case.
TEST(GwCommand, ALeftProcessHoldsNoDescriptorOfTheProgram) {
  struct Case {
    const char* name;
    bool background;
    bool closeOnExec;  // the listener's own flag
  } cases[] = {
      {"background run, listener without close-on-exec", true, false},
      {"background run, listener with close-on-exec", true, true},
      {"foreground run, listener without close-on-exec", false, false},
      {"foreground run, listener with close-on-exec", false, true},
  };
  gwtest::TempDir tmp("gwcmdfds");
  const std::string sleepS = std::to_string(static_cast<int>(30 * gwtest::timeScale()));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = gwtest::freePort();
    const int flags3 = ::fcntl(3, F_GETFD);
    const int saved3 = flags3 >= 0 ? ::fcntl(3, F_DUPFD_CLOEXEC, 10) : -1;
    int listener = listenOn(port, c.closeOnExec);
    ASSERT_GE(listener, 0) << "port " << port;
    if (listener != 3) {
      ASSERT_EQ(::dup3(listener, 3, c.closeOnExec ? O_CLOEXEC : 0), 3) << std::strerror(errno);
      ::close(listener);
      listener = 3;
    }
    const std::string f = tmp.file("pid" + std::to_string(n++));
    const std::string script =
        "sleep " + sleepS + " > /dev/null 2>&1 & echo $! > " + f + ".w; mv " + f + ".w " + f + "; exit 0";
    pid_t run = -1;
    GwCmdResult r;
    if (c.background) {
      run = gwRunBackground({{"sh", "-c", script}}, true, gwtest::scaledMs(60000));
      ASSERT_GT(run, 0);
    } else {
      GwCmdOptions opt;
      opt.timeoutMs = gwtest::scaledMs(10000);
      EXPECT_TRUE(gwRunCommand({"sh", "-c", script}, &r, opt)) << r.output;
    }
    pid_t left = waitPidFile(f, 10000);
    // Asleep, not only exec'd: sleep opens and closes files of its own
    // (the locale) before it sleeps.
    const bool sleeps = left > 1 && waitExec(left, "sleep", 10000) && waitAsleep(left, 10000);
    const std::vector<int> held = left > 1 ? openDescriptors(left) : std::vector<int>();
    ::close(listener);
    int again = listenOn(port, true);
    int bindErrno = errno;
    bool leftLives = left > 1 && ::kill(left, 0) == 0 && procState(left) != 'Z';
    if (again >= 0) ::close(again);
    if (saved3 >= 0) {
      ::dup3(saved3, 3, (flags3 & FD_CLOEXEC) ? O_CLOEXEC : 0);
      ::close(saved3);
    }
    if (left > 1) endLeftProcess(f);
    if (c.background) {
      EXPECT_TRUE(gwWaitBackground(gwtest::scaledMs(10000)));
    }
    ASSERT_GT(left, 1) << "no pid written";
    EXPECT_TRUE(sleeps) << "process " << left << " did not start sleep";
    EXPECT_EQ(held, (std::vector<int>{0, 1, 2})) << "descriptors of process " << left << ", which the run left";
    EXPECT_TRUE(leftLives) << "the left process ended before the port was bound again";
    EXPECT_GE(again, 0) << "port " << port << " cannot be bound again while process " << left
                        << ", which the run left, lives: " << std::strerror(bindErrno);
  }
}

// A process a step left behind ends the run when it ends on its own: the
// run's status is then the last step's.
TEST(GwCommand, BackgroundRunEndsWithTheLastProcessAStepLeft) {
  if (gwFindProgram("setsid").empty()) GTEST_SKIP() << "setsid is not installed";
  if (!subreaperAvailable()) GTEST_SKIP() << kNoSubreaper;
  gwtest::TempDir tmp("gwcmdbgl");
  const std::string mark = tmp.file("mark");
  pid_t pid = gwRunBackground({{"sh", "-c", "setsid sh -c 'sleep 0.3; echo late > " + mark + "' & exit 3"}}, true,
                              gwtest::scaledMs(20000));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(gwWaitBackground(gwtest::scaledMs(10000)));
  EXPECT_EQ(gwBackgroundStatus(pid), 3);
  EXPECT_EQ(gwtest::readFile(mark), "late\n") << "the run ended before the process its step left";
}

TEST(GwCommand, BackgroundLimitIsRoundedUpToWholeSeconds) {
  struct Case {
    int ms;
    unsigned s;
  } cases[] = {
      {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {1999, 2}, {2000, 2}, {300000, 300},
      {INT_MAX, static_cast<unsigned>(INT_MAX / 1000 + 1)}, {0, 0}, {-1, 0}, {-1000, 0}, {INT_MIN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(gwLimitSeconds(c.ms), c.s) << c.ms << " ms";
}

// A 1000 ms limit ends the run at one second: the step's mark, due well
// after it (and before two seconds), is never written.
TEST(GwCommand, BackgroundLimitOfASecondEndsTheRunAtOneSecond) {
  gwtest::TempDir tmp("gwcmdbg1");
  std::string mark = tmp.file("mark");
  pid_t pid = gwRunBackground({{"sh", "-c", "sleep 1.6; echo late > " + mark}}, true, 1000);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(gwWaitBackground(gwtest::scaledMs(6000)));
  EXPECT_EQ(gwBackgroundStatus(pid), 128 + SIGKILL);
  EXPECT_FALSE(gwtest::exists(mark)) << "the run outlived its limit of one second";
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

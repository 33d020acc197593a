// The signal policy in forked children: clean-up exit, the broken-pipe line,
// the crash report with and without the stack tool; and the signal names.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <regex>
#include <string>

#include "WorldTestUtil.h"

namespace {

using wt::readFile;
using wt::TempDir;

struct Child {
  pid_t pid = -1;
  int ready[2] = {-1, -1};
  int status = 0;
};

// Forks a child that runs body with standard error in errPath; body ends the
// child itself (the loop's exit, a signal, or _exit).
Child startChild(const std::string& errPath, const std::function<void(int readyFd)>& body) {
  Child c;
  if (pipe(c.ready) != 0) return c;
  fflush(nullptr);
  c.pid = fork();
  if (c.pid == 0) {
    close(c.ready[0]);
    int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    body(c.ready[1]);
    _exit(99);
  }
  close(c.ready[1]);
  return c;
}

// Waits for the child's "ready" byte (bounded).
bool waitReady(Child& c) {
  struct pollfd p = {c.ready[0], POLLIN, 0};
  if (poll(&p, 1, gwtest::scaledMs(10000)) != 1) return false;
  char b;
  return read(c.ready[0], &b, 1) == 1;
}

// Waits for the child to end (bounded: 10 s stretched by the time scale;
// killed at the bound).
void waitEnd(Child& c) {
  const gwtest::Deadline until(10000);
  for (;;) {
    if (waitpid(c.pid, &c.status, WNOHANG) == c.pid) {
      close(c.ready[0]);
      return;
    }
    if (until.passed()) break;
    usleep(10000);
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, &c.status, 0);
  close(c.ready[0]);
  ADD_FAILURE() << "child did not end";
}

void say(int fd) {
  ssize_t w = write(fd, "r", 1);
  (void)w;
}

struct SignalTest : wt::WorldTest {};

int gMarkFd = -1;
void markA(SkSensorRdFd*) {
  ssize_t w = write(gMarkFd, "A", 1);
  (void)w;
}
void markC(SkSensorRdFd*) {
  ssize_t w = write(gMarkFd, "C", 1);
  (void)w;
}
void markD(SkSensorWrFd*) {
  ssize_t w = write(gMarkFd, "D", 1);
  (void)w;
}
void quiet(SkSensorRdFd*) {}
void quietWr(SkSensorWrFd*) {}

TEST_F(SignalTest, TerminationRunsCleanUpCallbacksOnceAndExitsZero) {
  std::string marks = dir.path + "/marks";
  Child c = startChild(dir.path + "/err", [&](int ready) {
    wt::captureLog(dir.path + "/child.log", LOG_CRIT);
    if (SkWorld::init(1, 2050, 10, 2050, 10, 100, 0, 0, 0) != 1) _exit(2);
    gMarkFd = open(marks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    wt::SockPair sp;
    SkSensorRdFd a(quiet, sp.fd[0], 0, nullptr, markA);
    SkSensorRdFd b(quiet, sp.fd[1], 1, nullptr, nullptr);
    SkSensorRdFd gone(quiet, sp.fd[0], 1, nullptr, markC);
    SkSensorWrFd d(quietWr, sp.fd[1], 0, nullptr, markD);
    SkWorld::sRegisterRd(&a);
    SkWorld::sRegisterRd(&b);
    SkWorld::sUnregisterRd(SkWorld::sRegisterRd(&gone));  // unregistered: its clean-up must not run
    SkWorld::sRegisterWr(&d)->mDisable();
    say(ready);
    SkWorld::sMainLoop();
    _exit(3);
  });
  ASSERT_TRUE(waitReady(c));
  kill(c.pid, SIGTERM);
  waitEnd(c);
  ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 0);
  EXPECT_EQ(readFile(marks), "AD");
  EXPECT_EQ(wt::countOf(readFile(dir.path + "/child.log"), "SkWorld::sDoCleanUp Caught Signal TERM=15"), 1);
}

void stopLoop(SkSensorTimer*) { SkWorld::sRunning = 0; }

TEST_F(SignalTest, BrokenPipeIsLoggedOnceAndTheProcessGoesOn) {
  Child c = startChild(dir.path + "/err", [&](int) {
    gwSetClock(nullptr);
    wt::captureLog(dir.path + "/child.log", LOG_CRIT);
    if (SkWorld::init(1, 2050, 10, 2050, 10, 100, 0, 0, 0) != 1) _exit(2);
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
    close(sp[1]);
    for (int i = 0; i < 2; i++) {
      ssize_t w = write(sp[0], "x", 1);
      (void)w;
    }
    SkSensorTimer t(stopLoop, 20, 20, nullptr, 0, 3000, 3);
    SkWorld::sRegisterTimer(&t);
    SkWorld::sMainLoop();
    _exit(7);
  });
  waitEnd(c);
  ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 7);
  EXPECT_EQ(wt::countOf(readFile(dir.path + "/child.log"), "SkWorld::sDoIgnore Caught Signal PIPE=13"), 1);
}

TEST_F(SignalTest, FatalSignalWritesTheCrashReportAndEndsByThatSignal) {
  struct Case {
    bool tool;
    int sig;
    const char* name;
    bool fullReportFile;  // an earlier report file beyond the size limit
  } cases[] = {{true, SIGSEGV, "SEGV=11", false},
               {false, SIGSEGV, "SEGV=11", false},
               {true, SIGABRT, "ABRT=6", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "tool " << k.tool << " " << k.name);
    TempDir root;
    std::string tool = root.path + "/usr/bin/pstack";
    if (k.tool) {
      ASSERT_EQ(system(("mkdir -p '" + root.path + "/usr/bin' '" + root.path + "/tmp'").c_str()), 0);
      std::ofstream(tool) << "#!/bin/sh\necho \"frame one $1\"\necho \"frame two\"\n";
      chmod(tool.c_str(), 0755);
    } else {
      ASSERT_EQ(system(("mkdir -p '" + root.path + "/tmp'").c_str()), 0);
    }
    std::string err = root.path + "/err";
    std::string reportPath = root.path + "/tmp/XCRITLOG";
    if (k.fullReportFile) {
      int fd = open(reportPath.c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 10000001), 0);  // sparse: one byte beyond the limit
      close(fd);
    }
    std::string saved = gwRoot();
    Child c = startChild(err, [&](int) {
      gwSetRoot(root.path);
      gwSetClock(nullptr);
      wt::captureLog(root.path + "/child.log", LOG_CRIT);
      if (SkWorld::init(1, 2050, 10, 2050, 10, 100, 0, 0, 0) != 1) _exit(2);
      raise(k.sig);
      _exit(4);
    });
    waitEnd(c);
    ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status;
    EXPECT_EQ(WTERMSIG(c.status), k.sig);
    // The lines reach the log file in its layout, written without the logger.
    std::string lines = readFile(root.path + "/child.log");
    std::regex first("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4} CRI SkWorld::sMakeCore Caught Signal " +
                     std::string(k.name) + "\n(.|\n)*");
    EXPECT_TRUE(std::regex_match(lines, first)) << lines;
    EXPECT_NE(lines.find(std::string("SkWorld::sMakeCore set SIG_DFL for Signal ") + k.name), std::string::npos);
    std::string report = readFile(root.path + "/tmp/XCRITLOG");
    if (k.tool) {
      std::string cmd = tool + " " + std::to_string(c.pid);
      EXPECT_NE(lines.find("SkWorld::sMakeCore available [" + cmd + "]"), std::string::npos) << lines;
      std::regex rec("[0-9]{4}_[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4}\n         frame one " + std::to_string(c.pid) +
                     "\n         frame two\n\n");
      EXPECT_TRUE(std::regex_match(report, rec)) << report;
      EXPECT_NE(lines.find("CRI \n         frame one"), std::string::npos) << lines;
      struct stat st;
      EXPECT_EQ(stat((reportPath + ".old").c_str(), &st) == 0 && st.st_size == 10000001, k.fullReportFile);
    } else {
      EXPECT_NE(lines.find("SkWorld::sMakeCore [" + tool + "] file not find"), std::string::npos) << lines;
      EXPECT_EQ(report, "");
    }
    gwSetRoot(saved);
  }
}

// The crash path appends neither its report nor its log lines to a file
// another user may have named in a shared folder. What stands at either name
// when the process starts, but a plain file of its own (a symbolic link, a
// second name of a file of ours, a file of another owner, a FIFO), is taken
// back by a process of root: the entry moved aside whole (a link's target
// untouched), one line, the report or the lines then in a new file of ours.
// What is put there once the process runs meets the handler itself, which
// cannot take a name back: a link or a second name is left as it was (the
// refused report is logged), and a FIFO nobody opens does not keep the
// crashed process from ending. A plain file of ours is appended to.
TEST_F(SignalTest, CrashPathAppendsOnlyToAFileOfItsOwnWithOneName) {
  enum class Put { Plain, Link, SecondName, OtherOwner, Fifo };
  const struct passwd* pw = getpwnam("nobody");
  const bool canGiveAway = geteuid() == 0 && pw != nullptr && pw->pw_uid != 0;
  struct Case {
    const char* what;
    bool report;  // the report file, else the log file
    Put put;
    bool atStart;  // put there before the process starts, else once it runs
  } cases[] = {
      {"plain report file", true, Put::Plain, true},
      {"report file a link at the start", true, Put::Link, true},
      {"report file a second name at the start", true, Put::SecondName, true},
      {"report file of another owner at the start", true, Put::OtherOwner, true},
      {"report file a FIFO at the start", true, Put::Fifo, true},
      {"report file a link made later", true, Put::Link, false},
      {"report file a second name made later", true, Put::SecondName, false},
      {"report file a FIFO made later", true, Put::Fifo, false},
      {"log file a link at the start", false, Put::Link, true},
      {"log file a second name at the start", false, Put::SecondName, true},
      {"log file of another owner at the start", false, Put::OtherOwner, true},
      {"log file a FIFO at the start", false, Put::Fifo, true},
      {"log file a link made later", false, Put::Link, false},
      {"log file a second name made later", false, Put::SecondName, false},
      {"log file a FIFO made later", false, Put::Fifo, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.put == Put::OtherOwner && !canGiveAway) continue;  // only root can give a file away
    TempDir root;
    ASSERT_EQ(system(("mkdir -p '" + root.path + "/usr/bin' '" + root.path + "/tmp'").c_str()), 0);
    const std::string tool = root.path + "/usr/bin/pstack";
    std::ofstream(tool) << "#!/bin/sh\necho \"frame one $1\"\n";
    chmod(tool.c_str(), 0755);
    const std::string reportPath = root.path + "/tmp/XCRITLOG";
    const std::string logPath = root.path + "/child.log";
    const std::string victim = root.path + "/victim";
    const std::string target = k.report ? reportPath : logPath;
    const std::string before = "earlier text\n";
    gwtest::writeFile(victim, before);
    auto put = [&]() -> bool {
      if (k.put == Put::SecondName) return link(victim.c_str(), target.c_str()) == 0;
      if (k.put == Put::Link) return symlink(victim.c_str(), target.c_str()) == 0;
      if (k.put == Put::Fifo) return mkfifo(target.c_str(), 0644) == 0;
      gwtest::writeFile(target, before);
      return k.put != Put::OtherOwner || chown(target.c_str(), pw->pw_uid, pw->pw_gid) == 0;
    };
    if (k.atStart) {
      ASSERT_TRUE(put());
    }
    std::string saved = gwRoot();
    Child c = startChild(root.path + "/err", [&](int) {
      gwSetRoot(root.path);
      gwSetClock(nullptr);
      wt::captureLog(logPath, LOG_CRIT | LOG_MAJ);
      if (SkWorld::init(1, 2050, 10, 2050, 10, 100, 0, 0, 0) != 1) _exit(2);
      if (!k.atStart) {
        ::unlink(target.c_str());  // the log's first line may have made it
        if (!put()) _exit(3);
      }
      raise(SIGSEGV);
      _exit(4);
    });
    waitEnd(c);
    gwSetRoot(saved);
    ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status;
    EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
    EXPECT_EQ(readFile(victim), before);
    const bool takenBack = k.atStart && k.put != Put::Plain && geteuid() == 0;
    const bool fifoThere = k.put == Put::Fifo && !takenBack;
    const std::string report = k.report && fifoThere ? "" : readFile(reportPath);
    const std::string lines = !k.report && fifoThere ? "" : readFile(logPath);
    if (k.put == Put::Plain) {
      EXPECT_EQ(report.compare(0, before.size(), before), 0) << report;
      EXPECT_NE(report.find("frame one " + std::to_string(c.pid)), std::string::npos) << report;
    } else if (takenBack) {
      const std::string uid = std::to_string(k.put == Put::SecondName ? 0 : k.put == Put::OtherOwner ? pw->pw_uid : 0);
      const std::string told = "MAJ [SkWorld] " + std::string(k.report ? "crash report" : "log") + ": " + target +
                               " was ";
      const size_t at = lines.find(told);
      ASSERT_NE(at, std::string::npos) << lines;
      const std::string line = lines.substr(at, lines.find('\n', at) - at);
      const char* kind = k.put == Put::Link         ? "a symbolic link"
                         : k.put == Put::SecondName ? "a name of a file with 2 names"
                         : k.put == Put::Fifo       ? "a FIFO"
                                                    : "a file";
      const std::string key = " of uid " + uid + ": moved aside to ";
      EXPECT_EQ(line.compare(told.size(), std::strlen(kind) + key.size(), kind + key), 0) << line;
      const std::string aside = line.substr(line.find(key) + key.size(),
                                            line.rfind(", the name made afresh") - line.find(key) - key.size());
      EXPECT_EQ(aside.compare(0, target.size() + 4 + uid.size() + 1, target + ".uid" + uid + "."), 0) << line;
      EXPECT_EQ(line.substr(line.size() - std::strlen(", the name made afresh")), ", the name made afresh") << line;
      struct stat st;
      ASSERT_EQ(lstat(aside.c_str(), &st), 0) << aside;
      if (k.put == Put::Link) {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
      } else if (k.put == Put::Fifo) {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
      } else {
        EXPECT_EQ(readFile(aside), before);
      }
      ASSERT_EQ(lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(readFile(target).find(before), std::string::npos);
      EXPECT_NE(lines.find("CRI SkWorld::sMakeCore Caught Signal SEGV=11"), std::string::npos) << lines;
    } else if (k.put != Put::Fifo) {
      EXPECT_EQ(readFile(target), before);
    }
    if (k.put == Put::Link && !takenBack) {
      struct stat st;
      EXPECT_TRUE(lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    }
    if (k.report && k.put != Put::Plain && !takenBack) {
      const std::string refused = "CRI SkWorld::sMakeCore file access error [" + reportPath + "]";
      EXPECT_NE(lines.find(refused), std::string::npos) << lines;
    }
    if (!k.report || takenBack) {
      EXPECT_NE(report.find("frame one " + std::to_string(c.pid)), std::string::npos) << report;
    }
  }
}

TEST(SignalNames, Table) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{1, "HUP"},   {2, "INT"},    {9, "KILL"},    {11, "SEGV"}, {13, "PIPE"},   {15, "TERM"},
               {17, "CHLD"}, {26, "VTALRM"}, {30, "PWR"},   {31, "SYS"},  {16, "UNKNOWN"}, {20, "UNKNOWN"},
               {25, "UNKNOWN"}, {0, "UNKNOWN"}, {-1, "UNKNOWN"}, {70, "UNKNOWN"}};
  for (const auto& c : cases) {
    char buf[8];
    std::memset(buf, 'x', sizeof(buf));
    SkWorld::sGetSigName(c.sig, buf);
    EXPECT_STREQ(buf, c.name) << c.sig;
  }
}

TEST(StackTrace, RecordOfTheExecutablePath) {
  TempDir d;
  char cwd[512];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(d.path.c_str()), 0);
  char rel[] = "./x", abs[] = "/opt/gw/tolv";
  char* relArgv[] = {rel, nullptr};
  char* absArgv[] = {abs, nullptr};
  std::string longName(300, 'n');
  char* longArgv[] = {&longName[0], nullptr};
  SkStackTrace* r = SkStackTrace::create(1, relArgv);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->mExecPath), d.path + "/./x");
  delete r;
  r = SkStackTrace::create(1, absArgv);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->mExecPath, "/opt/gw/tolv");
  delete r;
  EXPECT_EQ(SkStackTrace::create(0, relArgv), nullptr);
  EXPECT_EQ(SkStackTrace::create(1, longArgv), nullptr);  // too long: refused, not cut
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace

#include "platform/GwCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

extern char** environ;

#include "platform/GwPath.h"
#include "platform/GwReport.h"
#include "platform/GwTrustedFile.h"

namespace {

// Commands that change the machine: under a test root they must be stand-ins.
const char* const kGuarded[] = {"reboot", "sync", "pkill", "killall", "halt", "poweroff", "shutdown",
                                "init", "upgrade", "restart", "telinit"};

// Settings that hold secrets: no child of the runner sees them.
const char* const kSecretEnv[] = {"GW_CFG_KEY", "GW_AUTH_MULT"};

// Background runs still running, and the statuses of the last ones reaped
// (a run is dropped from the first once reaped, so the record stays small).
constexpr size_t kEndedKept = 16;

GwCommandHook gHook;
GwSignalWatch gSignalWatch;

std::mutex gBgMutex;
std::map<pid_t, bool> gBackground;                // running pids
std::deque<std::pair<pid_t, int>> gBackgroundEnded;  // (pid, status), oldest first

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string baseName(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

bool isGuarded(const std::string& prog) {
  std::string b = baseName(prog);
  for (const char* g : kGuarded)
    if (b == g) return true;
  // restart scripts by name ("..._restart.sh", "restart_...").
  return b.find("restart") != std::string::npos;
}

// argv as a null-ended char* array built before fork (no allocation after it).
struct CArgv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit CArgv(const GwArgv& a) : store(a) {
    for (auto& s : store) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
  }
};

// The process's environment without the secret settings, and with the
// run's own "NAME=value" entries (each replacing an entry of that name), as
// a null-ended char* array built before fork (no allocation after it).
struct CEnv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit CEnv(const std::vector<std::string>& extra = {}) {
    for (char** e = environ; e && *e; ++e) {
      bool drop = false;
      for (const char* name : kSecretEnv) {
        size_t n = std::strlen(name);
        if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') drop = true;
      }
      for (const auto& x : extra) {
        size_t n = x.find('=');
        if (n != std::string::npos && std::strncmp(*e, x.c_str(), n + 1) == 0) drop = true;
      }
      if (!drop) store.emplace_back(*e);
    }
    store.insert(store.end(), extra.begin(), extra.end());
    for (auto& s : store) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
  }
};

// Appends what fits of buf to the kept output.
void keepOutput(GwCmdResult* r, const char* buf, size_t got, size_t maxOut) {
  if (r->output.size() < maxOut) r->output.append(buf, std::min(got, maxOut - r->output.size()));
}

// Reads what the pipe holds, waiting at most waitMs for it; false once the
// pipe is at its end (every writer closed it) or broken.
bool readOutput(int outFd, int waitMs, GwCmdResult* r, size_t maxOut) {
  char buf[4096];
  struct pollfd p = {outFd, POLLIN, 0};
  int n = poll(&p, 1, waitMs);
  if (n <= 0) return n == 0 || errno == EINTR;
  ssize_t got = read(outFd, buf, sizeof(buf));
  if (got > 0) {
    keepOutput(r, buf, static_cast<size_t>(got), maxOut);
    return true;
  }
  return got < 0 && (errno == EINTR || errno == EAGAIN);
}

// How long the output of a tool that has exited is still read: a process
// it left behind may hold the output open, and the run does not wait for it.
constexpr int kExitGraceMs = 1000;

// What became of the tool the runner waits for.
enum class ToolState { Running, Exited, Lost };

// The tool's state, without reaping it: an exited tool stays a zombie, so
// its pid, and with it the number of its process group, is given to no
// other process while the runner may still signal that group.
ToolState toolState(pid_t pid) {
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == EINTR ? ToolState::Running : ToolState::Lost;  // Lost: reaped elsewhere
  return si.si_pid == pid ? ToolState::Exited : ToolState::Running;
}

// Sends sig to target (-pid: the tool's group), the watch told first.
void signalTool(pid_t target, int sig) {
  if (gSignalWatch) gSignalWatch(target, sig);
  kill(target, sig);
}

// The parent and state letter of a process, from /proc/<pid>/stat; false
// when it cannot be read (the process is gone).
// Calls f(n) for each entry of the open folder `dir` whose name is a
// decimal number (a pid of /proc, a descriptor of /proc/self/fd), in the
// order the folder lists them; false when the folder cannot be read.
// System calls only: it serves a forked child of a threaded process and a
// signal handler.
template <class F>
bool forEachNumberedEntry(int dir, F&& f) {
  alignas(8) char buf[4096];
  for (;;) {
    long got = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got < 0) return false;
    if (got == 0) return true;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name.
      unsigned short len;
      std::memcpy(&len, buf + at + 16, sizeof len);
      const char* name = buf + at + 19;
      at += len;
      bool number = *name != '\0';
      long n = 0;
      for (const char* c = name; *c && number; ++c) {
        if (*c < '0' || *c > '9' || n > INT_MAX / 10) number = false;
        else n = n * 10 + (*c - '0');
      }
      if (number) f(n, name);
    }
  }
}

bool procParentAndState(pid_t pid, pid_t* ppid, char* state) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t got = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (got <= 0) return false;
  buf[got] = '\0';
  // "pid (name) state ppid ...": the name may hold anything, ')' too.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ' || p[2] == '\0' || p[3] != ' ') return false;
  *state = p[2];
  *ppid = static_cast<pid_t>(std::atoi(p + 4));
  return true;
}

// Every process that descends from `root` now (its children, theirs, ...),
// read from /proc.
std::vector<pid_t> descendantsOf(pid_t root) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};
  forEachNumberedEntry(dir, [&children](long pid, const char*) {
    pid_t ppid = 0;
    char state = 0;
    if (pid > 1 && procParentAndState(static_cast<pid_t>(pid), &ppid, &state))
      children.emplace(ppid, static_cast<pid_t>(pid));
  });
  close(dir);
  std::vector<pid_t> found;
  std::vector<pid_t> todo = {root};
  // Bounded by the processes listed: each is reached from its one parent.
  while (!todo.empty() && found.size() <= children.size()) {
    pid_t at = todo.back();
    todo.pop_back();
    auto range = children.equal_range(at);
    for (auto it = range.first; it != range.second; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

// Waits a little for each process to have stopped (or ended).
void waitStopped(const std::vector<pid_t>& pids) {
  long long until = nowMs() + 1000;
  for (pid_t p : pids) {
    for (;;) {
      pid_t ppid = 0;
      char state = 0;
      if (!procParentAndState(p, &ppid, &state) || state == 'T' || state == 't' || state == 'Z' || state == 'X')
        break;
      if (nowMs() >= until) return;
      struct timespec ts = {0, 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
}

// At the limit, while the tool runs: every process it started ends with it,
// in whatever group or session. A tool may give its children a session of
// their own (expect gives each a terminal), where its group's signal does
// not reach them, and a hang-up of that terminal does not end every one of
// them. While the tool is not reaped, its children name it as their parent:
// the tool and then its descendants are stopped, round after round until a
// round finds no new one, so that none can start another or end and give
// its pid to another process; then the descendants are killed. (These
// signals go to processes that are not the runner's children: the signal
// watch is not told of them, only of those to the tool and its group.)
void endDescendants(pid_t tool) {
  signalTool(tool, SIGSTOP);
  waitStopped({tool});
  std::vector<pid_t> stopped;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pid_t> fresh;
    for (pid_t p : descendantsOf(tool)) {
      if (std::find(stopped.begin(), stopped.end(), p) != stopped.end()) continue;
      kill(p, SIGSTOP);
      fresh.push_back(p);
      stopped.push_back(p);
    }
    if (fresh.empty()) break;
    waitStopped(fresh);
  }
  for (pid_t p : stopped) kill(p, SIGKILL);
}

// Reaps the exited or killed tool; -1 when it cannot be had.
int reapTool(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Waits for pid until the deadline, reading its output. While the tool
// itself runs, the deadline holds: at it the tool's group and the tool are
// killed, the tool is reaped and the output given up as soon as the killed
// group's writes are read. The tool is reaped only after the last signal,
// so the signals can reach no process but its own. Once the tool has
// exited, its output is read for a short grace only: a process it left
// behind (in its group or in a session of its own) may hold the output
// open. That process is left running; the run ends with the tool's status.
void waitChild(const std::string& prog, int timeoutMs, pid_t pid, long long deadline, int outFd, GwCmdResult* r,
               size_t maxOut) {
  ToolState tool = ToolState::Running;
  bool outOpen = outFd >= 0;
  while (tool == ToolState::Running) {
    long long left = deadline - nowMs();
    if (left <= 0) break;
    int w = static_cast<int>(left > 50 ? 50 : left);
    if (outOpen) {
      outOpen = readOutput(outFd, w, r, maxOut);
    } else {
      struct timespec ts = {0, (w > 5 ? 5 : w) * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    tool = toolState(pid);
  }
  int status = -1;
  if (tool == ToolState::Running) {
    r->timedOut = true;
    endDescendants(pid);
    signalTool(-pid, SIGKILL);
    signalTool(pid, SIGKILL);  // in case it moved to a group of its own
    status = reapTool(pid);
    // What the killed group wrote is already in the pipe; its end comes at
    // once unless a process out of the group still holds it.
    long long grace = nowMs() + 100;
    while (outOpen && nowMs() < grace) outOpen = readOutput(outFd, 10, r, maxOut);
    if (outOpen)
      gwReport(GwReportLevel::Major,
               "command '%s' killed with its group at its time limit of %d ms: a process it left behind out of "
               "its group holds its output; the output is closed",
               prog.c_str(), timeoutMs);
  } else {
    long long grace = nowMs() + kExitGraceMs;
    while (outOpen) {
      long long left = grace - nowMs();
      if (left <= 0) break;
      outOpen = readOutput(outFd, static_cast<int>(left > 50 ? 50 : left), r, maxOut);
    }
    if (tool == ToolState::Exited) status = reapTool(pid);
    if (outOpen)
      gwReport(GwReportLevel::Major,
               "command '%s' exited, but a process it left behind holds its output: the run ends with the "
               "command's own status and that process is left running",
               prog.c_str());
  }
  if (status != -1 && WIFEXITED(status)) r->exitStatus = WEXITSTATUS(status);
  if (status != -1 && WIFSIGNALED(status)) r->termSignal = WTERMSIG(status);
  // exit status 127 from the child means exec failed.
  if (r->exitStatus == 127 && r->output.empty()) r->started = false;
}

// ---- the background runner's time limit ----
// The runner is the child subreaper of its run: a process that a step
// started and that outlived its parent (in a session of its own, say) is
// handed to the runner, not to init. So every process of the run still
// running is a child of the runner or descends from one, and killing the
// runner's children until it has none ends the whole run. What follows runs
// in a signal handler of a process forked from a threaded one: system calls
// only, no allocation.

// The parent of the process named by the decimal text `pid` (from
// /proc/<pid>/stat), or -1 when it cannot be read.
pid_t parentOf(const char* pid) {
  char path[64] = "/proc/";
  size_t n = 6;
  for (const char* c = pid; *c && n < sizeof(path) - 6; ++c) path[n++] = *c;
  for (const char* c = "/stat"; *c; ++c) path[n++] = *c;
  path[n] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t got = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (got <= 0) return -1;
  buf[got] = '\0';
  // "pid (name) state ppid ...": the name may hold anything, ')' too.
  char* p = nullptr;
  for (char* c = buf; *c; ++c)
    if (*c == ')') p = c;
  if (p == nullptr || p[1] != ' ' || p[2] == '\0' || p[3] != ' ') return -1;
  pid_t ppid = 0;
  for (p += 4; *p >= '0' && *p <= '9'; ++p) ppid = ppid * 10 + (*p - '0');
  return ppid;
}

// Sends SIGKILL to every child of the calling process; false when /proc
// cannot be read.
bool killChildren() {
  const pid_t self = getpid();
  int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  forEachNumberedEntry(dir, [self](long pid, const char* name) {
    if (pid != self && parentOf(name) == self) kill(static_cast<pid_t>(pid), SIGKILL);
  });
  close(dir);
  return true;
}

// At the limit: the runner's children are killed and reaped, round after
// round, until none is left (each round reaches the processes handed to the
// runner by the last); then the run ends with 128 + SIGKILL. Without /proc,
// the run's process group is killed, the runner with it.
// Whether the runner could become the subreaper of its run (a user-mode
// emulator refuses it); set in the runner child before its alarm is armed.
volatile sig_atomic_t gRunnerIsSubreaper = 0;

void endRun(int) {
  constexpr int kRounds = 1000;  // a process that a SIGKILL cannot end for seconds is left
  for (int round = 0; round < kRounds; ++round) {
    if (!killChildren()) kill(0, SIGKILL);
    int st = 0;
    pid_t w;
    while ((w = waitpid(-1, &st, WNOHANG)) > 0) {
    }
    if (w < 0 && errno == ECHILD) break;
    struct timespec ts = {0, 2 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  // Not the subreaper: a process that left the run's line of descent cannot
  // be found from here; the rest of the run's process group ends with the
  // runner, as far as the limit can reach.
  if (!gRunnerIsSubreaper) kill(0, SIGKILL);
  _exit(128 + SIGKILL);
}

// ---- descriptors of a child ----
// A child of the runner holds no descriptor of the program but the ones it
// was given: a descriptor it kept (a listener, a connection, a log) would
// live as long as it, or as a process its steps left behind, and the
// program, or the program started again, could not take its port back. The
// background runner never execs, so close-on-exec does not reach it; an
// exec'd tool would keep any descriptor the program opened without it. The
// child is a fork of a threaded process: system calls only, no allocation.

// Closes the descriptors listed in the open folder `dir` (/proc/self/fd)
// from `from` up, `dir` itself left open; false when the folder cannot be
// read. The folder lists the table by descriptor number, so closing what
// it has already listed leaves the rest of the listing as it was.
bool closeListed(int dir, int from) {
  return forEachNumberedEntry(dir, [dir, from](long fd, const char*) {
    if (fd >= from && fd != dir) close(static_cast<int>(fd));
  });
}

// Closes every descriptor from `from` up: with close_range where the kernel
// has it (checked by calling it), else by the list of /proc/self/fd, else
// by number up to the descriptor limit.
void closeDescriptorsFrom(int from) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0U) == 0) return;
#endif
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    bool listed = closeListed(dir, from);
    close(dir);
    if (listed) return;
  }
  struct rlimit rl;
  rlim_t end = 65536;  // a limit that cannot be read: the usual hard limit
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) end = rl.rlim_cur;
  if (end > (1u << 20)) end = 1u << 20;  // the kernel's own bound of a table
  for (rlim_t fd = static_cast<rlim_t>(from); fd < end; ++fd) close(static_cast<int>(fd));
}

// Makes `fd` the child's standard input, output and error, left open on its
// own only when it is one of them.
void standardFrom(int fd) {
  for (int std = STDIN_FILENO; std <= STDERR_FILENO; ++std) {
    if (fd != std) dup2(fd, std);
    else fcntl(std, F_SETFD, 0);  // a descriptor's own number: dup2 would keep its close-on-exec
  }
}

void resetChildSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    signal(s, SIG_DFL);
  }
}

}  // namespace

std::string gwFindProgram(const std::string& prog) {
  if (prog.empty()) return "";
  if (prog.find('/') != std::string::npos) return access(prog.c_str(), X_OK) == 0 ? prog : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + prog;
    struct stat st;
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

bool gwCommandAllowed(const std::string& prog, std::string* why) {
  if (prog.empty()) {
    if (why) *why = "empty command";
    return false;
  }
  if (gwRoot().empty() || !isGuarded(prog)) return true;
  std::string full = gwFindProgram(prog);
  const std::string& root = gwRoot();
  if (!full.empty()) {
    char real[PATH_MAX];
    char realRoot[PATH_MAX];
    if (realpath(full.c_str(), real) && realpath(root.c_str(), realRoot)) {
      std::string r(real), rr(realRoot);
      if (r.compare(0, rr.size(), rr) == 0 && (r.size() == rr.size() || r[rr.size()] == '/')) return true;
    }
  }
  if (why) *why = "'" + prog + "' has no stand-in under the test root " + root;
  return false;
}

void gwSetCommandHook(GwCommandHook hook) { gHook = std::move(hook); }

void gwSetCommandSignalWatch(GwSignalWatch watch) { gSignalWatch = std::move(watch); }

unsigned gwLimitSeconds(int timeoutMs) {
  if (timeoutMs <= 0) return 0;
  return static_cast<unsigned>(timeoutMs / 1000 + (timeoutMs % 1000 != 0 ? 1 : 0));
}

bool gwRunCommand(const GwArgv& argv, GwCmdResult* res, const GwCmdOptions& opt) {
  GwCmdResult local;
  GwCmdResult* r = res ? res : &local;
  *r = GwCmdResult();
  gwReapBackground();
  if (argv.empty()) return false;
  if (gHook) {
    gHook(argv, opt, r);
    return r->ok();
  }
  std::string why;
  if (!gwCommandAllowed(argv[0], &why)) {
    r->output = why;
    return false;
  }
  CArgv ca(argv);
  CEnv ce(opt.env);
  int pipeFd[2] = {-1, -1};
  if (pipe2(pipeFd, O_CLOEXEC) != 0) return false;
  // The named files may be in a shared folder (/tmp): opened by the
  // shared-folder opener, which never waits on a FIFO there; the output goes
  // only into a file of this user's with one name, truncated only then.
  int inFd = opt.stdinPath.empty() ? open("/dev/null", O_RDONLY | O_CLOEXEC)
                                   : gwOpenShared(opt.stdinPath.c_str(), O_RDONLY, 0, GwSharedNeed::Regular);
  if (inFd < 0 && !opt.stdinPath.empty()) {
    close(pipeFd[0]);
    close(pipeFd[1]);
    r->output = "cannot open " + opt.stdinPath;
    return false;
  }
  int outFile = -1;
  if (!opt.stdoutPath.empty()) {
    outFile = gwOpenShared(opt.stdoutPath.c_str(), O_WRONLY | O_CREAT | (opt.appendStdout ? O_APPEND : O_TRUNC), 0644,
                           GwSharedNeed::Own);
    if (outFile < 0) {
      close(pipeFd[0]);
      close(pipeFd[1]);
      if (inFd >= 0) close(inFd);
      r->output = "cannot open " + opt.stdoutPath;
      return false;
    }
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFd[0]);
    close(pipeFd[1]);
    if (inFd >= 0) close(inFd);
    if (outFile >= 0) close(outFile);
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    resetChildSignals();
    // The three the tool gets are moved above the standard numbers first,
    // so that none is overwritten by another's dup2 (a program started with
    // a standard descriptor closed has them there).
    int in = inFd >= 0 ? fcntl(inFd, F_DUPFD_CLOEXEC, 3) : -1;
    int out = fcntl(outFile >= 0 ? outFile : pipeFd[1], F_DUPFD_CLOEXEC, 3);
    int err = fcntl(pipeFd[1], F_DUPFD_CLOEXEC, 3);
    if (out < 0 || err < 0) _exit(127);
    if (in >= 0) dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // The tool holds its three standard descriptors and nothing else of the
    // program, close-on-exec or not.
    closeDescriptorsFrom(STDERR_FILENO + 1);
    execvpe(ca.ptrs[0], ca.ptrs.data(), ce.ptrs.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(pipeFd[1]);
  if (inFd >= 0) close(inFd);
  if (outFile >= 0) close(outFile);
  r->started = true;
  waitChild(argv[0], opt.timeoutMs, pid, nowMs() + opt.timeoutMs, pipeFd[0], r, opt.maxOutput);
  close(pipeFd[0]);
  return r->ok();
}

pid_t gwRunBackground(const std::vector<GwArgv>& steps, bool stopOnFailure, int timeoutMs) {
  gwReapBackground();
  if (steps.empty()) return -1;
  for (const auto& s : steps) {
    if (s.empty() || !gwCommandAllowed(s[0])) return -1;
  }
  std::vector<CArgv> cargs;
  cargs.reserve(steps.size());
  for (const auto& s : steps) cargs.emplace_back(s);
  CEnv ce;
  const unsigned limitS = gwLimitSeconds(timeoutMs);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The runner child: holds nothing of the program (it lives as long as
    // the last process of the run), and runs each step in turn, in its own
    // process group, as the child subreaper of every process the steps
    // start (see endRun). Its steps get /dev/null as their standard
    // descriptors, and no other.
    closeDescriptorsFrom(STDERR_FILENO + 1);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      standardFrom(devnull);
      if (devnull > STDERR_FILENO) close(devnull);
    } else {
      closeDescriptorsFrom(STDIN_FILENO);  // not even the program's own standard descriptors
    }
    setpgid(0, 0);
    resetChildSignals();
    gRunnerIsSubreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    signal(SIGALRM, endRun);
    alarm(limitS);
    int last = 0;
    for (auto& c : cargs) {
      pid_t step = fork();
      if (step < 0) _exit(126);
      if (step == 0) {
        execvpe(c.ptrs[0], c.ptrs.data(), ce.ptrs.data());
        _exit(127);
      }
      int st = 0;
      while (waitpid(step, &st, 0) < 0 && errno == EINTR) {
      }
      last = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
      if (last != 0 && stopOnFailure) break;
    }
    // A process a step left behind is the run's too: the run ends with the
    // last of them, or at its limit.
    for (;;) {
      int st = 0;
      if (waitpid(-1, &st, 0) < 0 && errno != EINTR) break;
    }
    _exit(last);
  }
  setpgid(pid, pid);
  std::lock_guard<std::mutex> g(gBgMutex);
  gBackground[pid] = true;
  return pid;
}

int gwReapBackground() {
  std::lock_guard<std::mutex> g(gBgMutex);
  for (auto it = gBackground.begin(); it != gBackground.end();) {
    int st = 0;
    int status = -1;
    pid_t w = waitpid(it->first, &st, WNOHANG);
    if (w == it->first)
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    else if (w < 0 && errno == ECHILD)
      status = 255;  // reaped elsewhere
    if (status == -1) {
      ++it;
      continue;
    }
    gBackgroundEnded.emplace_back(it->first, status);
    if (gBackgroundEnded.size() > kEndedKept) gBackgroundEnded.pop_front();
    it = gBackground.erase(it);
  }
  return static_cast<int>(gBackground.size());
}

bool gwWaitBackground(int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  while (gwReapBackground() > 0) {
    if (nowMs() >= deadline) return false;
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

int gwBackgroundStatus(pid_t pid) {
  gwReapBackground();
  std::lock_guard<std::mutex> g(gBgMutex);
  // The latest entry wins when the system has given a pid out again.
  for (auto it = gBackgroundEnded.rbegin(); it != gBackgroundEnded.rend(); ++it)
    if (it->first == pid) return it->second;
  return -1;
}

size_t gwBackgroundRecordSize() {
  std::lock_guard<std::mutex> g(gBgMutex);
  return gBackground.size() + gBackgroundEnded.size();
}

// The signal policy of every program: termination requests clean up and
// exit, fatal faults append a stack report to the crash report file and end
// the process with the signal's default action, a broken pipe is logged once
// and then ignored, and registered signals run their sensors' callbacks.
//
// Handlers only record the signal (atomic flags and one byte on the world's
// self-pipe, which wakes the wait); the loop serves the record at the start
// of its next pass (SkWorld::sServeSignals). The fatal-signal report cannot
// wait for the loop: it uses async-signal-safe calls only (no logger, no
// stdio, no allocation), with every path fixed before the signal arrives.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "containers/GenArray.h"
#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwPath.h"
#include "platform/GwTrustedFile.h"
#include "world/SkWaitMode.h"
#include "world/SkWorld.h"

extern char** environ;

namespace {

constexpr unsigned kPendSensor = 1;   // sOnSignal: run the signal's sensors
constexpr unsigned kPendCleanUp = 2;  // sDoCleanUp: clean-up exit
constexpr unsigned kPendIgnore = 4;   // sDoIgnore: the broken-pipe line
constexpr int kMaxSig = 64;

std::atomic<unsigned> gPending[kMaxSig + 1];
std::atomic<int> gAnyPending{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "signal records must be lock-free");

// Crash report settings, fixed before any fatal signal.
constexpr const char* kStackTool = "/usr/bin/pstack";
constexpr const char* kReportFile = "/tmp/XCRITLOG";
constexpr long kReportLimit = 10000000;
constexpr int kReportTextLen = 2304;   // report text, terminator included
constexpr int kToolLineLen = 1023;     // one line of the tool's output
constexpr int kToolTimeLimitMs = 10000;
char gToolPath[256];
char gReportPath[256];
char gReportOldPath[264];
long gUtcOffset = 0;  // local time - UTC, seconds, when the policy was set

void recordSignal(int sig, unsigned what) {
  if (sig >= 1 && sig <= kMaxSig) gPending[sig].fetch_or(what);
  gAnyPending.store(1);
  int fd = SkWorld::sSigPipe[1];
  if (fd >= 0) {
    char c = static_cast<char>(sig);
    ssize_t r = write(fd, &c, 1);
    (void)r;
  }
}

// ---- async-signal-safe text helpers ----
struct SafeText {
  char* buf;
  int cap;
  int len;
  SafeText(char* b, int c) : buf(b), cap(c), len(0) { buf[0] = '\0'; }
  void add(const char* s) {
    while (s && *s && len < cap - 1) buf[len++] = *s++;
    buf[len] = '\0';
  }
  void addN(const char* s, int n) {
    for (int i = 0; i < n && len < cap - 1; i++) buf[len++] = s[i];
    buf[len] = '\0';
  }
  void addInt(long v, int width = 0) {
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && n < 22);
    while (n < width && n < 22) tmp[n++] = '0';
    if (neg) tmp[n++] = '-';
    while (n > 0 && len < cap - 1) buf[len++] = tmp[--n];
    buf[len] = '\0';
  }
};

void safeWrite(int fd, const char* s, int n) {
  while (n > 0) {
    ssize_t w = write(fd, s, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<int>(w);
  }
}

int64_t monoMs();
void civil(long days, int* month, int* day);
char gLogPath[256];  // the log file, resolved when the policy was set

// Local wall time broken down without the C library's locale and time-zone
// machinery (not async-signal-safe): the offset was taken beforehand.
struct SafeTime {
  int month, day;
  long secs;  // of the day
  long tenthsOfMs;
};
SafeTime safeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long local = static_cast<long>(ts.tv_sec) + gUtcOffset;
  long days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  SafeTime t;
  civil(days, &t.month, &t.day);
  t.secs = secs;
  t.tenthsOfMs = ts.tv_nsec / 100000;  // the first four digits of the microseconds
  return t;
}

void addClock(SafeText* r, const SafeTime& t, const char* sep) {
  r->addInt(t.secs / 3600, 2);
  r->add(sep);
  r->addInt(t.secs % 3600 / 60, 2);
  r->add(sep);
  r->addInt(t.secs % 60, 2);
  r->add(".");
  r->addInt(t.tenthsOfMs, 4);
}

// Opens a file of the crash path for appending (created when missing): not
// through a symbolic link in its place, never waiting on a FIFO or a device
// put there (a crashed process blocked in open would hold its sockets for
// ever), and only a file of this user's with no second name, as another
// user may have given a root-owned file the file's name in a shared folder
// such as /tmp. -1 when refused (nothing is written). gwOpenShared is safe
// in a signal handler.
int openReportFile(const char* path) {
  return gwOpenShared(path, O_WRONLY | O_CREAT | O_APPEND, 0644, GwSharedNeed::Own);
}

// The crash path's CRIT lines cannot go through the logger (it locks and
// allocates); they are written in its line layout ("hh:mm:ss.ffff CRI
// text") straight to its destinations: standard output and the log file.
void critText(const char* text, int len) {
  if (!uLogOn(LOG_CRIT, APP)) return;
  uint32_t lev = logLev.load(std::memory_order_relaxed);
  static char line[kReportTextLen + 128];
  SafeText l(line, sizeof(line));
  addClock(&l, safeNow(), ":");
  l.add(" CRI ");
  l.addN(text, len);
  l.add("\n");
  if (lev & ulog::TTY) safeWrite(1, l.buf, l.len);
  if ((lev & ulog::FILE) && gLogPath[0]) {
    int fd = openReportFile(gLogPath);
    if (fd >= 0) {
      safeWrite(fd, l.buf, l.len);
      close(fd);
    }
  }
}

void critLine(const SafeText& t) { critText(t.buf, t.len); }

void sigLine(const char* head, int sig, const char* tail = nullptr) {
  char b[160];
  SafeText t(b, sizeof(b));
  char name[8];
  SkWorld::sGetSigName(sig, name);
  t.add(head);
  t.add(name);
  t.add("=");
  t.addInt(sig);
  if (tail) t.add(tail);
  critLine(t);
}

int64_t monoMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil(long days, int* month, int* day) {
  days += 719468;
  long era = (days >= 0 ? days : days - 146096) / 146097;
  long doe = days - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

// Runs the stack tool on the own process and appends its output to report,
// each line after nine blanks. Returns 1 when the tool could be started.
int runStackTool(SafeText* report, const char* pidText) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  // A raw clone: no fork handlers of the library run in a signal handler.
  long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    char* argv[] = {gToolPath, const_cast<char*>(pidText), nullptr};
    execve(gToolPath, argv, environ);
    _exit(127);
  }
  close(fds[1]);
  int64_t deadline = monoMs() + kToolTimeLimitMs;
  char line[kToolLineLen + 1];
  int lineLen = 0;
  bool open = true;
  auto flush = [&](bool withFeed) {
    report->add("         ");
    report->addN(line, lineLen);
    if (withFeed) report->add("\n");
    lineLen = 0;
  };
  while (open) {
    int64_t left = deadline - monoMs();
    if (left <= 0) break;
    struct pollfd p = {fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[512];
    ssize_t got = read(fds[0], buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open = false;
      break;
    }
    for (ssize_t i = 0; i < got; i++) {
      line[lineLen++] = buf[i];
      if (buf[i] == '\n') {
        lineLen--;
        flush(true);
      } else if (lineLen == kToolLineLen) {
        flush(false);
      }
    }
  }
  if (lineLen > 0) flush(false);
  close(fds[0]);
  int status = 0;
  while (true) {
    pid_t w = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (w == static_cast<pid_t>(pid) || (w < 0 && errno != EINTR)) break;
    if (monoMs() >= deadline) {
      kill(static_cast<pid_t>(pid), SIGKILL);
      waitpid(static_cast<pid_t>(pid), &status, 0);
      break;
    }
    struct timespec nap = {0, 10000000};
    nanosleep(&nap, nullptr);
  }
  return 1;
}

void writeReport(const SafeText& report) {
  SafeTime now = safeNow();
  static char rec[kReportTextLen + 64];
  SafeText r(rec, sizeof(rec));
  r.addInt(now.month, 2);
  r.addInt(now.day, 2);
  r.add("_");
  addClock(&r, now, ":");
  r.add("\n");
  r.add(report.buf);
  r.add("\n");

  // The size-limited append of the report file: a file beyond the limit is
  // moved to "<file>.old" first; links are not followed, and a file another
  // user may have named is refused.
  struct stat st;
  if (gReportPath[0] && stat(gReportPath, &st) == 0 && st.st_size > kReportLimit) rename(gReportPath, gReportOldPath);
  int fd = gReportPath[0] ? openReportFile(gReportPath) : -1;
  if (fd < 0) {
    char b[320];
    SafeText t(b, sizeof(b));
    t.add("SkWorld::sMakeCore file access error [");
    t.add(gReportPath);
    t.add("]");
    critLine(t);
    return;
  }
  safeWrite(fd, r.buf, r.len);
  close(fd);
}

const char* const kSigNames[] = {
    nullptr, "HUP",  "INT",  "QUIT", "ILL",  "TRAP", "ABRT", "BUS",  "FPE",  "KILL",   "USR1",
    "SEGV",  "USR2", "PIPE", "ALRM", "TERM", nullptr, "CHLD", "CONT", "STOP", nullptr, "TTIN",
    "TTOU",  "URG",  "XCPU", nullptr, "VTALRM", "PROF", "WINCH", "IO", "PWR", "SYS"};

void copyPath(char* dst, size_t cap, const std::string& src) {
  if (src.size() >= cap) {
    dst[0] = '\0';  // a path that does not fit is no path
    return;
  }
  std::memcpy(dst, src.c_str(), src.size() + 1);
}

// Puts the signal's default action back, unblocks it and raises it again
// (safe inside a handler).
void raiseWithDefault(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
}

// The handler cannot take a name of its files back from another user who
// made it first (a rename and a new file are no work for a crashed process),
// so it is done here, where the process starts: whatever entry stands at the
// report's or the log's name but a regular file of its own with one name
// (another user's file, a link, a folder, a FIFO, a name of another file)
// is moved aside with one line (gwOpenSharedTakingBack, as root only), and
// the handler then finds a file of its own. Nothing is made where no entry
// stands.
void takeBackName(const char* path, const char* what) {
  struct stat st;
  if (!path[0] || gwEffectiveUid() != 0 || ::lstat(path, &st) != 0 ||
      (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == gwEffectiveUid()))
    return;
  std::string told;
  int fd = gwOpenSharedTakingBack(path, O_WRONLY | O_CREAT | O_APPEND, 0644, nullptr, &told);
  if (fd >= 0) ::close(fd);
  if (!told.empty()) ULOG(LOG_MAJ, LIBSK, "[SkWorld] %s: %s", what, told.c_str());
}

}  // namespace

// Fixes the crash report's paths and the local-time offset; called by init
// and whenever the fatal-signal handler is installed.
void skWorldPrepareCrashReport() {
  copyPath(gToolPath, sizeof(gToolPath), gwPath(kStackTool));
  copyPath(gReportPath, sizeof(gReportPath), gwPath(kReportFile));
  if (gReportPath[0])
    copyPath(gReportOldPath, sizeof(gReportOldPath), std::string(gReportPath) + ".old");
  else
    gReportOldPath[0] = '\0';
  copyPath(gLogPath, sizeof(gLogPath), uLogSysPath(destFile));
  gwEffectiveUid();  // the owner the report's files must have, read now
  takeBackName(gReportPath, "crash report");
  takeBackName(gLogPath, "log");
  time_t t = time(nullptr);
  struct tm lt;
  gUtcOffset = localtime_r(&t, &lt) ? lt.tm_gmtoff : 0;
}

void SkWorld::sGetSigName(int sig, char* buf) {
  const char* name = nullptr;
  if (sig >= 0 && sig < static_cast<int>(sizeof(kSigNames) / sizeof(kSigNames[0]))) name = kSigNames[sig];
  if (!name) name = "UNKNOWN";
  std::snprintf(buf, 8, "%s", name);  // names are cut to seven characters
}

void SkWorld::useDefaultSignalHandler(int sig) {
  switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGTERM:
    case SIGKILL:  // refused by the system; nothing changes
      signal(sig, SkWorld::sDoCleanUp);
      break;
    case SIGQUIT:
    case SIGILL:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGSYS:
      skWorldPrepareCrashReport();
      signal(sig, SkWorld::sMakeCore);
      break;
    case SIGPIPE:
      signal(sig, SkWorld::sDoIgnore);
      break;
    case SIGTRAP:
    case SIGALRM:
    case SIGCHLD:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGVTALRM:
    case SIGPROF:
    case SIGWINCH:
    case SIGIO:
    case SIGPWR:
      signal(sig, SIG_DFL);
      break;
    default:
      ULOG(LOG_DEB0, LIBSK, "SkWorld::useDefaultSignalHandler Unregister signal(%d)", sig);
      break;
  }
}

void SkWorld::sOnSignal(int sig) {
  int saved = errno;
  sSigCaught = 1;
  sCaughtSigNo = sig;
  recordSignal(sig, kPendSensor);
  errno = saved;
}

void SkWorld::sDoCleanUp(int sig) {
  int saved = errno;
  // A second termination request before the loop served the first one (the
  // loop is held up): end now, with the same status.
  if (sig >= 1 && sig <= kMaxSig && (gPending[sig].load() & kPendCleanUp)) _exit(0);
  recordSignal(sig, kPendCleanUp);
  errno = saved;
}

void SkWorld::sDoIgnore(int sig) {
  int saved = errno;
  signal(sig, SIG_IGN);
  recordSignal(sig, kPendIgnore);
  errno = saved;
}

void SkWorld::sServeSignals() {
  if (!gAnyPending.exchange(0)) return;
  int cleanUpSig = 0;
  for (int sig = 1; sig <= kMaxSig; sig++) {
    unsigned what = gPending[sig].exchange(0);
    if (!what) continue;
    char name[8];
    sGetSigName(sig, name);
    if (what & kPendIgnore) ULOG(LOG_CRIT, APP, "SkWorld::sDoIgnore Caught Signal %s=%d", name, sig);
    if ((what & kPendSensor) && sSigArray) {
      for (uint32_t i = 0; sSigArray && i < sSigArray->mGetScanEnd(); i++) {
        if (!sSigArray->mIsUsed(i)) continue;
        SkSensorSig* s = &sSigArray->mSlot(i)->element;
        if (s->mSigNo != sig) continue;
        ULOG(LOG_INFO, LIBSK, "SIG[%x] Inv[%d]", skAddr32(s), sInvCount++);
        if (s->mCallback) s->mCallback(s);
      }
    }
    if ((what & kPendCleanUp) && !cleanUpSig) cleanUpSig = sig;
  }
  if (!cleanUpSig) return;
  char name[8];
  sGetSigName(cleanUpSig, name);
  ULOG(LOG_CRIT, APP, "SkWorld::sDoCleanUp Caught Signal %s=%d", name, cleanUpSig);
  for (int p = 0; p < 2; p++) {
    for (uint32_t i = 0; sRdFdArray[p] && i < sRdFdArray[p]->mGetScanEnd(); i++) {
      if (!sRdFdArray[p]->mIsUsed(i)) continue;
      SkSensorRdFd* s = &sRdFdArray[p]->mSlot(i)->element;
      if (s->mCleanup) s->mCleanup(s);
    }
  }
  for (int p = 0; p < 2; p++) {
    for (uint32_t i = 0; sWrFdArray[p] && i < sWrFdArray[p]->mGetScanEnd(); i++) {
      if (!sWrFdArray[p]->mIsUsed(i)) continue;
      SkSensorWrFd* s = &sWrFdArray[p]->mSlot(i)->element;
      if (s->mCleanup) s->mCleanup(s);
    }
  }
  exit(0);
}

void SkWorld::sMakeCore(int sig) {
  // A fault inside the report itself (or a second fatal signal meanwhile)
  // ends the process at once with that signal's default action.
  static std::atomic<int> inReport{0};
  if (inReport.exchange(1)) {
    raiseWithDefault(sig);
    return;
  }
  sigLine("SkWorld::sMakeCore Caught Signal ", sig);
  static char reportBuf[kReportTextLen];
  SafeText report(reportBuf, sizeof(reportBuf));
  char pidText[24];
  SafeText pid(pidText, sizeof(pidText));
  pid.addInt(static_cast<long>(getpid()));
  char cmd[300];
  SafeText command(cmd, sizeof(cmd));
  command.add(gToolPath);
  command.add(" ");
  command.add(pidText);

  if (!gToolPath[0] || access(gToolPath, R_OK) != 0) {
    int e = gToolPath[0] ? errno : ENOENT;
    char b[360];
    SafeText t(b, sizeof(b));
    t.add("SkWorld::sMakeCore [");
    t.add(gToolPath);
    if (e == ENOENT) {
      t.add("] file not find");
    } else {
      t.add("] file access error ");
      t.addInt(e);
    }
    critLine(t);
  } else if (!runStackTool(&report, pidText)) {
    char b[360];
    SafeText t(b, sizeof(b));
    t.add("SkWorld::sMakeCore not available [");
    t.add(cmd);
    t.add("]");
    critLine(t);
  } else {
    char b[360];
    SafeText t(b, sizeof(b));
    t.add("SkWorld::sMakeCore available [");
    t.add(cmd);
    t.add("]");
    critLine(t);
    static char text[kReportTextLen + 2];
    SafeText t2(text, sizeof(text));
    t2.add("\n");
    t2.add(report.buf);
    critLine(t2);
    writeReport(report);
  }

  sigLine("SkWorld::sMakeCore set SIG_DFL for Signal ", sig);
  raiseWithDefault(sig);
}

SkStackTrace* SkStackTrace::create(int argc, char** argv) {
  SkStackTrace* rec = new (std::nothrow) SkStackTrace();
  if (!rec) return nullptr;
  rec->mExecPath[0] = '\0';
  if (argc > 0 && argv && argv[0] && argv[0][0]) {
    size_t len = std::strlen(argv[0]);
    if (argv[0][0] == '/') {
      if (len < sizeof(rec->mExecPath)) std::memcpy(rec->mExecPath, argv[0], len + 1);
    } else {
      char cwd[kPathLen];
      if (getcwd(cwd, sizeof(cwd))) {
        size_t need = std::strlen(cwd) + 1 + len;
        // A path that does not fit is refused rather than cut.
        if (need < sizeof(rec->mExecPath)) {
          size_t c = std::strlen(cwd);
          std::memcpy(rec->mExecPath, cwd, c);
          rec->mExecPath[c] = '/';
          std::memcpy(rec->mExecPath + c + 1, argv[0], len + 1);
        }
      }
    }
  }
  if (!rec->mExecPath[0]) {
    delete rec;
    return nullptr;
  }
  ULOG(LOG_CRIT, APP, "SkStackTrace::create: initialize OK! exec[%s]", rec->mExecPath);
  return rec;
}

SkStackTrace* skStackTrace(int argc, char** argv) {
  static SkStackTrace* holder = nullptr;
  static std::once_flag once;
  std::call_once(once, [&] { holder = SkStackTrace::create(argc, argv); });
  if (!holder) {
    ULOG(LOG_CRIT, APP, "skStackTrace: argc & argv should be given at first time");
    return nullptr;
  }
  ULOG(LOG_DEB0, APP, "skStackTrace: stkTrc&=0x%08x stkTrc=0x%08x", skAddr32(&holder), skAddr32(holder));
  return holder;
}

// The log writer: one time-stamped line per call, to the log file, standard
// output and the UDP log collector.
#include "log/ULog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "log/ULogLimit.h"
#include "log/ULogState.h"
#include "platform/GwClock.h"
#include "platform/GwTerm.h"
#include "platform/GwTrustedFile.h"

std::atomic<uint32_t> logLev{0};
std::atomic<uint32_t> procMask{0xffffffffu};

char blkName[kULogBlkNameLen] = "";
int32_t instId = 0;
char destFile[kULogPathLen] = "./temp.log";
char destDir[kULogPathLen] = "./";
char destBase[kULogPathLen] = "temp.log";
char archivePath[kULogPathLen] = "/GW/log/";
int32_t logSize = 4000000;
int32_t gzBudget = 1000000;
int32_t oldCount = 1;
int32_t logSeqNo = 0;
int logOnceFd = -1;
char destAddr[kULogPathLen] = "";
int32_t destPort = 0;
int logNetSock = 0;

std::recursive_mutex& uLogMutex() {
  static std::recursive_mutex m;
  return m;
}

namespace {

// The text of a line may take at most this many bytes of the record minus
// what the record already holds.
constexpr int kTextBound = kULogBufLen - 4;

const char* levelName(uint32_t level) {
  switch (level) {
    case LOG_INFO: return "INF";
    case LOG_WARN: return "WAR";
    case LOG_MIN: return "MIN";
    case LOG_MAJ: return "MAJ";
    case LOG_CRIT: return "CRI";
    case LOG_DEB0: return "DB0";
    case LOG_DEB1: return "DB1";
    case LOG_DEB2: return "DB2";
    case LOG_DEB3: return "DB3";
    case LOG_MSGHD: return "MHD";
    case LOG_MSGBD: return "MBD";
    default: return "???";
  }
}

// One record buffer per thread; a call made from inside another (a failed
// datagram send logs its failure) gets a buffer of its own, because the outer
// record is still in use.
class RecordBuf {
 public:
  RecordBuf() {
    if (depth_++ == 0) {
      buf_ = top_;
    } else {
      heap_.reset(new char[kULogBufLen]);
      buf_ = heap_.get();
    }
  }
  ~RecordBuf() { --depth_; }
  RecordBuf(const RecordBuf&) = delete;
  RecordBuf& operator=(const RecordBuf&) = delete;
  char* get() { return buf_; }

 private:
  static thread_local char top_[kULogBufLen];
  static thread_local int depth_;
  std::unique_ptr<char[]> heap_;
  char* buf_;
};
thread_local char RecordBuf::top_[kULogBufLen];
thread_local int RecordBuf::depth_ = 0;

// Two decimal digits of 0..99 (a value out of range is reduced to it).
int putTwoDigits(char* rec, int pos, int v) {
  if (v < 0) v = -v;
  v %= 100;
  rec[pos] = static_cast<char>('0' + v / 10);
  rec[pos + 1] = static_cast<char>('0' + v % 10);
  return pos + 2;
}

void fillNameField(char* rec) {
  // Formed whole, then cut to 79 characters; byte 79 is always NUL.
  char name[kULogBlkNameLen + 32];
  int n = std::snprintf(name, sizeof name, "log/%s%d.netlog", blkName, instId);
  if (n < 0) n = 0;
  size_t len = std::min(static_cast<size_t>(n), std::min(sizeof name - 1, static_cast<size_t>(kULogNameField - 1)));
  std::memset(rec, 0, kULogNameField);
  std::memcpy(rec, name, len);
}

// A symbolic link in the log's place is not followed, a FIFO or a device
// there cannot block the open, and a file another user may have named (a
// second name of another file, a file of another owner) is refused (errno
// EPERM): a root process would otherwise append to whatever file the name
// is given. *st receives the file's status (its size for the rotation).
// The descriptor stays non-blocking: it only ever writes to the regular
// file it was checked to be, where O_NONBLOCK has no effect, and a line
// opened for itself costs no fcntl.
// Whatever else holds the name (another user's file, a link, a folder, a
// FIFO, a name of another file) is taken back when this process runs as
// root (gwOpenSharedTakingBack: moved aside to a name with a random part);
// the line saying so waits in *told for the writer to write it after the
// line of this call. A take-back that failed (no aside name free, the name
// taken again at each move) is told once: it is tried again on each line,
// and another user could otherwise have that line written on every one.
bool takeBackFailureTold = false;  // under uLogMutex

int openLogFd(struct stat* st, std::string* told) {
  std::string path = uLogSysPath(destFile);
  std::string said;
  int fd = gwOpenSharedTakingBack(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0777, st, &said);
  if (!said.empty() && (fd >= 0 || !takeBackFailureTold)) {
    if (fd < 0) takeBackFailureTold = true;
    *told = said;
  }
  return fd;
}

void reportOpenFail(const char* file, int line, int err) {
  if (gwStdoutIsTerminal())
    std::printf("[uLogGen] (%s, %d) open() fail::errno=%d(%s)\n", file, line, err, std::strerror(err));
}

// Rotation by renames only: destFile -> .old -> .old.2 ... -> .old.<oldCount>,
// each step only a file of our own moved onto a name taken back from
// another user (uLogShiftOwn); the take-back lines go to *told.
int rotateByRename(std::string* told) {
  std::string base = uLogSysPath(destFile);
  for (int e = oldCount; e >= 1; --e) {
    std::string target = e == 1 ? base + ".old" : base + ".old." + std::to_string(e);
    std::string source = e == 1 ? base : e == 2 ? base + ".old" : base + ".old." + std::to_string(e - 1);
    if (!uLogShiftOwn(source, target, told)) return 0;
  }
  return 1;
}

// A rotation that failed (a folder or a file another user put at a name it
// moves to, a full disk) never stops the log: the line goes into the file as
// it is, past its size, and the rotation is tried again only once that same
// file has grown by another logSize (each try shifts the older generations,
// so a try on every line would wear them away). The failure is told once,
// until a rotation works again.
struct RotationHold {
  bool held = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t retryAbove = 0;  // the size past which the held file is tried again
  int err = 0;           // what the failed step answered
  bool told = false;
};
RotationHold rotationHold;  // under uLogMutex

// Whether the file of st is due to be rotated. A hold ends with its file:
// another file at the log's name (rotated by someone else, another log
// named) starts afresh.
bool rotationDue(const struct stat& st) {
  RotationHold& h = rotationHold;
  if (h.held && h.dev == st.st_dev && h.ino == st.st_ino) return st.st_size > h.retryAbove;
  if (h.held) h = RotationHold();
  return st.st_size > logSize;
}

// Step 2 of the writer: obtain the file descriptor for this line, rotating a
// file that has grown past logSize. Sets *rotateFailed when a rotation step
// failed (the line then goes into the file as it is); returns the descriptor
// or -1. *rotTold receives what the rotation took back from another user.
int fileStep(bool oldVariant, bool* rotateFailed, std::string* told, std::string* rotTold) {
  // At most one rotation per line: a fresh file is used whatever its size
  // (a threshold below 0 would otherwise rotate forever).
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool once = logLev.load() & ulog::ONCEOPEN;
    int fd;
    // The status of the open serves the size check of a file opened for
    // this line; a kept descriptor's file may have grown since.
    struct stat st;
    bool haveStat = false;
    if (once) {
      if (logOnceFd == -1) {
        logOnceFd = openLogFd(&st, told);
        if (logOnceFd < 0) reportOpenFail(__FILE__, __LINE__, errno);
        haveStat = logOnceFd >= 0;
      }
      fd = logOnceFd;
    } else {
      fd = openLogFd(&st, told);
      haveStat = true;
    }
    if (fd < 0) {
      int err = errno;
      if (once) logOnceFd = -1;
      else reportOpenFail(__FILE__, __LINE__, err);
      return -1;
    }
    if (attempt > 0 || (!haveStat && ::fstat(fd, &st) != 0) || !rotationDue(st)) return fd;
    ::close(fd);
    if (fd == logOnceFd) logOnceFd = -1;
    errno = 0;
    if (oldVariant ? rotateByRename(rotTold) : uLogRotate(rotTold)) {
      rotationHold = RotationHold();
      continue;
    }
    // Written on into the same file, opened again below.
    *rotateFailed = true;
    RotationHold& h = rotationHold;
    h.err = errno;
    h.held = true;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    h.retryAbove = st.st_size + std::max<int32_t>(logSize, 0);
  }
  return -1;
}

int writeLine(bool oldVariant, uint32_t level, const char* format, va_list ap);

// A line of the writer's own, through the same steps as any line; the
// lines it would cause in turn are not written (no line of the writer's own
// comes of another).
bool inOwnLine = false;  // under uLogMutex

void writeOwnLine(bool oldVariant, uint32_t level, const char* format, ...) {
  if (inOwnLine || !(logLev.load() & level)) return;
  inOwnLine = true;
  va_list ap;
  va_start(ap, format);
  writeLine(oldVariant, level, format, ap);
  va_end(ap);
  inOwnLine = false;
}

// The take-back's lines pass a limit of their own site: another user who
// links each new log file, or puts an entry at its name again after each
// take-back, would otherwise have one written for every line. As a site
// limit does (log/ULogLimit.h), the first kULogLimitSiteBurst of an
// interval of kULogLimitIntervalMs are written and the later ones counted;
// the count is told by the first line after the interval. It is kept here,
// under uLogMutex, because the limiters' own lock is held while their count
// lines pass through this writer, which therefore cannot take it.
struct TakeBackLimit {
  bool started = false;
  int64_t beginMs = 0;
  uint32_t printed = 0;
  uint32_t missed = 0;
};
TakeBackLimit takeBackLimit;  // under uLogMutex

void tellTakeBack(bool oldVariant, const std::string& told, const struct timeval& tv) {
  if (inOwnLine || !(logLev.load() & LOG_MAJ)) return;
  TakeBackLimit& l = takeBackLimit;
  const int64_t now = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  if (l.started && (now < l.beginMs || now - l.beginMs >= kULogLimitIntervalMs)) {
    if (l.missed > 0)
      writeOwnLine(oldVariant, LOG_MAJ, "[uLogGen] log names taken back: %u log lines suppressed in %lld s", l.missed,
                   static_cast<long long>(now > l.beginMs ? (now - l.beginMs) / 1000 : 0));
    l = TakeBackLimit();
  }
  if (told.empty()) return;
  if (!l.started) {
    l.started = true;
    l.beginMs = now;
  }
  if (l.printed >= kULogLimitSiteBurst) {
    ++l.missed;
    return;
  }
  ++l.printed;
  writeOwnLine(oldVariant, LOG_MAJ, "[uLogGen] %s", told.c_str());
}

int writeLine(bool oldVariant, uint32_t level, const char* format, va_list ap) {
  std::lock_guard<std::recursive_mutex> lock(uLogMutex());
  RecordBuf rb;
  char* rec = rb.get();

  uint32_t lev = logLev.load();
  bool rotateFailed = false;
  std::string told;     // a name taken back from another user, said after the line
  std::string rotTold;  // the rotation's names taken back, said after it
  int fd = -1;
  if (lev & ulog::FILE) fd = fileStep(oldVariant, &rotateFailed, &told, &rotTold);
  lev = logLev.load();

  int pos = kULogNameField;
  struct timeval tv;
  gwGetTimeOfDay(&tv);
  if (lev & ulog::SEQNO) {
    ++logSeqNo;
    if (!oldVariant) pos += std::snprintf(rec + pos, 32, "[%d] ", logSeqNo);
  }
  if (!oldVariant) {
    struct tm tmv;
    long usec = 0;
    uLogLocalTime(tv, &tmv, &usec);
    if (lev & ulog::YEAR) pos += std::snprintf(rec + pos, 16, "%04d", tmv.tm_year + 1900);
    if (lev & ulog::DATE) {
      pos = putTwoDigits(rec, pos, tmv.tm_mon + 1);
      pos = putTwoDigits(rec, pos, tmv.tm_mday);
      rec[pos++] = ' ';
    }
    // "%02d:%02d:%02d.%04ld %3s ", made digit by digit: every line has it.
    pos = putTwoDigits(rec, pos, tmv.tm_hour);
    rec[pos++] = ':';
    pos = putTwoDigits(rec, pos, tmv.tm_min);
    rec[pos++] = ':';
    pos = putTwoDigits(rec, pos, tmv.tm_sec);
    rec[pos++] = '.';
    long frac = usec / 100;  // 0..9999
    pos = putTwoDigits(rec, pos, static_cast<int>(frac / 100));
    pos = putTwoDigits(rec, pos, static_cast<int>(frac % 100));
    rec[pos++] = ' ';
    std::memcpy(rec + pos, levelName(level), 3);  // every name has three letters
    pos += 3;
    rec[pos++] = ' ';
  }
  if (level == LOG_MSGHD) {
    pos += std::snprintf(rec + pos, 64, "Msg header will be displayed !!");
  } else if (level == LOG_MSGBD) {
    pos += std::snprintf(rec + pos, 64, "Msg body will be displayed !!");
  } else {
    pos = uLogAppendText(rec, pos, format, ap);
  }
  rec[pos++] = '\n';

  if (lev & ulog::TTY) std::fwrite(rec + kULogNameField, 1, static_cast<size_t>(pos - kULogNameField), stdout);
  if (fd >= 0) {
    ssize_t w = ::write(fd, rec + kULogNameField, static_cast<size_t>(pos - kULogNameField));
    (void)w;  // a failed file write is not detected
    if (fd != logOnceFd) ::close(fd);
  }
  if (logNetSock > 0) {
    // The name field is the datagram's alone: made only when one is sent.
    fillNameField(rec);
    uLogNetSend(logNetSock, rec, pos);
  }
  if (!rotTold.empty()) writeOwnLine(oldVariant, LOG_MAJ, "[uLogRotate] %s", rotTold.c_str());
  if (!told.empty() || takeBackLimit.missed > 0) tellTakeBack(oldVariant, told, tv);
  if (rotateFailed && !rotationHold.told) {
    rotationHold.told = true;
    writeOwnLine(oldVariant, LOG_MAJ, "[uLogGen] rotation of %s failed (%s): the log goes on past its size",
                 uLogSysPath(destFile).c_str(),
                 rotationHold.err ? std::strerror(rotationHold.err) : "a step of it could not be made");
  }
  return rotateFailed ? 0 : 1;
}

}  // namespace

int uLogAppendText(char* rec, int pos, const char* format, va_list ap) {
  int room = kTextBound - pos;
  if (room <= 0) return pos;
  int n = std::vsnprintf(rec + pos, static_cast<size_t>(room) + 1, format, ap);
  if (n < 0) return pos;
  return pos + (n > room ? room : n);
}

void uLogLocalTime(const struct timeval& tv, struct tm* out, long* usec) {
  time_t secs = tv.tv_sec;
  std::memset(out, 0, sizeof *out);
  localtime_r(&secs, out);
  *usec = tv.tv_usec % 1000000;
  if (*usec < 0) *usec += 1000000;
}

int uLogGen(uint32_t level, const char* /*file*/, int /*line*/, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = writeLine(false, level, format, ap);
  va_end(ap);
  return rc;
}

int uLogGenOld(uint32_t level, const char* /*file*/, int /*line*/, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = writeLine(true, level, format, ap);
  va_end(ap);
  return rc;
}

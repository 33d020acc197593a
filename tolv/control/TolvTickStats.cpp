#include "control/TolvTickStats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/ULog.h"
#include "platform/GwNoLinkDir.h"
#include "platform/GwClock.h"
#include "transport/SkPTm.h"

struct TolvTickStats {
  std::string path;
  std::vector<int64_t> late;       // ns each tick ran after its due time, since the last summary
  std::vector<int64_t> intervals;  // ns from the tick before, since the last summary
  int64_t last = -1;               // time of the last tick, ns
  bool toldNoDue = false;          // the tick without a due time was logged
};

TolvTickStats* TolvTickStatsOn = nullptr;

namespace {
constexpr size_t kMaxTicks = 1u << 20;  // about three hours of ticks between two summaries
constexpr int64_t kOverNs = 100000;     // late_over100us_n counts the ticks later than this

int64_t tvNs(const struct timeval& tv) { return (int64_t)tv.tv_sec * 1000000000 + (int64_t)tv.tv_usec * 1000; }

// The ns value at the share num/den of sorted figures (0 when none).
int64_t at(const std::vector<int64_t>& sorted, size_t num, size_t den) {
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * num / den)];
}
// Writes the record into its folder by descriptor: the folder is opened
// without following a link in any component of its path (one in a shared
// folder above it would lead anywhere) and taken only when it is root's or this
// user's and nobody else may write in it, so that nobody else can put a
// link or a second name there, nor swap the folder. A temporary file of a
// new name, made by this call alone, is then renamed over the record.
// False with *why set when the record is refused or cannot be written.
bool writeRecord(const std::string& path, const char* text, size_t len, std::string* why) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    *why = "not a file name";
    return false;
  }
  int dfd = gwOpenDirNoLinks(dir.c_str());
  if (dfd < 0) {
    *why = errno == ELOOP || errno == ENOTDIR ? "a link or no folder in its folder's path" : std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(dfd, &st) != 0) {
    *why = std::strerror(errno);
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *why = "its folder is owned by uid " + std::to_string(st.st_uid);
  } else if ((st.st_mode & 022) != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "its folder of mode %04o may be written by others",
                  static_cast<unsigned>(st.st_mode & 07777));
    *why = buf;
  }
  if (!why->empty()) {
    ::close(dfd);
    return false;
  }
  static unsigned serial = 0;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = name + "." + std::to_string(::getpid()) + "." + std::to_string(++serial);
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0 && ::write(fd, text, len) == static_cast<ssize_t>(len);
  if (!ok) *why = std::strerror(errno);
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    *why = std::strerror(errno);
  }
  if (ok && ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    ok = false;
    *why = std::strerror(errno);
  }
  if (!ok && fd >= 0) ::unlinkat(dfd, tmp.c_str(), 0);
  ::close(dfd);
  return ok;
}

}  // namespace

void TolvTickStatsInit() {
  const char* path = std::getenv("GW_TOLV_TICK_STATS");
  if (path == nullptr || *path == '\0' || TolvTickStatsOn != nullptr) return;
  TolvTickStatsOn = new TolvTickStats();
  TolvTickStatsOn->path = path;
  TolvTickStatsOn->late.reserve(4096);
  TolvTickStatsOn->intervals.reserve(4096);
  ULOG(LOG_INFO, APP, "10 ms tick statistics on: %s", path);
}

void TolvTickStatsNote(const struct timeval& due) {
  TolvTickStats& s = *TolvTickStatsOn;
  struct timeval tv;
  gwGetTimeOfDay(&tv);
  const int64_t now = tvNs(tv);
  if (s.late.size() >= kMaxTicks) return;
  // A clock that went back makes no tick early: it counts as on time.
  s.late.push_back(std::max<int64_t>(0, now - tvNs(due)));
  if (s.last >= 0) s.intervals.push_back(std::max<int64_t>(0, now - s.last));
  s.last = now;
}

void TolvTickStatsMark(const SkPTmInfo* info) {
  struct timeval due;
  if (skPTmStepDue(info, &due)) {
    TolvTickStatsNote(due);
  } else if (!TolvTickStatsOn->toldNoDue) {
    TolvTickStatsOn->toldNoDue = true;
    ULOG(LOG_MIN, APP, "10 ms tick statistics: a tick without the due time of its step is not counted");
  }
}

int TolvTickStatsReport() {
  if (TolvTickStatsOn == nullptr) return 0;
  TolvTickStats& s = *TolvTickStatsOn;
  std::sort(s.late.begin(), s.late.end());
  const size_t over = static_cast<size_t>(s.late.end() - std::upper_bound(s.late.begin(), s.late.end(), kOverNs));
  int64_t ivMin = s.intervals.empty() ? 0 : *std::min_element(s.intervals.begin(), s.intervals.end());
  int64_t ivMax = s.intervals.empty() ? 0 : *std::max_element(s.intervals.begin(), s.intervals.end());
  char text[320];
  int n = std::snprintf(text, sizeof text,
                        "n %zu\nlate_p50_ns %lld\nlate_p99_ns %lld\nlate_max_ns %lld\niv_min_ns %lld\niv_max_ns %lld\n"
                        "late_over100us_n %zu\n",
                        s.late.size(), (long long)at(s.late, 1, 2), (long long)at(s.late, 99, 100),
                        (long long)(s.late.empty() ? 0 : s.late.back()), (long long)ivMin, (long long)ivMax, over);
  s.late.clear();
  s.intervals.clear();
  std::string why;
  if (!writeRecord(s.path, text, static_cast<size_t>(n), &why)) {
    ULOG(LOG_MIN, APP, "10 ms tick statistics: cannot write %s: %s", s.path.c_str(), why.c_str());
    return 0;
  }
  return 1;
}

void TolvTickStatsEnd() {
  delete TolvTickStatsOn;
  TolvTickStatsOn = nullptr;
}

#include "control/TolvTickStats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/ULog.h"

struct TolvTickStats {
  std::string path;
  std::vector<int64_t> intervals;  // ns, since the last summary
  int64_t last = -1;               // time of the last tick, ns
};

TolvTickStats* TolvTickStatsOn = nullptr;

namespace {
constexpr int64_t kPeriodNs = 10000000;
constexpr size_t kMaxIntervals = 1u << 20;  // about three hours of ticks between two summaries

int64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}
}  // namespace

void TolvTickStatsInit() {
  const char* path = std::getenv("GW_TOLV_TICK_STATS");
  if (path == nullptr || *path == '\0' || TolvTickStatsOn != nullptr) return;
  TolvTickStatsOn = new TolvTickStats();
  TolvTickStatsOn->path = path;
  TolvTickStatsOn->intervals.reserve(4096);
  ULOG(LOG_INFO, APP, "10 ms tick statistics on: %s", path);
}

void TolvTickStatsNote() {
  TolvTickStats& s = *TolvTickStatsOn;
  int64_t now = nowNs();
  if (s.last >= 0 && s.intervals.size() < kMaxIntervals) s.intervals.push_back(now - s.last);
  s.last = now;
}

int TolvTickStatsReport() {
  if (TolvTickStatsOn == nullptr) return 0;
  TolvTickStats& s = *TolvTickStatsOn;
  std::vector<int64_t> late;
  late.reserve(s.intervals.size());
  for (int64_t v : s.intervals) late.push_back(v > kPeriodNs ? v - kPeriodNs : kPeriodNs - v);
  std::sort(late.begin(), late.end());
  auto at = [&late](size_t num, size_t den) {
    return late.empty() ? 0 : late[std::min(late.size() - 1, late.size() * num / den)];
  };
  int64_t ivMin = s.intervals.empty() ? 0 : *std::min_element(s.intervals.begin(), s.intervals.end());
  int64_t ivMax = s.intervals.empty() ? 0 : *std::max_element(s.intervals.begin(), s.intervals.end());
  char text[256];
  int n = std::snprintf(text, sizeof text,
                        "n %zu\nlate_p50_ns %lld\nlate_p99_ns %lld\nlate_max_ns %lld\niv_min_ns %lld\niv_max_ns %lld\n",
                        late.size(), (long long)at(1, 2), (long long)at(99, 100),
                        (long long)(late.empty() ? 0 : late.back()), (long long)ivMin, (long long)ivMax);
  s.intervals.clear();
  // A temporary file of a new name beside the record, made by this call
  // alone: a file or a link that another user put in the folder is never
  // written through.
  std::string tmp = s.path + ".XXXXXX";
  int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
  bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0 && ::write(fd, text, (size_t)n) == n;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  ok = ok && ::rename(tmp.c_str(), s.path.c_str()) == 0;
  if (!ok && fd >= 0) ::unlink(tmp.c_str());
  if (!ok) {
    ULOG(LOG_MIN, APP, "10 ms tick statistics: cannot write %s", s.path.c_str());
    return 0;
  }
  return 1;
}

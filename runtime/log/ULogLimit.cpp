#include "log/ULogLimit.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/GwClock.h"

namespace {

int64_t nowMs() {
  struct timeval tv;
  gwGetTimeOfDay(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Every limiter's state, the list of limiters with a count not yet told
// and the sites are under this lock; made once and never destroyed, so a
// line logged while the process ends still finds them.
std::mutex& lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<ULogLimit*>& listed() {
  static auto* v = new std::vector<ULogLimit*>;
  return *v;
}
std::vector<ULogLimit*>& sites() {
  static auto* v = new std::vector<ULogLimit*>;
  return *v;
}
// The list's length, read without the lock on every pass of the loop.
std::atomic<size_t> gListedCount{0};

void unlist(ULogLimit* l) {
  auto& v = listed();
  v.erase(std::remove(v.begin(), v.end(), l), v.end());
  gListedCount.store(v.size(), std::memory_order_relaxed);
}

}  // namespace

void ULogLimit::setName(const char* format, ...) {
  std::lock_guard<std::mutex> g(lock());
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(name_, sizeof name_, format, ap);
  va_end(ap);
}

void ULogLimit::setRate(uint32_t burst, long intervalMs) {
  std::lock_guard<std::mutex> g(lock());
  burst_ = burst;
  intervalMs_ = intervalMs;
}

uint32_t ULogLimit::suppressed() const {
  std::lock_guard<std::mutex> g(lock());
  return missed_;
}

long ULogLimit::intervalMs() const { return intervalMs_ > 0 ? intervalMs_ : kULogLimitIntervalMs; }

void ULogLimit::tell(const char* how, long seconds, int64_t now) {
  if (missed_ == 0) return;
  const char* who = name_[0] ? name_ : "log limit";
  // A count line of a connection's kind passes the kind's site: dropped
  // there, the site counts the lines it would have told.
  const bool write = site_ == nullptr || site_->admitLocked(missedLevel_, missedModule_, now, missed_);
  if (write && how == nullptr)
    ULOG(missedLevel_, missedModule_, "%s: %u log lines suppressed in %ld s", who, missed_, seconds < 0 ? 0 : seconds);
  else if (write)
    ULOG(missedLevel_, missedModule_, "%s: %u log lines suppressed %s", who, missed_, how);
  missed_ = 0;
  missedLevel_ = 0;
  missedModule_ = 0;
}

bool ULogLimit::admit(uint32_t level, uint32_t module) {
  if (!uLogOn(level, module)) return false;
  const int64_t now = nowMs();
  std::lock_guard<std::mutex> g(lock());
  return admitLocked(level, module, now);
}

bool ULogLimit::admitLocked(uint32_t level, uint32_t module, int64_t now, uint32_t weight) {
  // A clock set back starts a new interval as well.
  if (!started_ || now < beginMs_ || now - beginMs_ >= intervalMs()) {
    if (started_) tell(nullptr, now > beginMs_ ? static_cast<long>((now - beginMs_) / 1000) : 0, now);
    // Nothing left to tell: off the loop's list at once.
    if (listed_) {
      unlist(this);
      listed_ = 0;
    }
    started_ = 1;
    beginMs_ = now;
    printed_ = 0;
  }
  const uint32_t burst = burst_ > 0 ? burst_ : kULogLimitBurst;
  if (printed_ < burst) {
    printed_++;
    return true;
  }
  missed_ += weight;
  if (level > missedLevel_) missedLevel_ = level;
  missedModule_ |= module;
  // Listed for the loop, which tells the count when the interval ends.
  if (!listed_) {
    listed_ = 1;
    listed().push_back(this);
    gListedCount.store(listed().size(), std::memory_order_relaxed);
  }
  return false;
}

void ULogLimit::end() {
  const int64_t now = nowMs();
  std::lock_guard<std::mutex> g(lock());
  endLocked(now);
}

void ULogLimit::endLocked(int64_t now) {
  tell("until its end", -1, now);
  started_ = 0;
  printed_ = 0;
  beginMs_ = 0;
  // Every entry of it: a limiter zeroed while listed may be listed twice.
  unlist(this);
  listed_ = 0;
}

ULogLimit* uLogLimitSite(const char* name) {
  ULogLimit* l = new ULogLimit{};
  l->setName("%s", name);
  l->setRate(kULogLimitSiteBurst, 0);
  std::lock_guard<std::mutex> g(lock());
  sites().push_back(l);
  return l;
}

namespace {
// The site of the lines on a connection that name none: a kind of their own.
ULogLimit* noSite() {
  static ULogLimit* const site = uLogLimitSite("log lines of no site");
  return site;
}
}  // namespace

void ULogLimitSet::nameSlot(size_t i) {
  // A name longer than the slot's is cut there.
  char* to = slot_[i].name_;
  if (std::snprintf(to, sizeof slot_[i].name_, "%s: %s", name_[0] ? name_ : "log limit", kind_[i]->name_) < 0)
    to[0] = '\0';
}

void ULogLimitSet::setName(const char* format, ...) {
  std::lock_guard<std::mutex> g(lock());
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(name_, sizeof name_, format, ap);
  va_end(ap);
  for (size_t i = 0; i < kULogLimitKinds; i++)
    if (kind_[i]) nameSlot(i);
}

bool ULogLimitSet::admit(ULogLimit* site, uint32_t level, uint32_t module) {
  if (!uLogOn(level, module)) return false;
  if (site == nullptr) site = noSite();
  const int64_t now = nowMs();
  std::lock_guard<std::mutex> g(lock());
  size_t i = 0;
  while (i < kULogLimitKinds && kind_[i] != site) i++;
  if (i == kULogLimitKinds) {
    // A new kind: the first free slot, else its site's limit alone.
    for (i = 0; i < kULogLimitKinds && kind_[i] != nullptr; i++) {
    }
    if (i < kULogLimitKinds) {
      kind_[i] = site;
      slot_[i].site_ = site;
      nameSlot(i);
    }
  }
  if (i < kULogLimitKinds && !slot_[i].admitLocked(level, module, now)) return false;
  return site->admitLocked(level, module, now);
}

void ULogLimitSet::end() {
  const int64_t now = nowMs();
  std::lock_guard<std::mutex> g(lock());
  for (size_t i = 0; i < kULogLimitKinds; i++) {
    // Every slot, also a free one: a set zeroed while listed.
    slot_[i].endLocked(now);
    kind_[i] = nullptr;
    slot_[i].site_ = nullptr;
  }
}

uint32_t ULogLimitSet::suppressed(const ULogLimit* site) const {
  std::lock_guard<std::mutex> g(lock());
  uint32_t n = 0;
  for (size_t i = 0; i < kULogLimitKinds; i++)
    if (kind_[i] && (site == nullptr || kind_[i] == site)) n += slot_[i].missed_;
  return n;
}

size_t ULogLimitSet::kinds() const {
  std::lock_guard<std::mutex> g(lock());
  size_t n = 0;
  for (size_t i = 0; i < kULogLimitKinds; i++)
    if (kind_[i]) n++;
  return n;
}

long uLogLimitTellDue() {
  if (gListedCount.load(std::memory_order_relaxed) == 0) return -1;
  const int64_t now = nowMs();
  std::lock_guard<std::mutex> g(lock());
  auto& v = listed();
  int64_t next = -1;
  // The counts due are taken off the list first and told after: a count
  // line passes its site's limit, which may start its own interval and so
  // take itself off the list.
  std::vector<ULogLimit*> due;
  for (size_t i = 0; i < v.size();) {
    ULogLimit* l = v[i];
    if (l->missed_ != 0 && l->started_) {
      const int64_t left = l->beginMs_ + l->intervalMs() - now;
      if (left > 0 && now >= l->beginMs_) {
        i++;
        continue;
      }
      // The interval has run out (or the clock went back): its count now;
      // the next line begins a new interval with a new burst.
      due.push_back(l);
    }
    // Due, or nothing left to tell (a limiter zeroed or told by a line).
    l->listed_ = 0;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
  }
  for (ULogLimit* l : due)
    l->tell(nullptr, now > l->beginMs_ ? static_cast<long>((now - l->beginMs_) / 1000) : 0, now);
  gListedCount.store(v.size(), std::memory_order_relaxed);
  // The next count due, a site's that took a dropped count among them.
  for (const ULogLimit* l : v) {
    const int64_t left = l->beginMs_ + l->intervalMs() - now;
    if (l->missed_ != 0 && left > 0 && (next < 0 || left < next)) next = left;
  }
  return next < 0 ? -1 : static_cast<long>(std::min<int64_t>(next, kULogLimitIntervalMs * 1000));
}

void uLogLimitSitesReset() {
  std::lock_guard<std::mutex> g(lock());
  for (ULogLimit* l : sites()) {
    unlist(l);
    l->listed_ = 0;
    l->started_ = 0;
    l->printed_ = 0;
    l->beginMs_ = 0;
    l->missed_ = 0;
    l->missedLevel_ = 0;
    l->missedModule_ = 0;
  }
}

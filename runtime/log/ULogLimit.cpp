#include "log/ULogLimit.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

#include "platform/GwClock.h"

namespace {

int64_t nowMs() {
  struct timeval tv;
  gwGetTimeOfDay(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace

void ULogLimit::setName(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(name_, sizeof name_, format, ap);
  va_end(ap);
}

void ULogLimit::setRate(uint32_t burst, long intervalMs) {
  burst_ = burst;
  intervalMs_ = intervalMs;
}

void ULogLimit::tell(const char* how, long seconds) {
  if (missed_ == 0) return;
  const char* who = name_[0] ? name_ : "log limit";
  if (seconds >= 0)
    ULOG(missedLevel_, missedModule_, "%s: %u log lines suppressed in %ld s", who, missed_, seconds);
  else
    ULOG(missedLevel_, missedModule_, "%s: %u log lines suppressed %s", who, missed_, how);
  missed_ = 0;
  missedLevel_ = 0;
  missedModule_ = 0;
}

bool ULogLimit::admit(uint32_t level, uint32_t module) {
  if (!uLogOn(level, module)) return false;
  const int64_t now = nowMs();
  const long interval = intervalMs_ > 0 ? intervalMs_ : kULogLimitIntervalMs;
  // A clock set back starts a new interval as well.
  if (!started_ || now < beginMs_ || now - beginMs_ >= interval) {
    if (started_) tell(nullptr, now > beginMs_ ? static_cast<long>((now - beginMs_) / 1000) : 0);
    started_ = 1;
    beginMs_ = now;
    printed_ = 0;
  }
  const uint32_t burst = burst_ > 0 ? burst_ : kULogLimitBurst;
  if (printed_ < burst) {
    printed_++;
    return true;
  }
  missed_++;
  if (level > missedLevel_) missedLevel_ = level;
  missedModule_ |= module;
  return false;
}

void ULogLimit::end() {
  tell("until its end", -1);
  started_ = 0;
  printed_ = 0;
  beginMs_ = 0;
}

/*
 * Sends each wait to the installed sleeper, or to nanosleep when none is set; the virtual one just
 * adds to its clock.
 */
#include "platform/GwSleep.h"

#include <errno.h>
#include <time.h>

#include <atomic>

namespace {
std::atomic<GwSleeper*> gSleeper{nullptr};

void realSleepUs(uint32_t us) {
  struct timespec ts;
  ts.tv_sec = us / 1000000;
  ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
  // nanosleep writes the time left into ts, so a wait cut by a signal resumes with the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
}  // namespace

void gwSetSleeper(GwSleeper* sleeper) { gSleeper.store(sleeper); }

void gwSleepUs(uint32_t us) {
  if (GwSleeper* s = gSleeper.load())
    s->sleepUs(us);
  else
    realSleepUs(us);
}

void gwSleepMs(uint32_t ms) {
  // Long waits are cut into pieces that fit the µs argument.
  while (ms > 4000000) {
    gwSleepUs(4000000000u);
    ms -= 4000000;
  }
  // At most 4000000 ms remain, so the product fits 32 bits: 5000000 ms becomes waits of 4000000000
  // and 1000000000 µs.
  gwSleepUs(ms * 1000u);
}

void GwVirtualSleeper::sleepUs(uint32_t us) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += us;
  sleeps_.push_back(us);
}

uint64_t GwVirtualSleeper::nowUs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

std::vector<uint32_t> GwVirtualSleeper::sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

void GwVirtualSleeper::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = 0;
  sleeps_.clear();
}

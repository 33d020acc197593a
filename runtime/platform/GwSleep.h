// Sleeper seam: the waits of the drivers and the environment monitor (µs
// and ms) go through here, so that tests can replace real sleeping by a
// virtual clock that records each wait and returns at once.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

class GwSleeper {
 public:
  virtual ~GwSleeper() = default;
  virtual void sleepUs(uint32_t us) = 0;
};

// Waits through the installed sleeper (the real one unless a test installed
// another). A real wait lasts at least the time asked, plus the kernel's
// timer slack and wake-up latency (some 50 to 100 us more on Linux: short
// waits are far longer than asked; bench/bench_sleep measures them).
void gwSleepUs(uint32_t us);
void gwSleepMs(uint32_t ms);
// Installs a sleeper (nullptr restores real sleeping). The caller keeps ownership.
void gwSetSleeper(GwSleeper* sleeper);

// A virtual clock: every wait is recorded (in µs, in call order) and moves
// the clock forward; nothing waits. Safe to use from several threads.
class GwVirtualSleeper : public GwSleeper {
 public:
  void sleepUs(uint32_t us) override;
  // Virtual time in µs since construction or the last clear().
  uint64_t nowUs() const;
  // The waits so far, in µs, oldest first.
  std::vector<uint32_t> sleeps() const;
  void clear();

 private:
  mutable std::mutex mu_;
  uint64_t now_ = 0;
  std::vector<uint32_t> sleeps_;
};

// Installs a virtual sleeper for the life of a scope.
class GwVirtualSleepScope {
 public:
  GwVirtualSleepScope() { gwSetSleeper(&clock); }
  ~GwVirtualSleepScope() { gwSetSleeper(nullptr); }
  GwVirtualSleepScope(const GwVirtualSleepScope&) = delete;
  GwVirtualSleepScope& operator=(const GwVirtualSleepScope&) = delete;
  GwVirtualSleeper clock;
};

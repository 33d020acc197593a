/*
 * Checks that waits asked for through gwSleepUs and gwSleepMs reach the scope's virtual clock in
 * microseconds, from one thread or two, and that the real sleeper returns.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/GwSleep.h"

namespace {

TEST(GwSleep, VirtualClockRecordsEachWaitInOrder) {
  GwVirtualSleepScope scope;
  gwSleepUs(10);
  gwSleepMs(100);
  gwSleepUs(1);
  gwSleepMs(0);
  EXPECT_EQ(scope.clock.sleeps(), (std::vector<uint32_t>{10, 100000, 1, 0}));
  EXPECT_EQ(scope.clock.nowUs(), 100011u);
  // A day's wait is cut into pieces and takes no time.
  scope.clock.clear();
  gwSleepMs(86400000);
  EXPECT_EQ(scope.clock.nowUs(), 86400000ull * 1000);
}

TEST(GwSleepTwoThreads, VirtualClockTakesWaitsFromBoth) {
  GwVirtualSleepScope scope;
  std::thread t([] {
    for (int i = 0; i < 100; i++) gwSleepUs(2);
  });
  for (int i = 0; i < 100; i++) gwSleepUs(3);
  t.join();
  // 100 waits of 2 us plus 100 of 3 us: 200 + 300 = 500, however the threads interleave.
  EXPECT_EQ(scope.clock.nowUs(), 500u);
  EXPECT_EQ(scope.clock.sleeps().size(), 200u);
}

TEST(GwSleep, RealSleeperReturns) {
  gwSetSleeper(nullptr);
  gwSleepUs(50);
  gwSleepMs(1);
  SUCCEED();
}

}  // namespace

// Timers driven by the real loop on the manual clock.
#include <vector>

#include "WorldTestUtil.h"
#include "world/SkUtilTime.h"

namespace {

using wt::runLoop;

struct TimerLog {
  std::vector<int> passes;     // pass number of every run
  std::vector<int> timeJumps;  // mTimeJump seen by every run
};
TimerLog gLog;

void onTimer(SkSensorTimer* t) {
  gLog.passes.push_back(wt::LoopRun::pass);
  gLog.timeJumps.push_back(t->mTimeJump);
}

struct TimerTest : wt::WorldTest {
  void SetUp() override {
    wt::WorldTest::SetUp();
    gLog = TimerLog();
  }
  SkSensorTimer* add(uint32_t first, uint32_t reload, uint32_t repeat = 0, uint32_t late = 3000) {
    SkSensorTimer t(onTimer, first, reload, nullptr, repeat, late, 3);
    return SkWorld::sRegisterTimer(&t);
  }
};

// The loop tests, in every wait mode.
struct TimerLoopTest : TimerTest, ::testing::WithParamInterface<int> {
  void SetUp() override {
    mode = GetParam();
    TimerTest::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, TimerLoopTest, WT_ALL_MODES);

TEST_P(TimerLoopTest, RunsByFirstPeriodReloadAndRepeatCount) {
  struct Case {
    uint32_t first, reload, repeat;
    long stepMs;
    int passes;
    std::vector<int> runPasses;
    bool registeredAfter;
  } cases[] = {
      // three runs, then the loop unregisters the timer itself
      {10, 10, 3, 10, 8, {1, 2, 3}, false},
      // endless: one run per reload period
      {20, 20, 0, 10, 8, {2, 4, 6, 8}, true},
      // a long first period, then the reload
      {500, 10, 0, 100, 7, {5, 6, 7}, true},  // at most one run per pass
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << c.first << " reload " << c.reload << " repeat " << c.repeat);
    gLog = TimerLog();
    wt::Ticker ticker;
    SkSensorTimer* t = add(c.first, c.reload, c.repeat);
    ASSERT_NE(t, nullptr);
    int32_t id = t->mArrId;
    runLoop(c.passes, c.stepMs);
    EXPECT_EQ(gLog.passes, c.runPasses);
    EXPECT_EQ(SkWorld::sTimerArray->mIsUsed(static_cast<uint32_t>(id)) != 0, c.registeredAfter);
    if (c.registeredAfter) SkWorld::sUnregisterTimer(t);
    SkWorld::sUnregisterRd(ticker.stored);
  }
}

TEST_P(TimerLoopTest, StallBeyondLateLimitRunsOnceWithoutCatchUp) {
  struct Case {
    long stallMs;
    int runsAfterStall;  // runs in the stalled pass and the four after it (no clock movement)
  } cases[] = {
      {4000, 1},  // beyond the late limit: once, next due one reload after now
      {1000, 5},  // within it: once per pass, one reload period per run, catching up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stallMs);
    gLog = TimerLog();
    wt::Ticker ticker;
    SkSensorTimer* t = add(100, 100);
    runLoop(2, 100);  // two regular runs
    ASSERT_EQ(gLog.passes.size(), 2u);
    gLog = TimerLog();
    runLoop(5, 0, nullptr, [&](int pass) {
      if (pass == 1) gwManualClockAdvanceMs(c.stallMs);
    });
    EXPECT_EQ(static_cast<int>(gLog.passes.size()), c.runsAfterStall);
    SkWorld::sUnregisterTimer(t);
    SkWorld::sUnregisterRd(ticker.stored);
  }
}

TEST_P(TimerLoopTest, ClockStepBackMarksTheNextRunOnly) {
  wt::Ticker ticker;
  SkSensorTimer* t = add(100, 100);
  runLoop(2, 100);
  ASSERT_EQ(gLog.timeJumps, (std::vector<int>{0, 0}));
  gLog = TimerLog();
  // Ten seconds back: far beyond the late window (late limit + reload).
  gwManualClockAdvanceMs(-10000);
  runLoop(3, 100);
  EXPECT_EQ(gLog.timeJumps, (std::vector<int>{1, 0, 0}));
  EXPECT_NE(log().find("TimeBack, Pre("), std::string::npos);
  SkWorld::sUnregisterTimer(t);
}

void onBeat(SkSensorTimer*) {}

TEST_P(TimerLoopTest, FirstPeriodLongerThanLateWindowIsNotAClockStep) {
  wt::Ticker ticker;
  SkSensorTimer b(onBeat, 100, 100, nullptr, 0, 3000, 3);
  SkSensorTimer* beat = SkWorld::sRegisterTimer(&b);  // the loop leaves its start-up state
  SkSensorTimer* slow = add(10000, 100);              // 10 s > late limit 3 s + reload 0.1 s
  runLoop(12, 1000);
  // Due 10 s after start: reached in pass 10, unmarked, not taken for a clock step.
  ASSERT_FALSE(gLog.passes.empty());
  EXPECT_EQ(gLog.passes.front(), 10);
  EXPECT_EQ(gLog.timeJumps.front(), 0);
  EXPECT_EQ(log().find("TimeBack"), std::string::npos);
  SkWorld::sUnregisterTimer(beat);
  SkWorld::sUnregisterTimer(slow);
}

TEST_P(TimerLoopTest, StepBackBeforeALongFirstPeriodWithinItsWindowKeepsThePeriod) {
  struct Case {
    long backMs;
    bool corrected;
  } cases[] = {
      {1000, false},  // within late limit + first period (3 s + 10 s): the first run stays due
      {20000, true},  // beyond it: a clock step, due one reload after now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backMs);
    wt::Ticker ticker;
    SkSensorTimer b(onBeat, 100, 100, nullptr, 0, 3000, 3);
    SkSensorTimer* beat = SkWorld::sRegisterTimer(&b);  // the loop leaves its start-up state
    SkSensorTimer* slow = add(10000, 100);
    struct timeval due = slow->mDueTv;
    runLoop(3, 0, nullptr, [&](int pass) {
      if (pass == 1) gwManualClockAdvanceMs(-c.backMs);
    });
    EXPECT_EQ(slow->mTimeJump, c.corrected ? 1 : 0);
    if (c.corrected) {
      struct timeval want = skUtilTvAdd(SkWorld::sEventTime, slow->mReloadTv);
      EXPECT_EQ(slow->mDueTv.tv_sec, want.tv_sec);
      EXPECT_EQ(slow->mDueTv.tv_usec, want.tv_usec);
    } else {
      EXPECT_EQ(slow->mDueTv.tv_sec, due.tv_sec);
      EXPECT_EQ(slow->mDueTv.tv_usec, due.tv_usec);
    }
    SkWorld::sUnregisterTimer(beat);
    SkWorld::sUnregisterTimer(slow);
    SkWorld::sUnregisterRd(ticker.stored);
  }
}

// A counted timer's last callback frees its slot and a new timer takes it:
// the loop must leave the new timer alone.
SkSensorTimer* gReplacement = nullptr;
int gReplacementRuns = 0;
void onReplacement(SkSensorTimer*) { gReplacementRuns++; }
void onLastRun(SkSensorTimer* t) {
  SkWorld::sUnregisterTimer(t);
  SkSensorTimer n(onReplacement, 10, 10, nullptr, 0, 3000, 3);
  n.mTimeJump = 1;
  gReplacement = SkWorld::sRegisterTimer(&n);
}

TEST_P(TimerLoopTest, CallbackThatFreesAndReusesItsSlot) {
  gReplacement = nullptr;
  gReplacementRuns = 0;
  wt::Ticker ticker;
  SkSensorTimer t(onLastRun, 10, 10, nullptr, 1, 3000, 3);
  SkSensorTimer* stored = SkWorld::sRegisterTimer(&t);
  ASSERT_NE(stored, nullptr);
  runLoop(1, 10);
  ASSERT_EQ(gReplacement, stored);  // the same slot
  EXPECT_TRUE(SkWorld::sTimerArray->mIsUsed(static_cast<uint32_t>(stored->mArrId)));
  EXPECT_EQ(gReplacement->mTimeJump, 1);  // not cleared on the old timer's behalf
  runLoop(3, 10);
  EXPECT_EQ(gReplacementRuns, 3);
  SkWorld::sUnregisterTimer(gReplacement);
}

TEST_F(TimerTest, WaitIsBoundedByTheNearestTimer) {
  struct Case {
    long dueInUs;
    long waitSec, waitUs;
  } cases[] = {
      {400, 0, 1000},     // below the floor
      {0, 0, 0},          // due now
      {2000400, 2, 400},  // as it is
      {3000000, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dueInUs);
    SkSensorTimer t(onTimer, 0, 100, nullptr, 0, 3000, 3);
    SkSensorTimer* s = SkWorld::sRegisterTimer(&t);
    struct timeval now;
    gwGetTimeOfDay(&now);
    struct timeval in = {c.dueInUs / 1000000, c.dueInUs % 1000000};
    s->mDueTv = skUtilTvAdd(now, in);
    struct timeval tv = {1000000, 999999};
    SkWorld::sPrepareTimeout(&tv);
    EXPECT_EQ(tv.tv_sec, c.waitSec);
    EXPECT_EQ(tv.tv_usec, c.waitUs);
    SkWorld::sUnregisterTimer(s);
  }
  // No enabled timer: the sentinel stays, the wait has no limit.
  struct timeval tv = {1000000, 999999};
  SkWorld::sPrepareTimeout(&tv);
  EXPECT_EQ(tv.tv_sec, 1000000);
  EXPECT_EQ(tv.tv_usec, 999999);
}

TEST_F(TimerTest, SetReloadRaisesTheLateLimitByTheFactor) {
  SkSensorTimer t(onTimer, 100, 100, nullptr, 0, 3000, 3);
  SkSensorTimer* s = SkWorld::sRegisterTimer(&t);
  struct Case {
    uint32_t reload, lateLimit;
    long lateSec;
  } cases[] = {{2000, 6000, 6}, {500, 6000, 6}, {1, 6000, 6}};
  for (const auto& c : cases) {
    s->mSetReload(c.reload);
    EXPECT_EQ(s->mReloadMs, c.reload);
    EXPECT_EQ(s->mLateLimitMs, c.lateLimit);
    EXPECT_EQ(s->mLateTv.tv_sec, c.lateSec);
    EXPECT_EQ(s->mLateTv.tv_usec, 0);
  }
  // A disabled timer gets its due time moved and stays disabled.
  s->mDisable();
  s->mSetReload(250);
  EXPECT_EQ(s->mEnabled, 0);
  struct timeval want = skUtilTvAdd(SkWorld::sEventTime, skUtilMsToTv(250));
  EXPECT_EQ(s->mDueTv.tv_sec, want.tv_sec);
  EXPECT_EQ(s->mDueTv.tv_usec, want.tv_usec);
  SkWorld::sUnregisterTimer(s);
}

TEST_P(TimerLoopTest, CountedTimerKeepsItsCountAcrossDisable) {
  wt::Ticker ticker;
  SkSensorTimer* t = add(10, 10, 3);
  int32_t id = t->mArrId;
  runLoop(1, 10);
  ASSERT_EQ(gLog.passes.size(), 1u);
  t->mDisable();
  runLoop(3, 10);
  EXPECT_EQ(gLog.passes.size(), 1u);
  t->mEnable();
  runLoop(4, 10);
  EXPECT_EQ(gLog.passes.size(), 3u);
  EXPECT_FALSE(SkWorld::sTimerArray->mIsUsed(static_cast<uint32_t>(id)));
}

}  // namespace

// Delta-list timer tables on the manual clock. Most cases drive the tick
// handler by hand, as the loop does (the sensor's due time moves on one tick
// before its callback runs); one case runs the real loop.
#include "transport/SkTm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/ULogState.h"
#include "platform/GwClock.h"
#include "world/SkSensor.h"
#include "world/SkUtilTime.h"
#include "world/SkWorld.h"

namespace {

constexpr long kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC

struct Run {
  int user;
  int value;   // first int of the message
  int tickNo;  // tick during which it ran
};
std::vector<Run> gRuns;
int gTickNo = 0;
SkTmNode* gTm = nullptr;

// Callback results by user value: 0 ends the timer at that activation.
int gStopAtRun = -1;  // the user value 99 returns 0 once gRuns reaches this size

int onRun(int user, void* msg, int size) {
  int v = 0;
  if (size >= static_cast<int>(sizeof v)) std::memcpy(&v, msg, sizeof v);
  gRuns.push_back({user, v, gTickNo});
  if (user == 99 && static_cast<int>(gRuns.size()) >= gStopAtRun) return 0;
  return 1;
}

int gSelfId = 0;
int onCancelSelf(int user, void*, int) {
  gRuns.push_back({user, 0, gTickNo});
  EXPECT_EQ(skTmCancel(gTm, static_cast<unsigned>(gSelfId)), 1);
  return 1;
}

// Cancels itself and starts a fresh timer, which takes the same slot.
int gRestartId = 0;
int onRestart(int user, void*, int) {
  gRuns.push_back({user, 0, gTickNo});
  EXPECT_EQ(skTmCancel(gTm, static_cast<unsigned>(gRestartId)), 1);
  int v = 42;
  gRestartId = skTmStart(gTm, 300, SK_TM_MSEC, 8, &v, sizeof v, onRun);
  return 1;
}

std::vector<int> users() {
  std::vector<int> u;
  for (const auto& r : gRuns) u.push_back(r.user);
  return u;
}

using gwtest::readFile;

struct SkTmTest : ::testing::Test {
  std::string dir, logPath;

  void SetUp() override {
    static char arg0[] = "/usr/bin/transport_tests";
    static char* argv[] = {arg0, nullptr};
    static SkWorld world(1, argv);  // one per process: a later one would do nothing
    (void)world;
    setenv("TZ", "UTC", 1);
    tzset();
    dir = gwtest::makeTempDir("sktm.");
    ASSERT_FALSE(dir.empty());
    logPath = dir + "/tm.log";
    gwtest::captureLog(logPath, LOG_CRIT | LOG_MIN | LOG_INFO);
    gwSetClock(gwManualClock);
    gwManualClockSet(kT0, 0);
    ASSERT_EQ(SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0), 1);
    gRuns.clear();
    gTickNo = 0;
    gStopAtRun = -1;
  }
  void TearDown() override {
    skTmClose();
    gTm = nullptr;
    SkWorld::sClose();
    gwSetClock(nullptr);
    logLev = 0;
    gwtest::removeTree(dir);
  }
  std::string log() const { return readFile(logPath); }

  // Opens with a 100 ms tick and runs the first tick, which only records
  // the sensor's due time.
  SkTmNode* open(unsigned count = 8, unsigned msgSize = 16) {
    gTm = skTmOpen(10, 10, count, msgSize);
    if (gTm) tick();
    gTickNo = 0;
    return gTm;
  }
  // One tick as the loop runs it: the clock and the sensor's due time move
  // on by ms (one tick by default), then the handler runs.
  void tick(long ms = 100, bool timeJump = false) {
    gwManualClockAdvanceMs(ms);
    gwGetTimeOfDay(&SkWorld::sEventTime);
    SkSensorTimer* s = skTmSensor();
    ASSERT_NE(s, nullptr);
    if (ms >= 0)
      s->mDueTv = skUtilTvAdd(s->mDueTv, skUtilMsToTv(static_cast<uint32_t>(ms)));
    else
      s->mDueTv = skUtilTvSub(s->mDueTv, skUtilMsToTv(static_cast<uint32_t>(-ms)));
    s->mTimeJump = timeJump ? 1 : 0;
    ++gTickNo;
    skTmTickHandle(s);
    s->mTimeJump = 0;
  }
  void ticks(int n) {
    for (int i = 0; i < n; i++) tick();
  }
};

TEST_F(SkTmTest, OpenRefusesBadTicksAndASecondOpenGetsTheFirstTable) {
  EXPECT_EQ(skTmOpen(10, 301, 4, 4), nullptr);
  EXPECT_NE(log().find("error : max tickTime 300"), std::string::npos);
  EXPECT_EQ(skTmOpen(10, 0, 4, 4), nullptr);
  EXPECT_EQ(skTmClose(), SK_TM_CLOSE_NOTOPEN);
  SkTmNode* a = skTmOpen(10, 10, 100, 1000);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(log().find("SkTmOpen Elem size 1000 Count 100"), std::string::npos);
  EXPECT_EQ(skTmOpen(10, 10, 10, 100), a);
  EXPECT_NE(log().find("SkTm Already Opened"), std::string::npos);
  EXPECT_EQ(skTmTable(a)->mCount, 100u);
  EXPECT_EQ(skTmClose(), 1);
  EXPECT_EQ(skTmSensor(), nullptr);
}

TEST_F(SkTmTest, FirstTickOnlyRecordsThenOneShotsRunInDueAndStartOrder) {
  gTm = skTmOpen(10, 10, 8, 16);
  ASSERT_NE(gTm, nullptr);
  int v1 = 11, v2 = 22, v3 = 33;
  ASSERT_GT(skTmStart(gTm, 200, SK_TM_MSEC, 1, &v1, sizeof v1, onRun), 0);
  tick();  // records only: nothing advances
  EXPECT_TRUE(gRuns.empty());
  gTickNo = 0;
  ASSERT_GT(skTmStart(gTm, 1, SK_TM_SEC, 2, &v2, sizeof v2, onRun), 0);
  ASSERT_GT(skTmStart(gTm, 1000, SK_TM_MSEC, 3, &v3, sizeof v3, onRun), 0);
  ticks(12);
  ASSERT_EQ(gRuns.size(), 3u);
  // 200 ms: less than one tick left after the second tick.
  EXPECT_EQ(gRuns[0].user, 1);
  EXPECT_EQ(gRuns[0].tickNo, 2);
  EXPECT_EQ(gRuns[0].value, 11);
  // 1 s: the tenth tick; equal due times keep their start order.
  EXPECT_EQ(gRuns[1].user, 2);
  EXPECT_EQ(gRuns[1].tickNo, 10);
  EXPECT_EQ(gRuns[1].value, 22);
  EXPECT_EQ(gRuns[2].user, 3);
  EXPECT_EQ(gRuns[2].tickNo, 10);
  EXPECT_EQ(skTmTable(gTm)->mRunning, 0u);
}

TEST_F(SkTmTest, RepeatingTimersCountActivationsAndStopOnZero) {
  struct Case {
    const char* name;
    int actCnt;
    int user;
    int stopAt;  // user 99 returns 0 at this run count
    int runs;    // runs within 20 ticks of 300 ms intervals
  } cases[] = {
      {"two activations", 2, 1, -1, 2},
      {"endless until the callback returns 0", 0, 99, 4, 4},
      {"endless ended at its first run", 0, 99, 1, 1},
      {"endless", 0, 1, -1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open(), nullptr);
    gRuns.clear();
    gStopAtRun = c.stopAt;
    int id = skTmCycle(gTm, 300, SK_TM_MSEC, 0, c.actCnt, c.user, nullptr, 0, onRun);
    ASSERT_GT(id, 0);
    ticks(20);
    EXPECT_EQ(static_cast<int>(gRuns.size()), c.runs);
    for (size_t i = 0; i < gRuns.size(); i++) EXPECT_EQ(gRuns[i].tickNo, 3 * static_cast<int>(i + 1));
    skTmClose();
  }
}

TEST_F(SkTmTest, CallbackThatCancelsItselfLeavesTheOthersRunning) {
  ASSERT_NE(open(), nullptr);
  gSelfId = skTmCycle(gTm, 200, SK_TM_MSEC, 0, 0, 5, nullptr, 0, onCancelSelf);
  ASSERT_GT(gSelfId, 0);
  ASSERT_GT(skTmStart(gTm, 200, SK_TM_MSEC, 6, nullptr, 0, onRun), 0);
  ASSERT_GT(skTmStart(gTm, 400, SK_TM_MSEC, 7, nullptr, 0, onRun), 0);
  ticks(6);
  EXPECT_EQ(users(), (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(skTmTable(gTm)->mRunning, 0u);
}

TEST_F(SkTmTest, CallbackThatRestartsItsTimerInTheSameSlotDoesNotLoseTheNewOne) {
  ASSERT_NE(open(), nullptr);
  gRestartId = skTmStart(gTm, 200, SK_TM_MSEC, 5, nullptr, 0, onRestart);
  ASSERT_GT(gRestartId, 0);
  int first = gRestartId;
  ticks(2);
  ASSERT_EQ(users(), (std::vector<int>{5}));
  EXPECT_EQ(gRestartId, first);  // the fresh timer took the same slot
  EXPECT_EQ(skTmTable(gTm)->mRunning, 1u);
  ticks(3);
  ASSERT_EQ(users(), (std::vector<int>{5, 8}));
  EXPECT_EQ(gRuns[1].value, 42);
  EXPECT_EQ(gRuns[1].tickNo, 5);
}

TEST_F(SkTmTest, TableLimitsAndTheFreeSlotHint) {
  ASSERT_NE(open(3, 8), nullptr);
  char msg[9] = {};
  EXPECT_EQ(skTmStart(gTm, 1, SK_TM_SEC, 0, msg, 9, onRun), SK_TM_ERR_MSGSIZE);
  EXPECT_EQ(skTmStart(gTm, 1, SK_TM_SEC, 0, msg, -1, onRun), SK_TM_ERR_MSGSIZE);
  int a = skTmStart(gTm, 1, SK_TM_SEC, 0, msg, 8, onRun);
  int b = skTmStart(gTm, 2, SK_TM_SEC, 0, msg, 8, onRun);
  int c = skTmStart(gTm, 3, SK_TM_SEC, 0, msg, 8, onRun);
  EXPECT_EQ(std::vector<int>({a, b, c}), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(skTmStart(gTm, 1, SK_TM_SEC, 0, msg, 8, onRun), SK_TM_ERR_OVERFLOW);
  EXPECT_NE(log().find("timer: Overflow Max number of Timer: Current Timer(3) MaxNodes(3)"), std::string::npos);
  // The hint stands at slot 3; a low slot freed is still found.
  EXPECT_EQ(skTmCancel(gTm, 1), 1);
  EXPECT_EQ(skTmStart(gTm, 1, SK_TM_SEC, 0, msg, 8, onRun), 1);
}

TEST_F(SkTmTest, RefusalsAndTheirCodes) {
  ASSERT_NE(open(4, 4), nullptr);
  SkTmNode bogus[2];
  struct Case {
    const char* name;
    int got, want;
  } cases[] = {
      {"start wait 0", skTmStart(gTm, 0, SK_TM_SEC, 0, nullptr, 0, onRun), SK_TM_ERR_VALUE},
      {"start unit 4", skTmStart(gTm, 1, 4, 0, nullptr, 0, onRun), SK_TM_ERR_START_UNIT},
      {"start beyond 32-bit seconds", skTmStart(gTm, 2000000000, SK_TM_HOUR, 0, nullptr, 0, onRun), SK_TM_ERR_VALUE},
      {"start bad handle", skTmStart(bogus, 1, SK_TM_SEC, 0, nullptr, 0, onRun), SK_TM_ERR_HANDLE},
      {"cycle wait -1", skTmCycle(gTm, -1, SK_TM_SEC, 0, 0, 0, nullptr, 0, onRun), SK_TM_ERR_VALUE},
      {"cycle actCnt -1", skTmCycle(gTm, 1, SK_TM_SEC, 0, -1, 0, nullptr, 0, onRun), SK_TM_ERR_VALUE},
      {"cycle unit 4", skTmCycle(gTm, 1, 4, 0, 0, 0, nullptr, 0, onRun), SK_TM_ERR_CYCLE_UNIT},
      {"daily actCnt -1", skTmDaily(gTm, 1, 1, 1, -1, 0, nullptr, 0, onRun), SK_TM_ERR_VALUE},
      {"daily hour 24", skTmDaily(gTm, 24, 0, 0, 0, 0, nullptr, 0, onRun), SK_TM_ERR_HOUR},
      {"daily min 60", skTmDaily(gTm, 0, 60, 0, 0, 0, nullptr, 0, onRun), SK_TM_ERR_MIN},
      {"daily sec -1", skTmDaily(gTm, 0, 0, -1, 0, 0, nullptr, 0, onRun), SK_TM_ERR_SEC},
      {"cancel id 0", skTmCancel(gTm, 0), SK_TM_CANCEL_RANGE},
      {"cancel id 5", skTmCancel(gTm, 5), SK_TM_CANCEL_RANGE},
      {"cancel free id", skTmCancel(gTm, 2), SK_TM_CANCEL_NOTRUNNING},
      {"cancel bad handle", skTmCancel(bogus, 1), SK_TM_CANCEL_NOTABLE},
      {"remain bad handle", skTmGetRemain(bogus, 1), SK_TM_REMAIN_NOTABLE},
      {"remain id 0", skTmGetRemain(gTm, 0), SK_TM_REMAIN_RANGE},
      {"remain free id", skTmGetRemain(gTm, 1), SK_TM_REMAIN_NOTRUNNING},
      {"del main table", skTmDel(gTm), SK_TM_DEL_MAIN},
      {"del bad handle", skTmDel(bogus), SK_TM_DEL_NOTABLE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  std::string l = log();
  EXPECT_NE(l.find("Waiting Time Value(0) is abnormal"), std::string::npos);
  EXPECT_NE(l.find("actCnt Value(-1) is abnormal"), std::string::npos);
  EXPECT_NE(l.find("Timer Memory Pointer is Invaild"), std::string::npos);
  EXPECT_NE(l.find("This Timer Pointer is main pointer"), std::string::npos);
  EXPECT_EQ(skTmTable(gTm)->mRunning, 0u);
}

// A timer started on behalf of a stranger's event (a connection not yet
// trusted, served under its mark's site) traces its start under that
// site: its burst, the rest counted; one started otherwise is traced whole.
TEST_F(SkTmTest, TimersStartedForAStrangersEventTraceUnderItsSite) {
  ASSERT_NE(open(64, 4), nullptr);
  uLogLimitSitesReset();
  const std::string name = "traces of a test's strangers' timers";
  ULogLimit* const site = uLogLimitSite(name.c_str());
  constexpr int kTimers = 40;  // two lines each
  const size_t mark = log().size();
  {
    SkTraceScope stranger(site);
    for (int i = 0; i < kTimers; i++) ASSERT_GT(skTmStart(gTm, 5, SK_TM_SEC, i, nullptr, 0, onRun), 0);
  }
  std::string l = log().substr(mark);
  EXPECT_EQ(gwtest::countOf(l, "DueTime Sec(5)") + gwtest::countOf(l, "Interval Sec(0)"),
            static_cast<int>(kULogLimitSiteBurst))
      << l;
  const size_t own = log().size();
  ASSERT_GT(skTmStart(gTm, 6, SK_TM_SEC, 99, nullptr, 0, onRun), 0);
  l = log().substr(own);
  EXPECT_EQ(gwtest::countOf(l, "DueTime Sec(6)") + gwtest::countOf(l, "Interval Sec(0)"), 2) << l;
  gwManualClockAdvanceMs(kULogLimitIntervalMs);
  uLogLimitTellDue();
  l = log().substr(mark);
  EXPECT_EQ(gwtest::suppressedCount(l, name), 2 * kTimers - static_cast<int>(kULogLimitSiteBurst)) << l;
}

TEST_F(SkTmTest, RemainingTimeCountsEveryDeltaUpToTheTimer) {
  ASSERT_NE(open(), nullptr);
  int a = skTmStart(gTm, 5, SK_TM_SEC, 1, nullptr, 0, onRun);
  int b = skTmStart(gTm, 8, SK_TM_SEC, 2, nullptr, 0, onRun);
  int c = skTmStart(gTm, 2, SK_TM_MIN, 3, nullptr, 0, onRun);
  EXPECT_EQ(skTmGetRemain(gTm, a), 5);
  EXPECT_EQ(skTmGetRemain(gTm, b), 8);
  EXPECT_EQ(skTmGetRemain(gTm, c), 120);
  ticks(10);  // one second
  EXPECT_EQ(skTmGetRemain(gTm, b), 7);
  EXPECT_EQ(skTmCancel(gTm, a), 1);
  EXPECT_EQ(skTmGetRemain(gTm, b), 7);
  EXPECT_EQ(skTmGetRemain(gTm, c), 119);
}

TEST_F(SkTmTest, TimeOfDayFirstRuns) {
  struct Case {
    const char* name;
    long usec;   // of the event time (kT0 is 22:13:20)
    int hhmmss;
    int want;    // first due seconds, or a negative code
  } cases[] = {
      {"ten seconds ahead", 250000, 221330, 10},
      {"ten seconds ahead on a whole second", 0, 221330, 10},
      {"the current second: tomorrow", 250000, 221320, 86400},
      {"an hour ago: tomorrow", 250000, 211320, 82800},
      {"within the next second late in this one", 750000, 221321, SK_TM_ERR_ZERO},
      {"the next second early in this one", 250000, 221321, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open(), nullptr);
    gwManualClockSet(kT0, c.usec);
    gwGetTimeOfDay(&SkWorld::sEventTime);
    int id = skTmCycle(gTm, 1, SK_TM_HOUR, c.hhmmss, 0, 1, nullptr, 0, onRun);
    if (c.want < 0) {
      EXPECT_EQ(id, c.want);
    } else {
      ASSERT_GT(id, 0);
      EXPECT_EQ(skTmGetRemain(gTm, id), c.want);
      EXPECT_EQ(skTmTable(gTm)->mNodes[id].mTodFlag, 1);
    }
    skTmClose();
  }
}

TEST_F(SkTmTest, DailyTimerRunsAtItsTimeThenEveryDay) {
  ASSERT_NE(open(), nullptr);
  int id = skTmDaily(gTm, 22, 13, 22, 0, 4, nullptr, 0, onRun);  // two seconds ahead
  ASSERT_GT(id, 0);
  struct timeval tod = skTmTable(gTm)->mNodes[id].mTod;
  ticks(25);
  ASSERT_EQ(gRuns.size(), 1u);
  EXPECT_EQ(gRuns[0].tickNo, 20);
  EXPECT_GE(skTmGetRemain(gTm, id), 86397);
  EXPECT_EQ(skTmTable(gTm)->mNodes[id].mTod.tv_sec, tod.tv_sec + 86400);
}

TEST_F(SkTmTest, ClockBackMovesTimeOfDayTimersAndExpiresNothing) {
  ASSERT_NE(open(), nullptr);
  int plain = skTmStart(gTm, 500, SK_TM_MSEC, 1, nullptr, 0, onRun);
  int tod = skTmCycle(gTm, 1, SK_TM_HOUR, 221330, 0, 2, nullptr, 0, onRun);
  ASSERT_GT(plain, 0);
  ASSERT_GT(tod, 0);
  int before = skTmGetRemain(gTm, tod);
  // The loop moved the sensor back 10 s and marked it.
  tick(-10000, true);
  EXPECT_TRUE(gRuns.empty());
  EXPECT_EQ(skTmGetRemain(gTm, plain), 0);
  EXPECT_EQ(skTmGetRemain(gTm, tod), before + 10);
  // The mark held for that tick only: ticks count one by one again.
  ticks(5);
  EXPECT_EQ(users(), (std::vector<int>{1}));
}

TEST_F(SkTmTest, ForwardCatchUpRunsMissedTicksAndLongPausesRunEachTimerOnce) {
  struct Case {
    const char* name;
    long pauseMs;
    int cyclicRuns;  // 1 s cyclic timer during the pause
    bool oneShotRan; // one-shot due inside the pause
  } cases[] = {
      {"five seconds: every missed activation", 5000, 5, true},
      {"seventy seconds: each due timer once", 70000, 1, true},
      {"eleven minutes: no wrap of the elapsed time", 660000, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open(), nullptr);
    gRuns.clear();
    int cyc = skTmCycle(gTm, 1, SK_TM_SEC, 0, 0, 1, nullptr, 0, onRun);
    int once = skTmStart(gTm, static_cast<int>(c.pauseMs / 2), SK_TM_MSEC, 2, nullptr, 0, onRun);
    ASSERT_GT(cyc, 0);
    ASSERT_GT(once, 0);
    tick(c.pauseMs, true);
    int cyclic = 0, oneShot = 0;
    for (const auto& r : gRuns) (r.user == 1 ? cyclic : oneShot)++;
    EXPECT_EQ(cyclic, c.cyclicRuns);
    EXPECT_EQ(oneShot, c.oneShotRan ? 1 : 0);
    // The cyclic timer keeps its cadence: next run within one second.
    int rem = skTmGetRemain(gTm, cyc);
    EXPECT_GE(rem, 0);
    EXPECT_LE(rem, 1);
    size_t n = gRuns.size();
    ticks(10);
    EXPECT_EQ(gRuns.size(), n + 1);
    skTmClose();
  }
}

// At its first run, starts a one-shot of 2 s (user 6).
int onFirstRunStarts(int user, void* msg, int size) {
  onRun(user, msg, size);
  if (gRuns.size() == 1) {
    EXPECT_GT(skTmStart(gTm, 2, SK_TM_SEC, 6, nullptr, 0, onRun), 0);
  }
  return 1;
}

TEST_F(SkTmTest, ATimerStartedInsideAMarkedCatchUpCountsFromItsStart) {
  ASSERT_NE(open(), nullptr);
  ASSERT_GT(skTmCycle(gTm, 1, SK_TM_SEC, 0, 0, 5, nullptr, 0, onFirstRunStarts), 0);
  // Five seconds made up in one call: the cyclic timer runs five times, and
  // the one-shot its first run started is not advanced by the ticks after.
  tick(5000, true);
  EXPECT_EQ(users(), (std::vector<int>{5, 5, 5, 5, 5}));
  ticks(20);
  int oneShotTick = -1;
  for (const auto& r : gRuns) {
    if (r.user == 6) oneShotTick = r.tickNo;
  }
  EXPECT_EQ(oneShotTick, 21);
}

TEST_F(SkTmTest, FurtherTablesTickAndDeleteWithoutCallbacks) {
  ASSERT_NE(open(), nullptr);
  SkTmNode* t1 = skTmAdd(2, 4);
  ASSERT_NE(t1, nullptr);
  EXPECT_NE(t1, gTm);
  ASSERT_GT(skTmStart(t1, 200, SK_TM_MSEC, 1, nullptr, 0, onRun), 0);
  ASSERT_GT(skTmStart(t1, 900, SK_TM_MSEC, 2, nullptr, 0, onRun), 0);
  ASSERT_GT(skTmStart(gTm, 300, SK_TM_MSEC, 3, nullptr, 0, onRun), 0);
  ticks(3);
  EXPECT_EQ(users(), (std::vector<int>{1, 3}));
  EXPECT_EQ(skTmDel(t1), 1);
  EXPECT_EQ(skTmStart(t1, 1, SK_TM_SEC, 0, nullptr, 0, onRun), SK_TM_ERR_HANDLE);
  ticks(10);
  EXPECT_EQ(users(), (std::vector<int>{1, 3}));
  // Nine further tables at most.
  std::vector<SkTmNode*> more;
  for (int i = 0; i < kSkTmTables; i++) more.push_back(skTmAdd(1, 0));
  EXPECT_NE(more[8], nullptr);
  EXPECT_EQ(more[9], nullptr);
}

// The real loop on the manual clock: a descriptor that is always readable
// (its sensor runs onReady) keeps select from sleeping; the hook runs before
// every wait, moves the clock on and ends the loop.
int gPass = 0;
void runLoop(SkSensorRdFn onReady, SkWorldHook hook) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp), 0);
  ASSERT_EQ(write(sp[1], "x", 1), 1);
  SkSensorRdFd rd(onReady, sp[0], 1, nullptr, nullptr);
  SkSensorRdFd* stored = SkWorld::sRegisterRd(&rd);
  EXPECT_NE(stored, nullptr);
  gPass = 0;
  SkWorld::sSetPreWaitHook(hook);
  if (stored) SkWorld::sMainLoop();
  SkWorld::sSetPreWaitHook(nullptr);
  if (stored) SkWorld::sUnregisterRd(stored);
  close(sp[0]);
  close(sp[1]);
}

// Every pass moves the clock on by 50 ms.
void onReadable(SkSensorRdFd*) {}
void prePass() {
  ++gPass;
  gwManualClockAdvanceMs(50);
  if (gPass >= 40 || gRuns.size() >= 2) SkWorld::sRunning = 0;
}

TEST_F(SkTmTest, TheEventLoopDrivesTheTicks) {
  gTm = skTmOpen(10, 10, 4, 4);
  ASSERT_NE(gTm, nullptr);
  ASSERT_GT(skTmStart(gTm, 300, SK_TM_MSEC, 1, nullptr, 0, onRun), 0);
  ASSERT_GT(skTmCycle(gTm, 500, SK_TM_MSEC, 0, 0, 2, nullptr, 0, onRun), 0);
  runLoop(onReadable, prePass);
  EXPECT_EQ(users(), (std::vector<int>{1, 2}));
}

// A stall of the loop as the clock sees it: one pass takes kStallMs (less
// than the tick sensor's late limit), every other pass 10 ms. The loop then
// runs the missed ticks one per pass.
constexpr int kStallPass = 100;  // at about 1 s
constexpr long kStallMs = 2300;
std::vector<std::pair<int, long>> gRunMs;  // user value, event time since kT0 in ms
long gStartMs = -1;

long eventMs() { return (SkWorld::sEventTime.tv_sec - kT0) * 1000 + SkWorld::sEventTime.tv_usec / 1000; }

int onRunAt(int user, void*, int) {
  gRunMs.push_back({user, eventMs()});
  return 1;
}

void stallingPass() {
  ++gPass;
  gwManualClockAdvanceMs(gPass == kStallPass ? kStallMs : 10);
  if (gPass >= 1000 || gRunMs.size() >= 2) SkWorld::sRunning = 0;
}

// In the pass that ends the stall, after its timers ran (the first
// missed tick): start a timer, as an accept would start its set-up limit.
void startAfterStall(SkSensorRdFd*) {
  if (gPass != kStallPass || gStartMs >= 0) return;
  gStartMs = eventMs();
  EXPECT_GT(skTmStart(gTm, 2, SK_TM_SEC, 2, nullptr, 0, onRunAt), 0);
}

TEST_F(SkTmTest, ATimerStartedWhileTheLoopCatchesUpCountsFromItsStart) {
  gTm = skTmOpen(10, 10, 4, 4);
  ASSERT_NE(gTm, nullptr);
  // Runs through the stall: due at about 3.1 s, inside the stall.
  ASSERT_GT(skTmStart(gTm, 3, SK_TM_SEC, 1, nullptr, 0, onRunAt), 0);
  gRunMs.clear();
  gStartMs = -1;
  runLoop(startAfterStall, stallingPass);
  ASSERT_GE(gStartMs, 0);
  ASSERT_EQ(gRunMs.size(), 2u);
  long ran[3] = {-1, -1, -1};
  for (const auto& r : gRunMs) ran[r.first] = r.second;
  // The timer that ran through the stall is caught up with: it runs while
  // the missed ticks are made up, not a stall's length after its time.
  EXPECT_GE(ran[1], gStartMs);
  EXPECT_LT(ran[1], gStartMs + kStallMs / 2);
  // The one started after the stall waits its 2 s (less at most one tick).
  EXPECT_GE(ran[2] - gStartMs, 1900);
  EXPECT_LE(ran[2] - gStartMs, 2100);
}

}  // namespace

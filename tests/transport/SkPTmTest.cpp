// Periodic timers: units, repeat counts, arguments, cancelling, many timers
// on one tick, control commands; stepped directly and on a real loop driven
// by the manual clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "containers/GenPool.h"
#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwClock.h"
#include "transport/SkPTm.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

const long kBaseSec = 1700000000;

struct Rec {
  uint32_t id;
  int repeat;
  void* user;
  std::string arg;
  long step;   // direct stepping: the step of the run
  long ms;     // loop: event time since the start, ms
};

std::vector<Rec> gRecs;
long gStep = 0;

// What a callback does; the timer's user pointer.
struct Behave {
  int ret = 1;             // result
  int stopAtRun = 0;       // >0: return 0 on that run
  int setRepeat = -99;     // != -99: written into the info's repeat count
  bool bumpArg = false;    // add 1 to the first argument byte
  SkPTmEntity* cancelEnt = nullptr;
  int cancelId = 0;        // 0: the running timer itself
  bool cancelWithInfo = false;
  int cancelResult = -1;
  SkPTmEntity* setEnt = nullptr;  // sets one timer of setTick on the first run
  int setTick = 0;
  int runs = 0;
  uint32_t owedAtFirstRun = 0;  // the setEnt sensor's runs still owed on the first run
};

long msSinceBase() {
  return (SkWorld::sEventTime.tv_sec - kBaseSec) * 1000 + SkWorld::sEventTime.tv_usec / 1000;
}

int onTimer(SkPTmInfo* info) {
  Behave* b = static_cast<Behave*>(info->mUserPtr);
  gRecs.push_back({info->mTmID, info->mRepeatNum, info->mUserPtr,
                   std::string(static_cast<char*>(info->mArg), info->mArgSize), gStep, msSinceBase()});
  if (b == nullptr) return 1;
  b->runs++;
  if (b->bumpArg && info->mArgSize > 0) static_cast<char*>(info->mArg)[0]++;
  if (b->cancelEnt)
    b->cancelResult = skPTmCancel(b->cancelEnt, b->cancelId ? b->cancelId : static_cast<int>(info->mTmID),
                                  b->cancelWithInfo ? info : nullptr);
  if (b->setEnt && b->runs == 1) b->owedAtFirstRun = b->setEnt->mSensorTimer->mRunsOwed();
  if (b->setEnt && b->runs == 1) skPTmSet(b->setEnt, b->setTick, 1, nullptr, nullptr, 0, onTimer, nullptr);
  if (b->setRepeat != -99) info->mRepeatNum = b->setRepeat;
  if (b->stopAtRun && b->runs == b->stopAtRun) return 0;
  return b->ret;
}

// Records only; the user pointer is not a Behave.
int onRecord(SkPTmInfo* info) {
  gRecs.push_back({info->mTmID, info->mRepeatNum, info->mUserPtr,
                   std::string(static_cast<char*>(info->mArg), info->mArgSize), gStep, msSinceBase()});
  return 1;
}

class SkPTmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static char arg0[] = "/usr/bin/transport_tests";
    static char* argv[] = {arg0, nullptr};
    static SkWorld world(1, argv);  // one per process: a later one would do nothing
    (void)world;
    dir = gwtest::makeTempDir("skptm_test.");
    gwSetClock(gwManualClock);
    gwManualClockSet(kBaseSec, 0);
    logPath = dir + "/ptm.log";
    savedLev = logLev.load();
    savedMask = procMask.load();
    gwtest::captureLog(logPath, LOG_MIN | LOG_CRIT | LOG_INFO);
    ASSERT_EQ(SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0), 1);
    gRecs.clear();
    gStep = 0;
  }
  void TearDown() override {
    for (SkPTmEntity* e : opened) skPTmClose(e);
    SkWorld::sClose();
    SkWorld::sSetPreWaitHook(nullptr);
    gwSetClock(nullptr);
    logLev = savedLev;
    procMask = savedMask;
    gwtest::removeTree(dir);
  }
  SkPTmEntity* open(SkPTmUnit unit, int count, int resolution = 0) {
    SkPTmEntity* e = skPTmOpen(unit, count, 0, 0, -1, -1, resolution);
    if (e) opened.push_back(e);
    return e;
  }
  // n sensor periods, called as the loop would call them.
  void step(SkPTmEntity* e, int n) {
    for (int i = 0; i < n; i++) {
      gStep++;
      skPTmUnitTickHandle(e->mSensorTimer);
    }
  }
  std::string log() { return gwtest::readFile(logPath); }
  bool logged(const std::string& s) { return log().find(s) != std::string::npos; }

  std::string dir, logPath;
  uint32_t savedLev = 0, savedMask = 0;
  std::vector<SkPTmEntity*> opened;
};

std::vector<int> repeatsOf(const std::vector<Rec>& r) {
  std::vector<int> v;
  for (auto& x : r) v.push_back(x.repeat);
  return v;
}

}  // namespace

TEST_F(SkPTmTest, UnitTable) {
  struct Case {
    SkPTmUnit unit;
    int requested;
    int resolution;
    uint32_t divisor;
  } cases[] = {
      {skPTmUnit10MSEC, 0, 2, 5},     {skPTmUnit10MSEC, 1, 2, 5},       {skPTmUnit10MSEC, 3, 3, 3},
      {skPTmUnit10MSEC, 10, 10, 1},   {skPTmUnit10MSEC, 11, 0, 0},      {skPTmUnit50MSEC, 0, 10, 5},
      {skPTmUnit50MSEC, 5, 0, 0},     {skPTmUnit50MSEC, 25, 20, 2},     {skPTmUnit50MSEC, 51, 0, 0},
      {skPTmUnit100MSEC, 0, 10, 10},  {skPTmUnit100MSEC, 100, 100, 1},  {skPTmUnitSEC, 0, 100, 10},
      {skPTmUnitSEC, 999, 990, 1},    {skPTmUnitSEC, 1001, 0, 0},       {skPTmUnitMIN, 0, 100, 600},
      {skPTmUnitMIN, 250, 200, 300},  {skPTmUnitMIN, 60001, 0, 0},      {skPTmUnit1MSEC, 0, 1, 1},
      {skPTmUnit1MSEC, 77, 1, 1},     {static_cast<SkPTmUnit>(9), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << skPTmUnitStr(c.unit) << " r " << c.requested);
    int r = skPTmUnitResolution(c.unit, c.requested);
    EXPECT_EQ(r, c.resolution);
    EXPECT_EQ(skPTmUnitDivisor(c.unit, r), c.divisor);
  }
  const char* names[] = {"10MSEC", "50MSEC", "100MSEC", "SEC", "MIN", "1MSEC"};
  const int lens[] = {1, 5, 10, 100, 6000, 0};
  for (int u = 0; u < 6; u++) {
    EXPECT_STREQ(skPTmUnitStr(static_cast<SkPTmUnit>(u)), names[u]);
    EXPECT_EQ(skPTmUnitLen(static_cast<SkPTmUnit>(u)), lens[u]);
  }
  EXPECT_STREQ(skPTmUnitStr(static_cast<SkPTmUnit>(9)), "invalid unit=9");
  EXPECT_TRUE(logged("Undefined SkPTmUnit(5)"));
}

TEST_F(SkPTmTest, OpenSizesAndRefusals) {
  SkPTmEntity* e = open(skPTmUnit10MSEC, 100);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mHoldTmNum, 100);
  EXPECT_EQ(e->mDivisor, 5u);
  EXPECT_EQ(e->mPayloadSize, kSkPTmPayloadHdrLen);
  EXPECT_EQ(e->mTmUID->mGetMaxBucketNum(), 100u);
  EXPECT_EQ(e->mSensorTimer->mReloadMs, 2u);
  EXPECT_EQ(e->mSensorTimer->mEnabled, 0);
  EXPECT_EQ(open(skPTmUnit50MSEC, 10, 5), nullptr);
  EXPECT_TRUE(logged("Invalid Resolution for this Unit. u(1)/r(5)"));
  EXPECT_TRUE(logged("new SkPTmEntity() Fail"));
  SkPTmEntity* d = open(skPTmUnitSEC, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->mTmUID->mGetMaxBucketNum(), 1024u);
}

TEST_F(SkPTmTest, RepeatCounts) {
  struct Case {
    const char* name;
    int repeatNum;
    Behave b;
    std::vector<int> repeats;  // info repeat count of each run
  };
  std::vector<Case> cases;
  {
    Behave b;
    b.ret = 0;
    cases.push_back({"one run, result 0", 1, b, {0}});
  }
  cases.push_back({"one run, result 1", 1, Behave(), {0}});
  cases.push_back({"three runs", 3, Behave(), {2, 1, 0}});
  {
    Behave b;
    b.stopAtRun = 4;
    cases.push_back({"endless until 0", 0, b, {-1, -1, -1, -1}});
  }
  {
    Behave b;
    b.setRepeat = 0;
    cases.push_back({"repeat set to 0", 0, b, {-1}});
  }
  {
    Behave b;
    b.setRepeat = 5;
    cases.push_back({"repeat set to 5 is not kept", 3, b, {2, 1, 0}});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkPTmEntity* e = open(skPTmUnit10MSEC, 10);
    ASSERT_NE(e, nullptr);
    gRecs.clear();
    gStep = 0;
    int id = skPTmSet(e, 2, c.repeatNum, &c.b, nullptr, 0, onTimer, nullptr);
    ASSERT_GT(id, 0);
    EXPECT_EQ(e->mSensorTimer->mEnabled, 1);
    step(e, 100);
    EXPECT_EQ(repeatsOf(gRecs), c.repeats);
    // tick 2 of 10 ms at 2 ms: every 10 steps, exactly.
    for (size_t i = 0; i < gRecs.size(); i++) {
      EXPECT_EQ(gRecs[i].step, static_cast<long>(10 * (i + 1)));
      EXPECT_EQ(gRecs[i].id, static_cast<uint32_t>(id));
    }
    EXPECT_EQ(e->mTmUID->mIsUsed(id), 0u);
    EXPECT_EQ(e->mTmUID->mGetHoldBucket(), 0);
    EXPECT_EQ(e->mSensorTimer->mEnabled, 0);
  }
}

TEST_F(SkPTmTest, ArgumentsAreCopiedAndKeptBetweenRuns) {
  SkPTmEntity* e = open(skPTmUnit100MSEC, 10);
  ASSERT_NE(e, nullptr);
  const int sizes[] = {1, 4, 963, 964, 965, 1024, kSkPTmMaxArgSize};
  for (int size : sizes) {
    SCOPED_TRACE(size);
    gRecs.clear();
    std::string arg(size, '\0');
    for (int i = 0; i < size; i++) arg[i] = static_cast<char>(i * 7 + 3);
    Behave b;
    b.bumpArg = true;
    int id = skPTmSet(e, 1, 2, &b, arg.data(), static_cast<unsigned short>(size), onTimer, nullptr);
    ASSERT_GT(id, 0);
    arg[0] = 'Z';  // the timer keeps its own copy
    step(e, 25);
    ASSERT_EQ(gRecs.size(), 2u);
    std::string first = arg;
    first[0] = 3;
    std::string second = first;
    second[0]++;
    EXPECT_EQ(gRecs[0].arg, first);
    EXPECT_EQ(gRecs[1].arg, second);
  }
  // A null argument of a size gives zero bytes.
  gRecs.clear();
  ASSERT_GT(skPTmSet(e, 1, 1, nullptr, nullptr, 8, onTimer, nullptr), 0);
  step(e, 10);
  ASSERT_EQ(gRecs.size(), 1u);
  EXPECT_EQ(gRecs[0].arg, std::string(8, '\0'));
  EXPECT_EQ(skPTmSet(e, 1, 1, nullptr, nullptr, kSkPTmMaxArgSize + 1, onTimer, nullptr), 0);
  EXPECT_TRUE(logged("Too Big argSize (1089)/(1088)"));
  EXPECT_TRUE(logged("skPTmInternalSet(1) Fail"));
}

TEST_F(SkPTmTest, RefusedTimersLeaveNothingBehind) {
  SkPTmEntity* e = open(skPTmUnit10MSEC, 10);
  ASSERT_NE(e, nullptr);
  struct Case {
    SkPTmEntity* ent;
    int tick, repeat;
    SkPTmCallback cb;
    const char* line;
  } cases[] = {
      {e, 0, 0, onTimer, "Invalid tick(0) or repeatNum(-1) for skPTmSet()"},
      {e, 0, 4, onTimer, "Invalid tick(0) or repeatNum(4) for skPTmSet()"},
      {e, -3, 1, onTimer, "Invalid tick(-3) or repeatNum(1) for skPTmSet()"},
      {e, 1, -5, onTimer, "Invalid tick(1) or repeatNum(-5) for skPTmSet()"},
      {e, kSkPTmMaxTick, 1, onTimer, "entity->mPTmElePtrArray->mISet(7200) Fail"},
      {e, 0x7fffffff, 1, onTimer, "entity->mPTmElePtrArray->mISet(2147483647) Fail"},
      {e, 1, 1, nullptr, "Invalid NULL Input for skPTmSet()"},
      {nullptr, 1, 1, onTimer, "Invalid NULL Input for skPTmSet()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(skPTmSet(c.ent, c.tick, c.repeat, nullptr, nullptr, 0, c.cb, nullptr), 0);
    EXPECT_TRUE(logged(c.line));
  }
  EXPECT_EQ(e->mTmUID->mGetHoldBucket(), 0);
  EXPECT_EQ(e->mTickArray->mGetHoldNum(), 0);
  EXPECT_EQ(e->mSensorTimer->mEnabled, 0);
  // The highest usable tick works.
  EXPECT_GT(skPTmSet(e, kSkPTmMaxTick - 1, 1, nullptr, nullptr, 0, onTimer, nullptr), 0);
}

TEST_F(SkPTmTest, ManyTimersOnOneTickExpireTogetherInOrder) {
  SkPTmEntity* e = open(skPTmUnit10MSEC, 10);
  ASSERT_NE(e, nullptr);
  const int kCount = 2000;  // far beyond the ids and pool the entity was opened for
  std::vector<int> users(kCount);
  std::vector<int> ids;
  for (int i = 0; i < kCount; i++) {
    int id = skPTmSet(e, 3, 1, &users[i], &i, sizeof(i), onRecord, nullptr);
    ASSERT_GT(id, 0) << i;
    ids.push_back(id);
  }
  EXPECT_GE(e->mTmUID->mGetMaxBucketNum(), static_cast<uint32_t>(kCount));
  EXPECT_TRUE(logged("SkPTmUID_10MSEC Grow (10)->(20)"));
  EXPECT_TRUE(logged("GenPool(GenPool_SkPTmPool_10MSEC_3) grow ("));
  step(e, 14);
  EXPECT_TRUE(gRecs.empty());
  step(e, 1);
  ASSERT_EQ(gRecs.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; i++) {
    int v;
    std::memcpy(&v, gRecs[i].arg.data(), sizeof(v));
    EXPECT_EQ(v, i);
    EXPECT_EQ(gRecs[i].user, &users[i]);
    EXPECT_EQ(gRecs[i].id, static_cast<uint32_t>(ids[i]));
  }
  EXPECT_EQ(e->mTmUID->mGetHoldBucket(), 0);
  EXPECT_EQ(e->mSensorTimer->mEnabled, 0);
}

TEST_F(SkPTmTest, TicksRunSideBySide) {
  SkPTmEntity* e = open(skPTmUnit50MSEC, 10);  // 5 periods per unit
  ASSERT_NE(e, nullptr);
  int users[3];
  const int ticks[3] = {1, 3, 7};
  for (int i = 0; i < 3; i++) ASSERT_GT(skPTmSet(e, ticks[i], 0, &users[i], nullptr, 0, onRecord, nullptr), 0);
  step(e, 210);
  for (int i = 0; i < 3; i++) {
    int n = 0;
    for (auto& r : gRecs) {
      if (r.user != &users[i]) continue;
      n++;
      EXPECT_EQ(r.step % (ticks[i] * 5), 0) << "tick " << ticks[i];
    }
    EXPECT_EQ(n, 210 / (ticks[i] * 5)) << "tick " << ticks[i];
  }
  EXPECT_EQ(e->mTickArray->mGetHoldNum(), 3);
  EXPECT_EQ(e->mSensorTimer->mEnabled, 1);
}

TEST_F(SkPTmTest, Cancelling) {
  SkPTmEntity* e = open(skPTmUnit10MSEC, 10);
  ASSERT_NE(e, nullptr);

  // Before it runs: never called; a second cancel fails.
  int id = skPTmSet(e, 1, 0, nullptr, nullptr, 0, onTimer, nullptr);
  ASSERT_GT(id, 0);
  EXPECT_EQ(skPTmCancel(e, id, nullptr), 1);
  EXPECT_EQ(e->mTmUID->mIsUsed(id), 0u);
  EXPECT_EQ(skPTmCancel(e, id, nullptr), 0);
  char line[96];
  std::snprintf(line, sizeof(line), "entity->mTmUID->mFind(%d) Fail.", id);
  EXPECT_TRUE(logged(line));
  // Its payload leaves at its time, without a call; then the sensor stops.
  EXPECT_EQ(e->mSensorTimer->mEnabled, 1);
  step(e, 5);
  EXPECT_TRUE(gRecs.empty());
  EXPECT_EQ(e->mSensorTimer->mEnabled, 0);

  struct Case {
    const char* name;
    bool withInfo;
    int ret;
    int expectRuns;
  } cases[] = {
      {"own timer with its info", true, 1, 1},
      {"own timer without info, result 1", false, 1, 5},
      {"own timer without info, result 0", false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Behave b;
    b.cancelEnt = e;
    b.cancelWithInfo = c.withInfo;
    b.ret = c.ret;
    int tid = skPTmSet(e, 1, c.ret ? 5 : 0, &b, nullptr, 0, onTimer, nullptr);
    ASSERT_GT(tid, 0);
    step(e, 40);
    EXPECT_EQ(b.runs, c.expectRuns);
    EXPECT_EQ(b.cancelResult, 0);
    EXPECT_TRUE(logged("ele->mPool->mCancelPayload(0) Fail"));
    EXPECT_EQ(e->mTmUID->mIsUsed(tid), 0u);
  }

  // A callback cancels another timer due in the same step: it never runs.
  Behave a, victim;
  a.cancelEnt = e;
  int aId = skPTmSet(e, 2, 1, &a, nullptr, 0, onTimer, nullptr);
  int vId = skPTmSet(e, 2, 1, &victim, nullptr, 0, onTimer, nullptr);
  a.cancelId = vId;
  ASSERT_GT(aId, 0);
  ASSERT_GT(vId, 0);
  step(e, 20);
  EXPECT_EQ(a.runs, 1);
  EXPECT_EQ(a.cancelResult, 1);
  EXPECT_EQ(victim.runs, 0);
  EXPECT_EQ(e->mTmUID->mGetHoldBucket(), 0);
}

TEST_F(SkPTmTest, CallbackSetsTimerInPoolAlreadyPassed) {
  SkPTmEntity* e = open(skPTmUnit10MSEC, 10);
  ASSERT_NE(e, nullptr);
  // tick 1 is stepped before tick 4 in each pass (slot order); the tick-4
  // callback sets a tick-1 timer, which must keep the sensor running.
  ASSERT_GT(skPTmSet(e, 1, 1, nullptr, nullptr, 0, onTimer, nullptr), 0);
  step(e, 5);
  Behave b;
  b.setEnt = e;
  b.setTick = 1;
  ASSERT_GT(skPTmSet(e, 4, 1, &b, nullptr, 0, onTimer, nullptr), 0);
  step(e, 20);
  EXPECT_EQ(b.runs, 1);
  EXPECT_EQ(e->mSensorTimer->mEnabled, 1);
  size_t before = gRecs.size();
  step(e, 5);
  EXPECT_EQ(gRecs.size(), before + 1);
  EXPECT_EQ(e->mSensorTimer->mEnabled, 0);
}

TEST_F(SkPTmTest, ControlCommands) {
  SkPTmEntity* e = open(skPTmUnit100MSEC, 10);
  ASSERT_NE(e, nullptr);
  SkPTmCtlCmd get = {skPTmCtlGetUnit, {0, 0, 0, 0}};
  EXPECT_EQ(skPTmControl(e, &get), 1);
  EXPECT_EQ(get.mArg[0], skPTmUnit100MSEC);

  SkPTmCtlCmd create = {skPTmCtlCreateTick, {4, 20, 16, -1}};
  EXPECT_EQ(skPTmControl(e, &create), 1);
  SkPTmEle* ele = e->mFindEle(4);
  ASSERT_NE(ele, nullptr);
  EXPECT_EQ(ele->mMaxTTL, 40);
  EXPECT_EQ(skPTmControl(e, &create), 1);  // already there: unchanged
  EXPECT_EQ(e->mFindEle(4), ele);
  SkPTmCtlCmd zero = {skPTmCtlCreateTick, {0, 1, 0, 0}};
  EXPECT_EQ(skPTmControl(e, &zero), 0);
  EXPECT_TRUE(logged("Invalid (0) tick for SkPTmEntity::mCreateTicks()"));

  // Removing a tick drops its timers without calls and frees their ids.
  int id = skPTmSet(e, 4, 0, nullptr, nullptr, 0, onTimer, nullptr);
  ASSERT_GT(id, 0);
  SkPTmCtlCmd destroy = {skPTmCtlDestroyTick, {4, 0, 0, 0}};
  EXPECT_EQ(skPTmControl(e, &destroy), 1);
  EXPECT_EQ(e->mFindEle(4), nullptr);
  EXPECT_EQ(e->mTmUID->mIsUsed(id), 0u);
  EXPECT_EQ(e->mTickArray->mGetHoldNum(), 0);
  step(e, 50);
  EXPECT_TRUE(gRecs.empty());
  EXPECT_EQ(e->mSensorTimer->mEnabled, 0);
  EXPECT_EQ(skPTmControl(e, &destroy), 0);
  EXPECT_TRUE(logged("entity->mDestroyTick() Fail"));

  SkPTmCtlCmd unit = {skPTmCtlChangeUnit, {skPTmUnitSEC, 0, 0, 0}};
  EXPECT_EQ(skPTmControl(e, &unit), 1);
  EXPECT_EQ(e->mDivisor, 100u);  // 1 s at the kept 10 ms period
  SkPTmCtlCmd bad = {9, {0, 0, 0, 0}};
  EXPECT_EQ(skPTmControl(e, &bad), 0);
  EXPECT_TRUE(logged("Undefine cmd(9) for skPTmControl()"));
  EXPECT_EQ(skPTmControl(nullptr, &get), 0);
  EXPECT_EQ(skPTmControl(e, nullptr), 0);
}

// ---------------------------------------------------------------- real loop

namespace {

struct LoopDriver {
  static inline long stepUs = 0;
  static inline int passes = 0, maxPasses = 0;
  static inline std::function<bool()> done;
  // A stall: pass stallPass takes stallUs; afterStall runs in that pass once
  // its timers have run.
  static inline int stallPass = 0;
  static inline long stallUs = 0;
  static inline std::function<void()> afterStall;
  static void hook() {
    struct timeval tv;
    gwGetTimeOfDay(&tv);
    long us = tv.tv_usec + (passes + 1 == stallPass ? stallUs : stepUs);
    gwManualClockSet(tv.tv_sec + us / 1000000, us % 1000000);
    if (++passes >= maxPasses || (done && done())) SkWorld::sRunning = 0;
  }
};

void onReady(SkSensorRdFd*) {
  if (LoopDriver::passes != LoopDriver::stallPass || !LoopDriver::afterStall) return;
  LoopDriver::afterStall();
  LoopDriver::afterStall = nullptr;
}

// Runs the loop, the manual clock moving stepUs per pass, until done or
// maxPasses; a descriptor that is always readable keeps select from sleeping.
int runLoop(long stepUs, int maxPasses, std::function<bool()> done) {
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp) != 0) return 0;
  char c = 'x';
  if (write(sp[1], &c, 1) != 1) return 0;
  SkSensorRdFd s(onReady, sp[0], 1, nullptr, nullptr);
  SkSensorRdFd* stored = SkWorld::sRegisterRd(&s);
  LoopDriver::stepUs = stepUs;
  LoopDriver::passes = 0;
  LoopDriver::maxPasses = maxPasses;
  LoopDriver::done = std::move(done);
  SkWorld::sSetPreWaitHook(&LoopDriver::hook);
  SkWorld::sMainLoop();
  SkWorld::sSetPreWaitHook(nullptr);
  LoopDriver::done = nullptr;
  LoopDriver::stallPass = 0;
  LoopDriver::afterStall = nullptr;
  SkWorld::sUnregisterRd(stored);
  close(sp[0]);
  close(sp[1]);
  return LoopDriver::passes;
}

}  // namespace

TEST_F(SkPTmTest, LoopRunsTimersInUnitsOfTheirTimeBase) {
  SkPTmEntity* ten = open(skPTmUnit10MSEC, 100);
  SkPTmEntity* sec = open(skPTmUnitSEC, 10);
  SkPTmEntity* one = open(skPTmUnit1MSEC, 10);
  ASSERT_TRUE(ten && sec && one);
  Behave bTen, bSec, bOne;
  ASSERT_GT(skPTmSet(ten, 1, 3, &bTen, nullptr, 0, onTimer, nullptr), 0);
  ASSERT_GT(skPTmSet(sec, 2, 2, &bSec, nullptr, 0, onTimer, nullptr), 0);
  ASSERT_GT(skPTmSet(one, 7, 4, &bOne, nullptr, 0, onTimer, nullptr), 0);
  runLoop(500, 20000, [&] { return bSec.runs == 2 && bTen.runs == 3 && bOne.runs == 4; });
  std::vector<long> tenMs, secMs, oneMs;
  for (auto& r : gRecs) {
    if (r.user == &bTen) tenMs.push_back(r.ms);
    if (r.user == &bSec) secMs.push_back(r.ms);
    if (r.user == &bOne) oneMs.push_back(r.ms);
  }
  EXPECT_EQ(tenMs, (std::vector<long>{10, 20, 30}));
  EXPECT_EQ(secMs, (std::vector<long>{2000, 4000}));
  EXPECT_EQ(oneMs, (std::vector<long>{7, 14, 21, 28}));
  // Every sensor stops once its last timer has ended.
  runLoop(500, 10, nullptr);
  EXPECT_EQ(ten->mSensorTimer->mEnabled, 0);
  EXPECT_EQ(sec->mSensorTimer->mEnabled, 0);
  EXPECT_EQ(one->mSensorTimer->mEnabled, 0);
  EXPECT_TRUE(logged("skPTmUnitTickHandle : entity->mSensorTimer->mDisable()"));
  EXPECT_TRUE(logged("<skPTmInternalSet> entity->mSensorTimer->mEnable()"));
}

TEST_F(SkPTmTest, LoopServesManyTimersAndCancelsFromCallbacks) {
  SkPTmEntity* e = open(skPTmUnit10MSEC, 100);
  ASSERT_NE(e, nullptr);
  const int kCount = 300;
  std::vector<Behave> b(kCount);
  for (int i = 0; i < kCount; i++) {
    if (i % 3 == 0) {  // every third cancels itself on its first run
      b[i].cancelEnt = e;
      b[i].cancelWithInfo = true;
    }
    ASSERT_GT(skPTmSet(e, 1 + i % 5, 2, &b[i], nullptr, 0, onTimer, nullptr), 0);
  }
  runLoop(1000, 5000, [&] { return e->mTmUID->mGetHoldBucket() == 0; });
  for (int i = 0; i < kCount; i++) EXPECT_EQ(b[i].runs, i % 3 == 0 ? 1 : 2) << i;
  for (auto& r : gRecs) {
    int i = static_cast<int>(static_cast<Behave*>(r.user) - b.data());
    EXPECT_EQ(r.ms % ((1 + i % 5) * 10), 0) << i;
  }
}

TEST_F(SkPTmTest, LoopTimerSetWhileTheSensorMakesUpAStallCountsFromItsSet) {
  SkPTmEntity* sec = open(skPTmUnitSEC, 10);  // 100 ms steps
  ASSERT_NE(sec, nullptr);
  Behave through, after, cancelled, destroyed;
  // Due at 3 s, inside a stall of 2.3 s (less than the late limit) that
  // starts at about 1 s.
  ASSERT_GT(skPTmSet(sec, 3, 1, &through, nullptr, 0, onTimer, nullptr), 0);
  const long kStallMs = 2300;
  long setMs = -1;
  LoopDriver::stallPass = 100;
  LoopDriver::stallUs = kStallMs * 1000;
  LoopDriver::afterStall = [&] {
    setMs = msSinceBase();
    EXPECT_GT(skPTmSet(sec, 2, 1, &after, nullptr, 0, onTimer, nullptr), 0);
    // Timers that wait out the missed steps still end by a cancel or with
    // their tick.
    int id = skPTmSet(sec, 1, 1, &cancelled, nullptr, 0, onTimer, nullptr);
    EXPECT_EQ(skPTmCancel(sec, id, nullptr), 1);
    EXPECT_GT(skPTmSet(sec, 4, 1, &destroyed, nullptr, 0, onTimer, nullptr), 0);
    SkPTmCtlCmd cmd = {skPTmCtlDestroyTick, {4, 0, 0, 0}};
    EXPECT_EQ(skPTmControl(sec, &cmd), 1);
    EXPECT_EQ(sec->mHeld.size(), 1u);  // the 2 s timer only
  };
  runLoop(10000, 1000, [&] { return through.runs > 0 && after.runs > 0; });
  ASSERT_GE(setMs, 0);
  long throughMs = -1, afterMs = -1;
  for (auto& r : gRecs) (r.user == &through ? throughMs : afterMs) = r.ms;
  // The timer that ran through the stall is caught up with while the
  // missed steps are made up, not a stall's length after its time.
  EXPECT_GE(throughMs, setMs);
  EXPECT_LT(throughMs, setMs + kStallMs / 2);
  // The one set after the stall waits its 2 s (less at most one step).
  EXPECT_GE(afterMs - setMs, 1900);
  EXPECT_LE(afterMs - setMs, 2100);
  runLoop(10000, 500, nullptr);
  EXPECT_EQ(cancelled.runs, 0);
  EXPECT_EQ(destroyed.runs, 0);
  EXPECT_EQ(sec->mTmUID->mGetHoldBucket(), 0);
  EXPECT_EQ(sec->mSensorTimer->mEnabled, 0);
}

// A timer set from a callback of the entity's own sensor run counts from
// its set, whether that run is an ordinary one or one of the runs that make
// up a stall: the run it was set in is not one of its steps. The setter is
// due at 2 s; the stall of 2.3 s (less than the late limit) starts at about
// 1 s, so its run is a catch-up run. The timer it sets is of the setter's
// own tick, of a tick whose pool the run serves before or after the
// setter's (a timer of its own set up before or after the setter), or of
// a tick it brings in.
TEST_F(SkPTmTest, LoopTimerSetFromACallbackCountsFromItsSet) {
  struct Case {
    const char* name;
    bool stall;
    int setTick;
    int otherAt;  // a timer of setTick set up -1: before the setter, 1: after it, 0: none
  } cases[] = {
      {"no stall, the setter's own tick", false, 2, 0},
      {"no stall, a tick served before the setter's", false, 1, -1},
      {"no stall, a tick served after the setter's", false, 3, 1},
      {"no stall, a new tick", false, 3, 0},
      {"during the catch-up, the setter's own tick", true, 2, 0},
      {"during the catch-up, a tick served before the setter's", true, 1, -1},
      {"during the catch-up, a tick served after the setter's", true, 3, 1},
      {"during the catch-up, a new tick", true, 3, 0},
  };
  const long kStallMs = 2300;
  const long kStepMs = 100, kPassMs = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gRecs.clear();
    gwManualClockSet(kBaseSec, 0);
    SkWorld::sEventTime = {kBaseSec, 0};
    SkPTmEntity* sec = open(skPTmUnitSEC, 10);  // 100 ms steps
    ASSERT_NE(sec, nullptr);
    Behave other, setter;
    setter.setEnt = sec;
    setter.setTick = c.setTick;
    // The other timer runs endlessly: its tick stays while the test runs.
    auto setOther = [&] { return skPTmSet(sec, c.setTick, 0, &other, nullptr, 0, onTimer, nullptr) > 0; };
    if (c.otherAt < 0) {
      ASSERT_TRUE(setOther());
    }
    ASSERT_GT(skPTmSet(sec, 2, 1, &setter, nullptr, 0, onTimer, nullptr), 0);
    if (c.otherAt > 0) {
      ASSERT_TRUE(setOther());
    }
    if (c.stall) {
      LoopDriver::stallPass = 100;
      LoopDriver::stallUs = kStallMs * 1000;
    }
    long setMs = -1, firedMs = -1;
    runLoop(kPassMs * 1000, 2000, [&] {
      for (auto& r : gRecs) {
        if (r.user == &setter) setMs = r.ms;
        if (r.user == nullptr) firedMs = r.ms;
      }
      return firedMs >= 0;
    });
    ASSERT_GE(setMs, 0) << "the setter never ran";
    ASSERT_GE(firedMs, 0) << "the timer set from its callback never ran";
    EXPECT_EQ(setter.owedAtFirstRun > 0, c.stall) << "the setter's run was not what the case makes it";
    // Its first step is the sensor's first due time after the set, within
    // one step of it; the loop serves that due time in the next pass.
    long wait = firedMs - setMs;
    EXPECT_GT(wait, c.setTick * 1000 - kStepMs);
    EXPECT_LE(wait, c.setTick * 1000 + kPassMs);
    skPTmClose(sec);
    opened.pop_back();
  }
}

// A callback's step due time: the steps of a 10 ms timer of the default
// resolution (2 ms) keep one schedule, 10 ms from one run's due time to
// the next, and each run comes at or after its due time, within one pass
// of it; the runs that a stall shorter than the late limit delayed keep
// their due times (they come late by what the stall took), while a stall
// longer than the late limit starts a new schedule at the pass that ends
// it. Outside a callback's run there is no due time.
TEST_F(SkPTmTest, LoopStepDueTimesKeepTheScheduleThroughAStall) {
  struct Run {
    long dueUs, nowUs;  // since the base
  };
  static std::vector<Run> runs;
  static SkPTmInfo outside;
  struct Case {
    const char* name;
    long stallUs;
    bool newSchedule;
  } cases[] = {
      {"a stall of 25 ms, made up", 25000, false},
      {"a stall of 3.5 s, past the late limit", 3500000, true},
  };
  const long kPassUs = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs.clear();
    gwManualClockSet(kBaseSec, 0);
    SkWorld::sEventTime = {kBaseSec, 0};
    SkPTmEntity* ten = open(skPTmUnit10MSEC, 10);
    ASSERT_NE(ten, nullptr);
    auto onRun = [](SkPTmInfo* info) {
      struct timeval due = {0, 0}, now;
      EXPECT_EQ(skPTmStepDue(info, &due), 1);
      gwGetTimeOfDay(&now);
      runs.push_back({(due.tv_sec - kBaseSec) * 1000000 + due.tv_usec, (now.tv_sec - kBaseSec) * 1000000 + now.tv_usec});
      outside = *info;
      return 1;
    };
    ASSERT_GT(skPTmSet(ten, 1, 0, nullptr, nullptr, 0, onRun, nullptr), 0);
    LoopDriver::stallPass = 40;  // at about 28 ms
    LoopDriver::stallUs = c.stallUs;
    runLoop(kPassUs, 100000, [] { return runs.size() >= 12; });
    ASSERT_GE(runs.size(), 12u);
    struct timeval due;
    EXPECT_EQ(skPTmStepDue(&outside, &due), 0) << "a due time outside the callback's run";
    int late = 0, restarts = 0;
    for (size_t i = 0; i < runs.size(); i++) {
      SCOPED_TRACE("run " + std::to_string(i));
      EXPECT_GE(runs[i].nowUs, runs[i].dueUs);
      if (runs[i].nowUs - runs[i].dueUs > kPassUs) late++;
      if (i == 0) continue;
      long step = runs[i].dueUs - runs[i - 1].dueUs;
      if (step != 10000) {
        restarts++;
        // The new schedule starts at the pass that ends the stall.
        EXPECT_GE(step, c.stallUs);
        EXPECT_LE(runs[i].nowUs - runs[i].dueUs, kPassUs);
      }
    }
    EXPECT_EQ(restarts, c.newSchedule ? 1 : 0);
    // The runs due within the 25 ms stall come late; past the late limit the
    // missed runs are dropped and no run is late.
    if (c.newSchedule)
      EXPECT_EQ(late, 0);
    else
      EXPECT_GE(late, 2);
    skPTmClose(ten);
    opened.pop_back();
  }
}

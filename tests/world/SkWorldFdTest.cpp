// Descriptor sensors on real socket pairs, served by the real loop.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "WorldTestUtil.h"

namespace {

using wt::runLoop;
using wt::SockPair;

std::vector<std::string> gOrder;

void recordRd(SkSensorRdFd* s) {
  char buf[64];
  while (read(s->mFd, buf, sizeof(buf)) > 0) {
  }
  gOrder.push_back(std::string("R") + static_cast<const char*>(s->mUserPtr));
}

void recordWr(SkSensorWrFd* s) {
  gOrder.push_back(std::string("W") + static_cast<const char*>(s->mUserPtr));
  s->mDisable();
}

struct FdTest : wt::WorldTest {
  void SetUp() override {
    wt::WorldTest::SetUp();
    gOrder.clear();
  }
};

// The loop tests, in every wait mode.
struct FdLoopTest : FdTest, ::testing::WithParamInterface<int> {
  void SetUp() override {
    mode = GetParam();
    FdTest::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, FdLoopTest, WT_ALL_MODES);

// Ping-pong: the write sensor sends, the peer's read sensor answers, the
// first end's read sensor takes the answer.
int gPongs = 0;
void pingWr(SkSensorWrFd* s) {
  ssize_t w = write(s->mFd, "ping", 4);
  EXPECT_EQ(w, 4);
  s->mDisable();
}
void echoRd(SkSensorRdFd* s) {
  char buf[16];
  ssize_t n = read(s->mFd, buf, sizeof(buf));
  if (n > 0) {
    ssize_t w = write(s->mFd, "pong", 4);
    EXPECT_EQ(w, 4);
  }
}
void pongRd(SkSensorRdFd* s) {
  char buf[16];
  ssize_t n = read(s->mFd, buf, sizeof(buf));
  if (n == 4 && std::memcmp(buf, "pong", 4) == 0) gPongs++;
  auto* wr = static_cast<SkSensorWrFd*>(s->mUserPtr);
  if (gPongs < 5) wr->mEnable();
}

TEST_P(FdLoopTest, PingPongBetweenTwoSensorsOverASocketPair) {
  SockPair sp;
  gPongs = 0;
  SkSensorWrFd w(pingWr, sp.fd[0], 0, nullptr, nullptr);
  SkSensorWrFd* ws = SkWorld::sRegisterWr(&w);
  ASSERT_NE(ws, nullptr);
  SkSensorRdFd e(echoRd, sp.fd[1], 0, nullptr, nullptr);
  SkSensorRdFd p(pongRd, sp.fd[0], 0, ws, nullptr);
  SkSensorRdFd* es = SkWorld::sRegisterRd(&e);
  SkSensorRdFd* ps = SkWorld::sRegisterRd(&p);
  ASSERT_NE(es, nullptr);
  ASSERT_NE(ps, nullptr);
  EXPECT_NE(ps, &p);     // the stored copy, not the caller's object
  p.mUserPtr = nullptr;  // changing the local after registration has no effect
  runLoop(100, 0, [] { return gPongs >= 5; });
  EXPECT_EQ(gPongs, 5);
  SkWorld::sUnregisterRd(es);
  SkWorld::sUnregisterRd(ps);
  SkWorld::sUnregisterWr(ws);
}

TEST_P(FdLoopTest, PriorityZeroFirstThenWritesBeforeReads) {
  SockPair a, b;
  ASSERT_EQ(write(a.fd[1], "x", 1), 1);
  ASSERT_EQ(write(b.fd[1], "x", 1), 1);
  static char p0[] = "0", p1[] = "1";
  SkSensorRdFd r1(recordRd, b.fd[0], 1, p1, nullptr);
  SkSensorWrFd w1(recordWr, b.fd[1], 1, p1, nullptr);
  SkSensorRdFd r0(recordRd, a.fd[0], 0, p0, nullptr);
  SkSensorWrFd w0(recordWr, a.fd[1], 0, p0, nullptr);
  SkSensorRdFd* sr1 = SkWorld::sRegisterRd(&r1);
  SkSensorWrFd* sw1 = SkWorld::sRegisterWr(&w1);
  SkSensorRdFd* sr0 = SkWorld::sRegisterRd(&r0);
  SkSensorWrFd* sw0 = SkWorld::sRegisterWr(&w0);
  runLoop(1);
  EXPECT_EQ(gOrder, (std::vector<std::string>{"W0", "R0", "W1", "R1"}));
  // Disabled write sensors are not called again; the drained reads are quiet.
  gOrder.clear();
  ASSERT_EQ(write(a.fd[1], "x", 1), 1);
  runLoop(2);
  EXPECT_EQ(gOrder, (std::vector<std::string>{"R0"}));
  SkWorld::sUnregisterRd(sr0);
  SkWorld::sUnregisterRd(sr1);
  SkWorld::sUnregisterWr(sw0);
  SkWorld::sUnregisterWr(sw1);
}

int gServed = 0;
void drainOne(SkSensorRdFd* s) {
  char c;
  ssize_t n = read(s->mFd, &c, 1);
  (void)n;
  gServed++;
}

TEST_P(FdLoopTest, PassEndsAfterTheStepThatExceedsTheCallbackLimit) {
  constexpr int kReady = 150;
  // reenabled: every sensor disabled and enabled again before the data
  // comes (the enable path must keep the interest level-triggered, or the
  // descriptors left over by the limit are never reported again).
  for (bool reenabled : {false, true}) {
    SCOPED_TRACE(reenabled);
    std::vector<std::unique_ptr<SockPair>> pairs;
    std::vector<SkSensorRdFd*> stored;
    for (int i = 0; i < kReady; i++) {
      pairs.emplace_back(new SockPair);
      SkSensorRdFd s(drainOne, pairs.back()->fd[0], 0, nullptr, nullptr);
      stored.push_back(SkWorld::sRegisterRd(&s));
      ASSERT_NE(stored.back(), nullptr);
      if (reenabled) {
        stored.back()->mDisable();
        stored.back()->mEnable();
      }
      ASSERT_EQ(write(pairs.back()->fd[1], "x", 1), 1);
    }
    // A bound for every wait, should descriptors go unreported (the manual
    // clock does not move: the timer never runs).
    SkSensorTimer guard([](SkSensorTimer*) {}, 1000, 1000, nullptr, 0, 3000, 3);
    SkSensorTimer* gs = SkWorld::sRegisterTimer(&guard);
    gServed = 0;
    std::vector<int> perPass;
    int before = 0;
    runLoop(3, 0, nullptr, [&](int pass) {
      if (pass > 1) perPass.push_back(gServed - before);
      before = gServed;
    });
    perPass.push_back(gServed - before);
    EXPECT_EQ(perPass, (std::vector<int>{101, 49, 0}));
    for (auto* s : stored) SkWorld::sUnregisterRd(s);
    SkWorld::sUnregisterTimer(gs);
  }
}

TEST_P(FdLoopTest, TwoReadSensorsOnOneDescriptor) {
  // Fillers on an idle descriptor push the scan end past 32, so that the
  // select mode dispatches by walking the ready bits through sFdToRdId.
  SockPair idle;
  std::vector<SkSensorRdFd*> fillers;
  for (int i = 0; i < 33; i++) {
    SkSensorRdFd f(recordRd, idle.fd[0], 0, nullptr, nullptr);
    fillers.push_back(SkWorld::sRegisterRd(&f));
    ASSERT_NE(fillers.back(), nullptr);
  }
  // Which of the two is unregistered first: the one registered first (not
  // the entry's owner) or the one registered last (the entry's owner).
  for (bool firstGoes : {true, false}) {
    SCOPED_TRACE(firstGoes ? "first unregistered" : "last unregistered");
    gOrder.clear();
    SockPair sp;
    static char a[] = "a", b[] = "b";
    SkSensorRdFd ra(recordRd, sp.fd[0], 0, a, nullptr);
    SkSensorRdFd rb(recordRd, sp.fd[0], 0, b, nullptr);
    SkSensorRdFd* sa = SkWorld::sRegisterRd(&ra);
    SkSensorRdFd* sb = SkWorld::sRegisterRd(&rb);
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    if (mode == wt::kSelect) {
      EXPECT_EQ(SkWorld::sFdToRdId[0][sp.fd[0]], sb->mArrId);  // the one registered last
    }
    ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
    runLoop(1);
    // A descriptor has one read sensor in the bit walk of the select mode
    // and in a poll or epoll set: the one registered last.
    EXPECT_EQ(gOrder, (std::vector<std::string>{"Rb"}));
    SkSensorRdFd* gone = firstGoes ? sa : sb;
    SkSensorRdFd* stays = firstGoes ? sb : sa;
    const char* staysName = firstGoes ? "Rb" : "Ra";
    int staysId = stays->mArrId;
    SkWorld::sUnregisterRd(gone);
    if (mode == wt::kSelect) {
      EXPECT_EQ(SkWorld::sFdToRdId[0][sp.fd[0]], staysId);
    }
    if (mode == wt::kSelect || firstGoes) {
      // The remaining sensor is still served.
      gOrder.clear();
      ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
      runLoop(1);
      EXPECT_EQ(gOrder, (std::vector<std::string>{staysName}));
    }
    SkWorld::sUnregisterRd(stays);
    if (mode == wt::kSelect) {
      EXPECT_EQ(SkWorld::sFdToRdId[0][sp.fd[0]], -1);
    }
  }
  for (auto* f : fillers) SkWorld::sUnregisterRd(f);
}

// An owner whose descriptor was closed behind the loop's back: its callback
// runs once, its read fails, and it cleans up after itself.
struct Owner {
  int fd;
  int calls = 0;
  int lastErrno = 0;
  bool cleansUp = true;
  SkSensorRdFd* stored = nullptr;
};
void ownerRd(SkSensorRdFd* s) {
  auto* o = static_cast<Owner*>(s->mUserPtr);
  o->calls++;
  char c;
  if (read(s->mFd, &c, 1) < 0) o->lastErrno = errno;
  if (o->lastErrno == EBADF && o->cleansUp) {
    SkWorld::sUnregisterRd(s);
    o->stored = nullptr;
  }
}

void ownerWr(SkSensorWrFd* s) {
  auto* o = static_cast<Owner*>(s->mUserPtr);
  o->calls++;
  if (write(s->mFd, "x", 1) < 0) o->lastErrno = errno;
  if (o->lastErrno == EBADF && o->cleansUp) {
    SkWorld::sUnregisterWr(s);
    o->stored = nullptr;
  }
}

TEST_P(FdLoopTest, DescriptorClosedBehindTheLoopsBack) {
  struct Case {
    bool write, cleansUp;
  } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "write " << c.write << " cleansUp " << c.cleansUp);
    ASSERT_EQ(truncate(logPath.c_str(), 0), 0);  // each case reads its own lines
    SockPair good;
    wt::Ticker ticker;  // keeps passes short
    int bad[2];
    ASSERT_EQ(pipe(bad), 0);
    Owner o;
    o.fd = c.write ? bad[1] : bad[0];
    o.cleansUp = c.cleansUp;
    SkSensorRdFd r(ownerRd, bad[0], 0, &o, nullptr);
    SkSensorWrFd w(ownerWr, bad[1], 0, &o, nullptr);
    SkSensorWrFd* wStored = nullptr;
    if (c.write) {
      wStored = SkWorld::sRegisterWr(&w);
      wStored->mDisable();  // quiet until the descriptor is gone
    } else {
      o.stored = SkWorld::sRegisterRd(&r);
    }
    static char g[] = "g";
    SkSensorRdFd gs(recordRd, good.fd[0], 0, g, nullptr);
    SkSensorRdFd* gStored = SkWorld::sRegisterRd(&gs);
    runLoop(1);
    close(bad[0]);
    close(bad[1]);
    if (c.write) wStored->mEnable();
    gOrder.clear();
    ASSERT_EQ(write(good.fd[1], "x", 1), 1);
    runLoop(4);
    std::string text = log();
    std::string fd = std::to_string(o.fd);
    if (mode == wt::kEpoll) {
      // The kernel forgets a closed descriptor: nothing reports it and
      // nothing spins; the owner keeps its sensor until it unregisters it.
      EXPECT_EQ(o.calls, 0);
      if (c.write) {
        EXPECT_NE(
            text.find("<SkSensorWrFd::mEnable> mSensorRW = SkWorld::sSensorDevPoll->mEnableSensor(" + fd + ") Fail"),
            std::string::npos);
        SkWorld::sUnregisterWr(wStored);
      } else {
        SkWorld::sUnregisterRd(o.stored);
      }
    } else {
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(o.lastErrno, EBADF);
    }
    if (mode == wt::kPoll) {
      // poll() reports the descriptor invalid: the owner's callback runs
      // once; an owner that does not clean up loses the descriptor.
      SkSensorRW* left = SkWorld::sSensorPoll->mRecord(o.fd);
      EXPECT_EQ(left, nullptr);
      EXPECT_EQ(text.find("invalid fd(" + fd + ") dropped") != std::string::npos, !c.cleansUp);
      if (c.write) {
        if (c.cleansUp) {
          EXPECT_FALSE(SkWorld::sWrFdArray[0]->mIsUsed(static_cast<uint32_t>(wStored->mArrId)));
        } else {
          EXPECT_EQ(wStored->mEnabled, 0);  // disabled, still the owner's
          EXPECT_EQ(wStored->mSensorRW, nullptr);
          SkWorld::sUnregisterWr(wStored);
        }
      } else {
        EXPECT_EQ(o.stored == nullptr, c.cleansUp);
        if (!c.cleansUp) {
          EXPECT_EQ(o.stored->mEnabled, 0);  // disabled, still the owner's
          SkWorld::sUnregisterRd(o.stored);
        }
      }
    }
    if (mode == wt::kSelect) {
      if (c.write) {
        EXPECT_NE(text.find("ERROR: In selectError wr fd(" + fd + ")"), std::string::npos);
        EXPECT_NE(text.find("selectError wr fd(" + fd + ")"), std::string::npos);
        if (c.cleansUp) {
          EXPECT_FALSE(SkWorld::sWrFdArray[0]->mIsUsed(static_cast<uint32_t>(wStored->mArrId)));
        } else {
          EXPECT_EQ(wStored->mEnableIdx, -1);  // disabled, still the owner's
          SkWorld::sUnregisterWr(wStored);
        }
      } else {
        EXPECT_EQ(o.stored == nullptr, c.cleansUp);
        EXPECT_NE(text.find("ERROR: In selectError rd fd(" + fd + ")"), std::string::npos);
        EXPECT_NE(text.find("ERROR:selectError rd fd(" + fd + ")"), std::string::npos);
        if (!c.cleansUp) {
          EXPECT_EQ(o.stored->mEnabled, 0);  // disabled, still the owner's
          SkWorld::sUnregisterRd(o.stored);
        }
      }
      EXPECT_NE(text.find("ERROR:In valid  rd fd(" + std::to_string(good.fd[0]) + ")"), std::string::npos);
    }
    // The other sensors go on being served and are listed.
    EXPECT_EQ(gOrder, (std::vector<std::string>{"Rg"}));
    SkWorld::sUnregisterRd(gStored);
    SkWorld::sUnregisterRd(ticker.stored);
  }
}

// ---- sensor members and the master sets ----

TEST_F(FdTest, ReadSensorEnableDisableReachTheMasterSet) {
  SockPair sp;
  SkSensorRdFd r(recordRd, sp.fd[0], 0, nullptr, nullptr);
  SkSensorRdFd* s = SkWorld::sRegisterRd(&r);
  SkFdSet out;
  EXPECT_TRUE(skFdIsSet(sp.fd[0], &SkWorld::sRdFdSet));  // at once
  s->mDisable();
  EXPECT_EQ(SkWorld::sRdChanged, 1);
  EXPECT_TRUE(skFdIsSet(sp.fd[0], &SkWorld::sRdFdSet));  // until the rebuild
  SkWorld::sMakeRdFdSet(&out, 1);
  EXPECT_FALSE(skFdIsSet(sp.fd[0], &out));
  // Disable and enable again in one callback: the rebuild keeps it.
  s->mDisable();
  s->mEnable();
  SkWorld::sMakeRdFdSet(&out, 1);
  EXPECT_TRUE(skFdIsSet(sp.fd[0], &out));
  SkWorld::sUnregisterRd(s);
  SkWorld::sMakeRdFdSet(&out, 1);
  EXPECT_FALSE(skFdIsSet(sp.fd[0], &out));
}

TEST_F(FdTest, BothPreparationFormsBuildTheSetsAndTimeout) {
  SockPair sp;
  SkSensorRdFd r(recordRd, sp.fd[0], 0, nullptr, nullptr);
  SkSensorRdFd* rs = SkWorld::sRegisterRd(&r);
  SkSensorWrFd w(recordWr, sp.fd[1], 0, nullptr, nullptr);
  SkSensorWrFd* ws = SkWorld::sRegisterWr(&w);
  SkSensorTimer t([](SkSensorTimer*) {}, 2000, 2000, nullptr, 0, 3000, 3);
  SkSensorTimer* ts = SkWorld::sRegisterTimer(&t);
  ASSERT_TRUE(rs && ws && ts);
  for (auto prepare : {&SkWorld::sMakeSelTime, &SkWorld::sMakeSelTimeSets}) {
    SkFdSet rd, wr, ex;
    skFdZero(&rd);
    skFdZero(&wr);
    skFdZero(&ex);
    struct timeval tv = {1000000, 999999};
    prepare(&rd, &wr, &ex, &tv, 1);
    EXPECT_TRUE(skFdIsSet(sp.fd[0], &rd));
    EXPECT_TRUE(skFdIsSet(sp.fd[1], &wr));
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 2000);  // the manual clock stands still
  }
  SkWorld::sUnregisterTimer(ts);
  SkWorld::sUnregisterWr(ws);
  SkWorld::sUnregisterRd(rs);
}

TEST_F(FdTest, WriteSensorEntriesOfTheWriteEnableArray) {
  SockPair sp;
  GenArray<int>* en = SkWorld::sWrFdEnableArray[0];
  SkSensorWrFd w(recordWr, sp.fd[0], 0, nullptr, nullptr);
  SkSensorWrFd* s = SkWorld::sRegisterWr(&w);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->mEnableIdx, 0);
  EXPECT_EQ(en->mGetHoldNum(), 1);
  EXPECT_TRUE(skFdIsSet(sp.fd[0], &SkWorld::sWrFdSet));
  s->mDisable();
  EXPECT_EQ(s->mEnableIdx, -1);
  EXPECT_EQ(en->mGetHoldNum(), 0);
  SkFdSet out;
  SkWorld::sMakeWrFdSet(&out, 1);
  EXPECT_FALSE(skFdIsSet(sp.fd[0], &out));
  s->mEnable();
  s->mEnable();
  EXPECT_EQ(s->mEnableIdx, 0);
  EXPECT_EQ(en->mGetHoldNum(), 1);  // the second enable makes no entry
  SkWorld::sUnregisterWr(s);
  EXPECT_EQ(en->mGetHoldNum(), 0);
}

TEST_F(FdTest, DescriptorsAndPrioritiesOutsideTheSetsAreRefused) {
  struct Case {
    int fd, pri;
    bool ok;
  } cases[] = {{5, 0, true}, {1023, 1, true}, {1024, 0, false}, {-1, 0, false}, {100000, 1, false}, {5, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fd " << c.fd << " pri " << c.pri);
    SkSensorRdFd r(recordRd, c.fd, c.pri, nullptr, nullptr);
    SkSensorWrFd w(recordWr, c.fd, c.pri, nullptr, nullptr);
    SkSensorRdFd* rs = SkWorld::sRegisterRd(&r);
    SkSensorWrFd* ws = SkWorld::sRegisterWr(&w);
    EXPECT_EQ(rs != nullptr, c.ok);
    EXPECT_EQ(ws != nullptr, c.ok);
    if (rs) SkWorld::sUnregisterRd(rs);
    if (ws) SkWorld::sUnregisterWr(ws);
  }
  EXPECT_NE(log().find("ERROR:SkSensorRdFd fd(1024) Out of Range(0,1024)"), std::string::npos);
  // An enable on a bad descriptor writes nothing outside the set.
  SkSensorRdFd r(recordRd, 4096, 0, nullptr, nullptr);
  r.mEnable();
  EXPECT_NE(log().find("<SkSensorRdFd::mEnable> fd(4096) Out of Range(0,1024)"), std::string::npos);
}

struct SmallWorldTest : FdTest {
  void SetUp() override {
    // Priority 1 has room for two write sensors, its write-enable array
    // (sized by priority 0) for one, and nothing grows.
    pri0Size = 1;
    pri0Grow = 0;
    pri1Size = 2;
    pri1Grow = 0;
    FdTest::SetUp();
  }
};

TEST_F(SmallWorldTest, FailedWriteRegistrationLeavesNothingBehind) {
  SockPair a, b;
  SkSensorWrFd wa(recordWr, a.fd[0], 1, nullptr, nullptr);
  SkSensorWrFd wb(recordWr, b.fd[0], 1, nullptr, nullptr);
  SkSensorWrFd* sa = SkWorld::sRegisterWr(&wa);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(SkWorld::sRegisterWr(&wb), nullptr);
  EXPECT_EQ(SkWorld::sWrFdArray[1]->mGetHoldNum(), 1);
  SkFdSet out;
  SkWorld::sMakeWrFdSet(&out, 1);
  EXPECT_TRUE(skFdIsSet(a.fd[0], &out));
  EXPECT_FALSE(skFdIsSet(b.fd[0], &out));
  EXPECT_NE(log().find("ERROR:SkWorld::sWrFdEnableArray[1]->mSet(1)Fail. err("), std::string::npos);
  SkWorld::sUnregisterWr(sa);
}

struct StandbyTest : FdTest {
  void SetUp() override {
    useStandby = 1;
    FdTest::SetUp();
  }
};

int gStServed = 0;
void stServed(SkSensorStFd* s) {
  char buf[8];
  while (read(s->mFd, buf, sizeof(buf)) > 0) {
  }
  gStServed++;
}

TEST_F(StandbyTest, ExchangeMovesBetweenArraysAndSets) {
  SockPair sp;
  SkSensorStFd st(stServed, sp.fd[0], 0, nullptr);
  st.isEnable = 0;
  SkSensorStFd* s = SkWorld::sRegisterSt(&st);
  ASSERT_NE(s, nullptr);
  int32_t id = s->mArrId;
  EXPECT_FALSE(skFdIsSet(sp.fd[0], &SkWorld::sRdFdSet));  // the disabled array is not watched
  SkSensorStFd* moved = SkWorld::sExchange(s);
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, s);
  EXPECT_EQ(moved->mArrId, id);
  EXPECT_EQ(moved->isEnable, 1);
  EXPECT_TRUE(skFdIsSet(sp.fd[0], &SkWorld::sRdFdSet));
  EXPECT_TRUE(skFdIsSet(sp.fd[0], &SkWorld::sStFdSet));
  gStServed = 0;
  ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
  runLoop(2);
  EXPECT_EQ(gStServed, 1);
  SkSensorStFd* back = SkWorld::sExchange(moved);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->isEnable, 0);
  EXPECT_FALSE(skFdIsSet(sp.fd[0], &SkWorld::sRdFdSet));
  // A sensor in neither array: refused, and no copy is left behind.
  SkSensorStFd stray(stServed, sp.fd[0], 0, nullptr);
  stray.mArrId = 7;
  stray.isEnable = 1;
  EXPECT_EQ(SkWorld::sExchange(&stray), nullptr);
  EXPECT_FALSE(SkWorld::sStDiFdArray[0]->mIsUsed(7));
  EXPECT_NE(log().find("srcFdArray->mReset(7) Fail."), std::string::npos);
  SkWorld::sUnregisterSt(back);
}

// A stand-by sensor registered in the enabled set on a descriptor above
// every other one is served; once disabled it is not, although its
// descriptor stays readable.
TEST_F(StandbyTest, EnabledSensorIsServedUntilDisabled) {
  wt::Ticker tick;  // the loop never sleeps
  SockPair sp;
  int high = fcntl(sp.fd[0], F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(high, 900);
  SkSensorStFd st(stServed, high, 0, nullptr);
  st.isEnable = 1;
  SkSensorStFd* s = SkWorld::sRegisterSt(&st);
  ASSERT_NE(s, nullptr);
  gStServed = 0;
  ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
  runLoop(3);
  EXPECT_EQ(gStServed, 1);
  s->mDisable();
  ASSERT_EQ(write(sp.fd[1], "y", 1), 1);
  runLoop(3);
  EXPECT_EQ(gStServed, 1);
  s->mEnable();
  runLoop(3);
  EXPECT_EQ(gStServed, 2);
  SkWorld::sUnregisterSt(s);
  close(high);
}

// Only the select loop serves stand-by sensors: the other modes refuse them
// instead of keeping a sensor that would never run.
struct StandbyModeTest : FdLoopTest {
  void SetUp() override {
    useStandby = 1;
    FdLoopTest::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, StandbyModeTest, WT_ALL_MODES);

TEST_P(StandbyModeTest, StandbySensorIsTakenOnlyWhereTheLoopServesIt) {
  wt::Ticker tick;
  SockPair sp;
  SkSensorStFd st(stServed, sp.fd[0], 0, nullptr);
  st.isEnable = 1;
  SkSensorStFd* s = SkWorld::sRegisterSt(&st);
  if (GetParam() != wt::kSelect) {
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(log().find(std::string("<SkWorld::sRegisterSt> stand-by sensors are not served in ") +
                         (GetParam() == wt::kPoll ? "poll" : "epoll") + " mode. fd(" + std::to_string(sp.fd[0]) +
                         ")"),
              std::string::npos);
    return;
  }
  ASSERT_NE(s, nullptr);
  gStServed = 0;
  ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
  runLoop(3);
  EXPECT_EQ(gStServed, 1);
  SkWorld::sUnregisterSt(s);
}

// ---- signals through the loop ----

int gSigRuns = 0;
void onUsr1(SkSensorSig* s) {
  gSigRuns++;
  EXPECT_EQ(s->mSigNo, SIGUSR1);
  EXPECT_EQ(s->mUserPtr, 42);
}

TEST_P(FdLoopTest, RegisteredSignalRunsItsSensorsFromTheLoop) {
  gwSetClock(nullptr);           // real time: the loop sleeps in its wait until the signal
  SkWorld::sSetEpollWait(1, 0);  // epoll mode: bounded by the guard timer, not 1 ms
  SkSensorSig sig(onUsr1, SIGUSR1, 42);
  SkSensorSig* s = SkWorld::sRegisterSig(&sig);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SkWorld::sSigMask, 1 << SIGUSR1);
  SkSensorSig* s2 = SkWorld::sRegisterSig(&sig);  // two sensors: both run, in order
  gSigRuns = 0;
  raise(SIGUSR1);
  EXPECT_EQ(gSigRuns, 0);  // nothing runs inside the handler
  runLoop(2);
  EXPECT_EQ(gSigRuns, 2);

  // A signal from another process while the loop sleeps with no timer.
  fflush(nullptr);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    usleep(50000);
    kill(parent, SIGUSR1);
    _exit(0);
  }
  const int bound = gwtest::scaledMs(5000);
  SkSensorTimer guard([](SkSensorTimer*) { SkWorld::sRunning = 0; }, bound, bound, nullptr, 0, 3000, 3);
  SkSensorTimer* g = SkWorld::sRegisterTimer(&guard);  // a bound, should the signal be lost
  gSigRuns = 0;
  runLoop(20, 0, [] { return gSigRuns >= 2; });
  EXPECT_EQ(gSigRuns, 2);
  int st = 0;
  waitpid(child, &st, 0);
  SkWorld::sUnregisterTimer(g);
  SkWorld::sUnregisterSig(s);
  SkWorld::sUnregisterSig(s2);
}

TEST_F(FdTest, SignalNumbersWithoutAMaskBit) {
  SkSensorSig sig(onUsr1, 40, 0);
  SkSensorSig* s = SkWorld::sRegisterSig(&sig);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SkWorld::sSigMask, 0);
  SkWorld::sUnregisterSig(s);
}

TEST_F(FdTest, BlockSignalsDoesNotNest) {
  sigset_t before, now;
  sigprocmask(SIG_SETMASK, nullptr, &before);
  EXPECT_EQ(SkWorld::sBlockSignals(), 1);
  EXPECT_EQ(SkWorld::sBlockSignals(), 0);
  sigprocmask(SIG_SETMASK, nullptr, &now);
  for (int sig : {SIGHUP, SIGINT, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGCHLD, SIGIO})
    EXPECT_TRUE(sigismember(&now, sig)) << sig;
  EXPECT_FALSE(sigismember(&now, SIGTERM));
  EXPECT_EQ(SkWorld::sUnblockSignals(), 1);
  EXPECT_EQ(SkWorld::sUnblockSignals(), 0);
  sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGUSR1), sigismember(&before, SIGUSR1));
}

}  // namespace

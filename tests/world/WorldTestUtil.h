// Shared fixture of the world tests: a fresh world per test on the manual
// clock, log lines captured in a file under a temporary root, and a bounded
// way to run the real loop.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "containers/GenArray.h"
#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwClock.h"
#include "platform/GwPath.h"
#include "world/SkSensorPoll.h"
#include "world/SkWorld.h"

namespace wt {

// The wait modes the loop tests run in.
enum Mode { kSelect = 0, kPoll = 1, kEpoll = 2 };
inline const char* modeName(int m) { return m == kPoll ? "Poll" : m == kEpoll ? "Epoll" : "Select"; }
struct ModeName {
  std::string operator()(const ::testing::TestParamInfo<int>& info) const { return modeName(info.param); }
};
#define WT_ALL_MODES ::testing::Values(wt::kSelect, wt::kPoll, wt::kEpoll), wt::ModeName()

// Runs the loop; before every wait the hook advances the manual clock by
// stepMs and calls `each` with the pass number (1, 2, ...); the loop stops
// after the pass in which stop() first returns true, or after maxPasses
// (a byte on a wake pipe, served at priority 1, ends that pass's wait).
struct LoopRun {
  static inline int wake[2] = {-1, -1};
  static void onWake(SkSensorRdFd* s) {
    char buf[16];
    while (read(s->mFd, buf, sizeof(buf)) > 0) {
    }
  }
  static inline int pass = 0;
  static inline int maxPasses = 0;
  static inline long stepMs = 0;
  static inline std::function<void(int)> each;
  static inline std::function<bool()> stop;
  static void hook() {
    ++pass;
    if (stepMs) gwManualClockAdvanceMs(stepMs);
    if (each) each(pass);
    if (pass >= maxPasses || (stop && stop())) {
      SkWorld::sRunning = 0;
      ssize_t w = write(wake[1], "w", 1);
      (void)w;
    }
  }
};

inline int runLoop(int maxPasses, long stepMs = 0, std::function<bool()> stop = nullptr,
                   std::function<void(int)> each = nullptr) {
  LoopRun::pass = 0;
  LoopRun::maxPasses = maxPasses;
  LoopRun::stepMs = stepMs;
  LoopRun::stop = std::move(stop);
  LoopRun::each = std::move(each);
  // One wake pipe for the whole run of the tests: descriptors closed by a
  // test must not be handed out again by the harness.
  if (LoopRun::wake[0] < 0 && pipe2(LoopRun::wake, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
  SkSensorRdFd w(&LoopRun::onWake, LoopRun::wake[0], 1, nullptr, nullptr);
  SkSensorRdFd* ws = SkWorld::sRegisterRd(&w);
  SkWorld::sSetPreWaitHook(&LoopRun::hook);
  if (SkWorld::sSensorPoll)
    SkWorld::sMainLoopPoll();
  else
    SkWorld::sMainLoop();
  SkWorld::sSetPreWaitHook(nullptr);
  if (ws) SkWorld::sUnregisterRd(ws);
  LoopRun::onWake(&w);
  LoopRun::each = nullptr;
  LoopRun::stop = nullptr;
  return LoopRun::pass;
}

using gwtest::countOf;
using gwtest::readFile;

// A temporary directory removed at the end.
struct TempDir : gwtest::TempDir {
  TempDir() : gwtest::TempDir("worldtest.") {}
};

// Log lines of the given levels (all modules) go to a file.
using gwtest::captureLog;

inline void stopLog() { logLev = 0; }

struct WorldTest : ::testing::Test {
  TempDir dir;
  std::string logPath;
  int pri0Size = 2050, pri0Grow = 10, pri1Size = 2050, pri1Grow = 10;
  unsigned maxCb = 100;
  int useStandby = 0;
  int mode = kSelect;  // the wait mode

  void SetUp() override { startWorld(); }

  void startWorld() {
    static char arg0[] = "/usr/bin/world_tests";
    static char* argv[] = {arg0, nullptr};
    static SkWorld world(1, argv);  // one per process: a later one would do nothing
    (void)world;
    gwSetClock(gwManualClock);
    gwManualClockSet(1700000000, 0);
    logPath = dir.path + "/world.log";
    captureLog(logPath, LOG_CRIT | LOG_MAJ | LOG_MIN | LOG_DEB3);
    SkWorld::sSetEpollWait(0, 1000);
    if (mode == kPoll)
      ASSERT_EQ(SkWorld::initPoll(0, pri0Size, pri0Grow, pri1Size, pri1Grow, maxCb, useStandby, 0, 1023, nullptr), 1);
    else
      ASSERT_EQ(
          SkWorld::init(0, pri0Size, pri0Grow, pri1Size, pri1Grow, maxCb, useStandby, 0, mode == kEpoll ? 1023 : 0), 1);
    ASSERT_EQ(SkWorld::sSensorPoll != nullptr, mode == kPoll);
    ASSERT_EQ(SkWorld::sSensorDevPoll != nullptr, mode == kEpoll);
  }

  void TearDown() override {
    SkWorld::sClose();
    SkWorld::sSetEpollWait(0, 1000);
    SkWorld::sSetPreWaitHook(nullptr);
    gwSetClock(nullptr);
    stopLog();
  }

  std::string log() const { return readFile(logPath); }
};

// A socket pair closed at the end.
struct SockPair {
  int fd[2] = {-1, -1};
  SockPair() {
    int r = socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd);
    (void)r;
  }
  ~SockPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// Sensors ready in every pass, so the loop never sleeps while the manual
// clock drives the timers.
struct Ticker {
  SockPair sp;
  SkSensorRdFd* stored = nullptr;
  static void onReady(SkSensorRdFd*) {}
  Ticker() {
    char c = 't';
    ssize_t w = write(sp.fd[1], &c, 1);
    (void)w;
    SkSensorRdFd s(onReady, sp.fd[0], 1, nullptr, nullptr);
    stored = SkWorld::sRegisterRd(&s);
  }
};

}  // namespace wt

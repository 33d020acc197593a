// The hook discriminator on the real loop: its 10 ms timer of the line
// process's timer set runs while a peer floods the loop with traced
// messages, and a line pulsed in real time by a thread of its own (as a
// telephone's dial does) is read as the digit it dials, and a break just
// short of the on-hook time is not taken for on-hook.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "SliTestUtil.h"
#include "common/GwLoopRun.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "transport/SkPTm.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

constexpr int kFrameLen = 60;       // a block message's header and a line message
constexpr int kBurst = 20;          // frames the peer writes every 10 ms
constexpr int kMaxFrames = 100000;  // the flood's bound (50 s of it)
constexpr int kBreakMs = 40;        // a dial pulse of 10 pulses per second:
constexpr int kMakeMs = 60;         // 40 ms break, 60 ms make
constexpr int kSlackMs = 15;        // a break stays under 60 ms, a make under 100 ms
// A break of the on-hook time (hookOnTime, 1000 ms) less this: a busy
// machine only delays ticks, so it counts the break at most a tick gap (and
// a tick) longer than it was held; ticks that run fast take it for on-hook.
constexpr int kShortOfOnHookMs = 100;
constexpr int kTickGapMs = 25;      // the loop's ticks: each 40 ms break is seen
constexpr int kAttempts = 10;       // dials tried per digit, for those that keep their timing
constexpr int kCleanDials = 2;      // dials on time each digit must read right

struct SliFloodFixture : slitest::SliFixture {
  void SetUp() override {
    slitest::SliFixture::SetUp();
    gwSetClock(nullptr);  // the loop runs on the real clock
    if (SkWorld::sTimerArray == nullptr) {
      static char arg0[] = "tolv_control_tests";
      static char* argv[] = {arg0, nullptr};
      new SkWorld(1, argv);
      ASSERT_EQ(SkWorld::init(0, 64, 10, 64, 10, 100, 0, 0, 0), 1);
    }
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    SkSensorRdFd rd(onFrame, sv[0], 1, this);
    rdSensor = SkWorld::sRegisterRd(&rd);
    ASSERT_NE(rdSensor, nullptr);
    tm = skPTmOpen(skPTmUnit10MSEC, 100, 0, 0, -1, -1, 0);
    ASSERT_NE(tm, nullptr);
  }
  void TearDown() override {
    stopFlood();
    if (tmId > 0) skPTmCancel(tm, tmId, nullptr);
    if (tm) skPTmClose(tm);
    if (rdSensor) SkWorld::sUnregisterRd(rdSensor);
    if (sv[0] >= 0) close(sv[0]);
    if (sv[1] >= 0) close(sv[1]);
    hook(0, 1, false);
    slitest::SliFixture::TearDown();
  }

  // One frame per readiness, traced to the log as a received message is.
  static void onFrame(SkSensorRdFd* s) {
    auto* f = static_cast<SliFloodFixture*>(s->mUserPtr);
    char frame[kFrameLen];
    ssize_t n = read(s->mFd, frame, sizeof frame);
    if (n <= 0) return;
    f->bytesIn += static_cast<int>(n);
    ULOG(LOG_DEB0, APP, "[MSG RX:FLOOD] %02X %02X %02X %02X (%d)", (uint8_t)frame[0], (uint8_t)frame[1],
         (uint8_t)frame[2], (uint8_t)frame[3], static_cast<int>(n));
  }

  // The peer: a burst every 10 ms until stopped or the bound is reached.
  void startFlood() {
    flood = std::thread([this] {
      char frame[kFrameLen] = {0x7e, static_cast<char>(0x80)};
      for (int sent = 0; sent < kMaxFrames && !stop;) {
        // A frame that finds the socket full (the loop not running) is dropped.
        for (int i = 0; i < kBurst && sent < kMaxFrames; i++, sent++)
          (void)send(sv[1], frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void stopFlood() {
    stop = true;
    if (flood.joinable()) flood.join();
  }

  // The engine's timer, set from a callback of the loop as the line process
  // sets it (from the event time of a pass of its own). Each tick's time is
  // noted on the real clock before the engine's tick runs: the longest gap
  // tells whether the loop itself was held off the processor.
  static SliFloodFixture* self;
  static int tick(SkPTmInfo* info) {
    const auto now = std::chrono::steady_clock::now();
    if (self->ticked) self->longestGap = std::max(self->longestGap, now - self->lastTick);
    self->lastTick = now;
    self->ticked = true;
    self->ticks++;
    return Sli10msTimer(info);
  }
  void startTicks() {
    self = this;
    SkSensorTimer start(
        [](SkSensorTimer*) {
          self->tmId = skPTmSet(self->tm, 1, 0, nullptr, nullptr, 0, tick, nullptr);
        },
        0, 0, nullptr, 1, 3000, 3);
    ASSERT_NE(SkWorld::sRegisterTimer(&start), nullptr);
    ASSERT_TRUE(gwtest::runLoopUntil([this] { return tmId > 0; }, 5000));
  }

  std::string digits() {
    std::string d;
    const SliPort& p = port(0, 1);
    for (uint8_t i = p.digitRd; i != p.digitWr; i = (i + 1) % kSliDigitRingLen) d += char('0' + p.digitRing[i]);
    return d;
  }

  int sv[2] = {-1, -1};
  SkSensorRdFd* rdSensor = nullptr;
  SkPTmEntity* tm = nullptr;
  int tmId = 0;
  std::thread flood;
  std::atomic<bool> stop{false};
  int bytesIn = 0;
  bool ticked = false;
  int ticks = 0;
  std::chrono::steady_clock::time_point lastTick;
  std::chrono::steady_clock::duration longestGap{};
};
SliFloodFixture* SliFloodFixture::self = nullptr;

// One dial of `pulses` pulses (breakMs broken, makeMs made) on slot 0, port
// 1, off-hook before and after; the digits read. `clean` tells whether the
// dial kept its timing: on a busy machine the dialling thread can start a
// break late or oversleep it past the pulse limit, or a make past the
// inter-digit time, and then the line was not dialled as a telephone dials;
// or the loop can be held off for longer than a break, and then nothing
// looked at the line while it was broken.
std::string dialOnce(SliFloodFixture& f, int pulses, int breakMs, int makeMs, bool* clean) {
  SliSlotPortInit(0);
  f.port(0, 1).dscOffHook = 0;
  // Off-hook: the loop made for longer than the hook-off time.
  f.hook(0, 1, true);
  EXPECT_TRUE(gwtest::runLoopUntil([&f] { return f.port(0, 1).onHook == 0; }, 5000));
  // The dial: breaks and makes in real time, beside the loop. The thread is
  // under way before the loop runs again: on a busy machine a thread can
  // take seconds to start while the loop keeps a processor busy.
  std::atomic<bool> dialled{false};
  std::atomic<bool> onTime{true};
  std::promise<void> started, go;
  std::shared_future<void> going = go.get_future().share();
  std::thread dial([&f, pulses, breakMs, makeMs, &dialled, &onTime, &started, going] {
    using clk = std::chrono::steady_clock;
    started.set_value();
    going.wait();
    auto at = clk::now();
    for (int i = 0; i < pulses; i++) {
      f.hook(0, 1, false);
      // A break begun late is short: it may fall between two ticks.
      if (clk::now() - at > std::chrono::milliseconds(kSlackMs)) onTime = false;
      std::this_thread::sleep_until(at += std::chrono::milliseconds(breakMs));
      f.hook(0, 1, true);
      if (clk::now() - at > std::chrono::milliseconds(kSlackMs)) onTime = false;
      std::this_thread::sleep_until(at += std::chrono::milliseconds(makeMs));
      if (i + 1 < pulses && clk::now() - at > std::chrono::milliseconds(kSlackMs)) onTime = false;
    }
    dialled = true;
  });
  started.get_future().wait();
  // While the loop did not run (from the off-hook wait to here; on a busy
  // machine the thread's start alone can take tens of ms) the tick timer
  // fell behind, and it makes the missed ticks up back to back when the
  // loop runs again: each would count 10 ms of whatever the line showed
  // then, and a break dialled into them would be counted far longer than
  // it was held. The loop is brought up to date before the dial begins, and
  // the gaps count on from its last tick, so a loop held off between here
  // and the dial's first tick makes the dial late too.
  const int before = f.ticks;
  EXPECT_TRUE(gwtest::runLoopUntil(
      [&f, before] { return f.ticks > before && f.tm->mSensorTimer->mRunsOwed() == 0; }, 5000));
  f.longestGap = {};
  go.set_value();
  bool ended = gwtest::runLoopUntil([&f, &dialled] { return dialled && f.port(0, 1).pulseActive == 0; },
                                    10000);
  dial.join();
  EXPECT_TRUE(ended);
  *clean = onTime && f.longestGap <= std::chrono::milliseconds(kTickGapMs);
  if (f.port(0, 1).flashPending != 0 || f.port(0, 1).onHook != 0) return "(flash or on-hook)";
  return f.digits();
}

TEST_F(SliFloodFixture, DialPulsesUnderAFloodAreReadAsTheirDigit) {
  struct Case {
    int pulses;
    int breakMs, makeMs;
    const char* digits;
  } cases[] = {
      {1, kBreakMs, kMakeMs, "1"},
      {3, kBreakMs, kMakeMs, "3"},
      {10, kBreakMs, kMakeMs, "0"},
      // Off-hook throughout: too long for a pulse or a flash, too short for on-hook.
      {1, static_cast<int>(SliHookParam.hookOnTime) - kShortOfOnHookMs, kMakeMs, ""},
  };
  startTicks();
  startFlood();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pulses) + " x " + std::to_string(c.breakMs) + " ms");
    // Every dial that kept its timing must read as its digit; only one the
    // machine delayed (the dialling thread or the loop) proves nothing and
    // is dialled again. A fault
    // that loses or doubles ticks under the flood misreads some of the
    // pulses, so each case is dialled on time more than once.
    int clean = 0;
    for (int attempt = 0; attempt < kAttempts && clean < kCleanDials; attempt++) {
      bool onTime = false;
      std::string read = dialOnce(*this, c.pulses, c.breakMs, c.makeMs, &onTime);
      if (!onTime) continue;
      clean++;
      EXPECT_EQ(read, c.digits) << "dial " << clean << " on time (" << attempt + 1 << " dialled)";
    }
    if (clean == 0) GTEST_SKIP() << "the machine never kept the dial's timing in " << kAttempts << " dials";
  }
  stopFlood();
  EXPECT_GT(bytesIn, 0);  // the flood reached the loop while the dial was read
}

}  // namespace

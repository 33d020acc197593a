// The hook discriminator on the real loop: its 10 ms timer of the line
// process's timer set runs while a peer floods the loop with traced
// messages, and a line pulsed in real time by a thread of its own (as a
// telephone's dial does) is read as the digit it dials.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
constexpr int kMaxFrames = 10000;   // the flood's bound
constexpr int kBreakMs = 40;        // a dial pulse of 10 pulses per second:
constexpr int kMakeMs = 60;         // 40 ms break, 60 ms make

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
  // sets it (from the event time of a pass of its own).
  void startTicks() {
    static SliFloodFixture* self;
    self = this;
    SkSensorTimer start(
        [](SkSensorTimer*) {
          self->tmId = skPTmSet(self->tm, 1, 0, nullptr, nullptr, 0, Sli10msTimer, nullptr);
        },
        0, 0, nullptr, 1, 3000, 3);
    ASSERT_NE(SkWorld::sRegisterTimer(&start), nullptr);
    ASSERT_TRUE(gwtest::runLoopUntil([this] { return tmId > 0; }, gwtest::scaledMs(5000)));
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
};

TEST_F(SliFloodFixture, DialPulsesUnderAFloodAreReadAsTheirDigit) {
  struct Case {
    int pulses;
    const char* digits;
  } cases[] = {{1, "1"}, {3, "3"}};
  startTicks();
  startFlood();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pulses);
    SliSlotPortInit(0);
    port(0, 1).dscOffHook = 0;
    // Off-hook: the loop made for longer than the hook-off time.
    hook(0, 1, true);
    ASSERT_TRUE(gwtest::runLoopUntil([this] { return port(0, 1).onHook == 0; }, gwtest::scaledMs(5000)));
    // The dial: breaks and makes in real time, beside the loop.
    std::atomic<bool> dialled{false};
    std::thread dial([this, &c, &dialled] {
      auto at = std::chrono::steady_clock::now();
      for (int i = 0; i < c.pulses; i++) {
        hook(0, 1, false);
        std::this_thread::sleep_until(at += std::chrono::milliseconds(kBreakMs));
        hook(0, 1, true);
        std::this_thread::sleep_until(at += std::chrono::milliseconds(kMakeMs));
      }
      dialled = true;
    });
    bool ended = gwtest::runLoopUntil(
        [this, &dialled] { return dialled && port(0, 1).pulseActive == 0; }, gwtest::scaledMs(10000));
    dial.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(digits(), c.digits);
    EXPECT_EQ(port(0, 1).flashPending, 0);
    EXPECT_EQ(port(0, 1).onHook, 0u);
  }
  stopFlood();
  EXPECT_GT(bytesIn, 0);  // the flood reached the loop while the dial was read
}

}  // namespace

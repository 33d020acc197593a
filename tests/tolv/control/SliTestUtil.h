// Fixtures of the FXS service tests: a 4-port FXS card in slot 0 in
// service, the card-driver fake over a simulated board of the test's own,
// a manual clock that the engines' ticks move, and readers of the fake's
// call log and of the reports the queues handed on.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "TolvMsgTestUtil.h"
#include "cards/CardDrv.h"
#include "control/Sli.h"
#include "fake/CardDrvFake.h"
#include "platform/GwClock.h"
#include "platform/GwSimBoard.h"

namespace slitest {

using tolvtest::Bytes;
using tolvtest::SendRecorder;

constexpr long kStartSec = 1700000000;

struct SliFixture : tolvtest::LineMsgFixture {
  void SetUp() override {
    tolvtest::LineMsgFixture::SetUp();
    ASSERT_TRUE(gwSimBoard().attachTo(dir.file("board")));
    gwSetClock(gwManualClock);
    gwManualClockSet(kStartSec, 0);
    CardDrvFakeReset();
    std::memset(SliPortTable, 0, sizeof SliPortTable);
    SliHookParam = SliHookParamDefaults();
    TsMapsSetDefaults();
    SlotCardType[0] = CARD_4SLU;
    SlotCtl[0].slotState = SLOT_SERVICE;
    LinkChkAckFlag = 1;  // alarms go out at once
    SliSlotPortInit(0);
    CardDrvFakeClearCalls();
  }
  void TearDown() override {
    SlotCardTypeSetDefaults();
    gwSetClock(nullptr);
    gwSimBoard().attachTo("");
    tolvtest::LineMsgFixture::TearDown();
  }
  SliPort& port(int s, int p) { return SliPortTable[s][p]; }
  void hook(int s, int p, bool offHook) { gwSimBoard().setHook(s, p, offHook); }
  // ms since the fixture started.
  static uint32_t nowMs() {
    struct timeval tv;
    gwGetTimeOfDay(&tv);
    return static_cast<uint32_t>((tv.tv_sec - kStartSec) * 1000 + tv.tv_usec / 1000);
  }
  // n runs of the discriminator with the tick, the clock moving with it.
  static void dsc(int n, uint32_t tick = 10) {
    for (int i = 0; i < n; i++) {
      gwManualClockAdvanceMs(tick);
      SliHookDiscriminator(tick);
    }
  }
  // The call log as "t:Text" with t in ms since the start, optionally only
  // the calls whose text starts with one of the prefixes.
  static std::vector<std::string> calls(const std::vector<std::string>& only = {}) {
    std::vector<std::string> v;
    const uint32_t base = static_cast<uint32_t>(static_cast<uint64_t>(kStartSec) * 1000);
    for (const auto& c : CardDrvFakeCalls()) {
      bool keep = only.empty();
      for (const auto& o : only) keep = keep || c.text.rfind(o, 0) == 0;
      if (keep) v.push_back(std::to_string(c.tickMs - base) + ":" + c.text);
    }
    return v;
  }
  // The call texts alone.
  static std::vector<std::string> texts() {
    std::vector<std::string> v;
    for (const auto& c : CardDrvFakeCalls()) v.push_back(c.text);
    return v;
  }
  // The reports to the call-control block, by their id (a digit's in its type byte).
  static std::vector<std::string> reports() {
    static const char* names[] = {"HookOff", "HookOn", "Flash", "Digit", "LoopOpenEnd"};
    std::vector<std::string> v;
    for (const auto& s : SendRecorder::sent) {
      if (s.index != TOLV_BLK_ACALLB || s.body.size() < 12) continue;
      uint8_t id = s.body[10];
      std::string r = id < 5 ? names[id] : "id" + std::to_string(id);
      if (id == 3) r += std::to_string(s.body[11]);
      v.push_back(r);
    }
    return v;
  }
  // The reports to the configuration block, as "id/type".
  static std::vector<std::string> cfgReports() {
    std::vector<std::string> v;
    char x[16];
    for (const auto& s : SendRecorder::sent) {
      if (s.index != TOLV_BLK_ACFGB || s.body.size() < 12) continue;
      snprintf(x, sizeof x, "%02X/%u", s.body[10], s.body[11]);
      v.push_back(x);
    }
    return v;
  }
};

}  // namespace slitest

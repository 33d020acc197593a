// Board bring-up: card typing, the 50 ms base timer (hot plug, the CPU-driven
// power-up and power-reset sequences, LEDs), the start-up chain's link wait
// and the board messages, driven callback by callback on the simulated board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EnvMonTestUtil.h"
#include "control/DspChannel.h"
#include "control/DspCmd.h"
#include "control/Sli.h"
#include "control/TolvBoard.h"
#include "control/TolvEnvMon.h"
#include "control/TolvMsg.h"
#include "control/Trk.h"
#include "control/Tsw.h"
#include "transport/SkPTm.h"

namespace {

using tolvtest::BoardFixture;
using tolvtest::Bytes;
using tolvtest::SendRecorder;
using Texts = std::vector<std::string>;

// The board code keeps its state in globals that outlive a test, so SetUp returns the hot-plug,
// power-sequence and LED variables to rest before each one. Tests then act through card(), ticks()
// and msg(), which call the callbacks directly, with no real waiting.
struct Board : BoardFixture {
  SkPTmInfo info{};
  void SetUp() override {
    BoardFixture::SetUp();
    // A presence bit is low while a card is fitted, so 0xFF stands for four empty slots with no
    // change pending.
    PresenceStable = PresenceRaw = 0xFF;
    for (uint32_t& d : InsertDebounceMs) d = 0;
    PowerSeqGapMs = 0;
    PowerSeqBusy = PowerSeqSlot = 0;
    CpuSlotCtlEnable = 0;
    CpuSlotCtlDelayMs = 0;
    for (uint8_t& s : PortLedShadow) s = 0xFF;
  }
  // Fits or removes a card as the hardware would show it: card(2, CARD_4SLU) on 0xFF leaves 0xFB
  // in the presence register. SlotCardType is left alone; CardTypingInit() or the timer must find
  // the card.
  void card(int slot, uint8_t id) {
    uint8_t p = gwSimBoard().peek(kPresenceReg);
    gwSimBoard().poke(kPresenceReg, static_cast<uint8_t>(id == CARD_NONE ? p | 1u << slot : p & ~(1u << slot)));
    gwSimBoard().poke(kCardIdReg + slot, id);
  }
  // Each call stands for 50 ms, so ticks(60) is 3000 ms. A failed ASSERT leaves only this helper,
  // and the test itself goes on.
  void ticks(int n) {
    for (int i = 0; i < n; i++) ASSERT_EQ(TOLVBase50msTimer(&info), 1);
  }
  // The port is counted across the board, four to a slot: port 6 is slot 1 port 2, and port 8 is
  // slot 2 port 0.
  void msg(uint8_t id, uint16_t port, uint8_t type) {
    Bytes m = tolvtest::lineMsg(id, port, 12, type);
    cb_rqTOLVMsg(m.data(), static_cast<uint32_t>(m.size()));
  }
};

TEST_F(Board, CardTypingAtStartUp) {
  struct Case {
    uint8_t id;
    uint8_t type;
    uint32_t state;
    bool powerOff;
    const char* logged;
  } cases[] = {
      {0xF8, 0xF8, SLOT_BLOCK, false, "SLOT 1 - 4SLU Card"}, {0xF9, 0xF9, SLOT_BLOCK, false, "SLOT 1 - 4TRU Card"},
      {0xFB, 0xFB, 1, true, "SLOT 1 - 2PRU Card"},            {0xFC, 0xFC, 1, true, "SLOT 1 - 1PRU Card"},
      {0xFD, 0xFD, 1, true, "SLOT 1 - VPU Card"},             {0x05, CARD_NONE, SLOT_BLOCK, false, "SLOT 0x01 - ID Mismatch"},
      {CARD_NONE, CARD_NONE, SLOT_BLOCK, false, "SLOT 0x01 - NO Card"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.id));
    resetBoard();
    card(1, c.id);
    gwSimBoard().poke(kRefClkSrcReg, 0x03);  // the clock comes from slot 1
    CardTypingInit();
    EXPECT_EQ(SlotCardType[1], c.type);
    EXPECT_EQ(SlotCtl[1].slotState, c.state);
    // The value 0xFF alone does not prove a power-off, as the register may hold it already; a
    // recorded write is needed too.
    EXPECT_EQ(gwSimBoard().peek(kSlotPowerReg + 1) == 0xFF && !writesTo(kSlotPowerReg + 1).empty(), c.powerOff);
    EXPECT_GE(logCount(c.logged), 1);
    bool pru = c.id == 0xFB || c.id == 0xFC;
    // Only the two PRU types move the clock source from 3 to 0. The VPU card is powered off as
    // well but leaves it at 3.
    EXPECT_EQ(gwSimBoard().peek(kRefClkSrcReg), pru ? 0 : 3);
    // Port 4 is the first port of slot 1. A 4SLU or 4TRU card maps it to 8, twice its number; for
    // the others the default stays.
    EXPECT_EQ(PortTsMap[4], c.id == 0xF8 || c.id == 0xF9 ? 8 : PortTsMapDefault(4));
  }
}

TEST_F(Board, HotPlugDebounceAndRemoval) {
  card(2, CARD_4SLU);
  ticks(60);
  EXPECT_EQ(SlotCardType[2], CARD_NONE) << "3000 ms is not enough";
  ticks(1);
  EXPECT_EQ(SlotCardType[2], CARD_4SLU);
  EXPECT_EQ(takeSent(), Texts{"43"});
  EXPECT_EQ(PortTsMap[8], 16);
  // Any change of the presence byte restarts the count.
  card(3, CARD_1PRU);
  ticks(30);
  // Slot 3 has waited 1500 ms when slot 0's bit drops for one tick. The full 60 ticks afterwards
  // are still not enough, so the count starts anew instead of going on from 1500.
  gwSimBoard().poke(kPresenceReg, gwSimBoard().peek(kPresenceReg) & ~0x01);
  ticks(1);
  gwSimBoard().poke(kPresenceReg, gwSimBoard().peek(kPresenceReg) | 0x01);
  ticks(60);
  EXPECT_EQ(SlotCardType[3], CARD_NONE);
  ticks(1);
  EXPECT_EQ(SlotCardType[3], CARD_1PRU);
  EXPECT_EQ(SlotCtl[3].slotState, 1u);
  takeSent();
  card(2, CARD_NONE);
  // A removal is not debounced: one tick clears the type, sends "44" and restores the default port
  // map.
  ticks(1);
  EXPECT_EQ(SlotCardType[2], CARD_NONE);
  EXPECT_EQ(takeSent(), Texts{"44"});
  EXPECT_EQ(PortTsMap[8], PortTsMapDefault(8));
  // A 40-port card is stored raw, stays in BLOCK and is not reported.
  card(0, CARD_40SLI);
  ticks(61);
  EXPECT_EQ(SlotCardType[0], CARD_40SLI);
  EXPECT_EQ(SlotCtl[0].slotState, SLOT_BLOCK);
  EXPECT_EQ(takeSent(), Texts{});
}

TEST_F(Board, TwoPruCardsPowerUpOneAtATime) {
  // State 1 is what typing gives a PRU card, so setting it by hand keeps the insertion wait out of
  // the tick counts below.
  for (int s : {0, 1}) {
    SlotCardType[s] = CARD_1PRU;
    SlotCtl[s].slotState = 1;
  }
  CpuSlotCtlEnable = 1;
  CpuSlotCtlDelayMs = 100;
  ticks(2);  // the delay runs out in the second
  ticks(80);  // slot 0 reaches 4000 ms
  // Writing 0 switches a slot on and 0xFF switches it off. Slot 1 must see no write while slot 0
  // is still in its sequence.
  EXPECT_EQ(writesTo(kSlotPowerReg + 0), std::vector<uint32_t>{0});
  EXPECT_TRUE(writesTo(kSlotPowerReg + 1).empty());
  ticks(11);
  EXPECT_EQ(SlotCtl[0].slotState, SLOT_SERVICE);
  EXPECT_EQ(writesTo(kSlotResetReg + 0), std::vector<uint32_t>{0xFF});
  EXPECT_EQ(PowerSeqGapMs, kPowerSeqGapTimeMs);
  ticks(60);  // the gap
  EXPECT_TRUE(writesTo(kSlotPowerReg + 1).empty());
  int n = 0;
  // The exact tick is left open, but the limit of 200 ticks, 10 s, turns a stalled sequence into a
  // failed check instead of an endless loop.
  while (writesTo(kSlotPowerReg + 1).empty() && n < 200) {
    ticks(1);
    n++;
  }
  EXPECT_EQ(writesTo(kSlotPowerReg + 1), std::vector<uint32_t>{0});
  EXPECT_GT(n, 0);
}

TEST_F(Board, PowerResetSequence) {
  SlotCardType[2] = CARD_VPU;
  msg(TFI_RX_CARD_START, 8, 3);
  EXPECT_EQ(SlotCtl[2].slotState, SLOT_POWER_RESET);
  // The order matters: reset is asserted with 0 on the first tick, power is off within the next 10
  // s, on again within 5 s more, and reset is released with 0xFF 11 ticks later, when the slot
  // enters service.
  ticks(1);
  EXPECT_EQ(writesTo(kSlotResetReg + 2), std::vector<uint32_t>{0});
  ticks(200);
  EXPECT_EQ(writesTo(kSlotPowerReg + 2), std::vector<uint32_t>{0xFF});
  ticks(100);
  EXPECT_EQ(writesTo(kSlotPowerReg + 2), (std::vector<uint32_t>{0xFF, 0}));
  ticks(10);
  EXPECT_EQ(SlotCtl[2].slotState, SLOT_POWER_RESET);
  ticks(1);
  EXPECT_EQ(SlotCtl[2].slotState, SLOT_SERVICE);
  EXPECT_EQ(writesTo(kSlotResetReg + 2), (std::vector<uint32_t>{0, 0xFF}));
}

TEST_F(Board, LedBlinking) {
  SlotCardType[1] = CARD_4SLU;
  msg(TFI_RX_PORT_LED, 6, 2);  // slot 1 port 2 blinks
  std::vector<uint32_t> want;
  for (int i = 0; i < 9; i++) ticks(1);
  // lit at once, then 100 ms dark, 100 ms lit, ...
  std::vector<uint32_t> got = writesTo(kPortLedReg + 1);
  // The size is asserted first because the lines below index the vector. The LED bits are active
  // low, so port 2 lit is 0xFF without bit 2, which is 0xFB.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], 0xFBu);
  EXPECT_EQ(got[1], 0xFFu);
  EXPECT_EQ(got[2], 0xFBu);
  msg(TFI_RX_PORT_LED, 6, 0);
  ticks(1);
  EXPECT_EQ(gwSimBoard().peek(kPortLedReg + 1), 0xFF);
  SlotCardType[1] = CARD_NONE;
  msg(TFI_RX_PORT_LED, 6, 1);
  EXPECT_EQ(SlotCtl[1].port[2].ledReq, LED_OFF) << "no card, no LED";
}

TEST_F(Board, CardStartWithAndWithoutTheCabinetBlock) {
  struct {
    uint8_t type;
    bool blocked;
    uint32_t state;
  } cases[] = {{0, false, SLOT_INIT_TRIGGER}, {0, true, SLOT_SERVICE}, {1, false, SLOT_INIT_TRIGGER},
               {1, true, SLOT_SERVICE},       {2, true, SLOT_BLOCK},   {3, false, SLOT_POWER_RESET},
               {3, true, SLOT_SERVICE},       {4, true, SLOT_BLOCK},   {9, false, SLOT_SERVICE}};
  // Types 0, 1 and 3 bring a card up and are held back by the cabinet block, so the state stays at
  // the SERVICE set here. Types 2 and 4 block the slot regardless, and 9 changes nothing.
  for (const auto& c : cases) {
    SlotCtl[1].slotState = SLOT_SERVICE;
    SlotCtl[1].retryCount = 5;
    EnvMon.cabinetBlocked = c.blocked;
    msg(TFI_RX_CARD_START, 4, c.type);
    EXPECT_EQ(SlotCtl[1].slotState, c.state) << int(c.type) << c.blocked;
    if (c.type <= 4) { EXPECT_EQ(SlotCtl[1].port[0].ledReq, LED_REQ_OFF); }
  }
}

TEST_F(Board, FanSpeedMessageAndSlotPower) {
  msg(TFI_RX_FAN_SPEED, 0, 0);
  EXPECT_EQ(FanMode, FAN_MODE_LOW);
  EXPECT_EQ(EnvMon.fanCheckCountdownMs, kFanCheckPauseMs);
  // Only the second fan fails, yet that is enough to keep FanMode at low.
  i2c().fan[1].fail = 1;
  msg(TFI_RX_FAN_SPEED, 0, 1);
  EXPECT_EQ(FanMode, FAN_MODE_LOW);
  EXPECT_EQ(logCount("FAN Speed Set Error. Check the I2C BUS"), 1);
  takeSent();
  gwSimBoard().poke(kSlotPowerReg + 2, 0);
  msg(TFI_RX_SLOT_POWER_STS, 0, 0);
  ASSERT_EQ(SendRecorder::sent.size(), 1u);
  const Bytes& m = SendRecorder::sent[0].body;
  // The first 8 bytes are skipped. The last four of the rest stand for slots 0 to 3, and only slot
  // 2, whose power register was set to 0, reads 01.
  EXPECT_EQ(tolvtest::hex(Bytes(m.begin() + 8, m.end())), "20304A0000000100");
}

TEST_F(Board, LinkWaitSendsChecksThenTheBootUpReport) {
  LinkChkAckFlag = 0;
  EXPECT_EQ(cbWaitLinkWithCFGB(&info), 1);
  EXPECT_EQ(cbWaitLinkWithCFGB(&info), 1);
  EXPECT_EQ(takeSent(), (Texts{"41", "41"}));
  EXPECT_EQ(logCount("Waiting for Link Check Ack Message."), 2);
  EXPECT_EQ(cbWaitLinkWithCFGB(nullptr), 0);
  EXPECT_EQ(logCount("skPTm is NULL"), 1);
  // The answer: the boot-up report goes out; a 50 ms timer that cannot be
  // attached ends the chain before the services start.
  SkPTmEntity* saved = TolvTimerSet;
  TolvTimerSet = skPTmOpen(skPTmUnit10MSEC, 1, 0, 0, 0, -1, 0);  // room for one timer, taken here
  ASSERT_NE(TolvTimerSet, nullptr);
  // This timer fills the set's only place, so the attach tried inside the next
  // cbWaitLinkWithCFGB() call must fail.
  ASSERT_GT(skPTmSet(TolvTimerSet, 100, 0, nullptr, nullptr, 0, cbWaitBlkConnected, nullptr), 0);
  LinkChkAckFlag = 1;
  EXPECT_EQ(cbWaitLinkWithCFGB(&info), 0);
  EXPECT_EQ(takeSent(), (Texts{"42"}));
  EXPECT_EQ(logCount("skPTmSet() FAIL. TOLVBase50msTimer Attach Fail."), 1);
  EXPECT_EQ(logCount("Sli10msTimer Attach"), 0);
  EXPECT_EQ(logCount("Trk10msTimer Attach"), 0);
  EXPECT_EQ(logCount("dsp_10ms_timer Attach"), 0);
  skPTmClose(TolvTimerSet);
  TolvTimerSet = saved;
}

TEST_F(Board, VarInitGivesTheLineServicesTheirDefaults) {
  // Wiping the tables first means the values checked below can come only from VarInit().
  for (DspTone& t : ToneTable) t = DspTone{};
  DspEcEnable = 0;
  DspChannel[5].cidReq = 1;
  TrkTimerParam = TolvTrkTimerParam{};
  VarInit();
  for (const DspTone& t : ToneTable) {
    EXPECT_EQ(t.flags, 0xFF);
    EXPECT_EQ(t.segCount, 1);
    for (const DspToneSegment& g : t.seg) {
      EXPECT_EQ(g.freqA, 437);
      EXPECT_EQ(g.onMs, 497);
    }
  }
  EXPECT_EQ(DspEcEnable, 1);
  EXPECT_EQ(DspChannel[5].cidReq, 0);
  EXPECT_EQ(TrkTimerParam.noRingTime, TrkTimerParamDefaults().noRingTime);
  EXPECT_EQ(TrkTimerParam.hookFlashTime, TrkTimerParamDefaults().hookFlashTime);
  EXPECT_NE(TolvTimerSet, nullptr);
}

TEST_F(Board, CallClearStopsTonesRingsTrunksAndTheTimeSwitch) {
  SlotCardType[0] = CARD_4SLU;
  SlotCardType[1] = CARD_4TRU;
  SliPortTable[0][1].portState = SLI_PORT_RINGING;
  TrkPortTable[1][2].trkState = TRK_PORT_IDLE;
  DspChannel[7].cpToneReq = 1;
  DspChannel[8].dtmfActive = 1;
  TSWConnect(5, 9);
  // Taken after TSWConnect(), so that the connection's own writes are not counted as part of the
  // clearing.
  uint32_t before = gwSimBoard().lastSeq();
  msg(TFI_RX_CALL_CLEAR, 0, 0);
  EXPECT_EQ(DspChannel[7].cpToneReq, 0);
  EXPECT_EQ(DspChannel[8].dtmfActive, 0);
  EXPECT_EQ(SliPortTable[0][1].portState, static_cast<uint32_t>(SLI_PORT_RING_END));
  for (const TrkPort& p : TrkPortTable[1]) EXPECT_EQ(p.trkState, static_cast<uint32_t>(TRK_PORT_RELEASE));
  // The time switch comes last: every slot back to the idle source.
  auto w = gwSimBoard().writes(before);
  // Other steps may write registers too, so the 96 time-switch writes are found from the end: size
  // - 96 + 5 is slot 5, the one connected above.
  ASSERT_GE(w.size(), 96u);
  EXPECT_EQ(w[w.size() - 96 + 5].addr, 0x11800005u);
  EXPECT_EQ(w.back().addr, 0x1180005Fu);
  EXPECT_EQ(w.back().value, 0x5Fu);
}

}  // namespace

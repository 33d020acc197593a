// FXS slot service: ring cadences with caller ID against the card-driver
// fake's call log with its time stamps, message-waiting ring bursts and lamp
// flashing, the call-waiting tone and its time-switch writes on the
// simulated board, the slot state machine with its reports, the card error
// check, the message handlers and what they refuse, the timers and the
// console's text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SliTestUtil.h"
#include "control/Tsw.h"
#include "control/VaMem.h"
#include "transport/SkPTm.h"

namespace {

using Strings = std::vector<std::string>;
using slitest::Bytes;
using slitest::SendRecorder;
using tolvtest::lineMsg;

// The timers return 0 for a null pointer, so the tests need a real object to pass, even an
// all-zero one.
SkPTmInfo gInfo{};

// An SLI message for slot 0 port 1 (line port 1).
Bytes sliMsg(uint8_t type, uint16_t len, uint16_t linePort = 1) { return lineMsg(TFI_RX_SLI, linePort, len, type); }

// A ring start with its caller-ID fields (lengths as given, texts as long as
// the message holds).
Bytes ringStartMsg(uint8_t cadence, bool cid, uint8_t dateLen = 8, uint8_t numLen = 11, uint8_t nameLen = 10) {
  // The name starts at byte 67 and is the last field, so the message length follows from it: 77
  // bytes for the default name of ten.
  Bytes m = sliMsg(0, static_cast<uint16_t>(67 + nameLen));
  m[12] = 1;
  m[13] = cadence;
  m[14] = cid ? 1 : 0;
  // The length byte is stored as given while the field behind it is always filled to 16 bytes. A
  // length beyond the field can thus be claimed without changing the layout of the message.
  m[16] = dateLen;
  for (int i = 0; i < 16; i++) m[17 + i] = static_cast<uint8_t>('0' + i % 10);
  m[33] = numLen;
  for (int i = 0; i < 32; i++) m[34 + i] = static_cast<uint8_t>('0' + i % 10);
  m[66] = nameLen;
  for (int i = 0; i < nameLen; i++) m[67 + i] = static_cast<uint8_t>('A' + i % 26);
  return m;
}

// Drives the service from outside, with messages through send() and time through run50(), and
// judges it by the card calls, their time stamps and the reports.
struct SrvFixture : slitest::SliFixture {
  void SetUp() override {
    slitest::SliFixture::SetUp();
    SliVarInit();
    reinit();
    // SliVarInit itself calls the driver, so the log is emptied last and each test starts with
    // none of those calls in it.
    CardDrvFakeClearCalls();
  }
  // The slot's ports to their start form, with nothing pending for the card.
  void reinit() {
    SliSlotPortInit(0);
    // SliSlotPortInit raises these flags. Left up, they would add setting calls to the exact lists
    // the tests compare.
    for (SliPort& p : SliPortTable[0]) p.gainPending = p.cidsPending = p.hookParamPending = p.mwChangePending = 0;
  }
  void send(const Bytes& m) { SliMsgSrv(m.data(), static_cast<uint32_t>(m.size())); }
  // n runs of the 50 ms timer, the clock moving with them.
  void run50(int n) {
    for (int i = 0; i < n; i++) {
      // Moved before the timer runs, so the first run is stamped 50, while calls made directly by
      // a message just before it are stamped 0.
      gwManualClockAdvanceMs(50);
      ASSERT_EQ(Sli50msTimer(&gInfo), 1);
    }
  }
  // Each entry names a group by its beginning: "SliRing" covers both start and stop. PCM and DTMF
  // receiver calls are left out to keep the lists on the line's timing.
  static Strings lineCalls() { return calls({"SliLineMode", "SliCid", "SliRing", "SliToneGen"}); }
};

// ---------------------------------------------------------------- ringing

TEST_F(SrvFixture, CadencesWithAndWithoutCallerId) {
  // Caller ID goes out once, in the first pause: the ring ends at 1050, sending starts 550 ms
  // later at 1600 and stops at 4050, when the next ring is due. A card-timed ring sends it first,
  // from 600 to 2650, and starts ringing at 2700. Stopping a message-waiting burst delays the
  // first ring to 600; stopping lamp flashing does not.
  struct Case {
    const char* name;
    uint8_t cadence;
    bool cid;
    int mwActive;  // -1 none, else the message-waiting type that runs
    int runs;
    Strings calls;
  } cases[] = {
      {"one pair with caller id", 0, true, -1, 161,
       {"50:SliLineModeRing(0,1)", "1050:SliLineModeStandby(0,1)", "1050:SliLineModeActive(0,1)",
        "1600:SliCidSend(0,1,8,11,10)", "4050:SliCidStop(0,1)", "4050:SliLineModeRing(0,1)",
        "5050:SliLineModeStandby(0,1)", "8050:SliLineModeRing(0,1)"}},
      {"one pair", 0, false, -1, 110,
       {"50:SliLineModeRing(0,1)", "1050:SliLineModeStandby(0,1)", "4050:SliLineModeRing(0,1)",
        "5050:SliLineModeStandby(0,1)"}},
      {"card-timed", 100, false, -1, 10, {"50:SliRingStart(0,1,25,25)"}},
      {"card-timed with caller id", 100, true, -1, 60,
       {"50:SliLineModeActive(0,1)", "600:SliCidSend(0,1,8,11,10)", "2650:SliCidStop(0,1)",
        "2650:SliLineModeStandby(0,1)", "2700:SliRingStart(0,1,25,25)"}},
      {"after a message-waiting ring burst", 0, false, 0, 32,
       {"0:SliRingStop(0,1)", "600:SliLineModeRing(0,1)", "1600:SliLineModeStandby(0,1)"}},
      {"after lamp flashing", 0, false, 1, 21,
       {"0:SliLineModeStandby(0,1)", "50:SliLineModeRing(0,1)", "1050:SliLineModeStandby(0,1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is set back for each case so that the expected stamps all count from zero.
    gwManualClockSet(slitest::kStartSec, 0);
    reinit();
    if (c.mwActive >= 0) {
      SliMwParam.mwType = static_cast<uint8_t>(c.mwActive);
      SliPortTable[0][1].mwActive = 1;
    }
    // Emptied before the message is sent, because the stop of a running message waiting is called
    // from the message handler and belongs to the expected list at stamp 0.
    CardDrvFakeClearCalls();
    send(ringStartMsg(c.cadence, c.cid));
    EXPECT_EQ(port(0, 1).portState, SLI_PORT_RINGING);
    EXPECT_EQ(SlotCtl[0].port[1].ledReq, LED_REQ_BLINK);
    run50(c.runs);
    EXPECT_EQ(lineCalls(), c.calls);
    // Back to ring bursts, so that cases which do not name a type do not inherit lamp flashing.
    SliMwParam.mwType = 0;
  }
}

TEST_F(SrvFixture, RingStopAndAnswerEndTheRing) {
  // Cadence 100 is timed by the card, which is why the stop below needs SliRingStop besides the
  // return to standby.
  send(ringStartMsg(100, false));
  run50(2);
  CardDrvFakeClearCalls();
  // Byte 12 tells start from stop; it is 1 in a ring start and stays 0 here.
  Bytes stop = sliMsg(0, 13);
  send(stop);
  EXPECT_EQ(texts(), (Strings{"SliLineModeStandby(0,1)", "SliRingStop(0,1)"}));
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_RING_END);
  EXPECT_EQ(port(0, 1).ringReq, 0);
  // A stop for a port that does not ring is ignored.
  CardDrvFakeClearCalls();
  // The port is already in RING_END, so the repeated stop must not reach the card a second time.
  send(stop);
  EXPECT_TRUE(texts().empty());
  // Answered: hook-off reported, the engine stops.
  reinit();
  send(ringStartMsg(0, false));
  run50(3);
  port(0, 1).onHook = 0;
  // One timer run takes the port from ringing to talk, sends the report and drops the ring
  // request.
  run50(1);
  EXPECT_EQ(reports(), (Strings{"HookOff"}));
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_TALK);
  EXPECT_EQ(port(0, 1).ringReq, 0);
  // CALL_CLEAR's stop of every ringing port.
  reinit();
  send(ringStartMsg(0, false));
  SliRingStopAll();
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_RING_END);
}

// The record's limits apply to whatever length the message claims: a date is cut to 10 and a
// number to 32, and a name of 60 is cut to 53. Lengths within the limits are kept, such as 8, 11
// and 10.
TEST_F(SrvFixture, CallerIdFieldsAreCutAtTheMessageAndTheRecord) {
  struct Case {
    uint8_t dateLen, numLen, nameLen;
    uint8_t wantDate, wantNum, wantName;
  } cases[] = {
      {8, 11, 10, 8, 11, 10},
      {16, 32, 53, 10, 32, 53},
      {255, 255, 60, 10, 32, 53},
  };
  for (const Case& c : cases) {
    reinit();
    send(ringStartMsg(0, true, c.dateLen, c.numLen, c.nameLen));
    EXPECT_EQ(port(0, 1).cidDateLen, c.wantDate);
    EXPECT_EQ(port(0, 1).cidNumberLen, c.wantNum);
    EXPECT_EQ(port(0, 1).cidNameLen, c.wantName);
    EXPECT_EQ(0, std::memcmp(port(0, 1).cidNumber, "0123456789", 10));
  }
  // The first ring uses the cadence's last pair.
  RingCadenceTable[2] = TolvRingCadence{3, {100, 200, 300, 400, 500, 600}, {0, 0}};
  reinit();
  // With caller ID the ring starts on pair index 2, the last of three. Without it ringing begins
  // with the first pair, as the two-pair cadence in the next test shows.
  send(ringStartMsg(2, true));
  EXPECT_EQ(port(0, 1).ringPair, 2u);
  // The console's test call.
  reinit();
  // Starts a ring with built-in caller-ID texts and no message. Slot 4 is out of range and must
  // only be logged.
  SliCidTest(0, 2);
  EXPECT_EQ(port(0, 2).portState, SLI_PORT_RINGING);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(port(0, 2).cidDate), port(0, 2).cidDateLen), "06051527");
  EXPECT_EQ(port(0, 2).cidNumberLen, 11);
  EXPECT_EQ(port(0, 2).cidNameLen, 10);
  SliCidTest(4, 0);
  EXPECT_EQ(logCount("[SliCidTest] Slot 4 Port 0 out of range"), 1);
}

TEST_F(SrvFixture, RingParaPairRules) {
  // 132 bytes hold the 12-byte header and ten cadences of six 16-bit times.
  Bytes m = lineMsg(TFI_RX_RING_PARA, 0, 132);
  const uint16_t recs[][6] = {
      {500, 500, 300, 0, 700, 700},   // pair 2 has a zero: pair 1 only
      {0, 3000, 400, 400, 0, 0},      // first pair zero: 1000/3000
      {100, 200, 300, 400, 500, 600}, // three pairs
      {200, 400, 600, 800, 0, 0},     // two pairs
  };
  // Cadence i starts at byte 12 + 12 * i. Only the first four get values; the others are all zero
  // and must fall back to the default.
  for (int i = 0; i < 10; i++)
    for (int t = 0; t < 6; t++) tolvtest::put16(m, 12 + 12 * i + 2 * t, i < 4 ? recs[i][t] : 0);
  RingParamMsgSrv(m.data(), 132);
  // A pair counts only if both its times are non-zero, and counting stops at the first that fails.
  // A zero in the first pair gives 1000/3000 alone, even when a valid pair follows. The fifth
  // entry stands for the all-zero cadences.
  struct Want {
    uint32_t pairs, on1, off1;
  } want[] = {{1, 500, 500}, {1, 1000, 3000}, {3, 100, 200}, {2, 200, 400}, {1, 1000, 3000}};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(RingCadenceTable[i].pairCount, want[i].pairs) << i;
    EXPECT_EQ(RingCadenceTable[i].time[0], want[i].on1) << i;
    EXPECT_EQ(RingCadenceTable[i].time[1], want[i].off1) << i;
  }
  // A two-pair cadence rings both pairs in turn.
  send(ringStartMsg(3, false));
  // 45 runs are 2250 ms: 200 on, 400 off, 600 on, 800 off, then the first pair again from 2050 to
  // 2250.
  run50(45);
  EXPECT_EQ(lineCalls(), (Strings{"50:SliLineModeRing(0,1)", "250:SliLineModeStandby(0,1)", "650:SliLineModeRing(0,1)",
                                  "1250:SliLineModeStandby(0,1)", "2050:SliLineModeRing(0,1)",
                                  "2250:SliLineModeStandby(0,1)"}));
  // A short message changes nothing.
  TolvRingCadence before[ringCadenceCount];
  std::memcpy(before, RingCadenceTable, sizeof before);
  // One byte short of the full table; the message must be refused as a whole, not applied in part.
  RingParamMsgSrv(m.data(), 131);
  EXPECT_EQ(0, std::memcmp(before, RingCadenceTable, sizeof before));
}

// ---------------------------------------------------------------- message waiting and call waiting

TEST_F(SrvFixture, MessageWaitingBurstAndLampFlashing) {
  Bytes start = sliMsg(2, 13), stop = sliMsg(2, 13);
  start[12] = 1;
  // Ring burst timed by the card.
  send(start);
  // The message only records the request; the card call follows in the next timer run, hence 50
  // for the start and 150 for the stop.
  run50(2);
  send(stop);
  run50(2);
  EXPECT_EQ(lineCalls(), (Strings{"50:SliRingStart(0,1,1000,1000)", "150:SliRingStop(0,1)"}));
  // Lamp flashing by line mode, off 1000 then on 1000.
  CardDrvFakeClearCalls();
  // Set back so that the lamp phases can be read from zero: 1000 ms off, 1000 ms on, and on again
  // at 3000, which is the sixtieth run.
  gwManualClockSet(slitest::kStartSec, 0);
  SliMwParam.mwType = 1;
  send(start);
  run50(60);
  EXPECT_EQ(lineCalls(), (Strings{"1000:SliLineModePrs(0,1)", "2000:SliLineModeStandby(0,1)",
                                  "3000:SliLineModePrs(0,1)"}));
  // The stop arrives while the lamp is in its on phase; it must end the flashing and return the
  // phase to 0.
  send(stop);
  run50(1);
  EXPECT_EQ(port(0, 1).mwActive, 0);
  EXPECT_EQ(port(0, 1).mwLampPhase, 0u);
  // An off-hook port does not flash.
  send(start);
  run50(1);
  port(0, 1).onHook = 0;
  CardDrvFakeClearCalls();
  port(0, 1).portState = SLI_PORT_TALK;
  // 2000 ms is well past the first off phase, so a port still flashing would have made its PRS
  // call by now.
  run50(40);
  EXPECT_TRUE(calls({"SliLineModePrs"}).empty());
}

TEST_F(SrvFixture, CallWaitingPhasesAndTheirTimeSwitchWrites) {
  VaMemInit();
  port(0, 1).portState = SLI_PORT_TALK;
  port(0, 1).onHook = 0;
  hook(0, 1, true);
  // Remembers the last board write, so that only those caused by the tone are collected below.
  const uint32_t seq = gwSimBoard().lastSeq();
  Bytes cw = sliMsg(4, 13);
  cw[12] = 20;  // MsgPortTsMap[20] = 0x34
  send(cw);
  // 400 ms cover the whole sequence: two tones of 100 ms with 100 ms between them, at 50 to 150
  // and 250 to 350.
  run50(8);
  EXPECT_EQ(lineCalls(), (Strings{"50:SliToneGenStart(0,1,400,0,-19)", "150:SliToneGenStop(0,1)",
                                  "250:SliToneGenStart(0,1,400,0,-19)", "350:SliToneGenStop(0,1)"}));
  Strings writes;
  for (const GwSimWrite& w : gwSimBoard().writes(seq)) {
    char x[32];
    snprintf(x, sizeof x, "%08X=%02X", w.addr, w.value);
    writes.push_back(x);
  }
  // Two writes serve the whole sequence, not two for each tone. Both go to the address that ends
  // in 34, the time slot mapped to port byte 20.
  EXPECT_EQ(writes, (Strings{"11800034=5F", "11800034=01"}));
  EXPECT_EQ(port(0, 1).cwActive, 0);
  // Refused: a port byte without a time slot; ignored: a port not in talk.
  SliPort before = port(0, 1);
  // The port is still in talk here, so it is the value 128 that is refused. The next message has a
  // valid port byte and is ignored for the port's state instead.
  cw[12] = 128;
  send(cw);
  EXPECT_EQ(logCount("call-waiting port byte 128 out of range. Msg dropped."), 1);
  cw[12] = 3;
  port(0, 1).portState = SLI_PORT_IDLE;
  // The snapshot gets the same state change the test makes, so the comparison shows only what the
  // two messages changed.
  before.portState = SLI_PORT_IDLE;
  send(cw);
  EXPECT_EQ(0, std::memcmp(&before, &port(0, 1), sizeof before));
}

// ---------------------------------------------------------------- messages refused, loop open, PRS

TEST_F(SrvFixture, RefusedAndIgnoredMessagesLeaveTheTablesAsTheyWere) {
  struct Case {
    const char* name;
    Bytes msg;
    uint32_t state;
    const char* log;
  };
  // Cadence 10 is the first behind the table and 99 the last before the card-timed cadence 100, so
  // both ends of the invalid range are tried.
  Bytes badCadence = ringStartMsg(10, false);
  Bytes badCadenceCid = ringStartMsg(99, true);
  Bytes loopOpenIdle = sliMsg(1, 16);
  Bytes unknownType = sliMsg(7, 12);
  Bytes blocked = ringStartMsg(0, true);
  const Case cases[] = {
      {"cadence 10", badCadence, SLI_PORT_IDLE, "ring cadence 10 out of range. Msg dropped."},
      {"cadence 99", badCadenceCid, SLI_PORT_IDLE, "ring cadence 99 out of range. Msg dropped."},
      {"loop open outside talk", loopOpenIdle, SLI_PORT_IDLE, nullptr},
      {"unknown type", unknownType, SLI_PORT_IDLE, "SLI type 7 unknown. Msg dropped."},
      {"blocked port", blocked, SLI_PORT_BLOCKED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reinit();
    port(0, 1).portState = c.state;
    // A valid ring start stops active message waiting on the card at once. Setting it here reveals
    // a handler that does so before it has checked the message.
    port(0, 1).mwActive = 1;
    SliPort before[kTolvSlotCount][kTolvSlotPorts];
    std::memcpy(before, SliPortTable, sizeof before);
    // The slot record is compared too, since a ring start would change the port's LED request
    // there.
    TolvSlotCtl ctl = SlotCtl[0];
    CardDrvFakeClearCalls();
    send(c.msg);
    EXPECT_EQ(0, std::memcmp(before, SliPortTable, sizeof before));
    EXPECT_EQ(0, std::memcmp(&ctl, &SlotCtl[0], sizeof ctl));
    EXPECT_TRUE(texts().empty());
    // Cases without a text are ignored rather than refused; for them only the unchanged tables and
    // the missing card calls count.
    if (c.log) {
      EXPECT_EQ(logCount(c.log), 1);
    }
  }
  // Port parameters: slot 4, five entries, entries past the length.
  Bytes pp = lineMsg(TFI_RX_SLI_PORT_PARAM, 0, 32);
  pp[12] = 0, pp[13] = 4;
  // Each entry takes four bytes from byte 16 on: transmit gain, receive gain and the caller-ID
  // switch. Four entries therefore end at byte 32.
  for (int i = 0; i < 4; i++) pp[16 + 4 * i] = 10, pp[17 + 4 * i] = 20, pp[18 + 4 * i] = 1;
  struct PpCase {
    uint8_t slot, n;
    uint32_t len;
  } ppCases[] = {{4, 1, 32}, {0, 5, 32}, {0, 4, 31}};
  // Each case breaks one rule: a slot beyond the table, more entries than a slot has ports, and
  // four entries in a message one byte too short.
  for (const PpCase& c : ppCases) {
    reinit();
    for (SliPort& p : SliPortTable[0]) p.gainPending = p.cidsPending = 0;
    SliPort before[kTolvSlotCount][kTolvSlotPorts];
    std::memcpy(before, SliPortTable, sizeof before);
    pp[12] = c.slot, pp[13] = c.n;
    SliPortParamMsgSrv(pp.data(), c.len);
    EXPECT_EQ(0, std::memcmp(before, SliPortTable, sizeof before)) << int(c.slot) << " " << int(c.n);
  }
  // Three messages with two lines each, one on receipt and one on refusal.
  EXPECT_EQ(logCount("[SliPortParamMsgSrv] Slot"), 6);  // received and refused lines
  pp[12] = 0, pp[13] = 2;
  // Two entries need 16 + 2 * 4 = 24 bytes. Ports 2 and 3 are not named, so they must keep their
  // values and raise no pending flag.
  SliPortParamMsgSrv(pp.data(), 24);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(port(0, i).txGain, i < 2 ? 10 : 0);
    EXPECT_EQ(port(0, i).gainPending, i < 2 ? 1 : 0);
    EXPECT_EQ(port(0, i).cidsEnable, i < 2 ? 1 : 0);
  }
}

TEST_F(SrvFixture, LoopOpenAndPolarityReversal) {
  port(0, 1).portState = SLI_PORT_TALK;
  port(0, 1).onHook = 0;
  Bytes lo = sliMsg(1, 16);
  lo[14] = 0x01, lo[15] = 0x2C;  // 300 ms
  send(lo);
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_LOOP_OPEN_START);
  EXPECT_EQ(port(0, 1).loopOpenTime, 300u);
  send(sliMsg(3, 12));
  // 650 ms: the loop is disabled at 50, back in standby 300 ms later at 350, and the reports
  // follow after another 300 ms. The last run leaves the port in release, one step before idle.
  run50(13);
  EXPECT_EQ(lineCalls(), (Strings{"0:SliLineModePrs(0,1)", "50:SliLineModeDisabled(0,1)",
                                  "350:SliLineModeStandby(0,1)"}));
  EXPECT_EQ(reports(), (Strings{"HookOn", "LoopOpenEnd"}));
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_RELEASE);
}

// ---------------------------------------------------------------- slot service

TEST_F(SrvFixture, FiveInitFailuresGoToBlockAndRecoveryKeepsPortStates) {
  // The fake's result 2 makes the init fail; 1, set further down, makes it succeed.
  CardDrvFakeSetResult("SliCardInit", 2);
  SlotCtl[0].slotState = SLOT_INIT_TRIGGER;
  std::vector<uint32_t> states;
  for (int i = 0; i < 11; i++) {
    SliCoreService(50);
    states.push_back(SlotCtl[0].slotState);
  }
  // Each try takes two runs: state 3 while it is under way, then 1 to try again. The fifth failure
  // leads to 0 instead, and the eleventh run shows that the slot stays there.
  EXPECT_EQ(states, (std::vector<uint32_t>{3, 1, 3, 1, 3, 1, 3, 1, 3, 0, 0}));
  EXPECT_EQ(SlotCtl[0].retryCount, 0u);
  EXPECT_EQ(calls({"SliCardInit"}).size(), 5u);
  EXPECT_EQ(texts()[0], "SliCardInit(0,0,0,1000,500,300,800)");
  EXPECT_EQ(cfgReports(), Strings(5, "46/1"));
  EXPECT_EQ(logCount("S:0 Init Fail 5 times! Stop Recovery."), 1);
  // A good start: ports reset, the success report, SERVICE.
  SendRecorder::sent.clear();
  CardDrvFakeSetResult("SliCardInit", 1);
  SlotCardType[2] = CARD_4SLU;
  PcmLaw = 1;
  SlotCtl[2].slotState = SLOT_INIT_TRIGGER;
  // Set so that the reset is visible: a first start returns the ports to idle, while the recovery
  // below must leave a call in talk.
  port(2, 3).portState = SLI_PORT_TALK;
  SliCoreService(50);
  SliCoreService(50);
  EXPECT_EQ(SlotCtl[2].slotState, SLOT_SERVICE);
  EXPECT_EQ(port(2, 3).portState, SLI_PORT_IDLE);
  EXPECT_EQ(calls({"SliCardInit(2"}), (Strings{"0:SliCardInit(2,1,16,1000,500,300,800)"}));
  EXPECT_EQ(cfgReports(), (Strings{"46/0"}));
  // Recovery: two failures, then success; the port states stay.
  SendRecorder::sent.clear();
  port(2, 3).portState = SLI_PORT_TALK;
  // Cleared to prove that recovery raises both flags again; the card's settings have to be sent
  // anew after its init.
  port(2, 3).gainPending = port(2, 3).cidsPending = 0;
  CardDrvFakeSetResult("SliCardInit", 2);
  SlotCtl[2].slotState = SLOT_RECOVERY_REQ;
  // Four runs make two failed tries, each reported as 45/7. The next two runs make the successful
  // one, reported as 45/6.
  SliCoreService(50), SliCoreService(50), SliCoreService(50), SliCoreService(50);
  CardDrvFakeSetResult("SliCardInit", 1);
  SliCoreService(50), SliCoreService(50);
  EXPECT_EQ(SlotCtl[2].slotState, SLOT_SERVICE);
  EXPECT_EQ(port(2, 3).portState, SLI_PORT_TALK);
  EXPECT_EQ(port(2, 3).gainPending + port(2, 3).cidsPending, 2);
  EXPECT_EQ(SlotCtl[2].retryCount, 0u);
  EXPECT_EQ(cfgReports(), (Strings{"45/7", "45/7", "45/6"}));
  // Five recovery failures go to BLOCK.
  CardDrvFakeSetResult("SliCardInit", 2);
  SlotCtl[2].slotState = SLOT_RECOVERY_REQ;
  // Ten runs are five tries. The earlier success has set the retry count back to 0, so the full
  // five are available again.
  for (int i = 0; i < 10; i++) SliCoreService(50);
  EXPECT_EQ(SlotCtl[2].slotState, SLOT_BLOCK);
  EXPECT_EQ(logCount("S:2 Recovery Fail 5 times! Stop Recovery."), 1);
  // A global; put back so that later tests see the usual law.
  PcmLaw = 0;
}

TEST_F(SrvFixture, CardErrorCheckReportsTheDriversTextAndStartsRecovery) {
  CardDrvFakeSetResult("SliCardErrCheck", 1);
  // 89 characters, chosen to be longer than the alarm's text field.
  CardDrvFakeSetErrText("SliCardErrCheck", std::string("DXT slip ") + std::string(80, 'x'));
  SlotCardType[1] = CARD_4SLU;  // not in service: not checked
  ASSERT_EQ(Sli1000msTimer(&gInfo), 1);
  EXPECT_EQ(SlotCtl[0].slotState, SLOT_RECOVERY_REQ);
  EXPECT_EQ(SlotCtl[1].slotState, SLOT_BLOCK);
  // ASSERT, because the next line indexes the first message and must not run on an empty list.
  ASSERT_EQ(SendRecorder::sent.size(), 1u);
  const Bytes& b = SendRecorder::sent[0].body;
  EXPECT_EQ(b[10], TFI_TX_ALARM);
  const std::string text(reinterpret_cast<const char*>(b.data() + 16));
  // The nine characters of "DXT slip " and kCardErrTextLen - 10 more fill all but one place of the
  // field, which is kept for the terminating zero.
  EXPECT_EQ(text, std::string("DXT slip ") + std::string(kCardErrTextLen - 10, 'x'));
  EXPECT_EQ(calls({"SliCardErrCheck"}).size(), 1u);
}

// ---------------------------------------------------------------- timers, dispatcher, defaults

TEST_F(SrvFixture, TimersCountThemselvesInAndOutOnEveryExit) {
  int (*timers[])(SkPTmInfo*) = {Sli10msTimer, Sli50msTimer, Sli1000msTimer};
  for (auto t : timers) {
    // A null argument must still give back the count the timer took on entry; otherwise later runs
    // would believe another timer is active.
    TimerRunCount = 0;
    EXPECT_EQ(t(nullptr), 0);
    EXPECT_EQ(TimerRunCount, 0);
    // Stands for another timer that is still running. The call then only logs, returns 1 and
    // leaves the count at the other timer's 1.
    TimerRunCount = 1;
    EXPECT_EQ(t(&gInfo), 1);
    EXPECT_EQ(TimerRunCount, 1);
  }
  TimerRunCount = 0;
  EXPECT_EQ(logCount("skPTm is NULL"), 3);
  EXPECT_EQ(logCount("Timer called during doing another timer."), 3);
  // Without a timer set only the driver's poll timer starts.
  CardDrvFakeClearCalls();
  SkPTmEntity* saved = TolvTimerSet;
  TolvTimerSet = nullptr;
  CardDrvFakeSetResult("SliDrvTimerStart", 7);
  // The result is passed through from the driver's own timer start, so the 7 set on the fake comes
  // back.
  EXPECT_EQ(SliTimerStart(), 7);
  EXPECT_EQ(texts(), (Strings{"SliDrvTimerStart()"}));
  EXPECT_EQ(logCount("Sli Sub-Thread Creation Start."), 1);
  TolvTimerSet = saved;
}

TEST_F(SrvFixture, TimerChainStopsAtTheFirstFailedAttachment) {
  struct Case {
    int maxTm;
    int ok;  // timers attached
  } cases[] = {{3, 3}, {2, 2}, {1, 1}};
  const char* names[] = {"Sli10msTimer", "Sli50msTimer", "Sli1000msTimer"};
  SkPTmEntity* saved = TolvTimerSet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxTm);
    // A fresh log file for each case, since the counts below would otherwise include lines of the
    // cases before.
    log.redirect(dir.file("log" + std::to_string(c.maxTm)), LOG_CRIT | LOG_DEB2 | ulog::FILE);
    TolvTimerSet = skPTmOpen(skPTmUnit10MSEC, c.maxTm, 0, 0, 0, -1, 0);  // ids do not grow
    ASSERT_NE(TolvTimerSet, nullptr);
    // The result is 1 even when an attachment fails; such a failure shows only in the log.
    EXPECT_EQ(SliTimerStart(), 1);
    const std::string text = gwtest::readFile(dir.file("log" + std::to_string(c.maxTm)));
    for (int i = 0; i < 3; i++) {
      // Timers before the limit log success, the one at the limit logs the failure, and those
      // after it log neither. With room for one timer, the 50 ms timer fails and the 1000 ms timer
      // is not tried.
      EXPECT_EQ(gwtest::countOf(text, std::string(names[i]) + " Attach OK. tmID("), i < c.ok ? 1 : 0) << names[i];
      EXPECT_EQ(gwtest::countOf(text, std::string("skPTmSet() FAIL. ") + names[i] + " Attach Fail."), i == c.ok ? 1 : 0)
          << names[i];
    }
    skPTmClose(TolvTimerSet);
  }
  TolvTimerSet = saved;
}

TEST_F(SrvFixture, DispatcherHandsTheThreeMessagesOn) {
  Bytes ring = ringStartMsg(0, true);
  // Goes through the dispatcher, unlike send(), which calls the SLI handler directly.
  cb_rqTOLVMsg(ring.data(), static_cast<uint32_t>(ring.size()));
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_RINGING);
  Bytes pp = lineMsg(TFI_RX_SLI_PORT_PARAM, 0, 20);
  pp[12] = 0, pp[13] = 1, pp[16] = 9;
  cb_rqTOLVMsg(pp.data(), 20);
  EXPECT_EQ(port(0, 0).txGain, 9);
  Bytes rp = lineMsg(TFI_RX_RING_PARA, 0, 132);
  // Bytes 12 and 14 hold the first pair of cadence 0. The other times stay zero, which is allowed
  // behind a valid first pair.
  tolvtest::put16(rp, 12, 700), tolvtest::put16(rp, 14, 900);
  cb_rqTOLVMsg(rp.data(), 132);
  EXPECT_EQ(RingCadenceTable[0].time[0], 700u);
  // A slot out of service does not take SLI messages.
  SlotCtl[0].slotState = SLOT_BLOCK;
  reinit();
  // The very message that made the port ring above must now leave it idle, as the slot is blocked.
  cb_rqTOLVMsg(ring.data(), static_cast<uint32_t>(ring.size()));
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_IDLE);
}

TEST_F(SrvFixture, DefaultsResetTheDriverBeforeTheCountrysImage) {
  CountryCode = 27;
  SliVarInit();
  // The order is the point: the driver is reset first, and the image for the country is selected
  // on the reset driver.
  EXPECT_EQ(texts(), (Strings{"SliDrvReset()", "SliBbdSelect(27)"}));
  CardDrvFakeClearCalls();
  CountryTablesSelect(61);
  // A later change of country selects the trunk and line tables again but does not reset the
  // driver.
  EXPECT_EQ(texts(), (Strings{"TrkCoefSelect(61)", "SliBbdSelect(61)"}));
  EXPECT_EQ(TolvAliHooks.countryTablesSelect, CountryTablesSelect);
  EXPECT_EQ(TolvAliHooks.sliParamsPending, SliParamsPending);
  CountryCode = 82;
}

TEST(SliText, HexHelpers) {
  struct Case {
    const char* text;
    // The two parsers are kept apart by the odd inputs. HexTextParse takes "1a2b" as 0x1A2B and
    // stops at a character that is no hex digit, so "G1" gives 0. HexByteParse reads two
    // characters only and gives 0x3A and 0x01 for the same texts.
    uint8_t byte;
    uint32_t value;
  } cases[] = {{"00", 0x00, 0}, {"7F", 0x7F, 0x7F}, {"FF", 0xFF, 0xFF}, {"A5 rest", 0xA5, 0xA5},
               {"1a2b", 0x3A, 0x1A2B}, {"", 0, 0}, {"G1", 0x01, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(HexByteParse(c.text), c.byte) << c.text;
    EXPECT_EQ(HexTextParse(c.text), c.value) << c.text;
  }
  struct timespec ts = {5, 900000000};
  // 5.9 s plus 0.2 s has to carry into the seconds: 6 s and 100000000 ns.
  TimespecAddNsec(&ts, 200000000);
  EXPECT_EQ(ts.tv_sec, 6);
  EXPECT_EQ(ts.tv_nsec, 100000000);
  // The amount added may itself exceed a second: 6.1 s plus 2.5 s gives 8.6 s, with tv_nsec still
  // below one second.
  TimespecAddNsec(&ts, 2500000000ull);
  EXPECT_EQ(ts.tv_sec, 8);
  EXPECT_EQ(ts.tv_nsec, 600000000);
}

}  // namespace

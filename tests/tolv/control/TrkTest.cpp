// The trunk line service over the card-driver fake: tick scripts of the
// 10 ms and 50 ms timers for dial pulses, ringing, seizure, loop test,
// flash, polarity reversal and far-end disconnect, the slot start, and the
// refused messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TolvMsgTestUtil.h"
#include "cards/CardDrv.h"
#include "control/DspChannel.h"
#include "control/Trk.h"
#include "control/Tsw.h"
#include "control/VaMem.h"
#include "fake/CardDrvFake.h"
#include "platform/GwClock.h"
#include "platform/GwSimBoard.h"
#include "transport/SkPTm.h"

namespace {

using tolvtest::Bytes;
using tolvtest::SendRecorder;

constexpr long kStartSec = 1700000000;
constexpr uint8_t kSlot = 1;

// The name of a report to call control, found by building each trunk
// report for the message's slot and port and comparing the bytes.
std::string reportName(const Bytes body) {  // a copy: the sent list is rebuilt here
  using Fn = void (*)(uint8_t, uint8_t);
  // Each entry pairs a report name with the function that sends it, so a name can be found without
  // decoding the body. A report missing from this table comes back as "?".
  static const std::pair<const char*, Fn> builders[] = {
      {"RingDetect", CallMsgTrkRingDetect},       {"NoRing", CallMsgTrkNoRing},
      {"LoopRespAck", CallMsgTrkLoopRespAck},     {"LoopRespNack", CallMsgTrkLoopRespNack},
      {"LoopRespCollision", CallMsgTrkLoopRespCollision}, {"DiagRespAck", CallMsgTrkDiagRespAck},
      {"DiagRespNack", CallMsgTrkDiagRespNack},   {"DiagRespCollision", CallMsgTrkDiagRespCollision},
      {"LoopOpen", CallMsgTrkLoopOpen},           {"Prs", CallMsgTrkPrs},
      {"HookFlashEnd", CallMsgTrkHookFlashEnd},   {"DialPulseEnd", CallMsgTrkDialPulseEnd},
  };
  // The builders send through the same recorder that holds the reports under test, so the list is
  // set aside here and put back before the return. Without that, a caller walking the list by
  // index would lose its place.
  auto saved = SendRecorder::sent;
  std::string name = "?";
  for (uint8_t s = 0; s < 4 && name == "?"; s++)
    for (uint8_t p = 0; p < 4 && name == "?"; p++)
      for (const auto& b : builders) {
        SendRecorder::sent.clear();
        b.second(s, p);
        // The whole body must match, slot and port bytes included, so slot 1 port 3 gives a name
        // such as "NoRing(1,3)".
        if (!SendRecorder::sent.empty() && SendRecorder::sent[0].body == body) {
          name = std::string(b.first) + "(" + std::to_string(s) + "," + std::to_string(p) + ")";
          break;
        }
      }
  SendRecorder::sent = saved;
  return name;
}

struct TrkFixture : tolvtest::LineMsgFixture {
  uint32_t ticks = 0;  // 10 ms ticks run
  // The tables are globals shared by all tests, so each test starts by clearing and filling them
  // again. The simulated board and the manual clock are in place before the trunk code is
  // initialised.
  void SetUp() override {
    LineMsgFixture::SetUp();
    ASSERT_TRUE(gwSimBoard().attachTo(dir.file("board")));
    VaMemInit();
    TsMapsSetDefaults();
    gwSetClock(gwManualClock);
    gwManualClockSet(kStartSec, 0);
    CardDrvFakeReset();
    DspServiceInit();
    std::memset(TrkPortTable, 0, sizeof TrkPortTable);
    TrkVarInit();
    SlotCardType[kSlot] = CARD_4TRU;
    SlotCtl[kSlot].slotState = SLOT_SERVICE;
    TrkSlotPortInit(kSlot);
    // The coefficient flag is cleared after the port init so that a test sees it set only by its
    // own messages; the refused-message test relies on finding 0 here.
    for (TrkPort& p : TrkPortTable[kSlot]) p.coefPending = 0;
    // Driver calls made during set-up are dropped, so calls() lists only what the test itself
    // caused.
    CardDrvFakeClearCalls();
  }
  void TearDown() override {
    SlotCardTypeSetDefaults();
    gwSetClock(nullptr);
    gwSimBoard().attachTo("");
    LineMsgFixture::TearDown();
  }
  // n ms of the timers as the process runs them: the 10 ms work every
  // tick, the 50 ms service every fifth.
  void run(uint32_t ms) {
    // The division drops a rest below 10 ms. The clock moves before the work, so the first tick is
    // seen at 10. As ticks lives on between calls, the 50 ms phase carries over: after run(20) the
    // next service step comes 30 ms later.
    for (uint32_t i = 0; i < ms / 10; i++) {
      gwManualClockAdvanceMs(10);
      ticks++;
      TrkDialPulseSender(10);
      TrkPrsWatch();
      if (ticks % 5 == 0) TrkService(50);
    }
  }
  static uint32_t nowMs() {
    struct timeval tv;
    gwGetTimeOfDay(&tv);
    return static_cast<uint32_t>((tv.tv_sec - kStartSec) * 1000 + tv.tv_usec / 1000);
  }
  // The fake's calls whose text starts with prefix, as "t:Text".
  static std::vector<std::string> calls(const std::string& prefix) {
    std::vector<std::string> v;
    // The start time in ms, 1,700,000,000,000, does not fit in 32 bits. Only its low 32 bits are
    // kept, to match a tick count cut the same way, and the difference is the ms since the start.
    const uint32_t base = static_cast<uint32_t>(static_cast<uint64_t>(kStartSec) * 1000);
    for (const auto& c : CardDrvFakeCalls())
      if (c.text.rfind(prefix, 0) == 0) v.push_back(std::to_string(c.tickMs - base) + ":" + c.text);
    return v;
  }
  static std::vector<std::string> reports() {
    std::vector<std::string> v;
    for (const auto& s : SendRecorder::sent)
      if (s.index == TOLV_BLK_ACALLB) v.push_back(reportName(s.body));
    return v;
  }
  // Reports with the ms at which they came (SendRecorder keeps no time).
  std::vector<std::string> timed;
  // Runs one tick at a time, so that a report found past the old end of the list can be stamped
  // with the tick that sent it. Entries add up in timed over several calls until the test clears
  // it.
  void runCollect(uint32_t ms) {
    for (uint32_t i = 0; i < ms / 10; i++) {
      size_t before = SendRecorder::sent.size();
      run(10);
      for (size_t k = before; k < SendRecorder::sent.size(); k++)
        if (SendRecorder::sent[k].index == TOLV_BLK_ACALLB)
          timed.push_back(std::to_string(nowMs()) + ":" + reportName(SendRecorder::sent[k].body));
    }
  }
  static TrkPort& port(int p) { return TrkPortTable[kSlot][p]; }
  static void line(int p, bool ring, bool loop) {
    gwSimBoard().setRing(kSlot, p, ring);
    gwSimBoard().setLoopCurrent(kSlot, p, loop);
  }
};

// Builds a line message for the test slot. The port goes out as 4 * slot + port, so port 2 is sent
// as 6, and the length counts 12 head bytes plus the payload, which starts at byte 12.
Bytes msg(uint8_t id, uint8_t port, uint8_t type, const Bytes& payload = {}) {
  Bytes m = tolvtest::lineMsg(id, static_cast<uint16_t>(4 * kSlot + port), static_cast<uint16_t>(12 + payload.size()),
                              type);
  for (size_t i = 0; i < payload.size(); i++) m[12 + i] = payload[i];
  return m;
}
Bytes cat_bytes(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// Goes in through the receive callback, so choosing the handler by message id is tested along with
// the handler.
void dispatch(const Bytes& m) { cb_rqTOLVMsg(m.data(), static_cast<uint32_t>(m.size())); }

TEST_F(TrkFixture, DialPulsesKeepEveryPortsTiming) {
  // Port 0 dials 5 (ends first), port 1 dials 0, both off hook with loop current.
  for (int p : {0, 1}) {
    line(p, false, true);
    port(p).trkState = TRK_PORT_OFFHOOK;
  }
  dispatch(msg(TFI_RX_DIALPULSE_SEND, 0, 1, {5}));
  dispatch(msg(TFI_RX_DIALPULSE_SEND, 1, 1, {0}));
  runCollect(2200);
  // The off-hook handler starts both digits at the first 50 ms step (t 50);
  // the sender breaks at the next tick and switches every 60/40 ms.
  auto hooks = [](int p) {
    // The prefix "TrkHook" takes both the on and the off calls; the "(1,p)" text then keeps one
    // port's calls, in order.
    std::vector<std::string> v;
    for (const auto& c : calls("TrkHook"))
      if (c.find("(1," + std::to_string(p) + ")") != std::string::npos) v.push_back(c);
    return v;
  };
  std::vector<std::string> want0, want1;
  // Digit 5 is five pulses: breaks at 60 to 460, each followed 60 ms later by a make, the last at
  // 520. The end report follows at 520 + 40 + 1000 = 1560.
  for (int i = 0; i < 5; i++) {
    want0.push_back(std::to_string(60 + 100 * i) + ":TrkHookOn(1,0)");
    want0.push_back(std::to_string(120 + 100 * i) + ":TrkHookOff(1,0)");
  }
  // Digit 0 is sent as ten pulses. The last break is at 960 and the last make at 1020, so the end
  // report comes at 1020 + 40 + 1000 = 2060.
  for (int i = 0; i < 10; i++) {
    want1.push_back(std::to_string(60 + 100 * i) + ":TrkHookOn(1,1)");
    want1.push_back(std::to_string(120 + 100 * i) + ":TrkHookOff(1,1)");
  }
  EXPECT_EQ(hooks(0), want0);
  // Port 1's pulses keep their times across port 0's end at 1560: each
  // digit ends 1000 ms after its last make began plus the 40 ms make.
  EXPECT_EQ(hooks(1), want1);
  EXPECT_EQ(timed, (std::vector<std::string>{"1560:DialPulseEnd(1,0)", "2060:DialPulseEnd(1,1)"}));
}

TEST_F(TrkFixture, RingDetectAndNoRingAtTheirEdges) {
  line(2, true, false);
  runCollect(100);
  EXPECT_TRUE(timed.empty());  // 100 ms of ring seen at the step of 100: not above it
  // The step at 150 is the first to find more than 100 ms of ring, so it sends the report.
  runCollect(50);
  EXPECT_EQ(timed, (std::vector<std::string>{"150:RingDetect(1,2)"}));
  EXPECT_EQ(port(2).trkState, TRK_PORT_RINGING);
  line(2, false, false);
  timed.clear();
  // The ring stopped at 150, so 4000 ms of silence is reached at 4150. That is the limit and not
  // above it; the step at 200 + 4000 is the first to report.
  runCollect(4000);
  EXPECT_TRUE(timed.empty());
  runCollect(50);
  EXPECT_EQ(timed, (std::vector<std::string>{"4200:NoRing(1,2)"}));
  runCollect(50);
  EXPECT_EQ(port(2).trkState, TRK_PORT_IDLE);
}

// Each case starts from a fresh slot init, and its time is a multiple of 50 ms so that the next
// case starts on a service boundary. The seizure uses the first step, and the wait for loop
// current then has to exceed 1500 ms: 1550 gives no report yet and 1600 gives the nack.
TEST_F(TrkFixture, AnswerSeizureCollisionNackAndAck) {
  struct Case {
    const char* name;
    bool ring, loop;
    uint32_t ms;
    std::vector<std::string> reports;
    uint32_t endState;
  };
  const std::vector<Case> cases = {
      {"collision while ringing", true, false, 50, {"LoopRespCollision(1,3)"}, TRK_PORT_IDLE},
      {"answered by loop current", false, true, 100, {"LoopRespAck(1,3)"}, TRK_PORT_OFFHOOK},
      {"no loop current for 1500 ms", false, false, 1550, {}, TRK_PORT_LOOP_RESP},
      {"no loop current for more than 1500 ms", false, false, 1600, {"LoopRespNack(1,3)"}, TRK_PORT_RELEASE},
  };
  for (const Case& c : cases) {
    SendRecorder::sent.clear();
    TrkSlotPortInit(kSlot);
    line(3, c.ring, c.loop);
    dispatch(msg(TFI_RX_TRUNK, 3, 0));
    // The message alone moves the port to the seize state, before a timer has run; the outcome is
    // left to the 50 ms service.
    EXPECT_EQ(port(3).trkState, TRK_PORT_SEIZE) << c.name;
    run(c.ms);
    EXPECT_EQ(reports(), c.reports) << c.name;
    EXPECT_EQ(port(3).trkState, c.endState) << c.name;
  }
  // An answer takes a ringing line off hook.
  SendRecorder::sent.clear();
  TrkSlotPortInit(kSlot);
  line(0, true, true);
  // 200 ms is enough to pass the 100 ms ring limit, so the port is ringing when the answer message
  // arrives.
  run(200);
  ASSERT_EQ(port(0).trkState, TRK_PORT_RINGING);
  dispatch(msg(TFI_RX_TRUNK, 0, 1));
  // Cleared after the message, so the single TrkHookOff counted below must come from the service
  // step and not from the message handler.
  CardDrvFakeClearCalls();
  run(50);
  EXPECT_EQ(port(0).trkState, TRK_PORT_OFFHOOK);
  EXPECT_EQ(calls("TrkHookOff").size(), 1u);
}

TEST_F(TrkFixture, LoopTest) {
  struct Case {
    const char* name;
    bool ring, loop;
    uint32_t startState;
    uint32_t ms;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {"ack", false, true, TRK_PORT_IDLE, 100, {"DiagRespAck(1,1)"}},
      {"no answer for 1500 ms", false, false, TRK_PORT_IDLE, 1550, {}},
      {"nack", false, false, TRK_PORT_IDLE, 1600, {"DiagRespNack(1,1)"}},
      {"ringing line", true, false, TRK_PORT_IDLE, 50, {"DiagRespCollision(1,1)"}},
      {"busy port", false, true, TRK_PORT_OFFHOOK, 0, {"DiagRespCollision(1,1)"}},
  };
  // The two collisions arise in different places. A ringing line is found at the first 50 ms step,
  // while the busy port is refused by the message handler itself, which is why that case runs for
  // 0 ms.
  for (const Case& c : cases) {
    SendRecorder::sent.clear();
    TrkSlotPortInit(kSlot);
    // Set after the slot init, which would otherwise put the port back to its start state.
    port(1).trkState = c.startState;
    line(1, c.ring, c.loop);
    dispatch(msg(TFI_RX_TRK_DIAG, 1, 0));
    run(c.ms);
    EXPECT_EQ(reports(), c.reports) << c.name;
  }
  // Reads what the last case left behind, so the busy port must stay last in the table.
  EXPECT_EQ(port(1).trkState, TRK_PORT_OFFHOOK);  // the busy port keeps its state
}

TEST_F(TrkFixture, FlashFarEndDisconnectAndReleaseDroppingDigits) {
  line(0, false, true);
  port(0).trkState = TRK_PORT_OFFHOOK;
  dispatch(msg(TFI_RX_TRUNK, 0, 3));
  runCollect(50);
  EXPECT_EQ(port(0).trkState, TRK_PORT_FLASH);
  EXPECT_EQ(calls("TrkHook"), (std::vector<std::string>{"50:TrkHookOn(1,0)"}));
  // The flash holds the line on hook for 500 ms, from the step at 50 to the step at 550, and the
  // end report goes out in the same step as the hook off.
  runCollect(500);
  EXPECT_EQ(calls("TrkHook"), (std::vector<std::string>{"50:TrkHookOn(1,0)", "550:TrkHookOff(1,0)"}));
  EXPECT_EQ(timed, (std::vector<std::string>{"550:HookFlashEnd(1,0)"}));
  // The far end goes away: the loop opens for more than 2000 ms.
  timed.clear();
  line(0, false, false);
  // The loop opens at 550, so 2000 ms have passed at 2550 and nothing is sent; the step at 2600 is
  // the first above the limit.
  runCollect(2000);
  EXPECT_TRUE(timed.empty());
  runCollect(50);
  EXPECT_EQ(timed, (std::vector<std::string>{"2600:LoopOpen(1,0)"}));
  // A release drops the digits still waiting.
  line(2, false, true);
  port(2).trkState = TRK_PORT_OFFHOOK;
  dispatch(msg(TFI_RX_DIALPULSE_SEND, 2, 3, {1, 2, 3}));
  run(50);
  // The first digit must be under way here, or the checks after the release would pass without a
  // digit having been dropped.
  ASSERT_EQ(port(2).pulseBusy, 1);
  dispatch(msg(TFI_RX_TRUNK, 2, 2));
  run(50);
  EXPECT_EQ(port(2).trkState, TRK_PORT_IDLE);
  EXPECT_EQ(port(2).pulseBusy, 0);
  // Equal write and read positions mean an empty digit ring.
  EXPECT_EQ(port(2).dialWr, port(2).dialRd);
}

TEST_F(TrkFixture, PolarityReversalIsReportedWhenWatched) {
  // Entry 0 watches reversals; entry 1 only through the UK country flag.
  Bytes entries = {1, 2, 0, 0, 1, 0, 0, 0, 1, 0, 0, 4, 5, 6, 0, 0};
  // The payload starts with the slot and the number of entries, then two more bytes, and each
  // entry takes 8 bytes. Entry n sets port n: the 6 in the second entry ends up in coefIdx3 of
  // port 1.
  dispatch(msg(TFI_RX_TRK_PORT_PARAM, 0, 0, cat_bytes({kSlot, 2, 0, 0}, entries)));
  EXPECT_EQ(port(0).prsWatch, 1);
  EXPECT_EQ(port(1).prsWatch, 0);
  EXPECT_EQ(port(1).coefIdx3, 6);
  EXPECT_EQ(port(1).coefPending, 1);
  // Both ports see the same reversal, and only the watched one may report it.
  gwSimBoard().setPolarity(kSlot, 0, true);
  gwSimBoard().setPolarity(kSlot, 1, true);
  runCollect(20);
  gwSimBoard().setPolarity(kSlot, 0, false);
  gwSimBoard().setPolarity(kSlot, 1, false);
  runCollect(20);
  // Each change is reported once, in either direction, at the first 10 ms tick after it; the watch
  // does not wait for the 50 ms service.
  EXPECT_EQ(timed, (std::vector<std::string>{"10:Prs(1,0)", "30:Prs(1,0)"}));
  CountryCode = 44;
  // The same bytes are sent again and only CountryCode differs, so the flag is looked at while the
  // message is served.
  dispatch(msg(TFI_RX_TRK_PORT_PARAM, 0, 0, cat_bytes({kSlot, 2, 0, 0}, entries)));
  EXPECT_EQ(port(1).prsWatch, 1);
}

TEST_F(TrkFixture, RefusedMessagesChangeNothing) {
  struct Case {
    const char* name;
    Bytes m;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"port param slot 4", msg(TFI_RX_TRK_PORT_PARAM, 0, 0, {4, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0}),
       "[TrkPortParamMsgSrv] Slot 4 entries 1 out of range. Msg not served."},
      {"port param 5 entries", msg(TFI_RX_TRK_PORT_PARAM, 0, 0, cat_bytes({kSlot, 5, 0, 0}, Bytes(40, 1))),
       "[TrkPortParamMsgSrv] Slot 1 entries 5 out of range. Msg not served."},
      {"dial digit 10", msg(TFI_RX_DIALPULSE_SEND, 0, 2, {1, 10}),
       "[TrkDialpulseSendMsgSrv] digit 10 out of range (0..9). Msg not served."},
      {"detection on channel 64", msg(TFI_RX_TRUNK, 0, 4, {1, 64}),
       "[TrkMsgSrv] Slot 1 Port 0 DSP channel 64 out of range (0..63). Msg not served."},
  };
  // Each message has one value out of range while its size fits what it claims: five entries do
  // bring 40 bytes. In the digit case the valid 1 before the 10 must not be queued either, so
  // dialWr stays 0.
  for (const Case& c : cases) {
    dispatch(c.m);
    EXPECT_EQ(logCount(c.line), 1) << c.name;
    EXPECT_EQ(port(0).dialWr, 0) << c.name;
    EXPECT_EQ(port(0).coefPending, 0) << c.name;
  }
  for (const DspChannelRec& r : DspChannel) EXPECT_EQ(r.toneIndReq, 0);
  // Digits past the message's length, called directly.
  Bytes shortDial = msg(TFI_RX_DIALPULSE_SEND, 0, 3, {1, 2, 3});
  // The type byte is the digit count. The message is 15 bytes long, but a length of 14 leaves room
  // for two of the three digits. dispatch() passes the real size, so the handler is called
  // directly.
  TrkDialpulseSendMsgSrv(shortDial.data(), 14);
  EXPECT_EQ(logCount("[TrkDialpulseSendMsgSrv] 3 digits run past the length(14). Msg not served."), 1);
  // The ring takes 31 digits; one more is refused whole and the others stay.
  Bytes fifteen(15, 2);
  dispatch(msg(TFI_RX_DIALPULSE_SEND, 0, 15, fifteen));
  dispatch(msg(TFI_RX_DIALPULSE_SEND, 0, 15, fifteen));
  // 15 + 15 digits are waiting, and two more would make 32. No timer runs in this test, so no
  // digit leaves the ring.
  dispatch(msg(TFI_RX_DIALPULSE_SEND, 0, 2, {4, 4}));
  EXPECT_EQ(logCount("[TrkDialpulseSendMsgSrv] Slot 1 Port 0 2 digits do not fit beside 30 waiting. Msg not served."),
            1);
  dispatch(msg(TFI_RX_DIALPULSE_SEND, 0, 1, {4}));
  // Adding the ring length before the modulo keeps the count right when the write position has
  // wrapped below the read position.
  EXPECT_EQ((port(0).dialWr + kTrkDialRingLen - port(0).dialRd) % kTrkDialRingLen, 31);
  EXPECT_EQ(port(0).dialRing[0], 2);
}

TEST_F(TrkFixture, DetectionHandsTheTimeSlotToTheDspChannel) {
  // The payload is start (1) or stop (0), then the DSP channel. A start writes the time slot of
  // line port 4 * 1 + 2 = 6 to the switch register for channel 9, and a stop puts the idle source
  // back.
  dispatch(msg(TFI_RX_TRUNK, 2, 4, {1, 9}));
  EXPECT_EQ(VaMemRead(kTswRegBase + 0x29), PortTsMap[4 * kSlot + 2]);
  EXPECT_EQ(DspChannel[9].toneIndReq, 1);
  EXPECT_EQ(DspChannel[9].linePort, 4 * kSlot + 2);
  dispatch(msg(TFI_RX_TRUNK, 2, 4, {0, 9}));
  EXPECT_EQ(VaMemRead(kTswRegBase + 0x29), kTswIdleSrc);
  EXPECT_EQ(DspChannel[9].toneIndStop, 1);
  // Type 5 takes the same payload for caller ID detection and sets its own pair of request flags.
  dispatch(msg(TFI_RX_TRUNK, 2, 5, {1, 10}));
  EXPECT_EQ(DspChannel[10].cidReq, 1);
  dispatch(msg(TFI_RX_TRUNK, 2, 5, {0, 10}));
  EXPECT_EQ(DspChannel[10].cidStop, 1);
  EXPECT_EQ(logCount("[TrkMsgSrv] Slot 1 Port 2 TRK CID Detect Stop Msg Rcv."), 1);
}

TEST_F(TrkFixture, SlotStartAndRetries) {
  SlotCtl[kSlot].slotState = SLOT_INIT_TRIGGER;
  run(150);
  EXPECT_EQ(SlotCtl[kSlot].slotState, SLOT_SERVICE);
  EXPECT_EQ(calls("TrkCardInit"), (std::vector<std::string>{"50:TrkCardInit(1,0,8)"}));
  EXPECT_EQ(logCount("S:1 Init Success."), 1);
  // A result of 0 makes the card init fail. The 500 ms below are ten service steps, enough for the
  // five failed tries after which the slot is blocked.
  CardDrvFakeSetResult("TrkCardInit", 0);
  SlotCtl[kSlot].slotState = SLOT_INIT_TRIGGER;
  run(50 * 10);
  EXPECT_EQ(SlotCtl[kSlot].slotState, SLOT_BLOCK);
  EXPECT_EQ(logCount("S:1 Init Fail 5 times! Stop Recovery."), 1);
  // A card error in service starts the recovery.
  CardDrvFakeSetResult("TrkCardErrCheck", 1);
  SlotCtl[kSlot].slotState = SLOT_SERVICE;
  SkPTmInfo info{};
  // run() does not call the one second timer, so the card error check is driven by hand. It only
  // requests the recovery; the service steps below carry it out.
  EXPECT_EQ(Trk1000msTimer(&info), 1);
  EXPECT_EQ(SlotCtl[kSlot].slotState, SLOT_RECOVERY_REQ);
  EXPECT_EQ(Trk10msTimer(nullptr), 0);
  run(100);
  EXPECT_EQ(SlotCtl[kSlot].slotState, SLOT_SERVICE);
  EXPECT_EQ(logCount("S:1 Recovery Success."), 1);
}

}  // namespace

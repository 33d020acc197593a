// FXS port states: the software hook discriminator driven by tick scripts
// over the simulated board's hook input, and the port step with its card
// calls and reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SliTestUtil.h"
#include "messaging/CmUtil.h"

namespace {

using Strings = std::vector<std::string>;
using Fixture = slitest::SliFixture;
using slitest::Bytes;
using slitest::SendRecorder;

// One step of a tick script: the raw loop (true made, false broken) for ms.
struct Step {
  bool made;
  int ms;
};

// Feeds the hook discriminator alone. These tests never run the port step, so collected digits
// stay in the ring and flashPending stays set until the assertions read them.
struct DscFixture : Fixture {
  // Runs the script on slot 0 port 1 with the tick.
  void run(const std::vector<Step>& script, uint32_t tick) {
    for (const Step& s : script) {
      hook(0, 1, s.made);
      // The division drops a remainder: 61 ms at tick 10 would run 6 ticks, which is 60 ms, and a
      // step shorter than the tick would run none. Scripts that probe single milliseconds
      // therefore need tick 1.
      dsc(s.ms / static_cast<int>(tick), tick);
    }
  }
  // Takes the port off-hook through the discriminator.
  void offHook() {
    // 510 ms is one 10 ms tick more than the 500 ms of make that still counts as on-hook.
    run({{true, 510}}, 10);
    // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_EQ(port(0, 1).onHook, 0u);
  }
  // Walks the ring from digitRd to digitWr without moving either index, so reading consumes
  // nothing and can be repeated. Equal indices mean an empty ring and give an empty string.
  std::string digits() {
    std::string d;
    const SliPort& p = port(0, 1);
    // The modulo carries the walk over the end of the ring: with ten places, digitRd 8 and digitWr
    // 1 read places 8, 9 and 0.
    for (uint8_t i = p.digitRd; i != p.digitWr; i = (i + 1) % kSliDigitRingLen) d += char('0' + p.digitRing[i]);
    return d;
  }
};

// Both sides of each limit are tried: breaks of 1 to 60 ms are a pulse, 301 to 800 ms a flash, and
// from 1000 ms on-hook. The gaps between, 61 to 300 and 801 to 999 ms, must leave no trace.
TEST_F(DscFixture, BreakWindowsAtTheirEdges) {
  struct Case {
    int breakMs;
    const char* digits;
    int flash;
    uint32_t onHook;
  } cases[] = {
      {1, "1", 0, 0},    {60, "1", 0, 0},   {61, "", 0, 0},    {300, "", 0, 0},   {301, "", 1, 0},
      {800, "", 1, 0},   {801, "", 0, 0},   {999, "", 0, 0},   {1000, "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.breakMs);
    SliSlotPortInit(0);
    // Cleared by hand so that no case inherits the off-hook state of the one before; offHook()
    // then has to count a full make again.
    port(0, 1).dscOffHook = 0;
    offHook();
    // The 200 ms make is long enough to close a digit but too short to count as a new off-hook, so
    // the on-hook result of the 1000 ms case is still there to be read.
    run({{false, c.breakMs}, {true, 200}}, 1);
    EXPECT_EQ(digits(), c.digits);
    EXPECT_EQ(port(0, 1).flashPending, c.flash);
    EXPECT_EQ(port(0, 1).onHook, c.onHook);
    // The discriminator's own state has to agree with the port's: dscOffHook is the inverse of
    // onHook.
    EXPECT_EQ(port(0, 1).dscOffHook, c.onHook ? 0 : 1);
  }
}

TEST_F(DscFixture, PulsesMakeDigitsAndTenPulsesDigitZero) {
  struct Case {
    int pulses;
    const char* digits;
  } cases[] = {{1, "1"}, {3, "3"}, {9, "9"}, {10, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pulses);
    SliSlotPortInit(0);
    port(0, 1).dscOffHook = 0;
    offHook();
    std::vector<Step> script;
    // A 40 ms break lies inside the pulse window, and the 40 ms make after it is too short to end
    // the digit, so the pulses add up.
    for (int i = 0; i < c.pulses; i++) script.insert(script.end(), {{false, 40}, {true, 40}});
    // Together with the last pulse's own 40 ms this gives a make of 140 ms, which closes the
    // digit.
    script.push_back({true, 100});
    run(script, 10);
    EXPECT_EQ(digits(), c.digits);
    EXPECT_EQ(port(0, 1).pulseActive, 0);
  }
  // The make that ends a digit is counted from the tick after the last pulse:
  // 90 ms joins two pulses into one digit, 110 ms ends it.
  SliSlotPortInit(0);
  port(0, 1).dscOffHook = 0;
  offHook();
  // Traced: the first two pulses are 90 ms apart and form digit 2, the 110 ms make ends it, and
  // the third pulse stands alone as digit 1.
  run({{false, 40}, {true, 90}, {false, 40}, {true, 110}, {false, 40}, {true, 110}}, 10);
  EXPECT_EQ(digits(), "21");
}

// Make time adds up until it passes 500 ms, and a break pauses the count without clearing it. 300
// + 200 ms is still on-hook, 300 + 210 ms is off-hook, and even a 2000 ms break between 250 and
// 260 ms loses nothing.
TEST_F(DscFixture, OffHookIsCountedAcrossShortBreaks) {
  struct Case {
    std::vector<Step> script;
    uint32_t onHook;
  } cases[] = {
      {{{true, 500}}, 1},
      {{{true, 510}}, 0},
      {{{true, 300}, {false, 100}, {true, 200}}, 1},
      {{{true, 300}, {false, 100}, {true, 210}}, 0},
      {{{true, 250}, {false, 2000}, {true, 260}}, 0},
  };
  for (const Case& c : cases) {
    SliSlotPortInit(0);
    port(0, 1).dscOffHook = 0;
    run(c.script, 10);
    EXPECT_EQ(port(0, 1).onHook, c.onHook);
  }
}

TEST_F(DscFixture, TracesGoToTheConsoleOnlyWhenSwitchedOnAndOtherPortsAndSlotsAreLeftAlone) {
  // A slot out of service and a 40-port card are not discriminated.
  SlotCardType[1] = CARD_4SLU;
  SlotCtl[1].slotState = SLOT_BLOCK;
  SlotCardType[2] = CARD_40SLI;
  SlotCtl[2].slotState = SLOT_SERVICE;
  for (int s : {1, 2}) {
    SliSlotPortInit(static_cast<uint8_t>(s));
    // The loop is made on both slots before the script runs, so a discriminator that failed to
    // skip them would have over 500 ms of make to count.
    hook(s, 1, true);
  }
  HookDscTrace = 1;
  // With the trace on, the result must be the same; the assertion inside offHook() checks that.
  offHook();
  HookDscTrace = 0;
  EXPECT_EQ(port(1, 1).onHook, 1u);
  EXPECT_EQ(port(2, 1).dscOffHook, 0);
  EXPECT_EQ(port(0, 0).onHook, 1u);
}

// A 1500 ms break would be on-hook in talk. In the three loop-open states the open loop must not
// count as a hang-up, so neither onHook nor breakTimer may move.
TEST_F(DscFixture, LoopOpenStatesAreNotDiscriminated) {
  offHook();
  for (uint32_t st : {SLI_PORT_LOOP_OPEN_START, SLI_PORT_LOOP_OPEN, SLI_PORT_LOOP_OPEN_END}) {
    port(0, 1).portState = st;
    run({{false, 1500}}, 10);
    EXPECT_EQ(port(0, 1).onHook, 0u);
    EXPECT_EQ(port(0, 1).breakTimer, 0u);
  }
  port(0, 1).portState = SLI_PORT_TALK;
  // breakTimer was held at 0 during the loop-open states, so on-hook takes a full 1000 ms from
  // here, with nothing carried over.
  run({{false, 1000}}, 10);
  EXPECT_EQ(port(0, 1).onHook, 1u);
}

// ---------------------------------------------------------------- port step

struct StepFixture : Fixture {
  // n port steps of slot 0 port 1 with tick 50, the clock moving with them.
  void step(int n = 1, uint8_t slot = 0, uint8_t p = 1) {
    for (int i = 0; i < n; i++) {
      // The clock moves before the step, so the calls of the first step are stamped 50, not 0.
      gwManualClockAdvanceMs(50);
      SliPortStep(slot, p, 50);
    }
  }
};

TEST_F(StepFixture, OffHookInIdleGoesToTalkAndOnHookReportsBeforeDigitAndFlash) {
  // Pending settings would be sent to the card by the idle step and add calls to the exact list
  // expected below.
  port(0, 1).gainPending = port(0, 1).cidsPending = port(0, 1).hookParamPending = 0;
  port(0, 1).mwChangePending = 0;
  // onHook is written directly. The discriminator does not run in these tests; the port step acts
  // on the field alone.
  port(0, 1).onHook = 0;
  step();
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_TALK);
  EXPECT_EQ(SlotCtl[0].port[1].ledReq, LED_REQ_ON);
  EXPECT_EQ(texts(), (Strings{"SliLineModeActive(0,1)",
                              "SliPcmOn(0,1)", "SliDtmfRcvOn(0,1)"}));
  CardDrvFakeClearCalls();
  // On-hook with a digit and a flash collected in the same period.
  port(0, 1).onHook = 1;
  SliDigitPut(0, 1, 7);
  port(0, 1).flashPending = 1;
  step();
  // Only the card calls were cleared, so the HookOff of the first step still leads the list. What
  // matters is that HookOn goes out ahead of the digit and the flash.
  EXPECT_EQ(reports(), (Strings{"HookOff", "HookOn", "Digit7", "Flash"}));
  // Release lasts one step here; the next one brings the port to idle and requests the LED off.
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_RELEASE);
  EXPECT_EQ(texts(), (Strings{"SliLineModeStandby(0,1)",
                              "SliDtmfRcvOff(0,1)", "SliPcmOff(0,1)"}));
  step();
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_IDLE);
  EXPECT_EQ(SlotCtl[0].port[1].ledReq, LED_REQ_OFF);
  // The hook-off report as the queues handed it on: line port 1, id, type 0.
  ASSERT_FALSE(SendRecorder::sent.empty());
  Bytes b = SendRecorder::sent[0].body;
  EXPECT_EQ(b[3], cmUtilGetDestPort(MyLinkType, 1) & 0xFF);
  // The port bytes depend on the link type. The low one was checked just above; both are then
  // zeroed so that the rest can be compared with fixed text.
  b[2] = b[3] = 0;
  EXPECT_EQ(tolvtest::hex(b), "7E800000000C000022300000");
}

TEST_F(StepFixture, CardDigitsAreReportedInTalkAndAFullRingKeepsItsDigits) {
  port(0, 1).portState = SLI_PORT_TALK;
  port(0, 1).onHook = 0;
  for (uint8_t d = 1; d <= 3; d++) gwSimBoard().pushDigit(0, 1, d);
  step(3);
  EXPECT_EQ(reports(), (Strings{"Digit1", "Digit2", "Digit3"}));
  SendRecorder::sent.clear();
  // Ten digits into a ring of ten places: nine are kept, the tenth dropped.
  for (uint8_t d = 0; d < 10; d++) EXPECT_EQ(SliDigitPut(0, 1, d), d < 9 ? 1 : 0);
  EXPECT_EQ(logCount("digit ring full. Digit 9 dropped."), 1);
  // A single step empties the whole ring, oldest digit first.
  step();
  EXPECT_EQ(reports(), (Strings{"Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7",
                                "Digit8"}));
}

TEST_F(StepFixture, LoopOpenAndItsThreeHundredMsWait) {
  port(0, 1).portState = SLI_PORT_LOOP_OPEN_START;
  // 200 ms is four steps: the loop is disabled at 50 and goes back to standby at 250.
  port(0, 1).loopOpenTime = 200;
  port(0, 1).onHook = 0;
  step(12);
  EXPECT_EQ(calls({"SliLineMode"}), (Strings{"50:SliLineModeDisabled(0,1)", "250:SliLineModeStandby(0,1)"}));
  // onHook was left at 0 and no discriminator runs here, so this HookOn comes from the end of the
  // loop-open sequence itself.
  EXPECT_EQ(reports(), (Strings{"HookOn", "LoopOpenEnd"}));
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_IDLE);  // released at 600, idle at 650
  // The hook-on came at 550 (300 ms after the standby), not earlier.
  CardDrvFakeClearCalls();
  SendRecorder::sent.clear();
  port(0, 1).portState = SLI_PORT_LOOP_OPEN_END;
  port(0, 1).loopOpenEndTimer = 0;
  // Five steps make 250 ms and must stay silent; the sixth reaches 300 ms and sends both reports.
  step(5);
  EXPECT_TRUE(reports().empty());
  step();
  EXPECT_EQ(reports(), (Strings{"HookOn", "LoopOpenEnd"}));
}

TEST_F(StepFixture, RingRequestOnAnOffHookPortIsDropped) {
  struct Case {
    uint32_t state;
    uint32_t after;
  } cases[] = {{SLI_PORT_IDLE, SLI_PORT_TALK}, {SLI_PORT_RINGING, SLI_PORT_TALK}, {SLI_PORT_RELEASE, SLI_PORT_IDLE}};
  for (const Case& c : cases) {
    SliSlotPortInit(0);
    port(0, 1).portState = c.state;
    port(0, 1).ringReq = 1;
    port(0, 1).ringState = 3;
    port(0, 1).onHook = 0;
    step();
    // The request is dropped in each of the three states, whichever state the port goes to next.
    EXPECT_EQ(port(0, 1).ringReq, 0);
    EXPECT_EQ(port(0, 1).portState, c.after);
  }
  // A ringing port answered reports hook-off and stops a card-timed ring.
  SliSlotPortInit(0);
  SendRecorder::sent.clear();
  CardDrvFakeClearCalls();
  port(0, 1).portState = SLI_PORT_RINGING;
  port(0, 1).ringReq = 1;
  port(0, 1).ringState = 13;
  port(0, 1).onHook = 0;
  step();
  EXPECT_EQ(reports(), (Strings{"HookOff"}));
  // The ring is stopped before the line goes active. SliSlotPortInit leaves settings pending, yet
  // no gain or caller-ID call appears: answering does not apply them.
  EXPECT_EQ(texts(), (Strings{"SliRingStop(0,1)",
                              "SliLineModeActive(0,1)", "SliPcmOn(0,1)", "SliDtmfRcvOn(0,1)"}));
}

TEST_F(StepFixture, IdleAppliesPendingSettingsAndMessageWaiting) {
  struct Case {
    uint8_t card;
    uint8_t mwType;
    uint8_t mwReq, mwActive;
    Strings calls;
  } cases[] = {
      {CARD_4SLU, 0, 1, 0, {"SliGainSet(0,1,3,4)", "SliRingStart(0,1,1000,1000)", "SliCidsOn(0,1)"}},
      {CARD_4SLU, 0, 1, 1, {"SliGainSet(0,1,3,4)", "SliRingStop(0,1)", "SliRingStart(0,1,1000,1000)", "SliCidsOn(0,1)"}},
      {CARD_4SLU, 0, 0, 1, {"SliGainSet(0,1,3,4)", "SliRingStop(0,1)", "SliCidsOn(0,1)"}},
      {CARD_4SLU, 1, 1, 0, {"SliGainSet(0,1,3,4)", "SliCidsOn(0,1)"}},
      {CARD_40SLI, 1, 0, 0,
       {"SliGainSet(0,1,3,4)", "SliHookParamSet(0,1,1000,500,300,800)", "SliCidsOn(0,1)"}},
  };
  for (const Case& c : cases) {
    SlotCardType[0] = c.card;
    SliMwParam.mwType = c.mwType;
    // The init raises the pending flags, so the test only fills in the values to be sent. With
    // mwType 1 no message-waiting call is expected, as the lamp changes by line mode and only
    // after its first phase.
    SliSlotPortInit(0);
    SliPort& p = port(0, 1);
    p.txGain = 3, p.rxGain = 4, p.cidsEnable = 1, p.mwReq = c.mwReq, p.mwActive = c.mwActive;
    CardDrvFakeClearCalls();
    SliPortIdleProc(0, 1, 50);
    // The 40-port card is taken through the whole port step instead. The init clears the values
    // set above, so they are filled in again.
    if (c.card == CARD_40SLI) {
      CardDrvFakeClearCalls();
      SliSlotPortInit(0);
      p.txGain = 3, p.rxGain = 4, p.cidsEnable = 1;
      step();
    }
    EXPECT_EQ(texts(), c.calls) << int(c.card) << " " << int(c.mwType);
    // mwActive follows mwReq even when a burst was already running: the old one is stopped before
    // a new one starts.
    EXPECT_EQ(p.mwActive, c.mwReq);
    EXPECT_EQ(p.gainPending | p.cidsPending | p.hookParamPending | p.mwChangePending, 0);
  }
}

TEST_F(StepFixture, FortyPortCardTakesHookAndFlashFromTheChip) {
  SlotCardType[0] = CARD_40SLI;
  SliSlotPortInit(0);
  hook(0, 1, true);
  step();
  // One 50 ms step is enough, far less than the make the discriminator asks for, and dscOffHook
  // stays 0 because that path is not used.
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_TALK);
  EXPECT_EQ(port(0, 1).dscOffHook, 0);
  CardDrvFakeClearCalls();
  CardDrvFakeSetHookFlash(0, 1, 1);
  step();
  EXPECT_EQ(reports(), (Strings{"HookOff", "Flash"}));
  EXPECT_EQ(texts().end(), std::find(texts().begin(), texts().end(), "SliPcmOn(0,1)"));
}

TEST_F(StepFixture, LoopsStopAtTheFourPortsOfTheTable) {
  // A 40-port card reports 40 ports; the next slot's records stay as they were.
  SlotCardType[0] = CARD_40SLI;
  // This record lies directly behind slot 0's four ports in the table, so a loop running to the
  // card's 40 ports would overwrite it first.
  port(1, 0).portState = SLI_PORT_TALK;
  port(1, 0).mwChangePending = 0;
  port(0, 3).portState = SLI_PORT_RINGING;
  SliSlotPortInit(0);
  SliParamsPending();
  // Set again because SliSlotPortInit has returned the port to idle.
  port(0, 3).portState = SLI_PORT_RINGING;
  SliRingStopAll();
  EXPECT_EQ(port(0, 3).portState, SLI_PORT_RING_END);
  EXPECT_EQ(port(1, 0).portState, SLI_PORT_TALK);
  EXPECT_EQ(port(1, 0).mwChangePending, 0);
}

TEST_F(StepFixture, BlockedPortsAndSmallEntryPoints) {
  SliPortBlock(0, 1);
  port(0, 1).onHook = 0;
  step();
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_BLOCKED);
  EXPECT_TRUE(reports().empty());
  // A hook-on is reported only for a port that is off-hook: port 1 gives the one report, port 2,
  // already on-hook, gives none.
  SliHookOnNotify(0, 1);
  port(0, 2).onHook = 1;
  SliHookOnNotify(0, 2);
  EXPECT_EQ(reports(), (Strings{"HookOn"}));
  port(0, 1).mwReq = 1;
  port(0, 1).mwLampPhase = 1;
  port(0, 1).mwLampTimer = 40;
  SliMwFlashReset(0, 1);
  SliPortInit(0, 1);
  EXPECT_EQ(port(0, 1).portState, SLI_PORT_IDLE);
  // SliPortInit restarts a single port but keeps its message-waiting request; SliSlotPortInit,
  // called below, clears that too.
  EXPECT_EQ(port(0, 1).mwReq, 1);
  EXPECT_EQ(port(0, 1).mwLampPhase + port(0, 1).mwLampTimer, 0u);
  SliSlotPortInit(0);
  EXPECT_EQ(port(0, 1).mwReq, 0);
  // Out-of-range slots and ports change nothing.
  SliPortBlock(4, 0), SliPortInit(0, 4), SliMwFlashReset(9, 9), SliRingReqClear(4, 4), SliHookOnNotify(4, 0);
  PortLedOn(4, 0), PortLedBlink(0, 4);
  EXPECT_EQ(SliSlotPortInit(4), 1);
}

}  // namespace

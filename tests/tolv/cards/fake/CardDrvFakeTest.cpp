/*
 * Checks how the dispatch layer picks a driver from the card type in a slot, with recording fakes
 * in place of the drivers. A test fills SlotCardType, calls the public operations and compares the
 * texts the fakes recorded, in order. Results can be scripted by operation name, while hook, ring,
 * digit and loop inputs come from a simulated board kept in a file. Slot types, recorded calls and
 * scripted results are global, so the fixture resets them before each test.
 */
#include "fake/CardDrvFake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cards/CardDrv.h"
#include "common/GwTestUtil.h"
#include "control/Tolv.h"
#include "platform/GwClock.h"
#include "platform/GwCommand.h"
#include "platform/GwSimBoard.h"

namespace {

// Every test starts with empty slots, fresh fakes and a board file in its own temporary directory,
// so a test sets only the slots it needs.
struct CardDrvFixture : ::testing::Test {
  gwtest::TempDir dir;
  void SetUp() override {
    CardDrvFakeReset();
    ASSERT_TRUE(gwSimBoard().attachTo(dir.file("board")));
    for (auto& t : SlotCardType) t = CARD_NONE;
  }
  // The slot types are global and would otherwise carry over into whatever test runs next in this
  // program.
  void TearDown() override {
    for (auto& t : SlotCardType) t = CARD_NONE;
    gwSimBoard().attachTo("");
  }
  // Gives the recorded texts without their time stamps. It does not clear the record, so calls
  // pile up until CardDrvFakeClearCalls.
  std::vector<std::string> calls() {
    std::vector<std::string> v;
    for (const auto& c : CardDrvFakeCalls()) v.push_back(c.text);
    return v;
  }
  // Every operation once on slot 0, port 1.
  void callAll() {
    // The order here is the order of the expected lists in RoutingByCardType, so a call added or
    // moved here must be matched there. The caller-ID data may be null because the fake records
    // only the lengths, as in SliCidSend(0,1,8,4,1). SliDigitGet leaves no record.
    char text[kCardErrTextLen] = "";
    uint8_t d = 0;
    const uint8_t s = 0, p = 1;
    SliLineModeActive(s, p), SliLineModeStandby(s, p), SliLineModeDisabled(s, p), SliLineModeRing(s, p);
    SliLineModePrs(s, p), SliRingStart(s, p, 1000, 3000), SliRingStop(s, p), SliCidStop(s, p);
    SliCidSend(s, p, 8, nullptr, 4, nullptr, 1, nullptr), SliCidsOn(s, p), SliCidsOff(s, p);
    SliGainSet(s, p, 3, 4), SliHookParamSet(s, p, 1000, 500, 300, 800), SliToneGenStart(s, p, 400, 0, -19);
    SliToneGenStop(s, p), SliPcmOn(s, p), SliPcmOff(s, p), SliDtmfRcvOn(s, p), SliDtmfRcvOff(s, p);
    SliPcmOn40(s, p), SliPcmOff40(s, p), TrkHookOn(s, p), TrkHookOff(s, p), TrkGainSet(s, p, 1, 2, 3);
    (void)SliCardErrCheck(s, text), (void)TrkCardErrCheck(s, text), (void)SliDigitGet(s, p, &d);
  }
};

TEST_F(CardDrvFixture, UnroutedTypesGiveTheFixedResultsAndReachNoDriver) {
  // The last entry is spelled uint8_t{0x00} because all elements of a braced list in a range-for
  // must have one type; a plain 0x00 would be an int and not compile.
  for (uint8_t type : {CARD_NONE, CARD_2PRU, CARD_VPU, uint8_t{0x00}}) {
    SlotCardType[0] = type;
    // Text and digit start with marker values, so that a write to an output argument shows even
    // when the result is 0.
    char text[kCardErrTextLen] = "untouched";
    uint8_t d = 0x77;
    EXPECT_EQ(IsSliCard(0) + Is40SliCard(0) + IsVxtCard(0) + IsTrkCard(0), 0);
    EXPECT_EQ(SliPortCount(0), 0);
    EXPECT_EQ(TrkPortCount(0), 0);
    EXPECT_EQ(SliCardInit(0, 1, 0, 1000, 500, 300, 800), 0);
    // The fixed results differ: without a routed card SliCardInit gives 0, but the trunk init and
    // recovery give 2.
    EXPECT_EQ(TrkCardInit(0, 1, 0), 2);
    EXPECT_EQ(TrkCardRecovery(0, 1, 0), 2);
    EXPECT_EQ(SliCardErrCheck(0, text) + TrkCardErrCheck(0, text), 0);
    EXPECT_STREQ(text, "untouched");
    // The board gets live inputs first, so the zeros below come from the routing and not from an
    // idle line.
    gwSimBoard().setHook(0, 1, true);
    gwSimBoard().setRing(0, 1, true);
    gwSimBoard().pushDigit(0, 1, 5);
    EXPECT_EQ(SliOffHookGet(0, 1) + SliHookStateGet(0, 1) + SliHookFlashGet(0, 1) + SliPortEventPoll(0, 1), 0);
    EXPECT_EQ(SliDigitGet(0, 1, &d), 0);
    EXPECT_EQ(d, 0x77);
    EXPECT_EQ(SliCidBusyGet(0, 1) + TrkRingGet(0, 1) + TrkPolarityGet(0, 1) + TrkLoopCurrentGet(0, 1), 0);
    callAll();
    EXPECT_TRUE(calls().empty()) << std::hex << int(type);
  }
  // Driver-wide operations go to their driver whatever the slots hold.
  SliBbdSelect(82), SliDrvReset(), TrkDrvReset(), TrkCoefSelect(61);
  EXPECT_EQ(SliDrvTimerStart(), 1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"SliBbdSelect(82)", "SliDrvReset()", "TrkDrvReset()",
                                               "TrkCoefSelect(61)", "SliDrvTimerStart()"}));
}

TEST_F(CardDrvFixture, RoutingByCardType) {
  // What is missing from a list matters as much as what is in it. On the 4-port card
  // SliHookParamSet and the SliPcmOn40 pair go nowhere; on the 40-port card the plain SliPcmOn and
  // SliDtmfRcvOn pairs do. The trunk card takes the Trk calls only.
  struct {
    uint8_t type;
    int sliPorts, trkPorts, isSli, is40, isTrk;
    std::vector<std::string> reached;  // what callAll reaches
  } cases[] = {
      {CARD_4SLU, 4, 0, 1, 0, 0,
       {"SliLineModeActive(0,1)", "SliLineModeStandby(0,1)", "SliLineModeDisabled(0,1)", "SliLineModeRing(0,1)",
        "SliLineModePrs(0,1)", "SliRingStart(0,1,1000,3000)", "SliRingStop(0,1)", "SliCidStop(0,1)",
        "SliCidSend(0,1,8,4,1)", "SliCidsOn(0,1)", "SliCidsOff(0,1)", "SliGainSet(0,1,3,4)",
        "SliToneGenStart(0,1,400,0,-19)", "SliToneGenStop(0,1)", "SliPcmOn(0,1)", "SliPcmOff(0,1)",
        "SliDtmfRcvOn(0,1)", "SliDtmfRcvOff(0,1)", "SliCardErrCheck(0)"}},
      {CARD_40SLI, 40, 0, 1, 1, 0,
       {"SliLineModeActive(0,1)", "SliLineModeStandby(0,1)", "SliLineModeDisabled(0,1)", "SliLineModeRing(0,1)",
        "SliLineModePrs(0,1)", "SliRingStart(0,1,1000,3000)", "SliRingStop(0,1)", "SliCidStop(0,1)",
        "SliCidSend(0,1,8,4,1)", "SliCidsOn(0,1)", "SliCidsOff(0,1)", "SliGainSet(0,1,3,4)",
        "SliHookParamSet(0,1,1000,500,300,800)", "SliToneGenStart(0,1,400,0,-19)", "SliToneGenStop(0,1)",
        "SliPcmOn40(0,1)", "SliPcmOff40(0,1)", "SliCardErrCheck(0)"}},
      {CARD_4TRU, 0, 4, 0, 0, 1,
       {"TrkHookOn(0,1)", "TrkHookOff(0,1)", "TrkGainSet(0,1,1,2,3)", "TrkCardErrCheck(0)"}},
  };
  for (const auto& c : cases) {
    // Without this, each row would also see the calls of the rows before it.
    CardDrvFakeClearCalls();
    SlotCardType[0] = c.type;
    EXPECT_EQ(SliPortCount(0), c.sliPorts);
    EXPECT_EQ(TrkPortCount(0), c.trkPorts);
    EXPECT_EQ(IsSliCard(0), c.isSli);
    EXPECT_EQ(Is40SliCard(0), c.is40);
    EXPECT_EQ(IsVxtCard(0), c.is40);
    EXPECT_EQ(IsTrkCard(0), c.isTrk);
    callAll();
    EXPECT_EQ(calls(), c.reached) << std::hex << int(c.type);
  }
  // Type 4: 20 ports, otherwise the 40-port driver as for type 5.
  SlotCardType[2] = CARD_40SLI_20;
  EXPECT_EQ(SliPortCount(2), 20);
  EXPECT_EQ(Is40SliCard(2), 1);
  CardDrvFakeClearCalls();
  SliPcmOn40(2, 3);
  SliPcmOn(2, 3);
  EXPECT_EQ(calls(), (std::vector<std::string>{"SliPcmOn40(2,3)"}));
}

TEST_F(CardDrvFixture, ScriptedResultsAndTickStamps) {
  SlotCardType[1] = CARD_4SLU;
  SlotCardType[3] = CARD_4TRU;
  // The clock is set in seconds and microseconds: 100 s and 250000 us give a stamp of 100250 ms,
  // and the 40 ms step makes it 100290.
  gwManualClockSet(100, 250000);
  gwSetClock(gwManualClock);
  EXPECT_EQ(SliCardInit(1, 1, 8, 1000, 500, 300, 800), 1);
  gwManualClockAdvanceMs(40);
  CardDrvFakeSetResult("SliCardInit", 2);
  CardDrvFakeSetResult("TrkCardInit", 2);
  CardDrvFakeSetResult("TrkCardErrCheck", 1);
  CardDrvFakeSetErrText("TrkCardErrCheck", "Slot:3 Port:2 CF");
  CardDrvFakeSetResult("SliCidBusyGet", 1);
  EXPECT_EQ(SliCardInit(1, 1, 8, 1000, 500, 300, 800), 2);
  EXPECT_EQ(TrkCardInit(3, 0, 24), 2);
  // A script holds for the named operation only: TrkCardInit now gives 2, while recovery still
  // gives the default 1.
  EXPECT_EQ(TrkCardRecovery(3, 0, 24), 1);
  char text[kCardErrTextLen] = "";
  EXPECT_EQ(TrkCardErrCheck(3, text), 1);
  EXPECT_STREQ(text, "Slot:3 Port:2 CF");
  EXPECT_EQ(SliCidBusyGet(1, 0), 1);
  CardDrvFakeSetHookFlash(1, 2, 1);  // only a 40-port card reports flashes
  EXPECT_EQ(SliHookFlashGet(1, 2), 0);
  CardDrvFakeSetPortEvent(1, 2, 1);
  EXPECT_EQ(SliPortEventPoll(1, 2), 1);
  EXPECT_EQ(SliPortEventPoll(1, 2), 0) << "cleared by the read";
  const uint8_t image[8] = {};
  EXPECT_EQ(DxtBbdCheck(image, sizeof image), kDxtBbdCheckGood);
  // The same image gives both results, so the scripted value decides and not the bytes.
  CardDrvFakeSetResult("DxtBbdCheck", 263);
  EXPECT_EQ(DxtBbdCheck(image, sizeof image), 263);
  // Put back before the ASSERT below, which can leave the test early and would otherwise keep the
  // manual clock in place for later tests.
  gwSetClock(nullptr);
  auto c = CardDrvFakeCalls();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0].text, "SliCardInit(1,1,8,1000,500,300,800)");
  EXPECT_EQ(c[0].tickMs, 100250u);
  EXPECT_EQ(c[1].tickMs, 100290u);
}

TEST_F(CardDrvFixture, LineInputsComeFromTheSharedBoard) {
  SlotCardType[0] = CARD_4SLU;
  SlotCardType[1] = CARD_40SLI;
  SlotCardType[3] = CARD_4TRU;
  std::string tool = std::string(GW_BINARY_DIR) + "/tools/gw_board_sim";
  // The inputs are set by running the separate tool on the fixture's board file, so this also
  // covers the path from another process to the queries. The arguments are taken by value because
  // the loop adds to them and the list elements are const.
  for (GwArgv a : {GwArgv{"hook", "0", "2", "on"}, GwArgv{"hook", "1", "39", "on"}, GwArgv{"digits", "0", "2", "19#"},
                   GwArgv{"ring", "3", "1", "on"}, GwArgv{"polarity", "3", "1", "on"}, GwArgv{"loop", "3", "0", "on"}}) {
    a.insert(a.begin(), {"--file", dir.file("board")});
    a = gwtest::programArgv(tool, a);
    GwCmdResult r;
    ASSERT_TRUE(gwRunCommand(a, &r)) << r.output;
  }
  EXPECT_EQ(SliOffHookGet(0, 2), 1);
  EXPECT_EQ(SliOffHookGet(0, 1), 0);
  EXPECT_EQ(SliHookStateGet(0, 2), 0) << "the 4-port card has no hook state of its own";
  EXPECT_EQ(SliHookStateGet(1, 39), 1);
  std::vector<int> digits;
  uint8_t d;
  while (SliDigitGet(0, 2, &d)) digits.push_back(d);
  // The loop above reads until SliDigitGet gives 0 on the empty queue. The digits arrive in the
  // order sent, with '#' as 12.
  EXPECT_EQ(digits, (std::vector<int>{1, 9, 12}));
  EXPECT_EQ(TrkRingGet(3, 1), 1);
  EXPECT_EQ(TrkPolarityGet(3, 1), 1);
  // Loop current was switched on for port 0 only, so port 1 must stay 0.
  EXPECT_EQ(TrkLoopCurrentGet(3, 1), 0);
  EXPECT_EQ(TrkLoopCurrentGet(3, 0), 1);
  EXPECT_EQ(TrkRingGet(0, 1), 0) << "not a trunk card";
}

TEST_F(CardDrvFixture, ConsoleEntryPointsCheckTheirInput) {
  SlotCardType[0] = CARD_4SLU;
  // These calls are recorded with their arguments as given and without regard to the slot type:
  // the trunk call names slot 3, which the fixture left at CARD_NONE. Its pointer argument does
  // not appear in the text.
  SliGainCmd4sli(0, 1, 241, 0);
  SliGainCmd4sli(0, 1, 0, 0);
  TrkCoefSet4trk(3, 0, nullptr);
  SpiMemInit();
  EXPECT_EQ(calls(), (std::vector<std::string>{"SliGainCmd4sli(0,1,241,0)", "SliGainCmd4sli(0,1,0,0)",
                                               "TrkCoefSet4trk(3,0)", "SpiMemInit()"}));
}

}  // namespace

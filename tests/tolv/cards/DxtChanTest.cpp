/*
 * Drives the line, ring, tone, gain, DTMF and PCM operations of the 4-port driver against two test
 * chips and compares the commands they took, the cached records and the log lines with exact
 * values. A text such as "W 1/0/7 c1 L2 0003" gives a write, three command numbers, the channel,
 * the data length in bytes and the data words. The cached words in DxtSlotState are the shared
 * state: operations decide from them what may be sent. Many tests therefore plant a cached word,
 * act, and then look at both the commands and the cache.
 */
#include <cmath>
#include <cstring>

#include "CardDrv.h"
#include "DxtFixture.h"

using namespace dxttest;

namespace {
using Strings = std::vector<std::string>;

// Both chips of slot 1 with their templates (mu-law, first time slot 8).
struct DxtChan : Dxt {
  // The order counts. The reset puts the driver back to its start state, and the templates built
  // after it hold the command headers and first data words that the operations send later.
  void SetUp() override {
    Dxt::SetUp();
    SliDrvReset4sli();
    for (uint8_t c = 0; c < 2; c++) DXT_TemplatesBuild(kSlot, c, 1, 8);
  }
  // Channels run against the port order: ports 0 and 1 are channels 1 and 0 of chip 0, ports 2 and
  // 3 are channels 1 and 0 of chip 1. Port 0 therefore shows up as "c1" in the expected commands.
  DxtChanRec& rec(uint8_t port) { return DxtSlotState[kSlot][DxtPortChip(port)].chan[DxtPortChan(port)]; }
  // Changes the cached word alone and sends nothing, so a test can start from a mode without
  // passing the driver's own checks.
  void setMode(uint8_t port, uint16_t word) { rec(port).lineMode[2] = word; }
  // Every command both chips took since the last clear, as "chip: text".
  Strings all() {
    // Chip 0's commands come first, then chip 1's; the order in time between the two chips is
    // lost.
    Strings v;
    for (int c = 0; c < 2; c++)
      for (const auto& t : cmds(c)) v.push_back(std::to_string(c) + ": " + t);
    return v;
  }
};
}  // namespace

TEST_F(DxtChan, TemplatesAsBuilt) {
  // The second PCM word holds the port's time slot in both bytes, and ports lie two slots apart:
  // from first slot 8, port 3 gets 8 + 2 * 3 = 14, so 0x0E0E.
  struct {
    uint8_t port;
    uint16_t pcm0, pcm1;
  } cases[] = {{0, 0x3000, 0x0808}, {1, 0x3000, 0x0A0A}, {2, 0x3000, 0x0C0C}, {3, 0x3000, 0x0E0E}};
  for (const auto& c : cases) {
    const DxtChanRec& r = rec(c.port);
    uint8_t ch = DxtPortChan(c.port);
    // Words 0 and 1 of a template are the command header and its data starts at word 2. The last
    // argument of DxtCmd2 is the data length in bytes, so a 4 goes with two data words.
    EXPECT_EQ(r.lineMode[0], DxtCmd1(1, ch));
    EXPECT_EQ(r.lineMode[1], DxtCmd2(0, 7, 2));
    EXPECT_EQ(r.lineMode[2], 0);
    EXPECT_EQ(r.gain[1], DxtCmd2(0, 14, 4));
    EXPECT_EQ(r.pcmChan[0], DxtCmd1(6, ch));
    EXPECT_EQ(r.pcmChan[1], DxtCmd2(0, 1, 4));
    // The unary plus prints the port as a number; a plain uint8_t would come out as a character.
    EXPECT_EQ(r.pcmChan[2], c.pcm0) << +c.port;
    EXPECT_EQ(r.pcmChan[3], c.pcm1) << +c.port;
    EXPECT_EQ(r.toneData[1], DxtCmd2(3, 11, 4));
    EXPECT_EQ(r.toneCoef[1], DxtCmd2(3, 10, 2));
    EXPECT_EQ(r.toneCoef[2], 0x0D0D);
    EXPECT_EQ(r.toneCtrl[1], DxtCmd2(3, 3, 2));
    EXPECT_EQ(r.dtmfCtrl[1], DxtCmd2(6, 4, 2));
    EXPECT_EQ(r.dtmfCoef[1], DxtCmd2(6, 12, 2));
    EXPECT_EQ(r.cidState, 0u);
  }
  DXT_TemplatesBuild(kSlot, 0, 0, 16);  // A-law: bit 12 clear
  EXPECT_EQ(rec(0).pcmChan[2], 0x2000);
  // Port 1 is one step of two after the new first slot: 16 + 2 = 18 = 0x12.
  EXPECT_EQ(rec(1).pcmChan[3], 0x1212);
}

// Each line-mode operation from each cached mode: the word written, or
// nothing (refused, with the line).
TEST_F(DxtChan, LineModesFromEachCachedMode) {
  using Op = void (*)(uint8_t, uint8_t);
  struct {
    const char* name;
    Op op;
    const char* fromAllowed;  // cached modes that let it through
    uint16_t word;            // the word written (from a word with bit 15 clear)
  } ops[] = {{"active", SliLineModeActive4sli, "123", 0x0003},   {"standby", SliLineModeStandby4sli, "0123", 0x0002},
             {"disabled", SliLineModeDisabled4sli, "012347", 0x0000}, {"prs", SliLineModePrs4sli, "123", 0x8003},
             {"ring", SliLineModeRing4sli, "123", 0x0001}};
  for (const auto& o : ops) {
    for (uint16_t from : {0, 1, 2, 3, 4, 7}) {
      SCOPED_TRACE(std::string(o.name) + " from " + std::to_string(from));
      clearCmds();
      setMode(0, from);
      // Log counts run on across the cases, so the count before the call is the base. The longer
      // text below contains this one, so errs + 1 also shows that the earlier refusals named the
      // same chip and channel.
      int errs = logCount("ALM Line Mode Setting Error.");
      o.op(kSlot, 0);
      // The mode is at most 7, so the character searched for is never the terminating zero, which
      // strchr would find in every string.
      bool allowed = strchr(o.fromAllowed, '0' + from) != nullptr;
      if (allowed) {
        char want[32];
        snprintf(want, sizeof want, "0: W 1/0/7 c1 L2 %04X", o.word);
        EXPECT_EQ(all(), Strings{want});
        EXPECT_EQ(rec(0).lineMode[2] & kDxtModeMask, o.word & kDxtModeMask);
      } else {
        EXPECT_TRUE(all().empty());
        EXPECT_EQ(rec(0).lineMode[2], from);
        EXPECT_EQ(logCount("[DXT] SLOT:01 CHIP:00 CH:01 ALM Line Mode Setting Error."), errs + 1);
      }
    }
  }
  // The wire bytes of one of them.
  setMode(3, DXT_MODE_STANDBY);
  bus.clearSpiTransfers();
  SliLineModePrs4sli(kSlot, 3);
  // The last six bytes are the two header words and the data, high byte first: 01 00, then 07 02
  // for command 7 with two data bytes, then 80 03.
  EXPECT_EQ(xfers().back(), "S1C1 W 7E 14 01 00 07 02 80 03");
}

TEST_F(DxtChan, PolarityAndRequestCodes) {
  setMode(1, DXT_MODE_STANDBY);
  SliLineModePrs4sli(kSlot, 1);
  SliLineModeActive4sli(kSlot, 1);
  // Both words carry mode 3 and differ in bit 15 alone, which Prs sets and Active clears.
  EXPECT_EQ(cmds(0), (Strings{"W 1/0/7 c0 L2 8003", "W 1/0/7 c0 L2 0003"}));
  clearCmds();
  // Requests change the cached word by parts. Request 10 keeps bit 15 of 0x8003 and gives 0x8001,
  // request 13 drops it, and request 4 clears mode and bit 15 of 0x8807 but keeps bit 11, leaving
  // 0x0800. A refusal returns 24 or 25 and leaves the word as it was.
  struct {
    uint8_t request;
    uint16_t from;
    int result;
    uint16_t after;
  } cases[] = {{11, 0x8002, 0, 0x8003}, {6, 0x8002, 0, 0x0003}, {13, 0x8001, 0, 0x0003}, {14, 0x0003, 0, 0x0003},
               {1, 0x0002, 0, 0x8003},  {17, 0x8000, 0, 0x0002}, {10, 0x8003, 0, 0x8001}, {4, 0x8807, 0, 0x0800},
               {5, 0x0002, 25, 0x0002}, {2, 0x0004, 24, 0x0004}, {0, 0x0000, 24, 0x0000}, {3, 0x0002, 25, 0x0002}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    setMode(1, c.from);
    // Plants the read flag in the cached header; a mode set has to drop it, or the header would go
    // out as a read.
    rec(1).lineMode[0] |= DXT_CMD1_READ;
    EXPECT_EQ(DXT_LineModeSet(kSlot, 0, 0, c.request), c.result);
    EXPECT_EQ(rec(1).lineMode[2], c.after);
    EXPECT_EQ(rec(1).lineMode[0] & DXT_CMD1_READ, 0);  // cleared first, also when refused
  }
  // Eight requests succeed with one command apiece. That includes request 14, whose word does not
  // change, so an equal word is still sent.
  EXPECT_EQ(cmds(0).size(), 8u);
}

TEST_F(DxtChan, LineTypes) {
  setMode(2, 0x8803);
  EXPECT_EQ(DXT_LineTypeSet(kSlot, 1, 1, 0), 0);
  EXPECT_EQ(DXT_LineTypeSet(kSlot, 1, 1, 3), 0);
  EXPECT_EQ(DXT_LineTypeSet(kSlot, 1, 1, 5), 27);
  // Bits 15 and 11 of the starting 0x8803 survive in the words sent, while the low mode bits are
  // replaced by 0 or 4.
  EXPECT_EQ(cmds(1), (Strings{"W 1/0/7 c1 L2 8800", "W 1/0/7 c1 L2 8800", "W 1/0/7 c1 L2 8804"}));
  chip(1).roomStuck = true;
  EXPECT_EQ(DXT_LineTypeSet(kSlot, 1, 1, 3), 26);
}

TEST_F(DxtChan, RingStartAndStop) {
  DxtChanRec& r = rec(0);
  // Two header words and nine data words, which make the 18 bytes. Words 2 and 6 have telling
  // values because the ring start alters them in the copy it sends: 0x0FFF loses bit 11 and
  // becomes 0x07FF, 0x4444 becomes 0.
  const uint16_t saved[kDxtRingCfgWords] = {DxtCmd1(1, 1), DxtCmd2(0, 5, 18), 0x0FFF, 1, 2, 3, 0x4444, 5, 6, 7, 8};
  memcpy(r.ringCfg, saved, sizeof saved);
  setMode(0, DXT_MODE_STANDBY);
  SliNormalMwStart4sli(kSlot, 0, 1000, 3000);
  // The times are divided by 25 and packed in one word: 1000 / 25 = 0x28 and 3000 / 25 = 0x78. The
  // line mode goes last, so both configurations are in the chip before ringing begins. Bit 11 in
  // 0801 marks a ring started this way, and the stop looks for it.
  EXPECT_EQ(cmds(0), (Strings{"W 1/0/6 c1 L8 6FFF 3333 001B 2878",
                              "W 1/0/5 c1 L18 07FF 0001 0002 0003 0000 0005 0006 0007 0008", "W 1/0/7 c1 L2 0801"}));
  EXPECT_EQ(logCount("[DXT] SLOT:1 CHIP:0 CH:1 Line Mode Set to Ring Burst with MWI."), 1);
  EXPECT_EQ(memcmp(r.ringCfg, saved, sizeof saved), 0);  // the saved one is not changed
  clearCmds();
  SliNormalMwStart4sli(kSlot, 0, 1000, 3000);  // ringing already
  EXPECT_TRUE(all().empty());
  SliRingStop4sli(kSlot, 0);
  // The stop works in the opposite order: it leaves the ringing mode first and then writes back
  // the saved configuration, which is why the start must not change the saved words.
  EXPECT_EQ(cmds(0), (Strings{"W 1/0/7 c1 L2 0002", "W 1/0/5 c1 L18 0FFF 0001 0002 0003 4444 0005 0006 0007 0008"}));
  EXPECT_EQ(logCount("[DXT] SLOT:1 CHIP:0 CH:1 Line Mode set to 2"), 1);

  // Off-hook (Active): the start sends nothing, the stop keeps Active.
  clearCmds();
  setMode(0, DXT_MODE_ACTIVE);
  SliNormalMwStart4sli(kSlot, 0, 1000, 3000);
  EXPECT_TRUE(all().empty());
  // The count is two because the start on the ringing port above logged the same line, and
  // clearCmds does not reset logCount.
  EXPECT_EQ(logCount("[DXT] SLOT:1 CHIP:0 CH:1 Target Port is BUSY or ringing."), 2);
  SliRingStop4sli(kSlot, 0);
  EXPECT_EQ(cmds(0).at(0), "W 1/0/7 c1 L2 0003");
  // Put into RingBurst by the line mode (bit 11 clear): the stop sends nothing.
  clearCmds();
  SliLineModeRing4sli(kSlot, 0);
  clearCmds();
  SliRingStop4sli(kSlot, 0);
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(logCount("[DXT] SLOT:1 HIP:0 CH:1 Target Port is Ringing."), 1);
  // Times truncated to 8 bits after the division.
  setMode(0, DXT_MODE_STANDBY);
  // 7500 / 25 = 300 = 0x12C, of which 0x2C is kept; 24 / 25 gives 0.
  SliNormalMwStart4sli(kSlot, 0, 25 * 300, 24);
  EXPECT_EQ(cmds(0).at(0), "W 1/0/6 c1 L8 6FFF 3333 001B 2C00");
}

TEST_F(DxtChan, RingStartStopsAtTheFirstFailedCommand) {
  setMode(0, DXT_MODE_STANDBY);
  // A stuck chip takes no command. The start gives up after the first one, so the cached mode
  // stays Standby and a later start is not refused as already ringing.
  chip(0).roomStuck = true;
  SliNormalMwStart4sli(kSlot, 0, 1000, 3000);
  EXPECT_EQ(logCount("[DXT] SLOT:1 CHIP:0 CH:1 Cannot Set MWI Configuration"), 1);
  EXPECT_EQ(chip(0).inboxResets, 1);
  EXPECT_EQ(rec(0).lineMode[2], DXT_MODE_STANDBY);
}

TEST_F(DxtChan, TonesAndTheStoredCodes) {
  // The codes are the frequencies times 8.192 with the fraction dropped: 440 gives 3604 (0x0E14),
  // 480 gives 3932 (0x0F5C). The second start finds the same codes stored and sends the control
  // word alone.
  SliToneGenStart4sli(kSlot, 1, 440, 480, -19);
  SliToneGenStart4sli(kSlot, 1, 440, 480, -19);
  SliToneGenStop4sli(kSlot, 1);
  EXPECT_EQ(cmds(0), (Strings{"W 6/3/11 c0 L4 0E14 0F5C", "W 6/3/3 c0 L2 8080", "W 6/3/3 c0 L2 8080",
                              "W 6/3/3 c0 L2 0000"}));
  EXPECT_EQ(rec(1).toneData[2], 3604);
  EXPECT_EQ(rec(1).toneData[3], 3932);
  // A failed data write keeps the old codes, so the next start sends the new ones.
  clearCmds();
  chip(0).roomStuck = true;
  SliToneGenStart4sli(kSlot, 1, 350, 440, -19);
  EXPECT_EQ(logCount("DXT Tone DtmfAtGenData Setting Error"), 1);
  // If the new codes were stored despite the failure, the retry would see no change, skip the data
  // and switch on the old frequencies.
  EXPECT_EQ(rec(1).toneData[2], 3604);
  chip(0).roomStuck = false;
  SliToneGenStart4sli(kSlot, 1, 350, 440, -19);
  EXPECT_EQ(cmds(0), (Strings{"W 6/3/11 c0 L4 0B33 0E14", "W 6/3/3 c0 L2 8080"}));
  clearCmds();
  // The setup sends the stored words again, data and coefficient before control, so the generator
  // is not switched on with old settings. A failure at the data, the first step, returns 3.
  EXPECT_EQ(DXT_ToneGenSetup(kSlot, 0, 0), 0);
  EXPECT_EQ(cmds(0), (Strings{"W 6/3/11 c0 L4 0B33 0E14", "W 6/3/10 c0 L2 0D0D", "W 6/3/3 c0 L2 8080"}));
  chip(0).roomStuck = true;
  EXPECT_EQ(DXT_ToneGenSetup(kSlot, 0, 0), 3);
  EXPECT_EQ(logCount("[DXT] SLOT:01, CHIP:00, CH:00 pDtmfAtGenData SETTING ERROR."), 1);
}

TEST(DxtGain, TablesFollowTheirFormulas) {
  // Gains are in tenths of a dB, so g / 200 is dB / 20. The transmit coefficient falls as the gain
  // number rises, the receive coefficient grows with it. A tolerance of 0.5 means rounding to the
  // nearest integer.
  for (int g = -40; g <= 240; g++)
    EXPECT_NEAR(DxtTxGainCoef(g), 20224.0 * std::pow(10.0, -g / 200.0), 0.5) << g;
  for (int g = -240; g <= 10; g++) EXPECT_NEAR(DxtRxGainCoef(g), 30720.0 * std::pow(10.0, g / 200.0), 0.5) << g;
  EXPECT_EQ(DxtTxGainCoef(0), 0x4F00);
  EXPECT_EQ(DxtTxGainCoef(200), 2022);
  EXPECT_EQ(DxtRxGainCoef(0), 0x7800);
  // 30720 * 1.122 is above 32767, so the coefficient has to be handled as an unsigned 16-bit
  // value.
  EXPECT_EQ(DxtRxGainCoef(10), 34468);
  EXPECT_EQ(DxtDtmfRcvCode[0], 228);
  EXPECT_EQ(DxtDtmfRcvCode[12], 14);
}

TEST_F(DxtChan, GainsAndTheirRanges) {
  // The limits themselves are accepted. The receive gain is checked first, so 11 with 241 gives 22
  // and not 23. The call takes rx before tx, while the command carries the tx word first.
  struct {
    int rx, tx, result;
  } cases[] = {{0, 0, 0}, {10, -40, 0}, {-240, 240, 0}, {11, 0, 22}, {-241, 0, 22}, {0, 241, 23}, {0, -41, 23}, {11, 241, 22}};
  for (const auto& c : cases) {
    clearCmds();
    EXPECT_EQ(DXT_GainSet(kSlot, 1, 0, c.rx, c.tx), c.result) << c.rx << " " << c.tx;
    EXPECT_EQ(cmds(1).size(), c.result ? 0u : 1u);
  }
  clearCmds();
  // The last two arguments are level indexes into a gain table, not gains.
  SliGainSet4sli(kSlot, 2, 0, 0);  // KOR/USA: 42, -72
  char want[48];
  snprintf(want, sizeof want, "W 1/0/14 c1 L4 %04X %04X", DxtTxGainCoef(42), DxtRxGainCoef(-72));
  EXPECT_EQ(cmds(1), Strings{want});
  // The selection also switches the gain table: 88 below is not among the gains of the table used
  // before.
  SliBbdSelect4sli(61);
  clearCmds();
  SliGainSet4sli(kSlot, 2, 0, 8);  // AUS: 88, -58
  snprintf(want, sizeof want, "W 1/0/14 c1 L4 %04X %04X", DxtTxGainCoef(88), DxtRxGainCoef(-58));
  EXPECT_EQ(cmds(1), Strings{want});
  // Index 8 is accepted and 9 is not. One bad index is enough to replace both gains by the default
  // pair -4 and -38.
  for (auto idx : {std::pair<uint8_t, uint8_t>{9, 0}, {0, 255}}) {
    clearCmds();
    SliGainSet4sli(kSlot, 2, idx.first, idx.second);
    snprintf(want, sizeof want, "W 1/0/14 c1 L4 %04X %04X", DxtTxGainCoef(-4), DxtRxGainCoef(-38));
    EXPECT_EQ(cmds(1), Strings{want});
  }
  EXPECT_EQ(logCount("[SP] Gain Level Parameter Error. Default Gain Level Set."), 2);
  chip(1).roomStuck = true;
  SliGainSet4sli(kSlot, 2, 0, 0);
  EXPECT_EQ(logCount("SLOT:1 CHIP:1 CH:1 DXT Vol Set Err"), 1);
}

// The console's gain command, through the dispatch layer's entry point.
TEST_F(DxtChan, GainCommandAnswers) {
  SlotCardType[0] = 5;  // a 40-port card: no DXT records behind it
  SlotCardType[2] = 0xF9;
  struct {
    uint8_t slot, port;
    int tx, rx;
    const char* answer;
    const char* cmd;  // on chip 0 of slot 1, or nothing
  } cases[] = {
      {1, 0, 0, 0, "SLOT:1 PORT:0 Gain Set Success", "W 1/0/14 c1 L4 4F00 7800"},
      {1, 1, 241, 0, "Gain Input Error. -40 <= txGain <= 240, -240 <= rxGain <= 10", nullptr},
      {1, 1, 0, 11, "Gain Input Error. -40 <= txGain <= 240, -240 <= rxGain <= 10", nullptr},
      {0, 0, 0, 0, "Slot input error", nullptr},
      {2, 0, 0, 0, "Slot input error", nullptr},
      {4, 0, 0, 0, "Slot input error", nullptr},
      {1, 4, 0, 0, "Port input error", nullptr},
      {1, 39, 0, 0, "Port input error", nullptr},
  };
  // A copy of the records of every slot, so a refused command is shown to have changed nothing,
  // not even in a slot other than the one named.
  std::vector<uint8_t> before(sizeof DxtSlotState);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    clearCmds();
    memcpy(before.data(), DxtSlotState, sizeof DxtSlotState);
    // Here tx comes before rx, the opposite of DXT_GainSet.
    SliGainCmd4sli(c.slot, c.port, c.tx, c.rx);
    EXPECT_EQ(lines(), Strings{c.answer});
    if (c.cmd) {
      EXPECT_EQ(cmds(0), Strings{c.cmd});
    } else {
      EXPECT_TRUE(all().empty());
      EXPECT_EQ(memcmp(before.data(), DxtSlotState, sizeof DxtSlotState), 0);
    }
  }
  clearCmds();
  chip(1).roomStuck = true;
  SliGainCmd4sli(1, 3, 0, 0);
  // back() on an empty vector is undefined, so the test has to end here if nothing was logged.
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines().back(), "SLOT:1 PORT:3 DXT Vol Set Err");
  EXPECT_EQ(logCount("SLOT:1 PORT:3 DXT Vol Set Err"), 1);
}

TEST_F(DxtChan, DtmfReceiverAndItsCoefficients) {
  SliDtmfRcvOn4sli(kSlot, 0);
  SliDtmfRcvOff4sli(kSlot, 0);
  EXPECT_EQ(cmds(0), (Strings{"W 6/6/4 c1 L2 8000", "W 6/6/4 c1 L2 0000"}));
  // The level is limited to -40..0 and sent as a signed high byte; the index is limited to 0..12
  // and picks the low byte from DxtDtmfRcvCode. So -50 becomes -40 = 0xD8, and 20 becomes entry 12
  // = 0x0E.
  struct {
    int level, index;
    const char* word;
  } cases[] = {{-50, 20, "D80E"}, {5, -3, "00E4"}, {-40, 9, "D81C"}, {-7, 4, "F95A"}};
  for (const auto& c : cases) {
    clearCmds();
    EXPECT_EQ(DXT_DtmfRcvCoefSet(kSlot, 0, 1, c.level, c.index), 0);
    EXPECT_EQ(cmds(0), Strings{std::string("W 6/6/12 c1 L2 ") + c.word});
  }
  // With the receiver on: off, the coefficients, on again.
  SliDtmfRcvOn4sli(kSlot, 0);
  clearCmds();
  EXPECT_EQ(DXT_DtmfRcvCoefSet(kSlot, 0, 1, -40, 9), 0);
  EXPECT_EQ(cmds(0), (Strings{"W 6/6/4 c1 L2 0000", "W 6/6/12 c1 L2 D81C", "W 6/6/4 c1 L2 8000"}));
  chip(0).roomStuck = true;
  clearCmds();
  SliDtmfRcvOn4sli(kSlot, 0);
  EXPECT_EQ(lines().back(), "[DXT] SLOT:01 CHIP:00 CH:01 DTMF RECEIVER CONTROL ERROR..");
  // The receiver is cached as on, so switching it off is the first step; when that fails, the call
  // returns before the coefficients are touched.
  EXPECT_EQ(DXT_DtmfRcvCoefSet(kSlot, 0, 1, -40, 9), 3);
  EXPECT_EQ(logCount("[DXT COEF CONTROL] SLOT:01, CHIP:00, CH:01 REC CTRL Phase 1 ERROR."), 1);
}

TEST_F(DxtChan, PcmBeforeAndAfterTheInterface) {
  SliPcmOn4sli(kSlot, 0);
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(logCount("DRV_ERROR: PCM Module not enabled!"), 1);
  EXPECT_EQ(logCount("DRV_ERROR: Error in (de)activating PCM Module!"), 1);
  EXPECT_EQ(logCount("[DXT] SLOT:01, CHIP:00, CH:01 PCM MODE Setting Error"), 1);
  EXPECT_EQ(DXT_PcmChannelCtrl(kSlot, 0, 1, 1), -1);

  EXPECT_EQ(DXT_PcmIfInit(kSlot, 0), 0);
  // The chip's flag is already set, so a second init is refused with 21 and sends nothing.
  EXPECT_EQ(DXT_PcmIfInit(kSlot, 0), 21);
  EXPECT_EQ(cmds(0), (Strings{"W 6/0/0 c0 L2 8101"}));
  EXPECT_TRUE(DxtSlotState[kSlot][0].flags & kDxtFlagPcmIf);
  clearCmds();
  SliPcmOn4sli(kSlot, 0);
  SliPcmOn4sli(kSlot, 1);
  SliPcmOff4sli(kSlot, 0);
  // Bit 15 is the switch, 0xB000 for on and 0x3000 for off; the time slots are sent again with
  // every change.
  EXPECT_EQ(cmds(0), (Strings{"W 6/0/1 c1 L4 B000 0808", "W 6/0/1 c0 L4 B000 0A0A", "W 6/0/1 c1 L4 3000 0808"}));
  SliPcmOn4sli(kSlot, 2);  // chip 1: its interface is not set
  EXPECT_TRUE(cmds(1).empty());

  struct {
    uint32_t w[9];
    int result;
    const char* cmd;
  } cases[] = {{{0, 3, 1, 1, 0, 5, 3, 1, 1}, 0, "W 6/0/0 c0 L2 85FB"},
               {{0, 3, 0, 0, 1, 0, 0, 0, 0}, 0, "W 6/0/0 c0 L2 8000"},
               {{2, 3, 0, 0, 1, 1, 1, 0, 0}, 28, nullptr},
               {{0, 6, 0, 0, 1, 1, 1, 0, 0}, 28, nullptr}};
  for (const auto& c : cases) {
    clearCmds();
    // Clears the mark of an interface set by the case before, so that it cannot decide this
    // result.
    DxtSlotState[kSlot][1].flags = 0;
    EXPECT_EQ(DXT_PcmIfConfig(kSlot, 1, c.w), c.result);
    if (c.cmd) EXPECT_EQ(cmds(1), Strings{c.cmd});
    else EXPECT_TRUE(cmds(1).empty());
  }
  EXPECT_EQ(logCount("Unsupported PCM clock"), 1);
}

// The same operations through the dispatch layer on the 0xF8 slot; a slot
// of another type reaches no chip.
TEST_F(DxtChan, ThroughTheDispatchLayer) {
  EXPECT_EQ(SliPortCount(kSlot), 4);
  EXPECT_EQ(DXT_PcmIfInit(kSlot, 1), 0);
  BbdImage img{DxtBbdImage, DxtBbdImageSize};
  // The download has to come before the ring calls, because it fills the ring configuration that
  // they send.
  ASSERT_EQ(DXT_BbdDownload(kSlot, 1, &img), 0);
  // The ring configuration as saved by the download, and as the ring start sends it.
  auto ringText = [&](bool starting) {
    uint16_t w[kDxtRingCfgWords];
    memcpy(w, rec(3).ringCfg, sizeof w);
    if (starting) {
      w[2] = static_cast<uint16_t>(w[2] & ~0x0800);
      w[6] = 0;
    }
    std::string t = "W 1/0/5 c0 L18";
    for (int i = 2; i < kDxtRingCfgWords; i++) {
      char h[8];
      snprintf(h, sizeof h, " %04X", w[i]);
      t += h;
    }
    return t;
  };
  clearCmds();
  SliLineModeStandby(kSlot, 3);
  SliRingStart(kSlot, 3, 1000, 3000);
  SliRingStop(kSlot, 3);
  SliLineModeActive(kSlot, 3);
  SliLineModePrs(kSlot, 3);
  SliLineModeDisabled(kSlot, 3);
  // The port was just disabled, and ringing is not allowed from mode 0, so the expected list goes
  // straight from the 0000 word to the tone data.
  SliLineModeRing(kSlot, 3);
  SliToneGenStart(kSlot, 3, 440, 480, -19);
  SliToneGenStop(kSlot, 3);
  SliGainSet(kSlot, 3, 8, 8);
  SliDtmfRcvOn(kSlot, 3);
  SliDtmfRcvOff(kSlot, 3);
  SliPcmOn(kSlot, 3);
  SliPcmOff(kSlot, 3);
  char gain[48];
  snprintf(gain, sizeof gain, "W 1/0/14 c0 L4 %04X %04X", DxtTxGainCoef(-38), DxtRxGainCoef(5));
  EXPECT_EQ(cmds(1), (Strings{"W 1/0/7 c0 L2 0002", "W 1/0/6 c0 L8 6FFF 3333 001B 2878", ringText(true),
                              "W 1/0/7 c0 L2 0801", "W 1/0/7 c0 L2 0002", ringText(false),
                              "W 1/0/7 c0 L2 0003", "W 1/0/7 c0 L2 8003", "W 1/0/7 c0 L2 0000",
                              "W 6/3/11 c0 L4 0E14 0F5C", "W 6/3/3 c0 L2 8080", "W 6/3/3 c0 L2 0000", gain,
                              "W 6/6/4 c0 L2 8000", "W 6/6/4 c0 L2 0000", "W 6/0/1 c0 L4 B000 0E0E",
                              "W 6/0/1 c0 L4 3000 0E0E"}));
  EXPECT_TRUE(cmds(0).empty());
  SliBbdSelect(61);
  EXPECT_EQ(DxtBbdImage, ChipImages[kImgDxtBbdAus].data);
  // The console's check of a loaded image.
  EXPECT_EQ(DxtBbdCheck(ChipImages[kImgDxtBbdAus].data, 402), kDxtBbdCheckGood);
  EXPECT_EQ(DxtBbdCheck(ChipImages[kImgVxtBbdAus].data, 400), 261);
  EXPECT_EQ(DxtBbdCheck(ChipImages[kImgDxtBbdAus].data, 390), 265);
  SliDrvReset();
  EXPECT_EQ(DxtBbdImage, ChipImages[kImgDxtBbdKorUsa].data);
  // The reset drops the interface flag too, so PCM needs a new interface setup after it.
  EXPECT_EQ(DxtSlotState[kSlot][1].flags, 0u);

  for (uint8_t type : {5, 0xF9, 0xFF}) {
    // The card type alone decides here: the port and the calls are ones that worked for the 0xF8
    // type.
    SlotCardType[kSlot] = type;
    clearCmds();
    SliLineModeStandby(kSlot, 0);
    SliDtmfRcvOn(kSlot, 0);
    SliPcmOn(kSlot, 0);
    SliGainSet(kSlot, 0, 0, 0);
    EXPECT_TRUE(all().empty()) << +type;
  }
}

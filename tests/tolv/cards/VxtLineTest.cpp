// VXT line operations on the chip model: the five line-mode operations,
// ringing with the chip's ring configuration copies, the hook
// discriminator's clamps, the gain factors and their refusals, and the PCM
// channels' time slots.
#include <cmath>

#include "CardDrv.h"
#include "VxtFixture.h"

namespace {
using vxttest::consoleLines;
using Strings = std::vector<std::string>;

struct VxtLine : vxttest::VxtCard {
  void SetUp() override {
    VxtCard::SetUp();
    for (uint8_t c = 0; c < kVxtChips; c++) {
      VxtLineTemplatesBuild(c, CARD_40SLI);
      VxtPcmTemplatesBuild(c, CARD_40SLI, 0);
      VxtChips[c].slstCmd[1] = 0xFF;
    }
  }
  void TearDown() override {
    VxtGainTx = VxtGainRx = nullptr;
    VxtCard::TearDown();
  }
};

TEST_F(VxtLine, LineModeOperationsLogAndShowTheirFailures) {
  // From chip mode 0 only standby and disabled are taken.
  SliLineModeActive40sli(1, 18);
  SliLineModeRing40sli(1, 18);
  SliLineModePrs40sli(1, 18);
  EXPECT_TRUE(cmds(1).empty());
  EXPECT_EQ(consoleLines(), (Strings{"S:1 P:18 Line Mode(Active) Setting Error.",
                                     "S:1 P:18 Line Mode(Ring Burst) Setting Error.",
                                     "S:1 P:18 Line Mode(PRS) Setting Error."}));
  EXPECT_EQ(logCount("S:1 P:18 Line Mode(Active) Setting Error."), 1);
  consoleLines().clear();
  SliLineModeStandby40sli(1, 18);
  EXPECT_EQ(cmds(1), (Strings{"W 6/1/5 C2 L20 : 80000000 00000000 00000000 00000000 00000000",
                              "W 1/0/7 C2 L4 : 00020000"}));
  SliLineModeActive40sli(1, 18);
  SliLineModePrs40sli(1, 18);
  SliLineModeRing40sli(1, 18);
  EXPECT_EQ(cmds(1), (Strings{"W 1/0/7 C2 L4 : 00030000", "W 1/0/7 C2 L4 : 80030000", "W 1/0/7 C2 L4 : 80010000"}));
  SliLineModeDisabled40sli(1, 18);
  EXPECT_EQ(cmds(1), (Strings{"W 1/0/7 C2 L4 : 00000000"}));
  EXPECT_TRUE(consoleLines().empty());
  // Under a ground key nothing goes out and nothing fails.
  VxtChips[1].gkHigh[2] = 1;
  SliLineModeStandby40sli(1, 18);
  SliLineModeActive40sli(1, 18);
  EXPECT_TRUE(cmds(1).empty());
  EXPECT_TRUE(consoleLines().empty());
  EXPECT_EQ(VxtLineModeOf(1, 2), 0);
  // A chip that does not answer: the standby line.
  VxtChips[1].gkHigh[2] = 0;
  chip(1).ffffReads = -1;
  SliLineModeStandby40sli(0, 18);
  EXPECT_EQ(consoleLines(), (Strings{"S:0 P:18 Line Mode(Standby) Setting Error."}));
  EXPECT_EQ(logCount("S:0 P:18 Line Mode(Disabled) Setting Error."), 0);
  // A port beyond the card touches nothing.
  chip(1).ffffReads = 0;
  consoleLines().clear();
  SliLineModeActive40sli(0, 40);
  EXPECT_TRUE(consoleLines().empty());
}

TEST_F(VxtLine, RingStartReadsTheChipsRingConfigurationOnceAndSendsCopies) {
  SliRingStart40sli(0, 3, 1000, 2000);  // mode 0: not standby
  EXPECT_TRUE(cmds(0).empty());
  ASSERT_EQ(SliLineModeSet40sli(0, 3, VXT_LM_STANDBY), 0);
  cmds(0);
  chip(0).ringCfgB[0] = 0xE5000000;  // word 1: bits 28 and 29 are kept, 26 is set
  SliRingStart40sli(0, 3, 1000, 2000);
  EXPECT_EQ(cmds(0), (Strings{"R 1/0/4 C3 L0", "R 1/0/5 C3 L0",
                              "W 1/0/4 C3 L24 : 00000041 00000011 00000022 00000033 00000044 00000055",
                              "W 1/0/5 C3 L20 : 24000000 00000066 00000077 00000088 00000099",
                              "W 1/0/6 C3 L8 : 00000000 00002850", "W 1/0/7 C3 L4 : 08010000"}));
  EXPECT_EQ(VxtChips[0].ringCfgRead[3], 1);
  // The templates keep the chip's own contents.
  EXPECT_EQ(VxtChips[0].line[3].ringCfgA[1], 0xC1u);
  EXPECT_EQ(VxtChips[0].line[3].ringCfgB[1], 0xE5000000u);
  // Stop: standby again, and the chip's configuration back.
  SliRingStop40sli(0, 3);
  EXPECT_EQ(cmds(0), (Strings{"W 1/0/7 C3 L4 : 00020000",
                              "W 1/0/4 C3 L24 : 000000C1 00000011 00000022 00000033 00000044 00000055",
                              "W 1/0/5 C3 L20 : E5000000 00000066 00000077 00000088 00000099"}));
  SliRingStop40sli(0, 3);  // not ringing
  EXPECT_TRUE(cmds(0).empty());
  // A second start reads nothing; 6400 ms wraps the on-time byte.
  chip(0).ringCfgB[0] = 0;
  SliRingStart40sli(0, 3, 6400, 4000);
  auto c = cmds(0);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1], "W 1/0/5 C3 L20 : 24000000 00000066 00000077 00000088 00000099");
  EXPECT_EQ(c[2], "W 1/0/6 C3 L8 : 00000000 000000A0");
  // Answered while ringing: the mode stays active.
  VxtLineModeCache(0, 3, 3);
  SliRingStop40sli(0, 3);
  EXPECT_EQ(cmds(0)[0], "W 1/0/7 C3 L4 : 00030000");
  EXPECT_EQ(VxtLineModeOf(0, 3), 3);
}

TEST_F(VxtLine, RingBitsAndTheCacheFollowOnlyWhatTheChipTook) {
  ASSERT_EQ(SliLineModeSet40sli(0, 4, VXT_LM_STANDBY), 0);
  cmds(0);
  chip(0).replyNone = true;  // the ring configuration cannot be read
  SliRingStart40sli(0, 4, 1000, 2000);
  EXPECT_EQ(cmds(0), (Strings{"R 1/0/4 C4 L0"}));
  EXPECT_EQ(VxtChips[0].ringCfgRead[4], 0);
  chip(0).replyNone = false;
  chip(0).absentAfterCommands = 5;  // the line mode of ring start fails
  SliRingStart40sli(0, 4, 1000, 2000);
  EXPECT_EQ(cmds(0).size(), 5u);
  EXPECT_EQ(VxtLineModeOf(0, 4), 2);
  EXPECT_EQ(VxtChips[0].line[4].lineMode[1] & (1u << 27), 0u);
  SliRingStop40sli(0, 4);  // not ringing as far as the chip knows
  EXPECT_TRUE(cmds(0).empty());
}

TEST_F(VxtLine, HookParametersAreClampedToTheDiscriminatorsRange) {
  ASSERT_EQ(VxtLineInit(0, CARD_40SLI, 1000, 500, 300, 800), 0);
  cmds(0);
  struct {
    uint32_t on, off, fmin, fmax;
    const char* words;  // words 1..5 as sent
  } cases[] = {
      {20000, 500, 2, 1, "C0000000 001E001F 00500051 001E0050 01F42710"},
      {1000, 500, 90, 85, "C0000000 001E0054 00500055 001E0050 01F403E8"},
      {1000, 500, 5000, 5000, "C0000000 001E03E8 005003E8 001E0050 01F403E8"},
      {0, 0xFFFFFFFF, 300, 800, "C0000000 001E012C 00500320 001E0050 27100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    SliHookParamSet40sli(0, 0, c.on, c.off, c.fmin, c.fmax);
    auto s = cmds(0);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].substr(0, 26), "W 6/1/5 C0 L20 : 40000000 ");
    EXPECT_EQ(s[1], std::string("W 6/1/5 C0 L20 : ") + c.words);
  }
  // Without its Smart SLIC the channel is left alone.
  VxtChips[0].slstCmd[1] = 0xFE;
  SliHookParamSet(0, 0, 1000, 500, 300, 800);
  EXPECT_TRUE(cmds(0).empty());
  // A failed send: logged, and the discriminator counts as not enabled so
  // that the next line-mode request sends it again.
  VxtChips[0].slstCmd[1] = 0xFF;
  chip(0).ffffReads = -1;
  SliHookParamSet40sli(0, 1, 1000, 500, 300, 800);
  EXPECT_EQ(logCount("CHIP:0x00 Ch:0x01 Hook Discriminator Set Error."), 2);
  chip(0).ffffReads = 0;
  ASSERT_EQ(SliLineModeSet40sli(0, 1, VXT_LM_STANDBY), 0);
  EXPECT_EQ(cmds(0).size(), 2u);
}

TEST_F(VxtLine, DbToLinearQ15MatchesItsValuesAndAFloatingPointReference) {
  EXPECT_EQ(DbToLinearQ15(0, 10, 0), 0x7800);
  EXPECT_EQ(DbToLinearQ15(0, 10, 1), 0x4F00);
  EXPECT_EQ(DbToLinearQ15(-60, 10, 0), 0x3C25);
  EXPECT_EQ(DbToLinearQ15(30, 10, 1), 0x6F96);
  EXPECT_EQ(Q15Mul(0x8000, 0x4000), 0x4000);
  EXPECT_EQ(Q15Mul(-3, 0x4000), -1);
  // Over every 16-bit gain and a few divisors: within 0.1 % (or 2 steps
  // where the factor is small), and saturated where it exceeds 16 bits.
  int checked = 0;
  for (uint16_t div : {0, 1, 10, 100, 1000}) {
    for (int dir = 0; dir < 2; dir++) {
      const double offset = (dir ? 11680641.0 : 1562119.0) / 16777216.0;
      for (int g = INT16_MIN; g <= INT16_MAX; g++) {
        const double e = static_cast<double>(g) * 2786640.0 / (div > 1 ? div : 1) / 16777216.0;
        const double want = 32768.0 * std::pow(2.0, e - offset);
        const uint16_t got = DbToLinearQ15(static_cast<int16_t>(g), div, dir);
        if (want >= 65536.0) {
          ASSERT_EQ(got, 0xFFFF) << g << "/" << div << " dir " << dir;
          continue;
        }
        ASSERT_NEAR(got, want, std::max(2.0, want * 1e-3)) << g << "/" << div << " dir " << dir;
        checked++;
      }
    }
  }
  EXPECT_GT(checked, 0);
}

TEST_F(VxtLine, GainRecordsAreCheckedAndAppliedOnlyOnceTheChipTookThem) {
  VxtGainRecord zero = {0, 0, 10};
  EXPECT_EQ(SliGainApply40sli(0, 5, &zero), 0);
  EXPECT_EQ(cmds(0), (Strings{"W 1/0/14 C5 L4 : 4F007800"}));
  EXPECT_EQ(VxtChips[0].line[5].gain[1], 0x4F007800u);
  struct {
    VxtGainRecord rec;
    int result;
  } refused[] = {
      {{0, 0, 15}, VXT_ERR_GAIN_UNIT}, {{10, 0, 10}, VXT_ERR_GAIN_RANGE}, {{0, -50, 10}, VXT_ERR_GAIN_RANGE},
      {{9, 0, 10}, VXT_ERR_GAIN_RANGE},  // 0.9 dB: a factor of 0x8000 or more
      {{0, -45, 10}, VXT_ERR_GAIN_RANGE}, {{1, 0, 0}, VXT_ERR_GAIN_RANGE},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::to_string(c.rec.rxGain) + "/" + std::to_string(c.rec.txGain) + "/" +
                 std::to_string(c.rec.unitDivisor));
    EXPECT_EQ(SliGainApply40sli(0, 5, &c.rec), c.result);
  }
  EXPECT_TRUE(cmds(0).empty());
  VxtGainRecord deep = {-30000, 0, 1};  // far below the factor's steps: 0
  EXPECT_EQ(SliGainApply40sli(0, 5, &deep), 0);
  EXPECT_EQ(cmds(0), (Strings{"W 1/0/14 C5 L4 : 4F000000"}));
  // A failed send keeps the last gain.
  chip(0).ffffReads = -1;
  VxtGainRecord some = {-60, 0, 10};
  EXPECT_NE(SliGainApply40sli(0, 5, &some), 0);
  EXPECT_EQ(VxtChips[0].line[5].gain[1], 0x4F000000u);
  EXPECT_EQ(VxtChips[0].line[5].gainRec.rxGain, -30000);
}

TEST_F(VxtLine, GainLevelsComeFromTheSelectedTablesOrTheDefault) {
  // No tables: the default record, without the parameter line.
  SliGainSet40sli(0, 0, 0, 0);
  const uint32_t dflt = static_cast<uint32_t>(DbToLinearQ15(-2, 10, 1)) << 16 | DbToLinearQ15(-30, 10, 0);
  EXPECT_EQ(VxtChips[0].line[0].gain[1], dflt);
  EXPECT_EQ(logCount("[SP] Gain Level Parameter Error."), 0);
  SliDrvReset40sli();
  SliGainSet40sli(0, 0, 0, 8);
  EXPECT_EQ(VxtChips[0].line[0].gainRec.txGain, VxtGainTx[0]);
  EXPECT_EQ(VxtChips[0].line[0].gainRec.rxGain, VxtGainRx[8]);
  EXPECT_EQ(VxtChips[0].line[0].gainRec.unitDivisor, 10);
  // A level of 9: the line and the default.
  SliGainSet40sli(0, 0, 9, 0);
  EXPECT_EQ(logCount("[SP] Gain Level Parameter Error. Default Gain Level Set."), 1);
  EXPECT_EQ(VxtChips[0].line[0].gain[1], dflt);
  EXPECT_EQ(VxtChips[0].line[0].gainRec.rxGain, -30);
  EXPECT_EQ(VxtChips[0].line[0].gainRec.txGain, 2);
  // Every level of every variant is within the chip's range.
  for (uint16_t country : {82, 27, 61, 44}) {
    SliBbdSelect40sli(country);
    for (uint8_t l = 0; l < kVxtGainLevels; l++) {
      cmds(0);
      SliGainSet40sli(0, 1, l, l);
      EXPECT_EQ(cmds(0).size(), 1u) << country << " level " << +l;
    }
  }
  EXPECT_EQ(logCount("Gain Setting Error."), 0);
  chip(2).ffffReads = -1;
  SliGainSet40sli(0, 39, 4, 4);
  EXPECT_EQ(logCount("[VXT] CHIP:02 CH:0F Gain Setting Error."), 1);
}

TEST_F(VxtLine, TheConsoleGainCommandAnswersOnTheConsole) {
  SliGainCmd40sli(0, 7, 0, 0);
  SliGainCmd40sli(0, 7, -50, 0);
  SliGainCmd40sli(0, 7, 0, 70000);
  SliGainCmd40sli(0, 40, 0, 0);
  chip(0).ffffReads = -1;
  SliGainCmd40sli(0, 7, 0, -10);
  EXPECT_EQ(consoleLines(), (Strings{"SLOT:0 PORT:7 Gain Set Success", "Gain Input Error. -40 <= txGain, rxGain <= 0",
                                     "Gain Input Error. -40 <= txGain, rxGain <= 0", "Port input error",
                                     "[VXT] CHIP:00 CH:07 Gain Setting Error."}));
  EXPECT_EQ(logCount("[VXT] CHIP:00 CH:07 Gain Setting Error."), 1);
}

TEST_F(VxtLine, PcmTimeSlotsFollowTheChipsBeforeAndTheCardType) {
  struct {
    uint8_t type;
    uint8_t chip;
    uint8_t firstTs;
    uint32_t ts0;  // time slot of channel 0
    int channels;
  } cases[] = {
      {CARD_40SLI, 0, 0, 0, 16},  {CARD_40SLI, 1, 4, 20, 8},     {CARD_40SLI, 2, 8, 32, 16},
      {CARD_40SLI_20, 1, 16, 32, 8}, {CARD_40SLI_20, 0, 24, 24, 16}, {CARD_40SLI_20, 2, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " chip " + std::to_string(c.chip));
    VxtPcmTemplatesBuild(c.chip, c.type, 1);
    EXPECT_EQ(VxtPcmConfig(c.chip, c.type, c.firstTs), 0);
    auto s = cmds(c.chip);
    ASSERT_EQ(s.size(), static_cast<size_t>(1 + c.channels));
    EXPECT_EQ(s[0], "W 6/0/0 C0 L4 : 89010000");
    for (int j = 0; j < c.channels; j++) {
      char want[64];
      const uint32_t ts = c.ts0 + static_cast<uint32_t>(j);
      snprintf(want, sizeof want, "W 6/0/1 C%d L12 : B000%02X%02X 00000000 00000000", j, ts, ts);
      EXPECT_EQ(s[1 + static_cast<size_t>(j)], want);
    }
  }
  // Channels without their Smart SLIC get their slot but no command; the
  // A-law word.
  VxtPcmTemplatesBuild(1, CARD_40SLI, 0);
  VxtChips[1].slstCmd[1] = 0x01;
  EXPECT_EQ(VxtPcmConfig(1, CARD_40SLI, 4), 0);
  EXPECT_EQ(cmds(1), (Strings{"W 6/0/0 C0 L4 : 89010000", "W 6/0/1 C0 L12 : A0001414 00000000 00000000",
                              "W 6/0/1 C1 L12 : A0001515 00000000 00000000"}));
  EXPECT_EQ(VxtChips[1].pcmChan[7][1], 0xA0001B1Bu);
  // On and off through the dispatch layer's 40-port forms.
  SlotCardType[3] = CARD_40SLI;
  SliPcmOn40(3, 16);
  SliPcmOff40(3, 16);
  SliPcmOn40(3, 18);  // no Smart SLIC: kept, not sent
  EXPECT_EQ(cmds(1), (Strings{"W 6/0/1 C0 L12 : A0001414 00000000 10000000",
                              "W 6/0/1 C0 L12 : A0001414 00000000 00000000"}));
  EXPECT_EQ(VxtChips[1].pcmChan[2][3], 0x10000000u);
  chip(1).ffffReads = -1;
  SliPcmOn40(3, 17);
  EXPECT_EQ(logCount("CHIP 0x01 ch 0x01 PCM CHAN Set Error."), 1);
}

}  // namespace

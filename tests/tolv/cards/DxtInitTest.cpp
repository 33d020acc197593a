// Slot initialisation of the 4-port FXS card through the dispatch layer on
// the DXT models: power and reset, the firmware for each revision and patch
// flag, the patch, interrupts, the BBD image, the basic configuration and
// the channels, in order; each failure with its lines, code and slot result.
#include <algorithm>

#include "CardDrv.h"
#include "DxtFixture.h"

namespace dxttest {
namespace {

using Strings = std::vector<std::string>;

struct DxtInit : Dxt {
  void SetUp() override {
    Dxt::SetUp();
    SliDrvReset4sli();
  }
  int init() { return SliCardInit(kSlot, 1, 8, 1000, 500, 300, 800); }
  bool hasLine(const std::string& l) { return std::find(lines().begin(), lines().end(), l) != lines().end(); }
  // The chip's register writes that are not mailbox traffic, in order.
  Strings regs(int c) { return chip(c).regWrites; }
};

TEST_F(DxtInit, SlotStartsBothChipsInOrder) {
  ASSERT_EQ(init(), 1);
  // Power on, reset held, released; 100 ms each.
  EXPECT_EQ(bus.peek(gwsim::kRegSlotPower + kSlot), 0x00);
  EXPECT_EQ(bus.peek(gwsim::kRegSlotReset + kSlot), 0xFF);
  EXPECT_EQ(Strings(3, "100000"), (Strings{std::to_string(sleep.clock.sleeps()[0]), std::to_string(sleep.clock.sleeps()[1]),
                                            std::to_string(sleep.clock.sleeps()[2])}));
  for (int c = 0; c < 2; c++) {
    SCOPED_TRACE(c);
    DxtModel& m = chip(c);
    EXPECT_EQ(m.resets, 1);
    EXPECT_TRUE(m.firmwareRunning());
    EXPECT_EQ(m.fwBytes(), 33776u);
    EXPECT_EQ(m.bootWords.size(), 33776u / 2);  // no patch on revision 2 without the flag
    EXPECT_EQ(regs(c), (Strings{"32=0003", "6=0080", "6=0002", "8=8001", "10=0B03", "32=0000"}));
    Strings got = m.cmdTexts();
    ASSERT_GE(got.size(), 10u);
    EXPECT_EQ(got[0], "R 1/0/0 c0 L6");
    EXPECT_EQ(got[1], "R 1/0/0 c0 L6");
    // The BBD blocks to both channels, then the basic configuration, the
    // PCM interface and the two channels.
    auto at = std::find(got.begin(), got.end(), "W 6/0/15 c0 L2 025C");
    ASSERT_NE(at, got.end());
    EXPECT_TRUE(std::count_if(got.begin() + 2, at, [](const std::string& s) { return s.rfind("W 1/0/13 c1", 0) == 0; }) >
                0);
    Strings tail(at, got.end());
    EXPECT_EQ(tail, (Strings{"W 6/0/15 c0 L2 025C", "W 6/0/14 c0 L2 0000", "W 6/0/15 c1 L2 025C",
                             "W 6/0/14 c1 L2 0000", "W 6/0/13 c0 L2 0000", "W 6/0/12 c0 L2 F8F8", "W 6/0/0 c0 L2 8101",
                             "W 1/0/7 c0 L2 0000", c == 0 ? "W 6/0/1 c0 L4 B000 0A0A" : "W 6/0/1 c0 L4 B000 0E0E",
                             "W 6/6/12 c0 L2 D81C", "W 6/6/4 c0 L2 8000", "W 1/0/7 c0 L2 0002",
                             "W 1/0/7 c1 L2 0000", c == 0 ? "W 6/0/1 c1 L4 B000 0808" : "W 6/0/1 c1 L4 B000 0C0C",
                             "W 6/6/12 c1 L2 D81C", "W 6/6/4 c1 L2 8000", "W 1/0/7 c1 L2 0002"}));
    EXPECT_EQ(DxtSlotState[kSlot][c].flags, kDxtFlagFirmware | kDxtFlagInit | kDxtFlagPcmIf);
    EXPECT_EQ(DxtSlotState[kSlot][c].revision, 2);
  }
  EXPECT_EQ(lines().front(), "SLOT:0x01 4SLI Initial Start.");
  EXPECT_EQ(lines().back(), "SLOT:0x01 INITIAL SUCCESS");
  EXPECT_EQ(logCount("SLOT:0x01 INITIAL SUCCESS"), 1);
}

TEST_F(DxtInit, ImageForEachRevisionAndPatchFlag) {
  struct Case {
    uint8_t revision;
    bool patchFlag;
    uint32_t fw;
    bool patch;
  } cases[] = {{3, false, 2288, false}, {3, true, 2288, false}, {2, true, 33776, true}, {2, false, 33776, false},
               {5, true, 33776, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.revision * 10 + k.patchFlag);
    for (int c = 0; c < 2; c++) {
      chip(c).revision = k.revision;
      chip(c).patchFlag = k.patchFlag;
      chip(c).bootWords.clear();
      chip(c).regWrites.clear();
    }
    ASSERT_EQ(init(), 1);
    for (int c = 0; c < 2; c++) {
      EXPECT_EQ(chip(c).fwBytes(), k.fw);
      EXPECT_EQ(DxtSlotState[kSlot][c].patchFlag, k.patchFlag ? 1 : 0);
      size_t patchWords = chip(c).bootWords.size() - k.fw / 2;
      EXPECT_EQ(patchWords, k.patch ? 1984u * 3 : 0u);
      EXPECT_EQ(std::count(chip(c).regWrites.begin(), chip(c).regWrites.end(), "32=0006"), k.patch ? 1 : 0);
      EXPECT_EQ(std::count(chip(c).regWrites.begin(), chip(c).regWrites.end(), "34=0000"), k.patch ? 1 : 0);
    }
  }
}

TEST_F(DxtInit, FirmwareGoesOutWithItsHalvesExchanged) {
  const uint8_t image[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  ASSERT_EQ(DXT_FwWrite(kSlot, 0, image, sizeof image), 0);
  Strings x = xfers();
  EXPECT_NE(std::find(x.begin(), x.end(), "S1C0 W 7E 14 03 04 01 02 07 08 05 06"), x.end());
  // The held image: 527 pieces of 64 bytes and one of 48.
  bus.clearSpiTransfers();
  const BbdImage& fw = DxtFwImage();
  ASSERT_EQ(fw.size, 33776u);
  DXT_RegWrite(kSlot, 1, DXT_BOOT_CTRL, 3);
  ASSERT_EQ(DXT_FwWrite(kSlot, 1, fw.data, fw.size), 0);
  int big = 0, last = 0;
  for (const auto& t : bus.spiTransfers()) {
    if (t.op != GwSimSpiXfer::Write || t.sent.size() < 2 || t.sent[1] != 0x14) continue;
    big += t.len == 64;
    last += t.len == 48;
  }
  EXPECT_GE(big, 500);  // the transfer log keeps the latest 1024 transfers
  EXPECT_EQ(last, 1);
  EXPECT_EQ(chip(1).fwBytes(), 33776u);
  EXPECT_TRUE(chip(1).firmwareRunning());
  // No room for a piece: 10.
  chip(0).roomStuck = true;
  EXPECT_EQ(DXT_FwWrite(kSlot, 0, image, sizeof image), 10);
}

TEST_F(DxtInit, PatchWordsPiecesAndSum) {
  // count 2 type 2 at 0x0010; count 1 type 0 at 0 with 12 34 56; the end.
  std::vector<uint8_t> s = {0xAA, 0xBB, 2, 2, 0x00, 0x10, 1, 0, 0x00, 0x00, 0x12, 0x34, 0x56, 0};
  ASSERT_EQ(DXT_PatchDownload(kSlot, 0, s.data(), static_cast<uint32_t>(s.size())), 0);
  EXPECT_EQ(chip(0).bootWords,
            (std::vector<uint16_t>{0x0010, 0, 0, 0x0011, 0, 0, 0x0000, 0x1234, 0x5600}));
  EXPECT_EQ(chip(0).regWrites, (Strings{"32=0006", "32=0007", "34=0000"}));
  // Eleven elements: one write of 60 bytes (ten), one of 6; type 1 takes two bytes.
  bus.clearSpiTransfers();
  s = {0, 0, 11, 1, 0x01, 0x00};
  for (int i = 0; i < 11; i++) s.push_back(static_cast<uint8_t>(i)), s.push_back(0x80);
  s.push_back(0);
  chip(1).bootWords.clear();
  ASSERT_EQ(DXT_PatchDownload(kSlot, 1, s.data(), static_cast<uint32_t>(s.size())), 0);
  Strings lens;
  for (const auto& t : bus.spiTransfers())
    if (t.op == GwSimSpiXfer::Write && t.sent[1] == 0x14) lens.push_back(std::to_string(t.len));
  EXPECT_EQ(lens, (Strings{"60", "6"}));
  EXPECT_EQ(chip(1).bootWords[3], 0x0101);
  EXPECT_EQ(chip(1).bootWords[4], 0x0180);
  EXPECT_EQ(chip(1).bootWords[5], 0x0000);
  // A chip whose sum differs: 14. A stream cut inside a record still ends.
  chip(1).wrongChecksum = true;
  EXPECT_EQ(DXT_PatchDownload(kSlot, 1, s.data(), static_cast<uint32_t>(s.size())), 14);
  chip(1).wrongChecksum = false;
  EXPECT_EQ(DXT_PatchDownload(kSlot, 1, s.data(), 9), 0);
  EXPECT_EQ(logCount("patch stream ends inside a record"), 1);
}

TEST_F(DxtInit, EachFailureWithItsLinesCodeAndTheNextChipUntouched) {
  struct Case {
    const char* name;
    void (*knob)(DxtModel&);
    int chip;
    int code;
    Strings lines;
  } cases[] = {
      {"revision", [](DxtModel& m) { m.setReply(1, 0, 0, 0, {}), m.extraReplyWord = true; }, 0, 7,
       {"[DXT] SLOT:01 CHIP:00 more data in command outbox(12) than expected(10)",
        "[DXT] SLOT:01 CHIP:00 Revision Read Error. Error Code:05"}},
      {"start", [](DxtModel& m) { m.fwNeverStarts = true; }, 0, 13,
       {"Start FW Dwld Timeout", "DXT slot:01, chip:00 INFO: DXT_DwldFirmware returned an error"}},
      {"patch", [](DxtModel& m) { m.patchFlag = true, m.wrongChecksum = true; }, 0, 14, {}},
      {"second chip", [](DxtModel& m) { m.fwNeverStarts = true; }, 1, 13,
       {"Start FW Dwld Timeout", "DXT slot:01, chip:01 INFO: DXT_DwldFirmware returned an error"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DxtModelInstall();
    bus.poke(gwsim::kRegCardId + kSlot, 0xFF);
    bus.chipCount(kSlot);
    bus.poke(gwsim::kRegCardId + kSlot, kDxtCardType);
    ASSERT_EQ(bus.chipCount(kSlot), 2u);
    k.knob(chip(k.chip));
    lines().clear();
    EXPECT_EQ(init(), 2);
    char t[128];
    Strings want = {"SLOT:0x01 4SLI Initial Start."};
    want.insert(want.end(), k.lines.begin(), k.lines.end());
    snprintf(t, sizeof t, "[DXT] SLOT:01 CHIP:%02X DXT_InitChip Fail. Error Code:%02X", k.chip, k.code);
    want.push_back(t);
    snprintf(t, sizeof t, "SLOT:0x01 CHIP:0x%02X Chip Basic Initial Fail. Error Type:0x%02X", k.chip, k.code);
    want.push_back(t);
    EXPECT_EQ(lines(), want);
    if (k.chip == 0) {
      EXPECT_TRUE(chip(1).cmds.empty());
      EXPECT_TRUE(chip(1).regWrites.empty());
    } else {
      EXPECT_EQ(DxtSlotState[kSlot][0].flags, kDxtFlagFirmware | kDxtFlagInit | kDxtFlagPcmIf);
    }
  }
}

TEST_F(DxtInit, BbdAndBootFailures) {
  // An image that fails its check: chip 0 fails with 19, chip 1 is not touched.
  static const uint8_t bad[16] = {};
  DxtBbdImage = bad;
  DxtBbdImageSize = sizeof bad;
  EXPECT_EQ(init(), 2);
  EXPECT_TRUE(hasLine("[DXT] SLOT:01 CHIP:00 DXT_InitChip Fail. Error Code:13"));
  EXPECT_TRUE(hasLine("SLOT:0x01 CHIP:0x00 Chip Basic Initial Fail. Error Type:0x13"));
  EXPECT_TRUE(chip(1).cmds.empty());
  // A chip that never shows it is ready is used all the same, after five polls.
  SliDrvReset4sli();
  chip(0).noBoot = chip(1).noBoot = true;
  sleep.clock.clear();
  EXPECT_EQ(init(), 1);
  int twoMs = 0;
  for (uint32_t s : sleep.clock.sleeps()) twoMs += s == 2000;
  EXPECT_GE(twoMs, 10);
  // The PCM interface is configured once per chip initialisation.
  EXPECT_EQ(DXT_PcmIfInit(kSlot, 0), DXT_ERR_STATE);
}

}  // namespace
}  // namespace dxttest

// VXT card initialisation on the chip models through the dispatch layer:
// each chip's start-up sequence, the firmware pieces, the BBD download per
// tag, instance and channel under SLST, the channel configuration, each
// failure with its line and the chips after it untouched; the BBD block
// handlers and the selection per country; the 10 ms poll on a real
// periodic timer set.
#include <functional>

#include "BbdImage.h"
#include "CardDrv.h"
#include "VxtFixture.h"
#include "data/ChipImages.h"
#include "transport/SkPTm.h"
#include "world/SkWorld.h"

namespace {
using vxttest::consoleLines;
using vxttest::ev;
using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSlot = 1;

struct VxtInit : vxttest::VxtCard {
  void SetUp() override {
    VxtCard::SetUp();
    SliDrvReset40sli();
    SlotCardTypeSetDefaults();
    SlotCardType[kSlot] = CARD_40SLI;
  }
  void TearDown() override {
    VxtBbdImage = {nullptr, 0};
    VxtGainTx = VxtGainRx = nullptr;
    VxtCard::TearDown();
  }
  int init(uint32_t pcmLaw = 1, uint8_t firstTs = 8) { return SliCardInit(kSlot, pcmLaw, firstTs, 1000, 500, 300, 800); }
  // A log of its own for the case `name`, and the card's chips as new.
  void freshCard(const std::string& name) {
    logPath = dir.file("log " + name);
    savedLog.redirect(logPath, LOG_INFO | LOG_MIN | LOG_CRIT | LOG_DEB2 | ulog::FILE);
    bus.poke(gwsim::kRegCardId, CARD_NONE);
    bus.chipCount(0);
    bus.poke(gwsim::kRegCardId, CARD_40SLI);
  }
  // The start-up register writes chip c got (HOST_CFG, IEN1, IEN2).
  Strings startWrites(int c) {
    Strings v;
    for (const auto& l : chip(c).log)
      if (l.rfind("HOST_CFG", 0) == 0 || l.rfind("IEN", 0) == 0) v.push_back(l);
    return v;
  }
};

// The held KOR/USA image's block of `tag`.
BbdQuery heldBlock(uint16_t tag) {
  BbdImage img{ChipImages[kImgVxtBbdKorUsa].data, ChipImages[kImgVxtBbdKorUsa].size};
  BbdQuery q{kBbdDeviceVxt, tag, 0, 0, nullptr, 0};
  BbdBlockFind(&img, &q);
  return q;
}

// A VXT image of the blocks given (tag, payload), magic and end blocks around them.
Bytes image(const std::vector<std::pair<uint16_t, Bytes>>& blocks, uint32_t device = kBbdDeviceVxt) {
  auto be = [](Bytes& b, uint32_t v, int n) {
    for (int s = 8 * (n - 1); s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  };
  Bytes b;
  be(b, 0x000A, 2), be(b, 1, 2), be(b, 12, 4);
  b.insert(b.end(), {'!', 'b', 'b', 'd'});
  be(b, device, 4), be(b, 0, 4);
  for (const auto& [tag, payload] : blocks) {
    be(b, tag, 2), be(b, 1, 2), be(b, static_cast<uint32_t>(payload.size()), 4);
    b.insert(b.end(), payload.begin(), payload.end());
  }
  be(b, 0, 4), be(b, 0, 4);
  return b;
}
Bytes words(std::initializer_list<uint32_t> w) {
  Bytes b;
  for (uint32_t v : w)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  return b;
}

TEST_F(VxtInit, EachChipIsStartedLoadedAndConfigured) {
  chip(1).slst = 0x03;  // Smart SLICs 0 and 1: channels 0 to 3
  ASSERT_EQ(init(), 1);
  const ChipImage& fw = ChipImages[kImgVxtFw];
  for (int c = 0; c < kVxtChips; c++) {
    SCOPED_TRACE(c);
    EXPECT_EQ(startWrites(c), (Strings{"HOST_CFG <- 0002", "IEN1 <- 801F", "IEN2 <- 0003", "HOST_CFG <- 0082"}));
    EXPECT_EQ(chip(c).resets, 1);
    EXPECT_EQ(chip(c).fwLoads, 1);
    ASSERT_EQ(chip(c).fwPieces.size(), 1272u);
    EXPECT_EQ(std::count(chip(c).fwPieces.begin(), chip(c).fwPieces.end(), 64), 1271);
    EXPECT_EQ(chip(c).fwPieces.back(), 20);
    EXPECT_TRUE(chip(c).fwData == Bytes(fw.data, fw.data + fw.size));
    EXPECT_EQ(VxtChips[c].flags, kVxtFlagDevReset | kVxtFlagReady | kVxtFlagConfigured);
    EXPECT_EQ(Bytes(VxtChips[c].fwVersion, VxtChips[c].fwVersion + 5), (Bytes{0x01, 0x02, 0x00, 0x03, 0x04}));
    EXPECT_GE(VxtWaitCount[c], 1);
    EXPECT_LT(VxtWaitCount[c], 100);
  }
  EXPECT_EQ(logCount("VXT CHIP 2 FW VER. 01.02.00.03.04"), 1);
  EXPECT_EQ(logCount("[SLI3] CHIP:0x01 SLST : 0x03"), 1);
  EXPECT_EQ(logCount("[SP] VXT CHIP 0x02 Firmware Download Complete."), 1);
  EXPECT_EQ(logCount("[SP] VXT CHIP 0x02 BBD Download Complete."), 1);
  EXPECT_EQ(logCount("SLOT:0x01 INITIAL SUCCESS"), 1);
  EXPECT_EQ(consoleLines(),
            (Strings{"[VXT] CHIP:0x00 Reset for FW triggered.", "VXT_DS_DEV_RESET RCVD",
                     "[SP] VXT CHIP 0x00 Channel Configuration Complete.", "[VXT] CHIP:0x01 Reset for FW triggered.",
                     "VXT_DS_DEV_RESET RCVD", "[SP] VXT CHIP 0x01 Channel Configuration Complete.",
                     "[VXT] CHIP:0x02 Reset for FW triggered.", "VXT_DS_DEV_RESET RCVD",
                     "[SP] VXT CHIP 0x02 Channel Configuration Complete.", "SLOT:0x01 INITIAL SUCCESS"}));

  // Chip 1's commands after the firmware: version, SLST, the BBD blocks
  // (tag, then instance, then channel; 0x1200 only fills the cadence),
  // then per channel PCM, line, signalling and error events.
  auto c = cmds(1);
  ASSERT_EQ(c.size(), 2u + 20 + 12 + 1 + 4 + 4 * 5 + 4 * 6 + 4);
  EXPECT_EQ(c[0], "R 6/7/6 C0 L0");
  EXPECT_EQ(c[1], "R 6/7/14 C0 L0");
  const BbdQuery coef = heldBlock(0x1001);
  ASSERT_EQ(coef.length, 264u);
  for (int ch = 0; ch < 4; ch++) {
    for (int p = 0; p < 5; p++) {
      const std::string& s = c[2 + 5 * static_cast<size_t>(ch) + static_cast<size_t>(p)];
      char want[40];
      snprintf(want, sizeof want, "W 1/0/13 C%d L%d : ", ch, p < 4 ? 56 : 48);
      EXPECT_EQ(s.substr(0, strlen(want)), want);
      // Word 1: address, count, first data word of the piece.
      const uint32_t addr = ChipBe16(coef.payload) + 27u * static_cast<uint32_t>(p);
      const uint32_t w1 = (addr & 0x7FF) << 21 | (p < 4 ? 27u : 22u) << 16 | ChipBe16(coef.payload + 2 + 54 * p);
      char w[12];
      snprintf(w, sizeof w, "%08X", w1);
      EXPECT_EQ(s.substr(strlen(want), 8), w);
    }
  }
  const std::vector<std::pair<uint16_t, const char*>> singles = {{0x1003, "W 1/0/5 C%d L20 : "},
                                                                  {0x1005, "W 1/0/4 C%d L24 : "},
                                                                  {0x1006, "W 1/0/29 C%d L12 : "}};
  for (size_t t = 0; t < singles.size(); t++) {
    const BbdQuery q = heldBlock(singles[t].first);
    for (int ch = 0; ch < 4; ch++) {
      char want[160];
      int n = snprintf(want, sizeof want, singles[t].second, ch);
      for (uint32_t i = 0; i < q.length / 4; i++)
        n += snprintf(want + n, sizeof want - static_cast<size_t>(n), i ? " %08X" : "%08X", ChipBe32(q.payload + 4 * i));
      EXPECT_EQ(c[22 + 4 * t + static_cast<size_t>(ch)], want);
    }
  }
  EXPECT_EQ(c[34], "W 6/0/0 C0 L4 : 89010000");
  EXPECT_EQ(c[35], "W 6/0/1 C0 L12 : B0001818 00000000 00000000");  // 8 + 16
  EXPECT_EQ(c[38], "W 6/0/1 C3 L12 : B0001B1B 00000000 00000000");
  EXPECT_EQ(VxtChips[1].pcmChan[7][1], 0xB0001F1Fu);  // no Smart SLIC: kept, not sent
  EXPECT_EQ(std::vector<std::string>(c.begin() + 39, c.begin() + 44),
            (Strings{"W 1/0/7 C0 L4 : 00020000", "W 6/1/7 C0 L4 : 00000000",
                     "W 6/1/5 C0 L20 : C0000000 001E012C 00500320 001E0050 01F403E8", "W 6/6/12 C0 L4 : D81C2000",
                     "W 6/2/4 C0 L4 : 98000000"}));
  EXPECT_EQ(c[59], "W 6/2/2 C0 L4 : 30000000");
  EXPECT_EQ(std::vector<std::string>(c.end() - 4, c.end()),
            (Strings{"W 6/7/28 C0 L4 : 00000307", "W 6/7/28 C1 L4 : 00000307", "W 6/7/28 C2 L4 : 00000307",
                     "W 6/7/28 C3 L4 : 00000307"}));
  // The cadence block filled the templates of the channels it reached.
  const BbdQuery cad = heldBlock(0x1200);
  EXPECT_EQ(VxtChips[1].line[2].ringCadence[0], VxtHdr(1, 0, 6, 2, 8));
  EXPECT_EQ(VxtChips[1].line[2].ringCadence[2], ChipBe32(cad.payload + 8));
  EXPECT_EQ(VxtChips[1].line[5].ringCadence[2], 0u);
  EXPECT_EQ(VxtLineModeOf(1, 3), 2);
}

TEST_F(VxtInit, TheTwentyPortCardStartsTwoChips) {
  SlotCardType[kSlot] = CARD_40SLI_20;
  ASSERT_EQ(init(0, 8), 1);
  EXPECT_EQ(chip(0).fwLoads, 1);
  EXPECT_EQ(chip(1).fwLoads, 1);
  EXPECT_TRUE(chip(2).log.empty());
  EXPECT_EQ(chip(2).resets, 0);
  // Chip 1's channels follow chip 0's 16: time slots from 8 + 16.
  auto c = cmds(1);
  auto at = std::find(c.begin(), c.end(), "W 6/0/1 C0 L12 : A0001818 00000000 00000000");
  EXPECT_NE(at, c.end());
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const std::string& s) { return s.rfind("W 6/7/28 ", 0) == 0; }), 8);
}

// Each failure: its line, result 2, the chips before it configured and the
// ones after it untouched.
TEST_F(VxtInit, EachFailureEndsTheCardStartAtItsChip) {
  struct Case {
    const char* name;
    std::function<void(VxtModel&)> knob;
    std::vector<const char*> lines;
  };
  // Commands of chip 1 before a step (8 channels, all Smart SLICs present):
  // version 1, SLST 1, BBD 64, PCM 1 + 8, line 5 per channel, signalling 6.
  const std::vector<Case> cases = {
      {"absent", [](VxtModel& m) { m.ffffReads = -1; }, {"[SP] VXT CHIP 0x01 RegRead Error."}},
      {"host", [](VxtModel& m) { m.hostCfgZero = true; }, {"[VXT] CHIP:0x01 HOST is not Ready. HOST_CFG Read:0x00"}},
      {"boot ready", [](VxtModel& m) { m.readyEvents = 0; }, {"[SP] VXT CHIP 0x01 Boot Ready Event Timeout."}},
      {"reset", [](VxtModel& m) { m.resetSilent = true; }, {"[SP] VXT CHIP 0x01 Device Reset Timeout."}},
      {"firmware",
       [](VxtModel& m) {
         m.inboxHeldPolls = 1 << 20;
         m.inboxHeldRoom = 0;
       },
       {"VXT CHIP 1: not enough space in command inbox", "[SP] VXT CHIP 0x01 Firmware Download Error."}},
      {"fw ready", [](VxtModel& m) { m.readyEvents = 1; }, {"[SP] VXT CHIP 0x01 FW Ready Event Timeout."}},
      {"version", [](VxtModel& m) { m.replyNone = true; }, {"[SP] VXT CHIP 0x01 FW Version Read Error."}},
      {"slst",
       [](VxtModel& m) { m.absentAfterCommands = 2; },
       {"[SP] VXT CHIP 1 CmdRead Error. before BBD download", "[SP] VXT CHIP 0x01 BBD Download Error."}},
      {"coefficients",
       [](VxtModel& m) { m.absentAfterCommands = 3; },
       {"[SP] VXT CHIP 0x01 BBD Download Error."}},
      {"pcm", [](VxtModel& m) { m.absentAfterCommands = 74; }, {"CHIP 0x01 PCM Configuration Error."}},
      {"line", [](VxtModel& m) { m.absentAfterCommands = 75; }, {"CHIP 0x01 Line Init error"}},
      {"sig",
       [](VxtModel& m) { m.absentAfterCommands = 115; },
       {"CHIP:0x01 Ch:0x00 CIDS CTRL Set Error.", "CHIP 0x01 SIG Init error"}},
      {"events",
       [](VxtModel& m) { m.absentAfterCommands = 163; },
       {"[VXT] CHIP:0x01 Ch:0x00 General Error Event Enable Setting Error.",
        "CHIP 0x01 Error Event Enable Set Error."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    freshCard(k.name);
    ASSERT_EQ(bus.chipCount(0), 3u);
    k.knob(chip(1));
    EXPECT_EQ(init(), 2);
    for (const char* l : k.lines) EXPECT_EQ(logCount(l), 1) << l;
    EXPECT_EQ(logCount("INITIAL SUCCESS"), 0);
    EXPECT_EQ(VxtChips[0].flags & kVxtFlagConfigured, kVxtFlagConfigured);
    EXPECT_EQ(VxtChips[1].flags & kVxtFlagConfigured, 0u);
    EXPECT_TRUE(chip(2).log.empty());
    // A wait that ran out counted its 100 polls.
    if (std::string(k.name) == "boot ready") {
      EXPECT_EQ(VxtWaitCount[1], 100);
    }
  }
}

TEST_F(VxtInit, WithoutAnImageTheFirstChipFailsAndTheSlotIsPoweredAndReset) {
  VxtBbdImage = {nullptr, 0};
  const uint32_t seq = bus.lastSeq();
  chip(0).hostCfgZero = true;
  EXPECT_EQ(init(), 2);
  std::vector<std::pair<uint32_t, uint32_t>> w;
  for (const GwSimWrite& x : bus.writes(seq))
    if (x.addr >= 0x11C00815 && x.addr <= 0x11C0081C) w.push_back({x.addr, x.value});
  EXPECT_EQ(w, (std::vector<std::pair<uint32_t, uint32_t>>{{0x11C0081A, 0}, {0x11C00815, 0}, {0x11C00815, 0xFF}}));
  chip(0).hostCfgZero = false;
  EXPECT_EQ(init(), 2);
  EXPECT_EQ(logCount("VXT CHIP 0: no BBD image selected. BBD download not done."), 1);
  EXPECT_EQ(logCount("[SP] VXT CHIP 0x00 BBD Download Error."), 1);
  EXPECT_EQ(logCount("BBD Download Complete"), 0);
  EXPECT_TRUE(chip(1).log.empty());
  // A card type the driver does not serve is refused without a write.
  EXPECT_EQ(SliCardInit40sli(0, CARD_4SLU, 0, 0, 1000, 500, 300, 800), 2);
}

TEST_F(VxtInit, BbdBlockHandlersRefuseShortBlocksAndCopyNothingTooLong) {
  VxtChips[0].slstCmd[1] = 0x01;  // channels 0 and 1
  VxtLineTemplatesBuild(0, CARD_40SLI);
  struct Case {
    uint16_t tag;
    Bytes payload;
    int result;
    std::vector<std::string> sent;  // channel 0
  };
  const std::vector<Case> cases = {
      {0x1001, Bytes(5, 1), VXT_ERR_BBD_NO_WORDS, {}},
      {0x1001, Bytes(2, 1), VXT_ERR_BBD_NO_WORDS, {}},
      {0x1001, {0x00, 0x10, 0x12, 0x34, 0x56, 0x78, 0x9A}, 0, {"W 1/0/13 C0 L4 : 02011234"}},
      {0x1001, {0x00, 0x10, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 0, {"W 1/0/13 C0 L8 : 02021234 56789ABC"}},
      {0x1003, Bytes(19, 1), VXT_ERR_BBD_SHORT, {}},
      {0x1005, Bytes(23, 1), VXT_ERR_BBD_SHORT, {}},
      {0x1006, Bytes(11, 1), VXT_ERR_BBD_SHORT, {}},
      {0x1006, words({1, 2, 3, 4}), 0, {"W 1/0/29 C0 L12 : 00000001 00000002 00000003"}},
      {0x1002, {}, 0, {}},
      {0x1004, Bytes(4, 0), 0, {}},
      {0x1007, Bytes(4, 0), 0, {}},
      {0x1234, Bytes(4, 0), 0, {}},
      // a command list: module 6 entries sent as they are; one over 120
      // bytes skipped; one running past the block ends it
      {0x1010,
       [] {
         Bytes b = words({0x0602C304, 0x11111111});  // 6/6/3 channel 2, LENGTH 4
         Bytes big = words({0x0600C078});            // LENGTH 120
         big.resize(124, 0);
         b.insert(b.end(), big.begin(), big.end());
         Bytes c = words({0x0601C100});  // 6/6/1 LENGTH 0
         b.insert(b.end(), c.begin(), c.end());
         Bytes d = words({0x0600C008, 0x1});  // LENGTH 8 past the end
         b.insert(b.end(), d.begin(), d.end());
         return b;
       }(),
       0,
       {"W 6/6/3 C2 L4 : 11111111", "W 6/6/1 C1 L0"}},
      {0x1010, words({0x01002304, 0x1, 0x0602A304, 0x2}), 0, {}},  // module 1: the list ends
      // a cadence with another id is logged, not stored; too long ones neither
      {0x1200, words({0x01000708, 0x5, 0x6}), 0, {}},
      {0x1200, [] { Bytes b = words({0x01000678}); b.resize(124, 0); return b; }(), 0, {}},
      {0x1200, words({0x0100060C, 0x5, 0x6}), 0, {}},
      {0x1200, Bytes(3, 1), 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.tag) + " of " + std::to_string(k.payload.size()));
    BbdQuery q{kBbdDeviceVxt, k.tag, 0, 1, k.payload.data(), static_cast<uint32_t>(k.payload.size())};
    EXPECT_EQ(VxtBbdBlockLoad(0, 0, &q), k.result);
    EXPECT_EQ(cmds(0), k.sent);
  }
  EXPECT_EQ(VxtChips[0].line[0].ringCadence[2], 0u);
  EXPECT_EQ(logCount("VXT BBD ignoring non whitelisted block:"), 1);
  EXPECT_EQ(logCount("VXT BBD % 01000708"), 1);
  EXPECT_EQ(logCount("VXT BBD % 00000006"), 1);
  EXPECT_EQ(logCount("BBD block 0x1200 ignored"), 3);
  EXPECT_EQ(logCount("VXT CHIP 0 BBD command list: entry of 124 bytes skipped"), 1);
  EXPECT_EQ(logCount("VXT CHIP 0 BBD block 0x1003 too short: 19 bytes, 20 needed"), 1);
  EXPECT_EQ(logCount("BBD_VMMC_UTD_BLOCK was not supported."), 1);
  EXPECT_EQ(logCount("VXT CHIP 0 WARNING: unsupported block tag 0x1234"), 1);
  // The list handler's own result for a command of another module.
  const Bytes other = words({0x01002304, 0x1});
  BbdQuery list{kBbdDeviceVxt, 0x1010, 0, 1, other.data(), static_cast<uint32_t>(other.size())};
  EXPECT_EQ(VxtBbdTag1010(0, 0, &list), VXT_ERR_BBD_MODULE);

  // Whole downloads of synthetic images: a short block fails it, an image
  // without a VXT section fails the image check and sends nothing, one
  // whose VXT blocks are none the driver downloads fails after the SLST read.
  Bytes shortImg = image({{0x1003, Bytes(12, 0)}});
  VxtBbdImage = {shortImg.data(), static_cast<uint32_t>(shortImg.size())};
  EXPECT_EQ(VxtBbdDownload(0, CARD_40SLI), VXT_ERR_BBD_SHORT);
  Bytes dxtImg = image({{0x1003, Bytes(20, 0)}}, kBbdDeviceDxt);
  VxtBbdImage = {dxtImg.data(), static_cast<uint32_t>(dxtImg.size())};
  EXPECT_EQ(VxtBbdDownload(0, CARD_40SLI), VXT_ERR_BBD_IMAGE);
  EXPECT_EQ(logCount("VXT CHIP 0: BBD image check failed (261). BBD download not done."), 1);
  Bytes otherTags = image({{0x1234, Bytes(4, 0)}});
  VxtBbdImage = {otherTags.data(), static_cast<uint32_t>(otherTags.size())};
  EXPECT_EQ(VxtBbdDownload(0, CARD_40SLI), VXT_ERR_BBD_NONE);
  EXPECT_EQ(logCount("VXT CHIP 0: the BBD image holds no VXT coefficient block."), 1);
  auto c = cmds(0);
  EXPECT_EQ(c, (Strings{"R 6/7/14 C0 L0", "R 6/7/14 C0 L0"}));
}

// The selected image is checked whole before any byte of it, or the SLST
// read, goes to the chip: a cut or damaged image is refused with the
// check's code in its line, and the card start fails at chip 0.
TEST_F(VxtInit, ACutOrDamagedImageIsRefusedBeforeAnyByteIsSent) {
  const ChipImage& held = ChipImages[kImgVxtBbdKorUsa];
  const Bytes whole(held.data, held.data + held.size);
  // Where the 0x1005 block starts, from the held image's own layout.
  const uint32_t at1005 = static_cast<uint32_t>(heldBlock(0x1005).payload - held.data) - 8;
  Bytes cut(whole.begin(), whole.begin() + at1005 + 8 + 10);  // inside the 0x1005 block
  Bytes noEnd(whole.begin(), whole.end() - 8);                // the end block dropped
  Bytes badMagic = whole;
  badMagic[8] = '?';                                          // "?bbd"
  Bytes twoEnds = whole;
  twoEnds.insert(twoEnds.end(), whole.end() - 8, whole.end());
  struct {
    const char* name;
    const Bytes* img;
    int check;
  } cases[] = {{"cut in 0x1005", &cut, 265}, {"no end block", &noEnd, 263}, {"bad magic", &badMagic, 259},
               {"two end blocks", &twoEnds, 264}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    freshCard(k.name);
    ASSERT_EQ(bus.chipCount(0), 3u);
    chip(0).slst = 0x03;
    VxtBbdImage = {k.img->data(), static_cast<uint32_t>(k.img->size())};
    EXPECT_EQ(BbdImageCheck(VxtBbdImage, kBbdDeviceVxt), k.check);
    EXPECT_EQ(init(), 2);
    EXPECT_EQ(logCount("VXT CHIP 0: BBD image check failed (" + std::to_string(k.check) + ")"), 1);
    EXPECT_EQ(logCount("[SP] VXT CHIP 0x00 BBD Download Error."), 1);
    EXPECT_EQ(logCount("INITIAL SUCCESS"), 0);
    // The firmware version read is the chip's last command: no SLST read, no coefficient.
    ASSERT_FALSE(chip(0).commands.empty());
    EXPECT_EQ(chip(0).log.back(), "R 6/7/6 C0 L0");
    EXPECT_TRUE(chip(1).log.empty());
  }
  // The whole image goes through.
  VxtBbdImage = {whole.data(), static_cast<uint32_t>(whole.size())};
  EXPECT_EQ(init(), 1);
}

TEST_F(VxtInit, TheDispatchLayerSelectsTheImageAndGainsPerCountry) {
  VxtBbdImage = {nullptr, 0};
  SliDrvReset();
  EXPECT_EQ(VxtBbdImage.data, ChipImages[kImgVxtBbdKorUsa].data);
  EXPECT_EQ(logCount("40FXS BBD was set to"), 0);
  const int32_t* korTx = VxtGainTx;
  const int32_t* korRx = VxtGainRx;
  struct {
    uint16_t country;
    ChipImageId img;
    const char* line;
  } cases[] = {
      {82, kImgVxtBbdKorUsa, "40FXS BBD was set to KOR/USA"},   {1, kImgVxtBbdKorUsa, "40FXS BBD was set to KOR/USA"},
      {27, kImgVxtBbdSouthAfrica, "40FXS BBD was set to SOUTH AFRICA"}, {61, kImgVxtBbdAus, "40FXS BBD was set to AUS"},
      {44, kImgVxtBbdComplex, "40FXS BBD was set to COMPLEX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.country);
    const int before = logCount(c.line);
    SliBbdSelect(c.country);
    EXPECT_EQ(VxtBbdImage.data, ChipImages[c.img].data);
    EXPECT_EQ(VxtBbdImage.size, 400u);
    EXPECT_EQ(logCount(c.line), before + 1);
    const bool aus = c.country == 61;
    for (int l = 0; l < kVxtGainLevels; l++) {
      EXPECT_EQ(VxtGainTx[l] == korTx[l], !aus) << l;
      EXPECT_EQ(VxtGainRx[l] == korRx[l], !aus) << l;
    }
    // The gain set of a port follows the selection.
    SliGainSet(kSlot, 20, 0, 0);
    EXPECT_EQ(VxtChips[1].line[4].gainRec.txGain, VxtGainTx[0]);
  }
  EXPECT_EQ(logCount("4FXS BBD was set to COMPLEX"), 1);  // the 4-port card's too
}

// The poll timer on a real periodic timer set: after the card start it
// serves the chips' events; on a board with only 4-port cards it leaves
// the interrupt register alone.
TEST_F(VxtInit, ThePollTimerServesTheChipsOnlyWhileASlotHoldsThe40PortCard) {
  static char arg0[] = "/usr/bin/tolv_cards_tests";
  static char* argv[] = {arg0, nullptr};
  static SkWorld world(1, argv);  // one per process: a later one would do nothing
  (void)world;
  ASSERT_EQ(SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0), 1);
  SkPTmEntity* saved = TolvTimerSet;
  TolvTimerSet = skPTmOpen(skPTmUnit10MSEC, 10, 0, 0, -1, -1, 0);
  ASSERT_NE(TolvTimerSet, nullptr);
  ASSERT_EQ(init(), 1);
  SliDrvTimerStart();
  EXPECT_EQ(logCount("vxt_10ms_timer Attach OK. tmID("), 1);
  // Ticks of the timer set as the loop gives them, until `done` (at most 20).
  auto ticks = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 20 && !done(); i++) skPTmUnitTickHandle(TolvTimerSet->mSensorTimer);
    return done();
  };
  chip(1).injectEvent(ev(1, 2, 3, {10}));  // port 19 off-hook
  chip(1).injectEvent(ev(1, 2, 3, {7}));   // a pulse digit
  EXPECT_TRUE(ticks([&] { return chip(1).eventBytesWaiting() == 0; }));
  EXPECT_EQ(SliHookStateGet(kSlot, 19), 1);
  uint8_t d = 0;
  EXPECT_EQ(SliDigitGet(kSlot, 19, &d), 1);
  EXPECT_EQ(d, 7);
  // Only 4-port cards: the events stay in the chip.
  SlotCardType[kSlot] = CARD_4SLU;
  chip(1).injectEvent(ev(1, 2, 3, {11}));
  EXPECT_FALSE(ticks([] { return false; }));
  EXPECT_EQ(SliHookStateGet(kSlot, 19), 0);  // the slot is not a 40-port card any more
  EXPECT_EQ(VxtChips[1].status[3].hookState, 1);
  EXPECT_EQ(chip(1).eventBytesWaiting(), 8u);
  // A 20-port card in another slot: served again.
  SlotCardType[3] = CARD_40SLI_20;
  EXPECT_TRUE(ticks([&] { return VxtChips[1].status[3].hookState == 0; }));
  skPTmClose(TolvTimerSet);
  TolvTimerSet = saved;
  SkWorld::sClose();
}

}  // namespace

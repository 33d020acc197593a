#include "platform/GwSimChips.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/GwTestUtil.h"
#include "platform/GwSimBoard.h"

using namespace gwsim;

namespace {

// A chip that answers reads with its chip select in every byte and reports
// an interrupt while `pending` holds its bit.
int gMade = 0;
uint8_t gPending = 0;
struct EchoChip : GwSimChip {
  int slot, chip;
  EchoChip(int s, int c) : slot(s), chip(c) {}
  void transfer(bool read, uint8_t len, uint8_t* buf) override {
    if (read)
      for (int i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(0x10 * slot + chip);
  }
  uint8_t byteRead() override { return static_cast<uint8_t>(0x80 + slot); }
  bool interruptPending() override { return gPending >> chip & 1; }
};
std::unique_ptr<GwSimChip> makeEcho(int slot, int chip) {
  gMade++;
  return std::make_unique<EchoChip>(slot, chip);
}

struct SimChips : ::testing::Test {
  GwSimBoard b;
  void SetUp() override {
    b.attachTo("");
    b.open();
    b.map(kBoardBase, kWindowLen);
    for (auto k : {GwSimChipKind::Dxt, GwSimChipKind::Vxt, GwSimChipKind::Slac}) gwSimSetChipFactory(k, makeEcho);
    gMade = 0;
    gPending = 0;
  }
  void TearDown() override {
    for (auto k : {GwSimChipKind::Dxt, GwSimChipKind::Vxt, GwSimChipKind::Slac}) gwSimSetChipFactory(k, nullptr);
  }
  // A buffered read of `n` bytes as the engine's registers see it.
  std::vector<uint8_t> read(int slot, int chip, uint8_t n) {
    b.write8(kSpiBuf + 0x10 * slot + 1, static_cast<uint8_t>(chip));
    b.write8(kSpiBuf + 0x10 * slot + 3, 0xFF);
    b.write8(kSpiData + 0x100 * slot, 0xBE);
    b.write8(kSpiData + 0x100 * slot + 1, 0x12);
    b.write8(kSpiBuf + 0x10 * slot + 2, n);
    std::vector<uint8_t> v;
    for (int i = 0; i < n; i++) v.push_back(b.read8(kSpiData + 0x100 * slot + i));
    return v;
  }
};

TEST_F(SimChips, CardIdsAttachTheirChips) {
  struct {
    uint8_t id;
    int slot;
    size_t chips;
  } cases[] = {{0xF8, 1, 2}, {0xF9, 2, 1}, {5, 0, 3}, {4, 0, 3}, {5, 1, 0}, {0xFF, 0, 0}, {0xFB, 3, 0}};
  for (const auto& c : cases) {
    b.poke(kRegCardId + c.slot, c.id);
    EXPECT_EQ(b.chipCount(c.slot), c.chips) << std::hex << +c.id << " slot " << c.slot;
  }
}

// Hot plug: the chips follow the card-ID input while the board is in use.
TEST_F(SimChips, CardChangesAttachAndDetachWhileRunning) {
  b.poke(kRegCardId + 1, 0xF8);
  EXPECT_EQ(read(1, 1, 3), (std::vector<uint8_t>{0x11, 0x11, 0x11}));
  EXPECT_EQ(gMade, 2);
  b.poke(kRegCardId + 1, 0xFF);  // pulled
  EXPECT_EQ(read(1, 1, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(b.chipCount(1), 0u);
  b.poke(kRegCardId + 1, 0xF8);  // back in: new chips
  EXPECT_EQ(read(1, 0, 1), std::vector<uint8_t>{0x10});
  EXPECT_EQ(gMade, 4);
  b.poke(kRegCardId + 2, 0xF9);  // the SLAC on the byte engine
  b.write8(kSpiByte + 0x20, 0x5A);
  (void)b.read8(kSpiByte + 0x20);
  EXPECT_EQ(b.read8(kSpiByte + 0x22), 0x82);
}

TEST_F(SimChips, TransferLogAndDecoder) {
  b.poke(kRegCardId + 1, 0xF8);
  b.poke(kRegCardId + 2, 0xF9);
  b.clearSpiTransfers();
  b.write8(kSpiBuf + 0x11, 0);
  b.write8(kSpiBuf + 0x13, 0);
  for (uint8_t i = 0; i < 4; i++) b.write8(kSpiData + 0x100 + i, static_cast<uint8_t>(0x7E + i));
  b.write8(kSpiBuf + 0x12, 2);
  (void)read(1, 1, 2);
  b.write8(kSpiByte + 0x20, 0x81);
  (void)b.read8(kSpiByte + 0x20);
  std::vector<std::string> text;
  for (const auto& x : b.spiTransfers()) text.push_back(gwSimSpiText(x));
  EXPECT_EQ(text, (std::vector<std::string>{"S1C0 W 7E 7F 80 81", "S1C1 R BE 12 : 11 11", "S2 w 81", "S2 r 82"}));
}

TEST_F(SimChips, InterruptRegistersFollowTheChips) {
  b.poke(kRegCardId + 0, 5);
  b.poke(kRegCardId + 2, 0xF8);
  struct {
    uint8_t pending, irqKnob0, irqKnob2;
    uint8_t summary, lines2;
  } cases[] = {
      {0x0, 0, 0, 0xFF, 0xFF},
      {0x2, 0, 0, 0xF9, 0xFD},  // chip 1 of both cards: VXT bit 1, DXT slot bit 2
      {0x0, 0x4, 0, 0xFB, 0xFF},  // VXT chip 2 held low by the knob
      {0x0, 0, 0x1, 0xFB, 0xFE},  // DXT chip 0 of slot 2 by the knob
  };
  for (const auto& c : cases) {
    gPending = c.pending;
    b.setChipIrq(0, c.irqKnob0);
    b.setChipIrq(2, c.irqKnob2);
    EXPECT_EQ(b.read8(kRegIntSummary), c.summary) << +c.pending;
    EXPECT_EQ(b.read8(kRegIntLines + 2), c.lines2) << +c.pending;
  }
  b.poke(kRegIntSummary, 0x7F);  // the stored value still counts
  b.setChipIrq(0, 0);
  b.setChipIrq(2, 0);
  gPending = 0;
  EXPECT_EQ(b.read8(kRegIntSummary), 0x7F);
}

// The knobs live in the shared state: another process's board sees them.
TEST_F(SimChips, FaultKnobIsSharedAndSilencesTheChip) {
  gwtest::TempDir dir;
  std::string file = dir.file("board");
  ASSERT_TRUE(b.attachTo(file));
  b.open();
  b.map(kBoardBase, kWindowLen);
  GwSimBoard other;
  ASSERT_TRUE(other.attachTo(file));
  b.poke(kRegCardId + 3, 0xF8);
  other.setChipFault(3, 0x2);
  EXPECT_EQ(b.chipFault(3), 0x2);
  EXPECT_EQ(read(3, 1, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(read(3, 0, 1), std::vector<uint8_t>{0x30});
  other.setChipFault(3, 0);
  EXPECT_EQ(read(3, 1, 1), std::vector<uint8_t>{0x31});
}

}  // namespace

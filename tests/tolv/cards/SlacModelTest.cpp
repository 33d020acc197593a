#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TrkBoard.h"

using namespace trktest;

namespace {

struct Slac : TrkBoard {
  void SetUp() override {
    TrkBoard::SetUp();
    powerOn(1);
  }
  void send(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) Trk4SpiWrite(1, b);
  }
  std::vector<int> read(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; i++) v.push_back(Trk4SpiRead(1));
    return v;
  }
};

// Every record of the built-in tables and of the console's default set
// takes the length the chip gives its command, so the chip splits their
// stream as the driver sends it.
TEST_F(Slac, CommandLengthsFitTheBuiltInSets) {
  for (int id = kImgTrkCoef1And82; id <= kImgTrkCoefOther; id++) {
    auto table = reinterpret_cast<const TrkCoefSetImage*>(ChipImages[id].data);
    for (int s = 0; s < kTrkCoefSets; s++)
      for (const auto& r : table[s].rec) {
        if (r.length == 0) break;
        ASSERT_EQ(SlacModel::dataLength(r.command), r.length) << ChipImages[id].name << " set " << s;
      }
  }
  for (const auto& r : reinterpret_cast<const TrkCoefSetImage*>(TrkCoefDefaultSet)->rec) {
    if (r.length == 0) break;
    EXPECT_EQ(SlacModel::dataLength(r.command), r.length) << +r.command;
  }
  struct {
    uint8_t cmd;
    int len;
  } cases[] = {{0x04, 0}, {0x06, 0}, {0x0E, 0}, {0x40, 1}, {0x42, 1}, {0x44, 1}, {0x46, 1}, {0x4A, 1},
               {0x52, 1}, {0x54, 1}, {0x60, 1}, {0x70, 1}, {0x84, 15}, {0x88, 12}, {0x02, 0}};
  for (const auto& c : cases) EXPECT_EQ(SlacModel::dataLength(c.cmd), c.len) << +c.cmd;
}

// The chip model frames by the trunk driver's command set, not by the
// generator's tables: the set holds the driver's own registers and the
// console's default coefficient set, and both the generated tables and
// the model are held to it, command by command.
TEST_F(Slac, ModelFramesByTheDriversCommandSet) {
  const struct {
    uint8_t cmd;
    int len;
  } set[] = {{0x04, 0}, {0x06, 0}, {0x0E, 0}, {0x40, 1}, {0x42, 1}, {0x44, 1},  {0x46, 1},
             {0x4A, 1}, {0x52, 1}, {0x54, 1}, {0x60, 1}, {0x70, 1}, {0x80, 2},  {0x82, 2},
             {0x84, 15}, {0x88, 12}, {0x8A, 14}, {0x86, 14}, {0x96, 2}, {0xC8, 1}, {0x50, 1}};
  ASSERT_EQ(sizeof set / sizeof set[0], sizeof TrkSlacCommands / sizeof TrkSlacCommands[0]);
  for (const auto& c : set) EXPECT_EQ(TrkSlacDataLength(c.cmd), c.len) << std::hex << +c.cmd;
  // Every record of the console's default set is a command of the set.
  for (const auto& r : reinterpret_cast<const TrkCoefSetImage*>(TrkCoefDefaultSet)->rec) {
    if (r.length == 0) break;
    EXPECT_EQ(TrkSlacDataLength(r.command), r.length) << std::hex << +r.command;
  }
  // The model answers the set's length for every byte.
  for (int b = 0; b < 256; b++)
    EXPECT_EQ(SlacModel::dataLength(static_cast<uint8_t>(b)), b & 1 ? 0 : TrkSlacDataLength(static_cast<uint8_t>(b)))
        << std::hex << b;
  // The generated tables use only commands of the set, each with its length.
  for (int id = kImgTrkCoef1And82; id <= kImgTrkCoefOther; id++) {
    auto table = reinterpret_cast<const TrkCoefSetImage*>(ChipImages[id].data);
    for (int s = 0; s < kTrkCoefSets; s++)
      for (const auto& r : table[s].rec) {
        if (r.length == 0) break;
        ASSERT_EQ(TrkSlacDataLength(r.command), r.length) << ChipImages[id].name << " set " << s;
      }
  }
}

TEST_F(Slac, RegisterFileAddressedByTheChannelMask) {
  send({0x4A, 0x05, 0x8A});  // channels 0 and 2
  for (int i = 1; i <= 14; i++) Trk4SpiWrite(1, static_cast<uint8_t>(i));
  send({0x4A, 0x02, 0x8A});
  for (int i = 0; i < 14; i++) Trk4SpiWrite(1, 0xA0);
  send({0x4A, 0x04, 0x8B});
  std::vector<int> want;
  for (int i = 1; i <= 14; i++) want.push_back(i);
  EXPECT_EQ(read(14), want);
  EXPECT_EQ(read(1), std::vector<int>{0xFF});  // nothing more is due
  send({0x4B});
  EXPECT_EQ(read(1), std::vector<int>{0x04});
  EXPECT_EQ(slac(1).reg(1, 0x8A)[13], 0xA0);
  EXPECT_EQ(slac(1).reg(3, 0x8A)[0], 0x00);
  // A new command ends an answer still due; commands without data take none.
  send({0x4A, 0x01, 0x8B});
  EXPECT_EQ(read(2), (std::vector<int>{1, 2}));
  send({0x06, 0x0E, 0x4B});
  EXPECT_EQ(read(1), std::vector<int>{0x01});
  EXPECT_EQ(slac(1).activations(0), 1);
  EXPECT_EQ(slac(1).activations(2), 0);
  // No channel selected: writes go nowhere, reads float.
  send({0x4A, 0x00, 0x70, 0x33, 0x71});
  EXPECT_EQ(read(1), std::vector<int>{0xFF});
  send({0x4A, 0x01, 0x71});
  EXPECT_EQ(read(1), std::vector<int>{0x00});
}

TEST_F(Slac, ReadBacksOfIoDataAndStatus) {
  send({0x4A, 0x01, 0x54, 0xE4, 0x55});
  EXPECT_EQ(read(1), std::vector<int>{0x44});
  slac(1).ioStatus(0, 0x64);
  send({0x55});
  EXPECT_EQ(read(1), std::vector<int>{0x64});
  // I/O data: the written bits, bit 3 the polarity, bit 1 no loop current.
  struct {
    uint8_t written;
    bool polarity, current;
    int answer;
  } cases[] = {{0xFF, false, true, 0xF7}, {0xFB, false, true, 0xF1}, {0xFB, true, false, 0xFB},
               {0x0F, true, true, 0x0F},  {0x00, false, true, 0x00}, {0x00, false, false, 0x02}};
  for (const auto& c : cases) {
    bus.setPolarity(1, 0, c.polarity);
    bus.setLoopCurrent(1, 0, c.current);
    send({0x52, c.written, 0x53});
    EXPECT_EQ(read(1), std::vector<int>{c.answer}) << +c.written;
  }
}

TEST_F(Slac, MismatchKnobInvertsTheChosenReadBacks) {
  send({0x4A, 0x01, 0x40, 0x11});
  slac(1).mismatchAt(2, 2);
  std::vector<int> got;
  for (int i = 0; i < 4; i++) {
    send({0x41});
    got.push_back(Trk4SpiRead(1));
  }
  EXPECT_EQ(got, (std::vector<int>{0x11, 0xEE, 0xEE, 0x11}));
  slac(1).mismatchAt(0);
  send({0x41});
  EXPECT_EQ(read(1), std::vector<int>{0x11});
}

// Unpowered or held in reset the chip answers nothing and loses what it held;
// 0x04 resets the register file.
TEST_F(Slac, PowerResetAndResetCommand) {
  send({0x4A, 0x01, 0x70, 0x5A});
  bus.poke(gwsim::kRegSlotReset + 1, 0x00);
  send({0x71});
  EXPECT_EQ(read(1), std::vector<int>{0xFF});
  bus.poke(gwsim::kRegSlotReset + 1, 0xFF);
  send({0x4A, 0x01, 0x71});
  EXPECT_EQ(read(1), std::vector<int>{0x00});
  send({0x70, 0x5A});
  bus.poke(gwsim::kRegSlotPower + 1, 0xFF);
  send({0x4A, 0x01, 0x70, 0x22});
  bus.poke(gwsim::kRegSlotPower + 1, 0x00);
  send({0x71});
  EXPECT_EQ(read(1), std::vector<int>{0xFF});  // the select was lost too
  send({0x4A, 0x01, 0x71});
  EXPECT_EQ(read(1), std::vector<int>{0x00});
  send({0x70, 0x5A, 0x04, 0x4A, 0x01, 0x71});
  EXPECT_EQ(read(1), std::vector<int>{0x00});
  EXPECT_EQ(slac(1).resets(), 1);
  EXPECT_EQ(slac(1).reg(0, 0x52)[0], 0x04);  // relay released
}

// The model follows the card: another card ID detaches it, 0xF9 brings a
// fresh one; with no factory the blank chip answers zeros.
TEST_F(Slac, FollowsTheCardId) {
  send({0x4A, 0x01, 0x70, 0x5A});
  bus.poke(gwsim::kRegCardId + 1, 0xFF);
  EXPECT_EQ(bus.chipCount(1), 0u);
  EXPECT_EQ(SlacModel::at(1), nullptr);
  send({0x4B});
  EXPECT_EQ(read(1), std::vector<int>{0xFF});
  bus.poke(gwsim::kRegCardId + 1, 0xF9);
  send({0x4A, 0x01, 0x71});
  EXPECT_EQ(read(1), std::vector<int>{0x00});
  ASSERT_NE(SlacModel::at(1), nullptr);
  gwSimSetChipFactory(GwSimChipKind::Slac, nullptr);
  bus.poke(gwsim::kRegCardId + 1, 0xFF);
  bus.chipCount(1);
  bus.poke(gwsim::kRegCardId + 1, 0xF9);
  EXPECT_EQ(bus.chipCount(1), 1u);
  EXPECT_EQ(SlacModel::at(1), nullptr);
  send({0x4B});
  EXPECT_EQ(read(1), std::vector<int>{0x00});
}

}  // namespace

/*
 * Checks register access through two mapped windows of the board, and the alarm indication, power
 * cut and time switch code that writes through them. Each test puts a simulated bus under the
 * code, calls VaMemInit to open the windows, and then compares the bus's list of writes and the
 * log text with what is expected. Mappings and the bus pointer are global, so the fixture unmaps
 * before it changes the bus, both on the way in and on the way out. The bus can also be told to
 * refuse its open or one mapping.
 */
#include "control/VaMem.h"

#include <gtest/gtest.h>

#include <string>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "control/Tolv.h"
#include "control/Tsw.h"
#include "platform/GwBoardBus.h"
#include "platform/GwSimBoard.h"

namespace {

// A bus whose open or window mappings fail as a case asks.
struct FailingBus : GwSimBoard {
  bool failOpen = false;
  // The physical base whose mapping is to fail; 0 matches neither window, so both succeed.
  uint32_t failBase = 0;
  int open() override { return failOpen ? -1 : GwSimBoard::open(); }
  bool map(uint32_t phys, uint32_t len) override { return phys == failBase ? false : GwSimBoard::map(phys, len); }
};

struct VaMemFixture : ::testing::Test {
  gwtest::TempDir dir;
  gwtest::SavedLog log;
  FailingBus bus;
  void SetUp() override {
    bus.attachTo("");
    log.redirect(dir.file("log"), LOG_MAJ | LOG_MIN | LOG_DEB2 | ulog::FILE);
    VaMemUnmapForTest();
    gwSetBoardBus(&bus);
  }
  // The mapping is released while this bus is still the current one, as the bus is a member that
  // goes away with the fixture.
  void TearDown() override {
    VaMemUnmapForTest();
    gwSetBoardBus(nullptr);
    log.restore();
  }
  std::string logText() { return gwtest::readFile(dir.file("log")); }
  // The values written to one register, in order.
  std::vector<uint32_t> writesTo(uint32_t addr) {
    std::vector<uint32_t> v;
    for (const auto& w : bus.writes())
      if (w.addr == addr) v.push_back(w.value);
    return v;
  }
};

// The windows run from 0x11800000 to 0x1187FFFF and from 0x11C00000 to 0x11C7FFFF. The first and
// last address of each are tried along with their outside neighbours, which read as 0xFF.
TEST_F(VaMemFixture, WindowEdgesAndTheGap) {
  VaMemInit();
  bus.poke(0x11800000, 0x11);
  bus.poke(0x1187FFFF, 0x22);
  bus.poke(0x11C00000, 0x33);
  bus.poke(0x11C7FFFF, 0x44);
  struct {
    uint32_t addr;
    unsigned value;
  } reads[] = {
      {0x117FFFFF, 0xFF}, {0x11800000, 0x11}, {0x1187FFFF, 0x22}, {0x11880000, 0xFF}, {0x11BFFFFF, 0xFF},
      {0x11C00000, 0x33}, {0x11C7FFFF, 0x44}, {0x11C80000, 0xFF}, {0x00000000, 0xFF}, {0xFFFFFFFF, 0xFF},
  };
  for (const auto& r : reads) EXPECT_EQ(VaMemRead(r.addr), r.value) << std::hex << r.addr;
  // The sequence number moves with each write on the bus, so an unchanged number shows that
  // nothing was written.
  uint32_t before = bus.lastSeq();
  for (uint32_t a : {0x117FFFFFu, 0x11880000u, 0x11A00000u, 0x11BFFFFFu, 0x11C80000u}) VaMemWrite(a, 0x5A);
  EXPECT_EQ(bus.lastSeq(), before) << "writes outside the windows change nothing";
  VaMemWrite(0x1187FFFF, 0x66);
  EXPECT_EQ(bus.peek(0x1187FFFF), 0x66);
}

TEST_F(VaMemFixture, FailedOpenOrMappingLeavesTheWindowClosed) {
  struct {
    bool failOpen;
    uint32_t failBase;
    const char* line;
    bool tswOpen;
    bool boardOpen;
  } cases[] = {
      {true, 0, "VA Memory Open Error", false, false},
      {false, 0x11800000, "VA Memory mmap Error(0x11800000)", false, false},
      {false, 0x11C00000, "VA Memory mmap Error(0x11C00000)", true, false},
  };
  // The switch window is mapped first. If it fails, the board window stays closed too, while a
  // failure of the second leaves the first in use.
  for (const auto& c : cases) {
    VaMemUnmapForTest();
    bus.attachTo("");
    bus.failOpen = c.failOpen;
    bus.failBase = c.failBase;
    bus.poke(0x11800010, 0x01);
    bus.poke(0x11C00804, 0x0C);
    VaMemInit();
    EXPECT_NE(logText().find(c.line), std::string::npos) << c.line;
    EXPECT_EQ(VaMemRead(0x11800010), c.tswOpen ? 0x01u : 0xFFu) << c.line;
    EXPECT_EQ(VaMemRead(0x11C00804), c.boardOpen ? 0x0Cu : 0xFFu) << c.line;
    VaMemWrite(0x11C00860, 0x00);
    EXPECT_EQ(bus.peek(0x11C00860), 0x00) << c.line;
    // A register never written also peeks as 0, the same as the value sent, so the write list is
    // what shows that the write was dropped.
    EXPECT_TRUE(writesTo(0x11C00860).empty()) << "a closed window drops writes: " << c.line;
  }
}

TEST_F(VaMemFixture, AlarmIndicationIsWrittenFromTheShadow) {
  VaMemInit();
  AlarmLedShadow = 0xFF;
  AlarmLedFanOn();
  AlarmLedFanOff();
  AlarmLedFanOn();
  AlarmLedPwr1Off();
  AlarmLedPwr2Off();
  AlarmLedSpareOff();
  AlarmLedSpareOn();
  AlarmLedPwr2On();
  AlarmLedPwr1On();
  // Every call writes the whole shadow, even when no bit changes, as the first 0xFF shows. Fan is
  // bit 0, spare bit 1, power 1 bit 2 and power 2 bit 3: from 0xFF, power 1 off gives 0xFB, power
  // 2 off 0xF3 and spare off 0xF1.
  EXPECT_EQ(writesTo(kAlarmLedReg), (std::vector<uint32_t>{0xFF, 0xFE, 0xFF, 0xFB, 0xF3, 0xF1, 0xF3, 0xFB, 0xFF}));
}

TEST_F(VaMemFixture, PowerCutTurnsTheBoardOff) {
  VaMemInit();
  EXPECT_FALSE(bus.boardOff());
  PowerCut();
  EXPECT_TRUE(bus.boardOff());
  EXPECT_EQ(writesTo(kPowerCutReg), (std::vector<uint32_t>{0x00}));
}

// ---- the time switch

TEST_F(VaMemFixture, DisconnectAllWritesTheIdleSourceToSlots0To95) {
  VaMemInit();
  // Both functions must give the same 96 writes in rising slot order, one register per output
  // slot.
  for (auto fn : {&TSWInit, &TSWDisconnectAll}) {
    uint32_t before = bus.lastSeq();
    fn();
    auto w = bus.writes(before);
    ASSERT_EQ(w.size(), 96u);
    for (int t = 0; t < 96; t++) {
      EXPECT_EQ(w[t].addr, 0x11800000u + t);
      EXPECT_EQ(w[t].value, 0x5Fu);
    }
  }
  uint32_t before = bus.lastSeq();
  // 96 (0x60) is the first slot past the end; the refusal is logged and nothing reaches the bus.
  TSWConnect(96, 1);
  TSWDisconnect(200);
  EXPECT_EQ(bus.lastSeq(), before) << "output slots above 95 are refused";
  EXPECT_NE(logText().find("[TSWConnect] TS 0x60 out of range"), std::string::npos);
}

// Builds a time switch message with a 12-byte head: two flag bytes, the id at byte 10 and the type
// at byte 11. The other head bytes stay 0.
std::vector<uint8_t> tswMsg(uint8_t type, std::vector<uint8_t> payload) {
  std::vector<uint8_t> m(kTfiMsgHeadLen, 0);
  m[0] = TFI_MSG_FLAG;
  m[1] = TFI_SYS_FLAG;
  m[10] = TSW_MSG_ID;
  m[11] = type;
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

TEST_F(VaMemFixture, TswMessageConnectsAndDisconnectsPorts) {
  VaMemInit();
  // A 4-port card in slot 0: its time slots are two apart.
  for (int p = 0; p < 4; p++) MsgPortTsMap[p] = static_cast<uint8_t>(2 * p);
  MsgPortTsMap[0x7F] = 0x5E;
  struct {
    uint8_t type;
    std::vector<uint8_t> payload;
    int writeAddr;  // -1: nothing written
    uint32_t value;
    const char* line;
  } cases[] = {
      {1, {0, 1}, 0x11800000, 0x02, "[TSWConnect] TS 0x00 <- 0x02 Connect"},
      {1, {3, 2}, 0x11800006, 0x04, "[TSWConnect] TS 0x06 <- 0x04 Connect"},
      {0, {1}, 0x11800002, 0x5F, "[TSWDisconnect] TS 0x02 Disconnect"},
      {0, {0x7F}, 0x1180005E, 0x5F, "[TSWDisconnect] TS 0x5E Disconnect"},
      {1, {0, 0x80}, -1, 0, "TSW Port Error. Rx:00 Tx:80"},
      {1, {0x80, 0}, -1, 0, "TSW Port Error. Rx:80 Tx:00"},
      {1, {0xFF, 0xFF}, -1, 0, "TSW Port Error. Rx:FF Tx:FF"},
      {0, {0x80}, -1, 0, "TSW rxPort Error. 80"},
      {2, {0, 1}, -1, 0, "[TswMsgSrv] TSW Msg Rcv"},
      {1, {0}, -1, 0, "[TswMsgSrv] TSW Msg too short (13)"},
      {0, {}, -1, 0, "[TswMsgSrv] TSW Msg too short (12)"},
  };
  // Ports are turned into time slots through MsgPortTsMap, and the first port's slot picks the
  // register. For {3, 2}, port 3 maps to slot 6 and port 2 to slot 4, so 0x04 goes to 0x11800006.
  // Port 0x7F is still accepted and 0x80 is refused. A connect needs two payload bytes, so 13
  // bytes in all is too short.
  for (const auto& c : cases) {
    uint32_t before = bus.lastSeq();
    auto m = tswMsg(c.type, c.payload);
    TswMsgSrv(m.data(), static_cast<uint32_t>(m.size()));
    auto w = bus.writes(before);
    if (c.writeAddr < 0) {
      EXPECT_TRUE(w.empty()) << c.line;
    } else {
      ASSERT_EQ(w.size(), 1u) << c.line;
      EXPECT_EQ(w[0].addr, static_cast<uint32_t>(c.writeAddr)) << c.line;
      EXPECT_EQ(w[0].value, c.value) << c.line;
    }
    EXPECT_NE(logText().find(c.line), std::string::npos) << c.line;
  }
  // A null message of length 0 must return without being read.
  TswMsgSrv(nullptr, 0);
  for (int p = 0; p < 4; p++) MsgPortTsMap[p] = 0;
}

}  // namespace

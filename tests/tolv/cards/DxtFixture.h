// A 4-port FXS card (two DXT chip models) in slot 1 of a private simulated
// board (its SPI engines and register windows mapped), the virtual sleeper,
// the console lines and the log of a test.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CardCli.h"
#include "CardDrvOps.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "control/Tolv.h"
#include "control/VaMem.h"
#include "data/ChipImages.h"
#include "dxt.h"
#include "log/ULog.h"
#include "platform/GwBoardBus.h"
#include "platform/GwSimBoard.h"
#include "platform/GwSleep.h"
#include "sim/DxtModel.h"
#include "spi.h"

namespace dxttest {

inline std::vector<std::string>& lines() {
  static std::vector<std::string> v;
  return v;
}
inline void sink(char* line) { lines().push_back(line); }

struct Dxt : ::testing::Test {
  static constexpr uint8_t kSlot = 1;
  gwtest::TempDir dir;
  gwtest::SavedLog log;
  GwSimBoard bus;
  GwVirtualSleepScope sleep;
  void SetUp() override {
    bus.attachTo("");
    log.redirect(dir.file("log"), LOG_INFO | LOG_WARN | LOG_MIN | LOG_CRIT | LOG_DEB2 | ulog::FILE);
    gwSetBoardBus(&bus);
    DxtModelInstall();
    CardCliSetSink(sink);
    SpiUnmapForTest();
    SpiMemInit();
    VaMemUnmapForTest();
    VaMemInit();
    for (int s = 0; s < kTolvSlotCount; s++) SlotCardType[s] = 0xFF;
    SlotCardType[kSlot] = kDxtCardType;
    bus.poke(gwsim::kRegCardId + kSlot, kDxtCardType);
    ASSERT_EQ(bus.chipCount(kSlot), 2u);
    memset(DxtSlotState, 0, sizeof DxtSlotState);
    bus.clearSpiTransfers();
    lines().clear();
    SpiTrace = 0;
  }
  void TearDown() override {
    bus.poke(gwsim::kRegCardId + kSlot, 0xFF);
    bus.chipCount(kSlot);
    gwSimSetChipFactory(GwSimChipKind::Dxt, nullptr);
    for (int s = 0; s < kTolvSlotCount; s++) SlotCardType[s] = 0xFF;
    SpiUnmapForTest();
    VaMemUnmapForTest();
    CardCliSetSink(nullptr);
    gwSetBoardBus(nullptr);
    log.restore();
  }
  DxtModel& chip(int c) { return *DxtModelAt(kSlot, c); }
  // The SPI transfers since the last clear, as text ("S1C0 W 7E 14 ...").
  std::vector<std::string> xfers() {
    std::vector<std::string> v;
    for (const auto& x : bus.spiTransfers()) v.push_back(gwSimSpiText(x));
    return v;
  }
  std::string logText() { return gwtest::readFile(dir.file("log")); }
  int logCount(const std::string& what) { return gwtest::countOf(logText(), what); }
  // Both chips' commands since the last clear, and a clear of both.
  std::vector<std::string> cmds(int c) { return chip(c).cmdTexts(); }
  void clearCmds() {
    for (int c = 0; c < 2; c++) chip(c).cmds.clear();
    bus.clearSpiTransfers();
    lines().clear();
  }
};

}  // namespace dxttest

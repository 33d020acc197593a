// The 40-port FXS card on the simulated board for the VXT driver's tests:
// three VXT chip models behind slot 0's engine, the virtual sleeper, the
// console lines and the log of the test.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CardCli.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "control/Tolv.h"
#include "control/VaMem.h"
#include "platform/GwBoardBus.h"
#include "platform/GwSimBoard.h"
#include "platform/GwSleep.h"
#include "sim/VxtModel.h"
#include "spi.h"
#include "vxt_drv.h"

namespace vxttest {

inline std::vector<std::string>& consoleLines() {
  static std::vector<std::string> v;
  return v;
}
inline void consoleSink(char* line) { consoleLines().push_back(line); }

// An event message: header (class 9) with the channel byte and LENGTH, then the payload.
inline std::vector<uint32_t> ev(uint32_t module, uint32_t id, uint32_t chanByte, std::vector<uint32_t> payload = {}) {
  std::vector<uint32_t> m{9u << 24 | (chanByte & 0xFF) << 16 | module << 13 | id << 8 |
                          static_cast<uint32_t>(payload.size() * 4)};
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

struct VxtCard : ::testing::Test {
  gwtest::TempDir dir;
  gwtest::SavedLog savedLog;
  GwSimBoard bus;
  GwVirtualSleepScope sleep;
  std::string logPath;

  void SetUp() override {
    bus.attachTo("");
    logPath = dir.file("log");
    savedLog.redirect(logPath, LOG_INFO | LOG_MIN | LOG_CRIT | LOG_DEB2 | ulog::FILE);
    gwSetBoardBus(&bus);
    CardCliSetSink(consoleSink);
    VxtModelInstall();
    SpiUnmapForTest();
    SpiMemInit();
    VaMemUnmapForTest();
    VaMemInit();
    bus.poke(gwsim::kRegCardId, CARD_40SLI);
    ASSERT_EQ(bus.chipCount(0), 3u);
    memset(VxtChips, 0, sizeof VxtChips);
    for (uint8_t c = 0; c < kVxtChips; c++) {
      VxtLineModeTemplatesBuild(c, CARD_40SLI);
      VxtSigTemplatesBuild(c, CARD_40SLI);
      VxtChips[c].flags = kVxtFlagReady | kVxtFlagConfigured;
    }
    consoleLines().clear();
    bus.clearSpiTransfers();
  }
  void TearDown() override {
    bus.poke(gwsim::kRegCardId, CARD_NONE);
    bus.chipCount(0);
    gwSimSetChipFactory(GwSimChipKind::Vxt, nullptr);
    SpiUnmapForTest();
    VaMemUnmapForTest();
    CardCliSetSink(nullptr);
    gwSetBoardBus(nullptr);
    savedLog.restore();
    SlotCardTypeSetDefaults();
    memset(VxtChips, 0, sizeof VxtChips);
  }

  VxtModel& chip(int c) { return *VxtModel::at(c); }
  std::string logText() { return gwtest::readFile(logPath); }
  int logCount(const std::string& what) { return gwtest::countOf(logText(), what); }
  // The commands chip c received (decoded), and forgets them.
  std::vector<std::string> cmds(int c) {
    std::vector<std::string> v;
    for (const auto& l : chip(c).log)
      if (l.rfind("W ", 0) == 0 || l.rfind("R ", 0) == 0) v.push_back(l);
    chip(c).log.clear();
    return v;
  }
  // The register writes chip c received, and forgets the whole log.
  std::vector<std::string> regWrites(int c) {
    std::vector<std::string> v;
    for (const auto& l : chip(c).log)
      if (l.find(" <- ") != std::string::npos) v.push_back(l);
    chip(c).log.clear();
    return v;
  }
  // The buffered-engine transfers since the last call, as text.
  std::vector<std::string> xfers() {
    std::vector<std::string> v;
    for (const auto& x : bus.spiTransfers()) v.push_back(gwSimSpiText(x));
    bus.clearSpiTransfers();
    return v;
  }
};

}  // namespace vxttest

// A simulated board with trunk cards (the SLAC model) in slots 1 and 2,
// both SPI windows mapped, console lines collected and a virtual clock
// that notes where in the register writes each wait fell.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CardCli.h"
#include "CardDrv.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "control/Tolv.h"
#include "control/VaMem.h"
#include "log/ULog.h"
#include "platform/GwBoardBus.h"
#include "platform/GwSimBoard.h"
#include "platform/GwSleep.h"
#include "sim/SlacModel.h"
#include "spi.h"
#include "trk_card_api_4trk.h"

#include "control/CliCmd.h"  // the console's default coefficient set

namespace trktest {

inline std::vector<std::string> gLines;
inline void sink(char* line) { gLines.push_back(line); }

// Each wait, in µs, with the seq of the last register write before it.
struct MarkingSleeper : GwSleeper {
  GwSimBoard* bus = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> waits;  // (seq, us)
  void sleepUs(uint32_t us) override { waits.emplace_back(bus->lastSeq(), us); }
};

inline std::string hex2(unsigned v) {
  char t[12];
  snprintf(t, sizeof t, "%02X", v);
  return t;
}

struct TrkBoard : ::testing::Test {
  gwtest::TempDir dir;
  gwtest::SavedLog log;
  GwSimBoard bus;
  MarkingSleeper sleeper;

  void SetUp() override {
    bus.attachTo("");
    sleeper.bus = &bus;
    gwSetSleeper(&sleeper);
    log.redirect(dir.file("log"), LOG_INFO | LOG_MIN | LOG_MAJ | ulog::FILE);
    gwSetBoardBus(&bus);
    CardCliSetSink(sink);
    SlacModelInstall();
    SpiUnmapForTest();
    VaMemUnmapForTest();
    VaMemInit();
    SpiMemInit();
    for (int s = 1; s <= 2; s++) {
      bus.poke(gwsim::kRegCardId + s, 0xF9);
      SlotCardType[s] = 0xF9;
    }
    SpiTrace = 0;
    TrkChipEtcvalInit4trk();
    gLines.clear();
    bus.clearSpiTransfers();
  }
  void TearDown() override {
    for (int s = 0; s < kTolvSlotCount; s++) SlotCardType[s] = 0xFF;
    SpiTrace = 0;
    SpiUnmapForTest();
    VaMemUnmapForTest();
    gwSimSetChipFactory(GwSimChipKind::Slac, nullptr);
    CardCliSetSink(nullptr);
    gwSetBoardBus(nullptr);
    gwSetSleeper(nullptr);
    log.restore();
  }

  // The slot's SLAC (attached now if need be).
  SlacModel& slac(int slot) {
    bus.chipCount(slot);
    SlacModel* m = SlacModel::at(slot);
    EXPECT_NE(m, nullptr);
    return *m;
  }
  // Power on, reset released: what init_4trk leaves.
  void powerOn(int slot) {
    bus.poke(gwsim::kRegSlotPower + slot, 0x00);
    bus.poke(gwsim::kRegSlotReset + slot, 0xFF);
  }
  // The byte-engine traffic since the last clear, as "w 4A" / "r 01".
  std::vector<std::string> stream() {
    std::vector<std::string> v;
    for (const auto& x : bus.spiTransfers()) {
      if (x.op == GwSimSpiXfer::ByteWrite) v.push_back("w " + hex2(x.sent[0]));
      if (x.op == GwSimSpiXfer::ByteRead) v.push_back("r " + hex2(x.got[0]));
    }
    return v;
  }
  std::vector<std::string> writesOnly() {
    std::vector<std::string> v;
    for (const auto& s : stream())
      if (s[0] == 'w') v.push_back(s);
    return v;
  }
  std::string logText() { return gwtest::readFile(dir.file("log")); }
};

}  // namespace trktest

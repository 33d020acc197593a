// Placeholder chip images on the real board bus: never downloaded. The card
// starts ask before they touch their card and fail with a LOG_CRIT line
// naming the image; on the simulated board the placeholders are taken.
#include <gtest/gtest.h>

#include <string>

#include "BbdImage.h"
#include "CardCli.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "control/VaMem.h"
#include "data/ChipImages.h"
#include "dxt.h"
#include "log/ULog.h"
#include "platform/GwBoardBus.h"
#include "platform/GwSimBoard.h"
#include "platform/GwSleep.h"
#include "spi.h"
#include "trk_card_api_4trk.h"
#include "vxt_drv.h"

namespace {

// Stands for the real bus: every access goes to the simulated board it
// wraps (so nothing here opens /dev/mem), but it does not say it is the
// simulated one, as the /dev/mem back end does not.
struct RealBusStandIn : GwBoardBus {
  explicit RealBusStandIn(GwBoardBus& inner) : in(inner) {}
  const char* name() const override { return "devmem"; }
  bool simulated() const override { return !real; }
  int open() override { return in.open(); }
  bool map(uint32_t phys, uint32_t len) override { return in.map(phys, len); }
  void close() override { in.close(); }
  uint8_t read8(uint32_t phys) override { return in.read8(phys); }
  void write8(uint32_t phys, uint8_t value) override { in.write8(phys, value); }
  GwBoardBus& in;
  bool real = true;
};

struct ChipImageGuard : ::testing::Test {
  gwtest::TempDir dir;
  gwtest::SavedLog log;
  GwSimBoard sim;
  RealBusStandIn bus{sim};
  GwVirtualSleepScope sleep;
  void SetUp() override {
    sim.attachTo("");
    log.redirect(dir.file("log"), LOG_INFO | LOG_MIN | LOG_MAJ | LOG_CRIT | LOG_DEB2 | ulog::FILE);
    gwSetBoardBus(&bus);
    SpiUnmapForTest();
    SpiMemInit();
    VaMemUnmapForTest();
    VaMemInit();
    DxtBbdSelectDefault();
    SliDrvReset40sli();
    TrkChipEtcvalInit4trk();
    sim.clearSpiTransfers();
  }
  void TearDown() override {
    SpiUnmapForTest();
    VaMemUnmapForTest();
    VxtBbdImage = {nullptr, 0};
    gwSetBoardBus(nullptr);
    log.restore();
  }
  std::string logText() { return gwtest::readFile(dir.file("log")); }
  int refusals(const char* image) {
    return gwtest::countOf(logText(), std::string("Chip image ") + image +
                                          " is a placeholder, not the chip maker's data: it is not downloaded on "
                                          "the real board bus. Build with the real chip images (cmake "
                                          "-DGW_CHIP_IMAGES_SOURCE=FILE).");
  }
};

TEST(ChipImageAllowed, OnlyAPlaceholderOnTheRealBusIsRefused) {
  gwtest::TempDir dir;
  gwtest::SavedLog log;
  log.redirect(dir.file("log"), LOG_CRIT | ulog::FILE);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  const ChipImage real = {"VxtFwImage", ChipImageKind::VxtFirmware, bytes, 4, 0};
  struct {
    const ChipImage* img;
    bool simulatedBus;
    bool allowed;
  } cases[] = {{&ChipImages[kImgVxtFw], true, true},
               {&ChipImages[kImgVxtFw], false, false},
               {&ChipImages[kImgTrkCoef61], false, false},
               {&real, false, true},
               {&real, true, true}};
  for (const auto& c : cases)
    EXPECT_EQ(ChipImageAllowed(*c.img, c.simulatedBus), c.allowed) << c.img->name << " " << c.simulatedBus;
  const std::string text = gwtest::readFile(dir.file("log"));
  EXPECT_EQ(gwtest::countOf(text, "Chip image VxtFwImage is a placeholder"), 1) << text;
  EXPECT_EQ(gwtest::countOf(text, "Chip image TrkCoef61 is a placeholder"), 1) << text;
  EXPECT_EQ(gwtest::countOf(text, "GW_CHIP_IMAGES_SOURCE"), 2) << text;
  log.restore();
  // The held images are found by their bytes; other bytes are none of them.
  EXPECT_EQ(ChipImageOf(ChipImages[kImgDxtBbdAus].data), &ChipImages[kImgDxtBbdAus]);
  EXPECT_EQ(ChipImageOf(bytes), nullptr);
  EXPECT_EQ(ChipImageOf(nullptr), nullptr);
}

// On the real bus each card start fails before the card is touched: no
// register write, no SPI transfer, one LOG_CRIT line naming the image.
TEST_F(ChipImageGuard, CardStartsRefuseThePlaceholdersOnTheRealBus) {
  const uint32_t seq = sim.lastSeq();
  EXPECT_EQ(SliCardInit4sli(1, 1, 0), 2);
  EXPECT_EQ(refusals("DxtFwImageRev3"), 1) << logText();
  EXPECT_EQ(SliCardInit40sli(0, 5, 1, 0, 1000, 500, 300, 800), 2);
  EXPECT_EQ(refusals("VxtFwImage"), 1) << logText();
  EXPECT_EQ(init_4trk(2, 1, 0), 2);
  EXPECT_EQ(recovery_4trk(2, 1, 0), 2);
  set_trk_gain_level_4trk(2, 0, 1, 2, 3);
  EXPECT_EQ(refusals("TrkCoef1And82"), 3) << logText();
  EXPECT_EQ(sim.lastSeq(), seq) << "a register was written";
  EXPECT_TRUE(sim.spiTransfers().empty());
  EXPECT_EQ(gwtest::countOf(logText(), "init success"), 0);
  EXPECT_EQ(gwtest::countOf(logText(), "INITIAL SUCCESS"), 0);
  // A table of another country is named as the one refused.
  TrkCoefSelect4trk(61);
  EXPECT_EQ(init_4trk(2, 1, 0), 2);
  EXPECT_EQ(refusals("TrkCoef61"), 1) << logText();
}

// On the simulated board the same starts go ahead: they write to the board
// (no chip answers here, so they may fail later, but not for the images).
TEST_F(ChipImageGuard, TheSimulatedBoardTakesThePlaceholders) {
  bus.real = false;
  const uint32_t seq = sim.lastSeq();
  SliCardInit4sli(1, 1, 0);
  SliCardInit40sli(0, 5, 1, 0, 1000, 500, 300, 800);
  init_4trk(2, 1, 0);
  EXPECT_GT(sim.lastSeq(), seq);
  EXPECT_EQ(gwtest::countOf(logText(), "is a placeholder"), 0) << logText();
}

}  // namespace

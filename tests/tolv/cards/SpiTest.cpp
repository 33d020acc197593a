/*
 * Checks the SPI access layer from two sides at once: the register writes the simulated board
 * logged, and the transfers a recording chip model received. The fixture installs its own bus,
 * console sink and virtual clock, maps the window and hooks one model to all four slots. A test
 * takes bus.lastSeq() before the call and compares what was written after it, so earlier writes do
 * not count. Bounds, refusals, tracing, busy waits and failed mappings are each judged by these
 * records and the console lines.
 */
#include "spi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "CardCli.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "control/Tolv.h"
#include "log/ULog.h"
#include "platform/GwBoardBus.h"
#include "platform/GwSimBoard.h"
#include "platform/GwSleep.h"

namespace {

std::vector<std::string> gLines;
void sink(char* line) { gLines.push_back(line); }

// A chip model that records each transfer and answers reads with A0, A1, ...
struct Model : GwSimSpiModel {
  std::vector<std::string> seen;
  uint8_t nextByte = 0xA5;
  // The entry is formatted before the answer overwrites buf, so hdr shows the two bytes the driver
  // sent, not A0 A1.
  void bufferedTransfer(int slot, int chip, bool read, uint8_t len, uint8_t* buf) override {
    char t[64];
    snprintf(t, sizeof t, "%s s%d c%d len %d hdr %02X %02X", read ? "R" : "W", slot, chip, len, buf[0], buf[1]);
    seen.push_back(t);
    if (read)
      for (int i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(0xA0 + i);
  }
  void byteWrite(int slot, uint8_t v) override { seen.push_back("B" + std::to_string(slot) + "<-" + std::to_string(v)); }
  uint8_t byteRead(int slot) override {
    seen.push_back("B" + std::to_string(slot) + "->");
    return nextByte;
  }
};

struct FailingBus : GwSimBoard {
  bool failOpen = false, failMap = false;
  int open() override { return failOpen ? -1 : GwSimBoard::open(); }
  bool map(uint32_t phys, uint32_t len) override { return failMap ? false : GwSimBoard::map(phys, len); }
};

struct Spi : ::testing::Test {
  gwtest::TempDir dir;
  gwtest::SavedLog log;
  FailingBus bus;
  Model model;
  GwVirtualSleepScope sleep;
  // The bus must be installed and any old mapping dropped before SpiMemInit, which maps through
  // the current bus. gLines is cleared after it because a good mapping prints a line of its own.
  void SetUp() override {
    bus.attachTo("");
    log.redirect(dir.file("log"), LOG_MIN | ulog::FILE);
    gwSetBoardBus(&bus);
    CardCliSetSink(sink);
    SpiUnmapForTest();
    SpiMemInit();
    for (int s = 0; s < 4; s++) bus.setSpiModel(s, &model);
    gLines.clear();
    SpiTrace = 0;
  }
  // The bus and the model are members of the fixture, so the global pointers to them have to be
  // dropped before they are destroyed.
  void TearDown() override {
    for (int s = 0; s < 4; s++) bus.setSpiModel(s, nullptr);
    SpiUnmapForTest();
    CardCliSetSink(nullptr);
    gwSetBoardBus(nullptr);
    SpiTrace = 0;
    log.restore();
  }
  // The register writes since `seq` as "addr=value".
  std::vector<std::string> writesSince(uint32_t seq) {
    std::vector<std::string> v;
    for (const auto& w : bus.writes(seq)) {
      char t[32];
      snprintf(t, sizeof t, "%08X=%02X", w.addr, w.value);
      v.push_back(t);
    }
    return v;
  }
};

// A transfer of n bytes makes n + 4 writes: three setup registers, the data, and last the length
// register, which starts the engine and holds n - 2. For n = 4 that is 8 writes ending in 02, and
// 128 ends in 7E. Slot s has its registers at 0x11C00000 + 0x10 * s and its data at 0x11C00100 +
// 0x100 * s.
TEST_F(Spi, WriteFramesTheTransferAndStartsItWithTheLength) {
  struct {
    uint8_t slot, chip, len;
    std::vector<std::string> regs;  // control, chip select, direction, then the length
    uint32_t data;
  } cases[] = {
      {1, 0, 4, {"11C00010=00", "11C00011=00", "11C00013=00", "11C00012=02"}, 0x11C00200},
      {3, 1, 2, {"11C00030=00", "11C00031=01", "11C00033=00", "11C00032=00"}, 0x11C00400},
      {0, 2, 128, {"11C00000=00", "11C00001=02", "11C00003=00", "11C00002=7E"}, 0x11C00100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    uint8_t data[128];
    for (int i = 0; i < 128; i++) data[i] = static_cast<uint8_t>(i + 1);
    uint32_t seq = bus.lastSeq();
    model.seen.clear();
    SLI_SPI_WRITE(c.slot, c.chip, data, c.len);
    auto w = writesSince(seq);
    ASSERT_EQ(w.size(), 4u + c.len);
    EXPECT_EQ((std::vector<std::string>{w[0], w[1], w[2], w.back()}), c.regs);
    for (int i = 0; i < c.len; i++) {
      char t[32];
      snprintf(t, sizeof t, "%08X=%02X", c.data + i, i + 1);
      EXPECT_EQ(w[3 + i], t);
    }
    ASSERT_EQ(model.seen.size(), 1u);
    EXPECT_EQ(model.seen[0].substr(0, 1), "W");
  }
  EXPECT_TRUE(gLines.empty());
  // The engine is idle here, so the busy check must pass without a single sleep.
  EXPECT_TRUE(sleep.clock.sleeps().empty());
}

// Lengths run from 2 to 128. Chip 2 is taken on slot 0 by the test above but refused on slot 1,
// and chip 3 is refused on slot 0 as well.
TEST_F(Spi, WriteRefusesBadRequestsSilently) {
  struct {
    uint8_t slot, chip, len;
  } cases[] = {{4, 0, 4}, {1, 2, 4}, {0, 3, 4}, {0, 0, 129}, {0, 0, 1}, {0, 0, 0}, {2, 0, 255}};
  uint8_t data[255] = {};
  for (const auto& c : cases) {
    uint32_t seq = bus.lastSeq();
    SLI_SPI_WRITE(c.slot, c.chip, data, c.len);
    EXPECT_TRUE(writesSince(seq).empty()) << +c.slot << " " << +c.chip << " " << +c.len;
  }
  EXPECT_TRUE(gLines.empty());
  EXPECT_TRUE(model.seen.empty());
}

TEST_F(Spi, ReadRefusesBadRequestsWithItsLine) {
  struct {
    uint8_t slot, chip, hdrLen, outLen;
  } cases[] = {{0, 0, 1, 4}, {0, 0, 3, 4}, {0, 0, 2, 129}, {4, 0, 2, 4}, {2, 2, 2, 4}};
  const uint8_t hdr[3] = {1, 2, 3};
  for (const auto& c : cases) {
    uint8_t out[200];
    // The fill pattern shows that a refused read leaves the caller's buffer alone.
    memset(out, 0x5C, sizeof out);
    uint32_t seq = bus.lastSeq();
    gLines.clear();
    SLI_SPI_READ(c.slot, c.chip, hdr, c.hdrLen, out, c.outLen);
    EXPECT_TRUE(writesSince(seq).empty());
    EXPECT_EQ(gLines, std::vector<std::string>{"SPI BUFFER MAX EXEED OR DXT READ HEADER IS NOT 2 BYTES"});
    for (uint8_t b : out) ASSERT_EQ(b, 0x5C);
  }
}

TEST_F(Spi, ReadSendsTheHeaderAndCopiesTheAnswer) {
  const uint8_t hdr[2] = {0x12, 0x34};
  uint8_t out[128] = {};
  uint32_t seq = bus.lastSeq();
  SLI_SPI_READ(0, 2, hdr, 2, out, 128);
  // A read puts the two header bytes in the data window and starts with the full answer length,
  // 0x80 for 128, where a write of 128 starts with 7E.
  auto w = writesSince(seq);
  EXPECT_EQ(w, (std::vector<std::string>{"11C00000=00", "11C00001=02", "11C00003=FF", "11C00100=12", "11C00101=34",
                                         "11C00002=80"}));
  EXPECT_EQ(model.seen, std::vector<std::string>{"R s0 c2 len 128 hdr 12 34"});
  // The cast matters from i = 96 on, where 0xA0 + i passes 0xFF and wraps to 0x00.
  for (int i = 0; i < 128; i++) ASSERT_EQ(out[i], static_cast<uint8_t>(0xA0 + i));
}

TEST_F(Spi, TraceLines) {
  SpiTrace = 1;
  const uint8_t hdr[2] = {0x12, 0x34};
  uint8_t out[4];
  SLI_SPI_READ(1, 0, hdr, 2, out, 4);
  const uint8_t data[4] = {0x01, 0x02, 0xAB, 0xCD};
  SLI_SPI_WRITE(1, 0, data, 4);
  model.nextByte = 0xA5;
  Trk4SpiWrite(1, 0x5A);
  EXPECT_EQ(Trk4SpiRead(1), 0xA5);
  // The read line joins header and answer. The number in brackets on the write line is the value
  // of the length register, 4 - 2 = 02.
  EXPECT_EQ(gLines, (std::vector<std::string>{"SPI READ(S:1 C:0) : 12 34 A0 A1 A2 A3 ",
                                              "SPI WRITE(S:1 C:0) : 01 02 AB CD (02) ", "0x11C00050 <- 0x5A",
                                              "0x11C00050 -> 0xA5"}));
  SpiTrace = 0;
  gLines.clear();
  SLI_SPI_WRITE(1, 0, data, 4);
  Trk4SpiWrite(1, 0x5A);
  EXPECT_TRUE(gLines.empty());
}

TEST_F(Spi, ByteEngineReadRunsOneCycle) {
  uint32_t seq = bus.lastSeq();
  model.nextByte = 0x3C;
  Trk4SpiWrite(2, 0x81);
  EXPECT_EQ(Trk4SpiRead(2), 0x3C);
  // The model prints bytes in decimal, so 0x81 shows as 129. The read adds no register write to
  // the log.
  EXPECT_EQ(model.seen, (std::vector<std::string>{"B2<-129", "B2->"}));
  EXPECT_EQ(writesSince(seq), std::vector<std::string>{"11C00060=81"});
}

// A stuck engine: every wait gives up after 50 sleeps with its line, and
// the access goes ahead; a read waits twice.
TEST_F(Spi, BusyEngineWaitsAreBounded) {
  struct {
    const char* op;
    uint32_t status;
    uint32_t sleepUs;
    int waits;
    std::function<void()> run;
  } cases[] = {
      {"SLI_SPI_WRITE", 0x11C00014, 10, 1, [] { const uint8_t d[3] = {1, 2, 3}; SLI_SPI_WRITE(1, 0, d, 3); }},
      {"SLI_SPI_READ", 0x11C00014, 10, 2, [] { const uint8_t h[2] = {1, 2}; uint8_t o[2]; SLI_SPI_READ(1, 0, h, 2, o, 2); }},
      {"Trk4SpiWrite", 0x11C00051, 1, 1, [] { Trk4SpiWrite(1, 7); }},
      {"Trk4SpiRead", 0x11C00051, 1, 2, [] { (void)Trk4SpiRead(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    bus.poke(c.status, 0);  // the busy knob: the engine's status register
    gLines.clear();
    model.seen.clear();
    sleep.clock.clear();
    c.run();
    bus.poke(c.status, 1);
    // A read of either engine waits twice, which makes 2 * 50 = 100 sleeps; a write makes 50.
    EXPECT_EQ(sleep.clock.sleeps(), std::vector<uint32_t>(50 * c.waits, c.sleepUs));
    ASSERT_EQ(gLines.size(), static_cast<size_t>(c.waits));
    for (const auto& l : gLines)
      EXPECT_TRUE(std::regex_match(l, std::regex(std::string("SPI BUSY Check Timeout!\\. \\(") + c.op + ":[0-9]+\\)")))
          << l;
    EXPECT_EQ(model.seen.size(), 1u);  // the transfer still ran
  }
}

TEST_F(Spi, UnmappedWindowTouchesNothing) {
  SpiUnmapForTest();
  uint32_t seq = bus.lastSeq();
  const uint8_t d[4] = {1, 2, 3, 4};
  // The buffer starts at zero, so the 0xFF found below was put there by the refused read.
  uint8_t out[4] = {};
  SLI_SPI_WRITE(0, 0, d, 4);
  SLI_SPI_READ(0, 0, d, 2, out, 4);
  Trk4SpiWrite(0, 1);
  EXPECT_EQ(Trk4SpiRead(0), 0xFF);
  for (uint8_t b : out) EXPECT_EQ(b, 0xFF);
  EXPECT_TRUE(writesSince(seq).empty());
  EXPECT_TRUE(model.seen.empty());
  EXPECT_TRUE(gLines.empty());
}

TEST_F(Spi, InitOutcomes) {
  struct {
    bool failOpen, failMap;
    const char* logged;
    std::vector<std::string> lines;
  } cases[] = {
      {false, false, nullptr, {"SPI Memory Mapping Complete."}},
      {true, false, "SPI Memory Open Error", {}},
      {false, true, "SPI Memory mmap Error", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOpen ? "open" : c.failMap ? "map" : "ok");
    SpiUnmapForTest();
    bus.failOpen = c.failOpen;
    bus.failMap = c.failMap;
    gLines.clear();
    SpiMemInit();
    EXPECT_EQ(gLines, c.lines);
    // The log file is not emptied between cases. This works because the two error texts differ, so
    // an earlier case cannot satisfy a later search.
    std::string text = gwtest::readFile(dir.file("log"));
    if (c.logged) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    // Mapped or not shows in a trunk read.
    EXPECT_EQ(Trk4SpiRead(0) == 0xFF, c.logged != nullptr);
  }
}

}  // namespace

// The 4-port FXS card's 33,776-byte firmware download to a DXT chip model
// through the SPI layer and the simulated board (trace off), beside a
// memcpy of the same bytes, in one run. The download's cost is the board
// bus: each byte goes through the engine's transfer buffer, and every
// 64-byte piece has an inbox wait before and after it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "control/Tolv.h"
#include "control/VaMem.h"
#include "data/ChipImages.h"
#include "dxt.h"
#include "platform/GwBoardBus.h"
#include "platform/GwSimBoard.h"
#include "platform/GwSleep.h"
#include "sim/DxtModel.h"
#include "spi.h"

namespace {

constexpr uint8_t kSlot = 1;

struct Board {
  GwSimBoard bus;
  GwVirtualSleepScope sleep;
  Board() {
    bus.attachTo("");
    gwSetBoardBus(&bus);
    DxtModelInstall();
    SpiMemInit();
    VaMemInit();
    bus.poke(gwsim::kRegCardId + kSlot, kDxtCardType);
    bus.chipCount(kSlot);
    SpiTrace = 0;
  }
};

void FirmwareDownload_gw_dxt_spi(benchmark::State& state) {
  static Board board;
  const ChipImage& fw = ChipImages[kImgDxtFw];
  DxtModel* chip = DxtModelAt(kSlot, 0);
  if (!chip) {
    state.SkipWithError("no DXT model on the simulated board");
    return;
  }
  for (auto _ : state) {
    DXT_RegWrite(kSlot, 0, DXT_BOOT_CTRL, 3);
    int r = DXT_FwWrite(kSlot, 0, fw.data, fw.size);
    benchmark::DoNotOptimize(r);
    chip->bootWords.clear();
    board.bus.clearSpiTransfers();
  }
  if (chip->fwBytes() != fw.size) state.SkipWithError("the model did not count the whole image");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * fw.size);
}

void FirmwareDownload_memcpy(benchmark::State& state) {
  const ChipImage& fw = ChipImages[kImgDxtFw];
  std::vector<uint8_t> out(fw.size);
  for (auto _ : state) {
    memcpy(out.data(), fw.data, fw.size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * fw.size);
}

}  // namespace

BENCHMARK(FirmwareDownload_gw_dxt_spi)->Name("FirmwareDownload/gw-dxt-spi")->Unit(benchmark::kMicrosecond);
BENCHMARK(FirmwareDownload_memcpy)->Name("FirmwareDownload/memcpy")->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

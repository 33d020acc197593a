// The simulated board of the card drivers' fuzz targets: no log, no sleeps,
// the SPI window (and the register windows) mapped, the chip models of the
// card installed and attached to slot 0.
#pragma once
#include <cstdint>

#include "control/VaMem.h"
#include "log/ULog.h"
#include "platform/GwSimBoard.h"
#include "platform/GwSleep.h"
#include "spi.h"

inline void fuzzCardBoard(void (*installModels)(), uint8_t cardId) {
  struct NoSleep : GwSleeper {
    void sleepUs(uint32_t) override {}
  };
  static NoSleep noSleep;
  logLev = 0;
  gwSetSleeper(&noSleep);
  gwSetBoardBus(&gwSimBoard());
  installModels();
  SpiMemInit();
  VaMemInit();
  gwSimBoard().poke(gwsim::kRegCardId, cardId);
  gwSimBoard().chipCount(0);
}

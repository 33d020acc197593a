// The simulated board of the card drivers' fuzz targets: no log, no sleeps,
// the SPI window (and the register windows) mapped, the chip models of the
// card installed and attached to slot 0.
//
// Each input gets chips of its own: made when it starts (fuzzCardChipsNew)
// and gone with the board's SPI transfer log when it ends
// (fuzzCardChipsGone), so that an input starts from the chips' reset state
// and keeps no memory of the ones before it. What an input allocates is
// then freed within it, and libFuzzer's leak check runs after every input
// rather than turning itself off ("accumulates allocated memory in a
// global state").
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

// The card's chips on slot 0, made new.
inline void fuzzCardChipsNew(uint8_t cardId) {
  gwSimBoard().poke(gwsim::kRegCardId, 0xFF);  // no card: the chips go
  gwSimBoard().chipCount(0);
  gwSimBoard().poke(gwsim::kRegCardId, cardId);
  gwSimBoard().chipCount(0);
}

// The chips of slot 0 gone, with everything they were sent and the board's
// SPI transfer log (its storage stays for the next input).
inline void fuzzCardChipsGone() {
  gwSimBoard().poke(gwsim::kRegCardId, 0xFF);
  gwSimBoard().chipCount(0);
  gwSimBoard().clearSpiTransfers();
}

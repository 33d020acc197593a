#include "cards/sim/DxtModel.h"
#include "cards/sim/VxtModel.h"
#include "cards/sim/SlacModel.h"
#include "control/TolvMain.h"

int main(int argc, char** argv) {
  // The line chips of the simulated board (nothing on the board itself).
  DxtModelInstall();
  VxtModelInstall();
  SlacModelInstall();
  return ATolvMain::main(argc, argv);
}

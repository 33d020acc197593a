// Board bring-up of the line process: the module start.
#include <cstdio>

#include "cards/CardDrv.h"
#include "control/CliSrv.h"
#include "control/TolvBoard.h"
#include "control/TolvEnvMon.h"
#include "control/TolvMain.h"
#include "control/TolvMsg.h"
#include "control/Tsw.h"
#include "control/VaMem.h"
#include "log/CmFuncTrace.h"
#include "log/ULog.h"

// Register windows, the process defaults, the board versions, the time
// switch, card typing and the environment monitor's start.
void ModuleInit() {
  CM_FUNC_TRACE();
  CliSendLinef("TOLV Module Started.");
  ULOG(LOG_INFO, APP, "2014-11-25 15:54");
  VaMemInit();
  SpiMemInit();
  VarInit();
  SlotCardTypeSetDefaults();
  TolvLogLine(LOG_INFO, "Variables Init Complete.!!!!!!");
  TolvLogLine(LOG_INFO, "Reset Cause : 0x%02X", VaMemRead(0x11C00802));
  PcbVersion = static_cast<uint8_t>(VaMemRead(0x11C00800) & 0x0F);
  PldVersion = static_cast<uint8_t>(VaMemRead(0x11C00801) & 0x0F);
  TolvLogLine(LOG_INFO, "PCB Ver:0x%02X, PLD Ver:0x%02X", PcbVersion, PldVersion);
  TSWInit();
  TolvLogLine(LOG_INFO, "TSW Initial Complete.");
  LinePortCount = kLinePortCount;
  CardTypingInit();
  TempMonReset();
  FanInit();
  PowerAlarmLedUpdate();
  PowerMonReset();
}

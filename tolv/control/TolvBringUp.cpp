// Board bring-up of the line process.
#include "control/TolvMain.h"
#include "control/TolvMsg.h"
#include "log/CmFuncTrace.h"

// The defaults of the tables and values of the line process; the card
// typing, the services' defaults and the start-up timer chain join here.
void ModuleInit() {
  CM_FUNC_TRACE();
  TolvValuesSetDefaults();
  TolvMsgValuesSetDefaults();
  TolvTxQueuesReset();
  SlotCtlSetDefaults();
  SlotCardTypeSetDefaults();
  TsMapsSetDefaults();
  TolvTimerSetOpen();
}

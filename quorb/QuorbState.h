// Process-wide values of the utility process, written during start-up.
#pragma once

// Own system type: the system id the system map gave (SWC_mySysId), 0 when
// it gave none.
extern int g_MySystemType;

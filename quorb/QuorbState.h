// Process-wide values of the utility process, written during start-up or by
// the handlers named, never freed.
#pragma once

class SkPTmEntity;

// Own system type: the system id the system map gave (SWC_mySysId), 0 when
// it gave none.
extern int g_MySystemType;
// The runtime's link type of the own system type (cmUtilGetLinkType).
extern int g_MyLinkType;
// Board position worked out at start-up; -1 for a system type without one.
extern int g_MyPosition;
// Test mode: 1 once /tmp/PLOVEX.ini passed the trusted-file test at a
// start-up notification; never cleared.
extern int g_PlovexEnabled;
// Last inter-board link status reported by the IPC process: 1 up, 0 down.
extern int g_IpcLinkUp;
// The periodic timer set (unit SEC, room for 10 timers), opened at the first
// start-up notification and kept for the process.
extern SkPTmEntity* g_pTmEntity;

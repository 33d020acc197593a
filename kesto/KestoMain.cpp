// Kesto's start-up on the shared frame, its local blocks, its handler table
// and the work of the start-up notification.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kesto.h"
#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/USwc.h"
#include "messaging/CmUtil.h"
#include "messaging/CmUtilOam.h"
#include "world/SkSensor.h"

// Indexed by the KEST_BLK_ constants. An entry whose conn is null has no connection, and
// sendMsgtoBlk() and the link-status report both test for that before they send.
BlkTableEntry BlkTable[KEST_BLK_COUNT];
// The order must match the KEST_BLK_ indexes, since initSysBlkInfo() loads BlkTable from these
// names by position.
const char* const kKestBlkNames[KEST_BLK_COUNT] = {"AKESTO", "APMB",  "ACFGB", "ACALLB", "AQUORB",
                                                   "ATOLV",  "AMGIB", "ABRIB", "AVMAAB"};
// Both host names stay empty until the first start-up notification fills them through
// hostOfSystem().
char NpuHostName[32] = "";
char CmuHostName[32] = "";
CeMsgBuf* g_KestSendBuf = nullptr;
SkTmNode* g_KestTm = nullptr;
int32_t g_PlovexMode = 0;
// The timer set that holds back delayed test-mode messages. While it is null, kestoPlovexStep()
// loses a message it was meant to delay.
SkPTmEntity* g_pPLOVEXTmEntity = nullptr;

namespace {

constexpr int kSysIdNpu = 1;
constexpr int kSysIdCmu = 200;
const char* const kTimerFail = "Timer Initialize Fail";

SwcSysInfo gOwnSys;
SwcBlkInfo gOwnBlk;
int gStarted = 0;  // the start-up notification's one-time work is done

const BlkLoadTexts kLoadTexts = {
    LOG_WARN,
    "initSysBlkInfo]::uSwcGetSysInfo(%s) >> Error",
    "initSysBlkInfo::uSwcGetBlkInfo(%s) >> Error",
    "initSysBlkInfo::uSwcGetBlkInfo(%s) >> Error",
    0,
    nullptr,
};

// Each text is paired with the log level in front of it, so a level and its text must be moved
// together.
const BlkStateTexts kStateTexts = {
    LOG_MAJ,  "[ceEntityStateChanged] Conn is NULL",
    LOG_DEB2, kBlkStateChangedText,
    LOG_INFO, "[ceEntityStateChanged] %s Connected",
    LOG_DEB0, "[ceEntityStateChanged] Retry Request Connection",
    LOG_WARN, "[ceEntityStateChanged] %s Conn DESTROYED ",
    LOG_MAJ,  "[ceEntityStateChanged] Invalid CeConn State Changed [State = %d]",
};

const BlkRequestRule kRequestRule = {
    KEST_BLK_ACFGB, KEST_BLK_APMB, 1, LOG_WARN, "[cb_nfStartup] Request Connection Error (%s)",
};

// A system id of 0 leaves g_MySystemType at its earlier value, whereas the link type is worked out
// from the id even then. getLinkNum() later picks the link number by g_MySystemType.
void afterSwcInit() {
  if (SWC_mySysId != 0) g_MySystemType = SWC_mySysId;
  g_MyLinkType = cmUtilGetLinkType(SWC_mySysId);
}

// name of a system id into out (31 characters at most), logged.
void hostOfSystem(int sysId, char (&out)[32], const char* which) {
  std::memset(out, 0, sizeof(out));
  // The copy stops at 31 characters and the buffer was zeroed before, so a longer name is cut but
  // still terminated.
  std::strncpy(out, uSwcSysID2Name(sysId), sizeof(out) - 1);
  if (out[0] == '\0')
    ULOG(LOG_MAJ, APP, "[cb_nfStartup] %s name is blank", which);
  else
    ULOG(LOG_INFO, APP, "[cb_nfStartup] %s name is [%s]", which, out);
}

}  // namespace

// The table is handed to the program frame without a count, so the row of nulls has to stay last
// and new messages go above it.
CeMsgHandlerEntry g_KestMsgHandlerTable[] = {
    {"OAMS_rqHeartbeat", OAMS_rqHeartbeat, 1, cmUtilProcHeartbeat},
    {"OAMS_nfStartup", OAMS_nfStartup, 1, cb_nfStartup},
    {"OAMS_rqLogLevel", OAMS_rqLogLevel, 1, cmUtilProcRqLogLevel},
    {"OAMS_ctChgLogLev", OAMS_ctChgLogLev, 1, cmUtilProcChgLogLev},
    {"OAMS_rqSwVer", OAMS_rqSwVer, 1, procSwVer},
    {"OAMS_rqRequestReboot", OAMS_rqRequestReboot, 1, sendToSubBoard},
    {"OAMS_nfNpuRestart", OAMS_nfNpuRestart, 1, sendToSubBoard},
    {"OAMS_nfTimeChange", OAMS_nfTimeChange, 1, sendToSubBoard},
    {"OAMS_setLogLevel", OAMS_setLogLevel, 1, sendToSubBoard},
    {"OAMS_setServiceStatus", OAMS_setServiceStatus, 1, sendToSubBoard},
    {"IPCS_rqMsgRelay", IPCS_rqMsgRelay, 1, cb_rqIPCMsgRelay},
    {nullptr, 0, 1, nullptr},
};

// The initialiser is positional: texts, levels and callbacks must keep the order of the BlkProgram
// fields. procSwVer() answers from the swVer part, so the version is kept in this one place.
const BlkProgram kKestoProgram = {
    "AKESTO",
    {"@(#) 2.4.0.5", __DATE__ __TIME__, LOG_WARN, LOG_MAJ, "[procSwVer] Send Fail Dest %x", LOG_DEB2,
     "[procSwVer] Send (%s)(%s) Sucess Dest %x"},
    BlkTable,
    KEST_BLK_COUNT,
    "KESTO Main::uLogOpen() >> Log Open Fail\n",
    "KestoMain::uSwcInit() >> Error",
    "KestoMain >> (%s) START : entityID=(%08x), portNumber=(%d)",
    LOG_DEB0,
    "KestoMain::uSwcSetSysName() >> Success",
    LOG_WARN,
    "KestoMain::uSwcSetSysName() >> Fail ",
    "KestoMain::initSysBlkInfo() >> Error",
    "KestoMain::SkWorld::init() >> Error",
    "KestoMain::initEntity() >> Error",
    "KestoMain::CeEntity::registerMsgHandler() >> Error",
    afterSwcInit,
    nullptr,
    initSysBlkInfo,
    initEntity,
    kestoBeforeRegister,
    g_KestMsgHandlerTable,
    cbSigUsr1,
    cbSigUsr2,
};

int kestoMain(int argc, char** argv) {
  // Recorded first, so that a failed -Ver lands in AKESTO_FAIL.log too.
  cmUtilSetFailBlkName("AKESTO");
  return blkProgramMain(kKestoProgram, argc, argv);
}

int initSysBlkInfo() {
  return blkTableLoad(BlkTable, kKestBlkNames, KEST_BLK_COUNT, &gOwnSys, &gOwnBlk, kLoadTexts);
}

// Turns the entity pointer into the 1 or 0 that the other start-up steps return as well.
int initEntity() {
  return blkEntityInit(ceEntityStateChanged, ceEntityHandleUnknownMsg,
                       "initEntity::serverInitialize() >> Error [Host : localhost][Port : %d]",
                       "initEntity::serverInitialize() >> Error [Host: %s][Port : %d]") != nullptr;
}

int initTimer() {
  g_KestTm = skTmOpen(10, 10, 100, 1000);
  if (g_KestTm == nullptr) {
    ULOG(LOG_MAJ, APP, "[%s] skTmOpen() >> Fail", "initTimer");
    cmUtilInitFailLog(kTimerFail);
    return 0;
  }
  if (!kestoTimerInit()) {
    ULOG(LOG_MAJ, APP, "[%s] kestoTimerInit() >> Fail", "initTimer");
    cmUtilInitFailLog(kTimerFail);
    return 0;
  }
  return 1;
}

// Sets up the link data, then the timers, then the send buffer. The first failure returns 0 and
// leaves the later steps undone.
int kestoBeforeRegister() {
  if (!kestoDataInit()) {
    ULOG(LOG_CRIT, APP, "KestoMain::kestoDataInit() >> Fail");
    return 0;
  }
  if (!initTimer()) {
    ULOG(LOG_CRIT, APP, "KestoMain::initTimer() >> Fail");
    return 0;
  }
  // Allocated only when there is none yet, so a second call keeps the buffer already in use.
  if (g_KestSendBuf == nullptr) g_KestSendBuf = new CeMsgBuf();
  return 1;
}

void cb_nfStartup(CeMsg*, CeEntity* entity, CeConn*) {
  CM_FUNC_TRACE();
  if (entity == nullptr) entity = blkEntity();
  if (gStarted) {
    // A repeated notification only asks again for the blocks that have no
    // connection at all; the timers, the links and the test mode stay.
    blkTableRequestLower(entity, BlkTable, KEST_BLK_COUNT, kRequestRule);
    return;
  }
  // Set before the work, not after it: a later notification takes the short path above even if one
  // of the steps below only logged an error.
  gStarted = 1;
  // This failure ends the process, unlike that of the 100 ms timer set below, which is only
  // logged.
  if (skPTmOpen(skPTmUnit1MSEC, 10, 0, 0, -1, -1, 0) == nullptr) {
    ULOG(LOG_CRIT, APP, "[cb_nfStartup] skPTmOpen() >> Error");
    std::exit(1);
  }
  blkTableRequestLower(entity, BlkTable, KEST_BLK_COUNT, kRequestRule);
  hostOfSystem(kSysIdNpu, NpuHostName, "NPU");
  hostOfSystem(kSysIdCmu, CmuHostName, "CMU");
  kestoTcpInit();

  SkTmNode* table = skTmOpen(1, 1, 10, 100);
  // Decided once per process: a file that appears later does not switch the mode on. With the mode
  // on, its rates and delay are read again every second.
  if (kestoPlovexDecide()) {
    ULOG(LOG_INFO, APP, "[%s] PLOVEX mode Enable", "cb_nfStartup");
    g_PlovexMode = 1;
    // If the cycle cannot be started the mode stays on, but nothing here reads the file, so the
    // rates and the delay keep their initial 0 and kestoPlovexStep() lets messages through.
    if (table != nullptr && skTmCycle(table, 1, SK_TM_SEC, 0, 0, 0, nullptr, 0, cbCheckPlovexIni) < 0)
      ULOG(LOG_MAJ, APP, "[%s] Plovex ini check skTmCycle() error", "cb_nfStartup");
  } else {
    ULOG(LOG_INFO, APP, "[%s] PLOVEX mode Disable", "cb_nfStartup");
    g_PlovexMode = 0;
  }
  // Opened whether or not the mode is on. Delays count in its 100 ms ticks, so an IPC_DELAY of 25
  // holds a message for 2.5 seconds.
  g_pPLOVEXTmEntity = skPTmOpen(skPTmUnit100MSEC, 1000, 0, 0, -1, -1, 0);
  if (g_pPLOVEXTmEntity == nullptr) ULOG(LOG_MAJ, APP, "g_pPLOVEXTmEntity skPTmOpen Fail");
}

void ceEntityStateChanged(CeEntity* entity, CeConn* conn, int state) {
  int idx = blkTableStateChanged(entity, conn, state, BlkTable, KEST_BLK_COUNT, kStateTexts);
  // Only a new connection of a block found in the table goes on to the link report; a negative
  // index means there is no entry to send to.
  if (state != CeCONNECTED || idx < 0) return;
  // A block that has just connected learns the state of every link that
  // has a connection.
  for (int link = 0; link < KEST_MAX_LINK; link++) {
    // The link's own state value is sent as the status, so a link still in its handshake is
    // reported as KEST_LINK_TCP_UP. Links in other states are skipped. told_up is not touched
    // here; it follows only the reports sent to all blocks.
    uint8_t c = g_KestLinkInfo[link].connected;
    if (c == KEST_LINK_UP || c == KEST_LINK_TCP_UP) kestoUtilSendKestoLinkStatusToBlk(idx, c, link);
  }
}

void ceEntityHandleUnknownMsg(CeMsg* msg, CeEntity*, CeConn* conn) {
  blkLogUnknownMsg(LOG_DEB0, "<KestoMain::ceEntityHandleUnknownMsg()>", msg, conn);
}

void procSwVer(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  cmUtilReplySwVer(msg, entity, conn, kKestoProgram.swVer);
}

void cbSigUsr1(SkSensorSig*) {
  CM_FUNC_TRACE();
  kestoUtilPrintKestConfig();
  kestoUtilPrintKestLinkInfo();
}

// Does nothing but trace, yet it is worth keeping registered: the default action of SIGUSR2 would
// end the process.
void cbSigUsr2(SkSensorSig*) { CM_FUNC_TRACE(); }

// Start-up of the utility process on the shared frame: board identity,
// reboot marker, block table, entity, handler table, start-up notification
// with its timer set, version reply, state callback and signal callbacks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/HwI2c.h"
#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "messaging/CmUtil.h"
#include "messaging/CmUtilOam.h"
#include "platform/GwBoardBus.h"
#include "platform/GwCommand.h"
#include "platform/GwPath.h"
#include "platform/GwTrustedFile.h"
#include "program/BlkProgram.h"
#include "program/IpcMsg.h"
#include "quorb/GwCmd.h"
#include "quorb/Quorb.h"
#include "quorb/QuorbState.h"
#include "quorb/QuorbTemp.h"
#include "transport/SkPTm.h"
#include "world/SkSensor.h"

const char* const QuorbBlockNames[kQuorbBlkCount] = {"AQUORB", "APMB", "AKESTO", "ACFGB"};
BlkTableEntry BlkTable[kQuorbBlkCount];
const char* const QuorbSwVersion = "@(#) 2.4.0.5";
const char* const QuorbSwBuildStamp = __DATE__ __TIME__;

namespace {

const char kReqFail[] = "cb_nfStartup() >> Request Connection Error (%s)";

SwcSysInfo gOwnSys;
SwcBlkInfo gOwnBlk;

// A file the process honours as a marker or a switch: present, and passing
// the trusted-file test (no link in its place, owned by the process, not
// writable by group or others). A refused one is logged.
bool trustedMarker(const char* sysPath, const char* fn) {
  std::string why;
  int fd = gwOpenTrusted(gwPath(sysPath).c_str(), 022, &why);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != ENOENT) ULOG(LOG_MAJ, APP, "[%s] %s refused: %s", fn, sysPath, why.c_str());
  return false;
}

void setIdentity() {
  if (SWC_mySysId != 0) g_MySystemType = SWC_mySysId;
  g_MyLinkType = cmUtilGetLinkType(SWC_mySysId);
  gwBoardBackEndReport();  // the temperature supervision reaches the I2C devices
}

// Between the system name and the block records: board position, then the
// reboot marker. The marker is removed just before the reboot runs, so a
// board whose /tmp survives the reboot does not reboot at every start.
int positionAndMarker() {
  g_MyPosition = quorbPositionOf(g_MySystemType);
  if (trustedMarker("/tmp/need_reboot", "main")) {
    ::unlink(gwPath("/tmp/need_reboot").c_str());
    ULOG(LOG_INFO, APP, "[%s] system(reboot)", "main");
    GwCmdResult res;
    gwStatusRun({"reboot"}, GwLimit::Reboot, &res);
  }
  return 1;
}

CeMsgHandlerEntry QuorbMsgHandlerTable[] = {
    {"OAMS_rqHeartbeat", OAMS_rqHeartbeat, 1, cmUtilProcHeartbeat},
    {"OAMS_nfStartup", OAMS_nfStartup, 1, cb_nfStartup},
    {"OAMS_rqLogLevel", OAMS_rqLogLevel, 1, cmUtilProcRqLogLevel},
    {"OAMS_ctChgLogLev", OAMS_ctChgLogLev, 1, cmUtilProcChgLogLev},
    {"OAMS_rqSwVer", OAMS_rqSwVer, 1, procSwVer},
    {"IPCS_rqMsgRelay", IPCS_rqMsgRelay, 1, cb_rqIPCMsgRelay},
    {"IPCS_nfIpcStatus", IPCS_nfIpcStatus, 1, cb_nfIpcStatus},
    {"OAMS_rqGwUpgrade", OAMS_rqGwUpgrade, 1, cb_rqGwUpgrade},
    {"OAMS_rqLogBackup", OAMS_rqLogBackup, 1, cb_rqLogBackup},
    {nullptr, 0, 1, nullptr},
};

const BlkProgram kQuorbProgram = {
    "AQUORB",
    {QuorbSwVersion, QuorbSwBuildStamp, LOG_CRIT, LOG_CRIT, "[procSwVer] Send Fail Dest %x", LOG_DEB2,
     "[procSwVer] Send (%s)(%s) Sucess Dest %x"},
    BlkTable,
    kQuorbBlkCount,
    "QUORB Main::uLogOpen() >> Log Open Fail\n",
    "QuorbMain::uSwcInit() >> Error",
    "QuorbMain >> (%s) START : entityID=(%08x), portNumber=(%d)",
    LOG_MIN,
    "uSwcSetSysName Success",
    LOG_MIN,
    "uSwcSetSysName Fail ",
    "QuorbMain::initSysBlkInfo() >> Error",
    "QuorbMain >> SkWorld::init() Error",
    "QuorbMain >> initEntity() Error",
    "QuorbMain >> CeEntity::registerMsgHandler() Error",
    setIdentity,
    positionAndMarker,
    initSysBlkInfo,
    initEntity,
    nullptr,
    QuorbMsgHandlerTable,
    cbSigUsr1,
    cbSigUsr2,
};


}  // namespace

int quorbMain(int argc, char** argv) {
  // Failures of the command line land in AQUORB_FAIL.log as well.
  cmUtilSetFailBlkName("AQUORB");
  HwI2cSetTexts(HwI2cTexts::Quorb);
  return blkProgramMain(kQuorbProgram, argc, argv);
}

int quorbPositionOf(int sysType) {
  switch (sysType) {
    case SYS_TYPE_NPU:
    case SYS_TYPE_GWU:
    case SYS_TYPE_NPU_ALL:
      return 0;
    case SYS_TYPE_ECU:
      return GetBoardPosition() + 4;
    case SYS_TYPE_PRU1:
    case SYS_TYPE_PRU2:
    case SYS_TYPE_VPU:
    case SYS_TYPE_VPU2:
      return GetBoardPosition();
    default:
      return -1;
  }
}

int initSysBlkInfo() {
  CM_FUNC_TRACE();
  return blkTableLoad(BlkTable, QuorbBlockNames, kQuorbBlkCount, &gOwnSys, &gOwnBlk, kBlkLoadTextsDefault);
}

int initEntity() {
  return blkEntityInit(ceEntityStateChanged, ceEntityHandleUnknownMsg,
                       "[initEntity] serverInitialize() Error [Host : localhost][Port : %d]",
                       "QuorbMain::initEntity >. serverInitialize() Error [Host: %s][Port : %d]") != nullptr;
}

void cb_nfStartup(CeMsg*, CeEntity* entity, CeConn*) {
  CM_FUNC_TRACE();
  if (entity == nullptr) entity = blkEntity();
  ULOG(LOG_DEB3, APP, "[cb_nfStartup] entity->entId=%d", entity ? static_cast<int>(entity->entId) : 0);
  // A repeated notification asks only for the blocks without a connection.
  BlkRequestRule rule{QUORB_BLK_APMB, QUORB_BLK_APMB, 0, LOG_CRIT, kReqFail};
  if (entity) blkTableRequestLower(entity, BlkTable, kQuorbBlkCount, rule);
  if (trustedMarker("/tmp/PLOVEX.ini", "cb_nfStartup")) {
    g_PlovexEnabled = 1;
    ULOG(LOG_INFO, APP, "[cb_nfStartup] PLOVEX Enabled");
  }
  tempSensorInfoDefaults(&g_TempSensorInfo);
  if (initTimer() == 0) {
    ULOG(LOG_CRIT, APP, "[cb_nfStartup] initTimer() Error");
    std::exit(1);
  }
}

int initTimer() {
  CM_FUNC_TRACE();
  // One timer set for the process: a repeated notification keeps it.
  if (g_pTmEntity == nullptr) {
    g_pTmEntity = skPTmOpen(skPTmUnitSEC, 10, 0, 0, -1, -1, 0);
    if (g_pTmEntity == nullptr) {
      ULOG(LOG_CRIT, APP, "[initTimer] skPTmOpen Error");
      std::exit(1);
    }
    ULOG(LOG_DEB0, APP, "[initTimer] skPTmOpen() SUCCESS");
  }
  return setTimer();
}

int setTimer() {
  CM_FUNC_TRACE();
  setTemperatureTimer();
  ULOG(LOG_DEB0, APP, "[setTimer] no USB check armed");
  return 1;
}

void procSwVer(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  CM_FUNC_TRACE();
  blkProcSwVer(msg, entity, conn);
}

void ceEntityStateChanged(CeEntity* entity, CeConn* conn, int state) {
  CM_FUNC_TRACE();
  ULOG(LOG_DEB3, APP, "[ceEntityStateChanged] entity->entId=%d", entity ? static_cast<int>(entity->entId) : 0);
  blkTableStateChanged(entity, conn, state, BlkTable, kQuorbBlkCount, kBlkStateTextsDefault);
}

void ceEntityHandleUnknownMsg(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  CM_FUNC_TRACE();
  ULOG(LOG_DEB3, APP, "[ceEntityHandleUnknownMsg] entity->entId=%d", entity ? static_cast<int>(entity->entId) : 0);
  if (msg == nullptr) {
    ULOG(LOG_CRIT, APP, "[%s] msg is NULL", "ceEntityHandleUnknownMsg");
    return;
  }
  blkLogUnknownMsg(LOG_DEB0, "<QuorbMain::ceEntityHandleUnknownMsg()>", msg, conn);
}

void cbSigUsr1(SkSensorSig* sensor) {
  CM_FUNC_TRACE();
  ULOG(LOG_DEB3, APP, "[cbSigUsr1] sensor->mSignal=%d", sensor ? static_cast<int>(sensor->mSigNo) : 0);
}

void cbSigUsr2(SkSensorSig* sensor) {
  CM_FUNC_TRACE();
  ULOG(LOG_DEB3, APP, "[cbSigUsr2] sensor->mSignal=%d", sensor ? static_cast<int>(sensor->mSigNo) : 0);
}

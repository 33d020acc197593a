// The frame of the line process: its block table, handler table, start-up
// notification, state callback, version reply, relay handler and the
// senders towards the local blocks.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "control/Tolv.h"
#include "control/TolvBoard.h"
#include "control/TolvMain.h"
#include "control/TolvMsg.h"
#include "control/TolvTickStats.h"
#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "messaging/CmUtil.h"
#include "messaging/CmUtilOam.h"
#include "platform/GwBoardBus.h"
#include "program/BlkProgram.h"
#include "program/IpcMsg.h"
#include "transport/SkPTm.h"
#include "world/SkSensor.h"

// Sets up the line process and connects it to its neighbour blocks. blkProgramMain gets
// kTolvProgram and the handler table, and incoming messages go to the handlers by id. The first
// start-up notification opens the timer set, asks for the block connections, initialises the
// modules and attaches the timers that carry the start-up on. BlkTable is shared by all of this:
// the state callback is given it, and the senders take their connection from it. The names must
// stand in the order of the TOLV_BLK_ indexes.
const char* const TolvBlockNames[kTolvBlkCount] = {"ATOLV", "ACFGB", "ACALLB", "ADSPB", "APMB"};
// A null `conn` means that the block is not connected, so a sender has to test it at each use.
BlkTableEntry BlkTable[kTolvBlkCount];
const char* const TolvSwVersion = "@(#) 2.4.0.5";
const char* const TolvSwBuildStamp = __DATE__ __TIME__;
int MyLinkType = 0;
// 1 after a link-up status, 0 after a link-down status and at the first start-up notification.
uint8_t IpcReadyFlag = 0;

namespace {

const char kReqFail[] = "[cb_nfStartup] Request Connection Error (%s)";

SwcSysInfo gOwnSys;
SwcBlkInfo gOwnBlk;
SkPTmEntity* gStartupTimerSet = nullptr;  // the 1 ms set of the start-up notification
bool gStarted = false;                    // the first start-up notification has run

// After the log opens: the link type, and which board back end this build drives.
void setLinkType() {
  MyLinkType = cmUtilGetLinkType(SWC_mySysId);
  gwBoardBackEndReport();
  TolvTickStatsInit();
}

// The entries are matched by position, so one added or left out shifts those after it. The nullptr
// entries are hooks this program does not use.
const BlkProgram kTolvProgram = {
    "ATOLV",
    {TolvSwVersion, TolvSwBuildStamp, LOG_CRIT, LOG_CRIT, "[procSwVer] Send Fail Dest %x", LOG_DEB2,
     "[procSwVer] Send (%s)(%s) Sucess Dest %x"},
    BlkTable,
    kTolvBlkCount,
    "%s Main::uLogOpen() >> Log Open Fail\n",
    "%s main::uSwcInit() >> Error",
    "TolvMain >> (%s) START : entityID=(%08x), portNumber=(%d)",
    LOG_MIN,
    "uSwcSetSysName Success",
    LOG_MIN,
    "uSwcSetSysName Fail ",
    "AtolvMain::initSysBlkInfo() >> Error",
    "TolvMain >> SkWorld::init() Error",
    "TolvMain >> initEntity() Error",
    nullptr,
    setLinkType,
    nullptr,
    initSysBlkInfo,
    initEntity,
    nullptr,
    TolvMsgHandlerTable,
    cbSigUsr1,
    cbSigUsr2,
};

}  // namespace

// The row with the null name ends the table, since no count is passed along with it. New handlers
// go above it.
CeMsgHandlerEntry TolvMsgHandlerTable[] = {
    {"OAMS_rqHeartbeat", OAMS_rqHeartbeat, 1, cmUtilProcHeartbeat},
    {"OAMS_nfStartup", OAMS_nfStartup, 1, cb_nfStartup},
    {"OAMS_rqLogLevel", OAMS_rqLogLevel, 1, cmUtilProcRqLogLevel},
    {"OAMS_ctChgLogLev", OAMS_ctChgLogLev, 1, cmUtilProcChgLogLev},
    {"OAMS_rqSwVer", OAMS_rqSwVer, 1, procSwVer},
    {"IPCS_rqMsgRelay", IPCS_rqMsgRelay, 1, cb_rqMsgRelay},
    {"TOLV_rqMsg_FromAPISB", TOLV_rqMsg_FromAPISB, 1, cb_APISMsgRx},
    {"TOLV_rqMsg", TOLV_rqMsg, 1, cb_rqTOLVMsgRx},
    {nullptr, 0, 1, nullptr},
};

int ATolvMain::main(int argc, char** argv) { return blkProgramMain(kTolvProgram, argc, argv); }

int initSysBlkInfo() {
  CM_FUNC_TRACE();
  return blkTableLoad(BlkTable, TolvBlockNames, kTolvBlkCount, &gOwnSys, &gOwnBlk, kBlkLoadTextsDefault);
}

// Turns the entity pointer into 1 or 0.
int initEntity() {
  return blkEntityInit(ceEntityStateChanged, ATolvMain::ceEntityHandleUnknownMsg,
                       "[initEntity] serverInitialize() Error [Host : localhost][Port : %d]",
                       "TolvMain::initEntity >. serverInitialize() Error [Host: %s][Port : %d]") != nullptr;
}

void ceEntityStateChanged(CeEntity* entity, CeConn* conn, int state) {
  blkTableStateChanged(entity, conn, state, BlkTable, kTolvBlkCount, kBlkStateTextsDefault);
}

void ATolvMain::ceEntityHandleUnknownMsg(CeMsg* msg, CeEntity*, CeConn* conn) {
  blkLogUnknownMsg(LOG_DEB0, "<AtolvMain::ceEntityHandleUnknownMsg()>", msg, conn);
}

// May arrive more than once. Each call asks for connections, while the part after the `first` test
// is done in the first call alone.
void cb_nfStartup(CeMsg*, CeEntity* entity, CeConn*) {
  CM_FUNC_TRACE();
  // A repeated notification only asks again for the blocks that have no
  // connection; timer sets and bring-up run once.
  bool first = !gStarted;
  if (first) {
    // The process exits without this timer set, before any connection is requested.
    gStartupTimerSet = skPTmOpen(skPTmUnit1MSEC, 10, 0, 0, -1, -1, 0);
    if (gStartupTimerSet == nullptr) {
      ULOG(LOG_CRIT, APP, "[cb_nfStartup] skPTmOpen Error");
      std::exit(1);
    }
    IpcReadyFlag = 0;
  }
  // The notification may come without an entity; the block's own one then makes the requests.
  if (entity == nullptr) entity = blkEntity();
  blkTableRequestLoopback(entity, BlkTable, LOG_CRIT, kReqFail);
  // The range starts at ACFGB and so leaves out ATOLV, the process's own row at index 0.
  BlkRequestRule rule{TOLV_BLK_ACFGB, TOLV_BLK_APMB, 0, LOG_CRIT, kReqFail};
  blkTableRequestLower(entity, BlkTable, kTolvBlkCount, rule);
  // A repeat stops here; going on would initialise the modules again and attach both timers a
  // second time.
  if (!first) return;
  gStarted = true;
  ModuleInit();
  // The start-up chain: the wait for the local blocks (which goes on to
  // the link check and the services) and the environment monitor.
  if (TolvTimerSet == nullptr) return;
  int id = skPTmSet(TolvTimerSet, 100, 0, nullptr, nullptr, 0, cbWaitBlkConnected, nullptr);
  // skPTmSet gives 0 on failure. The environment monitor is then not attached either, as this
  // return comes before it.
  if (id == 0) {
    ULOG(LOG_CRIT, APP, "skPTmSet() FAIL. cbWaitBlkConnected Attach Fail.");
    return;
  }
  ULOG(LOG_DEB2, APP, "cbWaitBlkConnected Attach OK. tmID(%d)", id);
  id = skPTmSet(TolvTimerSet, 100, 0, nullptr, nullptr, 0, TOLVBase1000msTimer, nullptr);
  if (id == 0)
    ULOG(LOG_CRIT, APP, "skPTmSet() FAIL. TOLVBase1000msTimer Attach Fail.");
  else
    ULOG(LOG_DEB2, APP, "TOLVBase1000msTimer Attach OK. skPTmSet OK. tmID(%d)", id);
}

void procSwVer(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  CM_FUNC_TRACE();
  blkProcSwVer(msg, entity, conn);
}

// TolvTimerEnter and TolvTimerLeave must stay paired, so the error path logs and falls through and
// does not return early.
void cb_rqMsgRelay(CeMsg* msg, CeEntity*, CeConn* conn) {
  TolvTimerEnter("cb_rqIPCMsgRelay");
  {
    // The inner block ends the lifetime of its local objects before TolvTimerLeave is called.
    CM_FUNC_TRACE();
    // The relay header's fields are the IPC process's; the carried line
    // message is what the body holds after it. Only the own system's IPC
    // process relays to this block.
    if (msg == nullptr) {
      ULOG(LOG_MAJ, APP, "[%s] msg is NULL", "cb_rqIPCMsgRelay");
    } else if (TolvSenderCheck(conn, msg->head.msgId, TOLV_FROM_IPC, "cb_rqIPCMsgRelay")) {
      // Lives until the end of this branch, and so for the whole of the relay call below.
      TolvRxFrom from(conn);
      // A missing body is passed on with length 0, whatever the header says.
      TolvRelayMsgRx(reinterpret_cast<const uint8_t*>(msg->body), msg->body ? msg->head.bodyLen : 0);
    }
  }
  TolvTimerLeave();
}

void cb_nfIpcStatus(CeMsg* msg, CeEntity*, CeConn*) {
  CM_FUNC_TRACE();
  if (msg == nullptr) {
    ULOG(LOG_MAJ, APP, "[%s] msg is NULL", "cb_nfIpcStatus");
    return;
  }
  uint32_t status = 0;
  // A message without a readable status word leaves IpcReadyFlag unchanged, as does a status that
  // is neither up nor down.
  if (!ipcLinkStatusWord(msg, &status)) return;
  if (status == IPC_LINK_STS_UP) {
    ULOG(LOG_INFO, APP, "KESTOs are connected.");
    IpcReadyFlag = 1;
  } else if (status == IPC_LINK_STS_DOWN) {
    ULOG(LOG_INFO, APP, "Connection between KESTOs lost.");
    IpcReadyFlag = 0;
  }
}

void cbSigUsr1(SkSensorSig*) { CM_FUNC_TRACE(); }
// SIGUSR2 also writes the 10 ms tick's summary when its record is on.
void cbSigUsr2(SkSensorSig*) {
  CM_FUNC_TRACE();
  TolvTickStatsReport();
}

// Begins at ACFGB because the own row does not count. One missing connection is enough for 0.
int AllBlocksConnected() {
  for (int i = TOLV_BLK_ACFGB; i < kTolvBlkCount; i++)
    if (BlkTable[i].conn == nullptr) return 0;
  return 1;
}

// Returns 1 when the message was sent and 0 when a check or the send failed. The checks on index,
// body and length come before the connection is looked up.
int sendMsgtoBlk(uint32_t index, const void* body, int len, uint32_t msgId) {
  // The index is unsigned, so a negative number passed in becomes a very large one and is refused
  // here, before it can reach BlkTable.
  if (index >= static_cast<uint32_t>(kTolvBlkCount)) {
    ULOG(LOG_MAJ, APP, "[sendMsgtoBlk] Block ID is ERROR!!");
    return 0;
  }
  // A null body is allowed with length 0, for messages that consist of a header alone.
  if (body == nullptr && len != 0) {
    ULOG(LOG_DEB2, APP, "[sendMsgtoBlk] msg is null");
    return 0;
  }
  // A length of exactly kCeMsgBufBodyLen is still accepted.
  if (len < 0 || static_cast<uint32_t>(len) > kCeMsgBufBodyLen) {
    ULOG(LOG_MAJ, APP, "[sendMsgtoBlk] Message Length(%d) is ERROR : 0x%X", len, msgId);
    return 0;
  }
  CeConn* conn = BlkTable[index].conn;
  if (conn == nullptr) {
    ULOG(LOG_MAJ, APP, "[sendMsgtoBlk] Blk Conn(%d)is NULL", static_cast<int>(index));
    return 0;
  }
  // Cleared so that the failure text below cannot report an errno left from an earlier call.
  errno = 0;
  if (!blkSendMsg(conn, msgId, body, len)) {
    ULOG(LOG_MAJ, APP, "[sendMsgtoBlk] Message Send Fail : 0x%X, error(%s)", msgId, blkSendFailure(conn, errno));
    return 0;
  }
  ULOG(LOG_DEB2, APP, "[sendMsgtoBlk] Message Send SUCCESS : 0x%X", msgId);
  return 1;
}

// Wraps the body in a relay message addressed to `dst` and sends it over the given connection.
// Returns 1 or 0 like sendMsgtoBlk, but takes the connection from the caller and not from
// BlkTable.
int sendMsgtoExt(CeConn* conn, const void* body, int len, uint32_t msgId, uint32_t dst) {
  static const char kFn[] = "sendMsgtoExt";
  if (conn == nullptr) {
    ULOG(LOG_DEB2, APP, "[%s] connection is null", kFn);
    return 0;
  }
  if (body == nullptr && len != 0) {
    ULOG(LOG_DEB2, APP, "[%s] msg is null", kFn);
    return 0;
  }
  if (dst == 0) {
    ULOG(LOG_DEB2, APP, "[%s] dst is 0", kFn);
    return 0;
  }
  // One buffer serves all calls and is overwritten by the next, so two threads must not be in here
  // at the same time.
  static CeMsgBuf buf;
  // The length is checked by the build: a body it does not accept gives false, and nothing is
  // sent.
  if (!ipcBuildRelay(&buf, SWC_myEntId, conn->remoteEntId, dst, msgId, body, len)) {
    ULOG(LOG_DEB2, APP, "[%s] len(%d) error", kFn, len);
    return 0;
  }
  errno = 0;
  if (!conn->send(&buf, 0)) {
    ULOG(LOG_DEB2, APP, "[%s] send() error(%s)", kFn, blkSendFailure(conn, errno));
    return 0;
  }
  return 1;
}

// Does not go through sendMsgtoBlk: blkSendLongTimeProc gets the APMB connection as the table
// holds it at that moment, and its result is passed on.
int SendLongTimeProcToPlsmb(int flag) {
  CM_FUNC_TRACE();
  return blkSendLongTimeProc(BlkTable[TOLV_BLK_APMB].conn, flag);
}

#include "program/BlkProgram.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "log/UCfg.h"
#include "log/UFailReason.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/ULogCtl.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeMsg.h"
#include "platform/GwPath.h"
#include "platform/GwTerm.h"
#include "program/BlkListen.h"
#include "program/IpcMsg.h"
#include "world/SkWorld.h"

const char* const kBlkFailVersion = "Loading Version Infomation Fail";
const char* const kBlkFailLogOpen = "Log Open Fail";
const char* const kBlkFailSwcInit = "SWC Init Fail";
const char* const kBlkFailSysBlk = "Init System Block Infomation Fail";
const char* const kBlkFailEntity = "init Entity Fail";
const char* const kBlkFailRegister = "Register Message Handler Fail";
const char* const kBlkFailAuthMult = "Authentication Multiplier Refused";

namespace {

const BlkProgram* gProgram = nullptr;
char gProgName[64] = "";  // argv[0] without its folder, for standard error
int gInstance = -1;
CeEntity* gEntity = nullptr;

const char* orEmpty(const char* s) { return s ? s : ""; }

// An instance number: decimal digits only, 0..255.
int parseInstance(const char* text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 3) return -1;
  int v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
  }
  return v <= 255 ? v : -1;
}

int failWith(const char* reason) {
  if (reason) cmUtilInitFailLog(reason);
  return 1;
}

bool present(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// For whoever started the program, one line on standard error about a
// start-up that ends before the loop: the reason with what the step logged
// as its cause, the own system name, the map, the start-up files and
// folders that are not there (without them the log and the fail file hold
// nothing), the log file and the fail file.
void tellStartFail(const char* prog, const char* reason) {
  const BlkProgram& p = *gProgram;
  const std::string home = uCfgGetEnv("QD_HOME");
  std::vector<std::string> missing;
  auto need = [&](const std::string& path) {
    if (!present(path) && std::find(missing.begin(), missing.end(), path) == missing.end()) missing.push_back(path);
  };
  need(home + "/GW/config/QD_LOG_LEVEL.ini");
  const std::string map = present("SYS_INFO.ini") ? "./SYS_INFO.ini" : home + "/GW/config/SYS_INFO.ini";
  need(map);
  need(gwPath("/GW/config/SYS_INFO.ini"));
  const std::string failDir = gwPath("/GW/fail");
  need(gwPath("/GW/log"));
  need(failDir);
  const char* cause = uFailReason();
  std::string why = reason ? reason : *cause ? "" : "see its log";
  if (*cause) why += std::string(reason ? ": " : "") + cause;
  std::fprintf(stderr, "%s: %s %d did not start: %s (own system %s, system map %s)", prog, orEmpty(p.blkName),
               gInstance, why.c_str(), gwHostName(), map.c_str());
  for (size_t i = 0; i < missing.size(); i++) std::fprintf(stderr, "%s%s", i ? ", " : "; missing: ", missing[i].c_str());
  const std::string logFile = uLogFileName();
  if (!logFile.empty()) std::fprintf(stderr, "; log %s", logFile.c_str());
  const std::string failFile = failDir + "/" + orEmpty(p.blkName) + "_FAIL.log";
  if (reason ? present(failDir) : present(failFile)) std::fprintf(stderr, "; filed in %s", failFile.c_str());
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

// Ends the start-up: the line above, and the reason (when there is one) in
// the fail file.
int startFail(const char* prog, const char* reason) {
  tellStartFail(prog, reason);
  return reason ? failWith(reason) : 1;
}

void logCrit(const char* text) {
  if (text) ULOG(LOG_CRIT, APP, "%s", text);
}

}  // namespace

const BlkProgram* blkProgram() { return gProgram; }
int blkProgramInstance() { return gInstance; }
CeEntity* blkEntity() { return gEntity; }

int blkProgramMain(const BlkProgram& p, int argc, char** argv) {
  gProgram = &p;
  const char* prog = (argc > 0 && argv[0]) ? argv[0] : "";
  const char* slash = std::strrchr(prog, '/');
  std::snprintf(gProgName, sizeof gProgName, "%s", slash ? slash + 1 : prog);
  if (argc > 1 && argv[1] && std::strcmp(argv[1], "-Ver") == 0) {
    std::printf("%s\n%s\n", orEmpty(p.swVer.version), orEmpty(p.swVer.buildStamp));
    std::fflush(stdout);
    return failWith(kBlkFailVersion);
  }
  int inst = argc == 2 ? parseInstance(argv[1]) : -1;
  if (inst < 0) {
    std::printf("[Usage : %s <InstanceID>\n", prog);
    std::fflush(stdout);
    return 1;
  }
  gInstance = inst;
  cmUtilSetFailBlkName(p.blkName);
  blkTableClearConns(p.table, p.tableCount);

  uFailReasonClear();
  if (!uLogOpen(p.blkName, inst, nullptr)) {
    tellStartFail(prog, kBlkFailLogOpen);  // before the program's own last line
    std::printf(p.logOpenFail, p.blkName);
    std::fflush(stdout);
    return failWith(kBlkFailLogOpen);
  }
  uFailReasonClear();
  std::string multWhy;
  if (!ceAuthInitMultiplier(&multWhy)) {
    // Standard error gets the cause the check logged, the fail file the
    // reason with what is wrong.
    tellStartFail(prog, kBlkFailAuthMult);
    return failWith((std::string(kBlkFailAuthMult) + ": " + multWhy).c_str());
  }
  uFailReasonClear();
  if (!uSwcInit(p.blkName, inst)) {
    ULOG(LOG_CRIT, APP, p.swcInitFail, p.blkName);
    return startFail(prog, kBlkFailSwcInit);
  }
  ULOG(LOG_INFO, APP, p.startText, prog, SWC_myEntId, static_cast<int>(SWC_myPort));
  if (p.afterSwcInit) p.afterSwcInit();

  uFailReasonClear();
  int named = uSwcSetSysName();
  if (named == 1) {
    ULOG(p.sysNameOkLevel, APP, "%s", p.sysNameOk);
  } else {
    ULOG(p.sysNameFailLevel, APP, "%s", p.sysNameFail);
    if (named == SWC_LOAD_FATAL) return startFail(prog, kBlkFailSwcInit);
  }
  uFailReasonClear();
  if (p.afterSetSysName && !p.afterSetSysName()) return startFail(prog, nullptr);
  uFailReasonClear();

  if (p.initSysBlkInfo && !p.initSysBlkInfo()) {
    logCrit(p.sysBlkFail);
    return startFail(prog, kBlkFailSysBlk);
  }
  uFailReasonClear();
  new SkWorld(argc, argv);
  if (!SkWorld::init(1, 2050, 10, 2050, 10, 100, 0, 0, 0)) {
    logCrit(p.worldFail);
    return startFail(prog, nullptr);
  }
  uFailReasonClear();
  if (p.initEntity && !p.initEntity()) {
    logCrit(p.entityFail);
    return startFail(prog, kBlkFailEntity);
  }
  uFailReasonClear();
  if (p.beforeRegister && !p.beforeRegister()) return startFail(prog, nullptr);
  uFailReasonClear();
  if (p.handlers && gEntity && !gEntity->registerMsgHandler(p.handlers)) {
    logCrit(p.registerFail);
    return startFail(prog, kBlkFailRegister);
  }
  SkSensorSig usr1(p.sigUsr1, SIGUSR1, 0);
  SkSensorSig usr2(p.sigUsr2, SIGUSR2, 0);
  if (p.sigUsr1) SkWorld::sRegisterSig(&usr1);
  if (p.sigUsr2) SkWorld::sRegisterSig(&usr2);

  SkWorld::sMainLoop();
  SkWorld::sClose();
  uLogClose();
  return 0;
}

namespace {

// The block's two listeners ("localhost" and the own system name, on the
// own port), each opened in the listeners' one way (see BlkListen.h).
struct BlockListener {
  BlkListen listen{"", "", "block listener", "no block can connect", "the own port in the system map"};
  char prefix[200] = "";
  CeConn* conn = nullptr;
};
BlockListener gBlockListeners[2];

int tryBlockListener(BlkListen* l) {
  CeConn* c = static_cast<CeConn*>(l->user);
  // The first try is the one the entity made when it set the server up.
  if (c->state != CeLISTENING && (l->tries <= 1 || !c->serverEstablish())) {
    l->err = c->openErr;
    std::snprintf(l->why, sizeof l->why, "%s", c->openWhy);
    std::memcpy(&l->addr, &c->mLocStAddr, sizeof l->addr);
    return 0;
  }
  return 1;
}

// 1 when c could not bind because the process's own other listener holds
// the same address and port (a system map whose own name is localhost's
// address): no retry can ever open it.
int heldByOwnListener(const CeConn* c, const CeConn* other) {
  if (other == nullptr || other->state != CeLISTENING || c->openErr != EADDRINUSE || c->mIPvMode != kCeIPv4)
    return 0;
  return c->mLocAddr.sin_addr.s_addr == other->mLocAddr.sin_addr.s_addr && c->portNum == other->portNum;
}

}  // namespace

CeEntity* blkEntityInit(CeStateChangedFn stateCb, CeUnknownMsgFn unknownCb, const char* localhostFail,
                        const char* sysNameFail) {
  if (gEntity == nullptr)
    gEntity = new CeEntity(SWC_myEntId, static_cast<uint32_t>(SWC_mySysId), kBlkQueueLen, kBlkPoolTtl, kBlkBuffLen,
                           kBlkGrowSize);
  gEntity->stateChangedCb = stateCb;
  gEntity->unknownMsgCb = unknownCb;
  // A port another program holds first does not end the start-up: the
  // listener is told (with the holder's uid) and tried again until it
  // opens, while the program serves what it can.
  const char* hosts[2] = {"localhost", SWC_mySysName};
  for (int i = 0; i < 2; i++) {
    BlockListener& b = gBlockListeners[i];
    b.conn = gEntity->serverInitializeKept(hosts[i], SWC_myPort, SWC_IPvMode);
    const int port = static_cast<int>(SWC_myPort);
    if (b.conn == nullptr || (i == 1 && heldByOwnListener(b.conn, gBlockListeners[0].conn))) {
      if (i == 0)
        ULOG_REASON(LOG_CRIT, APP, localhostFail, port);
      else
        ULOG_REASON(LOG_CRIT, APP, sysNameFail, SWC_mySysName, port);
      return nullptr;
    }
    if (b.conn->state == CeLISTENING) continue;
    // The program's own failure text starts the line; the listener's report follows.
    char own[160];
    if (i == 0)
      std::snprintf(own, sizeof own, orEmpty(localhostFail), port);
    else
      std::snprintf(own, sizeof own, orEmpty(sysNameFail), SWC_mySysName, port);
    std::snprintf(b.prefix, sizeof b.prefix, "%s: ", own);
    b.listen.prog = gProgName;
    b.listen.prefix = b.prefix;
    // Once open, the line says so without the program's failure text.
    b.listen.openedPrefix = "[initEntity] ";
    b.listen.user = b.conn;
    b.listen.tryOpen = tryBlockListener;
    std::snprintf(b.listen.at, sizeof b.listen.at, "%s:%d", hosts[i], port);
    if (blkListenStart(&b.listen) == 0) return nullptr;
  }
  return gEntity;
}

int blkSendMsg(CeConn* conn, uint32_t msgId, const void* body, int len) {
  if (conn == nullptr || len < 0 || (body == nullptr && len != 0)) return 0;
  if (static_cast<uint32_t>(len) > kCeMsgBufBodyLen) return 0;
  static CeMsgBuf buf;
  std::memset(&buf.head, 0, sizeof(buf.head));
  buf.head.bodyLen = static_cast<uint32_t>(len);
  buf.head.msgId = msgId;
  buf.head.src = SWC_myEntId;
  buf.head.dest = conn->remoteEntId;
  if (len > 0) std::memcpy(buf.body, body, static_cast<size_t>(len));
  return conn->send(&buf, 0);
}

const char* blkSendFailure(const CeConn* conn, int err) {
  if (conn == nullptr) return "no connection";
  if (conn->state != CeCONNECTED) return "not connected";
  return err != 0 ? std::strerror(err) : "not sent";
}

int blkSendLongTimeProc(CeConn* conn, int flag, uint32_t infoLevel, uint32_t noConnLevel) {
  ULOG(infoLevel, APP, "[SendLongTimeProcToPlsmb] Flag[%d]", flag);
  // Sent around requests that other boards send as often as they like:
  // a process manager that is down gives its site's burst a minute.
  if (conn == nullptr) {
    ULOG_LIMIT(ULOG_SITE("long-time flags to a process manager not connected"), noConnLevel, APP,
               "[SendLongTimeProcToPlsmb] PLSMB Conn is NULL");
    return 0;
  }
  int32_t body = flag;
  if (!blkSendMsg(conn, OAMS_nfLongTimeProcessing, &body, sizeof(body))) {
    ULOG_LIMIT(ULOG_SITE("long-time flags not sent"), LOG_MAJ, APP,
               "[SendLongTimeProcToPlsmb] OAMS_nfLongTimeProcessing  Message Send Fail");
    return 0;
  }
  ULOG(infoLevel, APP, "[SendLongTimeProcToPlsmb] OAMS_nfLongTimeProcessing Message Send SUCCESS");
  return 1;
}

void blkProcSwVer(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  if (gProgram == nullptr) {
    cmUtilProcSwVer(msg, entity, conn);
    return;
  }
  cmUtilReplySwVer(msg, entity, conn, gProgram->swVer);
}

void blkLogUnknownMsg(uint32_t level, const char* prefix, const CeMsg* msg, const CeConn* conn) {
  if (msg == nullptr || !uLogOn(level, APP)) return;
  char peer[128] = "";
  uint32_t rEnt = conn ? conn->remoteEntId : 0;
  int rSys = conn ? static_cast<int>(conn->remoteSysId) : 0;
  int rBlk = static_cast<int>((rEnt >> 8) & 0xFFFF);
  if (conn) conn->peerAddrStr(peer, sizeof(peer));
  ULOG(level, APP,
       "%s Unknown Msg received [msgID = 0x%x][src = 0x%x][dest = 0x%x][param1 = %d][param2 = %d][bodyLen = %d]"
       "[peerSys = %s(%d)][peerBlk = %s(%d)][peerAddr = %s]",
       orEmpty(prefix), msg->head.msgId, msg->head.src, msg->head.dest, static_cast<int>(msg->head.param1),
       static_cast<int>(msg->head.param2), static_cast<int>(msg->head.bodyLen), uSwcSysID2Name(rSys), rSys,
       uSwcBlkID2Name(rBlk), rBlk, peer);
}

// Block IPC of the utility process: the link-status notice, the dispatch of
// messages relayed from other boards, and the senders towards the local
// blocks and, through the local IPC process, towards other boards.
#include <cerrno>
#include <cstring>

#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "program/BlkProgram.h"
#include "program/IpcMsg.h"
#include "quorb/Quorb.h"
#include "quorb/QuorbState.h"
#include "quorb/QuorbTemp.h"

namespace {

// Largest body the entity's buffer takes (the header comes out of it).
constexpr int kMaxBodyLen = static_cast<int>(kBlkBuffLen - kCeMsgHeadLen);

int blkIdOf(uint32_t entId) { return static_cast<int>((entId >> 8) & 0xFFFF); }

// A relayed upgrade or backup request must come from the configuration
// block: the relay source has CFGB's (the gateway-level block) or ACFGB's
// block number. A refusal counts on the connection it came on.
bool relayFromCfgb(const KestoMsgHead& head, CeConn* conn) {
  int blk = blkIdOf(head.src);
  if (blk == BlkTable[QUORB_BLK_ACFGB].info.blkId) return true;
  SwcBlkInfo cfgb;
  if (uSwcGetBlkInfo("CFGB", &cfgb) && blk == cfgb.blkId) return true;
  if (quorbRefusalLogged(conn, ULOG_SITE("quorb relay refusals: sender")))
    ULOG(LOG_MAJ, APP, "[cb_rqIPCMsgRelay] msg_id 0x%x from src 0x%x refused: not the configuration block",
         head.msg_id, head.src);
  return false;
}

// The payload holds at least need bytes (dropped otherwise, the refusal
// counted on conn).
bool payloadFits(const KestoMsgHead& head, uint32_t have, uint32_t need, CeConn* conn) {
  if (have >= need) return true;
  if (quorbRefusalLogged(conn, ULOG_SITE("quorb relay refusals: payload length")))
    ULOG(LOG_MAJ, APP, "[cb_rqIPCMsgRelay] msg_id 0x%x payload too short (%u of %u bytes), dropped", head.msg_id,
         have, need);
  return false;
}

}  // namespace

bool quorbRefusalLogged(CeConn* conn, ULogLimit* site) {
  return CeConn::refusalLogged(conn, LOG_MAJ, site) != 0;
}

int quorbFromCfgb(CeConn* conn, const char* fn) {
  uint32_t want = BlkTable[QUORB_BLK_ACFGB].info.entId;
  if (conn != nullptr && want != 0 && conn->remoteEntId == want) return 1;
  if (quorbRefusalLogged(conn, ULOG_SITE("quorb request refusals: sender")))
    ULOG(LOG_MAJ, APP, "[%s] request from 0x%x refused: not the configuration block", fn,
         conn ? conn->remoteEntId : 0u);
  return 0;
}

void cb_nfIpcStatus(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  CM_FUNC_TRACE();
  if (msg == nullptr) {
    ULOG(LOG_MAJ, APP, "[%s] msg is NULL", "cb_nfIpcStatus");
    return;
  }
  ULOG(LOG_DEB3, APP, "[cb_nfIpcStatus] entity->entId=%d, conn->fd=%d", entity ? static_cast<int>(entity->entId) : 0,
       conn ? conn->fd : -1);
  uint32_t status = 0;
  if (!ipcLinkStatusWord(msg, &status)) {
    if (quorbRefusalLogged(conn, ULOG_SITE("quorb link status refusals: length")))
      ULOG(LOG_MAJ, APP, "[cb_nfIpcStatus] body too short (%u), dropped", msg->head.bodyLen);
    return;
  }
  if (status == IPC_LINK_STS_UP) {
    ULOG(LOG_INFO, APP, "IPC Link is connected.");
    g_IpcLinkUp = 1;
  } else if (status == IPC_LINK_STS_DOWN) {
    ULOG(LOG_INFO, APP, "IPC Link is disconnected.");
    g_IpcLinkUp = 0;
  }
}

void cb_rqIPCMsgRelay(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  CM_FUNC_TRACE();
  if (msg == nullptr) {
    ULOG(LOG_CRIT, APP, "[%s] msg is NULL", "cb_rqIPCMsgRelay");
    return;
  }
  ULOG(LOG_DEB3, APP, "[cb_rqIPCMsgRelay] entity->entId=%d", entity ? static_cast<int>(entity->entId) : 0);
  // Relays come only from the own IPC process.
  uint32_t kesto = BlkTable[QUORB_BLK_AKESTO].info.entId;
  // Each refusal below is logged through the connection's rate limit.
  if (conn == nullptr || kesto == 0 || conn->remoteEntId != kesto) {
    if (quorbRefusalLogged(conn, ULOG_SITE("quorb relay refusals: not the own AKESTO")))
      ULOG(LOG_MAJ, APP, "[cb_rqIPCMsgRelay] relay from 0x%x refused: not the own AKESTO",
           conn ? conn->remoteEntId : 0u);
    return;
  }
  KestoMsgHead head;
  const char* payload = nullptr;
  uint32_t have = 0;
  if (!ipcParseRelay(msg, &head, &payload, &have)) {
    if (quorbRefusalLogged(conn, ULOG_SITE("quorb relay refusals: header length")))
      ULOG(LOG_MAJ, APP, "[cb_rqIPCMsgRelay] body too short for the relay header (%u), dropped", msg->head.bodyLen);
    return;
  }
  if (have < head.len) {
    if (quorbRefusalLogged(conn, ULOG_SITE("quorb relay refusals: len")))
      ULOG(LOG_MAJ, APP, "[cb_rqIPCMsgRelay] relay len %u above the body's %u bytes, dropped", head.len, have);
    return;
  }
  // Each operation gets its own aligned copy of the record it reads.
  switch (head.msg_id) {
    case OAMS_rqLogBackup: {
      if (!relayFromCfgb(head, conn) || !payloadFits(head, have, sizeof(GwBackupRequest), conn)) return;
      GwBackupRequest req;
      std::memcpy(&req, payload, sizeof(req));
      procLogBackupMessage(&req);
      return;
    }
    case OAMS_rsTempSensorInfo: {
      if (!payloadFits(head, have, sizeof(TempSensorInfo), conn)) return;
      procTempSensorInfoMessage(payload);
      return;
    }
    case OAMS_rqSubBoardUpgrade: {
      if (!relayFromCfgb(head, conn) || !payloadFits(head, have, sizeof(GwUpgradeRequest), conn)) return;
      GwUpgradeRequest req;
      std::memcpy(&req, payload, sizeof(req));
      procUpgradeMessage(&req);
      return;
    }
    default:
      break;
  }
  if (!uLogOn(LOG_DEB0, APP)) return;
  char peer[128] = "";
  conn->peerAddrStr(peer, sizeof(peer));
  int rSys = static_cast<int>(conn->remoteSysId);
  int rBlk = blkIdOf(conn->remoteEntId);
  ULOG(LOG_DEB0, APP,
       "<QuorbIpc::cb_rqIPCMsgRelay()> Unknown Msg received [msgID = 0x%x][src = 0x%x][dest = 0x%x][bodyLen = %d]"
       "[peerSys = %s(%d)][peerBlk = %s(%d)][peerAddr = %s]",
       head.msg_id, head.src, head.dst, static_cast<int>(head.len), uSwcSysID2Name(rSys), rSys, uSwcBlkID2Name(rBlk),
       rBlk, peer);
}

int sendMsgtoExt(CeConn* conn, const void* msg, int len, uint32_t msgId, uint32_t dst) {
  static const char kFn[] = "sendMsgtoExt";
  if (conn == nullptr) {
    ULOG(LOG_MAJ, APP, "[%s] connection is null", kFn);
    return 0;
  }
  if (msg == nullptr && len != 0) {
    ULOG(LOG_MAJ, APP, "[%s] msg is null", kFn);
    return 0;
  }
  if (dst == 0) {
    ULOG(LOG_MAJ, APP, "[%s] dst is 0", kFn);
    return 0;
  }
  static CeMsgBuf buf;
  if (len < 0 || len > kMaxBodyLen - static_cast<int>(kKestoMsgHeadLen) ||
      !ipcBuildRelay(&buf, SWC_myEntId, conn->remoteEntId, dst, msgId, msg, len)) {
    ULOG(LOG_MAJ, APP, "[%s] len(%d) is above what a message carries", kFn, len);
    return 0;
  }
  errno = 0;
  if (!conn->send(&buf, 0)) {
    ULOG(LOG_MAJ, APP, "[%s] send() error(%s)", kFn, blkSendFailure(conn, errno));
    return 0;
  }
  return 1;
}

int sendMsgtoBlk(int index, const void* msg, int len, uint32_t msgId) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kQuorbBlkCount)) {
    ULOG(LOG_MAJ, APP, "[sendMsgtoBlk] blk_id(%d)is overflow", index);
    return 0;
  }
  CeConn* conn = BlkTable[index].conn;
  // The requests of other boards are answered here as often as they come:
  // a block that is down, or does not read, gives its site's burst a
  // minute, not a line an answer.
  if (conn == nullptr) {
    ULOG_LIMIT(ULOG_SITE("quorb sends to a block not connected"), LOG_MAJ, APP, "[sendMsgtoBlk] Blk Conn(%d)is NULL",
               index);
    return 0;
  }
  if (msg == nullptr && len != 0) {
    ULOG(LOG_MAJ, APP, "[sendMsgtoBlk] msg is null");
    return 0;
  }
  if (len < 0 || len > kMaxBodyLen) {
    ULOG(LOG_MAJ, APP, "[sendMsgtoBlk] len(%d) is above what a message carries : 0x%X", len, msgId);
    return 0;
  }
  errno = 0;
  if (!blkSendMsg(conn, msgId, msg, len)) {
    const int err = errno;
    ULOG_LIMIT(ULOG_SITE("quorb sends to a block failed"), LOG_MAJ, APP,
               "[sendMsgtoBlk] Message Send Fail : 0x%X, error(%s)", msgId, std::strerror(err));
    return 0;
  }
  ULOG(LOG_DEB2, APP, "[sendMsgtoBlk] Message Send SUCCESS : 0x%X", msgId);
  return 1;
}

int SendLongTimeProcToPlsmb(int flag) {
  CM_FUNC_TRACE();
  return blkSendLongTimeProc(BlkTable[QUORB_BLK_APMB].conn, flag);
}

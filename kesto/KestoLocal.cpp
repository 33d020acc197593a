// Messages from Kesto to its local blocks: one block message to an entry
// of the block table, and the link-status report.
#include <cerrno>
#include <cstring>

#include "Kesto.h"
#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "messaging/CeConn.h"
#include "messaging/CmUtil.h"
#include "transport/SkTCP.h"

int sendMsgtoBlk(int index, const void* data, int len, uint32_t msgId) {
  const char* fn = "sendMsgtoBlk";
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(KEST_BLK_COUNT)) {
    ULOG(LOG_MAJ, APP, "[sendMsgtoBlk] Block ID(%d) is ERROR!!", index);
    return 0;
  }
  if (data == nullptr && len != 0) {
    ULOG(LOG_MAJ, APP, "[sendMsgtoBlk] msg is null");
    return 0;
  }
  if (len < 0 || static_cast<uint32_t>(len) > kCeMsgBufBodyLen) {
    ULOG(LOG_MAJ, APP, "[%s] length(%d) error : msg_id=0x%08x", fn, len, msgId);
    return 0;
  }
  BlkTableEntry& e = BlkTable[index];
  // A peer's frames and links (a collision's alarm, a link's notices)
  // reach here at the peer's pace: a block that is down or does not read
  // gives a burst of lines and a count.
  if (e.conn == nullptr) {
    ULOG_LIMIT(ULOG_SITE("kesto messages to a local block: not connected"), LOG_WARN, APP, "[%s] %s Conn is NULL",
               fn, e.info.blkName);
    return 0;
  }
  errno = 0;
  if (!blkSendMsg(e.conn, msgId, data, len)) {
    ULOG_LIMIT(ULOG_SITE("kesto messages to a local block: send failed"), LOG_MAJ, APP,
               "[%s] Send Message to [%s:0x%08x] - error(%s) : msg_id=0x%08x", fn, e.info.blkName, e.info.entId,
               blkSendFailure(e.conn, errno), msgId);
    return 0;
  }
  ULOG(LOG_DEB3, APP, "[%s] Send Message to [%s:0x%08x] - success : msg_id=0x%08x", fn, e.info.blkName, e.info.entId,
       msgId);
  return 1;
}

int kestoUtilSendKestoLinkStatusToBlk(int block, int status, int link) {
  const char* fn = "kestoUtilSendKestoLinkStatusToBlk";
  if (static_cast<uint32_t>(block) >= static_cast<uint32_t>(KEST_BLK_COUNT)) {
    ULOG(LOG_MAJ, APP, "[%s] blknum(%d) error", fn, block);
    return 0;
  }
  if (static_cast<uint32_t>(link) >= static_cast<uint32_t>(KEST_MAX_LINK)) {
    ULOG(LOG_MAJ, APP, "[%s] link_num(%d) error", fn, link);
    return 0;
  }
  if (BlkTable[block].conn == nullptr) return 0;
  linkInfo& r = g_KestLinkInfo[link];
  if (status == static_cast<int>(IPC_LINK_STS_UP)) {
    if (r.tcp_conn != nullptr) {
      std::strncpy(r.peer_ip, cmUtilGetInAddrStr(&r.tcp_conn->mPeer), kKestPeerIpLen - 1);
      r.peer_ip[kKestPeerIpLen - 1] = '\0';
    } else {
      std::memset(r.peer_ip, 0, kKestPeerIpLen - 1);
    }
  }
  IpcLinkStatus body;
  std::memset(&body, 0, sizeof(body));
  body.status = static_cast<uint32_t>(status);
  body.link_num = static_cast<uint32_t>(link);
  std::strncpy(body.peer_ip, r.peer_ip, kKestPeerIpLen - 1);
  return sendMsgtoBlk(block, &body, static_cast<int>(sizeof(body)), IPCS_nfIpcStatus);
}

int SendLongTimeProcToPlsmb(int flag) {
  CM_FUNC_TRACE();
  return blkSendLongTimeProc(BlkTable[KEST_BLK_APMB].conn, flag, LOG_DEB0, LOG_WARN);
}

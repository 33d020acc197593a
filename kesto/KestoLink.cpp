// Link state: the link-init request and reply that bind a connection to a
// link, the direct start of link 12 (the CMU takes no part in the
// handshake), the heartbeat of every up link, the sequence bookkeeping the
// link check judges by, the up and down transitions with their reports to
// the local blocks, and the first steps of the receive routing.
//
// A sub-board carries its link to the NPU on record 0: once TCP connects it
// sends the link-init request and waits LINK_INIT_TOUT seconds for the
// reply; without one the link is cut and set up again later.
#include <cstring>

#include "Kesto.h"
#include "log/ULog.h"
#include "log/USwc.h"
#include "messaging/CmUtil.h"
#include "messaging/CmUtilOam.h"
#include "transport/SkTCP.h"

namespace {

const char* peerOf(const linkInfo* link) {
  return link->tcp_conn ? cmUtilGetInAddrStr(&link->tcp_conn->mPeer) : "Unknown";
}

void reportAll(linkInfo* link, int status) {
  link->told_up = status == static_cast<int>(IPC_LINK_STS_UP);
  for (int i = 1; i < KEST_BLK_COUNT; i++) kestoUtilSendKestoLinkStatusToBlk(i, status, link->link_num);
}

// The header of a link-control message or heartbeat from this block.
KestoMsgHead controlHead(uint32_t dst, uint32_t msgId, int linkNum, uint32_t seq) {
  KestoMsgHead h;
  std::memset(&h, 0, sizeof h);
  h.src = SWC_myEntId;
  h.dst = dst;
  h.seq = seq;
  h.len = 0;
  h.msg_id = msgId;
  h.link_num = static_cast<uint32_t>(linkNum);
  return h;
}

uint32_t nkestoEnt() { return cmUtilGetBlkEntID("NKESTO", 0); }

}  // namespace

uint32_t kestoPeerDst(const linkInfo* link) {
  if (link->link_num == KEST_LINK_CMU) return kKestCmuHeartbeatDst;
  const char* name = nullptr;
  switch (link->systemType) {
    case SYS_TYPE_ECU: name = "EKESTO"; break;
    case SYS_TYPE_PRU1: name = "P1KESTO"; break;
    case SYS_TYPE_PRU2: name = "P2KESTO"; break;
    case SYS_TYPE_VPU: name = "VKESTO"; break;
    case SYS_TYPE_VPU2: name = "V2KESTO"; break;
    default: break;
  }
  uint32_t ent = name ? cmUtilGetBlkEntID(name, 0) : 0;
  if (ent == 0) ULOG(LOG_DEB0, APP, "[%s] Invalid Peer System Type (%d)", "kestoPeerDst", link->systemType);
  return ent;
}

int kestoUtilStartLinkCheck(linkInfo* link) {
  if (link == nullptr) return 0;
  link->seq_rx_check = 0xFFFFFFFFu;
  link->seq_rx_fail_cnt = 0;
  if (kestoTimerStart(link, KEST_TIMER_IDX_LINK_CHECK, 1) <= 0) {
    ULOG(LOG_MAJ, APP, "[%s] kestoTimerStart(KEST_TIMER_IDX_LINK_CHECK) - error", "kestoUtilStartLinkCheck");
    return 0;
  }
  return 1;
}

int kestoUtilSendLinkInitToPeerNode(linkInfo* link) {
  const char* fn = "kestoUtilSendLinkInitToPeerNode";
  if (link == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo == NULL", fn);
    return 0;
  }
  const bool npu = kestoIsNpu();
  uint32_t dst = npu ? kestoPeerDst(link) : nkestoEnt();
  if (dst == 0) return 0;
  const uint32_t id = npu ? IPCS_rsIpcLinkInit : IPCS_rqIpcLinkInit;
  KestoMsgHead h = controlHead(dst, id, npu ? link->link_num : getLinkNum(), link->seq_tx);
  ULOG(LOG_DEB0, APP, "[%s] TX %s (link_num=%d, seq=%u)", fn, npu ? "IPCS_rsIpcLinkInit" : "IPCS_rqIpcLinkInit",
       static_cast<int>(h.link_num), link->seq_tx + 1);
  return kestoUtilSendMsgToKestLink(link, reinterpret_cast<KestoMsg*>(&h), kKestoMsgHeadLen, 1);
}

int kestoUtilSendHeartbeatToPeerNode(linkInfo* link) {
  const char* fn = "kestoUtilSendHeartbeatToPeerNode";
  if (link == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo == NULL", fn);
    return 0;
  }
  if (link->connected != KEST_LINK_UP) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo->connected != 1", fn);
    return 0;
  }
  const bool npu = kestoIsNpu();
  uint32_t dst = npu ? kestoPeerDst(link) : nkestoEnt();
  if (dst == 0) return 0;
  KestoMsgHead h = controlHead(dst, OAMS_rqHeartbeat, npu ? link->link_num : getLinkNum(), 0);
  return kestoUtilSendMsgToKestLink(link, reinterpret_cast<KestoMsg*>(&h), kKestoMsgHeadLen, 0);
}

int kestoUtilProcLinkStateChanged(linkInfo* link, int up) {
  const char* fn = "kestoUtilProcLinkStateChanged";
  if (link == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo == NULL", fn);
    return 0;
  }
  if (up) {
    link->connected = KEST_LINK_TCP_UP;
    link->fd = kestoConnFd(link->tcp_conn);
    link->tcp_conn_fo = nullptr;
    if (link->link_num == KEST_LINK_CMU) {
      ULOG(LOG_DEB0, APP, "[%s] Simulate... RX IPCS_rsIpcLinkInit (link_num=%d, seq=%u)", fn, link->link_num,
           link->seq_rx);
      KestoMsgHead h = controlHead(0, IPCS_rsIpcLinkInit, link->link_num, link->seq_rx_old + 1);
      kestoUtilProcLinkInit(link, &h);
    } else if (!kestoIsNpu()) {
      // The sub-board starts the handshake and gives the NPU LINK_INIT_TOUT
      // seconds to answer.
      kestoUtilSendLinkInitToPeerNode(link);
      if (link->tcp_conn != nullptr &&
          kestoTimerStart(link, KEST_TIMER_IDX_LINK_INIT, g_KestConfig.LINK_INIT_TOUT) <= 0)
        ULOG(LOG_MAJ, APP, "[%s] kestoTimerStart(KEST_TIMER_IDX_LINK_INIT) - error", fn);
    }
    return 1;
  }
  link->connected = KEST_LINK_TCP_UP;
  link->fd = kestoConnFd(link->tcp_conn);
  kestoUtilSetLinkFailover(link);
  kestoLinkInfoInit(link);
  link->fd = -1;
  link->tcp_conn = nullptr;
  link->init_dead = g_KestConfig.LINK_INIT_DEAD;
  // The blocks hear of a loss only of a link they were told is up: a
  // connection lost before its link came up (a link-init whose answer
  // could not be written, the peer gone at once) changes nothing for them.
  if (link->told_up) {
    reportAll(link, static_cast<int>(IPC_LINK_STS_DOWN));
    ULOG(LOG_INFO, APP, "[%s] [link_num=%d] IPC_LINK_STS_DOWN. IP ADDR:%s", fn, link->link_num, link->peer_ip);
  } else {
    ULOG(LOG_DEB0, APP, "[%s] [link_num=%d] lost before it came up: the blocks are told nothing", fn,
         link->link_num);
  }
  kestoTimerCancelAll(link, 1);
  return 1;
}

int kestoUtilProcLinkInit(linkInfo* link, const KestoMsgHead* head) {
  const char* fn = "kestoUtilProcLinkInit";
  if (link == nullptr || head == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo=%p, rx_msg=%p", fn, static_cast<void*>(link), static_cast<const void*>(head));
    return 0;
  }
  const bool npu = kestoIsNpu();
  // A link-init on a link that is up already (the peer may repeat its
  // request as often as it likes) is answered and restarts the check, but
  // tells the blocks nothing: their notices are one a change.
  const bool wasUp = link->connected == KEST_LINK_UP;
  if (npu && head->msg_id == IPCS_rqIpcLinkInit) {
    kestoUtilProcLinkStateChanged(link, 1);
    link->connected = KEST_LINK_UP;
    link->fd = kestoConnFd(link->tcp_conn);
    link->seq_rx = head->seq;
    kestoUtilSendLinkInitToPeerNode(link);
    // The reply's write may have failed and taken the link down.
    if (link->tcp_conn == nullptr) return 1;
  } else if ((!npu && head->msg_id == IPCS_rsIpcLinkInit) || link->link_num == KEST_LINK_CMU) {
    kestoTimerCancel(link, KEST_TIMER_IDX_LINK_INIT);
    link->connected = KEST_LINK_UP;
    link->fd = kestoConnFd(link->tcp_conn);
    link->seq_rx = head->seq;
  } else {
    return 1;
  }
  kestoUtilStartLinkCheck(link);
  if (wasUp) return 1;
  reportAll(link, static_cast<int>(IPC_LINK_STS_UP));
  ULOG(LOG_INFO, APP, "[%s] [link_num=%d] IPC_LINK_STS_UP. IP ADDR:%s", fn, link->link_num, peerOf(link));
  return 1;
}

int kestoUtilSendRestartToPMB() {
  if (BlkTable[KEST_BLK_APMB].conn == nullptr) return 0;
  int32_t body = g_MyLinkType;
  ULOG(LOG_MAJ, APP, "[%s] sendMsgtoBlk(PMB, %d, %d, OAMS_nfNpuRestart)", "kestoUtilSendRestartToPMB",
       KEST_BLK_APMB, g_MyLinkType);
  return sendMsgtoBlk(KEST_BLK_APMB, &body, static_cast<int>(sizeof body), OAMS_nfNpuRestart);
}

int kestoUtilProcKestLinkRxMsg(linkInfo* link, KestoMsg* msg, int len, SkTCPConn* conn) {
  const char* fn = "kestoUtilProcKestLinkRxMsg";
  if (link == nullptr || msg == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo=%p, rx_msg=%p", fn, static_cast<void*>(link), static_cast<void*>(msg));
    return 0;
  }
  KestoMsgHead& h = msg->head;
  link->seq_rx = h.seq;
  if (link->seq_rx_old != 0 && link->seq_rx != link->seq_rx_old + 1)
    ULOG(LOG_DEB0, APP, "[%s] RX MSG SEQ - error : link_num=%d, new=%d, old=%d", fn, link->link_num,
         static_cast<int>(link->seq_rx), static_cast<int>(link->seq_rx_old));
  link->seq_rx_old = link->seq_rx;

  const int dstBlk = static_cast<int>((h.dst >> 8) & 0xFFFF);
  if (dstBlk == SWC_myBlkId || (g_KestNkestoBlkId != 0 && dstBlk == g_KestNkestoBlkId)) {
    switch (h.msg_id) {
      case IPCS_rqIpcLinkInit:
        ULOG(LOG_DEB0, APP, "[%s] RX IPCS_rqIpcLinkInit (link_num=%d, seq=%u)", fn, static_cast<int>(h.link_num),
             h.seq);
        if (kestoIsNpu()) link->tcp_conn = conn;
        return kestoUtilProcLinkInit(link, &h);
      case IPCS_rsIpcLinkInit:
        ULOG(LOG_DEB0, APP, "[%s] RX IPCS_rsIpcLinkInit (link_num=%d, seq=%u)", fn, static_cast<int>(h.link_num),
             h.seq);
        return kestoUtilProcLinkInit(link, &h);
      case OAMS_rqHeartbeat:
        return 1;
      default:
        return 0;
    }
  }
  return kestoUtilRouteRxMsg(link, msg, len, conn);
}

int getEcuNum() {
  return readNumberFile("/GW/config/ecu_info", "Error : Cannot open ECU information",
                        "Error : Cannot read ECU information", LOG_WARN);
}

int getPruNum() {
  return readNumberFile("/GW/config/pru_info", "Error : Cannot open PRU information",
                        "Error : Cannot read PRU information", LOG_WARN);
}

int getLinkNum() {
  const char* fn = "getLinkNum";
  switch (g_MySystemType) {
    case SYS_TYPE_ECU: {
      int n = getEcuNum();
      if (n < 1 || n > 6) {
        ULOG(LOG_MAJ, APP, "[%s] invalid ECU Number  : %d", fn, n);
        return KEST_MAX_LINK;
      }
      return n;
    }
    case SYS_TYPE_PRU1:
    case SYS_TYPE_PRU2: {
      int n = getPruNum();
      if (n < 1 || n > 4) {
        ULOG(LOG_MAJ, APP, "[%s] invalid PRU Number  : %d", fn, n);
        return KEST_MAX_LINK;
      }
      return n + 6;
    }
    case SYS_TYPE_VPU:
      return 11;
    case SYS_TYPE_VPU2:
      return 13;
    default:
      ULOG(LOG_MAJ, APP, "[%s] unknown Link Num  : %d", fn, KEST_MAX_LINK);
      return KEST_MAX_LINK;
  }
}

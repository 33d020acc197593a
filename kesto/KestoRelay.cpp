// The relay: a local block's IPCS_rqMsgRelay onto an inter-board link, the
// NPU's fan-out of five OAM messages to the other boards' process managers,
// the routing of every received frame that is not link control (gateway
// blocks translated to the local ones, some block numbers passed on along
// links 12, 13 and 11, the rest delivered to a local block), the mapping of
// a destination to the peer board's block, and the relay dump of the log.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netdb.h>

#include "Kesto.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CmUtil.h"
#include "transport/SkTCP.h"

namespace {

int blkOf(uint32_t ent) { return static_cast<int>((ent >> 8) & 0xFFFF); }
const char* nameOf(uint32_t ent) { return uSwcBlkID2Name(blkOf(ent)); }

}  // namespace

int kestoRelaySend(linkInfo* link, KestoMsg* msg, int total, const char* fn, ULogLimitSet* limit) {
  const uint32_t src = msg->head.src, dst = msg->head.dst, id = msg->head.msg_id;
  SkTCPConn* conn;
  const char* which;
  if (link->connected == KEST_LINK_UP) {
    conn = link->tcp_conn;
    which = "";
    if (conn == nullptr)
      ULOG_LIMIT2(limit, ULOG_SITE("kesto relays to a link without its connection"), LOG_WARN, APP,
                  "[%s] linkInfo->tcp_conn == NULL - error : link_num=%d, linkInfo->connected=%d", fn, link->link_num,
                  link->connected);
  } else {
    conn = link->tcp_conn_fo;
    which = "_fo";
    if (conn == nullptr)
      ULOG_LIMIT2(limit, ULOG_SITE("kesto relays to a link that is down"), LOG_WARN, APP,
                  "[%s] linkInfo->tcp_conn_fo == NULL - error : link_num=%d, linkInfo->connected=%d", fn,
                  link->link_num, link->connected);
  }
  int ok = 0;
  if (conn != nullptr) {
    ok = kestoLinkWrite(link, conn, which, msg, total, fn, LOG_DEB2);
  } else {
    // Not sent, but the frame still uses up its sequence number.
    link->seq_tx++;
    msg->head.seq = link->seq_tx;
    ipcHeadToNet(&msg->head);
  }
  dumpKestoMsg(ok, msg, total, src, dst, id, limit);
  return ok;
}

namespace {

const char* oamName(uint32_t id) {
  switch (id) {
    case OAMS_rqRequestReboot: return "OAMS_rqRequestReboot";
    case OAMS_nfNpuRestart: return "OAMS_nfNpuRestart";
    case OAMS_nfTimeChange: return "OAMS_nfTimeChange";
    case OAMS_setLogLevel: return "OAMS_setLogLevel";
    case OAMS_setServiceStatus: return "OAMS_setServiceStatus";
    default: return nullptr;
  }
}

// The fan-out's five messages reboot, restart or reset every other board
// (time, log levels, service status): they are taken only from the board's
// own OAM blocks, the process manager and the configuration block, each
// known by the connection's authenticated entity as a whole (system, block
// and instance). The header's src shows no sender: 0 passes the
// connection's check.
bool oamSenderMayFanOut(const CeConn* conn) {
  if (conn == nullptr || conn->remoteEntId == 0) return false;
  return conn->remoteEntId == BlkTable[KEST_BLK_APMB].info.entId ||
         conn->remoteEntId == BlkTable[KEST_BLK_ACFGB].info.entId;
}

// One fan-out frame of an OAM request from sender on one link.
void fanOut(int linkNum, const CeMsg* msg, uint32_t sender, const char* name, uint32_t level) {
  linkInfo* link = &g_KestLinkInfo[linkNum];
  alignas(4) char frame[kKestFanOutFrameLen];
  KestoMsgHead* h = reinterpret_cast<KestoMsgHead*>(frame);
  std::memset(h, 0, sizeof *h);
  h->src = sender;
  h->dst = g_KestGwEntId[3];  // GPMB, mapped to the peer's process manager
  SetDstBlk(link, &h->dst);
  h->len = msg->head.bodyLen;
  h->msg_id = msg->head.msgId;
  h->link_num = 0;
  if (msg->head.bodyLen > 0) std::memcpy(frame + kKestoMsgHeadLen, msg->body, msg->head.bodyLen);
  const uint32_t src = h->src, dst = h->dst;
  kestoUtilSendMsgToKestLink(link, reinterpret_cast<KestoMsg*>(frame),
                             static_cast<int>(kKestoMsgHeadLen + msg->head.bodyLen), 0);
  ULOG(level, APP, "[%s] %s [%s:0x%08x] -> [%s:0x%08x(%d)]", "sendToSubBoard", name, nameOf(src), src, nameOf(dst),
       dst, linkNum);
}

// The outcome line of a routed frame's send by how (pass-on or delivery);
// a failure's under the limits of the frame's connection and of its site.
void routeLine(int ok, const char* fn, const char* how, uint32_t src, int linkNum, uint32_t dst, uint32_t id,
               int bodyLen, ULogLimitSet* limit, ULogLimit* site) {
  if (ok)
    ULOG(LOG_DEB2, APP, "[%s] %s() [%s:0x%08x(%d)] => [%s:0x%08x] - success : msg_id=0x%08x, len=%d", fn, how,
         nameOf(src), src, linkNum, nameOf(dst), dst, id, bodyLen);
  else
    ULOG_LIMIT2(limit, site, LOG_MAJ, APP, "[%s] %s() [%s:0x%08x(%d)] => [%s:0x%08x] - error : msg_id=0x%08x, len=%d",
                fn, how, nameOf(src), src, linkNum, nameOf(dst), dst, id, bodyLen);
}

// The link a block number is passed on along, -1 for a local block.
int passOnLink(int blk) {
  switch (blk) {
    case 8:
    case 514: return KEST_LINK_CMU;
    case 4360: return 13;
    case 9:
    case 1543:
    case 1557: return 11;
    default: return -1;
  }
}

// A local block relays in its own name only: the header's src must be the
// connection's authenticated entity id as a whole (system, block and
// instance), or exactly the gateway-level id that the receive side
// translates to that entity (CFGB to ACFGB, SIPB to ASIPB, CALLB to ACALLB,
// GPMB to APMB, each as the map gives it). The receivers act on src (a
// board's utility process installs software for the configuration block),
// so a block that writes another block's id, another board's or another
// instance's, is refused.
bool relaySrcIsSender(uint32_t src, const CeConn* conn) {
  if (conn == nullptr) return false;
  const uint32_t who = conn->remoteEntId;
  if (who == 0) return false;
  if (src == who) return true;
  for (int r = 0; r < 4; r++)
    if (g_KestLocalEntId[r] != 0 && g_KestGwEntOf[r] != 0 && who == g_KestLocalEntId[r] && src == g_KestGwEntOf[r])
      return true;
  return false;
}

// Whether a refused message of conn gets its line (of level LOG_MAJ) now:
// the connection's rate limit of that kind (CeConn::refuseMsg), so one
// block cannot fill the log, then the line site's, so that blocks connecting again and again
// cannot either.
bool refusalLogged(CeConn* conn, ULogLimit* site) {
  return CeConn::refusalLogged(conn, LOG_MAJ, site) != 0;
}

}  // namespace

void cb_rqIPCMsgRelay(CeMsg* msg, CeEntity*, CeConn* conn) {
  const char* fn = "cb_rqIPCMsgRelay";
  if (msg == nullptr || msg->head.bodyLen == 0 || msg->body == nullptr) return;
  const uint32_t total = msg->head.bodyLen;
  KestoMsg* frame = reinterpret_cast<KestoMsg*>(msg->body);
  KestoMsgHead& h = frame->head;
  // Every refusal below is logged through the connection's rate limit.
  // A frame whose length disagrees with its header would desynchronise the
  // link for every later frame: it never reaches the link.
  if (total < kKestoMsgHeadLen || h.len > kKestoMaxBodyLen || total != kKestoMsgHeadLen + h.len) {
    if (refusalLogged(conn, ULOG_SITE("kesto relay refusals: length")))
      ULOG(LOG_MAJ, APP,
           "[%s] length error (bodyLen=%u, len=%u) : msg_id=0x%08x dropped",
           fn, total, total < kKestoMsgHeadLen ? 0u : h.len, msg->head.msgId);
    return;
  }
  if (!relaySrcIsSender(h.src, conn)) {
    const uint32_t who = conn ? conn->remoteEntId : 0;
    if (refusalLogged(conn, ULOG_SITE("kesto relay refusals: src")))
      ULOG(LOG_MAJ, APP,
           "[%s] src [%s:0x%08x] is not the sending block [%s:0x%08x] : msg_id=0x%08x dropped",
           fn, nameOf(h.src), h.src, who ? nameOf(who) : "", who, h.msg_id);
    return;
  }
  if (total >= kKestoMsgHeadLen + 2 && static_cast<uint8_t>(frame->body[0]) == 0x7E &&
      static_cast<uint8_t>(frame->body[1]) == 0x80)
    ULOG(LOG_DEB3, APP, "[%s] msgFlag=0x7E, sysFlag=0x80", fn);
  linkInfo* link;
  if (kestoIsNpu()) {
    const uint32_t n = h.link_num;
    if (n >= static_cast<uint32_t>(KEST_MAX_LINK)) {
      if (refusalLogged(conn, ULOG_SITE("kesto relay refusals: link_num")))
        ULOG(LOG_MAJ, APP, "[%s] link_num(%d) error", fn, static_cast<int>(n));
      return;
    }
    link = &g_KestLinkInfo[n];
    SetDstBlk(link, &h.dst);
  } else {
    link = &g_KestLinkInfo[0];
  }
  int rc;
  if (g_PlovexMode && kestoPlovexStep(KEST_PLOVEX_RELAY, fn, link, frame, static_cast<int>(total), 0, nullptr, &rc))
    return;
  kestoRelaySend(link, frame, static_cast<int>(total), fn, conn ? &conn->logLimit : nullptr);
}

void sendToSubBoard(CeMsg* msg, CeEntity*, CeConn* conn) {
  const char* fn = "sendToSubBoard";
  if (msg == nullptr) return;
  const uint32_t id = msg->head.msgId;
  const char* name = oamName(id);
  if (name == nullptr) return;
  if (!oamSenderMayFanOut(conn)) {
    // Logged through the connection's rate limit (CeConn::refuseMsg).
    const uint32_t who = conn ? conn->remoteEntId : 0;
    if (refusalLogged(conn, ULOG_SITE("kesto fan-out refusals: sender")))
      ULOG(LOG_MAJ, APP,
           "[%s] %s from [%s:0x%08x] refused: not the board's APMB or ACFGB",
           fn, name, who ? nameOf(who) : "", who);
    return;
  }
  const uint32_t sender = conn->remoteEntId;
  const uint32_t bodyLen = msg->head.bodyLen;
  if (bodyLen > kKestFanOutFrameLen - kKestoMsgHeadLen || (bodyLen > 0 && msg->body == nullptr)) {
    if (refusalLogged(conn, ULOG_SITE("kesto fan-out refusals: body length")))
      ULOG(LOG_MAJ, APP, "[%s] %s body length(%u) error : not forwarded", fn, name, bodyLen);
    return;
  }
  const int connFd = conn ? conn->fd : -1;
  const uint32_t level = (id == OAMS_rqRequestReboot || id == OAMS_nfNpuRestart) ? LOG_MAJ : LOG_INFO;
  if (id == OAMS_nfNpuRestart) {
    if (bodyLen < sizeof(int32_t)) {
      if (refusalLogged(conn, ULOG_SITE("kesto fan-out refusals: restart body length")))
        ULOG(LOG_MAJ, APP, "[%s] %s body length(%u) error : not forwarded", fn, name, bodyLen);
      return;
    }
    int32_t n;
    std::memcpy(&n, msg->body, sizeof n);
    if (n < 0 || n >= KEST_MAX_LINK) {
      if (refusalLogged(conn, ULOG_SITE("kesto fan-out refusals: link_num")))
        ULOG(LOG_MAJ, APP, "[%s] link_num(%d) error", fn, n);
      return;
    }
    if (n == KEST_LINK_CMU) return;
    if (g_KestLinkInfo[n].connected != KEST_LINK_UP) {
      ULOG_LIMIT(ULOG_SITE("kesto fan-out to a link that is down"), LOG_WARN, APP,
                 "[%s] %s : not connected (link_num=%d, conn=%d)", fn, name, n, connFd);
      return;
    }
    fanOut(n, msg, sender, name, level);
    return;
  }
  for (int i = 0; i < KEST_MAX_LINK; i++) {
    if (i == KEST_LINK_CMU) continue;
    if (g_KestLinkInfo[i].connected != KEST_LINK_UP) {
      ULOG_LIMIT(ULOG_SITE("kesto fan-out to links that are down"), LOG_WARN, APP,
                 "[%s] %s : not connected (link_num=%d, conn=%d)", fn, name, i, connFd);
      continue;
    }
    fanOut(i, msg, sender, name, level);
  }
}

int getPeerSysType(const linkInfo* link) { return link ? link->systemType : -1; }

int SetDstBlk(linkInfo* link, uint32_t* dst) {
  const char* fn = "SetDstBlk";
  if (link == nullptr || dst == nullptr) return 0;
  const int type = getPeerSysType(link);
  if (type == -1) {
    ULOG(LOG_DEB0, APP, "[%s] invalid Peer System Type - link_num=%d", fn, link->link_num);
    return 0;
  }
  // Rows: GTOLV, GMGIB, P1PRIB, GPMB, GKESTO; columns: ECU, PRU1, PRU2, VPU,
  // VPU2. "" leaves the destination; null is a block the board lacks.
  static const char* const kTarget[5][5] = {
      {"ETOLV", nullptr, nullptr, nullptr, nullptr},
      {"EMGIB", "P1MGIB", "P2MGIB", nullptr, nullptr},
      {nullptr, "", "P2PRIB", nullptr, nullptr},
      {"EPMB", "P1PMB", "P2PMB", "VPMB", "V2PMB"},
      {"EKESTO", "P1KESTO", "P2KESTO", "VKESTO", "V2KESTO"},
  };
  static const char* const kTolvMissing = "[%s] TOLV is not exist in PRU/VPU - link_num=%d";
  static const char* const kPribMissing = "[%s] PRIB is not exist in GWU/ECU/VPU - link_num=%d";
  int row = -1;
  for (int r = 0; r < 5; r++)
    if (g_KestGwEntId[r] != 0 && *dst == g_KestGwEntId[r]) {
      row = r;
      break;
    }
  if (row < 0) return 0;
  int col;
  switch (type) {
    case SYS_TYPE_ECU: col = 0; break;
    case SYS_TYPE_PRU1: col = 1; break;
    case SYS_TYPE_PRU2: col = 2; break;
    case SYS_TYPE_VPU: col = 3; break;
    case SYS_TYPE_VPU2: col = 4; break;
    default: col = -1; break;
  }
  if (col < 0) {
    if (row == 2 && type == SYS_TYPE_GWU) ULOG(LOG_DEB0, APP, kPribMissing, fn, link->link_num);
    return 0;
  }
  const char* target = kTarget[row][col];
  if (target == nullptr) {
    const char* line = row == 0 ? kTolvMissing
                       : row == 2 ? kPribMissing
                       : col == 3 ? "[%s] MGIB is not exist in VPU - link_num=%d"
                                  : "[%s] MGIB is not exist in VPU2 - link_num=%d";
    ULOG(LOG_DEB0, APP, line, fn, link->link_num);
    return 0;
  }
  if (*target == '\0') return 0;
  const uint32_t ent = cmUtilGetBlkEntID(target, 0);
  if (ent == 0 || ent == *dst) return 0;
  const uint32_t old = *dst;
  *dst = ent;
  ULOG(LOG_DEB0, APP, "[%s] [%s] => peer:%d, [%s]", fn, nameOf(old), type, nameOf(ent));
  return 1;
}

int kestoUtilSendMsgToEntity(CeConn* conn, uint32_t msgId, const void* body, int len) {
  const char* fn = "kestoUtilSendMsgToEntity";
  if (conn == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] Conn(%p) is NULL", fn, static_cast<void*>(conn));
    return 0;
  }
  if (g_KestSendBuf == nullptr || len < 0 || static_cast<uint32_t>(len) > kCeMsgBufBodyLen ||
      (body == nullptr && len > 0)) {
    ULOG(LOG_MAJ, APP, "[%s] length(%d) error : msg_id=0x%08x", fn, len, msgId);
    return 0;
  }
  // The buffer is shared: every header word is written, the unused ones 0.
  CeMsgBuf* b = g_KestSendBuf;
  std::memset(&b->head, 0, sizeof b->head);
  b->head.bodyLen = static_cast<uint32_t>(len);
  b->head.msgId = msgId;
  b->head.src = SWC_myEntId;
  b->head.dest = conn->remoteEntId;
  if (len > 0) std::memcpy(b->body, body, static_cast<size_t>(len));
  const uint32_t dest = conn->remoteEntId;
  errno = 0;
  int rc = conn->send(b);
  const int err = errno;
  if (rc)
    ULOG(LOG_DEB2, APP, "[%s] Send Message to [%s:0x%08x] - success : msg_id=0x%08x, len=%d", fn, nameOf(dest), dest,
         msgId, len);
  else
    ULOG_LIMIT(ULOG_SITE("kesto sends to a local block failed"), LOG_MAJ, APP,
               "[%s] Send Message to [%s:0x%08x] - error(%s) : msg_id=0x%08x, len=%d", fn, nameOf(dest), dest,
               std::strerror(err), msgId, len);
  return rc ? 1 : 0;
}

int kestoUtilSendMsgToBlock(int block, uint32_t msgId, const void* body, int len) {
  const char* fn = "kestoUtilSendMsgToBlock";
  if (static_cast<uint32_t>(block) >= static_cast<uint32_t>(KEST_BLK_COUNT)) {
    ULOG(LOG_MAJ, APP, "[%s] block(%d) error", fn, block);
    return 0;
  }
  if (BlkTable[block].conn == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] %s Conn is NULL", fn, BlkTable[block].info.blkName);
    return 0;
  }
  return kestoUtilSendMsgToEntity(BlkTable[block].conn, msgId, body, len);
}

int kestoUtilRouteRxMsg(linkInfo* link, KestoMsg* msg, int len, SkTCPConn* conn) {
  // What the peer board's frames can cause is logged through the limit of
  // their connection and that of the line's site: a peer may open new
  // connections at will, and a board whose link or block is down writes
  // the same lines for its own traffic.
  ULogLimitSet* limit = conn ? &conn->mLogLimit : nullptr;
  const char* fn = "kestoUtilProcKestLinkRxMsg";
  KestoMsgHead& h = msg->head;
  for (int r = 0; r < 4; r++) {
    if (g_KestGwBlkId[r] == 0 || g_KestLocalEntId[r] == 0 || blkOf(h.dst) != g_KestGwBlkId[r]) continue;
    const uint32_t old = h.dst;
    h.dst = g_KestLocalEntId[r];
    ULOG(LOG_DEB0, APP, "[%s] Changed Entity ID! [%s:0x%08x(%d)] => [%s:0x%08x -> %s:0x%08x]", fn, nameOf(h.src),
         h.src, link->link_num, nameOf(old), old, nameOf(h.dst), h.dst);
    break;
  }
  const uint32_t src = h.src, dst = h.dst, id = h.msg_id;
  const int bodyLen = static_cast<int>(h.len);
  int rc = 0;
  const int out = passOnLink(blkOf(dst));
  if (out >= 0) {
    linkInfo* next = &g_KestLinkInfo[out];
    if (next->connected == KEST_LINK_UP) {
      rc = kestoUtilSendMsgToKestLink(next, msg, len, 0);
      routeLine(rc, fn, "kestoUtilSendMsgToKestLink", src, link->link_num, dst, id, bodyLen, limit,
                ULOG_SITE("kesto route: pass-on failed"));
    }
  } else {
    BlkTableEntry* e = nullptr;
    for (int i = 1; i < KEST_BLK_COUNT; i++)
      if (blkOf(BlkTable[i].info.entId) == blkOf(dst)) {
        e = &BlkTable[i];
        break;
      }
    if (len < 0 || static_cast<uint32_t>(len) + kCeMsgHeadLen > kKestBlkMsgMax) {
      // A block message carries at most this much; copying more would run
      // past the shared send buffer.
      ULOG_LIMIT2(limit, ULOG_SITE("kesto route: length error"), LOG_MAJ, APP,
                  "[%s] length(%d) error : msg_id=0x%08x dropped", fn, len, id);
    } else if (e == nullptr || e->conn == nullptr) {
      ULOG_LIMIT2(limit, ULOG_SITE("kesto route: block not connected"), LOG_WARN, APP, "[%s] %s Conn is NULL", fn,
                  nameOf(dst));
    } else {
      rc = kestoUtilSendMsgToEntity(e->conn, IPCS_rqMsgRelay, msg, len);
      routeLine(rc, fn, "kestoUtilSendMsgToEntity", src, link->link_num, dst, id, bodyLen, limit,
                ULOG_SITE("kesto route: delivery failed"));
    }
  }
  dumpKestoMsg(rc == 1, msg, len, src, dst, id, limit);
  return rc;
}

void dumpKestoMsg(int ok, const KestoMsg* msg, int len, uint32_t src, uint32_t dst, uint32_t msgId,
                  ULogLimitSet* limit) {
  const char* fn = "dumpKestoMsg";
  if (msg == nullptr) return;
  if (len > static_cast<int>(kKestDumpMax)) {
    ULOG_LIMIT2(limit, ULOG_SITE("kesto relay dumps: length error"), LOG_WARN, APP,
                "[%s] Message Length Error (Len=%d > 1024) [%s] -> [%s]", fn, len, nameOf(src), nameOf(dst));
    return;
  }
  ULOG(LOG_DEB3, APP, "[%s] Message OK (Len=%d) [%s] -> [%s]", fn, len, nameOf(src), nameOf(dst));
  // The body's hex text is made only when its line is written: a relay in
  // service (debug levels off) formats nothing. The dump of a frame not
  // sent is under the limits of the frame's connection and of its site.
  const uint32_t level = ok ? LOG_DEB3 : LOG_MAJ;
  if (ok ? !uLogOn(level, APP) : !uLogLimitAdmit2(limit, ULOG_SITE("kesto relay dumps of frames not sent"), level, APP))
    return;
  char text[5000];
  size_t at = 0;
  text[0] = '\0';
  // The secret fields of the carried message are masked byte by byte.
  const GenSecretKind kind = genSecretKindOfMsg(msgId, kKestoMsgHeadLen);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(msg) + kKestoMsgHeadLen;
  for (int i = 0; i + static_cast<int>(kKestoMsgHeadLen) < len && at + 4 < sizeof text; i++) {
    if (genSecretAt(kind, kKestoMsgHeadLen + static_cast<uint32_t>(i)))
      at += static_cast<size_t>(std::snprintf(text + at, sizeof text - at, " **"));
    else
      at += static_cast<size_t>(std::snprintf(text + at, sizeof text - at, " %02X", p[i]));
  }
  ULOG(level, APP, "[%s] %s", fn, text);
}

// ---- small helpers of the utility unit ----------------------------------------

void kestoUtilPutU16(uint16_t value, unsigned char* bytes) {
  bytes[0] = static_cast<unsigned char>(value >> 8);
  bytes[1] = static_cast<unsigned char>(value & 0xFF);
}

uint16_t kestoUtilGetU16(const unsigned char* bytes) {
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

CeConn* kestoUtilFindConnByBlk(CeEntity* entity, uint32_t entId) {
  if (entity == nullptr || entity->connList == nullptr) return nullptr;
  for (CeConnList::Node* n = entity->connList->mHead; n; n = n->mNext) {
    CeConn* c = n->mElement();
    if (c && (c->remoteEntId & 0x00FFFFFFu) == (entId & 0x00FFFFFFu)) return c;
  }
  return nullptr;
}

int kestoUtilGetBlkIndex(uint32_t entId) {
  for (int i = 1; i < KEST_BLK_COUNT; i++)
    if (BlkTable[i].info.entId == entId) return i;
  return KEST_BLK_COUNT;
}

int isValidHost(const char* name) {
  const char* fn = "isValidHost";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (name == nullptr || getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) {
    ULOG(LOG_MAJ, APP, "[%s] invalid hostName(%s)", fn, name ? name : "");
    return 0;
  }
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, ip, sizeof ip);
  freeaddrinfo(res);
  in_addr a{};
  if (ip[0] == '\0' || std::strcmp(ip, "0.0.0.0") == 0 || inet_pton(AF_INET, ip, &a) != 1) {
    ULOG(LOG_MAJ, APP, "[%s] invalid IpAddr(%s)", fn, ip);
    return 0;
  }
  ULOG(LOG_DEB0, APP, "[%s] hostName(%s), IpAddr(%s) is OK", fn, name, ip);
  return 1;
}

int kestoUtilSleepMs(int ms) {
  timespec req{ms / 1000, static_cast<long>(ms % 1000) * 1000000L}, rem{};
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) return errno;
    req = rem;
  }
  return 0;
}

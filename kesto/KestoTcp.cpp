// The inter-board transport: the one TCP entity of the process, its
// listener, the connect rules of the setup timer, the receive path up to
// the routing (with the NPU's binding of an accepted connection to a link
// record), the TCP state changes, the link send and the release of a link's
// connection.
//
// The NPU accepts a link-init request only from the host that the system map
// gives for the system the request claims, never one that claims the NPU's
// own system, and a link connection from an address of this host only from
// a socket of root or of kesto's own user (the transport's owner check of
// accepted connections). Every board (the NPU and a
// sub-board alike, whose listener binds nothing) keeps an accepted
// connection that no request has bound for LINK_INIT_TOUT seconds at most,
// kKestMaxUnbound of them at once and kKestMaxUnboundPerAddr from one
// address. A new connection is always taken: when its address holds its
// share already, that address's oldest waiting connection is closed; when
// the table is full, a waiting connection of the address that holds most
// (a host not in the map before a board of the map, then the oldest). So
// connections that any host holds open never keep a board of the map from
// sending its link-init request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kesto.h"
#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/USwc.h"
#include "messaging/CeAuthHost.h"
#include "messaging/CeConn.h"
#include "messaging/CmUtil.h"
#include "messaging/CmUtilOam.h"
#include "program/BlkListen.h"
#include "transport/SkTCP.h"

SkTCPEntity* g_KestTcpEntity = nullptr;

namespace {

// The lines about accepted connections that no link record holds: any
// host can open such connections at will, so each line site has a rate
// limit of its own (a flood of one kind, such as connections coming up,
// does not hide a line of another, such as the table being full), with the
// site's burst, which a whole link table coming up at once stays within.
// The lines about their frames go through the connection's own limit of
// their kind (SkTCPConn::mLogLimit) and their site's, which new
// connections do not reset.
enum class AcceptSite {
  kUp, kEnd, kTimeOut, kTableFull, kRefused, kCollision, kFrameNoLink, kFrameLinkNum, kBound, kCount
};

ULogLimit* acceptLog(AcceptSite site) {
  static const char* const kNames[] = {
      "kesto accepted connections without a link: up", "kesto accepted connections without a link: ended",
      "kesto accepted connections without a link: time-outs", "kesto accepted connections without a link: table full",
      "kesto accepted connections without a link: refused",   "kesto accepted connections without a link: collisions",
      "kesto link frames without a link", "kesto link frames without a link: link_num error",
      "kesto accepted connections bound to a link",
  };
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(AcceptSite::kCount), "a name a site");
  static ULogLimit* limits[static_cast<int>(AcceptSite::kCount)]{};
  ULogLimit*& limit = limits[static_cast<int>(site)];
  if (limit == nullptr) limit = uLogLimitSite(kNames[static_cast<int>(site)]);
  return limit;
}

// The limit for a line about conn's frames (null: none).
ULogLimitSet* frameLog(SkTCPConn* conn) { return conn ? &conn->mLogLimit : nullptr; }

constexpr int kTimerUserUnbound = 100;  // user value of the unbound-connection time-outs

// What the transport told of the link write being made (kestoLinkWrite):
// the connection written to, the first state its callback was given inside
// mSend (0 none; skTCPStateOVERFLOW: the outgoing queue is full,
// skTCPStateABORT: the socket's write failed) and errno at that moment,
// before the link's going down has run.
struct WriteSeen {
  const SkTCPConn* conn;
  int state;
  int err;
};
WriteSeen gWriteSeen{nullptr, 0, 0};

// Why the write of a frame on conn was not sent, for its error line.
const char* writeFailure(const SkTCPConn* conn, const WriteSeen& seen, int err) {
  if (conn == nullptr) return "no connection";
  if (seen.state == skTCPStateOVERFLOW) return "outgoing queue full";
  if (seen.state != 0) return seen.err != 0 ? std::strerror(seen.err) : "connection aborted";
  if (conn->mState != skTCPStateCONNECTED) return "not connected";
  return err != 0 ? std::strerror(err) : "not sent";
}

// An accepted connection waiting for its link-init request.
struct Unbound {
  SkTCPConn* conn;   // null: free entry
  uint32_t serial;   // the connection's slot serial when it was accepted
  int timerId;       // its time-out on g_KestTm, -1 none
  uint32_t addr;     // the peer's IPv4 address (network order)
  bool mapBoard;     // that address is a host of another system of the map
  uint64_t order;    // accept order: lower is older
};
Unbound gUnbound[kKestMaxUnbound];
uint64_t gUnboundOrder = 0;

// The link listener (its slot serial), and whether it did not open at once
// and is being tried again.
SkTCPConn* gListener = nullptr;
uint32_t gListenerSerial = 0;
int gListenerRetried = 0;
// Its reports, in the listeners' one way (the transport retries it).
char gListenerHint[96] = "";
BlkListen gListenerNote{"kesto", "[kestoTcpInit] ", "link listener", "no board can connect", gListenerHint};

struct UnboundTimerMsg {
  int32_t index;
  uint32_t serial;
};

// The record whose tcp_conn is conn (first match), null for none.
linkInfo* linkOf(const SkTCPConn* conn) {
  for (auto& r : g_KestLinkInfo)
    if (r.tcp_conn == conn) return &r;
  return nullptr;
}

const char* peerText(const SkTCPConn* conn) {
  return conn ? cmUtilGetInAddrStr(&conn->mPeer) : "Unknown";
}

Unbound* findUnbound(const SkTCPConn* conn) {
  for (auto& u : gUnbound)
    if (u.conn != nullptr && u.conn == conn && u.serial == conn->mSerial) return &u;
  return nullptr;
}

void dropUnbound(Unbound* u) {
  if (u == nullptr) return;
  if (u->timerId > 0) skTmCancel(g_KestTm, static_cast<unsigned>(u->timerId));
  u->conn = nullptr;
  u->timerId = -1;
}

int unboundTimeout(int, void* msg, int msgSize) {
  if (msg == nullptr || msgSize < static_cast<int>(sizeof(UnboundTimerMsg))) return 0;
  UnboundTimerMsg m;
  std::memcpy(&m, msg, sizeof m);
  if (m.index < 0 || m.index >= kKestMaxUnbound) return 0;
  Unbound& u = gUnbound[m.index];
  if (u.conn == nullptr || u.serial != m.serial || u.conn->mSerial != m.serial) return 0;
  SkTCPConn* conn = u.conn;
  u.conn = nullptr;
  u.timerId = -1;
  ULOG_LIMIT(acceptLog(AcceptSite::kTimeOut), LOG_WARN, APP,
             "[%s] no IPCS_rqIpcLinkInit within %d s - closed : IP[%s], conn=%p", "kestoTcpMsgHandler",
             static_cast<int>(g_KestConfig.LINK_INIT_TOUT), peerText(conn), static_cast<void*>(conn));
  if (g_KestTcpEntity) g_KestTcpEntity->mReleaseConnection(conn);
  return 0;
}

// True when conn comes from a host of a system of the map other than this
// board's own (whose addresses, loopback among them, any local program has).
bool fromOtherBoard(const SkTCPConn* conn) {
  SwcSysInfo* systems = nullptr;
  if (!uSwcGetSysTable(&systems)) return false;
  for (int i = 0; i < SWC_sysCount; i++) {
    const SwcSysInfo& s = systems[i];
    if (s.sysName[0] == '\0' || s.sysId == SWC_mySysId || s.sysId == g_MySystemType) continue;
    if (ceAuthPeerIsSystemHost(s.sysName, &conn->mPeerSt)) return true;
  }
  return false;
}

int heldBy(uint32_t addr) {
  int n = 0;
  for (const auto& u : gUnbound) n += u.conn != nullptr && u.addr == addr;
  return n;
}

// The waiting connection to close for a newcomer from addr (which it
// counts as held already), or null when the table has room and addr is
// within its share: the oldest of addr's own when addr holds its share;
// else, with the table full, one of the address that holds most, a host
// not in the map before a board of the map, the oldest first.
Unbound* unboundToClose(uint32_t addr, bool* ownShare) {
  *ownShare = false;
  Unbound* oldestOwn = nullptr;
  bool full = true;
  for (auto& u : gUnbound) {
    if (u.conn == nullptr) {
      full = false;
      continue;
    }
    if (u.addr == addr && (oldestOwn == nullptr || u.order < oldestOwn->order)) oldestOwn = &u;
  }
  if (oldestOwn != nullptr && heldBy(addr) >= kKestMaxUnboundPerAddr) {
    *ownShare = true;
    return oldestOwn;
  }
  if (!full) return nullptr;
  Unbound* pick = nullptr;
  int pickHeld = 0;
  for (auto& u : gUnbound) {
    const int held = heldBy(u.addr) + (u.addr == addr ? 1 : 0);
    const bool before = pick == nullptr || held > pickHeld ||
                        (held == pickHeld && (u.mapBoard < pick->mapBoard ||
                                              (u.mapBoard == pick->mapBoard && u.order < pick->order)));
    if (before) {
      pick = &u;
      pickHeld = held;
    }
  }
  return pick;
}

// An accepted connection: kept unbound with its time-out, after closing
// the waiting connection unboundToClose names.
void addUnbound(SkTCPConn* conn) {
  const char* fn = "kestoTcpHandleStateChanged";
  const uint32_t addr = conn->mPeer.sin_addr.s_addr;
  bool ownShare = false;
  if (Unbound* old = unboundToClose(addr, &ownShare)) {
    SkTCPConn* gone = old->conn;
    const int held = heldBy(old->addr);
    if (ownShare)
      ULOG_LIMIT(ULOG_SITE("kesto accepted connections without a link: one address's share"), LOG_WARN, APP,
                 "[%s] %d connections without IPCS_rqIpcLinkInit from IP[%s] - the oldest closed, conn=%p", fn,
                 kKestMaxUnboundPerAddr, peerText(gone), static_cast<void*>(gone));
    else
      ULOG_LIMIT(acceptLog(AcceptSite::kTableFull), LOG_WARN, APP,
                 "[%s] %d connections without IPCS_rqIpcLinkInit - closed : IP[%s] (holding %d), conn=%p", fn,
                 kKestMaxUnbound, peerText(gone), held, static_cast<void*>(gone));
    dropUnbound(old);
    g_KestTcpEntity->mReleaseConnection(gone);
  }
  for (int i = 0; i < kKestMaxUnbound; i++) {
    Unbound& u = gUnbound[i];
    if (u.conn != nullptr) continue;
    UnboundTimerMsg m{i, conn->mSerial};
    int id = skTmStart(g_KestTm, g_KestConfig.LINK_INIT_TOUT, SK_TM_SEC, kTimerUserUnbound, &m, sizeof m,
                       unboundTimeout);
    if (id <= 0) {
      ULOG(LOG_MAJ, APP, "[%s] unbound time-out not started (%d) - closed : IP[%s], conn=%p", fn, id,
           peerText(conn), static_cast<void*>(conn));
      g_KestTcpEntity->mReleaseConnection(conn);
      return;
    }
    u.conn = conn;
    u.serial = conn->mSerial;
    u.timerId = id;
    u.addr = addr;
    u.mapBoard = fromOtherBoard(conn);
    u.order = ++gUnboundOrder;
    return;
  }
  // Not reached: a waiting connection was closed above when none was free.
  ULOG_LIMIT(acceptLog(AcceptSite::kTableFull), LOG_MAJ, APP,
             "[%s] no free place for a connection without IPCS_rqIpcLinkInit - closed : IP[%s], conn=%p", fn,
             peerText(conn), static_cast<void*>(conn));
  g_KestTcpEntity->mReleaseConnection(conn);
}

uint16_t portOf(const char* blk) {
  SwcBlkInfo bi;
  if (!cmUtilLoadBlkInfo(blk, &bi)) return 0;
  return static_cast<uint16_t>(bi.ports[0] + 1);
}

SkTCPConn* requestConnection(const char* host, uint16_t port) {
  return g_KestTcpEntity->mRequestConnection(host, port, SWC_mySysName, 1, 0, 0, 100, 20, 0, 0, kSkTCPIPv4);
}

void sendCollisionAlarm(int linkNum, SkTCPConn* conn) {
  LinkCollisionAlarm a;
  std::memset(&a, 0, sizeof a);
  a.alarm = IPC_LINK_COLLISION;
  a.word1 = 1;
  a.word2 = 2;
  a.link_num = static_cast<uint32_t>(linkNum);
  std::snprintf(a.text, sizeof a.text, "LINK COLLISION : LINK[%d], IP[%s]", linkNum, peerText(conn));
  sendMsgtoBlk(KEST_BLK_ACFGB, &a, static_cast<int>(sizeof a), kKestCollisionAlarmMsgId);
}

// The NPU's binding of an unbound connection by its link-init request; the
// record to route the frame to, or null when the frame ends here.
linkInfo* bindConnection(SkTCPConn* conn, const KestoMsgHead& h) {
  const char* fn = "kestoTcpMsgHandler";
  const int sysId = static_cast<int>(h.src >> 24);
  char why[160];
  // No other board is this board's own system: such a claim, whatever
  // address it comes from, is a local program's, never a sub-board's link.
  const bool ownSystem = sysId == SWC_mySysId || sysId == g_MySystemType;
  if (ownSystem) std::snprintf(why, sizeof why, "the system of this board itself");
  if (ownSystem || !ceAuthPeerIsFromSystem(sysId, &conn->mPeerSt, why, sizeof why)) {
    const char* name = uSwcSysID2Name(sysId);
    ULOG_LIMIT(acceptLog(AcceptSite::kRefused), LOG_MAJ, APP,
               "[%s] IPCS_rqIpcLinkInit refused : system %d (%s) claimed from IP[%s] (%s), link_num=%d - closed", fn,
               sysId, (name && *name) ? name : "unknown", peerText(conn), why, static_cast<int>(h.link_num));
    dropUnbound(findUnbound(conn));
    g_KestTcpEntity->mReleaseConnection(conn);
    return nullptr;
  }
  if (h.link_num >= static_cast<uint32_t>(KEST_MAX_LINK)) {
    ULOG_LIMIT2(frameLog(conn), acceptLog(AcceptSite::kFrameLinkNum), LOG_MAJ, APP, "[%s] link_num(%d) error", fn,
                static_cast<int>(h.link_num));
    return nullptr;
  }
  linkInfo* link = &g_KestLinkInfo[h.link_num];
  if (link->tcp_conn != nullptr) {
    ULOG_LIMIT(acceptLog(AcceptSite::kCollision), LOG_WARN, APP,
               "[%s] LinkNum(%d) Collision. IP[%s] g_MySystemType=%d, conn=%p - msg_id=IPCS_rqIpcLinkInit", fn,
               static_cast<int>(h.link_num), peerText(conn), g_MySystemType, static_cast<void*>(conn));
    sendCollisionAlarm(static_cast<int>(h.link_num), conn);
    dropUnbound(findUnbound(conn));
    g_KestTcpEntity->mReleaseConnection(conn);
    return nullptr;
  }
  dropUnbound(findUnbound(conn));
  link->tcp_conn = conn;
  conn->mBound = 1;
  link->systemType = sysId;
  // A board of the map may bind and close a link at will: the site's
  // burst holds the whole link table coming up at once.
  ULOG_LIMIT(acceptLog(AcceptSite::kBound), LOG_WARN, APP,
             "[%s] g_MySystemType=%d, linkInfo->link_num=%d, linkInfo->systemType=%d, conn=%p - "
             "msg_id=IPCS_rqIpcLinkInit",
             fn, g_MySystemType, link->link_num, link->systemType, static_cast<void*>(conn));
  return link;
}

}  // namespace

uint16_t kestoCmuPort() {
  const char* env = std::getenv("GW_CMU_PORT");
  if (env && *env) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end && *end == '\0' && v > 0 && v <= 65535) return static_cast<uint16_t>(v);
    ULOG(LOG_WARN, APP, "[%s] GW_CMU_PORT(%s) is not a port, %d used", "kestoTcpConnect", env,
         static_cast<int>(kKestCmuPortDefault));
  }
  return kKestCmuPortDefault;
}

int kestoUnboundCount() {
  int n = 0;
  for (const auto& u : gUnbound) n += u.conn != nullptr;
  return n;
}

int kestoTcpInit() {
  CM_FUNC_TRACE(LOG_INFO);
  const char* fn = "kestoTcpInit";
  for (auto& u : gUnbound) u = Unbound{nullptr, 0, -1, 0, false, 0};
  if (g_KestConfig.LINK_INIT_TOUT < 1) {
    ULOG(LOG_WARN, APP, "[%s] LINK_INIT_TOUT(%d) is below 1, %d used", fn, static_cast<int>(g_KestConfig.LINK_INIT_TOUT),
         kKestLinkInitToutDefault);
    g_KestConfig.LINK_INIT_TOUT = kKestLinkInitToutDefault;
  }
  const uint16_t port = portOf(SWC_myBlkName);
  if (g_KestTcpEntity == nullptr)
    g_KestTcpEntity = new SkTCPEntity(skTCPEntityTypeAppHead, kestoTcpMsgHandler, kestoTcpHandleStateChanged, 0, 20,
                                      20, 81920, 81920, 10, kestoTcpHeadHandler, kKestoMsgHeadLen, 0, 0,
                                      kKestoMaxBodyLen, nullptr, nullptr);
  // The transport's dumps mask the secret fields of the frames they carry.
  if (g_KestTcpEntity) g_KestTcpEntity->mDumpLayout = kGenFrameLink;
  if (g_KestTcpEntity == nullptr) {
    ULOG(LOG_WARN, APP, "g_KestTcpEntity == NULL");
    return 0;
  }
  // A link connection from this host is taken only from a socket of root or
  // of kesto's own user: its source address, which any local user may bind,
  // proves nothing.
  g_KestTcpEntity->mCheckAcceptedOwners = 1;
  const char* addr = std::getenv("GW_KESTO_LINK_ADDR");
  if (addr == nullptr) addr = "";
  // "Bind OK" only for a listener that holds its address, and with that
  // address. A listener that does not open (another program, maybe of
  // another user, holds the port) is tried again by the transport every 2 s
  // until it does; its failure and its opening are told in the listeners'
  // one way (BlkListen.h: the holder's uid in the log, the fail file and on
  // standard error; the fail file's text gone once it opens).
  gListener = g_KestTcpEntity->mRequestServer(addr, port, 0, 0, 1, 0, kSkTCPIPv4);
  gListenerSerial = gListener ? gListener->mSerial : 0;
  gListenerRetried = 0;
  const char* at = *addr ? addr : "any";
  if (gListener != nullptr && gListener->mState == skTCPStateLISTEN) {
    ULOG(LOG_INFO, APP, "[%s] Bind OK (%s:%d)", fn, cmUtilGetInAddrStr(&gListener->mLocal), gListener->portNum);
  } else {
    std::snprintf(gListenerHint, sizeof gListenerHint, "GW_KESTO_LINK_ADDR, the port of %s + 1 in the system map",
                  SWC_myBlkName);
    std::snprintf(gListenerNote.at, sizeof gListenerNote.at, "%s:%d", at, port);
    gListenerNote.err = 0;
    std::memset(&gListenerNote.addr, 0, sizeof gListenerNote.addr);
    if (gListener != nullptr) {
      gListenerRetried = 1;
      gListenerNote.err = gListener->mOpenErr;
      std::memcpy(&gListenerNote.addr, &gListener->mLocalSt, sizeof gListenerNote.addr);
    }
    blkListenFailed(&gListenerNote, gListener != nullptr);
  }
  for (auto& link : g_KestLinkInfo) {
    if (kestoTimerStart(&link, KEST_TIMER_IDX_LINK_SETUP, 1) <= 0) {
      ULOG(LOG_MAJ, APP, "[%s] kestoTimerStart(KEST_TIMER_IDX_LINK_SETUP) - error", fn);
      cmUtilInitFailLog("kestoTimerStart(KEST_TIMER_IDX_LINK_SETUP) - error");
      return 0;
    }
  }
  return 1;
}

int kestoTcpConnect(linkInfo* link) {
  const char* fn = "kestoTcpConnect";
  if (link == nullptr || link->tcp_conn != nullptr || g_KestTcpEntity == nullptr) return 1;
  const bool npu = kestoIsNpu();
  // A sub-board carries its one link to the NPU on record 0; the NPU
  // connects only its link to the CMU and accepts the others.
  if (npu ? link->link_num != KEST_LINK_CMU : link->link_num != 0) return 1;
  if (link->init_dead > 0) {
    link->init_dead--;
    ULOG(LOG_DEB0, APP, "[%s] linkInfo->link_num=%d, linkInfo->init_dead = %d", fn, link->link_num, link->init_dead);
    return 1;
  }
  if (npu) {
    const uint16_t port = kestoCmuPort();
    link->tcp_conn = requestConnection(CmuHostName, port);
    ULOG(LOG_INFO, APP, "[%s] mRequestConnection(CmuHostName:%s,port:%d,SWC_mySysName:%s)", fn, CmuHostName, port,
         SWC_mySysName);
  } else {
    link->tcp_conn = requestConnection(NpuHostName, portOf("NKESTO"));
  }
  if (link->tcp_conn == nullptr)
    ULOG(LOG_WARN, APP, "[%s] linkInfo->link_num=%d, linkInfo->tcp_conn == NULL", fn, link->link_num);
  return 1;
}

int kestoTcpHeadHandler(char* head) {
  if (head == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] headBuff == NULL", "kestoTcpHeadHandler");
    return 0;
  }
  KestoMsgHead h;
  std::memcpy(&h, head, sizeof h);
  ipcHeadToHost(&h);
  std::memcpy(head, &h, sizeof h);
  ULOG(LOG_DEB3, APP, "[%s] bodyLen = %d", "kestoTcpHeadHandler", static_cast<int>(h.len));
  return static_cast<int>(h.len);
}

void kestoTcpMsgHandler(SkTCPEntity*, SkTCPConn* conn, SkTCPMsg* msg) {
  const char* fn = "kestoTcpMsgHandler";
  if (conn == nullptr || msg == nullptr || msg->mReadLen < kKestoMsgHeadLen) return;
  KestoMsg* frame = reinterpret_cast<KestoMsg*>(msg->mMsgStart);
  KestoMsgHead h;
  std::memcpy(&h, frame, sizeof h);
  linkInfo* link = kestoUtilFindLinkInfo(conn, frameLog(conn));
  if (link == nullptr) {
    if (!kestoIsNpu() || h.msg_id != IPCS_rqIpcLinkInit) {
      ULOG_LIMIT2(frameLog(conn), acceptLog(AcceptSite::kFrameNoLink), LOG_WARN, APP,
                 "[%s] g_MySystemType=%d, linkInfo == NULL, rx_msg->head.link_num=%d, conn=%p - msg_id=0x%08x", fn,
                 g_MySystemType, static_cast<int>(h.link_num), static_cast<void*>(conn), h.msg_id);
      return;
    }
    link = bindConnection(conn, h);
    if (link == nullptr) return;
  }
  // The test step comes after the binding: a dropped link-init request has
  // still bound its connection.
  int rc;
  if (g_PlovexMode &&
      kestoPlovexStep(KEST_PLOVEX_READ, fn, link, frame, static_cast<int>(msg->mReadLen), 0, conn, &rc))
    return;
  kestoUtilProcKestLinkRxMsg(link, frame, static_cast<int>(msg->mReadLen), conn);
}

void kestoTcpHandleStateChanged(SkTCPEntity*, SkTCPConn* conn, int state) {
  const char* fn = "kestoTcpHandleStateChanged";
  const int err = errno;  // a failed write's, when this comes from inside it
  if (conn == nullptr) return;
  if (conn == gWriteSeen.conn && gWriteSeen.state == 0) {
    gWriteSeen.state = state;
    gWriteSeen.err = err;
  }
  char st[24], ch[16], peer[64];
  skTCPStateStr(state, st);
  skTCPChoiceStr(conn->mChoice, ch);
  std::snprintf(peer, sizeof peer, "%s", cmUtilGetInAddrStr(&conn->mPeer));
  ULOG(LOG_DEB0, APP, "[%s] State(%s) Choice(%s) Host(%s) Port(%d) Peer(%s) FD(%d)", fn, st, ch, conn->hostName,
       conn->portNum, peer, conn->mFd);
  // Only a connection that comes up or goes down is looked up: the other
  // states (the listener's among them) concern no link and warn of none.
  linkInfo* link = nullptr;
  switch (state) {
    case skTCPStateCONNECTED:
      link = kestoUtilFindLinkInfo(conn);
      if (link == nullptr) {
        ULOG_LIMIT(acceptLog(AcceptSite::kUp), LOG_WARN, APP,
                   "[%s] skTCPStateCONNECTED - kestoUtilFindLinkInfo() fail : linkInfo == NULL, conn=%p", fn,
                   static_cast<void*>(conn));
        if (conn->mChoice == skTCPChoiceGClient) addUnbound(conn);
        return;
      }
      // A connection of a link (kesto's own to a board of the map): its
      // frames' dumps are no longer under the site limit of strangers'.
      conn->mBound = 1;
      if (kestoIsNpu() && link->link_num != KEST_LINK_CMU) return;
      ULOG(LOG_INFO, APP, "[%s] skTCPStateCONNECTED - kestoUtilFindLinkInfo() succ : link_num=%d, conn=%p", fn,
           link->link_num, static_cast<void*>(conn));
      kestoUtilProcLinkStateChanged(link, 1);
      return;
    case skTCPStateCLOSE:
    case skTCPStateABORT:
    case skTCPStateCANCEL:
      link = kestoUtilFindLinkInfo(conn);
      if (link == nullptr) {
        dropUnbound(findUnbound(conn));
        ULOG_LIMIT(acceptLog(AcceptSite::kEnd), LOG_WARN, APP,
                   "[%s] state=%d - kestoUtilFindLinkInfo() fail : linkInfo == NULL, conn=%p", fn, state,
                   static_cast<void*>(conn));
        return;
      }
      ULOG(LOG_INFO, APP, "[%s] state=%d - kestoUtilFindLinkInfo() succ : link_num=%d, conn=%p", fn, state,
           link->link_num, static_cast<void*>(conn));
      kestoUtilProcLinkStateChanged(link, 0);
      return;
    case skTCPStateOVERFLOW:
      // The connection's outgoing queue is full (its peer has taken nothing
      // for a while): the transport drops the frame and keeps the
      // connection, and so does the link; the write's error line tells it
      // under the connection's limit. A peer that has gone silent as well
      // is cut by the link check.
      return;
    case skTCPStateLISTEN:
      // The link listener that did not open at once listens now: once.
      if (conn == gListener && conn->mSerial == gListenerSerial && gListenerRetried) {
        gListenerRetried = 0;
        gListenerNote.tries = static_cast<unsigned>(conn->mOpenTries);
        gListenerNote.prefix = "[kestoTcpHandleStateChanged] ";  // the line of the event it tells
        blkListenOpened(&gListenerNote);
      }
      return;
    default:
      return;
  }
}

linkInfo* kestoUtilFindLinkInfo(SkTCPConn* conn, ULogLimitSet* limit) {
  if (linkInfo* link = linkOf(conn)) return link;
  // One line, one limit, whichever lookup (a frame, a connection coming up
  // or ending) finds no link.
  ULOG_LIMIT2(limit, ULOG_SITE("kesto link lookups: not found"), LOG_WARN, APP, "[%s] not found link_num - conn=%p",
              "kestoUtilFindLinkInfo", static_cast<void*>(conn));
  return nullptr;
}

int kestoUtilSendMsgToKestLink(linkInfo* link, KestoMsg* msg, int len, int force) {
  const char* fn = "kestoUtilSendMsgToKestLink";
  if (link == nullptr || msg == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo=%p, msg_body=%p", fn, static_cast<void*>(link), static_cast<void*>(msg));
    return 0;
  }
  if (len < static_cast<int>(kKestoMsgHeadLen) || len > static_cast<int>(kKestoMsgHeadLen + kKestoMaxBodyLen)) {
    ULOG(LOG_MAJ, APP, "[%s] link_num=%d, len(%d) error", fn, link->link_num, len);
    return 0;
  }
  SkTCPConn* conn = link->tcp_conn;
  const char* which = "";
  if (!force && link->connected == KEST_LINK_TCP_UP) {
    conn = link->tcp_conn_fo;
    which = "_fo";
    if (conn == nullptr) {
      ULOG(LOG_WARN, APP, "[%s] link_num=%d, linkInfo->tcp_conn_fo == NULL", fn, link->link_num);
      return 0;
    }
  }
  int rc;
  if (g_PlovexMode && kestoPlovexStep(KEST_PLOVEX_LINK_SEND, fn, link, msg, len, *which != '\0', nullptr, &rc))
    return rc;
  return kestoLinkWrite(link, conn, which, msg, len, fn, LOG_DEB3);
}

int kestoLinkWrite(linkInfo* link, SkTCPConn* conn, const char* which, KestoMsg* msg, int len, const char* fn,
                   uint32_t okLevel) {
  const int linkNum = link->link_num;
  link->seq_tx++;
  msg->head.seq = link->seq_tx;
  const uint32_t src = msg->head.src, dst = msg->head.dst, id = msg->head.msg_id;
  const int bodyLen = static_cast<int>(msg->head.len);
  ipcHeadToNet(&msg->head);
  // A write the socket refuses aborts the connection: the state callback
  // takes the link down before mSend returns, so the record is not used
  // after it. A full outgoing queue drops the frame and keeps the
  // connection (skTCPStateOVERFLOW).
  const uint32_t serial = conn ? conn->mSerial : 0;
  gWriteSeen = WriteSeen{conn, 0, 0};
  errno = 0;
  int rc = conn ? conn->mSend(msg, static_cast<unsigned>(len)) : 0;
  const int err = errno;
  const WriteSeen seen = gWriteSeen;
  gWriteSeen = WriteSeen{nullptr, 0, 0};
  // The block names are looked up only for a line that is written.
  auto nameOf = [](uint32_t ent) { return uSwcBlkID2Name(static_cast<int>((ent >> 8) & 0xFFFF)); };
  if (rc == 1) {
    ULOG(okLevel, APP, "[%s] conn%s->mSend() [%s:0x%08x] => [%s:0x%08x(%d)] - success : msg_id=0x%08x, len=%d", fn,
         which, nameOf(src), src, nameOf(dst), dst, linkNum, id, bodyLen);
    return 1;
  }
  // A peer decides how often this fails: one that never reads fails every
  // frame sent to it (heartbeats, relays, passed-on frames), one that
  // resets every connection at once fails each reply. The line goes
  // through the limit of its kind of the connection that stays, and the
  // site's; a connection the write has closed is gone with its limits, and
  // its line passes the site's alone.
  const bool stays = conn != nullptr && seen.state != skTCPStateABORT && conn->mEntity != nullptr &&
                     conn->mSerial == serial;
  ULOG_LIMIT2(stays ? &conn->mLogLimit : nullptr, ULOG_SITE("kesto link writes failed"), LOG_MAJ, APP,
              "[%s] conn%s->mSend() [%s:0x%08x] => [%s:0x%08x(%d)] - error(%s) : msg_id=0x%08x, len=%d", fn, which,
              nameOf(src), src, nameOf(dst), dst, linkNum, writeFailure(conn, seen, err), id, bodyLen);
  return 0;
}

int kestoTcpDisconnect(linkInfo* link) {
  if (link == nullptr || link->tcp_conn == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo=%p, linkInfo->tcp_conn=%p", "kestoTcpDisconnect", static_cast<void*>(link),
         link ? static_cast<void*>(link->tcp_conn) : nullptr);
    return 0;
  }
  g_KestTcpEntity->mReleaseConnection(link->tcp_conn);
  kestoUtilProcLinkStateChanged(link, 0);
  return 1;
}

int kestoUtilSetSocketTos(int fd, int tos) {
  const char* fn = "kestoUtilSetSocketTos";
  if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
    ULOG(LOG_WARN, APP, "[%s] SET TOS (FD=%d, TOS=0x%02x) - error(%s)", fn, fd, tos, std::strerror(errno));
    return 0;
  }
  ULOG(LOG_DEB0, APP, "[%s] SET TOS (FD=%d, TOS=0x%02x) success", fn, fd, tos);
  return 1;
}

// The links' fault-injection test mode: /tmp/PLOVEX.ini switches it on at
// the start-up notification; its [IPC] section (read again every second)
// gives the drop rates of sent and received messages and a delay. The link
// send, the relay entry and the read callback each run the test step on
// every message while the mode is on.
//
// The file makes the links lose messages, so it counts only when it passes
// the trusted-file test (no link in its place, a regular file of the
// process's own user that group and others cannot write), at start-up and
// at every re-read; the keys are read through the descriptor the test
// opened, so the file read is the file checked.
//
// A held-back message is a copy in a heap block that its one-shot timer
// owns; the timer's callback sends or routes it and frees the block. A
// received message remembers its connection by slot and serial, never by
// pointer: when the connection has closed meanwhile (the slot is free or
// taken by another connection) the message is dropped.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kesto.h"
#include "log/UCfg.h"
#include "log/ULog.h"
#include "platform/GwPath.h"
#include "platform/GwTrustedFile.h"
#include "transport/SkTCP.h"

int32_t g_PlovexTxErr = 0;
int32_t g_PlovexRxErr = 0;
int32_t g_PlovexDelay = 0;

namespace {

constexpr const char* kPlovexIni = "/tmp/PLOVEX.ini";
constexpr unsigned kPlovexRefusedBits = 022;  // group or others may write
constexpr const char* kPlovexDelims = " \t";
constexpr int kDelayMax = 100;  // ticks of 100 ms; other values send at once

// The last refusal reason logged by the re-read ("" none), so that a
// refused file is reported once and not every second.
std::string gRefusedLogged;

// A held-back message.
struct Held {
  int place;
  int failover;         // link send: tcp_conn_fo was chosen
  linkInfo* link;
  int connArrId;        // read callback: the connection's slot ...
  uint32_t connSerial;  // ... and its serial when the frame came
  std::vector<char> frame;  // the whole KestoMsg, header in host order
  KestoMsg* msg() { return reinterpret_cast<KestoMsg*>(frame.data()); }
};

struct Place {
  const char* timerName;
  SkPTmCallback cb;
  int rx;
};
const Place kPlaces[] = {
    {"PLOVEXTxManageMsgTimer", PLOVEXTxManageMsgTimer, 0},
    {"PLOVEXTxCallMsgTimer", PLOVEXTxCallMsgTimer, 0},
    {"PLOVEXRxMsgTimer", PLOVEXRxMsgTimer, 1},
};

// The block of a timer's information, null (logged) when there is none.
Held* heldOf(SkPTmInfo* info) {
  if (info == nullptr || info->mUserPtr == nullptr) {
    ULOG(LOG_MAJ, APP, "skPTm is NULL");
    return nullptr;
  }
  return static_cast<Held*>(info->mUserPtr);
}

// The connection in slot arrId when it still carries serial, else null.
SkTCPConn* connOfSlot(int arrId, uint32_t serial) {
  if (g_KestTcpEntity == nullptr || g_KestTcpEntity->mConnArray == nullptr || arrId < 0) return nullptr;
  SkTCPConn* c = nullptr;
  if (!g_KestTcpEntity->mConnArray->mFind(static_cast<uint32_t>(arrId), &c) || c == nullptr) return nullptr;
  if (c->mEntity == nullptr || c->mSerial != serial || c->mFd < 0) return nullptr;
  return c;
}

}  // namespace

int kestoPlovexDecide() {
  const std::string path = gwPath(kPlovexIni);
  std::string reason;
  int fd = gwOpenTrusted(path.c_str(), kPlovexRefusedBits, &reason);
  if (fd >= 0) {
    ::close(fd);
    return 1;
  }
  if (errno != ENOENT)
    ULOG(LOG_WARN, APP, "[%s] %s not used: %s", "cb_nfStartup", kPlovexIni, reason.c_str());
  return 0;
}

int cbCheckPlovexIni(int, void*, int) {
  const std::string path = gwPath(kPlovexIni);
  std::string reason;
  int fd = gwOpenTrusted(path.c_str(), kPlovexRefusedBits, &reason);
  if (fd < 0 && errno != ENOENT) {
    if (reason != gRefusedLogged)
      ULOG(LOG_WARN, APP, "[%s] %s not used: %s", "cbCheckPlovexIni", kPlovexIni, reason.c_str());
    gRefusedLogged = reason;
  } else {
    gRefusedLogged.clear();
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  struct Key {
    const char* name;
    int32_t* value;
  };
  const Key keys[] = {{"IPC_TX_ERR", &g_PlovexTxErr}, {"IPC_RX_ERR", &g_PlovexRxErr}, {"IPC_DELAY", &g_PlovexDelay}};
  for (const Key& k : keys) {
    int v = 0;
    if (fd >= 0 && uCfgGetInt(self, "IPC", k.name, &v, kPlovexDelims) == 1 && v >= 0) {
      *k.value = v;
      ULOG(LOG_INFO, APP, "%s = %d", k.name, v);
    } else {
      *k.value = 0;
      ULOG(LOG_MAJ, APP, "cannot read %s : set 0(Default)", k.name);
    }
  }
  if (fd >= 0) ::close(fd);
  return 1;
}

int kestoPlovexStep(int place, const char* fn, linkInfo* link, const KestoMsg* msg, int len, int failover,
                    const SkTCPConn* conn, int* rc) {
  *rc = 0;
  if (place < KEST_PLOVEX_LINK_SEND || place > KEST_PLOVEX_READ || link == nullptr || msg == nullptr ||
      len < static_cast<int>(kKestoMsgHeadLen))
    return 0;
  const Place& p = kPlaces[place];
  const int r = kestoNextRandom() % 101;
  ULOG(LOG_DEB2, APP, p.rx ? "[%s] Rx random value : %d" : "[%s] Tx random value : %d", fn, r);
  if (r < (p.rx ? g_PlovexRxErr : g_PlovexTxErr)) {
    ULOG(LOG_INFO, APP, p.rx ? "[%s] RX Message dropped" : "[%s] TX Message dropped", fn);
    return 1;
  }
  if (g_PlovexDelay < 1 || g_PlovexDelay > kDelayMax) return 0;
  if (g_pPLOVEXTmEntity == nullptr) {
    // Without the timer set nothing can hold the message back: it is lost,
    // and said so.
    ULOG(LOG_MAJ, APP, "[%s] %s not started (no test-mode timer set) : link_num=%d, msg_id=0x%08x lost", fn,
         p.timerName, link->link_num, msg->head.msg_id);
    return 1;
  }
  Held* h = new Held{place, failover, link, conn ? conn->mArrId : -1, conn ? conn->mSerial : 0u, {}};
  const char* bytes = reinterpret_cast<const char*>(msg);
  h->frame.assign(bytes, bytes + len);
  int id = skPTmSet(g_pPLOVEXTmEntity, g_PlovexDelay, 1, h, nullptr, 0, p.cb, nullptr);
  if (id <= 0) {
    ULOG(LOG_CRIT, APP, "skPTmSet() FAIL. %s Attach Fail.", p.timerName);
    delete h;
    return 1;
  }
  ULOG(LOG_DEB2, APP, "%s Attach OK. skPTmSet OK. tmID(%d)", p.timerName, id);
  *rc = 1;
  return 1;
}

int PLOVEXTxManageMsgTimer(SkPTmInfo* info) {
  Held* h = heldOf(info);
  if (h == nullptr) return 0;
  linkInfo* link = h->link;
  SkTCPConn* conn = h->failover ? link->tcp_conn_fo : link->tcp_conn;
  kestoLinkWrite(link, conn, h->failover ? "_fo" : "", h->msg(), static_cast<int>(h->frame.size()),
                 "PLOVEXTxManageMsgTimer", LOG_DEB3);
  delete h;
  return 0;
}

int PLOVEXTxCallMsgTimer(SkPTmInfo* info) {
  Held* h = heldOf(info);
  if (h == nullptr) return 0;
  kestoRelaySend(h->link, h->msg(), static_cast<int>(h->frame.size()), "PLOVEXTxCallMsgTimer");
  delete h;
  return 0;
}

int PLOVEXRxMsgTimer(SkPTmInfo* info) {
  Held* h = heldOf(info);
  if (h == nullptr) return 0;
  SkTCPConn* conn = connOfSlot(h->connArrId, h->connSerial);
  if (conn == nullptr)
    ULOG(LOG_WARN, APP, "[%s] connection closed meanwhile : link_num=%d, msg_id=0x%08x dropped", "PLOVEXRxMsgTimer",
         h->link->link_num, h->msg()->head.msg_id);
  else
    kestoUtilProcKestLinkRxMsg(h->link, h->msg(), static_cast<int>(h->frame.size()), conn);
  delete h;
  return 0;
}

#include "messaging/CeConn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "containers/GenErr.h"
#include "containers/GenPool.h"
#include "containers/GenZeroMem.h"
#include "log/UFailReason.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/USwc.h"
#include "messaging/CeAuthHost.h"
#include "messaging/CeEntity.h"
#include "platform/GwPath.h"
#include "platform/GwTrustedFile.h"
#include "transport/SkTCPPeerOwner.h"
#include "transport/SkTCPUtil.h"
#include "world/SkSensor.h"
#include "world/SkUtilNet.h"
#include "world/SkWorld.h"

// ---------------------------------------------------------------------------
// Deferred destruction. Every callback of this layer, every public entry
// that may end a connection and ceConnDelete itself run inside a
// CeConnGuard. A connection ended while a guard is open is torn down at once
// and freed when the outermost guard closes, so the code that called into a
// state callback or a handler still finds a valid object whose state is
// CeDESTROYED, and a second delete of it is harmless.

namespace {
int gGuardDepth = 0;
std::vector<CeConn*>* gDead = nullptr;

void freeDead() {
  while (gDead && !gDead->empty()) {
    std::vector<CeConn*> batch;
    batch.swap(*gDead);
    ++gGuardDepth;  // destructors report nothing more, but keep frees ordered
    for (CeConn* c : batch) delete c;
    --gGuardDepth;
  }
}
}  // namespace

CeConnGuard::CeConnGuard() { ++gGuardDepth; }

CeConnGuard::~CeConnGuard() {
  if (--gGuardDepth == 0) freeDead();
}

void ceConnDelete(CeConn* conn) {
  if (conn == nullptr) return;
  CeConnGuard guard;
  if (!gDead) gDead = new std::vector<CeConn*>();
  // Listed before the teardown: a state callback that deletes the same
  // connection again finds it listed and destroyed, and does nothing.
  if (std::find(gDead->begin(), gDead->end(), conn) != gDead->end()) return;
  gDead->push_back(conn);
  if (conn->state != CeDESTROYED) conn->destroy();
}

// ---------------------------------------------------------------------------
// Authentication record and multiplier.

static void putBe32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
static uint32_t getBe32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

void ceAuthPack(const CeAuthRecord& rec, uint8_t out[kCeAuthLen]) {
  putBe32(out, rec.entId);
  putBe32(out + 4, rec.sysId);
  putBe32(out + 8, rec.currTime);
  putBe32(out + 12, rec.accessId);
}

void ceAuthUnpack(const uint8_t in[kCeAuthLen], CeAuthRecord* rec) {
  rec->entId = getBe32(in);
  rec->sysId = getBe32(in + 4);
  rec->currTime = getBe32(in + 8);
  rec->accessId = getBe32(in + 12);
}

// The multiplier in force: none yet, one (given or the default), or none
// because the first reading refused the setting (no record is accepted).
enum class MultState { Unread, InForce, Refused };
static MultState gMultState = MultState::Unread;
static uint32_t gMult = kCeAuthDefaultMult;

// Parses one number (decimal or 0x hex) followed only by white space.
static int parseMult(const char* text, uint32_t* out) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == 0 || *text == '-' || *text == '+') return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || v == 0 || v > 0xFFFFFFFFull) return 0;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != 0) return 0;
  *out = (uint32_t)v;
  return 1;
}

CeAuthMultLoad ceAuthLoadMultiplier() {
  CeAuthMultLoad r;
  const char* env = getenv("GW_AUTH_MULT");
  if (env != nullptr) {
    if (parseMult(env, &r.mult)) {
      r.from = CeAuthMultFrom::Env;
    } else {
      r.from = CeAuthMultFrom::Refused;
      r.why = "GW_AUTH_MULT is not a valid multiplier";
    }
    return r;
  }
  // The multiplier is a secret: the file is taken only when it is this
  // user's and nobody else can read or write it (mode 0600 or 0400); a
  // refused or unreadable file is never read.
  const std::string path = gwPath("/GW/config/auth_mult");
  std::string why;
  int fd = gwOpenTrusted(path.c_str(), 077, &why);
  if (fd < 0) {
    if (errno == ENOENT) {
      r.from = CeAuthMultFrom::Default;
      r.mult = kCeAuthDefaultMult;
    } else {
      r.from = CeAuthMultFrom::Refused;
      r.why = path + " refused (" + why + "; it must be a file of this user of mode 0600 or 0400)";
    }
    return r;
  }
  char text[64];
  ssize_t n = ::read(fd, text, sizeof(text) - 1);
  int err = errno;
  ::close(fd);
  if (n < 0) {
    r.from = CeAuthMultFrom::Refused;
    r.why = path + " cannot be read (" + std::strerror(err) + ")";
    return r;
  }
  text[n] = 0;
  if (parseMult(text, &r.mult)) {
    r.from = CeAuthMultFrom::File;
  } else {
    r.from = CeAuthMultFrom::Refused;
    r.why = path + " holds no valid multiplier";
  }
  explicit_bzero(text, sizeof(text));
  return r;
}

// Puts a setting read into force; only the default is logged (a warning).
static void putInForce(const CeAuthMultLoad& r) {
  gMult = r.mult;
  gMultState = MultState::InForce;
  if (r.from == CeAuthMultFrom::Default)
    ULOG(LOG_WARN, APP, "WARN:no authentication multiplier from GW_AUTH_MULT or /GW/config/auth_mult, built-in default in use");
}

static int initMultiplier(std::string* why, bool tell) {
  CeAuthMultLoad r = ceAuthLoadMultiplier();
  if (r.from != CeAuthMultFrom::Refused) {
    putInForce(r);
    if (why) why->clear();
    return 1;
  }
  // A setting that is there but cannot be used is a fault of the board's
  // set-up: the public default would let anybody log in as any block.
  gMultState = MultState::Refused;
  gMult = kCeAuthDefaultMult;  // the records this process sends; none it receives is accepted
  ULOG_REASON(LOG_CRIT, APP, "ERROR:%s: no authentication multiplier in force", r.why.c_str());
  if (tell) {
    std::fprintf(stderr, "%s: no authentication multiplier in force, no block record is accepted\n", r.why.c_str());
    std::fflush(stderr);
  }
  if (why) *why = r.why;
  return 0;
}

int ceAuthInitMultiplier(std::string* why) { return initMultiplier(why, false); }

int ceAuthReloadMultiplier() {
  if (gMultState != MultState::InForce) return initMultiplier(nullptr, true);
  CeAuthMultLoad r = ceAuthLoadMultiplier();
  if (r.from == CeAuthMultFrom::Refused) {
    ULOG(LOG_CRIT, APP, "ERROR:%s: the authentication multiplier in force is kept", r.why.c_str());
    return 0;
  }
  putInForce(r);
  return 1;
}

uint32_t ceAuthMultiplier() {
  if (gMultState == MultState::Unread) initMultiplier(nullptr, true);
  return gMult;
}

int ceAuthMultiplierInForce() {
  ceAuthMultiplier();
  return gMultState == MultState::InForce;
}

void ceAuthForgetMultiplier() {
  gMultState = MultState::Unread;
  gMult = kCeAuthDefaultMult;
}

uint32_t ceAuthAccessId(uint32_t entId) { return entId * ceAuthMultiplier(); }

int ceAuthCheck(const CeAuthRecord& rec, const struct sockaddr_storage* peer, char* why, size_t whyLen) {
  if (!ceAuthMultiplierInForce()) {
    snprintf(why, whyLen, "no authentication multiplier in force");
    return 0;
  }
  if (rec.accessId != ceAuthAccessId(rec.entId)) {
    snprintf(why, whyLen, "accessId mismatch");
    return 0;
  }
  int sysId = (int)(rec.entId >> 24);
  int blkId = (int)((rec.entId >> 8) & 0xFFFF);
  int inst = (int)(rec.entId & 0xFF);
  const char* sysName = uSwcSysID2Name(sysId);
  if (sysName == nullptr || *sysName == 0) {
    snprintf(why, whyLen, "unknown system id %d", sysId);
    return 0;
  }
  const char* blkName = uSwcBlkID2Name(blkId);
  SwcBlkInfo bi;
  if (blkName == nullptr || *blkName == 0 || !uSwcGetBlkInfo(blkName, &bi)) {
    snprintf(why, whyLen, "unknown block id %x", blkId);
    return 0;
  }
  if (inst >= bi.instCount) {
    snprintf(why, whyLen, "instance %d of %s not in the system map", inst, blkName);
    return 0;
  }
  return ceAuthPeerIsFromSystem(sysId, peer, why, whyLen);
}

int ceAuthPeerIsFromSystem(int sysId, const struct sockaddr_storage* peer, char* why, size_t whyLen) {
  const char* sysName = uSwcSysID2Name(sysId);
  if (sysName == nullptr || *sysName == 0) {
    snprintf(why, whyLen, "unknown system id %d", sysId);
    return 0;
  }
  if (peer == nullptr || (peer->ss_family != AF_INET && peer->ss_family != AF_INET6)) {
    snprintf(why, whyLen, "peer address family not supported");
    return 0;
  }
  if (ceAuthPeerIsSystemHost(sysName, peer)) return 1;
  if (sysId == SWC_mySysId)
    snprintf(why, whyLen, "block of the own system from a foreign address");
  else
    snprintf(why, whyLen, "not from the host of system %s", sysName);
  return 0;
}

// ---------------------------------------------------------------------------
// Limit of the bytes queued per connection.

uint32_t ceConnQueueMax() {
  // Parsed again only when the text changes, so a bad value is logged once.
  static std::string lastText;
  static bool seen = false;
  static uint32_t value = kCeConnQueueMaxDefault;
  const char* env = getenv("GW_CONN_QUEUE_MAX");
  std::string text = env ? env : "";
  if (seen && text == lastText) return value;
  seen = true;
  lastText = text;
  value = kCeConnQueueMaxDefault;
  if (text.empty()) return value;
  const char* p = text.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long v = (*p >= '0' && *p <= '9') ? std::strtoull(p, &end, 10) : 0;
  if (errno != 0 || end == nullptr || *end != 0 || v == 0) {
    ULOG(LOG_MAJ, APP, "ERROR:GW_CONN_QUEUE_MAX(%s) is not a byte count, %u used", p, (unsigned)value);
    return value;
  }
  if (v > GenPool::kMaxQueueSize) {
    value = GenPool::kMaxQueueSize;
    ULOG(LOG_MAJ, APP, "ERROR:GW_CONN_QUEUE_MAX(%s) is above the pool maximum, %u used", p, (unsigned)value);
    return value;
  }
  value = (uint32_t)v;
  return value;
}

// Appends a packet of len bytes to the outgoing pool, within the limit of
// queued bytes; 0 with the reason in genErrBuff.
static int queueTake(CeConn* c, const void* packet, uint32_t len) {
  if (c->OutgoingMsgs == nullptr) {
    genErrSet("no outgoing queue");
    return 0;
  }
  uint64_t held = (uint64_t)(uint32_t)c->OutgoingMsgs->mGetStats().cps;
  if (held + GenPool::sEntrySize(len, 0, false) > c->queueMax) {
    genErrSet("queued bytes would pass the limit of %u", (unsigned)c->queueMax);
    return 0;
  }
  return c->OutgoingMsgs->mSetPayload(packet, len, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Helpers.

static socklen_t saLen(const struct sockaddr_storage* ss) {
  if (ss->ss_family == AF_INET) return sizeof(struct sockaddr_in);
  if (ss->ss_family == AF_INET6) return sizeof(struct sockaddr_in6);
  return sizeof(struct sockaddr_storage);
}

static int familyOfMode(uint32_t mode) { return mode == kCeIPv6 ? AF_INET6 : AF_UNSPEC; }

static void reportState(CeConn* conn, int state) {
  CeEntity* e = conn->entity;
  if (e == nullptr) return;
  if (e->stateChangedCb != nullptr && (state != CeDESTROYED || conn->notify == 1))
    e->stateChangedCb(e, conn, state);
  else
    e->printConn(conn, state);
}

static void poolStats(const CeConn* conn, uint32_t module) {
  if (conn->OutgoingMsgs == nullptr) return;
  ceLogPoolStats(conn->OutgoingMsgs, "", module);
}

// A listener's readiness and the sockets that wait for their record may
// come from anyone: the loop's traces of their sensors (and the runtime's
// written while it serves them) pass one site's limit (world/SkSensor.h,
// Traces). A connection logged in is a CeConn of its own, traced as the
// level says.
static SkTraceMark notLoggedIn() {
  return SkTraceMark{ULOG_SITE("CeConn traces of connections not logged in"), nullptr};
}

static SkSensorTimer* addTimer(SkSensorTimerFn fn, uint32_t firstMs, uint32_t reloadMs, void* user,
                               SkTraceMark mark = SkTraceMark{nullptr, nullptr}) {
  SkSensorTimer t(fn, firstMs, reloadMs, user, 0, 3000, 3);
  t.mTrace = mark;
  return SkWorld::sRegisterTimer(&t);
}

static SkSensorRdFd* addRd(SkSensorRdFn fn, int fd, void* user, SkTraceMark mark = SkTraceMark{nullptr, nullptr}) {
  SkSensorRdFd s(fn, fd, 1, user, nullptr);
  s.mTrace = mark;
  return SkWorld::sRegisterRd(&s);
}

static SkSensorWrFd* addWr(SkSensorWrFn fn, int fd, void* user) {
  SkSensorWrFd s(fn, fd, 1, user, nullptr);
  return SkWorld::sRegisterWr(&s);
}

static void dropTimer(SkSensorTimer** t) {
  if (*t) {
    SkWorld::sUnregisterTimer(*t);
    *t = nullptr;
  }
}

static void dropRd(SkSensorRdFd** s) {
  if (*s) {
    SkWorld::sUnregisterRd(*s);
    *s = nullptr;
  }
}

static void dropWr(SkSensorWrFd** s) {
  if (*s) {
    SkWorld::sUnregisterWr(*s);
    *s = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Construction and teardown.

CeConn::CeConn(CeEntity* ent, uint32_t remEntId, const char* hName, uint16_t port, CeConnChoice ch, uint32_t qLen,
               uint16_t ttl, uint32_t buffLen, uint32_t grow, uint32_t chgId, uint32_t IPvMode) {
  init(ent, remEntId, hName, port, ch, qLen, ttl, buffLen, grow, chgId, IPvMode);
}

void CeConn::init(CeEntity* ent, uint32_t remEntId, const char* hName, uint16_t port, CeConnChoice ch, uint32_t qLen,
                  uint16_t ttl, uint32_t buffLen, uint32_t grow, uint32_t chgId, uint32_t IPvMode) {
  char cbuf[16];
  CeEntity::choiceStr(ch, cbuf);
  ULOG(LOG_DEB1, APP,
       "INFO:CREATE CeConn(%x) entity=%x remEntId=%x hName=%s portNum=%d choice=%s queueLen=%d buffLen=%d "
       "growSize=%d chgEntId=%d",
       (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)ent, remEntId, hName ? hName : "", port, cbuf, (int)qLen,
       (int)buffLen, (int)grow, (int)chgId);
  retryCount = 0;
  queueLen = qLen;
  poolTtl = ttl;
  growSize = grow;
  queueMax = ceConnQueueMax();
  chgEntId = chgId;
  readBuffLen = writeBuffLen = buffLen;
  choice = ch;
  std::memset(hostName, 0, sizeof(hostName));
  if (hName) std::strncpy(hostName, hName, sizeof(hostName) - 1);
  std::memset(localHostName, 0, sizeof(localHostName));
  portNum = port;
  remoteEntId = remEntId;
  entity = ent;
  remoteSysId = 0;
  std::memset(&mLocAddr, 0, sizeof(mLocAddr));
  std::memset(&mPeerAddr, 0, sizeof(mPeerAddr));
  std::memset(&mLocStAddr, 0, sizeof(mLocStAddr));
  std::memset(&mPeerStAddr, 0, sizeof(mPeerStAddr));
  std::memset(portStr, 0, sizeof(portStr));
  std::memset(&mHints, 0, sizeof(mHints));
  mIPvMode = IPvMode;
  if (mIPvMode == kCeIPv4) {
    mLocAddr.sin_family = AF_INET;
    skUtilSetAddrFromHostName(hostName, &mLocAddr);
    mLocAddr.sin_family = AF_INET;
    mLocAddr.sin_port = htons(portNum);
    std::memcpy(&mLocStAddr, &mLocAddr, sizeof(mLocAddr));
  } else {
    int family = AF_UNSPEC;
    if (mIPvMode == kCeIPv6)
      family = AF_INET6;
    else if (mIPvMode != kCeIPvAny)
      ULOG(LOG_MIN, APP, "Invalid IPvMode(%d)", (int)mIPvMode);
    mLocStAddr.ss_family = (sa_family_t)family;
    mHints.ai_flags = AI_PASSIVE;
    mHints.ai_family = family;
    mHints.ai_socktype = SOCK_STREAM;
    snprintf(portStr, sizeof(portStr), "%d", portNum);
    if (!skUtilSetStAddrFromHostName(family, hostName, &mLocStAddr, portNum))
      ULOG(LOG_MIN, APP, "CeConn::init> IPvMode(%d) skUtilSetAddrFromHostName(Family:%d,host:%s,port=%d) Fail",
           (int)mIPvMode, family, hostName, portNum);
  }
  OutgoingMsgs = nullptr;
  mWrMsg = mRdMsg = nullptr;
  // A failed allocation fails the construction (std::bad_alloc, as new
  // does), but only after what was already taken is given back: no
  // destructor runs for an object whose constructor threw.
  bool ok = false;
  try {
    // A pool whose ring (or any part of it) could not be had says so by
    // its validity; kept, it would refuse every message.
    if (queueLen != 0) OutgoingMsgs = new GenPool(queueLen, poolTtl, growSize, 0, -1, 0, nullptr, 0, nullptr);
    const bool queueOk = OutgoingMsgs == nullptr || OutgoingMsgs->mIsValid() != 0;
    if (queueOk && buffLen != 0) {
      mWrMsg = new CeMsg();
      mRdMsg = new CeMsg();
      // Zero-filled bodies sized for the longest message: their pages are
      // taken as messages reach them. They are freed with the object.
      mWrMsg->body = static_cast<char*>(genZeroAlloc((size_t)buffLen + 1));
      mRdMsg->body = static_cast<char*>(genZeroAlloc((size_t)buffLen + 1));
      ok = mWrMsg->body != nullptr && mRdMsg->body != nullptr;
    } else {
      ok = queueOk;
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    ULOG(LOG_CRIT, APP, "ERROR:CeConn(%x) no memory for its queue or buffers (buffLen=%d)",
         (unsigned)(uintptr_t)this, (int)buffLen);
    for (CeMsg* m : {mWrMsg, mRdMsg}) {
      if (m == nullptr) continue;
      genZeroFree(m->body, (size_t)buffLen + 1);
      m->body = nullptr;
      delete m;
    }
    mWrMsg = mRdMsg = nullptr;
    delete OutgoingMsgs;
    OutgoingMsgs = nullptr;
    throw std::bad_alloc();
  }
  foreignSrcDrops = 0;
  refusedMsgs = 0;
  ownerRefusals = 0;
  openErr = 0;
  openWhy[0] = '\0';
  logLimit.setName("CeConn entity(%x)", remoteEntId);
  state = CeINITIALIZED;
  fd = -1;
  mSensorRdFd = nullptr;
  mSensorWrFd = nullptr;
  mSensorTimer = nullptr;
  notify = 1;
}

CeConn::~CeConn() {
  if (state != CeDESTROYED) {
    // Deleted directly: a state callback that ends this connection again
    // must not free it a second time.
    CeConnGuard guard;
    destroy();
    if (gDead) gDead->erase(std::remove(gDead->begin(), gDead->end(), this), gDead->end());
  }
  // The two messages go with the object, not with destroy(): a handler that
  // ends its connection (a failed reply) still holds the lent read message.
  if (mWrMsg) {
    genZeroFree(mWrMsg->body, (size_t)writeBuffLen + 1);
    mWrMsg->body = nullptr;
  }
  if (mRdMsg) {
    genZeroFree(mRdMsg->body, (size_t)readBuffLen + 1);
    mRdMsg->body = nullptr;
  }
  delete mWrMsg;
  delete mRdMsg;
  mWrMsg = mRdMsg = nullptr;
  // The loop lists a limiter with a count not yet told: not past its memory.
  endLogLimits();
}

void CeConn::close() {
  dropRd(&mSensorRdFd);
  dropWr(&mSensorWrFd);
  skTCPMakeClose(fd);
  fd = -1;
  if (state == CeCONNECTED || state == CeLISTENING) dropTimer(&mSensorTimer);
}

int CeConn::srcIsPeer(const CeMsgHead& head) {
  // src 0 names nobody: the runtime's OAM replies go out with a cleared
  // header, on this board and in every other block built on it.
  if (head.src == remoteEntId || head.src == 0) return 1;
  ++foreignSrcDrops;
  if (logLimit.admit(ULOG_SITE("CeConn messages dropped: src not the connection's entity"), LOG_MAJ, APP)) {
    char ch[16];
    CeEntity::choiceStr(choice, ch);
    uLogGen(LOG_MAJ, __FILE__, __LINE__,
         "ERROR:[CeConn::srcIsPeer] msgId(%x) src(%x) is not the connection's entity(%x) choice(%s) fd(%d): "
         "dropped",
         head.msgId, head.src, remoteEntId, ch, fd);
  }
  return 0;
}

int CeConn::refuseMsg(uint32_t level, ULogLimit* site) {
  ++refusedMsgs;
  return logLimit.admit(site, level, APP) ? 1 : 0;
}

int CeConn::refusalLogged(CeConn* conn, uint32_t level, ULogLimit* site) {
  if (conn != nullptr) return conn->refuseMsg(level, site);
  return uLogLimitAdmit(site, level, APP) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The owner of the other end of a client connection, and of each
// connection a listener accepts (see "Who is at the other end" in the
// header).

// The name the owner check's lines give the connection (a listener: the
// host it listens on).
static std::string ownerWho(const CeConn* c) {
  if (c->choice == CeSERVER)
    return std::string("[CeConn::peerOwner] accepted on host(") + (c->hostName[0] ? c->hostName : "any") + ")";
  char who[64];
  std::snprintf(who, sizeof who, "[CeConn::peerOwner] entity(%x)", c->remoteEntId);
  return who;
}

// The count of a client connection's refusals past the first, which its
// own line told; logged once, when the connection is taken or ends (a
// listener's refusals: by its limiter, endLogLimits).
static void logOwnerRefusals(CeConn* c) {
  if (c->ownerRefusals == 0 || c->choice == CeSERVER) return;
  skTCPPeerOwnerEnd(ownerWho(c).c_str(), (int)c->portNum, &c->ownerRefusals);
}

void CeConn::endLogLimits() {
  logLimit.end();
  skTCPPeerOwnerListenerEnd(&ownerRefusals, &ownerLog);
}

// 1 when the connected socket may be given the login record: the owner
// check every client connect of the TCP layer passes (SkTCPPeerOwner.h).
static int peerOwnerTaken(CeConn* c) {
  return skTCPPeerOwnerTaken(c->fd, ownerWho(c).c_str(), (int)c->portNum, &c->ownerRefusals);
}

void CeConn::destroy() {
  if (state == CeDESTROYED) {
    ULOG(LOG_DEB1, APP, "ERROR:CeConn(%x) ALREADY DESTROYED", (unsigned)(uintptr_t)this);
    dump(this, 0, 0);
    return;
  }
  ULOG(LOG_DEB1, APP, "INFO:CeConn(%x) DESTROY BEGIN", (unsigned)(uintptr_t)this);
  logOwnerRefusals(this);
  endLogLimits();
  dump(this, 0, 1);
  close();
  delete OutgoingMsgs;
  OutgoingMsgs = nullptr;
  dropTimer(&mSensorTimer);
  if (state != CeLISTENING && entity && entity->connList) entity->connList->mRemoveAll(this);
  state = CeDESTROYED;
  reportState(this, CeDESTROYED);
  ULOG(LOG_DEB1, APP, "INFO:DESTROY END");
  dump(this, 0, 1);
}

// ---------------------------------------------------------------------------
// Texts and dump.

// Copies at most 109 characters of text (and the buffer's room) into buf.
static const char* cutText(char* buf, size_t len, const char* text) {
  if (len == 0) return buf;
  size_t n = std::strlen(text);
  size_t cap = std::min<size_t>(len - 1, 109);
  if (n > cap) n = cap;
  std::memcpy(buf, text, n);
  buf[n] = 0;
  return buf;
}

// The text of an address: the IPv4 form in IPv4 mode, the storage form else.
static const char* addrText(uint32_t mode, const struct sockaddr_in* v4, const struct sockaddr_storage* st, char* buf,
                            size_t len) {
  char tmp[256];
  tmp[0] = 0;
  if (mode == kCeIPv4)
    skUtilAddrStr(const_cast<struct sockaddr_in*>(v4), 1, tmp);
  else
    skUtilStAddrStr(const_cast<struct sockaddr_storage*>(st), 1, tmp);
  return cutText(buf, len, tmp);
}

const char* CeConn::localAddrStr(char* buf, size_t len) const {
  return addrText(mIPvMode, &mLocAddr, &mLocStAddr, buf, len);
}

const char* CeConn::peerAddrStr(char* buf, size_t len) const {
  return addrText(mIPvMode, &mPeerAddr, &mPeerStAddr, buf, len);
}

void CeConn::dump(const CeConn* c, int libModule, int withPool) {
  uint32_t module = libModule ? LIBCE : APP;
  if (c == nullptr || !uLogOn(LOG_DEB1, module)) return;
  char st[16], ch[16], loc[128], peer[128];
  CeEntity::stateStr(c->state, st);
  CeEntity::choiceStr(c->choice, ch);
  ULOG(LOG_DEB1, module,
       "conn(%x) entity:remoteEntId:remoteSysId(%x:%x:%x) fd(%d) state(%s) choice(%s) hostName(%s) "
       "localHostName(%s) portNum(%d) mLocAddr(%s) mPeerAddr(%s) mSensorRdFd(%x) SkSensorWrFd(%x)",
       (unsigned)(uintptr_t)c, (unsigned)(uintptr_t)c->entity, c->remoteEntId, c->remoteSysId, c->fd, st, ch,
       c->hostName, c->localHostName, c->portNum, c->localAddrStr(loc, sizeof(loc)),
       c->peerAddrStr(peer, sizeof(peer)), (unsigned)(uintptr_t)c->mSensorRdFd, (unsigned)(uintptr_t)c->mSensorWrFd);
  if (withPool) poolStats(c, module);
}

// ---------------------------------------------------------------------------
// Client.

int CeConn::ClientEstablish() {
  dropTimer(&mSensorTimer);
  if (mIPvMode == kCeIPv4) {
    std::memset(&mLocAddr, 0, sizeof(mLocAddr));
    if (!skUtilSetAddrFromHostName(localHostName, &mLocAddr)) {
      ULOG(LOG_CRIT, APP, "ERROR:CeConn(%x) skUtilSetAddrFromHostName(%s)", (unsigned)(uintptr_t)this,
           localHostName);
      return 0;
    }
    mLocAddr.sin_family = AF_INET;
    mLocAddr.sin_port = 0;
    std::memcpy(&mLocStAddr, &mLocAddr, sizeof(mLocAddr));
    std::memset(&mPeerAddr, 0, sizeof(mPeerAddr));
    if (!skUtilSetAddrFromHostName(hostName, &mPeerAddr)) {
      ULOG(LOG_CRIT, APP, "ERROR:CeConn(%x) skUtilSetAddrFromHostName(%s)", (unsigned)(uintptr_t)this, hostName);
      return 0;
    }
    mPeerAddr.sin_family = AF_INET;
    mPeerAddr.sin_port = htons(portNum);
    std::memcpy(&mPeerStAddr, &mPeerAddr, sizeof(mPeerAddr));
  } else {
    // The peer is resolved in the mode's family; the local address and the
    // socket follow the family the peer resolved to.
    std::memset(&mPeerStAddr, 0, sizeof(mPeerStAddr));
    if (!skUtilSetStAddrFromHostName(familyOfMode(mIPvMode), hostName, &mPeerStAddr, portNum)) {
      ULOG(LOG_CRIT, APP, "ERROR:CeConn(%x) skUtilSetStAddrFromHostName(%s)", (unsigned)(uintptr_t)this, hostName);
      return 0;
    }
    std::memset(&mLocStAddr, 0, sizeof(mLocStAddr));
    mLocStAddr.ss_family = mPeerStAddr.ss_family;
    if (localHostName[0] != 0 &&
        !skUtilSetStAddrFromHostName(mPeerStAddr.ss_family, localHostName, &mLocStAddr, 0)) {
      ULOG(LOG_CRIT, APP, "ERROR:CeConn(%x) skUtilSetStAddrFromHostName(%s)", (unsigned)(uintptr_t)this,
           localHostName);
      return 0;
    }
  }
  mSensorTimer = addTimer(ceConnEstablishClient, 10, 500, this);
  if (mSensorTimer == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR:CeConn(%x) mSensorTimer NULL", (unsigned)(uintptr_t)this);
    return 0;
  }
  fd = -1;
  ULOG(LOG_DEB1, APP, "INFO:CeConn(%x) ClientEstablish retry(%d)", (unsigned)(uintptr_t)this, (int)retryCount);
  dump(this, 0, 0);
  return 1;
}

void ceConnEstablishClient(SkSensorTimer* timer) {
  CeConnGuard guard;
  CeConn* c = static_cast<CeConn*>(timer->mUserPtr);
  if (c == nullptr) {
    SkWorld::sUnregisterTimer(timer);
    return;
  }
  c->retryCount++;
  bool v4 = c->mIPvMode == kCeIPv4;
  if (c->fd < 0) {
    c->fd = socket(v4 ? AF_INET : c->mPeerStAddr.ss_family, SOCK_STREAM, 0);
    if (c->fd < 0) {
      if (v4)
        ULOG(LOG_DEB1, APP, "ERROR: open  retry(%d) ErrorMsg[%s]", (int)c->retryCount, strerror(errno));
      else
        ULOG(LOG_DEB1, APP, "ERROR:server open ErrorMsg[%s]", strerror(errno));
      CeConn::dump(c, 0, 0);
      c->close();
      return;
    }
    if (c->localHostName[0] != 0) {
      int r = v4 ? bind(c->fd, reinterpret_cast<struct sockaddr*>(&c->mLocAddr), sizeof(c->mLocAddr))
                 : bind(c->fd, reinterpret_cast<struct sockaddr*>(&c->mLocStAddr), saLen(&c->mLocStAddr));
      if (r < 0) {
        ULOG(LOG_DEB1, LIBCE, "ERROR: bind  retry(%d) ErrorMsg[%s]", (int)c->retryCount, strerror(errno));
        CeConn::dump(c, 0, 0);
        c->close();
        return;
      }
    }
    if (!skUtilSetTCPFd(c->fd, -1, AF_INET)) {
      ULOG(LOG_DEB1, APP, "ERROR: setFd  retry(%d) ErrorMsg[%s]", (int)c->retryCount, strerror(errno));
      CeConn::dump(c, 0, 0);
      c->close();
      return;
    }
  }
  if (c->state == CeCONNECTED) {
    ULOG(LOG_DEB1, APP, "INFO: already connected retry(%d)", (int)c->retryCount);
    CeConn::dump(c, 0, 0);
    c->makeConnected();
    return;
  }
  int r = v4 ? connect(c->fd, reinterpret_cast<struct sockaddr*>(&c->mPeerAddr), sizeof(c->mPeerAddr))
             : connect(c->fd, reinterpret_cast<struct sockaddr*>(&c->mPeerStAddr), saLen(&c->mPeerStAddr));
  int err = errno;
  if (r == 0 || err == EISCONN) {
    if (r != 0) ULOG(LOG_DEB1, LIBCE, "INFO: EISCONN retry(%d)", (int)c->retryCount);
    if (!peerOwnerTaken(c)) {
      // Nothing written: closed and retried as a refused connect is.
      CeConn::dump(c, 0, 0);
      skTCPMakeClose(c->fd);
      timer->mSetReload(3000);
      c->fd = -1;
      return;
    }
    if (c->sendAuth()) {
      c->makeConnected();
    } else {
      ULOG(LOG_DEB1, APP, "ERROR: sendAuth retry(%d)", (int)c->retryCount);
      CeConn::dump(c, 0, 0);
      ceConnDelete(c);
    }
    return;
  }
  if (err == EINPROGRESS || err == EALREADY) {
    ULOG(LOG_DEB1, LIBCE, "INFO: EINPROGRESS retry(%d) ErrorMsg(%s, %d)", (int)c->retryCount, strerror(err), err);
    timer->mSetReload(500);
    CeConn::dump(c, 0, 0);
    return;
  }
  ULOG(LOG_DEB1, LIBCE, "INFO: Fail connect retry(%d) ErrorMsg(%s, %d)", (int)c->retryCount, strerror(err), err);
  CeConn::dump(c, 0, 0);
  skTCPMakeClose(c->fd);
  timer->mSetReload(3000);
  c->fd = -1;
}

int CeConn::sendAuth() {
  CeAuthRecord rec;
  rec.entId = chgEntId != 0 ? chgEntId : entity->entId;
  rec.sysId = entity->sysId;
  rec.currTime = (uint32_t)SkWorld::sEventTime.tv_sec;
  rec.accessId = ceAuthAccessId(rec.entId);
  entity->accessId = rec.accessId;
  uint8_t buf[kCeAuthLen];
  ceAuthPack(rec, buf);
  ssize_t n = ::write(fd, buf, sizeof(buf));
  if (n != (ssize_t)sizeof(buf)) {
    ULOG(LOG_DEB1, APP, "ERROR:CeAuth ErrorMsg[%s] write(%d)", strerror(errno), (int)n);
    dump(this, 0, 0);
    return 0;
  }
  // accessId is a credential: it stays out of the log.
  ULOG(LOG_DEB1, APP, "INFO:ClientAuthSend ent[%x] sys[%x] currTime[%d]", rec.entId, rec.sysId, (int)rec.currTime);
  return 1;
}

void CeConn::makeConnected() {
  CeConnGuard guard;
  dropTimer(&mSensorTimer);
  dropRd(&mSensorRdFd);
  dropWr(&mSensorWrFd);
  mSensorRdFd = addRd(ceConnHandleRdFd, fd, this);
  if (mSensorRdFd == nullptr) {
    ULOG(LOG_DEB1, APP, "ERROR:mSensorRdFd register");
    dump(this, 0, 1);
    ceConnDelete(this);
    return;
  }
  mSensorWrFd = addWr(ceConnHandleWrFd, fd, this);
  if (mSensorWrFd == nullptr) {
    ULOG(LOG_DEB1, APP, "ERROR:mSensorWrFd register");
    dump(this, 0, 1);
    ceConnDelete(this);
    return;
  }
  ULOG(LOG_DEB1, APP, "CeConn::makeConnected> mIPvMode(%d)", (int)mIPvMode);
  char tmp[128];
  if (mIPvMode == kCeIPv4) {
    socklen_t l = sizeof(mLocAddr);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&mLocAddr), &l);
    std::memcpy(&mLocStAddr, &mLocAddr, sizeof(mLocAddr));
    ULOG(LOG_DEB1, APP, "CeConn::makeConnected> mLocAddr(%s)", localAddrStr(tmp, sizeof(tmp)));
  } else {
    socklen_t l = sizeof(mLocStAddr);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&mLocStAddr), &l);
    ULOG(LOG_DEB1, APP, "CeConn::makeConnected> mLocStAddr(%s)", localAddrStr(tmp, sizeof(tmp)));
  }
  mSensorWrFd->mDisable();
  logLimit.setName("CeConn entity(%x) fd(%d)", remoteEntId, fd);
  if (state != CeCONNECTED) {
    state = CeCONNECTED;
    reportState(this, CeCONNECTED);
  }
  if (state == CeCONNECTED && mSensorWrFd && OutgoingMsgs && OutgoingMsgs->mGetCurPCount() > 0)
    ceConnHandleWrFd(mSensorWrFd);
}

// ---------------------------------------------------------------------------
// Server.

// The address a listener binds, looked up again at every open (a name may
// resolve later, or answer otherwise): a name that does not resolve leaves
// nothing to bind, never the unspecified address, which would open the
// listener on every address of the host at a port the kernel picks. Only
// an empty name asks for the unspecified address. 1 with *out set (the
// port too); 0 with why set.
static int listenAddr(uint32_t mode, const char* host, uint16_t port, struct sockaddr_storage* out, char* why,
                      size_t whyLen) {
  std::memset(out, 0, sizeof *out);
  if (host == nullptr || *host == '\0') {
    if (mode == kCeIPv4) {
      auto* in4 = reinterpret_cast<struct sockaddr_in*>(out);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_ANY);
      in4->sin_port = htons(port);
    } else {
      auto* in6 = reinterpret_cast<struct sockaddr_in6*>(out);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_any;
      in6->sin6_port = htons(port);
    }
    return 1;
  }
  // An IPv6 map takes IPv6 addresses alone; any mode an IPv6 one first.
  const int v4Only[] = {AF_INET}, v6Only[] = {AF_INET6}, both[] = {AF_INET6, AF_INET};
  const int* families = mode == kCeIPv4 ? v4Only : mode == kCeIPv6 ? v6Only : both;
  const size_t count = mode == kCeIPv4 || mode == kCeIPv6 ? 1 : 2;
  int rc = EAI_NONAME;
  for (size_t i = 0; i < count; i++) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = families[i];
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) continue;
    for (const struct addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family != families[i] || a->ai_addr == nullptr || a->ai_addrlen > sizeof *out) continue;
      std::memcpy(out, a->ai_addr, a->ai_addrlen);
      if (a->ai_family == AF_INET)
        reinterpret_cast<struct sockaddr_in*>(out)->sin_port = htons(port);
      else
        reinterpret_cast<struct sockaddr_in6*>(out)->sin6_port = htons(port);
      freeaddrinfo(res);
      return 1;
    }
    freeaddrinfo(res);
    rc = EAI_NONAME;
  }
  const char* kind = mode == kCeIPv4 ? "an IPv4 address" : mode == kCeIPv6 ? "an IPv6 address" : "an address";
  std::snprintf(why, whyLen, "%s does not resolve to %s: %s", host, kind, gai_strerror(rc));
  return 0;
}

// A listener that could not be set up: dumped, its socket closed, 0.
static int failListen(CeConn* c) {
  if (c->openErr == 0) c->openErr = errno;
  CeConn::dump(c, 0, 0);
  skTCPMakeClose(c->fd);
  c->fd = -1;
  return 0;
}

int CeConn::serverEstablish() {
  bool v4 = mIPvMode == kCeIPv4;
  openErr = 0;
  openWhy[0] = '\0';
  struct sockaddr_storage at;
  if (!listenAddr(mIPvMode, hostName, portNum, &at, openWhy, sizeof openWhy)) {
    // No errno says it; the text does (the listener's report takes it).
    openErr = EADDRNOTAVAIL;
    ULOG(LOG_DEB1, APP, "ERROR:server %s", openWhy);
    dump(this, 0, 0);
    fd = -1;
    return 0;
  }
  std::memcpy(&mLocStAddr, &at, sizeof at);
  if (v4) std::memcpy(&mLocAddr, &at, sizeof mLocAddr);
  fd = socket(mLocStAddr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) {
    openErr = errno;
    ULOG(LOG_DEB1, APP, "ERROR:server open ErrorMsg[%s]", strerror(errno));
    dump(this, 0, 0);
    fd = -1;
    return 0;
  }
  if (!skUtilSetTCPFd(fd, -1, mLocStAddr.ss_family)) {
    ULOG(LOG_DEB1, APP, "ERROR:server skUtilSetTCPFd ErrorMsg[%s]", strerror(errno));
    return failListen(this);
  }
  const int r = bind(fd, reinterpret_cast<struct sockaddr*>(&mLocStAddr), saLen(&mLocStAddr));
  if (r < 0) {
    openErr = errno;
    ULOG(LOG_DEB1, APP, "ERROR:server bind ErrorMsg[%s]", strerror(openErr));
    return failListen(this);
  }
  if (listen(fd, 100) < 0) {
    openErr = errno;
    ULOG(LOG_DEB1, APP, "ERROR:server listen ErrorMsg[%s]", strerror(openErr));
    return failListen(this);
  }
  mSensorRdFd = addRd(ceConnHandleAccept, fd, this, notLoggedIn());
  if (mSensorRdFd == nullptr) {
    ULOG(LOG_DEB1, APP, "ERROR:mSensorRdFd NULL");
    return failListen(this);
  }
  // The port actually bound (a request for port 0 gets one from the kernel).
  if (portNum == 0) {
    struct sockaddr_storage ss;
    socklen_t l = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &l) == 0) {
      if (ss.ss_family == AF_INET)
        portNum = ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
      else if (ss.ss_family == AF_INET6)
        portNum = ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
    }
  }
  state = CeLISTENING;
  reportState(this, CeLISTENING);
  dropTimer(&mSensorTimer);
  return 1;
}

int CeConn::serverEstablishRetry() {
  dropTimer(&mSensorTimer);
  mSensorTimer = addTimer(ceConnEstablishServer, 3000, 3000, this);
  if (mSensorTimer == nullptr) {
    ULOG(LOG_DEB1, APP, "ERROR: mSensorTimer NULL");
    dump(this, 0, 0);
    return 0;
  }
  return 1;
}

void ceConnEstablishServer(SkSensorTimer* timer) {
  CeConnGuard guard;
  CeConn* c = static_cast<CeConn*>(timer->mUserPtr);
  if (c == nullptr) {
    ULOG(LOG_DEB1, APP, "ERROR: ceConnEstablishServer conn is null");
    SkWorld::sUnregisterTimer(timer);
    return;
  }
  ULOG(LOG_DEB1, APP, "ceConnEstablishServer: ");
  c->serverEstablish();
  CeConn::dump(c, 0, 0);
}

// Too many open descriptors: select would keep reporting the listener, so
// its read interest pauses for a short back-off.
static void pauseListener(CeConn* srv) {
  if (srv->mSensorRdFd == nullptr || srv->mSensorTimer != nullptr) return;
  srv->mSensorRdFd->mDisable();
  srv->mSensorTimer = addTimer(ceConnAcceptResume, kCeAcceptBackoffMs, kCeAcceptBackoffMs, srv, notLoggedIn());
  if (srv->mSensorTimer == nullptr) srv->mSensorRdFd->mEnable();
}

void ceConnAcceptResume(SkSensorTimer* timer) {
  CeConn* srv = static_cast<CeConn*>(timer->mUserPtr);
  SkWorld::sUnregisterTimer(timer);
  if (srv == nullptr) return;
  srv->mSensorTimer = nullptr;
  if (srv->mSensorRdFd) srv->mSensorRdFd->mEnable();
}

// The table of sockets waiting for their record is full: the one that has
// waited longest is closed to make room. 1 when a slot was freed.
static int evictOldestAuth(CeEntity* ent) {
  GenArray<AuthConn>* arr = ent->authConnArray;
  AuthConn* oldest = nullptr;
  for (uint32_t i = 0; i < arr->mGetScanEnd(); ++i) {
    AuthConn* a = nullptr;
    if (arr->mIsUsed(i) && arr->mFind(i, &a) && (oldest == nullptr || a->acceptSeq < oldest->acceptSeq)) oldest = a;
  }
  if (oldest == nullptr) return 0;
  char peer[128];
  peer[0] = 0;
  skUtilStAddrStr(&oldest->mPeerStAddr, 1, peer);
  ULOG_LIMIT(&ent->evictionLog, LOG_MAJ, APP,
             "ERROR:%d sockets wait for their record: the oldest, fd(%d) from %s, closed",
             arr->mGetHoldNum(), oldest->fd, peer);
  oldest->close();
  return 1;
}

void ceConnHandleAccept(SkSensorRdFd* sensor) {
  CeConnGuard guard;
  CeConn* srv = static_cast<CeConn*>(sensor->mUserPtr);
  if (srv == nullptr) return;
  CeEntity* ent = srv->entity;
  struct sockaddr_storage ss;
  std::memset(&ss, 0, sizeof(ss));
  socklen_t sl = srv->mIPvMode == kCeIPv4 ? sizeof(struct sockaddr_in) : sizeof(ss);
  SkWorld::sBlockSignals();
  int nfd = accept(srv->fd, reinterpret_cast<struct sockaddr*>(&ss), &sl);
  int err = errno;
  SkWorld::sUnblockSignals();
  if (nfd < 0) {
    ULOG(LOG_DEB1, APP, "ERROR: server xaccept ErrorMsg[%s]", strerror(err));
    CeConn::dump(srv, 0, 0);
    if (err == EMFILE || err == ENFILE) pauseListener(srv);
    return;
  }
  // Non-blocking from the start: the record may arrive in pieces.
  fcntl(nfd, F_SETFL, fcntl(nfd, F_GETFL) | O_NONBLOCK);
  fcntl(nfd, F_SETFD, FD_CLOEXEC);
  // A connection from this host logs in only from a socket of root or of
  // this program's user: another's is closed before its record is read,
  // and takes no slot of those waiting for their record.
  if (!skTCPPeerOwnerAccepted(nfd, &ss, ownerWho(srv).c_str(), (int)srv->portNum, &srv->ownerRefusals,
                              &srv->ownerLog)) {
    skTCPMakeClose(nfd);
    return;
  }
  AuthConn base;
  std::memset(&base, 0, sizeof(base));
  AuthConn* ac = ent->authConnArray->mSet(&base);
  if (ac == nullptr && evictOldestAuth(ent)) ac = ent->authConnArray->mSet(&base);
  if (ac == nullptr) {
    ULOG(LOG_DEB1, APP, "ERROR:serverSocket authConn");
    CeConn::dump(srv, 0, 0);
    skTCPMakeClose(nfd);
    return;
  }
  static uint64_t acceptCount = 0;
  ac->fd = nfd;
  ac->entity = ent;
  ac->acceptSeq = ++acceptCount;
  ac->mIPvMode = srv->mIPvMode;
  ULOG(LOG_DEB1, APP, "serverSocket accept authConn->mIPvMode(%d) serverConn->mIPvMode(%d)", (int)ac->mIPvMode,
       (int)srv->mIPvMode);
  if (srv->mIPvMode == kCeIPv4) {
    ac->mLocAddr = srv->mLocAddr;
    std::memcpy(&ac->mPeerAddr, &ss, sizeof(ac->mPeerAddr));
    std::memcpy(&ac->mLocStAddr, &ac->mLocAddr, sizeof(ac->mLocAddr));
    std::memcpy(&ac->mPeerStAddr, &ac->mPeerAddr, sizeof(ac->mPeerAddr));
  } else {
    std::memcpy(&ac->mLocStAddr, &srv->mLocStAddr, sizeof(ac->mLocStAddr));
    std::memcpy(&ac->mPeerStAddr, &ss, sl < sizeof(ss) ? sl : sizeof(ss));
  }
  ac->restLen = (int)kCeAuthLen;
  ac->mSensorRdFd = addRd(ceConnHandleAuthRdFd, nfd, ac, notLoggedIn());
  if (ac->mSensorRdFd == nullptr) {
    ULOG(LOG_DEB1, APP, "ERROR serverSocket authConn mSensorRdFd NULL");
    CeConn::dump(srv, 0, 0);
    ac->release();
    skTCPMakeClose(nfd);
    return;
  }
  ac->mSensorTimer = addTimer(ceConnHandleAuthTimeout, kCeAuthTimeoutMs, kCeAuthTimeoutMs, ac, notLoggedIn());
  if (ac->mSensorTimer == nullptr) {
    ULOG(LOG_DEB1, APP, "ERROR serverSocket authConn mSensorTimer NULL");
    CeConn::dump(srv, 0, 0);
    ac->release();
    skTCPMakeClose(nfd);
    return;
  }
  ULOG(LOG_DEB1, APP, "serverSocket accept newFd(%d)", nfd);
  CeConn::dump(srv, 0, 0);
}

void AuthConn::close() {
  if (fd >= 0) skTCPMakeClose(fd);
  fd = -1;
  release();
}

void AuthConn::release() {
  dropRd(&mSensorRdFd);
  dropTimer(&mSensorTimer);
  if (entity && entity->authConnArray) entity->authConnArray->mReset(this);
}

void ceConnHandleAuthTimeout(SkSensorTimer* timer) {
  AuthConn* ac = static_cast<AuthConn*>(timer->mUserPtr);
  if (ac == nullptr) {
    ULOG(LOG_DEB1, APP, "ERROR:serverSocket AuthConn is NULL");
    SkWorld::sUnregisterTimer(timer);
    return;
  }
  ULOG(LOG_DEB1, APP, "ERROR:Auth Timeout");
  ac->close();
}

// A peer that authenticates again replaces its older accepted connection:
// the older ones are ended (CeDESTROYED reported) before the new one is
// reported connected, so an entity id has one accepted connection.
static void replaceAccepted(CeEntity* ent, uint32_t entId) {
  std::vector<CeConn*> older;
  for (CeConnList::Node* n = ent->connList->mHead; n; n = n->mNext) {
    CeConn* c = n->mElement();
    if (c && c->choice == CeGSERVER && c->remoteEntId == entId && c->state != CeDESTROYED) older.push_back(c);
  }
  for (CeConn* c : older) {
    // A block that logs in again and again (a peer on a new connection each
    // time) reaches this line as often: the line site's limit holds it.
    ULOG_LIMIT(ULOG_SITE("block logins again"), LOG_MAJ, APP,
               "INFO:entId(%x) authenticated again: its older connection fd(%d) is closed", entId, c->fd);
    ceConnDelete(c);
  }
}

void ceConnHandleAuthRdFd(SkSensorRdFd* sensor) {
  CeConnGuard guard;
  AuthConn* ac = static_cast<AuthConn*>(sensor->mUserPtr);
  if (ac == nullptr) return;
  errno = 0;
  ssize_t n = ::read(ac->fd, ac->authBuf + (kCeAuthLen - ac->restLen), ac->restLen);
  int err = errno;
  if (n < 0) {
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    ULOG(LOG_DEB1, APP, "ERROR:Auth readLen is -1 ErrorMsg(%s,%d)", strerror(err), err);
    ac->close();
    return;
  }
  if (n == 0) {
    ULOG(LOG_DEB1, APP, "ERROR:Auth readLen is 0 ErrorMsg(%s,%d)", strerror(err), err);
    ac->close();
    return;
  }
  ac->restLen -= (int)n;
  if (ac->restLen < 0) {
    ULOG(LOG_DEB1, APP, "ERROR:Auth restLen is %d", ac->restLen);
    ac->close();
    return;
  }
  if (ac->restLen > 0) return;
  CeAuthRecord rec;
  ceAuthUnpack(ac->authBuf, &rec);
  char why[160];
  if (!ceAuthCheck(rec, &ac->mPeerStAddr, why, sizeof(why))) {
    uint32_t netEnt;
    std::memcpy(&netEnt, ac->authBuf, 4);
    ULOG_LIMIT(ac->entity ? &ac->entity->refusedRecordLog : nullptr, LOG_CRIT, APP,
               "ERROR: Auth check(net:host):entId(%x:%x) refused: %s",
               netEnt, rec.entId, why);
    ac->close();
    return;
  }
  if (!skUtilSetTCPFd(ac->fd, -1, AF_INET)) {
    ULOG(LOG_DEB1, APP, "ERROR:Auth setFd ErrorMsg(%s,%d)", strerror(errno), errno);
    ac->close();
    return;
  }
  CeEntity* ent = ac->entity;
  char host[INET6_ADDRSTRLEN + 1];
  host[0] = 0;
  uint16_t port = 0;
  uint32_t mode = ac->mIPvMode;
  if (mode == kCeIPv4) {
    inet_ntop(AF_INET, &ac->mPeerAddr.sin_addr, host, sizeof(host));
    port = ntohs(ac->mPeerAddr.sin_port);
  } else if (ac->mPeerStAddr.ss_family == AF_INET) {
    const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(&ac->mPeerStAddr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    port = ntohs(a->sin_port);
  } else if (ac->mPeerStAddr.ss_family == AF_INET6) {
    const struct sockaddr_in6* a = reinterpret_cast<const struct sockaddr_in6*>(&ac->mPeerStAddr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    port = ntohs(a->sin6_port);
  }
  replaceAccepted(ent, rec.entId);
  CeConn* c = new CeConn(ent, rec.entId, host, port, CeGSERVER, ent->queueLen, ent->poolTtl, ent->buffLen,
                         ent->growSize, 0, mode);
  c->fd = ac->fd;
  if (mode == kCeIPv4) {
    c->mPeerAddr = ac->mPeerAddr;
    c->mLocAddr = ac->mLocAddr;
    std::memcpy(&c->mLocStAddr, &c->mLocAddr, sizeof(c->mLocAddr));
    std::memcpy(&c->mPeerStAddr, &c->mPeerAddr, sizeof(c->mPeerAddr));
  } else {
    c->mPeerStAddr = ac->mPeerStAddr;
    c->mLocStAddr = ac->mLocStAddr;
  }
  ent->connList->mPrepend(c);
  ac->fd = -1;  // the socket now belongs to the connection
  ac->release();
  c->makeConnected();
  if (c->state == CeDESTROYED) return;
  ULOG(LOG_DEB1, APP, "CONNECTED from ServerConn");
  CeConn::dump(c, 0, 0);
}

// ---------------------------------------------------------------------------
// Reading.

void ceConnHandleRdFd(SkSensorRdFd* sensor) {
  CeConnGuard guard;
  errno = 0;
  CeConn* c = static_cast<CeConn*>(sensor->mUserPtr);
  if (c == nullptr) {
    ULOG(LOG_DEB1, APP, "ERROR:ceConnHandleRdFd conn is null fd(%d)", sensor->mFd);
    skTCPMakeClose(sensor->mFd);
    sensor->mFd = -1;
    SkWorld::sUnregisterRd(sensor);
    return;
  }
  CeMsg* m = c->mRdMsg;
  int r = m ? m->read(c->fd, c->readBuffLen) : -1;
  if (r == -1 || r == 0) {
    if (r == -1)
      ULOG(LOG_DEB1, APP, "ERROR:CeMsgSocketError [%s]", strerror(errno));
    else
      ULOG(LOG_DEB1, APP, "ERROR CeMsgSocketClosed [%s]", strerror(errno));
    CeConn::dump(c, 0, 1);
    ceConnDelete(c);
    return;
  }
  if (r == -2 && c->mWrMsg) {
    ULOG(LOG_DEB1, APP, "INFO:Currently doing a WRITE msgId=%x, bodyLen=%d, mWriteRestLen=%d, mWritePktLen=%d",
         c->mWrMsg->head.msgId, (int)c->mWrMsg->head.bodyLen, (int)c->mWrMsg->mWriteRestLen,
         (int)c->mWrMsg->mWritePktLen);
  }
  if (m->completeMsg) {
    if (!c->srcIsPeer(m->head)) {
      m->reset();
      return;
    }
    if (m->decode(c->entity, c) == 0) {
      ULOG(LOG_DEB1, APP, "ERROR:CeMsgDecode");
      if (c->state != CeDESTROYED) CeConn::dump(c, 0, 1);
    }
    // A handler may have ended the connection (e.g. its reply failed).
    if (c->state == CeDESTROYED) return;
    m->reset();
    return;
  }
  if (c->mSensorRdFd) c->mSensorRdFd->mEnable();
}

// ---------------------------------------------------------------------------
// Sending and draining.

// A send that fails, which the peer causes at will (a block that never
// reads, a connection that reset): its lines through the connection's
// limit of their kind and the site's.
static void overflow(CeConn* c, uint32_t len) {
  reportState(c, CeOVER_FLOW);
  ULOG_LIMIT2(&c->logLimit, ULOG_SITE("CeConn sends failed: queue full"), LOG_MIN, APP,
              "[CeConn::send] OutgoingMsgs->mSetPayload(%d) fail[%s]", (int)len, genErrBuff);
}

int CeConn::send(CeMsgBuf* buf, int) {
  CeConnGuard guard;
  if (buf == nullptr) return 0;
  if (state != CeCONNECTED) {
    ULOG_LIMIT2(&logLimit, ULOG_SITE("CeConn sends failed: not connected"), LOG_MAJ, APP, "ERROR:not CONNECTED");
    dump(this, 0, 0);
    return 0;
  }
  if (choice == CeLOOPBACK) return loopSend(buf);
  uint32_t len = buf->head.bodyLen + kCeMsgHeadLen;
  if (buf->head.bodyLen > 0xFFFFFFFFu - kCeMsgHeadLen || len > writeBuffLen) {
    ULOG_LIMIT2(&logLimit, ULOG_SITE("CeConn sends failed: too long"), LOG_MAJ, APP, "ERROR:bodyLen large(%d)",
                (int)len);
    dump(this, 0, 0);
    return 0;
  }
  ceMsgHeadToNet(&buf->head);
  if ((OutgoingMsgs && OutgoingMsgs->mGetCurPCount() > 0) || mWrMsg->doingWrite) {
    if (!queueTake(this, buf, len)) {
      overflow(this, len);
      return 0;
    }
    if (mSensorWrFd) mSensorWrFd->mEnable();
    return 1;
  }
  mWrMsg->doingWrite = 1;
  std::memcpy(mWrMsg->body, buf, len);
  mWrMsg->mWriteRestLen = mWrMsg->mWritePktLen = len;
  ssize_t n = ::write(fd, mWrMsg->body + (mWrMsg->mWritePktLen - mWrMsg->mWriteRestLen), mWrMsg->mWriteRestLen);
  int err = errno;
  ULOG(LOG_INFO, LIBCE, "INFO:write fd(%d) Len(%d)", fd, (int)n);
  if (n >= 0) {
    mWrMsg->mWriteRestLen -= (uint32_t)n;
    if (mWrMsg->mWriteRestLen == 0) {
      mWrMsg->doingWrite = 0;
      if (mSensorWrFd) mSensorWrFd->mDisable();
      return 1;
    }
    if (mSensorWrFd) mSensorWrFd->mEnable();
    return 1;
  }
  if (err == EAGAIN || err == EWOULDBLOCK) {
    if (mSensorWrFd) mSensorWrFd->mEnable();
    return 1;
  }
  ULOG(LOG_DEB1, APP, "ERROR:MsgWrite ErrorMsg[%s]", strerror(err));
  ULOG_LIMIT2(&logLimit, ULOG_SITE("CeConn sends failed: write"), LOG_MAJ, APP, "[Ceconn::send() Fail[%s]",
              strerror(err));
  dump(this, 0, 1);
  ceConnDelete(this);
  return 0;
}

void ceConnHandleWrFd(SkSensorWrFd* sensor) {
  CeConnGuard guard;
  CeConn* c = static_cast<CeConn*>(sensor->mUserPtr);
  if (c == nullptr) {
    ULOG(LOG_DEB1, APP, "ERROR:ceConnHandleWrFd conn is null fd(%d)", sensor->mFd);
    skTCPMakeClose(sensor->mFd);
    SkWorld::sUnregisterWr(sensor);
    return;
  }
  if (c->mSensorWrFd == nullptr || c->mWrMsg == nullptr) return;
  CeMsg* w = c->mWrMsg;
  GenPool* pool = c->OutgoingMsgs;
  if ((pool == nullptr || pool->mGetCurPCount() == 0) && !w->doingWrite) {
    ULOG(LOG_DEB1, APP, "INFO:Finished write job");
    CeConn::dump(c, 0, 1);
    c->mSensorWrFd->mDisable();
    return;
  }
  while (w->doingWrite || (pool && pool->mGetCurPCount() > 0)) {
    if (!w->doingWrite) {
      void* p = nullptr;
      uint16_t len = 0;
      if (!pool->mGetPayload(&p, &len, nullptr, nullptr) || len > c->writeBuffLen + 1) {
        c->mSensorWrFd->mDisable();
        return;
      }
      std::memcpy(w->body, p, len);
      w->doingWrite = 1;
      w->mWriteRestLen = w->mWritePktLen = len;
    }
    ssize_t n = ::write(c->fd, w->body + (w->mWritePktLen - w->mWriteRestLen), w->mWriteRestLen);
    int err = errno;
    const CeMsgHead* h = reinterpret_cast<const CeMsgHead*>(w->body);
    if (n < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK) {
        c->mSensorWrFd->mEnable();
        return;
      }
      ULOG(LOG_DEB1, APP, "ERROR:MsgWrite ErrorMsg[%s]msgId=%x, bodyLen=%d, mWriteRestLen=%d, mWritePktLen=%d",
           strerror(err), h->msgId, (int)h->bodyLen, (int)w->mWriteRestLen, (int)w->mWritePktLen);
      CeConn::dump(c, 0, 1);
      ceConnDelete(c);
      return;
    }
    if (n == 0) {
      ULOG(LOG_DEB1, APP, "INFO:Wr==0 ErrorMsg[%s], msgId=%x, bodyLen=%d, mWriteRestLen=%d, mWritePktLen=%d",
           strerror(err), h->msgId, (int)h->bodyLen, (int)w->mWriteRestLen, (int)w->mWritePktLen);
      CeConn::dump(c, 0, 0);
      if (w->mWriteRestLen > 0) {
        c->mSensorWrFd->mEnable();
        return;
      }
    }
    w->mWriteRestLen -= (uint32_t)n;
    if (w->mWriteRestLen == 0) {
      w->doingWrite = 0;
      continue;
    }
    c->mSensorWrFd->mEnable();
    return;
  }
  c->mSensorWrFd->mDisable();
}

// ---------------------------------------------------------------------------
// Loopback.

int CeConn::establishLoop() {
  mSensorTimer = addTimer(ceConnEstablishLoop, 10, 500, this);
  int ok = mSensorTimer != nullptr;
  if (ok)
    ULOG(LOG_DEB1, APP, "INFO : CeConn(%x) establishLoop ", (unsigned)(uintptr_t)this);
  else
    ULOG(LOG_DEB1, APP, "ERROR : CeConn(%x) mSensorTimer NULL", (unsigned)(uintptr_t)this);
  dump(this, 0, 0);
  return ok;
}

void ceConnEstablishLoop(SkSensorTimer* timer) {
  CeConnGuard guard;
  CeConn* c = static_cast<CeConn*>(timer->mUserPtr);
  if (c == nullptr) {
    SkWorld::sUnregisterTimer(timer);
    return;
  }
  c->makeLoopConnected();
}

void CeConn::makeLoopConnected() {
  CeConnGuard guard;
  dropTimer(&mSensorTimer);
  dropRd(&mSensorRdFd);
  dropWr(&mSensorWrFd);
  mSensorTimer = addTimer(ceConnHandleLoopRdFn, 0, 0, this);
  if (mSensorTimer == nullptr) {
    ULOG(LOG_MIN, APP, "ERROR : mSensorTimer register fail");
    ceConnDelete(this);
    return;
  }
  mSensorTimer->mDisable();
  if (state != CeCONNECTED) {
    state = CeCONNECTED;
    reportState(this, CeCONNECTED);
  }
  if (state == CeCONNECTED && mSensorTimer && OutgoingMsgs && OutgoingMsgs->mGetCurPCount() > 0)
    ceConnHandleLoopRdFn(mSensorTimer);
}

int CeConn::loopSend(CeMsgBuf* buf) {
  uint64_t len = (uint64_t)buf->head.bodyLen + kCeMsgHeadLen;
  if (len > writeBuffLen) {
    ULOG(LOG_MIN, APP, "ERROR : bodyLen(%d) larger than writebuff(%d)", (int)len, (int)writeBuffLen);
    return 0;
  }
  if (!queueTake(this, buf, (uint32_t)len)) {
    ULOG(LOG_MIN, APP, "mSend : OutgoingMsgs->mSetPayload(%u) fail[%s]", (unsigned)len, genErrBuff);
    dump(this, 0, 0);
    return 0;
  }
  if (mSensorTimer) mSensorTimer->mEnable();
  return 1;
}

void ceConnHandleLoopRdFn(SkSensorTimer* timer) {
  CeConnGuard guard;
  CeConn* c = static_cast<CeConn*>(timer->mUserPtr);
  if (c == nullptr) {
    ULOG(LOG_MIN, APP, "ceConnHandleLoopRdFn : conn is null");
    SkWorld::sUnregisterTimer(timer);
    return;
  }
  void* p = nullptr;
  uint16_t len = 0;
  if (c->OutgoingMsgs == nullptr || c->mRdMsg == nullptr || !c->OutgoingMsgs->mGetPayload(&p, &len, nullptr, nullptr)) {
    ULOG(LOG_MIN, APP, "mOutgoningMsgs->mGetPayload fail");
    CeConn::dump(c, 0, 1);
    ceConnDelete(c);
    return;
  }
  const CeMsgHead* h = static_cast<const CeMsgHead*>(p);
  if (len < kCeMsgHeadLen || (uint64_t)len != (uint64_t)h->bodyLen + kCeMsgHeadLen) {
    ULOG(LOG_MIN, APP, "readLen(%d) != msgLen (param->head.bodyLen(%d) + headLen(%d)", (int)len,
         len >= kCeMsgHeadLen ? (int)h->bodyLen : -1, (int)kCeMsgHeadLen);
    CeConn::dump(c, 0, 1);
    ceConnDelete(c);
    return;
  }
  if (h->bodyLen > c->readBuffLen) {
    ULOG(LOG_CRIT, APP, "ERROR: head.bodyLen(%d) larger than readBuff(%d) msgId(%d) ", (int)h->bodyLen,
         (int)c->readBuffLen, (int)h->msgId);
    CeConn::dump(c, 0, 1);
    ceConnDelete(c);
    return;
  }
  CeMsg* m = c->mRdMsg;
  std::memcpy(&m->head, h, kCeMsgHeadLen);
  std::memcpy(m->body, static_cast<const char*>(p) + kCeMsgHeadLen, h->bodyLen);
  m->body[m->head.bodyLen] = 0;
  m->completeMsg = 1;
  if (!c->srcIsPeer(m->head)) {
    // dropped, logged or counted
  } else if (m->decode(c->entity, c) == 0) {
    ULOG(LOG_MIN, APP, "ERROR : CeMsg->decode fail");
    if (c->state != CeDESTROYED) CeConn::dump(c, 0, 1);
  }
  if (c->state == CeDESTROYED) return;
  m->reset();
  if (c->OutgoingMsgs->mGetCurPCount() == 0) {
    if (c->mSensorTimer) c->mSensorTimer->mDisable();
    ULOG(LOG_DEB3, LIBCE, "this conn have no more msg. so sensorTimer is disable");
  } else {
    ULOG(LOG_DEB3, LIBCE, "this conn have pending msg to read in pool. so sensorTimer is enable");
  }
}

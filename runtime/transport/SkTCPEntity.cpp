// TCP entities: construction, servers, accept (with the owner check of an
// entity that asks for it), registration of connected sockets, the layer's
// own close and the application's release.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "containers/GenErr.h"
#include "containers/GenList.h"
#include "containers/GenPool.h"
#include "log/ULog.h"
#include "platform/GwPeerOwner.h"
#include "transport/SkPTm.h"
#include "transport/SkTCP.h"
#include "transport/SkTCPPeerOwner.h"
#include "world/SkSensor.h"
#include "world/SkUtilNet.h"
#include "world/SkWorld.h"

namespace {

// Pointer form: mRemoveAll unlinks without deleting; the list is never cleared.
using EntityList = GenList<SkTCPEntity, GenForm::Pointer>;
// Made on first use by registry(). It lists the entities without owning them.
EntityList* gEntities = nullptr;

// Null when the list cannot be allocated; the constructor then goes on with an entity that is not
// listed.
EntityList* registry() {
  if (gEntities == nullptr) gEntities = new (std::nothrow) EntityList();
  return gEntities;
}

// Every new slot of a connection array gets its message record.
void connSlotCreator(GenArray<SkTCPConn>::Slot* slot, void* user) {
  SkTCPEntity* ent = static_cast<SkTCPEntity*>(user);
  SkTCPMsg* msg = new (std::nothrow)
      SkTCPMsg(ent->mHeadLen, ent->mReadBuffSize, ent->mPoolSize, static_cast<uint16_t>(ent->mPoolTtl), ent->mPoolGrow);
  // A message that could not set itself up is treated like a failed allocation: the slot keeps a
  // null, which skTCPTakeSlot later reports through noMsg.
  if (msg && !msg->mIsValid()) {
    delete msg;
    msg = nullptr;
  }
  // The extra value is the lasting reference: mRelease clears mMsg in the element, while the
  // destructor deletes the message through extra.
  slot->extra = reinterpret_cast<intptr_t>(msg);
  slot->element.mMsg = msg;
}

// Null when the registration fails, which both callers test for.
SkSensorTimer* addTimer(SkSensorTimerFn fn, uint32_t firstMs, uint32_t reloadMs, void* user) {
  SkSensorTimer t(fn, firstMs, reloadMs, user, 0, 3000, 3);
  return SkWorld::sRegisterTimer(&t);
}

// The length given to bind should fit the family, as some systems refuse a longer one. Any other
// family gets the full storage size, which also serves as room for an accept whose family is not
// known beforehand.
socklen_t lenOfFamily(int family) {
  if (family == AF_INET) return sizeof(struct sockaddr_in);
  if (family == AF_INET6) return sizeof(struct sockaddr_in6);
  return sizeof(struct sockaddr_storage);
}

// Port in host byte order, or 0 for a family that is neither IPv4 nor IPv6.
uint16_t portOf(const struct sockaddr_storage& st) {
  if (st.ss_family == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in&>(st).sin_port);
  if (st.ss_family == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6&>(st).sin6_port);
  return 0;
}

}  // namespace

int skTCPEntityCount() { return gEntities ? gEntities->mCount : 0; }

void skTCPConnArrayGrowNotifyFn(GenArray<SkTCPConn>* array, uint32_t previousSize) {
  ULOG(LOG_CRIT, APP, "SkTCP entity(%p) ConnArray Grow (%d) =>(%d)", array ? array->mGetUser() : nullptr,
       static_cast<int>(previousSize), array ? static_cast<int>(array->mGetMaxEleNum()) : 0);
}

// Stores the settings, builds the connection table and adds the entity to the list. A constructor
// has no result, so a table that could not be allocated shows up later, when a request finds
// mConnArray null or invalid and returns null.
SkTCPEntity::SkTCPEntity(int type, SkTCPReadFn readFn, SkTCPStateFn stateFn, int reserved, uint32_t connArraySize,
                         uint32_t connArrayGrow, uint32_t readBuffSize, uint32_t poolSize, uint16_t poolTtl,
                         SkTCPBodyLenFn bodyLenFn, uint32_t headLen, uint32_t poolGrow, uint32_t stArraySize,
                         uint32_t maxBodyLen, SkPTmEntity* softTm, SkTCPGrowFn growFn)
    : mType(type),
      mHandleRead(readFn),
      mHandleState(stateFn),
      mReserved(reserved),
      mConnArray(nullptr),
      mStConnsArray(nullptr),
      mHandleAccept(skTCPHandleAcceptFn),
      mHandleRdFd(skTCPHandleRdFdFn),
      mHandleWrFd(skTCPHandleWrFdFn),
      mHandleStAccept(skTCPHandleStAcceptFn),
      mReadBuffSize(readBuffSize),
      mPoolSize(poolSize),
      mPoolTtl(poolTtl),
      mPoolGrow(poolGrow),
      mMaxBodyLen(maxBodyLen),
      mHeadLen(0),
      mGetBodyLen(nullptr),
      mSoftTm(nullptr),
      mSoftTick(0),
      mNotifyGrow(nullptr) {
  // The header length is settled before the table is built, because connSlotCreator reads it from
  // this entity for each message it makes. With the two fixed types the caller's headLen and
  // bodyLenFn are ignored.
  if (type == skTCPEntityTypeHead4) {
    mHeadLen = 4;
  } else if (type == skTCPEntityTypeRaw) {
    mHeadLen = 0;
  } else {
    mHeadLen = headLen;
    mGetBodyLen = bodyLenFn;
  }
  mConnArray = new (std::nothrow)
      GenArray<SkTCPConn>(connArraySize, connArrayGrow, connSlotCreator, this, skTCPConnArrayGrowNotifyFn, 0);
  // With size 0 there is no group table, and the pointer stays null.
  if (stArraySize != 0) mStConnsArray = new (std::nothrow) GenArray<SkTCPStIdInfo>(stArraySize, stArraySize);
  if (softTm != nullptr) {
    mSoftTm = softTm;
    // The wait of a soft close, counted in the timer's own unit, comes to two seconds: 200 x 10
    // ms, 40 x 50 ms, 20 x 100 ms or 2 x 1 s. A timer that counts minutes cannot go that low and
    // waits one tick.
    switch (skPTmEntityUnit(softTm)) {
      case skPTmUnit10MSEC: mSoftTick = 200; break;
      case skPTmUnit50MSEC: mSoftTick = 40; break;
      case skPTmUnit100MSEC: mSoftTick = 20; break;
      case skPTmUnitSEC: mSoftTick = 2; break;
      case skPTmUnitMIN: mSoftTick = 1; break;
      default:
        ULOG(LOG_MIN, APP, "Invalid SkPTmUnit(%d)", static_cast<int>(skPTmEntityUnit(softTm)));
        // Such an entity never closes softly.
        mSoftTm = nullptr;
        return;
    }
  }
  EntityList* reg = registry();
  if (reg) reg->mAppend(this);
  mNotifyGrow = growFn;
}

SkTCPEntity::~SkTCPEntity() {
  // The stand-by groups first: their members hold slots of mConnArray.
  if (mStConnsArray) {
    for (uint32_t i = 0; i < mStConnsArray->mGetScanEnd(); i++)
      if (mStConnsArray->mIsUsed(i)) mStConnsArray->mSlot(i)->element.mClear();
  }
  if (mConnArray) {
    // Walks the whole table and not just the used slots, because a free slot owns a message record
    // too.
    for (uint32_t i = 0; i < mConnArray->mGetMaxEleNum(); i++) {
      GenArray<SkTCPConn>::Slot* s = mConnArray->mSlot(i);
      if (s == nullptr) continue;
      // A count not yet told goes with the table (the loop lists it).
      s->element.mEndLogLimits();
      delete reinterpret_cast<SkTCPMsg*>(s->extra);
      // Cleared so that nothing run by the deletion of the table can reach the deleted message.
      s->extra = 0;
      s->element.mMsg = nullptr;
    }
  }
  delete mConnArray;
  mConnArray = nullptr;
  delete mStConnsArray;
  mStConnsArray = nullptr;
  if (gEntities) gEntities->mRemoveAll(this);
}

// ---- servers ----

int skTCPFamilyOf(int IPvMode) {
  if (IPvMode == kSkTCPIPv6) return AF_INET6;
  if (IPvMode == kSkTCPIPvAny) return AF_UNSPEC;
  ULOG(LOG_MIN, APP, "Invalid IPvMode(%d)", IPvMode);
  // Callers test for a negative value. The plain IPv4 mode would end here as well, so they take
  // their sockaddr_in path before asking.
  return -1;
}

// Works out the address to listen on without opening a socket. mRequestServer runs it on its local
// record, so a host that cannot be resolved costs no slot.
int skTCPSetServerAddr(SkTCPConn* c) {
  if (c->IPvMode == kSkTCPIPv4) {
    c->mLocal.sin_family = AF_INET;
    if (!skUtilSetAddrFromHostName(c->hostName, &c->mLocal)) {
      ULOG(LOG_MIN, APP, "skUtilSetAddrFromHostName(%s) Fail", c->hostName);
      return 0;
    }
    c->mLocal.sin_port = htons(c->portNum);
    // The copy is needed because skTCPHolderText looks at mLocalSt in every mode.
    std::memcpy(&c->mLocalSt, &c->mLocal, sizeof c->mLocal);
    return 1;
  }
  int family = skTCPFamilyOf(c->IPvMode);
  if (family < 0) return 0;
  c->mLocalSt.ss_family = static_cast<sa_family_t>(family);
  c->mHints.ai_family = family;
  // getaddrinfo takes the port as text, so 8080 is stored as "8080".
  std::snprintf(c->mService, sizeof c->mService, "%u", static_cast<unsigned>(c->portNum));
  if (!skUtilSetStAddrFromHostName(family, c->hostName, &c->mLocalSt, c->portNum)) {
    ULOG(LOG_MIN, APP, "skUtilSetAddrFromHostName(%s) Fail for IPvMode(%d)", c->hostName, c->IPvMode);
    return 0;
  }
  return 1;
}

// Returns a listener's record, or null when nothing was kept. With isRetry the record may come
// back before it listens; the state callback with skTCPStateLISTEN tells when it does. When the
// first try succeeds, that callback runs before this method returns.
SkTCPConn* SkTCPEntity::mRequestServer(const char* hostName, uint16_t portNum, uint8_t mPri, int stOwner,
                                       int isRetry, int isSoftClose, int IPvMode) {
  if (mConnArray == nullptr || !mConnArray->mIsValid()) return nullptr;
  SkTCPConn base;
  base.mReset();
  std::snprintf(base.hostName, sizeof base.hostName, "%s", hostName ? hostName : "");
  base.portNum = portNum;
  base.mChoice = skTCPChoiceServer;
  base.mEntity = this;
  base.mPri = mPri;
  base.stOwner = stOwner;
  base.isSoftClose = isSoftClose;
  base.IPvMode = IPvMode;
  if (!skTCPSetServerAddr(&base)) return nullptr;
  // An empty host: any family stays open to both (IPv6 first).
  if (IPvMode == kSkTCPIPvAny && base.hostName[0] == '\0') base.mLocalSt.ss_family = AF_UNSPEC;
  int noMsg = 0;
  SkTCPConn* conn = skTCPTakeSlot(this, &base, &noMsg);
  if (conn == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR : server Set SkTCPConn");
    return nullptr;
  }
  if (noMsg) {
    ULOG(LOG_CRIT, APP, "ERROR : server Set SkTCPMsg");
    // The slot is already taken, so it has to go back.
    conn->mClean();
    return nullptr;
  }
  if (skTCPInitializeServerConnFn(conn)) return conn;
  // The failed try has closed its socket in skTCPEndServerSetUp, so what is left to give back is
  // the record.
  if (!isRetry) {
    conn->mClean();
    return nullptr;
  }
  // Tried again until it opens; only the first try's failure is logged.
  conn->mSensorTimer = addTimer(skTCPInitializeServerRetryFn, kSkTCPServerRetryMs, kSkTCPServerRetryMs, conn);
  if (conn->mSensorTimer == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR : hName[%s] portNo[%d] retry", conn->hostName, conn->portNum);
    conn->mClean();
    return nullptr;
  }
  return conn;
}

// One try at opening the listener, shared by mRequestServer and the retry timer. The open methods
// may fail with the socket still open; skTCPEndServerSetUp cleans up after them, so each try must
// end there.
int skTCPInitializeServerConnFn(SkTCPConn* conn) {
  SkTCPEntity* ent = conn->mEntity;
  if (ent == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: conn(%x) fd(%d) entity is null", skTCPAddr32(conn), conn->mFd);
    conn->mClean();
    return 0;
  }
  // Counted before the open, because the log level of a failure depends on it. The old error is
  // dropped so that this try cannot report the last one's.
  conn->mOpenTries++;
  conn->mOpenErr = 0;
  int ok = conn->IPvMode == kSkTCPIPv4 ? conn->mOpenServer() : conn->mOpenServerSt();
  if (ok) {
    // A listening socket turns readable when a connection waits, so the accept handler is run by a
    // read sensor.
    SkSensorRdFd rd(ent->mHandleAccept, conn->mFd, conn->mPri, conn, nullptr);
    rd.mTrace = skTCPListenerMark();  // any host may connect
    conn->mSensorRdFd = SkWorld::sRegisterRd(&rd);
    if (conn->mSensorRdFd == nullptr) {
      ULOG(LOG_CRIT, APP, "ERROR : server SkSensorRdFd Register");
      // Makes skTCPEndServerSetUp close the socket that has just been opened.
      ok = 0;
    }
  }
  return skTCPEndServerSetUp(conn, ok, skTCPStateLISTEN);
}

// Common end of a try. A failure closes the socket and leaves any retry timer running, so the next
// try starts with a new descriptor. A success stops the timer, sets the state and tells the
// application.
int skTCPEndServerSetUp(SkTCPConn* c, int ok, int state) {
  if (!ok) {
    skTCPMakeClose(c->mFd);
    c->mFd = -1;
    return 0;
  }
  // The timer must be gone before the listener works, since pauseListener uses the same field and
  // does nothing while it is set.
  if (c->mSensorTimer) SkWorld::sUnregisterTimer(c->mSensorTimer);
  c->mSensorTimer = nullptr;
  c->mState = state;
  SkTCPEntity* ent = c->mEntity;
  // The callback may release the record, so nothing reads c after it.
  if (ent->mHandleState) ent->mHandleState(ent, c, state);
  return 1;
}

void skTCPInitializeServerRetryFn(SkSensorTimer* timer) {
  SkTCPConn* conn = static_cast<SkTCPConn*>(timer->mUserPtr);
  if (conn == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: skTCPInitializeServerRetryFn conn is null");
    SkWorld::sUnregisterTimer(timer);
    return;
  }
  // The timer reloads by itself, so a failure needs no action here. A success unregisters it from
  // within this run.
  skTCPInitializeServerConnFn(conn);
}

// Makes the IPv4 socket if there is none and binds it to mLocal. On failure the socket may stay
// open in mFd for the caller to close.
int skTCPBindServerFd(SkTCPConn* c) {
  if (c->mFd < 0) {
    c->mFd = socket(AF_INET, SOCK_STREAM, 0);
    if (c->mFd < 0) {
      c->mOpenErr = errno;
      ULOG(skTCPOpenFailLevel(c), APP, "ERROR : TCP server socket open [%s]", strerror(c->mOpenErr));
      return 0;
    }
  }
  // Options go on before the bind, because one such as address reuse has no effect on a bind
  // already made.
  if (!skUtilSetTCPFd(c->mFd, SK_FD_ALL, AF_INET)) return 0;
  if (bind(c->mFd, reinterpret_cast<struct sockaddr*>(&c->mLocal), sizeof c->mLocal) != 0) {
    // Saved at once: the calls that build the log text may change errno.
    c->mOpenErr = errno;
    char a[SK_ADDR_STR_LEN], holder[96];
    ULOG(skTCPOpenFailLevel(c), APP, "ERROR : TCP server socket bind [%s]. %s%s", strerror(c->mOpenErr),
         skUtilAddrStr(&c->mLocal, 0, a), skTCPHolderText(c, holder, sizeof holder));
    return 0;
  }
  return 1;
}

// The first try logs its failure at LOG_CRIT, the second and later ones at LOG_DEB3, so a port
// that stays in use does not fill the log.
uint32_t skTCPOpenFailLevel(const SkTCPConn* c) { return c->mOpenTries > 1 ? LOG_DEB3 : LOG_CRIT; }

// Reads mLocalSt and mOpenErr, so both must describe the failed try before the call.
const char* skTCPHolderText(const SkTCPConn* c, char* buf, size_t len) {
  return gwListenerHolderText(&c->mLocalSt, c->mOpenErr, buf, len);
}

int SkTCPConn::mOpenServer() {
  if (!skTCPBindServerFd(this)) return 0;
  if (listen(mFd, kSkTCPListenBacklog) != 0) {
    mOpenErr = errno;
    ULOG(skTCPOpenFailLevel(this), APP, "ERROR: TCP server socket listen [%s]", strerror(mOpenErr));
    return 0;
  }
  // With port 0 the system picks one at the bind. It is read back so that portNum, which accepted
  // connections inherit, is the real port.
  if (mLocal.sin_port == 0) {
    socklen_t len = sizeof mLocal;
    if (getsockname(mFd, reinterpret_cast<struct sockaddr*>(&mLocal), &len) == 0) {
      portNum = ntohs(mLocal.sin_port);
      std::memcpy(&mLocalSt, &mLocal, sizeof mLocal);
    }
  }
  return 1;
}

// Opens a listener for the modes other than plain IPv4. A named host is looked up, and the first
// of its addresses that can be bound is used; an empty host binds the address prepared in mLocalSt
// or, for any family, a wildcard address.
int SkTCPConn::mOpenServerSt() {
  if (mFd < 0) {
    if (hostName[0] != '\0') {
      struct addrinfo* res = nullptr;
      // Looked up again on each try, as a failed one leaves mFd at -1; a name that resolves
      // differently by then is followed.
      int rc = getaddrinfo(hostName, mService, &mHints, &res);
      if (rc != 0) {
        ULOG(skTCPOpenFailLevel(this), APP, "ERROR : getaddrinfo() Error [%s]", gai_strerror(rc));
        return 0;
      }
      for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) continue;
        const bool ok = skUtilSetTCPFd(fd, SK_FD_ALL, ai->ai_family) && bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
        // Taken before the close below, which could change errno.
        if (!ok) mOpenErr = errno;
        std::memset(&mLocalSt, 0, sizeof mLocalSt);
        // Stored for a failed bind too, so that the holder text speaks of the address last tried.
        std::memcpy(&mLocalSt, ai->ai_addr, ai->ai_addrlen);
        if (ok) {
          mFd = fd;
          // Forgets the failure of an earlier address in the list.
          mOpenErr = 0;
          break;
        }
        close(fd);
      }
      freeaddrinfo(res);
      if (mFd < 0) {
        // The last address's failure, and who holds it when it is in use.
        char holder[96], why[sizeof holder + sizeof hostName + 160] = "";
        // The error is still 0 when no address got as far as a socket; the log line then goes
        // without a reason.
        if (mOpenErr != 0)
          std::snprintf(why, sizeof why, " [%s]. %s/%s%s", strerror(mOpenErr), hostName, mService,
                        skTCPHolderText(this, holder, sizeof holder));
        ULOG(skTCPOpenFailLevel(this), APP, "ERROR : Could Not open socket%s", why);
        return 0;
      }
    } else {
      // AF_UNSPEC here comes from mRequestServer, which sets it for an empty host in any-family
      // mode.
      int family = mLocalSt.ss_family;
      struct sockaddr_storage any;
      std::memset(&any, 0, sizeof any);
      if (family == AF_INET) {
        std::memcpy(&any, &mLocalSt, sizeof(struct sockaddr_in));
      } else if (family == AF_INET6) {
        std::memcpy(&any, &mLocalSt, sizeof(struct sockaddr_in6));
      } else if (family == AF_UNSPEC) {
        // IPv6 first; IPv4 only when no IPv6 socket can be made.
        mFd = socket(AF_INET6, SOCK_STREAM, 0);
        // Without IPv6 the socket call gives -1, the family becomes AF_INET and the IPv4 socket is
        // made further down.
        family = mFd >= 0 ? AF_INET6 : AF_INET;
        if (family == AF_INET6) {
          struct sockaddr_in6* a6 = reinterpret_cast<struct sockaddr_in6*>(&any);
          a6->sin6_family = AF_INET6;
          a6->sin6_addr = in6addr_any;
          a6->sin6_port = htons(portNum);
        } else {
          struct sockaddr_in* a4 = reinterpret_cast<struct sockaddr_in*>(&any);
          a4->sin_family = AF_INET;
          a4->sin_addr.s_addr = htonl(INADDR_ANY);
          a4->sin_port = htons(portNum);
        }
      } else {
        return 0;
      }
      // The any-family branch may have opened its IPv6 socket already.
      if (mFd < 0) mFd = socket(family, SOCK_STREAM, 0);
      if (mFd < 0) {
        mOpenErr = errno;
        ULOG(skTCPOpenFailLevel(this), APP, "ERROR : TCP server socket open [%s]", strerror(mOpenErr));
        return 0;
      }
      if (!skUtilSetTCPFd(mFd, SK_FD_ALL, family)) return 0;
      if (bind(mFd, reinterpret_cast<struct sockaddr*>(&any), lenOfFamily(family)) != 0) {
        mOpenErr = errno;
        // The holder text needs this address. It also fixes the family for later tries: after a
        // failed IPv6 bind the next try finds AF_INET6 here and not AF_UNSPEC.
        std::memcpy(&mLocalSt, &any, sizeof any);
        char a[SK_ADDR_STR_LEN], holder[96];
        ULOG(skTCPOpenFailLevel(this), APP, "ERROR : TCP server socket bind [%s]. %s%s", strerror(mOpenErr),
             skUtilStAddrStr(&any, 0, a), skTCPHolderText(this, holder, sizeof holder));
        return 0;
      }
      std::memcpy(&mLocalSt, &any, sizeof any);
    }
  }
  if (listen(mFd, kSkTCPListenBacklog) != 0) {
    mOpenErr = errno;
    ULOG(skTCPOpenFailLevel(this), APP, "ERROR: server socket listen [%s]", strerror(mOpenErr));
    return 0;
  }
  // Port 0 again means that the system chose. mService is rewritten too, so the text form agrees
  // with portNum.
  if (portNum == 0) {
    struct sockaddr_storage st;
    socklen_t len = sizeof st;
    if (getsockname(mFd, reinterpret_cast<struct sockaddr*>(&st), &len) == 0) {
      if (st.ss_family == AF_INET) std::memcpy(&mLocal, &st, sizeof mLocal);
      std::memcpy(&mLocalSt, &st, sizeof st);
      portNum = portOf(st);
      std::snprintf(mService, sizeof mService, "%u", static_cast<unsigned>(portNum));
    }
  }
  return 1;
}

// ---- accept ----

namespace {

// Out of descriptors: the listener would stay readable and the loop would
// spin, so its read interest pauses until a short timer gives it back.
void pauseListener(SkTCPConn* srv) {
  // A timer already set means that a pause is running; a second one would overwrite the pointer to
  // the first.
  if (srv->mSensorRdFd == nullptr || srv->mSensorTimer != nullptr) return;
  srv->mSensorRdFd->mDisable();
  srv->mSensorTimer = addTimer(skTCPAcceptResumeFn, kSkTCPAcceptBackoffMs, kSkTCPAcceptBackoffMs, srv);
  // Without a timer nothing would end the pause, so the listener is switched on again at once: a
  // busy loop is better than a server that stays deaf.
  if (srv->mSensorTimer == nullptr)
    srv->mSensorRdFd->mEnable();
  else
    srv->mSensorTimer->mTrace = skTCPListenerMark();  // a flood of connections ran it
}

}  // namespace

// 1 lets the connection in, 0 has it closed. An entity that does not ask for the check takes every
// connection. The count and the log limit are the listener's, because a refused connection gets no
// record of its own.
int skTCPAcceptedOwnerTaken(SkTCPConn* srv, int fd, const struct sockaddr_storage* from) {
  if (srv->mEntity == nullptr || !srv->mEntity->mCheckAcceptedOwners) return 1;
  // The text around the host name takes 41 characters, so 48 more than the name's own buffer is
  // enough.
  char who[sizeof srv->hostName + 48];
  return skTCPPeerOwnerAccepted(fd, from, skTCPOwnerWho(srv, who, sizeof who), srv->portNum, &srv->mOwnerRefusals,
                                &srv->mOwnerLog);
}

void skTCPAcceptResumeFn(SkSensorTimer* timer) {
  SkTCPConn* srv = static_cast<SkTCPConn*>(timer->mUserPtr);
  // Registered with a reload time but meant to run once, so it is removed first, whatever the
  // listener's state.
  SkWorld::sUnregisterTimer(timer);
  // The record must still hold this very timer; otherwise the pause it belonged to is over.
  if (srv == nullptr || srv->mSensorTimer != timer) return;
  // Cleared so that the next shortage of descriptors can pause the listener again.
  srv->mSensorTimer = nullptr;
  if (srv->mSensorRdFd) srv->mSensorRdFd->mEnable();
}

// Takes one waiting connection per run: accept, owner check and socket options, a slot, then
// mRegisterConn. Further connections keep the listener readable, and the loop comes back for them.
void skTCPHandleAcceptFn(SkSensorRdFd* sensor) {
  SkTCPConn* srv = static_cast<SkTCPConn*>(sensor->mUserPtr);
  if (srv == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: serverConn(%d) is null", sensor->mFd);
    std::exit(1);
  }
  SkTCPEntity* ent = srv->mEntity;
  if (ent == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: entity fd(%d) is null", sensor->mFd);
    std::exit(1);
  }
  struct sockaddr_storage peer;
  std::memset(&peer, 0, sizeof peer);
  // Tells accept how much of peer it may fill, by the family the listener is bound to.
  socklen_t plen = srv->IPvMode == kSkTCPIPv4 ? sizeof(struct sockaddr_in) : lenOfFamily(srv->mLocalSt.ss_family);
  SkWorld::sBlockSignals();
  int nfd = accept(srv->mFd, reinterpret_cast<struct sockaddr*>(&peer), &plen);
  // Kept before the signals are unblocked and the log runs, as both may change errno.
  int err = errno;
  SkWorld::sUnblockSignals();
  if (nfd < 0) {
    ULOG(LOG_CRIT, APP, "ERROR:openFdNum(%d) serverSocket xaccept(%d) err(%d)[%s]", ent->mConnArray->mGetHoldNum(),
         srv->mFd, err, strerror(err));
    switch (err) {
      // These concern the moment or the one connection and not the listener, which stays
      // registered and is tried again at the next readiness.
      case EINTR:
      case EAGAIN:
      case ENOMEM:
      case EFAULT:
      case ECONNABORTED:
        return;
      case ENFILE:
      case EMFILE:
        if (ent->mHandleState) ent->mHandleState(ent, srv, skTCPStateFDMAX);
        // The callback may have released the listener, which leaves mEntity null; there is nothing
        // to pause then.
        if (srv->mEntity == ent) pauseListener(srv);
        return;
      default: {
        // Any other error ends the listener. If the callback releases it and a new connection
        // takes the slot, the serial differs, and cleaning would close the wrong connection.
        uint32_t serial = srv->mSerial;
        if (ent->mHandleState) ent->mHandleState(ent, srv, skTCPStateBADDATA);
        if (srv->mSerial == serial) srv->mClean();
        return;
      }
    }
  }
  // Nothing of a refused connection is read: closed before it has a record.
  if (!skTCPAcceptedOwnerTaken(srv, nfd, &peer) || !skUtilSetTCPFd(nfd, SK_FD_ALL, peer.ss_family)) {
    skTCPMakeClose(nfd);
    return;
  }
  // The new record inherits port, owner, copy word and close mode from the listener, and its
  // priority from the sensor.
  SkTCPConn base;
  base.mReset();
  base.portNum = srv->portNum;
  base.mFd = nfd;
  base.mChoice = skTCPChoiceGClient;
  base.mEntity = ent;
  base.mPri = sensor->mPri;
  base.stOwner = srv->stOwner;
  base.mCopyWord = srv->mCopyWord;
  base.isSoftClose = srv->isSoftClose;
  int noMsg = 0;
  SkTCPConn* conn = skTCPTakeSlot(ent, &base, &noMsg);
  if (conn == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR : new SkTCPConn Set");
    // No record holds the descriptor yet, so it is closed by hand.
    skTCPMakeClose(nfd);
    return;
  }
  if (noMsg) {
    ULOG(LOG_CRIT, APP, "ERROR : new SkTCPMsg Set");
    // Here the record already holds the descriptor, so mClean closes it along with giving back the
    // slot.
    conn->mClean();
    return;
  }
  // The peer must be filled in before mRegisterConn, which puts it into the name of the
  // connection's log limit.
  if (peer.ss_family == AF_INET) std::memcpy(&conn->mPeer, &peer, sizeof conn->mPeer);
  std::memcpy(&conn->mPeerSt, &peer, sizeof peer);
  // The result is not needed: on failure the connection has been closed already, and conn may no
  // longer be valid.
  ent->mRegisterConn(conn);
}

// ---- working connections ----

int SkTCPEntity::mRegisterConn(SkTCPConn* conn) {
  // Accepted connections and completed client connects both come through here. For a client this
  // removes the retry timer, often from within its own run; left in place, it would try to connect
  // the working socket again.
  if (conn->mSensorTimer) SkWorld::sUnregisterTimer(conn->mSensorTimer);
  conn->mSensorTimer = nullptr;
  ULOG(LOG_DEB0, LIBSK, "conn->mPri(%d)", conn->mPri);
  // Any host may open a connection: its sensors' traces are a stranger's
  // until the application binds it.
  SkSensorRdFd rd(mHandleRdFd, conn->mFd, conn->mPri, conn, nullptr);
  rd.mTrace = skTCPConnMark(conn);
  conn->mSensorRdFd = SkWorld::sRegisterRd(&rd);
  if (conn->mSensorRdFd == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: fd(%d) SkSensorRdFd Register", conn->mFd);
    // Tells the application ABORT and then releases whatever was registered so far.
    mCloseConn(conn, skTCPStateABORT);
    return 0;
  }
  SkSensorWrFd wr(mHandleWrFd, conn->mFd, conn->mPri, conn, nullptr);
  wr.mTrace = skTCPConnMark(conn);
  conn->mSensorWrFd = SkWorld::sRegisterWr(&wr);
  if (conn->mSensorWrFd == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: fd(%d) SkSensorWrFd Register", conn->mFd);
    mCloseConn(conn, skTCPStateABORT);
    return 0;
  }
  struct sockaddr_storage st;
  std::memset(&st, 0, sizeof st);
  socklen_t len = sizeof st;
  // Replaces the address asked for by the one in use, such as the local port the system picked for
  // a client.
  if (getsockname(conn->mFd, reinterpret_cast<struct sockaddr*>(&st), &len) == 0) {
    if (st.ss_family == AF_INET) std::memcpy(&conn->mLocal, &st, sizeof conn->mLocal);
    std::memcpy(&conn->mLocalSt, &st, sizeof st);
  }
  // A socket with room to send counts as writable, so an enabled sensor would keep the loop busy
  // while there is nothing to write.
  conn->mSensorWrFd->mDisable();
  conn->mLogLimit.setName("SkTCPConn conn=%p peer(%s) fd(%d)", static_cast<void*>(conn), conn->mPeerStr(), conn->mFd);
  // Set before any handler runs, because mClean allows a soft close to start in this state alone.
  conn->mState = skTCPStateCONNECTED;
  SkTCPMsg* msg = conn->mMsg;
  // A client's record is returned before its connect completes, so messages may be queued by now.
  // They are handled ahead of the callback, and so before anything it writes.
  if (msg && (msg->mWritePending || msg->mPool->mGetCurPCount() > 0)) {
    uint32_t serial = conn->mSerial;
    skTCPHandleWrFdFn(conn->mSensorWrFd);
    // The write handler may have closed the connection. A null entity or another serial shows it,
    // and the application is then not told CONNECTED.
    if (conn->mEntity != this || conn->mSerial != serial) return 0;
  }
  // The callback may release the connection, so a result of 1 does not promise that conn is still
  // in use.
  if (mHandleState) mHandleState(this, conn, skTCPStateCONNECTED);
  return 1;
}

// The layer's own close: the application hears the state first, then the record is cleaned. The
// new state replaces CONNECTED, so an ABORT or CANCEL does not start a soft wait.
void SkTCPEntity::mCloseConn(SkTCPConn* conn, int state) {
  if (conn == nullptr) return;
  conn->mState = state;
  // During a soft-close wait the application is not called, as the connection was given up when
  // the wait began; mClean below then ends that wait at once.
  if (!(conn->isSoftClose && conn->mSoftTmID) && mHandleState) {
    uint32_t serial = conn->mSerial;
    mHandleState(this, conn, state);
    // The callback released the record and a new connection took the slot.
    if (conn->mSerial != serial) return;
  }
  // If the callback released the record and the slot is still free, mEntity is null and this does
  // nothing but log.
  conn->mClean();
}

// The application's way to give up a connection. Unlike mCloseConn it leaves mState alone and
// makes no state callback, so a connected record with isSoftClose gets its soft wait.
void SkTCPEntity::mReleaseConnection(SkTCPConn* conn) {
  if (conn == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: conn is null");
    return;
  }
  if (conn->mEntity == nullptr)
    ULOG(LOG_CRIT, APP, "ERROR: conn(%x) fd(%d) entity is null", skTCPAddr32(conn), conn->mFd);
  conn->mClean();
}

// Lists the slots in use. A connection in its soft-close wait still appears, since its slot is
// held until mRelease.
void SkTCPEntity::mPrintConns() {
  if (mConnArray == nullptr) return;
  for (uint32_t i = 0; i < mConnArray->mGetScanEnd(); i++) {
    if (!mConnArray->mIsUsed(i)) continue;
    SkTCPConn* c = &mConnArray->mSlot(i)->element;
    char st[24], ch[16], peer[SK_ADDR_STR_LEN];
    skTCPStateStr(c->mState, st);
    skTCPChoiceStr(c->mChoice, ch);
    ULOG(LOG_MIN, APP, "state(%s),choice(%s),conn(%x),H(%s),P(%d),Peer(%s),fd(%d)", st, ch, skTCPAddr32(c),
         c->hostName, c->portNum, skUtilAddrStr(&c->mPeer, 0, peer), c->mFd);
  }
}

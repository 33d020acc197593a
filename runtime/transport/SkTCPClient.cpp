// TCP client connections: the request, the non-blocking connect and the
// retry timer that checks it until it completes.
//
// The retry timer first runs at the loop's next timer pass. While a connect
// is still in progress the timer backs off through skTCPInprogressTout;
// after a refused or failed connect it waits mRetryTout and tries with a new
// socket. The back-off starts again with every new socket, so a request with
// retryNum 0 retries for ever, also on systems where a refused connect first
// reports that it is in progress; a socket whose connect stays in progress
// through every step is given up (CANCEL).
//
// A connect that has completed passes the owner check first
// (SkTCPPeerOwner.h): a connection to this host whose other end is not a
// socket of root or of this user is closed unregistered, nothing written or
// read, and counts as a refused connect (retried after mRetryTout, or given
// up when the request's retries are used up).
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "containers/GenPool.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "transport/SkTCP.h"
#include "transport/SkTCPPeerOwner.h"
#include "world/SkSensor.h"
#include "world/SkUtilNet.h"
#include "world/SkUtilTime.h"
#include "world/SkWorld.h"

const int skTCPInprogressTout[kSkTCPInprogressSteps] = {2,   3,   4,   5,    10,   20,   30,   40,   50,  100,
                                                        200, 300, 400, 500, 1000, 2000, 3000, 4000, 5000};

namespace {

socklen_t lenOfFamily(int family) {
  if (family == AF_INET) return sizeof(struct sockaddr_in);
  if (family == AF_INET6) return sizeof(struct sockaddr_in6);
  return sizeof(struct sockaddr_storage);
}

const char* dueText(SkSensorTimer* timer, char* buf) {
  if (timer == nullptr) {
    buf[0] = '\0';
    return buf;
  }
  return skUtilTimeStampStr(buf, &timer->mDueTv, 0);
}

const char* peerText(SkTCPConn* c, char* buf) {
  if (c->IPvMode == kSkTCPIPv4) return skUtilAddrStr(&c->mPeer, 0, buf);
  return skUtilStAddrStr(&c->mPeerSt, 0, buf);
}

// A refused connect on the current socket: closed, and tried again after
// mRetryTout with a new one; 0 when the request's retries are used up.
int retryAfterRefusal(SkTCPConn* c, SkSensorTimer* timer) {
  if (c->retryNum == 1) return 0;
  if (c->retryNum > 1) c->retryNum--;
  skTCPMakeClose(c->mFd);
  c->mFd = -1;
  if (timer) timer->mSetReload(static_cast<uint32_t>(c->mRetryTout));
  return 1;
}

// The connect on the current socket has completed: registered when the
// owner check takes the other end, else refused. 1 keeps the request, 0
// gives it up.
int completed(SkTCPConn* c, SkSensorTimer* timer) {
  char who[sizeof c->hostName + 40];
  if (skTCPPeerOwnerTaken(c->mFd, skTCPOwnerWho(c, who, sizeof who), c->portNum, &c->mOwnerRefusals)) {
    c->mEntity->mRegisterConn(c);
    return 1;
  }
  return retryAfterRefusal(c, timer);
}

// Steps after a connect call (rc, err) on the current socket: 1 keeps the
// request going, 0 gives it up. The one place where a connect counts as
// completed: a 0, or EISCONN (the answer of systems that report a completed
// non-blocking connect so on the next call); either passes the owner check
// in completed() before the connection is registered.
int afterConnect(SkTCPConn* c, SkSensorTimer* timer, int rc, int err) {
  c->mConnectRc = rc;
  if (rc == 0 || err == EISCONN) {
    if (rc != 0) ULOG(LOG_DEB3, LIBSK, "EISCONN conn(%x) fd(%d) [%s]", skTCPAddr32(c), c->mFd, strerror(err));
    return completed(c, timer);
  }
  char due[kSkTimeStampLen], peer[SK_ADDR_STR_LEN];
  if (err == EINPROGRESS || err == EALREADY) {
    if (c->mInprogressRetryIndex >= c->mInprogressRetryCount) {
      ULOG(LOG_MIN, APP, "TCP:CANCEL EINPROGRESS conn(%x) fd(%d) next(%s) peer(%s) inprogress(%d:%d)",
           skTCPAddr32(c), c->mFd, dueText(timer, due), peerText(c, peer), c->mInprogressRetryIndex,
           c->mInprogressRetryCount);
      return 0;
    }
    ULOG(LOG_DEB3, LIBSK, "EINPROGRESS conn(%x) fd(%d) next(%s) peer(%s) inprogress(%d:%d)", skTCPAddr32(c), c->mFd,
         dueText(timer, due), peerText(c, peer), c->mInprogressRetryIndex, c->mInprogressRetryCount);
    int idx = c->mInprogressRetryIndex < kSkTCPInprogressSteps ? c->mInprogressRetryIndex : kSkTCPInprogressSteps - 1;
    if (timer) timer->mSetReload(static_cast<uint32_t>(skTCPInprogressTout[idx]));
    c->mInprogressRetryIndex++;
    return 1;
  }
  // A peer that is down refuses every retry, once a second or so for as long
  // as it stays down: the connection's limit keeps it to a burst a minute
  // and a count.
  if (c->mLogLimit.name()[0] == '\0')
    c->mLogLimit.setName("SkTCPConn conn=%p peer(%s)", static_cast<void*>(c), peerText(c, peer));
  ULOG_LIMIT2(&c->mLogLimit, ULOG_SITE("SkTCP connects that failed"), LOG_MIN, APP,
              "ERROR: conn(%x) fd(%d) mRetryTout(%d) mPeer(%s) connect[%s]", skTCPAddr32(c), c->mFd, c->mRetryTout,
              peerText(c, peer), strerror(err));
  return retryAfterRefusal(c, timer);
}

// Binds a new IPv4 client socket to the record's mLocal when a local host
// is given, then sets its options. 1 or 0 (logged).
int bindLocalAndSetUp(SkTCPConn* c) {
  if (c->localHostName[0] != '\0' &&
      bind(c->mFd, reinterpret_cast<struct sockaddr*>(&c->mLocal), sizeof c->mLocal) != 0) {
    int err = errno;
    char a[SK_ADDR_STR_LEN];
    ULOG(LOG_CRIT, APP, "ERROR : socket localbind [%s], %s", strerror(err), skUtilAddrStr(&c->mLocal, 0, a));
    return 0;
  }
  if (!skUtilSetTCPFd(c->mFd, SK_FD_ALL, AF_INET)) {
    ULOG(LOG_CRIT, APP, "ERROR : socket option set [%s]", strerror(errno));
    return 0;
  }
  return 1;
}

}  // namespace

const char* skTCPOwnerWho(const SkTCPConn* c, char* buf, size_t len) {
  // A text longer than the caller's buffer is cut there.
  const int n = c->mChoice == skTCPChoiceServer
                    ? std::snprintf(buf, len, "[SkTCPConn::peerOwner] accepted on host(%s)",
                                    c->hostName[0] ? c->hostName : "any")
                    : std::snprintf(buf, len, "[SkTCPConn::peerOwner] host(%s)", c->hostName);
  if (n < 0 && len > 0) buf[0] = '\0';
  return buf;
}

SkTCPConn* SkTCPEntity::mRequestConnection(const char* hostName, uint16_t portNum, const char* localHostName,
                                           uint8_t mPri, int stOwner, int retryNum, int retryTout,
                                           int inprogressRetryTout, uint16_t localPortNum, int isSoftClose,
                                           int IPvMode) {
  ULOG(LOG_CRIT, APP, "SkTCPEntity::mRequestConnection> host(%s/%d)local(%s/%d)IPv(%d)",
       hostName ? hostName : "NULL", portNum, localHostName ? localHostName : "NULL", localPortNum, IPvMode);
  if (mConnArray == nullptr || !mConnArray->mIsValid()) return nullptr;
  SkTCPConn base;
  base.mReset();
  base.mEntity = this;
  base.isSoftClose = isSoftClose;
  std::snprintf(base.hostName, sizeof base.hostName, "%s", hostName ? hostName : "");
  std::snprintf(base.localHostName, sizeof base.localHostName, "%s", localHostName ? localHostName : "");
  base.portNum = portNum;
  base.mPri = mPri;
  base.stOwner = stOwner;
  base.retryNum = retryNum;
  if (retryTout < 100) retryTout = 100;
  base.mRetryTout = retryTout * 10;
  if (inprogressRetryTout <= 0) {
    inprogressRetryTout = 1;
    base.mInprogressRetryTout = 1;
  } else if (inprogressRetryTout < 50) {
    base.mInprogressRetryTout = inprogressRetryTout * 10;
  } else {
    base.mInprogressRetryTout = 10;
  }
  base.mInprogressRetryCount = kSkTCPInprogressSteps;
  base.mInprogressRetryIndex = 0;
  base.mChoice = skTCPChoiceClient;
  base.IPvMode = IPvMode;
  int noMsg = 0;
  SkTCPConn* conn = skTCPTakeSlot(this, &base, &noMsg);
  if (conn == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR : new Conn Set mConnArray");
    return nullptr;
  }
  if (noMsg) {
    ULOG(LOG_CRIT, APP, "ERROR : new SkTCPMsg Set");
    conn->mClean();
    return nullptr;
  }
  uint32_t reload = 0;
  int ok = IPvMode == kSkTCPIPv4 ? conn->mConnect(localPortNum, &reload) : conn->mConnectSt(localPortNum, &reload);
  if (!ok) {
    conn->mClean();
    return nullptr;
  }
  SkSensorTimer t(skTCPEstablishClientRetry, 0, reload, conn, 0, 3000, 3);
  conn->mSensorTimer = SkWorld::sRegisterTimer(&t);
  if (conn->mSensorTimer == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR : skTCPEClientRetryFn hostName[%s] portNo[%d]", conn->hostName, conn->portNum);
    conn->mClean();
    return nullptr;
  }
  if (uLogOn(LOG_DEB3, LIBSK)) {
    char due[kSkTimeStampLen];
    char loc[SK_ADDR_STR_LEN], peer[SK_ADDR_STR_LEN];
    ULOG(LOG_DEB3, LIBSK,
         "TCPREQ: hostName(%s) portNum(%d) localHostName(%s) retryNum(%d) retryTout(%d) inprogressRetryTout(%d) "
         "localPortNum(%d) isSoftClose(%d) conn(%x) fd(%d) nextTime(%s) Loc(%s) Peer(%s) mInprogressRetryCount(%d)",
         conn->hostName, conn->portNum, conn->localHostName, retryNum, retryTout, inprogressRetryTout, localPortNum,
         isSoftClose, skTCPAddr32(conn), conn->mFd, dueText(conn->mSensorTimer, due),
         skUtilStAddrStr(&conn->mLocalSt, 0, loc), skUtilStAddrStr(&conn->mPeerSt, 0, peer),
         conn->mInprogressRetryCount);
  }
  return conn;
}

int SkTCPConn::mConnect(uint16_t localPortNum, uint32_t* reload) {
  std::memset(&mLocal, 0, sizeof mLocal);
  std::memset(&mPeer, 0, sizeof mPeer);
  mLocal.sin_family = AF_INET;
  mPeer.sin_family = AF_INET;
  if (!skUtilSetAddrFromHostName(localHostName, &mLocal)) {
    ULOG(LOG_MIN, APP, "skUtilSetAddrFromHostName(%s) Fail", localHostName);
    return 0;
  }
  mLocal.sin_port = 0;
  std::memcpy(&mLocalSt, &mLocal, sizeof mLocal);
  if (!skUtilSetAddrFromHostName(hostName, &mPeer)) {
    ULOG(LOG_MIN, APP, "skUtilSetAddrFromHostName(%s) Fail", hostName);
    return 0;
  }
  mPeer.sin_port = htons(portNum);
  std::memcpy(&mPeerSt, &mPeer, sizeof mPeer);
  mFd = socket(AF_INET, SOCK_STREAM, 0);
  if (mFd < 0) {
    ULOG(LOG_CRIT, APP, "ERROR : socket open [%s]", strerror(errno));
    return 0;
  }
  if (localHostName[0] != '\0') {
    mLocal.sin_port = htons(localPortNum);
    std::memcpy(&mLocalSt, &mLocal, sizeof mLocal);
  }
  if (!bindLocalAndSetUp(this)) return 0;
  mConnectRc = connect(mFd, reinterpret_cast<struct sockaddr*>(&mPeer), sizeof mPeer);
  int err = errno;
  *reload = static_cast<uint32_t>(mRetryTout);
  if (mConnectRc != 0) {
    if (err == EADDRNOTAVAIL) {
      char a[SK_ADDR_STR_LEN];
      ULOG(LOG_CRIT, APP, "ERROR : conn(%p) fd(%d) mLocal(%s) connect[%s]", static_cast<void*>(this), mFd,
           skUtilAddrStr(&mLocal, 0, a), strerror(err));
      skTCPMakeClose(mFd);
      mFd = -1;
    } else if (err == EINPROGRESS || err == EALREADY) {
      *reload = static_cast<uint32_t>(mInprogressRetryTout);
    }
  }
  return 1;
}

int SkTCPConn::mConnectSt(uint16_t localPortNum, uint32_t* reload) {
  ULOG(LOG_DEB3, LIBSK, "SkTCPConn::mConnectSt> IPvMode(%d)", IPvMode);
  int family = skTCPFamilyOf(IPvMode);
  if (family < 0) return 0;
  std::memset(&mLocalSt, 0, sizeof mLocalSt);
  std::memset(&mPeerSt, 0, sizeof mPeerSt);
  mLocalSt.ss_family = static_cast<sa_family_t>(family);
  mPeerSt.ss_family = static_cast<sa_family_t>(family);
  mHints.ai_family = family;
  mHints.ai_flags = AI_PASSIVE;
  mHints.ai_socktype = SOCK_STREAM;
  std::snprintf(mService, sizeof mService, "%u", static_cast<unsigned>(portNum));
  if (!skUtilSetStAddrFromHostName(family, localHostName, &mLocalSt, localPortNum)) {
    ULOG(LOG_MIN, APP, "skUtilSetAddrFromHostName(%s) Fail for IPvMode(%d)", localHostName, IPvMode);
    return 0;
  }
  if (!skUtilSetStAddrFromHostName(family, hostName, &mPeerSt, portNum)) {
    ULOG(LOG_MIN, APP, "skUtilSetAddrFromHostName(%s) Fail for IPvMode(%d)", hostName, IPvMode);
    return 0;
  }
  struct addrinfo* res = nullptr;
  int grc = getaddrinfo(hostName, mService, &mHints, &res);
  if (grc != 0) {
    ULOG(LOG_CRIT, APP, "ERROR : getaddrinfo() Error [%s]", gai_strerror(grc));
    return 0;
  }
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    if (localHostName[0] != '\0' &&
        bind(fd, reinterpret_cast<struct sockaddr*>(&mLocalSt), lenOfFamily(mLocalSt.ss_family)) != 0) {
      close(fd);
      continue;
    }
    if (!skUtilSetTCPFd(fd, SK_FD_ALL, ai->ai_family)) {
      skTCPMakeClose(fd);
      continue;
    }
    mConnectRc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = errno;
    if (mConnectRc != 0 && err == EADDRNOTAVAIL) {
      skTCPMakeClose(fd);
      continue;
    }
    mFd = fd;
    *reload = (mConnectRc != 0 && (err == EINPROGRESS || err == EALREADY)) ? static_cast<uint32_t>(mInprogressRetryTout)
                                                                           : static_cast<uint32_t>(mRetryTout);
    std::memset(&mPeerSt, 0, sizeof mPeerSt);
    std::memcpy(&mPeerSt, ai->ai_addr, ai->ai_addrlen);
    break;
  }
  freeaddrinfo(res);
  if (mFd < 0) {
    ULOG(LOG_CRIT, APP, "ERROR : Could Not open socket");
    return 0;
  }
  return 1;
}

void skTCPEstablishClientRetry(SkSensorTimer* timer) {
  SkTCPConn* conn = static_cast<SkTCPConn*>(timer->mUserPtr);
  if (conn == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: skTCPEstablishClientRetry conn is null");
    SkWorld::sUnregisterTimer(timer);
    return;
  }
  SkTCPEntity* ent = conn->mEntity;
  if (ent == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: conn(%x) fd(%d) entity is null", skTCPAddr32(conn), conn->mFd);
    conn->mClean();
    return;
  }
  int keep = conn->IPvMode == kSkTCPIPv4 ? conn->mReconnect(timer) : conn->mReconnectSt(timer);
  if (!keep) ent->mCloseConn(conn, skTCPStateCANCEL);
}

int SkTCPConn::mReconnect(SkSensorTimer* timer) {
  if (mFd < 0) {
    mFd = socket(AF_INET, SOCK_STREAM, 0);
    if (mFd < 0) {
      ULOG(LOG_CRIT, APP, "ERROR : socket open [%s]", strerror(errno));
      return 0;
    }
    // A new socket starts the in-progress back-off again.
    mInprogressRetryIndex = 0;
    mConnectRc = -1;
    if (!bindLocalAndSetUp(this)) return 0;
  }
  // A connect that completed at once (the first call answered 0).
  if (mConnectRc == 0) return afterConnect(this, timer, 0, 0);
  errno = 0;
  int rc = connect(mFd, reinterpret_cast<struct sockaddr*>(&mPeer), sizeof mPeer);
  return afterConnect(this, timer, rc, errno);
}

int SkTCPConn::mReconnectSt(SkSensorTimer* timer) {
  if (mFd >= 0) {
    if (mConnectRc == 0) return afterConnect(this, timer, 0, 0);
    errno = 0;
    int rc = connect(mFd, reinterpret_cast<struct sockaddr*>(&mPeerSt), lenOfFamily(mPeerSt.ss_family));
    return afterConnect(this, timer, rc, errno);
  }
  struct addrinfo* res = nullptr;
  int grc = getaddrinfo(hostName, mService, &mHints, &res);
  if (grc != 0) {
    ULOG(LOG_CRIT, APP, "ERROR : getaddrinfo() Error [%s]", gai_strerror(grc));
    return 0;
  }
  int lastErr = 0;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    if (localHostName[0] != '\0' &&
        bind(fd, reinterpret_cast<struct sockaddr*>(&mLocalSt), lenOfFamily(mLocalSt.ss_family)) != 0) {
      lastErr = errno;
      close(fd);
      continue;
    }
    if (!skUtilSetTCPFd(fd, SK_FD_ALL, ai->ai_family)) {
      lastErr = errno;
      skTCPMakeClose(fd);
      continue;
    }
    errno = 0;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = errno;
    if (rc != 0 && err == EADDRNOTAVAIL) {
      lastErr = err;
      skTCPMakeClose(fd);
      continue;
    }
    // A new socket starts the in-progress back-off again.
    mFd = fd;
    mInprogressRetryIndex = 0;
    std::memset(&mPeerSt, 0, sizeof mPeerSt);
    std::memcpy(&mPeerSt, ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(res);
    return afterConnect(this, timer, rc, err);
  }
  freeaddrinfo(res);
  ULOG(LOG_CRIT, APP, "ERROR : conn(%x) fd(%d) socket open [%s]", skTCPAddr32(this), mFd, strerror(lastErr));
  return 0;
}

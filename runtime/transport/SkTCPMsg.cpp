// TCP stream framing, sending and queueing.
//
// The read handler cuts the stream into messages by the entity's framing and
// hands each complete one to the read callback, reading at most once for the
// header and once for the body per readiness (so at most one message per
// readiness). mSend writes at once when nothing is waiting and otherwise
// queues the message in the connection's outgoing pool; the write handler
// drains the pending bytes first and then the queue, so messages leave whole
// and in the order they were sent.
//
// At the information level every chunk read or written is dumped as hex
// (dumpChunk): masked where its frame has secret fields, each chunk with its
// offset in the frame; the dumps of a connection the application has not
// bound share one site limit, as do its other traces (skTCPTraceLimit).
// Each mSend call is one whole frame. A failed write (the peer reset) is
// logged through the connection's limit of that kind and its site.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "containers/GenErr.h"
#include "containers/GenPool.h"
#include "containers/GenZeroMem.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "transport/SkTCP.h"
#include "world/SkSensor.h"
#include "world/SkUtilNet.h"
#include "world/SkWorld.h"

namespace {

unsigned gFinishedWrites = 0;

// A buffer of cap + 1 bytes, zero-filled; its pages are taken as messages
// reach them, and clearing it on a connection's reset hands them back.
char* newZeroed(uint32_t n) { return static_cast<char*>(genZeroAlloc(n)); }

void freeBuff(char* p, uint32_t cap) { genZeroFree(p, static_cast<uint32_t>(cap + 1)); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

ssize_t sendSome(int fd, const void* buf, size_t len) { return ::send(fd, buf, len, MSG_NOSIGNAL); }

constexpr GenSecretKind kNoSecrets = {0, 0, nullptr, 0};

// The information-level dump of n bytes lying at frameAt of a frame of
// this kind, its secret bytes masked. Any host may open connections and
// send what it likes before it is bound: those dumps go through one site
// limit; a bound connection's are written as the log level says.
void dumpChunk(const SkTCPConn* conn, const char* what, int fd, const GenSecretKind& kind, uint64_t frameAt,
               const void* bytes, ssize_t n) {
  if (!uLogOn(LOG_INFO, LIBSK)) return;
  ULOG_LIMIT(conn->mBound ? nullptr : ULOG_SITE("SkTCP frame dumps of connections not bound"), LOG_INFO, LIBSK,
             "%s:fd(%d) %s", what, fd, genMaskedHexDump(kind, frameAt, bytes, static_cast<unsigned>(n), 0));
}

}  // namespace

SkTCPMsg::SkTCPMsg(uint32_t headLen, uint32_t readBuffSize, uint32_t poolSize, uint16_t poolTtl, uint32_t poolGrow)
    : mHeadLen(headLen),
      // A header is read into the buffer before any length is known, so the
      // buffer always holds at least one header.
      mReadCap(readBuffSize < headLen ? headLen : readBuffSize),
      mWriteCap(readBuffSize),
      mMsgStart(nullptr),
      mReadBuff(nullptr),
      mReadLen(0),
      mReading(0),
      mWritePending(0),
      mHeadRest(0),
      mReadBodyLen(0),
      mReadRestLen(0),
      mWriteRest(0),
      mWritePktLen(0),
      mWriteBuff(nullptr),
      mPool(nullptr),
      mReadKind(kNoSecrets),
      mWriteKind(kNoSecrets),
      mWriteFrameAt(0) {
  mReadBuff = newZeroed(mReadCap + 1);
  mWriteBuff = newZeroed(mWriteCap + 1);
  mMsgStart = mReadBuff;
  mPool = new (std::nothrow) GenPool(poolSize, poolTtl, poolGrow, 0, -1, 0, nullptr, 0, skTCPPoolGrowNotifyFn);
  mReset();
}

SkTCPMsg::~SkTCPMsg() {
  freeBuff(mReadBuff, mReadCap);
  freeBuff(mWriteBuff, mWriteCap);
  delete mPool;
}

// The header bytes still to read are counted in 16 bits: a longer header
// cannot be read.
int SkTCPMsg::mIsValid() const {
  return mHeadLen <= 0xFFFFu && mReadBuff && mWriteBuff && mPool && mPool->mIsValid();
}

void SkTCPMsg::mReset() {
  mReadLen = 0;
  mReading = 0;
  mWritePending = 0;
  mHeadRest = 0;
  mReadBodyLen = 0;
  mReadRestLen = 0;
  mWriteRest = 0;
  mWritePktLen = 0;
  mReadKind = mWriteKind = kNoSecrets;
  mWriteFrameAt = 0;
  if (mReadBuff) genZeroClear(mReadBuff, static_cast<uint32_t>(mReadCap + 1), mReadCap);
  if (mWriteBuff) genZeroClear(mWriteBuff, static_cast<uint32_t>(mWriteCap + 1), mWriteCap);
  mMsgStart = mReadBuff;
  if (mPool) mPool->mReset();
}

void skTCPPoolGrowNotifyFn(GenPool* pool, int32_t previousSize) {
  SkTCPConn* conn = pool ? static_cast<SkTCPConn*>(pool->mGetUser()) : nullptr;
  int now = pool ? static_cast<int>(pool->mGetQueueSize()) : 0;
  if (conn == nullptr) {
    ULOG(LOG_CRIT, APP, " Unknown TCP OutgoingMsg Grow (%d) = > (%d)", previousSize, now);
    return;
  }
  SkTCPEntity* ent = conn->mEntity;
  if (ent && ent->mNotifyGrow) {
    ent->mNotifyGrow(ent, conn, previousSize);
    return;
  }
  ULOG(LOG_CRIT, APP, "TCP[%s] OutgoingMsg Grow (%d) => (%d)", conn->mPrint(), previousSize, now);
}

// ---- reading ----

namespace {

// A failed read: 1 when it only has to wait (the sensor stays armed).
// Otherwise the connection is closed (CLOSE on end of stream, else ABORT).
void readFailed(SkTCPEntity* ent, SkTCPConn* conn, SkSensorRdFd* sensor, ssize_t n, int err, bool headerStep) {
  if (n < 0 && wouldBlock(err)) {
    sensor->mEnable();
    return;
  }
  if (n == 0) {
    ent->mCloseConn(conn, skTCPStateCLOSE);
    return;
  }
  // A peer may connect and reset at will: each line has its site's limit.
  if (headerStep)
    ULOG_LIMIT(ULOG_SITE("SkTCP header reads failed"), LOG_CRIT, LIBSK, "ERROR: fd(%d) socket readLen = -1. err(%s)",
               sensor->mFd, strerror(err));
  else
    ULOG_LIMIT(ULOG_SITE("SkTCP reads failed"), LOG_CRIT, APP, "ERROR: fd(%d) socket readLen = -1. err(%s)",
               sensor->mFd, strerror(err));
  ent->mCloseConn(conn, skTCPStateABORT);
}

void deliver(SkTCPEntity* ent, SkTCPConn* conn, SkTCPMsg* msg, int fd) {
  if (ent->mHandleRead == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: fd(%d) mHandleRead is null", fd);
    ent->mCloseConn(conn, skTCPStateABORT);
    return;
  }
  ent->mHandleRead(ent, conn, msg);
}

void readRaw(SkTCPEntity* ent, SkTCPConn* conn, SkTCPMsg* msg, SkSensorRdFd* sensor) {
  errno = 0;
  uint32_t room = msg->mReadCap > 1 ? msg->mReadCap - 1 : 1;
  ssize_t n = ::read(conn->mFd, msg->mReadBuff, room);
  int err = errno;
  if (n <= 0) {
    ULOG_LIMIT(ULOG_SITE("SkTCP raw reads ended"), LOG_MIN, APP, "<skTCPHandleRdFdFn> readLen(%d) errno(%d)(%s)",
               static_cast<int>(n), err, strerror(err));
    if (n == 0)
      ULOG_LIMIT(ULOG_SITE("SkTCP raw reads at end of stream"), LOG_MIN, APP, "INFO: fd(%d) socket readLen = 0",
                 sensor->mFd);
    readFailed(ent, conn, sensor, n, err, false);
    return;
  }
  dumpChunk(conn, "readNoHead", sensor->mFd, kNoSecrets, 0, msg->mReadBuff, n);
  msg->mReading = 0;
  msg->mReadLen = static_cast<uint32_t>(n);
  deliver(ent, conn, msg, sensor->mFd);
}

// The body length of a complete header, or a value below 0 for an unknown
// framing (already closed then: *closed is set).
int bodyLenOf(SkTCPEntity* ent, SkTCPConn* conn, SkTCPMsg* msg, bool* closed) {
  *closed = false;
  if (ent->mType == skTCPEntityTypeHead4) {
    uint8_t* h = reinterpret_cast<uint8_t*>(msg->mReadBuff);
    uint16_t total = static_cast<uint16_t>(h[2] << 8 | h[3]);
    std::memcpy(h + 2, &total, sizeof total);  // delivered in host order
    return static_cast<int>(total) - 4;
  }
  if (ent->mType == skTCPEntityTypeAppHead && ent->mGetBodyLen) return ent->mGetBodyLen(msg->mReadBuff);
  ULOG(LOG_CRIT, APP, "ERROR: unknown entity type");
  ent->mCloseConn(conn, skTCPStateABORT);
  *closed = true;
  return -1;
}

// The connection behind a ready sensor, with its entity and message there;
// nullptr when one is missing: that is logged, and a sensor without a
// connection has its descriptor closed and is unregistered, a connection
// without an entity is cleaned, one without a message is closed.
template <typename S>
SkTCPConn* readyConn(S* sensor, void (*unregister)(S*)) {
  SkTCPConn* conn = static_cast<SkTCPConn*>(sensor->mUserPtr);
  if (conn == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: fd(%d) conn is null", sensor->mFd);
    skTCPMakeClose(sensor->mFd);
    sensor->mFd = -1;
    unregister(sensor);
    return nullptr;
  }
  if (conn->mEntity == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: fd(%d) entity is null", sensor->mFd);
    conn->mClean();
    return nullptr;
  }
  if (conn->mMsg == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: fd(%d) msg is null", sensor->mFd);
    conn->mEntity->mCloseConn(conn, skTCPStateABORT);
    return nullptr;
  }
  return conn;
}

}  // namespace

void skTCPHandleRdFdFn(SkSensorRdFd* sensor) {
  SkTCPConn* conn = readyConn(sensor, &SkWorld::sUnregisterRd);
  if (conn == nullptr) return;
  SkTCPEntity* ent = conn->mEntity;
  SkTCPMsg* msg = conn->mMsg;
  if (!msg->mReading) {
    msg->mHeadRest = static_cast<uint16_t>(msg->mHeadLen);
    msg->mReadLen = 0;
    msg->mReadRestLen = 0;
  }
  msg->mReading = 1;
  if (msg->mHeadLen == 0) {
    readRaw(ent, conn, msg, sensor);
    return;
  }
  if (msg->mHeadRest > 0) {
    uint32_t have = msg->mHeadLen - msg->mHeadRest;
    errno = 0;
    ssize_t n = ::read(conn->mFd, msg->mReadBuff + have, msg->mHeadRest);
    int err = errno;
    if (n <= 0) {
      readFailed(ent, conn, sensor, n, err, true);
      return;
    }
    // The kind is read from the header as it came, before the framing's
    // callback may rewrite it in place.
    msg->mReadKind = genSecretKindOf(ent->mDumpLayout, msg->mReadBuff, have + static_cast<uint32_t>(n));
    dumpChunk(conn, "readHead", sensor->mFd, msg->mReadKind, have, msg->mReadBuff + have, n);
    msg->mHeadRest = static_cast<uint16_t>(msg->mHeadRest - n);
    if (msg->mHeadRest > 0) {
      sensor->mEnable();
      return;
    }
    bool closed = false;
    int body = bodyLenOf(ent, conn, msg, &closed);
    if (closed) return;
    if (body < 0 || static_cast<uint32_t>(body) > ent->mMaxBodyLen) {
      ULOG_LIMIT(ULOG_SITE("SkTCP frames of a bad length"), LOG_CRIT, APP, "ERROR: fd(%d) socket mReadBodyLen(%d)",
                 sensor->mFd, body);
      ent->mCloseConn(conn, skTCPStateABORT);
      return;
    }
    msg->mReadBodyLen = body;
    uint64_t need = static_cast<uint64_t>(msg->mHeadLen) + static_cast<uint32_t>(body);
    if (need > msg->mReadCap) {
      uint32_t cap = static_cast<uint32_t>(need);
      char* nb = newZeroed(cap + 1);
      if (nb == nullptr) {
        ULOG(LOG_CRIT, APP, "msg->mReadBuff = new xc8[%d]", static_cast<int>(cap + 1));
        ent->mCloseConn(conn, skTCPStateABORT);
        return;
      }
      std::memcpy(nb, msg->mReadBuff, msg->mHeadLen);
      freeBuff(msg->mReadBuff, msg->mReadCap);
      msg->mReadBuff = nb;
      msg->mMsgStart = nb;
      msg->mReadCap = cap;
    }
    msg->mReadRestLen = static_cast<uint32_t>(body);
  }
  if (msg->mReadRestLen > 0) {
    uint32_t have = static_cast<uint32_t>(msg->mReadBodyLen) - msg->mReadRestLen;
    char* at = msg->mReadBuff + msg->mHeadLen + have;
    errno = 0;
    ssize_t n = ::read(conn->mFd, at, msg->mReadRestLen);
    int err = errno;
    if (n <= 0) {
      readFailed(ent, conn, sensor, n, err, false);
      return;
    }
    dumpChunk(conn, "readBody", sensor->mFd, msg->mReadKind, msg->mHeadLen + have, at, n);
    msg->mReadRestLen -= static_cast<uint32_t>(n);
    if (msg->mReadRestLen > 0) {
      sensor->mEnable();
      ULOG_LIMIT(skTCPTraceLimit(conn), LOG_INFO, LIBSK, "fd(%d) msg->mReadRestLen(%d) --> need to read more later",
                 sensor->mFd, static_cast<int>(msg->mReadRestLen));
      return;
    }
  }
  msg->mReadLen = msg->mHeadLen + static_cast<uint32_t>(msg->mReadBodyLen);
  msg->mReading = 0;
  deliver(ent, conn, msg, sensor->mFd);
}

// ---- sending ----

int SkTCPConn::mSend(const void* buf, unsigned len) {
  unsigned me = skTCPAddr32(this);
  if (len == 0) {
    ULOG(LOG_CRIT, APP, "ERROR: conn(%x) fd(%d) host[%s] port[%d] sendLen is 0", me, mFd, hostName, portNum);
    return 0;
  }
  if (mState != skTCPStateCONNECTED) {
    ULOG(LOG_CRIT, APP, "ERROR: conn(%x) fd(%d) host[%s] port[%d] not connected", me, mFd, hostName, portNum);
    return 0;
  }
  SkTCPEntity* ent = mEntity;
  if (ent == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: conn(%x) fd(%d) host[%s] port[%d] entity is null", me, mFd, hostName, portNum);
    mClean();
    return 0;
  }
  SkTCPMsg* msg = mMsg;
  if (msg == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: conn(%x) fd(%d) host[%s] port[%d] msg is null", me, mFd, hostName, portNum);
    ent->mCloseConn(this, skTCPStateABORT);
    return 0;
  }
  if (msg->mWritePending || msg->mPool->mGetCurPCount() > 0) {
    const int pending = msg->mWritePending, queued = msg->mPool->mGetCurPCount();
    if (len > GenPool::kMaxFieldLen) {
      // A queue entry keeps its length in 16 bits.
      ULOG(LOG_CRIT, APP, "ERROR: conn(%x) fd(%d) host[%s] port[%d] sendLen(%u) exceeds the queue limit(%u)", me,
           mFd, hostName, portNum, len, GenPool::kMaxFieldLen);
      return 0;
    }
    if (mSensorWrFd) mSensorWrFd->mEnable();
    if (msg->mPool->mSetPayload(buf, len, nullptr, nullptr, 0)) {
      ULOG_LIMIT(skTCPTraceLimit(this), LOG_INFO, LIBSK, "INFO: conn(%x) fd(%d) host[%s] port[%d] wr[%d] pc[%d]", me,
                 mFd, hostName, portNum, pending, queued);
      return 1;
    }
    // A peer that never reads, bound or not, brings every later send here:
    // the connection's limit of the kind and a site, the trace line too.
    ULOG_LIMIT2(&mLogLimit, ULOG_SITE("SkTCP sends refused: outgoing queue full"), LOG_INFO, LIBSK,
                "INFO: conn(%x) fd(%d) host[%s] port[%d] wr[%d] pc[%d] outgoing queue full err(%s)", me, mFd, hostName,
                portNum, pending, queued, genErrBuff);
    if (ent->mHandleState) ent->mHandleState(ent, this, skTCPStateOVERFLOW);
    return 0;
  }
  if (len > msg->mWriteCap) {
    char* nb = newZeroed(len + 1);
    if (nb == nullptr) {
      ULOG(LOG_CRIT, APP, "msg->mWriteBuff = new xc8[%d]", static_cast<int>(len + 1));
      ent->mCloseConn(this, skTCPStateABORT);
      return 0;
    }
    freeBuff(msg->mWriteBuff, msg->mWriteCap);
    msg->mWriteBuff = nb;
    msg->mWriteCap = len;
  }
  msg->mWritePending = 1;
  msg->mWriteRest = msg->mWritePktLen = len;
  msg->mWriteKind = genSecretKindOf(ent->mDumpLayout, buf, len);
  msg->mWriteFrameAt = 0;
  errno = 0;
  ssize_t n = sendSome(mFd, buf, len);
  int err = errno;
  if (n >= 0) {
    dumpChunk(this, "write", mFd, msg->mWriteKind, 0, buf, n);
    uint32_t rest = len - static_cast<uint32_t>(n);
    msg->mWriteRest = msg->mWritePktLen = rest;
    msg->mWriteFrameAt = static_cast<uint32_t>(n);
    if (rest > 0) {
      std::memcpy(msg->mWriteBuff, static_cast<const char*>(buf) + n, rest);
      if (mSensorWrFd) mSensorWrFd->mEnable();
    } else {
      msg->mWritePending = 0;
      if (mSensorWrFd) mSensorWrFd->mDisable();
    }
    return 1;
  }
  if (wouldBlock(err)) {
    std::memcpy(msg->mWriteBuff, buf, len);
    if (mSensorWrFd) mSensorWrFd->mEnable();
    ULOG_LIMIT(skTCPTraceLimit(this), LOG_INFO, LIBSK, "INFO: conn(%x) fd(%d) host[%s] port[%d] errMsg[%s]", me, mFd,
               hostName, portNum, strerror(err));
    return 1;
  }
  msg->mWritePending = 0;
  msg->mWriteRest = msg->mWritePktLen = 0;
  // A peer that resets as it is written to (a link-init, then a reset at
  // once) reaches this line once a connection: its kind's limit and site.
  ULOG_LIMIT2(&mLogLimit, skTCPWriteFailedSite(), LOG_CRIT, APP, "ERROR: conn(%x) fd(%d) host[%s] port[%d] errMsg[%s]",
              me, mFd, hostName, portNum, strerror(err));
  ent->mCloseConn(this, skTCPStateABORT);
  return 0;
}

int SkTCPConn::mSendHead(char* buf, unsigned len) {
  if (buf == nullptr || len > 0xFFFFu - 4) {
    ULOG(LOG_CRIT, APP, "ERROR: conn(%x) fd(%d) host[%s] port[%d] sendLen(%u) does not fit the header",
         skTCPAddr32(this), mFd, hostName, portNum, len);
    return 0;
  }
  unsigned total = len + 4;
  buf[0] = 3;
  buf[1] = 0;
  buf[2] = static_cast<char>(total >> 8 & 0xFF);
  buf[3] = static_cast<char>(total & 0xFF);
  return mSend(buf, total);
}

namespace {

// The write handler's send the socket refused (the peer reset or went):
// one line through the connection's limit of that kind and its site, the
// connection closed.
void writeFailed(SkTCPEntity* ent, SkTCPConn* conn, int fd, int err) {
  ULOG_LIMIT2(&conn->mLogLimit, skTCPWriteFailedSite(), LOG_CRIT, APP, "ERROR:MsgWrite fd(%d) [%s]", fd,
              strerror(err));
  ent->mCloseConn(conn, skTCPStateABORT);
}

}  // namespace

void skTCPHandleWrFdFn(SkSensorWrFd* sensor) {
  SkTCPConn* conn = readyConn(sensor, &SkWorld::sUnregisterWr);
  if (conn == nullptr) return;
  SkTCPEntity* ent = conn->mEntity;
  SkTCPMsg* msg = conn->mMsg;
  if (!msg->mWritePending && msg->mPool->mGetCurPCount() == 0) {
    if (gFinishedWrites % 100 == 0)
      ULOG(LOG_DEB0, APP, "INFO:fd(%d) cnt(%d) finished write job", sensor->mFd, static_cast<int>(gFinishedWrites));
    gFinishedWrites++;
    sensor->mDisable();
    return;
  }
  int fd = conn->mFd;
  while (msg->mWritePending || msg->mPool->mGetCurPCount() > 0) {
    if (msg->mWritePending) {
      const char* at = msg->mWriteBuff + (msg->mWritePktLen - msg->mWriteRest);
      errno = 0;
      ssize_t n = sendSome(fd, at, msg->mWriteRest);
      int err = errno;
      if (n < 0) {
        if (wouldBlock(err)) {
          sensor->mEnable();
          return;
        }
        writeFailed(ent, conn, fd, err);
        return;
      }
      dumpChunk(conn, "write", fd, msg->mWriteKind, msg->mWriteFrameAt + (msg->mWritePktLen - msg->mWriteRest), at,
                n);
      msg->mWriteRest -= static_cast<uint32_t>(n);
      if (msg->mWriteRest > 0) {
        sensor->mEnable();
        return;
      }
      msg->mWritePending = 0;
      msg->mWritePktLen = 0;
      continue;
    }
    char* payload = nullptr;
    uint16_t plen = 0;
    if (!msg->mPool->mGetPayload(&payload, &plen)) {
      sensor->mDisable();
      return;
    }
    if (plen > msg->mWriteCap) {
      char* nb = newZeroed(static_cast<uint32_t>(plen) + 1);
      if (nb == nullptr) {
        ULOG(LOG_CRIT, APP, "msg->mWriteBuff = new xc8[%d]", static_cast<int>(plen) + 1);
        ent->mCloseConn(conn, skTCPStateABORT);
        return;
      }
      freeBuff(msg->mWriteBuff, msg->mWriteCap);
      msg->mWriteBuff = nb;
      msg->mWriteCap = plen;
    }
    msg->mWritePktLen = plen;
    msg->mWriteKind = genSecretKindOf(ent->mDumpLayout, payload, plen);
    msg->mWriteFrameAt = 0;
    errno = 0;
    ssize_t n = sendSome(fd, payload, plen);
    int err = errno;
    if (n < 0) {
      if (wouldBlock(err)) {
        sensor->mEnable();
        std::memcpy(msg->mWriteBuff, payload, plen);
        msg->mWritePending = 1;
        msg->mWriteRest = plen;
        return;
      }
      writeFailed(ent, conn, fd, err);
      return;
    }
    dumpChunk(conn, "write", fd, msg->mWriteKind, 0, payload, n);
    if (static_cast<uint32_t>(n) < plen) {
      uint32_t rest = plen - static_cast<uint32_t>(n);
      std::memmove(msg->mWriteBuff, payload + n, rest);
      msg->mWritePktLen = msg->mWriteRest = rest;
      msg->mWriteFrameAt = static_cast<uint32_t>(n);
      msg->mWritePending = 1;
      sensor->mEnable();
      return;
    }
  }
  sensor->mDisable();
}

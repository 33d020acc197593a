/*
 * Reads block messages from a non-blocking source and hands finished ones to the application.
 * readWith fills head and body over as many calls as the bytes need, keeping its position in
 * restHeader and restLen. Once completeMsg is 1 the header is in host order and decode can look
 * msgId up; reset has to run before the same object can take its next message. Handlers get either
 * the object itself or a copy they own.
 */
#include "messaging/CeMsg.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"

// Only the first kCeMsgNetWords words are swapped. On a little-endian host a second call would
// undo the first, so a header must be converted exactly once per direction.
void ceMsgHeadToNet(CeMsgHead* head) {
  uint32_t* w = reinterpret_cast<uint32_t*>(head);
  for (uint32_t i = 0; i < kCeMsgNetWords; ++i) w[i] = htonl(w[i]);
}

void ceMsgHeadToHost(CeMsgHead* head) {
  uint32_t* w = reinterpret_cast<uint32_t*>(head);
  for (uint32_t i = 0; i < kCeMsgNetWords; ++i) w[i] = ntohl(w[i]);
}

CeMsgBuf::CeMsgBuf() { std::memset(&head, 0, sizeof(head)); }

CeMsg::CeMsg() : body(nullptr) {
  std::memset(&head, 0, sizeof(head));
  mWriteRestLen = 0;
  mWritePktLen = 0;
  reset();
}

CeMsg::~CeMsg() {
  delete[] body;
  body = nullptr;
}

// Leaves head, body and the two mWrite counters alone, so the body buffer is reused for the next
// message. readWith starts a new header only when doingRead is 0.
void CeMsg::reset() {
  completeMsg = 0;
  doingRead = 0;
  doingWrite = 0;
  restLen = 0;
  restHeader = 0;
}

static ssize_t ceMsgFdRead(void* ctx, void* buf, size_t len) {
  return ::read(*static_cast<int*>(ctx), buf, len);
}

int CeMsg::read(int fd, uint32_t maxBodyLen) { return readWith(ceMsgFdRead, &fd, fd, maxBodyLen); }

// Logs a failed read() and gives the state machine's result: 1 to wait for
// the next readiness (EAGAIN), -1 for any other error.
static int ceMsgReadFailed(int fd) {
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    ULOG(LOG_DEB0, APP, "INFO:ErrorMsg[%d,%s] fd(%d) readLen is -1", err, strerror(err), fd);
    return 1;
  }
  // A peer that resets its connections at will reaches this line once a
  // connection: the line site's limit holds it.
  ULOG_LIMIT(ULOG_SITE("block message reads failed"), LOG_CRIT, APP, "ERROR:ErrorMsg[%d,%s] fd(%d) readLen is -1", err,
             strerror(err), fd);
  return -1;
}

int CeMsg::readWith(CeMsgReadFn fn, void* ctx, int fd, uint32_t maxBodyLen) {
  // The body buffer holds unsent bytes of a partly written packet here; reading now would
  // overwrite them.
  if (doingWrite) return -2;
  if (!doingRead) {
    restHeader = kCeMsgHeadLen;
    doingRead = 1;
  }
  if (restHeader > 0) {
    ULOG(LOG_INFO, LIBCE, "read Head Fd(%d) Len(%d)", fd, (int)restHeader);
    errno = 0;
    // Continues where the last call stopped: after 20 of 48 bytes restHeader is 28, so the next
    // read lands at offset 20.
    ssize_t n = fn(ctx, reinterpret_cast<char*>(&head) + (kCeMsgHeadLen - restHeader), restHeader);
    if (n < 0) return ceMsgReadFailed(fd);
    if (n == 0) return 0;
    if ((size_t)n > restHeader) return -1;  // a source that overran the request
    restHeader -= (uint32_t)n;
    if (restHeader > 0) return 1;
    // The length is needed before the body can be read, so this word is converted ahead of the
    // others.
    head.bodyLen = ntohl(head.bodyLen);
    if (head.bodyLen == 0) {
      restLen = 0;
      completeMsg = 1;
      // ceMsgHeadToHost swaps all six words, including the bodyLen already converted above; the
      // saved value is put back afterwards.
      uint32_t len = head.bodyLen;
      ceMsgHeadToHost(&head);
      head.bodyLen = len;
      return 1;
    }
    restLen = head.bodyLen;
    if (head.bodyLen > maxBodyLen) {
      ULOG_LIMIT(ULOG_SITE("block messages too long"), LOG_CRIT, APP, "ERROR:head.bodyLen large fd(%d) id(%d) len(%d)",
                 fd, (int)head.msgId, (int)head.bodyLen);
      return -1;
    }
    if (body == nullptr) {
      ULOG(LOG_CRIT, APP, "ERROR:no body buffer fd(%d) len(%d)", fd, (int)head.bodyLen);
      return -1;
    }
  }
  // Calling again on a finished message reads nothing, so bytes of the next message stay in the
  // source until reset.
  if (restLen == 0) return 1;  // complete already: nothing more to read
  errno = 0;
  ssize_t n = fn(ctx, body + (head.bodyLen - restLen), restLen);
  if (n < 0) return ceMsgReadFailed(fd);
  if (n == 0) return 0;
  if ((size_t)n > restLen) return -1;
  restLen -= (uint32_t)n;
  if (restLen == 0) {
    // The terminator lets handlers treat the body as a C string; it is why the buffer needs one
    // byte more than maxBodyLen.
    body[head.bodyLen] = 0;
    completeMsg = 1;
    uint32_t len = head.bodyLen;
    ceMsgHeadToHost(&head);
    head.bodyLen = len;
    ULOG(LOG_INFO, LIBCE, "read Body Fd(%d) Len(%d)", fd, (int)head.bodyLen);
  }
  return 1;
}

// Copies header and body but not the read and write progress: the copy has completeMsg 0 and zero
// counters from its constructor, whatever the state of the source.
CeMsg* CeMsg::copy() const {
  CeMsg* c = new (std::nothrow) CeMsg();
  if (c == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR:rdMsg alloc");
    return nullptr;
  }
  std::memcpy(&c->head, &head, sizeof(head));
  if (head.bodyLen != 0) {
    c->body = new (std::nothrow) char[(size_t)head.bodyLen + 1];
    if (c->body == nullptr) {
      ULOG(LOG_CRIT, APP, "ERROR:rdMsg->body alloc");
      delete c;
      return nullptr;
    }
    if (body) std::memcpy(c->body, body, head.bodyLen);
    c->body[head.bodyLen] = 0;
  }
  return c;
}

void CeMsg::dump() const {
  ULOG(LOG_DEB0, APP,
       "INFO:msgLen(%d) msgId(%x) completeMsg(%d) doingRead(%d) doingWrite(%d) restLen(%d) restHeader(%d) "
       "mWriteRestLen(%d) mWritePktLen(%d)",
       (int)head.bodyLen, head.msgId, (int)completeMsg, (int)doingRead, (int)doingWrite, (int)restLen,
       (int)restHeader, (int)mWriteRestLen, (int)mWritePktLen);
}

// Gives the message to a handler: lent for the call when direct, else as a
// heap copy the handler owns; 0 when the copy cannot be made.
static int handOver(CeMsg* msg, CeMsgHandlerFn fn, uint32_t direct, CeEntity* entity, CeConn* conn) {
  if (direct) {
    fn(msg, entity, conn);
    return 1;
  }
  CeMsg* c = msg->copy();
  if (c == nullptr) return 0;
  fn(c, entity, conn);
  return 1;
}

int CeMsg::decode(CeEntity* entity, CeConn* conn) {
  if (entity == nullptr) return 0;
  CeMsgHandlerEntry** rowp = nullptr;
  // A row without a handler counts as no row, and the message goes on to the transaction catalogs.
  if (entity->msgHandlerMap->mFind((int)head.msgId, &rowp) && *rowp && (*rowp)->handler) {
    CeMsgHandlerEntry* row = *rowp;
    return handOver(this, row->handler, row->direct, entity, conn);
  }
  // Transactions come before the unknown-message callback, so that callback sees just what neither
  // a row nor a catalog took.
  if (entity->trsDispatch(this, conn)) return 1;
  if (entity->unknownMsgCb == nullptr) {
    ULOG(LOG_DEB0, APP, "ERROR:unknown msgId=%x", head.msgId);
    CeConn::dump(conn, 0, 0);
    if (uLogOn(LOG_DEB3, APP)) {
      int key = 0;
      CeMsgHandlerEntry** r = nullptr;
      entity->msgHandlerMap->mRewind();
      while (entity->msgHandlerMap->mNext(&key, &r))
        if (*r) ULOG(LOG_DEB3, APP, "INFO:msgName=%s, msgId=%x", (*r)->msgName, (*r)->msgId);
    }
    return 0;
  }
  return handOver(this, entity->unknownMsgCb, entity->unknownMsgDirect, entity, conn);
}

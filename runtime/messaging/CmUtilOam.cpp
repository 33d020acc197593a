#include "messaging/CmUtilOam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "platform/GwFileSync.h"
#include "platform/GwPath.h"

namespace {

// The runtime's version pair, fixed at build time.
const char kSwVersion[] = "@(#) ";
const char kSwBuildStamp[] = __DATE__ __TIME__;

char gFailBlkName[32] = "";

// A reply that failed, which a requester causes at will (a block that
// never reads its replies, requests on a connection that has reset): its
// line through the limit of the request's connection (null: none) of this
// kind and the site's.
ULogLimit* replyFailSite() { return ULOG_SITE("replies of the common services: send failures"); }
#define REPLY_FAIL_LOG(conn, level, ...) \
  ULOG_LIMIT2((conn) ? &(conn)->logLimit : nullptr, replyFailSite(), (level), APP, __VA_ARGS__)

// The connection a reply goes on: the entity's first connection to the
// requester, or null (logged with the handler's failure text) when there is
// none or it is not connected.
CeConn* replyConn(CeEntity* entity, CeConn* conn, const char* failText, uint32_t* dest,
                  uint32_t failLevel = LOG_CRIT) {
  *dest = conn ? conn->remoteEntId : 0;
  CeConn* c = (entity && conn) ? entity->findConn(conn->remoteEntId) : nullptr;
  if (c == nullptr || c->state != CeCONNECTED) {
    REPLY_FAIL_LOG(conn, failLevel, failText, *dest);
    return nullptr;
  }
  return c;
}

uint32_t requestWord(const CeMsg* msg, int i) {
  uint32_t w = 0;
  if (msg->body != nullptr && msg->head.bodyLen >= static_cast<uint32_t>(4 * (i + 1)))
    std::memcpy(&w, msg->body + 4 * i, sizeof(w));
  return w;
}

void clearHead(CeMsgBuf* buf) { std::memset(&buf->head, 0, sizeof(buf->head)); }

}  // namespace

const char* cmUtilSwVersionText() { return kSwVersion; }
const char* cmUtilSwBuildStamp() { return kSwBuildStamp; }

void cmUtilProcHeartbeat(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  static const char* kFail = "[cmUtilProcHeartbeat] Send Fail Dest %x";
  if (msg == nullptr) return;
  uint32_t dest = 0;
  CeConn* c = replyConn(entity, conn, kFail, &dest);
  if (c == nullptr) return;
  uint32_t len = msg->head.bodyLen;
  // The reader takes a body as long as its buffer; the echo needs its
  // header beside it in the writer's and in the reply buffer: a heartbeat
  // whose echo would not fit is refused here, not tried.
  if (len > kCeMsgBufBodyLen || len > c->writeBuffLen - std::min(c->writeBuffLen, kCeMsgHeadLen)) {
    ULOG_LIMIT2(&conn->logLimit, ULOG_SITE("heartbeats refused: too long to echo"), LOG_MAJ, APP,
                "[cmUtilProcHeartbeat] heartbeat of bodyLen(%u) from %x refused: its echo is longer than the "
                "connection writes (%u bytes with its header)",
                len, dest, c->writeBuffLen);
    return;
  }
  static CeMsgBuf buf;
  clearHead(&buf);
  std::memset(buf.body, 0, len);
  buf.head.bodyLen = len;
  buf.head.msgId = msg->head.msgId;
  if (!c->send(&buf, 0)) REPLY_FAIL_LOG(conn, LOG_CRIT, kFail, dest);
}

void cmUtilProcRqLogLevel(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  static const char* kFail = "[cmUtilProcRqLogLevel] Send Fail Dest %x";
  if (msg == nullptr) return;
  uint32_t dest = 0;
  CeConn* c = replyConn(entity, conn, kFail, &dest);
  if (c == nullptr) return;
  static CeMsgBuf buf;
  clearHead(&buf);
  uint32_t words[3] = {requestWord(msg, 0), requestWord(msg, 1), logLev.load()};
  std::memcpy(buf.body, words, sizeof(words));
  buf.head.bodyLen = kCmLogLevelReplyLen;
  buf.head.msgId = OAMS_rsLogLevel;
  ULOG(LOG_INFO, APP, "[cmUtilProcRqLogLevel] Send (%d) Sucess Dest %x", static_cast<int>(words[2]), dest);
  if (!c->send(&buf, 0)) REPLY_FAIL_LOG(conn, LOG_CRIT, kFail, dest);
}

void cmUtilProcChgLogLev(CeMsg* msg, CeEntity*, CeConn*) {
  if (msg == nullptr) return;
  // The reader ends every body with a NUL; an empty body is an empty command.
  const char* text = (msg->body != nullptr && msg->head.bodyLen > 0) ? msg->body : "";
  uLogSet(text, nullptr);
}

void cmUtilProcSwVer(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  static const CmSwVerReply kRuntime = {kSwVersion,
                                        kSwBuildStamp,
                                        LOG_CRIT,
                                        LOG_CRIT,
                                        "[cmUtilProcSwVer] Send Fail Dest %x",
                                        LOG_INFO,
                                        "[cmUtilProcSwVer] Send (%s)(%s) Sucess Dest %x"};
  cmUtilReplySwVer(msg, entity, conn, kRuntime);
}

void cmUtilReplySwVer(CeMsg* msg, CeEntity* entity, CeConn* conn, const CmSwVerReply& how) {
  if (msg == nullptr) return;
  uint32_t dest = 0;
  CeConn* c = replyConn(entity, conn, how.failText, &dest, how.noConnLevel);
  if (c == nullptr) return;  // no connection to answer on: nothing was sent
  static CeMsgBuf buf;
  clearHead(&buf);
  std::memset(buf.body, 0, kCmSwVerReplyLen);
  uint32_t w0 = requestWord(msg, 0), w1 = requestWord(msg, 1);
  std::memcpy(buf.body, &w0, 4);
  std::memcpy(buf.body + 4, &w1, 4);
  const char* version = how.version ? how.version : "";
  const char* stamp = how.buildStamp ? how.buildStamp : "";
  std::snprintf(buf.body + 8, kCmSwVerTextLen, "%s", version);
  std::snprintf(buf.body + 8 + kCmSwVerTextLen, kCmSwVerTextLen, "%s", stamp);
  buf.head.bodyLen = kCmSwVerReplyLen;
  buf.head.msgId = OAMS_rsSwVer;
  // One line per request: the failure, or the success once the reply is
  // written or queued.
  if (!c->send(&buf, 0)) {
    REPLY_FAIL_LOG(conn, how.sendFailLevel, how.failText, dest);
    return;
  }
  ULOG(how.okLevel, APP, how.okText, version, stamp, dest);
}

// ---------------------------------------------------------------- fail file

int cmUtilSetFailBlkName(const char* blkName) {
  if (blkName == nullptr || *blkName == '\0') return 0;
  size_t n = std::strlen(blkName);
  if (n >= sizeof(gFailBlkName)) return 0;
  for (size_t i = 0; i < n; i++) {
    char ch = blkName[i];
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
              ch == '-';
    if (!ok) return 0;
  }
  std::memcpy(gFailBlkName, blkName, n + 1);
  return 1;
}

namespace {

// The block name of the file: the system map's once it is loaded, before
// that the one the program recorded. A name that could leave the fail
// directory is not used.
const char* failBlkName() {
  const char* n = SWC_myBlkName[0] != '\0' ? SWC_myBlkName : gFailBlkName;
  if (std::strchr(n, '/') != nullptr || std::strstr(n, "..") != nullptr) return gFailBlkName;
  return n;
}

// Writes text as the whole content of path through a temporary file in the
// same directory and a rename; a symbolic link at path is replaced, never
// followed. 1 written, 0 when the file cannot be made or written.
int writeWhole(const std::string& path, const std::string& text) {
  std::string buf = path + ".XXXXXX";
  int fd = mkostemp(&buf[0], O_CLOEXEC);
  if (fd < 0) return 0;
  fchmod(fd, 0644);
  size_t off = 0;
  bool ok = true;
  while (off < text.size()) {
    ssize_t w = write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(w);
  }
  // The content reaches the disk before the rename, the rename after it.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (!ok || rename(buf.c_str(), path.c_str()) != 0) {
    unlink(buf.c_str());
    return 0;
  }
  gwSyncParentDir(path);
  return 1;
}

}  // namespace

void cmUtilInitFailLog(const char* reason) {
  ULOG(LOG_MAJ, APP, "<cmUtilInitFailLog()> Start");
  const char* blk = failBlkName();
  char rel[128];
  std::snprintf(rel, sizeof(rel), "/GW/fail/%s_FAIL.log", blk);
  std::string path = gwPath(rel);
  std::string line = std::string("[") + blk + ".exe] ";
  if (reason == nullptr) {
    ULOG(LOG_CRIT, APP, "<cmUtilInitFailLog()> initFailStr Is String");
    line += "Unknown Fail Reason";
  } else {
    line += reason;
  }
  line += "\n";  // a whole line in every case
  if (!writeWhole(path, line)) {
    ULOG(LOG_MAJ, APP, "<cmUtilInitFailLog()> File[%s] Open error", path.c_str());
    return;
  }
  ULOG(LOG_MAJ, APP, "<cmUtilInitFailLog()> Finish");
}

int cmUtilClearFailLog(const char* reason) {
  if (reason == nullptr) return 0;
  const char* blk = failBlkName();
  char rel[128];
  std::snprintf(rel, sizeof(rel), "/GW/fail/%s_FAIL.log", blk);
  const std::string path = gwPath(rel);
  const std::string line = std::string("[") + blk + ".exe] " + reason + "\n";
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == line.size()) {
    text.resize(line.size());
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = read(fd, &text[off], text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    text.resize(off);
  }
  close(fd);
  if (text != line || unlink(path.c_str()) != 0) return 0;
  gwSyncParentDir(path);
  ULOG(LOG_MAJ, APP, "<cmUtilClearFailLog()> File[%s] removed: its failure has ended", path.c_str());
  return 1;
}

// Software upgrade: the request is checked first (protocol codes, servers,
// package path); a refused one is answered and changes nothing. An accepted
// one stops the system, downloads the package and its SHA-512 file from the
// private server or else the public one, checks and installs it, leaves the
// reboot marker, answers, applies the version rule and reboots. The SHA-512
// file comes from the same servers: it guards against damage in transit,
// while the sender check and verified https guard the source.
#include <glob.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/ULogPeerText.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "platform/GwPath.h"
#include "quorb/GwCmd.h"
#include "quorb/Quorb.h"
#include "quorb/QuorbRequest.h"
#include "quorb/QuorbState.h"

namespace {

const char kFn[] = "procUpgradeMessage";

struct Server {
  const char* label;  // "Private" or "Public"
  std::string addr;
  int port;
  int protocol;
  std::string user;
  std::string pass;
};

// Credentials by protocol code: none for tftp, the http pair for http(s),
// the ftp pair for ftp and sftp.
void takeCredentials(Server* s, const GwUpgradeRequest& r) {
  if (s->protocol == kGwProtoHttp || s->protocol == kGwProtoHttps) {
    s->user = QUORB_FIELD(r, HttpUser);
    s->pass = QUORB_FIELD(r, HttpPassword);
  } else if (s->protocol == kGwProtoFtp || s->protocol == kGwProtoSftp) {
    s->user = QUORB_FIELD(r, FtpUser);
    s->pass = QUORB_FIELD(r, FtpPassword);
  }
}

// A server is usable when its code is known and its fields pass the
// transfer checks.
// The request comes from another board as often as it is sent: each line
// has the limit of its site (unknown, refused), one for each server.
bool usable(const Server& s, const char* unknownText, ULogLimit* unknownSite, ULogLimit* refusedSite) {
  if (!quorbKnownProtocol(s.protocol)) {
    ULOG_LIMIT(unknownSite, LOG_WARN, APP, unknownText, kFn, s.protocol);
    return false;
  }
  std::string why = quorbServerRefusal(s.addr, s.port, s.user, s.pass);
  // Refused before anything on the board is stopped: a group or broadcast
  // address, a tftp server on this host, or a listener on this host of
  // another user (or none) would be refused by the download anyway.
  if (why.empty()) why = gwCheckServerHost(s.addr.c_str(), s.port, s.protocol);
  if (!why.empty()) {
    ULOG_LIMIT(refusedSite, LOG_WARN, APP, "[%s] %s server refused: %s", kFn, s.label, why.c_str());
    return false;
  }
  return true;
}

void sendFlag(int flag) {
  int32_t body = flag;
  if (!sendMsgtoBlk(QUORB_BLK_APMB, &body, sizeof(body), OAMS_nfGwUpgrade))
    ULOG(LOG_WARN, APP, "[%s] sendMsgtoBlk(PMB, &nfGwUpgrade) - fail", kFn);
}

void sendResponse(const GwUpgradeResponse& rsp) {
  ULOG(LOG_DEB0, APP, "[%s] Send Msg >> BoardType: %d, position: %d, Result: %d, errType: %d", kFn, rsp.BoardType,
       rsp.position, rsp.Result, rsp.errType);
  if (!sendMsgtoBlk(QUORB_BLK_ACFGB, &rsp, sizeof(rsp), OAMS_rsGwUpgrade))
    ULOG(LOG_WARN, APP, "[%s] sendMsgtoBlk(GCFGB, &GwUpgradeResponse:%d) - fail", kFn, rsp.Result);
}

int download(const Server& s, const std::string& path, const std::string& name) {
  return GwDownload(s.protocol, s.addr.c_str(), s.port, s.user.c_str(), s.pass.c_str(), path.c_str(), name.c_str());
}

// Removes the files a downgrade from V2 to V1 leaves behind: the log-level
// file and every file of the log folder.
void downgradeCleanup() {
  ::unlink(gwPath("/mnt/nand0/config/QD_LOG_LEVEL.ini").c_str());
  glob_t g;
  std::memset(&g, 0, sizeof(g));
  if (::glob(gwPath("/mnt/nand1/log/*").c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) ::unlink(g.gl_pathv[i]);
  globfree(&g);
}

void versionRule(const std::string& name) {
  const char* blank = std::strrchr(QuorbSwVersion, ' ');
  size_t dash = name.rfind('-');
  if (blank == nullptr || blank[1] == '\0' || dash == std::string::npos || dash + 1 >= name.size()) return;
  char binVer = blank[1], fileVer = name[dash + 1];
  ULOG(LOG_DEB0, APP, "[%s] binVer[%c] fileVer[%c]", kFn, binVer, fileVer);
  if (binVer == '2' && fileVer == '1') {
    ULOG(LOG_CRIT, APP, "[%s] The System was downgraded from V2.x to V1.x. So, the new files will be deleted !!!", kFn);
    downgradeCleanup();
  } else if (binVer == '1' && fileVer == '2') {
    ULOG(LOG_CRIT, APP, "[%s] The System was upgraded from V1.x to V2.x. So, the old files will be deleted !!!", kFn);
  }
}

// Download and check: errType 0, 1 (package or checksum file from neither
// server) or 5 (check failed).
int fetchAndCheck(const Server& priv, const Server& pub, const std::string& file, const std::string& name) {
  ULOG(LOG_INFO, APP, "[%s] GwDownload(%s) with Private (%d - %s:%d)", kFn, uLogPeerText(name).c_str(), priv.protocol,
       uLogPeerText(priv.addr).c_str(), priv.port);
  const Server* from = &priv;
  if (download(priv, file, name) == 0) {
    ULOG(LOG_INFO, APP, "[%s] GwDownload() with Private >> SUCCESS", kFn);
  } else {
    ULOG(LOG_WARN, APP, "[%s] GwDownload() with Private >> FAIL", kFn);
    ULOG(LOG_INFO, APP, "[%s] GwDownload(%s) with Public (%d - %s:%d)", kFn, uLogPeerText(name).c_str(), pub.protocol,
         uLogPeerText(pub.addr).c_str(), pub.port);
    from = &pub;
    if (download(pub, file, name) == 0) {
      ULOG(LOG_INFO, APP, "[%s] GwDownload() with Public >> SUCCESS", kFn);
    } else {
      ULOG(LOG_WARN, APP, "[%s] GwDownload() with Public >> FAIL", kFn);
      return kGwErrTypeTransfer;
    }
  }
  std::string shaPath = file.substr(0, file.size() - 3) + "sha";
  std::string shaName = shaPath.substr(shaPath.rfind('/') + 1);
  bool got = false;
  for (int attempt = 0; attempt < 2 && !got; attempt++) {
    const Server& s = *from;
    ULOG(LOG_INFO, APP, "[%s] GwDownload CheckSum(%s) with %s (%d - %s:%d)", kFn, uLogPeerText(shaName).c_str(),
         s.label, s.protocol, uLogPeerText(s.addr).c_str(), s.port);
    if (download(s, shaPath, shaName) == 0) {
      ULOG(LOG_INFO, APP, "[%s] GwDownload CheckSum() with %s >> SUCCESS", kFn, s.label);
      got = true;
    } else {
      ULOG(LOG_WARN, APP, "[%s] GwDownload CheckSum() with %s >> FAIL", kFn, s.label);
      from = from == &priv ? &pub : &priv;
    }
  }
  if (!got) {
    ULOG(LOG_INFO, APP, "[%s] GwCheck() >> SKIP", kFn);
    return kGwErrTypeTransfer;
  }
  int rc = GwCheck(name.c_str());
  if (rc != 0) {
    ULOG(LOG_WARN, APP, "[%s] GwCheck() >> FAIL", kFn);
    return rc;
  }
  ULOG(LOG_INFO, APP, "[%s] GwCheck() >> SUCCESS", kFn);
  return kGwErrTypeNone;
}

}  // namespace

void cb_rqGwUpgrade(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  CM_FUNC_TRACE();
  ULOG(LOG_DEB3, APP, "[cb_rqGwUpgrade] entity->entId=%d, conn->fd=%d", entity ? static_cast<int>(entity->entId) : 0,
       conn ? conn->fd : -1);
  GwUpgradeRequest req;
  if (quorbDirectRequest(msg, conn, &req, sizeof(req), "cb_rqGwUpgrade")) procUpgradeMessage(&req);
}

void cb_rqSubBoardUpgrade(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  CM_FUNC_TRACE();
  ULOG(LOG_DEB3, APP, "[cb_rqSubBoardUpgrade] entity->entId=%d, conn->fd=%d",
       entity ? static_cast<int>(entity->entId) : 0, conn ? conn->fd : -1);
  GwUpgradeRequest req;
  if (quorbDirectRequest(msg, conn, &req, sizeof(req), "cb_rqSubBoardUpgrade")) procUpgradeMessage(&req);
}

void procUpgradeMessage(const GwUpgradeRequest* request) {
  CM_FUNC_TRACE();
  if (request == nullptr) return;
  const GwUpgradeRequest& r = *request;
  Server priv{"Private", QUORB_FIELD(r, PrivateAddr), r.PrivatePort, r.PrivateProtocol, "", ""};
  Server pub{"Public", QUORB_FIELD(r, PublicAddr), r.PublicPort, r.PublicProtocol, "", ""};
  takeCredentials(&priv, r);
  takeCredentials(&pub, r);
  std::string file = QUORB_FIELD(r, File);
  ULOG(LOG_DEB0, APP, "[%s] Recv Msg >> BoardType: %d, Protocol: %d, Private: %s:%d, Public: %s:%d, File: [%s]", kFn,
       r.BoardType, r.PrivateProtocol, uLogPeerText(priv.addr).c_str(), priv.port, uLogPeerText(pub.addr).c_str(),
       pub.port, uLogPeerText(file).c_str());

  SendLongTimeProcToPlsmb(1);
  sendFlag(1);
  sendResponse(quorbResponse(2, kGwErrTypeNone, file));

  // The request is checked before anything on the board is stopped.
  int errType = kGwErrTypeNone;
  if (!usable(priv, "[%s] UNKNOWN PROTOCOL (%d)", ULOG_SITE("quorb upgrade requests: private protocol unknown"),
              ULOG_SITE("quorb upgrade requests: private server refused")))
    errType = kGwErrTypeProtocol;
  if (usable(pub, "[%s] UNKNOWN PUBLIC PROTOCOL (%d)", ULOG_SITE("quorb upgrade requests: public protocol unknown"),
             ULOG_SITE("quorb upgrade requests: public server refused")))
    errType = kGwErrTypeNone;
  size_t slash = file.rfind('/');
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string why;
  if (slash == std::string::npos) why = "no '/'";
  else if (name.size() < 3) why = "package name under three characters";
  else if ((why = gwCheckPath(file.c_str(), false)).empty())
    why = gwCheckTmpName(name.c_str(), false);
  if (!why.empty()) {
    ULOG_LIMIT(ULOG_SITE("quorb upgrade requests: file refused"), LOG_WARN, APP, "[%s] refused File: %s", kFn,
               why.c_str());
    errType = kGwErrTypeFile;
  }
  if (errType != kGwErrTypeNone) {
    sendResponse(quorbResponse(0, errType, file));
    sendFlag(0);
    SendLongTimeProcToPlsmb(0);
    ULOG_LIMIT(ULOG_SITE("quorb upgrade requests refused"), LOG_MAJ, APP,
               "[%s] BoardType=%d, position=%d >> UPGRADE FAIL (%s)", kFn, g_MySystemType, g_MyPosition,
               uLogPeerText(name).c_str());
    return;
  }

  ULOG(LOG_INFO, APP, "[%s] kill dhclient", kFn);
  GwCmdResult res;
  gwStatusRun({"pkill", "dhclient"}, GwLimit::Upgrade, &res);
  ULOG(LOG_INFO, APP, "[%s] stop process", kFn);
  gwStatusRun({gwPath("/GW/config/restart_system.sh"), "up"}, GwLimit::Upgrade, &res);

  errType = fetchAndCheck(priv, pub, file, name);
  if (errType == kGwErrTypeNone) {
    ULOG(LOG_INFO, APP, "[%s] GwUpgrade(%s)", kFn, uLogPeerText(name).c_str());
    int rc = GwUpgrade(name.c_str());
    if (rc == 0) {
      ULOG(LOG_INFO, APP, "[%s] GwUpgrade() >> SUCCESS", kFn);
    } else {
      ULOG(LOG_WARN, APP, "[%s] GwUpgrade() >> FAIL", kFn);
      errType = rc;
    }
  }
  if (!gwCreateTmpFile("need_reboot")) ULOG(LOG_MAJ, APP, "[%s] /tmp/need_reboot could not be made", kFn);

  sendResponse(quorbResponse(errType == kGwErrTypeNone ? 1 : 0, errType, file));
  sendFlag(0);
  SendLongTimeProcToPlsmb(0);
  if (errType == kGwErrTypeNone) {
    ULOG(LOG_INFO, APP, "[%s] BoardType=%d, position=%d >> UPGRADE SUCCESS (%s)", kFn, g_MySystemType, g_MyPosition,
         uLogPeerText(name).c_str());
    versionRule(name);
  } else {
    ULOG(LOG_MAJ, APP, "[%s] BoardType=%d, position=%d >> UPGRADE FAIL (%s)", kFn, g_MySystemType, g_MyPosition,
         uLogPeerText(name).c_str());
  }
  ULOG(LOG_INFO, APP, "[%s] GwReboot()", kFn);
  GWReboot();
}

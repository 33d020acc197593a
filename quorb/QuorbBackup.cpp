// Log backup: the /tmp logs packed into one gzip-compressed tar archive
// named after the board, uploaded to the private server or else the public
// one by ftp or sftp (a server named with tftp, http or https is reached by
// sftp on port 22), the start and the outcome reported to ACFGB.
#include <cstdio>
#include <string>

#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/ULogPeerText.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "program/IpcMsg.h"
#include "quorb/GwCmd.h"
#include "quorb/Quorb.h"
#include "quorb/QuorbRequest.h"
#include "quorb/QuorbState.h"

namespace {

const char kFn[] = "procLogBackupMessage";
constexpr int kSftpPort = 22;

// A failed send is logged and goes no further: the caller is not told, so the backup runs on even
// when ACFGB cannot be reached.
void sendResponse(const GwBackupResponse& rsp) {
  ULOG(LOG_DEB0, APP, "[%s] Send Msg >> BoardType: %d, position: %d, Result: %d, errType: %d", kFn, rsp.BoardType,
       rsp.position, rsp.Result, rsp.errType);
  if (!sendMsgtoBlk(QUORB_BLK_ACFGB, &rsp, sizeof(rsp), OAMS_rsLogBackup))
    ULOG(LOG_WARN, APP, "[%s] sendMsgtoBlk(GCFGB, &GwBackupResponse:%d) - fail", kFn, rsp.Result);
}

// The protocol and port an upload uses: ftp and sftp as asked, the others
// of the transfers by sftp on port 22. false for an unknown code. The
// request comes from another board as often as it is sent: each line has
// the limit of its site.
bool settle(int* protocol, int* port, const char* unsupported, const char* unknown, ULogLimit* unsupportedSite,
            ULogLimit* unknownSite) {
  // The port is replaced together with the protocol, since the requested one belonged to the other
  // protocol: http on 8080 leaves here as sftp on 22. Both arguments are changed in place, so the
  // upload and its log line show what is really used.
  if (*protocol == kGwProtoTftp || *protocol == kGwProtoHttp || *protocol == kGwProtoHttps) {
    ULOG_LIMIT(unsupportedSite, LOG_WARN, APP, unsupported, kFn, *protocol);
    *protocol = kGwProtoSftp;
    *port = kSftpPort;
    return true;
  }
  if (*protocol == kGwProtoFtp || *protocol == kGwProtoSftp) return true;
  ULOG_LIMIT(unknownSite, LOG_WARN, APP, unknown, kFn, *protocol);
  return false;
}

}  // namespace

// Builds the name from the prefix and a tag for the board type, and returns 1 when it fits. For a
// system type without a tag, or a name that does not fit, it returns 0 and leaves an empty string
// in out.
int quorbArchiveName(const char* prefix, int sysType, int position, char* out, size_t outLen) {
  int n = -1;
  switch (sysType) {
    case SYS_TYPE_NPU:
      n = std::snprintf(out, outLen, "%sNPU.tar.gz", prefix);
      break;
    case SYS_TYPE_GWU:
    case SYS_TYPE_NPU_ALL:
      n = std::snprintf(out, outLen, "%sGWU.tar.gz", prefix);
      break;
    case SYS_TYPE_ECU:
      // An ECU's position carries an offset of 4 from quorbPositionOf, taken off again here: board
      // position 3 is held as 7 and gives E03.
      n = std::snprintf(out, outLen, "%sE%02d.tar.gz", prefix, position - 4);
      break;
    case SYS_TYPE_PRU1:
    case SYS_TYPE_PRU2:
    case SYS_TYPE_VPU:
    case SYS_TYPE_VPU2:
      n = std::snprintf(out, outLen, "%sS%02d.tar.gz", prefix, position);
      break;
    default:
      break;
  }
  // snprintf returns the length the full name would have had, so a value of outLen or more means
  // it was cut. A cut name is emptied rather than used. With n still -1, the system type had no
  // case above.
  if (n < 0 || static_cast<size_t>(n) >= outLen) {
    if (outLen) out[0] = '\0';
    return 0;
  }
  return 1;
}

// Entry for a request sent directly by the own ACFGB. A request relayed from another board comes
// through cb_rqIPCMsgRelay instead, and both end in procLogBackupMessage.
void cb_rqLogBackup(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  CM_FUNC_TRACE();
  ULOG(LOG_DEB3, APP, "[cb_rqLogBackup] entity->entId=%d, conn->fd=%d", entity ? static_cast<int>(entity->entId) : 0,
       conn ? conn->fd : -1);
  GwBackupRequest req;
  if (quorbDirectRequest(msg, conn, &req, sizeof(req), "cb_rqLogBackup")) procLogBackupMessage(&req);
}

// Runs the whole backup before it returns: start response, archive, upload, final response. A
// failing step sets errType, which makes the later steps drop out, so the final response and the
// closing notice to APMB are reached on failure too.
void procLogBackupMessage(const GwBackupRequest* request) {
  CM_FUNC_TRACE();
  if (request == nullptr) return;
  const GwBackupRequest& r = *request;
  std::string privAddr = QUORB_FIELD(r, PrivateAddr), pubAddr = QUORB_FIELD(r, PublicAddr);
  std::string user = QUORB_FIELD(r, User), pass = QUORB_FIELD(r, Password), file = QUORB_FIELD(r, File);
  ULOG(LOG_DEB0, APP, "[%s] Recv Msg >> Protocol: %d, Server: %s:%d\n\tFile: %s", kFn, r.PrivateProtocol,
       uLogPeerText(privAddr).c_str(), r.PrivatePort, uLogPeerText(file).c_str());
  // Paired with the call with 0 near the end. There is no return between the two, and an early
  // exit added there would have to send the 0 itself.
  SendLongTimeProcToPlsmb(1);

  // A File without '/' is a prefix alone: the archive goes to the login folder.
  size_t slash = file.rfind('/');
  // The slash stays with the folder, so dir and archive can simply be joined. On a GWU,
  // "logs/a/site1_" gives dir "logs/a/", prefix "site1_" and the path "logs/a/site1_GWU.tar.gz". A
  // File ending in '/' leaves an empty prefix and the archive is plain "GWU.tar.gz".
  std::string dir = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
  std::string prefix = slash == std::string::npos ? file : file.substr(slash + 1);
  char archive[160];
  bool named = quorbArchiveName(prefix.c_str(), g_MySystemType, g_MyPosition, archive, sizeof(archive)) == 1;
  std::string path = dir + (named ? archive : "");
  // Result 2 reports the start, before the slow work; the final response carries 1 for success or
  // 0 for failure. Without an archive name the path is the folder alone.
  sendResponse(quorbResponse(2, kGwErrTypeNone, path));

  int errType = kGwErrTypeNone;
  if (!named) {
    ULOG(LOG_WARN, APP, "[%s] no archive name for system type %d", kFn, g_MySystemType);
    errType = kGwErrTypeInstall;
  } else {
    ULOG(LOG_INFO, APP, "[%s] GwCompress(%s)", kFn, uLogPeerText(archive).c_str());
    int rc = GwCompress(archive);
    if (rc == 0) {
      ULOG(LOG_INFO, APP, "[%s] GwCompress() >> SUCCESS", kFn);
    } else {
      ULOG(LOG_WARN, APP, "[%s] GwCompress() >> FAIL", kFn);
      errType = rc;
    }
  }
  // Working copies, because settle may rewrite protocol and port while the request itself is
  // const.
  int privProto = r.PrivateProtocol, privPort = r.PrivatePort;
  int pubProto = r.PublicProtocol, pubPort = r.PublicPort;
  if (errType == kGwErrTypeNone) {
    // One known protocol is enough to go on. The public check runs whatever the private one gave
    // and clears its error, so kGwErrTypeProtocol remains only when both codes are unknown.
    if (!settle(&privProto, &privPort, "[%s] UNSUPPORTED PROTOCOL (%d)", "[%s] UNKNOWN PROTOCOL (%d)",
                ULOG_SITE("quorb log backup requests: private protocol unsupported"),
                ULOG_SITE("quorb log backup requests: private protocol unknown")))
      errType = kGwErrTypeProtocol;
    if (settle(&pubProto, &pubPort, "[%s] UNSUPPORTED PUBLIC PROTOCOL (%d)", "[%s] UNKNOWN PUBLIC PROTOCOL (%d)",
               ULOG_SITE("quorb log backup requests: public protocol unsupported"),
               ULOG_SITE("quorb log backup requests: public protocol unknown")))
      errType = kGwErrTypeNone;
  }
  if (errType == kGwErrTypeNone) {
    ULOG(LOG_INFO, APP, "[%s] GwUpload(%s) with Private (%d - %s:%d)", kFn, uLogPeerText(archive).c_str(), privProto,
         uLogPeerText(privAddr).c_str(), privPort);
    errType = GwUpload(privProto, privAddr.c_str(), privPort, user.c_str(), pass.c_str(), dir.c_str(), archive);
    if (errType == 0) {
      ULOG(LOG_INFO, APP, "[%s] GwUpload() with Private >> SUCCESS", kFn);
    } else {
      ULOG(LOG_WARN, APP, "[%s] GwUpload() with Private >> FAIL", kFn);
      ULOG(LOG_INFO, APP, "[%s] GwUpload(%s) with Public (%d - %s:%d)", kFn, uLogPeerText(archive).c_str(), pubProto,
           uLogPeerText(pubAddr).c_str(), pubPort);
      // The public result replaces the private one, so after two failures the response carries the
      // public server's error code. Credentials, folder and archive are the same for both servers.
      errType = GwUpload(pubProto, pubAddr.c_str(), pubPort, user.c_str(), pass.c_str(), dir.c_str(), archive);
      if (errType == 0)
        ULOG(LOG_INFO, APP, "[%s] GwUpload() with Public >> SUCCESS", kFn);
      else
        ULOG(LOG_WARN, APP, "[%s] GwUpload() with Public >> FAIL", kFn);
    }
  }
  sendResponse(quorbResponse(errType == kGwErrTypeNone ? 1 : 0, errType, path));
  SendLongTimeProcToPlsmb(0);
  if (errType == kGwErrTypeNone)
    ULOG(LOG_INFO, APP, "[%s] position=%d >> LOG BACKUP SUCCESS (%s)", kFn, g_MyPosition,
         uLogPeerText(named ? archive : "").c_str());
  else
    ULOG_LIMIT(ULOG_SITE("quorb log backups failed"), LOG_MAJ, APP, "[%s] position=%d >> LOG BACKUP FAIL (%s)", kFn,
               g_MyPosition, uLogPeerText(named ? archive : "").c_str());
}

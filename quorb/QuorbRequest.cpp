/*
 * Turns raw request bytes into checked values and builds the reply record for the upgrade and
 * backup handlers. A direct request passes the sender and length checks before it is copied out,
 * its text fields are then read within their bounds, and the reply takes the board's identity from
 * the process-wide state.
 */
#include "quorb/QuorbRequest.h"

#include <cstring>

#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "messaging/CeConn.h"
#include "messaging/CeMsg.h"
#include "quorb/GwCmd.h"
#include "quorb/Quorb.h"
#include "quorb/QuorbState.h"

std::string quorbField(const char* field, size_t n) {
  if (n == 0) return std::string();
  // The last byte is left out of the search, so a 4-byte field holding "abcd" without a NUL yields
  // "abc".
  const void* nul = std::memchr(field, '\0', n - 1);
  size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : n - 1;
  return std::string(field, len);
}

GwUpgradeResponse quorbResponse(int result, int errType, const std::string& file) {
  GwUpgradeResponse r;
  std::memset(&r, 0, sizeof(r));
  r.BoardType = g_MySystemType;
  r.position = g_MyPosition;
  r.errType = errType;
  r.Result = static_cast<uint8_t>(result);
  // The copy stops one byte short of the field, so the zero from memset ends the text.
  std::memcpy(r.File, file.data(), file.size() < sizeof(r.File) - 1 ? file.size() : sizeof(r.File) - 1);
  return r;
}

int quorbDirectRequest(const CeMsg* msg, CeConn* conn, void* out, size_t len, const char* fn) {
  if (msg == nullptr) {
    ULOG(LOG_MAJ, APP, "[%s] msg is NULL", fn);
    return 0;
  }
  if (!quorbFromCfgb(conn, fn)) return 0;
  // A longer body is accepted and its excess ignored; on refusal out stays untouched.
  if (msg->body == nullptr || msg->head.bodyLen < len) {
    if (quorbRefusalLogged(conn, ULOG_SITE("quorb request refusals: length")))
      ULOG(LOG_MAJ, APP, "[%s] body too short (%u of %u bytes), dropped", fn, msg->head.bodyLen,
           static_cast<unsigned>(len));
    return 0;
  }
  std::memcpy(out, msg->body, len);
  return 1;
}

int quorbKnownProtocol(int protocol) { return protocol >= kGwProtoTftp && protocol <= kGwProtoSftp; }

std::string quorbServerRefusal(const std::string& addr, int port, const std::string& user, const std::string& pass) {
  std::string why = gwCheckAddress(addr.c_str());
  if (why.empty()) why = gwCheckPort(port);
  if (why.empty()) why = gwCheckUser(user.c_str());
  if (why.empty()) why = gwCheckPassword(pass.c_str());
  return why;
}

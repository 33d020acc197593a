// Messages the line process receives from the local blocks: line messages
// (TOLV_rqMsg, and relayed ones) and DSP replies.
#include "control/TolvMain.h"
#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "messaging/CeMsg.h"

void cb_rqTOLVMsgRx(CeMsg* msg, CeEntity*, CeConn*) {
  if (msg == nullptr) {
    ULOG(LOG_DEB2, APP, "%s No message received.", "cb_rqTOLVMsgRx");
    return;
  }
  cb_rqTOLVMsg(reinterpret_cast<const uint8_t*>(msg->body), msg->body ? msg->head.bodyLen : 0);
}

// No line service is attached yet: a line message is traced and dropped.
void cb_rqTOLVMsg(const uint8_t*, uint32_t len) {
  ULOG(LOG_DEB2, APP, "[cb_rqTOLVMsg] line message (%u bytes) dropped: no line service", len);
}

// No DSP service is attached yet: a DSP reply is traced and dropped.
void cb_APISMsgRx(CeMsg* msg, CeEntity*, CeConn*) {
  if (msg == nullptr) {
    ULOG(LOG_DEB2, APP, "%s DSP No message received.", "cb_APISMsgRx");
    return;
  }
  ULOG(LOG_DEB2, APP, "[cb_APISMsgRx] DSP record (%u bytes) dropped: no DSP service", msg->head.bodyLen);
}

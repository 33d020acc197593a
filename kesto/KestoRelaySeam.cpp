// Stand-ins for the relay until it is built: the handlers of a local
// block's IPCS_rqMsgRelay and of the OAM messages the NPU forwards, and the
// test mode's re-read of /tmp/PLOVEX.ini, and the delivery of frames
// received on a link that are not link control. The handlers drop the message
// with one line; the re-read keeps every rate at 0. The relay replaces this
// file with the same four functions.
#include "Kesto.h"
#include "log/ULog.h"

void cb_rqIPCMsgRelay(CeMsg* msg, CeEntity*, CeConn*) {
  ULOG(LOG_WARN, APP, "[%s] relay not available: msg_id=0x%08x dropped", "cb_rqIPCMsgRelay",
       msg ? msg->head.msgId : 0u);
}

void sendToSubBoard(CeMsg* msg, CeEntity*, CeConn*) {
  ULOG(LOG_WARN, APP, "[%s] relay not available: msg_id=0x%08x dropped", "sendToSubBoard",
       msg ? msg->head.msgId : 0u);
}

int cbCheckPlovexIni(int, void*, int) { return 1; }

int kestoUtilRouteRxMsg(linkInfo* link, KestoMsg* msg, int, SkTCPConn*) {
  ULOG(LOG_WARN, APP, "[%s] relay not available: link_num=%d, msg_id=0x%08x dropped", "kestoUtilProcKestLinkRxMsg",
       link ? link->link_num : -1, msg ? msg->head.msg_id : 0u);
  return 0;
}

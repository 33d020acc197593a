// Stand-ins for the inter-board transport until it is built: the TCP
// entity (kestoTcpInit), the setup timer's connect rules, the hard close of
// a link's connection and the heartbeat. They open nothing and send
// nothing, so no link comes up; each leaves one debug line. The transport
// replaces this file with the same four functions.
#include "Kesto.h"
#include "log/ULog.h"

int kestoTcpInit() {
  ULOG(LOG_DEB0, APP, "[%s] inter-board links are not available in this build", "kestoTcpInit");
  return 1;
}

int kestoTcpConnect(linkInfo* link) {
  ULOG(LOG_DEB3, APP, "[%s] link_num=%d: no transport", "kestoTcpConnect", link ? link->link_num : -1);
  return 1;
}

int kestoTcpDisconnect(linkInfo* link) {
  ULOG(LOG_WARN, APP, "[%s] linkInfo=%p, linkInfo->tcp_conn=%p", "kestoTcpDisconnect", static_cast<void*>(link),
       link ? static_cast<void*>(link->tcp_conn) : nullptr);
  return 1;
}

int kestoUtilSendHeartbeatToPeerNode(linkInfo* link) {
  ULOG(LOG_DEB3, APP, "[%s] link_num=%d: no transport", "kestoUtilSendHeartbeatToPeerNode",
       link ? link->link_num : -1);
  return 0;
}

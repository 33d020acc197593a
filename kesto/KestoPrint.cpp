// Printouts of the configuration and of the link table (SIGUSR1 and the
// print cycle).
#include "Kesto.h"
#include "log/ULog.h"

namespace {

const char* const kEqLine = "===============================================================";
const char* const kDashLine = "---------------------------------------------------------------";

// Shared body of both link printouts: it walks the whole g_KestLinkInfo array and only reads it,
// so the title is what tells the callers apart in the log.
void printLinkTable(const char* title) {
  const uint32_t lev = LOG_DEB0;
  // Leaves before the loop when the level is off, so no record is visited and no descriptor looked
  // up.
  if (!uLogOn(lev, APP)) return;
  ULOG(lev, APP, "%s", kEqLine);
  ULOG(lev, APP, " [%s] g_KestLinkInfo(%p)", title, static_cast<void*>(g_KestLinkInfo));
  for (const linkInfo& r : g_KestLinkInfo) {
    ULOG(lev, APP, "%s", kDashLine);
    ULOG(lev, APP, " index               : %d", r.link_num);
    ULOG(lev, APP, " connected           : %d", r.connected);
    // While connected equals KEST_LINK_UP, relayed frames go out on tcp_conn; in any other state
    // they take tcp_conn_fo.
    ULOG(lev, APP, " tcp_conn(fd)        : %p(%d)", static_cast<void*>(r.tcp_conn), kestoConnFd(r.tcp_conn));
    ULOG(lev, APP, " tcp_conn_fo(fd)     : %p(%d)", static_cast<void*>(r.tcp_conn_fo), kestoConnFd(r.tcp_conn_fo));
    // Connect attempts still to be skipped: with 3 here, the next three kestoTcpConnect calls that
    // reach the countdown only lower it, and the fourth requests the connection.
    ULOG(lev, APP, " init_dead           : %d", r.init_dead);
    for (int i = 0; i < KEST_TIMER_IDX_MAX; i++) ULOG(lev, APP, " timer_id[%d]        : %d", i, r.timer_id[i]);
    // Counts frames that failed to go out too, since the number is used up before the write.
    ULOG(lev, APP, " seq_tx              : %d", static_cast<int>(r.seq_tx));
    ULOG(lev, APP, " seq_rx              : %d", static_cast<int>(r.seq_rx));
    ULOG(lev, APP, " seq_rx_old          : %d", static_cast<int>(r.seq_rx_old));
    ULOG(lev, APP, " seq_rx_check        : %d", static_cast<int>(r.seq_rx_check));
    ULOG(lev, APP, " seq_rx_fail_cnt     : %d", static_cast<int>(r.seq_rx_fail_cnt));
    ULOG(lev, APP, " fd                  : %d", r.fd);
  }
  ULOG(lev, APP, "%s", kEqLine);
}

}  // namespace

void kestoUtilPrintKestConfig() {
  const uint32_t lev = LOG_INFO;
  if (!uLogOn(lev, APP)) return;
  const KestConfig& c = g_KestConfig;
  ULOG(lev, APP, "%s", kEqLine);
  ULOG(lev, APP, " [%s] g_KestConfig(%p)", "kestoUtilPrintKestConfig", static_cast<const void*>(&g_KestConfig));
  ULOG(lev, APP, "%s", kDashLine);
  ULOG(lev, APP, " LINK->LINK_KEEP_ALIVE        : %d", c.LINK_KEEP_ALIVE);
  ULOG(lev, APP, " LINK->LINK_WARN_TIME         : %d", static_cast<int>(c.LINK_WARN_TIME));
  ULOG(lev, APP, " LINK->LINK_DEAD_TIME         : %d", static_cast<int>(c.LINK_DEAD_TIME));
  ULOG(lev, APP, " LINK->LINK_INIT_DEAD         : %d", c.LINK_INIT_DEAD);
  // kestoTcpInit replaces a value below 1 with the default, so a later printout shows the
  // replacement.
  ULOG(lev, APP, " LINK->LINK_INIT_TOUT         : %d", c.LINK_INIT_TOUT);
  ULOG(lev, APP, "%s", kEqLine);
}

void kestoUtilPrintKestLinkInfo() { printLinkTable("kestoUtilPrintKestLinkInfo"); }

// Prints nothing on a board other than the NPU.
void kestoUtilPrintKestNPULinkInfo() {
  if (kestoIsNpu()) printLinkTable("kestoUtilPrintKestNPULinkInfo");
}

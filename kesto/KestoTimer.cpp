// The link timers on g_KestTm: three slots per link (setup, init time-out,
// link check) and the print cycle. A per-link timer carries its link number
// as a 4-byte message; the callback looks the record up by that number.
#include <cstring>

#include "Kesto.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "transport/SkTCP.h"

KestoLinkActions g_KestLinkActions = {kestoTcpConnect, kestoTcpDisconnect, kestoUtilSendHeartbeatToPeerNode};

namespace {

bool badIdx(int idx) { return idx < 0 || idx >= KEST_TIMER_IDX_MAX; }

// The record a timer message names, null when it names none.
linkInfo* recordOf(const void* msg, int msgSize) {
  if (msg == nullptr || msgSize < static_cast<int>(sizeof(int32_t))) return nullptr;
  int32_t num;
  std::memcpy(&num, msg, sizeof(num));
  if (num < 0 || num >= KEST_MAX_LINK) return nullptr;
  return &g_KestLinkInfo[num];
}

// Heartbeat and supervision of an up link, once a second. A peer that
// binds links and falls silent, again and again, decides how often the
// warning and the cut are logged: each goes through the limit of its kind
// of the link's connection and its site's, which the board's own whole
// link table going silent at once stays within.
void linkCheck(linkInfo* link) {
  const char* fn = "kestoTimerCallback";
  const int checkId = link->timer_id[KEST_TIMER_IDX_LINK_CHECK];
  if (g_KestLinkActions.heartbeat) g_KestLinkActions.heartbeat(link);
  // A failed heartbeat write takes the link down and cancels this timer:
  // the record is then no longer this tick's.
  if (link->timer_id[KEST_TIMER_IDX_LINK_CHECK] != checkId) return;
  ULogLimitSet* limit = link->tcp_conn ? &link->tcp_conn->mLogLimit : nullptr;
  if (link->seq_rx != link->seq_rx_check) {
    link->seq_rx_check = link->seq_rx;
    link->seq_rx_fail_cnt = 0;
    return;
  }
  if (link->seq_rx_fail_cnt >= g_KestConfig.LINK_WARN_TIME)
    ULOG_LIMIT2(limit, ULOG_SITE("kesto link supervision: silent links"), LOG_WARN, APP,
                "[%s] RX OAMS_rqHeartbeat - warn : link_num=%d, seq_rx=%u, seq_rx_fail_cnt=%d, warn_time=%d", fn,
                link->link_num, link->seq_rx, static_cast<int>(link->seq_rx_fail_cnt),
                static_cast<int>(g_KestConfig.LINK_WARN_TIME));
  const bool dead = link->seq_rx_fail_cnt >= g_KestConfig.LINK_DEAD_TIME;
  link->seq_rx_fail_cnt++;
  if (!dead) return;
  ULOG_LIMIT2(limit, ULOG_SITE("kesto link supervision: dead links cut"), LOG_MAJ, APP,
              "[%s] RX OAMS_rqHeartbeat - error : link_num=%d, seq_rx=%u, seq_rx_fail_cnt=%d, dead_time=%d", fn,
              link->link_num, link->seq_rx, static_cast<int>(link->seq_rx_fail_cnt),
              static_cast<int>(g_KestConfig.LINK_DEAD_TIME));
  if (g_KestLinkActions.disconnect) g_KestLinkActions.disconnect(link);
}

}  // namespace

int kestoTimerInit(linkInfo* link) {
  if (link == nullptr) return 1;
  for (int i = 0; i < KEST_TIMER_IDX_MAX; i++) link->timer_id[i] = -1;
  return 1;
}

int kestoTimerInit() {
  for (auto& link : g_KestLinkInfo) kestoTimerInit(&link);
  int id = skTmCycle(g_KestTm, g_KestConfig.KEST_PRINT_STAT_INT, SK_TM_SEC, 0, 0, KEST_GTIMER_IDX_PRINT_STAT, nullptr,
                     0, kestoTimerCallbackPrintStat);
  if (id < 0) {
    ULOG(LOG_MAJ, APP, "[%s] skTmCycle(KEST_GTIMER_IDX_PRINT_STAT) - error", "kestoTimerInit");
    return 0;
  }
  return 1;
}

int kestoTimerStart(linkInfo* link, int idx, int seconds) {
  const char* fn = "kestoTimerStart";
  if (link == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo == NULL", fn);
    return -1;
  }
  ULOG(LOG_DEB2, APP, "[%s] link_num=%d, idx=%d, val=%d", fn, link->link_num, idx, seconds);
  if (badIdx(idx)) {
    ULOG(LOG_MAJ, APP, "[%s] idx(%d) error", fn, idx);
    return -1;
  }
  if (link->timer_id[idx] > 0) kestoTimerCancel(link, idx);
  const int32_t num = link->link_num;
  if (idx == KEST_TIMER_IDX_LINK_INIT) {
    // The NPU waits for a link-init only on its own link to the CMU.
    if (!kestoIsNpu() || link->link_num == KEST_LINK_CMU)
      link->timer_id[idx] = skTmStart(g_KestTm, seconds, SK_TM_SEC, idx, &num, sizeof(num), kestoTimerCallback);
  } else {
    link->timer_id[idx] = skTmCycle(g_KestTm, seconds, SK_TM_SEC, 0, 0, idx, &num, sizeof(num), kestoTimerCallback);
  }
  return link->timer_id[idx];
}

int kestoTimerCancel(linkInfo* link, int idx) {
  const char* fn = "kestoTimerCancel";
  if (link == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo == NULL", fn);
    return -1;
  }
  ULOG(LOG_DEB2, APP, "[%s] link_num=%d, idx=%d", fn, link->link_num, idx);
  if (badIdx(idx)) {
    ULOG(LOG_MAJ, APP, "[%s] idx(%d) error", fn, idx);
    return -1;
  }
  int rc = skTmCancel(g_KestTm, static_cast<unsigned>(link->timer_id[idx]));
  link->timer_id[idx] = -1;
  return rc;
}

int kestoTimerCancelAll(linkInfo* link, int keepSetup) {
  const char* fn = "kestoTimerCancelAll";
  if (link == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo == NULL", fn);
    return 0;
  }
  ULOG(LOG_DEB2, APP, "[%s] link_num=%d", fn, link->link_num);
  for (int idx = keepSetup ? KEST_TIMER_IDX_LINK_INIT : 0; idx < KEST_TIMER_IDX_MAX; idx++) {
    if (link->timer_id[idx] > 0) skTmCancel(g_KestTm, static_cast<unsigned>(link->timer_id[idx]));
    link->timer_id[idx] = -1;
  }
  return 1;
}

int kestoTimerCallback(int idx, void* msg, int msgSize) {
  linkInfo* link = recordOf(msg, msgSize);
  if (link == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo == NULL", "kestoTimerCallback");
    return 0;
  }
  switch (idx) {
    case KEST_TIMER_IDX_LINK_SETUP:
      if (g_KestLinkActions.connect) g_KestLinkActions.connect(link);
      break;
    case KEST_TIMER_IDX_LINK_INIT:
      // A one-shot ends with this run: its id is free for the next timer
      // of the table, so the slot must not keep it.
      link->timer_id[KEST_TIMER_IDX_LINK_INIT] = -1;
      if (g_KestLinkActions.disconnect) g_KestLinkActions.disconnect(link);
      break;
    case KEST_TIMER_IDX_LINK_CHECK:
      linkCheck(link);
      break;
    default:
      break;
  }
  return 1;
}

int kestoTimerCallbackPrintStat(int, void*, int) {
  kestoUtilPrintKestNPULinkInfo();
  return 1;
}

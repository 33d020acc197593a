// Kesto's process-wide data: the link table, IPC_CONFIG.ini, the block and
// entity ids of the relay's translation, and the test mode's generator.
#include <cstring>
#include <string>

#include "Kesto.h"
#include "log/CmFuncTrace.h"
#include "log/UCfg.h"
#include "log/ULog.h"
#include "messaging/CmUtil.h"
#include "platform/GwPath.h"
#include "transport/SkTCP.h"

// Fills the state the rest of the process works from: timing settings, link records, and the ids
// used to translate between gateway-level and local blocks. kestoDataInit runs the steps in order:
// settings, link table, then id lookups. The table's defaults depend on the board role, so
// g_MySystemType has to be set before it runs. After start-up, a link loss resets one record
// through kestoLinkInfoInit, while the small helpers read sockets or adjust failover state.
linkInfo g_KestLinkInfo[KEST_MAX_LINK];
KestConfig g_KestConfig;
int32_t g_KestNkestoBlkId = 0;
int32_t g_KestGwBlkId[4] = {};
uint32_t g_KestLocalEntId[4] = {};
uint32_t g_KestGwEntOf[4] = {};
uint32_t g_KestGwEntId[5] = {};
uint32_t g_KestRandSeed = 0;
int32_t g_MySystemType = 0;
int32_t g_MyLinkType = 0;

int kestoIsNpu() { return ipcIsNpuType(g_MySystemType); }

namespace {

constexpr const char* kIpcConfigPath = "/GW/config/IPC_CONFIG.ini";
constexpr const char* kCfgDelims = " \t";

// Drops the instance byte and the system byte: 0x06040100 gives 0x0401, or 1025. An id of 0 stays
// 0, so a block missing from the map remains recognisable.
int32_t blkIdOf(uint32_t entId) { return static_cast<int32_t>((entId >> 8) & 0xFFFF); }

// One key of IPC_CONFIG.ini: the value read, else the default.
int readKey(const std::string& path, const char* section, const char* key, int def, const char* line) {
  // The default is assigned again on failure, so the result doesn't depend on what the failed read
  // left in v. The line argument is a format string and must take the function name, then an int.
  int v = def;
  if (!uCfgGetInt(path.c_str(), section, key, &v, kCfgDelims)) v = def;
  ULOG(LOG_DEB0, APP, line, "kestoUtilReadConfig", v);
  return v;
}

}  // namespace

int kestoConnFd(const SkTCPConn* conn) { return conn ? conn->mFd : -1; }

int kestoUtilReadConfig() {
  CM_FUNC_TRACE(LOG_INFO);
  const std::string path = gwPath(kIpcConfigPath);
  KestConfig& c = g_KestConfig;
  c.LINK_KEEP_ALIVE = readKey(path, "LINK", "LINK_KEEP_ALIVE", 1, "[%s] LINK->LINK_KEEP_ALIVE        : %d");
  // The cast wraps a negative setting instead of rejecting it: -1 becomes 4294967295 ticks. The
  // same holds for LINK_DEAD_TIME.
  c.LINK_WARN_TIME = static_cast<uint32_t>(
      readKey(path, "LINK", "LINK_WARN_TIME", 15, "[%s] LINK->LINK_WARN_TIME         : %d"));
  c.LINK_DEAD_TIME = static_cast<uint32_t>(
      readKey(path, "LINK", "LINK_DEAD_TIME", 30, "[%s] LINK->LINK_DEAD_TIME         : %d"));
  c.LINK_INIT_DEAD = readKey(path, "LINK", "LINK_INIT_DEAD", 10, "[%s] LINK->LINK_INIT_DEAD         : %d");
  c.LINK_INIT_TOUT = readKey(path, "LINK", "LINK_INIT_TOUT", 3, "[%s] LINK->LINK_INIT_TOUT         : %d");
  c.KEST_PRINT_STAT_INT =
      readKey(path, "KEST", "KEST_PRINT_STAT_INT", 1800, "[%s] KEST->KEST_PRINT_STAT_INT    : %d");
  return 1;
}

int kestoLinkInfoInit(linkInfo* record) {
  CM_FUNC_TRACE(LOG_INFO);
  const int npu = kestoIsNpu();
  // The null form overwrites connection pointers and timer ids without closing or cancelling
  // anything, so it belongs at start-up, before links are in use.
  if (record == nullptr) {
    for (int i = 0; i < KEST_MAX_LINK; i++) {
      linkInfo& r = g_KestLinkInfo[i];
      r.link_num = i;
      r.systemType = npu ? (i == KEST_LINK_CMU ? SYS_TYPE_CMU : -1) : g_MySystemType;
      r.tcp_conn = nullptr;
      r.tcp_conn_fo = nullptr;
      r.init_dead = 0;
      r.told_up = 0;
      kestoTimerInit(&r);
      r.fd = -1;
      // Recurses once per record for the shared counters; link_num must already be set, because
      // the starting seq_tx depends on it.
      kestoLinkInfoInit(&r);
    }
    return 1;
  }
  // A single-record reset leaves tcp_conn, fd, the timers, init_dead and told_up alone; the caller
  // deals with those.
  record->connected = KEST_LINK_NO_CONN;
  // On the NPU link 3 starts at 0 and link 12 at 1000; on a sub-board every record starts at 1000.
  record->seq_tx = (!npu || record->link_num == KEST_LINK_CMU) ? KEST_SEQ_TX_START : 0;
  record->seq_rx = 0;
  record->seq_rx_old = 0;
  record->seq_rx_check = 0;
  record->seq_rx_fail_cnt = 0;
  ULOG(LOG_DEB0, APP, "[%s] link_num=%d, systemType=%d - init", "kestoLinkInfoInit", record->link_num,
       record->systemType);
  return 1;
}

int kestoDataInit() {
  CM_FUNC_TRACE(LOG_INFO);
  if (!kestoUtilReadConfig()) return 0;
  if (!kestoLinkInfoInit(nullptr)) return 0;
  const char* fn = "kestoDataInit";
  ULOG(LOG_INFO, APP, "[%s] Block ID >> VYQMB [%d], MCSMB [%d], EXTMB [%d] ", fn,
       static_cast<int>(cmUtilGetBlkEntID("VYQMB", 0)), static_cast<int>(cmUtilGetBlkEntID("MCSMB", 0)),
       static_cast<int>(cmUtilGetBlkEntID("EXTMB", 0)));

  g_KestNkestoBlkId = blkIdOf(cmUtilGetBlkEntID("NKESTO", 0));
  ULOG(LOG_INFO, APP, "[%s] Block ID >> NKESTO [%d]", fn, g_KestNkestoBlkId);

  static const char* const kGw[4] = {"CFGB", "SIPB", "CALLB", "GPMB"};
  static const char* const kLocal[4] = {"ACFGB", "ASIPB", "ACALLB", "APMB"};
  // Index k pairs a gateway block with its local counterpart across all three arrays, so both name
  // lists must keep the same order.
  for (int k = 0; k < 4; k++) {
    g_KestGwEntOf[k] = cmUtilGetBlkEntID(kGw[k], 0);
    g_KestGwBlkId[k] = blkIdOf(g_KestGwEntOf[k]);
    g_KestLocalEntId[k] = cmUtilGetBlkEntID(kLocal[k], 0);
  }
  ULOG(LOG_INFO, APP, "[%s] Block ID -> Entity ID >> CFGB [%d] -> [%d], SIPB [%d] -> [%d], CALLB [%d] -> [%d]", fn,
       g_KestGwBlkId[0], static_cast<int>(g_KestLocalEntId[0]), g_KestGwBlkId[1],
       static_cast<int>(g_KestLocalEntId[1]), g_KestGwBlkId[2], static_cast<int>(g_KestLocalEntId[2]));

  static const char* const kGwEnt[5] = {"GTOLV", "GMGIB", "P1PRIB", "GPMB", "GKESTO"};
  for (int k = 0; k < 5; k++) g_KestGwEntId[k] = cmUtilGetBlkEntID(kGwEnt[k], 0);
  ULOG(LOG_INFO, APP, "[%s] Entity ID >> GTOLV [%d], GMGIB [%d], P1PRIB [%d], GPMB [%d], GKESTO [%d]", fn,
       static_cast<int>(g_KestGwEntId[0]), static_cast<int>(g_KestGwEntId[1]), static_cast<int>(g_KestGwEntId[2]),
       static_cast<int>(g_KestGwEntId[3]), static_cast<int>(g_KestGwEntId[4]));
  return 1;
}

int kestoNextRandom() {
  // Unsigned arithmetic wraps modulo 2^32. From seed 0 the first state is 12345, which returns 0,
  // and the next call returns 21468; each start repeats the same sequence.
  g_KestRandSeed = g_KestRandSeed * 1103515245u + 12345u;
  return static_cast<int>((g_KestRandSeed >> 16) & 0x7FFF);
}

int kestoUtilGetConnFd(linkInfo* record) {
  CM_FUNC_TRACE();
  if (record == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo == NULL", "kestoUtilGetConnFd");
    return -1;
  }
  if (record->tcp_conn == nullptr) {
    ULOG(LOG_WARN, APP, "[%s] linkInfo->tcp_conn == NULL", "kestoUtilGetConnFd");
    return -1;
  }
  return record->tcp_conn->mFd;
}

SkTCPConn* kestoUtilGetTcpConnFailover(linkInfo* record) {
  CM_FUNC_TRACE(LOG_INFO);
  (void)record;
  return nullptr;
}

int kestoUtilSetLinkFailover(linkInfo* record) {
  if (record == nullptr) return 0;
  // Set before the range check, so a record with a bad link_num is still marked TCP-up although 0
  // is returned.
  record->connected = KEST_LINK_TCP_UP;
  linkInfo* holder = &g_KestLinkInfo[0];
  if (kestoIsNpu()) {
    // The unsigned comparison catches negative numbers too: -1 becomes 4294967295.
    if (static_cast<uint32_t>(record->link_num) >= static_cast<uint32_t>(KEST_MAX_LINK)) {
      ULOG(LOG_MAJ, APP, "[%s] link_num(%d) error", "kestoUtilSetLinkFailover", record->link_num);
      return 0;
    }
    holder = &g_KestLinkInfo[record->link_num];
  }
  // On a sub-board the holder is record 0 whichever record was passed, so its failover pointer is
  // replaced only if it is that record or shares its connection. The getter returns null, so the
  // replacement clears the pointer.
  if (holder == record || holder->tcp_conn_fo == record->tcp_conn)
    holder->tcp_conn_fo = kestoUtilGetTcpConnFailover(holder);
  return 1;
}

/*
 * Fills a caller's table of blocks from the system records, asks for the connections that are
 * missing, and keeps the entries' connection pointers in step with reported states. The table is
 * the shared state: nothing here owns it or locks it. Loading has to come first, because the
 * request functions compare and dial from the loaded records, and the pointers must be cleared
 * before a request, since a non-null one suppresses it. Requests store no pointer themselves; that
 * happens when the state callback reports the connection as up.
 */
#include "program/BlkTable.h"

#include <strings.h>

#include <cstring>

#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"

const BlkLoadTexts kBlkLoadTextsDefault = {
    LOG_CRIT,
    "[initSysBlkInfo] uSwcGetSysInfo() Error [SysName : %s]",
    "[initSysBlkInfo] uSwcGetBlkInfo(%s) Fail",
    "uSwcGetBlkInfo() Error [BlkName : %s]",
    1,
    "uSwcGetBlkInfo() [BlkName : %s] endID : %d",
};

// logChanged passes twelve arguments in exactly this order, so a replacement text needs the same
// conversions in the same sequence.
const char* const kBlkStateChangedText =
    "CeConn STATE CHANGED [state=%s][choice=%s][L_entID=0x%x][L_sys=%s(%d)][L_addr=%s][R_entID=0x%x]"
    "[R_sys=%s(%d)][R_blk=%s(%d)][R_addr=%s]";

const BlkStateTexts kBlkStateTextsDefault = {
    LOG_DEB2, "[ceEntityStateChanged] Conn is NULL",
    LOG_DEB2, kBlkStateChangedText,
    LOG_DEB2, "[ceEntityStateChanged] %s(%d) Connected",
    LOG_INFO, "[ceEntityStateChanged] Retry Request Connection",
    LOG_DEB2, "[ceEntityStateChanged] %s(%d) Conn DESTROYED ",
    LOG_MAJ,  "[ceEntityStateChanged] Invalid CeConn State Changed [State = %d]",
};

namespace {
constexpr uint32_t kBlkIdMask = 0x00FFFF00u;
constexpr int kIPv4 = 2;

// Keeps the middle 16 bits: 0x01020304 gives 0x0203. The top byte is dropped, so the same block on
// two systems yields one block id.
uint32_t blkIdOf(uint32_t entId) { return (entId & kBlkIdMask) >> 8; }
}  // namespace

void blkTableClearConns(BlkTableEntry* table, int count) {
  for (int i = 0; table && i < count; i++) table[i].conn = nullptr;
}

int blkTableLoad(BlkTableEntry* table, const char* const* names, int count, SwcSysInfo* ownSys, SwcBlkInfo* ownBlk,
                 const BlkLoadTexts& t) {
  // Only ownSys is cleared; ownBlk and the entries keep their earlier contents until their own
  // lookup runs.
  std::memset(ownSys, 0, sizeof(*ownSys));
  if (!uSwcGetSysInfo(SWC_mySysName, ownSys)) {
    ULOG(t.level, APP, t.sysFail, SWC_mySysName);
    return 0;
  }
  if (!uSwcGetBlkInfo(SWC_myBlkName, ownBlk)) {
    ULOG(t.level, APP, t.ownBlkFail, SWC_myBlkName);
    return 0;
  }
  uint32_t prevEnt = 0;
  int n = 0;
  for (int i = 0; i < count; i++) {
    SwcBlkInfo* info = &table[i].info;
    if (!uSwcGetBlkInfo(names[i], info)) {
      ULOG(t.level, APP, t.blkFail, names[i]);
      return 0;
    }
    uint32_t asRead = info->entId;
    if (t.renumber && info->instCount > 1) {
      // Numbers a run of neighbouring entries with one block id 0, 1, 2 and so on; names of the
      // same block must therefore stand next to each other in the list.
      n = blkIdOf(prevEnt) == blkIdOf(asRead) ? n + 1 : 0;
      // Only the counter's low byte goes in, so it can never carry into the block id above it.
      info->entId = (asRead & ~0xFFu) | (static_cast<uint32_t>(n) & 0xFFu);
      ULOG(t.level, APP, t.renumbered, info->blkName, static_cast<int>(info->entId));
    }
    // Also set for single-instance entries, so one of another block between two entries ends the
    // run.
    prevEnt = asRead;
  }
  return 1;
}

int blkTableRequestLower(CeEntity* entity, BlkTableEntry* table, int count, const BlkRequestRule& rule) {
  if (entity == nullptr || table == nullptr || count <= 0) return 0;
  int asked = 0;
  // When two processes apply this rule to each other, only the one with the higher id dials, which
  // avoids a crossed pair of connections.
  uint32_t threshold = table[0].info.entId;
  for (int i = rule.firstIndex; i < count; i++) {
    BlkTableEntry& e = table[i];
    // The comparison is strict, so entry 0 is skipped even when firstIndex is 0; its own
    // connection is left to blkTableRequestLoopback.
    if (i == rule.neverIndex || e.info.entId >= threshold) continue;
    const char* host = nullptr;
    if (strcasecmp(e.info.hostName, SWC_mySysName) == 0)
      host = "localhost";
    else if (rule.otherHosts)
      host = e.info.hostName;
    else
      continue;
    if (e.conn != nullptr || entity->findConn(e.info.entId) != nullptr) continue;  // there or on its way
    if (entity->requestConnection(e.info.entId, host, e.info.ports[0], SWC_mySysName, 0, 0, kIPv4) == nullptr)
      ULOG(rule.failLevel, APP, rule.failText, e.info.blkName);
    else
      asked++;
  }
  return asked;
}

int blkTableRequestLoopback(CeEntity* entity, BlkTableEntry* table, uint32_t failLevel, const char* failText) {
  // Entry 0 is read without a count, so the table must hold at least one entry.
  if (entity == nullptr || table == nullptr || table[0].info.entId != SWC_myEntId) return 0;
  if (table[0].conn != nullptr || entity->findConn(SWC_myEntId) != nullptr) return 0;
  if (entity->requestConnection(table[0].info.entId, "localhost", table[0].info.ports[0], SWC_mySysName, 0, 0,
                                kIPv4) == nullptr) {
    ULOG(failLevel, APP, failText, table[0].info.blkName);
    return 0;
  }
  return 1;
}

int blkTableFindEnt(const BlkTableEntry* table, int count, uint32_t entId) {
  // A null table gives -1, which lets blkTableStateChanged run without a table: it touches entries
  // only for an index of 0 or more.
  for (int i = 0; table && i < count; i++)
    if (table[i].info.entId == entId) return i;
  return -1;
}

namespace {

void logChanged(CeEntity* entity, CeConn* conn, int state, const BlkStateTexts& t) {
  // Checked first so that the names and addresses are not formatted for a line that would not be
  // written.
  if (!uLogOn(t.changedLevel, APP)) return;
  char st[32], ch[32], loc[128], peer[128];
  CeEntity::stateStr(static_cast<uint32_t>(state), st);
  CeEntity::choiceStr(static_cast<uint32_t>(conn->choice), ch);
  uint32_t eid = entity ? entity->entId : 0;
  int esys = entity ? static_cast<int>(entity->sysId) : 0;
  ULOG(t.changedLevel, APP, t.changedText, st, ch, eid, uSwcSysID2Name(esys), esys,
       conn->localAddrStr(loc, sizeof(loc)), conn->remoteEntId, uSwcSysID2Name(static_cast<int>(conn->remoteSysId)),
       static_cast<int>(conn->remoteSysId), uSwcBlkID2Name(static_cast<int>(blkIdOf(conn->remoteEntId))),
       static_cast<int>(conn->remoteEntId & 0xFF), conn->peerAddrStr(peer, sizeof(peer)));
}

}  // namespace

int blkTableStateChanged(CeEntity* entity, CeConn* conn, int state, BlkTableEntry* table, int count,
                         const BlkStateTexts& t) {
  if (conn == nullptr) {
    ULOG(t.nullLevel, APP, "%s", t.nullText);
    return -1;
  }
  logChanged(entity, conn, state, t);
  // Looked up before the switch so the index is returned for every state, including an invalid
  // one.
  int idx = blkTableFindEnt(table, count, conn->remoteEntId);
  switch (state) {
    case CeCONNECTED:
      if (idx >= 0) {
        table[idx].conn = conn;
        ULOG(t.connectedLevel, APP, t.connectedText, table[idx].info.blkName,
             static_cast<int>(table[idx].info.entId & 0xFF));
      }
      break;
    case CeDESTROYED:
      // Does not depend on idx: a client connection to a peer outside the table is asked for again
      // too.
      if (conn->choice == CeCLIENT && entity != nullptr) {
        entity->requestConnection(conn->remoteEntId, conn->hostName, conn->portNum, conn->localHostName, 0, 0,
                                  SWC_IPvMode);
        ULOG(t.retryLevel, APP, "%s", t.retryText);
      }
      // If B replaced A under the same id, the late end of A finds B here and leaves it. A null
      // conn passes as well, so an attempt that ended before it connected is still logged.
      if (idx >= 0 && (table[idx].conn == conn || table[idx].conn == nullptr)) {
        table[idx].conn = nullptr;
        // As often as a block's connection ends, which a peer that connects
        // at will decides: the line site's limit holds it.
        ULOG_LIMIT(ULOG_SITE("block connections ended"), t.destroyedLevel, APP, t.destroyedText,
                   table[idx].info.blkName, static_cast<int>(table[idx].info.entId & 0xFF));
      }
      break;
    // Listed so that these valid states do not fall into the default branch and get logged as
    // invalid.
    case CeINITIALIZED:
    case CeOVER_FLOW:
    case CeLISTENING:
      break;
    default:
      ULOG(t.invalidLevel, APP, t.invalidText, state);
      break;
  }
  return idx;
}

/*
 * Makes, finds and ends the connections of one entity and routes received transaction messages to
 * the objects registered for them. Client and loopback connections go on connList before they are
 * started; listeners are handed to the caller without being appended here. Handler tables fill
 * msgHandlerMap, while trsDispatch searches two catalogs whose objects the entity owns, first by
 * message id, then by peer and message id. The functions that make a connection refuse once
 * mClosing is set and hold a CeConnGuard, because a state callback may end the connection while it
 * is being set up.
 */
#include "messaging/CeEntity.h"

#include <cstdlib>
#include <cstring>

#include "containers/GenErr.h"
#include "containers/GenPool.h"
#include "log/ULog.h"
#include "messaging/CeAuthHost.h"

#include "messaging/CeTrs.h"

// Passed as remoteEntId of the next listener, which has no peer of its own. It is shared by the
// whole process, so listeners of different entities draw from one sequence.
uint32_t ceServerCount = 0;
// Overflow reports seen by printConn, over all entities of the process.
long ceOverflowCount = 0;

void ceLogPoolStats(const GenPool* pool, const char* prefix, uint32_t module) {
  // The level is tested before formatting, so a call costs almost nothing while debug logging is
  // off.
  if (pool == nullptr || !uLogOn(LOG_DEB1, module)) return;
  char buf[160];
  pool->mGetStats().mFormat(buf, sizeof(buf));
  ULOG(LOG_DEB1, module, "%s%s", prefix, buf);
}

CeEntity::CeEntity(uint32_t ent, uint32_t sys, uint32_t qLen, uint16_t ttl, uint32_t bLen, uint32_t grow) {
  ULOG(LOG_DEB1, LIBCE, "INFO:CREATE CeEntity(%x) entId=%x sysId=%x queueLen=%d buffLen=%d growSize=%d",
       (unsigned)(uintptr_t)this, ent, sys, (int)qLen, (int)bLen, (int)grow);
  // These four are handed to client and loopback connections. A listener gets only poolTtl, with
  // zeros for the other three.
  queueLen = qLen;
  poolTtl = ttl;
  buffLen = bLen;
  growSize = grow;
  entId = ent;
  sysId = sys;
  accessId = 0;
  stateChangedCb = nullptr;
  unknownMsgCb = nullptr;
  connList = new CeConnList();
  // At most kCeAuthMaxPending sockets wait for their record: no growth.
  authConnArray = new GenArray<AuthConn>(kCeAuthMaxPending, 0, nullptr, this, nullptr, 0);
  refusedRecordLog.setName("CeEntity(%x) sockets waiting for their record: refused records", ent);
  evictionLog.setName("CeEntity(%x) sockets waiting for their record: evictions", ent);
  trsPrvCatalog = new CeTrsPrvMap();
  trsInvCatalog = new CeTrsInvCatalog();
  msgHandlerMap = new CeHandlerMap();
  // Holds until a table is registered: registerRows then replaces it with the direct field of that
  // table's end row.
  unknownMsgDirect = 1;
  // Reads the authentication setting now, so that its log lines come at start-up.
  ceAuthMultiplier();
  // The map has loaded: resolve its hosts now, before the loop serves
  // records, so that no record waits on a name lookup.
  ceAuthHostLoad();
}

CeEntity::~CeEntity() {
  // Declared first so that it closes last: connections ended below stay valid objects until the
  // whole body has run.
  CeConnGuard guard;
  // Must be set before the first ceConnDelete. A state callback that answers CeDESTROYED by asking
  // for a new connection now gets null; otherwise it could keep refilling the list that the loop
  // below empties.
  mClosing = true;
  CeConn* c = nullptr;
  while (connList->mPopFront(&c)) ceConnDelete(c);
  delete connList;
  connList = nullptr;
  if (authConnArray) {
    // Goes by slot index because close() frees its own slot during the scan; mIsUsed skips the
    // slots that are empty.
    for (uint32_t i = 0; i < authConnArray->mGetScanEnd(); ++i) {
      AuthConn* a = nullptr;
      if (authConnArray->mIsUsed(i) && authConnArray->mFind(i, &a)) a->close();
    }
  }
  delete authConnArray;
  authConnArray = nullptr;
  refusedRecordLog.end();
  evictionLog.end();
  int key = 0;
  CeTrsPrv** prv = nullptr;
  trsPrvCatalog->mRewind();
  while (trsPrvCatalog->mNext(&key, &prv)) {
    // The catalog holds bare pointers, so each object is deleted here before the map that lists
    // it.
    delete *prv;
  }
  delete trsPrvCatalog;
  CeTrsInvMap** inner = nullptr;
  trsInvCatalog->mRewind();
  while (trsInvCatalog->mNext(&key, &inner)) {
    CeTrsInv** inv = nullptr;
    (*inner)->mRewind();
    while ((*inner)->mNext(&key, &inv)) delete *inv;
    // Reached for every peer's map, including one that CeTrsInvCatalogDelete has left empty.
    delete *inner;
  }
  delete trsInvCatalog;
  // Only the map is deleted. Its values point at rows of the registered tables, which belong to
  // the programs.
  delete msgHandlerMap;
}

CeConn* CeEntity::serverInitialize(const char* hName, uint16_t portNum, int isRetry, int IPvMode) {
  ULOG(LOG_DEB1, APP, "INFO:serverInitialize hName=%s portNum=%d isRetry=%d IPvMode=%d", hName ? hName : "", portNum,
       isRetry, IPvMode);
  if (mClosing) {
    ULOG(LOG_MAJ, APP, "ERROR:serverInitialize entity(%x) is being destroyed", entId);
    return nullptr;
  }
  CeConnGuard guard;
  CeConn* c = new CeConn(this, ceServerCount, hName, portNum, CeSERVER, 0, poolTtl, 0, 0, 0, (uint32_t)IPvMode);
  int ok;
  // With isRetry the listener is started through serverEstablishRetry and its end is reported to
  // the application (notify 1). Without it a failure shows only in the null result.
  if (isRetry) {
    c->notify = 1;
    ok = c->serverEstablishRetry();
  } else {
    c->notify = 0;
    ok = c->serverEstablish();
  }
  CeConn::dump(c, 0, 0);
  if (ok && c->state == CeDESTROYED) {
    // The state callback ended the server when it reported CeLISTENING.
    ULOG(LOG_MAJ, APP, "CeEntity::serverInitialize> hName=%s portNum=%d ended by the state callback",
         hName ? hName : "", portNum);
    return nullptr;
  }
  if (ok) {
    // Advanced only for a listener that is returned, so the number of a failed one is used again
    // by the next attempt.
    ceServerCount++;
    return c;
  }
  ULOG(LOG_MAJ, APP,
       "CeEntity::serverInitialize> conn->serverEstablishRetry() Fail. \nhName=%s portNum=%d isRetry=%d IPvMode=%d",
       hName ? hName : "", portNum, isRetry, IPvMode);
  ceConnDelete(c);
  return nullptr;
}

// Unlike serverInitialize, returns the listener even when its open failed, so the caller can read
// openErr and openWhy and decide what to do with it. Null comes back only when the entity is
// closing or the state callback ended a listener that had opened.
CeConn* CeEntity::serverInitializeKept(const char* hName, uint16_t portNum, int IPvMode) {
  ULOG(LOG_DEB1, APP, "INFO:serverInitializeKept hName=%s portNum=%d IPvMode=%d", hName ? hName : "", portNum,
       IPvMode);
  if (mClosing) {
    ULOG(LOG_MAJ, APP, "ERROR:serverInitialize entity(%x) is being destroyed", entId);
    return nullptr;
  }
  CeConnGuard guard;
  CeConn* c = new CeConn(this, ceServerCount, hName, portNum, CeSERVER, 0, poolTtl, 0, 0, 0, (uint32_t)IPvMode);
  c->notify = 0;
  const int ok = c->serverEstablish();
  CeConn::dump(c, 0, 0);
  if (ok && c->state == CeDESTROYED) {
    ULOG(LOG_MAJ, APP, "CeEntity::serverInitialize> hName=%s portNum=%d ended by the state callback",
         hName ? hName : "", portNum);
    return nullptr;
  }
  // Counted after a failed open too, because the kept object goes on holding this number as its
  // remoteEntId.
  ceServerCount++;
  return c;
}

CeConn* CeEntity::requestConnection(uint32_t remoteEntId, const char* hostName, uint16_t portNum,
                                    const char* localHostName, uint32_t chgEntId, uint32_t loopQueueLen,
                                    int IPvMode) {
  if (localHostName)
    ULOG(LOG_DEB1, APP, "INFO:requestConnection remoteEntId=%x hostName=%s portNum=%d localHostName=%s", remoteEntId,
         hostName ? hostName : "", portNum, localHostName);
  else
    ULOG(LOG_DEB1, APP, "INFO:requestConnection remoteEntId=%x hostName=%s portNum=%d localHostName=NULL",
         remoteEntId, hostName ? hostName : "", portNum);
  if (mClosing) {
    ULOG(LOG_MAJ, APP, "ERROR:requestConnection entity(%x) is being destroyed", entId);
    return nullptr;
  }
  CeConnGuard guard;
  // One connection per remote entity: a second request for the same id is refused and the existing
  // connection is left as it is.
  for (CeConnList::Node* n = connList->mHead; n; n = n->mNext) {
    CeConn* c = n->mElement();
    if (c && c->remoteEntId == remoteEntId) {
      ULOG(LOG_CRIT, APP, "ERROR:remoteEntId=%x already used", remoteEntId);
      CeConn::dump(c, 0, 0);
      return nullptr;
    }
  }
  // Must come before the port check, since the loopback has no port and is made with 0.
  // loopQueueLen matters only on this path.
  if (remoteEntId == entId) return requestLoopConn(loopQueueLen, IPvMode);
  if (portNum == 0) {
    ULOG(LOG_CRIT, APP, "ERROR:remoteEntId=%x, hostName=%s, portNum=%d", remoteEntId, hostName ? hostName : "",
         portNum);
    return nullptr;
  }
  CeConn* c = new CeConn(this, remoteEntId, hostName, portNum, CeCLIENT, queueLen, poolTtl, buffLen, growSize,
                         chgEntId, (uint32_t)IPvMode);
  if (localHostName) std::strncpy(c->localHostName, localHostName, sizeof(c->localHostName) - 1);
  // Appended before it is started, so a state callback that runs during ClientEstablish can
  // already find it with findConn.
  connList->mAppend(c);
  if (c->ClientEstablish()) return c;
  // The null result tells the caller of the failure; clearing notify keeps the application's
  // callback from being told CeDESTROYED as well.
  c->notify = 0;
  ceConnDelete(c);
  return nullptr;
}

CeConn* CeEntity::requestLoopConn(uint32_t qLen, int IPvMode) {
  ULOG(LOG_DEB1, APP, "INFO : requestLoopConn(entId[%d])", (int)entId);
  if (mClosing) {
    ULOG(LOG_MAJ, APP, "ERROR:requestLoopConn entity(%x) is being destroyed", entId);
    return nullptr;
  }
  CeConnGuard guard;
  // A length of 0 means the entity's own queueLen.
  if (qLen == 0) qLen = queueLen;
  CeConn* c = new CeConn(this, entId, "localhost", 0, CeLOOPBACK, qLen, poolTtl, buffLen, growSize, 0,
                         (uint32_t)IPvMode);
  connList->mAppend(c);
  if (c->establishLoop()) return c;
  c->notify = 0;
  ceConnDelete(c);
  return nullptr;
}

void CeEntity::requestDisConn(CeConn* conn) {
  ULOG(LOG_DEB1, APP, "INFO:requestDisConn conn=%x", (unsigned)(uintptr_t)conn);
  if (conn == nullptr) return;
  CeConnGuard guard;
  // The program asked for this end itself, so its callback is not told. A connection already
  // destroyed is left untouched, and ceConnDelete then does nothing more.
  if (conn->state != CeDESTROYED) conn->notify = 0;
  ceConnDelete(conn);
}

// mode 0: every row; 1: every row but id (and the fixed exception);
// 2: only id (and the fixed exception). Mode 0 ends the process on a
// duplicate; the others return 0.
int CeEntity::registerRows(CeMsgHandlerEntry* table, int mode, uint32_t id) {
  if (table == nullptr) return 0;
  CeMsgHandlerEntry* row = table;
  // The table ends at the first row with a null msgName. That row must still carry a meaningful
  // direct field, which is read after the loop.
  for (; row->msgName != nullptr; ++row) {
    // The fixed row goes with the "only" half. For a table of A, B and the fixed row, mode 1 with
    // id A registers just B, and mode 2 with id A registers A and the fixed row, so the two calls
    // together cover the table once.
    bool fixed = row->msgId == kCeAlwaysRegisteredId;
    if (mode == 1 && (row->msgId == id || fixed)) continue;
    if (mode == 2 && !(row->msgId == id || fixed)) continue;
    // The row's address goes into the map, not its contents, so the table must stay in place for
    // as long as the map is used.
    CeMsgHandlerEntry* p = row;
    if (!msgHandlerMap->mInsert((int)row->msgId, &p, 1)) {
      ULOG(LOG_CRIT, APP, "ERROR: duplicate msge [%s, %x]insert", row->msgName, row->msgId);
      if (mode == 0) exit(1);
      // Rows inserted before the duplicate stay registered, and unknownMsgDirect keeps its earlier
      // value.
      return 0;
    }
  }
  unknownMsgDirect = row->direct;
  return 1;
}

int CeEntity::registerMsgHandler(CeMsgHandlerEntry* table) { return registerRows(table, 0, 0); }
int CeEntity::registerMsgHandlerExcept(uint32_t excludedId, CeMsgHandlerEntry* table) {
  return registerRows(table, 1, excludedId);
}
int CeEntity::registerMsgHandlerOnly(uint32_t onlyId, CeMsgHandlerEntry* table) {
  return registerRows(table, 2, onlyId);
}

CeConn* CeEntity::findConn(uint32_t remoteEntId) {
  for (CeConnList::Node* n = connList->mHead; n; n = n->mNext) {
    CeConn* c = n->mElement();
    if (c && c->remoteEntId == remoteEntId) return c;
  }
  return nullptr;
}

// The header keeps remoteSysId at 0, so a search with any other system id finds nothing.
CeConn* CeEntity::findConn(uint32_t remoteEntId, uint32_t remoteSysId) {
  for (CeConnList::Node* n = connList->mHead; n; n = n->mNext) {
    CeConn* c = n->mElement();
    if (c && c->remoteEntId == remoteEntId && c->remoteSysId == remoteSysId) return c;
  }
  return nullptr;
}

// The buffer needs at least 14 bytes, for "CeINITIALIZED" and its terminator. The names stand in
// the order of CeConnState.
void CeEntity::stateStr(uint32_t state, char* buffer) {
  static const char* const kNames[] = {"CeINITIALIZED", "CeOVER_FLOW", "CeCONNECTED", "CeLISTENING", "CeDESTROYED"};
  std::strcpy(buffer, state < 5 ? kNames[state] : "Unknown");
}

// The buffer needs at least 9 bytes, for "LoopBack" and its terminator. The names stand in the
// order of CeConnChoice.
void CeEntity::choiceStr(uint32_t choice, char* buffer) {
  static const char* const kNames[] = {"Server", "GServer", "Client", "LoopBack"};
  std::strcpy(buffer, choice < 4 ? kNames[choice] : "Unknown");
}

// The state is a parameter of its own because CeOVER_FLOW is only reported and never stored in
// conn->state.
void CeEntity::printConn(CeConn* conn, int state) {
  if (state == CeOVER_FLOW) {
    // Logs one report in a hundred. The count is raised afterwards, so the first report prints 0
    // and the 101st prints 100.
    if (ceOverflowCount % 100 == 0) {
      ULOG(LOG_DEB0, APP, "oVcount[%ld]", ceOverflowCount);
      if (conn && conn->OutgoingMsgs && uLogOn(LOG_DEB0, APP)) {
        char buf[160];
        conn->OutgoingMsgs->mGetStats().mFormat(buf, sizeof(buf));
        ULOG(LOG_DEB0, APP, "CeOVER_FLOW OCCURED %s", buf);
      }
    }
    ceOverflowCount++;
    return;
  }
  if (conn == nullptr || !uLogOn(LOG_DEB0, APP)) return;
  char st[16], ch[16], loc[128], peer[128];
  stateStr((uint32_t)state, st);
  choiceStr(conn->choice, ch);
  ULOG(LOG_DEB0, APP, "e,r(%x:%x),state(%s),choice(%s),H(%s),P(%d),fd(%d),Loc(%s),Peer(%s),Sensor(%x,%x)", entId,
       conn->remoteEntId, st, ch, conn->hostName, conn->portNum, conn->fd, conn->localAddrStr(loc, sizeof(loc)),
       conn->peerAddrStr(peer, sizeof(peer)), (unsigned)(uintptr_t)conn->mSensorRdFd,
       (unsigned)(uintptr_t)conn->mSensorWrFd);
}

void CeEntity::printAllConn() {
  for (CeConnList::Node* n = connList->mHead; n; n = n->mNext) {
    CeConn* c = n->mElement();
    if (c) printConn(c, c->state);
  }
}

// On 1 the catalog owns prv and deletes it later; on 0 it still belongs to the caller. An id
// already present is refused without a log line.
int CeEntity::CeTrsPrvCatalogInsert(uint32_t msgId, CeTrsPrv* prv) {
  CeTrsPrv** found = nullptr;
  if (trsPrvCatalog->mFind((int)msgId, &found)) return 0;
  if (!trsPrvCatalog->mInsert((int)msgId, &prv, 1)) {
    ULOG(LOG_CRIT, APP, "ERROR:CeTrsPrvCatalogInsert");
    return 0;
  }
  return 1;
}

int CeEntity::CeTrsPrvCatalogDelete(uint32_t msgId) {
  CeTrsPrv** found = nullptr;
  if (!trsPrvCatalog->mFind((int)msgId, &found)) return 0;
  // The pointer is copied out first, because found refers to the map's entry, which mRemove takes
  // away.
  CeTrsPrv* prv = *found;
  trsPrvCatalog->mRemove((int)msgId);
  delete prv;
  return 1;
}

// The catalog has two levels, peer id and then response message id, so the same response id can be
// awaited from several peers. On 1 the catalog owns inv; on 0 the caller keeps it.
int CeEntity::CeTrsInvCatalogInsert(uint32_t resMsgId, uint32_t peId, CeTrsInv* inv) {
  CeTrsInvMap** inner = nullptr;
  if (trsInvCatalog->mFind((int)peId, &inner)) {
    CeTrsInv** found = nullptr;
    if ((*inner)->mFind((int)resMsgId, &found)) {
      ULOG(LOG_CRIT, APP, "CeTrsInvCatalogLookup Success");
      return 0;
    }
    if (!(*inner)->mInsert((int)resMsgId, &inv, 1)) {
      ULOG(LOG_CRIT, APP, "ERROR:CeTrsInvCatalogInsert Fail");
      return 0;
    }
    return 1;
  }
  // First entry for this peer. The new map is filled before it joins the catalog, so a failure on
  // the way leaves the catalog unchanged and only the new map has to be deleted.
  CeTrsInvMap* map = new CeTrsInvMap();
  if (!map->mInsert((int)resMsgId, &inv, 1)) {
    ULOG(LOG_CRIT, APP, "ERROR:CeTrsInvCatalogInsert resMsgId(%d)", (int)resMsgId);
    delete map;
    return 0;
  }
  if (!trsInvCatalog->mInsert((int)peId, &map, 1)) {
    ULOG(LOG_CRIT, APP, "ERROR:CeTrsInvCatalogCatalogInsert resMsgId(%d) peId(%d)", (int)resMsgId, (int)peId);
    delete map;
    return 0;
  }
  return 1;
}

int CeEntity::CeTrsInvCatalogDelete(uint32_t resMsgId, uint32_t peId) {
  CeTrsInvMap** inner = nullptr;
  if (!trsInvCatalog->mFind((int)peId, &inner)) return 0;
  CeTrsInv** found = nullptr;
  if (!(*inner)->mFind((int)resMsgId, &found)) return 0;
  CeTrsInv* inv = *found;
  (*inner)->mRemove((int)resMsgId);  // an emptied per-peer map stays
  delete inv;
  return 1;
}

// Returns 1 when an object was given the message, whatever came of it, and 0 when none matched, so
// that the caller can treat it another way.
int CeEntity::trsDispatch(CeMsg* msg, CeConn* conn) {
  CeTrsPrv** prv = nullptr;
  if (trsPrvCatalog->mFind((int)msg->head.msgId, &prv)) {
    (*prv)->handleMsg(conn, msg);
    return 1;
  }
  CeTrsInvMap** inner = nullptr;
  CeTrsInv** inv = nullptr;
  CeTrsSess* sess = nullptr;
  // The peer is taken from the connection, not from the message header. A response counts only
  // while param1 names a session that can still be found; one that arrives after its session has
  // gone yields 0. Without a connection this step is skipped.
  if (conn && trsInvCatalog->mFind((int)conn->remoteEntId, &inner) &&
      (*inner)->mFind((int)msg->head.msgId, &inv) && ceTrsSessLookup(msg->head.param1, &sess)) {
    (*inv)->handleMsg(conn, msg);
    return 1;
  }
  return 0;
}

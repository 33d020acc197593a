/*
 * Keeps the process-wide table of transaction sessions and registers providers and invokers with
 * their entity. A session enters the table in its constructor and leaves it in its destructor, so
 * responses can be matched to it by id. The two Notify functions walk the table to report
 * connection events and expired lifetimes; both gather their targets first and check each against
 * the table before calling it, because a callback may delete other sessions.
 */
#include "messaging/CeTrs.h"

#include <time.h>

#include <vector>

#include "log/ULog.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "world/SkWorld.h"

CeTrsSessMap* CeTrsSessTable = nullptr;
uint32_t ceTrsSessIdCounter = 0;

namespace {

// Created on first use; the functions that only remove or walk test CeTrsSessTable directly, so
// they don't create an empty table.
CeTrsSessMap* sessTable() {
  if (CeTrsSessTable == nullptr) CeTrsSessTable = new CeTrsSessMap();
  return CeTrsSessTable;
}

// True when the table still holds this very session under its id.
bool stillThere(uint32_t id, const CeTrsSess* sess) {
  CeTrsSess* found = nullptr;
  return ceTrsSessLookup(id, &found) && found == sess;
}

}  // namespace

// ---------------------------------------------------------------- table

int ceTrsSessLookup(uint32_t id, CeTrsSess** out) {
  CeTrsSess** v = nullptr;
  if (!sessTable()->mFind(static_cast<int>(id), &v)) return 0;
  if (out != nullptr) *out = *v;
  return 1;
}

uint32_t ceTrsSessNewId() {
  // At most one id per session in the table is skipped.
  for (;;) {
    // After 0xFFFFFFFF the counter wraps to 0, which is skipped to 1 because 0 is not a valid id.
    if (++ceTrsSessIdCounter == 0) ceTrsSessIdCounter = 1;
    if (!ceTrsSessLookup(ceTrsSessIdCounter, nullptr)) return ceTrsSessIdCounter;
  }
}

int ceTrsSessInsert(CeTrsSess* sess) {
  if (sess == nullptr) return 0;
  return sessTable()->mInsert(static_cast<int>(sess->id), &sess, 1);
}

int ceTrsSessRemove(CeTrsSess* sess) {
  if (sess == nullptr || CeTrsSessTable == nullptr) return 0;
  // Only the entry that holds this session: a session whose insert was
  // refused must not take another session's entry with it.
  return CeTrsSessTable->mRemove(static_cast<int>(sess->id), &sess, 1, nullptr);
}

// ---------------------------------------------------------------- sessions

CeTrsSess::CeTrsSess(CeConn* c, uint32_t a, uint32_t b, uint32_t t)
    : id(ceTrsSessNewId()),
      createTime(static_cast<uint32_t>(SkWorld::sEventTime.tv_sec)),
      timeout(t),
      active(1),
      conn(c),
      entity(c != nullptr ? c->entity : nullptr),
      userA(a),
      userB(b) {
  // The session is in the table before a derived constructor's body runs. If the insert is refused
  // the object still exists but is inactive, and no lookup will find it.
  if (!ceTrsSessInsert(this)) {
    active = 0;
    return;
  }
  if (uLogOn(LOG_DEB0, LIBCE)) {
    time_t secs = SkWorld::sEventTime.tv_sec;
    struct tm lt;
    localtime_r(&secs, &lt);
    ULOG(LOG_DEB0, LIBCE, "Sess Create Time : %02d/%02d %02d:%02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
         lt.tm_min, lt.tm_sec);
  }
}

// Removal goes by id, so id must not change while the session is in the table.
CeTrsSess::~CeTrsSess() {
  if (CeTrsSessTable != nullptr) ceTrsSessRemove(this);
  if (conn == nullptr) ULOG(LOG_CRIT, APP, "Destruct CeTrsSess id %d conn(?\?-?\?)", static_cast<int>(id));
}

// Only clears the flag: the session stays in the table and can still be looked up until it is
// deleted.
void CeTrsSess::notify(CeConn*, int) {
  if (active) active = 0;
}

// Requires a session made with new. An override that does not delete the session leaves it in the
// table, and it is called again at the next check once its lifetime is over.
void CeTrsSess::timeOut() { delete this; }

void NotifySessionsOfConn(CeConn* conn, int value) {
  if (CeTrsSessTable == nullptr) return;
  // Collected first: a notify may end sessions or make new ones.
  std::vector<CeTrsSess*> hit;
  CeTrsSess** v = nullptr;
  CeTrsSessTable->mRewind();
  while (CeTrsSessTable->mNext(nullptr, &v)) {
    if ((*v)->conn == conn) hit.push_back(*v);
  }
  // Ids are copied while the pointers are known to be valid; reading s->id inside the calling loop
  // could touch a session that an earlier notify deleted.
  std::vector<uint32_t> ids;
  for (CeTrsSess* s : hit) ids.push_back(s->id);
  for (size_t i = 0; i < hit.size(); i++) {
    if (stillThere(ids[i], hit[i])) hit[i]->notify(conn, value);
  }
}

void NotifySessionsOfTimeOut(int now) {
  if (CeTrsSessTable == nullptr) return;
  int total = 0;
  std::vector<CeTrsSess*> expired;
  std::vector<uint32_t> ids;
  CeTrsSess** v = nullptr;
  CeTrsSessTable->mRewind();
  while (CeTrsSessTable->mNext(nullptr, &v)) {
    total++;
    CeTrsSess* s = *v;
    // Unsigned subtraction read as signed: if the clock stepped back from 1000 to 990 the age is
    // -10, and the session is kept.
    int age = static_cast<int>(static_cast<uint32_t>(now) - s->createTime);
    // The comparison is strict: with timeout 30 and createTime 1000, the session is kept at 1030
    // and expires at 1031.
    if (s->timeout != 0 && age > static_cast<int>(s->timeout)) {
      expired.push_back(s);
      ids.push_back(s->id);
    }
  }
  // A timeOut may delete other sessions: each is checked before its call.
  for (size_t i = 0; i < expired.size(); i++) {
    if (stillThere(ids[i], expired[i])) expired[i]->timeOut();
  }
  if (!expired.empty())
    ULOG(LOG_DEB0, LIBCE, "NotifySessionsOfTimeOut totalNum [%d] timeOutNum[%d]", total,
         static_cast<int>(expired.size()));
}

// ---------------------------------------------------------------- providers and invokers

CeTrsPrv::CeTrsPrv(CeEntity* entity, uint32_t id, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                   uint32_t w5)
    : valid(1), msgId(id), words{w0, w1, w2, w3, w4, w5} {
  // A null entity skips the insert and ends like a duplicate, with valid 0. Check valid after
  // construction, since no exception reports the refusal.
  if (entity == nullptr || !entity->CeTrsPrvCatalogInsert(msgId, this)) {
    ULOG(LOG_CRIT, APP, "ERROR: CeTrsPrv.endtiy %d already has providedservice with same id %d",
         entity ? static_cast<int>(entity->entId) : 0, static_cast<int>(msgId));
    valid = 0;
  }
}

// Does not touch the catalog. End a registered provider with CeTrsPrvCatalogDelete, which deletes
// it through this destructor.
CeTrsPrv::~CeTrsPrv() {}

CeTrsInv::CeTrsInv(CeEntity* entity, uint32_t a, uint32_t res, uint32_t b, uint32_t c, uint32_t pe)
    : valid(1), wordA(a), resMsgId(res), wordB(b), wordC(c), peId(pe) {
  // The key is the pair of peId and resMsgId, so one response id can have a separate invoker for
  // each peer.
  if (entity == nullptr || !entity->CeTrsInvCatalogInsert(resMsgId, peId, this)) {
    ULOG(LOG_CRIT, APP, "ERROR: CeTrsInv.endtiy %d already has duplicateinvoked service %d for invoking entity %d",
         entity ? static_cast<int>(entity->entId) : 0, static_cast<int>(resMsgId), static_cast<int>(peId));
    valid = 0;
  }
}

CeTrsInv::~CeTrsInv() {}

// Stand-by server pool: groups of sockets bound in advance to consecutive
// ports, made to listen on request, returned to the pool after a given
// number of accepted peers.
//
// Each group is a slot of the entity's mStConnsArray with a member
// allocator (SkTCPStIdUID): an id in use is an active member, a free id a
// member on stand-by. Every member owns one slot of the entity's connection
// array (its server connection, without a message record) for the life of
// the group, and a stand-by sensor of the world that SkWorld::sExchange
// moves between the enabled and the disabled set of its priority: the set
// chosen at set-up holds it on stand-by, the other one while it is active.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "containers/GenErr.h"
#include "log/ULog.h"
#include "transport/SkTCP.h"
#include "world/SkSensor.h"
#include "world/SkUtilNet.h"
#include "world/SkWorld.h"

namespace {

SkSensorTimer* addTimer(SkSensorTimerFn fn, uint32_t firstMs, uint32_t reloadMs, void* user) {
  SkSensorTimer t(fn, firstMs, reloadMs, user, 0, 3000, 3);
  return SkWorld::sRegisterTimer(&t);
}

SkTCPStIdConn* memberOf(SkTCPStIdUID::Entry* entry) {
  return entry ? reinterpret_cast<SkTCPStIdConn*>(entry->mExtra) : nullptr;
}

// The member still owns its connection slot (the application may have
// released the record, and another connection may hold the slot since).
bool holdsConn(const SkTCPStIdConn* m) {
  return m && m->conn && m->conn->mEntity && m->conn->mStConn == m;
}

// Gives up what a member's set-up or rebind took, keeping the slot: the
// socket, the retry timer and the sensor.
void undoMember(SkTCPConn* c) {
  if (c->mFd >= 0) skTCPMakeClose(c->mFd);
  c->mFd = -1;
  if (c->mSensorTimer) SkWorld::sUnregisterTimer(c->mSensorTimer);
  c->mSensorTimer = nullptr;
  if (c->mSensorStFd) SkWorld::sUnregisterSt(c->mSensorStFd);
  c->mSensorStFd = nullptr;
}

// Releases a member's connection (socket, sensor, timer, slot) and deletes
// the member record of the entry.
void dropMember(SkTCPEntity* ent, SkTCPStIdUID::Entry* entry) {
  SkTCPStIdConn* m = memberOf(entry);
  if (m == nullptr) return;
  if (holdsConn(m)) {
    SkTCPConn* c = m->conn;
    undoMember(c);
    c->mStConn = nullptr;
    c->mEntity = nullptr;
    int id = c->mArrId;
    if (ent && ent->mConnArray && ent->mConnArray->mReset(static_cast<uint32_t>(id)))
      ULOG(LOG_INFO, LIBSK, "mConnArray->mReset(%d) OK", id);
    else
      ULOG(LOG_MIN, APP, "mConnArray->mReset(%d) Fail. err(%s)", id, genErrBuff);
  }
  delete m;
  entry->mExtra = 0;
}

// Registers the stand-by sensor of a member's socket in the given set.
SkSensorStFd* registerSt(SkTCPConn* c, SkSensorStFn cb, int inEnabledSet) {
  SkSensorStFd st(cb, c->mFd, c->mPri, c);
  st.isEnable = inEnabledSet ? 1 : 0;
  st.mTrace = skTCPListenerMark();  // any host may connect
  SkSensorStFd* copy = SkWorld::sRegisterSt(&st);
  // Marking it changed makes the world recount the highest descriptor it
  // waits on, which a registration in the enabled set does not raise.
  if (copy && copy->isEnable) copy->mEnable();
  return copy;
}

bool isListening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

uint16_t portOf(const struct sockaddr_storage& st) {
  if (st.ss_family == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in&>(st).sin_port);
  if (st.ss_family == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6&>(st).sin6_port);
  return 0;
}

// A member bound to port 0 keeps the port the system chose, so that a
// rebind takes the same one.
void keepChosenPort(SkTCPConn* c) {
  if (c->portNum != 0) return;
  struct sockaddr_storage st;
  std::memset(&st, 0, sizeof st);
  socklen_t len = sizeof st;
  if (getsockname(c->mFd, reinterpret_cast<struct sockaddr*>(&st), &len) != 0) return;
  if (st.ss_family == AF_INET) std::memcpy(&c->mLocal, &st, sizeof c->mLocal);
  std::memcpy(&c->mLocalSt, &st, sizeof st);
  c->portNum = portOf(st);
  std::snprintf(c->mService, sizeof c->mService, "%u", static_cast<unsigned>(c->portNum));
}

// Moves a member's sensor to its other set. SkWorld::sExchange keeps the
// sensor's index, which the other set may have given to another sensor
// registered since (the stand-by sensor of a later group, say): the sensor
// is then registered afresh in the other set. Null when neither worked;
// the sensor is then where it was.
SkSensorStFd* moveSensor(SkTCPConn* c) {
  SkSensorStFd* st = c->mSensorStFd;
  if (st == nullptr) return nullptr;
  SkSensorStFd* moved = SkWorld::sExchange(st);
  if (moved == nullptr) {
    moved = registerSt(c, st->mCallback, st->isEnable ? 0 : 1);
    if (moved == nullptr) return nullptr;
    SkWorld::sUnregisterSt(st);
  }
  c->mSensorStFd = moved;
  return moved;
}

// The rebound socket of a member got another descriptor number than the
// one its sensor watches (a lower number was free). It moves onto the
// watched number when that is still free: the sensor then keeps its place,
// and with it its index, which SkWorld::sExchange keeps when it moves the
// sensor between the sets (a new registration takes the lowest free index
// of its set, which may be the index of a member standing by in the other
// set). Only when another descriptor took the number meanwhile is the
// sensor registered again on the new descriptor, in the set it is in.
int followSensor(SkTCPConn* c) {
  SkSensorStFd* st = c->mSensorStFd;
  int moved = st->mFd >= 0 ? fcntl(c->mFd, F_DUPFD_CLOEXEC, st->mFd) : -1;
  if (moved == st->mFd) {
    close(c->mFd);
    c->mFd = moved;
    return 1;
  }
  if (moved >= 0) close(moved);
  SkSensorStFn cb = st->mCallback;
  int inEnabledSet = st->isEnable != 0;
  SkWorld::sUnregisterSt(st);
  c->mSensorStFd = registerSt(c, cb, inEnabledSet);
  if (c->mSensorStFd == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR : server SkSensorRdFd Register");
    return 0;
  }
  return 1;
}

}  // namespace

// ---- groups ----

void SkTCPStIdInfo::mClear() {
  if (stUID == nullptr) return;
  for (uint32_t i = 0; i < stUID->mGetMaxBucketNum(); i++) {
    SkTCPStIdUID::Entry* entry = nullptr;
    if (stUID->mFindEntry(static_cast<int32_t>(i), &entry)) dropMember(mEntity, entry);
  }
  delete stUID;
  stUID = nullptr;
}

void skTCPStIdUIDUserPtrNewFn(SkTCPStIdUID::Entry* entry, SkTCPStIdUID* allocator) {
  SkTCPEntity* ent = allocator ? static_cast<SkTCPEntity*>(allocator->mGetUser()) : nullptr;
  if (entry == nullptr || allocator == nullptr || ent == nullptr || ent->mConnArray == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL Input for skTCPStIdUIDUserPtrNewFn()");
    return;
  }
  SkTCPStIdConn* m = new (std::nothrow) SkTCPStIdConn();
  if (m == nullptr) {
    ULOG(LOG_MIN, APP, "entity->mConnArray->mSet() Fail. err(%s)", "new SkTCPStIdConn");
    return;
  }
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  m->uid = static_cast<uint32_t>(entry->mIndex);
  m->owner = allocator;
  // The record owns its slot from here on (entity set), so that every way
  // out of the group gives the slot back.
  SkTCPConn base;
  base.mReset();
  base.mEntity = ent;
  base.mStConn = m;
  uint32_t idx = 0;
  SkTCPConn* conn = ent->mConnArray->mSet(&base, nullptr, &idx);
  if (conn == nullptr) {
    ULOG(LOG_MIN, APP, "entity->mConnArray->mSet() Fail. err(%s)", genErrBuff);
    delete m;
    return;
  }
  conn->mArrId = static_cast<int>(idx);
  conn->mSerial = skTCPNewSerial();
  m->conn = conn;
  entry->mExtra = reinterpret_cast<intptr_t>(m);
  ULOG(LOG_INFO, LIBSK, "entity->mConnArray->mSet(%d) OK, conn->mArrId(%d)", static_cast<int>(idx), conn->mArrId);
}

SkTCPStIdInfo* SkTCPEntity::mInitializeStServers(const char* hostName, uint16_t firstPort, uint16_t lastPort,
                                                 uint8_t mPri, int stOwner, int isRetry, int isEnable,
                                                 int isSoftClose, int IPvMode) {
  if (mStConnsArray == nullptr || !mStConnsArray->mIsValid() || mConnArray == nullptr || !mConnArray->mIsValid()) {
    ULOG(LOG_MIN, APP, "Invalid NULL mStConnsArray for mInitializeStServers()");
    return nullptr;
  }
  if (lastPort < firstPort) {
    ULOG(LOG_MIN, APP, "Invalid port range (%d,%d) for mInitializeStServers()", firstPort, lastPort);
    return nullptr;
  }
  // The group is built in a local record and copied into its slot.
  SkTCPStIdInfo tmpl;
  std::memset(static_cast<void*>(&tmpl), 0, sizeof tmpl);
  tmpl.mEntity = this;
  int count = static_cast<int>(lastPort) - static_cast<int>(firstPort) + 1;
  SkTCPStIdUID* uid =
      new (std::nothrow) SkTCPStIdUID(0, count, "SkTCPStIdUID", count, skTCPStIdUIDUserPtrNewFn, this, nullptr);
  if (uid == nullptr || !uid->mIsValid()) {
    ULOG(LOG_MIN, APP, "new SkTCPStIdUID(%d,%d) Fail. err(%s)", 0, count, uid ? genErrBuff : "new");
    tmpl.stUID = uid;
    tmpl.mClear();  // the members made before the failure
    return nullptr;
  }
  tmpl.stUID = uid;
  uint32_t slot = 0;
  SkTCPStIdInfo* group = mStConnsArray->mSet(&tmpl, nullptr, &slot);
  if (group == nullptr) {
    ULOG(LOG_MIN, APP, "mStConnsArray->mSet() Fail. err(%s)", genErrBuff);
    tmpl.mClear();
    return nullptr;
  }
  group->mArrId = slot;
  ULOG(LOG_INFO, LIBSK, "mStConnsArray->mSet(%d) OK", static_cast<int>(slot));

  int i = 0;
  for (int j = 0; j < count; j++) {
    uint16_t port = static_cast<uint16_t>(firstPort + j);
    if (skTCPInitalizeStServerFn(this, uid, i, hostName, port, mPri, stOwner, isRetry, isEnable, isSoftClose,
                                 IPvMode))
      i++;
    else
      ULOG(LOG_MIN, APP, "skTCPInitalizeStServerFn() Fail");
  }
  // Only members with a socket are ever handed out.
  for (int k = i; k < count; k++) {
    SkTCPStIdUID::Entry* entry = nullptr;
    if (uid->mFindEntry(k, &entry)) dropMember(this, entry);
  }
  if (i == 0) {
    group->mClear();
    std::memset(static_cast<void*>(group), 0, sizeof *group);
    if (!mStConnsArray->mReset(slot))
      ULOG(LOG_MIN, APP, "mStConnsArray->mReset(%d) Fail. err(%s)", static_cast<int>(slot), genErrBuff);
    return nullptr;
  }
  if (i < count) uid->mLimitEntries(i);
  group->mServerNum = static_cast<uint32_t>(i);
  return group;
}

// ---- members ----

int skTCPInitalizeStServerFn(SkTCPEntity* entity, SkTCPStIdUID* stUID, int entryIndex, const char* hostName,
                             uint16_t port, uint8_t mPri, int stOwner, int isRetry, int isEnable, int isSoftClose,
                             int IPvMode) {
  SkTCPStIdUID::Entry* entry = nullptr;
  if (entity == nullptr || stUID == nullptr || hostName == nullptr || !stUID->mFindEntry(entryIndex, &entry) ||
      !holdsConn(memberOf(entry))) {
    ULOG(LOG_MIN, APP, "Invalid NULL Input for skTCPInitalizeStServerFn()");
    return 0;
  }
  SkTCPStIdConn* m = memberOf(entry);
  SkTCPConn* c = m->conn;
  undoMember(c);  // what an earlier port left on this entry
  int arrId = c->mArrId;
  uint32_t serial = c->mSerial;
  c->mReset();
  c->mArrId = arrId;
  c->mSerial = serial;
  c->mStConn = m;
  std::snprintf(c->hostName, sizeof c->hostName, "%s", hostName);
  c->mChoice = skTCPChoiceServer;
  c->mEntity = entity;
  c->mPri = mPri;
  c->stOwner = stOwner;
  c->isSoftClose = isSoftClose;
  c->portNum = port;
  c->IPvMode = IPvMode;
  if (!skTCPSetServerAddr(c)) return 0;
  c->mStEnable = isEnable;
  if (isRetry) {
    c->mSensorTimer = addTimer(skTCPInitializeStServerRetryFn, kSkTCPServerRetryMs, kSkTCPServerRetryMs, m);
    if (c->mSensorTimer == nullptr) {
      ULOG(LOG_CRIT, APP, "ERROR : hName[%s] portNo[%d] retry", c->hostName, c->portNum);
      return 0;
    }
    return 1;
  }
  if (!skTCPInitializeStServerConnFn(m)) {
    ULOG(LOG_MIN, APP, "skTCPInitializeStServerConnFn() Fail");
    return 0;
  }
  return 1;
}

int skTCPInitializeStServerConnFn(SkTCPStIdConn* member) {
  if (member == nullptr || member->conn == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL for skTCPInitializeStServerConnFn()");
    return 0;
  }
  SkTCPConn* c = member->conn;
  SkTCPEntity* ent = c->mEntity;
  if (!holdsConn(member)) {
    ULOG(LOG_CRIT, APP, "ERROR: conn(%x) fd(%d) entity is null", skTCPAddr32(c), c->mFd);
    return 0;
  }
  int ok = c->IPvMode == kSkTCPIPv4 ? c->mBindServer() : c->mBindServerSt();
  if (ok) {
    c->mSensorStFd = registerSt(c, ent->mHandleStAccept, c->mStEnable);
    if (c->mSensorStFd == nullptr) {
      ULOG(LOG_CRIT, APP, "ERROR : server SkSensorRdFd Register");
      ok = 0;
    }
  }
  return skTCPEndServerSetUp(c, ok, skTCPStateINIT);
}

void skTCPInitializeStServerRetryFn(SkSensorTimer* timer) {
  if (timer == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL skTCPInitializeStServerRetryFn()");
    return;
  }
  SkTCPStIdConn* m = static_cast<SkTCPStIdConn*>(timer->mUserPtr);
  if (m == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL for skTCPInitializeStEnServerRetryFn()");
    SkWorld::sUnregisterTimer(timer);
    return;
  }
  skTCPInitializeStServerConnFn(m);
}

int SkTCPConn::mBindServer() {
  if (!skTCPBindServerFd(this)) return 0;
  keepChosenPort(this);
  return 1;
}

int SkTCPConn::mBindServerSt() {
  if (mFd >= 0) return 1;
  struct addrinfo* res = nullptr;
  // No host: the passive any-address of the hints' family.
  int rc = getaddrinfo(hostName[0] ? hostName : nullptr, mService, &mHints, &res);
  if (rc != 0) {
    ULOG(LOG_CRIT, APP, "ERROR : getaddrinfo() Error [%s]", gai_strerror(rc));
    return 0;
  }
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    if (skUtilSetTCPFd(fd, SK_FD_ALL, ai->ai_family) && bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      mFd = fd;
      std::memset(&mLocalSt, 0, sizeof mLocalSt);
      std::memcpy(&mLocalSt, ai->ai_addr, ai->ai_addrlen);
      if (ai->ai_family == AF_INET) std::memcpy(&mLocal, ai->ai_addr, sizeof mLocal);
      break;
    }
    close(fd);
  }
  freeaddrinfo(res);
  if (mFd < 0) {
    ULOG(LOG_CRIT, APP, "ERROR : Could Not open socket");
    return 0;
  }
  keepChosenPort(this);
  return 1;
}

// ---- taking and activating ----

SkTCPStIdConn* skTCPGetAvailPerStID(SkTCPStIdInfo* group) {
  if (group == nullptr || group->stUID == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL for skTCPGetAvailPerStID()");
    return nullptr;
  }
  SkTCPStIdUID* uid = group->stUID;
  int hold = uid->mGetHoldBucket();
  int max = static_cast<int>(uid->mGetMaxBucketNum());
  if (hold >= max) {
    ULOG(LOG_MIN, APP, "No Available SkTCPStIdInfo hold(%d) max(%d)", hold, max);
    return nullptr;
  }
  int32_t id = 0;
  uint32_t zero = 0;
  intptr_t extra = 0;
  if (uid->mSet(&id, &zero, &extra) == nullptr) {
    ULOG(LOG_MIN, APP, "stUID->mSet() Fail. hold(%d)/max(%d) err(%s)", hold, max, genErrBuff);
    return nullptr;
  }
  ULOG(LOG_INFO, LIBSK, "stUID(0x%x)->mSet(%d) OK", skTCPAddr32(uid), id);
  return reinterpret_cast<SkTCPStIdConn*>(extra);
}

SkTCPStIdConn* skTCPGetAvailStID(GenArray<SkTCPStIdInfo>* stConnsArray) {
  if (stConnsArray == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL for skTCPGetAvailStID()");
    return nullptr;
  }
  for (uint32_t i = 0; i < stConnsArray->mGetScanEnd(); i++) {
    if (!stConnsArray->mIsUsed(i)) continue;
    SkTCPStIdConn* m = skTCPGetAvailPerStID(&stConnsArray->mSlot(i)->element);
    if (m) return m;
  }
  ULOG(LOG_MIN, APP, "No Available SkTCPStIdInfo stConnsArray: hold(%d) max(%d)", stConnsArray->mGetHoldNum(),
       static_cast<int>(stConnsArray->mGetScanEnd()));
  return nullptr;
}

namespace {

// Activates the member a request took (nullptr when none was free).
SkTCPConn* activateTaken(SkTCPEntity* entity, SkTCPStIdConn* m, uint16_t maxAccepts, int keepOpen) {
  if (m == nullptr) {
    ULOG(LOG_MIN, APP, "skTCPGetAvailStID() Fail");
    return nullptr;
  }
  SkTCPConn* c = skTCPActivateServerConn(entity, m, maxAccepts, keepOpen);
  if (c == nullptr) ULOG(LOG_MIN, APP, "skTCPActivateServerConn(%d) Fail", maxAccepts);
  return c;
}

}  // namespace

SkTCPConn* SkTCPEntity::mRequestActiveServerConn(uint16_t maxAccepts, int keepOpen) {
  if (maxAccepts == 0) {
    ULOG(LOG_MIN, APP, "Invalid %d input for mRequestActiveServerConn()", maxAccepts);
    return nullptr;
  }
  return activateTaken(this, skTCPGetAvailStID(mStConnsArray), maxAccepts, keepOpen);
}

SkTCPConn* SkTCPEntity::mRequestActiveServerConn(SkTCPStIdInfo* group, uint16_t maxAccepts, int keepOpen) {
  if (maxAccepts == 0) {
    ULOG(LOG_MIN, APP, "Invalid %d input for mRequestActiveServerConn()", maxAccepts);
    return nullptr;
  }
  if (group != nullptr && group->mEntity != this) {
    ULOG(LOG_MIN, APP, "Invalid group(0x%x) of entity(0x%x) for mRequestActiveServerConn()", skTCPAddr32(group),
         skTCPAddr32(group->mEntity));
    return nullptr;
  }
  return activateTaken(this, skTCPGetAvailPerStID(group), maxAccepts, keepOpen);
}

SkTCPConn* skTCPActivateServerConn(SkTCPEntity* entity, SkTCPStIdConn* member, uint16_t maxAccepts, int keepOpen) {
  if (entity == nullptr || member == nullptr || maxAccepts == 0) {
    ULOG(LOG_MIN, APP, "Invalid NULL for skTCPActivateServerConn()");
    return nullptr;
  }
  member->maxAccepts = maxAccepts;
  member->accepted = 0;
  member->keepOpen = static_cast<uint32_t>(keepOpen);
  if (!holdsConn(member)) {
    ULOG(LOG_MIN, APP, "Invalid NULL conn from skTCPGetAvailStID()");
    return nullptr;
  }
  SkTCPConn* c = member->conn;
  if (c->mSensorStFd == nullptr) {
    char a[SK_ADDR_STR_LEN];
    ULOG(LOG_MIN, APP, "Invalid NULL mSensorStFd conn(%s)(0x%x)", skUtilAddrStr(&c->mLocal, 0, a), skTCPAddr32(c));
    return nullptr;
  }
  SkSensorStFd* moved = moveSensor(c);
  if (moved == nullptr) {
    ULOG(LOG_MIN, APP, "SkWorld::sExchange() Fail");
    return nullptr;
  }
  if (isListening(moved->mFd)) {
    // Kept open by an earlier activation: one late caller waiting in the
    // backlog is dropped.
    SkWorld::sBlockSignals();
    int nfd = accept(moved->mFd, nullptr, nullptr);
    SkWorld::sUnblockSignals();
    SK_TRACE(LOG_INFO, LIBSK, "for conn state(LISTEN) xaccept(%d) ->newfd(%d)", moved->mFd, nfd);
    if (nfd >= 0) {
      SK_TRACE(LOG_INFO, LIBSK, "for conn state(LISTEN) close newfd(%d)", nfd);
      skTCPMakeClose(nfd);
    }
    c->mState = skTCPStateLISTEN;
    return c;
  }
  if (listen(c->mFd, kSkTCPListenBacklog) != 0) {
    ULOG(LOG_CRIT, APP, "ERROR: server socket listen [%s]", strerror(errno));
    // Without a socket the sensor has nothing to watch.
    undoMember(c);
    return nullptr;
  }
  c->mState = skTCPStateLISTEN;
  if (entity->mHandleState) entity->mHandleState(entity, c, skTCPStateLISTEN);
  return c;
}

// ---- accepting ----

void skTCPHandleStAcceptFn(SkSensorStFd* sensor) {
  if (sensor == nullptr) {
    ULOG(LOG_CRIT, APP, "Invalid NULL Input for skTCPHandleStAcceptFn()");
    std::exit(1);
  }
  if (sensor->isEnable == 0) {
    ULOG(LOG_CRIT, APP, "Invalid skTCPHandleStAcceptFn for disabled sensor. fd(%d) pri(%d) id(%d)", sensor->mFd,
         sensor->mPri, sensor->mArrId);
    std::exit(1);
  }
  SkTCPConn* srv = static_cast<SkTCPConn*>(sensor->mOwnerConn);
  if (srv == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: serverConn(%d) is null", sensor->mFd);
    std::exit(1);
  }
  SkTCPEntity* ent = srv->mEntity;
  if (ent == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR: entity fd(%d) is null", sensor->mFd);
    std::exit(1);
  }
  SkTCPStIdConn* m = srv->mStConn;
  struct sockaddr_storage peer;
  std::memset(&peer, 0, sizeof peer);
  socklen_t plen = sizeof peer;
  SkWorld::sBlockSignals();
  int nfd = accept(sensor->mFd, reinterpret_cast<struct sockaddr*>(&peer), &plen);
  int err = errno;
  SkWorld::sUnblockSignals();
  if (nfd < 0) {
    ULOG(LOG_CRIT, APP, "ERROR:openFdNum(%d) serverSocket xaccept[%s]", ent->mConnArray->mGetHoldNum(),
         strerror(err));
    skTCPTraceState = skTCPStateFDMAX;
    if (srv->mSensorStFd == sensor) moveSensor(srv);
    if (ent->mHandleState) ent->mHandleState(ent, srv, skTCPStateFDMAX);
    return;
  }
  // A refused connection is closed unread and does not count as accepted.
  if (!skTCPAcceptedOwnerTaken(srv, nfd, &peer) || !skUtilSetTCPFd(nfd, SK_FD_ALL, peer.ss_family)) {
    skTCPMakeClose(nfd);
    return;
  }
  SkTCPConn base;
  base.mReset();
  base.mFd = nfd;
  base.mChoice = skTCPChoiceGClient;
  base.mEntity = ent;
  base.mPri = sensor->mPri;
  base.stOwner = srv->stOwner;
  base.mCopyWord = srv->mCopyWord;
  base.IPvMode = srv->IPvMode;
  int noMsg = 0;
  SkTCPConn* conn = skTCPTakeSlot(ent, &base, &noMsg);
  if (conn == nullptr) {
    ULOG(LOG_CRIT, APP, "ERROR : new SkTCPConn Set");
    skTCPMakeClose(nfd);
    return;
  }
  SK_TRACE(LOG_INFO, LIBSK, "entity->mConnArray->mSet(%d)", conn->mArrId);
  if (noMsg) {
    ULOG(LOG_CRIT, APP, "ERROR : new SkTCPMsg Set");
    conn->mClean();
    return;
  }
  if (srv->IPvMode == kSkTCPIPv4 && peer.ss_family == AF_INET) std::memcpy(&conn->mPeer, &peer, sizeof conn->mPeer);
  std::memcpy(&conn->mPeerSt, &peer, sizeof peer);
  uint32_t serial = srv->mSerial;
  ent->mRegisterConn(conn);
  // The state callback may have released the member's server connection.
  if (m == nullptr || srv->mSerial != serial || !holdsConn(m)) return;

  m->accepted++;
  if (m->accepted < m->maxAccepts) return;
  if (m->keepOpen == 0 && !skTCPRemakeSvConn(m)) {
    ULOG(LOG_MIN, APP, "skTCPRemakeSvConn() Fail");
    return;
  }
  srv->mState = skTCPStateSTFULL;
  if (ent->mHandleState) {
    ent->mHandleState(ent, srv, skTCPStateSTFULL);
    if (srv->mSerial != serial || !holdsConn(m)) return;
  }
  if (moveSensor(srv) == nullptr) {
    ULOG(LOG_MIN, APP, "SkWorld::sExchange() Fail");
    return;
  }
  SkTCPStIdUID* uid = m->owner;
  if (uid && uid->mReset(static_cast<int32_t>(m->uid)))
    ULOG(LOG_INFO, LIBSK, "stUID(0x%x)->mReset(%d) OK", skTCPAddr32(uid), static_cast<int>(m->uid));
  else
    ULOG(LOG_MIN, APP, "stUID->mReset(%d) Fail. err(%s)", static_cast<int>(m->uid), genErrBuff);
}

int skTCPRemakeSvConn(SkTCPStIdConn* member) {
  if (member == nullptr || !holdsConn(member)) {
    ULOG(LOG_MIN, APP, "Invalid NULL for skTCPRemakeSvConn()");
    return 0;
  }
  SkTCPConn* c = member->conn;
  if (c->mFd >= 0) skTCPMakeClose(c->mFd);
  c->mFd = -1;
  int ok = c->IPvMode == kSkTCPIPv4 ? c->mBindServer() : c->mBindServerSt();
  SkSensorStFd* st = c->mSensorStFd;
  if (ok && st && st->mFd != c->mFd) ok = followSensor(c);
  if (!ok) {
    // No socket: the sensor has nothing to watch.
    undoMember(c);
    return 0;
  }
  if (c->mSensorStFd) c->mSensorStFd->isEnable = c->mSensorStFd->isEnable ? 1 : 0;
  c->mState = skTCPStateINIT;
  return 1;
}

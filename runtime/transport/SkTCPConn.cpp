// TCP connection records: reset, hard and soft close, release, texts.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "containers/GenErr.h"
#include "containers/GenPool.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "transport/SkPTm.h"
#include "transport/SkTCP.h"
#include "transport/SkTCPPeerOwner.h"
#include "world/SkSensor.h"
#include "world/SkUtilNet.h"
#include "world/SkWorld.h"

namespace {
// Serial given out last. skTCPNewSerial adds one before it returns, so the first record gets 1 and
// differs from the 0 that mReset leaves.
uint32_t gConnSerial = 0;
}

// Keeps the low 32 bits of an address as a short label for the logs. On a 64-bit system two
// records can share a label, so it must not serve as a key.
unsigned skTCPAddr32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

ULogLimit* skTCPStrangerTraces() { return ULOG_SITE("SkTCP traces of connections not bound"); }

SkTraceMark skTCPListenerMark() { return SkTraceMark{skTCPStrangerTraces(), nullptr}; }

// The mark carries the address of mBound and not its value, so it points into the record's slot.
SkTraceMark skTCPConnMark(SkTCPConn* c) { return SkTraceMark{skTCPStrangerTraces(), &c->mBound}; }

// A null record counts as bound here and gets the world's limit; records not yet bound share one
// limit.
ULogLimit* skTCPTraceLimit(const SkTCPConn* c) {
  return c != nullptr && !c->mBound ? skTCPStrangerTraces() : SkWorld::sTraceLimit;
}

ULogLimit* skTCPWriteFailedSite() { return ULOG_SITE("SkTCP writes failed"); }

// Callers save a record's serial before a callback and compare it afterwards: a different number
// means that the slot now holds another connection.
uint32_t skTCPNewSerial() { return ++gConnSerial; }

// Overwrites every field without releasing anything, so the record must own nothing at this point.
// mFd has to be set after the memset, because 0 is a valid descriptor.
void SkTCPConn::mReset() {
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  mState = skTCPStateINIT;
  mFd = -1;
  mHints.ai_flags = AI_PASSIVE;
  mHints.ai_family = AF_UNSPEC;
  mHints.ai_socktype = SOCK_STREAM;
}

// Takes a slot filled from base and ties it to the slot's own message record. There are three
// results: null when no slot was had, a record with noMsg 1 when the slot has no message, or a
// record ready for use. In the second case the slot is taken, and the caller must give it back
// with mClean.
SkTCPConn* skTCPTakeSlot(SkTCPEntity* entity, const SkTCPConn* base, int* noMsg) {
  *noMsg = 0;
  intptr_t extra = 0;
  uint32_t idx = 0;
  SkTCPConn* conn = entity->mConnArray->mSet(base, &extra, &idx);
  if (conn == nullptr) return nullptr;
  conn->mArrId = static_cast<int>(idx);
  conn->mSerial = skTCPNewSerial();
  SkTCPMsg* msg = reinterpret_cast<SkTCPMsg*>(extra);
  conn->mMsg = msg;
  if (msg == nullptr) {
    *noMsg = 1;
    return conn;
  }
  // The message record stays with the slot from one connection to the next, so what the last one
  // left is cleared first.
  msg->mReset();
  if (msg->mPool) msg->mPool->mSetUser(conn);
  return conn;
}

// Chooses the kind of close. The soft one needs the flag, a timer entity, a record that is no
// listener, and either a connected state or a wait already running. A client still connecting is
// in state INIT and is therefore closed hard.
void SkTCPConn::mClean() {
  // mRelease sets mEntity to null, which makes a second clean of the same record harmless.
  if (mEntity == nullptr) {
    ULOG_LIMIT(skTCPTraceLimit(this), LOG_INFO, LIBSK, "<SkTCPConn::mClean> Already cleaned conn");
    return;
  }
  if (isSoftClose && mEntity->mSoftTm && mChoice != skTCPChoiceServer &&
      (mSoftTmID != 0 || mState == skTCPStateCONNECTED))
    mCleanSoft();
  else
    mCleanHard();
}

void SkTCPConn::mCleanHard() {
  // A soft-close timer still pending would later close whatever connection
  // holds this slot then.
  if (mSoftTmID != 0 && mEntity && mEntity->mSoftTm) skPTmCancel(mEntity->mSoftTm, mSoftTmID, nullptr);
  mSoftTmID = 0;
  if (mFd >= 0) skTCPMakeClose(mFd);
  mFd = -1;
  mRelease();
}

// Ends the sending side but keeps the descriptor, the sensors and the slot until the timer runs
// skPTmConnCleanSoftFn. Every step that fails on the way falls back to an immediate release, so
// the record cannot be left without a timer.
void SkTCPConn::mCleanSoft() {
  SkTCPEntity* ent = mEntity;
  if (mSoftTmID != 0) {
    // A second close during the wait closes at once.
    if (ent && ent->mSoftTm && skPTmCancel(ent->mSoftTm, mSoftTmID, nullptr))
      ULOG_LIMIT(skTCPTraceLimit(this), LOG_INFO, LIBSK, "<SkTCPConn::mCleanSoft> skPTmCancel(%d) OK", mSoftTmID);
    else
      ULOG(LOG_MIN, APP, "<SkTCPConn::mCleanSoft> skPTmCancel(%d) Fail", mSoftTmID);
    mSoftTmID = 0;
    mCleanHard();
    return;
  }
  if (mFd < 0) {
    mRelease();
    return;
  }
  if (shutdown(mFd, SHUT_WR) != 0) {
    ULOG_LIMIT(skTCPTraceLimit(this), LOG_INFO, LIBSK,
               "<skTCPMakeSoftClose> shutdown(%d,1) Fail. err(%s) --> cleanHard()", mFd, strerror(errno));
    mCleanHard();
    return;
  }
  int tick = ent ? ent->mSoftTick : 0;
  int id = (ent && ent->mSoftTm) ? skPTmSet(ent->mSoftTm, tick, 1, this, nullptr, 0, skPTmConnCleanSoftFn, nullptr)
                                 : 0;
  if (id == 0) {
    ULOG(LOG_MIN, APP, "<SkTCPConn::mCleanSoft> skPTmSet(%d,1) Fail", tick);
    mCleanHard();
    return;
  }
  // From here on the id leads a further mClean back into the soft branch, whatever mState says by
  // then, and that call ends the wait.
  mSoftTmID = id;
  ULOG_LIMIT(skTCPTraceLimit(this), LOG_INFO, LIBSK, "<SkTCPConn::mCleanSoft> skPTmSet(%d,1) OK", tick);
}

int skPTmConnCleanSoftFn(SkPTmInfo* info) {
  SkTCPConn* conn = info ? static_cast<SkTCPConn*>(info->mUserPtr) : nullptr;
  if (conn == nullptr) return 0;
  ULOG_LIMIT(skTCPTraceLimit(conn), LOG_INFO, LIBSK, "<skPTmConnCleanSoftFn> conn->mSoftTmID(%d) mFd(%d)",
             conn->mSoftTmID, conn->mFd);
  // The timer ends with this run: the record no longer holds it.
  conn->mSoftTmID = 0;
  // With the id already 0, mCleanHard skips the cancel and does not touch the timer that is
  // running now.
  conn->mCleanHard();
  return 1;
}

void SkTCPConn::mEndLogLimits() {
  mLogLimit.end();
  skTCPPeerOwnerListenerEnd(&mOwnerRefusals, &mOwnerLog);
}

// Gives back all that the record holds except the socket: mFd is only forgotten, so a caller with
// an open descriptor closes it first.
void SkTCPConn::mRelease() {
  if (mOwnerRefusals != 0 && mChoice != skTCPChoiceServer) {
    // A client refused for the owner of the other end: the count, once.
    char who[sizeof hostName + 48];
    // Has to come before mEndLogLimits, which is handed the same counter.
    skTCPPeerOwnerEnd(skTCPOwnerWho(this, who, sizeof who), portNum, &mOwnerRefusals);
  }
  mEndLogLimits();
  mFd = -1;
  if (mMsg) {
    // Emptied but not deleted: the slot's extra value still points to it, and skTCPTakeSlot hands
    // it to the next connection.
    mMsg->mReset();
    if (mMsg->mPool) mMsg->mPool->mSetUser(nullptr);
  }
  mMsg = nullptr;
  if (mSensorRdFd) SkWorld::sUnregisterRd(mSensorRdFd);
  mSensorRdFd = nullptr;
  if (mSensorWrFd) SkWorld::sUnregisterWr(mSensorWrFd);
  mSensorWrFd = nullptr;
  if (mSensorTimer) SkWorld::sUnregisterTimer(mSensorTimer);
  mSensorTimer = nullptr;
  if (mSensorStFd) SkWorld::sUnregisterSt(mSensorStFd);
  mSensorStFd = nullptr;
  if (mEntity) {
    ULOG_LIMIT(skTCPTraceLimit(this), LOG_INFO, LIBSK, "mEntity->mConnArray->mReset(%d), conn(0x%x)", mArrId,
               skTCPAddr32(this));
    if (!mEntity->mConnArray->mReset(static_cast<uint32_t>(mArrId)))
      ULOG(LOG_MIN, APP, "mConnArray->mReset(%d) Fail. err(%s)", mArrId, genErrBuff);
  }
  // Cleared after the slot is returned, since the array is reached through it.
  mEntity = nullptr;
  mSoftTmID = 0;
}

// The text lives in a static buffer and is overwritten by the next call.
const char* SkTCPConn::mPrint() {
  static char buf[512];
  char st[24], ch[16], loc[SK_ADDR_STR_LEN], peer[SK_ADDR_STR_LEN];
  skTCPStateStr(mState, st);
  skTCPChoiceStr(mChoice, ch);
  skUtilAddrStr(&mLocal, 0, loc);
  skUtilAddrStr(&mPeer, 0, peer);
  std::snprintf(buf, sizeof buf, "choice(%s) state(%s) local(%s) peer(%s) fd(%d) aidx(%d)", ch, st, loc, peer, mFd,
                mArrId);
  return buf;
}

// Has its own static buffer, apart from mLocalStr's, so one log line can use both texts, but not
// two peers.
const char* SkTCPConn::mPeerStr() {
  static char buf[SK_ADDR_STR_LEN];
  if (IPvMode == kSkTCPIPv4) return skUtilAddrStr(&mPeer, 1, buf);
  return skUtilStAddrStr(&mPeerSt, 1, buf);
}

const char* SkTCPConn::mLocalStr() {
  static char buf[SK_ADDR_STR_LEN];
  if (IPvMode == kSkTCPIPv4) return skUtilAddrStr(&mLocal, 1, buf);
  return skUtilStAddrStr(&mLocalSt, 1, buf);
}

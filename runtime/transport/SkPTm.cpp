/*
 * Runs timers that expire after a number of ticks of their entity's unit, driven by one periodic
 * sensor per entity. Setting a timer takes an id, puts a payload into the pool of its tick value
 * (built on first use) and records both in the id table. Each sensor run serves the active pools;
 * an expired payload comes back through the pool's handler, which calls the callback and then
 * queues the payload again or frees the id. Timers set while runs are owed or under way wait in a
 * held list. A run that leaves nothing queued or held switches the sensor off.
 */
#include "transport/SkPTm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "containers/GenErr.h"
#include "containers/GenPool.h"
#include "log/ULog.h"
#include "world/SkSensor.h"
#include "world/SkUtilTime.h"
#include "world/SkWorld.h"

// ---------------------------------------------------------------- units

const char* skPTmUnitStr(SkPTmUnit unit) {
  switch (unit) {
    case skPTmUnit10MSEC: return "10MSEC";
    case skPTmUnit50MSEC: return "50MSEC";
    case skPTmUnit100MSEC: return "100MSEC";
    case skPTmUnitSEC: return "SEC";
    case skPTmUnitMIN: return "MIN";
    case skPTmUnit1MSEC: return "1MSEC";
  }
  static char text[32];
  std::snprintf(text, sizeof(text), "invalid unit=%d", static_cast<int>(unit));
  return text;
}

int skPTmUnitMs(SkPTmUnit unit) {
  switch (unit) {
    case skPTmUnit10MSEC: return 10;
    case skPTmUnit50MSEC: return 50;
    case skPTmUnit100MSEC: return 100;
    case skPTmUnitSEC: return 1000;
    case skPTmUnitMIN: return 60000;
    case skPTmUnit1MSEC: return 1;
  }
  ULOG(LOG_MIN, APP, "Undefined SkPTmUnit(%d)", static_cast<int>(unit));
  return 0;
}

// Turns the requested sensor period r, in milliseconds, into one the unit accepts; 0 means
// refused, and r 0 picks the unit's default. From 50MSEC up, r is rounded down to a multiple of 10
// (100 for minutes), so 37 for 100MSEC gives 30. A period longer than the unit is refused, and so
// is one that rounds down to 0, such as 5 for 50MSEC. 1MSEC gives 1 for whatever r is not
// negative.
int skPTmUnitResolution(SkPTmUnit unit, int r) {
  if (r < 0) return 0;
  switch (unit) {
    case skPTmUnit10MSEC:
      if (r <= 1) return 2;
      return r <= 10 ? r : 0;
    case skPTmUnit50MSEC:
      if (r == 0) return 10;
      return r <= 50 ? r / 10 * 10 : 0;
    case skPTmUnit100MSEC:
      if (r == 0) return 10;
      return r <= 100 ? r / 10 * 10 : 0;
    case skPTmUnitSEC:
      if (r == 0) return 100;
      return r <= 1000 ? r / 10 * 10 : 0;
    case skPTmUnitMIN:
      if (r == 0) return 100;
      return r <= 60000 ? r / 100 * 100 : 0;
    case skPTmUnit1MSEC:
      return 1;
  }
  ULOG(LOG_MIN, APP, "Undefined SkPTmUnit(%d)", static_cast<int>(unit));
  return 0;
}

// Gives the number of sensor runs in one unit, the factor between ticks and a pool's TTL: SEC at
// 10 ms gives 100, MIN at 100 ms gives 600. The division drops a remainder. A resolution longer
// than the unit leaves no whole run and gives 0, which the callers take as failure.
uint32_t skPTmUnitDivisor(SkPTmUnit unit, int resolution) {
  int ms = skPTmUnitMs(unit);
  if (ms == 0 || resolution <= 0 || resolution > ms) return 0;
  return static_cast<uint32_t>(ms / resolution);
}

int skPTmUnitLen(SkPTmUnit unit) {
  switch (unit) {
    case skPTmUnit10MSEC: return 1;
    case skPTmUnit50MSEC: return 5;
    case skPTmUnit100MSEC: return 10;
    case skPTmUnitSEC: return 100;
    case skPTmUnitMIN: return 6000;
    default: break;
  }
  ULOG(LOG_MIN, APP, "Undefined SkPTmUnit(%d)", static_cast<int>(unit));
  return 0;
}

namespace {

// The info record and the payload copy of the expiry path, shared by all
// entities (the expiry path is not re-entrant).
SkPTmInfo sInfo;
// Separate from an entity's own mPayload scratch: a callback that sets a timer fills that one,
// while this copy is still needed to queue the running timer again.
SkPTmPayload sCopy;

uint32_t entrySize(uint32_t payloadLen) { return GenPool::sEntrySize(payloadLen, 0, false); }

}  // namespace

// ---------------------------------------------------------------- element

SkPTmEle::SkPTmEle(SkPTmEntity* entity, int tick, uint32_t divisor, int poolSize, int poolGrow, int holdNum,
                   int poolHold)
    : mEntity(entity), mActive(1), mMaxTTL(0), mTickIdx(-1), mPool(nullptr), mValid(0), mTick(tick) {
  // The TTL counts sensor runs: tick 3 of 100MSEC at 10 ms has divisor 10 and lasts 30 runs, or
  // 300 ms. The product is formed in 64 bits and capped, so that it cannot wrap to a negative TTL.
  long long ttl = static_cast<long long>(tick) * divisor;
  mMaxTTL = ttl > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(ttl);
  char name[64];
  std::snprintf(name, sizeof(name), "SkPTmPool_%s_%d", skPTmUnitStr(entity->mUnit), tick);
  uint32_t qs = poolSize > 0 ? static_cast<uint32_t>(poolSize) : 1024u;
  uint32_t grow = poolGrow > 0 ? static_cast<uint32_t>(poolGrow) : 0u;
  mPool = new (std::nothrow)
      GenPool(qs, mMaxTTL, grow, holdNum, poolHold, -1, name, 0, skPTmPoolGrowNotifyFn);
  if (mPool == nullptr || !mPool->mIsValid()) {
    ULOG(LOG_MIN, APP, "new GenPool(%d,%d,%d,%d,%d) Fail", poolSize, mMaxTTL, poolSize, poolGrow, holdNum);
    delete mPool;
    mPool = nullptr;
    return;
  }
  mPool->mSetUser(this);
  ULOG(LOG_DEB0, LIBSK, "new SkPTmEle:tick(%d) maxTTL(%d) poolLen(%d) eleNum(%d)totalTmNum(%d) holdTmNum(%d)", tick,
       mPool->mGetDefaultTtl(), poolSize, holdNum,
       entity->mTmUID ? static_cast<int>(entity->mTmUID->mGetMaxBucketNum()) : 0,
       entity->mTmUID ? entity->mTmUID->mGetHoldBucket() : 0);
  mValid = 1;
}

SkPTmEle::~SkPTmEle() {
  delete mPool;
  mPool = nullptr;
  mValid = 0;
  mActive = 0;
}

// ---------------------------------------------------------------- entity

SkPTmEntity::SkPTmEntity(SkPTmUnit unit, int maxTm, int holdTm, int argSize, int uidGrow, int poolHold,
                         int resolution)
    : mUnit(unit),
      mHoldTmNum(0),
      mUidGrow(0),
      mPoolGrowSize(0),
      mPoolHold(0),
      mDivisor(0),
      mPoolSize(0),
      mTmUID(nullptr),
      mTickArray(nullptr),
      mPTmElePtrArray(nullptr),
      mPayload(nullptr),
      mSensorTimer(nullptr),
      mValid(0),
      mMaxTm(0),
      mResolution(0),
      mPayloadSize(0) {
  // The order matters: holdTm falls back on the maxTm just settled, and poolHold on the holdTm
  // just settled. With maxTm 100, holdTm 0, and -1 for uidGrow and poolHold, all four become 100.
  if (maxTm <= 0) maxTm = kSkPTmDefaultMaxTm;
  if (holdTm <= 0) holdTm = maxTm;
  if (uidGrow == -1) uidGrow = maxTm;
  if (poolHold == -1) poolHold = holdTm;
  if (argSize < 0) argSize = 0;
  if (argSize > kSkPTmMaxArgSize) argSize = kSkPTmMaxArgSize;
  mMaxTm = maxTm;
  mHoldTmNum = holdTm;
  mUidGrow = uidGrow;
  mPoolHold = poolHold;
  mPayloadSize = static_cast<uint16_t>(argSize + kSkPTmPayloadHdrLen);
  // Pools grow and start by whole ring entries (payload and pool header).
  int entry = static_cast<int>(entrySize(mPayloadSize));
  mPoolGrowSize = (poolHold < 0 ? holdTm : poolHold) * entry;
  mPoolSize = entry * holdTm;

  // From here on a failure just returns with mValid still 0. skPTmOpen then deletes the entity,
  // and the destructor can cope with a half-built one because the pointers all started as null.
  mTickArray = new (std::nothrow) SkPTmTickArray(kSkPTmTickArraySize, kSkPTmTickArrayGrow);
  if (mTickArray == nullptr || !mTickArray->mIsValid()) {
    ULOG(LOG_MIN, APP, "<SkPTmEntity::SkPTmEntity> mTickArray = new SkPTmTickArray(%d,%d) Fail. err(%s)",
         kSkPTmTickArraySize, kSkPTmTickArrayGrow, genErrBuff);
    return;
  }
  // Indexed by the tick itself and created without growth, so kSkPTmMaxTick bounds the ticks an
  // entity can have. mTickArray lists the ticks in use, so that a sensor run need not walk all
  // possible ones.
  mPTmElePtrArray = new (std::nothrow) SkPTmElePtrArray(kSkPTmMaxTick, 0);
  if (mPTmElePtrArray == nullptr || !mPTmElePtrArray->mIsValid()) {
    ULOG(LOG_MIN, APP, "<SkPTmEntity::SkPTmEntity> mPTmElePtrArray = new SkPTmElePtrArray(%d,%d) Fail. err(%s)",
         kSkPTmMaxTick, 0, genErrBuff);
    return;
  }
  char name[64];
  std::snprintf(name, sizeof(name), "SkPTmUID_%s", skPTmUnitStr(unit));
  mTmUID = new (std::nothrow) SkPTmUID(1, maxTm, name, uidGrow, nullptr, this, skPTmUIDGrowNotifyFn);
  if (mTmUID == nullptr) {
    ULOG(LOG_MIN, APP, "new SkPTmUID(1,%d,%d) Fail", maxTm, uidGrow);
    return;
  }
  if (!mTmUID->mIsValid()) {
    ULOG(LOG_MIN, APP, "new SkPTmUID(1,%d,%d) Fail. Not Valid", maxTm, uidGrow);
    return;
  }
  mPayload = new (std::nothrow) SkPTmPayload();
  if (mPayload == nullptr) {
    ULOG(LOG_MIN, APP, "new SkPTmPayload() Fail");
    return;
  }
  std::memset(static_cast<void*>(mPayload), 0, sizeof(*mPayload));
  mPayload->mEntity = this;

  mResolution = skPTmUnitResolution(unit, resolution);
  mDivisor = mResolution ? skPTmUnitDivisor(unit, mResolution) : 0;
  if (mResolution == 0 || mDivisor == 0) {
    ULOG(LOG_MIN, APP, "Invalid Resolution for this Unit. u(%d)/r(%d)", static_cast<int>(unit), resolution);
    return;
  }

  SkSensorTimer t(skPTmUnitTickHandle, kSkPTmFirstMs, static_cast<uint32_t>(mResolution), this, 0,
                  kSkPTmLateLimitMs, kSkPTmLateFactor);
  mSensorTimer = SkWorld::sRegisterTimer(&t);
  if (mSensorTimer == nullptr) return;  // logged by the world
  // The sensor stays off until skPTmInternalSet enters a timer, so an entity without timers causes
  // no runs.
  mSensorTimer->mDisable();
  mValid = 1;
}

SkPTmEntity::~SkPTmEntity() {
  if (mPTmElePtrArray != nullptr) {
    for (uint32_t i = 0; i < mPTmElePtrArray->mGetScanEnd(); i++) {
      SkPTmEle** e = nullptr;
      if (mPTmElePtrArray->mIsUsed(i) && mPTmElePtrArray->mFind(i, &e) && *e != nullptr) delete *e;
    }
  }
  delete mTickArray;
  mTickArray = nullptr;
  delete mPTmElePtrArray;
  mPTmElePtrArray = nullptr;
  delete mTmUID;
  mTmUID = nullptr;
  delete mPayload;
  mPayload = nullptr;
  // The sensor was registered with the world and is handed back there instead of being deleted.
  // Left registered, it would call skPTmUnitTickHandle with a pointer to an entity that is gone.
  if (mSensorTimer != nullptr) SkWorld::sUnregisterTimer(mSensorTimer);
  mSensorTimer = nullptr;
  mValid = 0;
}

SkPTmEle* SkPTmEntity::mFindEle(int tick) const {
  if (tick <= 0 || mPTmElePtrArray == nullptr) return nullptr;
  SkPTmEle** e = nullptr;
  if (!mPTmElePtrArray->mFind(static_cast<uint32_t>(tick), &e)) return nullptr;
  return *e;
}

// Builds the element of a tick and enters it twice: its pointer in mPTmElePtrArray at index tick,
// for lookups, and the tick in mTickArray, for the scan of the sensor runs. A failure undoes the
// earlier steps, so that no element is left in one array only. Both callers first look whether the
// tick already has an element. fromControl changes nothing but the log text.
SkPTmEle* SkPTmEntity::mAddEle(int tick, int poolSize, int poolGrow, int holdNum, int poolHold, bool fromControl) {
  SkPTmEle* ele = nullptr;
  // A tick beyond the element array is refused before anything is built.
  if (tick >= static_cast<int>(mPTmElePtrArray->mGetMaxEleNum())) {
    genErrSet("Out of Range (%d)/(0,%d,%d)", tick, static_cast<int>(mPTmElePtrArray->mGetMaxEleNum()),
              static_cast<int>(mPTmElePtrArray->mGetMaxEleNum()));
    if (fromControl)
      ULOG(LOG_MIN, APP, "entity->mPTmElePtrArray->mISet(%d) Fail", tick);
    else
      ULOG(LOG_MIN, APP, "entity->mPTmElePtrArray->mISet(%d) Fail. err(%s)", tick, genErrBuff);
    return nullptr;
  }
  ele = new (std::nothrow) SkPTmEle(this, tick, mDivisor, poolSize, poolGrow, holdNum, poolHold);
  if (ele == nullptr || !ele->mValid) {
    if (fromControl) {
      if (ele == nullptr)
        ULOG(LOG_MIN, APP, "new SkPTmEle(%d,%d,%d,%d) Fail", tick, poolSize, poolGrow, holdNum);
      else
        ULOG(LOG_MIN, APP, "new SkPTmEle(%d,%d,%d,%d) is Not Valid", tick, poolSize, poolGrow, holdNum);
    } else {
      if (ele == nullptr)
        ULOG(LOG_MIN, APP, "new SkPTmEle(%d,%d,%d,%d,%d,%d) Fail", tick, static_cast<int>(mDivisor), poolSize,
             poolGrow, holdNum, poolHold);
      else
        ULOG(LOG_MIN, APP, "new SkPTmEle(%d,%d,%d,%d,%d,%d) is Not Valid", tick, static_cast<int>(mDivisor),
             poolSize, poolGrow, holdNum, poolHold);
    }
    delete ele;
    return nullptr;
  }
  if (mPTmElePtrArray->mISet(&ele, static_cast<uint32_t>(tick)) == nullptr) {
    if (fromControl)
      ULOG(LOG_MIN, APP, "entity->mPTmElePtrArray->mISet(%d) Fail", tick);
    else
      ULOG(LOG_MIN, APP, "entity->mPTmElePtrArray->mISet(%d) Fail. err(%s)", tick, genErrBuff);
    delete ele;
    return nullptr;
  }
  int t = tick;
  uint32_t idx = 0;
  if (mTickArray->mSet(&t, nullptr, &idx) == nullptr) {
    ULOG(LOG_MIN, APP, "entity->mTickArray->mSet(%d) Fail. err(%s)", tick, genErrBuff);
    mPTmElePtrArray->mReset(static_cast<uint32_t>(tick));
    delete ele;
    return nullptr;
  }
  ele->mTickIdx = static_cast<int32_t>(idx);
  return ele;
}

// Prepares a tick before its first timer, with pool sizes of its own. ops holds the tick, the
// number of timers to hold, the argument size and the number of timers to grow by; a negative
// fourth value grows by the hold number. A tick that already has an element gives 1 and keeps its
// old sizes.
int SkPTmEntity::mCreateTicks(const int32_t* ops) {
  if (ops == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL Input for SkPTmEntity::mCreateTicks()");
    return 0;
  }
  int tick = ops[0], hold = ops[1], argSize = ops[2], poolHold = ops[3];
  if (tick == 0) {
    ULOG(LOG_MIN, APP, "Invalid (0) tick for SkPTmEntity::mCreateTicks()");
    return 0;
  }
  if (tick < 0 || hold < 0 || argSize < 0 || argSize > kSkPTmMaxArgSize) {
    ULOG(LOG_MIN, APP, "new SkPTmEle(%d,%d,%d,%d) is Not Valid", tick, 0, 0, hold);
    return 0;
  }
  if (mFindEle(tick) != nullptr) return 1;
  int entry = static_cast<int>(entrySize(static_cast<uint32_t>(argSize) + kSkPTmPayloadHdrLen));
  int poolSize = hold * entry;
  int poolGrow = (poolHold < 0 ? hold : poolHold) * entry;
  return mAddEle(tick, poolSize, poolGrow, hold, poolHold, true) != nullptr ? 1 : 0;
}

// Takes the tick out of both arrays, drops its held timers, frees the ids of its timers and
// deletes the element with its pool. Held records and ids are matched by tick; an id left behind
// would name a payload in a pool that no longer exists.
int SkPTmEntity::mDestroyTick(int tick) {
  if (tick <= 0) {
    ULOG(LOG_MIN, APP, "Invalid (%d) tick for SkPTmEntity::mDestroyTick()", tick);
    return 0;
  }
  SkPTmEle** e = nullptr;
  if (!mPTmElePtrArray->mFind(static_cast<uint32_t>(tick), &e)) {
    ULOG(LOG_MIN, APP, "mElePtrArray->mFind(%d) Fail. err(%s)", tick, genErrBuff);
    return 0;
  }
  // Copied out first, because e points into the array slot that mReset frees.
  SkPTmEle* ele = *e;
  if (!mPTmElePtrArray->mReset(static_cast<uint32_t>(tick))) {
    ULOG(LOG_MIN, APP, "entity->mPTmElePtrArray->mReset(%d) Fail", tick);
    return 0;
  }
  // A failure here is only logged: the element has already left mPTmElePtrArray, and a sensor run
  // skips a listed tick that has no element.
  if (ele != nullptr && !mTickArray->mReset(static_cast<uint32_t>(ele->mTickIdx))) {
    ULOG(LOG_MIN, APP, "mTickArray->mReset(%d,%d) Fail. err(%s)", ele->mTickIdx, tick, genErrBuff);
  }
  // The timers of the tick end with it: their ids are free again.
  mHeld.erase(std::remove_if(mHeld.begin(), mHeld.end(), [tick](const SkPTmHeld& h) { return h.mTick == tick; }),
              mHeld.end());
  SkPTmUIDEntry* en = nullptr;
  int32_t id = 0;
  mTmUID->mRewind();
  while (mTmUID->mNext(&en, &id)) {
    if (en->mTick == tick) mTmUID->mReset(id);
  }
  delete ele;
  return 1;
}

// Elements created later use the new unit, while existing ones keep the TTL worked out in their
// constructor. With resolution 10, going from 100MSEC to SEC raises the divisor from 10 to 100.
// With resolution 100, a change to 10MSEC is refused and the old unit stays.
int SkPTmEntity::mChangeUnit(SkPTmUnit unit) {
  // The sensor keeps its period; the periods per unit follow the new unit.
  uint32_t d = skPTmUnitDivisor(unit, mResolution);
  if (d == 0) return 0;
  mUnit = unit;
  mDivisor = d;
  return 1;
}

// ---------------------------------------------------------------- interface

SkPTmEntity* skPTmOpen(SkPTmUnit unit, int maxTm, int holdTm, int argSize, int uidGrow, int poolHold,
                       int resolution) {
  SkPTmEntity* e = new (std::nothrow) SkPTmEntity(unit, maxTm, holdTm, argSize, uidGrow, poolHold, resolution);
  if (e != nullptr && e->mValid) return e;
  ULOG(LOG_MIN, APP, "new SkPTmEntity() Fail");
  delete e;
  return nullptr;
}


namespace {

// Keeps the timer being set (the entity's payload scratch) out of its pool
// for the next `steps` sensor runs.
int holdTimer(SkPTmEntity* entity, int32_t tmId, int tick, uint32_t steps, uint32_t len) {
  SkPTmHeld h;
  h.mTmID = tmId;
  h.mTick = tick;
  h.mStepsLeft = steps;
  h.mLen = len;
  std::memcpy(static_cast<void*>(&h.mPayload), entity->mPayload, len);
  try {
    entity->mHeld.push_back(h);
  } catch (const std::bad_alloc&) {
    ULOG(LOG_MIN, APP, "hold of timer(%d) tick(%d) Fail: no memory", tmId, tick);
    return 0;
  }
  ULOG(LOG_DEB1, LIBSK, "<skPTmInternalSet> tmID(%d) held for %d steps", tmId, static_cast<int>(steps));
  return 1;
}

void dropHeld(SkPTmEntity* entity, int32_t tmId) {
  auto& v = entity->mHeld;
  v.erase(std::remove_if(v.begin(), v.end(), [tmId](const SkPTmHeld& h) { return h.mTmID == tmId; }), v.end());
}

// One sensor run has passed: the held timers whose wait is over join their
// pools, as a timer set now would.
void releaseHeld(SkPTmEntity* entity) {
  auto& v = entity->mHeld;
  size_t keep = 0;
  for (size_t i = 0; i < v.size(); i++) {
    // A timer with 2 steps stays through the next run (2 to 1) and joins its pool at the end of
    // the one after (1 to 0). Records that still wait are moved to the front; keep is never
    // greater than i, so no record is overwritten before it has been looked at.
    if (--v[i].mStepsLeft > 0) {
      if (keep != i) v[keep] = v[i];
      keep++;
      continue;
    }
    const SkPTmHeld& h = v[i];
    SkPTmUIDEntry* en = nullptr;
    // A timer cancelled or ended with its tick meanwhile left no entry (or
    // its id went to a timer of its own).
    if (!entity->mTmUID->mFind(h.mTmID, &en) || en->mPayloadId != kSkPTmHeldPayloadId || en->mTick != h.mTick)
      continue;
    SkPTmEle* ele = entity->mFindEle(h.mTick);
    int32_t payloadId = 0;
    if (ele == nullptr || ele->mPool == nullptr ||
        !ele->mPool->mSetPayload(&h.mPayload, h.mLen, &payloadId, skGenPoolTtlHandle, 0)) {
      ULOG(LOG_MIN, APP, "ele->mPool->mSetPayload(%d) Fail", static_cast<int>(h.mLen));
      // The set has already returned this id to its caller. Without a payload the timer can never
      // expire, so the id is given up here or it would stay in use.
      entity->mTmUID->mReset(h.mTmID);
      continue;
    }
    en->mPayloadId = payloadId;
  }
  v.resize(keep);
}

int skPTmInternalSet(SkPTmEntity* entity, int tick, int repeatNum, void* userPtr, const void* arg,
                     unsigned short argSize, SkPTmCallback cb) {
  // -1 repeats without end; skPTmSet has already turned a count of 0 into -1.
  if (tick <= 0 || repeatNum < -1) {
    ULOG(LOG_MIN, APP, "Invalid tick(%d) or repeatNum(%d) for skPTmSet()", tick, repeatNum);
    return 0;
  }
  SkPTmEle* ele = nullptr;
  SkPTmEle** slot = nullptr;
  if (entity->mPTmElePtrArray->mFind(static_cast<uint32_t>(tick), &slot)) {
    ele = *slot;
    if (ele == nullptr) {
      ULOG(LOG_MIN, APP, "entity->mPTmElePtrArray->mFind(%d) Fail", tick);
      return 0;
    }
  } else {
    ele = entity->mAddEle(tick, entity->mPoolSize, entity->mPoolGrowSize, entity->mHoldTmNum, entity->mPoolHold,
                          false);
    if (ele == nullptr) return 0;
  }
  if (!ele->mActive) {
    ULOG(LOG_MIN, APP, "pTmEle(%d) is Not Active(%d)", tick, static_cast<int>(ele->mActive));
    return 0;
  }
  if (argSize > kSkPTmMaxArgSize) {
    ULOG(LOG_MIN, APP, "Too Big argSize (%d)/(%d)", static_cast<int>(argSize), kSkPTmMaxArgSize);
    return 0;
  }
  SkPTmUID* uid = entity->mTmUID;
  int32_t tmId = 0;
  // The id comes first because the payload carries it, and the table entry comes last because it
  // needs the payload's id in the pool.
  if (!uid->mGetNextEntryId(&tmId)) {
    ULOG(LOG_MIN, APP,
         "entity->mTmUID->mGetNextEntryId() tick(%d) Fail mMaxBucketNum(%d) mHoldBucket(%d) mLastBucket(%d) "
         "err(%s)mGrowNum(%d)",
         tick, static_cast<int>(uid->mGetMaxBucketNum()), uid->mGetHoldBucket(), uid->mGetLastBucket(), genErrBuff,
         uid->mGetGrowNum());
    return 0;
  }
  SkPTmPayload* p = entity->mPayload;
  p->mEntity = entity;
  p->mEle = ele;
  p->mTmID = tmId;
  p->mRepeatNum = repeatNum;
  p->mCallback = cb;
  p->mUserPtr = userPtr;
  p->mArgSize = argSize;
  if (argSize != 0 && arg != nullptr) {
    std::memcpy(p->mArg, arg, argSize);
  } else if (argSize != 0) {
    // A size without data still reserves the bytes. They are zeroed so that the argument of an
    // earlier timer does not show through the shared scratch.
    std::memset(p->mArg, 0, argSize);
  }
  uint32_t len = argSize + kSkPTmPayloadHdrLen;
  int32_t payloadId = 0;
  // Runs the sensor still owes for time before now (after a stall): the
  // timer waits them out before it joins its pool. Inside the sensor's own
  // run (a callback of this entity sets it) those leave the run out, but
  // the run still serves pools after this one, the timer's own among them
  // maybe, and holds its timers to the run's end: the timer waits the run
  // out too, and joins its pool once every pool has been served.
  uint32_t owed = entity->mSensorTimer->mRunsOwed() + (entity->mInRun ? 1u : 0u);
  // With 2 runs owed the timer is held for 2 steps, or for 3 when a callback of this entity sets
  // it, since the end of the current run takes one off.
  if (owed > 0) {
    if (!holdTimer(entity, tmId, tick, owed, len)) return 0;
    // Stands in for a pool id and tells skPTmCancel and releaseHeld that the payload is in mHeld.
    payloadId = kSkPTmHeldPayloadId;
  } else if (!ele->mPool->mSetPayload(p, len, &payloadId, skGenPoolTtlHandle, 0)) {
    ULOG(LOG_MIN, APP, "ele->mPool->mSetPayload(%d) Fail", static_cast<int>(len));
    return 0;
  } else {
    ULOG(LOG_DEB1, LIBSK, "pool->mSetPayload() tmID(%d)", payloadId);
  }
  SkPTmUIDEntry en = {tick, payloadId};
  if (uid->mSet(tmId, &en) == nullptr) {
    ULOG(LOG_MIN, APP, "entity->mTmUID->mSet(%d) Fail. err(%s)", tmId, genErrBuff);
    // The payload has to leave the place it was just put into, or it would expire under an id the
    // caller never received.
    if (payloadId == kSkPTmHeldPayloadId)
      dropHeld(entity, tmId);
    else
      ele->mPool->mCancelPayload(payloadId);  // leaves without a callback
    return 0;
  }
  if (!entity->mSensorTimer->mEnabled) {
    entity->mSensorTimer->mEnable();
    SK_TRACE(LOG_INFO, LIBSK, "<skPTmInternalSet> entity->mSensorTimer->mEnable()");
  }
  ULOG(LOG_DEB1, LIBSK, "<skPTmInternalSet> entity->mTmUID->mSet(%d) OK. (%d)/(%d)", tmId, uid->mGetHoldBucket(),
       static_cast<int>(uid->mGetMaxBucketNum()));
  return tmId;
}

}  // namespace

int skPTmSet(SkPTmEntity* entity, int tick, int repeatNum, void* userPtr, const void* arg, unsigned short argSize,
             SkPTmCallback cb, void* reserved) {
  (void)reserved;
  // A timer without a callback could only fail at its expiry.
  if (entity == nullptr || !entity->mValid || cb == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL Input for skPTmSet()");
    return 0;
  }
  // A caller's 0 means no limit, just like -1. It must not reach the payload as 0, because the
  // expiry path takes that count as finished.
  if (repeatNum == 0) repeatNum = -1;
  int id = skPTmInternalSet(entity, tick, repeatNum, userPtr, arg, argSize, cb);
  if (id == 0) ULOG(LOG_MIN, APP, "skPTmInternalSet(%d) Fail", tick);
  return id;
}

// Ends a timer by taking its payload out of the pool or the held list and then freeing its id. In
// the timer's own callback the payload is in neither place, so the pool's cancel fails and 0 is
// returned. The timer still ends if the callback passed on its info, because the expiry path reads
// the zeroed count once the callback is back.
int skPTmCancel(SkPTmEntity* entity, int tmID, SkPTmInfo* info) {
  if (entity == nullptr || !entity->mValid) {
    ULOG(LOG_MIN, APP, "Invalid NULL Input for skPTmCancel()");
    return 0;
  }
  // A timer cancelled from its own callback is not run again.
  if (info != nullptr) info->mRepeatNum = 0;
  SkPTmUID* uid = entity->mTmUID;
  SkPTmUIDEntry* en = nullptr;
  if (!uid->mFind(tmID, &en)) {
    ULOG(LOG_MIN, APP, "entity->mTmUID->mFind(%d) Fail. err(%s) (%d)/(%d)", tmID, genErrBuff, uid->mGetHoldBucket(),
         static_cast<int>(uid->mGetMaxBucketNum()));
    return 0;
  }
  if (en->mTick == 0) {
    ULOG(LOG_MIN, APP, "ptmID->mTick(0)");
    return 0;
  }
  SkPTmEle* ele = entity->mFindEle(en->mTick);
  if (ele == nullptr) {
    ULOG(LOG_MIN, APP, "entity->mElePtrArray->mFind(%d) uid(%d) Fail", en->mTick, tmID);
    return 0;
  }
  // A held timer is not in its pool yet. While the timer's callback runs
  // its payload is out of the pool (id 0).
  if (en->mPayloadId == kSkPTmHeldPayloadId) {
    dropHeld(entity, tmID);
  } else if (!ele->mPool->mCancelPayload(en->mPayloadId)) {
    ULOG(LOG_MIN, APP, "ele->mPool->mCancelPayload(%d) Fail err(%s)", en->mPayloadId, genErrBuff);
    return 0;
  }
  ULOG(LOG_DEB1, LIBSK, "pool->mCancelPayload(%d) OK", en->mPayloadId);
  // Freed only after the payload is gone: when the pool refuses the cancel, the id stays in the
  // table for the expiry path to find.
  if (!uid->mReset(tmID)) {
    ULOG(LOG_MIN, APP, "entity->mTmUID->mReset(%d) Fail err(%s)", tmID, genErrBuff);
    return 0;
  }
  ULOG(LOG_DEB1, LIBSK, "<skPTmCancel> entity->mTmUID->mReset(%d) OK (%d)/(%d)", tmID, uid->mGetHoldBucket(),
       static_cast<int>(uid->mGetMaxBucketNum()));
  return 1;
}

int skPTmControl(SkPTmEntity* entity, SkPTmCtlCmd* cmd) {
  if (entity == nullptr || cmd == nullptr || !entity->mValid) {
    ULOG(LOG_MIN, APP, "Invalid NULL Input for skPTmControl()");
    return 0;
  }
  switch (cmd->mCmd) {
    case skPTmCtlChangeUnit:
      if (!entity->mChangeUnit(static_cast<SkPTmUnit>(cmd->mArg[0]))) {
        ULOG(LOG_MIN, APP, "entity->mChangeUnit(%d) Fail", cmd->mArg[0]);
        return 0;
      }
      return 1;
    case skPTmCtlCreateTick:
      if (!entity->mCreateTicks(cmd->mArg)) {
        ULOG(LOG_MIN, APP, "entity->mCreateTick() Fail");
        return 0;
      }
      return 1;
    case skPTmCtlDestroyTick:
      if (!entity->mDestroyTick(cmd->mArg[0])) {
        ULOG(LOG_MIN, APP, "entity->mDestroyTick() Fail");
        return 0;
      }
      return 1;
    case skPTmCtlGetUnit:
      cmd->mArg[0] = static_cast<int32_t>(entity->mUnit);
      return 1;
    default:
      ULOG(LOG_MIN, APP, "Undefine cmd(%d) for skPTmControl()", cmd->mCmd);
      return 0;
  }
}

SkPTmUnit skPTmEntityUnit(const SkPTmEntity* entity) {
  return entity != nullptr ? entity->mUnit : static_cast<SkPTmUnit>(-1);
}

void skPTmClose(SkPTmEntity* entity) {
  if (entity == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL Input for skPTmClose()");
    return;
  }
  delete entity;
}

// ---------------------------------------------------------------- the loop

int skPTmStepDue(const SkPTmInfo* info, struct timeval* due) {
  if (info == nullptr || due == nullptr || info->mEle == nullptr) return 0;
  const SkPTmEntity* entity = info->mEle->mEntity;
  // mInRun is set while skPTmUnitTickHandle serves the pools, so there is an answer only from
  // inside a callback. With a period of 10 ms and a due time already moved on to 5.030, the step
  // was due at 5.020.
  if (entity == nullptr || !entity->mInRun || entity->mSensorTimer == nullptr) return 0;
  // The loop moves a timer's due time on by its period before it runs the
  // callback: the step's own due time is one period back.
  const SkSensorTimer* t = entity->mSensorTimer;
  *due = skUtilTvSub(t->mDueTv, t->mReloadTv);
  return 1;
}

// One sensor run: serves the pools, then releases held timers, then switches the sensor off if
// nothing is left. Releasing comes after the pools because a timer that joined a pool still to be
// served would have this run counted against its time.
void skPTmUnitTickHandle(SkSensorTimer* sensor) {
  if (sensor == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL Input for sensor");
    return;
  }
  SkPTmEntity* entity = static_cast<SkPTmEntity*>(sensor->mUserPtr);
  if (entity == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL mUserPtr from SkSensorTimer");
    return;
  }
  SkPTmTickArray* ticks = entity->mTickArray;
  // A callback may add ticks: the scan end is read again on every slot.
  // The timers that callbacks set are held to the end of the run.
  entity->mInRun = 1;
  for (uint32_t i = 0; i < ticks->mGetScanEnd(); i++) {
    if (!ticks->mIsUsed(i)) continue;
    int* tick = nullptr;
    if (!ticks->mFind(i, &tick)) continue;
    SkPTmEle* ele = entity->mFindEle(*tick);
    if (ele == nullptr || !ele->mActive || ele->mPool == nullptr) continue;
    if (!ele->mPool->mHandleTtl()) {
      ULOG(LOG_MIN, APP, "ele->mPool->mHandleTtl() tick(%d) mMaxTTL(%d) Fail (%s)", ele->mMaxTTL,
           ele->mPool->mGetDefaultTtl(), genErrBuff);
    }
  }
  entity->mInRun = 0;
  releaseHeld(entity);
  // Callbacks may have set timers in pools already passed: test them all.
  if (!entity->mHeld.empty()) return;
  // Held timers have already ended the function above: only a run counts their steps down, so with
  // the sensor off they would never start. Here a single payload in an active pool is enough to
  // keep the sensor on.
  for (uint32_t i = 0; i < ticks->mGetScanEnd(); i++) {
    int* tick = nullptr;
    if (!ticks->mIsUsed(i) || !ticks->mFind(i, &tick)) continue;
    SkPTmEle* ele = entity->mFindEle(*tick);
    if (ele != nullptr && ele->mActive && ele->mPool != nullptr && ele->mPool->mGetCurPCount() != 0) return;
  }
  entity->mSensorTimer->mDisable();
  SK_TRACE(LOG_INFO, LIBSK, "skPTmUnitTickHandle : entity->mSensorTimer->mDisable()");
}

// The pool calls this when a payload's time is over. It copies the payload, runs the callback, and
// either puts the copy back into the same pool or frees the id. With a count of 3 the callback
// sees 2, 1 and 0, and the timer ends after the third run. A count of -1 is never lowered; such a
// timer goes on until the callback returns 0 or clears the info's count, or the timer is
// cancelled.
void skGenPoolTtlHandle(void* payload, unsigned short length, GenPool* pool) {
  if (payload == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL Input for skGenPoolTtlHandle()");
    return;
  }
  // Tested before the copy: the payload must fit into sCopy, and its header must be whole before
  // mArgSize and the pointers in it are read.
  if (length < kSkPTmPayloadHdrLen || length > sizeof(sCopy)) {
    ULOG(LOG_MIN, APP, "payload Len is not consistent(%d)/(%d)", static_cast<int>(length),
         static_cast<int>(kSkPTmPayloadHdrLen));
    return;
  }
  std::memcpy(static_cast<void*>(&sCopy), payload, length);
  uint32_t want = (sCopy.mArgSize & 0xFFFF) + kSkPTmPayloadHdrLen;
  if (length != want) {
    ULOG(LOG_MIN, APP, "payload Len is not consistent(%d)/(%d)", static_cast<int>(length), static_cast<int>(want));
    return;
  }
  SkPTmEntity* entity = sCopy.mEntity;
  SkPTmUID* uid = entity->mTmUID;
  int32_t tmId = sCopy.mTmID;
  if (sCopy.mRepeatNum > 0) sCopy.mRepeatNum--;

  // The payload has left the pool: its id there may go to another timer, so
  // the entry no longer names it (a cancel from the callback then fails).
  SkPTmUIDEntry* en = nullptr;
  if (uid->mFind(tmId, &en)) en->mPayloadId = 0;

  sInfo.mEle = sCopy.mEle;
  sInfo.mTmID = static_cast<uint32_t>(tmId);
  sInfo.mRepeatNum = sCopy.mRepeatNum;
  sInfo.mUserPtr = sCopy.mUserPtr;
  // Points into sCopy, which the next expiry of any entity overwrites, so a callback must not keep
  // the pointer after it returns.
  sInfo.mArg = sCopy.mArg;
  sInfo.mArgSize = static_cast<uint16_t>(sCopy.mArgSize);
  int more = sCopy.mCallback(&sInfo);

  // A counted timer ends after its last run whatever the callback did with
  // the info's count.
  if (more == 0 || sInfo.mRepeatNum == 0 || sCopy.mRepeatNum == 0) {
    if (uid->mIsUsed(tmId)) {
      if (!uid->mReset(tmId)) {
        ULOG(LOG_MIN, APP, "entity->mTmUID->mReset(%d) Fail", tmId);
      } else {
        ULOG(LOG_DEB1, LIBSK, "entity->mTmUID->mReset(%d) OK hold(%d)", tmId, uid->mGetHoldBucket());
      }
    }
    return;
  }
  // Looked up again, because the callback may have changed the id table and the pointer found
  // before it may no longer hold.
  en = nullptr;
  if (!uid->mFind(tmId, &en)) {
    ULOG(LOG_MIN, APP, "entity->mTmUID->mFind(%d) Fail holdUID(%d)", tmId, uid->mGetHoldBucket());
    return;
  }
  int32_t payloadId = 0;
  // The copy carries the lowered count to the next expiry. Of the info's count only a 0 has an
  // effect; another value written by the callback is not taken over.
  if (pool == nullptr || !pool->mSetPayload(&sCopy, length, &payloadId, skGenPoolTtlHandle, 0)) {
    ULOG(LOG_MIN, APP, "ele->mPool->mSetPayload() Fail");
    uid->mReset(tmId);
    return;
  }
  en->mPayloadId = payloadId;
}

// Only logs. The old count is passed in and the new one is read from the table, so the message is
// right only if the call comes after the growth.
void skPTmUIDGrowNotifyFn(SkPTmUID* uid, int oldCount) {
  if (uid == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL for skPTmUIDGrowNotifyFn()");
    return;
  }
  ULOG(LOG_CRIT, APP, "%s Grow (%d)->(%d)", uid->mGetName(), oldCount, static_cast<int>(uid->mGetMaxBucketNum()));
}

void skPTmPoolGrowNotifyFn(GenPool* pool, int oldSize) {
  if (pool == nullptr) {
    ULOG(LOG_MIN, APP, "Invalid NULL for skPTmPoolGrowNotifyFn()");
    return;
  }
  ULOG(LOG_CRIT, APP, "GenPool(%s) grow (%d)->(%d) cur_pcount=%d", pool->mGetName(), oldSize,
       static_cast<int>(pool->mGetQueueSize()), pool->mGetCurPCount());
}

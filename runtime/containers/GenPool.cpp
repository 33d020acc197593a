#include "containers/GenPool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "containers/GenZeroMem.h"

static_assert(GenPool::kHeaderLen % GenPool::kAlign == 0, "entry header must keep payloads aligned");

namespace {

uint32_t padOf(uint32_t len) { return (GenPool::kAlign - len % GenPool::kAlign) % GenPool::kAlign; }

}  // namespace

const char* GenPoolStats::mFormat(char* buf, std::size_t len) const {
  if (buf == nullptr || len == 0) return buf;
  std::snprintf(buf, len, "QS(%d) RS(%d) RRS(%d) LRS(%d) RBNU(%d) PC(%d) CPS(%d)", qs, rs, rrs, lrs,
                rbnu, pc, cps);
  return buf;
}

uint32_t GenPool::sEntrySize(uint32_t len, uint32_t hdr2Len, bool hasHdr2) {
  uint32_t n = kHeaderLen + len + padOf(len);
  if (hasHdr2) n += hdr2Len + padOf(hdr2Len);
  return n;
}

GenPool::GenPool(uint32_t queueSize, int32_t ttlDefault, uint32_t growSize, int32_t idCount,
                 int32_t idGrow, int32_t maxExpiryPerTick, const char* name, uint16_t maxHdr2Len,
                 GrowNotify notify)
    : mRemSpace(0),
      mQueueSize(queueSize == 0 ? kDefaultQueueSize : queueSize),
      mDefTtl(ttlDefault <= 0 ? kDefaultTtl : ttlDefault),
      mCurPCount(0),
      mGrowSize(growSize),
      mDeltaCand(0),
      mTicksSinceSet(0),
      mLocalBuffer(nullptr),
      mLocalLen(0),
      mRetiredLocal(nullptr),
      mMaxQueueSize(kMaxQueueSize),
      mMyID(nullptr),
      mNotify(nullptr),
      mValid(0),
      mGrowFlag(growSize != 0 ? 1 : 0),
      mDefFn(nullptr),
      mDefFn2(nullptr),
      mBuf(nullptr),
      mFirst(0),
      mLast(0),
      mCursor(kNone),
      mWrapMark(kNone),
      mTailRoom(0),
      mHeadRoom(0),
      mWrittenOff(0),
      mMaxHdr2Len(maxHdr2Len),
      mMaxExpiry(maxExpiryPerTick == 0 ? kDefaultExpiryLimit : maxExpiryPerTick),
      mIterStarted(0),
      mIterLast(0),
      mTickFlag(0),
      mInTtl(0),
      mUser(nullptr) {
  mName[0] = '\0';
  mRemSpace = mTailRoom = mHeadRoom = mQueueSize;
  // The ring is sized for the longest queue; its pages are taken as
  // entries reach them.
  mBuf = static_cast<char*>(genZeroAlloc(mQueueSize));
  if (mBuf == nullptr) {
    genErrSet("malloc(mQueueSize(%d)) return NULL", static_cast<int>(mQueueSize));
    return;
  }
  if (name != nullptr)
    std::snprintf(mName, sizeof(mName), "GenPool_%s", name);
  else
    std::snprintf(mName, sizeof(mName), "GenPool");
  mLocalBuffer = static_cast<char*>(std::malloc(kMinLocalLen));
  if (mLocalBuffer == nullptr) {
    genErrSet("mLocalBuffer is NULL");
    return;
  }
  mLocalLen = kMinLocalLen;
  if (idCount != 0) {
    mMyID = new (std::nothrow) IdMap(1, idCount, mName, idGrow);
    if (mMyID == nullptr) {
      genErrSet("new GenID(1,%d) is NULL", idCount);
      return;
    }
    if (!mMyID->mIsValid()) {
      genErrSet("new GenID(1,%d) is Not Valid", idCount);
      return;
    }
  }
  mNotify = notify;
  mValid = 1;
}

GenPool::~GenPool() {
  genZeroFree(mBuf, mQueueSize);
  std::free(mLocalBuffer);
  std::free(mRetiredLocal);
  delete mMyID;
}

uint32_t GenPool::sSizeAt(uint32_t off) const {
  const GenPoolHdr* h = sHdr(off);
  return sEntrySize(h->mLen, h->mHdr2Len, h->mHasHdr2 != 0);
}

// The entry that follows off in insertion order (wrap mark: the start).
uint32_t GenPool::sNextOf(uint32_t off) const {
  if (off == mWrapMark) return 0;
  return off + sSizeAt(off);
}

int GenPool::sEnsureLocal(uint32_t size) {
  if (size <= mLocalLen) return 1;
  uint32_t len = (size + kMinLocalLen - 1) / kMinLocalLen * kMinLocalLen;
  char* nb = static_cast<char*>(std::malloc(len));
  if (nb == nullptr) {
    genErrSet("mLocalBuffer is NULL");
    return 0;
  }
  if (mInTtl && mRetiredLocal == nullptr) {
    // An expiry callback is running on the copy in the current buffer: keep
    // it until the callback returns.
    mRetiredLocal = mLocalBuffer;
  } else {
    std::free(mLocalBuffer);
  }
  mLocalBuffer = nb;
  mLocalLen = len;
  return 1;
}

void GenPool::sWrite(uint32_t off, const GenPoolHdr& h, const void* payload, const void* hdr2) {
  GenPoolHdr* d = sHdr(off);
  std::memset(static_cast<void*>(d), 0, sizeof(GenPoolHdr));
  d->mLen = h.mLen;
  d->mPad = h.mPad;
  d->mDelta = h.mDelta;
  d->mFn = h.mFn;
  d->mId = h.mId;
  if (h.mHasHdr2) {
    d->mFn2 = h.mFn2;
    d->mHdr2Len = h.mHdr2Len;
    d->mHasHdr2 = 1;
    d->mHdr2Pad = h.mHdr2Pad;
  }
  if (payload != nullptr && h.mLen != 0) std::memcpy(mBuf + off + kHeaderLen, payload, h.mLen);
  if (h.mHasHdr2) {
    d->mHdr2Off = kHeaderLen + h.mLen + h.mPad;
    if (hdr2 != nullptr && h.mHdr2Len != 0) std::memcpy(mBuf + off + d->mHdr2Off, hdr2, h.mHdr2Len);
  }
}

// Places the staged entry of size bytes; 0 with the reason when it does not
// fit.
int GenPool::sPlace(const GenPoolHdr& h, const void* payload, const void* hdr2, uint32_t size,
                    uint32_t* outOff) {
  if (size > mRemSpace) {
    genErrSet("tRealPL(%d)>mRemSpace(%d)", static_cast<int>(size), static_cast<int>(mRemSpace));
    return 0;
  }
  uint32_t off;
  if (mCurPCount == 0) {
    if (mLast > 0) {
      mFirst = mLast = 0;
      mHeadRoom = 0;
      mTailRoom = mRemSpace = mQueueSize;
      mWrittenOff = 0;
    }
    mWrapMark = kNone;
    off = mLast;
    mTailRoom -= size;
    mRemSpace -= size;
    if (mFirst == 0) mHeadRoom = 0;
  } else if (mWrapMark == kNone) {
    if (mTailRoom >= size) {
      off = mLast + sSizeAt(mLast);
      mLast = off;
      mTailRoom -= size;
      mRemSpace -= size;
    } else if (mHeadRoom != 0 && mRemSpace >= size) {
      if (mRemSpace - mTailRoom < size) {
        genErrSet("Queue is FULL for mFirstPPtr <= mLastPPtr");
        return 0;
      }
      mWrittenOff = mTailRoom;
      mRemSpace -= mTailRoom;
      mWrapMark = mLast;
      off = 0;
      mLast = 0;
      mRemSpace -= size;
      mTailRoom = mHeadRoom = 0;
    } else {
      genErrSet("Queue is FULL for mFirstPPtr <= mLastPPtr");
      return 0;
    }
  } else {
    if (mRemSpace < size) {
      genErrSet("Queue is FULL for mFirstPPtr>mLastPPtr");
      return 0;
    }
    off = mLast + sSizeAt(mLast);
    mLast = off;
    mRemSpace -= size;
  }
  sWrite(off, h, payload, hdr2);
  mCurPCount++;
  *outOff = off;
  return 1;
}

int GenPool::mGrowPool() {
  if (mBuf == nullptr) {
    genErrSet("mTempQueue is NULL");
    return 0;
  }
  return sGrowTo(static_cast<uint64_t>(mQueueSize) + mGrowSize);
}

// Moves the entries, oldest first, to the start of a new ring of newSize
// bytes (at least the bytes they hold); all free space ends up behind them.
int GenPool::sGrowTo(uint64_t newSize) {
  if (mBuf == nullptr || newSize > UINT32_MAX) {
    genErrSet("mTempQueue is NULL");
    return 0;
  }
  char* nq = static_cast<char*>(genZeroAlloc(static_cast<std::size_t>(newSize)));
  if (nq == nullptr) {
    genErrSet("mTempQueue is NULL");
    return 0;
  }
  uint32_t used = 0;
  uint32_t newLast = 0;
  if (mCurPCount > 0) {
    uint32_t lastSize = sSizeAt(mLast);
    if (mWrapMark != kNone) {
      uint32_t upperEnd = mWrapMark + sSizeAt(mWrapMark);
      std::memcpy(nq, mBuf + mFirst, upperEnd - mFirst);
      used = upperEnd - mFirst;
      std::memcpy(nq + used, mBuf, mLast + lastSize);
      used += mLast + lastSize;
    } else {
      used = mLast + lastSize - mFirst;
      std::memcpy(nq, mBuf + mFirst, used);
    }
    newLast = used - lastSize;
  }
  int32_t before = static_cast<int32_t>(mQueueSize);
  genZeroFree(mBuf, mQueueSize);
  mBuf = nq;
  mFirst = 0;
  mLast = newLast;
  mWrapMark = kNone;
  mCursor = kNone;
  mWrittenOff = 0;
  mHeadRoom = 0;
  mQueueSize = static_cast<uint32_t>(newSize);
  mRemSpace = mTailRoom = mQueueSize - used;
  // Every entry moved: point each id at its entry's new place.
  sRepoint();
  if (mNotify != nullptr) mNotify(this, before);
  return 1;
}

// The ring size a set that found no room grows to: at least the grow step,
// at least double the ring and at least what the entries and the new entry
// of size bytes need, but never past the maximum size. 0 when even the
// maximum cannot take the entry. Growing geometrically keeps the copies of
// a queue that fills up (a peer that stopped reading) to a few, so the cost
// of a set stays bounded on average.
uint64_t GenPool::sGrowTarget(uint32_t size) const {
  uint64_t used = static_cast<uint64_t>(mQueueSize) - mRemSpace - mWrittenOff;
  uint64_t need = used + size;
  uint64_t target = std::max<uint64_t>(static_cast<uint64_t>(mQueueSize) + mGrowSize,
                                       2 * static_cast<uint64_t>(mQueueSize));
  target = std::max(target, need);
  if (target > mMaxQueueSize) target = mMaxQueueSize;
  if (target < need || target <= mQueueSize) return 0;
  return target;
}

void GenPool::sRepoint() {
  if (mMyID == nullptr || mCurPCount == 0) return;
  uint32_t off = mFirst;
  for (int32_t i = 0; i < mCurPCount; i++) {
    uint32_t v = off;
    if (!mMyID->mModify(sHdr(off)->mId, &v)) return;
    if (off == mLast) return;
    off = sNextOf(off);
  }
}

int GenPool::sSet(const void* payload, const void* hdr2, uint32_t len, uint32_t hdr2Len, bool hasHdr2,
                  int32_t* outId, TtlFn fn, TtlFn2 fn2, int32_t ttl) {
  if (!mValid) {
    genErrSet("GenPool is Not Valid");
    return 0;
  }
  if (len > kMaxFieldLen) {
    genErrSet("Payload length(%u) exceeds %u", len, kMaxFieldLen);
    return 0;
  }
  if (hasHdr2 && hdr2Len > kMaxFieldLen) {
    genErrSet("Header length(%u) exceeds %u", hdr2Len, kMaxFieldLen);
    return 0;
  }
  GenPoolHdr h;
  std::memset(static_cast<void*>(&h), 0, sizeof(h));
  h.mLen = static_cast<uint16_t>(len);
  h.mPad = static_cast<uint16_t>(padOf(len));
  if (hasHdr2) {
    h.mHasHdr2 = 1;
    h.mHdr2Len = static_cast<uint16_t>(hdr2Len);
    h.mHdr2Pad = static_cast<uint16_t>(padOf(hdr2Len));
    h.mFn2 = fn2;
  } else {
    h.mFn = fn;
  }
  uint32_t size = sEntrySize(len, hdr2Len, hasHdr2);
  if (!sEnsureLocal(size)) return 0;

  // The time-to-live bookkeeping changes only once the entry is placed.
  bool wasEmpty = mCurPCount == 0;
  int32_t cand = mTickFlag ? mTicksSinceSet : 0;
  if (wasEmpty)
    h.mDelta = ttl > 0 ? ttl : mDefTtl;
  else
    h.mDelta = cand;

  // Take the id first, so that a failure cannot leave an entry without one.
  int32_t id = 0;
  if (mMyID != nullptr) {
    mMyID->mGetNextEntryId(&id);
    if (id < mMyID->mGetMinId() || id > mMyID->mGetMaxId()) {
      genErrSet("Invalid Range from mMyID->mGetNextEntryId()(%d)/(%d,%d)", id, mMyID->mGetMinId(),
                mMyID->mGetMaxId());
      return 0;
    }
    uint32_t none = kNone;
    if (mMyID->mSet(id, &none) == nullptr) {
      genErrSet("[GenPool::mSetPayload] mMyID->mSet(%d) Fail", id);
      return 0;
    }
  }
  h.mId = id;

  uint32_t off = 0;
  if (!sPlace(h, payload, hdr2, size, &off)) {
    bool ok = false;
    if (!mGrowFlag || mGrowSize == 0) {
      genErrSet("Grow Flag is uFalse");
    } else if (static_cast<uint64_t>(mQueueSize) + mGrowSize > mMaxQueueSize) {
      genErrSet("[GenPool::mSetPayload] Grow Fail QSize*2(%d)tlength(%d)", static_cast<int>(mQueueSize * 2),
                static_cast<int>(size));
    } else if (sGrowTarget(size) == 0) {
      genErrSet("[GenPool::mSetPayload] Grow Fail QSize*2(%d)tlength(%d)", static_cast<int>(mQueueSize * 2),
                static_cast<int>(size));
    } else if (sGrowTo(sGrowTarget(size))) {
      // The grown ring is linear with room for the entry behind the others;
      // should placement still fail, grow again within the maximum size.
      ok = true;
      while (!sPlace(h, payload, hdr2, size, &off)) {
        uint64_t target = sGrowTarget(size);
        if (target == 0 || !sGrowTo(target)) {
          genErrSet("[GenPool::mSetPayload] mGrowPool Error");
          ok = false;
          break;
        }
      }
    }
    if (!ok) {
      if (mMyID != nullptr) mMyID->mReset(id);
      return 0;
    }
  }
  if (mMyID != nullptr) {
    uint32_t v = off;
    mMyID->mModify(id, &v);
  }
  mTickFlag = 0;
  mTicksSinceSet = 0;
  mDeltaCand = wasEmpty ? 0 : cand;
  if (outId != nullptr && mMyID != nullptr) *outId = id;
  return 1;
}

int GenPool::mSetPayload(const void* payload, uint32_t len, int32_t* outId, TtlFn fn, int32_t ttl) {
  return sSet(payload, nullptr, len, 0, false, outId, fn != nullptr ? fn : mDefFn, nullptr, ttl);
}

int GenPool::mSetPayload(const void* payload, const void* hdr2, uint32_t len, uint32_t hdr2Len,
                         int32_t* outId, TtlFn2 fn2, int32_t ttl) {
  // Without second headers the entry is a plain one, still without a first
  // callback: the set with a second header never gives one.
  if (mMaxHdr2Len == 0) return sSet(payload, nullptr, len, 0, false, outId, nullptr, nullptr, ttl);
  if (hdr2Len > mMaxHdr2Len) {
    genErrSet("Header length[%d] exceed max header length[%d]", static_cast<int>(hdr2Len),
              static_cast<int>(mMaxHdr2Len));
    return 0;
  }
  return sSet(payload, hdr2, len, hdr2Len, true, outId, nullptr, fn2 != nullptr ? fn2 : mDefFn2, ttl);
}

int GenPool::mSetIntPayload(int32_t value, int32_t* outId, TtlFn fn) {
  return mSetPayload(&value, sizeof(value), outId, fn, 0);
}

void GenPool::sOut(uint32_t off, char** outPayload, uint16_t* outLen, char** outHdr2,
                   uint16_t* outHdr2Len) const {
  const GenPoolHdr* h = sHdr(off);
  if (outPayload != nullptr) *outPayload = mBuf + off + kHeaderLen;
  if (outLen != nullptr) *outLen = h->mLen;
  if (h->mHasHdr2) {
    if (outHdr2 != nullptr) *outHdr2 = mBuf + off + h->mHdr2Off;
    if (outHdr2Len != nullptr) *outHdr2Len = h->mHdr2Len;
  }
}

// Takes the head entry (of size bytes) off the ring; its delta goes to the
// next entry when asked by the caller.
void GenPool::sRemoveHead(uint32_t size, bool fromTick) {
  // A walk standing on the head goes on with the entry behind it.
  bool cursorAtHead = mCursor == mFirst;
  mCurPCount--;
  mRemSpace += size;
  if (mCurPCount == 0) {
    // The pointers stay; the next set restarts the ring at the start.
    if (fromTick) {
      mRemSpace = mHeadRoom = mTailRoom = mQueueSize;
    } else {
      mTailRoom += size;
      if (mFirst == 0) mHeadRoom = mQueueSize;
    }
    mWrapMark = kNone;
    mWrittenOff = 0;
    if (cursorAtHead) mCursor = kNone;
    return;
  }
  if (mWrapMark == kNone) {
    mFirst += size;
    mHeadRoom += size;
  } else if (mFirst == mWrapMark) {
    mFirst = 0;
    mRemSpace += mWrittenOff;
    mTailRoom = mRemSpace;
    mWrittenOff = 0;
    mWrapMark = kNone;
  } else {
    mFirst += size;
  }
  if (cursorAtHead) mCursor = mFirst;
}

int GenPool::mGetPayload(char** outPayload, uint16_t* outLen, char** outHdr2, uint16_t* outHdr2Len) {
  if (mCurPCount == 0) {
    genErrSet("mCurPCount == 0");
    return 0;
  }
  GenPoolHdr* h = sHdr(mFirst);
  if (mMyID != nullptr && !mMyID->mReset(h->mId)) return 0;
  sOut(mFirst, outPayload, outLen, outHdr2, outHdr2Len);
  // A head left at delta 0 by a tick that reached its expiry limit still
  // has one tick to go: the next entry keeps its expiry tick either way.
  // Inside a tick (a callback taking) a delta-0 head is due in this very
  // tick: the next entry takes its delta unchanged.
  int32_t delta = h->mDelta > 0 || mInTtl ? h->mDelta : 1;
  sRemoveHead(sSizeAt(mFirst), false);
  if (mCurPCount > 0) sHdr(mFirst)->mDelta += delta;
  return 1;
}

int GenPool::mGetPayload(void** outPayload, uint16_t* outLen, void** outHdr2, uint16_t* outHdr2Len) {
  char* p = nullptr;
  char* p2 = nullptr;
  uint16_t l2 = 0;
  bool has2 = mCurPCount > 0 && sHdr(mFirst)->mHasHdr2;
  if (!mGetPayload(&p, outLen, &p2, &l2)) return 0;
  if (outPayload != nullptr) *outPayload = p;
  if (has2) {
    if (outHdr2 != nullptr) *outHdr2 = p2;
    if (outHdr2Len != nullptr) *outHdr2Len = l2;
  }
  return 1;
}

int GenPool::mGetPayloadCopy(void* dest, uint32_t destLen, uint16_t* outLen) {
  if (mCurPCount == 0) {
    genErrSet("mCurPCount == 0");
    return 0;
  }
  uint16_t len = sHdr(mFirst)->mLen;
  if (dest == nullptr || len > destLen) {
    genErrSet("payload(%d) > buffer(%d)", static_cast<int>(len), dest == nullptr ? 0 : static_cast<int>(destLen));
    return 0;
  }
  char* p = nullptr;
  if (!mGetPayload(&p, &len)) return 0;
  std::memcpy(dest, p, len);
  if (outLen != nullptr) *outLen = len;
  return 1;
}

int GenPool::mCancelPayload(int32_t id) {
  if (mMyID == nullptr) {
    genErrSet("mMyID is NULL");
    return 0;
  }
  genErrClear();
  if (!mMyID->mIsUsed(id)) return 0;
  uint32_t* off = nullptr;
  if (!mMyID->mFind(id, &off) || off == nullptr || *off == kNone ||
      static_cast<uint64_t>(*off) + kHeaderLen > mQueueSize || sHdr(*off)->mId != id) {
    genErrSet("mMyID -> mFind(%d) return NULL", id);
    return 0;
  }
  sHdr(*off)->mFn = nullptr;
  return 1;
}

int GenPool::mHandleTtl() {
  if (mCurPCount == 0) return 1;
  if (mBuf == nullptr) {
    genErrSet("Internal member NULL mFirstPPtr(0x%p) mLastPPtr(0x%p)", static_cast<void*>(mBuf),
              static_cast<void*>(mBuf));
    return 0;
  }
  if (mInTtl) {
    genErrSet("mHandleTtl() called from an expiry callback");
    return 0;
  }
  mTickFlag = 1;
  mDeltaCand = 0;
  mTicksSinceSet++;
  GenPoolHdr* head = sHdr(mFirst);
  int32_t d = head->mDelta;
  if (d != 0) d--;
  head->mDelta = d;
  if (d != 0) return 1;

  int32_t count = 0;
  while (mCurPCount > 0 && sHdr(mFirst)->mDelta == 0) {
    if (mMaxExpiry >= 0 && count > mMaxExpiry) break;
    uint32_t size = sSizeAt(mFirst);
    int32_t id = sHdr(mFirst)->mId;
    // Release the id before the entry leaves, so that a failure leaves the
    // pool as it was.
    if (mMyID != nullptr && !mMyID->mReset(id)) {
      genErrAppend("mMyID->mReset(%d) Fail", id);
      return 0;
    }
    if (size > mLocalLen) {
      // Every set sizes the copy buffer for its entry; this cannot happen.
      genErrSet("entry(%u) > mLocalBuffer(%u)", size, mLocalLen);
      return 0;
    }
    char* copy = mLocalBuffer;
    std::memcpy(copy, mBuf + mFirst, size);
    sRemoveHead(size, true);
    const GenPoolHdr* ch = reinterpret_cast<const GenPoolHdr*>(copy);
    mInTtl = 1;
    if (ch->mFn != nullptr) {
      count++;
      ch->mFn(copy + kHeaderLen, ch->mLen, this);
    }
    if (ch->mFn2 != nullptr) {
      ch->mFn2(copy + kHeaderLen, ch->mLen, copy + ch->mHdr2Off, ch->mHdr2Len, this);
    }
    mInTtl = 0;
    std::free(mRetiredLocal);
    mRetiredLocal = nullptr;
  }
  return 1;
}

int GenPool::mReset() {
  if (mBuf == nullptr) return 0;
  genZeroClear(mBuf, mQueueSize);
  if (mMyID != nullptr && !mMyID->mClear()) return 0;
  mRemSpace = mTailRoom = mHeadRoom = mQueueSize;
  mWrittenOff = 0;
  mCurPCount = 0;
  mFirst = mLast = 0;
  mCursor = kNone;
  mWrapMark = kNone;
  mIterStarted = 0;
  mIterLast = 0;
  mTickFlag = 0;
  mDeltaCand = 0;
  mTicksSinceSet = 0;
  return 1;
}

int GenPool::mGetFirstId(int32_t* outId) const {
  if (mCurPCount == 0 || outId == nullptr) return 0;
  *outId = sHdr(mFirst)->mId;
  return 1;
}

int GenPool::mRewind() {
  if (mCurPCount == 0) {
    genErrSet("mCurPCount == 0");
    return 0;
  }
  if (mBuf == nullptr) {
    genErrSet("mFirstPPtr is NULL");
    return 0;
  }
  mCursor = mFirst;
  mIterStarted = 0;
  mIterLast = 0;
  return 1;
}

int GenPool::mNext(char** outPayload, uint16_t* outLen, char** outHdr2, uint16_t* outHdr2Len,
                   char** outEntry) {
  if (mCurPCount == 0 || mIterLast) {
    genErrSet("mCurPCount==0 || mLast = uTrue");
    return 0;
  }
  if (!mIterStarted) mCursor = mFirst;
  if (mCursor == kNone) {
    // A growth moved every entry: the walk has lost its place.
    genErrSet("mCurPCount==0 || mLast = uTrue");
    return 0;
  }
  uint32_t off = mCursor;
  sOut(off, outPayload, outLen, outHdr2, outHdr2Len);
  if (outEntry != nullptr) *outEntry = mBuf + off;
  if (off == mLast) {
    mIterLast = 1;
    mCursor = kNone;
  } else {
    mCursor = sNextOf(off);
  }
  mIterStarted = 1;
  return 1;
}

int GenPool::mPeekPayload(char** outPayload, uint16_t* outLen, int32_t id, char** outHdr2,
                          uint16_t* outHdr2Len) {
  if (mCurPCount == 0) {
    genErrSet("mCurPCount==0");
    return 0;
  }
  uint32_t off = mFirst;
  if (id != 0) {
    uint32_t* p = nullptr;
    if (mMyID == nullptr) {
      genErrSet("mMyID->mIsUsed Fail (%s)", "no id map");
      return 0;
    }
    // Out of range: the allocator's mIsUsed text; in range but unused:
    // its mFind text.
    bool inRange = id >= mMyID->mGetMinId() && id <= mMyID->mGetMaxId();
    if (!inRange) mMyID->mIsUsed(id);
    if (!inRange || !mMyID->mFind(id, &p) || *p == kNone) {
      char why[kGenErrBuffLen];
      std::snprintf(why, sizeof(why), "%s", genErrBuff);
      genErrSet("mMyID->mIsUsed Fail (%s)", why);
      return 0;
    }
    off = *p;
  }
  sOut(off, outPayload, outLen, outHdr2, outHdr2Len);
  return 1;
}

int GenPool::mCopyAttr(GenPool* other) const {
  if (other == nullptr) {
    genErrSet("Invalid Null Argument");
    return 0;
  }
  other->mDeltaCand = mDeltaCand;
  other->mTicksSinceSet = mTicksSinceSet;
  other->mGrowFlag = mGrowFlag;
  other->mDefFn = mDefFn;
  other->mDefFn2 = mDefFn2;
  other->mIterStarted = mIterStarted;
  other->mTickFlag = mTickFlag;
  return 1;
}

int GenPool::mRebuildmSetPayload(GenPool* other) {
  if (other == nullptr || other == this) {
    genErrSet("<GenPool::mRebuild> Fail!!");
    return 0;
  }
  if (mCurPCount == 0) return 1;
  if (!mRewind()) {
    genErrSet("<GenPool::mRewind()> Fail!!");
    return 0;
  }
  char* entry = nullptr;
  char* payload = nullptr;
  uint16_t len = 0;
  while (mNext(&payload, &len, nullptr, nullptr, &entry)) {
    const GenPoolHdr* h = reinterpret_cast<const GenPoolHdr*>(entry);
    int ok;
    if (h->mHasHdr2)
      ok = other->mSetPayload(payload, entry + h->mHdr2Off, len, h->mHdr2Len, nullptr, h->mFn2, h->mDelta);
    else
      ok = other->mSetPayload(payload, len, nullptr, h->mFn, h->mDelta);
    if (!ok) {
      genErrSet("<GenPool::mRebuildmSetPayload() Fail");
      return 0;
    }
  }
  return 1;
}

int GenPool::mClone(GenPool** outPool, uint32_t size) {
  if (outPool == nullptr) {
    genErrSet("Invalid Null Argument");
    return 0;
  }
  *outPool = nullptr;
  uint32_t used = mQueueSize - mRemSpace;
  if (used > size) {
    genErrSet("clone pool size > [%u]", used);
    return 0;
  }
  int32_t idCount = mMyID != nullptr ? static_cast<int32_t>(mMyID->mGetMaxBucketNum()) : 0;
  int32_t idGrow = mMyID != nullptr ? mMyID->mGetGrowNum() : 0;
  GenPool* np = new (std::nothrow) GenPool(size != 0 ? size : mQueueSize, mDefTtl, mGrowSize, idCount,
                                           idGrow, mMaxExpiry, mName, mMaxHdr2Len, mNotify);
  if (np == nullptr) {
    genErrSet("new GenPool Fail");
    return 0;
  }
  if (!np->mIsValid()) {
    delete np;
    return 0;
  }
  if (!mCopyAttr(np)) {
    genErrSet("<GenPool::mCopyAttr(*clonepool)> Fail  ");
    delete np;
    return 0;
  }
  if (!mRebuildmSetPayload(np)) {
    delete np;
    return 0;
  }
  // The sets gave the clone's entries its own tick bookkeeping (every later
  // entry due with the head, a head left at delta 0 the default time): each
  // entry takes this pool's delta instead, so every payload keeps its
  // remaining ticks, and the bookkeeping of the next set is this pool's.
  uint32_t from = mFirst, to = np->mFirst;
  for (int32_t i = 0; i < mCurPCount; i++) {
    np->sHdr(to)->mDelta = sHdr(from)->mDelta;
    if (i + 1 == mCurPCount) break;
    from = sNextOf(from);
    to = np->sNextOf(to);
  }
  np->mDeltaCand = mDeltaCand;
  np->mTicksSinceSet = mTicksSinceSet;
  np->mTickFlag = mTickFlag;
  *outPool = np;
  return 1;
}

GenPoolStats GenPool::mGetStats() const {
  GenPoolStats s;
  s.qs = static_cast<int32_t>(mQueueSize);
  s.rs = static_cast<int32_t>(mRemSpace);
  s.rrs = static_cast<int32_t>(mTailRoom);
  s.lrs = static_cast<int32_t>(mHeadRoom);
  s.rbnu = static_cast<int32_t>(mWrittenOff);
  s.pc = mCurPCount;
  s.cps = static_cast<int32_t>(mQueueSize - mRemSpace - mWrittenOff);
  return s;
}

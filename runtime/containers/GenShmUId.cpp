/*
 * Hands out and takes back numbered records in one block of memory that processes can share.
 * Set-up clears the block, lays out the object, a table of 32-bit offsets and the records, and
 * chooses the lock last. An id becomes an index by subtracting mMinId, and mRecAt turns the index
 * into a record through the table. Locked operations work between mLockShm and mUnlockShm, and
 * their result counts only when the unlock succeeds too. mHoldNum has to match the number of used
 * records, so these operations change flag and count together.
 */
#include "containers/GenShmUId.h"

#include <cerrno>
#include <cstring>

#include "containers/GenErr.h"

// ---- GenShmUIdEle ---------------------------------------------------------------

int GenShmUIdEle::mSet(const int32_t* ele) {
  if (ele == nullptr) {
    genErrSet("Invalid NULL Input for name2(GenShmUId,Ele)::mSet()");
    return 0;
  }
  // A used record is refused, not overwritten; replacing a held value is left to mModify. The
  // record knows nothing of mHoldNum, so the container has to adjust the count itself.
  if (mUsed) {
    genErrSet("Already Used");
    return 0;
  }
  mUsed = 1;
  std::memcpy(&mEle, ele, sizeof(int32_t));
  return 1;
}

int GenShmUIdEle::mModify(const int32_t* ele) {
  if (ele == nullptr) {
    genErrSet("Invalid NULL Input for name2(GenShmUId,Ele)::mModify()");
    return 0;
  }
  if (!mUsed) {
    genErrSet("Not Used");
    return 0;
  }
  std::memcpy(&mEle, ele, sizeof(int32_t));
  return 1;
}

// Clears only the flag; mEle and mExtra keep their old contents. A second reset fails, which keeps
// the container from lowering mHoldNum twice for one record.
int GenShmUIdEle::mReset() {
  if (!mUsed) {
    genErrSet("Not Used");
    return 0;
  }
  mUsed = 0;
  return 1;
}

// ---- set-up ---------------------------------------------------------------------

GenShmUId::GenShmUId(int32_t semKey) {
  mClearHead();
  // With mEleNum at 0 there are no records, so lookups, walks and takes refuse until mInit has
  // laid out the block.
  mEleNum = mLastIdx = mHoldNum = mValid = mUserWord = mEle = mCursor = 0;
  mMinId = mMaxId = 0;
  mSem.mOpened = 1;
  mUseMutex = 0;
  mValid = 1;
  mOpenSem(semKey);
}

GenShmUId::GenShmUId() {
  mClearHead();
  mEleNum = mLastIdx = mHoldNum = mValid = mUserWord = mEle = mCursor = 0;
  mMinId = mMaxId = 0;
  mValid = 1;
  mSem.mOpened = 0;
  if (!mMutex.mInit()) {
    genErrSet("<GenShmArray::mInit> mMutex.mInit() Fail");
    return;
  }
  mUseMutex = 1;
}

// mInit compares blockLen with this same figure, so a caller can size the block with it
// beforehand.
uint32_t GenShmUId::mGetShmSize(uint32_t count) {
  return genShmBlockSize(sizeof(GenShmUId), count, sizeof(GenShmUIdEle));
}

// The object is the start of the block, so the memset also wipes its own members, including those
// inherited from GenShmLock. That is why mInitSem and mInitMutex choose the lock afterwards. They
// also raise mValid last, so a set-up that stopped halfway leaves it at 0.
int GenShmUId::mInit(int32_t blockLen, int32_t minId, uint32_t count, uint32_t userWord, uint32_t* outNeed) {
  mValid = 0;
  // A negative length would turn into a huge size_t, so it skips the clearing and is refused by
  // the size test below.
  if (blockLen > 0) std::memset(static_cast<void*>(this), 0, static_cast<size_t>(blockLen));
  uint32_t need = mGetShmSize(count);
  if (blockLen < 0 || static_cast<uint32_t>(blockLen) < need) {
    genErrSet("too small assigned shm (%d)/(%d)", static_cast<int>(need), blockLen);
    return 0;
  }
  if (!GenShmMat::mInit(this, static_cast<int32_t>(need))) {
    genErrSet("<GenShmUId::mInit> pMat->mInit(%d) fail\n", static_cast<int>(need));
    return 0;
  }
  if (outNeed != nullptr) *outNeed = need;
  // The first chunk covers the object itself, so that the table taken next lands behind its
  // members.
  if (GenShmMat::mNextPtr(this, sizeof(GenShmUId)) == nullptr) {
    genErrSet("<GenShmUId::mInit> pMat->mNextPtr(%d) Fail", static_cast<int>(sizeof(GenShmUId)));
    return 0;
  }
  mEleNum = count;
  mMinId = minId;
  // For minId 100 and count 4 the last id is 103; a count of 0 gives 99, an empty range.
  mMaxId = static_cast<int32_t>(static_cast<int64_t>(minId) + count - 1);
  // Starting at the last index makes the first search begin at index 0: with 4 records, (3 + 1) %
  // 4 is 0.
  mLastIdx = count - 1;
  mHoldNum = 0;
  mUserWord = userWord;
  unsigned char* base = reinterpret_cast<unsigned char*>(this);
  void* table = GenShmMat::mNextPtr(this, 4u * count);
  if (table == nullptr) {
    genErrSet("<GenShmUId::mInit> pMat->mNextPtr(%d) Fail", static_cast<int>(4u * count));
    return 0;
  }
  // Kept as a distance from the block start, because each process may map the block at a different
  // address.
  mEle = static_cast<uint32_t>(static_cast<unsigned char*>(table) - base);
  uint32_t* offs = static_cast<uint32_t*>(table);
  // Every record is a chunk of its own and the table notes where it landed, so mRecAt need not
  // assume that records lie back to back.
  for (uint32_t i = 0; i < count; ++i) {
    void* rec = GenShmMat::mNextPtr(this, sizeof(GenShmUIdEle));
    if (rec == nullptr) {
      genErrSet("<GenShmUId::mInit> pMat->mNextPtr(%d) Fail", static_cast<int>(sizeof(GenShmUIdEle)));
      return 0;
    }
    offs[i] = static_cast<uint32_t>(static_cast<unsigned char*>(rec) - base);
    std::memset(rec, 0, sizeof(GenShmUIdEle));
  }
  return 1;
}

int GenShmUId::mInitSem(const int32_t* semKey, int32_t blockLen, int32_t minId, uint32_t count,
                        uint32_t userWord, uint32_t* outNeed) {
  if (semKey == nullptr) {
    genErrSet("Invalid NULL key for GenShmUId::mInitSem()");
    return 0;
  }
  if (!mInit(blockLen, minId, count, userWord, outNeed) || !mChooseSem(*semKey)) return 0;
  mValid = 1;
  return 1;
}

int GenShmUId::mInitMutex(int32_t blockLen, int32_t minId, uint32_t count, uint32_t userWord,
                          uint32_t* outNeed) {
  if (!mInit(blockLen, minId, count, userWord, outNeed) || !mChooseMutex()) return 0;
  mValid = 1;
  return 1;
}

// ---- lookups (no lock) ------------------------------------------------------------

GenShmUIdEle* GenShmUId::mRecAt(uint32_t index) {
  // There is no range check here: callers test the index or the uid first, as a larger index would
  // read past the table.
  unsigned char* base = reinterpret_cast<unsigned char*>(this);
  const uint32_t* offs = reinterpret_cast<const uint32_t*>(base + mEle);
  return reinterpret_cast<GenShmUIdEle*>(base + offs[index]);
}

// Picks an id without marking its record used; mSetNextLocked does that under the lock. mLastIdx
// advances all the same, so two calls in a row on a fresh block of 4 give minId and then minId +
// 1.
int GenShmUId::mGetNextEleId(int32_t* outUid) {
  if (outUid == nullptr) {
    genErrSet("Invalid NULL input for GenShmUId::mGetNextEleId()");
    return 0;
  }
  // This also catches an mEleNum of 0 before the modulo below would divide by it.
  if (static_cast<uint64_t>(mHoldNum) + 1 > mEleNum) {
    genErrSet("Max Hold Num Over (%d)/(%d)", static_cast<int>(mHoldNum), static_cast<int>(mEleNum));
    return 0;
  }
  uint32_t idx = (mLastIdx + 1) % mEleNum;
  // With 4 records and mLastIdx at 2 the probes go 3, 0, 1, 2 and then 3 once more. A freed id is
  // therefore reused only when the search comes round to it.
  for (uint32_t probe = 0; probe <= mEleNum; ++probe) {
    if (!mRecAt(idx)->mUsed) {
      *outUid = static_cast<int32_t>(static_cast<int64_t>(idx) + mMinId);
      mLastIdx = idx;
      return 1;
    }
    idx = (idx + 1) % mEleNum;
  }
  genErrSet("No Ele is available");
  return 0;
}

// Takes an index, not a uid, and ignores mUsed, since the take operations need free records. The
// single upper bound also stops ids below the minimum: with mMinId 100, uid 99 gives index
// 4294967295.
int GenShmUId::mFindEle(uint32_t index, GenShmUIdEle** outRec) {
  if (outRec == nullptr) {
    genErrSet("Invalid NULL Input for GenShmUId::mFindEle()");
    return 0;
  }
  if (index >= mEleNum) {
    genErrSet("Out of Range uid(%d)", static_cast<int>(index));
    return 0;
  }
  *outRec = mRecAt(index);
  return 1;
}

// Hands back a pointer into the block, not a copy, so the caller sees later changes to the record.
int GenShmUId::mFind(int32_t uid, int32_t** outEle, int32_t* outExtra) {
  if (outEle == nullptr) {
    genErrSet("Invalid NULL Input for GenShmUId::mFind()");
    return 0;
  }
  if (!mInRange(uid)) {
    genErrSet("Out of Range uid(%d)/(%d,%d)", uid, mMinId, mMaxId);
    return 0;
  }
  GenShmUIdEle* r = mRecAt(mIdxOf(uid));
  if (!r->mUsed) {
    genErrSet("ele(%d) is Not Used", uid);
    return 0;
  }
  *outEle = &r->mEle;
  if (outExtra != nullptr) *outExtra = r->mExtra;
  return 1;
}

// A result of 0 means free or out of range; only the second sets an error text.
int GenShmUId::mIsUsed(int32_t uid) {
  if (!mInRange(uid)) {
    genErrSet("Out of Range uid(%d)", uid);
    return 0;
  }
  return static_cast<int>(mRecAt(mIdxOf(uid))->mUsed);
}

// The cursor is a member of the object and so lies in the block: one position serves all walks,
// and two running at once advance each other.
int GenShmUId::mRewind() {
  mCursor = 0;
  return 1;
}

int GenShmUId::mSetCursor(uint32_t index) {
  mCursor = index;
  return 1;
}

// Visits free records as well, unlike mNext, so the caller has to look at mUsed.
int GenShmUId::mStep(GenShmUIdEle** outRec, uint32_t* outIdx) {
  if (outRec == nullptr || mCursor >= mEleNum) return 0;
  *outRec = mRecAt(mCursor);
  if (outIdx != nullptr) *outIdx = mCursor;
  ++mCursor;
  return 1;
}

// At the end the cursor stays where it was, so further calls return 0 unless a record from there
// on becomes used; mRewind starts over.
int GenShmUId::mNext(int32_t** outEle, int32_t* outUid, GenShmUIdEle** outRec) {
  if (outEle == nullptr || outUid == nullptr) return 0;
  for (uint32_t i = mCursor; i < mEleNum; ++i) {
    GenShmUIdEle* r = mRecAt(i);
    if (!r->mUsed) continue;
    mCursor = i + 1;
    *outEle = &r->mEle;
    *outUid = static_cast<int32_t>(static_cast<int64_t>(i) + mMinId);
    if (outRec != nullptr) *outRec = r;
    return 1;
  }
  return 0;
}

// ---- changes (locked) ---------------------------------------------------------------

// Takes the next free id; with ele the element is copied in. The hold count
// goes up once per take.
int32_t* GenShmUId::mSetNextLocked(int32_t* outUid, const int32_t* ele, int32_t** outEle, GenShmUIdEle** outRec,
                                   int32_t* outExtra) {
  int32_t uid = 0;
  if (!mGetNextEleId(&uid)) return nullptr;
  GenShmUIdEle* r = nullptr;
  if (!mFindEle(mIdxOf(uid), &r)) return nullptr;
  if (r->mUsed) {
    genErrSet("mEle[%d] is Already used", uid);
    return nullptr;
  }
  if (ele != nullptr) {
    if (!r->mSet(ele)) return nullptr;
  } else {
    // Without ele the record still shows the element it last held, until the caller writes through
    // the returned pointer.
    r->mUsed = 1;
  }
  // Raised only after the last possible refusal, so a failed take leaves the count alone.
  ++mHoldNum;
  *outUid = uid;
  if (outEle != nullptr) *outEle = &r->mEle;
  if (outRec != nullptr) *outRec = r;
  if (outExtra != nullptr) *outExtra = r->mExtra;
  return &r->mEle;
}

int GenShmUId::mPreSet(int32_t* outUid, int32_t** outEle, GenShmUIdEle** outRec) {
  if (!mLockShm()) return 0;
  int32_t* res = nullptr;
  if (outUid == nullptr || outEle == nullptr) {
    // Bad input does not return at once, because the lock is already held and has to be released
    // below.
    genErrSet("Invalid NULL Input for GenShmUId::mPreSet()");
  } else {
    res = mSetNextLocked(outUid, nullptr, outEle, outRec, nullptr);
  }
  if (!mUnlockShm(res != nullptr)) return 0;
  return res != nullptr ? 1 : 0;
}

int32_t* GenShmUId::mSet(int32_t* outUid, const int32_t* ele, int32_t* outExtra) {
  if (!mLockShm()) return nullptr;
  int32_t* res = nullptr;
  if (outUid == nullptr || ele == nullptr) {
    genErrSet("Invalid NULL Input for GenShmUId::mSet()");
  } else {
    res = mSetNextLocked(outUid, ele, nullptr, nullptr, outExtra);
  }
  if (!mUnlockShm(res != nullptr)) return nullptr;
  return res;
}

// Taking a given id leaves mLastIdx alone, so the round-robin search goes on from its own
// position.
int32_t* GenShmUId::mSet(int32_t uid, const int32_t* ele, int32_t* outExtra) {
  if (!mLockShm()) return nullptr;
  int32_t* res = nullptr;
  GenShmUIdEle* r = nullptr;
  if (ele == nullptr) {
    genErrSet("Invalid NULL Input for GenShmUId::mSet()");
  } else if (mFindEle(mIdxOf(uid), &r)) {
    if (r->mUsed) {
      genErrSet("mEle[%d] is Already used", uid);
    } else if (r->mSet(ele)) {
      ++mHoldNum;
      if (outExtra != nullptr) *outExtra = r->mExtra;
      res = &r->mEle;
    }
  }
  if (!mUnlockShm(res != nullptr)) return nullptr;
  return res;
}

int GenShmUId::mTakeAtLocked(int32_t uid, const int32_t* ele, int32_t** outEle, GenShmUIdEle** outRec,
                             int force) {
  GenShmUIdEle* r = nullptr;
  if (!mFindEle(mIdxOf(uid), &r)) return 0;
  // With 5 held, a forced retake of a used record gives 5 - 1 + 1 = 5, while a free record gives
  // 6.
  if (r->mUsed) {
    if (!force) {
      genErrSet("Already Used uid(%d)", uid);
      return 0;
    }
    --mHoldNum;  // a forced retake keeps the count
  }
  r->mUsed = 1;
  // Copied directly because GenShmUIdEle::mSet would refuse the record, which is marked used by
  // now.
  if (ele != nullptr) std::memcpy(&r->mEle, ele, sizeof(int32_t));
  if (outEle != nullptr) *outEle = &r->mEle;
  if (outRec != nullptr) *outRec = r;
  ++mHoldNum;
  return 1;
}

int GenShmUId::mPreISet(int32_t uid, int32_t** outEle, GenShmUIdEle** outRec, int force) {
  if (!mLockShm()) return 0;
  int res = 0;
  if (outEle == nullptr) {
    genErrSet("Invalid NULL Input for GenShmUId::mPreISet()");
  } else {
    res = mTakeAtLocked(uid, nullptr, outEle, outRec, force);
  }
  if (!mUnlockShm(res == 1)) return 0;
  return res;
}

int GenShmUId::mISet(int32_t uid, const int32_t* ele, GenShmUIdEle** outRec, int force) {
  if (!mLockShm()) return 0;
  int res = 0;
  if (ele == nullptr) {
    genErrSet("Invalid NULL Input for GenShmUId::mISet()");
  } else {
    res = mTakeAtLocked(uid, ele, nullptr, outRec, force);
  }
  if (!mUnlockShm(res == 1)) return 0;
  return res;
}

int GenShmUId::mModify(int32_t uid, const int32_t* ele, int32_t* outExtra) {
  if (ele == nullptr) {
    genErrSet("Invalid NULL Input for GenShmUId::mModify()");
    return 0;
  }
  if (!mLockShm()) return 0;
  int res = 0;
  GenShmUIdEle* r = nullptr;
  // The order matters: r is set only if mFindEle succeeds. A free record is refused by its own
  // mModify.
  if (mFindEle(mIdxOf(uid), &r) && r->mModify(ele)) {
    if (outExtra != nullptr) *outExtra = r->mExtra;
    res = 1;
  }
  if (!mUnlockShm(res == 1)) return 0;
  return res;
}

int GenShmUId::mReset(int32_t uid) {
  if (!mLockShm()) return 0;
  int res = 0;
  if (!mInRange(uid)) {
    genErrSet("Out of Range uid(%d)", uid);
  } else if (mRecAt(mIdxOf(uid))->mReset()) {
    --mHoldNum;
    res = 1;
  }
  if (!mUnlockShm(res == 1)) return 0;
  return res;
}

// Uses the common cursor, so a walk in progress loses its place. mLastIdx is kept: if index 1 was
// handed out last, the next id after clearing has index 2.
int GenShmUId::mClear() {
  if (!mLockShm()) return 0;
  int res = 1;
  mRewind();
  int32_t* ele = nullptr;
  int32_t uid = 0;
  GenShmUIdEle* r = nullptr;
  while (mNext(&ele, &uid, &r)) {
    if (ele == nullptr || r == nullptr) {
      genErrSet("mNext() Fail");
      res = 0;
      break;
    }
    if (!r->mReset()) {
      genErrSet("ele[%d]->mReset() Fail", uid);
      res = 0;
      break;
    }
    // Lowered record by record, so the count still fits the flags if the loop breaks off early.
    --mHoldNum;
  }
  if (!mUnlockShm(res == 1)) return 0;
  return res;
}

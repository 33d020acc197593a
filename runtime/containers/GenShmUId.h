// Shared-memory id allocator: ids from a minimum id up to minimum + count - 1
// in a block that several processes share, the next free id searched
// round-robin after the last one handed out. Block format, set-up forms and
// locking are those of the shared array (GenShm.h): the object starts the
// block, its element-offset table mEle and its records follow, every change
// is made under the container's lock; lookups and walks take no lock.
#pragma once

#include <cstdint>

#include "containers/GenShm.h"

// One record: used flag, element, owner's extra word.
struct GenShmUIdEle {
  uint32_t mUsed;
  int32_t mEle;
  int32_t mExtra;

  int mSet(const int32_t* ele);
  int mModify(const int32_t* ele);
  int mReset();
};
static_assert(sizeof(GenShmUIdEle) == 12, "records are three 32-bit words");

class GenShmUId : public GenShmLock {
 public:
  explicit GenShmUId(int32_t semKey);
  GenShmUId();

  static uint32_t mGetShmSize(uint32_t count);
  int mInit(int32_t blockLen, int32_t minId, uint32_t count, uint32_t userWord, uint32_t* outNeed);
  int mInitSem(const int32_t* semKey, int32_t blockLen, int32_t minId, uint32_t count, uint32_t userWord,
               uint32_t* outNeed);
  int mInitMutex(int32_t blockLen, int32_t minId, uint32_t count, uint32_t userWord, uint32_t* outNeed);

  // Locked.
  int mPreSet(int32_t* outUid, int32_t** outEle, GenShmUIdEle** outRec);
  int32_t* mSet(int32_t* outUid, const int32_t* ele, int32_t* outExtra);  // next free id
  int32_t* mSet(int32_t uid, const int32_t* ele, int32_t* outExtra);      // given id
  int mPreISet(int32_t uid, int32_t** outEle, GenShmUIdEle** outRec, int force);
  int mISet(int32_t uid, const int32_t* ele, GenShmUIdEle** outRec, int force);
  int mModify(int32_t uid, const int32_t* ele, int32_t* outExtra);
  int mReset(int32_t uid);
  int mClear();

  // Not locked (the locked operations call the first two under their lock).
  int mGetNextEleId(int32_t* outUid);
  int mFindEle(uint32_t index, GenShmUIdEle** outRec);
  int mFind(int32_t uid, int32_t** outEle, int32_t* outExtra);
  int mIsUsed(int32_t uid);
  int mRewind();
  int mSetCursor(uint32_t index);
  int mStep(GenShmUIdEle** outRec, uint32_t* outIdx);
  int mNext(int32_t** outEle, int32_t* outUid, GenShmUIdEle** outRec);

  uint32_t mEleNum;
  int32_t mMinId;
  int32_t mMaxId;
  uint32_t mLastIdx;  // index last handed out by the round-robin search
  uint32_t mHoldNum;
  uint32_t mValid;
  uint32_t mUserWord;
  uint32_t mEle;  // block offset of the element-offset table
  uint32_t mCursor;

 private:
  GenShmUIdEle* mRecAt(uint32_t index);
  uint32_t mIdxOf(int32_t uid) const {
    return static_cast<uint32_t>(static_cast<int64_t>(uid) - static_cast<int64_t>(mMinId));
  }
  bool mInRange(int32_t uid) const { return uid >= mMinId && uid <= mMaxId && mEleNum > 0; }
  int32_t* mSetNextLocked(int32_t* outUid, const int32_t* ele, int32_t** outEle, GenShmUIdEle** outRec,
                          int32_t* outExtra);
  int mTakeAtLocked(int32_t uid, const int32_t* ele, int32_t** outEle, GenShmUIdEle** outRec, int force);
};

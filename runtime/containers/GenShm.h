// Shared-memory containers and their block format.
//
// A container lives wholly inside one block of memory that several
// processes share: the object is the first part of the block, its offset
// table and its 12-byte records follow it, and every reference inside the
// block is an offset from the block's start, so each process may map the
// block at an address of its own. Every change is made under a lock that
// works across processes: the process-shared mutex kept in the block
// (mMutex) or a System V semaphore set (mSem, opened by key, never created).
// Lookups, walks and listings take no lock.
//
// Layout: the fields keep their order; the header's self address and the
// mutex follow the platform's sizes, every other field is a 32-bit word.
// Use the named sizes (kGenShmMatHdrSize, mGetShmSize) rather than numbers.
//
// A second process that maps a block laid out by another uses the object in
// place: constructing it or calling mInit again would clear it.
//
// Failures return 0 or null with a text in genErrBuff; nothing is logged.
#pragma once

#include <cstdint>

#include "containers/GenSem.h"

// The block's carving header, its first bytes.
struct GenShmMat {
  uintptr_t mSelfAddr;   // the block's address where it was laid out (informational)
  uint32_t mBlockSize;   // size given to mInit
  uint32_t mHdrSize;     // kGenShmMatHdrSize
  uint32_t mUsableSize;  // block size cut to 4 bytes, less the header
  uint32_t mFreeSize;    // bytes not yet carved
  uint32_t mCurOffset;   // block offset of the next chunk
  uint32_t mFirstCall;   // 1 after mInit; cleared by the first mNextPtr

  static int mInit(void* block, int32_t size);
  // The first chunk is the object that starts with this header: its size
  // is counted without the header, which is already in place.
  static void* mNextPtr(void* block, uint32_t size);
  static void mClean(void* block);
};

constexpr uint32_t kGenShmMatHdrSize = sizeof(GenShmMat);

// Bytes of a block holding an object of objSize bytes, its table of count
// offsets and count records of recSize bytes, each part rounded up to 4.
// A size beyond 32 bits answers UINT32_MAX, which no block length reaches.
uint32_t genShmBlockSize(uint32_t objSize, uint32_t count, uint32_t recSize);

// One record of a shared container: used flag, element, owner's extra word.
struct GenShmRec {
  uint32_t mUsed;
  int32_t mEle;
  int32_t mExtra;
};
static_assert(sizeof(GenShmRec) == 12, "records are three 32-bit words");

// What both containers keep before their own fields: the carving header
// and the lock.
class GenShmLock {
 public:
  GenShmMat mMat;
  GenMutex mMutex;
  uint32_t mUseMutex;  // lock choice: non-zero mMutex, 0 mSem
  GenSem mSem;         // key, set id, opened flag

 protected:
  // Take and give back the container's lock; texts as the containers write.
  bool mLockShm();
  // workOk: whether the locked work succeeded; a failed unlock then turns
  // the result into failure (the change stays).
  bool mUnlockShm(bool workOk);
  // Clears the header and the semaphore record; the mutex is not touched.
  void mClearHead();
  // Opens the semaphore set of `key` into mSem; false on failure (text set).
  bool mOpenSem(int32_t key);
  // Chooses the lock of a laid-out container: the semaphore set of `key`, or
  // a freshly set-up mutex. False on failure (text set).
  bool mChooseSem(int32_t key);
  bool mChooseMutex();
};

class GenShmArray : public GenShmLock {
 public:
  // Placement on the block: with a key the semaphore set is opened, without
  // one the mutex is set up. The object has no slots until it is laid out.
  explicit GenShmArray(int32_t semKey);
  GenShmArray();

  static uint32_t mGetShmSize(uint32_t slots);
  // Lays the block out (this = the block, blockLen bytes): clears it, then
  // carves the object, the offset table and the records. No lock is set up.
  int mInit(int32_t blockLen, uint32_t slots, uint32_t userWord, uint32_t* outNeed);
  int mInitSem(const int32_t* semKey, int32_t blockLen, uint32_t slots, uint32_t userWord, uint32_t* outNeed);
  int mInitMutex(int32_t blockLen, uint32_t slots, uint32_t userWord, uint32_t* outNeed);

  int32_t* mPreSet(uint32_t* outIdx, int32_t* outExtra);
  int32_t* mSet(const int32_t* ele, int32_t* outExtra, uint32_t* outIdx);
  int32_t* mPreISet(uint32_t idx, int32_t* outExtra, int force);
  int32_t* mISet(const int32_t* ele, uint32_t idx, int32_t* outExtra, int force);
  int mReset(uint32_t idx);
  void mClear();
  void mRecount();

  int mFind(uint32_t idx, int32_t** outEle, int32_t* outExtra);
  void mRewind();
  void mSetCursor(uint32_t idx);
  int mStep(GenShmRec** outRec, uint32_t* outIdx);
  int mNext(int32_t** outEle, uint32_t* outIdx, int32_t* outExtra);
  // Lists the used slots into genErrBuff.
  void mPrint();

  GenShmRec* mRec(uint32_t idx);

  uint32_t mEleSize;
  uint32_t mMaxEleNum;
  uint32_t mMinEmptyId;
  uint32_t mScanEnd;
  uint32_t mHoldNum;
  uint32_t mValid;
  uint32_t mArray;  // block offset of the slot-offset table
  uint32_t mCursor;
  uint32_t mUserWord;

 private:
  int32_t* mTake(uint32_t idx, const int32_t* ele, int32_t* outExtra);
  // The takes of the first free slot (the index goes to *outIdx when it is
  // given; a pre-take needs it); pre: no element is copied.
  int32_t* mTakeFirst(const int32_t* ele, bool pre, uint32_t* outIdx, int32_t* outExtra);
  // The takes by index; pre: no element is copied.
  int32_t* mTakeAt(const int32_t* ele, bool pre, uint32_t idx, int32_t* outExtra, int force);
  void mMoveMinEmpty(uint32_t from);
};

// Change records; their only operation prints them. mPrint writes into buf
// (len bytes), indented five spaces per level, and returns the characters
// written, or 0 when the buffer is too short.
struct GenShmChgdVal {
  uint32_t mOffset;
  uint32_t mSize;
  int mPrint(char* buf, uint32_t len, uint32_t level);
};

struct GenShmChgInfo {
  int32_t mTable;
  int32_t mChgdNum;
  GenShmChgdVal mChgdInfo[17];
  int mPrint(char* buf, uint32_t len, uint32_t level);
};

struct GenBaseObj {
  char mArea[1024];
  void* basePtr;
  int32_t baseInt;
  int32_t priority;
  int mPrint(char* buf, uint32_t len, uint32_t level);
};

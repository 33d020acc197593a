#include "containers/GenShm.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "containers/GenErr.h"

namespace {

// Rounded in 64 bits, so that a size near 2^32 does not wrap to a small chunk.
uint64_t round4(uint64_t v) { return (v + 3u) & ~uint64_t(3); }

}  // namespace

// ---- GenShmMat --------------------------------------------------------------

int GenShmMat::mInit(void* block, int32_t size) {
  if (block == nullptr) {
    genErrSet("Invalid NULL buff for mInit()\n");
    return 0;
  }
  int64_t usable = (static_cast<int64_t>(size) & ~int64_t(3)) - kGenShmMatHdrSize;
  if (size < 0) usable = static_cast<int64_t>(size) - kGenShmMatHdrSize;
  if (usable <= 0) {
    genErrSet("Invalid size(%d/%d/%d) for mInit()\n", static_cast<int>(usable), size,
              static_cast<int>(kGenShmMatHdrSize));
    return 0;
  }
  GenShmMat* h = static_cast<GenShmMat*>(block);
  h->mSelfAddr = reinterpret_cast<uintptr_t>(block);
  h->mBlockSize = static_cast<uint32_t>(size);
  h->mHdrSize = kGenShmMatHdrSize;
  h->mUsableSize = static_cast<uint32_t>(usable);
  h->mFreeSize = static_cast<uint32_t>(usable);
  h->mCurOffset = kGenShmMatHdrSize;
  h->mFirstCall = 1;
  return 1;
}

void* GenShmMat::mNextPtr(void* block, uint32_t size) {
  if (block == nullptr) {
    genErrSet("Invalid NULL buff for mNextPtr()\n");
    return nullptr;
  }
  GenShmMat* h = static_cast<GenShmMat*>(block);
  uint64_t chunk = round4(size);
  if (h->mFirstCall) {
    chunk = size > h->mHdrSize ? round4(size - h->mHdrSize) : 0;
    h->mFirstCall = 0;
  }
  if (h->mFreeSize < chunk) {
    genErrSet("Invalid size(%d/%d/%d) for gSNextPtr()\n", static_cast<int>(size), static_cast<int>(chunk),
              static_cast<int>(h->mFreeSize));
    return nullptr;
  }
  void* at = static_cast<unsigned char*>(block) + h->mCurOffset;
  h->mCurOffset += static_cast<uint32_t>(chunk);
  h->mFreeSize -= static_cast<uint32_t>(chunk);
  return at;
}

void GenShmMat::mClean(void* block) {
  if (block == nullptr) {
    genErrSet("Invalid NULL for mClean()\n");
    return;
  }
  GenShmMat* h = static_cast<GenShmMat*>(block);
  h->mFreeSize = h->mUsableSize;
  h->mCurOffset = h->mHdrSize;
}

uint32_t genShmBlockSize(uint32_t objSize, uint32_t count, uint32_t recSize) {
  uint64_t need = round4(objSize) + round4(4u * static_cast<uint64_t>(count)) +
                  round4(static_cast<uint64_t>(recSize) * count);
  return need > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(need);
}

// ---- GenShmLock ---------------------------------------------------------------

bool GenShmLock::mLockShm() {
  if (mUseMutex) {
    if (!mMutex.mLock()) {
      genErrSet("mMutex.mLock() Fail. err(%s)", std::strerror(errno));
      return false;
    }
    return true;
  }
  if (GenSem::mLock(mSem.mSemId) < 0) {
    genErrSet("mSem.mLock(%d) Fail. err(%s)", mSem.mSemId, std::strerror(errno));
    return false;
  }
  return true;
}

bool GenShmLock::mUnlockShm(bool workOk) {
  char kept[kGenErrBuffLen];
  if (!workOk) std::memcpy(kept, genErrBuff, sizeof kept);
  bool ok;
  if (mUseMutex) {
    ok = mMutex.mUnlock() == 1;
    if (!ok) genErrSet("mMutex.mUnlock() Fail. err(%s)", std::strerror(errno));
  } else {
    ok = GenSem::mUnlock(mSem.mSemId) == 0;
    if (!ok) genErrSet("mSem.mUnlock(%d) Fail. err(%s)", mSem.mSemId, std::strerror(errno));
  }
  // A work failure keeps its own text.
  if (!workOk) std::memcpy(genErrBuff, kept, sizeof kept);
  return ok;
}

void GenShmLock::mClearHead() {
  std::memset(&mMat, 0, sizeof mMat);
  mUseMutex = 0;
  mSem = GenSem();
}

bool GenShmLock::mChooseSem(int32_t key) {
  if (!mOpenSem(key)) return false;
  mSem.mOpened = 1;
  mUseMutex = 0;
  return true;
}

bool GenShmLock::mChooseMutex() {
  if (!mMutex.mInit()) {
    genErrSet("<GenShmArray::mInit> mMutex.mInit() Fail");
    return false;
  }
  mUseMutex = 1;
  mSem.mOpened = 0;
  return true;
}

bool GenShmLock::mOpenSem(int32_t key) {
  mSem.mKey = key;
  errno = 0;
  mSem.mSemId = GenSem::mOpen(key);
  if (mSem.mSemId < 0) {
    genErrSet("mSem->mOpen(0x%x) Fail. err(%s)", static_cast<unsigned>(key), std::strerror(errno));
    return false;
  }
  return true;
}

// ---- GenShmArray --------------------------------------------------------------

GenShmArray::GenShmArray(int32_t semKey) {
  mClearHead();
  mEleSize = mMaxEleNum = mMinEmptyId = mScanEnd = mHoldNum = mValid = mArray = mCursor = mUserWord = 0;
  if (mOpenSem(semKey)) {
    mSem.mOpened = 1;
    mUseMutex = 0;
    mValid = 1;
  }
}

GenShmArray::GenShmArray() {
  mClearHead();
  mEleSize = mMaxEleNum = mMinEmptyId = mScanEnd = mHoldNum = mValid = mArray = mCursor = mUserWord = 0;
  if (!mMutex.mInit()) {
    genErrSet("<GenShmArray::mInit> mMutex.mInit() Fail");
    return;
  }
  mUseMutex = 1;
}

uint32_t GenShmArray::mGetShmSize(uint32_t slots) {
  return genShmBlockSize(sizeof(GenShmArray), slots, sizeof(GenShmRec));
}

int GenShmArray::mInit(int32_t blockLen, uint32_t slots, uint32_t userWord, uint32_t* outNeed) {
  mValid = 0;
  if (blockLen > 0) std::memset(static_cast<void*>(this), 0, static_cast<size_t>(blockLen));
  uint32_t need = mGetShmSize(slots);
  if (blockLen < 0 || static_cast<uint32_t>(blockLen) < need) {
    genErrSet("too small assigned shm (%d)/(%d)", static_cast<int>(need), blockLen);
    return 0;
  }
  if (!GenShmMat::mInit(this, static_cast<int32_t>(need))) {
    genErrSet("<GenShmArray::mInit> pMat->mInit(%d) fail\n", static_cast<int>(need));
    return 0;
  }
  if (outNeed != nullptr) *outNeed = need;
  if (GenShmMat::mNextPtr(this, sizeof(GenShmArray)) == nullptr) return 0;
  mEleSize = sizeof(int32_t);
  mMaxEleNum = slots;
  mMinEmptyId = 0;
  mScanEnd = 1;
  mHoldNum = 0;
  mCursor = 0;
  mUserWord = userWord;
  unsigned char* base = reinterpret_cast<unsigned char*>(this);
  void* table = GenShmMat::mNextPtr(this, 4u * slots);
  if (table == nullptr) {
    genErrSet("<<GenShmArray::mInit> pMat->mNextPtr(%d) Fail", static_cast<int>(4u * slots));
    return 0;
  }
  mArray = static_cast<uint32_t>(static_cast<unsigned char*>(table) - base);
  uint32_t* offs = static_cast<uint32_t*>(table);
  for (uint32_t i = 0; i < slots; ++i) offs[i] = 0;
  for (uint32_t i = 0; i < slots; ++i) {
    void* rec = GenShmMat::mNextPtr(this, sizeof(GenShmRec));
    if (rec == nullptr) {
      genErrSet("<GenShmArray::mInit> pMat->mNextPtr(%d)  Fail", static_cast<int>(sizeof(GenShmRec)));
      return 0;
    }
    offs[i] = static_cast<uint32_t>(static_cast<unsigned char*>(rec) - base);
    std::memset(rec, 0, sizeof(GenShmRec));
  }
  return 1;
}

int GenShmArray::mInitSem(const int32_t* semKey, int32_t blockLen, uint32_t slots, uint32_t userWord,
                          uint32_t* outNeed) {
  if (semKey == nullptr) {
    genErrSet("Invalid NULL key for GenShmArray::mInitSem()");
    return 0;
  }
  if (!mInit(blockLen, slots, userWord, outNeed) || !mChooseSem(*semKey)) return 0;
  mValid = 1;
  return 1;
}

int GenShmArray::mInitMutex(int32_t blockLen, uint32_t slots, uint32_t userWord, uint32_t* outNeed) {
  if (!mInit(blockLen, slots, userWord, outNeed) || !mChooseMutex()) return 0;
  mValid = 1;
  return 1;
}

GenShmRec* GenShmArray::mRec(uint32_t idx) {
  unsigned char* base = reinterpret_cast<unsigned char*>(this);
  const uint32_t* offs = reinterpret_cast<const uint32_t*>(base + mArray);
  return reinterpret_cast<GenShmRec*>(base + offs[idx]);
}

void GenShmArray::mMoveMinEmpty(uint32_t from) {
  uint32_t i = from + 1;
  while (i < mMaxEleNum && mRec(i)->mUsed) ++i;
  mMinEmptyId = i < mMaxEleNum ? i : mMaxEleNum;
}

int32_t* GenShmArray::mTake(uint32_t idx, const int32_t* ele, int32_t* outExtra) {
  GenShmRec* r = mRec(idx);
  r->mUsed = 1;
  if (ele != nullptr) std::memcpy(&r->mEle, ele, sizeof(int32_t));
  if (outExtra != nullptr) *outExtra = r->mExtra;
  return &r->mEle;
}

int32_t* GenShmArray::mPreSet(uint32_t* outIdx, int32_t* outExtra) {
  return mTakeFirst(nullptr, true, outIdx, outExtra);
}

int32_t* GenShmArray::mSet(const int32_t* ele, int32_t* outExtra, uint32_t* outIdx) {
  return mTakeFirst(ele, false, outIdx, outExtra);
}

int32_t* GenShmArray::mTakeFirst(const int32_t* ele, bool pre, uint32_t* outIdx, int32_t* outExtra) {
  if (!mLockShm()) return nullptr;
  int32_t* res = nullptr;
  if (pre ? outIdx == nullptr : ele == nullptr) {
    genErrSet("Invalid NULL base ptr");
  } else if (mMinEmptyId >= mMaxEleNum) {
    genErrSet("Array is Full. mMinEmptyId(%d)==mMaxEleNum(%d)", static_cast<int>(mMinEmptyId),
              static_cast<int>(mMaxEleNum));
  } else {
    uint32_t idx = mMinEmptyId;
    res = mTake(idx, pre ? nullptr : ele, outExtra);
    if (outIdx != nullptr) *outIdx = idx;
    mMoveMinEmpty(idx);
    if (mMinEmptyId > mScanEnd) mScanEnd = mMinEmptyId;
    ++mHoldNum;
  }
  if (!mUnlockShm(res != nullptr)) return nullptr;
  return res;
}

int32_t* GenShmArray::mPreISet(uint32_t idx, int32_t* outExtra, int force) {
  return mTakeAt(nullptr, true, idx, outExtra, force);
}

int32_t* GenShmArray::mISet(const int32_t* ele, uint32_t idx, int32_t* outExtra, int force) {
  return mTakeAt(ele, false, idx, outExtra, force);
}

int32_t* GenShmArray::mTakeAt(const int32_t* ele, bool pre, uint32_t idx, int32_t* outExtra, int force) {
  if (!mLockShm()) return nullptr;
  int32_t* res = nullptr;
  if (!pre && ele == nullptr) {
    genErrSet("Invalid NULL base ptr");
  } else if (idx >= mMaxEleNum) {
    genErrSet("Out of Range (%d)/(0,%d)", static_cast<int>(idx), static_cast<int>(mMaxEleNum));
  } else if (mRec(idx)->mUsed && !force) {
    genErrSet("Already Used idx(%d)", static_cast<int>(idx));
  } else {
    if (mRec(idx)->mUsed) --mHoldNum;  // a forced retake keeps the count
    res = mTake(idx, pre ? nullptr : ele, outExtra);
    if (idx == mMinEmptyId) mMoveMinEmpty(idx);
    if (idx + 1 > mScanEnd) mScanEnd = idx + 1;
    ++mHoldNum;
  }
  if (!mUnlockShm(res != nullptr)) return nullptr;
  return res;
}

int GenShmArray::mReset(uint32_t idx) {
  if (!mLockShm()) return 0;
  int res = 0;
  if (idx >= mMaxEleNum) {
    genErrSet("Out of range idx(%d)/(%d)", static_cast<int>(idx), static_cast<int>(mMaxEleNum));
  } else if (!mRec(idx)->mUsed) {
    genErrSet("mArray[%d] is not used", static_cast<int>(idx));
  } else {
    if (idx < mMinEmptyId) mMinEmptyId = idx;
    --mHoldNum;
    mRec(idx)->mUsed = 0;
    for (uint32_t i = mScanEnd; i > 0; --i) {
      if (i - 1 < mMaxEleNum && mRec(i - 1)->mUsed) {
        mScanEnd = i;
        break;
      }
    }
    res = 1;
  }
  if (!mUnlockShm(res == 1)) return 0;
  return res;
}

void GenShmArray::mClear() {
  if (!mLockShm()) return;
  for (uint32_t i = 0; i < mMaxEleNum; ++i) std::memset(mRec(i), 0, sizeof(GenShmRec));
  mMinEmptyId = 0;
  mScanEnd = 1;
  mHoldNum = 0;
  mUnlockShm(true);
}

void GenShmArray::mRecount() {
  if (!mLockShm()) return;
  uint32_t hold = 0, minEmpty = mMaxEleNum, end = 1;
  for (uint32_t i = 0; i < mMaxEleNum; ++i) {
    if (mRec(i)->mUsed) {
      ++hold;
      end = i + 1;
    } else if (minEmpty == mMaxEleNum) {
      minEmpty = i;
    }
  }
  mHoldNum = hold;
  mMinEmptyId = minEmpty;
  mScanEnd = end;
  mUnlockShm(true);
}

int GenShmArray::mFind(uint32_t idx, int32_t** outEle, int32_t* outExtra) {
  if (outEle == nullptr) {
    genErrSet("Invalid NULL Input for GenShmArray::mFind()");
    return 0;
  }
  if (idx >= mMaxEleNum) {
    genErrSet("out of boundary (%d)/(%d)", static_cast<int>(idx), static_cast<int>(mMaxEleNum));
    return 0;
  }
  GenShmRec* r = mRec(idx);
  if (!r->mUsed) {
    genErrSet("mArray[%d] is not used", static_cast<int>(idx));
    return 0;
  }
  *outEle = &r->mEle;
  if (outExtra != nullptr) *outExtra = r->mExtra;
  return 1;
}

void GenShmArray::mRewind() { mCursor = 0; }

void GenShmArray::mSetCursor(uint32_t idx) {
  if (idx < mMaxEleNum) mCursor = idx;
}

int GenShmArray::mStep(GenShmRec** outRec, uint32_t* outIdx) {
  if (outRec == nullptr || mCursor >= mMaxEleNum) return 0;
  *outRec = mRec(mCursor);
  if (outIdx != nullptr) *outIdx = mCursor;
  ++mCursor;
  return 1;
}

int GenShmArray::mNext(int32_t** outEle, uint32_t* outIdx, int32_t* outExtra) {
  if (outEle == nullptr) return 0;
  while (mCursor < mScanEnd) {
    GenShmRec* r = nullptr;
    uint32_t idx = 0;
    if (!mStep(&r, &idx)) return 0;
    if (!r->mUsed) continue;
    *outEle = &r->mEle;
    if (outIdx != nullptr) *outIdx = idx;
    if (outExtra != nullptr) *outExtra = r->mExtra;
    return 1;
  }
  return 0;
}

void GenShmArray::mPrint() {
  genErrClear();
  size_t len = 0;
  for (uint32_t i = 0; i < mMaxEleNum; ++i) {
    GenShmRec* r = mRec(i);
    if (!r->mUsed) continue;
    char item[64];
    int n = std::snprintf(item, sizeof item, "[%d,%p]", static_cast<int>(i), static_cast<void*>(&r->mEle));
    if (n < 0 || len + static_cast<size_t>(n) > 1020) break;
    std::memcpy(genErrBuff + len, item, static_cast<size_t>(n) + 1);
    len += static_cast<size_t>(n);
  }
}

// ---- printing of the change records -------------------------------------------

namespace {

// Writes indented lines into a caller's buffer, testing the room for each
// line before writing it.
class LinePrinter {
 public:
  LinePrinter(char* buf, uint32_t len, uint32_t level) : mBuf(buf), mLen(len), mLevel(level) {}

  // The title line at the printer's level; it must fit with its NUL.
  bool title(const char* text) {
    size_t need = static_cast<size_t>(mLevel) * 5 + std::strlen(text) + 1;
    if (need > mLen) {
      overflow("title");
      return false;
    }
    put(mLevel, "%s", text);
    return true;
  }

  // A field line at level + 1, refused when the reserve does not fit.
  bool field(uint32_t reserve, const char* name, const char* fmt, ...) __attribute__((format(printf, 4, 5))) {
    if (static_cast<uint64_t>(mLevel + 1) * 5 + mPos + reserve >= mLen) {
      overflow(name);
      return false;
    }
    indent(mLevel + 1);
    va_list ap;
    va_start(ap, fmt);
    advance(std::vsnprintf(mBuf + mPos, mLen - mPos, fmt, ap));
    va_end(ap);
    return true;
  }

  char* rest() { return mBuf + mPos; }
  uint32_t restLen() const { return mLen - mPos; }
  void add(uint32_t n) { mPos += n; }
  uint32_t pos() const { return mPos; }

 private:
  void overflow(const char* name) {
    if (genErrBuff[0] == '\0') genErrSet("<mPrint> Exceed buffLen(%d) at %s", static_cast<int>(mLen), name);
  }
  void indent(uint32_t level) {
    for (uint32_t i = 0; i < level * 5 && mPos + 1 < mLen; ++i) mBuf[mPos++] = ' ';
    mBuf[mPos] = '\0';
  }
  void put(uint32_t level, const char* fmt, const char* text) {
    indent(level);
    advance(std::snprintf(mBuf + mPos, mLen - mPos, fmt, text));
  }
  void advance(int n) {
    if (n < 0) return;
    uint32_t room = mLen - mPos - 1;
    mPos += static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
  }

  char* mBuf;
  uint32_t mLen;
  uint32_t mLevel;
  uint32_t mPos = 0;
};

}  // namespace

int GenShmChgdVal::mPrint(char* buf, uint32_t len, uint32_t level) {
  if (buf == nullptr) {
    genErrSet("<GenShmChgdVal::mPrint> buff is NULL");
    return 0;
  }
  LinePrinter p(buf, len, level);
  if (!p.title("<GenShmChgdVal::mPrint>\n")) return 0;
  if (!p.field(35, "mOffset", "mOffset = 0x%X(%d)\n", mOffset, static_cast<int>(mOffset))) return 0;
  if (!p.field(33, "mSize", "mSize = 0x%X(%d)\n", mSize, static_cast<int>(mSize))) return 0;
  return static_cast<int>(p.pos());
}

int GenShmChgInfo::mPrint(char* buf, uint32_t len, uint32_t level) {
  if (buf == nullptr) {
    genErrSet("<GenShmChgInfo::mPrint> buff is NULL");
    return 0;
  }
  LinePrinter p(buf, len, level);
  if (!p.title("<GenShmChgInfo::mPrint>\n")) return 0;
  if (!p.field(34, "mTable", "mTable = 0x%X(%d)\n", static_cast<unsigned>(mTable), mTable)) return 0;
  if (!p.field(36, "mChgdNum", "mChgdNum = 0x%X(%d)\n", static_cast<unsigned>(mChgdNum), mChgdNum)) return 0;
  for (int i = 0; i < 17; ++i) {
    if (!p.field(25, "mChgdInfo", "mChgdInfo Index = %4d\n", i)) return 0;
    int n = mChgdInfo[i].mPrint(p.rest(), p.restLen(), level + 1);
    if (n == 0) {
      if (genErrBuff[0] == '\0') genErrSet("<mChgdInfo[printLoopIdx]::mPrint> Error");
      return 0;
    }
    p.add(static_cast<uint32_t>(n));
  }
  return static_cast<int>(p.pos());
}

int GenBaseObj::mPrint(char* buf, uint32_t len, uint32_t level) {
  if (buf == nullptr) {
    genErrSet("<GenBaseObj::mPrint> buff is NULL");
    return 0;
  }
  LinePrinter p(buf, len, level);
  if (!p.title("<GenBaseObj::mPrint>\n")) return 0;
  if (!p.field(21, "basePtr", "basePtr = %p\n", basePtr)) return 0;
  if (!p.field(35, "baseInt", "baseInt = 0x%X(%d)\n", static_cast<unsigned>(baseInt), baseInt)) return 0;
  if (!p.field(36, "priority", "priority = 0x%X(%d)\n", static_cast<unsigned>(priority), priority)) return 0;
  return static_cast<int>(p.pos());
}

// GenUId: hands out integer ids from a contiguous range and keeps one
// element per id.
//
// Ids run from the lowest id to the highest id; each id owns one entry
// (GenUIdEntry, named "name2(GenUId,Entry)" in the failure texts) holding
// the element, an extra word and a used flag. A new id is searched
// cyclically behind the id handed out last, so a released id comes back
// only when the search reaches it again. When every id is in use the range grows by mGrowNum ids, if the
// allocator may grow. Entries are separate heap objects: an element's address
// stays valid for the life of the allocator. Failures return 0 or null with
// the reason in genErrBuff.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "containers/GenErr.h"

template <typename T>
class GenUId;

template <typename T>
class GenUIdEntry {
  static_assert(std::is_trivially_copyable<T>::value,
                "GenUIdEntry copies element bytes: the element type must be trivially copyable");

 public:
  explicit GenUIdEntry(int32_t index) : mIndex(index), mUsed(0), mElement(), mExtra(0) {
    std::memset(static_cast<void*>(&mElement), 0, sizeof(T));
  }
  ~GenUIdEntry() {
    mUsed = 0;
    std::memset(static_cast<void*>(&mElement), 0, sizeof(T));
  }
  GenUIdEntry(const GenUIdEntry&) = delete;
  GenUIdEntry& operator=(const GenUIdEntry&) = delete;

  // Takes the entry and copies *e into it.
  int mSet(const T* e, intptr_t* outExtra = nullptr) {
    if (e == nullptr) {
      genErrSet("Invalid NULL Input for name2(GenUId,Entry)::mSet()");
      return 0;
    }
    if (mUsed) {
      genErrSet("Already Used");
      return 0;
    }
    mUsed = 1;
    std::memcpy(static_cast<void*>(&mElement), e, sizeof(T));
    if (outExtra != nullptr) *outExtra = mExtra;
    return 1;
  }

  // Overwrites the element of an entry in use.
  int mModify(const T* e, intptr_t* outExtra = nullptr) {
    if (e == nullptr) {
      genErrSet("Invalid NULL Input for name2(GenUId,Entry)::mModify()");
      return 0;
    }
    if (!mUsed) {
      genErrSet("Not Used");
      return 0;
    }
    std::memcpy(static_cast<void*>(&mElement), e, sizeof(T));
    if (outExtra != nullptr) *outExtra = mExtra;
    return 1;
  }

  // Frees the entry; element and extra word keep their values.
  int mReset() {
    if (!mUsed) {
      genErrSet("Not Used");
      return 0;
    }
    mUsed = 0;
    return 1;
  }

  int32_t mIndex;   // position in the entry table; id = lowest id + index
  uint32_t mUsed;   // 1 while the id is in use
  T mElement;       // the value kept for the id
  intptr_t mExtra;  // the owner's word (pointer-sized); 0 at creation
};

template <typename T>
class GenUId {
 public:
  using Entry = GenUIdEntry<T>;
  // Run once for every entry created (entry, allocator).
  using Creator = void (*)(Entry* entry, GenUId* allocator);
  // Run after a growth made while looking for a free id (allocator, entry
  // count before the growth).
  using GrowNotify = void (*)(GenUId* allocator, int32_t countBefore);

  // minId: the id of entry 0; count: number of ids (0 gives 128, negative is
  // refused); growNum: ids added by one growth (negative gives the count).
  GenUId(int32_t minId, int32_t count, const char* name = nullptr, int32_t growNum = 0,
         Creator creator = nullptr, void* user = nullptr, GrowNotify notify = nullptr)
      : mGrowNum(0),
        mMaxBucketNum(0),
        mMinId(minId),
        mMaxId(minId - 1),
        mLastBucket(-1),
        mHoldBucket(0),
        mCursor(0),
        mValid(0),
        mUser(user),
        mNotify(nullptr),
        mCreator(creator),
        mEntry(nullptr) {
    mName[0] = '\0';
    if (count < 0) {
      genErrSet("new name2(GenUId,Entry) * [%d] Fail", count);
      return;
    }
    uint32_t n = count == 0 ? 128u : static_cast<uint32_t>(count);
    if (static_cast<int64_t>(minId) + n - 1 > INT32_MAX) {
      genErrSet("new name2(GenUId,Entry) * [%d] Fail", static_cast<int>(n));
      return;
    }
    mGrowNum = growNum < 0 ? static_cast<int32_t>(n) : growNum;
    mEntry = new (std::nothrow) Entry*[n];
    if (mEntry == nullptr) {
      genErrSet("new name2(GenUId,Entry) * [%d] Fail", static_cast<int>(n));
      return;
    }
    for (uint32_t i = 0; i < n; i++) mEntry[i] = nullptr;
    mMaxBucketNum = n;
    mMaxId = static_cast<int32_t>(static_cast<int64_t>(minId) + n - 1);
    mLastBucket = static_cast<int32_t>(n) - 1;
    for (uint32_t i = 0; i < n; i++) {
      Entry* e = new (std::nothrow) Entry(static_cast<int32_t>(i));
      if (e == nullptr) {
        genErrSet("mEntry[%d] = new name2(GenUId,Entry)(%d) Fail", static_cast<int>(i),
                  static_cast<int>(i));
        // Keep only the entries that exist, so that no member meets a hole.
        mMaxBucketNum = i;
        mMaxId = static_cast<int32_t>(static_cast<int64_t>(minId) + i - 1);
        return;
      }
      mEntry[i] = e;
      if (mCreator != nullptr) mCreator(e, this);
    }
    if (name != nullptr) std::snprintf(mName, sizeof(mName), "%s", name);
    mNotify = notify;
    mValid = 1;
  }

  ~GenUId() {
    if (mEntry == nullptr) return;
    for (uint32_t i = 0; i < mMaxBucketNum; i++) {
      delete mEntry[i];
      mEntry[i] = nullptr;
    }
    delete[] mEntry;
    mEntry = nullptr;
  }

  GenUId(const GenUId&) = delete;
  GenUId& operator=(const GenUId&) = delete;

  // The next free id, which stays free until a set takes it; grows first
  // when every id is in use.
  int mGetNextEntryId(int32_t* outId) {
    if (outId == nullptr) {
      genErrSet("Invalid NULL input for GenUId::mGetNextEntryId()");
      return 0;
    }
    if (!mValid) {
      genErrSet("No Entry is available");
      return 0;
    }
    if (static_cast<uint32_t>(mHoldBucket) + 1 > mMaxBucketNum) {
      if (mGrowNum == 0) {
        genErrSet("Max Hold Num Over (%d)/(%d)", mHoldBucket, static_cast<int>(mMaxBucketNum));
        return 0;
      }
      int32_t before = static_cast<int32_t>(mMaxBucketNum);
      if (!mGrowBucket()) {
        genErrSet("mGrowBucket Fail");
        return 0;
      }
      if (mNotify != nullptr) mNotify(this, before);
    }
    uint32_t start = (static_cast<uint32_t>(mLastBucket) + 1) % mMaxBucketNum;
    for (uint32_t k = 0, i = start; k <= mMaxBucketNum; k++) {
      if (!mEntry[i]->mUsed) {
        mLastBucket = static_cast<int32_t>(i);
        *outId = mMinId + static_cast<int32_t>(i);
        return 1;
      }
      if (++i == mMaxBucketNum) i = 0;
    }
    genErrSet("No Entry is available");
    return 0;
  }

  // Takes the next free id and copies *e into its entry.
  T* mSet(int32_t* outId, const T* e, intptr_t* outExtra = nullptr) {
    if (outId == nullptr || e == nullptr) {
      genErrSet("Invalid NULL Input for GenUId::mSet()");
      return nullptr;
    }
    int32_t id = 0;
    if (!mGetNextEntryId(&id)) return nullptr;
    Entry* en = mEntry[id - mMinId];
    if (en->mUsed) {
      genErrSet("mEntry[%d] is Already used", id);
      return nullptr;
    }
    if (!en->mSet(e, outExtra)) return nullptr;
    mHoldBucket++;
    *outId = id;
    return &en->mElement;
  }

  // Takes the next free id; the caller fills the element.
  int mPreSet(int32_t* outId, T** outEle, Entry** outEntry = nullptr, intptr_t* outExtra = nullptr) {
    if (outId == nullptr || outEle == nullptr) {
      genErrSet("Invalid NULL Input for GenUId::mPreSet()");
      return 0;
    }
    int32_t id = 0;
    if (!mGetNextEntryId(&id)) return 0;
    Entry* en = mEntry[id - mMinId];
    if (en->mUsed) {
      genErrSet("mEntry[%d] is Already used", id);
      return 0;
    }
    en->mUsed = 1;
    *outId = id;
    *outEle = &en->mElement;
    if (outEntry != nullptr) *outEntry = en;
    if (outExtra != nullptr) *outExtra = en->mExtra;
    mHoldBucket++;
    return 1;
  }

  // Takes the given id and copies *e into its entry.
  T* mSet(int32_t id, const T* e, intptr_t* outExtra = nullptr) {
    if (e == nullptr) {
      genErrSet("Invalid NULL Input for GenUId::mSet()");
      return nullptr;
    }
    if (id < mMinId) {
      genErrSet("too small uid(%d)/min(%d)", id, mMinId);
      return nullptr;
    }
    Entry* en = nullptr;
    if (!mFindEntry(sIndexOf(id), &en)) return nullptr;
    if (en->mUsed) {
      genErrSet("mEntry[%d] is Already used", id);
      return nullptr;
    }
    if (!en->mSet(e, outExtra)) return nullptr;
    mHoldBucket++;
    return &en->mElement;
  }

  // Takes the given id (growing once when it lies above the range and growth
  // is allowed); force takes an id in use again.
  int mPreISet(int32_t id, T** outEle, Entry** outEntry = nullptr, intptr_t* outExtra = nullptr,
               int force = 0) {
    if (outEle == nullptr) {
      genErrSet("Invalid NULL Input for GenUId::mPreISet()");
      return 0;
    }
    if (id > mMaxId) {
      if (mGrowNum == 0) {
        genErrSet("Out of Range uid(%d), max(%d) min(%d)", id, mMaxId, mMinId);
        return 0;
      }
      if (!mGrowBucket()) return 0;
    }
    Entry* en = nullptr;
    if (!mFindEntry(sIndexOf(id), &en)) return 0;
    if (en->mUsed) {
      if (!force) {
        genErrSet("Already Used uid(%d)", id);
        return 0;
      }
      mHoldBucket--;
    }
    en->mUsed = 1;
    *outEle = &en->mElement;
    if (outExtra != nullptr) *outExtra = en->mExtra;
    if (outEntry != nullptr) *outEntry = en;
    mHoldBucket++;
    return 1;
  }

  int mISet(int32_t id, const T* e, Entry** outEntry = nullptr, intptr_t* outExtra = nullptr,
            int force = 0) {
    if (e == nullptr) {
      genErrSet("Invalid NULL Input for GenUId::mISet()");
      return 0;
    }
    T* ele = nullptr;
    if (!mPreISet(id, &ele, outEntry, outExtra, force)) return 0;
    std::memcpy(static_cast<void*>(ele), e, sizeof(T));
    return 1;
  }

  // Overwrites the element of an id in use.
  int mModify(int32_t id, const T* e, intptr_t* outExtra = nullptr) {
    if (e == nullptr) {
      genErrSet("Invalid NULL Input for GenUId::mModify()");
      return 0;
    }
    if (id < mMinId) {
      genErrSet("too small uid(%d)/min(%d)", id, mMinId);
      return 0;
    }
    Entry* en = nullptr;
    if (!mFindEntry(sIndexOf(id), &en)) return 0;
    return en->mModify(e, outExtra);
  }

  // Frees an id in use.
  int mReset(int32_t id) {
    if (id < mMinId || id > mMaxId) {
      genErrSet("Out of Range uid(%d)", id);
      return 0;
    }
    if (!mEntry[id - mMinId]->mReset()) return 0;
    mHoldBucket--;
    return 1;
  }

  int mFind(int32_t id, T** outEle, intptr_t* outExtra = nullptr) const {
    if (outEle == nullptr) {
      genErrSet("Invalid NULL Input for GenUId::mFind()");
      return 0;
    }
    if (id < mMinId || id > mMaxId) {
      genErrSet("Out of Range uid(%d)/(%d,%d)", id, mMinId, mMaxId);
      return 0;
    }
    Entry* en = mEntry[id - mMinId];
    if (!en->mUsed) {
      genErrSet("entry(%d) is Not Used", id);
      return 0;
    }
    *outEle = &en->mElement;
    if (outExtra != nullptr) *outExtra = en->mExtra;
    return 1;
  }

  // The entry at an index (not an id), used or not.
  int mFindEntry(int32_t index, Entry** outEntry) const {
    if (outEntry == nullptr) {
      genErrSet("Invalid NULL Input for GenUId::mFindEntry()");
      return 0;
    }
    if (index < 0 || static_cast<uint32_t>(index) >= mMaxBucketNum) {
      genErrSet("Out of Range uid(%d)", index);
      return 0;
    }
    *outEntry = mEntry[index];
    return 1;
  }

  uint32_t mIsUsed(int32_t id) const {
    if (id < mMinId || id > mMaxId) {
      genErrSet("Out of Range uid(%d)", id);
      return 0;
    }
    return mEntry[id - mMinId]->mUsed;
  }

  // Adds mGrowNum ids above the highest id.
  int mGrowBucket() {
    if (mEntry == nullptr || mGrowNum < 0 ||
        static_cast<int64_t>(mMaxId) + mGrowNum > INT32_MAX) {
      genErrSet("malloc Fail");
      return 0;
    }
    uint32_t g = static_cast<uint32_t>(mGrowNum);
    uint32_t n = mMaxBucketNum + g;
    Entry** na = new (std::nothrow) Entry*[n];
    if (na == nullptr) {
      genErrSet("malloc Fail");
      return 0;
    }
    for (uint32_t i = mMaxBucketNum; i < n; i++) {
      na[i] = new (std::nothrow) Entry(static_cast<int32_t>(i));
      if (na[i] == nullptr) {
        for (uint32_t j = mMaxBucketNum; j < i; j++) delete na[j];
        delete[] na;
        genErrSet("malloc Fail");
        return 0;
      }
    }
    for (uint32_t i = 0; i < mMaxBucketNum; i++) na[i] = mEntry[i];
    uint32_t first = mMaxBucketNum;
    delete[] mEntry;
    mEntry = na;
    mMaxBucketNum = n;
    mMaxId += mGrowNum;
    if (mCreator != nullptr) {
      for (uint32_t i = first; i < n; i++) mCreator(mEntry[i], this);
    }
    return 1;
  }

  // Lowers the entry count of the allocator to n (1 to the current count) so
  // that only the first n ids are handed out; the entries above are freed.
  // Refused while one of those entries is in use. The highest id, the search
  // position and the walk cursor follow the new count; later growth adds ids
  // above the new highest id.
  int mLimitEntries(int32_t n) {
    if (n < 1 || static_cast<uint32_t>(n) > mMaxBucketNum || mEntry == nullptr) {
      genErrSet("mLimitEntries(%d) out of (1,%d)", n, static_cast<int>(mMaxBucketNum));
      return 0;
    }
    uint32_t un = static_cast<uint32_t>(n);
    for (uint32_t i = un; i < mMaxBucketNum; i++) {
      if (mEntry[i]->mUsed) {
        genErrSet("mLimitEntries(%d) uid(%d) in use", n, mMinId + static_cast<int32_t>(i));
        return 0;
      }
    }
    for (uint32_t i = un; i < mMaxBucketNum; i++) {
      delete mEntry[i];
      mEntry[i] = nullptr;
    }
    mMaxBucketNum = un;
    mMaxId = mMinId + n - 1;
    if (mLastBucket >= n) mLastBucket = n - 1;
    if (mCursor > n) mCursor = n;
    return 1;
  }

  // Walk over the ids in use, by index.
  int mRewind() {
    mCursor = 0;
    return 1;
  }

  int mNext(T** outEle, int32_t* outId, Entry** outEntry = nullptr) {
    if (outEle == nullptr || outId == nullptr) return 0;
    for (uint32_t i = static_cast<uint32_t>(mCursor); i < mMaxBucketNum; i++) {
      Entry* en = mEntry[i];
      if (!en->mUsed) continue;
      *outEle = &en->mElement;
      *outId = mMinId + static_cast<int32_t>(i);
      if (outEntry != nullptr) *outEntry = en;
      mCursor = static_cast<int32_t>(i) + 1;
      return 1;
    }
    return 0;
  }

  // Frees every id in use; elements and extra words keep their values.
  int mClear() {
    if (!mRewind()) {
      genErrSet("mRewind() Fail");
      return 0;
    }
    T* ele = nullptr;
    Entry* en = nullptr;
    int32_t id = 0;
    while (mNext(&ele, &id, &en)) {
      if (ele == nullptr || en == nullptr) {
        genErrSet("mNext() Fail");
        return 0;
      }
      if (!en->mReset()) {
        genErrSet("entry[%d]->mReset() Fail", id);
        return 0;
      }
      mHoldBucket--;
    }
    return 1;
  }

  // Sets the walk cursor (an entry index, 0 to the entry count).
  int mSetCursor(int32_t index) {
    if (index < 0) {
      genErrSet("negative cursor(%d)", index);
      return 0;
    }
    mCursor = index;
    return 1;
  }

  int mSetGrowNum(int32_t growNum) {
    if (growNum < 0) {
      genErrSet("negative growNum(%d)", growNum);
      return 0;
    }
    mGrowNum = growNum;
    return 1;
  }

  int32_t mGetHoldBucket() const { return mHoldBucket; }
  uint32_t mGetMaxBucketNum() const { return mMaxBucketNum; }
  int32_t mGetLastBucket() const { return mLastBucket; }
  int32_t mGetGrowNum() const { return mGrowNum; }
  int32_t mGetMinId() const { return mMinId; }
  int32_t mGetMaxId() const { return mMaxId; }
  int32_t mGetCursor() const { return mCursor; }
  uint32_t mIsValid() const { return mValid; }
  const char* mGetName() const { return mName; }
  void* mGetUser() const { return mUser; }

 private:
  int32_t sIndexOf(int32_t id) const {
    int64_t idx = static_cast<int64_t>(id) - mMinId;
    if (idx > INT32_MAX) return INT32_MAX;
    if (idx < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(idx);
  }

  int32_t mGrowNum;
  uint32_t mMaxBucketNum;
  int32_t mMinId;
  int32_t mMaxId;
  int32_t mLastBucket;
  int32_t mHoldBucket;
  int32_t mCursor;
  char mName[256];
  uint32_t mValid;
  void* mUser;
  GrowNotify mNotify;
  Creator mCreator;
  Entry** mEntry;
};

// GenArray: a growable table of fixed-size slots; the slot index is the id of
// the object stored in it.
//
// The slots of the initial size lie in one zero-filled block that takes
// memory only where slots are written (a 2050-slot sensor table costs the
// pages of the sensors registered); each slot added by growth is a heap
// object of its own, reached through a pointer table that only growth
// replaces. So an element's address stays valid for the life of the array.
// Taking and releasing slots allocate nothing; only growth does. Failures
// return 0 or a null pointer and leave their reason in genErrBuff.
//
// Element bytes are copied with memcpy and slots are zeroed with memset, so
// the element type must be trivially copyable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "containers/GenErr.h"
#include "containers/GenZeroMem.h"

template <typename T>
class GenArray {
  static_assert(std::is_trivially_copyable<T>::value,
                "GenArray copies element bytes: the element type must be trivially copyable");
  static_assert(std::is_default_constructible<T>::value,
                "GenArray creates its elements with the default constructor");

 public:
  // One slot: the used flag first, then the element in place, then the
  // owner's extra word (pointer-sized so that it can hold a companion
  // object's address on any host).
  struct Slot {
    uint32_t used;
    T element;
    intptr_t extra;
  };

  // Run once for every slot the array creates (slot address, user pointer).
  using Creator = void (*)(Slot* slot, void* user);
  // Run after every growth that a take made (array, size before the growth).
  using GrowNotify = void (*)(GenArray* array, uint32_t sizeBefore);

  // size: initial number of slots (0 is taken as 1); growNum: slots added
  // when a first-free take finds the array full (0: no growth on its own).
  GenArray(uint32_t size, uint32_t growNum, Creator creator = nullptr, void* user = nullptr,
           GrowNotify notify = nullptr, uint32_t noShrink = 0)
      : mEleSize(sizeof(T)),
        mMaxEleNum(size == 0 ? 1 : size),
        mInitNum(mMaxEleNum),
        mGrowNum(growNum),
        mMinEmptyId(0),
        mScanEnd(1),
        mHoldNum(0),
        mNoShrink(noShrink),
        mValid(0),
        mCreator(creator),
        mNotify(notify),
        mUser(user),
        mSlab(nullptr),
        mSlabNum(0),
        mArray(nullptr) {
    // A new slot is constructed and then zeroed as a whole: the block comes
    // zero-filled, which is the state that leaves, so its slots are taken
    // as they are (the element type is trivially copyable, hence trivially
    // destructible, and has no hidden pointer to set).
    mSlab = genZeroAllocArray<Slot>(mMaxEleNum);
    if (mSlab == nullptr) {
      sDropAll();
      return;
    }
    mSlabNum = mMaxEleNum;
    if (mCreator != nullptr) {
      for (uint32_t i = 0; i < mMaxEleNum; i++) mCreator(mSlab + i, mUser);
    }
    mValid = 1;
  }

  ~GenArray() { sDropAll(); }

  GenArray(const GenArray&) = delete;
  GenArray& operator=(const GenArray&) = delete;

  // Adds k slots (default-constructed elements, used flag and extra 0).
  int mGrow(int32_t k) {
    if (k < 0) {
      genErrSet("<GenArray::mGrow> negative growNum(%d)", k);
      return 0;
    }
    if (mSlab == nullptr) return 0;
    uint64_t newNum = static_cast<uint64_t>(mMaxEleNum) + static_cast<uint32_t>(k);
    if (newNum > UINT32_MAX) return 0;
    // The pointer table holds the grown slots only (index - mSlabNum).
    uint64_t oldGrown = mMaxEleNum - mSlabNum;
    uint64_t newGrown = newNum - mSlabNum;
    Slot** na = new (std::nothrow) Slot*[newGrown == 0 ? 1 : newGrown];
    if (na == nullptr) return 0;
    for (uint64_t i = oldGrown; i < newGrown; i++) {
      Slot* s = new (std::nothrow) Slot();
      if (s == nullptr) {
        for (uint64_t j = oldGrown; j < i; j++) delete na[j];
        delete[] na;
        return 0;
      }
      s->used = 0;
      s->extra = 0;
      na[i] = s;
    }
    for (uint64_t i = 0; i < oldGrown; i++) na[i] = mArray[i];
    uint32_t first = mMaxEleNum;
    delete[] mArray;
    mArray = na;
    mMaxEleNum = static_cast<uint32_t>(newNum);
    if (mScanEnd < mMaxEleNum) mScanEnd++;
    if (mCreator != nullptr) {
      for (uint32_t i = first; i < mMaxEleNum; i++) mCreator(sAt(i), mUser);
    }
    return 1;
  }

  int mGrow() { return mGrow(static_cast<int32_t>(mGrowNum)); }

  // Takes the lowest free slot; the caller fills the element.
  T* mPreSet(uint32_t* outIdx = nullptr, intptr_t* outExtra = nullptr) {
    return sTakeFirst(nullptr, outExtra, outIdx);
  }

  // Takes the lowest free slot and copies *base into it.
  T* mSet(const T* base, intptr_t* outExtra = nullptr, uint32_t* outIdx = nullptr) {
    if (base == nullptr) {
      genErrSet("Invalid NULL base ptr");
      return nullptr;
    }
    return sTakeFirst(base, outExtra, outIdx);
  }

  // Takes slot idx (growing when it lies beyond the end and growth is
  // allowed, or when forced); force also takes a used slot again.
  T* mPreISet(uint32_t idx, intptr_t* outExtra = nullptr, int force = 0) {
    return sTakeAt(nullptr, idx, outExtra, force);
  }

  T* mISet(const T* base, uint32_t idx, intptr_t* outExtra = nullptr, int force = 0) {
    if (base == nullptr) {
      genErrSet("Invalid NULL base ptr");
      return nullptr;
    }
    return sTakeAt(base, idx, outExtra, force);
  }

  int mFind(uint32_t idx, T** outEle, intptr_t* outExtra = nullptr) const {
    if (outEle == nullptr) {
      genErrSet("Invalid NULL Input for GenArray::mFind()");
      return 0;
    }
    if (idx >= mMaxEleNum) {
      genErrSet("Too big idx (%d)/(%d)", static_cast<int>(idx), static_cast<int>(mMaxEleNum));
      return 0;
    }
    Slot* s = sAt(idx);
    if (!s->used) {
      genErrSet("mArray[%d] is not used", static_cast<int>(idx));
      return 0;
    }
    *outEle = &s->element;
    if (outExtra != nullptr) *outExtra = s->extra;
    return 1;
  }

  // Releases slot idx; the element keeps its bytes until the next take.
  int mReset(uint32_t idx) {
    if (idx >= mMaxEleNum) {
      genErrSet("Out of range idx(%d)/(%d)", static_cast<int>(idx), static_cast<int>(mMaxEleNum));
      return 0;
    }
    if (!sAt(idx)->used) {
      genErrSet("mArray[%d] is not used", static_cast<int>(idx));
      return 0;
    }
    sRelease(idx);
    return 1;
  }

  // Releases the used slot whose element is at base.
  int mReset(const T* base) {
    if (base == nullptr) return 0;
    for (uint32_t i = 0; i < mScanEnd; i++) {
      Slot* s = sAt(i);
      if (s->used && &s->element == base) {
        sRelease(i);
        return 1;
      }
    }
    genErrSet("cannot find obj for base");
    return 0;
  }

  // Releases every slot at once; nothing is freed or destroyed.
  void mClear() {
    if (mSlab == nullptr) return;
    for (uint32_t i = 0; i < mScanEnd; i++) {
      sAt(i)->used = 0;
      sAt(i)->extra = 0;
    }
    mScanEnd = 1;
    mMinEmptyId = 0;
    mHoldNum = 0;
  }

  // Lists the used slots as "[index,address]" into genErrBuff (at most 1020
  // characters) and returns that text.
  const char* mPrint() const {
    genErrBuff[0] = '\0';
    std::size_t len = 0;
    char item[64];
    for (uint32_t i = 0; i < mMaxEleNum; i++) {
      if (!sAt(i)->used) continue;
      int n = std::snprintf(item, sizeof(item), "[%d,%p]", static_cast<int>(i),
                            static_cast<const void*>(&sAt(i)->element));
      if (n < 0) break;
      if (len + static_cast<std::size_t>(n) > 1020) break;
      std::memcpy(genErrBuff + len, item, static_cast<std::size_t>(n) + 1);
      len += static_cast<std::size_t>(n);
    }
    return genErrBuff;
  }

  // Read access for owners that walk their slots (no text is written).
  uint32_t mIsUsed(uint32_t idx) const { return idx < mMaxEleNum ? sAt(idx)->used : 0; }
  // The slot at idx, used or not; null beyond the end.
  Slot* mSlot(uint32_t idx) const { return idx < mMaxEleNum ? sAt(idx) : nullptr; }

  uint32_t mGetEleSize() const { return mEleSize; }
  uint32_t mGetMaxEleNum() const { return mMaxEleNum; }
  uint32_t mGetInitNum() const { return mInitNum; }
  uint32_t mGetGrowNum() const { return mGrowNum; }
  void mSetGrowNum(uint32_t g) { mGrowNum = g; }
  uint32_t mGetMinEmptyId() const { return mMinEmptyId; }
  // One past the highest index that may be in use.
  uint32_t mGetScanEnd() const { return mScanEnd; }
  int32_t mGetHoldNum() const { return mHoldNum; }
  uint32_t mIsValid() const { return mValid; }
  void* mGetUser() const { return mUser; }

 private:
  T* sTakeFirst(const T* base, intptr_t* outExtra, uint32_t* outIdx) {
    if (mMinEmptyId >= mMaxEleNum) {
      if (mGrowNum == 0) {
        genErrSet("mMinEmptyId(%d)==mMaxEleNum(%d) but mGrowNum(%d)", static_cast<int>(mMinEmptyId),
                  static_cast<int>(mMaxEleNum), static_cast<int>(mGrowNum));
        return nullptr;
      }
      uint32_t before = mMaxEleNum;
      if (mGrowNum > INT32_MAX || !mGrow(static_cast<int32_t>(mGrowNum))) {
        genErrSet("mGrow() Fail");
        return nullptr;
      }
      if (mNotify != nullptr) mNotify(this, before);
    }
    uint32_t idx = mMinEmptyId;
    Slot* s = sAt(idx);
    s->used = 1;
    if (base != nullptr) std::memcpy(static_cast<void*>(&s->element), base, sizeof(T));
    if (outExtra != nullptr) *outExtra = s->extra;
    if (outIdx != nullptr) *outIdx = idx;
    mMinEmptyId = sNextFree(idx + 1);
    if (mMinEmptyId > mScanEnd) mScanEnd = mMinEmptyId;
    mHoldNum++;
    return &s->element;
  }

  T* sTakeAt(const T* base, uint32_t idx, intptr_t* outExtra, int force) {
    if (idx >= mMaxEleNum) {
      uint32_t m = mMaxEleNum;
      uint64_t need = static_cast<uint64_t>(idx) - m + 1;
      if (mGrowNum != 0) {
        uint64_t k = mGrowNum > need ? mGrowNum : need;
        if (k > INT32_MAX || !mGrow(static_cast<int32_t>(k))) {
          genErrSet("mGrow() Fail");
          return nullptr;
        }
      } else if (!force) {
        genErrSet("Out of Range (%d)/(0,%d,%d)", static_cast<int>(idx), static_cast<int>(m),
                  static_cast<int>(m));
        return nullptr;
      } else if (need > INT32_MAX || !mGrow(static_cast<int32_t>(need))) {
        genErrSet("mGrow(%d) Fail", static_cast<int>(idx - m));
        return nullptr;
      }
      if (mNotify != nullptr) mNotify(this, m);
    }
    Slot* s = sAt(idx);
    if (s->used) {
      if (!force) {
        genErrSet("Already Used idx(%d)", static_cast<int>(idx));
        return nullptr;
      }
      mHoldNum--;
    }
    s->used = 1;
    if (base != nullptr) std::memcpy(static_cast<void*>(&s->element), base, sizeof(T));
    if (outExtra != nullptr) *outExtra = s->extra;
    if (idx == mMinEmptyId) mMinEmptyId = sNextFree(idx + 1);
    if (idx + 1 > mScanEnd) mScanEnd = idx + 1;
    mHoldNum++;
    return &s->element;
  }

  // Frees every slot and the table. After a failed construction this leaves
  // an invalid array of size 0 that every member handles safely.
  void sDropAll() {
    if (mArray != nullptr) {
      for (uint32_t i = mSlabNum; i < mMaxEleNum; i++) delete mArray[i - mSlabNum];
      delete[] mArray;
      mArray = nullptr;
    }
    genZeroFreeArray(mSlab, mSlabNum);
    mSlab = nullptr;
    mSlabNum = 0;
    mMaxEleNum = 0;
    mMinEmptyId = 0;
    mScanEnd = 0;
  }

  // The slot at index i (below mMaxEleNum).
  Slot* sAt(uint32_t i) const { return i < mSlabNum ? mSlab + i : mArray[i - mSlabNum]; }

  uint32_t sNextFree(uint32_t from) const {
    for (uint32_t i = from; i < mMaxEleNum; i++) {
      if (!sAt(i)->used) return i;
    }
    return mMaxEleNum;
  }

  void sRelease(uint32_t idx) {
    if (idx < mMinEmptyId) mMinEmptyId = idx;
    mHoldNum--;
    sAt(idx)->used = 0;
    if (mNoShrink) return;
    for (uint32_t i = mScanEnd; i > 0; i--) {
      if (sAt(i - 1)->used) {
        mScanEnd = i;
        return;
      }
    }
  }

  uint32_t mEleSize;
  uint32_t mMaxEleNum;
  uint32_t mInitNum;
  uint32_t mGrowNum;
  uint32_t mMinEmptyId;
  uint32_t mScanEnd;
  int32_t mHoldNum;
  uint32_t mNoShrink;
  uint32_t mValid;
  Creator mCreator;
  GrowNotify mNotify;
  void* mUser;
  Slot* mSlab;        // the slots of the initial size, in one block
  uint32_t mSlabNum;  // their number
  Slot** mArray;      // the grown slots, one heap object each
};

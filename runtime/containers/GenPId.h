// Keyed id allocator: elements stored under fixed-size byte keys.
//
// Keys hash into a prime number of buckets (GenPIdBEntry); each bucket owns
// an array of pre-built entries (GenPIdEntry) holding one key, one element
// inline and one extra word. Storing a key takes a free entry of its bucket
// and hands out the element's address, which stays valid until the bucket
// array grows: growth re-inserts every entry and reports each move through
// the entry-moved notification. A bucket's entries and the bucket array
// grow on demand, each only when the table was built to allow it; a
// bucket's counts are 16 bits wide. Keys longer than the key size are cut
// to it. Failures return 0 or null with a text in genErrBuff.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "containers/GenErr.h"
#include "containers/GenHashFn.h"

// Maps short byte keys to elements that live inline in heap-built slots, so callers can hold raw
// pointers to them. A call cuts the key to the key size, hashes it to a bucket and lets that
// bucket scan its slots in order. Stores and frees adjust two counts, the bucket's and the
// table's, which decide when to grow and so must stay in step. Growing the bucket array replays
// the used entries through the normal store path into new buckets. Walks start from mRewind or
// mRewindKey and use one cursor in the table plus one in each bucket.
template <typename T>
class GenPId;
template <typename T>
class GenPIdBEntry;

// One slot of a bucket. The key has its own heap buffer while the element is inline, so an element
// address leads back to its slot by a fixed offset.
template <typename T>
class GenPIdEntry {
  static_assert(std::is_trivially_copyable<T>::value, "elements are stored by byte copy");

 public:
  // The key buffer gets at least one byte. If its allocation fails the object still exists with a
  // null mKey, so whoever builds an entry has to check mKey as well as the entry pointer.
  GenPIdEntry(uint8_t keySize, GenPIdBEntry<T>* owner)
      : mUsed(0), mKeyLen(0), mKey(new (std::nothrow) uint8_t[keySize > 0 ? keySize : 1]()), mEle(),
        mExtra(0), mBEntry(owner) {
    // Overrides whatever T's default constructor set, padding included, so a new slot holds zero
    // bytes when the creator callback sees it.
    std::memset(static_cast<void*>(&mEle), 0, sizeof(T));
  }
  ~GenPIdEntry() {
    std::memset(static_cast<void*>(&mEle), 0, sizeof(T));
    delete[] mKey;
    mKey = nullptr;
  }
  GenPIdEntry(const GenPIdEntry&) = delete;
  GenPIdEntry& operator=(const GenPIdEntry&) = delete;

  // The caller guarantees that keyLen is at most the key size, since nothing here checks it
  // against the buffer; GenPId does so through mClamp. Key bytes past keyLen keep older contents,
  // so comparisons must stop at mKeyLen.
  int mSet(const void* key, uint8_t keyLen, const T* payload, int32_t extra) {
    mUsed = 1;
    mKeyLen = keyLen;
    std::memcpy(mKey, key, keyLen);
    std::memcpy(static_cast<void*>(&mEle), payload, sizeof(T));
    mExtra = extra;
    return 1;
  }
  // Leaves mEle alone: a reused slot still shows its previous element until the caller fills it.
  int mPreSet(const void* key, uint8_t keyLen, int32_t extra) {
    mUsed = 1;
    mKeyLen = keyLen;
    std::memcpy(mKey, key, keyLen);
    mExtra = extra;
    return 1;
  }
  // Touches only this slot. The counts of the bucket and the table are lowered by the callers.
  int mReset() {
    mUsed = 0;
    mKeyLen = 0;
    mExtra = 0;
    return 1;
  }

  uint8_t mUsed;
  uint8_t mKeyLen;
  uint8_t* mKey;  // key-size bytes
  T mEle;
  int32_t mExtra;
  // Lets GenPId::mReset and mClear lower the right bucket's count from the entry alone, without
  // hashing its key.
  GenPIdBEntry<T>* mBEntry;
};

// Runs once for each entry built, whether for a new bucket, a grown bucket or a grown bucket
// array. The entry is still unused at that point, and the return value is ignored.
template <typename T>
using GenPIdEntryCreator = int (*)(GenPIdEntry<T>* entry, void* user);
// Runs after the bucket array has grown and the old buckets are gone; prevCapacity is the capacity
// before that growth.
template <typename T>
using GenPIdGrowNotify = void (*)(GenPId<T>* table, uint32_t prevCapacity);
// Runs in the middle of a growth, once for each re-inserted entry, while the old copy still
// exists. One element can be reported several times, because a re-insertion may trigger a further
// growth or the growth may be undone; the latest address is the one to keep.
template <typename T>
using GenPIdMovedNotify = void (*)(GenPId<T>* table, T* newEle, GenPIdEntry<T>* newEntry);

// A growable array of pointers to slots. mHoldBEntry must equal the number of used slots, because
// stores compare it with mMaxBEntry to judge whether the bucket is full.
template <typename T>
class GenPIdBEntry {
 public:
  // A failure at any step returns early with mValid still 0, which mMakeBuckets tests. The pointer
  // array starts out all null, so the destructor can run over a partly filled one.
  GenPIdBEntry(uint8_t entries, uint8_t keySize, const char* name, GenPIdEntryCreator<T> creator, void* user,
               GenPId<T>* owner, int32_t bidx)
      : mOwner(nullptr), mMaxBEntry(0), mHoldBEntry(0), bidx(bidx), mCursor(0), mName(nullptr), mUser(user),
        mCreator(creator), mValid(0), mEntries(nullptr), mKeySize(keySize) {
    if (owner == nullptr) {
      genErrSet("Invalid NULL GenPId for name2(GenPId,BEntry)::name2(GenPId,BEntry)");
      return;
    }
    mMaxBEntry = entries > 0 ? entries : 4;
    mEntries = new (std::nothrow) GenPIdEntry<T>*[mMaxBEntry]();
    if (mEntries == nullptr) {
      genErrSet("new name2(GenPId,Entry) * [%d] Fail", mMaxBEntry);
      mMaxBEntry = 0;
      return;
    }
    for (uint16_t i = 0; i < mMaxBEntry; ++i) {
      mEntries[i] = new (std::nothrow) GenPIdEntry<T>(keySize, this);
      if (mEntries[i] == nullptr || mEntries[i]->mKey == nullptr) {
        genErrSet("new name2(GenPId,Entry)(%d) Fail", keySize);
        return;
      }
      if (mCreator != nullptr) mCreator(mEntries[i], mUser);
    }
    // Keeps the pointer, not a copy: it refers to the table's own name array, which outlives the
    // bucket.
    mName = name;
    mOwner = owner;
    mValid = 1;
  }
  ~GenPIdBEntry() {
    if (mEntries == nullptr) return;
    for (uint16_t i = 0; i < mMaxBEntry; ++i) delete mEntries[i];
    delete[] mEntries;
    mEntries = nullptr;
  }
  GenPIdBEntry(const GenPIdBEntry&) = delete;
  GenPIdBEntry& operator=(const GenPIdBEntry&) = delete;

  // Takes the lowest free slot and does not look for the key, so storing a key twice gives two
  // entries; lookups then find the one in the lower slot.
  T* mSet(const void* key, uint8_t keyLen, uint8_t growNum, const T* payload, int32_t extra,
          GenPIdEntry<T>** outEntry) {
    if (key == nullptr || payload == nullptr) {
      genErrSet("Invalid NULL Input for GenPIdBEntry::mSet()");
      return nullptr;
    }
    GenPIdEntry<T>* e = nullptr;
    if (!mGetEmptyEntry(&e)) {
      // A growNum of 0 makes mGrow succeed without adding a slot, which is why the search is
      // repeated and can still fail.
      if (!mGrow(mKeySize, growNum)) return nullptr;
      if (!mGetEmptyEntry(&e)) {
        genErrSet("Exceed mMaxBEntry(%d)--> Cannot Grow After Grow", mMaxBEntry);
        return nullptr;
      }
    }
    e->mSet(key, keyLen, payload, extra);
    if (outEntry != nullptr) *outEntry = e;
    ++mHoldBEntry;
    return &e->mEle;
  }

  // Unlike mSet, this refuses a key that is already present. One pass both looks for the duplicate
  // and remembers the first free slot, so it must run to the end even after a free slot turns up.
  T* mPreSet(const void* key, uint8_t keyLen, uint8_t growNum, int32_t extra, GenPIdEntry<T>** outEntry) {
    if (key == nullptr) {
      genErrSet("Invalid NULL Input for GenPIdBEntry::mPreSet()");
      return nullptr;
    }
    if (mHoldBEntry >= mMaxBEntry && !mGrow(mKeySize, growNum)) return nullptr;
    GenPIdEntry<T>* freeEntry = nullptr;
    for (uint16_t i = 0; i < mMaxBEntry; ++i) {
      GenPIdEntry<T>* e = mEntries[i];
      if (e->mUsed) {
        if (e->mKeyLen == keyLen && std::memcmp(e->mKey, key, keyLen) == 0) {
          genErrSet("same key already registered");
          return nullptr;
        }
      } else if (freeEntry == nullptr) {
        freeEntry = e;
      }
    }
    if (freeEntry == nullptr) {
      genErrSet("NULL return from mGetEmptyEntry --> Fail");
      return nullptr;
    }
    freeEntry->mPreSet(key, keyLen, extra);
    if (outEntry != nullptr) *outEntry = freeEntry;
    ++mHoldBEntry;
    return &freeEntry->mEle;
  }

  // Adds growNum slots. Only the pointers move to the new array, so element addresses handed out
  // from this bucket stay valid, unlike when the bucket array grows.
  int mGrow(uint8_t keySize, uint8_t growNum) {
    uint16_t newMax = static_cast<uint16_t>(mMaxBEntry + growNum);
    // The sum wraps at 16 bits: 65530 + 10 becomes 4, which is below the old count and so reveals
    // the overflow.
    if (newMax < mMaxBEntry) {
      genErrSet("Exceed xui16 limit mMaxBEntry(%d)  growNum(%d) for bidx(%d)", mMaxBEntry, growNum, bidx);
      return 0;
    }
    if (newMax == mMaxBEntry) return 1;
    GenPIdEntry<T>** fresh = new (std::nothrow) GenPIdEntry<T>*[newMax]();
    if (fresh == nullptr) {
      genErrSet("new name2(GenPId,Entry) * [%d] Fail", newMax);
      return 0;
    }
    for (uint16_t i = 0; i < mMaxBEntry; ++i) fresh[i] = mEntries[i];
    for (uint16_t i = mMaxBEntry; i < newMax; ++i) {
      fresh[i] = new (std::nothrow) GenPIdEntry<T>(keySize, this);
      if (fresh[i] == nullptr || fresh[i]->mKey == nullptr) {
        genErrSet("new name2(GenPId,Entry)(%d) Fail", keySize);
        // Deletes just the slots added here; the earlier pointers in fresh still belong to
        // mEntries, which stays in use unchanged.
        for (uint16_t j = mMaxBEntry; j <= i; ++j) delete fresh[j];
        delete[] fresh;
        return 0;
      }
      if (mCreator != nullptr) mCreator(fresh[i], mUser);
    }
    delete[] mEntries;
    mEntries = fresh;
    mMaxBEntry = newMax;
    return 1;
  }

  int mGetEmptyEntry(GenPIdEntry<T>** out) {
    if (out == nullptr) {
      genErrSet("Invalid NULL pointer");
      return 0;
    }
    for (uint16_t i = 0; i < mMaxBEntry; ++i) {
      if (!mEntries[i]->mUsed) {
        *out = mEntries[i];
        return 1;
      }
    }
    return 0;
  }

  // Compares lengths before bytes, so a key and a longer key that begins with it stay distinct. A
  // miss also writes an error text, so an ordinary failed lookup replaces the previous one.
  int mFindEntry(const void* key, uint8_t keyLen, GenPIdEntry<T>** out) {
    if (out == nullptr) {
      genErrSet("Invalid NULL pointer");
      return 0;
    }
    for (uint16_t i = 0; i < mMaxBEntry; ++i) {
      GenPIdEntry<T>* e = mEntries[i];
      if (e->mUsed && e->mKeyLen == keyLen && std::memcmp(e->mKey, key, keyLen) == 0) {
        *out = e;
        return 1;
      }
    }
    genErrSet("GenPIdBEntry::mFindEntry() Fail");
    return 0;
  }

  int mFind(const void* key, uint8_t keyLen, T** out) {
    if (out == nullptr) {
      genErrSet("Invalid NULL Input for BEntry::mFind()");
      return 0;
    }
    GenPIdEntry<T>* e = nullptr;
    if (!mFindEntry(key, keyLen, &e)) return 0;
    *out = &e->mEle;
    return 1;
  }

  // Lowers only the bucket's count; GenPId::mReset lowers the table's count after this succeeds.
  int mReset(const void* key, uint8_t keyLen) {
    GenPIdEntry<T>* e = nullptr;
    if (!mFindEntry(key, keyLen, &e)) return 0;
    e->mReset();
    --mHoldBEntry;
    return 1;
  }

  int mRewind() {
    mCursor = 0;
    return 1;
  }

  int mRewindKey(const void* key, uint8_t keyLen) {
    if (key == nullptr || keyLen == 0) {
      genErrSet("Invalid Null Input");
      return 0;
    }
    for (uint16_t i = 0; i < mMaxBEntry; ++i) {
      GenPIdEntry<T>* e = mEntries[i];
      if (e->mUsed && std::memcmp(e->mKey, key, keyLen) == 0) {
        mCursor = i;
        return 1;
      }
    }
    return 0;
  }

  // Returns the next used slot at or after the cursor. With 4 slots and only 0 and 2 used, the
  // calls give slot 0 (cursor 1), slot 2 (cursor 3), then 0 because slot 3 is free. The cursor
  // moves on before returning, so the caller may free the entry it just got.
  int mNext(T** out, int* last, GenPIdEntry<T>** outEntry) {
    if (out == nullptr || last == nullptr) {
      genErrSet("Invalid Null Input for GenPIdBEntry::mNext()");
      return 0;
    }
    *last = 0;
    for (int32_t i = mCursor; i >= 0 && i < mMaxBEntry; ++i) {
      GenPIdEntry<T>* e = mEntries[i];
      if (!e->mUsed) continue;
      *out = &e->mEle;
      if (outEntry != nullptr) *outEntry = e;
      if (i + 1 < mMaxBEntry) {
        mCursor = i + 1;
      } else {
        // The cursor stays on the final slot, so it is the caller's job to act on *last and leave
        // this bucket.
        mCursor = i;
        *last = 1;
      }
      return 1;
    }
    return 0;
  }

  GenPId<T>* mOwner;
  uint16_t mMaxBEntry;
  uint16_t mHoldBEntry;
  int32_t bidx;
  int32_t mCursor;
  const char* mName;
  void* mUser;
  GenPIdEntryCreator<T> mCreator;
  int32_t mValid;
  GenPIdEntry<T>** mEntries;
  uint8_t mKeySize;
};

template <typename T>
class GenPId {
 public:
  // A failed construction shows only as mValid 0. The bucket array is then null, and the other
  // methods do not test for that, so check mValid before using the table.
  GenPId(int bucketReq, uint8_t entriesPerBucket, uint8_t keySize, const char* name, int bGrowNum,
         uint8_t eGrowNum, GenPIdEntryCreator<T> creator, void* user, GenHashFn hash,
         GenPIdGrowNotify<T> growNotify, GenPIdMovedNotify<T> movedNotify)
      : mBGrowNum(0), mBucketNum(0), mCapacity(0), mHoldNum(0), mBCursor(0), mName(), mBEGrowNum(0),
        keySize(keySize), mEntryPerBucket(0), mEleOffset(0), mPrevCapacity(0), mBCanGrow(0), mBECanGrow(0),
        mValid(0), mUser(user), mCreator(creator), mHash(nullptr), mGrowNotify(nullptr), mMovedNotify(nullptr),
        mBEntry(nullptr) {
    if (bucketReq == 0) bucketReq = 128;
    mEntryPerBucket = entriesPerBucket > 0 ? entriesPerBucket : 4;
    if (keySize == 0) {
      genErrSet("Invalid (%d) keySize", 0);
      return;
    }
    mBucketNum = genNextPrime(static_cast<uint32_t>(bucketReq));
    // Counts the initial slots only: 7 buckets of 4 entries give 28, and slots that a bucket adds
    // later do not raise it.
    mCapacity = mPrevCapacity = mBucketNum * mEntryPerBucket;
    if (bGrowNum == 0) {
      mBCanGrow = 0;
      mBGrowNum = 0;
    } else {
      mBCanGrow = 1;
      // A negative bGrowNum means a step equal to the initial bucket count; the step stays at that
      // value after later growths.
      mBGrowNum = bGrowNum > 0 ? bGrowNum : static_cast<int32_t>(mBucketNum);
    }
    mBECanGrow = eGrowNum != 0 ? 1 : 0;
    mBEGrowNum = eGrowNum;
    // Without a caller's hash, key sizes up to 16 use genHashJenkins and 17 upwards use
    // genHashMd5.
    mHash = hash != nullptr ? hash : (keySize <= 16 ? genHashJenkins : genHashMd5);
    if (name != nullptr) {
      std::strncpy(mName, name, sizeof(mName) - 1);
      mName[sizeof(mName) - 1] = '\0';
    }
    // The name, key size, entry count and creator must be set before this call, because the
    // buckets are built from them.
    mBEntry = mMakeBuckets(mBucketNum);
    if (mBEntry == nullptr) return;
    // With 8-byte pointers and an element aligned to at most 16 bytes, the two flag bytes are
    // padded to 8 and the key pointer ends at 16, so the offset is 16.
    mEleOffset = static_cast<uint8_t>(offsetof(GenPIdEntry<T>, mEle));
    mGrowNotify = growNotify;
    mMovedNotify = movedNotify;
    mValid = 1;
  }

  ~GenPId() {
    mFreeBuckets(mBEntry, mBucketNum);
    mBEntry = nullptr;
  }
  GenPId(const GenPId&) = delete;
  GenPId& operator=(const GenPId&) = delete;

  // Stores a copy of *payload under the key (no duplicate check).
  T* mSet(const void* key, uint8_t keyLen, const T* payload, int32_t extra, GenPIdEntry<T>** outEntry) {
    if (key == nullptr || payload == nullptr) {
      genErrSet("Invalid NULL Input for GenPId::mSet()");
      return nullptr;
    }
    return mStore(key, mClamp(keyLen), payload, extra, outEntry);
  }
  T* mSet(const void* key, const T* payload, int32_t extra, GenPIdEntry<T>** outEntry) {
    return mSet(key, keySize, payload, extra, outEntry);
  }
  // Reserves an entry for a key not yet stored; the caller fills the element.
  T* mPreSet(const void* key, uint8_t keyLen, int32_t extra, GenPIdEntry<T>** outEntry) {
    if (key == nullptr) {
      genErrSet("Invalid NULL Input for GenPId::mSet()");
      return nullptr;
    }
    return mStore(key, mClamp(keyLen), nullptr, extra, outEntry);
  }
  T* mPreSet(const void* key, int32_t extra, GenPIdEntry<T>** outEntry) {
    return mPreSet(key, keySize, extra, outEntry);
  }

  int mFind(const void* key, uint8_t keyLen, T** out) {
    if (key == nullptr) {
      genErrSet("Invalid NULL Input for GenPId::mFind()");
      return 0;
    }
    // Lookups must cut the key exactly as stores do; a different length would change the hash and
    // the stored length would not match.
    keyLen = mClamp(keyLen);
    GenPIdBEntry<T>* b = nullptr;
    mFindBEntry(key, keyLen, &b);
    return b->mFind(key, keyLen, out);
  }
  int mFind(const void* key, T** out) { return mFind(key, keySize, out); }

  int mFindEntry(const void* key, uint8_t keyLen, GenPIdEntry<T>** out) {
    if (key == nullptr) {
      genErrSet("Invalid NULL Input for GenPId::mFindEntry()");
      return 0;
    }
    keyLen = mClamp(keyLen);
    GenPIdBEntry<T>* b = nullptr;
    mFindBEntry(key, keyLen, &b);
    return b->mFindEntry(key, keyLen, out);
  }
  int mFindEntry(const void* key, GenPIdEntry<T>** out) { return mFindEntry(key, keySize, out); }

  // The index is used unchecked, so the hash must return a value below mBucketNum. The result
  // depends on the bucket count, so a bucket pointer is stale once the array grows.
  int mFindBEntry(const void* key, uint8_t keyLen, GenPIdBEntry<T>** out) {
    uint32_t idx = mHash(key, keyLen, mBucketNum);
    *out = mBEntry[idx];
    return 1;
  }

  // Frees an entry; its element and extra word keep their contents.
  int mReset(GenPIdEntry<T>* entry) {
    if (entry == nullptr) {
      genErrSet("Invalid NULL for GenPId::mReset");
      return 0;
    }
    // Stops a second free of the same entry from lowering both counts again.
    if (!entry->mUsed) {
      genErrSet("Not used entry for GenPId::mReset");
      return 0;
    }
    entry->mUsed = 0;
    entry->mKeyLen = 0;
    entry->mBEntry->mHoldBEntry--;
    mHoldNum--;
    return 1;
  }
  // Frees the entry of an element address that the table handed out.
  int mReset(T* ele) {
    if (ele == nullptr) {
      genErrSet("Invalid NULL for GenPId::mReset");
      return 0;
    }
    // Steps back from the inline element to its enclosing entry. A pointer from elsewhere cannot
    // be detected here, since the mUsed test already reads through the result.
    return mReset(reinterpret_cast<GenPIdEntry<T>*>(reinterpret_cast<unsigned char*>(ele) - mEleOffset));
  }
  // Frees the entry of a key.
  int mReset(const void* key, uint8_t keyLen) {
    if (key == nullptr) {
      genErrSet("Invalid NULL for GenPId::mReset");
      return 0;
    }
    keyLen = mClamp(keyLen);
    GenPIdBEntry<T>* b = nullptr;
    mFindBEntry(key, keyLen, &b);
    // This path also zeroes the extra word, whereas freeing by entry or element address keeps it.
    if (!b->mReset(key, keyLen)) return 0;
    mHoldNum--;
    return 1;
  }
  int mReset(const void* key) { return mReset(key, keySize); }

  // Keeps buckets, slots and element bytes, so capacity does not shrink. The walk leaves the
  // cursors at the end; call mRewind before walking again.
  int mClear() {
    mRewind();
    T* ele = nullptr;
    GenPIdEntry<T>* e = nullptr;
    while (mNext(&ele, &e)) {
      e->mReset();
      e->mBEntry->mHoldBEntry--;
      mHoldNum--;
    }
    return 1;
  }

  int mRewind() {
    mBCursor = 0;
    for (uint32_t i = 0; i < mBucketNum; ++i) mBEntry[i]->mRewind();
    return 1;
  }

  // Makes mNext continue from the key's own entry. Only this bucket's cursor is set; later buckets
  // go on from where their cursors stand.
  int mRewindKey(const void* key, uint8_t keyLen) {
    if (key == nullptr) {
      genErrSet("Invalid NULL Input for GenPId::mRewindKey()");
      return 0;
    }
    keyLen = mClamp(keyLen);
    uint32_t idx = mHash(key, keyLen, mBucketNum);
    if (!mBEntry[idx]->mRewindKey(key, keyLen)) {
      genErrSet("bentry->mRewindKey() Fail");
      return 0;
    }
    mBCursor = idx;
    return 1;
  }

  int mNext(T** out, GenPIdEntry<T>** outEntry) {
    if (out == nullptr) {
      genErrSet("Invalid NULL Input for GenPId::mNext()");
      return 0;
    }
    while (mBCursor < mBucketNum) {
      int last = 0;
      if (mBEntry[mBCursor]->mNext(out, &last, outEntry)) {
        // Without this step the bucket's cursor would stay on its final slot and the same entry
        // would be returned again and again.
        if (last) mBCursor++;
        return 1;
      }
      mBCursor++;
    }
    return 0;
  }

  uint32_t mGetHoldNum() const { return mHoldNum; }
  // The largest bucket capacity (bucket capacities are 16-bit).
  uint16_t mGetMaxBEntry() const {
    uint16_t best = 0;
    for (uint32_t i = 0; i < mBucketNum; ++i)
      if (mBEntry[i]->mMaxBEntry > best) best = mBEntry[i]->mMaxBEntry;
    return best;
  }
  // Changes the step only. Whether the array may grow was fixed by the constructor in mBCanGrow,
  // so a table built with step 0 still refuses to grow; mSetBEGrowNum and mBECanGrow work the same
  // way.
  int mSetBGrowNum(int n) {
    mBGrowNum = n;
    return 1;
  }
  int mSetBEGrowNum(uint8_t n) {
    mBEGrowNum = n;
    return 1;
  }

  // Grows the bucket array and re-inserts every entry. The old buckets are
  // destroyed only after every entry moved; when a re-insertion fails, the
  // table returns to the old buckets (every element back at its old address,
  // reported through the entry-moved notification) and the result is 0.
  int mGrowBucket() {
    GenPIdBEntry<T>** oldArr = mBEntry;
    uint32_t oldNum = mBucketNum, oldCap = mCapacity, oldPrev = mPrevCapacity, oldHold = mHoldNum;
    uint32_t oldCursor = mBCursor;
    uint32_t newNum = genNextPrime(mBucketNum + static_cast<uint32_t>(mBGrowNum));
    // Built before any member changes, so running out of memory here leaves the table as it was.
    GenPIdBEntry<T>** fresh = mMakeBuckets(newNum);
    if (fresh == nullptr) return 0;
    // The new array is installed before re-inserting because mRehash stores through mSet, which
    // works on the current members.
    mBEntry = fresh;
    mBucketNum = newNum;
    mPrevCapacity = mCapacity;
    mCapacity = newNum * mEntryPerBucket;
    // A walk in progress starts over, since the entries now sit in a different order.
    mBCursor = 0;
    if (!mRehash(oldArr, oldNum)) {
      // Frees whichever array is current, which a nested growth may have put in place of fresh.
      // The old buckets were only copied from, so they can be reinstated as they stand.
      mFreeBuckets(mBEntry, mBucketNum);
      mBEntry = oldArr;
      mBucketNum = oldNum;
      mCapacity = oldCap;
      mPrevCapacity = oldPrev;
      mHoldNum = oldHold;
      mBCursor = oldCursor;
      // Receivers may already have recorded addresses in the buckets just freed, so they are given
      // the old ones again.
      if (mMovedNotify != nullptr) {
        for (uint32_t b = 0; b < oldNum; ++b)
          for (uint16_t i = 0; i < oldArr[b]->mMaxBEntry; ++i)
            if (oldArr[b]->mEntries[i]->mUsed) mMovedNotify(this, &oldArr[b]->mEntries[i]->mEle, oldArr[b]->mEntries[i]);
      }
      return 0;
    }
    mFreeBuckets(oldArr, oldNum);
    // A nested growth during mRehash leaves an intermediate capacity here, so the value from
    // before this growth is put back.
    mPrevCapacity = oldCap;
    if (mGrowNotify != nullptr) mGrowNotify(this, oldCap);
    return 1;
  }

  // Copies the used entries without marking the old ones free, which is what makes the rollback
  // possible. The count restarts at 0 because each store adds one again.
  int mRehash(GenPIdBEntry<T>** oldArr, uint32_t oldNum) {
    mHoldNum = 0;
    for (uint32_t b = 0; b < oldNum; ++b) {
      GenPIdBEntry<T>* be = oldArr[b];
      for (uint16_t i = 0; i < be->mMaxBEntry; ++i) {
        GenPIdEntry<T>* e = be->mEntries[i];
        if (!e->mUsed) continue;
        GenPIdEntry<T>* moved = nullptr;
        // May itself grow the array when the target bucket is full and cannot grow; that nested
        // call re-inserts what has been moved so far and then stores this entry.
        T* ele = mSet(e->mKey, e->mKeyLen, &e->mEle, e->mExtra, &moved);
        if (ele == nullptr) return 0;
        if (mMovedNotify != nullptr) mMovedNotify(this, ele, moved);
      }
    }
    return 1;
  }

  int32_t mBGrowNum;
  uint32_t mBucketNum;
  uint32_t mCapacity;
  // Sum of the buckets' mHoldBEntry, reserved entries included.
  uint32_t mHoldNum;
  uint32_t mBCursor;
  char mName[256];
  uint8_t mBEGrowNum;
  uint8_t keySize;
  uint8_t mEntryPerBucket;
  uint8_t mEleOffset;
  uint32_t mPrevCapacity;
  int32_t mBCanGrow;
  int32_t mBECanGrow;
  int32_t mValid;
  void* mUser;
  GenPIdEntryCreator<T> mCreator;
  GenHashFn mHash;
  GenPIdGrowNotify<T> mGrowNotify;
  GenPIdMovedNotify<T> mMovedNotify;
  GenPIdBEntry<T>** mBEntry;

 private:
  // With a key size of 8, a 12-byte key counts as its first 8 bytes, so two keys that differ only
  // after byte 8 are the same key.
  uint8_t mClamp(uint8_t keyLen) const { return keyLen > keySize ? keySize : keyLen; }

  // Returns a complete array or null, never a partial one.
  GenPIdBEntry<T>** mMakeBuckets(uint32_t num) {
    GenPIdBEntry<T>** arr = new (std::nothrow) GenPIdBEntry<T>*[num]();
    if (arr == nullptr) {
      genErrSet("new name2(GenPId,BEntry)*[%d] Fail", static_cast<int>(num));
      return nullptr;
    }
    for (uint32_t i = 0; i < num; ++i) {
      arr[i] = new (std::nothrow)
          GenPIdBEntry<T>(mEntryPerBucket, keySize, mName, mCreator, mUser, this, static_cast<int32_t>(i));
      if (arr[i] == nullptr) {
        genErrSet("mBEntry[%d] = new name2(GenPId,BEntry)(%d,%d) Fail", static_cast<int>(i), mEntryPerBucket,
                  keySize);
        mFreeBuckets(arr, i);
        return nullptr;
      }
      if (!arr[i]->mValid) {
        // This bucket was allocated but is invalid, so it is deleted too, hence i + 1; in the
        // branch above slot i is null and i is enough.
        mFreeBuckets(arr, i + 1);
        return nullptr;
      }
    }
    return arr;
  }

  static void mFreeBuckets(GenPIdBEntry<T>** arr, uint32_t num) {
    if (arr == nullptr) return;
    for (uint32_t i = 0; i < num; ++i) delete arr[i];
    delete[] arr;
  }

  // Steps 3 to 7 of a store; payload null reserves without a copy.
  T* mStore(const void* key, uint8_t keyLen, const T* payload, int32_t extra, GenPIdEntry<T>** outEntry) {
    // Checks the table as a whole first: with a capacity of 28, the 29th store must grow the array
    // or fail, even if a bucket has free slots.
    if (mHoldNum >= mCapacity) {
      if (!mBCanGrow) {
        genErrSet("should grow (%d)(%d) but mBCanGrow(%d)", static_cast<int>(mHoldNum), static_cast<int>(mCapacity),
                  mBCanGrow);
        return nullptr;
      }
      if (!mGrowBucket()) return nullptr;
    }
    GenPIdBEntry<T>* b = nullptr;
    mFindBEntry(key, keyLen, &b);
    // A bucket that may grow takes the entry even when full; its own store adds the slots.
    if (b->mHoldBEntry < b->mMaxBEntry || mBECanGrow) return mStoreIn(b, key, keyLen, payload, extra, outEntry);
    if (!mBCanGrow) {
      genErrSet("should grow Bucket(%d)/(%d) BEntry(%d)(%d) but mBCanGrow(%d) mBECanGrow(%d)",
                static_cast<int>(mHoldNum), static_cast<int>(mCapacity), b->mHoldBEntry, b->mMaxBEntry, mBCanGrow,
                mBECanGrow);
      return nullptr;
    }
    // The key's bucket is full and fixed in size, so more buckets are the only way to spread its
    // entries. This is tried once; if the key's new bucket is full as well, the store fails and
    // the larger array stays.
    if (!mGrowBucket()) return nullptr;
    // The growth destroyed the bucket b pointed to, and the key may now hash to another index.
    mFindBEntry(key, keyLen, &b);
    if (b->mHoldBEntry < b->mMaxBEntry) return mStoreIn(b, key, keyLen, payload, extra, outEntry);
    genErrSet("Cannot Grow after grow for BEntry(%d)/(%d) mBECanGrow(%d)", b->mHoldBEntry, b->mMaxBEntry,
              mBECanGrow);
    return nullptr;
  }

  T* mStoreIn(GenPIdBEntry<T>* b, const void* key, uint8_t keyLen, const T* payload, int32_t extra,
              GenPIdEntry<T>** outEntry) {
    // The public mSet has already rejected a null payload, so null here can only mean a
    // reservation, the path that refuses duplicate keys.
    T* ele = payload != nullptr ? b->mSet(key, keyLen, mBEGrowNum, payload, extra, outEntry)
                                : b->mPreSet(key, keyLen, mBEGrowNum, extra, outEntry);
    if (ele != nullptr) ++mHoldNum;
    return ele;
  }
};

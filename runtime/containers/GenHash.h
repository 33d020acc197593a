// GenHash: chained hash map with a fixed-step growth and one embedded cursor.
//
//   GenHash<K, T, GenForm::Value>    each node holds a byte copy of a T;
//   GenHash<K, T, GenForm::Pointer>  each node holds a T* and the table owns
//                                    the element for mDelete, mClear and
//                                    destruction (mRemove and mClearNodes
//                                    leave it to the caller).
// K is int (a 32-bit key hashed over its four bytes in memory order) or
// const char* (a NUL-terminated text, never null, copied into the node and
// hashed over its characters without the NUL).
//
// An "item" is what a node stores (T, or T*); an "element pointer" is a T*:
// in the value form the address of the element inside the node (valid while
// the node lives), in the pointer form the stored pointer. mInsert takes the
// item by address (or, for convenience, the item itself).
//
// A table grows by adding the grow step to its bucket count when an insertion
// would pass bucket count x load factor; the nodes are re-linked, never
// copied. The cursor (mRewind / mRewindKey, then mNext) survives the removal
// of the node it stands on; one walk per table runs at a time.
//
// The table never logs. Only the value form's mRemove writes a failure text
// ("No Data exist for the key") into genErrBuff; mPrintStats writes its
// statistics line there.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "containers/GenErr.h"
#include "containers/GenForm.h"
#include "containers/GenHashFn.h"

// How each key kind is hashed, compared, copied into a node and released.
template <typename K>
struct GenHashKey;

template <>
struct GenHashKey<int> {
  static const void* sBytes(const int& key) { return &key; }
  static int32_t sLen(const int&) { return static_cast<int32_t>(sizeof(int)); }
  static bool sEqual(int a, int b) { return a == b; }
  static bool sCopy(int key, int* out) {
    *out = key;
    return true;
  }
  static void sRelease(int* key) { *key = 0; }
};

template <>
struct GenHashKey<const char*> {
  static const void* sBytes(const char* const& key) { return key; }
  static int32_t sLen(const char* key) { return static_cast<int32_t>(std::strlen(key)); }
  static bool sEqual(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }
  static bool sCopy(const char* key, const char** out) {
    std::size_t n = std::strlen(key) + 1;
    char* copy = new (std::nothrow) char[n];
    if (!copy) return false;
    std::memcpy(copy, key, n);
    *out = copy;
    return true;
  }
  static void sRelease(const char** key) {
    delete[] const_cast<char*>(*key);
    *key = nullptr;
  }
};

template <typename K, typename T, GenForm F>
struct GenHashNode {
  using Item = typename std::conditional<F == GenForm::Pointer, T*, T>::type;

  K mKey;
  union {
    Item mItem;
  };
  GenHashNode* mNext;

  GenHashNode() : mKey(), mNext(nullptr) { new (static_cast<void*>(&mItem)) Item(); }
  // Value form: runs the element destructor. Pointer form: nothing.
  ~GenHashNode() { mItem.~Item(); }
  GenHashNode(const GenHashNode&) = delete;
  GenHashNode& operator=(const GenHashNode&) = delete;

  T* mElement() {
    if constexpr (F == GenForm::Pointer)
      return mItem;
    else
      return &mItem;
  }
};

template <typename K, typename T, GenForm F>
class GenHash;

// The embedded walk state of a table.
template <typename K, typename T, GenForm F>
struct GenHashIter {
  enum { kNotStarted = 0, kRunning = 1, kEnded = 2 };

  GenHash<K, T, F>* mTable = nullptr;
  int mState = kNotStarted;
  uint32_t mSingleKey = 0;  // 1: only the nodes of mKey are walked
  int mBucketIdx = -1;      // bucket being walked; -1 before the first
  K mKey{};                 // key of a single-key walk (texts: own copy)
  uint32_t mPeeked = 0;     // 1: a removal already moved mCur to the next result
  GenHashNode<K, T, F>* mCur = nullptr;
};

template <typename K, typename T, GenForm F>
class GenHash {
  static_assert(std::is_same<K, int>::value || std::is_same<K, const char*>::value,
                "GenHash keys are int or const char*");

 public:
  using Node = GenHashNode<K, T, F>;
  using Item = typename Node::Item;
  using Iter = GenHashIter<K, T, F>;
  using Keys = GenHashKey<K>;
  // mRemove / mDelete: the node matches only when this returns exactly 1.
  using CompareFn = int (*)(const Item* value, const Item* nodeItem);

  static constexpr uint32_t kDefaultBuckets = 128;
  static constexpr uint32_t kDefaultLoadFactor = 4;
  static constexpr int kDefaultGrowStep = 127;

  uint32_t mBucketNum = 0;    // number of buckets
  uint32_t mItemNum = 0;      // number of nodes
  uint32_t mLoadFactor = 0;   // nodes per bucket before the table grows
  int mGrowStep = 0;          // buckets added by one growth
  GenHashFn mHashFn = nullptr;
  Node** mBuckets = nullptr;  // mBucketNum chain heads
  Node** mBucketsEnd = nullptr;
  Iter mIter;

  // 0 (or null) for any argument takes its default: 128 buckets, load factor
  // 4, grow step 127, and genHashJenkins from 256 buckets up, else
  // genHashBytes.
  explicit GenHash(uint32_t bucketNum = 0, uint32_t loadFactor = 0, int growStep = 0, GenHashFn hashFn = nullptr) {
    mInit(bucketNum, loadFactor, growStep, hashFn);
  }
  ~GenHash() {
    mClear();
    delete[] mBuckets;
    mReleaseIterKey();
  }
  GenHash(const GenHash&) = delete;
  GenHash& operator=(const GenHash&) = delete;

  // (Re)builds the table empty. Whatever a table held before is freed as
  // mClear frees it.
  void mInit(uint32_t bucketNum, uint32_t loadFactor, int growStep, GenHashFn hashFn) {
    if (mBuckets) {
      mClear();
      delete[] mBuckets;
    }
    mReleaseIterKey();
    mItemNum = 0;
    mGrowStep = growStep ? growStep : kDefaultGrowStep;
    mBucketNum = bucketNum ? bucketNum : kDefaultBuckets;
    mHashFn = hashFn ? hashFn : (mBucketNum > 255 ? genHashJenkins : genHashBytes);
    mLoadFactor = loadFactor ? loadFactor : kDefaultLoadFactor;
    mBuckets = new (std::nothrow) Node*[mBucketNum]();
    mBucketsEnd = mBuckets ? mBuckets + mBucketNum : nullptr;
    mRewind();
  }

  // Links a node holding *src at the head of the key's bucket. With unique
  // non-zero a key already present is refused (0). 0 also when no node could
  // be allocated.
  int mInsert(K key, const Item* src, int unique) {
    mCheckGrow();
    if (!mBuckets) return 0;
    uint32_t b = mBucketOf(key);
    if (unique) {
      for (Node* n = mBuckets[b]; n; n = n->mNext)
        if (Keys::sEqual(n->mKey, key)) return 0;
    }
    Node* node = new (std::nothrow) Node();
    if (!node) return 0;
    if (!Keys::sCopy(key, &node->mKey)) {
      delete node;
      return 0;
    }
    std::memcpy(static_cast<void*>(&node->mItem), static_cast<const void*>(src), sizeof(Item));
    node->mNext = mBuckets[b];
    mBuckets[b] = node;
    ++mItemNum;
    return 1;
  }
  int mInsert(K key, const Item& src, int unique) { return mInsert(key, &src, unique); }

  // *out = element pointer of the first node of the key (newest first until
  // a growth reverses the chain).
  int mFind(K key, T** out) const {
    if (!mBuckets) return 0;
    for (Node* n = mBuckets[mBucketOf(key)]; n; n = n->mNext) {
      if (Keys::sEqual(n->mKey, key)) {
        *out = n->mElement();
        return 1;
      }
    }
    return 0;
  }

  // Unlinks and frees the first node of the key; with match non-zero only a
  // node whose item matches value (by compare, or else by equal bytes in the
  // value form, equal pointers in the pointer form). The pointer form leaves
  // the element to the caller.
  int mRemove(K key, const Item* value = nullptr, int match = 0, CompareFn compare = nullptr) {
    return mRemoveNode(key, value, match, compare, false);
  }

  // Pointer form: as mRemove, and deletes the element.
  template <GenForm G = F, typename std::enable_if<G == GenForm::Pointer, int>::type = 0>
  int mDelete(K key, const Item* value = nullptr, int match = 0, CompareFn compare = nullptr) {
    return mRemoveNode(key, value, match, compare, true);
  }

  // Frees every node (value form: element destructor; pointer form: element
  // deleted). The cursor ends: a walk restarts with mRewind or mRewindKey.
  void mClear() { mFreeAll(true); }

  // Pointer form: frees every node and leaves the elements to the caller.
  template <GenForm G = F, typename std::enable_if<G == GenForm::Pointer, int>::type = 0>
  void mClearNodes() {
    mFreeAll(false);
  }

  // Puts the cursor before the first node of a walk over all nodes.
  void mRewind() {
    mReleaseIterKey();
    mIter.mTable = this;
    mIter.mState = Iter::kNotStarted;
    mIter.mSingleKey = 0;
    mIter.mBucketIdx = -1;
    mIter.mPeeked = 0;
    mIter.mCur = nullptr;
  }

  // Puts the cursor before the first node of a walk over the key's nodes.
  void mRewindKey(K key) {
    mReleaseIterKey();
    mIter.mTable = this;
    mIter.mState = Iter::kNotStarted;
    mIter.mPeeked = 0;
    mIter.mCur = nullptr;
    if (!Keys::sCopy(key, &mIter.mKey)) {  // no copy: nothing to walk
      mIter.mSingleKey = 0;
      mIter.mState = Iter::kEnded;
      return;
    }
    mIter.mSingleKey = 1;
    mIter.mBucketIdx = static_cast<int>(mBucketOf(key));
  }

  // Moves the cursor to the next node: *outKey (when not null) = its key (for
  // texts the node's own copy), *outItem = its element pointer. 0 at the end.
  int mNext(K* outKey, T** outItem) {
    if (!mStep(false)) return 0;
    if (outKey) *outKey = mIter.mCur->mKey;
    *outItem = mIter.mCur->mElement();
    return 1;
  }

  // Grows the table when the next insertion would pass the load.
  void mCheckGrow() {
    if (mItemNum + 1 > mBucketNum * mLoadFactor) mRehash();
  }

  // Adds the grow step to the bucket count and re-links every node. A walk
  // under way restarts: a single-key walk over the same key, any other over
  // all nodes.
  void mRehash() {
    if (!mBuckets) return;
    uint32_t newNum = mBucketNum + static_cast<uint32_t>(mGrowStep);
    if (mGrowStep <= 0 || newNum <= mBucketNum) return;  // only ever grows
    Node** fresh = new (std::nothrow) Node*[newNum]();
    if (!fresh) return;  // keep the current array; lookups still work
    Node** old = mBuckets;
    uint32_t oldNum = mBucketNum;
    mBuckets = fresh;
    mBucketsEnd = fresh + newNum;
    mBucketNum = newNum;
    if (mIter.mSingleKey) {
      K key = mIter.mKey;
      mIter.mKey = K();  // keep the copy alive across mRewindKey
      mRewindKey(key);
      Keys::sRelease(&key);
    } else {
      mRewind();
    }
    for (uint32_t i = 0; i < oldNum; ++i) {
      Node* n = old[i];
      while (n) {
        Node* next = n->mNext;
        uint32_t b = mBucketOf(n->mKey);
        n->mNext = mBuckets[b];
        mBuckets[b] = n;
        n = next;
      }
    }
    delete[] old;
  }

  // Writes the chain-length statistics line into genErrBuff.
  void mPrintStats() const {
    uint32_t seen = 0, empty = 0, total = 0, longest = 0;
    uint32_t cls[5] = {0, 0, 0, 0, 0};  // 1-4, 5-8, 9-12, 13-16, 17+
    for (uint32_t i = 0; mBuckets && i < mBucketNum; ++i) {
      ++seen;
      uint32_t len = 0;
      for (Node* n = mBuckets[i]; n; n = n->mNext) ++len;
      if (len == 0)
        ++empty;
      else
        ++cls[len >= 17 ? 4 : (len - 1) / 4];
      total += len;
      if (len > longest) longest = len;
    }
    uint32_t used = cls[0] + cls[1] + cls[2] + cls[3] + cls[4];
    uint32_t mean = used ? total / used : 0;
    genErrSet("bkt%d Hold:%d zero:%d mean:%d max:%d <5:%d <9:%d <13:%d <17:%d >=17:%d", static_cast<int>(seen),
              static_cast<int>(mItemNum), static_cast<int>(empty), static_cast<int>(mean),
              static_cast<int>(longest), static_cast<int>(cls[0]), static_cast<int>(cls[1]),
              static_cast<int>(cls[2]), static_cast<int>(cls[3]), static_cast<int>(cls[4]));
  }

 private:
  uint32_t mBucketOf(const K& key) const { return mHashFn(Keys::sBytes(key), Keys::sLen(key), mBucketNum); }

  void mReleaseIterKey() {
    if (mIter.mSingleKey) Keys::sRelease(&mIter.mKey);
    mIter.mSingleKey = 0;
    mIter.mKey = K();
  }

  static void sFreeNode(Node* node, bool deleteElement) {
    if constexpr (F == GenForm::Pointer) {
      if (deleteElement && node->mItem) delete node->mItem;
    }
    Keys::sRelease(&node->mKey);
    delete node;
  }

  void mFreeAll(bool deleteElements) {
    for (uint32_t i = 0; mBuckets && i < mBucketNum; ++i) {
      Node* n = mBuckets[i];
      while (n) {
        Node* next = n->mNext;
        sFreeNode(n, deleteElements);
        n = next;
      }
      mBuckets[i] = nullptr;
    }
    mItemNum = 0;
    // The cursor must not keep pointing at freed nodes.
    mIter.mState = Iter::kEnded;
    mIter.mPeeked = 0;
    mIter.mCur = nullptr;
  }

  bool mItemMatches(const Node* n, const Item* value, CompareFn compare) const {
    if (compare) return compare(value, &n->mItem) == 1;
    if (!value) return false;
    if constexpr (F == GenForm::Pointer)
      return *value == n->mItem;
    else
      return std::memcmp(static_cast<const void*>(value), static_cast<const void*>(&n->mItem), sizeof(Item)) == 0;
  }

  int mRemoveNode(K key, const Item* value, int match, CompareFn compare, bool deleteElement) {
    Node** link = mBuckets ? &mBuckets[mBucketOf(key)] : nullptr;
    for (; link && *link; link = &(*link)->mNext) {
      Node* n = *link;
      if (!Keys::sEqual(n->mKey, key)) continue;
      if (match && !mItemMatches(n, value, compare)) continue;
      if (mIter.mState == Iter::kRunning && mIter.mCur == n) {
        mStep(true);  // move on before the node goes
        mIter.mPeeked = 1;
      }
      *link = n->mNext;
      sFreeNode(n, deleteElement);
      --mItemNum;
      return 1;
    }
    if constexpr (F == GenForm::Value) genErrSet("No Data exist for the key");
    return 0;
  }

  // One cursor step; peek: called by a removal (ignores the peeked flag).
  bool mStep(bool peek) {
    Iter& it = mIter;
    if (mItemNum == 0 || !mBuckets) {
      it.mState = Iter::kEnded;
      return false;
    }
    if (it.mState == Iter::kEnded) return false;
    if (it.mPeeked && !peek) {
      it.mPeeked = 0;
      return true;
    }
    if (!it.mSingleKey) {
      it.mState = Iter::kRunning;
      if (it.mCur && it.mCur->mNext) {
        it.mCur = it.mCur->mNext;
        return true;
      }
      while (++it.mBucketIdx < static_cast<int>(mBucketNum)) {
        if (mBuckets[it.mBucketIdx]) {
          it.mCur = mBuckets[it.mBucketIdx];
          return true;
        }
      }
      it.mState = Iter::kEnded;
      it.mCur = nullptr;
      return false;
    }
    for (;;) {
      if (it.mState == Iter::kNotStarted) {
        it.mCur = mBuckets[it.mBucketIdx];
        it.mState = Iter::kRunning;
      } else {
        it.mCur = it.mCur ? it.mCur->mNext : nullptr;
      }
      if (!it.mCur) {
        it.mState = Iter::kEnded;
        return false;
      }
      if (Keys::sEqual(it.mCur->mKey, it.mKey)) return true;
    }
  }
};

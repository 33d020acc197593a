/*
 * Stores integers under byte-string keys in chained buckets. Insert, find and remove take the same
 * path: mHash turns the key into a bucket index, then the chain is searched with mSameKey. The
 * table owns its nodes and their key copies; growth relinks nodes instead of copying them, so
 * value pointers from mFind outlive it. The cursor holds the node to deliver next, and a walk
 * begins with mRewind.
 */
#include "containers/GenKeyTable.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "containers/GenErr.h"

GenKeyTable::GenKeyTable(uint32_t keySize, GenHashFn hash, uint32_t bucketNum, uint32_t loadFactor,
                         int32_t growNum)
    : mKeySize(0), mHash(nullptr), mBucketNum(0), mLoadFactor(0), mGrowNum(0), mBuckets(nullptr),
      mCurNode(nullptr), mCurSingle(0), mCurBucket(0), mItemNum(0) {
  mInit(keySize, hash, bucketNum, loadFactor, growNum);
}

GenKeyTable::~GenKeyTable() {
  mFreeAll();
  std::free(mBuckets);
  mBuckets = nullptr;
}

// Empties the chains but keeps the bucket array. It relies on mBucketNum still describing that
// array.
void GenKeyTable::mFreeAll() {
  if (mBuckets == nullptr) return;
  for (uint32_t b = 0; b < mBucketNum; ++b) {
    GenKeyTableNode* n = mBuckets[b];
    while (n != nullptr) {
      GenKeyTableNode* next = n->mNext;
      std::free(n->mKey);
      delete n;
      n = next;
    }
    mBuckets[b] = nullptr;
  }
  mItemNum = 0;
  mCurNode = nullptr;
}

// Also restarts a table in use: the old nodes must go before mBucketNum changes. On the
// constructor's call mBuckets is null, so both freeing steps do nothing.
void GenKeyTable::mInit(uint32_t keySize, GenHashFn hash, uint32_t bucketNum, uint32_t loadFactor,
                        int32_t growNum) {
  mFreeAll();
  std::free(mBuckets);
  mKeySize = keySize;
  // Every callback reduces modulo the bucket count, which must not be 0.
  mBucketNum = bucketNum > 0 ? bucketNum : 1;
  mLoadFactor = loadFactor;
  mGrowNum = growNum;
  if (hash != nullptr) {
    mHash = hash;
  } else if (keySize > 16) {
    mHash = genHashMd5;
  } else if (keySize > 4) {
    mHash = genHashJenkins;
  } else {
    mHash = mBucketNum > 255 ? genHashJenkins : genHashBytes;
  }
  // If this allocation fails, mBuckets stays null; inserts are then refused and finds return 0.
  mBuckets = static_cast<GenKeyTableNode**>(std::calloc(mBucketNum, sizeof(GenKeyTableNode*)));
  mCurNode = nullptr;
  mCurSingle = 0;
  mCurBucket = 0;
  mItemNum = 0;
}

// Comparing lengths first keeps memcmp inside both keys. A zero length skips memcmp because the
// key pointer may then be null.
bool GenKeyTable::mSameKey(const GenKeyTableNode* n, const void* key, uint32_t keyLen) {
  return n->mKeyLen == keyLen && (keyLen == 0 || std::memcmp(n->mKey, key, keyLen) == 0);
}

void GenKeyTable::mGrow() {
  uint32_t newNum = mBucketNum + static_cast<uint32_t>(mGrowNum);
  // The second test catches a sum that wraps past 2^32.
  if (mGrowNum <= 0 || newNum <= mBucketNum) return;
  GenKeyTableNode** fresh = static_cast<GenKeyTableNode**>(std::calloc(newNum, sizeof(GenKeyTableNode*)));
  if (fresh == nullptr) return;  // keeps the current buckets
  for (uint32_t b = 0; b < mBucketNum; ++b) {
    GenKeyTableNode* n = mBuckets[b];
    while (n != nullptr) {
      GenKeyTableNode* next = n->mNext;
      // The index depends on the bucket count, so each stored key is hashed again for the new one.
      uint32_t nb = mHash(n->mKey, static_cast<int32_t>(n->mKeyLen), newNum);
      // Pushing at the head reverses the relative order of nodes that stay together. Equal keys
      // inserted as 1 then 2 are chained 2, 1 before growth and 1, 2 after it, which changes the
      // one mFind returns.
      n->mNext = fresh[nb];
      fresh[nb] = n;
      n = next;
    }
  }
  std::free(mBuckets);
  mBuckets = fresh;
  mBucketNum = newNum;
}

int GenKeyTable::mInsert(const void* key, uint32_t keyLen, const int32_t* value, int unique) {
  if (keyLen > mKeySize) {
    genErrSet("too long key len(%d)/(%d)", static_cast<int>(keyLen), static_cast<int>(mKeySize));
    return 0;
  }
  if (mBuckets == nullptr || value == nullptr || (key == nullptr && keyLen > 0)) {
    genErrSet("Invalid NULL Input for GenKeyTable::mInsert()");
    return 0;
  }
  // With 4 buckets and factor 2, the ninth insert grows the table (9 > 8). The 64-bit product
  // cannot wrap. Growth must come before hashing, since it changes the bucket count; an insert
  // then refused as a duplicate may still have enlarged the table.
  if (static_cast<uint64_t>(mItemNum) + 1 > static_cast<uint64_t>(mBucketNum) * mLoadFactor) mGrow();
  uint32_t b = mHash(key, static_cast<int32_t>(keyLen), mBucketNum);
  if (unique) {
    for (GenKeyTableNode* n = mBuckets[b]; n != nullptr; n = n->mNext) {
      if (mSameKey(n, key, keyLen)) {
        genErrSet("same key has already registered");
        return 0;
      }
    }
  }
  // Out of memory: refused, the table unchanged.
  GenKeyTableNode* node = new (std::nothrow) GenKeyTableNode;
  // The extra byte holds the NUL and keeps the request above zero for an empty key.
  if (node != nullptr) node->mKey = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(keyLen) + 1));
  if (node == nullptr || node->mKey == nullptr) {
    delete node;
    genErrSet("malloc Fail");
    return 0;
  }
  if (keyLen > 0) std::memcpy(node->mKey, key, keyLen);
  node->mKey[keyLen] = 0;
  node->mKeyLen = keyLen;
  std::memcpy(&node->mValue, value, sizeof(int32_t));
  node->mNext = mBuckets[b];
  mBuckets[b] = node;
  ++mItemNum;
  return 1;
}

// Reads the full key size from key, so a shorter key needs the overload with a length.
int GenKeyTable::mInsert(const void* key, const int32_t* value, int unique) {
  return mInsert(key, mKeySize, value, unique);
}

// On success *out points into the node: the caller can change the value in place until the node is
// removed or the table is initialised again. On failure *out is untouched.
int GenKeyTable::mFind(const void* key, uint32_t keyLen, int32_t** out) {
  if (keyLen > mKeySize) {
    genErrSet("too long keyLen (%d)/(%d)", static_cast<int>(keyLen), static_cast<int>(mKeySize));
    return 0;
  }
  if (mBuckets == nullptr || out == nullptr || (key == nullptr && keyLen > 0)) return 0;
  uint32_t b = mHash(key, static_cast<int32_t>(keyLen), mBucketNum);
  for (GenKeyTableNode* n = mBuckets[b]; n != nullptr; n = n->mNext) {
    if (mSameKey(n, key, keyLen)) {
      *out = &n->mValue;
      return 1;
    }
  }
  return 0;
}

int GenKeyTable::mFind(const void* key, int32_t** out) { return mFind(key, mKeySize, out); }

int GenKeyTable::mRemove(const void* key, uint32_t keyLen) {
  if (keyLen > mKeySize) {
    genErrSet("too long keyLen (%d)/(%d)", static_cast<int>(keyLen), static_cast<int>(mKeySize));
    return 0;
  }
  if (mBuckets != nullptr && (key != nullptr || keyLen == 0)) {
    uint32_t b = mHash(key, static_cast<int32_t>(keyLen), mBucketNum);
    // link addresses whichever pointer leads to the node, the bucket head or the previous mNext,
    // so unlinking needs no special case for the head.
    for (GenKeyTableNode** link = &mBuckets[b]; *link != nullptr; link = &(*link)->mNext) {
      GenKeyTableNode* n = *link;
      if (!mSameKey(n, key, keyLen)) continue;
      // The cursor never keeps a node that is about to be freed.
      if (mCurNode == n) {
        mCurNode = n->mNext;
        if (mCurNode == nullptr && !mCurSingle) mAdvanceBucket();
      }
      *link = n->mNext;
      std::free(n->mKey);
      delete n;
      --mItemNum;
      return 1;
    }
  }
  genErrSet("not in the hash entry");
  return 0;
}

int GenKeyTable::mRemove(const void* key) { return mRemove(key, mKeySize); }

// Searches from the bucket after mCurBucket. At the end mCurBucket becomes mBucketNum, so a
// further call scans nothing.
void GenKeyTable::mAdvanceBucket() {
  mCurNode = nullptr;
  for (uint32_t b = mCurBucket + 1; b < mBucketNum; ++b) {
    if (mBuckets[b] != nullptr) {
      mCurBucket = b;
      mCurNode = mBuckets[b];
      return;
    }
  }
  mCurBucket = mBucketNum;
}

void GenKeyTable::mRewind(const void* key, uint32_t keyLen) {
  mCurNode = nullptr;
  if (mBuckets == nullptr) return;
  if (key != nullptr) {
    // An overlong key is cut to the key size here, whereas insert, find and remove refuse it.
    if (keyLen > mKeySize) keyLen = mKeySize;
    mCurSingle = 1;
    mCurBucket = mHash(key, static_cast<int32_t>(keyLen), mBucketNum);
    mCurNode = mBuckets[mCurBucket];
    return;
  }
  mCurSingle = 0;
  for (uint32_t b = 0; b < mBucketNum; ++b) {
    if (mBuckets[b] != nullptr) {
      mCurBucket = b;
      mCurNode = mBuckets[b];
      return;
    }
  }
  mCurBucket = 0;
}

void GenKeyTable::mRewind(const void* key) { mRewind(key, mKeySize); }

int GenKeyTable::mNextNode(GenKeyTableNode** out) {
  if (mCurNode == nullptr) {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  if (out != nullptr) *out = mCurNode;
  // The cursor moves on before the caller sees the node, so the caller may remove the node just
  // returned and continue the walk.
  mCurNode = mCurNode->mNext;
  if (mCurNode == nullptr && !mCurSingle) mAdvanceBucket();
  return 1;
}

// Shares the cursor with mNextNode: a node taken by one is not delivered by the other.
int GenKeyTable::mNext(int32_t** out) {
  GenKeyTableNode* n = nullptr;
  if (!mNextNode(&n)) {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  if (out != nullptr) *out = &n->mValue;
  return 1;
}

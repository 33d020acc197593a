// Keyed table: a chained hash table keyed by byte strings of up to a fixed
// key size, each key with its own length, mapping to a 4-byte integer.
//
// New nodes go to the head of their bucket; lookups and removals take the
// first equal key in chain order (equal = same length and same bytes). The
// table grows by a fixed step once the load passes its factor. One cursor
// walks all nodes, or the nodes of one key's bucket. Failures return 0 with
// a text in genErrBuff (a find that finds nothing writes none).
#pragma once

#include <cstdint>

#include "containers/GenHashFn.h"

struct GenKeyTableNode {
  uint32_t mKeyLen;        // key length in bytes
  unsigned char* mKey;     // own copy: mKeyLen bytes and a NUL
  int32_t mValue;          // the stored element
  GenKeyTableNode* mNext;  // next node of the same bucket
};

class GenKeyTable {
 public:
  // No size has a default; a bucket count of 0 is taken as 1. A null
  // callback is chosen by key size: above 16 bytes genHashMd5, above 4
  // genHashJenkins, else genHashJenkins from 256 buckets and genHashBytes
  // below.
  GenKeyTable(uint32_t keySize, GenHashFn hash, uint32_t bucketNum, uint32_t loadFactor, int32_t growNum);
  ~GenKeyTable();
  GenKeyTable(const GenKeyTable&) = delete;
  GenKeyTable& operator=(const GenKeyTable&) = delete;

  void mInit(uint32_t keySize, GenHashFn hash, uint32_t bucketNum, uint32_t loadFactor, int32_t growNum);

  int mInsert(const void* key, uint32_t keyLen, const int32_t* value, int unique);
  int mInsert(const void* key, const int32_t* value, int unique);  // keyLen = key size
  int mFind(const void* key, uint32_t keyLen, int32_t** out);
  int mFind(const void* key, int32_t** out);
  int mRemove(const void* key, uint32_t keyLen);
  int mRemove(const void* key);

  // Cursor. With a key, the walk covers that key's bucket (every node in
  // it, whatever its key); with null, every node bucket by bucket.
  void mRewind(const void* key, uint32_t keyLen);
  void mRewind(const void* key);  // keyLen = key size; null: all nodes
  int mNextNode(GenKeyTableNode** out);
  int mNext(int32_t** out);

  uint32_t mGetKeySize() const { return mKeySize; }
  uint32_t mGetBucketNum() const { return mBucketNum; }
  uint32_t mGetItemNum() const { return mItemNum; }
  GenHashFn mGetHash() const { return mHash; }

 private:
  void mFreeAll();
  void mGrow();
  void mAdvanceBucket();
  static bool mSameKey(const GenKeyTableNode* n, const void* key, uint32_t keyLen);

  uint32_t mKeySize;
  GenHashFn mHash;
  uint32_t mBucketNum;
  uint32_t mLoadFactor;
  int32_t mGrowNum;
  GenKeyTableNode** mBuckets;
  GenKeyTableNode* mCurNode;
  uint32_t mCurSingle;
  uint32_t mCurBucket;
  uint32_t mItemNum;
};

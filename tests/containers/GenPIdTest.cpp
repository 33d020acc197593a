/*
 * Tests a hash table with fixed-size binary keys, where a hash picks a bucket and the bucket keeps
 * its entries in a limited number of slots. Small tables and steering hash functions bring about a
 * full bucket, a full table and a growth that cannot finish. Sets fill the table, finds and walks
 * read it back, and failures show in the return value and in the text left in genErrBuff, which is
 * compared right after the failing call because a later failure replaces it.
 */
#include "containers/GenPId.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>
#include <set>
#include <string>

#include "containers/GenErr.h"

using Table = GenPId<int32_t>;
using Entry = GenPIdEntry<int32_t>;

namespace {

uint32_t toZero(const void*, int32_t, uint32_t) { return 0; }
uint32_t firstByte(const void* key, int32_t, uint32_t n) { return *static_cast<const unsigned char*>(key) % n; }
// Spreads keys while the table has its first size, then sends every key to
// bucket 0: a growth then cannot place the entries it moves.
uint32_t spreadThenCollide(const void* key, int32_t, uint32_t n) {
  return n == 3 ? *static_cast<const unsigned char*>(key) % n : 0;
}

// The caller owns the returned table. A null hash leaves the choice to the constructor, which goes
// by the key size.
Table* make(int req, uint8_t per, uint8_t keySize, int bGrow, uint8_t eGrow, GenHashFn hash = nullptr,
            GenPIdGrowNotify<int32_t> grow = nullptr, GenPIdMovedNotify<int32_t> moved = nullptr) {
  return new Table(req, per, keySize, "tbl", bGrow, eGrow, nullptr, nullptr, hash, grow, moved);
}

// The low byte of i comes first, so firstByte puts key4(7) in bucket 7 % 5 = 2 of a five-bucket
// table. Two bytes carry i, which keeps keys distinct from 0 to 65535.
std::string key4(int i) {
  std::string k(4, '\0');
  k[0] = static_cast<char>(i & 0xff);
  k[1] = static_cast<char>((i >> 8) & 0xff);
  k[2] = 'k';
  k[3] = 'y';
  return k;
}

}  // namespace

TEST(GenPId, ConstructionDefaults) {
  Table t(0, 0, 4, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(t.mValid, 1);
  EXPECT_EQ(t.mBucketNum, 131u);
  // 131 buckets of 4 entries each.
  EXPECT_EQ(t.mCapacity, 524u);
  EXPECT_EQ(t.mGetMaxBEntry(), 4);
  EXPECT_EQ(t.mHash, genHashJenkins);
  EXPECT_EQ(t.mBCanGrow, 0);
  EXPECT_EQ(t.mBECanGrow, 0);
  // A bucket growth of -1 asks for the default step, while 0 above turned growth off.
  Table md5(0, 0, 17, nullptr, -1, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(md5.mHash, genHashMd5);
  EXPECT_EQ(md5.mBGrowNum, 131);

  Table bad(0, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(bad.mValid, 0);
  EXPECT_STREQ(genErrBuff, "Invalid (0) keySize");
}

TEST(GenPId, StoreFindResetByEveryForm) {
  std::unique_ptr<Table> t(make(7, 4, 4, 0, 0));
  int32_t v = 41;
  Entry* e = nullptr;
  int32_t* ele = t->mSet("abcdX", 5, &v, 9, &e);  // cut to the key size
  ASSERT_NE(ele, nullptr);
  EXPECT_EQ(e->mKeyLen, 4);
  int32_t* found = nullptr;
  ASSERT_EQ(t->mFind("abcdY", 5, &found), 1);  // same key once cut
  EXPECT_EQ(found, ele);
  // A short key is neither padded nor matched as a prefix.
  EXPECT_EQ(t->mFind("abc", 3, &found), 0);    // other length, other key
  EXPECT_STREQ(genErrBuff, "GenPIdBEntry::mFindEntry() Fail");

  // A second set of the same key adds a second entry; a pre-set refuses it.
  ASSERT_NE(t->mSet("abcd", &v, 0, nullptr), nullptr);
  // Duplicates count separately, so two entries now hold "abcd".
  EXPECT_EQ(t->mGetHoldNum(), 2u);
  EXPECT_EQ(t->mPreSet("abcd", 0, nullptr), nullptr);
  EXPECT_STREQ(genErrBuff, "same key already registered");
  int32_t* pre = t->mPreSet("wxyz", 3, &e);
  ASSERT_NE(pre, nullptr);
  EXPECT_EQ(e->mExtra, 3);

  // Reset by element address, by entry, by key.
  ASSERT_EQ(t->mReset(ele), 1);
  // The first reset marked the entry unused, so the same address is refused and the count below
  // stays at 2.
  EXPECT_EQ(t->mReset(ele), 0);
  EXPECT_STREQ(genErrBuff, "Not used entry for GenPId::mReset");
  EXPECT_EQ(t->mGetHoldNum(), 2u);
  ASSERT_EQ(t->mReset(e), 1);
  // The entry at ele is gone, so the key now leads to the duplicate set earlier. Once that goes
  // too, the last reset by key finds nothing.
  ASSERT_EQ(t->mReset("abcd"), 1);
  EXPECT_EQ(t->mGetHoldNum(), 0u);
  EXPECT_EQ(t->mReset("abcd", 4), 0);

  // The calls run while the array is built, so the loop checks their results; the text only labels
  // a failure.
  struct Null {
    bool ok;
    const char* text;
  } nulls[] = {
      {t->mSet(nullptr, 4, &v, 0, nullptr) == nullptr, "Invalid NULL Input for GenPId::mSet()"},
      {t->mSet("abcd", 4, nullptr, 0, nullptr) == nullptr, "Invalid NULL Input for GenPId::mSet()"},
      {t->mFind("abcd", 4, nullptr) == 0, "Invalid NULL Input for BEntry::mFind()"},
      {t->mNext(nullptr, nullptr) == 0, "Invalid NULL Input for GenPId::mNext()"},
      {t->mReset(static_cast<Entry*>(nullptr)) == 0, "Invalid NULL for GenPId::mReset"},
  };
  for (const Null& n : nulls) EXPECT_TRUE(n.ok) << n.text;
}

TEST(GenPId, RefusesWhenItMayNotGrow) {
  {
    // Two buckets of two entries hold 4, but toZero sends every key to bucket 0. The third set
    // fails there with half the table still free.
    std::unique_ptr<Table> t(make(2, 2, 4, 0, 0, toZero));
    int32_t v = 1;
    ASSERT_NE(t->mSet(key4(1).data(), &v, 0, nullptr), nullptr);
    ASSERT_NE(t->mSet(key4(2).data(), &v, 0, nullptr), nullptr);
    EXPECT_EQ(t->mSet(key4(3).data(), &v, 0, nullptr), nullptr);
    EXPECT_STREQ(genErrBuff, "should grow Bucket(2)/(4) BEntry(2)(2) but mBCanGrow(0) mBECanGrow(0)");
  }
  {
    // Here keys 0 to 3 spread two per bucket, so the fifth set meets the limit of the whole table
    // and gets the other message.
    std::unique_ptr<Table> t(make(2, 2, 4, 0, 0, firstByte));
    int32_t v = 1;
    for (int i = 0; i < 4; ++i) ASSERT_NE(t->mSet(key4(i).data(), &v, 0, nullptr), nullptr) << i;
    EXPECT_EQ(t->mSet(key4(4).data(), &v, 0, nullptr), nullptr);
    EXPECT_STREQ(genErrBuff, "should grow (4)(4) but mBCanGrow(0)");
  }
  {
    // Buckets may grow their entries, the table not: never above capacity.
    std::unique_ptr<Table> t(make(2, 2, 4, 0, 3, toZero));
    int32_t v = 1;
    int stored = 0;
    for (int i = 0; i < 10; ++i) stored += t->mSet(key4(i).data(), &v, 0, nullptr) != nullptr;
    EXPECT_EQ(stored, 4);
    // Bucket 0 grew once, from 2 slots to 5, yet the capacity stayed 2 * 2 = 4, which is what
    // stopped the fifth set.
    EXPECT_EQ(t->mGetMaxBEntry(), 5);
  }
}

TEST(GenPId, BucketCapacityIsSixteenBits) {
  std::unique_ptr<Table> t(make(2, 255, 4, 0, 10, toZero));
  int32_t v = 1;
  for (int i = 0; i < 256; ++i) ASSERT_NE(t->mSet(key4(i).data(), &v, 0, nullptr), nullptr) << i;
  // The 256th key finds 255 slots taken and adds 10, giving a count that no longer fits in 8 bits.
  EXPECT_EQ(t->mGetMaxBEntry(), 265);

  GenPIdBEntry<int32_t> b(255, 4, "b", nullptr, nullptr, t.get(), 7);
  ASSERT_EQ(b.mValid, 1);
  while (b.mMaxBEntry + 255 <= 65535) ASSERT_EQ(b.mGrow(4, 255), 1);
  // 65535 is 257 * 255, so steps of 255 reach the 16-bit limit exactly and the next one would pass
  // it.
  EXPECT_EQ(b.mMaxBEntry, 65535);
  EXPECT_EQ(b.mGrow(4, 255), 0);
  EXPECT_STREQ(genErrBuff, "Exceed xui16 limit mMaxBEntry(65535)  growNum(255) for bidx(7)");
}

namespace {
int gMoves = 0;
uint32_t gLastPrev = 0;
// A moved entry is reported with its element, and both pointers must refer to the same place.
void onMove(Table*, int32_t* ele, Entry* e) {
  ++gMoves;
  EXPECT_EQ(&e->mEle, ele);
}
// Keeps the bucket count from before the latest growth.
void onGrow(Table*, uint32_t prev) { gLastPrev = prev; }
}  // namespace

TEST(GenPId, GrowthMovesEveryEntry) {
  gMoves = 0;
  std::unique_ptr<Table> t(make(0, 1, 4, -1, 1, nullptr, onGrow, onMove));
  std::vector<uint32_t> sizes{t->mBucketNum};
  for (int i = 0; i < 398; ++i) {
    int32_t v = i;
    ASSERT_NE(t->mSet(key4(i).data(), &v, i, nullptr), nullptr) << i;
    if (t->mBucketNum != sizes.back()) sizes.push_back(t->mBucketNum);
  }
  // With one entry per bucket the table grows when 131, 263 and 397 entries are held. Each new
  // size is the smallest prime not below the old size plus 131, for example 131 + 131 = 262 gives
  // 263.
  EXPECT_EQ(sizes, (std::vector<uint32_t>{131, 263, 397, 541}));
  EXPECT_EQ(gLastPrev, 397u);
  // Each growth moves all entries held at that moment, and plain sets send no notice.
  EXPECT_EQ(gMoves, 131 + 263 + 397);
  EXPECT_EQ(t->mGetHoldNum(), 398u);
  for (int i = 0; i < 398; ++i) {
    Entry* e = nullptr;
    ASSERT_EQ(t->mFindEntry(key4(i).data(), &e), 1) << i;
    EXPECT_EQ(e->mEle, i);
    EXPECT_EQ(e->mExtra, i);
  }
}

TEST(GenPId, FailedGrowthKeepsEveryEntry) {
  gMoves = 0;
  // Three buckets of one entry, growing buckets but not entries: the
  // growth sends every entry to one bucket and cannot complete.
  std::unique_ptr<Table> t(make(3, 1, 4, 1, 0, spreadThenCollide, nullptr, onMove));
  int32_t v[4] = {10, 11, 12, 13};
  int32_t* at[3];
  for (int i = 0; i < 3; ++i) ASSERT_NE(at[i] = t->mSet(key4(i).data(), &v[i], 0, nullptr), nullptr);
  // Keys 0 to 2 fill the three buckets, so this set starts a growth. All moved entries then hash
  // to bucket 0, which has one slot and may not add more, so the table must go back to its old
  // layout.
  EXPECT_EQ(t->mSet(key4(3).data(), &v[3], 0, nullptr), nullptr);
  EXPECT_EQ(t->mBucketNum, 3u);
  EXPECT_EQ(t->mCapacity, 3u);
  EXPECT_EQ(t->mGetHoldNum(), 3u);
  for (int i = 0; i < 3; ++i) {
    int32_t* found = nullptr;
    ASSERT_EQ(t->mFind(key4(i).data(), &found), 1) << i;
    EXPECT_EQ(found, at[i]);  // back at the old address, as the last notices said
    EXPECT_EQ(*found, v[i]);
  }
}

TEST(GenPId, WalkClearAndRewindKey) {
  std::unique_ptr<Table> t(make(5, 2, 4, 0, 0, firstByte));
  int32_t* ele = nullptr;
  Entry* e = nullptr;
  t->mRewind();
  EXPECT_EQ(t->mNext(&ele, &e), 0);
  std::set<int32_t> want;
  for (int i = 0; i < 9; ++i) {
    int32_t v = 100 + i;
    ASSERT_NE(t->mSet(key4(i).data(), &v, 0, nullptr), nullptr);
    want.insert(v);
  }
  // A multiset also shows an entry visited twice, which a set would hide.
  std::multiset<int32_t> seen;
  t->mRewind();
  while (t->mNext(&ele, &e)) seen.insert(*ele);
  EXPECT_EQ(seen, std::multiset<int32_t>(want.begin(), want.end()));

  ASSERT_EQ(t->mRewindKey(key4(7).data(), 4), 1);
  // After mRewindKey the next step returns the entry of that key itself, not the one after it.
  ASSERT_EQ(t->mNext(&ele, &e), 1);
  EXPECT_EQ(*ele, 107);
  EXPECT_EQ(t->mRewindKey(key4(99).data(), 4), 0);
  EXPECT_STREQ(genErrBuff, "bentry->mRewindKey() Fail");

  ASSERT_EQ(t->mClear(), 1);
  EXPECT_EQ(t->mGetHoldNum(), 0u);
  // The buckets keep their own counts, which must drop to 0 along with the total.
  for (uint32_t b = 0; b < t->mBucketNum; ++b) EXPECT_EQ(t->mBEntry[b]->mHoldBEntry, 0);
  int stored = 0;
  for (int i = 0; i < 10; ++i) {
    int32_t v = i;
    stored += t->mSet(key4(i).data(), &v, 0, nullptr) != nullptr;
  }
  // Ten keys fill five buckets of two exactly, so a slot still marked as used after the clear
  // would make one of these sets fail.
  EXPECT_EQ(stored, 10);
  EXPECT_EQ(t->mGetMaxBEntry(), 2);
}

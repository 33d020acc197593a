/*
 * Exercises the hash table whose keys are raw bytes with an explicit length, bounded by a key size
 * fixed at construction. Values go in by address and come back as pointers to int32_t, and
 * failures leave a message in the shared error buffer. The tests follow the table from choosing a
 * hash function through lookup and growth to cursor walks. A walk starts with a rewind and must
 * survive removal of nodes around the cursor.
 */
#include "containers/GenKeyTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "containers/GenErr.h"

TEST(GenKeyTable, HashChoiceByKeySize) {
  struct Case {
    uint32_t keySize;
    uint32_t buckets;
    GenHashFn expect;
  } cases[] = {
      {17, 10, genHashMd5}, {16, 10, genHashJenkins}, {5, 10, genHashJenkins},
      {4, 256, genHashJenkins}, {4, 255, genHashBytes}, {1, 1, genHashBytes},
  };
  for (const Case& c : cases) {
    // With no function given, keys over 16 bytes get MD5. Shorter ones get Jenkins if the key
    // exceeds 4 bytes or there are at least 256 buckets, otherwise the byte hash.
    GenKeyTable t(c.keySize, nullptr, c.buckets, 2, 1);
    EXPECT_EQ(t.mGetHash(), c.expect) << c.keySize << "/" << c.buckets;
  }
  GenKeyTable mine(4, genHashStr, 10, 2, 1);
  EXPECT_EQ(mine.mGetHash(), genHashStr);
}

TEST(GenKeyTable, KeysByLengthAndBytes) {
  GenKeyTable t(8, nullptr, 10, 2, 5);
  int32_t one = 1, two = 2;
  // The trailing zero makes lengths 2 and 3 differ by a zero byte alone, so zero-padded storage
  // can't make them match.
  const unsigned char ab[] = {0x41, 0x42, 0x00};
  ASSERT_EQ(t.mInsert(ab, 2, &one, 1), 1);
  int32_t* out = nullptr;
  EXPECT_EQ(t.mFind(ab, 3, &out), 0);  // same bytes, other length
  ASSERT_EQ(t.mFind(ab, 2, &out), 1);
  EXPECT_EQ(*out, 1);

  EXPECT_EQ(t.mInsert(ab, 2, &two, 1), 0);
  EXPECT_STREQ(genErrBuff, "same key has already registered");
  ASSERT_EQ(t.mInsert(ab, 2, &two, 0), 1);  // a duplicate goes in front
  ASSERT_EQ(t.mFind(ab, 2, &out), 1);
  EXPECT_EQ(*out, 2);
  EXPECT_EQ(t.mGetItemNum(), 2u);

  const char abc[] = "abc";
  ASSERT_EQ(t.mInsert(abc, 3, &one, 1), 1);
  EXPECT_EQ(t.mRemove(abc, 3), 1);
  EXPECT_EQ(t.mRemove(abc, 3), 0);
  EXPECT_STREQ(genErrBuff, "not in the hash entry");

  const char nine[] = "123456789";
  EXPECT_EQ(t.mInsert(nine, 9, &one, 0), 0);
  EXPECT_STREQ(genErrBuff, "too long key len(9)/(8)");
  EXPECT_EQ(t.mFind(nine, 9, &out), 0);
  EXPECT_STREQ(genErrBuff, "too long keyLen (9)/(8)");
  EXPECT_EQ(t.mRemove(nine, 9), 0);
  EXPECT_STREQ(genErrBuff, "too long keyLen (9)/(8)");

  // The full-size forms use the key size.
  ASSERT_EQ(t.mInsert("12345678", &one, 1), 1);
  EXPECT_EQ(t.mFind("12345678", 8, &out), 1);
  EXPECT_EQ(t.mRemove("12345678"), 1);
}

TEST(GenKeyTable, GrowsByStepAndKeepsNodes) {
  GenKeyTable t(4, nullptr, 10, 2, 5);
  for (int32_t i = 0; i < 20; ++i) ASSERT_EQ(t.mInsert(&i, 4, &i, 1), 1);
  EXPECT_EQ(t.mGetBucketNum(), 10u);
  // Ten buckets at load 2 hold 20 items; the 21st insertion adds the step of 5 first.
  int32_t k = 20;
  ASSERT_EQ(t.mInsert(&k, 4, &k, 1), 1);
  EXPECT_EQ(t.mGetBucketNum(), 15u);
  for (int32_t i = 0; i <= 20; ++i) {
    int32_t* out = nullptr;
    ASSERT_EQ(t.mFind(&i, 4, &out), 1) << i;
    EXPECT_EQ(*out, i);
  }
}

TEST(GenKeyTable, WalksAndRemovalUnderTheCursor) {
  GenKeyTable empty(4, nullptr, 7, 2, 1);
  empty.mRewind(nullptr);
  // Starting from a non-null value proves that the failed step clears the pointer.
  int32_t* v = reinterpret_cast<int32_t*>(&empty);
  EXPECT_EQ(empty.mNext(&v), 0);
  EXPECT_EQ(v, nullptr);

  // Every key into one bucket, to exercise chains and removals.
  GenHashFn one = [](const void*, int32_t, uint32_t) -> uint32_t { return 3; };
  // A load of 100 prevents growth, so the chain order stays newest first.
  GenKeyTable t(16, one, 7, 100, 1);
  const char* keys[] = {"a", "bb", "ccc", "dddd"};
  for (int32_t i = 0; i < 4; ++i) t.mInsert(keys[i], static_cast<uint32_t>(std::strlen(keys[i])), &i, 1);

  // A bucket walk from a short key reads only the key's own bytes.
  t.mRewind("a", 1);
  std::multiset<int32_t> seen;
  while (t.mNext(&v)) seen.insert(*v);
  EXPECT_EQ(seen, (std::multiset<int32_t>{0, 1, 2, 3}));

  // Removing the node the cursor will return next keeps the walk going.
  t.mRewind(nullptr);
  GenKeyTableNode* n = nullptr;
  ASSERT_EQ(t.mNextNode(&n), 1);  // "dddd", the newest
  EXPECT_EQ(std::string(reinterpret_cast<char*>(n->mKey)), "dddd");
  ASSERT_EQ(t.mRemove("ccc", 3), 1);  // the cursor's next node
  std::set<std::string> rest;
  while (t.mNextNode(&n)) rest.insert(reinterpret_cast<char*>(n->mKey));
  EXPECT_EQ(rest, (std::set<std::string>{"bb", "a"}));

  // Removing the node just returned is allowed too.
  t.mRewind(nullptr);
  int count = 0;
  while (t.mNextNode(&n)) {
    // The key passed in lives inside the node being removed, so it must not be read after that
    // node is freed.
    ASSERT_EQ(t.mRemove(n->mKey, n->mKeyLen), 1);
    ++count;
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(t.mGetItemNum(), 0u);
}

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/GwTestUtil.h"
#include "containers/GenErr.h"
#include "containers/GenHash.h"

namespace {

uint32_t zeroHash(const void*, int32_t, uint32_t) { return 0; }
// Integer key modulo the bucket count: a predictable bucket order.
uint32_t modHash(const void* key, int32_t, uint32_t n) {
  int k;
  std::memcpy(&k, key, sizeof k);
  return static_cast<uint32_t>(k) % n;
}

using gwtest::Counted;

// 256-byte fixed text element.
struct Text256 {
  char s[256];
};
Text256 text(const char* t) {
  Text256 e{};
  std::snprintf(e.s, sizeof e.s, "%s", t);
  return e;
}

// Value element owning a heap text, freed by its destructor.
struct HeapText {
  char* p;
  ~HeapText() { delete[] p; }
};
HeapText heapText(const char* t) {
  char* p = new char[std::strlen(t) + 1];
  std::strcpy(p, t);
  return HeapText{p};
}

using IntVal = GenHash<int, int, GenForm::Value>;
using IntPtr = GenHash<int, Counted, GenForm::Pointer>;
using TextVal = GenHash<const char*, Text256, GenForm::Value>;

// Collects a whole walk (from the cursor's current state) as values.
std::vector<int> walk(IntVal& h) {
  std::vector<int> out;
  int key;
  int* v;
  while (h.mNext(&key, &v)) out.push_back(*v);
  return out;
}

class GenHashTest : public ::testing::Test {
 protected:
  void SetUp() override { Counted::sLive = 0; }
  void TearDown() override { EXPECT_EQ(Counted::sLive, 0); }
};

TEST_F(GenHashTest, DefaultsAndTheBucketFunctionChoice) {
  struct {
    uint32_t buckets, load;
    int grow;
    GenHashFn fn;
    uint32_t wantBuckets, wantLoad;
    int wantGrow;
    GenHashFn wantFn;
  } cases[] = {
      {0, 0, 0, nullptr, 128, 4, 127, genHashBytes},
      {255, 0, 0, nullptr, 255, 4, 127, genHashBytes},
      {256, 2, 10, nullptr, 256, 2, 10, genHashJenkins},
      {16, 1, 1, zeroHash, 16, 1, 1, zeroHash},
  };
  for (auto& c : cases) {
    IntVal h(c.buckets, c.load, c.grow, c.fn);
    EXPECT_EQ(h.mBucketNum, c.wantBuckets);
    EXPECT_EQ(h.mLoadFactor, c.wantLoad);
    EXPECT_EQ(h.mGrowStep, c.wantGrow);
    EXPECT_EQ(h.mHashFn, c.wantFn);
    EXPECT_EQ(h.mItemNum, 0u);
    EXPECT_EQ(h.mBucketsEnd, h.mBuckets + h.mBucketNum);
  }
}

TEST_F(GenHashTest, GrowsByTheFixedStepAndKeepsTheBucketFunction) {
  IntVal h;
  struct {
    int upTo;
    uint32_t buckets;
  } steps[] = {{512, 128}, {513, 255}, {1020, 255}, {1021, 382}};
  int next = 0;
  for (auto& s : steps) {
    for (; next < s.upTo; ++next) ASSERT_EQ(h.mInsert(next, next * 3, 1), 1);
    EXPECT_EQ(h.mBucketNum, s.buckets) << s.upTo;
  }
  EXPECT_EQ(h.mHashFn, genHashBytes);
  EXPECT_EQ(h.mItemNum, 1021u);
  for (int k = 0; k < 1021; ++k) {
    int* v = nullptr;
    ASSERT_EQ(h.mFind(k, &v), 1) << k;
    EXPECT_EQ(*v, k * 3);
  }
  int* v = nullptr;
  EXPECT_EQ(h.mFind(5000, &v), 0);
  EXPECT_EQ(v, nullptr);
}

TEST_F(GenHashTest, DuplicateKeysAndTheirOrderAcrossGrowth) {
  IntVal h(1, 1, 1, zeroHash);  // grows on the second insertion
  EXPECT_EQ(h.mInsert(5, 100, 1), 1);
  EXPECT_EQ(h.mInsert(5, 200, 1), 0);  // refused, but the table grew first
  EXPECT_EQ(h.mBucketNum, 2u);
  EXPECT_EQ(h.mItemNum, 1u);
  EXPECT_EQ(h.mInsert(5, 200, 0), 1);  // 2 nodes, no growth yet (2 buckets)
  int* v = nullptr;
  ASSERT_EQ(h.mFind(5, &v), 1);
  EXPECT_EQ(*v, 200);  // newest first
  EXPECT_EQ(h.mInsert(6, 300, 0), 1);  // grows: the chain of key 5 reverses
  EXPECT_EQ(h.mBucketNum, 3u);
  ASSERT_EQ(h.mFind(5, &v), 1);
  EXPECT_EQ(*v, 100);
}

TEST_F(GenHashTest, RemoveByKeyAndByMatch) {
  auto two = [](const int*, const int*) { return 2; };
  auto byValue = [](const int* value, const int* item) { return *value == *item ? 1 : 0; };
  struct {
    const char* name;
    int key;
    int value;
    int match;
    IntVal::CompareFn cmp;
    int result;
    std::vector<int> left;  // values left for key 1, first found first
  } cases[] = {
      {"first of key", 1, 0, 0, nullptr, 1, {20, 10}},
      {"missing key", 9, 0, 0, nullptr, 0, {30, 20, 10}},
      {"match by bytes", 1, 20, 1, nullptr, 1, {30, 10}},
      {"match by compare", 1, 10, 1, byValue, 1, {30, 20}},
      {"compare never exactly 1", 1, 10, 1, two, 0, {30, 20, 10}},
      {"no value matches", 1, 99, 1, nullptr, 0, {30, 20, 10}},
  };
  for (auto& c : cases) {
    IntVal h(8, 0, 0, zeroHash);  // every key collides
    for (int v : {10, 20, 30}) h.mInsert(1, v, 0);
    h.mInsert(2, 40, 0);
    genErrClear();
    EXPECT_EQ(h.mRemove(c.key, &c.value, c.match, c.cmp), c.result) << c.name;
    EXPECT_STREQ(genErrBuff, c.result ? "" : "No Data exist for the key") << c.name;
    std::vector<int> left;
    int* v;
    h.mRewindKey(1);
    while (h.mNext(nullptr, &v)) left.push_back(*v);
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(h.mItemNum, c.left.size() + 1) << c.name;
    ASSERT_EQ(h.mFind(2, &v), 1) << c.name;
  }
}

TEST_F(GenHashTest, PointerFormOwnership) {
  {
    IntPtr h;
    Counted* a = new Counted(1);
    Counted* b = new Counted(2);
    EXPECT_EQ(h.mInsert(1, &a, 1), 1);
    EXPECT_EQ(h.mInsert(2, b, 1), 1);
    h.mInsert(3, new Counted(3), 1);
    Counted* got = nullptr;
    ASSERT_EQ(h.mFind(2, &got), 1);
    EXPECT_EQ(got, b);  // the stored pointer itself

    std::strcpy(genErrBuff, "untouched");
    Counted* other = b + 1;
    EXPECT_EQ(h.mRemove(2, &other, 1), 0);  // pointer differs
    EXPECT_EQ(h.mDelete(7), 0);
    EXPECT_STREQ(genErrBuff, "untouched");  // the pointer form writes no text
    EXPECT_EQ(h.mRemove(2, &b, 1), 1);
    EXPECT_EQ(Counted::sLive, 3);
    delete b;
    EXPECT_EQ(h.mDelete(1), 1);
    EXPECT_EQ(Counted::sLive, 1);

    h.mInsert(4, new Counted(4), 0);
    Counted* three = nullptr;
    Counted* four = nullptr;
    h.mFind(3, &three);
    h.mFind(4, &four);
    IntPtr::Item null = nullptr;
    h.mInsert(5, &null, 0);  // a null element is skipped when deleting
    h.mClearNodes();
    EXPECT_EQ(h.mItemNum, 0u);
    EXPECT_EQ(Counted::sLive, 2);  // 3 and 4 are left to the caller
    EXPECT_EQ(h.mFind(3, &got), 0);
    delete three;
    delete four;
    h.mInsert(6, new Counted(6), 0);
    h.mInsert(7, new Counted(7), 0);
    h.mInsert(8, &null, 0);
  }  // the destructor deletes 6 and 7
  EXPECT_EQ(Counted::sLive, 0);
}

TEST_F(GenHashTest, TextKeysAreCopiedAndComparedAsStrings) {
  TextVal h;
  char key[16];
  std::strcpy(key, "alpha");
  Text256 e = text("first");
  EXPECT_EQ(h.mInsert(key, &e, 1), 1);
  std::strcpy(key, "beta");  // the table holds its own copy
  EXPECT_EQ(h.mInsert(key, text("second"), 1), 1);
  EXPECT_EQ(h.mInsert("alpha", text("dup"), 1), 0);
  Text256* got = nullptr;
  ASSERT_EQ(h.mFind("alpha", &got), 1);
  EXPECT_STREQ(got->s, "first");
  ASSERT_EQ(h.mFind("beta", &got), 1);
  EXPECT_STREQ(got->s, "second");
  EXPECT_EQ(h.mFind("gamma", &got), 0);

  std::set<std::string> seen;
  const char* k = nullptr;
  h.mRewind();
  while (h.mNext(&k, &got)) {
    EXPECT_NE(k, key);  // the node's own text
    seen.insert(k);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"alpha", "beta"}));
  EXPECT_EQ(h.mRemove("alpha"), 1);
  EXPECT_EQ(h.mFind("alpha", &got), 0);
}

TEST_F(GenHashTest, ValueElementsAreDestroyedWithTheirNodes) {
  // A leak or a double free shows under the sanitizer.
  GenHash<const char*, HeapText, GenForm::Value> h(4, 1, 3, nullptr);
  for (const char* k : {"a", "b", "c", "d", "e", "f", "g"}) {
    HeapText t = heapText(k);
    ASSERT_EQ(h.mInsert(k, &t, 1), 1);
    t.p = nullptr;  // the text now belongs to the table
  }
  EXPECT_EQ(h.mBucketNum, 7u);
  HeapText* got = nullptr;
  ASSERT_EQ(h.mFind("e", &got), 1);
  EXPECT_STREQ(got->p, "e");
  EXPECT_EQ(h.mRemove("e"), 1);
  h.mClear();
  HeapText t = heapText("z");
  h.mInsert("z", &t, 1);
  t.p = nullptr;
}

TEST_F(GenHashTest, WalkOrderAndInsertionsDuringAWalk) {
  IntVal h(10, 0, 0, modHash);
  for (int k : {13, 3, 5, 1}) h.mInsert(k, k, 1);  // bucket 3 holds 3 then 13
  EXPECT_EQ(walk(h), (std::vector<int>{1, 3, 13, 5}));
  EXPECT_EQ(walk(h), std::vector<int>{});  // ended until rewound

  h.mRewind();
  int key;
  int* v;
  ASSERT_EQ(h.mNext(&key, &v), 1);
  ASSERT_EQ(h.mNext(&key, &v), 1);
  EXPECT_EQ(key, 3);
  h.mInsert(2, 2, 1);  // below the cursor's bucket: not returned
  h.mInsert(8, 8, 1);  // above it: returned
  EXPECT_EQ(walk(h), (std::vector<int>{13, 5, 8}));

  IntVal empty;
  EXPECT_EQ(walk(empty), std::vector<int>{});
  empty.mRewindKey(4);
  EXPECT_EQ(walk(empty), std::vector<int>{});
}

TEST_F(GenHashTest, RemovalDuringAWalk) {
  struct {
    const char* name;
    int removeAfter;    // remove once this many nodes were returned
    int removeKey;      // key to remove (0: the node returned last)
    std::vector<int> want;  // everything mNext returns
  } cases[] = {
      {"current head of chain", 1, 0, {1, 2, 12, 4}},
      {"current mid chain", 2, 0, {1, 2, 12, 4}},
      {"current end of chain", 3, 0, {1, 2, 12, 4}},
      {"current last node", 4, 0, {1, 2, 12, 4}},
      {"another node ahead", 1, 12, {1, 2, 4}},
      {"another node behind", 3, 1, {1, 2, 12, 4}},
  };
  for (auto& c : cases) {
    IntVal h(10, 0, 0, modHash);
    for (int k : {4, 12, 2, 1}) h.mInsert(k, k, 1);  // bucket 2 holds 2 then 12
    h.mRewind();
    std::vector<int> got;
    int key;
    int* v;
    while (h.mNext(&key, &v)) {
      got.push_back(*v);
      if (static_cast<int>(got.size()) == c.removeAfter) {
        EXPECT_EQ(h.mRemove(c.removeKey ? c.removeKey : key), 1);
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(h.mNext(&key, &v), 0);
  }

  // Removing every node as it is returned ends the walk.
  IntVal h(4, 0, 0, zeroHash);
  for (int k = 0; k < 6; ++k) h.mInsert(k, k, 1);
  h.mRewind();
  int key, *v, n = 0;
  while (h.mNext(&key, &v)) {
    ++n;
    EXPECT_EQ(h.mRemove(key), 1);
  }
  EXPECT_EQ(n, 6);
  EXPECT_EQ(h.mItemNum, 0u);

  // Two removals in a row before the next step.
  IntVal g(4, 0, 0, zeroHash);
  for (int k : {3, 2, 1}) g.mInsert(k, k, 1);  // chain 1, 2, 3
  g.mRewind();
  ASSERT_EQ(g.mNext(&key, &v), 1);
  EXPECT_EQ(key, 1);
  g.mRemove(1);
  g.mRemove(2);  // the node the cursor moved on to
  EXPECT_EQ(walk(g), (std::vector<int>{3}));
}

TEST_F(GenHashTest, SingleKeyWalk) {
  IntVal h(8, 0, 0, zeroHash);
  for (int k : {1, 2, 1, 3, 1}) h.mInsert(k, k * 10 + static_cast<int>(h.mItemNum), 0);
  h.mRewindKey(1);
  std::vector<int> got = walk(h);
  EXPECT_EQ(got, (std::vector<int>{14, 12, 10}));  // exactly the key's nodes, newest first

  // Removing the current node moves on to the key's next node.
  h.mRewindKey(1);
  int key, *v;
  ASSERT_EQ(h.mNext(&key, &v), 1);
  EXPECT_EQ(h.mRemove(1), 1);
  EXPECT_EQ(walk(h), (std::vector<int>{12, 10}));

  h.mRewindKey(9);
  EXPECT_EQ(walk(h), std::vector<int>{});
}

TEST_F(GenHashTest, SingleKeyWalkStaysOnItsKeyAcrossGrowth) {
  IntVal h(2, 1, 1, modHash);
  h.mInsert(1, 100, 0);
  h.mInsert(1, 101, 0);
  h.mRewindKey(1);
  int key, *v;
  ASSERT_EQ(h.mNext(&key, &v), 1);
  h.mInsert(2, 200, 0);  // grows to 3 buckets: the walk restarts on key 1
  EXPECT_EQ(h.mBucketNum, 3u);
  std::vector<int> got;
  while (h.mNext(&key, &v)) {
    EXPECT_EQ(key, 1);
    got.push_back(*v);
  }
  EXPECT_EQ(got.size(), 2u);

  // A walk over all nodes restarts over all nodes.
  h.mRewind();
  ASSERT_EQ(h.mNext(&key, &v), 1);
  for (int k = 10; k < 14; ++k) h.mInsert(k, k, 1);
  EXPECT_GT(h.mBucketNum, 3u);
  std::set<int> keys;
  while (h.mNext(&key, &v)) keys.insert(key);
  EXPECT_EQ(keys, (std::set<int>{1, 2, 10, 11, 12, 13}));
}

TEST_F(GenHashTest, TextKeysInThePointerForm) {
  GenHash<const char*, Counted, GenForm::Pointer> h(4, 1, 2, zeroHash);  // grows while filled
  const char* names[] = {"one", "two", "one", "three", "one"};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(h.mInsert(names[i], new Counted(i), 0), 1);
  EXPECT_EQ(h.mBucketNum, 6u);
  char probe[8];
  std::strcpy(probe, "one");
  h.mRewindKey(probe);
  std::strcpy(probe, "two");  // the cursor keeps its own copy of the key
  std::set<int> got;
  const char* key;
  Counted* c;
  while (h.mNext(&key, &c)) {
    EXPECT_STREQ(key, "one");
    got.insert(c->v);
  }
  EXPECT_EQ(got, (std::set<int>{0, 2, 4}));
  h.mRewindKey("three");
  ASSERT_EQ(h.mNext(&key, &c), 1);
  EXPECT_EQ(h.mDelete("three"), 1);  // the cursor moves on, the element goes
  EXPECT_EQ(h.mNext(&key, &c), 0);
  EXPECT_EQ(Counted::sLive, 4);
  h.mRewindKey("one");  // released by the destructor
}

TEST_F(GenHashTest, ClearEndsTheWalk) {
  IntPtr h(4, 0, 0, zeroHash);
  for (int k = 0; k < 3; ++k) h.mInsert(k, new Counted(k), 1);
  h.mRewind();
  int key;
  Counted* c = nullptr;
  ASSERT_EQ(h.mNext(&key, &c), 1);
  h.mClear();
  EXPECT_EQ(Counted::sLive, 0);
  h.mInsert(7, new Counted(7), 1);
  EXPECT_EQ(h.mNext(&key, &c), 0);  // no step from a freed node
  h.mRewind();
  ASSERT_EQ(h.mNext(&key, &c), 1);
  EXPECT_EQ(key, 7);

  Counted* kept = c;
  h.mClearNodes();
  EXPECT_EQ(h.mNext(&key, &c), 0);
  delete kept;
}

TEST_F(GenHashTest, PrintStats) {
  struct {
    const char* name;
    std::vector<int> chains;  // nodes per bucket, from bucket 0
    const char* want;
  } cases[] = {
      {"empty", {}, "bkt128 Hold:0 zero:128 mean:0 max:0 <5:0 <9:0 <13:0 <17:0 >=17:0"},
      {"one chain of 5", {5}, "bkt128 Hold:5 zero:127 mean:5 max:5 <5:0 <9:1 <13:0 <17:0 >=17:0"},
      {"classes", {1, 4, 8, 9, 13, 16, 17, 30},
       "bkt128 Hold:98 zero:120 mean:12 max:30 <5:2 <9:1 <13:1 <17:2 >=17:2"},
  };
  for (auto& c : cases) {
    IntVal h(128, 8, 0, modHash);
    for (size_t b = 0; b < c.chains.size(); ++b)
      for (int i = 0; i < c.chains[b]; ++i) h.mInsert(static_cast<int>(b) + 128 * i, i, 0);
    h.mPrintStats();
    EXPECT_STREQ(genErrBuff, c.want) << c.name;
  }
}

}  // namespace

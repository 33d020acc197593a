/*
 * Checks a trie that maps keys over a given alphabet to int32_t values. Inserting, deleting and
 * prefix lookup are tried first, then the walk, for which a rewind has to set the starting point
 * before mNext yields anything. Deleting a key removes its value but keeps its nodes, so counts
 * and walks must tell nodes with a value from mere path nodes.
 */
#include "containers/GenTrie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containers/GenErr.h"

namespace {

// Collects keys from the current position to the end; it does not rewind, so the caller picks the
// start with mRewind or mRewindKey.
std::vector<std::string> walk(GenTrie& t) {
  std::vector<std::string> keys;
  GenTrieNode* n = nullptr;
  while (t.mNext(&n)) keys.push_back(n->mKey);
  return keys;
}

int32_t v(int32_t x) { return x; }

}  // namespace

TEST(GenTrie, InsertCountsAndDeleteKeepsNodes) {
  GenTrie t("names", "abcdx", 8);
  EXPECT_EQ(t.mGetValueNodes(), 0);
  EXPECT_EQ(t.mGetOtherNodes(), 1);
  GenTrieNode* n = nullptr;
  EXPECT_EQ(t.mNext(&n), 0);  // no rewind yet

  int32_t val = 7;
  ASSERT_EQ(t.mInsert("ab", &val), 1);
  EXPECT_EQ(t.mGetValueNodes(), 1);
  // The root and the node for a hold no value; only the node for ab does.
  EXPECT_EQ(t.mGetOtherNodes(), 2);
  ASSERT_EQ(t.mFind("ab", &n), 1);
  EXPECT_STREQ(n->mKey, "ab");
  EXPECT_EQ(*n->mValue, 7);
  EXPECT_EQ(t.mFind("a", &n), 0);  // a path node holds no value
  EXPECT_EQ(n, nullptr);

  ASSERT_EQ(t.mDelete("ab"), 1);
  EXPECT_EQ(t.mDelete("ab"), 0);
  EXPECT_EQ(t.mFind("ab", &n), 0);
  EXPECT_EQ(t.mGetValueNodes(), 0);
  EXPECT_EQ(t.mGetOtherNodes(), 3);
  val = 8;
  ASSERT_EQ(t.mInsert("ab", &val), 1);  // reuses the nodes
  EXPECT_EQ(t.mGetValueNodes() + t.mGetOtherNodes(), 3);
}

TEST(GenTrie, Refusals) {
  GenTrie t("names", "abcdx", 4);
  int32_t one = 1, two = 2;
  ASSERT_EQ(t.mInsert("abc", &one), 1);

  EXPECT_EQ(t.mInsert("abc", &two), 0);
  EXPECT_STREQ(genErrBuff, "Duplicate OBJ Insert [abc]\n");
  GenTrieNode* n = nullptr;
  ASSERT_EQ(t.mFind("abc", &n), 1);
  EXPECT_EQ(*n->mValue, 1);

  struct Case {
    const char* key;
    const char* text;
  } cases[] = {
      {"abz", "index ERROR [abz]\n"},
      {"", ""},
      {nullptr, ""},
      {"abcd", "Too long key len(4)/(3) [abcd]\n"},  // needs 5 frames, the stack has 4
  };
  for (const Case& c : cases) {
    // The old text proves that mInsert clears the buffer even for empty and null keys, which
    // expect no text.
    genErrSet("stale");
    EXPECT_EQ(t.mInsert(c.key, &two), 0) << (c.key ? c.key : "(null)");
    EXPECT_STREQ(genErrBuff, c.text);
  }
  EXPECT_EQ(t.mFind("", &n), 0);
  genErrClear();
  EXPECT_EQ(t.mFind("qa", &n), 0);
  EXPECT_STREQ(genErrBuff, "index ERROR [qa]\n");
  EXPECT_EQ(t.mDelete("q"), 0);
  EXPECT_EQ(t.mInsert("ab", nullptr), 0);
}

TEST(GenTrie, LongestPrefix) {
  GenTrie t("p", "abcdx", 8);
  int32_t a = 1, b = 2;
  t.mInsert("ab", &a);
  t.mInsert("abcd", &b);
  // abcx follows a, ab and abc, fails at x and falls back to ab, since abc is only a path node; a
  // itself exists but holds no value.
  struct Case {
    const char* key;
    int found;
    const char* match;
  } cases[] = {{"abcx", 1, "ab"}, {"abcd", 1, "abcd"}, {"abcdd", 1, "abcd"}, {"b", 0, nullptr}, {"a", 0, nullptr}};
  for (const Case& c : cases) {
    GenTrieNode* n = nullptr;
    EXPECT_EQ(t.mFindPrefix(c.key, &n), c.found) << c.key;
    if (c.found) {
      EXPECT_STREQ(n->mKey, c.match) << c.key;
    }
  }
  GenTrieNode* n = nullptr;
  EXPECT_EQ(t.mFindPrefix("abq", &n), 0);  // bad character even after a prefix
  EXPECT_STREQ(genErrBuff, "index ERROR [abq]\n");
}

TEST(GenTrie, WalksPostOrder) {
  {
    GenTrie t("w", "ab", 8);
    int32_t x = 0;
    for (const char* k : {"b", "a", "ab"}) t.mInsert(k, &x);
    t.mRewind();
    // Children come before their parent and siblings in alphabet order, whatever the order of
    // insertion.
    EXPECT_EQ(walk(t), (std::vector<std::string>{"ab", "a", "b"}));
    GenTrieNode* n = nullptr;
    EXPECT_EQ(t.mNext(&n), 0);  // stays ended
  }
  GenTrie t("w", "abc", 8);
  for (const char* k : {"a", "ab", "abc", "b"}) {
    int32_t x = v(1);
    t.mInsert(k, &x);
  }
  ASSERT_EQ(t.mRewindKey("a"), 1);
  EXPECT_EQ(walk(t), (std::vector<std::string>{"abc", "ab", "a"}));
  t.mDelete("ab");
  t.mRewind();
  // ab has lost its value and is skipped, but abc below it is still reached.
  EXPECT_EQ(walk(t), (std::vector<std::string>{"abc", "a", "b"}));
  EXPECT_EQ(t.mRewindKey("ab"), 0);  // holds no value any more
  GenTrieNode* n = nullptr;
  EXPECT_EQ(t.mNext(&n), 0);
}

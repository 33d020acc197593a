// Name trie: text keys over a fixed alphabet mapped to 4-byte values.
//
// Each node has one child slot per alphabet character; a key is the path of
// characters from the root, and a node holding a value marks a stored key.
// Besides exact lookup the trie finds the longest stored prefix of a text
// and walks its stored keys (post-order, children in alphabet order).
// Failures return 0; those with a cause leave a text in genErrBuff.
#pragma once

#include <cstdint>

struct GenTrieNode {
  uint32_t mHasValue;        // 1 when a value is stored here
  char* mKey;                // the characters from the root to this node
  int32_t* mValue;           // own copy of the stored value, or null
  GenTrieNode** mChildren;   // alphabet length + 1 slots
};

class GenTrie {
 public:
  // The alphabet is required (a null one gives an empty alphabet, so every
  // key is refused); keys may have at most maxDepth - 1 characters.
  GenTrie(const char* name, const char* alphabet, int maxDepth);
  ~GenTrie();
  GenTrie(const GenTrie&) = delete;
  GenTrie& operator=(const GenTrie&) = delete;

  int mInsert(const char* key, const int32_t* value);
  int mDelete(const char* key);
  int mFind(const char* key, GenTrieNode** out);
  int mFindPrefix(const char* key, GenTrieNode** out);

  // A walk: mRewind (or mRewindKey) and then mNext until it returns 0.
  void mRewind();
  int mRewindKey(const char* key);
  int mNext(GenTrieNode** out);

  int32_t mGetValueNodes() const { return mValueNodes; }
  int32_t mGetOtherNodes() const { return mOtherNodes; }
  int32_t mGetMaxDepth() const { return mMaxDepth; }
  const char* mGetName() const { return mName; }

 private:
  struct Frame {
    GenTrieNode* mNode;
    int32_t mNextChild;
  };

  int mIndex(char c) const;
  GenTrieNode* mMakeNode(const char* text, int len, const int32_t* value);
  void mFreeNode(GenTrieNode* node);
  void mResetFrames();
  // One step of the post-order walk: moves down to the current frame's next
  // child; false when it has none left (the frame is then finished).
  bool mDescend();
  // The node a non-empty key leads to from the root; nullptr when a
  // character is outside the alphabet (error text set) or a node is missing.
  GenTrieNode* mWalkTo(const char* key);

  char* mName;
  char* mAlphabet;
  int32_t mAlphaLen;
  int32_t mMaxDepth;
  int32_t mValueNodes;
  int32_t mOtherNodes;
  GenTrieNode* mRoot;
  Frame* mStack;
  int32_t mDepth;
};

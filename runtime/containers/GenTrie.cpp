/*
 * Maps strings over a fixed alphabet to 32-bit values, with one node per key prefix and one child
 * slot per alphabet character. Inserting creates the missing nodes of a path, while deleting takes
 * away only the value, so nodes live until the destructor. Walks keep their position in a stack of
 * frames instead of recursing; mDescend moves down for both mNext and the destructor. mValueNodes
 * and mOtherNodes together count the existing nodes, the root included.
 */
#include "containers/GenTrie.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "containers/GenErr.h"

namespace {

// The text need not end at len, which lets mMakeNode copy just the front part of a key.
char* dupText(const char* text, size_t len) {
  char* copy = static_cast<char*>(std::malloc(len + 1));
  if (copy == nullptr) return nullptr;
  if (len > 0) std::memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

}  // namespace

GenTrie::GenTrie(const char* name, const char* alphabet, int maxDepth)
    : mName(nullptr), mAlphabet(nullptr), mAlphaLen(0), mMaxDepth(maxDepth),
      mValueNodes(0), mOtherNodes(0), mRoot(nullptr), mStack(nullptr), mDepth(0) {
  const char* nm = name ? name : "";
  const char* ab = alphabet ? alphabet : "";
  mName = dupText(nm, std::strlen(nm));
  mAlphabet = dupText(ab, std::strlen(ab));
  mAlphaLen = static_cast<int32_t>(std::strlen(ab));
  // Comes after mAlphaLen is set, because mMakeNode sizes the child array by it. If this fails,
  // inserts, deletes and lookups refuse on the null root.
  mRoot = mMakeNode("", 0, nullptr);
  // The root walk needs one frame even when no key can be stored.
  int32_t frames = mMaxDepth > 0 ? mMaxDepth : 1;
  mStack = static_cast<Frame*>(std::calloc(static_cast<size_t>(frames), sizeof(Frame)));
}

GenTrie::~GenTrie() {
  std::free(mName);
  mName = nullptr;
  if (mStack != nullptr && mRoot != nullptr) {
    // Post-order walk as mNext does, freeing each finished node.
    mRewind();
    while (mDepth >= 0 && mStack[mDepth].mNode != nullptr) {
      if (mDescend()) continue;
      Frame& fr = mStack[mDepth];
      GenTrieNode* done = fr.mNode;
      fr.mNode = nullptr;
      --mDepth;
      if (mDepth >= 0) {
        Frame& parent = mStack[mDepth];
        // The slot is cleared so that no pointer to the freed child remains, and the parent then
        // goes on with its next child.
        parent.mNode->mChildren[parent.mNextChild] = nullptr;
        parent.mNextChild++;
      }
      mFreeNode(done);
    }
    mRoot = nullptr;
  } else if (mRoot != nullptr) {
    mFreeNode(mRoot);
    mRoot = nullptr;
  }
  std::free(mStack);
  mStack = nullptr;
  std::free(mAlphabet);
  mAlphabet = nullptr;
}

// The position in the alphabet is the child slot: in "abc", 'c' gives 2. A repeated character uses
// its first position.
int GenTrie::mIndex(char c) const {
  if (mAlphabet == nullptr || mAlphaLen == 0) return -1;
  const void* at = std::memchr(mAlphabet, c, static_cast<size_t>(mAlphaLen));
  if (at == nullptr) return -1;
  return static_cast<int>(static_cast<const char*>(at) - mAlphabet);
}

GenTrieNode* GenTrie::mMakeNode(const char* text, int len, const int32_t* value) {
  GenTrieNode* node = static_cast<GenTrieNode*>(std::calloc(1, sizeof(GenTrieNode)));
  if (node == nullptr) return nullptr;
  node->mKey = dupText(text, static_cast<size_t>(len));
  // The extra entry means that even an empty alphabet gets an array; calloc makes all slots null.
  node->mChildren = static_cast<GenTrieNode**>(
      std::calloc(static_cast<size_t>(mAlphaLen) + 1, sizeof(GenTrieNode*)));
  if (node->mKey == nullptr || node->mChildren == nullptr) {
    std::free(node->mKey);
    std::free(node->mChildren);
    std::free(node);
    return nullptr;
  }
  if (value != nullptr) {
    node->mValue = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
    if (node->mValue == nullptr) {
      std::free(node->mKey);
      std::free(node->mChildren);
      std::free(node);
      return nullptr;
    }
    std::memcpy(node->mValue, value, sizeof(int32_t));
    node->mHasValue = 1;
    ++mValueNodes;
  } else {
    node->mHasValue = 0;
    ++mOtherNodes;
  }
  return node;
}

// Frees one node and not its children, so they must be freed first. mHasValue decides which
// counter goes down and must therefore match mValue.
void GenTrie::mFreeNode(GenTrieNode* node) {
  if (node->mHasValue) {
    std::free(node->mValue);
    --mValueNodes;
  } else {
    --mOtherNodes;
  }
  std::free(node->mKey);
  std::free(node->mChildren);
  std::free(node);
}

int GenTrie::mInsert(const char* key, const int32_t* value) {
  genErrClear();
  if (key == nullptr || key[0] == '\0' || mRoot == nullptr) return 0;
  if (value == nullptr) {
    genErrSet("Invalid NULL value [%s]\n", key);
    return 0;
  }
  int len = static_cast<int>(std::strlen(key));
  // A walk through a key of n characters needs n + 1 frames.
  if (len > mMaxDepth - 1) {
    genErrSet("Too long key len(%d)/(%d) [%s]\n", len, mMaxDepth - 1, key);
    return 0;
  }
  GenTrieNode* found = nullptr;
  // A deleted key is not found here, so it can be inserted again into the node it left behind.
  if (mFind(key, &found)) {
    genErrSet("Duplicate OBJ Insert [%s]\n", key);
    return 0;
  }
  GenTrieNode* cur = mRoot;
  for (int i = 0; i < len; ++i) {
    int idx = mIndex(key[i]);
    if (idx < 0) {
      genErrSet("index ERROR [%s]\n", key);
      return 0;
    }
    if (cur->mChildren[idx] == nullptr) {
      // Each node stores its whole path, so for "cab" the second node holds "ca" and a walk can
      // read full keys. If a later step fails, nodes made so far stay without a value, and lookups
      // and walks pass over them.
      GenTrieNode* child = mMakeNode(key, i + 1, nullptr);
      if (child == nullptr) {
        genErrSet("Node alloc Fail [%s]\n", key);
        return 0;
      }
      cur->mChildren[idx] = child;
    }
    cur = cur->mChildren[idx];
  }
  int32_t* copy = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
  if (copy == nullptr) {
    genErrSet("Value alloc Fail [%s]\n", key);
    return 0;
  }
  std::memcpy(copy, value, sizeof(int32_t));
  cur->mValue = copy;
  // The node was counted as valueless when made or when its value was deleted, so it changes
  // counters here.
  --mOtherNodes;
  ++mValueNodes;
  cur->mHasValue = 1;
  return 1;
}

// Callers must rule out a null key and a null root. Null comes back for a missing path without an
// error text, but with one for a character outside the alphabet.
GenTrieNode* GenTrie::mWalkTo(const char* key) {
  GenTrieNode* cur = mRoot;
  for (const char* p = key; *p != '\0'; ++p) {
    int idx = mIndex(*p);
    if (idx < 0) {
      genErrSet("index ERROR [%s]\n", key);
      return nullptr;
    }
    cur = cur->mChildren[idx];
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// The node has to stay because longer keys may run through it. As none is freed, deleting keys
// between mNext calls does not disturb a walk.
int GenTrie::mDelete(const char* key) {
  if (key == nullptr || key[0] == '\0' || mRoot == nullptr) return 0;
  GenTrieNode* cur = mWalkTo(key);
  if (cur == nullptr || !cur->mHasValue) return 0;
  std::free(cur->mValue);
  cur->mValue = nullptr;
  cur->mHasValue = 0;
  ++mOtherNodes;
  --mValueNodes;
  return 1;
}

int GenTrie::mFind(const char* key, GenTrieNode** out) {
  if (key == nullptr || key[0] == '\0' || mRoot == nullptr) return 0;
  if (out != nullptr) *out = nullptr;
  GenTrieNode* cur = mWalkTo(key);
  if (cur == nullptr || !cur->mHasValue) return 0;
  if (out != nullptr) *out = cur;
  return 1;
}

// Finds the longest stored key that begins the given one: with "ab" and "abcd" stored, "abca"
// gives "ab".
int GenTrie::mFindPrefix(const char* key, GenTrieNode** out) {
  if (key == nullptr || key[0] == '\0' || mRoot == nullptr) return 0;
  GenTrieNode* best = nullptr;
  if (out != nullptr) *out = nullptr;
  GenTrieNode* cur = mRoot;
  for (const char* p = key; *p != '\0'; ++p) {
    int idx = mIndex(*p);
    // A foreign character reached by the walk ends the search with 0, even if a shorter match was
    // already seen.
    if (idx < 0) {
      genErrSet("index ERROR [%s]\n", key);
      return 0;
    }
    cur = cur->mChildren[idx];
    if (cur == nullptr) break;
    if (cur->mHasValue) best = cur;
  }
  if (best == nullptr) return 0;
  if (out != nullptr) *out = best;
  return 1;
}

void GenTrie::mResetFrames() {
  mDepth = 0;
  if (mStack == nullptr) return;
  // Must be the same count as the constructor allocated.
  int32_t frames = mMaxDepth > 0 ? mMaxDepth : 1;
  for (int32_t i = 0; i < frames; ++i) mStack[i] = Frame{nullptr, 0};
}

void GenTrie::mRewind() {
  mResetFrames();
  if (mStack != nullptr) mStack[0] = Frame{mRoot, 0};
}

// Limits the walk to the given key and its extensions. If the key has no value, the first frame
// stays null and mNext ends at once.
int GenTrie::mRewindKey(const char* key) {
  mResetFrames();
  GenTrieNode* node = nullptr;
  int found = mFind(key, &node);
  if (mStack != nullptr) mStack[0] = Frame{found ? node : nullptr, 0};
  return found && mStack != nullptr ? 1 : 0;
}

bool GenTrie::mDescend() {
  Frame& fr = mStack[mDepth];
  int32_t i = fr.mNextChild;
  while (i < mAlphaLen && fr.mNode->mChildren[i] == nullptr) ++i;
  // Insertion refuses keys deeper than the stack, so the bound only guards
  // against a trie built with a non-positive depth.
  if (i < mAlphaLen && mDepth + 1 < mMaxDepth) {
    // Remembers the child being visited, not the one after it; whoever finishes that child moves
    // the index on.
    fr.mNextChild = i;
    mStack[mDepth + 1] = Frame{fr.mNode->mChildren[i], 0};
    ++mDepth;
    return true;
  }
  return false;
}

// Returns children before their parent, in alphabet order: with alphabet "ab", the keys "a", "ab"
// and "b" come out as "ab", "a", "b". Before the first rewind the frames are empty and it returns
// 0.
int GenTrie::mNext(GenTrieNode** out) {
  if (mStack == nullptr) return 0;
  while (mDepth >= 0 && mStack[mDepth].mNode != nullptr) {
    if (mDescend()) continue;
    GenTrieNode* done = mStack[mDepth].mNode;
    // The step up happens before returning, so the next call resumes behind this node. After the
    // top node the depth is -1, and calls return 0 until a rewind.
    --mDepth;
    if (mDepth >= 0) mStack[mDepth].mNextChild++;
    if (done->mHasValue) {
      if (out != nullptr) *out = done;
      return 1;
    }
  }
  return 0;
}

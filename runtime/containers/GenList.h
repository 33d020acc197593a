// GenList: singly linked, counted list with head and tail pointers.
//
// One template serves two storage forms:
//   GenList<T, GenForm::Value>    each node holds a byte copy of a T;
//   GenList<T, GenForm::Pointer>  each node holds a T* and the list owns the
//                                 element (mClear, mRemoveAt, mDeleteAll and
//                                 the destructor delete it).
// An "item" is what a node stores (T, or T*); an "element pointer" is a T*:
// in the value form the address of the element inside the node (valid while
// the node lives), in the pointer form the stored pointer. Members take items
// by address (as the C-style callers do); for convenience mAppend, mPrepend,
// mRemoveAll and mDeleteAll also take the item itself.
//
// The list writes no error text and never logs; every member reports by its
// result. Value-form elements are moved in and out by byte copy, so T must be
// an element that a byte copy may relocate (plain records, owning raw
// pointers); its destructor runs when the list frees the node.
#pragma once

#include <cstring>
#include <new>
#include <type_traits>

#include "containers/GenForm.h"

template <typename T, GenForm F>
struct GenListNode {
  using Item = typename std::conditional<F == GenForm::Pointer, T*, T>::type;

  GenListNode* mNext;
  union {
    Item mItem;
  };

  // The item starts zeroed: a value-initialised element, or a null pointer.
  GenListNode() : mNext(nullptr) { new (static_cast<void*>(&mItem)) Item(); }
  // Value form: runs the element destructor. Pointer form: nothing.
  ~GenListNode() { mItem.~Item(); }
  GenListNode(const GenListNode&) = delete;
  GenListNode& operator=(const GenListNode&) = delete;

  // Element pointer of this node (see the header comment).
  T* mElement() {
    if constexpr (F == GenForm::Pointer)
      return mItem;
    else
      return &mItem;
  }
  // Frees the node without running the element destructor (the element has
  // passed to someone else).
  static void sFreeKeepItem(GenListNode* node) { ::operator delete(static_cast<void*>(node)); }
};

template <typename T, GenForm F>
class GenList {
 public:
  using Node = GenListNode<T, F>;
  using Item = typename Node::Item;
  // Non-zero: a (the element being placed) goes after b (already in the list).
  using CompareFn = int (*)(T* a, T* b);
  // Non-zero: the element is selected.
  using MatchFn = int (*)(T* element, int arg);

  Node* mHead = nullptr;
  Node* mTail = nullptr;
  int mCount = 0;

  GenList() = default;
  ~GenList() { mClear(); }
  GenList(const GenList&) = delete;
  GenList& operator=(const GenList&) = delete;

  // Equality of two items: bytes in the value form, the pointers themselves
  // in the pointer form.
  static int mIsEqual(const Item& a, const Item& b) {
    if constexpr (F == GenForm::Pointer)
      return a == b ? 1 : 0;
    else
      return std::memcmp(static_cast<const void*>(&a), static_cast<const void*>(&b), sizeof(Item)) == 0 ? 1 : 0;
  }
  // Byte copy of one item into another.
  static void mCopyValue(Item& dst, const Item& src) {
    std::memcpy(static_cast<void*>(&dst), static_cast<const void*>(&src), sizeof(Item));
  }

  // Adds a node holding *src behind the tail. 1, or 0 when no node could be
  // allocated.
  int mAppend(const Item* src) {
    Node* node = sNewNode(src);
    if (!node) return 0;
    if (mTail)
      mTail->mNext = node;
    else
      mHead = node;
    mTail = node;
    ++mCount;
    return 1;
  }
  int mAppend(const Item& src) { return mAppend(&src); }

  // Adds a node holding *src in front of the head.
  int mPrepend(const Item* src) {
    Node* node = sNewNode(src);
    if (!node) return 0;
    node->mNext = mHead;
    mHead = node;
    if (!mTail) mTail = node;
    ++mCount;
    return 1;
  }
  int mPrepend(const Item& src) { return mPrepend(&src); }

  // Value form: places a copy of *src before the first node, from the head,
  // for which compare(new, node) is 0 (at the tail when there is none).
  template <GenForm G = F, typename std::enable_if<G == GenForm::Value, int>::type = 0>
  int mInsertSorted(const T* src, CompareFn compare) {
    Node* node = sNewNode(src);
    if (!node) return 0;
    mPlaceSorted(node, compare);
    ++mCount;
    return 1;
  }

  // Insertion sort over the existing nodes (stable when compare returns
  // non-zero on equal elements). Allocates and frees nothing.
  int mSort(CompareFn compare) {
    Node* chain = mHead;
    mHead = mTail = nullptr;
    while (chain) {
      Node* node = chain;
      chain = chain->mNext;
      node->mNext = nullptr;
      mPlaceSorted(node, compare);
    }
    return 1;
  }

  // *out = element pointer of the node at index (0 is the head).
  int mGetAt(T** out, int index) const {
    if (index < 0) return 0;
    Node* node = mHead;
    for (int i = 0; node && i < index; ++i) node = node->mNext;
    if (!node) return 0;
    *out = node->mElement();
    return 1;
  }

  // Takes the head off and hands its item to the caller (*out), who then owns
  // the element. 0 and *out untouched when the list is empty.
  int mPopFront(Item* out) {
    Node* node = mHead;
    if (!node) return 0;
    mHead = node->mNext;
    if (!mHead) mTail = nullptr;
    if (--mCount < 0) mCount = 0;
    mCopyValue(*out, node->mItem);
    Node::sFreeKeepItem(node);
    return 1;
  }

  // Pointer form: unlinks every node that stores the pointer *value; the
  // elements are left to the caller. 1 when at least one node went.
  template <GenForm G = F, typename std::enable_if<G == GenForm::Pointer, int>::type = 0>
  int mRemoveAll(T* const* value) {
    T* const wanted = *value;  // value may point into a node that goes
    return mUnlinkWhere([wanted](Node* n) { return mIsEqual(n->mItem, wanted) != 0; }, false);
  }
  template <GenForm G = F, typename std::enable_if<G == GenForm::Pointer, int>::type = 0>
  int mRemoveAll(T* value) {
    return mRemoveAll(&value);
  }

  // Pointer form: as mRemoveAll, and deletes the element. The element is
  // deleted once even when several nodes stored it.
  template <GenForm G = F, typename std::enable_if<G == GenForm::Pointer, int>::type = 0>
  int mDeleteAll(T* const* value) {
    T* element = *value;
    int removed = mRemoveAll(&element);
    if (removed && element) delete element;
    return removed;
  }
  template <GenForm G = F, typename std::enable_if<G == GenForm::Pointer, int>::type = 0>
  int mDeleteAll(T* value) {
    return mDeleteAll(&value);
  }

  // Pointer form: unlinks the node at index and deletes its element.
  template <GenForm G = F, typename std::enable_if<G == GenForm::Pointer, int>::type = 0>
  int mRemoveAt(int index) {
    if (!mHead || index < 0) return 0;
    Node* prev = nullptr;
    Node* node = mHead;
    for (int i = 0; node && i < index; ++i) {
      prev = node;
      node = node->mNext;
    }
    if (!node) return 0;
    mUnlink(prev, node);
    sDeleteElement(node);
    delete node;
    --mCount;
    return 1;
  }

  // Value form: unlinks and destroys the first node whose element match
  // selects.
  template <GenForm G = F, typename std::enable_if<G == GenForm::Value, int>::type = 0>
  int mRemoveIf(int arg, MatchFn match) {
    Node* prev = nullptr;
    for (Node* node = mHead; node; prev = node, node = node->mNext) {
      if (match(node->mElement(), arg)) {
        mUnlink(prev, node);
        delete node;
        --mCount;
        return 1;
      }
    }
    return 0;
  }

  // Value form: unlinks and destroys every node whose element match selects.
  template <GenForm G = F, typename std::enable_if<G == GenForm::Value, int>::type = 0>
  int mRemoveAllIf(int arg, MatchFn match) {
    return mUnlinkWhere([arg, match](Node* n) { return match(n->mElement(), arg) != 0; }, true);
  }

  // Frees every node: value form runs the element destructor, pointer form
  // deletes the element.
  void mClear() {
    while (mHead) {
      Node* node = mHead;
      mHead = node->mNext;
      sDeleteElement(node);
      delete node;
    }
    mTail = nullptr;
    mCount = 0;
  }

  // Pointer form: frees every node and leaves the elements to the caller.
  template <GenForm G = F, typename std::enable_if<G == GenForm::Pointer, int>::type = 0>
  void mClearNodes() {
    while (mHead) {
      Node* node = mHead;
      mHead = node->mNext;
      delete node;
    }
    mTail = nullptr;
    mCount = 0;
  }

  // Moves every node of other (a heap-allocated list) in front of this list's
  // head, then destroys and frees other. Null: nothing happens.
  void mSpliceFront(GenList* other) {
    if (!other || other == this) return;
    if (other->mHead) {
      other->mTail->mNext = mHead;
      mHead = other->mHead;
      if (!mTail) mTail = other->mTail;
      mCount += other->mCount;
      other->mHead = other->mTail = nullptr;
      other->mCount = 0;
    }
    delete other;
  }

  // As mSpliceFront, behind this list's tail.
  void mSpliceBack(GenList* other) {
    if (!other || other == this) return;
    if (other->mHead) {
      if (mTail)
        mTail->mNext = other->mHead;
      else
        mHead = other->mHead;
      mTail = other->mTail;
      mCount += other->mCount;
      other->mHead = other->mTail = nullptr;
      other->mCount = 0;
    }
    delete other;
  }

 private:
  static Node* sNewNode(const Item* src) {
    Node* node = new (std::nothrow) Node();
    if (node) mCopyValue(node->mItem, *src);
    return node;
  }

  static void sDeleteElement(Node* node) {
    if constexpr (F == GenForm::Pointer) {
      if (node->mItem) delete node->mItem;
      node->mItem = nullptr;
    }
  }

  // Links node after the last node for which compare(node, it) is non-zero.
  void mPlaceSorted(Node* node, CompareFn compare) {
    Node* passed = nullptr;
    Node* cur = mHead;
    while (cur && compare(node->mElement(), cur->mElement())) {
      passed = cur;
      cur = cur->mNext;
    }
    if (passed) {
      node->mNext = passed->mNext;
      passed->mNext = node;
    } else {
      node->mNext = mHead;
      mHead = node;
    }
    if (passed == mTail) mTail = node;
  }

  void mUnlink(Node* prev, Node* node) {
    if (prev)
      prev->mNext = node->mNext;
    else
      mHead = node->mNext;
    if (mTail == node) mTail = prev;
  }

  // Unlinks and frees every node that selected(node) picks; destroy: run the
  // value-form element destructor (else the node is freed without it).
  template <typename Pred>
  int mUnlinkWhere(Pred selected, bool destroy) {
    int removed = 0;
    Node* prev = nullptr;
    Node* node = mHead;
    while (node) {
      Node* next = node->mNext;
      if (selected(node)) {
        mUnlink(prev, node);
        if (destroy)
          delete node;
        else
          Node::sFreeKeepItem(node);
        --mCount;
        removed = 1;
      } else {
        prev = node;
      }
      node = next;
    }
    return removed;
  }
};

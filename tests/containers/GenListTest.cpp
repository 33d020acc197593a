/*
 * Tests the linked list in both its forms: one keeps elements inside the nodes, the other keeps
 * pointers to heap objects. Most tests build a list, run one operation, then compare the contents
 * and check that head, tail and count still agree. Many then append once more, because a stale
 * tail shows up only when something is linked behind it. For the pointer form, a live-object
 * counter shows which operations delete elements and which leave them to the caller.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/GwTestUtil.h"
#include "containers/GenList.h"

namespace {

using IntList = GenList<int, GenForm::Value>;

using gwtest::Counted;
using PtrList = GenList<Counted, GenForm::Pointer>;

// A value-form element owning a heap text, freed by its destructor.
struct HeapText {
  char* p;
  // Pairs with strdup, which allocates with malloc. Copying this struct copies just the pointer,
  // so after handing an element to a list the source must be nulled, or the text would be freed
  // twice.
  ~HeapText() { std::free(p); }
};
using TextList = GenList<HeapText, GenForm::Value>;

template <typename L>
std::vector<int> values(L& list) {
  std::vector<int> out;
  for (auto* n = list.mHead; n; n = n->mNext) out.push_back(*n->mElement());
  return out;
}
// Overload resolution prefers this non-template version for PtrList, whose nodes hold a pointer
// that must be followed to reach the number.
std::vector<int> values(PtrList& list) {
  std::vector<int> out;
  for (auto* n = list.mHead; n; n = n->mNext) out.push_back(n->mItem->v);
  return out;
}

// Checks the chain invariants: head/tail/count agree and tail ends the chain.
template <typename L>
void expectSound(const L& list) {
  int n = 0;
  const typename L::Node* last = nullptr;
  // The comma expression records the node and counts it in one step, so last ends as the final
  // node, or null for an empty list.
  for (auto* p = list.mHead; p; p = p->mNext) last = p, ++n;
  EXPECT_EQ(n, list.mCount);
  EXPECT_EQ(last, list.mTail);
  EXPECT_EQ(list.mHead == nullptr, list.mTail == nullptr);
}

IntList* makeInts(std::initializer_list<int> xs) {
  // Allocated with new because the splice calls take over the list object and delete it.
  auto* l = new IntList;
  for (int x : xs) l->mAppend(x);
  return l;
}

// Insertion passes the new element first and a stored one second, and places the new one before
// the first stored element that yields zero. Inserting 2 into 1, 3: 2 >= 1 moves on, 2 >= 3 is
// zero, so 2 lands before 3.
int notSmaller(int* a, int* b) { return *a >= *b; }
int never(int*, int*) { return 0; }
int always(int*, int*) { return 1; }
int isEven(int* e, int) { return *e % 2 == 0; }
int equalsArg(int* e, int arg) { return *e == arg; }

TEST(GenList, AppendPrependAndGetAt) {
  IntList l;
  int one = 1;
  EXPECT_EQ(l.mAppend(&one), 1);
  EXPECT_EQ(l.mAppend(2), 1);
  EXPECT_EQ(l.mPrepend(0), 1);
  EXPECT_EQ(values(l), (std::vector<int>{0, 1, 2}));
  expectSound(l);

  // Valid indexes run from 0 to mCount - 1, so with three elements 3 is the first one refused.
  struct {
    int index;
    int ok;
    int value;
  } cases[] = {{-1, 0, 0}, {0, 1, 0}, {2, 1, 2}, {3, 0, 0}, {100, 0, 0}};
  for (auto& c : cases) {
    int* out = nullptr;
    EXPECT_EQ(l.mGetAt(&out, c.index), c.ok) << c.index;
    if (c.ok) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(*out, c.value);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  // The value form hands out the address inside the node.
  int* head = nullptr;
  l.mGetAt(&head, 0);
  // Writing through this pointer changes the list, and it is valid only as long as the node
  // exists.
  EXPECT_EQ(head, &l.mHead->mItem);
}

TEST(GenList, PopFront) {
  IntList l;
  int out = 77;
  EXPECT_EQ(l.mPopFront(&out), 0);
  // Popping an empty list leaves the caller's variable untouched, so the return value must be
  // checked.
  EXPECT_EQ(out, 77);
  l.mAppend(5);
  EXPECT_EQ(l.mPopFront(&out), 1);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(l.mHead, nullptr);
  // The tail has to be cleared with the head, or the next append would link onto a freed node.
  EXPECT_EQ(l.mTail, nullptr);
  EXPECT_EQ(l.mCount, 0);
  l.mAppend(6);  // the emptied list is usable again
  EXPECT_EQ(values(l), (std::vector<int>{6}));
}

TEST(GenList, PopFrontHandsOverTheValueElement) {
  TextList l;
  HeapText t{strdup("hello")};
  l.mAppend(&t);
  t.p = nullptr;  // the text now belongs to the list
  HeapText got{nullptr};
  ASSERT_EQ(l.mPopFront(&got), 1);
  // Ownership moves to got, whose destructor frees the text at the end of the test. The node must
  // therefore go without destroying its element.
  EXPECT_STREQ(got.p, "hello");  // not freed by the node
  HeapText other{strdup("bye")};
  l.mAppend(&other);
  other.p = nullptr;
  // mClear and the destructor free the rest (the sanitizer checks leaks).
}

TEST(GenList, InsertSortedAndSort) {
  struct {
    const char* name;
    std::vector<int> in;
    IntList::CompareFn cmp;
    std::vector<int> out;
  } cases[] = {
      {"ascending", {3, 1, 2}, notSmaller, {1, 2, 3}},
      {"zero for head goes first", {1, 2, 3}, never, {3, 2, 1}},
      {"never zero appends", {1, 2, 3}, always, {1, 2, 3}},
      {"empty", {}, notSmaller, {}},
      {"ties", {2, 1, 2, 1}, notSmaller, {1, 1, 2, 2}},
  };
  for (auto& c : cases) {
    IntList sorted;
    for (int x : c.in) EXPECT_EQ(sorted.mInsertSorted(&x, c.cmp), 1);
    EXPECT_EQ(values(sorted), c.out) << c.name;
    expectSound(sorted);

    IntList l;
    for (int x : c.in) l.mAppend(x);
    // The address is kept because equal values alone could not tell re-linked nodes from copies.
    auto* firstNode = l.mHead;
    EXPECT_EQ(l.mSort(c.cmp), 1);
    EXPECT_EQ(values(l), c.out) << c.name;
    expectSound(l);
    if (firstNode) {  // nodes are re-linked, not copied
      bool found = false;
      for (auto* n = l.mHead; n; n = n->mNext) found |= n == firstNode;
      EXPECT_TRUE(found);
    }
    int extra = 99;  // the tail is right: appending goes to the end
    l.mAppend(&extra);
    EXPECT_EQ(values(l).back(), 99);
  }
}

// Equal keys keep their arrival order: tell them apart by a tag.
struct Tagged {
  int key;
  int tag;
};
// Using >= rather than > makes a tie nonzero, so an equal element passes the ones already there
// and keeps its arrival order. Keys 2, 1, 2, 1 with tags 0 to 3 come out with tags 1, 3, 0, 2.
int taggedNotSmaller(Tagged* a, Tagged* b) { return a->key >= b->key; }

TEST(GenList, SortIsStable) {
  GenList<Tagged, GenForm::Value> l;
  Tagged in[] = {{2, 0}, {1, 1}, {2, 2}, {1, 3}};
  for (auto& t : in) l.mAppend(t);
  l.mSort(taggedNotSmaller);
  std::vector<int> tags;
  for (auto* n = l.mHead; n; n = n->mNext) tags.push_back(n->mItem.tag);
  EXPECT_EQ(tags, (std::vector<int>{1, 3, 0, 2}));

  GenList<Tagged, GenForm::Value> s;
  for (auto& t : in) s.mInsertSorted(&t, taggedNotSmaller);
  tags.clear();
  for (auto* n = s.mHead; n; n = n->mNext) tags.push_back(n->mItem.tag);
  EXPECT_EQ(tags, (std::vector<int>{1, 3, 0, 2}));
}

TEST(GenList, RemoveIfAndRemoveAllIf) {
  struct {
    const char* name;
    std::vector<int> in;
    bool all;
    IntList::MatchFn match;
    int arg;
    // The result says whether anything was removed, not how many: the row that removes three nodes
    // still expects 1.
    int result;
    std::vector<int> out;
  } cases[] = {
      {"first even", {1, 2, 3, 4}, false, isEven, 0, 1, {1, 3, 4}},
      {"all even", {1, 2, 3, 4}, true, isEven, 0, 1, {1, 3}},
      {"head", {7, 8}, false, equalsArg, 7, 1, {8}},
      {"tail", {7, 8}, false, equalsArg, 8, 1, {7}},
      {"only node", {7}, false, equalsArg, 7, 1, {}},
      {"none", {1, 3}, true, isEven, 0, 0, {1, 3}},
      {"every node", {2, 4, 6}, true, isEven, 0, 1, {}},
      {"empty", {}, false, isEven, 0, 0, {}},
  };
  for (auto& c : cases) {
    IntList l;
    for (int x : c.in) l.mAppend(x);
    int r = c.all ? l.mRemoveAllIf(c.arg, c.match) : l.mRemoveIf(c.arg, c.match);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(values(l), c.out) << c.name;
    expectSound(l);
    l.mAppend(100);
    EXPECT_EQ(values(l).back(), 100) << c.name;
  }
}

TEST(GenList, SpliceFrontAndBack) {
  struct {
    const char* name;
    std::initializer_list<int> mine;
    std::initializer_list<int> other;
    bool front;
    std::vector<int> out;
  } cases[] = {
      {"front into empty", {}, {1, 2}, true, {1, 2}},
      {"front", {3}, {1, 2}, true, {1, 2, 3}},
      {"back into empty", {}, {1, 2}, false, {1, 2}},
      {"back", {0}, {1, 2}, false, {0, 1, 2}},
      {"back of empty", {5}, {}, false, {5}},
      {"front of empty", {5}, {}, true, {5}},
  };
  for (auto& c : cases) {
    IntList l;
    for (int x : c.mine) l.mAppend(x);
    // The pointer dangles after the splice, even when the other list was empty, so nothing below
    // may use it.
    IntList* other = makeInts(c.other);  // freed by the splice
    if (c.front)
      l.mSpliceFront(other);
    else
      l.mSpliceBack(other);
    EXPECT_EQ(values(l), c.out) << c.name;
    expectSound(l);
    l.mAppend(9);
    EXPECT_EQ(values(l).back(), 9) << c.name;
    EXPECT_EQ(l.mCount, static_cast<int>(c.out.size()) + 1);
  }
  IntList l;
  l.mAppend(1);
  l.mSpliceFront(nullptr);
  l.mSpliceBack(nullptr);
  EXPECT_EQ(values(l), (std::vector<int>{1}));
}

class GenPtrList : public ::testing::Test {
 protected:
  void SetUp() override { Counted::sLive = 0; }
  // Runs after the test body's locals are destroyed, so elements deleted by a list's destructor
  // are already counted.
  void TearDown() override { EXPECT_EQ(Counted::sLive, 0); }
};

TEST_F(GenPtrList, OwnershipOfClearAndClearNodes) {
  Counted* kept[3];
  {
    PtrList l;
    for (int i = 0; i < 3; ++i) {
      kept[i] = new Counted(i);
      l.mAppend(kept[i]);
    }
    Counted* out = nullptr;
    l.mGetAt(&out, 1);
    EXPECT_EQ(out, kept[1]);  // the stored pointer itself
    // Frees the nodes but not the elements, so kept still holds the only pointers to three live
    // objects.
    l.mClearNodes();
    EXPECT_EQ(Counted::sLive, 3);
    expectSound(l);
    // The pointer form also accepts the address of a pointer. Here that is the loop variable, so
    // the list must store the pointer's value, not its address.
    for (auto* c : kept) l.mAppend(&c);
    l.mClear();
    EXPECT_EQ(Counted::sLive, 0);
    l.mAppend(new Counted(5));
    l.mPrepend(new Counted(4));
    EXPECT_EQ(values(l), (std::vector<int>{4, 5}));
  }  // the destructor deletes the elements
  EXPECT_EQ(Counted::sLive, 0);
}

TEST_F(GenPtrList, PopFrontLeavesTheElement) {
  PtrList l;
  l.mAppend(new Counted(1));
  Counted* out = nullptr;
  ASSERT_EQ(l.mPopFront(&out), 1);
  // Unlike mRemoveAt, popping does not delete the element; the caller receives the pointer and
  // must delete it.
  EXPECT_EQ(Counted::sLive, 1);
  EXPECT_EQ(out->v, 1);
  delete out;
}

TEST_F(GenPtrList, RemoveAllAndDeleteAll) {
  PtrList l;
  Counted* a = new Counted(1);
  Counted* b = new Counted(2);
  l.mAppend(a);
  l.mAppend(b);
  l.mAppend(a);
  // The cast selects the overload taking an element pointer, since a bare nullptr would also fit
  // the one taking a pointer's address.
  EXPECT_EQ(l.mRemoveAll(static_cast<Counted*>(nullptr)), 0);
  Counted stranger(9);
  EXPECT_EQ(l.mRemoveAll(&stranger), 0);
  EXPECT_EQ(l.mCount, 3);
  // The value may point into a node that is removed.
  EXPECT_EQ(l.mRemoveAll(&l.mHead->mItem), 1);
  EXPECT_EQ(values(l), (std::vector<int>{2}));
  // The three are a, b and the local stranger: removal unlinked both nodes holding a without
  // deleting it.
  EXPECT_EQ(Counted::sLive, 3);
  expectSound(l);

  l.mAppend(a);
  l.mPrepend(a);
  // The list is now a, b, a. Deleting per node would free a twice, so the element has to be
  // deleted once while both nodes go.
  EXPECT_EQ(l.mDeleteAll(a), 1);  // deletes a once, though stored twice
  EXPECT_EQ(Counted::sLive, 2);
  EXPECT_EQ(values(l), (std::vector<int>{2}));
  EXPECT_EQ(l.mRemoveAll(b), 1);  // every node equal: empties the list
  expectSound(l);
  EXPECT_EQ(l.mCount, 0);
  delete b;
}

TEST_F(GenPtrList, RemoveAt) {
  struct {
    const char* name;
    int n;
    int index;
    int result;
    std::vector<int> out;
  } cases[] = {
      {"only node", 1, 0, 1, {}},  {"head", 3, 0, 1, {1, 2}}, {"middle", 3, 1, 1, {0, 2}},
      {"tail", 3, 2, 1, {0, 1}},   {"past end", 3, 3, 0, {0, 1, 2}},
      {"negative", 3, -1, 0, {0, 1, 2}}, {"empty", 0, 0, 0, {}},
  };
  for (auto& c : cases) {
    PtrList l;
    for (int i = 0; i < c.n; ++i) l.mAppend(new Counted(i));
    EXPECT_EQ(l.mRemoveAt(c.index), c.result) << c.name;
    EXPECT_EQ(values(l), c.out) << c.name;
    // The live count equals the remaining length, which shows that a successful mRemoveAt deletes
    // the element along with its node.
    EXPECT_EQ(Counted::sLive, static_cast<int>(c.out.size())) << c.name;
    expectSound(l);
    l.mAppend(new Counted(7));  // removing the tail moved it to the predecessor
    EXPECT_EQ(values(l).back(), 7) << c.name;
  }
}

TEST_F(GenPtrList, SortAndSplice) {
  PtrList l;
  for (int v : {3, 1, 2}) l.mAppend(new Counted(v));
  l.mSort([](Counted* a, Counted* b) { return a->v >= b->v ? 1 : 0; });
  EXPECT_EQ(values(l), (std::vector<int>{1, 2, 3}));
  auto* other = new PtrList;
  other->mAppend(new Counted(0));
  // The nodes move over and the emptied list object is freed; its elements must survive, since l
  // now owns them and deletes them at the end.
  l.mSpliceFront(other);
  EXPECT_EQ(values(l), (std::vector<int>{0, 1, 2, 3}));
  expectSound(l);
}

}  // namespace

/*
 * Checks an id allocator over int values that can stay fixed or grow. Ids start at a given minimum
 * and map to a zero-based index by subtracting it; free ids are handed out in a cycle, and a full
 * table either refuses or adds entries. The hooks at the top count created entries and log growth
 * in globals, so a test that reads them clears them first. Refusals are checked by result and by
 * the text in genErrBuff.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "containers/GenUId.h"

namespace {

using IdMap = GenUId<int>;

std::vector<int32_t> gGrow;
void onGrow(IdMap*, int32_t before) { gGrow.push_back(before); }
int gCreated = 0;
// Marks each new entry with a value derived from its index, so id 3 in a table starting at 1 has
// index 2 and carries 102.
void onCreate(IdMap::Entry* e, IdMap*) {
  gCreated++;
  e->mExtra = 100 + e->mIndex;
}

std::string err() { return genErrBuff; }

// Takes the next free id with the value 0 and gives -1 on failure, which is unambiguous as the
// tables used with it start at 1.
int nextId(IdMap& m) {
  int32_t id = -1;
  int v = 0;
  return m.mSet(&id, &v) ? id : -1;
}

TEST(GenUId, IdsAreHandedOutCyclically) {
  IdMap m(1, 4, "t", 0);
  ASSERT_EQ(m.mIsValid(), 1u);
  EXPECT_STREQ(m.mGetName(), "t");
  EXPECT_EQ(nextId(m), 1);
  EXPECT_EQ(nextId(m), 2);
  EXPECT_EQ(nextId(m), 3);
  // Id 1 is free again, but the search goes on from 3, so 4 comes first and 1 only after the wrap.
  ASSERT_EQ(m.mReset(1), 1);
  EXPECT_EQ(nextId(m), 4);
  EXPECT_EQ(nextId(m), 1);
  EXPECT_EQ(m.mGetHoldBucket(), 4);

  IdMap peek(1, 4);
  int32_t a = 0, b = 0;
  // mGetNextEntryId moves the search position without taking an id, which is why two calls differ
  // while the hold count stays 0.
  ASSERT_EQ(peek.mGetNextEntryId(&a), 1);
  ASSERT_EQ(peek.mGetNextEntryId(&b), 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(peek.mGetHoldBucket(), 0);
}

TEST(GenUId, ConstructionDefaults) {
  struct Case {
    int32_t count, grow;
    // A count of 0 becomes 128 and a negative grow number becomes the count, while a grow number
    // of 0 is kept. The highest id of the first row is 10 + 128 - 1 = 137.
    uint32_t wantCount;
    int32_t wantGrow;
  } cases[] = {{0, 5, 128, 5}, {6, -1, 6, 6}, {3, 0, 3, 0}};
  for (const Case& c : cases) {
    IdMap m(10, c.count, nullptr, c.grow);
    EXPECT_EQ(m.mGetMaxBucketNum(), c.wantCount);
    EXPECT_EQ(m.mGetGrowNum(), c.wantGrow);
    EXPECT_EQ(m.mGetMaxId(), 10 + static_cast<int32_t>(c.wantCount) - 1);
    EXPECT_STREQ(m.mGetName(), "");
  }
  IdMap bad(1, -3);
  EXPECT_EQ(bad.mIsValid(), 0u);
  int32_t id = 0;
  EXPECT_EQ(bad.mGetNextEntryId(&id), 0);
}

TEST(GenUId, FullAllocatorFailsOrGrows) {
  IdMap fixed(1, 2, nullptr, 0);
  nextId(fixed);
  nextId(fixed);
  EXPECT_EQ(nextId(fixed), -1);
  EXPECT_EQ(err(), "Max Hold Num Over (2)/(2)");

  gGrow.clear();
  gCreated = 0;
  IdMap grow(1, 2, nullptr, 2, onCreate, nullptr, onGrow);
  EXPECT_EQ(gCreated, 2);
  nextId(grow);
  nextId(grow);
  int32_t id = 0;
  int v = 9;
  intptr_t extra = 0;
  // Both ids are taken, so this call grows the table from 2 to 4 entries. onGrow receives the old
  // count 2, and onCreate runs for the two new entries only.
  int* ele = grow.mSet(&id, &v, &extra);
  ASSERT_NE(ele, nullptr);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(extra, 102);
  EXPECT_EQ(gGrow, std::vector<int32_t>{2});
  EXPECT_EQ(gCreated, 4);
  EXPECT_EQ(grow.mGetMaxBucketNum(), 4u);
  EXPECT_EQ(grow.mGetMaxId(), 4);
}

TEST(GenUId, AddressesSurviveGrowth) {
  IdMap m(1, 1, nullptr, 1);
  int32_t id = 0;
  int v = 5;
  int* first = m.mSet(&id, &v);
  // With one entry and a grow number of 1, each of these 20 calls has to grow the table; the
  // pointer to id 1 must survive that, since callers may hold on to it.
  for (int i = 0; i < 20; i++) nextId(m);
  int* again = nullptr;
  ASSERT_EQ(m.mFind(1, &again), 1);
  EXPECT_EQ(again, first);
  EXPECT_EQ(*again, 5);
}

TEST(GenUId, FailureTexts) {
  IdMap m(1, 4, nullptr, 0);
  int v = 1;
  int* out = nullptr;
  IdMap::Entry* entry = nullptr;
  int32_t id = 0;
  // Only id 2, index 1, is in use. The rows below rely on this, and on a grow number of 0 that
  // keeps large ids out of range.
  ASSERT_NE(m.mSet(2, &v), nullptr);
  struct Case {
    const char* text;
    // The number in a text is an index or an id depending on the call: mSet(5) reports 5 - 1 = 4,
    // while mReset(5) reports 5. In rows that call mFindEntry first, a failed lookup would also
    // give false, and the text tells the two apart.
    std::function<bool()> op;
  } cases[] = {
      {"Invalid NULL input for GenUId::mGetNextEntryId()", [&] { return m.mGetNextEntryId(nullptr) == 1; }},
      {"Invalid NULL Input for GenUId::mSet()", [&] { return m.mSet(&id, nullptr) != nullptr; }},
      {"Invalid NULL Input for GenUId::mSet()", [&] { return m.mSet(static_cast<int32_t*>(nullptr), &v) != nullptr; }},
      {"Invalid NULL Input for GenUId::mPreSet()", [&] { return m.mPreSet(&id, nullptr) == 1; }},
      {"Out of Range uid(4)", [&] { return m.mSet(5, &v) != nullptr; }},
      {"too small uid(0)/min(1)", [&] { return m.mSet(0, &v) != nullptr; }},
      {"mEntry[2] is Already used", [&] { return m.mSet(2, &v) != nullptr; }},
      {"Invalid NULL Input for GenUId::mPreISet()", [&] { return m.mPreISet(1, nullptr) == 1; }},
      {"Out of Range uid(9), max(4) min(1)", [&] { return m.mPreISet(9, &out) == 1; }},
      {"Out of Range uid(-1)", [&] { return m.mPreISet(0, &out) == 1; }},
      {"Out of Range uid(-6)", [&] { return m.mPreISet(-5, &out) == 1; }},
      {"Already Used uid(2)", [&] { return m.mPreISet(2, &out) == 1; }},
      {"Invalid NULL Input for GenUId::mISet()", [&] { return m.mISet(1, nullptr) == 1; }},
      {"Invalid NULL Input for GenUId::mModify()", [&] { return m.mModify(2, nullptr) == 1; }},
      {"too small uid(-3)/min(1)", [&] { return m.mModify(-3, &v) == 1; }},
      {"Not Used", [&] { return m.mModify(3, &v) == 1; }},
      {"Out of Range uid(5)", [&] { return m.mReset(5) == 1; }},
      {"Out of Range uid(0)", [&] { return m.mReset(0) == 1; }},
      {"Not Used", [&] { return m.mReset(3) == 1; }},
      {"Invalid NULL Input for GenUId::mFind()", [&] { return m.mFind(2, nullptr) == 1; }},
      {"Out of Range uid(7)/(1,4)", [&] { return m.mFind(7, &out) == 1; }},
      {"entry(3) is Not Used", [&] { return m.mFind(3, &out) == 1; }},
      {"Invalid NULL Input for GenUId::mFindEntry()", [&] { return m.mFindEntry(0, nullptr) == 1; }},
      {"Out of Range uid(4)", [&] { return m.mFindEntry(4, &entry) == 1; }},
      {"Out of Range uid(-1)", [&] { return m.mFindEntry(-1, &entry) == 1; }},
      {"Out of Range uid(8)", [&] { return m.mIsUsed(8) == 1; }},
      {"negative growNum(-2)", [&] { return m.mSetGrowNum(-2) == 1; }},
      {"negative cursor(-1)", [&] { return m.mSetCursor(-1) == 1; }},
      {"Invalid NULL Input for name2(GenUId,Entry)::mSet()", [&] { return m.mFindEntry(0, &entry) && entry->mSet(nullptr); }},
      {"Already Used", [&] { return m.mFindEntry(1, &entry) && entry->mSet(&v); }},
      {"Invalid NULL Input for name2(GenUId,Entry)::mModify()", [&] { return m.mFindEntry(1, &entry) && entry->mModify(nullptr); }},
      {"Not Used", [&] { return m.mFindEntry(0, &entry) && entry->mReset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    genErrClear();
    EXPECT_FALSE(c.op());
    EXPECT_EQ(err(), c.text);
  }
  EXPECT_EQ(m.mGetHoldBucket(), 1);
  EXPECT_EQ(m.mGetGrowNum(), 0);
  EXPECT_EQ(m.mGetMaxBucketNum(), 4u);
}

TEST(GenUId, GivenIdTakesAndForce) {
  IdMap m(1, 4, nullptr, 3);
  int v = 7, w = 8;
  int* out = nullptr;
  ASSERT_EQ(m.mISet(2, &v), 1);
  // The last argument forces the value over one in use, so the hold count stays at 1.
  ASSERT_EQ(m.mISet(2, &w, nullptr, nullptr, 1), 1);
  EXPECT_EQ(m.mGetHoldBucket(), 1);
  ASSERT_EQ(m.mFind(2, &out), 1);
  EXPECT_EQ(*out, 8);
  // Above the range with growth allowed: one growth, no notification.
  ASSERT_EQ(m.mPreISet(6, &out), 1);
  EXPECT_EQ(m.mGetMaxId(), 7);
  EXPECT_EQ(m.mPreISet(20, &out), 0);
  EXPECT_EQ(err(), "Out of Range uid(19)");
  // Id 20 caused one growth from 7 to 10, which was not enough; the call fails but the growth
  // stays.
  EXPECT_EQ(m.mGetMaxId(), 10);
  ASSERT_EQ(m.mModify(6, &v), 1);
  // out still points at the value of id 6, as the refused mPreISet did not change it.
  EXPECT_EQ(*out, 7);
  EXPECT_EQ(m.mIsUsed(6), 1u);
  EXPECT_EQ(m.mIsUsed(5), 0u);
}

TEST(GenUId, WalkAndClear) {
  IdMap m(5, 6, nullptr, 0);
  int v = 0;
  for (int32_t id : {9, 6, 7}) {
    v = id * 10;
    ASSERT_NE(m.mSet(id, &v), nullptr);
  }
  ASSERT_EQ(m.mRewind(), 1);
  std::vector<int32_t> ids;
  int* ele = nullptr;
  int32_t id = 0;
  IdMap::Entry* entry = nullptr;
  while (m.mNext(&ele, &id, &entry)) {
    ids.push_back(id);
    EXPECT_EQ(*ele, id * 10);
    EXPECT_EQ(entry->mIndex, id - 5);
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{6, 7, 9}));
  EXPECT_EQ(m.mNext(&ele, &id), 0);
  EXPECT_EQ(m.mNext(&ele, nullptr), 0);
  ASSERT_EQ(m.mClear(), 1);
  EXPECT_EQ(m.mGetHoldBucket(), 0);
  for (int32_t i = 5; i <= 10; i++) EXPECT_EQ(m.mIsUsed(i), 0u);
  m.mRewind();
  EXPECT_EQ(m.mNext(&ele, &id), 0);
}

TEST(GenUId, LimitEntriesHandsOutOnlyTheFirstIds) {
  gGrow.clear();
  IdMap m(1, 8, nullptr, 2, nullptr, nullptr, onGrow);
  ASSERT_EQ(m.mLimitEntries(3), 1);
  EXPECT_EQ(m.mGetMaxBucketNum(), 3u);
  EXPECT_EQ(m.mGetMaxId(), 3);
  EXPECT_EQ(m.mGetLastBucket(), 2);
  EXPECT_EQ(nextId(m), 1);
  EXPECT_EQ(nextId(m), 2);
  EXPECT_EQ(nextId(m), 3);
  EXPECT_EQ(m.mIsUsed(4), 0u);
  EXPECT_EQ(err(), "Out of Range uid(4)");
  // Growth continues above the new highest id.
  EXPECT_EQ(nextId(m), 4);
  // Growth starts from the lowered count: onGrow gets 3, and two more entries make 5.
  EXPECT_EQ(gGrow, std::vector<int32_t>{3});
  EXPECT_EQ(m.mGetMaxId(), 5);
  EXPECT_EQ(nextId(m), 5);
  // Lowering below an id in use, to zero or above the count is refused.
  EXPECT_EQ(m.mLimitEntries(4), 0);
  EXPECT_EQ(err(), "mLimitEntries(4) uid(5) in use");
  EXPECT_EQ(m.mLimitEntries(0), 0);
  EXPECT_EQ(m.mLimitEntries(6), 0);
  EXPECT_EQ(err(), "mLimitEntries(6) out of (1,5)");
  EXPECT_EQ(m.mGetMaxBucketNum(), 5u);

  // A walk cursor beyond the new count is pulled back.
  IdMap w(1, 8, nullptr, 0);
  w.mSetCursor(7);
  ASSERT_EQ(w.mLimitEntries(2), 1);
  // 2 is the new count and so the end position; a cursor left at 7 would lie outside the table.
  EXPECT_EQ(w.mGetCursor(), 2);
  int* ele = nullptr;
  int32_t id = 0;
  EXPECT_EQ(w.mNext(&ele, &id), 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "containers/GenArray.h"

namespace {

struct Rec {
  int a;
  int b;
};

struct DefaultRec {
  int v = 77;
};

std::vector<uint32_t> gGrowCalls;
void onGrow(GenArray<Rec>*, uint32_t before) { gGrowCalls.push_back(before); }

int gCreated = 0;
void onCreate(GenArray<Rec>::Slot* slot, void* user) {
  gCreated++;
  slot->extra = reinterpret_cast<intptr_t>(user);
}

std::string err() { return genErrBuff; }

TEST(GenArray, FirstFreeTakesGrowAndKeepAddresses) {
  gGrowCalls.clear();
  GenArray<Rec> arr(3, 2, nullptr, nullptr, onGrow);
  ASSERT_EQ(arr.mIsValid(), 1u);
  Rec r{1, 2};
  uint32_t idx = 99;
  Rec* first = arr.mSet(&r, nullptr, &idx);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(idx, 0u);
  for (uint32_t want : {1u, 2u}) {
    ASSERT_NE(arr.mSet(&r, nullptr, &idx), nullptr);
    EXPECT_EQ(idx, want);
  }
  Rec* fourth = arr.mSet(&r, nullptr, &idx);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(idx, 3u);
  EXPECT_EQ(arr.mGetMaxEleNum(), 5u);
  ASSERT_EQ(gGrowCalls, std::vector<uint32_t>{3});
  Rec* again = nullptr;
  ASSERT_EQ(arr.mFind(0, &again), 1);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->a, 1);
  EXPECT_EQ(arr.mGetHoldNum(), 4);
}

TEST(GenArray, FullWithoutGrowthFailsUnchanged) {
  GenArray<Rec> arr(3, 0);
  Rec r{};
  for (int i = 0; i < 3; i++) ASSERT_NE(arr.mSet(&r), nullptr);
  EXPECT_EQ(arr.mSet(&r), nullptr);
  EXPECT_EQ(err(), "mMinEmptyId(3)==mMaxEleNum(3) but mGrowNum(0)");
  EXPECT_EQ(arr.mPreSet(), nullptr);
  EXPECT_EQ(arr.mGetMaxEleNum(), 3u);
  EXPECT_EQ(arr.mGetHoldNum(), 3);
}

TEST(GenArray, ReleasedSlotIsTakenFirstThenMinEmptyIsSize) {
  GenArray<Rec> arr(3, 0);
  Rec r{};
  for (int i = 0; i < 3; i++) arr.mSet(&r);
  ASSERT_EQ(arr.mReset(1u), 1);
  EXPECT_EQ(arr.mGetMinEmptyId(), 1u);
  uint32_t idx = 0;
  ASSERT_NE(arr.mPreSet(&idx), nullptr);
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(arr.mGetMinEmptyId(), 3u);
}

TEST(GenArray, TakeByIndexBeyondEnd) {
  struct Case {
    uint32_t grow;
    int force;
    bool ok;
    uint32_t sizeAfter;
    const char* text;
  } cases[] = {
      {2, 0, true, 8, ""},
      {0, 0, false, 3, "Out of Range (7)/(0,3,3)"},
      {0, 1, true, 8, ""},
      {10, 0, true, 13, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grow * 10 + c.force);
    gGrowCalls.clear();
    GenArray<Rec> arr(3, c.grow, nullptr, nullptr, onGrow);
    genErrClear();
    Rec* e = arr.mPreISet(7, nullptr, c.force);
    EXPECT_EQ(e != nullptr, c.ok);
    EXPECT_EQ(arr.mGetMaxEleNum(), c.sizeAfter);
    EXPECT_EQ(err(), c.text);
    if (c.ok) {
      EXPECT_EQ(gGrowCalls, std::vector<uint32_t>{3});
      EXPECT_EQ(arr.mIsUsed(7), 1u);
      EXPECT_EQ(arr.mGetScanEnd(), 8u);
      EXPECT_EQ(arr.mGetMinEmptyId(), 0u);
    }
  }
}

TEST(GenArray, TakeAtMinEmptyWithFullTailMovesMinEmptyToSize) {
  GenArray<Rec> arr(3, 0);
  Rec r{};
  ASSERT_NE(arr.mISet(&r, 1), nullptr);
  ASSERT_NE(arr.mISet(&r, 2), nullptr);
  EXPECT_EQ(arr.mGetMinEmptyId(), 0u);
  ASSERT_NE(arr.mPreISet(0), nullptr);
  EXPECT_EQ(arr.mGetMinEmptyId(), 3u);
  EXPECT_EQ(arr.mSet(&r), nullptr);  // full: does not hand out a used slot
}

TEST(GenArray, ForcedSetOverwritesUsedSlotKeepingHoldCount) {
  GenArray<Rec> arr(3, 0);
  Rec r1{1, 1}, r2{2, 2};
  ASSERT_NE(arr.mISet(&r1, 1), nullptr);
  EXPECT_EQ(arr.mISet(&r2, 1), nullptr);
  EXPECT_EQ(err(), "Already Used idx(1)");
  Rec* e = arr.mISet(&r2, 1, nullptr, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->a, 2);
  EXPECT_EQ(arr.mGetHoldNum(), 1);
}

TEST(GenArray, ScanEndFollowsReleases) {
  for (uint32_t noShrink : {0u, 1u}) {
    SCOPED_TRACE(noShrink);
    GenArray<Rec> arr(6, 0, nullptr, nullptr, nullptr, noShrink);
    Rec r{};
    arr.mISet(&r, 1);
    arr.mISet(&r, 4);
    EXPECT_EQ(arr.mGetScanEnd(), 5u);
    ASSERT_EQ(arr.mReset(4u), 1);
    EXPECT_EQ(arr.mGetScanEnd(), noShrink ? 5u : 2u);
    ASSERT_EQ(arr.mReset(1u), 1);
    EXPECT_EQ(arr.mGetScanEnd(), noShrink ? 5u : 2u);  // nothing used: stays
    EXPECT_EQ(arr.mGetHoldNum(), 0);
  }
}

TEST(GenArray, FailureTexts) {
  GenArray<Rec> arr(3, 0);
  Rec r{};
  Rec* out = nullptr;
  arr.mISet(&r, 0);
  struct Case {
    const char* text;
    std::function<bool()> op;
  } cases[] = {
      {"Invalid NULL base ptr", [&] { return arr.mSet(nullptr) != nullptr; }},
      {"Invalid NULL base ptr", [&] { return arr.mISet(nullptr, 0) != nullptr; }},
      {"Invalid NULL Input for GenArray::mFind()", [&] { return arr.mFind(0, nullptr) == 1; }},
      {"Too big idx (3)/(3)", [&] { return arr.mFind(3, &out) == 1; }},
      {"mArray[2] is not used", [&] { return arr.mFind(2, &out) == 1; }},
      {"Out of range idx(5)/(3)", [&] { return arr.mReset(5u) == 1; }},
      {"mArray[1] is not used", [&] { return arr.mReset(1u) == 1; }},
      {"cannot find obj for base", [&] { return arr.mReset(&r) == 1; }},
      {"<GenArray::mGrow> negative growNum(-2)", [&] { return arr.mGrow(-2) == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    genErrClear();
    EXPECT_FALSE(c.op());
    EXPECT_EQ(err(), c.text);
  }
  genErrSet("keep");
  EXPECT_EQ(arr.mReset(static_cast<const Rec*>(nullptr)), 0);
  EXPECT_EQ(err(), "keep");
  EXPECT_EQ(arr.mGetMaxEleNum(), 3u);
  EXPECT_EQ(arr.mGetHoldNum(), 1);
}

TEST(GenArray, ResetByElementAndClear) {
  GenArray<Rec> arr(4, 0);
  Rec r{};
  Rec* a = arr.mSet(&r);
  Rec* b = arr.mSet(&r);
  arr.mSet(&r);
  ASSERT_EQ(arr.mReset(b), 1);
  EXPECT_EQ(arr.mIsUsed(1), 0u);
  EXPECT_EQ(arr.mReset(b), 0);  // already free
  arr.mClear();
  EXPECT_EQ(arr.mGetHoldNum(), 0);
  EXPECT_EQ(arr.mGetMinEmptyId(), 0u);
  EXPECT_EQ(arr.mGetScanEnd(), 1u);
  EXPECT_EQ(arr.mPreSet(), a);
}

TEST(GenArray, PrintStopsBefore1020Characters) {
  GenArray<Rec> arr(200, 0);
  Rec r{};
  for (int i = 0; i < 200; i++) arr.mSet(&r);
  std::string text = arr.mPrint();
  EXPECT_LE(text.size(), 1020u);
  char item[64];
  std::snprintf(item, sizeof(item), "[%d,%p]", 0, static_cast<void*>(arr.mSlot(0) ? &arr.mSlot(0)->element : nullptr));
  EXPECT_EQ(text.rfind(item, 0), 0u);
  // The next item would not have fitted.
  size_t items = std::count(text.begin(), text.end(), '[');
  ASSERT_LT(items, 200u);
  std::snprintf(item, sizeof(item), "[%d,%p]", static_cast<int>(items),
                static_cast<void*>(&arr.mSlot(static_cast<uint32_t>(items))->element));
  EXPECT_GT(text.size() + std::strlen(item), 1020u);

  GenArray<Rec> small(4, 0);
  small.mISet(&r, 2);
  std::snprintf(item, sizeof(item), "[2,%p]", static_cast<void*>(&small.mSlot(2)->element));
  EXPECT_EQ(std::string(small.mPrint()), item);
}

TEST(GenArray, NewSlotsZeroedGrownSlotsDefaultConstructedCreatorRuns) {
  GenArray<DefaultRec> d(2, 0);
  DefaultRec* e = nullptr;
  ASSERT_NE(e = d.mPreSet(), nullptr);
  EXPECT_EQ(e->v, 0);
  ASSERT_EQ(d.mGrow(2), 1);
  EXPECT_EQ(d.mSlot(3)->element.v, 77);
  EXPECT_EQ(d.mSlot(3)->used, 0u);

  gCreated = 0;
  int tag = 0;
  GenArray<Rec> arr(2, 3, onCreate, &tag);
  EXPECT_EQ(gCreated, 2);
  intptr_t extra = 0;
  ASSERT_NE(arr.mPreSet(nullptr, &extra), nullptr);
  EXPECT_EQ(extra, reinterpret_cast<intptr_t>(&tag));
  ASSERT_EQ(arr.mGrow(), 1);
  EXPECT_EQ(gCreated, 5);
  EXPECT_EQ(arr.mGetMaxEleNum(), 5u);
}

}  // namespace

#include <thread>

namespace {

TEST(GenErr, TextIsPerThreadAndAppendTruncates) {
  genErrSet("loop %d", 1);
  std::thread t([] { genErrSet("console"); });
  t.join();
  EXPECT_STREQ(genErrBuff, "loop 1");
  genErrAppend("+%s", "x");
  EXPECT_STREQ(genErrBuff, "loop 1+x");
  std::string big(2000, 'a');
  genErrAppend("%s", big.c_str());
  EXPECT_EQ(std::strlen(genErrBuff), kGenErrBuffLen - 1);
}

}  // namespace

#include "ResidentPages.h"
#include "containers/GenZeroMem.h"

namespace {

struct BigRec {
  int v = 5;
  char pad[60];
};

// A table sized for the largest case holds memory only for the slots
// written; slots added by growth behave as the first ones.
TEST(GenArray, LargeTableTakesMemoryOnlyForSlotsWritten) {
  const uint32_t n = 20000;
  GenArray<BigRec> arr(n, 3);
  ASSERT_EQ(arr.mIsValid(), 1u);
  auto* first = arr.mSlot(0);
  auto* last = arr.mSlot(n - 1);
  ASSERT_NE(first, nullptr);
  std::size_t span = reinterpret_cast<char*>(last + 1) - reinterpret_cast<char*>(first);
  // The pages are counted where the table is mapped; a sanitizer build takes
  // it from the heap (so that overruns are reported), whose pages stay
  // resident. The scripts/test-armhf build (no AddressSanitizer) counts them.
  const bool counted = kGenZeroMapsLargeBlocks;
  if (counted) { EXPECT_LE(gwResidentPages(first, span), 1u); }

  BigRec r{};
  r.v = 9;
  ASSERT_NE(arr.mSet(&r), nullptr);
  ASSERT_NE(arr.mISet(&r, n - 1), nullptr);
  if (counted) { EXPECT_LE(gwResidentPages(first, span), 4u); }
  EXPECT_EQ(arr.mSlot(1)->element.v, 0);  // zeroed like every first slot

  // Beyond the end: growth by the grow step, a default-constructed slot.
  uint32_t idx = 0;
  BigRec* grown = arr.mPreISet(n + 1);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(arr.mGetMaxEleNum(), n + 3);
  EXPECT_EQ(arr.mSlot(n)->element.v, 5);
  BigRec* found = nullptr;
  ASSERT_EQ(arr.mFind(n + 1, &found), 1);
  EXPECT_EQ(found, grown);
  ASSERT_EQ(arr.mFind(n - 1, &found), 1);
  EXPECT_EQ(found, &last->element);
  EXPECT_EQ(found->v, 9);
  EXPECT_EQ(arr.mReset(grown), 1);
  EXPECT_EQ(arr.mGetScanEnd(), n);
  EXPECT_EQ(arr.mReset(n - 1), 1);
  EXPECT_EQ(arr.mGetScanEnd(), 1u);
  ASSERT_NE(arr.mPreSet(&idx), nullptr);
  EXPECT_EQ(idx, 1u);
  arr.mClear();
  EXPECT_EQ(arr.mGetHoldNum(), 0);
  EXPECT_EQ(arr.mIsUsed(n + 1), 0u);
}

}  // namespace

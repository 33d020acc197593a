/*
 * Checks a fixed-size id table that lives in memory supplied by the caller. Each test sizes a
 * Block, constructs the table in it and calls mInitMutex, and then takes, changes, walks or
 * releases ids. Refused calls are checked by their result and by the text in genErrBuff, which is
 * shared, so a text has to be compared before another call can replace it.
 */
#include "containers/GenShmUId.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "containers/GenErr.h"

namespace {

struct Block {
  // The word count is rounded up: need / 8 + 1 words of 8 bytes hold at least need bytes, and
  // uint64_t storage aligns the table. need must stay declared before mem, because members are
  // initialised in declaration order. u points into mem, so a copied Block would still refer to
  // the first one's storage.
  explicit Block(uint32_t count) : need(GenShmUId::mGetShmSize(count)), mem(need / 8 + 1) {
    u = new (mem.data()) GenShmUId();
  }
  uint32_t need;
  std::vector<uint64_t> mem;
  GenShmUId* u;
};

int32_t preSet(GenShmUId* u) {
  int32_t uid = -1;
  int32_t* ele = nullptr;
  return u->mPreSet(&uid, &ele, nullptr) ? uid : -1;
}

}  // namespace

TEST(GenShmUId, InitSize) {
  Block b(3);
  // The header is rounded up to 4 bytes and 16 bytes follow for each id, 48 for three.
  EXPECT_EQ(b.need, ((sizeof(GenShmUId) + 3) & ~size_t(3)) + 16 * 3);
  EXPECT_EQ(b.u->mInitMutex(static_cast<int32_t>(b.need) - 1, 100, 3, 0, nullptr), 0);
  char want[64];
  std::snprintf(want, sizeof want, "too small assigned shm (%d)/(%d)", static_cast<int>(b.need),
                static_cast<int>(b.need) - 1);
  EXPECT_STREQ(genErrBuff, want);
  EXPECT_EQ(b.u->mEle, 0u);  // nothing carved
}

TEST(GenShmUId, RoundRobinIds) {
  Block b(3);
  GenShmUId* u = b.u;
  ASSERT_EQ(u->mInitMutex(static_cast<int32_t>(b.need), 100, 3, 0, nullptr), 1);
  EXPECT_EQ(u->mMaxId, 102);
  EXPECT_EQ(preSet(u), 100);
  EXPECT_EQ(preSet(u), 101);
  EXPECT_EQ(preSet(u), 102);
  EXPECT_EQ(preSet(u), -1);
  EXPECT_STREQ(genErrBuff, "Max Hold Num Over (3)/(3)");
  ASSERT_EQ(u->mReset(101), 1);
  EXPECT_EQ(preSet(u), 101);
  ASSERT_EQ(u->mReset(100), 1);
  ASSERT_EQ(u->mReset(102), 1);
  // The search goes on behind the last id handed out, 101, so 102 comes before 100 although 100
  // was released first.
  EXPECT_EQ(preSet(u), 102);
  EXPECT_EQ(preSet(u), 100);
  EXPECT_EQ(u->mHoldNum, 3u);
}

TEST(GenShmUId, SetByNextIdCountsOnce) {
  Block b(4);
  GenShmUId* u = b.u;
  ASSERT_EQ(u->mInitMutex(static_cast<int32_t>(b.need), 1, 4, 0, nullptr), 1);
  int32_t uid = 0, v = 9, extra = -1;
  int32_t* ele = u->mSet(&uid, &v, &extra);
  ASSERT_NE(ele, nullptr);
  EXPECT_EQ(uid, 1);
  EXPECT_EQ(*ele, 9);
  EXPECT_EQ(extra, 0);
  EXPECT_EQ(u->mHoldNum, 1u);
  // Every id can be taken: the count matches the ids in use.
  for (int i = 0; i < 3; ++i) ASSERT_NE(u->mSet(&uid, &v, nullptr), nullptr) << i;
  EXPECT_EQ(u->mHoldNum, 4u);
  EXPECT_EQ(u->mSet(&uid, &v, nullptr), nullptr);
  EXPECT_STREQ(genErrBuff, "Max Hold Num Over (4)/(4)");
  ASSERT_EQ(u->mClear(), 1);
  EXPECT_EQ(u->mHoldNum, 0u);
}

TEST(GenShmUId, GivenIdsAndTexts) {
  Block b(3);
  GenShmUId* u = b.u;
  ASSERT_EQ(u->mInitMutex(static_cast<int32_t>(b.need), 10, 3, 0, nullptr), 1);
  int32_t v = 4, w = 5;
  ASSERT_NE(u->mSet(11, &v, nullptr), nullptr);
  EXPECT_EQ(u->mSet(11, &v, nullptr), nullptr);
  EXPECT_STREQ(genErrBuff, "mEle[11] is Already used");
  EXPECT_EQ(u->mISet(11, &w, nullptr, 0), 0);
  EXPECT_STREQ(genErrBuff, "Already Used uid(11)");
  GenShmUIdEle* rec = nullptr;
  ASSERT_EQ(u->mISet(11, &w, &rec, 1), 1);  // forced: count unchanged
  EXPECT_EQ(rec->mEle, 5);
  EXPECT_EQ(u->mHoldNum, 1u);
  // mISet names the zero-based index, 13 - 10 = 3, while mFind, mIsUsed and mReset name the id
  // itself.
  EXPECT_EQ(u->mISet(13, &w, nullptr, 0), 0);
  EXPECT_STREQ(genErrBuff, "Out of Range uid(3)");
  EXPECT_EQ(u->mHoldNum, 1u);
  EXPECT_EQ(u->mModify(12, &w, nullptr), 0);
  EXPECT_STREQ(genErrBuff, "Not Used");
  EXPECT_EQ(u->mModify(11, nullptr, nullptr), 0);
  EXPECT_STREQ(genErrBuff, "Invalid NULL Input for GenShmUId::mModify()");
  ASSERT_EQ(u->mModify(11, &v, nullptr), 1);

  int32_t* ele = nullptr;
  ASSERT_EQ(u->mFind(11, &ele, nullptr), 1);
  EXPECT_EQ(*ele, 4);
  EXPECT_EQ(u->mFind(12, &ele, nullptr), 0);
  EXPECT_STREQ(genErrBuff, "ele(12) is Not Used");
  EXPECT_EQ(u->mFind(9, &ele, nullptr), 0);
  EXPECT_STREQ(genErrBuff, "Out of Range uid(9)/(10,12)");
  EXPECT_EQ(u->mIsUsed(11), 1);
  EXPECT_EQ(u->mIsUsed(13), 0);
  EXPECT_STREQ(genErrBuff, "Out of Range uid(13)");
  EXPECT_EQ(u->mReset(12), 0);
  EXPECT_STREQ(genErrBuff, "Not Used");
  EXPECT_EQ(u->mReset(99), 0);
  EXPECT_STREQ(genErrBuff, "Out of Range uid(99)");
  EXPECT_EQ(u->mFindEle(3, &rec), 0);
  EXPECT_STREQ(genErrBuff, "Out of Range uid(3)");

  int32_t* pre = nullptr;
  ASSERT_EQ(u->mPreISet(12, &pre, nullptr, 0), 1);
  // Id 12 is already taken here, yet the text names the null input, so that check comes before the
  // used check.
  EXPECT_EQ(u->mPreISet(12, nullptr, nullptr, 0), 0);
  EXPECT_STREQ(genErrBuff, "Invalid NULL Input for GenShmUId::mPreISet()");

  // Walk by index; the step stops at the end.
  u->mRewind();
  std::vector<int32_t> ids;
  int32_t uid = 0;
  while (u->mNext(&ele, &uid, nullptr)) ids.push_back(uid);
  EXPECT_EQ(ids, (std::vector<int32_t>{11, 12}));
  // An index equal to the count is the end position; index 2 is the last entry, held by id 12.
  u->mSetCursor(3);
  uint32_t idx = 0;
  EXPECT_EQ(u->mStep(&rec, &idx), 0);
  u->mSetCursor(2);
  EXPECT_EQ(u->mStep(&rec, &idx), 1);
  EXPECT_EQ(idx, 2u);
}

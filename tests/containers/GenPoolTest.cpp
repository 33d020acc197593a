/*
 * Tests a ring buffer that queues payloads and expires them by ticks. Sets append at the tail,
 * takes and expiries remove from the head, and each mHandleTtl call advances time by one tick. A
 * payload set into an empty pool starts a fresh time to live, while a later one is due as many
 * ticks after its predecessor as it was set after it, so expiry follows queue order. The fixture
 * logs callbacks with their tick through gRec, and most tests compare that log with ticks worked
 * out by hand. The last test looks at the memory the ring occupies.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "containers/GenPool.h"

namespace {

std::string err() { return genErrBuff; }
// Ring bytes taken by a payload without a second header.
uint32_t entry(uint32_t len) { return GenPool::sEntrySize(len, 0, false); }

// Records every first-callback run as "<first payload byte>@<tick>".
struct Recorder {
  std::vector<std::string> fired;
  // Counts the fixture's ticks, including those in which the pool is empty, so labels show
  // absolute time.
  int tick = 0;
  // Runs after the label is stored, so an expiry is logged before anything its hook does.
  std::function<void(void*, uint16_t, GenPool*)> extra;
};
// The pool takes a plain function pointer, which cannot capture the fixture, so record reaches the
// current recorder through this global. It is set only between SetUp and TearDown.
Recorder* gRec = nullptr;

void record(void* payload, uint16_t len, GenPool* pool) {
  char c = len > 0 ? *static_cast<char*>(payload) : '-';
  gRec->fired.push_back(std::string(1, c) + "@" + std::to_string(gRec->tick));
  if (gRec->extra) gRec->extra(payload, len, pool);
}

struct PoolTest : ::testing::Test {
  Recorder rec;
  void SetUp() override { gRec = &rec; }
  void TearDown() override { gRec = nullptr; }
  void ticks(GenPool& p, int n) {
    for (int i = 0; i < n; i++) {
      // Raised before the call so that callbacks are labelled with the tick they run in.
      rec.tick++;
      ASSERT_EQ(p.mHandleTtl(), 1) << err();
    }
  }
  // A ttl of 0 asks for the pool's default. The byte vector dies on return, so later reads depend
  // on the pool having its own copy.
  static int set(GenPool& p, char c, int32_t ttl = 0, int32_t* id = nullptr,
                 GenPool::TtlFn fn = record, uint32_t len = 1) {
    std::vector<char> b(len, c);
    return p.mSetPayload(b.data(), len, id, fn, ttl);
  }
  // The bytes are copied into a string at once, before later calls can reuse their place in the
  // ring. An empty result stands for a failed take as well as a zero-length payload.
  static std::string take(GenPool& p) {
    char* payload = nullptr;
    uint16_t len = 0;
    if (!p.mGetPayload(&payload, &len)) return "";
    return std::string(payload, len);
  }
};

TEST_F(PoolTest, ConstructionDefaultsAndNames) {
  // Zeros select the defaults, including 100 expiries per tick; -1 further down is kept and means
  // no limit.
  GenPool p(0, 0, 0, 0, 0, 0);
  ASSERT_EQ(p.mIsValid(), 1u);
  EXPECT_EQ(p.mGetQueueSize(), 100u);
  EXPECT_EQ(p.mGetDefaultTtl(), 10);
  EXPECT_EQ(p.mGetMaxExpiryPerTick(), 100);
  EXPECT_STREQ(p.mGetName(), "GenPool");
  EXPECT_EQ(p.mGetCurPCount(), 0);
  EXPECT_EQ(p.mGetLocalBufferLen(), GenPool::kMinLocalLen);
  GenPool named(64, 3, 0, 4, 1, -1, "tick");
  EXPECT_STREQ(named.mGetName(), "GenPool_tick");
  EXPECT_EQ(named.mGetMaxExpiryPerTick(), -1);
  ASSERT_NE(named.mGetIdMap(), nullptr);
  EXPECT_EQ(named.mGetIdMap()->mGetMaxBucketNum(), 4u);
  GenPool badIds(64, 0, 0, -2, 0, 0);
  // A failed id allocator makes the whole pool invalid, and such a pool refuses sets.
  EXPECT_EQ(badIds.mIsValid(), 0u);
  EXPECT_EQ(err(), "new GenID(1,-2) is Not Valid");
  EXPECT_EQ(set(badIds, 'a'), 0);
}

TEST_F(PoolTest, EntrySizesAreAlignedAndCounted) {
  struct Case {
    uint32_t len;
  } cases[] = {{0}, {1}, {5}, {8}, {9}, {4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    uint32_t e = entry(c.len);
    EXPECT_EQ(e % GenPool::kAlign, 0u);
    EXPECT_GE(e, GenPool::kHeaderLen + c.len);
    // Together with the two checks above, this makes the size the smallest multiple of kAlign that
    // holds header and payload.
    EXPECT_LT(e, GenPool::kHeaderLen + c.len + GenPool::kAlign);
    GenPool p(8192);
    ASSERT_EQ(set(p, 'x', 0, nullptr, nullptr, c.len), 1);
    EXPECT_EQ(p.mGetStats().cps, static_cast<int32_t>(e));
    EXPECT_EQ(p.mGetRemSpace(), 8192 - e);
  }
  EXPECT_EQ(GenPool::sEntrySize(5, 3, true), entry(5) + GenPool::kAlign);
}

TEST_F(PoolTest, FullPoolWrapsWritingOffTheTail) {
  const uint32_t e = entry(1);
  const uint32_t q = 2 * e + e / 2;  // room for two entries and half of one
  GenPool p(q);
  ASSERT_EQ(set(p, 'a'), 1);
  ASSERT_EQ(set(p, 'b'), 1);
  // Only half an entry is free at the tail and growth is off.
  EXPECT_EQ(set(p, 'c'), 0);
  EXPECT_EQ(err(), "Grow Flag is uFalse");
  EXPECT_EQ(take(p), "a");
  // With 'a' gone, one entry's room is free at the start and half of one at the tail. An entry is
  // not split, so 'd' goes to the start and the tail rest is written off as rbnu, leaving no
  // usable space.
  ASSERT_EQ(set(p, 'd'), 1);
  GenPoolStats s = p.mGetStats();
  EXPECT_EQ(s.rbnu, static_cast<int32_t>(q - 2 * e));
  EXPECT_EQ(s.rs, 0);
  EXPECT_EQ(s.pc, 2);
  char st[128];
  char want[128];
  std::snprintf(want, sizeof(want), "QS(%d) RS(0) RRS(0) LRS(0) RBNU(%d) PC(2) CPS(%d)", static_cast<int>(q),
                static_cast<int>(q - 2 * e), static_cast<int>(2 * e));
  EXPECT_STREQ(s.mFormat(st, sizeof(st)), want);
  // A walk passes from the wrap mark to the start of the buffer.
  ASSERT_EQ(p.mRewind(), 1);
  std::string order;
  char* payload = nullptr;
  uint16_t len = 0;
  char* entryAddr = nullptr;
  while (p.mNext(&payload, &len, nullptr, nullptr, &entryAddr)) {
    order += payload[0];
    EXPECT_EQ(payload, entryAddr + GenPool::kHeaderLen);
  }
  EXPECT_EQ(order, "bd");
  EXPECT_EQ(err(), "mCurPCount==0 || mLast = uTrue");
  EXPECT_EQ(p.mNext(&payload, &len), 0);
  // 'b' is the last entry before the wrap mark. Taking it gives the written-off tail back, so all
  // but the space of 'd' is free again.
  EXPECT_EQ(take(p), "b");
  EXPECT_EQ(p.mGetStats().rbnu, 0);
  EXPECT_EQ(p.mGetRemSpace(), q - e);
  EXPECT_EQ(take(p), "d");
  EXPECT_EQ(p.mGetRemSpace(), q);
  EXPECT_EQ(take(p), "");
  EXPECT_EQ(err(), "mCurPCount == 0");
}

TEST_F(PoolTest, TimeToLiveIsTheFirstPayloadsAndTicksWhileEmptyDoNotCount) {
  GenPool p(1024, 5);
  ticks(p, 3);  // empty: nothing counted
  ASSERT_EQ(set(p, 'A', 3), 1);
  ticks(p, 1);
  ASSERT_EQ(set(p, 'B', 7), 1);  // the 7 is ignored: B expires one tick after A
  ticks(p, 5);
  // A is set at tick 3 with 3 ticks to live and is due at 6. B follows one tick later, so it is
  // due at 7; its own 7 would have meant tick 11.
  EXPECT_EQ(rec.fired, (std::vector<std::string>{"A@6", "B@7"}));
  rec.fired.clear();
  ASSERT_EQ(set(p, 'C'), 1);  // empty again: the default
  ticks(p, 5);
  // C is set at tick 9 into an empty pool, and the default of 5 gives 14.
  EXPECT_EQ(rec.fired, (std::vector<std::string>{"C@14"}));
}

TEST_F(PoolTest, TakingTheHeadKeepsTheNextExpiryTick) {
  GenPool p(1024, 4);
  set(p, 'A');
  ticks(p, 2);
  set(p, 'B');  // due 2 ticks after A
  ticks(p, 1);
  // A had one tick left and B was due two ticks after it. The take must leave B with three, or B
  // would expire too early.
  EXPECT_EQ(take(p), "A");
  ticks(p, 2);
  EXPECT_TRUE(rec.fired.empty());
  ticks(p, 1);
  EXPECT_EQ(rec.fired, (std::vector<std::string>{"B@6"}));
}

TEST_F(PoolTest, ExpiryLimitPerTickAndCancelledPayloads) {
  struct Case {
    // A tick stops once the number of callbacks exceeds the limit, so 1 lets two run. 0 becomes
    // the default of 100 and -1 sets no limit.
    int32_t limit;
    bool cancelFirst;
    std::vector<std::string> want;
  } cases[] = {
      {1, false, {"a@2", "b@2", "c@3"}},
      {1, true, {"b@2", "c@2"}},  // the cancelled one neither calls nor counts
      {-1, false, {"a@2", "b@2", "c@2"}},
      {0, false, {"a@2", "b@2", "c@2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    rec.fired.clear();
    rec.tick = 0;
    GenPool p(1024, 2, 0, 4, 0, c.limit);
    int32_t id = 0;
    ASSERT_EQ(set(p, 'a', 0, &id), 1);
    EXPECT_EQ(id, 1);
    set(p, 'b');
    set(p, 'c');
    if (c.cancelFirst) {
      // Cancelling drops the callback only; the entry keeps its place and leaves when it is due.
      ASSERT_EQ(p.mCancelPayload(id), 1);
    }
    ticks(p, 3);
    EXPECT_EQ(rec.fired, c.want);
    EXPECT_EQ(p.mGetCurPCount(), 0);
    // Entries that expire give their ids back, with or without a callback.
    EXPECT_EQ(p.mGetIdMap()->mGetHoldBucket(), 0);
  }
}

TEST_F(PoolTest, CallbackSetsIntoTheSamePool) {
  GenPool p(256, 3, 0, 4, 4, -1);
  int rearms = 0;
  rec.extra = [&](void* payload, uint16_t len, GenPool* pool) {
    if (*static_cast<char*>(payload) == 'A' && rearms++ < 3) {
      ASSERT_EQ(pool->mSetPayload(payload, len, nullptr, record, 0), 1) << err();
    }
  };
  set(p, 'A');
  ticks(p, 1);
  set(p, 'B');
  ticks(p, 9);
  // At tick 3, B is still queued, set at 1 and due at 4, so the new A is due at 4 + 2 = 6. At tick
  // 6 the pool is empty and the default of 3 gives 9. The third re-arm would be due at 12, after
  // the last tick.
  EXPECT_EQ(rec.fired, (std::vector<std::string>{"A@3", "B@4", "A@6", "A@9"}));
}

TEST_F(PoolTest, LargeEntriesExpireWholeAndCallbacksMayEnlargeTheCopyBuffer) {
  GenPool p(256, 1, 4096, 2, 2, -1);
  std::vector<char> big(40000);
  // A repeating alphabet reveals bytes that were shifted or cut while copying.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  std::vector<char> huge(60000, 'z');
  int seen = 0;
  rec.extra = [&](void* payload, uint16_t len, GenPool* pool) {
    seen++;
    // The length tells the two payloads apart. Only the first sets another, so the callback runs
    // twice in all.
    if (len == big.size()) {
      // A bigger set from the callback: the copy being read stays valid.
      ASSERT_EQ(pool->mSetPayload(huge.data(), static_cast<uint32_t>(huge.size()), nullptr, record, 0), 1);
      EXPECT_EQ(0, std::memcmp(payload, big.data(), len));
      // The local copy buffer has grown during this callback, although the payload read just
      // before came from the earlier copy.
      EXPECT_GE(pool->mGetLocalBufferLen(), entry(60000));
    } else {
      EXPECT_EQ(len, huge.size());
      EXPECT_EQ(0, std::memcmp(payload, huge.data(), len));
    }
  };
  ASSERT_EQ(p.mSetPayload(big.data(), static_cast<uint32_t>(big.size()), nullptr, record, 0), 1);
  EXPECT_GE(p.mGetLocalBufferLen(), entry(40000));
  ticks(p, 2);
  EXPECT_EQ(seen, 2);
}

int gGrowCalls = 0;
std::vector<int32_t> gGrowSizes;
// Needs the user pointer to refer to an int before the pool can grow, since the callback adds to
// it without a check.
void onPoolGrow(GenPool* pool, int32_t before) {
  gGrowCalls++;
  gGrowSizes.push_back(before);
  *static_cast<int*>(pool->mGetUser()) += 1;
}

TEST_F(PoolTest, GrowthInOneSetReachesWhatTheEntryNeedsAndIdsFollowTheEntries) {
  gGrowCalls = 0;
  gGrowSizes.clear();
  int userWord = 0;
  GenPool p(128, 5, 64, 2, 2, 0, "g", 0, onPoolGrow);
  p.mSetUser(&userWord);
  int32_t ids[3] = {0, 0, 0};
  ASSERT_EQ(set(p, 'a', 0, &ids[0]), 1);
  ASSERT_EQ(set(p, 'b', 0, &ids[1]), 1);
  take(p);  // 'a' leaves: the next set finds no room
  ASSERT_EQ(set(p, 'c', 0, &ids[2], record, 300), 1) << err();
  // One growth, straight to what 'b' and the new entry need (more than
  // double the ring and far more than one grow step).
  ASSERT_GT(entry(1) + entry(300), 2 * 128u);
  // The value is the size before the growth, and a single element means the set grew the ring
  // once.
  EXPECT_EQ(gGrowSizes, std::vector<int32_t>{128});
  EXPECT_EQ(userWord, gGrowCalls);
  EXPECT_EQ(p.mGetQueueSize(), entry(1) + entry(300));
  char* payload = nullptr;
  uint16_t len = 0;
  // Growth may move entries, so ids must still lead to their payloads afterwards.
  ASSERT_EQ(p.mPeekPayload(&payload, &len, ids[1]), 1);
  EXPECT_EQ(std::string(payload, len), "b");
  ASSERT_EQ(p.mPeekPayload(&payload, &len, ids[2]), 1);
  EXPECT_EQ(len, 300);
  EXPECT_EQ(payload[299], 'c');
  // Id 0 peeks at the oldest payload without removing it.
  ASSERT_EQ(p.mPeekPayload(&payload, &len, 0), 1);
  EXPECT_EQ(std::string(payload, len), "b");
  EXPECT_EQ(p.mGetCurPCount(), 2);
  // An explicit growth adds one grow step and keeps every id on its payload.
  ASSERT_EQ(p.mGrowPool(), 1);
  EXPECT_EQ(p.mGetQueueSize(), entry(1) + entry(300) + 64);
  ASSERT_EQ(p.mCancelPayload(ids[2]), 1);
  // A cancelled payload can still be read by its id, as it stays queued until it expires or is
  // taken.
  ASSERT_EQ(p.mPeekPayload(&payload, &len, ids[2]), 1);
  EXPECT_EQ(len, 300);
}

TEST_F(PoolTest, SetGrowsToTheLargestOfStepDoubleAndNeedWithinTheMaximum) {
  // The ring grows to the largest candidate: 4096 + 16 loses to 2 * 4096 = 8192, while 4096 +
  // 10000 = 14096 beats it. In the last case doubling would pass the maximum, so the size is cut
  // to it.
  struct Case {
    const char* name;
    uint32_t queue, grow, len;
    uint32_t want;  // ring size after the one growth
  } cases[] = {
      {"double beats a small step", 4096, 16, 1000, 8192},
      {"a large step beats double", 4096, 10000, 1000, 4096 + 10000},
      {"doubling stops at the maximum", 40000000, 2048, GenPool::kMaxFieldLen, GenPool::kMaxQueueSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gGrowSizes.clear();
    GenPool p(c.queue, 1, c.grow, 0, 0, 0, nullptr, 0, onPoolGrow);
    int user = 0;
    p.mSetUser(&user);
    uint32_t n = 0;
    // Stops when the next entry no longer fits, so the set after the loop forces the one growth
    // under test.
    while (p.mGetRemSpace() >= entry(c.len)) {
      // A null payload with a length still takes up its space, so sizes can be tested without
      // building the bytes.
      ASSERT_EQ(p.mSetPayload(nullptr, c.len), 1);
      ++n;
    }
    ASSERT_EQ(p.mSetPayload(nullptr, c.len), 1) << err();
    EXPECT_EQ(gGrowSizes, std::vector<int32_t>{static_cast<int32_t>(c.queue)});
    EXPECT_EQ(p.mGetQueueSize(), c.want);
    EXPECT_EQ(p.mGetCurPCount(), static_cast<int32_t>(n + 1));
  }
}

TEST_F(PoolTest, GrowthBeyondTheMaximumSizeIsRefused) {
  // Only 1000 bytes lie between this size and the maximum, so neither the step of 2000 nor
  // doubling fits below it.
  const uint32_t q = GenPool::kMaxQueueSize - 1000;
  GenPool p(q, 1, 2000);
  ASSERT_EQ(p.mIsValid(), 1u);
  int n = 0;
  while (p.mSetPayload(nullptr, GenPool::kMaxFieldLen) == 1) n++;
  // The sets succeed for as many whole entries as the ring can hold, and the next one needs the
  // refused growth.
  EXPECT_EQ(n, static_cast<int>(q / entry(GenPool::kMaxFieldLen)));
  char want[128];
  std::snprintf(want, sizeof(want), "[GenPool::mSetPayload] Grow Fail QSize*2(%d)tlength(%d)",
                static_cast<int>(q * 2), static_cast<int>(entry(GenPool::kMaxFieldLen)));
  EXPECT_EQ(err(), want);
  EXPECT_EQ(p.mGetQueueSize(), q);
}

TEST_F(PoolTest, RefusedSetLeavesTheTickBookkeeping) {
  GenPool p(2 * entry(1), 3);
  set(p, 'A');
  ticks(p, 1);
  set(p, 'B');
  ticks(p, 1);
  // The refused set at tick 2 must not count as the latest set. C comes at the same tick, one
  // after B, and is due at 5; measured from the refused set it would share B's tick 4.
  EXPECT_EQ(set(p, 'x'), 0);  // full
  take(p);                    // A leaves; B keeps its tick (4)
  set(p, 'C');                // set one tick after B: due at 5
  ticks(p, 4);
  EXPECT_EQ(rec.fired, (std::vector<std::string>{"B@4", "C@5"}));
}

TEST_F(PoolTest, SecondHeaders) {
  // Static, so that the lambda needs no capture and can convert to a plain function pointer. It
  // outlives the test body, hence the clear.
  static std::vector<std::string> fired2;
  fired2.clear();
  GenPool::TtlFn2 fn2 = [](void* payload, uint16_t len, void* hdr2, uint16_t hdr2Len, GenPool*) {
    fired2.push_back(std::string(static_cast<char*>(payload), len) + "/" +
                     std::string(static_cast<char*>(hdr2), hdr2Len));
  };
  // The last argument allows second headers of up to 8 bytes.
  GenPool p(1024, 1, 0, 0, 0, 0, nullptr, 8);
  ASSERT_EQ(p.mSetPayload("pay", "hd", 3, 2, nullptr, fn2, 0), 1);
  EXPECT_EQ(p.mGetStats().cps, static_cast<int32_t>(GenPool::sEntrySize(3, 2, true)));
  // Nine bytes are one too many, and the set fails as a whole: the expiries below show no trace of
  // it.
  EXPECT_EQ(p.mSetPayload("pay", "123456789", 3, 9, nullptr, fn2, 0), 0);
  EXPECT_EQ(err(), "Header length[9] exceed max header length[8]");
  p.mSetDefaultTtlFn2(fn2);
  // Given no callback of its own, this set uses the default registered just before.
  ASSERT_EQ(p.mSetPayload("q", "h", 1, 1), 1);
  char* payload = nullptr;
  char* hdr2 = nullptr;
  uint16_t len = 0, hdr2Len = 0;
  ASSERT_EQ(p.mPeekPayload(&payload, &len, 0, &hdr2, &hdr2Len), 1);
  EXPECT_EQ(std::string(hdr2, hdr2Len), "hd");
  ticks(p, 1);
  EXPECT_EQ(fired2, (std::vector<std::string>{"pay/hd", "q/h"}));
  ASSERT_EQ(p.mSetPayload("r", "zz", 1, 2), 1);
  // Cleared so that the next check sees what mGetPayload returns rather than the earlier peek.
  hdr2 = nullptr;
  ASSERT_EQ(p.mGetPayload(&payload, &len, &hdr2, &hdr2Len), 1);
  EXPECT_EQ(std::string(hdr2, hdr2Len), "zz");

  // A pool without second headers ignores them.
  GenPool plain(1024, 1);
  ASSERT_EQ(plain.mSetPayload("p", "h", 1, 1, nullptr, fn2, 0), 1);
  // The header takes no space either; the entry is as large as one set without it.
  EXPECT_EQ(plain.mGetStats().cps, static_cast<int32_t>(entry(1)));
  hdr2 = nullptr;
  ASSERT_EQ(plain.mGetPayload(&payload, &len, &hdr2, &hdr2Len), 1);
  EXPECT_EQ(hdr2, nullptr);
  // ... and such an entry expires without any callback, not even the
  // default first one.
  fired2.clear();
  plain.mSetDefaultTtlFn(record);
  plain.mSetDefaultTtlFn2(fn2);
  // Both defaults are registered, so the empty logs below show that neither replaces the callback
  // this entry was given.
  ASSERT_EQ(plain.mSetPayload("s", "h", 1, 1, nullptr, fn2, 0), 1);
  ticks(plain, 1);
  EXPECT_EQ(plain.mGetCurPCount(), 0);
  EXPECT_TRUE(rec.fired.empty());
  EXPECT_TRUE(fired2.empty());
}

TEST_F(PoolTest, SmallMembers) {
  GenPool p(1024, 2, 0, 4, 0, 0);
  int32_t id = -1;
  EXPECT_EQ(p.mGetFirstId(&id), 0);  // empty
  p.mSetDefaultTtlFn(record);
  ASSERT_EQ(p.mSetIntPayload(0x41424344, &id), 1);
  int32_t first = 0;
  ASSERT_EQ(p.mGetFirstId(&first), 1);
  EXPECT_EQ(first, id);
  char small[2];
  // A buffer that is too small leaves the payload queued, so the caller can try again with a
  // larger one.
  EXPECT_EQ(p.mGetPayloadCopy(small, sizeof(small)), 0);
  EXPECT_EQ(err(), "payload(4) > buffer(2)");
  EXPECT_EQ(p.mGetCurPCount(), 1);
  int32_t value = 0;
  uint16_t len = 0;
  ASSERT_EQ(p.mGetPayloadCopy(&value, sizeof(value), &len), 1);
  EXPECT_EQ(value, 0x41424344);
  EXPECT_EQ(len, 4);
  // The successful copy also took the payload out and freed its id.
  EXPECT_EQ(p.mGetIdMap()->mGetHoldBucket(), 0);
  // The default callback runs for a set without one.
  set(p, 'd', 0, nullptr, nullptr);
  set(p, 'e', 0, nullptr, nullptr);
  // Drops 'd' and 'e' without running their callbacks, which is why only 'f' is logged at the end.
  // The default callback and time to live survive the reset.
  ASSERT_EQ(p.mReset(), 1);
  EXPECT_EQ(p.mGetCurPCount(), 0);
  EXPECT_EQ(p.mGetRemSpace(), 1024u);
  EXPECT_EQ(p.mGetIdMap()->mGetHoldBucket(), 0);
  set(p, 'f', 0, nullptr, nullptr);
  ticks(p, 2);
  EXPECT_EQ(rec.fired, (std::vector<std::string>{"f@2"}));
}

TEST_F(PoolTest, FailureTexts) {
  GenPool p(1024, 2, 0, 2, 0, 0);
  GenPool noIds(1024);
  char* payload = nullptr;
  uint16_t len = 0;
  std::vector<char> tooLong(GenPool::kMaxFieldLen + 1);
  GenPool* clone = nullptr;
  // The cases run in order on the same pools. The one that runs out of ids leaves 'a' and 'b'
  // queued, and the clone case and the checks after the loop build on them.
  struct Case {
    const char* text;
    std::function<bool()> op;
  } cases[] = {
      {"mCurPCount == 0", [&] { return p.mGetPayload(&payload, &len) == 1; }},
      {"mCurPCount == 0", [&] { return p.mRewind() == 1; }},
      {"mCurPCount==0 || mLast = uTrue", [&] { return p.mNext(&payload, &len) == 1; }},
      {"mCurPCount==0", [&] { return p.mPeekPayload(&payload, &len) == 1; }},
      {"Invalid Null Argument", [&] { return p.mCopyAttr(nullptr) == 1; }},
      {"<GenPool::mRebuild> Fail!!", [&] { return p.mRebuildmSetPayload(nullptr) == 1; }},
      {"mMyID is NULL", [&] { return noIds.mCancelPayload(1) == 1; }},
      {"Out of Range uid(7)", [&] { return p.mCancelPayload(7) == 1; }},
      {"", [&] { return p.mCancelPayload(1) == 1; }},
      {"Payload length(65536) exceeds 65535",
       [&] { return p.mSetPayload(tooLong.data(), static_cast<uint32_t>(tooLong.size())) == 1; }},
      {"Invalid Range from mMyID->mGetNextEntryId()(0)/(1,2)", [&] {
         set(p, 'a');
         set(p, 'b');
         // Both ids are in use and the allocator may not grow, so the third set fails although the
         // ring has room.
         return set(p, 'c') == 1;
       }},
      {"mMyID->mIsUsed Fail (Out of Range uid(9))", [&] { return p.mPeekPayload(&payload, &len, 9) == 1; }},
      {"clone pool size > [", [&] { return p.mClone(&clone, 0) == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Removes the text of the previous case, so it cannot satisfy this one.
    genErrClear();
    bool ok = c.op();
    EXPECT_FALSE(ok);
    // Only the start is compared, because some messages go on with further details.
    EXPECT_EQ(err().substr(0, std::strlen(c.text)), c.text);
  }
  EXPECT_EQ(clone, nullptr);
  EXPECT_EQ(p.mGetCurPCount(), 2);
  // An id in range but not in use keeps the allocator's lookup text.
  EXPECT_EQ(take(p), "a");
  // Taking 'a' freed id 1, which is in range but unused and so gets a different text from id 9
  // above.
  EXPECT_EQ(p.mPeekPayload(&payload, &len, 1), 0);
  EXPECT_EQ(err(), "mMyID->mIsUsed Fail (entry(1) is Not Used)");
}

TEST_F(PoolTest, CloneAndRebuild) {
  GenPool p(512, 4, 0, 8, 0, 0, "src");
  set(p, 'a');
  set(p, 'b');
  set(p, 'c');
  // The oldest payload is now 'b', so cloning has to begin at the head and not at the start of the
  // ring.
  take(p);
  GenPool* clone = nullptr;
  ASSERT_EQ(p.mClone(&clone, 1024), 1) << err();
  ASSERT_NE(clone, nullptr);
  // The source's full name becomes the suffix, so the prefix appears twice.
  EXPECT_STREQ(clone->mGetName(), "GenPool_GenPool_src");
  EXPECT_EQ(clone->mGetQueueSize(), 1024u);
  EXPECT_EQ(clone->mGetCurPCount(), 2);
  EXPECT_EQ(take(*clone), "b");
  EXPECT_EQ(take(*clone), "c");
  // Takes from the clone leave the source as it was.
  EXPECT_EQ(p.mGetCurPCount(), 2);
  // The clone belongs to the caller.
  delete clone;

  GenPool empty(64, 1, 0, 0, 0, 0, "e");
  // With size 0 an empty pool gives a clone of its own size, while the pool in FailureTexts, which
  // holds two payloads, is refused.
  ASSERT_EQ(empty.mClone(&clone, 0), 1);
  EXPECT_EQ(clone->mGetQueueSize(), 64u);
  delete clone;

  GenPool small(entry(1));
  // The target has room for one entry but two have to be copied.
  EXPECT_EQ(p.mRebuildmSetPayload(&small), 0);
  EXPECT_EQ(err(), "<GenPool::mRebuildmSetPayload() Fail");
  // A pool cannot be rebuilt into itself.
  EXPECT_EQ(p.mRebuildmSetPayload(&p), 0);
}

TEST_F(PoolTest, TakingFromACallbackKeepsTheOthersDueInTheSameTick) {
  GenPool p(1024, 2);
  rec.extra = [&](void* payload, uint16_t, GenPool* pool) {
    if (*static_cast<char*>(payload) == 'a') {
      char* taken = nullptr;
      uint16_t len = 0;
      ASSERT_EQ(pool->mGetPayload(&taken, &len), 1);
      EXPECT_EQ(*taken, 'b');
    }
  };
  set(p, 'a');
  set(p, 'b');
  set(p, 'c');  // all three due at tick 2
  ticks(p, 1);
  set(p, 'd');  // due at tick 3
  ticks(p, 2);
  // 'b' left through the take and is not called back. 'c' must still go in tick 2, and 'd', set
  // one tick after 'c', follows at 3.
  EXPECT_EQ(rec.fired, (std::vector<std::string>{"a@2", "c@2", "d@3"}));
}

TEST_F(PoolTest, WalkStartsAtTheOldestAndFollowsTakesOfTheHead) {
  GenPool p(1024, 2);
  char* payload = nullptr;
  uint16_t len = 0;
  set(p, 'a');
  set(p, 'b');
  // Without a rewind the first step starts at the oldest payload.
  ASSERT_EQ(p.mNext(&payload, &len), 1);
  EXPECT_EQ(*payload, 'a');
  set(p, 'c');
  // The walk already stands on 'a'; without the rewind the next step would go on to 'b'.
  ASSERT_EQ(p.mRewind(), 1);
  ASSERT_EQ(p.mNext(&payload, &len), 1);
  EXPECT_EQ(*payload, 'a');
  EXPECT_EQ(take(p), "a");
  EXPECT_EQ(take(p), "b");  // the entry the walk stood on
  // Taking the entry under the walk moves the position along with the head, so the step finds 'c'
  // instead of reading a freed place.
  ASSERT_EQ(p.mNext(&payload, &len), 1);
  EXPECT_EQ(*payload, 'c');
  EXPECT_EQ(p.mNext(&payload, &len), 0);
}

TEST_F(PoolTest, TickFromInsideACallbackIsRefused) {
  GenPool p(256, 1);
  int nested = -1;
  rec.extra = [&](void*, uint16_t, GenPool* pool) {
    // The -1 limits the attempt to the first callback.
    if (nested == -1) nested = pool->mHandleTtl();
  };
  set(p, 'a');
  set(p, 'b');
  ticks(p, 1);
  EXPECT_EQ(nested, 0);
  // The refused inner tick does not disturb the outer one, which still expires both payloads.
  EXPECT_EQ(rec.fired.size(), 2u);
}

// A clone keeps every payload's remaining ticks, whatever the ticks before.
TEST_F(PoolTest, CloneKeepsEachPayloadsExpiryTick) {
  struct Case {
    const char* name;
    int32_t maxExpiry;
    std::function<void(PoolTest&, GenPool&)> fill;  // before the clone, at tick 0 of rec
    std::vector<std::string> fired;                 // expiries, in ticks counted from the clone
  } cases[] = {
      {"spread sets", 0,
       [](PoolTest& t, GenPool& p) {
         set(p, 'a');  // due 4 ticks after its set
         t.ticks(p, 1);
         set(p, 'b');
         t.ticks(p, 2);
         set(p, 'c');
         // Forgets expiries from before the clone; the expected ones are counted from there.
         t.rec.fired.clear();
       },
       {"a@1", "b@2", "c@4"}},
      {"head left at delta 0 by the expiry limit", 1,
       [](PoolTest& t, GenPool& p) {
         set(p, 'a');
         set(p, 'b');
         set(p, 'c');  // all due at tick 4; the limit lets two go
         t.ticks(p, 1);
         set(p, 'd');  // one tick after c's expiry
         // The limit stops tick 4 with 'c' still queued, and everything left moves back one tick:
         // 'c' from 4 to 5 and 'd' from 5 to 6. Counted from the clone, that is 1 and 2.
         t.ticks(p, 3);
         t.rec.fired.clear();
       },
       {"c@1", "d@2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the contents only, so gRec still points at the same recorder.
    rec = Recorder();
    GenPool p(1024, 4, 0, 8, 0, c.maxExpiry, "src");
    c.fill(*this, p);
    GenPool* clone = nullptr;
    ASSERT_EQ(p.mClone(&clone, 1024), 1) << err();
    // The clone's payloads expire in the ticks the source's do.
    for (GenPool* pool : {&p, clone}) {
      rec.fired.clear();
      rec.tick = 0;
      // The two pools run one after the other, each with the recorder back at tick 0. Six ticks
      // cover the latest expected expiry.
      ticks(*pool, 6);
      EXPECT_EQ(rec.fired, c.fired) << (pool == clone ? "clone" : "source");
      EXPECT_EQ(pool->mGetCurPCount(), 0);
    }
    delete clone;
  }
}

}  // namespace

#include "ResidentPages.h"
#include "containers/GenZeroMem.h"

namespace {

// A ring sized for the longest queue holds memory only where entries went;
// a reset hands it back and leaves the ring zero.
TEST(GenPoolMemory, RingTakesThePagesEntriesReachAndResetGivesThemBack) {
  const uint32_t size = 1u << 20;
  GenPool p(size, 10, 0, 4, 4);
  ASSERT_EQ(p.mIsValid(), 1u);
  std::vector<char> payload(3000, 'q');
  int32_t id = 0;
  ASSERT_EQ(p.mSetPayload(payload.data(), 100, &id), 1);
  char* got = nullptr;
  uint16_t len = 0;
  ASSERT_EQ(p.mPeekPayload(&got, &len), 1);
  const char* ring = got - GenPool::kHeaderLen;  // the first entry starts the ring
  // The pages are counted where the ring is mapped; a sanitizer build takes
  // it from the heap (so that overruns are reported), whose pages stay
  // resident. The scripts/test-armhf build (no AddressSanitizer) counts them.
  const bool counted = kGenZeroMapsLargeBlocks;
  // A 100-byte payload touches a single page of the 1 MiB ring.
  if (counted) { EXPECT_EQ(gwResidentPages(ring, size), 1u); }
  for (int i = 0; i < 3; i++) ASSERT_EQ(p.mSetPayload(payload.data(), 3000), 1);
  // A little over 9100 bytes are now in use, about three pages of 4096, so the bound leaves one
  // spare.
  if (counted) { EXPECT_LE(gwResidentPages(ring, size), 4u); }

  ASSERT_EQ(p.mReset(), 1);
  EXPECT_EQ(p.mGetCurPCount(), 0);
  if (counted) { EXPECT_EQ(gwResidentPages(ring, size), 0u); }
  // Covers the 16384 bytes within which all entries lay. It comes after the page count because
  // reading touches the pages, and it relies on the reset keeping the ring at the same address.
  for (uint32_t i = 0; i < 4 * 4096; i++) ASSERT_EQ(ring[i], 0) << i;

  // The emptied ring must still accept an entry, hand out an id and return the bytes.
  ASSERT_EQ(p.mSetPayload("abc", 3, &id), 1);
  EXPECT_GT(id, 0);
  ASSERT_EQ(p.mGetPayload(&got, &len), 1);
  EXPECT_EQ(std::string(got, len), "abc");
}

}  // namespace

// Random sets, takes, ticks, cancels, growths and resets on a GenPool,
// checked against a reference queue in which every payload carries its
// absolute expiry tick.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "containers/GenPool.h"

namespace {

struct RefEntry {
  uint32_t serial;
  uint32_t len;
  int32_t id;
  int64_t due;      // tick at which it expires
  int64_t setTick;  // tick count when it was set
  bool hasFn;
};

struct Model {
  std::deque<RefEntry> q;
  int64_t tick = 0;
  int32_t ttl = 0;
  int32_t limit = 0;  // as the pool stores it (negative: none)
  int32_t fnCount = 0;
  bool inTick = false;
  std::mt19937* rng = nullptr;
  GenPool* pool = nullptr;
  uint32_t nextSerial = 1;
  int callbacks = 0;
};

Model* gM = nullptr;

void fill(std::vector<unsigned char>& b, uint32_t serial, uint32_t len) {
  b.resize(len);
  for (uint32_t i = 0; i < len; i++) b[i] = static_cast<unsigned char>(serial * 31 + i * 7);
  if (len >= 4) std::memcpy(b.data(), &serial, 4);
}

void onExpire(void* payload, uint16_t len, GenPool* pool);

// Sets one payload into the pool and, when it is accepted, into the model.
bool doSet(Model& m, uint32_t len, bool withFn, int32_t ttl) {
  uint32_t serial = m.nextSerial++;
  std::vector<unsigned char> bytes;
  fill(bytes, serial, len);
  int32_t id = -1;
  int ok = m.pool->mSetPayload(bytes.data(), len, &id, withFn ? onExpire : nullptr, ttl);
  if (!ok) return false;
  RefEntry e{serial, len, m.pool->mGetIdMap() ? id : 0, 0, m.tick, withFn};
  if (m.q.empty())
    e.due = m.tick + (ttl > 0 ? ttl : m.pool->mGetDefaultTtl());
  else
    e.due = m.q.back().due + (m.tick - m.q.back().setTick);
  m.q.push_back(e);
  return true;
}

// Entries that leave during a tick without calling back.
void popSilent(Model& m) {
  while (!m.q.empty() && !m.q.front().hasFn && m.q.front().due <= m.tick &&
         !(m.limit >= 0 && m.fnCount > m.limit))
    m.q.pop_front();
}

void onExpire(void* payload, uint16_t len, GenPool* pool) {
  Model& m = *gM;
  ASSERT_TRUE(m.inTick);
  ASSERT_EQ(pool, m.pool);
  popSilent(m);
  ASSERT_FALSE(m.q.empty());
  RefEntry e = m.q.front();
  ASSERT_TRUE(e.hasFn);
  ASSERT_LE(e.due, m.tick);
  ASSERT_TRUE(m.limit < 0 || m.fnCount <= m.limit);
  ASSERT_EQ(len, e.len);
  std::vector<unsigned char> bytes;
  fill(bytes, e.serial, e.len);
  ASSERT_EQ(0, std::memcmp(payload, bytes.data(), len));
  m.q.pop_front();
  m.fnCount++;
  m.callbacks++;
  // The id is already free while the callback runs.
  if (e.id != 0) {
    EXPECT_EQ(m.pool->mCancelPayload(e.id), 0);
  }
  // Re-arm some timers from inside the callback.
  if ((*m.rng)() % 3 == 0) doSet(m, 4 + (*m.rng)() % 200, true, 0);
  // Take the oldest payload from inside some callbacks: the rest keep their
  // expiry ticks.
  if ((*m.rng)() % 4 == 0 && !m.q.empty()) {
    char* taken = nullptr;
    uint16_t takenLen = 0;
    ASSERT_EQ(pool->mGetPayload(&taken, &takenLen), 1);
    ASSERT_EQ(takenLen, m.q.front().len);
    m.q.pop_front();
  }
}

void checkPool(Model& m) {
  GenPool& p = *m.pool;
  ASSERT_EQ(p.mGetCurPCount(), static_cast<int32_t>(m.q.size()));
  GenPoolStats s = p.mGetStats();
  uint64_t used = 0;
  if (!m.q.empty()) {
    ASSERT_EQ(p.mRewind(), 1);
    char* payload = nullptr;
    uint16_t len = 0;
    for (const RefEntry& e : m.q) {
      ASSERT_EQ(p.mNext(&payload, &len), 1);
      ASSERT_EQ(len, e.len);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(payload) % GenPool::kAlign, 0u);
      std::vector<unsigned char> bytes;
      fill(bytes, e.serial, e.len);
      ASSERT_EQ(0, std::memcmp(payload, bytes.data(), len));
      used += GenPool::sEntrySize(len, 0, false);
      if (e.id != 0) {
        char* peek = nullptr;
        uint16_t plen = 0;
        ASSERT_EQ(p.mPeekPayload(&peek, &plen, e.id), 1);
        ASSERT_EQ(peek, payload);
      }
    }
    ASSERT_EQ(p.mNext(&payload, &len), 0);
  }
  ASSERT_EQ(static_cast<uint64_t>(s.rs) + static_cast<uint64_t>(s.rbnu) + used, static_cast<uint64_t>(s.qs));
  ASSERT_EQ(static_cast<uint64_t>(s.cps), used);
  if (!m.q.empty() && s.rbnu == 0) {
    // Linear: the free space is the room behind and before the entries. A
    // wrap at a tail with no room left writes nothing off either, and then
    // both linear figures are 0 (the entry header's size, which follows the
    // pointer size, decides which seeds meet that case).
    if (s.rrs != 0 || s.lrs != 0) {
      ASSERT_EQ(s.rrs + s.lrs, s.rs);
    }
  }
  if (p.mGetIdMap() != nullptr) {
    ASSERT_EQ(p.mGetIdMap()->mGetHoldBucket(), static_cast<int32_t>(m.q.size()));
  }
}

void runModel(uint32_t seed) {
  std::mt19937 rng(seed);
  Model m;
  m.rng = &rng;
  gM = &m;
  uint32_t qsize = 256 + rng() % 2048;
  uint32_t grow = (rng() % 2) ? 256 + rng() % 512 : 0;
  int32_t ids = (rng() % 4) ? 4 : 0;
  int32_t limitArg = static_cast<int32_t>(rng() % 4) - 1;  // -1, 0 (100), 1, 2
  int32_t ttl = 1 + static_cast<int32_t>(rng() % 5);
  GenPool pool(qsize, ttl, grow, ids, 4, limitArg, "model");
  ASSERT_EQ(pool.mIsValid(), 1u);
  m.pool = &pool;
  m.limit = pool.mGetMaxExpiryPerTick();
  for (int step = 0; step < 400; step++) {
    SCOPED_TRACE(step);
    uint32_t op = rng() % 100;
    if (op < 40) {
      uint32_t len = rng() % 4 == 0 ? rng() % 8 + 4 : 4 + rng() % (qsize / 3);
      bool withFn = rng() % 5 != 0;
      int32_t ttlArg = rng() % 3 == 0 ? 1 + static_cast<int32_t>(rng() % 6) : 0;
      bool ok = doSet(m, len, withFn, ttlArg);
      if (grow != 0 && !ok) {
        // A growing pool refuses only when the maximum size would be passed.
        ADD_FAILURE() << genErrBuff;
      }
    } else if (op < 55) {
      char* payload = nullptr;
      uint16_t len = 0;
      int ok = pool.mGetPayload(&payload, &len);
      ASSERT_EQ(ok, m.q.empty() ? 0 : 1);
      if (ok) {
        RefEntry e = m.q.front();
        m.q.pop_front();
        ASSERT_EQ(len, e.len);
        std::vector<unsigned char> bytes;
        fill(bytes, e.serial, e.len);
        ASSERT_EQ(0, std::memcmp(payload, bytes.data(), len));
      } else {
        ASSERT_STREQ(genErrBuff, "mCurPCount == 0");
      }
    } else if (op < 85) {
      m.tick++;
      m.fnCount = 0;
      m.inTick = true;
      ASSERT_EQ(pool.mHandleTtl(), 1) << genErrBuff;
      m.inTick = false;
      if (::testing::Test::HasFatalFailure()) return;
      popSilent(m);
      if (!m.q.empty() && m.q.front().due <= m.tick) {
        // The limit stopped the tick: the rest moves one tick later.
        ASSERT_TRUE(m.limit >= 0 && m.fnCount > m.limit);
        for (RefEntry& e : m.q) e.due++;
      }
      for (const RefEntry& e : m.q) ASSERT_GT(e.due, m.tick);
    } else if (op < 93) {
      if (ids != 0 && !m.q.empty()) {
        RefEntry& e = m.q[rng() % m.q.size()];
        ASSERT_EQ(pool.mCancelPayload(e.id), 1);
        e.hasFn = false;
      }
    } else if (op < 97) {
      if (grow != 0) {
        ASSERT_EQ(pool.mGrowPool(), 1);
      }
    } else if (op < 98) {
      ASSERT_EQ(pool.mReset(), 1);
      m.q.clear();
    }
    checkPool(m);
    if (::testing::Test::HasFatalFailure()) return;
  }
  gM = nullptr;
}

TEST(GenPoolModel, RandomOperationsMatchReferenceQueue) {
  for (uint32_t seed = 1; seed <= 60; seed++) {
    SCOPED_TRACE(seed);
    runModel(seed);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace

/*
 * Checks the containers that live inside one block of shared memory: the chunk carver, the slot
 * array, the array addressed by uid, and the printing of change records. The single-process tests
 * pin layout, bookkeeping and exact error texts, which are read from the shared genErrBuff right
 * after the failing call. The fork tests place a container in a SharedBlock, initialise it in the
 * parent, and let inChildren() run the same work in several processes under either the mutex or a
 * System V semaphore. The parent then compares the counters and stored tags with what the children
 * must have left.
 */
#include "containers/GenShm.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "containers/GenErr.h"
#include "containers/GenSemTest.h"
#include "containers/GenShmUId.h"

using gentest::TestSemSet;

namespace {

// The object size rounded up to a multiple of 4, which is where the array data starts: sizes 61 to
// 64 all give 64.
constexpr uint32_t kObj = (sizeof(GenShmArray) + 3) & ~size_t(3);

// A shared, anonymous mapping that survives fork() in both processes.
class SharedBlock {
 public:
  // A failed mapping leaves MAP_FAILED rather than null in mMem, so callers must ask ok() before
  // using get().
  explicit SharedBlock(size_t len) : mLen(len) {
    mMem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  }
  ~SharedBlock() {
    if (mMem != MAP_FAILED) munmap(mMem, mLen);
  }
  void* get() const { return mMem; }
  bool ok() const { return mMem != MAP_FAILED; }

 private:
  size_t mLen;
  void* mMem;
};

// Builds an expected error text from a format with two %d fields; the unsigned sizes and counts
// passed in must fit in an int.
std::string fmt2(const char* f, int a, int b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// Runs fn in `n` child processes at once (they start together, from a
// barrier in shared memory) and waits for them all; true when every child
// exited with 0.
template <typename Fn>
bool inChildren(int n, Fn fn) {
  // The counter has to be in a shared mapping: in ordinary memory each child would raise its own
  // copy and wait forever.
  SharedBlock gate(sizeof(std::atomic<int>));
  if (!gate.ok()) return false;
  // Constructed before the first fork, so no child can have its arrival wiped out by a later
  // initialisation.
  auto* ready = new (gate.get()) std::atomic<int>(0);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ready->fetch_add(1);
      // Spins until all n children have arrived, so their calls overlap instead of running one
      // after another.
      while (ready->load() < n) {
      }
      // The exit code is the one result that reaches the parent. A gtest failure recorded in a
      // child would be lost, so fn reports through its return value, and _exit() keeps the child
      // out of the rest of the test run.
      _exit(fn(i) ? 0 : 1);
    }
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    // A failure does not end the loop, so the remaining children are still reaped before the
    // caller looks at or unmaps the shared block.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}

}  // namespace

// Sizes are rounded to 4 at initialisation and on each request. Here 42 usable bytes become 40; a
// request for 5 takes 8 and leaves 32, a second leaves 24, and 25 is rounded to 28, which no
// longer fits.
TEST(GenShmMat, CarvesAlignedChunks) {
  alignas(8) unsigned char block[256];
  EXPECT_EQ(GenShmMat::mInit(nullptr, 100), 0);
  EXPECT_STREQ(genErrBuff, "Invalid NULL buff for mInit()\n");
  EXPECT_EQ(GenShmMat::mInit(block, static_cast<int32_t>(kGenShmMatHdrSize) + 3), 0);
  // The 3 bytes beyond the header round down to 0 usable bytes, the first number in the text.
  EXPECT_EQ(std::string(genErrBuff), "Invalid size(0/" + std::to_string(kGenShmMatHdrSize + 3) + "/" +
                                         std::to_string(kGenShmMatHdrSize) + ") for mInit()\n");
  ASSERT_EQ(GenShmMat::mInit(block, static_cast<int32_t>(kGenShmMatHdrSize) + 42), 1);
  auto* h = reinterpret_cast<GenShmMat*>(block);
  EXPECT_EQ(h->mUsableSize, 40u);
  // The first chunk is counted without the header.
  EXPECT_EQ(GenShmMat::mNextPtr(block, kGenShmMatHdrSize + 5), block + kGenShmMatHdrSize);
  EXPECT_EQ(h->mFreeSize, 32u);
  EXPECT_EQ(GenShmMat::mNextPtr(block, 5), block + kGenShmMatHdrSize + 8);
  EXPECT_EQ(GenShmMat::mNextPtr(block, 25), nullptr);
  EXPECT_STREQ(genErrBuff, "Invalid size(25/28/24) for gSNextPtr()\n");
  GenShmMat::mClean(block);
  EXPECT_EQ(h->mFreeSize, 40u);
  EXPECT_EQ(h->mCurOffset, kGenShmMatHdrSize);
  EXPECT_EQ(GenShmMat::mNextPtr(nullptr, 4), nullptr);
  EXPECT_STREQ(genErrBuff, "Invalid NULL buff for mNextPtr()\n");
}

// The block holds the object, then 4 bytes per slot, then 12 bytes per record. With 10 slots
// record 0 is at kObj + 40 and record 3 at kObj + 76.
TEST(GenShmArray, LayoutAndSizeCheck) {
  uint32_t need = GenShmArray::mGetShmSize(10);
  EXPECT_EQ(need, kObj + 4 * 10 + 12 * 10);
  // Filled with ones so that a zero byte found later can only come from mInit() clearing the
  // block.
  std::vector<uint64_t> mem(need / 8 + 2, ~uint64_t(0));
  auto* a = reinterpret_cast<GenShmArray*>(mem.data());
  EXPECT_EQ(a->mInit(static_cast<int32_t>(need - 1), 10, 0, nullptr), 0);
  EXPECT_EQ(genErrBuff, fmt2("too small assigned shm (%d)/(%d)", need, need - 1));
  // The length passed was need - 1, so need - 2 is the last byte that mInit() was allowed to
  // touch.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(mem.data())[need - 2], 0);  // cleared all the same

  uint32_t got = 0;
  ASSERT_EQ(a->mInitMutex(static_cast<int32_t>(need), 10, 77, &got), 1);
  EXPECT_EQ(got, need);
  // mArray holds an offset from the object, not an address, so it stays valid wherever a process
  // maps the block.
  EXPECT_EQ(a->mArray, kObj);
  auto* base = reinterpret_cast<unsigned char*>(mem.data());
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(reinterpret_cast<unsigned char*>(a->mRec(i)), base + kObj + 40 + 12 * i);
  EXPECT_EQ(a->mUseMutex, 1u);
  EXPECT_EQ(a->mValid, 1u);
  EXPECT_EQ(a->mUserWord, 77u);
  EXPECT_EQ(a->mEleSize, 4u);
}

// Follows three slots from empty to full and back. mMinEmptyId is the lowest free slot and equals
// the slot count when the array is full; mScanEnd is one past the highest used slot.
TEST(GenShmArray, TakesReleasesAndTexts) {
  uint32_t need = GenShmArray::mGetShmSize(3);
  std::vector<uint64_t> mem(need / 8 + 1);
  auto* a = new (mem.data()) GenShmArray();
  ASSERT_EQ(a->mInitMutex(static_cast<int32_t>(need), 3, 0, nullptr), 1);
  int32_t v = 5, extra = -1;
  ASSERT_NE(a->mISet(&v, 1, &extra, 0), nullptr);
  EXPECT_EQ(extra, 0);
  ASSERT_NE(a->mISet(&v, 2, nullptr, 0), nullptr);
  EXPECT_EQ(a->mISet(&v, 2, nullptr, 0), nullptr);
  EXPECT_STREQ(genErrBuff, "Already Used idx(2)");
  ASSERT_NE(a->mISet(&v, 2, nullptr, 1), nullptr);  // forced: count unchanged
  EXPECT_EQ(a->mHoldNum, 2u);
  ASSERT_NE(a->mPreISet(0, nullptr, 0), nullptr);
  // Slots 1 and 2 were already held, so taking slot 0 moves the lowest free slot from 0 straight
  // to 3.
  EXPECT_EQ(a->mMinEmptyId, 3u);
  uint32_t idx = 0;
  EXPECT_EQ(a->mSet(&v, nullptr, &idx), nullptr);
  EXPECT_EQ(genErrBuff, fmt2("Array is Full. mMinEmptyId(%d)==mMaxEleNum(%d)", 3, 3));
  EXPECT_EQ(a->mPreISet(3, nullptr, 1), nullptr);
  EXPECT_STREQ(genErrBuff, "Out of Range (3)/(0,3)");

  ASSERT_EQ(a->mReset(2), 1);
  // Releasing the highest slot pulls the scan end back from 3 to 2 and makes slot 2 the lowest
  // free one.
  EXPECT_EQ(a->mScanEnd, 2u);
  EXPECT_EQ(a->mMinEmptyId, 2u);
  EXPECT_EQ(a->mReset(2), 0);
  EXPECT_STREQ(genErrBuff, "mArray[2] is not used");
  EXPECT_EQ(a->mReset(3), 0);
  EXPECT_STREQ(genErrBuff, "Out of range idx(3)/(3)");
  int32_t* p = a->mPreSet(&idx, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(idx, 2u);
  // The array is full again here, so this text also shows that the null check comes before the
  // check for a free slot.
  EXPECT_EQ(a->mPreSet(nullptr, nullptr), nullptr);
  EXPECT_STREQ(genErrBuff, "Invalid NULL base ptr");
  EXPECT_EQ(a->mSet(nullptr, nullptr, nullptr), nullptr);
  EXPECT_STREQ(genErrBuff, "Invalid NULL base ptr");

  int32_t* ele = nullptr;
  ASSERT_EQ(a->mFind(1, &ele, &extra), 1);
  EXPECT_EQ(*ele, 5);
  EXPECT_EQ(a->mFind(3, &ele, nullptr), 0);
  EXPECT_STREQ(genErrBuff, "out of boundary (3)/(3)");
  EXPECT_EQ(a->mFind(0, nullptr, nullptr), 0);
  EXPECT_STREQ(genErrBuff, "Invalid NULL Input for GenShmArray::mFind()");

  // Walk; recount; print; clear.
  a->mRewind();
  std::vector<uint32_t> seen;
  while (a->mNext(&ele, &idx, nullptr)) seen.push_back(idx);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2}));
  // The three counters are spoiled on purpose; mRecount() must rebuild them from the used flags of
  // the records.
  a->mScanEnd = 1;
  a->mHoldNum = 0;
  a->mMinEmptyId = 0;
  a->mRecount();
  EXPECT_EQ(a->mHoldNum, 3u);
  EXPECT_EQ(a->mMinEmptyId, 3u);
  EXPECT_EQ(a->mScanEnd, 3u);
  a->mPrint();
  char want[64];
  std::snprintf(want, sizeof want, "[0,%p][1,%p]", static_cast<void*>(&a->mRec(0)->mEle),
                static_cast<void*>(&a->mRec(1)->mEle));
  EXPECT_EQ(std::string(genErrBuff).rfind(want, 0), 0u);
  a->mClear();
  EXPECT_EQ(a->mHoldNum, 0u);
  EXPECT_EQ(a->mRec(1)->mEle, 0);
  GenShmRec* r = nullptr;
  a->mSetCursor(2);
  // Unlike the walk with mNext() above, mStep() hands out slot 2 although the clear left nothing
  // held; it stops at the end of the array.
  ASSERT_EQ(a->mStep(&r, &idx), 1);
  EXPECT_EQ(idx, 2u);
  EXPECT_EQ(a->mStep(&r, &idx), 0);
}

TEST(GenShmArray, FailedLockChangesNothing) {
  uint32_t need = GenShmArray::mGetShmSize(2);
  std::vector<uint64_t> mem(need / 8 + 1);
  auto* a = reinterpret_cast<GenShmArray*>(mem.data());
  ASSERT_EQ(a->mInit(static_cast<int32_t>(need), 2, 0, nullptr), 1);  // lock choice 0, no set
  // semop() rejects a negative id, so each call below fails at its lock, before it may touch a
  // slot.
  a->mSem.mSemId = -1;
  int32_t v = 1;
  uint32_t idx = 0;
  std::string lockText = "mSem.mLock(-1) Fail. err(";
  struct Case {
    const char* name;
    bool failed;
  } cases[] = {
      {"mSet", a->mSet(&v, nullptr, &idx) == nullptr},
      {"mPreSet", a->mPreSet(&idx, nullptr) == nullptr},
      {"mISet", a->mISet(&v, 0, nullptr, 0) == nullptr},
      {"mPreISet", a->mPreISet(0, nullptr, 0) == nullptr},
      {"mReset", a->mReset(0) == 0},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.failed) << c.name;
  // The table's initialisers ran in order, so the text left in the buffer is the one from
  // mReset(), the last call.
  EXPECT_EQ(std::string(genErrBuff).rfind(lockText, 0), 0u);
  EXPECT_EQ(a->mHoldNum, 0u);
  EXPECT_EQ(a->mRec(0)->mUsed, 0u);
}

// A count whose block size does not fit in 32 bits must not wrap to a small
// size that a short block passes: the layout would then run far past it.
TEST(GenShmArray, CountBeyond32BitSizesIsRefused) {
  constexpr uint32_t kHuge = 0x40000001u;  // 4 x and 12 x it wrap to 4 and 12
  // The size saturates instead of wrapping. UINT32_MAX is above the largest int32_t length a
  // caller can pass, so the size check in the init calls must refuse it.
  EXPECT_EQ(GenShmArray::mGetShmSize(kHuge), UINT32_MAX);
  EXPECT_EQ(GenShmUId::mGetShmSize(kHuge), UINT32_MAX);
  std::vector<uint64_t> mem(GenShmUId::mGetShmSize(4) / 8 + 1);
  const int32_t len = static_cast<int32_t>(mem.size() * 8);
  auto* a = reinterpret_cast<GenShmArray*>(mem.data());
  EXPECT_EQ(a->mInitMutex(len, kHuge, 0, nullptr), 0);
  EXPECT_EQ(std::string(genErrBuff).rfind("too small assigned shm (", 0), 0u);
  auto* u = reinterpret_cast<GenShmUId*>(mem.data());
  EXPECT_EQ(u->mInitMutex(len, 1, kHuge, 0, nullptr), 0);
  EXPECT_EQ(std::string(genErrBuff).rfind("too small assigned shm (", 0), 0u);

  // A chunk size near 2^32 does not round to a small chunk.
  alignas(8) unsigned char block[128];
  ASSERT_EQ(GenShmMat::mInit(block, sizeof block), 1);
  // Uses up the first request, which is counted without the header, so that the next one is taken
  // at its full size.
  ASSERT_NE(GenShmMat::mNextPtr(block, kGenShmMatHdrSize), nullptr);
  uint32_t cur = reinterpret_cast<GenShmMat*>(block)->mCurOffset;
  // Rounding 4294967294 up to a multiple of 4 gives 2^32, which is 0 in 32 bits and would look
  // like a chunk that fits.
  EXPECT_EQ(GenShmMat::mNextPtr(block, UINT32_MAX - 1), nullptr);
  EXPECT_EQ(reinterpret_cast<GenShmMat*>(block)->mCurOffset, cur);
}

// A key without a set must leave the object marked invalid by the constructor, and mInitSem() must
// fail with the same open error instead of falling back to another lock.
TEST(GenShmArray, ConstructorWithAbsentSetFails) {
  TestSemSet probe;
  if (!probe.ok()) GTEST_SKIP() << "System V semaphores not available";
  uint32_t need = GenShmArray::mGetShmSize(1);
  std::vector<uint64_t> mem(need / 8 + 1);
  int32_t absent = probe.key() ^ 0x00008000;
  auto* a = new (mem.data()) GenShmArray(absent);
  EXPECT_EQ(a->mValid, 0u);
  char want[64];
  std::snprintf(want, sizeof want, "mSem->mOpen(0x%x) Fail. err(", static_cast<unsigned>(absent));
  EXPECT_EQ(std::string(genErrBuff).rfind(want, 0), 0u);
  EXPECT_EQ(a->mInitSem(&absent, static_cast<int32_t>(need), 1, 0, nullptr), 0);
  EXPECT_EQ(std::string(genErrBuff).rfind(want, 0), 0u);
}

namespace {

// Four processes take 50 slots each of one shared array at the same time,
// and each also takes and releases one more slot again and again.
constexpr int kProcs = 4, kEach = 50, kChurn = 20, kSlots = kProcs * kEach + kProcs;

// Expects an initialised, empty array of kSlots in shared memory. Each child ends up holding 50
// slots and does 1000 extra take and release rounds. A child holds at most 51 slots at once, so 4
// x 51 = 204 slots are enough and a null result means a real failure.
void runArrayAcrossFork(GenShmArray* a) {
  ASSERT_TRUE(inChildren(kProcs, [&](int who) {
    for (int i = 0; i < kEach; ++i) {
      int32_t tag = who;
      if (a->mSet(&tag, nullptr, nullptr) == nullptr) return false;
      // Churn: take and release a slot of our own, many times.
      for (int k = 0; k < kChurn; ++k) {
        uint32_t idx = 0;
        // The value is written after mPreSet() has returned. That works because the slot is
        // already marked used, so no other process can be given it before mReset().
        int32_t* p = a->mPreSet(&idx, nullptr);
        if (p == nullptr) return false;
        *p = who;
        if (!a->mReset(idx)) return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(a->mHoldNum, static_cast<uint32_t>(kProcs * kEach));
  std::map<int32_t, int> perTag;
  for (uint32_t i = 0; i < a->mMaxEleNum; ++i)
    if (a->mRec(i)->mUsed) perTag[a->mRec(i)->mEle]++;
  // Two processes given the same slot would overwrite one another's tag, and the counts per
  // process would no longer be 50 each.
  for (int who = 0; who < kProcs; ++who) EXPECT_EQ(perTag[who], kEach) << who;
  // The bookkeeping the processes left matches the used flags.
  uint32_t hold = a->mHoldNum, minEmpty = a->mMinEmptyId, scanEnd = a->mScanEnd;
  a->mRecount();
  EXPECT_EQ(a->mHoldNum, hold);
  EXPECT_EQ(a->mMinEmptyId, minEmpty);
  // The processes may leave the scan end too far out, which merely costs extra steps; one that is
  // too low would hide used slots from a walk.
  EXPECT_LE(a->mScanEnd, scanEnd);
}

}  // namespace

// The mutex is part of the object in the block, so initialising it once in the parent serves every
// child.
TEST(GenShmArray, SharedAcrossForkUnderMutex) {
  uint32_t need = GenShmArray::mGetShmSize(kSlots);
  SharedBlock blk(need);
  ASSERT_TRUE(blk.ok());
  auto* a = new (blk.get()) GenShmArray();
  ASSERT_EQ(a->mInitMutex(static_cast<int32_t>(need), kSlots, 0, nullptr), 1);
  runArrayAcrossFork(a);
}

TEST(GenShmArray, SharedAcrossForkUnderSemaphore) {
  TestSemSet set(10);
  if (!set.ok()) GTEST_SKIP() << "System V semaphores not available";
  uint32_t need = GenShmArray::mGetShmSize(kSlots);
  SharedBlock blk(need);
  ASSERT_TRUE(blk.ok());
  int32_t key = set.key();
  auto* a = reinterpret_cast<GenShmArray*>(blk.get());
  // Opens the set by its key and takes one process place; the children inherit the semaphore id
  // through fork and do not open it again.
  ASSERT_EQ(a->mInitSem(&key, static_cast<int32_t>(need), kSlots, 0, nullptr), 1) << genErrBuff;
  EXPECT_EQ(a->mUseMutex, 0u);
  EXPECT_EQ(a->mSem.mSemId, set.id());
  runArrayAcrossFork(a);
  EXPECT_EQ(set.val(0), 1);  // the lock is free again
  // Returns the place taken by mInitSem() while the set still exists; it is removed when the test
  // ends.
  EXPECT_EQ(GenSem::mClose(a->mSem.mSemId), 0);
}

namespace {

// The same load as for the plain array, but slots are released by the uid that mPreSet() handed
// out, not by index.
void runUIdAcrossFork(GenShmUId* u) {
  ASSERT_TRUE(inChildren(kProcs, [&](int who) {
    for (int i = 0; i < kEach; ++i) {
      int32_t uid = 0, tag = who;
      if (u->mSet(&uid, &tag, nullptr) == nullptr) return false;
      for (int k = 0; k < kChurn; ++k) {
        int32_t spare = 0;
        int32_t* ele = nullptr;
        // Spare elements are marked -1, so one that was not released would show up in the walk
        // below as an entry beyond the expected 200.
        if (!u->mPreSet(&spare, &ele, nullptr)) return false;
        *ele = -1;
        if (!u->mReset(spare)) return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(u->mHoldNum, static_cast<uint32_t>(kProcs * kEach));
  std::map<int32_t, int> perTag;
  int32_t* ele = nullptr;
  int32_t uid = 0;
  int count = 0;
  // The walk position is kept in the object, so it has to be set back before the loop.
  u->mRewind();
  while (u->mNext(&ele, &uid, nullptr)) {
    perTag[*ele]++;
    ++count;
  }
  EXPECT_EQ(count, kProcs * kEach);
  for (int who = 0; who < kProcs; ++who) EXPECT_EQ(perTag[who], kEach) << who;
}

}  // namespace

TEST(GenShmUId, SharedAcrossForkUnderMutex) {
  uint32_t need = GenShmUId::mGetShmSize(kSlots);
  SharedBlock blk(need);
  ASSERT_TRUE(blk.ok());
  auto* u = new (blk.get()) GenShmUId();
  ASSERT_EQ(u->mInitMutex(static_cast<int32_t>(need), 1000, kSlots, 0, nullptr), 1);
  runUIdAcrossFork(u);
}

TEST(GenShmUId, SharedAcrossForkUnderSemaphore) {
  TestSemSet set(10);
  if (!set.ok()) GTEST_SKIP() << "System V semaphores not available";
  uint32_t need = GenShmUId::mGetShmSize(kSlots);
  SharedBlock blk(need);
  ASSERT_TRUE(blk.ok());
  int32_t key = set.key();
  auto* u = reinterpret_cast<GenShmUId*>(blk.get());
  ASSERT_EQ(u->mInitSem(&key, static_cast<int32_t>(need), 1000, kSlots, 0, nullptr), 1) << genErrBuff;
  runUIdAcrossFork(u);
  EXPECT_EQ(GenSem::mClose(u->mSem.mSemId), 0);
}

// The full text is 24 characters of title, 24 for mOffset and 20 for mSize, 68 in all. Lengths 50
// and 70 are refused although 48 and 68 characters would fit, so each step demands some room in
// reserve.
TEST(GenShmPrint, ChangeRecords) {
  char buf[4096];
  GenShmChgdVal v{16, 8};
  genErrClear();
  ASSERT_EQ(v.mPrint(buf, 200, 0), 68);
  EXPECT_STREQ(buf, "<GenShmChgdVal::mPrint>\n     mOffset = 0x10(16)\n     mSize = 0x8(8)\n");

  struct Case {
    uint32_t len;
    const char* text;
  } cases[] = {
      {50, "<mPrint> Exceed buffLen(50) at mOffset"},
      {70, "<mPrint> Exceed buffLen(70) at mSize"},
      {20, "<mPrint> Exceed buffLen(20) at title"},  // refused before anything is written
  };
  for (const Case& c : cases) {
    genErrClear();
    // The filler makes a write at the first byte past the stated length visible.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(v.mPrint(buf, c.len, 0), 0) << c.len;
    EXPECT_STREQ(genErrBuff, c.text);
    EXPECT_EQ(buf[c.len], 'z') << "nothing past the buffer";
  }
  genErrSet("earlier");
  EXPECT_EQ(v.mPrint(buf, 50, 0), 0);
  EXPECT_STREQ(genErrBuff, "earlier");  // only an empty text is replaced
  // A null buffer is reported even over an earlier text, unlike the length errors.
  EXPECT_EQ(v.mPrint(nullptr, 50, 0), 0);
  EXPECT_STREQ(genErrBuff, "<GenShmChgdVal::mPrint> buff is NULL");

  GenShmChgInfo info{};
  info.mTable = 3;
  info.mChgdInfo[16] = GenShmChgdVal{1, 2};
  genErrClear();
  // Level 1 shifts everything by five blanks: the title to 5, the fields and the nested title to
  // 10, the nested fields to 15.
  int n = info.mPrint(buf, sizeof buf, 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
  EXPECT_EQ(std::string(buf).rfind("     <GenShmChgInfo::mPrint>\n          mTable = 0x3(3)\n", 0), 0u);
  EXPECT_NE(std::strstr(buf, "          mChgdInfo Index =   16\n          <GenShmChgdVal::mPrint>\n"
                             "               mOffset = 0x1(1)\n"),
            nullptr);
  genErrClear();
  EXPECT_EQ(info.mPrint(buf, 400, 0), 0);
  // Compares just the start of the text, so the test does not depend on which entry runs out of
  // room.
  EXPECT_EQ(std::string(genErrBuff).rfind("<mPrint> Exceed buffLen(", 0), 0u);

  GenBaseObj obj{};
  obj.baseInt = 255;
  obj.priority = 2;
  genErrClear();
  n = obj.mPrint(buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::strstr(buf, "     baseInt = 0xFF(255)\n     priority = 0x2(2)\n"), nullptr);
  genErrClear();
  EXPECT_EQ(obj.mPrint(buf, 30, 0), 0);
  EXPECT_STREQ(genErrBuff, "<mPrint> Exceed buffLen(30) at basePtr");
}

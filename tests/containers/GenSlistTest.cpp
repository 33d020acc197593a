/*
 * Checks a list allocator that keeps its header, a table of recorded offsets and the chunks in one
 * caller-supplied buffer. Chunks are cut from the front of the data area, and a recorded offset
 * says where in that area a pointer field lies. After a plain byte copy of the buffer,
 * genSlistModifyOffset uses the table to turn the copied pointers into pointers within the new
 * buffer. Some tests pin the size accounting, others copy and rebase a small cyclic list or damage
 * its header and table first.
 */
#include "containers/GenSlist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "containers/GenErr.h"

namespace {

constexpr uint32_t H2 = genSlistHdrSizeFor(2);
constexpr uint32_t A = kGenSlistAlign;

std::string fmt(const char* f, long a, long b, long c) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, static_cast<int>(a), static_cast<int>(b), static_cast<int>(c));
  return buf;
}

struct alignas(16) Buf {
  unsigned char b[512];
};

}  // namespace

TEST(GenSlist, InitSizes) {
  Buf buf;
  struct Case {
    int32_t size;
    int32_t slots;
    int ok;
    uint32_t tot;
  } cases[] = {
      {static_cast<int32_t>(H2 + 7 * A), 2, 1, 7 * A},
      {static_cast<int32_t>(H2 + 7 * A + 1), 2, 1, 7 * A},       // cut to whole units
      {static_cast<int32_t>(H2 + 8 * A - 1), 2, 1, 7 * A},
      {static_cast<int32_t>(H2), 2, 0, 0},
      {static_cast<int32_t>(genSlistHdrSizeFor(0)), 0, 0, 0},
      {static_cast<int32_t>(genSlistHdrSizeFor(0) + A), 0, 1, A},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(genSlistInit(buf.b, c.size, c.slots), c.ok) << c.size;
    if (!c.ok) continue;
    auto* h = reinterpret_cast<GenSlistHdr*>(buf.b);
    // The data area is what the header leaves, cut to units of A: a size of H2 + 8 * A - 1 leaves
    // 8 * A - 1 bytes, of which 7 * A are usable.
    EXPECT_EQ(h->mTotSlistSize, c.tot);
    EXPECT_EQ(h->mFreeSlistSize, c.tot);
    EXPECT_EQ(h->mSlistOffset, genSlistHdrSizeFor(c.slots));
    EXPECT_EQ(h->mCurOffset, h->mSlistOffset);
    EXPECT_EQ(h->mIsValid, 1u);
    EXPECT_EQ(genSlistGetHdrSize(buf.b), static_cast<int32_t>(genSlistHdrSizeFor(c.slots)));
  }
  EXPECT_EQ(genSlistInit(buf.b, static_cast<int32_t>(H2), 2), 0);
  EXPECT_EQ(genErrBuff, fmt("Invalid size(%d/%d/%d) for genSlistInit()\n", 0, H2, H2));
  EXPECT_EQ(genSlistInit(nullptr, 100), 0);
  EXPECT_STREQ(genErrBuff, "Invalid NULL buff for genSlistInit()\n");
}

TEST(GenSlist, ChunksAndOffsets) {
  Buf buf;
  ASSERT_EQ(genSlistInit(buf.b, static_cast<int32_t>(H2 + 7 * A), 2), 1);
  void* p = genSlistNextPtr(buf.b, 5);
  EXPECT_EQ(p, buf.b + H2);
  // Rounds up to whole units: with a unit of 8, 5 + 7 = 12 and 12 / 8 * 8 = 8. genSlistGetOffset
  // counts from the data area, genSlistGetUsedSize from the start of the buffer.
  uint32_t chunk = (5 + A - 1) / A * A;
  EXPECT_EQ(genSlistGetOffset(buf.b), static_cast<int32_t>(chunk));
  EXPECT_EQ(genSlistGetUsedSize(buf.b), static_cast<int32_t>(H2 + chunk));
  EXPECT_EQ(genSlistGetDataSize(buf.b), static_cast<int32_t>(chunk));
  EXPECT_EQ(genSlistGetDataPtr(buf.b, 0), buf.b + H2);

  auto* h = reinterpret_cast<GenSlistHdr*>(buf.b);
  uint32_t freeBefore = h->mFreeSlistSize;
  EXPECT_EQ(genSlistNextPtr(buf.b, static_cast<int32_t>(freeBefore + 1)), nullptr);
  EXPECT_EQ(h->mFreeSlistSize, freeBefore);

  // With unique, the same offset is recorded once; without, twice.
  ASSERT_NE(genSlistNextPtr(buf.b, 1, 0, 1), nullptr);
  ASSERT_NE(genSlistNextPtr(buf.b, 1, 0, 1), nullptr);
  EXPECT_EQ(h->mNumOfUsedPtr, 1u);
  ASSERT_NE(genSlistNextPtr(buf.b, 1, 0, 0), nullptr);
  EXPECT_EQ(h->mNumOfUsedPtr, 2u);
  // A third offset on a two-slot list: refused, no chunk taken.
  uint32_t cur = h->mCurOffset;
  EXPECT_EQ(genSlistNextPtr(buf.b, 1, A, 0), nullptr);
  EXPECT_EQ(genErrBuff, fmt("Invalid NumOfPtr(%d/%d)\n", 2, 2, 0));
  EXPECT_EQ(h->mCurOffset, cur);
  // Frees a slot, so that the next two calls fail because of their offset and not because the
  // table is full.
  ASSERT_EQ(genSlistDelOffset(buf.b), 1);
  EXPECT_EQ(genSlistNextPtr(buf.b, 1, 2, 0), nullptr);  // unaligned field
  EXPECT_EQ(genErrBuff, fmt("Invalid offset(%d/%d/%d)\n", 2, h->mTotSlistSize, kGenSlistPtrSize));
  EXPECT_EQ(genSlistNextPtr(buf.b, 1, h->mTotSlistSize - kGenSlistPtrSize + A, 0), nullptr);  // past the end

  ASSERT_NE(gSNextPtrNoChkAlign(buf.b, 1), nullptr);
  // This variant does not round up, so one byte moves the position by one. cur is still current
  // because the refused calls since then took nothing.
  EXPECT_EQ(h->mCurOffset, cur + 1);
  genSlistClean(buf.b);
  EXPECT_EQ(h->mCurOffset, h->mSlistOffset);
  EXPECT_EQ(h->mFreeSlistSize, h->mTotSlistSize);
  EXPECT_EQ(h->mNumOfUsedPtr, 0u);
  EXPECT_EQ(genSlistDelOffset(buf.b), 0);
  EXPECT_STREQ(genErrBuff, "Invalid NumOfUsedPtr(0)\n");

  struct Null {
    bool (*call)();
    const char* text;
  } nulls[] = {
      {[] { return genSlistNextPtr(nullptr, 1) == nullptr; }, "Invalid NULL buff for genSlistNextPtr()\n"},
      {[] { return genSlistNextPtr(nullptr, 1, 0, 0) == nullptr; }, "Invalid NULL buff for genSlistNextPtr()\n"},
      {[] { return gSNextPtrNoChkAlign(nullptr, 1) == nullptr; }, "Invalid NULL for gSNextPtrNoChkAlign()\n"},
      {[] { return genSlistDelOffset(nullptr) == 0; }, "Invalid NULL for genSlistDelOffset()\n"},
      {[] { return genSlistModifyOffset(nullptr, 1, 1) == nullptr; }, "Invalid NULL for genSlistModifyOffset()\n"},
      {[] { return genSlistGetDataPtr(nullptr, 0) == nullptr; }, "Invalid NULL for genSlistGetDataPtr()\n"},
      {[] { return genSlistGetOffset(nullptr) == 0; }, "Invalid NULL for genSlistGetOffset()\n"},
      {[] { return genSlistGetHdrSize(nullptr) == 0; }, "Invalid NULL for genSlistGetHdrSize()\n"},
      {[] { return genSlistGetUsedSize(nullptr) == 0; }, "Invalid NULL for genSlistGetUsedSize()\n"},
      {[] { return genSlistGetDataSize(nullptr) == 0; }, "Invalid NULL for genSlistGetDataSize()\n"},
      {[] { genSlistClean(nullptr); return true; }, "Invalid NULL for genSlistClean()\n"},
      {[] { genSlistDebug(nullptr, nullptr); return true; }, "Invalid NULL for genSlistDebug()\n"},
  };
  for (const Null& n : nulls) {
    // Neighbouring rows can expect the same text, so a text left by the row before must not
    // satisfy this one.
    genErrClear();
    EXPECT_TRUE(n.call());
    EXPECT_STREQ(genErrBuff, n.text);
  }
}

namespace {

// Builds a two-node linked list inside a list buffer; each node's next field
// is recorded.
struct Node {
  Node* next;
  int32_t value;
};

// The ASSERT macros return from the function they are in, so it has to be void, and a fatal
// failure here ends buildList but not the calling test.
void buildList(unsigned char* b, int32_t size) {
  ASSERT_EQ(genSlistInit(b, size, 4), 1);
  // The offset is read before the chunk is taken, because it is then the place where the chunk
  // will start: off0 is 0 and the field to record lies offsetof(Node, next) behind it. Taking the
  // chunk first would give the place of the following one.
  uint32_t off0 = static_cast<uint32_t>(genSlistGetOffset(b));
  Node* n0 = static_cast<Node*>(genSlistNextPtr(b, sizeof(Node), off0 + offsetof(Node, next), 1));
  uint32_t off1 = static_cast<uint32_t>(genSlistGetOffset(b));
  Node* n1 = static_cast<Node*>(genSlistNextPtr(b, sizeof(Node), off1 + offsetof(Node, next), 1));
  ASSERT_NE(n0, nullptr);
  ASSERT_NE(n1, nullptr);
  n0->next = n1;
  n0->value = 10;
  n1->next = n0;  // a cycle, so both fields point inside
  n1->value = 11;
}

}  // namespace

TEST(GenSlist, RebaseMovesRecordedFields) {
  std::vector<unsigned char> src(1024), dst(8192);
  // Rounds up to a multiple of 16: an address ending in 0x05 becomes 0x14 and is cut to 0x10. At
  // most 15 bytes are lost, which both vectors can spare.
  unsigned char* a = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(src.data()) + 15) & ~uintptr_t(15));
  unsigned char* b = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(dst.data()) + 4096 + 15) & ~uintptr_t(15));
  const int32_t size = 256;
  buildList(a, size);
  auto* ha = reinterpret_cast<GenSlistHdr*>(a);
  uint32_t freeBefore = ha->mFreeSlistSize;
  std::memcpy(b, a, size);

  // Until this call the copy still has a in mBuffAddr and pointers into a in both next fields. The
  // result is the start of the data area, where the first node lies.
  Node* data = static_cast<Node*>(genSlistModifyOffset(b, size, 1));
  ASSERT_NE(data, nullptr);
  auto* hb = reinterpret_cast<GenSlistHdr*>(b);
  EXPECT_EQ(hb->mBuffAddr, reinterpret_cast<uintptr_t>(b));
  EXPECT_EQ(hb->mFreeSlistSize, freeBefore);
  Node* n0 = data;
  EXPECT_EQ(n0->value, 10);
  EXPECT_EQ(n0->next->value, 11);
  // Reading 11 does not prove the move, since the old node in a holds it too. A stale pointer
  // would lead back to the first node of a, not to n0.
  EXPECT_EQ(n0->next->next, n0);
  EXPECT_EQ(genSlistChkValidity(b, n0->next), 1);
  // The original is untouched.
  EXPECT_EQ(reinterpret_cast<Node*>(a + ha->mSlistOffset)->next->value, 11);
  EXPECT_EQ(ha->mBuffAddr, reinterpret_cast<uintptr_t>(a));

  // Validity: the end counts as inside, below the data area does not.
  EXPECT_EQ(genSlistChkValidity(b, b + size), 1);
  EXPECT_EQ(genSlistChkValidity(b, b + hb->mSlistOffset - 1), 0);
  EXPECT_EQ(genSlistChkValidity(b, nullptr), 0);
  EXPECT_EQ(genSlistChkValidity(nullptr, b), 0);
}

TEST(GenSlist, RebaseRefusals) {
  // The buffers are larger than the list, so that the bytes behind the
  // list's end can be checked.
  constexpr int32_t kSize = 256;
  alignas(16) unsigned char a[kSize + 64];
  alignas(16) unsigned char b[kSize + 64];
  buildList(a, kSize);
  auto* ha = reinterpret_cast<GenSlistHdr*>(a);

  // Smaller than the bytes in use: refused, header unchanged.
  std::memcpy(b, a, sizeof a);
  GenSlistHdr before;
  std::memcpy(&before, b, sizeof before);
  // mCurOffset counts from the start of the buffer, so it is the number of bytes in use, and one
  // less is the largest size to refuse.
  EXPECT_EQ(genSlistModifyOffset(b, static_cast<int32_t>(ha->mCurOffset - 1), 1), nullptr);
  EXPECT_EQ(genErrBuff, fmt("Invalid size(%d/%d) for gSModifyOffset()\n", ha->mCurOffset, ha->mCurOffset - 1, 0));
  EXPECT_EQ(std::memcmp(&before, b, sizeof before), 0);

  // Never initialised.
  std::memset(b, 0, sizeof b);
  EXPECT_EQ(genSlistModifyOffset(b, kSize, 1), nullptr);
  EXPECT_EQ(std::strncmp(genErrBuff, "Invalid buff, mIsValid(0)", 25), 0);

  // A recorded field outside the new data area is skipped, whatever the
  // check flag, and the rebase answers failure; the other field moves.
  for (int check : {1, 0}) {
    std::memcpy(b, a, sizeof a);
    auto* hb = reinterpret_cast<GenSlistHdr*>(b);
    // buildList reserves four slots and uses two, so the third entry written here still lies
    // inside the table.
    uint32_t* table = reinterpret_cast<uint32_t*>(b + sizeof(GenSlistHdr));
    table[hb->mNumOfUsedPtr++] = hb->mTotSlistSize;  // one past the area
    unsigned char tail[sizeof(void*)];
    // These bytes lie where the bad entry points; a rebase that wrote through it would change
    // them.
    std::memcpy(tail, b + hb->mSlistOffset + hb->mTotSlistSize, sizeof tail);
    genErrClear();
    EXPECT_EQ(genSlistModifyOffset(b, kSize, check), nullptr) << check;
    EXPECT_EQ(std::strncmp(genErrBuff, "Invalid pData(", 14), 0);
    EXPECT_EQ(std::memcmp(tail, b + hb->mSlistOffset + hb->mTotSlistSize, sizeof tail), 0);
    Node* n0 = reinterpret_cast<Node*>(b + hb->mSlistOffset);
    EXPECT_EQ(n0->next->value, 11);
    // A null result does not mean an untouched buffer: the valid fields have already been moved
    // into b.
    EXPECT_EQ(genSlistChkValidity(b, n0->next), 1);
  }
}

TEST(GenSlist, TablesBeyondTheHeaderAreRefused) {
  Buf buf;
  // A slot count whose table does not fit in 32 bits gives no small header.
  EXPECT_EQ(genSlistInit(buf.b, 100, 0x40000000), 0);
  // With 4-byte entries the table would need 0x40000000 * 4 = 2^32 bytes, which wraps to 0 in 32
  // bits. rfind from position 0 tests for a prefix only.
  EXPECT_EQ(std::string(genErrBuff).rfind("Invalid size(", 0), 0u);

  // A copy whose counts describe a table the header does not hold is
  // refused before anything is read from that table or moved.
  alignas(16) unsigned char a[256];
  alignas(16) unsigned char b[256];
  buildList(a, sizeof a);
  // The rows give a table size that wraps in 32 bits, a table far larger than the 256 bytes, and
  // more used entries than slots.
  struct Case {
    uint32_t numOfPtr;
    uint32_t numOfUsedPtr;
  } cases[] = {{0x40000000u, 2}, {1000, 1000}, {4, 5}};
  for (const Case& c : cases) {
    std::memcpy(b, a, sizeof a);
    auto* h = reinterpret_cast<GenSlistHdr*>(b);
    h->mNumOfPtr = c.numOfPtr;
    h->mNumOfUsedPtr = c.numOfUsedPtr;
    EXPECT_EQ(genSlistModifyOffset(b, sizeof b, 1), nullptr) << c.numOfPtr;
    EXPECT_EQ(std::string(genErrBuff).rfind("Invalid header, mNumOfPtr(", 0), 0u);
    EXPECT_EQ(h->mBuffAddr, reinterpret_cast<uintptr_t>(a));
    EXPECT_EQ(std::memcmp(a + h->mSlistOffset, b + h->mSlistOffset, sizeof a - h->mSlistOffset), 0);
  }
}

TEST(GenSlist, DebugText) {
  alignas(16) unsigned char a[128];
  ASSERT_EQ(genSlistInit(a, sizeof a), 1);
  // A null title falls back to Debug, and the text goes to genErrBuff.
  genSlistDebug(a, nullptr);
  EXPECT_NE(std::strstr(genErrBuff, "\n[Debug]\n"), nullptr);
  genSlistDebug(a, "mine");
  EXPECT_NE(std::strstr(genErrBuff, "\n[mine]\n"), nullptr);
  EXPECT_NE(std::strstr(genErrBuff, "mIsValid(1)"), nullptr);
}

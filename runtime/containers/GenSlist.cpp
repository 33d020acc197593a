/*
 * Gives out storage from a caller's buffer and makes the contents usable again after a copy.
 * genSlistInit writes the header; chunks are then taken by moving mCurOffset forward and lowering
 * mFreeSlistSize by the same amount, so the taken bytes can be computed from either. A single
 * chunk cannot be given back; genSlistClean drops them all. Recorded offsets matter only to
 * genSlistModifyOffset, which has to run on a copy before the pointers inside it are followed.
 */
#include "containers/GenSlist.h"

#include <cstring>

#include "containers/GenErr.h"

namespace {

GenSlistHdr* hdrOf(void* buff) { return static_cast<GenSlistHdr*>(buff); }

// The table starts right behind the header struct, while the data area starts at mSlistOffset,
// after any padding.
uint32_t* tableOf(void* buff) {
  return reinterpret_cast<uint32_t*>(static_cast<unsigned char*>(buff) + sizeof(GenSlistHdr));
}

// With 8-byte alignment 13 becomes 16, and a multiple of 8 stays as it is.
uint32_t roundUp(uint32_t v) { return (v + kGenSlistAlign - 1) / kGenSlistAlign * kGenSlistAlign; }

// Size of an area of `t` bytes cut to whole alignment units; a negative
// size stays negative so that the callers refuse it.
int64_t cutToAlign(int64_t t) {
  // Taking off one unit first makes the rounding up below act as rounding down: with 8-byte units
  // 61 becomes 53 and then 56. An area of 5 becomes -3 and is refused.
  int64_t d = (t % kGenSlistAlign == 0) ? t : t - kGenSlistAlign;
  if (d > 0) d = (d + kGenSlistAlign - 1) / kGenSlistAlign * kGenSlistAlign;
  return d;
}

// Header size in 64 bits: a slot count whose table does not fit in 32 bits
// gives a header larger than any buffer, instead of wrapping to a small one.
int64_t hdrSize64(uint32_t slots) {
  // With a 40-byte header struct and 8-byte alignment, 3 slots need 52 bytes, which round up to
  // 56.
  uint64_t raw = sizeof(GenSlistHdr) + 4u * static_cast<uint64_t>(slots);
  return static_cast<int64_t>((raw + kGenSlistAlign - 1) / kGenSlistAlign * kGenSlistAlign);
}

// Does no checking: callers must have compared the chunk with mFreeSlistSize, or the subtraction
// would wrap.
void* takeChunk(void* buff, uint32_t chunk) {
  GenSlistHdr* h = hdrOf(buff);
  void* at = static_cast<unsigned char*>(buff) + h->mCurOffset;
  h->mCurOffset += chunk;
  h->mFreeSlistSize -= chunk;
  return at;
}

// The aligned size of a chunk of `size` bytes into *chunk; false (with the
// error text set) when there is no buffer or the chunk does not fit its free
// space.
bool fittingChunk(void* buff, int32_t size, uint32_t* chunk) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL buff for genSlistNextPtr()\n");
    return false;
  }
  GenSlistHdr* h = hdrOf(buff);
  *chunk = roundUp(static_cast<uint32_t>(size));
  // The sign needs its own test, because a small negative size can wrap in the rounding: -1
  // becomes 4294967295, adding 7 gives 6, and the chunk comes out as 0. A size of 0 is accepted
  // and yields the current position without moving it.
  if (size < 0 || h->mFreeSlistSize < *chunk) {
    genErrSet("Invalid size(%d/%d/%d) for gSNextPtr()\n", size, static_cast<int>(*chunk),
              static_cast<int>(h->mFreeSlistSize));
    return false;
  }
  return true;
}

}  // namespace

int genSlistInit(void* buff, int32_t size, int32_t ptrSlots) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL buff for genSlistInit()\n");
    return 0;
  }
  // A negative slot count sets both values to -1, so it is never converted to a huge unsigned
  // count and ends in the refusal below.
  int64_t hdr = ptrSlots < 0 ? -1 : hdrSize64(static_cast<uint32_t>(ptrSlots));
  int64_t d = ptrSlots < 0 ? -1 : cutToAlign(static_cast<int64_t>(size) - hdr);
  // A buffer that holds only the header is refused too. With a 48-byte header for 2 slots, a size
  // of 100 leaves 52 bytes, cut to a data area of 48.
  if (d <= 0) {
    genErrSet("Invalid size(%d/%d/%d) for genSlistInit()\n", static_cast<int>(d), size, static_cast<int>(hdr));
    return 0;
  }
  GenSlistHdr* h = hdrOf(buff);
  h->mBuffAddr = reinterpret_cast<uintptr_t>(buff);
  h->mBuffSize = static_cast<uint32_t>(size);
  h->mSlistOffset = static_cast<uint32_t>(hdr);
  h->mTotSlistSize = static_cast<uint32_t>(d);
  h->mFreeSlistSize = static_cast<uint32_t>(d);
  h->mCurOffset = static_cast<uint32_t>(hdr);
  h->mNumOfPtr = static_cast<uint32_t>(ptrSlots);
  h->mNumOfUsedPtr = 0;
  h->mIsValid = 1;
  return 1;
}

int genSlistInit(void* buff, int32_t size) { return genSlistInit(buff, size, 0); }

void* genSlistNextPtr(void* buff, int32_t size) {
  uint32_t chunk = 0;
  if (!fittingChunk(buff, size, &chunk)) return nullptr;
  return takeChunk(buff, chunk);
}

// The fit is tested before the offset is recorded, and the chunk is taken last, so a refusal
// changes neither the table nor the free space.
void* genSlistNextPtr(void* buff, int32_t size, uint32_t ptrOffset, int unique) {
  uint32_t chunk = 0;
  if (!fittingChunk(buff, size, &chunk)) return nullptr;
  GenSlistHdr* h = hdrOf(buff);
  bool known = false;
  // A recorded offset skips the table entry but the chunk is still taken, even when the table is
  // full.
  if (unique) {
    const uint32_t* table = tableOf(buff);
    for (uint32_t i = 0; i < h->mNumOfUsedPtr && i < h->mNumOfPtr; ++i) {
      if (table[i] == ptrOffset) {
        known = true;
        break;
      }
    }
  }
  if (!known && !genSlistAddOffset(buff, ptrOffset)) return nullptr;
  return takeChunk(buff, chunk);
}

// The next chunk starts directly behind this one, whatever its alignment: after 5 bytes taken at
// offset 48 it starts at 53. A pointer field placed there may then have an offset that
// genSlistAddOffset refuses.
void* gSNextPtrNoChkAlign(void* buff, int32_t size) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL for gSNextPtrNoChkAlign()\n");
    return nullptr;
  }
  GenSlistHdr* h = hdrOf(buff);
  if (size < 0 || h->mFreeSlistSize < static_cast<uint32_t>(size)) {
    genErrSet("Invalid size(%d/%d) for gSNextPtrNoChkAlign()\n", size, static_cast<int>(h->mFreeSlistSize));
    return nullptr;
  }
  return takeChunk(buff, static_cast<uint32_t>(size));
}

// Does not look for duplicates. An offset recorded twice would have its field moved twice by
// genSlistModifyOffset, so callers that may repeat one should pass unique to genSlistNextPtr.
int genSlistAddOffset(void* buff, uint32_t ptrOffset) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL buff for genSlistNextPtr()\n");
    return 0;
  }
  GenSlistHdr* h = hdrOf(buff);
  if (h->mNumOfUsedPtr >= h->mNumOfPtr) {
    genErrSet("Invalid NumOfPtr(%d/%d)\n", static_cast<int>(h->mNumOfPtr), static_cast<int>(h->mNumOfUsedPtr));
    return 0;
  }
  // The first test keeps the subtraction from wrapping. With 8-byte pointers and a data area of
  // 48, offset 40 is the last one accepted.
  if (h->mTotSlistSize < kGenSlistPtrSize || ptrOffset > h->mTotSlistSize - kGenSlistPtrSize ||
      ptrOffset % kGenSlistAlign != 0) {
    genErrSet("Invalid offset(%d/%d/%d)\n", static_cast<int>(ptrOffset), static_cast<int>(h->mTotSlistSize),
              static_cast<int>(kGenSlistPtrSize));
    return 0;
  }
  tableOf(buff)[h->mNumOfUsedPtr] = ptrOffset;
  h->mNumOfUsedPtr++;
  return 1;
}

// Drops the offset recorded last; the chunk that holds the field stays taken.
int genSlistDelOffset(void* buff) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL for genSlistDelOffset()\n");
    return 0;
  }
  GenSlistHdr* h = hdrOf(buff);
  if (h->mNumOfUsedPtr == 0) {
    genErrSet("Invalid NumOfUsedPtr(%d)\n", 0);
    return 0;
  }
  h->mNumOfUsedPtr--;
  return 1;
}

// Checks everything about the header before writing to it, so a refusal up to that point leaves
// the copy unchanged. Running it again at the same address gives a distance of 0 and changes only
// the sizes, so an area can also grow in place.
void* genSlistModifyOffset(void* buff, int32_t newSize, int check) {
  (void)check;  // every field is bounded by the new size, checked or not
  if (buff == nullptr) {
    genErrSet("Invalid NULL for genSlistModifyOffset()\n");
    return nullptr;
  }
  GenSlistHdr* h = hdrOf(buff);
  if (h->mIsValid == 0 || h->mBuffAddr == 0) {
    genErrSet("Invalid buff, mIsValid(%d), mBuffAddr(%p)\n", static_cast<int>(h->mIsValid),
              reinterpret_cast<void*>(h->mBuffAddr));
    return nullptr;
  }
  // A copy may come from another process or a message: its offset table
  // must be the one the header's own counts describe, inside the header.
  if (h->mNumOfUsedPtr > h->mNumOfPtr || hdrSize64(h->mNumOfPtr) != static_cast<int64_t>(h->mSlistOffset)) {
    genErrSet("Invalid header, mNumOfPtr(%d) mNumOfUsedPtr(%d) mSlistOffset(%d)\n", static_cast<int>(h->mNumOfPtr),
              static_cast<int>(h->mNumOfUsedPtr), static_cast<int>(h->mSlistOffset));
    return nullptr;
  }
  // Read from the old sizes, before they are replaced below.
  uint32_t taken = h->mTotSlistSize - h->mFreeSlistSize;
  // The new size may be smaller than the old one if it covers the taken chunks. With a 48-byte
  // header and 16 bytes taken, 64 is enough and leaves nothing free.
  if (newSize < 0 || static_cast<uint32_t>(newSize) < h->mCurOffset) {
    genErrSet("Invalid size(%d/%d) for gSModifyOffset()\n", static_cast<int>(h->mCurOffset), newSize);
    return nullptr;
  }
  int64_t n = cutToAlign(static_cast<int64_t>(newSize) - h->mSlistOffset);
  if (n <= 0) {
    genErrSet("Invalid size(%d/%d/%d) for genSlistModifyOffset()\n", static_cast<int>(n), newSize,
              static_cast<int>(h->mSlistOffset));
    return nullptr;
  }
  // With a 48-byte header and 45 bytes taken without rounding, a new size of 93 passes the test
  // above, but its area is cut to 40.
  if (static_cast<uint64_t>(n) < taken) {
    // Unaligned chunks may have used bytes that the cut area no longer holds.
    genErrSet("Invalid size(%d/%d) for gSModifyOffset()\n", static_cast<int>(h->mCurOffset), newSize);
    return nullptr;
  }
  unsigned char* base = static_cast<unsigned char*>(buff);
  uintptr_t newAddr = reinterpret_cast<uintptr_t>(buff);
  // Has to be computed before mBuffAddr is overwritten. Unsigned wrap-around also serves a move to
  // a lower address: from 0x5000 to 0x3000, a field holding 0x5040 becomes 0x3040.
  uintptr_t delta = newAddr - h->mBuffAddr;
  h->mBuffAddr = newAddr;
  h->mBuffSize = static_cast<uint32_t>(newSize);
  h->mTotSlistSize = static_cast<uint32_t>(n);
  h->mFreeSlistSize = h->mTotSlistSize - taken;

  bool skipped = false;
  const uint32_t* table = tableOf(buff);
  uint32_t used = h->mNumOfUsedPtr < h->mNumOfPtr ? h->mNumOfUsedPtr : h->mNumOfPtr;
  for (uint32_t i = 0; i < used; ++i) {
    uint32_t off = table[i];
    unsigned char* field = base + h->mSlistOffset + off;
    // The whole field must lie in the new data area.
    if (h->mTotSlistSize < kGenSlistPtrSize || off > h->mTotSlistSize - kGenSlistPtrSize) {
      genErrSet("Invalid pData(0x%p) for mBuffAddr(0x%p) mSlistOffset(%d) mBuffSize(%d)",
                static_cast<void*>(field), buff, static_cast<int>(h->mSlistOffset), newSize);
      skipped = true;
      continue;
    }
    // The value itself is not tested, so a recorded field must hold an address in the buffer by
    // now. memcpy works at any alignment, which is not checked here.
    uintptr_t value;
    std::memcpy(&value, field, sizeof(value));
    value += delta;
    std::memcpy(field, &value, sizeof(value));
  }
  if (skipped) return nullptr;
  return base + h->mSlistOffset;
}

// Measures against the address stored in the header, not against buff, so a copy that was not yet
// rebased is judged by its old place. The end address itself counts as inside.
int genSlistChkValidity(void* buff, const void* addr) {
  if (buff == nullptr || addr == nullptr) {
    genErrSet("Invalid NULL(0x%p,0x%p) for genSlistChkValidity()\n", buff, addr);
    return 0;
  }
  GenSlistHdr* h = hdrOf(buff);
  uintptr_t p = reinterpret_cast<uintptr_t>(addr);
  if (p >= h->mBuffAddr + h->mSlistOffset && p <= h->mBuffAddr + h->mBuffSize) return 1;
  genErrSet("Invalid pData(0x%p) for mBuffAddr(0x%p), mSlistOffset(%d), mBuffSize(%d)", addr,
            reinterpret_cast<void*>(h->mBuffAddr), static_cast<int>(h->mSlistOffset),
            static_cast<int>(h->mBuffSize));
  return 0;
}

// Table capacity, sizes and data bytes stay as they are; later chunks reuse the same memory, so
// pointers taken before must no longer be used.
void genSlistClean(void* buff) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL for genSlistClean()\n");
    return;
  }
  GenSlistHdr* h = hdrOf(buff);
  h->mFreeSlistSize = h->mTotSlistSize;
  h->mCurOffset = h->mSlistOffset;
  h->mNumOfUsedPtr = 0;
}

// Counts from buff itself, so it also works on a copy before rebasing. The offset is not checked
// against the data area.
void* genSlistGetDataPtr(void* buff, uint32_t offset) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL for genSlistGetDataPtr()\n");
    return nullptr;
  }
  return static_cast<unsigned char*>(buff) + hdrOf(buff)->mSlistOffset + offset;
}

// This is also the data-area offset that the next chunk will get, so a caller can ask for it first
// and work out the ptrOffset of a field in that chunk.
int32_t genSlistGetOffset(void* buff) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL for genSlistGetOffset()\n");
    return 0;
  }
  GenSlistHdr* h = hdrOf(buff);
  return static_cast<int32_t>(h->mCurOffset - h->mSlistOffset);
}

// Computed from the slot count; after genSlistInit it equals mSlistOffset.
int32_t genSlistGetHdrSize(void* buff) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL for genSlistGetHdrSize()\n");
    return 0;
  }
  return static_cast<int32_t>(genSlistHdrSizeFor(hdrOf(buff)->mNumOfPtr));
}

// Includes the header, so it is the number of leading bytes that a copy must contain.
int32_t genSlistGetUsedSize(void* buff) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL for genSlistGetUsedSize()\n");
    return 0;
  }
  return static_cast<int32_t>(hdrOf(buff)->mCurOffset);
}

int32_t genSlistGetDataSize(void* buff) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL for genSlistGetDataSize()\n");
    return 0;
  }
  GenSlistHdr* h = hdrOf(buff);
  return static_cast<int32_t>(h->mCurOffset - genSlistHdrSizeFor(h->mNumOfPtr));
}

// The dump goes through genErrSet, the same way as error texts, and is not printed here.
void genSlistDebug(void* buff, const char* title) {
  if (buff == nullptr) {
    genErrSet("Invalid NULL for genSlistDebug()\n");
    return;
  }
  GenSlistHdr* h = hdrOf(buff);
  genErrSet(
      "\n==============================================================\n[%s]\nmBuffAddr(0x%p) mBuffSize(%d)\n"
      "mSlistOffset(%d) mTotSlistSize(%d) mFreeSlistSize(%d)\nmCurOffset(%d)\tmNumOfPtr(%d) mNumOfUsedPtr(%d) "
      "mIsValid(%d)\n==============================================================\n",
      title ? title : "Debug", reinterpret_cast<void*>(h->mBuffAddr), static_cast<int>(h->mBuffSize),
      static_cast<int>(h->mSlistOffset), static_cast<int>(h->mTotSlistSize), static_cast<int>(h->mFreeSlistSize),
      static_cast<int>(h->mCurOffset), static_cast<int>(h->mNumOfPtr), static_cast<int>(h->mNumOfUsedPtr),
      static_cast<int>(h->mIsValid));
}

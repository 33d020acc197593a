// Offset lists: a caller's buffer made into a self-describing, relocatable
// storage area.
//
// A header at the start of the buffer describes it; the rest is a data area
// that the caller takes in chunks, front to back. Pointer fields that the
// caller builds inside the data area (holding addresses inside the buffer)
// are recorded by their data-area offset in the header's offset table; after
// the whole buffer was copied elsewhere, genSlistModifyOffset rewrites the
// header for the new address and size and moves every recorded field by the
// distance the buffer moved. Nothing is allocated or freed. Failures leave a
// text in genErrBuff and return 0 or null.
//
// Layout: the header fields keep their order; the buffer address and the
// recorded pointer fields are address-sized, the other fields 32-bit words,
// and chunks are rounded to the address alignment so that pointer fields in
// the data area stay aligned.
#pragma once

#include <cstddef>
#include <cstdint>

struct GenSlistHdr {
  uintptr_t mBuffAddr;      // the buffer's address when the header was last written
  uint32_t mBuffSize;       // buffer size in bytes
  uint32_t mSlistOffset;    // offset of the data area (the header size)
  uint32_t mTotSlistSize;   // size of the data area
  uint32_t mFreeSlistSize;  // bytes of the data area not yet taken
  uint32_t mCurOffset;      // buffer offset of the next chunk
  uint32_t mNumOfPtr;       // capacity of the offset table
  uint32_t mNumOfUsedPtr;   // offsets recorded
  uint32_t mIsValid;        // 1 once genSlistInit succeeded
  // followed by mNumOfPtr 32-bit offsets
};

// Size of a recorded pointer field, and the rounding unit of chunks, of the
// data area and of the header.
constexpr uint32_t kGenSlistPtrSize = sizeof(void*);
constexpr uint32_t kGenSlistAlign = alignof(void*);
// Header size for a table of `slots` offsets.
constexpr uint32_t genSlistHdrSizeFor(uint32_t slots) {
  return (static_cast<uint32_t>(sizeof(GenSlistHdr)) + 4u * slots + kGenSlistAlign - 1) / kGenSlistAlign *
         kGenSlistAlign;
}

int genSlistInit(void* buff, int32_t size, int32_t ptrSlots);
int genSlistInit(void* buff, int32_t size);
void* genSlistNextPtr(void* buff, int32_t size);
// Takes a chunk and records the pointer field at data-area offset
// `ptrOffset`; with `unique` an offset already recorded is not recorded again.
void* genSlistNextPtr(void* buff, int32_t size, uint32_t ptrOffset, int unique);
// Takes exactly `size` bytes, without rounding.
void* gSNextPtrNoChkAlign(void* buff, int32_t size);
int genSlistAddOffset(void* buff, uint32_t ptrOffset);
int genSlistDelOffset(void* buff);
// Rebases a copy at its new address with its new size. Every recorded field
// must lie wholly in the new data area; a field that does not is skipped
// (left unchanged) and the result is null, after the rest was rebased.
void* genSlistModifyOffset(void* buff, int32_t newSize, int check);
int genSlistChkValidity(void* buff, const void* addr);
void genSlistClean(void* buff);
void* genSlistGetDataPtr(void* buff, uint32_t offset);
int32_t genSlistGetOffset(void* buff);
int32_t genSlistGetHdrSize(void* buff);
int32_t genSlistGetUsedSize(void* buff);
int32_t genSlistGetDataSize(void* buff);
void genSlistDebug(void* buff, const char* title);

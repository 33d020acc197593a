// Zero-filled blocks whose memory is taken only as it is written.
//
// The tables, rings and buffers that are sized for the largest case (a
// sensor table of 2050 slots, a connection's 80 kB read buffer, a tick
// table of 7200 entries) are mostly never written. A block of at least
// kGenZeroMapMin bytes is mapped straight from the system: its pages read as
// zero and get memory only when first written, and clearing it hands the
// written pages back. A smaller block comes from the heap, zeroed.
//
// The block's size decides where it lives, so the owner passes the size it
// allocated to every call on the block.
//
// Under AddressSanitizer (or the leak checker) every block comes from the
// heap, zeroed, whatever its size: the sanitizer reports an access past a
// heap block only, and the leak checker follows the pointers a leaked block
// holds only when the block is its own. Such a build holds the written pages
// of a large block until it is freed; a clear zeroes them in place.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define GW_GENZERO_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define GW_GENZERO_HEAP_ONLY 1
#endif
#endif

constexpr std::size_t kGenZeroMapMin = 16384;

// True when blocks of kGenZeroMapMin bytes or more are mapped from the
// system (false in a sanitizer build, where every block is a heap block).
#ifdef GW_GENZERO_HEAP_ONLY
constexpr bool kGenZeroMapsLargeBlocks = false;
#else
constexpr bool kGenZeroMapsLargeBlocks = true;
#endif

// n zero bytes (n 0 is taken as 1); null when the memory cannot be had.
void* genZeroAlloc(std::size_t n);

// Test seam: after skip more successful calls, the next genZeroAlloc
// returns null, once (as when the memory cannot be had); a negative skip
// clears a pending failure. Only tests set it.
void genZeroFailAfter(int skip);

// Frees a block of genZeroAlloc(n); null is ignored.
void genZeroFree(void* p, std::size_t n);

// Sets the first n bytes of a block of genZeroAlloc(size) to zero again
// (n at most size); a mapped block gives its whole pages in that range back.
void genZeroClear(void* p, std::size_t size, std::size_t n);
inline void genZeroClear(void* p, std::size_t size) { genZeroClear(p, size, size); }

// Templated slot storage: count zeroed objects of a trivially copyable type.
template <typename T>
T* genZeroAllocArray(std::size_t count) {
  return static_cast<T*>(genZeroAlloc(count * sizeof(T)));
}
template <typename T>
void genZeroFreeArray(T* p, std::size_t count) {
  genZeroFree(p, count * sizeof(T));
}

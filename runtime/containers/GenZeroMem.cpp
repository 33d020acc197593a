#include "containers/GenZeroMem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool mapped(std::size_t n) { return kGenZeroMapsLargeBlocks && n >= kGenZeroMapMin; }

// The allocations still to succeed before a forced failure; -1 none.
std::atomic<int> gFailAfter{-1};

bool forcedFailure() {
  int left = gFailAfter.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (gFailAfter.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 0;
  }
  return false;
}

std::size_t pageSize() {
  static const std::size_t page = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : static_cast<std::size_t>(4096);
  }();
  return page;
}

}  // namespace

void genZeroFailAfter(int skip) { gFailAfter.store(skip < 0 ? -1 : skip, std::memory_order_relaxed); }

void* genZeroAlloc(std::size_t n) {
  if (forcedFailure()) return nullptr;
  if (n == 0) n = 1;
  if (!mapped(n)) return std::calloc(n, 1);
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Page by page: a huge page would take 2 MB for the first byte written.
  madvise(p, n, MADV_NOHUGEPAGE);
  return p;
}

void genZeroFree(void* p, std::size_t n) {
  if (p == nullptr) return;
  if (n == 0) n = 1;
  if (!mapped(n)) {
    std::free(p);
    return;
  }
  munmap(p, n);
}

void genZeroClear(void* p, std::size_t size, std::size_t n) {
  if (p == nullptr || n == 0) return;
  if (size == 0) size = 1;
  if (n > size) n = size;
  if (!mapped(size)) {
    std::memset(p, 0, n);
    return;
  }
  // The whole pages inside the range are dropped (they read as zero again
  // and hold no memory); the part pages at the end are zeroed in place.
  const std::size_t page = pageSize();
  char* begin = static_cast<char*>(p);  // a mapping starts on a page
  std::size_t whole = n / page * page;
  if (whole > 0 && madvise(begin, whole, MADV_DONTNEED) != 0) whole = 0;
  if (n > whole) std::memset(begin + whole, 0, n - whole);
}

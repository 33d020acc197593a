#include "containers/GenZeroMem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ResidentPages.h"

namespace {

bool allZero(const char* p, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; i++)
    if (p[i] != 0) return false;
  return true;
}

// Heap and mapped blocks alike: zero at first, and a clear of the first n
// bytes zeroes exactly those, whole pages and part pages.
TEST(GenZeroMem, BlocksStartZeroAndClearExactlyTheirFront) {
  const std::size_t page = gwPageSize();
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}, kGenZeroMapMin - 1, kGenZeroMapMin,
                           std::size_t{81921}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::size_t have = size == 0 ? 1 : size;
    char* p = static_cast<char*>(genZeroAlloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(allZero(p, 0, have));
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, page - 1, page, 3 * page + 5, have, have + 10}) {
      SCOPED_TRACE(n);
      std::memset(p, 0x5a, have);
      genZeroClear(p, size, n);
      std::size_t cleared = n < have ? n : have;
      EXPECT_TRUE(allZero(p, 0, cleared));
      for (std::size_t i = cleared; i < have; i++) {
        if (p[i] != 0x5a) {
          ADD_FAILURE() << "byte " << i << " changed";
          break;
        }
      }
    }
    genZeroClear(p, size);
    EXPECT_TRUE(allZero(p, 0, have));
    genZeroFree(p, size);
  }
  genZeroFree(nullptr, 100);
  genZeroFree(nullptr, std::size_t{1} << 20);
  genZeroClear(nullptr, 100);
}

// A mapped block holds memory only in the pages written, and a clear hands
// them back.
TEST(GenZeroMem, MappedBlockTakesOnlyThePagesWritten) {
  const std::size_t page = gwPageSize();
  const std::size_t size = 256 * page + 7;
  char* p = static_cast<char*>(genZeroAlloc(size));
  ASSERT_NE(p, nullptr);
  // The pages are counted where the block is mapped; a sanitizer build takes
  // it from the heap (so that overruns are reported), whose pages stay
  // resident. The scripts/test-armhf build (no AddressSanitizer) counts them.
  const bool counted = kGenZeroMapsLargeBlocks;
  if (counted) { EXPECT_EQ(gwResidentPages(p, size), 0u); }
  p[0] = 1;
  p[100 * page + 3] = 2;
  p[size - 1] = 3;
  if (counted) { EXPECT_EQ(gwResidentPages(p, size), 3u); }
  genZeroClear(p, size, 200 * page);
  if (counted) { EXPECT_EQ(gwResidentPages(p, size), 1u); }  // the last page, beyond the range
  EXPECT_EQ(p[size - 1], 3);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[100 * page + 3], 0);
  genZeroFree(p, size);
}

#if defined(__SANITIZE_ADDRESS__)
#define GW_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GW_TEST_ASAN 1
#endif
#endif

#ifdef GW_TEST_ASAN
// One byte past a block of any size is reported, also past the sizes that
// the connection bodies, the stream buffers and the pool rings have (a
// mapping would round them up to whole pages and take the write silently).
TEST(GenZeroMemDeathTest, WriteOnePastTheEndIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::size_t size : {std::size_t{100}, kGenZeroMapMin, std::size_t{40081}, std::size_t{81921}}) {
    SCOPED_TRACE(size);
    char* p = static_cast<char*>(genZeroAlloc(size));
    ASSERT_NE(p, nullptr);
    volatile char* end = p + size;
    EXPECT_DEATH(*end = 1, "heap-buffer-overflow");
    genZeroFree(p, size);
  }
}
#endif

}  // namespace
